// The picture of the augmented fabric (--svg): what the run gave the device, drawn so that a
// person opening it in a browser sees where the blocks and the wires went.
//
// - Coordinates are legacy columns and rows, one cell a unit of the viewBox, and y points up:
//   row 0 is at the bottom. Numbers are written rounded to three decimals (trailing zeros
//   dropped), so one run always gives the same bytes.
// - Each cell keeps a band along its top edge for the horizontal channel and one along its
//   right edge for the vertical channel; blocks fill the rest. Layer 1 draws each IP root as a
//   rectangle over its footprint, in the colour of its top block module, with spare rows
//   hatched and unrepairable rows framed. Layer 2 draws each H and V wire as one line from its
//   (xlow, ylow) along its length, coloured by direction and dashed by length. The wires of one
//   channel row (or column) are put on tracks: a wire takes the lowest track free over its
//   whole span, so two wires never overlap. LIM, LEIM and row-clock nodes are small marks, one
//   per cell and type. Layer 3 is a red marker at the node of each check violation.
// - Every element has a <title> (a browser shows it on hover), colours come from CSS classes,
//   and the grid's axes are numbered every 10 cells.
// - Above SVG_MAX_WIRES_DRAWN wires without a window, layer 2 is a heat map of the wires
//   crossing each channel segment instead, so that the file stays small enough to open.
// - The layers are made in pieces of fixed size by parallel tasks and written in file order
//   as the pieces complete (IN_ORDER_OUTPUT): the same bytes for any number of threads.
// - The fabric is drawn while the checks run, the violations after them (SVG_DRAWING).
#include "kova_crg_tool.h"

#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_crg/kova_crg_place_info.h"
#include "kova_par/kova_par.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

namespace KOVA_CRG_TOOL {

namespace {

constexpr uint16_t UNSET = 0xFFFF;
// Width of each channel band, in cells.
constexpr double CHANNEL = 0.3;
// Wires formatted by one task.
constexpr size_t WIRES_PER_CHUNK = 1024;
// Graph nodes looked at by one task.
constexpr size_t NODES_PER_CHUNK = 16384;
constexpr size_t MODULE_COLOURS = 12;
constexpr int HEAT_LEVELS = 6;
// Dash and gap, in cells, of wires of length 2 to 4 and of length 5 or more.
constexpr double DASH_SHORT[2] = {0.5, 0.12}, DASH_LONG[2] = {1.2, 0.2};

// The picture is written as text made in place, a character at a time from the end of a small
// buffer, and appended in one piece: tens of thousands of elements a run, each with a handful
// of numbers, leave no room for a stream or a temporary string per number.

// Writes the decimal digits of `v` to end before `end`; returns where they start.
char* digits_before(char* end, uint64_t v) {
    do {
        *--end = char('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

void put_uint(std::string& out, uint64_t v) {
    char buffer[20];
    const char* start = digits_before(buffer + sizeof buffer, v);
    out.append(start, size_t(buffer + sizeof buffer - start));
}

// Appends a number rounded to three decimals (halves away from zero), without trailing zeros.
void put(std::string& out, double v) {
    const uint64_t thousandths = uint64_t(std::llround(std::fabs(v) * 1000.0));
    char buffer[32];
    char* const end = buffer + sizeof buffer;
    char* at = end;
    if (uint64_t fraction = thousandths % 1000) {
        int n = 3;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --n;
        }
        for (; n > 0; --n, fraction /= 10)
            *--at = char('0' + fraction % 10);
        *--at = '.';
    }
    at = digits_before(at, thousandths / 1000);
    if (v < 0 && thousandths)
        *--at = '-';
    out.append(at, size_t(end - at));
}

template <size_t N> void put_literal(std::string& out, const char (&text)[N]) {
    out.append(text, N - 1);
}

// Appends ` name="value"`, the value a number as `put` writes it.
void attr(std::string& out, std::string_view name, double v) {
    out += ' ';
    out += name;
    out.append("=\"", 2);
    put(out, v);
    out += '"';
}

void put_escaped(std::string& out, std::string_view text) {
    // Runs of characters that need no escape are appended whole.
    size_t plain = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"')
            continue;
        out.append(text.data() + plain, k - plain);
        plain = k + 1;
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters are not allowed in XML 1.0.
            out += c == '\t' ? '\t' : ' ';
        }
    }
    out.append(text.data() + plain, text.size() - plain);
}

// The picture as pieces of text, in the order of the file: some made at once, the others by
// tasks that run in parallel. A piece is written as soon as every piece before it is: the task
// that completes the next piece to be written writes it, with every piece after it that is
// ready, while the other tasks go on making theirs. The file gets the same bytes in the same
// order whatever the number of threads and whoever writes them.
class IN_ORDER_OUTPUT {
  public:
    using MAKE = std::function<void(std::string&)>;
    explicit IN_ORDER_OUTPUT(OUTPUT_FILE& file) : m_file(file) {}
    // A piece made already: written at once when nothing before it waits to be made.
    void put(std::string text) {
        m_pieces.push_back(std::move(text));
        m_make.emplace_back();
        m_made.push_back(0);
        made(m_pieces.size() - 1);
    }
    // A piece that run() makes.
    void put_later(MAKE make) {
        m_pieces.emplace_back();
        m_make.push_back(std::move(make));
        m_made.push_back(0);
    }
    // Makes the pieces put_later in parallel; returns once every piece is written.
    void run() {
        std::vector<size_t> later;
        for (size_t k = m_next; k < m_pieces.size(); ++k)
            if (m_make[k])
                later.push_back(k);
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, later.size(), 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                   for (size_t j = r.begin(); j != r.end(); ++j) {
                                       const size_t k = later[j];
                                       m_make[k](m_pieces[k]);
                                       m_make[k] = nullptr;
                                       made(k);
                                   }
                               });
    }

  private:
    void made(size_t k) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_made[k] = 1;
        if (m_writing)
            return; // the task writing takes it up
        m_writing = true;
        std::vector<std::string> ready;
        while (m_next < m_pieces.size() && m_made[m_next]) {
            while (m_next < m_pieces.size() && m_made[m_next])
                ready.push_back(std::move(m_pieces[m_next++]));
            lock.unlock();
            m_file.write(ready);
            ready.clear();
            lock.lock();
        }
        m_writing = false;
    }

    OUTPUT_FILE& m_file;
    // Pieces are added only while no task runs; the tasks change only their own piece.
    std::vector<std::string> m_pieces;
    std::vector<MAKE> m_make;
    std::vector<char> m_made;
    std::mutex m_mutex;
    size_t m_next = 0; // the first piece not written
    bool m_writing = false;
};

// Every member is set where a wire is found: an array of them is made without writing it, so
// that the threads copying the wires into it are the first to touch its pages.
struct WIRE {
    uint32_t node;
    uint16_t xlow, ylow, length;
    bool vertical;
    uint8_t direction;      // KOVA_DIRECTION
    uint32_t track, tracks; // track in its channel row or column, and their number
};

// A LIM, LEIM or row-clock node in its cell.
struct MARK {
    uint16_t x, y;
    uint8_t kind;
};

// The cells drawn: the window, or the whole grid.
struct FRAME {
    uint32_t x0, y0, x1, y1;                                 // cells, both ends included
    double sy(double y) const { return double(y1 + 1) - y; } // y up
    bool touches(double xa, double ya, double xb, double yb) const {
        return xb > x0 && xa < x1 + 1.0 && yb > y0 && ya < y1 + 1.0;
    }
};

const char* direction_class(KOVA_DIRECTION d) {
    switch (d) {
    case KOVA_DIRECTION_RIGHT:
        return "wr";
    case KOVA_DIRECTION_LEFT:
        return "wl";
    case KOVA_DIRECTION_UP:
        return "wu";
    case KOVA_DIRECTION_DOWN:
        return "wd";
    default:
        return "wx";
    }
}

const char* length_class(unsigned length) {
    return length <= 1 ? "l1" : length <= 4 ? "l4" : "ll";
}

// Gives each wire a track of its channel row (H) or column (V): the wires of one direction
// take a band of neighbouring tracks, so that a channel too full to tell one wire from the next
// still shows its directions, and in its band a wire takes the lowest track free over its
// whole span, the wires taken by xlow (ylow), then in graph order.
void assign_tracks(std::span<WIRE> wires) {
    // The wires of each channel, in graph order: H channels by row, then V channels by column,
    // each a run of `order` from `first[c]` to `first[c + 1]` (a counting sort).
    size_t rows = 0, columns = 0; // of the channels with a wire
    for (const WIRE& w : wires)
        (w.vertical ? columns : rows) =
            std::max(w.vertical ? columns : rows, size_t(w.vertical ? w.xlow : w.ylow) + 1);
    auto channel = [&](const WIRE& w) { return w.vertical ? rows + w.xlow : size_t(w.ylow); };
    std::vector<uint32_t> first(rows + columns + 1, 0);
    for (const WIRE& w : wires)
        ++first[channel(w) + 1];
    for (size_t c = 1; c < first.size(); ++c)
        first[c] += first[c - 1];
    std::vector<uint32_t> order(wires.size());
    {
        std::vector<uint32_t> next(first.begin(), first.end() - 1);
        for (uint32_t k = 0; k < wires.size(); ++k)
            order[next[channel(wires[k])]++] = k;
    }
    std::vector<size_t> used; // the channels with a wire
    for (size_t c = 0; c + 1 < first.size(); ++c)
        if (first[c + 1] > first[c])
            used.push_back(c);
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, used.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
            for (size_t u = r.begin(); u != r.end(); ++u) {
                const std::span<uint32_t> list(order.data() + first[used[u]],
                                               first[used[u] + 1] - first[used[u]]);
                auto start = [&](uint32_t k) {
                    return wires[k].vertical ? wires[k].ylow : wires[k].xlow;
                };
                std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
                    return std::make_pair(wires[a].direction, start(a)) <
                           std::make_pair(wires[b].direction, start(b));
                });
                uint32_t band = 0;          // first track of the direction's band
                std::vector<uint32_t> ends; // per track of the band, the cell after its last wire
                for (size_t n = 0; n < list.size(); ++n) {
                    const uint32_t k = list[n];
                    if (n && wires[k].direction != wires[list[n - 1]].direction) {
                        band += uint32_t(ends.size());
                        ends.clear();
                    }
                    const uint32_t s = start(k);
                    size_t t = 0;
                    while (t < ends.size() && ends[t] > s)
                        ++t;
                    if (t == ends.size())
                        ends.push_back(0);
                    ends[t] = s + wires[k].length;
                    wires[k].track = band + uint32_t(t);
                }
                for (uint32_t k : list)
                    wires[k].tracks = band + uint32_t(ends.size());
            }
        });
}

class SVG_PICTURE {
  public:
    explicit SVG_PICTURE(const RUN_CONTEXT& ctx) : m_ctx(ctx) {
        const KOVA_LEGACY_API& legacy = *ctx.device.db->get_legacy_api();
        m_nx = std::max<uint32_t>(1, legacy.get_nx(KOVA_ORIENTATION::N));
        m_ny = std::max<uint32_t>(1, legacy.get_ny(KOVA_ORIENTATION::N));
        if (ctx.options.svg_window) {
            const SVG_WINDOW& w = *ctx.options.svg_window;
            m_frame = {w.x0, w.y0, w.x1, w.y1};
        } else {
            m_frame = {0, 0, m_nx - 1, m_ny - 1};
        }
        const double span = std::max(m_frame.x1 - m_frame.x0 + 1, m_frame.y1 - m_frame.y0 + 1);
        m_unit = std::max(0.2, span / 64.0);
    }

    // The first phase (see SVG_DRAWING): the head and the fabric's layers, made and written
    // together.
    void write_fabric(IN_ORDER_OUTPUT& out) {
        collect_wires();
        std::string s;
        head(s);
        // The layers are clipped to the cells drawn: a wire or a block that runs out of them
        // stops at their edge.
        s += "<g clip-path=\"url(#cells)\">\n";
        out.put(std::move(s));
        blocks(out);
        if (m_heat_map)
            heat_map(out);
        else
            wires(out);
        marks(out);
        out.run();
        for (const BLOCK_PART& part : m_block_parts) {
            m_spare += part.spare;
            m_unrepairable += part.unrepairable;
            for (const std::string& name : part.uncoloured)
                m_modules.emplace(name, 0);
        }
    }

    // The second phase: the violations of the checks, the axes, the legend and the end.
    void write_end(IN_ORDER_OUTPUT& out) {
        std::string s;
        violations(s);
        s += "</g>\n";
        axes(s);
        legend(s);
        s += "</svg>\n";
        out.put(std::move(s));
    }

  private:
    // The wires and marks drawn, gathered in parallel by chunks of the graph and joined in
    // graph order.
    void collect_wires() {
        const KOVA_ROUTING_BUILDER_GRAPH& graph = *m_ctx.device.graph;
        using namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;
        const size_t n = std::min<size_t>(graph.get_num_nodes(), m_ctx.node_types.size());
        const size_t chunks = (n + NODES_PER_CHUNK - 1) / NODES_PER_CHUNK;
        struct FOUND {
            std::vector<WIRE> wires;
            std::vector<MARK> marks;
            uint64_t all_wires = 0;
        };
        std::vector<FOUND> found(chunks);
        KOVA_PAR::parallel_for(
            KOVA_PAR::BLOCKED_RANGE<size_t>(0, chunks, 1),
            [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                for (size_t c = r.begin(); c != r.end(); ++c) {
                    FOUND& f = found[c];
                    const size_t end = std::min(n, (c + 1) * NODES_PER_CHUNK);
                    for (size_t k = c * NODES_PER_CHUNK; k < end; ++k) {
                        const KOVA_ROUTING_BUILDER_NODE* node = graph.get_node(k);
                        const int32_t type = m_ctx.node_types[k];
                        const uint16_t x = node->get_legacy_xlow(), y = node->get_legacy_ylow();
                        if (x == UNSET || y == UNSET)
                            continue;
                        if (type == H_WIRE_TYPE || type == V_WIRE_TYPE) {
                            ++f.all_wires;
                            WIRE w;
                            w.track = 0;
                            w.tracks = 1;
                            w.node = uint32_t(k);
                            w.xlow = x;
                            w.ylow = y;
                            w.length = std::max<uint16_t>(1, node->get_legacy_length());
                            w.vertical = type == V_WIRE_TYPE;
                            w.direction = static_cast<uint8_t>(node->get_direction());
                            if (w.vertical ? m_frame.touches(x, y, x + 1.0, y + double(w.length))
                                           : m_frame.touches(x, y, x + double(w.length), y + 1.0))
                                f.wires.push_back(w);
                        } else if ((type == LIM_TYPE || type == LEIM_TYPE || type == ROWCLK_TYPE) &&
                                   m_frame.touches(x, y, x + 1.0, y + 1.0)) {
                            f.marks.push_back({x, y, mark_kind(type)});
                        }
                    }
                }
            });
        // The wires joined in graph order, each chunk's copied in parallel to its place.
        std::vector<size_t> at(chunks + 1, 0);
        for (size_t c = 0; c < chunks; ++c) {
            at[c + 1] = at[c] + found[c].wires.size();
            m_all_wires += found[c].all_wires;
        }
        m_wire_store.reset(new WIRE[at[chunks]]);
        m_wires = std::span<WIRE>(m_wire_store.get(), at[chunks]);
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, chunks, 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                   for (size_t c = r.begin(); c != r.end(); ++c)
                                       std::copy(found[c].wires.begin(), found[c].wires.end(),
                                                 m_wires.data() + at[c]);
                               });
        // Counted over the cells from the lowest to the highest marked one, which a window far
        // larger than the grid does not make larger.
        for (const FOUND& f : found)
            for (const MARK& mark : f.marks) {
                m_mark_box.x0 = std::min<uint32_t>(m_mark_box.x0, mark.x);
                m_mark_box.y0 = std::min<uint32_t>(m_mark_box.y0, mark.y);
                m_mark_box.x1 = std::max<uint32_t>(m_mark_box.x1, mark.x);
                m_mark_box.y1 = std::max<uint32_t>(m_mark_box.y1, mark.y);
            }
        if (m_mark_box.x0 <= m_mark_box.x1)
            m_marks.assign(size_t(m_mark_box.x1 - m_mark_box.x0 + 1) *
                               (m_mark_box.y1 - m_mark_box.y0 + 1) * MARK_KINDS,
                           0);
        for (const FOUND& f : found)
            for (const MARK& mark : f.marks) {
                ++m_marks[mark_index(mark.x, mark.y, mark.kind)];
                m_marked[mark.kind] = true;
            }
        m_heat_map = !m_ctx.options.svg_window && m_all_wires > SVG_MAX_WIRES_DRAWN;
        if (!m_heat_map)
            assign_tracks(m_wires);
    }

    void head(std::string& s) const {
        const FRAME& f = m_frame;
        const double u = m_unit;
        m_left = 3.2 * u, m_bottom = 2.6 * u, m_top = 2.2 * u, m_right = 19 * u;
        const double w = (f.x1 - f.x0 + 1) + m_left + m_right;
        const double h = (f.y1 - f.y0 + 1) + m_top + m_bottom;
        const double px = 1600.0 / w; // pixels a unit at the picture's own size
        s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"";
        put(s, f.x0 - m_left);
        s += ' ';
        put(s, -m_top);
        s += ' ';
        put(s, w);
        s += ' ';
        put(s, h);
        s += '"';
        attr(s, "width", std::round(w * px));
        attr(s, "height", std::round(h * px));
        s += ">\n<title>";
        put_escaped(s, "kova-crg: " + m_ctx.device_source);
        s += "</title>\n<style>\n";
        const double sw = wire_width();
        s += "text{font-family:DejaVu Sans,Arial,sans-serif;fill:#222}\n"
             ".bg{fill:#ffffff}\n.frame{fill:none;stroke:#555;stroke-width:";
        put(s, 0.04 * u);
        s += "}\n.tick{stroke:#bbb;stroke-width:";
        put(s, 0.02 * u);
        s += "}\n.ip{stroke:#8a8a8a;stroke-width:";
        put(s, 0.02 * std::min(1.0, u));
        s += "}\n";
        static const char* const fills[MODULE_COLOURS] = {
            "#e9dfc4", "#cfe3f0", "#d5ead0", "#f4d6cc", "#e2d5ee", "#fff0ad",
            "#cde8e2", "#f1cfe0", "#dedede", "#c8d6f6", "#f2dfbd", "#d6f0bd"};
        for (size_t k = 0; k < MODULE_COLOURS; ++k)
            s += ".m" + std::to_string(k) + "{fill:" + fills[k] + "}\n";
        s += ".spare{fill:url(#hatch);stroke:none}\n"
             ".unrep{fill:none;stroke:#7a1f1f;stroke-dasharray:0.15 0.08;stroke-width:";
        put(s, 0.06 * std::min(1.0, u));
        s += "}\n.key{stroke:#8a8a8a;stroke-width:";
        put(s, 0.03 * u);
        s += "}\n.w{fill:none;stroke-width:";
        put(s, sw);
        s += "}\n.wr{stroke:#1f5fbf}\n.wl{stroke:#e07b00}\n.wu{stroke:#1e9e3a}\n"
             ".wd{stroke:#8e44ad}\n.wx{stroke:#777}\n"
             ".l1{}\n";
        s += ".l4{stroke-dasharray:";
        put(s, DASH_SHORT[0]);
        s += ' ';
        put(s, DASH_SHORT[1]);
        s += "}\n.ll{stroke-dasharray:";
        put(s, DASH_LONG[0]);
        s += ' ';
        put(s, DASH_LONG[1]);
        s += "}\n"
             ".lim{fill:#333}\n.leim{fill:#a05a2c}\n.rclk{fill:#c0007a}\n"
             ".viol{fill:#e00000;fill-opacity:0.35;stroke:#e00000;stroke-width:";
        put(s, 0.08 * u);
        s += "}\n";
        static const char* const heat[HEAT_LEVELS] = {"#fff5eb", "#fdd0a2", "#fdae6b",
                                                      "#f16913", "#d94801", "#7f2704"};
        for (int k = 0; k < HEAT_LEVELS; ++k)
            s += ".h" + std::to_string(k) + "{fill:" + heat[k] + "}\n";
        s += ".lt{font-size:";
        put(s, 0.8 * u);
        s += "px}\n.ht{font-size:";
        put(s, 1.0 * u);
        s += "px;font-weight:bold}\n.ax{font-size:";
        put(s, 0.75 * u);
        s += "px}\n</style>\n<defs><pattern id=\"hatch\" patternUnits=\"userSpaceOnUse\" "
             "width=\"0.25\" height=\"0.25\" patternTransform=\"rotate(45)\">"
             "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"0.25\" stroke=\"#5a5a5a\" "
             "stroke-width=\"0.07\"/></pattern>\n<clipPath id=\"cells\"><rect x=\"";
        put(s, f.x0);
        s += "\" y=\"0\"";
        attr(s, "width", f.x1 + 1.0 - f.x0);
        attr(s, "height", f.y1 + 1.0 - f.y0);
        s += "/></clipPath></defs>\n";
        s += "<rect class=\"bg\"";
        attr(s, "x", f.x0 - m_left);
        attr(s, "y", -m_top);
        attr(s, "width", w);
        attr(s, "height", h);
        s += "/>\n";
    }

    // Thin enough that the tracks of the fullest channel stay apart.
    double wire_width() const {
        uint32_t most = 1;
        for (const WIRE& w : m_wires)
            most = std::max(most, w.tracks);
        return std::min(0.05, CHANNEL / most * 0.9);
    }

    // What a run of IP roots counts for the legend.
    struct BLOCK_PART {
        uint64_t spare = 0, unrepairable = 0;
        std::vector<std::string> uncoloured; // modules not in m_modules
    };

    // The rectangles, to be made over fixed runs of IP roots in catalogue order, each run
    // counting in its part of m_block_parts. A module without a colour yet gets colour 0 and
    // is added to the legend's list after.
    void blocks(IN_ORDER_OUTPUT& out) {
        if (!m_ctx.place_info) {
            out.put("<g id=\"blocks\">\n</g>\n");
            return;
        }
        out.put("<g id=\"blocks\">\n");
        const KOVA_CRG_PLACE_INFO_IMPL& info = *m_ctx.place_info->get_impl();
        const KOVA_LEGACY_API& legacy = *m_ctx.device.db->get_legacy_api();
        // Colours by module name, the names in sorted order.
        for (const KOVA_PLACE_INFO_IP_ROOT_STRUCT& r : info.get_ip_roots())
            if (info.get_sub_block_lookup()[r.first_sub_block].parent_level == 0xFFFF)
                m_modules.emplace(info.get_sub_block_module(r.first_sub_block)->get_name(), 0);
        size_t n = 0;
        for (auto& [name, index] : m_modules)
            index = n++;
        const std::vector<KOVA_PLACE_INFO_IP_ROOT_STRUCT>* roots = &info.get_ip_roots();
        constexpr size_t ROOTS_PER_PART = 256;
        m_block_parts.resize((roots->size() + ROOTS_PER_PART - 1) / ROOTS_PER_PART);
        for (size_t p = 0; p < m_block_parts.size(); ++p)
            out.put_later([this, roots, info = &info, legacy = &legacy, p](std::string& s) {
                BLOCK_PART& part = m_block_parts[p];
                block_part(*roots, p * ROOTS_PER_PART,
                           std::min(roots->size(), (p + 1) * ROOTS_PER_PART), *info, *legacy, s,
                           part.spare, part.unrepairable, part.uncoloured);
            });
        out.put("</g>\n");
    }

    // The rectangles of IP roots [first, last) of the catalogue, with the number of them in
    // spare and in unrepairable rows and the modules that have no colour yet; reads only.
    void block_part(const std::vector<KOVA_PLACE_INFO_IP_ROOT_STRUCT>& roots, size_t first,
                    size_t last, const KOVA_CRG_PLACE_INFO_IMPL& info,
                    const KOVA_LEGACY_API& legacy, std::string& s, uint64_t& spare_count,
                    uint64_t& unrepairable_count, std::vector<std::string>& uncoloured) const {
        for (size_t k = first; k < last; ++k) {
            const KOVA_PLACE_INFO_IP_ROOT_STRUCT& r = roots[k];
            // An IP root of more than 32 blocks has an entry per 32, one after the other.
            if (k > 0 && roots[k - 1].instance == r.instance)
                continue;
            const KOVA_MODULE* module = info.get_sub_block_module(r.first_sub_block);
            uint16_t ex = 1, ey = 1;
            legacy.get_blc_xy_extent(module, ex, ey);
            ex = std::max<uint16_t>(1, ex);
            ey = std::max<uint16_t>(1, ey);
            if (!m_frame.touches(r.x, r.y, r.x + double(ex), r.y + double(ey)))
                continue;
            const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy.get_attributes(r.instance);
            const bool spare = a && a->is_spare_row(), unrep = a && a->is_unrepairable_row();
            spare_count += spare;
            unrepairable_count += unrep;
            const std::string name = module->get_name();
            const double x = r.x + 0.04, y = m_frame.sy(r.y + ey - CHANNEL) + 0.02;
            const double w = ex - CHANNEL - 0.06, h = ey - CHANNEL - 0.06;
            std::string rect;
            attr(rect, "x", x);
            attr(rect, "y", y);
            attr(rect, "width", w);
            attr(rect, "height", h);
            const auto colour = m_modules.find(name);
            if (colour == m_modules.end())
                uncoloured.push_back(name);
            const size_t index = colour == m_modules.end() ? 0 : colour->second;
            put_literal(s, "<rect class=\"ip m");
            put_uint(s, index % MODULE_COLOURS);
            s += '"';
            s += rect;
            put_literal(s, "><title>");
            put_escaped(s, r.instance.get_name());
            put_literal(s, " (");
            put_escaped(s, name);
            put_literal(s, ") at (");
            put_uint(s, r.x);
            put_literal(s, ", ");
            put_uint(s, r.y);
            put_literal(s, "), ");
            put_uint(s, ex);
            s += 'x';
            put_uint(s, ey);
            if (spare)
                put_literal(s, ", spare row");
            if (unrep)
                put_literal(s, ", unrepairable row");
            put_literal(s, "</title></rect>\n");
            if (spare) {
                put_literal(s, "<rect class=\"spare\"");
                s += rect;
                put_literal(s, "/>\n");
            }
            if (unrep) {
                put_literal(s, "<rect class=\"unrep\"");
                s += rect;
                put_literal(s, "/>\n");
            }
        }
    }

    // The wires' text, by fixed chunks of wires formatted in parallel, in the order of m_wires.
    void wires(IN_ORDER_OUTPUT& out) {
        const KOVA_ROUTING_BUILDER_GRAPH& graph = *m_ctx.device.graph;
        const KOVA_LEGACY_API& legacy = *m_ctx.device.db->get_legacy_api();
        // The end of each title that names a device element: ", " and the name, escaped.
        m_element_ends.assign(legacy.get_num_dev_element_id().get_value(), ", ");
        for (size_t id = 0; id < m_element_ends.size(); ++id)
            put_escaped(m_element_ends[id], legacy.get_name_for_dev_element_id(
                                                KOVA_LEGACY::DEV_ELEMENT_ID(uint16_t(id))));
        out.put("<g id=\"wires\">\n");
        for (size_t first = 0; first < m_wires.size(); first += WIRES_PER_CHUNK)
            out.put_later([this, graph = &graph, first](std::string& s) {
                const size_t end = std::min(m_wires.size(), first + WIRES_PER_CHUNK);
                s.reserve((end - first) * 192);
                for (size_t k = first; k < end; ++k)
                    wire(s, m_wires[k], *graph, *graph->get_node(m_wires[k].node));
            });
        out.put("</g>\n");
    }

    void wire(std::string& s, const WIRE& w, const KOVA_ROUTING_BUILDER_GRAPH& graph,
              const KOVA_ROUTING_BUILDER_NODE& node) const {
        const double offset = 1.0 - CHANNEL + CHANNEL * (w.track + 0.5) / w.tracks;
        double xa, ya, xb, yb;
        if (w.vertical) {
            xa = xb = w.xlow + offset;
            ya = m_frame.sy(w.ylow + 0.05);
            yb = m_frame.sy(w.ylow + w.length - 0.05);
        } else {
            xa = w.xlow + 0.05;
            xb = w.xlow + w.length - 0.05;
            ya = yb = m_frame.sy(w.ylow + offset);
        }
        put_literal(s, "<line class=\"w ");
        s.append(direction_class(KOVA_DIRECTION(w.direction)), 2);
        s += ' ';
        s.append(length_class(w.length), 2);
        put_literal(s, "\" x1=\"");
        put(s, xa);
        put_literal(s, "\" y1=\"");
        put(s, ya);
        put_literal(s, "\" x2=\"");
        put(s, xb);
        put_literal(s, "\" y2=\"");
        put(s, yb);
        put_literal(s, "\"><title>");
        put_escaped(s, graph.get_unfolded_inst_port(&node).get_name()); // the node's name
        put_literal(s, " (");
        put_uint(s, w.xlow);
        put_literal(s, ", ");
        put_uint(s, w.ylow);
        put_literal(s, ") length ");
        put_uint(s, w.length);
        put_literal(s, ", i ");
        const uint16_t i = node.get_legacy_i();
        if (i == UNSET)
            put_literal(s, "unset");
        else
            put_uint(s, i);
        const KOVA_LEGACY::DEV_ELEMENT_ID dev = node.get_legacy_dev_element_id();
        if (dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID && dev < m_element_ends.size())
            s += m_element_ends[dev.get_value()];
        put_literal(s, "</title></line>\n");
    }

    void heat_map(IN_ORDER_OUTPUT& out) {
        // Wires crossing each channel segment: H segments by (row, column), V the same.
        const size_t cells = size_t(m_nx) * m_ny;
        std::vector<uint32_t> h(cells), v(cells);
        for (const WIRE& w : m_wires)
            for (uint32_t d = 0; d < w.length; ++d) {
                const uint32_t x = w.vertical ? w.xlow : w.xlow + d;
                const uint32_t y = w.vertical ? w.ylow + d : w.ylow;
                if (x < m_nx && y < m_ny)
                    ++(w.vertical ? v : h)[size_t(y) * m_nx + x];
            }
        m_heat_most = 1;
        for (size_t k = 0; k < cells; ++k)
            m_heat_most = std::max({m_heat_most, h[k], v[k]});
        std::string s = "<g id=\"wires\" class=\"heat\">\n";
        for (int vertical = 0; vertical < 2; ++vertical)
            for (uint32_t y = 0; y < m_ny; ++y)
                for (uint32_t x = 0; x < m_nx; ++x) {
                    const uint32_t n = (vertical ? v : h)[size_t(y) * m_nx + x];
                    if (!n)
                        continue;
                    const int level = std::min<int>(
                        HEAT_LEVELS - 1, int(uint64_t(n) * HEAT_LEVELS / (m_heat_most + 1)));
                    s += "<rect class=\"h" + std::to_string(level) + "\" x=\"";
                    put(s, vertical ? x + 1.0 - CHANNEL : double(x));
                    s += '"';
                    attr(s, "y", m_frame.sy(y + 1.0)); // the top of the segment
                    attr(s, "width", vertical ? CHANNEL : 1.0);
                    attr(s, "height", vertical ? 1.0 : CHANNEL);
                    s += "><title>" + std::to_string(n) + (vertical ? " V" : " H") +
                         " wires over (" + std::to_string(x) + ", " + std::to_string(y) +
                         ")</title></rect>\n";
                }
        s += "</g>\n";
        out.put(std::move(s));
    }

    // The kinds of node marked in their cell: LIM, LEIM and row clock.
    static constexpr uint32_t MARK_KINDS = 3;
    static uint8_t mark_kind(int32_t type) {
        using namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;
        return type == LIM_TYPE ? 0 : type == LEIM_TYPE ? 1 : 2;
    }
    // Marks of a kind in a cell of m_mark_box, counted in a dense array: by row, column, kind.
    size_t mark_index(uint32_t x, uint32_t y, uint32_t kind) const {
        const FRAME& b = m_mark_box;
        return ((size_t(y) - b.y0) * (b.x1 - b.x0 + 1) + (x - b.x0)) * MARK_KINDS + kind;
    }

    // The marks by fixed runs of rows, made in parallel and written in row order.
    void marks(IN_ORDER_OUTPUT& out) const {
        out.put("<g id=\"marks\">\n");
        constexpr uint32_t ROWS_PER_PIECE = 4;
        if (m_mark_box.x0 <= m_mark_box.x1)
            for (uint32_t y0 = m_mark_box.y0; y0 <= m_mark_box.y1; y0 += ROWS_PER_PIECE)
                out.put_later([this, y0](std::string& s) {
                    marks_of_rows(s, y0, std::min(m_mark_box.y1, y0 + ROWS_PER_PIECE - 1));
                });
        out.put("</g>\n");
    }

    void marks_of_rows(std::string& s, uint32_t y0, uint32_t y1) const {
        static const char* const cls[MARK_KINDS] = {"lim", "leim", "rclk"};
        static const char* const what[MARK_KINDS] = {"LIM", "LEIM", "row clock"};
        for (uint32_t y = y0; y <= y1; ++y)
            for (uint32_t x = m_mark_box.x0; x <= m_mark_box.x1; ++x)
                for (uint32_t kind = 0; kind < MARK_KINDS; ++kind) {
                    const uint32_t count = m_marks[mark_index(x, y, kind)];
                    if (!count)
                        continue;
                    put_literal(s, "<rect class=\"");
                    s += cls[kind];
                    s += '"';
                    attr(s, "x", x + 0.08 + kind * 0.16);
                    attr(s, "y", m_frame.sy(y + 0.2));
                    put_literal(s, " width=\"0.12\" height=\"0.12\"><title>");
                    put_uint(s, count);
                    s += ' ';
                    s += what[kind];
                    if (count == 1)
                        put_literal(s, " node at (");
                    else
                        put_literal(s, " nodes at (");
                    put_uint(s, x);
                    put_literal(s, ", ");
                    put_uint(s, y);
                    put_literal(s, ")</title></rect>\n");
                }
    }

    void violations(std::string& s) {
        const KOVA_ROUTING_BUILDER_GRAPH& graph = *m_ctx.device.graph;
        s += "<g id=\"violations\">\n";
        for (const CHECK_RESULT& r : m_ctx.check_results)
            for (size_t k = r.first_message; k < r.end_message; ++k)
                violation(s, graph, m_ctx.messages[k]);
        s += "</g>\n";
    }

    void violation(std::string& s, const KOVA_ROUTING_BUILDER_GRAPH& graph,
                   const MESSAGE_RECORD& m) {
        if (m.severity != KOVA_REPORT::SEVERITY::ERR)
            return;
        const KOVA_ROUTING_BUILDER_NODE* node =
            m.node == NO_NODE ? nullptr : graph.get_node(m.node);
        if (!node || node->get_legacy_xlow() == UNSET || node->get_legacy_ylow() == UNSET) {
            ++m_unplaced_violations;
            return;
        }
        const double x = node->get_legacy_xlow() + 0.5, y = node->get_legacy_ylow() + 0.5;
        if (!m_frame.touches(x, y, x, y))
            return;
        ++m_violations;
        s += "<circle class=\"viol\"";
        attr(s, "cx", x);
        attr(s, "cy", m_frame.sy(y));
        attr(s, "r", 0.35 * std::max(1.0, m_unit));
        s += "><title>";
        put_escaped(s, (m.code.empty() ? std::string() : m.code + ": ") + m.text);
        s += "</title></circle>\n";
    }

    void text(std::string& s, const char* cls, double x, double y, const std::string& what,
              const char* anchor = nullptr) const {
        s += "<text class=\"";
        s += cls;
        s += '"';
        attr(s, "x", x);
        attr(s, "y", y);
        if (anchor) {
            s += " text-anchor=\"";
            s += anchor;
            s += '"';
        }
        s += '>';
        put_escaped(s, what);
        s += "</text>\n";
    }

    void axes(std::string& s) const {
        const FRAME& f = m_frame;
        const double u = m_unit, top = f.sy(f.y1 + 1.0), bottom = f.sy(f.y0);
        s += "<g id=\"axes\">\n";
        s += "<rect class=\"frame\"";
        attr(s, "x", f.x0);
        attr(s, "y", top);
        attr(s, "width", f.x1 + 1.0 - f.x0);
        attr(s, "height", bottom - top);
        s += "/>\n";
        // A tick and a number at the start of every tenth column and row.
        // Every cell numbered in a small window.
        const uint32_t span = std::max(f.x1 - f.x0, f.y1 - f.y0) + 1;
        const uint32_t step = span <= 16 ? 1 : span <= 40 ? 5 : span <= 400 ? 10 : 50;
        for (uint32_t x = (f.x0 + step - 1) / step * step; x <= f.x1 + 1; x += step) {
            s += "<line class=\"tick\"";
            attr(s, "x1", x);
            attr(s, "y1", top);
            attr(s, "x2", x);
            attr(s, "y2", bottom + 0.4 * u);
            s += "/>\n";
            text(s, "ax", x, bottom + 1.2 * u, std::to_string(x), "middle");
        }
        for (uint32_t y = (f.y0 + step - 1) / step * step; y <= f.y1 + 1; y += step) {
            s += "<line class=\"tick\"";
            attr(s, "x1", f.x0 - 0.4 * u);
            attr(s, "y1", f.sy(y));
            attr(s, "x2", f.x1 + 1.0);
            attr(s, "y2", f.sy(y));
            s += "/>\n";
            text(s, "ax", f.x0 - 0.6 * u, f.sy(y) + 0.25 * u, std::to_string(y), "end");
        }
        text(s, "ax", (f.x0 + f.x1 + 1) / 2.0, bottom + 2.3 * u, "column (x)", "middle");
        s += "<text class=\"ax\" text-anchor=\"middle\" transform=\"translate(";
        put(s, f.x0 - 2.6 * u);
        s += ' ';
        put(s, (top + bottom) / 2);
        s += ") rotate(-90)\">row (y)</text>\n";
        text(s, "ht", f.x0, -0.8 * u, "kova-crg: " + m_ctx.device_source);
        s += "</g>\n";
    }

    void legend(std::string& s) const {
        const double u = m_unit, x = m_frame.x1 + 1.0 + 1.2 * u;
        double y = m_frame.sy(m_frame.y1 + 1.0) + 0.8 * u;
        const double line = 1.15 * u;
        s += "<g id=\"legend\">\n";
        auto swatch = [&](const std::string& cls, const std::string& label) {
            s += "<rect class=\"" + cls + "\" x=\"";
            put(s, x);
            s += '"';
            attr(s, "y", y - 0.7 * u);
            attr(s, "width", 1.4 * u);
            attr(s, "height", 0.8 * u);
            s += "/>\n";
            text(s, "lt", x + 2 * u, y, label);
            y += line;
        };
        // The dashes of the lengths, drawn to the scale of the legend: its line stands for three
        // cells.
        const double dash = 2.6 * u / 3;
        auto stroke = [&](const std::string& cls, const std::string& label, double on = 0,
                          double off = 0) {
            s += "<line class=\"" + cls + "\" style=\"stroke-width:";
            put(s, 0.15 * u);
            if (on > 0) {
                s += ";stroke-dasharray:";
                put(s, on * dash);
                s += ' ';
                put(s, off * dash);
            }
            s += '"';
            attr(s, "x1", x);
            attr(s, "y1", y - 0.3 * u);
            attr(s, "x2", x + 2.6 * u); // long enough for a dash of each length
            attr(s, "y2", y - 0.3 * u);
            s += "/>\n";
            text(s, "lt", x + 3 * u, y, label);
            y += line;
        };
        auto heading = [&](const std::string& label) {
            y += 0.3 * u;
            text(s, "ht", x, y, label);
            y += line;
        };
        heading("blocks (IP roots)");
        if (m_modules.empty()) {
            text(s, "lt", x, y, "none in the placement catalogue");
            y += line;
        }
        size_t shown = 0;
        for (const auto& [name, index] : m_modules) {
            if (shown == 14) {
                text(s, "lt", x, y, "and " + std::to_string(m_modules.size() - shown) + " more");
                y += line;
                break;
            }
            swatch("key m" + std::to_string(index % MODULE_COLOURS), name);
            ++shown;
        }
        if (m_spare)
            swatch("spare", "spare row (" + std::to_string(m_spare) + ")");
        if (m_unrepairable)
            swatch("unrep", "unrepairable row (" + std::to_string(m_unrepairable) + ")");
        if (m_heat_map) {
            heading("wires per channel segment");
            text(s, "lt", x, y,
                 "more than " + std::to_string(SVG_MAX_WIRES_DRAWN) + " wires (" +
                     std::to_string(m_all_wires) + "):");
            y += line;
            text(s, "lt", x, y, "a heat map; --svg-window draws each");
            y += line;
            for (int k = 0; k < HEAT_LEVELS; ++k) {
                const uint64_t lo = uint64_t(k) * (m_heat_most + 1) / HEAT_LEVELS;
                const uint64_t hi = uint64_t(k + 1) * (m_heat_most + 1) / HEAT_LEVELS - 1;
                swatch("h" + std::to_string(k),
                       std::to_string(std::max<uint64_t>(1, lo)) + " to " + std::to_string(hi));
            }
        } else {
            heading("wires (" + std::to_string(m_wires.size()) + ")");
            stroke("wr l1", "right");
            stroke("wl l1", "left");
            stroke("wu l1", "up");
            stroke("wd l1", "down");
            stroke("wx l1", "length 1");
            stroke("wx", "length 2 to 4", DASH_SHORT[0], DASH_SHORT[1]);
            stroke("wx", "length 5 or more", DASH_LONG[0], DASH_LONG[1]);
        }
        const bool* marked = m_marked;
        if (marked[0] || marked[1] || marked[2])
            heading("nodes in the cell");
        if (marked[0])
            swatch("lim", "LIM");
        if (marked[1])
            swatch("leim", "LEIM");
        if (marked[2])
            swatch("rclk", "row clock");
        heading("check violations");
        s += "<circle class=\"viol\"";
        attr(s, "cx", x + 0.7 * u);
        attr(s, "cy", y - 0.3 * u);
        attr(s, "r", 0.4 * u);
        s += "/>\n";
        text(s, "lt", x + 2 * u, y, std::to_string(m_violations) + " at their node");
        y += line;
        if (m_unplaced_violations) {
            text(s, "lt", x, y, std::to_string(m_unplaced_violations) + " without a located node");
            y += line;
        }
        y += 0.3 * u;
        text(s, "lt", x, y, "y points up; hover for names");
        s += "</g>\n";
    }

    const RUN_CONTEXT& m_ctx;
    uint32_t m_nx = 1, m_ny = 1;
    FRAME m_frame{};
    double m_unit = 1;
    mutable double m_left = 0, m_bottom = 0, m_top = 0, m_right = 0;
    std::vector<BLOCK_PART> m_block_parts;
    std::vector<std::string> m_element_ends; // of a wire's title, by device element
    std::unique_ptr<WIRE[]> m_wire_store;
    std::span<WIRE> m_wires; // the wires drawn, in m_wire_store
    uint64_t m_all_wires = 0;
    bool m_heat_map = false;
    uint32_t m_heat_most = 1;
    // The cells from the lowest to the highest marked one (none when x0 > x1).
    FRAME m_mark_box{UINT32_MAX, UINT32_MAX, 0, 0};
    std::vector<uint32_t> m_marks;                     // by mark_index
    bool m_marked[MARK_KINDS] = {false, false, false}; // kinds with a mark
    std::map<std::string, size_t> m_modules;           // top block module -> colour
    uint64_t m_spare = 0, m_unrepairable = 0, m_violations = 0, m_unplaced_violations = 0;
};

} // namespace

// The picture is drawn in two phases. The first, the head and the fabric's layers (blocks,
// wires, marks), reads only the augmented builder graph with the planted values, the
// placement catalogue and the options: the check stage starts it on a thread of its own once
// the faults are planted and joins it before the graph benchmark, whose timing it would
// perturb, so that the picture is mostly made and written while the checks run. The second,
// the violation markers (layer 3), needs the checks' results: the picture stage draws it with
// the axes, the legend and the end, then commits the file. Every message stays with the
// picture stage: a write that fails in the first phase is kept by the file and reported by
// commit(), an exception of the thread is kept and thrown there. At a thread cap of 1, or
// with KOVA_CRG_SVG_SERIAL set in the environment (to compare the two), both phases run in
// the picture stage. The bytes are the same either way. While both run, the loops of the
// checks and of the drawing take their threads from the one cap; the drawing thread, which
// runs bodies of its own loops, may make one thread more than the cap.
struct SVG_DRAWING {
    explicit SVG_DRAWING(RUN_CONTEXT& ctx) : picture(ctx), file(*ctx.svg), out(file) {}
    ~SVG_DRAWING() { join(); }
    void join() {
        if (thread.joinable())
            thread.join();
    }
    void draw_fabric(bool beside_the_checks) {
        try {
            picture.write_fabric(out);
            if (beside_the_checks)
                file.start_write_back();
        } catch (...) {
            error = std::current_exception();
        }
    }

    SVG_PICTURE picture;
    OUTPUT_FILE& file;
    IN_ORDER_OUTPUT out;
    std::thread thread;
    std::exception_ptr error;
    bool fabric_drawn = false;
};

void SVG_DRAWING_END::operator()(SVG_DRAWING* drawing) const {
    delete drawing;
}

void start_svg_fabric(RUN_CONTEXT& ctx) {
    if (!ctx.svg || ctx.svg_drawing || KOVA_PAR::max_concurrency() < 2 ||
        std::getenv("KOVA_CRG_SVG_SERIAL"))
        return;
    ctx.svg_drawing.reset(new SVG_DRAWING(ctx));
    SVG_DRAWING& d = *ctx.svg_drawing;
    try {
        d.thread = std::thread([&d] { d.draw_fabric(true); });
        d.fabric_drawn = true;
    } catch (const std::system_error&) {
        // No thread to be had: the picture stage draws it all.
    }
}

void join_svg_fabric(RUN_CONTEXT& ctx) {
    if (ctx.svg_drawing)
        ctx.svg_drawing->join();
}

void write_svg(RUN_CONTEXT& ctx) {
    resolve_messages(ctx);
    if (!ctx.svg_drawing)
        ctx.svg_drawing.reset(new SVG_DRAWING(ctx));
    SVG_DRAWING& d = *ctx.svg_drawing;
    d.join();
    if (!d.fabric_drawn)
        d.draw_fabric(false);
    if (d.error)
        std::rethrow_exception(d.error);
    d.picture.write_end(d.out);
    ctx.svg_drawing.reset();
    ctx.svg->commit();
}

} // namespace KOVA_CRG_TOOL
