// Legacy properties of routing nodes: the last index handler of the augmentation, which numbers
// the nodes that still have no i after the indices already in the graph, and the search for
// dangling BLC ports whose indices explain holes in that numbering.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_crg/kova_crg_legacy_properties_index_handlers.h"
#include "kova_crg/kova_crg_legacy_properties_location_maps.h"
#include "kova_crg/kova_crg_legacy_properties_offsets.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct KOVA_CRG_GAP_FINDER_TEST_ACCESS;

// Numbers the nodes that no earlier handler took, like the default algorithm, with three
// differences:
// - at each (type, x, y, z) numbering continues one above the highest i the graph already holds
//   there, so new indices never collide with those of earlier handlers;
// - while learning the indices in use it reports every hole in a key's sequence on the info
//   stream, once per (type, expected, found), unless dangling BLC ports of that key account for
//   every missing index;
// - a key holds at most `m_max_nodes_per_type_xyz` indices: a node beyond that moves to an
//   alternate type named after its own with a number appended ("X1", "X2", ...), created in the
//   catalogue when absent, and its instance port's "ELEMENT_TYPE" is set to that name.
// `get_i_if_handled` takes every node and changes counters, the catalogue and port traits although
// it is const: one object must only be used from one thread.
class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER
    : public KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM {
  public:
    // Runs the dangling-port search, then (unless `skip_used_index_scan`) learns the indices in
    // use, reports the holes and sets the counters. With `skip_used_index_scan` every key starts
    // at 0 and the BLC indexer is released.
    KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER(
        KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
        const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
        KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, bool skip_used_index_scan);

    // Always handles the node.
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

    void set_max_nodes_per_type_xyz(uint16_t max_nodes) { m_max_nodes_per_type_xyz = max_nodes; }

    // A key and how many nodes are to be numbered there.
    struct KEY_DEMAND {
        KOVA_LEGACY::DEV_ELEMENT_ID type;
        uint16_t x = 0, y = 0, z = 0;
        uint32_t count = 0;
    };
    // When every key of `demands` (each at most once, in the grid, ascending by x, y, type and
    // z) has room for its count,
    // hands out the indices that many calls of `get_i_if_handled` in a row would, puts the
    // first of each key's range into `first` and answers true. Otherwise no counter moves and
    // the answer is false: the nodes are then to be asked one by one, which moves those beyond
    // a full key to alternate types.
    KOVA_CRG_HIDDEN bool take_index_ranges(const std::vector<KEY_DEMAND>& demands,
                                           std::vector<uint16_t>& first) const;

    // The hole report lines the constructor wrote.
    uint64_t get_num_gaps_reported() const { return m_num_gaps_reported; }
    // The nodes `get_i_if_handled` has moved to an alternate type so far.
    uint64_t get_num_alternate_type_moves() const { return m_num_alternate_type_moves; }

  private:
    friend struct ::KOVA_CRG_GAP_FINDER_TEST_ACCESS;

    bool get_index_for(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                       uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const;
    bool get_valid_index(uint16_t& counter, uint16_t& i) const;
    bool try_to_add_a_new_index_for_name(std::string name, const KOVA_UNFOLDED_INST_PORT& port,
                                         uint16_t x, uint16_t y, uint16_t z, uint16_t& i,
                                         KOVA_LEGACY::DEV_ELEMENT_ID& alternate_type,
                                         bool& found_good_adder) const;
    void set_trait_on_port(const KOVA_UNFOLDED_INST_PORT& port,
                           KOVA_LEGACY::DEV_ELEMENT_ID type) const;
    // The next index of (type, x, y, z): 0 for a key never used. A place outside the grid fails
    // as the default algorithm's location map does.
    uint16_t& counter_for(KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t x, uint16_t y,
                          uint16_t z) const;
    // The position of `key` among the ascending keys, or ~size_t(0).
    size_t find_kept_counter(uint64_t key) const;
    // m_cell_first from the ascending keys.
    void index_cells() const;
    // The keys of `demands` that `slot` marks as without a counter (~size_t(0)) join the
    // ascending keys, each counter set to its key's `first` plus its count; every cell merged on
    // its own, in parallel.
    KOVA_CRG_HIDDEN void add_counters(const std::vector<KEY_DEMAND>& demands,
                                      const KOVA_ROUTING::FILL_VECTOR<size_t>& slot,
                                      const std::vector<uint16_t>& first) const;
    uint64_t counter_key(KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t x, uint16_t y,
                         uint16_t z) const {
        return (static_cast<uint64_t>(x) * m_ny + y) << 32 |
               static_cast<uint64_t>(type.get_value()) << 16 | z;
    }
    // Reports the node and every other node with the same type, place, z and i, then stops the
    // run.
    [[noreturn]] void debug_duplicate_graph_node(KOVA_ROUTING_BUILDER_GRAPH* graph,
                                                 const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
                                                 KOVA_ROUTING_BUILDER_NODE* node);

    KOVA_INT_TRAIT* m_zoffset_trait = nullptr;
    const KOVA_LEGACY_API* m_legacy_api = nullptr;
    std::shared_ptr<KOVA_CRG_BLC_I_INDEXER> m_blc_indexer;
    KOVA_CRG_LEGACY_DEV_ELEMENTS* m_dev_elements = nullptr;
    // For a type whose keys overflowed: the alternate type last found to have room.
    mutable std::unordered_map<KOVA_LEGACY::DEV_ELEMENT_ID, KOVA_LEGACY::DEV_ELEMENT_ID>
        m_alternate_types;
    KOVA_STRING_TRAIT* m_port_override_trait = nullptr;
    // The next index of every key, in two parts: keys (cell << 32 | type << 16 | z, the cell
    // being x * ny + y) ascending with their counters side by side, for the keys in use and
    // those numbered in bulk; and the default algorithm's location map for keys first asked for
    // one by one (m_counters_outside once there is one).
    uint16_t m_nx = 0, m_ny = 0;
    mutable KOVA_ROUTING::FILL_VECTOR<uint64_t> m_counter_keys;
    mutable KOVA_ROUTING::FILL_VECTOR<uint16_t> m_counters;
    // The ascending keys of cell c are those from m_cell_first[c] up to m_cell_first[c + 1].
    mutable KOVA_ROUTING::FILL_VECTOR<uint32_t> m_cell_first;
    mutable bool m_counters_outside = false;
    uint16_t m_max_nodes_per_type_xyz = 32768;
    uint64_t m_num_gaps_reported = 0;
    mutable uint64_t m_num_alternate_type_moves = 0;
};

// Ports that carry a BLC re-index but connect to nothing, neither outside their instance nor
// inside, never become nodes of the builder graph: the i the BLC indexer would give them is
// missing from the numbering of their (type, x, y, z). The search records that i, per type and
// place, in a map of index sets (the dangling-port map).
namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS {

using DANGLING_PORT_MAP = X_Y_MAP<std::set<uint16_t>>;

// Searches every instance under the netlist top.
KOVA_CRG_EXPORT void top_level_search(KOVA_DB* db,
                                      const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                                      const KOVA_CRG_BLC_I_INDEXER& blc_indexer,
                                      KOVA_INT_TRAIT* zoffset_trait,
                                      const KOVA_LEGACY_API* legacy_api,
                                      const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
                                      KOVA_VIEW_TYPE_RANK& rank, DANGLING_PORT_MAP& dangling_ports);

// Searches one instance and the instances below it. Instances with an instance header, and IP
// roots in a spare row, are skipped with their subtrees; below the first IP root of a path
// (`inside_flagged_module`) the walk only goes through block modules.
KOVA_CRG_EXPORT void search(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                            const KOVA_CRG_BLC_I_INDEXER& blc_indexer,
                            KOVA_INT_TRAIT* zoffset_trait, const KOVA_LEGACY_API* legacy_api,
                            const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
                            KOVA_VIEW_TYPE_RANK& rank, KOVA_UNFOLDED_INSTANCE instance,
                            DANGLING_PORT_MAP& dangling_ports, bool inside_flagged_module);

// No net on the instance port outside and none on its module's port (resolved through the rank)
// inside.
KOVA_CRG_EXPORT bool is_dangling_node(KOVA_VIEW_TYPE_RANK& rank,
                                      const KOVA_UNFOLDED_INST_PORT& port);

} // namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS
