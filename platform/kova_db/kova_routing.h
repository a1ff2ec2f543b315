// Routing graphs of the device model: the builder graph that the augmentation writes, the
// routing template graph (URG) built from it, and the routing primitive (wire types, HIPI
// ports, insert nodes, routing muxes and arcs).
#pragma once

#include "kova_db/kova_db.h"
#include "kova_db/kova_db_memory.h"

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <boost/iterator/iterator_facade.hpp>
#include <boost/range/iterator_range.hpp>

// ---------------------------------------------------------------------------------------
// Routing primitive

class KOVA_WIRE_TYPE {
  public:
    KOVA_WIRE_TYPE(std::string type, uint8_t length, KOVA_DIRECTION dir, uint8_t hipi_type)
        : m_type(std::move(type)), m_length(length), m_direction(dir), m_hipi_type(hipi_type) {}
    const std::string& get_type() const { return m_type; }
    uint8_t get_length() const { return m_length; }
    KOVA_DIRECTION get_direction() const { return m_direction; }
    // 0: no HIPI; 1, 2 or 3 otherwise.
    uint8_t get_hipi_type() const { return m_hipi_type; }

  private:
    std::string m_type;
    uint8_t m_length;
    KOVA_DIRECTION m_direction;
    uint8_t m_hipi_type;
};

class KOVA_ROUTING_MUX;

class KOVA_ROUTING_ARC {
  public:
    KOVA_ROUTING_ARC(const KOVA_PORT* in, const KOVA_PORT* out, const KOVA_ROUTING_MUX* parent)
        : m_input(in), m_output(out), m_parent(parent) {}
    const KOVA_PORT* get_input() const { return m_input; }
    const KOVA_PORT* get_output() const { return m_output; }
    const KOVA_ROUTING_MUX* get_parent() const { return m_parent; }

  private:
    const KOVA_PORT* m_input;
    const KOVA_PORT* m_output;
    const KOVA_ROUTING_MUX* m_parent;
};

class KOVA_ROUTING_MUX {
  public:
    const KOVA_MODULE* get_module() const { return m_module; }
    bool is_always_skip() const { return m_always_skip; }
    // Bit 0: the mux's arcs are the module's flagged connectivity.
    uint32_t get_flags() const { return m_flags; }
    const std::vector<const KOVA_ROUTING_ARC*>& iter_routing_arcs() const { return m_arcs; }
    bool has_skip_exception_instance(const KOVA_INSTANCE* inst) const;

  private:
    friend class KOVA_DB_BUILDER;
    const KOVA_MODULE* m_module = nullptr;
    bool m_always_skip = false;
    uint32_t m_flags = 0;
    std::vector<const KOVA_ROUTING_ARC*> m_arcs;
    std::vector<const KOVA_INSTANCE*> m_skip_exceptions;
};

// Wire types are attached to (module, port); an attachment also holds for the port with the
// same index on every module equivalent to that module. Lookups by port are dense arrays, so
// `find_wire_type` costs one load.
class KOVA_ROUTING_PRIMITIVE {
  public:
    // ((module, port), wire type), in attachment order.
    using WIRE_TYPE_ENTRY =
        std::pair<std::pair<const KOVA_MODULE*, const KOVA_PORT*>, const KOVA_WIRE_TYPE*>;

    const std::vector<WIRE_TYPE_ENTRY>& iter_wire_types() const { return m_wire_type_entries; }
    // The wire type of the port the inst port stands for; null when none.
    const KOVA_WIRE_TYPE* find_wire_type(const KOVA_UNFOLDED_INST_PORT& port) const {
        const KOVA_INST_PORT* ip = port.get_inst_port();
        return ip ? find_wire_type(ip->get_port()) : nullptr;
    }
    const KOVA_WIRE_TYPE* find_wire_type(const KOVA_PORT* port) const {
        return port && port->get_id() < m_port_wire_type.size() ? m_port_wire_type[port->get_id()]
                                                                : nullptr;
    }
    uint8_t get_hipi_type(const KOVA_PORT* port) const {
        return port && port->get_id() < m_port_hipi.size() ? m_port_hipi[port->get_id()] : 0;
    }
    bool is_insert_node(const KOVA_PORT* port) const {
        return port && port->get_id() < m_port_insert.size() && m_port_insert[port->get_id()];
    }
    const KOVA_VIEW_TYPE_RANK& get_view_type_rank() const { return m_rank; }
    // The bool argument is accepted for interface compatibility (no template muxes exist).
    const std::vector<const KOVA_ROUTING_MUX*>& iter_routing_muxes(bool = false) const {
        return m_mux_ptrs;
    }
    const std::vector<const KOVA_ROUTING_ARC*>& iter_routing_arcs(bool = false) const {
        return m_arc_ptrs;
    }
    const std::string& get_non_template_mux_skip_path_inst_name_pattern() const {
        return m_skip_path_pattern;
    }

