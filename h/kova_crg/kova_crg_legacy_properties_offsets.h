// Legacy properties of routing nodes: the instance location properties.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_db/kova_db.h"

#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The allocator of arrays that the library fills in parallel right after it resizes them: a
// resize that adds elements without a value leaves them unconstructed where the element type
// has a trivial copy constructor and a trivial destructor (such objects begin their life with
// the storage the allocation gives), and each element is then written by one task; elements of
// any other type are default-constructed. A resize or an insertion with a value constructs as
// usual.
template <class T> struct KOVA_CRG_UNINITIALIZED_ALLOCATOR : std::allocator<T> {
    template <class U> struct rebind {
        using other = KOVA_CRG_UNINITIALIZED_ALLOCATOR<U>;
    };
    KOVA_CRG_UNINITIALIZED_ALLOCATOR() = default;
    template <class U> KOVA_CRG_UNINITIALIZED_ALLOCATOR(const KOVA_CRG_UNINITIALIZED_ALLOCATOR<U>&) {}
    template <class U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copy_constructible_v<U> &&
                        std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... ARGS> void construct(U* p, ARGS&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }
};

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
    // The walk that fills the table, private to the library's source.
    friend struct KOVA_CRG_BLC_PROPERTIES_WALK;

    KOVA_VIEW_TYPE_RANK m_view_type_rank;
    KOVA_INT_TRAIT* m_z_offset_trait = nullptr;
    std::vector<PROPERTIES, KOVA_CRG_UNINITIALIZED_ALLOCATOR<PROPERTIES>> m_properties; // by occ.
    std::vector<uint8_t, KOVA_CRG_UNINITIALIZED_ALLOCATOR<uint8_t>> m_present; // by occurrence
    PROPERTIES m_default_properties{0, 0, 0};
};
