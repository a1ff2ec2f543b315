// Coordinate rules on a small grid of IP-root blocks.
#include "kova_crg_legacy_properties_impl.h"
#include "kova_test_failure.h"
#include "kova_test_grid.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;
using kova_test::GRID;
// Serves both as the expected half of a table row and as the value read back after placement. It
// carries no z, so tests that care about z read it from the node itself.
struct COORDS {
    uint16_t xlow, ylow;
    uint8_t length;
    KOVA_DIRECTION dir;
};

// Runs the placement rules on one node and reads the results back from that node, which must come
// from `finish`. A false return is recorded as a non-fatal failure, so the coordinates are still
// returned and compared.
COORDS augment(GRID& g, KOVA_ROUTING_BUILDER_NODE* node) {
    KOVA_REPORT_CAPTURE quiet; // sector warnings of left/right wires outside sectors
    WIRETYPE_FACTORY factory(g.dev.db.get(), g.dev.graph.get());
    KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(g.dev.db.get());
    EXPECT_TRUE(augment_node(props, factory, g.dev.db.get(), g.dev.db->get_legacy_api(), node));
    return {node->get_legacy_xlow(), node->get_legacy_ylow(), node->get_legacy_length(),
            node->get_direction()};
}

// `x`, `y` is the cell of the driver, `port` selects the wire type, and `fanouts` are absolute
// cells, not distances from the driver.
struct WIRE_CASE {
    const char* name;
    int x, y;
    const char* port;
    std::vector<std::pair<int, int>> fanouts;
    COORDS expected;
};

TEST(CoordinateRules, WiresAreSpannedByTheirFanouts) {
    // Channel wires and row clocks count their spans differently. The right-going H driven from
    // column 5 starts at 6 and reaches 9, so its length is 4; the left-going one with a fanout in
    // column 3 covers 4 to 5, length 2. A V takes the row difference: 3 up to 7 gives ylow 3,
    // length 4. The clock driven from column 3 starts at its nearest fanout and counts both ends,
    // 5 to 8, length 4, while the upward clock from row 2 to 4 has length 2.
    const WIRE_CASE cases[] = {
        {"right-going H", 5, 3, "h_r", {{7, 3}, {9, 3}}, {6, 3, 4, KOVA_DIRECTION_RIGHT}},
        {"left-going H limited by length", 5, 3, "h_l", {{1, 3}}, {2, 3, 4, KOVA_DIRECTION_LEFT}},
        {"left-going H limited by fanout", 5, 3, "h_l", {{3, 3}}, {4, 3, 2, KOVA_DIRECTION_LEFT}},
        {"left-going H at the left edge", 1, 3, "h_l", {{0, 3}}, {1, 3, 1, KOVA_DIRECTION_LEFT}},
        {"up-going V", 4, 3, "v_u", {{4, 7}}, {4, 3, 4, KOVA_DIRECTION_UP}},
        {"down-going V", 4, 3, "v_d", {{4, 1}}, {4, 1, 2, KOVA_DIRECTION_DOWN}},
        {"down-going V near row 0", 4, 3, "v_d", {{4, 0}}, {4, 0, 3, KOVA_DIRECTION_DOWN}},
        {"dont_care H in its own column",
         2,
         2,
         "h_x",
         {{2, 2}},
         {2, 2, 0, KOVA_DIRECTION_DONT_CARE}},
        {"row clock to the right", 3, 5, "clk", {{5, 5}, {8, 5}}, {5, 5, 4, KOVA_DIRECTION_RIGHT}},
        {"row clock to the left", 6, 5, "clk", {{2, 5}}, {2, 5, 5, KOVA_DIRECTION_LEFT}},
        {"row clock up", 6, 2, "clk", {{6, 2}, {6, 4}}, {6, 2, 2, KOVA_DIRECTION_UP}},
        {"row clock down", 6, 6, "clk", {{6, 1}, {6, 6}}, {6, 1, 5, KOVA_DIRECTION_DOWN}},
    };
    for (const WIRE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A new grid for each case keeps the wires and fanouts of earlier rows out of the graph
        // under test.
        GRID g;
        auto* node = g.finish(g.wire(c.x, c.y, c.port, c.fanouts));
        COORDS got = augment(g, node);
        EXPECT_EQ(got.xlow, c.expected.xlow);
        EXPECT_EQ(got.ylow, c.expected.ylow);
        EXPECT_EQ(got.length, c.expected.length);
        EXPECT_EQ(got.dir, c.expected.dir);
        EXPECT_EQ(node->get_legacy_z(), 0);
    }
}

TEST(CoordinateRules, LimsSitByTheirBlock) {
    // From the same cell in column 4, the right LIM lands one column further on, at 5, while the
    // left LIM stays at 4. Neither has an extent, hence length 0.
    for (auto [port, xlow] : {std::pair{"lim_r", 5}, std::pair{"lim_l", 4}}) {
        GRID g;
        auto* node = g.finish(g.wire(4, 2, port, {{4, 2}}));
        COORDS got = augment(g, node);
        EXPECT_EQ(got.xlow, xlow) << port;
        EXPECT_EQ(got.ylow, 2);
        EXPECT_EQ(got.length, 0);
        EXPECT_EQ(got.dir, KOVA_DIRECTION_NONE) << "a LIM's direction is not written";
    }
}

// By the right LIM rule, a driver in column 11 would land in column 12, which is nx here. With
// nothing but a boundary node as fanout it is pulled back to 11; the same LIM driving a block
// stops the run instead, as a later test shows.
TEST(CoordinateRules, WireReachingColumnNxMovesBackWhenItDrivesOnlyBoundaryNodes) {
    GRID g;
    auto n = g.node(11, 3, "lim_r");
    g.b.add_edge(n, g.node(11, 3, "in", KOVA_ROUTING_BUILDER_NODE::BOUNDARY));
    COORDS got = augment(g, g.finish(n));
    EXPECT_EQ(got.xlow, 11);
}

TEST(CoordinateRules, BoundaryAndUnplacedNodes) {
    GRID g;
    auto boundary = g.node(3, 3, "in", KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
    auto orphan = g.b.add_node(g.b.path({g.orphan}), 0);
    auto ordinary = g.node(7, 8, "in");
    auto unplaced =
        g.b.add_node(g.b.path({g.b.add_instance(g.top, "unplaced", g.lab)}), g.port_index["in"]);
    // All four nodes are added before this single `finish` call. The others are then fetched from
    // the finished graph by the id that the builder returned.
    g.finish(ordinary);
    auto* db = g.dev.db.get();
    KOVA_REPORT_CAPTURE quiet;
    WIRETYPE_FACTORY factory(db, g.dev.graph.get());
    KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(db);

    auto* b = g.dev.graph->get_node(boundary.id);
    EXPECT_TRUE(augment_node(props, factory, db, db->get_legacy_api(), b));
    // The result is (11, 9) although the node was created in cell (3, 3): a plain boundary node
    // does not take its position from its own cell, unlike the boundary-upper nodes tested further
    // down.
    EXPECT_EQ(b->get_legacy_xlow(), 11);
    EXPECT_EQ(b->get_legacy_ylow(), 9);
    EXPECT_EQ(b->get_legacy_z(), 0xFFFF) << "a boundary node gets no z";

    // Outside every IP root, without fanout: the first-fanout rule fails and the default rule
    // places it at its instance offsets.
    auto* o = g.dev.graph->get_node(orphan.id);
    EXPECT_TRUE(augment_node(props, factory, db, db->get_legacy_api(), o));
    EXPECT_EQ(o->get_legacy_xlow(), 0);
    EXPECT_EQ(o->get_legacy_ylow(), 0);

    // A block without legacy attributes has no IP-root position: not located, z and length 0.
    auto* u = g.dev.graph->get_node(unplaced.id);
    // Starting from a nonzero length proves that the 0 checked below was written by the rule and
    // was not just left over.
    u->set_legacy_length(7);
    EXPECT_FALSE(augment_node(props, factory, db, db->get_legacy_api(), u));
    EXPECT_EQ(u->get_legacy_xlow(), 0xFFFF);
    EXPECT_EQ(u->get_legacy_z(), 0);
    EXPECT_EQ(u->get_legacy_length(), 0);

    auto* n = g.dev.graph->get_node(ordinary.id);
    EXPECT_TRUE(augment_node(props, factory, db, db->get_legacy_api(), n));
    EXPECT_EQ(n->get_legacy_xlow(), 7);
    EXPECT_EQ(n->get_legacy_ylow(), 8);
}

struct FAILURE_CASE {
    const char* name;
    int x, y;
    const char* port;
    std::vector<std::pair<int, int>> fanouts;
    const char* condition; // empty: fatal exit with `text`
    const char* text;
};

// A wire without direction has to stay in its column, so a driver in 2 with a fanout in 3 fails. A
// row clock needs an extent along exactly one axis: no fanout or one in its own cell gives none,
// and (3, 3) to (5, 4) differs in both column and row.
TEST(CoordinateRules, ImpossibleGeometryStopsTheRun) {
    const FAILURE_CASE cases[] = {
        {"dont_care H leaving its column",
         2,
         2,
         "h_x",
         {{3, 2}},
         "fan_xlow == xlow",
         "Wires with no directions should not extend beyond a 1x1 area"},
        {"row clock without fanout", 3, 3, "clk", {}, "", "Discovered zero length node!"},
        {"row clock fanout in its own cell",
         3,
         3,
         "clk",
         {{3, 3}},
         "",
         "Discovered zero length node!"},
        {"row clock fanouts off a straight line",
         3,
         3,
         "clk",
         {{5, 4}},
         "",
         "Discovered zero length node!"},
    };
    for (const FAILURE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        GRID g;
        auto* node = g.finish(g.wire(c.x, c.y, c.port, c.fanouts));
        // Declared outside the lambda so that the reports can still be counted after the failure
        // has ended the call.
        KOVA_REPORT_CAPTURE capture;
        auto f = kova_test::expect_failure(
            [&] {
                WIRETYPE_FACTORY factory(g.dev.db.get(), g.dev.graph.get());
                KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(g.dev.db.get());
                augment_node(props, factory, g.dev.db.get(), g.dev.db->get_legacy_api(), node);
            },
            c.condition, kova_test::LINES::KEEP);
        EXPECT_EQ(f.message, c.text);
        // The text is wrapped in a string because comparing two `const char*` would compare
        // addresses. The expected report names X=3, Y=3 since all the clock cases are driven from
        // that cell; a case driven from elsewhere would need its own text.
        if (std::string(c.text) == "Discovered zero length node!") {
            EXPECT_EQ(capture.count(KOVA_REPORT::SEVERITY::ERR,
                                    "Found zero length node! curr_node=(X=3,Y=3)"),
                      1u);
        }
    }
}

// Nodes of a block without legacy attributes have no IP-root position; rules that need one stop.
TEST(CoordinateRules, RulesThatNeedAPositionStopWithoutOne) {
    struct CASE {
        const char* port; // of the unplaced block, or of cell (11, 3) when `from_cell`
        bool from_cell;
        const char* condition;
    };
    // The first four rows fail on the position of the driver itself. In the fifth the driver sits
    // in cell (11, 3) and it is the fanout that can't be located. The last has both ends located
    // and fails because column nx is reached with a block as fanout.
    const CASE cases[] = {
        {"h_r", false, "ip_root_xy"},      {"clk", false, "ip_root_xy"},
        {"lim_l", false, "result"},        {"leim", false, "got"},
        {"h_r", true, "got_location"},     // drives the unplaced block
        {"lim_r", true, "num_edges == 0"}, // reaches column nx while driving a block
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " -> " + c.condition);
        GRID g;
        auto unplaced = g.b.path({g.b.add_instance(g.top, "unplaced", g.lab)});
        auto n = c.from_cell ? g.node(11, 3, c.port) : g.b.add_node(unplaced, g.port_index[c.port]);
        // Only the `lim_r` row gets a placed fanout, so that its failure comes from driving a
        // block and not from a missing position.
        g.b.add_edge(n, c.from_cell && std::string(c.port) == "lim_r"
                            ? g.node(4, 3, "in")
                            : g.b.add_node(unplaced, g.port_index["in"]));
        auto* node = g.finish(n);
        kova_test::expect_failure(
            [&] {
                WIRETYPE_FACTORY factory(g.dev.db.get(), g.dev.graph.get());
                KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(g.dev.db.get());
                augment_node(props, factory, g.dev.db.get(), g.dev.db->get_legacy_api(), node);
            },
            c.condition);
    }
}

