// Augmentation driver and whole-graph passes.
//
// `augment_graph`, on a device that is not degenerate, under the process-wide thread cap it is
// handed, installed for the length of the call (caps nest and the smallest holds, so a caller
// that keeps a cap of its own around the call, as kova-crg does for its whole run, gets the
// smaller of the two):
// 1. builds what the per-node pass reads (PER_NODE_PASS_INPUTS: catalogue, handler chain with
//    the two BLC indexers, wire-type cache, instance location properties, and the dense tables
//    by occurrence and instance port made from them);
// 2. "augmenting nodes": the parallel per-node pass over the graph's divisible node range with a
//    grain of 10000 (when asked, the reset of the node, then coordinates, then an i from the
//    chain);
// 3. "labline indexer": the LAB-line indexer counts the LAB-line patterns and numbers the LAB
//    lines of consistent block modules, then the gap-finding handler, built while the LAB-line
//    indexer still lives, learns the indices in use, reports the holes and numbers every node
//    that is still without an i. What these passes only read from the graph is gathered in
//    parallel over fixed blocks of nodes and joined in graph order; what depends on the order
//    of the nodes (pattern identifiers, numbering, messages, the first failure) is done as one
//    walk in graph order would, on the calling thread or, where the outcome is the same for any
//    split, in parallel;
// 4. registers a fresh catalogue's names with the legacy facade and writes each node's
//    device-element identifier (in parallel), then initialises the facade's BLC lookup;
// and drops everything before it returns. In the parallel loops each node is written by exactly
// one task and every shared object is only read; nothing is locked. The whole-graph passes of
// step 3 change their handlers' counters on the calling thread only.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_crg_legacy_properties_impl.h"
#include "kova_crg_legacy_properties_scan.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>

namespace KOVA_CRG_GRAPH_AUGMENTOR {

using namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;

namespace {

// Degenerate device: every node at (0, 0) with length 0, on the calling thread; no node is
// classified. Returns the number of non-boundary nodes without an i, counted in the same walk.
uint64_t place_all_at_origin(KOVA_ROUTING_BUILDER_GRAPH* graph, std::vector<int32_t>* node_types) {
    if (node_types)
        node_types->assign(graph->get_num_nodes(), NODE_TYPE_UNCLASSIFIED);
    size_t k = 0;
    uint64_t without_i = 0;
    for (KOVA_ROUTING_BUILDER_NODE* node : graph->iter_nodes(1)) {
        node->set_legacy_xlow(0);
        node->set_legacy_ylow(0);
        node->set_legacy_length(0);
        if (node->is_boundary()) {
            if (node_types)
                (*node_types)[k] = NODE_TYPE_BOUNDARY;
        } else if (node->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX) {
            ++without_i;
        }
        ++k;
    }
    return without_i;
}

// The node types of the classification the per-node pass used, in graph order.
void copy_node_types(const WIRETYPE_FACTORY& factory, size_t num_nodes,
                     std::vector<int32_t>& node_types) {
    node_types.assign(num_nodes, NODE_TYPE_BOUNDARY);
    const WIRETYPE_CACHE& cache = factory.m_refined_cache;
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_nodes, PARALLEL_GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t k = range.begin(); k != range.end(); ++k)
                                   if (const WIRETYPE* type = cache.at(k))
                                       node_types[k] = type->get_wire_type();
                           });
}

} // namespace

void reset_all_nodes(KOVA_ROUTING_BUILDER_GRAPH* graph) {
    KOVA_REPORT::info(0) << "resetting all nodes..." << std::endl;
    KOVA_PAR::parallel_for(graph->iter_nodes(PARALLEL_GRAIN),
                           [](const KOVA_ROUTING_BUILDER_NODE_RANGE& range) {
                               for (KOVA_ROUTING_BUILDER_NODE* node : range) {
                                   node->set_legacy_xlow(KOVA_LEGACY::ILLEGAL_COORD);
                                   node->set_legacy_ylow(KOVA_LEGACY::ILLEGAL_COORD);
                                   node->set_legacy_z(KOVA_LEGACY::ILLEGAL_Z_TYPE);
                                   node->set_legacy_i(KOVA_LEGACY::ILLEGAL_INDEX);
                               }
                           });
}

namespace {

KOVA_CRG_LEGACY_DEV_ELEMENTS make_catalogue(KOVA_DB* db) {
    KOVA_REPORT::info(0) << "Making dev element finder..." << std::endl;
    return KOVA_CRG_LEGACY_DEV_ELEMENTS(db);
}

KOVA_CRG_LEGACY_I_ASSIGNER make_chain(KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue) {
    KOVA_CRG_LEGACY_I_ASSIGNER chain(db, false);
    chain.add_handler(std::make_shared<KOVA_CRG_BLC_I_INDEXER>(db, catalogue));
    chain.add_handler(std::make_shared<KOVA_CRG_BLC_MUX_INSTANCE_INDEXER>(db));
    return chain;
}

} // namespace

PER_NODE_PASS_INPUTS::PER_NODE_PASS_INPUTS(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph)
    : catalogue(make_catalogue(db)), chain(make_chain(db, catalogue)), factory(db, graph),
      props(db), tables(db, catalogue, chain, props) {}

// The rules' own code for one node (its failures name this file).
void augment_node_by_rules(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                           const KOVA_LEGACY_API* legacy, KOVA_ROUTING_BUILDER_NODE* node,
                           bool require_xy) {
    augment_node_by_rules(inputs, db, legacy, *node->get_graph(), node, require_xy);
}

void augment_node_by_rules(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                           const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                           KOVA_ROUTING_BUILDER_NODE* node, bool require_xy) {
    bool augmented = augment_node(inputs.props, inputs.factory, db, legacy, graph, node);
    if (node->is_boundary())
        return;
    const KOVA_UNFOLDED_INST_PORT port = graph.get_unfolded_inst_port(node);
    if (require_xy)
        KOVA_ASSERT_MSG(augmented, "%s got no xy", port.get_name());
    KOVA_LEGACY::DEV_ELEMENT_ID dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    if (!inputs.catalogue.get_dev_element_enum_string_index(port, node->is_hipi(), dev))
        return;
    uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
    bool handled = inputs.chain.get_i_if_handled(port, dev, node->get_legacy_xlow(),
                                                 node->get_legacy_ylow(), node->get_legacy_z(), i);
    node->set_legacy_i(handled ? i : KOVA_LEGACY::ILLEGAL_INDEX);
}

void run_per_node_pass(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                       KOVA_ROUTING_BUILDER_GRAPH* graph, bool require_xy) {
    run_per_node_pass(inputs, db, graph, require_xy, false);
}

void run_per_node_pass(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                       KOVA_ROUTING_BUILDER_GRAPH* graph, bool require_xy, bool reset) {
    // The pass reports and fails as one walk in graph order would, for any thread count: each
    // part keeps its lines and its failure (a part stops at its first), and once all parts are
    // done the lines of the parts up to the first failing one are reported in graph order, then
    // that failure is raised. Parts that start after a known failure are not run.
    struct PART_OUTCOME {
        size_t begin = 0;
        std::vector<KOVA_REPORT_LINE> lines;
        std::optional<KOVA_REPORT_FAILURE> failure;
    };
    const KOVA_ROUTING_BUILDER_NODE* const first_node = *graph->iter_nodes(1).begin();
    std::atomic<size_t> first_failure{std::numeric_limits<size_t>::max()};
    std::mutex kept_mutex; // taken only by parts that report or fail
    std::vector<PART_OUTCOME> kept;
    KOVA_PAR::parallel_for(
        graph->iter_nodes(PARALLEL_GRAIN), [&](const KOVA_ROUTING_BUILDER_NODE_RANGE& range) {
            PART_OUTCOME outcome;
            outcome.begin = static_cast<size_t>(*range.begin() - first_node);
            if (outcome.begin > first_failure.load(std::memory_order_relaxed))
                return;
            KOVA_REPORT_THREAD_LINE_HOLD hold;
            try {
                KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
                inputs.tables.run(inputs, db, range, require_xy, reset);
            } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
                outcome.failure = e.failure();
                KOVA_PAR::lower_to(first_failure, outcome.begin);
            }
            outcome.lines = hold.take();
            if (outcome.failure || !outcome.lines.empty()) {
                std::lock_guard<std::mutex> lock(kept_mutex);
                kept.push_back(std::move(outcome));
            }
        });
    std::sort(kept.begin(), kept.end(),
              [](const PART_OUTCOME& a, const PART_OUTCOME& b) { return a.begin < b.begin; });
    for (const PART_OUTCOME& part : kept) {
        KOVA_REPORT::emit_lines(part.lines);
        if (part.failure)
            KOVA_REPORT::raise_failure(*part.failure);
    }
}

namespace {

bool is_without_i(const KOVA_ROUTING_BUILDER_NODE* node) {
    return node->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX && !node->is_boundary();
}

// The non-boundary nodes without an i, in graph order, gathered in parallel.
std::vector<uint32_t> collect_nodes_without_i(const KOVA_ROUTING_BUILDER_GRAPH* graph) {
    return KOVA_CRG_NODE_SCAN::collect_nodes(graph, is_without_i);
}

// The serial step of `attempt_to_add_i_index` over the nodes `candidates` names (positions in
// graph order, every non-boundary node without an i among them): only a handler's answer gives
// a node its i, so no node outside the list could have been asked, and the handler sees the
// same nodes in the same order as a walk of the whole graph would show it.
void ask_for_nodes_without_i(KOVA_ROUTING_BUILDER_GRAPH* graph,
                             const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                             const KOVA_CRG_LEGACY_I_ASSIGNER_BASE& handler,
                             const std::vector<uint32_t>& candidates) {
    for (const uint32_t position : candidates) {
        KOVA_ROUTING_BUILDER_NODE* node = graph->get_node(position);
        if (!is_without_i(node))
            continue;
        KOVA_LEGACY::DEV_ELEMENT_ID dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        if (!catalogue.get_dev_element_enum_string_index(graph->get_unfolded_inst_port(node),
                                                         node->is_hipi(), dev))
            KOVA_REPORT::warn(0) << "Node " + node->get_name() + " has no dev elem id" << std::endl;
        if (node->get_legacy_xlow() == KOVA_LEGACY::ILLEGAL_COORD ||
            node->get_legacy_ylow() == KOVA_LEGACY::ILLEGAL_COORD ||
            node->get_legacy_z() == KOVA_LEGACY::ILLEGAL_Z_TYPE)
            continue;
        uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
        if (handler.get_i_if_handled(node->get_unfolded_inst_port(), dev, node->get_legacy_xlow(),
                                     node->get_legacy_ylow(), node->get_legacy_z(), i))
            node->set_legacy_i(i);
    }
}

// A node a handler would be asked for, by the key whose next indices it would get.
struct ASKED {
    uint64_t key; // cell << 32 | the rest of the key
    uint32_t position;
    bool operator<(const ASKED& o) const {
        return key < o.key || (key == o.key && position < o.position);
    }
};

// What the parallel step of an ask gathered over one run of candidates.
struct ASK_RUN {
    std::vector<ASKED> asked;
    std::vector<uint32_t> untyped; // nodes the serial step warns about
    bool serial = false;           // a node the serial step must ask itself
};

// What a key function answers for a node it is shown.
enum class ASK { SKIP, KEY, SERIAL };

// The parallel step of `ask_for_nodes_without_i` over fixed runs of `candidates`: for every
// node the serial step would ask, the device element it would ask with (or a warning), and
// `key_of(node, port, dev, key)`: whether the handler hands it an i by a key (and which), would
// not, or must be asked by the serial step.
template <class KEY_OF>
std::vector<ASK_RUN> gather_asks(const KOVA_ROUTING_BUILDER_GRAPH* graph,
                                 const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                                 const std::vector<uint32_t>& candidates, const KEY_OF& key_of) {
    constexpr size_t NODES_PER_RUN = 8192;
    std::vector<ASK_RUN> runs((candidates.size() + NODES_PER_RUN - 1) / NODES_PER_RUN);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, runs.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t r = range.begin(); r != range.end(); ++r) {
                ASK_RUN& run = runs[r];
                const size_t last = std::min(candidates.size(), (r + 1) * NODES_PER_RUN);
                for (size_t k = r * NODES_PER_RUN; k < last; ++k) {
                    const KOVA_ROUTING_BUILDER_NODE* node = graph->get_node(candidates[k]);
                    if (!is_without_i(node))
                        continue;
                    const KOVA_UNFOLDED_INST_PORT port = graph->get_unfolded_inst_port(node);
                    KOVA_LEGACY::DEV_ELEMENT_ID dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
                    if (!catalogue.get_dev_element_enum_string_index(port, node->is_hipi(), dev))
                        run.untyped.push_back(candidates[k]);
                    if (node->get_legacy_xlow() == KOVA_LEGACY::ILLEGAL_COORD ||
                        node->get_legacy_ylow() == KOVA_LEGACY::ILLEGAL_COORD ||
                        node->get_legacy_z() == KOVA_LEGACY::ILLEGAL_Z_TYPE)
                        continue;
                    uint64_t key = 0;
                    const ASK ask = key_of(node, port, dev, key);
                    if (ask == ASK::SERIAL)
                        run.serial = true;
                    else if (ask == ASK::KEY)
                        run.asked.push_back({key, candidates[k]});
                }
            }
        });
    return runs;
}

bool any_serial(const std::vector<ASK_RUN>& runs) {
    return std::any_of(runs.begin(), runs.end(), [](const ASK_RUN& run) { return run.serial; });
}

using GROUP_BEGIN = KOVA_CRG_NODE_SCAN::FILL_VECTOR<uint32_t>;

// The asked nodes sorted by key and, within a key, in graph order; group g (one key) is
// asked[group_begin[g]] up to asked[group_begin[g + 1]]. By cell (a stable counting sort), then
// each cell's by key and node, in parallel: the same as sorting all by key and node, the cell
// being the key's upper half.
KOVA_CRG_NODE_SCAN::FILL_VECTOR<ASKED> group_asks(std::vector<ASK_RUN>& runs, size_t num_cells,
                                                  GROUP_BEGIN& group_begin) {
    std::vector<std::vector<ASKED>> parts(runs.size());
    for (size_t r = 0; r < runs.size(); ++r)
        parts[r].swap(runs[r].asked);
    std::vector<uint32_t> cell_begin;
    KOVA_CRG_NODE_SCAN::FILL_VECTOR<ASKED> asked = KOVA_CRG_NODE_SCAN::sort_by_cell(
        parts, num_cells, [](const ASKED& a) { return static_cast<size_t>(a.key >> 32); },
        cell_begin);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, cell_begin.size() - 1, 256),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t cell = range.begin(); cell != range.end(); ++cell)
                                   std::sort(asked.begin() + cell_begin[cell],
                                             asked.begin() + cell_begin[cell + 1]);
                           });
    // Where each key's nodes begin, found in parallel.
    group_begin = KOVA_CRG_NODE_SCAN::positions_where(
        asked.size(), [&](size_t k) { return k == 0 || asked[k].key != asked[k - 1].key; });
    group_begin.push_back(static_cast<uint32_t>(asked.size()));
    return asked;
}

// body(g) for every group g < num_groups, in parallel (each writes what is group g's only).
template <class BODY> void for_each_group(size_t num_groups, const BODY& body) {
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_groups, 4096),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t g = range.begin(); g != range.end(); ++g)
                                   body(g);
                           });
}

// The serial step's warnings, in graph order, then each asked node's i: its key's first index
// plus its rank among the key's nodes (none where the key's first index is 65535).
void give_ranks(KOVA_ROUTING_BUILDER_GRAPH* graph, const std::vector<ASK_RUN>& runs,
                const KOVA_CRG_NODE_SCAN::FILL_VECTOR<ASKED>& asked,
                const GROUP_BEGIN& group_begin,
                const std::vector<uint16_t>& first) {
    for (const ASK_RUN& run : runs)
        for (const uint32_t position : run.untyped)
            KOVA_REPORT::warn(0) << "Node " + graph->get_node(position)->get_name() +
                                        " has no dev elem id"
                                 << std::endl;
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, first.size(), 256),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t g = range.begin(); g != range.end(); ++g) {
                                   if (first[g] == KOVA_LEGACY::ILLEGAL_INDEX)
                                       continue;
                                   for (size_t k = group_begin[g]; k < group_begin[g + 1]; ++k)
                                       graph->get_node(asked[k].position)
                                           ->set_legacy_i(static_cast<uint16_t>(
                                               first[g] + (k - group_begin[g])));
                               }
                           });
}

} // namespace

// The LAB-line indexer's step of `ask_for_nodes_without_i`, in parallel where that gives the
// same: a LAB line it numbers is keyed by its block location and pattern, and gets the i the
// indexer would have handed it, when every key has room for all its LAB lines (else the
// nodes are asked one by one).
void ask_labline_indexer(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                         const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                         const KOVA_CRG_LABLINE_I_INDEXER& indexer,
                         const std::vector<uint32_t>& candidates) {
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();
    const uint32_t nx = legacy->get_nx(KOVA_ORIENTATION::N);
    const uint32_t ny = legacy->get_ny(KOVA_ORIENTATION::N);
    std::vector<ASK_RUN> runs = gather_asks(
        graph, catalogue, candidates,
        [&](const KOVA_ROUTING_BUILDER_NODE*, const KOVA_UNFOLDED_INST_PORT& port,
            KOVA_LEGACY::DEV_ELEMENT_ID dev, uint64_t& key) {
            uint32_t column = 0, row = 0;
            uint16_t identifier = 0;
            if (!indexer.find_pattern_of(port, dev, column, row, identifier))
                return ASK::SKIP;
            if (column >= nx || row >= ny)
                return ASK::SERIAL;
            key = (static_cast<uint64_t>(column) * ny + row) << 32 | identifier;
            return ASK::KEY;
        });
    if (any_serial(runs)) {
        ask_for_nodes_without_i(graph, catalogue, indexer, candidates);
        return;
    }
    GROUP_BEGIN group_begin;
    const auto asked = group_asks(runs, size_t{nx} * ny, group_begin);
    std::vector<KOVA_CRG_LABLINE_COUNTS_BY_LOCATION::DEMAND> demands(group_begin.size() - 1);
    for_each_group(demands.size(), [&](size_t g) {
        const uint64_t key = asked[group_begin[g]].key;
        const uint32_t cell = static_cast<uint32_t>(key >> 32);
        demands[g] = {cell / ny, cell % ny, static_cast<uint16_t>(key),
                      static_cast<uint32_t>(group_begin[g + 1] - group_begin[g])};
    });
    std::vector<uint16_t> first;
    if (!indexer.get_counts_by_location().take_index_ranges(demands, first)) {
        ask_for_nodes_without_i(graph, catalogue, indexer, candidates);
        return;
    }
    give_ranks(graph, runs, asked, group_begin, first);
}

