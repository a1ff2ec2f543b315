// The bytes the fast reader parses (private to devices/vpr/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kova_vpr {

// Bytes of the input, inflated when it is gzip data (the first two bytes decide); a problem of
// the gzip data, or text beyond `max_bytes`, is NOT_FAST: the streaming reader's to refuse.
// When the run may use more than one thread, the input is read (and inflated) ahead on a
// thread of its own, a few chunks at most, while the caller parses what is ready.
class BYTE_SOURCE {
  public:
    BYTE_SOURCE(std::function<size_t(char*, size_t)> next, uint64_t max_bytes);
    ~BYTE_SOURCE();
    BYTE_SOURCE(const BYTE_SOURCE&) = delete;
    BYTE_SOURCE& operator=(const BYTE_SOURCE&) = delete;

    // Appends up to about `want` bytes to `out`; false at the end of the input.
    bool read(std::string& out, size_t want);

  private:
    class IMPL;
    std::unique_ptr<IMPL> m;
};

} // namespace kova_vpr
