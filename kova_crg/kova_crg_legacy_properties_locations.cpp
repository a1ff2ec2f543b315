// Instance location properties: the legacy (x, y, z) offsets of every unfolded block instance.
//
// Offsets are taken along the hierarchy from the top down. Each block instance on the way (an
// instance whose module, or its block view, is of view type 2) adds its logical BLC location to
// x, y and z, and its block module's "ZOFFSET" to z; the sums are recorded for that instance.
// Levels that are not blocks add nothing and are looked through. An IP-root module without a block
// view closes its subtree. Below an instance the hierarchy continues through its master's block
// view, else its primitive view, else the master itself.
//
// The occurrence table lists a parent before each of its children (an occurrence is interned
// inside one that already exists), so one forward pass over it sees every occurrence after its
// parent and derives the offsets from the parent's. An occurrence lies on the hierarchy when its
// parent does, is not closed, and its instance is one of the instances of the parent's view
// (the table may also hold other paths, e.g. through a netlist view). When the pass reaches an
// occurrence whose subtree is open, it interns that occurrence's children, which land after the
// end of the table and are reached later in the same pass; the set of occurrences on the
// hierarchy is thus interned as a walk from the top interns it, in another order.
//
// A failure is what a depth-first walk in instance order would meet first: failures are kept
// while the pass goes on (a failing occurrence closes its subtree), and the first of them in that
// order is raised at the end, unchanged.
//
// The results are kept in a dense array indexed by the unfolded instance's occurrence, so that a
// lookup from the per-node pass is two loads and nothing else.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

// The module whose instances are the children of occurrence `occ` on the hierarchy: the top
// module for the top itself.
KOVA_MODULE* view_of(const KOVA_DB* db, uint32_t occ, KOVA_MODULE* top,
                     const KOVA_VIEW_TYPE_RANK& rank) {
    return occ ? rank.find_view(db->occurrence(occ).inst->get_module(), false, nullptr) : top;
}

// The occurrences from the top (excluded) down to `occ`.
std::vector<uint32_t> path_to(const KOVA_DB* db, uint32_t occ) {
    std::vector<uint32_t> path;
    for (uint32_t o = occ; o; o = db->occurrence(o).parent)
        path.push_back(o);
    std::reverse(path.begin(), path.end());
    return path;
}

// Whether a depth-first walk in instance order, from the top, reaches occurrence `a` before
// occurrence `b` (both on the hierarchy, neither below the other).
bool walked_before(const KOVA_DB* db, uint32_t a, uint32_t b, KOVA_MODULE* top,
                   const KOVA_VIEW_TYPE_RANK& rank) {
    const std::vector<uint32_t> pa = path_to(db, a), pb = path_to(db, b);
    size_t k = 0;
    while (k < pa.size() && k < pb.size() && pa[k] == pb[k])
        ++k;
    if (k == pa.size() || k == pb.size())
        return pa.size() < pb.size();
    const KOVA_INSTANCE* ia = db->occurrence(pa[k]).inst;
    const KOVA_INSTANCE* ib = db->occurrence(pb[k]).inst;
    KOVA_MODULE* parent = view_of(db, k ? pa[k - 1] : 0, top, rank);
    for (const KOVA_INSTANCE* inst : parent->iter_instances()) {
        if (inst == ia)
            return true;
        if (inst == ib)
            return false;
    }
    return false;
}

} // namespace

KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES::KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES(
    KOVA_DB* db) {
    m_view_type_rank = KOVA_VIEW_TYPE_RANK::block_then_primitive();
    m_z_offset_trait = KOVA_MODULE::find_int_trait(db, "ZOFFSET");
    m_default_properties = PROPERTIES(0, 0, 0);

    KOVA_UNFOLDED_MODULE top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::BLOCK);
    if (top.empty())
        top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::NETLIST);
    collect_all_unf_insts(db, top);
}

void KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES::collect_all_unf_insts(
    KOVA_DB* db, const KOVA_UNFOLDED_MODULE& top) {
    KOVA_MODULE* const top_module = top.get_module();
    if (!top_module)
        return;
    // By occurrence: the module whose instances continue the hierarchy below it (null when the
    // occurrence is off the hierarchy or closes its subtree), and the offsets it hands down.
    std::vector<KOVA_MODULE*> open(1, top_module);
    std::vector<PROPERTIES> carried(1, PROPERTIES(0, 0, 0));
    // The failure a walk would meet first, and where (0: interning the top's children).
    std::optional<KOVA_REPORT_FAILURE> failure;
    uint32_t failure_occ = 0;
    {
        // Failures are kept here and raised once the deferral has ended.
        KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
        try {
            top.iter_instances();
        } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
            failure = e.failure();
        }
        const bool top_failed = failure.has_value();
        for (uint32_t occ = 1; !top_failed && occ < db->get_num_occurrences(); ++occ) {
            if (occ >= open.size()) {
                const size_t size = db->get_num_occurrences();
                open.resize(size, nullptr);
                carried.resize(size);
            }
            const KOVA_DB_OCCURRENCE& record = db->occurrence(occ);
            KOVA_MODULE* parent_view = open[record.parent];
            const KOVA_INSTANCE* inst = record.inst;
            if (!parent_view || !inst || inst->get_parent() != parent_view)
                continue;
            auto [x, y, z] = carried[record.parent];
            try {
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

                    // Sums are taken in 64 bits: a location may be any int32 value. x and y keep
                    // their low 16 bits; z must stay below the illegal z.
                    const KOVA_BLC_LOCATION location = inst->get_blc_logical_location();
                    if (location.x != -1 && location.y != -1 && location.z != -1) {
                        x = static_cast<uint16_t>(int64_t{x} + location.x);
                        y = static_cast<uint16_t>(int64_t{y} + location.y);
                        const int64_t z_result = location.z;
                        KOVA_ASSERT(z + z_result < KOVA_LEGACY::ILLEGAL_Z_TYPE);
                        z = static_cast<uint16_t>(z + z_result);
                    }
                    if (m_present.size() <= occ) {
                        const size_t size = std::max<size_t>(occ + 1, db->get_num_occurrences());
                        m_properties.resize(size, m_default_properties);
                        m_present.resize(size, 0);
                    }
                    m_properties[occ] = PROPERTIES(x, y, z);
                    m_present[occ] = 1;
                } else if (module->has_trait(KOVA_MODULE::TRAIT_IP_ROOT)) {
                    // An IP root with no block view: nothing below it has a block location.
                    continue;
                }

                // The children are interned here, as a walk interns them on reaching this
                // instance; new ones land after the end of the table.
                const KOVA_UNFOLDED_MODULE view =
                    KOVA_UNFOLDED_INSTANCE(db, occ).get_module(m_view_type_rank);
                view.iter_instances();
                open[occ] = view.get_module();
                carried[occ] = PROPERTIES(x, y, z);
            } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
                if (!failure || walked_before(db, occ, failure_occ, top_module, m_view_type_rank)) {
                    failure = e.failure();
                    failure_occ = occ;
                }
            }
        }
    }
    if (failure)
        KOVA_REPORT::raise_failure(*failure);
}