  private:
    friend class KOVA_DB_BUILDER;
    KOVA_VIEW_TYPE_RANK m_rank{0, 2};
    std::vector<std::unique_ptr<KOVA_WIRE_TYPE>> m_wire_types;
    std::vector<WIRE_TYPE_ENTRY> m_wire_type_entries;
    std::vector<const KOVA_WIRE_TYPE*> m_port_wire_type;
    std::vector<uint8_t> m_port_hipi;
    std::vector<uint8_t> m_port_insert;
    std::vector<std::unique_ptr<KOVA_ROUTING_MUX>> m_muxes;
    std::vector<const KOVA_ROUTING_MUX*> m_mux_ptrs;
    std::vector<std::unique_ptr<KOVA_ROUTING_ARC>> m_arcs;
    std::vector<const KOVA_ROUTING_ARC*> m_arc_ptrs;
    std::string m_skip_path_pattern;
};

// The routing muxes of the primitive grouped by module.
class KOVA_DB_ROUTING_PRIMITIVE_CACHE {
  public:
    explicit KOVA_DB_ROUTING_PRIMITIVE_CACHE(const KOVA_DB* db);
    bool has_routing_muxes(const KOVA_MODULE* module) const {
        return m_by_module.count(module) != 0;
    }
    const std::vector<const KOVA_ROUTING_MUX*>& iter_routing_muxes(const KOVA_MODULE* module) const;

  private:
    std::unordered_map<const KOVA_MODULE*, std::vector<const KOVA_ROUTING_MUX*>> m_by_module;
};

// ---------------------------------------------------------------------------------------
// Builder graph

class KOVA_ROUTING_BUILDER_GRAPH;

// A fan-out edge: the target node's index in bits 0 to 30, the real flag in bit 31 (clear for a
// redundant edge). Graphs stay below 2^31 nodes.
struct KOVA_ROUTING_BUILDER_EDGE {
    static constexpr uint32_t REAL_BIT = 1u << 31;
    static constexpr uint32_t MAX_NODES = REAL_BIT;
    uint32_t m_word = 0;
    static KOVA_ROUTING_BUILDER_EDGE make(uint32_t to, bool real) {
        return {to | (real ? REAL_BIT : 0u)};
    }
    uint32_t get_to() const { return m_word & ~REAL_BIT; }
    bool is_real() const { return (m_word & REAL_BIT) != 0; }
};
static_assert(sizeof(KOVA_ROUTING_BUILDER_EDGE) == 4,
              "an edge is one word: the graph's edge array is its largest table");

// Iterates the fan-out of a node, yielding the target nodes; `is_real()` tells the edge kind.
class KOVA_ROUTING_BUILDER_FANOUT_ITER {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = KOVA_ROUTING_BUILDER_NODE*;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = KOVA_ROUTING_BUILDER_NODE*;
    KOVA_ROUTING_BUILDER_FANOUT_ITER() = default;
    KOVA_ROUTING_BUILDER_FANOUT_ITER(const KOVA_ROUTING_BUILDER_EDGE* e,
                                     const KOVA_ROUTING_BUILDER_EDGE* end,
                                     KOVA_ROUTING_BUILDER_NODE* nodes, bool real_only)
        : m_e(e), m_end(end), m_nodes(nodes), m_real_only(real_only) {
        skip();
    }
    inline KOVA_ROUTING_BUILDER_NODE* operator*() const;
    bool is_real() const { return m_e->is_real(); }
    KOVA_ROUTING_BUILDER_FANOUT_ITER& operator++() {
        ++m_e;
        skip();
        return *this;
    }
    bool operator==(const KOVA_ROUTING_BUILDER_FANOUT_ITER& o) const { return m_e == o.m_e; }
    bool operator!=(const KOVA_ROUTING_BUILDER_FANOUT_ITER& o) const { return m_e != o.m_e; }

