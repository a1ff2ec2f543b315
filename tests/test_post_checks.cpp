// Checks of the finished routing graph, the index value checker and the graph benchmark, on
// small hand-built devices whose routing template graph is built from the builder graph and
// then given the legacy values each case needs.
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_post_checks.h"

#include "kova_test_devices.h"

#include <boost/format.hpp>
#include "kova_par/kova_par.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using DEV = KOVA_LEGACY::DEV_ELEMENT_ID;
using SEV = KOVA_REPORT::SEVERITY;

// A violation of `code` with these arguments as a reported line records it: "(CODE) text".
template <class... ARGS> std::string msg(const char* code, const ARGS&... args) {
    boost::format f(KOVA_REPORT::get_msg_db()->get(code).get_text());
    (f % ... % args);
    return "(" + std::string(code) + ") " + f.str();
}

// A device of one column of `rows` LAB IP roots (one per row, in sector "sec", placed unless
// told), each LAB with the ports h (wire type H4, right), l (L1, left), v (V4, up), hp (a HIPI
// port) and in (no wire type), and a node on each port the case asks for. Device elements are
// registered by name; the URG is built by `finish`.
struct CHECK_DEVICE {
    B b;
    B::MODULE_REF top, sector, lab, lab0, lab1;
    B::INSTANCE_REF sec;
    std::vector<B::PATH_REF> rows;
    KOVA_DEVICE dev;
    KOVA_ROUTING::GRAPH* urg = nullptr;

    enum PORT : uint32_t { H, L, V, HP, IN };

    explicit CHECK_DEVICE(int nrows = 30, bool with_routing = true, bool sector_trait = true,
                          uint8_t sector_status = 1) {
        top = b.add_module("top", 4);
        b.set_top(top);
        b.set_grid(4, static_cast<uint16_t>(nrows));
        sector = b.add_module("SEC", 0);
        if (sector_trait)
            b.set_bool(sector, "SECTOR", true);
        kova_test::BLOCK_VIEWS v = kova_test::add_block_views(b, "LAB", kova_test::IP_ROOT::BLOCK_VIEW);
        lab = v.block;
        lab0 = v.primitive;
        for (auto m : {lab, lab0})
            for (const char* p : {"h", "l", "v", "hp", "in"})
                b.add_port(m, p, KOVA_PORT_DIRECTION::OUTPUT);
        sec = b.add_instance(top, "sec", sector);
        b.set_placement_status(b.path({sec}), sector_status);
        for (int r = 0; r < nrows; ++r) {
            B::INSTANCE_REF i = b.add_instance(sector, "lab" + std::to_string(r), lab);
            rows.push_back(b.path({sec, i}));
            b.set_attributes(rows.back(), 0, uint16_t(r));
        }
        if (with_routing) {
            b.enable_routing_primitive();
            b.attach_wire_type(b.port_of(lab0, H), b.add_wire_type("H", 4, KOVA_DIRECTION_RIGHT));
            b.attach_wire_type(b.port_of(lab0, L), b.add_wire_type("L", 1, KOVA_DIRECTION_LEFT));
            b.attach_wire_type(b.port_of(lab0, V), b.add_wire_type("V", 4, KOVA_DIRECTION_UP));
        }
    }
    B::NODE_REF node(int row, PORT port, uint8_t flags = 0) {
        return b.add_node(rows[row], port, flags);
    }
    KOVA_DB* finish(const std::vector<std::string>& dev_elements = {"LIM", "HIPI_M_MUX", "V4"}) {
        dev = b.finalize();
        for (const std::string& name : dev_elements)
            dev.db->get_legacy_api()->register_dev_element_type(name.c_str());
        urg = dev.db->get_routing_template_graph();
        if (urg)
            urg->build_from(*dev.graph);
        return dev.db.get();
    }
    KOVA_ROUTING::NODE urg_node(uint32_t index) const { return urg->get_node(index); }
    // Gives builder node `index` these values and builds the URG afresh (its nodes by device
    // element are bucketed when it is built).
    void set(uint32_t index, int dev_element, uint16_t i = 0) {
        KOVA_ROUTING_BUILDER_NODE* n = dev.graph->get_node(index);
        n->set_legacy_dev_element_id(DEV(static_cast<unsigned short>(dev_element)));
        n->set_legacy_i(i);
        urg->build_from(*dev.graph);
    }
    std::string name(uint32_t index) const { return urg_node(index).get_name(); }
    std::string port_name(uint32_t index) const {
        return urg->get_unfolded_inst_port(urg_node(index)).get_name();
    }
};

struct RUN {
    bool result = false;
    std::vector<std::string> errors, infos;
};
RUN run(const std::function<bool()>& check) {
    KOVA_REPORT_CAPTURE capture;
    RUN r;
    r.result = check();
    // Error lines with the code they were raised under, as `msg` makes them.
    for (const KOVA_REPORT_LINE& l : capture.lines())
        if (l.severity == SEV::ERR)
            r.errors.push_back(l.code.empty() ? l.text : "(" + l.code + ") " + l.text);
    r.infos = capture.lines(SEV::INFO);
    return r;
}

TEST(PostChecks, DevElems) {
    CHECK_DEVICE d;
    for (int k = 0; k < 5; ++k)
        d.node(k, CHECK_DEVICE::IN, k >= 3 ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY : 0);
    KOVA_DB* db = d.finish();
    // 0: i 32767 passes; 1: i 32768; 2: no device element; 3: boundary without one passes;
    // 4: boundary with one, whatever its i.
    d.set(0, 0, 32767);
    d.set(1, 0, 32768);
    d.set(2, 0xFFFF, 0);
    d.set(3, 0xFFFF, 40000);
    d.set(4, 2, 0);
    KOVA_CRG_LEGACY_POST_CHECKS all(db, true), first(db, false);
    RUN r = run([&] { return all.test_dev_elems(); });
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            msg("CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE", d.port_name(1), 32768),
                            msg("CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID", d.name(2)),
                            msg("CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID", d.name(4), 2)}));
    EXPECT_TRUE(r.infos.empty());
    r = run([&] { return first.test_dev_elems(); });
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(all.get_last_err(), "");

    // Mended, the graph passes; the success line only with report-all.
    d.set(1, 0, 0);
    d.set(2, 1, 0);
    d.set(4, 0xFFFF, 0);
    r = run([&] { return all.test_dev_elems(); });
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.infos, std::vector<std::string>{"All node legacy ids are within Osprel bounds"});
    r = run([&] { return first.test_dev_elems(); });
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.infos.empty());
}

TEST(PostChecks, HipiDevElems) {
    // Which names are HIPI elements, case aside.
    struct CASE {
        const char* name;
        bool hipi;
    } cases[] = {{"HIPI_M_MUX", true}, {"hipi_m_mux", true},    {"HIPI_T_MUX", true},
                 {"Hipi_t_Mux", true}, {"HIPI_M_MUX_2", false}, {"HIPI_X", false},
                 {"M_MUX", false},     {"HIPI_P_MUX", false},   {"LIM", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CHECK_DEVICE d;
        d.node(0, CHECK_DEVICE::HP, KOVA_ROUTING_BUILDER_NODE::HIPI);
        d.node(1, CHECK_DEVICE::IN);
        d.node(2, CHECK_DEVICE::IN, KOVA_ROUTING_BUILDER_NODE::BOUNDARY); // never examined
        KOVA_DB* db = d.finish({c.name});
        d.set(0, 0);
        d.set(1, 0);
        d.set(2, 0);
        KOVA_CRG_LEGACY_POST_CHECKS all(db, true);
        const RUN r = run([&] { return all.test_hipi_dev_elems(); });
        EXPECT_FALSE(r.result);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0],
                  c.hipi ? msg("CRG-NON-HIPI-NODE-HAS-HIPI-LEGACY-DEV-ELEMENT-ID", d.name(1), c.name)
                         : msg("CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID", d.name(0), c.name));
    }
    // A HIPI node without a device element has a non-HIPI one; report-all off prints nothing.
    CHECK_DEVICE d;
    d.node(0, CHECK_DEVICE::HP, KOVA_ROUTING_BUILDER_NODE::HIPI);
    KOVA_DB* db = d.finish();
    d.set(0, 0xFFFF);
    KOVA_CRG_LEGACY_POST_CHECKS all(db, true), first(db, false);
    RUN r = run([&] { return all.test_hipi_dev_elems(); });
    EXPECT_EQ(r.errors, std::vector<std::string>{
                            msg("CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID", d.name(0), "")});
    r = run([&] { return first.test_hipi_dev_elems(); });
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.errors.empty());
    d.set(0, 1); // HIPI_M_MUX
    r = run([&] { return all.test_hipi_dev_elems(); });
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.infos, std::vector<std::string>{"All dev elements match their hipi type"});
}

