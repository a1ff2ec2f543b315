// The augmentation driver and its whole-graph passes.
#include "devices/kova_device_generator.h"
#include "devices/json/kova_device_json.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_par/kova_par.h"
#include "kova_test_devices.h"
#include "kova_test_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace {

using kova_test::B;
using kova_test::expect_failure;
using kova_test::GRID;
using kova_test::LINES;
namespace AUG = KOVA_CRG_GRAPH_AUGMENTOR;
using SEV = KOVA_REPORT::SEVERITY;
using TEXTS = std::vector<std::string>;

// A grid whose "in" ports carry the type "LAB_IN", with the traits the catalogue needs.
struct TYPED_GRID : GRID {
    TYPED_GRID() {
        b.declare_string_trait(KOVA_TRAIT_OWNER::MODULE, "ELEMENT_TYPE");
        b.declare_string_trait(KOVA_TRAIT_OWNER::INSTANCE, "ELEMENT_TYPE");
        b.set_string(b.port_of(lab, port_index["in"]), "ELEMENT_TYPE", "LAB_IN");
    }
    KOVA_ROUTING_BUILDER_NODE* node_at(B::NODE_REF n) { return dev.graph->get_node(n.id); }
    void augment(size_t threads = 4, bool require_xy = true, bool reset = true) {
        AUG::augment_graph(dev.db.get(), dev.graph.get(), threads, require_xy, reset, true);
    }
};

TEST(AugmentGraph, DegenerateDevicePlacesEveryNodeAtTheOriginAndDoesNothingElse) {
    for (bool no_instances : {true, false}) {
        SCOPED_TRACE(no_instances ? "top without instances" : "grid without columns");
        B b;
        auto top = b.add_module("top", 4);
        b.set_top(top);
        auto blocks = b.add_module("blocks", 2);
        b.set_top(blocks);
        auto leaf = b.add_module("LEAF", 0);
        b.add_port(leaf, "o", KOVA_PORT_DIRECTION::OUTPUT);
        auto holder = no_instances ? blocks : top;
        auto n0 = b.add_node(b.path({b.add_instance(holder, "a", leaf)}), 0);
        b.add_node(b.path({b.add_instance(holder, "b", leaf)}), 0,
                   KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
        b.set_grid(no_instances ? 4 : 0, 3);
        KOVA_DEVICE dev = b.finalize();
        dev.graph->get_node(n0.id)->set_legacy_length(9);
        KOVA_REPORT_CAPTURE capture;
        // A thread cap of 0 is not looked at on this path.
        std::vector<int32_t> types{42};
        AUG::augment_graph(dev.db.get(), dev.graph.get(), 0, true, true, true, &types);
        EXPECT_EQ(types,
                  (std::vector<int32_t>{AUG::NODE_TYPE_UNCLASSIFIED, AUG::NODE_TYPE_BOUNDARY}));
        for (auto* n : dev.graph->iter_nodes(1)) {
            EXPECT_EQ(n->get_legacy_xlow(), 0);
            EXPECT_EQ(n->get_legacy_ylow(), 0);
            EXPECT_EQ(n->get_legacy_length(), 0);
            EXPECT_EQ(n->get_legacy_i(), 0xFFFF);
            EXPECT_EQ(n->get_legacy_z(), 0xFFFF);
        }
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(AugmentGraph, RefusesWithoutWireTypesAndWithoutThreads) {
    TYPED_GRID g;
    g.finish(g.node(1, 1, "in"));
    auto e = kova_test::expect_failure(
        [&] { AUG::augment_graph(g.dev.db.get(), g.dev.graph.get(), 4, true, true, false); });
    EXPECT_EQ(e.condition, "use_wire_types");
    e = kova_test::expect_failure([&] { g.augment(0); });
    EXPECT_TRUE(e.is_fatal_exit);
    EXPECT_EQ(e.message, "Thread cap must be at least 1");
}

TEST(AugmentGraph, GivesEveryKindOfNodeItsValues) {
    TYPED_GRID g;
    auto wire = g.wire(5, 3, "h_r", {{7, 3}, {9, 3}});
    auto in = g.node(2, 4, "in");
    auto boundary = g.node(6, 6, "in", KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
    auto untyped = g.b.add_node(g.b.path({g.orphan}), 0);
    g.finish(in);
    g.node_at(boundary)->set_legacy_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(77));
    g.node_at(boundary)->set_legacy_i(5);

    KOVA_REPORT::reset_profile();
    KOVA_REPORT_CAPTURE capture;
    g.augment(4, true, false);

    auto* w = g.node_at(wire);
    EXPECT_EQ(w->get_legacy_xlow(), 6);
    EXPECT_EQ(w->get_legacy_length(), 4);
    EXPECT_EQ(w->get_direction(), KOVA_DIRECTION_RIGHT);
    EXPECT_EQ(w->get_legacy_i(), 0) << "no handler of the chain takes a wire: the last pass does";
    auto* legacy = g.dev.db->get_legacy_api();
    EXPECT_EQ(legacy->get_name_for_dev_element_id(w->get_legacy_dev_element_id()), "H4");

    auto* p = g.node_at(in);
    EXPECT_EQ(p->get_legacy_xlow(), 2);
    EXPECT_EQ(p->get_legacy_ylow(), 4);
    EXPECT_EQ(p->get_legacy_z(), 0);
    EXPECT_EQ(p->get_legacy_i(), 3) << "the port's BLC re-index";
    EXPECT_EQ(legacy->get_name_for_dev_element_id(p->get_legacy_dev_element_id()), "LAB_IN");

    auto* bn = g.node_at(boundary);
    EXPECT_EQ(bn->get_legacy_xlow(), 11);
    EXPECT_EQ(bn->get_legacy_ylow(), 9);
    EXPECT_EQ(bn->get_legacy_i(), 5) << "boundary nodes get no i";
    EXPECT_EQ(bn->get_legacy_dev_element_id(), 77) << "boundary nodes keep their identifier";

    auto* u = g.node_at(untyped);
    EXPECT_EQ(u->get_legacy_i(), 0) << "numbered by the last pass under the invalid type";
    EXPECT_EQ(u->get_legacy_dev_element_id(), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);

    // The "in" node alone holds an index at its place, 3, and the dangling "in" ports there
    // (its own block's) explain only 3 itself: the hole 0 to 2 is reported.
    EXPECT_EQ(capture.lines(SEV::INFO),
              (TEXTS{"Making dev element finder...", "Num Lablines 0",
                     "The type LAB_IN at X2Y4Z0 expected to find i index 0 but instead found 3",
                     "Pushing dev elements to nodes...", "Making blc lookup..."}));
    // Both whole-graph passes ask the node without a type.
    EXPECT_EQ(capture.count(SEV::WARN, "Node orphan:o has no dev elem id"), 2u);
    std::vector<std::string> phases;
    for (const auto& ph : KOVA_REPORT::get_profile())
        phases.push_back(ph.name);
    EXPECT_EQ(phases, (TEXTS{"augmenting nodes", "labline indexer", "push_dev_element_ids_to_nodes",
                             "create_blc_lookups"}));
    EXPECT_TRUE(legacy->get_blc_lookup()->is_initialized());
    EXPECT_TRUE(legacy->has_hierarchical_dev_element_ids());
}

// The per-node pass leaves the i of a node whose type the catalogue does not know as it was.
TEST(PerNodePass, NodeOfUnknownTypeKeepsItsI) {
    TYPED_GRID g;
    auto in = g.node(2, 4, "in");
    auto untyped = g.b.add_node(g.b.path({g.orphan}), 0);
    g.finish(in);
    g.node_at(untyped)->set_legacy_i(42);
    g.node_at(in)->set_legacy_i(42);
    KOVA_REPORT_CAPTURE quiet;
    const AUG::PER_NODE_PASS_INPUTS inputs(g.dev.db.get(), g.dev.graph.get());
    AUG::run_per_node_pass(inputs, g.dev.db.get(), g.dev.graph.get(), true);
    EXPECT_EQ(g.node_at(untyped)->get_legacy_i(), 42);
    EXPECT_NE(g.node_at(untyped)->get_legacy_xlow(), 0xFFFF) << "located all the same";
    EXPECT_EQ(g.node_at(in)->get_legacy_i(), 3) << "a typed node is asked again";
}

// Every legacy field of a node: xlow, ylow, z, i, length, direction.
using NODE_FIELDS = std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint8_t, KOVA_DIRECTION>;
NODE_FIELDS fields_of(const KOVA_ROUTING_BUILDER_NODE* n) {
    return {n->get_legacy_xlow(), n->get_legacy_ylow(),   n->get_legacy_z(),
            n->get_legacy_i(),    n->get_legacy_length(), n->get_direction()};
}
void set_fields(KOVA_ROUTING_BUILDER_NODE* n, const NODE_FIELDS& f) {
    n->set_legacy_xlow(std::get<0>(f));
    n->set_legacy_ylow(std::get<1>(f));
    n->set_legacy_z(std::get<2>(f));
    n->set_legacy_i(std::get<3>(f));
    n->set_legacy_length(std::get<4>(f));
    n->set_direction(std::get<5>(f));
}

// Every legacy field of every node, in graph order.
std::vector<NODE_FIELDS> node_fields(const KOVA_ROUTING_BUILDER_GRAPH* graph) {
    std::vector<NODE_FIELDS> fields;
    for (const KOVA_ROUTING_BUILDER_NODE* n : graph->iter_nodes(1))
        fields.push_back(fields_of(n));
    return fields;
}

// Values no rule writes, so that a field the pass leaves alone shows.
void scribble(KOVA_ROUTING_BUILDER_GRAPH* graph) {
    for (KOVA_ROUTING_BUILDER_NODE* n : graph->iter_nodes(1)) {
        n->set_legacy_xlow(4321);
        n->set_legacy_ylow(4321);
        n->set_legacy_z(77);
        n->set_legacy_i(4242);
        n->set_legacy_length(99);
        n->set_direction(KOVA_DIRECTION_DONT_CARE);
    }
}

// The per-node pass on its tables gives every node what the rules give it: with the reset of
// `reset_all_nodes` in the same walk, after it, and without any (what the pass does not write
// stays).
void expect_pass_as_rules(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph) {
    KOVA_REPORT_CAPTURE quiet;
    const AUG::PER_NODE_PASS_INPUTS inputs(db, graph);
    const auto by_rules = [&](bool reset) {
        scribble(graph);
        if (reset)
            AUG::reset_all_nodes(graph);
        for (KOVA_ROUTING_BUILDER_NODE* n : graph->iter_nodes(1))
            AUG::augment_node_by_rules(inputs, db, db->get_legacy_api(), n, true);
        return node_fields(graph);
    };
    const std::vector<NODE_FIELDS> reset = by_rules(true), kept = by_rules(false);

    scribble(graph);
    AUG::run_per_node_pass(inputs, db, graph, true, true);
    EXPECT_EQ(node_fields(graph), reset) << "reset in the pass";
    scribble(graph);
    AUG::reset_all_nodes(graph);
    AUG::run_per_node_pass(inputs, db, graph, true);
    EXPECT_EQ(node_fields(graph), reset) << "reset before the pass";
    scribble(graph);
    AUG::run_per_node_pass(inputs, db, graph, true);
    EXPECT_EQ(node_fields(graph), kept) << "no reset";
}

// Generated devices: sectors that mirror some wires, wires that fan out to LIMs and the upper
// boundary, LEIMs, HIPI nodes.
TEST(PerNodePass, TablesGiveWhatTheRulesGiveOnGeneratedDevices) {
    struct CASE {
        uint16_t columns, rows, les, sector_columns, sector_rows;
        uint64_t seed;
    };
    for (const CASE& c :
         {CASE{12, 10, 4, 8, 4, 1}, CASE{9, 7, 2, 2, 3, 5}, CASE{5, 17, 1, 1, 1, 9}}) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        KOVA_GENERATOR_OPTIONS options;
        options.columns = c.columns;
        options.rows = c.rows;
        options.les_per_block = c.les;
        options.sector_columns = c.sector_columns;
        options.sector_rows = c.sector_rows;
        options.seed = c.seed;
        KOVA_DEVICE dev = kova_generate_device(options);
        expect_pass_as_rules(dev.db.get(), dev.graph.get());
    }
}

// Wires whose fan-out holds each kind of node the wire rules tell apart: a LEIM (placed by the
// LEIM rule), nodes of a LEIM wire type that are HIPI or on the upper boundary (placed by their
// IP root), a LIM, a row clock, a boundary node (skipped); and a node outside IP roots driving a
// block (placed by that block).
TEST(PerNodePass, TablesGiveWhatTheRulesGiveOnEveryKindOfFanout) {
    kova_test::GRID g;
    // A LEIM wire type with a HIPI mux type, for a HIPI node of a LEIM wire; re-indexed, which
    // its HIPI type declines.
    auto hipi_leim = g.b.add_port(g.lab, "hipi_leim", KOVA_PORT_DIRECTION::OUTPUT, 5);
    g.b.add_port(g.lab0, "hipi_leim", KOVA_PORT_DIRECTION::OUTPUT);
    g.b.attach_wire_type(hipi_leim, g.b.add_wire_type("LEIM", 0, KOVA_DIRECTION_NONE, 1));
    g.port_index["hipi_leim"] = g.b.num_ports(g.lab) - 1;
    constexpr uint8_t HIPI = KOVA_ROUTING_BUILDER_NODE::HIPI;
    constexpr uint8_t UPPER = KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER;
    constexpr uint8_t BOUNDARY = KOVA_ROUTING_BUILDER_NODE::BOUNDARY;
    auto leim = g.wire(7, 2, "leim", {{8, 2}});
    auto leim_to_wire = g.node(6, 3, "leim");
    g.b.add_edge(leim_to_wire, g.node(9, 9, "h_l"));
    // Both drive a re-indexed block port in another column: the LEIM rule would take it.
    auto hipi = g.node(5, 2, "hipi_leim", HIPI);
    g.b.add_edge(hipi, g.node(11, 2, "in"));
    auto upper = g.node(4, 2, "leim", UPPER);
    g.b.add_edge(upper, g.node(10, 2, "in"));
    auto orphan = g.b.add_node(g.b.path({g.orphan}), 0);
    g.b.add_edge(orphan, g.node(1, 1, "in"));
    const std::vector<kova_test::B::NODE_REF> targets = {leim,
                                                         leim_to_wire,
                                                         hipi,
                                                         upper,
                                                         g.node(6, 2, "lim_l"),
                                                         g.wire(3, 2, "clk", {{6, 2}}),
                                                         g.node(2, 2, "in", BOUNDARY)};
    for (const char* wire : {"h_r", "h_l", "v_u", "v_d"}) {
        auto w = g.node(2, 2, wire);
        for (auto t : targets)
            g.b.add_edge(w, t);
        g.b.add_edge(w, g.node(3, 3, "in"), false);
    }
    auto clk = g.wire(2, 4, "clk", {{5, 4}, {7, 4}});
    g.b.add_edge(clk, g.wire(8, 4, "leim", {{9, 4}}));
    g.finish(clk);
    expect_pass_as_rules(g.dev.db.get(), g.dev.graph.get());
}

// Each coordinate rule on a case of its own, run by the rule path (`augment_node_by_rules`, the
// database's facts) and by the tables (`augment_from_tables`), each from the node as built: both
// give the values the rule gives, or, where the rule fails, the rule path raises the rule's
// failure and the tables leave the node as it was. The tables decide every case that succeeds,
// so a change to a rule shows on both paths.
TEST(PerNodePass, EachRuleGivesTheSameValuesOnBothPaths) {
    using NODE_REF = kova_test::B::NODE_REF;
    constexpr uint8_t UPPER = KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER;
    constexpr uint8_t BOUNDARY = KOVA_ROUTING_BUILDER_NODE::BOUNDARY;
    struct CASE {
        const char* name;
        std::function<NODE_REF(kova_test::GRID&)> build; // the node the case is about
        uint16_t xlow, ylow, z;
        uint8_t length;
        KOVA_DIRECTION dir;
        const char* condition = nullptr; // the rule path's failure ("" a fatal exit, with `text`)
        const char* text = "";
    };
    auto wire = [](int x, int y, const char* port, std::vector<std::pair<int, int>> fanouts) {
        return [=](kova_test::GRID& g) { return g.wire(x, y, port, fanouts); };
    };
    // A node in the last column driving a boundary node there: its xlow comes out as nx.
    auto in_last_column = [](const char* port) {
        return [=](kova_test::GRID& g) {
            auto n = g.node(11, 3, port);
            g.b.add_edge(n, g.node(11, 3, "in", BOUNDARY));
            return n;
        };
    };
    auto unplaced = [](kova_test::GRID& g) {
        return g.b.path({g.b.add_instance(g.top, "unplaced", g.lab)});
    };
    const CASE cases[] = {
        // LIMs.
        {"LIM driving right: the next column", wire(4, 2, "lim_r", {{4, 2}}), 5, 2, 0, 0,
         KOVA_DIRECTION_NONE},
        {"LIM driving left: its block's column", wire(4, 2, "lim_l", {{4, 2}}), 4, 2, 0, 0,
         KOVA_DIRECTION_NONE},
        {"LIM at column nx driving only boundary nodes: moved back", in_last_column("lim_r"), 11, 3,
         0, 0, KOVA_DIRECTION_NONE},
        {"LIM at column nx driving a block", wire(11, 3, "lim_r", {{4, 3}}), 0, 0, 0, 0,
         KOVA_DIRECTION_NONE, "num_edges == 0"},
        // H and V wires.
        {"right-going H", wire(5, 3, "h_r", {{7, 3}, {9, 3}}), 6, 3, 0, 4, KOVA_DIRECTION_RIGHT},
        {"left-going H limited by its length", wire(5, 3, "h_l", {{1, 3}}), 2, 3, 0, 4,
         KOVA_DIRECTION_LEFT},
        {"left-going H limited by its fan-out", wire(5, 3, "h_l", {{3, 3}}), 4, 3, 0, 2,
         KOVA_DIRECTION_LEFT},
        {"up-going V", wire(4, 3, "v_u", {{4, 7}}), 4, 3, 0, 4, KOVA_DIRECTION_UP},
        {"down-going V", wire(4, 3, "v_d", {{4, 1}}), 4, 1, 0, 2, KOVA_DIRECTION_DOWN},
        {"right-going H at column nx driving only boundary nodes: moved back",
         in_last_column("h_r"), 11, 3, 0, 0, KOVA_DIRECTION_RIGHT},
        {"H spanned by a LEIM it drives: the LEIM's re-indexed block port",
         [](kova_test::GRID& g) {
             auto n = g.node(2, 2, "h_r");
             g.b.add_edge(n, g.wire(3, 2, "leim", {{8, 2}}));
             return n;
         },
         3, 2, 0, 6, KOVA_DIRECTION_RIGHT},
        {"H spanned by a LEIM on the upper boundary: its own IP root",
         [](kova_test::GRID& g) {
             auto n = g.node(2, 2, "h_r");
             auto leim = g.node(4, 2, "leim", UPPER);
             g.b.add_edge(leim, g.node(9, 2, "in"));
             g.b.add_edge(n, leim);
             return n;
         },
         3, 2, 0, 2, KOVA_DIRECTION_RIGHT},
        {"H whose real fan-out is all boundary nodes",
         [](kova_test::GRID& g) {
             auto n = g.node(5, 3, "h_r");
             g.b.add_edge(n, g.node(8, 3, "in", BOUNDARY));
             g.b.add_edge(n, g.node(9, 3, "in"), false);
             return n;
         },
         6, 3, 0, 0, KOVA_DIRECTION_RIGHT},
        {"dont_care H in its own column", wire(2, 2, "h_x", {{2, 2}}), 2, 2, 0, 0,
         KOVA_DIRECTION_DONT_CARE},
        {"dont_care H leaving its column", wire(2, 2, "h_x", {{3, 2}}), 0, 0, 0, 0,
         KOVA_DIRECTION_NONE, "fan_xlow == xlow",
         "Wires with no directions should not extend beyond a 1x1 area"},
        {"H driving a block without position",
         [&](kova_test::GRID& g) {
             auto n = g.node(5, 3, "h_r");
             g.b.add_edge(n, g.b.add_node(unplaced(g), g.port_index["in"]));
             return n;
         },
         0, 0, 0, 0, KOVA_DIRECTION_NONE, "got_location"},
        // Row clocks.
        {"row clock to the right", wire(3, 5, "clk", {{5, 5}, {8, 5}}), 5, 5, 0, 4,
         KOVA_DIRECTION_RIGHT},
        {"row clock to the left", wire(6, 5, "clk", {{2, 5}}), 2, 5, 0, 5, KOVA_DIRECTION_LEFT},
        {"row clock up", wire(6, 2, "clk", {{6, 2}, {6, 4}}), 6, 2, 0, 2, KOVA_DIRECTION_UP},
        {"row clock down", wire(6, 6, "clk", {{6, 1}, {6, 6}}), 6, 1, 0, 5, KOVA_DIRECTION_DOWN},
        {"row clock off a straight line", wire(3, 3, "clk", {{5, 4}}), 0, 0, 0, 0,
         KOVA_DIRECTION_NONE, "", "Discovered zero length node!"},
        // Nodes placed from one block.
        {"LEIM: the column of the re-indexed block port it drives", wire(3, 3, "leim", {{5, 3}}), 5,
         3, 0, 0, KOVA_DIRECTION_NONE},
        {"LEIM driving no re-indexed port: its own column",
         [](kova_test::GRID& g) {
             auto n = g.node(3, 4, "leim");
             g.b.add_edge(n, g.node(6, 4, "h_r"));
             return n;
         },
         3, 4, 0, 0, KOVA_DIRECTION_NONE},
        {"LEIM without position",
         [&](kova_test::GRID& g) { return g.b.add_node(unplaced(g), g.port_index["leim"]); }, 0, 0,
         0, 0, KOVA_DIRECTION_NONE, "got"},
        {"boundary-upper node: its own instance's cell",
         [](kova_test::GRID& g) { return g.node(3, 8, "in", UPPER); }, 3, 8, 0, 0,
         KOVA_DIRECTION_NONE},
        {"outside IP roots: its first fan-out's IP root",
         [](kova_test::GRID& g) {
             auto n = g.b.add_node(g.b.path({g.orphan}), 0);
             g.b.add_edge(n, g.node(6, 2, "in"));
             return n;
         },
         6, 2, 0, 0, KOVA_DIRECTION_NONE},
        {"outside IP roots, first fan-out on the boundary: the default rule",
         [](kova_test::GRID& g) {
             auto n = g.b.add_node(g.b.path({g.orphan}), 0);
             g.b.add_edge(n, g.node(6, 2, "in", BOUNDARY));
             return n;
         },
         0, 0, 0, 0, KOVA_DIRECTION_NONE},
        {"block port: its IP root plus the block's offsets",
         [](kova_test::GRID& g) {
             g.b.set_int(g.lab, "ZOFFSET", 2);
             return g.node(7, 1, "in");
         },
         7, 1, 2, 0, KOVA_DIRECTION_NONE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        kova_test::GRID g;
        const NODE_REF ref = c.build(g);
        KOVA_ROUTING_BUILDER_NODE* node = g.finish(ref);
        KOVA_DB* db = g.dev.db.get();
        const KOVA_LEGACY_API* legacy = db->get_legacy_api();
        KOVA_REPORT_CAPTURE quiet;
        const AUG::PER_NODE_PASS_INPUTS inputs(db, g.dev.graph.get());
        const NODE_FIELDS built = fields_of(node);

        const bool decided = inputs.tables.augment_from_tables(
            inputs, *g.dev.graph, legacy, node, true, legacy->get_nx(KOVA_ORIENTATION::N));
        const NODE_FIELDS by_tables = fields_of(node);
        set_fields(node, built);
        if (c.condition) {
            EXPECT_FALSE(decided) << "the tables leave a failing rule to the rule path";
            EXPECT_EQ(by_tables, built);
            const KOVA_REPORT_FAILURE f = kova_test::expect_failure(
                [&] { AUG::augment_node_by_rules(inputs, db, legacy, node, true); }, c.condition);
            EXPECT_EQ(f.message, c.text);
            continue;
        }
        const std::optional<KOVA_REPORT_FAILURE> failure = kova_test::failure_of(
            [&] { AUG::augment_node_by_rules(inputs, db, legacy, node, true); });
        EXPECT_FALSE(failure) << failure->describe();
        const NODE_FIELDS by_rules = fields_of(node);
        EXPECT_TRUE(decided) << "the tables place the node themselves";
        for (const auto& [path, got] : {std::pair{"tables", by_tables}, {"rules", by_rules}}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(std::get<0>(got), c.xlow);
            EXPECT_EQ(std::get<1>(got), c.ylow);
            EXPECT_EQ(std::get<2>(got), c.z);
            EXPECT_EQ(std::get<4>(got), c.length);
            EXPECT_EQ(std::get<5>(got), c.dir);
        }
        EXPECT_EQ(std::get<3>(by_tables), std::get<3>(by_rules)) << "the same i";
    }
}

TEST(AugmentGraph, UnlocatedNodes) {
    for (bool require_xy : {true, false}) {
        SCOPED_TRACE(require_xy ? "required" : "not required");
        TYPED_GRID g;
        auto inst = g.b.add_instance(g.top, "unplaced", g.lab);
        auto n = g.b.add_node(g.b.path({inst}), g.port_index["in"]);
        // Connected, so that the dangling-port search (which places every dangling BLC port and
        // stops on one it cannot place) leaves the unplaced block alone.
        g.b.connect(g.b.add_net(g.top, "to_unplaced"), inst, g.port_index["in"]);
        g.finish(n);
        if (require_xy) {
            auto e = kova_test::expect_failure([&] { g.augment(2, true, true); });
            EXPECT_EQ(e.condition, "augmented");
            EXPECT_EQ(e.message, "unplaced:in got no xy");
        } else {
            KOVA_REPORT_CAPTURE quiet;
            g.augment(2, false, true);
            auto* node = g.node_at(n);
            EXPECT_EQ(node->get_legacy_xlow(), 0xFFFF);
            EXPECT_EQ(node->get_legacy_ylow(), 0xFFFF);
            EXPECT_EQ(node->get_legacy_z(), 0);
            EXPECT_EQ(node->get_legacy_length(), 0);
            EXPECT_EQ(node->get_legacy_i(), 3) << "still offered to the chain";
        }
    }
}

// A row of blocks with 50 input nodes each, spanning several parts of the per-node pass, and two
// blocks far apart (one in the first part, one in a later one) whose nodes fail: the output
// nodes of row clocks that drive nothing, or input nodes of blocks without attributes. Whatever
// the thread count, the run reports and raises the failure of the first in graph order, as a
// walk in graph order would, and only that one.
std::string row_of_blocks(const std::set<int>& failing, bool row_clocks) {
    constexpr int BLOCKS = 800, INPUTS = 50;
    std::string ports = R"({"name": "O", "direction": "output"})";
    for (int i = 0; i < INPUTS; ++i)
        ports += R"(, {"name": "I)" + std::to_string(i) + R"(", "direction": "input"})";
    std::string insts, attrs, nodes;
    for (int k = 0; k < BLOCKS; ++k) {
        const std::string name = "lab_" + std::to_string(k);
        insts += std::string(k ? ", " : "") + R"({"name": ")" + name + R"(", "master": "LAB"})";
        if (row_clocks || !failing.count(k))
            attrs += std::string(attrs.empty() ? "" : ", ") + R"({"path": ")" + name +
                     R"(", "attributes": {"bcol": )" + std::to_string(k) + R"(, "brow": 0}})";
        if (row_clocks && failing.count(k))
            nodes += R"({"path": ")" + name + R"(", "port": "O"}, )";
        for (int i = 0; i < INPUTS; ++i)
            nodes += R"({"path": ")" + name + R"(", "port": "I)" + std::to_string(i) + R"("}, )";
    }
    nodes.resize(nodes.size() - 2);
    return R"({"format": "kova-device", "version": 1, "grid": {"nx": )" + std::to_string(BLOCKS) +
           R"(, "ny": 1}, "modules": [
  {"name": "TOP", "view": 4, "top": true, "instances": [)" +
           insts + R"(]},
  {"name": "LAB", "view": 0, "trait_numbers": [5], "ports": [)" +
           ports + R"(]}],
 "unfolded_instances": [)" +
           attrs + R"(],
 "routing": {"wire_types": [{"type": "ROWCLK", "length": 1, "direction": "right", "ports": [["LAB", "O"]]}]},
 "graph": {"nodes": [)" +
           nodes + "]}}";
}

TEST(AugmentGraph, AFailingPassReportsTheFirstFailureInGraphOrderForAnyThreadCount) {
    struct CASE {
        const char* what;
        bool row_clocks;
        const char* condition; // empty: fatal exit
        const char* message;
        const char* error_line; // the one error line before the failure, or empty
    };
    const CASE cases[] = {
        {"row clocks of zero length", true, "", "Discovered zero length node!",
         "Found zero length node! curr_node=(X=90,Y=0), min_fanout=(X=90,Y=0), "
         "max_fanout=(X=90,Y=0) : lab_90:O"},
        {"blocks without a location", false, "augmented", "lab_90:I0 got no xy", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        KOVA_DEVICE dev = kova_read_device_text(row_of_blocks({90, 600}, c.row_clocks));
        for (size_t threads : {1, 8, 8, 8, 15}) {
            SCOPED_TRACE(threads);
            KOVA_REPORT_CAPTURE capture;
            const KOVA_REPORT_FAILURE f = kova_test::expect_failure(
                [&] {
                    AUG::augment_graph(dev.db.get(), dev.graph.get(), threads, true, true, true);
                },
                c.condition, kova_test::LINES::KEEP);
            EXPECT_EQ(f.message, c.message);
            EXPECT_EQ(capture.text(KOVA_REPORT::SEVERITY::ERR),
                      *c.error_line ? std::string(c.error_line) + "\n" : "");
        }
    }
}

TEST(AugmentGraph, EmptyGraphStillRunsThePostPasses) {
    TYPED_GRID g;
    g.dev = g.b.finalize();
    ASSERT_EQ(g.dev.graph->get_num_nodes(), 0u);
    KOVA_REPORT_CAPTURE capture;
    g.augment();
    EXPECT_EQ(capture.count(SEV::INFO, "Making dev element finder..."), 1u);
    EXPECT_EQ(capture.count(SEV::INFO, "Making blc lookup..."), 1u);
    EXPECT_GT(g.dev.db->get_legacy_api()->get_num_dev_element_id(), 0);
}

TEST(AugmentGraph, ResetAllNodesLeavesLengthAlone) {
    TYPED_GRID g;
    auto n = g.node(1, 1, "in", KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
    g.finish(n);
    auto* node = g.node_at(n);
    node->set_legacy_xlow(1);
    node->set_legacy_ylow(2);
    node->set_legacy_z(3);
    node->set_legacy_i(4);
    node->set_legacy_length(5);
    KOVA_REPORT_CAPTURE capture;
    AUG::reset_all_nodes(g.dev.graph.get());
    EXPECT_EQ(capture.lines(SEV::INFO), std::vector<std::string>{"resetting all nodes..."});
    EXPECT_EQ(node->get_legacy_xlow(), 0xFFFF);
    EXPECT_EQ(node->get_legacy_ylow(), 0xFFFF);
    EXPECT_EQ(node->get_legacy_z(), 0xFFFF);
    EXPECT_EQ(node->get_legacy_i(), 0xFFFF);
    EXPECT_EQ(node->get_legacy_length(), 5);
}

TEST(AttemptToAddIIndex, AsksOnlyNodesWithoutIndexButWithLocation) {
    TYPED_GRID g;
    auto a = g.node(3, 3, "h_x");
    auto b = g.node(3, 3, "lim_r");
    auto c = g.node(4, 3, "in");
    auto untyped = g.b.add_node(g.b.path({g.orphan}), 0);
    g.finish(a);
    KOVA_DB* db = g.dev.db.get();
    for (auto [ref, i] : {std::pair{a, 0xFFFF}, std::pair{b, 0xFFFF}, std::pair{c, 7},
                          std::pair{untyped, 0xFFFF}}) {
        auto* node = g.node_at(ref);
        node->set_legacy_xlow(3);
        node->set_legacy_ylow(3);
        node->set_legacy_z(0);
        node->set_legacy_i(static_cast<uint16_t>(i));
    }
    g.node_at(b)->set_legacy_xlow(0xFFFF);

    KOVA_REPORT_CAPTURE capture;
    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(db);
    auto chain = std::make_shared<KOVA_CRG_LEGACY_I_ASSIGNER>(db, true);
    KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM::create_for_test(*chain, db);
    AUG::attempt_to_add_i_index(g.dev.graph.get(), catalogue, chain);

    EXPECT_EQ(g.node_at(a)->get_legacy_i(), 0);
    EXPECT_EQ(g.node_at(b)->get_legacy_i(), 0xFFFF) << "no location";
    EXPECT_EQ(g.node_at(c)->get_legacy_i(), 7) << "already numbered";
    EXPECT_EQ(g.node_at(untyped)->get_legacy_i(), 0) << "numbered under the invalid type";
    EXPECT_EQ(capture.lines(SEV::WARN),
              std::vector<std::string>{"Node orphan:o has no dev elem id"});
}

// The same device gives the same legacy values with one thread and with all of them.
TEST(AugmentGraph, HandsBackTheNodeTypesOfItsOwnClassification) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 24;
    options.rows = 20;
    KOVA_DEVICE fresh = kova_generate_device(options), dev = kova_generate_device(options);
    KOVA_REPORT_CAPTURE quiet;
    const KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::WIRETYPE_FACTORY factory(fresh.db.get(),
                                                                       fresh.graph.get());
    std::vector<int32_t> types;
    AUG::augment_graph(dev.db.get(), dev.graph.get(), 4, true, true, true, &types);
    ASSERT_EQ(types.size(), fresh.graph->get_num_nodes());
    size_t k = 0, boundary = 0;
    for (KOVA_ROUTING_BUILDER_NODE* node : fresh.graph->iter_nodes(1)) {
        const int32_t expected =
            node->is_boundary() ? AUG::NODE_TYPE_BOUNDARY : factory.get_type(node).get_wire_type();
        boundary += node->is_boundary();
        ASSERT_EQ(types[k], expected) << "node " << k << " " << node->get_name();
        ++k;
    }
    EXPECT_GT(boundary, 0u);
}

// The augmentation hands back how many non-boundary nodes it leaves without an i, counted in its
// last pass over the nodes: the same as a count made afterwards, for one task or many. A
// degenerate device counts them in the walk that places its nodes; no handler runs there, so
// every other count is 0. Nothing of what the caller's record held before survives.
TEST(AugmentGraph, HandsBackTheNodesLeftWithoutAnI) {
    const AUG::AUGMENT_STATS stale{7, 7, 7, 7, 7, 123456789};
    auto without_i = [](const KOVA_ROUTING_BUILDER_GRAPH& graph) {
        uint64_t n = 0;
        for (const KOVA_ROUTING_BUILDER_NODE* node : graph.iter_nodes(1))
            n += !node->is_boundary() && node->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX;
        return n;
    };
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 24;
    options.rows = 20;
    for (size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        KOVA_DEVICE dev = kova_generate_device(options);
        ASSERT_GT(dev.graph->get_num_nodes(), 30000u) << "several tasks of 10000 nodes";
        KOVA_REPORT_CAPTURE quiet;
        AUG::AUGMENT_STATS stats = stale;
        AUG::augment_graph(dev.db.get(), dev.graph.get(), threads, true, true, true, nullptr,
                           &stats);
        EXPECT_EQ(stats.num_nodes_without_i, without_i(*dev.graph));
    }

    B b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    auto leaf = b.add_module("LEAF", 0);
    b.add_port(leaf, "o", KOVA_PORT_DIRECTION::OUTPUT);
    b.add_node(b.path({b.add_instance(top, "a", leaf)}), 0);
    auto numbered = b.add_node(b.path({b.add_instance(top, "b", leaf)}), 0);
    b.add_node(b.path({b.add_instance(top, "c", leaf)}), 0, KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
    b.set_grid(0, 3);
    KOVA_DEVICE dev = b.finalize();
    dev.graph->get_node(numbered.id)->set_legacy_i(4);
    AUG::AUGMENT_STATS stats = stale;
    AUG::augment_graph(dev.db.get(), dev.graph.get(), 1, true, true, true, nullptr, &stats);
    EXPECT_EQ(stats.num_nodes_without_i, 1u) << "a; b has an i, c is a boundary node";
    EXPECT_EQ(stats.num_lab_lines + stats.num_consistent_block_modules +
                  stats.num_inconsistent_block_modules + stats.num_gaps_reported +
                  stats.num_alternate_type_moves,
              0u);
}

// Generated devices of several sizes. The generator builds three kinds of logic block: LABs and
// MLABs number their LAB lines alike in every block, ALABs of odd rows differ from those of even
// rows (so a grid with an ALAB column and two rows has one inconsistent block module). Index
// holes that no dangling port explains come from two places only, each reported once: the LE
// inputs' slot 2 where the dangling-port search does not look (spare rows, and the first LE of an
// MLAB, which has an instance header), and the LIMs at column 0 of mirrored sector rows.
struct GENERATED_CASE {
    const char* name;
    KOVA_GENERATOR_OPTIONS options;
    AUG::AUGMENT_STATS expected;
};

KOVA_GENERATOR_OPTIONS grid_of(uint16_t columns, uint16_t rows) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = columns;
    options.rows = rows;
    return options;
}

const std::vector<GENERATED_CASE>& generated_cases() {
    // Eight LAB lines per block (four logic elements).
    static const std::vector<GENERATED_CASE> cases = {
        {"3x2: LABs only", grid_of(3, 2), {3 * 2 * 8, 1, 0, 0, 0, 0}},
        {"9x4: all kinds, no spare or mirrored row", grid_of(9, 4), {9 * 4 * 8, 2, 1, 1, 0, 0}},
        {"24x20", grid_of(24, 20), {24 * 20 * 8, 2, 1, 2, 0, 0}},
        {"default device", kova_default_generator_options(), {64 * 48 * 8, 2, 1, 2, 0, 0}},
    };
    return cases;
}

// Everything an augmentation leaves that the node dump shows, for every node in graph order, and
// the lines it wrote to the info stream.
struct OUTCOME {
    std::vector<uint16_t> values;
    TEXTS info;
    AUG::AUGMENT_STATS stats;
};

OUTCOME augment_generated(const KOVA_GENERATOR_OPTIONS& options, size_t threads,
                          KOVA_DEVICE* keep = nullptr) {
    KOVA_DEVICE dev = kova_generate_device(options);
    OUTCOME out;
    {
        KOVA_REPORT_CAPTURE capture;
        AUG::augment_graph(dev.db.get(), dev.graph.get(), threads, true, true, true, nullptr,
                           &out.stats);
        out.info = capture.lines(SEV::INFO);
    }
    for (const KOVA_ROUTING_BUILDER_NODE* n : dev.graph->iter_nodes(1))
        out.values.insert(out.values.end(),
                          {n->get_legacy_xlow(), n->get_legacy_ylow(), n->get_legacy_length(),
                           static_cast<uint16_t>(n->get_direction()), n->get_legacy_z(),
                           n->get_legacy_i(), n->get_legacy_dev_element_id().get_value()});
    if (keep)
        *keep = std::move(dev);
    return out;
}

size_t lines_with(const TEXTS& lines, const std::string& needle) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.find(needle) != std::string::npos;
    }));
}