  private:
    void skip() {
        if (m_real_only)
            while (m_e != m_end && !m_e->is_real())
                ++m_e;
    }
    const KOVA_ROUTING_BUILDER_EDGE* m_e = nullptr;
    const KOVA_ROUTING_BUILDER_EDGE* m_end = nullptr;
    KOVA_ROUTING_BUILDER_NODE* m_nodes = nullptr;
    bool m_real_only = false;
};

// A node of the builder graph, stored inline in the graph's node array with its legacy
// fields. xlow, ylow, z and i read 65535 until written; length and direction start at 0 and
// the device-element identifier at 65535. A node is written by one thread at a time.
// The node holds no pointer to its graph: the methods that need the graph (its index, its
// instance port, its fan-out, its names) find it by the node's address among the node arrays
// of the live graphs (`KOVA_ROUTING_BUILDER_GRAPH::find_graph`). Loops that already hold the
// graph ask it instead (`graph->get_index(node)`, `graph->iter_all_fanout(node)`, ...), which
// reads no more than the node and the graph.
class KOVA_ROUTING_BUILDER_NODE {
  public:
    enum FLAG : uint8_t { BOUNDARY = 1, BOUNDARY_UPPER = 2, HIPI = 4 };

    KOVA_UNFOLDED_INST_PORT get_unfolded_inst_port() const;
    bool is_boundary() const { return get_flags() & BOUNDARY; }
    bool is_boundary_upper() const { return get_flags() & BOUNDARY_UPPER; }
    bool is_hipi() const { return get_flags() & HIPI; }
    uint8_t get_flags() const { return load_direction_flags() >> FLAG_SHIFT; }
    uint32_t get_index() const;
    inline const KOVA_ROUTING_BUILDER_GRAPH* get_graph() const;

    // The fan-out runs from this node's first edge to the next node's (the graph keeps a
    // sentinel node after the last one).
    uint32_t get_num_edges() const { return (this + 1)->m_first_edge - m_first_edge; }
    uint32_t get_num_real_edges() const;
    boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER> iter_all_fanout() const;
    boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER> iter_real_fanout() const;

    uint16_t get_legacy_xlow() const { return m_xlow; }
    uint16_t get_legacy_ylow() const { return m_ylow; }
    uint16_t get_legacy_z() const { return m_z; }
    uint16_t get_legacy_i() const { return m_i; }
    uint8_t get_legacy_length() const { return m_length; }
    KOVA_DIRECTION get_direction() const {
        return static_cast<KOVA_DIRECTION>(load_direction_flags() & DIRECTION_MASK);
    }
    KOVA_LEGACY::DEV_ELEMENT_ID get_legacy_dev_element_id() const {
        return KOVA_LEGACY::DEV_ELEMENT_ID(m_dev_element);
    }
    void set_legacy_xlow(uint16_t v) { m_xlow = v; }
    void set_legacy_ylow(uint16_t v) { m_ylow = v; }
    void set_legacy_z(uint16_t v) { m_z = v; }
    void set_legacy_i(uint16_t v) { m_i = v; }
    void set_legacy_length(uint8_t v) { m_length = v; }
    void set_direction(KOVA_DIRECTION d) {
        // Only the node's writer changes the byte, so a plain read-modify-write of relaxed
        // accesses suffices; the flag bits it stores back are the ones it read.
        std::atomic_ref<uint8_t>(m_direction_flags)
            .store(static_cast<uint8_t>((load_direction_flags() & ~DIRECTION_MASK) |
                                        (static_cast<uint8_t>(d) & DIRECTION_MASK)),
                   std::memory_order_relaxed);
    }
    void set_legacy_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) {
        m_dev_element = id.get_value();
    }

    // The name of the node's unfolded instance port.
    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;
    // The name followed by the legacy fields, for diagnostics.
    std::string get_legacy_debug_name() const;

    // Where the legacy fields lie in a node, in bytes from its start: for readers that see the
    // node array as columns (one field every sizeof(KOVA_ROUTING_BUILDER_NODE) bytes) rather
    // than node by node. xlow, ylow, z, i and the device element are uint16_t, the length a
    // uint8_t. The direction has no offset of its own: it shares a byte with the flags, and is
    // read through `get_direction`.
    struct LEGACY_FIELD_OFFSETS {
        size_t xlow, ylow, z, i, length, dev_element;
    };
    static constexpr LEGACY_FIELD_OFFSETS legacy_field_offsets();

  private:
    friend class KOVA_ROUTING_BUILDER_GRAPH;
    friend class KOVA_DB_BUILDER;
    friend class KOVA_ROUTING::GRAPH; // reads the fan-out in place
    // Direction (0 to 5) in the low three bits, the flags above them.
    static constexpr uint8_t DIRECTION_MASK = 0x7;
    static constexpr uint8_t FLAG_SHIFT = 3;

    // The direction and the flags share a byte. The flags are fixed once the graph is laid
    // out, but the per-node passes read the flags of a node's fan-out nodes while the
    // fan-out node's own writer sets its direction: the byte is therefore only ever accessed
    // atomically (relaxed, a plain byte load or store on the common targets).
    uint8_t load_direction_flags() const {
        return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(m_direction_flags))
            .load(std::memory_order_relaxed);
    }

    uint32_t m_inst_port = 0; // inst-port id in the database
    uint32_t m_occ = 0;
    uint32_t m_first_edge = 0;
    uint16_t m_xlow = 0xFFFF;
    uint16_t m_ylow = 0xFFFF;
    uint16_t m_z = 0xFFFF;
    uint16_t m_i = 0xFFFF;
    uint16_t m_dev_element = 0xFFFF;
    uint8_t m_length = 0;
    uint8_t m_direction_flags = 0;
};
static_assert(sizeof(KOVA_ROUTING_BUILDER_NODE) <= 24,
              "three nodes in 72 bytes: the per-node pass streams the node array");
static_assert(std::is_standard_layout_v<KOVA_ROUTING_BUILDER_NODE>,
              "the legacy fields are located with offsetof");

constexpr KOVA_ROUTING_BUILDER_NODE::LEGACY_FIELD_OFFSETS
KOVA_ROUTING_BUILDER_NODE::legacy_field_offsets() {
    return {offsetof(KOVA_ROUTING_BUILDER_NODE, m_xlow),
            offsetof(KOVA_ROUTING_BUILDER_NODE, m_ylow),
            offsetof(KOVA_ROUTING_BUILDER_NODE, m_z),
            offsetof(KOVA_ROUTING_BUILDER_NODE, m_i),
            offsetof(KOVA_ROUTING_BUILDER_NODE, m_length),
            offsetof(KOVA_ROUTING_BUILDER_NODE, m_dev_element)};
}

// Iterator over the nodes of a range, yielding node pointers.
using KOVA_ROUTING_BUILDER_NODE_ITER = KOVA_PTR_ITER<KOVA_ROUTING_BUILDER_NODE>;

class KOVA_ROUTING_BUILDER_NODE_RANGE {
  public:
    KOVA_ROUTING_BUILDER_NODE_RANGE() = default;
    KOVA_ROUTING_BUILDER_NODE_RANGE(KOVA_ROUTING_BUILDER_NODE* b, KOVA_ROUTING_BUILDER_NODE* e,
                                    size_t grain)
        : m_begin(b), m_end(e), m_grain(grain ? grain : 1) {}
    // Splitting constructor: takes the upper half of r.
    template <class SPLIT>
    KOVA_ROUTING_BUILDER_NODE_RANGE(KOVA_ROUTING_BUILDER_NODE_RANGE& r, SPLIT)
        : m_begin(r.m_begin + (r.m_end - r.m_begin) / 2), m_end(r.m_end), m_grain(r.m_grain) {
        r.m_end = m_begin;
    }
    bool empty() const { return m_begin == m_end; }
    bool is_divisible() const { return static_cast<size_t>(m_end - m_begin) > m_grain; }
    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    size_t grainsize() const { return m_grain; }
    KOVA_ROUTING_BUILDER_NODE_ITER begin() const { return KOVA_ROUTING_BUILDER_NODE_ITER(m_begin); }
    KOVA_ROUTING_BUILDER_NODE_ITER end() const { return KOVA_ROUTING_BUILDER_NODE_ITER(m_end); }

  private:
    KOVA_ROUTING_BUILDER_NODE* m_begin = nullptr;
    KOVA_ROUTING_BUILDER_NODE* m_end = nullptr;
    size_t m_grain = 1;
};

