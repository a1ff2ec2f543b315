// Augmentation speed on generated devices of about 1, 4 and 16 million builder-graph nodes, at
// 1, 2, 4 and 8 threads: the whole `augment_graph`, with the time of each of its phases as the
// profiler scopes recorded them; its parallel per-node pass alone; and its whole-graph index
// passes (LAB-line indexer, gap-finding handler) alone, each split into building the handler
// and asking it for the nodes.
#include "devices/kova_device_generator.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_par/kova_par.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>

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

// Counters of one phase: its ns per node and its share of the total.
void phase_counters(benchmark::State& state, const std::string& name, double seconds,
                    double total_seconds, double nodes_times_iterations) {
    state.counters[name + "_ns_per_node"] = seconds * 1e9 / nodes_times_iterations;
    state.counters[name + "_share"] = total_seconds > 0 ? seconds / total_seconds : 0;
}

// The whole call. The phases are read from the profiler scopes of the call ("augmenting nodes",
// "labline indexer", which holds both whole-graph index passes, "push_dev_element_ids_to_nodes",
// "create_blc_lookups"); set-up is the rest: the thread cap, the objects the per-node pass reads,
// the reset of every node and their destruction.
void BM_augment_graph(benchmark::State& state) {
    KOVA_DEVICE& dev = device_for(state.range(0));
    const size_t threads = static_cast<size_t>(state.range(1));
    const size_t nodes = dev.graph->get_num_nodes();
    KOVA_REPORT::set_quiet_info(true);
    KOVA_REPORT::reset_profile();
    timed_loop(state, nodes, [&] {
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), threads, true, true,
                                                true);
    });
    std::map<std::string, double> seconds;
    for (const KOVA_REPORT_PHASE& phase : KOVA_REPORT::get_profile())
        seconds[phase.name] = phase.seconds;
    KOVA_REPORT::set_quiet_info(false);

    const double total = state.counters["ns_per_node"] * 1e-9 * static_cast<double>(nodes) *
                         static_cast<double>(state.iterations());
    const double n = static_cast<double>(nodes) * static_cast<double>(state.iterations());
    const std::pair<const char*, const char*> phases[] = {
        {"per_node", "augmenting nodes"},
        {"whole_graph", "labline indexer"},
        {"push_ids", "push_dev_element_ids_to_nodes"},
        {"blc_lookups", "create_blc_lookups"},
    };
    double measured = 0;
    for (const auto& [counter, phase] : phases) {
        phase_counters(state, counter, seconds[phase], total, n);
        measured += seconds[phase];
    }
    phase_counters(state, "setup", std::max(0.0, total - measured), total, n);
}

// Step by step, what the driver does after the per-node pass: build the LAB-line indexer, ask it
// for every node still without an i, build the gap-finding handler, ask it likewise, release
// both. Before each
// iteration (untimed) the per-node pass runs again, which gives every typed node back the i it
// had before the whole-graph passes, and the catalogue is copied afresh (the gap finder may add
// types to it).
void BM_whole_graph_passes(benchmark::State& state) {
    namespace AUG = KOVA_CRG_GRAPH_AUGMENTOR;
    using CLOCK = std::chrono::steady_clock;
    KOVA_DEVICE& dev = device_for(state.range(0));
    KOVA_DB* db = dev.db.get();
    KOVA_ROUTING_BUILDER_GRAPH* graph = dev.graph.get();
    const size_t threads = static_cast<size_t>(state.range(1));
    KOVA_REPORT::set_quiet_info(true);
    double labline_build = 0, labline_ask = 0, gap_build = 0, gap_ask = 0, release = 0, total = 0;
    {
        KOVA_PAR::THREAD_CAP cap(threads);
        AUG::PER_NODE_PASS_INPUTS inputs(db, graph);
        const KOVA_CRG_LEGACY_DEV_ELEMENTS pristine = inputs.catalogue;
        auto since = [](CLOCK::time_point& t) {
            const CLOCK::time_point now = CLOCK::now();
            const double s = std::chrono::duration<double>(now - t).count();
            t = now;
            return s;
        };
        for (auto _ : state) {
            AUG::run_per_node_pass(inputs, db, graph, true);
            inputs.catalogue = pristine;
            const CLOCK::time_point start = CLOCK::now();
            CLOCK::time_point t = start;
            auto labline = std::make_shared<KOVA_CRG_LABLINE_I_INDEXER>(
                db, graph, &inputs.catalogue, nullptr, "LAB_LINE");
            labline_build += since(t);
            AUG::attempt_to_add_i_index(graph, inputs.catalogue, labline);
            labline_ask += since(t);
            auto gap = std::make_shared<KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER>(
                db, graph, inputs.props, inputs.catalogue, false);
            gap_build += since(t);
            AUG::attempt_to_add_i_index(graph, inputs.catalogue, gap);
            gap_ask += since(t);
            gap.reset();
            labline.reset();
            release += since(t);
            const double s = std::chrono::duration<double>(CLOCK::now() - start).count();
            state.SetIterationTime(s);
            total += s;
        }
    }
    KOVA_REPORT::set_quiet_info(false);
    const double n =
        static_cast<double>(graph->get_num_nodes()) * static_cast<double>(state.iterations());
    state.counters["nodes"] = static_cast<double>(graph->get_num_nodes());
    state.counters["ns_per_node"] = total * 1e9 / n;
    phase_counters(state, "labline_build", labline_build, total, n);
    phase_counters(state, "labline_ask", labline_ask, total, n);
    phase_counters(state, "gap_build", gap_build, total, n);
    phase_counters(state, "gap_ask", gap_ask, total, n);
    phase_counters(state, "release", release, total, n);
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

void sizes_and_one_or_eight_threads(benchmark::internal::Benchmark* b) {
    for (int64_t millions : {1, 4})
        for (int64_t threads : {1, 8})
            b->Args({millions, threads});
    b->ArgNames({"Mnodes", "threads"})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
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
BENCHMARK(BM_whole_graph_passes)->Apply(sizes_and_one_or_eight_threads);
