// Parallel scans of the builder graph for the whole-graph index passes.
//
// The node range is cut into fixed blocks of BLOCK_NODES nodes, independent of the thread
// count; each block is scanned by one task into results of its own, and the results are joined
// block after block, so that whatever a scan gathers comes out in graph order. A scan only reads
// the nodes and what its callers hand it as read-only: the callers keep every write, message and
// failure to their serial steps.
#pragma once

#include "kova_crg_prefaulted.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace KOVA_CRG_NODE_SCAN {

// The allocator of an array that is filled in parallel right after it is made: its pages are
// touched in parallel (KOVA_PREFAULTED_ALLOCATOR) and its elements are default-initialised, so
// that no thread clears the whole array first; every element is then written by the fill.
template <class T> struct FILL_ALLOCATOR : KOVA_PREFAULTED_ALLOCATOR<T> {
    template <class U> struct rebind {
        using other = FILL_ALLOCATOR<U>;
    };
    FILL_ALLOCATOR() = default;
    template <class U> FILL_ALLOCATOR(const FILL_ALLOCATOR<U>&) {}
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... ARGS> void construct(U* p, ARGS&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }
};
template <class T> using FILL_VECTOR = std::vector<T, FILL_ALLOCATOR<T>>;

constexpr size_t BLOCK_NODES = size_t{1} << 14;

inline size_t num_blocks(size_t num_nodes) {
    return (num_nodes + BLOCK_NODES - 1) / BLOCK_NODES;
}

// Runs body(block, first, last) once for every block [first, last) of node positions, in
// parallel.
template <class BODY> void for_each_block(size_t num_nodes, const BODY& body) {
    KOVA_PAR::for_each_block(num_nodes, BLOCK_NODES, body);
}

// The parts, one per block, joined in block order (into a vector of type OUT: one whose
// allocator leaves the elements of a resize unconstructed saves clearing it first).
template <class T, class OUT = std::vector<T>> OUT join(std::vector<std::vector<T>>& parts) {
    std::vector<size_t> offset(parts.size() + 1, 0);
    for (size_t k = 0; k < parts.size(); ++k)
        offset[k + 1] = offset[k] + parts[k].size();
    OUT all(offset.back());
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, parts.size(), 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t k = range.begin(); k != range.end(); ++k) {
                                   std::copy(parts[k].begin(), parts[k].end(),
                                             all.begin() + static_cast<ptrdiff_t>(offset[k]));
                                   std::vector<T>().swap(parts[k]);
                               }
                           });
    return all;
}

// The positions k in [0, n) for which `pred(k)` holds, ascending: each fixed run of positions
// is counted by one task, the runs' places follow by a prefix sum, and each run then writes its
// positions there (`pred` is asked twice for each position, so it must only read).
template <class PRED> FILL_VECTOR<uint32_t> positions_where(size_t n, const PRED& pred) {
    const size_t runs = num_blocks(n);
    std::vector<size_t> offset(runs + 1, 0);
    auto for_each_run = [&](const auto& body) {
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, runs, 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                                   for (size_t r = range.begin(); r != range.end(); ++r)
                                       body(r, r * BLOCK_NODES, std::min(n, (r + 1) * BLOCK_NODES));
                               });
    };
    for_each_run([&](size_t r, size_t first, size_t last) {
        size_t count = 0;
        for (size_t k = first; k < last; ++k)
            count += pred(k) ? 1 : 0;
        offset[r + 1] = count;
    });
    for (size_t r = 0; r < runs; ++r)
        offset[r + 1] += offset[r];
    FILL_VECTOR<uint32_t> positions(offset[runs]);
    for_each_run([&](size_t r, size_t first, size_t last) {
        size_t next = offset[r];
        for (size_t k = first; k < last; ++k)
            if (pred(k))
                positions[next++] = static_cast<uint32_t>(k);
    });
    return positions;
}

