// Internal storage of the database: the occurrence table behind the unfolded hierarchy and the
// equivalence groups behind the view queries. Clients include kova_db.h and use the handles;
// only the database and its builder touch these tables.
#pragma once

#include "kova_db/kova_db_memory.h"
#include "kova_db/kova_db_types.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

// Children by (parent, instance id): an open-addressing table of child ids with linear probing,
// in one flat array. A slot holds the id of a child, 0 when empty (id 0 is the top, never a
// child); the key is read back through `key_of(id)`, which answers (parent, instance id), so a
// slot costs four bytes. The probe starts at a hash of the parent and the instance id's high
// bits plus its low bits, so the children of one parent (instances of one module, numbered
// consecutively) lie side by side in runs of a few.
//
// `find` needs no lock and may run while one writer inserts: a slot is published (release)
// after the child it names, and a table outgrown by an insert stays alive until the index is
// destroyed or `drop_retired` is called, as a reader may still probe it.
class KOVA_DB_CHILD_INDEX {
  public:
    KOVA_DB_CHILD_INDEX() = default;
    KOVA_DB_CHILD_INDEX(KOVA_DB_CHILD_INDEX&& o) noexcept { *this = std::move(o); }
    KOVA_DB_CHILD_INDEX& operator=(KOVA_DB_CHILD_INDEX&& o) noexcept {
        m_tables = std::move(o.m_tables);
        m_current.store(o.m_current.load());
        m_count = o.m_count;
        o.m_current.store(nullptr);
        o.m_count = 0;
        return *this;
    }

    size_t size() const { return m_count; }

    // The child of `parent` for instance `inst`, 0 when there is none.
    template <class KEY_OF> uint32_t find(uint32_t parent, uint32_t inst, KEY_OF&& key_of) const {
        uint32_t vacancy;
        return find(parent, inst, key_of, vacancy);
    }
    // As `find`; where there is no such child, `vacancy` is where the search ended, for
    // `insert_shared` to go on from (0 when the index is empty).
    template <class KEY_OF>
    uint32_t find(uint32_t parent, uint32_t inst, KEY_OF&& key_of, uint32_t& vacancy) const {
        vacancy = 0;
        const TABLE* t = m_current.load(std::memory_order_acquire);
        if (!t)
            return 0;
        for (uint32_t s = start(parent, inst) & t->mask;; s = (s + 1) & t->mask) {
            const uint32_t id = t->slots[s].load(std::memory_order_acquire);
            if (id == 0) {
                vacancy = s;
                return 0;
            }
            const auto key = key_of(id);
            if (key.first == parent && key.second == inst)
                return id;
        }
    }
    // Slots of the current table, 0 when there is none; it changes only when the index grows.
    size_t capacity() const {
        const TABLE* t = m_current.load(std::memory_order_acquire);
        return t ? size_t(t->mask) + 1 : 0;
    }

    // Adds child `id` (not yet in the index) of `parent` for instance `inst`. One writer at a
    // time; `key_of` must already answer for `id`.
    template <class KEY_OF>
    void insert(uint32_t parent, uint32_t inst, uint32_t id, KEY_OF&& key_of) {
        reserve(m_count + 1, key_of);
        place(*m_current.load(std::memory_order_relaxed), parent, inst, id);
        ++m_count;
    }

    // As `insert`, but for any number of threads at once, once `reserve` has made room for
    // every child they add: returns 0, or, when a child of the same key is in the index
    // already, that child (and `id` is not added). `key_of` must answer for every id added;
    // `add_to_size` then counts the children added. Which slot a child takes depends on the
    // order of the inserts; what `find` answers does not. The search starts at `from`, the
    // vacancy a `find` of the same key met, when the index has not grown since (every slot
    // before it held another key, and a slot once taken stays so), else at the key's start.
    template <class KEY_OF>
    uint32_t insert_shared(uint32_t parent, uint32_t inst, uint32_t id, KEY_OF&& key_of,
                           std::optional<uint32_t> from = std::nullopt) {
        TABLE& t = *m_current.load(std::memory_order_relaxed);
        for (uint32_t s = from ? *from & t.mask : start(parent, inst) & t.mask;;
             s = (s + 1) & t.mask) {
            uint32_t seen = t.slots[s].load(std::memory_order_acquire);
            while (seen == 0)
                if (t.slots[s].compare_exchange_weak(seen, id, std::memory_order_release,
                                                     std::memory_order_acquire))
                    return 0;
            const auto key = key_of(seen);
            if (key.first == parent && key.second == inst)
                return seen;
        }
    }
    void add_to_size(size_t children) { m_count += children; }

    // Room for `count` children without growing. One writer at a time, as for `insert`.
    template <class KEY_OF> void reserve(size_t count, KEY_OF&& key_of) {
        TABLE* t = m_current.load(std::memory_order_relaxed);
        // At most three quarters full: probes stay short although the children of a parent
        // cluster in runs.
        if (t && 4 * count <= 3 * (size_t(t->mask) + 1))
            return;
        size_t slots = t ? 2 * (size_t(t->mask) + 1) : MIN_SLOTS;
        while (4 * count > 3 * slots)
            slots *= 2;
        TABLE* grown = new_table(slots);
        if (t)
            for (uint32_t s = 0; s <= t->mask; ++s)
                if (const uint32_t old = t->slots[s].load(std::memory_order_relaxed)) {
                    const auto key = key_of(old);
                    place(*grown, key.first, key.second, old);
                }
        m_current.store(grown, std::memory_order_release);
    }

    // Frees the tables that inserts outgrew; only when no reader can be probing them.
    void drop_retired() {
        const TABLE* t = m_current.load();
        std::vector<std::unique_ptr<TABLE>> keep;
        for (auto& table : m_tables)
            if (table.get() == t)
                keep.push_back(std::move(table));
        m_tables = std::move(keep);
    }

  private:
    static constexpr size_t MIN_SLOTS = 64;
    struct TABLE {
        TABLE(const TABLE&) = delete;
        TABLE& operator=(const TABLE&) = delete;
        // Zeroed slots, from pages that come zeroed.
        explicit TABLE(size_t n)
            : mask(static_cast<uint32_t>(n - 1)),
              slots(static_cast<std::atomic<uint32_t>*>(
                  kova_bulk_allocate_zeroed(n * sizeof(uint32_t)))) {}
        ~TABLE() { kova_bulk_free(slots, (size_t(mask) + 1) * sizeof(uint32_t), true); }
        const uint32_t mask;
        std::atomic<uint32_t>* const slots; // mask + 1 of them
    };
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "zeroed words are slots");

    // Instances in runs of GROUP consecutive ids share a hash and take consecutive slots from
    // it; the runs of one parent, and those of the next parent, are spread over the table (one
    // long run of slots would make every key hashed into it probe to its end).
    static constexpr uint32_t GROUP_BITS = 3;
    static uint32_t start(uint32_t parent, uint32_t inst) {
        uint64_t k = (uint64_t(parent) << 32) | (inst >> GROUP_BITS);
        k ^= k >> 33;
        k *= 0xFF51AFD7ED558CCDull;
        k ^= k >> 33;
        k *= 0xC4CEB9FE1A85EC53ull;
        k ^= k >> 33;
        return (static_cast<uint32_t>(k) << GROUP_BITS) + (inst & ((1u << GROUP_BITS) - 1));
    }
    static void place(TABLE& t, uint32_t parent, uint32_t inst, uint32_t id) {
        uint32_t s = start(parent, inst) & t.mask;
        while (t.slots[s].load(std::memory_order_relaxed) != 0)
            s = (s + 1) & t.mask;
        t.slots[s].store(id, std::memory_order_release);
    }
    TABLE* new_table(size_t slots) {
        m_tables.push_back(std::make_unique<TABLE>(slots));
        return m_tables.back().get();
    }

    std::vector<std::unique_ptr<TABLE>> m_tables; // the current one and those outgrown
    std::atomic<TABLE*> m_current{nullptr};
    size_t m_count = 0;
};

// One interned path of instances from the top, as `KOVA_DB::occurrence` answers it.
// Occurrence 0 is the top itself.
struct KOVA_DB_OCCURRENCE {
    uint32_t parent = 0;
    uint32_t ip_root = 0; // the outermost IP-root occurrence on the path, 0 when none
    uint32_t depth = 0;
    int32_t attributes = -1; // index of the legacy attributes, -1 when none
    const KOVA_INSTANCE* inst = nullptr;
    uint8_t placement_status = 0;
};

// An occurrence as the table stores it: the instance by id, the depth and the placement status
// in one word.
struct KOVA_DB_OCCURRENCE_RECORD {
    static constexpr uint32_t NO_INSTANCE = ~0u;
    static constexpr uint32_t DEPTH_BITS = 24;
    static constexpr uint32_t MAX_DEPTH = (1u << DEPTH_BITS) - 1;
    uint32_t parent;
    uint32_t inst; // instance id, NO_INSTANCE for the top
    uint32_t ip_root;
    int32_t attributes;
    uint32_t depth_status; // depth in the low 24 bits, placement status in the high 8

    uint32_t depth() const { return depth_status & MAX_DEPTH; }
    uint8_t placement_status() const { return static_cast<uint8_t>(depth_status >> DEPTH_BITS); }
    void set_placement_status(uint8_t s) {
        depth_status = (depth_status & MAX_DEPTH) | (uint32_t(s) << DEPTH_BITS);
    }
};
static_assert(sizeof(KOVA_DB_OCCURRENCE_RECORD) <= 20,
              "an occurrence per unfolded instance: the table grows with the device");

// A path to intern: an instance inside an occurrence that is interned.
struct KOVA_DB_OCCURRENCE_KEY {
    uint32_t parent;
    const KOVA_INSTANCE* inst;
};

// Occurrences in fixed-size chunks that never move once published, so a read needs no lock;
// a lookup probes the child index without a lock too. Interning a new path takes the writer
// lock, writes the record, publishes its chunk, then its index slot, then the count.
class KOVA_DB_OCCURRENCE_TABLE {
  public:
    KOVA_DB_OCCURRENCE_TABLE();
    KOVA_DB_OCCURRENCE_TABLE(const KOVA_DB_OCCURRENCE_TABLE&) = delete;
    KOVA_DB_OCCURRENCE_TABLE& operator=(const KOVA_DB_OCCURRENCE_TABLE&) = delete;

    const KOVA_DB_OCCURRENCE_RECORD& get(uint32_t occ) const {
        return m_chunks[occ >> CHUNK_BITS].load(std::memory_order_acquire)[occ & CHUNK_MASK];
    }
    size_t size() const { return m_size.load(std::memory_order_acquire); }
    // The occurrence of `inst` inside occurrence `parent`, interned on first use; thread-safe.
    uint32_t intern(uint32_t parent, const KOVA_INSTANCE* inst) const;
    // That occurrence when it is interned, else 0; never interns, never locks.
    uint32_t find(uint32_t parent, const KOVA_INSTANCE* inst) const;
    // The occurrences of `count` keys into `out`, interned as `intern` called on each key in
    // turn would intern them: the same numbers, the new ones in the order of their first key,
    // a key repeated or already interned answered by the occurrence it names (0 for a null
    // instance). Thread-safe, also from inside a parallel loop; under the writer lock, the keys
    // are looked up, numbered and written in parallel (loops isolated from the caller's), and
    // the count is published last. Where a key would fail to intern
    // (too deep, table full, parent not interned), the keys are interned one by one, so the
    // failure and what was interned before it are those of the calls in turn.
    void intern_all(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count, uint32_t* out) const;

  private:
    friend class KOVA_DB_BUILDER;
    static constexpr uint32_t CHUNK_BITS = 16;
    static constexpr uint32_t CHUNK_MASK = (1u << CHUNK_BITS) - 1;
    static constexpr uint32_t MAX_CHUNKS = 1u << 16;

    KOVA_DB_OCCURRENCE_RECORD& get_mut(uint32_t occ) {
        return m_chunks[occ >> CHUNK_BITS].load()[occ & CHUNK_MASK];
    }
    std::pair<uint32_t, uint32_t> key_of(uint32_t occ) const {
        const KOVA_DB_OCCURRENCE_RECORD& r = get(occ);
        return {r.parent, r.inst};
    }
    // A new record at the end of the table (chunk allocated when needed), not yet counted.
    KOVA_DB_OCCURRENCE_RECORD& append(uint32_t id) const;
    uint32_t intern_locked(uint32_t parent, const KOVA_INSTANCE* inst) const;
    // Writes the record of new occurrence `id`, `inst` inside `parent` (`depth` deep).
    void write_record(uint32_t id, uint32_t parent, uint32_t depth,
                      const KOVA_INSTANCE* inst) const;
    // `intern_all` under the lock for many keys; false, with nothing changed, where a key would
    // fail to intern.
    bool intern_all_locked(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count, uint32_t* out) const;

    mutable std::unique_ptr<std::atomic<KOVA_DB_OCCURRENCE_RECORD*>[]> m_chunks;
    mutable std::vector<std::unique_ptr<KOVA_DB_OCCURRENCE_RECORD[]>> m_storage;
    mutable std::atomic<uint32_t> m_size{1};
    mutable KOVA_DB_CHILD_INDEX m_index;
    mutable std::mutex m_mutex;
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
