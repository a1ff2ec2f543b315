// Placement-block catalogue: construction, identifiers, block views, queries and iterators.
#include "kova_crg/kova_crg_place_info.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------------------
// Block test

bool KOVA_CRG_PLACE_INFO_METHODS::module_is_block(const KOVA_MODULE* module) {
    // Accepts only modules of the BLOCK view, and a null module counts as no block, so callers can
    // pass the result of a view lookup unchecked. The catalogue, the parent walks and the id
    // constructor all use this one test, so a change here changes which blocks exist and how they
    // are numbered.
    if (!module || module->get_view_type() != KOVA_VIEW_TYPE::BLOCK)
        return false;
    const std::string& name = module->get_name();
    // A name without a colon is its own prefix, because find then returns npos and substr takes
    // the whole text. The view points into the module's name and lives no longer than that.
    const std::string_view prefix = std::string_view(name).substr(0, name.find(':'));
    if (prefix == "IO_AUX_BOT_BLOCK" || prefix == "IO_AUX_BOT" || prefix == "DCM" ||
        prefix == "LUSK" || prefix == "TARNO")
        return false;
    // A prefix of fewer than three characters has nothing from its third character on.
    if (prefix.size() > 2) {
        // The whole rest from the third character must match, so only four-character prefixes are
        // rejected here: "ABQX:1" gives the tail "QX" and is refused, while "ABCQX" gives "CQX"
        // and passes.
        const std::string_view tail = prefix.substr(2);
        if (tail == "QX" || tail == "KW")
            return false;
    }
    return !module->has_trait(KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
}

// ---------------------------------------------------------------------------------------
// Map from IP-root instances to entry indices

namespace {
size_t slot_hash(uint32_t occurrence) {
    // The constant makes the product 64 bits wide. Its upper half is taken because bit 32 of the
    // product already depends on all lower bits of the occurrence, whereas the lowest bits, which
    // the slot mask would otherwise keep, depend on the lowest input bits alone.
    return static_cast<size_t>((occurrence * 0x9E3779B97F4A7C15ull) >> 32);
}
} // namespace

// Sizes the slot table to a power of two of at least 16 and at least twice n, so that n entries
// fill no more than half of it: n = 100 gives 256 slots. The table is never made smaller here.
void KOVA_CRG_PLACE_INFO_UI_TO_ID::reserve(size_t n) {
    m_entries.reserve(n);
    size_t slots = 16;
    while (slots < 2 * n)
        slots *= 2;
    if (slots > m_slots.size())
        rehash(slots);
}

// Linear probing: returns the slot that holds the occurrence or, if it is absent, the empty slot
// where it belongs. The mask works only for a power-of-two table that is not empty, and the loop
// ends for an absent key only because insert_or_assign keeps at least half of the slots empty.
size_t KOVA_CRG_PLACE_INFO_UI_TO_ID::slot_of(uint32_t occurrence) const {
    const size_t mask = m_slots.size() - 1;
    size_t s = slot_hash(occurrence) & mask;
    while (m_slots[s] != EMPTY && m_entries[m_slots[s]].first.get_occurrence() != occurrence)
        s = (s + 1) & mask;
    return s;
}

// Slots hold positions in m_entries, not the entries themselves, so rebuilding them leaves the
// entries and their order alone. Iteration over the map therefore stays in insertion order,
// however often the table grows.
void KOVA_CRG_PLACE_INFO_UI_TO_ID::rehash(size_t slots) {
    m_slots.assign(slots, uint32_t(EMPTY)); // by value: no exported object of the constant
    for (uint32_t e = 0; e < m_entries.size(); ++e)
        m_slots[slot_of(m_entries[e].first.get_occurrence())] = e;
}

void KOVA_CRG_PLACE_INFO_UI_TO_ID::insert_or_assign(const KOVA_UNFOLDED_INSTANCE& instance,
                                                    uint32_t index) {
    // Growth comes before the probe, since a rehash would make a slot number found earlier
    // meaningless. With 16 slots the eighth entry still fits (2 * 8 = 16) and the ninth doubles
    // the table to 32. The very first insertion finds no slots and creates 16.
    if (2 * (m_entries.size() + 1) > m_slots.size())
        rehash(std::max<size_t>(16, 2 * m_slots.size()));
    const size_t s = slot_of(instance.get_occurrence());
    // A known instance keeps its place in the entry order and only its index is replaced.
    if (m_slots[s] != EMPTY) {
        m_entries[m_slots[s]].second = index;
        return;
    }
    m_slots[s] = static_cast<uint32_t>(m_entries.size());
    m_entries.emplace_back(instance, index);
}

KOVA_CRG_PLACE_INFO_UI_TO_ID::const_iterator
KOVA_CRG_PLACE_INFO_UI_TO_ID::find(const KOVA_UNFOLDED_INSTANCE& instance) const {
    // Without slots the mask in slot_of would be all ones and the probe would read outside the
    // table, so a map that was never filled answers here.
    if (m_slots.empty())
        return end();
    const size_t s = slot_of(instance.get_occurrence());
    return m_slots[s] == EMPTY ? end() : m_entries.begin() + m_slots[s];
}

// For callers that require the instance to be present: an absent one raises std::out_of_range
// instead of returning an end iterator.
uint32_t KOVA_CRG_PLACE_INFO_UI_TO_ID::at(const KOVA_UNFOLDED_INSTANCE& instance) const {
    const const_iterator it = find(instance);
    if (it == end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

// ---------------------------------------------------------------------------------------
// Location index

void KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y::init(const KOVA_DB* db, KOVA_VIEW_TYPE_RANK rank,
                                                    uint16_t nx, uint16_t ny,
                                                    const KOVA_CRG_PLACE_INFO_UI_TO_ID& ui_to_id) {
    // Builds one flat id array with a start and a count per cell, in two passes over the map.
    // Cells are numbered column by column as x * ny + y, and get_all must use the same formula.
    // The map holds one index per instance, so an IP root split over several entries appears in a
    // cell once, by its first entry.
    m_nx = nx;
    m_ny = ny;
    m_cells.assign(static_cast<size_t>(nx) * ny, CELL());
    m_ip_root_ids.clear();
    const KOVA_LEGACY_API* legacy = db->get_legacy_api();

    // The footprint of each IP root, cut to the grid: counted first, then filled, so that no
    // cell needs a list of its own.
    struct RECT {
        uint32_t x0, x1, y0, y1; // [x0, x1) × [y0, y1)
    };
    std::vector<RECT> rects;
    rects.reserve(ui_to_id.size());
    std::vector<uint32_t> fill(m_cells.size() + 1, 0);
    for (const auto& [instance, index] : ui_to_id) {
        const KOVA_MODULE* module = instance.get_module(rank).get_module();
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes = legacy->get_attributes(instance);
        uint16_t x_extent = 0, y_extent = 0;
        legacy->get_blc_xy_extent(module, x_extent, y_extent);
        // An IP root without attributes keeps this empty rectangle. It still has to be pushed,
        // because the second pass pairs rectangles with map entries by position.
        RECT r{0, 0, 0, 0};
        if (attributes) {
            // Both corners are clipped to the grid, and the sums are formed in 32 bits so that
            // they cannot wrap at 65536. With nx = 10, a column of 8 and an extent of 4, x0 is 8
            // and x1 is min(12, 10) = 10, which covers columns 8 and 9. A column of 12 gives 10
            // and 10, which covers none.
            r.x0 = std::min<uint32_t>(attributes->get_bcol(), nx);
            r.y0 = std::min<uint32_t>(attributes->get_brow(), ny);
            r.x1 = std::min<uint32_t>(uint32_t(attributes->get_bcol()) + x_extent, nx);
            r.y1 = std::min<uint32_t>(uint32_t(attributes->get_brow()) + y_extent, ny);
        }
        rects.push_back(r);
        for (uint32_t x = r.x0; x < r.x1; ++x)
            for (uint32_t y = r.y0; y < r.y1; ++y)
                ++fill[size_t(x) * ny + y];
    }
    // Running sum over the counts: 2, 0, 3 give the starts 0, 2, 2 and a total of 5. Each count in
    // fill is replaced by its cell's start once it has been copied, so that the next pass can use
    // fill as the write position of each cell.
    uint32_t start = 0;
    for (size_t c = 0; c < m_cells.size(); ++c) {
        // The count is stored in 16 bits, so a cell with more IP roots than that must stop here,
        // before the cast cuts the number and shifts the starts that follow.
        KOVA_ASSERT(fill[c] <= std::numeric_limits<uint16_t>::max());
        m_cells[c].count = static_cast<uint16_t>(fill[c]);
        m_cells[c].start = start;
        fill[c] = start;
        start += m_cells[c].count;
    }
    m_ip_root_ids.resize(start);
    size_t k = 0;
    // Must visit the map in the same order as the counting pass, since k picks the rectangle by
    // position. Each write moves its cell's position on by one, so the ids in a cell keep the
    // order of the map.
    for (const auto& entry : ui_to_id) {
        const RECT& r = rects[k++];
        for (uint32_t x = r.x0; x < r.x1; ++x)
            for (uint32_t y = r.y0; y < r.y1; ++y)
                m_ip_root_ids[fill[size_t(x) * ny + y]++] = entry.second;
    }
}

boost::iterator_range<const uint32_t*>
KOVA_CRG_PLACE_INFO_IMPL_IP_ROOTS_BY_X_Y::get_all(uint32_t x, uint32_t y) const {
    const uint32_t* end = m_ip_root_ids.data() + m_ip_root_ids.size();
    // A location off the grid gives an empty range rather than an error. Ranges returned from here
    // point into m_ip_root_ids and are invalid once init runs again.
    if (x >= m_nx || y >= m_ny)
        return {end, end};
    const CELL& c = m_cells[uint32_t(m_ny) * x + y];
    const uint32_t* b = m_ip_root_ids.data() + c.start;
    return {b, b + c.count};
}

// ---------------------------------------------------------------------------------------
// Construction

KOVA_CRG_PLACE_INFO* KOVA_CRG_PLACE_INFO::create(const KOVA_DB* db) {
    // Nothing here keeps the pointer, so the caller has to dispose of the object.
    return new KOVA_CRG_PLACE_INFO_IMPL(db);
}

KOVA_CRG_PLACE_INFO_IMPL::KOVA_CRG_PLACE_INFO_IMPL(const KOVA_DB* db) : m_db(db) {
    // The rank must be complete before initialize, which resolves every IP-root instance to a
    // module through it. Block ids and instances are later converted with the same rank.
    m_view_type_rank.append(KOVA_VIEW_TYPE::BLOCK);
    m_view_type_rank.append(KOVA_VIEW_TYPE::PRIMITIVE);
    initialize();
}

namespace {
// The "range" of a module in the layout: its first sub-block entry and how many it has.
struct MODULE_RANGE {
    uint32_t first = 0;
    uint32_t count = 0;
};
// Blocks of one IP-root entry at most.
constexpr uint32_t MAX_CHUNK = KOVA_CRG_PLACE_BLOCK_ID::MAX_SUB_INDEX + 1;
} // namespace

// The steps build on each other: the module pass fills the shared sub-block table and the range of
// each module, the IP-root pass turns those ranges into entries, and the location index and the
// per-element counts then read the entries.
void KOVA_CRG_PLACE_INFO_IMPL::initialize() {
    const KOVA_INT_TRAIT* z_offset = KOVA_MODULE::find_int_trait(m_db, "ZOFFSET");
    const KOVA_LEGACY_API* legacy = m_db->get_legacy_api();

    // Module pass: every IP-root block module laid out once. Ranges and the block test by
    // module id (a device has a few modules and very many instances).
    std::vector<MODULE_RANGE> ranges(m_db->get_num_modules());
    std::vector<uint8_t> is_block(m_db->get_num_modules());
    std::vector<KOVA_INSTANCE*> stack;
    for (const KOVA_MODULE* module : m_db->iter_modules(false)) {
        // Recorded for every module before the IP-root test, because the IP-root pass looks up
        // this flag by module id.
        is_block[module->get_id()] = KOVA_CRG_PLACE_INFO_METHODS::module_is_block(module);
        if (!is_block[module->get_id()] || !module->has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
            continue;
        uint16_t x_extent = 0, y_extent = 0;
        legacy->get_blc_xy_extent(module, x_extent, y_extent);
        const uint32_t first = static_cast<uint32_t>(m_sub_block_lookup.size());
        stack.clear();
        handle_module(module, x_extent, y_extent, 0, 0, 0, stack);
        // handle_module appends the whole subtree without gaps, so the growth of the table is the
        // module's block count. Modules that are not laid out keep a count of 0.
        ranges[module->get_id()] = {first, static_cast<uint32_t>(m_sub_block_lookup.size()) - first};
    }

    m_nx = legacy->get_nx(KOVA_ORIENTATION::N);
    m_ny = legacy->get_ny(KOVA_ORIENTATION::N);
    m_num_blocks = 0;

    // IP-root pass.
    const std::vector<KOVA_UNFOLDED_INSTANCE>& ip_roots = m_db->iter_ip_root_instances(false);
    m_ui_to_id.reserve(ip_roots.size());
    m_ip_roots.reserve(ip_roots.size());
    for (const KOVA_UNFOLDED_INSTANCE& instance : ip_roots) {
        const KOVA_MODULE* module = instance.get_module(m_view_type_rank).get_module();
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes = legacy->get_attributes(instance);
        // Instances skipped here never enter m_ui_to_id, so building a block id for one of them by
        // instance raises the out_of_range of at().
        if (!module || !is_block[module->get_id()] || !attributes || attributes->is_spare_row())
            continue;
        const MODULE_RANGE range = ranges[module->get_id()];
        // A module without a layout (no IP-root trait of its own) has no blocks to list.
        if (range.count == 0)
            continue;
        const uint16_t x = attributes->get_bcol();
        const uint16_t y = attributes->get_brow();
        const uint16_t z = static_cast<uint16_t>(module->get_value(z_offset));
        m_num_blocks += range.count;
        // The rounded-up division is the number of entries this IP root needs, so the left side is
        // the index of its last entry. A range of MAX_CHUNK + 1 blocks needs two entries and ends
        // at the current size plus 1.
        KOVA_ASSERT(m_ip_roots.size() + (range.count + MAX_CHUNK - 1) / MAX_CHUNK - 1 <=
                    KOVA_CRG_PLACE_BLOCK_ID::MAX_IP_ROOT);
        // The map names the first entry only. The others are pushed directly after it, which is
        // why walks over an IP root go on from this index while same_ip_root holds.
        m_ui_to_id.insert_or_assign(instance, static_cast<uint32_t>(m_ip_roots.size()));
        for (uint32_t k = 0; k < range.count; k += MAX_CHUNK) {
            KOVA_PLACE_INFO_IP_ROOT_STRUCT entry;
            entry.instance = instance;
            entry.first_sub_block = range.first + k;
            entry.num_sub_blocks = static_cast<uint8_t>(std::min(MAX_CHUNK, range.count - k));
            entry.x = x;
            entry.y = y;
            entry.z = z;
            m_ip_roots.push_back(entry);
        }
    }

    // Has to follow the IP-root pass, as it copies the entry indices out of the finished map.
    m_ip_roots_by_x_y.init(m_db, m_view_type_rank, m_nx, m_ny, m_ui_to_id);

    // Blocks per place device element. Every instance of a module shares its entries, so the
    // element of each entry is looked up once.
    const KOVA_LEGACY_BLC_LOOKUP* blc = legacy->get_blc_lookup();
    const KOVA_LEGACY::PLACE_DEV_ELEMENT_ID num_dev_el_id = blc->get_num_blc_block_dev_element_id();
    m_num_blocks_by_dev_element.assign(num_dev_el_id.get_value(), 0);
    std::vector<KOVA_LEGACY::PLACE_DEV_ELEMENT_ID> entry_dev_element(m_sub_block_lookup.size());
    for (size_t e = 0; e < m_sub_block_lookup.size(); ++e)
        entry_dev_element[e] = blc->get_dev_element_id(m_sub_block_modules[e]);
    for (const KOVA_PLACE_INFO_IP_ROOT_STRUCT& r : m_ip_roots) {
        for (uint32_t s = 0; s < r.num_sub_blocks; ++s) {
            const KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_el_id =
                entry_dev_element[r.first_sub_block + s];
            // Keeps the counter index inside the table, which has one counter for each id below
            // num_dev_el_id.
            KOVA_ASSERT(dev_el_id < num_dev_el_id);
            ++m_num_blocks_by_dev_element[dev_el_id.get_value()];
        }
    }

    KOVA_REPORT::info(0) << "[KOVA_CRG_PLACE_INFO_IMPL] Ip_roots that are blocks "
                         << m_ip_roots.size() << std::endl;
    KOVA_REPORT::info(0) << "[KOVA_CRG_PLACE_INFO_IMPL] Number of subblock paths "
                         << m_sub_block_lookup.size() << std::endl;
    KOVA_REPORT::info(0) << "[KOVA_CRG_PLACE_INFO_IMPL] Total blocks " << m_num_blocks
                         << std::endl;
}

// Appends the module's block and then, depth first, the blocks below it, and returns its level: 0
// without child blocks, otherwise one more than its highest child. A parent thus stands directly
// before its subtree and has a greater level than anything in it. The navigation in
// KOVA_CRG_PLACE_BLOCK depends on both facts.
uint32_t KOVA_CRG_PLACE_INFO_IMPL::handle_module(const KOVA_MODULE* module, uint16_t x_extent,
                                                 uint16_t y_extent, int x, int y, int z,
                                                 std::vector<KOVA_INSTANCE*>& stack) {
    // The position is kept rather than a reference, because the recursion appends to the table and
    // may move its storage.
    const size_t e = m_sub_block_lookup.size();
    {
        KOVA_PLACE_INFO_SUB_BLOCK_ENTRY entry;
        entry.relative_path = KOVA_RELATIVE_PATH::create(stack, nullptr);
        entry.level = std::numeric_limits<uint16_t>::max();
        // Stays at this value for the top block of a layout, since no caller above it fills it in.
        // For the others it also lets the check below prove that a parent is assigned once.
        entry.parent_level = std::numeric_limits<uint16_t>::max();
        entry.x = static_cast<uint16_t>(x);
        entry.y = static_cast<uint16_t>(y);
        entry.z = static_cast<uint16_t>(z);
        entry.x_extent = x_extent;
        entry.y_extent = y_extent;
        m_sub_block_lookup.push_back(std::move(entry));
        // Grows in step with m_sub_block_lookup, so one index serves both tables.
        m_sub_block_modules.push_back(module);
    }
    // Each child block's subtree follows the entries before it; its parent level is set once
    // this block's level is known.
    uint32_t level = 0;
    std::vector<size_t> children;
    for (KOVA_INSTANCE* instance : module->iter_instances()) {
        if (!KOVA_CRG_PLACE_INFO_METHODS::module_is_block(instance->get_module(KOVA_VIEW_TYPE::BLOCK)))
            continue;
        children.push_back(m_sub_block_lookup.size());
        const uint32_t l = add_inst_to_sub_block_lookup_recursive(instance, stack, x, y, z);
        // Child levels 0, 2 and 1 raise the level to 1, then 3, and leave it at 3.
        if (l >= level)
            level = l + 1;
    }
    for (const size_t descendent : children) {
        KOVA_ASSERT(m_sub_block_lookup[descendent].parent_level ==
                    std::numeric_limits<uint16_t>::max());
        // Every direct child gets the level of this block, even if its own level is much lower: in
        // a block of level 3, children of level 0 and level 2 both store 3.
        m_sub_block_lookup[descendent].parent_level = static_cast<uint16_t>(level);
    }
    m_sub_block_lookup[e].level = static_cast<uint16_t>(level);
    return level;
}

uint32_t KOVA_CRG_PLACE_INFO_IMPL::add_inst_to_sub_block_lookup_recursive(
    KOVA_INSTANCE* instance, std::vector<KOVA_INSTANCE*>& stack, int x, int y, int z) {
    // The relative path of a block is made from the stack while its module is handled, so the push
    // has to come before handle_module and the pop after the whole subtree.
    stack.push_back(instance);
    const KOVA_MODULE* child = instance->get_module(KOVA_VIEW_TYPE::BLOCK);
    // An instance without a logical location ("none" in any coordinate) adds no offset.
    KOVA_BLC_LOCATION location = instance->get_blc_logical_location();
    if (location.x == -1 || location.y == -1 || location.z == -1)
        location = KOVA_BLC_LOCATION{0, 0, 0};
    uint16_t x_extent = 0, y_extent = 0;
    m_db->get_legacy_api()->get_blc_xy_extent(child, x_extent, y_extent);
    // Offsets add up on the way down, so stored coordinates are relative to the IP root: a child
    // at x = 2 in a block at x = 3 is stored with x = 5.
    const uint32_t level = handle_module(child, x_extent, y_extent, location.x + x,
                                         location.y + y, location.z + z, stack);
    stack.pop_back();
    return level;
}

// ---------------------------------------------------------------------------------------
// Public face

KOVA_CRG_PLACE_INFO_IMPL* KOVA_CRG_PLACE_INFO::get_impl() {
    // An unchecked downcast, valid as long as the object is a KOVA_CRG_PLACE_INFO_IMPL, which is
    // what create makes.
    return static_cast<KOVA_CRG_PLACE_INFO_IMPL*>(this);
}
const KOVA_CRG_PLACE_INFO_IMPL* KOVA_CRG_PLACE_INFO::get_impl() const {
    return static_cast<const KOVA_CRG_PLACE_INFO_IMPL*>(this);
}
KOVA_CRG_PLACE_INFO::GID_RANGE KOVA_CRG_PLACE_INFO::iter_gids(uint32_t hint) const {
    return get_impl()->iter_gids(hint);
}
KOVA_CRG_PLACE_INFO::GID_BY_ID_RANGE
KOVA_CRG_PLACE_INFO::iter_gids(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element, uint32_t hint) const {
    return get_impl()->iter_gids(dev_element, hint);
}
std::vector<uint32_t> KOVA_CRG_PLACE_INFO::get_gid(int level, int x, int y, int z) const {
    return get_impl()->get_gid(level, x, y, z);
}
std::vector<uint32_t> KOVA_CRG_PLACE_INFO::get_gid(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element,
                                                   int x, int y, int z) const {
    return get_impl()->get_gid(dev_element, x, y, z);
}
std::vector<uint32_t> KOVA_CRG_PLACE_INFO::get_block_overlaps(int x, int y) const {
    return get_impl()->get_block_overlaps(x, y);
}
uint64_t KOVA_CRG_PLACE_INFO::get_num_blocks() const { return get_impl()->get_num_blocks(); }
uint64_t KOVA_CRG_PLACE_INFO::get_num_blocks(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const {
    return get_impl()->get_num_blocks(dev_element);
}
int KOVA_CRG_PLACE_INFO::get_nx() const { return get_impl()->get_nx(); }
int KOVA_CRG_PLACE_INFO::get_ny() const { return get_impl()->get_ny(); }
KOVA_VIEW_TYPE_RANK KOVA_CRG_PLACE_INFO::get_view_type_rank() const {
    return get_impl()->get_view_type_rank();
}

// ---------------------------------------------------------------------------------------
// Identifiers

KOVA_CRG_PLACE_BLOCK_ID::KOVA_CRG_PLACE_BLOCK_ID(uint32_t gid, const KOVA_CRG_PLACE_INFO* info) {
    // Splits the gid into the entry index in the upper bits and the position within the entry in
    // the lower ones. A well-formed gid without a block behind it leaves this id unset, so callers
    // have to test the id before using it.
    const uint32_t id = gid;
    KOVA_ASSERT(!(id >> (GID_BIT_COUNT - 1)));
    const uint32_t ip_root = id >> SUB_INDEX_BIT_COUNT;
    KOVA_ASSERT(ip_root < MAX_IP_ROOT);
    const KOVA_CRG_PLACE_BLOCK_ID candidate(ip_root, id & MAX_SUB_INDEX);
    if (info->get_impl()->has_block(candidate))
        *this = candidate;
}

// Finds the block by comparing its path below the IP root with the stored paths one after the
// other, so the cost grows with the number of blocks in that IP root. An IP root missing from the
// catalogue raises out_of_range, while a path that is not found leaves the id unset.
KOVA_CRG_PLACE_BLOCK_ID::KOVA_CRG_PLACE_BLOCK_ID(const KOVA_UNFOLDED_INSTANCE& instance,
                                                 const KOVA_CRG_PLACE_INFO* info) {
    const KOVA_CRG_PLACE_INFO_IMPL* inf = info->get_impl();
    const KOVA_VIEW_TYPE_RANK& rank = inf->get_view_type_rank();
    const KOVA_UNFOLDED_MODULE unfolded = instance.get_module(rank);
    const KOVA_MODULE* master = unfolded.get_module();
    const KOVA_UNFOLDED_INSTANCE ip_root =
        master && master->has_trait(KOVA_MODULE::TRAIT_IP_ROOT) ? instance
                                                                 : instance.get_ip_root_instance();
    KOVA_ASSERT(ip_root && KOVA_CRG_PLACE_INFO_METHODS::module_is_block(master));
    const KOVA_RELATIVE_PATH wanted = unfolded - ip_root.get_module(rank);
    const uint32_t r = inf->m_ui_to_id.at(ip_root);
    // The search starts at the IP root's first entry and relies on increment to pass into its
    // further entries. The same_ip_root test stops it before the next instance.
    for (KOVA_CRG_PLACE_BLOCK_ID id(r, 0u); id && inf->same_ip_root(id.get_ip_root(), r);
         id.increment(inf)) {
        if (inf->get_sub_block_entry(id).relative_path == wanted) {
            *this = id;
            return;
        }
    }
}

void KOVA_CRG_PLACE_BLOCK_ID::increment(const KOVA_CRG_PLACE_INFO* info) {
    increment(info->get_impl());
}

// Steps in catalogue order and becomes unset after the last block: if entry 4 has three blocks,
// (4, 2) is followed by (5, 0). It also crosses from one IP root to the next, so a walk that must
// stay within one needs its own same_ip_root test.
void KOVA_CRG_PLACE_BLOCK_ID::increment(const KOVA_CRG_PLACE_INFO_IMPL* inf) {
    KOVA_ASSERT(inf->has_block(*this));
    const uint32_t ip_root = get_ip_root();
    const uint32_t sub = get_sub();
    if (sub < MAX_SUB_INDEX && sub + 1 < inf->m_ip_roots[ip_root].num_sub_blocks) {
        *this = KOVA_CRG_PLACE_BLOCK_ID(ip_root, sub + 1);
        return;
    }
    // The range test comes first so that no id is built from an entry index beyond the limit.
    if (ip_root + 1 > MAX_IP_ROOT || !inf->has_block(KOVA_CRG_PLACE_BLOCK_ID(ip_root + 1, 0u)))
        *this = KOVA_CRG_PLACE_BLOCK_ID();
    else
        *this = KOVA_CRG_PLACE_BLOCK_ID(ip_root + 1, 0u);
}

// ---------------------------------------------------------------------------------------
// Tables

const KOVA_PLACE_INFO_IP_ROOT_STRUCT&
KOVA_CRG_PLACE_INFO_IMPL::get_ip_root_struct(const KOVA_CRG_PLACE_BLOCK_ID& id) const {
    KOVA_ASSERT(has_block(id));
    return m_ip_roots[id.get_ip_root()];
}

const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY&
KOVA_CRG_PLACE_INFO_IMPL::get_sub_block_entry(const KOVA_CRG_PLACE_BLOCK_ID& id) const {
    KOVA_ASSERT(has_block(id));
    // The sub index counts from the start of the entry, not of the IP root: with first_sub_block
    // 40, sub index 3 reads element 43.
    return m_sub_block_lookup[m_ip_roots[id.get_ip_root()].first_sub_block + id.get_sub()];
}

uint64_t
KOVA_CRG_PLACE_INFO_IMPL::get_num_blocks(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const {
    // An id beyond the counter table yields 0 instead of reading past its end.
    return dev_element < m_num_blocks_by_dev_element.size()
               ? m_num_blocks_by_dev_element[dev_element.get_value()]
               : 0;
}

// ---------------------------------------------------------------------------------------
// Block views

KOVA_CRG_PLACE_BLOCK::KOVA_CRG_PLACE_BLOCK(const KOVA_CRG_PLACE_BLOCK_ID& id,
                                           const KOVA_CRG_PLACE_INFO* info)
    : m_ip_root(nullptr), m_sub_block(nullptr), m_info(info->get_impl()) {
    KOVA_ASSERT(id);
    // The view keeps pointers into the catalogue's tables and copies nothing, so it must not
    // outlive the catalogue.
    m_ip_root = &m_info->get_ip_root_struct(id);
    m_sub_block = &m_info->get_sub_block_entry(id);
}

KOVA_CRG_PLACE_BLOCK_ID KOVA_CRG_PLACE_BLOCK::get_id() const {
    // Pointer subtraction recovers the entry index, so m_ip_root has to point at the element in
    // the catalogue's own vector, never at a copy. The sub index is likewise the table position
    // less the start of the entry, such as 43 - 40 = 3.
    const uint32_t ip_root = static_cast<uint32_t>(m_ip_root - m_info->get_ip_roots().data());
    return KOVA_CRG_PLACE_BLOCK_ID(ip_root, sub_block_index() - m_ip_root->first_sub_block);
}

KOVA_UNFOLDED_INSTANCE KOVA_CRG_PLACE_BLOCK::get_instance() const {
    // Reverses the subtraction in the id constructor: the IP root's module plus the stored
    // relative path gives the block's place in the hierarchy.
    return (m_ip_root->instance.get_module(m_info->get_view_type_rank()) +
            m_sub_block->relative_path)
        .get_unfolded_instance();
}

KOVA_LEGACY::PLACE_DEV_ELEMENT_ID KOVA_CRG_PLACE_BLOCK::get_dev_element_id() const {
    return m_info->get_db()->get_legacy_api()->get_blc_lookup()->get_dev_element_id(get_module());
}

KOVA_UNFOLDED_INSTANCE KOVA_CRG_PLACE_BLOCK::get_parent() const {
    if (get_module()->has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
        return {};
    return get_instance().get_parent().get_unfolded_instance();
}

// The walk starts at the block itself, so a block of the wanted element returns its own instance.
// It ends with an empty result at the first level that is not a block. Each level repeats the path
// search of the id constructor, which makes this costly in deep or large IP roots.
KOVA_UNFOLDED_INSTANCE
KOVA_CRG_PLACE_BLOCK::get_parent(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const {
    const KOVA_CRG_PLACE_INFO* info = m_info->get_public_object();
    for (KOVA_UNFOLDED_INSTANCE instance = get_instance(); !instance.empty();
         instance = instance.get_parent().get_unfolded_instance()) {
        if (!KOVA_CRG_PLACE_INFO_METHODS::module_is_block(
                instance.get_module(m_info->get_view_type_rank()).get_module()))
            return {};
        const KOVA_CRG_PLACE_BLOCK_ID id(instance, info);
        KOVA_ASSERT(id);
        if (KOVA_CRG_PLACE_BLOCK(id, info).get_dev_element_id() == dev_element)
            return instance;
    }
    return {};
}

KOVA_UNFOLDED_INSTANCE KOVA_CRG_PLACE_BLOCK::get_top_level_block() const {
    if (!get_parent().empty())
        return get_instance().get_ip_root_instance();
    return get_instance();
}

// A child, if there is one, is the very next block, and a lower level proves it. Take A with
// children B and C, and D below C, stored as A, B, C, D with levels 2, 0, 1, 0. After C comes D
// with 0 < 1, a child; after B comes C with 1, so B has none.
KOVA_CRG_PLACE_BLOCK_ID KOVA_CRG_PLACE_BLOCK::get_first_child() const {
    const KOVA_CRG_PLACE_BLOCK_ID self = get_id();
    KOVA_CRG_PLACE_BLOCK_ID next = self;
    next.increment(m_info);
    if (next && m_info->same_ip_root(next, self) &&
        m_info->get_sub_block_entry(next).level < m_sub_block->level)
        return next;
    return {};
}

KOVA_CRG_PLACE_BLOCK_ID KOVA_CRG_PLACE_BLOCK::get_next_sibling() const {
    const KOVA_CRG_PLACE_BLOCK_ID self = get_id();
    const uint16_t parent_level = m_sub_block->parent_level;
    KOVA_CRG_PLACE_BLOCK_ID id = self;
    // Later blocks with a smaller parent level lie below this one and are passed over, and a
    // greater one means that the parent's subtree has ended. With A, B, C, D at parent levels
    // 65535, 2, 2, 1, B finds C at once, while C skips D and finds no sibling.
    for (id.increment(m_info); id && m_info->same_ip_root(id, self); id.increment(m_info)) {
        const uint16_t p = m_info->get_sub_block_entry(id).parent_level;
        if (p == parent_level)
            // The top block's parent level is 65535, which no later block of its IP root has.
            return id;
        if (p > parent_level)
            break;
    }
    return {};
}

std::vector<uint32_t>
KOVA_CRG_PLACE_BLOCK::get_descendent_blocks(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element) const {
    std::vector<uint32_t> result;
    const KOVA_CRG_PLACE_BLOCK_ID self = get_id();
    const KOVA_CRG_PLACE_BLOCK_ID first = get_first_child();
    if (!first)
        return result;
    // The subtree ends at the first later block that is not below this one: one whose parent
    // level is at least this block's (a sibling, or a block further up).
    const uint16_t parent_level = m_sub_block->parent_level;
    // A default-constructed element id stands for every element and is tested first, which saves
    // the element lookup per block. The block itself is not part of the result, because the walk
    // begins at its first child.
    const KOVA_LEGACY::PLACE_DEV_ELEMENT_ID any;
    const KOVA_CRG_PLACE_INFO* info = m_info->get_public_object();
    for (KOVA_CRG_PLACE_BLOCK_ID id = first; id && m_info->same_ip_root(id, self);
         id.increment(m_info)) {
        if (m_info->get_sub_block_entry(id).parent_level >= parent_level)
            break;
        if (dev_element == any || KOVA_CRG_PLACE_BLOCK(id, info).get_dev_element_id() == dev_element)
            result.push_back(id.gid());
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Iteration

KOVA_CRG_PLACE_BLOCK_ID KOVA_CRG_PLACE_INFO_IMPL::get_begin_for_hint(uint32_t hint) const {
    if (hint == KOVA_CRG_PLACE_BLOCK_ID::INVALID_GID) {
        if (!m_ip_roots.empty() && m_ip_roots.front().num_sub_blocks > 0)
            return KOVA_CRG_PLACE_BLOCK_ID(0u, 0u);
        return {};
    }
    // The hint is the last block already seen, and iteration goes on with the one after it. It has
    // to name an existing block, as increment asserts this. The gid of the last block gives an
    // empty range.
    KOVA_CRG_PLACE_BLOCK_ID id(hint, get_public_object());
    id.increment(this);
    return id;
}

KOVA_CRG_PLACE_INFO::GID_RANGE KOVA_CRG_PLACE_INFO_IMPL::iter_gids(uint32_t hint) const {
    using ITER = KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR;
    // The end is an unset id, the same state that increment reaches after the last block.
    return {ITER(this, get_begin_for_hint(hint)), ITER(this, KOVA_CRG_PLACE_BLOCK_ID())};
}

KOVA_CRG_PLACE_INFO::GID_BY_ID_RANGE
KOVA_CRG_PLACE_INFO_IMPL::iter_gids(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element,
                                    uint32_t hint) const {
    using ITER = KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID;
    return {ITER(this, dev_element, get_begin_for_hint(hint)),
            ITER(this, dev_element, KOVA_CRG_PLACE_BLOCK_ID())};
}

KOVA_CRG_PLACE_BLOCK_ID KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR::dereference() const {
    KOVA_ASSERT(m_iter);
    return m_iter;
}

void KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR::increment() { m_iter.increment(m_info); }

KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID::KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID(
    const KOVA_CRG_PLACE_INFO* info, KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element,
    KOVA_CRG_PLACE_BLOCK_ID start)
    : m_info(info), m_dev_element(dev_element), m_iter(start) {
    // Moves a fresh iterator to the first block of the wanted element. The end iterator carries an
    // unset id, for which force_increment would assert, so m_iter is tested first.
    if (m_iter && force_increment())
        increment();
}

KOVA_CRG_PLACE_BLOCK_ID KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID::dereference() const {
    KOVA_ASSERT(m_iter);
    return m_iter;
}

bool KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID::force_increment() const {
    const KOVA_CRG_PLACE_BLOCK_ID& id = m_iter;
    KOVA_ASSERT(id);
    return KOVA_CRG_PLACE_BLOCK(id, m_info).get_dev_element_id() != m_dev_element;
}

void KOVA_CRG_PLACE_INFO_FORWARD_GID_ITERATOR_BY_ID::increment() {
    // Steps at least once, so that an iterator standing on a match leaves it, then goes on to the
    // next match or to the end.
    do
        m_iter.increment(m_info);
    while (m_iter && force_increment());
}

// ---------------------------------------------------------------------------------------
// Location queries

template <class MATCH>
std::vector<uint32_t> KOVA_CRG_PLACE_INFO_IMPL::collect_at(int x, int y, const MATCH& match) const {
    std::vector<uint32_t> result;
    // Negative coordinates are answered before the cast to unsigned; those beyond the grid come
    // back from get_all as an empty range.
    if (x < 0 || y < 0)
        return result;
    const auto candidates = m_ip_roots_by_x_y.get_all(uint32_t(x), uint32_t(y));
    if (candidates.empty())
        return result;
    // Room for every block of the candidates, so that the result is allocated once.
    size_t most = 0;
    for (const uint32_t ip_root : candidates)
        for (uint32_t e = ip_root; e < m_ip_roots.size() && same_ip_root(e, ip_root); ++e)
            most += m_ip_roots[e].num_sub_blocks;
    result.reserve(most);
    for (const uint32_t ip_root : candidates) {
        KOVA_ASSERT(ip_root <= KOVA_CRG_PLACE_BLOCK_ID::MAX_IP_ROOT);
        // The blocks of the IP root in catalogue order: its entries one after the other, each
        // entry's chunk in place order.
        for (uint32_t e = ip_root; e < m_ip_roots.size() && same_ip_root(e, ip_root); ++e) {
            // A reference into m_ip_roots, not a copy, since the view handed to match takes its
            // address and get_id computes the entry index from it.
            const KOVA_PLACE_INFO_IP_ROOT_STRUCT& r = m_ip_roots[e];
            const KOVA_PLACE_INFO_SUB_BLOCK_ENTRY* sub = &m_sub_block_lookup[r.first_sub_block];
            for (uint32_t s = 0; s < r.num_sub_blocks; ++s)
                if (match(KOVA_CRG_PLACE_BLOCK(this, &r, sub + s)))
                    result.push_back(e << KOVA_CRG_PLACE_BLOCK_ID::SUB_INDEX_BIT_COUNT | s);
        }
    }
    return result;
}

std::vector<uint32_t> KOVA_CRG_PLACE_INFO_IMPL::get_gid(int level, int x, int y, int z) const {
    // Compares the block's own position, not its area. A z or a level of -1 accepts every value,
    // whereas x and y must match exactly.
    return collect_at(x, y, [&](const KOVA_CRG_PLACE_BLOCK& b) {
        return b.get_x() == x && b.get_y() == y && (z == -1 || b.get_z() == z) &&
               (level == -1 || b.get_level() == level);
    });
}

std::vector<uint32_t> KOVA_CRG_PLACE_INFO_IMPL::get_gid(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID dev_element,
                                                        int x, int y, int z) const {
    // The default-constructed id accepts every element, as in get_descendent_blocks. The element
    // lookup stands last in the condition, so it runs only for blocks at the right position.
    const KOVA_LEGACY::PLACE_DEV_ELEMENT_ID any;
    return collect_at(x, y, [&](const KOVA_CRG_PLACE_BLOCK& b) {
        return b.get_x() == x && b.get_y() == y && (z == -1 || b.get_z() == z) &&
               (dev_element == any || b.get_dev_element_id() == dev_element);
    });
}

std::vector<uint32_t> KOVA_CRG_PLACE_INFO_IMPL::get_block_overlaps(int x, int y) const {
    return collect_at(x, y, [&](const KOVA_CRG_PLACE_BLOCK& b) {
        const int bx = b.get_x(), by = b.get_y();
        return bx <= x && x <= bx + b.get_x_extent() && by <= y && y <= by + b.get_y_extent();
    });
}
