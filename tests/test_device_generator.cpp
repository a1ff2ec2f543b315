// The synthetic device generator: structure of a small generated device, its geometry against
// the coordinate rules, its augmentation, determinism, sizing and refused options.
#include "devices/kova_device_generator.h"
#include "kova_crg/kova_crg_edge_info.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_test_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using NODE = KOVA_ROUTING_BUILDER_NODE;
namespace XY = KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;

// Three by two cells in sectors of two by one: sector columns of two and one cells, and all
// four orientations (0 and 1 in the lower row of sectors, 4 and 5 in the mirrored upper one).
KOVA_GENERATOR_OPTIONS small_grid(uint64_t seed = 1) {
    KOVA_GENERATOR_OPTIONS o;
    o.columns = 3;
    o.rows = 2;
    o.sector_columns = 2;
    o.sector_rows = 1;
    o.spare_row_period = 2;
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
    for (NODE* n : dev.graph->iter_nodes(1)) {
        t.nodes.push_back(n->get_name() + (n->is_boundary() ? " B" : ""));
        for (auto it = n->iter_all_fanout().begin(); it != n->iter_all_fanout().end(); ++it)
            t.edges.push_back(std::to_string(n->get_index()) + (it.is_real() ? "->" : "~>") +
                              std::to_string((*it)->get_index()));
    }
    return t;
}

struct CELL {
    int x = -1, y = -1;
    bool operator==(const CELL&) const = default;
};

class GeneratedDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        dev = kova_generate_device(options);
        db = dev.db.get();
        legacy = db->get_legacy_api();
        prim = db->get_routing_template_graph()->find_routing_primitive();
        ASSERT_NE(prim, nullptr);
    }
    CELL cell_of(NODE* n) const {
        auto root = n->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance();
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = root ? legacy->get_attributes(root) : nullptr;
        return a ? CELL{a->get_bcol(), a->get_brow()} : CELL{};
    }
    // The orientation of the sector around a block-level node.
    KOVA_ORIENTATION::VALUE sector_orientation(NODE* n) const {
        auto root = n->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance();
        return root.get_parent().get_unfolded_instance().get_instance()->get_orientation();
    }
    std::string wire_type_of(NODE* n) const {
        const KOVA_WIRE_TYPE* wt = prim->find_wire_type(n->get_unfolded_inst_port());
        return wt ? wt->get_type() : "";
    }

    KOVA_GENERATOR_OPTIONS options = small_grid();
    KOVA_DEVICE dev;
    KOVA_DB* db = nullptr;
    const KOVA_LEGACY_API* legacy = nullptr;
    const KOVA_ROUTING_PRIMITIVE* prim = nullptr;
};

TEST_F(GeneratedDevice, GridOfIpRootBlocksEachAtItsCellInsideASector) {
    EXPECT_EQ(legacy->get_nx(KOVA_ORIENTATION::N), 3);
    EXPECT_EQ(legacy->get_ny(KOVA_ORIENTATION::N), 2);
    const KOVA_BOOL_TRAIT* sector = KOVA_MODULE::find_bool_trait(db, "SECTOR");
    ASSERT_NE(sector, nullptr);
    // The logic blocks, in their sectors; the hard blocks' IP roots sit under the top.
    std::vector<KOVA_UNFOLDED_INSTANCE> roots;
    for (const KOVA_UNFOLDED_INSTANCE& root : db->iter_ip_root_instances(false))
        if (root.get_name().find('/') != std::string::npos)
            roots.push_back(root);
    ASSERT_EQ(roots.size(), 6u);
    std::set<std::pair<int, int>> cells;
    std::set<int> orientations;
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
        KOVA_MODULE* m1 = m->get_unique_equivalent_module(1);
        ASSERT_NE(m1, nullptr);
        EXPECT_TRUE(m1->has_trait(KOVA_MODULE::TRAIT_TIMING_MOLECULE));

        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(root);
        ASSERT_NE(a, nullptr);
        const int x = a->get_bcol(), y = a->get_brow();
        EXPECT_EQ(root.get_name(), "sector_x" + std::to_string(x / 2) + "_y" + std::to_string(y) +
                                       "/lab_x" + std::to_string(x % 2) + "_y0");
        EXPECT_EQ(a->is_spare_row(), y == 1);
        cells.emplace(x, y);
        KOVA_INSTANCE* s = root.get_parent().get_unfolded_instance().get_instance();
        EXPECT_TRUE(s->get_module()->get_value(sector));
        orientations.insert(s->get_orientation());
    }
    EXPECT_EQ(cells.size(), 6u) << "one block per cell";
    EXPECT_EQ(*cells.rbegin(), std::make_pair(2, 1));
    EXPECT_EQ(orientations, (std::set<int>{0, 1, 4, 5}));
}

