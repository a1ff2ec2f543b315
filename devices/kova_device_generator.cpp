#include "devices/kova_device_generator.h"
#include "kova_par/kova_par.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;

constexpr uint32_t MAX_GRID = KOVA_GENERATOR_MAX_GRID;
constexpr uint16_t MAX_LES = 64;
constexpr size_t MAX_NODES = size_t(1) << 31;

// splitmix64: a fixed sequence for a seed, whatever the standard library.
class PRNG {
  public:
    static constexpr uint64_t GAMMA = 0x9E3779B97F4A7C15ull;
    explicit PRNG(uint64_t seed) : m_state(seed) {}
    // The sequence of `seed` from its value number `calls` on: each value only steps the state.
    PRNG(uint64_t seed, uint64_t calls) : m_state(seed + calls * GAMMA) {}
    uint64_t next() {
        ++m_calls;
        uint64_t z = (m_state += GAMMA);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A value in [0, n), n > 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

    // Values taken from this object.
    uint64_t calls() const { return m_calls; }

  private:
    uint64_t m_state;
    uint64_t m_calls = 0;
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
    {"v8u", "V8", 8, KOVA_DIRECTION_UP, 1},       {"v8d", "V8", 8, KOVA_DIRECTION_DOWN, 1},
    {"hx", "H", 0, KOVA_DIRECTION_DONT_CARE, 1},  {"vx", "V", 0, KOVA_DIRECTION_DONT_CARE, 1},
};

constexpr uint32_t num_wires() {
    uint32_t n = 0;
    for (const WIRE_KIND& k : WIRE_KINDS)
        n += k.count;
    return n;
}
constexpr uint32_t WIRES = num_wires();

// The wire of each block port, by wire index.
struct WIRE {
    const WIRE_KIND* kind;
    uint32_t ordinal; // among the wires of its kind
};
const std::vector<WIRE>& wires() {
    static const std::vector<WIRE> all = [] {
        std::vector<WIRE> v;
        for (const WIRE_KIND& k : WIRE_KINDS)
            for (uint32_t c = 0; c < k.count; ++c)
                v.push_back({&k, c});
        return v;
    }();
    return all;
}
uint32_t first_wire_of(const char* port) {
    for (uint32_t w = 0; w < WIRES; ++w)
        if (std::string(wires()[w].kind->port) == port)
            return w;
    return 0;
}

// LE ports: four data inputs with fixed legacy indices, clock and enable, one output, and a
// synchronous clear that the fabric never wires.
enum LE_PORT : uint32_t { LE_A, LE_B, LE_C, LE_D, LE_CLK, LE_ENA, LE_O, LE_SCLR, LE_PORTS };
// Legacy input slots of an LE: the synchronous clear sits between b and c, so the slots of the
// wired inputs a, b, c, d are 0, 1, 3, 4 and slot 2 belongs to a port that never becomes a node.
constexpr int32_t LE_INPUT_SLOTS[] = {0, 1, 3, 4};
constexpr int32_t LE_SCLR_SLOT = 2;

// Kinds of logic block. Every kind has the same ports and contents; they differ in how their
// LAB lines reach the LEIMs:
// - LAB: line (q + 3t) mod lines feeds input t of LEIM q, in every block alike;
// - MLAB: the lines come in pairs that reach the same LEIMs, so both lines of a pair share one
//   pattern; alike in every block; the MLAB's first LE carries an instance header;
// - ALAB: wired like a LAB, except that in odd rows LAB line 0 does not reach LEIM 0, so its
//   blocks do not all have the same LAB lines.
enum BLOCK_KIND : uint32_t { KIND_LAB, KIND_MLAB, KIND_ALAB, KINDS };
constexpr const char* BLOCK_KIND_NAMES[KINDS] = {"LAB", "MLAB", "ALAB"};
// Columns of block kinds repeat every 8 columns of the grid: MLAB in column 3, ALAB in column 6.
constexpr uint32_t KIND_PERIOD = 8;
constexpr uint32_t MLAB_COLUMN = 3;
constexpr uint32_t ALAB_COLUMN = 6;
BLOCK_KIND kind_of_column(uint32_t x) {
    switch (x % KIND_PERIOD) {
    case MLAB_COLUMN:
        return KIND_MLAB;
    case ALAB_COLUMN:
        return KIND_ALAB;
    default:
        return KIND_LAB;
    }
}
// The lattice of the hard blocks: by column every HARD_PERIOD columns from the first column
// of the kind, by row every step from the first row of the kind.
constexpr uint32_t HARD_PERIOD = 16;
constexpr uint32_t HARD_RAM_COLUMN = 4, HARD_RAM_ROW = 3, HARD_RAM_ROW_STEP = 4;
constexpr uint32_t HARD_DSP_COLUMN = 12, HARD_DSP_ROW = 3, HARD_DSP_ROW_STEP = 6;
constexpr uint32_t HARD_HIP_COLUMN = 8, HARD_HIP_ROW = 5, HARD_HIP_ROW_STEP = 8;
// Planted faults (inject_faults): the column of the wires that carry them, and the row of the
// mux-less wire and of the scheme-4 wire without redundant fan-outs (its fan-outs stay more
// than a row away from the spare and unrepairable rows).
constexpr uint32_t FAULT_COLUMN = 2, FAULT_ROW = 20;
// LEIM ports: four inputs and the output.
// The routing primitive's skip-path pattern: instance names that contain it are on skip paths.
constexpr const char* EDGE_SKIP_PATTERN = "_skip";

constexpr uint32_t LEIM_INPUTS = 4;
constexpr uint32_t LEIM_O = 4;
// Legacy indices of the LIM ports, and of the LEIM instances, are stored shifted by a
// subtractor.
constexpr int32_t LIM_INDEX_BASE = 64;
constexpr int32_t LEIM_INDEX_BASE = 100;
// Global clocks: one drives the row clocks of wire type "ROWCLK", one the row-clock buffers.
constexpr uint32_t GLOBAL_CLOCKS = 2;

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
        port_hipi_m = port_cout + 1;
        port_hipi_t = port_hipi_m + 1;
        port_insert = port_hipi_t + 1;
        port_rowclk = port_insert + 1;
        port_edge = port_rowclk + 1; // one per wire: its boundary node at the grid's edge
        ports = port_edge + WIRES;
        // Nodes of one cell, in this order.
        node_lim = 0;
        node_line = node_lim + lims;
        node_leim = node_line + lines;
        node_le_in = node_leim + leims;
        node_le_out = node_le_in + LEIM_INPUTS * n;
        node_wire = node_le_out + n;
        node_clk0 = node_wire + WIRES;
        node_clk1 = node_clk0 + 1;
        node_cin = node_clk1 + 1;
        node_cout = node_cin + 1;
        node_hipi_m = node_cout + 1;
        node_hipi_t = node_hipi_m + 1;
        node_insert = node_hipi_t + 1;
        per_cell = node_insert + 1;
    }
    // The LAB line that feeds input t of LEIM q in a block of a kind: in an MLAB, inputs 0 and 1
    // take the two lines of one pair, inputs 2 and 3 those of another.
    uint32_t line_of(BLOCK_KIND kind, uint32_t q, uint32_t t) const {
        if (kind == KIND_MLAB)
            return 2 * ((q + 3 * (t / 2)) % n) + t % 2;
        return (q + 3 * t) % lines;
    }

    uint32_t n, lims, lines, leims;
    uint32_t port_lim, port_wire, port_clk0, port_clk1, port_cin, port_cout, port_hipi_m,
        port_hipi_t, port_insert, port_rowclk, port_edge, ports;
    uint32_t node_lim, node_line, node_leim, node_le_in, node_le_out, node_wire, node_clk0,
        node_clk1, node_cin, node_cout, node_hipi_m, node_hipi_t, node_insert, per_cell;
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
    if (o.sector_columns == 0 || o.sector_rows == 0)
        throw KOVA_DEVICE_ERROR(where() + "a sector of " + std::to_string(o.sector_columns) + "x" +
                                std::to_string(o.sector_rows) + " cells is empty");
    if (kova_estimated_node_count(o) > MAX_NODES)
        throw KOVA_DEVICE_ERROR(where() + "more than " + std::to_string(MAX_NODES) +
                                " graph nodes");
}

class GENERATOR {
  public:
    explicit GENERATOR(const KOVA_GENERATOR_OPTIONS& o)
        : m_o(o), m_l(o.les_per_block), m_rng(o.seed), m_nx(o.columns), m_ny(o.rows),
          m_snx((o.columns + o.sector_columns - 1) / o.sector_columns),
          m_sny((o.rows + o.sector_rows - 1) / o.sector_rows) {}

    KOVA_DEVICE run() {
        declare_traits();
        make_modules();
        make_cells();
        if (m_o.hard_blocks)
            make_hard_blocks();
        make_nodes();
        make_edges();
        make_clock_network();
        if (m_o.inject_faults)
            make_fault_nodes();
        make_edge_nodes();
        if (m_o.edge_muxes)
            make_edge_families();
        m_b.set_max_instances(m_o.max_instances);
        return m_b.finalize();
    }

  private:
    // Routing-mux families for the edge information (see the header). Everything is made
    // after the rest of the device, so that the modules, ports, instances and nets before it
    // keep their identifiers; a family adds no graph node, wire type or element type.
    void make_edge_families() {
        using DIR = KOVA_PORT_DIRECTION;
        const uint32_t families = m_o.edge_families ? m_o.edge_families : m_snx;
        m_b.set_skip_path_pattern(EDGE_SKIP_PATTERN);
        for (uint32_t k = 0; k < families; ++k) {
            const std::string sfx = "_" + std::to_string(k);
            auto mod = [&](const std::string& name, std::initializer_list<std::pair<const char*, DIR>> ports,
                           int view = KOVA_VIEW_TYPE::PRIMITIVE, bool defined = true) {
                B::MODULE_REF m = m_b.add_module(name + sfx, view, defined);
                for (const auto& [n, d] : ports)
                    m_b.add_port(m, n, d);
                return m;
            };
            // A module and its timing view with the same ports.
            auto timed = [&](const std::string& name,
                             std::initializer_list<std::pair<const char*, DIR>> ports) {
                B::MODULE_REF m = mod(name, ports);
                B::MODULE_REF t = mod(name, ports, KOVA_VIEW_TYPE::TIMING);
                m_b.make_equivalent(m, t);
                return std::make_pair(m, t);
            };
            struct END {
                uint32_t port;
                B::INSTANCE_REF inst{};
            };
            auto net = [&](B::MODULE_REF m, const char* name, std::initializer_list<END> ends) {
                B::NET_REF n = m_b.add_net(m, name);
                for (const END& e : ends) {
                    if (e.inst.id == ~0u)
                        m_b.connect(n, m_b.port_of(m, e.port));
                    else
                        m_b.connect(n, e.inst, e.port);
                }
            };
            auto mux = [&](B::MODULE_REF m, std::initializer_list<std::pair<uint32_t, uint32_t>> arcs,
                           bool always_skip = false, uint32_t flags = 0) {
                B::MUX_REF r = m_b.add_mux(m, always_skip, flags);
                for (auto [i, o] : arcs)
                    m_b.add_arc(r, m_b.port_of(m, i), m_b.port_of(m, o));
                return r;
            };
            const B::MODULE_REF stage = timed("EM_STAGE", {{"x", DIR::INPUT}, {"y", DIR::OUTPUT}}).first;
            const B::MODULE_REF fin =
                timed("EM_FIN", {{"a", DIR::INPUT}, {"b", DIR::INPUT}, {"z", DIR::OUTPUT}}).first;
            const auto [big, big_timing] = timed(
                "EM_BIG", {{"i0", DIR::INPUT}, {"i1", DIR::INPUT}, {"o", DIR::OUTPUT}, {"bd", DIR::BIDIR}});
            m_b.add_instance(big_timing, "tq", stage);
            const B::INSTANCE_REF s0 = m_b.add_instance(big, "s0", stage);
            const B::INSTANCE_REF s1 = m_b.add_instance(big, "s1", stage);
            const B::INSTANCE_REF f = m_b.add_instance(big, "f", fin);
            net(big, "n0", {{0}, {0, s0}});
            net(big, "n1", {{1, s0}, {0, f}});
            net(big, "n2", {{1}, {0, s1}, {3}});
            net(big, "n3", {{1, s1}, {1, f}});
            net(big, "n4", {{2, f}, {2}});
            // A non-mux level between two muxes.
            const B::MODULE_REF wrap = mod("EM_WRAP", {{"wi", DIR::INPUT}, {"wo", DIR::OUTPUT}});
            const B::INSTANCE_REF bg = m_b.add_instance(wrap, "bg", big);
            net(wrap, "w0", {{0}, {0, bg}});
            net(wrap, "w1", {{2, bg}, {1}});
            const B::MODULE_REF top = mod("EM_TOP", {{"in", DIR::INPUT}, {"out", DIR::OUTPUT}});
            const B::INSTANCE_REF w = m_b.add_instance(top, "w", wrap);
            net(top, "t0", {{0}, {0, w}});
            net(top, "t1", {{1, w}, {1}});
            const auto [tmol, tmol_timing] =
                timed("EM_TMOL", {{"ti", DIR::INPUT}, {"tb", DIR::BIDIR}, {"to", DIR::OUTPUT}});
            m_b.set_module_trait(tmol_timing, KOVA_MODULE::TRAIT_TIMING_MOLECULE);
            const B::INSTANCE_REF m0 = m_b.add_instance(tmol, "m0", fin);
            net(tmol, "mi", {{0}, {0, m0}});
            net(tmol, "mb", {{1}, {1, m0}});
            net(tmol, "mo", {{2, m0}, {2}});
            const B::MODULE_REF holder = mod("EM_HOLDER", {{"hi", DIR::INPUT}, {"ho", DIR::OUTPUT}});
            const B::INSTANCE_REF tm = m_b.add_instance(holder, "tm", top);
            net(holder, "h0", {{0}, {0, tm}});
            net(holder, "h1", {{1, tm}, {1}});
            const B::MODULE_REF flag = mod("EM_FLAG", {{"p", DIR::INPUT}, {"q", DIR::OUTPUT}});
            const B::MODULE_REF skipx = mod("EM_SKIPX", {{"u", DIR::INPUT}, {"v", DIR::OUTPUT}});
            const B::MODULE_REF undef =
                mod("EM_UNDEF", {{"a", DIR::INPUT}, {"y", DIR::OUTPUT}}, KOVA_VIEW_TYPE::PRIMITIVE, false);
            const B::MODULE_REF sub = mod("EM_IPSUB", {{"si", DIR::INPUT}});
            m_b.set_module_trait(sub, KOVA_MODULE::TRAIT_IP_ROOT);
            const B::MODULE_REF ipr = mod("EM_IPR", {{"pi", DIR::INPUT}, {"po", DIR::OUTPUT}});
            m_b.set_module_trait(ipr, KOVA_MODULE::TRAIT_IP_ROOT);
            const B::INSTANCE_REF fl = m_b.add_instance(ipr, "fl", flag);
            const B::INSTANCE_REF h = m_b.add_instance(ipr, "h", holder);
            const B::INSTANCE_REF t = m_b.add_instance(ipr, "t", tmol);
            const B::INSTANCE_REF sx = m_b.add_instance(ipr, "sx", skipx);
            const B::INSTANCE_REF ud = m_b.add_instance(ipr, "ud", undef);
            const B::INSTANCE_REF byp = m_b.add_instance(ipr, "byp" + std::string(EDGE_SKIP_PATTERN), stage);
            const B::INSTANCE_REF si = m_b.add_instance(ipr, "sub", sub);
            net(ipr, "r0", {{0}, {0, fl}, {0, byp}});
            net(ipr, "r1", {{1, fl}, {0, h}, {1, byp}});
            net(ipr, "r2", {{1, h}, {0, t}});
            net(ipr, "r3", {{2, t}, {0, sx}});
            net(ipr, "r4", {{1, sx}, {1}, {0, si}, {0, ud}});
            m_b.add_instance(m_top, "edge" + sfx, ipr);

            mux(stage, {{0, 1}});
            mux(fin, {{0, 2}, {1, 2}});
            mux(big, {{0, 2}, {1, 2}, {3, 2}});
            mux(top, {{0, 1}});
            mux(flag, {{0, 1}}, true, 1);
            m_b.add_skip_exception(mux(skipx, {{0, 1}}), sx);
        }
    }

    struct BLOCK_CONTENTS {
        std::vector<B::INSTANCE_REF> les, leims;
        B::INSTANCE_REF lines, rowclk_buffer;
    };
    // A kind of block: its block view (the master of its instances), its primitive view and
    // the contents of its block view.
    struct BLOCK_MODULE {
        B::MODULE_REF block, primitive;
        BLOCK_CONTENTS contents;
    };
    // Wire types of the block ports, the same for every kind of block.
    struct BLOCK_WIRE_TYPES {
        B::WIRE_TYPE_REF lim_left, lim_right, rowclk, hipi;
        std::vector<B::WIRE_TYPE_REF> wires; // by WIRE_KINDS entry
    };
    struct SECTOR_MODULE {
        uint32_t columns, rows;
        std::vector<BLOCK_KIND> kinds; // by local column
        B::MODULE_REF module;
        std::vector<B::INSTANCE_REF> labs; // by local row, then local column
    };
    // A wire leaving the grid: its node, and the boundary node it drives (cell, wire).
    struct LEAVING {
        uint32_t wire, cell, w;
        bool upper;
    };
    // A node at the grid's edge that wires leaving the grid drive: (cell, wire).
    struct EDGE_NODE {
        uint32_t cell, wire;
        bool upper;
    };

    uint32_t cell(uint32_t x, uint32_t y) const { return y * m_nx + x; }
    bool is_spare_row(uint32_t y) const {
        return m_o.spare_row_period != 0 && y % m_o.spare_row_period == m_o.spare_row_period - 1u;
    }
    // The row below every second spare row cannot be repaired.
    bool is_unrepairable_row(uint32_t y) const {
        const uint32_t period = 2u * m_o.spare_row_period;
        return period != 0 && y % period == period - 2u;
    }
    const BLOCK_CONTENTS& contents_of(uint32_t c) const {
        return m_blocks[kind_of_column(c % m_nx)].contents;
    }
    // The LIMs a block has, [first, end): all of them, except in the last column, where only
    // those facing left exist (nothing lies on the right of the grid).
    std::pair<uint32_t, uint32_t> lims_of(uint32_t c) const {
        if (c % m_nx + 1 < m_nx)
            return {0, m_l.lims};
        return mirrored(c / m_nx) ? std::make_pair(m_l.n, m_l.lims) : std::make_pair(0u, m_l.n);
    }
    // A module of the hard blocks: block view, its footprint and "ZOFFSET" (none when 0).
    B::MODULE_REF hard_module(const std::string& name, uint16_t columns = 1, uint16_t rows = 1,
                              int32_t zoffset = 0) {
        const B::MODULE_REF m = m_b.add_module(name, KOVA_VIEW_TYPE::BLOCK);
        if (columns != 1 || rows != 1)
            m_b.set_blc_extent(m, columns, rows);
        if (zoffset != 0)
            m_b.set_int(m, "ZOFFSET", zoffset);
        return m;
    }
    B::INSTANCE_REF hard_instance(B::MODULE_REF parent, const std::string& name,
                                  B::MODULE_REF master, int32_t x, int32_t y, int32_t z) {
        const B::INSTANCE_REF i = m_b.add_instance(parent, name, master);
        m_b.set_logical_location(i, x, y, z);
        return i;
    }

    // The hard blocks' modules (see the header), made after every other module so that the
    // fabric's modules, instances and paths keep their numbers.
    void make_hard_block_modules() {
        // RAM: 1 column by 2 rows, three levels of blocks below it (port, bank, bit).
        const B::MODULE_REF bit = hard_module("RAM_BIT");
        const B::MODULE_REF bank = hard_module("RAM_BANK", 1, 1, 4);
        hard_instance(bank, "bit0", bit, 0, 0, 0);
        hard_instance(bank, "bit1", bit, 0, 0, 1);
        const B::MODULE_REF fifo = hard_module("ABQXX:fifo");
        const B::MODULE_REF port = hard_module("RAM_PORT");
        hard_instance(port, "bank", bank, 0, 0, 1);
        hard_instance(port, "fifo", fifo, 0, 0, 2);
        const B::MODULE_REF ctrl = hard_module("RAM_CTRL");
        m_b.set_module_trait(ctrl, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
        const B::MODULE_REF pll = hard_module("DCM:pll");
        hard_instance(pll, "bit", bit, 0, 0, 5); // a block below a non-block
        const B::MODULE_REF cfg = hard_module("ABQX:cfg");
        const B::MODULE_REF ecc = hard_module("QXAB:ecc");
        m_ram = hard_module("RAM", 1, 2, 2);
        m_b.set_module_trait(m_ram, KOVA_MODULE::TRAIT_IP_ROOT);
        hard_instance(m_ram, "port0", port, 0, 0, 0);
        hard_instance(m_ram, "port1", port, 0, 1, 0);
        hard_instance(m_ram, "ctrl", ctrl, 0, 0, 0);
        hard_instance(m_ram, "pll", pll, 0, 0, 0);
        hard_instance(m_ram, "cfg", cfg, 0, 0, 0);
        hard_instance(m_ram, "ecc", ecc, 0, 1, 3);

        // DSP: 2 columns by 3 rows; three slices of 2 by 1, each of 12 MACs.
        const B::MODULE_REF mac = hard_module("DSP_MAC");
        const B::MODULE_REF slice = hard_module("DSP_SLICE", 2, 1, 1);
        for (int32_t k = 0; k < 12; ++k)
            hard_instance(slice, "mac" + std::to_string(k), mac, k % 2, 0, k / 2);
        m_dsp = hard_module("DSP", 2, 3, 3);
        m_b.set_module_trait(m_dsp, KOVA_MODULE::TRAIT_IP_ROOT);
        for (int32_t k = 0; k < 3; ++k)
            hard_instance(m_dsp, "slice" + std::to_string(k), slice, 0, k, k);
        for (const char* name : {"LUSK", "TARNO", "IO_AUX_BOT:x", "IO_AUX_BOT_BLOCK", "ABKW:dbg"})
            hard_instance(m_dsp, std::string("aux_") + name, hard_module(name), 0, 0, 0);
        // No block view: a non-block by its view.
        const B::MODULE_REF bist = m_b.add_module("DSP_BIST", KOVA_VIEW_TYPE::PRIMITIVE);
        hard_instance(m_dsp, "bist", bist, 0, 0, 0);

        // HIP: one cell, at z 8 above the logic block's LEs there; its core at logical z 1.
        const B::MODULE_REF core = hard_module("HIP_CORE", 1, 1, 2);
        m_hip = hard_module("HIP", 1, 1, 8);
        m_b.set_module_trait(m_hip, KOVA_MODULE::TRAIT_IP_ROOT);
        // A planted fault: a left-going wire of a HIP, which lies in no sector.
        if (m_o.inject_faults) {
            m_fault_hip_port = m_b.add_port(m_hip, "fault_l", KOVA_PORT_DIRECTION::OUTPUT);
            m_b.attach_wire_type(m_fault_hip_port, m_b.add_wire_type("H1", 1, KOVA_DIRECTION_LEFT));
        }
        hard_instance(m_hip, "core", core, 0, 0, 1);

        // An IP root that is no block by its name.
        m_dcm = hard_module("DCM:top");
        m_b.set_module_trait(m_dcm, KOVA_MODULE::TRAIT_IP_ROOT);
        hard_instance(m_dcm, "bit", bit, 0, 0, 0);
    }

    // The hard-block IP roots under the netlist top, lattice by lattice (RAM, DSP, HIP), each
    // by column, then by row; then the DCM and an unplaced RAM.
    void make_hard_blocks() {
        make_hard_block_modules();
        const auto place = [this](B::MODULE_REF m, const char* kind, uint32_t x, uint32_t y) {
            const B::INSTANCE_REF inst = m_b.add_instance(
                m_top, std::string(kind) + "_x" + std::to_string(x) + "_y" + std::to_string(y), m);
            const B::PATH_REF path = m_b.child(B::PATH_REF{}, inst);
            m_b.set_attributes(path, static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                               is_spare_row(y), is_unrepairable_row(y));
            if (m.id == m_hip.id && m_fault_hip_path.id == 0)
                m_fault_hip_path = path;
        };
        for (uint32_t x = HARD_RAM_COLUMN; x < m_nx; x += HARD_PERIOD)
            for (uint32_t y = HARD_RAM_ROW; y < m_ny; y += HARD_RAM_ROW_STEP)
                place(m_ram, "ram", x, y);
        std::vector<uint32_t> dsp_columns;
        for (uint32_t x = HARD_DSP_COLUMN; x < m_nx; x += HARD_PERIOD)
            dsp_columns.push_back(x);
        if (dsp_columns.empty() || dsp_columns.back() + 2 < m_nx)
            dsp_columns.push_back(m_nx - 1); // reaches past the right edge
        for (uint32_t x : dsp_columns)
            for (uint32_t y = HARD_DSP_ROW; y < m_ny; y += HARD_DSP_ROW_STEP)
                place(m_dsp, "dsp", x, y);
        for (uint32_t x = HARD_HIP_COLUMN; x < m_nx; x += HARD_PERIOD)
            for (uint32_t y = HARD_HIP_ROW; y < m_ny; y += HARD_HIP_ROW_STEP)
                place(m_hip, "hip", x, y);
        place(m_dcm, "dcm", 0, 0);
        m_b.add_instance(m_top, "ram_unplaced", m_ram);
    }

    // Node numbering: cell by cell; a cell of the last column has n LIM nodes fewer.
    uint32_t base(uint32_t c) const { return c * m_l.per_cell - m_l.n * (c / m_nx); }
    B::NODE_REF node(uint32_t c, uint32_t offset) const {
        const auto [first, end] = lims_of(c);
        return {base(c) + offset - (m_l.lims - (end - first))};
    }
    B::NODE_REF lim_node(uint32_t c, uint32_t k) const { return {base(c) + k - lims_of(c).first}; }
    uint32_t sector_y(uint32_t y) const { return y / m_o.sector_rows; }
    // Sectors of odd sector rows are mirrored: left and right swap.
    bool mirrored(uint32_t y) const { return sector_y(y) % 2 == 1; }
    KOVA_ORIENTATION::VALUE orientation(uint32_t sx, uint32_t sy) const {
        const bool flipped = sx % 2 == 1;
        if (sy % 2 == 1)
            return flipped ? KOVA_ORIENTATION::S : KOVA_ORIENTATION::FN;
        return flipped ? KOVA_ORIENTATION::FS : KOVA_ORIENTATION::N;
    }
    KOVA_DIRECTION effective(KOVA_DIRECTION d, uint32_t y) const {
        if (!mirrored(y))
            return d;
        if (d == KOVA_DIRECTION_LEFT)
            return KOVA_DIRECTION_RIGHT;
        if (d == KOVA_DIRECTION_RIGHT)
            return KOVA_DIRECTION_LEFT;
        return d;
    }

    void declare_traits() {
        for (auto owner : {KOVA_TRAIT_OWNER::MODULE, KOVA_TRAIT_OWNER::INSTANCE,
                           KOVA_TRAIT_OWNER::PORT, KOVA_TRAIT_OWNER::INST_PORT})
            m_b.declare_string_trait(owner, "ELEMENT_TYPE");
        m_b.declare_bool_trait(KOVA_TRAIT_OWNER::MODULE, "SECTOR", false);
        m_b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "ZOFFSET", 0);
        m_b.declare_int_trait(KOVA_TRAIT_OWNER::PORT, "OSPREL_I_INDEX_SUBTRACTOR", 0);
        m_b.declare_int_trait(KOVA_TRAIT_OWNER::INSTANCE, "OSPREL_I_INDEX_SUBTRACTOR", 0);
        m_b.declare_int_trait(KOVA_TRAIT_OWNER::INSTANCE, "BLC_RE_INDEX", -1);
    }

    void make_modules() {
        m_top = m_b.add_module("top", KOVA_VIEW_TYPE::NETLIST);
        m_b.set_top(m_top);
        m_b.enable_routing_primitive();

        // Logic element.
        m_le = m_b.add_module("LE", KOVA_VIEW_TYPE::BLOCK);
        m_b.set_string(m_le, "ELEMENT_TYPE", "LE");
        m_b.set_int(m_le, "ZOFFSET", 1);
        const char* le_inputs[] = {"a", "b", "c", "d"};
        for (uint32_t j = 0; j < 4; ++j)
            m_b.set_string(
                m_b.add_port(m_le, le_inputs[j], KOVA_PORT_DIRECTION::INPUT, LE_INPUT_SLOTS[j]),
                "ELEMENT_TYPE", "LE_IN");
        m_b.add_port(m_le, "clk", KOVA_PORT_DIRECTION::INPUT);
        m_b.add_port(m_le, "ena", KOVA_PORT_DIRECTION::INPUT);
        m_b.set_string(m_b.add_port(m_le, "o", KOVA_PORT_DIRECTION::OUTPUT, 0), "ELEMENT_TYPE",
                       "LE_OUT");
        // Connected to nothing, inside or outside: a dangling port with a re-index.
        m_b.set_string(m_b.add_port(m_le, "sclr", KOVA_PORT_DIRECTION::INPUT, LE_SCLR_SLOT),
                       "ELEMENT_TYPE", "LE_IN");

        // Input mux of one logic-element input: a netlist routing mux, no placement block.
        m_leim = m_b.add_module("LEIM", KOVA_VIEW_TYPE::NETLIST);
        m_b.set_module_trait(m_leim, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
        std::vector<B::PORT_REF> leim_in;
        for (uint32_t t = 0; t < LEIM_INPUTS; ++t)
            leim_in.push_back(
                m_b.add_port(m_leim, "in" + std::to_string(t), KOVA_PORT_DIRECTION::INPUT));
        auto leim_o = m_b.add_port(m_leim, "o", KOVA_PORT_DIRECTION::OUTPUT);
        auto leim_mux = m_b.add_mux(m_leim);
        for (B::PORT_REF in : leim_in)
            m_b.add_arc(leim_mux, in, leim_o);

        // LAB lines: driven by the LIMs, feeding the LEIMs; a routing mux from each LIM input
        // to the lines it drives.
        m_lines = m_b.add_module("LAB_LINES", KOVA_VIEW_TYPE::BLOCK);
        std::vector<B::PORT_REF> line_in, line_out;
        for (uint32_t k = 0; k < m_l.lims; ++k)
            line_in.push_back(
                m_b.add_port(m_lines, "in" + std::to_string(k), KOVA_PORT_DIRECTION::INPUT));
        for (uint32_t m = 0; m < m_l.lines; ++m)
            line_out.push_back(
                m_b.add_port(m_lines, "ll" + std::to_string(m), KOVA_PORT_DIRECTION::OUTPUT));
        auto line_mux = m_b.add_mux(m_lines);
        for (uint32_t k = 0; k < m_l.lims; ++k) {
            m_b.add_arc(line_mux, line_in[k], line_out[k]);
            m_b.add_arc(line_mux, line_in[k], line_out[(k + 1) % m_l.lines]);
        }

        // Row-clock buffer: a row clock by its instance's element type, without wire type.
        m_rowclk_buffer = m_b.add_module("RCLK_BUF", KOVA_VIEW_TYPE::NETLIST);
        m_b.add_port(m_rowclk_buffer, "i", KOVA_PORT_DIRECTION::INPUT);
        m_b.add_port(m_rowclk_buffer, "o", KOVA_PORT_DIRECTION::OUTPUT);

        // Wire types of the routing primitive, attached to the block ports of every kind of
        // block (LAB first, so that the first attachment of each type keeps its order).
        m_wt.lim_left = m_b.add_wire_type("LIM", 0, KOVA_DIRECTION_LEFT);
        m_wt.lim_right = m_b.add_wire_type("LIM", 0, KOVA_DIRECTION_RIGHT);
        for (const WIRE_KIND& kind : WIRE_KINDS)
            m_wt.wires.push_back(m_b.add_wire_type(kind.type, kind.length, kind.dir));
        auto lab_line = m_b.add_wire_type("LAB_LINE", 0, KOVA_DIRECTION_DONT_CARE);
        auto leim = m_b.add_wire_type("LEIM", 0, KOVA_DIRECTION_NONE);
        m_wt.rowclk = m_b.add_wire_type("ROWCLK", 0, KOVA_DIRECTION_NONE);
        // Two HIPI ports: one by its wire type (HIPI_M_MUX), one by its port (HIPI_T_MUX).
        m_wt.hipi = m_b.add_wire_type("HIPI", 0, KOVA_DIRECTION_NONE, 1);

        for (uint32_t kind = 0; kind < KINDS; ++kind) {
            make_block_module(static_cast<BLOCK_KIND>(kind));
            if (kind == KIND_LAB) {
                for (B::PORT_REF p : line_out)
                    m_b.attach_wire_type(p, lab_line);
                m_b.attach_wire_type(leim_o, leim);
            }
            finish_block_module(static_cast<BLOCK_KIND>(kind));
        }

        m_global_clocks = m_b.add_module("GCLK", KOVA_VIEW_TYPE::NETLIST);
        m_b.set_string(m_global_clocks, "ELEMENT_TYPE", "GCLK");
        for (uint32_t g = 0; g < GLOBAL_CLOCKS; ++g)
            m_b.add_port(m_global_clocks, "g" + std::to_string(g), KOVA_PORT_DIRECTION::OUTPUT);

        // A planted fault: a wire carried by a primitive module with neither a routing mux nor
        // a timing view, inside every LAB (one of them gets its node).
        if (m_o.inject_faults) {
            m_fault_module = m_b.add_module("NOMUX", KOVA_VIEW_TYPE::PRIMITIVE);
            const B::PORT_REF o = m_b.add_port(m_fault_module, "o", KOVA_PORT_DIRECTION::OUTPUT);
            m_b.attach_wire_type(o, m_b.add_wire_type("V1", 1, KOVA_DIRECTION_UP));
            m_fault_instance =
                m_b.add_instance(m_blocks[KIND_LAB].block, "fault_nomux", m_fault_module);
        }
    }

    // A kind of block in its block view, its primitive view and its timing view, with the wire
    // types of its LIMs and routing wires.
    void make_block_module(BLOCK_KIND kind) {
        const char* name = BLOCK_KIND_NAMES[kind];
        BLOCK_MODULE& m = m_blocks[kind];
        m.block = m_b.add_module(name, KOVA_VIEW_TYPE::BLOCK);
        m.primitive = m_b.add_module(name, KOVA_VIEW_TYPE::PRIMITIVE);
        auto timing = m_b.add_module(name, KOVA_VIEW_TYPE::TIMING);
        m_b.make_equivalent(m.block, m.primitive);
        m_b.make_equivalent(m.block, timing);
        m_b.set_string(m.block, "ELEMENT_TYPE", name);
        m_b.set_int(m.block, "ZOFFSET", 0);
        m_b.set_module_trait(m.block, KOVA_MODULE::TRAIT_IP_ROOT);
        m_b.set_module_trait(m.primitive, KOVA_MODULE::TRAIT_IP_ROOT);
        m_b.set_module_trait(timing, KOVA_MODULE::TRAIT_TIMING_MOLECULE);
        add_block_ports(m.block, true);
        add_block_ports(m.primitive, false);
        add_block_ports(timing, false);

        for (uint32_t k = 0; k < m_l.lims; ++k)
            m_b.attach_wire_type(m_b.port_of(m.block, m_l.port_lim + k),
                                 k < m_l.n ? m_wt.lim_left : m_wt.lim_right);
        for (uint32_t w = 0; w < WIRES; ++w)
            m_b.attach_wire_type(m_b.port_of(m.block, m_l.port_wire + w),
                                 m_wt.wires[static_cast<size_t>(wires()[w].kind - WIRE_KINDS)]);
    }

    // The other wire types of a kind of block's ports, its HIPI and insert ports, its contents.
    void finish_block_module(BLOCK_KIND kind) {
        BLOCK_MODULE& m = m_blocks[kind];
        m_b.attach_wire_type(m_b.port_of(m.block, m_l.port_rowclk), m_wt.rowclk);
        m_b.attach_wire_type(m_b.port_of(m.block, m_l.port_hipi_m), m_wt.hipi);
        m_b.set_hipi_type(m_b.port_of(m.block, m_l.port_hipi_t), 2);
        m_b.set_insert_node(m_b.port_of(m.block, m_l.port_insert));

        m.contents = fill_block(m.block, kind);
        fill_block(m.primitive, kind);
    }

    void add_block_ports(B::MODULE_REF m, bool typed) {
        auto port = [&](const std::string& name, KOVA_PORT_DIRECTION dir, int32_t re_index,
                        const char* type) {
            auto p = m_b.add_port(m, name, dir, re_index);
            if (typed && type)
                m_b.set_string(p, "ELEMENT_TYPE", type);
            return p;
        };
        for (uint32_t k = 0; k < m_l.lims; ++k) {
            const bool left = k < m_l.n;
            auto p =
                port(std::string(left ? "lim_l" : "lim_r") + std::to_string(left ? k : k - m_l.n),
                     KOVA_PORT_DIRECTION::INPUT, LIM_INDEX_BASE + static_cast<int32_t>(k), nullptr);
            if (typed)
                m_b.set_int(p, "OSPREL_I_INDEX_SUBTRACTOR", LIM_INDEX_BASE);
        }
        for (const WIRE& w : wires())
            port(std::string(w.kind->port) + "_" + std::to_string(w.ordinal),
                 KOVA_PORT_DIRECTION::OUTPUT, -1, nullptr);
        port("clk0", KOVA_PORT_DIRECTION::INPUT, 0, "LAB_CLK");
        port("clk1", KOVA_PORT_DIRECTION::INPUT, 1, "LAB_CLK");
        port("cin", KOVA_PORT_DIRECTION::INPUT, -1, "LAB_CARRY");
        port("cout", KOVA_PORT_DIRECTION::OUTPUT, -1, "LAB_CARRY");
        port("hipi_m", KOVA_PORT_DIRECTION::INPUT, -1, nullptr);
        port("hipi_t", KOVA_PORT_DIRECTION::INPUT, -1, nullptr);
        port("ins", KOVA_PORT_DIRECTION::OUTPUT, -1, "LAB_INSERT");
        port("rowclk", KOVA_PORT_DIRECTION::OUTPUT, -1, nullptr);
        for (const WIRE& w : wires())
            port(std::string("edge_") + w.kind->port + "_" + std::to_string(w.ordinal),
                 KOVA_PORT_DIRECTION::INPUT, -1, "LAB_EDGE");
    }

    // The inside of a block: LEs, their input muxes, the LAB lines and the row-clock buffer,
    // wired by nets that follow the graph's edges inside the block (an ALAB's graph leaves one
    // of them out in odd rows).
    BLOCK_CONTENTS fill_block(B::MODULE_REF lab, BLOCK_KIND kind) {
        BLOCK_CONTENTS c;
        c.lines = m_b.add_instance(lab, "lab_lines", m_lines);
        m_b.set_logical_location(c.lines, 0, 0, 0);
        for (uint32_t k = 0; k < m_l.n; ++k) {
            auto le = m_b.add_instance(lab, "le" + std::to_string(k), m_le);
            m_b.set_logical_location(le, 0, 0, static_cast<int32_t>(k));
            c.les.push_back(le);
        }
        // The first LE of an MLAB holds its memory and is described by a header of its own.
        if (kind == KIND_MLAB)
            m_b.set_inst_header(c.les.front(), "MLAB_MEMORY");
        // The carry output of the last LE is a type of its own.
        m_b.set_string(c.les.back(), LE_O, "ELEMENT_TYPE", "LE_CARRY_OUT");
        for (uint32_t q = 0; q < m_l.leims; ++q) {
            auto leim = m_b.add_instance(lab,
                                         "leim" + std::to_string(q / LEIM_INPUTS) + "_" +
                                             std::to_string(q % LEIM_INPUTS),
                                         m_leim);
            m_b.set_int(leim, "BLC_RE_INDEX", LEIM_INDEX_BASE + static_cast<int32_t>(q));
            m_b.set_int(leim, "OSPREL_I_INDEX_SUBTRACTOR", LEIM_INDEX_BASE);
            c.leims.push_back(leim);
        }
        c.rowclk_buffer = m_b.add_instance(lab, "rclk_buf", m_rowclk_buffer);
        m_b.set_string(c.rowclk_buffer, "ELEMENT_TYPE", "ROWCLK");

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
                m_b.connect(line_nets[m_l.line_of(kind, q, t)], c.leims[q], t);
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
        auto rowclk = m_b.add_net(lab, "rowclk");
        m_b.connect(rowclk, m_b.port_of(lab, m_l.port_rowclk));
        m_b.connect(rowclk, c.rowclk_buffer, 0);
        return c;
    }

    // The sector module of a size and of the block kinds of its columns: its blocks in a grid,
    // with the carry chain running up each column inside it. Sectors starting at columns with
    // the same block kinds share it.
    const SECTOR_MODULE& sector_module(uint32_t columns, uint32_t rows, uint32_t x0) {
        std::vector<BLOCK_KIND> kinds(columns);
        for (uint32_t x = 0; x < columns; ++x)
            kinds[x] = kind_of_column(x0 + x);
        for (const SECTOR_MODULE& s : m_sector_modules)
            if (s.columns == columns && s.rows == rows && s.kinds == kinds)
                return s;
        std::string name = "SECTOR_" + std::to_string(columns) + "x" + std::to_string(rows);
        // Sectors of one size with other block kinds are told apart by their first column.
        for (const SECTOR_MODULE& s : m_sector_modules)
            if (s.columns == columns && s.rows == rows) {
                name += "_c" + std::to_string(x0 % KIND_PERIOD);
                break;
            }
        SECTOR_MODULE s{columns, rows, kinds, m_b.add_module(name, KOVA_VIEW_TYPE::PRIMITIVE), {}};
        m_b.set_bool(s.module, "SECTOR", true);
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < columns; ++x)
                s.labs.push_back(m_b.add_instance(
                    s.module, "lab_x" + std::to_string(x) + "_y" + std::to_string(y),
                    m_blocks[kinds[x]].block));
        for (uint32_t y = 0; y + 1 < rows; ++y)
            for (uint32_t x = 0; x < columns; ++x) {
                auto net =
                    m_b.add_net(s.module, "carry_x" + std::to_string(x) + "_y" + std::to_string(y));
                m_b.connect(net, s.labs[y * columns + x], m_l.port_cout);
                m_b.connect(net, s.labs[(y + 1) * columns + x], m_l.port_cin);
            }
        m_sector_modules.push_back(std::move(s));
        return m_sector_modules.back();
    }

    // One block instance per cell, in a sector, with its legacy attributes and paths.
    void make_cells() {
        m_cell_paths.resize(size_t(m_nx) * m_ny);
        m_sector_modules.reserve(4);
        // Per cell: the block, its LAB lines, LEIMs and LEs, at most one row-clock buffer; and
        // the sectors, the global clock buffer and the top.
        // The hard blocks' IP roots: fewer than three lattices of RAMs' size, and two more.
        const size_t hard_roots =
            m_o.hard_blocks
                ? 3 * size_t(m_nx / HARD_PERIOD + 2) * (m_ny / HARD_RAM_ROW_STEP + 1) + 2
                : 0;
        m_b.reserve_paths(size_t(m_nx) * m_ny * (3 + m_l.leims + m_l.n) + size_t(m_snx) * m_sny +
                          2 + hard_roots);
        for (uint32_t sy = 0; sy < m_sny; ++sy)
            for (uint32_t sx = 0; sx < m_snx; ++sx) {
                const uint32_t x0 = sx * m_o.sector_columns, y0 = sy * m_o.sector_rows;
                const uint32_t w = std::min<uint32_t>(m_o.sector_columns, m_nx - x0);
                const uint32_t h = std::min<uint32_t>(m_o.sector_rows, m_ny - y0);
                const SECTOR_MODULE& s = sector_module(w, h, x0);
                auto inst = m_b.add_instance(
                    m_top, "sector_x" + std::to_string(sx) + "_y" + std::to_string(sy), s.module);
                m_b.set_orientation(inst, orientation(sx, sy));
                const B::PATH_REF sector = m_b.child(B::PATH_REF{}, inst);
                m_b.set_placement_status(sector, 1); // every sector is placed
                for (uint32_t ly = 0; ly < h; ++ly)
                    for (uint32_t lx = 0; lx < w; ++lx) {
                        const uint32_t x = x0 + lx, y = y0 + ly;
                        const B::PATH_REF p = m_b.child(sector, s.labs[ly * w + lx]);
                        m_b.set_attributes(p, static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                           is_spare_row(y), is_unrepairable_row(y));
                        m_cell_paths[cell(x, y)] = p;
                    }
            }
        m_global_clock_buffer = m_b.add_instance(m_top, "gclk", m_global_clocks);
        m_b.set_grid(static_cast<uint16_t>(m_nx), static_cast<uint16_t>(m_ny));
    }

