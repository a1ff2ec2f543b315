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
#include <vector>

namespace {

using kova_test::expect_failure;

// The standard lets hardware_concurrency() return 0 when the number is not known, so 1 is the
// least returned here.
size_t hardware_threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// The constructor itself reports the failure, so no cap object comes to life and the limit must
// read the same before and after.
TEST(ThreadCap, ZeroIsRefusedWithAFatalExit) {
    const size_t before = KOVA_PAR::max_concurrency();
    KOVA_REPORT_FAILURE f = expect_failure([] { KOVA_PAR::THREAD_CAP cap(0); });
    EXPECT_TRUE(f.is_fatal_exit);
    EXPECT_EQ(f.message, "Thread cap must be at least 1");
    EXPECT_EQ(KOVA_PAR::max_concurrency(), before);
}

TEST(ThreadCap, LimitsConcurrencyForItsLifetimeAndNests) {
    // Read before any cap exists, as the reference for what the arena allows and for the check at
    // the end.
    const size_t free_threads = KOVA_PAR::max_concurrency();
    EXPECT_GE(free_threads, 1u);
    // What a cap lets in: on oneTBB no more than the arena holds (the free threads); on
    // standard threads the cap as it is, also above the processors available.
    auto allowed = [free_threads](size_t cap) {
        // With 2 free threads, a cap of 4 allows 2 on oneTBB and 4 on standard threads.
        return KOVA_PAR_STD_THREADS ? cap : std::min(cap, free_threads);
    };
    {
        KOVA_PAR::THREAD_CAP four(4);
        EXPECT_EQ(KOVA_PAR::max_concurrency(), allowed(4));
        {
            KOVA_PAR::THREAD_CAP one(1);
            EXPECT_EQ(KOVA_PAR::max_concurrency(), 1u);
            KOVA_PAR::THREAD_CAP many(64); // a larger inner cap does not lift the smaller one
            EXPECT_EQ(KOVA_PAR::max_concurrency(), 1u);
        }
        // The inner caps end with their scope, in reverse order of construction, and the limit of
        // 4 is in force again.
        EXPECT_EQ(KOVA_PAR::max_concurrency(), allowed(4));
    }
    EXPECT_EQ(KOVA_PAR::max_concurrency(), free_threads);
}

#if !KOVA_PAR_STD_THREADS
// Built for oneTBB only, since on standard threads a cap above the free threads is taken as it is.
TEST(ThreadCap, ACapAboveTheArenaAllowsNoMoreThreadsThanItHolds) {
    const size_t free_threads = KOVA_PAR::max_concurrency();
    KOVA_PAR::THREAD_CAP more(free_threads + 8);
    EXPECT_EQ(KOVA_PAR::max_concurrency(), free_threads);
}
#endif

TEST(BlockedRange, SplitsInTheMiddleWhileLargerThanTheGrain) {
    KOVA_PAR::BLOCKED_RANGE<size_t> r(10, 21, 3);
    EXPECT_EQ(r.size(), 11u);
    EXPECT_EQ(r.grainsize(), 3u);
    // The splitting constructor also changes its source. The middle of 10..21 is 10 + 11 / 2 = 15,
    // so r shrinks to 10..15 and the new range takes 15..21, one element more.
    KOVA_PAR::BLOCKED_RANGE<size_t> upper(r, KOVA_PAR::split());
    EXPECT_EQ(r.begin(), 10u);
    EXPECT_EQ(r.end(), 15u);
    EXPECT_EQ(upper.begin(), 15u);
    EXPECT_EQ(upper.end(), 21u);
    EXPECT_EQ(upper.grainsize(), 3u);

    struct CASE {
        int begin, end;
        size_t grain;
        bool empty, divisible;
    };
    // A range is divisible when its size is above the grain: 0..3 with grain 3 is not, 0..4 is. A
    // grain of 0 acts as 1, so 5..6 stays whole and 5..7 may be split. The last case has a
    // negative begin and size 6, above its grain of 5.
    for (CASE c :
         {CASE{0, 3, 3, false, false}, CASE{0, 4, 3, false, true}, CASE{5, 6, 0, false, false},
          CASE{5, 7, 0, false, true}, CASE{4, 4, 1, true, false}, CASE{-3, 3, 5, false, true}}) {
        KOVA_PAR::BLOCKED_RANGE<int> range(c.begin, c.end, c.grain);
        EXPECT_EQ(range.empty(), c.empty) << c.begin << ".." << c.end << ", grain " << c.grain;
        EXPECT_EQ(range.is_divisible(), c.divisible)
            << c.begin << ".." << c.end << ", grain " << c.grain;
    }

    // Over iterators as well.
    const std::vector<int> values{1, 2, 3, 4, 5};
    KOVA_PAR::BLOCKED_RANGE<std::vector<int>::const_iterator> it(values.begin(), values.end());
    KOVA_PAR::BLOCKED_RANGE<std::vector<int>::const_iterator> rest(it, KOVA_PAR::split());
    // Five elements split at 5 / 2 = 2, so the first part holds 1 and 2 and the rest starts at 3.
    // No element is lost or held twice.
    EXPECT_EQ(it.size() + rest.size(), 5u);
    EXPECT_EQ(*rest.begin(), 3);
    EXPECT_EQ(it.end(), rest.begin());
}

// 100000 nodes, grain 1000: the range splits into many tasks.
class ParallelLoop : public ::testing::TestWithParam<size_t> {
  protected:
    // The large device is built once and shared by the tests of the suite; the loop bodies only
    // read from it.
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
    // One counter per node, atomic because the bodies run on several threads and a node visited
    // twice by mistake could be counted from two of them at once.
    std::vector<std::atomic<uint32_t>> visits(graph.get_num_nodes());
    std::atomic<size_t> tasks{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        // The cap has to live around the whole loop; its scope ends before the results are
        // checked.
        KOVA_PAR::THREAD_CAP limit(cap);
        KOVA_PAR::parallel_for(graph.iter_nodes(1000),
                               [&](const KOVA_ROUTING_BUILDER_NODE_RANGE& r) {
                                   ++tasks;
                                   for (KOVA_ROUTING_BUILDER_NODE* node : r)
                                       visits[node->get_index()].fetch_add(1);
                                   // Taken after the nodes are done, so the lock guards only the
                                   // set and does not make the tasks run one after another.
                                   std::lock_guard<std::mutex> lock(mutex);
                                   threads.insert(std::this_thread::get_id());
                               });
    }
    // The misses are summed up so that a broken loop gives one failure and not one for each of the
    // 100000 nodes.
    size_t wrong = 0;
    for (const auto& v : visits)
        wrong += v.load() != 1;
    EXPECT_EQ(wrong, 0u) << "nodes not visited exactly once";
    EXPECT_LE(threads.size(), cap);
    if (cap == 1) {
        // With a cap of 1 there is no worker: the loop has to run on the thread that called it.
        EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
    // On a machine with a single hardware thread nothing is claimed about the number of tasks.
    if (cap > 1 && hardware_threads() > 1) {
        // With workers available the range must have been split.
        EXPECT_GT(tasks.load(), 1u);
    }
}

// An index range: every index once, in chunks that come from splitting only divisible ranges
// (so none is smaller than half the grain; how far above the grain a chunk may stay is the
// back end's choice).
TEST_P(ParallelLoop, CoversABlockedRangeSplittingOnlyDivisibleParts) {
    const size_t cap = GetParam();
    // The count is not a multiple of the grain, so the ranges cannot come out even.
    constexpr size_t N = 100003, GRAIN = 700;
    std::vector<std::atomic<uint32_t>> visits(N);
    std::atomic<size_t> chunks{0}, too_small{0};
    {
        KOVA_PAR::THREAD_CAP limit(cap);
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, N, GRAIN),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                   ++chunks;
                                   // The smallest divisible range has 701 indices and splits into
                                   // 350 and 351. (700 + 1) / 2 is 350, so a chunk of 350 passes
                                   // and one of 349 must come from splitting a range that was not
                                   // divisible.
                                   if (r.size() < (GRAIN + 1) / 2)
                                       ++too_small;
                                   for (size_t k = r.begin(); k != r.end(); ++k)
                                       visits[k].fetch_add(1);
                               });
    }
    size_t wrong = 0;
    for (const auto& v : visits)
        wrong += v.load() != 1;
    EXPECT_EQ(wrong, 0u) << "indices not visited exactly once";
    EXPECT_EQ(too_small.load(), 0u) << "a part that was not divisible was split";
    if (cap > 1 && hardware_threads() > 1) {
        EXPECT_GT(chunks.load(), 1u);
    }
}