// Nodes in one contiguous array, followed by a sentinel node that ends the last node's edges;
// fan-out edges in one flat array, grouped by source node in the order they were added.
// `iter_nodes(grain)` models the task-parallel facility's divisible range: divisible while it
// holds more than `grain` nodes, split in the middle, yielding node pointers in graph order.
class KOVA_ROUTING_BUILDER_GRAPH {
  public:
    explicit KOVA_ROUTING_BUILDER_GRAPH(const KOVA_DB* db)
        : m_db(db), m_nodes(1, KOVA_ROUTING_BUILDER_NODE()) {}
    ~KOVA_ROUTING_BUILDER_GRAPH();
    KOVA_ROUTING_BUILDER_GRAPH(const KOVA_ROUTING_BUILDER_GRAPH&) = delete;
    KOVA_ROUTING_BUILDER_GRAPH& operator=(const KOVA_ROUTING_BUILDER_GRAPH&) = delete;

    // The live graph whose node array (sentinel included) holds `node`; it fails on a node of
    // no live graph. Lock-free: it reads the published list of node arrays, sorted by address.
    static const KOVA_ROUTING_BUILDER_GRAPH* find_graph(const KOVA_ROUTING_BUILDER_NODE* node);

    const KOVA_DB* get_db() const { return m_db; }
    size_t get_num_nodes() const { return m_nodes.size() - 1; }
    size_t get_num_edges() const { return m_edges.size(); }
    KOVA_ROUTING_BUILDER_NODE_RANGE iter_nodes(size_t grain) const {
        auto* b = const_cast<KOVA_ROUTING_BUILDER_NODE*>(m_nodes.data());
        return {b, b + get_num_nodes(), grain};
    }
    KOVA_ROUTING_BUILDER_NODE* get_node(size_t index) const {
        return const_cast<KOVA_ROUTING_BUILDER_NODE*>(&m_nodes[index]);
    }

    // What the node methods of the same names give, for a node of this graph, read from the
    // graph directly: for loops that hold the graph.
    uint32_t get_index(const KOVA_ROUTING_BUILDER_NODE* node) const {
        return static_cast<uint32_t>(node - m_nodes.data());
    }
    KOVA_UNFOLDED_INST_PORT get_unfolded_inst_port(const KOVA_ROUTING_BUILDER_NODE* node) const {
        return {KOVA_UNFOLDED_INSTANCE(m_db, node->m_occ), m_inst_ports + node->m_inst_port};
    }
    uint32_t get_num_real_edges(const KOVA_ROUTING_BUILDER_NODE* node) const;
    boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER>
    iter_all_fanout(const KOVA_ROUTING_BUILDER_NODE* node) const {
        return fanout(node, false);
    }
    boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER>
    iter_real_fanout(const KOVA_ROUTING_BUILDER_NODE* node) const {
        return fanout(node, true);
    }

  private:
    friend class KOVA_ROUTING_BUILDER_NODE;
    friend class KOVA_DB_BUILDER;
    friend class KOVA_ROUTING::GRAPH; // shares the node and edge arrays
    boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER>
    fanout(const KOVA_ROUTING_BUILDER_NODE* node, bool real_only) const {
        const auto* e = m_edges.data() + node->m_first_edge;
        const auto* end = e + node->get_num_edges();
        auto* nodes = const_cast<KOVA_ROUTING_BUILDER_NODE*>(m_nodes.data());
        return {KOVA_ROUTING_BUILDER_FANOUT_ITER(e, end, nodes, real_only),
                KOVA_ROUTING_BUILDER_FANOUT_ITER(end, end, nodes, real_only)};
    }
    // Makes the node array, laid out for good, the one `find_graph` finds this graph by; until
    // then (a graph of its sentinel alone) no node of the graph is found.
    void publish_nodes();
    const KOVA_DB* m_db;
    KOVA_INST_PORT* m_inst_ports = nullptr; // the database's inst-port array
    // Both arrays are sized without being written, then filled in parallel by the builder.
    std::vector<KOVA_ROUTING_BUILDER_NODE, KOVA_BULK_ALLOCATOR<KOVA_ROUTING_BUILDER_NODE, true>>
        m_nodes;
    std::vector<KOVA_ROUTING_BUILDER_EDGE, KOVA_BULK_ALLOCATOR<KOVA_ROUTING_BUILDER_EDGE, true>>
        m_edges;
};

inline KOVA_ROUTING_BUILDER_NODE* KOVA_ROUTING_BUILDER_FANOUT_ITER::operator*() const {
    return m_nodes + m_e->get_to();
}
inline const KOVA_ROUTING_BUILDER_GRAPH* KOVA_ROUTING_BUILDER_NODE::get_graph() const {
    return KOVA_ROUTING_BUILDER_GRAPH::find_graph(this);
}
inline uint32_t KOVA_ROUTING_BUILDER_NODE::get_index() const {
    return get_graph()->get_index(this);
}
inline KOVA_UNFOLDED_INST_PORT KOVA_ROUTING_BUILDER_NODE::get_unfolded_inst_port() const {
    return get_graph()->get_unfolded_inst_port(this);
}
inline uint32_t KOVA_ROUTING_BUILDER_NODE::get_num_real_edges() const {
    return get_graph()->get_num_real_edges(this);
}
inline boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER>
KOVA_ROUTING_BUILDER_NODE::iter_all_fanout() const {
    return get_graph()->iter_all_fanout(this);
}
inline boost::iterator_range<KOVA_ROUTING_BUILDER_FANOUT_ITER>
KOVA_ROUTING_BUILDER_NODE::iter_real_fanout() const {
    return get_graph()->iter_real_fanout(this);
}

// ---------------------------------------------------------------------------------------
// Routing template graph

namespace KOVA_ROUTING {

// Touches the pages of `bytes` bytes at `p` from many threads at once (large blocks only).
void prefault_pages(void* p, size_t bytes);

// The allocator of the graph's arrays, which `build_from` fills in parallel: their pages are
// touched in parallel and their elements left as the storage holds them where the type is
// trivially copyable and destructible (default-initialised otherwise), so that no one thread
// clears and maps a whole array before the fill writes every element.
template <class T> struct FILL_ALLOCATOR {
    using value_type = T;
    FILL_ALLOCATOR() = default;
    template <class U> FILL_ALLOCATOR(const FILL_ALLOCATOR<U>&) {}
    T* allocate(size_t n) {
        T* p = std::allocator<T>().allocate(n);
        prefault_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U> void construct(U* p) noexcept {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... ARGS> void construct(U* p, ARGS&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }
    template <class U> bool operator==(const FILL_ALLOCATOR<U>&) const { return true; }
    template <class U> bool operator!=(const FILL_ALLOCATOR<U>&) const { return false; }
};
template <class T> using FILL_VECTOR = std::vector<T, FILL_ALLOCATOR<T>>;

class GRAPH;
class EDGE;
class NODE_ITER;
class EDGE_ITER;
using NODE_RANGE = boost::iterator_range<NODE_ITER>;
using EDGE_RANGE = boost::iterator_range<EDGE_ITER>;

// A node handle of two words: the first carries a valid flag in bit 0, x (xlow, 12 bits) in
// bits 1 to 12, y (ylow, 12 bits) in bits 13 to 24 and the node index in bits 25 to 63; the
// second points to the graph.
class NODE {
  public:
    NODE() = default;
    NODE(uint64_t word, const GRAPH* graph) : m_word(word), m_graph(graph) {}
    static uint64_t pack(uint32_t index, uint16_t x, uint16_t y) {
        return 1ull | (static_cast<uint64_t>(x & 0xFFF) << 1) |
               (static_cast<uint64_t>(y & 0xFFF) << 13) | (static_cast<uint64_t>(index) << 25);
    }
    bool is_valid() const { return m_word & 1; }
    uint64_t get_word() const { return m_word; }
    uint16_t get_x() const { return static_cast<uint16_t>((m_word >> 1) & 0xFFF); }
    uint16_t get_y() const { return static_cast<uint16_t>((m_word >> 13) & 0xFFF); }
    uint32_t get_index() const { return static_cast<uint32_t>(m_word >> 25); }
    const GRAPH* get_graph() const { return m_graph; }

    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;
    uint32_t get_num_edges() const;
    uint32_t get_num_real_edges() const;
    // Edges in place, in the order of the graph's adjacency lists; nothing is allocated.
    EDGE_RANGE iter_all_fanout() const;
    EDGE_RANGE iter_all_fanin() const;

    bool operator==(const NODE& o) const { return m_word == o.m_word && m_graph == o.m_graph; }
    bool operator!=(const NODE& o) const { return !(*this == o); }

  private:
    uint64_t m_word = 0;
    const GRAPH* m_graph = nullptr;
};

class EDGE {
  public:
    EDGE(NODE from, NODE to, bool real) : m_from(from), m_to(to), m_real(real) {}
    NODE get_from() const { return m_from; }
    NODE get_to() const { return m_to; }
    bool is_real() const { return m_real; }

  private:
    NODE m_from, m_to;
    bool m_real;
};

// Node handles of a run of node indices: either every index from a start, or the indices of a
// list (the nodes of one device-element type).
class NODE_ITER
    : public boost::iterator_facade<NODE_ITER, NODE, boost::random_access_traversal_tag, NODE> {
  public:
    NODE_ITER() = default;
    NODE_ITER(const GRAPH* graph, const uint32_t* list, uint32_t pos)
        : m_graph(graph), m_list(list), m_pos(pos) {}

  private:
    friend class boost::iterator_core_access;
    inline NODE dereference() const;
    bool equal(const NODE_ITER& o) const { return m_pos == o.m_pos; }
    void increment() { ++m_pos; }
    void decrement() { --m_pos; }
    void advance(std::ptrdiff_t n) { m_pos = static_cast<uint32_t>(m_pos + n); }
    std::ptrdiff_t distance_to(const NODE_ITER& o) const {
        return static_cast<std::ptrdiff_t>(o.m_pos) - static_cast<std::ptrdiff_t>(m_pos);
    }
    const GRAPH* m_graph = nullptr;
    const uint32_t* m_list = nullptr;
    uint32_t m_pos = 0;
};

// The edges of one node's fan-out or fan-in list, made on the fly from the adjacency arrays.
// Both lists hold edge words: the other end's index and the real flag.
class EDGE_ITER
    : public boost::iterator_facade<EDGE_ITER, EDGE, boost::random_access_traversal_tag, EDGE> {
  public:
    EDGE_ITER() = default;
    EDGE_ITER(NODE self, const KOVA_ROUTING_BUILDER_EDGE* other, bool fanin)
        : m_self(self), m_other(other), m_fanin(fanin) {}

  private:
    friend class boost::iterator_core_access;
    inline EDGE dereference() const;
    bool equal(const EDGE_ITER& o) const { return m_other == o.m_other; }
    void increment() { ++m_other; }
    void decrement() { --m_other; }
    void advance(std::ptrdiff_t n) { m_other += n; }
    std::ptrdiff_t distance_to(const EDGE_ITER& o) const { return o.m_other - m_other; }
    NODE m_self;
    const KOVA_ROUTING_BUILDER_EDGE* m_other = nullptr;
    bool m_fanin = false;
};

// The routing template graph: the view of an augmented builder graph that the checks read.
// `build_from` shares the builder graph's node array (the legacy fields, the instance ports,
// the flags) and its fan-out edge array, and adds what the builder graph does not hold: the
// fan-in lists and the nodes bucketed by legacy device-element identifier. Once augmented, the
// builder graph is laid out for good and its legacy fields are written only before the URG is
// built (planted faults), so reading them in place gives what a copy would, without a second
// copy of the largest tables of the device. The builder graph must stay alive while the URG
// is read; a legacy field written afterwards (through either graph) shows at once, but the
// buckets and the fan-in lists are those of the graph at `build_from`: build again after such
// a write for the buckets to follow it.
class GRAPH {
  public:
    explicit GRAPH(const KOVA_DB* db);
    ~GRAPH();

    // Makes this the view of an augmented builder graph, replacing any earlier one.
    void build_from(const KOVA_ROUTING_BUILDER_GRAPH& graph);

    // Asserts when the device has no routing primitive.
    const KOVA_ROUTING_PRIMITIVE* get_routing_primitive() const;
    // Null when the device has no routing primitive.
    const KOVA_ROUTING_PRIMITIVE* find_routing_primitive() const { return m_primitive.get(); }

    size_t get_num_nodes() const { return m_num_nodes; }
    NODE_RANGE iter_nodes() const {
        return {NODE_ITER(this, nullptr, 0), NODE_ITER(this, nullptr, m_num_nodes)};
    }
    // The nodes of one legacy device-element type, in graph order.
    NODE_RANGE iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID id) const;
    NODE get_node(uint32_t index) const;

    uint16_t get_legacy_z(const NODE& n) const { return rec(n).get_legacy_z(); }
    uint16_t get_legacy_i(const NODE& n) const { return rec(n).get_legacy_i(); }
    uint16_t get_legacy_xlow(const NODE& n) const { return rec(n).get_legacy_xlow(); }
    uint16_t get_legacy_ylow(const NODE& n) const { return rec(n).get_legacy_ylow(); }
    uint8_t get_legacy_length(const NODE& n) const { return rec(n).get_legacy_length(); }
    KOVA_DIRECTION get_direction(const NODE& n) const { return rec(n).get_direction(); }
    KOVA_LEGACY::DEV_ELEMENT_ID get_legacy_dev_element_id(const NODE& n) const {
        return rec(n).get_legacy_dev_element_id();
    }
    bool is_boundary(const NODE& n) const { return rec(n).is_boundary(); }
    bool is_hipi(const NODE& n) const { return rec(n).is_hipi(); }
    KOVA_UNFOLDED_INST_PORT get_unfolded_inst_port(const NODE& n) const {
        return m_graph->get_unfolded_inst_port(&rec(n));
    }

    // Test and tool support: overwrite legacy values of a node (the builder node's: the two
    // graphs share it).
    void set_legacy_i(const NODE& n, uint16_t i) { rec_mut(n).set_legacy_i(i); }
    void set_legacy_dev_element_id(const NODE& n, KOVA_LEGACY::DEV_ELEMENT_ID id) {
        rec_mut(n).set_legacy_dev_element_id(id);
    }

  private:
    friend class NODE;
    friend class NODE_ITER;
    friend class EDGE_ITER;
    friend class ::KOVA_DB_BUILDER;
    const KOVA_ROUTING_BUILDER_NODE& rec(const NODE& n) const { return m_nodes[n.get_index()]; }
    KOVA_ROUTING_BUILDER_NODE& rec_mut(const NODE& n) { return m_nodes[n.get_index()]; }
    NODE handle(uint32_t index) const {
        const KOVA_ROUTING_BUILDER_NODE& r = m_nodes[index];
        return NODE(NODE::pack(index, r.get_legacy_xlow(), r.get_legacy_ylow()), this);
    }
    // The fan-out of node `index` in the builder graph's edge array (the sentinel node after
    // the last ends the last node's edges).
    const KOVA_ROUTING_BUILDER_EDGE* fanout_begin(uint32_t index) const {
        return m_fanout + m_nodes[index].m_first_edge;
    }
    const KOVA_ROUTING_BUILDER_EDGE* fanout_end(uint32_t index) const {
        return m_fanout + m_nodes[index + 1].m_first_edge;
    }

    const KOVA_DB* m_db;
    std::unique_ptr<KOVA_ROUTING_PRIMITIVE> m_primitive;
    // Shared with the builder graph of the last `build_from`.
    const KOVA_ROUTING_BUILDER_GRAPH* m_graph = nullptr;
    KOVA_ROUTING_BUILDER_NODE* m_nodes = nullptr;         // sentinel included
    const KOVA_ROUTING_BUILDER_EDGE* m_fanout = nullptr; // target index and real flag
    uint32_t m_num_nodes = 0;
    // Owned: fan-in in CSR, each word the source's index and the edge's real flag.
    FILL_VECTOR<uint32_t> m_fanin_offsets;
    FILL_VECTOR<KOVA_ROUTING_BUILDER_EDGE> m_fanin;
    std::vector<uint32_t> m_by_dev_offsets;
    FILL_VECTOR<uint32_t> m_by_dev; // CSR by device-element id
};

inline NODE NODE_ITER::dereference() const {
    return m_graph->handle(m_list ? m_list[m_pos] : m_pos);
}

inline EDGE EDGE_ITER::dereference() const {
    const NODE other = m_self.get_graph()->handle(m_other->get_to());
    const bool real = m_other->is_real();
    return m_fanin ? EDGE(other, m_self, real) : EDGE(m_self, other, real);
}

inline EDGE_RANGE NODE::iter_all_fanout() const {
    const uint32_t i = get_index();
    return {EDGE_ITER(*this, m_graph->fanout_begin(i), false),
            EDGE_ITER(*this, m_graph->fanout_end(i), false)};
}

inline EDGE_RANGE NODE::iter_all_fanin() const {
    const uint32_t i = get_index();
    const KOVA_ROUTING_BUILDER_EDGE* from = m_graph->m_fanin.data();
    return {EDGE_ITER(*this, from + m_graph->m_fanin_offsets[i], true),
            EDGE_ITER(*this, from + m_graph->m_fanin_offsets[i + 1], true)};
}

} // namespace KOVA_ROUTING
