// The thread cap on oneTBB (see kova_par.h).
#include "kova_par/kova_par.h"

#include "kova_report/kova_report.h"

namespace KOVA_PAR {

THREAD_CAP::THREAD_CAP(size_t max_threads) {
    if (max_threads == 0)
        KOVA_FATAL("Thread cap must be at least 1");
    m_control = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, max_threads);
}

THREAD_CAP::~THREAD_CAP() = default;

size_t max_concurrency() {
    return oneapi::tbb::global_control::active_value(
        oneapi::tbb::global_control::max_allowed_parallelism);
}

} // namespace KOVA_PAR