TEST_F(GeneratedDevice, NodesStandForTheirOwnPortsWithBoundaryNodesLast) {
    const KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
    size_t redundant = 0, edges = 0, hipi = 0, upper = 0, boundary = 0, outside = 0;
    bool boundary_seen = false;
    std::set<std::string> names;
    for (NODE* n : g.iter_nodes(1)) {
        SCOPED_TRACE(n->get_name());
        KOVA_UNFOLDED_INST_PORT p = n->get_unfolded_inst_port();
        ASSERT_FALSE(p.empty()) << n->get_index();
        names.insert(n->get_name());
        const CELL c = cell_of(n);
        if (c == CELL{})
            ++outside;
        if (n->is_boundary()) {
            boundary_seen = true;
            ++boundary;
            EXPECT_TRUE(c.x == 0 || c.x == 2 || c.y == 0) << "at the left, right or bottom edge";
        } else {
            EXPECT_FALSE(boundary_seen) << "boundary nodes come last";
        }
        if (n->is_boundary_upper()) {
            ++upper;
            EXPECT_EQ(c.y, 1) << "at the top edge";
        }
        hipi += n->is_hipi();
        for (auto it = n->iter_all_fanout().begin(); it != n->iter_all_fanout().end(); ++it) {
            ASSERT_LT((*it)->get_index(), g.get_num_nodes());
            ++edges;
            redundant += !it.is_real();
        }
    }
    EXPECT_EQ(names.size(), g.get_num_nodes()) << "each node stands for its own port";
    EXPECT_EQ(outside, 2u) << "the two global clocks";
    EXPECT_EQ(hipi, 12u) << "two HIPI ports per block";
    EXPECT_GT(upper, 0u);
    EXPECT_GT(boundary, 0u);
    // Every cell's nodes, two row clocks in each of the two rows of the two-cell sectors, and
    // the global clocks.
    EXPECT_EQ(g.get_num_nodes() - upper - boundary, kova_estimated_node_count(options) + 4 + 2);
    EXPECT_EQ(edges, g.get_num_edges());
    EXPECT_GT(redundant, 0u);
    EXPECT_LT(redundant, edges / 4);
}

// Routing wires drive blocks in their own row (H) or column (V), within their length and in
// their direction as the sector's orientation turns it; dont_care wires stay in their cell.
// A wire reaching past the grid also drives a boundary node at the edge it crosses.
TEST_F(GeneratedDevice, WiresDriveBlocksInTheirDirectionWithinTheirLength) {
    std::set<std::string> kinds;
    for (NODE* n : dev.graph->iter_nodes(1)) {
        const KOVA_WIRE_TYPE* wt = prim->find_wire_type(n->get_unfolded_inst_port());
        if (!wt || (wt->get_type()[0] != 'H' && wt->get_type()[0] != 'V') || n->is_boundary())
            continue;
        if (wt->get_type() == "HIPI")
            continue;
        const KOVA_ORIENTATION::VALUE o = sector_orientation(n);
        KOVA_DIRECTION d = wt->get_direction();
        if (o == KOVA_ORIENTATION::FN || o == KOVA_ORIENTATION::S) {
            if (d == KOVA_DIRECTION_LEFT)
                d = KOVA_DIRECTION_RIGHT;
            else if (d == KOVA_DIRECTION_RIGHT)
                d = KOVA_DIRECTION_LEFT;
        }
        kinds.insert(wt->get_type() + kova_get_name_of_direction(d));
        const CELL c = cell_of(n);
        const int len = wt->get_length();
        for (NODE* f : n->iter_real_fanout()) {
            SCOPED_TRACE(n->get_name() + " -> " + f->get_name());
            const CELL t = cell_of(f);
            if (f->is_boundary() || f->is_boundary_upper()) {
                switch (d) {
                case KOVA_DIRECTION_RIGHT:
                    EXPECT_TRUE(t.y == c.y && t.x == 2 && c.x + len > 2);
                    break;
                case KOVA_DIRECTION_LEFT:
                    EXPECT_TRUE(t.y == c.y && t.x == 0 && c.x - len < 0);
                    break;
                case KOVA_DIRECTION_UP:
                    EXPECT_TRUE(t.x == c.x && t.y == 1 && c.y + len > 1);
                    break;
                case KOVA_DIRECTION_DOWN:
                    EXPECT_TRUE(t.x == c.x && t.y == 0 && c.y - len < 0);
                    break;
                default:
                    ADD_FAILURE() << "a dont_care wire never leaves its cell";
                }
                EXPECT_EQ(f->is_boundary_upper(), d == KOVA_DIRECTION_UP);
                continue;
            }
            switch (d) {
            case KOVA_DIRECTION_RIGHT:
                EXPECT_TRUE(t.y == c.y && t.x > c.x && t.x <= c.x + len);
                break;
            case KOVA_DIRECTION_LEFT:
                EXPECT_TRUE(t.y == c.y && t.x < c.x && t.x >= c.x - len);
                break;
            case KOVA_DIRECTION_UP:
                EXPECT_TRUE(t.x == c.x && t.y > c.y && t.y <= c.y + len);
                break;
            case KOVA_DIRECTION_DOWN:
                EXPECT_TRUE(t.x == c.x && t.y < c.y && t.y >= c.y - len);
                break;
            default:
                EXPECT_TRUE(t == c && len == 0);
                break;
            }
        }
    }
    EXPECT_EQ(kinds.size(), 10u) << "H4, H10, V4 and V8 both ways, H and V dont_care";
}

// Row clocks drive the clock inputs of the blocks of one sector row, starting from its left
// end (right end when the sector is mirrored), the cell of the clock included.
TEST_F(GeneratedDevice, RowClocksRunAlongOneSectorRow) {
    const KOVA_STRING_TRAIT* type = KOVA_INSTANCE::find_string_trait(db, "ELEMENT_TYPE");
    size_t clocks = 0;
    for (NODE* n : dev.graph->iter_nodes(1)) {
        const bool by_wire = wire_type_of(n) == "ROWCLK";
        const bool by_instance =
            n->get_unfolded_inst_port().get_unfolded_instance().get_instance()->get_value(type) ==
            "ROWCLK";
        if (!by_wire && !by_instance)
            continue;
        ++clocks;
        const CELL c = cell_of(n);
        EXPECT_EQ(c.x, c.y == 0 ? 0 : 1) << n->get_name();
        std::set<int> columns;
        for (NODE* f : n->iter_real_fanout()) {
            EXPECT_EQ(cell_of(f).y, c.y);
            columns.insert(cell_of(f).x);
        }
        EXPECT_EQ(columns, (std::set<int>{0, 1})) << n->get_name();
    }
    EXPECT_EQ(clocks, 4u);
}

// A generated device augments without any assertion, every node gets a location, no sector is
// missing, the device exercises every node type the coordinate rules know but the leaf top,
// and no two nodes share a type, place, z and i.
TEST_F(GeneratedDevice, AugmentsWithEveryNodeLocatedAndDistinctIndices) {
    KOVA_GENERATOR_OPTIONS partial_sectors; // default sectors, cut at the right and top edges
    partial_sectors.columns = 26;
    partial_sectors.rows = 17;
    for (const KOVA_GENERATOR_OPTIONS& o : {small_grid(), partial_sectors}) {
        SCOPED_TRACE(std::to_string(o.columns) + "x" + std::to_string(o.rows));
        KOVA_DEVICE d = kova_generate_device(o);
        const unsigned sector_warnings = XY::get_num_sector_warnings();
        std::map<XY::NODE_TYPE, size_t> types;
        {
            XY::WIRETYPE_FACTORY factory(d.db.get(), d.graph.get());
            for (NODE* n : d.graph->iter_nodes(1))
                if (!n->is_boundary())
                    ++types[factory.get_type(n).get_wire_type()];
        }
        if (auto f = kova_test::failure_of([&] {
                KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(d.db.get(), d.graph.get(), 4, true, true,
                                                        true);
            }))
            FAIL() << f->describe();
        EXPECT_EQ(XY::get_num_sector_warnings(), sector_warnings);
        for (XY::NODE_TYPE t :
             {XY::OTHER_TYPE, XY::BOUNDARY_UPPER_TYPE, XY::HIPI_TYPE, XY::NO_IP_ROOT_TYPE,
              XY::LEIM_TYPE, XY::LIM_TYPE, XY::H_WIRE_TYPE, XY::ROWCLK_TYPE, XY::V_WIRE_TYPE})
            EXPECT_GT(types[t], 0u) << "node type " << t;

        const uint16_t nx = o.columns, ny = o.rows;
        std::set<std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>> seen;
        size_t indexed = 0;
        for (NODE* n : d.graph->iter_nodes(1)) {
            SCOPED_TRACE(n->get_name());
            ASSERT_LT(n->get_legacy_xlow(), nx);
            ASSERT_LT(n->get_legacy_ylow(), ny);
            if (n->is_boundary() || n->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX)
                continue;
            ++indexed;
            ASSERT_NE(n->get_legacy_dev_element_id(), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
            EXPECT_TRUE(seen.emplace(n->get_legacy_dev_element_id(), n->get_legacy_xlow(),
                                     n->get_legacy_ylow(), n->get_legacy_z(), n->get_legacy_i())
                            .second)
                << "type, place, z and i repeat: " << n->get_legacy_debug_name();
        }
        EXPECT_GT(indexed, d.graph->get_num_nodes() / 2);
    }
}

// Sixteen columns (every kind of block twice), two rows of sectors of eight by two (the upper
// one mirrored), row 3 a spare row.
class GeneratedBlockKinds : public GeneratedDevice {
  protected:
    GeneratedBlockKinds() {
        options = KOVA_GENERATOR_OPTIONS();
        options.columns = 16;
        options.rows = 4;
        options.sector_columns = 8;
        options.sector_rows = 2;
        options.spare_row_period = 4;
    }
    void augment() {
        if (auto f = kova_test::failure_of([&] {
                KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(db, dev.graph.get(), 2, true, true, true);
            }))
            FAIL() << f->describe();
    }
    std::string block_module_of(NODE* n) const {
        auto root = n->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance();
        return root.get_instance()->get_module()->get_name();
    }
    static std::string kind_of_column(int x) {
        return x % 8 == 3 ? "MLAB" : x % 8 == 6 ? "ALAB" : "LAB";
    }
};

// A LAB line feeds only LEIMs of its own block, all of which have an i after the per-node pass;
// the lines of one block share its cell as their xlow and ylow. The multiset of the lines'
// patterns (sorted i of the fed nodes) is the same in every LAB and in every MLAB (where the
// lines come in pairs with one pattern), differs between the two, and differs between the
// ALABs of even and odd rows.
TEST_F(GeneratedBlockKinds, LabLinesFeedTheirBlockAlikeInEveryBlockOfAKindButTheAlab) {
    augment();
    using PATTERN = std::vector<uint16_t>;
    std::map<std::pair<int, int>, std::vector<PATTERN>> lines_of;
    for (NODE* n : dev.graph->iter_nodes(1)) {
        if (wire_type_of(n) != "LAB_LINE")
            continue;
        SCOPED_TRACE(n->get_name());
        const CELL c = cell_of(n);
        EXPECT_EQ(block_module_of(n), kind_of_column(c.x));
        EXPECT_EQ(n->get_legacy_xlow(), c.x);
        EXPECT_EQ(n->get_legacy_ylow(), c.y);
        const auto root =
            n->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance();
        PATTERN pattern;
        for (NODE* f : n->iter_all_fanout()) {
            EXPECT_EQ(f->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance(),
                      root);
            EXPECT_EQ(wire_type_of(f), "LEIM");
            EXPECT_NE(f->get_legacy_i(), KOVA_LEGACY::ILLEGAL_INDEX);
            pattern.push_back(f->get_legacy_i());
        }
        ASSERT_FALSE(pattern.empty());
        std::sort(pattern.begin(), pattern.end());
        lines_of[{c.x, c.y}].push_back(pattern);
    }
    ASSERT_EQ(lines_of.size(), 64u) << "eight LAB lines in every block";
    std::map<std::string, std::vector<PATTERN>> first; // by kind, and by row parity for ALABs
    for (auto& [cell, patterns] : lines_of) {
        SCOPED_TRACE(std::to_string(cell.first) + "," + std::to_string(cell.second));
        ASSERT_EQ(patterns.size(), 8u);
        std::sort(patterns.begin(), patterns.end());
        std::string kind = kind_of_column(cell.first);
        if (kind == "ALAB")
            kind += cell.second % 2 ? " odd" : " even";
        const auto [it, added] = first.emplace(kind, patterns);
        EXPECT_EQ(it->second, patterns) << kind << " blocks differ";
    }
    ASSERT_EQ(first.size(), 4u);
    EXPECT_NE(first["LAB"], first["MLAB"]);
    EXPECT_NE(first["ALAB even"], first["ALAB odd"]);
    EXPECT_EQ(first["ALAB even"], first["LAB"]) << "an ALAB is wired like a LAB in even rows";
    const std::vector<PATTERN>& mlab = first["MLAB"];
    for (size_t k = 0; k < mlab.size(); k += 2) {
        EXPECT_EQ(mlab[k], mlab[k + 1]) << "MLAB lines come in pairs";
        if (k + 2 < mlab.size()) {
            EXPECT_NE(mlab[k], mlab[k + 2]);
        }
    }
}

// After the per-node pass the used indices of a (type, x, y, z) have gaps in two places only:
// the LE inputs of every LE miss slot 2, and the LIMs at column 0 of mirrored rows start at 4
// (only right-facing LIMs end there). Slot 2 is the re-index of the LE's port "sclr", which is
// connected to nothing, is no node, and which the BLC indexer maps to 2 at that very place. The
// first LE of every MLAB carries an instance header, no other instance does.
TEST_F(GeneratedBlockKinds, IndexGapsAreTheDanglingLePortsAndTheMirroredEdgeLims) {
    augment();
    using KEY = std::tuple<std::string, uint16_t, uint16_t, uint16_t>;
    std::map<KEY, std::set<uint16_t>> used;
    std::set<std::string> node_names;
    for (NODE* n : dev.graph->iter_nodes(1)) {
        node_names.insert(n->get_name());
        if (n->is_boundary() || n->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX)
            continue;
        const std::string type =
            legacy->get_name_for_dev_element_id(n->get_legacy_dev_element_id());
        used[{type, n->get_legacy_xlow(), n->get_legacy_ylow(), n->get_legacy_z()}].insert(
            n->get_legacy_i());
    }
    size_t le_gaps = 0, lim_gaps = 0;
    for (const auto& [key, indices] : used) {
        const auto& [type, x, y, z] = key;
        std::set<uint16_t> missing;
        for (uint16_t k = 0; k < *indices.rbegin(); ++k)
            if (!indices.count(k))
                missing.insert(k);
        if (missing.empty())
            continue;
        SCOPED_TRACE(type + " at " + std::to_string(x) + "," + std::to_string(y) + "," +
                     std::to_string(z));
        if (type == "LE_IN") {
            EXPECT_EQ(indices, (std::set<uint16_t>{0, 1, 3, 4}));
            ++le_gaps;
        } else {
            EXPECT_EQ(type, "LIM");
            EXPECT_EQ(x, 0);
            EXPECT_EQ(y / 2 % 2, 1) << "a mirrored row";
            EXPECT_EQ(missing, (std::set<uint16_t>{0, 1, 2, 3}));
            ++lim_gaps;
        }
    }
    EXPECT_EQ(le_gaps, 64u * 4) << "every LE, spare rows included";
    EXPECT_EQ(lim_gaps, 2u);

    const KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(db);
    const KOVA_CRG_BLC_I_INDEXER blc(db, catalogue);
    const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES props(db);
    const KOVA_VIEW_TYPE_RANK& rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
    size_t dangling = 0, headers = 0;
    for (const KOVA_UNFOLDED_INSTANCE& root : db->iter_ip_root_instances(false)) {
        EXPECT_EQ(root.get_instance()->get_inst_header(), nullptr);
        const std::string kind = root.get_instance()->get_module()->get_name();
        for (const KOVA_UNFOLDED_INSTANCE& inst : root.get_module(rank).iter_instances()) {
            SCOPED_TRACE(inst.get_name());
            const KOVA_MODULE* m = inst.get_module(rank).get_module();
            const bool header = inst.get_instance()->get_inst_header() != nullptr;
            headers += header;
            if (m->get_name() != "LE") {
                EXPECT_FALSE(header);
                continue;
            }
            EXPECT_EQ(header, kind == "MLAB" && inst.get_instance()->get_name() == "le0");
            for (const KOVA_PORT* p : m->iter_ports()) {
                if (p->get_name() != "sclr")
                    continue;
                ++dangling;
                EXPECT_EQ(p->get_blc_re_index(), 2);
                const KOVA_UNFOLDED_INST_PORT u =
                    inst.get_unfolded_inst_port_by_index(p->get_index());
                EXPECT_TRUE(u.get_unfolded_net().empty());
                EXPECT_TRUE(u.get_unfolded_port(rank).get_unfolded_net().empty());
                EXPECT_EQ(node_names.count(u.get_name()), 0u) << "no node stands for it";
                KOVA_CRG_LEGACY_DEV_ELEMENTS::ID type;
                ASSERT_TRUE(catalogue.get_dev_element_enum_string_index(u, false, type));
                uint16_t x = 0, y = 0, z = 0, i = 0;
                ASSERT_TRUE(
                    XY::get_routing_node_coords_with_default_rule(props, legacy, u, x, y, z));
                ASSERT_TRUE(blc.get_i_if_handled(u, type, x, y, z, i));
                EXPECT_EQ(i, 2);
                const std::string name = catalogue.get_string_by_id_for_test(type);
                EXPECT_EQ(name, "LE_IN");
                EXPECT_EQ(used[KEY(name, x, y, z)], (std::set<uint16_t>{0, 1, 3, 4}))
                    << "its LE's inputs leave its index unused";
            }
        }
    }
    EXPECT_EQ(dangling, 64u * 4);
    EXPECT_EQ(headers, 2u * 4) << "the first LE of each MLAB";

    size_t spare = 0;
    for (const KOVA_UNFOLDED_INSTANCE& root : db->iter_ip_root_instances(false))
        if (root.get_name().find('/') != std::string::npos) // a logic block, in its sector
            spare += legacy->get_attributes(root)->is_spare_row();
    EXPECT_EQ(spare, 16u) << "row 3";
}

// Hard blocks. A block, as the placement-block catalogue takes it: a block view (2) without
// module trait 0 whose name's prefix (up to the first ':') is none of the reserved ones and
// does not have "QX" or "KW" from its third character on.
bool is_block(const KOVA_MODULE* m) {
    if (!m || m->get_view_type() != KOVA_VIEW_TYPE::BLOCK ||
        m->has_trait(KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK))
        return false;
    const std::string prefix = m->get_name().substr(0, m->get_name().find(':'));
    for (const char* no : {"IO_AUX_BOT_BLOCK", "IO_AUX_BOT", "DCM", "LUSK", "TARNO"})
        if (prefix == no)
            return false;
    const std::string rest = prefix.size() > 2 ? prefix.substr(2) : "";
    return rest != "QX" && rest != "KW";
}

// One block of an IP root's layout: its module, its offset from the root (the sum of the
// logical locations on its path) and its depth below the root.
struct LAID_BLOCK {
    const KOVA_MODULE* module;
    int x, y, z, depth;
};

// The root's block, then for each instance whose block-view master is a block its subtree, in
// pre-order; instances of non-blocks are not descended into.
void lay_out(const KOVA_MODULE* m, int x, int y, int z, int depth, std::vector<LAID_BLOCK>& out) {
    out.push_back({m, x, y, z, depth});
    for (const KOVA_INSTANCE* i : m->iter_instances()) {
        const KOVA_MODULE* master = i->get_module(KOVA_VIEW_TYPE::BLOCK);
        if (!is_block(master))
            continue;
        const KOVA_BLC_LOCATION l = i->get_blc_logical_location();
        lay_out(master, x + l.x, y + l.y, z + l.z, depth + 1, out);
    }
}

// Instances of a module's subtree that have a master by this name.
size_t instances_named(const KOVA_MODULE* m, const std::string& name) {
    size_t n = 0;
    for (const KOVA_INSTANCE* i : m->iter_instances())
        n += (i->get_module()->get_name() == name) + instances_named(i->get_module(), name);
    return n;
}

// The default device's hard-block IP roots by module name.
class GeneratedHardBlocks : public GeneratedDevice {
  protected:
    GeneratedHardBlocks() { options = kova_default_generator_options(); }
    void SetUp() override {
        GeneratedDevice::SetUp();
        zoffset = KOVA_MODULE::find_int_trait(db, "ZOFFSET");
        ASSERT_NE(zoffset, nullptr);
        for (const KOVA_UNFOLDED_INSTANCE& root : db->iter_ip_root_instances(false))
            roots[root.get_instance()->get_module()->get_name()].push_back(root);
    }
    const KOVA_MODULE* module(const std::string& name) const {
        return db->find_module(name, KOVA_VIEW_TYPE::BLOCK);
    }
    std::pair<int, int> extent(const std::string& name) const {
        uint16_t w = 0, h = 0;
        legacy->get_blc_xy_extent(module(name), w, h);
        return {w, h};
    }
    const KOVA_INT_TRAIT* zoffset = nullptr;
    std::map<std::string, std::vector<KOVA_UNFOLDED_INSTANCE>> roots;
};

// Each kind's layout: its size (a DSP takes two chunks of 32), its depth, its footprints and
// "ZOFFSET"s, blocks at non-zero offsets, and which modules count as blocks by each rule (a block
// below a non-block instance exists but is not laid out).
TEST_F(GeneratedHardBlocks, KindsLayOutTheirNestedBlocks) {
    struct KIND {
        const char* name;
        size_t blocks;
        int depth, columns, rows, z;
    };
    for (const KIND& k :
         {KIND{"RAM", 12, 3, 1, 2, 2}, KIND{"DSP", 40, 2, 2, 3, 3}, KIND{"HIP", 2, 1, 1, 1, 8}}) {
        SCOPED_TRACE(k.name);
        const KOVA_MODULE* m = module(k.name);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->has_trait(KOVA_MODULE::TRAIT_IP_ROOT));
        std::vector<LAID_BLOCK> layout;
        lay_out(m, 0, 0, 0, 0, layout);
        EXPECT_EQ(layout.size(), k.blocks);
        int depth = 0;
        for (const LAID_BLOCK& b : layout)
            depth = std::max(depth, b.depth);
        EXPECT_EQ(depth, k.depth);
        EXPECT_EQ(extent(k.name), std::make_pair(k.columns, k.rows));
        EXPECT_EQ(m->get_value(zoffset), k.z);
    }
    EXPECT_EQ(extent("DSP_SLICE"), std::make_pair(2, 1));
    EXPECT_EQ(extent("DSP_MAC"), std::make_pair(1, 1));
    EXPECT_EQ(module("DSP_SLICE")->get_value(zoffset), 1);
    EXPECT_EQ(module("RAM_BANK")->get_value(zoffset), 4);
    EXPECT_EQ(module("HIP_CORE")->get_value(zoffset), 2);

    std::vector<LAID_BLOCK> dsp;
    lay_out(module("DSP"), 0, 0, 0, 0, dsp);
    EXPECT_EQ(dsp.back().module->get_name(), "DSP_MAC");
    EXPECT_EQ(std::make_tuple(dsp.back().x, dsp.back().y, dsp.back().z), std::make_tuple(1, 2, 7))
        << "mac11 (1, 0, 5) of slice2 (0, 2, 2)";
    std::vector<LAID_BLOCK> ram;
    lay_out(module("RAM"), 0, 0, 0, 0, ram);
    size_t ram_bits = 0;
    for (const LAID_BLOCK& b : ram)
        ram_bits += b.module->get_name() == "RAM_BIT";
    EXPECT_EQ(ram_bits, 4u);
    EXPECT_EQ(instances_named(module("RAM"), "RAM_BIT"), 5u) << "one below DCM:pll";

    const std::pair<const char*, bool> rules[] = {
        {"RAM_CTRL", false}, {"DCM:pll", false},      {"DCM:top", false},
        {"ABQX:cfg", false}, {"ABKW:dbg", false},     {"LUSK", false},
        {"TARNO", false},    {"IO_AUX_BOT:x", false}, {"IO_AUX_BOT_BLOCK", false},
        {"QXAB:ecc", true},  {"ABQXX:fifo", true},    {"RAM_BIT", true},
    };
    for (auto [name, block] : rules) {
        SCOPED_TRACE(name);
        ASSERT_NE(module(name), nullptr);
        EXPECT_EQ(is_block(module(name)), block);
    }
    EXPECT_EQ(db->find_module("DSP_BIST", KOVA_VIEW_TYPE::BLOCK), nullptr);
    ASSERT_NE(db->find_module("DSP_BIST", KOVA_VIEW_TYPE::PRIMITIVE), nullptr);

    // Distinct block names, the place device elements of the hard blocks.
    std::set<std::string> names;
    for (const char* root : {"RAM", "DSP", "HIP"}) {
        std::vector<LAID_BLOCK> layout;
        lay_out(module(root), 0, 0, 0, 0, layout);
        for (const LAID_BLOCK& b : layout)
            names.insert(b.module->get_name());
    }
    EXPECT_EQ(names.size(), 11u);
}

// The lattice of the default 64x48 device: IP roots directly under the netlist top, at their
// anchors, spare in spare rows; RAMs of the last row past the top edge, the last column's DSPs
// past the right edge; HIPs in the cells of logic blocks; a DCM:top and a RAM without attributes.
TEST_F(GeneratedHardBlocks, IpRootsOnALatticeWithSpareRowsAndFootprintsPastTheEdges) {
    EXPECT_EQ(roots["LAB"].size() + roots["MLAB"].size() + roots["ALAB"].size(), 64u * 48u);
    struct KIND {
        const char* name;
        size_t count, spare;
    };
    for (const KIND& k : {KIND{"RAM", 4 * 12 + 1, 4 * 3}, KIND{"DSP", 5 * 8, 5},
                          KIND{"HIP", 4 * 6, 0}, KIND{"DCM:top", 1, 0}}) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(roots[k.name].size(), k.count);
        size_t spare = 0, past_top = 0, past_right = 0, unplaced = 0;
        const auto [w, h] = extent(k.name);
        for (const KOVA_UNFOLDED_INSTANCE& root : roots[k.name]) {
            EXPECT_EQ(root.get_name().find('/'), std::string::npos) << "under the top";
            const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(root);
            if (!a) {
                ++unplaced;
                EXPECT_EQ(root.get_name(), "ram_unplaced");
                continue;
            }
            const int x = a->get_bcol(), y = a->get_brow();
            EXPECT_EQ(a->is_spare_row(), y % 16 == 15) << root.get_name();
            spare += a->is_spare_row();
            past_top += y + h > 48;
            past_right += x + w > 64;
        }
        EXPECT_EQ(spare, k.spare);
        EXPECT_EQ(unplaced, k.name == std::string("RAM") ? 1u : 0u);
        EXPECT_EQ(past_top, k.name == std::string("RAM") ? 4u : 0u);
        EXPECT_EQ(past_right, k.name == std::string("DSP") ? 8u : 0u);
    }
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(roots["DSP"].back());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::make_pair(int(a->get_bcol()), int(a->get_brow())), std::make_pair(63, 45));
    EXPECT_EQ(roots["HIP"].front().get_name(), "hip_x8_y5");
}

// The hard blocks add modules and instances only: the same graph, ports and nets as without;
// without them (and without the routing-mux families) the default device is the fabric alone
// (16 modules, 261 instances).
TEST(DeviceGenerator, HardBlocksAddNoRoutingAndCanBeLeftOut) {
    KOVA_GENERATOR_OPTIONS o = kova_default_generator_options();
    o.edge_muxes = false;
    const KOVA_DEVICE with = kova_generate_device(o);
    o.hard_blocks = false;
    const KOVA_DEVICE without = kova_generate_device(o);
    EXPECT_EQ(without.db->get_num_modules(), 16u);
    EXPECT_EQ(without.db->get_num_instances(), 261u);
    EXPECT_EQ(without.db->iter_ip_root_instances(false).size(), 64u * 48u);
    EXPECT_GT(with.db->get_num_modules(), without.db->get_num_modules());
    EXPECT_GT(with.db->get_num_instances(), without.db->get_num_instances());
    EXPECT_EQ(with.db->get_num_ports(), without.db->get_num_ports());
    EXPECT_EQ(with.db->get_num_nets(), without.db->get_num_nets());
    EXPECT_TRUE(text_of(with) == text_of(without));
}

// The routing-mux families come after the rest of the device and add no graph node: the same
// graph and the same first modules as without them; the edge information finds in each family
// its mux paths (three through EM_BIG, one through EM_WRAP), its two molecule ports and its
// seven mux ports wired to IP roots.
TEST(DeviceGenerator, RoutingMuxFamiliesForTheEdgeInformation) {
    KOVA_GENERATOR_OPTIONS o = kova_default_generator_options();
    o.columns = 16;
    o.rows = 8;
    const KOVA_DEVICE with = kova_generate_device(o);
    o.edge_muxes = false;
    const KOVA_DEVICE without = kova_generate_device(o);
    EXPECT_EQ(with.graph->get_num_nodes(), without.graph->get_num_nodes());
    EXPECT_EQ(with.graph->get_num_edges(), without.graph->get_num_edges());
    ASSERT_GT(with.db->get_num_modules(), without.db->get_num_modules());
    for (uint32_t m = 0; m < without.db->get_num_modules(); ++m)
        EXPECT_EQ(with.db->get_module(m)->get_name(), without.db->get_module(m)->get_name());

    const size_t families = 2; // one per column of sectors
    KOVA_CRG_EDGE_INFO info(with.db.get(), nullptr);
    const KOVA_CRG_EDGE_INFO_DATA& data = info.get_data();
    EXPECT_EQ(data.m_mux_input_data.size(), 4 * families);
    EXPECT_EQ(data.m_timing_molecule_port_to_mux_ports.size(), 2 * families);
    EXPECT_EQ(data.m_mux_port_to_ip_root_ports.size(), 7 * families);
    KOVA_CRG_EDGE_INFO none(without.db.get(), nullptr);
    EXPECT_EQ(none.get_data().m_mux_input_data.size(), 0u);
}

