#include "kova_db/kova_routing.h"

#include "kova_par/kova_par.h"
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
    const uint32_t i = get_index();
    return static_cast<uint32_t>(m_graph->fanout_end(i) - m_graph->fanout_begin(i));
}

uint32_t NODE::get_num_real_edges() const {
    const uint32_t i = get_index();
    uint32_t n = 0;
    for (const KOVA_ROUTING_BUILDER_EDGE* e = m_graph->fanout_begin(i); e != m_graph->fanout_end(i);
         ++e)
        n += e->is_real();
    return n;
}

GRAPH::GRAPH(const KOVA_DB* db) : m_db(db), m_fanin_offsets{0}, m_by_dev_offsets{0} {}
GRAPH::~GRAPH() = default;

const KOVA_ROUTING_PRIMITIVE* GRAPH::get_routing_primitive() const {
    KOVA_ASSERT_MSG(m_primitive != nullptr, "The device has no routing primitive");
    return m_primitive.get();
}

NODE GRAPH::get_node(uint32_t index) const {
    KOVA_ASSERT(index < m_num_nodes);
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

void prefault_pages(void* p, size_t bytes) {
    constexpr size_t PAGE = 4096;
    if (bytes < (size_t{1} << 22))
        return;
    volatile unsigned char* raw = static_cast<volatile unsigned char*>(p);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, (bytes + PAGE - 1) / PAGE, 64),
                           [raw](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t page = range.begin(); page != range.end(); ++page)
                                   raw[page * PAGE] = 0;
                           });
}

namespace {

// Fixed blocks of nodes, independent of the thread count.
constexpr size_t BUILD_BLOCK = size_t{1} << 14;

template <class BODY> void for_each_build_block(size_t n, const BODY& body) {
    KOVA_PAR::for_each_block(n, BUILD_BLOCK, body);
}

// The same, but block after block on the calling thread when `serial`: a body that counts
// without atomics then never meets another task, whatever the thread cap becomes meanwhile.
template <class BODY> void for_each_build_block(bool serial, size_t n, const BODY& body) {
    if (!serial)
        return for_each_build_block(n, body);
    const size_t blocks = (n + BUILD_BLOCK - 1) / BUILD_BLOCK;
    for (size_t block = 0; block < blocks; ++block)
        body(block, block * BUILD_BLOCK, std::min(n, (block + 1) * BUILD_BLOCK));
}

// offsets[0] = 0 and offsets[i + 1] += offsets[i] for i < n: each block's sum, the sums'
// running totals in block order, then each block's own running totals, in parallel.
void prefix_sums(FILL_VECTOR<uint32_t>& offsets, size_t n) {
    const size_t blocks = (n + BUILD_BLOCK - 1) / BUILD_BLOCK;
    std::vector<uint64_t> block_start(blocks + 1, 0);
    for_each_build_block(n, [&](size_t block, size_t first, size_t last) {
        uint64_t sum = 0;
        for (size_t i = first; i < last; ++i)
            sum += offsets[i + 1];
        block_start[block + 1] = sum;
    });
    for (size_t block = 0; block < blocks; ++block)
        block_start[block + 1] += block_start[block];
    KOVA_ASSERT_MSG(block_start[blocks] < (1ull << 32), "Too many edges for the routing template graph");
    offsets[0] = 0;
    for_each_build_block(n, [&](size_t block, size_t first, size_t last) {
        uint32_t running = static_cast<uint32_t>(block_start[block]);
        for (size_t i = first; i < last; ++i) {
            running += offsets[i + 1];
            offsets[i + 1] = running;
        }
    });
}

} // namespace

void GRAPH::build_from(const KOVA_ROUTING_BUILDER_GRAPH& g) {
    // The nodes and the fan-out are the builder graph's own arrays. What is built here, in
    // parallel over fixed blocks of nodes: the fan-in lists by per-target counts, prefix sums
    // and a scatter, each target's sources put back in graph order (then fan-out order) by a
    // stable sort by source; the nodes by device element by a counting sort over (element,
    // block). Every array is the same for any thread count.
    const size_t n = g.get_num_nodes();
    KOVA_ASSERT_MSG(n < (1ull << 32) - 1, "Too many nodes for the routing template graph");
    const size_t blocks = (n + BUILD_BLOCK - 1) / BUILD_BLOCK;
    const unsigned short no_dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value();
    m_graph = &g;
    m_nodes = g.get_node(0);
    m_fanout = g.m_edges.data();
    m_num_nodes = static_cast<uint32_t>(n);
    FILL_VECTOR<uint32_t> fanin_count(n + 1);
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, n + 1, 65536),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               std::fill(fanin_count.begin() + static_cast<ptrdiff_t>(range.begin()),
                                         fanin_count.begin() + static_cast<ptrdiff_t>(range.end()),
                                         0u);
                           });
    // A count shared by the tasks goes up atomically; with one thread the counting loops run on
    // the calling thread alone, without atomics.
    const bool one_thread = KOVA_PAR::max_concurrency() == 1;
    auto bump = [one_thread](uint32_t& count) {
        return one_thread ? count++
                          : std::atomic_ref<uint32_t>(count).fetch_add(1, std::memory_order_relaxed);
    };
    std::atomic<unsigned> max_dev{0};
    std::atomic<bool> any_dev{false};
    for_each_build_block(one_thread, n, [&](size_t, size_t first, size_t last) {
        unsigned most = 0;
        bool any = false;
        for (size_t i = first; i < last; ++i) {
            const unsigned short dev = m_nodes[i].m_dev_element;
            if (dev != no_dev) {
                any = true;
                most = std::max<unsigned>(most, dev);
            }
            for (const KOVA_ROUTING_BUILDER_EDGE* e = fanout_begin(static_cast<uint32_t>(i));
                 e != fanout_end(static_cast<uint32_t>(i)); ++e)
                bump(fanin_count[e->get_to() + 1]);
        }
        if (any) {
            any_dev.store(true, std::memory_order_relaxed);
            KOVA_PAR::raise_to(max_dev, most);
        }
    });
    const size_t num_edges = g.get_num_edges();

    // Fan-in lists: each edge put at its target in any order, then each target's edges sorted
    // stably by source. One task puts all the edges of a source, in fan-out order, so a stable
    // sort gives graph order of the sources, then fan-out order; most lists are already sorted
    // (all of them on one thread).
    m_fanin_offsets.swap(fanin_count);
    prefix_sums(m_fanin_offsets, n);
    FILL_VECTOR<KOVA_ROUTING_BUILDER_EDGE>(num_edges).swap(m_fanin);
    {
        FILL_VECTOR<uint32_t> next(n);
        for_each_build_block(n, [&](size_t, size_t first, size_t last) {
            std::copy(m_fanin_offsets.begin() + static_cast<ptrdiff_t>(first),
                      m_fanin_offsets.begin() + static_cast<ptrdiff_t>(last),
                      next.begin() + static_cast<ptrdiff_t>(first));
        });
        for_each_build_block(one_thread, n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                const auto source = static_cast<uint32_t>(i);
                for (const KOVA_ROUTING_BUILDER_EDGE* e = fanout_begin(source);
                     e != fanout_end(source); ++e)
                    m_fanin[bump(next[e->get_to()])] =
                        KOVA_ROUTING_BUILDER_EDGE::make(source, e->is_real());
            }
        });
        const auto by_source = [](const KOVA_ROUTING_BUILDER_EDGE& a,
                                  const KOVA_ROUTING_BUILDER_EDGE& b) {
            return a.get_to() < b.get_to();
        };
        for_each_build_block(n, [&](size_t, size_t first, size_t last) {
            for (size_t t = first; t < last; ++t) {
                const auto from = m_fanin.begin() + m_fanin_offsets[t];
                const auto to = m_fanin.begin() + m_fanin_offsets[t + 1];
                if (!std::is_sorted(from, to, by_source))
                    std::stable_sort(from, to, by_source);
            }
        });
    }

    // Nodes by device element: counts per (block, element), running totals element by element
    // and within an element block by block, then each block's nodes in graph order.
    const size_t buckets = any_dev.load() ? max_dev.load() + 1 : 0;
    std::vector<uint32_t> counts(blocks * buckets, 0);
    for_each_build_block(n, [&](size_t block, size_t first, size_t last) {
        uint32_t* count = counts.data() + block * buckets;
        for (size_t i = first; i < last; ++i)
            if (m_nodes[i].m_dev_element != no_dev)
                ++count[m_nodes[i].m_dev_element];
    });
    KOVA_PAR::counting_sort_places(counts.data(), blocks, buckets, m_by_dev_offsets);
    FILL_VECTOR<uint32_t>(m_by_dev_offsets[buckets]).swap(m_by_dev);
    for_each_build_block(n, [&](size_t block, size_t first, size_t last) {
        uint32_t* next = counts.data() + block * buckets;
        for (size_t i = first; i < last; ++i)
            if (m_nodes[i].m_dev_element != no_dev)
                m_by_dev[next[m_nodes[i].m_dev_element]++] = static_cast<uint32_t>(i);
    });
}

} // namespace KOVA_ROUTING
