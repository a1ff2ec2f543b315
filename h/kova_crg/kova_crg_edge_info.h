// Edge information: how the ports of the device netlist are wired through routing muxes.
//
// `KOVA_CRG_EDGE_INFO` traces the netlist once, at construction, and keeps four tables:
//
//   mux input data       (source port, destination port) of one routing-mux module -> the
//                        instances a signal passes inside the module between the two
//   mux port -> molecule (instance path from a timing-molecule module down to a mux instance,
//                        port of that mux) -> the molecule ports wired to it
//   mux port -> IP root  (instance path from an IP-root module down to a routing-mux instance,
//                        port of that mux) -> the IP-root ports wired to it
//   molecule -> mux port a timing-molecule port -> the mux ports wired to it, shortest path first
//
// The queries only read these tables and the database; they never trace.
//
// Order. Every table is a hash table whose entries are kept in the order they were first
// inserted, and the traces that fill them run in an order fixed by the database (routing muxes
// and their arcs in primitive order, modules and ports in creation order). So the tables, their
// iteration order and the dumps are the same from run to run; nothing depends on pointer values
// or on hash order. Sets of ports are ordered by address, which is creation order in the
// database.
//
// Failures. The queries raise the standard out-of-range exceptions of the tables ("invalid
// unordered_map<K, T> key", "invalid vector<T> subscript") where a lookup must succeed; broken
// invariants end in the reporting library's assertion.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_crg/kova_crg_legacy_properties_location_maps.h"
#include "kova_db/kova_db.h"
#include "kova_report/kova_report.h"

#include <boost/iterator/iterator_facade.hpp>
#include <boost/range/iterator_range.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KOVA_ROUTE::DETAIL {
class DEBUG_CTX;
}

class KOVA_CRG_EDGE_INFO;

// A hash table that iterates in insertion order: the entries live in one vector, the hash
// index maps a key to its entry's position. Entries are never removed.
template <class K, class V, class HASH, class EQUAL = std::equal_to<K>>
class KOVA_CRG_EDGE_INFO_TABLE {
  public:
    using value_type = std::pair<K, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = typename std::vector<value_type>::iterator;

    const V* find(const K& key) const {
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &m_entries[it->second].second;
    }
    V* find(const K& key) {
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &m_entries[it->second].second;
    }
    const V& at(const K& key) const {
        const V* v = find(key);
        if (!v)
            throw std::out_of_range("invalid unordered_map<K, T> key");
        return *v;
    }
    // The entry of key, made with a default value when absent.
    V& operator[](const K& key) {
        auto [it, inserted] = m_index.try_emplace(key, m_entries.size());
        if (inserted)
            m_entries.emplace_back(key, V());
        return m_entries[it->second].second;
    }
    bool contains(const K& key) const { return m_index.count(key) != 0; }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void reserve(size_t n) {
        m_index.reserve(n);
        m_entries.reserve(n);
    }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

  private:
    std::unordered_map<K, size_t, HASH, EQUAL> m_index;
    std::vector<value_type> m_entries;
};

// One instance a signal passes inside a routing-mux module: the path from the module down to
// the instance, and the ports of the instance's module where the signal enters and leaves it.
struct KOVA_CRG_EXPORT KOVA_CRG_PATH_TO_PORT_EDGE {
    std::vector<const KOVA_INSTANCE*> inst_path;
    const KOVA_PORT* src_port = nullptr;
    const KOVA_PORT* dest_port = nullptr;

    KOVA_CRG_PATH_TO_PORT_EDGE() = default;
    KOVA_CRG_PATH_TO_PORT_EDGE(std::vector<const KOVA_INSTANCE*> path, const KOVA_PORT* src,
                               const KOVA_PORT* dest)
        : inst_path(std::move(path)), src_port(src), dest_port(dest) {}
};

// A port of a module reached down an instance path.
struct KOVA_CRG_EXPORT KOVA_CRG_INST_PATH_PORT {
    std::vector<KOVA_INSTANCE*> inst_path;
    const KOVA_PORT* port = nullptr;

    bool operator==(const KOVA_CRG_INST_PATH_PORT& o) const {
        return port == o.port && inst_path == o.inst_path;
    }
    bool operator!=(const KOVA_CRG_INST_PATH_PORT& o) const { return !(*this == o); }
    // By the database identifiers of the instances and the port.
    struct hash {
        size_t operator()(const KOVA_CRG_INST_PATH_PORT& k) const {
            uint64_t h = kova_crg_hash_combine_64(0, k.port ? k.port->get_id() : ~0u);
            for (const KOVA_INSTANCE* i : k.inst_path)
                h = kova_crg_hash_combine_64(h, i->get_id());
            return static_cast<size_t>(h);
        }
    };
};

// The key of the mux input data: (source port, destination port).
using KOVA_CRG_PORT_PAIR = std::pair<const KOVA_PORT*, const KOVA_PORT*>;

// Seed 37, then the source and the destination folded in with the 64-bit hash-combine step,
// each pointer p entering as p + (p >> 3).
struct KOVA_CRG_PORT_PAIR_HASH {
    static uint64_t pointer_value(const void* p) {
        const uint64_t v = reinterpret_cast<uintptr_t>(p);
        return v + (v >> 3);
    }
    size_t operator()(const KOVA_CRG_PORT_PAIR& k) const {
        uint64_t h = 37;
        h = kova_crg_hash_combine_64(h, pointer_value(k.first));
        h = kova_crg_hash_combine_64(h, pointer_value(k.second));
        return static_cast<size_t>(h);
    }
};

struct KOVA_CRG_PORT_PTR_HASH {
    size_t operator()(const KOVA_PORT* p) const {
        return static_cast<size_t>(kova_crg_hash_combine_64(0, p ? p->get_id() : ~0u));
    }
};

using KOVA_CRG_PORT_SET = std::set<const KOVA_PORT*>;

// The four tables of the edge information.
struct KOVA_CRG_EXPORT KOVA_CRG_EDGE_INFO_DATA {
    KOVA_CRG_EDGE_INFO_TABLE<KOVA_CRG_PORT_PAIR, std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>,
                             KOVA_CRG_PORT_PAIR_HASH>
        m_mux_input_data;
    KOVA_CRG_EDGE_INFO_TABLE<KOVA_CRG_INST_PATH_PORT, KOVA_CRG_PORT_SET,
                             KOVA_CRG_INST_PATH_PORT::hash>
        m_mux_port_to_timing_molecule_ports;
    KOVA_CRG_EDGE_INFO_TABLE<KOVA_CRG_INST_PATH_PORT, KOVA_CRG_PORT_SET,
                             KOVA_CRG_INST_PATH_PORT::hash>
        m_mux_port_to_ip_root_ports;
    KOVA_CRG_EDGE_INFO_TABLE<const KOVA_PORT*, std::vector<KOVA_CRG_INST_PATH_PORT>,
                             KOVA_CRG_PORT_PTR_HASH>
        m_timing_molecule_port_to_mux_ports;
};

// Iterates the edges of one entry of the mux input data.
class KOVA_CRG_EXPORT KOVA_CRG_EDGE_INFO_MUX_PORT_ITER
    : public boost::iterator_facade<KOVA_CRG_EDGE_INFO_MUX_PORT_ITER, KOVA_CRG_PATH_TO_PORT_EDGE,
                                    boost::forward_traversal_tag,
                                    const KOVA_CRG_PATH_TO_PORT_EDGE&, int64_t> {
  public:
    KOVA_CRG_EDGE_INFO_MUX_PORT_ITER() = default;

  private:
    friend class boost::iterator_core_access;
    friend class KOVA_CRG_EDGE_INFO;
    KOVA_CRG_EDGE_INFO_MUX_PORT_ITER(const KOVA_CRG_PATH_TO_PORT_EDGE* edges, uint64_t index)
        : m_edges(edges), m_index(index) {}
    const KOVA_CRG_PATH_TO_PORT_EDGE& dereference() const { return m_edges[m_index]; }
    bool equal(const KOVA_CRG_EDGE_INFO_MUX_PORT_ITER& o) const {
        return m_edges == o.m_edges && m_index == o.m_index;
    }
    void increment() { ++m_index; }

    const KOVA_CRG_PATH_TO_PORT_EDGE* m_edges = nullptr;
    uint64_t m_index = 0;
};

