// The unfolded hierarchy: interned paths, parents and IP roots, names, relative paths, unfolded
// ports and nets, hashing, concurrent interning, and interning many paths at once.
#include "kova_db/kova_db.h"
#include "kova_par/kova_par.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <tuple>
#include <unordered_set>

namespace {

using B = KOVA_DEVICE_BUILDER;
using UI = KOVA_UNFOLDED_INSTANCE;
using kova_test::NestedDevice;

using UnfoldedHierarchy = NestedDevice;

TEST_F(UnfoldedHierarchy, InterningGivesOneHandlePerPath) {
    finish();
    UI sub = at({n.cl, n.blk, n.s});
    // The count is read once the path exists, so interning the same path again must leave it
    // unchanged.
    size_t occurrences = db->get_num_occurrences();
    // Builds the path one step at a time from the default handle, which stands for the top as a
    // parent; each result is the parent of the next call.
    UI again = db->intern(db->intern(db->intern(UI(), inst(n.cl)), inst(n.blk)), inst(n.s));
    EXPECT_EQ(sub, again);
    EXPECT_EQ(std::hash<UI>()(sub), std::hash<UI>()(again));
    EXPECT_EQ(db->get_num_occurrences(), occurrences);

    // The same instance on another path, and another instance on the same parent, differ.
    std::vector<UI> distinct = {
        at({n.cl}),    at({n.cl, n.blk}), sub, at({n.cl, n.blk, n.pl}), at({n.hdr, n.blk, n.s}),
        at({n.orphan})};
    // The set keeps its full size only if no two of the six handles compare equal.
    std::unordered_set<UI> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    for (const UI& u : distinct)
        EXPECT_FALSE(u.empty());

    // The default handle is empty but still usable: every query below answers with an empty or
    // zero value instead of failing.
    UI none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_EQ(none, db->intern_path({}));
    // A null instance gives the empty handle even under a real parent; it does not give back that
    // parent.
    EXPECT_EQ(none, db->intern(sub, nullptr));
    EXPECT_EQ(none.get_instance(), nullptr);
    EXPECT_TRUE(none.get_parent().empty());
    EXPECT_TRUE(none.get_ip_root_instance().empty());
    EXPECT_TRUE(none.get_module().empty());
    EXPECT_EQ(none.get_name(), "");
    EXPECT_EQ(none.get_depth(), 0u);
    EXPECT_EQ(set.count(none), 0u);
}

// Finding an occurrence answers the interned handle, or the empty one, and never interns.
TEST_F(UnfoldedHierarchy, FindingAnOccurrenceNeverInterns) {
    finish();
    const UI blk = at({n.cl, n.blk});
    const size_t occurrences = db->get_num_occurrences();
    EXPECT_TRUE(db->find(blk, inst(n.pl)).empty()) << "not interned yet";
    EXPECT_EQ(db->get_num_occurrences(), occurrences) << "nothing interned";
    const UI interned = db->intern(blk, inst(n.pl));
    EXPECT_EQ(db->get_num_occurrences(), occurrences + 1);
    EXPECT_EQ(db->find(blk, inst(n.pl)), interned);
    EXPECT_EQ(blk.get_module().find_unfolding_of_instance(inst(n.pl)), interned);
    EXPECT_EQ(db->find(blk, nullptr), UI());
    // An instance that is not a child of the parent has no occurrence there.
    const size_t after = db->get_num_occurrences();
    EXPECT_TRUE(db->find(blk, inst(n.orphan)).empty());
    EXPECT_EQ(db->get_num_occurrences(), after);
}

TEST_F(UnfoldedHierarchy, ParentAndIpRootAreThoseOfThePath) {
    auto lone = n.b.add_instance(n.top, "lone", n.sub);  // an IP root on its own
    auto alt = n.b.add_instance(n.top, "alt", n.block0); // IP root through its group
    finish();
    // Each case pairs a path with the path of its expected IP root; an empty ip_root means that
    // none is found on the way.
    struct CASE {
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
    // Every path in the table has at least one instance, which the shortened path and the back()
    // calls below rely on.
    for (const CASE& c : cases) {
        UI u = at(c.path);
        SCOPED_TRACE(u.get_name());
        // For an empty ip_root the right side is the handle of the empty path, so the same
        // comparison also covers the cases without an IP root.
        EXPECT_EQ(u.get_ip_root_instance(), at(c.ip_root));
        EXPECT_EQ(u.get_depth(), c.path.size());
        // The parent is the module of the path one shorter, at that occurrence.
        std::vector<B::INSTANCE_REF> up(c.path.begin(), c.path.end() - 1);
        KOVA_UNFOLDED_MODULE parent = u.get_parent();
        // For a path of one instance `up` is empty, and the occurrence of the empty handle must
        // then be that of the top.
        EXPECT_EQ(parent.get_occurrence(), at(up).get_occurrence());
        EXPECT_EQ(parent.get_module(), inst(c.path.back())->get_parent());
        EXPECT_EQ(u.get_instance(), inst(c.path.back()));
    }
    // An instance directly under the top has the top module as its parent, whereas the empty
    // handle has an empty parent.
    EXPECT_EQ(at({n.cl}).get_parent(), top());

    auto names = [](const std::vector<UI>& v) {
        std::vector<std::string> out;
        for (const UI& u : v)
            out.push_back(u.get_name());
        return out;
    };
    // The lists are compared as vectors, so the order of iteration is checked along with the
    // contents.
    EXPECT_EQ(names(db->iter_ip_root_instances(false)),
              (std::vector<std::string>{"cl/blk", "hdr/blk", "lone", "alt"}));
    // With true, hdr/blk drops out: it ends in the same blk instance as cl/blk, which comes before
    // it.
    EXPECT_EQ(names(db->iter_ip_root_instances(true)),
              (std::vector<std::string>{"cl/blk", "lone", "alt"}));
}

TEST_F(UnfoldedHierarchy, NamesFollowTheStyle) {
    finish();
    UI sub = at({n.cl, n.blk, n.s});
    EXPECT_EQ(sub.get_name(), "cl/blk/sub");
    // The style is passed per call, so the same handle gives either form and the default names
    // stay as they were.
    KOVA_NAME_STYLE dots;
    dots.hierarchy_separator = '.';
    dots.port_separator = '@';
    EXPECT_EQ(sub.get_name(dots), "cl.blk.sub");
    EXPECT_EQ(sub.get_unfolded_inst_port_by_index(0).get_name(), "cl/blk/sub:a");
    EXPECT_EQ(sub.get_unfolded_inst_port_by_index(0).get_name(dots), "cl.blk.sub@a");
    // The instance has a single port, so index 1 is past the end; that yields an empty handle with
    // an empty name, not a failure.
    EXPECT_TRUE(sub.get_unfolded_inst_port_by_index(1).empty());
    EXPECT_EQ(sub.get_unfolded_inst_port_by_index(1).get_name(), "");

    // A module handle is named after the path that leads to it, not after the module, so it reads
    // the same as its instance.
    KOVA_UNFOLDED_MODULE blk = at({n.cl, n.blk}).get_module();
    EXPECT_EQ(blk.get_name(), "cl/blk");
    EXPECT_EQ(blk.get_unfolded_port_by_index(1).get_name(), "cl/blk:out");
    EXPECT_TRUE(blk.get_unfolded_port_by_index(2).empty());
    // The top has no path to print, so here the name of the module itself is used.
    EXPECT_EQ(top().get_name(), "top");
    EXPECT_TRUE(KOVA_UNFOLDED_MODULE().get_unfolded_port_by_index(0).empty());
}

TEST_F(UnfoldedHierarchy, RelativePathsRoundTrip) {
    finish();
    KOVA_UNFOLDED_MODULE sub = at({n.cl, n.blk, n.s}).get_module();
    KOVA_UNFOLDED_MODULE blk = at({n.cl, n.blk}).get_module();
    // The path runs from the top downwards and includes the module's own instance as its last
    // entry.
    EXPECT_EQ(sub.get_unfolding_path(),
              (std::vector<KOVA_INSTANCE*>{inst(n.cl), inst(n.blk), inst(n.s)}));
    EXPECT_TRUE(top().get_unfolding_path().empty());

    KOVA_RELATIVE_PATH down({inst(n.cl), inst(n.blk), inst(n.s)});
    // Adding a relative path descends from the module on the left, and subtracting an ancestor
    // gives back the path that was added.
    EXPECT_EQ(top() + down, sub);
    EXPECT_EQ((top() + down).get_module(), mod(n.sub));
    EXPECT_EQ(sub - top(), down);
    // The relative path starts below the ancestor, so only the last instance remains of the three.
    EXPECT_EQ(sub - blk, KOVA_RELATIVE_PATH({inst(n.s)}));
    // An empty result is also what an unrelated module gives below, so emptiness alone does not
    // show that two modules are the same.
    EXPECT_TRUE((sub - sub).empty());
    EXPECT_EQ(sub + KOVA_RELATIVE_PATH(), sub);
    // An unrelated module is no ancestor.
    EXPECT_TRUE((sub - at({n.hdr, n.blk}).get_module()).empty());
    // Subtraction works only from a descendant to its ancestor; with the operands swapped there is
    // no path upwards.
    EXPECT_TRUE((blk - sub).empty());
    // The second argument is appended to the instances of the first; a null one adds nothing,
    // which leaves the size at 1 in the next line.
    EXPECT_EQ(KOVA_RELATIVE_PATH::create({inst(n.cl), inst(n.blk)}, inst(n.s)), down);
    EXPECT_EQ(KOVA_RELATIVE_PATH::create({inst(n.cl)}, nullptr).size(), 1u);

    // Every ancestor on every path: ancestor + (module - ancestor) is the module.
    for (auto path : {std::vector{n.cl, n.blk, n.s}, std::vector{n.hdr, n.blk, n.pl}}) {
        std::vector<const KOVA_INSTANCE*> v;
        for (auto r : path)
            v.push_back(inst(r));
        KOVA_UNFOLDED_MODULE m = db->intern_path(v).get_module();
        // The bound is inclusive: k = 0 starts from the top and k = 3 from the module itself, so
        // the relative sizes run 3, 2, 1, 0.
        for (size_t k = 0; k <= v.size(); ++k) {
            std::vector<const KOVA_INSTANCE*> prefix(v.begin(), v.begin() + k);
            // The prefix for k = 0 is empty, and interning it would give the empty handle, whose
            // module is empty and not the top; hence the separate case.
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
    // A rank lists views in order of preference: {0, 2} settles on view 0 and {1} on view 1, while
    // {3} gives the same block as an empty rank.
    for (const CASE& c :
         {CASE{{0, 2}, n.block0}, CASE{{1}, n.block1}, CASE{{3}, n.block}, CASE{{}, n.block}}) {
        KOVA_UNFOLDED_PORT p = blk_out.get_unfolded_port(c.rank);
        // The port is matched by index, so index 1 must name the corresponding port on each view
        // of the block.
        EXPECT_EQ(p.get_port(), mod(c.module)->get_port_by_index(1));
        EXPECT_EQ(p.get_parent().get_occurrence(), blk.get_occurrence());
        EXPECT_EQ(p.get_name(), "cl/blk:out");
    }
    EXPECT_TRUE(KOVA_UNFOLDED_INST_PORT().get_unfolded_port({0}).empty());

    // Outside: the inst port's net in the parent occurrence; inside: the port's net.
    KOVA_UNFOLDED_NET outside = blk_in.get_unfolded_net();
    // The assertion stops the test here, because get_net() on an empty handle would leave nothing
    // to ask for a name.
    ASSERT_FALSE(outside.empty());
    EXPECT_EQ(outside.get_net()->get_name(), "cn");
    // The net outside belongs to the module that contains blk, so its occurrence is one level up,
    // at cl.
    EXPECT_EQ(outside.get_occurrence(), at({n.cl}).get_occurrence());
    // Going through the port crosses into the block, so the net found is one of the block's own
    // and carries the occurrence of blk itself.
    KOVA_UNFOLDED_NET inside = blk_in.get_unfolded_port({2}).get_unfolded_net();
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(inside.get_net()->get_name(), "bn");
    EXPECT_EQ(inside.get_occurrence(), blk.get_occurrence());
    // An inst port without a connection in the parent gives an empty net.
    EXPECT_TRUE(blk_out.get_unfolded_net().empty());
    EXPECT_TRUE(blk_in.get_unfolded_port({0}).get_unfolded_net().empty()); // view 0 has no net
    // The orphan instance sits directly in the top, so its outside net must carry occurrence 0,
    // that of the top.
    KOVA_UNFOLDED_NET at_top = at({n.orphan}).get_unfolded_inst_port_by_index(0).get_unfolded_net();
    ASSERT_FALSE(at_top.empty());
    EXPECT_EQ(at_top.get_net()->get_name(), "tn");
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
    // Equality is not enough for the unordered sets below: equal handles must also hash alike, or
    // duplicates would land in different buckets.
    EXPECT_EQ(std::hash<KOVA_UNFOLDED_INST_PORT>()(ip(a, 1)),
              std::hash<KOVA_UNFOLDED_INST_PORT>()(ip(at({n.cl, n.blk}), 1)));
    EXPECT_EQ(a.get_module(), at({n.cl, n.blk}).get_module());
    EXPECT_EQ(std::hash<KOVA_UNFOLDED_MODULE>()(a.get_module()),
              std::hash<KOVA_UNFOLDED_MODULE>()(at({n.cl, n.blk}).get_module()));
    // The same port is reached by two routes, from the inst port through a rank and from the
    // module by index, and both must hash the same.
    EXPECT_EQ(std::hash<KOVA_UNFOLDED_PORT>()(ip(a, 0).get_unfolded_port({2})),
              std::hash<KOVA_UNFOLDED_PORT>()(a.get_module().get_unfolded_port_by_index(0)));
    // Same object, other occurrence; same occurrence, other object or view.
    EXPECT_NE(ip(a, 1), ip(b, 1));
    EXPECT_NE(ip(a, 1), ip(a, 0));
    EXPECT_NE(a.get_module(), b.get_module());
    // Both handles share one occurrence and differ only in the view of the module, so the
    // occurrence alone cannot decide equality.
    EXPECT_NE(a.get_module(), a.get_module(0));
    EXPECT_NE(ip(a, 1).get_unfolded_port({0}), ip(a, 1).get_unfolded_port({2}));

    // Five entries with ip(a, 1) given twice leave four.
    std::unordered_set<KOVA_UNFOLDED_INST_PORT> ips{ip(a, 0), ip(a, 1), ip(b, 0), ip(b, 1),
                                                    ip(a, 1)};
    EXPECT_EQ(ips.size(), 4u);
    // The first and last entries are the same port; the one on view 0 counts separately although
    // its occurrence is the same, which leaves three.
    std::unordered_set<KOVA_UNFOLDED_PORT> ports{a.get_module().get_unfolded_port_by_index(0),
                                                 b.get_module().get_unfolded_port_by_index(0),
                                                 a.get_module(0).get_unfolded_port_by_index(0),
                                                 a.get_module().get_unfolded_port_by_index(0)};
    EXPECT_EQ(ports.size(), 3u);

    // Empty states: a null object is empty, whatever its occurrence.
    EXPECT_TRUE(KOVA_UNFOLDED_INST_PORT(a, nullptr).empty());
    // A real occurrence with a null object must equal the default handle, so the leftover
    // occurrence may not take part in the comparison.
    EXPECT_EQ(KOVA_UNFOLDED_INST_PORT(a, nullptr), KOVA_UNFOLDED_INST_PORT());
    EXPECT_EQ(KOVA_UNFOLDED_PORT(a.get_module(), nullptr), KOVA_UNFOLDED_PORT());
    EXPECT_EQ(KOVA_UNFOLDED_MODULE(db, a.get_occurrence(), nullptr), KOVA_UNFOLDED_MODULE());
}

TEST(UnfoldedInterning, DeclaredPathsAreTheOccurrences) {
    // One parent with many children (they share runs of index slots), many parents with a few,
    // and paths declared out of hierarchy order: looking any of them up again interns nothing,
    // and a graph node's unfolded instance is the one its path names.
    constexpr uint32_t WIDE = 3000, ROWS = 500, CELLS = 5;
    B b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    auto row = b.add_module("ROW", 0);
    auto cell = b.add_module("CELL", 0);
    b.add_port(cell, "o", KOVA_PORT_DIRECTION::OUTPUT);
    auto wide = b.add_module("WIDE", 0);
    std::vector<B::INSTANCE_REF> rows, cells, many;
    for (uint32_t k = 0; k < ROWS; ++k)
        rows.push_back(b.add_instance(top, 'r' + std::to_string(k), row));
    // The five cells are added to the ROW module once, yet every one of the 500 row instances
    // gives them occurrences of their own: 2500 in all.
    for (uint32_t j = 0; j < CELLS; ++j)
        cells.push_back(b.add_instance(row, 'c' + std::to_string(j), cell));
    auto w = b.add_instance(top, "w", wide);
    for (uint32_t j = 0; j < WIDE; ++j)
        many.push_back(b.add_instance(wide, 'm' + std::to_string(j), cell));
    std::vector<std::pair<std::vector<B::INSTANCE_REF>, B::NODE_REF>> declared;
    // The test comes before the decrement, so j runs from 2999 down to 0 and the unsigned counter
    // does not wrap inside the body.
    for (uint32_t j = WIDE; j-- > 0;)
        declared.push_back({{w, many[j]}, {}});
    // 7 and 500 share no factor, so k * 7 modulo 500 visits each row exactly once but out of
    // order; k = 72, for instance, gives 504 % 500 = row 4.
    for (uint32_t k = 0; k < ROWS; ++k)
        for (uint32_t j = 0; j < CELLS; ++j)
            declared.push_back({{rows[(k * 7) % ROWS], cells[j]}, {}});
    // Fills in the node references left blank above, so that each path stays paired with the node
    // declared on it.
    for (auto& [insts, node] : declared)
        node = b.add_node(b.path(insts), 0);
    KOVA_DEVICE dev = b.finalize();
    // A plain pointer into the device, so dev has to outlive every use of db and of the handles
    // made from it.
    const KOVA_DB* db = dev.db.get();
    // Taken after finalize and before any lookup, so a path that had not been recorded would show
    // up as growth.
    const size_t occurrences = db->get_num_occurrences();
    for (const auto& [insts, node] : declared) {
        std::vector<const KOVA_INSTANCE*> path;
        for (B::INSTANCE_REF i : insts)
            path.push_back(db->get_instance(i.id));
        const UI u = db->intern_path(path);
        ASSERT_EQ(u,
                  dev.graph->get_node(node.id)->get_unfolded_inst_port().get_unfolded_instance());
        ASSERT_EQ(u.get_instance(), path.back());
        ASSERT_EQ(u.get_depth(), 2u);
    }
    EXPECT_EQ(db->get_num_occurrences(), occurrences);
    // The top, 500 rows, w, 500 * 5 row cells and 3000 wide cells: 6002 occurrences.
    EXPECT_EQ(occurrences, 1 + ROWS + 1 + ROWS * CELLS + WIDE);
}

// A device of `rows` IP-root rows of `cells` cells each, none of them interned by the build.
struct IP_ROWS {
    KOVA_DEVICE dev;
    std::vector<B::INSTANCE_REF> rows, cells;
    IP_ROWS(uint32_t num_rows, uint32_t num_cells) {
        B b;
        auto top = b.add_module("top", 4);
        b.set_top(top);
        auto row = b.add_module("ROW", 2);
        b.set_module_trait(row, KOVA_MODULE::TRAIT_IP_ROOT);
        auto cell = b.add_module("CELL", 0);
        for (uint32_t k = 0; k < num_rows; ++k)
            rows.push_back(b.add_instance(top, 'r' + std::to_string(k), row));
        for (uint32_t j = 0; j < num_cells; ++j)
            cells.push_back(b.add_instance(row, 'c' + std::to_string(j), cell));
        dev = b.finalize();
    }
};

TEST(UnfoldedInterning, ConcurrentInterningAgreesOnEveryHandle) {
    // 300 IP-root rows of 250 cells: the 75000 cell occurrences (more than one chunk of the
    // occurrence table) are interned for the first time by 8 threads at once.
    constexpr uint32_t ROWS = 300, CELLS = 250, THREADS = 8;
    const IP_ROWS d(ROWS, CELLS);
    const std::vector<B::INSTANCE_REF>& rows = d.rows;
    const std::vector<B::INSTANCE_REF>& cells = d.cells;
    const KOVA_DB* db = d.dev.db.get();
    const size_t before = db->get_num_occurrences();

    std::vector<std::vector<UI>> seen(THREADS, std::vector<UI>(ROWS * CELLS));
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t step = 0; step < ROWS; ++step) {
                uint32_t k = (step + t * 37) % ROWS;
                UI r = db->intern(UI(), db->get_instance(rows[k].id));
                for (uint32_t j = 0; j < CELLS; ++j)
                    seen[t][k * CELLS + j] = db->intern(r, db->get_instance(cells[j].id));
            }
        });
    }
    for (auto& th : threads)
        th.join();

    EXPECT_EQ(db->get_num_occurrences(), before + ROWS * CELLS);
    for (uint32_t t = 1; t < THREADS; ++t)
        EXPECT_TRUE(seen[t] == seen[0]) << "thread " << t;
    std::unordered_set<UI> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), size_t{ROWS} * CELLS);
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

// A device for interning many paths at once: ROWS rows (IP roots when `ip_rows`) of CELLS
// cells of PARTS parts. The cells of every third row are declared by a graph node, so they are
// interned by the build; the others and every part are not.
struct BULK_DEVICE {
    static constexpr uint32_t ROWS = 90, CELLS = 40, PARTS = 20;
    KOVA_DEVICE dev;
    std::vector<B::INSTANCE_REF> rows, cells, parts;
    explicit BULK_DEVICE(bool ip_rows) {
        B b;
        auto top = b.add_module("top", 4);
        b.set_top(top);
        auto row = b.add_module("ROW", 2);
        if (ip_rows)
            b.set_module_trait(row, KOVA_MODULE::TRAIT_IP_ROOT);
        auto cell = b.add_module("CELL", 0);
        auto part = b.add_module("PART", 0);
        b.set_module_trait(part, KOVA_MODULE::TRAIT_IP_ROOT);
        b.add_port(cell, "o", KOVA_PORT_DIRECTION::OUTPUT);
        for (uint32_t k = 0; k < ROWS; ++k)
            rows.push_back(b.add_instance(top, 'r' + std::to_string(k), row));
        for (uint32_t j = 0; j < CELLS; ++j)
            cells.push_back(b.add_instance(row, 'c' + std::to_string(j), cell));
        for (uint32_t j = 0; j < PARTS; ++j)
            parts.push_back(b.add_instance(cell, 'p' + std::to_string(j), part));
        for (uint32_t k = 0; k < ROWS; k += 3)
            for (uint32_t j = 0; j < CELLS; ++j)
                b.add_node(b.path({rows[k], cells[j]}), 0);
        dev = b.finalize();
    }
    const KOVA_DB* db() const { return dev.db.get(); }
    uint32_t row_occ(uint32_t k) const {
        return db()->intern(UI(), db()->get_instance(rows[k].id)).get_occurrence();
    }
};

// Every record of the table: equal tables number and describe the same paths alike.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int32_t>>
occurrence_table(const KOVA_DB* db) {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int32_t>> out;
    for (uint32_t o = 0; o < db->get_num_occurrences(); ++o) {
        const KOVA_DB_OCCURRENCE_RECORD& r = db->occurrence_record(o);
        out.emplace_back(r.parent, r.inst, r.depth_status, r.ip_root, r.attributes);
    }
    return out;
}

// A key whose parent occurrence does not exist is the caller's fault: the table asserts, in a
// small batch (interned in turn) as in a large one, instead of reading past its records.
TEST(UnfoldedInterning, AKeyWhoseParentIsNotInternedAsserts) {
    for (size_t n : {size_t(1), size_t(2000)}) {
        SCOPED_TRACE(n);
        BULK_DEVICE d(false);
        std::vector<KOVA_DB_OCCURRENCE_KEY> keys;
        for (size_t k = 0; k < n; ++k)
            keys.push_back({d.row_occ(uint32_t(k % BULK_DEVICE::ROWS)),
                            d.db()->get_instance(d.cells[k / BULK_DEVICE::ROWS].id)});
        keys.back().parent = 1u << 20;
        std::vector<uint32_t> got(n);
        const KOVA_REPORT_FAILURE f = kova_test::expect_failure(
            [&] { d.db()->intern_all(keys.data(), keys.size(), got.data()); });
        EXPECT_EQ(f.condition, "parent < m_size.load(std::memory_order_relaxed)");
        EXPECT_NE(f.message.find("Parent occurrence 1048576 is not interned"), std::string::npos)
            << f.message;
    }
}

TEST(UnfoldedInterning, InterningAtOnceNumbersAsInterningInTurn) {
    // Keys as (parent occurrence, instance id; ~0u for a null instance), built against a
    // device; the same keys go to `intern` one by one on one device and to `intern_all` on a
    // twin: the answers and the whole table must agree at every thread cap.
    using KEYS = std::vector<std::pair<uint32_t, uint32_t>>;
    constexpr uint32_t NO_INST = ~0u;
    const auto cells_of_rows = [](const BULK_DEVICE& d, uint32_t stride, bool reversed) {
        KEYS keys;
        for (uint32_t n = 0; n < BULK_DEVICE::ROWS; ++n) {
            const uint32_t k = (n * stride) % BULK_DEVICE::ROWS;
            for (uint32_t j = 0; j < BULK_DEVICE::CELLS; ++j)
                keys.push_back(
                    {d.row_occ(k), d.cells[reversed ? BULK_DEVICE::CELLS - 1 - j : j].id});
        }
        return keys;
    };
    // The parts of the cells the build interned (every third row).
    const auto parts_of_declared_cells = [](const BULK_DEVICE& d) {
        KEYS keys;
        for (uint32_t k = 0; k < BULK_DEVICE::ROWS; k += 3)
            for (uint32_t j = 0; j < BULK_DEVICE::CELLS; ++j) {
                const UI cell =
                    d.db()->find(UI(d.db(), d.row_occ(k)), d.db()->get_instance(d.cells[j].id));
                for (uint32_t p = 0; p < BULK_DEVICE::PARTS; ++p)
                    keys.push_back({cell.get_occurrence(), d.parts[p].id});
            }
        return keys;
    };
    struct CASE {
        const char* name;
        bool ip_rows;
        std::function<KEYS(const BULK_DEVICE&)> keys;
    };
    const std::vector<CASE> cases = {
        {"new and interned cells mixed, rows in order", true,
         [&](const BULK_DEVICE& d) { return cells_of_rows(d, 1, false); }},
        {"rows out of order, cells reversed, no IP roots above", false,
         [&](const BULK_DEVICE& d) { return cells_of_rows(d, 7, true); }},
        {"only interned paths", true,
         [&](const BULK_DEVICE& d) {
             KEYS keys;
             for (uint32_t k = 0; k < BULK_DEVICE::ROWS; k += 3)
                 for (uint32_t j = 0; j < BULK_DEVICE::CELLS; ++j)
                     keys.push_back({d.row_occ(k), d.cells[j].id});
             return keys;
         }},
        {"more than a chunk of new parts, each its own IP root", false,
         [&](const BULK_DEVICE& d) { return parts_of_declared_cells(d); }},
        {"duplicates: repeated at once, later, and first seen late", true,
         [&](const BULK_DEVICE& d) {
             const KEYS cells = cells_of_rows(d, 1, false);
             KEYS keys;
             for (size_t k = 0; k < cells.size(); ++k) {
                 keys.push_back(cells[k]);
                 if (k % 5 == 0)
                     keys.push_back(cells[k]);
                 if (k % 11 == 0)
                     keys.push_back(cells[cells.size() - 1 - k]);
             }
             keys.insert(keys.end(), cells.begin(), cells.begin() + cells.size() / 2);
             return keys;
         }},
        {"null instances among the keys", true,
         [&](const BULK_DEVICE& d) {
             KEYS keys = cells_of_rows(d, 1, false);
             for (size_t k = 0; k < keys.size(); k += 9)
                 keys[k].second = NO_INST;
             return keys;
         }},
        {"a few keys, interned one by one", true,
         [&](const BULK_DEVICE& d) {
             KEYS keys = cells_of_rows(d, 1, false);
             keys.resize(12);
             keys.push_back(keys[1]);
             return keys;
         }},
        {"no keys", true, [](const BULK_DEVICE&) { return KEYS(); }},
    };
    for (const CASE& c : cases) {
        for (size_t cap : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", cap " + std::to_string(cap));
            KOVA_PAR::THREAD_CAP thread_cap(cap);
            const BULK_DEVICE in_turn(c.ip_rows), at_once(c.ip_rows);
            const KEYS keys = c.keys(in_turn);
            ASSERT_EQ(occurrence_table(in_turn.db()), occurrence_table(at_once.db()));
            const size_t before = in_turn.db()->get_num_occurrences();

            std::vector<uint32_t> expected;
            for (const auto& [parent, inst] : keys)
                expected.push_back(inst == NO_INST ? 0
                                                   : in_turn.db()
                                                         ->intern(UI(in_turn.db(), parent),
                                                                  in_turn.db()->get_instance(inst))
                                                         .get_occurrence());
            std::vector<KOVA_DB_OCCURRENCE_KEY> bulk;
            for (const auto& [parent, inst] : keys)
                bulk.push_back(
                    {parent, inst == NO_INST ? nullptr : at_once.db()->get_instance(inst)});
            std::vector<uint32_t> got(keys.size(), 12345);
            at_once.db()->intern_all(bulk.data(), bulk.size(), got.data());

            EXPECT_EQ(got, expected);
            EXPECT_EQ(occurrence_table(at_once.db()), occurrence_table(in_turn.db()));
            // Every new occurrence is found again, and interning anew adds nothing.
            for (size_t k = 0; k < keys.size(); ++k)
                if (bulk[k].inst) {
                    ASSERT_EQ(at_once.db()
                                  ->find(UI(at_once.db(), keys[k].first), bulk[k].inst)
                                  .get_occurrence(),
                              got[k]);
                }
            const size_t after = at_once.db()->get_num_occurrences();
            at_once.db()->intern_all(bulk.data(), bulk.size(), got.data());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(at_once.db()->get_num_occurrences(), after);
            if (std::string(c.name) == "only interned paths") {
                EXPECT_EQ(after, before);
            }
        }
    }
}

TEST(UnfoldedInterning, InterningAtOnceBesideSingleInternsAndFinds) {
    // Two threads intern overlapping halves of the new cells at once while two intern them one
    // by one and one finds them: every path gets one occurrence, whoever interned it first.
    const BULK_DEVICE d(true);
    const KOVA_DB* db = d.db();
    const size_t before = db->get_num_occurrences();
    std::vector<KOVA_DB_OCCURRENCE_KEY> keys;
    size_t fresh = 0;
    for (uint32_t k = 0; k < BULK_DEVICE::ROWS; ++k)
        for (uint32_t j = 0; j < BULK_DEVICE::CELLS; ++j) {
            keys.push_back({d.row_occ(k), db->get_instance(d.cells[j].id)});
            fresh += k % 3 != 0;
        }
    const size_t n = keys.size();
    std::vector<std::vector<uint32_t>> seen(4, std::vector<uint32_t>(n, 0));
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            const size_t from = t * n / 3, to = from + 2 * n / 3;
            db->intern_all(keys.data() + from, to - from, seen[t].data() + from);
        });
    for (uint32_t t = 2; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t m = 0; m < n; ++m) {
                const size_t k = t == 2 ? m : n - 1 - m;
                seen[t][k] = db->intern(UI(db, keys[k].parent), keys[k].inst).get_occurrence();
            }
        });
    threads.emplace_back([&] {
        for (const KOVA_DB_OCCURRENCE_KEY& key : keys) {
            const UI u = db->find(UI(db, key.parent), key.inst);
            if (!u.empty()) {
                ASSERT_EQ(u.get_instance(), key.inst);
            }
        }
    });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(db->get_num_occurrences(), before + fresh);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t occ = seen[2][k];
        ASSERT_EQ(seen[3][k], occ);
        for (uint32_t t = 0; t < 2; ++t)
            if (k >= t * n / 3 && k < t * n / 3 + 2 * n / 3) {
                ASSERT_EQ(seen[t][k], occ) << "thread " << t << ", key " << k;
            }
        ASSERT_EQ(db->occurrence(occ).parent, keys[k].parent);
        ASSERT_EQ(db->occurrence(occ).inst, keys[k].inst);
    }
}

