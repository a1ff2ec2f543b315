// The device of a graph, through the builder API; the graph's numbering of ports and cells.
#include "devices/vpr/kova_vpr_device.h"

#include <algorithm>
#include <vector>

using kova_vpr::ELEMENT_TYPE_OWNERS;

// Turns a parsed graph into a device, with ports numbered per block type: inputs first, then
// outputs, then the wire ports grouped by wire type. This function gives where a wire type's group
// starts; port_name walks the same layout backwards, and the build adds ports in that order so
// that graph port numbers can be used directly. With 3 inputs, 2 outputs and wire ports {4, 6},
// wire type 1 starts at 3 + 2 + 4 = 9, and passing the number of wire types gives the total, 15.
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

// Takes off the size of each group until the port falls inside one. With 3 inputs, 2 outputs and
// wire ports {4, 6}, port 10 becomes 7, then 5, then 1: the second wire type, suffix "_1". Pins
// are named by the number stored for them, wires by their position in the group.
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
    // A port past the last group has no name.
    return std::string();
}

// The row is one higher for a chanx wire: ylow 4 gives 5, while any other wire keeps 4.
KOVA_VPR_EXPECTED kova_vpr_expected(const KOVA_VPR_WIRE& w) {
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
    // Both lists are indexed by block type, so entry t of each comes from the same block type.
    std::vector<B::MODULE_REF> blocks, timing;
    for (const KOVA_VPR_GRAPH::BLOCK_TYPE& t : g.block_types)
        blocks.push_back(b.add_module(t.module, KOVA_VIEW_TYPE::PRIMITIVE));
    for (const KOVA_VPR_GRAPH::BLOCK_TYPE& t : g.block_types)
        timing.push_back(b.add_module(t.module, KOVA_VIEW_TYPE::TIMING));
    for (uint32_t t = 0; t < g.block_types.size(); ++t) {
        const KOVA_VPR_GRAPH::BLOCK_TYPE& bt = g.block_types[t];
        const uint32_t n = g.first_wire_port(t, uint32_t(g.wire_types.size()));
        const uint32_t pins = uint32_t(bt.inputs.size() + bt.outputs.size());
        // Ports are added in number order, so the wire type step below can find them again by
        // number through port_of.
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
        b.make_equivalent(blocks[t], timing[t]);
    }
    for (const B::MODULE_REF m : timing)
        b.set_module_trait(m, KOVA_MODULE::TRAIT_TIMING_MOLECULE);
    const B::INSTANCE_REF sector = b.add_instance(top, "fabric", fabric);
    std::vector<B::INSTANCE_REF> cells(g.cells.size());
    for (uint32_t y = 0; y < g.ny; ++y)
        for (uint32_t x = 0; x < g.nx; ++x) {
            // Cells are stored row by row: with nx = 10, cell (3, 2) is 3 + 10 * 2 = 23. The paths
            // below use the same index, which is also the one graph nodes carry.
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
            // The coordinates are narrowed to 16 bits, so the grid must fit that range.
            b.set_attributes(paths[c], uint16_t(x), uint16_t(y));
        }
    b.enable_routing_primitive();
    for (uint32_t w = 0; w < g.wire_types.size(); ++w) {
        const KOVA_VPR_WIRE_TYPE& wt = g.wire_types[w];
        const B::WIRE_TYPE_REF ref = b.add_wire_type(wt.type, wt.length, wt.direction);
        for (uint32_t t = 0; t < g.block_types.size(); ++t) {
            const uint32_t first = g.first_wire_port(t, w);
            // A block type with no ports of this wire type simply runs the loop zero times.
            for (uint32_t k = 0; k < g.block_types[t].wire_ports[w]; ++k)
                b.attach_wire_type(b.port_of(blocks[t], first + k), ref);
        }
    }
    // The nodes and edges in segments, made in parallel (the same ids, order and checks as one
    // by one).
    static constexpr size_t SEGMENT = size_t(1) << 16;
    // Sizes of the segments covering n items, all full but perhaps the last: 150000 items give
    // 65536, 65536 and 18928. No items give an empty list.
    auto segments = [](size_t n) {
        std::vector<size_t> sizes;
        for (size_t at = 0; at < n; at += SEGMENT)
            sizes.push_back(std::min(SEGMENT, n - at));
        return sizes;
    };
    b.reserve_nodes(g.nodes.size(), g.edges.size());
    if (!g.nodes.empty())
        b.add_nodes(segments(g.nodes.size()), [&g, &paths](size_t s, B::NODE_OUT& out) {
            // Segment s covers the items from s * SEGMENT up to this end; the range must agree
            // with the sizes announced above. Segments run in parallel, so the callback only reads
            // the graph and the paths and writes to its own output.
            const size_t end = std::min(g.nodes.size(), (s + 1) * SEGMENT);
            for (size_t k = s * SEGMENT; k < end; ++k)
                out.add(paths[g.nodes[k].cell], g.nodes[k].port);
        });
    if (!g.edges.empty())
        b.add_edges(segments(g.edges.size()), [&g](size_t s, B::EDGE_OUT& out) {
            const size_t end = std::min(g.edges.size(), (s + 1) * SEGMENT);
            // An edge holds two node positions, used directly as references. This works because
            // the nodes were added in the order of g.nodes, so changing that order would connect
            // the wrong ones.
            for (size_t k = s * SEGMENT; k < end; ++k)
                out.add(B::NODE_REF{g.edges[k].first}, B::NODE_REF{g.edges[k].second});
        });
    return b.finalize();
}
