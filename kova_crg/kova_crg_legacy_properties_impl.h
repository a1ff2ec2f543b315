// Internal coordinate rules of the legacy-properties family, shared by its sources and tests.
// Private to the library: tests and benchmarks reach it by linking kova_crg_core;
// libkova_crg.so does not export it.
#pragma once

#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_crg_prefaulted.h"

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

// The rules take the node's graph along with the node: they read its fan-out and instance port
// from the graph they are given, as the per-node pass holds it.
using PLACEMENT_RULE = bool (*)(const KOVA_LEGACY_API* legacy,
                                const KOVA_ROUTING_BUILDER_GRAPH& graph,
                                KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y);

// The legacy column and row of an unfolded instance's IP root; false when it has none (or the
// IP root has no legacy attributes).
bool get_ip_root_position(const KOVA_LEGACY_API* legacy, const KOVA_UNFOLDED_INSTANCE& instance,
                          uint16_t& x, uint16_t& y);
bool get_ip_root_xy(const KOVA_LEGACY_API* legacy, const KOVA_UNFOLDED_INST_PORT& port, uint16_t& x,
                    uint16_t& y);
void get_fanout_bounds(const KOVA_LEGACY_API* legacy, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                       const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node,
                       uint16_t& min_x, uint16_t& min_y, uint16_t& max_x, uint16_t& max_y);
void limit_x_to_grid(KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                     KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x);

// The span of an H or V wire going `d` with length `len` from its IP root's column and row
// and the bounds of its fan-out: xlow, ylow and length; false for an H wire that goes neither
// left nor right nor nowhere (a V wire: up, down, nowhere). A wire without direction spans its
// own cell; that its fan-out stays there and its length is 0 is for the caller to check.
bool core_wire_span(bool horizontal, KOVA_DIRECTION d, int len, uint16_t bcol, uint16_t brow,
                    uint16_t min_x, uint16_t min_y, uint16_t max_x, uint16_t max_y, uint16_t& xlow,
                    uint16_t& ylow, uint8_t& length);
// The span and direction of a row-clock wire from its IP root's column and row and the bounds
// of its fan-out: a run of the root's row to the left or right, or of its column up or down;
// false when the fan-out is none of those.
bool rowclk_span(uint16_t bcol, uint16_t brow, uint16_t min_x, uint16_t min_y, uint16_t max_x,
                 uint16_t max_y, uint16_t& xlow, uint16_t& ylow, uint8_t& length,
                 KOVA_DIRECTION& d);
bool augment_core_wire(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                       const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node);
bool augment_lim(KOVA_DB* db, const WIRETYPE& dir, const KOVA_LEGACY_API* legacy,
                 const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node);
bool augment_rowclk(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                    const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                    KOVA_ROUTING_BUILDER_NODE* node);
bool augment_with_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT_RULE rule);

bool own_instance_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y);
bool first_fanout_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y);
bool leim_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
               KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y);

// `augment_node` for a node of `graph`, read from the graph (the per-node pass holds it).
bool augment_node(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                  const WIRETYPE_FACTORY& factory, KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                  const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node);

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL

namespace KOVA_CRG_GRAPH_AUGMENTOR {

// Grain of the parallel loops over the builder graph's node range.
constexpr size_t PARALLEL_GRAIN = 10000;

struct PER_NODE_PASS_INPUTS;

// What the per-node pass would otherwise work out again for every node and every fan-out from
// the same few objects, worked out once before the pass into dense tables:
// - by occurrence: the instance, the IP root's position, the instance's own legacy position and
//   its location offsets;
// - by instance port (position in the database's instance-port array): its instance, whether the
//   default rule adds the offsets, whether it is a block port with a BLC re-index (what the LEIM
//   rule looks for among the fan-out), whether its wire type is a LEIM's (with the node's flags
//   and IP root, what tells a LEIM among the fan-out of a wire without reading its
//   classification), and, asked as HIPI and not, its catalogue type and the handler chain's
//   answer for that type.
// The answers by instance port are those for an occurrence of the port's own instance (every
// occurrence of one instance answers alike); a node whose occurrence is not of its port's
// instance, a port whose catalogue lookup or chain answer fails, and every case in which a rule
// would fail or report take the rules' own code, so that what a node gets, and the first failure
// and its text, are the same as there. Building the tables only reads; the occurrence table is
// built in parallel over the occurrences, the instance-port table in parallel over the ports,
// each entry by one task.
class PER_NODE_TABLES {
  public:
    PER_NODE_TABLES(KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                    const KOVA_CRG_LEGACY_I_ASSIGNER_BASE& chain,
                    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props);

    // The per-node pass over one sub-range of the graph; with `reset`, every node first has its
    // xlow, ylow, z and i set to 65535, as `reset_all_nodes` sets them.
    void run(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
             const KOVA_ROUTING_BUILDER_NODE_RANGE& range, bool require_xy, bool reset) const;

    // No instance (the top, or an instance id beyond 31 bits).
    static constexpr uint32_t NO_INSTANCE = 0x7FFFFFFF;
    static constexpr uint32_t ROOT_VALID = 0x80000000;