// The gap-finding handler's step of `ask_for_nodes_without_i`, in parallel where that gives
// the same: the nodes it would ask are gathered in parallel over fixed runs of `candidates`,
// grouped by key (cell, type, z) with each key's nodes in graph order, and when every one lies
// in the grid and every key has room for all its nodes, each node gets the i the handler would
// have handed it (its key's next index plus its rank among the key's nodes), the warnings being
// written in graph order as the serial step would. Otherwise (a node outside the grid fails,
// a full key moves nodes to alternate types) the nodes are asked one by one.
void ask_gap_finder(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                    const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                    const KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER& gap_finder,
                    const std::vector<uint32_t>& candidates) {
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();
    const uint16_t nx = legacy->get_nx(KOVA_ORIENTATION::N);
    const uint16_t ny = legacy->get_ny(KOVA_ORIENTATION::N);
    // The key: cell << 32 | type << 16 | z, the cell being x * ny + y.
    std::vector<ASK_RUN> runs = gather_asks(
        graph, catalogue, candidates,
        [&](const KOVA_ROUTING_BUILDER_NODE* node, const KOVA_UNFOLDED_INST_PORT&,
            KOVA_LEGACY::DEV_ELEMENT_ID dev, uint64_t& key) {
            const uint16_t x = node->get_legacy_xlow(), y = node->get_legacy_ylow();
            if (x >= nx || y >= ny)
                return ASK::SERIAL;
            const uint64_t cell = static_cast<uint64_t>(x) * ny + y;
            key = cell << 32 | static_cast<uint64_t>(dev.get_value()) << 16 | node->get_legacy_z();
            return ASK::KEY;
        });
    if (any_serial(runs)) {
        ask_for_nodes_without_i(graph, catalogue, gap_finder, candidates);
        return;
    }
    GROUP_BEGIN group_begin;
    const auto asked = group_asks(runs, static_cast<size_t>(nx) * ny, group_begin);

    using DEMAND = KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::KEY_DEMAND;
    std::vector<DEMAND> demands(group_begin.size() - 1);
    for_each_group(demands.size(), [&](size_t g) {
        const uint64_t key = asked[group_begin[g]].key;
        const uint32_t cell = static_cast<uint32_t>(key >> 32);
        DEMAND& demand = demands[g];
        demand.type = KOVA_LEGACY::DEV_ELEMENT_ID(static_cast<uint16_t>(key >> 16));
        demand.x = static_cast<uint16_t>(cell / ny);
        demand.y = static_cast<uint16_t>(cell % ny);
        demand.z = static_cast<uint16_t>(key);
        demand.count = static_cast<uint32_t>(group_begin[g + 1] - group_begin[g]);
    });
    std::vector<uint16_t> first;
    if (!gap_finder.take_index_ranges(demands, first)) {
        ask_for_nodes_without_i(graph, catalogue, gap_finder, candidates);
        return;
    }
    give_ranks(graph, runs, asked, group_begin, first);
}

std::vector<uint32_t> nodes_without_i(const KOVA_ROUTING_BUILDER_GRAPH* graph) {
    return collect_nodes_without_i(graph);
}

