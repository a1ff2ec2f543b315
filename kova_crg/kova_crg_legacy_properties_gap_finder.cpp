// Gap-finding default algorithm: the last index handler of the augmentation.
//
// Construction learns, per (type, x, y, z), the i indices the graph already holds (the nodes are
// read in parallel, block by block, and the uses grouped by cell), reports each hole in those
// sequences that dangling BLC ports do not account for, and sets the key's counter one above its
// highest index. Holes are reported, never filled. The report walks the keys as a used-index map
// filled in graph order would (columns, then rows, then the fixed key hash within a cell), so
// its lines are the same from run to run and for any thread count.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_crg_legacy_properties_dangling.h"
#include "kova_crg_legacy_properties_scan.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using ID = KOVA_LEGACY::DEV_ELEMENT_ID;
using INDEX_SET_MAP = X_Y_MAP<std::set<uint16_t>>;

const std::string& type_name(const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, ID type) {
    const auto names = dev_elements.get_all_element_types();
    KOVA_ASSERT_MSG(type.get_value() < names.size(), "No device element name with id %u",
                    type.get_value());
    return names[type.get_value()];
}

bool is_set(const KOVA_ROUTING_BUILDER_NODE* node) {
    return node->get_legacy_i() != KOVA_LEGACY::ILLEGAL_INDEX &&
           node->get_legacy_xlow() != KOVA_LEGACY::ILLEGAL_COORD &&
           node->get_legacy_ylow() != KOVA_LEGACY::ILLEGAL_COORD &&
           node->get_legacy_z() != KOVA_LEGACY::ILLEGAL_Z_TYPE;
}

// Whether the dangling ports (sorted, each index at most once per key) hold every index from
// `first` to `last`, both included, at the key (cell, type and z).
bool holds_all(const std::vector<KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::DANGLING_PORT>& ports,
               uint32_t cell, uint32_t type_and_z, int32_t first, int32_t last) {
    const uint64_t key = static_cast<uint64_t>(cell) << 32 | type_and_z;
    const auto from = std::lower_bound(
        ports.begin(), ports.end(),
        KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::DANGLING_PORT{key, static_cast<uint16_t>(first)});
    const auto to = std::upper_bound(
        ports.begin(), ports.end(),
        KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::DANGLING_PORT{key, static_cast<uint16_t>(last)});
    return std::distance(from, to) == last - first + 1;
}

// ---------------------------------------------------------------------------------------
// The steps of construction

using DANGLING_PORT = KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::DANGLING_PORT;
using KEY_CELL = X_Y_MAP<uint32_t>::CELL;
// A key of a cell's list (type << 16 | z) with the position of its first use, later its next
// index.
using KEY_ENTRY = std::pair<uint32_t, uint32_t>;

// A use of an index; the uses of one cell are ordered by key, index and node.
struct USE {
    uint32_t cell;
    uint32_t type_and_z; // type << 16 | z
    uint32_t node;       // position in graph order
    uint16_t i;
    bool operator<(const USE& o) const {
        if (type_and_z != o.type_and_z)
            return type_and_z < o.type_and_z;
        return i != o.i ? i < o.i : node < o.node;
    }
};

KEY_CELL::key_type key_of(uint32_t type_and_z) {
    return KEY_CELL::key_type(ID(static_cast<uint16_t>(type_and_z >> 16)),
                              static_cast<uint16_t>(type_and_z));
}

// The dangling ports, sorted by key and i. Where the parallel gathering meets a port the search
// would fail on, the search itself runs (and fails, or fills a map read back here).
std::vector<DANGLING_PORT>
find_dangling_ports(KOVA_DB* db, const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                    const KOVA_CRG_BLC_I_INDEXER& blc_indexer, KOVA_INT_TRAIT* zoffset_trait,
                    const KOVA_LEGACY_API* legacy, KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
                    uint16_t nx, uint16_t ny) {
    INDEX_SET_MAP checked_map(nx, ny); // the location map's checks of nx before the search
    KOVA_VIEW_TYPE_RANK rank;
    rank.append(KOVA_VIEW_TYPE::BLOCK);
    rank.append(KOVA_VIEW_TYPE::PRIMITIVE);
    std::vector<DANGLING_PORT> dangling_ports;
    if (!KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::gather_top_level(
            db, props, blc_indexer, legacy, dev_elements, rank, nx, ny, dangling_ports)) {
        INDEX_SET_MAP& map = checked_map;
        KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::top_level_search(db, props, blc_indexer, zoffset_trait,
                                                             legacy, dev_elements, rank, map);
        dangling_ports.clear();
        for (auto it = map.begin(); it != map.end(); ++it) {
            ID type;
            uint16_t x = 0, y = 0, z = 0;
            it.get_coords(type, x, y, z);
            for (const uint16_t i : *it)
                dangling_ports.push_back({(static_cast<uint64_t>(x) * ny + y) << 32 |
                                              static_cast<uint64_t>(type.get_value()) << 16 | z,
                                          i});
        }
        std::sort(dangling_ports.begin(), dangling_ports.end());
    }
    return dangling_ports;
}

// The indices in use, per (type, x, y, z), learnt from every node that holds one.
//
// The nodes are read in parallel, block by block, each use (cell, type and z, i, node) into its
// block's part; a block ends at the first node the scan cannot take (no type, or a place outside
// the grid), where a walk in graph order would stop, and the blocks after the first such node
// are dropped. A counting sort by cell, over a fixed split of the blocks into chunks, lines the
// uses up cell after cell (the cell being x * ny + y, columns first), each cell's uses in graph
// order.
struct USED_INDICES {
    KOVA_CRG_NODE_SCAN::FILL_VECTOR<USE> uses;
    std::vector<uint32_t> cell_begin; // the uses of cell c: [cell_begin[c], cell_begin[c + 1])
    // The first node that the scan cannot take: nothing after it counts, and it fails the run
    // once the duplicates before it have been looked for.
    KOVA_ROUTING_BUILDER_NODE* stop = nullptr;
};

USED_INDICES scan_used_indices(KOVA_ROUTING_BUILDER_GRAPH* graph,
                               const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue, uint16_t nx,
                               uint16_t ny) {
    const size_t num_nodes = graph->get_num_nodes();
    const size_t num_cells = static_cast<size_t>(nx) * ny;
    std::vector<std::vector<USE>> parts(KOVA_CRG_NODE_SCAN::num_blocks(num_nodes));
    std::vector<uint32_t> block_stop(parts.size(), UINT32_MAX);
    // A type lookup that fails stops its block there as well: the serial step then meets that
    // node first and fails on it as one walk in graph order would.
    KOVA_CRG_NODE_SCAN::for_each_block(num_nodes, [&](size_t block, size_t first, size_t last) {
        std::vector<USE>& part = parts[block];
        size_t k = first;
        try {
            KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
            for (; k < last; ++k) {
                const KOVA_ROUTING_BUILDER_NODE* node = graph->get_node(k);
                if (!is_set(node))
                    continue;
                ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
                const uint16_t x = node->get_legacy_xlow(), y = node->get_legacy_ylow();
                if (!catalogue.get_dev_element_enum_string_index(node, type) || x >= nx ||
                    y >= ny) {
                    block_stop[block] = static_cast<uint32_t>(k);
                    break;
                }
                part.push_back(
                    {static_cast<uint32_t>(static_cast<size_t>(x) * ny + y),
                     static_cast<uint32_t>(type.get_value()) << 16 | node->get_legacy_z(),
                     static_cast<uint32_t>(k), node->get_legacy_i()});
            }
        } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
            block_stop[block] = static_cast<uint32_t>(k);
        }
    });
    USED_INDICES used;
    for (size_t block = 0; block < parts.size(); ++block) {
        if (block_stop[block] == UINT32_MAX)
            continue;
        used.stop = graph->get_node(block_stop[block]);
        parts.resize(block + 1);
        break;
    }
    // By cell, stably: each cell's uses in graph order.
    used.uses = KOVA_CRG_NODE_SCAN::sort_by_cell(
        parts, num_cells, [](const USE& use) { return static_cast<size_t>(use.cell); },
        used.cell_begin);
    return used;
}

// Every cell on its own, in parallel: its keys (type, z) are entered in a hash map of the
// location maps' kind in the order of their first use, so that the cell walks them in the order
// a location map filled in one walk of the graph would; its uses are sorted by key, i and node,
// which puts two equal i of a key side by side, and each key's entry is set to the position of
// its first use. A cell's keys are then kept as a flat list in the order its hash map walks them
// (the map itself lives only while its cell is done, on the thread that does it).
// `first_duplicate` is the node a scan in graph order would have found already holding its i at
// its key: of the nodes sharing a key and an i, the second in graph order; the first such node
// overall (UINT32_MAX for none).
std::vector<std::vector<KEY_ENTRY>> keys_by_cell(USED_INDICES& used, size_t num_cells,
                                                 uint32_t& first_duplicate_node) {
    auto& uses = used.uses;
    const auto& cell_begin = used.cell_begin;
    std::vector<std::vector<KEY_ENTRY>> used_keys(num_cells);
    std::atomic<uint32_t> first_duplicate{UINT32_MAX};
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_cells, 256),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            uint32_t duplicate = UINT32_MAX;
            for (size_t cell = range.begin(); cell != range.end(); ++cell) {
                const auto first = uses.begin() + cell_begin[cell];
                const auto last = uses.begin() + cell_begin[cell + 1];
                if (first == last)
                    continue;
                KEY_CELL keys;
                for (auto use = first; use != last; ++use)
                    keys.try_emplace(key_of(use->type_and_z), 0);
                std::sort(first, last);
                for (auto use = first; use != last; ++use) {
                    if (use == first || use[-1].type_and_z != use->type_and_z)
                        keys.find(key_of(use->type_and_z))->second =
                            static_cast<uint32_t>(use - uses.begin());
                    else if (use[-1].i == use->i)
                        duplicate = std::min(duplicate, use->node);
                }
                std::vector<KEY_ENTRY>& entries = used_keys[cell];
                entries.reserve(keys.size());
                for (const auto& [key, position] : keys)
                    entries.emplace_back(
                        static_cast<uint32_t>(key.first.get_value()) << 16 | key.second, position);
            }
            KOVA_PAR::lower_to(first_duplicate, duplicate);
        });
    first_duplicate_node = first_duplicate.load();
    return used_keys;
}

// The holes the dangling ports do not account for, found in parallel over fixed runs of cells,
// each run's in walk order: cell by cell, columns by ascending x, cells by ascending y, a cell's
// keys in its own order, a key's uses by ascending i. Each key's entry holds its next index
// afterwards.
struct HOLE {
    uint32_t cell;
    uint32_t type_and_z;
    int32_t expected;
    uint16_t found;
};

std::vector<std::vector<HOLE>> find_holes(const USED_INDICES& used,
                                          std::vector<std::vector<KEY_ENTRY>>& used_keys,
                                          const std::vector<DANGLING_PORT>& dangling_ports,
                                          size_t num_cells) {
    const auto& uses = used.uses;
    const auto& cell_begin = used.cell_begin;
    constexpr size_t CELLS_PER_RUN = 1024;
    std::vector<std::vector<HOLE>> holes((num_cells + CELLS_PER_RUN - 1) / CELLS_PER_RUN);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, holes.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t run = range.begin(); run != range.end(); ++run) {
                const size_t last_cell = std::min(num_cells, (run + 1) * CELLS_PER_RUN);
                for (size_t cell = run * CELLS_PER_RUN; cell < last_cell; ++cell) {
                    const auto cell_end = uses.begin() + cell_begin[cell + 1];
                    for (KEY_ENTRY& entry : used_keys[cell]) {
                        const auto first = uses.begin() + entry.second;
                        const uint32_t packed = first->type_and_z;
                        int32_t last_id = -1;
                        for (auto use = first; use != cell_end && use->type_and_z == packed;
                             ++use) {
                            // A hole the dangling ports account for is left out here.
                            if (use->i != last_id + 1 &&
                                (use->i <= last_id + 1 ||
                                 !holds_all(dangling_ports, static_cast<uint32_t>(cell), packed,
                                            last_id + 1, use->i - 1)))
                                holes[run].push_back(
                                    {static_cast<uint32_t>(cell), packed, last_id + 1, use->i});
                            last_id = use->i;
                        }
                        // From here on the entry holds the key's next index.
                        entry.second = static_cast<uint32_t>(last_id + 1);
                    }
                }
            }
        });

    return holes;
}

// Reports the holes, in their order, on the calling thread: a hole with the same (expected,
// found) as one already reported for its type, at another place, is not reported again.
// Answers how many were reported.
uint64_t report_holes(const std::vector<std::vector<HOLE>>& holes,
                      const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, uint16_t ny) {
    uint64_t reported = 0;
    std::unordered_map<ID, std::set<std::pair<int32_t, int32_t>>> reported_gaps;
    for (const std::vector<HOLE>& run : holes) {
        for (const HOLE& hole : run) {
            const uint16_t x = static_cast<uint16_t>(hole.cell / ny);
            const uint16_t y = static_cast<uint16_t>(hole.cell % ny);
            const KEY_CELL::key_type type_and_z = key_of(hole.type_and_z);
            const ID type = type_and_z.first;
            const uint16_t z = type_and_z.second;
            const int32_t expected = hole.expected;
            const int32_t last_id = expected - 1; // the index before the hole
            const uint16_t index = hole.found;
            KOVA_ASSERT(index > last_id + 1);
            if (reported_gaps[type].emplace(expected, index).second) {
                KOVA_REPORT::info(0) << "The type " << type_name(dev_elements, type) << " at X" << x
                                     << "Y" << y << "Z" << z << " expected to find i index "
                                     << expected << " but instead found " << index << std::endl;
                ++reported;
            }
        }
    }

    return reported;
}

// Each key's counter one above its highest index, the keys ascending: cell by cell, a cell's
// keys sorted, in parallel over cells once each cell's place is known.
void set_counters(std::vector<std::vector<KEY_ENTRY>>& used_keys, size_t num_cells,
                  KOVA_ROUTING::FILL_VECTOR<uint64_t>& counter_keys,
                  KOVA_ROUTING::FILL_VECTOR<uint16_t>& counters,
                  KOVA_ROUTING::FILL_VECTOR<uint32_t>& cell_first) {
    std::vector<size_t> keys_begin(num_cells + 1, 0);
    for (size_t cell = 0; cell < num_cells; ++cell)
        keys_begin[cell + 1] = keys_begin[cell] + used_keys[cell].size();
    counter_keys.resize(keys_begin[num_cells]);
    counters.resize(keys_begin[num_cells]);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_cells, 256),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            std::vector<std::pair<uint32_t, uint16_t>> keys;
            for (size_t cell = range.begin(); cell != range.end(); ++cell) {
                keys.clear();
                for (const KEY_ENTRY& entry : used_keys[cell])
                    keys.emplace_back(entry.first, static_cast<uint16_t>(entry.second));
                std::vector<KEY_ENTRY>().swap(used_keys[cell]); // released here, in parallel
                std::sort(keys.begin(), keys.end());
                size_t k = keys_begin[cell];
                for (const auto& [type_and_z, next_index] : keys) {
                    counter_keys[k] = static_cast<uint64_t>(cell) << 32 | type_and_z;
                    counters[k] = next_index;
                    ++k;
                }
            }
        });
    cell_first.assign(keys_begin.begin(), keys_begin.end());
}

} // namespace

KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::
    KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER(
        KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
        const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
        KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, bool skip_used_index_scan)
    : KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(db), m_dev_elements(&dev_elements) {
    m_zoffset_trait = KOVA_MODULE::find_int_trait(db, "ZOFFSET");
    m_port_override_trait = KOVA_INST_PORT::find_or_create_string_trait(
        db, "ELEMENT_TYPE", "", "CRG_LEGACY", "Element type", "");

    KOVA_REPORT::debug(0) << "Making map of used indices " << std::endl;
    m_legacy_api = db->get_legacy_api();
    const uint16_t nx = m_legacy_api->get_nx(KOVA_ORIENTATION::N);
    const uint16_t ny = m_legacy_api->get_ny(KOVA_ORIENTATION::N);
    m_blc_indexer = std::make_shared<KOVA_CRG_BLC_I_INDEXER>(db, dev_elements);
    const std::vector<DANGLING_PORT> dangling_ports = find_dangling_ports(
        db, props, *m_blc_indexer, m_zoffset_trait, m_legacy_api, dev_elements, nx, ny);
    m_nx = nx;
    m_ny = ny;
    if (skip_used_index_scan) {
        m_blc_indexer.reset();
        return;
    }

    const size_t num_cells = static_cast<size_t>(nx) * ny;
    USED_INDICES used = scan_used_indices(graph, dev_elements, nx, ny);
    uint32_t first_duplicate = UINT32_MAX;
    std::vector<std::vector<KEY_ENTRY>> used_keys = keys_by_cell(used, num_cells, first_duplicate);
    if (first_duplicate != UINT32_MAX)
        debug_duplicate_graph_node(graph, dev_elements, graph->get_node(first_duplicate));
    if (used.stop) {
        ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        const bool has_dev_id = dev_elements.get_dev_element_enum_string_index(used.stop, type);
        KOVA_ASSERT(has_dev_id);
        // Outside the grid: the range assertion of a location map ends the run.
        bool inserted = false;
        INDEX_SET_MAP(nx, ny).get(type, used.stop->get_legacy_xlow(), used.stop->get_legacy_ylow(),
                                  used.stop->get_legacy_z(), inserted);
    }
    const std::vector<std::vector<HOLE>> holes =
        find_holes(used, used_keys, dangling_ports, num_cells);
    m_num_gaps_reported += report_holes(holes, dev_elements, ny);
    set_counters(used_keys, num_cells, m_counter_keys, m_counters, m_cell_first);
}

size_t KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::find_kept_counter(uint64_t key) const {
    const size_t cell = static_cast<size_t>(key >> 32);
    if (cell + 1 >= m_cell_first.size())
        return ~size_t(0);
    const auto first = m_counter_keys.begin() + m_cell_first[cell];
    const auto last = m_counter_keys.begin() + m_cell_first[cell + 1];
    const auto found = std::lower_bound(first, last, key);
    return found != last && *found == key ? static_cast<size_t>(found - m_counter_keys.begin())
                                          : ~size_t(0);
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::index_cells() const {
    const size_t num_cells = static_cast<size_t>(m_nx) * m_ny;
    m_cell_first.assign(num_cells + 1, 0);
    for (const uint64_t key : m_counter_keys)
        ++m_cell_first[static_cast<size_t>(key >> 32) + 1];
    for (size_t cell = 0; cell < num_cells; ++cell)
        m_cell_first[cell + 1] += m_cell_first[cell];
}

uint16_t& KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::counter_for(ID type, uint16_t x,
                                                                           uint16_t y,
                                                                           uint16_t z) const {
    if (x >= m_nx || y >= m_ny)
        return get_ref_to_last_index(KOVA_UNFOLDED_INST_PORT(), type, x, y, z);
    const uint64_t key = counter_key(type, x, y, z);
    const size_t kept = find_kept_counter(key);
    if (kept != ~size_t(0))
        return m_counters[kept];
    m_counters_outside = true;
    return get_ref_to_last_index(KOVA_UNFOLDED_INST_PORT(), type, x, y, z);
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::get_i_if_handled(
    const KOVA_UNFOLDED_INST_PORT& port, ID type, uint16_t x, uint16_t y, uint16_t z,
    uint16_t& i) const {
    uint16_t& counter = counter_for(type, x, y, z);
    if (counter < m_max_nodes_per_type_xyz) {
        i = counter;
        ++counter;
        return true;
    }

    // The key is full: the alternate type that last had room, when it has room here too.
    const auto remembered = m_alternate_types.find(type);
    if (remembered != m_alternate_types.end() &&
        get_index_for(port, remembered->second, x, y, z, i)) {
        set_trait_on_port(port, remembered->second);
        ++m_num_alternate_type_moves;
        return true;
    }

    // Otherwise the first of "<name>1", "<name>2", ... that has room here, or a new type.
    // The name is copied: adding a type to the catalogue may move its names.
    const std::string base = type_name(*m_dev_elements, type);
    ID alternate_type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    for (unsigned n = 1;; ++n) {
        std::string name = base + std::to_string(n);
        bool found_good_adder = false;
        if (try_to_add_a_new_index_for_name(name, port, x, y, z, i, alternate_type,
                                            found_good_adder)) {
            if (found_good_adder) {
                m_alternate_types[type] = alternate_type;
                break;
            }
            continue; // that type is full here as well
        }
        KOVA_ASSERT(!found_good_adder);
        alternate_type = m_dev_elements->add_string(name);
        uint16_t& alternate_counter = counter_for(alternate_type, x, y, z);
        found_good_adder = get_valid_index(alternate_counter, i);
        KOVA_ASSERT(found_good_adder);
        break;
    }
    KOVA_ASSERT(alternate_type != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    set_trait_on_port(port, alternate_type);
    ++m_num_alternate_type_moves;
    return true;
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::take_index_ranges(
    const std::vector<KEY_DEMAND>& demands, std::vector<uint16_t>& first) const {
    // Where each key's counter is among the ascending keys (NOT_KEPT: elsewhere, or none yet),
    // looked up in parallel; a key not kept starts at 0 unless keys were asked for one by one.
    // Each key once, in the grid and ascending, before anything is looked up or moves.
    // (Checked in parallel; the first demand that breaks a rule, in order, fails as a check in
    // order would.)
    std::atomic<size_t> first_bad{demands.size()};
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, demands.size(), 4096),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t k = range.begin(); k != range.end(); ++k) {
                const KEY_DEMAND& d = demands[k];
                if (!(d.x < m_nx && d.y < m_ny) ||
                    !(k == 0 ||
                      counter_key(demands[k - 1].type, demands[k - 1].x, demands[k - 1].y,
                                  demands[k - 1].z) < counter_key(d.type, d.x, d.y, d.z))) {
                    KOVA_PAR::lower_to(first_bad, k);
                    break;
                }
            }
        });
    if (first_bad.load() < demands.size()) {
        const size_t k = first_bad.load();
        const KEY_DEMAND& d = demands[k];
        KOVA_ASSERT(d.x < m_nx && d.y < m_ny);
        KOVA_ASSERT(k == 0 || counter_key(demands[k - 1].type, demands[k - 1].x, demands[k - 1].y,
                                          demands[k - 1].z) < counter_key(d.type, d.x, d.y, d.z));
    }
    constexpr size_t NOT_KEPT = ~size_t(0);
    // Every entry is written by the lookup below.
    KOVA_ROUTING::FILL_VECTOR<size_t> slot(demands.size());
    first.assign(demands.size(), 0);
    std::atomic<bool> full{false};
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, demands.size(), 1024),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t k = range.begin(); k != range.end(); ++k) {
                                   const KEY_DEMAND& d = demands[k];
                                   slot[k] = find_kept_counter(counter_key(d.type, d.x, d.y, d.z));
                                   if (slot[k] != NOT_KEPT)
                                       first[k] = m_counters[slot[k]];
                                   if (size_t{first[k]} + d.count > m_max_nodes_per_type_xyz)
                                       full.store(true, std::memory_order_relaxed);
                               }
                           });
    // Without counters in the location map, a key with no counter starts at 0: a full key is
    // known now, and the kept counters move on in parallel.
    if (!m_counters_outside) {
        if (full.load())
            return false;
        std::atomic<bool> any_added{false};
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, demands.size(), 1024),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                                   for (size_t k = range.begin(); k != range.end(); ++k) {
                                       if (slot[k] != NOT_KEPT)
                                           m_counters[slot[k]] =
                                               static_cast<uint16_t>(first[k] + demands[k].count);
                                       else
                                           any_added.store(true, std::memory_order_relaxed);
                                   }
                               });
        if (!any_added.load())
            return true;
        add_counters(demands, slot, first);
        return true;
    }
    // Counters in the location map move on in place as well.
    std::vector<uint16_t*> outside(m_counters_outside ? demands.size() : 0, nullptr);
    for (size_t k = 0; k < outside.size(); ++k) {
        if (slot[k] != NOT_KEPT)
            continue;
        const KEY_DEMAND& d = demands[k];
        KOVA_ASSERT(d.x < m_nx && d.y < m_ny);
        outside[k] = &get_ref_to_last_index(KOVA_UNFOLDED_INST_PORT(), d.type, d.x, d.y, d.z);
        first[k] = *outside[k];
    }
    for (size_t k = 0; k < demands.size(); ++k)
        if (size_t{first[k]} + demands[k].count > m_max_nodes_per_type_xyz)
            return false;

    // Kept counters move on in place; the keys without a counter join the ascending keys.
    std::vector<std::pair<uint64_t, uint16_t>> added;
    for (size_t k = 0; k < demands.size(); ++k) {
        const KEY_DEMAND& d = demands[k];
        const uint16_t next = static_cast<uint16_t>(first[k] + d.count);
        if (slot[k] != NOT_KEPT) {
            if (m_counters_outside)
                m_counters[slot[k]] = next;
        } else if (!outside.empty())
            *outside[k] = next;
        else
            added.emplace_back(counter_key(d.type, d.x, d.y, d.z), next);
    }
    if (added.empty())
        return true;
    KOVA_ASSERT(std::is_sorted(added.begin(), added.end()));
    KOVA_ROUTING::FILL_VECTOR<uint64_t> keys(m_counter_keys.size() + added.size());
    KOVA_ROUTING::FILL_VECTOR<uint16_t> counters(keys.size());
    size_t a = 0, b = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (b == added.size() ||
            (a < m_counter_keys.size() && m_counter_keys[a] < added[b].first)) {
            keys[k] = m_counter_keys[a];
            counters[k] = m_counters[a++];
        } else {
            keys[k] = added[b].first;
            counters[k] = added[b++].second;
        }
    }
    m_counter_keys.swap(keys);
    m_counters.swap(counters);
    index_cells();
    return true;
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::add_counters(
    const std::vector<KEY_DEMAND>& demands, const KOVA_ROUTING::FILL_VECTOR<size_t>& slot,
    const std::vector<uint16_t>& first) const {
    constexpr size_t NOT_KEPT = ~size_t(0);
    const size_t num_cells = static_cast<size_t>(m_nx) * m_ny;
    // The demands that add a key, in order (ascending by key, so by cell).
    const auto added = KOVA_CRG_NODE_SCAN::positions_where(
        demands.size(), [&](size_t k) { return slot[k] == NOT_KEPT; });
    const auto cell_of = [&](uint32_t k) {
        return static_cast<size_t>(demands[k].x) * m_ny + demands[k].y;
    };
    // The added keys of cell c are added[added_first[c]] up to added[added_first[c + 1]]; every
    // entry written by one task.
    std::vector<uint32_t> added_first(num_cells + 1);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, added.size(), 8192),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t j = range.begin(); j != range.end(); ++j) {
                const size_t cell = cell_of(added[j]);
                const size_t from = j == 0 ? 0 : cell_of(added[j - 1]) + 1;
                for (size_t c = from; c <= cell; ++c)
                    added_first[c] = static_cast<uint32_t>(j);
                if (j + 1 == added.size())
                    for (size_t c = cell + 1; c <= num_cells; ++c)
                        added_first[c] = static_cast<uint32_t>(added.size());
            }
        });
    // Without any key yet, no cell has one.
    const bool indexed = m_cell_first.size() == num_cells + 1;
    const auto kept_first = [&](size_t cell) -> size_t { return indexed ? m_cell_first[cell] : 0; };
    KOVA_ROUTING::FILL_VECTOR<uint32_t> cell_first(num_cells + 1);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_cells + 1, 8192),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t c = range.begin(); c != range.end(); ++c)
                                   cell_first[c] =
                                       static_cast<uint32_t>(kept_first(c) + added_first[c]);
                           });
    // Each cell's kept and added keys merged into its place, in parallel over the cells.
    KOVA_ROUTING::FILL_VECTOR<uint64_t> keys(m_counter_keys.size() + added.size());
    KOVA_ROUTING::FILL_VECTOR<uint16_t> counters(keys.size());
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_cells, 256),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t c = range.begin(); c != range.end(); ++c) {
                size_t a = kept_first(c);
                const size_t a_end = kept_first(c + 1);
                size_t b = added_first[c];
                const size_t b_end = added_first[c + 1];
                for (size_t k = cell_first[c]; k < cell_first[c + 1]; ++k) {
                    const uint32_t d = b < b_end ? added[b] : 0;
                    const uint64_t added_key =
                        b < b_end ? counter_key(demands[d].type, demands[d].x, demands[d].y,
                                                demands[d].z)
                                  : 0;
                    if (b == b_end || (a < a_end && m_counter_keys[a] < added_key)) {
                        keys[k] = m_counter_keys[a];
                        counters[k] = m_counters[a++];
                    } else {
                        keys[k] = added_key;
                        counters[k] = static_cast<uint16_t>(first[d] + demands[d].count);
                        ++b;
                    }
                }
            }
        });
    m_counter_keys.swap(keys);
    m_counters.swap(counters);
    m_cell_first.swap(cell_first);
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::get_index_for(
    const KOVA_UNFOLDED_INST_PORT& /*port*/, ID type, uint16_t x, uint16_t y, uint16_t z,
    uint16_t& i) const {
    return get_valid_index(counter_for(type, x, y, z), i);
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::get_valid_index(uint16_t& counter,
                                                                          uint16_t& i) const {
    if (counter >= m_max_nodes_per_type_xyz)
        return false;
    i = counter;
    ++counter;
    return true;
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::try_to_add_a_new_index_for_name(
    std::string name, const KOVA_UNFOLDED_INST_PORT& port, uint16_t x, uint16_t y, uint16_t z,
    uint16_t& i, ID& alternate_type, bool& found_good_adder) const {
    unsigned short id = 0;
    for (const std::string& existing : m_dev_elements->get_all_element_types()) {
        if (existing == name) {
            alternate_type = ID(id);
            found_good_adder = get_index_for(port, alternate_type, x, y, z, i);
            return true;
        }
        ++id;
    }
    return false;
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::set_trait_on_port(
    const KOVA_UNFOLDED_INST_PORT& port, ID type) const {
    KOVA_ASSERT(port.get_inst_port()->get_value(m_port_override_trait) == "");
    port.get_inst_port()->set_value(m_port_override_trait, type_name(*m_dev_elements, type));
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::debug_duplicate_graph_node(
    KOVA_ROUTING_BUILDER_GRAPH* graph, const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
    KOVA_ROUTING_BUILDER_NODE* node) {
    const KOVA_NAME_STYLE style;
    ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    bool has_dev_id = dev_elements.get_dev_element_enum_string_index(node, type);
    KOVA_ASSERT(has_dev_id);

    const KOVA_UNFOLDED_INST_PORT port = node->get_unfolded_inst_port();
    const KOVA_INSTANCE* inst = port.get_inst_port()->get_inst();
    KOVA_REPORT::info(0) << "Node " << port.get_name(style) << " is "
                         << type_name(dev_elements, type) << ":" << node->get_legacy_debug_name()
                         << std::endl;
    KOVA_REPORT::info(0) << "module is " << inst->get_module()->get_name(style) << std::endl;
    KOVA_REPORT::info(0) << "parent is " << inst->get_parent()->get_name(style) << std::endl;

    for (KOVA_ROUTING_BUILDER_NODE* other : graph->iter_nodes(1)) {
        if (other == node || other->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX)
            continue;
        ID other_type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        has_dev_id = dev_elements.get_dev_element_enum_string_index(other, other_type);
        KOVA_ASSERT(has_dev_id);
        if (other_type == type && other->get_legacy_xlow() == node->get_legacy_xlow() &&
            other->get_legacy_ylow() == node->get_legacy_ylow() &&
            other->get_legacy_z() == node->get_legacy_z() &&
            other->get_legacy_i() == node->get_legacy_i())
            KOVA_REPORT::info(0) << "Found the same properties on node "
                                 << other->get_unfolded_inst_port().get_name(style) << std::endl;
    }
    KOVA_ASSERT(0);
    __builtin_unreachable();
}
