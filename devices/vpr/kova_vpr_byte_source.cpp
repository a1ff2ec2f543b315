// The byte source of the fast reader: the input's bytes (inflated when they are gzip data),
// read ahead on a thread of their own.
#include "devices/vpr/kova_vpr_byte_source.h"

#include "devices/vpr/kova_vpr_reader.h"
#include "kova_par/kova_par.h"

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kova_vpr {

// Hands out the input piece by piece: the first read starts everything, sniffs the format and
// picks between two paths. Without a thread, each read produces its bytes directly into the
// caller's string. With one, a producer fills a bounded queue of chunks and reads take from its
// front. From the moment the thread runs, the callback, the input buffer and the zlib state belong
// to it alone; the mutex guards the queue, the stop and done flags and the stored exception.
class BYTE_SOURCE::IMPL {
  public:
    IMPL(std::function<size_t(char*, size_t)> next, uint64_t max_bytes)
        : m_next(std::move(next)), m_max_bytes(max_bytes) {}
    ~IMPL() {
        // The thread may be waiting for room in the queue, so the stop flag is set under the mutex
        // and followed by a wake-up; without them the join could wait forever. The zlib state is
        // released only after the join, as the thread inflates with it.
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_cv.notify_all();
            m_thread.join();
        }
        if (m_gz)
            inflateEnd(&m_z);
    }
    bool read(std::string& out, size_t want) {
        const size_t old = out.size();
        const bool more = read_more(out, want);
        m_total += out.size() - old;
        // The limit counts bytes after inflation and is inclusive: with a limit of 100, a total of
        // 100 passes and 101 throws, with the bytes already appended to the caller's string.
        if (m_total > m_max_bytes)
            throw NOT_FAST{};
        return more;
    }

  private:
    bool read_more(std::string& out, size_t want) {
        if (!m_started)
            start();
        if (!m_thread.joinable())
            return produce(out, want);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_chunks.empty() || m_done; });
        // Chunks queued before a failure are still delivered; the stored exception is rethrown
        // here only once the queue is empty, so errors arrive in input order.
        if (m_chunks.empty()) {
            if (m_error)
                std::rethrow_exception(m_error);
            return false;
        }
        out += m_chunks.front();
        m_chunks.pop_front();
        lock.unlock();
        // One condition variable serves both sides; this wakes the producer if it waits for room.
        m_cv.notify_all();
        return true;
    }

    static constexpr size_t AHEAD = 8; // chunks read ahead at most

    // The next bytes of the input, inflated when it is gzip data.
    bool produce(std::string& out, size_t want) {
        if (m_gz)
            return inflate_into(out, want);
        if (m_first_n) {
            // These are the bytes read to detect the format, handed out whole whatever `want` is.
            out.append(m_in.data(), m_first_n);
            m_first_n = 0;
            return true;
        }
        const size_t old = out.size();
        out.resize(old + want);
        const size_t n = m_next(out.data() + old, want);
        out.resize(old + n);
        return n > 0;
    }

    void start() {
        m_started = true;
        m_in.resize(CHUNK);
        m_first_n = m_next(m_in.data(), m_in.size());
        m_gz = m_first_n >= 2 && uint8_t(m_in[0]) == 0x1f && uint8_t(m_in[1]) == 0x8b;
        if (m_gz) {
            // The 16 added to the 15 window bits makes zlib accept only the gzip wrapper.
            if (inflateInit2(&m_z, 15 + 16) != Z_OK)
                throw std::bad_alloc();
            m_z.next_in = reinterpret_cast<Bytef*>(m_in.data());
            m_z.avail_in = static_cast<uInt>(m_first_n);
            m_first_n = 0;
        }
        // Started last, since the thread uses the state set above without locking.
        if (KOVA_PAR::max_concurrency() > 1)
            m_thread = std::thread([this] { read_ahead(); });
    }

    void read_ahead() {
        try {
            for (;;) {
                std::string chunk;
                const bool more = produce(chunk, CHUNK);
                std::unique_lock<std::mutex> lock(m_mutex);
                // The chunk is produced before waiting, so one more than AHEAD can exist at a
                // time.
                m_cv.wait(lock, [this] { return m_chunks.size() < AHEAD || m_stop; });
                if (m_stop)
                    return;
                if (!more)
                    break;
                m_chunks.push_back(std::move(chunk));
                lock.unlock();
                m_cv.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set after the exception is stored, so a reader that sees the end sees the error too.
            m_done = true;
        }
        m_cv.notify_all();
    }

    bool inflate_into(std::string& out, size_t want) {
        const size_t old = out.size();
        out.resize(old + want);
        m_z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        m_z.avail_out = static_cast<uInt>(want);
        while (m_z.avail_out > 0) {
            if (m_z.avail_in == 0) {
                if (m_in_done)
                    break;
                const size_t n = m_next(m_in.data(), m_in.size());
                if (n == 0) {
                    m_in_done = true;
                    continue;
                }
                m_z.next_in = reinterpret_cast<Bytef*>(m_in.data());
                m_z.avail_in = static_cast<uInt>(n);
            }
            // Reset only when more input is there, so that input ending right after a member still
            // counts as a proper end.
            if (m_ended) {
                inflateReset(&m_z); // another gzip member follows
                m_ended = false;
            }
            const int r = inflate(&m_z, Z_NO_FLUSH);
            // Output can fill up before the member's trailer is read; the next call then reaches
            // the stream end with no new bytes and returns false instead of throwing.
            if (r == Z_STREAM_END)
                m_ended = true;
            else if (r != Z_OK && !(r == Z_BUF_ERROR && m_z.avail_in == 0))
                throw NOT_FAST{};
        }
        const size_t got = want - m_z.avail_out;
        out.resize(old + got);
        if (got == 0 && !m_ended)
            throw NOT_FAST{}; // truncated
        return got > 0;
    }

    std::function<size_t(char*, size_t)> m_next;
    uint64_t m_max_bytes = UINT64_MAX, m_total = 0;
    std::vector<char> m_in;
    size_t m_first_n = 0;
    bool m_started = false, m_gz = false, m_in_done = false, m_ended = false;
    // Zeroed so that zlib finds null allocator hooks and uses its own.
    z_stream m_z{};
    // Reading ahead.
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_chunks;
    bool m_stop = false, m_done = false;
    std::exception_ptr m_error;
};

BYTE_SOURCE::BYTE_SOURCE(std::function<size_t(char*, size_t)> next, uint64_t max_bytes)
    : m(std::make_unique<IMPL>(std::move(next), max_bytes)) {}
BYTE_SOURCE::~BYTE_SOURCE() = default;
bool BYTE_SOURCE::read(std::string& out, size_t want) {
    return m->read(out, want);
}

} // namespace kova_vpr
