// Placement-block catalogue: the block test, the layout of IP-root modules, identifiers,
// block views, iteration and location queries, on one small hand-built device.
#include "kova_crg/kova_crg_place_info.h"

#include "devices/kova_device_generator.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using ID = KOVA_CRG_PLACE_BLOCK_ID;
using DEV = KOVA_LEGACY::PLACE_DEV_ELEMENT_ID;
using kova_test::expect_failure;

// The device (grid 10 × 8; all modules of view 2 unless said otherwise):
//
//   RAM (IP root, 2 × 3, ZOFFSET 2): COL c0 at (0, 0, 0), c1 at (1, 0, 0), c2 at (1, 1, 1),
//       each COL (1 × 3) holding 12 WORDs w0..w11 at (0, j % 3, j / 3): 40 blocks; also pll
//       (DCM:pll, no block by name, holding a WORD) and cfg (CFG, trait 0)
//   TREE (IP root, 2 × 1): a (LE) at (0, 0, 1), b (DEEP) at (0, 0, 2), c (LE) at (1, 0, 0);
//       DEEP holds mid (MID) with location "none", MID holds le (LE)
//   WIDE (IP root, 4 × 1): half (HALF, 2 × 1) at (0, 0, 0), left (LE) at (-2, 0, 0)
//
//   IP roots under the top: ram0 RAM at (0, 0); tree0 TREE at (4, 0); tree1 TREE at (1, 2),
//   inside ram0's footprint; wide WIDE at (4, 4); ram1 RAM at (9, 6), reaching past the grid;
//   spare TREE at (3, 7) in a spare row; noattr TREE without legacy attributes; dcm DCM:top
//   (IP root by trait, no block by name); grp GRP (no IP-root trait of its own, equivalent to
//   an IP-root primitive view) at (7, 0).
struct PLACE_DEVICE {
    B b;
    B::MODULE_REF top, ram, col, word, pll, cfg, tree, deep, mid, le, wide, half, dcm, grp, grp0;
    B::INSTANCE_REF ram0, tree0, tree1, wide0, ram1, spare, noattr, dcm0, grp_i;
    B::INSTANCE_REF c0, c1, c2, pll_i, a, b_i, c, mid_i, le_i, half_i, left;
    KOVA_DEVICE dev;
    KOVA_DB* db = nullptr;

    B::MODULE_REF block(const std::string& name, uint16_t xe = 1, uint16_t ye = 1,
                        bool ip_root = false, int zoffset = 0) {
        B::MODULE_REF m = b.add_module(name, 2);
        if (xe != 1 || ye != 1)
            b.set_blc_extent(m, xe, ye);
        if (ip_root)
            b.set_module_trait(m, KOVA_MODULE::TRAIT_IP_ROOT);
        if (zoffset)
            b.set_int(m, "ZOFFSET", zoffset);
        return m;
    }
    B::INSTANCE_REF put(B::MODULE_REF parent, const std::string& name, B::MODULE_REF master,
                        int x, int y, int z) {
        B::INSTANCE_REF i = b.add_instance(parent, name, master);
        b.set_logical_location(i, x, y, z);
        return i;
    }
    B::INSTANCE_REF root(const std::string& name, B::MODULE_REF master, int bcol, int brow,
                         bool spare_row = false) {
        B::INSTANCE_REF i = b.add_instance(top, name, master);
        if (bcol >= 0)
            b.set_attributes(b.path({i}), uint16_t(bcol), uint16_t(brow), spare_row);
        return i;
    }

