// Routing: the builder graph and its node ranges, the URG built from it, and the routing
// primitive.
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using kova_test::expect_failure;
using UI = KOVA_UNFOLDED_INSTANCE;
using kova_test::NestedDevice;

// ---------------------------------------------------------------------------------------
// Builder graph and URG

// Four nodes on the block's ports; edges added out of source order.
class Graphs : public NestedDevice {
  protected:
    // Ids handed out by the builder. They become usable for lookup only after build() has run,
    // through node().
    B::NODE_REF n0, n1, n2, n3;
    // Not owned: n.dev holds the graph, so this pointer is good only while the fixture's device
    // lives. Null until build() sets it.
    KOVA_ROUTING_BUILDER_GRAPH* graph = nullptr;
    // Declares all nodes and edges before finish(), then takes the graph pointer. Tests that read
    // the URG pass true; the one that looks only at the builder graph passes false.
    void build(bool primitive) {
        if (primitive)
            n.b.enable_routing_primitive();
        auto blk = n.b.path({n.cl, n.blk});
        auto hblk = n.b.path({n.hdr, n.blk});
        n0 = n.b.add_node(blk, 1);
        n1 = n.b.add_node(blk, 0, KOVA_ROUTING_BUILDER_NODE::HIPI);
        n2 = n.b.add_node(hblk, 1, KOVA_ROUTING_BUILDER_NODE::BOUNDARY);
        n3 = n.b.add_node(n.b.path({n.orphan}), 0, KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER);
        // The last argument says whether the edge is real (true) or redundant (false). The edges
        // of n0 come first, third and fifth, with those of n2 and n1 between them, so its fan-out
        // n1, n2, n3 has to be gathered per source without losing the order of the calls.
        n.b.add_edge(n0, n1, true);
        n.b.add_edge(n2, n3, true);
        n.b.add_edge(n0, n2, false);
        n.b.add_edge(n1, n0, false);
        n.b.add_edge(n0, n3, true);
        finish();
        graph = n.dev.graph.get();
    }
    // Works because a node's id is also its index in the graph, e.g. n2 is node 2. Call build()
    // first, as graph is null before it.
    KOVA_ROUTING_BUILDER_NODE* node(B::NODE_REF r) const { return graph->get_node(r.id); }
};

TEST_F(Graphs, BuilderNodesStartUnsetAndKeepTheirFanoutOrder) {
    build(false);
    ASSERT_EQ(graph->get_num_nodes(), 4u);
    EXPECT_EQ(graph->get_num_edges(), 5u);
    // The argument is the grain size for parallel splitting; it has no effect on a plain loop,
    // which still visits the four nodes.
    for (KOVA_ROUTING_BUILDER_NODE* b : graph->iter_nodes(1)) {
        // 65535 is the largest uint16_t and stands for "not set", since 0 is a usable coordinate.
        // Length has no such mark and starts at 0.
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
    // Written with an explicit iterator because is_real() belongs to the iterator; a range-for
    // would give only the target node. Begin and end come from separate iter_all_fanout() calls,
    // so iterators of two calls on one node must be comparable.
    for (auto it = node(n0)->iter_all_fanout().begin(); it != node(n0)->iter_all_fanout().end();
         ++it) {
        all.push_back(*it);
        kinds.push_back(it.is_real());
    }
    for (KOVA_ROUTING_BUILDER_NODE* t : node(n0)->iter_real_fanout())
        real.push_back(t);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(all, (std::vector{node(n1), node(n2), node(n3)}));
    EXPECT_EQ(kinds, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(real, (std::vector{node(n1), node(n3)}));
    // The count of edges includes redundant ones: n1, n2 and n3 make 3, and without the redundant
    // edge to n2 there are 2 real ones.
    EXPECT_EQ(node(n0)->get_num_edges(), 3u);
    EXPECT_EQ(node(n0)->get_num_real_edges(), 2u);
    // Only a redundant edge: no real fanout at all.
    EXPECT_TRUE(node(n1)->iter_real_fanout().empty());
    EXPECT_EQ(node(n1)->get_num_edges(), 1u);
    EXPECT_TRUE(node(n3)->iter_all_fanout().empty());

    EXPECT_TRUE(node(n1)->is_hipi());
    // The node kinds exclude each other: a HIPI node is no boundary, and further down an upper
    // boundary does not count as a plain boundary either.
    EXPECT_FALSE(node(n1)->is_boundary());
    EXPECT_TRUE(node(n2)->is_boundary());
    EXPECT_TRUE(node(n3)->is_boundary_upper());
    EXPECT_FALSE(node(n3)->is_boundary());
    EXPECT_EQ(node(n2)->get_index(), 2u);
    EXPECT_EQ(node(n0)->get_unfolded_inst_port(),
              at({n.cl, n.blk}).get_unfolded_inst_port_by_index(1));
    EXPECT_EQ(node(n2)->get_name(), "hdr/blk:out");
    EXPECT_EQ(node(n3)->get_name(), "orphan:o");

    KOVA_ROUTING_BUILDER_NODE* b = node(n0);
    // Each field gets a different value, so two setters or two parts of the debug name that were
    // swapped would show up in the string below.
    b->set_legacy_xlow(1);
    b->set_legacy_ylow(2);
    b->set_legacy_z(3);
    b->set_legacy_i(4);
    b->set_legacy_length(5);
    b->set_direction(KOVA_DIRECTION_LEFT);
    b->set_legacy_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(6));
    // The direction is printed as its number, 3 for LEFT. The device element id is not part of the
    // string, which is why it is checked on its own.
    EXPECT_EQ(b->get_legacy_debug_name(), "cl/blk:out(x=1,y=2,z=3,i=4,len=5,dir=3)");
    EXPECT_EQ(b->get_legacy_dev_element_id(), 6);
    EXPECT_EQ(node(n1)->get_legacy_xlow(), 65535); // neighbours untouched
}

// Readers of the node array as columns find each legacy field at its offset: what a setter
// writes is there, at the field's width, and nothing else of the node changes with it.
TEST(BuilderNodes, LegacyFieldOffsetsLocateWhatTheSettersWrite) {
    using N = KOVA_ROUTING_BUILDER_NODE;
    // Being constexpr, this also requires that the offsets can be computed at compile time.
    constexpr N::LEGACY_FIELD_OFFSETS at = N::legacy_field_offsets();
    // One row per legacy field. The setters share one signature so that a single loop can drive
    // them; lambdas without captures convert to the plain function pointer, and those for narrower
    // or typed fields cast the value themselves.
    struct FIELD {
        const char* name;
        size_t offset, width;
        void (*set)(N&, uint16_t);
    };
    const FIELD fields[] = {
        {"xlow", at.xlow, 2, [](N& b, uint16_t v) { b.set_legacy_xlow(v); }},
        {"ylow", at.ylow, 2, [](N& b, uint16_t v) { b.set_legacy_ylow(v); }},
        {"z", at.z, 2, [](N& b, uint16_t v) { b.set_legacy_z(v); }},
        {"i", at.i, 2, [](N& b, uint16_t v) { b.set_legacy_i(v); }},
        {"length", at.length, 1, [](N& b, uint16_t v) { b.set_legacy_length(uint8_t(v)); }},
        {"dev_element", at.dev_element, 2,
         [](N& b, uint16_t v) { b.set_legacy_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(v)); }},
    };
    for (const FIELD& f : fields) {
        SCOPED_TRACE(f.name);
        // Fatal on purpose: the copy from after + f.offset below would run past the buffer if the
        // field did not fit in the node.
        ASSERT_LE(f.offset + f.width, sizeof(N));
        // A fresh node for each field, so the bytes taken before the write are those of an
        // untouched node.
        N node;
        unsigned char before[sizeof(N)], after[sizeof(N)];
        std::memcpy(before, &node, sizeof(N));
        // 0x1234 has two different bytes, so a half-written or misplaced field is noticed. A
        // one-byte field gets 0x5A, because 0x1234 would be cut to 0x34 and not compare equal.
        const uint16_t value = f.width == 2 ? 0x1234 : 0x5A;
        f.set(node, value);
        std::memcpy(after, &node, sizeof(N));
        // Zeroed because a one-byte field fills only the first byte. On a little-endian host that
        // is the low byte, so the result is 0x005A.
        uint16_t read = 0;
        std::memcpy(&read, after + f.offset, f.width);
        EXPECT_EQ(read, value);
        // Compares the bytes outside the field. For a field of width 2 at offset 4, bytes 4 and 5
        // are skipped and the others must be as before.
        for (size_t k = 0; k < sizeof(N); ++k) {
            if (k < f.offset || k >= f.offset + f.width) {
                EXPECT_EQ(after[k], before[k]) << "byte " << k;
            }
        }
    }
}

// A node holds no pointer to its graph: it is found by the node's address among the live
// graphs, so it must stay right while other graphs are laid out and destroyed next to it, from
// any thread, and a node of no live graph must fail rather than answer some graph.
TEST(BuilderNodes, FindTheirOwnGraphWhileOthersComeAndGo) {
    // Lives through the whole test, as the reader threads walk its graph until they are joined.
    KOVA_DEVICE kept = kova_test::chain_device(300);
    const KOVA_ROUTING_BUILDER_GRAPH* g = kept.graph.get();
    // Checks that node k knows its graph and index and has one real edge, to node k + 1, except
    // the last, which has none. It returns a count instead of asserting, so readers can add up
    // results and the main thread judges them. An empty graph gives 0.
    auto check_chain = [](const KOVA_ROUTING_BUILDER_GRAPH* graph) {
        size_t bad = 0;
        for (size_t k = 0; k < graph->get_num_nodes(); ++k) {
            const KOVA_ROUTING_BUILDER_NODE* b = graph->get_node(k);
            bad += b->get_graph() != graph || b->get_index() != k;
            // Written as k + 1 < count rather than k < count - 1, the usual form that cannot wrap
            // for an unsigned count of 0.
            bad += b->get_num_real_edges() != (k + 1 < graph->get_num_nodes() ? 1u : 0u);
            for (const KOVA_ROUTING_BUILDER_NODE* t : b->iter_real_fanout())
                bad += graph->get_index(t) != k + 1;
        }
        return bad;
    };
    std::atomic<bool> done{false};
    std::atomic<size_t> reader_bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, g] {
            while (!done.load()) {
                reader_bad += check_chain(g);
                ++reads;
            }
        });
    // Small and large sizes alternate so that graphs of quite different extent come and go. With m
    // added, the first round has graphs of 0, 1 and 2 nodes, which covers a graph without nodes.
    for (size_t n : {0, 1, 50, 2, 400, 7}) {
        std::vector<KOVA_DEVICE> others;
        for (size_t m = 0; m < 3; ++m)
            others.push_back(kova_test::chain_device(n + m));
        for (const KOVA_DEVICE& o : others)
            EXPECT_EQ(check_chain(o.graph.get()), 0u) << o.graph->get_num_nodes() << " nodes";
        // Erasing moves the last device into the middle slot, so this also checks that nodes still
        // find their graph after the owning device has moved.
        others.erase(others.begin() + 1); // one from the middle of the address order, maybe
        for (const KOVA_DEVICE& o : others)
            EXPECT_EQ(check_chain(o.graph.get()), 0u) << o.graph->get_num_nodes() << " nodes";
    }
    // Waits for three finished passes in total, not one per thread, so the readers have done some
    // checking even if the loop above ended quickly.
    while (reads.load() < 3)
        std::this_thread::yield();
    // Must come before the joins: the readers leave their loop only on this flag.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(reader_bad.load(), 0u);
    EXPECT_EQ(check_chain(g), 0u);

    // On the stack and in no graph, so its address lies in no registered span.
    const KOVA_ROUTING_BUILDER_NODE loose;
    // The quoted text is the lookup's own condition: there must be a span starting at or before
    // the address, and the address must lie before that span's end. Rewording that condition means
    // changing these strings too.
    expect_failure([&] { (void)loose.get_graph(); },
                   "it != list->spans.begin() && at < std::prev(it)->end");
    expect_failure([&] { (void)loose.get_index(); },
                   "it != list->spans.begin() && at < std::prev(it)->end");
}

TEST(BuilderNodeRange, SplitsInTheMiddleWhileLargerThanTheGrain) {
    KOVA_DEVICE dev = kova_test::chain_device(10);
    KOVA_ROUTING_BUILDER_NODE_RANGE r = dev.graph->iter_nodes(3);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(r.grainsize(), 3u);
    EXPECT_TRUE(r.is_divisible());
    // The splitting constructor changes its argument: r keeps the lower half, nodes 0 to 4, and
    // the new range takes nodes 5 to 9. Both keep the grain size.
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
    // A range can be split when it holds more nodes than the grain: 3 with grain 3 cannot, 4 can.
    // A grain of 0 acts like 1, otherwise a single node would count as divisible and splitting
    // would never end.
    for (CASE c : {CASE{3, 3, false}, CASE{4, 3, true}, CASE{1, 0, false}, CASE{2, 0, true},
                   CASE{0, 5, false}}) {
        KOVA_DEVICE d = kova_test::chain_device(c.nodes);
        auto range = d.graph->iter_nodes(c.grain);
        EXPECT_EQ(range.is_divisible(), c.divisible) << c.nodes << " nodes, grain " << c.grain;
        EXPECT_EQ(range.empty(), c.nodes == 0);
        size_t k = 0;
        for (KOVA_ROUTING_BUILDER_NODE* b : range)
            EXPECT_EQ(b->get_index(), k++);
        // Catches a loop that stops early, which the checks inside it would not notice.
        EXPECT_EQ(k, c.nodes);
    }

    // An odd range splits into parts that still cover it.
    KOVA_DEVICE d = kova_test::chain_device(7);
    auto lower = d.graph->iter_nodes(1);
    KOVA_ROUTING_BUILDER_NODE_RANGE hi(lower, KOVA_PAR::split());
    // Deliberately leaves open which half gets the odd node; only that the halves meet and add up
    // to 7 matters.
    EXPECT_EQ(lower.size() + hi.size(), 7u);
    EXPECT_EQ(lower.end(), hi.begin());
    EXPECT_EQ(hi.end() - lower.begin(), 7);
}

TEST_F(Graphs, UrgSharesNodesAndEdgesAndBuildsFaninAndBuckets) {
    // The routing primitive is enabled here because the test needs the template graph, which is
    // checked for null right below.
    build(true);
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    ASSERT_NE(urg, nullptr);
    struct LEGACY {
        uint16_t x, y, z, i;
        uint8_t len;
        KOVA_DIRECTION dir;
        unsigned short dev;
    };
    // One row per node, by index. The device element ids put nodes 0 and 2 in one bucket and node
    // 1 in another, leave ids 1 and 3 unused, and give node 3 the id 0xFFFF, which gets no bucket.
    const LEGACY values[] = {
        {5, 7, 1, 2, 4, KOVA_DIRECTION_RIGHT, 0},
        {4095, 0, 0, 0, 0, KOVA_DIRECTION_NONE, 2},
        {4096 + 9, 4097, 3, 300, 1, KOVA_DIRECTION_DOWN, 0}, // x and y wrap in the handle
        {65535, 65535, 65535, 65535, 0, KOVA_DIRECTION_NONE, 0xFFFF},
    };
    for (uint32_t k = 0; k < 4; ++k) {
        KOVA_ROUTING_BUILDER_NODE* b = graph->get_node(k);
        b->set_legacy_xlow(values[k].x);
        b->set_legacy_ylow(values[k].y);
        b->set_legacy_z(values[k].z);
        b->set_legacy_i(values[k].i);
        b->set_legacy_length(values[k].len);
        b->set_direction(values[k].dir);
        b->set_legacy_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(values[k].dev));
    }
    // Built twice: the second build replaces the first.
    urg->build_from(*graph);
    urg->build_from(*graph);
    // Still 4, not 8: nodes of the first build must not pile up.
    ASSERT_EQ(urg->get_num_nodes(), 4u);
    const auto nodes = urg->iter_nodes();
    ASSERT_EQ(nodes.size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        const KOVA_ROUTING::NODE& u = nodes[k];
        const LEGACY& v = values[k];
        SCOPED_TRACE(k);
        EXPECT_TRUE(u.is_valid());
        // The handle packs x into bits 1 to 12 and y into bits 13 to 24. Only the low 12 bits fit:
        // node 2 has x = 4105, which reads back as 9, and y = 4097, which reads back as 1.
        EXPECT_EQ((u.get_word() >> 1) & 0xFFF, v.x & 0xFFFu);
        EXPECT_EQ((u.get_word() >> 13) & 0xFFF, v.y & 0xFFFu);
        EXPECT_EQ(u.get_index(), k);
        EXPECT_EQ(u, urg->get_node(k));
        // Asked through the graph, the coordinate has its full 16 bits, so node 2 gives 4105 here
        // and not the wrapped 9. Code that needs exact positions must not take them from the
        // handle.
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
        for (auto it = b->iter_all_fanout().begin(); it != b->iter_all_fanout().end(); ++it)
            expected.emplace_back((*it)->get_index(), it.is_real());
        for (const KOVA_ROUTING::EDGE& e : nodes[k].iter_all_fanout()) {
            EXPECT_EQ(e.get_from(), nodes[k]);
            fanout.emplace_back(e.get_to().get_index(), e.is_real());
        }
        // Compares targets, flags and order in one go; the pairs hold indices because the two
        // graphs use different node types.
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
    // The edge from node 2 was added before the one from node 0, yet 0 comes first: fan-in is
    // ordered by source index, not by the order of the add_edge calls.
    EXPECT_EQ(fanin(3), (FI{{0, true}, {2, true}}));

    auto bucket = [&](unsigned short id) {
        std::vector<uint32_t> out;
        for (const KOVA_ROUTING::NODE& u : urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(id)))
            out.push_back(u.get_index());
        return out;
    };
    EXPECT_EQ(bucket(0), (std::vector<uint32_t>{0, 2}));
    EXPECT_TRUE(bucket(1).empty());
    EXPECT_EQ(bucket(2), (std::vector<uint32_t>{1}));
    // An id above the largest one in use gives an empty range rather than a failure.
    EXPECT_TRUE(bucket(3).empty());
    EXPECT_TRUE(bucket(0xFFFF).empty());

    // The URG reads the builder nodes in place: test support writes reach the builder node,
    // and a builder node's write shows in the URG.
    urg->set_legacy_i(nodes[1], 77);
    urg->set_legacy_dev_element_id(nodes[1], KOVA_LEGACY::DEV_ELEMENT_ID(5));
    EXPECT_EQ(urg->get_legacy_i(nodes[1]), 77);
    EXPECT_EQ(urg->get_legacy_dev_element_id(nodes[1]), 5);
    EXPECT_EQ(graph->get_node(1)->get_legacy_i(), 77);
    EXPECT_EQ(graph->get_node(1)->get_legacy_dev_element_id(), 5);
    graph->get_node(2)->set_legacy_z(9);
    EXPECT_EQ(urg->get_legacy_z(nodes[2]), 9);

    // 4 is the first index past the end. The text is the failing condition, as in the lookups
    // above.
    expect_failure([&] { urg->get_node(4); }, "index < m_num_nodes");
}

// The URG is built in parallel over blocks of nodes. A graph of several blocks whose edges go
// to a few targets (each target's fan-in gathered from many tasks) and to one target twice with
// different flags: fan-in lists hold the sources in graph order, a source's edges in its fan-out
// order, and the buckets the nodes in graph order, for any thread count.
TEST_F(NestedDevice, UrgBuiltInParallelIsThatOfOneWalk) {
    n.b.enable_routing_primitive();
    constexpr uint32_t N = 70000; // more than four blocks of the parallel build
    auto blk = n.b.path({n.cl, n.blk});
    std::vector<B::NODE_REF> refs;
    // All nodes sit on the same two ports, so only their index tells them apart.
    for (uint32_t k = 0; k < N; ++k)
        refs.push_back(n.b.add_node(blk, k % 2));
    for (uint32_t k = 0; k < N; ++k) {
        // 7919 shares no factor with 70000, so this is a permutation: each node is the target of
        // exactly one such edge, e.g. node 10 leads to 79190 % 70000 = 9190. The largest product,
        // about 554 million, still fits in 32 bits. Every fourth of these edges is redundant.
        n.b.add_edge(refs[k], refs[(k * 7919u) % N], k % 4 != 0);
        // Nodes 0 to 4 each collect 14000 of these edges, from sources spread over the whole
        // graph. For every third source the next statement adds a redundant edge to the same
        // target, so the pair must stay in the order real, then redundant.
        n.b.add_edge(refs[k], refs[k % 5], true);
        if (k % 3 == 0)
            n.b.add_edge(refs[k], refs[k % 5], false);
    }
    finish();
    KOVA_ROUTING_BUILDER_GRAPH* graph = n.dev.graph.get();
    // Every fifth node is left without a device element, so the buckets must skip it; ids 0 to 3
    // get 14000 nodes each.
    for (uint32_t k = 0; k < N; ++k)
        graph->get_node(k)->set_legacy_dev_element_id(
            k % 5 == 4 ? KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID
                       : KOVA_LEGACY::DEV_ELEMENT_ID(static_cast<unsigned short>(k % 5)));
    // The lists as one walk of the graph in order gives them.
    using LIST = std::vector<std::pair<uint32_t, bool>>;
    // The reference is filled from the builder graph with sources in ascending order, so it does
    // not depend on the URG or on the thread count.
    std::vector<LIST> fanin(N);
    for (uint32_t k = 0; k < N; ++k) {
        auto* b = graph->get_node(k);
        for (auto it = b->iter_all_fanout().begin(); it != b->iter_all_fanout().end(); ++it)
            fanin[(*it)->get_index()].emplace_back(k, it.is_real());
    }
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    // The same URG is rebuilt for each count, so leftovers of the previous build would show up as
    // well.
    for (size_t threads : {size_t{1}, size_t{2}, size_t{7}, size_t{15}}) {
        SCOPED_TRACE(threads);
        {
            // Scoped to the inner block, so that the cap covers the build and not the checks after
            // it.
            KOVA_PAR::THREAD_CAP cap(threads);
            urg->build_from(*graph);
        }
        ASSERT_EQ(urg->get_num_nodes(), N);
        // Counted instead of expected node by node, so that a broken build gives one message and
        // not up to 70000.
        size_t wrong = 0;
        for (uint32_t k = 0; k < N; ++k) {
            LIST in;
            for (const KOVA_ROUTING::EDGE& e : urg->get_node(k).iter_all_fanin())
                in.emplace_back(e.get_from().get_index(), e.is_real());
            wrong += in != fanin[k];
        }
        EXPECT_EQ(wrong, 0u) << "nodes whose fan-in differs";
        for (unsigned short d = 0; d < 4; ++d) {
            std::vector<uint32_t> bucket;
            for (const KOVA_ROUTING::NODE& u : urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(d)))
                bucket.push_back(u.get_index());
            ASSERT_EQ(bucket.size(), N / 5) << d;
            // Entry j of bucket d must be node j * 5 + d, e.g. entry 3 of bucket 2 is node 17.
            // This checks both membership and order.
            for (size_t j = 0; j < bucket.size(); ++j)
                ASSERT_EQ(bucket[j], j * 5 + d) << d;
        }
    }
}

