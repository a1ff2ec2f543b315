// The ordered parallel steps the whole-graph passes are built from: whatever the thread cap,
// each gives what its one-thread definition gives (a stable sort, a compaction in order).
#include "kova_crg_legacy_properties_scan.h"

#include "kova_par/kova_par.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

namespace SCAN = KOVA_CRG_NODE_SCAN;

// Sizes around the fixed run length, so that runs, merges and pieces end inside and at the
// edges of the values; few distinct keys, so that ties are common.
const size_t SIZES[] = {0, 1, SCAN::BLOCK_NODES - 1, 3 * SCAN::BLOCK_NODES + 17,
                        70 * SCAN::BLOCK_NODES + 5};
const size_t CAPS[] = {1, 3, 8};

// A value with a key that ties and its place, which tells a stable order from another.
struct VALUE {
    uint32_t key;
    uint32_t place;
    bool operator<(const VALUE& o) const { return key < o.key; }
    bool operator==(const VALUE& o) const { return key == o.key && place == o.place; }
};

std::vector<VALUE> random_values(size_t n, uint32_t distinct, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<VALUE> values(n);
    for (size_t k = 0; k < n; ++k)
        values[k] = {static_cast<uint32_t>(random() % distinct), static_cast<uint32_t>(k)};
    return values;
}

// The merge of sorted runs keeps the order of equal values, as one stable sort of the runs
// sorted one by one would: the values of an earlier run first.
TEST(NodeScan, ParallelSortMergesRunsAsAStableMerge) {
    for (const size_t n : SIZES) {
        for (const uint32_t distinct : {3u, 1000u}) {
            const std::vector<VALUE> input = random_values(n, distinct, static_cast<uint32_t>(n));
            std::vector<VALUE> expected;
            for (const size_t cap : CAPS) {
                SCOPED_TRACE(testing::Message() << n << " values, " << distinct << " keys, cap "
                                                << cap);
                KOVA_PAR::THREAD_CAP thread_cap(cap);
                std::vector<VALUE> values = input;
                SCAN::parallel_sort(values);
                ASSERT_TRUE(std::is_sorted(values.begin(), values.end()));
                if (cap == CAPS[0])
                    expected = values;
                EXPECT_EQ(values, expected) << "the same for every cap";
                std::vector<VALUE> ordered = input; // a total order: the same as std::sort
                for (VALUE& v : ordered)
                    v.key = v.key * static_cast<uint32_t>(n + 1) + v.place;
                std::vector<VALUE> by_sort = ordered;
                std::sort(by_sort.begin(), by_sort.end());
                SCAN::parallel_sort(ordered);
                EXPECT_EQ(ordered, by_sort);
            }
        }
    }
}

// The split of a merge lands where std::merge's output has taken that many values from the
// first run, ties included.
TEST(NodeScan, MergeSplitIsWhereStdMergeIs) {
    const std::vector<int> a = {1, 2, 2, 2, 5, 7, 7};
    const std::vector<int> b = {0, 2, 2, 6, 7, 9};
    // Which run each output value of std::merge came from.
    std::vector<int> from_a;
    for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
        const bool take_a = j == b.size() || (i < a.size() && !(b[j] < a[i]));
        from_a.push_back(take_a);
        (take_a ? i : j)++;
    }
    size_t taken = 0;
    for (size_t count = 0; count <= from_a.size(); ++count) {
        EXPECT_EQ(SCAN::merge_split(a.data(), a.size(), b.data(), b.size(), count), taken)
            << "after " << count << " values";
        if (count < from_a.size())
            taken += from_a[count];
    }
}

// Sorting by cell is stable, cell_begin bounds each cell, and nothing depends on the cap.
TEST(NodeScan, SortByCellIsStableForEveryCap) {
    for (const size_t n : SIZES) {
        for (const size_t cells : {size_t{1}, size_t{7}, size_t{5000}}) {
            const std::vector<VALUE> input = random_values(n, static_cast<uint32_t>(cells), 7);
            std::vector<VALUE> expected = input;
            std::stable_sort(expected.begin(), expected.end());
            for (const size_t cap : CAPS) {
                SCOPED_TRACE(testing::Message() << n << " values, " << cells << " cells, cap "
                                                << cap);
                KOVA_PAR::THREAD_CAP thread_cap(cap);
                // Parts of uneven sizes, as the blocks of a scan leave them.
                std::vector<std::vector<VALUE>> parts(1 + n / 1000);
                for (size_t k = 0; k < n; ++k)
                    parts[std::min(parts.size() - 1, k * k / std::max<size_t>(n * 1000, 1))]
                        .push_back(input[k]);
                std::vector<uint32_t> cell_begin;
                const auto sorted = SCAN::sort_by_cell(
                    parts, cells, [](const VALUE& v) { return size_t{v.key}; }, cell_begin);
                ASSERT_EQ(sorted.size(), n);
                EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), expected.begin()));
                ASSERT_EQ(cell_begin.size(), cells + 1);
                for (size_t c = 0; c < cells; ++c)
                    for (uint32_t k = cell_begin[c]; k < cell_begin[c + 1]; ++k)
                        ASSERT_EQ(sorted[k].key, c);
                EXPECT_EQ(cell_begin[cells], n);
            }
        }
    }
}

// The positions where a predicate holds, ascending, as one loop would list them.
TEST(NodeScan, PositionsWhereListsInOrder) {
    for (const size_t n : SIZES) {
        const std::vector<VALUE> values = random_values(n, 5, 3);
        std::vector<uint32_t> expected;
        for (size_t k = 0; k < n; ++k)
            if (values[k].key == 0)
                expected.push_back(static_cast<uint32_t>(k));
        for (const size_t cap : CAPS) {
            SCOPED_TRACE(testing::Message() << n << " values, cap " << cap);
            KOVA_PAR::THREAD_CAP thread_cap(cap);
            const auto positions =
                SCAN::positions_where(n, [&](size_t k) { return values[k].key == 0; });
            EXPECT_TRUE(std::equal(positions.begin(), positions.end(), expected.begin(),
                                   expected.end()));
        }
    }
}

} // namespace
