// The one writer of the device model. `KOVA_DB_BUILDER::build` takes a device described as
// id-based tables and lays out the database's storage: netlist arrays in creation order,
// equivalence groups, traits, occurrences with their legacy attributes, the routing primitive's
// per-port arrays and the builder graph's node and edge arrays. The graph's arrays are laid out
// on the task-parallel facility, the same for any number of threads (see lay_out_graph).
//
// The tables must already be checked (every id names an existing row, the hierarchy has no
// cycle, paths follow the hierarchy, an inst port is on one net at most): the device builder
// of devices/ does that and reports bad input. Here a broken table is a programming error and
// fails an assertion.
#pragma once

#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// A finished device: the frozen database and its builder graph.
struct KOVA_DEVICE {
    std::unique_ptr<KOVA_DB> db;
    std::unique_ptr<KOVA_ROUTING_BUILDER_GRAPH> graph;
};

struct KOVA_DB_TABLES {
    struct MODULE {
        std::string name;
        int view;
        bool defined;
        uint32_t traits = 0;         // bit t set: module trait t
        uint32_t group = 0;          // equivalence group, numbered by first member
        std::vector<uint32_t> ports; // port ids, by port index
        std::vector<uint32_t> insts; // instance ids, in creation order
        std::vector<uint32_t> nets;  // net ids, in creation order
    };
    struct PORT {
        std::string name;
        uint32_t module;
        uint32_t index;
        KOVA_PORT_DIRECTION dir;
        int32_t re_index;
        int32_t net = -1;
    };
    struct INST {
        std::string name;
        uint32_t parent, master;
        KOVA_ORIENTATION::VALUE o = KOVA_ORIENTATION::N;
        KOVA_BLC_LOCATION loc;
        int32_t header = -1; // index into `headers`
    };
    struct NET {
        std::string name;
        uint32_t module;
        std::vector<uint32_t> ports;
        std::vector<std::pair<uint32_t, uint32_t>> inst_ports; // (instance, port index)
    };
    // An unfolded instance: `inst` inside the occurrence of path `parent` (0: the top).
    struct PATH {
        uint32_t parent;
        uint32_t inst;
    };
    struct ATTRIBUTES {
        uint32_t path;
        uint16_t bcol, brow;
        bool spare, unrep;
    };
    struct NODE {
        uint32_t path;
        uint32_t port_index;
        uint8_t flags; // KOVA_ROUTING_BUILDER_NODE::FLAG bits
    };
    struct EDGE {
        uint32_t from;
        KOVA_ROUTING_BUILDER_EDGE edge; // the target and the real flag, as the graph keeps them
    };
    struct MUX {
        uint32_t module;
        bool always_skip;
        uint32_t flags;
        std::vector<std::pair<uint32_t, uint32_t>> arcs; // (input port, output port)
        std::vector<uint32_t> exceptions;                // instance ids
    };
    enum TRAIT_KIND : int { TRAIT_BOOL = 0, TRAIT_INT = 1, TRAIT_STRING = 2 };
    struct TRAIT {
        int kind;
        std::string dflt_s;
        int32_t dflt_i = 0;
        std::unordered_map<uint32_t, std::string> s; // owner id -> value
        std::unordered_map<uint32_t, int32_t> i;
    };
    struct INST_PORT_STRING {
        uint32_t inst, port_index;
        std::string trait, value;
    };

    std::vector<MODULE> modules;
    std::vector<PORT> ports;
    std::vector<INST> insts;
    std::vector<NET> nets;
    std::vector<std::string> headers;
    std::vector<uint32_t> tops; // one module per view type
    int db_type = 0;
    // Traits by owner kind, in declaration order.
    std::array<std::vector<std::pair<std::string, TRAIT>>, 4> traits;
    std::vector<INST_PORT_STRING> inst_port_strings;

    uint16_t nx = 0, ny = 0;
    std::vector<PATH, KOVA_BULK_ALLOCATOR<PATH, true>> paths{{0, ~0u}}; // path 0 is the top
    // Every path but the top by (parent, instance); it becomes the occurrence table's index,
    // path p being occurrence p.
    KOVA_DB_CHILD_INDEX path_index;
    std::pair<uint32_t, uint32_t> path_key(uint32_t p) const {
        return {paths[p].parent, paths[p].inst};
    }
    std::vector<ATTRIBUTES> attributes;
    std::vector<std::pair<uint32_t, uint8_t>> placement;                     // (path, status)
    std::vector<std::pair<uint32_t, std::pair<uint16_t, uint16_t>>> extents; // module, (x, y)

    bool has_primitive = false;
    KOVA_VIEW_TYPE_RANK rank{KOVA_VIEW_TYPE::PRIMITIVE, KOVA_VIEW_TYPE::BLOCK};
    std::vector<KOVA_WIRE_TYPE> wire_types;
    std::vector<std::pair<uint32_t, uint32_t>> wire_attach; // (port, wire type)
    std::vector<std::pair<uint32_t, uint8_t>> hipi;         // (port, HIPI type)
    std::vector<uint32_t> inserts;                          // ports
    std::vector<MUX> muxes;
    std::string skip_pattern;

    // Graph nodes and edges in creation order; sized without being written, so that a builder
    // may fill parts of them in parallel.
    std::vector<NODE, KOVA_BULK_ALLOCATOR<NODE, true>> nodes;
    std::vector<EDGE, KOVA_BULK_ALLOCATOR<EDGE, true>> edges;
};

class KOVA_DB_BUILDER {
  public:
    // Consumes the tables (their graph arrays are released as soon as they are laid out).
    static KOVA_DEVICE build(KOVA_DB_TABLES&& tables);

  private:
    KOVA_DB_BUILDER(KOVA_DB_TABLES& tables, KOVA_DB& db) : m_t(tables), m_db(db) {}
    void lay_out_netlist();
    void lay_out_traits();
    void lay_out_hierarchy();
    void lay_out_primitive();
    std::unique_ptr<KOVA_ROUTING_BUILDER_GRAPH> lay_out_graph();

    KOVA_DB_TABLES& m_t;
    KOVA_DB& m_db;
};
