// The streaming tokenizer of an rr graph (private to devices/vpr/): expat, fed a piece at a
// time, inflating gzip data as it comes, hands its events to the READER. It takes any XML the
// READER can judge and gives every message its line; it is the reader of record, which the
// fast tokenizer falls back to.
#pragma once

#include "devices/vpr/kova_vpr_rr_graph.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kova_vpr {

// Reads everything `next` hands out (it fills the buffer and returns the bytes given, 0 at
// the end). Gzip data is recognised by its first two bytes. `max_bytes` limits the text (the
// inflated text, for gzip data).
KOVA_VPR_GRAPH read_streaming(const std::string& source,
                              const std::function<size_t(char*, size_t)>& next, uint64_t max_bytes);

} // namespace kova_vpr
