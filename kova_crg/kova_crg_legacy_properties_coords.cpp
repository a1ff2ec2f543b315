// Coordinate rules: legacy xlow, ylow, length, direction and z of routing nodes.
//
// Routing wires (H, V, row clocks) are placed from the span of the nodes they drive, input
// muxes (LIMs) and LEIMs from the block they serve, other nodes from their IP root plus the
// instance offsets. All coordinates are unsigned 16-bit (65535: none); a length is the low 8
// bits of the difference it names. The rules themselves are written once, over a source of
// facts (kova_crg_legacy_properties_rules.h); here the database is that source, and
// `augment_node` and the rules' own entry points run them on it. Every rule reads only cached
// classifications, the legacy facade and the fan-out lists, so `augment_node` may run on many
// threads at once, one node per call.
#include "kova_crg_legacy_properties_rules.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <tuple>

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

namespace {

const KOVA_VIEW_TYPE_RANK& block_then_primitive_rank() {
    const KOVA_VIEW_TYPE_RANK& rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
    return rank;
}

// Looks the node up in the factory's cache without ever adding to it, so the node must have been
// classified beforehand; a miss trips the assertion instead of classifying on demand. The
// reference returned points into the cache and is good only as long as that entry is.
const WIRETYPE& cached_type(const WIRETYPE_FACTORY& factory,
                            const KOVA_ROUTING_BUILDER_NODE* node) {
    const WIRETYPE_CACHE& m_refined_cache = factory.m_refined_cache;
    auto iter = m_refined_cache.find(node);
    KOVA_ASSERT(iter != m_refined_cache.end());
    return *iter;
}

// The database as the rules' source of facts: every fact read where it lives, every failed
// check raised. Each caller gives what the rules it runs read: the legacy facade for positions,
// the database for the grid and the routing primitive, the factory for the classes of fan-out
// nodes, the instance location properties for offsets.
class DB_FACTS {
  public:
    static constexpr bool RAISES = true;

    // The three defaulted pointers are stored unchecked and may stay null. A rule run on a short
    // form must then keep away from the facts behind them: nx() needs the database, fanout() the
    // factory, and default_offsets() both the database and the offset properties. The graph is
    // held by reference, so it must outlive this object.
    DB_FACTS(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
             KOVA_DB* db = nullptr, const WIRETYPE_FACTORY* factory = nullptr,
             const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES* props = nullptr)
        : m_legacy(legacy), m_graph(graph), m_db(db), m_factory(factory), m_props(props) {}

    const KOVA_ROUTING_BUILDER_GRAPH& graph() const { return m_graph; }
    uint16_t nx() const { return m_db->get_legacy_api()->get_nx(KOVA_ORIENTATION::N); }
    bool ip_root(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) const {
        return get_ip_root_xy(m_legacy, m_graph.get_unfolded_inst_port(node), x, y);
    }
    // A node whose instance has no attributes is put at (0, 0) and still counts as found, unlike
    // ip_root(), which reports failure when attributes are missing.
    bool own_position(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) const {
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes =
            m_legacy->get_attributes(m_graph.get_unfolded_inst_port(node).get_unfolded_instance());
        x = attributes ? attributes->get_bcol() : 0;
        y = attributes ? attributes->get_brow() : 0;
        return true;
    }
    // The return value says that the fact could be read; the answer itself goes into target.
    bool is_leim_target(const KOVA_ROUTING_BUILDER_NODE* node, bool& target) const {
        // The qualification is required: inside the class the member of the same name hides the
        // free function.
        target = KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::is_leim_target(
            m_graph.get_unfolded_inst_port(node));
        return true;
    }
    // Turns the cached class of a fan-out node into the way its position is to be found. A
    // position is read here just for the IP root case; for the other two only the rule is set, and
    // the remaining fields of how keep what the caller put there.
    bool fanout(const KOVA_ROUTING_BUILDER_NODE* node, uint8_t, RULES::FANOUT& how) const {
        switch (cached_type(*m_factory, node).get_wire_type()) {
        case NO_IP_ROOT_TYPE:
            how.rule = RULES::FANOUT_RULE::FIRST_FANOUT;
            break;
        case LEIM_TYPE:
            how.rule = RULES::FANOUT_RULE::LEIM;
            break;
        default:
            how.rule = RULES::FANOUT_RULE::IP_ROOT;
            // When has_root comes back false, how.x and how.y have not been written.
            how.has_root = ip_root(node, how.x, how.y);
            break;
        }
        return true;
    }
    bool default_offsets(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y,
                         uint16_t& z) const {
        const KOVA_ROUTING::GRAPH* urg = m_db->get_routing_template_graph();
        // Without a routing template graph prim is null, which adds_instance_offsets() answers
        // with true, so the node still gets its instance offsets.
        const KOVA_ROUTING_PRIMITIVE* prim = urg ? urg->find_routing_primitive() : nullptr;
        const KOVA_UNFOLDED_INST_PORT port = m_graph.get_unfolded_inst_port(node);
        if (adds_instance_offsets(prim, port))
            std::tie(x, y, z) = m_props->get(port.get_unfolded_instance());
        else
            x = y = z = 0;
        return true;
    }

  private:
    const KOVA_LEGACY_API* m_legacy;
    const KOVA_ROUTING_BUILDER_GRAPH& m_graph;
    KOVA_DB* m_db;
    const WIRETYPE_FACTORY* m_factory;
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES* m_props;
};

} // namespace

// Writes x and y only on success. With no IP root instance, or a root without attributes, it
// returns false and the caller's values stand, so callers can preset them to a value meaning none.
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

// True when the port, seen on the block view of its instance, carries a blc_re index. The rank may
// settle on a module that is not a block, hence the view type check before the port is looked up.
bool is_leim_target(const KOVA_UNFOLDED_INST_PORT& port) {
    KOVA_MODULE* module =
        port.get_unfolded_instance().get_module(block_then_primitive_rank()).get_module();
    if (!module || module->get_view_type() != KOVA_VIEW_TYPE::BLOCK)
        return false;
    // The port is matched by index, not by name, so this relies on the block module numbering its
    // ports as the instance's own module does.
    const KOVA_PORT* p = module->get_port_by_index(port.get_inst_port()->get_port()->get_index());
    return p && p->get_blc_re_index() != -1;
}

// Offsets are the normal case. They are dropped only if three things hold together: the port's
// parent module has a block view, it bears the IP root trait, and the routing primitive reports
// the port as an insert node. A missing primitive or port leaves them on.
bool adds_instance_offsets(const KOVA_ROUTING_PRIMITIVE* prim,
                           const KOVA_UNFOLDED_INST_PORT& port) {
    if (!prim)
        return true;
    const KOVA_PORT* p = port.get_unfolded_port(prim->get_view_type_rank()).get_port();
    if (!p)
        return true;
    const KOVA_MODULE* m = p->get_parent();
    return !(m->find_view(KOVA_VIEW_TYPE::BLOCK) != nullptr &&
             m->has_trait(KOVA_MODULE::TRAIT_IP_ROOT) && prim->is_insert_node(p));
}

bool own_instance_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) {
    return DB_FACTS(legacy, graph).own_position(node, x, y);
}

bool first_fanout_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) {
    return RULES::first_fanout_rule(DB_FACTS(legacy, graph), node, x, y);
}

bool leim_rule(const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
               KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) {
    return RULES::leim_rule(DB_FACTS(legacy, graph), node, x, y);
}

void get_fanout_bounds(const KOVA_LEGACY_API* legacy, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                       const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node,
                       uint16_t& min_x, uint16_t& min_y, uint16_t& max_x, uint16_t& max_y) {
    RULES::fanout_bounds(DB_FACTS(legacy, graph, db, &factory), node, min_x, min_y, max_x, max_y);
}

void limit_x_to_grid(KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                     KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x) {
    RULES::limit_x_to_grid(DB_FACTS(db->get_legacy_api(), graph, db), node, x);
}

// Computes the start and length of an H or V wire from its own cell and the bounds of its fan-out.
// Returns false when the direction belongs to the other axis, for example UP on a horizontal wire;
// the outputs then hold the wire's own cell with length 0. DONT_CARE gives that same result but
// returns true.
bool core_wire_span(bool horizontal, KOVA_DIRECTION d, int len, uint16_t bcol, uint16_t brow,
                    uint16_t min_x, uint16_t min_y, uint16_t max_x, uint16_t max_y, uint16_t& xlow,
                    uint16_t& ylow, uint8_t& length) {
    // The wire's own cell counts as reached in the direction it goes.
    switch (d) {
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
            // The leftward span includes the wire's own column and is cut to len cells. With bcol
            // 10 and len 4, start is 7: min_x 3 gives xlow 7 and length 4, while min_x 8 gives
            // xlow 9 and length 2. If nothing lies to the left, min_x equals bcol and the length
            // is 0. The comparison with len keeps the subtraction from going below zero.
            uint16_t start = bcol >= len ? static_cast<uint16_t>(bcol - len + 1) : 0;
            xlow = std::max(start, static_cast<uint16_t>(min_x + 1));
            length = static_cast<uint8_t>(bcol - xlow + 1);
        } else if (d == KOVA_DIRECTION_RIGHT) {
            // Rightward the own column is left out and len is not applied: bcol 10 and max_x 14
            // give xlow 11 and length 4.
            xlow = static_cast<uint16_t>(bcol + 1);
            length = static_cast<uint8_t>(max_x - bcol);
        } else if (d != KOVA_DIRECTION_DONT_CARE) {
            return false;
        }
    } else {
        if (d == KOVA_DIRECTION_UP) {
            length = static_cast<uint8_t>(max_y - brow);
        } else if (d == KOVA_DIRECTION_DOWN) {
            // Downward there is no + 1 as there is for LEFT, because the length counts steps and
            // not cells: brow 10, len 4 and min_y 3 give ylow 6 and length 4.
            uint16_t start = brow >= len ? static_cast<uint16_t>(brow - len) : 0;
            ylow = std::max(start, min_y);
            length = static_cast<uint8_t>(brow - ylow);
        } else if (d != KOVA_DIRECTION_DONT_CARE) {
            return false;
        }
    }
    return true;
}