// After the whole augmentation every located non-boundary node has an i, and no two of them
// share type, place, z and i; the counts handed back are those the device was built for, and
// those of the lines the two whole-graph passes wrote.
TEST(AugmentGraph, GeneratedDevicesEndWithUniqueIndicesAndTheirDesignedCounts) {
    for (const GENERATED_CASE& c : generated_cases()) {
        SCOPED_TRACE(c.name);
        const size_t catalogue_size =
            KOVA_CRG_LEGACY_DEV_ELEMENTS(kova_generate_device(c.options).db.get())
                .get_all_element_types()
                .size();
        KOVA_DEVICE dev;
        const OUTCOME out = augment_generated(c.options, 4, &dev);
        const KOVA_LEGACY_API* legacy = dev.db->get_legacy_api();

        std::set<std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>> keys;
        uint64_t lab_lines = 0, without_i = 0;
        for (const KOVA_ROUTING_BUILDER_NODE* n : dev.graph->iter_nodes(1)) {
            if (n->is_boundary())
                continue;
            ASSERT_NE(n->get_legacy_xlow(), 0xFFFF) << n->get_name();
            ASSERT_NE(n->get_legacy_dev_element_id(), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID)
                << n->get_name();
            if (n->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX) {
                ++without_i;
                ADD_FAILURE() << n->get_name() << " has no i";
                continue;
            }
            lab_lines +=
                legacy->get_name_for_dev_element_id(n->get_legacy_dev_element_id()) == "LAB_LINE";
            const bool added =
                keys.emplace(n->get_legacy_dev_element_id().get_value(), n->get_legacy_xlow(),
                             n->get_legacy_ylow(), n->get_legacy_z(), n->get_legacy_i())
                    .second;
            ASSERT_TRUE(added) << n->get_name() << " shares type, place, z and i";
        }

        const AUG::AUGMENT_STATS& s = out.stats;
        const AUG::AUGMENT_STATS& e = c.expected;
        EXPECT_EQ(s.num_lab_lines, e.num_lab_lines);
        EXPECT_EQ(s.num_lab_lines, lab_lines);
        EXPECT_EQ(lines_with(out.info, "Num Lablines " + std::to_string(e.num_lab_lines)), 1u);
        EXPECT_EQ(s.num_consistent_block_modules, e.num_consistent_block_modules);
        EXPECT_EQ(s.num_inconsistent_block_modules, e.num_inconsistent_block_modules);
        EXPECT_EQ(lines_with(out.info, " has a consistent set of lab lines across all instances."),
                  e.num_consistent_block_modules);
        EXPECT_EQ(lines_with(out.info, " has inconsistent set of lab lines."),
                  e.num_inconsistent_block_modules);
        EXPECT_EQ(s.num_gaps_reported, e.num_gaps_reported);
        EXPECT_EQ(lines_with(out.info, " expected to find i index "), e.num_gaps_reported);
        EXPECT_EQ(s.num_alternate_type_moves, 0u);
        EXPECT_EQ(legacy->get_num_dev_element_id(), catalogue_size) << "no alternate type made";
        EXPECT_EQ(s.num_nodes_without_i, 0u);
        EXPECT_EQ(without_i, 0u);
    }
}

