// The device model: netlist, views and equivalents, unfolded hierarchy, traits, legacy facade,
// builder graph, URG and routing primitive, and the device builder's refusals.
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <unordered_set>

namespace {

using B = KOVA_DEVICE_BUILDER;
using kova_test::expect_failure;
using UI = KOVA_UNFOLDED_INSTANCE;

// Fixture around one small hierarchical device. A test first adds what it needs through n.b, whose
// refs hold ids, then calls finish(), and from then on turns refs into database pointers with the
// helpers below. The helpers dereference db, so none of them may run before finish(). The suites
// further down are aliases of this class or derive from it, so they share its layout and not its
// state, since gtest constructs a new fixture for each test.
class NestedDevice : public ::testing::Test {
  protected:
    kova_test::NESTED n;
    // Null until finish() has run. It doesn't own the database: the device held through n does, so
    // pointers taken from it end with the fixture.
    KOVA_DB* db = nullptr;

    // Ends the description phase. Modules, instances, traits and nodes must be added to n.b before
    // this call, because a builder that has been finalised refuses further additions.
    void finish() { db = n.finish().db.get(); }
    KOVA_INSTANCE* inst(B::INSTANCE_REF r) const { return db->get_instance(r.id); }
    KOVA_MODULE* mod(B::MODULE_REF r) const { return db->get_module(r.id); }
    // Interns a path given outermost instance first, so {cl, blk, s} becomes the handle named
    // cl/blk/sub. An empty list yields the empty handle, which the IP-root table below relies on
    // to say that there is none.
    UI at(const std::vector<B::INSTANCE_REF>& path) const {
        std::vector<const KOVA_INSTANCE*> v;
        for (auto r : path)
            v.push_back(inst(r));
        return db->intern_path(v);
    }
    // The top module is registered under view type 4, and asking with another view type gives an
    // empty handle. Relative paths start from this module, because the empty instance handle has
    // no module to start from.
    KOVA_UNFOLDED_MODULE top() const { return db->get_top_unfolded_module(4); }
};

// ---------------------------------------------------------------------------------------
// Netlist and views

using Netlist = NestedDevice;

TEST_F(Netlist, ObjectsKeepCreationOrderAndAnswerLookups) {
    // The third argument false sets this module apart from the others: iter_modules(true) leaves
    // it out while iter_modules(false) lists it. Being added last, it must also come last in the
    // list.
    n.b.add_module("GHOST", 0, false);
    finish();
    std::vector<std::string> names;
    for (KOVA_MODULE* m : db->iter_modules(false))
        names.push_back(m->get_name());
    // BLOCK occurs three times because a module is identified by its name together with its view
    // type. That is why find_module takes both, and why a second BLOCK of view 0 is refused by the
    // builder.
    EXPECT_EQ(names, (std::vector<std::string>{"top", "CLUSTER", "BLOCK", "BLOCK", "BLOCK", "SUB",
                                               "PLAIN", "LEAF", "GHOST"}));
    // One entry fewer than the full list: nine names, of which GHOST is dropped, leave eight.
    EXPECT_EQ(db->iter_modules(true).size(), names.size() - 1);
    EXPECT_EQ(db->find_module("BLOCK", 0), mod(n.block0));
    // A known name with a view type that it doesn't have answers null instead of falling back to
    // another view.
    EXPECT_EQ(db->find_module("BLOCK", 3), nullptr);
    EXPECT_EQ(db->get_top_module(4), mod(n.top));
    EXPECT_EQ(db->get_top_module(2), nullptr);
    EXPECT_TRUE(db->get_top_unfolded_module(2).empty());
    EXPECT_EQ(db->get_legacy_api(), db->get_legacy_api());
    EXPECT_NE(db->get_legacy_api(), nullptr);
    // This device neither enables the routing primitive nor adds wire types or muxes, so it has no
    // template graph. Callers have to expect null here.
    EXPECT_EQ(db->get_routing_template_graph(), nullptr);

    KOVA_MODULE* block = mod(n.block);
    EXPECT_EQ(block->find_port("out")->get_index(), 1u);
    EXPECT_TRUE(block->find_port("out")->is_output());
    EXPECT_EQ(block->find_port("none"), nullptr);
    // BLOCK has two ports, so index 2 is the first one past the end. Lookups by index answer null
    // there and don't fail, and the instance ports below follow the same rule.
    EXPECT_EQ(block->get_port_by_index(2), nullptr);
    EXPECT_EQ(block->iter_instances()[0], inst(n.s));
    EXPECT_EQ(block->iter_instances()[1], inst(n.pl));

    KOVA_INSTANCE* s = inst(n.s);
    EXPECT_EQ(s->get_parent(), block);
    EXPECT_EQ(s->get_num_inst_ports(), 1u);
    EXPECT_EQ(s->get_inst_port_by_index(0)->get_name(), "sub:a");
    EXPECT_EQ(s->get_inst_port_by_index(1), nullptr);
    // The instance hdr carries a header and cl doesn't. The same hdr is what sets hdr/blk apart
    // from cl/blk when the IP roots are listed later.
    EXPECT_NE(inst(n.hdr)->get_inst_header(), nullptr);
    EXPECT_EQ(inst(n.cl)->get_inst_header(), nullptr);

    // The connection is followed in both directions, from the net to its port and instance port
    // and from these back to the net. A link recorded on one side only would fail here.
    KOVA_NET* bn = block->iter_nets()[0];
    EXPECT_EQ(bn->get_name(), "bn");
    ASSERT_EQ(bn->iter_ports().size(), 1u);
    EXPECT_EQ(bn->iter_ports()[0], block->get_port_by_index(0));
    ASSERT_EQ(bn->iter_inst_ports().size(), 1u);
    EXPECT_EQ(bn->iter_inst_ports()[0], s->get_inst_port_by_index(0));
    EXPECT_EQ(block->get_port_by_index(0)->get_net(), bn);
    EXPECT_EQ(s->get_inst_port_by_index(0)->get_net(), bn);
}

TEST_F(Netlist, EquivalentsNeverIncludeTheModuleItself) {
    // BLOCK_ALT has view type 0 and a similar name but is never passed to make_equivalent. Its
    // count of view-0 equivalents must stay 0, which shows that groups come from declared
    // equivalence and that a module doesn't count itself.
    auto alt = n.b.add_module("BLOCK_ALT", 0);
    finish();
    KOVA_MODULE* block = mod(n.block);
    KOVA_MODULE* block0 = mod(n.block0);
    KOVA_MODULE* block1 = mod(n.block1);
    // Before the second view-0 module joins, the group has one view-0 member.
    EXPECT_EQ(block->get_equivalent_modules(0), std::vector<KOVA_MODULE*>{block0});
    // A unique equivalent exists when exactly one other module of the group has the view type.
    // With none the answer is null, as for view 2 asked of BLOCK itself, the one view-2 member.
    EXPECT_EQ(block->get_unique_equivalent_module(0), block0);
    EXPECT_EQ(block->get_num_equivalent_modules(1), 1u);
    EXPECT_TRUE(block->get_equivalent_modules(2).empty());
    EXPECT_EQ(block->get_unique_equivalent_module(2), nullptr);
    EXPECT_EQ(block0->get_equivalent_modules(2), std::vector<KOVA_MODULE*>{block});
    EXPECT_EQ(block1->get_unique_equivalent_module(0), block0);
    EXPECT_EQ(mod(alt)->get_num_equivalent_modules(0), 0u);
    EXPECT_EQ(mod(n.leaf)->get_unique_equivalent_module(2), nullptr);

    // Unlike get_equivalent_modules, find_view takes the module itself into account, so a view-0
    // module asked for view 0 answers itself. Code that must not get its own module back can't use
    // find_view.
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
    // The two calls name m2 once as the first and once as the second argument. M_A and M_C are
    // never paired directly, so finding one from the other needs a group that is joined
    // transitively and regardless of argument order.
    b.make_equivalent(m2, a);
    b.make_equivalent(c, m2);
    KOVA_DEVICE dev = b.finalize();
    KOVA_MODULE* m = dev.db->get_module(m2.id);
    EXPECT_EQ(m->get_num_equivalent_modules(0), 2u);
    // Two candidates make the answer ambiguous, and null is returned instead of an arbitrary pick.
    // Null therefore means none or several; get_num_equivalent_modules tells the two apart.
    EXPECT_EQ(m->get_unique_equivalent_module(0), nullptr);
    EXPECT_EQ(m->get_equivalent_modules(0),
              (std::vector<KOVA_MODULE*>{dev.db->get_module(a.id), dev.db->get_module(c.id)}));
    EXPECT_EQ(m->find_view(0), dev.db->get_module(a.id)); // the first in creation order
    // Seen from M_C the group still has two view-0 modules, but M_C itself is left out, so M_A
    // remains as the unique one.
    EXPECT_EQ(dev.db->get_module(c.id)->get_unique_equivalent_module(0), dev.db->get_module(a.id));
}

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
    // A rank is tried from left to right and the first view type present in the group wins. From
    // block1, {3, 0} finds no view 3 and goes on to view 0, giving block0. When nothing matches,
    // as with {3} or an empty rank, the starting module is returned, so a non-null module never
    // resolves to null in this table.
    const CASE cases[] = {
        {{2, 0}, block0, block}, {{2, 0}, block, block},           {{0, 2}, block, block0},
        {{1}, block, block1},    {{3, 0}, block1, block0},         {{3}, block0, block0},
        {{}, block1, block1},    {{2, 0}, mod(n.sub), mod(n.sub)},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(c.rank.find_view(c.from), c.expected)
            << c.from->get_view_type() << " -> " << c.expected->get_view_type();
    }
    // The fallback returns the starting module, so a null start stays null.
    EXPECT_EQ(KOVA_VIEW_TYPE_RANK({2, 0}).find_view(nullptr), nullptr);

    // The module of an unfolded instance, by view type and by rank.
    UI blk = at({n.cl, n.blk});
    EXPECT_EQ(blk.get_module().get_module(), block);
    EXPECT_EQ(blk.get_module(0).get_module(), block0);
    // Choosing another view replaces the module and keeps the occurrence, because the place in the
    // hierarchy is the same whichever view describes it.
    EXPECT_EQ(blk.get_module(0).get_occurrence(), blk.get_occurrence());
    // Asking for one view type has no fallback: view 3 doesn't exist in the group, so the handle
    // is empty. The rank overload below differs, since {5} matches nothing and still answers the
    // instance's own master BLOCK.
    EXPECT_TRUE(blk.get_module(3).empty());
    EXPECT_EQ(blk.get_module(KOVA_VIEW_TYPE_RANK{1, 0}).get_module(), block1);
    EXPECT_EQ(blk.get_module(KOVA_VIEW_TYPE_RANK{5}).get_module(), block);
    EXPECT_EQ(inst(n.blk)->get_module(0), block0);
    EXPECT_EQ(inst(n.blk)->get_module(3), nullptr);
}

// ---------------------------------------------------------------------------------------
// Unfolded hierarchy

using UnfoldedHierarchy = NestedDevice;

TEST_F(UnfoldedHierarchy, InterningGivesOneHandlePerPath) {
    finish();
    UI sub = at({n.cl, n.blk, n.s});
    // Counted after the path has been interned once. Interning it again, in whatever way, must
    // leave this number as it is.
    size_t occurrences = db->get_num_occurrences();
    // Builds the same path one instance at a time, starting from the empty handle as the parent of
    // a top-level instance. It has to agree with intern_path, which takes the whole path at once.
    UI again = db->intern(db->intern(db->intern(UI(), inst(n.cl)), inst(n.blk)), inst(n.s));
    EXPECT_EQ(sub, again);
    EXPECT_EQ(std::hash<UI>()(sub), std::hash<UI>()(again));
    EXPECT_EQ(db->get_num_occurrences(), occurrences);

    // The same instance on another path, and another instance on the same parent, differ.
    std::vector<UI> distinct = {
        at({n.cl}),    at({n.cl, n.blk}), sub, at({n.cl, n.blk, n.pl}), at({n.hdr, n.blk, n.s}),
        at({n.orphan})};
    // The instance s appears under both cl/blk and hdr/blk, so its pointer alone can't identify a
    // handle. A set as large as the vector shows that no two of the six handles compare equal.
    std::unordered_set<UI> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    for (const UI& u : distinct)
        EXPECT_FALSE(u.empty());

    // The default handle behaves as a null object: its queries answer null, empty or zero and
    // don't fail, so a chain such as parent and then module needs one check at its end.
    UI none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_EQ(none, db->intern_path({}));
    // A null instance gives the empty handle even under a real parent. It doesn't give the parent
    // back.
    EXPECT_EQ(none, db->intern(sub, nullptr));
    EXPECT_EQ(none.get_instance(), nullptr);
    EXPECT_TRUE(none.get_parent().empty());
    EXPECT_TRUE(none.get_ip_root_instance().empty());
    EXPECT_TRUE(none.get_module().empty());
    EXPECT_EQ(none.get_name(), "");
    EXPECT_EQ(none.get_depth(), 0u);
    EXPECT_EQ(set.count(none), 0u);
}

TEST_F(UnfoldedHierarchy, ParentAndIpRootAreThoseOfThePath) {
    auto lone = n.b.add_instance(n.top, "lone", n.sub);  // an IP root on its own
    auto alt = n.b.add_instance(n.top, "alt", n.block0); // IP root through its group
    finish();
    struct CASE {
        // An empty ip_root means that no IP root is expected on the path, since at() maps an empty
        // list to the empty handle.
        std::vector<B::INSTANCE_REF> path, ip_root;
    };
    const CASE cases[] = {
        {{n.cl}, {}},                        // cluster: no IP root
        {{n.cl, n.blk}, {n.cl, n.blk}},      // the block is its own IP root
        {{n.cl, n.blk, n.s}, {n.cl, n.blk}}, // nested IP root: the outermost wins
        {{n.cl, n.blk, n.pl}, {n.cl, n.blk}},
        {{n.hdr, n.blk, n.pl}, {n.hdr, n.blk}},
        {{n.orphan}, {}},
        {{lone}, {lone}},
        {{alt}, {alt}},
    };
    for (const CASE& c : cases) {
        UI u = at(c.path);
        SCOPED_TRACE(u.get_name());
        // The search covers the whole path and the outermost root wins. For cl/blk/sub both sub
        // and blk qualify, as the lone case shows for sub, and the answer is cl/blk.
        EXPECT_EQ(u.get_ip_root_instance(), at(c.ip_root));
        EXPECT_EQ(u.get_depth(), c.path.size());
        // The parent is the module of the path one shorter, at that occurrence.
        std::vector<B::INSTANCE_REF> up(c.path.begin(), c.path.end() - 1);
        KOVA_UNFOLDED_MODULE parent = u.get_parent();
        // For a path of length one, up is empty and at(up) is the empty handle. The comparison
        // still holds because that handle and the top module share one occurrence number.
        EXPECT_EQ(parent.get_occurrence(), at(up).get_occurrence());
        EXPECT_EQ(parent.get_module(), inst(c.path.back())->get_parent());
        EXPECT_EQ(u.get_instance(), inst(c.path.back()));
    }
    // Occurrence and module are compared together here, so this pins the parent of a top-level
    // instance to the top module of view 4.
    EXPECT_EQ(at({n.cl}).get_parent(), top());

    auto names = [](const std::vector<UI>& v) {
        std::vector<std::string> out;
        for (const UI& u : v)
            out.push_back(u.get_name());
        return out;
    };
    // Only outermost roots are listed: cl/blk/sub is missing because cl/blk above it is a root
    // already, while lone, which instantiates the same module, is present.
    EXPECT_EQ(names(db->iter_ip_root_instances(false)),
              (std::vector<std::string>{"cl/blk", "hdr/blk", "lone", "alt"}));
    // With true, hdr/blk disappears although its master is the same as that of cl/blk. The
    // difference lies in the path, which passes through the instance with a header.
    EXPECT_EQ(names(db->iter_ip_root_instances(true)),
              (std::vector<std::string>{"cl/blk", "lone", "alt"}));
}

TEST_F(UnfoldedHierarchy, NamesFollowTheStyle) {
    finish();
    UI sub = at({n.cl, n.blk, n.s});
    EXPECT_EQ(sub.get_name(), "cl/blk/sub");
    // A style changes the separators alone. The defaults are '/' between instances and ':' before
    // a port, so cl/blk/sub:a turns into cl.blk.sub@a with the two characters set below.
    KOVA_NAME_STYLE dots;
    dots.hierarchy_separator = '.';
    dots.port_separator = '@';
    EXPECT_EQ(sub.get_name(dots), "cl.blk.sub");
    EXPECT_EQ(sub.get_unfolded_inst_port_by_index(0).get_name(), "cl/blk/sub:a");
    EXPECT_EQ(sub.get_unfolded_inst_port_by_index(0).get_name(dots), "cl.blk.sub@a");
    // The instance has one port, so index 1 gives an empty handle, whose name is the empty string
    // and not a path without a port.
    EXPECT_TRUE(sub.get_unfolded_inst_port_by_index(1).empty());
    EXPECT_EQ(sub.get_unfolded_inst_port_by_index(1).get_name(), "");

    KOVA_UNFOLDED_MODULE blk = at({n.cl, n.blk}).get_module();
    // An unfolded module is named after its path and not after its master, so this is cl/blk and
    // not BLOCK. The top module has no path and falls back to its own name.
    EXPECT_EQ(blk.get_name(), "cl/blk");
    EXPECT_EQ(blk.get_unfolded_port_by_index(1).get_name(), "cl/blk:out");
    EXPECT_TRUE(blk.get_unfolded_port_by_index(2).empty());
    EXPECT_EQ(top().get_name(), "top");
    EXPECT_TRUE(KOVA_UNFOLDED_MODULE().get_unfolded_port_by_index(0).empty());
}

TEST_F(UnfoldedHierarchy, RelativePathsRoundTrip) {
    finish();
    KOVA_UNFOLDED_MODULE sub = at({n.cl, n.blk, n.s}).get_module();
    KOVA_UNFOLDED_MODULE blk = at({n.cl, n.blk}).get_module();
    EXPECT_EQ(sub.get_unfolding_path(),
              (std::vector<KOVA_INSTANCE*>{inst(n.cl), inst(n.blk), inst(n.s)}));
    EXPECT_TRUE(top().get_unfolding_path().empty());

    KOVA_RELATIVE_PATH down({inst(n.cl), inst(n.blk), inst(n.s)});
    // Adding a relative path walks down from the left-hand module, and subtracting an ancestor
    // gives back the instances in between. Equality with the interned handle shows that the sum
    // reaches the existing occurrence.
    EXPECT_EQ(top() + down, sub);
    EXPECT_EQ((top() + down).get_module(), mod(n.sub));
    EXPECT_EQ(sub - top(), down);
    EXPECT_EQ(sub - blk, KOVA_RELATIVE_PATH({inst(n.s)}));
    EXPECT_TRUE((sub - sub).empty());
    EXPECT_EQ(sub + KOVA_RELATIVE_PATH(), sub);
    // An unrelated module is no ancestor.
    EXPECT_TRUE((sub - at({n.hdr, n.blk}).get_module()).empty());
    // Subtracting a descendant or an unrelated module yields the empty path, the same result as
    // subtracting a module from itself. An empty difference alone doesn't prove that two modules
    // are equal.
    EXPECT_TRUE((blk - sub).empty());
    EXPECT_EQ(KOVA_RELATIVE_PATH::create({inst(n.cl), inst(n.blk)}, inst(n.s)), down);
    // A null last instance adds nothing, so the result keeps the single element of the prefix.
    EXPECT_EQ(KOVA_RELATIVE_PATH::create({inst(n.cl)}, nullptr).size(), 1u);

    // Every ancestor on every path: ancestor + (module - ancestor) is the module.
    for (auto path : {std::vector{n.cl, n.blk, n.s}, std::vector{n.hdr, n.blk, n.pl}}) {
        std::vector<const KOVA_INSTANCE*> v;
        for (auto r : path)
            v.push_back(inst(r));
        KOVA_UNFOLDED_MODULE m = db->intern_path(v).get_module();
        // k runs up to and including the path length. At k = 0 the ancestor is the top module and
        // the difference is the full path; at k = 3 of a three-instance path it is the module
        // itself and the difference is empty.
        for (size_t k = 0; k <= v.size(); ++k) {
            std::vector<const KOVA_INSTANCE*> prefix(v.begin(), v.begin() + k);
            // k = 0 needs its own branch, because an empty path interns to the empty handle, whose
            // module is empty as well and could not serve as an ancestor.
            KOVA_UNFOLDED_MODULE anc = k ? db->intern_path(prefix).get_module() : top();
            KOVA_RELATIVE_PATH rel = m - anc;
            EXPECT_EQ(rel.size(), v.size() - k);
            EXPECT_EQ(anc + rel, m) << m.get_name() << " from " << anc.get_name();
        }
    }
}

TEST_F(UnfoldedHierarchy, InstPortsPortsAndNets) {
    finish();
    UI blk = at({n.cl, n.blk});
    KOVA_UNFOLDED_INST_PORT blk_in = blk.get_unfolded_inst_port_by_index(0);
    KOVA_UNFOLDED_INST_PORT blk_out = blk.get_unfolded_inst_port_by_index(1);

    // Through a rank: the port with the same index on the resolved view, at this occurrence.
    struct CASE {
        KOVA_VIEW_TYPE_RANK rank;
        B::MODULE_REF module;
    };
    for (const CASE& c :
         {CASE{{0, 2}, n.block0}, CASE{{1}, n.block1}, CASE{{3}, n.block}, CASE{{}, n.block}}) {
        KOVA_UNFOLDED_PORT p = blk_out.get_unfolded_port(c.rank);
        // Rank {0, 2} takes view 0, {1} takes view 1, and {3} and {} match nothing and stay on the
        // master. Only the port index is carried over, so equivalent modules must agree on the
        // order of their ports.
        EXPECT_EQ(p.get_port(), mod(c.module)->get_port_by_index(1));
        EXPECT_EQ(p.get_parent().get_occurrence(), blk.get_occurrence());
        // The name is built from the path and the port, so it is the same for all four ranks
        // although the port objects differ.
        EXPECT_EQ(p.get_name(), "cl/blk:out");
    }
    EXPECT_TRUE(KOVA_UNFOLDED_INST_PORT().get_unfolded_port({0}).empty());

    // Outside: the inst port's net in the parent occurrence; inside: the port's net.
    KOVA_UNFOLDED_NET outside = blk_in.get_unfolded_net();
    ASSERT_FALSE(outside.empty());
    EXPECT_EQ(outside.get_net()->get_name(), "cn");
    EXPECT_EQ(outside.get_occurrence(), at({n.cl}).get_occurrence());
    KOVA_UNFOLDED_NET inside = blk_in.get_unfolded_port({2}).get_unfolded_net();
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(inside.get_net()->get_name(), "bn");
    EXPECT_EQ(inside.get_occurrence(), blk.get_occurrence());
    // No net is attached to this instance port, which gives an empty handle and no failure.
    EXPECT_TRUE(blk_out.get_unfolded_net().empty());
    EXPECT_TRUE(blk_in.get_unfolded_port({0}).get_unfolded_net().empty()); // view 0 has no net
    KOVA_UNFOLDED_NET at_top = at({n.orphan}).get_unfolded_inst_port_by_index(0).get_unfolded_net();
    ASSERT_FALSE(at_top.empty());
    EXPECT_EQ(at_top.get_net()->get_name(), "tn");
    // Nets that lie directly in the top module carry occurrence 0.
    EXPECT_EQ(at_top.get_occurrence(), 0u);
    // The same net seen from the sub-block's side is the same unfolded net.
    EXPECT_EQ(at({n.cl, n.blk, n.s}).get_unfolded_inst_port_by_index(0).get_unfolded_net(), inside);
}

TEST_F(UnfoldedHierarchy, HandlesOfEveryKindHashLikeTheyCompare) {
    finish();
    UI a = at({n.cl, n.blk});
    UI b = at({n.hdr, n.blk});
    auto ip = [](const UI& u, size_t k) { return u.get_unfolded_inst_port_by_index(k); };
    // Built twice: equal with equal hashes.
    EXPECT_EQ(ip(a, 1), ip(at({n.cl, n.blk}), 1));
    EXPECT_EQ(std::hash<KOVA_UNFOLDED_INST_PORT>()(ip(a, 1)),
              std::hash<KOVA_UNFOLDED_INST_PORT>()(ip(at({n.cl, n.blk}), 1)));
    EXPECT_EQ(a.get_module(), at({n.cl, n.blk}).get_module());
    EXPECT_EQ(std::hash<KOVA_UNFOLDED_MODULE>()(a.get_module()),
              std::hash<KOVA_UNFOLDED_MODULE>()(at({n.cl, n.blk}).get_module()));
    // Two routes to one port: through the instance port with a rank that picks view 2, and
    // directly from the master's port 0. Both must produce the same handle.
    EXPECT_EQ(std::hash<KOVA_UNFOLDED_PORT>()(ip(a, 0).get_unfolded_port({2})),
              std::hash<KOVA_UNFOLDED_PORT>()(a.get_module().get_unfolded_port_by_index(0)));
    // Same object, other occurrence; same occurrence, other object or view.
    EXPECT_NE(ip(a, 1), ip(b, 1));
    EXPECT_NE(ip(a, 1), ip(a, 0));
    EXPECT_NE(a.get_module(), b.get_module());
    EXPECT_NE(a.get_module(), a.get_module(0));
    EXPECT_NE(ip(a, 1).get_unfolded_port({0}), ip(a, 1).get_unfolded_port({2}));

    // Five entries with ip(a, 1) given twice leave four. The entries share ports or occurrences in
    // pairs, so a comparison that ignored one of the two would collapse further.
    std::unordered_set<KOVA_UNFOLDED_INST_PORT> ips{ip(a, 0), ip(a, 1), ip(b, 0), ip(b, 1),
                                                    ip(a, 1)};
    EXPECT_EQ(ips.size(), 4u);
    // The last entry repeats the first, which leaves three: the same port under two occurrences,
    // and the view-0 port under the first of them.
    std::unordered_set<KOVA_UNFOLDED_PORT> ports{a.get_module().get_unfolded_port_by_index(0),
                                                 b.get_module().get_unfolded_port_by_index(0),
                                                 a.get_module(0).get_unfolded_port_by_index(0),
                                                 a.get_module().get_unfolded_port_by_index(0)};
    EXPECT_EQ(ports.size(), 3u);

    // Empty states: a null object is empty, whatever its occurrence.
    EXPECT_TRUE(KOVA_UNFOLDED_INST_PORT(a, nullptr).empty());
    // One side was built with the occurrence of a. If that number were kept for comparison, two
    // empty handles could differ.
    EXPECT_EQ(KOVA_UNFOLDED_INST_PORT(a, nullptr), KOVA_UNFOLDED_INST_PORT());
    EXPECT_EQ(KOVA_UNFOLDED_PORT(a.get_module(), nullptr), KOVA_UNFOLDED_PORT());
    EXPECT_EQ(KOVA_UNFOLDED_MODULE(db, a.get_occurrence(), nullptr), KOVA_UNFOLDED_MODULE());
}

TEST(UnfoldedInterning, ConcurrentInterningAgreesOnEveryHandle) {
    // 300 IP-root rows of 250 cells: the 75000 cell occurrences (more than one chunk of the
    // occurrence table) are interned for the first time by 8 threads at once.
    constexpr uint32_t ROWS = 300, CELLS = 250, THREADS = 8;
    B b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    auto row = b.add_module("ROW", 2);
    b.set_module_trait(row, KOVA_MODULE::TRAIT_IP_ROOT);
    auto cell = b.add_module("CELL", 0);
    std::vector<B::INSTANCE_REF> rows, cells;
    for (uint32_t k = 0; k < ROWS; ++k)
        rows.push_back(b.add_instance(top, 'r' + std::to_string(k), row));
    for (uint32_t j = 0; j < CELLS; ++j)
        cells.push_back(b.add_instance(row, 'c' + std::to_string(j), cell));
    KOVA_DEVICE dev = b.finalize();
    const KOVA_DB* db = dev.db.get();
    // Taken after finalize(). The check below expects exactly 75000 more occurrences and not
    // 75300, so the 300 rows must already be counted here and only the cells may be new.
    const size_t before = db->get_num_occurrences();

    // Sized in full before the threads start. Each thread writes its own inner vector, so the
    // results need no lock, and the interning itself is the only thing contended.
    std::vector<std::vector<UI>> seen(THREADS, std::vector<UI>(ROWS * CELLS));
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads run. What is
        // captured by reference outlives them, since they are joined in this scope.
        threads.emplace_back([&, t] {
            for (uint32_t step = 0; step < ROWS; ++step) {
                // Each thread visits all rows but starts elsewhere: thread 3 begins at row 111 and
                // wraps around at 300. The threads thus meet on the same cells at different
                // moments instead of marching in step.
                uint32_t k = (step + t * 37) % ROWS;
                UI r = db->intern(UI(), db->get_instance(rows[k].id));
                for (uint32_t j = 0; j < CELLS; ++j)
                    seen[t][k * CELLS + j] = db->intern(r, db->get_instance(cells[j].id));
            }
        });
    }
    // Joining comes first, so the reads of seen below can't overlap with the writes.
    for (auto& th : threads)
        th.join();

    // A cell interned twice by racing threads would raise this count, even if the handles happened
    // to look alike.
    EXPECT_EQ(db->get_num_occurrences(), before + ROWS * CELLS);
    for (uint32_t t = 1; t < THREADS; ++t)
        EXPECT_TRUE(seen[t] == seen[0]) << "thread " << t;
    std::unordered_set<UI> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), size_t{ROWS} * CELLS);
    // Results were stored at k * CELLS + j, independent of the visiting order, so the position
    // alone tells which row and cell a handle must describe. ASSERT stops at the first mismatch,
    // where 75000 cells could otherwise report one by one.
    for (uint32_t k = 0; k < ROWS; ++k) {
        UI r = db->intern(UI(), db->get_instance(rows[k].id));
        for (uint32_t j = 0; j < CELLS; ++j) {
            const UI& u = seen[0][k * CELLS + j];
            ASSERT_EQ(u.get_instance(), db->get_instance(cells[j].id));
            ASSERT_EQ(u.get_parent().get_unfolded_instance(), r);
            ASSERT_EQ(u.get_ip_root_instance(), r);
            ASSERT_EQ(u.get_depth(), 2u);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Traits

using Traits = NestedDevice;

TEST_F(Traits, FoundByNameOrCreatedOnce) {
    finish();
    // find never creates: the trait is absent until find_or_create has been called with the name.
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "WIDTH"), nullptr);
    KOVA_INT_TRAIT* width = KOVA_MODULE::find_or_create_int_trait(db, "WIDTH", 7, "the width");
    ASSERT_NE(width, nullptr);
    // The trait exists by now, so the call returns it and ignores the new default of 99. The
    // modules without a value go on reading 7.
    EXPECT_EQ(KOVA_MODULE::find_or_create_int_trait(db, "WIDTH", 99), width);
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "WIDTH"), width);
    EXPECT_EQ(width->get_description(0), "the width");
    EXPECT_EQ(width->get_name(), "WIDTH");

    // Values per owner; the default elsewhere (the first creation's default holds).
    mod(n.block)->set_value(width, 3);
    EXPECT_EQ(mod(n.block)->get_value(width), 3);
    EXPECT_EQ(mod(n.block0)->get_value(width), 7);
    EXPECT_EQ(mod(n.leaf)->get_value(width), 7);

    KOVA_STRING_TRAIT* tag = KOVA_MODULE::find_or_create_string_trait(db, "TAG", "none");
    KOVA_BOOL_TRAIT* flag = KOVA_MODULE::find_or_create_bool_trait(db, "FLAG", true);
    mod(n.sub)->set_value(tag, "s");
    mod(n.sub)->set_value(flag, false);
    EXPECT_EQ(mod(n.sub)->get_value(tag), "s");
    EXPECT_EQ(mod(n.plain)->get_value(tag), "none");
    EXPECT_FALSE(mod(n.sub)->get_value(flag));
    EXPECT_TRUE(mod(n.plain)->get_value(flag));
    // Typed lookup: a name of another type is not found.
    EXPECT_EQ(KOVA_MODULE::find_string_trait(db, "WIDTH"), nullptr);
    EXPECT_EQ(KOVA_MODULE::find_bool_trait(db, "TAG"), nullptr);

    // No trait: the value-initialised default, on every owner kind.
    EXPECT_EQ(mod(n.block)->get_value(static_cast<KOVA_INT_TRAIT*>(nullptr)), 0);
    EXPECT_EQ(mod(n.block)->get_value(static_cast<KOVA_STRING_TRAIT*>(nullptr)), "");
    EXPECT_FALSE(mod(n.block)->get_value(static_cast<KOVA_BOOL_TRAIT*>(nullptr)));
    // The name isn't declared in this device, so find gives null and get_value turns it into 0.
    // Callers can chain the two without a check in between.
    EXPECT_EQ(inst(n.s)->get_value(KOVA_INSTANCE::find_int_trait(db, "ZOFFSET")), 0);
    EXPECT_EQ(mod(n.block)->get_port_by_index(0)->get_value(
                  KOVA_PORT::find_string_trait(db, "ELEMENT_TYPE")),
              "");
    EXPECT_EQ(inst(n.s)->get_inst_port_by_index(0)->get_value(
                  KOVA_INST_PORT::find_string_trait(db, "ELEMENT_TYPE")),
              "");
}

TEST_F(Traits, OwnerKindsAreKeptApart) {
    n.b.set_int(n.s, "ZOFFSET", 2);
    n.b.set_string(n.b.port_of(n.block, 1), "ELEMENT_TYPE", "BLOCK_OUT");
    // An instance port is addressed in the builder by its instance and a port index, here port 0
    // of sub.
    n.b.set_string(n.s, 0, "ELEMENT_TYPE", "SUB_A");
    n.b.set_string(n.sub, "ELEMENT_TYPE", "SUB");
    finish();
    KOVA_STRING_TRAIT* m_et = KOVA_MODULE::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* p_et = KOVA_PORT::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* ip_et = KOVA_INST_PORT::find_string_trait(db, "ELEMENT_TYPE");
    ASSERT_TRUE(m_et && p_et && ip_et);
    EXPECT_NE(m_et, p_et);
    EXPECT_NE(p_et, ip_et);
    // Modules, ports and instance ports now have a trait of this name and instances still have
    // none: the name is looked up per owner kind.
    EXPECT_EQ(KOVA_INSTANCE::find_string_trait(db, "ELEMENT_TYPE"), nullptr);
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "ZOFFSET"), nullptr);
    KOVA_INT_TRAIT* zoff = KOVA_INSTANCE::find_int_trait(db, "ZOFFSET");
    ASSERT_NE(zoff, nullptr);

    // Ids of different kinds overlap (instance 0, port 0, ...): values must not leak.
    EXPECT_EQ(mod(n.sub)->get_value(m_et), "SUB");
    EXPECT_EQ(mod(n.block)->get_port_by_index(1)->get_value(p_et), "BLOCK_OUT");
    EXPECT_EQ(inst(n.s)->get_inst_port_by_index(0)->get_value(ip_et), "SUB_A");
    EXPECT_EQ(inst(n.s)->get_value(zoff), 2);
    EXPECT_EQ(inst(n.pl)->get_value(zoff), 0);
    // Sweeps the ids of one kind after another. If values were stored by id without the kind, the
    // string set on a port would turn up on the module with the same number.
    for (uint32_t id = 0; id < db->get_num_modules(); ++id) {
        if (id != n.sub.id) {
            EXPECT_EQ(db->get_module(id)->get_value(m_et), "") << id;
        }
    }
    for (uint32_t id = 0; id < db->get_num_ports(); ++id) {
        if (id != n.b.port_of(n.block, 1).id) {
            EXPECT_EQ(db->get_port(id)->get_value(p_et), "") << id;
        }
    }
    for (uint32_t id = 0; id < db->get_num_inst_ports(); ++id) {
        // Compared by pointer, because the test knows this instance port by its instance and index
        // and not by its id.
        if (db->get_inst_port(id) != inst(n.s)->get_inst_port_by_index(0)) {
            EXPECT_EQ(db->get_inst_port(id)->get_value(ip_et), "") << id;
        }
    }

    // Writing an inst-port value through the library.
    inst(n.pl)->get_inst_port_by_index(0)->set_value(ip_et, "PLAIN_A");
    EXPECT_EQ(inst(n.pl)->get_inst_port_by_index(0)->get_value(ip_et), "PLAIN_A");
    EXPECT_EQ(inst(n.s)->get_inst_port_by_index(0)->get_value(ip_et), "SUB_A");

    // A trait of one owner kind used on another is a broken invariant.
    auto f = expect_failure([&] { (void)inst(n.s)->get_value(m_et); });
    // The check is matched by the text of its condition, so renaming get_owner_kind also breaks
    // this test.
    EXPECT_NE(f.condition.find("get_owner_kind"), std::string::npos) << f.condition;
}

TEST_F(Traits, CreatingANameThatExistsWithAnotherTypeAnswersNull) {
    finish();
    KOVA_INT_TRAIT* width = KOVA_MODULE::find_or_create_int_trait(db, "WIDTH", 1);
    mod(n.block)->set_value(width, 5);
    // A clash of types within one owner kind answers null and leaves the existing trait alone. The
    // result of find_or_create can therefore be null and needs a check where the name may already
    // be taken.
    EXPECT_EQ(KOVA_MODULE::find_or_create_string_trait(db, "WIDTH", "x"), nullptr);
    EXPECT_EQ(KOVA_MODULE::find_or_create_bool_trait(db, "WIDTH", true), nullptr);
    // Nothing was replaced or added.
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "WIDTH"), width);
    EXPECT_EQ(KOVA_MODULE::find_string_trait(db, "WIDTH"), nullptr);
    EXPECT_EQ(mod(n.block)->get_value(width), 5);
    // Another owner kind may use the name with any type.
    EXPECT_NE(KOVA_INSTANCE::find_or_create_string_trait(db, "WIDTH", ""), nullptr);
}

TEST(TraitDeclarations, DeclaredDefaultsReachTheDatabase) {
    B b;
    auto m = b.add_module("M", 0);
    auto other = b.add_module("N", 0);
    // Declaring a trait first fixes its default. Module N never gets a value and reads -1, whereas
    // a trait that is merely set, such as ELEMENT_TYPE above, reads as empty elsewhere.
    b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "DEPTH", -1);
    b.declare_string_trait(KOVA_TRAIT_OWNER::MODULE, "KIND", "plain");
    b.declare_bool_trait(KOVA_TRAIT_OWNER::MODULE, "ON", true);
    b.set_int(m, "DEPTH", 4);
    b.set_bool(m, "ON", false);
    KOVA_DEVICE dev = b.finalize();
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
// Legacy facade

using LegacyFacade = NestedDevice;

TEST_F(LegacyFacade, AttributesGridAndExtents) {
    n.b.set_grid(12, 10);
    // Attributes belong to an occurrence and not to the instance. cl/blk and hdr/blk share the
    // instance blk and still hold separate values.
    n.b.set_attributes(n.b.path({n.cl, n.blk}), 3, 4, true, false);
    n.b.set_attributes(n.b.path({n.hdr, n.blk}), 5, 6, false, true);
    n.b.set_attributes(n.b.path({n.hdr, n.blk}), 7, 8, false, true); // the last one holds
    n.b.set_blc_extent(n.block, 2, 3);
    n.b.set_placement_status(n.b.path({n.cl, n.blk}), 1);
    finish();
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();

    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(at({n.cl, n.blk}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->get_bcol(), 3);
    EXPECT_EQ(a->get_brow(), 4);
    EXPECT_TRUE(a->is_spare_row());
    EXPECT_FALSE(a->is_unrepairable_row());
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* h = legacy->get_attributes(at({n.hdr, n.blk}));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->get_bcol(), 7);
    EXPECT_EQ(h->get_brow(), 8);
    EXPECT_FALSE(h->is_spare_row());
    EXPECT_TRUE(h->is_unrepairable_row());
    // Nothing is inherited along the path: neither cl above nor sub below the block has
    // attributes, and both answer null. Callers must check before dereferencing.
    EXPECT_EQ(legacy->get_attributes(at({n.cl})), nullptr);
    EXPECT_EQ(legacy->get_attributes(at({n.cl, n.blk, n.s})), nullptr);
    EXPECT_EQ(legacy->get_attributes(UI()), nullptr);
    EXPECT_EQ(at({n.cl, n.blk}).get_placement_status(), 1);
    EXPECT_EQ(at({n.hdr, n.blk}).get_placement_status(), 0);

    using O = KOVA_ORIENTATION;
    struct CASE {
        O::VALUE o;
        uint16_t nx, ny;
    };
    // Orientations N, S, FN and FS keep the 12 by 10 grid; E, W, FE and FW swap the two counts to
    // 10 by 12.
    for (CASE c :
         {CASE{O::N, 12, 10}, CASE{O::FS, 12, 10}, CASE{O::FN, 12, 10}, CASE{O::S, 12, 10},
          CASE{O::E, 10, 12}, CASE{O::FE, 10, 12}, CASE{O::W, 10, 12}, CASE{O::FW, 10, 12}}) {
        EXPECT_EQ(legacy->get_nx(c.o), c.nx) << int(c.o);
        EXPECT_EQ(legacy->get_ny(c.o), c.ny) << int(c.o);
    }

    uint16_t x = 0, y = 0;
    legacy->get_blc_xy_extent(mod(n.block), x, y);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 3);
    // No extent was set for this module, so 1 by 1 is written over the 2 and 3 left by the
    // previous call.
    legacy->get_blc_xy_extent(mod(n.sub), x, y);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
    // Cleared so that the 1s expected below must be written by the next call and can't be left
    // over from the one before.
    x = y = 0;
    legacy->get_blc_xy_extent(nullptr, x, y);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
}