    // The paths and nodes of every cell, row by row in parallel. Cell by cell, in order: the
    // paths of its LAB lines, LEIMs and LEs (so path ids follow from the cell), then its nodes.
    void make_nodes() {
        const size_t cells = size_t(m_nx) * m_ny;
        m_b.reserve_nodes(kova_estimated_node_count(m_o) + 2 * m_nx + 2 * m_ny,
                          cells * m_l.per_cell * 3);
        const uint32_t paths_per_cell = 1 + m_l.leims + m_l.n;
        const uint32_t first_path =
            m_b.add_paths(std::vector<size_t>(m_ny, size_t(m_nx) * paths_per_cell),
                          [&](size_t y, B::PATH_OUT& out) {
                              for (uint32_t x = 0; x < m_nx; ++x) {
                                  const uint32_t c = cell(x, uint32_t(y));
                                  const B::PATH_REF lab = m_cell_paths[c];
                                  const BLOCK_CONTENTS& contents = contents_of(c);
                                  out.add(lab, contents.lines);
                                  for (uint32_t q = 0; q < m_l.leims; ++q)
                                      out.add(lab, contents.leims[q]);
                                  for (uint32_t k = 0; k < m_l.n; ++k)
                                      out.add(lab, contents.les[k]);
                              }
                          })
                .id;
        const uint32_t line_port_base = m_l.lims; // LAB_LINES: inputs, then lines
        const size_t per_row = size_t(m_nx) * m_l.per_cell - m_l.n;
        m_b.add_nodes(std::vector<size_t>(m_ny, per_row), [&](size_t y, B::NODE_OUT& out) {
            for (uint32_t x = 0; x < m_nx; ++x) {
                const uint32_t c = cell(x, uint32_t(y));
                const B::PATH_REF lab = m_cell_paths[c];
                const uint32_t paths = first_path + c * paths_per_cell;
                const B::PATH_REF lines{paths};
                auto leim = [&](uint32_t q) { return B::PATH_REF{paths + 1 + q}; };
                auto le = [&](uint32_t k) { return B::PATH_REF{paths + 1 + m_l.leims + k}; };
                const auto [first_lim, end_lim] = lims_of(c);
                for (uint32_t k = first_lim; k < end_lim; ++k)
                    out.add(lab, m_l.port_lim + k);
                for (uint32_t m = 0; m < m_l.lines; ++m)
                    out.add(lines, line_port_base + m);
                for (uint32_t q = 0; q < m_l.leims; ++q)
                    out.add(leim(q), LEIM_O);
                for (uint32_t k = 0; k < m_l.n; ++k)
                    for (uint32_t j = 0; j < LEIM_INPUTS; ++j)
                        out.add(le(k), j);
                for (uint32_t k = 0; k < m_l.n; ++k)
                    out.add(le(k), LE_O);
                for (uint32_t w = 0; w < WIRES; ++w)
                    out.add(lab, m_l.port_wire + w);
                out.add(lab, m_l.port_clk0);
                out.add(lab, m_l.port_clk1);
                out.add(lab, m_l.port_cin);
                out.add(lab, m_l.port_cout);
                out.add(lab, m_l.port_hipi_m, KOVA_ROUTING_BUILDER_NODE::HIPI);
                out.add(lab, m_l.port_hipi_t, KOVA_ROUTING_BUILDER_NODE::HIPI);
                out.add(lab, m_l.port_insert);
            }
        });
    }