    // By occurrence, read for a node and for its fan-out: the instance id in the low 31 bits,
    // ROOT_VALID when the IP-root position is known.
    struct OCC_ROOT {
        uint32_t inst_and_valid = NO_INSTANCE;
        uint16_t x = 0, y = 0;
    };
    // By occurrence, read for the node itself: its own legacy position (0, 0 without
    // attributes) and its location offsets.
    struct OCC_OWN {
        uint16_t own_x = 0, own_y = 0;
        uint16_t off_x = 0, off_y = 0, off_z = 0;
    };
    // By instance port.
    enum PORT_FLAG : uint8_t { USE_OFFSETS = 1, LEIM_TARGET = 2, LEIM_WIRE = 4 };
    enum ANSWER_FLAG : uint8_t { HAS_TYPE = 1, HANDLED = 2, TAKE_RULES = 4 };
    struct PORT {
        uint32_t inst = NO_INSTANCE;
        uint8_t flags = 0;
        uint8_t answer[2] = {TAKE_RULES, TAKE_RULES}; // [is_hipi]
        uint16_t type[2] = {0, 0};
        uint16_t i[2] = {0, 0};
    };

    // The catalogue type of every instance port, asked as HIPI and not: [2 * position + is_hipi],
    // HAS_TYPE (or nothing: no type) or TAKE_RULES (the lookup failed) in `answer`. Built in
    // parallel over the ports.
    struct TYPE_ENTRY {
        uint8_t answer = TAKE_RULES;
        uint16_t type = 0;
    };
    static KOVA_PREFAULTED_VECTOR<TYPE_ENTRY>
    type_table(const KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue);

    // Everything `augment_node` and the catalogue and chain steps do for one non-boundary node
    // of `graph`, the coordinate rules run on the tables' facts; false, with the node untouched,
    // when the rules must handle it (the tables do not hold what a rule reads, or a check of a
    // rule fails, or the node is not located and `require_xy`).
    bool augment_from_tables(const PER_NODE_PASS_INPUTS& inputs,
                             const KOVA_ROUTING_BUILDER_GRAPH& graph, const KOVA_LEGACY_API* legacy,
                             KOVA_ROUTING_BUILDER_NODE* node, bool require_xy, uint16_t nx) const;

  private:
    // The tables as the coordinate rules' source of facts.
    class FACTS;
    // `graph` is the graph of the node (and of the fan-out nodes) the methods read.
    bool root_of(const KOVA_ROUTING_BUILDER_GRAPH& graph, const KOVA_ROUTING_BUILDER_NODE* node,
                 const KOVA_LEGACY_API* legacy, uint16_t& x, uint16_t& y) const;
    const PORT* port_of(const KOVA_ROUTING_BUILDER_GRAPH& graph,
                        const KOVA_ROUTING_BUILDER_NODE* node) const;
    void prefetch_ahead(const KOVA_ROUTING_BUILDER_GRAPH& graph,
                        const KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::WIRETYPE_CACHE& cache,
                        const KOVA_ROUTING_BUILDER_NODE* node) const;

    const KOVA_INST_PORT* m_inst_port_base = nullptr;
    KOVA_PREFAULTED_VECTOR<OCC_ROOT> m_occ_root;
    KOVA_PREFAULTED_VECTOR<OCC_OWN> m_occ_own;
    KOVA_PREFAULTED_VECTOR<PORT> m_ports;
};

// What the per-node pass reads, built for one graph in this order (the order of their
// information lines): the device-element catalogue, the handler chain (the BLC port indexer,
// then the BLC mux-instance indexer), the wire-type classification of every node and the
// instance location properties; then the dense tables the pass reads by occurrence and instance
// port, made from those. Members are destroyed in the reverse order. The augmentation,
// the per-node pass benchmark and the allocation test all build it here. The catalogue is not
// const: after the per-node pass the gap-finding handler adds its alternate types to it.
struct PER_NODE_PASS_INPUTS {
    PER_NODE_PASS_INPUTS(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph);
    PER_NODE_PASS_INPUTS(const PER_NODE_PASS_INPUTS&) = delete;
    PER_NODE_PASS_INPUTS& operator=(const PER_NODE_PASS_INPUTS&) = delete;

    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue;
    KOVA_CRG_LEGACY_I_ASSIGNER chain;
    const KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::WIRETYPE_FACTORY factory;
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props;
    // Built last, from the four above; it writes no line.
    const PER_NODE_TABLES tables;
};

// The per-node pass's own code for one node, without the tables: `augment_node`, then (for a
// non-boundary node) the assertion that it got a location when `require_xy`, the catalogue
// lookup and the chain. The tables send every node they cannot place here.
void augment_node_by_rules(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                           const KOVA_LEGACY_API* legacy, KOVA_ROUTING_BUILDER_NODE* node,
                           bool require_xy);
// The same for a node of `graph`, read from the graph.
void augment_node_by_rules(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                           const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                           KOVA_ROUTING_BUILDER_NODE* node, bool require_xy);

// The parallel per-node pass: coordinates for every node, then an i from the chain for every
// non-boundary node whose type the catalogue knows (65535 when no handler takes it).
// The whole-graph passes' asks as `augment_graph` makes them: the non-boundary nodes without an
// i (graph order), and each handler asked for those, in parallel where that gives what asking
// them one by one in graph order gives.
std::vector<uint32_t> nodes_without_i(const KOVA_ROUTING_BUILDER_GRAPH* graph);
void ask_labline_indexer(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                         const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                         const KOVA_CRG_LABLINE_I_INDEXER& indexer,
                         const std::vector<uint32_t>& candidates);
void ask_gap_finder(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
                    const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                    const KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER& gap_finder,
                    const std::vector<uint32_t>& candidates);

void run_per_node_pass(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                       KOVA_ROUTING_BUILDER_GRAPH* graph, bool require_xy);
// The same; with `reset`, each node is first reset as `reset_all_nodes` resets it (xlow, ylow, z
// and i to 65535), in the same walk.
void run_per_node_pass(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                       KOVA_ROUTING_BUILDER_GRAPH* graph, bool require_xy, bool reset);

} // namespace KOVA_CRG_GRAPH_AUGMENTOR
