// The router's debug context and the trace-path view.
#include "kova_route/kova_route.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugContext, FollowsItsInstancesInOrderAndCopiesIndependently) {
    kova_test::NESTED n;
    KOVA_DEVICE& dev = n.finish();
    const KOVA_INSTANCE* cl = dev.db->get_instance(n.cl.id);
    const KOVA_INSTANCE* blk = dev.db->get_instance(n.blk.id);
    KOVA_UNFOLDED_INST_PORT port =
        dev.db->intern_path({cl, blk}).get_unfolded_inst_port_by_index(1);

    // The list is consumed from the front, so blk must be popped before cl. A pop naming another
    // instance returns false and leaves the list as it was.
    KOVA_ROUTE::DETAIL::DEBUG_CTX ctx(0, port, {blk, cl});
    EXPECT_EQ(ctx.get_mode(), 0u);
    EXPECT_EQ(ctx.get_unfolded_inst_port(), port);
    EXPECT_EQ(ctx.num_pending(), 2u);
    // Copied while both instances are pending, so the pops on ctx below must leave its count at 2.
    KOVA_ROUTE::DETAIL::DEBUG_CTX copy = ctx;
    EXPECT_FALSE(ctx.pop_cur_inst(cl)); // not the next one: nothing consumed
    EXPECT_EQ(ctx.num_pending(), 2u);
    EXPECT_TRUE(ctx.pop_cur_inst(blk));
    EXPECT_TRUE(ctx.pop_cur_inst(cl));
    EXPECT_EQ(ctx.num_pending(), 0u);
    EXPECT_TRUE(ctx.pop_cur_inst(blk)); // an empty sequence follows everything
    EXPECT_EQ(copy.num_pending(), 2u);

    KOVA_ROUTE::DETAIL::DEBUG_CTX follow_only(1, port);
    EXPECT_EQ(follow_only.m_mode, 1u);
    EXPECT_TRUE(follow_only.pop_cur_inst(cl));
}

struct NODE {
    const KOVA_PORT* port;
    const KOVA_INST_PORT* inst_port;
    int64_t parent;
};
// parent indexes into the same path, with -1 marking its root. From a root the walk goes on at
// enclosing_index in enclosing, or ends if that is null. Only a pointer is kept, so the enclosing
// context must outlive this one.
struct CONTEXT {
    std::vector<NODE> path;
    const CONTEXT* enclosing = nullptr;
    int64_t enclosing_index = -1;
};

TEST(TracePathViewer, WalksBackThroughEnclosingContexts) {
    kova_test::NESTED n;
    KOVA_DEVICE& dev = n.finish();
    const KOVA_PORT* p[5];
    for (int k = 0; k < 5; ++k)
        p[k] = dev.db->get_port(k);
    CONTEXT outer{{{p[0], nullptr, -1}, {p[1], nullptr, 0}, {p[4], nullptr, 0}}};
    // The inner context was entered from outer's node 1; its node 2 branches off node 0.
    CONTEXT inner{{{p[2], nullptr, -1}, {p[3], nullptr, 0}, {p[4], nullptr, 0}}, &outer, 1};

    // Node 2 of inner gives p[4], its parent 0 gives p[2], then the walk enters outer at node 1
    // for p[1] and ends at p[0]. The siblings p[3] and outer's own p[4] are never on the way.
    KOVA_ROUTE::TRACE_PATH_VIEWER<CONTEXT> view(2, &inner);
    EXPECT_EQ(view.get_dest().port, p[4]);
    std::vector<const KOVA_PORT*> walked;
    for (const KOVA_ROUTE::TRACE_PATH_NODE& node : view.nodes())
        walked.push_back(node.port);
    EXPECT_EQ(walked, (std::vector<const KOVA_PORT*>{p[4], p[2], p[1], p[0]}));
    EXPECT_EQ(view.get_index(), 2);
    EXPECT_EQ(view.get_context(), &inner);
}

} // namespace