// One device for the rules that place a node from a single block: the LAB blocks carry
// "ZOFFSET" 2, and each holds an "le" block at logical location (1, 2, 3) with "ZOFFSET" 1.
TEST(CoordinateRules, PlacementRulesByNodeType) {
    GRID g;
    g.b.set_int(g.lab, "ZOFFSET", 2);
    auto le = g.b.add_module("LE", 2);
    g.b.add_port(le, "o", KOVA_PORT_DIRECTION::OUTPUT);
    auto le_inst = g.b.add_instance(g.lab, "le", le);
    g.b.set_logical_location(le_inst, 1, 2, 3);
    g.b.set_int(le, "ZOFFSET", 1);
    g.b.add_port(g.lab0, "ins", KOVA_PORT_DIRECTION::OUTPUT);
    g.b.set_insert_node(g.b.add_port(g.lab, "ins", KOVA_PORT_DIRECTION::OUTPUT));
    // Takes the index of the last port of `g.lab`, so no other port may be added to that module
    // between the insert port and this line.
    g.port_index["ins"] = g.b.num_ports(g.lab) - 1;
    constexpr uint8_t UPPER = KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER;

    struct CASE {
        const char* name;
        kova_test::B::NODE_REF node;
        uint16_t xlow, ylow, z;
    };
    auto orphan = g.b.add_node(g.b.path({g.orphan}), 0);
    g.b.add_edge(orphan, g.node(6, 2, "in"));
    auto leim_to_reindexed = g.wire(3, 3, "leim", {{5, 3}});
    auto leim_to_wire = g.node(3, 4, "leim");
    g.b.add_edge(leim_to_wire, g.node(6, 4, "h_r"));
    // The nested row adds cell (4, 5) and logical location (1, 2, 3) to get (5, 7); its z is 3
    // plus the two offsets 2 and 1, which makes 6. A LEIM driving a block port in column 5 moves
    // there from column 3, but one driving a wire in column 6 keeps its own column.
    const CASE cases[] = {
        {"block port: IP root plus the block's offsets", g.node(7, 1, "in"), 7, 1, 2},
        {"nested block: both levels add up", g.b.add_node(g.b.child(g.cell(4, 5), le_inst), 0), 5,
         7, 6},
        {"insert node of an IP-root port: no offsets", g.node(7, 1, "ins"), 7, 1, 0},
        {"HIPI node: default rule", g.node(2, 6, "in", KOVA_ROUTING_BUILDER_NODE::HIPI), 2, 6, 2},
        {"boundary-upper node: its own instance's cell", g.node(3, 8, "in", UPPER), 3, 8, 0},
        {"boundary-upper node of an instance without cell",
         g.b.add_node(g.b.child(g.cell(3, 8), le_inst), 0, UPPER), 0, 0, 0},
        {"outside IP roots: the first fanout's IP root", orphan, 6, 2, 0},
        {"LEIM: the column of a re-indexed block port it drives", leim_to_reindexed, 5, 3, 0},
        {"LEIM driving no re-indexed port: its own column", leim_to_wire, 3, 4, 0},
    };
    // Must follow the table, whose initializers are still adding nodes to the builder.
    g.finish(orphan);
    KOVA_REPORT_CAPTURE quiet;
    auto* db = g.dev.db.get();
    WIRETYPE_FACTORY factory(db, g.dev.graph.get());
    KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(db);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        auto* node = g.dev.graph->get_node(c.node.id);
        // A nonzero start value shows that each of these rules resets the length to 0.
        node->set_legacy_length(9);
        EXPECT_TRUE(augment_node(props, factory, db, db->get_legacy_api(), node));
        EXPECT_EQ(node->get_legacy_xlow(), c.xlow);
        EXPECT_EQ(node->get_legacy_ylow(), c.ylow);
        EXPECT_EQ(node->get_legacy_z(), c.z);
        EXPECT_EQ(node->get_legacy_length(), 0);
        EXPECT_EQ(node->get_direction(), KOVA_DIRECTION_NONE);
    }
}

TEST(CoordinateRules, DefaultRuleAddsInstanceOffsets) {
    GRID g;
    auto p = g.cell(2, 2);
    auto n = g.b.add_node(p, g.port_index["in"]);
    g.finish(n);
    uint16_t x, y, z;
    KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(g.dev.db.get());
    auto* node = g.dev.graph->get_node(n.id);
    // Calls the default rule directly, without `augment_node` choosing it. The assertion ends the
    // test on failure, since `x`, `y` and `z` have no initial values to compare. Here z is 0
    // because this grid sets no "ZOFFSET", whereas the LAB blocks of the previous test gave 2.
    ASSERT_TRUE(get_routing_node_coords_with_default_rule(props, g.dev.db->get_legacy_api(),
                                                          node->get_unfolded_inst_port(), x, y, z));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(z, 0);
    // A default-constructed port refers to no instance, so the rule returns false. It also
    // overwrites its outputs: x goes from 2 and z from 0 to 0xFFFF, so a caller does not keep the
    // coordinates of an earlier node.
    KOVA_UNFOLDED_INST_PORT none;
    EXPECT_FALSE(get_routing_node_coords_with_default_rule(props, g.dev.db->get_legacy_api(), none,
                                                           x, y, z));
    EXPECT_EQ(x, 0xFFFF);
    EXPECT_EQ(z, 0xFFFF);
}

} // namespace
