// The last index handler of the augmentation (numbering after the indices in use, the report of
// holes, alternate types for full keys) and the search for dangling BLC ports.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "devices/kova_device_builder.h"
#include "kova_report/kova_report.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using GAP_FINDER = KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER;

// Reads the handler's remembered alternate types, by name.
struct KOVA_CRG_GAP_FINDER_TEST_ACCESS {
    static std::map<std::string, std::string>
    alternates(const GAP_FINDER& gap, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue) {
        std::map<std::string, std::string> by_name;
        for (const auto& [type, alternate] : gap.m_alternate_types)
            by_name[catalogue.get_string_by_id_for_test(type)] =
                catalogue.get_string_by_id_for_test(alternate);
        return by_name;
    }
    static bool has_blc_indexer(const GAP_FINDER& gap) { return gap.m_blc_indexer != nullptr; }
    static const void* blc_indexer(const GAP_FINDER& gap) { return gap.m_blc_indexer.get(); }
};

namespace {

using B = KOVA_DEVICE_BUILDER;
using ID = KOVA_LEGACY::DEV_ELEMENT_ID;
using SEV = KOVA_REPORT::SEVERITY;
using ACCESS = KOVA_CRG_GAP_FINDER_TEST_ACCESS;
using PROPS = KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES;
using DANGLING_MAP = KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::DANGLING_PORT_MAP;
using kova_test::expect_failure;
using kova_test::LINES;

constexpr uint16_t UNSET = 0xFFFF;
const char* const EMPTY_TRAIT_CONDITION =
    "port.get_inst_port()->get_value(m_port_override_trait) == \"\"";

// A node's legacy place and index as the earlier passes left them.
struct LEGACY {
    uint16_t x = UNSET, y = UNSET, z = UNSET, i = UNSET;
};

// What every test device shares: the netlist top, the traits the catalogue and the instance
// offsets read, a routing primitive and the grid. Nodes get their legacy values once the device
// is finished, and the catalogue and instance offsets are built then.
struct DEVICE {
    B b;
    B::MODULE_REF top;
    KOVA_DEVICE dev;
    std::vector<std::pair<B::NODE_REF, LEGACY>> values;
    std::optional<KOVA_CRG_LEGACY_DEV_ELEMENTS> catalogue;
    std::optional<PROPS> props;

    DEVICE() {
        top = b.add_module("top", 4);
        b.set_top(top);
        b.declare_string_trait(KOVA_TRAIT_OWNER::MODULE, "ELEMENT_TYPE");
        b.declare_string_trait(KOVA_TRAIT_OWNER::INSTANCE, "ELEMENT_TYPE");
        b.declare_string_trait(KOVA_TRAIT_OWNER::PORT, "ELEMENT_TYPE");
        b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "ZOFFSET");
        b.enable_routing_primitive();
        b.set_grid(4, 4);
    }
    // A port with type `type` ("": none) and a BLC re-index; answers its index.
    uint32_t port(B::MODULE_REF m, const std::string& name, const std::string& type,
                  int32_t re_index = -1) {
        auto p = b.add_port(m, name, KOVA_PORT_DIRECTION::OUTPUT, re_index);
        if (!type.empty())
            b.set_string(p, "ELEMENT_TYPE", type);
        return b.num_ports(m) - 1;
    }
    B::NODE_REF node(B::PATH_REF p, uint32_t port_index, LEGACY legacy = {}) {
        auto n = b.add_node(p, port_index);
        values.emplace_back(n, legacy);
        return n;
    }
    void finish() {
        dev = b.finalize();
        for (auto [n, v] : values) {
            KOVA_ROUTING_BUILDER_NODE* node = dev.graph->get_node(n.id);
            node->set_legacy_xlow(v.x);
            node->set_legacy_ylow(v.y);
            node->set_legacy_z(v.z);
            node->set_legacy_i(v.i);
        }
        catalogue.emplace(dev.db.get());
        props.emplace(dev.db.get());
    }
    GAP_FINDER gap_finder(bool skip_used_index_scan = false) {
        return GAP_FINDER(dev.db.get(), dev.graph.get(), *props, *catalogue, skip_used_index_scan);
    }
    ID id(const std::string& name) const {
        unsigned short k = 0;
        for (const std::string& n : catalogue->get_all_element_types()) {
            if (n == name)
                return ID(k);
            ++k;
        }
        ADD_FAILURE() << "no type " << name;
        return KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    }
    KOVA_UNFOLDED_INST_PORT at(B::NODE_REF n) const {
        return dev.graph->get_node(n.id)->get_unfolded_inst_port();
    }
    const std::string& element_type_of(B::NODE_REF n) const {
        const KOVA_STRING_TRAIT* t =
            KOVA_INST_PORT::find_string_trait(dev.db.get(), "ELEMENT_TYPE");
        return at(n).get_inst_port()->get_value(t);
    }
};

std::string gap_line(const std::string& type, int x, int y, int z, int expected, int found) {
    return "The type " + type + " at X" + std::to_string(x) + "Y" + std::to_string(y) + "Z" +
           std::to_string(z) + " expected to find i index " + std::to_string(expected) +
           " but instead found " + std::to_string(found);
}

// ---------------------------------------------------------------------------------------
// Numbering after the indices in use, and the report of holes

// Leaf instances, each with one node on port "x" (type X), "w" (type W) or "u" (no type).
struct LEAF_DEVICE : DEVICE {
    B::MODULE_REF leaf;
    std::map<std::string, uint32_t> ports;
    int instances = 0;

    LEAF_DEVICE() {
        leaf = b.add_module("LEAF", 0);
        ports["x"] = port(leaf, "x", "X");
        ports["w"] = port(leaf, "w", "W");
        ports["u"] = port(leaf, "u", "");
    }
    // A node on a fresh instance "n<k>"; `element_type` sets the instance port's own type.
    B::NODE_REF leaf_node(const std::string& port_name, LEGACY legacy = {},
                          const std::string& element_type = "") {
        auto inst = b.add_instance(top, "n" + std::to_string(instances++), leaf);
        if (!element_type.empty())
            b.set_string(inst, ports.at(port_name), "ELEMENT_TYPE", element_type);
        return node(b.path({inst}), ports.at(port_name), legacy);
    }
};

TEST(GapFinder, ContinuesAfterTheHighestIndexInUseAndReportsEachHoleOnce) {
    struct USED {
        const char* port;
        LEGACY legacy;
    };
    struct ASK {
        const char* type;
        uint16_t x, y, z;
        uint16_t expected;
    };
    struct CASE {
        const char* name;
        std::vector<USED> used;
        std::vector<std::string> report;
        std::vector<ASK> asks;
    };
    const CASE cases[] = {
        {"no hole",
         {{"x", {1, 1, 0, 0}}, {"x", {1, 1, 0, 1}}, {"x", {1, 1, 0, 2}}},
         {},
         {{"X", 1, 1, 0, 3}, {"X", 1, 1, 0, 4}}},
        {"two holes are reported and never filled",
         {{"x", {1, 1, 0, 5}}, {"x", {1, 1, 0, 0}}, {"x", {1, 1, 0, 2}}},
         {gap_line("X", 1, 1, 0, 1, 2), gap_line("X", 1, 1, 0, 3, 5)},
         {{"X", 1, 1, 0, 6}, {"X", 1, 1, 0, 7}}},
        {"a key that does not start at 0",
         {{"x", {2, 3, 1, 1}}},
         {gap_line("X", 2, 3, 1, 0, 1)},
         {{"X", 2, 3, 1, 2}}},
        {"the same hole of one type is reported at the first place only",
         {{"x", {2, 1, 0, 0}},
          {"x", {2, 1, 0, 2}},
          {"x", {1, 1, 0, 0}},
          {"x", {1, 1, 0, 2}},
          {"w", {2, 2, 0, 0}},
          {"w", {2, 2, 0, 2}},
          {"x", {3, 0, 0, 0}},
          {"x", {3, 0, 0, 3}}},
         {gap_line("X", 1, 1, 0, 1, 2), gap_line("W", 2, 2, 0, 1, 2), gap_line("X", 3, 0, 0, 1, 3)},
         {{"X", 1, 1, 0, 3}, {"X", 2, 1, 0, 3}, {"W", 2, 2, 0, 3}, {"X", 3, 0, 0, 4}}},
        {"keys without nodes start at 0",
         {{"x", {1, 1, 0, 4}}},
         {gap_line("X", 1, 1, 0, 0, 4)},
         {{"X", 1, 1, 1, 0}, {"W", 1, 1, 0, 0}, {"X", 0, 0, 0, 0}, {"X", 1, 1, 0, 5}}},
        {"nodes missing a value are not counted",
         {{"x", {1, 1, 0, 0}},
          {"x", {1, 1, UNSET, 7}},
          {"x", {UNSET, 1, 0, 8}},
          {"x", {1, UNSET, 0, 9}},
          {"u", {1, 1, 0, UNSET}}},
         {},
         {{"X", 1, 1, 0, 1}}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LEAF_DEVICE d;
        for (const USED& u : c.used)
            d.leaf_node(u.port, u.legacy);
        auto spare = d.leaf_node("x");
        d.finish();
        KOVA_REPORT_CAPTURE capture;
        const GAP_FINDER gap = d.gap_finder();
        EXPECT_EQ(capture.lines(SEV::INFO), c.report);
        EXPECT_EQ(gap.get_num_gaps_reported(), c.report.size());
        EXPECT_EQ(capture.lines(SEV::DEBUG),
                  std::vector<std::string>{"Making map of used indices "});
        for (const ASK& a : c.asks) {
            uint16_t i = 4242;
            EXPECT_TRUE(gap.get_i_if_handled(d.at(spare), d.id(a.type), a.x, a.y, a.z, i));
            EXPECT_EQ(i, a.expected) << a.type << " at " << a.x << "," << a.y << " z " << a.z;
        }
        EXPECT_EQ(d.element_type_of(spare), "") << "a key with room leaves the port alone";
    }
}

TEST(GapFinder, SkippingTheScanStartsEveryKeyAtZeroAndReleasesTheBlcIndexer) {
    LEAF_DEVICE d;
    for (uint16_t i : {0, 2, 5, 5}) // a hole and even a duplicate go unseen
        d.leaf_node("x", {1, 1, 0, i});
    auto spare = d.leaf_node("x");
    d.finish();

    KOVA_REPORT_CAPTURE capture;
    const GAP_FINDER skipped = d.gap_finder(true);
    EXPECT_TRUE(capture.lines(SEV::INFO).empty());
    EXPECT_FALSE(ACCESS::has_blc_indexer(skipped));
    uint16_t i = 4242;
    EXPECT_TRUE(skipped.get_i_if_handled(d.at(spare), d.id("X"), 1, 1, 0, i));
    EXPECT_EQ(i, 0);

    // Scanned, the same device stops at the duplicate; without it the BLC indexer stays and a
    // copy shares it.
    LEAF_DEVICE e;
    e.leaf_node("x", {1, 1, 0, 0});
    e.finish();
    const GAP_FINDER scanned = e.gap_finder();
    EXPECT_TRUE(ACCESS::has_blc_indexer(scanned));
    const GAP_FINDER copy = scanned;
    EXPECT_EQ(ACCESS::blc_indexer(copy), ACCESS::blc_indexer(scanned));
}

// Two nodes with the same type, place, z and i: both are named, then the run stops.
TEST(GapFinder, DuplicateIndexIsReportedThenStopsTheRun) {
    LEAF_DEVICE d;
    d.leaf_node("x", {1, 2, 0, 4});
    d.leaf_node("x", {1, 2, 1, 4}); // another z
    d.leaf_node("w", {1, 2, 0, 4}); // another type
    d.leaf_node("x", {1, 2, 0, 4});
    d.finish();
    KOVA_REPORT_CAPTURE capture;
    expect_failure([&] { d.gap_finder(); }, "0", LINES::KEEP);
    EXPECT_EQ(capture.lines(SEV::INFO),
              (std::vector<std::string>{"Node n3:x is X:n3:x(x=1,y=2,z=0,i=4,len=0,dir=0)",
                                        "module is LEAF", "parent is top",
                                        "Found the same properties on node n0:x"}));
}

TEST(GapFinder, FailsOnANodeWithoutType) {
    LEAF_DEVICE d;
    d.leaf_node("u", {1, 1, 0, 0});
    d.finish();
    expect_failure([&] { d.gap_finder(); }, "has_dev_id");
}

// ---------------------------------------------------------------------------------------
// Alternate types of full keys

TEST(GapFinder, FullKeysMoveToAlternateTypesNamedAfterTheirOwn) {
    LEAF_DEVICE d;
    for (uint16_t x : {1, 2})
        for (uint16_t i : {0, 1})
            d.leaf_node("x", {x, 1, 0, i});
    struct STEP {
        uint16_t x;
        uint16_t expected_i;
        const char* expected_type; // the port's "ELEMENT_TYPE" afterwards
        std::map<std::string, std::string> alternates;
    };
    const STEP steps[] = {
        {1, 0, "X1", {}},            // X1 is created; nothing remembered
        {1, 1, "X1", {{"X", "X1"}}}, // X1 exists and has room: remembered
        {1, 0, "X2", {{"X", "X1"}}}, // X1 is full here too: X2 is created
        {2, 0, "X1", {{"X", "X1"}}}, // elsewhere the remembered X1 comes first
        {1, 1, "X2", {{"X", "X2"}}}, // X2 found by name with room: remembered
        {2, 0, "X2", {{"X", "X2"}}}, // ahead of X1, which has room at x = 2
        {3, 0, "", {{"X", "X2"}}},   // a key with room: the port is left alone
    };
    std::vector<B::NODE_REF> ports;
    for (size_t k = 0; k < std::size(steps); ++k)
        ports.push_back(d.leaf_node("x"));
    d.finish();
    GAP_FINDER gap = d.gap_finder();
    gap.set_max_nodes_per_type_xyz(2);
    const ID x_type = d.id("X");
    uint64_t moves = 0;
    for (size_t k = 0; k < std::size(steps); ++k) {
        const STEP& s = steps[k];
        SCOPED_TRACE("step " + std::to_string(k));
        uint16_t i = 4242;
        EXPECT_TRUE(gap.get_i_if_handled(d.at(ports[k]), x_type, s.x, 1, 0, i));
        EXPECT_EQ(i, s.expected_i);
        EXPECT_EQ(d.element_type_of(ports[k]), s.expected_type);
        EXPECT_EQ(ACCESS::alternates(gap, *d.catalogue), s.alternates);
        moves += *s.expected_type != '\0';
        EXPECT_EQ(gap.get_num_alternate_type_moves(), moves) << "every move is counted once";
    }
    const auto names = d.catalogue->get_all_element_types();
    EXPECT_EQ(std::count(names.begin(), names.end(), "X1"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "X2"), 1);
}

// Index ranges taken in bulk are what as many questions in a row would get, for keys in use and
// new keys alike, and the counters move on as far; when one key lacks room nothing moves.
TEST(GapFinder, IndexRangesTakenInBulkAreThoseOfAskingOneByOne) {
    LEAF_DEVICE d;
    const B::NODE_REF first_x = d.leaf_node("x", {1, 1, 0, 0});
    d.leaf_node("x", {1, 1, 0, 1});
    d.leaf_node("w", {2, 1, 0, 0});
    d.finish();
    const ID x = d.id("X"), w = d.id("W");
    using DEMAND = GAP_FINDER::KEY_DEMAND;
    struct CASE {
        const char* name;
        uint16_t max_nodes;
        std::vector<DEMAND> demands; // ascending by x, y, type and z
        bool taken;
    };
    const CASE cases[] = {
        {"keys in use and new keys", 8, {{x, 1, 1, 0, 2}, {w, 2, 1, 0, 1}, {x, 3, 1, 0, 3}}, true},
        // New keys merged in among the kept keys of their cells, ahead of and after them.
        {"new keys beside kept ones in a cell",
         8,
         {{x, 1, 1, 0, 2}, {x, 1, 1, 1, 1}, {w, 1, 1, 0, 1}, {w, 1, 1, 5, 2}, {x, 2, 1, 0, 1},
          {w, 2, 1, 0, 1}, {w, 2, 1, 3, 4}},
         true},
        {"exactly full", 3, {{x, 1, 1, 0, 1}, {w, 2, 1, 0, 2}}, true},
        {"one key without room", 3, {{x, 1, 1, 0, 1}, {w, 2, 1, 0, 3}}, false},
    };
    const KOVA_UNFOLDED_INST_PORT port = d.at(first_x);
    for (CASE c : cases) {
        SCOPED_TRACE(c.name);
        // Ascending by x, y, type and z, whichever of the two types has the lower identifier.
        std::sort(c.demands.begin(), c.demands.end(), [](const DEMAND& a, const DEMAND& b) {
            return std::make_tuple(a.x, a.y, a.type.get_value(), a.z) <
                   std::make_tuple(b.x, b.y, b.type.get_value(), b.z);
        });
        GAP_FINDER bulk = d.gap_finder(), single = d.gap_finder();
        bulk.set_max_nodes_per_type_xyz(c.max_nodes);
        single.set_max_nodes_per_type_xyz(c.max_nodes);
        std::vector<uint16_t> first;
        ASSERT_EQ(bulk.take_index_ranges(c.demands, first), c.taken);
        for (size_t k = 0; k < c.demands.size(); ++k) {
            const DEMAND& dm = c.demands[k];
            if (c.taken) {
                for (uint32_t r = 0; r < dm.count; ++r) {
                    uint16_t i = 4242;
                    single.get_i_if_handled(port, dm.type, dm.x, dm.y, dm.z, i);
                    EXPECT_EQ(first[k] + r, i) << "key " << k;
                }
            }
            // Where the key has room, both go on alike.
            uint16_t from_bulk = 4242, from_single = 4242;
            bulk.set_max_nodes_per_type_xyz(64);
            single.set_max_nodes_per_type_xyz(64);
            bulk.get_i_if_handled(port, dm.type, dm.x, dm.y, dm.z, from_bulk);
            single.get_i_if_handled(port, dm.type, dm.x, dm.y, dm.z, from_single);
            EXPECT_EQ(from_bulk, from_single) << "key " << k;
        }
        EXPECT_EQ(bulk.get_num_alternate_type_moves(), 0u);
    }
}

// Demands that are not each key once, ascending and in the grid are refused before any counter
// is looked up or moves.
TEST(GapFinder, IndexRangesOfBadDemandsAreRefused) {
    LEAF_DEVICE d;
    d.leaf_node("x", {1, 1, 0, 0});
    d.finish();
    const ID x = d.id("X");
    using DEMAND = GAP_FINDER::KEY_DEMAND;
    struct CASE {
        const char* name;
        std::vector<DEMAND> demands;
        const char* condition;
    };
    const CASE cases[] = {
        {"a key twice", {{x, 1, 1, 0, 1}, {x, 1, 1, 0, 1}}, "k == 0 || counter_key"},
        {"descending", {{x, 2, 1, 0, 1}, {x, 1, 1, 0, 1}}, "k == 0 || counter_key"},
        {"outside the grid", {{x, 200, 1, 0, 1}}, "d.x < m_nx && d.y < m_ny"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        GAP_FINDER gap = d.gap_finder();
        std::vector<uint16_t> first;
        const KOVA_REPORT_FAILURE f =
            expect_failure([&] { gap.take_index_ranges(c.demands, first); });
        EXPECT_EQ(f.condition.rfind(c.condition, 0), 0u) << f.condition;
    }
}

// The scan of the indices in use stops at its first node without a type, even when a node much
// later (another block of the scan) would fail its own type lookup.
TEST(GapFinder, UsedIndexScanFailsAtTheFirstBadNodeInGraphOrder) {
    LEAF_DEVICE d;
    const uint32_t h = d.port(d.leaf, "h", "");
    auto wt = d.b.add_wire_type("H", 4, KOVA_DIRECTION_RIGHT);
    d.b.attach_wire_type(d.b.port_of(d.leaf, h), wt);
    d.leaf_node("u", {1, 1, 0, 0});
    for (int k = 0; k < 20000; ++k)
        d.leaf_node("x");
    auto inst = d.b.add_instance(d.top, "hipi", d.leaf);
    auto n = d.b.add_node(d.b.path({inst}), h, KOVA_ROUTING_BUILDER_NODE::HIPI);
    d.values.emplace_back(n, LEGACY{1, 1, 0, 0});
    d.finish();
    const KOVA_REPORT_FAILURE f = expect_failure([&] { d.gap_finder(); });
    EXPECT_EQ(f.condition, "has_dev_id");
}

TEST(GapFinder, AlternateTypeFailures) {
    struct CASE {
        const char* name;
        uint16_t ceiling;
        std::string port_element_type;
        const char* condition;
    };
    const CASE cases[] = {
        {"no key has room", 0, "", "found_good_adder"},
        {"the port already has a type of its own", 1, "X", EMPTY_TRAIT_CONDITION},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LEAF_DEVICE d;
        d.leaf_node("x", {1, 1, 0, 0});
        auto port = d.leaf_node("x", {}, c.port_element_type);
        d.finish();
        GAP_FINDER gap = d.gap_finder();
        gap.set_max_nodes_per_type_xyz(c.ceiling);
        uint16_t i = 0;
        expect_failure([&] { gap.get_i_if_handled(d.at(port), d.id("X"), 1, 1, 0, i); },
                       c.condition);
    }
}

// ---------------------------------------------------------------------------------------
// Dangling BLC ports

// The IP-root block BLK (view 2) with ports
//   free    re-index 3, connected to nothing
//   outside re-index 4, on a net in the top for `blk` only
//   inside  re-index 5, on a net inside BLK
//   none    no re-index and no type, connected to nothing
//   both    no re-index, on nets outside and inside
//   u       no re-index, the port of the nodes tests add
// all of type X but "none". SUB (a block, no IP root) has the dangling port s (re-index 7,
// type Y); PRIM is a primitive without block view.
//
//   top
//   |- blk    : BLK at (1, 2)
//   |  |- sub  : SUB at logical location (1, 0, 1), ZOFFSET 1
//   |  |- prim : PRIM
//   |     |- deep : SUB        (below a non-block inside an IP root: not searched)
//   |- spare  : BLK at (2, 3), a spare row (skipped)
//   |- hdr    : BLK at (3, 3), with an instance header (skipped)
//   |- wrap   : WRAP (netlist view, no IP root)
//      |- inner : BLK at (2, 1)
//         |- sub   (as in blk)
struct BLOCK_DEVICE : DEVICE {
    B::MODULE_REF blk, sub, prim, wrap;
    B::INSTANCE_REF blk_inst, sub_inst, deep_inst, inner_inst;
    std::map<std::string, uint32_t> ports;
    B::PATH_REF blk_path, inner_path;

    BLOCK_DEVICE() {
        blk = b.add_module("BLK", 2);
        b.set_module_trait(blk, KOVA_MODULE::TRAIT_IP_ROOT);
        ports["free"] = port(blk, "free", "X", 3);
        ports["outside"] = port(blk, "outside", "X", 4);
        ports["inside"] = port(blk, "inside", "X", 5);
        ports["none"] = port(blk, "none", "");
        ports["both"] = port(blk, "both", "X");
        ports["u"] = port(blk, "u", "X");
        for (const char* name : {"inside", "both"})
            b.connect(b.add_net(blk, std::string("net_") + name), b.port_of(blk, ports[name]));

        sub = b.add_module("SUB", 2);
        b.set_int(sub, "ZOFFSET", 1);
        port(sub, "s", "Y", 7);
        prim = b.add_module("PRIM", 0);
        wrap = b.add_module("WRAP", 4);

        blk_inst = b.add_instance(top, "blk", blk);
        sub_inst = b.add_instance(blk, "sub", sub);
        b.set_logical_location(sub_inst, 1, 0, 1);
        b.add_instance(blk, "prim", prim);
        deep_inst = b.add_instance(prim, "deep", sub);
        b.set_logical_location(deep_inst, 0, 1, 0);
        auto spare = b.add_instance(top, "spare", blk);
        auto hdr = b.add_instance(top, "hdr", blk);
        b.set_inst_header(hdr, "boxed");
        auto wrap_inst = b.add_instance(top, "wrap", wrap);
        inner_inst = b.add_instance(wrap, "inner", blk);

        auto top_net = b.add_net(top, "net_top");
        for (const char* name : {"outside", "both"})
            b.connect(top_net, blk_inst, ports[name]);

        blk_path = b.path({blk_inst});
        b.set_attributes(blk_path, 1, 2);
        b.set_attributes(b.path({spare}), 2, 3, true);
        b.set_attributes(b.path({hdr}), 3, 3);
        inner_path = b.path({wrap_inst, inner_inst});
        b.set_attributes(inner_path, 2, 1);
    }
};

using ENTRY = std::tuple<uint16_t, uint16_t, std::string, uint16_t, std::set<uint16_t>>;

// The entries of a dangling-port map, sorted, with type names.
std::vector<ENTRY> entries(const DANGLING_MAP& map, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue) {
    std::vector<ENTRY> out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        ID type;
        uint16_t x = 0, y = 0, z = 0;
        it.get_coords(type, x, y, z);
        out.emplace_back(x, y, catalogue.get_string_by_id_for_test(type), z, *it);
    }
    std::sort(out.begin(), out.end());
    return out;
}

DANGLING_MAP search_all(DEVICE& d) {
    KOVA_DB* db = d.dev.db.get();
    const KOVA_CRG_BLC_I_INDEXER indexer(db, *d.catalogue);
    KOVA_VIEW_TYPE_RANK rank{KOVA_VIEW_TYPE::BLOCK, KOVA_VIEW_TYPE::PRIMITIVE};
    DANGLING_MAP map(4, 4);
    KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::top_level_search(
        db, *d.props, indexer, KOVA_MODULE::find_int_trait(db, "ZOFFSET"), db->get_legacy_api(),
        *d.catalogue, rank, map);
    return map;
}

TEST(DanglingPorts, RecordsTheIndexOfEveryUnconnectedBlcPortAtItsPlace) {
    BLOCK_DEVICE d;
    d.finish();
    EXPECT_EQ(entries(search_all(d), *d.catalogue),
              (std::vector<ENTRY>{
                  {1, 2, "X", 0, {3}},    // blk: only "free"; "outside" and "inside" are wired
                  {2, 1, "X", 0, {3, 4}}, // inner, found through a non-block level outside
                                          // IP roots; its "outside" is not wired
                  {2, 2, "Y", 2, {7}},    // blk/sub: blk's cell plus sub's offsets
                  {3, 1, "Y", 2, {7}},    // wrap/inner/sub
              }));
}

TEST(DanglingPorts, IsDanglingOnlyWithoutNetOnEitherSide) {
    BLOCK_DEVICE d;
    d.finish();
    KOVA_VIEW_TYPE_RANK rank{KOVA_VIEW_TYPE::BLOCK, KOVA_VIEW_TYPE::PRIMITIVE};
    const KOVA_UNFOLDED_INSTANCE blk =
        d.dev.db->intern_path({d.dev.db->get_instance(d.blk_inst.id)});
    const std::pair<const char*, bool> cases[] = {
        {"free", true}, {"none", true}, {"outside", false}, {"inside", false}, {"both", false}};
    for (auto [name, dangling] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::is_dangling_node(
                      rank, blk.get_unfolded_inst_port_by_index(d.ports.at(name))),
                  dangling);
    }
}