// Derives direction and span from where the fan-out lies relative to the wire's own cell. The four
// cases exclude one another, so their order does not matter. Fan-out on both sides, off the own
// row and column, or only in the own cell matches none of them; the result is then false and no
// output is written.
bool rowclk_span(uint16_t bcol, uint16_t brow, uint16_t min_x, uint16_t min_y, uint16_t max_x,
                 uint16_t max_y, uint16_t& xlow, uint16_t& ylow, uint8_t& length,
                 KOVA_DIRECTION& d) {
    const bool in_row = min_y == max_y && min_y == brow;
    const bool in_column = min_x == max_x && min_x == bcol;
    if (min_x < bcol && max_x <= bcol && in_row) {
        xlow = min_x;
        ylow = brow;
        // Horizontal lengths count both end cells: bcol 10 and min_x 6 give length 5.
        length = static_cast<uint8_t>(bcol - min_x + 1);
        d = KOVA_DIRECTION_LEFT;
    } else if (max_x > bcol && min_x >= bcol && in_row) {
        // The span starts at the nearest fan-out, not at the wire: with bcol 10, min_x 12 and
        // max_x 15, xlow is 12 and length 4.
        xlow = min_x;
        ylow = brow;
        length = static_cast<uint8_t>(max_x - min_x + 1);
        d = KOVA_DIRECTION_RIGHT;
    } else if (max_y > brow && min_y == brow && in_column) {
        xlow = bcol;
        ylow = brow;
        // Vertical lengths count steps, so brow 5 and max_y 9 give 4. The bounds must also touch
        // the own row, or the case does not match.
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

bool augment_core_wire(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                       const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                       KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_ASSERT(dir.get_wire_type() == H_WIRE_TYPE || dir.get_wire_type() == V_WIRE_TYPE);
    RULES::PLACEMENT p;
    RULES::core_wire_rule(DB_FACTS(legacy, graph, db, &factory), dir, node, p);
    RULES::write_span(node, p);
    return true;
}

// No factory is handed over here, so the rule must not ask for the class of a fan-out node.
bool augment_lim(KOVA_DB* db, const WIRETYPE& dir, const KOVA_LEGACY_API* legacy,
                 const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_ASSERT(dir.get_wire_type() == LIM_TYPE);
    RULES::PLACEMENT p;
    RULES::lim_rule(DB_FACTS(legacy, graph, db), dir, node, p);
    RULES::write_span(node, p);
    return true;
}

bool augment_rowclk(const WIRETYPE& dir, const WIRETYPE_FACTORY& factory, KOVA_DB* db,
                    const KOVA_LEGACY_API* legacy, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                    KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_ASSERT(dir.get_wire_type() == ROWCLK_TYPE);
    RULES::PLACEMENT p;
    RULES::rowclk_rule(DB_FACTS(legacy, graph, db, &factory), node, p);
    RULES::write_span(node, p);
    return true;
}

// On failure the node keeps its previous xlow and ylow, since the setters run only after the rule
// succeeds. A rule that returns true without setting x or y would store the illegal coordinate.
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

bool augment_node(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                  const WIRETYPE_FACTORY& factory, KOVA_DB* db, const KOVA_LEGACY_API* legacy,
                  const KOVA_ROUTING_BUILDER_GRAPH& graph, KOVA_ROUTING_BUILDER_NODE* node) {
    // Boundary nodes are handled before the cache lookup, so they need no cached class; they are
    // placed from the grid size alone.
    if (node->is_boundary()) {
        RULES::write_boundary(node, legacy->get_nx(KOVA_ORIENTATION::N),
                              legacy->get_ny(KOVA_ORIENTATION::N));
        return true;
    }
    const WIRETYPE& w = cached_type(factory, node);
    // A rule that fails leaves the node with z and length 0.
    node->set_legacy_z(0);
    node->set_legacy_length(0);
    RULES::PLACEMENT p;
    RULES::place_node(DB_FACTS(legacy, graph, db, &factory, &props), w, node, p);
    // The placement is written whether or not the node was located; the return value is what tells
    // the caller which happened.
    RULES::write(node, p);
    return p.located;
}

// Gives the IP root position plus the instance offsets without touching a node, and adds them
// unconditionally, with no adds_instance_offsets() test. On failure x, y and z all hold the
// illegal coordinate.
bool get_routing_node_coords_with_default_rule(
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props, const KOVA_LEGACY_API* legacy,
    KOVA_UNFOLDED_INST_PORT port, uint16_t& x, uint16_t& y, uint16_t& z) {
    x = y = z = KOVA_LEGACY::ILLEGAL_COORD;
    if (!get_ip_root_xy(legacy, port, x, y))
        return false;
    z = 0;
    auto [ox, oy, oz] = props.get(port.get_unfolded_instance());
    // The sums are cut back to 16 bits. A root at (12, 7) with offsets (1, 2, 5) gives x 13, y 9
    // and z 5; z is taken from the offset alone.
    x = static_cast<uint16_t>(x + ox);
    y = static_cast<uint16_t>(y + oy);
    z = oz;
    return true;
}

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL
