// Legacy properties of routing nodes: the LAB-line indexer and its two containers.
//
// A LAB line is a routing node of one device-element type ("LAB_LINE") that feeds nodes (LIMs)
// of a logic block. Every instance of a block module must number its LAB lines alike, so a LAB
// line is described by its pattern, the sorted i indices of the nodes it feeds. Each distinct
// pattern of a block module gets an identifier (the pattern storage); every block location
// counts its LAB lines per pattern identifier, and when all locations of a block module agree
// the LAB lines of one location are numbered pattern by pattern, smallest identifier first (the
// counts by location). The LAB lines of a block module whose locations disagree are declined.
//
// An object is used from one thread; the const `get_i_if_handled` and `get_id_for` advance
// counters of their own. The indexer's constructor reads the graph in parallel (finding the LAB
// lines, and without an assigner gathering their patterns, numbering them and counting them by
// location) and gives the same identifiers and counts as counting in graph order would.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_crg/kova_crg_legacy_properties_index_handlers.h"
#include "kova_crg/kova_crg_legacy_properties_offsets.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The identifiers of the distinct LAB-line patterns of one block module: 0, 1, 2, ... in order
// of first appearance. A pattern is kept sorted ascending; repeated indices count.
class KOVA_CRG_EXPORT KOVA_CRG_LABLINE_PATTERN_STORAGE {
  public:
    using PATTERN = std::vector<uint16_t>;

    // Sorts `pattern` in place and answers its identifier, storing it when new.
    uint16_t store_index_for_pattern(PATTERN& pattern);
    uint16_t get_num_patterns() const;
    // Whether it holds as many patterns as identifiers can name, so that every later
    // `store_index_for_pattern` fails, for a known pattern too.
    bool is_full() const { return m_pattern_ids.size() >= KOVA_LEGACY::ILLEGAL_INDEX; }
    // One info line per pattern, in identifier order: prefix, "ID: <id> -->" and the indices.
    void print_patterns(const std::string& prefix) const;

  private:
    struct PATTERN_HASH {
        size_t operator()(const PATTERN& pattern) const;
    };

    void print_details(const std::string& prefix, uint16_t id) const;
    void print_pattern(const std::string& prefix, const PATTERN& pattern) const;

    std::unordered_map<PATTERN, uint16_t, PATTERN_HASH> m_pattern_ids;
};

// Per block location (column, row) of an nx by ny grid: how many LAB lines of each pattern
// identifier it holds, then the i ranges handed out there. Call order:
// `indicate_module_using_index` for every LAB line, `finalize` once, then `get_id_for` as LAB lines
// are numbered. A location outside the grid fails an assertion.
class KOVA_CRG_EXPORT KOVA_CRG_LABLINE_COUNTS_BY_LOCATION {
  public:
    struct N_USES {
        uint16_t m_total_count = 0; // LAB lines of this pattern at this location
        uint16_t m_begin_index = 0; // first i of the pattern's range here
        uint16_t m_cur_index = 0;   // next i to hand out
        bool operator==(const N_USES& o) const = default;
    };
    struct LOCATION_MAP {
        // By pattern identifier, ascending: a flat sorted vector, a handful of entries.
        std::vector<std::pair<uint16_t, N_USES>> m_map;
        KOVA_MODULE* m_module = nullptr;  // the block module counted here
        int32_t m_line_x = -1;            // xlow and ylow of the LAB lines counted here
        int32_t m_line_y = -1;
        bool m_same_line_location = true; // false once a line elsewhere was counted here
        bool m_valid = false;             // true once `finalize` gave this location ranges
    };

    KOVA_CRG_LABLINE_COUNTS_BY_LOCATION(int32_t nx, int32_t ny);

    // Counts one LAB line at xlow x, ylow y, feeding the block of `module` at (column, row).
    void indicate_module_using_index(KOVA_MODULE* module, int32_t x, int32_t y, int32_t column,
                                     int32_t row, uint16_t identifier);
    // One LAB line to count: what `indicate_module_using_index` takes.
    struct COUNTED_LINE {
        KOVA_MODULE* module;
        int32_t x, y;
        uint32_t column, row;
        uint16_t identifier;
    };
    // Counts the lines of `parts` (each part's in order, part after part: graph order) as
    // `indicate_module_using_index` called for each in turn would, location by location in
    // parallel; the parts are emptied. Answers false, having counted nothing, where those calls
    // would fail an assertion (a location outside the grid, two block modules at one location):
    // the caller then counts one line after the other and meets that failure where it lies.
    KOVA_CRG_HIDDEN bool count_lines(std::vector<std::vector<COUNTED_LINE>>& parts);
    // Reports every block module as consistent or not and gives the locations of the
    // consistent ones their ranges.
    void finalize();
    // `count` LAB lines of one pattern asked for at a location.
    struct DEMAND {
        uint32_t column = 0, row = 0;
        uint16_t identifier = 0;
        uint32_t count = 0;
    };
    // The first i of each demand's range, as `count` calls of `get_id_for` in a row would hand
    // them out (65535 at a location without ranges), the demands being distinct pairs of
    // location and pattern. Answers false, changing nothing, where those calls would fail an
    // assertion or run out of indices: the caller then asks one line after the other.
    KOVA_CRG_HIDDEN bool take_index_ranges(const std::vector<DEMAND>& demands,
                                           std::vector<uint16_t>& first) const;
    // The next i of the pattern at (column, row), or 65535 at a location without ranges.
    uint16_t get_id_for(int32_t column, int32_t row, uint16_t identifier) const;
    // One info line per location that counted a LAB line, in grid order.
    void print_results() const;

