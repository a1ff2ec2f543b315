// Legacy properties of routing nodes: the instance location properties.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_db/kova_db.h"

#include <cstdint>
#include <tuple>
#include <vector>

// Legacy location offsets (x, y, z) of every unfolded block instance relative to its IP root:
// the sums of the logical BLC locations of the block instances on its path from the top, z also
// adding the "ZOFFSET" values of their block modules. Kept in a dense array indexed by the
// unfolded instance's occurrence; instances without entry answer (0, 0, 0).
class KOVA_CRG_EXPORT KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES {
  public:
    using PROPERTIES = std::tuple<uint16_t, uint16_t, uint16_t>;

    explicit KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES(KOVA_DB* db);
    PROPERTIES get(KOVA_UNFOLDED_INSTANCE instance) const {
        uint32_t occ = instance.get_occurrence();
        return occ < m_present.size() && m_present[occ] ? m_properties[occ] : m_default_properties;
    }

  private:
    void collect_all_unf_insts(KOVA_DB* db, const KOVA_UNFOLDED_MODULE& top);
    // What an occurrence of `inst` on the hierarchy is: a block (its offsets are added to
    // `xyz`), an IP root without block view (it closes its subtree) or a level looked through.
    enum class STEP { PLAIN, BLOCK, CLOSED };
    STEP step_into(const KOVA_INSTANCE* inst, PROPERTIES& xyz) const;
    // The pass in rounds: the occurrences already in the table, depth by depth in parallel,
    // then the interning of the children the pass would intern, in its order; then the same for
    // those, while they are many. `rest` is where the pass is to go on. False, the table being
    // as the pass would have left it up to some point, when anything fails or is not as the
    // rounds take it to be.
    struct WALK; // what the pass keeps by occurrence
    bool collect_in_parallel(KOVA_DB* db, KOVA_MODULE* top_module, WALK& walk, uint32_t& rest);
    // One round over occurrences [first, end): DONE, LEFT to the pass (untouched: too many
    // depths for it), or FAILED.
    enum class ROUND { DONE, LEFT, FAILED };
    ROUND collect_round(KOVA_DB* db, uint32_t first, uint32_t end, WALK& walk);

    KOVA_VIEW_TYPE_RANK m_view_type_rank;
    KOVA_INT_TRAIT* m_z_offset_trait = nullptr;
    std::vector<PROPERTIES> m_properties; // by occurrence
    std::vector<uint8_t> m_present;       // by occurrence
    PROPERTIES m_default_properties{0, 0, 0};
};
