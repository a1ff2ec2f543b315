// The synthetic device generator: structure of a small generated device, determinism, sizing
// and refused options.
#include "kova_db/kova_routing.h"
#include "kova_device_generator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

KOVA_GENERATOR_OPTIONS small_grid(uint64_t seed = 1) {
    KOVA_GENERATOR_OPTIONS o;
    o.columns = 3;
    o.rows = 2;
    o.seed = seed;
    return o;
}

// Node names and edges of a device, in graph order.
struct GRAPH_TEXT {
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
    bool operator==(const GRAPH_TEXT&) const = default;
};

GRAPH_TEXT text_of(const KOVA_DEVICE& dev) {
    GRAPH_TEXT t;
    for (KOVA_ROUTING_BUILDER_NODE* n : dev.graph->iter_nodes(1)) {
        t.nodes.push_back(n->get_name() + (n->is_boundary() ? " B" : ""));
        for (auto it = n->iter_all_fanout().begin(); it != n->iter_all_fanout().end(); ++it)
            t.edges.push_back(std::to_string(n->get_index()) + (it.is_real() ? "->" : "~>") +
                              std::to_string((*it)->get_index()));
    }
    return t;
}

class GeneratedSmallGrid : public ::testing::Test {
  protected:
    KOVA_DEVICE dev = kova_generate_device(small_grid());
    KOVA_DB& db = *dev.db;
};

TEST_F(GeneratedSmallGrid, GridOfIpRootBlocksEachAtItsCell) {
    const KOVA_LEGACY_API* legacy = db.get_legacy_api();
    EXPECT_EQ(legacy->get_nx(KOVA_ORIENTATION::N), 3);
    EXPECT_EQ(legacy->get_ny(KOVA_ORIENTATION::N), 2);
    const auto& roots = db.iter_ip_root_instances(false);
    ASSERT_EQ(roots.size(), 6u);
    std::set<std::pair<int, int>> cells;
    for (const KOVA_UNFOLDED_INSTANCE& root : roots) {
        SCOPED_TRACE(root.get_name());
        EXPECT_EQ(root.get_ip_root_instance(), root);
        KOVA_MODULE* m = root.get_instance()->get_module();
        EXPECT_EQ(m->get_view_type(), 2);
        EXPECT_TRUE(m->has_trait(KOVA_MODULE::TRAIT_IP_ROOT));
        KOVA_MODULE* m0 = m->get_unique_equivalent_module(0);
        ASSERT_NE(m0, nullptr);
        EXPECT_TRUE(m0->has_trait(KOVA_MODULE::TRAIT_IP_ROOT));
        EXPECT_EQ(m0->get_num_ports(), m->get_num_ports());
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(root);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(root.get_name(),
                  "lab_x" + std::to_string(a->get_bcol()) + "_y" + std::to_string(a->get_brow()));
        cells.emplace(a->get_bcol(), a->get_brow());
    }
    EXPECT_EQ(cells.size(), 6u) << "one block per cell";
    EXPECT_EQ(*cells.rbegin(), std::make_pair(2, 1));
}

TEST_F(GeneratedSmallGrid, NodesStandForPortsInsideBlocksAndEdgesStayInRange) {
    const KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
    EXPECT_EQ(g.get_num_nodes(), kova_estimated_node_count(small_grid()));
    size_t redundant = 0, edges = 0;
    std::set<std::string> names;
    for (KOVA_ROUTING_BUILDER_NODE* n : g.iter_nodes(1)) {
        KOVA_UNFOLDED_INST_PORT p = n->get_unfolded_inst_port();
        ASSERT_FALSE(p.empty()) << n->get_index();
        EXPECT_FALSE(p.get_unfolded_instance().get_ip_root_instance().empty()) << n->get_name();
        names.insert(n->get_name());
        for (auto it = n->iter_all_fanout().begin(); it != n->iter_all_fanout().end(); ++it) {
            ASSERT_LT((*it)->get_index(), g.get_num_nodes());
            ++edges;
            redundant += !it.is_real();
        }
    }
    EXPECT_EQ(names.size(), g.get_num_nodes()) << "each node stands for its own port";
    EXPECT_EQ(edges, g.get_num_edges());
    EXPECT_GT(redundant, 0u);
    EXPECT_LT(redundant, edges / 4);
}

