/*
 * Answers queries on a netlist database and numbers the paths of its unfolded hierarchy. An
 * occurrence number stands for one chain of instances below the top, with 0 for the top itself,
 * and unfolded modules, ports and instances are light handles around such a number. Handles reach
 * the occurrence table through the database, which either interns a (parent, instance) pair or
 * merely looks it up; names, depths and paths then come from following parent links back to 0.
 * Lookups take no lock, while additions go through one mutex and publish a record before its index
 * entry. Bulk interning spreads the same work over threads and yields the numbers that one-by-one
 * interning would give.
 */
#include "kova_db/kova_db.h"

#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_par/kova_par_config.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#if !KOVA_PAR_STD_THREADS
#include <oneapi/tbb/task_arena.h>
#endif

namespace {
// The string getters return a reference, so their answer for a null trait has to be an object that
// outlives the call.
const std::string k_empty_string;
}

// ---------------------------------------------------------------------------------------
// Free helpers

KOVA_DIRECTION kova_get_direction_by_char(char c) {
    // Matching is case-sensitive: 'u' gives KOVA_DIRECTION_NONE, as does any other character not
    // listed. 'X' is a real answer and must be kept apart from that fallback.
    switch (c) {
    case 'U':
        return KOVA_DIRECTION_UP;
    case 'D':
        return KOVA_DIRECTION_DOWN;
    case 'L':
        return KOVA_DIRECTION_LEFT;
    case 'R':
        return KOVA_DIRECTION_RIGHT;
    case 'X':
        return KOVA_DIRECTION_DONT_CARE;
    default:
        return KOVA_DIRECTION_NONE;
    }
}

const char* kova_get_name_of_direction(KOVA_DIRECTION d) {
    switch (d) {
    case KOVA_DIRECTION_NONE:
        return "none";
    case KOVA_DIRECTION_UP:
        return "up";
    case KOVA_DIRECTION_DOWN:
        return "down";
    case KOVA_DIRECTION_LEFT:
        return "left";
    case KOVA_DIRECTION_RIGHT:
        return "right";
    case KOVA_DIRECTION_DONT_CARE:
        return "dont_care";
    }
    // Reached by a value that matches no case. Leaving out a default label lets compilers warn
    // when an enumerator is added without a name here.
    return "unknown";
}

std::string kova_get_name_of_view_type(int view_type) {
    switch (view_type) {
    case 0:
        return "primitive";
    case 1:
        return "timing";
    case 2:
        return "block";
    case 3:
        return "physical";
    case 4:
        return "netlist";
    default:
        // An unlisted number still gets a distinct name: 7 gives "view7".
        return "view" + std::to_string(view_type);
    }
}

// ---------------------------------------------------------------------------------------
// Trait values

#define KOVA_TRAIT_GETTERS(CLASS, OWNER)                                                           \
    const std::string& CLASS::get_value(const KOVA_STRING_TRAIT* t) const {                        \
        if (!t)                                                                                    \
            return k_empty_string;                                                                 \
        KOVA_ASSERT(t->get_owner_kind() == KOVA_TRAIT_OWNER::OWNER);                               \
        return t->get(m_id);                                                                       \
    }                                                                                              \
    int32_t CLASS::get_value(const KOVA_INT_TRAIT* t) const {                                      \
        if (!t)                                                                                    \
            return 0;                                                                              \
        KOVA_ASSERT(t->get_owner_kind() == KOVA_TRAIT_OWNER::OWNER);                               \
        return t->get(m_id);                                                                       \
    }                                                                                              \
    bool CLASS::get_value(const KOVA_BOOL_TRAIT* t) const {                                        \
        if (!t)                                                                                    \
            return false;                                                                          \
        KOVA_ASSERT(t->get_owner_kind() == KOVA_TRAIT_OWNER::OWNER);                               \
        return t->get(m_id) != 0;                                                                  \
    }

// Each expansion defines the string, integer and boolean getters of one class. The value is looked
// up by m_id alone, which does not tell a module from a port, so the assertion on the owner kind
// is what stops a trait of one kind being read with an id of another. A null trait is accepted and
// reads as empty, 0 or false.
KOVA_TRAIT_GETTERS(KOVA_MODULE, MODULE)
KOVA_TRAIT_GETTERS(KOVA_INSTANCE, INSTANCE)
KOVA_TRAIT_GETTERS(KOVA_PORT, PORT)
KOVA_TRAIT_GETTERS(KOVA_INST_PORT, INST_PORT)
#undef KOVA_TRAIT_GETTERS

void KOVA_MODULE::set_value(KOVA_STRING_TRAIT* t, const std::string& v) const {
    // Unlike the getters, the setters require a trait. They can be const because the value is
    // written into the trait under this object's id and the object itself does not change.
    KOVA_ASSERT(t && t->get_owner_kind() == KOVA_TRAIT_OWNER::MODULE);
    t->set(m_id, v);
}
void KOVA_MODULE::set_value(KOVA_INT_TRAIT* t, int32_t v) const {
    KOVA_ASSERT(t && t->get_owner_kind() == KOVA_TRAIT_OWNER::MODULE);
    t->set(m_id, v);
}
void KOVA_MODULE::set_value(KOVA_BOOL_TRAIT* t, bool v) const {
    KOVA_ASSERT(t && t->get_owner_kind() == KOVA_TRAIT_OWNER::MODULE);
    // Stored as 1 or 0; the getter takes anything other than 0 as true.
    t->set(m_id, v ? 1 : 0);
}
void KOVA_INST_PORT::set_value(KOVA_STRING_TRAIT* t, const std::string& v) const {
    KOVA_ASSERT(t && t->get_owner_kind() == KOVA_TRAIT_OWNER::INST_PORT);
    t->set(m_id, v);
}

// ---------------------------------------------------------------------------------------
// Netlist

