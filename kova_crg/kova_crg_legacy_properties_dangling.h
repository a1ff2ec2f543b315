// The dangling-port search with its work per port done in parallel, for the gap-finding handler.
#pragma once

#include "kova_crg/kova_crg_legacy_properties.h"

#include <cstdint>
#include <vector>

namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS {

// A dangling port's key, (x * ny + y) << 32 | type << 16 | z, and the i the BLC indexer gives it.
struct DANGLING_PORT {
    uint64_t key;
    uint16_t i;
    bool operator<(const DANGLING_PORT& o) const {
        return key < o.key || (key == o.key && i < o.i);
    }
};

// What `top_level_search` records, as a list sorted by key and i: the walk collects the
// dangling ports in its order on the calling thread, and their places, types and indices are
// found in parallel. Answers false, the list then being of no use, where `top_level_search`
// would fail (a port without place, type or index, a place outside the nx by ny grid, an index
// recorded twice); the caller then runs `top_level_search` itself.
bool gather_top_level(KOVA_DB* db, const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                      const KOVA_CRG_BLC_I_INDEXER& blc_indexer,
                      const KOVA_LEGACY_API* legacy_api,
                      const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, KOVA_VIEW_TYPE_RANK& rank,
                      uint16_t nx, uint16_t ny, std::vector<DANGLING_PORT>& ports);

} // namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS
