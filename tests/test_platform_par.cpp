// The task-parallel facility: the thread cap and the parallel loop over the builder graph's
// own divisible range.
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using kova_test::expect_failure;

size_t hardware_threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

TEST(ThreadCap, ZeroIsRefusedWithAFatalExit) {
    const size_t before = KOVA_PAR::max_concurrency();
    KOVA_REPORT_FAILURE f = expect_failure([] { KOVA_PAR::THREAD_CAP cap(0); });
    EXPECT_TRUE(f.is_fatal_exit);
    EXPECT_EQ(f.message, "Thread cap must be at least 1");
    EXPECT_EQ(KOVA_PAR::max_concurrency(), before);
}

TEST(ThreadCap, LimitsConcurrencyForItsLifetimeAndNests) {
    const size_t free_threads = KOVA_PAR::max_concurrency();
    EXPECT_GE(free_threads, 1u);
    {
        KOVA_PAR::THREAD_CAP four(4);
        EXPECT_EQ(KOVA_PAR::max_concurrency(), std::min<size_t>(4, free_threads));
        {
            KOVA_PAR::THREAD_CAP one(1);
            EXPECT_EQ(KOVA_PAR::max_concurrency(), 1u);
            KOVA_PAR::THREAD_CAP many(64); // a larger inner cap does not lift the smaller one
            EXPECT_EQ(KOVA_PAR::max_concurrency(), 1u);
        }
        EXPECT_EQ(KOVA_PAR::max_concurrency(), std::min<size_t>(4, free_threads));
    }
    EXPECT_EQ(KOVA_PAR::max_concurrency(), free_threads);
}

TEST(ThreadCap, ACapAboveTheArenaAllowsNoMoreThreadsThanItHolds) {
    const size_t free_threads = KOVA_PAR::max_concurrency();
    KOVA_PAR::THREAD_CAP more(free_threads + 8);
    EXPECT_EQ(KOVA_PAR::max_concurrency(), free_threads);
}

// 100000 nodes, grain 1000: the range splits into many tasks.
class ParallelLoop : public ::testing::TestWithParam<size_t> {
  protected:
    static void SetUpTestSuite() { s_dev = new KOVA_DEVICE(kova_test::chain_device(100000)); }
    static void TearDownTestSuite() {
        delete s_dev;
        s_dev = nullptr;
    }
    static KOVA_DEVICE* s_dev;
};
KOVA_DEVICE* ParallelLoop::s_dev = nullptr;

TEST_P(ParallelLoop, VisitsEveryNodeExactlyOnce) {
    const size_t cap = GetParam();
    const KOVA_ROUTING_BUILDER_GRAPH& graph = *s_dev->graph;
    std::vector<std::atomic<uint32_t>> visits(graph.get_num_nodes());
    std::atomic<size_t> tasks{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        KOVA_PAR::THREAD_CAP limit(cap);
        KOVA_PAR::parallel_for(graph.iter_nodes(1000),
                               [&](const KOVA_ROUTING_BUILDER_NODE_RANGE& r) {
                                   ++tasks;
                                   for (KOVA_ROUTING_BUILDER_NODE* node : r)
                                       visits[node->get_index()].fetch_add(1);
                                   std::lock_guard<std::mutex> lock(mutex);
                                   threads.insert(std::this_thread::get_id());
                               });
    }
    size_t wrong = 0;
    for (const auto& v : visits)
        wrong += v.load() != 1;
    EXPECT_EQ(wrong, 0u) << "nodes not visited exactly once";
    EXPECT_LE(threads.size(), cap);
    if (cap == 1) {
        EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
    if (cap > 1 && hardware_threads() > 1) {
        // With workers available the range must have been split.
        EXPECT_GT(tasks.load(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Caps, ParallelLoop,
                         ::testing::Values(size_t{1}, std::max<size_t>(8, hardware_threads())),
                         [](const auto& info) { return "cap" + std::to_string(info.param); });

TEST(ParallelLoopFailures, AnAssertionInABodyReachesTheCaller) {
    KOVA_DEVICE dev = kova_test::chain_device(5000);
    KOVA_PAR::THREAD_CAP cap(4);
    KOVA_REPORT_FAILURE f = expect_failure([&] {
        KOVA_PAR::parallel_for(dev.graph->iter_nodes(100),
                               [](const KOVA_ROUTING_BUILDER_NODE_RANGE& r) {
                                   for (KOVA_ROUTING_BUILDER_NODE* node : r)
                                       KOVA_ASSERT(node->get_index() != 4321);
                               });
    });
    EXPECT_EQ(f.condition, "node->get_index() != 4321");
}

TEST(ParallelLoopFailures, AnEmptyRangeRunsNoBody) {
    KOVA_DEVICE dev = kova_test::chain_device(0);
    bool ran = false;
    KOVA_PAR::parallel_for(dev.graph->iter_nodes(10),
                           [&](const KOVA_ROUTING_BUILDER_NODE_RANGE&) { ran = true; });
    EXPECT_FALSE(ran);
}

} // namespace