TEST(PostChecks, WireTypesNeedAMuxPathOrTimingView) {
    // The LAB block (view 2) carries wires; its primitive view LAB (view 0) is its candidate.
    auto check = [](const std::function<void(CHECK_DEVICE&)>& setup, bool first_without_wire,
                    bool report_all = true) {
        CHECK_DEVICE d;
        setup(d);
        if (first_without_wire)
            d.node(0, CHECK_DEVICE::IN); // the module's first node has no wire type
        d.node(1, CHECK_DEVICE::H);
        KOVA_DB* db = d.finish();
        KOVA_CRG_LEGACY_POST_CHECKS checks(db, report_all);
        return run([&] { return checks.test_mux_path_or_bcm_module_exist_for_wire_type(); });
    };
    RUN r = check([](CHECK_DEVICE&) {}, false);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors, std::vector<std::string>{
                            msg("CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION", "H", "LAB")});
    // Report-all off: false, nothing printed.
    r = check([](CHECK_DEVICE&) {}, false, false);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.errors.empty());
    // A first node without a wire type keeps the module from being examined.
    EXPECT_TRUE(check([](CHECK_DEVICE&) {}, true).result);
    // A routing mux on the primitive view, or a timing view, is a definition.
    EXPECT_TRUE(check([](CHECK_DEVICE& d) {
                    B::MUX_REF m = d.b.add_mux(d.lab0);
                    d.b.add_arc(m, d.b.port_of(d.lab0, CHECK_DEVICE::IN),
                                d.b.port_of(d.lab0, CHECK_DEVICE::H));
                }, false)
                    .result);
    EXPECT_TRUE(check([](CHECK_DEVICE& d) {
                    B::MODULE_REF t = d.b.add_module("LAB", 1);
                    d.b.make_equivalent(d.lab0, t);
                }, false)
                    .result);

    // No wire types at all: passes at once; without a URG: the error line and false.
    CHECK_DEVICE none(3, false);
    KOVA_CRG_LEGACY_POST_CHECKS without(none.finish(), true);
    r = run([&] { return without.test_mux_path_or_bcm_module_exist_for_wire_type(); });
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors, std::vector<std::string>{"DB does not contain the URG routing graph. No "
                                                 "crg legacy hipi dev elem checks will be done."});
}

TEST(PostChecks, DirectionalWiresInPlacedSectors) {
    struct CASE {
        const char* what;
        bool sector_trait;
        uint8_t status;
        bool pass;
    } cases[] = {{"placed sector", true, 1, true},
                 {"unplaced sector", true, 0, false},
                 {"no SECTOR trait", false, 1, false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CHECK_DEVICE d(30, true, c.sector_trait, c.status);
        d.node(0, CHECK_DEVICE::V); // up: never examined
        d.node(1, CHECK_DEVICE::H); // right
        d.node(2, CHECK_DEVICE::L); // left
        d.node(3, CHECK_DEVICE::H, KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
        KOVA_DB* db = d.finish();
        KOVA_CRG_LEGACY_POST_CHECKS all(db, true), first(db, false);
        RUN r = run([&] { return all.test_nodes_with_dir_in_sectors(); });
        EXPECT_EQ(r.result, c.pass);
        if (c.pass) {
            EXPECT_EQ(r.infos,
                      std::vector<std::string>{"All node with direction are enclosed in sectors"});
            continue;
        }
        EXPECT_EQ(r.errors,
                  (std::vector<std::string>{msg("CRG-NODE-IS_NOT-IN-PLACED-SECTOR", d.name(1), "right"),
                                            msg("CRG-NODE-IS_NOT-IN-PLACED-SECTOR", d.name(2), "left")}));
        // Report-all off: the first violation is printed, then false.
        r = run([&] { return first.test_nodes_with_dir_in_sectors(); });
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.errors.size(), 1u);
    }
}

TEST(PostChecks, Scheme4RedundantFanouts) {
    // 30 rows: rows 10 to 20 are examined. Each case: a V4 node at row `row` with `real` real
    // and `redundant` redundant fan-outs to the node at row `target`, with spare and
    // unrepairable rows as given.
    struct CASE {
        const char* what;
        int row, real, redundant, target;
        int spare_row, unrepairable_row; // -1: none
        const char* code;                // null: passes
    } cases[] = {
        {"two real, two redundant", 12, 2, 2, 14, -1, -1, nullptr},
        {"three real, two redundant", 12, 3, 2, 14, -1, -1,
         "RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS"},
        {"fan-out next to a spare row", 12, 3, 2, 14, 15, -1, nullptr},
        {"fan-out next to an unrepairable row", 12, 3, 2, 14, -1, 13, nullptr},
        {"fan-out two rows from a spare row", 12, 3, 2, 14, 16, -1,
         "RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS"},
        {"row 9 is not examined", 9, 3, 0, 14, -1, -1, nullptr},
        {"row 10 is", 10, 3, 0, 14, -1, -1, "RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS"},
        {"row ny - 10 is", 20, 3, 0, 14, -1, -1, "RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS"},
        {"row ny - 9 is not", 21, 3, 0, 14, -1, -1, nullptr},
        {"spare row, no real fan-out", 12, 0, 1, 14, 12, -1, nullptr},
        {"spare row, one real fan-out", 12, 1, 3, 14, 12, -1, "RED-REAL-FANOUTS-ON-SPARE-ROW"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CHECK_DEVICE d;
        if (c.spare_row >= 0)
            d.b.set_attributes(d.rows[c.spare_row], 0, uint16_t(c.spare_row), true);
        if (c.unrepairable_row >= 0)
            d.b.set_attributes(d.rows[c.unrepairable_row], 0, uint16_t(c.unrepairable_row), false,
                               true);
        B::NODE_REF wire = d.node(c.row, CHECK_DEVICE::V);
        B::NODE_REF to = d.node(c.target, CHECK_DEVICE::IN);
        for (int k = 0; k < c.real + c.redundant; ++k)
            d.b.add_edge(wire, to, k < c.real);
        KOVA_DB* db = d.finish({"LIM", "V4"});
        d.set(0, 1);
        d.set(1, 0);
        KOVA_REPORT::get_di_dashboard()->clear();
        KOVA_CRG_LEGACY_POST_CHECKS checks(db, false); // the flag is not consulted
        const RUN r = run([&] { return checks.test_scheme4_redundant_fanouts(); });
        EXPECT_EQ(r.result, c.code == nullptr);
        const auto& history = KOVA_REPORT::get_di_dashboard()->history();
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back().second, KOVA_REPORT_DI_DASHBOARD::STATUS_CLEAR);
        if (!c.code) {
            EXPECT_TRUE(r.errors.empty());
            EXPECT_EQ(history.size(), 1u);
            continue;
        }
        EXPECT_EQ(history.front(), std::make_pair(std::string("RED_SCHEME4_WIRES_REDUNDANT_FANOUTS"),
                                                  KOVA_REPORT_DI_DASHBOARD::STATUS_VIOLATED));
        EXPECT_EQ(r.errors, std::vector<std::string>{
                                std::string(c.code) == "RED-REAL-FANOUTS-ON-SPARE-ROW"
                                    ? msg(c.code, c.real, d.name(0))
                                    : msg(c.code, d.name(0))});
    }
    // A device element named v4 (lower case) is not a scheme-4 wire.
    CHECK_DEVICE d;
    B::NODE_REF wire = d.node(12, CHECK_DEVICE::V);
    B::NODE_REF to = d.node(14, CHECK_DEVICE::IN);
    d.b.add_edge(wire, to, true);
    KOVA_DB* db = d.finish({"LIM", "v4"});
    d.set(0, 1);
    KOVA_CRG_LEGACY_POST_CHECKS checks(db, true);
    EXPECT_TRUE(run([&] { return checks.test_scheme4_redundant_fanouts(); }).result);
}

// The scheme-4 check runs over parts of the wires in parallel: violations spread over several
// parts are reported in graph order, and the same for any thread count.
TEST(PostChecks, Scheme4ViolationsInGraphOrderForAnyThreadCount) {
    CHECK_DEVICE d;
    constexpr int WIRES = 20000; // more than two parts of the parallel check
    const B::NODE_REF to = d.node(14, CHECK_DEVICE::IN);
    for (int k = 0; k < WIRES; ++k) {
        const B::NODE_REF wire = d.node(10 + k % 11, CHECK_DEVICE::V);
        d.b.add_edge(wire, to, true);
        if (k % 7 != 3)
            d.b.add_edge(wire, to, false); // enough redundant fan-outs
    }
    KOVA_DB* db = d.finish({"LIM", "V4"});
    std::vector<std::string> expected;
    for (uint32_t k = 0; k <= WIRES; ++k) {
        d.dev.graph->get_node(k)->set_legacy_dev_element_id(DEV(k == 0 ? 0 : 1));
        if (k > 0 && (k - 1) % 7 == 3)
            expected.push_back(
                msg("RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS", d.dev.graph->get_node(k)->get_name()));
    }
    d.urg->build_from(*d.dev.graph);
    for (size_t threads : {size_t{1}, size_t{2}, size_t{7}, size_t{15}}) {
        SCOPED_TRACE(threads);
        KOVA_PAR::THREAD_CAP cap(threads);
        KOVA_CRG_LEGACY_POST_CHECKS checks(db, true);
        const RUN r = run([&] { return checks.test_scheme4_redundant_fanouts(); });
        EXPECT_FALSE(r.result);
        EXPECT_TRUE(r.errors == expected) << r.errors.size() << " errors";
    }
}

// The per-node checks run over parts of the graph in parallel: faults of several kinds spread
// over many parts are reported in graph order, and with report_all off the check stops at the
// first, for any thread count.
TEST(PostChecks, PerNodeFaultsInGraphOrderForAnyThreadCount) {
    CHECK_DEVICE d;
    constexpr uint32_t NODES = 30000; // several parts of the parallel checks
    for (uint32_t k = 0; k < NODES; ++k)
        d.node(static_cast<int>(k % 30), CHECK_DEVICE::IN,
               k % 11 == 5 ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY : 0);
    KOVA_DB* db = d.finish({"LIM", "V4"});
    std::vector<std::string> dev_errors, index_errors;
    for (uint32_t k = 0; k < NODES; ++k) {
        KOVA_ROUTING_BUILDER_NODE* n = d.dev.graph->get_node(k);
        const bool boundary = k % 11 == 5, without_dev = k % 7 == 3 && !boundary;
        n->set_legacy_dev_element_id(without_dev ? KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID : DEV(0));
        n->set_legacy_i(k % 13 == 2 ? 40000 : 7);
        if (boundary)
            dev_errors.push_back(
                msg("CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID", n->get_name(), 0));
        else if (without_dev)
            dev_errors.push_back(
                msg("CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID", n->get_name()));
        else if (k % 13 == 2)
            dev_errors.push_back(msg("CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE",
                                     n->get_unfolded_inst_port().get_name(), uint16_t{40000}));
        if (!without_dev && k % 13 == 2)
            index_errors.push_back(msg("CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE",
                                       n->get_unfolded_inst_port().get_name(), int16_t(-25536)));
    }
    d.urg->build_from(*d.dev.graph);
    for (size_t threads : {size_t{1}, size_t{2}, size_t{7}, size_t{15}}) {
        SCOPED_TRACE(threads);
        KOVA_PAR::THREAD_CAP cap(threads);
        KOVA_CRG_LEGACY_POST_CHECKS all(db, true), first(db, false);
        RUN r = run([&] { return all.test_dev_elems(); });
        EXPECT_FALSE(r.result);
        EXPECT_TRUE(r.errors == dev_errors) << r.errors.size() << " errors";
        r = run([&] { return first.test_dev_elems(); });
        EXPECT_FALSE(r.result);
        EXPECT_TRUE(r.errors.empty());
        KOVA_CRG_LEGACY_I_VALUE_CHECKER every(db, true), one(db, false);
        r = run([&] { return every.run(); });
        EXPECT_TRUE(r.errors == index_errors) << r.errors.size() << " errors";
        r = run([&] { return one.run(); });
        EXPECT_EQ(r.errors, std::vector<std::string>{index_errors.front()});
    }
}

TEST(PostChecks, WithoutAGraph) {
    CHECK_DEVICE d(3, false);
    KOVA_DB* db = d.finish();
    ASSERT_EQ(db->get_routing_template_graph(), nullptr);
    const std::string no_urg = "DB does not contain the URG routing graph. No crg legacy ";
    KOVA_CRG_LEGACY_POST_CHECKS all(db, true), first(db, false);
    struct CASE {
        std::function<bool()> check;
        std::vector<std::string> errors, infos;
    } cases[] = {
        {[&] { return all.test_dev_elems(); }, {no_urg + "dev elem checks will be done."}, {}},
        {[&] { return all.test_hipi_dev_elems(); }, {}, {no_urg + "hipi dev elem checks will be done."}},
        {[&] { return first.test_hipi_dev_elems(); }, {}, {}},
        {[&] { return all.test_nodes_with_dir_in_sectors(); }, {no_urg + "sector checks will be done."}, {}},
        {[&] { return all.test_scheme4_redundant_fanouts(); }, {no_urg + "redundancy checks will be done."}, {}},
    };
    for (const CASE& c : cases) {
        const RUN r = run(c.check);
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.infos, c.infos);
    }
    kova_test::expect_failure([] { KOVA_CRG_LEGACY_POST_CHECKS(nullptr, true); }, "m_db");
    kova_test::expect_failure([] { KOVA_CRG_LEGACY_I_VALUE_CHECKER(nullptr, true); }, "m_db");

    // The index value checker says so once, at construction, and passes.
    RUN r = run([&] {
        KOVA_CRG_LEGACY_I_VALUE_CHECKER checker(db, true);
        return checker.run();
    });
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.infos, std::vector<std::string>{
                           "DB does not contain the URG routing graph. No crg legacy i value will be done."});
}

TEST(PostChecks, EmptyGraphPassesEveryCheck) {
    CHECK_DEVICE d;
    KOVA_DB* db = d.finish();
    KOVA_CRG_LEGACY_POST_CHECKS all(db, true);
    EXPECT_TRUE(all.test_dev_elems());
    EXPECT_TRUE(all.test_hipi_dev_elems());
    EXPECT_TRUE(all.test_mux_path_or_bcm_module_exist_for_wire_type());
    EXPECT_TRUE(all.test_nodes_with_dir_in_sectors());
    EXPECT_TRUE(all.test_scheme4_redundant_fanouts());
    KOVA_CRG_LEGACY_I_VALUE_CHECKER checker(db, true);
    const RUN r = run([&] { return checker.run(); });
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.infos, std::vector<std::string>{"All node legacy ids are within Osprel bounds"});
}

TEST(IndexValueChecker, SignedIndicesAndReportAll) {
    CHECK_DEVICE d;
    d.node(0, CHECK_DEVICE::IN);
    d.node(1, CHECK_DEVICE::IN, KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
    d.node(2, CHECK_DEVICE::IN);
    d.node(3, CHECK_DEVICE::IN);
    KOVA_DB* db = d.finish();
    d.set(0, 0, 32767);  // passes
    d.set(1, 0, 32768);  // a boundary node with a device element is examined here
    d.set(2, 0xFFFF, 65535); // no device element: not examined
    d.set(3, 0, 65535);
    RUN r = run([&] { return KOVA_CRG_LEGACY_I_VALUE_CHECKER(db, true).run(); });
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            msg("CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE", d.port_name(1), -32768),
                            msg("CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE", d.port_name(3), -1)}));
    EXPECT_TRUE(r.infos.empty());
    r = run([&] { return KOVA_CRG_LEGACY_I_VALUE_CHECKER(db, false).run(); });
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors.size(), 1u);
}

TEST(GraphBenchmark, ChecksumsOfASmallGraph) {
    // Node a (x 3, z 5) has fan-ins from b (x 1, z 2) and c (x 2, z 7) and fan-outs to b, c and
    // d (x 6, z 1); b, c, d have no device element, so only a is walked:
    // x = 3 + (1 + 2) + (1 + 2 + 6) = 15, z = 5 + (2 + 7) + (2 + 7 + 1) = 24.
    CHECK_DEVICE d;
    B::NODE_REF a = d.node(0, CHECK_DEVICE::IN), b = d.node(1, CHECK_DEVICE::IN),
                c = d.node(2, CHECK_DEVICE::IN), e = d.node(3, CHECK_DEVICE::IN);
    d.b.add_edge(b, a);
    d.b.add_edge(c, a, false);
    d.b.add_edge(a, b);
    d.b.add_edge(a, c);
    d.b.add_edge(a, e, false);
    d.dev = d.b.finalize();
    const uint16_t xs[] = {3, 1, 2, 6}, zs[] = {5, 2, 7, 1};
    uint32_t k = 0;
    for (KOVA_ROUTING_BUILDER_NODE* n : d.dev.graph->iter_nodes(1)) {
        n->set_legacy_xlow(xs[k]);
        n->set_legacy_ylow(0);
        n->set_legacy_z(zs[k]);
        n->set_legacy_dev_element_id(k == 0 ? DEV(0) : KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
        ++k;
    }
    KOVA_DB* db = d.dev.db.get();
    db->get_legacy_api()->register_dev_element_type("LIM");
    db->get_routing_template_graph()->build_from(*d.dev.graph);
    KOVA_REPORT_CAPTURE capture;
    KOVA_CRG_GRAPH_AUGMENTOR::run_dygr_benchmark(db);
    const std::vector<std::string> lines = capture.lines(SEV::INFO);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "X checksum:  15");
    EXPECT_EQ(lines[1], "Z checksum:  24");
    EXPECT_EQ(lines[2].rfind("Runtime was ", 0), 0u);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 9), " seconds.");

    // No registered device elements: nothing is walked.
    CHECK_DEVICE empty;
    empty.node(0, CHECK_DEVICE::IN);
    KOVA_DB* db2 = empty.finish({});
    capture.clear();
    KOVA_CRG_GRAPH_AUGMENTOR::run_dygr_benchmark(db2);
    EXPECT_EQ(capture.lines(SEV::INFO)[0], "X checksum:  0");
    EXPECT_EQ(capture.lines(SEV::INFO)[1], "Z checksum:  0");
}

} // namespace
