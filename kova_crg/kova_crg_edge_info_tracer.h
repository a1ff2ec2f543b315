// The connectivity tracer of the edge information: what a trace walks with (nodes, the visited
// set, contexts, the names its debug lines give) and the tracer itself, a template over its
// trace policy (kova_crg_edge_info_policies.h holds the five policies, the recorders that write
// what the traces find into the tables, and the builder that runs them).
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
inline std::string net_name(const KOVA_NET* n) {
    return n ? n->get_name() : std::string("nil");
}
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
                KOVA_REPORT::debug(0)
                    << "Destination found: inst port " << ip->get_name() << inst_module(inst)
                    << " on " << parent_module(inst) << std::endl;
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
            std::cout << "expore_inst_port ---add_edge--> " << ip2->get_port()->get_name() << " on "
                      << inst->get_name() << inst_module(inst) << " in " << parent_module(inst)
                      << std::endl;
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
                                  << m->get_name() << "(" << view_type_name(m) << ")" << std::endl;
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
                KOVA_REPORT::debug(0)
                    << "Not caching connectivity for " << m->get_name()
                    << "because destination was found in the inner context" << std::endl;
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
                KOVA_REPORT::debug(0)
                    << "Add connectivity from " << s->get_name() << " to " << q->get_name()
                    << " on " << s->get_parent()->get_name() << std::endl;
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
