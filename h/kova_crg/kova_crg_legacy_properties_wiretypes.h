// Legacy properties of routing nodes: node classification by wire type, the wire-type cache and
// the coordinate rules that place a node by its classification.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_crg/kova_crg_legacy_properties_offsets.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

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

// Each node type's name, as reports and dumps spell it: the enumerator's own name; null for a
// value that is no node type.
constexpr const char* node_type_name(int32_t type) {
    constexpr const char* NAMES[] = {"OTHER_TYPE",      "BOUNDARY_UPPER_TYPE", "LEAF_TOP_TYPE",
                                     "HIPI_TYPE",       "NO_IP_ROOT_TYPE",     "LEIM_TYPE",
                                     "LIM_TYPE",        "H_WIRE_TYPE",         "ROWCLK_TYPE",
                                     "V_WIRE_TYPE"};
    static_assert(std::size(NAMES) == V_WIRE_TYPE + 1, "a name for every node type");
    return type >= 0 && type <= V_WIRE_TYPE ? NAMES[type] : nullptr;
}

class WIRETYPE_FACTORY;
struct SECTOR_MISSES;

// The classification of one node: node type, direction and length (-1: none).
class KOVA_CRG_EXPORT WIRETYPE {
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
             KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node, bool has_ip_root_modules,
             SECTOR_MISSES* misses);

    static NODE_TYPE get_node_type(const std::string& type_string);
    // A node outside every sector is added to `misses` when given, else warned about at once.
    void refine(KOVA_BOOL_TRAIT* sector_trait, KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node,
                KOVA_STRING_TRAIT* type_trait, bool has_ip_root_modules,
                SECTOR_MISSES* misses = nullptr);
    KOVA_ORIENTATION::VALUE get_orientation(KOVA_DB* db, KOVA_UNFOLDED_INSTANCE instance,
                                            KOVA_BOOL_TRAIT* sector_trait,
                                            SECTOR_MISSES* misses = nullptr);

    NODE_TYPE m_type = OTHER_TYPE;
    KOVA_DIRECTION m_dir = KOVA_DIRECTION_NONE;
    int16_t m_len = -1;
};

// Number of "No module with SECTOR trait found containing " warnings written in this process.
KOVA_CRG_EXPORT unsigned get_num_sector_warnings();

// One classification per non-boundary node of the graph it was built for, in a dense array
// indexed by the node's position in that graph. `find` answers `end()` for boundary nodes and
// nodes of another graph.
//
// Its arrays are filled by the factory in parallel: their pages are touched in parallel as they
// are allocated, and an element made by a resize is left unconstructed until the task of its
// node writes it (every element is written once, by that task).
template <class T> struct WIRETYPE_CACHE_ALLOCATOR : KOVA_ROUTING::FILL_ALLOCATOR<T> {
    WIRETYPE_CACHE_ALLOCATOR() = default;
    template <class U> WIRETYPE_CACHE_ALLOCATOR(const WIRETYPE_CACHE_ALLOCATOR<U>&) {}
    using KOVA_ROUTING::FILL_ALLOCATOR<T>::construct;
    template <class U> void construct(U*) noexcept {}
};

class KOVA_CRG_EXPORT WIRETYPE_CACHE {
  public:
    using const_iterator = const WIRETYPE*;
    const_iterator find(const KOVA_ROUTING_BUILDER_NODE* node) const {
        size_t k = static_cast<size_t>(node - m_first_node);
        return node >= m_first_node && k < m_present.size() && m_present[k] ? &m_types[k] : end();
    }
    // The classification of the graph's node at position k, `end()` for a boundary node.
    const_iterator at(size_t k) const {
        return k < m_present.size() && m_present[k] ? &m_types[k] : end();
    }
    const_iterator end() const { return nullptr; }
    size_t size() const { return m_size; }
    // Whether this is the classification of `graph`: then, once its factory is built, every
    // non-boundary node of `graph` has one.
    bool classifies(const KOVA_ROUTING_BUILDER_GRAPH* graph) const {
        return m_present.size() == graph->get_num_nodes() &&
               (m_present.empty() || m_first_node == graph->get_node(0));
    }

  private:
    friend class WIRETYPE_FACTORY;
    const KOVA_ROUTING_BUILDER_NODE* m_first_node = nullptr;
    std::vector<WIRETYPE, WIRETYPE_CACHE_ALLOCATOR<WIRETYPE>> m_types;
    std::vector<uint8_t, WIRETYPE_CACHE_ALLOCATOR<uint8_t>> m_present;
    size_t m_size = 0;
};

// Classifies every non-boundary node of a graph once, before the per-node pass, in parallel
// over the graph's node range. Its sector warnings and its first failure are those of one
// classification of the nodes in graph order, and are written or raised on the calling thread.
class KOVA_CRG_EXPORT WIRETYPE_FACTORY {
  public:
    WIRETYPE_FACTORY(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);
    WIRETYPE get_type(KOVA_ROUTING_BUILDER_NODE* node) const;
    // The node type a wire type's text gives a node before the node's position refines it.
    static NODE_TYPE get_node_type_of_wire_type(const KOVA_WIRE_TYPE* wire_type);
    KOVA_BOOL_TRAIT* get_sector_trait() const { return m_sector_trait; }

    KOVA_BOOL_TRAIT* m_sector_trait = nullptr;
    WIRETYPE_CACHE m_refined_cache;
};

// Writes the node's legacy xlow, ylow and, by node type, z, length and direction; answers
// whether the node got a location.
KOVA_CRG_EXPORT bool augment_node(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                                  const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                                  const KOVA_LEGACY_API* legacy, KOVA_ROUTING_BUILDER_NODE* node);

// The IP root's column and row plus the instance offsets; false (all 65535) without IP root.
KOVA_CRG_EXPORT bool get_routing_node_coords_with_default_rule(
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props, const KOVA_LEGACY_API* legacy,
    KOVA_UNFOLDED_INST_PORT port, uint16_t& x, uint16_t& y, uint16_t& z);

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL
