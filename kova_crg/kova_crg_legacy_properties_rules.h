// The coordinate rules of the per-node pass, each written once over a source of facts.
//
// A rule reads what it needs to know of nodes (the position of a node's IP root or of its own
// instance, its offsets, how a wire's fan-out node is placed, ...) from a source of facts and
// gives the node's placement; `place_node` picks the rule by the node's type. Two sources
// answer:
// - the database's (`augment_node`, kova_crg_legacy_properties_coords.cpp) knows every fact and
//   fails a rule's checks with their own assertions and fatal exits;
// - the per-node pass's dense tables (kova_crg_legacy_properties_tables.cpp) know what they hold.
//   Where they hold nothing, or a check of a rule fails, the rule cannot decide and answers
//   false: the node is then left to the rule path, which places it or raises the failure.
// A rule answers false only then; over the database's facts every rule answers true or does
// not return.
//
// A source of facts FACTS has, for nodes of its graph (a "not known" answer only from a source
// that does not raise):
//   static constexpr bool RAISES;             a failed check raises (true) or leaves the node
//   const KOVA_ROUTING_BUILDER_GRAPH& graph() const;
//   uint16_t nx() const;                      the grid's columns
//   bool ip_root(node, x, y) const;           the IP root's column and row; false: none, and x
//                                             and y untouched
//   bool own_position(node, x, y) const;      the own instance's legacy column and row, (0, 0)
//                                             without attributes; false: not known
//   bool is_leim_target(node, target) const;  whether the node's port is a block port with a
//                                             BLC re-index (`is_leim_target`); false: not known
//   bool fanout(node, flags, how) const;      how a wire places its fan-out node (`FANOUT`;
//                                             flags: the node's, as read once); false: not
//                                             known
//   bool default_offsets(node, x, y, z) const;
//                                             what the default rule adds to the position: the
//                                             instance offsets, or none where
//                                             `adds_instance_offsets` says so; false: not known
// A source reads only; the rules write nothing: the caller writes the placement (`write`).
#pragma once

#include "kova_crg_legacy_properties_impl.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <cstdint>

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

// The two facts the database answers by instance port and the tables hold for each, here so
// that both read the same test.
// Whether the LEIM rule takes the position of a fan-out node on `port`: a port of a block (in
// the block-then-primitive rank) whose port of the same index has a BLC re-index.
bool is_leim_target(const KOVA_UNFOLDED_INST_PORT& port);
// Whether the default rule adds the instance offsets to a node on `port`: not for an insert node
// of an IP-root block port (in `prim`'s view-type rank); always without a routing primitive.
bool adds_instance_offsets(const KOVA_ROUTING_PRIMITIVE* prim, const KOVA_UNFOLDED_INST_PORT& port);

namespace RULES {

// How a wire's fan-out node is placed when the wire's span is taken: by the IP root of its own
// first fan-out (a node without IP root), by the LEIM rule, or at its own IP root.
enum class FANOUT_RULE : uint8_t { FIRST_FANOUT, LEIM, IP_ROOT };
// A fan-out node's rule and, for one placed at its IP root, whether it has one and where.
struct FANOUT {
    FANOUT_RULE rule = FANOUT_RULE::IP_ROOT;
    bool has_root = false;
    uint16_t x = KOVA_LEGACY::ILLEGAL_COORD, y = KOVA_LEGACY::ILLEGAL_COORD;
};

// What a rule gives a node: xlow and ylow when located, z and length always (0 unless the rule
// says otherwise), the direction when a wire rule gives one.
struct PLACEMENT {
    uint16_t xlow = 0, ylow = 0, z = 0;
    uint8_t length = 0;
    KOVA_DIRECTION dir = KOVA_DIRECTION_NONE;
    bool located = false;
    bool has_dir = false;

    // A wire's placement: located, with its length and direction.
    void set_wire(uint16_t x, uint16_t y, uint8_t len, KOVA_DIRECTION d) {
        xlow = x;
        ylow = y;
        length = len;
        dir = d;
        located = has_dir = true;
    }
};

// What the wire and LIM rules write: xlow and ylow (when located), length and the direction
// (when given).
inline void write_span(KOVA_ROUTING_BUILDER_NODE* node, const PLACEMENT& p) {
    if (p.located) {
        node->set_legacy_xlow(p.xlow);
        node->set_legacy_ylow(p.ylow);
    }
    node->set_legacy_length(p.length);
    if (p.has_dir)
        node->set_direction(p.dir);
}

// All a placement holds: the span and z.
inline void write(KOVA_ROUTING_BUILDER_NODE* node, const PLACEMENT& p) {
    write_span(node, p);
    node->set_legacy_z(p.z);
}

// A boundary node sits in the grid's last column and row, with length 0; nothing else is
// written.
inline void write_boundary(KOVA_ROUTING_BUILDER_NODE* node, uint16_t nx, uint16_t ny) {
    node->set_legacy_xlow(static_cast<uint16_t>(nx - 1));
    node->set_legacy_ylow(static_cast<uint16_t>(ny - 1));
    node->set_legacy_length(0);
}

// The rules are inlined into the loop that runs them: the per-node pass runs them on every node,
// where a call per rule would cost more than most rules do.
#define KOVA_CRG_RULE_INLINE [[gnu::always_inline]] inline

// The checks of a rule: over facts that raise, the assertion (or fatal exit) with its own text;
// over facts that do not, a failed check ends the rule with false. The texts are the
// conditions as written here, so each check names its variables as its text reads.
#define KOVA_CRG_RULE_ASSERT(FACTS, cond)                                                          \
    do {                                                                                           \
        if constexpr (FACTS::RAISES) {                                                             \
            KOVA_ASSERT(cond);                                                                     \
        } else if (!(cond)) {                                                                      \
            return false;                                                                          \
        }                                                                                          \
    } while (0)
#define KOVA_CRG_RULE_ASSERT_MSG(FACTS, cond, ...)                                                 \
    do {                                                                                           \
        if constexpr (FACTS::RAISES) {                                                             \
            KOVA_ASSERT_MSG(cond, __VA_ARGS__);                                                    \
        } else if (!(cond)) {                                                                      \
            return false;                                                                          \
        }                                                                                          \
    } while (0)
#define KOVA_CRG_RULE_FATAL(FACTS, ...)                                                            \
    do {                                                                                           \
        if constexpr (FACTS::RAISES)                                                               \
            KOVA_FATAL(__VA_ARGS__);                                                               \
        return false;                                                                              \
    } while (0)

// The IP root of the node's first fan-out node; false (not located) when there is none or it is
// a boundary node or has no IP root.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool first_fanout_rule(const FACTS& facts,
                                            const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x,
                                            uint16_t& y) {
    auto fanout = facts.graph().iter_all_fanout(node);
    if (fanout.empty())
        return false;
    const KOVA_ROUTING_BUILDER_NODE* first = *fanout.begin();
    if (first->is_boundary())
        return false;
    return facts.ip_root(first, x, y);
}

// A LEIM sits in its IP root's row, in the column of the last fan-out node on a re-indexed
// block port when that one has an IP root, else in its IP root's column.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool leim_rule(const FACTS& facts, const KOVA_ROUTING_BUILDER_NODE* node,
                                    uint16_t& x, uint16_t& y) {
    bool found_x = false;
    uint16_t target_x = 0;
    for (const KOVA_ROUTING_BUILDER_NODE* f : facts.graph().iter_all_fanout(node)) {
        bool target = false;
        if (!facts.is_leim_target(f, target))
            return false;
        if (!target)
            continue;
        uint16_t fx = 0, fy = 0;
        if (facts.ip_root(f, fx, fy)) {
            target_x = fx;
            found_x = true;
        } else {
            found_x = false;
        }
    }
    uint16_t bcol = 0, brow = 0;
    bool got = facts.ip_root(node, bcol, brow);
    KOVA_CRG_RULE_ASSERT(FACTS, got);
    y = brow;
    x = found_x ? target_x : bcol;
    return true;
}

// The lowest and highest column and row among the positions of the node's real fan-out nodes
// that are not boundary nodes (65535, 65535, 0, 0 when every one is); the node's own IP-root
// position when it has no real fan-out.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool fanout_bounds(const FACTS& facts, const KOVA_ROUTING_BUILDER_NODE* node,
                                        uint16_t& min_x, uint16_t& min_y, uint16_t& max_x,
                                        uint16_t& max_y) {
    const auto real_fanout = facts.graph().iter_real_fanout(node);
    if (real_fanout.empty()) {
        bool got = facts.ip_root(node, min_x, min_y);
        KOVA_CRG_RULE_ASSERT(FACTS, got);
        max_x = min_x;
        max_y = min_y;
        return true;
    }
    min_x = min_y = KOVA_LEGACY::ILLEGAL_COORD;
    max_x = max_y = 0;
    for (const KOVA_ROUTING_BUILDER_NODE* f : real_fanout) {
        const uint8_t flags = f->get_flags(); // one load of the byte its writer shares
        if (flags & KOVA_ROUTING_BUILDER_NODE::BOUNDARY)
            continue;
        FANOUT how;
        if (!facts.fanout(f, flags, how))
            return false;
        uint16_t x = KOVA_LEGACY::ILLEGAL_COORD, y = KOVA_LEGACY::ILLEGAL_COORD;
        bool got_location = false;
        switch (how.rule) {
        case FANOUT_RULE::FIRST_FANOUT:
            got_location = first_fanout_rule(facts, f, x, y);
            break;
        case FANOUT_RULE::LEIM:
            if (!leim_rule(facts, f, x, y))
                return false;
            got_location = true;
            break;
        case FANOUT_RULE::IP_ROOT:
            got_location = how.has_root;
            if (got_location) {
                x = how.x;
                y = how.y;
            }
            break;
        }
        KOVA_CRG_RULE_ASSERT(FACTS, got_location);
        KOVA_CRG_RULE_ASSERT(FACTS,
                             x != KOVA_LEGACY::ILLEGAL_COORD && y != KOVA_LEGACY::ILLEGAL_COORD);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    return true;
}

// A wire whose xlow is the grid's width moves back into the last column, which it may only when
// it drives no node but boundary nodes; xlow must then lie in the grid.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool limit_x_to_grid(const FACTS& facts, const KOVA_ROUTING_BUILDER_NODE* node,
                                          uint16_t& x) {
    const uint16_t nx = facts.nx();
    if (x == nx) {
        size_t num_edges = 0;
        for (const KOVA_ROUTING_BUILDER_NODE* f : facts.graph().iter_real_fanout(node))
            if (!f->is_boundary())
                ++num_edges;
        KOVA_CRG_RULE_ASSERT(FACTS, num_edges == 0);
        x = static_cast<uint16_t>(nx - 1);
    }
    KOVA_CRG_RULE_ASSERT(FACTS, x < nx);
    return true;
}

// A LIM sits in its block's row, in the block's column when it drives to the left or nowhere,
// in the next one when it drives to the right. Its direction is not written.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool lim_rule(const FACTS& facts, const WIRETYPE& dir,
                                   const KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT& p) {
    uint16_t bcol = 0, brow = 0;
    bool result = facts.ip_root(node, bcol, brow);
    KOVA_CRG_RULE_ASSERT(FACTS, result);
    uint16_t xlow = bcol;
    switch (dir.get_dir()) {
    case KOVA_DIRECTION_LEFT:
    case KOVA_DIRECTION_DONT_CARE:
        xlow = bcol;
        break;
    case KOVA_DIRECTION_RIGHT:
        xlow = static_cast<uint16_t>(bcol + 1);
        break;
    default:
        KOVA_CRG_RULE_FATAL(FACTS,
                            "Need to verify what it means for a LIM to be not RIGHT or LEFT.");
    }
    if (!limit_x_to_grid(facts, node, xlow))
        return false;
    p.xlow = xlow;
    p.ylow = brow;
    p.length = 0;
    p.located = true;
    return true;
}

// A wire's IP-root column and row, and the bounds of its fan-out (`fanout_bounds`).
template <class FACTS>
KOVA_CRG_RULE_INLINE bool wire_extent(const FACTS& facts, const KOVA_ROUTING_BUILDER_NODE* node,
                                      uint16_t& bcol, uint16_t& brow, uint16_t& min_x,
                                      uint16_t& min_y, uint16_t& max_x, uint16_t& max_y) {
    bool ip_root_xy = facts.ip_root(node, bcol, brow);
    KOVA_CRG_RULE_ASSERT(FACTS, ip_root_xy);
    return fanout_bounds(facts, node, min_x, min_y, max_x, max_y);
}

// An H or V wire spans from its IP root's cell the way it goes, as far as its fan-out reaches
// (`core_wire_span`); a wire without direction stays in its cell with length 0.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool core_wire_rule(const FACTS& facts, const WIRETYPE& dir,
                                         const KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT& p) {
    uint16_t bcol = 0, brow = 0, min_x, min_y, max_x, max_y;
    if (!wire_extent(facts, node, bcol, brow, min_x, min_y, max_x, max_y))
        return false;

    const KOVA_DIRECTION d = dir.get_dir();
    const bool horizontal = dir.get_wire_type() == H_WIRE_TYPE;
    if (d == KOVA_DIRECTION_DONT_CARE) {
        if (horizontal) {
            uint16_t fan_xlow = min_x, xlow = bcol;
            KOVA_CRG_RULE_ASSERT_MSG(
                FACTS, fan_xlow == xlow,
                "Wires with no directions should not extend beyond a 1x1 area");
        } else {
            uint16_t fan_ylow = min_y, ylow = brow;
            KOVA_CRG_RULE_ASSERT_MSG(
                FACTS, fan_ylow == ylow,
                "Wires with no directions should not extend beyond a 1x1 area");
        }
        KOVA_CRG_RULE_ASSERT_MSG(FACTS, dir.get_len() == 0,
                                 "Wires with no directions should not extend beyond a 1x1 area");
    }
    uint16_t xlow = bcol, ylow = brow;
    uint8_t length = 0;
    if (!core_wire_span(horizontal, d, dir.get_len(), bcol, brow, min_x, min_y, max_x, max_y, xlow,
                        ylow, length)) {
        if (horizontal)
            KOVA_CRG_RULE_FATAL(FACTS, "Found an H wire that wasn't leftgoing or rightgoing.");
        KOVA_CRG_RULE_FATAL(FACTS, "Found a V wire that wasn't upgoing or downgoing.");
    }
    if (!limit_x_to_grid(facts, node, xlow))
        return false;
    p.set_wire(xlow, ylow, length, d);
    return true;
}

