// Placement-block catalogue: every placement block of a device (each IP root that is a block
// and every block nested in it), a 31-bit identifier for each (the GID), and location and
// hierarchy queries.
//
// Layout. Each IP-root module is laid out once, in pre-order of its block tree (the module's own
// block, then each child block's subtree in instance order), into `m_sub_block_lookup`; every
// instance of the module shares those entries. An IP-root instance takes one entry of
// `m_ip_roots` per 32 blocks of its module (a chunk); the GID of a block is (index of its chunk)
// × 32 + (its place within the chunk), so catalogue order, ascending GID, is the pre-order of
// each IP root's blocks, IP root after IP root.
//
// A block's position is its IP root's legacy column, row and "ZOFFSET" plus the block's offset,
// the sum of the logical locations of the instances on its path (an instance with no logical
// location adds none).
//
// Modules are resolved through the rank block view (2), then primitive view (0). The catalogue
// never changes after `create`; all queries only read it and the database, and it takes no lock.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_db/kova_db.h"
#include "kova_report/kova_report.h"

#include <boost/iterator/iterator_facade.hpp>
#include <boost/range/iterator_range.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class KOVA_CRG_PLACE_INFO;
class KOVA_CRG_PLACE_INFO_IMPL;
class KOVA_CRG_PLACE_BLOCK;

namespace KOVA_CRG_PLACE_INFO_METHODS {
// Whether a module is a placement block: of the block view; its name's prefix (the text before
// the first ':') is none of "IO_AUX_BOT_BLOCK", "IO_AUX_BOT", "DCM", "LUSK", "TARNO" and does not
// read "QX" or "KW" from its third character on; and it lacks module trait 0. A null module is
// no block.
KOVA_CRG_EXPORT bool module_is_block(const KOVA_MODULE* module);
} // namespace KOVA_CRG_PLACE_INFO_METHODS

// One 32-bit word: bit 0 the valid flag, bits 1 to 26 the IP-root entry index, bits 27 to 31 the
// block's place within that entry's chunk. The invalid identifier has only the valid flag
// clear; every invalid identifier is that one, so invalid identifiers compare equal.
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_BLOCK_ID {
  public:
    static constexpr uint32_t INVALID_GID = 0xFFFFFFFF;
    static constexpr uint8_t GID_BIT_COUNT = 32;
    static constexpr uint8_t RESERVED_BIT = 1;
    static constexpr uint8_t SUB_INDEX_BIT_COUNT = 5;
    static constexpr uint8_t MAX_SUB_INDEX = 31;
    static constexpr uint8_t IP_ROOT_BITS = 26;
    static constexpr uint32_t MAX_IP_ROOT = 0x3FFFFFF;

    KOVA_CRG_PLACE_BLOCK_ID() = default;
    // From a GID (top bit 0, IP-root index below MAX_IP_ROOT); invalid when the catalogue has
    // no such block.
    KOVA_CRG_PLACE_BLOCK_ID(uint32_t gid, const KOVA_CRG_PLACE_INFO* info);
    // The block that an unfolded instance is; invalid when its IP root's blocks hold no block
    // with its path. The instance must be a block below (or at) an IP root; an IP root the
    // catalogue does not hold raises std::out_of_range.
    KOVA_CRG_PLACE_BLOCK_ID(const KOVA_UNFOLDED_INSTANCE& instance,
                            const KOVA_CRG_PLACE_INFO* info);

    bool operator==(const KOVA_CRG_PLACE_BLOCK_ID& o) const { return m_word == o.m_word; }
    bool operator!=(const KOVA_CRG_PLACE_BLOCK_ID& o) const { return m_word != o.m_word; }
    explicit operator bool() const { return (m_word & VALID_MASK) != 0; }

    // INVALID_GID for the invalid identifier, else ip_root × 32 + sub.
    uint32_t gid() const {
        return *this ? (get_ip_root() << SUB_INDEX_BIT_COUNT) | get_sub() : INVALID_GID;
    }
    uint32_t get_ip_root() const { return (m_word >> RESERVED_BIT) & MAX_IP_ROOT; }
    uint32_t get_sub() const { return m_word >> (RESERVED_BIT + IP_ROOT_BITS); }

    // Steps to the next block in catalogue order; past the last block, the invalid identifier.
    // The identifier must name a block of the catalogue.
    void increment(const KOVA_CRG_PLACE_INFO* info);

  private:
    friend class KOVA_CRG_PLACE_INFO_IMPL;
    friend class KOVA_CRG_PLACE_BLOCK;

    static constexpr uint32_t VALID_MASK = 1;
    static constexpr uint32_t INVALID_WORD = ~VALID_MASK;

    KOVA_CRG_PLACE_BLOCK_ID(uint32_t ip_root, uint32_t sub) {
        KOVA_ASSERT(ip_root <= MAX_IP_ROOT);
        KOVA_ASSERT(sub <= MAX_SUB_INDEX);
        m_word = VALID_MASK | (ip_root << RESERVED_BIT) | (sub << (RESERVED_BIT + IP_ROOT_BITS));
    }
    void increment(const KOVA_CRG_PLACE_INFO_IMPL* inf);

    uint32_t m_word = INVALID_WORD;
};
static_assert(sizeof(KOVA_CRG_PLACE_BLOCK_ID) == 4, "callers store identifiers by the million");