// A loop inside a loop body: the inner loops cover their ranges, and all the bodies together
// run on no more threads than the cap allows.
TEST_P(ParallelLoop, NestedLoopsStayWithinTheCap) {
    const size_t cap = GetParam();
    constexpr size_t OUTER = 64, INNER = 5000;
    // One counter for each pair of indices, found at o * INNER + i: outer 2 and inner 7 use
    // counter 10007.
    std::vector<std::atomic<uint32_t>> visits(OUTER * INNER);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // Both loop bodies call this, since an inner body may run on another thread than the outer
    // body that started it.
    auto note_thread = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    {
        KOVA_PAR::THREAD_CAP limit(cap);
        // Grain 1 lets each outer index become a task of its own, so many inner loops can be under
        // way together.
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, OUTER, 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& outer) {
                                   note_thread();
                                   for (size_t o = outer.begin(); o != outer.end(); ++o)
                                       KOVA_PAR::parallel_for(
                                           KOVA_PAR::BLOCKED_RANGE<size_t>(0, INNER, 100),
                                           [&, o](const KOVA_PAR::BLOCKED_RANGE<size_t>& inner) {
                                               note_thread();
                                               for (size_t i = inner.begin(); i != inner.end(); ++i)
                                                   visits[o * INNER + i].fetch_add(1);
                                           });
                               });
    }
    size_t wrong = 0;
    for (const auto& v : visits)
        wrong += v.load() != 1;
    EXPECT_EQ(wrong, 0u) << "indices not visited exactly once";
    // The inner loops set no cap of their own; the one around the outer loop has to hold for them
    // as well.
    EXPECT_LE(threads.size(), cap);
}

// The second cap is at least 8: 4 hardware threads give 8, and 16 give 16. It can therefore not
// equal 1, and the test names built from the caps stay distinct, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Caps, ParallelLoop,
                         ::testing::Values(size_t{1}, std::max<size_t>(8, hardware_threads())),
                         [](const auto& info) { return "cap" + std::to_string(info.param); });

// The failing body may run on a worker, while expect_failure() waits on the calling thread. The
// failure therefore has to be carried across and come out of parallel_for().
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

// The body must not be called even once with an empty range, so bodies need not expect that call
// from an empty loop.
TEST(ParallelLoopFailures, AnEmptyRangeRunsNoBody) {
    KOVA_DEVICE dev = kova_test::chain_device(0);
    // A plain bool is enough, because a correct run has no body that writes it.
    bool ran = false;
    KOVA_PAR::parallel_for(dev.graph->iter_nodes(10),
                           [&](const KOVA_ROUTING_BUILDER_NODE_RANGE&) { ran = true; });
    EXPECT_FALSE(ran);
}

} // namespace
