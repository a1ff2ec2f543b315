// Internal storage of the database: the occurrence table behind the unfolded hierarchy and the
// equivalence groups behind the view queries. Clients include kova_db.h and use the handles;
// only the database and its builder touch these tables.
#pragma once

#include "kova_db/kova_db_types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

// One interned path of instances from the top. Occurrence 0 is the top itself.
struct KOVA_DB_OCCURRENCE {
    uint32_t parent = 0;
    uint32_t ip_root = 0; // the outermost IP-root occurrence on the path, 0 when none
    uint32_t depth = 0;
    int32_t attributes = -1; // index of the legacy attributes, -1 when none
    const KOVA_INSTANCE* inst = nullptr;
    uint8_t placement_status = 0;
};

// Occurrences in fixed-size chunks that never move once published, so a read needs no lock;
// interning a new path takes the writer lock and publishes the chunk before the count.
class KOVA_DB_OCCURRENCE_TABLE {
  public:
    KOVA_DB_OCCURRENCE_TABLE();
    KOVA_DB_OCCURRENCE_TABLE(const KOVA_DB_OCCURRENCE_TABLE&) = delete;
    KOVA_DB_OCCURRENCE_TABLE& operator=(const KOVA_DB_OCCURRENCE_TABLE&) = delete;

    const KOVA_DB_OCCURRENCE& get(uint32_t occ) const {
        return m_chunks[occ >> CHUNK_BITS].load(std::memory_order_acquire)[occ & CHUNK_MASK];
    }
    size_t size() const { return m_size.load(std::memory_order_acquire); }
    // The occurrence of `inst` inside occurrence `parent`, interned on first use; thread-safe.
    uint32_t intern(uint32_t parent, const KOVA_INSTANCE* inst) const;

  private:
    friend class KOVA_DB_BUILDER;
    static constexpr uint32_t CHUNK_BITS = 16;
    static constexpr uint32_t CHUNK_MASK = (1u << CHUNK_BITS) - 1;
    static constexpr uint32_t MAX_CHUNKS = 1u << 16;

    KOVA_DB_OCCURRENCE& get_mut(uint32_t occ) {
        return m_chunks[occ >> CHUNK_BITS].load()[occ & CHUNK_MASK];
    }
    uint32_t intern_locked(uint32_t parent, const KOVA_INSTANCE* inst) const;

    mutable std::unique_ptr<std::atomic<KOVA_DB_OCCURRENCE*>[]> m_chunks;
    mutable std::vector<std::unique_ptr<KOVA_DB_OCCURRENCE[]>> m_storage;
    mutable std::atomic<uint32_t> m_size{1};
    mutable std::unordered_map<uint64_t, uint32_t> m_index; // (parent << 32 | instance id)
    mutable std::shared_mutex m_mutex;
};

// Equivalence groups of modules: the members of each group in creation order and the union of
// their module traits.
class KOVA_DB_GROUPS {
  public:
    const std::vector<KOVA_MODULE*>& get_members(uint32_t group) const { return m_members[group]; }
    uint32_t get_traits(uint32_t group) const { return m_traits[group]; }
    size_t size() const { return m_members.size(); }

  private:
    friend class KOVA_DB_BUILDER;
    std::vector<std::vector<KOVA_MODULE*>> m_members;
    std::vector<uint32_t> m_traits;
};