    // Edges of one cell inside its block: alike in every block of a kind (but for the LIMs a
    // block of the last column lacks, and the edge from LAB line 0 to LEIM 0 that an ALAB lacks
    // in odd rows).
    template <class OUT> void add_block_edges(uint32_t c, OUT& out) const {
        const BLOCK_KIND kind = kind_of_column(c % m_nx);
        const bool cut_line_0 = kind == KIND_ALAB && (c / m_nx) % 2 == 1;
        const auto [first_lim, end_lim] = lims_of(c);
        for (uint32_t k = first_lim; k < end_lim; ++k) {
            out.add(lim_node(c, k), node(c, m_l.node_line + k));
            out.add(lim_node(c, k), node(c, m_l.node_line + (k + 1) % m_l.lines));
        }
        for (uint32_t q = 0; q < m_l.leims; ++q)
            for (uint32_t t = 0; t < LEIM_INPUTS; ++t) {
                const uint32_t line = m_l.line_of(kind, q, t);
                bool seen = cut_line_0 && q == 0 && line == 0;
                for (uint32_t u = 0; u < t; ++u)
                    seen = seen || m_l.line_of(kind, q, u) == line;
                if (!seen)
                    out.add(node(c, m_l.node_line + line), node(c, m_l.node_leim + q));
            }
        for (uint32_t q = 0; q < m_l.leims; ++q)
            out.add(node(c, m_l.node_leim + q), node(c, m_l.node_le_in + q));
        for (uint32_t w = 0; w < WIRES; ++w) {
            out.add(node(c, m_l.node_le_out + w % m_l.n), node(c, m_l.node_wire + w));
            if (m_l.n > 1)
                out.add(node(c, m_l.node_le_out + (w + 1) % m_l.n), node(c, m_l.node_wire + w));
        }
        const uint32_t last_le = m_l.node_le_out + m_l.n - 1;
        out.add(node(c, last_le), node(c, m_l.node_cout));
        out.add(node(c, m_l.node_cin), node(c, m_l.node_le_in + LE_A));
        // HIPI ports and the insert port sit between LE outputs and the block's wires.
        out.add(node(c, m_l.node_le_out), node(c, m_l.node_hipi_m));
        out.add(node(c, m_l.node_hipi_m), node(c, m_l.node_wire + m_h4r));
        out.add(node(c, last_le), node(c, m_l.node_hipi_t));
        out.add(node(c, m_l.node_hipi_t), node(c, m_l.node_wire + m_v4u));
        out.add(node(c, m_l.node_le_out + 1 % m_l.n), node(c, m_l.node_insert));
        out.add(node(c, m_l.node_insert), node(c, m_l.node_wire + m_hx));
    }