KOVA_PORT* KOVA_MODULE::find_port(const std::string& name) const {
    // A linear scan that returns the first port of that name, so repeated lookups on a module with
    // many ports cost time in proportion to their number.
    for (KOVA_PORT* p : m_ports)
        if (p->get_name() == name)
            return p;
    return nullptr;
}

std::vector<KOVA_MODULE*> KOVA_MODULE::get_equivalent_modules(int view_type) const {
    // Equivalent modules are the other members of this module's group; the module itself is left
    // out even when its own view type is the one asked for.
    std::vector<KOVA_MODULE*> out;
    for (KOVA_MODULE* m : m_db->get_groups().get_members(m_group))
        if (m != this && m->m_view_type == view_type)
            out.push_back(m);
    return out;
}

KOVA_MODULE* KOVA_MODULE::get_unique_equivalent_module(int view_type) const {
    // Null means either that there is no match or that there are several. A caller that has to
    // tell these apart can ask get_num_equivalent_modules.
    KOVA_MODULE* found = nullptr;
    for (KOVA_MODULE* m : m_db->get_groups().get_members(m_group)) {
        if (m == this || m->m_view_type != view_type)
            continue;
        // A second match settles the answer, so the rest of the group need not be looked at.
        if (found)
            return nullptr;
        found = m;
    }
    return found;
}

size_t KOVA_MODULE::get_num_equivalent_modules(int view_type) const {
    size_t n = 0;
    for (KOVA_MODULE* m : m_db->get_groups().get_members(m_group))
        if (m != this && m->m_view_type == view_type)
            ++n;
    return n;
}

bool KOVA_MODULE::group_has_trait(int t) const {
    // The traits of a group are a bit mask with trait t at bit t, so t must be smaller than the
    // mask's width. The answer belongs to the group and is the same for each of its members.
    return (m_db->get_groups().get_traits(m_group) >> t) & 1u;
}

std::string KOVA_INST_PORT::get_name(const KOVA_NAME_STYLE& style) const {
    return m_inst->get_name() + style.port_separator + m_port->get_name();
}

KOVA_RELATIVE_PATH KOVA_RELATIVE_PATH::create(const std::vector<KOVA_INSTANCE*>& stack,
                                              const KOVA_INSTANCE* last) {
    // The path is kept outermost instance first, the order in which operator+ descends. `last` is
    // an optional innermost step, and null adds nothing.
    std::vector<const KOVA_INSTANCE*> v(stack.begin(), stack.end());
    if (last)
        v.push_back(last);
    return KOVA_RELATIVE_PATH(std::move(v));
}

// ---------------------------------------------------------------------------------------
// Unfolded hierarchy

KOVA_UNFOLDED_INST_PORT
KOVA_UNFOLDED_INSTANCE::get_unfolded_inst_port_by_index(size_t index) const {
    // An empty handle has no instance, and gives an empty port handle in turn. The index is passed
    // on as it is, so keeping it in range is up to the caller.
    KOVA_INSTANCE* inst = get_instance();
    if (!inst)
        return {};
    return {*this, inst->get_inst_port_by_index(index)};
}

uint8_t KOVA_UNFOLDED_INSTANCE::get_placement_status() const {
    return m_occ ? m_db->occurrence_record(m_occ).placement_status() : 0;
}

size_t KOVA_UNFOLDED_INSTANCE::get_depth() const {
    // The top has depth 0, an instance directly in it depth 1, and so on down.
    return m_occ ? m_db->occurrence_record(m_occ).depth() : 0;
}

std::string KOVA_UNFOLDED_INSTANCE::get_name(const KOVA_NAME_STYLE& style) const {
    if (!m_occ)
        return std::string();
    // Parent links lead upwards, so the path is collected innermost first and then read backwards.
    // With "/" as separator, instance c inside b inside a is collected as c, b, a and named
    // "a/b/c".
    std::vector<const KOVA_INSTANCE*> path;
    for (uint32_t o = m_occ; o; o = m_db->occurrence(o).parent)
        path.push_back(m_db->occurrence(o).inst);
    std::string s;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (!s.empty())
            s += style.hierarchy_separator;
        s += (*it)->get_name();
    }
    return s;
}

std::vector<KOVA_UNFOLDED_INSTANCE> KOVA_UNFOLDED_MODULE::iter_instances() const {
    std::vector<KOVA_UNFOLDED_INSTANCE> out;
    if (!m_module)
        return out;
    out.reserve(m_module->get_num_instances());
    // A module's occurrence is that of the instance it was reached through, so this same number is
    // the parent under which the module's own instances are interned.
    KOVA_UNFOLDED_INSTANCE self(m_db, m_occ);
    // Listing the instances interns them, so the call can add to the occurrence table. The result
    // follows the module's instance order.
    for (KOVA_INSTANCE* inst : m_module->iter_instances())
        out.push_back(m_db->intern(self, inst));
    return out;
}

KOVA_UNFOLDED_INSTANCE
KOVA_UNFOLDED_MODULE::get_unfolding_of_instance(const KOVA_INSTANCE* inst) const {
    if (!m_module || !inst)
        return {};
    // Adds the occurrence if it is not there yet; find_unfolding_of_instance is the variant that
    // leaves the table as it is. That `inst` lies in this module is not checked, so the caller
    // must see to it.
    return m_db->intern(KOVA_UNFOLDED_INSTANCE(m_db, m_occ), inst);
}

KOVA_UNFOLDED_INSTANCE
KOVA_UNFOLDED_MODULE::find_unfolding_of_instance(const KOVA_INSTANCE* inst) const {
    if (!m_module || !inst)
        return {};
    // An empty result can also mean that this occurrence has not been interned so far, and not
    // just that an argument was missing.
    return m_db->find(KOVA_UNFOLDED_INSTANCE(m_db, m_occ), inst);
}

KOVA_UNFOLDED_PORT KOVA_UNFOLDED_MODULE::get_unfolded_port_by_index(size_t index) const {
    if (!m_module)
        return {};
    return {*this, m_module->get_port_by_index(index)};
}

