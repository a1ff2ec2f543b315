// Task-parallel facility.
//
// `parallel_for` runs a body over a divisible range: a type with empty(), is_divisible() and a
// splitting constructor `RANGE(RANGE& r, KOVA_PAR::split)` that takes part of r (the builder
// graph's node range, or `BLOCKED_RANGE` over integers or random-access iterators). The range
// is split, never a part that says it is not divisible, and the body runs once per resulting
// chunk; the chunks cover the range exactly once. An exception thrown by the body (the
// throwing failure handler of the tests) stops the loop from starting further chunks and
// reaches the caller once the chunks already running are done.
//
// `THREAD_CAP` installs a process-wide cap on the threads running loop bodies for its
// lifetime. Caps nest: the smallest active cap holds, whatever their order of destruction.
// A cap of 0 is refused with the fatal exit "Thread cap must be at least 1".
// `max_concurrency` answers the active cap, or with no cap the number of processors the
// process may run on.
//
// Two back ends implement this interface; the project is configured with one of them
// (KOVA_PAR_BACKEND, recorded in kova_par_config.h):
// - tbb: oneTBB's parallel_for with the automatic partitioner (work stealing; it splits as far
//   as it takes to balance the load, so a chunk may stay above the grain), the cap being a
//   tbb::global_control on max_allowed_parallelism;
// - std: standard threads only, no oneTBB. Each loop splits its range on demand: a thread
//   takes the oldest pending part (the largest that was split off), splits it until it is no
//   longer divisible, leaving the split-off parts for the others, runs the body on the chunk and
//   takes the next part. The calling thread takes part, joined by up to `max_concurrency() - 1`
//   threads started for the loop (a cap above the processor count is taken as it is); threads
//   of loops nested in a body count against the same limit, so at most `max_concurrency()`
//   threads run bodies of one outermost loop.
#pragma once

#include "kova_par/kova_par_config.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#if KOVA_PAR_STD_THREADS
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#else
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#endif

namespace KOVA_PAR {

// Tag of the splitting constructors.
#if KOVA_PAR_STD_THREADS
struct split {};
#else
using split = oneapi::tbb::split;
#endif

// The values [begin, end) of an integer type or random-access iterator, divisible while it
// holds more than `grain` values (a grain of 0 counts as 1); splitting takes the upper half.
template <class VALUE> class BLOCKED_RANGE {
  public:
    using const_iterator = VALUE;

    BLOCKED_RANGE(VALUE begin, VALUE end, size_t grain = 1)
        : m_begin(begin), m_end(end), m_grain(grain ? grain : 1) {}
    BLOCKED_RANGE(BLOCKED_RANGE& r, split)
        : m_begin(r.m_begin + (r.m_end - r.m_begin) / 2), m_end(r.m_end), m_grain(r.m_grain) {
        r.m_end = m_begin;
    }

    VALUE begin() const { return m_begin; }
    VALUE end() const { return m_end; }
    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    size_t grainsize() const { return m_grain; }
    bool empty() const { return !(m_begin < m_end); }
    bool is_divisible() const { return m_grain < size(); }

  private:
    VALUE m_begin;
    VALUE m_end;
    size_t m_grain;
};

class THREAD_CAP {
  public:
    explicit THREAD_CAP(size_t max_threads);
    ~THREAD_CAP();
    THREAD_CAP(const THREAD_CAP&) = delete;
    THREAD_CAP& operator=(const THREAD_CAP&) = delete;

