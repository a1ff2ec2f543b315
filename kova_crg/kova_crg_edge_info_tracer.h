// The connectivity tracer of the edge information, its five trace policies, the recorders that
// write what the traces find into the tables, and the builder that runs them.
//
// Private to the library: tests reach it by linking kova_crg_core; libkova_crg.so does not
// export it.
//
// The tracer walks the netlist depth first from a start port, over a work stack: across nets,
// into and through instances and, in outward mode, up to the instantiations of a module. Every
// node reached is appended to the context's path and remembers the node it came from, so that
// the route back to the start can be read. Passing an instance for which the policy offers no
// shortcut opens an inner (TRACE_DOWN) context inside the instance's module; the module ports
// reached there become the connectivity of the entered port, cached for the rest of the
// top-level trace unless a destination was found inside.
//
// Contexts are kept in a pool by nesting depth and reused from trace to trace, so a walk
// allocates only while its buffers grow.
#pragma once

#include "kova_crg/kova_crg_edge_info.h"
#include "kova_db/kova_routing.h"
#include "kova_report/kova_report.h"
#include "kova_route/kova_route.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------------------
// Sets and maps of the builder, keyed by database identifiers

// A set of modules: membership by the module's identifier, members in insertion order.
class KOVA_CRG_EDGE_MODULE_SET {
  public:
    explicit KOVA_CRG_EDGE_MODULE_SET(size_t num_modules = 0) : m_flags(num_modules, 0) {}
    bool insert(const KOVA_MODULE* m) {
        if (m->get_id() >= m_flags.size())
            m_flags.resize(m->get_id() + 1, 0);
        if (m_flags[m->get_id()])
            return false;
        m_flags[m->get_id()] = 1;
        m_members.push_back(m);
        return true;
    }
    bool contains(const KOVA_MODULE* m) const {
        return m && m->get_id() < m_flags.size() && m_flags[m->get_id()];
    }
    const std::vector<const KOVA_MODULE*>& members() const { return m_members; }
    size_t size() const { return m_members.size(); }

  private:
    std::vector<uint8_t> m_flags;
    std::vector<const KOVA_MODULE*> m_members;
};

// A map from a port to a list of ports: slots by the port's identifier, entries in insertion
// order.
class KOVA_CRG_EDGE_ARC_MAP {
  public:
    using ENTRY = std::pair<const KOVA_PORT*, std::vector<const KOVA_PORT*>>;
    explicit KOVA_CRG_EDGE_ARC_MAP(size_t num_ports = 0) : m_slots(num_ports, NONE) {}

    const std::vector<const KOVA_PORT*>* find(const KOVA_PORT* p) const {
        if (!p || p->get_id() >= m_slots.size() || m_slots[p->get_id()] == NONE)
            return nullptr;
        return &m_entries[m_slots[p->get_id()]].second;
    }
    bool contains(const KOVA_PORT* p) const { return find(p) != nullptr; }
    std::vector<const KOVA_PORT*>& operator[](const KOVA_PORT* p) {
        if (p->get_id() >= m_slots.size())
            m_slots.resize(p->get_id() + 1, NONE);
        uint32_t& slot = m_slots[p->get_id()];
        if (slot == NONE) {
            slot = static_cast<uint32_t>(m_entries.size());
            m_entries.emplace_back(p, std::vector<const KOVA_PORT*>());
        }
        return m_entries[slot].second;
    }
    const std::vector<ENTRY>& entries() const { return m_entries; }
    size_t size() const { return m_entries.size(); }

  private:
    static constexpr uint32_t NONE = ~0u;
    std::vector<uint32_t> m_slots;
    std::vector<ENTRY> m_entries;
};

// ---------------------------------------------------------------------------------------
// Trace nodes and contexts

struct KOVA_CRG_TRACE_NODE {
    const KOVA_PORT* port = nullptr;
    const KOVA_INST_PORT* inst_port = nullptr;
    int64_t parent = -1;
};

// The ports and inst ports explored in one context: stamps by database identifier, so that
// emptying the set is one increment and a lookup one load.
class KOVA_CRG_TRACE_VISITED {
  public:
    void clear() {
        if (++m_epoch == 0) {
            std::fill(m_ports.begin(), m_ports.end(), 0);
            std::fill(m_inst_ports.begin(), m_inst_ports.end(), 0);
            m_epoch = 1;
        }
    }
    bool contains(const KOVA_PORT* p) const {
        return p->get_id() < m_ports.size() && m_ports[p->get_id()] == m_epoch;
    }
    bool contains(const KOVA_INST_PORT* ip) const {
        return ip->get_id() < m_inst_ports.size() && m_inst_ports[ip->get_id()] == m_epoch;
    }
    void insert(const KOVA_PORT* p) { stamp(m_ports, p->get_id()); }
    void insert(const KOVA_INST_PORT* ip) { stamp(m_inst_ports, ip->get_id()); }

  private:
    void stamp(std::vector<uint32_t>& v, uint32_t id) {
        if (id >= v.size())
            v.resize(std::max<size_t>(id + 1, v.size() * 2), 0);
        v[id] = m_epoch;
    }
    std::vector<uint32_t> m_ports, m_inst_ports;
    uint32_t m_epoch = 1;
};

struct KOVA_CRG_TRACE_CONTEXT {
    const KOVA_PORT* start_port = nullptr;
    std::vector<KOVA_CRG_TRACE_NODE> boundary;
    std::vector<KOVA_CRG_TRACE_NODE> stack;
    std::vector<KOVA_CRG_TRACE_NODE> path;
    KOVA_CRG_TRACE_VISITED visited;
    // The connectivity an inner trace of this context found (the result of its TRACE_DOWN).
    std::vector<const KOVA_PORT*> connectivity;
    // 0: inside (a port leads to its net inside its module); 1: outward (a port leads to the
    // instantiations of its module).
    uint32_t mode = 0;
    uint32_t found = 0;
    KOVA_CRG_TRACE_CONTEXT* enclosing = nullptr;
    int64_t enclosing_index = -1;
    bool revisit = false;
    bool print = false;
    KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx = nullptr;

    // Empties the buffers (keeping their storage) and sets the parameters.
    void reset(const KOVA_PORT* start, uint32_t m, KOVA_CRG_TRACE_CONTEXT* encl, int64_t encl_index,
               bool rev, bool prt, KOVA_ROUTE::DETAIL::DEBUG_CTX* dbg) {
        start_port = start;
        boundary.clear();
        stack.clear();
        path.clear();
        visited.clear();
        connectivity.clear();
        mode = m;
        found = 0;
        enclosing = encl;
        enclosing_index = encl_index;
        revisit = rev;
        print = prt;
        debug_ctx = dbg;
    }
};

using KOVA_CRG_TRACE_VIEW = KOVA_ROUTE::TRACE_PATH_VIEWER<KOVA_CRG_TRACE_CONTEXT>;

using KOVA_CRG_PORT_CONNECTIVITY =
    std::unordered_map<const KOVA_PORT*, std::vector<const KOVA_PORT*>>;
using KOVA_CRG_INST_PORT_CONNECTIVITY =
    std::unordered_map<const KOVA_INST_PORT*, std::vector<const KOVA_INST_PORT*>>;

namespace KOVA_CRG_EDGE_INFO_NAMES {
inline std::string view_type_name(const KOVA_MODULE* m) {
    return kova_get_name_of_view_type(m->get_view_type());
}
inline std::string net_name(const KOVA_NET* n) { return n ? n->get_name() : std::string("nil"); }
// name + " on net " + net + " on " + module + "(" + view type + ")"
inline std::string port_tail(const KOVA_PORT* p) {
    return p->get_name() + " on net " + net_name(p->get_net()) + " on " +
           p->get_parent()->get_name() + "(" + view_type_name(p->get_parent()) + ")";
}
// " (" + module + ", " + view type + ") "
inline std::string inst_module(const KOVA_INSTANCE* i) {
    return " (" + i->get_module()->get_name() + ", " + view_type_name(i->get_module()) + ") ";
}
inline std::string parent_module(const KOVA_INSTANCE* i) {
    return i->get_parent()->get_name() + "(" + view_type_name(i->get_parent()) + ")";
}
} // namespace KOVA_CRG_EDGE_INFO_NAMES

// ---------------------------------------------------------------------------------------
// The tracer

template <class POLICY> class KOVA_CRG_CONNECTIVITY_TRACER {
  public:
    template <class... A>
    explicit KOVA_CRG_CONNECTIVITY_TRACER(const KOVA_DB* db, A&&... policy_args)
        : m_db(db), m_policy(std::forward<A>(policy_args)...) {}

    POLICY& get_policy() { return m_policy; }
    const POLICY& get_policy() const { return m_policy; }
    const std::unordered_map<const KOVA_MODULE*, KOVA_CRG_PORT_CONNECTIVITY>&
    get_module_connectivity() const {
        return m_module_connectivity;
    }
    // The modules that instantiate m, in the order first met (built by the first trace).
    const std::vector<const KOVA_MODULE*>& get_instantiators(const KOVA_MODULE* m) const {
        static const std::vector<const KOVA_MODULE*> none;
        return m->get_id() < m_instantiators.size() ? m_instantiators[m->get_id()] : none;
    }

    void trace_from_port(const KOVA_PORT* start, uint32_t mode, bool revisit, bool print,
                         KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx) {
        KOVA_CRG_TRACE_CONTEXT& ctx = context_at(0);
        ctx.reset(start, mode, nullptr, -1, revisit, print, debug_ctx);
        m_module_connectivity.clear();
        m_instance_connectivity.clear();
        if (m_instantiators.empty())
            build_instantiators();
        m_policy.m_start_port = start;
        run(ctx, 0);
    }

  private:
    KOVA_CRG_TRACE_CONTEXT& context_at(size_t depth) {
        while (m_pool.size() <= depth)
            m_pool.push_back(std::make_unique<KOVA_CRG_TRACE_CONTEXT>());
        return *m_pool[depth];
    }

    // The modules that instantiate each module, in the order first met, and the instances of
    // each module in the order the walk outwards visits them: module by module of that list,
    // each module's instances in order. Modules are walked in database order, so appending
    // every instance to its master's list gives that order in one pass.
    void build_instantiators() {
        m_instantiators.assign(m_db->get_num_modules(), {});
        m_instantiations.assign(m_db->get_num_modules(), {});
        for (const KOVA_MODULE* m : m_db->iter_modules(false))
            for (const KOVA_INSTANCE* i : m->iter_instances()) {
                std::vector<const KOVA_MODULE*>& list = m_instantiators[i->get_module()->get_id()];
                if (list.empty() || list.back() != m)
                    list.push_back(m);
                m_instantiations[i->get_module()->get_id()].push_back(i);
            }
    }

    void run(KOVA_CRG_TRACE_CONTEXT& ctx, size_t depth) {
        ctx.stack.push_back({ctx.start_port, nullptr, -1});
        while (!ctx.stack.empty()) {
            const KOVA_CRG_TRACE_NODE node = ctx.stack.back();
            ctx.stack.pop_back();
            if (node.inst_port) {
                // Each instantiation of the start module is explored afresh.
                if (ctx.revisit && node.inst_port->get_port() == ctx.start_port &&
                    node.parent == 0) {
                    ctx.visited.clear();
                    ctx.visited.insert(ctx.start_port);
                }
                explore_inst_port(ctx, depth, node);
            } else {
                explore_port(ctx, node);
            }
        }
    }

    bool is_visited(const KOVA_CRG_TRACE_CONTEXT& ctx, const KOVA_CRG_TRACE_NODE& node) const {
        if (node.port ? !ctx.visited.contains(node.port) : !ctx.visited.contains(node.inst_port))
            return false;
        if (!ctx.revisit)
            return true;
        // Explored again unless the node already lies on its own route back to the start
        // (the start node itself is not compared).
        for (int64_t i = node.parent; i > 0; i = ctx.path[static_cast<size_t>(i)].parent) {
            const KOVA_CRG_TRACE_NODE& a = ctx.path[static_cast<size_t>(i)];
            if (a.port == node.port && a.inst_port == node.inst_port)
                return true;
        }
        return false;
    }

    void explore_port(KOVA_CRG_TRACE_CONTEXT& ctx, const KOVA_CRG_TRACE_NODE& node) {
        using namespace KOVA_CRG_EDGE_INFO_NAMES;
        const KOVA_PORT* p = node.port;
        if (is_visited(ctx, node))
            return;
        ctx.visited.insert(p);
        if (ctx.print)
            KOVA_REPORT::debug(0) << "Explore port " << port_tail(p) << std::endl;
        const int64_t idx = static_cast<int64_t>(ctx.path.size());
        ctx.path.push_back(node);
        if (m_policy.is_dest_port(p)) {
            if (ctx.print)
                KOVA_REPORT::debug(0) << "Destination found: port " << port_tail(p) << std::endl;
            ctx.found = 1;
            if (!m_policy.record(KOVA_CRG_TRACE_VIEW(idx, &ctx)))
                return;
        }
        if (ctx.mode == 0 && p != ctx.start_port &&
            p->get_parent() == ctx.start_port->get_parent()) {
            ctx.boundary.push_back(node);
            m_policy.record_boundary(ctx, idx);
            return;
        }
        if (ctx.mode != 1)
            explore_net(ctx, idx, p->get_net());
        else
            trace_outwards(ctx, idx, p);
    }

    void explore_inst_port(KOVA_CRG_TRACE_CONTEXT& ctx, size_t depth,
                           const KOVA_CRG_TRACE_NODE& node) {
        using namespace KOVA_CRG_EDGE_INFO_NAMES;
        const KOVA_INST_PORT* ip = node.inst_port;
        const KOVA_INSTANCE* inst = ip->get_inst();
        if (is_visited(ctx, node))
            return;
        ctx.visited.insert(ip);
        if (ctx.print)
            KOVA_REPORT::debug(0) << "Explore inst port " << ip->get_name() << inst_module(inst)
                                  << " on " << parent_module(inst) << std::endl;
        const int64_t idx = static_cast<int64_t>(ctx.path.size());
        ctx.path.push_back(node);
        if (m_policy.is_dest_inst_port(ip)) {
            if (ctx.print)
                KOVA_REPORT::debug(0) << "Destination found: inst port " << ip->get_name()
                                      << inst_module(inst) << " on " << parent_module(inst)
                                      << std::endl;
            ctx.found = 1;
            if (!m_policy.record(KOVA_CRG_TRACE_VIEW(idx, &ctx)))
                return;
        }
        const int64_t k = node.parent;
        if (k != 0) {
            const KOVA_CRG_TRACE_NODE from = ctx.path[static_cast<size_t>(k)];
            if (from.port) {
                explore_net(ctx, idx, ip->get_net());
                // Reached from inside the instance: it is not passed through again.
                if (from.port->get_parent() == inst->get_module())
                    return;
            } else if (!(from.inst_port->get_net() && ip->get_net() &&
                         from.inst_port->get_net() == ip->get_net())) {
                explore_net(ctx, idx, ip->get_net());
            }
        } else {
            explore_net(ctx, idx, ip->get_net());
        }

        // Pass through the instance.
        const std::vector<const KOVA_INST_PORT*>* list = instance_connectivity(inst, ip);
        if (!list || list->empty()) {
            // The list stays in place while it is walked: the loop only records and pushes.
            const std::vector<const KOVA_PORT*>& qs = trace_down(ctx, depth, ip->get_port(), idx);
            for (const KOVA_PORT* q : qs) {
                if (m_policy.is_dest_port(q)) {
                    if (ctx.print)
                        std::cout << "Destination found: port " << port_tail(q) << std::endl;
                    const int64_t at = static_cast<int64_t>(ctx.path.size());
                    ctx.path.push_back({q, nullptr, idx});
                    ctx.found = 1;
                    m_policy.record(KOVA_CRG_TRACE_VIEW(at, &ctx));
                    continue;
                }
                const KOVA_INST_PORT* ip2 = inst->get_inst_port_by_index(q->get_index());
                if (ip2 && m_policy.pass_filter(ip, ip2))
                    push_pass(ctx, inst, ip2, idx);
            }
            return;
        }
        for (const KOVA_INST_PORT* ip2 : *list) {
            if (m_policy.is_dest_inst_port(ip2)) {
                if (ctx.print)
                    KOVA_REPORT::debug(0)
                        << "Destination found: inst port " << ip2->get_name() << " on net "
                        << net_name(ip2->get_net()) << " on " << inst->get_module()->get_name()
                        << "(" << view_type_name(inst->get_module()) << ")" << std::endl;
                const int64_t at = static_cast<int64_t>(ctx.path.size());
                ctx.path.push_back({nullptr, ip2, idx});
                ctx.found = 1;
                m_policy.record(KOVA_CRG_TRACE_VIEW(at, &ctx));
                continue;
            }
            if (m_policy.pass_filter(ip, ip2))
                push_pass(ctx, inst, ip2, idx);
        }
    }

    void push_pass(KOVA_CRG_TRACE_CONTEXT& ctx, const KOVA_INSTANCE* inst,
                   const KOVA_INST_PORT* ip2, int64_t idx) {
        using namespace KOVA_CRG_EDGE_INFO_NAMES;
        if (ctx.print)
            std::cout << "expore_inst_port ---add_edge--> " << ip2->get_port()->get_name()
                      << " on " << inst->get_name() << inst_module(inst) << " in "
                      << parent_module(inst) << std::endl;
        ctx.stack.push_back({nullptr, ip2, idx});
    }

    // The list of `ip` in the instance connectivity of `inst`, made by the policy when the
    // instance has no entry yet; null when none. An instance the policy makes no entry for is
    // kept with an empty entry, so that it is asked once a trace: an entry without a list for
    // the port sends the walk inside the instance exactly as no entry does.
    const std::vector<const KOVA_INST_PORT*>* instance_connectivity(const KOVA_INSTANCE* inst,
                                                                    const KOVA_INST_PORT* ip) {
        auto it = m_instance_connectivity.find(inst);
        if (it == m_instance_connectivity.end()) {
            it = m_instance_connectivity.try_emplace(inst).first;
            if (!m_policy.build_instance_connectivity(inst, it->second))
                it->second.clear();
        }
        auto l = it->second.find(ip);
        return l == it->second.end() ? nullptr : &l->second;
    }

    void explore_net(KOVA_CRG_TRACE_CONTEXT& ctx, int64_t idx, const KOVA_NET* net) {
        using namespace KOVA_CRG_EDGE_INFO_NAMES;
        if (!net)
            return;
        const KOVA_CRG_TRACE_NODE cur = ctx.path[static_cast<size_t>(idx)];
        if (ctx.print)
            KOVA_REPORT::debug(0) << "explore_net " << net->get_name() << std::endl;
        for (const KOVA_PORT* p : net->iter_ports()) {
            if (p == cur.port)
                continue;
            if (cur.inst_port && !m_policy.net_port_filter(cur.inst_port, p))
                continue;
            if (ctx.print)
                KOVA_REPORT::debug(0) << "explore_net ---add_edge--> " << p->get_name() << " on "
                                      << p->get_parent()->get_name() << "("
                                      << view_type_name(p->get_parent()) << ")" << std::endl;
            ctx.stack.push_back({p, nullptr, idx});
        }
        for (const KOVA_INST_PORT* x : net->iter_inst_ports()) {
            if (x == cur.inst_port)
                continue;
            const bool pass = cur.port ? m_policy.net_inst_port_filter(cur.port, x)
                                       : m_policy.net_inst_port_filter(cur.inst_port, x);
            if (!pass)
                continue;
            if (ctx.print)
                KOVA_REPORT::debug(0) << "-----> " << x->get_port()->get_name() << " on "
                                      << x->get_inst()->get_name() << inst_module(x->get_inst())
                                      << " in " << parent_module(x->get_inst()) << std::endl;
            ctx.stack.push_back({nullptr, x, idx});
        }
    }

    void trace_outwards(KOVA_CRG_TRACE_CONTEXT& ctx, int64_t idx, const KOVA_PORT* p) {
        using namespace KOVA_CRG_EDGE_INFO_NAMES;
        const KOVA_MODULE* m = p->get_parent();
        if (ctx.print)
            KOVA_REPORT::debug(0) << "Tracing outwards from port " << p->get_name() << " on "
                                  << m->get_name() << "(" << view_type_name(m) << ")"
                                  << std::endl;
        size_t pushed = 0;
        if (m->get_id() < m_instantiations.size())
            for (const KOVA_INSTANCE* j : m_instantiations[m->get_id()]) {
                const KOVA_INST_PORT* ip = j->get_inst_port_by_index(p->get_index());
                if (!ip)
                    continue;
                if (ctx.debug_ctx && !ctx.debug_ctx->pop_cur_inst(j))
                    continue;
                if (ctx.print)
                    KOVA_REPORT::debug(0)
                        << "Instantiated as " << j->get_name() << "(" << m->get_name() << ", "
                        << view_type_name(m) << ")/" << ip->get_name() << " in "
                        << j->get_parent()->get_name() << " (" << view_type_name(j->get_parent())
                        << ")" << std::endl;
                if (m_policy.outward_filter(p, ip)) {
                    ctx.stack.push_back({nullptr, ip, idx});
                    ++pushed;
                }
            }
        if (ctx.print && pushed == 0)
            KOVA_REPORT::debug(0) << "No instantiators" << std::endl;
    }

    // The connectivity of `port` inside its module: a cached list, or the list the inner
    // context keeps.
    const std::vector<const KOVA_PORT*>& trace_down(KOVA_CRG_TRACE_CONTEXT& ctx, size_t depth,
                                                    const KOVA_PORT* port, int64_t idx) {
        using namespace KOVA_CRG_EDGE_INFO_NAMES;
        const KOVA_MODULE* m = port->get_parent();
        auto entry = m_module_connectivity.find(m);
        if (entry == m_module_connectivity.end() && m_policy.module_connectivity_test(m)) {
            KOVA_CRG_PORT_CONNECTIVITY& lists = m_module_connectivity[m];
            for (const KOVA_PORT* p : m->iter_ports())
                m_policy.build_module_connectivity(m, p, lists[p]);
            entry = m_module_connectivity.find(m);
        }
        if (entry != m_module_connectivity.end()) {
            auto l = entry->second.find(port);
            if (l != entry->second.end())
                return l->second;
        }
        if (ctx.print)
            KOVA_REPORT::debug(0) << "Entering recursive TRACE_DOWN context to trace port "
                                  << port_tail(port) << std::endl;
        KOVA_CRG_TRACE_CONTEXT& inner = context_at(depth + 1);
        inner.reset(port, 0, &ctx, idx, false, ctx.print, nullptr);
        run(inner, depth + 1);
        if (ctx.print)
            KOVA_REPORT::debug(0) << "Done with TRACE_DOWN context to trace port "
                                  << port_tail(port) << std::endl;
        collect_connectivity(inner, inner.connectivity);
        if (inner.found) {
            if (ctx.print)
                KOVA_REPORT::debug(0) << "Not caching connectivity for " << m->get_name()
                                      << "because destination was found in the inner context"
                                      << std::endl;
            ctx.found = 1;
            return inner.connectivity;
        }
        std::vector<const KOVA_PORT*>& cached = m_module_connectivity[m][port];
        cached = inner.connectivity;
        return cached;
    }

    static void collect_connectivity(const KOVA_CRG_TRACE_CONTEXT& inner,
                                     std::vector<const KOVA_PORT*>& result) {
        result.clear();
        const KOVA_PORT* s = inner.start_port;
        for (const KOVA_CRG_TRACE_NODE& n : inner.boundary) {
            const KOVA_PORT* q = n.port;
            if (!q || q == s)
                continue;
            if ((q->is_output() && s->is_output()) || (q->is_input() && s->is_input()))
                continue;
            result.push_back(q);
            if (inner.print)
                KOVA_REPORT::debug(0) << "Add connectivity from " << s->get_name() << " to "
                                      << q->get_name() << " on " << s->get_parent()->get_name()
                                      << std::endl;
        }
    }

    const KOVA_DB* m_db;
    std::unordered_map<const KOVA_MODULE*, KOVA_CRG_PORT_CONNECTIVITY> m_module_connectivity;
    std::unordered_map<const KOVA_INSTANCE*, KOVA_CRG_INST_PORT_CONNECTIVITY>
        m_instance_connectivity;
    POLICY m_policy;
    // By module identifier.
    std::vector<std::vector<const KOVA_MODULE*>> m_instantiators;
    std::vector<std::vector<const KOVA_INSTANCE*>> m_instantiations;
    std::vector<std::unique_ptr<KOVA_CRG_TRACE_CONTEXT>> m_pool;
};