TEST_F(LegacyFacade, DeviceElementRegistrationKeepsFirstIds) {
    finish();
    KOVA_LEGACY_API* legacy = db->get_legacy_api();
    EXPECT_EQ(legacy->get_num_dev_element_id(), 0);
    // Ids are handed out densely in order of registration, and registering a known name returns
    // the id it already has.
    EXPECT_EQ(legacy->register_dev_element_type("LAB"), 0);
    EXPECT_EQ(legacy->register_dev_element_type("LAB2"), 1);
    EXPECT_EQ(legacy->register_dev_element_type("X12"), 2);
    EXPECT_EQ(legacy->register_dev_element_type("LAB"), 0);
    EXPECT_EQ(legacy->get_num_dev_element_id(), 3);
    EXPECT_EQ(legacy->get_name_for_dev_element_id(1), "LAB2");
    EXPECT_EQ(legacy->find_dev_element_id("X12"), 2);
    // Names are matched as a whole: X is only a prefix of the registered X12 and isn't found.
    EXPECT_EQ(legacy->find_dev_element_id("X"), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);

    auto f = expect_failure([&] { legacy->get_parent_dev_element_id(1); });
    EXPECT_NE(f.message.find("not set up"), std::string::npos) << f.message;
    // Parents are unavailable until this has run, as the failure above shows. It works on the
    // names registered so far: LAB2 without its digits is LAB, while X12 would need an X and so
    // remains its own parent.
    legacy->setup_hierarchical_dev_element_ids();
    EXPECT_TRUE(legacy->has_hierarchical_dev_element_ids());
    EXPECT_EQ(legacy->get_parent_dev_element_id(0), 0); // LAB
    EXPECT_EQ(legacy->get_parent_dev_element_id(1), 0); // LAB2 is an alternate of LAB
    EXPECT_EQ(legacy->get_parent_dev_element_id(2), 2); // no X registered
    legacy->register_dev_element_type("NEW");
    // Another registration invalidates the parent table, so setup has to be called again before
    // parents are asked for.
    EXPECT_FALSE(legacy->has_hierarchical_dev_element_ids());

    auto g = expect_failure([&] { legacy->get_name_for_dev_element_id(9); });
    EXPECT_EQ(g.message, "No device element with id 9");

    legacy->clear_dev_elements();
    EXPECT_EQ(legacy->get_num_dev_element_id(), 0);
    EXPECT_EQ(legacy->find_dev_element_id("LAB"), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    // Numbering restarts after a clear: LAB2 had id 1 before and gets 0 now. Ids kept from before
    // the clear no longer name the same elements.
    EXPECT_EQ(legacy->register_dev_element_type("LAB2"), 0);
}

TEST_F(LegacyFacade, BlcLookupNumbersBlockModulesInModuleOrder) {
    auto mux = n.b.add_module("MUXB", 2);
    // Has the same view type as RAM and is kept out of the numbering by this trait alone.
    n.b.set_module_trait(mux, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
    auto ram = n.b.add_module("RAM", 2);
    finish();
    KOVA_LEGACY_BLC_LOOKUP* blc = db->get_legacy_api()->get_blc_lookup();
    EXPECT_FALSE(blc->is_initialized());
    // Before init() the lookup knows no module and answers the illegal id, even for one that will
    // be numbered.
    EXPECT_EQ(blc->get_dev_element_id(mod(n.block)), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    blc->init(db, n.dev.graph.get());
    EXPECT_TRUE(blc->is_initialized());
    EXPECT_EQ(blc->get_dev_element_id(mod(n.block)), 0);
    // BLOCK gets 0 and RAM gets 1, although MUXB was added between them: an excluded module leaves
    // no gap. The view-0 equivalent of BLOCK has no id of its own.
    EXPECT_EQ(blc->get_dev_element_id(mod(ram)), 1);
    EXPECT_EQ(blc->get_dev_element_id(mod(mux)), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    EXPECT_EQ(blc->get_dev_element_id(mod(n.block0)), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    EXPECT_EQ(blc->get_dev_element_id(nullptr), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    EXPECT_EQ(blc->get_num_blc_block_dev_element_id(), 2);
    EXPECT_EQ(blc->get_name_for_dev_element_id(1), "RAM");
    // A second init starts over.
    blc->init(db, n.dev.graph.get());
    // Still 2 and not 4, so a repeated init() doesn't append to the earlier numbering.
    EXPECT_EQ(blc->get_num_blc_block_dev_element_id(), 2);
}

// ---------------------------------------------------------------------------------------
// Builder graph and URG

// Four nodes on the block's ports; edges added out of source order.
class Graphs : public NestedDevice {
  protected:
    B::NODE_REF n0, n1, n2, n3;
    KOVA_ROUTING_BUILDER_GRAPH* graph = nullptr;
    // Describes the nodes and edges and then calls finish(), so anything else a test needs must be
    // added before. The argument decides whether the database gets a template graph for the URG
    // tests.
    void build(bool primitive) {
        if (primitive)
            n.b.enable_routing_primitive();
        auto blk = n.b.path({n.cl, n.blk});
        auto hblk = n.b.path({n.hdr, n.blk});
        n0 = n.b.add_node(blk, 1);
        n1 = n.b.add_node(blk, 0, KOVA_ROUTING_BUILDER_NODE::HIPI);
        n2 = n.b.add_node(hblk, 1, KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
        n3 = n.b.add_node(n.b.path({n.orphan}), 0, KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER);
        // The third argument marks an edge as real or redundant. The edges of n0 are the first,
        // third and last added, so its fan-out order n1, n2, n3 has to survive edges of other
        // nodes in between.
        n.b.add_edge(n0, n1, true);
        n.b.add_edge(n2, n3, true);
        n.b.add_edge(n0, n2, false);
        n.b.add_edge(n1, n0, false);
        n.b.add_edge(n0, n3, true);
        finish();
        graph = n.dev.graph.get();
    }
    KOVA_ROUTING_BUILDER_NODE* node(B::NODE_REF r) const { return graph->get_node(r.id); }
};

TEST_F(Graphs, BuilderNodesStartUnsetAndKeepTheirFanoutOrder) {
    build(false);
    ASSERT_EQ(graph->get_num_nodes(), 4u);
    EXPECT_EQ(graph->get_num_edges(), 5u);
    for (KOVA_ROUTING_BUILDER_NODE* b : graph->iter_nodes(1)) {
        // Coordinates start at 65535, the largest 16-bit value, which stands for unset. A length
        // starts at 0 instead.
        EXPECT_EQ(b->get_legacy_xlow(), 65535);
        EXPECT_EQ(b->get_legacy_ylow(), 65535);
        EXPECT_EQ(b->get_legacy_z(), 65535);
        EXPECT_EQ(b->get_legacy_i(), 65535);
        EXPECT_EQ(b->get_legacy_dev_element_id(), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
        EXPECT_EQ(b->get_legacy_length(), 0);
        EXPECT_EQ(b->get_direction(), KOVA_DIRECTION_NONE);
        EXPECT_EQ(b->get_graph(), graph);
    }

    std::vector<KOVA_ROUTING_BUILDER_NODE*> all, real;
    std::vector<bool> kinds;
    // Iterates by hand because is_real() belongs to the iterator. A range-for would give the
    // target nodes and lose the kind of the edge.
    for (auto it = node(n0)->iter_all_fanout().begin(); it != node(n0)->iter_all_fanout().end();
         ++it) {
        all.push_back(*it);
        kinds.push_back(it.is_real());
    }
    for (KOVA_ROUTING_BUILDER_NODE* t : node(n0)->iter_real_fanout())
        real.push_back(t);
    EXPECT_EQ(all, (std::vector{node(n1), node(n2), node(n3)}));
    EXPECT_EQ(kinds, (std::vector<bool>{true, false, true}));
    // The redundant edge to n2 is skipped and the order of the others is kept, so three edges
    // contain two real ones.
    EXPECT_EQ(real, (std::vector{node(n1), node(n3)}));
    EXPECT_EQ(node(n0)->get_num_edges(), 3u);
    EXPECT_EQ(node(n0)->get_num_real_edges(), 2u);
    // Only a redundant edge: no real fanout at all.
    EXPECT_TRUE(node(n1)->iter_real_fanout().empty());
    EXPECT_EQ(node(n1)->get_num_edges(), 1u);
    EXPECT_TRUE(node(n3)->iter_all_fanout().empty());

    EXPECT_TRUE(node(n1)->is_hipi());
    EXPECT_FALSE(node(n1)->is_boundary());
    EXPECT_TRUE(node(n2)->is_boundary());
    EXPECT_TRUE(node(n3)->is_boundary_upper());
    // The upper boundary is a kind of its own: such a node doesn't also answer to is_boundary().
    EXPECT_FALSE(node(n3)->is_boundary());
    EXPECT_EQ(node(n2)->get_index(), 2u);
    EXPECT_EQ(node(n0)->get_unfolded_inst_port(),
              at({n.cl, n.blk}).get_unfolded_inst_port_by_index(1));
    EXPECT_EQ(node(n2)->get_name(), "hdr/blk:out");
    EXPECT_EQ(node(n3)->get_name(), "orphan:o");

    KOVA_ROUTING_BUILDER_NODE* b = node(n0);
    b->set_legacy_xlow(1);
    b->set_legacy_ylow(2);
    b->set_legacy_z(3);
    b->set_legacy_i(4);
    b->set_legacy_length(5);
    b->set_direction(KOVA_DIRECTION_LEFT);
    b->set_legacy_dev_element_id(6);
    EXPECT_EQ(b->get_legacy_debug_name(), "cl/blk:out(x=1,y=2,z=3,i=4,len=5,dir=3)");
    EXPECT_EQ(b->get_legacy_dev_element_id(), 6);
    EXPECT_EQ(node(n1)->get_legacy_xlow(), 65535); // neighbours untouched
}

TEST(BuilderNodeRange, SplitsInTheMiddleWhileLargerThanTheGrain) {
    KOVA_DEVICE dev = kova_test::chain_device(10);
    KOVA_ROUTING_BUILDER_NODE_RANGE r = dev.graph->iter_nodes(3);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(r.grainsize(), 3u);
    EXPECT_TRUE(r.is_divisible());
    // The splitting constructor takes the upper half and shrinks its argument to the lower one.
    // Ten nodes become 0 to 4 in r and 5 to 9 in upper, with the grain copied to the new part.
    KOVA_ROUTING_BUILDER_NODE_RANGE upper(r, KOVA_PAR::split());
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(upper.size(), 5u);
    EXPECT_EQ(*r.begin(), dev.graph->get_node(0));
    EXPECT_EQ(r.end(), upper.begin());
    EXPECT_EQ(*upper.begin(), dev.graph->get_node(5));
    EXPECT_EQ(upper.grainsize(), 3u);

    struct CASE {
        size_t nodes, grain;
        bool divisible;
    };
    // A range is divisible while it holds more nodes than the grain: 3 with grain 3 is not, 4 is.
    // With grain 0 a single node must still be indivisible, since splitting it would leave an
    // empty part.
    for (CASE c : {CASE{3, 3, false}, CASE{4, 3, true}, CASE{1, 0, false}, CASE{2, 0, true},
                   CASE{0, 5, false}}) {
        KOVA_DEVICE d = kova_test::chain_device(c.nodes);
        auto range = d.graph->iter_nodes(c.grain);
        EXPECT_EQ(range.is_divisible(), c.divisible) << c.nodes << " nodes, grain " << c.grain;
        EXPECT_EQ(range.empty(), c.nodes == 0);
        size_t k = 0;
        for (KOVA_ROUTING_BUILDER_NODE* b : range)
            EXPECT_EQ(b->get_index(), k++);
        EXPECT_EQ(k, c.nodes);
    }

    // An odd range splits into parts that still cover it.
    KOVA_DEVICE d = kova_test::chain_device(7);
    auto lower = d.graph->iter_nodes(1);
    KOVA_ROUTING_BUILDER_NODE_RANGE hi(lower, KOVA_PAR::split());
    // Seven nodes can't be halved evenly. What counts is that the parts meet without a gap or
    // overlap, whichever of them gets the extra node.
    EXPECT_EQ(lower.size() + hi.size(), 7u);
    EXPECT_EQ(lower.end(), hi.begin());
    EXPECT_EQ(hi.end() - lower.begin(), 7);
}

TEST_F(Graphs, UrgCopiesNodesEdgesAndBuckets) {
    build(true);
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    ASSERT_NE(urg, nullptr);
    struct LEGACY {
        uint16_t x, y, z, i;
        uint8_t len;
        KOVA_DIRECTION dir;
        unsigned short dev;
    };
    // One ordinary node, one at the 12-bit limit, one beyond it and one with the unset values.
    // Device element ids 0 and 2 are used and 1 is left out, which gives an empty bucket in the
    // middle.
    const LEGACY values[] = {
        {5, 7, 1, 2, 4, KOVA_DIRECTION_RIGHT, 0},
        {4095, 0, 0, 0, 0, KOVA_DIRECTION_NONE, 2},
        {4096 + 9, 4097, 3, 300, 1, KOVA_DIRECTION_DOWN, 0}, // x and y wrap in the handle
        {65535, 65535, 65535, 65535, 0, KOVA_DIRECTION_NONE, 0xFFFF},
    };
    // The values go into the builder graph before build_from(), because the URG copies them at
    // that point.
    for (uint32_t k = 0; k < 4; ++k) {
        KOVA_ROUTING_BUILDER_NODE* b = graph->get_node(k);
        b->set_legacy_xlow(values[k].x);
        b->set_legacy_ylow(values[k].y);
        b->set_legacy_z(values[k].z);
        b->set_legacy_i(values[k].i);
        b->set_legacy_length(values[k].len);
        b->set_direction(values[k].dir);
        b->set_legacy_dev_element_id(values[k].dev);
    }
    // Built twice: the second build replaces the first.
    urg->build_from(*graph);
    urg->build_from(*graph);
    ASSERT_EQ(urg->get_num_nodes(), 4u);
    const auto nodes = urg->iter_nodes();
    ASSERT_EQ(nodes.size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        const KOVA_ROUTING::NODE& u = nodes[k];
        const LEGACY& v = values[k];
        SCOPED_TRACE(k);
        EXPECT_TRUE(u.is_valid());
        // The handle word keeps x in bits 1 to 12 and y in bits 13 to 24. Node 2 has x = 4105, of
        // which the handle keeps 9, while get_legacy_xlow() below still answers 4105 from the node
        // record. Exact coordinates must come from the graph.
        EXPECT_EQ((u.get_word() >> 1) & 0xFFF, v.x & 0xFFFu);
        EXPECT_EQ((u.get_word() >> 13) & 0xFFF, v.y & 0xFFFu);
        EXPECT_EQ(u.get_index(), k);
        EXPECT_EQ(u, urg->get_node(k));
        EXPECT_EQ(urg->get_legacy_xlow(u), v.x);
        EXPECT_EQ(urg->get_legacy_ylow(u), v.y);
        EXPECT_EQ(urg->get_legacy_z(u), v.z);
        EXPECT_EQ(urg->get_legacy_i(u), v.i);
        EXPECT_EQ(urg->get_legacy_length(u), v.len);
        EXPECT_EQ(urg->get_direction(u), v.dir);
        EXPECT_EQ(urg->get_legacy_dev_element_id(u), v.dev);
        EXPECT_EQ(urg->is_boundary(u), graph->get_node(k)->is_boundary());
        EXPECT_EQ(urg->is_hipi(u), graph->get_node(k)->is_hipi());
        EXPECT_EQ(urg->get_unfolded_inst_port(u), graph->get_node(k)->get_unfolded_inst_port());
        EXPECT_EQ(u.get_name(), graph->get_node(k)->get_name());
    }
    EXPECT_FALSE(KOVA_ROUTING::NODE().is_valid());

    // Fan-out as in the builder graph; fan-in is its mirror, sources in graph order.
    for (uint32_t k = 0; k < 4; ++k) {
        std::vector<std::pair<uint32_t, bool>> expected, fanout;
        auto* b = graph->get_node(k);
        // Uses the iterator directly again to pair each target with its kind. The resulting list
        // is compared as a whole, so the order of the URG's fan-out is checked too.
        for (auto it = b->iter_all_fanout().begin(); it != b->iter_all_fanout().end(); ++it)
            expected.emplace_back((*it)->get_index(), it.is_real());
        for (const KOVA_ROUTING::EDGE& e : nodes[k].iter_all_fanout()) {
            EXPECT_EQ(e.get_from(), nodes[k]);
            fanout.emplace_back(e.get_to().get_index(), e.is_real());
        }
        EXPECT_EQ(fanout, expected) << k;
        EXPECT_EQ(nodes[k].get_num_edges(), b->get_num_edges());
        EXPECT_EQ(nodes[k].get_num_real_edges(), b->get_num_real_edges());
    }
    auto fanin = [&](uint32_t k) {
        std::vector<std::pair<uint32_t, bool>> out;
        for (const KOVA_ROUTING::EDGE& e : nodes[k].iter_all_fanin()) {
            EXPECT_EQ(e.get_to(), nodes[k]);
            out.emplace_back(e.get_from().get_index(), e.is_real());
        }
        return out;
    };
    using FI = std::vector<std::pair<uint32_t, bool>>;
    EXPECT_EQ(fanin(0), (FI{{1, false}}));
    EXPECT_EQ(fanin(1), (FI{{0, true}}));
    EXPECT_EQ(fanin(2), (FI{{0, false}}));
    // The edge from node 2 was added before the one from node 0, yet node 0 comes first: fan-in is
    // ordered by source and not by when the edge was added.
    EXPECT_EQ(fanin(3), (FI{{0, true}, {2, true}}));

    auto bucket = [&](unsigned short id) {
        std::vector<uint32_t> out;
        for (const KOVA_ROUTING::NODE& u : urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(id)))
            out.push_back(u.get_index());
        return out;
    };
    // Nodes 0 and 2 share id 0 and appear in graph order. Id 1 lies between used ids, 3 is past
    // the largest, and 0xFFFF is carried by node 3 but has no bucket; each of these gives an empty
    // range.
    EXPECT_EQ(bucket(0), (std::vector<uint32_t>{0, 2}));
    EXPECT_TRUE(bucket(1).empty());
    EXPECT_EQ(bucket(2), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(bucket(3).empty());
    EXPECT_TRUE(bucket(0xFFFF).empty());

    // Test support writes reach the node record.
    urg->set_legacy_i(nodes[1], 77);
    urg->set_legacy_dev_element_id(nodes[1], 5);
    EXPECT_EQ(urg->get_legacy_i(nodes[1]), 77);
    EXPECT_EQ(urg->get_legacy_dev_element_id(nodes[1]), 5);

    auto f = expect_failure([&] { urg->get_node(4); });
    EXPECT_EQ(f.condition, "index < m_nodes.size()");
}

TEST_F(Graphs, UrgOfAnUnaugmentedGraphHasNoBuckets) {
    build(true);
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    urg->build_from(*graph);
    EXPECT_EQ(urg->get_num_nodes(), 4u);
    // No device element id has been assigned before build_from(), so the nodes belong to no
    // bucket, although plain iteration still finds all four.
    EXPECT_TRUE(urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(0)).empty());
    for (const KOVA_ROUTING::NODE& u : urg->iter_nodes()) {
        EXPECT_TRUE(u.is_valid());
        // The unset 65535 is cut to its low 12 bits, giving 4095. A real coordinate of 4095 looks
        // the same in a handle, so get_x() can't tell whether a node was placed.
        EXPECT_EQ(u.get_x(), 0xFFF);
        EXPECT_EQ(u.get_y(), 0xFFF);
    }
}

// ---------------------------------------------------------------------------------------
// Routing primitive

using RoutingPrimitive = NestedDevice;

TEST_F(RoutingPrimitive, AttachmentsHoldOnEquivalentModules) {
    auto block_out = n.b.port_of(n.block, 1);
    auto block0_in = n.b.port_of(n.block0, 0);
    auto h4 = n.b.add_wire_type("H4", 4, KOVA_DIRECTION_RIGHT);
    auto v2 = n.b.add_wire_type("V2", 2, KOVA_DIRECTION_UP, 1);
    auto lim = n.b.add_wire_type("LIM", 0, KOVA_DIRECTION_LEFT);
    n.b.attach_wire_type(block_out, h4);
    n.b.attach_wire_type(block0_in, v2);
    n.b.attach_wire_type(n.b.port_of(n.block, 0), lim); // its own attachment wins on BLOCK
    n.b.set_hipi_type(block_out, 2);
    n.b.set_insert_node(block0_in);
    // Mux 0 carries flags 1 and isn't always skipped. The one below on CLUSTER is always skipped,
    // except for the instance named as an exception.
    auto mux = n.b.add_mux(n.plain, false, 1);
    auto skip = n.b.add_mux(n.cluster, true);
    n.b.add_arc(mux, n.b.port_of(n.plain, 0), n.b.port_of(n.plain, 0));
    n.b.add_skip_exception(skip, n.blk);
    n.b.set_skip_path_pattern("^skip_.*");
    finish();
    // Nothing calls enable_routing_primitive() here; describing wire types and muxes is enough to
    // get the template graph.
    ASSERT_NE(db->get_routing_template_graph(), nullptr);
    const KOVA_ROUTING_PRIMITIVE* prim = db->get_routing_template_graph()->get_routing_primitive();
    auto port = [&](B::MODULE_REF m, size_t k) { return mod(m)->get_port_by_index(k); };
    // Maps a missing wire type to "-", so that the expectations below can compare plain strings
    // and never dereference null.
    auto type_of = [&](const KOVA_PORT* p) {
        const KOVA_WIRE_TYPE* w = prim->find_wire_type(p);
        return w ? w->get_type() : std::string("-");
    };
    // An attachment on one view answers for the port with the same index on its equivalents: H4
    // was attached to BLOCK and shows up on views 0 and 1. A port's own attachment comes first,
    // which is why port 0 of BLOCK is LIM while views 0 and 1 report V2.
    EXPECT_EQ(type_of(port(n.block, 1)), "H4");
    EXPECT_EQ(type_of(port(n.block0, 1)), "H4");
    EXPECT_EQ(type_of(port(n.block1, 1)), "H4");
    EXPECT_EQ(type_of(port(n.block0, 0)), "V2");
    EXPECT_EQ(type_of(port(n.block1, 0)), "V2");
    EXPECT_EQ(type_of(port(n.block, 0)), "LIM");
    EXPECT_EQ(type_of(port(n.sub, 0)), "-");
    EXPECT_EQ(type_of(nullptr), "-");
    const KOVA_WIRE_TYPE* w = prim->find_wire_type(port(n.block0, 0));
    EXPECT_EQ(w->get_length(), 2);
    EXPECT_EQ(w->get_direction(), KOVA_DIRECTION_UP);
    EXPECT_EQ(w->get_hipi_type(), 1);

    // By unfolded inst port: the port of the instance's master.
    UI blk = at({n.cl, n.blk});
    EXPECT_EQ(prim->find_wire_type(blk.get_unfolded_inst_port_by_index(1))->get_type(), "H4");
    EXPECT_EQ(prim->find_wire_type(blk.get_unfolded_inst_port_by_index(0))->get_type(), "LIM");
    EXPECT_EQ(prim->find_wire_type(KOVA_UNFOLDED_INST_PORT()), nullptr);

    // Lists the three attachments as they were made, in order and keyed by module and port. The
    // equivalents that inherit a wire type aren't listed, so this can't replace find_wire_type().
    ASSERT_EQ(prim->iter_wire_types().size(), 3u);
    EXPECT_EQ(prim->iter_wire_types()[1].first.first, mod(n.block0));
    EXPECT_EQ(prim->iter_wire_types()[1].first.second, port(n.block0, 0));
    EXPECT_EQ(prim->iter_wire_types()[1].second->get_type(), "V2");

    // This value was set on the port itself, on the view-2 module, and reaches view 0 through the
    // group. It is separate from the type stored in the wire type, which is 1 for V2.
    EXPECT_EQ(prim->get_hipi_type(port(n.block0, 1)), 2);
    EXPECT_EQ(prim->get_hipi_type(port(n.block, 0)), 0);
    EXPECT_EQ(prim->get_hipi_type(nullptr), 0);
    EXPECT_TRUE(prim->is_insert_node(port(n.block, 0)));
    EXPECT_TRUE(prim->is_insert_node(port(n.block1, 0)));
    EXPECT_FALSE(prim->is_insert_node(port(n.block, 1)));
    // The rank used when the device doesn't choose one: view 0 first, then view 2.
    EXPECT_EQ(prim->get_view_type_rank(), (KOVA_VIEW_TYPE_RANK{0, 2}));
    EXPECT_EQ(prim->get_non_template_mux_skip_path_inst_name_pattern(), "^skip_.*");

    ASSERT_EQ(prim->iter_routing_muxes().size(), 2u);
    const KOVA_ROUTING_MUX* m = prim->iter_routing_muxes()[0];
    EXPECT_EQ(m->get_module(), mod(n.plain));
    EXPECT_EQ(m->get_flags(), 1u);
    EXPECT_FALSE(m->is_always_skip());
    ASSERT_EQ(m->iter_routing_arcs().size(), 1u);
    EXPECT_EQ(m->iter_routing_arcs()[0]->get_parent(), m);
    // The primitive also keeps a flat list of arcs, which must hold the same single arc as the
    // mux.
    EXPECT_EQ(prim->iter_routing_arcs().size(), 1u);
    EXPECT_TRUE(prim->iter_routing_muxes()[1]->is_always_skip());
    EXPECT_TRUE(prim->iter_routing_muxes()[1]->has_skip_exception_instance(inst(n.blk)));
    EXPECT_FALSE(prim->iter_routing_muxes()[1]->has_skip_exception_instance(inst(n.cl)));

    // The cache answers per module what the primitive keeps as one list. Modules without muxes
    // give an empty list, and so does a cache built on a null database.
    KOVA_DB_ROUTING_PRIMITIVE_CACHE cache(db);
    EXPECT_TRUE(cache.has_routing_muxes(mod(n.plain)));
    EXPECT_FALSE(cache.has_routing_muxes(mod(n.block)));
    EXPECT_EQ(cache.iter_routing_muxes(mod(n.cluster)), std::vector{prim->iter_routing_muxes()[1]});
    EXPECT_TRUE(cache.iter_routing_muxes(mod(n.block)).empty());
    EXPECT_TRUE(KOVA_DB_ROUTING_PRIMITIVE_CACHE(nullptr).iter_routing_muxes(mod(n.plain)).empty());
}

TEST_F(RoutingPrimitive, ViewRankIsTheDevicesChoice) {
    // Replaces the default rank {0, 2} as a whole; the given view types aren't appended to it.
    n.b.set_primitive_view_rank({2});
    finish();
    EXPECT_EQ(db->get_routing_template_graph()->get_routing_primitive()->get_view_type_rank(),
              (KOVA_VIEW_TYPE_RANK{2}));
}

// ---------------------------------------------------------------------------------------
// Device builder refusals

TEST(DeviceBuilderErrors, BadDescriptionsAreRefusedWithTheirPlace) {
    // One refusal: act must throw KOVA_DEVICE_ERROR, and each string in expected must occur
    // somewhere in its message. Matching parts leaves the wording between them free to change.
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
             // BLOCK has ports 0 and 1, so 2 is the first bad index. It is refused by add_node
             // itself, before any finalize().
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
             // The first set creates KIND as an int trait, and the second call then clashes with
             // that type.
             n.b.set_int(n.sub, "KIND", 1);
             n.b.set_string(n.sub, "KIND", "x");
         },
         {"module trait KIND is a int trait, not a string trait"}},
        {"node on the top",
         [](NS& n) { n.b.add_node(B::PATH_REF{}, 0); },
         {"a graph node needs the path of an instance"}},
        {"instance cycle",
         [](NS& n) {
             // CLUSTER holds blk, whose BLOCK holds sub, so putting CLUSTER into SUB closes a
             // loop. No single step is wrong by itself, and the loop is reported by finalize().
             n.b.add_instance(n.sub, "loop", n.cluster);
             n.b.finalize();
         },
         {"instantiates itself"}},
        {"cycle through an equivalent view",
         [](NS& n) {
             // block0 and BLOCK are different modules of one group. The check has to follow
             // equivalents, because unfolding can switch from one view to the other.
             n.b.add_instance(n.block0, "self", n.block);
             n.b.finalize();
         },
         {"module BLOCK instantiates itself"}},
        {"path not starting in a top module",
         [](NS& n) {
             // The ref itself is known, so path() accepts it. Whether a path fits the hierarchy is
             // reported at finalize(), unlike an unknown ref, which path() refuses at once.
             n.b.path({n.blk});
             n.b.finalize();
         },
         {"path blk", "does not lie in a top module"}},
        {"path skipping a level",
         [](NS& n) {
             // The instance s lies in BLOCK and not in CLUSTER, so the path lacks blk between the
             // two.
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
        // A new device for each case, since an act may finalise its builder or leave a half-made
        // change behind.
        kova_test::NESTED n;
        try {
            c.act(n);
            // Reached when nothing was thrown. It records the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << "accepted";
        } catch (const KOVA_DEVICE_ERROR& e) {
            for (const std::string& part : c.expected)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

TEST(DeviceBuilderErrors, PathsThroughEquivalentViewsAreAccepted) {
    // blk's master is BLOCK of view 2; an instance placed in its view-0 equivalent lies in a
    // view of that module.
    kova_test::NESTED n;
    // The instance exists in view 0 alone, while the master of blk is the view-2 module. The path
    // is valid because both belong to one group, which is the counterpart to the refused path that
    // skips a level.
    auto inner = n.b.add_instance(n.block0, "inner", n.leaf);
    auto p = n.b.path({n.cl, n.blk, inner});
    n.b.add_node(p, 0);
    KOVA_DEVICE dev = n.b.finalize();
    EXPECT_EQ(dev.graph->get_node(0)->get_name(), "cl/blk/inner:o");
    // The IP root is still found above an instance that was reached through an equivalent view.
    EXPECT_EQ(dev.graph->get_node(0)
                  ->get_unfolded_inst_port()
                  .get_unfolded_instance()
                  .get_ip_root_instance()
                  .get_name(),
              "cl/blk");
}

} // namespace
