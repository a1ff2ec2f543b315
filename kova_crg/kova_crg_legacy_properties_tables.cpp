// The tables of the per-node pass and the pass that reads them.
//
// For each node the pass reads the node, its wire-type classification, its fan-out nodes and, by
// the occurrences and instance ports of those nodes, the dense tables built here; it runs the
// coordinate rules (kova_crg_legacy_properties_rules.h) with the tables as their source of facts
// (a fan-out node's class is told from its flags, its IP root and its port's wire type rather
// than read). Whenever a rule would fail, report or need what the tables do not hold, the node
// is left as it was and goes through the rules' own code (`augment_node_by_rules`:
// `augment_node`, the catalogue, the chain), which writes it, or raises the failure, as before:
// a node is written once, at the end of the table path or by the rules, so the first failure in
// graph order and its text are the rules' own. The memory the pass will read a few nodes ahead
// is asked for early: nothing else is as costly as the first touch of a fan-out node.
#include "kova_crg_legacy_properties_rules.h"

#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace KOVA_CRG_GRAPH_AUGMENTOR {

using namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;

namespace {

// Grain of the loops over occurrences and instance ports.
constexpr size_t TABLE_GRAIN = 4096;

// How many nodes ahead the pass asks for the table entries and fan-out nodes it will read.
constexpr ptrdiff_t FETCH_AHEAD = 16;

uint32_t instance_id(const KOVA_INSTANCE* inst) {
    return inst && inst->get_id() < PER_NODE_TABLES::NO_INSTANCE ? inst->get_id()
                                                                 : PER_NODE_TABLES::NO_INSTANCE;
}

} // namespace

KOVA_PREFAULTED_VECTOR<PER_NODE_TABLES::TYPE_ENTRY>
PER_NODE_TABLES::type_table(const KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue) {
    const size_t num_ports = db->get_num_inst_ports();
    KOVA_PREFAULTED_VECTOR<TYPE_ENTRY> table(2 * num_ports);
    const KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    const KOVA_ROUTING_PRIMITIVE* prim = urg ? urg->find_routing_primitive() : nullptr;
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_ports, TABLE_GRAIN),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
            for (size_t k = range.begin(); k != range.end(); ++k) {
                // The lookup reads the instance port only, never its occurrence.
                const KOVA_UNFOLDED_INST_PORT port(KOVA_UNFOLDED_INSTANCE(),
                                                   db->get_inst_port(static_cast<uint32_t>(k)));
                // A HIPI node on a wire whose wire type has no HIPI type fails the lookup's
                // assertion; known here without raising it (a raised failure per such port
                // is most of the set-up's time on devices with many wires).
                const KOVA_WIRE_TYPE* wt = prim ? prim->find_wire_type(port) : nullptr;
                for (int hipi = 0; hipi < 2; ++hipi) {
                    TYPE_ENTRY& entry = table[2 * k + hipi];
                    if (hipi && wt && wt->get_hipi_type() == 0) {
                        entry.answer = TAKE_RULES;
                        continue;
                    }
                    try {
                        KOVA_LEGACY::DEV_ELEMENT_ID dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
                        if (catalogue.get_dev_element_enum_string_index(port, hipi != 0, dev)) {
                            entry.answer = HAS_TYPE;
                            entry.type = dev.get_value();
                        } else {
                            entry.answer = 0;
                        }
                    } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
                        entry.answer = TAKE_RULES;
                    }
                }
            }
        });
    return table;
}

PER_NODE_TABLES::PER_NODE_TABLES(KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                                 const KOVA_CRG_LEGACY_I_ASSIGNER_BASE& chain,
                                 const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props) {
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();
    const size_t num_occ = db->get_num_occurrences();
    m_occ_root.resize(num_occ);
    m_occ_own.resize(num_occ);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_occ, TABLE_GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t occ = range.begin(); occ != range.end(); ++occ) {
                                   const KOVA_UNFOLDED_INSTANCE instance(
                                       db, static_cast<uint32_t>(occ));
                                   OCC_ROOT& root = m_occ_root[occ];
                                   root.inst_and_valid = instance_id(instance.get_instance());
                                   if (get_ip_root_position(legacy, instance, root.x, root.y))
                                       root.inst_and_valid |= ROOT_VALID;
                                   OCC_OWN& own = m_occ_own[occ];
                                   if (const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes =
                                           legacy->get_attributes(instance)) {
                                       own.own_x = attributes->get_bcol();
                                       own.own_y = attributes->get_brow();
                                   }
                                   auto [ox, oy, oz] = props.get(instance);
                                   own.off_x = ox;
                                   own.off_y = oy;
                                   own.off_z = oz;
                               }
                           });

    // The first occurrence of every instance (0 for none): the one the answers by instance
    // port are asked for. The least occurrence of each instance, a lock-free minimum taken in
    // parallel over the occurrences, so the same for any split.
    const size_t num_instances = db->get_num_instances();
    KOVA_ROUTING::FILL_VECTOR<uint32_t> first_occurrence(num_instances);
    constexpr uint32_t NO_OCCURRENCE = ~0u;
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_instances, TABLE_GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               std::fill(first_occurrence.begin() +
                                             static_cast<ptrdiff_t>(range.begin()),
                                         first_occurrence.begin() +
                                             static_cast<ptrdiff_t>(range.end()),
                                         NO_OCCURRENCE);
                           });
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(1, std::max<size_t>(num_occ, 1),
                                                           TABLE_GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t occ = range.begin(); occ != range.end(); ++occ) {
                                   const uint32_t inst = m_occ_root[occ].inst_and_valid &
                                                         ~ROOT_VALID;
                                   if (inst >= num_instances)
                                       continue;
                                   std::atomic_ref<uint32_t> least(first_occurrence[inst]);
                                   uint32_t seen = least.load(std::memory_order_relaxed);
                                   while (occ < seen &&
                                          !least.compare_exchange_weak(
                                              seen, static_cast<uint32_t>(occ),
                                              std::memory_order_relaxed)) {
                                   }
                               }
                           });
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_instances, TABLE_GRAIN),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t inst = range.begin(); inst != range.end(); ++inst)
                                   if (first_occurrence[inst] == NO_OCCURRENCE)
                                       first_occurrence[inst] = 0;
                           });

    const size_t num_ports = db->get_num_inst_ports();
    if (num_ports)
        m_inst_port_base = db->get_inst_port(0);
    const KOVA_PREFAULTED_VECTOR<TYPE_ENTRY> types = type_table(db, catalogue);
    m_ports.resize(num_ports);
    const KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    const KOVA_ROUTING_PRIMITIVE* prim = urg ? urg->find_routing_primitive() : nullptr;
    // The node type of each of the primitive's wire types, before the loop: the tasks only read
    // it.
    std::unordered_map<const KOVA_WIRE_TYPE*, NODE_TYPE> wire_node_types;
    if (prim)
        for (const auto& attached : prim->iter_wire_types())
            if (wire_node_types.find(attached.second) == wire_node_types.end())
                wire_node_types.emplace(
                    attached.second, WIRETYPE_FACTORY::get_node_type_of_wire_type(attached.second));
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, num_ports, TABLE_GRAIN),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
            for (size_t k = range.begin(); k != range.end(); ++k) {
                KOVA_INST_PORT* ip = db->get_inst_port(static_cast<uint32_t>(k));
                PORT& entry = m_ports[k];
                // Whether the port's wire type makes a LEIM of a node that is neither on the
                // upper boundary, nor HIPI, nor without IP root.
                if (prim) {
                    const KOVA_WIRE_TYPE* wire_type = prim->find_wire_type(ip->get_port());
                    const auto known = wire_node_types.find(wire_type);
                    if (wire_type && known != wire_node_types.end() && known->second == LEIM_TYPE)
                        entry.flags |= LEIM_WIRE;
                }
                const uint32_t inst = instance_id(ip->get_inst());
                if (inst == NO_INSTANCE || inst >= first_occurrence.size() ||
                    first_occurrence[inst] == 0)
                    continue; // no node can stand for it with its own instance
                const KOVA_UNFOLDED_INST_PORT port(
                    KOVA_UNFOLDED_INSTANCE(db, first_occurrence[inst]), ip);
                entry.inst = inst;

                // The default rule's test for insert nodes of IP-root blocks and the LEIM rule's
                // test of a fan-out node.
                entry.flags |=
                    static_cast<uint8_t>((adds_instance_offsets(prim, port) ? USE_OFFSETS : 0) |
                                         (is_leim_target(port) ? LEIM_TARGET : 0));

                for (int hipi = 0; hipi < 2; ++hipi) {
                    const TYPE_ENTRY& type = types[2 * k + hipi];
                    entry.type[hipi] = type.type;
                    entry.answer[hipi] = type.answer;
                    if (type.answer != HAS_TYPE)
                        continue;
                    // The chain's handlers read the port and the type, not the position.
                    try {
                        uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
                        if (chain.get_i_if_handled(port, KOVA_LEGACY::DEV_ELEMENT_ID(type.type), 0,
                                                   0, 0, i)) {
                            entry.answer[hipi] |= HANDLED;
                            entry.i[hipi] = i;
                        }
                    } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
                        entry.answer[hipi] = TAKE_RULES;
                    }
                }
            }
        });
}

