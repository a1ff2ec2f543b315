// Task-parallel facility on oneTBB.
//
// `parallel_for` hands a divisible range (a type with empty(), is_divisible() and a splitting
// constructor taking tbb::split) to tbb::parallel_for with the automatic partitioner: the range
// is split while it says it is divisible and work is balanced by stealing. Exceptions thrown
// by the body (the throwing failure handler of the tests) reach the caller.
//
// `THREAD_CAP` installs a process-wide cap on the worker threads for its lifetime
// (tbb::global_control on max_allowed_parallelism). Caps nest: the smallest active cap holds.
// A cap of 0 is refused with the fatal exit "Thread cap must be at least 1".
#pragma once

#include <cstddef>
#include <memory>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

namespace KOVA_PAR {

using split = oneapi::tbb::split;

class THREAD_CAP {
  public:
    explicit THREAD_CAP(size_t max_threads);
    ~THREAD_CAP();
    THREAD_CAP(const THREAD_CAP&) = delete;
    THREAD_CAP& operator=(const THREAD_CAP&) = delete;

  private:
    std::unique_ptr<oneapi::tbb::global_control> m_control;
};

// Worker threads a parallel loop started here may use: the active cap, but no more than the
// current task arena holds (by default one per hardware thread).
size_t max_concurrency();

template <class RANGE, class BODY> void parallel_for(const RANGE& range, const BODY& body) {
    if (range.empty())
        return;
    oneapi::tbb::parallel_for(range, body, oneapi::tbb::auto_partitioner());
}

} // namespace KOVA_PAR
