// The placement-block catalogue on a generated device of about 200 000 blocks: construction,
// and location queries at every cell of the grid, each timed against a floor kernel over the
// same data in the same run (ratio counters).
//
// Floors: for construction, one pass over the device's IP roots that reads each one's legacy
// attributes and module and appends one record per IP root (the least a catalogue of IP roots
// can do); for queries, a read of the IP roots listed at each cell of the location index, with
// no walk of their blocks.
#include "devices/kova_device_generator.h"
#include "kova_crg/kova_crg_place_info.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

struct PLACE_BENCH {
    KOVA_DEVICE dev;
    std::unique_ptr<KOVA_CRG_PLACE_INFO> info;

    PLACE_BENCH() {
        KOVA_GENERATOR_OPTIONS o = kova_default_generator_options();
        o.columns = 200;
        o.rows = 160;
        dev = kova_generate_device(o);
        dev.db->get_legacy_api()->get_blc_lookup()->init(dev.db.get(), dev.graph.get());
        info.reset(KOVA_CRG_PLACE_INFO::create(dev.db.get()));
    }
};

PLACE_BENCH& place_bench() {
    static PLACE_BENCH bench;
    return bench;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct FLOOR_RECORD {
    KOVA_UNFOLDED_INSTANCE instance;
    const KOVA_MODULE* module;
    uint16_t x, y;
};

void BM_place_info_create(benchmark::State& state) {
    PLACE_BENCH& b = place_bench();
    const KOVA_DB* db = b.dev.db.get();
    KOVA_REPORT::set_quiet_info(true);
    double create = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<KOVA_CRG_PLACE_INFO> info(KOVA_CRG_PLACE_INFO::create(db));
        const double s = seconds_since(t0);
        benchmark::DoNotOptimize(info.get());
        state.SetIterationTime(s);
        create += s;

        t0 = std::chrono::steady_clock::now();
        const KOVA_LEGACY_API* legacy = db->get_legacy_api();
        const KOVA_VIEW_TYPE_RANK& rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
        std::vector<FLOOR_RECORD> records;
        records.reserve(db->iter_ip_root_instances(false).size());
        for (const KOVA_UNFOLDED_INSTANCE& u : db->iter_ip_root_instances(false))
            if (const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(u))
                records.push_back({u, u.get_module(rank).get_module(), a->get_bcol(), a->get_brow()});
        benchmark::DoNotOptimize(records.data());
        floor += seconds_since(t0);
    }
    KOVA_REPORT::set_quiet_info(false);
    const double blocks = static_cast<double>(b.info->get_num_blocks());
    state.counters["blocks"] = blocks;
    state.counters["ns_per_block"] = create * 1e9 / (blocks * state.iterations());
    state.counters["floor_ns_per_block"] = floor * 1e9 / (blocks * state.iterations());
    state.counters["vs_floor"] = create / floor;
}

// One query of the given kind at every cell of the grid.
template <class QUERY>
void run_queries(benchmark::State& state, const QUERY& query) {
    PLACE_BENCH& b = place_bench();
    const KOVA_CRG_PLACE_INFO* info = b.info.get();
    const KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y& cells = info->get_impl()->get_ip_roots_by_x_y();
    const int nx = info->get_nx(), ny = info->get_ny();
    double queries = 0, floor = 0;
    size_t found = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y)
                found += query(info, x, y).size();
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        queries += s;

        t0 = std::chrono::steady_clock::now();
        uint64_t sum = 0;
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y)
                for (uint32_t r : cells.get_all(uint32_t(x), uint32_t(y)))
                    sum += r;
        benchmark::DoNotOptimize(sum);
        floor += seconds_since(t0);
    }
    const double n = double(nx) * ny * double(state.iterations());
    state.counters["ns_per_query"] = queries * 1e9 / n;
    state.counters["floor_ns_per_query"] = floor * 1e9 / n;
    state.counters["vs_floor"] = queries / floor;
    state.counters["blocks_found"] = double(found) / double(state.iterations());
}

void BM_place_info_get_gid(benchmark::State& state) {
    run_queries(state, [](const KOVA_CRG_PLACE_INFO* info, int x, int y) {
        return info->get_gid(-1, x, y, -1);
    });
}

void BM_place_info_get_block_overlaps(benchmark::State& state) {
    run_queries(state, [](const KOVA_CRG_PLACE_INFO* info, int x, int y) {
        return info->get_block_overlaps(x, y);
    });
}

// Every block found again from its unfolded instance (the identifier constructor).
void BM_place_info_id_from_instance(benchmark::State& state) {
    PLACE_BENCH& b = place_bench();
    const KOVA_CRG_PLACE_INFO* info = b.info.get();
    std::vector<KOVA_UNFOLDED_INSTANCE> instances;
    for (const KOVA_CRG_PLACE_BLOCK_ID& id : info->iter_gids())
        instances.push_back(KOVA_CRG_PLACE_BLOCK(id, info).get_instance());
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t sum = 0;
        for (const KOVA_UNFOLDED_INSTANCE& u : instances)
            sum += KOVA_CRG_PLACE_BLOCK_ID(u, info).gid();
        benchmark::DoNotOptimize(sum);
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["ns_per_block"] = total * 1e9 / (double(instances.size()) * state.iterations());
}

} // namespace

BENCHMARK(BM_place_info_create)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_place_info_get_gid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_place_info_get_block_overlaps)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_place_info_id_from_instance)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
