// LAB-line indexer: patterns of the nodes a LAB line feeds, their identifiers per block module,
// their counts per block location and the i indices handed out from them.
//
// The indexer finds the LAB lines among the nodes of the builder graph in parallel, block by
// block, and, without an assigner, gathers their sorted patterns in parallel too; the patterns
// are then stored and counted on the calling thread in graph order, which gives a block
// module's patterns their identifiers. A pattern is copied only when it is new to its module. The
// recorded LAB lines sit in one array, grouped by the occurrence of their instance once the walk is
// done, so that asking for a port reads one slot of a table by occurrence instead of a hash map
// keyed by port. Reports walk modules in database order (module id) and patterns in identifier
// order, so they read the same from run to run.
#include "kova_crg/kova_crg_legacy_properties_labline.h"

#include "kova_crg/kova_crg_legacy_properties_location_maps.h"
#include "kova_crg_legacy_properties_scan.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <utility>

namespace {

// Null first, then by module id: the order modules were made in.
bool module_before(const KOVA_MODULE* a, const KOVA_MODULE* b) {
    if (!a || !b)
        return !a && b;
    return a->get_id() < b->get_id();
}

std::string module_name(const KOVA_MODULE* module) {
    return module->get_name(KOVA_NAME_STYLE());
}

using LOCATION_MAP = KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::LOCATION_MAP;
using N_USES = KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::N_USES;

bool identifier_before(const std::pair<uint16_t, N_USES>& entry, uint16_t identifier) {
    return entry.first < identifier;
}

// The entry of `identifier` at a location, made (with no uses) when it has none.
N_USES& entry(LOCATION_MAP& map, uint16_t identifier) {
    auto it = std::lower_bound(map.m_map.begin(), map.m_map.end(), identifier, identifier_before);
    if (it == map.m_map.end() || it->first != identifier)
        it = map.m_map.insert(it, {identifier, N_USES()});
    return it->second;
}

// The entry of `identifier` at a location, or the end of its entries.
auto find_entry(LOCATION_MAP& map, uint16_t identifier) {
    auto it = std::lower_bound(map.m_map.begin(), map.m_map.end(), identifier, identifier_before);
    return it == map.m_map.end() || it->first != identifier ? map.m_map.end() : it;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Pattern storage

size_t KOVA_CRG_LABLINE_PATTERN_STORAGE::PATTERN_HASH::operator()(const PATTERN& pattern) const {
    uint64_t h = kova_crg_hash_combine_64(0, pattern.size());
    for (uint16_t index : pattern)
        h = kova_crg_hash_combine_64(h, index);
    return static_cast<size_t>(h);
}

uint16_t KOVA_CRG_LABLINE_PATTERN_STORAGE::store_index_for_pattern(PATTERN& pattern) {
    std::sort(pattern.begin(), pattern.end());
    const size_t size = m_pattern_ids.size();
    KOVA_ASSERT(size < KOVA_LEGACY::ILLEGAL_INDEX);
    const auto it = m_pattern_ids.find(pattern);
    if (it != m_pattern_ids.end())
        return it->second;
    const uint16_t id = static_cast<uint16_t>(size);
    m_pattern_ids.emplace(pattern, id);
    return id;
}

uint16_t KOVA_CRG_LABLINE_PATTERN_STORAGE::get_num_patterns() const {
    const size_t size = m_pattern_ids.size();
    KOVA_ASSERT(size < KOVA_LEGACY::ILLEGAL_INDEX);
    return static_cast<uint16_t>(size);
}

void KOVA_CRG_LABLINE_PATTERN_STORAGE::print_patterns(const std::string& prefix) const {
    // Identifiers are 0 .. n-1, one per pattern.
    std::vector<const PATTERN*> by_id(m_pattern_ids.size(), nullptr);
    for (const auto& [pattern, id] : m_pattern_ids)
        by_id[id] = &pattern;
    for (size_t id = 0; id < by_id.size(); ++id) {
        print_details(prefix, static_cast<uint16_t>(id));
        print_pattern(prefix, *by_id[id]);
        KOVA_REPORT::info(0) << std::endl;
    }
}

void KOVA_CRG_LABLINE_PATTERN_STORAGE::print_details(const std::string& prefix, uint16_t id) const {
    KOVA_REPORT::info(0) << prefix << "ID: " << id << " ";
}

void KOVA_CRG_LABLINE_PATTERN_STORAGE::print_pattern(const std::string& /*prefix*/,
                                                     const PATTERN& pattern) const {
    std::ostream& out = KOVA_REPORT::info(0);
    out << "-->";
    for (uint16_t index : pattern)
        out << index << " ";
}

// ---------------------------------------------------------------------------------------
// Counts by location

KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::KOVA_CRG_LABLINE_COUNTS_BY_LOCATION(int32_t nx, int32_t ny)
    : m_nx(nx), m_ny(ny) {
    KOVA_ASSERT_MSG(nx >= 0 && ny >= 0, "No grid of %d columns by %d rows", nx, ny);
    m_locations.resize(static_cast<size_t>(nx) * static_cast<size_t>(ny));
}

KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::LOCATION_MAP&
KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::location(int32_t column, int32_t row) const {
    KOVA_ASSERT_MSG(column >= 0 && column < m_nx && row >= 0 && row < m_ny,
                    "Block location (%d, %d) is outside the grid of %d columns by %d rows", column,
                    row, m_nx, m_ny);
    return m_locations[static_cast<size_t>(column) * static_cast<size_t>(m_ny) +
                       static_cast<size_t>(row)];
}

void KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::indicate_module_using_index(KOVA_MODULE* module,
                                                                      int32_t x, int32_t y,
                                                                      int32_t column, int32_t row,
                                                                      uint16_t identifier) {
    LOCATION_MAP& map = location(column, row);
    if (!map.m_same_line_location)
        return;
    if (!map.m_module)
        map.m_module = module;
    KOVA_ASSERT(map.m_module == module);
    if ((map.m_line_x == -1 || map.m_line_x == x) && (map.m_line_y == -1 || map.m_line_y == y)) {
        map.m_line_x = x;
        map.m_line_y = y;
        ++entry(map, identifier).m_total_count;
    } else {
        // LAB lines from two places feed this block: it cannot be numbered like the others.
        map.m_same_line_location = false;
    }
}

bool KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::count_lines(std::vector<std::vector<COUNTED_LINE>>& parts) {
    std::atomic<bool> outside{false};
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, parts.size(), 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t p = range.begin(); p != range.end(); ++p)
                                   for (const COUNTED_LINE& line : parts[p])
                                       if (line.column >= static_cast<uint32_t>(m_nx) ||
                                           line.row >= static_cast<uint32_t>(m_ny))
                                           outside.store(true, std::memory_order_relaxed);
                           });
    if (outside.load())
        return false;
    // Each location's lines in graph order, then each location on its own: the calls for one
    // location depend on nothing else.
    const size_t num_cells = m_locations.size();
    std::vector<uint32_t> cell_begin;
    const size_t ny = static_cast<size_t>(m_ny);
    const auto lines = KOVA_CRG_NODE_SCAN::sort_by_cell(
        parts, num_cells,
        [ny](const COUNTED_LINE& line) { return size_t{line.column} * ny + line.row; },
        cell_begin);
    // The calls for the lines of one location, on a copy of its state unless `apply`; false
    // where one of them would fail the assertion of one module per location.
    auto count_cell = [&](size_t cell, std::vector<uint16_t>& identifiers, bool apply) {
        LOCATION_MAP copy;
        LOCATION_MAP& map = apply ? m_locations[cell] : copy;
        if (!apply) {
            map.m_module = m_locations[cell].m_module;
            map.m_line_x = m_locations[cell].m_line_x;
            map.m_line_y = m_locations[cell].m_line_y;
            map.m_same_line_location = m_locations[cell].m_same_line_location;
        }
        identifiers.clear();
        for (uint32_t k = cell_begin[cell]; k < cell_begin[cell + 1]; ++k) {
            const COUNTED_LINE& line = lines[k];
            if (!map.m_same_line_location)
                break;
            if (!map.m_module)
                map.m_module = line.module;
            if (map.m_module != line.module)
                return false;
            if ((map.m_line_x == -1 || map.m_line_x == line.x) &&
                (map.m_line_y == -1 || map.m_line_y == line.y)) {
                map.m_line_x = line.x;
                map.m_line_y = line.y;
                identifiers.push_back(line.identifier);
            } else {
                map.m_same_line_location = false;
            }
        }
        if (!apply || identifiers.empty())
            return true;
        std::sort(identifiers.begin(), identifiers.end());
        for (size_t k = 0; k < identifiers.size();) {
            size_t end = k + 1;
            while (end < identifiers.size() && identifiers[end] == identifiers[k])
                ++end;
            N_USES& uses = entry(map, identifiers[k]);
            uses.m_total_count = static_cast<uint16_t>(uses.m_total_count + (end - k));
            k = end;
        }
        return true;
    };
    std::atomic<bool> fails{false};
    for (const bool apply : {false, true}) {
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_cells, 256),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                                   std::vector<uint16_t> identifiers;
                                   for (size_t cell = range.begin(); cell != range.end(); ++cell)
                                       if (cell_begin[cell] != cell_begin[cell + 1] &&
                                           !count_cell(cell, identifiers, apply))
                                           fails.store(true, std::memory_order_relaxed);
                               });
        if (fails.load())
            return false;
    }
    return true;
}

bool KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::take_index_ranges(const std::vector<DEMAND>& demands,
                                                            std::vector<uint16_t>& first) const {
    // As `get_id_for` would: a location without ranges hands out nothing; elsewhere the
    // pattern's entry exists and holds room for every line asked, below 65535.
    first.assign(demands.size(), KOVA_LEGACY::ILLEGAL_INDEX);
    std::atomic<bool> fails{false};
    for (const bool apply : {false, true}) {
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, demands.size(), 1024),
            [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                for (size_t k = range.begin(); k != range.end(); ++k) {
                    const DEMAND& d = demands[k];
                    if (d.column >= static_cast<uint32_t>(m_nx) ||
                        d.row >= static_cast<uint32_t>(m_ny)) {
                        fails.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    LOCATION_MAP& map = location(static_cast<int32_t>(d.column),
                                                 static_cast<int32_t>(d.row));
                    if (!map.m_valid)
                        continue;
                    const auto found = find_entry(map, d.identifier);
                    if (found == map.m_map.end()) {
                        fails.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    N_USES* uses = &found->second;
                    const uint32_t next = uint32_t{uses->m_cur_index} + d.count;
                    if (next > uint32_t{uses->m_begin_index} + uses->m_total_count ||
                        next >= KOVA_LEGACY::ILLEGAL_INDEX) {
                        fails.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    if (apply) {
                        first[k] = uses->m_cur_index;
                        uses->m_cur_index = static_cast<uint16_t>(next);
                    }
                }
            });
        if (fails.load())
            return false;
    }
    return true;
}

void KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::finalize() {
    m_num_consistent_modules = 0;
    m_num_inconsistent_modules = 0;
    struct MODULE_STATE {
        const LOCATION_MAP* reference = nullptr;
        bool has_lab_lines = false;
        bool inconsistent = false;
    };
    std::unordered_map<const KOVA_MODULE*, MODULE_STATE> modules;

    // Neighbouring locations mostly hold one module: the last state found is tried first.
    const KOVA_MODULE* last_module = nullptr;
    MODULE_STATE* last_state = nullptr;
    for (const LOCATION_MAP& map : m_locations) {
        // Locations that never counted a line have neither module nor entries.
        if (!map.m_module && map.m_map.empty())
            continue;
        if (!last_state || last_module != map.m_module) {
            last_module = map.m_module;
            last_state = &modules[map.m_module];
        }
        MODULE_STATE& state = *last_state;
        if (!map.m_same_line_location) {
            state.inconsistent = true;
            continue;
        }
        if (!map.m_map.empty())
            state.has_lab_lines = true;
        if (!state.reference)
            state.reference = &map;
        else if (state.reference->m_map != map.m_map)
            state.inconsistent = true;
    }

    std::vector<std::pair<const KOVA_MODULE*, const MODULE_STATE*>> reported;
    for (const auto& [module, state] : modules)
        if (state.has_lab_lines)
            reported.emplace_back(module, &state);
    std::sort(reported.begin(), reported.end(),
              [](const auto& a, const auto& b) { return module_before(a.first, b.first); });
    for (const auto& [module, state] : reported) {
        // A block without a module of the primitive view has no name to report under.
        if (!module)
            continue;
        if (!state->inconsistent) {
            KOVA_REPORT::info(0) << "Module " << module_name(module)
                                 << " has a consistent set of lab lines across all instances."
                                 << std::endl;
            ++m_num_consistent_modules;
        } else {
            KOVA_REPORT::info(0) << "Module " << module_name(module)
                                 << " has inconsistent set of lab lines." << std::endl;
            ++m_num_inconsistent_modules;
        }
    }

    // Every location with entries has its module's state by now: only read from here on.
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, m_locations.size(), 1024),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t k = range.begin(); k != range.end(); ++k) {
                LOCATION_MAP& map = m_locations[k];
                if (map.m_map.empty() || modules.find(map.m_module)->second.inconsistent)
                    continue;
                uint16_t running = 0;
                for (auto& [identifier, n_uses] : map.m_map) {
                    n_uses.m_begin_index = running;
                    n_uses.m_cur_index = running;
                    running = static_cast<uint16_t>(running + n_uses.m_total_count);
                }
                map.m_valid = true;
            }
        });
}

uint16_t KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::get_id_for(int32_t column, int32_t row,
                                                         uint16_t identifier) const {
    LOCATION_MAP& map = location(column, row);
    if (!map.m_valid)
        return KOVA_LEGACY::ILLEGAL_INDEX;
    const auto pattern_finder_iter = find_entry(map, identifier);
    KOVA_ASSERT(pattern_finder_iter != map.m_map.end());
    N_USES& n_uses = pattern_finder_iter->second;
    const uint16_t r = n_uses.m_cur_index;
    n_uses.m_cur_index = static_cast<uint16_t>(r + 1);
    KOVA_ASSERT(n_uses.m_cur_index <= n_uses.m_begin_index + n_uses.m_total_count);
    return r;
}

void KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::print_results() const {
    for (int32_t column = 0; column < m_nx; ++column) {
        for (int32_t row = 0; row < m_ny; ++row) {
            const LOCATION_MAP& map = location(column, row);
            if (!map.m_module)
                continue;
            std::ostream& out = KOVA_REPORT::info(0);
            out << "x=" << column << ", y=" << row << ", name=" << module_name(map.m_module)
                << ", valid=" << (map.m_valid ? 1 : 0);
            for (const auto& [identifier, n_uses] : map.m_map)
                out << ", i=" << identifier << ", n=" << n_uses.m_total_count
                    << ", b=" << n_uses.m_begin_index;
            out << std::endl;
        }
    }
}

