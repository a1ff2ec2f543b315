// The netlist: objects in creation order and their lookups, views and equivalent modules,
// view ranks.
#include "kova_db/kova_db.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

namespace {

using B = KOVA_DEVICE_BUILDER;
using UI = KOVA_UNFOLDED_INSTANCE;
using kova_test::NestedDevice;

using Netlist = NestedDevice;

// Modules, ports and instances are listed in the order in which the builder made them, and lookups
// that find nothing return null or an empty instance without reporting a failure.
TEST_F(Netlist, ObjectsKeepCreationOrderAndAnswerLookups) {
    n.b.add_module("GHOST", 0, false);
    finish();
    std::vector<std::string> names;
    for (KOVA_MODULE* m : db->iter_modules(false))
        names.push_back(m->get_name());
    // The three BLOCK entries are separate modules that share a name and differ in view type,
    // which is why find_module() takes both.
    EXPECT_EQ(names, (std::vector<std::string>{"top", "CLUSTER", "BLOCK", "BLOCK", "BLOCK", "SUB",
                                               "PLAIN", "LEAF", "GHOST"}));
    // GHOST was added with false as its last argument, and the filtered list is one shorter: 8
    // modules of the 9.
    EXPECT_EQ(db->iter_modules(true).size(), names.size() - 1);
    EXPECT_EQ(db->find_module("BLOCK", 0), mod(n.block0));
    EXPECT_EQ(db->find_module("BLOCK", 3), nullptr);
    // The top module has view type 4. Asking for another view type does not fall back to it: the
    // module is null and the unfolded instance is empty.
    EXPECT_EQ(db->get_top_module(4), mod(n.top));
    EXPECT_EQ(db->get_top_module(2), nullptr);
    EXPECT_TRUE(db->get_top_unfolded_module(2).empty());
    // Repeated calls hand out the same object, so state put into the facade by one caller is seen
    // by the next.
    EXPECT_EQ(db->get_legacy_api(), db->get_legacy_api());
    EXPECT_NE(db->get_legacy_api(), nullptr);
    EXPECT_EQ(db->get_routing_template_graph(), nullptr);

    KOVA_MODULE* block = mod(n.block);
    EXPECT_EQ(block->find_port("out")->get_index(), 1u);
    EXPECT_TRUE(block->find_port("out")->is_output());
    EXPECT_EQ(block->find_port("none"), nullptr);
    // The block has two ports, with indices 0 and 1, so 2 is just past the end.
    EXPECT_EQ(block->get_port_by_index(2), nullptr);
    EXPECT_EQ(block->iter_instances()[0], inst(n.s));
    EXPECT_EQ(block->iter_instances()[1], inst(n.pl));

    KOVA_INSTANCE* s = inst(n.s);
    EXPECT_EQ(s->get_parent(), block);
    EXPECT_EQ(s->get_num_inst_ports(), 1u);
    EXPECT_EQ(s->get_inst_port_by_index(0)->get_name(), "sub:a");
    EXPECT_EQ(s->get_inst_port_by_index(1), nullptr);
    EXPECT_NE(inst(n.hdr)->get_inst_header(), nullptr);
    EXPECT_EQ(inst(n.cl)->get_inst_header(), nullptr);

    KOVA_NET* bn = block->iter_nets()[0];
    EXPECT_EQ(bn->get_name(), "bn");
    // The size is asserted before element 0 is read, as it is for the instance ports below.
    ASSERT_EQ(bn->iter_ports().size(), 1u);
    EXPECT_EQ(bn->iter_ports()[0], block->get_port_by_index(0));
    ASSERT_EQ(bn->iter_inst_ports().size(), 1u);
    EXPECT_EQ(bn->iter_inst_ports()[0], s->get_inst_port_by_index(0));
    // The connection is kept in both directions: the net lists its port and its instance port, and
    // each of them leads back to the net.
    EXPECT_EQ(block->get_port_by_index(0)->get_net(), bn);
    EXPECT_EQ(s->get_inst_port_by_index(0)->get_net(), bn);
}

// A group is asked through one of its members, and the answer depends on which: the member asked
// is left out of its own equivalents.
TEST_F(Netlist, EquivalentsNeverIncludeTheModuleItself) {
    auto alt = n.b.add_module("BLOCK_ALT", 0);
    finish();
    KOVA_MODULE* block = mod(n.block);
    KOVA_MODULE* block0 = mod(n.block0);
    KOVA_MODULE* block1 = mod(n.block1);
    // Before the second view-0 module joins, the group has one view-0 member.
    EXPECT_EQ(block->get_equivalent_modules(0), std::vector<KOVA_MODULE*>{block0});
    EXPECT_EQ(block->get_unique_equivalent_module(0), block0);
    EXPECT_EQ(block->get_num_equivalent_modules(1), 1u);
    // The block has view type 2 itself and no other member of the group does, so its own view type
    // gives an empty list and no unique module.
    EXPECT_TRUE(block->get_equivalent_modules(2).empty());
    EXPECT_EQ(block->get_unique_equivalent_module(2), nullptr);
    // The same query from the view-0 module does find the block, since now a different member is
    // left out.
    EXPECT_EQ(block0->get_equivalent_modules(2), std::vector<KOVA_MODULE*>{block});
    EXPECT_EQ(block1->get_unique_equivalent_module(0), block0);
    // A similar name does not make modules equivalent. BLOCK_ALT was not joined to the group, so
    // it has no equivalents.
    EXPECT_EQ(mod(alt)->get_num_equivalent_modules(0), 0u);
    EXPECT_EQ(mod(n.leaf)->get_unique_equivalent_module(2), nullptr);

    // Unlike the equivalent queries, find_view() counts the module itself, so asking for its own
    // view type returns it.
    EXPECT_EQ(block0->find_view(0), block0);
    EXPECT_EQ(block0->find_view(2), block);
    EXPECT_EQ(block0->find_view(3), nullptr);
    // The IP-root trait was set on the view-2 module only: the group has it.
    EXPECT_FALSE(block0->has_trait(KOVA_MODULE::TRAIT_IP_ROOT));
    EXPECT_TRUE(block0->group_has_trait(KOVA_MODULE::TRAIT_IP_ROOT));
    EXPECT_FALSE(mod(n.plain)->group_has_trait(KOVA_MODULE::TRAIT_IP_ROOT));
}

TEST(NetlistViews, UniqueEquivalentIsNullWhenTwoModulesOfTheViewExist) {
    B b;
    auto m2 = b.add_module("M", 2);
    auto a = b.add_module("M_A", 0);
    auto c = b.add_module("M_C", 0);
    b.make_equivalent(m2, a);
    // M_A and M_C are joined only through M, and the order of the arguments differs between the
    // two calls. All three still end up in one group.
    b.make_equivalent(c, m2);
    KOVA_DEVICE dev = b.finalize();
    KOVA_MODULE* m = dev.db->get_module(m2.id);
    EXPECT_EQ(m->get_num_equivalent_modules(0), 2u);
    // Null can mean no such module or more than one; get_num_equivalent_modules() tells the two
    // apart.
    EXPECT_EQ(m->get_unique_equivalent_module(0), nullptr);
    EXPECT_EQ(m->get_equivalent_modules(0),
              (std::vector<KOVA_MODULE*>{dev.db->get_module(a.id), dev.db->get_module(c.id)}));
    EXPECT_EQ(m->find_view(0), dev.db->get_module(a.id)); // the first in creation order
    // Asked from M_C there is one other view-0 module left, so the unique query has an answer
    // again.
    EXPECT_EQ(dev.db->get_module(c.id)->get_unique_equivalent_module(0), dev.db->get_module(a.id));
}

// A rank lists view types by preference. The first one found in the module's group is taken, and
// if none is found the module passed in comes back.
TEST_F(Netlist, ViewRankResolvesInRankOrderAndFallsBackToTheModule) {
    finish();
    KOVA_MODULE* block = mod(n.block);
    KOVA_MODULE* block0 = mod(n.block0);
    KOVA_MODULE* block1 = mod(n.block1);
    struct CASE {
        KOVA_VIEW_TYPE_RANK rank;
        KOVA_MODULE* from;
        KOVA_MODULE* expected;
    };
    // With rank {3, 0} from block1, view 3 does not exist, so view 0 gives block0. With rank {3}
    // from block0 nothing matches and block0 itself is returned, as block1 is for an empty rank.
    const CASE cases[] = {
        {{2, 0}, block0, block}, {{2, 0}, block, block},           {{0, 2}, block, block0},
        {{1}, block, block1},    {{3, 0}, block1, block0},         {{3}, block0, block0},
        {{}, block1, block1},    {{2, 0}, mod(n.sub), mod(n.sub)},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(c.rank.find_view(c.from), c.expected)
            << c.from->get_view_type() << " -> " << c.expected->get_view_type();
    }
    // The fallback to the module given holds for null too: null in, null out.
    EXPECT_EQ(KOVA_VIEW_TYPE_RANK({2, 0}).find_view(nullptr), nullptr);

    // The module of an unfolded instance, by view type and by rank.
    UI blk = at({n.cl, n.blk});
    EXPECT_EQ(blk.get_module().get_module(), block);
    EXPECT_EQ(blk.get_module(0).get_module(), block0);
    // Choosing another view changes the module but keeps the occurrence, so the result still
    // stands for the same place in the design.
    EXPECT_EQ(blk.get_module(0).get_occurrence(), blk.get_occurrence());
    // A plain view type that is missing gives an empty result, whereas a rank without a match,
    // such as {5} below, falls back to the instance's own module.
    EXPECT_TRUE(blk.get_module(3).empty());
    EXPECT_EQ(blk.get_module(KOVA_VIEW_TYPE_RANK{1, 0}).get_module(), block1);
    EXPECT_EQ(blk.get_module(KOVA_VIEW_TYPE_RANK{5}).get_module(), block);
    EXPECT_EQ(inst(n.blk)->get_module(0), block0);
    // The folded instance follows the same rule with a plain pointer: a missing view type gives
    // null.
    EXPECT_EQ(inst(n.blk)->get_module(3), nullptr);
}

} // namespace
