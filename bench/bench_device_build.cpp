// Building generated devices of about 0.25, 1, 2 and 4 million builder-graph nodes: time per
// node and memory per node (peak during the build, and what the finished device keeps), with
// the sizes of the builder graph's node and edge records.
#include "devices/kova_device_generator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
size_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoull(line.substr(n + 1)) * 1024;
    return 0;
}

// Starts a new peak: the kernel resets VmHWM to the current RSS.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

void BM_generate_device(benchmark::State& state) {
    const KOVA_GENERATOR_OPTIONS options =
        kova_generator_options_for_nodes(static_cast<size_t>(state.range(0)) * 1000);
    double seconds = 0, peak = 0, kept = 0;
    size_t nodes = 0, edges = 0;
    bool peak_known = true;
    for (auto _ : state) {
        const size_t before = status_bytes("VmRSS");
        peak_known = reset_peak() && peak_known;
        const auto t0 = std::chrono::steady_clock::now();
        KOVA_DEVICE dev = kova_generate_device(options);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds += s;
        nodes = dev.graph->get_num_nodes();
        edges = dev.graph->get_num_edges();
        peak += double(status_bytes("VmHWM")) - double(before);
        kept += double(status_bytes("VmRSS")) - double(before);
    }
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

} // namespace

BENCHMARK(BM_generate_device)
    ->ArgName("knodes")
    ->Arg(250)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
