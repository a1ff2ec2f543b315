// The streaming tokenizer: expat events handed to the READER.
#include "devices/vpr/kova_vpr_stream.h"

#include "devices/vpr/kova_vpr_reader.h"

#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <vector>

namespace kova_vpr {

namespace {

// Drives one parse from the first byte to the finished graph: `read` pulls blocks and inflates
// them when needed, `feed` cuts the text into pieces for expat, and expat's callbacks pass each
// element to `m_reader`. When the reader finds a problem it calls `stop`, the running XML_Parse
// returns an error, and `feed` throws the reader's message. An expat parser takes one document, so
// an object serves one `read`.
class STREAM final : public EVENT_SOURCE {
  public:
    // `m_reader` receives `this` before `m_parser` is set, so `line` and `stop` must not be called
    // until the body has created the parser.
    STREAM(const std::string& source, uint64_t max_bytes)
        : m_reader(source, this), m_max_bytes(max_bytes) {
        m_parser = XML_ParserCreate(nullptr);
        if (!m_parser)
            throw std::bad_alloc();
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &STREAM::on_start, &STREAM::on_end);
    }
    ~STREAM() { XML_ParserFree(m_parser); }
    STREAM(const STREAM&) = delete;
    STREAM& operator=(const STREAM&) = delete;

    KOVA_VPR_GRAPH read(const std::function<size_t(char*, size_t)>& next) {
        std::vector<char> in(CHUNK);
        size_t n = next(in.data(), in.size());
        // The block read for this test stays in `in` and is the first one fed or inflated, so the
        // input needs no rewinding.
        const bool gz = n >= 2 && uint8_t(in[0]) == 0x1f && uint8_t(in[1]) == 0x8b;
        if (!gz) {
            while (n > 0) {
                feed(in.data(), n, false);
                n = next(in.data(), in.size());
            }
        } else {
            inflate_all(in, n, next);
        }
        // Only this empty closing call tells expat that the document is complete; without it, an
        // element left open at the end would go unreported.
        feed(nullptr, 0, true);
        return m_reader.take();
    }

    uint64_t line() const override { return XML_GetCurrentLineNumber(m_parser); }
    // XML_FALSE makes the stop final rather than a pause that could be resumed. Expat may still
    // deliver a pending event afterwards, such as the end of an empty element.
    void stop() override { XML_StopParser(m_parser, XML_FALSE); }

  private:
    static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
        static_cast<STREAM*>(self)->m_reader.start_element(name, atts);
    }
    static void on_end(void* self, const XML_Char* name) {
        static_cast<STREAM*>(self)->m_reader.end_element(name);
    }

    [[noreturn]] void fail(const std::string& what) const { m_reader.fail_at(line(), what); }

    // Input ---------------------------------------------------------------------------
    void inflate_all(std::vector<char>& in, size_t n,
                     const std::function<size_t(char*, size_t)>& next) {
        z_stream z{};
        // 15 is zlib's largest window; adding 16 makes it accept the gzip wrapper only and check
        // its header and checksum.
        if (inflateInit2(&z, 15 + 16) != Z_OK)
            throw std::bad_alloc();
        struct END {
            z_stream* z;
            ~END() { inflateEnd(z); }
        } end{&z};
        std::vector<char> out(4 * CHUNK);
        bool ended = false; // the last gzip member is complete
        while (n > 0) {
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
            while (z.avail_in > 0) {
                if (ended) {
                    // Another member follows (concatenated gzip files read as one).
                    inflateReset(&z);
                    ended = false;
                }
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                const int r = inflate(&z, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible with the input and room
                // given, so it is not treated as corruption.
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                    fail(std::string("corrupt gzip data (") + (z.msg ? z.msg : "zlib error") + ")");
                feed(out.data(), out.size() - z.avail_out, false);
                if (r == Z_STREAM_END)
                    ended = true;
                else if (r == Z_BUF_ERROR && z.avail_out != 0)
                    break;
            }
            n = next(in.data(), in.size());
        }
        // Whatever is left in zlib's window.
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            z.avail_in = 0;
            // The input can be used up while a full `out` still leaves text inside zlib, so
            // inflate goes on without input until it leaves room in `out`. After a completed
            // member there is nothing to fetch, and the feed below gets 0 bytes.
            const int r = ended ? Z_STREAM_END : inflate(&z, Z_NO_FLUSH);
            feed(out.data(), out.size() - z.avail_out, false);
            if (r == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (z.avail_out != 0)
                break;
        }
        if (!ended)
            fail("truncated gzip data: the compressed stream ends early");
    }

    // Hands the text to expat a piece at a time: after each piece, the bytes expat holds of a
    // token it has not finished (from its last event on) say whether a token is too long.
    void feed(const char* data, size_t n, bool last) {
        // The body must run once even for n == 0, or the closing call would never reach XML_Parse.
        do {
            const size_t piece = std::min(n, FEED_PIECE);
            m_fed += piece;
            // Tested before parsing, so a piece that crosses the limit is not parsed at all. For
            // gzip data this counts inflated bytes, which bounds what a small compressed file can
            // expand to.
            if (m_fed > m_max_bytes)
                fail("the text of the graph is larger than the limit of " +
                     std::to_string(m_max_bytes) + " bytes");
            const bool end = last && piece == n;
            if (XML_Parse(m_parser, data, static_cast<int>(piece), end) != XML_STATUS_OK) {
                // After `stop`, expat's own error says merely that parsing was aborted, so the
                // reader's message, which already carries its line, takes precedence.
                if (!m_reader.error().empty())
                    throw KOVA_DEVICE_ERROR(m_reader.error());
                fail(std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(m_parser)));
            }
            if (piece)
                data += piece;
            n -= piece;
            // Expat gives -1 when it has no position, hence the clamp to 0. A token that starts at
            // byte 0 and is still open after 16 pieces holds 16 * 65536 = 1048576 bytes, which is
            // just allowed; the 17th piece makes it fail.
            const XML_Index at = XML_GetCurrentByteIndex(m_parser);
            if (m_fed - uint64_t(std::max<XML_Index>(at, 0)) > MAX_TOKEN)
                fail("a tag, comment or other piece of markup longer than " +
                     std::to_string(MAX_TOKEN) + " bytes");
        } while (n > 0);
    }

    READER m_reader;
    // `m_fed` counts from the same first byte as expat's byte index, which is what lets `feed`
    // subtract one from the other.
    uint64_t m_max_bytes = UINT64_MAX, m_fed = 0; // text handed to expat
    XML_Parser m_parser = nullptr;
};

} // namespace

KOVA_VPR_GRAPH read_streaming(const std::string& source,
                              const std::function<size_t(char*, size_t)>& next,
                              uint64_t max_bytes) {
    STREAM stream(source, max_bytes);
    return stream.read(next);
}

} // namespace kova_vpr