// ---------------------------------------------------------------------------------------
// LAB-line indexer

KOVA_CRG_LABLINE_I_INDEXER::KOVA_CRG_LABLINE_I_INDEXER(
    const KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH* graph,
    const KOVA_CRG_LEGACY_DEV_ELEMENTS* dev_elements,
    const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* assigner, const std::string& type_name)
    : m_db(db), m_graph(graph), m_assigner(assigner),
      m_counts_by_location(db->get_legacy_api()->get_nx(KOVA_ORIENTATION::N),
                           db->get_legacy_api()->get_ny(KOVA_ORIENTATION::N)),
      m_legacy_api(db->get_legacy_api()), m_type_evaluator(dev_elements, type_name) {
    count_patterns();
}

void KOVA_CRG_LABLINE_I_INDEXER::create_for_test(KOVA_CRG_LEGACY_I_ASSIGNER& chain,
                                                 const KOVA_DB* db,
                                                 const KOVA_ROUTING_BUILDER_GRAPH* graph,
                                                 const KOVA_CRG_LEGACY_DEV_ELEMENTS* dev_elements,
                                                 const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* assigner,
                                                 const std::string& type_name) {
    chain.add_handler(
        std::make_shared<KOVA_CRG_LABLINE_I_INDEXER>(db, graph, dev_elements, assigner, type_name));
}

void KOVA_CRG_LABLINE_I_INDEXER::count_patterns() {
    // The LAB lines are found in parallel (the type lookup only reads the catalogue); their
    // patterns are then counted in graph order, which numbers the patterns of a block module.
    const KOVA_CRG_NODE_TYPE_EVALUATOR& is_lab_line = m_type_evaluator;
    std::vector<uint32_t> lab_lines;
    const bool collected = KOVA_CRG_NODE_SCAN::try_collect_nodes(
        m_graph,
        [&is_lab_line](const KOVA_ROUTING_BUILDER_NODE* node) {
            return !node->is_boundary() && is_lab_line(node);
        },
        lab_lines);
    m_num_lab_lines = collected ? lab_lines.size() : 0;
    m_lab_lines.reserve(lab_lines.size());
    if (!collected) {
        // A node's type lookup fails: one walk in graph order, which meets that failure after
        // the LAB lines before it (and their own failures first).
        for (const KOVA_ROUTING_BUILDER_NODE* node : m_graph->iter_nodes(1)) {
            if (node->is_boundary() || !is_lab_line(node))
                continue;
            ++m_num_lab_lines;
            create_and_index_pattern_for_lim(node);
        }
    } else if (!m_assigner) {
        count_patterns_in_parallel(lab_lines);
    } else {
        // An assigner may change its own counters when asked: one LAB line after the other.
        for (const uint32_t position : lab_lines)
            create_and_index_pattern_for_lim(m_graph->get_node(position));
    }
    KOVA_REPORT::info(0) << "Num Lablines " << m_num_lab_lines << std::endl;
    m_counts_by_location.finalize();
    index_lab_lines();
}

void KOVA_CRG_LABLINE_I_INDEXER::count_patterns_in_parallel(
    const std::vector<uint32_t>& positions) {
    // What `create_and_index_pattern_for_lim` reads about a LAB line, found in parallel over
    // fixed runs of LAB lines; the patterns of a run lie in one buffer, each sorted. Each run
    // also tells its distinct (module, pattern) pairs apart, in order of first appearance.
    constexpr uint32_t NONE = ~0u;
    struct FACTS {
        KOVA_MODULE* module = nullptr;
        uint16_t bcol = 0, brow = 0;
        uint32_t distinct = NONE; // NONE: not recorded (outside a block, or on a spare row)
    };
    struct DISTINCT {
        KOVA_MODULE* module;
        size_t begin, end; // the pattern in the run's buffer
        uint32_t next;     // the next distinct pair of the same hash, or NONE
    };
    struct RUN {
        std::vector<uint16_t> patterns;
        std::vector<FACTS> facts;
        std::vector<DISTINCT> distinct;
        std::vector<uint16_t> identifiers; // by distinct pair: its identifier in its module
        bool serial = false; // a line whose recording fails: the lines are counted one by one
    };
    constexpr size_t LINES_PER_RUN = 4096;
    std::vector<RUN> runs((positions.size() + LINES_PER_RUN - 1) / LINES_PER_RUN);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, runs.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t r = range.begin(); r != range.end(); ++r) {
                RUN& run = runs[r];
                const size_t last = std::min(positions.size(), (r + 1) * LINES_PER_RUN);
                run.facts.resize(last - r * LINES_PER_RUN);
                std::unordered_map<uint64_t, uint32_t> first_of_hash;
                for (size_t k = r * LINES_PER_RUN; k < last && !run.serial; ++k) {
                    FACTS& facts = run.facts[k - r * LINES_PER_RUN];
                    const size_t begin = run.patterns.size();
                    KOVA_UNFOLDED_INSTANCE ip_root;
                    if (!gather_pattern(m_graph->get_node(positions[k]), run.patterns, ip_root)) {
                        run.serial = true;
                        break;
                    }
                    if (ip_root.empty()) {
                        run.patterns.resize(begin);
                        continue;
                    }
                    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes =
                        m_legacy_api->get_attributes(ip_root);
                    if (!attributes) {
                        run.serial = true;
                        break;
                    }
                    if (attributes->is_spare_row()) {
                        run.patterns.resize(begin);
                        continue;
                    }
                    const auto first = run.patterns.begin() + static_cast<ptrdiff_t>(begin);
                    std::sort(first, run.patterns.end());
                    facts.module = ip_root.get_module(KOVA_VIEW_TYPE::PRIMITIVE).get_module();
                    facts.bcol = attributes->get_bcol();
                    facts.brow = attributes->get_brow();
                    uint64_t h = kova_crg_hash_combine_64(
                        facts.module ? facts.module->get_id() + 1 : 0, run.patterns.size() - begin);
                    for (auto index = first; index != run.patterns.end(); ++index)
                        h = kova_crg_hash_combine_64(h, *index);
                    auto [slot, inserted] = first_of_hash.try_emplace(h, NONE);
                    uint32_t d = slot->second;
                    for (; d != NONE; d = run.distinct[d].next) {
                        const DISTINCT& seen = run.distinct[d];
                        if (seen.module == facts.module &&
                            std::equal(run.patterns.begin() + static_cast<ptrdiff_t>(seen.begin),
                                       run.patterns.begin() + static_cast<ptrdiff_t>(seen.end),
                                       first, run.patterns.end()))
                            break;
                    }
                    if (d == NONE) {
                        d = static_cast<uint32_t>(run.distinct.size());
                        run.distinct.push_back(
                            {facts.module, begin, run.patterns.size(), slot->second});
                        slot->second = d;
                    } else {
                        run.patterns.resize(begin);
                    }
                    facts.distinct = d;
                }
            }
        });
    for (const RUN& run : runs) {
        if (run.serial) {
            // One LAB line after the other, which meets the failure where it lies.
            for (const uint32_t position : positions)
                create_and_index_pattern_for_lim(m_graph->get_node(position));
            return;
        }
    }

    // Identifiers in graph order: run after run, a run's distinct pairs in order of first
    // appearance, so a pattern gets the identifier its first LAB line would give it. A store
    // that fills up fails at the next LAB line of its module, of whatever pattern, which only
    // the lines themselves can tell: then from the start, one LAB line after the other.
    for (RUN& run : runs) {
        run.identifiers.resize(run.distinct.size());
        for (size_t d = 0; d < run.distinct.size(); ++d) {
            const DISTINCT& distinct = run.distinct[d];
            m_pattern.assign(run.patterns.begin() + static_cast<ptrdiff_t>(distinct.begin),
                             run.patterns.begin() + static_cast<ptrdiff_t>(distinct.end));
            KOVA_CRG_LABLINE_PATTERN_STORAGE& storage = m_pattern_storages[distinct.module];
            run.identifiers[d] = storage.store_index_for_pattern(m_pattern);
            if (storage.is_full()) {
                m_pattern_storages.clear();
                for (const uint32_t position : positions)
                    create_and_index_pattern_for_lim(m_graph->get_node(position));
                return;
            }
        }
    }

    // The records and the counts, each run's in parallel, joined in run order.
    std::vector<std::vector<LAB_LINE>> records(runs.size());
    std::vector<std::vector<KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::COUNTED_LINE>> counted(
        runs.size());
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, runs.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t r = range.begin(); r != range.end(); ++r) {
                RUN& run = runs[r];
                for (size_t k = 0; k < run.facts.size(); ++k) {
                    const FACTS& facts = run.facts[k];
                    if (facts.distinct == NONE)
                        continue;
                    const KOVA_ROUTING_BUILDER_NODE* node =
                        m_graph->get_node(positions[r * LINES_PER_RUN + k]);
                    const uint16_t identifier = run.identifiers[facts.distinct];
                    const KOVA_UNFOLDED_INST_PORT port = m_graph->get_unfolded_inst_port(node);
                    records[r].push_back({port.get_inst_port(),
                                          port.get_unfolded_instance().get_occurrence(),
                                          facts.bcol, facts.brow, identifier});
                    counted[r].push_back({facts.module, node->get_legacy_xlow(),
                                          node->get_legacy_ylow(), facts.bcol, facts.brow,
                                          identifier});
                }
                std::vector<uint16_t>().swap(run.patterns);
                std::vector<FACTS>().swap(run.facts);
            }
        });
    if (!m_counts_by_location.count_lines(counted)) {
        // A count fails: from the start, one LAB line after the other.
        m_pattern_storages.clear();
        for (const uint32_t position : positions)
            create_and_index_pattern_for_lim(m_graph->get_node(position));
        return;
    }
    m_lab_lines = KOVA_CRG_NODE_SCAN::join<LAB_LINE, decltype(m_lab_lines)>(records);
}

bool KOVA_CRG_LABLINE_I_INDEXER::gather_pattern(const KOVA_ROUTING_BUILDER_NODE* node,
                                                KOVA_CRG_LABLINE_PATTERN_STORAGE::PATTERN& pattern,
                                                KOVA_UNFOLDED_INSTANCE& ip_root) const {
    ip_root = KOVA_UNFOLDED_INSTANCE();
    for (const KOVA_ROUTING_BUILDER_NODE* fanout : m_graph->iter_all_fanout(node)) {
        uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
        KOVA_UNFOLDED_INSTANCE fanout_ip_root;
        if (!get_i_index_for_unf_inst_port(fanout, i, fanout_ip_root))
            continue;
        if (ip_root.empty())
            ip_root = fanout_ip_root;
        if (!(fanout_ip_root == ip_root))
            return false;
        pattern.push_back(i);
    }
    return true;
}

void KOVA_CRG_LABLINE_I_INDEXER::index_lab_lines() {
    // Sorted by occurrence, stably (by occurrence and place in the list: a total order, so the
    // parallel sort gives the same for any split), then each occurrence's first record found
    // where the occurrence changes, every slot written by one task.
    const size_t n = m_lab_lines.size();
    std::atomic<uint32_t> max_occurrence{0};
    KOVA_CRG_NODE_SCAN::FILL_VECTOR<uint64_t> sorted(n);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, n, 8192),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               uint32_t most = 0;
                               for (size_t k = range.begin(); k != range.end(); ++k) {
                                   const uint32_t occurrence = m_lab_lines[k].m_occurrence;
                                   most = std::max(most, occurrence);
                                   sorted[k] = static_cast<uint64_t>(occurrence) << 32 | k;
                               }
                               KOVA_PAR::raise_to(max_occurrence, most);
                           });
    KOVA_CRG_NODE_SCAN::parallel_sort(sorted);
    decltype(m_lab_lines) grouped(n); // every entry written below
    // Every entry is written by the loop below.
    KOVA_ROUTING::FILL_VECTOR<uint32_t> first(n == 0 ? 0 : size_t{max_occurrence.load()} + 2);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, n, 8192),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t k = range.begin(); k != range.end(); ++k) {
                grouped[k] = m_lab_lines[static_cast<uint32_t>(sorted[k])];
                // Occurrences from the one before this record's (exclusive) up to its own start
                // here; those after the last record's start at the end.
                const uint32_t occurrence = static_cast<uint32_t>(sorted[k] >> 32);
                const uint32_t from = k == 0 ? 0 : static_cast<uint32_t>(sorted[k - 1] >> 32) + 1;
                for (uint32_t o = from; o <= occurrence; ++o)
                    first[o] = static_cast<uint32_t>(k);
                if (k + 1 == n)
                    for (size_t o = occurrence + 1; o < first.size(); ++o)
                        first[o] = static_cast<uint32_t>(n);
            }
        });
    m_lab_lines = std::move(grouped);
    m_first_lab_line = std::move(first);
}

const KOVA_CRG_LABLINE_I_INDEXER::LAB_LINE*
KOVA_CRG_LABLINE_I_INDEXER::find_lab_line(const KOVA_UNFOLDED_INST_PORT& port) const {
    const uint32_t occurrence = port.get_unfolded_instance().get_occurrence();
    if (port.empty() || size_t{occurrence} + 1 >= m_first_lab_line.size())
        return nullptr;
    for (uint32_t k = m_first_lab_line[occurrence]; k < m_first_lab_line[occurrence + 1]; ++k)
        if (m_lab_lines[k].m_inst_port == port.get_inst_port())
            return &m_lab_lines[k];
    return nullptr;
}

void KOVA_CRG_LABLINE_I_INDEXER::create_and_index_pattern_for_lim(
    const KOVA_ROUTING_BUILDER_NODE* node) {
    const KOVA_UNFOLDED_INSTANCE ip_root = create_pattern_for_lim(node);
    if (ip_root.empty())
        return;
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* fanout_ip_root_attr =
        m_legacy_api->get_attributes(ip_root);
    KOVA_ASSERT(fanout_ip_root_attr);
    if (fanout_ip_root_attr->is_spare_row())
        return;

    KOVA_MODULE* module = ip_root.get_module(KOVA_VIEW_TYPE::PRIMITIVE).get_module();
    const uint16_t identifier = m_pattern_storages[module].store_index_for_pattern(m_pattern);
    // Recorded in graph order; a port recorded twice keeps its first record (see find_lab_line).
    const KOVA_UNFOLDED_INST_PORT port = m_graph->get_unfolded_inst_port(node);
    m_lab_lines.push_back({port.get_inst_port(), port.get_unfolded_instance().get_occurrence(),
                           fanout_ip_root_attr->get_bcol(), fanout_ip_root_attr->get_brow(),
                           identifier});
    m_counts_by_location.indicate_module_using_index(
        module, node->get_legacy_xlow(), node->get_legacy_ylow(), fanout_ip_root_attr->get_bcol(),
        fanout_ip_root_attr->get_brow(), identifier);
}