// The positions, in graph order, of the nodes for which `pred(node)` holds.
template <class PRED>
std::vector<uint32_t> collect_nodes(const KOVA_ROUTING_BUILDER_GRAPH* graph, const PRED& pred) {
    const size_t num_nodes = graph->get_num_nodes();
    std::vector<std::vector<uint32_t>> parts(num_blocks(num_nodes));
    for_each_block(num_nodes, [&](size_t block, size_t first, size_t last) {
        std::vector<uint32_t>& part = parts[block];
        for (size_t k = first; k < last; ++k)
            if (pred(static_cast<const KOVA_ROUTING_BUILDER_NODE*>(graph->get_node(k))))
                part.push_back(static_cast<uint32_t>(k));
    });
    return join(parts);
}

// As `collect_nodes`, for a predicate that may raise a failure: answers false, with
// `positions` left incomplete, when a failure was raised for any node (the caller then walks
// the nodes itself, in graph order, and meets the failure where that walk would).
template <class PRED>
bool try_collect_nodes(const KOVA_ROUTING_BUILDER_GRAPH* graph, const PRED& pred,
                       std::vector<uint32_t>& positions) {
    std::atomic<bool> failed{false};
    positions = collect_nodes(graph, [&pred, &failed](const KOVA_ROUTING_BUILDER_NODE* node) {
        if (failed.load(std::memory_order_relaxed))
            return false;
        try {
            KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
            return static_cast<bool>(pred(node));
        } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
            failed.store(true, std::memory_order_relaxed);
            return false;
        }
    });
    return !failed.load();
}

// The values of `parts` (each part's in order, part after part) sorted by cell, stably:
// cell_of(value) < num_cells, and the values of cell c end up at [cell_begin[c], cell_begin[c +
// 1]) in the order they had. A counting sort over a fixed split of the parts into at most 16
// chunks, each counted and scattered in parallel; the parts are emptied.
template <class T, class CELL_OF>
FILL_VECTOR<T> sort_by_cell(std::vector<std::vector<T>>& parts, size_t num_cells,
                            const CELL_OF& cell_of, std::vector<uint32_t>& cell_begin) {
    size_t num_values = 0;
    for (const std::vector<T>& part : parts)
        num_values += part.size();
    const size_t num_chunks = std::min(
        {size_t{16}, parts.size(), std::max(size_t{1}, num_cells ? num_values / num_cells : 0)});
    std::vector<size_t> chunk_part(num_chunks + 1);
    for (size_t c = 0; c <= num_chunks; ++c)
        chunk_part[c] = parts.size() * c / std::max(num_chunks, size_t{1});
    std::vector<uint32_t> counts(num_chunks * num_cells, 0);
    auto for_each_chunk = [&](const auto& body) {
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_chunks, 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                                   for (size_t c = range.begin(); c != range.end(); ++c)
                                       body(c, counts.data() + c * num_cells);
                               });
    };
    for_each_chunk([&](size_t c, uint32_t* count) {
        for (size_t p = chunk_part[c]; p < chunk_part[c + 1]; ++p)
            for (const T& value : parts[p])
                ++count[cell_of(value)];
    });
    // Each cell's total, the cells' places by a prefix sum over the cells, then each chunk's
    // place within its cell: in parallel over the cells but for the prefix sum.
    cell_begin.assign(num_cells + 1, 0);
    auto for_each_cell = [&](const auto& body) {
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_cells, 2048),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                                   for (size_t cell = range.begin(); cell != range.end(); ++cell)
                                       body(cell);
                               });
    };
    for_each_cell([&](size_t cell) {
        uint32_t total = 0;
        for (size_t c = 0; c < num_chunks; ++c)
            total += counts[c * num_cells + cell];
        cell_begin[cell + 1] = total;
    });
    for (size_t cell = 0; cell < num_cells; ++cell)
        cell_begin[cell + 1] += cell_begin[cell];
    for_each_cell([&](size_t cell) {
        uint32_t running = cell_begin[cell];
        for (size_t c = 0; c < num_chunks; ++c) {
            uint32_t& count = counts[c * num_cells + cell];
            const uint32_t n = count;
            count = running;
            running += n;
        }
    });
    FILL_VECTOR<T> sorted(num_values);
    for_each_chunk([&](size_t c, uint32_t* next) {
        for (size_t p = chunk_part[c]; p < chunk_part[c + 1]; ++p) {
            for (const T& value : parts[p])
                sorted[next[cell_of(value)]++] = value;
            std::vector<T>().swap(parts[p]);
        }
    });
    return sorted;
}