TEST(UnfoldedInterning, InterningAtOnceInsideAParallelLoop) {
    // Tasks of one parallel loop intern rows of cells at once (more keys than one block of the
    // bulk intern's own loops) while others intern the same cells one by one: a thread holding
    // the writer lock must not take up a task that waits for it.
    constexpr uint32_t ROWS = 1200, CELLS = 250, ROWS_PER_TASK = 40;
    constexpr uint32_t TASKS = ROWS / ROWS_PER_TASK;
    const IP_ROWS d(ROWS, CELLS);
    const std::vector<B::INSTANCE_REF>& rows = d.rows;
    const std::vector<B::INSTANCE_REF>& cells = d.cells;
    const KOVA_DB* db = d.dev.db.get();
    const size_t before = db->get_num_occurrences();
    std::vector<KOVA_DB_OCCURRENCE_KEY> keys;
    for (uint32_t k = 0; k < ROWS; ++k) {
        const uint32_t r = db->intern(UI(), db->get_instance(rows[k].id)).get_occurrence();
        for (uint32_t j = 0; j < CELLS; ++j)
            keys.push_back({r, db->get_instance(cells[j].id)});
    }
    std::vector<uint32_t> at_once(keys.size(), 0), in_turn(keys.size(), 0);
    constexpr size_t PER_TASK = size_t{ROWS_PER_TASK} * CELLS;
    KOVA_PAR::THREAD_CAP cap(8);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, 2 * TASKS, 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            for (size_t t = range.begin(); t != range.end(); ++t) {
                const size_t from = (t % TASKS) * PER_TASK;
                if (t < TASKS) {
                    db->intern_all(keys.data() + from, PER_TASK, at_once.data() + from);
                } else {
                    for (size_t k = from + PER_TASK; k-- > from;)
                        in_turn[k] =
                            db->intern(UI(db, keys[k].parent), keys[k].inst).get_occurrence();
                }
            }
        });
    EXPECT_EQ(db->get_num_occurrences(), before + keys.size());
    EXPECT_EQ(at_once, in_turn);
}

} // namespace
