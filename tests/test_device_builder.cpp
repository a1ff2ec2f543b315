// The device builder: declared trait defaults, refused descriptions with their place, paths
// through equivalent views, and the bulk calls that make paths, nodes and edges in parallel.
#include "devices/kova_device_builder.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;

// M overrides DEPTH and ON while N sets nothing, so the values read from N can only come from the
// declarations. The declarations come after both modules are made, so a default has to reach
// modules that already exist.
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
    KOVA_DB* db = dev.db.get();
    KOVA_INT_TRAIT* depth = KOVA_MODULE::find_int_trait(db, "DEPTH");
    KOVA_STRING_TRAIT* kind = KOVA_MODULE::find_string_trait(db, "KIND");
    KOVA_BOOL_TRAIT* on = KOVA_MODULE::find_bool_trait(db, "ON");
    // The three pointers are passed to get_value below, so a trait that was not found has to end
    // the test here and not merely be noted.
    ASSERT_TRUE(depth && kind && on);
    EXPECT_EQ(db->get_module(m.id)->get_value(depth), 4);
    EXPECT_EQ(db->get_module(other.id)->get_value(depth), -1);
    EXPECT_EQ(db->get_module(other.id)->get_value(kind), "plain");
    // The declared default is true and M was set to false, so this shows that an explicit false is
    // kept and not taken for an unset value.
    EXPECT_FALSE(db->get_module(m.id)->get_value(on));
    EXPECT_TRUE(db->get_module(other.id)->get_value(on));
}

// ---------------------------------------------------------------------------------------
// Device builder refusals

TEST(DeviceBuilderErrors, BadDescriptionsAreRefusedWithTheirPlace) {
    // One refused description: act runs on a fresh NESTED and has to raise a device error whose
    // text contains each string of expected.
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
             // BLOCK has ports 0 and 1, so index 2 is the first one past the end and catches a
             // bound that is off by one.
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
             // The first call uses KIND as an int trait and has to pass; the second asks for the
             // same name as a string. Had the first been refused instead, the types in the message
             // would not match the expected text.
             n.b.set_int(n.sub, "KIND", 1);
             n.b.set_string(n.sub, "KIND", "x");
         },
         {"module trait KIND is a int trait, not a string trait"}},
        {"node on the top",
         [](NS& n) { n.b.add_node(B::PATH_REF{}, 0); },
         {"a graph node needs the path of an instance"}},
        {"instance cycle",
         [](NS& n) {
             // Both calls run inside the expected error, so the case holds whichever of them finds
             // the cycle.
             n.b.add_instance(n.sub, "loop", n.cluster);
             n.b.finalize();
         },
         {"instantiates itself"}},
        {"cycle through an equivalent view",
         [](NS& n) {
             // The instance is placed in block0 but its master is block, another view of the same
             // module. Comparing only the exact views would find no cycle here.
             n.b.add_instance(n.block0, "self", n.block);
             n.b.finalize();
         },
         {"module BLOCK instantiates itself"}},
        {"path not starting in a top module",
         [](NS& n) {
             // blk is an instance inside CLUSTER, so a path that begins with it lacks the step cl.
             n.b.path({n.blk});
             n.b.finalize();
         },
         {"path blk", "does not lie in a top module"}},
        {"path skipping a level",
         [](NS& n) {
             // sub lies in BLOCK, one level below CLUSTER, so the full path would pass through blk
             // between these two steps.
             n.b.path({n.cl, n.s});
             n.b.finalize();
         },
         {"path cl/sub", "instance sub does not lie in a view of module CLUSTER"}},
        {"used after finalize",
         [](NS& n) {
             // This first finalize has to succeed; a failure in it would give another text than
             // the expected one. The builder is spent afterwards and refuses further modules.
             n.b.finalize();
             n.b.add_module("LATE", 0);
         },
         {"already finalised"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fixture, because the actions change the builder and some of them
        // finalise it.
        kova_test::NESTED n;
        const std::string what = kova_test::expect_device_error([&] { c.act(n); });
        // The parts are looked up one by one, so neither their order in the message nor the words
        // between them is checked.
        for (const std::string& part : c.expected)
            EXPECT_NE(what.find(part), std::string::npos) << what;
    }
}

TEST(DeviceBuilderErrors, PathsThroughEquivalentViewsAreAccepted) {
    // blk's master is BLOCK of view 2; an instance placed in its view-0 equivalent lies in a
    // view of that module.
    kova_test::NESTED n;
    auto inner = n.b.add_instance(n.block0, "inner", n.leaf);
    // blk is an instance of the view-2 BLOCK while inner was placed in block0, so the last step is
    // valid only if the two views count as the same module.
    auto p = n.b.path({n.cl, n.blk, inner});
    n.b.add_node(p, 0);
    KOVA_DEVICE dev = n.b.finalize();
    EXPECT_EQ(dev.graph->get_node(0)->get_name(), "cl/blk/inner:o");
    // The node sits on cl/blk/inner, yet the expected IP root is cl/blk, so the answer has to come
    // from an ancestor and not from the node's own instance.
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
    // Adds 1 + fanout + ... + fanout^(levels - 1) unfolded instances below one parent: levels = 3
    // and fanout = 2 give 1 + 2 + 4 = 7. At least one level is needed, since m[0] is read at the
    // end.
    std::vector<B::MODULE_REF> m;
    for (int k = 0; k < levels; ++k)
        m.push_back(b.add_module(name + std::to_string(k), view));
    // The modules exist before this loop, so m[k + 1] can be named at once. The bound k + 1 <
    // levels leaves the last module empty, which ends the hierarchy.
    for (int k = 0; k + 1 < levels; ++k)
        for (int f = 0; f < fanout; ++f)
            b.add_instance(m[k], "i" + std::to_string(f), m[k + 1]);
    b.add_instance(parent, name, m[0]);
    // The caller needs the first module to mark it, as the IP root case does.
    return m[0];
}

