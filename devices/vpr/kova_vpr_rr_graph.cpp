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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool is_gzip(const char* text, size_t size) {
    return size >= 2 && uint8_t(text[0]) == 0x1f && uint8_t(text[1]) == 0x8b;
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
    // A plain file's windows are read by the fast reader's tasks with pread, beside the
    // stream (which has read nothing yet); gzip data go through the inflating thread.
    const int fd = ::fileno(f);
    struct stat opened {};
    unsigned char magic[2] = {0, 0};
    if (::fstat(fd, &opened) == 0 && opened.st_size > 0 &&
        !(::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b)) {
        try {
            return kova_vpr::read_fast_file(file, fd, uint64_t(opened.st_size), max_bytes);
        } catch (const kova_vpr::NOT_FAST&) {
        }
        return kova_vpr::read_streaming(file, next, max_bytes);
    }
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
    if (!text.empty() && !is_gzip(text.data(), text.size())) {
        try {
            return kova_vpr::read_fast(source, text.data(), text.size(), max_bytes);
        } catch (const kova_vpr::NOT_FAST&) {
        }
        return kova_vpr::read_streaming(source, next, max_bytes);
    }
    return read_with_fallback(
        source,
        [&pos, &next] {
            pos = 0;
            return next;
        },
        max_bytes);
}
