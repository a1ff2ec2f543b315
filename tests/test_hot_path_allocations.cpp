// The per-node pass allocates nothing per node. The test binary counts every allocation made
// while counting is switched on.
#include "devices/kova_device_generator.h"
#include "kova_crg_legacy_properties_impl.h"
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

} // namespace
