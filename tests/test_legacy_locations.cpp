// Legacy location offsets of unfolded block instances.
#include "devices/kova_device_builder.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using PROPS = KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES;
using TRIPLE = PROPS::PROPERTIES;

// A device under construction with a netlist top and block modules made on demand.
struct DEVICE : kova_test::TOP_DEVICE {
    // View 2, the second argument of add_module, is what makes a module a block here; the modules
    // made with views 0 and 4 in these tests are not blocks. Setting ZOFFSET also brings the trait
    // into the device, so the test about a missing trait calls add_module directly.
    B::MODULE_REF block(const std::string& name, int32_t zoffset) {
        auto m = b.add_module(name, 2);
        b.set_int(m, "ZOFFSET", zoffset);
        return m;
    }
    // The location is relative to the parent and is not summed here; the adding along the path is
    // left to PROPS. A coordinate of -1 means no location, and an instance made with add_instance
    // alone has none either.
    B::INSTANCE_REF at(B::MODULE_REF parent, const std::string& name, B::MODULE_REF master,
                       int32_t x, int32_t y, int32_t z) {
        auto i = b.add_instance(parent, name, master);
        b.set_logical_location(i, x, y, z);
        return i;
    }
    // The first call finalises the builder and later calls return the same database. Modules,
    // instances and locations must be added before that, since no second finalize() picks up later
    // changes. The pointer stays owned by dev, so it must not outlive the DEVICE.
    KOVA_DB* db() {
        if (!dev.db)
            dev = b.finalize();
        return dev.db.get();
    }
    // The path runs from the instance directly under the top down to the one asked about, without
    // the top itself. Builder ids are looked up in the finished database, so calling this also
    // ends construction through db().
    KOVA_UNFOLDED_INSTANCE unfolded(const std::vector<B::INSTANCE_REF>& path) {
        std::vector<const KOVA_INSTANCE*> insts;
        for (B::INSTANCE_REF i : path)
            insts.push_back(db()->get_instance(i.id));
        return db()->intern_path(insts);
    }
};

// A block's answer is the sum so far, plus its own location, plus its master's ZOFFSET in z. Thus
// a gives (2, 3, 1 + 4) = (2, 3, 5), and c below it, reached through the wrapper, gives (2 + 1, 3
// + 1, 5 + 1 + 2) = (3, 4, 8).
TEST(InstanceLocations, OffsetsAddUpAlongTheBlockPath) {
    DEVICE d;
    auto outer = d.block("OUTER", 4);
    auto inner = d.block("INNER", 0);
    auto mid = d.block("MID", 2);
    auto wrap = d.b.add_module("WRAP", 4); // not a block
    // A primitive whose block view carries the offset; its own value is never read.
    auto prim = d.b.add_module("PRIM", 0);
    d.b.set_int(prim, "ZOFFSET", 100);
    auto prim_block = d.block("PRIM", 3);
    // The link lets an instance of the primitive be treated as the block: g at z 0 ends at 0 + 3,
    // not 0 + 100, and the walk goes on into prim_block, where h adds (0, 1, 2) to reach (4, 5,
    // 5).
    d.b.make_equivalent(prim, prim_block);

    auto a = d.at(d.top, "a", outer, 2, 3, 1);
    auto b = d.at(outer, "b", inner, 1, 0, 0);
    auto m = d.b.add_instance(outer, "m", wrap);
    auto c = d.at(wrap, "c", mid, 1, 1, 1);
    // The -1 in x cancels the whole location, so the two 5s are ignored: from (2, 3, 5) only MID's
    // ZOFFSET of 2 is added, giving z 7. The instance e below still adds its own (1, 1, 1) to that
    // sum and ends at (3, 4, 8).
    auto n = d.at(outer, "n", mid, -1, 5, 5);
    auto e = d.at(mid, "e", inner, 1, 1, 1);
    auto w = d.b.add_instance(d.top, "w", wrap);
    auto g = d.at(d.top, "g", prim, 4, 4, 0);
    auto h = d.at(prim_block, "h", inner, 0, 1, 2);
    auto k = d.at(d.top, "k", mid, 0, -1, 0);

    const PROPS props(d.db());
    const struct {
        const char* name;
        std::vector<B::INSTANCE_REF> path;
        TRIPLE want;
    } cases[] = {
        {"block under the top", {a}, {2, 3, 5}},
        {"block in a block", {a, b}, {3, 3, 5}},
        {"non-block level is not recorded", {a, m}, {0, 0, 0}},
        {"non-block level between blocks adds nothing", {a, m, c}, {3, 4, 8}},
        {"a -1 coordinate keeps x and y and adds only ZOFFSET", {a, n}, {2, 3, 7}},
        {"below a block without location", {a, n, e}, {3, 4, 8}},
        {"block directly in a non-block under the top", {w, c}, {1, 1, 3}},
        {"primitive seen through its block view", {g}, {4, 4, 3}},
        {"descends into the block view", {g, h}, {4, 5, 5}},
        {"-1 in y only", {k}, {0, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(props.get(d.unfolded(c.path)), c.want);
    }
    // An instance without a path answers zeros, the same as a place that is not recorded, so a
    // caller cannot tell either from a block whose offsets sum to zero.
    EXPECT_EQ(props.get(KOVA_UNFOLDED_INSTANCE()), TRIPLE(0, 0, 0));
    // A copy answers the same.
    const PROPS copy = props;
    EXPECT_EQ(copy.get(d.unfolded({a, m, c})), TRIPLE(3, 4, 8));
}

// IPR and WRAP share view 4 and hold the same block at the same place; they differ only in the IP
// root trait. That trait stops the walk at IPR, leaving zeros below it, while the block in WRAP
// gets (1, 1, 1 + 1). The third root, LAB, is itself a block and stays open.
TEST(InstanceLocations, IpRootWithoutBlockViewClosesItsSubtree) {
    DEVICE d;
    auto blk = d.block("BLK", 1);
    auto ip = d.b.add_module("IPR", 4);
    d.b.set_module_trait(ip, KOVA_MODULE::TRAIT_IP_ROOT);
    auto wrap = d.b.add_module("WRAP", 4);
    auto lab = d.block("LAB", 0); // an IP root that is a block is walked as any block
    d.b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);

    auto i = d.b.add_instance(d.top, "ip", ip);
    auto in_ip = d.at(ip, "x", blk, 1, 1, 1);
    auto w = d.b.add_instance(d.top, "w", wrap);
    auto in_w = d.at(wrap, "x", blk, 1, 1, 1);
    auto l = d.at(d.top, "lab", lab, 5, 0, 0);
    auto in_lab = d.at(lab, "x", blk, 0, 1, 0);

    const PROPS props(d.db());
    EXPECT_EQ(props.get(d.unfolded({i, in_ip})), TRIPLE(0, 0, 0));
    EXPECT_EQ(props.get(d.unfolded({w, in_w})), TRIPLE(1, 1, 2));
    EXPECT_EQ(props.get(d.unfolded({l})), TRIPLE(5, 0, 0));
    EXPECT_EQ(props.get(d.unfolded({l, in_lab})), TRIPLE(5, 1, 1));
}

// The same block sits under both tops, so the answers show which top the walk started from. With a
// block top present, the instance under the netlist top falls back to zeros instead of (1, 2, 3).
TEST(InstanceLocations, BlockTopIsWalkedBeforeTheNetlistTop) {
    for (bool block_top : {false, true}) {
        SCOPED_TRACE(block_top ? "block top" : "netlist top only");
        DEVICE d;
        auto blk = d.block("BLK", 0);
        auto in_netlist = d.at(d.top, "n", blk, 1, 2, 3);
        B::INSTANCE_REF in_blocks;
        if (block_top) {
            auto blocks = d.b.add_module("blocks", 2);
            d.b.set_top(blocks);
            in_blocks = d.at(blocks, "b", blk, 4, 5, 6);
        }
        const PROPS props(d.db());
        EXPECT_EQ(props.get(d.unfolded({in_netlist})),
                  block_top ? TRIPLE(0, 0, 0) : TRIPLE(1, 2, 3));
        if (block_top) {
            EXPECT_EQ(props.get(d.unfolded({in_blocks})), TRIPLE(4, 5, 6));
        }
    }
}

// The trait is looked for without being required until the walk meets a block. A device with no
// reachable block must therefore still construct and answer zeros, although HIDDEN is in the block
// view.
TEST(InstanceLocations, NoZoffsetTraitIsNeededUntilABlockIsReached) {
    {
        // No block anywhere, and none below an IP root without block view.
        DEVICE d;
        auto wrap = d.b.add_module("WRAP", 4);
        auto ip = d.b.add_module("IPR", 0);
        d.b.set_module_trait(ip, KOVA_MODULE::TRAIT_IP_ROOT);
        auto hidden = d.b.add_module("HIDDEN", 2);
        auto w = d.b.add_instance(d.top, "w", wrap);
        auto i = d.b.add_instance(wrap, "ip", ip);
        auto x = d.at(ip, "x", hidden, 1, 1, 1);
        // Guards the premise: had some helper declared ZOFFSET, the checks below would pass
        // without showing anything about a missing trait.
        ASSERT_EQ(KOVA_MODULE::find_int_trait(d.db(), "ZOFFSET"), nullptr);
        const PROPS props(d.db());
        EXPECT_EQ(props.get(d.unfolded({w})), TRIPLE(0, 0, 0));
        EXPECT_EQ(props.get(d.unfolded({w, i, x})), TRIPLE(0, 0, 0));
    }
    {
        DEVICE d;
        auto wrap = d.b.add_module("WRAP", 4);
        d.b.add_instance(d.top, "w", wrap);
        // Here the wrapper is not an IP root, so the walk does reach the block, and the missing
        // trait fails the construction itself, before any get().
        d.at(wrap, "x", d.b.add_module("BLK", 2), 1, 1, 1);
        kova_test::expect_failure([&] { PROPS props(d.db()); }, "m_z_offset_trait");
    }
}

// The illegal z is 65535, so 65534 is the largest usable value. The test on a location sees the
// sum with both ZOFFSETs already in it: 65000 + 500 + 35 = 65535 fails. An instance without a
// location skips that test, so 40000 + 40000 = 80000 is kept modulo 65536 as 14464. In the last
// case a signed 32-bit sum could turn negative and pass, so the row demands a failure.
TEST(InstanceLocations, ZLimits) {
    const struct {
        const char* name;
        int32_t outer_zoffset, inner_zoffset;
        int32_t inner_z;       // -1: no location
        const char* condition; // nullptr: no failure
        uint16_t want_z;
    } cases[] = {
        {"largest ZOFFSET", 0, 65534, 0, nullptr, 65534},
        {"ZOFFSET of 65535", 0, 65535, 0, "trait_value < KOVA_LEGACY::ILLEGAL_Z_TYPE", 0},
        {"location reaching 65535", 0, 65534, 1, "z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE", 0},
        {"location reaching 65535 across levels", 65000, 500, 35,
         "z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE", 0},
        {"ZOFFSET sums wrap without a test", 40000, 40000, -1, nullptr, 14464},
        {"location at the int32 limit", 0, 1, INT32_MAX,
         "z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE d;
        auto outer = d.block("OUTER", c.outer_zoffset);
        auto inner = d.block("INNER", c.inner_zoffset);
        auto o = d.b.add_instance(d.top, "o", outer); // no location: only its ZOFFSET counts
        auto i = d.at(outer, "i", inner, 0, 0, c.inner_z);
        // Limits are checked while PROPS is constructed, so a failing row never gets as far as
        // asking for a path.
        if (c.condition) {
            kova_test::expect_failure([&] { PROPS props(d.db()); }, c.condition);
        } else {
            const PROPS props(d.db());
            EXPECT_EQ(props.get(d.unfolded({o, i})), TRIPLE(0, 0, c.want_z));
        }
    }
}

TEST(InstanceLocations, TheFailureMetFirstFromTheTopIsRaised) {
    // Below an IP root (which the database does not unfold at finalisation) two blocks fail:
    // one with too large a ZOFFSET inside a wrapper, one whose location reaches the illegal z.
    // The failure raised is that of the one met first going down in instance order, whichever
    // of them lies nearer the top.
    const struct {
        const char* name;
        bool wrapper_first;
        const char* condition;
    } cases[] = {
        {"deep failure in the first subtree", true, "trait_value < KOVA_LEGACY::ILLEGAL_Z_TYPE"},
        {"shallow failure before the subtree", false, "z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE d;
        auto ip = d.block("IPR", 0);
        d.b.set_module_trait(ip, KOVA_MODULE::TRAIT_IP_ROOT);
        auto wrap = d.b.add_module("WRAP", 4); // not a block
        auto bad_zoffset = d.block("BAD_ZOFFSET", 65535);
        auto near_limit = d.block("NEAR_LIMIT", 65534);
        d.at(d.top, "ip", ip, 0, 0, 0);
        // The order of these calls is the instance order under the IP root. With w first, the walk
        // goes down to b and fails on its ZOFFSET before it sees n, although n is one level
        // higher; with n first, 65534 + 1 = 65535 fails at once.
        if (c.wrapper_first) {
            d.b.add_instance(ip, "w", wrap);
            d.at(ip, "n", near_limit, 0, 0, 1);
        } else {
            d.at(ip, "n", near_limit, 0, 0, 1);
            d.b.add_instance(ip, "w", wrap);
        }
        d.at(wrap, "b", bad_zoffset, 0, 0, 0);
        kova_test::expect_failure([&] { PROPS props(d.db()); }, c.condition);
    }
}

TEST(InstanceLocations, ManyIpRootsAreUnfoldedInTheOrderOfOnePassAndTheFirstFailureIsRaised) {
    // Enough IP roots that the occurrences below them, which the database does not unfold at
    // finalisation, are interned in parallel rounds. Each holds a block and a wrapper with a
    // block inside. The pass interns every IP root's two children in instance order, then the
    // wrappers' blocks; a failure raised is that of the IP root met first, wherever it is.
    constexpr int N = 20000;
    const struct {
        const char* name;
        int bad_zoffset_at, near_limit_at; // -1: none
        const char* condition;
    } cases[] = {
        {"no failure", -1, -1, ""},
        {"deep failure first", 5, 9000, "trait_value < KOVA_LEGACY::ILLEGAL_Z_TYPE"},
        {"shallow failure first", 9000, 5, "z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE d;
        struct IP_ROOT {
            B::MODULE_REF module;
            B::INSTANCE_REF n, w, b;
        };
        // Builds one IP root master with its own leaf, wrapper and inner block. The leaf sits at z
        // 1, so a leaf ZOFFSET of 65534 reaches the illegal 65535, while an inner ZOFFSET of 65535
        // fails one level deeper.
        const auto ip_root = [&](const std::string& name, int32_t leaf_zoffset,
                                 int32_t inner_zoffset) {
            IP_ROOT r;
            r.module = d.block(name, 0);
            d.b.set_module_trait(r.module, KOVA_MODULE::TRAIT_IP_ROOT);
            auto wrap = d.b.add_module(name + "_WRAP", 4); // not a block
            r.n = d.at(r.module, "n", d.block(name + "_LEAF", leaf_zoffset), 0, 0, 1);
            r.w = d.b.add_instance(r.module, "w", wrap);
            r.b = d.at(wrap, "b", d.block(name + "_INNER", inner_zoffset), 1, 1, 0);
            return r;
        };
        const IP_ROOT plain = ip_root("IPR", 0, 2);
        // Both failing masters exist in each case, even in the one without failure. Modules that
        // are never placed are not walked, so they do no harm there.
        const IP_ROOT bad_zoffset = ip_root("BAD", 0, 65535);
        const IP_ROOT near_limit = ip_root("NEAR", 65534, 2);
        std::vector<B::INSTANCE_REF> ips;
        for (int k = 0; k < N; ++k) {
            const IP_ROOT& master = k == c.bad_zoffset_at  ? bad_zoffset
                                    : k == c.near_limit_at ? near_limit
                                                           : plain;
            ips.push_back(
                d.at(d.top, "ip" + std::to_string(k), master.module, k % 1000, k / 1000, 0));
        }
        // An empty condition means that construction must succeed; ZLimits uses a null pointer for
        // the same purpose.
        if (*c.condition) {
            kova_test::expect_failure([&] { PROPS props(d.db()); }, c.condition);
            continue;
        }
        // Constructed before the test asks for any path, so that the occurrence numbers read below
        // are the ones the pass gave out and not ones made on demand by unfolded().
        const PROPS props(d.db());
        const auto occurrence = [&](const std::vector<B::INSTANCE_REF>& path) {
            return d.unfolded(path).get_occurrence();
        };
        const B::INSTANCE_REF n = plain.n, w = plain.w, b = plain.b;
        const uint32_t base = occurrence({ips[0], n});
        // The numbering goes level by level. For k = 777, n is base + 1554, w is base + 1555, and
        // b comes after all 40000 children at base + 40777. The last k, 19999, sits at x 999 and y
        // 19, so its inner block is at (1000, 20, 2).
        for (int k : {0, 1, 777, N - 1}) {
            SCOPED_TRACE(k);
            const uint16_t x = static_cast<uint16_t>(k % 1000), y = static_cast<uint16_t>(k / 1000);
            EXPECT_EQ(occurrence({ips[k], n}), base + 2 * k);
            EXPECT_EQ(occurrence({ips[k], w}), base + 2 * k + 1);
            EXPECT_EQ(occurrence({ips[k], w, b}), base + 2 * N + k);
            EXPECT_EQ(props.get(d.unfolded({ips[k]})), TRIPLE(x, y, 0));
            EXPECT_EQ(props.get(d.unfolded({ips[k], n})), TRIPLE(x, y, 1));
            EXPECT_EQ(props.get(d.unfolded({ips[k], w, b})), TRIPLE(x + 1, y + 1, 2));
        }
    }
}

TEST(InstanceLocations, XAndYKeepTheirLow16BitsUpToTheInt32Limit) {
    DEVICE d;
    auto outer = d.block("OUTER", 0);
    auto inner = d.block("INNER", 0);
    auto o = d.at(d.top, "o", outer, 5, 6, 0);
    auto i = d.at(outer, "i", inner, INT32_MAX, INT32_MAX - 1, 0);
    // INT32_MIN is not taken for a missing location as -1 is; it is added like any other
    // coordinate.
    auto n = d.at(outer, "n", inner, INT32_MIN, INT32_MIN + 1, 0);
    const PROPS props(d.db());
    // 5 + (2^31 - 1) and 6 + (2^31 - 2) leave 4 in the low 16 bits; 5 - 2^31 leaves 5, and
    // 6 - 2^31 + 1 leaves 7.
    EXPECT_EQ(props.get(d.unfolded({o, i})), TRIPLE(4, 4, 0));
    EXPECT_EQ(props.get(d.unfolded({o, n})), TRIPLE(5, 7, 0));
}

// The walk must keep its pending work off the call stack, since one call frame per level could
// exhaust it here. The x sum also passes 16 bits: 200000 - 3 * 65536 = 3392 is the expected
// answer.
TEST(InstanceLocations, HierarchyDeeperThanTheCallStackIsWalked) {
    // A chain of blocks, each one instance of the next, each at x 1 in its parent.
    constexpr int LEVELS = 200000;
    DEVICE d;
    std::vector<B::MODULE_REF> blocks;
    for (int k = 0; k < LEVELS; ++k)
        blocks.push_back(d.block("B" + std::to_string(k), 0));
    std::vector<B::INSTANCE_REF> path{d.at(d.top, "i", blocks[0], 1, 0, 0)};
    for (int k = 1; k < LEVELS; ++k)
        path.push_back(d.at(blocks[k - 1], "i", blocks[k], 1, 0, 0));
    d.b.set_grid(1, 1);
    const PROPS props(d.db());
    EXPECT_EQ(props.get(d.unfolded(path)), TRIPLE(LEVELS % 65536, 0, 0));
}

// LEAF has a location but is not in the block view, so its (3, 3, 3) is not recorded. The device
// has no ZOFFSET trait either, and construction must not ask for one.
TEST(InstanceLocations, DeviceWithoutBlocksAnswersZeros) {
    DEVICE d;
    auto leaf = d.b.add_module("LEAF", 0);
    auto l = d.at(d.top, "l", leaf, 3, 3, 3);
    const PROPS props(d.db());
    EXPECT_EQ(props.get(d.unfolded({l})), TRIPLE(0, 0, 0));
}

} // namespace
