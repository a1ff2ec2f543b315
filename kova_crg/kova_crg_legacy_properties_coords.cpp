// Coordinate rules: legacy xlow, ylow, length, direction and z of routing nodes.
//
// Routing wires (H, V, row clocks) are placed from the span of the nodes they drive, input
// muxes (LIMs) and LEIMs from the block they serve, other nodes from their IP root plus the
// instance offsets. All coordinates are unsigned 16-bit (65535: none); a length is the low 8
// bits of the difference it names. Every rule reads only cached classifications, the legacy
// facade and the fan-out lists, so `augment_node` may run on many threads at once, one node per
// call.
#include "kova_crg_legacy_properties_impl.h"

#include "kova_report/kova_report.h"

#include <algorithm>

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

namespace {

const KOVA_VIEW_TYPE_RANK& block_then_primitive_rank() {
    const KOVA_VIEW_TYPE_RANK& rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
    return rank;
}

// Looks up the classification stored for a node and returns a reference into the factory's cache,
// so nothing is classified here. The node must already have an entry: a miss trips the assert,
// because the iterator could not be dereferenced.
const WIRETYPE& cached_type(const WIRETYPE_FACTORY& factory,
                            const KOVA_ROUTING_BUILDER_NODE* node) {
    const WIRETYPE_CACHE& m_refined_cache = factory.m_refined_cache;
    auto iter = m_refined_cache.find(node);
    KOVA_ASSERT(iter != m_refined_cache.end());
    return *iter;
}

} // namespace

// Resolves an instance to its IP root and reads that root's column and row. On failure, with no
// root or no attributes for it, x and y are left untouched, so callers see whatever they
// initialised them to.
bool get_ip_root_position(const KOVA_LEGACY_API* legacy, const KOVA_UNFOLDED_INSTANCE& instance,
                          uint16_t& x, uint16_t& y) {
    KOVA_UNFOLDED_INSTANCE root = instance.get_ip_root_instance();
    if (root.empty())
        return false;
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes = legacy->get_attributes(root);
    if (!attributes)
        return false;
    x = attributes->get_bcol();
    y = attributes->get_brow();
    return true;
}

bool get_ip_root_xy(const KOVA_LEGACY_API* legacy, const KOVA_UNFOLDED_INST_PORT& port, uint16_t& x,
                    uint16_t& y) {
    return get_ip_root_position(legacy, port.get_unfolded_instance(), x, y);
}

// Reads the node's own instance rather than its IP root. Missing attributes give (0, 0) and the
// result is still true, so in `augment_node` this rule never falls through to the default one.
bool own_instance_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) {
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes =
        legacy->get_attributes(graph.get_unfolded_inst_port(node).get_unfolded_instance());
    x = attributes ? attributes->get_bcol() : 0;
    y = attributes ? attributes->get_brow() : 0;
    return true;
}

// Borrows the IP root position of the node's first fan-out. An empty fan-out list or a boundary
// node in first place returns false, which sends `augment_node` on to its default rule.
bool first_fanout_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) {
    auto fanout = graph.iter_all_fanout(node);
    if (fanout.empty())
        return false;
    KOVA_ROUTING_BUILDER_NODE* first = *fanout.begin();
    if (first->is_boundary())
        return false;
    return get_ip_root_xy(legacy, graph.get_unfolded_inst_port(first), x, y);
}

// Takes the two coordinates from different places: x from the IP root of a block the node drives,
// y from the node's own IP root. For example, a node rooted at (10, 6) that drives a qualifying
// port rooted at (11, 6) gets (11, 6).
bool leim_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
               KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) {
    const KOVA_VIEW_TYPE_RANK& rank = block_then_primitive_rank();
    bool found_x = false;
    for (KOVA_ROUTING_BUILDER_NODE* f : graph.iter_all_fanout(node)) {
        KOVA_UNFOLDED_INST_PORT fport = graph.get_unfolded_inst_port(f);
        KOVA_MODULE* module = fport.get_unfolded_instance().get_module(rank).get_module();
        // Only fan-outs that land on a port of a BLOCK view module with a `blc_re_index` other
        // than -1 may decide x; the rest are passed over without touching `found_x`.
        if (!module || module->get_view_type() != KOVA_VIEW_TYPE::BLOCK)
            continue;
        const KOVA_PORT* p =
            module->get_port_by_index(fport.get_inst_port()->get_port()->get_index());
        if (!p || p->get_blc_re_index() == -1)
            continue;
        uint16_t fx = 0, fy = 0;
        // The last qualifying fan-out decides. With roots in columns 12 and then 15, x becomes 15;
        // if the last one has no root position, the flag is cleared and x falls back to the node's
        // own column below.
        if (get_ip_root_xy(legacy, fport, fx, fy)) {
            x = fx;
            found_x = true;
        } else {
            found_x = false;
        }
    }
    uint16_t bcol = 0, brow = 0;
    bool got = get_ip_root_xy(legacy, graph.get_unfolded_inst_port(node), bcol, brow);
    // The node's own root is required even when a fan-out supplied x, since y has no other source.
    KOVA_ASSERT(got);
    y = brow;
    if (!found_x)
        x = bcol;
    return true;
}

// Builds the bounding box of the cells a node drives. The positions are worked out afresh from
// each fan-out's root or rule, never read from the coordinates stored on the fan-out nodes, so the
// result does not depend on which nodes were augmented first.
void get_fanout_bounds(const KOVA_LEGACY_API* legacy, const WIRETYPE_FACTORY& factory, KOVA_DB*,
                       const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node,
                       uint16_t& min_x, uint16_t& min_y, uint16_t& max_x, uint16_t& max_y) {
    const auto real_fanout = graph.iter_real_fanout(node);
    // Without real fan-outs the box shrinks to the node's own root cell, which the wire rules then
    // see as a wire that reaches nowhere.
    if (real_fanout.empty()) {
        bool got = get_ip_root_xy(legacy, graph.get_unfolded_inst_port(node), min_x, min_y);
        KOVA_ASSERT(got);
        max_x = min_x;
        max_y = min_y;
        return;
    }
    // The box starts inverted so that the first located fan-out sets all four sides. Fan-outs at
    // (4, 7) and (9, 7) give a minimum of (4, 7) and a maximum of (9, 7).
    min_x = min_y = KOVA_LEGACY::ILLEGAL_COORD;
    max_x = max_y = 0;
    for (KOVA_ROUTING_BUILDER_NODE* f : real_fanout) {
        // Boundary nodes do not stretch the box. They are skipped before the type lookup, just as
        // `augment_node` handles them before its own lookup.
        if (f->is_boundary())
            continue;
        const WIRETYPE& t = cached_type(factory, f);
        uint16_t x = KOVA_LEGACY::ILLEGAL_COORD, y = KOVA_LEGACY::ILLEGAL_COORD;
        bool got_location = false;
        switch (t.get_wire_type()) {
        // Such a fan-out is located through its own first fan-out, the same choice
        // `first_fanout_rule` makes, so the box agrees with where that node is placed. A change to
        // one should be made to the other.
        case NO_IP_ROOT_TYPE: {
            auto fanout = graph.iter_all_fanout(f);
            if (!fanout.empty() && !(*fanout.begin())->is_boundary())
                got_location =
                    get_ip_root_xy(legacy, graph.get_unfolded_inst_port(*fanout.begin()), x, y);
            break;
        }
        // Calling the placement rule itself keeps the box in step with the coordinates this
        // fan-out receives, whose x may come from a different block than its y.
        case LEIM_TYPE:
            got_location = leim_rule(legacy, graph, f, x, y);
            break;
        default:
            got_location = get_ip_root_xy(legacy, graph.get_unfolded_inst_port(f), x, y);
            break;
        }
        KOVA_ASSERT(got_location);
        KOVA_ASSERT(x != KOVA_LEGACY::ILLEGAL_COORD && y != KOVA_LEGACY::ILLEGAL_COORD);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
}

// Pulls a column that is one past the grid back onto it. Valid columns run from 0 to nx - 1, and a
// rule that places something at bcol + 1 reaches nx when the node sits in the last column.
void limit_x_to_grid(KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                     KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x) {
    const uint16_t nx = db->get_legacy_api()->get_nx(KOVA_ORIENTATION::N);
    if (x == nx) {
        // Moving the node is acceptable only if it drives nothing but boundary nodes; a real load
        // would mean that the wire leaves the grid and still connects to something.
        size_t num_edges = 0;
        for (KOVA_ROUTING_BUILDER_NODE* f : graph.iter_real_fanout(node))
            if (!f->is_boundary())
                ++num_edges;
        KOVA_ASSERT(num_edges == 0);
        x = static_cast<uint16_t>(nx - 1);
    }
    KOVA_ASSERT(x < nx);
}

// Turns the wire's root cell, direction and nominal length plus the fan-out box into a start and a
// length. It returns false only when the direction belongs to the other axis, such as UP on a
// horizontal wire. With no direction, the wire stays on its root cell with length 0.
bool core_wire_span(bool horizontal, KOVA_DIRECTION d, int len, uint16_t bcol, uint16_t brow,
                    uint16_t min_x, uint16_t min_y, uint16_t max_x, uint16_t max_y, uint16_t& xlow,
                    uint16_t& ylow, uint8_t& length) {
    // The wire's own cell counts as reached in the direction it goes.
    switch (d) {
    // Including the root cell also keeps the subtractions below from wrapping. A RIGHT wire that
    // drives only boundary nodes arrives with max_x 0; raising it to bcol makes the length 0.
    case KOVA_DIRECTION_UP:
        max_y = std::max(max_y, brow);
        break;
    case KOVA_DIRECTION_DOWN:
        min_y = std::min(min_y, brow);
        break;
    case KOVA_DIRECTION_LEFT:
        min_x = std::min(min_x, bcol);
        break;
    case KOVA_DIRECTION_RIGHT:
        max_x = std::max(max_x, bcol);
        break;
    default:
        break;
    }
    xlow = bcol;
    ylow = brow;
    length = 0;
    if (horizontal) {
        if (d == KOVA_DIRECTION_LEFT) {
            // The nominal length limits how far left the wire may start, and the test keeps the
            // start from going below column 0. With bcol 10 and len 4, the start is 7.
            uint16_t start = bcol >= len ? static_cast<uint16_t>(bcol - len + 1) : 0;
            // The wire begins one column right of the leftmost fan-out, but no earlier than the
            // nominal start. For bcol 10 and start 7, min_x 3 gives xlow 7 and length 4, while
            // min_x 8 gives xlow 9 and length 2. The cast is needed because min_x + 1 is an int
            // and `std::max` wants matching types.
            xlow = std::max(start, static_cast<uint16_t>(min_x + 1));
            length = static_cast<uint8_t>(bcol - xlow + 1);
        } else if (d == KOVA_DIRECTION_RIGHT) {
            // A right-going wire starts in the column after its root, and its length comes from
            // the farthest fan-out alone, not from the nominal length. With bcol 10 and max_x 14,
            // it starts at 11 with length 4.
            xlow = static_cast<uint16_t>(bcol + 1);
            length = static_cast<uint8_t>(max_x - bcol);
        } else if (d != KOVA_DIRECTION_DONT_CARE) {
            return false;
        }
    } else {
        if (d == KOVA_DIRECTION_UP) {
            // The start stays at the root row, so brow 5 and max_y 9 give ylow 5 and length 4.
            length = static_cast<uint8_t>(max_y - brow);
        } else if (d == KOVA_DIRECTION_DOWN) {
            // Unlike the left-going case, no 1 is added to either bound. With brow 9 and len 4 the
            // nominal start is 5: min_y 3 gives ylow 5 and length 4, min_y 7 gives ylow 7 and
            // length 2.
            uint16_t start = brow >= len ? static_cast<uint16_t>(brow - len) : 0;
            ylow = std::max(start, min_y);
            length = static_cast<uint8_t>(brow - ylow);
        } else if (d != KOVA_DIRECTION_DONT_CARE) {
            return false;
        }
    }
    return true;
}

// Derives the direction from where the fan-out box lies relative to the root cell, since the
// type's own direction is not consulted. The box must extend to one side only and stay in the
// root's row or column. A box equal to the root cell, one spread to both sides or one off both
// axes returns false with the outputs unset.
bool rowclk_span(uint16_t bcol, uint16_t brow, uint16_t min_x, uint16_t min_y, uint16_t max_x,
                 uint16_t max_y, uint16_t& xlow, uint16_t& ylow, uint8_t& length,
                 KOVA_DIRECTION& d) {
    const bool in_row = min_y == max_y && min_y == brow;
    const bool in_column = min_x == max_x && min_x == bcol;
    if (min_x < bcol && max_x <= bcol && in_row) {
        xlow = min_x;
        ylow = brow;
        // Horizontal lengths count both end columns, so bcol 10 and min_x 7 give 4.
        length = static_cast<uint8_t>(bcol - min_x + 1);
        d = KOVA_DIRECTION_LEFT;
    } else if (max_x > bcol && min_x >= bcol && in_row) {
        // The start is the nearest fan-out column, not the one after the root. With bcol 10 and
        // fan-outs in columns 12 to 14, the span is 12 with length 3.
        xlow = min_x;
        ylow = brow;
        length = static_cast<uint8_t>(max_x - min_x + 1);
        d = KOVA_DIRECTION_RIGHT;
    } else if (max_y > brow && min_y == brow && in_column) {
        xlow = bcol;
        ylow = brow;
        // Vertical lengths count steps between rows, so brow 5 and max_y 9 give 4, not 5.
        length = static_cast<uint8_t>(max_y - brow);
        d = KOVA_DIRECTION_UP;
    } else if (min_y < brow && max_y == brow && in_column) {
        xlow = bcol;
        ylow = min_y;
        length = static_cast<uint8_t>(brow - min_y);
        d = KOVA_DIRECTION_DOWN;
    } else {
        return false;
    }
    return true;
}

// Places an H or V wire: the root cell and fan-out box go through `core_wire_span`, then xlow is
// fitted to the grid before anything is stored on the node.
bool augment_core_wire(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                       const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_ASSERT(dir.get_wire_type() == H_WIRE_TYPE || dir.get_wire_type() == V_WIRE_TYPE);
    uint16_t bcol = 0, brow = 0;
    bool ip_root_xy = get_ip_root_xy(legacy, graph.get_unfolded_inst_port(node), bcol, brow);
    KOVA_ASSERT(ip_root_xy);
    uint16_t min_x, min_y, max_x, max_y;
    get_fanout_bounds(legacy, factory, db, graph, node, min_x, min_y, max_x, max_y);

    const KOVA_DIRECTION d = dir.get_dir();
    const bool horizontal = dir.get_wire_type() == H_WIRE_TYPE;
    // A wire without direction must have its fan-out box begin at the root cell along its own axis
    // and have a nominal length of 0, because `core_wire_span` will give it no extent.
    if (d == KOVA_DIRECTION_DONT_CARE) {
        if (horizontal) {
            uint16_t fan_xlow = min_x, xlow = bcol;
            KOVA_ASSERT_MSG(fan_xlow == xlow,
                            "Wires with no directions should not extend beyond a 1x1 area");
        } else {
            uint16_t fan_ylow = min_y, ylow = brow;
            KOVA_ASSERT_MSG(fan_ylow == ylow,
                            "Wires with no directions should not extend beyond a 1x1 area");
        }
        KOVA_ASSERT_MSG(dir.get_len() == 0,
                        "Wires with no directions should not extend beyond a 1x1 area");
    }
    uint16_t xlow = bcol, ylow = brow;
    uint8_t length = 0;
    // A false result means that direction and wire type contradict each other, so there is no span
    // to store.
    if (!core_wire_span(horizontal, d, dir.get_len(), bcol, brow, min_x, min_y, max_x, max_y, xlow,
                        ylow, length)) {
        if (horizontal)
            KOVA_FATAL("Found an H wire that wasn't leftgoing or rightgoing.");
        KOVA_FATAL("Found a V wire that wasn't upgoing or downgoing.");
    }
    limit_x_to_grid(db, graph, node, xlow);
    node->set_legacy_xlow(xlow);
    node->set_legacy_ylow(ylow);
    node->set_legacy_length(length);
    node->set_direction(d);
    return true;
}

// Places an input mux on a single cell, with length 0. Only x depends on the direction; y is the
// root row.
bool augment_lim(KOVA_DB* db, const WIRETYPE& dir, const KOVA_LEGACY_API* legacy,
                 const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_ASSERT(dir.get_wire_type() == LIM_TYPE);
    uint16_t bcol = 0, brow = 0;
    bool result = get_ip_root_xy(legacy, graph.get_unfolded_inst_port(node), bcol, brow);
    KOVA_ASSERT(result);
    uint16_t xlow = bcol;
    switch (dir.get_dir()) {
    case KOVA_DIRECTION_LEFT:
    case KOVA_DIRECTION_DONT_CARE:
        xlow = bcol;
        break;
    case KOVA_DIRECTION_RIGHT:
        // This is the same column in which a right-going wire with this root starts, and like that
        // wire it may land on nx, hence the grid check below.
        xlow = static_cast<uint16_t>(bcol + 1);
        break;
    default:
        KOVA_FATAL("Need to verify what it means for a LIM to be not RIGHT or LEFT.");
    }
    limit_x_to_grid(db, graph, node, xlow);
    node->set_legacy_xlow(xlow);
    node->set_legacy_ylow(brow);
    node->set_legacy_length(0);
    return true;
}

bool augment_rowclk(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                    const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                    KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_ASSERT(dir.get_wire_type() == ROWCLK_TYPE);
    uint16_t bcol = 0, brow = 0;
    bool ip_root_xy = get_ip_root_xy(legacy, graph.get_unfolded_inst_port(node), bcol, brow);
    KOVA_ASSERT(ip_root_xy);
    uint16_t min_x, min_y, max_x, max_y;
    get_fanout_bounds(legacy, factory, db, graph, node, min_x, min_y, max_x, max_y);

    uint16_t xlow, ylow;
    uint8_t wire_length;
    KOVA_DIRECTION d;
    // The outputs are uninitialised until this succeeds, so the error message prints only the root
    // cell and the fan-out box.
    if (!rowclk_span(bcol, brow, min_x, min_y, max_x, max_y, xlow, ylow, wire_length, d)) {
        KOVA_REPORT::err("Found zero length node! curr_node=(X=%u,Y=%u), min_fanout=(X=%u,Y=%u), "
                         "max_fanout=(X=%u,Y=%u) : %s\n",
                         bcol, brow, min_x, min_y, max_x, max_y,
                         graph.get_unfolded_inst_port(node).get_name());
        KOVA_FATAL("Discovered zero length node!");
    }
    limit_x_to_grid(db, graph, node, xlow);
    // Each accepted span is at least 1 before it is narrowed to 8 bits; a difference of 256 would
    // become 0 and stop here.
    KOVA_ASSERT(wire_length >= 1);
    node->set_legacy_xlow(xlow);
    node->set_legacy_ylow(ylow);
    node->set_legacy_length(wire_length);
    node->set_direction(d);
    return true;
}

// Runs one rule and stores its position only on success, so a failed rule leaves the node's x and
// y as they were for the default rule to fill in.
bool augment_with_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT_RULE rule) {
    uint16_t x = KOVA_LEGACY::ILLEGAL_COORD, y = KOVA_LEGACY::ILLEGAL_COORD;
    bool ok = rule(legacy, graph, node, x, y);
    if (ok) {
        node->set_legacy_xlow(x);
        node->set_legacy_ylow(y);
    }
    return ok;
}

