// The semantic reader of an rr graph: what the elements mean, what is refused, and the graph
// made of them.
#include "devices/vpr/kova_vpr_reader.h"

#include "kova_par/kova_par.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include <sys/mman.h>
#include <unistd.h>

namespace kova_vpr {

const char* kind_name(uint8_t k) {
    static const char* const NAMES[] = {"", "CHANX", "CHANY", "IPIN", "OPIN", "SOURCE", "SINK"};
    return NAMES[k];
}

namespace {

// The pages of a large array are first mapped in by many threads at once, a piece each: else
// the one thread that clears the array would map them in one after the other, which costs more
// than clearing them. A piece is the 2 MiB that one page table maps: threads that map pages of
// one table in wait for each other.
constexpr size_t PIECE = size_t(2) << 20;
// Maps in the pages of the bytes [from, to), a piece a task.
inline void map_in(uintptr_t from, uintptr_t to) {
    static const uintptr_t PAGE = uintptr_t(sysconf(_SC_PAGESIZE));
    from = (from + PAGE - 1) & ~(PAGE - 1);
    to &= ~(PAGE - 1);
#ifdef MADV_POPULATE_WRITE // else the pages are mapped in as they are first written
    if (to > from + PIECE) {
        const uintptr_t first = from & ~uintptr_t(PIECE - 1);
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, (to - first + PIECE - 1) / PIECE, 1),
            [first, from, to](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                for (size_t k = r.begin(); k != r.end(); ++k) {
                    const uintptr_t b = std::max(from, first + k * PIECE),
                                    e = std::min(to, first + (k + 1) * PIECE);
                    madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
                }
            });
    }
#else
    (void)from;
    (void)to;
#endif
}
// Sizes `v` to `n` elements (the new ones value-initialised), their pages mapped in first.
template <class V> void grow(V& v, size_t n) {
    if (n <= v.size())
        return v.resize(n);
    v.reserve(n);
    map_in(uintptr_t(v.data() + v.size()), uintptr_t(v.data() + n));
    v.resize(n);
}

// The same of a vector that grows batch by batch: when it grows, its storage takes `expect`
// elements (what the whole is thought to need), and at least half as many again as before, so
// that what it holds is copied (in parallel) a few times at most. Storage that is not used is
// never touched.
template <class V> void grow_in_batches(V& v, size_t n, size_t expect) {
    if (n > v.capacity()) {
        V bigger;
        bigger.reserve(std::max({n, expect, v.capacity() + v.capacity() / 2}));
        map_in(uintptr_t(bigger.data()), uintptr_t(bigger.data() + v.size()));
        bigger.resize(v.size());
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, v.size(), PIECE / sizeof(v[0])),
                               [&v, &bigger](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                   std::copy(v.begin() + ptrdiff_t(r.begin()),
                                             v.begin() + ptrdiff_t(r.end()),
                                             bigger.begin() + ptrdiff_t(r.begin()));
                               });
        v.swap(bigger);
    }
    grow(v, n);
}

// A node being read: its fields so far, and what it has been given.
struct NODE_STATE {
    RAW_NODE node;
    uint32_t id = 0;
    uint64_t line = 0;
    bool ok = false, has_loc = false, has_segment = false;
};

enum SECTION : uint8_t {
    NONE,
    SWITCHES,
    SEGMENTS,
    BLOCK_TYPES,
    GRID,
    RR_NODES,
    RR_EDGES,
    OTHER_SECTION
};
} // namespace

class READER::IMPL {
  public:
    IMPL(std::string source, EVENT_SOURCE* events)
        : m_source(std::move(source)), m_events(events), m_fast(events == nullptr) {
        m_g.file = m_source;
    }

    uint64_t line() const { return m_events ? m_events->line() : 0; }

    [[noreturn]] void fail_at(uint64_t at, const std::string& what) const {
        if (m_fast)
            throw NOT_FAST{};
        throw KOVA_DEVICE_ERROR(m_source + ":" + std::to_string(at) + ": " + what);
    }

    // From inside an event: the source stops, and its reader throws the message.
    void stop(const std::string& what) const {
        if (m_fast)
            throw NOT_FAST{};
        if (m_error.empty())
            m_error = m_source + ":" + std::to_string(line()) + ": " + what;
        m_events->stop();
    }

    // Attributes ----------------------------------------------------------------------
    struct ATTRS {
        const char* const* a;
        const char* get(const char* name) const {
            for (const char* const* p = a; *p; p += 2)
                if (p[0][0] == name[0] && std::strcmp(p[0], name) == 0)
                    return p[1];
            return nullptr;
        }
    };

    // A whole number attribute of at most `max`; false (and the source stopped) when it is
    // missing or not one.
    bool number(const ATTRS& at, const char* element, const char* name, uint64_t max,
                uint64_t& value, bool required = true) const {
        const char* text = at.get(name);
        if (!text) {
            if (required)
                stop("<" + std::string(element) + "> without the attribute " + name);
            return false;
        }
        return number_text(text, std::strlen(text), element, name, max, value);
    }
    // The same of the value `text` (`n` bytes) of attribute `name`, which is given.
    bool number_text(const char* text, size_t n, const char* element, const char* name,
                     uint64_t max, uint64_t& value) const {
        value = 0;
        if (n == 0) {
            stop("<" + std::string(element) + "> " + name + "=\"\" is not a whole number");
            return false;
        }
        // Up to nine digits cannot overflow: the bound is checked once, at the end.
        if (n <= 9) {
            for (size_t k = 0; k < n; ++k) {
                const unsigned d = unsigned(text[k]) - '0';
                if (d > 9)
                    return not_a_number(text, n, element, name, max);
                value = value * 10 + d;
            }
            return value <= max || not_a_number(text, n, element, name, max);
        }
        for (size_t k = 0; k < n; ++k) {
            const char c = text[k];
            if (c < '0' || c > '9' || value > (max - uint64_t(c - '0')) / 10)
                return not_a_number(text, n, element, name, max);
            value = value * 10 + uint64_t(c - '0');
        }
        return true;
    }
    bool not_a_number(const char* text, size_t n, const char* element, const char* name,
                      uint64_t max) const {
        stop("<" + std::string(element) + "> " + name + "=\"" +
             kova_shown_name(std::string_view(text, n)) + "\" is not a whole number from 0 to " +
             std::to_string(max));
        return false;
    }

  public:
    // Events --------------------------------------------------------------------------
    void start_element(const char* name, const char* const* atts) { start(name, ATTRS{atts}); }
    void end_element(const char* name) { end(name); }
    KOVA_VPR_GRAPH take() {
        finish();
        return std::move(m_g);
    }
    const std::string& error() const { return m_error; }

    void read_part(const char* const* events, size_t n, PART& part) const {
        NODE_STATE node;
        unsigned depth = 2;
        for (size_t e = 0; e < n;) {
            if (!*events[e]) {
                if (--depth == 2 && m_section == RR_NODES)
                    end_node(node, part);
                ++e;
                continue;
            }
            const char* const name = events[e];
            const ATTRS at{events + e + 1};
            for (++e; events[e]; e += 2) {
            }
            ++e;
            section_child(depth++, name, at, node, part.edges, part.all_edges);
        }
    }

    // The parts are copied, as they come, in file order onto what the section has read, in
    // parallel; the parts are left empty, their storage kept for the next windows.
    void add_parts(std::vector<PART>& parts, uint64_t read, uint64_t left) {
        if (parts.empty())
            return;
        const bool nodes = m_section == RR_NODES;
        std::vector<size_t> at(parts.size() + 1, 0);
        for (size_t k = 0; k < parts.size(); ++k)
            at[k + 1] = at[k] + (nodes ? parts[k].nodes.size() : parts[k].edges.size());
        const size_t old = nodes ? m_nodes.nodes.size() : m_g.edges.size();
        // Room for as many elements as the rest of the input holds at the rate so far, when it
        // is known (and at most eight times as many as so far: the rest may be other sections).
        const size_t expect =
            read ? size_t(double(old + at.back()) * std::min(8.0, 1.0 + double(left) / double(read)))
                 : 0;
        // Nodes that come in id order, as VPR writes them, need no ids beside them: each part
        // says whether its ids run on from where its nodes go. (The fast reader's problems
        // are found again by the streaming reader, which says where: its lines are not kept.)
        if (nodes) {
            if (old == 0)
                m_nodes_in_order = true;
            if (m_nodes_in_order) {
                std::vector<char> part_in_order(parts.size(), 0);
                KOVA_PAR::parallel_for(
                    KOVA_PAR::BLOCKED_RANGE<size_t>(0, parts.size(), 1),
                    [&parts, &at, &part_in_order, old](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                        for (size_t k = r.begin(); k != r.end(); ++k) {
                            const auto& arrival = parts[k].arrival;
                            size_t i = 0;
                            while (i < arrival.size() && arrival[i].first == old + at[k] + i)
                                ++i;
                            part_in_order[k] = i == arrival.size();
                        }
                    });
                if (std::find(part_in_order.begin(), part_in_order.end(), 0) !=
                    part_in_order.end()) {
                    // The ids of the nodes so far, which came in order.
                    m_nodes_in_order = false;
                    m_nodes.arrival.resize(old);
                    for (size_t k = 0; k < old; ++k)
                        m_nodes.arrival[k] = {uint32_t(k), 0};
                }
            }
            grow_in_batches(m_nodes.nodes, old + at.back(), expect);
            if (!m_nodes_in_order)
                grow_in_batches(m_nodes.arrival, old + at.back(), expect);
        } else {
            grow_in_batches(m_g.edges, old + at.back(), expect);
            for (const PART& p : parts)
                m_g.counts.edges += p.all_edges;
        }
        const bool arrival = nodes && !m_nodes_in_order;
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, parts.size(), 1),
            [this, &parts, &at, old, nodes, arrival](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                for (size_t k = r.begin(); k != r.end(); ++k) {
                    PART& p = parts[k];
                    if (nodes) {
                        std::copy(p.nodes.begin(), p.nodes.end(),
                                  m_nodes.nodes.begin() + ptrdiff_t(old + at[k]));
                        if (arrival)
                            std::copy(p.arrival.begin(), p.arrival.end(),
                                      m_nodes.arrival.begin() + ptrdiff_t(old + at[k]));
                    } else
                        std::copy(p.edges.begin(), p.edges.end(),
                                  m_g.edges.begin() + ptrdiff_t(old + at[k]));
                    p.nodes.clear();
                    p.arrival.clear();
                    p.edges.clear();
                    p.all_edges = 0;
                }
            });
    }

  private:
    void start(const char* name, const ATTRS& at) {
        const unsigned depth = m_depth++;
        if (depth >= MAX_DEPTH)
            return stop("elements nested more than " + std::to_string(MAX_DEPTH) +
                        " deep; an rr graph nests four levels");
        if (depth == 0) {
            if (std::strcmp(name, "rr_graph") != 0)
                stop("not an rr graph: the document is <" + kova_shown_name(name) +
                     ">, not <rr_graph>");
            m_root = true;
            return;
        }
        if (depth == 1) {
            m_section = section_of(name);
            // A section given again would change what the sections after it were read
            // against (the grid of the nodes, the ids of the edges).
            if (m_section != OTHER_SECTION) {
                if (m_section_seen[m_section])
                    stop("<" + kova_shown_name(name) + "> is given twice");
                m_section_seen[m_section] = true;
            }
            if (m_section == RR_NODES) {
                if (!m_grid_done)
                    stop("<rr_nodes> before <grid>: the nodes need the grid");
                m_nodes_seen = true;
            } else if (m_section == RR_EDGES) {
                if (!m_nodes_done)
                    stop("<rr_edges> before <rr_nodes>: edges need their nodes");
                m_edges_seen = true;
            }
            return;
        }
        switch (m_section) {
        case SWITCHES:
            if (depth == 2 && std::strcmp(name, "switch") == 0)
                ++m_g.counts.switches;
            break;
        case SEGMENTS:
            if (depth == 2 && std::strcmp(name, "segment") == 0)
                start_segment(at);
            break;
        case BLOCK_TYPES:
            if (depth == 2 && std::strcmp(name, "block_type") == 0)
                start_block_type(at);
            break;
        case GRID:
            if (depth == 2 && std::strcmp(name, "grid_loc") == 0)
                start_grid_loc(at);
            break;
        case RR_NODES:
        case RR_EDGES:
            section_child(depth, name, at, m_node, m_g.edges, m_g.counts.edges);
            break;
        default:
            break;
        }
    }

    // An element of <rr_nodes> or <rr_edges> at `depth` (2: a node or an edge): a node is read
    // into `node`, an edge counted in `count` and, when it joins two kept nodes, added to `kept`.
    void section_child(unsigned depth, const char* name, const ATTRS& at, NODE_STATE& node,
                       std::vector<KOVA_VPR_GRAPH::EDGE>& kept, uint64_t& count) const {
        if (m_section == RR_NODES) {
            if (depth == 2 && std::strcmp(name, "node") == 0)
                start_node(at, node);
            else if (depth == 3 && std::strcmp(name, "loc") == 0)
                start_loc(at, node);
            else if (depth == 3 && std::strcmp(name, "segment") == 0)
                start_node_segment(at, node);
        } else if (depth == 2 && std::strcmp(name, "edge") == 0)
            start_edge(at, kept, count);
    }

    void end(const char*) {
        const unsigned depth = --m_depth;
        if (depth == 2 && m_section == RR_NODES)
            end_node(m_node, m_nodes);
        else if (depth == 1) {
            if (m_section == BLOCK_TYPES)
                end_block_types();
            else if (m_section == GRID)
                end_grid();
            else if (m_section == RR_NODES)
                end_nodes();
            m_section = NONE;
        }
    }

    static SECTION section_of(const char* name) {
        if (std::strcmp(name, "switches") == 0)
            return SWITCHES;
        if (std::strcmp(name, "segments") == 0)
            return SEGMENTS;
        if (std::strcmp(name, "block_types") == 0)
            return BLOCK_TYPES;
        if (std::strcmp(name, "grid") == 0)
            return GRID;
        if (std::strcmp(name, "rr_nodes") == 0)
            return RR_NODES;
        if (std::strcmp(name, "rr_edges") == 0)
            return RR_EDGES;
        return OTHER_SECTION;
    }

    // Sections ------------------------------------------------------------------------
    void start_segment(const ATTRS& at) {
        uint64_t id = 0, length = 0;
        if (!number(at, "segment", "id", 65534, id))
            return;
        if (id >= m_segment_length.size()) {
            m_segment_length.resize(id + 1, -2);
            m_g.segment_names.resize(id + 1);
        }
        if (m_segment_length[id] != -2)
            return stop("segment " + std::to_string(id) + " is given twice");
        const bool has_length = at.get("length") != nullptr;
        if (has_length && !number(at, "segment", "length", 255, length))
            return;
        if (has_length && length == 0)
            return stop("segment " + std::to_string(id) + " has length 0");
        m_segment_length[id] = has_length ? int(length) : -1;
        const char* n = at.get("name");
        m_g.segment_names[id] = n ? n : "";
        ++m_g.counts.segments;
    }

    void start_block_type(const ATTRS& at) {
        uint64_t id = 0;
        if (!number(at, "block_type", "id", 65534, id))
            return;
        if (id >= m_g.block_types.size())
            m_g.block_types.resize(id + 1);
        if (m_block_type_seen.size() <= id)
            m_block_type_seen.resize(id + 1, false);
        if (m_block_type_seen[id])
            return stop("block type " + std::to_string(id) + " is given twice");
        m_block_type_seen[id] = true;
        const char* n = at.get("name");
        if (!n || !*n)
            return stop("block type " + std::to_string(id) + " has no name");
        m_g.block_types[id].name = n;
        ++m_g.counts.block_types;
        if (id + 1 == m_g.block_types.size())
            m_block_type_last_line = line();
    }

    void end_block_types() {
        // The ids run from 0 to one less than the number of block types, as VPR writes them
        // (an id far beyond would make a module for every id below it).
        const size_t count = m_g.counts.block_types;
        if (m_g.block_types.size() != count)
            fail_later(m_block_type_last_line,
                       "block type " + std::to_string(m_g.block_types.size() - 1) +
                           ": the ids of the " + std::to_string(count) +
                           " block types must run from 0 to " + std::to_string(count - 1));
    }

    void start_grid_loc(const ATTRS& at) {
        uint64_t x = 0, y = 0, type = 0;
        if (!number(at, "grid_loc", "x", 4095, x) || !number(at, "grid_loc", "y", 4095, y) ||
            !number(at, "grid_loc", "block_type_id", 65534, type))
            return;
        if (type >= m_block_type_seen.size() || !m_block_type_seen[type])
            return stop("grid_loc (" + std::to_string(x) + ", " + std::to_string(y) +
                        "): unknown block type " + std::to_string(type));
        m_locs.push_back({uint16_t(x), uint16_t(y), uint32_t(type), line()});
    }

    void end_grid() {
        uint32_t nx = 0, ny = 0;
        for (const LOC& l : m_locs) {
            nx = std::max<uint32_t>(nx, l.x + 1u);
            ny = std::max<uint32_t>(ny, l.y + 1u);
        }
        if (nx == 0)
            return stop("the grid has no cells");
        m_g.nx = uint16_t(nx);
        m_g.ny = uint16_t(ny);
        m_g.cells.assign(size_t(nx) * ny, NO_INDEX);
        for (const LOC& l : m_locs) {
            uint32_t& c = m_g.cells[l.x + size_t(nx) * l.y];
            if (c != NO_INDEX)
                fail_later(l.line, "grid cell (" + std::to_string(l.x) + ", " +
                                       std::to_string(l.y) + ") is given twice");
            c = l.type;
        }
        for (uint32_t y = 0; y < ny; ++y)
            for (uint32_t x = 0; x < nx; ++x)
                if (m_g.cells[x + size_t(nx) * y] == NO_INDEX)
                    return stop("grid cell (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is missing from the " + std::to_string(nx) + "x" +
                                std::to_string(ny) + " grid");
        m_locs.clear();
        m_locs.shrink_to_fit();
        m_grid_done = true;
    }

    void fail_later(uint64_t at, const std::string& what) const {
        if (m_fast)
            throw NOT_FAST{};
        if (m_error.empty())
            m_error = m_source + ":" + std::to_string(at) + ": " + what;
        m_events->stop();
    }

    // The attributes of the elements of a node that the reader reads, as text; a null text is
    // an attribute not given.
    static std::string_view text_of(const char* t) {
        return t ? std::string_view(t) : std::string_view();
    }
    bool number_of(std::string_view text, const char* element, const char* name, uint64_t max,
                   uint64_t& value) const {
        if (!text.data()) {
            stop("<" + std::string(element) + "> without the attribute " + name);
            return false;
        }
        return number_text(text.data(), text.size(), element, name, max, value);
    }

    void start_node(const ATTRS& at, NODE_STATE& st) const {
        start_node(text_of(at.get("id")), text_of(at.get("type")), text_of(at.get("direction")),
                   st);
    }
    void start_node(std::string_view id_text, std::string_view type, std::string_view d,
                    NODE_STATE& st) const {
        st.node = RAW_NODE{};
        st.ok = false;
        st.has_loc = st.has_segment = false;
        st.line = line();
        uint64_t id = 0;
        if (!number_of(id_text, "node", "id", 0x7FFFFFFE, id))
            return;
        st.id = uint32_t(id);
        if (!type.data())
            return stop("node " + std::to_string(id) + " has no type");
        static const std::string_view TYPES[] = {"CHANX", "CHANY",  "IPIN",
                                                 "OPIN",  "SOURCE", "SINK"};
        for (uint8_t k = 0; k < 6; ++k)
            if (type == TYPES[k])
                st.node.kind = uint8_t(k + 1);
        if (st.node.kind == ABSENT)
            return stop("node " + std::to_string(id) + ": unknown node type \"" +
                        kova_shown_name(type) +
                        "\" (expected CHANX, CHANY, IPIN, OPIN, SOURCE or SINK)");
        if (st.node.kind == CHANX || st.node.kind == CHANY) {
            const std::string_view dir = d.data() ? d : std::string_view("");
            if (dir == "INC_DIR")
                st.node.inc = true;
            else if (dir != "DEC_DIR")
                return stop("node " + std::to_string(id) + ": " + kind_name(st.node.kind) +
                            " wire with direction \"" + kova_shown_name(dir) +
                            "\"; only INC_DIR and DEC_DIR wires have a driving end");
        }
        st.ok = true;
    }

    void start_loc(const ATTRS& at, NODE_STATE& st) const {
        const std::string_view v[5] = {text_of(at.get("xlow")), text_of(at.get("ylow")),
                                       text_of(at.get("xhigh")), text_of(at.get("yhigh")),
                                       text_of(at.get("ptc"))};
        start_loc(v, st);
    }
    // The texts of xlow, ylow, xhigh, yhigh and ptc.
    void start_loc(const std::string_view (&text)[5], NODE_STATE& st) const {
        if (!st.ok)
            return;
        uint64_t v[5] = {};
        if (!number_of(text[0], "loc", "xlow", 65534, v[0]) ||
            !number_of(text[1], "loc", "ylow", 65534, v[1]) ||
            !number_of(text[2], "loc", "xhigh", 65534, v[2]) ||
            !number_of(text[3], "loc", "yhigh", 65534, v[3]) ||
            !number_of(text[4], "loc", "ptc", 0xFFFFFFFE, v[4]))
            return;
        st.node.xlow = uint16_t(v[0]);
        st.node.ylow = uint16_t(v[1]);
        st.node.xhigh = uint16_t(v[2]);
        st.node.yhigh = uint16_t(v[3]);
        st.node.ptc = uint32_t(v[4]);
        st.has_loc = true;
    }

    void start_node_segment(const ATTRS& at, NODE_STATE& st) const {
        start_node_segment(text_of(at.get("segment_id")), st);
    }
    void start_node_segment(std::string_view text, NODE_STATE& st) const {
        if (!st.ok)
            return;
        uint64_t s = 0;
        if (!number_of(text, "segment", "segment_id", 65534, s))
            return;
        if (s >= m_segment_length.size() || m_segment_length[s] == -2)
            return stop("node " + std::to_string(st.id) + ": unknown segment " + std::to_string(s));
        st.node.segment = uint16_t(s);
        st.has_segment = true;
    }

    void end_node(NODE_STATE& st, PART& out) const {
        // Ends every element directly in <rr_nodes>: only a <node> started well is taken.
        if (!st.ok)
            return;
        st.ok = false;
        // The messages are made only when something is wrong: this runs for every node.
        auto bad = [this, &st](const std::string& problem) {
            fail_later(st.line, "node " + std::to_string(st.id) + " (" + kind_name(st.node.kind) +
                                    "): " + problem);
        };
        const RAW_NODE& n = st.node;
        if (!st.has_loc)
            return bad("no <loc>");
        auto box = [&n] {
            return "(" + std::to_string(n.xlow) + ", " + std::to_string(n.ylow) + ")..(" +
                   std::to_string(n.xhigh) + ", " + std::to_string(n.yhigh) + ")";
        };
        auto grid = [this] { return std::to_string(m_g.nx) + "x" + std::to_string(m_g.ny); };
        if (n.xlow > n.xhigh || n.ylow > n.yhigh)
            return bad("its location " + box() + " runs backwards");
        if (n.xhigh >= m_g.nx || n.yhigh >= m_g.ny)
            return bad("its location " + box() + " leaves the " + grid() + " grid");
        if (n.kind == CHANX || n.kind == CHANY) {
            if (!st.has_segment)
                return bad("a wire without <segment>");
            const bool x = n.kind == CHANX;
            if (x ? n.ylow != n.yhigh : n.xlow != n.xhigh)
                return bad("a wire of one channel must have " +
                           std::string(x ? "ylow = yhigh" : "xlow = xhigh") + ", not " + box());
            // The owning cell, where the wire's driving switch block sits.
            const long ox = x ? (n.inc ? long(n.xlow) - 1 : long(n.xhigh)) : long(n.xlow);
            const long oy = x ? long(n.ylow) + 1 : (n.inc ? long(n.ylow) : long(n.yhigh) + 1);
            if (ox < 0)
                return bad("its driving switch block lies outside the " + grid() + " grid, at " +
                           box());
            if (oy >= long(m_g.ny))
                return bad("its channel lies above the top row of the " + grid() +
                           " grid: no cell (" + std::to_string(ox) + ", " + std::to_string(oy) +
                           ") owns it, at " + box());
        } else if (n.kind == IPIN || n.kind == OPIN) {
            if (n.xlow != n.xhigh || n.ylow != n.yhigh)
                return bad("a pin must sit in one cell, not " + box());
            if (n.ptc > 65534)
                return bad("pin number " + std::to_string(n.ptc) + " is too large");
        }
        if (n.kind == CHANX || n.kind == CHANY) {
            const uint32_t len = wire_length(n);
            if (len > 255)
                return bad("the wire spans " + std::to_string(len) +
                           " tiles; wire types are at most 255 long");
        }
        out.nodes.push_back(n);
        out.arrival.push_back({st.id, st.line});
    }

    static bool in_id_order(const std::vector<std::pair<uint32_t, uint64_t>>& arrival) {
        for (size_t k = 0; k < arrival.size(); ++k)
            if (arrival[k].first != k)
                return false;
        return true;
    }

    void end_nodes() {
        // The nodes as they came, put in id order: the ids run from 0 to one less than the
        // number of nodes, as VPR writes them (an id far beyond would size the tables).
        m_num_nodes = m_nodes.nodes.size();
        m_raw = std::move(m_nodes.nodes);
        std::vector<std::pair<uint32_t, uint64_t>> arrival = std::move(m_nodes.arrival);
        m_nodes = PART{};
        // VPR writes them in id order: then they are in place.
        if (!m_nodes_in_order && !in_id_order(arrival)) {
            const size_t count = m_raw.size();
            std::vector<RAW_NODE> by_id(count);
            for (size_t k = 0; k < count; ++k) {
                const auto [id, at] = arrival[k];
                if (id >= count)
                    return fail_later(at, "node " + std::to_string(id) + " (" +
                                              kind_name(m_raw[k].kind) + "): the ids of the " +
                                              std::to_string(count) + " nodes must run from 0 to " +
                                              std::to_string(count - 1));
                if (by_id[id].kind != ABSENT)
                    return fail_later(at, "node " + std::to_string(id) + " (" +
                                              kind_name(m_raw[k].kind) +
                                              "): the id is given twice");
                by_id[id] = m_raw[k];
            }
            m_raw = std::move(by_id);
        }
        // Each chunk of ids counts its nodes of each kind, then numbers its kept ones from
        // where the chunks before it end.
        const size_t count = m_raw.size(), chunks = (count + ID_CHUNK - 1) / ID_CHUNK;
        std::vector<std::array<uint64_t, 7>> kinds(chunks); // by NODE_KIND
        KOVA_PAR::for_each_block(count, ID_CHUNK,
                                 [this, &kinds](size_t c, size_t from, size_t end) {
                                     std::array<uint64_t, 7> n{};
                                     for (size_t id = from; id < end; ++id)
                                         ++n[m_raw[id].kind];
                                     kinds[c] = n;
                                 });
        std::vector<uint32_t> first(chunks + 1, 0);
        KOVA_VPR_COUNTS& c = m_g.counts;
        for (size_t k = 0; k < chunks; ++k) {
            const std::array<uint64_t, 7>& n = kinds[k];
            first[k + 1] = first[k] + uint32_t(n[CHANX] + n[CHANY] + n[IPIN] + n[OPIN]);
            c.chanx += n[CHANX];
            c.chany += n[CHANY];
            c.ipin += n[IPIN];
            c.opin += n[OPIN];
            c.source += n[SOURCE];
            c.sink += n[SINK];
            c.nodes += n[CHANX] + n[CHANY] + n[IPIN] + n[OPIN] + n[SOURCE] + n[SINK];
        }
        grow(m_index, count);
        KOVA_PAR::for_each_block(count, ID_CHUNK,
                                 [this, &first](size_t c, size_t from, size_t end) {
                                     uint32_t k = first[c];
                                     for (size_t id = from; id < end; ++id) {
                                         const uint8_t kind = m_raw[id].kind;
                                         m_index[id] = kind == ABSENT                   ? NO_NODE
                                                       : kind == SOURCE || kind == SINK ? NO_INDEX
                                                                                        : k++;
                                     }
                                 });
        m_nodes_done = true;
    }

    void start_edge(const ATTRS& at, std::vector<KOVA_VPR_GRAPH::EDGE>& kept,
                    uint64_t& count) const {
        start_edge(text_of(at.get("src_node")), text_of(at.get("sink_node")), kept, count);
    }

  public:
    void start_edge(std::string_view src_text, std::string_view sink_text,
                    std::vector<KOVA_VPR_GRAPH::EDGE>& kept, uint64_t& count) const {
        uint64_t src = 0, sink = 0;
        if (!number_of(src_text, "edge", "src_node", 0xFFFFFFFE, src) ||
            !number_of(sink_text, "edge", "sink_node", 0xFFFFFFFE, sink))
            return;
        // One look-up an end: the index says whether the node is there at all.
        const NODE_INDEX index = node_index();
        if (take_edge(index, src, sink, kept, count))
            return;
        const uint64_t missing = index.of(src) == NO_NODE ? src : sink;
        stop("edge " + std::to_string(src) + " -> " + std::to_string(sink) +
             ": there is no node " + std::to_string(missing));
    }

    NODE_INDEX node_index() const { return NODE_INDEX{m_index.data(), m_index.size()}; }

    void plain_node(const PLAIN_NODE& n, PART& part) const {
        NODE_STATE st;
        start_node(n.id, n.type, n.direction, st);
        if (n.has_loc)
            start_loc(n.loc, st);
        if (n.has_segment)
            start_node_segment(n.segment_id, st);
        end_node(st, part);
    }

  private:
    // After the document --------------------------------------------------------------
    void finish() {
        const uint64_t at = line();
        if (!m_root)
            fail_at(at, "not an rr graph: no <rr_graph> element");
        if (!m_grid_done)
            fail_at(at, "not an rr graph: no <grid>");
        if (!m_nodes_seen)
            fail_at(at, "not an rr graph: no <rr_nodes>");
        if (!m_edges_seen)
            fail_at(at, "not an rr graph: no <rr_edges>");
        m_g.counts.kept_edges = m_g.edges.size();
        make_wire_types();
        place_nodes();
        m_raw.clear();
        m_raw.shrink_to_fit();
        m_index.clear();
        m_index.shrink_to_fit();
    }

    // The wire type of a wire, as a sortable key: H before V, then length, then direction.
    static uint32_t wire_key(bool chanx, uint32_t length, bool inc) {
        return (chanx ? 0u : 1u) << 16 | length << 1 | (inc ? 1u : 0u);
    }
    uint32_t wire_length(const RAW_NODE& n) const {
        const int s = m_segment_length[n.segment];
        return s > 0             ? uint32_t(s)
               : n.kind == CHANX ? uint32_t(n.xhigh) - n.xlow + 1
                                 : uint32_t(n.yhigh) - n.ylow + 1;
    }

    void make_wire_types() {
        // A wire is at most 255 long, so its key is below 2^17: the keys in use are marked,
        // then taken in order (a pass over the wires, not a sort of them).
        // (Marked by chunks of nodes at once: a mark is only ever set, to one.)
        std::vector<std::atomic<uint8_t>> used(size_t(1) << 17);
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, m_raw.size(), ID_CHUNK),
                               [this, &used](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                   for (size_t id = r.begin(); id != r.end(); ++id) {
                                       const RAW_NODE& n = m_raw[id];
                                       if (n.kind == CHANX || n.kind == CHANY)
                                           used[wire_key(n.kind == CHANX, wire_length(n), n.inc)]
                                               .store(1, std::memory_order_relaxed);
                                   }
                               });
        std::vector<uint32_t> keys;
        for (uint32_t key = 0; key < used.size(); ++key)
            if (used[key])
                keys.push_back(key);
        m_wire_keys = keys;
        for (uint32_t key : keys) {
            KOVA_VPR_WIRE_TYPE w;
            const bool h = (key >> 16) == 0, inc = key & 1;
            w.length = uint8_t(key >> 1 & 0xFF);
            w.type = (h ? "H" : "V") + std::to_string(w.length);
            w.direction = h ? (inc ? KOVA_DIRECTION_RIGHT : KOVA_DIRECTION_LEFT)
                            : (inc ? KOVA_DIRECTION_UP : KOVA_DIRECTION_DOWN);
            m_g.wire_types.push_back(w);
        }
    }

    static constexpr size_t ID_CHUNK = size_t(1) << 14; // node ids a task places at once

    void place_nodes() {
        const uint32_t nwt = uint32_t(m_g.wire_types.size());
        const size_t ncells = m_g.cells.size();
        // First pass: where every kept node goes, in chunks of ids at once (each chunk counted
        // first, then filled at its offsets in node order); then the pins used by each block
        // type.
        // Left unset when made (every one is written before it is read).
        struct PLACED {
            uint32_t cell, slot; // slot: pin number, or ordinal among the cell's wires of a type
            uint16_t wt;
            PLACED() {}
            PLACED(uint32_t c, uint32_t s, uint16_t w) : cell(c), slot(s), wt(w) {}
        };
        const size_t count = m_raw.size();
        const size_t chunks = (count + ID_CHUNK - 1) / ID_CHUNK;
        std::vector<uint32_t> kept_at(chunks + 1, 0), wires_at(chunks + 1, 0);
        KOVA_PAR::for_each_block(count, ID_CHUNK, [&](size_t c, size_t from, size_t end) {
            uint32_t kept = 0, wires = 0;
            for (size_t id = from; id < end; ++id)
                if (m_index[id] < NO_NODE) {
                    ++kept;
                    const uint8_t kind = m_raw[id].kind;
                    wires += kind == CHANX || kind == CHANY;
                }
            kept_at[c + 1] = kept;
            wires_at[c + 1] = wires;
        });
        for (size_t c = 0; c < chunks; ++c) {
            kept_at[c + 1] += kept_at[c];
            wires_at[c + 1] += wires_at[c];
        }
        std::vector<PLACED> placed;
        grow(placed, kept_at[chunks]);
        std::vector<uint32_t> wire_at; // the wires' entries in `placed`
        grow(wire_at, wires_at[chunks]);
        grow(m_g.wires, wires_at[chunks]);
        KOVA_PAR::for_each_block(count, ID_CHUNK, [&](size_t c, size_t from, size_t end) {
            uint32_t k = kept_at[c], at = wires_at[c];
            for (size_t id = from; id < end; ++id) {
                const RAW_NODE& n = m_raw[id];
                if (m_index[id] >= NO_NODE)
                    continue;
                if (n.kind == IPIN || n.kind == OPIN) {
                    placed[k++] = {n.xlow + uint32_t(m_g.nx) * n.ylow, n.ptc, 0};
                    continue;
                }
                const bool x = n.kind == CHANX;
                const uint32_t ox = x ? (n.inc ? n.xlow - 1u : n.xhigh) : n.xlow;
                const uint32_t oy = x ? n.ylow + 1u : (n.inc ? n.ylow : n.yhigh + 1u);
                const uint32_t cell = ox + uint32_t(m_g.nx) * oy;
                const uint16_t wt =
                    uint16_t(std::lower_bound(m_wire_keys.begin(), m_wire_keys.end(),
                                              wire_key(x, wire_length(n), n.inc)) -
                             m_wire_keys.begin());
                wire_at[at] = k;
                placed[k++] = {cell, 0, wt};
                KOVA_VPR_WIRE& w = m_g.wires[at++];
                w.vpr_id = uint32_t(id);
                w.node = m_index[id];
                w.xlow = n.xlow;
                w.ylow = n.ylow;
                w.xhigh = n.xhigh;
                w.yhigh = n.yhigh;
                w.segment = n.segment;
                w.wire_type = wt;
                w.chanx = x;
                w.inc = n.inc;
            }
        });
        // The pin numbers each block type uses, marked by groups of chunks at once and merged:
        // a group's marks take up to 64 KiB a block type, so there are as many groups as the
        // nodes have 4,096 a block type (at most 16): the marks then take at most 16 bytes a
        // node.
        const size_t ntypes = m_g.block_types.size();
        using USED = std::vector<std::vector<uint8_t>>;
        const size_t groups = std::max<size_t>(
            1, std::min({chunks, size_t(16), count / (std::max<size_t>(ntypes, 1) * 4096)}));
        std::vector<USED> used_in_group(groups, USED(ntypes)), used_out_group(groups, USED(ntypes));
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, groups, 1),
            [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                for (size_t g = r.begin(); g != r.end(); ++g) {
                    const size_t from = chunks * g / groups * ID_CHUNK,
                                 to = std::min(count, chunks * (g + 1) / groups * ID_CHUNK);
                    size_t k = kept_at[chunks * g / groups];
                    for (size_t id = from; id < to; ++id) {
                        if (m_index[id] >= NO_NODE)
                            continue;
                        const RAW_NODE& n = m_raw[id];
                        const PLACED& p = placed[k++];
                        if (n.kind != IPIN && n.kind != OPIN)
                            continue;
                        auto& used = (n.kind == IPIN ? used_in_group : used_out_group)[g][m_g.cells[p.cell]];
                        if (used.size() <= n.ptc)
                            used.resize(n.ptc + 1, 0);
                        used[n.ptc] = 1;
                    }
                }
            });
        USED used_in = std::move(used_in_group[0]), used_out = std::move(used_out_group[0]);
        for (size_t g = 1; g < groups; ++g)
            for (size_t t = 0; t < ntypes; ++t)
                for (auto [into, from] : {std::pair{&used_in[t], &used_in_group[g][t]},
                                          std::pair{&used_out[t], &used_out_group[g][t]}}) {
                    if (into->size() < from->size())
                        into->resize(from->size(), 0);
                    for (size_t p = 0; p < from->size(); ++p)
                        (*into)[p] |= (*from)[p];
                }
        // Ports of each block type: its pins, then its wires by type.
        std::vector<std::vector<uint32_t>> in_port(m_g.block_types.size()),
            out_port(m_g.block_types.size());
        for (size_t t = 0; t < m_g.block_types.size(); ++t) {
            KOVA_VPR_GRAPH::BLOCK_TYPE& b = m_g.block_types[t];
            b.wire_ports.assign(nwt, 0);
            in_port[t].assign(used_in[t].size(), NO_INDEX);
            out_port[t].assign(used_out[t].size(), NO_INDEX);
            for (uint32_t p = 0; p < used_in[t].size(); ++p)
                if (used_in[t][p]) {
                    in_port[t][p] = uint32_t(b.inputs.size());
                    b.inputs.push_back(uint16_t(p));
                }
            for (uint32_t p = 0; p < used_out[t].size(); ++p)
                if (used_out[t][p]) {
                    out_port[t][p] = uint32_t(b.inputs.size() + b.outputs.size());
                    b.outputs.push_back(uint16_t(p));
                }
        }
        // A cell's wires of one type take its ports in node order, and a block type has as
        // many of a type as its busiest cell. The wires are sorted by cell (stably, so in node
        // order) and counted per type cell by cell: memory follows the wires and the cells, not
        // cells times wire types.
        {
            // A counting sort in groups of wires (as many groups as the wires have cells' worth,
            // at most 16, so that the counts take no more room than the wires).
            const size_t nwires = wire_at.size();
            const size_t wgroups =
                std::max<size_t>(1, std::min<size_t>(16, nwires / std::max<size_t>(ncells, 1)));
            std::vector<uint32_t> counts(wgroups * ncells, 0), first;
            auto group_range = [nwires, wgroups](size_t g) {
                return std::pair{nwires * g / wgroups, nwires * (g + 1) / wgroups};
            };
            KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, wgroups, 1),
                                   [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                       for (size_t g = r.begin(); g != r.end(); ++g) {
                                           const auto [from, to] = group_range(g);
                                           uint32_t* const n = counts.data() + g * ncells;
                                           for (size_t i = from; i < to; ++i)
                                               ++n[placed[wire_at[i]].cell];
                                       }
                                   });
            KOVA_PAR::counting_sort_places(counts.data(), wgroups, ncells, first);
            std::vector<uint32_t> by_cell;
            grow(by_cell, nwires);
            KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, wgroups, 1),
                                   [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                       for (size_t g = r.begin(); g != r.end(); ++g) {
                                           const auto [from, to] = group_range(g);
                                           uint32_t* const next = counts.data() + g * ncells;
                                           for (size_t i = from; i < to; ++i) {
                                               const uint32_t k = wire_at[i];
                                               by_cell[next[placed[k].cell]++] = k;
                                           }
                                       }
                                   });
            // Cells in groups at once: the slots of each cell's wires, and the most wires of each
            // type a cell of each block type has, merged after (as many groups as the cells and
            // wires have block types times wire types, so that the maxima take no more room).
            const size_t cgroups = std::max<size_t>(
                1, std::min({size_t(16), ncells / 64,
                             (ncells + nwires) / std::max<size_t>(ntypes * size_t(nwt), 1)}));
            // (One group keeps its maxima in the block types' own tables.)
            std::vector<std::vector<uint32_t>> most(
                cgroups > 1 ? cgroups : 0, std::vector<uint32_t>(ntypes * size_t(nwt), 0));
            KOVA_PAR::parallel_for(
                KOVA_PAR::BLOCKED_RANGE<size_t>(0, cgroups, 1),
                [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                    std::vector<uint32_t> count(nwt, 0);
                    for (size_t g = r.begin(); g != r.end(); ++g) {
                        uint32_t* const m = most.empty() ? nullptr : most[g].data();
                        for (size_t c = ncells * g / cgroups; c < ncells * (g + 1) / cgroups; ++c) {
                            const uint32_t b = first[c], e = first[c + 1];
                            if (b == e)
                                continue;
                            for (uint32_t i = b; i < e; ++i) {
                                PLACED& p = placed[by_cell[i]];
                                p.slot = count[p.wt]++;
                            }
                            uint32_t* const ports =
                                m ? m + m_g.cells[c] * size_t(nwt)
                                  : m_g.block_types[m_g.cells[c]].wire_ports.data();
                            for (uint32_t i = b; i < e; ++i) {
                                const uint16_t wt = placed[by_cell[i]].wt;
                                ports[wt] = std::max(ports[wt], count[wt]);
                            }
                            for (uint32_t i = b; i < e; ++i)
                                count[placed[by_cell[i]].wt] = 0;
                        }
                    }
                });
            for (size_t t = 0; t < ntypes; ++t) {
                std::vector<uint32_t>& ports = m_g.block_types[t].wire_ports;
                for (size_t g = 0; g < most.size(); ++g)
                    for (uint32_t w = 0; w < nwt; ++w)
                        ports[w] = std::max(ports[w], most[g][t * size_t(nwt) + w]);
            }
        }
        name_modules();
        // The first port of each wire type of each block type.
        std::vector<uint32_t> first_port(m_g.block_types.size() * size_t(nwt));
        for (uint32_t t = 0; t < m_g.block_types.size(); ++t) {
            const KOVA_VPR_GRAPH::BLOCK_TYPE& b = m_g.block_types[t];
            uint32_t p = uint32_t(b.inputs.size() + b.outputs.size());
            for (uint32_t w = 0; w < nwt; ++w) {
                first_port[t * size_t(nwt) + w] = p;
                p += b.wire_ports[w];
            }
        }
        grow(m_g.nodes, placed.size());
        KOVA_PAR::for_each_block(count, ID_CHUNK, [&](size_t c, size_t from, size_t end) {
            uint32_t k = kept_at[c];
            for (size_t id = from; id < end; ++id) {
                if (m_index[id] >= NO_NODE)
                    continue;
                const RAW_NODE& n = m_raw[id];
                const PLACED& p = placed[k];
                const uint32_t t = m_g.cells[p.cell];
                uint32_t port = 0;
                if (n.kind == IPIN)
                    port = in_port[t][p.slot];
                else if (n.kind == OPIN)
                    port = out_port[t][p.slot];
                else
                    port = first_port[t * size_t(nwt) + p.wt] + p.slot;
                m_g.nodes[k++] = {p.cell, port};
            }
        });
    }

    void name_modules() {
        std::unordered_set<std::string> taken{m_g.sector_module};
        for (size_t t = 0; t < m_g.block_types.size(); ++t) {
            KOVA_VPR_GRAPH::BLOCK_TYPE& b = m_g.block_types[t];
            if (b.name.empty())
                b.name = "block_type_" + std::to_string(t); // an id no grid cell uses
            std::string name = b.name;
            while (taken.count(name))
                name += "_" + std::to_string(t);
            taken.insert(name);
            b.module = name;
        }
    }

    struct LOC {
        uint16_t x, y;
        uint32_t type;
        uint64_t line;
    };

    std::string m_source;
    EVENT_SOURCE* m_events = nullptr; // none: the fast reader's
    bool m_fast = false;
    mutable std::string m_error;
    KOVA_VPR_GRAPH m_g;
    unsigned m_depth = 0;
    SECTION m_section = NONE;
    bool m_root = false, m_grid_done = false, m_nodes_seen = false, m_nodes_done = false,
         m_edges_seen = false;
    bool m_section_seen[OTHER_SECTION] = {};
    std::vector<int> m_segment_length; // by id: -2 absent, -1 no length given
    std::vector<bool> m_block_type_seen;
    std::vector<LOC> m_locs;
    PART m_nodes;                // the nodes as read, until </rr_nodes>
    std::vector<RAW_NODE> m_raw; // then by VPR id
    // VPR id -> builder node index; NO_INDEX: a node left out, NO_NODE: no node of this id.
    std::vector<uint32_t> m_index;
    std::vector<uint32_t> m_wire_keys;
    size_t m_num_nodes = 0;
    NODE_STATE m_node;             // the node being read
    bool m_nodes_in_order = false; // the fast reader's nodes came in id order (no m_nodes.arrival)
    uint64_t m_block_type_last_line = 0;
};

READER::READER(std::string source, EVENT_SOURCE* events)
    : m(std::make_unique<IMPL>(std::move(source), events)) {}
READER::~READER() = default;

void READER::start_element(const char* name, const char* const* atts) {
    m->start_element(name, atts);
}
void READER::end_element(const char* name) {
    m->end_element(name);
}
KOVA_VPR_GRAPH READER::take() {
    return m->take();
}
const std::string& READER::error() const {
    return m->error();
}
void READER::fail_at(uint64_t at, const std::string& what) const {
    m->fail_at(at, what);
}
void READER::read_part(const char* const* events, size_t n, PART& part) const {
    m->read_part(events, n, part);
}
void READER::read_plain_edge(std::string_view src, std::string_view sink, PART& part) const {
    m->start_edge(src, sink, part.edges, part.all_edges);
}
void READER::read_plain_node(const PLAIN_NODE& node, PART& part) const {
    m->plain_node(node, part);
}
NODE_INDEX READER::node_index() const {
    return m->node_index();
}
void READER::add_parts(std::vector<PART>& parts, uint64_t read, uint64_t left) {
    m->add_parts(parts, read, left);
}

} // namespace kova_vpr