    PLACE_DEVICE() {
        top = b.add_module("top", 4);
        b.set_top(top);
        b.set_grid(10, 8);
        b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "ZOFFSET", 0);
        ram = block("RAM", 2, 3, true, 2);
        col = block("COL", 1, 3);
        word = block("WORD");
        pll = block("DCM:pll");
        cfg = block("CFG");
        b.set_module_trait(cfg, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
        tree = block("TREE", 2, 1, true);
        deep = block("DEEP");
        mid = block("MID");
        le = block("LE");
        wide = block("WIDE", 4, 1, true);
        half = block("HALF", 2, 1);
        dcm = block("DCM:top", 1, 1, true);
        grp = block("GRP");
        grp0 = b.add_module("GRP", 0);
        b.make_equivalent(grp, grp0);
        b.set_module_trait(grp0, KOVA_MODULE::TRAIT_IP_ROOT);

        c0 = put(ram, "c0", col, 0, 0, 0);
        c1 = put(ram, "c1", col, 1, 0, 0);
        c2 = put(ram, "c2", col, 1, 1, 1);
        for (int j = 0; j < 12; ++j)
            put(col, "w" + std::to_string(j), word, 0, j % 3, j / 3);
        pll_i = put(ram, "pll", pll, 0, 0, 0);
        put(pll, "hidden", word, 0, 0, 0);
        put(ram, "cfg", cfg, 0, 0, 0);
        a = put(tree, "a", le, 0, 0, 1);
        b_i = put(tree, "b", deep, 0, 0, 2);
        c = put(tree, "c", le, 1, 0, 0);
        mid_i = put(deep, "mid", mid, -1, -1, -1);
        le_i = put(mid, "le", le, 0, 0, 0);
        half_i = put(wide, "half", half, 0, 0, 0);
        left = put(wide, "left", le, -2, 0, 0);

        ram0 = root("ram0", ram, 0, 0);
        tree0 = root("tree0", tree, 4, 0);
        tree1 = root("tree1", tree, 1, 2);
        wide0 = root("wide", wide, 4, 4);
        ram1 = root("ram1", ram, 9, 6);
        spare = root("spare", tree, 3, 7, true);
        noattr = root("noattr", tree, -1, -1);
        dcm0 = root("dcm", dcm, 2, 5);
        grp_i = root("grp", grp, 7, 0);
    }
    KOVA_DB* finish() {
        dev = b.finalize();
        db = dev.db.get();
        db->get_legacy_api()->get_blc_lookup()->init(db, dev.graph.get());
        return db;
    }
    KOVA_UNFOLDED_INSTANCE at(const std::vector<B::INSTANCE_REF>& path) const {
        std::vector<const KOVA_INSTANCE*> v;
        for (auto r : path)
            v.push_back(db->get_instance(r.id));
        return db->intern_path(v);
    }
    DEV dev_of(B::MODULE_REF m) const {
        return db->get_legacy_api()->get_blc_lookup()->get_dev_element_id(db->get_module(m.id));
    }
};

class PlaceInfo : public ::testing::Test {
  protected:
    PLACE_DEVICE d;
    std::unique_ptr<KOVA_CRG_PLACE_INFO> info;
    const KOVA_CRG_PLACE_INFO_IMPL* impl = nullptr;
    std::vector<std::string> info_lines;

    void SetUp() override {
        d.finish();
        KOVA_REPORT_CAPTURE capture;
        info.reset(KOVA_CRG_PLACE_INFO::create(d.db));
        impl = info->get_impl();
        info_lines = capture.lines(KOVA_REPORT::SEVERITY::INFO);
    }
    KOVA_CRG_PLACE_BLOCK block(const ID& id) const { return KOVA_CRG_PLACE_BLOCK(id, info.get()); }
    KOVA_CRG_PLACE_BLOCK block(const std::vector<B::INSTANCE_REF>& path) const {
        return block(ID(d.at(path), info.get()));
    }
    uint32_t gid(const std::vector<B::INSTANCE_REF>& path) const {
        return ID(d.at(path), info.get()).gid();
    }
    // The entry index of an IP root.
    uint32_t entry(B::INSTANCE_REF r) const { return impl->get_ui_to_id().at(d.at({r})); }
    std::vector<uint32_t> all_gids() const {
        std::vector<uint32_t> v;
        for (const ID& id : info->iter_gids())
            v.push_back(id.gid());
        return v;
    }
};

