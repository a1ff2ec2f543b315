#include "kova_device_generator.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;

// The URG node handle carries 12-bit coordinates.
constexpr uint32_t MAX_GRID = 4095;
constexpr uint16_t MAX_LES = 64;
constexpr size_t MAX_NODES = size_t(1) << 31;

// splitmix64: a fixed sequence for a seed, whatever the standard library.
class PRNG {
  public:
    explicit PRNG(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A value in [0, n), n > 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

  private:
    uint64_t m_state;
};

// The routing wires each block drives.
struct WIRE_KIND {
    const char* port;
    const char* type;
    uint8_t length;
    KOVA_DIRECTION dir;
    uint8_t count;
};

constexpr WIRE_KIND WIRE_KINDS[] = {
    {"h4r", "H4", 4, KOVA_DIRECTION_RIGHT, 2},    {"h4l", "H4", 4, KOVA_DIRECTION_LEFT, 2},
    {"h10r", "H10", 10, KOVA_DIRECTION_RIGHT, 1}, {"h10l", "H10", 10, KOVA_DIRECTION_LEFT, 1},
    {"v4u", "V4", 4, KOVA_DIRECTION_UP, 2},       {"v4d", "V4", 4, KOVA_DIRECTION_DOWN, 2},
    {"v12u", "V12", 12, KOVA_DIRECTION_UP, 1},    {"v12d", "V12", 12, KOVA_DIRECTION_DOWN, 1},
    {"hx", "H", 0, KOVA_DIRECTION_DONT_CARE, 1},  {"vx", "V", 0, KOVA_DIRECTION_DONT_CARE, 1},
};

constexpr uint32_t num_wires() {
    uint32_t n = 0;
    for (const WIRE_KIND& k : WIRE_KINDS)
        n += k.count;
    return n;
}
constexpr uint32_t WIRES = num_wires();

// LE ports: four data inputs with fixed legacy indices, clock and enable, one output.
enum LE_PORT : uint32_t { LE_A, LE_B, LE_C, LE_D, LE_CLK, LE_ENA, LE_O, LE_PORTS };
// LEIM ports: four inputs and the output.
constexpr uint32_t LEIM_INPUTS = 4;
constexpr uint32_t LEIM_O = 4;
// Legacy indices of the LIM ports are stored shifted by this subtractor.
constexpr int32_t LIM_INDEX_BASE = 64;

// Where things sit: port indices of the block and node offsets within a cell.
struct LAYOUT {
    explicit LAYOUT(uint32_t les) : n(les) {
        lims = 2 * n;
        lines = 2 * n;
        leims = LEIM_INPUTS * n;
        // Block ports.
        port_lim = 0;
        port_wire = port_lim + lims;
        port_clk0 = port_wire + WIRES;
        port_clk1 = port_clk0 + 1;
        port_cin = port_clk1 + 1;
        port_cout = port_cin + 1;
        // Nodes of one cell, in this order.
        node_lim = 0;
        node_line = node_lim + lims;
        node_leim = node_line + lines;
        node_le_in = node_leim + leims;
        node_le_out = node_le_in + LEIM_INPUTS * n;
        node_wire = node_le_out + n;
        node_cin = node_wire + WIRES;
        node_cout = node_cin + 1;
        per_cell = node_cout + 1;
    }
    // The LAB line that feeds input t of LEIM q.
    uint32_t line_of(uint32_t q, uint32_t t) const { return (q + 3 * t) % lines; }

    uint32_t n, lims, lines, leims;
    uint32_t port_lim, port_wire, port_clk0, port_clk1, port_cin, port_cout;
    uint32_t node_lim, node_line, node_leim, node_le_in, node_le_out, node_wire, node_cin,
        node_cout, per_cell;
};

void check_options(const KOVA_GENERATOR_OPTIONS& o) {
    auto where = [&] {
        return "generated device " + std::to_string(o.columns) + "x" + std::to_string(o.rows) +
               ": ";
    };
    if (o.columns == 0 || o.rows == 0)
        throw KOVA_DEVICE_ERROR(where() + "a grid needs at least one column and one row");
    if (o.columns > MAX_GRID || o.rows > MAX_GRID)
        throw KOVA_DEVICE_ERROR(where() + "a grid has at most " + std::to_string(MAX_GRID) +
                                " columns and rows");
    if (o.les_per_block == 0 || o.les_per_block > MAX_LES)
        throw KOVA_DEVICE_ERROR(where() + "les_per_block " + std::to_string(o.les_per_block) +
                                " is out of range 1.." + std::to_string(MAX_LES));
    if (kova_estimated_node_count(o) > MAX_NODES)
        throw KOVA_DEVICE_ERROR(where() + "more than " + std::to_string(MAX_NODES) +
                                " graph nodes");
}

class GENERATOR {
  public:
    explicit GENERATOR(const KOVA_GENERATOR_OPTIONS& o)
        : m_o(o), m_l(o.les_per_block), m_rng(o.seed), m_nx(o.columns), m_ny(o.rows) {}

    KOVA_DEVICE run() {
        declare_traits();
        make_modules();
        make_cells();
        make_nodes();
        make_edges();
        return m_b.finalize();
    }

  private:
    struct BLOCK_CONTENTS {
        std::vector<B::INSTANCE_REF> les, leims;
        B::INSTANCE_REF lines;
    };

    uint32_t cell(uint32_t x, uint32_t y) const { return y * m_nx + x; }
    B::NODE_REF node(uint32_t cell, uint32_t offset) const {
        return {cell * m_l.per_cell + offset};
    }

    void declare_traits() {
        for (auto owner :
             {KOVA_TRAIT_OWNER::MODULE, KOVA_TRAIT_OWNER::INSTANCE, KOVA_TRAIT_OWNER::PORT})
            m_b.declare_string_trait(owner, "ELEMENT_TYPE");
        m_b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "ZOFFSET", 0);
        m_b.declare_int_trait(KOVA_TRAIT_OWNER::PORT, "OSPREL_I_INDEX_SUBTRACTOR", 0);
    }

    void make_modules() {
        m_top = m_b.add_module("top", 4);
        m_b.set_top(m_top);

        // Logic element.
        m_le = m_b.add_module("LE", 2);
        m_b.set_string(m_le, "ELEMENT_TYPE", "LE");
        m_b.set_int(m_le, "ZOFFSET", 1);
        const char* le_inputs[] = {"a", "b", "c", "d"};
        for (int32_t j = 0; j < 4; ++j)
            m_b.set_string(m_b.add_port(m_le, le_inputs[j], KOVA_PORT_DIRECTION::INPUT, j),
                           "ELEMENT_TYPE", "LE_IN");
        m_b.add_port(m_le, "clk", KOVA_PORT_DIRECTION::INPUT);
        m_b.add_port(m_le, "ena", KOVA_PORT_DIRECTION::INPUT);
        m_b.set_string(m_b.add_port(m_le, "o", KOVA_PORT_DIRECTION::OUTPUT, 0), "ELEMENT_TYPE",
                       "LE_OUT");

        // Input mux of one logic-element input: a netlist module, no placement block.
        m_leim = m_b.add_module("LEIM", 4);
        m_b.set_module_trait(m_leim, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
        for (uint32_t t = 0; t < LEIM_INPUTS; ++t)
            m_b.add_port(m_leim, "in" + std::to_string(t), KOVA_PORT_DIRECTION::INPUT);
        auto leim_o = m_b.add_port(m_leim, "o", KOVA_PORT_DIRECTION::OUTPUT);

        // LAB lines: driven by the LIMs, feeding the LEIMs.
        m_lines = m_b.add_module("LAB_LINES", 2);
        for (uint32_t k = 0; k < m_l.lims; ++k)
            m_b.add_port(m_lines, "in" + std::to_string(k), KOVA_PORT_DIRECTION::INPUT);
        std::vector<B::PORT_REF> line_ports;
        for (uint32_t m = 0; m < m_l.lines; ++m)
            line_ports.push_back(
                m_b.add_port(m_lines, "ll" + std::to_string(m), KOVA_PORT_DIRECTION::OUTPUT));

        // The block, in its block view and its primitive view.
        m_lab = m_b.add_module("LAB", 2);
        m_lab0 = m_b.add_module("LAB", 0);
        m_b.make_equivalent(m_lab, m_lab0);
        m_b.set_string(m_lab, "ELEMENT_TYPE", "LAB");
        m_b.set_int(m_lab, "ZOFFSET", 0);
        for (B::MODULE_REF m : {m_lab, m_lab0}) {
            m_b.set_module_trait(m, KOVA_MODULE::TRAIT_IP_ROOT);
            add_block_ports(m, m.id == m_lab.id);
        }

        // Wire types of the routing primitive.
        m_b.enable_routing_primitive();
        auto lim_left = m_b.add_wire_type("LIM", 0, KOVA_DIRECTION_LEFT);
        auto lim_right = m_b.add_wire_type("LIM", 0, KOVA_DIRECTION_RIGHT);
        for (uint32_t k = 0; k < m_l.lims; ++k)
            m_b.attach_wire_type(m_b.port_of(m_lab, m_l.port_lim + k),
                                 k < m_l.n ? lim_left : lim_right);
        uint32_t w = 0;
        for (const WIRE_KIND& kind : WIRE_KINDS) {
            auto wt = m_b.add_wire_type(kind.type, kind.length, kind.dir);
            for (uint32_t c = 0; c < kind.count; ++c, ++w)
                m_b.attach_wire_type(m_b.port_of(m_lab, m_l.port_wire + w), wt);
        }
        auto lab_line = m_b.add_wire_type("LAB_LINE", 0, KOVA_DIRECTION_DONT_CARE);
        for (B::PORT_REF p : line_ports)
            m_b.attach_wire_type(p, lab_line);
        m_b.attach_wire_type(leim_o, m_b.add_wire_type("LEIM", 0, KOVA_DIRECTION_NONE));

        m_contents = fill_block(m_lab);
        fill_block(m_lab0);
    }

    void add_block_ports(B::MODULE_REF m, bool typed) {
        for (uint32_t k = 0; k < m_l.lims; ++k) {
            const bool left = k < m_l.n;
            const uint32_t side_k = left ? k : k - m_l.n;
            auto p =
                m_b.add_port(m, std::string(left ? "lim_l" : "lim_r") + std::to_string(side_k),
                             KOVA_PORT_DIRECTION::INPUT, LIM_INDEX_BASE + static_cast<int32_t>(k));
            if (typed)
                m_b.set_int(p, "OSPREL_I_INDEX_SUBTRACTOR", LIM_INDEX_BASE);
        }
        for (const WIRE_KIND& kind : WIRE_KINDS)
            for (uint32_t c = 0; c < kind.count; ++c)
                m_b.add_port(m, std::string(kind.port) + "_" + std::to_string(c),
                             KOVA_PORT_DIRECTION::OUTPUT);
        for (int32_t c = 0; c < 2; ++c) {
            auto p = m_b.add_port(m, "clk" + std::to_string(c), KOVA_PORT_DIRECTION::INPUT, c);
            if (typed)
                m_b.set_string(p, "ELEMENT_TYPE", "LAB_CLK");
        }
        auto cin = m_b.add_port(m, "cin", KOVA_PORT_DIRECTION::INPUT);
        auto cout = m_b.add_port(m, "cout", KOVA_PORT_DIRECTION::OUTPUT);
        if (typed) {
            m_b.set_string(cin, "ELEMENT_TYPE", "LAB_CARRY");
            m_b.set_string(cout, "ELEMENT_TYPE", "LAB_CARRY");
        }
    }

    // The inside of a block: LEs, their input muxes and the LAB lines, wired by nets that
    // follow the graph's edges inside the block.
    BLOCK_CONTENTS fill_block(B::MODULE_REF lab) {
        BLOCK_CONTENTS c;
        c.lines = m_b.add_instance(lab, "lab_lines", m_lines);
        m_b.set_logical_location(c.lines, 0, 0, 0);
        for (uint32_t k = 0; k < m_l.n; ++k) {
            auto le = m_b.add_instance(lab, "le" + std::to_string(k), m_le);
            m_b.set_logical_location(le, 0, 0, static_cast<int32_t>(k));
            c.les.push_back(le);
        }
        for (uint32_t q = 0; q < m_l.leims; ++q)
            c.leims.push_back(m_b.add_instance(lab,
                                               "leim" + std::to_string(q / LEIM_INPUTS) + "_" +
                                                   std::to_string(q % LEIM_INPUTS),
                                               m_leim));

        for (uint32_t k = 0; k < m_l.lims; ++k) {
            auto net = m_b.add_net(lab, "lim" + std::to_string(k));
            m_b.connect(net, m_b.port_of(lab, m_l.port_lim + k));
            m_b.connect(net, c.lines, k);
        }
        std::vector<B::NET_REF> line_nets;
        for (uint32_t m = 0; m < m_l.lines; ++m) {
            line_nets.push_back(m_b.add_net(lab, "ll" + std::to_string(m)));
            m_b.connect(line_nets.back(), c.lines, m_l.lims + m);
        }
        for (uint32_t q = 0; q < m_l.leims; ++q) {
            for (uint32_t t = 0; t < LEIM_INPUTS; ++t)
                m_b.connect(line_nets[m_l.line_of(q, t)], c.leims[q], t);
            auto net = m_b.add_net(lab, "leim" + std::to_string(q));
            m_b.connect(net, c.leims[q], LEIM_O);
            m_b.connect(net, c.les[q / LEIM_INPUTS], q % LEIM_INPUTS);
        }
        const uint32_t clk_ports[] = {LE_CLK, LE_ENA};
        for (uint32_t ck = 0; ck < 2; ++ck) {
            auto net = m_b.add_net(lab, "clk" + std::to_string(ck));
            m_b.connect(net, m_b.port_of(lab, m_l.port_clk0 + ck));
            for (auto le : c.les)
                m_b.connect(net, le, clk_ports[ck]);
        }
        // Each LE output drives the block outputs of the wires it is the first driver of; the
        // last LE also drives the carry out.
        for (uint32_t k = 0; k < m_l.n; ++k) {
            auto net = m_b.add_net(lab, "out" + std::to_string(k));
            m_b.connect(net, c.les[k], LE_O);
            for (uint32_t w = k; w < WIRES; w += m_l.n)
                m_b.connect(net, m_b.port_of(lab, m_l.port_wire + w));
            if (k == m_l.n - 1)
                m_b.connect(net, m_b.port_of(lab, m_l.port_cout));
        }
        return c;
    }

    // One block instance per cell, with its legacy attributes and paths.
    void make_cells() {
        m_lab_insts.resize(size_t(m_nx) * m_ny);
        m_cell_paths.resize(size_t(m_nx) * m_ny);
        for (uint32_t y = 0; y < m_ny; ++y)
            for (uint32_t x = 0; x < m_nx; ++x) {
                const uint32_t c = cell(x, y);
                m_lab_insts[c] = m_b.add_instance(
                    m_top, "lab_x" + std::to_string(x) + "_y" + std::to_string(y), m_lab);
                m_cell_paths[c] = m_b.child(B::PATH_REF{}, m_lab_insts[c]);
                m_b.set_attributes(m_cell_paths[c], static_cast<uint16_t>(x),
                                   static_cast<uint16_t>(y));
            }
        // The carry chain runs up each column.
        for (uint32_t y = 0; y + 1 < m_ny; ++y)
            for (uint32_t x = 0; x < m_nx; ++x) {
                auto net =
                    m_b.add_net(m_top, "carry_x" + std::to_string(x) + "_y" + std::to_string(y));
                m_b.connect(net, m_lab_insts[cell(x, y)], m_l.port_cout);
                m_b.connect(net, m_lab_insts[cell(x, y + 1)], m_l.port_cin);
            }
        m_b.set_grid(m_nx, m_ny);
    }

    void make_nodes() {
        const size_t cells = size_t(m_nx) * m_ny;
        m_b.reserve_nodes(cells * m_l.per_cell, cells * m_l.per_cell * 3);
        const uint32_t lim_port_base = m_l.lims; // LAB_LINES: inputs, then lines
        for (uint32_t c = 0; c < cells; ++c) {
            const B::PATH_REF lab = m_cell_paths[c];
            const B::PATH_REF lines = m_b.child(lab, m_contents.lines);
            for (uint32_t k = 0; k < m_l.lims; ++k)
                m_b.add_node(lab, m_l.port_lim + k);
            for (uint32_t m = 0; m < m_l.lines; ++m)
                m_b.add_node(lines, lim_port_base + m);
            for (uint32_t q = 0; q < m_l.leims; ++q)
                m_b.add_node(m_b.child(lab, m_contents.leims[q]), LEIM_O);
            m_le_paths.clear();
            for (uint32_t k = 0; k < m_l.n; ++k)
                m_le_paths.push_back(m_b.child(lab, m_contents.les[k]));
            for (uint32_t k = 0; k < m_l.n; ++k)
                for (uint32_t j = 0; j < LEIM_INPUTS; ++j)
                    m_b.add_node(m_le_paths[k], j);
            for (uint32_t k = 0; k < m_l.n; ++k)
                m_b.add_node(m_le_paths[k], LE_O);
            for (uint32_t w = 0; w < WIRES; ++w)
                m_b.add_node(lab, m_l.port_wire + w);
            m_b.add_node(lab, m_l.port_cin);
            m_b.add_node(lab, m_l.port_cout);
        }
    }

    // Edges of one cell inside its block: alike in every block.
    void add_block_edges(uint32_t c, bool right_lims_dangle) {
        for (uint32_t k = 0; k < m_l.lims; ++k) {
            // A right-going LIM of the last column has nothing on its right: its lines are
            // kept as redundant edges only.
            const bool real = !(right_lims_dangle && k >= m_l.n);
            m_b.add_edge(node(c, m_l.node_lim + k), node(c, m_l.node_line + k), real);
            m_b.add_edge(node(c, m_l.node_lim + k), node(c, m_l.node_line + (k + 1) % m_l.lines),
                         real);
        }
        for (uint32_t q = 0; q < m_l.leims; ++q)
            for (uint32_t t = 0; t < LEIM_INPUTS; ++t) {
                const uint32_t line = m_l.line_of(q, t);
                bool seen = false;
                for (uint32_t u = 0; u < t; ++u)
                    seen = seen || m_l.line_of(q, u) == line;
                if (!seen)
                    m_b.add_edge(node(c, m_l.node_line + line), node(c, m_l.node_leim + q));
            }
        for (uint32_t q = 0; q < m_l.leims; ++q)
            m_b.add_edge(node(c, m_l.node_leim + q), node(c, m_l.node_le_in + q));
        for (uint32_t w = 0; w < WIRES; ++w) {
            m_b.add_edge(node(c, m_l.node_le_out + w % m_l.n), node(c, m_l.node_wire + w));
            if (m_l.n > 1)
                m_b.add_edge(node(c, m_l.node_le_out + (w + 1) % m_l.n),
                             node(c, m_l.node_wire + w));
        }
        m_b.add_edge(node(c, m_l.node_le_out + m_l.n - 1), node(c, m_l.node_cout));
        m_b.add_edge(node(c, m_l.node_cin), node(c, m_l.node_le_in + LE_A));
    }

    // The cells a wire reaches: every cell for short wires, four taps for long ones.
    void taps(uint32_t length, std::vector<uint32_t>& out) const {
        out.clear();
        if (length <= 4) {
            for (uint32_t t = 1; t <= length; ++t)
                out.push_back(t);
            return;
        }
        const uint32_t stride = (length + 3) / 4;
        for (uint32_t t = stride; t < length; t += stride)
            out.push_back(t);
        out.push_back(length);
    }

    void add_wire_edges(uint32_t x, uint32_t y, uint32_t w, const WIRE_KIND& kind) {
        const B::NODE_REF wire = node(cell(x, y), m_l.node_wire + w);
        int dx = 0, dy = 0;
        switch (kind.dir) {
        case KOVA_DIRECTION_RIGHT:
            dx = 1;
            break;
        case KOVA_DIRECTION_LEFT:
            dx = -1;
            break;
        case KOVA_DIRECTION_UP:
            dy = 1;
            break;
        case KOVA_DIRECTION_DOWN:
            dy = -1;
            break;
        default:
            break;
        }
        if (kind.dir == KOVA_DIRECTION_DONT_CARE)
            m_taps.assign(1, 0);
        else
            taps(kind.length, m_taps);
        int64_t last = -1;
        uint32_t last_lim = 0;
        for (uint32_t t : m_taps) {
            const int64_t tx = int64_t(x) + dx * int64_t(t), ty = int64_t(y) + dy * int64_t(t);
            if (tx < 0 || ty < 0 || tx >= m_nx || ty >= m_ny)
                break;
            last = cell(static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
            last_lim = m_rng.below(m_l.lims);
            m_b.add_edge(wire, node(static_cast<uint32_t>(last), m_l.node_lim + last_lim));
        }
        // A second LIM at the far end, as a redundant edge.
        if (last >= 0 && m_l.lims > 1) {
            const uint32_t other = (last_lim + 1 + m_rng.below(m_l.lims - 1)) % m_l.lims;
            m_b.add_edge(wire, node(static_cast<uint32_t>(last), m_l.node_lim + other), false);
        }
    }

    void make_edges() {
        for (uint32_t y = 0; y < m_ny; ++y)
            for (uint32_t x = 0; x < m_nx; ++x) {
                const uint32_t c = cell(x, y);
                add_block_edges(c, x + 1 == m_nx);
                uint32_t w = 0;
                for (const WIRE_KIND& kind : WIRE_KINDS)
                    for (uint32_t k = 0; k < kind.count; ++k, ++w)
                        add_wire_edges(x, y, w, kind);
                if (y + 1 < m_ny)
                    m_b.add_edge(node(c, m_l.node_cout), node(cell(x, y + 1), m_l.node_cin));
            }
    }

    const KOVA_GENERATOR_OPTIONS m_o;
    const LAYOUT m_l;
    PRNG m_rng;
    const uint32_t m_nx, m_ny;
    B m_b;
    B::MODULE_REF m_top, m_le, m_leim, m_lines, m_lab, m_lab0;
    BLOCK_CONTENTS m_contents;
    std::vector<B::INSTANCE_REF> m_lab_insts;
    std::vector<B::PATH_REF> m_cell_paths;
    std::vector<B::PATH_REF> m_le_paths;
    std::vector<uint32_t> m_taps;
};

} // namespace

KOVA_GENERATOR_OPTIONS kova_default_generator_options() {
    KOVA_GENERATOR_OPTIONS o;
    o.columns = 64;
    o.rows = 48;
    return o;
}

size_t kova_estimated_node_count(const KOVA_GENERATOR_OPTIONS& options) {
    const size_t les = std::clamp<size_t>(options.les_per_block, 1, MAX_LES);
    return size_t(options.columns) * options.rows * LAYOUT(static_cast<uint32_t>(les)).per_cell;
}

KOVA_GENERATOR_OPTIONS kova_generator_options_for_nodes(size_t nodes, uint64_t seed) {
    KOVA_GENERATOR_OPTIONS o;
    o.seed = seed;
    const size_t per_cell = LAYOUT(o.les_per_block).per_cell;
    const size_t cells = std::max<size_t>(1, (nodes + per_cell / 2) / per_cell);
    const size_t columns =
        std::clamp<size_t>(static_cast<size_t>(std::ceil(std::sqrt(double(cells)))), 1, MAX_GRID);
    o.columns = static_cast<uint16_t>(columns);
    o.rows =
        static_cast<uint16_t>(std::clamp<size_t>((cells + columns - 1) / columns, 1, MAX_GRID));
    return o;
}

KOVA_DEVICE kova_generate_device(const KOVA_GENERATOR_OPTIONS& options) {
    check_options(options);
    return GENERATOR(options).run();
}