std::vector<KOVA_INSTANCE*> KOVA_UNFOLDED_MODULE::get_unfolding_path() const {
    std::vector<KOVA_INSTANCE*> path;
    if (!m_db)
        return path;
    // Stops at occurrence 0, so the top gives an empty path. The table hands out const instances
    // while this interface promises mutable ones, hence the cast.
    for (uint32_t o = m_occ; o; o = m_db->occurrence(o).parent)
        path.push_back(const_cast<KOVA_INSTANCE*>(m_db->occurrence(o).inst));
    std::reverse(path.begin(), path.end());
    return path;
}

KOVA_UNFOLDED_MODULE KOVA_UNFOLDED_MODULE::operator+(const KOVA_RELATIVE_PATH& path) const {
    if (!m_module)
        return {};
    // Interns one step at a time, since each step needs the occurrence number of the one before as
    // its parent. `module` follows along to become the module of the result; an empty path returns
    // this same unfolded module.
    KOVA_UNFOLDED_INSTANCE cur(m_db, m_occ);
    KOVA_MODULE* module = m_module;
    for (const KOVA_INSTANCE* inst : path) {
        // The path is taken on trust to fit: each instance should lie in the module reached so
        // far.
        cur = m_db->intern(cur, inst);
        module = inst->get_module();
    }
    return {m_db, cur.get_occurrence(), module};
}

KOVA_RELATIVE_PATH KOVA_UNFOLDED_MODULE::operator-(const KOVA_UNFOLDED_MODULE& ancestor) const {
    std::vector<const KOVA_INSTANCE*> path;
    if (!m_db)
        return {};
    // Climbs from this module to the ancestor, collecting the instances passed on the way. When
    // the ancestor lies above, adding the returned path to it leads back to this occurrence.
    uint32_t o = m_occ;
    // The ancestor is compared before the test for 0, so the top works as an ancestor too.
    // Reaching 0 without a match means `ancestor` is not above this module, and the result is then
    // empty, just as it is for two equal occurrences.
    while (o != ancestor.m_occ) {
        if (o == 0)
            return {};
        path.push_back(m_db->occurrence(o).inst);
        o = m_db->occurrence(o).parent;
    }
    std::reverse(path.begin(), path.end());
    return KOVA_RELATIVE_PATH(std::move(path));
}

std::string KOVA_UNFOLDED_MODULE::get_name(const KOVA_NAME_STYLE& style) const {
    if (!m_module)
        return std::string();
    // The top has no instance to take a name from, so its module's name is used. Below the top the
    // name is the instance path, which does not include the top module's name.
    if (m_occ == 0)
        return m_module->get_name();
    return KOVA_UNFOLDED_INSTANCE(m_db, m_occ).get_name(style);
}

size_t KOVA_UNFOLDED_MODULE::hash::operator()(const KOVA_UNFOLDED_MODULE& u) const {
    // The shift binds tighter than the xor: the occurrence fills the upper 32 bits and the module
    // id the lower ones. The multiplication carries differences in the low bits up into the high
    // ones. The database pointer takes no part, so equal numbers from two databases hash alike.
    return (static_cast<size_t>(u.m_occ) << 32 ^ (u.m_module ? u.m_module->get_id() : 0)) *
           0x9E3779B97F4A7C15ull;
}

std::string KOVA_UNFOLDED_PORT::get_name(const KOVA_NAME_STYLE& style) const {
    if (!m_port)
        return std::string();
    // The parent's name comes first, so port clk of the top module T becomes "T", the port
    // separator, then "clk".
    std::string s = m_parent.get_name(style);
    return s + style.port_separator + m_port->get_name();
}

size_t KOVA_UNFOLDED_PORT::hash::operator()(const KOVA_UNFOLDED_PORT& u) const {
    // Starts from the parent's hash, so ports with one id on different unfolded modules are spread
    // apart as well.
    return (KOVA_UNFOLDED_MODULE::hash()(u.m_parent) ^ (u.m_port ? u.m_port->get_id() : 0)) *
           0x9E3779B97F4A7C15ull;
}

std::string KOVA_UNFOLDED_INST_PORT::get_name(const KOVA_NAME_STYLE& style) const {
    if (!m_inst_port)
        return std::string();
    return m_inst.get_name(style) + style.port_separator + m_inst_port->get_port()->get_name();
}

// ---------------------------------------------------------------------------------------
// Legacy facade

uint16_t KOVA_LEGACY_API::get_nx(KOVA_ORIENTATION::VALUE o) const {
    // These four orientations turn the block by a quarter, which swaps its sides. With m_nx 10 and
    // m_ny 20, E gives 20 here and 10 from get_ny; the remaining orientations give 10 and 20.
    bool quarter = o == KOVA_ORIENTATION::E || o == KOVA_ORIENTATION::FE ||
                   o == KOVA_ORIENTATION::W || o == KOVA_ORIENTATION::FW;
    return quarter ? m_ny : m_nx;
}

uint16_t KOVA_LEGACY_API::get_ny(KOVA_ORIENTATION::VALUE o) const {
    bool quarter = o == KOVA_ORIENTATION::E || o == KOVA_ORIENTATION::FE ||
                   o == KOVA_ORIENTATION::W || o == KOVA_ORIENTATION::FW;
    return quarter ? m_nx : m_ny;
}

void KOVA_LEGACY_API::get_blc_xy_extent(const KOVA_MODULE* module, uint16_t& x_extent,
                                        uint16_t& y_extent) const {
    // Set before any early return, so the caller gets a 1 by 1 extent for a null module, for an id
    // beyond the table and for an entry whose two numbers are both 0.
    x_extent = 1;
    y_extent = 1;
    if (!module || module->get_id() >= m_extents.size())
        return;
    const auto& e = m_extents[module->get_id()];
    if (e.first || e.second) {
        x_extent = e.first;
        y_extent = e.second;
    }
}

void KOVA_LEGACY_API::clear_dev_elements() {
    // Numbering restarts at 0 after this, so ids handed out earlier must not be used any more:
    // they would name whatever is registered next.
    m_dev_element_names.clear();
    m_dev_element_ids.clear();
    m_dev_element_parents.clear();
    m_hierarchy_ready = false;
}

KOVA_LEGACY::DEV_ELEMENT_ID KOVA_LEGACY_API::register_dev_element_type(const char* name) {
    // A null name is registered as the empty string. Registering a name a second time returns its
    // first id.
    std::string n(name ? name : "");
    auto it = m_dev_element_ids.find(n);
    if (it != m_dev_element_ids.end())
        return KOVA_LEGACY::DEV_ELEMENT_ID(it->second);
    // An id is the position of its name in the list, so this limit keeps a new id below the value
    // reserved for the illegal one.
    KOVA_ASSERT_MSG(m_dev_element_names.size() < KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID.get_value(),
                    "Too many device element types registered");
    auto id = static_cast<unsigned short>(m_dev_element_names.size());
    m_dev_element_names.push_back(n);
    // This moves `n` away, so the list above has to take its copy first.
    m_dev_element_ids.emplace(std::move(n), id);
    // The parent table does not cover the new id, and the new name may be the parent of older
    // ones. The hierarchy must be set up again before parents are asked for.
    m_hierarchy_ready = false;
    return KOVA_LEGACY::DEV_ELEMENT_ID(id);
}

const std::string&
KOVA_LEGACY_API::get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) const {
    KOVA_ASSERT_MSG(id.get_value() < m_dev_element_names.size(), "No device element with id %u",
                    id.get_value());
    return m_dev_element_names[id.get_value()];
}

KOVA_LEGACY::DEV_ELEMENT_ID KOVA_LEGACY_API::find_dev_element_id(const std::string& name) const {
    // Does not register anything: an unknown name gives the illegal id.
    auto it = m_dev_element_ids.find(name);
    return it == m_dev_element_ids.end() ? KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID
                                         : KOVA_LEGACY::DEV_ELEMENT_ID(it->second);
}

void KOVA_LEGACY_API::setup_hierarchical_dev_element_ids() {
    // Run this once the names are registered: a parent is found by looking up its name, so one
    // that is registered later is missed.
    m_dev_element_parents.resize(m_dev_element_names.size());
    for (size_t id = 0; id < m_dev_element_names.size(); ++id) {
        const std::string& n = m_dev_element_names[id];
        size_t cut = n.size();
        // Strips trailing digits: "AB12" is cut to "AB", which becomes its parent if registered.
        // The cast matters because isdigit is undefined for negative character values.
        while (cut > 0 && std::isdigit(static_cast<unsigned char>(n[cut - 1])))
            --cut;
        // An element is its own parent unless a shorter name is found, so a caller that climbs
        // parents should stop when the id no longer changes. A name without trailing digits, or
        // made of digits alone, keeps this value.
        unsigned short parent = static_cast<unsigned short>(id);
        if (cut > 0 && cut < n.size()) {
            auto it = m_dev_element_ids.find(n.substr(0, cut));
            if (it != m_dev_element_ids.end())
                parent = it->second;
        }
        m_dev_element_parents[id] = parent;
    }
    m_hierarchy_ready = true;
}

KOVA_LEGACY::DEV_ELEMENT_ID
KOVA_LEGACY_API::get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) const {
    // Holds when setup_hierarchical_dev_element_ids has run since the last new registration or
    // clear.
    KOVA_ASSERT_MSG(m_hierarchy_ready && id.get_value() < m_dev_element_parents.size(),
                    "Hierarchical device element ids are not set up for id %u", id.get_value());
    return KOVA_LEGACY::DEV_ELEMENT_ID(m_dev_element_parents[id.get_value()]);
}

void KOVA_LEGACY_BLC_LOOKUP::init(const KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH*) {
    // One entry for each module id, with 0xFFFF staying in place for modules that the loop below
    // passes over.
    m_by_module.assign(db->get_num_modules(), 0xFFFF);
    m_names.clear();
    std::unordered_map<std::string, unsigned short> ids;
    for (KOVA_MODULE* m : db->iter_modules(false)) {
        if (m->get_view_type() != KOVA_VIEW_TYPE::BLOCK ||
            m->has_trait(KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK))
            continue;
        // Blocks of the same name share one id, and ids follow the order of first appearance:
        // blocks A, B, A get 0, 1, 0. The emplace leaves an existing entry alone, and the name
        // list grows just for new ones, so an id is also the position of its name.
        auto [it, inserted] =
            ids.emplace(m->get_name(), static_cast<unsigned short>(m_names.size()));
        if (inserted)
            m_names.push_back(m->get_name());
        m_by_module[m->get_id()] = it->second;
    }
    m_initialized = true;
}

KOVA_LEGACY::PLACE_DEV_ELEMENT_ID
KOVA_LEGACY_BLC_LOOKUP::get_dev_element_id(const KOVA_MODULE* module) const {
    // Covers a null module as well as one whose id lies beyond the table, which is the case for
    // every module before init has run.
    if (!module || module->get_id() >= m_by_module.size())
        return KOVA_LEGACY::ILLEGAL_PLACE_DEV_ELEMENT_ID;
    return KOVA_LEGACY::PLACE_DEV_ELEMENT_ID(m_by_module[module->get_id()]);
}

const std::string&
KOVA_LEGACY_BLC_LOOKUP::get_name_for_dev_element_id(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID id) const {
    KOVA_ASSERT_MSG(id.get_value() < m_names.size(), "No place device element with id %u",
                    id.get_value());
    return m_names[id.get_value()];
}

// ---------------------------------------------------------------------------------------
// Occurrence table

