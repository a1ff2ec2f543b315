#include "kova_db/kova_routing.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <sstream>

bool KOVA_ROUTING_MUX::has_skip_exception_instance(const KOVA_INSTANCE* inst) const {
    return std::find(m_skip_exceptions.begin(), m_skip_exceptions.end(), inst) !=
           m_skip_exceptions.end();
}

KOVA_DB_ROUTING_PRIMITIVE_CACHE::KOVA_DB_ROUTING_PRIMITIVE_CACHE(const KOVA_DB* db) {
    const KOVA_ROUTING::GRAPH* g = db ? db->get_routing_template_graph() : nullptr;
    const KOVA_ROUTING_PRIMITIVE* prim = g ? g->find_routing_primitive() : nullptr;
    if (!prim)
        return;
    for (const KOVA_ROUTING_MUX* mux : prim->iter_routing_muxes(false))
        m_by_module[mux->get_module()].push_back(mux);
}

const std::vector<const KOVA_ROUTING_MUX*>&
KOVA_DB_ROUTING_PRIMITIVE_CACHE::iter_routing_muxes(const KOVA_MODULE* module) const {
    static const std::vector<const KOVA_ROUTING_MUX*> none;
    auto it = m_by_module.find(module);
    return it == m_by_module.end() ? none : it->second;
}

std::string KOVA_ROUTING_BUILDER_NODE::get_name(const KOVA_NAME_STYLE& style) const {
    return get_unfolded_inst_port().get_name(style);
}

uint32_t KOVA_ROUTING_BUILDER_NODE::get_num_real_edges() const {
    uint32_t n = 0;
    const KOVA_ROUTING_BUILDER_EDGE* e = m_graph->m_edges.data();
    for (uint32_t k = m_first_edge, end = (this + 1)->m_first_edge; k < end; ++k)
        n += e[k].is_real();
    return n;
}

std::string KOVA_ROUTING_BUILDER_NODE::get_legacy_debug_name() const {
    std::ostringstream os;
    os << get_name() << "(x=" << m_xlow << ",y=" << m_ylow << ",z=" << m_z << ",i=" << m_i
       << ",len=" << static_cast<unsigned>(m_length)
       << ",dir=" << static_cast<unsigned>(get_direction()) << ")";
    return os.str();
}

namespace KOVA_ROUTING {

std::string NODE::get_name(const KOVA_NAME_STYLE& style) const {
    return m_graph->get_unfolded_inst_port(*this).get_name(style);
}

uint32_t NODE::get_num_edges() const {
    uint32_t i = get_index();
    return m_graph->m_fanout_offsets[i + 1] - m_graph->m_fanout_offsets[i];
}

uint32_t NODE::get_num_real_edges() const {
    uint32_t i = get_index();
    uint32_t n = 0;
    for (uint32_t k = m_graph->m_fanout_offsets[i]; k < m_graph->m_fanout_offsets[i + 1]; ++k)
        n += m_graph->m_fanout_real[k];
    return n;
}

GRAPH::GRAPH(const KOVA_DB* db)
    : m_db(db), m_fanout_offsets{0}, m_fanin_offsets{0}, m_by_dev_offsets{0} {}
GRAPH::~GRAPH() = default;

const KOVA_ROUTING_PRIMITIVE* GRAPH::get_routing_primitive() const {
    KOVA_ASSERT_MSG(m_primitive != nullptr, "The device has no routing primitive");
    return m_primitive.get();
}

NODE GRAPH::get_node(uint32_t index) const {
    KOVA_ASSERT(index < m_nodes.size());
    return handle(index);
}

NODE_RANGE GRAPH::iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID id) const {
    const size_t bucket = id.get_value();
    if (bucket + 1 >= m_by_dev_offsets.size())
        return {NODE_ITER(this, m_by_dev.data(), 0), NODE_ITER(this, m_by_dev.data(), 0)};
    return {NODE_ITER(this, m_by_dev.data(), m_by_dev_offsets[bucket]),
            NODE_ITER(this, m_by_dev.data(), m_by_dev_offsets[bucket + 1])};
}

KOVA_UNFOLDED_INST_PORT GRAPH::get_unfolded_inst_port(const NODE& n) const {
    const RECORD& r = rec(n);
    return {KOVA_UNFOLDED_INSTANCE(m_db, r.occ), r.inst_port};
}

void GRAPH::build_from(const KOVA_ROUTING_BUILDER_GRAPH& g) {
    const size_t n = g.get_num_nodes();
    KOVA_ASSERT_MSG(n < (1ull << 32) - 1, "Too many nodes for the routing template graph");
    m_nodes.clear();
    m_nodes.reserve(n);
    m_fanout_offsets.assign(1, 0);
    m_fanout.clear();
    m_fanout_real.clear();
    std::vector<uint32_t> fanin_count(n + 1, 0);
    unsigned max_dev = 0;
    bool any_dev = false;
    for (KOVA_ROUTING_BUILDER_NODE* b : g.iter_nodes(1)) {
        KOVA_UNFOLDED_INST_PORT uip = b->get_unfolded_inst_port();
        uint8_t flags = (b->is_boundary() ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY : 0) |
                        (b->is_boundary_upper() ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER : 0) |
                        (b->is_hipi() ? KOVA_ROUTING_BUILDER_NODE::HIPI : 0);
        RECORD r{uip.get_inst_port(),
                 uip.get_unfolded_instance().get_occurrence(),
                 b->get_legacy_xlow(),
                 b->get_legacy_ylow(),
                 b->get_legacy_z(),
                 b->get_legacy_i(),
                 b->get_legacy_dev_element_id().get_value(),
                 b->get_legacy_length(),
                 static_cast<uint8_t>(b->get_direction()),
                 flags};
        if (r.dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value()) {
            any_dev = true;
            max_dev = std::max<unsigned>(max_dev, r.dev);
        }
        m_nodes.push_back(r);
        for (auto it = b->iter_all_fanout().begin(); it != b->iter_all_fanout().end(); ++it) {
            uint32_t to = (*it)->get_index();
            m_fanout.push_back(to);
            m_fanout_real.push_back(it.is_real() ? 1 : 0);
            ++fanin_count[to + 1];
        }
        m_fanout_offsets.push_back(static_cast<uint32_t>(m_fanout.size()));
    }
    // Fan-in lists by counting sort, sources in graph order.
    m_fanin_offsets.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        m_fanin_offsets[i + 1] = m_fanin_offsets[i] + fanin_count[i + 1];
    m_fanin.assign(m_fanout.size(), 0);
    m_fanin_real.assign(m_fanout.size(), 0);
    std::vector<uint32_t> pos(m_fanin_offsets.begin(), m_fanin_offsets.end() - 1);
    for (uint32_t from = 0; from < n; ++from) {
        for (uint32_t k = m_fanout_offsets[from]; k < m_fanout_offsets[from + 1]; ++k) {
            uint32_t p = pos[m_fanout[k]]++;
            m_fanin[p] = from;
            m_fanin_real[p] = m_fanout_real[k];
        }
    }
    // Nodes by device element.
    size_t buckets = any_dev ? max_dev + 1 : 0;
    m_by_dev_offsets.assign(buckets + 1, 0);
    for (const RECORD& r : m_nodes)
        if (r.dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value())
            ++m_by_dev_offsets[r.dev + 1];
    for (size_t b = 0; b < buckets; ++b)
        m_by_dev_offsets[b + 1] += m_by_dev_offsets[b];
    m_by_dev.assign(m_by_dev_offsets.back(), 0);
    std::vector<uint32_t> dpos(m_by_dev_offsets.begin(), m_by_dev_offsets.end() - 1);
    for (uint32_t i = 0; i < n; ++i)
        if (m_nodes[i].dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value())
            m_by_dev[dpos[m_nodes[i].dev]++] = i;
}

} // namespace KOVA_ROUTING
