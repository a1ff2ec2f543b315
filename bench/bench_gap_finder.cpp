// Construction of the gap-finding handler on generated devices of about 1 and 4 million
// builder-graph nodes, after the per-node pass has given them their indices: the dangling-port
// search, the single-threaded scan of the indices in use, the hole report and the counters.
#include "devices/kova_device_generator.h"
#include "kova_crg_legacy_properties_impl.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_gap_finder_construction(benchmark::State& state) {
    KOVA_DEVICE dev = kova_generate_device(
        kova_generator_options_for_nodes(static_cast<size_t>(state.range(0)) * 1000000));
    KOVA_DB* db = dev.db.get();
    KOVA_REPORT::set_quiet_info(true);
    {
        KOVA_CRG_GRAPH_AUGMENTOR::PER_NODE_PASS_INPUTS inputs(db, dev.graph.get());
        KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, dev.graph.get(), true);
        KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue = inputs.catalogue;
        double total = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER gap(db, dev.graph.get(),
                                                                    inputs.props, catalogue, false);
            benchmark::DoNotOptimize(&gap);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.SetIterationTime(s);
            total += s;
        }
        const double nodes = static_cast<double>(dev.graph->get_num_nodes());
        state.counters["nodes"] = nodes;
        state.counters["ns_per_node"] = total * 1e9 / (nodes * state.iterations());
    }
    KOVA_REPORT::set_quiet_info(false);
}

} // namespace

BENCHMARK(BM_gap_finder_construction)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("Mnodes")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