namespace {

// The whole-graph index passes after the per-node pass: the LAB-line indexer, then the
// gap-finding handler (built while the LAB-line indexer still lives), each asked for every node
// that still has no i, in graph order. Their counts go into `stats`.
void run_whole_graph_passes(PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                            KOVA_ROUTING_BUILDER_GRAPH* graph, AUGMENT_STATS& stats) {
    KOVA_REPORT_PROFILER phase("labline indexer", true);
    KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue = inputs.catalogue;
    // The LAB-line indexer does all its counting while it is built.
    auto labline_indexer =
        std::make_shared<KOVA_CRG_LABLINE_I_INDEXER>(db, graph, &catalogue, nullptr, "LAB_LINE");
    // The nodes without an i are gathered once: the LAB-line indexer is asked for them, the
    // gap-finding handler for those it left without one.
    const std::vector<uint32_t> without_i = collect_nodes_without_i(graph);
    ask_labline_indexer(db, graph, catalogue, *labline_indexer, without_i);
    // Built after the LAB lines are numbered, so that their indices count as in use.
    auto gap_finder = std::make_shared<KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER>(
        db, graph, inputs.props, catalogue, false);
    ask_gap_finder(db, graph, catalogue, *gap_finder, without_i);
    stats.num_lab_lines = labline_indexer->get_num_lab_lines();
    stats.num_consistent_block_modules = labline_indexer->get_num_consistent_block_modules();
    stats.num_inconsistent_block_modules = labline_indexer->get_num_inconsistent_block_modules();
    stats.num_gaps_reported = gap_finder->get_num_gaps_reported();
    stats.num_alternate_type_moves = gap_finder->get_num_alternate_type_moves();
    // The LAB-line indexer is released only once the gap-finding handler has finished.
    gap_finder.reset();
    labline_indexer.reset();
}

// `push_dev_element_ids_to_nodes`, which also counts the non-boundary nodes without an i. It
// runs after every pass that gives i indices and visits every node anyway, so the count costs
// one load per node it already touches and no walk of its own: each task counts its sub-range
// and adds that once to a shared lock-free counter (a sum, the same for any split).
uint64_t push_dev_element_ids(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph) {
    KOVA_REPORT_PROFILER phase("push_dev_element_ids_to_nodes", true);
    KOVA_LEGACY_API* legacy = db->get_legacy_api();
    legacy->clear_dev_elements();
    const KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(db);
    KOVA_REPORT::info(0) << "Pushing dev elements to nodes..." << std::endl;

    std::vector<KOVA_LEGACY::DEV_ELEMENT_ID> ids;
    for (const std::string& name : catalogue.get_all_element_types())
        ids.push_back(legacy->register_dev_element_type(name.c_str()));

    std::atomic<uint64_t> without_i{0};
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    KOVA_PAR::parallel_for(
        graph->iter_nodes(PARALLEL_GRAIN), [&](const KOVA_ROUTING_BUILDER_NODE_RANGE& range) {
            uint64_t count = 0;
            for (KOVA_ROUTING_BUILDER_NODE* node : range) {
                if (node->is_boundary())
                    continue;
                count += node->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX;
                KOVA_LEGACY::DEV_ELEMENT_ID dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
                if (catalogue.get_dev_element_enum_string_index(graph->get_unfolded_inst_port(node),
                                                                node->is_hipi(), dev))
                    node->set_legacy_dev_element_id(ids[dev.get_value()]);
                else
                    node->set_legacy_dev_element_id(KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
            }
            without_i.fetch_add(count, std::memory_order_relaxed);
        });
    legacy->setup_hierarchical_dev_element_ids();
    return without_i.load(std::memory_order_relaxed);
}

} // namespace

bool is_degenerate_device(const KOVA_DB* db) {
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();
    const KOVA_MODULE* top = db->get_top_module(KOVA_VIEW_TYPE::NETLIST);
    return !top || top->get_num_instances() == 0 || legacy->get_nx(KOVA_ORIENTATION::N) == 0 ||
           legacy->get_ny(KOVA_ORIENTATION::N) == 0;
}

void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph, size_t max_threads,
                   bool require_xy, bool reset_nodes, bool use_wire_types) {
    augment_graph(db, graph, max_threads, require_xy, reset_nodes, use_wire_types, nullptr,
                  nullptr);
}

void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph, size_t max_threads,
                   bool require_xy, bool reset_nodes, bool use_wire_types,
                   std::vector<int32_t>* node_types) {
    augment_graph(db, graph, max_threads, require_xy, reset_nodes, use_wire_types, node_types,
                  nullptr);
}

