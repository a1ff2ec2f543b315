// Legacy properties of routing nodes: the augmentation driver and its whole-graph passes.
//
// `KOVA_CRG_GRAPH_AUGMENTOR::augment_graph` gives every node of a builder graph its legacy
// xlow, ylow, length, direction, z, i and device-element identifier. The per-node pass runs in
// parallel over the graph's own divisible node range; everything it shares (catalogue, wire-type
// cache, instance location properties, handler chain, legacy facade, and the dense tables by
// occurrence and instance port made from them before the pass) is only read there, and each
// node is written by exactly one task; when asked, the pass also resets each node before it
// places it. Then the LAB-line indexer and the gap-finding handler are each asked for every
// node still without an i, in graph order (`attempt_to_add_i_index`; the nodes to ask are
// gathered in parallel), so that every located node ends with one; last, the device-element
// identifiers are registered
// and written (`push_dev_element_ids_to_nodes`) and the BLC lookup is built
// (`create_blc_lookups`).
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_crg/kova_crg_legacy_properties_wiretypes.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class KOVA_CRG_LEGACY_I_ASSIGNER_BASE;

namespace KOVA_CRG_GRAPH_AUGMENTOR {

// Node types handed back by `augment_graph` besides the classification's NODE_TYPE values.
constexpr int32_t NODE_TYPE_BOUNDARY = -1;     // a boundary node: never classified
constexpr int32_t NODE_TYPE_UNCLASSIFIED = -2; // a node of a degenerate device: not classified

// The name of a node type handed back by `augment_graph`: the classification's names, "BOUNDARY"
// for boundary nodes, "" for the unclassified nodes of a degenerate device, "UNKNOWN" for any
// other value.
constexpr const char* node_type_name(int32_t type) {
    if (type == NODE_TYPE_BOUNDARY)
        return "BOUNDARY";
    if (type == NODE_TYPE_UNCLASSIFIED)
        return "";
    const char* name = KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::node_type_name(type);
    return name ? name : "UNKNOWN";
}

// Whether the device is degenerate: no netlist top module, a top without instances, or a grid
// without columns or rows. Only a device that is not needs a routing primitive to be augmented.
KOVA_CRG_EXPORT bool is_degenerate_device(const KOVA_DB* db);

// What one augmentation did, handed back by `augment_graph` so that its callers need not walk
// the graph again or re-run a pass to report it.
struct AUGMENT_STATS {
    // LAB lines the LAB-line pass counted (nodes of its type, boundary nodes aside).
    uint64_t num_lab_lines = 0;
    // Block modules with LAB lines whose blocks all number them alike, and those whose blocks
    // do not (their LAB lines are left to the gap-finding pass).
    uint64_t num_consistent_block_modules = 0;
    uint64_t num_inconsistent_block_modules = 0;
    // Gap report lines of the gap-finding pass: gaps in the used indices of a (type, x, y, z)
    // that no dangling port explains, each (type, expected, found) once.
    uint64_t num_gaps_reported = 0;
    // Nodes the gap-finding pass moved to an alternate device-element type because their
    // (type, x, y, z) was full.
    uint64_t num_alternate_type_moves = 0;
    // Non-boundary nodes whose i is still 65535 when the augmentation ends.
    uint64_t num_nodes_without_i = 0;
    // The device was degenerate: its nodes were only placed at the origin.
    bool degenerate = false;
};

// Augments every node of the graph under a thread cap of `max_threads` (installed for the
// call). A degenerate device has every node placed at (0, 0) with length 0 and nothing else.
KOVA_CRG_EXPORT void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                                   size_t max_threads, bool require_xy, bool reset_nodes,
                                   bool use_wire_types);
// The same, and, when `node_types` is not null, hands back the node type the augmentation gave
// every node, in graph order: the classification's NODE_TYPE, NODE_TYPE_BOUNDARY for boundary
// nodes, NODE_TYPE_UNCLASSIFIED for the other nodes of a degenerate device.
KOVA_CRG_EXPORT void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                                   size_t max_threads, bool require_xy, bool reset_nodes,
                                   bool use_wire_types, std::vector<int32_t>* node_types);
// The same, and, when `stats` is not null, hands back what the augmentation did; every field
// the call does not set is 0 (a degenerate device only counts its nodes without an i).
KOVA_CRG_EXPORT void augment_graph(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                                   size_t max_threads, bool require_xy, bool reset_nodes,
                                   bool use_wire_types, std::vector<int32_t>* node_types,
                                   AUGMENT_STATS* stats);
// Sets xlow, ylow, z and i of every node (boundary nodes included) to 65535, in parallel.
KOVA_CRG_EXPORT void reset_all_nodes(KOVA_ROUTING_BUILDER_GRAPH* graph);

// Asks the handler, in graph order on the calling thread, for every non-boundary node that has
// no i yet and a location and z (the nodes without an i are found in parallel first).
KOVA_CRG_EXPORT void
attempt_to_add_i_index(KOVA_ROUTING_BUILDER_GRAPH* graph,
                       const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                       std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE> handler);
// Registers a fresh catalogue's names with the legacy facade and writes the registered
// identifier onto every non-boundary node.
KOVA_CRG_EXPORT void push_dev_element_ids_to_nodes(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);
KOVA_CRG_EXPORT void create_blc_lookups(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);

// Times one walk of the database's routing template graph, type by type over the registered
// device elements, reading every node and the nodes at both ends of its fan-in and fan-out
// edges, and prints the sums of their x and of their legacy z ("X checksum:  ", "Z checksum:  ")
// and the time taken ("Runtime was N seconds."). A database without the graph has nothing to
// walk: both sums are 0.
KOVA_CRG_EXPORT void run_dygr_benchmark(KOVA_DB* db);

} // namespace KOVA_CRG_GRAPH_AUGMENTOR