    // The block modules `finalize` reported as consistent and as inconsistent (0 before it ran).
    uint32_t get_num_consistent_modules() const { return m_num_consistent_modules; }
    uint32_t get_num_inconsistent_modules() const { return m_num_inconsistent_modules; }

  private:
    LOCATION_MAP& location(int32_t column, int32_t row) const;

    int32_t m_nx = 0;
    int32_t m_ny = 0;
    uint32_t m_num_consistent_modules = 0;
    uint32_t m_num_inconsistent_modules = 0;
    // Column by column, row by row within a column: index column * ny + row.
    mutable std::vector<LOCATION_MAP> m_locations;
};

// Gives LAB lines their i: a LAB line's place among the LAB lines of its block location ordered
// by pattern identifier. All counting happens in the constructor; the x, y and z arguments of
// `get_i_if_handled` are not used (the location is the recorded block's).
class KOVA_CRG_EXPORT KOVA_CRG_LABLINE_I_INDEXER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    // `assigner` (may be null) is asked for fed nodes that have no i yet.
    KOVA_CRG_LABLINE_I_INDEXER(const KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH* graph,
                               const KOVA_CRG_LEGACY_DEV_ELEMENTS* dev_elements,
                               const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* assigner,
                               const std::string& type_name);

    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;
    // The patterns of every block module, then the counts by location.
    void print_stats() const;
    // For the parallel ask: whether `get_i_if_handled` would number the LAB line at `port` of
    // type `type`, and then the block location and pattern it would number it by; the ranges
    // are taken from `get_counts_by_location`. Only reads the indexer.
    KOVA_CRG_HIDDEN bool find_pattern_of(const KOVA_UNFOLDED_INST_PORT& port,
                                         KOVA_LEGACY::DEV_ELEMENT_ID type, uint32_t& column,
                                         uint32_t& row, uint16_t& identifier) const;
    const KOVA_CRG_LABLINE_COUNTS_BY_LOCATION& get_counts_by_location() const {
        return m_counts_by_location;
    }

    // What the constructor counted: the LAB lines (nodes of the type, boundary nodes aside), and
    // the block modules it reported as consistent and as inconsistent.
    uint64_t get_num_lab_lines() const { return m_num_lab_lines; }
    uint32_t get_num_consistent_block_modules() const {
        return m_counts_by_location.get_num_consistent_modules();
    }
    uint32_t get_num_inconsistent_block_modules() const {
        return m_counts_by_location.get_num_inconsistent_modules();
    }

    static void create_for_test(KOVA_CRG_LEGACY_I_ASSIGNER& chain, const KOVA_DB* db,
                                const KOVA_ROUTING_BUILDER_GRAPH* graph,
                                const KOVA_CRG_LEGACY_DEV_ELEMENTS* dev_elements,
                                const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* assigner,
                                const std::string& type_name);

  private:
    struct LAB_LINE {
        const KOVA_INST_PORT* m_inst_port = nullptr; // the LAB line's port, with
        uint32_t m_occurrence = 0;                   // the occurrence of its instance
        uint16_t m_bcol = 0, m_brow = 0;             // the location of the block it feeds
        uint16_t m_pattern_id = 0;
    };

    void count_patterns();
    // Groups the recorded LAB lines by occurrence, keeping the order they were recorded in.
    void index_lab_lines();
    const LAB_LINE* find_lab_line(const KOVA_UNFOLDED_INST_PORT& port) const;
    void create_and_index_pattern_for_lim(const KOVA_ROUTING_BUILDER_NODE* node);
    KOVA_UNFOLDED_INSTANCE create_pattern_for_lim(const KOVA_ROUTING_BUILDER_NODE* node);
    // `create_pattern_for_lim` into `pattern` (appended, unsorted) without changing the indexer;
    // false where that would fail (fed nodes in two blocks). Needs no assigner.
    bool gather_pattern(const KOVA_ROUTING_BUILDER_NODE* node,
                        KOVA_CRG_LABLINE_PATTERN_STORAGE::PATTERN& pattern,
                        KOVA_UNFOLDED_INSTANCE& ip_root) const;
    // Counts the LAB lines at `positions` (graph order) with their patterns gathered in parallel.
    void count_patterns_in_parallel(const std::vector<uint32_t>& positions);
    bool get_i_index_for_unf_inst_port(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& i,
                                       KOVA_UNFOLDED_INSTANCE& ip_root) const;
    uint32_t get_num_fanout(const KOVA_ROUTING_BUILDER_NODE* node) const;

    const KOVA_DB* m_db;
    const KOVA_ROUTING_BUILDER_GRAPH* m_graph;
    const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* m_assigner;
    KOVA_CRG_LABLINE_PATTERN_STORAGE::PATTERN m_pattern;
    std::unordered_map<KOVA_MODULE*, KOVA_CRG_LABLINE_PATTERN_STORAGE> m_pattern_storages;
    KOVA_CRG_LABLINE_COUNTS_BY_LOCATION m_counts_by_location;
    // The recorded LAB lines grouped by the occurrence of their instance: those of occurrence k
    // are m_lab_lines[m_first_lab_line[k]] up to m_lab_lines[m_first_lab_line[k + 1]], in the
    // order they were recorded (a port recorded twice is found with its first record). A dense
    // table by occurrence: a lookup reads one slot and the few lines of one instance.
    std::vector<LAB_LINE, KOVA_CRG_UNINITIALIZED_ALLOCATOR<LAB_LINE>> m_lab_lines;
    KOVA_ROUTING::FILL_VECTOR<uint32_t> m_first_lab_line;
    const KOVA_LEGACY_API* m_legacy_api;
    KOVA_CRG_NODE_TYPE_EVALUATOR m_type_evaluator;
    uint64_t m_num_lab_lines = 0;
};
