/*
 * Finds the builder graph that owns a node from the node's address alone, and turns a finished
 * builder graph into the compact arrays of the routing template graph. A builder graph enters its
 * node array in a process-wide sorted list once it is laid out and withdraws it on destruction;
 * node methods that need their graph search that list. GRAPH::build_from reads the builder graph
 * once, copying nodes and fan-out in graph order, then derives the fan-in lists and the
 * device-element buckets from those copies. NODE handles read these arrays by index, so build_from
 * has to run before node lookups give anything. A small cache also groups the primitive's routing
 * muxes by module.
 */
#include "kova_db/kova_routing.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>

bool KOVA_ROUTING_MUX::has_skip_exception_instance(const KOVA_INSTANCE* inst) const {
    return std::find(m_skip_exceptions.begin(), m_skip_exceptions.end(), inst) !=
           m_skip_exceptions.end();
}

// The grouping is taken once, here: muxes added to the primitive later are not seen. A null
// database, graph or primitive leaves the map empty, so has_routing_muxes is then false for any
// module.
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
    // The method returns a reference, so a module without muxes needs an empty vector that
    // outlives the call.
    static const std::vector<const KOVA_ROUTING_MUX*> none;
    auto it = m_by_module.find(module);
    return it == m_by_module.end() ? none : it->second;
}

std::string KOVA_ROUTING_BUILDER_NODE::get_name(const KOVA_NAME_STYLE& style) const {
    return get_unfolded_inst_port().get_name(style);
}

uint32_t
KOVA_ROUTING_BUILDER_GRAPH::get_num_real_edges(const KOVA_ROUTING_BUILDER_NODE* node) const {
    uint32_t n = 0;
    const KOVA_ROUTING_BUILDER_EDGE* e = m_edges.data();
    // Reading node + 1 is valid even for the last node because the sentinel follows it; the
    // sentinel itself must not be passed in.
    for (uint32_t k = node->m_first_edge, end = (node + 1)->m_first_edge; k < end; ++k)
        n += e[k].is_real();
    return n;
}

// The node arrays of the live builder graphs. Readers (`find_graph`, from any thread, often)
// take no lock: they load the published list, an immutable array of spans sorted by address,
// and search it. Writers (a graph laid out or destroyed: rare) work under the mutex, publish a
// new list and keep the old ones, which a reader may still be searching, until no graph is
// live: a reader only searches while the graph of the node it asks about is live, so once none
// is, none is searching.
namespace {

struct NODE_SPAN {
    uintptr_t begin, end; // the node array, sentinel included
    const KOVA_ROUTING_BUILDER_GRAPH* graph;
};

struct NODE_SPANS {
    std::vector<NODE_SPAN> spans; // sorted by begin; the arrays do not overlap
};

std::atomic<const NODE_SPANS*> g_published{nullptr};

struct NODE_SPAN_WRITER {
    std::mutex mutex;
    std::vector<std::unique_ptr<const NODE_SPANS>> lists; // every list published, the last current
};

NODE_SPAN_WRITER& span_writer() {
    // Never destroyed: a graph may outlive the other static objects.
    static NODE_SPAN_WRITER* writer = new NODE_SPAN_WRITER;
    return *writer;
}

// Replaces the span of `graph`, if any, by [begin, end) (none when begin == end).
void republish(const KOVA_ROUTING_BUILDER_GRAPH* graph, uintptr_t begin, uintptr_t end) {
    NODE_SPAN_WRITER& w = span_writer();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Relaxed is enough here: the pointer is stored only under the mutex this thread now holds.
    const NODE_SPANS* cur = g_published.load(std::memory_order_relaxed);
    const auto of_graph = [graph](const NODE_SPAN& s) { return s.graph == graph; };
    if (begin == end && (!cur || std::none_of(cur->spans.begin(), cur->spans.end(), of_graph)))
        return; // nothing to withdraw
    // Published lists are never changed in place, since a reader may be searching one. The copy
    // leaves out this graph's old span, so a graph has at most one, and it keeps the order by
    // begin.
    auto next = std::make_unique<NODE_SPANS>();
    if (cur)
        for (const NODE_SPAN& s : cur->spans)
            if (!of_graph(s))
                next->spans.push_back(s);
    if (begin != end) {
        NODE_SPAN span{begin, end, graph};
        auto at = std::upper_bound(next->spans.begin(), next->spans.end(), begin,
                                   [](uintptr_t b, const NODE_SPAN& s) { return b < s.begin; });
        next->spans.insert(at, span);
    }
    // An empty list means that no published graph is left, which is the moment the old lists can
    // be freed. The null pointer is stored first so that g_published does not point into freed
    // memory.
    if (next->spans.empty()) {
        g_published.store(nullptr, std::memory_order_release);
        w.lists.clear();
        return;
    }
    // The release store pairs with the acquire load in find_graph, so a reader that sees the
    // pointer also sees the filled spans. Moving the unique_ptr afterwards does not move the list
    // it points to.
    g_published.store(next.get(), std::memory_order_release);
    w.lists.push_back(std::move(next));
}

} // namespace

// The body runs before m_nodes is freed, so the span is gone before its memory can be reused by
// another graph's nodes.
KOVA_ROUTING_BUILDER_GRAPH::~KOVA_ROUTING_BUILDER_GRAPH() {
    republish(this, 0, 0);
}

// The span records raw addresses, so m_nodes must not reallocate after this call. m_nodes.size()
// counts the sentinel, which puts the sentinel's address inside the span too.
void KOVA_ROUTING_BUILDER_GRAPH::publish_nodes() {
    const auto begin = reinterpret_cast<uintptr_t>(m_nodes.data());
    republish(this, begin, begin + m_nodes.size() * sizeof(KOVA_ROUTING_BUILDER_NODE));
}

const KOVA_ROUTING_BUILDER_GRAPH*
KOVA_ROUTING_BUILDER_GRAPH::find_graph(const KOVA_ROUTING_BUILDER_NODE* node) {
    const auto at = reinterpret_cast<uintptr_t>(node);
    const NODE_SPANS* list = g_published.load(std::memory_order_acquire);
    KOVA_ASSERT_MSG(list, "The node is of no live builder graph");
    // upper_bound gives the first span that starts after the address, so the one before it is the
    // only candidate. With spans [100, 196) and [300, 348), address 148 selects the first and
    // passes the end check; address 200 selects the same span but fails, as 200 is not below 196.
    auto it = std::upper_bound(list->spans.begin(), list->spans.end(), at,
                               [](uintptr_t a, const NODE_SPAN& s) { return a < s.begin; });
    KOVA_ASSERT_MSG(it != list->spans.begin() && at < std::prev(it)->end,
                    "The node is of no live builder graph");
    return std::prev(it)->graph;
}

std::string KOVA_ROUTING_BUILDER_NODE::get_legacy_debug_name() const {
    std::ostringstream os;
    // The name is looked up through find_graph, so the node must belong to a live, published
    // graph. Length and direction are byte-sized and are cast so that they print as numbers, not
    // characters.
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
    // m_fanout_real holds 0 or 1 per edge, so the sum is the count of real edges.
    for (uint32_t k = m_graph->m_fanout_offsets[i]; k < m_graph->m_fanout_offsets[i + 1]; ++k)
        n += m_graph->m_fanout_real[k];
    return n;
}

// Each offset table starts with a single 0, the valid form of a table without entries, so an
// unbuilt graph yields empty ranges from iter_nodes.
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
    // Computed in size_t, bucket + 1 cannot wrap. The illegal id 65535 always lands here: the
    // highest stored id is 65534, which gives at most 65536 offsets.
    if (bucket + 1 >= m_by_dev_offsets.size())
        return {NODE_ITER(this, m_by_dev.data(), 0), NODE_ITER(this, m_by_dev.data(), 0)};
    return {NODE_ITER(this, m_by_dev.data(), m_by_dev_offsets[bucket]),
            NODE_ITER(this, m_by_dev.data(), m_by_dev_offsets[bucket + 1])};
}

KOVA_UNFOLDED_INST_PORT GRAPH::get_unfolded_inst_port(const NODE& n) const {
    const RECORD& r = rec(n);
    return {KOVA_UNFOLDED_INSTANCE(m_db, r.occ), r.inst_port};
}

// Handles made before a rebuild carry the old index and coordinates in their word and must not be
// used afterwards. The routing primitive is left as it is.
void GRAPH::build_from(const KOVA_ROUTING_BUILDER_GRAPH& g) {
    const size_t n = g.get_num_nodes();
    KOVA_ASSERT_MSG(n < (1ull << 32) - 1, "Too many nodes for the routing template graph");
    m_nodes.clear();
    m_nodes.reserve(n);
    m_fanout_offsets.assign(1, 0);
    m_fanout.clear();
    m_fanout_real.clear();
    // Counts are kept one slot up, at target + 1, to line up with the offset table built from
    // them.
    std::vector<uint32_t> fanin_count(n + 1, 0);
    unsigned max_dev = 0;
    // max_dev stays 0 both when the highest id is 0 and when no node has an id; this flag tells
    // the two apart.
    bool any_dev = false;
    for (KOVA_ROUTING_BUILDER_NODE* b : g.iter_nodes(1)) {
        KOVA_UNFOLDED_INST_PORT uip = g.get_unfolded_inst_port(b);
        uint8_t flags = (b->is_boundary() ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY : 0) |
                        (b->is_boundary_upper() ? KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER : 0) |
                        (b->is_hipi() ? KOVA_ROUTING_BUILDER_NODE::HIPI : 0);
        // The initializers are positional and must follow the field order of RECORD; several
        // neighbours share a type, so a swap would compile.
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
        const auto fanout = g.iter_all_fanout(b);
        for (auto it = fanout.begin(); it != fanout.end(); ++it) {
            uint32_t to = g.get_index(*it);
            m_fanout.push_back(to);
            m_fanout_real.push_back(it.is_real() ? 1 : 0);
            ++fanin_count[to + 1];
        }
        // Closes this node's run; a node without fan-out repeats the previous offset.
        m_fanout_offsets.push_back(static_cast<uint32_t>(m_fanout.size()));
    }
    // Fan-in lists by counting sort, sources in graph order.
    m_fanin_offsets.assign(n + 1, 0);
    // For edges 0 to 2, 1 to 2 and 1 to 0 the offsets become 0, 1, 1, 3, and the loop below fills
    // m_fanin with 1, 0, 1: node 0 is reached from 1, node 2 from 0 and 1.
    for (size_t i = 0; i < n; ++i)
        m_fanin_offsets[i + 1] = m_fanin_offsets[i] + fanin_count[i + 1];
    m_fanin.assign(m_fanout.size(), 0);
    m_fanin_real.assign(m_fanout.size(), 0);
    // A separate copy serves as the write cursors, because m_fanin_offsets must keep the start of
    // each list.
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
    // Nodes with ids 0, 2 and 2 give three buckets, counts 0, 1, 0, 2 and, once summed, offsets 0,
    // 1, 1, 3; id 1 gets an empty run.
    m_by_dev_offsets.assign(buckets + 1, 0);
    for (const RECORD& r : m_nodes)
        if (r.dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value())
            ++m_by_dev_offsets[r.dev + 1];
    for (size_t b = 0; b < buckets; ++b)
        m_by_dev_offsets[b + 1] += m_by_dev_offsets[b];
    m_by_dev.assign(m_by_dev_offsets.back(), 0);
    std::vector<uint32_t> dpos(m_by_dev_offsets.begin(), m_by_dev_offsets.end() - 1);
    // Going through the nodes by rising index keeps each bucket in graph order, which iter_nodes
    // by identifier promises.
    for (uint32_t i = 0; i < n; ++i)
        if (m_nodes[i].dev != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value())
            m_by_dev[dpos[m_nodes[i].dev]++] = i;
}

} // namespace KOVA_ROUTING
