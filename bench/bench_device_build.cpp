// Building generated devices of about 1, 4 and 16 million builder-graph nodes (see
// bench_sizes) under a cap of 1, 2, 4 and 8 threads: time per node and memory per node (peak
// during the build, and what the finished device keeps), with the sizes of the builder graph's
// node and edge records. The last device built of a size becomes the cached device the other
// benchmarks of that size use.
//
// Every instance first builds its device once untimed: the first build in a process pays for
// the kernel's first supply of fresh (huge) pages, several times the cost of every later one,
// so without it the first thread count measured would look slow and the others alike. Each
// instance then times BUILDS builds and reports their median; `speedup_vs_1_thread` is the
// one-thread instance's median of the same size, in the same run, over this one's.
//
// The floor is the least work over the same data: every byte of the finished graph's node and
// edge arrays written once, in parallel, into fresh pages (`floor_ns_per_node`, and the
// build's `vs_floor`).
#include "bench_benchmarks.h"
#include "bench_devices.h"
#include "kova_db/kova_db_memory.h"
#include "kova_par/kova_par.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int BUILDS = 3;

// Median seconds of one-thread builds by size, for the speed-up of the later instances.
std::map<int64_t, double>& one_thread_seconds() {
    static std::map<int64_t, double> seconds;
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes `bytes` of fresh pages in parallel, blocks of 64 KiB, as the graph's arrays are.
double floor_seconds(size_t bytes) {
    const auto t0 = std::chrono::steady_clock::now();
    auto* p = static_cast<unsigned char*>(kova_bulk_allocate(bytes));
    constexpr size_t BLOCK = size_t(1) << 16;
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, (bytes + BLOCK - 1) / BLOCK, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                               const size_t begin = r.begin() * BLOCK;
                               const size_t end = std::min(bytes, r.end() * BLOCK);
                               std::memset(p + begin, 0x5A, end - begin);
                           });
    benchmark::DoNotOptimize(p[bytes / 2]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kova_bulk_free(p, bytes);
    return s;
}

} // namespace

void BM_generate_device(benchmark::State& state) {
    const int64_t millions = state.range(0);
    const size_t threads = static_cast<size_t>(state.range(1));
    const KOVA_GENERATOR_OPTIONS options = bench_device_options(millions);
    // The cached device would otherwise share the process with the one being built.
    bench_drop_device();
    KOVA_PAR::THREAD_CAP cap(threads);
    kova_generate_device(options); // warm-up, untimed (see above)
    double seconds = 0, peak = 0, kept = 0, floor = 0;
    size_t nodes = 0, edges = 0;
    bool peak_known = true;
    KOVA_DEVICE last;
    for (auto _ : state) {
        std::vector<double> runs, floors;
        for (int b = 0; b < BUILDS; ++b) {
            last.graph.reset();
            last.db.reset();
            const size_t before = bench_start_peak(peak_known);
            const auto t0 = std::chrono::steady_clock::now();
            KOVA_DEVICE dev = kova_generate_device(options);
            runs.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            nodes = dev.graph->get_num_nodes();
            edges = dev.graph->get_num_edges();
            peak = std::max(peak, double(bench_status_bytes("VmHWM")) - double(before));
            kept = double(bench_status_bytes("VmRSS")) - double(before);
            last = std::move(dev);
            floors.push_back(floor_seconds((nodes + 1) * sizeof(KOVA_ROUTING_BUILDER_NODE) +
                                           edges * sizeof(KOVA_ROUTING_BUILDER_EDGE)));
        }
        const double s = median(runs);
        state.SetIterationTime(s);
        seconds += s;
        floor += median(floors);
    }
    bench_keep_device(millions, std::move(last));
    const double iterations = double(state.iterations());
    const double per_build = seconds / iterations;
    if (threads == 1)
        one_thread_seconds()[millions] = per_build;
    state.counters["nodes"] = double(nodes);
    state.counters["edges"] = double(edges);
    state.counters["ns_per_node"] = per_build * 1e9 / double(nodes);
    state.counters["floor_ns_per_node"] = floor * 1e9 / (double(nodes) * iterations);
    state.counters["vs_floor"] = seconds / floor;
    if (const auto one = one_thread_seconds().find(millions); one != one_thread_seconds().end())
        state.counters["speedup_vs_1_thread"] = one->second / per_build;
    if (peak_known)
        state.counters["peak_bytes_per_node"] = peak / double(nodes);
    state.counters["kept_bytes_per_node"] = kept / double(nodes);
    // The builder graph's own records, fixed at compile time.
    state.counters["graph_node_bytes"] = double(sizeof(KOVA_ROUTING_BUILDER_NODE));
    state.counters["graph_edge_bytes"] = double(sizeof(KOVA_ROUTING_BUILDER_EDGE));
    state.SetLabel(std::to_string(options.columns) + "x" + std::to_string(options.rows));
}