// The netlist of a device as text: modules with their instances, masters and locations, and the
// IP roots with their attributes.
std::vector<std::string> netlist_of(const KOVA_DEVICE& dev) {
    std::vector<std::string> t;
    for (const KOVA_MODULE* m : dev.db->iter_modules(false)) {
        t.push_back(m->get_name() + "@" + std::to_string(m->get_view_type()));
        for (const KOVA_INSTANCE* i : m->iter_instances()) {
            const KOVA_BLC_LOCATION l = i->get_blc_logical_location();
            t.push_back(" " + i->get_name() + ":" + i->get_module()->get_name() + " " +
                        std::to_string(l.x) + "," + std::to_string(l.y) + "," +
                        std::to_string(l.z));
        }
    }
    for (const KOVA_UNFOLDED_INSTANCE& root : dev.db->iter_ip_root_instances(false)) {
        const auto* a = dev.db->get_legacy_api()->get_attributes(root);
        t.push_back(root.get_name() +
                    (a ? " " + std::to_string(a->get_bcol()) + "," + std::to_string(a->get_brow()) +
                             (a->is_spare_row() ? " spare" : "")
                       : ""));
    }
    return t;
}

// Scheme-4 wires away from the grid's top and bottom ten rows have at least as many redundant
// fan-outs as real ones, and none real on a spare row; every sector is placed; the row below every second spare row is unrepairable. Planted
// faults break exactly the wires they name.
TEST(DeviceGenerator, Scheme4RedundancyRowsAndSectorsForTheChecks) {
    for (const bool faults : {false, true}) {
        SCOPED_TRACE(faults ? "with faults" : "without");
        KOVA_GENERATOR_OPTIONS o = kova_default_generator_options();
        o.inject_faults = faults;
        const KOVA_DEVICE dev = kova_generate_device(o);
        const KOVA_ROUTING_PRIMITIVE* prim =
            dev.db->get_routing_template_graph()->find_routing_primitive();
        const KOVA_LEGACY_API* legacy = dev.db->get_legacy_api();
        std::set<std::string> broken;
        size_t scheme4 = 0, spare = 0;
        for (NODE* n : dev.graph->iter_nodes(1)) {
            const KOVA_WIRE_TYPE* wt = prim->find_wire_type(n->get_unfolded_inst_port());
            if (!wt || n->is_boundary() || (wt->get_type() != "V4" && wt->get_type() != "V8"))
                continue;
            ++scheme4;
            const auto* a = legacy->get_attributes(
                n->get_unfolded_inst_port().get_unfolded_instance().get_ip_root_instance());
            ASSERT_NE(a, nullptr);
            // Away from the top and bottom ten rows, where wires may leave the grid.
            if (a->get_brow() < 10 || a->get_brow() + 10 > o.rows)
                continue;
            const uint32_t real = n->get_num_real_edges(), redundant = n->get_num_edges() - real;
            if (a->is_spare_row()) {
                ++spare;
                if (real > 0)
                    broken.insert(n->get_name() + " real on a spare row");
            } else if (redundant < real) {
                broken.insert(n->get_name() + " short of redundant");
            }
        }
        EXPECT_GT(spare, 0u);
        EXPECT_GT(scheme4, spare);
        const std::set<std::string> planted = {"sector_x0_y3/lab_x2_y3:v4u_0 real on a spare row",
                                               "sector_x0_y5/lab_x2_y0:v4u_0 short of redundant"};
        EXPECT_EQ(broken, faults ? planted : std::set<std::string>());
        std::set<int> unrepairable;
        for (const KOVA_UNFOLDED_INSTANCE& root : dev.db->iter_ip_root_instances(false)) {
            const auto* a = legacy->get_attributes(root);
            if (a && a->is_unrepairable_row())
                unrepairable.insert(a->get_brow());
            // The IP roots of the fabric lie in sectors, all placed.
            const KOVA_UNFOLDED_INSTANCE sector = root.get_parent().get_unfolded_instance();
            if (!sector.empty()) {
                EXPECT_EQ(sector.get_placement_status(), 1) << sector.get_name();
            }
        }
        EXPECT_EQ(unrepairable, std::set<int>{30});
        // The structural faults' own nodes: the mux-less wire and the HIP's left-going wire.
        size_t fault_nodes = 0;
        for (NODE* n : dev.graph->iter_nodes(1)) {
            const std::string name = n->get_name();
            fault_nodes += name.find("fault_nomux:o") != std::string::npos ||
                           name.find(":fault_l") != std::string::npos;
        }
        EXPECT_EQ(fault_nodes, faults ? 2u : 0u);
    }
}

TEST(DeviceGenerator, SameOptionsGiveTheSameNetlist) {
    KOVA_GENERATOR_OPTIONS o;
    o.columns = 40;
    o.rows = 20;
    EXPECT_EQ(netlist_of(kova_generate_device(o)), netlist_of(kova_generate_device(o)));
}

TEST(DeviceGenerator, SameOptionsGiveTheSameDeviceAndTheSeedChangesIt) {
    const GRAPH_TEXT a = text_of(kova_generate_device(small_grid(7)));
    const GRAPH_TEXT b = text_of(kova_generate_device(small_grid(7)));
    const GRAPH_TEXT c = text_of(kova_generate_device(small_grid(8)));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.nodes, c.nodes) << "the seed picks edges, not nodes";
    EXPECT_NE(a.edges, c.edges);
}

TEST(DeviceGenerator, TheSameDeviceForAnyThreadCap) {
    // Rows are made in parallel, each from its own point of the PRNG sequence; 250000 nodes
    // span several ranges of the graph's layout. Every node's occurrence, inst port and flags,
    // its fan-out in order, and the occurrence table.
    KOVA_GENERATOR_OPTIONS o;
    o.columns = 61;
    o.rows = 57;
    o.inject_faults = true;
    auto fingerprint = [&] {
        const KOVA_DEVICE dev = kova_generate_device(o);
        const KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
        std::vector<uint64_t> v;
        for (NODE* n : g.iter_nodes(1)) {
            const KOVA_UNFOLDED_INST_PORT uip = g.get_unfolded_inst_port(n);
            v.push_back(uint64_t(uip.get_unfolded_instance().get_occurrence()) << 32 |
                        uip.get_inst_port()->get_id());
            v.push_back(n->get_flags());
            for (auto it = n->iter_all_fanout().begin(); it != n->iter_all_fanout().end(); ++it)
                v.push_back(uint64_t(g.get_index(*it)) << 1 | it.is_real());
            v.push_back(~0ull);
        }
        for (uint32_t p = 1; p < dev.db->get_num_occurrences(); ++p) {
            const KOVA_DB_OCCURRENCE occ = dev.db->occurrence(p);
            v.push_back(uint64_t(occ.parent) << 32 | occ.inst->get_id());
        }
        return v;
    };
    std::vector<uint64_t> one;
    {
        KOVA_PAR::THREAD_CAP cap(1);
        one = fingerprint();
    }
    EXPECT_GT(one.size(), 250000u);
    for (size_t threads : {2, 7, 15}) {
        SCOPED_TRACE(threads);
        KOVA_PAR::THREAD_CAP cap(threads);
        EXPECT_TRUE(fingerprint() == one);
    }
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
        uint16_t columns, rows, les, sector_columns;
        const char* says;
    };
    const CASE cases[] = {
        {0, 4, 4, 8, "at least one column and one row"},
        {4, 0, 4, 8, "at least one column and one row"},
        {4096, 2, 4, 8, "at most 4095"},
        {2, 4, 0, 8, "les_per_block 0 is out of range"},
        {2, 4, 65, 8, "les_per_block 65 is out of range"},
        {2, 4, 4, 0, "a sector of 0x4 cells is empty"},
    };
    for (const CASE& c : cases) {
        KOVA_GENERATOR_OPTIONS o;
        o.columns = c.columns;
        o.rows = c.rows;
        o.les_per_block = c.les;
        o.sector_columns = c.sector_columns;
        SCOPED_TRACE(c.says);
        const std::string what = kova_test::expect_device_error([&] { kova_generate_device(o); });
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(c.columns) + "x" + std::to_string(c.rows)),
                  std::string::npos)
            << what;
    }
}

} // namespace
