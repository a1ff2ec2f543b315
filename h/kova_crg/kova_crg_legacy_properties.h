// Legacy properties of routing nodes: the augmentation driver, node classification by wire
// type, the coordinate rules, the instance location properties, the index handlers and the
// location maps they keep per device location.
//
// `KOVA_CRG_GRAPH_AUGMENTOR::augment_graph` gives every node of a builder graph its legacy
// xlow, ylow, length, direction, z, i and device-element identifier. The per-node pass runs in
// parallel over the graph's own divisible node range; everything it shares (catalogue, wire-type
// cache, instance location properties, handler chain, legacy facade) is only read there, and each
// node is written by exactly one task.
#pragma once

#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"
#include "kova_report/kova_report.h"

#include <boost/container_hash/hash.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

using KOVA_CRG_DEV_ELEMENT_ID = KOVA_ID<KOVA_LEGACY::DEV_ELEMENT, unsigned short>;

// ---------------------------------------------------------------------------------------
// Augmentation driver and whole-graph passes

class KOVA_CRG_LEGACY_I_ASSIGNER_BASE;

namespace KOVA_CRG_GRAPH_AUGMENTOR {

void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph, size_t max_threads,
                   bool require_xy, bool reset_nodes, bool use_wire_types);
// Sets xlow, ylow, z and i of every node (boundary nodes included) to 65535, in parallel.
void reset_all_nodes(KOVA_ROUTING_BUILDER_GRAPH* graph);

// Asks the handler, in graph order on the calling thread, for every non-boundary node that has
// no i yet and a location and z.
void attempt_to_add_i_index(KOVA_ROUTING_BUILDER_GRAPH* graph,
                            const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                            std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE> handler);
// Registers a fresh catalogue's names with the legacy facade and writes the registered
// identifier onto every non-boundary node.
void push_dev_element_ids_to_nodes(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);
void create_blc_lookups(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);

} // namespace KOVA_CRG_GRAPH_AUGMENTOR

// ---------------------------------------------------------------------------------------
// Instance location properties

// Legacy location offsets (x, y, z) of every unfolded block instance relative to its IP root:
// the sums of the logical BLC locations of the block instances on its path from the top, z also
// adding the "ZOFFSET" values of their block modules. Kept in a dense array indexed by the
// unfolded instance's occurrence; instances without entry answer (0, 0, 0).
class KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES {
  public:
    using PROPERTIES = std::tuple<uint16_t, uint16_t, uint16_t>;

    explicit KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES(KOVA_DB* db);
    PROPERTIES get(KOVA_UNFOLDED_INSTANCE instance) const {
        uint32_t occ = instance.get_occurrence();
        return occ < m_present.size() && m_present[occ] ? m_properties[occ] : m_default_properties;
    }

  private:
    void collect_all_unf_insts(KOVA_UNFOLDED_INSTANCE instance, uint16_t x, uint16_t y, uint16_t z);
    void record(const KOVA_UNFOLDED_INSTANCE& instance, const PROPERTIES& p);

    KOVA_VIEW_TYPE_RANK m_view_type_rank;
    KOVA_INT_TRAIT* m_z_offset_trait = nullptr;
    std::vector<PROPERTIES> m_properties; // by occurrence
    std::vector<uint8_t> m_present;       // by occurrence
    PROPERTIES m_default_properties{0, 0, 0};
};

// ---------------------------------------------------------------------------------------
// Node classification and coordinate rules

struct KOVA_CRG_WIRETYPE_TEST_ACCESS;

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

enum NODE_TYPE : int32_t {
    OTHER_TYPE = 0,
    BOUNDARY_UPPER_TYPE = 1,
    LEAF_TOP_TYPE = 2,
    HIPI_TYPE = 3,
    NO_IP_ROOT_TYPE = 4,
    LEIM_TYPE = 5,
    LIM_TYPE = 6,
    H_WIRE_TYPE = 7,
    ROWCLK_TYPE = 8,
    V_WIRE_TYPE = 9,
};

class WIRETYPE_FACTORY;

// The classification of one node: node type, direction and length (-1: none).
class WIRETYPE {
  public:
    NODE_TYPE get_wire_type() const { return m_type; }
    KOVA_DIRECTION get_dir() const { return m_dir; }
    int16_t get_len() const { return m_len; }

  private:
    friend class WIRETYPE_FACTORY;
    friend struct ::KOVA_CRG_WIRETYPE_TEST_ACCESS;

    WIRETYPE() = default;
    WIRETYPE(KOVA_MODULE* module, KOVA_INT_TRAIT* length_trait, KOVA_STRING_TRAIT* direction_trait,
             KOVA_STRING_TRAIT* type_trait);
    WIRETYPE(const KOVA_WIRE_TYPE* wire_type, NODE_TYPE type, KOVA_BOOL_TRAIT* sector_trait,
             KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node, bool has_ip_root_modules);

    static NODE_TYPE get_node_type(const std::string& type_string);
    void refine(KOVA_BOOL_TRAIT* sector_trait, KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node,
                KOVA_STRING_TRAIT* type_trait, bool has_ip_root_modules);
    KOVA_ORIENTATION::VALUE get_orientation(KOVA_DB* db, KOVA_UNFOLDED_INSTANCE instance,
                                            KOVA_BOOL_TRAIT* sector_trait);

    NODE_TYPE m_type = OTHER_TYPE;
    KOVA_DIRECTION m_dir = KOVA_DIRECTION_NONE;
    int16_t m_len = -1;
};

// Number of "No module with SECTOR trait found containing " warnings written in this process.
unsigned get_num_sector_warnings();

// One classification per non-boundary node of the graph it was built for, in a dense array
// indexed by the node's position in that graph. `find` answers `end()` for boundary nodes and
// nodes of another graph.
class WIRETYPE_CACHE {
  public:
    using const_iterator = const WIRETYPE*;
    const_iterator find(const KOVA_ROUTING_BUILDER_NODE* node) const {
        size_t k = static_cast<size_t>(node - m_first_node);
        return node >= m_first_node && k < m_present.size() && m_present[k] ? &m_types[k] : end();
    }
    const_iterator end() const { return nullptr; }
    size_t size() const { return m_size; }

  private:
    friend class WIRETYPE_FACTORY;
    const KOVA_ROUTING_BUILDER_NODE* m_first_node = nullptr;
    std::vector<WIRETYPE> m_types;
    std::vector<uint8_t> m_present;
    size_t m_size = 0;
};

// Classifies every non-boundary node of a graph once, before the per-node pass.
class WIRETYPE_FACTORY {
  public:
    WIRETYPE_FACTORY(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);
    WIRETYPE get_type(KOVA_ROUTING_BUILDER_NODE* node) const;
    KOVA_BOOL_TRAIT* get_sector_trait() const { return m_sector_trait; }

    KOVA_BOOL_TRAIT* m_sector_trait = nullptr;
    WIRETYPE_CACHE m_refined_cache;
};

// Writes the node's legacy xlow, ylow and, by node type, z, length and direction; answers
// whether the node got a location.
bool augment_node(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                  const WIRETYPE_FACTORY& factory, KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                  KOVA_ROUTING_BUILDER_NODE* node);

// The IP root's column and row plus the instance offsets; false (all 65535) without IP root.
bool get_routing_node_coords_with_default_rule(
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props, const KOVA_LEGACY_API* legacy,
    KOVA_UNFOLDED_INST_PORT port, uint16_t& x, uint16_t& y, uint16_t& z);

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL

// ---------------------------------------------------------------------------------------
// Location maps

template <class T> class X_Y_MAP_ITER;

// A dense grid of nx columns by ny rows; each cell maps (device-element type, z) to a T.
template <class T> class X_Y_MAP {
  public:
    using KEY = std::pair<KOVA_CRG_DEV_ELEMENT_ID, uint16_t>;
    struct HASH_COMBINE_TYPE_AND_Z {
        size_t operator()(const KEY& k) const {
            boost::uint64_t h = 0;
            boost::hash_detail::hash_combine_impl(
                h, static_cast<boost::uint64_t>(k.first.get_value()));
            boost::hash_detail::hash_combine_impl(h, static_cast<boost::uint64_t>(k.second));
            return static_cast<size_t>(h);
        }
    };
    struct KEY_EQUAL {
        bool operator()(const KEY& a, const KEY& b) const {
            return a.first.get_value() == b.first.get_value() && a.second == b.second;
        }
    };
    using CELL = std::unordered_map<KEY, T, HASH_COMBINE_TYPE_AND_Z, KEY_EQUAL>;
    using COLUMN = std::vector<CELL>;
    using COLUMNS = std::vector<COLUMN>;

    X_Y_MAP(uint16_t nx, uint16_t ny) {
        KOVA_ASSERT_MSG(nx >= 1, "Can't handle devices with no columns");
        m_next_index_2d_array.assign(nx, COLUMN(ny));
    }

    T& get(KOVA_CRG_DEV_ELEMENT_ID id, uint16_t x, uint16_t y, uint16_t z, bool& inserted) const {
        KOVA_ASSERT(x < m_next_index_2d_array.size() && y < m_next_index_2d_array[0].size());
        auto [it, ins] = m_next_index_2d_array[x][y].try_emplace(KEY(id, z));
        inserted = ins;
        return it->second;
    }

    X_Y_MAP_ITER<T> begin() const requires std::is_same_v<T, std::set<uint16_t>>;
    X_Y_MAP_ITER<T> end() const requires std::is_same_v<T, std::set<uint16_t>>;

  private:
    friend class X_Y_MAP_ITER<T>;
    typename COLUMN::iterator get_first_data_from_col(COLUMN& column) const {
        for (auto it = column.begin(); it != column.end(); ++it)
            if (!it->empty())
                return it;
        return column.end();
    }

    mutable COLUMNS m_next_index_2d_array;
};

// Walks every entry of a map: columns by ascending x, cells by ascending y, entries in the
// cell's own order.
template <class T> class X_Y_MAP_ITER {
  public:
    using COLUMNS = typename X_Y_MAP<T>::COLUMNS;
    using COLUMN = typename X_Y_MAP<T>::COLUMN;
    using CELL = typename X_Y_MAP<T>::CELL;
    using COLUMNS_ITER = typename COLUMNS::iterator;
    using COLUMN_ITER = typename COLUMN::iterator;
    using CELL_ITER = typename CELL::iterator;

    X_Y_MAP_ITER() = default;

    X_Y_MAP_ITER& operator++() { return incrme(); }
    X_Y_MAP_ITER& incrme() {
        ++m_entry;
        while (m_entry == m_entry_end) {
            ++m_cell;
            while (m_cell == m_cell_end) {
                ++m_column;
                if (m_column == m_columns_end)
                    return *this;
                m_cell = m_column->begin();
                m_cell_end = m_column->end();
            }
            m_entry = m_cell->begin();
            m_entry_end = m_cell->end();
        }
        return *this;
    }
    bool operator!=(const X_Y_MAP_ITER& o) const {
        return m_column != o.m_column || m_cell != o.m_cell || m_entry != o.m_entry;
    }
    bool operator==(const X_Y_MAP_ITER& o) const { return !(*this != o); }
    T& operator*() const { return m_entry->second; }
    void get_coords(KOVA_CRG_DEV_ELEMENT_ID& id, uint16_t& x, uint16_t& y, uint16_t& z) const {
        id = m_entry->first.first;
        z = m_entry->first.second;
        x = static_cast<uint16_t>(m_column - m_first_column);
        y = static_cast<uint16_t>(m_cell - m_column->begin());
    }

  protected:
    friend class X_Y_MAP<T>;
    X_Y_MAP_ITER(COLUMNS_ITER first_column, COLUMNS_ITER column, COLUMN_ITER cell, CELL_ITER entry,
                 COLUMNS_ITER columns_end, COLUMN_ITER cell_end, CELL_ITER entry_end)
        : m_first_column(first_column), m_column(column), m_cell(cell), m_entry(entry),
          m_columns_end(columns_end), m_cell_end(cell_end), m_entry_end(entry_end) {}

  private:
    COLUMNS_ITER m_first_column{};
    COLUMNS_ITER m_column{};
    COLUMN_ITER m_cell{};
    CELL_ITER m_entry{};
    COLUMNS_ITER m_columns_end{};
    COLUMN_ITER m_cell_end{};
    CELL_ITER m_entry_end{};
};

template <class T>
X_Y_MAP_ITER<T> X_Y_MAP<T>::end() const requires std::is_same_v<T, std::set<uint16_t>> {
    auto& cols = m_next_index_2d_array;
    // With no rows (or, after a move, no columns) there is no cell to stand on: `begin` finds
    // no entry either and answers this same state, so such a map iterates as empty.
    if (cols.empty() || cols.back().empty())
        return X_Y_MAP_ITER<T>(cols.begin(), cols.end(), {}, {}, cols.end(), {}, {});
    auto& last_col = cols.back();
    auto& last_cell = last_col.back();
    return X_Y_MAP_ITER<T>(cols.begin(), cols.end(), last_col.end(), last_cell.end(), cols.end(),
                           last_col.end(), last_cell.end());
}

template <class T>
X_Y_MAP_ITER<T> X_Y_MAP<T>::begin() const requires std::is_same_v<T, std::set<uint16_t>> {
    auto& cols = m_next_index_2d_array;
    for (auto col = cols.begin(); col != cols.end(); ++col) {
        auto cell = get_first_data_from_col(*col);
        if (cell != col->end())
            return X_Y_MAP_ITER<T>(cols.begin(), col, cell, cell->begin(), cols.end(), col->end(),
                                   cell->end());
    }
    return end();
}

// ---------------------------------------------------------------------------------------
// Index handlers

// A handler gives a node an i index or declines it.
class KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    virtual ~KOVA_CRG_LEGACY_I_ASSIGNER_BASE() = default;
    virtual bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_CRG_DEV_ELEMENT_ID type,
                                  uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const = 0;
};

// Asks its handlers in the order they were added; the first that handles the node wins.
class KOVA_CRG_LEGACY_I_ASSIGNER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    KOVA_CRG_LEGACY_I_ASSIGNER(const KOVA_DB* db, bool must_handle);
    void add_handler(std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE>&& handler);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_CRG_DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

  private:
    std::vector<std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE>> m_handlers;
    bool m_must_handle;
};

// Numbers nodes 0, 1, 2, ... per (type, x, y, z) in the order asked. Not for concurrent use.
class KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    static KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM create_for_test(KOVA_DB* db);
    static void create_for_test(KOVA_CRG_LEGACY_I_ASSIGNER& chain, KOVA_DB* db);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_CRG_DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

  protected:
    explicit KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(const KOVA_DB* db);
    uint16_t& get_ref_to_last_index(const KOVA_UNFOLDED_INST_PORT& port,
                                    KOVA_CRG_DEV_ELEMENT_ID type, uint16_t x, uint16_t y,
                                    uint16_t z) const;

    mutable X_Y_MAP<uint16_t> m_next_index_map;
};

// The port's fixed BLC re-index (minus the port's "OSPREL_I_INDEX_SUBTRACTOR"), for ports of
// block modules.
class KOVA_CRG_BLC_I_INDEXER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    KOVA_CRG_BLC_I_INDEXER(const KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_CRG_DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;
    static void create_for_test(KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                                KOVA_CRG_LEGACY_I_ASSIGNER& chain);

  private:
    KOVA_INT_TRAIT* m_subtractor_trait = nullptr;
    std::vector<KOVA_CRG_DEV_ELEMENT_ID> m_hipi_mux_types;
};

// The "BLC_RE_INDEX" of a mux instance (minus its "OSPREL_I_INDEX_SUBTRACTOR") for every output
// port of the instance.
class KOVA_CRG_BLC_MUX_INSTANCE_INDEXER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    explicit KOVA_CRG_BLC_MUX_INSTANCE_INDEXER(KOVA_DB* db);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_CRG_DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

  private:
    KOVA_INT_TRAIT* m_subtractor_trait = nullptr;
    KOVA_INT_TRAIT* m_re_index_trait = nullptr;
};