// Iterates the mux ports wired to one timing-molecule port, each resolved as an unfolded port
// below the molecule's unfolded module.
class KOVA_CRG_EXPORT KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER
    : public boost::iterator_facade<KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER, KOVA_UNFOLDED_PORT,
                                    boost::forward_traversal_tag, KOVA_UNFOLDED_PORT, int64_t> {
  public:
    KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER() = default;

  private:
    friend class boost::iterator_core_access;
    friend class KOVA_CRG_EDGE_INFO;
    KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER(const KOVA_CRG_EDGE_INFO* info,
                                              KOVA_UNFOLDED_PORT port, uint64_t index)
        : m_edge_info(info), m_port(port), m_index(index) {}
    KOVA_UNFOLDED_PORT dereference() const;
    bool equal(const KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER& o) const {
        return m_index == o.m_index && m_port == o.m_port && m_edge_info == o.m_edge_info;
    }
    void increment() { ++m_index; }

    const KOVA_CRG_EDGE_INFO* m_edge_info = nullptr;
    KOVA_UNFOLDED_PORT m_port;
    uint64_t m_index = 0;
};

class KOVA_CRG_EXPORT KOVA_CRG_EDGE_INFO {
  public:
    // Traces the database. With a debug context whose mode is 0, only the trace from the
    // context's port is run, printed, and the top-level data dumped; with a non-zero mode
    // nothing is traced.
    KOVA_CRG_EDGE_INFO(const KOVA_DB* db, KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx);
    ~KOVA_CRG_EDGE_INFO();
    KOVA_CRG_EDGE_INFO(const KOVA_CRG_EDGE_INFO&) = delete;
    KOVA_CRG_EDGE_INFO& operator=(const KOVA_CRG_EDGE_INFO&) = delete;

    // The mux input data, the timing-molecule data and the top-level data, on the debug stream.
    void debug_dump() const;

    // The instances passed from src to dest inside their module; empty when none was traced.
    // Both ports must belong to one module.
    boost::iterator_range<KOVA_CRG_EDGE_INFO_MUX_PORT_ITER>
    iter_mux_inputs(const KOVA_PORT* src, const KOVA_PORT* dest) const;
    // The port of the enclosing timing molecule a mux port is wired to: the outermost level
    // that names exactly one molecule port, unless an ambiguous level lies nearer the port.
    // A molecule's own port answers itself; the empty port when none.
    KOVA_UNFOLDED_PORT find_timing_molecule_port(KOVA_UNFOLDED_PORT port) const;
    boost::iterator_range<KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER>
    find_mux_ports_for_timing_molecule_port(KOVA_UNFOLDED_PORT port) const;
    // The first port of the outermost enclosing IP root wired to the mux port.
    KOVA_UNFOLDED_PORT find_ip_root_port(KOVA_UNFOLDED_PORT port) const;
    // Every IP-root port wired to the mux port, innermost level first.
    std::vector<KOVA_UNFOLDED_PORT> find_ip_root_ports(KOVA_UNFOLDED_PORT port) const;

    // An edge information that holds the given tables as they are, without tracing: lets
    // tests put exactly the entries a query rule needs.
    static std::unique_ptr<KOVA_CRG_EDGE_INFO> create_for_test(const KOVA_DB* db,
                                                               KOVA_CRG_EDGE_INFO_DATA data);

    const KOVA_DB* get_db() const { return m_db; }
    // The tables, for reports and tests.
    const KOVA_CRG_EDGE_INFO_DATA& get_data() const { return *m_data; }

  private:
    friend class KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER;
    explicit KOVA_CRG_EDGE_INFO(const KOVA_DB* db) : m_db(db) {}
    void init(KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx);
    void debug_dump_mux_input_data() const;
    void debug_dump_timing_molecule_data() const;
    void debug_dump_top_level_data() const;
    KOVA_UNFOLDED_PORT
    dereference_mux_port_iter(const KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER* it) const;

    const KOVA_DB* m_db;
    std::unique_ptr<KOVA_CRG_EDGE_INFO_DATA> m_data;
};

// A default iterator belongs to no edge information: like an iterator whose molecule port has
// no entry, it raises the table's out-of-range error.
inline KOVA_UNFOLDED_PORT KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER::dereference() const {
    if (!m_edge_info)
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return m_edge_info->dereference_mux_port_iter(this);
}
