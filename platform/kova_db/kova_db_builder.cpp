#include "kova_db/kova_db_builder.h"
#include "kova_db/kova_routing.h"

#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <algorithm>

// The database lives on the heap, so the back pointers to it that the steps store stay valid when
// the returned device is moved.
KOVA_DEVICE KOVA_DB_BUILDER::build(KOVA_DB_TABLES&& tables) {
    KOVA_DEVICE dev;
    dev.db = std::make_unique<KOVA_DB>();
    KOVA_DB_BUILDER builder(tables, *dev.db);
    builder.lay_out_netlist();
    builder.lay_out_traits();
    builder.lay_out_hierarchy();
    builder.lay_out_primitive();
    dev.graph = builder.lay_out_graph();
    return dev;
}

// Modules come before ports, ports before instances and instances before nets, because each loop
// links to objects the earlier loops filled in. In particular, an instance's ports copy their port
// pointers from the master's finished port list.
void KOVA_DB_BUILDER::lay_out_netlist() {
    KOVA_DB& db = m_db;
    uint32_t num_groups = 0;
    // Group numbers are used as indexes, so the count is the highest number plus one: groups 0 and
    // 2 give three slots, with slot 1 left empty. No modules gives no slots.
    for (const auto& m : m_t.modules)
        num_groups = std::max(num_groups, m.group + 1);
    db.m_groups.m_members.assign(num_groups, {});
    db.m_groups.m_traits.assign(num_groups, 0);

    // Every array is sized once, so the objects never move.
    db.m_modules.resize(m_t.modules.size());
    db.m_ports.resize(m_t.ports.size());
    db.m_instances.resize(m_t.insts.size());
    db.m_nets.resize(m_t.nets.size());
    size_t num_inst_ports = 0;
    // An instance has one inst port for each port of its master, so two instances of a three-port
    // module add six.
    for (const auto& d : m_t.insts)
        num_inst_ports += m_t.modules[d.master].ports.size();
    db.m_inst_ports.resize(num_inst_ports);
    // Instances keep pointers into this array, so the full capacity is reserved before the first
    // push; a reallocation after they are linked would leave those pointers dangling.
    db.m_headers.reserve(m_t.headers.size());
    for (const auto& h : m_t.headers)
        db.m_headers.push_back({h});

    for (uint32_t k = 0; k < m_t.modules.size(); ++k) {
        const auto& d = m_t.modules[k];
        KOVA_MODULE& m = db.m_modules[k];
        m.m_db = &db;
        m.m_id = k;
        m.m_view_type = d.view;
        m.m_traits = d.traits;
        m.m_defined = d.defined;
        m.m_group = d.group;
        m.m_name = d.name;
        db.m_groups.m_members[d.group].push_back(&m);
        // The group's mask is the union of its members' masks: members with 0b01 and 0b10 give
        // 0b11, so one member with a trait is enough for the group to have it.
        db.m_groups.m_traits[d.group] |= d.traits;
        db.m_module_ptrs.push_back(&m);
        if (d.defined)
            db.m_defined_module_ptrs.push_back(&m);
    }
    for (uint32_t k = 0; k < m_t.ports.size(); ++k) {
        const auto& d = m_t.ports[k];
        KOVA_PORT& p = db.m_ports[k];
        p.m_db = &db;
        p.m_id = k;
        p.m_index = d.index;
        p.m_dir = d.dir;
        p.m_blc_re_index = d.re_index;
        p.m_parent = &db.m_modules[d.module];
        p.m_name = d.name;
        // Ports are appended in id order, and the instance loop below pairs slot pi with entry pi
        // of this list. A module's ports must therefore be stored in index order.
        p.m_parent->m_ports.push_back(&p);
    }
    uint32_t next_ip = 0;
    for (uint32_t k = 0; k < m_t.insts.size(); ++k) {
        const auto& d = m_t.insts[k];
        KOVA_INSTANCE& i = db.m_instances[k];
        i.m_db = &db;
        i.m_id = k;
        i.m_orientation = d.o;
        i.m_module = &db.m_modules[d.master];
        i.m_parent = &db.m_modules[d.parent];
        i.m_location = d.loc;
        i.m_header = d.header >= 0 ? &db.m_headers[d.header] : nullptr;
        i.m_name = d.name;
        // Each instance owns a consecutive block of the shared array: if the first has three ports
        // it takes ids 0 to 2 and the next starts at 3. The address is formed from data() because
        // a master without ports may leave next_ip equal to the array's size.
        i.m_inst_ports = db.m_inst_ports.data() + next_ip;
        i.m_num_inst_ports = static_cast<uint32_t>(m_t.modules[d.master].ports.size());
        for (uint32_t pi = 0; pi < i.m_num_inst_ports; ++pi) {
            KOVA_INST_PORT& ip = db.m_inst_ports[next_ip];
            ip.m_db = &db;
            ip.m_id = next_ip;
            ip.m_inst = &i;
            ip.m_port = i.m_module->m_ports[pi];
            ++next_ip;
        }
        i.m_parent->m_instances.push_back(&i);
    }
    for (uint32_t k = 0; k < m_t.nets.size(); ++k) {
        const auto& d = m_t.nets[k];
        KOVA_NET& n = db.m_nets[k];
        n.m_id = k;
        n.m_parent = &db.m_modules[d.module];
        n.m_name = d.name;
        n.m_parent->m_nets.push_back(&n);
        for (uint32_t p : d.ports) {
            n.m_ports.push_back(&db.m_ports[p]);
            db.m_ports[p].m_net = &n;
        }
        for (auto [ii, pi] : d.inst_ports) {
            KOVA_INST_PORT* ip = db.m_instances[ii].get_inst_port_by_index(pi);
            KOVA_ASSERT_MSG(!ip->m_net, "inst port %s is on two nets", ip->get_name());
            ip->m_net = &n;
            n.m_inst_ports.push_back(ip);
        }
    }
    for (uint32_t t : m_t.tops)
        db.m_top_modules[m_t.modules[t].view] = &db.m_modules[t];
    db.m_db_type = m_t.db_type;
}

void KOVA_DB_BUILDER::lay_out_traits() {
    KOVA_DB& db = m_db;
    for (int owner = 0; owner < 4; ++owner) {
        const auto o = static_cast<KOVA_TRAIT_OWNER>(owner);
        for (auto& [name, t] : m_t.traits[owner]) {
            if (t.kind == KOVA_DB_TABLES::TRAIT_BOOL) {
                auto* tr =
                    db.find_or_create_trait<KOVA_BOOL_TRAIT>(o, name, t.dflt_i != 0, "", "", "");
                // Values are reduced to 0 or 1, so a table value of 5 is stored as 1.
                for (auto [id, v] : t.i)
                    tr->set(id, v ? 1 : 0);
            } else if (t.kind == KOVA_DB_TABLES::TRAIT_INT) {
                auto* tr = db.find_or_create_trait<KOVA_INT_TRAIT>(o, name, t.dflt_i, "", "", "");
                for (auto [id, v] : t.i)
                    tr->set(id, v);
            } else {
                auto* tr =
                    db.find_or_create_trait<KOVA_STRING_TRAIT>(o, name, t.dflt_s, "", "", "");
                for (auto& [id, v] : t.s)
                    tr->set(id, v);
            }
        }
    }
    // These rows name an inst port by instance and port index, and the id is looked up here. They
    // come after the loop above because the lookup doesn't create a trait: one that is absent or
    // isn't a string trait fails the assertion.
    for (const auto& s : m_t.inst_port_strings) {
        auto* tr = db.find_typed_trait<KOVA_STRING_TRAIT>(KOVA_TRAIT_OWNER::INST_PORT, s.trait);
        KOVA_ASSERT(tr != nullptr);
        tr->set(db.m_instances[s.inst].get_inst_port_by_index(s.port_index)->get_id(), s.value);
    }
}

