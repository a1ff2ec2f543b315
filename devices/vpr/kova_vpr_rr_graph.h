// VPR routing-resource graphs as devices.
//
// `kova_read_vpr_rr_graph` reads the XML that VPR writes with --write_rr_graph (plain, or
// gzip-compressed: the file's first two bytes decide) in one pass and keeps what the device
// needs: the grid, the block types, the segments, the CHANX, CHANY, IPIN and OPIN nodes and the
// edges between them. Windows of whole nodes and edges are parsed, checked and converted in
// parallel, and joined in file order; input that this fast path does not take as it comes
// (comments, anything malformed) is read again from its start by expat, a streaming parser,
// which gives every message its line.
// `kova_build_vpr_device` turns that into a device through the builder API, and
// `kova_write_vpr_device_json` writes the same device as a device description
// (docs/device-format.md) that the JSON reader builds into an identical device.
//
// The device (docs/vpr-rr-graph.md draws the numbering):
//   - netlist top "top" (view 4) holding one sector instance "fabric" of module "FABRIC"
//     (view 0, "SECTOR" true, orientation N), which holds one instance "x<X>_y<Y>" per grid cell,
//     EMPTY cells and every cell of a tall block included, each an IP root at legacy (X, Y);
//   - the sector instance is placed (placement status 1), so that every wire lies in a placed
//     sector;
//   - one module per block type (view 0, IP root, equivalent to a timing-view module of the same
//     name, a timing molecule: the place of the delays VPR gives the block's switches and pins,
//     so that each module owning wires has a timing definition) with a port per pin number used on
//     any cell of the type ("IPIN<ptc>" inputs, "OPIN<ptc>" outputs) and, per wire type, as many
//     wire ports
//     ("<type>_<direction>_<k>") as the busiest cell of the type owns;
//   - a wire is owned by the cell whose block drives it in the legacy model: a CHANX wire of
//     channel y is an H wire of row y + 1 (INC: cell (xlow - 1, y + 1), right; DEC: cell
//     (xhigh, y + 1), left), a CHANY wire of channel x a V wire of column x (INC: cell (x, ylow),
//     up; DEC: cell (x, yhigh + 1), down). The wire type is "H<L>" or "V<L>", L the segment's
//     length, or the wire's span for a segment that declares none. A cell's wires of one type
//     take its ports in node order;
//   - IPIN and OPIN nodes sit on the pin's port of their own cell's instance;
//   - every rr edge between two kept nodes is a real fan-out edge, in file order.
// SOURCE and SINK nodes (and the edges that touch them), switches, timing, ptc numbers of wires
// and pin sides have no counterpart; the counts of what was left out are kept.
//
// Every problem of the input is a KOVA_DEVICE_ERROR "<file>:<line>: <what is wrong>".
#pragma once

#include "devices/kova_device_builder.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// A CHANX or CHANY node as VPR gave it.
struct KOVA_VPR_WIRE {
    uint32_t vpr_id = 0; // node id in the file
    uint32_t node = 0;   // index of its builder-graph node
    uint16_t xlow = 0, ylow = 0, xhigh = 0, yhigh = 0;
    uint16_t segment = 0;   // segment id
    uint16_t wire_type = 0; // index into KOVA_VPR_GRAPH::wire_types
    bool chanx = false;
    bool inc = false;

    // VPR's span: the tiles the wire runs alongside.
    uint32_t span() const {
        return chanx ? uint32_t(xhigh) - xlow + 1 : uint32_t(yhigh) - ylow + 1;
    }
};

struct KOVA_VPR_WIRE_TYPE {
    std::string type; // "H4", "V1"
    uint8_t length = 0;
    KOVA_DIRECTION direction = KOVA_DIRECTION_NONE;
};

struct KOVA_VPR_COUNTS {
    uint64_t nodes = 0, chanx = 0, chany = 0, ipin = 0, opin = 0, source = 0, sink = 0;
    uint64_t edges = 0, kept_edges = 0; // edges in the file, edges between kept nodes
    uint64_t switches = 0, segments = 0, block_types = 0;
};

struct KOVA_VPR_GRAPH {
    // What the device is built from --------------------------------------------------
    struct BLOCK_TYPE {
        std::string name;
        std::string module;               // its module's name (the name, unless taken)
        std::vector<uint16_t> inputs;     // pin numbers of its IPIN ports, ascending
        std::vector<uint16_t> outputs;    // pin numbers of its OPIN ports, ascending
        std::vector<uint32_t> wire_ports; // per wire type: ports of that type
    };
    // A kept node: on which cell, and which port of the cell's module.
    struct NODE {
        uint32_t cell = 0;
        uint32_t port = 0;
    };

    std::string file;
    uint16_t nx = 0, ny = 0;
    std::vector<BLOCK_TYPE> block_types; // by VPR block type id
    std::vector<uint32_t> cells;         // block type of cell x + nx * y
    std::vector<KOVA_VPR_WIRE_TYPE> wire_types;
    std::vector<NODE> nodes;                          // builder-graph nodes, in VPR id order
    // An edge, as builder-graph node indices. Its default constructor leaves it unset (the
    // reader sizes its arrays before it writes them, once, in parallel).
    struct EDGE {
        uint32_t first, second;
        EDGE() {}
        EDGE(uint32_t from, uint32_t to) : first(from), second(to) {}
        bool operator==(const EDGE&) const = default;
    };
    std::vector<EDGE> edges; // in file order
    std::string sector_module = "FABRIC";

    // What the comparison with VPR reads ---------------------------------------------
    std::vector<std::string> segment_names; // by segment id
    std::vector<KOVA_VPR_WIRE> wires;       // in node order
    KOVA_VPR_COUNTS counts;
    bool fast = false; // read by the fast reader; false: by the streaming reader

    // The port index of the first port of a wire type on a block type's module.
    uint32_t first_wire_port(uint32_t block_type, uint32_t wire_type) const;
    static std::string cell_name(uint32_t x, uint32_t y);
    std::string port_name(uint32_t block_type, uint32_t port) const;
};

// `max_bytes` limits the text of the graph (inflated, for gzip data).
KOVA_VPR_GRAPH kova_read_vpr_rr_graph(const std::string& file, uint64_t max_bytes = UINT64_MAX);
// The same from text in memory (plain or gzip-compressed); `source` names it in messages.
KOVA_VPR_GRAPH kova_read_vpr_rr_graph_text(const std::string& text,
                                           const std::string& source = "<text>",
                                           uint64_t max_bytes = UINT64_MAX);

KOVA_DEVICE
kova_build_vpr_device(const KOVA_VPR_GRAPH& graph,
                      uint64_t max_instances = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES);
void kova_write_vpr_device_json(const KOVA_VPR_GRAPH& graph, std::ostream& out);

// The legacy values a wire must get to agree with VPR: VPR's xlow, its ylow (plus one for an
// H wire, whose channel is named by the row above it) and its span.
struct KOVA_VPR_EXPECTED {
    uint16_t xlow = 0, ylow = 0;
    uint32_t length = 0;
};
KOVA_VPR_EXPECTED kova_vpr_expected(const KOVA_VPR_WIRE& wire);
