// The per-node pass allocates nothing per node, and walking the routing template graph's nodes
// and edges allocates nothing at all. The test binary counts every allocation made while
// counting is switched on.
#include "devices/kova_device_generator.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
} // namespace

void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

TEST(HotPath, PerNodePassAllocatesNothingPerNode) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 24;
    options.rows = 20;
    KOVA_DEVICE dev = kova_generate_device(options);
    KOVA_DB* db = dev.db.get();
    KOVA_REPORT_CAPTURE quiet;
    const KOVA_CRG_GRAPH_AUGMENTOR::PER_NODE_PASS_INPUTS inputs(db, dev.graph.get());
    KOVA_PAR::THREAD_CAP cap(1);
    // A first pass warms the task scheduler up; the second is counted.
    KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, dev.graph.get(), true);
    g_allocations = 0;
    g_counting = true;
    KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, dev.graph.get(), true);
    g_counting = false;
    ASSERT_GT(dev.graph->get_num_nodes(), 10000u);
    // The scheduler may allocate a task or two; the nodes themselves allocate nothing.
    EXPECT_LT(g_allocations.load(), 16u);
}

TEST(HotPath, WalkingTheTemplateGraphAllocatesNothing) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 8;
    options.rows = 6;
    KOVA_DEVICE dev = kova_generate_device(options);
    {
        KOVA_REPORT_CAPTURE quiet;
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), 1, true, true, true);
    }
    KOVA_ROUTING::GRAPH* urg = dev.db->get_routing_template_graph();
    ASSERT_NE(urg, nullptr);
    urg->build_from(*dev.graph);
    g_allocations = 0;
    g_counting = true;
    size_t nodes = 0, fanout = 0, fanin = 0, typed = 0;
    for (const KOVA_ROUTING::NODE& n : urg->iter_nodes()) {
        ++nodes;
        for (const KOVA_ROUTING::EDGE& e : n.iter_all_fanout())
            fanout += e.get_to().get_index() != n.get_index();
        for (const KOVA_ROUTING::EDGE& e : n.iter_all_fanin())
            fanin += e.is_real();
    }
    for (const KOVA_ROUTING::NODE& n : urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(0)))
        typed += n.is_valid();
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(nodes, dev.graph->get_num_nodes());
    EXPECT_GT(fanout, 0u);
    EXPECT_GT(fanin, 0u);
    EXPECT_GT(typed, 0u);
}

} // namespace