// One chunk of up to 32 blocks of one IP-root instance.
struct KOVA_PLACE_INFO_IP_ROOT_STRUCT {
    KOVA_UNFOLDED_INSTANCE instance;
    uint32_t first_sub_block = 0; // in m_sub_block_lookup
    uint8_t num_sub_blocks = 0;   // 1 to 32
    uint16_t x = 0;               // legacy column of the IP root
    uint16_t y = 0;               // legacy row
    uint16_t z = 0;               // the IP-root module's "ZOFFSET"
};

// One block of an IP-root module, shared by every instance of the module.
struct KOVA_PLACE_INFO_SUB_BLOCK_ENTRY {
    KOVA_RELATIVE_PATH relative_path; // from the IP-root module down to the block
    uint16_t level = 0;               // 0 for a leaf, else 1 + the greatest level of its children
    uint16_t parent_level = 0;        // level of the enclosing block; 65535 for the top block
    uint16_t x = 0;                   // offsets from the IP root
    uint16_t y = 0;
    uint16_t z = 0;
    uint16_t x_extent = 0; // footprint in legacy columns and rows
    uint16_t y_extent = 0;
};

// Hash map from an IP-root instance to the index of its first entry in m_ip_roots: open
// addressing over the instances' occurrence numbers, iterated in insertion order. Filling it
// allocates only when its tables grow.
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_INFO_UI_TO_ID {
  public:
    using value_type = std::pair<KOVA_UNFOLDED_INSTANCE, uint32_t>;
    using const_iterator = std::vector<value_type>::const_iterator;

    void reserve(size_t n);
    // Sets the instance's index, adding the instance when it is new.
    void insert_or_assign(const KOVA_UNFOLDED_INSTANCE& instance, uint32_t index);
    const_iterator find(const KOVA_UNFOLDED_INSTANCE& instance) const;
    // std::out_of_range "invalid unordered_map<K, T> key" when the instance is not held.
    uint32_t at(const KOVA_UNFOLDED_INSTANCE& instance) const;
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

  private:
    static constexpr uint32_t EMPTY = ~0u;
    // The slot holding the instance, or the empty slot where it would go.
    size_t slot_of(uint32_t occurrence) const;
    void rehash(size_t slots);

    std::vector<value_type> m_entries;
    std::vector<uint32_t> m_slots; // entry index or EMPTY; size a power of two, or 0
};

// The location index: for each grid cell, the IP roots whose footprint covers it.
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y {
  public:
    struct CELL {
        uint16_t count = 0; // IP roots covering the cell
        uint32_t start = 0; // their first index in m_ip_root_ids
    };

    // Lists every IP root of `ui_to_id` in the cells of its footprint that lie inside the
    // nx × ny grid, each cell's IP roots in the map's order.
    void init(const KOVA_DB* db, KOVA_VIEW_TYPE_RANK rank, uint16_t nx, uint16_t ny,
              const KOVA_CRG_PLACE_INFO_UI_TO_ID& ui_to_id);
    // The IP-root indices listed at (x, y); empty for a location outside the grid.
    boost::iterator_range<const uint32_t*> get_all(uint32_t x, uint32_t y) const;

  private:
    std::vector<CELL> m_cells; // (x, y) at x × m_ny + y
    std::vector<uint32_t> m_ip_root_ids;
    uint16_t m_nx = 0;
    uint16_t m_ny = 0;
};

// Blocks in catalogue order from a start identifier; the end holds the invalid identifier.
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR
    : public boost::iterator_facade<KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR,
                                    KOVA_CRG_PLACE_BLOCK_ID, boost::forward_traversal_tag,
                                    KOVA_CRG_PLACE_BLOCK_ID, int64_t> {
  public:
    KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR() = default;

  private:
    friend class boost::iterator_core_access;
    friend class KOVA_CRG_PLACE_INFO_IMPL;
    KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR(const KOVA_CRG_PLACE_INFO* info,
                                             KOVA_CRG_PLACE_BLOCK_ID start)
        : m_info(info), m_iter(start) {}
    KOVA_CRG_PLACE_BLOCK_ID dereference() const;
    bool equal(const KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR& o) const {
        return m_iter == o.m_iter;
    }
    void increment();

    const KOVA_CRG_PLACE_INFO* m_info = nullptr;
    KOVA_CRG_PLACE_BLOCK_ID m_iter;
};

// As the plain iterator, stopping only at blocks of one place device element (0xFFFF stops at
// blocks without one).
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID
    : public boost::iterator_facade<KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID,
                                    KOVA_CRG_PLACE_BLOCK_ID, boost::forward_traversal_tag,
                                    KOVA_CRG_PLACE_BLOCK_ID, int64_t> {
  public:
    KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID() = default;

  private:
    friend class boost::iterator_core_access;
    friend class KOVA_CRG_PLACE_INFO_IMPL;
    KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID(const KOVA_CRG_PLACE_INFO* info,
                                                   KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element,
                                                   KOVA_CRG_PLACE_BLOCK_ID start);
    KOVA_CRG_PLACE_BLOCK_ID dereference() const;
    bool equal(const KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID& o) const {
        return m_iter == o.m_iter && m_dev_element == o.m_dev_element;
    }
    void increment();
    // Whether the current block's device element is not the one iterated.
    bool force_increment() const;

    const KOVA_CRG_PLACE_INFO* m_info = nullptr;
    KOVA_LEGACY::PLACE_DEV_ELEMENT_ID m_dev_element;
    KOVA_CRG_PLACE_BLOCK_ID m_iter;
};

// The public face of the catalogue: the object `create` returns is a KOVA_CRG_PLACE_INFO_IMPL,
// seen through this class, which holds nothing of its own. Delete it to release the catalogue.
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_INFO {
  public:
    using GID_RANGE = boost::iterator_range<KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR>;
    using GID_BY_ID_RANGE = boost::iterator_range<KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID>;

    // Builds the catalogue of `db`, which must outlive it; the caller owns the result. The
    // database's BLC lookup must be initialised (every block needs its place device element).
    static KOVA_CRG_PLACE_INFO* create(const KOVA_DB* db);
    virtual ~KOVA_CRG_PLACE_INFO() = default;

    KOVA_CRG_PLACE_INFO_IMPL* get_impl();
    const KOVA_CRG_PLACE_INFO_IMPL* get_impl() const;

    // Blocks in catalogue order; with a hint (a GID of this catalogue) from the block after it.
    GID_RANGE iter_gids(uint32_t hint = KOVA_CRG_PLACE_BLOCK_ID::INVALID_GID) const;
    GID_BY_ID_RANGE iter_gids(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element,
                              uint32_t hint = KOVA_CRG_PLACE_BLOCK_ID::INVALID_GID) const;
    // Blocks whose origin is (x, y); z and level −1 mean any.
    std::vector<uint32_t> get_gid(int level, int x, int y, int z) const;
    // Blocks whose origin is (x, y); z −1 and device element 0xFFFF mean any.
    std::vector<uint32_t> get_gid(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element, int x, int y,
                                  int z) const;
    // Blocks whose rectangle, far edges included, contains (x, y), among the IP roots whose
    // footprint covers (x, y).
    std::vector<uint32_t> get_block_overlaps(int x, int y) const;
    uint64_t get_num_blocks() const;
    // 0 for a device element the device's BLC lookup did not have.
    uint64_t get_num_blocks(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const;
    int get_nx() const;
    int get_ny() const;
    KOVA_VIEW_TYPE_RANK get_view_type_rank() const;

  protected:
    KOVA_CRG_PLACE_INFO() = default;
    KOVA_CRG_PLACE_INFO(const KOVA_CRG_PLACE_INFO&) = default;
    KOVA_CRG_PLACE_INFO(KOVA_CRG_PLACE_INFO&&) = default;
    KOVA_CRG_PLACE_INFO& operator=(const KOVA_CRG_PLACE_INFO&) = default;
    KOVA_CRG_PLACE_INFO& operator=(KOVA_CRG_PLACE_INFO&&) = default;
};

class KOVA_CRG_EXPORT KOVA_CRG_PLACE_INFO_IMPL : public KOVA_CRG_PLACE_INFO {
  public:
    explicit KOVA_CRG_PLACE_INFO_IMPL(const KOVA_DB* db);
    KOVA_CRG_PLACE_INFO_IMPL(const KOVA_CRG_PLACE_INFO_IMPL&) = default;
    KOVA_CRG_PLACE_INFO_IMPL(KOVA_CRG_PLACE_INFO_IMPL&&) = default;
    KOVA_CRG_PLACE_INFO_IMPL& operator=(const KOVA_CRG_PLACE_INFO_IMPL&) = default;
    KOVA_CRG_PLACE_INFO_IMPL& operator=(KOVA_CRG_PLACE_INFO_IMPL&&) = default;
    ~KOVA_CRG_PLACE_INFO_IMPL() override = default;

    KOVA_CRG_PLACE_INFO* get_public_object() { return this; }
    const KOVA_CRG_PLACE_INFO* get_public_object() const { return this; }

    bool has_block(const KOVA_CRG_PLACE_BLOCK_ID& id) const {
        const uint32_t r = id.get_ip_root();
        return r < m_ip_roots.size() && id.get_sub() < m_ip_roots[r].num_sub_blocks;
    }
    bool same_ip_root(uint32_t a, uint32_t b) const {
        if (a == b)
            return true;
        if (a >= m_ip_roots.size() || b >= m_ip_roots.size())
            return false;
        return m_ip_roots[a].instance == m_ip_roots[b].instance;
    }
    bool same_ip_root(const KOVA_CRG_PLACE_BLOCK_ID& a, const KOVA_CRG_PLACE_BLOCK_ID& b) const {
        return a && b && same_ip_root(a.get_ip_root(), b.get_ip_root());
    }
    // The identifier must name a block of the catalogue.
    const KOVA_PLACE_INFO_IP_ROOT_STRUCT& get_ip_root_struct(const KOVA_CRG_PLACE_BLOCK_ID& id) const;
    const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY& get_sub_block_entry(const KOVA_CRG_PLACE_BLOCK_ID& id) const;
    const KOVA_DB* get_db() const { return m_db; }

    GID_RANGE iter_gids(uint32_t hint) const;
    GID_BY_ID_RANGE iter_gids(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element, uint32_t hint) const;
    std::vector<uint32_t> get_gid(int level, int x, int y, int z) const;
    std::vector<uint32_t> get_gid(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element, int x, int y,
                                  int z) const;
    std::vector<uint32_t> get_block_overlaps(int x, int y) const;
    uint64_t get_num_blocks() const { return m_num_blocks; }
    uint64_t get_num_blocks(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const;
    int get_nx() const { return m_nx; }
    int get_ny() const { return m_ny; }
    const KOVA_VIEW_TYPE_RANK& get_view_type_rank() const { return m_view_type_rank; }

    // Tables, read-only, for callers that walk them directly.
    const std::vector<KOVA_PLACE_INFO_IP_ROOT_STRUCT>& get_ip_roots() const { return m_ip_roots; }
    const std::vector<KOVA_PLACE_INFO_SUB_BLOCK_ENTRY>& get_sub_block_lookup() const {
        return m_sub_block_lookup;
    }
    const KOVA_CRG_PLACE_INFO_UI_TO_ID& get_ui_to_id() const { return m_ui_to_id; }
    const KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y& get_ip_roots_by_x_y() const {
        return m_ip_roots_by_x_y;
    }
    // The module a sub-block entry stands for, resolved in the catalogue's rank.
    const KOVA_MODULE* get_sub_block_module(uint32_t sub_block_index) const {
        return m_sub_block_modules[sub_block_index];
    }

  private:
    friend class KOVA_CRG_PLACE_BLOCK_ID;

    void initialize();
    uint32_t handle_module(const KOVA_MODULE* module, uint16_t x_extent, uint16_t y_extent, int x,
                           int y, int z, std::vector<KOVA_INSTANCE*>& stack);
    uint32_t add_inst_to_sub_block_lookup_recursive(KOVA_INSTANCE* instance,
                                                    std::vector<KOVA_INSTANCE*>& stack, int x,
                                                    int y, int z);
    KOVA_CRG_PLACE_BLOCK_ID get_begin_for_hint(uint32_t hint) const;
    // Blocks of the IP roots listed at (x, y) that `match` accepts, in cell and catalogue order.
    template <class MATCH>
    std::vector<uint32_t> collect_at(int x, int y, const MATCH& match) const;

    std::vector<KOVA_PLACE_INFO_IP_ROOT_STRUCT> m_ip_roots;
    std::vector<KOVA_PLACE_INFO_SUB_BLOCK_ENTRY> m_sub_block_lookup;
    std::vector<uint32_t> m_num_blocks_by_dev_element;
    KOVA_CRG_PLACE_INFO_UI_TO_ID m_ui_to_id;
    KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y m_ip_roots_by_x_y;
    uint16_t m_nx = 0;
    uint16_t m_ny = 0;
    uint64_t m_num_blocks = 0;
    KOVA_VIEW_TYPE_RANK m_view_type_rank;
    const KOVA_DB* m_db = nullptr;
    // Beside m_sub_block_lookup: the module of each entry, so that a block's module and device
    // element need no walk of the unfolded hierarchy.
    std::vector<const KOVA_MODULE*> m_sub_block_modules;
};

// A read-only view of one block; valid while its catalogue lives.
class KOVA_CRG_EXPORT KOVA_CRG_PLACE_BLOCK {
  public:
    // The identifier must be valid and name a block of the catalogue.
    KOVA_CRG_PLACE_BLOCK(const KOVA_CRG_PLACE_BLOCK_ID& id, const KOVA_CRG_PLACE_INFO* info);

    KOVA_CRG_PLACE_BLOCK_ID get_id() const;
    // The IP root's position plus the block's offset, modulo 65536.
    uint16_t get_x() const { return static_cast<uint16_t>(m_ip_root->x + m_sub_block->x); }
    uint16_t get_y() const { return static_cast<uint16_t>(m_ip_root->y + m_sub_block->y); }
    uint16_t get_z() const { return static_cast<uint16_t>(m_ip_root->z + m_sub_block->z); }
    uint16_t get_x_extent() const { return m_sub_block->x_extent; }
    uint16_t get_y_extent() const { return m_sub_block->y_extent; }
    uint16_t get_level() const { return m_sub_block->level; }
    uint16_t get_parent_level() const { return m_sub_block->parent_level; }

    KOVA_UNFOLDED_INSTANCE get_instance() const;
    KOVA_LEGACY::PLACE_DEV_ELEMENT_ID get_dev_element_id() const;
    // The netlist parent of the block's instance (which need not be a block); empty for an IP
    // root's own block.
    KOVA_UNFOLDED_INSTANCE get_parent() const;
    // The nearest block instance, the block itself first, then up the netlist, of that device
    // element; empty when the walk meets a non-block first.
    KOVA_UNFOLDED_INSTANCE get_parent(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const;
    KOVA_UNFOLDED_INSTANCE get_top_level_block() const;
    KOVA_CRG_PLACE_BLOCK_ID get_first_child() const;
    KOVA_CRG_PLACE_BLOCK_ID get_next_sibling() const;
    // GIDs of the blocks below this one (0xFFFF: all of them), in catalogue order.
    std::vector<uint32_t>
    get_descendent_blocks(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const;
    bool is_composite() const { return static_cast<bool>(get_first_child()); }
    bool is_contained() const { return !get_parent().empty(); }

  private:
    friend class KOVA_CRG_PLACE_INFO_IMPL;
    friend class KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID;
    KOVA_CRG_PLACE_BLOCK(const KOVA_CRG_PLACE_INFO_IMPL* info,
                         const KOVA_PLACE_INFO_IP_ROOT_STRUCT* ip_root,
                         const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY* sub_block)
        : m_ip_root(ip_root), m_sub_block(sub_block), m_info(info) {}
    uint32_t sub_block_index() const {
        return static_cast<uint32_t>(m_sub_block - m_info->get_sub_block_lookup().data());
    }
    const KOVA_MODULE* get_module() const { return m_info->get_sub_block_module(sub_block_index()); }

    const KOVA_PLACE_INFO_IP_ROOT_STRUCT* m_ip_root;
    const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY* m_sub_block;
    const KOVA_CRG_PLACE_INFO_IMPL* m_info;
};
