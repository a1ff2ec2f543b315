// Edge information: construction, queries and debug dumps; the recorders, the policies'
// connectivity builders and the builder that runs the traces.
#include "kova_crg/kova_crg_edge_info.h"

#include "kova_crg_edge_info_policies.h"

#include "kova_db/kova_routing.h"
#include "kova_report/kova_report.h"
#include "kova_route/kova_route.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>

// ---------------------------------------------------------------------------------------
// Recorders

namespace KOVA_CRG_EDGE_INFO_RECORDERS {

// Works depth first: the passage itself is appended first, then each edge of the path recorded
// between src and dest is expanded one level deeper. On entry, `path` must end with the instance
// whose module owns src and dest. On return it is as it was, so a caller can go on using it.
void expand_mux_edge(const KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_PORT* src,
                     const KOVA_PORT* dest, std::vector<const KOVA_INSTANCE*>& path,
                     std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>& out) {
    // A module without a unique timing view adds nothing to `out`, neither the passage nor
    // anything inside it.
    const KOVA_MODULE* e = src->get_parent()->get_unique_equivalent_module(KOVA_VIEW_TYPE::TIMING);
    if (!e)
        return;
    KOVA_ASSERT_MSG(src->get_parent() == dest->get_parent(), "Ports weren't on the same module");
    // The pointer stays good through the recursion below because the table is only read here;
    // record_mux_path inserts its own entry after its walk has ended.
    const std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>* inner =
        data.m_mux_input_data.find(KOVA_CRG_PORT_PAIR(src, dest));
    // A recorded path is expanded when the timing view has instances of its own. With a timing
    // view that has none, the passage is treated as a leaf, even if a path is recorded for it.
    if (inner && e->get_num_instances() > 0) {
        out.emplace_back(path, src, dest);
        for (const KOVA_CRG_PATH_TO_PORT_EDGE& x : *inner) {
            const size_t before = path.size();
            // The paths of recorded edges are relative to the module they were recorded for, so
            // they are appended to the instance path reached so far. With `path` at A and an inner
            // edge at B/C, the recursion sees A/B/C, and the resize brings back A for the next
            // edge.
            path.insert(path.end(), x.inst_path.begin(), x.inst_path.end());
            expand_mux_edge(data, x.src_port, x.dest_port, path, out);
            path.resize(before);
        }
        return;
    }
    // At a leaf the signal has to enter through src, so a pure output there means that the walk
    // paired the two ports the wrong way round. Bidirectional ports pass this test.
    KOVA_ASSERT_MSG(!src->is_output(), "%s (%s) --> %s (%s). Source was not an input",
                    src->get_name(), src->get_parent()->get_base_name(), dest->get_name(),
                    dest->get_parent()->get_base_name());
    out.emplace_back(path, src, dest);
}

// Turns one finished trace into an entry of the mux input table. Since the nodes come from the
// destination back, the edges of the passages are stored in that order too: the instance nearest
// the destination comes first, each followed by its inner edges.
bool record_mux_path(KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_CRG_TRACE_VIEW& v) {
    const KOVA_PORT* end_port = v.get_dest().port;
    KOVA_ASSERT_MSG(end_port != nullptr, "Last node in mux path wasn't a valid port");
    std::vector<KOVA_CRG_PATH_TO_PORT_EDGE> edges;
    std::vector<const KOVA_INSTANCE*> path;
    const KOVA_PORT* start = nullptr;
    KOVA_ROUTE::TRACE_PATH_NODE prev;
    v.for_each_node([&](const KOVA_ROUTE::TRACE_PATH_NODE& n) {
        if (n.port) {
            // Overwritten at each module port met, so after the walk it holds the port farthest
            // from the destination, which is where the path starts. Clearing `prev` keeps instance
            // ports on the two sides of a module port from being paired.
            start = n.port;
            prev = {};
            return;
        }
        // Walking from the destination back: the signal entered the instance at n and left
        // it at prev.
        if (prev.inst_port && prev.inst_port->get_inst() == n.inst_port->get_inst()) {
            // Two neighbouring nodes on the same instance are a passage through it, while a change
            // of instance is a net between two. Each passage starts a fresh one-element path, as
            // expand_mux_edge expects its instance at the end.
            path.assign(1, n.inst_port->get_inst());
            expand_mux_edge(data, n.inst_port->get_port(), prev.inst_port->get_port(), path,
                            edges);
        }
        prev = n;
    });
    const KOVA_PORT* src = start;
    const KOVA_PORT* dest = end_port;
    KOVA_ASSERT_MSG(src->get_parent() == dest->get_parent(), "Ports weren't on the same module");
    const KOVA_CRG_PORT_PAIR key(src, dest);
    // The first path with edges wins for a port pair. A path that passes no instance leaves no
    // entry, so it does not block a later path between the same ports that does.
    if (!edges.empty() && !data.m_mux_input_data.contains(key))
        data.m_mux_input_data[key] = std::move(edges);
    return false;
}

// Picks out of a trace the instances that lie inside one another, innermost first. Say c lies in
// module B, b is an instance of B in module A, and a is an instance of A: the input c, d, b, a,
// with d a neighbour of c, gives c, b, a. The input must not be empty, and its first instance
// decides which branch of the hierarchy is followed.
std::vector<KOVA_INSTANCE*> hierarchy_chain(const std::vector<KOVA_INSTANCE*>& inst_range) {
    KOVA_ASSERT(!inst_range.empty());
    std::vector<KOVA_INSTANCE*> chain{inst_range.front()};
    for (KOVA_INSTANCE* i : inst_range)
        if (i->get_module() == chain.back()->get_parent())
            chain.push_back(i);
    return chain;
}

namespace {
// Lists the instance of each instance port on the path, from the destination back. Repeats are
// kept: a path that goes into and out of one instance and ends at a second gives three entries,
// and record_timing_molecule uses that count as the path's length.
std::vector<KOVA_INSTANCE*> path_instances(const KOVA_CRG_TRACE_VIEW& v) {
    std::vector<KOVA_INSTANCE*> insts;
    v.for_each_node([&](const KOVA_ROUTE::TRACE_PATH_NODE& n) {
        if (n.inst_port)
            insts.push_back(n.inst_port->get_inst());
    });
    return insts;
}
} // namespace

// Records one mux port reached from a molecule port, in both directions: mux port to the set of
// molecule ports, and molecule port to its list of mux ports. The set drops repeats, while the
// list takes one entry for each call.
bool record_timing_molecule(
    KOVA_CRG_EDGE_INFO_DATA& data, TM_LENGTHS& lengths,
    std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>>& list_lengths,
    const KOVA_PORT* start_port, const KOVA_CRG_TRACE_VIEW& v) {
    const std::vector<KOVA_INSTANCE*> insts = path_instances(v);
    KOVA_CRG_INST_PATH_PORT key;
    key.inst_path = hierarchy_chain(insts);
    // The chain begins at the destination's instance and climbs, but table keys hold the outermost
    // instance first, which is the order in which walk_levels builds its lookup keys.
    std::reverse(key.inst_path.begin(), key.inst_path.end());
    key.port = v.get_dest().inst_port->get_port();
    data.m_mux_port_to_timing_molecule_ports[key].insert(start_port);
    // The first length seen for a key stays: try_emplace leaves an existing entry alone. If a mux
    // port was first reached with length 3 and later with 5, the later record is also sorted in
    // with 3.
    const uint64_t length = lengths.m_path_lengths.try_emplace(key, insts.size()).first->second;
    // After every record that is not longer: ascending length, equal lengths in arrival order.
    std::vector<KOVA_CRG_INST_PATH_PORT>& list = data.m_timing_molecule_port_to_mux_ports[start_port];
    std::vector<uint64_t>& lens = list_lengths[start_port];
    // For stored lengths 2, 3, 3, 5 and a new length 3, upper_bound gives index 3, so the new
    // record lands behind the two equal ones and before the 5.
    const size_t at =
        static_cast<size_t>(std::upper_bound(lens.begin(), lens.end(), length) - lens.begin());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(key));
    // The two vectors run in parallel: entry k of `lens` is the length of entry k of `list`. Both
    // must be inserted at the same index, or later searches would place records wrongly.
    lens.insert(lens.begin() + static_cast<std::ptrdiff_t>(at), length);
    // Unlike the other two recorders this one answers true, so that exploration goes on past the
    // mux port and can reach further ones.
    return true;
}