KOVA_DB_OCCURRENCE_TABLE::KOVA_DB_OCCURRENCE_TABLE()
    : m_chunks(new std::atomic<KOVA_DB_OCCURRENCE_RECORD*>[MAX_CHUNKS]) {
    // A null pointer marks a chunk that has no storage yet; append and intern_all_locked test for
    // it before they allocate.
    for (uint32_t k = 0; k < MAX_CHUNKS; ++k)
        m_chunks[k].store(nullptr);
    // Record 0 is the top: no instance, depth 0 and no IP root. With this number taken, 0 can
    // serve as "not found" in the index and as the end of a parent chain.
    KOVA_DB_OCCURRENCE_RECORD& top = append(0);
    top = {0, KOVA_DB_OCCURRENCE_RECORD::NO_INSTANCE, 0, -1, 0};
}

KOVA_DB_OCCURRENCE_RECORD& KOVA_DB_OCCURRENCE_TABLE::append(uint32_t id) const {
    KOVA_ASSERT_MSG(id < MAX_CHUNKS * (1ull << CHUNK_BITS) - 1, "Occurrence table is full");
    // The high bits of the id choose the chunk and the low CHUNK_BITS bits the record in it.
    // Growth adds chunks and does not move old ones, so references to records stay good while
    // other threads add more. Callers that share the table hold m_mutex, since m_storage is
    // changed here.
    const uint32_t chunk = id >> CHUNK_BITS;
    if (!m_chunks[chunk].load(std::memory_order_relaxed)) {
        // Records are written as they are interned, so the chunk is left uninitialised.
        m_storage.emplace_back(new KOVA_DB_OCCURRENCE_RECORD[1u << CHUNK_BITS]);
        m_chunks[chunk].store(m_storage.back().get(), std::memory_order_release);
    }
    return m_chunks[chunk].load(std::memory_order_relaxed)[id & CHUNK_MASK];
}

uint32_t KOVA_DB_OCCURRENCE_TABLE::find(uint32_t parent, const KOVA_INSTANCE* inst) const {
    // The index is given a way to get from an occurrence to its key, so that it can compare
    // candidates with the records themselves.
    auto key_of = [this](uint32_t occ) { return this->key_of(occ); };
    return m_index.find(parent, inst->get_id(), key_of);
}

uint32_t KOVA_DB_OCCURRENCE_TABLE::intern(uint32_t parent, const KOVA_INSTANCE* inst) const {
    auto key_of = [this](uint32_t occ) { return this->key_of(occ); };
    // Tried without the lock first, so a pair that is already interned costs no waiting.
    if (const uint32_t id = m_index.find(parent, inst->get_id(), key_of))
        return id;
    std::lock_guard<std::mutex> lock(m_mutex);
    return intern_locked(parent, inst);
}

uint32_t KOVA_DB_OCCURRENCE_TABLE::intern_locked(uint32_t parent, const KOVA_INSTANCE* inst) const {
    // The caller holds m_mutex. A parent must already be in the table, which gives it a smaller
    // number than its children, so parent chains always come to an end.
    KOVA_ASSERT_MSG(parent < m_size.load(std::memory_order_relaxed),
                    "Parent occurrence %u is not interned", parent);
    auto key_of = [this](uint32_t occ) { return this->key_of(occ); };
    // Searched again under the lock: between the first search in intern and taking the mutex,
    // another thread may have added this very pair.
    if (const uint32_t found = m_index.find(parent, inst->get_id(), key_of))
        return found;
    const uint32_t id = m_size.load(std::memory_order_relaxed);
    append(id);
    const uint32_t depth = parent ? get(parent).depth() + 1 : 1;
    KOVA_ASSERT_MSG(depth <= KOVA_DB_OCCURRENCE_RECORD::MAX_DEPTH, "Occurrence deeper than %u",
                    KOVA_DB_OCCURRENCE_RECORD::MAX_DEPTH);
    // The order counts here. A thread searching without the lock compares keys by reading the
    // records of ids it meets in the index, so the record must be complete before its id is
    // inserted, and the size is raised last.
    write_record(id, parent, depth, inst);
    m_index.insert(parent, inst->get_id(), id, key_of);
    m_size.store(id + 1, std::memory_order_release);
    return id;
}

void KOVA_DB_OCCURRENCE_TABLE::write_record(uint32_t id, uint32_t parent, uint32_t depth,
                                            const KOVA_INSTANCE* inst) const {
    // The chunk must have been allocated by the caller, and the parent's record must be finished,
    // as its IP root is read below.
    KOVA_DB_OCCURRENCE_RECORD& o =
        m_chunks[id >> CHUNK_BITS].load(std::memory_order_relaxed)[id & CHUNK_MASK];
    o.parent = parent;
    o.inst = inst->get_id();
    o.depth_status = depth;
    o.attributes = -1;
    // The outermost IP root wins. If occurrence 5 is a root and 9 lies under it, 9 gets 5 even
    // when its own module carries the trait. A root with none above it names itself, and 0 means
    // there is no root on the path.
    if (const uint32_t root = parent ? get(parent).ip_root : 0)
        o.ip_root = root;
    else if (inst->get_module()->group_has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
        o.ip_root = id;
    else
        o.ip_root = 0;
}

namespace {

// Fewer keys than this are interned one by one.
constexpr size_t INTERN_ALL_SERIAL_BELOW = 1024;
// Keys per block of the bulk intern's parallel loops and prefix sums.
constexpr size_t INTERN_ALL_BLOCK = 4096;

// `n` words, zero, for a bulk intern's parallel loops to read and write. Their pages are written
// first here and not by those loops: many threads faulting in fresh pages of one region wait on
// one another for its page-table lock, and a page read before it is written faults twice. A
// large array is written in parallel, a region of page table each.
std::unique_ptr<uint32_t[]> zeroed_words(size_t n) {
    // A plain new leaves the words unwritten, so the fill below is what first touches the pages.
    std::unique_ptr<uint32_t[]> words(new uint32_t[n]);
    // The number of words in 2 MiB, 524288. An array of fewer than two such regions is filled by
    // the calling thread.
    constexpr size_t REGION = (size_t{2} << 20) / sizeof(uint32_t);
    if (n < 2 * REGION) {
        std::fill_n(words.get(), n, 0u);
        return words;
    }
    // The count of regions is rounded up and the last one cut off at n: 1200000 words make three
    // regions, the third running from 1048576 to 1200000.
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, (n + REGION - 1) / REGION, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                               for (size_t r = range.begin(); r != range.end(); ++r)
                                   std::fill(words.get() + r * REGION,
                                             words.get() + std::min(n, (r + 1) * REGION), 0u);
                           });
    return words;
}