TEST(DanglingPorts, Failures) {
    struct CASE {
        const char* name;
        std::function<void(BLOCK_DEVICE&)> change;
        const char* condition;
        const char* message;
    };
    const CASE cases[] = {
        {"two dangling ports with one index at one place",
         [](BLOCK_DEVICE& d) { d.port(d.blk, "again", "X", 3); }, "insert_result.second", ""},
        {"a dangling port without type", [](BLOCK_DEVICE& d) { d.port(d.blk, "p", "", 6); },
         "got_dev_elem", "Couldn't find dev_elem_enum for blk:p"},
        {"a dangling port the BLC indexer declines",
         [](BLOCK_DEVICE& d) { d.port(d.blk, "p", "HIPI_T_MUX", 6); }, "handled", ""},
        {"a dangling block port outside every IP root",
         [](BLOCK_DEVICE& d) { d.b.add_instance(d.top, "loose", d.sub); }, "got_coords", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        BLOCK_DEVICE d;
        c.change(d);
        d.finish();
        auto e = expect_failure([&] { search_all(d); }, c.condition);
        EXPECT_EQ(e.message, c.message);
    }
}

// The gap-finding handler gathers the dangling ports with their work per port in parallel; on a
// port the search fails on, building the handler fails as the search does.
TEST(GapFinder, FailsOnDanglingPortsAsTheSearchDoes) {
    const std::function<void(BLOCK_DEVICE&)> changes[] = {
        [](BLOCK_DEVICE& d) { d.port(d.blk, "again", "X", 3); },
        [](BLOCK_DEVICE& d) { d.port(d.blk, "p", "", 6); },
        [](BLOCK_DEVICE& d) { d.port(d.blk, "p", "HIPI_T_MUX", 6); },
        [](BLOCK_DEVICE& d) { d.b.add_instance(d.top, "loose", d.sub); },
    };
    for (size_t k = 0; k < std::size(changes); ++k) {
        SCOPED_TRACE(k);
        BLOCK_DEVICE d;
        changes[k](d);
        d.finish();
        const KOVA_REPORT_FAILURE searched = expect_failure([&] { search_all(d); });
        const KOVA_REPORT_FAILURE built = expect_failure([&] { d.gap_finder(); });
        EXPECT_FALSE(searched.condition.empty());
        EXPECT_EQ(built.condition, searched.condition);
        EXPECT_EQ(built.message, searched.message);
    }
}

// Holes that dangling ports of the same key account for are not reported.
TEST(GapFinder, DanglingPortsExplainHoles) {
    BLOCK_DEVICE d;
    struct CELL {
        B::PATH_REF path;
        uint16_t x, y;
        std::vector<uint16_t> used;
    };
    const CELL cells[] = {
        {d.inner_path, 2, 1, {0, 1, 2, 5}}, // dangling 3 and 4: the hole 3..4 is explained
        {d.blk_path, 1, 2, {0, 1, 2, 5}},   // dangling 3 only: reported
        {d.blk_path, 0, 0, {0, 1, 3}},      // no dangling ports there: reported
    };
    for (const CELL& c : cells)
        for (uint16_t i : c.used)
            d.node(c.path, d.ports.at("u"), {c.x, c.y, 0, i});
    d.finish();
    KOVA_REPORT_CAPTURE capture;
    const GAP_FINDER gap = d.gap_finder();
    EXPECT_EQ(capture.lines(SEV::INFO), (std::vector<std::string>{gap_line("X", 0, 0, 0, 2, 3),
                                                                  gap_line("X", 1, 2, 0, 3, 5)}));
    uint16_t i = 0;
    EXPECT_TRUE(gap.get_i_if_handled(KOVA_UNFOLDED_INST_PORT(), d.id("X"), 2, 1, 0, i));
    EXPECT_EQ(i, 6);
}

// The first failure of the dangling-port search is that of its walk order, also when a later
// port would fail while it is numbered.
TEST(GapFinder, DanglingSearchFailsAtTheFirstBadPortInWalkOrder) {
    BLOCK_DEVICE d;
    d.port(d.blk, "p", "", 6);        // no type
    d.port(d.blk, "big", "X", 70000); // a re-index beyond 16 bits
    d.finish();
    const KOVA_REPORT_FAILURE searched = expect_failure([&] { search_all(d); });
    const KOVA_REPORT_FAILURE built = expect_failure([&] { d.gap_finder(); });
    EXPECT_EQ(built.condition, searched.condition);
    EXPECT_EQ(built.message, searched.message);
}

} // namespace