KOVA_UNFOLDED_INSTANCE
KOVA_CRG_LABLINE_I_INDEXER::create_pattern_for_lim(const KOVA_ROUTING_BUILDER_NODE* node) {
    m_pattern.clear();
    KOVA_UNFOLDED_INSTANCE ip_root_inst;
    for (const KOVA_ROUTING_BUILDER_NODE* fanout : m_graph->iter_all_fanout(node)) {
        uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
        KOVA_UNFOLDED_INSTANCE fanout_ip_root_inst;
        if (!get_i_index_for_unf_inst_port(fanout, i, fanout_ip_root_inst))
            continue;
        if (ip_root_inst.empty())
            ip_root_inst = fanout_ip_root_inst;
        // Every indexed node a LAB line feeds lies in one block.
        KOVA_ASSERT(fanout_ip_root_inst == ip_root_inst);
        m_pattern.push_back(i);
    }
    return ip_root_inst;
}

bool KOVA_CRG_LABLINE_I_INDEXER::get_i_index_for_unf_inst_port(
    const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& i, KOVA_UNFOLDED_INSTANCE& ip_root) const {
    const KOVA_CRG_LEGACY_DEV_ELEMENTS::ID no_type(0);
    const KOVA_ROUTING_BUILDER_NODE* target = node;
    i = node->get_legacy_i();
    // A node without an index that only passes the signal on stands for the node it drives.
    if (i == KOVA_LEGACY::ILLEGAL_INDEX && get_num_fanout(node) == 1) {
        target = *m_graph->iter_all_fanout(node).begin();
        i = target->get_legacy_i();
    }
    if (i == KOVA_LEGACY::ILLEGAL_INDEX && m_assigner) {
        if (!m_assigner->get_i_if_handled(m_graph->get_unfolded_inst_port(node), no_type, 0, 0, 0,
                                          i) &&
            get_num_fanout(node) == 1) {
            target = *m_graph->iter_all_fanout(node).begin();
            m_assigner->get_i_if_handled(m_graph->get_unfolded_inst_port(target), no_type, 0, 0, 0,
                                         i);
        }
    }
    if (i == KOVA_LEGACY::ILLEGAL_INDEX)
        return false;
    ip_root =
        m_graph->get_unfolded_inst_port(target).get_unfolded_instance().get_ip_root_instance();
    return true;
}

uint32_t KOVA_CRG_LABLINE_I_INDEXER::get_num_fanout(const KOVA_ROUTING_BUILDER_NODE* node) const {
    return m_graph->get_num_real_edges(node);
}

bool KOVA_CRG_LABLINE_I_INDEXER::get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port,
                                                  KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t /*x*/,
                                                  uint16_t /*y*/, uint16_t /*z*/,
                                                  uint16_t& i) const {
    if (!m_type_evaluator(type))
        return false;
    const LAB_LINE* line = find_lab_line(port);
    if (!line)
        return false;
    // The block's location as its legacy attributes gave it when the line was recorded (they
    // exist: recording asserted them, and nothing changes them meanwhile).
    i = m_counts_by_location.get_id_for(line->m_bcol, line->m_brow, line->m_pattern_id);
    return i < KOVA_LEGACY::ILLEGAL_INDEX;
}

bool KOVA_CRG_LABLINE_I_INDEXER::find_pattern_of(const KOVA_UNFOLDED_INST_PORT& port,
                                                 KOVA_LEGACY::DEV_ELEMENT_ID type,
                                                 uint32_t& column, uint32_t& row,
                                                 uint16_t& identifier) const {
    if (!m_type_evaluator(type))
        return false;
    const LAB_LINE* line = find_lab_line(port);
    if (!line)
        return false;
    column = line->m_bcol;
    row = line->m_brow;
    identifier = line->m_pattern_id;
    return true;
}

void KOVA_CRG_LABLINE_I_INDEXER::print_stats() const {
    std::vector<const std::pair<KOVA_MODULE* const, KOVA_CRG_LABLINE_PATTERN_STORAGE>*> blocks;
    blocks.reserve(m_pattern_storages.size());
    for (const auto& entry : m_pattern_storages)
        blocks.push_back(&entry);
    std::sort(blocks.begin(), blocks.end(),
              [](const auto* a, const auto* b) { return module_before(a->first, b->first); });
    for (const auto* block : blocks) {
        const auto& toplevel_block_iter = *block;
        KOVA_ASSERT(toplevel_block_iter.first);
        const KOVA_CRG_LABLINE_PATTERN_STORAGE& storage = toplevel_block_iter.second;
        KOVA_REPORT::info(0) << "For block " << module_name(toplevel_block_iter.first) << ": "
                             << storage.get_num_patterns() << " different patterns." << std::endl;
        storage.print_patterns("");
    }
    m_counts_by_location.print_results();
}