// Which block modules are consistent, and which holes are reported where, on the default device.
TEST(AugmentGraph, DefaultDeviceReportsItsBlockModulesAndHoles) {
    const OUTCOME out = augment_generated(kova_default_generator_options(), 4);
    TEXTS reported;
    for (const std::string& line : out.info)
        if (line.rfind("Num Lablines ", 0) == 0 || line.rfind("Module ", 0) == 0 ||
            line.rfind("The type ", 0) == 0)
            reported.push_back(line);
    EXPECT_EQ(reported,
              (TEXTS{"Num Lablines 24576",
                     "Module LAB has a consistent set of lab lines across all instances.",
                     "Module MLAB has a consistent set of lab lines across all instances.",
                     "Module ALAB has inconsistent set of lab lines.",
                     "The type LIM at X0Y4Z0 expected to find i index 0 but instead found 4",
                     "The type LE_IN at X0Y15Z4 expected to find i index 2 but instead found 3"}));
}

// The same device gives the same legacy values, counts and lines with one thread and with
// several (the whole-graph passes split their work by thread count in places).
TEST(AugmentGraph, DeterministicForAnyThreadCount) {
    for (const GENERATED_CASE* c : {&generated_cases()[2], &generated_cases()[3]}) {
        SCOPED_TRACE(c->name);
        const OUTCOME one = augment_generated(c->options, 1);
        EXPECT_EQ(one.values.size() / 7, kova_generate_device(c->options).graph->get_num_nodes());
        for (size_t threads : {size_t{2}, size_t{7}, size_t{15}}) {
        SCOPED_TRACE(threads);
        const OUTCOME all = augment_generated(c->options, threads);
        EXPECT_TRUE(one.values == all.values);
        EXPECT_EQ(one.info, all.info);
        EXPECT_EQ(std::tie(one.stats.num_lab_lines, one.stats.num_consistent_block_modules,
                           one.stats.num_inconsistent_block_modules, one.stats.num_gaps_reported,
                           one.stats.num_alternate_type_moves, one.stats.num_nodes_without_i),
                  std::tie(all.stats.num_lab_lines, all.stats.num_consistent_block_modules,
                           all.stats.num_inconsistent_block_modules, all.stats.num_gaps_reported,
                           all.stats.num_alternate_type_moves, all.stats.num_nodes_without_i));
        }
    }
}

// Without an assigner the LAB-line indexer numbers and counts the patterns in parallel, run by
// run; with one it counts one LAB line after the other. An assigner that numbers nothing changes
// nothing else, so both must give the same identifiers, counts and answers, for any thread
// count (the default device has several runs of LAB lines, and a block module whose locations
// disagree).
TEST(WholeGraphPasses, LabLineIndexerCountsInParallelAsOneLineAfterTheOther) {
    KOVA_DEVICE dev = kova_generate_device(kova_default_generator_options());
    KOVA_DB* db = dev.db.get();
    KOVA_ROUTING_BUILDER_GRAPH* graph = dev.graph.get();
    AUG::PER_NODE_PASS_INPUTS inputs(db, graph);
    AUG::run_per_node_pass(inputs, db, graph, true);
    struct NUMBERS_NOTHING : KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
        bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT&, KOVA_LEGACY::DEV_ELEMENT_ID,
                              uint16_t, uint16_t, uint16_t, uint16_t&) const override {
            return false;
        }
    } numbers_nothing;
    // The indexer's report, then its answer for every non-boundary node in graph order.
    auto outcome = [&](const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* assigner, size_t threads) {
        KOVA_PAR::THREAD_CAP cap(threads);
        KOVA_REPORT_CAPTURE capture;
        KOVA_CRG_LABLINE_I_INDEXER indexer(db, graph, &inputs.catalogue, assigner, "LAB_LINE");
        indexer.print_stats();
        std::vector<uint16_t> answers;
        for (const KOVA_ROUTING_BUILDER_NODE* n : graph->iter_nodes(1)) {
            if (n->is_boundary())
                continue;
            KOVA_LEGACY::DEV_ELEMENT_ID type;
            uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
            if (inputs.catalogue.get_dev_element_enum_string_index(n, type))
                indexer.get_i_if_handled(n->get_unfolded_inst_port(), type, 0, 0, 0, i);
            answers.push_back(i);
        }
        return std::make_pair(capture.lines(SEV::INFO), answers);
    };
    const auto serial = outcome(&numbers_nothing, 1);
    ASSERT_GT(std::count_if(serial.second.begin(), serial.second.end(),
                            [](uint16_t i) { return i != KOVA_LEGACY::ILLEGAL_INDEX; }),
              3 * 4096)
        << "LAB lines numbered in several runs";
    for (size_t threads : {size_t{1}, size_t{2}, size_t{7}, size_t{15}}) {
        SCOPED_TRACE(threads);
        const auto parallel = outcome(nullptr, threads);
        EXPECT_EQ(parallel.first, serial.first);
        EXPECT_TRUE(parallel.second == serial.second);
    }
}

// The gap-finding handler reads the graph in blocks of nodes, in parallel. Faults put into
// different blocks after the per-node pass must end the run as one walk in graph order would,
// with the same lines and the same failure for any thread count: the walk stops at the first
// node it cannot place (here one moved outside the grid), so only duplicates before it count,
// and of several duplicate pairs the one whose second node comes first is named.
TEST(WholeGraphPasses, FirstFaultInGraphOrderEndsTheRunForAnyThreadCount) {
    using GAP_FINDER = KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER;
    constexpr size_t BLOCK = 16384; // the nodes a task of the parallel scans reads at least
    KOVA_DEVICE dev = kova_generate_device(kova_default_generator_options());
    KOVA_DB* db = dev.db.get();
    KOVA_ROUTING_BUILDER_GRAPH* graph = dev.graph.get();
    ASSERT_GT(graph->get_num_nodes(), 12 * BLOCK);
    const uint16_t nx = db->get_legacy_api()->get_nx(KOVA_ORIENTATION::N);
    AUG::PER_NODE_PASS_INPUTS inputs(db, graph);
    AUG::run_per_node_pass(inputs, db, graph, true);

    // The first LIM node with an i at or after the start of block `block`.
    auto lim_in_block = [&](size_t block) {
        for (size_t k = block * BLOCK; k < graph->get_num_nodes(); ++k) {
            const KOVA_ROUTING_BUILDER_NODE* n = graph->get_node(k);
            KOVA_LEGACY::DEV_ELEMENT_ID type;
            if (!n->is_boundary() && n->get_legacy_i() != KOVA_LEGACY::ILLEGAL_INDEX &&
                inputs.catalogue.get_dev_element_enum_string_index(n, type) &&
                inputs.catalogue.get_string_by_id_for_test(type) == "LIM")
                return k;
        }
        ADD_FAILURE() << "no LIM in block " << block;
        return size_t{0};
    };
    // Node `second` takes the place, z and i of node `first`.
    auto duplicate = [&](size_t first, size_t second) {
        const KOVA_ROUTING_BUILDER_NODE* f = graph->get_node(first);
        KOVA_ROUTING_BUILDER_NODE* s = graph->get_node(second);
        s->set_legacy_xlow(f->get_legacy_xlow());
        s->set_legacy_ylow(f->get_legacy_ylow());
        s->set_legacy_z(f->get_legacy_z());
        s->set_legacy_i(f->get_legacy_i());
    };
    auto outside = [&](size_t k) { graph->get_node(k)->set_legacy_xlow(nx); };

    struct CASE {
        const char* name;
        std::function<void()> faults;
        std::string condition; // of the failure
        size_t named;          // the node the duplicate report names (0: none)
    };
    const std::string OUTSIDE_GRID =
        "x < m_next_index_2d_array.size() && y < m_next_index_2d_array[0].size()";
    const std::vector<CASE> cases = {
        {"a node outside the grid before a duplicate",
         [&] {
             duplicate(lim_in_block(8), lim_in_block(9));
             outside(lim_in_block(2));
         },
         OUTSIDE_GRID, 0},
        {"a duplicate before a node outside the grid",
         [&] {
             duplicate(lim_in_block(1), lim_in_block(2));
             outside(lim_in_block(11));
         },
         "0", lim_in_block(2)},
        {"of two duplicates, the one whose second node comes first",
         [&] {
             duplicate(lim_in_block(1), lim_in_block(10));
             duplicate(lim_in_block(4), lim_in_block(6));
         },
         "0", lim_in_block(6)},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<KOVA_REPORT_FAILURE, TEXTS>> outcomes;
        for (size_t threads : {size_t{1}, size_t{8}}) {
            KOVA_PAR::THREAD_CAP cap(threads);
            AUG::run_per_node_pass(inputs, db, graph, true);
            c.faults();
            KOVA_REPORT_CAPTURE capture;
            const KOVA_REPORT_FAILURE failure = expect_failure(
                [&] { GAP_FINDER gap(db, graph, inputs.props, inputs.catalogue, false); },
                LINES::KEEP);
            outcomes.emplace_back(failure, capture.lines(SEV::INFO));
        }
        EXPECT_EQ(outcomes[0].first.condition, c.condition);
        EXPECT_EQ(outcomes[0].first.condition, outcomes[1].first.condition);
        EXPECT_EQ(outcomes[0].first.message, outcomes[1].first.message);
        EXPECT_EQ(outcomes[0].second, outcomes[1].second);
        if (c.named) {
            const std::string name =
                graph->get_node(c.named)->get_unfolded_inst_port().get_name(KOVA_NAME_STYLE());
            ASSERT_FALSE(outcomes[0].second.empty());
            EXPECT_EQ(outcomes[0].second[0].rfind("Node " + name + " is LIM:", 0), 0u)
                << outcomes[0].second[0];
        }
    }
}

} // namespace
