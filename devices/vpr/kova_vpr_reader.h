// The semantic reader of an rr graph (private to devices/vpr/).
//
// READER takes the document as start and end events of elements and makes the graph: it knows
// the sections, what each element means and every rule the input must keep. It does not parse:
// the streaming tokenizer (kova_vpr_stream.h, expat) and the fast tokenizer (kova_vpr_fast.h,
// windows parsed in parallel) hand it their events. Given an EVENT_SOURCE, a problem is
// recorded with the source's line and the source is stopped; without one (the fast tokenizer),
// a problem throws NOT_FAST and the input is read again by the streaming tokenizer.
#pragma once

#include "devices/vpr/kova_vpr_rr_graph.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova_vpr {

enum NODE_KIND : uint8_t { ABSENT = 0, CHANX, CHANY, IPIN, OPIN, SOURCE, SINK };
const char* kind_name(uint8_t kind);

// A node as read, by VPR id.
struct RAW_NODE {
    uint8_t kind = ABSENT;
    bool inc = false;
    uint16_t xlow = 0, ylow = 0, xhigh = 0, yhigh = 0;
    uint16_t segment = 0;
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

// What a window of whole children of <rr_nodes> or <rr_edges> gives, read by the rules of the
// events: its nodes in file order with their ids (and lines), or its edges (all of them
// counted, those between kept nodes as builder-graph node indices, in file order).
struct PART {
    std::vector<RAW_NODE> nodes;
    std::vector<std::pair<uint32_t, uint64_t>> arrival; // (VPR id, line) of each node
    std::vector<KOVA_VPR_GRAPH::EDGE> edges;
    uint64_t all_edges = 0;
};

// VPR id -> builder-graph node index, as the reader holds it once the nodes are read: NO_INDEX
// for a node that is left out (a source or sink), NO_NODE where no node has the id.
constexpr uint32_t NO_NODE = NO_INDEX - 1;
struct NODE_INDEX {
    const uint32_t* at = nullptr;
    size_t size = 0;
    uint32_t of(uint64_t id) const { return id < size ? at[id] : NO_NODE; }
};

// Takes the edge from node id `src` to node id `sink`: it is counted in `count` and, when it
// joins two kept nodes, added to `kept`. False, and nothing taken, when an end is no node.
inline bool take_edge(NODE_INDEX index, uint64_t src, uint64_t sink,
                      std::vector<KOVA_VPR_GRAPH::EDGE>& kept, uint64_t& count) {
    const uint32_t a = index.of(src), b = index.of(sink);
    if (a == NO_NODE || b == NO_NODE)
        return false;
    ++count;
    if (a != NO_INDEX && b != NO_INDEX)
        kept.emplace_back(a, b);
    return true;
}

// A node of a window as the fast tokenizer found it, without events: the texts of the
// attributes the reader reads (one with a null data() is not given) of the <node>, of its
// <loc> and of its <segment> (each of them given once at most).
struct PLAIN_NODE {
    std::string_view id, type, direction;
    bool has_loc = false, has_segment = false;
    std::string_view loc[5]; // xlow, ylow, xhigh, yhigh, ptc
    std::string_view segment_id;
};

// Where the events come from: the line of the event being handled, and a way to stop the
// events after a problem (the source then throws the reader's `error()`).
class EVENT_SOURCE {
  public:
    virtual uint64_t line() const = 0;
    virtual void stop() = 0;

  protected:
    ~EVENT_SOURCE() = default;
};

class READER {
  public:
    // `events` null: the fast reader's, whose problems throw NOT_FAST.
    READER(std::string source, EVENT_SOURCE* events);
    ~READER();
    READER(const READER&) = delete;
    READER& operator=(const READER&) = delete;

    // Attributes as name, value, ..., null.
    void start_element(const char* name, const char* const* atts);
    void end_element(const char* name);
    // After the document's last event: the checks of the whole, then the graph.
    KOVA_VPR_GRAPH take();
    // The first problem found inside an event, "<source>:<line>: <what>"; empty when none.
    const std::string& error() const;
    // A problem found outside an event, at line `at`.
    [[noreturn]] void fail_at(uint64_t at, const std::string& what) const;

    // The fast reader's windows, between the start tag of <rr_nodes> or <rr_edges> and its end
    // tag. `read_part` reads the events of a window (laid out as a start: the name, the
    // attributes as name, value, ..., null; an end: an empty string), each a child of the
    // section or below one, into `part`, by the same rules as `start_element` and
    // `end_element`; a problem throws NOT_FAST. It changes nothing of the reader and may run
    // on many windows at once. `add_parts` then takes the windows' parts, in file order,
    // which count as their events would have (each part is left empty, its storage kept for
    // the next windows); `read` is the bytes of the section's windows so far, these with,
    // `left` those of the input after them (0 when not known), by which storage is reserved.
    void read_part(const char* const* events, size_t n, PART& part) const;
    void add_parts(std::vector<PART>& parts, uint64_t read, uint64_t left);
    // The same as `read_part` of the events of one <edge> whose attributes src_node and
    // sink_node have the texts `src` and `sink` (data() null: not given), or of one <node>.
    void read_plain_edge(std::string_view src, std::string_view sink, PART& part) const;
    void read_plain_node(const PLAIN_NODE& node, PART& part) const;
    // The ids of the nodes, once <rr_nodes> has ended: an edge whose ends `take_edge` takes
    // by it is one `read_plain_edge` takes (any other is left to `read_plain_edge`).
    NODE_INDEX node_index() const;

  private:
    class IMPL;
    std::unique_ptr<IMPL> m;
};

} // namespace kova_vpr