bool augment_node(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                  const WIRETYPE_FACTORY& factory, KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                  KOVA_ROUTING_BUILDER_NODE* node) {
    return augment_node(props, factory, db, legacy, *node->get_graph(), node);
}

// Dispatches on the cached wire type. A rule that succeeds ends the call; one that fails, or a
// type without its own rule, continues to the default rule. False means that no position was
// found, and x and y were not written.
bool augment_node(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                  const WIRETYPE_FACTORY& factory, KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                  const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node) {
    // Boundary nodes go to the last cell of the grid, (nx - 1, ny - 1), and return before the type
    // lookup; their z is not written here.
    if (node->is_boundary()) {
        node->set_legacy_xlow(static_cast<uint16_t>(legacy->get_nx(KOVA_ORIENTATION::N) - 1));
        node->set_legacy_ylow(static_cast<uint16_t>(legacy->get_ny(KOVA_ORIENTATION::N) - 1));
        node->set_legacy_length(0);
        return true;
    }
    const WIRETYPE& w = cached_type(factory, node);
    // The position rules set only x and y, so z and length get their defaults first. The wire
    // rules overwrite the length afterwards.
    node->set_legacy_z(0);
    node->set_legacy_length(0);

    const NODE_TYPE type = w.get_wire_type();
    switch (type) {
    case BOUNDARY_UPPER_TYPE:
        if (augment_with_rule(legacy, graph, node, &own_instance_rule))
            return true;
        break;
    case NO_IP_ROOT_TYPE:
        if (augment_with_rule(legacy, graph, node, &first_fanout_rule))
            return true;
        break;
    case LEIM_TYPE:
        if (augment_with_rule(legacy, graph, node, &leim_rule))
            return true;
        break;
    case LIM_TYPE:
        if (augment_lim(db, w, legacy, graph, node))
            return true;
        break;
    case H_WIRE_TYPE:
    case V_WIRE_TYPE:
        if (augment_core_wire(w, factory, db, legacy, graph, node))
            return true;
        break;
    case ROWCLK_TYPE:
        if (augment_rowclk(w, factory, db, legacy, graph, node))
            return true;
        break;
    case OTHER_TYPE:
    case LEAF_TOP_TYPE:
    case HIPI_TYPE:
        break;
    }

    // Default rule: the IP root's position plus the instance offsets.
    uint16_t x = 0, y = 0, z = 0;
    bool got = true;
    const KOVA_UNFOLDED_INST_PORT port = graph.get_unfolded_inst_port(node);
    // Other types that reach this point, such as LEAF_TOP_TYPE or a NO_IP_ROOT_TYPE node whose
    // rule failed, keep the base (0, 0), so the instance offsets alone become their position.
    if (type == OTHER_TYPE || type == HIPI_TYPE)
        got = get_ip_root_xy(legacy, port, x, y);

    bool use_offsets = true;
    const KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    const KOVA_ROUTING_PRIMITIVE* prim = urg ? urg->find_routing_primitive() : nullptr;
    // Offsets are dropped only when the port's module has a BLOCK view, is itself an IP root and
    // the primitive reports the port as an insert node. Such a node stays at the base position
    // with z 0. Without a template graph or primitive, offsets apply.
    if (prim) {
        const KOVA_PORT* p = port.get_unfolded_port(prim->get_view_type_rank()).get_port();
        if (p) {
            const KOVA_MODULE* m = p->get_parent();
            if (m->find_view(KOVA_VIEW_TYPE::BLOCK) != nullptr &&
                m->has_trait(KOVA_MODULE::TRAIT_IP_ROOT) && prim->is_insert_node(p))
                use_offsets = false;
        }
    }
    if (got) {
        if (use_offsets) {
            auto [ox, oy, oz] = props.get(port.get_unfolded_instance());
            // A root column of 12 with an offset of 3 gives 15; z comes from the offsets alone and
            // has no base.
            x = static_cast<uint16_t>(x + ox);
            y = static_cast<uint16_t>(y + oy);
            z = oz;
        }
        node->set_legacy_xlow(x);
        node->set_legacy_ylow(y);
        node->set_legacy_z(z);
    }
    return got;
}

// Computes root plus offsets for a port without storing anything on a node. Unlike `augment_node`,
// it needs an IP root for every port and makes no exception for insert nodes. On failure all three
// outputs stay at `ILLEGAL_COORD`.
bool get_routing_node_coords_with_default_rule(
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props, const KOVA_LEGACY_API* legacy,
    KOVA_UNFOLDED_INST_PORT port, uint16_t& x, uint16_t& y, uint16_t& z) {
    x = y = z = KOVA_LEGACY::ILLEGAL_COORD;
    if (!get_ip_root_xy(legacy, port, x, y))
        return false;
    z = 0;
    auto [ox, oy, oz] = props.get(port.get_unfolded_instance());
    x = static_cast<uint16_t>(x + ox);
    y = static_cast<uint16_t>(y + oy);
    z = oz;
    return true;
}

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL
