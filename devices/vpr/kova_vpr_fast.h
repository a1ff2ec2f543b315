// The fast tokenizer of an rr graph (private to devices/vpr/).
//
// VPR writes its sections one after the other, nodes and edges one element after another. The
// fast reader takes the input in windows cut just before a "<node" or "<edge" start tag and
// reads a batch of windows at once, one a task: a window of VPR's own shapes of nodes and
// edges is scanned straight into the window's PART by the READER's rules; any other has its
// elements laid out as events (by the reader's own scan of plain elements, or from pugixml's
// tree of the window) and read by the same READER as the streaming reader's events; the parts
// are added in document order. A text that lies in memory whole is read in place; a plain
// file's windows are read by their tasks. Anything it does not take as it comes (a comment or CDATA
// section, text between sections, a window that does not parse, any problem the READER finds) ends
// it with NOT_FAST: the streaming reader then reads the input again, so that every message is
// expat's or the READER's, with its line.
#pragma once

#include "devices/vpr/kova_vpr_rr_graph.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kova_vpr {

// The graph of everything `next` hands out, or NOT_FAST.
KOVA_VPR_GRAPH read_fast(const std::string& source, std::function<size_t(char*, size_t)> next,
                         uint64_t max_bytes);
// The same of a plain (not gzip) text that lies in memory whole.
KOVA_VPR_GRAPH read_fast(const std::string& source, const char* text, size_t size,
                         uint64_t max_bytes);
// The same of the plain (not gzip) file open as `fd`, of `size` bytes when it was opened, read
// with pread (the file is never mapped): a read that fails or ends early (the file has shrunk)
// throws the error "<source>: read error: ...".
KOVA_VPR_GRAPH read_fast_file(const std::string& source, int fd, uint64_t size, uint64_t max_bytes);
// For tests: when set, called on the reading thread after each batch of windows read from a
// file (e.g. to shrink the file while it is read).
std::function<void()>& file_batch_hook();

} // namespace kova_vpr