// The IP root's position of the node's occurrence, as `get_ip_root_xy` gives it.
inline bool PER_NODE_TABLES::root_of(const KOVA_ROUTING_BUILDER_GRAPH& graph,
                                     const KOVA_ROUTING_BUILDER_NODE* node,
                                     const KOVA_LEGACY_API* legacy, uint16_t& x,
                                     uint16_t& y) const {
    const KOVA_UNFOLDED_INST_PORT port = graph.get_unfolded_inst_port(node);
    const uint32_t occ = port.get_unfolded_instance().get_occurrence();
    if (occ >= m_occ_root.size()) {
        // Into locals of its own: the caller's stay out of memory.
        uint16_t root_x = 0, root_y = 0;
        if (!get_ip_root_xy(legacy, port, root_x, root_y))
            return false;
        x = root_x;
        y = root_y;
        return true;
    }
    const OCC_ROOT& root = m_occ_root[occ];
    if (!(root.inst_and_valid & ROOT_VALID))
        return false;
    x = root.x;
    y = root.y;
    return true;
}

// The node's instance-port entry; null when the node's occurrence is not one of its port's
// instance (or lies beyond the tables).
inline const PER_NODE_TABLES::PORT*
PER_NODE_TABLES::port_of(const KOVA_ROUTING_BUILDER_GRAPH& graph,
                         const KOVA_ROUTING_BUILDER_NODE* node) const {
    const KOVA_UNFOLDED_INST_PORT port = graph.get_unfolded_inst_port(node);
    const uint32_t occ = port.get_unfolded_instance().get_occurrence();
    const size_t k = static_cast<size_t>(port.get_inst_port() - m_inst_port_base);
    if (occ >= m_occ_root.size() || k >= m_ports.size())
        return nullptr;
    const PORT& entry = m_ports[k];
    return entry.inst != NO_INSTANCE && entry.inst == (m_occ_root[occ].inst_and_valid & ~ROOT_VALID)
               ? &entry
               : nullptr;
}

// The tables as the rules' source of facts: what they hold, and "not known" for what they do
// not, which leaves the node to the rule path, as does every check of a rule that fails. Made
// for one node to be placed, whose instance-port entry the pass has already found.
class PER_NODE_TABLES::FACTS {
  public:
    static constexpr bool RAISES = false;

    FACTS(const PER_NODE_TABLES& tables, const KOVA_ROUTING_BUILDER_GRAPH& graph,
          const KOVA_LEGACY_API* legacy, uint16_t nx, const KOVA_ROUTING_BUILDER_NODE* node,
          const PORT& entry)
        : m_tables(tables), m_graph(graph), m_legacy(legacy), m_nx(nx), m_node(node),
          m_entry(entry) {}

    const KOVA_ROUTING_BUILDER_GRAPH& graph() const { return m_graph; }
    uint16_t nx() const { return m_nx; }
    bool ip_root(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) const {
        return m_tables.root_of(m_graph, node, m_legacy, x, y);
    }
    bool own_position(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y) const {
        const OCC_OWN* own = own_of(node);
        if (!own)
            return false;
        x = own->own_x;
        y = own->own_y;
        return true;
    }
    bool is_leim_target(const KOVA_ROUTING_BUILDER_NODE* node, bool& target) const {
        const PORT* entry = m_tables.port_of(m_graph, node);
        if (!entry)
            return false;
        target = entry->flags & LEIM_TARGET;
        return true;
    }
    // A fan-out node with an IP-root position is no node without IP root, and it is a LEIM
    // exactly when its port's wire type is one and it is neither on the upper boundary nor
    // HIPI. Of a node without IP-root position the tables know nothing.
    bool fanout(const KOVA_ROUTING_BUILDER_NODE* node, uint8_t flags, RULES::FANOUT& how) const {
        const KOVA_UNFOLDED_INST_PORT port = m_graph.get_unfolded_inst_port(node);
        const uint32_t occ = port.get_unfolded_instance().get_occurrence();
        const size_t k = static_cast<size_t>(port.get_inst_port() - m_tables.m_inst_port_base);
        if (occ >= m_tables.m_occ_root.size() || k >= m_tables.m_ports.size())
            return false;
        const OCC_ROOT& root = m_tables.m_occ_root[occ];
        if (!(root.inst_and_valid & ROOT_VALID))
            return false;
        const bool leim = (m_tables.m_ports[k].flags & LEIM_WIRE) &&
                          !(flags & (KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER |
                                     KOVA_ROUTING_BUILDER_NODE::HIPI));
        how.rule = leim ? RULES::FANOUT_RULE::LEIM : RULES::FANOUT_RULE::IP_ROOT;
        how.has_root = true;
        how.x = root.x;
        how.y = root.y;
        return true;
    }
    bool default_offsets(const KOVA_ROUTING_BUILDER_NODE* node, uint16_t& x, uint16_t& y,
                         uint16_t& z) const {
        const PORT* entry = node == m_node ? &m_entry : m_tables.port_of(m_graph, node);
        if (!entry)
            return false;
        x = y = z = 0;
        if (entry->flags & USE_OFFSETS) {
            const OCC_OWN* own = own_of(node);
            x = own->off_x; // port_of checked the occurrence
            y = own->off_y;
            z = own->off_z;
        }
        return true;
    }

  private:
    const OCC_OWN* own_of(const KOVA_ROUTING_BUILDER_NODE* node) const {
        const uint32_t occ =
            m_graph.get_unfolded_inst_port(node).get_unfolded_instance().get_occurrence();
        return occ < m_tables.m_occ_own.size() ? &m_tables.m_occ_own[occ] : nullptr;
    }

    const PER_NODE_TABLES& m_tables;
    const KOVA_ROUTING_BUILDER_GRAPH& m_graph;
    const KOVA_LEGACY_API* m_legacy;
    uint16_t m_nx;
    const KOVA_ROUTING_BUILDER_NODE* m_node;
    const PORT& m_entry;
};

bool PER_NODE_TABLES::augment_from_tables(const PER_NODE_PASS_INPUTS& inputs,
                                          const KOVA_ROUTING_BUILDER_GRAPH& graph,
                                          const KOVA_LEGACY_API* legacy,
                                          KOVA_ROUTING_BUILDER_NODE* node, bool require_xy,
                                          uint16_t nx) const {
    const WIRETYPE_CACHE& cache = inputs.factory.m_refined_cache;
    const WIRETYPE* w = cache.find(node);
    if (w == cache.end())
        return false;
    const PORT* entry = port_of(graph, node);
    if (!entry)
        return false;
    const int hipi = node->is_hipi() ? 1 : 0;
    if (entry->answer[hipi] & TAKE_RULES)
        return false;

    RULES::PLACEMENT placement;
    if (!RULES::place_node(FACTS(*this, graph, legacy, nx, node, *entry), *w, node, placement))
        return false;
    if (require_xy && !placement.located)
        return false; // the rules assert

    RULES::write(node, placement);
    if (entry->answer[hipi] & HAS_TYPE)
        node->set_legacy_i((entry->answer[hipi] & HANDLED) ? entry->i[hipi]
                                                           : KOVA_LEGACY::ILLEGAL_INDEX);
    return true;
}

namespace {

// Whether the rules of a node of this type read its fan-out nodes.
inline bool reads_fanout(const WIRETYPE_CACHE& cache, const KOVA_ROUTING_BUILDER_NODE* node) {
    const WIRETYPE* w = cache.find(node);
    if (w == cache.end())
        return false;
    switch (w->get_wire_type()) {
    case H_WIRE_TYPE:
    case V_WIRE_TYPE:
    case ROWCLK_TYPE:
    case LEIM_TYPE:
    case NO_IP_ROOT_TYPE:
        return true;
    default:
        return false;
    }
}

} // namespace

inline void PER_NODE_TABLES::prefetch_ahead(const KOVA_ROUTING_BUILDER_GRAPH& graph,
                                            const WIRETYPE_CACHE& cache,
                                            const KOVA_ROUTING_BUILDER_NODE* node) const {
    const uint32_t occ =
        graph.get_unfolded_inst_port(node).get_unfolded_instance().get_occurrence();
    __builtin_prefetch(m_occ_root.data() + occ);
    __builtin_prefetch(m_occ_own.data() + occ);
    if (!reads_fanout(cache, node))
        return;
    // A node may straddle two cache lines (three nodes fill 72 bytes): both are asked for.
    for (const KOVA_ROUTING_BUILDER_NODE* f : graph.iter_all_fanout(node)) {
        __builtin_prefetch(f);
        __builtin_prefetch(reinterpret_cast<const char*>(f + 1) - 1);
    }
}

void PER_NODE_TABLES::run(const PER_NODE_PASS_INPUTS& inputs, KOVA_DB* db,
                          const KOVA_ROUTING_BUILDER_NODE_RANGE& range, bool require_xy,
                          bool reset) const {
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();
    const uint16_t nx = legacy->get_nx(KOVA_ORIENTATION::N);
    const uint16_t ny = legacy->get_ny(KOVA_ORIENTATION::N);
    const WIRETYPE_CACHE& cache = inputs.factory.m_refined_cache;
    KOVA_ROUTING_BUILDER_NODE* const end = *range.end();
    // As `reset_all_nodes` resets a node.
    const auto reset_node = [](KOVA_ROUTING_BUILDER_NODE* node) {
        node->set_legacy_xlow(KOVA_LEGACY::ILLEGAL_COORD);
        node->set_legacy_ylow(KOVA_LEGACY::ILLEGAL_COORD);
        node->set_legacy_z(KOVA_LEGACY::ILLEGAL_Z_TYPE);
        node->set_legacy_i(KOVA_LEGACY::ILLEGAL_INDEX);
    };
    // The tables tell a fan-out node's class only for the graph the classification is of. The
    // graph is found once for the range; the loop below reads it directly.
    const KOVA_ROUTING_BUILDER_GRAPH* graph =
        range.empty() ? nullptr : (*range.begin())->get_graph();
    if (!graph || !cache.classifies(graph)) {
        for (KOVA_ROUTING_BUILDER_NODE* node : range) {
            if (reset)
                reset_node(node);
            augment_node_by_rules(inputs, db, legacy, *graph, node, require_xy);
        }
        return;
    }
    for (KOVA_ROUTING_BUILDER_NODE* node : range) {
        // The table entries of a node a little ahead, and its fan-out nodes, are fetched while
        // this one is worked on.
        if (end - node > FETCH_AHEAD)
            prefetch_ahead(*graph, cache, node + FETCH_AHEAD);
        if (reset)
            reset_node(node);
        if (node->is_boundary()) {
            RULES::write_boundary(node, nx, ny);
            continue;
        }
        if (!augment_from_tables(inputs, *graph, legacy, node, require_xy, nx))
            augment_node_by_rules(inputs, db, legacy, *graph, node, require_xy);
    }
}

} // namespace KOVA_CRG_GRAPH_AUGMENTOR