// How many of the first `count` values of the merge of the ascending a[0, na) and b[0, nb)
// come from a, ties taken from a first as std::merge takes them: the largest i for which
// a[0, i) and b[0, count - i) can be that prefix.
template <class T> size_t merge_split(const T* a, size_t na, const T* b, size_t nb, size_t count) {
    size_t lo = count > nb ? count - nb : 0, hi = std::min(count, na);
    while (lo < hi) {
        const size_t i = lo + (hi - lo + 1) / 2;
        // a[i - 1] must not come after b[count - i], the first value of b left out.
        if (count - i >= nb || !(b[count - i] < a[i - 1]))
            lo = i;
        else
            hi = i - 1;
    }
    return lo;
}

// Sorts `values` ascending by `<`: sorted runs of a fixed split merged pairwise, each round in
// parallel. For values without ties (a total order) the result is the same for any thread count.
template <class VECTOR> void parallel_sort(VECTOR& values) {
    using T = typename VECTOR::value_type;
    const size_t n = values.size();
    size_t runs = 1;
    while (runs < 64 && n / (runs * 2) >= BLOCK_NODES)
        runs *= 2;
    std::vector<size_t> bound(runs + 1);
    for (size_t k = 0; k <= runs; ++k)
        bound[k] = n / runs * k + std::min(k, n % runs);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, runs, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t k = range.begin(); k != range.end(); ++k)
                                   std::sort(values.begin() + static_cast<ptrdiff_t>(bound[k]),
                                             values.begin() + static_cast<ptrdiff_t>(bound[k + 1]));
                           });
    if (runs == 1)
        return;
    VECTOR buffer(n);
    VECTOR* from = &values;
    VECTOR* to = &buffer;
    // Each merge of two runs is cut into pieces of its output of BLOCK_NODES values, each piece
    // merged by one task from where its first value comes from in either run.
    struct PIECE {
        size_t lo, mid, hi; // the two runs [lo, mid) and [mid, hi)
        size_t begin, end;  // the piece of the output
    };
    std::vector<PIECE> pieces;
    for (size_t width = 1; width < runs; width *= 2) {
        pieces.clear();
        for (size_t pair = 0; pair < runs / (2 * width); ++pair) {
            const size_t lo = bound[2 * pair * width], mid = bound[(2 * pair + 1) * width],
                         hi = bound[(2 * pair + 2) * width];
            for (size_t begin = lo; begin < hi; begin += BLOCK_NODES)
                pieces.push_back({lo, mid, hi, begin, std::min(hi, begin + BLOCK_NODES)});
        }
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, pieces.size(), 1),
            [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                for (size_t k = range.begin(); k != range.end(); ++k) {
                    const PIECE& p = pieces[k];
                    const T* a = from->data() + p.lo;
                    const T* b = from->data() + p.mid;
                    const size_t na = p.mid - p.lo, nb = p.hi - p.mid;
                    const size_t a_begin = merge_split(a, na, b, nb, p.begin - p.lo);
                    const size_t a_end = merge_split(a, na, b, nb, p.end - p.lo);
                    std::merge(a + a_begin, a + a_end, b + (p.begin - p.lo - a_begin),
                               b + (p.end - p.lo - a_end), to->data() + p.begin);
                }
            });
        std::swap(from, to);
    }
    if (from != &values)
        values.swap(buffer);
}

} // namespace KOVA_CRG_NODE_SCAN