    // The cells a wire reaches: every cell for short wires, four taps for long ones.
    static void taps(uint32_t length, std::vector<uint32_t>& out) {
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

    template <class OUT>
    void add_wire_edges(uint32_t x, uint32_t y, uint32_t w, PRNG& rng, OUT& out,
                        std::vector<uint32_t>& tap_list, std::vector<LEAVING>& leaving) const {
        const WIRE_KIND& kind = *wires()[w].kind;
        const B::NODE_REF wire = node(cell(x, y), m_l.node_wire + w);
        const KOVA_DIRECTION d = effective(kind.dir, y);
        int dx = 0, dy = 0;
        switch (d) {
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
        if (d == KOVA_DIRECTION_DONT_CARE)
            tap_list.assign(1, 0);
        else
            taps(kind.length, tap_list);
        int64_t last = -1;
        uint32_t last_lim = 0;
        bool leaves = false;
        // Scheme-4 wires (V4, V8) keep a redundant edge beside every real one, and a block of a
        // spare row drives them through redundant edges only; a planted fault takes the
        // redundant edges from one wire and gives real ones to one on a spare row.
        const bool scheme4 = kind.dir != KOVA_DIRECTION_DONT_CARE && kind.type[0] == 'V' &&
                             (kind.length == 4 || kind.length == 8);
        const bool fault = scheme4 && kind.length == 4 && m_o.inject_faults && x == FAULT_COLUMN &&
                           wires()[w].ordinal == 0 && kind.dir == KOVA_DIRECTION_UP;
        const bool redundant_only = scheme4 && is_spare_row(y) &&
                                    !(fault && y + 1u == m_o.spare_row_period);
        const bool paired = scheme4 && !(fault && y == FAULT_ROW);
        for (uint32_t t : tap_list) {
            const int64_t tx = int64_t(x) + dx * int64_t(t), ty = int64_t(y) + dy * int64_t(t);
            if (tx < 0 || ty < 0 || tx >= m_nx || ty >= m_ny) {
                leaves = true;
                break;
            }
            last = cell(static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
            const auto [first, end] = lims_of(static_cast<uint32_t>(last));
            last_lim = first + rng.below(end - first);
            out.add(wire, lim_node(static_cast<uint32_t>(last), last_lim), !redundant_only);
            if (paired && end - first > 1)
                out.add(wire,
                        lim_node(static_cast<uint32_t>(last),
                                 first + (last_lim - first + 1) % (end - first)),
                        false);
        }
        // A second LIM at the far end, as a redundant edge.
        if (last >= 0 && !scheme4) {
            const auto [first, end] = lims_of(static_cast<uint32_t>(last));
            if (end - first > 1) {
                const uint32_t other =
                    first + (last_lim - first + 1 + rng.below(end - first - 1)) % (end - first);
                out.add(wire, lim_node(static_cast<uint32_t>(last), other), false);
            }
        }
        // Beyond the grid: the edge block's boundary node of this wire.
        if (leaves) {
            const uint32_t ex = dx > 0 ? m_nx - 1 : dx < 0 ? 0 : x;
            const uint32_t ey = dy > 0 ? m_ny - 1 : dy < 0 ? 0 : y;
            leaving.push_back({wire.id, cell(ex, ey), w, dy > 0});
        }
    }

    uint32_t edge_node(uint32_t c, uint32_t w, bool upper) {
        const uint64_t key = uint64_t(c) * WIRES + w;
        auto [it, inserted] = m_edge_index.emplace(key, static_cast<uint32_t>(m_edge_nodes.size()));
        if (inserted)
            m_edge_nodes.push_back({c, w, upper});
        return it->second;
    }

    // The edges of one row of cells, cell by cell: inside the block, from its wires, from its
    // carry out to the cell above.
    template <class OUT>
    void add_row_edges(uint32_t y, PRNG& rng, OUT& out, std::vector<LEAVING>& leaving) const {
        std::vector<uint32_t> tap_list;
        for (uint32_t x = 0; x < m_nx; ++x) {
            const uint32_t c = cell(x, y);
            add_block_edges(c, out);
            for (uint32_t w = 0; w < WIRES; ++w)
                add_wire_edges(x, y, w, rng, out, tap_list, leaving);
            if (y + 1 < m_ny)
                out.add(node(c, m_l.node_cout), node(cell(x, y + 1), m_l.node_cin));
        }
    }

    // The cells' edges, row by row in parallel. How many edges a row has, and how many PRNG
    // values it takes, depends on neither the values nor the other rows: a first pass counts
    // both, so that each row then makes its edges at their place in the order of one walk
    // over the rows, from its own point of the PRNG's sequence. The wires leaving the grid
    // are joined in row order.
    void make_edges() {
        m_h4r = first_wire_of("h4r");
        m_v4u = first_wire_of("v4u");
        m_hx = first_wire_of("hx");
        struct COUNT {
            size_t edges = 0;
            void add(B::NODE_REF, B::NODE_REF, bool = true) { ++edges; }
        };
        std::vector<size_t> row_edges(m_ny);
        std::vector<uint64_t> first_call(m_ny + 1, 0);
        auto for_each_row = [&](auto&& body) {
            KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<uint32_t>(0, m_ny, 1),
                                   [&](const KOVA_PAR::BLOCKED_RANGE<uint32_t>& r) {
                                       for (uint32_t y = r.begin(); y != r.end(); ++y)
                                           body(y);
                                   });
        };
        for_each_row([&](uint32_t y) {
            COUNT count;
            PRNG rng(0);
            std::vector<LEAVING> leaving;
            add_row_edges(y, rng, count, leaving);
            row_edges[y] = count.edges;
            first_call[y + 1] = rng.calls();
        });
        for (uint32_t y = 0; y < m_ny; ++y)
            first_call[y + 1] += first_call[y];
        std::vector<std::vector<LEAVING>> leaving(m_ny);
        m_b.add_edges(row_edges, [&](size_t y, B::EDGE_OUT& out) {
            PRNG rng(m_o.seed, first_call[y]);
            add_row_edges(static_cast<uint32_t>(y), rng, out, leaving[y]);
        });
        m_rng = PRNG(m_o.seed, first_call[m_ny]);
        for (const std::vector<LEAVING>& row : leaving)
            for (const LEAVING& l : row)
                m_edge_edges.emplace_back(l.wire, edge_node(l.cell, l.w, l.upper));
    }

    // Row clocks along each row of each sector (two per row: one by wire type, one by the
    // buffer's element type), driven by the global clocks. The clock starts at the sector's
    // left end, or its right end in a mirrored sector.
    void make_clock_network() {
        std::vector<B::NODE_REF> by_wire, by_buffer;
        for (uint32_t sy = 0; sy < m_sny; ++sy)
            for (uint32_t sx = 0; sx < m_snx; ++sx) {
                const uint32_t x0 = sx * m_o.sector_columns, y0 = sy * m_o.sector_rows;
                const uint32_t x1 = std::min<uint32_t>(x0 + m_o.sector_columns, m_nx);
                const uint32_t y1 = std::min<uint32_t>(y0 + m_o.sector_rows, m_ny);
                if (x1 - x0 < 2)
                    continue; // a row clock needs a block beside its own
                for (uint32_t y = y0; y < y1; ++y) {
                    const uint32_t xd = mirrored(y) ? x1 - 1 : x0;
                    const B::PATH_REF lab = m_cell_paths[cell(xd, y)];
                    auto wire = m_b.add_node(lab, m_l.port_rowclk);
                    auto buffer =
                        m_b.add_node(m_b.child(lab, contents_of(cell(xd, y)).rowclk_buffer), 1);
                    for (uint32_t x = x0; x < x1; ++x) {
                        m_b.add_edge(wire, node(cell(x, y), m_l.node_clk0));
                        m_b.add_edge(buffer, node(cell(x, y), m_l.node_clk1));
                    }
                    by_wire.push_back(wire);
                    by_buffer.push_back(buffer);
                }
            }
        const B::PATH_REF gclk = m_b.child(B::PATH_REF{}, m_global_clock_buffer);
        auto g0 = m_b.add_node(gclk, 0);
        auto g1 = m_b.add_node(gclk, 1);
        for (B::NODE_REF n : by_wire)
            m_b.add_edge(g0, n);
        for (B::NODE_REF n : by_buffer)
            m_b.add_edge(g1, n);
    }

    // Boundary-upper nodes, then boundary nodes last in the graph, then the edges that wires
    // leaving the grid have to them.
    // The nodes of the planted structural faults: the wire of the LAB at (FAULT_COLUMN,
    // FAULT_ROW) in its mux-less module, and the left-going wire of the first HIP.
    void make_fault_nodes() {
        if (FAULT_COLUMN < m_nx && FAULT_ROW < m_ny &&
            kind_of_column(FAULT_COLUMN) == KIND_LAB)
            m_b.add_node(m_b.child(m_cell_paths[cell(FAULT_COLUMN, FAULT_ROW)], m_fault_instance),
                         0);
        if (m_fault_hip_path.id != 0)
            m_b.add_node(m_fault_hip_path, m_b.num_ports(m_hip) - 1);
    }

    void make_edge_nodes() {
        std::vector<uint32_t> id(m_edge_nodes.size());
        for (int pass = 0; pass < 2; ++pass)
            for (size_t e = 0; e < m_edge_nodes.size(); ++e) {
                const EDGE_NODE& n = m_edge_nodes[e];
                if (n.upper != (pass == 0))
                    continue;
                id[e] = m_b.add_node(m_cell_paths[n.cell], m_l.port_edge + n.wire,
                                     n.upper ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER
                                             : KOVA_ROUTING_BUILDER_NODE::BOUNDARY)
                            .id;
            }
        for (auto [from, e] : m_edge_edges)
            m_b.add_edge(B::NODE_REF{from}, B::NODE_REF{id[e]});
    }

    const KOVA_GENERATOR_OPTIONS m_o;
    const LAYOUT m_l;
    PRNG m_rng;
    const uint32_t m_nx, m_ny, m_snx, m_sny;
    B m_b;
    B::MODULE_REF m_top, m_le, m_leim, m_lines, m_rowclk_buffer, m_global_clocks;
    B::INSTANCE_REF m_global_clock_buffer;
    B::MODULE_REF m_ram, m_dsp, m_hip, m_dcm; // hard-block IP roots
    // Planted faults (inject_faults).
    B::MODULE_REF m_fault_module;
    B::INSTANCE_REF m_fault_instance;
    B::PORT_REF m_fault_hip_port;
    B::PATH_REF m_fault_hip_path;
    BLOCK_WIRE_TYPES m_wt;
    BLOCK_MODULE m_blocks[KINDS];
    std::vector<SECTOR_MODULE> m_sector_modules;
    std::vector<B::PATH_REF> m_cell_paths;
    uint32_t m_h4r = 0, m_v4u = 0, m_hx = 0;
    std::vector<EDGE_NODE> m_edge_nodes;
    std::unordered_map<uint64_t, uint32_t> m_edge_index;
    std::vector<std::pair<uint32_t, uint32_t>> m_edge_edges; // wire node, edge node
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
    const LAYOUT l(static_cast<uint32_t>(les));
    return size_t(options.columns) * options.rows * l.per_cell - size_t(options.rows) * l.n;
}

// Tries grids from about 2:3 to 3:2 and keeps the one nearest to the node count, preferring
// square ones: a grid 1.5 times as wide as high counts like 2% more error.
KOVA_GENERATOR_OPTIONS kova_generator_options_for_nodes(size_t nodes, uint64_t seed) {
    KOVA_GENERATOR_OPTIONS o;
    o.seed = seed;
    const LAYOUT l(o.les_per_block);
    const double target = std::max(1.0, double(nodes));
    const double side = std::sqrt(target / l.per_cell);
    const size_t lo = std::clamp<size_t>(size_t(side / 1.5), 1, MAX_GRID);
    const size_t hi = std::clamp<size_t>(size_t(std::ceil(side * 1.5)), lo, MAX_GRID);
    double best = -1;
    for (size_t columns = lo; columns <= hi; ++columns) {
        const double per_row = double(columns * l.per_cell - l.n);
        const size_t rows = std::clamp<size_t>(size_t(std::llround(target / per_row)), 1, MAX_GRID);
        const double score = std::abs(double(rows) * per_row - target) / target +
                             0.05 * std::abs(std::log(double(columns) / double(rows)));
        if (best < 0 || score < best) {
            best = score;
            o.columns = static_cast<uint16_t>(columns);
            o.rows = static_cast<uint16_t>(rows);
        }
    }
    return o;
}

KOVA_DEVICE kova_generate_device(const KOVA_GENERATOR_OPTIONS& options) {
    check_options(options);
    return GENERATOR(options).run();
}