TEST(PlaceInfoMethods, BlockTest) {
    struct CASE {
        const char* name;
        int view;
        bool trait0;
        bool block;
    } cases[] = {
        {"LAB", 2, false, true},          {"LAB", 0, false, false},
        {"LAB", 1, false, false},         {"LAB:t0", 2, true, false},
        {"DCM:top", 2, false, false},     {"DCM", 2, false, false},
        {"LUSK", 2, false, false},        {"TARNO:x", 2, false, false},
        {"IO_AUX_BOT", 2, false, false},  {"IO_AUX_BOT_BLOCK:b", 2, false, false},
        {"IO_AUX_BOTX", 2, false, true},  {"ABQX", 2, false, false},
        {"ABKW:cfg", 2, false, false},    {"QXAB", 2, false, true},
        {"ABQXX", 2, false, true},        {"ABQXX:t0", 2, true, false},
        {"Q", 2, false, true},            {":rest", 2, false, true},
        {"QX", 2, false, true},           {"dcm", 2, false, true},
    };
    B b;
    std::vector<B::MODULE_REF> refs;
    for (const CASE& c : cases) {
        refs.push_back(b.add_module(c.name, c.view));
        if (c.trait0)
            b.set_module_trait(refs.back(), KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
    }
    KOVA_DEVICE dev = b.finalize();
    for (size_t k = 0; k < refs.size(); ++k)
        EXPECT_EQ(KOVA_CRG_PLACE_INFO_METHODS::module_is_block(dev.db->get_module(refs[k].id)),
                  cases[k].block)
            << cases[k].name << " view " << cases[k].view << " trait0 " << cases[k].trait0;
    EXPECT_FALSE(KOVA_CRG_PLACE_INFO_METHODS::module_is_block(nullptr));
}

TEST(PlaceBlockId, LayoutAndInvalidIdentifier) {
    EXPECT_EQ(ID::INVALID_GID, 0xFFFFFFFFu);
    EXPECT_EQ(ID::MAX_IP_ROOT, 67108863u);
    EXPECT_EQ(ID::GID_BIT_COUNT, 32);
    EXPECT_EQ(ID::RESERVED_BIT + ID::IP_ROOT_BITS + ID::SUB_INDEX_BIT_COUNT, ID::GID_BIT_COUNT);
    EXPECT_EQ(ID::MAX_SUB_INDEX, 31);
    const ID invalid;
    EXPECT_FALSE(invalid);
    EXPECT_EQ(invalid.gid(), ID::INVALID_GID);
    EXPECT_EQ(invalid, ID());
    // The word: valid flag clear, every other bit set.
    uint32_t word = 0;
    static_assert(sizeof(word) == sizeof(invalid));
    std::memcpy(&word, &invalid, sizeof word);
    EXPECT_EQ(word, 0xFFFFFFFEu);
}

TEST_F(PlaceInfo, TablesAndInfoLines) {
    // ram0 and ram1: two entries each (32 + 8 blocks); tree0, tree1: one (6); wide: one (3).
    EXPECT_EQ(impl->get_ip_roots().size(), 7u);
    EXPECT_EQ(impl->get_sub_block_lookup().size(), 40u + 6u + 3u);
    EXPECT_EQ(info->get_num_blocks(), 2 * 40u + 2 * 6u + 3u);
    EXPECT_EQ(info_lines, (std::vector<std::string>{
                              "[KOVA_CRG_PLACE_INFO_IMPL] Ip_roots that are blocks 7",
                              "[KOVA_CRG_PLACE_INFO_IMPL] Number of subblock paths 49",
                              "[KOVA_CRG_PLACE_INFO_IMPL] Total blocks 95"}));
    EXPECT_EQ(info->get_nx(), 10);
    EXPECT_EQ(info->get_ny(), 8);
    EXPECT_EQ(info->get_view_type_rank(), (KOVA_VIEW_TYPE_RANK{2, 0}));

    // IP roots in a spare row, without attributes, not blocks by name, or whose module got no
    // layout, are left out of every table.
    for (B::INSTANCE_REF r : {d.spare, d.noattr, d.dcm0, d.grp_i})
        EXPECT_EQ(impl->get_ui_to_id().find(d.at({r})), impl->get_ui_to_id().end());
    EXPECT_EQ(impl->get_ui_to_id().size(), 5u);
    EXPECT_EQ(entry(d.ram0), 0u);
    EXPECT_EQ(entry(d.tree0), 2u);
    EXPECT_EQ(entry(d.ram1), 5u);
    EXPECT_TRUE(impl->same_ip_root(0u, 1u));
    EXPECT_FALSE(impl->same_ip_root(1u, 2u));
    EXPECT_FALSE(impl->same_ip_root(1u, 99u));
    EXPECT_TRUE(impl->same_ip_root(ID(0, info.get()), ID(33, info.get())));
    EXPECT_FALSE(impl->same_ip_root(ID(), ID(0, info.get())));

    // Blocks per device element; an element beyond the table has none.
    EXPECT_EQ(info->get_num_blocks(d.dev_of(d.word)), 2 * 36u);
    EXPECT_EQ(info->get_num_blocks(d.dev_of(d.le)), 2 * 3u + 1u);
    EXPECT_EQ(info->get_num_blocks(d.dev_of(d.pll)), 0u);
    EXPECT_EQ(info->get_num_blocks(DEV(999)), 0u);
    EXPECT_EQ(info->get_num_blocks(DEV()), 0u);
}

TEST_F(PlaceInfo, LevelsOffsetsAndExtents) {
    // Pre-order of TREE: TREE, a, b, b/mid, b/mid/le, c.
    const auto& sub = impl->get_sub_block_lookup();
    const uint32_t first = impl->get_ip_roots()[entry(d.tree0)].first_sub_block;
    struct ROW {
        uint16_t level, parent_level, x, y, z, xe, ye;
        size_t path;
    } rows[] = {
        {3, 0xFFFF, 0, 0, 0, 2, 1, 0}, {0, 3, 0, 0, 1, 1, 1, 1}, {2, 3, 0, 0, 2, 1, 1, 1},
        {1, 2, 0, 0, 2, 1, 1, 2},      {0, 1, 0, 0, 2, 1, 1, 3}, {0, 3, 1, 0, 0, 1, 1, 1},
    };
    for (size_t k = 0; k < std::size(rows); ++k) {
        const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY& e = sub[first + k];
        SCOPED_TRACE(k);
        EXPECT_EQ(e.level, rows[k].level);
        EXPECT_EQ(e.parent_level, rows[k].parent_level);
        // b/mid has no logical location: it adds nothing to b's offset.
        EXPECT_EQ(e.x, rows[k].x);
        EXPECT_EQ(e.y, rows[k].y);
        EXPECT_EQ(e.z, rows[k].z);
        EXPECT_EQ(e.x_extent, rows[k].xe);
        EXPECT_EQ(e.y_extent, rows[k].ye);
        EXPECT_EQ(e.relative_path.size(), rows[k].path);
    }
    // The RAM: its blocks nested in pll (no block) and cfg (trait 0) are not laid out.
    const KOVA_CRG_PLACE_BLOCK w = block({d.ram0, d.c2});
    EXPECT_EQ(w.get_level(), 1);
    EXPECT_EQ(w.get_parent_level(), 2);
    EXPECT_EQ(w.get_x(), 1);
    EXPECT_EQ(w.get_y(), 1);
    EXPECT_EQ(w.get_z(), 3); // ZOFFSET 2 of the RAM plus z 1
    EXPECT_EQ(w.get_y_extent(), 3);
    // Offsets wrap at 16 bits: "left" sits two columns left of its IP root.
    EXPECT_EQ(block({d.wide0, d.left}).get_x(), 2);
}

TEST_F(PlaceInfo, GidsAndIncrementAcrossChunks) {
    const ID first(0, info.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get_ip_root(), 0u);
    EXPECT_EQ(first.get_sub(), 0u);
    EXPECT_EQ(block(first).get_instance(), d.at({d.ram0}));
    const ID id33(33, info.get());
    EXPECT_EQ(id33.get_ip_root(), 1u);
    EXPECT_EQ(id33.get_sub(), 1u);
    EXPECT_EQ(id33.gid(), 33u);
    EXPECT_FALSE(ID(32 + 8, info.get()));  // entry 1 holds 8 blocks
    EXPECT_FALSE(ID(7 * 32, info.get()));  // no entry 7
    EXPECT_FALSE(ID(2 * 32 + 6, info.get())); // tree0 holds 6

    ID id(31, info.get());
    id.increment(info.get());
    EXPECT_EQ(id.gid(), 32u);
    // The block after sub 31 of the first chunk is the 5th word of c2.
    EXPECT_EQ(block(id).get_instance().get_name(), "ram0/c2/w4");

    // Every block in catalogue order is found again by its instance, and by its GID.
    const std::vector<uint32_t> gids = all_gids();
    EXPECT_EQ(gids.size(), info->get_num_blocks());
    EXPECT_TRUE(std::is_sorted(gids.begin(), gids.end()));
    for (uint32_t g : gids) {
        const KOVA_CRG_PLACE_BLOCK blk = block(ID(g, info.get()));
        EXPECT_EQ(ID(blk.get_instance(), info.get()).gid(), g);
        EXPECT_EQ(blk.get_id().gid(), g);
    }
    ID last(gids.back(), info.get());
    last.increment(info.get());
    EXPECT_FALSE(last);
}

TEST_F(PlaceInfo, IdentifierFailures) {
    // The reserved top bit, and the largest IP-root index.
    expect_failure([&] { ID(0x80000000u, info.get()); }, "!(id >> (GID_BIT_COUNT - 1))");
    expect_failure([&] { ID(ID::MAX_IP_ROOT << 5, info.get()); }, "ip_root < MAX_IP_ROOT");
    // Stepping from no block; an instance that is no block; a block view of no block.
    expect_failure([&] { ID().increment(info.get()); }, "inf->has_block(*this)");
    expect_failure([&] { ID(d.at({d.ram0, d.pll_i}), info.get()); },
                   "ip_root && KOVA_CRG_PLACE_INFO_METHODS::module_is_block(master)");
    expect_failure([&] { ID(d.at({d.dcm0}), info.get()); },
                   "ip_root && KOVA_CRG_PLACE_INFO_METHODS::module_is_block(master)");
    expect_failure([&] { KOVA_CRG_PLACE_BLOCK(ID(), info.get()); }, "id");
    expect_failure([&] { impl->get_ip_root_struct(ID()); }, "has_block(id)");
    expect_failure([&] { impl->get_sub_block_entry(ID()); }, "has_block(id)");
    // A block of an IP root the catalogue does not hold.
    try {
        ID(d.at({d.spare, d.a}), info.get());
        ADD_FAILURE() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    // A block instance below a non-block instance has no identifier.
    EXPECT_FALSE(ID(d.at({d.ram0, d.pll_i, d.c0}), info.get()));
}

TEST_F(PlaceInfo, HierarchyWalks) {
    const KOVA_CRG_PLACE_BLOCK top = block({d.tree0});
    const KOVA_CRG_PLACE_BLOCK a = block({d.tree0, d.a});
    const KOVA_CRG_PLACE_BLOCK b = block({d.tree0, d.b_i});
    const KOVA_CRG_PLACE_BLOCK mid = block({d.tree0, d.b_i, d.mid_i});
    const KOVA_CRG_PLACE_BLOCK le = block({d.tree0, d.b_i, d.mid_i, d.le_i});
    const KOVA_CRG_PLACE_BLOCK c = block({d.tree0, d.c});

    EXPECT_EQ(top.get_first_child(), a.get_id());
    EXPECT_FALSE(a.get_first_child());
    EXPECT_FALSE(a.is_composite());
    EXPECT_TRUE(b.is_composite());
    EXPECT_EQ(b.get_first_child(), mid.get_id());
    EXPECT_EQ(a.get_next_sibling(), b.get_id());
    EXPECT_EQ(b.get_next_sibling(), c.get_id());
    EXPECT_FALSE(c.get_next_sibling());
    EXPECT_FALSE(mid.get_next_sibling());
    EXPECT_FALSE(top.get_next_sibling());
    EXPECT_FALSE(top.is_contained());
    EXPECT_TRUE(le.is_contained());
    // The last block of tree0 has no first child although tree1's blocks follow.
    EXPECT_FALSE(c.get_first_child());

    const DEV any;
    EXPECT_EQ(top.get_descendent_blocks(any),
              (std::vector<uint32_t>{a.get_id().gid(), b.get_id().gid(), mid.get_id().gid(),
                                     le.get_id().gid(), c.get_id().gid()}));
    EXPECT_EQ(top.get_descendent_blocks(d.dev_of(d.le)),
              (std::vector<uint32_t>{a.get_id().gid(), le.get_id().gid(), c.get_id().gid()}));
    EXPECT_EQ(b.get_descendent_blocks(any),
              (std::vector<uint32_t>{mid.get_id().gid(), le.get_id().gid()}));
    // mid is its parent's last child: its descendants end with its own subtree, before c.
    EXPECT_EQ(mid.get_descendent_blocks(any), (std::vector<uint32_t>{le.get_id().gid()}));
    EXPECT_TRUE(a.get_descendent_blocks(any).empty());

    // Walks continue across the two chunks of a RAM: c2's words sit in both.
    const KOVA_CRG_PLACE_BLOCK c2 = block({d.ram0, d.c2});
    EXPECT_EQ(c2.get_descendent_blocks(any).size(), 12u);
    EXPECT_EQ(block({d.ram0, d.c1}).get_next_sibling(), c2.get_id());
    EXPECT_FALSE(c2.get_next_sibling());
    EXPECT_EQ(block({d.ram0}).get_descendent_blocks(any).size(), 39u);

    // Parents: the netlist parent, and the nearest block of a device element.
    EXPECT_TRUE(top.get_parent().empty());
    EXPECT_EQ(a.get_parent(), d.at({d.tree0}));
    EXPECT_EQ(le.get_parent(), d.at({d.tree0, d.b_i, d.mid_i}));
    EXPECT_EQ(le.get_parent(d.dev_of(d.le)), le.get_instance());
    EXPECT_EQ(le.get_parent(d.dev_of(d.deep)), b.get_instance());
    EXPECT_EQ(le.get_parent(d.dev_of(d.tree)), top.get_instance());
    EXPECT_TRUE(le.get_parent(d.dev_of(d.ram)).empty());
    EXPECT_EQ(le.get_top_level_block(), d.at({d.tree0}));
    EXPECT_EQ(top.get_top_level_block(), d.at({d.tree0}));
    EXPECT_EQ(le.get_dev_element_id(), d.dev_of(d.le));
    EXPECT_EQ(top.get_dev_element_id(), d.dev_of(d.tree));
}

TEST_F(PlaceInfo, Iteration) {
    const std::vector<uint32_t> gids = all_gids();
    // With a hint, iteration resumes after the hinted block.
    std::vector<uint32_t> after5;
    for (const ID& id : info->iter_gids(5))
        after5.push_back(id.gid());
    EXPECT_EQ(after5, std::vector<uint32_t>(gids.begin() + 6, gids.end()));
    EXPECT_TRUE(info->iter_gids(gids.back()).empty());
    expect_failure([&] { info->iter_gids(40); }, "inf->has_block(*this)");

    // The restricted iterator stops only at its element; 0xFFFF matches no block here.
    std::vector<uint32_t> les;
    for (const ID& id : info->iter_gids(d.dev_of(d.le)))
        les.push_back(id.gid());
    EXPECT_EQ(les.size(), info->get_num_blocks(d.dev_of(d.le)));
    for (uint32_t g : les)
        EXPECT_EQ(block(ID(g, info.get())).get_dev_element_id(), d.dev_of(d.le));
    EXPECT_TRUE(info->iter_gids(DEV()).empty());
    std::vector<uint32_t> les_after;
    for (const ID& id : info->iter_gids(d.dev_of(d.le), les[0]))
        les_after.push_back(id.gid());
    EXPECT_EQ(les_after, std::vector<uint32_t>(les.begin() + 1, les.end()));

    // Dereferencing the end.
    auto range = info->iter_gids();
    expect_failure([&] { (void)*range.end(); }, "m_iter");
}

TEST_F(PlaceInfo, LocationIndex) {
    const KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y& cells = impl->get_ip_roots_by_x_y();
    auto listed = [&](uint32_t x, uint32_t y) {
        auto r = cells.get_all(x, y);
        return std::vector<uint32_t>(r.begin(), r.end());
    };
    // ram0 covers 2 × 3 cells; tree1 shares (1, 2) with it, listed after it.
    int covered = 0;
    for (uint32_t x = 0; x < 10; ++x)
        for (uint32_t y = 0; y < 8; ++y) {
            const std::vector<uint32_t> here = listed(x, y);
            covered += std::count(here.begin(), here.end(), entry(d.ram0)) ? 1 : 0;
        }
    EXPECT_EQ(covered, 6);
    EXPECT_EQ(listed(1, 2), (std::vector<uint32_t>{entry(d.ram0), entry(d.tree1)}));
    EXPECT_EQ(listed(2, 0), std::vector<uint32_t>{});
    // ram1 at (9, 6) reaches past the grid: only (9, 6) and (9, 7) list it.
    EXPECT_EQ(listed(9, 6), std::vector<uint32_t>{entry(d.ram1)});
    EXPECT_EQ(listed(9, 7), std::vector<uint32_t>{entry(d.ram1)});
    // Outside the grid nothing is listed, even where x × ny + y falls inside the table.
    EXPECT_TRUE(listed(10, 0).empty());
    EXPECT_TRUE(listed(0, 8).empty());
    EXPECT_TRUE(listed(3, 100).empty());
}

TEST_F(PlaceInfo, LocationQueries) {
    const uint32_t ram_top = gid({d.ram0});
    const uint32_t c0 = gid({d.ram0, d.c0});
    // Origin (0, 0) holds the RAM, c0 and c0's words w0, w3, w6, w9 (z 2 + 0..3).
    const std::vector<uint32_t> at00 = info->get_gid(-1, 0, 0, -1);
    ASSERT_EQ(at00.size(), 6u);
    EXPECT_EQ(at00[0], ram_top);
    EXPECT_EQ(at00[1], c0);
    EXPECT_EQ(info->get_gid(2, 0, 0, -1), std::vector<uint32_t>{ram_top});
    EXPECT_EQ(info->get_gid(0, 0, 0, -1).size(), 4u);
    EXPECT_EQ(info->get_gid(-1, 0, 0, 3).size(), 1u); // w3: z 2 + 1
    EXPECT_EQ(info->get_gid(d.dev_of(d.col), 0, 0, -1), std::vector<uint32_t>{c0});
    EXPECT_EQ(info->get_gid(DEV(), 0, 0, -1), at00);
    EXPECT_TRUE(info->get_gid(-1, -1, 0, -1).empty());
    EXPECT_TRUE(info->get_gid(-1, 10, 0, -1).empty());
    // (1, 2), inside ram0's footprint, is the origin of eight of its words (c1's and c2's),
    // then of tree1 and its four blocks there (c lies one column further), in cell order.
    const std::vector<uint32_t> at12 = info->get_gid(-1, 1, 2, -1);
    ASSERT_EQ(at12.size(), 13u);
    EXPECT_LT(at12[7], at12[8]);
    EXPECT_EQ(at12[8], gid({d.tree1}));
    EXPECT_EQ(at12[12], gid({d.tree1, d.b_i, d.mid_i, d.le_i}));
    for (uint32_t g : at12) {
        const KOVA_CRG_PLACE_BLOCK blk = block(ID(g, info.get()));
        EXPECT_EQ(blk.get_x(), 1);
        EXPECT_EQ(blk.get_y(), 2);
    }

    // Overlaps, far edge included: "half" (x 4, extent 2) at x 4, 5 and 6; WIDE (extent 4)
    // up to x 7 within its footprint, and nothing at x 8, outside it.
    const uint32_t wide_top = gid({d.wide0});
    const uint32_t half = gid({d.wide0, d.half_i});
    for (int x = 4; x <= 7; ++x) {
        const std::vector<uint32_t> o = info->get_block_overlaps(x, 4);
        EXPECT_TRUE(std::count(o.begin(), o.end(), wide_top)) << x;
        EXPECT_EQ(std::count(o.begin(), o.end(), half), x <= 6 ? 1 : 0) << x;
    }
    EXPECT_TRUE(info->get_block_overlaps(8, 4).empty());
    EXPECT_TRUE(info->get_block_overlaps(-1, 4).empty());
}

TEST(PlaceInfoEmpty, NoBlocks) {
    B b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    b.set_grid(2, 2);
    KOVA_DEVICE dev = b.finalize();
    dev.db->get_legacy_api()->get_blc_lookup()->init(dev.db.get(), dev.graph.get());
    KOVA_REPORT_CAPTURE capture;
    std::unique_ptr<KOVA_CRG_PLACE_INFO> info(KOVA_CRG_PLACE_INFO::create(dev.db.get()));
    EXPECT_TRUE(info->iter_gids().empty());
    EXPECT_EQ(info->get_num_blocks(), 0u);
    EXPECT_TRUE(info->get_gid(-1, 0, 0, -1).empty());
    EXPECT_EQ(capture.count(KOVA_REPORT::SEVERITY::INFO, "Total blocks 0"), 1u);
}

} // namespace

namespace {

// Over a whole generated device: every block is found again by its GID, by its unfolded
// instance and, wherever its origin lies in its IP root's footprint, by its location; the
// counts per device element add up to the total.
TEST(PlaceInfoGenerated, EveryBlockIsFoundAgain) {
    KOVA_GENERATOR_OPTIONS options;
    options.columns = 24;
    options.rows = 20;
    KOVA_DEVICE dev = kova_generate_device(options);
    KOVA_DB* db = dev.db.get();
    const KOVA_LEGACY_BLC_LOOKUP* blc = db->get_legacy_api()->get_blc_lookup();
    db->get_legacy_api()->get_blc_lookup()->init(db, dev.graph.get());
    KOVA_REPORT_CAPTURE quiet;
    std::unique_ptr<KOVA_CRG_PLACE_INFO> info(KOVA_CRG_PLACE_INFO::create(db));
    const KOVA_CRG_PLACE_INFO_IMPL* impl = info->get_impl();
    ASSERT_GT(info->get_num_blocks(), 1000u);

    uint64_t blocks = 0, by_location = 0;
    for (const ID& id : info->iter_gids()) {
        ++blocks;
        EXPECT_EQ(ID(id.gid(), info.get()), id);
        const KOVA_CRG_PLACE_BLOCK b(id, info.get());
        const KOVA_UNFOLDED_INSTANCE instance = b.get_instance();
        ASSERT_FALSE(instance.empty());
        EXPECT_EQ(ID(instance, info.get()), id) << instance.get_name();
        EXPECT_TRUE(KOVA_CRG_PLACE_INFO_METHODS::module_is_block(
            instance.get_module(impl->get_view_type_rank()).get_module()));
        EXPECT_EQ(b.get_dev_element_id(),
                  blc->get_dev_element_id(
                      instance.get_module(impl->get_view_type_rank()).get_module()));
        // Its IP root lists it at its origin when the origin lies in the IP root's cells.
        const KOVA_PLACE_INFO_IP_ROOT_STRUCT& r = impl->get_ip_root_struct(id);
        uint16_t xe = 0, ye = 0;
        db->get_legacy_api()->get_blc_xy_extent(
            r.instance.get_module(impl->get_view_type_rank()).get_module(), xe, ye);
        const int x = b.get_x(), y = b.get_y();
        if (x >= r.x && x < r.x + xe && y >= r.y && y < r.y + ye && x < info->get_nx() &&
            y < info->get_ny()) {
            ++by_location;
            const std::vector<uint32_t> at = info->get_gid(-1, x, y, -1);
            EXPECT_EQ(std::count(at.begin(), at.end(), id.gid()), 1) << instance.get_name();
            const std::vector<uint32_t> z_level = info->get_gid(b.get_level(), x, y, b.get_z());
            EXPECT_EQ(std::count(z_level.begin(), z_level.end(), id.gid()), 1);
            const std::vector<uint32_t> over = info->get_block_overlaps(x, y);
            EXPECT_EQ(std::count(over.begin(), over.end(), id.gid()), 1);
        }
    }
    EXPECT_EQ(blocks, info->get_num_blocks());
    EXPECT_GT(by_location, blocks / 2);
    uint64_t per_element = 0;
    for (unsigned e = 0; e < blc->get_num_blc_block_dev_element_id(); ++e) {
        const DEV dev_element(static_cast<unsigned short>(e));
        uint64_t n = 0;
        for (const ID& id : info->iter_gids(dev_element)) {
            (void)id;
            ++n;
        }
        EXPECT_EQ(n, info->get_num_blocks(dev_element)) << blc->get_name_for_dev_element_id(dev_element);
        per_element += n;
    }
    EXPECT_EQ(per_element, blocks);
}

} // namespace