// Files the IP-root port a trace has reached under the arc port it started from. The key's path is
// that of the start port, whereas record_timing_molecule builds its key from the destination.
bool record_top_level(KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_PORT* start_port,
                      const KOVA_CRG_TRACE_VIEW& v) {
    std::vector<KOVA_INSTANCE*> insts = path_instances(v);
    // Start and destination were joined without passing an instance, so there is no instance path
    // to make a key from. Leaving here also keeps hierarchy_chain from asserting on an empty list.
    if (insts.empty())
        return false;
    // The two reversals do different jobs. This one puts the instance nearest the start port
    // first, so that the chain climbs from there; the one below turns the finished chain to
    // outermost first for the key.
    std::reverse(insts.begin(), insts.end());
    KOVA_CRG_INST_PATH_PORT key;
    key.inst_path = hierarchy_chain(insts);
    std::reverse(key.inst_path.begin(), key.inst_path.end());
    key.port = start_port;
    data.m_mux_port_to_ip_root_ports[key].insert(v.get_dest().port);
    return false;
}

} // namespace KOVA_CRG_EDGE_INFO_RECORDERS

// ---------------------------------------------------------------------------------------
// Policies' connectivity builders

void KOVA_CRG_MUX_PATH_POLICY::build_module_connectivity(const KOVA_MODULE* m, const KOVA_PORT* p,
                                                         std::vector<const KOVA_PORT*>& out) const {
    // Paths run from inputs to outputs, so nothing leads on from a pure output.
    if (p->is_output())
        return;
    // Declared arcs take precedence over both the module's contents and the fallback below.
    if (const std::vector<const KOVA_PORT*>* outs = m_arc_fanout->find(p)) {
        out = *outs;
        return;
    }
    // A defined module without arcs from p gets no list. An undefined one has no contents to
    // follow, so p is taken to reach each port that is not a pure input.
    if (m->is_defined())
        return;
    for (const KOVA_PORT* q : m->iter_ports())
        if (q != p && !q->is_input())
            out.push_back(q);
}

// The skip-path pattern stays empty when there is no database, graph or routing primitive;
// is_mux_instance_port then accepts mux instances whatever their name. The cache may be null, as
// it is for the timing-molecule policies.
KOVA_CRG_ARC_TRACE_POLICY::KOVA_CRG_ARC_TRACE_POLICY(const KOVA_DB* db,
                                                     KOVA_CRG_EDGE_INFO_DATA* data,
                                                     const KOVA_CRG_EDGE_MODULE_SET* mux_modules,
                                                     const KOVA_CRG_EDGE_MODULE_SET* all_mux_modules,
                                                     const KOVA_CRG_EDGE_ARC_MAP* arc_map,
                                                     const KOVA_DB_ROUTING_PRIMITIVE_CACHE* cache)
    : m_db(db), m_data(data), m_mux_modules(mux_modules), m_all_mux_modules(all_mux_modules),
      m_arc_map(arc_map), m_cache(cache) {
    const KOVA_ROUTING::GRAPH* g = db ? db->get_routing_template_graph() : nullptr;
    const KOVA_ROUTING_PRIMITIVE* prim = g ? g->find_routing_primitive() : nullptr;
    if (prim)
        m_skip_path_pattern = prim->get_non_template_mux_skip_path_inst_name_pattern();
}

// For a module with inputs a and b and one output o, the port a gives {o} and o gives {a, b}. This
// lets the forward and the backward molecule policy share one routine.
void KOVA_CRG_ARC_TRACE_POLICY::single_output_list(const KOVA_MODULE* m, const KOVA_PORT* p,
                                                   std::vector<const KOVA_PORT*>& out) const {
    const KOVA_PORT* o = nullptr;
    for (const KOVA_PORT* q : m->iter_ports())
        if (!q->is_input()) {
            if (o)
                return; // several outputs: no list
            o = q;
        }
    if (!o)
        return;
    if (p->is_input()) {
        out.push_back(o);
        return;
    }
    // Here p is not an input, and the loop above found a single such port, so p is o itself and
    // the list holds the inputs.
    for (const KOVA_PORT* q : m->iter_ports())
        if (q != p)
            out.push_back(q);
}

// Matches p against both ends of each arc, so the same routine serves fan-in and fan-out. The
// calling policy rules out the wrong direction first: fan-out does not ask for outputs, and fan-in
// does not ask for inputs.
void KOVA_CRG_ARC_TRACE_POLICY::flagged_arc_list(const KOVA_MODULE* m, const KOVA_PORT* p,
                                                 std::vector<const KOVA_PORT*>& out) const {
    if (!m_cache)
        return;
    for (const KOVA_ROUTING_MUX* mux : m_cache->iter_routing_muxes(m)) {
        if (!(mux->get_flags() & 1u))
            continue;
        for (const KOVA_ROUTING_ARC* arc : mux->iter_routing_arcs()) {
            if (arc->get_input() == p)
                out.push_back(arc->get_output());
            else if (arc->get_output() == p)
                out.push_back(arc->get_input());
        }
    }
}

// Arcs are defined on ports of the module; this carries them over to the ports of one instance.
// The answer tells whether some mux names the instance, not whether an arc was added: it is true
// with `out` unchanged when the naming muxes all have flag bit 0 set.
bool KOVA_CRG_ARC_TRACE_POLICY::skip_exception_arcs(const KOVA_INSTANCE* inst,
                                                    KOVA_CRG_INST_PORT_CONNECTIVITY& out) const {
    if (!m_cache)
        return false;
    const std::vector<const KOVA_ROUTING_MUX*>& muxes = m_cache->iter_routing_muxes(inst->get_module());
    // Asked in a loop of its own because a mux with flag bit 0 set counts for the answer although
    // its arcs are left out below.
    bool named = false;
    for (const KOVA_ROUTING_MUX* mux : muxes)
        if (mux->has_skip_exception_instance(inst)) {
            named = true;
            break;
        }
    if (!named)
        return false;
    for (const KOVA_ROUTING_MUX* mux : muxes) {
        if (!mux->has_skip_exception_instance(inst) || (mux->get_flags() & 1u))
            continue;
        for (const KOVA_ROUTING_ARC* arc : mux->iter_routing_arcs()) {
            // Module port and instance port are matched by index. An arc with an end that has no
            // instance port is skipped.
            const KOVA_INST_PORT* from = inst->get_inst_port_by_index(arc->get_input()->get_index());
            const KOVA_INST_PORT* to = inst->get_inst_port_by_index(arc->get_output()->get_index());
            if (from && to)
                out[from].push_back(to);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The builder

KOVA_CRG_EDGE_INFO_BUILDER::KOVA_CRG_EDGE_INFO_BUILDER(const KOVA_DB* db,
                                                       KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx)
    : m_data(std::make_unique<KOVA_CRG_EDGE_INFO_DATA>()),
      m_mux_modules(db->get_num_modules()), m_all_mux_modules(db->get_num_modules()),
      m_nested_mux_modules(db->get_num_modules()), m_leaf_mux_modules(db->get_num_modules()),
      m_timing_molecule_modules(db->get_num_modules()),
      m_mux_holder_modules(db->get_num_modules()), m_arc_fanout(db->get_num_ports()),
      m_arc_fanin(db->get_num_ports()), m_db(db), m_routing_primitive_cache(db),
      m_debug_ctx(debug_ctx) {}

// Answers whether m is a mux module or has one somewhere below it, and remembers positive answers
// in the nested set. Negative answers are not kept, so such modules are searched again at each
// call.
bool KOVA_CRG_EDGE_INFO_BUILDER::contains_mux(const KOVA_MODULE* m) {
    if (m_mux_modules.contains(m) || m_nested_mux_modules.contains(m))
        return true;
    // Stops at the first instance that leads to a mux, so modules below later instances may be
    // missing from the nested set. build() can rely on the set for the direct instances of mux
    // modules, since it calls this function on each of them.
    for (const KOVA_INSTANCE* i : m->iter_instances())
        if (contains_mux(i->get_module())) {
            m_nested_mux_modules.insert(m);
            return true;
        }
    return false;
}

// Like contains_mux, but it does not look into modules with a block view and scans a module's
// instances once for a given `visited`. The holder set gets modules with a mux below them; a mux
// module without one inside answers true but is not added.
bool KOVA_CRG_EDGE_INFO_BUILDER::holds_mux(const KOVA_MODULE* m, std::vector<uint8_t>& visited) {
    if (m_mux_holder_modules.contains(m))
        return true;
    if (m->get_num_equivalent_modules(KOVA_VIEW_TYPE::BLOCK) > 0)
        return false;
    // A second visit skips the scan without losing the answer: a module found to hold a mux was
    // put in the holder set and has returned at the top, and the others fall through to the test
    // of the module itself.
    if (!visited[m->get_id()]) {
        visited[m->get_id()] = 1;
        for (const KOVA_INSTANCE* i : m->iter_instances())
            if (holds_mux(i->get_module(), visited)) {
                m_mux_holder_modules.insert(m);
                return true;
            }
    }
    return m_mux_modules.contains(m);
}

// The order matters. The module sets and arc maps come first since the traces read them, the leaf
// set needs the nested set, and the holder set has to be filled before the molecule pass, which
// filters by it.
void KOVA_CRG_EDGE_INFO_BUILDER::build() {
    const KOVA_ROUTING::GRAPH* g = m_db->get_routing_template_graph();
    const KOVA_ROUTING_PRIMITIVE* prim = g ? g->find_routing_primitive() : nullptr;
    if (prim) {
        m_skip_path_pattern = prim->get_non_template_mux_skip_path_inst_name_pattern();
        for (const KOVA_ROUTING_MUX* r : prim->iter_routing_muxes(false)) {
            const KOVA_MODULE* m = r->get_module();
            if (m->get_view_type() != KOVA_VIEW_TYPE::PRIMITIVE)
                continue;
            m_all_mux_modules.insert(m);
            for (const KOVA_ROUTING_ARC* arc : r->iter_routing_arcs()) {
                // Both maps are filled from the same arcs, those of always-skip muxes included.
                // Their keys also decide how a bidirectional port acts: in a policy given the
                // fan-out map it is an input if some arc starts at it, and in one given the fan-in
                // map if some arc ends at it.
                m_arc_fanout[arc->get_input()].push_back(arc->get_output());
                m_arc_fanin[arc->get_output()].push_back(arc->get_input());
            }
            // An always-skip mux does not make its module a mux module, so traces do not take its
            // instances for mux instances. As a leaf, the module is still crossed along its arcs
            // in the mux-path pass.
            if (r->is_always_skip())
                m_leaf_mux_modules.insert(m);
            else
                m_mux_modules.insert(m);
        }
    }
    for (const KOVA_MODULE* m : m_db->iter_modules(false)) {
        if (m->get_view_type() != KOVA_VIEW_TYPE::PRIMITIVE)
            continue;
        // The trait sits on the timing view, but the set collects the primitive view, whose ports
        // the traces start from.
        const KOVA_MODULE* e = m->get_unique_equivalent_module(KOVA_VIEW_TYPE::TIMING);
        if (e && e->has_trait(KOVA_MODULE::TRAIT_TIMING_MOLECULE))
            m_timing_molecule_modules.insert(m);
    }
    // The member list may not grow while it is walked: contains_mux adds only nested modules.
    for (const KOVA_MODULE* m : m_mux_modules.members())
        for (const KOVA_INSTANCE* i : m->iter_instances())
            contains_mux(i->get_module());
    // A mux module is a leaf when none of its direct instances is a mux or has one below. For such
    // modules the mux-path policy uses the arcs as connectivity instead of looking for paths
    // inside.
    for (const KOVA_MODULE* m : m_mux_modules.members()) {
        bool inner = false;
        for (const KOVA_INSTANCE* i : m->iter_instances())
            if (m_mux_modules.contains(i->get_module()) ||
                m_nested_mux_modules.contains(i->get_module())) {
                inner = true;
                break;
            }
        if (!inner)
            m_leaf_mux_modules.insert(m);
    }
    // With a debug context the mux-path and molecule tables stay empty, and the top-level pass
    // runs in mode 0 alone. Queries on an edge information built that way find correspondingly
    // little.
    if (!m_debug_ctx)
        mux_path_pass();
    {
        // Shared by the whole loop, so that a module used in many places has its instances scanned
        // once. It is indexed by module identifier.
        std::vector<uint8_t> visited(m_db->get_num_modules(), 0);
        for (const KOVA_MODULE* m : m_db->iter_modules(false))
            if (m->get_view_type() == KOVA_VIEW_TYPE::PRIMITIVE)
                holds_mux(m, visited);
    }
    if (!m_debug_ctx)
        timing_molecule_pass();
    if (!m_debug_ctx || m_debug_ctx->m_mode == 0)
        top_level_pass();
}

void KOVA_CRG_EDGE_INFO_BUILDER::mux_path_pass() {
    // The first argument is the tracer's own; the others match, in order, the parameters of the
    // policy's constructor. The same holds for the tracers of the two passes below.
    KOVA_CRG_CONNECTIVITY_TRACER<KOVA_CRG_MUX_PATH_POLICY> tracer(m_db, m_data.get(), m_db,
                                                                  &m_leaf_mux_modules, &m_arc_fanout);
    for (const KOVA_CRG_EDGE_ARC_MAP::ENTRY& e : m_arc_fanout.entries())
        if (e.first->get_parent()->get_num_equivalent_modules(KOVA_VIEW_TYPE::BLOCK) == 0)
            tracer.trace_from_port(e.first, 0, false, false, nullptr);
}

void KOVA_CRG_EDGE_INFO_BUILDER::timing_molecule_pass() {
    KOVA_CRG_CONNECTIVITY_TRACER<KOVA_CRG_TM_INPUT_POLICY> in(
        m_db, m_db, m_data.get(), &m_mux_modules, &m_all_mux_modules, &m_arc_fanout,
        &m_list_lengths);
    // The backward trace gets the fan-in map, so a bidirectional port at the output end of an arc
    // acts as an input here. Both tracers share the length lists, which keeps their records in one
    // common order.
    KOVA_CRG_CONNECTIVITY_TRACER<KOVA_CRG_TM_OUTPUT_POLICY> out(
        m_db, m_db, m_data.get(), &m_mux_modules, &m_all_mux_modules, &m_arc_fanin,
        &m_list_lengths);
    for (const KOVA_MODULE* m : m_timing_molecule_modules.members()) {
        // Without a mux below it, a molecule has no mux port to be matched with.
        if (!m_mux_holder_modules.contains(m))
            continue;
        for (const KOVA_PORT* p : m->iter_ports()) {
            // A bidirectional port passes both tests and is traced forwards and backwards.
            if (!p->is_output())
                in.trace_from_port(p, 0, false, false, nullptr);
            if (!p->is_input())
                out.trace_from_port(p, 0, false, false, nullptr);
        }
    }
}

// Links arc ports to IP-root ports with two traces that write to the same table: from arc inputs
// backwards and from arc outputs forwards. With a debug context a single port is traced, and
// nothing happens if that port is not a key of the map in hand.
void KOVA_CRG_EDGE_INFO_BUILDER::top_level_pass() {
    const KOVA_PORT* debug_port = nullptr;
    if (m_debug_ctx)
        debug_port = m_debug_ctx->get_unfolded_inst_port()
                         .get_unfolded_port(KOVA_VIEW_TYPE_RANK{KOVA_VIEW_TYPE::NETLIST})
                         .get_port();
    // Generic in the tracer because the fan-in and fan-out tracers are different types.
    auto pass = [&](auto& tracer, const KOVA_CRG_EDGE_ARC_MAP& keys) {
        for (const KOVA_CRG_EDGE_ARC_MAP::ENTRY& e : keys.entries()) {
            const KOVA_PORT* p = e.first;
            if (!p->get_parent()->is_defined())
                continue;
            if (!m_debug_ctx) {
                tracer.trace_from_port(p, 1, true, false, nullptr);
            } else if (p == debug_port) {
                // The trace consumes its own copy; the caller's context stays as it was.
                KOVA_ROUTE::DETAIL::DEBUG_CTX copy(*m_debug_ctx);
                tracer.trace_from_port(p, 1, true, true, &copy);
            }
        }
    };
    // The two maps trade places: the starts are the keys of the fan-out map, that is arc inputs,
    // while the policy reads the fan-in map. The fan-out tracer below has it the other way round.
    KOVA_CRG_CONNECTIVITY_TRACER<KOVA_CRG_IP_ROOT_FANIN_POLICY> fanin(
        m_db, m_db, m_data.get(), &m_mux_modules, &m_all_mux_modules, &m_arc_fanin,
        &m_routing_primitive_cache);
    pass(fanin, m_arc_fanout);
    KOVA_CRG_CONNECTIVITY_TRACER<KOVA_CRG_IP_ROOT_FANOUT_POLICY> fanout(
        m_db, m_db, m_data.get(), &m_mux_modules, &m_all_mux_modules, &m_arc_fanout,
        &m_routing_primitive_cache);
    pass(fanout, m_arc_fanin);
}

// ---------------------------------------------------------------------------------------
// The edge information

KOVA_CRG_EDGE_INFO::KOVA_CRG_EDGE_INFO(const KOVA_DB* db, KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx)
    : m_db(db) {
    init(debug_ctx);
}

KOVA_CRG_EDGE_INFO::~KOVA_CRG_EDGE_INFO() = default;

// Takes ready-made tables in place of tracing: init() is not run, so what the queries find depends
// on `data` alone.
std::unique_ptr<KOVA_CRG_EDGE_INFO> KOVA_CRG_EDGE_INFO::create_for_test(const KOVA_DB* db,
                                                                        KOVA_CRG_EDGE_INFO_DATA data) {
    std::unique_ptr<KOVA_CRG_EDGE_INFO> info(new KOVA_CRG_EDGE_INFO(db));
    info->m_data = std::make_unique<KOVA_CRG_EDGE_INFO_DATA>(std::move(data));
    return info;
}

void KOVA_CRG_EDGE_INFO::init(KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx) {
    {
        // The inner block ends the builder's life, and with it its sets, maps and lengths, once
        // the tables have been moved out.
        KOVA_CRG_EDGE_INFO_BUILDER builder(m_db, debug_ctx);
        builder.build();
        m_data = builder.take_data();
    }
    // The same condition under which build() runs the top-level pass with a debug context, so the
    // dump shows the trace just made.
    if (debug_ctx && debug_ctx->m_mode == 0)
        debug_dump_top_level_data();
}

// Looks the pair up as ordered (src, dest); swapping the two ports asks for a different entry. The
// range points into the table's own vector and is not a copy.
boost::iterator_range<KOVA_CRG_EDGE_INFO_MUX_PORT_ITER>
KOVA_CRG_EDGE_INFO::iter_mux_inputs(const KOVA_PORT* src, const KOVA_PORT* dest) const {
    KOVA_ASSERT_MSG(src->get_parent() == dest->get_parent(), "Ports weren't on the same module");
    const std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>* edges =
        m_data->m_mux_input_data.find(KOVA_CRG_PORT_PAIR(src, dest));
    // No entry is a normal case, for instance when the path between the ports passes no instance.
    // Both ends are then equal, so a loop over the range does nothing.
    if (!edges)
        return {KOVA_CRG_EDGE_INFO_MUX_PORT_ITER(nullptr, 0),
                KOVA_CRG_EDGE_INFO_MUX_PORT_ITER(nullptr, 0)};
    return {KOVA_CRG_EDGE_INFO_MUX_PORT_ITER(edges->data(), 0),
            KOVA_CRG_EDGE_INFO_MUX_PORT_ITER(edges->data(), edges->size())};
}

namespace {

// Repeats the test with which build() collects the molecule modules, so queries and traces agree
// on what a molecule is. A null module answers false.
bool is_timing_molecule_module(const KOVA_MODULE* m) {
    const KOVA_MODULE* e = m ? m->get_unique_equivalent_module(KOVA_VIEW_TYPE::TIMING) : nullptr;
    return e && e->has_trait(KOVA_MODULE::TRAIT_TIMING_MOLECULE);
}

// Walks the levels above p's module from the innermost outwards; for each level whose key
// (instance path from that level down, p's port) is in the table, calls f(level module, set),
// which answers whether to go on.
template <class TABLE, class F>
void walk_levels(const TABLE& table, const KOVA_UNFOLDED_PORT& p, F&& f) {
    KOVA_UNFOLDED_MODULE u = p.get_parent();
    const std::vector<KOVA_INSTANCE*> path = u.get_unfolding_path();
    KOVA_CRG_INST_PATH_PORT key;
    key.port = p.get_port();
    key.inst_path.reserve(path.size());
    // For an unfolding path a, b, c the keys tried are c, then b/c, then a/b/c. A port of the top
    // module has an empty path, and f is not called at all.
    for (size_t k = path.size(); k-- > 0;) {
        // Moved up before the lookup, so that u is the module in which the first instance of the
        // key's path lies. The ports recorded under the key are to be read at that level.
        u = u.get_unfolded_instance().get_parent();
        key.inst_path.insert(key.inst_path.begin(), path[k]);
        // A level without an entry is passed over and the walk goes on; f alone can end it early.
        if (const KOVA_CRG_PORT_SET* set = table.find(key))
            if (!f(u, *set))
                return;
    }
}

// Whether a port recorded for a level is a port of that level's module (or of a module of
// its equivalence group). A trace that enters an IP root below the level records that IP
// root's port under the level's key; such a port is no port of the level's module, and is not
// an answer there.
bool is_port_of(const KOVA_PORT* port, const KOVA_MODULE* m) {
    const KOVA_MODULE* owner = port->get_parent();
    return owner == m || owner->find_view(m->get_view_type()) == m;
}

} // namespace

// A port that is already on a molecule is its own answer. Otherwise the outermost matching level
// wins, as each match overwrites the one before. The result is a default-constructed port when
// nothing matches.
KOVA_UNFOLDED_PORT KOVA_CRG_EDGE_INFO::find_timing_molecule_port(KOVA_UNFOLDED_PORT p) const {
    KOVA_UNFOLDED_PORT r;
    if (!p.get_port())
        return r;
    if (is_timing_molecule_module(p.get_parent().get_module()))
        return p;
    walk_levels(m_data->m_mux_port_to_timing_molecule_ports, p,
                [&](const KOVA_UNFOLDED_MODULE& u, const KOVA_CRG_PORT_SET& set) {
                    // Several molecule ports at one level give no single answer. The walk ends
                    // there, and a result from a level further in is kept.
                    if (set.size() > 1)
                        return false;
                    // Recorded ports belong to the view that was traced, while u may be another
                    // view of the same module, so the port is carried over by its index.
                    r = u.get_unfolded_port_by_index((*set.begin())->get_index());
                    return true;
                });
    return r;
}

// Returns one port even where several are recorded: the first in the set that belongs to the
// level's module. Levels further out overwrite the result, so the outermost one with a fitting
// port decides.
KOVA_UNFOLDED_PORT KOVA_CRG_EDGE_INFO::find_ip_root_port(KOVA_UNFOLDED_PORT p) const {
    KOVA_UNFOLDED_PORT r;
    if (!p.get_port())
        return r;
    if (p.get_parent().get_module()->has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
        return p;
    walk_levels(m_data->m_mux_port_to_ip_root_ports, p,
                [&](const KOVA_UNFOLDED_MODULE& u, const KOVA_CRG_PORT_SET& set) {
                    for (const KOVA_PORT* q : set)
                        if (is_port_of(q, u.get_module())) {
                            r = u.get_unfolded_port_by_index(q->get_index());
                            break;
                        }
                    return true;
                });
    return r;
}

// Collects what find_ip_root_port chooses from: each fitting port of each level, with the
// innermost level first.
std::vector<KOVA_UNFOLDED_PORT> KOVA_CRG_EDGE_INFO::find_ip_root_ports(KOVA_UNFOLDED_PORT p) const {
    std::vector<KOVA_UNFOLDED_PORT> out;
    if (!p.get_port())
        return out;
    if (p.get_parent().get_module()->has_trait(KOVA_MODULE::TRAIT_IP_ROOT)) {
        out.push_back(p);
        return out;
    }
    walk_levels(m_data->m_mux_port_to_ip_root_ports, p,
                [&](const KOVA_UNFOLDED_MODULE& u, const KOVA_CRG_PORT_SET& set) {
                    for (const KOVA_PORT* q : set)
                        if (is_port_of(q, u.get_module()))
                            out.push_back(u.get_unfolded_port_by_index(q->get_index()));
                    return true;
                });
    return out;
}

boost::iterator_range<KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER>
KOVA_CRG_EDGE_INFO::find_mux_ports_for_timing_molecule_port(KOVA_UNFOLDED_PORT p) const {
    const std::vector<KOVA_CRG_INST_PATH_PORT>* records =
        m_data->m_timing_molecule_port_to_mux_ports.find(p.get_port());
    if (!records)
        return {KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER(), KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER()};
    // The iterators hold this object and an index and look the record up on access, so the edge
    // information must outlive the range. Records come in ascending length as sorted by
    // record_timing_molecule, which puts the closest mux port first.
    return {KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER(this, p, 0),
            KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER(this, p, records->size())};
}

KOVA_UNFOLDED_PORT
KOVA_CRG_EDGE_INFO::dereference_mux_port_iter(const KOVA_CRG_EDGE_INFO_UNFOLDED_MUX_PORT_ITER* it) const {
    const std::vector<KOVA_CRG_INST_PATH_PORT>& records =
        m_data->m_timing_molecule_port_to_mux_ports.at(it->m_port.get_port());
    // Catches the end iterator, whose index equals the number of records.
    if (it->m_index >= records.size())
        throw std::out_of_range("invalid vector<T> subscript");
    const KOVA_CRG_INST_PATH_PORT& rec = records[it->m_index];
    // Each level resolves in view type 4 when the instance's module has such a view, else
    // stays the module as instantiated, so that the next instance of the path lies in it.
    static const KOVA_VIEW_TYPE_RANK netlist_rank{KOVA_VIEW_TYPE::NETLIST};
    KOVA_UNFOLDED_MODULE u = it->m_port.get_parent();
    // Descends from the molecule's module along the recorded path, which works because the path is
    // stored with the outermost instance first.
    for (const KOVA_INSTANCE* i : rec.inst_path)
        u = u.get_unfolding_of_instance(i).get_module(netlist_rank);
    return u.get_unfolded_port_by_index(rec.port->get_index());
}

// ---------------------------------------------------------------------------------------
// Debug dumps

namespace {

// Writes each instance with its module, for example a(M)/b(N), where the loop leaves a trailing
// slash that is cut off at the end.
std::string bracketed(const std::vector<const KOVA_INSTANCE*>& path) {
    std::string s;
    for (const KOVA_INSTANCE* i : path)
        s += i->get_name() + "(" + i->get_module()->get_base_name() + ")/";
    // An edge's path is never empty; an empty one raises the string's out-of-range error.
    if (s.empty())
        throw std::out_of_range("invalid string position");
    s.pop_back();
    return s;
}

// Names alone, as in a/b. An empty path gives an empty string here instead of an error.
std::string plain(const std::vector<KOVA_INSTANCE*>& path) {
    std::string s;
    for (size_t k = 0; k < path.size(); ++k) {
        if (k)
            s += '/';
        s += path[k]->get_name();
    }
    return s;
}

// The names are joined without a separator, so different pairs can give the same text: port a of
// module bc and port ab of module c both begin with abc. That is why the dump sorts stably and
// carries the pair along with its text.
std::string sort_key(const KOVA_CRG_PORT_PAIR& k) {
    return k.first->get_name() + k.first->get_parent()->get_base_name() + k.second->get_name() +
           k.second->get_parent()->get_base_name();
}

} // namespace

void KOVA_CRG_EDGE_INFO::debug_dump() const {
    debug_dump_mux_input_data();
    debug_dump_timing_molecule_data();
    debug_dump_top_level_data();
}

// Sorts a list of keys rather than the table, then looks each entry up again while printing. The
// two tables dumped below are printed in their own order.
void KOVA_CRG_EDGE_INFO::debug_dump_mux_input_data() const {
    std::ostream& d = KOVA_REPORT::debug(0);
    d << "Begin Mux Input Data:-" << std::endl;
    std::vector<std::pair<std::string, KOVA_CRG_PORT_PAIR>> keys;
    keys.reserve(m_data->m_mux_input_data.size());
    for (const auto& e : m_data->m_mux_input_data)
        keys.emplace_back(sort_key(e.first), e.first);
    // Byte order of unsigned values, a proper prefix first (std::string's compare); equal
    // strings keep the table's order.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [text, key] : keys) {
        const std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>& edges = m_data->m_mux_input_data.at(key);
        d << "Begin Config Port Edge Data" << std::endl;
        d << "Source Port: " << key.first->get_name() << "( "
          << key.first->get_parent()->get_base_name() << ")" << std::endl;
        d << "Dest Port  : " << key.second->get_name() << "( "
          << key.second->get_parent()->get_base_name() << ")" << std::endl;
        d << "\tIntermediate muxes:" << std::endl;
        for (const KOVA_CRG_PATH_TO_PORT_EDGE& e : edges) {
            d << "\tInst Path   : " << bracketed(e.inst_path) << std::endl;
            d << "\tSource Port : " << e.src_port->get_name() << std::endl;
            d << "\tDest   Port : " << e.dest_port->get_name() << std::endl;
        }
        d << "\tEnd Intermediate muxes" << std::endl;
        d << "End Config Port Edge Data" << std::endl;
    }
    d << "End Mux Input Data" << std::endl;
}

// Prints the relation from both sides: first one line for each pair of mux port and molecule port,
// then one line for each molecule port with its mux ports in order of length.
void KOVA_CRG_EDGE_INFO::debug_dump_timing_molecule_data() const {
    std::ostream& d = KOVA_REPORT::debug(0);
    d << "Begin Timing Molecule Data:-" << std::endl;
    for (const auto& [key, set] : m_data->m_mux_port_to_timing_molecule_ports)
        for (const KOVA_PORT* t : set) {
            d << "Timing mol: " << t->get_parent()->get_base_name() << ", Port: " << t->get_name();
            d << ", Mux: " << plain(key.inst_path) << ":" << key.port->get_name() << " ("
              << key.port->get_parent()->get_base_name() << ")" << std::endl;
        }
    for (const auto& [t, records] : m_data->m_timing_molecule_port_to_mux_ports) {
        d << "Timing mol: " << t->get_parent()->get_base_name() << ", Port: " << t->get_name();
        for (const KOVA_CRG_INST_PATH_PORT& rec : records)
            d << ", Unmap Mux: " << plain(rec.inst_path) << ":" << rec.port->get_name() << " ("
              << rec.port->get_parent()->get_base_name() << ")";
        d << std::endl;
    }
    d << "End Timing Molecule Data" << std::endl;
}

// Prints one line for each IP-root port of each key. init() calls this on its own in debug mode 0,
// apart from debug_dump().
void KOVA_CRG_EDGE_INFO::debug_dump_top_level_data() const {
    std::ostream& d = KOVA_REPORT::debug(0);
    d << "Begin Top Level Data:-" << std::endl;
    for (const auto& [key, set] : m_data->m_mux_port_to_ip_root_ports)
        for (const KOVA_PORT* r : set) {
            d << "IP Root module: " << r->get_parent()->get_base_name() << ", Port: "
              << r->get_name();
            d << ", Mux: " << plain(key.inst_path) << ":" << key.port->get_name() << " ("
              << key.port->get_parent()->get_base_name() << ")" << std::endl;
        }
    d << "End Top Level Data:-" << std::endl;
}
