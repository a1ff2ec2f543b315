// The fast tokenizer: windows of whole nodes and edges parsed in parallel with pugixml.
#include "devices/vpr/kova_vpr_fast.h"

#include "devices/vpr/kova_vpr_byte_source.h"
#include "devices/vpr/kova_vpr_reader.h"
#include "kova_par/kova_par.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>
#include <vector>

namespace kova_vpr {

namespace {

// `is_plain_text`: true when the text holds nothing that the fast parser would take where XML
// refuses it or means something else by it: comments and declarations ("<!"), processing
// instructions and XML declarations ("<?"), "]]>" (not allowed in text), entity and character
// references ('&'), control characters other than tab, LF and CR, and the bytes of multi-byte
// characters (only the streaming parser checks UTF-8). VPR writes none of these in its nodes
// and edges. `has_plain_bytes` looks at the bytes alone: no '&', no such control character or
// byte of a multi-byte character.
bool has_plain_bytes(std::string_view text) {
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
    return true;
}
// True when `text` holds `what`, which begins with `c`, a byte rare in a graph: only where
// there is one is `what` looked for.
bool holds(std::string_view text, char c, const char* what) {
    return std::memchr(text.data(), c, text.size()) && text.find(what) != std::string_view::npos;
}
bool is_plain_text(std::string_view text) {
    return has_plain_bytes(text) && !holds(text, '!', "<!") && !holds(text, '?', "<?") &&
           !holds(text, ']', "]]>");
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
        const std::string_view name = rest.substr(0, eq),
                               value = rest.substr(eq + 2, close - eq - 2);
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

// The scanner of plain windows: VPR's own shapes of nodes and edges, read straight into the
// window's part, with no events and no tree. A window it does not take as it comes (another
// element, a value with a byte that `is_plain_text` refuses or with ']', a value with a tab or
// line break, an attribute given twice, text, a longer end tag, nesting below a node's
// children...) goes through the general path instead, from its start. What it takes, it has
// looked at whole: names, white space and values byte by byte, and the text inside an edge's
// children with `is_plain_text`; a window it takes is one `is_plain_text` takes.
namespace plain {

// VALUE_STOP: a byte that ends a value, or that a plain value does not hold: the quotes, '<',
// '&' and ']' (which may begin "]]>"), control characters and the bytes of multi-byte
// characters.
// TEXT_STOP: a byte that ends a text between tags ('<'), or that needs a look ("]]>"), or that a
// plain text does not hold.
enum : uint8_t { BLANK = 1, NAME = 2, NAME_START = 4, VALUE_STOP = 8, TEXT_STOP = 16 };
struct CLASSES {
    uint8_t of[256] = {};
    constexpr CLASSES() {
        for (int c : {' ', '\t', '\n', '\r'})
            of[c] = BLANK;
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (letter || c == '_' || c == ':')
                of[c] |= NAME | NAME_START;
            else if ((c >= '0' && c <= '9') || c == '.' || c == '-')
                of[c] |= NAME;
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\'' || c == '<' || c == '&' || c == ']')
                of[c] |= VALUE_STOP;
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x80 || c == '<' ||
                c == '&' || c == ']')
                of[c] |= TEXT_STOP;
        }
    }
};
constexpr CLASSES CLASS;
inline bool blank(char c) {
    return CLASS.of[uint8_t(c)] & BLANK;
}
inline bool name_char(char c) {
    return CLASS.of[uint8_t(c)] & NAME;
}
inline bool name_start(char c) {
    return CLASS.of[uint8_t(c)] & NAME_START;
}
inline bool value_stop(char c) {
    return CLASS.of[uint8_t(c)] & VALUE_STOP;
}
inline bool text_stop(char c) {
    return CLASS.of[uint8_t(c)] & TEXT_STOP;
}
// True when `a` and `b` are one text; names are short, compared here byte by byte.
inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            return false;
    return true;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, each a bit of the mask: those that stop a value (as `value_stop`
// says of one byte).
inline unsigned value_stop_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8(']')))));
    return unsigned(_mm_movemask_epi8(stop));
}
// The same of the bytes that `text_stop` says stop a text.
inline unsigned text_stop_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    const __m128i stop = _mm_or_si128(
        _mm_andnot_si128(blank, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8(']')))));
    return unsigned(_mm_movemask_epi8(stop));
}
#endif

// The '<' that ends the text at `q` when the text is plain, else null: a text between two
// tags, plain as `is_plain_text` says (no "<!" or "<?" can begin in it: it holds no '<').
inline const char* plain_text_end(const char* q, const char* end) {
    for (;;) {
        bool found = false;
#if defined(__SSE2__)
        for (; !found && end - q >= 16;) {
            if (const unsigned m = text_stop_mask(q)) {
                q += __builtin_ctz(m);
                found = true;
            } else
                q += 16;
        }
#endif
        while (!found && q < end && !text_stop(*q))
            ++q;
        if (q == end)
            return nullptr;
        if (*q == '<')
            return q;
        if (*q != ']' || (end - q >= 3 && q[1] == ']' && q[2] == '>'))
            return nullptr;
        ++q;
    }
}

// The whole number that the decimal digits `v` (`n` of them) spell, when they are one to
// eight digits (else false). `end` is the end of the readable text: eight bytes are read at
// once where there are eight.
inline bool digits(const char* v, size_t n, const char* end, uint64_t& value) {
    if (n - 1 >= 8)
        return false;
    if (end - v >= 8) {
        uint64_t x;
        std::memcpy(&x, v, 8);
        // The n digits moved to the top, '0's before them (the first byte is the lowest).
        const unsigned shift = unsigned(8 - n) * 8;
        if (shift)
            x = x << shift | (0x3030303030303030ull >> (64 - shift));
        // Every byte a digit: none below '0', none above '9'.
        if (((x - 0x3030303030303030ull) | (x + 0x4646464646464646ull)) & 0x8080808080808080ull)
            return false;
        x = (x & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
        x = (x & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
        value = (x & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32;
        return true;
    }
    value = 0;
    for (size_t k = 0; k < n; ++k) {
        const unsigned d = unsigned(uint8_t(v[k])) - '0';
        if (d > 9)
            return false;
        value = value * 10 + d;
    }
    return true;
}

// A name of an attribute with the key the scanner gives names: its first eight bytes (fewer
// zero-filled), so that most names compare as one word.
struct NAME_KEY {
    std::string_view text;
    uint64_t key;
    constexpr NAME_KEY(std::string_view t) : text(t), key(0) {
        for (size_t k = 0; k < t.size() && k < 8; ++k)
            key |= uint64_t(uint8_t(t[k])) << (8 * k);
    }
};

struct ATTR {
    std::string_view name, value;
    uint64_t key;
};
inline bool is(const ATTR& a, const NAME_KEY& n) {
    return a.key == n.key && a.name.size() == n.text.size() &&
           (n.text.size() <= 8 || std::memcmp(a.name.data() + 8, n.text.data() + 8,
                                              n.text.size() - 8) == 0);
}
inline bool same_name(const ATTR& a, const ATTR& b) {
    return a.key == b.key && a.name.size() == b.name.size() &&
           (a.name.size() <= 8 ||
            std::memcmp(a.name.data() + 8, b.name.data() + 8, a.name.size() - 8) == 0);
}
// More attributes than VPR gives any element: such an element goes the general path.
constexpr size_t MAX_ATTRS = 16;

struct SCANNER {
    const char* p;
    const char* const end;

    void skip_blank() {
        while (p < end && blank(*p))
            ++p;
    }
    // The first byte at or after `q` that is not a name character (or the end). Names and
    // values are short: a loop over bytes, whose branches are predicted ahead of the loads,
    // runs faster over them than a vector scan, each of which waits for the one before.
    const char* name_end(const char* q) const {
        while (q < end && name_char(*q))
            ++q;
        return q;
    }
    // The first byte at or after `q` that stops a value (or the end).
    const char* value_end(const char* q) const {
        while (q < end && !value_stop(*q))
            ++q;
        return q;
    }
    // The key of the name of `n` bytes at `q`.
    uint64_t key_of(const char* q, size_t n) const {
        uint64_t k = 0;
        if (end - q >= 8) {
            std::memcpy(&k, q, 8);
            if (n < 8)
                k &= ~0ull >> (64 - 8 * n);
            return k;
        }
        for (size_t i = 0; i < n && i < 8; ++i)
            k |= uint64_t(uint8_t(q[i])) << (8 * i);
        return k;
    }
    // True when the text at p is `tag` (with its '<') followed by white space, '/' or '>'.
    bool at_start_tag(std::string_view tag) const {
        return size_t(end - p) > tag.size() && same(std::string_view(p, tag.size()), tag) &&
               (blank(p[tag.size()]) || p[tag.size()] == '/' || p[tag.size()] == '>');
    }
    // Reads the start tag `tag` (with its '<') at p and its attributes (`empty`: it ends in
    // "/>"); false when it is not there or not plain.
    bool start_tag(std::string_view tag, ATTR* atts, size_t& count, bool& empty) {
        if (!at_start_tag(tag))
            return false;
        p += tag.size();
        return attributes(atts, count, empty);
    }
    bool take(std::string_view text) {
        if (size_t(end - p) < text.size() || !same(std::string_view(p, text.size()), text))
            return false;
        p += text.size();
        return true;
    }
    // Passes over the element whose start tag begins at p (its '<') and everything it holds:
    // text that `is_plain_text` takes, and elements whose tags are plain, down to MAX_NESTED
    // levels; false when it is not plain (its end tags must be "</name>"). `atts` is scratch.
    static constexpr size_t MAX_NESTED = 8;
    bool skip_element(ATTR* atts) {
        std::string_view open[MAX_NESTED];
        size_t depth = 0;
        for (;;) {
            if (end - p < 2 || *p != '<' || !name_start(p[1]))
                return false;
            const char* const name = ++p;
            p = name_end(p);
            const std::string_view tag(name, size_t(p - name));
            size_t count = 0;
            bool empty = false;
            if (!attributes(atts, count, empty))
                return false;
            if (!empty) {
                if (depth == MAX_NESTED)
                    return false;
                open[depth++] = tag;
            }
            // Text and end tags, up to the next start tag.
            for (;;) {
                if (depth == 0)
                    return true;
                const char* const lt = plain_text_end(p, end);
                if (!lt)
                    return false;
                p = lt;
                if (end - p < 2 || p[1] != '/')
                    break;
                const std::string_view e = open[depth - 1];
                if (size_t(end - p) < e.size() + 3 || !same(std::string_view(p + 2, e.size()), e) ||
                    p[2 + e.size()] != '>')
                    return false;
                p += e.size() + 3;
                --depth;
            }
        }
    }

    // The attributes of the start tag whose name ends at p, up to and with its '>' or "/>"
    // (`empty`); false when they are not name="value" or name='value' after white space, a
    // value holds a byte that stops it (but the other quote), or an attribute is given twice.
    bool attributes(ATTR* atts, size_t& count, bool& empty) {
        count = 0;
        for (;;) {
            const bool spaced = p < end && blank(*p);
            skip_blank();
            if (p == end)
                return false;
            if (*p == '>') {
                ++p;
                empty = false;
                break;
            }
            if (*p == '/') {
                if (end - p < 2 || p[1] != '>')
                    return false;
                p += 2;
                empty = true;
                break;
            }
            if (!spaced || !name_start(*p) || count == MAX_ATTRS)
                return false;
            const char* const name = p;
            p = name_end(p);
            if (end - p < 3 || *p != '=' || (p[1] != '"' && p[1] != '\''))
                return false;
            const char quote = p[1];
            const char* const name_end = p;
            p += 2;
            const char* const value = p;
            for (;;) {
                p = value_end(p);
                if (p == end || (*p != '"' && *p != '\''))
                    return false;
                if (*p == quote)
                    break;
                ++p; // the other quote is a byte of the value
            }
            const size_t name_size = size_t(name_end - name);
            atts[count++] = {std::string_view(name, name_size),
                             std::string_view(value, size_t(p - value)), key_of(name, name_size)};
            ++p;
        }
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j)
                if (same_name(atts[i], atts[j]))
                    return false;
        return true;
    }
};

// The value of attribute `name`, data() null when it is not given.
inline std::string_view value_of(const ATTR* atts, size_t count, const NAME_KEY& name) {
    for (size_t k = 0; k < count; ++k)
        if (is(atts[k], name))
            return atts[k].value;
    return std::string_view();
}

constexpr NAME_KEY SRC_NODE("src_node"), SINK_NODE("sink_node"), ID("id"), TYPE("type"),
    DIRECTION("direction"), SEGMENT_ID("segment_id");
constexpr NAME_KEY LOC[5] = {NAME_KEY("xlow"), NAME_KEY("ylow"), NAME_KEY("xhigh"),
                             NAME_KEY("yhigh"), NAME_KEY("ptc")};

// The first byte at or after `q` that stops a value (or the end), when the value is looked at
// whole: eight digits at once first (most values are numbers), then sixteen bytes at a time.
inline const char* value_stop_at(const char* q, const char* end) {
#if defined(__SSE2__)
    if (end - q >= 16) {
        uint64_t x;
        std::memcpy(&x, q, 8);
        // The high bit of each byte that is not a digit (the first of them is exact).
        const uint64_t odd =
            ((x - 0x3030303030303030ull) | (x + 0x4646464646464646ull)) & 0x8080808080808080ull;
        if (odd) {
            q += __builtin_ctzll(odd) >> 3;
            if (value_stop(*q))
                return q;
        } else
            q += 8;
        for (; end - q >= 16; q += 16)
            if (const unsigned m = value_stop_mask(q))
                return q + __builtin_ctz(m);
    }
#endif
    while (q < end && !value_stop(*q))
        ++q;
    return q;
}

// True when the `n` bytes at `q` (before `end`) are those at `piece`, which has 16 bytes of
// slack after it.
inline bool same_piece(const char* q, const char* end, const char* piece, size_t n) {
    if (size_t(end - q) < n)
        return false;
#if defined(__SSE2__)
    size_t k = 0;
    for (; k + 16 <= n; k += 16)
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + k)))) != 0xFFFF)
            return false;
    if (k == n)
        return true;
    if (end - (q + k) >= 16) {
        const unsigned want = (1u << (n - k)) - 1;
        return (unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + k))))) &
                want) == want;
    }
    return std::memcmp(q + k, piece + k, n - k) == 0;
#else
    return std::memcmp(q, piece, n) == 0;
#endif
}

// What a value of a shape gives the reader.
enum ROLE : uint8_t {
    SRC,
    SINK,
    NODE_ID,
    NODE_TYPE,
    NODE_DIRECTION,
    LOC_FIRST, // xlow, ylow, xhigh, yhigh, ptc
    SEGMENT = LOC_FIRST + 5,
    ROLES
};

// The shape of an element that the scanner has read: its text with the values cut out, in
// pieces. VPR writes its nodes and edges in a few shapes (one order of attributes, one
// spacing, each); the next elements of a window are matched against the shapes of those before
// them, piece by piece, and one that matches reads as the one its shape was learnt from, with
// its own values. One that does not is read by the scanner, and its shape learnt. A shape is of
// the whole element, an edge's children too (their texts, such as VPR's metadata, are values).
struct SHAPE {
    static constexpr size_t MAX_VALUES = 24, MAX_TEXT = 496;
    char text[MAX_TEXT + 16];           // the pieces one after the other, and slack
    uint16_t piece_end[MAX_VALUES + 1]; // piece k ends at text[piece_end[k]]; value k follows it
    char quote[MAX_VALUES];             // the quote that ends value k ('<': a text)
    uint8_t length[MAX_VALUES];         // the length of value k when it was last looked for
    int8_t slot[ROLES];                 // the value of each role, -1 for none
    uint8_t values = 0;
    bool has_loc = false, has_segment = false, learnt = false;

    std::string_view value(const std::string_view* values_of, ROLE r) const {
        return slot[r] < 0 ? std::string_view() : values_of[slot[r]];
    }

    // Learns the shape of the element (a node or an edge, whole) that the scanner has read from
    // `start` to `stop`. False (and nothing learnt) when it is too long.
    bool learn(const char* start, const char* stop, bool edge) {
        learnt = has_loc = has_segment = false;
        values = 0;
        std::fill(std::begin(slot), std::end(slot), int8_t(-1));
        size_t size = 0;
        auto add_piece = [&](const char* from, const char* to) {
            const size_t n = size_t(to - from);
            if (size + n > MAX_TEXT)
                return false;
            std::memcpy(text + size, from, n);
            size += n;
            piece_end[values] = uint16_t(size);
            return true;
        };
        // Outside the values, a '<' opens a tag and a '=' follows a name: the scanner has
        // taken no other. The element's own attributes are those of its first tag; of its
        // children, the reader reads <loc> and <segment> (a child of another name, <node>
        // too, it passes over).
        // Text between two tags (inside an edge's children) that is all white space is a piece
        // of the shape; any other is a value of its own, which runs to the next '<'.
        std::string_view element;
        bool own = false;
        size_t tags = 0;
        const char* piece = start;
        for (const char* q = start; q < stop; ++q) {
            if (*q == '>') {
                const char* const lt =
                    static_cast<const char*>(std::memchr(q + 1, '<', size_t(stop - (q + 1))));
                if (!lt)
                    continue;
                const char* t = q + 1;
                while (t < lt && blank(*t))
                    ++t;
                if (t < lt) {
                    if (values == MAX_VALUES || !add_piece(piece, q + 1))
                        return false;
                    length[values] = uint8_t(std::min<size_t>(size_t(lt - (q + 1)), 255));
                    quote[values++] = '<';
                    piece = lt;
                }
                q = lt - 1;
                continue;
            }
            if (*q == '<' && q[1] != '/') {
                const char* const name = q + 1;
                q = name;
                while (name_char(*q))
                    ++q;
                element = std::string_view(name, size_t(q - name));
                own = tags++ == 0;
                if (!own) {
                    has_loc |= element == "loc";
                    has_segment |= element == "segment";
                }
                --q;
                continue;
            }
            if (*q != '=')
                continue;
            const char* name = q;
            while (name_char(name[-1]))
                --name;
            const std::string_view attribute(name, size_t(q - name));
            const char* const value = q + 2;
            const char* const value_end =
                static_cast<const char*>(std::memchr(value, q[1], size_t(stop - value)));
            if (values == MAX_VALUES || !add_piece(piece, value))
                return false;
            int role = -1;
            if (own) {
                if (edge)
                    role = attribute == "src_node" ? SRC : attribute == "sink_node" ? SINK : -1;
                else
                    role = attribute == "id"          ? NODE_ID
                           : attribute == "type"      ? NODE_TYPE
                           : attribute == "direction" ? NODE_DIRECTION
                                                      : -1;
            } else if (!edge) {
                if (element == "loc") {
                    for (size_t k = 0; k < 5; ++k)
                        if (attribute == LOC[k].text)
                            role = int(LOC_FIRST + k);
                } else if (element == "segment" && attribute == "segment_id")
                    role = SEGMENT;
            }
            if (role >= 0)
                slot[role] = int8_t(values);
            length[values] = uint8_t(std::min<size_t>(size_t(value_end - value), 255));
            quote[values++] = q[1];
            piece = q = value_end;
        }
        if (!add_piece(piece, stop))
            return false;
        std::memset(text + size, 0, 16);
        learnt = true;
        return true;
    }

    // The end of the element at `p` when it has this shape (its values into `values_of`),
    // else null. Each value is first taken to be as long as the last one in its place (a
    // guess whose checks the processor runs beside the next piece's, so that the pieces of
    // an element are not looked at one after the other), and looked for when it is not.
    const char* match(const char* p, const char* end, std::string_view* values_of) {
        size_t from = 0;
        for (size_t k = 0;; ++k) {
            const size_t to = piece_end[k];
            if (!same_piece(p, end, text + from, to - from))
                return nullptr;
            p += to - from;
            from = to;
            if (k == values)
                return p;
            const char* const value = p;
            if (quote[k] == '<') { // a text
                if (!(p = plain_text_end(p, end)))
                    return nullptr;
                values_of[k] = std::string_view(value, size_t(p - value));
                continue;
            }
            size_t n = length[k];
#if defined(__SSE2__)
            if (end - p >= 16 && n < 16 &&
                (value_stop_mask(p) & ((2u << n) - 1)) == 1u << n && p[n] == quote[k]) {
                values_of[k] = std::string_view(value, n);
                p += n;
                continue;
            }
#endif
            p = value_stop_at(p, end);
            if (p == end || *p != quote[k])
                return nullptr;
            n = size_t(p - value);
            length[k] = uint8_t(std::min<size_t>(n, 255));
            values_of[k] = std::string_view(value, n);
        }
    }
};

// The shapes of a window's elements, the one that matched last tried first.
struct SHAPES {
    static constexpr size_t MAX = 4;
    SHAPE shape[MAX];
    uint8_t order[MAX] = {0, 1, 2, 3};
    size_t known = 0;

    // The shape that the element at `p` has, with its end in `stop`; null for none.
    const SHAPE* match(const char* p, const char* end, std::string_view* values_of,
                       const char*& stop) {
        for (size_t k = 0; k < known; ++k) {
            SHAPE& s = shape[order[k]];
            if (s.learnt && (stop = s.match(p, end, values_of))) {
                to_front(k);
                return &s;
            }
        }
        return nullptr;
    }
    void to_front(size_t k) {
        const uint8_t first = order[k];
        for (; k > 0; --k)
            order[k] = order[k - 1];
        order[0] = first;
    }
    // Learns the shape of an element the scanner has read, in place of the one matched least
    // lately when all are taken (a shape that cannot be learnt leaves its place empty).
    void learn(const char* start, const char* stop, bool edge) {
        const uint8_t k = known < MAX ? uint8_t(known) : order[MAX - 1];
        if (!shape[k].learn(start, stop, edge))
            return;
        if (known < MAX)
            ++known;
        size_t at = 0;
        while (order[at] != k)
            ++at;
        to_front(at);
    }
};

// Reads a window of plain edges into `part`; false when the window is not plain (`part` then
// holds some of its edges). The reader's problems throw NOT_FAST.
bool scan_edges(const char* w, size_t n, const READER& reader, PART& part) {
    SCANNER s{w, w + n};
    ATTR atts[MAX_ATTRS], inner[MAX_ATTRS];
    SHAPES shapes;
    std::string_view values[SHAPE::MAX_VALUES];
    const NODE_INDEX index = reader.node_index();
    for (;;) {
        s.skip_blank();
        if (s.p == s.end)
            return true;
        std::string_view src, sink;
        const char* stop = nullptr;
        if (const SHAPE* shape = shapes.match(s.p, s.end, values, stop)) {
            src = shape->value(values, SRC);
            sink = shape->value(values, SINK);
            s.p = stop;
        } else {
            const char* const start = s.p;
            size_t count = 0;
            bool empty = false;
            if (!s.start_tag("<edge", atts, count, empty))
                return false;
            src = value_of(atts, count, SRC_NODE);
            sink = value_of(atts, count, SINK_NODE);
            // The reader passes over what an edge holds (VPR's <metadata>): its elements need
            // only be plain.
            while (!empty) {
                s.skip_blank();
                if (s.take("</edge>"))
                    break;
                if (!s.skip_element(inner))
                    return false;
            }
            shapes.learn(start, s.p, true);
        }
        // Ends of a few digits that are both nodes are taken here, as the reader takes them;
        // the reader reads any other.
        uint64_t a = 0, b = 0;
        if (!src.data() || !sink.data() || !digits(src.data(), src.size(), s.end, a) ||
            !digits(sink.data(), sink.size(), s.end, b) ||
            !take_edge(index, a, b, part.edges, part.all_edges))
            reader.read_plain_edge(src, sink, part);
    }
}

// The same of a window of plain nodes: <node ...> with children that end in "/>", each of
// <loc> and <segment> given once at most, and "</node>"; or <node .../>.
bool scan_nodes(const char* w, size_t n, const READER& reader, PART& part) {
    SCANNER s{w, w + n};
    ATTR atts[MAX_ATTRS];
    SHAPES shapes;
    std::string_view values[SHAPE::MAX_VALUES];
    for (;;) {
        s.skip_blank();
        if (s.p == s.end)
            return true;
        PLAIN_NODE node;
        const char* stop = nullptr;
        if (const SHAPE* shape = shapes.match(s.p, s.end, values, stop)) {
            node.id = shape->value(values, NODE_ID);
            node.type = shape->value(values, NODE_TYPE);
            node.direction = shape->value(values, NODE_DIRECTION);
            node.has_loc = shape->has_loc;
            for (size_t k = 0; k < 5; ++k)
                node.loc[k] = shape->value(values, ROLE(LOC_FIRST + k));
            node.has_segment = shape->has_segment;
            node.segment_id = shape->value(values, SEGMENT);
            s.p = stop;
            reader.read_plain_node(node, part);
            continue;
        }
        const char* const start = s.p;
        size_t count = 0;
        bool empty = false;
        if (!s.start_tag("<node", atts, count, empty))
            return false;
        node.id = value_of(atts, count, ID);
        node.type = value_of(atts, count, TYPE);
        node.direction = value_of(atts, count, DIRECTION);
        while (!empty) {
            s.skip_blank();
            if (s.take("</node>"))
                break;
            if (s.end - s.p < 2 || *s.p != '<' || !name_start(s.p[1]))
                return false;
            const char* const name = ++s.p;
            s.p = s.name_end(s.p);
            const std::string_view child(name, size_t(s.p - name));
            bool child_empty = false;
            if (!s.attributes(atts, count, child_empty) || !child_empty)
                return false;
            if (child == "loc") {
                if (node.has_loc)
                    return false;
                node.has_loc = true;
                for (size_t k = 0; k < 5; ++k)
                    node.loc[k] = value_of(atts, count, LOC[k]);
            } else if (child == "segment") {
                if (node.has_segment)
                    return false;
                node.has_segment = true;
                node.segment_id = value_of(atts, count, SEGMENT_ID);
            }
        }
        shapes.learn(start, s.p, false);
        reader.read_plain_node(node, part);
    }
}

} // namespace plain

// The text being read from m_pos on: bytes read (and inflated) into a buffer of its own, a text
// that lies in memory whole, or a plain file. What is read on this thread lies in the buffer,
// from `base()` on; the windows of a file's sections are read by the tasks that parse them,
// each into a buffer of its own (`read_at`), so that the file is never mapped: a file that
// shrinks while it is read gives a short read and the reader's error, not a fault.
class TEXT {
  public:
    TEXT(std::function<size_t(char*, size_t)> next, uint64_t max_bytes)
        : m_in(std::make_unique<BYTE_SOURCE>(std::move(next), max_bytes)) {}
    TEXT(const char* text, size_t size) : m_text(text), m_size(size) {}
    TEXT(const std::string& source, int fd, uint64_t size)
        : m_source(&source), m_fd(fd), m_size(size) {}

    bool in_memory() const { return !m_in && m_fd < 0; }
    bool from_file() const { return m_fd >= 0; }
    const char* data() const { return in_memory() ? m_text : m_own.data(); }
    size_t size() const { return in_memory() ? m_size : m_own.size(); }
    char operator[](size_t k) const { return data()[k]; }
    std::string_view view() const { return std::string_view(data(), size()); }
    // The offset in the file of the buffer's first byte.
    uint64_t base() const { return m_base; }
    uint64_t file_size() const { return m_size; }
    // Reads on; false at the end of the input.
    bool read_more() {
        if (m_in)
            return m_in->read(m_own, CHUNK);
        if (m_fd < 0)
            return false;
        const uint64_t at = m_base + m_own.size();
        if (at >= m_size)
            return false;
        const size_t n = size_t(std::min<uint64_t>(CHUNK, m_size - at)), old = m_own.size();
        m_own.resize(old + n);
        read_at(at, n, m_own.data() + old);
        return true;
    }
    // Drops the first `n` bytes.
    void drop(size_t n) {
        if (!in_memory()) {
            m_own.erase(0, n);
            m_base += n;
            return;
        }
        m_text += n;
        m_size -= n;
    }
    // A file read on from offset `at` (what the buffer holds is dropped).
    void restart_at(uint64_t at) {
        m_own.clear();
        m_base = at;
    }
    // Reads the `n` bytes of the file at offset `at` into `out`, from any thread; a read that
    // fails, or ends before them (the file has shrunk since it was opened), is the reader's
    // error.
    void read_at(uint64_t at, size_t n, char* out) const {
        while (n > 0) {
            const ssize_t got = ::pread(m_fd, out, n, off_t(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw KOVA_DEVICE_ERROR(*m_source + ": read error: " + std::strerror(errno));
            if (got == 0)
                throw KOVA_DEVICE_ERROR(*m_source +
                                        ": read error: the file became shorter while it was read "
                                        "(it had " +
                                        std::to_string(m_size) + " bytes)");
            out += got;
            at += uint64_t(got);
            n -= size_t(got);
        }
    }

  private:
    std::unique_ptr<BYTE_SOURCE> m_in; // none: the text lies in memory, or in a file
    std::string m_own;
    const char* m_text = nullptr;
    const std::string* m_source = nullptr;
    int m_fd = -1;
    uint64_t m_size = 0, m_base = 0;
};

// Buffers of the windows read from a file, one a running task, kept for the next task: the
// memory stays a window a thread.
class BUFFERS {
  public:
    std::vector<char> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.empty())
            return std::vector<char>();
        std::vector<char> b = std::move(m_free.back());
        m_free.pop_back();
        return b;
    }
    void give(std::vector<char>&& b) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(std::move(b));
    }

  private:
    std::mutex m_mutex;
    std::vector<std::vector<char>> m_free;
};

class FAST_READER {
  public:
    FAST_READER(const std::string& source, std::function<size_t(char*, size_t)> next,
                uint64_t max_bytes)
        : m_reader(source, nullptr), m_buf(std::move(next), max_bytes) {}
    FAST_READER(const std::string& source, const char* text, size_t size)
        : m_reader(source, nullptr), m_buf(text, size) {}
    FAST_READER(const std::string& source, int fd, uint64_t size)
        : m_reader(source, nullptr), m_buf(source, fd, size) {}

    KOVA_VPR_GRAPH read() {
        // The sections before the nodes, with the document's start tag.
        const size_t nodes_at = find_tag("<rr_nodes", 0, MAX_HEAD);
        if (nodes_at == std::string::npos)
            throw NOT_FAST{};
        std::string head(m_buf.view().substr(0, nodes_at));
        const size_t declaration = plain_declaration_length(head);
        // Only white space may come between the declaration and the document's start tag
        // (pugixml passes over text outside the document; XML does not allow it).
        const size_t root_at =
            declaration == std::string::npos ? declaration
                                              : head.find_first_not_of(" \t\r\n", declaration);
        if (root_at == std::string::npos || head[root_at] != '<' ||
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
        while (m_buf.size() - m_pos < end_tag.size() && m_buf.read_more()) {
        }
        if (m_buf.view().compare(m_pos, end_tag.size(), end_tag) != 0)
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
    // Windows are cut at about TARGET bytes (a longer child takes a window of up to WINDOW):
    // small enough that the text and the trees of the windows in flight stay small, large
    // enough that a window's task costs little beside its parsing.
    static constexpr size_t TARGET = size_t(128) << 10;
    static constexpr size_t WINDOWS_PER_THREAD = 8;
    static constexpr size_t IN_FLIGHT = size_t(8) << 20;
    // A file's windows are read by their tasks into buffers of their own, a window a thread,
    // and none is held for the batch: its batches take FILE_BATCH times as many windows and as
    // much text (fewer batches, so less waiting for the last window of each), in the same
    // memory.
    static constexpr size_t FILE_BATCH = 4;
    // Fewer bytes than the shortest <edge> or <node> the reader takes.
    static constexpr size_t MIN_CHILD = 32;
    // The sections before the nodes of a real graph take well under a megabyte; a text that
    // does not reach the nodes within this is left to the streaming reader.
    static constexpr size_t MAX_HEAD = size_t(64) << 20;

    // Reads on until `tag` (followed by white space, '>' or '/') appears at or after `from`;
    // npos when the input ends first or, before that, holds more than `max_read` bytes.
    size_t find_tag(const char* tag, size_t from, size_t max_read = SIZE_MAX) {
        const size_t len = std::strlen(tag);
        for (;;) {
            size_t p = m_buf.view().find(tag, from);
            while (p != std::string::npos && p + len < m_buf.size()) {
                const char c = m_buf[p + len];
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/')
                    return p;
                p = m_buf.view().find(tag, p + 1);
            }
            from = m_buf.size() > len ? m_buf.size() - len : 0;
            if (m_buf.size() > max_read || !m_buf.read_more())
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
            m_buf.drop(m_buf.size());
            m_pos = 0;
            if (!m_buf.read_more())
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
        size_t gt = m_buf.view().find('>', p);
        while (gt == std::string::npos && m_buf.size() - p < WINDOW && m_buf.read_more())
            gt = m_buf.view().find('>', p);
        if (gt == std::string::npos || gt - p >= WINDOW || m_buf[gt - 1] == '/')
            throw NOT_FAST{};
        {
            std::string tag = std::string(m_buf.view().substr(p, gt + 1 - p)) + close;
            pugi::xml_document doc;
            if (!is_plain_text(tag) ||
                !doc.load_buffer_inplace(tag.data(), tag.size(), pugi::parse_default))
                throw NOT_FAST{};
            start(doc.first_child());
        }
        m_pos = gt + 1;
        // Windows of whole children, a batch at a time: each task parses its window in place
        // (a file's, in a buffer it reads the window into), lays its elements out as events
        // and reads them into the window's part, which the reader then adds in file order. A
        // batch holds a few windows a thread, and no more text than IN_FLIGHT bytes.
        const size_t threads = std::max<size_t>(1, KOVA_PAR::max_concurrency());
        const size_t batch = threads * WINDOWS_PER_THREAD;
        const bool children = std::strcmp(name, "rr_nodes") == 0;
        const bool from_file = m_buf.from_file();
        // A file's windows are given by their offsets in the file, the others' by theirs in
        // the buffer.
        uint64_t at = 0;
        if (from_file) {
            at = m_buf.base() + m_pos;
            m_buf.restart_at(at);
            m_pos = 0;
        }
        bool last = false;
        std::vector<std::pair<uint64_t, size_t>> windows, next; // offset, size
        // The parts of the batch being read, and those of the batch before, which the reader
        // takes while this one is read (a task beside its windows).
        std::vector<PART> parts, ready;
        bool have_ready = false;
        uint64_t section_read = 0, ready_read = 0, ready_left = 0;
        BUFFERS buffers;
        // The windows of a batch of a file, from offset `at` on.
        auto cut_file_batch = [this, batch, &close,
                               child](uint64_t& from, bool& end,
                                      std::vector<std::pair<uint64_t, size_t>>& out) {
            out.clear();
            size_t bytes = 0;
            while (out.size() < FILE_BATCH * batch && bytes < FILE_BATCH * IN_FLIGHT && !end) {
                const uint64_t cut = next_cut_in_file(from, close, child, end);
                out.emplace_back(from, size_t(cut - from));
                bytes += size_t(cut - from);
                from = end ? cut + close.size() : cut;
            }
        };
        // A file's next batch is cut by a task beside the windows of the batch before (its
        // problem, if any, raised once that batch is read, where it arises when the batches
        // are cut one after the other).
        if (from_file)
            cut_file_batch(at, last, windows);
        for (bool more = true; more;) {
            if (!from_file) {
                windows.clear();
                size_t bytes = 0;
                while (windows.size() < batch && bytes < IN_FLIGHT && !last) {
                    while (m_buf.size() - m_pos < WINDOW && m_buf.read_more()) {
                    }
                    const size_t cut = next_cut(close, child, last);
                    windows.emplace_back(m_pos, cut - m_pos);
                    bytes += cut - m_pos;
                    m_pos = last ? cut + close.size() : cut;
                }
            }
            more = !last;
            const bool cut_next = from_file && !last;
            std::exception_ptr next_problem;
            parts.resize(windows.size()); // left empty by the reader, with their storage
            std::vector<char> ok(windows.size(), 0);
            const char* const text = from_file ? nullptr : m_buf.data();
            const READER& reader = m_reader;
            const TEXT& file = m_buf;
            // Tasks before the windows: the cut of the next batch, and the adding of the parts
            // of the batch before (the reader's windows read only what adding leaves alone).
            const size_t cut_task = cut_next ? 0 : SIZE_MAX;
            const size_t first = (cut_next ? 1 : 0) + (have_ready ? 1 : 0);
            std::exception_ptr add_problem;
            KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, first + windows.size(), 1),
                                   [&, first, text, child,
                                    children](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                       std::vector<const char*> events;
                                       std::vector<char*> terminators;
                                       std::string copy;
                                       std::vector<char> own;
                                       if (!text)
                                           own = buffers.take();
                                       for (size_t i = r.begin(); i != r.end(); ++i) {
                                           if (i == cut_task) {
                                               try {
                                                   cut_file_batch(at, last, next);
                                               } catch (...) {
                                                   next_problem = std::current_exception();
                                               }
                                               continue;
                                           }
                                           if (i < first) { // the adding task
                                               try {
                                                   m_reader.add_parts(ready, ready_read, ready_left);
                                               } catch (...) {
                                                   add_problem = std::current_exception();
                                               }
                                               continue;
                                           }
                                           const size_t k = i - first;
                                           const size_t n = windows[k].second;
                                           const char* w = nullptr;
                                           if (text)
                                               w = text + windows[k].first;
                                           else {
                                               if (own.size() < n)
                                                   own.resize(n);
                                               file.read_at(windows[k].first, n, own.data());
                                               w = own.data();
                                           }
                                           // The part is sized for the most elements a window can
                                           // hold (a taken node or edge is longer than MIN_CHILD
                                           // bytes); what it does not fill is never touched.
                                           PART& part = parts[k];
                                           const size_t most = n / MIN_CHILD + 1;
                                           if (children) {
                                               part.nodes.reserve(most);
                                               part.arrival.reserve(most);
                                           } else
                                               part.edges.reserve(most);
                                           ok[k] = read_window(w, n, reader, child, children, part,
                                                               events, terminators, copy);
                                       }
                                       if (!text)
                                           buffers.give(std::move(own));
                                   });
            if (add_problem)
                std::rethrow_exception(add_problem);
            for (size_t k = 0; k < windows.size(); ++k)
                if (!ok[k])
                    throw NOT_FAST{};
            // The rest of the input, when it is known, says how much the section may hold.
            for (const auto& w : windows)
                section_read += w.second;
            ready_read = section_read;
            ready_left = 0;
            if (from_file && !windows.empty())
                ready_left = m_buf.file_size() - (windows.back().first + windows.back().second);
            else if (m_buf.in_memory())
                ready_left = m_buf.size() - m_pos;
            parts.swap(ready); // the parts added are emptied, to be read into again
            have_ready = true;
            if (from_file) {
                if (const auto& hook = file_batch_hook())
                    hook();
                if (next_problem)
                    std::rethrow_exception(next_problem);
                windows.swap(next);
            } else {
                // Drop what is consumed.
                m_buf.drop(m_pos);
                m_pos = 0;
            }
        }
        if (have_ready)
            m_reader.add_parts(ready, ready_read, ready_left);
        if (from_file)
            m_buf.restart_at(at);
        m_reader.end_element(name);
    }

    // Reads the window `w` (`n` bytes) into `part`; false when the fast reader does not take it.
    static bool read_window(const char* w, size_t n, const READER& reader, const char* child,
                            bool children, PART& part, std::vector<const char*>& events,
                            std::vector<char*>& terminators, std::string& copy) {
        // A window of VPR's own shapes is read as it is scanned (the scanner takes only plain
        // text).
        try {
            if (children ? plain::scan_nodes(w, n, reader, part)
                         : plain::scan_edges(w, n, reader, part)) {
                return true;
            }
        } catch (const NOT_FAST&) {
            return false;
        }
        if (!is_plain_text(std::string_view(w, n)))
            return false;
        part.nodes.clear();
        part.arrival.clear();
        part.edges.clear();
        part.all_edges = 0;
        // Other plain nodes or edges need no tree; any other window goes
        // through one. Both end names and values in place, in a copy.
        copy.assign(w, n);
        pugi::xml_document doc;
        events.clear();
        const PLAIN plain = lay_out_plain(copy.data(), n, child, children, events, terminators);
        if (plain == REFUSED)
            return false;
        if (plain == NOT_PLAIN) {
            events.clear();
            copy.assign(w, n);
            if (!doc.load_buffer_inplace(copy.data(), n,
                                         pugi::parse_default | pugi::parse_fragment) ||
                !lay_out(doc, children, events))
                return false;
        }
        try {
            reader.read_part(events.data(), events.size(), part);
            return true;
        } catch (const NOT_FAST&) {
            return false;
        }
    }

    // Where the window at m_pos ends: at the section's end tag `close` (`last` set), or just
    // before the last `child` start tag within TARGET bytes, or within WINDOW bytes when
    // there is none; NOT_FAST when there is none in WINDOW either. The end tag is looked for
    // after that child only: an end tag before it is one the window's parse refuses.
    size_t next_cut(const std::string& close, const char* child, bool& last) const {
        for (size_t limit = TARGET;; limit = WINDOW) {
            const size_t cut = m_buf.view().rfind(child, std::min(m_buf.size(), m_pos + limit));
            const bool has_child = cut != std::string::npos && cut > m_pos;
            const size_t from = has_child ? cut : m_pos;
            const size_t found =
                m_buf.view().substr(from, m_pos + limit + close.size() - from).find(close);
            if (found != std::string::npos) {
                last = true;
                return from + found;
            }
            if (has_child)
                return cut;
            if (limit == WINDOW)
                throw NOT_FAST{};
        }
    }

    // The same as `next_cut` of a file's window at offset `at`, as offsets in the file: the
    // cut is looked for backwards from the window's end in a piece read here, a few KiB at
    // first and more when it holds no child start tag.
    uint64_t next_cut_in_file(uint64_t at, const std::string& close, const char* child,
                              bool& last) {
        const size_t child_size = std::strlen(child);
        const uint64_t size = m_buf.file_size();
        for (size_t limit = TARGET;; limit = WINDOW) {
            // What `next_cut` finds in the whole text: a child starting at or before `from`,
            // and the end tag in [from, to).
            const uint64_t last_start = std::min<uint64_t>(size, at + limit),
                           to = std::min<uint64_t>(size, at + limit + close.size()),
                           end = std::min<uint64_t>(size, at + limit +
                                                              std::max(child_size, close.size()));
            uint64_t lo = at;
            uint64_t cut = 0;
            for (uint64_t back = PEEK;; back *= 4) {
                lo = last_start - at > back ? last_start - back : at;
                m_peek.resize(size_t(end - lo));
                m_buf.read_at(lo, m_peek.size(), m_peek.data());
                const size_t found = std::string_view(m_peek).rfind(child, size_t(last_start - lo));
                if (found != std::string::npos && lo + found > at) {
                    cut = lo + found;
                    break;
                }
                if (lo == at)
                    break;
            }
            const uint64_t from = cut ? cut : at;
            const size_t found =
                std::string_view(m_peek).substr(size_t(from - lo), size_t(to - from)).find(close);
            if (found != std::string::npos) {
                last = true;
                return from + found;
            }
            if (cut)
                return cut;
            if (limit == WINDOW)
                throw NOT_FAST{};
        }
    }
    static constexpr uint64_t PEEK = 4096;
    std::string m_peek;

    // An end event: an empty name.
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
    // nested too deep, even those it passes over), or one below `top` has attributes that
    // `has_sound_attributes` refuses (XML refuses them wherever they are; pugixml does not
    // look). `atts` is scratch.
    static bool unsound_below(const pugi::xml_node& top, unsigned levels,
                              std::vector<const char*>& atts) {
        pugi::xml_node e = top.first_child();
        unsigned depth = 1;
        while (e) {
            if (e.type() == pugi::node_element) {
                if (depth > levels)
                    return true;
                atts.clear();
                for (const pugi::xml_attribute& a : e.attributes()) {
                    atts.push_back(a.name());
                    atts.push_back(a.value());
                }
                if (!has_sound_attributes(atts.data(), atts.size()))
                    return true;
            }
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
    // The events of a window of plain children of a section, as `lay_out` lays out pugixml's
    // tree of the same text. Plain: elements `child` (white space between them) whose start
    // tag, and those of their own children, hold attributes name="value" or name='value', each
    // after white space; an edge ends in "/>", a node in "/>" or in ">", children that end in
    // "/>" with white space between them, and "</node>". Anything else (another element,
    // deeper nesting, text, a name other than ASCII letters, digits and "_:.-", a value with
    // a tab or line break, which XML turns into a space) is NOT_PLAIN, with the text as it was:
    // the window then goes through pugixml. Otherwise the names and values are ended in place,
    // as pugixml ends them, and the window is LAID_OUT, or REFUSED when `has_sound_attributes`
    // refuses an element (as `lay_out` would).
    enum PLAIN { NOT_PLAIN, LAID_OUT, REFUSED };
    static PLAIN lay_out_plain(char* w, size_t n, const char* child, bool children,
                               std::vector<const char*>& out, std::vector<char*>& terminators) {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        auto name_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == ':' || c == '.' || c == '-';
        };
        auto name_start = [&name_char](char c) {
            return name_char(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-';
        };
        char* p = w;
        char* const end = w + n;
        auto skip_blank = [&p, end, &blank] {
            while (p < end && blank(*p))
                ++p;
        };
        // The start tag at p (its '<'): its events but the end; false when it is not plain.
        auto start_tag = [&](bool& empty) {
            if (end - p < 3 || *p != '<' || !name_start(p[1]))
                return false;
            out.push_back(++p);
            while (p < end && name_char(*p))
                ++p;
            if (p == end || !(blank(*p) || *p == '/' || *p == '>'))
                return false;
            terminators.push_back(p);
            for (;;) {
                const bool spaced = p < end && blank(*p);
                skip_blank();
                if (p < end && *p == '>') {
                    ++p;
                    empty = false;
                    break;
                }
                if (p + 1 < end && p[0] == '/' && p[1] == '>') {
                    p += 2;
                    empty = true;
                    break;
                }
                if (!spaced || p == end || !name_start(*p))
                    return false;
                out.push_back(p);
                while (p < end && name_char(*p))
                    ++p;
                if (end - p < 3 || *p != '=' || (p[1] != '"' && p[1] != '\''))
                    return false;
                terminators.push_back(p);
                const char quote = p[1];
                p += 2;
                out.push_back(p);
                while (p < end && *p != quote) {
                    if (*p == '<' || *p == '\t' || *p == '\n' || *p == '\r')
                        return false;
                    ++p;
                }
                if (p == end)
                    return false;
                terminators.push_back(p++);
            }
            out.push_back(nullptr);
            return true;
        };
        const size_t child_size = std::strlen(child + 1);
        terminators.clear();
        for (;;) {
            skip_blank();
            if (p == end)
                break;
            bool empty = false;
            const char* const name = p + 1;
            const size_t name_end = terminators.size();
            if (!start_tag(empty) || terminators[name_end] - name != ptrdiff_t(child_size) ||
                std::memcmp(name, child + 1, child_size) != 0)
                return NOT_PLAIN;
            if (!empty) {
                if (!children)
                    return NOT_PLAIN;
                for (;;) {
                    skip_blank();
                    if (end - p >= ptrdiff_t(child_size) + 3 && p[0] == '<' && p[1] == '/') {
                        if (std::memcmp(p + 2, child + 1, child_size) != 0 ||
                            p[2 + child_size] != '>')
                            return NOT_PLAIN;
                        p += child_size + 3;
                        break;
                    }
                    bool inner_empty = false;
                    if (!start_tag(inner_empty) || !inner_empty)
                        return NOT_PLAIN;
                    out.push_back(END_EVENT);
                }
            }
            out.push_back(END_EVENT);
        }
        for (char* t : terminators)
            *t = '\0';
        for (size_t e = 0; e < out.size(); ++e) {
            if (!*out[e])
                continue; // an end
            const size_t first = ++e;
            while (out[e])
                e += 2;
            if (!has_sound_attributes(out.data() + first, e - first))
                return REFUSED;
        }
        return LAID_OUT;
    }

    // False when an element is one the streaming parser must judge. The windows' elements lie
    // at depth 2 of the document (in <rr_nodes> or <rr_edges>).
    static bool lay_out(const pugi::xml_document& doc, bool children,
                        std::vector<const char*>& out) {
        constexpr unsigned BELOW_CHILD = MAX_DEPTH - 3, BELOW_GRANDCHILD = MAX_DEPTH - 4;
        std::vector<const char*> atts;
        for (const pugi::xml_node& c : doc.children()) {
            if (c.type() != pugi::node_element)
                continue;
            if (!lay_out_element(c, out))
                return false;
            if (!children && c.first_child() && unsound_below(c, BELOW_CHILD, atts))
                return false;
            if (children)
                for (const pugi::xml_node& g : c.children())
                    if (g.type() == pugi::node_element) {
                        if (!lay_out_element(g, out) ||
                            (g.first_child() && unsound_below(g, BELOW_GRANDCHILD, atts)))
                            return false;
                        out.push_back(END_EVENT);
                    }
            out.push_back(END_EVENT);
        }
        return true;
    }

    READER m_reader;
    TEXT m_buf;
    size_t m_pos = 0;
    std::vector<const char*> m_atts;
};

} // namespace

KOVA_VPR_GRAPH read_fast(const std::string& source, std::function<size_t(char*, size_t)> next,
                         uint64_t max_bytes) {
    FAST_READER fast(source, std::move(next), max_bytes);
    KOVA_VPR_GRAPH g = fast.read();
    g.fast = true;
    return g;
}

KOVA_VPR_GRAPH read_fast(const std::string& source, const char* text, size_t size,
                         uint64_t max_bytes) {
    if (size > max_bytes)
        throw NOT_FAST{};
    FAST_READER fast(source, text, size);
    KOVA_VPR_GRAPH g = fast.read();
    g.fast = true;
    return g;
}

KOVA_VPR_GRAPH read_fast_file(const std::string& source, int fd, uint64_t size,
                              uint64_t max_bytes) {
    if (size > max_bytes)
        throw NOT_FAST{};
    FAST_READER fast(source, fd, size);
    KOVA_VPR_GRAPH g = fast.read();
    g.fast = true;
    return g;
}

std::function<void()>& file_batch_hook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace kova_vpr
