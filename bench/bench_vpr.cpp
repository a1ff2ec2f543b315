// VPR routing-resource graphs of ../shared/data (beside the project): the 60 x 60 graphs and
// z1000, each read (plain XML, unpacked to a temporary file first, and as the .xml.gz), built
// into a device and augmented, under a cap of 1, 5 and 8 threads, after one read untimed.
// Counters, means over the iterations: seconds of each step, nanoseconds per rr node of read +
// build + augment, the peak memory above the process's resident memory before the read, per rr
// node, and the read against the reading floor at the same cap: one pass over the inflated text
// that finds every "<node" and "<edge" (memchr for each '<'), the least a reader of the text
// must do; for a .gz also against the time zlib takes to inflate it on one thread. A graph that
// is missing is skipped.
#include "bench_devices.h"
#include "devices/vpr/kova_vpr_rr_graph.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const GRAPHS[] = {
    "z1000/z1000_rr_graph.xml.gz",
    "vpr/k6_frac_N10_frac_chain_mem32K_40nm_f60_rr_graph.xml.gz",
    "vpr/k4_N4_90nm_f60_rr_graph.xml.gz",
};

std::string data_path(const char* name) {
    return std::string(KOVA_SOURCE_DIR) + "/../shared/data/" + name;
}

// The graph unpacked once into the temporary folder; empty when it cannot be (missing,
// corrupt, or the folder not writable).
std::string unpacked(const std::string& gz) {
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("kova-bench-" + std::filesystem::path(gz).stem().string()))
                                .string();
    if (std::filesystem::exists(out))
        return out;
    gzFile in = gzopen(gz.c_str(), "rb");
    if (!in)
        return std::string();
    std::FILE* f = std::fopen((out + ".part").c_str(), "wb");
    if (!f) {
        gzclose(in);
        return std::string();
    }
    std::vector<char> buf(1 << 20);
    int n = 0;
    bool ok = true;
    while (ok && (n = gzread(in, buf.data(), unsigned(buf.size()))) > 0)
        ok = std::fwrite(buf.data(), 1, size_t(n), f) == size_t(n);
    ok = ok && n == 0;
    gzclose(in);
    ok = std::fclose(f) == 0 && ok;
    std::error_code error;
    if (ok)
        std::filesystem::rename(out + ".part", out, error);
    if (!ok || error) {
        std::filesystem::remove(out + ".part", error);
        return std::string();
    }
    return out;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reading floor: the "<node" and "<edge" tags of `text`, found in `parts` ranges at once
// (a tag belongs to the range it starts in).
uint64_t count_tags(const std::string& text, size_t parts) {
    std::atomic<uint64_t> total{0};
    const size_t n = text.size(), step = (n + parts - 1) / parts;
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, parts, 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
            for (size_t k = r.begin(); k != r.end(); ++k) {
                const char* p = text.data() + std::min(n, k * step);
                const char* const end = text.data() + std::min(n, (k + 1) * step);
                const char* const stop = text.data() + n;
                uint64_t found = 0;
                while (p < end) {
                    p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
                    if (!p)
                        break;
                    if (stop - p >= 5 &&
                        (std::memcmp(p + 1, "node", 4) == 0 || std::memcmp(p + 1, "edge", 4) == 0))
                        ++found;
                    ++p;
                }
                total += found;
            }
        });
    return total;
}

// Seconds of the reading floor over the text of `file` (read into memory first), best of 3.
double floor_seconds(const std::string& file, size_t threads, uint64_t& tags) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e30;
    for (int k = 0; k < 3; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        tags = count_tags(text, threads);
        best = std::min(best, since(t0));
    }
    return best;
}

// Seconds to inflate the gzip file `gz` on one thread with zlib, into a buffer that is
// overwritten (what the reader of a .gz cannot read faster than), best of 2.
double inflate_seconds(const std::string& gz) {
    std::FILE* f = std::fopen(gz.c_str(), "rb");
    if (!f)
        return 0;
    std::string packed;
    std::vector<char> buf(1 << 20);
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;)
        packed.append(buf.data(), n);
    std::fclose(f);
    double best = 1e30;
    for (int k = 0; k < 2; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK)
            return 0;
        z.next_in = reinterpret_cast<Bytef*>(packed.data());
        z.avail_in = uInt(packed.size());
        int r = Z_OK;
        while (r == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = uInt(buf.size());
            r = inflate(&z, Z_NO_FLUSH);
        }
        inflateEnd(&z);
        best = std::min(best, since(t0));
    }
    return best;
}

// Arguments: graph, compressed (0: plain XML), threads.
void BM_vpr_graph(benchmark::State& state) {
    const std::string gz = data_path(GRAPHS[state.range(0)]);
    if (!std::filesystem::exists(gz)) {
        state.SkipWithError((gz + " is missing").c_str());
        return;
    }
    const std::string file = state.range(1) ? gz : unpacked(gz);
    if (file.empty()) {
        state.SkipWithError(("cannot unpack " + gz).c_str());
        return;
    }
    bench_drop_device();
    KOVA_PAR::THREAD_CAP cap(static_cast<size_t>(state.range(2)));
    // One read first, untimed: the first large arrays of a process take pages the system
    // supplies slowly and unevenly (a fresh process's read is the whole run's, measured there).
    kova_read_vpr_rr_graph(file);
    double read = 0, build = 0, augment = 0, peak = 0;
    uint64_t rr_nodes = 0, nodes = 0;
    bool peak_known = true;
    for (auto _ : state) {
        const size_t before = bench_start_peak(peak_known);
        const double done = read + build + augment;
        auto t0 = std::chrono::steady_clock::now();
        KOVA_DEVICE dev;
        {
            const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph(file);
            read += since(t0);
            t0 = std::chrono::steady_clock::now();
            dev = kova_build_vpr_device(g);
            build += since(t0);
            rr_nodes = g.counts.nodes;
        }
        t0 = std::chrono::steady_clock::now();
        {
            KOVA_REPORT_CAPTURE quiet;
            KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(),
                                                    static_cast<size_t>(state.range(2)), true, true,
                                                    true);
        }
        augment += since(t0);
        state.SetIterationTime(read + build + augment - done);
        peak += double(bench_status_bytes("VmHWM")) - double(before);
        nodes = dev.graph->get_num_nodes();
    }
    const double runs = double(state.iterations());
    state.counters["rr_nodes"] = double(rr_nodes);
    state.counters["graph_nodes"] = double(nodes);
    state.counters["read_s"] = read / runs;
    state.counters["build_s"] = build / runs;
    state.counters["augment_s"] = augment / runs;
    state.counters["ns_per_rr_node"] = (read + build + augment) * 1e9 / (double(rr_nodes) * runs);
    state.counters["read_ns_per_rr_node"] = read * 1e9 / (double(rr_nodes) * runs);
    if (peak_known)
        state.counters["peak_bytes_per_rr_node"] = peak / (double(rr_nodes) * runs);
    uint64_t tags = 0;
    const double floor = floor_seconds(state.range(1) ? unpacked(gz) : file,
                                       static_cast<size_t>(state.range(2)), tags);
    state.counters["floor_s"] = floor;
    state.counters["floor_tags"] = double(tags);
    state.counters["read_x_floor"] = read / runs / floor;
    if (state.range(1)) {
        // A .gz is inflated on one thread: the read against that alone.
        const double inflate = inflate_seconds(gz);
        state.counters["inflate_s"] = inflate;
        state.counters["read_x_inflate"] = read / runs / inflate;
    }
    state.SetLabel(std::filesystem::path(file).filename().string());
}

const bool registered = [] {
    for (int64_t graph = 0; graph < int64_t(std::size(GRAPHS)); ++graph)
        for (int64_t compressed : {0, 1})
            for (int64_t threads : {1, 5, 8})
                benchmark::RegisterBenchmark("BM_vpr_graph", BM_vpr_graph)
                    ->Args({graph, compressed, threads})
                    ->ArgNames({"graph", "gz", "threads"})
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(graph == 0 ? 5 : 3);
    return true;
}();

} // namespace