TEST_F(Graphs, UrgOfAnUnaugmentedGraphHasNoBuckets) {
    build(true);
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    // No legacy setter has run, so the nodes still have the illegal device element id and the
    // unset coordinates.
    urg->build_from(*graph);
    EXPECT_EQ(urg->get_num_nodes(), 4u);
    EXPECT_TRUE(urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(0)).empty());
    for (const KOVA_ROUTING::NODE& u : urg->iter_nodes()) {
        EXPECT_TRUE(u.is_valid());
        // The unset 65535 cut to 12 bits is 0xFFF. The handle is valid all the same: validity does
        // not depend on the coordinates being set.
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
    // The arguments are type name, length, direction and an optional HIPI type, as the checks on
    // V2 further down show.
    auto h4 = n.b.add_wire_type("H4", 4, KOVA_DIRECTION_RIGHT);
    auto v2 = n.b.add_wire_type("V2", 2, KOVA_DIRECTION_UP, 1);
    auto lim = n.b.add_wire_type("LIM", 0, KOVA_DIRECTION_LEFT);
    // Attached on BLOCK alone for the output and on block0 alone for the input, so the lookups
    // below must carry an attachment over in both directions between the equivalent modules.
    n.b.attach_wire_type(block_out, h4);
    n.b.attach_wire_type(block0_in, v2);
    n.b.attach_wire_type(n.b.port_of(n.block, 0), lim); // its own attachment wins on BLOCK
    n.b.set_hipi_type(block_out, 2);
    n.b.set_insert_node(block0_in);
    auto mux = n.b.add_mux(n.plain, false, 1);
    auto skip = n.b.add_mux(n.cluster, true);
    // The arc leads from a port to itself; the test only looks at its count and its link back to
    // the mux.
    n.b.add_arc(mux, n.b.port_of(n.plain, 0), n.b.port_of(n.plain, 0));
    n.b.add_skip_exception(skip, n.blk);
    n.b.set_skip_path_pattern("^skip_.*");
    finish();
    ASSERT_NE(db->get_routing_template_graph(), nullptr);
    const KOVA_ROUTING_PRIMITIVE* prim = db->get_routing_template_graph()->get_routing_primitive();
    auto port = [&](B::MODULE_REF m, size_t k) { return mod(m)->get_port_by_index(k); };
    // Turns "no wire type" into "-", so a missing attachment can be compared like a name instead
    // of dereferencing null.
    auto type_of = [&](const KOVA_PORT* p) {
        const KOVA_WIRE_TYPE* w = prim->find_wire_type(p);
        return w ? w->get_type() : std::string("-");
    };
    EXPECT_EQ(type_of(port(n.block, 1)), "H4");
    EXPECT_EQ(type_of(port(n.block0, 1)), "H4");
    EXPECT_EQ(type_of(port(n.block1, 1)), "H4");
    EXPECT_EQ(type_of(port(n.block0, 0)), "V2");
    EXPECT_EQ(type_of(port(n.block1, 0)), "V2");
    // BLOCK's input has both its own LIM and the V2 of its equivalent block0. The direct
    // attachment is preferred, while block1, which has none, gets V2.
    EXPECT_EQ(type_of(port(n.block, 0)), "LIM");
    EXPECT_EQ(type_of(port(n.sub, 0)), "-");
    EXPECT_EQ(type_of(nullptr), "-");
    const KOVA_WIRE_TYPE* w = prim->find_wire_type(port(n.block0, 0));
    EXPECT_EQ(w->get_length(), 2);
    EXPECT_EQ(w->get_direction(), KOVA_DIRECTION_UP);
    EXPECT_EQ(w->get_hipi_type(), 1);

    // By unfolded inst port: the port of the instance's master.
    UI blk = at({n.cl, n.blk});
    // The instance's master is BLOCK, so input 0 gives LIM here and not the V2 that block0 and
    // block1 report.
    EXPECT_EQ(prim->find_wire_type(blk.get_unfolded_inst_port_by_index(1))->get_type(), "H4");
    EXPECT_EQ(prim->find_wire_type(blk.get_unfolded_inst_port_by_index(0))->get_type(), "LIM");
    EXPECT_EQ(prim->find_wire_type(KOVA_UNFOLDED_INST_PORT()), nullptr);

    // Lists the three attachments as made, in the order of the calls, and not the ones equivalent
    // modules inherit. Entry 1 is therefore the V2 on block0, keyed by module and port.
    ASSERT_EQ(prim->iter_wire_types().size(), 3u);
    EXPECT_EQ(prim->iter_wire_types()[1].first.first, mod(n.block0));
    EXPECT_EQ(prim->iter_wire_types()[1].first.second, port(n.block0, 0));
    EXPECT_EQ(prim->iter_wire_types()[1].second->get_type(), "V2");

    EXPECT_EQ(prim->get_hipi_type(port(n.block0, 1)), 2);
    // 0 is the answer both for a port without a HIPI type and for a null port.
    EXPECT_EQ(prim->get_hipi_type(port(n.block, 0)), 0);
    EXPECT_EQ(prim->get_hipi_type(nullptr), 0);
    // Set on block0 only, but it holds on BLOCK and block1 too. That BLOCK has its own wire type
    // on this port makes no difference.
    EXPECT_TRUE(prim->is_insert_node(port(n.block, 0)));
    EXPECT_TRUE(prim->is_insert_node(port(n.block1, 0)));
    EXPECT_FALSE(prim->is_insert_node(port(n.block, 1)));
    // The rank in force when the device sets none; the next test sets one.
    EXPECT_EQ(prim->get_view_type_rank(), (KOVA_VIEW_TYPE_RANK{0, 2}));
    EXPECT_EQ(prim->get_non_template_mux_skip_path_inst_name_pattern(), "^skip_.*");

    ASSERT_EQ(prim->iter_routing_muxes().size(), 2u);
    const KOVA_ROUTING_MUX* m = prim->iter_routing_muxes()[0];
    EXPECT_EQ(m->get_module(), mod(n.plain));
    EXPECT_EQ(m->get_flags(), 1u);
    EXPECT_FALSE(m->is_always_skip());
    ASSERT_EQ(m->iter_routing_arcs().size(), 1u);
    EXPECT_EQ(m->iter_routing_arcs()[0]->get_parent(), m);
    EXPECT_EQ(prim->iter_routing_arcs().size(), 1u);
    EXPECT_TRUE(prim->iter_routing_muxes()[1]->is_always_skip());
    // The exception names the instance itself: blk is exempt from the skipping mux, while cl is
    // not.
    EXPECT_TRUE(prim->iter_routing_muxes()[1]->has_skip_exception_instance(inst(n.blk)));
    EXPECT_FALSE(prim->iter_routing_muxes()[1]->has_skip_exception_instance(inst(n.cl)));

    // Groups the muxes by module, so a module without any gives an empty list.
    KOVA_DB_ROUTING_PRIMITIVE_CACHE cache(db);
    EXPECT_TRUE(cache.has_routing_muxes(mod(n.plain)));
    EXPECT_FALSE(cache.has_routing_muxes(mod(n.block)));
    EXPECT_EQ(cache.iter_routing_muxes(mod(n.cluster)), std::vector{prim->iter_routing_muxes()[1]});
    EXPECT_TRUE(cache.iter_routing_muxes(mod(n.block)).empty());
    // A cache without a database answers with an empty list, so callers need no null check of
    // their own.
    EXPECT_TRUE(KOVA_DB_ROUTING_PRIMITIVE_CACHE(nullptr).iter_routing_muxes(mod(n.plain)).empty());
}

TEST_F(RoutingPrimitive, ViewRankIsTheDevicesChoice) {
    // Has to be set before finish(), which builds the device. The result is {2} alone: the given
    // rank replaces the default {0, 2} instead of being added to it.
    n.b.set_primitive_view_rank({2});
    finish();
    EXPECT_EQ(db->get_routing_template_graph()->get_routing_primitive()->get_view_type_rank(),
              (KOVA_VIEW_TYPE_RANK{2}));
}

} // namespace
