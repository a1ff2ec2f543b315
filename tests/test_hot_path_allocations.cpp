// The per-node pass allocates nothing per node, walking the routing template graph's nodes and
// edges allocates nothing at all, destroying a device frees all it allocated, and the VPR reader
// holds a few windows of text however much the graph holds between and after its sections. The
// test binary counts every allocation made while counting is switched on, the largest, and the
// blocks still live.
#include "devices/kova_device_generator.h"
#include "devices/vpr/kova_vpr_rr_graph.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_crg/kova_crg_place_info.h"
#include "kova_db/kova_db_memory.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
// With this set, only the threads that set `t_counted` count.
std::atomic<bool> g_counted_threads_only{false};
thread_local bool t_counted = false;
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_largest{0}; // the largest block allocated while counting
std::atomic<int64_t> g_live{0}; // blocks from operator new not yet deleted
} // namespace

void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed) &&
        (t_counted || !g_counted_threads_only.load(std::memory_order_relaxed)))
    {
        g_allocations.fetch_add(1);
        size_t largest = g_largest.load(std::memory_order_relaxed);
        while (size > largest && !g_largest.compare_exchange_weak(largest, size)) {
        }
    }
    if (void* p = std::malloc(size ? size : 1)) {
        g_live.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
namespace {
void counted_free(void* p) noexcept {
    if (p)
        g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
} // namespace
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}

namespace {

TEST(HotPath, PerNodePassAllocatesNothingPerNode) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 24;
    options.rows = 20;
    KOVA_DEVICE dev = kova_generate_device(options);
    KOVA_DB* db = dev.db.get();
    KOVA_REPORT_CAPTURE quiet;
    const KOVA_CRG_GRAPH_AUGMENTOR::PER_NODE_PASS_INPUTS inputs(db, dev.graph.get());
    KOVA_PAR::THREAD_CAP cap(1);
    // A first pass warms the task scheduler up; the second is counted.
    KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, dev.graph.get(), true);
    g_allocations = 0;
    g_counting = true;
    KOVA_CRG_GRAPH_AUGMENTOR::run_per_node_pass(inputs, db, dev.graph.get(), true);
    g_counting = false;
    ASSERT_GT(dev.graph->get_num_nodes(), 10000u);
    // The scheduler may allocate a task or two; the nodes themselves allocate nothing.
    EXPECT_LT(g_allocations.load(), 16u);
}

TEST(HotPath, WalkingTheTemplateGraphAllocatesNothing) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 8;
    options.rows = 6;
    KOVA_DEVICE dev = kova_generate_device(options);
    {
        KOVA_REPORT_CAPTURE quiet;
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), 1, true, true, true);
    }
    KOVA_ROUTING::GRAPH* urg = dev.db->get_routing_template_graph();
    ASSERT_NE(urg, nullptr);
    urg->build_from(*dev.graph);
    // The walk runs on this thread, and only this thread is counted: worker threads of the task
    // scheduler that the augmentation's loops asked for may still be starting (their set-up
    // allocates), and they take no part in the walk.
    t_counted = true;
    g_counted_threads_only = true;
    g_allocations = 0;
    g_counting = true;
    size_t nodes = 0, fanout = 0, fanin = 0, typed = 0;
    for (const KOVA_ROUTING::NODE& n : urg->iter_nodes()) {
        ++nodes;
        for (const KOVA_ROUTING::EDGE& e : n.iter_all_fanout())
            fanout += e.get_to().get_index() != n.get_index();
        for (const KOVA_ROUTING::EDGE& e : n.iter_all_fanin())
            fanin += e.is_real();
    }
    for (const KOVA_ROUTING::NODE& n : urg->iter_nodes(KOVA_LEGACY::DEV_ELEMENT_ID(0)))
        typed += n.is_valid();
    g_counting = false;
    g_counted_threads_only = false;
    t_counted = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(nodes, dev.graph->get_num_nodes());
    EXPECT_GT(fanout, 0u);
    EXPECT_GT(fanin, 0u);
    EXPECT_GT(typed, 0u);
}