  private:
#if KOVA_PAR_STD_THREADS
    size_t m_cap;
#else
    std::unique_ptr<oneapi::tbb::global_control> m_control;
#endif
};

// Worker threads a parallel loop started here may use: the active cap (or, without one, the
// processors available). On oneTBB no more than the current task arena holds (by default one
// per hardware thread); on standard threads a cap above that starts that many threads.
size_t max_concurrency();

#if KOVA_PAR_STD_THREADS

namespace detail {

// Runs `work` on the calling thread and on up to `extra` threads started for it, as far as
// the threads of enclosing loops leave room under the active cap; returns when every run
// has returned. `work` must not throw.
void run_on_threads(size_t extra, const std::function<void()>& work);

// The parts of one loop not yet taken by a thread.
template <class RANGE> struct LOOP {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<RANGE> parts; // taken oldest first
    size_t outstanding = 0;  // parts pending or being worked on
    std::atomic<bool> failed{false};
    std::exception_ptr error; // the first exception of a body
};

template <class RANGE, class BODY> void run_parts(LOOP<RANGE>& loop, const BODY& body) {
    std::unique_lock<std::mutex> lock(loop.mutex);
    while (true) {
        if (loop.parts.empty()) {
            if (loop.outstanding == 0)
                return;
            loop.changed.wait(lock);
            continue;
        }
        RANGE part = std::move(loop.parts.front());
        loop.parts.pop_front();
        if (!loop.failed.load(std::memory_order_relaxed)) {
            lock.unlock();
            try {
                while (part.is_divisible() && !loop.failed.load(std::memory_order_relaxed)) {
                    RANGE rest(part, split());
                    {
                        std::lock_guard<std::mutex> guard(loop.mutex);
                        loop.parts.push_back(std::move(rest));
                        ++loop.outstanding;
                    }
                    loop.changed.notify_one();
                }
                if (!loop.failed.load(std::memory_order_relaxed))
                    body(static_cast<const RANGE&>(part));
            } catch (...) {
                std::lock_guard<std::mutex> guard(loop.mutex);
                if (!loop.error)
                    loop.error = std::current_exception();
                loop.failed.store(true, std::memory_order_relaxed);
            }
            lock.lock();
        }
        if (--loop.outstanding == 0)
            loop.changed.notify_all();
    }
}

} // namespace detail

template <class RANGE, class BODY> void parallel_for(const RANGE& range, const BODY& body) {
    if (range.empty())
        return;
    detail::LOOP<RANGE> loop;
    loop.parts.push_back(range);
    loop.outstanding = 1;
    const size_t extra = range.is_divisible() ? max_concurrency() - 1 : 0;
    detail::run_on_threads(extra, [&] { detail::run_parts(loop, body); });
    if (loop.error)
        std::rethrow_exception(loop.error);
}

#else

template <class RANGE, class BODY> void parallel_for(const RANGE& range, const BODY& body) {
    if (range.empty())
        return;
    oneapi::tbb::parallel_for(range, body, oneapi::tbb::auto_partitioner());
}

#endif

// Runs body(block, first, last) once for every block [first, last) of `block_size` positions
// of [0, count), in parallel: fixed blocks, the same whatever the thread count.
template <class BODY> void for_each_block(size_t count, size_t block_size, const BODY& body) {
    parallel_for(BLOCKED_RANGE<size_t>(0, (count + block_size - 1) / block_size, 1),
                 [&](const BLOCKED_RANGE<size_t>& range) {
                     for (size_t block = range.begin(); block != range.end(); ++block)
                         body(block, block * block_size, std::min(count, (block + 1) * block_size));
                 });
}

// The places of a stable counting sort done in chunks: `counts` holds, chunk-major
// (`counts[chunk * buckets + bucket]`), how many values of each bucket each chunk has; each
// count becomes the place of that chunk's first value of the bucket, buckets in order and the
// chunks in order within a bucket, and `bucket_begin` (buckets + 1 entries) gets where each
// bucket begins and where the last ends. The scatter that follows gives every value its
// chunk's place of its bucket, then the next: the values end in bucket order, each bucket's
// in the order of the input.
template <class COUNT, class BEGINS>
void counting_sort_places(COUNT* counts, size_t chunks, size_t buckets, BEGINS& bucket_begin) {
    bucket_begin.assign(buckets + 1, 0);
    COUNT running = 0;
    for (size_t b = 0; b < buckets; ++b) {
        bucket_begin[b] = running;
        for (size_t c = 0; c < chunks; ++c) {
            COUNT& slot = counts[c * buckets + b];
            const COUNT n = slot;
            slot = running;
            running += n;
        }
    }
    bucket_begin[buckets] = running;
}

// `target` lowered to `value` when that is less (raised when more): the least (greatest) value
// any task offered, whatever the order the tasks ran in.
template <class T> void lower_to(std::atomic<T>& target, T value) {
    T seen = target.load(std::memory_order_relaxed);
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
template <class T> void raise_to(std::atomic<T>& target, T value) {
    T seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

} // namespace KOVA_PAR
