// The device of a graph as a device description (docs/device-format.md).
#include "devices/vpr/kova_vpr_device.h"

#include <cstdio>

using kova_vpr::ELEMENT_TYPE_OWNER_NAMES;
using kova_vpr::ELEMENT_TYPE_OWNERS;

namespace {

// A JSON string (names come from the file and may hold anything).
void json_string(std::ostream& out, const std::string& s) {
    out << '"';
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

// Writes the description front to back in one pass, holding none of it in memory. Later sections
// refer to earlier ones by name or by position: instances name modules, wire types give port
// indices, and edges give node indices. The order of ports and nodes written here therefore has to
// stay the order that the graph's indices assume.
void kova_write_vpr_device_json(const KOVA_VPR_GRAPH& g, std::ostream& out) {
    // The suffix is the view, so a module "clb" is referred to as "clb@0" here, and its timing
    // view as "clb@1" below.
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
    json_string(out, module_ref(g.sector_module));
    out << "}]},\n";
    out << "{\"name\": ";
    json_string(out, g.sector_module);
    out << ", \"view\": 0, \"traits\": {\"SECTOR\": true}, \"instances\": [";
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x) {
            // x + y is 0 for the first cell alone, so every other cell is preceded by a comma.
            out << (x + y ? ",\n " : "\n ") << "{\"name\": \"" << KOVA_VPR_GRAPH::cell_name(x, y)
                << "\", \"master\": ";
            // Goes from cell to block type to `module`, not `name`, because the two differ when
            // the name was already taken.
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
        // Asking for the wire type one past the last gives the end of the wire ports, which is the
        // module's port count. With 3 inputs, 2 outputs and wire ports {4, 1}, n is 10: ports 0 to
        // 2 are inputs, 3 and 4 output pins, 5 to 9 wires.
        const uint32_t n = g.first_wire_port(t, uint32_t(g.wire_types.size()));
        const uint32_t pins = uint32_t(bt.inputs.size() + bt.outputs.size());
        for (uint32_t p = 0; p < n; ++p) {
            const bool input = p < bt.inputs.size();
            out << (p ? ",\n " : "\n ") << "{\"name\": \"" << g.port_name(t, p)
                << "\", \"direction\": \"" << (input ? "input" : "output") << '"';
            // Wire ports come after the pins; they are outputs too, but carry no ELEMENT_TYPE.
            if (p < pins)
                out << ", \"traits\": {\"ELEMENT_TYPE\": \"" << (input ? "IPIN" : "OPIN") << "\"}";
            out << '}';
        }
        out << "]}";
    }
    // Defines the "@1" modules that the "equivalent" lists above refer to, one for each block
    // type.
    for (const KOVA_VPR_GRAPH::BLOCK_TYPE& bt : g.block_types) {
        out << ",\n{\"name\": ";
        json_string(out, bt.module);
        out << ", \"view\": 1, \"trait_numbers\": [1]}";
    }
    // The fabric entry comes first, so each cell entry after it can start with a comma without a
    // test.
    out << "\n],\n\"unfolded_instances\": [\n{\"path\": \"fabric\", \"placement_status\": 1}";
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x)
            out << ",\n{\"path\": \"fabric/" << KOVA_VPR_GRAPH::cell_name(x, y)
                << "\", \"attributes\": {\"bcol\": " << x << ", \"brow\": " << y << "}}";
    out << "\n],\n\"routing\": {\"wire_types\": [";
    for (uint32_t w = 0; w < g.wire_types.size(); ++w) {
        const KOVA_VPR_WIRE_TYPE& wt = g.wire_types[w];
        // `length` is a uint8_t, which a stream would print as a character; the cast makes a
        // length of 4 come out as the digit 4.
        out << (w ? ",\n" : "\n") << "{\"type\": \"" << wt.type
            << "\", \"length\": " << unsigned(wt.length) << ", \"direction\": \""
            << kova_get_name_of_direction(wt.direction) << "\", \"ports\": [";
        // Declared outside both loops because a block type may have no port of this wire type, so
        // neither t nor k tells whether something was written already.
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
        // Undoes the cell numbering x + nx * y: with nx = 10, cell 23 is x = 3, y = 2.
        const uint32_t c = g.nodes[k].cell;
        out << (k ? ",\n" : "\n") << "{\"path\": \"fabric/"
            << KOVA_VPR_GRAPH::cell_name(c % g.nx, c / g.nx) << "\", \"port\": " << g.nodes[k].port
            << '}';
    }
    out << "\n],\n\"edges\": [";
    // Eight edges go on a line: k = 0 and each multiple of 8 start a new one. The numbers are
    // positions in the "nodes" list above, so no node may be skipped or reordered there.
    for (size_t k = 0; k < g.edges.size(); ++k)
        out << (k ? (k % 8 ? ", " : ",\n") : "\n") << '[' << g.edges[k].first << ", "
            << g.edges[k].second << ']';
    out << "\n]}\n}\n";
}
