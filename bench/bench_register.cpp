// Registers the benchmarks of generated devices size by size: for each size of bench_sizes the
// device build (whose last device is then shared), the per-node pass, the per-node pass against
// the floor kernel, the whole augmentation (on the cached device, then on fresh ones) and, at 1
// and 4 million nodes, the whole-graph index passes step by step. Google Benchmark runs them in
// this order, each instance's repetitions together.
#include "bench_benchmarks.h"
#include "bench_devices.h"

#include <string>

namespace {

void add(const char* name, void (*fn)(benchmark::State&), int64_t millions,
         std::initializer_list<int64_t> threads, int64_t iterations) {
    for (int64_t t : threads)
        benchmark::RegisterBenchmark(name, fn)
            ->Args({millions, t})
            ->ArgNames({"Mnodes", "threads"})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
}

const bool registered = [] {
    for (int64_t millions : bench_sizes()) {
        add("BM_generate_device", BM_generate_device, millions, {1, 2, 4, 8}, 1);
        add("BM_per_node_pass", BM_per_node_pass, millions, {1, 2, 4, 8}, 3);
        add("BM_per_node_pass_vs_floor", BM_per_node_pass_vs_floor, millions, {1, 4, 8}, 3);
        add("BM_augment_graph", BM_augment_graph, millions, {1, 2, 4, 8}, 3);
        add("BM_augment_fresh_device", BM_augment_fresh_device, millions, {1, 8}, 3);
        if (millions <= 4)
            add("BM_whole_graph_passes", BM_whole_graph_passes, millions, {1, 4, 8}, 3);
    }
    return true;
}();

} // namespace
