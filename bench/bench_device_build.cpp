// Building generated devices of about 1, 4 and 16 million builder-graph nodes (see
// bench_sizes) under a cap of 1, 2, 4 and 8 threads: time per node and memory per node (peak
// during the build, and what the finished device keeps), with the sizes of the builder graph's
// node and edge records. The build runs on the calling thread today; the cap shows whether that
// changes. The last device built of a size becomes the cached device the other benchmarks of
// that size use.
#include "bench_benchmarks.h"
#include "bench_devices.h"
#include "kova_par/kova_par.h"

#include <chrono>
#include <string>

void BM_generate_device(benchmark::State& state) {
    const int64_t millions = state.range(0);
    const KOVA_GENERATOR_OPTIONS options = bench_device_options(millions);
    // The cached device would otherwise share the process with the one being built.
    bench_drop_device();
    KOVA_PAR::THREAD_CAP cap(static_cast<size_t>(state.range(1)));
    double seconds = 0, peak = 0, kept = 0;
    size_t nodes = 0, edges = 0;
    bool peak_known = true;
    KOVA_DEVICE last;
    for (auto _ : state) {
        last.graph.reset();
        last.db.reset();
        const size_t before = bench_start_peak(peak_known);
        const auto t0 = std::chrono::steady_clock::now();
        KOVA_DEVICE dev = kova_generate_device(options);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds += s;
        nodes = dev.graph->get_num_nodes();
        edges = dev.graph->get_num_edges();
        peak += double(bench_status_bytes("VmHWM")) - double(before);
        kept += double(bench_status_bytes("VmRSS")) - double(before);
        last = std::move(dev);
    }
    bench_keep_device(millions, std::move(last));
    const double runs = double(state.iterations());
    state.counters["nodes"] = double(nodes);
    state.counters["edges"] = double(edges);
    state.counters["ns_per_node"] = seconds * 1e9 / (double(nodes) * runs);
    if (peak_known)
        state.counters["peak_bytes_per_node"] = peak / (double(nodes) * runs);
    state.counters["kept_bytes_per_node"] = kept / (double(nodes) * runs);
    // The builder graph's own records, fixed at compile time.
    state.counters["graph_node_bytes"] = double(sizeof(KOVA_ROUTING_BUILDER_NODE));
    state.counters["graph_edge_bytes"] = double(sizeof(KOVA_ROUTING_BUILDER_EDGE));
    state.SetLabel(std::to_string(options.columns) + "x" + std::to_string(options.rows));
}