void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph, size_t max_threads,
                   bool require_xy, bool reset_nodes, bool use_wire_types,
                   std::vector<int32_t>* node_types, AUGMENT_STATS* stats) {
    KOVA_ASSERT(use_wire_types);
    // The counts of the LAB-line and gap-finding handlers (LAB lines, block modules, gaps,
    // alternate-type moves) are theirs to give: they are set where those whole-graph passes
    // run, and are 0 when none runs (a degenerate device).
    AUGMENT_STATS result;
    if (is_degenerate_device(db)) {
        result.num_nodes_without_i = place_all_at_origin(graph, node_types);
        result.degenerate = true;
        if (stats)
            *stats = result;
        return;
    }

    // Declared first, so that it is removed after every other object is destroyed.
    KOVA_PAR::THREAD_CAP thread_cap(max_threads);

    PER_NODE_PASS_INPUTS inputs(db, graph);

    // The reset is done by the per-node pass, each node just before it is augmented: the pass
    // writes only the node it is at and reads no other node's legacy fields.
    if (reset_nodes)
        KOVA_REPORT::info(0) << "resetting all nodes..." << std::endl;

    {
        KOVA_REPORT_PROFILER phase("augmenting nodes", true);
        run_per_node_pass(inputs, db, graph, require_xy, reset_nodes);
    }
    if (node_types)
        copy_node_types(inputs.factory, graph->get_num_nodes(), *node_types);

    run_whole_graph_passes(inputs, db, graph, result);

    result.num_nodes_without_i = push_dev_element_ids(db, graph);
    create_blc_lookups(db, graph);
    if (stats)
        *stats = result;
}

void attempt_to_add_i_index(KOVA_ROUTING_BUILDER_GRAPH* graph,
                            const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                            std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE> handler) {
    ask_for_nodes_without_i(graph, catalogue, *handler, collect_nodes_without_i(graph));
}

void push_dev_element_ids_to_nodes(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph) {
    push_dev_element_ids(db, graph);
}

void create_blc_lookups(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph) {
    KOVA_REPORT_PROFILER phase("create_blc_lookups", true);
    KOVA_REPORT::info(0) << "Making blc lookup..." << std::endl;
    db->get_legacy_api()->get_blc_lookup()->init(db, graph);
}

void run_dygr_benchmark(KOVA_DB* db) {
    const auto t0 = std::chrono::steady_clock::now();
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();
    const KOVA_ROUTING::GRAPH* graph = db->get_routing_template_graph();
    const unsigned short count = legacy->get_num_dev_element_id().get_value();
    // Integer sums (modulo 2^64), so the parts of a type's nodes, walked in parallel and added
    // once per part to shared counters, give the same checksums for any split.
    std::atomic<uint64_t> x_total{0}, z_total{0};
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    if (graph) {
        for (unsigned short t = 0; t < count; ++t) {
            const KOVA_ROUTING::NODE_RANGE nodes = graph->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(t));
            KOVA_PAR::parallel_for(
                KOVA_PAR::BLOCKED_RANGE<size_t>(0, static_cast<size_t>(nodes.size()),
                                                PARALLEL_GRAIN),
                [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                    uint64_t x_sum = 0, z_sum = 0;
                    for (size_t k = range.begin(); k != range.end(); ++k) {
                        const KOVA_ROUTING::NODE n = nodes.begin()[static_cast<ptrdiff_t>(k)];
                        x_sum += n.get_x();
                        z_sum += graph->get_legacy_z(n);
                        for (const KOVA_ROUTING::EDGE& e : n.iter_all_fanin()) {
                            x_sum += e.get_from().get_x();
                            z_sum += graph->get_legacy_z(e.get_from());
                        }
                        for (const KOVA_ROUTING::EDGE& e : n.iter_all_fanout()) {
                            x_sum += e.get_to().get_x();
                            z_sum += graph->get_legacy_z(e.get_to());
                        }
                    }
                    x_total.fetch_add(x_sum, std::memory_order_relaxed);
                    z_total.fetch_add(z_sum, std::memory_order_relaxed);
                });
        }
    }
    const uint64_t x_sum = x_total.load(), z_sum = z_total.load();
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count()) /
        1000000000;
    KOVA_REPORT::info(0) << "X checksum:  " << x_sum << std::endl;
    KOVA_REPORT::info(0) << "Z checksum:  " << z_sum << std::endl;
    KOVA_REPORT::info(0) << "Runtime was " << seconds << " seconds." << std::endl;
}

} // namespace KOVA_CRG_GRAPH_AUGMENTOR
