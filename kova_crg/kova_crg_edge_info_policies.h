// The trace policies of the edge information (mux paths, timing-molecule inputs and outputs,
// IP-root fan-in and fan-out), the recorders that write what a trace finds into the tables, and
// the builder that runs every trace of a device over the tracer of
// kova_crg_edge_info_tracer.h, with the sets and maps it keeps by database identifier.
//
// Private to the library: tests reach it by linking kova_crg_core; libkova_crg.so does not
// export it.
#pragma once

#include "kova_crg_edge_info_tracer.h"

#include <cstdint>
#include <memory>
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
// Recorders

namespace KOVA_CRG_EDGE_INFO_RECORDERS {
// The instances a mux path passes, recorded as the path between its start and end ports unless
// one is recorded already. Answers false: exploration stops at the recorded node.
bool record_mux_path(KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_CRG_TRACE_VIEW& v);
// Appends the edges of a passage from src to dest through the instance at the end of `path`,
// and the edges of the path recorded inside it, depth first.
void expand_mux_edge(const KOVA_CRG_EDGE_INFO_DATA& data, const KOVA_PORT* src,
                     const KOVA_PORT* dest, std::vector<const KOVA_INSTANCE*>& path,
                     std::vector<KOVA_CRG_PATH_TO_PORT_EDGE>& out);
// From the first instance, each later instance whose module holds the chain's last one.
std::vector<KOVA_INSTANCE*> hierarchy_chain(const std::vector<KOVA_INSTANCE*>& inst_range);
// Lengths of the molecule records: one table per policy, and the length each record of a
// molecule port's list had when it was inserted.
struct TM_LENGTHS {
    std::unordered_map<KOVA_CRG_INST_PATH_PORT, uint64_t, KOVA_CRG_INST_PATH_PORT::hash>
        m_path_lengths;
};
bool record_timing_molecule(
    KOVA_CRG_EDGE_INFO_DATA& data, TM_LENGTHS& lengths,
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
        return q->get_parent() == m_start_port->get_parent() && q != m_start_port && q->is_output();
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
        return KOVA_CRG_EDGE_INFO_RECORDERS::record_timing_molecule(
            *m_data, m_lengths, *m_list_lengths, m_start_port, v);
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
