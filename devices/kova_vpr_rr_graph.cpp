// VPR routing-resource graphs as devices: the streaming reader (expat, zlib), the device
// built from a graph, and its JSON description.
#include "devices/kova_vpr_rr_graph.h"

#include "kova_par/kova_par.h"

#include <expat.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <sys/stat.h>

namespace {

// Turns the XML of a routing-resource graph into a KOVA_VPR_GRAPH, and that graph into a device or
// its JSON text. A read starts with FAST_READER, which parses windows of the input in parallel and
// replays them as events into a READER; on NOT_FAST the input is taken from its beginning by a
// second READER, driven by expat, which can word the problem. READER checks elements against the
// sections before them and, once the document is complete, fixes the numbering of wire types,
// ports and nodes. The device builder and the JSON writer both depend on that numbering and must
// stay in step with each other.
enum NODE_KIND : uint8_t { ABSENT = 0, CHANX, CHANY, IPIN, OPIN, SOURCE, SINK };

// The table is indexed by NODE_KIND, so its order must follow the enum. There is no range check:
// `k` must not exceed SINK.
const char* kind_name(uint8_t k) {
    static const char* const NAMES[] = {"", "CHANX", "CHANY", "IPIN", "OPIN", "SOURCE", "SINK"};
    return NAMES[k];
}

// OTHER_SECTION must stay last, because it sizes m_section_seen: each section that may come only
// once has a slot there, while unknown sections have none and may repeat.
enum SECTION : uint8_t {
    NONE,
    SWITCHES,
    SEGMENTS,
    BLOCK_TYPES,
    GRID,
    RR_NODES,
    RR_EDGES,
    OTHER_SECTION
};

// A node as read, by VPR id.
struct RAW_NODE {
    // ABSENT marks an empty slot of the table in id order, which is how end_nodes notices an id
    // given twice.
    uint8_t kind = ABSENT;
    // True for INC_DIR wires only; it stays false for DEC_DIR wires and for pins, sources and
    // sinks, where it has no meaning.
    bool inc = false;
    uint16_t xlow = 0, ylow = 0, xhigh = 0, yhigh = 0;
    // Index into m_segment_length. It means something only for wires, and end_node refuses a wire
    // that came without a segment.
    uint16_t segment = 0;
    // For a pin, its number within the block, from which its port is found. For a wire it is read
    // but plays no part in placing it: place_nodes counts wires itself.
    uint32_t ptc = 0;
};

constexpr uint32_t NO_INDEX = ~0u;
constexpr size_t CHUNK = 1 << 20;
// An rr graph nests four levels (rr_graph, rr_nodes, node, loc); deeper input is refused.
constexpr unsigned MAX_DEPTH = 64;
// The longest tag, comment or other piece of markup taken: the streaming parser holds an
// unfinished one whole. It is checked after every FEED_PIECE bytes, so a token of up to
// MAX_TOKEN bytes always passes and one longer than MAX_TOKEN + FEED_PIECE never does.
constexpr size_t MAX_TOKEN = size_t(1) << 20;
constexpr size_t FEED_PIECE = size_t(64) << 10;

// Thrown by the fast reader for anything it does not take as it comes: the streaming reader
// then reads the input again and says what is wrong, and where.
struct NOT_FAST {};

// The reader proper: it takes the document as start and end events of elements, from expat
// (`read`) or from the fast reader (which calls `start`, `end` and `finish` itself; in fast
// mode a problem throws NOT_FAST instead of being reported).
class READER {
  public:
    READER(std::string source, bool fast, uint64_t max_bytes = UINT64_MAX)
        : m_source(std::move(source)), m_fast(fast), m_max_bytes(max_bytes) {
        m_g.file = m_source;
        if (fast)
            return;
        m_parser = XML_ParserCreate(nullptr);
        if (!m_parser)
            throw std::bad_alloc();
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &READER::on_start, &READER::on_end);
    }
    ~READER() {
        if (m_parser)
            XML_ParserFree(m_parser);
    }
    READER(const READER&) = delete;
    READER& operator=(const READER&) = delete;

    // Reads everything `next` hands out (it fills the buffer and returns the bytes given, 0 at
    // the end). Gzip data is recognised by its first two bytes.
    KOVA_VPR_GRAPH read(const std::function<size_t(char*, size_t)>& next) {
        std::vector<char> in(CHUNK);
        // The first chunk decides the format and is then used as data, so `next` need not be able
        // to go back. Empty input counts as plain text and fails in the closing `feed`, since a
        // document needs an element.
        size_t n = next(in.data(), in.size());
        const bool gz = n >= 2 && uint8_t(in[0]) == 0x1f && uint8_t(in[1]) == 0x8b;
        if (!gz) {
            while (n > 0) {
                feed(in.data(), n, false);
                n = next(in.data(), in.size());
            }
        } else {
            inflate_all(in, n, next);
        }
        // Tells expat that the input is over. Without this call a document that breaks off inside
        // an element would not be reported as malformed.
        feed(nullptr, 0, true);
        finish();
        return std::move(m_g);
    }

  private:
    // Input ---------------------------------------------------------------------------
    void inflate_all(std::vector<char>& in, size_t n,
                     const std::function<size_t(char*, size_t)>& next) {
        z_stream z{};
        // 15 is the largest zlib window (32 KiB); adding 16 makes zlib expect the gzip header and
        // trailer, and so check the trailer's checksum too.
        if (inflateInit2(&z, 15 + 16) != Z_OK)
            throw std::bad_alloc();
        // Frees zlib's state on each way out, including the exceptions that `feed` and `fail_at`
        // throw from the loops below.
        struct END {
            z_stream* z;
            ~END() { inflateEnd(z); }
        } end{&z};
        std::vector<char> out(4 * CHUNK);
        bool ended = false; // the last gzip member is complete
        while (n > 0) {
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
            // One input chunk can expand to several output buffers, so inflate is called until the
            // chunk is used up, and expat is fed after each call. Output still pending when the
            // input runs out is drained by the loop at the end.
            while (z.avail_in > 0) {
                if (ended) {
                    // Another member follows (concatenated gzip files read as one).
                    inflateReset(&z);
                    ended = false;
                }
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                const int r = inflate(&z, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible for want of input or room,
                // so it is not counted as corrupt data here.
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                    fail_at(line(), std::string("corrupt gzip data (") +
                                        (z.msg ? z.msg : "zlib error") + ")");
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
            // With no input left, each turn can only drain pending output; a buffer that is not
            // filled shows there is no more. When the last member is already complete, inflate is
            // not called and an empty piece is fed, which changes nothing.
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
            fail_at(line(), "truncated gzip data: the compressed stream ends early");
    }

    // Hands the text to expat a piece at a time: after each piece, the bytes expat holds of a
    // token it has not finished (from its last event on) say whether a token is too long.
    void feed(const char* data, size_t n, bool last) {
        do {
            const size_t piece = std::min(n, FEED_PIECE);
            m_fed += piece;
            if (m_fed > m_max_bytes)
                fail_at(line(), "the text of the graph is larger than the limit of " +
                                    std::to_string(m_max_bytes) + " bytes");
            const bool end = last && piece == n;
            if (XML_Parse(m_parser, data, static_cast<int>(piece), end) != XML_STATUS_OK) {
                if (!m_error.empty())
                    throw KOVA_DEVICE_ERROR(m_error);
                fail_at(line(), std::string("malformed XML: ") +
                                    XML_ErrorString(XML_GetErrorCode(m_parser)));
            }
            if (piece)
                data += piece;
            n -= piece;
            const XML_Index at = XML_GetCurrentByteIndex(m_parser);
            if (m_fed - uint64_t(std::max<XML_Index>(at, 0)) > MAX_TOKEN)
                fail_at(line(), "a tag, comment or other piece of markup longer than " +
                                    std::to_string(MAX_TOKEN) + " bytes");
        } while (n > 0);
    }

    // Called from a callback, this is the line of the event being handled. Without a parser it is
    // 0, which reaches no message because fast mode throws before one is made.
    uint64_t line() const { return m_parser ? XML_GetCurrentLineNumber(m_parser) : 0; }

    // For code that runs outside the callbacks. Code called by expat must use `stop` or
    // `fail_later` instead, since an exception must not unwind through expat's C frames.
    [[noreturn]] void fail_at(uint64_t at, const std::string& what) const {
        if (m_fast)
            throw NOT_FAST{};
        throw KOVA_DEVICE_ERROR(m_source + ":" + std::to_string(at) + ": " + what);
    }

    // From inside a callback: the parser stops and `feed` throws.
    void stop(const std::string& what) {
        if (m_fast)
            throw NOT_FAST{};
        // Only the first problem is kept. Handlers often run on after `stop` returns, and what
        // they then find may be a mere consequence of it.
        if (m_error.empty())
            m_error = m_source + ":" + std::to_string(line()) + ": " + what;
        // XML_FALSE makes the stop final, so XML_Parse returns an error. Expat may still deliver
        // an event or so after it, such as the end of an empty element; the handlers must cope
        // with being called in that state.
        XML_StopParser(m_parser, XML_FALSE);
    }

    // Attributes ----------------------------------------------------------------------
    struct ATTRS {
        // Names and values in turn, closed by a null name. The strings belong to the parser and
        // are good for this event only, so whatever the READER keeps it copies.
        const XML_Char** a;
        // A linear search, as elements carry few attributes; comparing the first character saves
        // most of the strcmp calls. Returns null when the attribute is missing, which differs from
        // an empty value.
        const char* get(const char* name) const {
            for (const XML_Char** p = a; *p; p += 2)
                if (p[0][0] == name[0] && std::strcmp(p[0], name) == 0)
                    return p[1];
            return nullptr;
        }
    };

    // A whole number attribute of at most `max`; false (and the parser stopped) when it is
    // missing or not one.
    bool number(const ATTRS& at, const char* element, const char* name, uint64_t max,
                uint64_t& value, bool required = true) {
        const char* text = at.get(name);
        if (!text) {
            if (required)
                stop("<" + std::string(element) + "> without the attribute " + name);
            return false;
        }
        value = 0;
        const char* p = text;
        if (!*p) {
            stop("<" + std::string(element) + "> " + name + "=\"\" is not a whole number");
            return false;
        }
        for (; *p; ++p) {
            // The test is made before the digit is added, so `value` can neither pass `max` nor
            // overflow. With max = 255 and value = 25, the digit 5 gives (255 - 5) / 10 = 25 and
            // is taken, making 255; the digit 6 gives (255 - 6) / 10 = 24, which is below 25, so
            // 256 is refused. Signs and blanks fail the digit test.
            if (*p < '0' || *p > '9' || value > (max - uint64_t(*p - '0')) / 10) {
                stop("<" + std::string(element) + "> " + name + "=\"" + kova_shown_name(text) +
                     "\" is not a whole number from 0 to " + std::to_string(max));
                return false;
            }
            value = value * 10 + uint64_t(*p - '0');
        }
        return true;
    }

  public:
    // Events --------------------------------------------------------------------------
    // Attributes as expat gives them: name, value, ..., null.
    void start_element(const char* name, const char** atts) { start(name, ATTRS{atts}); }
    void end_element(const char* name) { end(name); }
    // The counterpart of `read` for a caller that sends the events itself: to be called once,
    // after the end event of the root.
    KOVA_VPR_GRAPH take() {
        finish();
        return std::move(m_g);
    }

  private:
    static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
        static_cast<READER*>(self)->start(name, ATTRS{atts});
    }
    static void on_end(void* self, const XML_Char* name) { static_cast<READER*>(self)->end(name); }

    void start(const char* name, const ATTRS& at) {
        const unsigned depth = m_depth++;
        if (depth >= MAX_DEPTH)
            return stop("elements nested more than " + std::to_string(MAX_DEPTH) +
                        " deep; an rr graph nests four levels");
        if (depth == 0) {
            if (std::strcmp(name, "rr_graph") != 0)
                stop("not an rr graph: the document is <" + kova_shown_name(name) +
                     ">, not <rr_graph>");
            m_root = true;
            return;
        }
        if (depth == 1) {
            m_section = section_of(name);
            // A section given again would change what the sections after it were read
            // against (the grid of the nodes, the ids of the edges).
            if (m_section != OTHER_SECTION) {
                if (m_section_seen[m_section])
                    stop("<" + kova_shown_name(name) + "> is given twice");
                m_section_seen[m_section] = true;
            }
            if (m_section == RR_NODES) {
                if (!m_grid_done)
                    stop("<rr_nodes> before <grid>: the nodes need the grid");
                m_nodes_seen = true;
            } else if (m_section == RR_EDGES) {
                if (!m_nodes_done)
                    stop("<rr_edges> before <rr_nodes>: edges need their nodes");
                m_edges_seen = true;
            }
            return;
        }
        switch (m_section) {
        case SWITCHES:
            if (depth == 2 && std::strcmp(name, "switch") == 0)
                ++m_g.counts.switches;
            break;
        case SEGMENTS:
            if (depth == 2 && std::strcmp(name, "segment") == 0)
                start_segment(at);
            break;
        case BLOCK_TYPES:
            if (depth == 2 && std::strcmp(name, "block_type") == 0)
                start_block_type(at);
            break;
        case GRID:
            if (depth == 2 && std::strcmp(name, "grid_loc") == 0)
                start_grid_loc(at);
            break;
        case RR_NODES:
            if (depth == 2 && std::strcmp(name, "node") == 0)
                start_node(at);
            else if (depth == 3 && std::strcmp(name, "loc") == 0)
                start_loc(at);
            else if (depth == 3 && std::strcmp(name, "segment") == 0)
                start_node_segment(at);
            break;
        case RR_EDGES:
            if (depth == 2 && std::strcmp(name, "edge") == 0)
                start_edge(at);
            break;
        default:
            break;
        }
    }

    void end(const char*) {
        const unsigned depth = --m_depth;
        if (depth == 2 && m_section == RR_NODES)
            end_node();
        else if (depth == 1) {
            if (m_section == BLOCK_TYPES)
                end_block_types();
            else if (m_section == GRID)
                end_grid();
            else if (m_section == RR_NODES)
                end_nodes();
            m_section = NONE;
        }
    }

    static SECTION section_of(const char* name) {
        if (std::strcmp(name, "switches") == 0)
            return SWITCHES;
        if (std::strcmp(name, "segments") == 0)
            return SEGMENTS;
        if (std::strcmp(name, "block_types") == 0)
            return BLOCK_TYPES;
        if (std::strcmp(name, "grid") == 0)
            return GRID;
        if (std::strcmp(name, "rr_nodes") == 0)
            return RR_NODES;
        if (std::strcmp(name, "rr_edges") == 0)
            return RR_EDGES;
        return OTHER_SECTION;
    }

    // Sections ------------------------------------------------------------------------
    void start_segment(const ATTRS& at) {
        uint64_t id = 0, length = 0;
        if (!number(at, "segment", "id", 65534, id))
            return;
        // Ids may come in any order and leave gaps. With ids 0 and 3, entries 1 and 2 stay at -2,
        // so a node that names one of them is refused as naming an unknown segment.
        if (id >= m_segment_length.size()) {
            m_segment_length.resize(id + 1, -2);
            m_g.segment_names.resize(id + 1);
        }
        if (m_segment_length[id] != -2)
            return stop("segment " + std::to_string(id) + " is given twice");
        const bool has_length = at.get("length") != nullptr;
        if (has_length && !number(at, "segment", "length", 255, length))
            return;
        // Refused because wire_length treats any value that is not positive as "no length given"
        // and would quietly use the span of the wire instead.
        if (has_length && length == 0)
            return stop("segment " + std::to_string(id) + " has length 0");
        // -1 records a segment that exists but has no length of its own; each of its wires is then
        // as long as the tiles it spans.
        m_segment_length[id] = has_length ? int(length) : -1;
        const char* n = at.get("name");
        m_g.segment_names[id] = n ? n : "";
        ++m_g.counts.segments;
    }

    void start_block_type(const ATTRS& at) {
        uint64_t id = 0;
        if (!number(at, "block_type", "id", 65534, id))
            return;
        if (id >= m_g.block_types.size())
            m_g.block_types.resize(id + 1);
        if (m_block_type_seen.size() <= id)
            m_block_type_seen.resize(id + 1, false);
        if (m_block_type_seen[id])
            return stop("block type " + std::to_string(id) + " is given twice");
        m_block_type_seen[id] = true;
        const char* n = at.get("name");
        if (!n || !*n)
            return stop("block type " + std::to_string(id) + " has no name");
        m_g.block_types[id].name = n;
        ++m_g.counts.block_types;
        if (id + 1 == m_g.block_types.size())
            m_block_type_last_line = line();
    }

    void end_block_types() {
        // The ids run from 0 to one less than the number of block types, as VPR writes them
        // (an id far beyond would make a module for every id below it).
        const size_t count = m_g.counts.block_types;
        if (m_g.block_types.size() != count)
            fail_later(m_block_type_last_line,
                       "block type " + std::to_string(m_g.block_types.size() - 1) +
                           ": the ids of the " + std::to_string(count) +
                           " block types must run from 0 to " + std::to_string(count - 1));
    }

    void start_grid_loc(const ATTRS& at) {
        uint64_t x = 0, y = 0, type = 0;
        if (!number(at, "grid_loc", "x", 4095, x) || !number(at, "grid_loc", "y", 4095, y) ||
            !number(at, "grid_loc", "block_type_id", 65534, type))
            return;
        if (type >= m_block_type_seen.size() || !m_block_type_seen[type])
            return stop("grid_loc (" + std::to_string(x) + ", " + std::to_string(y) +
                        "): unknown block type " + std::to_string(type));
        m_locs.push_back({uint16_t(x), uint16_t(y), uint32_t(type), line()});
    }

    void end_grid() {
        // The grid has no size of its own in the input as read here: it reaches to the highest
        // coordinates seen. Entries (0, 0) and (2, 1) alone make a 3x2 grid, and the first cell
        // found missing is then (1, 0).
        uint32_t nx = 0, ny = 0;
        for (const LOC& l : m_locs) {
            nx = std::max<uint32_t>(nx, l.x + 1u);
            ny = std::max<uint32_t>(ny, l.y + 1u);
        }
        if (nx == 0)
            return stop("the grid has no cells");
        m_g.nx = uint16_t(nx);
        m_g.ny = uint16_t(ny);
        // Cells are stored row by row, x + nx * y. The builder, the JSON writer and place_nodes
        // compute the same index.
        m_g.cells.assign(size_t(nx) * ny, NO_INDEX);
        for (const LOC& l : m_locs) {
            uint32_t& c = m_g.cells[l.x + size_t(nx) * l.y];
            if (c != NO_INDEX)
                fail_later(l.line, "grid cell (" + std::to_string(l.x) + ", " +
                                       std::to_string(l.y) + ") is given twice");
            c = l.type;
        }
        // With each cell filled, later code can use a cell's value as a block type index without
        // testing for NO_INDEX.
        for (uint32_t y = 0; y < ny; ++y)
            for (uint32_t x = 0; x < nx; ++x)
                if (m_g.cells[x + size_t(nx) * y] == NO_INDEX)
                    return stop("grid cell (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is missing from the " + std::to_string(nx) + "x" +
                                std::to_string(ny) + " grid");
        m_locs.clear();
        // Clearing alone would keep the memory while the nodes and edges, usually far larger, are
        // read.
        m_locs.shrink_to_fit();
        m_grid_done = true;
    }

    void fail_later(uint64_t at, const std::string& what) {
        if (m_fast)
            throw NOT_FAST{};
        if (m_error.empty())
            m_error = m_source + ":" + std::to_string(at) + ": " + what;
        XML_StopParser(m_parser, XML_FALSE);
    }

    void start_node(const ATTRS& at) {
        m_node = RAW_NODE{};
        m_node_ok = false;
        m_node_has_loc = m_node_has_segment = false;
        m_node_line = line();
        uint64_t id = 0;
        if (!number(at, "node", "id", 0x7FFFFFFE, id))
            return;
        m_node_id = uint32_t(id);
        const char* type = at.get("type");
        if (!type)
            return stop("node " + std::to_string(id) + " has no type");
        static const char* const TYPES[] = {"CHANX", "CHANY", "IPIN", "OPIN", "SOURCE", "SINK"};
        for (uint8_t k = 0; k < 6; ++k)
            if (std::strcmp(type, TYPES[k]) == 0)
                m_node.kind = uint8_t(k + 1);
        if (m_node.kind == ABSENT)
            return stop("node " + std::to_string(id) + ": unknown node type \"" +
                        kova_shown_name(type) +
                        "\" (expected CHANX, CHANY, IPIN, OPIN, SOURCE or SINK)");
        if (m_node.kind == CHANX || m_node.kind == CHANY) {
            const char* d = at.get("direction");
            const std::string dir = d ? d : "";
            if (dir == "INC_DIR")
                m_node.inc = true;
            else if (dir != "DEC_DIR")
                return stop("node " + std::to_string(id) + ": " + kind_name(m_node.kind) +
                            " wire with direction \"" + kova_shown_name(dir) +
                            "\"; only INC_DIR and DEC_DIR wires have a driving end");
        }
        m_node_ok = true;
    }

    void start_loc(const ATTRS& at) {
        // False after a refused start, and also inside an element of <rr_nodes> that is not a
        // <node>, so a stray <loc> cannot alter a node already stored.
        if (!m_node_ok)
            return;
        uint64_t v[5] = {};
        if (!number(at, "loc", "xlow", 65534, v[0]) || !number(at, "loc", "ylow", 65534, v[1]) ||
            !number(at, "loc", "xhigh", 65534, v[2]) || !number(at, "loc", "yhigh", 65534, v[3]) ||
            !number(at, "loc", "ptc", 0xFFFFFFFE, v[4]))
            return;
        m_node.xlow = uint16_t(v[0]);
        m_node.ylow = uint16_t(v[1]);
        m_node.xhigh = uint16_t(v[2]);
        m_node.yhigh = uint16_t(v[3]);
        m_node.ptc = uint32_t(v[4]);
        m_node_has_loc = true;
    }

    void start_node_segment(const ATTRS& at) {
        if (!m_node_ok)
            return;
        uint64_t s = 0;
        if (!number(at, "segment", "segment_id", 65534, s))
            return;
        // The second test catches gaps in the segment ids, which lie inside the table but were not
        // given.
        if (s >= m_segment_length.size() || m_segment_length[s] == -2)
            return stop("node " + std::to_string(m_node_id) + ": unknown segment " +
                        std::to_string(s));
        m_node.segment = uint16_t(s);
        m_node_has_segment = true;
    }

    void end_node() {
        // Ends every element directly in <rr_nodes>: only a <node> started well is taken.
        if (!m_node_ok)
            return;
        // Cleared so that the end of another element directly in <rr_nodes> does not store the
        // same node again.
        m_node_ok = false;
        // The messages are made only when something is wrong: this runs for every node.
        auto bad = [this](const std::string& problem) {
            fail_later(m_node_line, "node " + std::to_string(m_node_id) + " (" +
                                        kind_name(m_node.kind) + "): " + problem);
        };
        const RAW_NODE& n = m_node;
        if (!m_node_has_loc)
            return bad("no <loc>");
        auto box = [&n] {
            return "(" + std::to_string(n.xlow) + ", " + std::to_string(n.ylow) + ")..(" +
                   std::to_string(n.xhigh) + ", " + std::to_string(n.yhigh) + ")";
        };
        auto grid = [this] { return std::to_string(m_g.nx) + "x" + std::to_string(m_g.ny); };
        if (n.xlow > n.xhigh || n.ylow > n.yhigh)
            return bad("its location " + box() + " runs backwards");
        // The low corner needs no test of its own: the check before has shown that it is not
        // beyond the high one. From here on the node's cells lie in the grid.
        if (n.xhigh >= m_g.nx || n.yhigh >= m_g.ny)
            return bad("its location " + box() + " leaves the " + grid() + " grid");
        if (n.kind == CHANX || n.kind == CHANY) {
            if (!m_node_has_segment)
                return bad("a wire without <segment>");
            const bool x = n.kind == CHANX;
            // Each wire must run straight in one channel; the formulas for the owner below use a
            // single row or column and would be ambiguous otherwise.
            if (x ? n.ylow != n.yhigh : n.xlow != n.xhigh)
                return bad("a wire of one channel must have " +
                           std::string(x ? "ylow = yhigh" : "xlow = xhigh") + ", not " + box());
            // The owning cell, where the wire's driving switch block sits.
            const long ox = x ? (n.inc ? long(n.xlow) - 1 : long(n.xhigh)) : long(n.xlow);
            // A CHANX wire at y = 2 from x = 3 to 6 belongs to cell (2, 3) with INC_DIR and to (6,
            // 3) with DEC_DIR. A CHANY wire at x = 2 from y = 3 to 6 belongs to (2, 3) or (2, 7).
            // Signed arithmetic is used because xlow = 0 gives -1. place_nodes repeats these
            // formulas, so a change must be made in both places.
            const long oy = x ? long(n.ylow) + 1 : (n.inc ? long(n.ylow) : long(n.yhigh) + 1);
            // Only an INC_DIR CHANX wire that starts in column 0 gets here. There is no test on
            // the right, since ox is at most xhigh, which is inside the grid.
            if (ox < 0)
                return bad("its driving switch block lies outside the " + grid() + " grid, at " +
                           box());
            if (oy >= long(m_g.ny))
                return bad("its channel lies above the top row of the " + grid() +
                           " grid: no cell (" + std::to_string(ox) + ", " + std::to_string(oy) +
                           ") owns it, at " + box());
        } else if (n.kind == IPIN || n.kind == OPIN) {
            if (n.xlow != n.xhigh || n.ylow != n.yhigh)
                return bad("a pin must sit in one cell, not " + box());
            // Pin numbers size the tables of used pins in place_nodes and are stored there in 16
            // bits.
            if (n.ptc > 65534)
                return bad("pin number " + std::to_string(n.ptc) + " is too large");
        }
        if (n.kind == CHANX || n.kind == CHANY) {
            const uint32_t len = wire_length(n);
            // A length given by a segment is at most 255 already, so this catches wires whose
            // length is taken from their span. The wire type holds the length in 8 bits.
            if (len > 255)
                return bad("the wire spans " + std::to_string(len) +
                           " tiles; wire types are at most 255 long");
        }
        // The node goes in at its place of arrival, with its id and line beside it in m_arrival at
        // the same index; end_nodes joins the two.
        m_raw.push_back(n);
        m_arrival.push_back({m_node_id, m_node_line});
        ++m_num_nodes;
    }

    void end_nodes() {
        // The nodes as they came, put in id order: the ids run from 0 to one less than the
        // number of nodes, as VPR writes them (an id far beyond would size the tables).
        {
            const size_t count = m_raw.size();
            std::vector<RAW_NODE> by_id(count);
            for (size_t k = 0; k < count; ++k) {
                const auto [id, at] = m_arrival[k];
                // With each id below the count and none given twice, the nodes must fill all the
                // slots. Three nodes with ids 0, 1 and 5 fail here, as 5 is not below 3; this also
                // keeps a stray large id from sizing the table.
                if (id >= count)
                    return fail_later(at, "node " + std::to_string(id) + " (" +
                                              kind_name(m_raw[k].kind) + "): the ids of the " +
                                              std::to_string(count) + " nodes must run from 0 to " +
                                              std::to_string(count - 1));
                if (by_id[id].kind != ABSENT)
                    return fail_later(at, "node " + std::to_string(id) + " (" +
                                              kind_name(m_raw[k].kind) +
                                              "): the id is given twice");
                by_id[id] = m_raw[k];
            }
            // From here on m_raw is indexed by VPR id, which start_edge and place_nodes rely on.
            m_raw = std::move(by_id);
            m_arrival.clear();
            m_arrival.shrink_to_fit();
        }
        // Kept nodes get consecutive builder indexes in id order; sources and sinks keep NO_INDEX.
        // Ids 0 to 3 of kinds SOURCE, OPIN, SINK and CHANX map to none, 0, none and 1.
        m_index.assign(m_raw.size(), NO_INDEX);
        uint32_t k = 0;
        KOVA_VPR_COUNTS& c = m_g.counts;
        for (size_t id = 0; id < m_raw.size(); ++id) {
            const uint8_t kind = m_raw[id].kind;
            if (kind == ABSENT)
                continue;
            ++c.nodes;
            (kind == CHANX    ? c.chanx
             : kind == CHANY  ? c.chany
             : kind == IPIN   ? c.ipin
             : kind == OPIN   ? c.opin
             : kind == SOURCE ? c.source
                              : c.sink)++;
            if (kind != SOURCE && kind != SINK)
                m_index[id] = k++;
        }
        m_nodes_done = true;
    }

    void start_edge(const ATTRS& at) {
        uint64_t src = 0, sink = 0;
        if (!number(at, "edge", "src_node", 0xFFFFFFFE, src) ||
            !number(at, "edge", "sink_node", 0xFFFFFFFE, sink))
            return;
        // Both ends are checked against the finished node table, before either is used as an index
        // into m_index.
        for (uint64_t id : {src, sink})
            if (id >= m_raw.size() || m_raw[id].kind == ABSENT)
                return stop("edge " + std::to_string(src) + " -> " + std::to_string(sink) +
                            ": there is no node " + std::to_string(id));
        ++m_g.counts.edges;
        const uint32_t a = m_index[src], b = m_index[sink];
        // An edge that touches a SOURCE or SINK is counted but not stored, because those nodes
        // have no place in the device. Stored edges hold builder indexes, not VPR ids.
        if (a != NO_INDEX && b != NO_INDEX)
            m_g.edges.emplace_back(a, b);
    }

    // After the document --------------------------------------------------------------
    void finish() {
        const uint64_t at = line();
        // These tests catch sections that are missing altogether; wrong order and problems inside
        // a section were dealt with as the events came.
        if (!m_root)
            fail_at(at, "not an rr graph: no <rr_graph> element");
        if (!m_grid_done)
            fail_at(at, "not an rr graph: no <grid>");
        if (!m_nodes_seen)
            fail_at(at, "not an rr graph: no <rr_nodes>");
        if (!m_edges_seen)
            fail_at(at, "not an rr graph: no <rr_edges>");
        m_g.counts.kept_edges = m_g.edges.size();
        // The order matters: place_nodes looks wires up in the key table made here, and both need
        // m_raw and m_index, which are freed only afterwards.
        make_wire_types();
        place_nodes();
        m_raw.clear();
        m_raw.shrink_to_fit();
        m_index.clear();
        m_index.shrink_to_fit();
    }

    // The wire type of a wire, as a sortable key: H before V, then length, then direction.
    static uint32_t wire_key(bool chanx, uint32_t length, bool inc) {
        // Bit 16 is set for vertical wires, bits 1 to 8 hold the length and bit 0 the direction.
        // An H wire of length 4 with INC_DIR gives 8 + 1 = 9; a V wire of length 4 with DEC_DIR
        // gives 65536 + 8 = 65544. The length must be at most 255, which end_node has checked.
        return (chanx ? 0u : 1u) << 16 | length << 1 | (inc ? 1u : 0u);
    }
    // A length given by the segment goes before the span: a wire over 2 tiles on a segment of
    // length 4 counts as length 4. With no length given, a CHANX wire from x = 3 to 6 has length
    // 4.
    uint32_t wire_length(const RAW_NODE& n) const {
        const int s = m_segment_length[n.segment];
        return s > 0             ? uint32_t(s)
               : n.kind == CHANX ? uint32_t(n.xhigh) - n.xlow + 1
                                 : uint32_t(n.yhigh) - n.ylow + 1;
    }

    void make_wire_types() {
        std::vector<uint32_t> keys;
        for (const RAW_NODE& n : m_raw)
            if (n.kind == CHANX || n.kind == CHANY) {
                keys.push_back(wire_key(n.kind == CHANX, wire_length(n), n.inc));
            }
        // Sorted and without repeats, the position of a key is the index of its wire type. The
        // numbering therefore depends on which wire types occur, not on the order of the nodes.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        m_wire_keys = keys;
        for (uint32_t key : keys) {
            KOVA_VPR_WIRE_TYPE w;
            const bool h = (key >> 16) == 0, inc = key & 1;
            // Undoes wire_key. Key 9 gives horizontal, length 4 and the increasing direction,
            // hence type "H4" with KOVA_DIRECTION_RIGHT.
            w.length = uint8_t(key >> 1 & 0xFF);
            w.type = (h ? "H" : "V") + std::to_string(w.length);
            w.direction = h ? (inc ? KOVA_DIRECTION_RIGHT : KOVA_DIRECTION_LEFT)
                            : (inc ? KOVA_DIRECTION_UP : KOVA_DIRECTION_DOWN);
            m_g.wire_types.push_back(w);
        }
    }

    void place_nodes() {
        const uint32_t nwt = uint32_t(m_g.wire_types.size());
        const size_t ncells = m_g.cells.size();
        std::vector<std::vector<uint8_t>> used_in(m_g.block_types.size()),
            used_out(m_g.block_types.size());
        // First pass: ports of every block type.
        struct PLACED {
            uint32_t cell, slot; // slot: pin number, or ordinal among the cell's wires of a type
            uint16_t wt;
        };
        std::vector<PLACED> placed;
        placed.reserve(m_num_nodes);
        std::vector<uint32_t> wire_at; // the wires' entries in `placed`
        wire_at.reserve(m_g.counts.chanx + m_g.counts.chany);
        for (size_t id = 0; id < m_raw.size(); ++id) {
            const RAW_NODE& n = m_raw[id];
            if (m_index[id] == NO_INDEX)
                continue;
            if (n.kind == IPIN || n.kind == OPIN) {
                const uint32_t cell = n.xlow + uint32_t(m_g.nx) * n.ylow;
                auto& used = (n.kind == IPIN ? used_in : used_out)[m_g.cells[cell]];
                if (used.size() <= n.ptc)
                    used.resize(n.ptc + 1, 0);
                used[n.ptc] = 1;
                placed.push_back({cell, n.ptc, 0});
                continue;
            }
            const bool x = n.kind == CHANX;
            const uint32_t ox = x ? (n.inc ? n.xlow - 1u : n.xhigh) : n.xlow;
            const uint32_t oy = x ? n.ylow + 1u : (n.inc ? n.ylow : n.yhigh + 1u);
            const uint32_t cell = ox + uint32_t(m_g.nx) * oy;
            const uint16_t wt = uint16_t(std::lower_bound(m_wire_keys.begin(), m_wire_keys.end(),
                                                          wire_key(x, wire_length(n), n.inc)) -
                                         m_wire_keys.begin());
            wire_at.push_back(uint32_t(placed.size()));
            placed.push_back({cell, 0, wt});
            KOVA_VPR_WIRE w;
            w.vpr_id = uint32_t(id);
            w.node = m_index[id];
            w.xlow = n.xlow;
            w.ylow = n.ylow;
            w.xhigh = n.xhigh;
            w.yhigh = n.yhigh;
            w.segment = n.segment;
            w.wire_type = wt;
            w.chanx = x;
            w.inc = n.inc;
            m_g.wires.push_back(w);
        }
        // Ports of each block type: its pins, then its wires by type.
        std::vector<std::vector<uint32_t>> in_port(m_g.block_types.size()),
            out_port(m_g.block_types.size());
        for (size_t t = 0; t < m_g.block_types.size(); ++t) {
            KOVA_VPR_GRAPH::BLOCK_TYPE& b = m_g.block_types[t];
            b.wire_ports.assign(nwt, 0);
            in_port[t].assign(used_in[t].size(), NO_INDEX);
            out_port[t].assign(used_out[t].size(), NO_INDEX);
            for (uint32_t p = 0; p < used_in[t].size(); ++p)
                if (used_in[t][p]) {
                    in_port[t][p] = uint32_t(b.inputs.size());
                    b.inputs.push_back(uint16_t(p));
                }
            for (uint32_t p = 0; p < used_out[t].size(); ++p)
                if (used_out[t][p]) {
                    out_port[t][p] = uint32_t(b.inputs.size() + b.outputs.size());
                    b.outputs.push_back(uint16_t(p));
                }
        }
        // A cell's wires of one type take its ports in node order, and a block type has as
        // many of a type as its busiest cell. The wires are sorted by cell (stably, so in node
        // order) and counted per type cell by cell: memory follows the wires and the cells, not
        // cells times wire types.
        {
            std::vector<uint32_t> first(ncells + 1, 0);
            for (uint32_t k : wire_at)
                ++first[placed[k].cell + 1];
            for (size_t c = 0; c < ncells; ++c)
                first[c + 1] += first[c];
            std::vector<uint32_t> by_cell(wire_at.size());
            {
                std::vector<uint32_t> next(first.begin(), first.end() - 1);
                for (uint32_t k : wire_at)
                    by_cell[next[placed[k].cell]++] = k;
            }
            std::vector<uint32_t> count(nwt, 0);
            for (size_t c = 0; c < ncells; ++c) {
                const uint32_t b = first[c], e = first[c + 1];
                if (b == e)
                    continue;
                for (uint32_t i = b; i < e; ++i) {
                    PLACED& p = placed[by_cell[i]];
                    p.slot = count[p.wt]++;
                }
                std::vector<uint32_t>& ports = m_g.block_types[m_g.cells[c]].wire_ports;
                for (uint32_t i = b; i < e; ++i) {
                    const uint16_t wt = placed[by_cell[i]].wt;
                    ports[wt] = std::max(ports[wt], count[wt]);
                }
                for (uint32_t i = b; i < e; ++i)
                    count[placed[by_cell[i]].wt] = 0;
            }
        }
        name_modules();
        m_g.nodes.reserve(placed.size());
        size_t k = 0;
        for (size_t id = 0; id < m_raw.size(); ++id) {
            if (m_index[id] == NO_INDEX)
                continue;
            const RAW_NODE& n = m_raw[id];
            const PLACED& p = placed[k++];
            const uint32_t t = m_g.cells[p.cell];
            uint32_t port = 0;
            if (n.kind == IPIN)
                port = in_port[t][p.slot];
            else if (n.kind == OPIN)
                port = out_port[t][p.slot];
            else
                port = m_g.first_wire_port(t, p.wt) + p.slot;
            m_g.nodes.push_back({p.cell, port});
        }
    }

    void name_modules() {
        std::unordered_set<std::string> taken{m_g.sector_module};
        for (size_t t = 0; t < m_g.block_types.size(); ++t) {
            KOVA_VPR_GRAPH::BLOCK_TYPE& b = m_g.block_types[t];
            if (b.name.empty())
                b.name = "block_type_" + std::to_string(t); // an id no grid cell uses
            std::string name = b.name;
            while (taken.count(name))
                name += "_" + std::to_string(t);
            taken.insert(name);
            b.module = name;
        }
    }

    struct LOC {
        uint16_t x, y;
        uint32_t type;
        uint64_t line;
    };

    std::string m_source;
    bool m_fast = false;
    uint64_t m_max_bytes = UINT64_MAX, m_fed = 0; // text handed to expat
    XML_Parser m_parser = nullptr;
    std::string m_error;
    KOVA_VPR_GRAPH m_g;
    unsigned m_depth = 0;
    SECTION m_section = NONE;
    bool m_root = false, m_grid_done = false, m_nodes_seen = false, m_nodes_done = false,
         m_edges_seen = false;
    bool m_section_seen[OTHER_SECTION] = {};
    std::vector<int> m_segment_length; // by id: -2 absent, -1 no length given
    std::vector<bool> m_block_type_seen;
    std::vector<LOC> m_locs;
    std::vector<RAW_NODE> m_raw; // as read until </rr_nodes>, then by VPR id
    std::vector<std::pair<uint32_t, uint64_t>> m_arrival; // as read: (VPR id, line)
    std::vector<uint32_t> m_index;                        // VPR id -> builder node index
    std::vector<uint32_t> m_wire_keys;
    size_t m_num_nodes = 0;
    RAW_NODE m_node;
    uint32_t m_node_id = 0;
    uint64_t m_node_line = 0, m_block_type_last_line = 0;
    bool m_node_ok = false, m_node_has_loc = false, m_node_has_segment = false;
};

// The fast reader ------------------------------------------------------------------------
//
// VPR writes its sections one after the other, nodes and edges one element after another. The
// fast reader takes the input in windows cut just before a "<node" or "<edge" start tag, parses
// several windows at once with pugixml (each window a fragment of whole elements) and hands
// their elements, in document order, to the same READER as the streaming reader. Anything it
// does not take as it comes (a comment or CDATA section, text between sections, a window that
// does not parse, any problem the READER finds) ends it with NOT_FAST: the streaming reader
// then reads the input again, so that every message is expat's or the READER's, with its line.

// Bytes of the input, inflated when it is gzip data; a problem of the gzip data is NOT_FAST.
// When the run may use more than one thread, gzip data is inflated ahead on a thread of its
// own, a few chunks at most, while the caller parses what is ready.
class BYTE_SOURCE {
  public:
    BYTE_SOURCE(std::function<size_t(char*, size_t)> next, uint64_t max_bytes)
        : m_next(std::move(next)), m_max_bytes(max_bytes) {}
    ~BYTE_SOURCE() {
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
    BYTE_SOURCE(const BYTE_SOURCE&) = delete;
    BYTE_SOURCE& operator=(const BYTE_SOURCE&) = delete;

    // Appends up to about `want` bytes to `out`; false at the end of the input. Text beyond
    // the limit is the streaming reader's to refuse.
    bool read(std::string& out, size_t want) {
        const size_t old = out.size();
        const bool more = read_more(out, want);
        m_total += out.size() - old;
        if (m_total > m_max_bytes)
            throw NOT_FAST{};
        return more;
    }

  private:
    bool read_more(std::string& out, size_t want) {
        if (!m_started)
            start();
        if (!m_gz) {
            if (m_first_n) {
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
        if (!m_thread.joinable())
            return inflate_into(out, want);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_chunks.empty() || m_done; });
        if (m_chunks.empty()) {
            if (m_error)
                std::rethrow_exception(m_error);
            return false;
        }
        out += m_chunks.front();
        m_chunks.pop_front();
        lock.unlock();
        m_cv.notify_all();
        return true;
    }

    static constexpr size_t AHEAD = 8; // chunks inflated ahead at most

    void start() {
        m_started = true;
        m_in.resize(CHUNK);
        m_first_n = m_next(m_in.data(), m_in.size());
        // The same two-byte test as in READER::read, so both readers take an input for the same
        // format. With gzip data, the chunk already read becomes zlib's first input.
        m_gz = m_first_n >= 2 && uint8_t(m_in[0]) == 0x1f && uint8_t(m_in[1]) == 0x8b;
        if (!m_gz)
            return;
        if (inflateInit2(&m_z, 15 + 16) != Z_OK)
            throw std::bad_alloc();
        m_z.next_in = reinterpret_cast<Bytef*>(m_in.data());
        m_z.avail_in = static_cast<uInt>(m_first_n);
        m_first_n = 0;
        // With a concurrency of one, no thread is made and `read` inflates on the caller's own
        // thread.
        if (KOVA_PAR::max_concurrency() > 1)
            m_thread = std::thread([this] { inflate_ahead(); });
    }

    void inflate_ahead() {
        try {
            for (;;) {
                // Inflating happens without the lock. One chunk can be in hand besides the AHEAD
                // queued ones, so the text waiting here stays at about 9 MiB.
                std::string chunk;
                const bool more = inflate_into(chunk, CHUNK);
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_chunks.size() < AHEAD || m_stop; });
                // Only the destructor sets this, when nobody waits in `read` any more, so m_done
                // can be left unset.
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
            // An exception that left the thread's function would end the program. It is kept here
            // instead, and `read` throws it on the caller's thread, be it NOT_FAST or an error of
            // the input function.
            m_error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set after a normal end and after an exception alike; otherwise `read` would wait for
            // ever once the queue is empty.
            m_done = true;
        }
        m_cv.notify_all();
    }

    bool inflate_into(std::string& out, size_t want) {
        const size_t old = out.size();
        out.resize(old + want);
        m_z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        m_z.avail_out = static_cast<uInt>(want);
        // Fills the room asked for as far as the input allows, going on across chunk and member
        // borders.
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
            // The reset waits until there is more input. Done right at the end of a member, it
            // would make a complete file look like one cut off before its next member.
            if (m_ended) {
                inflateReset(&m_z); // another gzip member follows
                m_ended = false;
            }
            const int r = inflate(&m_z, Z_NO_FLUSH);
            if (r == Z_STREAM_END)
                m_ended = true;
            else if (r != Z_OK && !(r == Z_BUF_ERROR && m_z.avail_in == 0))
                throw NOT_FAST{};
        }
        const size_t got = want - m_z.avail_out;
        out.resize(old + got);
        // When the input ends inside a member, the bytes got so far are returned first and the
        // call after that throws. An input that is cut off is therefore noticed only if the caller
        // reads on to the end.
        if (got == 0 && !m_ended)
            throw NOT_FAST{}; // truncated
        return got > 0;
    }

    std::function<size_t(char*, size_t)> m_next;
    uint64_t m_max_bytes = UINT64_MAX, m_total = 0;
    std::vector<char> m_in;
    size_t m_first_n = 0;
    bool m_started = false, m_gz = false, m_in_done = false, m_ended = false;
    z_stream m_z{};
    // Inflating ahead.
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_chunks;
    bool m_stop = false, m_done = false;
    std::exception_ptr m_error;
};

// True when the text holds nothing that the fast parser would take where XML refuses it or
// means something else by it: comments and declarations ("<!"), processing instructions and
// XML declarations ("<?"), "]]>" (not allowed in text), entity and character references
// ('&'), control characters other than tab, LF and CR, and the bytes of multi-byte characters
// (only the streaming parser checks UTF-8). VPR writes none of these in its nodes and edges.
bool is_plain_text(std::string_view text) {
    const char* const p = text.data();
    const size_t n = text.size();
    auto odd_byte = [](unsigned char c) {
        return c >= 0x80 || c == '&' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
    };
    size_t k = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time. As signed bytes, those of 0x80 or more are below 0x20 too.
    const __m128i space = _mm_set1_epi8(0x20), amp = _mm_set1_epi8('&'), tab = _mm_set1_epi8('\t'),
                  lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i blank = _mm_or_si128(
            _mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        const __m128i odd =
            _mm_or_si128(_mm_andnot_si128(blank, _mm_cmplt_epi8(v, space)), _mm_cmpeq_epi8(v, amp));
        if (_mm_movemask_epi8(odd))
            return false;
    }
#endif
    for (; k < n; ++k)
        if (odd_byte(static_cast<unsigned char>(p[k])))
            return false;
    // '!', '?' and ']' are rare in a graph; only where there is one is "<!", "<?" or "]]>"
    // looked for.
    auto holds = [text, p, n](char c, const char* what) {
        return std::memchr(p, c, n) && text.find(what) != std::string_view::npos;
    };
    return !holds('!', "<!") && !holds('?', "<?") && !holds(']', "]]>");
}

// The length of the XML declaration that opens `text` when it is one the streaming parser
// takes as it is (version 1.0; encoding UTF-8, or none; standalone or not), 0 when the text
// opens with none, npos for any other.
size_t plain_declaration_length(std::string_view text) {
    if (text.compare(0, 5, "<?xml") != 0)
        return 0;
    const size_t end = text.find("?>");
    if (end == std::string_view::npos)
        return std::string_view::npos;
    std::string_view rest = text.substr(5, end - 5);
    bool version = false;
    for (;;) {
        const size_t blank = rest.find_first_not_of(" \t\r\n");
        if (blank == std::string_view::npos)
            break;
        if (blank == 0)
            return std::string_view::npos;
        rest.remove_prefix(blank);
        const size_t eq = rest.find('=');
        if (eq == std::string_view::npos || eq + 1 >= rest.size() ||
            (rest[eq + 1] != '"' && rest[eq + 1] != '\''))
            return std::string_view::npos;
        const size_t close = rest.find(rest[eq + 1], eq + 2);
        if (close == std::string_view::npos)
            return std::string_view::npos;
        const std::string_view name = rest.substr(0, eq), value = rest.substr(eq + 2, close - eq - 2);
        if (name == "version" && !version && value == "1.0")
            version = true;
        else if (!(version && name == "encoding" && (value == "UTF-8" || value == "utf-8")) &&
                 !(version && name == "standalone" && (value == "yes" || value == "no")))
            return std::string_view::npos;
        rest.remove_prefix(close + 1);
    }
    return version ? end + 2 : std::string_view::npos;
}

// True when no two '<' of the text lie more than `max` bytes apart (nor the last from the
// end). Where no value holds '<', as the fast reader requires, no tag is then longer.
bool has_short_tags(std::string_view text, size_t max) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (size_t(end - p) > max) {
        const void* lt = std::memchr(p + 1, '<', max);
        if (!lt)
            return false;
        p = static_cast<const char*>(lt);
    }
    return true;
}

// True when `a` and `b` are one name.
inline bool same_name(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// True when no attribute is given twice and no value holds '<' (both refused by XML, and by the
// streaming parser), of attributes laid out as name, value, ...
bool has_sound_attributes(const char* const* atts, size_t count) {
    for (size_t i = 0; i < count; i += 2)
        for (const char* v = atts[i + 1]; *v; ++v)
            if (*v == '<')
                return false;
    // VPR's elements have a few attributes; many are compared sorted.
    constexpr size_t FEW = 2 * 16;
    if (count <= FEW) {
        for (size_t i = 0; i < count; i += 2)
            for (size_t j = i + 2; j < count; j += 2)
                if (same_name(atts[i], atts[j]))
                    return false;
        return true;
    }
    std::vector<std::string_view> names;
    names.reserve(count / 2);
    for (size_t i = 0; i < count; i += 2)
        names.emplace_back(atts[i]);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

class FAST_READER {
  public:
    FAST_READER(const std::string& source, std::function<size_t(char*, size_t)> next,
                uint64_t max_bytes)
        : m_reader(source, true), m_in(std::move(next), max_bytes) {}

    KOVA_VPR_GRAPH read() {
        // The sections before the nodes, with the document's start tag.
        const size_t nodes_at = find_tag("<rr_nodes", 0, MAX_HEAD);
        if (nodes_at == std::string::npos)
            throw NOT_FAST{};
        std::string head = m_buf.substr(0, nodes_at);
        const size_t declaration = plain_declaration_length(head);
        if (declaration == std::string::npos ||
            !is_plain_text(std::string_view(head).substr(declaration)) ||
            !has_short_tags(head, WINDOW))
            throw NOT_FAST{};
        m_pos = nodes_at;
        head += "</rr_graph>";
        pugi::xml_document doc;
        if (!doc.load_buffer_inplace(head.data(), head.size(), pugi::parse_default))
            throw NOT_FAST{};
        const pugi::xml_node root = doc.first_child();
        if (root.type() != pugi::node_element || root.next_sibling())
            throw NOT_FAST{};
        start(root);
        walk(root);
        section("rr_nodes", "<node");
        section("rr_edges", "<edge");
        // Only the document's end tag may follow, with white space around it.
        const std::string_view end_tag = "</rr_graph>";
        if (!skip_space_reading())
            throw NOT_FAST{};
        while (m_buf.size() - m_pos < end_tag.size() && m_in.read(m_buf, CHUNK)) {
        }
        if (m_buf.compare(m_pos, end_tag.size(), end_tag) != 0)
            throw NOT_FAST{};
        m_pos += end_tag.size();
        if (skip_space_reading())
            throw NOT_FAST{};
        m_reader.end_element(root.name());
        return m_reader.take();
    }

  private:
    // Windows are cut below MAX_TOKEN, so that no tag the fast reader takes is one the
    // streaming reader would refuse for its length.
    static constexpr size_t WINDOW = MAX_TOKEN - FEED_PIECE;
    // The sections before the nodes of a real graph take well under a megabyte; a text that
    // does not reach the nodes within this is left to the streaming reader.
    static constexpr size_t MAX_HEAD = size_t(64) << 20;

    // Reads on until `tag` (followed by white space, '>' or '/') appears at or after `from`;
    // npos when the input ends first or, before that, holds more than `max_read` bytes.
    size_t find_tag(const char* tag, size_t from, size_t max_read = SIZE_MAX) {
        const size_t len = std::strlen(tag);
        for (;;) {
            size_t p = m_buf.find(tag, from);
            // A match counts only when the character after it is in the buffer too, so that a
            // longer name with the same beginning is not taken for the tag.
            while (p != std::string::npos && p + len < m_buf.size()) {
                const char c = m_buf[p + len];
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/')
                    return p;
                p = m_buf.find(tag, p + 1);
            }
            // Goes back by the length of the tag, so that one split between two reads is still
            // found: with a tag of 9 characters and 100 bytes in the buffer, the search resumes at
            // 91.
            from = m_buf.size() > len ? m_buf.size() - len : 0;
            if (m_buf.size() > max_read || !m_in.read(m_buf, CHUNK))
                return std::string::npos;
        }
    }

    size_t skip_space(size_t p) const {
        while (p < m_buf.size() &&
               (m_buf[p] == ' ' || m_buf[p] == '\t' || m_buf[p] == '\n' || m_buf[p] == '\r'))
            ++p;
        return p;
    }

    // Moves m_pos past white space, reading on and dropping what is passed; false when the
    // input ends first.
    bool skip_space_reading() {
        for (;;) {
            m_pos = skip_space(m_pos);
            if (m_pos < m_buf.size())
                return true;
            m_buf.clear();
            m_pos = 0;
            if (!m_in.read(m_buf, CHUNK))
                return false;
        }
    }

    // Events of everything inside `top`, in document order, by the tree's own links (no
    // recursion: the input decides the depth).
    void walk(const pugi::xml_node& top) {
        pugi::xml_node e = top.first_child();
        while (e) {
            if (e.type() == pugi::node_element) {
                start(e);
                if (e.first_child()) {
                    e = e.first_child();
                    continue;
                }
                m_reader.end_element(e.name());
            }
            while (!e.next_sibling()) {
                e = e.parent();
                if (e == top)
                    return;
                m_reader.end_element(e.name());
            }
            e = e.next_sibling();
        }
    }
    void start(const pugi::xml_node& e) {
        m_atts.clear();
        for (const pugi::xml_attribute& a : e.attributes()) {
            m_atts.push_back(a.name());
            m_atts.push_back(a.value());
        }
        if (!has_sound_attributes(m_atts.data(), m_atts.size()))
            throw NOT_FAST{};
        m_atts.push_back(nullptr);
        m_reader.start_element(e.name(), m_atts.data());
    }

    // The section at m_pos: its start tag, its children in windows, its end tag.
    void section(const char* name, const char* child) {
        const std::string open = std::string("<") + name, close = std::string("</") + name + ">";
        // White space, then the start tag, read on a little at most.
        if (!skip_space_reading())
            throw NOT_FAST{};
        const size_t p = m_pos;
        if (find_tag(open.c_str(), p, p + WINDOW) != p)
            throw NOT_FAST{};
        size_t gt = m_buf.find('>', p);
        while (gt == std::string::npos && m_buf.size() - p < WINDOW && m_in.read(m_buf, CHUNK))
            gt = m_buf.find('>', p);
        if (gt == std::string::npos || gt - p >= WINDOW || m_buf[gt - 1] == '/')
            throw NOT_FAST{};
        {
            std::string tag = m_buf.substr(p, gt + 1 - p) + close;
            pugi::xml_document doc;
            if (!is_plain_text(tag) ||
                !doc.load_buffer_inplace(tag.data(), tag.size(), pugi::parse_default))
                throw NOT_FAST{};
            start(doc.first_child());
        }
        m_pos = gt + 1;
        // Windows of whole children, parsed a batch at a time in place.
        const size_t batch = std::max<size_t>(1, KOVA_PAR::max_concurrency()) * 2;
        bool last = false;
        while (!last) {
            std::vector<std::pair<size_t, size_t>> windows; // offset, size in m_buf
            while (windows.size() < batch && !last) {
                while (m_buf.size() - m_pos < WINDOW && m_in.read(m_buf, CHUNK)) {
                }
                const size_t found =
                    std::string_view(m_buf).substr(m_pos, WINDOW + close.size()).find(close);
                const size_t end = found == std::string::npos ? found : m_pos + found;
                size_t cut = end;
                if (end == std::string::npos) {
                    // Just before the last child start tag of the window.
                    cut = m_buf.rfind(child, std::min(m_buf.size(), m_pos + WINDOW));
                    if (cut == std::string::npos || cut <= m_pos)
                        throw NOT_FAST{};
                } else
                    last = true;
                windows.emplace_back(m_pos, cut - m_pos);
                m_pos = last ? end + close.size() : cut;
            }
            // Each task parses its window and lays its elements out as events: the name, the
            // attributes (name, value, ...) and a null for a start, END_EVENT for an end. The
            // reader looks at the children of nodes (their <loc> and <segment>), at nothing
            // below them and at nothing inside an edge.
            const bool children = std::strcmp(name, "rr_nodes") == 0;
            std::vector<pugi::xml_document> docs(windows.size());
            std::vector<std::vector<const char*>> events(windows.size());
            std::vector<char> ok(windows.size(), 0);
            char* const text = m_buf.data();
            KOVA_PAR::parallel_for(
                KOVA_PAR::BLOCKED_RANGE<size_t>(0, windows.size(), 1),
                [&windows, &docs, &events, &ok, text,
                 children](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                    for (size_t k = r.begin(); k != r.end(); ++k) {
                        char* const w = text + windows[k].first;
                        const size_t n = windows[k].second;
                        ok[k] = is_plain_text(std::string_view(w, n)) &&
                                docs[k].load_buffer_inplace(
                                    w, n, pugi::parse_default | pugi::parse_fragment) &&
                                lay_out(docs[k], children, events[k]);
                    }
                });
            for (size_t k = 0; k < windows.size(); ++k) {
                if (!ok[k])
                    throw NOT_FAST{};
                const std::vector<const char*>& ev = events[k];
                for (size_t e = 0; e < ev.size();) {
                    if (ev[e] == END_EVENT) {
                        m_reader.end_element(END_EVENT);
                        ++e;
                        continue;
                    }
                    const char* const element = ev[e];
                    const char** const atts = const_cast<const char**>(ev.data() + e + 1);
                    e += 1;
                    while (ev[e])
                        e += 2;
                    ++e;
                    m_reader.start_element(element, atts);
                }
            }
            docs.clear();
            // Drop what is consumed.
            m_buf.erase(0, m_pos);
            m_pos = 0;
        }
        m_reader.end_element(name);
    }

    static constexpr const char* END_EVENT = "";

    static bool lay_out_element(const pugi::xml_node& e, std::vector<const char*>& out) {
        out.push_back(e.name());
        const size_t first = out.size();
        for (const pugi::xml_attribute& a : e.attributes()) {
            out.push_back(a.name());
            out.push_back(a.value());
        }
        if (!has_sound_attributes(out.data() + first, out.size() - first))
            return false;
        out.push_back(nullptr);
        return true;
    }
    // True when an element lies more than `levels` below `top` (the reader refuses elements
    // nested too deep, even those it passes over).
    static bool nests_deeper(const pugi::xml_node& top, unsigned levels) {
        pugi::xml_node e = top.first_child();
        unsigned depth = 1;
        while (e) {
            if (e.type() == pugi::node_element && depth > levels)
                return true;
            if (e.first_child()) {
                e = e.first_child();
                ++depth;
                continue;
            }
            while (!e.next_sibling()) {
                e = e.parent();
                --depth;
                if (e == top)
                    return false;
            }
            e = e.next_sibling();
        }
        return false;
    }
    // False when an element is one the streaming parser must judge. The windows' elements lie
    // at depth 2 of the document (in <rr_nodes> or <rr_edges>).
    static bool lay_out(const pugi::xml_document& doc, bool children,
                        std::vector<const char*>& out) {
        constexpr unsigned BELOW_CHILD = MAX_DEPTH - 3, BELOW_GRANDCHILD = MAX_DEPTH - 4;
        for (const pugi::xml_node& c : doc.children()) {
            if (c.type() != pugi::node_element)
                continue;
            if (!lay_out_element(c, out))
                return false;
            if (!children && c.first_child() && nests_deeper(c, BELOW_CHILD))
                return false;
            if (children)
                for (const pugi::xml_node& g : c.children())
                    if (g.type() == pugi::node_element) {
                        if (!lay_out_element(g, out) ||
                            (g.first_child() && nests_deeper(g, BELOW_GRANDCHILD)))
                            return false;
                        out.push_back(END_EVENT);
                    }
            out.push_back(END_EVENT);
        }
        return true;
    }

    READER m_reader;
    BYTE_SOURCE m_in;
    std::string m_buf;
    size_t m_pos = 0;
    std::vector<const char*> m_atts;
};

// Runs in parallel with the name table below: entry k of both must mean the same owner. The
// builder uses this one, and the JSON writer uses the names.
constexpr std::array<KOVA_TRAIT_OWNER, 3> ELEMENT_TYPE_OWNERS = {
    KOVA_TRAIT_OWNER::MODULE, KOVA_TRAIT_OWNER::INSTANCE, KOVA_TRAIT_OWNER::PORT};
constexpr std::array<const char*, 3> ELEMENT_TYPE_OWNER_NAMES = {"module", "instance", "port"};

// A JSON string (names come from the file and may hold anything).
void json_string(std::ostream& out, const std::string& s) {
    out << '"';
    // Read as unsigned char on purpose: a signed byte of 0x80 or more would be negative and fall
    // under the control-character test. As it is, such bytes go out unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out << '\\' << char(c);
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out << buf;
        } else
            out << char(c);
    }
    out << '"';
}

} // namespace

// Adds up the ports in front of a wire type: pins, then the ports of the wire types before it.
// With 2 inputs, 1 output and wire ports {3, 2}, type 1 begins at 2 + 1 + 3 = 6. Passing the
// number of wire types gives the total, here 8, which the builder and the JSON writer use as the
// port count.
uint32_t KOVA_VPR_GRAPH::first_wire_port(uint32_t block_type, uint32_t wire_type) const {
    const BLOCK_TYPE& b = block_types[block_type];
    uint32_t p = uint32_t(b.inputs.size() + b.outputs.size());
    for (uint32_t w = 0; w < wire_type; ++w)
        p += b.wire_ports[w];
    return p;
}

std::string KOVA_VPR_GRAPH::cell_name(uint32_t x, uint32_t y) {
    return "x" + std::to_string(x) + "_y" + std::to_string(y);
}

// Walks the same layout as first_wire_port, taking off each group until the port falls inside one.
// With 2 inputs, 1 output and wire ports {3, 2}, port 4 becomes 2 and then 1, so it is wire 1 of
// the first wire type. A number past the last port gives an empty string.
std::string KOVA_VPR_GRAPH::port_name(uint32_t block_type, uint32_t port) const {
    const BLOCK_TYPE& b = block_types[block_type];
    if (port < b.inputs.size())
        return "IPIN" + std::to_string(b.inputs[port]);
    port -= uint32_t(b.inputs.size());
    if (port < b.outputs.size())
        return "OPIN" + std::to_string(b.outputs[port]);
    port -= uint32_t(b.outputs.size());
    for (uint32_t w = 0; w < wire_types.size(); ++w) {
        if (port < b.wire_ports[w])
            return wire_types[w].type + "_" + kova_get_name_of_direction(wire_types[w].direction) +
                   "_" + std::to_string(port);
        port -= b.wire_ports[w];
    }
    return std::string();
}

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
    try {
        FAST_READER fast(
            file,
            [f, &file](char* buf, size_t n) {
                const size_t got = std::fread(buf, 1, n, f);
                if (got == 0 && std::ferror(f))
                    throw KOVA_DEVICE_ERROR(file + ": read error");
                return got;
            },
            max_bytes);
        return fast.read();
    } catch (const NOT_FAST&) {
        std::rewind(f);
    }
    READER reader(file, false, max_bytes);
    return reader.read([f, &file](char* buf, size_t n) {
        const size_t got = std::fread(buf, 1, n, f);
        if (got == 0 && std::ferror(f))
            throw KOVA_DEVICE_ERROR(file + ": read error");
        return got;
    });
}

KOVA_VPR_GRAPH kova_read_vpr_rr_graph_text(const std::string& text, const std::string& source,
                                           uint64_t max_bytes) {
    size_t pos = 0;
    auto next = [&text, &pos](char* buf, size_t n) {
        const size_t got = std::min(n, text.size() - pos);
        std::memcpy(buf, text.data() + pos, got);
        pos += got;
        return got;
    };
    try {
        FAST_READER fast(source, next, max_bytes);
        return fast.read();
    } catch (const NOT_FAST&) {
        pos = 0;
    }
    READER reader(source, false, max_bytes);
    return reader.read([&text, &pos](char* buf, size_t n) {
        const size_t got = std::min(n, text.size() - pos);
        std::memcpy(buf, text.data() + pos, got);
        pos += got;
        return got;
    });
}

KOVA_VPR_EXPECTED kova_vpr_expected(const KOVA_VPR_WIRE& w) {
    // A CHANX wire is moved up one row, as its owning cell is in place_nodes: ylow = 3 gives 4,
    // while a CHANY wire at ylow = 3 keeps 3.
    return {w.xlow, uint16_t(w.chanx ? w.ylow + 1 : w.ylow), w.span()};
}

// The builder calls follow the order in which the JSON reader makes the same objects, so that
// a device built here and one read from its description are the same.
KOVA_DEVICE kova_build_vpr_device(const KOVA_VPR_GRAPH& g, uint64_t max_instances) {
    using B = KOVA_DEVICE_BUILDER;
    B b;
    b.set_max_instances(max_instances);
    // The device-element catalogue reads "ELEMENT_TYPE" only where all its owners have it.
    for (KOVA_TRAIT_OWNER owner : ELEMENT_TYPE_OWNERS)
        b.declare_string_trait(owner, "ELEMENT_TYPE");
    b.set_grid(g.nx, g.ny);
    const B::MODULE_REF top = b.add_module("top", KOVA_VIEW_TYPE::NETLIST);
    const B::MODULE_REF fabric = b.add_module(g.sector_module, KOVA_VIEW_TYPE::PRIMITIVE);
    std::vector<B::MODULE_REF> blocks, timing;
    // All block modules are added before the first timing module, the same order as in the JSON
    // text. `blocks` and `timing` are both indexed by block type.
    for (const KOVA_VPR_GRAPH::BLOCK_TYPE& t : g.block_types)
        blocks.push_back(b.add_module(t.module, KOVA_VIEW_TYPE::PRIMITIVE));
    for (const KOVA_VPR_GRAPH::BLOCK_TYPE& t : g.block_types)
        timing.push_back(b.add_module(t.module, KOVA_VIEW_TYPE::TIMING));
    for (uint32_t t = 0; t < g.block_types.size(); ++t) {
        const KOVA_VPR_GRAPH::BLOCK_TYPE& bt = g.block_types[t];
        const uint32_t n = g.first_wire_port(t, uint32_t(g.wire_types.size()));
        const uint32_t pins = uint32_t(bt.inputs.size() + bt.outputs.size());
        // Ports are added in the numbering of first_wire_port, because the nodes and the attached
        // wire types refer to them by number. Only ports below the input count are inputs; wire
        // ports are outputs.
        for (uint32_t p = 0; p < n; ++p) {
            const B::PORT_REF port = b.add_port(blocks[t], g.port_name(t, p),
                                                p < bt.inputs.size() ? KOVA_PORT_DIRECTION::INPUT
                                                                     : KOVA_PORT_DIRECTION::OUTPUT);
            // Pins are device elements of their own; wires take theirs from the wire type.
            if (p < pins)
                b.set_string(port, "ELEMENT_TYPE", p < bt.inputs.size() ? "IPIN" : "OPIN");
        }
    }
    b.set_top(top);
    b.set_bool(fabric, "SECTOR", true);
    for (size_t t = 0; t < blocks.size(); ++t) {
        b.set_module_trait(blocks[t], KOVA_MODULE::TRAIT_IP_ROOT);
        // Ties each block to the timing module of the same name; the JSON writer gives the same
        // link in the "equivalent" list.
        b.make_equivalent(blocks[t], timing[t]);
    }
    for (const B::MODULE_REF m : timing)
        b.set_module_trait(m, KOVA_MODULE::TRAIT_TIMING_MOLECULE);
    const B::INSTANCE_REF sector = b.add_instance(top, "fabric", fabric);
    std::vector<B::INSTANCE_REF> cells(g.cells.size());
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x) {
            // The cell index of end_grid again. `cells` and `paths` follow it, so a node's cell
            // number selects its path directly.
            const size_t c = x + size_t(g.nx) * y;
            cells[c] = b.add_instance(fabric, KOVA_VPR_GRAPH::cell_name(x, y), blocks[g.cells[c]]);
        }
    b.reserve_paths(g.cells.size() + 2);
    const B::PATH_REF sector_path = b.child(B::PATH_REF{}, sector);
    b.set_placement_status(sector_path, 1);
    std::vector<B::PATH_REF> paths(g.cells.size());
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x) {
            const size_t c = x + size_t(g.nx) * y;
            paths[c] = b.child(sector_path, cells[c]);
            b.set_attributes(paths[c], uint16_t(x), uint16_t(y));
        }
    b.enable_routing_primitive();
    for (uint32_t w = 0; w < g.wire_types.size(); ++w) {
        const KOVA_VPR_WIRE_TYPE& wt = g.wire_types[w];
        const B::WIRE_TYPE_REF ref = b.add_wire_type(wt.type, wt.length, wt.direction);
        for (uint32_t t = 0; t < g.block_types.size(); ++t) {
            // The ports of one wire type are consecutive in each block type, so a start and a
            // count are enough to find them.
            const uint32_t first = g.first_wire_port(t, w);
            for (uint32_t k = 0; k < g.block_types[t].wire_ports[w]; ++k)
                b.attach_wire_type(b.port_of(blocks[t], first + k), ref);
        }
    }
    b.reserve_nodes(g.nodes.size(), g.edges.size());
    // Nodes have to be added in this order and before the edges, which name them by their position
    // in g.nodes.
    for (const KOVA_VPR_GRAPH::NODE& n : g.nodes)
        b.add_node(paths[n.cell], n.port);
    for (const auto& e : g.edges)
        b.add_edge(B::NODE_REF{e.first}, B::NODE_REF{e.second});
    return b.finalize();
}

// Writes by hand what kova_build_vpr_device does through the builder: modules, ports, wire types,
// nodes and edges must appear in the same order in both, so a change to one needs the matching
// change in the other.
void kova_write_vpr_device_json(const KOVA_VPR_GRAPH& g, std::ostream& out) {
    // The "@0" here and the "@1" of the equivalents agree with the "view" numbers written for the
    // modules they refer to. This is how a block and its timing module can share a name.
    auto module_ref = [](const std::string& name) { return name + "@0"; };
    out << "{\n\"format\": \"kova-device\",\n\"version\": 1,\n";
    out << "\"trait_declarations\": [";
    for (size_t k = 0; k < ELEMENT_TYPE_OWNERS.size(); ++k)
        out << (k ? ",\n " : "\n ") << "{\"owner\": \"" << ELEMENT_TYPE_OWNER_NAMES[k]
            << "\", \"name\": \"ELEMENT_TYPE\", \"type\": \"string\"}";
    out << "],\n";
    out << "\"grid\": {\"nx\": " << g.nx << ", \"ny\": " << g.ny << "},\n";
    out << "\"modules\": [\n";
    out << "{\"name\": \"top\", \"view\": 4, \"top\": true, \"instances\": [{\"name\": "
           "\"fabric\", \"master\": ";
    // Module names come from the input and go through json_string. Cell names, port names and wire
    // types are built from fixed letters, digits and underscores, so they are written directly.
    json_string(out, module_ref(g.sector_module));
    out << "}]},\n";
    out << "{\"name\": ";
    json_string(out, g.sector_module);
    out << ", \"view\": 0, \"traits\": {\"SECTOR\": true}, \"instances\": [";
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x) {
            out << (x + y ? ",\n " : "\n ") << "{\"name\": \"" << KOVA_VPR_GRAPH::cell_name(x, y)
                << "\", \"master\": ";
            json_string(out, module_ref(g.block_types[g.cells[x + size_t(g.nx) * y]].module));
            out << '}';
        }
    out << "]}";
    for (uint32_t t = 0; t < g.block_types.size(); ++t) {
        const KOVA_VPR_GRAPH::BLOCK_TYPE& bt = g.block_types[t];
        out << ",\n{\"name\": ";
        json_string(out, bt.module);
        out << ", \"view\": 0, \"trait_numbers\": [5], \"equivalent\": [";
        json_string(out, bt.module + "@1");
        out << "], \"ports\": [";
        const uint32_t n = g.first_wire_port(t, uint32_t(g.wire_types.size()));
        const uint32_t pins = uint32_t(bt.inputs.size() + bt.outputs.size());
        for (uint32_t p = 0; p < n; ++p) {
            const bool input = p < bt.inputs.size();
            // The port's position in this list is its number, which the wire types and the graph
            // nodes below refer to.
            out << (p ? ",\n " : "\n ") << "{\"name\": \"" << g.port_name(t, p)
                << "\", \"direction\": \"" << (input ? "input" : "output") << '"';
            if (p < pins)
                out << ", \"traits\": {\"ELEMENT_TYPE\": \"" << (input ? "IPIN" : "OPIN") << "\"}";
            out << '}';
        }
        out << "]}";
    }
    for (const KOVA_VPR_GRAPH::BLOCK_TYPE& bt : g.block_types) {
        out << ",\n{\"name\": ";
        json_string(out, bt.module);
        out << ", \"view\": 1, \"trait_numbers\": [1]}";
    }
    out << "\n],\n\"unfolded_instances\": [\n{\"path\": \"fabric\", \"placement_status\": 1}";
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x)
            out << ",\n{\"path\": \"fabric/" << KOVA_VPR_GRAPH::cell_name(x, y)
                << "\", \"attributes\": {\"bcol\": " << x << ", \"brow\": " << y << "}}";
    out << "\n],\n\"routing\": {\"wire_types\": [";
    for (uint32_t w = 0; w < g.wire_types.size(); ++w) {
        const KOVA_VPR_WIRE_TYPE& wt = g.wire_types[w];
        out << (w ? ",\n" : "\n") << "{\"type\": \"" << wt.type
            << "\", \"length\": " << unsigned(wt.length) << ", \"direction\": \""
            << kova_get_name_of_direction(wt.direction) << "\", \"ports\": [";
        // One flag for all block types, since a type may have no port of this wire type; testing
        // `t` or `k` would put commas in the wrong places.
        bool first = true;
        for (uint32_t t = 0; t < g.block_types.size(); ++t) {
            const uint32_t p0 = g.first_wire_port(t, w);
            for (uint32_t k = 0; k < g.block_types[t].wire_ports[w]; ++k) {
                out << (first ? "" : ", ") << '[';
                json_string(out, module_ref(g.block_types[t].module));
                out << ", " << p0 + k << ']';
                first = false;
            }
        }
        out << "]}";
    }
    out << "\n]},\n\"graph\": {\"nodes\": [";
    for (size_t k = 0; k < g.nodes.size(); ++k) {
        const uint32_t c = g.nodes[k].cell;
        // Undoes x + nx * y: cell 13 in a grid 5 wide is x = 3, y = 2.
        out << (k ? ",\n" : "\n") << "{\"path\": \"fabric/"
            << KOVA_VPR_GRAPH::cell_name(c % g.nx, c / g.nx) << "\", \"port\": " << g.nodes[k].port
            << '}';
    }
    out << "\n],\n\"edges\": [";
    // Eight edges to a line: a new line starts whenever k is a multiple of 8. The numbers are
    // positions in the node list above.
    for (size_t k = 0; k < g.edges.size(); ++k)
        out << (k ? (k % 8 ? ", " : ",\n") : "\n") << '[' << g.edges[k].first << ", "
            << g.edges[k].second << ']';
    out << "\n]}\n}\n";
}