// Routing wires drive blocks in their own row (H) or column (V), in their direction and
// within their length; dont_care wires stay in their cell.
TEST_F(GeneratedSmallGrid, WiresDriveBlocksInTheirDirectionWithinTheirLength) {
    const KOVA_ROUTING_PRIMITIVE* prim = db.get_routing_template_graph()->find_routing_primitive();
    ASSERT_NE(prim, nullptr);
    const KOVA_LEGACY_API* legacy = db.get_legacy_api();
    auto cell_of = [&](KOVA_ROUTING_BUILDER_NODE* n) {
        auto root = n->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance();
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(root);
        return std::make_pair(int(a->get_bcol()), int(a->get_brow()));
    };
    std::set<std::string> kinds;
    for (KOVA_ROUTING_BUILDER_NODE* n : dev.graph->iter_nodes(1)) {
        const KOVA_WIRE_TYPE* wt = prim->find_wire_type(n->get_unfolded_inst_port());
        if (!wt || (wt->get_type()[0] != 'H' && wt->get_type()[0] != 'V'))
            continue;
        kinds.insert(wt->get_type() + kova_get_name_of_direction(wt->get_direction()));
        const auto [x, y] = cell_of(n);
        for (KOVA_ROUTING_BUILDER_NODE* f : n->iter_real_fanout()) {
            SCOPED_TRACE(n->get_name() + " -> " + f->get_name());
            const auto [fx, fy] = cell_of(f);
            const int len = wt->get_length();
            switch (wt->get_direction()) {
            case KOVA_DIRECTION_RIGHT:
                EXPECT_TRUE(fy == y && fx > x && fx <= x + len);
                break;
            case KOVA_DIRECTION_LEFT:
                EXPECT_TRUE(fy == y && fx < x && fx >= x - len);
                break;
            case KOVA_DIRECTION_UP:
                EXPECT_TRUE(fx == x && fy > y && fy <= y + len);
                break;
            case KOVA_DIRECTION_DOWN:
                EXPECT_TRUE(fx == x && fy < y && fy >= y - len);
                break;
            default:
                EXPECT_TRUE(fx == x && fy == y && len == 0);
                break;
            }
        }
    }
    EXPECT_EQ(kinds.size(), 10u) << "H4, H10, V4 and V12 both ways, H and V dont_care";
}

TEST(DeviceGenerator, SameOptionsGiveTheSameDeviceAndTheSeedChangesIt) {
    const GRAPH_TEXT a = text_of(kova_generate_device(small_grid(7)));
    const GRAPH_TEXT b = text_of(kova_generate_device(small_grid(7)));
    const GRAPH_TEXT c = text_of(kova_generate_device(small_grid(8)));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.nodes, c.nodes) << "the seed picks edges, not nodes";
    EXPECT_NE(a.edges, c.edges);
}

TEST(DeviceGenerator, SizingFromANodeCount) {
    KOVA_GENERATOR_OPTIONS one = kova_generator_options_for_nodes(1, 3);
    EXPECT_EQ(one.columns, 1);
    EXPECT_EQ(one.rows, 1);
    EXPECT_EQ(one.seed, 3u);
    for (size_t target : {1000u, 250000u, 2000000u}) {
        SCOPED_TRACE(target);
        const double got =
            double(kova_estimated_node_count(kova_generator_options_for_nodes(target)));
        EXPECT_GE(got, 0.9 * double(target));
        EXPECT_LE(got, 1.1 * double(target));
    }
    const size_t d = kova_estimated_node_count(kova_default_generator_options());
    EXPECT_GE(d, 100000u);
    EXPECT_LE(d, 300000u);
}

TEST(DeviceGenerator, OptionsThatDescribeNoDeviceAreRefused) {
    struct CASE {
        uint16_t columns, rows, les;
        const char* says;
    };
    const CASE cases[] = {
        {0, 4, 4, "at least one column and one row"},
        {4, 0, 4, "at least one column and one row"},
        {4096, 2, 4, "at most 4095"},
        {2, 4, 0, "les_per_block 0 is out of range"},
        {2, 4, 65, "les_per_block 65 is out of range"},
    };
    for (const CASE& c : cases) {
        KOVA_GENERATOR_OPTIONS o;
        o.columns = c.columns;
        o.rows = c.rows;
        o.les_per_block = c.les;
        try {
            kova_generate_device(o);
            ADD_FAILURE() << c.says << ": not refused";
        } catch (const KOVA_DEVICE_ERROR& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::to_string(c.columns) + "x" +
                                                 std::to_string(c.rows)),
                      std::string::npos)
                << e.what();
        }
    }
}

} // namespace