void KOVA_DB_BUILDER::lay_out_hierarchy() {
    KOVA_DB& db = m_db;
    KOVA_DB_OCCURRENCE_TABLE& occurrences = db.m_occurrences;
    // Path p becomes occurrence p: the records are written in path order (a parent path comes
    // before its children) and the builder's index of the paths becomes the table's.
    KOVA_ASSERT(m_t.path_index.size() + 1 == m_t.paths.size());
    // Path 0 is the top and has no instance, so records start at 1. Writing in path order means a
    // parent's depth and IP root are final before a child reads them.
    for (uint32_t p = 1; p < m_t.paths.size(); ++p) {
        const auto& pd = m_t.paths[p];
        KOVA_DB_OCCURRENCE_RECORD& o = occurrences.append(p);
        const KOVA_DB_OCCURRENCE_RECORD& up = occurrences.get(pd.parent);
        const uint32_t depth = pd.parent ? up.depth() + 1 : 1;
        KOVA_ASSERT_MSG(depth <= KOVA_DB_OCCURRENCE_RECORD::MAX_DEPTH, "Occurrence deeper than %u",
                        KOVA_DB_OCCURRENCE_RECORD::MAX_DEPTH);
        o.parent = pd.parent;
        o.inst = pd.inst;
        // This assigns the whole field, so the placement statuses are applied only after this
        // loop.
        o.depth_status = depth;
        o.attributes = -1;
        // The outermost IP root wins. If path 1 has the trait and its child path 2 has it too,
        // both get root 1; a path with no such instance at or above it gets 0.
        if (pd.parent && up.ip_root)
            o.ip_root = up.ip_root;
        else if (db.m_instances[pd.inst].get_module()->group_has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
            o.ip_root = p;
        else
            o.ip_root = 0;
    }
    occurrences.m_index = std::move(m_t.path_index);
    occurrences.m_index.drop_retired();
    // The count includes the top. It is stored with release order after the records and the index
    // are complete, so a thread that loads it with acquire order and sees this value also sees
    // them.
    occurrences.m_size.store(static_cast<uint32_t>(m_t.paths.size()), std::memory_order_release);

    KOVA_LEGACY_API& legacy = *db.m_legacy;
    legacy.m_nx = m_t.nx;
    legacy.m_ny = m_t.ny;
    legacy.m_extents.assign(m_t.modules.size(), {0, 0});
    for (auto& [m, e] : m_t.extents)
        legacy.m_extents[m] = e;
    legacy.m_attributes.reserve(m_t.attributes.size());
    for (const auto& a : m_t.attributes) {
        KOVA_DB_OCCURRENCE_RECORD& o = occurrences.get_mut(a.path);
        // A negative index means the occurrence has no attributes yet. Further rows for the same
        // path reuse its slot, and the last row's values stay.
        if (o.attributes < 0) {
            o.attributes = static_cast<int32_t>(legacy.m_attributes.size());
            legacy.m_attributes.emplace_back();
        }
        KOVA_UNFOLDED_INSTANCE_ATTRIBUTES& attr = legacy.m_attributes[o.attributes];
        attr.m_bcol = a.bcol;
        attr.m_brow = a.brow;
        attr.m_spare_row = a.spare;
        attr.m_unrepairable_row = a.unrep;
    }
    for (auto [p, s] : m_t.placement)
        occurrences.get_mut(p).set_placement_status(s);
    db.compute_ip_roots();
}

// Without a primitive the URG pointer stays null, which is how the database reports that the
// device has none.
void KOVA_DB_BUILDER::lay_out_primitive() {
    if (!m_t.has_primitive)
        return;
    KOVA_DB& db = m_db;
    db.m_urg = std::make_unique<KOVA_ROUTING::GRAPH>(&db);
    auto prim = std::make_unique<KOVA_ROUTING_PRIMITIVE>();
    prim->m_rank = m_t.rank;
    prim->m_skip_path_pattern = m_t.skip_pattern;
    for (const auto& w : m_t.wire_types)
        prim->m_wire_types.push_back(std::make_unique<KOVA_WIRE_TYPE>(w));
    // These arrays are indexed by port id over the whole database. Null or 0 means unset, which
    // the inheritance tests below rely on.
    prim->m_port_wire_type.assign(m_t.ports.size(), nullptr);
    prim->m_port_hipi.assign(m_t.ports.size(), 0);
    prim->m_port_insert.assign(m_t.ports.size(), 0);
    // An attachment holds for the port itself and for the port of the same index on every
    // equivalent module; a port's own attachment wins over one it inherits.
    auto for_equivalent_ports = [&](uint32_t p, auto&& f) {
        KOVA_PORT* port = &db.m_ports[p];
        f(port, true);
        for (KOVA_MODULE* e : db.m_groups.get_members(port->get_parent()->m_group))
            if (e != port->get_parent())
                if (KOVA_PORT* q = e->get_port_by_index(port->get_index()))
                    f(q, false);
    };
    for (auto [p, w] : m_t.wire_attach) {
        const KOVA_WIRE_TYPE* wt = prim->m_wire_types[w].get();
        prim->m_wire_type_entries.push_back({{db.m_ports[p].get_parent(), &db.m_ports[p]}, wt});
        for_equivalent_ports(p, [&](KOVA_PORT* q, bool own) {
            // For equivalent ports P and Q with rows P to w0 and then Q to w1, the first row sets
            // both to w0 and the second changes only Q, since P is already set. The reverse row
            // order ends the same.
            if (own || !prim->m_port_wire_type[q->get_id()])
                prim->m_port_wire_type[q->get_id()] = wt;
        });
    }
    // The type is copied into h because a structured binding can't be captured by a lambda before
    // C++20.
    for (const auto& [p, hipi_type] : m_t.hipi)
        for_equivalent_ports(p, [&, h = hipi_type](KOVA_PORT* q, bool own) {
            if (own || !prim->m_port_hipi[q->get_id()])
                prim->m_port_hipi[q->get_id()] = h;
        });
    for (uint32_t p : m_t.inserts)
        for_equivalent_ports(p, [&](KOVA_PORT* q, bool) { prim->m_port_insert[q->get_id()] = 1; });
    for (const auto& md : m_t.muxes) {
        auto mux = std::make_unique<KOVA_ROUTING_MUX>();
        mux->m_module = &db.m_modules[md.module];
        mux->m_always_skip = md.always_skip;
        mux->m_flags = md.flags;
        for (uint32_t e : md.exceptions)
            mux->m_skip_exceptions.push_back(&db.m_instances[e]);
        for (auto [in, out] : md.arcs) {
            // The primitive owns the arcs of all muxes, while a mux and its arcs point at each
            // other with raw pointers. Moving the mux's unique_ptr below doesn't move the mux
            // itself, so the arcs' pointers hold.
            prim->m_arcs.push_back(
                std::make_unique<KOVA_ROUTING_ARC>(&db.m_ports[in], &db.m_ports[out], mux.get()));
            mux->m_arcs.push_back(prim->m_arcs.back().get());
            prim->m_arc_ptrs.push_back(prim->m_arcs.back().get());
        }
        prim->m_mux_ptrs.push_back(mux.get());
        prim->m_muxes.push_back(std::move(mux));
    }
    db.m_urg->m_primitive = std::move(prim);
}

// The graph's node and edge arrays from the tables, in parallel where the edges allow it.
//
// A node's fan-out is its edges in the order they were added: a stable counting sort of the
// edges by source. The nodes are cut into fixed ranges of GRAPH_RANGE nodes and the edges into
// fixed chunks of GRAPH_CHUNK edges; one task owns a range and reads, in order, every chunk
// whose sources (from its least to its greatest) reach into the range, taking the edges of its
// own nodes. It counts them first, so that each node's first edge follows from prefix sums
// (within the range, then over the ranges), then places them: the node array and the edge
// array are written once, each element by the task that owns it, and each array's pages are
// first touched by the tasks that fill them. Builders add the edges of a part of the device
// together, so a chunk reaches few ranges; when the chunks reach many (edges added in no
// order of source), so that reading them range by range would cost more than a few passes
// over all edges, the same sort runs on one thread. Either way the arrays are the same.
namespace {

constexpr size_t GRAPH_RANGE = size_t(1) << 16; // nodes
constexpr size_t GRAPH_CHUNK = size_t(1) << 14; // edges
constexpr size_t GRAPH_PASSES = 4;              // most reads of the edges, over their number

struct EDGE_CHUNK {
    uint32_t least, greatest; // sources; least > greatest for a chunk without edges
};

} // namespace

std::unique_ptr<KOVA_ROUTING_BUILDER_GRAPH> KOVA_DB_BUILDER::lay_out_graph() {
    const KOVA_DB& db = m_db;
    auto graph = std::make_unique<KOVA_ROUTING_BUILDER_GRAPH>(&db);
    KOVA_ROUTING_BUILDER_GRAPH& g = *graph;
    const size_t n = m_t.nodes.size();
    const size_t num_edges = m_t.edges.size();
    KOVA_ASSERT_MSG(n < KOVA_ROUTING_BUILDER_EDGE::MAX_NODES, "Too many graph nodes: %u", n);
    KOVA_ASSERT_MSG(num_edges < (1ull << 32), "Too many graph edges: %u", num_edges);
    g.m_inst_ports = db.m_inst_ports.empty() ? nullptr : db.get_inst_port(0);
    const KOVA_DB_TABLES::EDGE* staged = m_t.edges.data();

    // The sources each chunk of edges reaches.
    const size_t num_chunks = (num_edges + GRAPH_CHUNK - 1) / GRAPH_CHUNK;
    std::vector<EDGE_CHUNK> chunks(num_chunks);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_chunks, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                               for (size_t c = r.begin(); c != r.end(); ++c) {
                                   uint32_t least = ~0u, greatest = 0;
                                   const size_t end = std::min(num_edges, (c + 1) * GRAPH_CHUNK);
                                   for (size_t k = c * GRAPH_CHUNK; k < end; ++k) {
                                       least = std::min(least, staged[k].from);
                                       greatest = std::max(greatest, staged[k].from);
                                   }
                                   chunks[c] = {least, greatest};
                               }
                           });
    // The chunks each range of nodes reads, in order, and what reading them costs.
    const size_t num_ranges = std::max<size_t>(1, (n + GRAPH_RANGE - 1) / GRAPH_RANGE);
    std::vector<std::vector<uint32_t>> reads(num_ranges);
    size_t cost = 0;
    for (size_t c = 0; c < num_chunks && cost <= GRAPH_PASSES * num_edges; ++c) {
        if (chunks[c].least > chunks[c].greatest)
            continue;
        const size_t size = std::min(num_edges, (c + 1) * GRAPH_CHUNK) - c * GRAPH_CHUNK;
        for (size_t r = chunks[c].least / GRAPH_RANGE; r <= chunks[c].greatest / GRAPH_RANGE; ++r) {
            reads[r].push_back(static_cast<uint32_t>(c));
            cost += size;
        }
    }
    const bool parallel = cost <= GRAPH_PASSES * num_edges;
    const size_t ranges = parallel ? num_ranges : 1;
    const size_t range_nodes = parallel ? GRAPH_RANGE : std::max<size_t>(n, 1);
    if (!parallel) {
        reads.assign(1, {});
        for (size_t c = 0; c < num_chunks; ++c)
            reads[0].push_back(static_cast<uint32_t>(c));
    }
    auto for_each_range = [&](auto&& body) {
        KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, ranges, 1),
                               [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                                   for (size_t k = r.begin(); k != r.end(); ++k)
                                       body(k, k * range_nodes, std::min(n, (k + 1) * range_nodes));
                               });
    };

    // The nodes, each holding its fan-out count for now.
    g.m_nodes.resize(n + 1);
    KOVA_ROUTING_BUILDER_NODE* nodes = g.m_nodes.data();
    std::vector<uint64_t> range_edges(ranges, 0);
    for_each_range([&](size_t r, size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
            const auto& nd = m_t.nodes[k];
            KOVA_ROUTING_BUILDER_NODE* node = ::new (nodes + k) KOVA_ROUTING_BUILDER_NODE();
            node->m_inst_port = db.m_instances[m_t.paths[nd.path].inst]
                                    .get_inst_port_by_index(nd.port_index)
                                    ->get_id();
            node->m_occ = nd.path;
            node->m_first_edge = 0;
            node->m_direction_flags =
                static_cast<uint8_t>(nd.flags << KOVA_ROUTING_BUILDER_NODE::FLAG_SHIFT);
        }
        for (uint32_t c : reads[r]) {
            const size_t last = std::min(num_edges, (size_t(c) + 1) * GRAPH_CHUNK);
            for (size_t k = size_t(c) * GRAPH_CHUNK; k < last; ++k)
                if (const size_t from = staged[k].from; from >= begin && from < end)
                    ++nodes[from].m_first_edge;
        }
        uint64_t total = 0;
        for (size_t k = begin; k < end; ++k)
            total += nodes[k].m_first_edge;
        range_edges[r] = total;
    });
    // Each node's first edge set past its last one; the sentinel node after the last node holds
    // the total.
    std::vector<uint64_t> range_begin(ranges + 1, 0);
    for (size_t r = 0; r < ranges; ++r)
        range_begin[r + 1] = range_begin[r] + range_edges[r];
    KOVA_ASSERT(range_begin[ranges] == num_edges);
    for_each_range([&](size_t r, size_t begin, size_t end) {
        uint64_t at = range_begin[r];
        for (size_t k = begin; k < end; ++k) {
            at += nodes[k].m_first_edge;
            nodes[k].m_first_edge = static_cast<uint32_t>(at);
        }
    });
    KOVA_ROUTING_BUILDER_NODE* sentinel = ::new (nodes + n) KOVA_ROUTING_BUILDER_NODE();
    sentinel->m_first_edge = static_cast<uint32_t>(num_edges);
    decltype(m_t.nodes)().swap(m_t.nodes);
    decltype(m_t.paths)().swap(m_t.paths);

    // The edges, placed from the last to the first, each at its source's first edge, moved
    // back one: so every node ends at its first edge, its fan-out in the order it was added.
    g.m_edges.resize(num_edges);
    KOVA_ROUTING_BUILDER_EDGE* edges = g.m_edges.data();
    for_each_range([&](size_t r, size_t begin, size_t end) {
        for (size_t i = reads[r].size(); i-- > 0;) {
            const size_t c = reads[r][i];
            for (size_t k = std::min(num_edges, (c + 1) * GRAPH_CHUNK); k-- > c * GRAPH_CHUNK;)
                if (const size_t from = staged[k].from; from >= begin && from < end)
                    edges[--nodes[from].m_first_edge] = staged[k].edge;
        }
    });
    decltype(m_t.edges)().swap(m_t.edges);
    g.publish_nodes();
    return graph;
}