// A row clock runs along its IP root's row or column as its fan-out lies (`rowclk_span`), with
// a length of at least 1; its own direction is not used.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool rowclk_rule(const FACTS& facts, const KOVA_ROUTING_BUILDER_NODE* node,
                                      PLACEMENT& p) {
    uint16_t bcol = 0, brow = 0, min_x, min_y, max_x, max_y;
    if (!wire_extent(facts, node, bcol, brow, min_x, min_y, max_x, max_y))
        return false;

    uint16_t xlow, ylow;
    uint8_t wire_length;
    KOVA_DIRECTION d;
    if (!rowclk_span(bcol, brow, min_x, min_y, max_x, max_y, xlow, ylow, wire_length, d)) {
        if constexpr (FACTS::RAISES)
            KOVA_REPORT::err(
                "Found zero length node! curr_node=(X=%u,Y=%u), min_fanout=(X=%u,Y=%u), "
                "max_fanout=(X=%u,Y=%u) : %s\n",
                bcol, brow, min_x, min_y, max_x, max_y,
                facts.graph().get_unfolded_inst_port(node).get_name());
        KOVA_CRG_RULE_FATAL(FACTS, "Discovered zero length node!");
    }
    if (!limit_x_to_grid(facts, node, xlow))
        return false;
    KOVA_CRG_RULE_ASSERT(FACTS, wire_length >= 1);
    p.set_wire(xlow, ylow, wire_length, d);
    return true;
}

// The default rule: the IP root's position (OTHER and HIPI nodes; (0, 0) for the others that
// come here) plus the instance offsets, which insert nodes of IP-root block ports do without.
// An OTHER or HIPI node without IP root is not located.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool default_rule(const FACTS& facts, NODE_TYPE type,
                                       const KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT& p) {
    uint16_t x = 0, y = 0, z = 0;
    bool got = true;
    if (type == OTHER_TYPE || type == HIPI_TYPE)
        got = facts.ip_root(node, x, y);
    uint16_t ox = 0, oy = 0, oz = 0;
    if (!facts.default_offsets(node, ox, oy, oz))
        return false;
    if (got) {
        x = static_cast<uint16_t>(x + ox);
        y = static_cast<uint16_t>(y + oy);
        z = oz;
    }
    p.xlow = x;
    p.ylow = y;
    p.z = z;
    p.located = got;
    return true;
}

// The rule of a non-boundary node by its type `w`. A node outside IP roots that the first
// fan-out does not place, and every type without a rule of its own, take the default rule.
template <class FACTS>
KOVA_CRG_RULE_INLINE bool place_node(const FACTS& facts, const WIRETYPE& w,
                                     const KOVA_ROUTING_BUILDER_NODE* node, PLACEMENT& p) {
    const NODE_TYPE type = w.get_wire_type();
    switch (type) {
    case BOUNDARY_UPPER_TYPE:
        if (!facts.own_position(node, p.xlow, p.ylow))
            return false;
        p.located = true;
        return true;
    case NO_IP_ROOT_TYPE:
        if (first_fanout_rule(facts, node, p.xlow, p.ylow)) {
            p.located = true;
            return true;
        }
        break;
    case LEIM_TYPE:
        if (!leim_rule(facts, node, p.xlow, p.ylow))
            return false;
        p.located = true;
        return true;
    case LIM_TYPE:
        return lim_rule(facts, w, node, p);
    case H_WIRE_TYPE:
    case V_WIRE_TYPE:
        return core_wire_rule(facts, w, node, p);
    case ROWCLK_TYPE:
        return rowclk_rule(facts, node, p);
    case OTHER_TYPE:
    case LEAF_TOP_TYPE:
    case HIPI_TYPE:
        break;
    }
    return default_rule(facts, type, node, p);
}

#undef KOVA_CRG_RULE_ASSERT
#undef KOVA_CRG_RULE_ASSERT_MSG
#undef KOVA_CRG_RULE_FATAL
#undef KOVA_CRG_RULE_INLINE

} // namespace RULES

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL
