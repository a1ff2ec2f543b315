// A small grid of IP-root blocks with one port per kind of routing wire, for tests of the
// legacy properties.
#pragma once

#include "devices/kova_device_builder.h"
#include "kova_test_devices.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kova_test {

using B = KOVA_DEVICE_BUILDER;

// A 12 x 10 grid. Each block "LAB" (view 2, IP root) has one port per wire kind below plus an
// input "in" with a BLC re-index, and sits in its own cell; blocks are created on demand.
struct GRID {
    B b;
    B::MODULE_REF top, lab, lab0, leaf;
    std::map<std::string, uint32_t> port_index;
    std::map<std::pair<int, int>, B::PATH_REF> cells;
    B::INSTANCE_REF orphan; // outside every IP root
    KOVA_DEVICE dev;

    GRID() {
        const TOP_AND_BLOCK m = add_top_and_block(b, "LAB", IP_ROOT::BOTH_VIEWS);
        top = m.top;
        lab = m.block;
        lab0 = m.primitive;
        leaf = b.add_module("LEAF", 4);
        b.add_port(leaf, "o", KOVA_PORT_DIRECTION::OUTPUT);
        orphan = b.add_instance(top, "orphan", leaf);
        struct W {
            const char* port;
            const char* type;
            uint8_t len;
            KOVA_DIRECTION dir;
        };
        const W wires[] = {
            {"h_r", "H4", 4, KOVA_DIRECTION_RIGHT},    {"h_l", "H4", 4, KOVA_DIRECTION_LEFT},
            {"v_u", "V6", 6, KOVA_DIRECTION_UP},       {"v_d", "V6", 6, KOVA_DIRECTION_DOWN},
            {"h_x", "H", 0, KOVA_DIRECTION_DONT_CARE}, {"lim_r", "LIM", 0, KOVA_DIRECTION_RIGHT},
            {"lim_l", "LIM", 0, KOVA_DIRECTION_LEFT},  {"clk", "ROWCLK", 0, KOVA_DIRECTION_NONE},
            {"leim", "LEIM", 0, KOVA_DIRECTION_NONE},
        };
        for (const W& w : wires) {
            auto p = b.add_port(lab, w.port, KOVA_PORT_DIRECTION::OUTPUT);
            b.add_port(lab0, w.port, KOVA_PORT_DIRECTION::OUTPUT);
            b.attach_wire_type(p, b.add_wire_type(w.type, w.len, w.dir));
            port_index[w.port] = b.num_ports(lab) - 1;
        }
        b.add_port(lab, "in", KOVA_PORT_DIRECTION::INPUT, 3);
        b.add_port(lab0, "in", KOVA_PORT_DIRECTION::INPUT);
        port_index["in"] = b.num_ports(lab) - 1;
        b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "ZOFFSET");
        b.set_grid(12, 10);
    }
    B::PATH_REF cell(int x, int y) {
        auto it = cells.find({x, y});
        if (it != cells.end())
            return it->second;
        auto inst = b.add_instance(top, "lab_" + std::to_string(x) + "_" + std::to_string(y), lab);
        auto p = b.path({inst});
        b.set_attributes(p, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        cells[{x, y}] = p;
        return p;
    }
    B::NODE_REF node(int x, int y, const std::string& port, uint8_t flags = 0) {
        return b.add_node(cell(x, y), port_index.at(port), flags);
    }
    // A wire at (x, y) driving the "in" ports of the given cells.
    B::NODE_REF wire(int x, int y, const std::string& port,
                     std::vector<std::pair<int, int>> fanouts) {
        auto n = node(x, y, port);
        for (auto [fx, fy] : fanouts)
            b.add_edge(n, node(fx, fy, "in"));
        return n;
    }
    KOVA_ROUTING_BUILDER_NODE* finish(B::NODE_REF n) {
        dev = b.finalize();
        return dev.graph->get_node(n.id);
    }
};

} // namespace kova_test