// ---------------------------------------------------------------------------------------
// Recorders

namespace KOVA_CRG_EDGE_INFO_RECORDERS {
// The instances a mux path passes, recorded as the path between its start and end ports unless
// one is recorded already. Answers false: exploration stops at the recorded node.
bool record_mux_path(KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_CRG_TRACE_VIEW& v);
// Appends the edges of a passage from src to dest through the instance at the end of `path`,
// and the edges of the path recorded inside it, depth first.
void expand_mux_edge(const KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_PORT* src,
                                     const KOVA_PORT* dest,
                                     std::vector<const KOVA_INSTANCE*>& path,
                                     std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>& out);
// From the first instance, each later instance whose module holds the chain's last one.
std::vector<KOVA_INSTANCE*>
hierarchy_chain(const std::vector<KOVA_INSTANCE*>& inst_range);
// Lengths of the molecule records: one table per policy, and the length each record of a
// molecule port's list had when it was inserted.
struct TM_LENGTHS {
    std::unordered_map<KOVA_CRG_INST_PATH_PORT, uint64_t, KOVA_CRG_INST_PATH_PORT::hash>
        m_path_lengths;
};
bool
record_timing_molecule(KOVA_CRG_EDGE_INFO_DATA& data, TM_LENGTHS& lengths,
                       std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>>& list_lengths,
                       const KOVA_PORT* start_port, const KOVA_CRG_TRACE_VIEW& v);
bool record_top_level(KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_PORT* start_port,
                                      const KOVA_CRG_TRACE_VIEW& v);
} // namespace KOVA_CRG_EDGE_INFO_RECORDERS

// ---------------------------------------------------------------------------------------
// Policies

// Paths inside a routing-mux module from an arc input to an output of the same module.
class KOVA_CRG_MUX_PATH_POLICY {
  public:
    KOVA_CRG_MUX_PATH_POLICY(KOVA_CRG_EDGE_INFO_DATA* data, const KOVA_DB* db,
                             const KOVA_CRG_EDGE_MODULE_SET* leaf_mux_modules,
                             const KOVA_CRG_EDGE_ARC_MAP* arc_fanout)
        : m_data(data), m_db(db), m_leaf_mux_modules(leaf_mux_modules), m_arc_fanout(arc_fanout) {}

    bool is_dest_port(const KOVA_PORT* q) const {
        return q->get_parent() == m_start_port->get_parent() && q != m_start_port &&
               q->is_output();
    }
    bool is_dest_inst_port(const KOVA_INST_PORT*) const { return false; }
    bool record(const KOVA_CRG_TRACE_VIEW& v) {
        return KOVA_CRG_EDGE_INFO_RECORDERS::record_mux_path(*m_data, v);
    }
    // Records the path from the context's own start port, the context detached for the time.
    void record_boundary(KOVA_CRG_TRACE_CONTEXT& ctx, int64_t idx) {
        KOVA_CRG_TRACE_CONTEXT* enclosing = ctx.enclosing;
        const int64_t enclosing_index = ctx.enclosing_index;
        ctx.enclosing = nullptr;
        ctx.enclosing_index = -1;
        KOVA_CRG_EDGE_INFO_RECORDERS::record_mux_path(*m_data, KOVA_CRG_TRACE_VIEW(idx, &ctx));
        ctx.enclosing = enclosing;
        ctx.enclosing_index = enclosing_index;
    }
    bool net_port_filter(const KOVA_INST_PORT*, const KOVA_PORT*) const { return true; }
    bool net_inst_port_filter(const KOVA_PORT*, const KOVA_INST_PORT*) const { return true; }
    bool net_inst_port_filter(const KOVA_INST_PORT* c, const KOVA_INST_PORT* b) const {
        return pass_rule(c, b);
    }
    bool pass_filter(const KOVA_INST_PORT* a, const KOVA_INST_PORT* b) const {
        return pass_rule(a, b);
    }
    bool outward_filter(const KOVA_PORT*, const KOVA_INST_PORT*) const { return true; }
    bool module_connectivity_test(const KOVA_MODULE* m) const {
        return !m->is_defined() || m_leaf_mux_modules->contains(m);
    }
    void build_module_connectivity(const KOVA_MODULE* m, const KOVA_PORT* p,
                                   std::vector<const KOVA_PORT*>& out) const;
    bool build_instance_connectivity(const KOVA_INSTANCE*, KOVA_CRG_INST_PORT_CONNECTIVITY&) const {
        return false;
    }
    // Different instances, or into the instance at a non-output and out at a non-input.
    static bool pass_rule(const KOVA_INST_PORT* a, const KOVA_INST_PORT* b) {
        return a->get_inst() != b->get_inst() ||
               (!a->get_port()->is_output() && !b->get_port()->is_input());
    }

