// Instance location properties: the legacy (x, y, z) offsets of every unfolded block instance.
//
// One walk from the top down (depth first, on a stack of its own). Each block instance on the way
// (an instance whose module, or its block view, is of view type 2) adds its logical BLC location to
// x, y and z, and its block module's "ZOFFSET" to z; the sums are recorded for that instance.
// Levels that are not blocks add nothing and are looked through. An IP-root module without a block
// view closes its subtree.
//
// The results are kept in a dense array indexed by the unfolded instance's occurrence, so that a
// lookup from the per-node pass is two loads and nothing else. The walk interns the occurrences
// it descends through, so the arrays grow as instances are recorded.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {} // namespace

KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES::KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES(
    KOVA_DB* db) {
    m_view_type_rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
    m_z_offset_trait = KOVA_MODULE::find_int_trait(db, "ZOFFSET");
    m_default_properties = PROPERTIES(0, 0, 0);

    KOVA_UNFOLDED_MODULE top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::BLOCK);
    if (top.empty())
        top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::NETLIST);
    for (const KOVA_UNFOLDED_INSTANCE& child : top.iter_instances())
        collect_all_unf_insts(child, 0, 0, 0);
}

void KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES::collect_all_unf_insts(
    KOVA_UNFOLDED_INSTANCE root, uint16_t root_x, uint16_t root_y, uint16_t root_z) {
    // Depth first in instance order on a stack of its own, as a hierarchy may be deeper than the
    // call stack allows. The children of an instance are interned when it is reached, before
    // the first of them is walked.
    struct PENDING {
        KOVA_UNFOLDED_INSTANCE instance;
        uint16_t x, y, z;
    };
    std::vector<PENDING> pending{{root, root_x, root_y, root_z}};
    while (!pending.empty()) {
        const KOVA_UNFOLDED_INSTANCE instance = pending.back().instance;
        uint16_t x = pending.back().x, y = pending.back().y, z = pending.back().z;
        pending.pop_back();
        const KOVA_INSTANCE* inst = instance.get_instance();
        if (!inst)
            continue;

        KOVA_MODULE* module = inst->get_module();
        KOVA_MODULE* block = nullptr;
        if (module->get_view_type() == KOVA_VIEW_TYPE::BLOCK) {
            block = module;
        } else {
            KOVA_MODULE* view = m_view_type_rank.find_view(module, false, inst);
            if (view && view->get_view_type() == KOVA_VIEW_TYPE::BLOCK)
                block = view;
        }

        if (block) {
            KOVA_ASSERT(m_z_offset_trait);
            const int32_t trait_value = block->get_value(m_z_offset_trait);
            KOVA_ASSERT(trait_value < KOVA_LEGACY::ILLEGAL_Z_TYPE);
            z = static_cast<uint16_t>(z + trait_value);

            // Sums are taken in 64 bits: a location may be any int32 value. x and y keep their
            // low 16 bits; z must stay below the illegal z.
            const KOVA_BLC_LOCATION location = inst->get_blc_logical_location();
            if (location.x != -1 && location.y != -1 && location.z != -1) {
                x = static_cast<uint16_t>(int64_t{x} + location.x);
                y = static_cast<uint16_t>(int64_t{y} + location.y);
                const int64_t z_result = location.z;
                KOVA_ASSERT(z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE);
                z = static_cast<uint16_t>(z + z_result);
            }
            record(instance, PROPERTIES(x, y, z));
        } else if (module->has_trait(KOVA_MODULE::TRAIT_IP_ROOT)) {
            // An IP root with no block view: nothing below it has a block location.
            continue;
        }

        const std::vector<KOVA_UNFOLDED_INSTANCE> children =
            instance.get_module(m_view_type_rank).iter_instances();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.push_back({*it, x, y, z});
    }
}

void KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES::record(const KOVA_UNFOLDED_INSTANCE& instance,
                                                          const PROPERTIES& p) {
    const uint32_t occ = instance.get_occurrence();
    if (occ >= m_present.size()) {
        const size_t size = std::max<size_t>(occ + 1, instance.get_db()->get_num_occurrences());
        m_properties.resize(size, m_default_properties);
        m_present.resize(size, 0);
    }
    // The walk visits each instance once; a second record would be ignored.
    if (m_present[occ])
        return;
    m_properties[occ] = p;
    m_present[occ] = 1;
}
