// The thread cap and the loop threads on standard threads (see kova_par.h).
#include "kova_par/kova_par.h"

#include "kova_report/kova_report.h"

#include <sched.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace KOVA_PAR {

namespace {

std::mutex g_caps_mutex;
std::multiset<size_t> g_caps; // active caps, guarded by g_caps_mutex

// Threads started by loops and still running, over all loops.
std::atomic<size_t> g_loop_threads{0};

// Processors the process may run on (its affinity mask), at least 1.
size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Takes up to `wanted` of the thread slots the cap leaves to loops (every running body but
// the outermost caller's uses one); answers how many it took.
size_t reserve_threads(size_t wanted) {
    const size_t limit = max_concurrency() - 1;
    size_t running = g_loop_threads.load();
    while (true) {
        const size_t take = running < limit ? std::min(wanted, limit - running) : 0;
        if (take == 0 || g_loop_threads.compare_exchange_weak(running, running + take))
            return take;
    }
}

} // namespace

THREAD_CAP::THREAD_CAP(size_t max_threads) : m_cap(max_threads) {
    if (max_threads == 0)
        KOVA_FATAL("Thread cap must be at least 1");
    std::lock_guard<std::mutex> lock(g_caps_mutex);
    g_caps.insert(m_cap);
}

THREAD_CAP::~THREAD_CAP() {
    std::lock_guard<std::mutex> lock(g_caps_mutex);
    g_caps.erase(g_caps.find(m_cap));
}

size_t max_concurrency() {
    static const size_t processors = available_processors();
    std::lock_guard<std::mutex> lock(g_caps_mutex);
    return g_caps.empty() ? processors : *g_caps.begin();
}

namespace detail {

void run_on_threads(size_t extra, const std::function<void()>& work) {
    const size_t reserved = extra ? reserve_threads(extra) : 0;
    std::vector<std::thread> threads;
    threads.reserve(reserved);
    try {
        for (size_t k = 0; k < reserved; ++k)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: the loop runs on those already started.
    }
    g_loop_threads -= reserved - threads.size();
    work();
    for (std::thread& t : threads)
        t.join();
    g_loop_threads -= threads.size();
}

} // namespace detail

} // namespace KOVA_PAR
