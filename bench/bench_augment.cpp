// Augmentation speed on generated devices of about 1, 4 and 16 million builder-graph nodes, at
// 1, 2, 4 and 8 threads: the whole `augment_graph` and its parallel per-node pass alone.
#include "devices/kova_device_generator.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_par/kova_par.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace {

// One generated device at a time, sized for a target node count; benchmarks run size-major,
// so each size is generated once.
KOVA_DEVICE& device_for(int64_t millions) {
    static int64_t cached_millions = -1;
    static KOVA_DEVICE cached;
    static double nodes_per_cell = 0;
    if (cached_millions == millions)
        return cached;
    cached = KOVA_DEVICE{};
    if (nodes_per_cell == 0) {
        KOVA_GENERATOR_OPTIONS probe;
        probe.columns = probe.rows = 20;
        nodes_per_cell =
            static_cast<double>(kova_generate_device(probe).graph->get_num_nodes()) / 400.0;
    }
    KOVA_GENERATOR_OPTIONS options;
    const double cells = static_cast<double>(millions) * 1e6 / nodes_per_cell;
    options.columns = static_cast<uint16_t>(std::ceil(std::sqrt(cells)));
    options.rows = options.columns;
    cached = kova_generate_device(options);
    cached_millions = millions;
    return cached;
}

template <class F> void timed_loop(benchmark::State& state, size_t nodes, F&& f) {
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["ns_per_node"] = total * 1e9 / (static_cast<double>(nodes) * state.iterations());
}

void BM_augment_graph(benchmark::State& state) {
    KOVA_DEVICE& dev = device_for(state.range(0));
    const size_t threads = static_cast<size_t>(state.range(1));
    KOVA_REPORT::set_quiet_info(true);
    timed_loop(state, dev.graph->get_num_nodes(), [&] {
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), threads, true, true,
                                                true);
    });
    KOVA_REPORT::set_quiet_info(false);
}

void BM_per_node_pass(benchmark::State& state) {
    KOVA_DEVICE& dev = device_for(state.range(0));
    KOVA_DB* db = dev.db.get();
    const size_t threads = static_cast<size_t>(state.range(1));
    KOVA_REPORT::set_quiet_info(true);
    {
        const KOVA_CRG_GRAPH_AUGMENTOR::PER_NODE_PASS_INPUTS inputs(db, dev.graph.get());
        KOVA_PAR::THREAD_CAP cap(threads);
        timed_loop(state, dev.graph->get_num_nodes(), [&] {
            KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, dev.graph.get(), true);
        });
    }
    KOVA_REPORT::set_quiet_info(false);
}

void sizes_and_threads(benchmark::internal::Benchmark* b) {
    for (int64_t millions : {1, 4, 16})
        for (int64_t threads : {1, 2, 4, 8})
            b->Args({millions, threads});
    b->ArgNames({"Mnodes", "threads"})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
}

} // namespace

BENCHMARK(BM_per_node_pass)->Apply(sizes_and_threads);
BENCHMARK(BM_augment_graph)->Apply(sizes_and_threads);
