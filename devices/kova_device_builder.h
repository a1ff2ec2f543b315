// Device builder: describes a device (netlist, traits, legacy facade, routing primitive and
// builder graph) and finalises it into a frozen `KOVA_DB` with its builder graph.
//
// Every call checks its references at once and throws `KOVA_DEVICE_ERROR` naming the object
// and the problem; `finalize` checks what can only be checked on the whole device (instance
// cycles, paths that do not follow the hierarchy, inst ports on two nets) the same way, then
// hands the checked tables to the platform's `KOVA_DB_BUILDER`. A builder is used once.
//
// `finalize` also counts, before anything is unfolded, the instances that unfolding the
// hierarchy under a top module makes (the netlist top's walk down to its IP roots at
// finalisation, and the walk that locates block instances during augmentation), and refuses a
// device for which either count exceeds the instance limit (`set_max_instances`).
//
// Paths name unfolded instances: `path({a, b})` is instance a in a top module, then b in a
// view of a's master. Graph nodes stand for a port (by index) of the instance a path ends in.
#pragma once

#include "kova_db/kova_db.h"
#include "kova_db/kova_db_builder.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The message is one line of text: control characters of names and keys it quotes (a JSON
// string may hold any of them, NUL included) are written as escapes (\n, \t, \r, \u0000), so
// that what() carries the whole message.
class KOVA_DEVICE_ERROR : public std::runtime_error {
  public:
    explicit KOVA_DEVICE_ERROR(const std::string& what) : std::runtime_error(printable(what)) {}

    static std::string printable(const std::string& text);
};

// How error messages show a name or key given in the input: control characters escaped
// (\n, \t, \r, \u0000 ...), and a text longer than KOVA_SHOWN_NAME_MAX bytes cut there (at a
// character boundary) and followed by "... (N bytes)".
constexpr size_t KOVA_SHOWN_NAME_MAX = 64;
std::string kova_shown_name(std::string_view text);

class KOVA_DEVICE_BUILDER {
  public:
    struct MODULE_REF {
        uint32_t id = ~0u;
    };
    struct PORT_REF {
        uint32_t id = ~0u;
    };
    struct INSTANCE_REF {
        uint32_t id = ~0u;
    };
    struct NET_REF {
        uint32_t id = ~0u;
    };
    struct PATH_REF {
        uint32_t id = 0;
    }; // 0: the top
    struct WIRE_TYPE_REF {
        uint32_t id = ~0u;
    };
    struct MUX_REF {
        uint32_t id = ~0u;
    };
    struct NODE_REF {
        uint32_t id = ~0u;
    };

    // The instance limit of a new builder.
    static constexpr uint64_t DEFAULT_MAX_INSTANCES = 100'000'000;

    KOVA_DEVICE_BUILDER();
    ~KOVA_DEVICE_BUILDER();

    // The most instances the hierarchy under a top module may unfold into (see `finalize`).
    void set_max_instances(uint64_t limit) { m_max_instances = limit; }
    uint64_t max_instances() const { return m_max_instances; }

    // Netlist -------------------------------------------------------------------------
    MODULE_REF add_module(const std::string& name, int view_type, bool defined = true);
    void set_module_trait(MODULE_REF m, int trait);
    // Makes m the top module of its view type.
    void set_top(MODULE_REF m);
    void make_equivalent(MODULE_REF a, MODULE_REF b);
    PORT_REF add_port(MODULE_REF m, const std::string& name, KOVA_PORT_DIRECTION dir,
                      int32_t blc_re_index = -1);
    INSTANCE_REF add_instance(MODULE_REF parent, const std::string& name, MODULE_REF master);
    void set_orientation(INSTANCE_REF i, KOVA_ORIENTATION::VALUE o);
    void set_logical_location(INSTANCE_REF i, int32_t x, int32_t y, int32_t z);
    void set_inst_header(INSTANCE_REF i, const std::string& name);
    NET_REF add_net(MODULE_REF m, const std::string& name);
    void connect(NET_REF n, PORT_REF p);
    void connect(NET_REF n, INSTANCE_REF i, uint32_t port_index);
    void set_db_type(int type);

    // Lookups for readers and generators.
    MODULE_REF find_module(const std::string& name, int view_type) const;
    PORT_REF port_of(MODULE_REF m, uint32_t index) const;
    uint32_t num_ports(MODULE_REF m) const;
    MODULE_REF master_of(INSTANCE_REF i) const;
    // The equivalence group of every module so far, by module id; groups are numbered in the
    // order of their first module.
    std::vector<uint32_t> equivalence_groups() const;

    // Traits ----------------------------------------------------------------------------
    // A trait is created on first use with the default (false, 0 or ""); declaring makes it
    // exist without values.
    void declare_bool_trait(KOVA_TRAIT_OWNER owner, const std::string& name, bool dflt = false);
    void declare_int_trait(KOVA_TRAIT_OWNER owner, const std::string& name, int32_t dflt = 0);
    void declare_string_trait(KOVA_TRAIT_OWNER owner, const std::string& name,
                              const std::string& dflt = "");
    void set_bool(MODULE_REF m, const std::string& trait, bool v);
    void set_int(MODULE_REF m, const std::string& trait, int32_t v);
    void set_string(MODULE_REF m, const std::string& trait, const std::string& v);
    void set_int(INSTANCE_REF i, const std::string& trait, int32_t v);
    void set_string(INSTANCE_REF i, const std::string& trait, const std::string& v);
    void set_int(PORT_REF p, const std::string& trait, int32_t v);
    void set_string(PORT_REF p, const std::string& trait, const std::string& v);
    void set_string(INSTANCE_REF i, uint32_t port_index, const std::string& trait,
                    const std::string& v);

    // Legacy facade ---------------------------------------------------------------------
    void set_grid(uint16_t nx, uint16_t ny);
    PATH_REF path(const std::vector<INSTANCE_REF>& insts);
    PATH_REF child(PATH_REF parent, INSTANCE_REF inst);
    // Room for about this many paths in all, so that a large device's paths do not grow their
    // tables step by step.
    void reserve_paths(size_t paths);
    void set_attributes(PATH_REF p, uint16_t bcol, uint16_t brow, bool spare_row = false,
                        bool unrepairable_row = false);
    void set_placement_status(PATH_REF p, uint8_t status);
    void set_blc_extent(MODULE_REF m, uint16_t x_extent, uint16_t y_extent);

    // Routing primitive (its presence gives the device a URG) ------------------------------
    void enable_routing_primitive();
    void set_primitive_view_rank(const KOVA_VIEW_TYPE_RANK& rank);
    WIRE_TYPE_REF add_wire_type(const std::string& type, uint8_t length, KOVA_DIRECTION dir,
                                uint8_t hipi_type = 0);
    void attach_wire_type(PORT_REF p, WIRE_TYPE_REF w);
    void set_hipi_type(PORT_REF p, uint8_t hipi_type);
    void set_insert_node(PORT_REF p);
    MUX_REF add_mux(MODULE_REF m, bool always_skip = false, uint32_t flags = 0);
    void add_arc(MUX_REF mux, PORT_REF in, PORT_REF out);
    void add_skip_exception(MUX_REF mux, INSTANCE_REF i);
    void set_skip_path_pattern(const std::string& pattern);

    // Builder graph ---------------------------------------------------------------------
    NODE_REF add_node(PATH_REF p, uint32_t port_index, uint8_t flags = 0);
    void add_edge(NODE_REF from, NODE_REF to, bool real = true);
    void reserve_nodes(size_t nodes, size_t edges);
    size_t num_nodes() const { return m_t.nodes.size(); }
    size_t num_paths() const { return m_t.paths.size(); }

    // Many paths, nodes or edges at once, made in parallel. The entries come in segments:
    // `fill(s, out)` makes the sizes[s] entries of segment s through `out` (`out.add(...)`
    // takes what `child`, `add_node` or `add_edge` takes), the segments on any threads, the
    // entries of a segment in order. The result is that of making every entry in turn with
    // those calls, segment after segment, whatever the number of threads: the same ids and the
    // same order, the same checks, and the error of the first entry that fails them. Paths made
    // so must be new (a path that exists already, or twice in the call, is an error), and a
    // segment must make exactly its size. A call that fails leaves the builder as it was.
    // Returns the first id made.
    class PATH_OUT {
      public:
        void add(PATH_REF parent, INSTANCE_REF inst) {
            if (m_at != m_end)
                *m_at = {parent.id, inst.id};
            ++m_at;
        }

      private:
        friend class KOVA_DEVICE_BUILDER;
        KOVA_DB_TABLES::PATH *m_at, *m_end;
    };
    class NODE_OUT {
      public:
        NODE_REF add(PATH_REF p, uint32_t port_index, uint8_t flags = 0) {
            if (m_at != m_end)
                *m_at = {p.id, port_index, flags};
            ++m_at;
            return {m_next++};
        }

      private:
        friend class KOVA_DEVICE_BUILDER;
        KOVA_DB_TABLES::NODE *m_at, *m_end;
        uint32_t m_next;
    };
    class EDGE_OUT {
      public:
        void add(NODE_REF from, NODE_REF to, bool real = true) {
            // A target beyond what an edge word holds would lose its top bit: the entry takes
            // the larger of the two ids as its source instead, which the check refuses with
            // the message of that id, as `add_edge` gives it.
            if (m_at != m_end)
                *m_at = to.id < KOVA_ROUTING_BUILDER_EDGE::MAX_NODES
                            ? KOVA_DB_TABLES::EDGE{from.id,
                                                   KOVA_ROUTING_BUILDER_EDGE::make(to.id, real)}
                            : KOVA_DB_TABLES::EDGE{std::max(from.id, to.id),
                                                   KOVA_ROUTING_BUILDER_EDGE::make(0, real)};
            ++m_at;
        }

      private:
        friend class KOVA_DEVICE_BUILDER;
        KOVA_DB_TABLES::EDGE *m_at, *m_end;
    };
    template <class FILL> PATH_REF add_paths(const std::vector<size_t>& sizes, FILL&& fill) {
        const std::vector<size_t> at = open_bulk(BULK_PATHS, sizes);
        fill_bulk(BULK_PATHS, at, [&](size_t s) {
            PATH_OUT out;
            out.m_at = m_t.paths.data() + at[s];
            out.m_end = out.m_at + sizes[s];
            fill(s, out);
            return static_cast<size_t>(out.m_at - (m_t.paths.data() + at[s]));
        });
        close_bulk(BULK_PATHS, at);
        return {static_cast<uint32_t>(at.front())};
    }
    template <class FILL> NODE_REF add_nodes(const std::vector<size_t>& sizes, FILL&& fill) {
        const std::vector<size_t> at = open_bulk(BULK_NODES, sizes);
        fill_bulk(BULK_NODES, at, [&](size_t s) {
            NODE_OUT out;
            out.m_at = m_t.nodes.data() + at[s];
            out.m_end = out.m_at + sizes[s];
            out.m_next = static_cast<uint32_t>(at[s]);
            fill(s, out);
            return static_cast<size_t>(out.m_at - (m_t.nodes.data() + at[s]));
        });
        close_bulk(BULK_NODES, at);
        return {static_cast<uint32_t>(at.front())};
    }
    template <class FILL> void add_edges(const std::vector<size_t>& sizes, FILL&& fill) {
        const std::vector<size_t> at = open_bulk(BULK_EDGES, sizes);
        fill_bulk(BULK_EDGES, at, [&](size_t s) {
            EDGE_OUT out;
            out.m_at = m_t.edges.data() + at[s];
            out.m_end = out.m_at + sizes[s];
            fill(s, out);
            return static_cast<size_t>(out.m_at - (m_t.edges.data() + at[s]));
        });
        close_bulk(BULK_EDGES, at);
    }

    KOVA_DEVICE finalize();

  private:
    using MODULE_D = KOVA_DB_TABLES::MODULE;
    using PORT_D = KOVA_DB_TABLES::PORT;
    using INST_D = KOVA_DB_TABLES::INST;
    using NET_D = KOVA_DB_TABLES::NET;
    using TRAIT_D = KOVA_DB_TABLES::TRAIT;

    const MODULE_D& mod(MODULE_REF m) const;
    const INST_D& inst(INSTANCE_REF i) const;
    const PORT_D& port(PORT_REF p) const;
    TRAIT_D& trait(KOVA_TRAIT_OWNER owner, const std::string& name, int kind);
    void require_open() const;

    // The bulk calls: `open_bulk` checks the builder is open, makes room for the entries and
    // answers where each segment starts (then the end); `fill_bulk` runs the segments in
    // parallel and checks each made its size (an exception of `fill` takes the entries back
    // and goes on); `close_bulk` checks the entries, and indexes new paths, or takes the
    // entries back and throws the first failure.
    enum BULK { BULK_PATHS, BULK_NODES, BULK_EDGES };
    std::vector<size_t> open_bulk(BULK kind, const std::vector<size_t>& sizes);
    template <class SEGMENT>
    void fill_bulk(BULK kind, const std::vector<size_t>& at, const SEGMENT& segment) {
        std::atomic<size_t> wrong{~size_t(0)};
        try {
            KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, at.size() - 1, 1),
                                   [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                       for (size_t s = r.begin(); s != r.end(); ++s)
                                           if (segment(s) != m_bulk_sizes[s])
                                               KOVA_PAR::lower_to(wrong, s);
                                   });
        } catch (...) {
            take_back_bulk(kind, at.front());
            throw;
        }
        m_bulk_wrong = wrong.load();
    }
    void take_back_bulk(BULK kind, size_t base);
    void close_bulk(BULK kind, const std::vector<size_t>& at);
    // Why a node on port `port_index` of path `path` cannot be made; empty when it can.
    std::string node_problem(uint32_t path, uint32_t port_index) const;
    std::vector<size_t> m_bulk_sizes;
    size_t m_bulk_wrong = ~size_t(0);

    // Whole-device checks of `finalize`.
    void check_cycles() const;
    void check_paths() const;
    void check_inst_port_nets() const;
    void check_unfolded_size() const;
    std::string path_name(uint32_t path) const;

    bool m_finalized = false;
    uint64_t m_max_instances = DEFAULT_MAX_INSTANCES;
    KOVA_DB_TABLES m_t;
    std::vector<std::pair<uint32_t, uint32_t>> m_equivalences;
    std::unordered_map<std::string, uint32_t> m_module_index; // view type and name -> module
    std::vector<bool> m_port_has_wire_type;                   // by port, grown on demand
};
