// Internal coordinate rules of the legacy-properties family, shared by its sources and tests.
// Everything declared here is exported (KOVA_CRG_EXPORT) only because the tests and the
// benchmarks call it; it is not part of the library's interface.
#pragma once

#include "kova_crg/kova_crg_legacy_properties.h"

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

using PLACEMENT_RULE = bool (*)(const KOVA_LEGACY_API* legacy, KOVA_ROUTING_BUILDER_NODE* node,
                                uint16_t& x, uint16_t& y);

// The legacy column and row of an unfolded instance's IP root; false when it has none (or the
// IP root has no legacy attributes).
KOVA_CRG_EXPORT bool get_ip_root_position(const KOVA_LEGACY_API* legacy,
                                          const KOVA_UNFOLDED_INSTANCE& instance, uint16_t& x,
                                          uint16_t& y);
KOVA_CRG_EXPORT bool get_ip_root_xy(const KOVA_LEGACY_API* legacy,
                                    const KOVA_UNFOLDED_INST_PORT& port, uint16_t& x, uint16_t& y);
KOVA_CRG_EXPORT void get_fanout_bounds(const KOVA_LEGACY_API* legacy,
                                       const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& min_x,
                                       uint16_t& min_y, uint16_t& max_x, uint16_t& max_y);
KOVA_CRG_EXPORT void limit_x_to_grid(KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x);

KOVA_CRG_EXPORT bool augment_core_wire(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory,
                                       KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                                       KOVA_ROUTING_BUILDER_NODE* node);
KOVA_CRG_EXPORT bool augment_lim(KOVA_DB* db, const WIRETYPE& dir, const KOVA_LEGACY_API* legacy,
                                 KOVA_ROUTING_BUILDER_NODE* node);
KOVA_CRG_EXPORT bool augment_rowclk(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory,
                                    KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                                    KOVA_ROUTING_BUILDER_NODE* node);
KOVA_CRG_EXPORT bool augment_with_rule(const KOVA_LEGACY_API* legacy,
                                       KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT_RULE rule);

KOVA_CRG_EXPORT bool own_instance_rule(const KOVA_LEGACY_API* legacy,
                                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y);
KOVA_CRG_EXPORT bool first_fanout_rule(const KOVA_LEGACY_API* legacy,
                                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y);
KOVA_CRG_EXPORT bool leim_rule(const KOVA_LEGACY_API* legacy, KOVA_ROUTING_BUILDER_NODE* node,
                               uint16_t& x, uint16_t& y);

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL

namespace KOVA_CRG_GRAPH_AUGMENTOR {

// Grain of the parallel loops over the builder graph's node range.
constexpr size_t PARALLEL_GRAIN = 10000;

// What the per-node pass reads, built for one graph in this order (the order of their
// information lines): the device-element catalogue, the handler chain (the BLC port indexer,
// then the BLC mux-instance indexer), the wire-type classification of every node and the
// instance location properties. Members are destroyed in the reverse order. The augmentation,
// the per-node pass benchmark and the allocation test all build it here. The catalogue is not
// const: after the per-node pass the gap-finding handler adds its alternate types to it.
struct KOVA_CRG_EXPORT PER_NODE_PASS_INPUTS {
    PER_NODE_PASS_INPUTS(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);
    PER_NODE_PASS_INPUTS(const PER_NODE_PASS_INPUTS&) = delete;
    PER_NODE_PASS_INPUTS& operator=(const PER_NODE_PASS_INPUTS&) = delete;

    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue;
    KOVA_CRG_LEGACY_I_ASSIGNER chain;
    const KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::WIRETYPE_FACTORY factory;
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props;
};

// The parallel per-node pass: coordinates for every node, then an i from the chain for every
// non-boundary node whose type the catalogue knows (65535 when no handler takes it).
KOVA_CRG_EXPORT void run_per_node_pass(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                                       KOVA_ROUTING_BUILDER_GRAPH* graph, bool require_xy);

} // namespace KOVA_CRG_GRAPH_AUGMENTOR
