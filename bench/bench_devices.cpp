/*
 * Chooses the device sizes, holds at most one generated device in a function-local static, and
 * reads memory figures from Linux's /proc. References handed out point at the cache's own slot, so
 * a later drop or replacement changes what they show.
 */
#include "bench_devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>

namespace {

std::vector<int64_t> parse_sizes() {
    const char* text = std::getenv("KOVA_BENCH_SIZES");
    if (!text || !*text)
        return {1, 4};
    std::vector<int64_t> sizes;
    std::string list(text);
    size_t start = 0;
    // For "1,4" the entries end at 1 and at 3, the clamped length, so `start` becomes 4 and the
    // loop ends. With `<=`, a trailing comma yields one more, empty entry, which is rejected.
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string entry = list.substr(start, comma - start);
        char* end = nullptr;
        const long long value = std::strtoll(entry.c_str(), &end, 10);
        if (entry.empty() || *end != '\0' || value < 1 || value > 80) {
            std::fprintf(stderr,
                         "KOVA_BENCH_SIZES=\"%s\": entry \"%s\" is not a size in millions of "
                         "nodes from 1 to 80\n",
                         text, entry.c_str());
            std::exit(2);
        }
        sizes.push_back(value);
        start = comma + 1;
    }
    return sizes;
}

struct CACHE {
    int64_t millions = -1;
    KOVA_DEVICE device;
};

CACHE& cache() {
    static CACHE c;
    return c;
}

} // namespace

const std::vector<int64_t>& bench_sizes() {
    static const std::vector<int64_t> sizes = parse_sizes();
    return sizes;
}

KOVA_GENERATOR_OPTIONS bench_device_options(int64_t millions) {
    return kova_generator_options_for_nodes(static_cast<size_t>(millions) * 1000000);
}

KOVA_DEVICE& bench_device(int64_t millions) {
    CACHE& c = cache();
    if (c.millions != millions) {
        bench_drop_device();
        c.device = kova_generate_device(bench_device_options(millions));
        // Set only after generation returns: if that throws, the size stays -1, which no accepted
        // size equals.
        c.millions = millions;
    }
    return c.device;
}

void bench_keep_device(int64_t millions, KOVA_DEVICE&& dev) {
    bench_drop_device();
    cache().device = std::move(dev);
    cache().millions = millions;
}

void bench_drop_device() {
    cache().device.graph.reset();
    cache().device.db.reset();
    cache().millions = -1;
}

// The name must be followed directly by a colon, so a mere prefix of a field does not match. The
// kernel gives kB, hence the 1024.
size_t bench_status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoull(line.substr(n + 1)) * 1024;
    return 0;
}

size_t bench_start_peak(bool& known) {
    malloc_trim(0);
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // Flushed so that a refused write shows in the stream state; once false, `known` stays false
    // over later calls.
    out.flush();
    known = known && static_cast<bool>(out);
    return bench_status_bytes("VmRSS");
}