template <class BODY> void for_each_block(size_t count, const BODY& body) {
    // Passes of one bulk intern that exchange counts by block rely on this fixed block size, so
    // that block b covers the same keys in each of them.
    KOVA_PAR::for_each_block(count, INTERN_ALL_BLOCK, body);
}

// The keys of one bulk intern that are not in the table, by (parent, instance id): an
// open-addressing table of key positions (1 + k, 0 when empty) where each slot ends up holding
// the first position of its key, whatever the order of the inserts.
class KOVA_DB_FIRST_KEYS {
  public:
    // The key array is borrowed and must outlive this object.
    explicit KOVA_DB_FIRST_KEYS(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count) : m_keys(keys) {
        // A power of two, so that a mask can replace the remainder, and at least twice the number
        // of keys, so that a probe always meets an empty slot. 1024 keys get 2048 slots, 1025 get
        // 4096.
        size_t slots = 64;
        while (slots < 2 * count)
            slots *= 2;
        m_mask = slots - 1;
        m_slots = zeroed_words(slots);
    }

    // Adds position k, any number of threads at once; returns its key's slot.
    uint32_t add(uint32_t k) {
        const KOVA_DB_OCCURRENCE_KEY& key = m_keys[k];
        const uint32_t inst = key.inst->get_id();
        // Parent and instance id together fill 64 bits. The shifts bring the high half down into
        // the low bits, which are the ones the mask keeps; without them the parent would hardly
        // affect the starting slot.
        uint64_t h = (uint64_t(key.parent) << 32) | inst;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        for (size_t s = h & m_mask;; s = (s + 1) & m_mask) {
            // The words are plain integers filled before the loops start; the atomic view is
            // needed while several threads add. Relaxed order is enough because a slot holds a
            // position in an array that does not change meanwhile.
            std::atomic_ref<uint32_t> slot(m_slots[s]);
            // A failed exchange reloads `seen`. If it is still 0 the failure was spurious and is
            // retried; otherwise another thread has taken the slot, and its key is compared below.
            uint32_t seen = slot.load(std::memory_order_relaxed);
            while (seen == 0)
                if (slot.compare_exchange_weak(seen, k + 1, std::memory_order_relaxed))
                    return static_cast<uint32_t>(s);
            // A taken slot may later get a lower position but keeps its key, so comparing with the
            // position read a moment ago is still right.
            const KOVA_DB_OCCURRENCE_KEY& other = m_keys[seen - 1];
            if (other.parent != key.parent || other.inst->get_id() != inst)
                continue;
            // The same key: the slot keeps the lower position.
            while (seen > k + 1 &&
                   !slot.compare_exchange_weak(seen, k + 1, std::memory_order_relaxed)) {
            }
            // Positions 7 and 3 of one key leave 4, that is 1 + 3, in the slot whichever comes
            // first. The slot number itself is the same for both, which lets the caller look up
            // the first position later.
            return static_cast<uint32_t>(s);
        }
    }
    // The first position of the key in slot `s`, once every add has returned.
    uint32_t first(uint32_t s) const { return m_slots[s] - 1; }

  private:
    const KOVA_DB_OCCURRENCE_KEY* m_keys;
    size_t m_mask;
    std::unique_ptr<uint32_t[]> m_slots;
};

} // namespace

void KOVA_DB_OCCURRENCE_TABLE::intern_all(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count,
                                          uint32_t* out) const {
    // Held for the whole call, so the numbers given out for one batch are not mixed with those of
    // another writer.
    std::lock_guard<std::mutex> lock(m_mutex);
    bool done = false;
    if (count >= INTERN_ALL_SERIAL_BELOW) {
        // The loops run under the writer lock: while this thread waits for their tasks, it
        // must not take up a task of a loop around this call, which could intern and wait for
        // the lock this thread holds.
#if KOVA_PAR_STD_THREADS
        done = intern_all_locked(keys, count, out);
#else
        oneapi::tbb::this_task_arena::isolate([&] { done = intern_all_locked(keys, count, out); });
#endif
    }
    if (done)
        return;
    // Serves small batches and those the bulk path turned down before changing the table, and
    // overwrites whatever that attempt left in `out`. Going in order, it accepts a key whose
    // parent was first interned by an earlier key of the batch, which the bulk path does not. A
    // key that truly cannot be interned meets the assertions of intern_locked. Null instances give
    // 0.
    for (size_t k = 0; k < count; ++k)
        out[k] = keys[k].inst ? intern_locked(keys[k].parent, keys[k].inst) : 0;
}