// The placement catalogue's construction allocates per module and per table, not per IP root or
// block; iterating over its blocks allocates nothing, and a location query only its result.
TEST(HotPath, PlacementCatalogueAllocatesNothingPerBlock) {
    struct COUNTED {
        size_t create = 0, iterate = 0, query = 0, cells = 0;
        uint64_t blocks = 0;
    };
    auto count = [](uint16_t columns, uint16_t rows) {
        KOVA_GENERATOR_OPTIONS options;
        options.columns = columns;
        options.rows = rows;
        KOVA_DEVICE dev = kova_generate_device(options);
        dev.db->get_legacy_api()->get_blc_lookup()->init(dev.db.get(), dev.graph.get());
        KOVA_REPORT_CAPTURE quiet;
        COUNTED c;
        g_allocations = 0;
        g_counting = true;
        std::unique_ptr<KOVA_CRG_PLACE_INFO> info(KOVA_CRG_PLACE_INFO::create(dev.db.get()));
        g_counting = false;
        c.create = g_allocations.exchange(0);
        c.blocks = info->get_num_blocks();
        g_counting = true;
        uint64_t sum = 0;
        for (const KOVA_CRG_PLACE_BLOCK_ID& id : info->iter_gids())
            sum += id.gid();
        g_counting = false;
        c.iterate = g_allocations.exchange(0);
        g_counting = true;
        for (int x = 0; x < info->get_nx(); ++x)
            for (int y = 0; y < info->get_ny(); ++y)
                sum += info->get_gid(-1, x, y, -1).size();
        g_counting = false;
        c.query = g_allocations.exchange(0);
        c.cells = size_t(info->get_nx()) * info->get_ny();
        EXPECT_GT(sum, 0u);
        return c;
    };
    const COUNTED small = count(8, 8), large = count(32, 32);
    ASSERT_GE(large.blocks, 16 * small.blocks - 16 * 6 * 8);
    // Sixteen times the blocks: only the tables' growth steps may add allocations.
    EXPECT_LT(large.create, small.create + 64) << small.create;
    EXPECT_EQ(large.iterate, 0u);
    EXPECT_LE(large.query, large.cells);
}

TEST(DeviceMemory, DestroyingADeviceFreesWhatItsBuildAllocated) {
    // A device with many occurrences (several chunks of the occurrence table and a child index
    // that grew), its graph, and a walk that interns more occurrences after the build. The
    // first build warms up what lives for the whole process.
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 64;
    options.rows = 56;
    auto build_and_destroy = [&] {
        KOVA_DEVICE dev = kova_generate_device(options);
        const size_t built = dev.db->get_num_occurrences();
        std::vector<KOVA_UNFOLDED_INSTANCE> open = dev.db->iter_ip_root_instances(false);
        while (!open.empty()) {
            const KOVA_UNFOLDED_INSTANCE u = open.back();
            open.pop_back();
            for (const KOVA_UNFOLDED_INSTANCE& c : u.get_module().iter_instances()) {
                EXPECT_EQ(c.get_parent().get_unfolded_instance(), u);
                open.push_back(c);
            }
        }
        EXPECT_GT(dev.db->get_num_occurrences(), built);
        return dev.db->get_num_occurrences();
    };
    build_and_destroy();
    const int64_t live = g_live.load();
    const size_t malloced = mallinfo2().uordblks + mallinfo2().hblkhd;
    const size_t occurrences = build_and_destroy();
    // Read before any expectation: a failed one allocates its message.
    const int64_t live_after = g_live.load();
    const size_t malloced_after = mallinfo2().uordblks + mallinfo2().hblkhd;
    const size_t mapped_after = kova_bulk_bytes_in_use();
    EXPECT_GT(occurrences, size_t{1} << 16);
    EXPECT_EQ(live_after, live);
    // The large arrays are mapped on their own, and unmapped with the device.
    EXPECT_EQ(mapped_after, 0u);
    // Blocks taken with malloc or calloc (not counted above: the child index's slots) are back
    // too, but for a little that the allocator's per-thread caches hold and count as in use.
    EXPECT_LT(malloced_after, malloced + 64 * 1024);
}

// White space between the sections and after the document, which the VPR docs pass over, is
// passed over a window at a time: the reader never holds it whole.
TEST(VprReaderMemory, TextBetweenAndAfterTheSectionsIsNotHeldWhole) {
    const std::string blank(16 << 20, ' ');
    const std::string text = "<rr_graph>\n<block_types><block_type id=\"0\" name=\"E\"/></block_types>\n"
                             "<grid><grid_loc x=\"0\" y=\"0\" block_type_id=\"0\"/></grid>\n"
                             "<rr_nodes><node id=\"0\" type=\"SOURCE\"><loc xlow=\"0\" ylow=\"0\" "
                             "xhigh=\"0\" yhigh=\"0\" ptc=\"0\"/></node></rr_nodes>" +
                             blank + "<rr_edges></rr_edges>" + blank + "</rr_graph>" + blank;
    g_largest = 0;
    g_counting = true;
    const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph_text(text, "g.xml");
    g_counting = false;
    EXPECT_EQ(g.counts.source, 1u);
    EXPECT_LT(g_largest.load(), size_t(8) << 20);
}

} // namespace
