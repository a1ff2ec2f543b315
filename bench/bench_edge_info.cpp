// Construction of the edge information on a generated device with more than 10 000 routing
// muxes (1 700 routing-mux families on a small grid), timed against a floor kernel over the
// same data in the same run (ratio counter).
//
// Floor: one pass over every routing mux of the primitive that keeps the muxes of view-0
// modules and appends each of their arcs, as (input, output) port identifiers, to one flat
// table reserved beforehand: the least any index of the arcs can do.
#include "devices/kova_device_generator.h"
#include "kova_crg/kova_crg_edge_info.h"
#include "kova_db/kova_routing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t FAMILIES = 1700;

struct EDGE_BENCH {
    KOVA_DEVICE dev;
    size_t muxes = 0, arcs = 0;

    EDGE_BENCH() {
        KOVA_GENERATOR_OPTIONS o = kova_default_generator_options();
        o.columns = 8;
        o.rows = 8;
        o.hard_blocks = false;
        o.edge_families = FAMILIES;
        dev = kova_generate_device(o);
        const KOVA_ROUTING_PRIMITIVE* prim =
            dev.db->get_routing_template_graph()->find_routing_primitive();
        for (const KOVA_ROUTING_MUX* m : prim->iter_routing_muxes(false))
            if (m->get_module()->get_view_type() == 0) {
                ++muxes;
                arcs += m->iter_routing_arcs().size();
            }
    }
};

EDGE_BENCH& edge_bench() {
    static EDGE_BENCH bench;
    return bench;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_edge_info_create(benchmark::State& state) {
    EDGE_BENCH& b = edge_bench();
    const KOVA_DB* db = b.dev.db.get();
    const KOVA_ROUTING_PRIMITIVE* prim = db->get_routing_template_graph()->find_routing_primitive();
    double create = 0, floor = 0;
    size_t entries = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto info = std::make_unique<KOVA_CRG_EDGE_INFO>(db, nullptr);
        const double s = seconds_since(t0);
        benchmark::DoNotOptimize(info.get());
        state.SetIterationTime(s);
        create += s;
        const KOVA_CRG_EDGE_INFO_DATA& data = info->get_data();
        entries = data.m_mux_input_data.size() + data.m_mux_port_to_timing_molecule_ports.size() +
                  data.m_mux_port_to_ip_root_ports.size() +
                  data.m_timing_molecule_port_to_mux_ports.size();

        t0 = std::chrono::steady_clock::now();
        std::vector<std::pair<uint32_t, uint32_t>> table;
        table.reserve(b.arcs);
        for (const KOVA_ROUTING_MUX* m : prim->iter_routing_muxes(false))
            if (m->get_module()->get_view_type() == 0)
                for (const KOVA_ROUTING_ARC* a : m->iter_routing_arcs())
                    table.emplace_back(a->get_input()->get_id(), a->get_output()->get_id());
        benchmark::DoNotOptimize(table.data());
        floor += seconds_since(t0);
    }
    const double muxes = static_cast<double>(b.muxes);
    state.counters["routing_muxes"] = muxes;
    state.counters["arcs"] = static_cast<double>(b.arcs);
    state.counters["table_entries"] = static_cast<double>(entries);
    state.counters["us_per_mux"] = create * 1e6 / (muxes * state.iterations());
    state.counters["floor_ns_per_mux"] = floor * 1e9 / (muxes * state.iterations());
    state.counters["vs_floor"] = create / floor;
}

} // namespace

BENCHMARK(BM_edge_info_create)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
