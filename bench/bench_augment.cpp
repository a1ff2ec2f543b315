// Augmentation speed on generated devices of about 1, 4 and 16 million builder-graph nodes (see
// bench_sizes), at 1, 2, 4 and 8 threads: the whole `augment_graph`, with the time of each of
// its phases as the profiler scopes recorded them and the peak memory it adds, on the cached
// device and (at 1 and 8 threads) on a freshly generated one; its parallel
// per-node pass alone; the per-node pass against a floor kernel that streams the same nodes;
// and its whole-graph index passes (LAB-line indexer, gap-finding handler) alone, each split
// into building the handler and asking it for the nodes.
#include "bench_benchmarks.h"
#include "bench_devices.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_par/kova_par.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Times f() in each iteration; before() and after() run around it, untimed.
template <class BEFORE, class F, class AFTER>
void timed_loop(benchmark::State& state, size_t nodes, BEFORE&& before, F&& f, AFTER&& after) {
    double total = 0;
    for (auto _ : state) {
        before();
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        after();
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["ns_per_node"] = total * 1e9 / (static_cast<double>(nodes) * state.iterations());
}

template <class F> void timed_loop(benchmark::State& state, size_t nodes, F&& f) {
    timed_loop(state, nodes, [] {}, f, [] {});
}

// Counters of one phase: its ns per node and its share of the total.
void phase_counters(benchmark::State& state, const std::string& name, double seconds,
                    double total_seconds, double nodes_times_iterations) {
    state.counters[name + "_ns_per_node"] = seconds * 1e9 / nodes_times_iterations;
    state.counters[name + "_share"] = total_seconds > 0 ? seconds / total_seconds : 0;
}

// The floor of a per-node pass: the same parallel walk over the builder graph's nodes (same
// range, same grain) that reads each node's fan-out, the target positions only, and writes the
// six legacy values the per-node pass writes, here cheap values derived from what it read
// (count, lowest, highest and sum of the targets' positions), so the work cannot be dropped.
// No handler, no catalogue, no database: what is left of the per-node pass's time once its
// decisions cost nothing.
void floor_pass(KOVA_ROUTING_BUILDER_GRAPH* graph) {
    const KOVA_ROUTING_BUILDER_NODE* base = graph->get_node(0);
    KOVA_PAR::parallel_for(
        graph->iter_nodes(KOVA_CRG_GRAPH_AUGMENTOR::PARALLEL_GRAIN),
        [graph, base](const KOVA_ROUTING_BUILDER_NODE_RANGE& range) {
            for (KOVA_ROUTING_BUILDER_NODE* node : range) {
                uint32_t count = 0, lowest = UINT32_MAX, highest = 0, sum = 0;
                for (const KOVA_ROUTING_BUILDER_NODE* to : graph->iter_all_fanout(node)) {
                    const auto k = static_cast<uint32_t>(to - base);
                    ++count;
                    lowest = std::min(lowest, k);
                    highest = std::max(highest, k);
                    sum += k;
                }
                node->set_legacy_xlow(static_cast<uint16_t>(lowest & 0xFFF));
                node->set_legacy_ylow(static_cast<uint16_t>(highest & 0xFFF));
                node->set_legacy_length(static_cast<uint8_t>(count));
                node->set_direction(static_cast<KOVA_DIRECTION>(count % 6));
                node->set_legacy_z(static_cast<uint16_t>(sum >> 16));
                node->set_legacy_i(static_cast<uint16_t>(sum));
            }
        });
}

// The values the floor kernel overwrites, to put back what the per-node pass left.
struct SAVED_NODE {
    uint16_t xlow, ylow, z, i;
    uint8_t length;
    KOVA_DIRECTION direction;
};

std::vector<SAVED_NODE> save_nodes(const KOVA_ROUTING_BUILDER_GRAPH* graph) {
    std::vector<SAVED_NODE> saved;
    saved.reserve(graph->get_num_nodes());
    for (const KOVA_ROUTING_BUILDER_NODE* node : graph->iter_nodes(1))
        saved.push_back({node->get_legacy_xlow(), node->get_legacy_ylow(), node->get_legacy_z(),
                         node->get_legacy_i(), node->get_legacy_length(),
                         node->get_direction()});
    return saved;
}

void restore_nodes(KOVA_ROUTING_BUILDER_GRAPH* graph, const std::vector<SAVED_NODE>& saved) {
    size_t k = 0;
    for (KOVA_ROUTING_BUILDER_NODE* node : graph->iter_nodes(1)) {
        const SAVED_NODE& s = saved[k++];
        node->set_legacy_xlow(s.xlow);
        node->set_legacy_ylow(s.ylow);
        node->set_legacy_z(s.z);
        node->set_legacy_i(s.i);
        node->set_legacy_length(s.length);
        node->set_direction(s.direction);
    }
}
} // namespace

// The phases of the augmentation calls timed so far, from the profiler scopes of the call
// ("augmenting nodes", "labline indexer", which holds both whole-graph index passes,
// "push_dev_element_ids_to_nodes", "create_blc_lookups"), as counters; set-up is the rest of
// the timed total ("ns_per_node" over `nodes`): the thread cap, the objects the per-node pass
// reads (among them the BLC locations, which intern the block hierarchy's occurrences on a
// fresh device), the reset of every node and their destruction.
void augment_phase_counters(benchmark::State& state, size_t nodes) {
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

// The whole call. The phases are read from the profiler scopes of the call ("augmenting nodes",
// "labline indexer", which holds both whole-graph index passes, "push_dev_element_ids_to_nodes",
// "create_blc_lookups"); set-up is the rest: the thread cap, the objects the per-node pass reads,
// the reset of every node and their destruction. The peak memory it adds over the device is the
// highest resident size during the call less the resident size before it. Taking the resident
// size before the call trims the heap and resets the peak, which takes milliseconds on a device
// of millions of nodes (more than a tenth of the call at 8 threads): it is done, and the peak
// read, outside the timed call.
void BM_augment_graph(benchmark::State& state) {
    KOVA_DEVICE& dev = bench_device(state.range(0));
    const size_t threads = static_cast<size_t>(state.range(1));
    const size_t nodes = dev.graph->get_num_nodes();
    KOVA_REPORT::set_quiet_info(true);
    KOVA_REPORT::reset_profile();
    double peak = 0;
    bool peak_known = true;
    size_t before = 0;
    timed_loop(
        state, nodes, [&] { before = bench_start_peak(peak_known); },
        [&] {
            KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), threads, true,
                                                    true, true);
        },
        [&] { peak += double(bench_status_bytes("VmHWM")) - double(before); });
    if (peak_known)
        state.counters["peak_added_bytes_per_node"] =
            peak / (double(nodes) * double(state.iterations()));
    augment_phase_counters(state, nodes);
}

// The whole call on a device that has never been augmented, as the program's one call finds
// it: a device is generated before each iteration (untimed) and dropped after it. Unlike the
// cached device of BM_augment_graph, its occurrence table holds only what the build interned,
// so the set-up interns the occurrences of the block hierarchy afresh.
void BM_augment_fresh_device(benchmark::State& state) {
    const int64_t millions = state.range(0);
    const size_t threads = static_cast<size_t>(state.range(1));
    KOVA_REPORT::set_quiet_info(true);
    KOVA_REPORT::reset_profile();
    size_t nodes = 0;
    double total = 0;
    for (auto _ : state) {
        auto dev =
            std::make_unique<KOVA_DEVICE>(kova_generate_device(bench_device_options(millions)));
        nodes = dev->graph->get_num_nodes();
        const auto t0 = std::chrono::steady_clock::now();
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev->db.get(), dev->graph.get(), threads, true,
                                                true, true);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        dev.reset();
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["ns_per_node"] = total * 1e9 / (static_cast<double>(nodes) * state.iterations());
    augment_phase_counters(state, nodes);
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
    KOVA_DEVICE& dev = bench_device(state.range(0));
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
            const std::vector<uint32_t> without_i = AUG::nodes_without_i(graph);
            AUG::ask_labline_indexer(db, graph, inputs.catalogue, *labline, without_i);
            labline_ask += since(t);
            auto gap = std::make_shared<KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER>(
                db, graph, inputs.props, inputs.catalogue, false);
            gap_build += since(t);
            AUG::ask_gap_finder(db, graph, inputs.catalogue, *gap, without_i);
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
    KOVA_DEVICE& dev = bench_device(state.range(0));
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

// The per-node pass and the floor kernel on the same device under the same cap, alternating
// within each iteration (the per-node pass first, so the floor kernel never runs on values it
// left itself). The iteration time is the floor kernel's; "ratio" is per-node pass / floor.
// The values the per-node pass left are put back afterwards (untimed).
void BM_per_node_pass_vs_floor(benchmark::State& state) {
    using CLOCK = std::chrono::steady_clock;
    KOVA_DEVICE& dev = bench_device(state.range(0));
    KOVA_DB* db = dev.db.get();
    KOVA_ROUTING_BUILDER_GRAPH* graph = dev.graph.get();
    const size_t threads = static_cast<size_t>(state.range(1));
    KOVA_REPORT::set_quiet_info(true);
    double pass = 0, floor = 0;
    {
        const KOVA_CRG_GRAPH_AUGMENTOR::PER_NODE_PASS_INPUTS inputs(db, graph);
        KOVA_PAR::THREAD_CAP cap(threads);
        KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, graph, true);
        const std::vector<SAVED_NODE> saved = save_nodes(graph);
        for (auto _ : state) {
            const CLOCK::time_point t0 = CLOCK::now();
            KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, graph, true);
            const CLOCK::time_point t1 = CLOCK::now();
            floor_pass(graph);
            const CLOCK::time_point t2 = CLOCK::now();
            benchmark::ClobberMemory();
            pass += std::chrono::duration<double>(t1 - t0).count();
            const double s = std::chrono::duration<double>(t2 - t1).count();
            floor += s;
            state.SetIterationTime(s);
        }
        restore_nodes(graph, saved);
    }
    KOVA_REPORT::set_quiet_info(false);
    const double n =
        static_cast<double>(graph->get_num_nodes()) * static_cast<double>(state.iterations());
    state.counters["nodes"] = static_cast<double>(graph->get_num_nodes());
    state.counters["per_node_ns_per_node"] = pass * 1e9 / n;
    state.counters["floor_ns_per_node"] = floor * 1e9 / n;
    state.counters["ratio"] = floor > 0 ? pass / floor : 0;
}
