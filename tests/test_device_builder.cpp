// The device builder: declared trait defaults, refused descriptions with their place, and paths
// through equivalent views.
#include "devices/kova_device_builder.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;

// Module m overrides DEPTH and ON while the other module sets nothing, so each trait is read back
// from a module that relies on the default. The defaults -1, "plain" and true differ from 0, empty
// and false, so a default lost on the way would show.
TEST(TraitDeclarations, DeclaredDefaultsReachTheDatabase) {
    B b;
    auto m = b.add_module("M", 0);
    auto other = b.add_module("N", 0);
    b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "DEPTH", -1);
    b.declare_string_trait(KOVA_TRAIT_OWNER::MODULE, "KIND", "plain");
    b.declare_bool_trait(KOVA_TRAIT_OWNER::MODULE, "ON", true);
    b.set_int(m, "DEPTH", 4);
    b.set_bool(m, "ON", false);
    KOVA_DEVICE dev = b.finalize();
    // dev owns the database, so db and the trait pointers taken from it may be used only while dev
    // lives.
    KOVA_DB* db = dev.db.get();
    KOVA_INT_TRAIT* depth = KOVA_MODULE::find_int_trait(db, "DEPTH");
    KOVA_STRING_TRAIT* kind = KOVA_MODULE::find_string_trait(db, "KIND");
    KOVA_BOOL_TRAIT* on = KOVA_MODULE::find_bool_trait(db, "ON");
    ASSERT_TRUE(depth && kind && on);
    EXPECT_EQ(db->get_module(m.id)->get_value(depth), 4);
    EXPECT_EQ(db->get_module(other.id)->get_value(depth), -1);
    EXPECT_EQ(db->get_module(other.id)->get_value(kind), "plain");
    EXPECT_FALSE(db->get_module(m.id)->get_value(on));
    EXPECT_TRUE(db->get_module(other.id)->get_value(on));
}

// ---------------------------------------------------------------------------------------
// Device builder refusals

TEST(DeviceBuilderErrors, BadDescriptionsAreRefusedWithTheirPlace) {
    // One refusal: act must raise a device error, and each string in expected must occur somewhere
    // in its message, in any order.
    struct CASE {
        const char* what;
        std::function<void(kova_test::NESTED&)> act;
        std::vector<std::string> expected;
    };
    using NS = kova_test::NESTED;
    const CASE cases[] = {
        {"unknown module",
         [](NS& n) { n.b.add_port(B::MODULE_REF{99}, "p", KOVA_PORT_DIRECTION::INPUT); },
         {"unknown module #99"}},
        {"unknown instance",
         [](NS& n) {
             n.b.path({n.cl, B::INSTANCE_REF{42}});
         },
         {"unknown instance #42"}},
        {"unknown node",
         [](NS& n) { n.b.add_edge(B::NODE_REF{0}, B::NODE_REF{1}); },
         {"unknown node #1"}},
        {"duplicate module",
         [](NS& n) { n.b.add_module("BLOCK", 0); },
         {"module BLOCK", "view type 0", "defined twice"}},
        {"port index on a net",
         [](NS& n) { n.b.connect(n.b.add_net(n.block, "x"), n.s, 5); },
         {"instance sub", "port index 5 is out of range", "SUB has 1 ports"}},
        {"port index on a node",
         [](NS& n) {
             // BLOCK has ports 0 and 1, so 2 is the first index past the end.
             n.b.add_node(n.b.path({n.cl, n.blk}), 2);
         },
         {"instance blk", "port index 2 is out of range", "BLOCK has 2 ports"}},
        {"port index on an inst-port trait",
         [](NS& n) { n.b.set_string(n.orphan, 1, "ELEMENT_TYPE", "X"); },
         {"instance orphan", "port index 1"}},
        {"net of another module",
         [](NS& n) { n.b.connect(n.b.add_net(n.top, "x"), n.s, 0); },
         {"net x of module top", "instance sub of module BLOCK"}},
        {"trait of another type",
         [](NS& n) {
             // This call leaves KIND an int trait of modules, so the string value set next, for
             // the same module, is the one refused.
             n.b.set_int(n.sub, "KIND", 1);
             n.b.set_string(n.sub, "KIND", "x");
         },
         {"module trait KIND is a int trait, not a string trait"}},
        {"node on the top",
         [](NS& n) { n.b.add_node(B::PATH_REF{}, 0); },
         {"a graph node needs the path of an instance"}},
        {"instance cycle",
         [](NS& n) {
             // The cycle closes over several levels: CLUSTER holds blk, BLOCK holds sub, and SUB
             // now holds a CLUSTER again.
             n.b.add_instance(n.sub, "loop", n.cluster);
             n.b.finalize();
         },
         {"instantiates itself"}},
        {"cycle through an equivalent view",
         [](NS& n) {
             // Neither view holds an instance of itself here. The cycle shows only when the view-0
             // BLOCK and the module it instantiates count as views of one module.
             n.b.add_instance(n.block0, "self", n.block);
             n.b.finalize();
         },
         {"module BLOCK instantiates itself"}},
        {"path not starting in a top module",
         [](NS& n) {
             // blk is an instance inside CLUSTER, so a path has to reach it through cl. The case
             // passes whether path or finalize raises the error.
             n.b.path({n.blk});
             n.b.finalize();
         },
         {"path blk", "does not lie in a top module"}},
        {"path skipping a level",
         [](NS& n) {
             // sub lies in BLOCK, so the full path would be cl, blk, sub. Leaving out blk makes
             // the step below cl fail, since the master of cl is CLUSTER.
             n.b.path({n.cl, n.s});
             n.b.finalize();
         },
         {"path cl/sub", "instance sub does not lie in a view of module CLUSTER"}},
        {"used after finalize",
         [](NS& n) {
             n.b.finalize();
             n.b.add_module("LATE", 0);
         },
         {"already finalised"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, because the actions change the builder and some finalise
        // it, after which it refuses further modules.
        kova_test::NESTED n;
        const std::string what = kova_test::expect_device_error([&] { c.act(n); });
        for (const std::string& part : c.expected)
            EXPECT_NE(what.find(part), std::string::npos) << what;
    }
}

TEST(DeviceBuilderErrors, PathsThroughEquivalentViewsAreAccepted) {
    // blk's master is BLOCK of view 2; an instance placed in its view-0 equivalent lies in a
    // view of that module.
    kova_test::NESTED n;
    auto inner = n.b.add_instance(n.block0, "inner", n.leaf);
    auto p = n.b.path({n.cl, n.blk, inner});
    // Port 0 of inner is its port o, which gives the node the name checked below: the instance
    // path, a colon, then the port.
    n.b.add_node(p, 0);
    KOVA_DEVICE dev = n.b.finalize();
    EXPECT_EQ(dev.graph->get_node(0)->get_name(), "cl/blk/inner:o");
    // The node's instance is cl/blk/inner, and its IP root is one level up, so the root's name is
    // the path without its last step.
    EXPECT_EQ(dev.graph->get_node(0)
                  ->get_unfolded_inst_port()
                  .get_unfolded_instance()
                  .get_ip_root_instance()
                  .get_name(),
              "cl/blk");
}

// ---------------------------------------------------------------------------------------
// The instance limit

// Adds `levels` modules of view `view` below `parent`, each but the last holding `fanout`
// instances of the next; answers the first.
B::MODULE_REF add_levels(B& b, B::MODULE_REF parent, const std::string& name, int view, int levels,
                         int fanout) {
    // Needs at least one level, since m[0] is read at the end. With 3 levels and a fanout of 2 it
    // describes 5 instances, which unfold into 1 + 2 + 4 = 7.
    std::vector<B::MODULE_REF> m;
    for (int k = 0; k < levels; ++k)
        m.push_back(b.add_module(name + std::to_string(k), view));
    for (int k = 0; k + 1 < levels; ++k)
        for (int f = 0; f < fanout; ++f)
            b.add_instance(m[k], "i" + std::to_string(f), m[k + 1]);
    b.add_instance(parent, name, m[0]);
    return m[0];
}

// Each case but the last is finalised at two limits: count - 1 must be refused and count accepted,
// which pins the count exactly. The top module itself is not counted.
TEST(InstanceLimit, BothWaysOfUnfoldingAreCountedBeforeAnythingIsUnfolded) {
    EXPECT_EQ(B().max_instances(), 100'000'000u);
    struct CASE {
        const char* name;
        std::function<void(B&)> make;
        uint64_t count;      // the larger count
        const char* message; // the refusal at a limit of count - 1
    };
    const CASE cases[] = {
        {"netlist levels",
         [](B& b) {
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             add_levels(b, top, "L", 4, 10, 2); // 1 + 2 + ... + 2^9
         },
         1023, "the hierarchy under top module TOP of view type 4 unfolds into 1023 instances"},
        {"an IP root stops the first walk, not the block walk through its block view",
         [](B& b) {
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             const kova_test::BLOCK_VIEWS lab = kova_test::add_block_views(b, "LAB");
             // The trait sits on the primitive view, which is the master of the three labs, while
             // the LEs sit in the block view. Only a walk that switches to the equivalent block
             // view meets them.
             b.set_module_trait(lab.primitive, KOVA_MODULE::TRAIT_IP_ROOT);
             auto le = b.add_module("LE", 2);
             for (int k = 0; k < 5; ++k)
                 b.add_instance(lab.block, "le" + std::to_string(k), le);
             for (int k = 0; k < 3; ++k)
                 b.add_instance(top, "lab" + std::to_string(k), lab.primitive);
         },
         18, "top module TOP of view type 4 unfolds into 18 instances"}, // 3 + 3 * 5; first: 3
        {"an IP root without a block view stops both walks",
         [](B& b) {
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             auto ip = add_levels(b, top, "IP", 0, 12, 2);
             // Only the instance of IP0 counts, giving 1 + 7 = 8. Without the trait the chain's 12
             // levels would add 4095 instead of 1.
             b.set_module_trait(ip, KOVA_MODULE::TRAIT_IP_ROOT);
             add_levels(b, top, "N", 4, 3, 2); // 1 + 2 + 4
         },
         8, "unfolds into 8 instances"},
        {"the block top is walked for the augmentation",
         [](B& b) {
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             auto blocks = b.add_module("BLOCKS", 2);
             // A second top beside TOP, of view type 2. TOP holds no instances, so the count of
             // 2^8 - 1 = 255 comes from BLOCKS alone.
             b.set_top(blocks);
             add_levels(b, blocks, "B", 2, 8, 2);
         },
         255, "the hierarchy under top module BLOCKS of view type 2 unfolds into 255 instances"},
        {"far too many to count",
         [](B& b) {
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             // 70 levels unfold into 2^70 - 1 instances, more than a uint64_t can hold, so the
             // count must stop at the maximum and not wrap to a small number that would pass.
             add_levels(b, top, "L", 4, 70, 2);
         },
         std::numeric_limits<uint64_t>::max(), "unfolds into 18446744073709551615 or more"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        {
            B b;
            c.make(b);
            b.set_max_instances(c.count - 1);
            kova_test::expect_device_error([&] { b.finalize(); }, c.message);
        }
        // The saturated case is tried only at the refusing limit: its real count lies above the
        // largest limit that can be set, so there is no limit that matches it.
        if (c.count != std::numeric_limits<uint64_t>::max()) {
            // A second builder with the same description, as the refused one has already been
            // through finalize.
            B b;
            c.make(b);
            b.set_max_instances(c.count);
            EXPECT_NO_THROW(b.finalize());
        }
    }
}

} // namespace