    KOVA_CRG_EDGE_INFO_DATA* m_data;
    const KOVA_DB* m_db;
    const KOVA_PORT* m_start_port = nullptr;
    const KOVA_CRG_EDGE_MODULE_SET* m_leaf_mux_modules;
    const KOVA_CRG_EDGE_ARC_MAP* m_arc_fanout;
};

// What the four policies that follow routing arcs share: the arc map that says which
// bidirectional ports act as inputs, the mux modules, and the step rules.
class KOVA_CRG_ARC_TRACE_POLICY {
  public:
    KOVA_CRG_ARC_TRACE_POLICY(const KOVA_DB* db, KOVA_CRG_EDGE_INFO_DATA* data,
                              const KOVA_CRG_EDGE_MODULE_SET* mux_modules,
                              const KOVA_CRG_EDGE_MODULE_SET* all_mux_modules,
                              const KOVA_CRG_EDGE_ARC_MAP* arc_map,
                              const KOVA_DB_ROUTING_PRIMITIVE_CACHE* cache = nullptr);

    // A bidirectional port acts as an input exactly when it is a key of the arc map.
    bool acts_as_input(const KOVA_PORT* p) const {
        if (p->is_input())
            return true;
        if (p->is_output())
            return false;
        return m_arc_map->contains(p);
    }
    bool acts_as_output(const KOVA_PORT* p) const {
        if (p->is_output())
            return true;
        if (p->is_input())
            return false;
        return !m_arc_map->contains(p);
    }
    bool step_forward(const KOVA_INST_PORT* a, const KOVA_INST_PORT* b) const {
        if (a->get_inst() == b->get_inst())
            return acts_as_input(a->get_port()) && acts_as_output(b->get_port());
        return !acts_as_output(b->get_port());
    }
    bool step_backward(const KOVA_INST_PORT* a, const KOVA_INST_PORT* b) const {
        if (a->get_inst() == b->get_inst())
            return acts_as_output(a->get_port()) && acts_as_input(b->get_port());
        return !acts_as_input(b->get_port());
    }
    bool enter_forward(const KOVA_PORT* p, const KOVA_INST_PORT* b) const {
        if (b->get_inst()->get_parent() == p->get_parent())
            return acts_as_input(p) && acts_as_input(b->get_port());
        return !acts_as_input(b->get_port());
    }
    bool enter_backward(const KOVA_PORT* p, const KOVA_INST_PORT* b) const {
        if (b->get_inst()->get_parent() == p->get_parent())
            return acts_as_output(p) && acts_as_output(b->get_port());
        return !acts_as_output(b->get_port());
    }
    // An inst port of a mux instance that is not on a skip path.
    bool is_mux_instance_port(const KOVA_INST_PORT* b) const {
        const KOVA_INSTANCE* i = b->get_inst();
        return m_mux_modules->contains(i->get_module()) &&
               (m_skip_path_pattern.empty() ||
                i->get_name().find(m_skip_path_pattern) == std::string::npos);
    }
    void record_boundary(KOVA_CRG_TRACE_CONTEXT&, int64_t) {}
    bool module_connectivity_test(const KOVA_MODULE* m) const {
        return !m->is_defined() || m_all_mux_modules->contains(m);
    }
    bool build_instance_connectivity(const KOVA_INSTANCE*, KOVA_CRG_INST_PORT_CONNECTIVITY&) const {
        return false;
    }
    // The single-output lists: `o` the one output or bidirectional port of m (none when m has
    // none or several); an input leads to o, any other port to every other port of m.
    void single_output_list(const KOVA_MODULE* m, const KOVA_PORT* p,
                            std::vector<const KOVA_PORT*>& out) const;
    // The flagged-arc lists: along the arcs of m's muxes with flag bit 0 set.
    void flagged_arc_list(const KOVA_MODULE* m, const KOVA_PORT* p,
                          std::vector<const KOVA_PORT*>& out) const;
    // The skip-exception arcs of an instance named by some mux of its module.
    bool skip_exception_arcs(const KOVA_INSTANCE* inst, KOVA_CRG_INST_PORT_CONNECTIVITY& out) const;

    const KOVA_DB* m_db;
    std::string m_skip_path_pattern;
    const KOVA_PORT* m_start_port = nullptr;
    KOVA_CRG_EDGE_INFO_DATA* m_data;
    const KOVA_CRG_EDGE_MODULE_SET* m_mux_modules;
    const KOVA_CRG_EDGE_MODULE_SET* m_all_mux_modules;
    const KOVA_CRG_EDGE_ARC_MAP* m_arc_map;
    const KOVA_DB_ROUTING_PRIMITIVE_CACHE* m_cache;
};

// The two timing-molecule policies: from a molecule port to the inst ports of mux instances
// that act as inputs, forwards (input policy) or backwards (output policy).
template <bool FORWARD> class KOVA_CRG_TM_POLICY : public KOVA_CRG_ARC_TRACE_POLICY {
  public:
    KOVA_CRG_TM_POLICY(const KOVA_DB* db, KOVA_CRG_EDGE_INFO_DATA* data,
                       const KOVA_CRG_EDGE_MODULE_SET* mux_modules,
                       const KOVA_CRG_EDGE_MODULE_SET* all_mux_modules,
                       const KOVA_CRG_EDGE_ARC_MAP* arc_map,
                       std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>>* list_lengths)
        : KOVA_CRG_ARC_TRACE_POLICY(db, data, mux_modules, all_mux_modules, arc_map),
          m_list_lengths(list_lengths) {}

    bool is_dest_port(const KOVA_PORT*) const { return false; }
    bool is_dest_inst_port(const KOVA_INST_PORT* b) const {
        return !acts_as_output(b->get_port()) && is_mux_instance_port(b);
    }
    bool record(const KOVA_CRG_TRACE_VIEW& v) {
        return KOVA_CRG_EDGE_INFO_RECORDERS::record_timing_molecule(*m_data, m_lengths,
                                                                    *m_list_lengths, m_start_port, v);
    }
    bool net_port_filter(const KOVA_INST_PORT* c, const KOVA_PORT* q) const {
        return FORWARD ? acts_as_output(c->get_port()) && acts_as_output(q)
                       : acts_as_input(c->get_port()) && acts_as_input(q);
    }
    bool net_inst_port_filter(const KOVA_PORT* p, const KOVA_INST_PORT* b) const {
        return FORWARD ? enter_forward(p, b) : enter_backward(p, b);
    }
    bool net_inst_port_filter(const KOVA_INST_PORT* c, const KOVA_INST_PORT* b) const {
        return FORWARD ? step_forward(c, b) : step_backward(c, b);
    }
    bool pass_filter(const KOVA_INST_PORT* a, const KOVA_INST_PORT* b) const {
        return FORWARD ? step_forward(a, b) : step_backward(a, b);
    }
    bool outward_filter(const KOVA_PORT* p, const KOVA_INST_PORT* b) const {
        return FORWARD ? enter_forward(p, b) : enter_backward(p, b);
    }
    void build_module_connectivity(const KOVA_MODULE* m, const KOVA_PORT* p,
                                   std::vector<const KOVA_PORT*>& out) const {
        if (FORWARD ? !p->is_output() : !p->is_input())
            single_output_list(m, p, out);
    }
    const KOVA_CRG_EDGE_INFO_RECORDERS::TM_LENGTHS& get_lengths() const { return m_lengths; }

  private:
    KOVA_CRG_EDGE_INFO_RECORDERS::TM_LENGTHS m_lengths;
    std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>>* m_list_lengths;
};
using KOVA_CRG_TM_INPUT_POLICY = KOVA_CRG_TM_POLICY<true>;
using KOVA_CRG_TM_OUTPUT_POLICY = KOVA_CRG_TM_POLICY<false>;

// The two IP-root policies: outwards from a routing-arc port to the ports of IP-root modules
// that do not act as outputs; the fan-in policy walks backwards, the fan-out policy forwards.
template <bool FANOUT> class KOVA_CRG_IP_ROOT_POLICY : public KOVA_CRG_ARC_TRACE_POLICY {
  public:
    using KOVA_CRG_ARC_TRACE_POLICY::KOVA_CRG_ARC_TRACE_POLICY;

    bool is_dest_port(const KOVA_PORT* q) const {
        return !acts_as_output(q) && q->get_parent()->has_trait(KOVA_MODULE::TRAIT_IP_ROOT);
    }
    bool is_dest_inst_port(const KOVA_INST_PORT*) const { return false; }
    bool record(const KOVA_CRG_TRACE_VIEW& v) {
        return KOVA_CRG_EDGE_INFO_RECORDERS::record_top_level(*m_data, m_start_port, v);
    }
    bool net_port_filter(const KOVA_INST_PORT* c, const KOVA_PORT* q) const {
        return FANOUT ? acts_as_output(c->get_port()) && acts_as_output(q)
                      : acts_as_input(c->get_port()) && acts_as_input(q);
    }
    bool net_inst_port_filter(const KOVA_PORT* p, const KOVA_INST_PORT* b) const {
        return !is_mux_instance_port(b) && (FANOUT ? enter_forward(p, b) : enter_backward(p, b));
    }
    bool net_inst_port_filter(const KOVA_INST_PORT* c, const KOVA_INST_PORT* b) const {
        return pass_filter(c, b);
    }
    bool pass_filter(const KOVA_INST_PORT* a, const KOVA_INST_PORT* b) const {
        if (!FANOUT)
            return !is_mux_instance_port(b) && step_backward(a, b);
        // Through a mux instance only along one of its arcs.
        if (is_mux_instance_port(a) && a->get_inst() == b->get_inst()) {
            const std::vector<const KOVA_PORT*>* outs = m_arc_map->find(a->get_port());
            if (!outs || std::find(outs->begin(), outs->end(), b->get_port()) == outs->end())
                return false;
        }
        return step_forward(a, b);
    }
    bool outward_filter(const KOVA_PORT* p, const KOVA_INST_PORT* b) const {
        return FANOUT ? enter_forward(p, b) : enter_backward(p, b);
    }
    bool module_connectivity_test(const KOVA_MODULE* m) const {
        if (!FANOUT)
            return KOVA_CRG_ARC_TRACE_POLICY::module_connectivity_test(m);
        return !m->is_defined() || (m_cache && m_cache->has_routing_muxes(m));
    }
    void build_module_connectivity(const KOVA_MODULE* m, const KOVA_PORT* p,
                                   std::vector<const KOVA_PORT*>& out) const {
        if (FANOUT ? !p->is_output() : !p->is_input())
            flagged_arc_list(m, p, out);
    }
    bool build_instance_connectivity(const KOVA_INSTANCE* inst,
                                     KOVA_CRG_INST_PORT_CONNECTIVITY& out) const {
        return skip_exception_arcs(inst, out);
    }
};
using KOVA_CRG_IP_ROOT_FANIN_POLICY = KOVA_CRG_IP_ROOT_POLICY<false>;
using KOVA_CRG_IP_ROOT_FANOUT_POLICY = KOVA_CRG_IP_ROOT_POLICY<true>;

// ---------------------------------------------------------------------------------------
// The builder

class KOVA_CRG_EDGE_INFO_BUILDER {
  public:
    KOVA_CRG_EDGE_INFO_BUILDER(const KOVA_DB* db, KOVA_ROUTE::DETAIL::DEBUG_CTX* debug_ctx);
    void build();
    std::unique_ptr<KOVA_CRG_EDGE_INFO_DATA> take_data() { return std::move(m_data); }

    const KOVA_CRG_EDGE_MODULE_SET& get_mux_modules() const { return m_mux_modules; }
    const KOVA_CRG_EDGE_MODULE_SET& get_all_mux_modules() const { return m_all_mux_modules; }
    const KOVA_CRG_EDGE_MODULE_SET& get_nested_mux_modules() const { return m_nested_mux_modules; }
    const KOVA_CRG_EDGE_MODULE_SET& get_leaf_mux_modules() const { return m_leaf_mux_modules; }
    const KOVA_CRG_EDGE_MODULE_SET& get_timing_molecule_modules() const {
        return m_timing_molecule_modules;
    }
    const KOVA_CRG_EDGE_MODULE_SET& get_mux_holder_modules() const { return m_mux_holder_modules; }
    const KOVA_CRG_EDGE_ARC_MAP& get_arc_fanout() const { return m_arc_fanout; }
    const KOVA_CRG_EDGE_ARC_MAP& get_arc_fanin() const { return m_arc_fanin; }

  private:
    bool contains_mux(const KOVA_MODULE* m);
    bool holds_mux(const KOVA_MODULE* m, std::vector<uint8_t>& visited);
    void mux_path_pass();
    void timing_molecule_pass();
    void top_level_pass();

    std::unique_ptr<KOVA_CRG_EDGE_INFO_DATA> m_data;
    KOVA_CRG_EDGE_MODULE_SET m_mux_modules;
    KOVA_CRG_EDGE_MODULE_SET m_all_mux_modules;
    KOVA_CRG_EDGE_MODULE_SET m_nested_mux_modules;
    KOVA_CRG_EDGE_MODULE_SET m_leaf_mux_modules;
    KOVA_CRG_EDGE_MODULE_SET m_timing_molecule_modules;
    KOVA_CRG_EDGE_MODULE_SET m_mux_holder_modules;
    KOVA_CRG_EDGE_ARC_MAP m_arc_fanout;
    KOVA_CRG_EDGE_ARC_MAP m_arc_fanin;
    const KOVA_DB* m_db;
    KOVA_DB_ROUTING_PRIMITIVE_CACHE m_routing_primitive_cache;
    KOVA_ROUTE::DETAIL::DEBUG_CTX* m_debug_ctx;
    std::string m_skip_path_pattern;
    // The length each record of a molecule port's list had when it was inserted, shared by the
    // two molecule policies so that their records are ordered together.
    std::unordered_map<const KOVA_PORT*, std::vector<uint64_t>> m_list_lengths;
};