// Each case is finalised with a limit of count - 1, which must be refused, and again with count,
// which must pass. Together they pin the exact count and show that the limit itself is still
// allowed.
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
             // Ten levels that double each time give 2^10 - 1 = 1023 instances.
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
             b.set_module_trait(lab.primitive, KOVA_MODULE::TRAIT_IP_ROOT);
             auto le = b.add_module("LE", 2);
             // The LE instances go into LAB's block view, while TOP instantiates the primitive. A
             // walk that stays on the primitive counts the 3 LABs only; the one that changes to
             // the block view adds 5 for each of them.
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
             // Unfolded in full, these 12 levels would give 2^12 - 1 = 4095 instances. As the
             // first module is an IP root, only its own instance counts, and with the 7 of N the
             // sum is 8.
             auto ip = add_levels(b, top, "IP", 0, 12, 2);
             b.set_module_trait(ip, KOVA_MODULE::TRAIT_IP_ROOT);
             add_levels(b, top, "N", 4, 3, 2); // 1 + 2 + 4
         },
         8, "unfolds into 8 instances"},
        {"the block top is walked for the augmentation",
         [](B& b) {
             // TOP is left empty, so the count of 2^8 - 1 = 255 comes from BLOCKS alone. The
             // message has to name that second top.
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             auto blocks = b.add_module("BLOCKS", 2);
             b.set_top(blocks);
             add_levels(b, blocks, "B", 2, 8, 2);
         },
         255, "the hierarchy under top module BLOCKS of view type 2 unfolds into 255 instances"},
        {"far too many to count",
         [](B& b) {
             // 70 doubling levels would give 2^70 - 1 instances, more than 64 bits hold. The count
             // has to stop at the largest uint64_t; if it wrapped around, it could fall below the
             // limit and let the device through.
             auto top = b.add_module("TOP", 4);
             b.set_top(top);
             add_levels(b, top, "L", 4, 70, 2);
         },
         std::numeric_limits<uint64_t>::max(), "unfolds into 18446744073709551615 or more"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The refused builder is not used again: the second run makes the same description in
            // a new one.
            B b;
            c.make(b);
            b.set_max_instances(c.count - 1);
            kova_test::expect_device_error([&] { b.finalize(); }, c.message);
        }
        // The case with the capped count is only run as a refusal. A limit equal to the cap would
        // let the count pass, and finalize would then set out to unfold 2^70 - 1 instances.
        if (c.count != std::numeric_limits<uint64_t>::max()) {
            B b;
            c.make(b);
            b.set_max_instances(c.count);
            EXPECT_NO_THROW(b.finalize());
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Bulk calls: paths, nodes and edges made in parallel segments

// A device of `cells` instances of a module with PORTS ports under the top, a node on every
// port, and edges of two kinds: each node's own few, added node after node (as a generator
// adds them), then `scattered` more from sources all over the graph (as a reader may add them).
// Made with one call per entry, or with the bulk calls in segments of uneven sizes.
struct BULK_DEVICE {
    static constexpr uint32_t PORTS = 3;
    uint32_t cells;
    uint32_t scattered;

    // Instances are the only ones in the builder and are added in cell order, so INSTANCE_REF{c}
    // is cell c. Both ways of building the device rely on that numbering.
    B::MODULE_REF declare(B& b) const {
        const B::MODULE_REF top = b.add_module("top", KOVA_VIEW_TYPE::NETLIST);
        b.set_top(top);
        const B::MODULE_REF cell = b.add_module("CELL", KOVA_VIEW_TYPE::BLOCK);
        for (uint32_t p = 0; p < PORTS; ++p)
            b.add_port(cell, "p" + std::to_string(p), KOVA_PORT_DIRECTION::INPUT);
        for (uint32_t c = 0; c < cells; ++c)
            b.add_instance(top, "c" + std::to_string(c), cell);
        return top;
    }
    // Node k is port k % PORTS of cell k / PORTS: node 7 is port 1 of cell 2. This holds because
    // both builders add nodes cell by cell and port by port.
    uint32_t nodes() const { return cells * PORTS; }
    // The edges of node k, and the scattered edge e: (from, to, real).
    std::vector<std::array<uint32_t, 3>> own_edges(uint32_t k) const {
        std::vector<std::array<uint32_t, 3>> e;
        // Node k has k % 4 edges, so a quarter of a large graph has no fan-out of its own. In the
        // 270000-node graph, node 7 gets three edges, to nodes 50, 63 and 76, with only the middle
        // one real.
        for (uint32_t j = 0; j < k % 4; ++j)
            e.push_back({k, (k * 7 + j * 13 + 1) % nodes(), j % 2});
        return e;
    }
    std::array<uint32_t, 3> scattered_edge(uint32_t e) const {
        // Adding 1 keeps edge 0 from giving h = 0, which would join node 0 to itself. The product
        // may wrap around, which is well defined for uint64_t, so the same e gives the same edge
        // on each call.
        const uint64_t h = (uint64_t(e) + 1) * 0x9E3779B97F4A7C15ull;
        // Source and target are taken from different bits of h, so they do not simply follow each
        // other. Edges 0, 3, 6 and so on are real.
        return {uint32_t((h >> 20) % nodes()), uint32_t((h >> 40) % nodes()), e % 3 == 0};
    }

    // What graph_of answers for the device: every node's edges in the order they are added.
    std::vector<uint64_t> expected() const {
        // The answer is worked out without the builder, by sorting edges into one list per source.
        // A node's own edges go in first and its scattered ones after them, the order in which
        // both builders add them.
        std::vector<std::vector<uint64_t>> fanout(nodes());
        for (uint32_t k = 0; k < nodes(); ++k)
            for (auto [from, to, real] : own_edges(k))
                fanout[from].push_back(uint64_t(to) << 1 | real);
        for (uint32_t e = 0; e < scattered; ++e) {
            const auto [from, to, real] = scattered_edge(e);
            fanout[from].push_back(uint64_t(to) << 1 | real);
        }
        std::vector<uint64_t> v;
        for (uint32_t k = 0; k < nodes(); ++k) {
            const uint32_t c = k / PORTS;
            // The low word is k and not the port's number within the cell, because instance port
            // ids run on across the instances: for node 7 the word is 2 << 32 | 7.
            v.push_back(uint64_t(c) << 32 | k);
            // The high word, the parent occurrence in graph_of, is 0 because the cells lie
            // directly under the top. The low word holds the flags, 4 for each third cell.
            v.push_back(c % 3 == 0 ? 4 : 0);
            v.insert(v.end(), fanout[k].begin(), fanout[k].end());
            // Ends the node's fan-out, so an edge that moved to the neighbouring node changes the
            // list. No edge word can equal it: a 32-bit target shifted by one needs 33 bits at
            // most.
            v.push_back(~0ull);
        }
        return v;
    }

    KOVA_DEVICE one_by_one() const {
        B b;
        declare(b);
        // Path 0 is the top, so making the paths in cell order gives cell c the path c + 1, which
        // the node loop below uses without keeping the returned references.
        for (uint32_t c = 0; c < cells; ++c)
            b.child(B::PATH_REF{}, B::INSTANCE_REF{c});
        for (uint32_t c = 0; c < cells; ++c)
            for (uint32_t p = 0; p < PORTS; ++p)
                b.add_node(B::PATH_REF{c + 1}, p, uint8_t(c % 3 == 0 ? 4 : 0));
        for (uint32_t k = 0; k < nodes(); ++k)
            for (auto [from, to, real] : own_edges(k))
                b.add_edge({from}, {to}, real);
        // These edges have to follow the nodes' own ones, since the order of a node's fan-out is
        // compared too.
        for (uint32_t e = 0; e < scattered; ++e) {
            const auto [from, to, real] = scattered_edge(e);
            b.add_edge({from}, {to}, real);
        }
        return b.finalize();
    }

    // Segments of 0, 1, 2, ... 9 units, then again: one empty segment in ten.
    static std::vector<std::pair<uint32_t, uint32_t>> segments(uint32_t units) {
        std::vector<std::pair<uint32_t, uint32_t>> s;
        for (uint32_t at = 0, k = 0; at < units; ++k) {
            // The minimum cuts the last segment to what is left: 8 units give (0,0), (0,1), (1,3),
            // (3,6) and (6,8). A size of 0 leaves `at` where it is, but k moves on, so the loop
            // ends. Zero units give no segments.
            const uint32_t size = std::min(units - at, k % 10);
            s.push_back({at, at + size});
            at += size;
        }
        return s;
    }
    static std::vector<size_t> sizes_of(const std::vector<std::pair<uint32_t, uint32_t>>& s,
                                        const std::function<size_t(uint32_t)>& size) {
        std::vector<size_t> sizes;
        for (auto [begin, end] : s) {
            // A unit may stand for several entries or none, so the sizes are summed over the
            // units. They have to be exact, because a bulk call refuses a segment that makes
            // another number of entries than it announced.
            size_t n = 0;
            for (uint32_t u = begin; u < end; ++u)
                n += size(u);
            sizes.push_back(n);
        }
        return sizes;
    }

    KOVA_DEVICE in_bulk() const {
        B b;
        declare(b);
        // The same split of the cells serves paths and nodes: a segment of n cells makes n paths
        // and then 3n nodes.
        const auto cell_segments = segments(cells);
        b.add_paths(sizes_of(cell_segments, [](uint32_t) { return 1; }),
                    [&](size_t s, B::PATH_OUT& out) {
                        for (uint32_t c = cell_segments[s].first; c < cell_segments[s].second; ++c)
                            out.add(B::PATH_REF{}, B::INSTANCE_REF{c});
                    });
        // The paths have to be added by an earlier call, since these entries name path c + 1. That
        // number holds only if paths are numbered by segment and entry, whichever thread filled
        // them first.
        b.add_nodes(sizes_of(cell_segments, [](uint32_t) { return PORTS; }),
                    [&](size_t s, B::NODE_OUT& out) {
                        for (uint32_t c = cell_segments[s].first; c < cell_segments[s].second; ++c)
                            for (uint32_t p = 0; p < PORTS; ++p)
                                out.add(B::PATH_REF{c + 1}, p, uint8_t(c % 3 == 0 ? 4 : 0));
                    });
        // Split by source node and not by edge, so a segment may cover nodes and still be empty:
        // the first one with a unit holds node 0 alone, which has no edges.
        const auto node_segments = segments(nodes());
        b.add_edges(sizes_of(node_segments, [&](uint32_t k) { return own_edges(k).size(); }),
                    [&](size_t s, B::EDGE_OUT& out) {
                        for (uint32_t k = node_segments[s].first; k < node_segments[s].second; ++k)
                            for (auto [from, to, real] : own_edges(k))
                                out.add({from}, {to}, real);
                    });
        // A second call for the scattered edges, so that they come after the nodes' own edges just
        // as in one_by_one.
        const auto edge_segments = segments(scattered);
        b.add_edges(
            sizes_of(edge_segments, [](uint32_t) { return 1; }), [&](size_t s, B::EDGE_OUT& out) {
                for (uint32_t e = edge_segments[s].first; e < edge_segments[s].second; ++e) {
                    const auto [from, to, real] = scattered_edge(e);
                    out.add({from}, {to}, real);
                }
            });
        return b.finalize();
    }
};

// Every node's path, port, flags and fan-out (targets and real flags, in order).
std::vector<uint64_t> graph_of(const KOVA_DEVICE& dev) {
    std::vector<uint64_t> v;
    const KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
    for (KOVA_ROUTING_BUILDER_NODE* n : g.iter_nodes(1)) {
        const KOVA_UNFOLDED_INST_PORT uip = g.get_unfolded_inst_port(n);
        const KOVA_DB_OCCURRENCE occ =
            dev.db->occurrence(uip.get_unfolded_instance().get_occurrence());
        v.push_back(uint64_t(occ.inst->get_id()) << 32 | uip.get_inst_port()->get_id());
        // Parent and flags share a word, so a cell under the wrong parent shows as well as a wrong
        // flag.
        v.push_back(uint64_t(occ.parent) << 32 | n->get_flags());
        // The iterator is written out because the real flag is asked of the iterator itself, while
        // *it gives only the target node.
        for (auto it = n->iter_all_fanout().begin(); it != n->iter_all_fanout().end(); ++it)
            v.push_back(uint64_t(g.get_index(*it)) << 1 | it.is_real());
        v.push_back(~0ull);
    }
    return v;
}

TEST(BulkGraphCalls, AreThoseOfOneCallPerEntryForAnyThreadCap) {
    // 90000 cells: 270000 nodes in five ranges of the graph's layout, each node with its own
    // edges in one chunk of edges or two; the scattered edges reach every range from every
    // chunk, and so many of them that the layout reads all edges on one thread.
    for (const BULK_DEVICE d :
         {BULK_DEVICE{90000, 0}, BULK_DEVICE{90000, 5000}, BULK_DEVICE{90000, 1600000},
          BULK_DEVICE{1, 0}, BULK_DEVICE{0, 0}}) {
        SCOPED_TRACE(std::to_string(d.cells) + " cells, " + std::to_string(d.scattered) +
                     " scattered edges");
        // Worked out once for each device, as it does not depend on the number of threads.
        const std::vector<uint64_t> expected = d.expected();
        for (size_t threads : {1, 2, 7, 15}) {
            SCOPED_TRACE(threads);
            // The cap is an object of the loop body, so it covers both builds below and is
            // replaced for the next thread count.
            KOVA_PAR::THREAD_CAP cap(threads);
            // The comparison is made inside EXPECT_TRUE, so a failure does not print the lists:
            // without scattered edges the large device already has 3 * 270000 + 405000 = 1215000
            // words.
            EXPECT_TRUE(graph_of(d.one_by_one()) == expected);
            EXPECT_TRUE(graph_of(d.in_bulk()) == expected);
        }
    }
}

TEST(BulkGraphCalls, TheFirstBadEntryIsNamedAndTheBuilderKeepsWhatItHad) {
    // Two cells with a path each and two nodes; the call under test makes four segments of
    // two entries, whose bad entries are given by (segment, entry) in the order they come.
    struct CASE {
        const char* what;
        // Runs the failing bulk call. The second argument is the case's own `bad` list; cases with
        // a fixed fault ignore it.
        std::function<void(B&, std::vector<std::pair<size_t, size_t>>)> act;
        std::vector<std::pair<size_t, size_t>> bad;
        std::string expected;
    };
    const std::vector<size_t> sizes = {2, 2, 2, 2};
    // Turns a rule for one entry into a whole add_paths call. `entry` gets the rank of (s, e) in
    // `bad`, or the length of `bad` for a good entry; the path cases list two bad entries, so they
    // test for a rank below 2. The returned function holds copies, since it outlives this call.
    auto paths = [&](auto&& entry) {
        return [=](B& b, std::vector<std::pair<size_t, size_t>> bad) {
            b.add_paths(sizes, [&](size_t s, B::PATH_OUT& out) {
                for (size_t e = 0; e < 2; ++e)
                    entry(out, s, e,
                          std::find(bad.begin(), bad.end(), std::make_pair(s, e)) - bad.begin());
            });
        };
    };
    // A good new path: instance 2 + 2s + e of the top (instances 2 to 9 have none yet).
    auto good_path = [](B::PATH_OUT& out, size_t s, size_t e) {
        // The eight entries take the instances 2 to 9 once each; segment 3, entry 1 gives 2 + 6 +
        // 1 = 9.
        out.add(B::PATH_REF{}, B::INSTANCE_REF{uint32_t(2 + 2 * s + e)});
    };
    const CASE cases[] = {
        {"unknown instance",
         paths([=](B::PATH_OUT& out, size_t s, size_t e, ptrdiff_t bad) {
             // The rank goes into the number, 90 for the first bad entry and 91 for the second, so
             // the message tells which was found. It has to be 90 even if segment 3 was filled
             // before segment 1.
             if (bad < 2)
                 out.add(B::PATH_REF{}, B::INSTANCE_REF{uint32_t(90 + bad)});
             else
                 good_path(out, s, e);
         }),
         {{1, 1}, {3, 0}},
         "unknown instance #90"},
        {"unknown parent path",
         paths([=](B::PATH_OUT& out, size_t s, size_t e, ptrdiff_t bad) {
             if (bad < 2)
                 out.add(B::PATH_REF{uint32_t(40 + bad)}, B::INSTANCE_REF{0});
             else
                 good_path(out, s, e);
         }),
         {{0, 1}, {2, 1}},
         "unknown path #40"},
        {"a path that exists already",
         paths([=](B::PATH_OUT& out, size_t s, size_t e, ptrdiff_t bad) {
             // Instances 0 and 1 got their paths c0 and c1 before the call, so both entries clash
             // with paths the builder already holds.
             if (bad < 2)
                 out.add(B::PATH_REF{}, B::INSTANCE_REF{uint32_t(bad)});
             else
                 good_path(out, s, e);
         }),
         {{2, 0}, {3, 1}},
         "path c0 is made again"},
        {"a path made twice in the call",
         paths([=](B::PATH_OUT& out, size_t s, size_t e, ptrdiff_t bad) {
             // Both bad entries name instance 9, from the first and the last segment. Neither
             // clashes with an older path, so the clash shows only when segments are compared with
             // each other.
             if (bad < 2)
                 out.add(B::PATH_REF{}, B::INSTANCE_REF{9});
             else
                 good_path(out, s, e);
         }),
         {{0, 0}, {3, 1}},
         "path c9 is made again"},
        {"a node on a port out of range",
         [&](B& b, std::vector<std::pair<size_t, size_t>> bad) {
             // Good entries use port 0 of the paths 1 and 2. CELL has two ports, so 5 and 6 are
             // out of range, and 5 marks the first bad entry.
             b.add_nodes(sizes, [&](size_t s, B::NODE_OUT& out) {
                 for (size_t e = 0; e < 2; ++e) {
                     const ptrdiff_t k =
                         std::find(bad.begin(), bad.end(), std::make_pair(s, e)) - bad.begin();
                     out.add(B::PATH_REF{uint32_t(1 + e)}, k < 2 ? uint32_t(5 + k) : 0);
                 }
             });
         },
         {{1, 0}, {2, 1}},
         "port index 5 is out of range"},
        {"a node on the top",
         [&](B& b, std::vector<std::pair<size_t, size_t>> bad) {
             b.add_nodes(sizes, [&](size_t s, B::NODE_OUT& out) {
                 for (size_t e = 0; e < 2; ++e) {
                     const bool is_bad =
                         std::find(bad.begin(), bad.end(), std::make_pair(s, e)) != bad.end();
                     out.add(B::PATH_REF{is_bad ? 0u : 1u}, 0);
                 }
             });
         },
         {{3, 1}},
         "a graph node needs the path of an instance"},
        {"an edge to an unknown node",
         [&](B& b, std::vector<std::pair<size_t, size_t>> bad) {
             b.add_edges(sizes, [&](size_t s, B::EDGE_OUT& out) {
                 for (size_t e = 0; e < 2; ++e) {
                     const ptrdiff_t k =
                         std::find(bad.begin(), bad.end(), std::make_pair(s, e)) - bad.begin();
                     out.add({0}, {k < 2 ? uint32_t(7 + k) : 1u});
                 }
             });
         },
         {{0, 1}, {1, 0}},
         "an edge joins unknown node #7"},
        {"an edge to a node beyond what an edge word holds",
         [&](B& b, std::vector<std::pair<size_t, size_t>> bad) {
             b.add_edges(sizes, [&](size_t s, B::EDGE_OUT& out) {
                 for (size_t e = 0; e < 2; ++e) {
                     // Without its top bit, 0x80000001 would become 1, a node that exists. The
                     // number therefore has to be checked before it is packed into an edge, and
                     // the message has to give it in full.
                     const ptrdiff_t k =
                         std::find(bad.begin(), bad.end(), std::make_pair(s, e)) - bad.begin();
                     out.add({0}, {k < 2 ? uint32_t(0x80000001u + k) : 1u}, false);
                 }
             });
         },
         {{1, 1}, {2, 0}},
         "an edge joins unknown node #2147483649"},
        {"segment sizes whose sum wraps around",
         [&](B& b, std::vector<std::pair<size_t, size_t>>) {
             // The largest size_t plus 2 wraps around to 1, which would look like a small call.
             // The refusal has to come before any segment is filled, or the callback reports a
             // failure.
             b.add_edges({std::numeric_limits<size_t>::max(), 2},
                         [&](size_t, B::EDGE_OUT&) { ADD_FAILURE() << "no segment is filled"; });
         },
         {},
         "too many graph edges"},
        {"a segment short of its size",
         [&](B& b, std::vector<std::pair<size_t, size_t>> bad) {
             // Segments 2 and 3 each make one entry instead of two, and the earlier one has to be
             // named.
             b.add_edges(sizes, [&](size_t s, B::EDGE_OUT& out) {
                 for (size_t e = 0; e < 2; ++e)
                     if (std::find(bad.begin(), bad.end(), std::make_pair(s, e)) == bad.end())
                         out.add({0}, {1});
             });
         },
         {{2, 1}, {3, 0}},
         "segment #2 did not make its 2 entries"},
        {"a segment past its size",
         [&](B& b, std::vector<std::pair<size_t, size_t>>) {
             // Segment 1 makes three entries where two were announced; the third has no place of
             // its own, as the entries that follow belong to segment 2.
             b.add_nodes(sizes, [&](size_t s, B::NODE_OUT& out) {
                 for (size_t e = 0; e < (s == 1 ? 3u : 2u); ++e)
                     out.add(B::PATH_REF{1}, 0);
             });
         },
         {},
         "segment #1 did not make its 2 entries"},
        {"a fill that throws",
         [&](B& b, std::vector<std::pair<size_t, size_t>>) {
             // The error raised while segment 2 is filled has to reach the caller with its own
             // text, and the good paths of the other segments must not stay behind.
             b.add_paths(sizes, [&](size_t s, B::PATH_OUT& out) {
                 if (s == 2)
                     throw KOVA_DEVICE_ERROR("no such cell");
                 good_path(out, s, 0);
                 good_path(out, s, 1);
             });
         },
         {},
         "no such cell"},
    };
    // The cap is above the four segments of a call, so they may be filled at the same time and
    // finish in any order.
    KOVA_PAR::THREAD_CAP cap(15);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        B b;
        const B::MODULE_REF top = b.add_module("top", KOVA_VIEW_TYPE::NETLIST);
        b.set_top(top);
        const B::MODULE_REF cell = b.add_module("CELL", KOVA_VIEW_TYPE::BLOCK);
        b.add_port(cell, "i", KOVA_PORT_DIRECTION::INPUT);
        b.add_port(cell, "o", KOVA_PORT_DIRECTION::OUTPUT);
        for (uint32_t k = 0; k < 10; ++k)
            b.add_instance(top, "c" + std::to_string(k), cell);
        // The top is path 0, so these two become paths 1 and 2, the ones the node cases name.
        const B::PATH_REF c0 = b.child(B::PATH_REF{}, B::INSTANCE_REF{0});
        const B::PATH_REF c1 = b.child(B::PATH_REF{}, B::INSTANCE_REF{1});
        b.add_node(c0, 1);
        b.add_node(c1, 0);
        const std::string what = kova_test::expect_device_error([&] { c.act(b, c.bad); });
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
        // Nothing of the call is left, and the builder goes on as before it.
        EXPECT_EQ(b.num_paths(), 3u);
        // The two nodes added before the call are still the only ones, including after the cases
        // in which most segments made good nodes.
        EXPECT_EQ(b.num_nodes(), 2u);
        // Unlike add_paths, child answers an existing path with its old number instead of refusing
        // it.
        EXPECT_EQ(b.child(B::PATH_REF{}, B::INSTANCE_REF{1}).id, c1.id);
        // Several cases tried to make c9 in the refused call. It has to be new here and take the
        // next free number, 3, so no trace of the attempt may remain.
        const B::PATH_REF c9 = b.child(B::PATH_REF{}, B::INSTANCE_REF{9});
        EXPECT_EQ(c9.id, 3u);
        // The new node becomes node 2 and gets an edge to node 0, which shows that nodes and edges
        // can still be added after a refused call.
        b.add_edge(b.add_node(c9, 0), {0});
        KOVA_DEVICE dev = b.finalize();
        // The finished graph is counted as well: entries left over from the refused call would
        // give more than three nodes or more than one edge.
        EXPECT_EQ(dev.graph->get_num_nodes(), 3u);
        EXPECT_EQ(dev.graph->get_num_edges(), 1u);
    }
}
