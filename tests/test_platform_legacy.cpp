// The legacy facade: unfolded-instance attributes, grid extents by orientation, BLC extents,
// device-element registration and the BLC lookup.
#include "kova_db/kova_db.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

namespace {

using kova_test::expect_failure;
using UI = KOVA_UNFOLDED_INSTANCE;
using kova_test::NestedDevice;

using LegacyFacade = NestedDevice;

// Attributes and placement status are set per instance path on the builder, before finish(). The
// same block module sits under two parents here, and each of the two paths has to give back its
// own values.
TEST_F(LegacyFacade, AttributesGridAndExtents) {
    n.b.set_grid(12, 10);
    n.b.set_attributes(n.b.path({n.cl, n.blk}), 3, 4, true, false);
    n.b.set_attributes(n.b.path({n.hdr, n.blk}), 5, 6, false, true);
    n.b.set_attributes(n.b.path({n.hdr, n.blk}), 7, 8, false, true); // the last one holds
    n.b.set_blc_extent(n.block, 2, 3);
    n.b.set_placement_status(n.b.path({n.cl, n.blk}), 1);
    // The builder edits come first: the tests here touch db, mod() and at() only after finish().
    finish();
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();

    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy->get_attributes(at({n.cl, n.blk}));
    // A stop here is needed, because the lines below read through the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->get_bcol(), 3);
    EXPECT_EQ(a->get_brow(), 4);
    EXPECT_TRUE(a->is_spare_row());
    EXPECT_FALSE(a->is_unrepairable_row());
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* h = legacy->get_attributes(at({n.hdr, n.blk}));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->get_bcol(), 7);
    EXPECT_EQ(h->get_brow(), 8);
    EXPECT_FALSE(h->is_spare_row());
    EXPECT_TRUE(h->is_unrepairable_row());
    // Attributes belong to one exact path. Neither the shorter path above the block nor the longer
    // one below it picks them up, and the empty instance gets null as well.
    EXPECT_EQ(legacy->get_attributes(at({n.cl})), nullptr);
    EXPECT_EQ(legacy->get_attributes(at({n.cl, n.blk, n.s})), nullptr);
    EXPECT_EQ(legacy->get_attributes(UI()), nullptr);
    EXPECT_EQ(at({n.cl, n.blk}).get_placement_status(), 1);
    // No status was set on this path, so it reads 0, although the same block module has status 1
    // on the other path.
    EXPECT_EQ(at({n.hdr, n.blk}).get_placement_status(), 0);

    using O = KOVA_ORIENTATION;
    struct CASE {
        O::VALUE o;
        uint16_t nx, ny;
    };
    // The grid is 12 by 10. N, S, FN and FS keep that order, while E, W, FE and FW exchange the
    // counts, so E gives nx 10 and ny 12.
    for (CASE c :
         {CASE{O::N, 12, 10}, CASE{O::FS, 12, 10}, CASE{O::FN, 12, 10}, CASE{O::S, 12, 10},
          CASE{O::E, 10, 12}, CASE{O::FE, 10, 12}, CASE{O::W, 10, 12}, CASE{O::FW, 10, 12}}) {
        EXPECT_EQ(legacy->get_nx(c.o), c.nx) << int(c.o);
        EXPECT_EQ(legacy->get_ny(c.o), c.ny) << int(c.o);
    }

    uint16_t x = 0, y = 0;
    legacy->get_blc_xy_extent(mod(n.block), x, y);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 3);
    // No extent was set for this module, so 1 by 1 is the default. x and y still hold 2 and 3 from
    // the call before, which shows that both are overwritten.
    legacy->get_blc_xy_extent(mod(n.sub), x, y);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
    // Zeroed first, so that the ones checked below must come from the call with null and cannot be
    // left over from the call before.
    x = y = 0;
    legacy->get_blc_xy_extent(nullptr, x, y);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
}

// Ids are handed out from 0 in the order of registration, and a name keeps the id it got first
// until the elements are cleared.
TEST_F(LegacyFacade, DeviceElementRegistrationKeepsFirstIds) {
    finish();
    KOVA_LEGACY_API* legacy = db->get_legacy_api();
    EXPECT_EQ(legacy->get_num_dev_element_id(), 0);
    EXPECT_EQ(legacy->register_dev_element_type("LAB"), 0);
    EXPECT_EQ(legacy->register_dev_element_type("LAB2"), 1);
    EXPECT_EQ(legacy->register_dev_element_type("X12"), 2);
    // Registering a known name returns its id again and adds nothing, so the count stays at 3.
    EXPECT_EQ(legacy->register_dev_element_type("LAB"), 0);
    EXPECT_EQ(legacy->get_num_dev_element_id(), 3);
    EXPECT_EQ(legacy->get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(1)), "LAB2");
    EXPECT_EQ(legacy->find_dev_element_id("X12"), 2);
    // The whole name has to match: "X" does not find "X12".
    EXPECT_EQ(legacy->find_dev_element_id("X"), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);

    // Parents can be asked for only after setup_hierarchical_dev_element_ids(); before that the
    // call reports a failure.
    auto f =
        expect_failure([&] { legacy->get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(1)); });
    EXPECT_NE(f.message.find("not set up"), std::string::npos) << f.message;
    legacy->setup_hierarchical_dev_element_ids();
    EXPECT_TRUE(legacy->has_hierarchical_dev_element_ids());
    // An element without a parent is its own parent, so ids 0 and 2 return themselves.
    EXPECT_EQ(legacy->get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(0)), 0); // LAB
    EXPECT_EQ(legacy->get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(1)),
              0); // LAB2 is an alternate of LAB
    EXPECT_EQ(legacy->get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(2)),
              2); // no X registered
    // A registration after the setup turns the hierarchical state off again, so code that
    // registers late cannot count on an earlier setup.
    legacy->register_dev_element_type("NEW");
    EXPECT_FALSE(legacy->has_hierarchical_dev_element_ids());

    // Four names are registered by now, with ids 0 to 3, so 9 is out of range and is reported as a
    // failure, not as an empty name.
    auto g = expect_failure(
        [&] { legacy->get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(9)); });
    EXPECT_EQ(g.message, "No device element with id 9");

    legacy->clear_dev_elements();
    EXPECT_EQ(legacy->get_num_dev_element_id(), 0);
    EXPECT_EQ(legacy->find_dev_element_id("LAB"), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    // Clearing restarts the numbering: LAB2 had id 1 and now gets 0. Ids kept from before a clear
    // no longer fit.
    EXPECT_EQ(legacy->register_dev_element_type("LAB2"), 0);
}

TEST_F(LegacyFacade, BlcLookupNumbersBlockModulesInModuleOrder) {
    auto mux = n.b.add_module("MUXB", 2);
    // MUXB has the same view type as RAM; this trait is what keeps it out of the numbering.
    n.b.set_module_trait(mux, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
    auto ram = n.b.add_module("RAM", 2);
    finish();
    KOVA_LEGACY_BLC_LOOKUP* blc = db->get_legacy_api()->get_blc_lookup();
    // The lookup can be fetched before init(), but it then answers with the illegal id even for a
    // block it will number later.
    EXPECT_FALSE(blc->is_initialized());
    EXPECT_EQ(blc->get_dev_element_id(mod(n.block)), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    blc->init(db, n.dev.graph.get());
    EXPECT_TRUE(blc->is_initialized());
    EXPECT_EQ(blc->get_dev_element_id(mod(n.block)), 0);
    // MUXB was created before RAM but uses up no number, so RAM directly follows the block with id
    // 1.
    EXPECT_EQ(blc->get_dev_element_id(mod(ram)), 1);
    EXPECT_EQ(blc->get_dev_element_id(mod(mux)), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    EXPECT_EQ(blc->get_dev_element_id(mod(n.block0)), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    EXPECT_EQ(blc->get_dev_element_id(nullptr), KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID);
    EXPECT_EQ(blc->get_num_blc_block_dev_element_id(), 2);
    EXPECT_EQ(blc->get_name_for_dev_element_id(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID(1)), "RAM");
    // A second init starts over.
    blc->init(db, n.dev.graph.get());
    // Appending to the first result would give 4 here.
    EXPECT_EQ(blc->get_num_blc_block_dev_element_id(), 2);
}

} // namespace
