// Reading a graph: the fast reader first, the streaming reader when it gives up.
#include "devices/vpr/kova_vpr_rr_graph.h"

#include "devices/vpr/kova_vpr_fast.h"
#include "devices/vpr/kova_vpr_reader.h"
#include "devices/vpr/kova_vpr_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

using NEXT = std::function<size_t(char*, size_t)>;

// The graph of the input that `from_start` hands out from its first byte on, each time it is
// called: read by the fast reader, and when that does not take the input as it comes, read
// again by the streaming reader, whose graph or message is the result. The fast reader and its
// inflating thread are gone before the input is read again.
KOVA_VPR_GRAPH read_with_fallback(const std::string& source,
                                  const std::function<NEXT()>& from_start, uint64_t max_bytes) {
    try {
        return kova_vpr::read_fast(source, from_start(), max_bytes);
    } catch (const kova_vpr::NOT_FAST&) {
    }
    return kova_vpr::read_streaming(source, from_start(), max_bytes);
}

} // namespace

KOVA_VPR_GRAPH kova_read_vpr_rr_graph(const std::string& file, uint64_t max_bytes) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw KOVA_DEVICE_ERROR(file + ": cannot read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw KOVA_DEVICE_ERROR(file + ": not a regular file");
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        throw KOVA_DEVICE_ERROR(file + ": cannot read: " + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(f, &std::fclose);
    const NEXT next = [f, &file](char* buf, size_t n) {
        const size_t got = std::fread(buf, 1, n, f);
        if (got == 0 && std::ferror(f))
            throw KOVA_DEVICE_ERROR(file + ": read error");
        return got;
    };
    return read_with_fallback(
        file,
        [f, &next] {
            std::rewind(f);
            return next;
        },
        max_bytes);
}

KOVA_VPR_GRAPH kova_read_vpr_rr_graph_text(const std::string& text, const std::string& source,
                                           uint64_t max_bytes) {
    size_t pos = 0;
    const NEXT next = [&text, &pos](char* buf, size_t n) {
        const size_t got = std::min(n, text.size() - pos);
        std::memcpy(buf, text.data() + pos, got);
        pos += got;
        return got;
    };
    return read_with_fallback(
        source,
        [&pos, &next] {
            pos = 0;
            return next;
        },
        max_bytes);
}
