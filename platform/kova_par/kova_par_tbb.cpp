// The thread cap on oneTBB (see kova_par.h).
#include "kova_par/kova_par.h"

#include "kova_report/kova_report.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>

namespace KOVA_PAR {

THREAD_CAP::THREAD_CAP(size_t max_threads) {
    if (max_threads == 0)
        KOVA_FATAL("Thread cap must be at least 1");
    m_control = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, max_threads);
}

THREAD_CAP::~THREAD_CAP() = default;

size_t max_concurrency() {
    // A cap above the arena's slots lets no more threads in: the loops run in the calling
    // thread's arena, which has one slot per hardware thread unless made smaller.
    const size_t cap = oneapi::tbb::global_control::active_value(
        oneapi::tbb::global_control::max_allowed_parallelism);
    const int slots = oneapi::tbb::this_task_arena::max_concurrency();
    return std::min(cap, static_cast<size_t>(std::max(1, slots)));
}

} // namespace KOVA_PAR