bool KOVA_DB_OCCURRENCE_TABLE::intern_all_locked(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count,
                                                 uint32_t* out) const {
    // Positions are kept as 1 + k in 32-bit words, so the count has to leave room for that.
    KOVA_ASSERT_MSG(count < (1ull << 32) - 1, "Too many occurrences to intern at once");
    auto key_of = [this](uint32_t occ) { return this->key_of(occ); };
    const uint32_t size = m_size.load(std::memory_order_relaxed);
    // The occurrences the table holds; for the other keys 0 and, in `slot_of`, their key's
    // slot among the first keys. A key that would fail stops the bulk intern.
    std::atomic<bool> failing{false};
    // Set when a key is missing from the table; while it stays false, the first pass has already
    // answered everything.
    std::atomic<bool> any_new{false};
    KOVA_DB_FIRST_KEYS firsts(keys, count);
    const std::unique_ptr<uint32_t[]> slot_of = zeroed_words(count);
    // Where the index search of each new key ended, for its insert to go on from.
    const std::unique_ptr<uint32_t[]> vacancy = zeroed_words(count);
    // Kept to tell later whether the index was rebuilt, which would make the recorded vacancies
    // meaningless.
    const size_t capacity = m_index.capacity();
    for_each_block(count, [&](size_t, size_t from, size_t to) {
        bool added = false;
        for (size_t k = from; k != to; ++k) {
            const KOVA_DB_OCCURRENCE_KEY& key = keys[k];
            out[k] = 0;
            if (!key.inst)
                continue;
            // Parents must be in the table before the batch begins, because the blocks run in no
            // fixed order. Returning leaves just this block; the others may go on, and their
            // results are dropped.
            if (key.parent >= size) {
                failing.store(true, std::memory_order_relaxed);
                return;
            }
            if ((out[k] = m_index.find(key.parent, key.inst->get_id(), key_of, vacancy[k])))
                continue;
            // A parent already at the limit would put the new occurrence one level too deep.
            if (key.parent && get(key.parent).depth() >= KOVA_DB_OCCURRENCE_RECORD::MAX_DEPTH) {
                failing.store(true, std::memory_order_relaxed);
                return;
            }
            slot_of[k] = firsts.add(static_cast<uint32_t>(k));
            added = true;
        }
        // Written once per block instead of once per key, to keep threads from contending for the
        // shared flag.
        if (added)
            any_new.store(true, std::memory_order_relaxed);
    });
    // Only `out` and local arrays have been written so far, so the caller can start over one by
    // one.
    if (failing.load())
        return false;
    if (!any_new.load())
        return true;

    // New occurrences are numbered in the order of their first keys: counts by block, their
    // prefix sums, then each block numbers its own.
    const size_t blocks = (count + INTERN_ALL_BLOCK - 1) / INTERN_ALL_BLOCK;
    // Entry b + 1 takes the count of block b. Counts 3, 0, 2 turn into 0, 3, 3, 5, so block 2
    // starts numbering at size + 3 and the last entry is the total.
    std::vector<uint32_t> block_begin(blocks + 1, 0);
    // Relies on `out` staying 0 for new keys, which is why their numbers go to new_id and reach
    // `out` in the very last pass. The test of `out` also comes before slot_of is used, as that is
    // set for new keys alone.
    const auto is_first = [&](size_t k) {
        return keys[k].inst && out[k] == 0 && firsts.first(slot_of[k]) == k;
    };
    for_each_block(count, [&](size_t b, size_t from, size_t to) {
        uint32_t n = 0;
        for (size_t k = from; k != to; ++k)
            n += is_first(k);
        block_begin[b + 1] = n;
    });
    for (size_t b = 0; b < blocks; ++b)
        block_begin[b + 1] += block_begin[b];
    // At least 1 here, since any_new was set, so the last new id is size + added - 1.
    const uint32_t added = block_begin[blocks];
    // Summed in size_t so that it cannot wrap in 32 bits. This is the last point at which the bulk
    // path can decline; from here on the table changes.
    if (size_t{size} + added > MAX_CHUNKS * (1ull << CHUNK_BITS) - 1)
        return false;

    // The chunks the new records take, left uninitialised: their pages are first touched by
    // the threads that write the records.
    for (uint32_t chunk = size >> CHUNK_BITS; chunk <= (size + added - 1) >> CHUNK_BITS; ++chunk)
        if (!m_chunks[chunk].load(std::memory_order_relaxed)) {
            m_storage.emplace_back(new KOVA_DB_OCCURRENCE_RECORD[1u << CHUNK_BITS]);
            m_chunks[chunk].store(m_storage.back().get(), std::memory_order_release);
        }
    const std::unique_ptr<uint32_t[]> new_id = zeroed_words(count); // by first key
    for_each_block(count, [&](size_t b, size_t from, size_t to) {
        // Numbers rise with the position of the first keys, so they do not depend on how the
        // threads were scheduled.
        uint32_t id = size + block_begin[b];
        for (size_t k = from; k != to; ++k)
            if (is_first(k)) {
                const KOVA_DB_OCCURRENCE_KEY& key = keys[k];
                new_id[k] = id;
                // The parent's number is below `size`, so its record was finished before this loop
                // and blocks need not wait for one another.
                write_record(id, key.parent, key.parent ? get(key.parent).depth() + 1 : 1,
                             key.inst);
                ++id;
            }
    });
    // The index, filled in parallel once it has room; then every key learns its occurrence.
    m_index.reserve(size_t{size} + added, key_of);
    // If reserve changed the capacity, the vacancies found earlier refer to the former layout, and
    // each insert must search afresh.
    const bool same_table = capacity != 0 && m_index.capacity() == capacity;
    for_each_block(count, [&](size_t, size_t from, size_t to) {
        for (size_t k = from; k != to; ++k)
            if (is_first(k)) {
                // Starts after the pass above has finished: the index reads keys from the records
                // of the ids it holds, so these must be complete. Just the first key of each pair
                // is inserted, and a nonzero result means the pair was already there.
                const uint32_t clash = m_index.insert_shared(
                    keys[k].parent, keys[k].inst->get_id(), new_id[k], key_of,
                    same_table ? std::optional<uint32_t>(vacancy[k]) : std::nullopt);
                KOVA_ASSERT_MSG(clash == 0, "Occurrence %u interned twice", clash);
            }
    });
    // Added in one step after the parallel inserts.
    m_index.add_to_size(added);
    for_each_block(count, [&](size_t, size_t from, size_t to) {
        // Repeats take the number of their first key, which may lie in another block, so this
        // needs the finished new_id. If new keys 2 and 9 are equal, both get new_id[2].
        for (size_t k = from; k != to; ++k)
            if (keys[k].inst && out[k] == 0)
                out[k] = new_id[firsts.first(slot_of[k])];
    });
    // Raised last, once the records and index entries are all in place.
    m_size.store(size + added, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------------------
// Database

KOVA_DB::KOVA_DB() : m_legacy(std::make_unique<KOVA_LEGACY_API>(this)) {}

KOVA_DB::~KOVA_DB() = default;

KOVA_MODULE* KOVA_DB::get_top_module(int view_type) const {
    // A view type without a top module gives null, and find is used so that asking does not add an
    // entry.
    auto it = m_top_modules.find(view_type);
    return it == m_top_modules.end() ? nullptr : it->second;
}

KOVA_UNFOLDED_MODULE KOVA_DB::get_top_unfolded_module(int view_type) const {
    // The top is occurrence 0 in each view type; the module is what tells them apart, and it is
    // null if the view has no top.
    return {this, 0, get_top_module(view_type)};
}

KOVA_PTR_RANGE<KOVA_MODULE> KOVA_DB::iter_modules(bool defined_only) const {
    const auto& v = defined_only ? m_defined_module_ptrs : m_module_ptrs;
    // The range points straight into the list's storage, so the list must not grow while it is
    // being walked.
    return {v.data(), v.data() + v.size()};
}

KOVA_MODULE* KOVA_DB::find_module(const std::string& name, int view_type) const {
    // Compares the view type first, which is cheaper than the name. It scans the whole list and
    // returns the first match.
    for (KOVA_MODULE* m : m_module_ptrs)
        if (m->get_view_type() == view_type && m->get_name() == name)
            return m;
    return nullptr;
}

const std::vector<KOVA_UNFOLDED_INSTANCE>&
KOVA_DB::iter_ip_root_instances(bool skip_inst_headers) const {
    // Both lists are filled by compute_ip_roots and reflect the netlist as it was at that call.
    return skip_inst_headers ? m_ip_roots_no_headers : m_ip_roots_all;
}

KOVA_UNFOLDED_INSTANCE KOVA_DB::intern(const KOVA_UNFOLDED_INSTANCE& parent,
                                       const KOVA_INSTANCE* inst) const {
    if (!inst)
        return {};
    // An empty parent handle stands for occurrence 0, so the instance is then interned directly
    // under the top.
    return {this, m_occurrences.intern(parent.get_occurrence(), inst)};
}

void KOVA_DB::intern_all(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count,
                         uint32_t* occurrences) const {
    m_occurrences.intern_all(keys, count, occurrences);
}

KOVA_UNFOLDED_INSTANCE KOVA_DB::find(const KOVA_UNFOLDED_INSTANCE& parent,
                                     const KOVA_INSTANCE* inst) const {
    if (!inst)
        return {};
    const uint32_t occ = m_occurrences.find(parent.get_occurrence(), inst);
    // 0 from the table means not interned, and is turned into an empty handle.
    return occ ? KOVA_UNFOLDED_INSTANCE(this, occ) : KOVA_UNFOLDED_INSTANCE();
}

KOVA_UNFOLDED_INSTANCE KOVA_DB::intern_path(const std::vector<const KOVA_INSTANCE*>& path) const {
    // Starts at the top and goes down from the outermost instance, so the occurrences along the
    // way are interned too. An empty path returns the empty handle.
    KOVA_UNFOLDED_INSTANCE cur;
    for (const KOVA_INSTANCE* inst : path)
        cur = intern(cur, inst);
    return cur;
}

KOVA_TRAIT* KOVA_DB::find_trait(KOVA_TRAIT_OWNER owner, const std::string& name) const {
    // Traits are kept in one list per owner kind, so a module trait and a port trait may share a
    // name.
    for (const auto& t : m_traits[static_cast<int>(owner)])
        if (t->get_name() == name)
            return t.get();
    return nullptr;
}

void KOVA_DB::compute_ip_roots() {
    // Cleared first, so that a repeated call starts over, and a database without a netlist top
    // ends with empty lists.
    m_ip_roots_all.clear();
    m_ip_roots_no_headers.clear();
    KOVA_MODULE* top = get_top_module(KOVA_VIEW_TYPE::NETLIST);
    if (!top)
        return;
    // Iterative walk down the netlist, in instance order, stopping at IP roots.
    struct FRAME {
        KOVA_UNFOLDED_INSTANCE parent;
        KOVA_MODULE* module;
        // Index of the next instance to visit in `module`, which lets the walk resume where it
        // left off after a child is finished.
        size_t next;
        // Handed down from parent to child: once an instance on the path has a header, everything
        // below counts as under one.
        bool under_header;
    };
    std::vector<FRAME> stack{{KOVA_UNFOLDED_INSTANCE(), top, 0, false}};
    while (!stack.empty()) {
        FRAME& f = stack.back();
        if (f.next == f.module->get_num_instances()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before a child is pushed, because the push at the end may reallocate
        // the stack and leave `f` dangling. Nothing after that push may use `f`.
        KOVA_INSTANCE* inst = f.module->iter_instances()[f.next++];
        KOVA_UNFOLDED_INSTANCE u = intern(f.parent, inst);
        bool under_header = f.under_header || inst->get_inst_header() != nullptr;
        if (inst->get_module()->group_has_trait(KOVA_MODULE::TRAIT_IP_ROOT)) {
            m_ip_roots_all.push_back(u);
            if (!under_header)
                m_ip_roots_no_headers.push_back(u);
            // A root's module is not entered, so IP roots nested inside another one are not
            // listed.
            continue;
        }
        stack.push_back({u, inst->get_module(), 0, under_header});
    }
}

const KOVA_VIEW_TYPE_RANK& KOVA_VIEW_TYPE_RANK::block_then_primitive() {
    // Built on the first call and shared from then on. The language makes this initialisation
    // thread-safe, and it does not depend on the order in which global objects are constructed.
    static const KOVA_VIEW_TYPE_RANK rank{KOVA_VIEW_TYPE::BLOCK, KOVA_VIEW_TYPE::PRIMITIVE};
    return rank;
}
