/*
 * Gathers a device's netlist, traits, instance paths, routing data and graph into one set of
 * tables, m_t, and turns them into a KOVA_DEVICE in finalize. The references handed out are
 * positions in those tables, so a thing must be added before another call can name it. Single
 * calls check what they can at once; bulk calls first grow a table, then check the filled entries
 * together and take them back on failure. What needs the whole description (equivalent views,
 * cycles, path hierarchy, net clashes, unfolded size) waits for finalize, which closes the builder
 * and moves the tables out. A broken rule ends in a KOVA_DEVICE_ERROR thrown by fail.
 */
#include "devices/kova_device_builder.h"

#include "kova_db/kova_routing.h"

#include <algorithm>
#include <limits>
#include <numeric>

// Makes a name fit for one line of a message. The limit counts bytes of the input, so the result
// can be longer once control characters are escaped and the length is added.
std::string kova_shown_name(std::string_view text) {
    constexpr size_t MAX = KOVA_SHOWN_NAME_MAX;
    size_t keep = text.size();
    if (keep > MAX) {
        // text[keep] is the first byte left out, so it exists whenever the text is cut. For a
        // three-byte character starting at MAX - 1, text[MAX] is a continuation byte (10xxxxxx),
        // keep drops to MAX - 1, and the whole character is left out.
        keep = MAX;
        // Never cut a UTF-8 sequence: back up to the start of the character at the cut.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
    }
    std::string s;
    s.reserve(keep + 32);
    for (size_t k = 0; k < keep; ++k) {
        // Compared as unsigned: where char is signed, the bytes of UTF-8 sequences would be
        // negative, fall below 0x20 and be escaped as control characters.
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            static const char HEX[] = "0123456789abcdef";
            s += "\\u00";
            s += HEX[c >> 4];
            s += HEX[c & 15];
        } else {
            s += static_cast<char>(c);
        }
    }
    // The number is the full length of the input, not of the part shown: a cut name of 5000 bytes
    // ends in "... (5000 bytes)".
    if (keep < text.size())
        s += "... (" + std::to_string(text.size()) + " bytes)";
    return s;
}

namespace {

constexpr int KIND_BOOL = KOVA_DB_TABLES::TRAIT_BOOL;
constexpr int KIND_INT = KOVA_DB_TABLES::TRAIT_INT;
constexpr int KIND_STRING = KOVA_DB_TABLES::TRAIT_STRING;

const char* owner_name(KOVA_TRAIT_OWNER o) {
    switch (o) {
    case KOVA_TRAIT_OWNER::MODULE:
        return "module";
    case KOVA_TRAIT_OWNER::INSTANCE:
        return "instance";
    case KOVA_TRAIT_OWNER::PORT:
        return "port";
    case KOVA_TRAIT_OWNER::INST_PORT:
        return "inst port";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can point out an owner added without a name.
    return "?";
}

const char* kind_name(int k) {
    return k == KIND_BOOL ? "bool" : k == KIND_INT ? "int" : "string";
}

// Marked noreturn because callers go straight on after a failed check, for example to index a
// table with the id they have just tested.
[[noreturn]] void fail(const std::string& what) {
    throw KOVA_DEVICE_ERROR(what);
}

// The key of a module in the builder's index: its view type, then its name.
std::string module_key(const std::string& name, int view_type) {
    // The view type is written first, as a number, so the first colon ends it and a name may hold
    // colons itself: "3:a:b" can only be view type 3 with the name "a:b".
    return std::to_string(view_type) + ":" + name;
}

std::string shown(const std::string& name) {
    return kova_shown_name(name);
}

// a + b, or the largest count when that does not fit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    // The room left above b is compared with a, because a + b itself would already have wrapped.
    // With b = 2 and a one below the maximum, a exceeds maximum - 2 and the maximum is returned.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

} // namespace

// Uses the same escapes as kova_shown_name but cuts nothing. Backslashes pass through unchanged,
// so names that were already escaped are not escaped a second time when the whole message goes
// through here.
std::string KOVA_DEVICE_ERROR::printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            static const char HEX[] = "0123456789abcdef";
            out += "\\u00";
            out += HEX[u >> 4];
            out += HEX[u & 0xF];
        }
    }
    return out;
}

KOVA_DEVICE_BUILDER::KOVA_DEVICE_BUILDER() = default;
KOVA_DEVICE_BUILDER::~KOVA_DEVICE_BUILDER() = default;

// Guards against work on tables that finalize has moved away.
void KOVA_DEVICE_BUILDER::require_open() const {
    if (m_finalized)
        fail("the device builder was already finalised");
}

// Range check and lookup in one. Several callers use it for the check alone and then index
// m_t.modules themselves, since they need to change the entry and this reference is const.
const KOVA_DEVICE_BUILDER::MODULE_D& KOVA_DEVICE_BUILDER::mod(MODULE_REF m) const {
    if (m.id >= m_t.modules.size())
        fail("unknown module #" + std::to_string(m.id));
    return m_t.modules[m.id];
}
const KOVA_DEVICE_BUILDER::INST_D& KOVA_DEVICE_BUILDER::inst(INSTANCE_REF i) const {
    if (i.id >= m_t.insts.size())
        fail("unknown instance #" + std::to_string(i.id));
    return m_t.insts[i.id];
}
const KOVA_DEVICE_BUILDER::PORT_D& KOVA_DEVICE_BUILDER::port(PORT_REF p) const {
    if (p.id >= m_t.ports.size())
        fail("unknown port #" + std::to_string(p.id));
    return m_t.ports[p.id];
}

// ---------------------------------------------------------------------------------------
// Netlist

KOVA_DEVICE_BUILDER::MODULE_REF KOVA_DEVICE_BUILDER::add_module(const std::string& name,
                                                                int view_type, bool defined) {
    // A module is identified by its view type and name together, so one name may appear once in
    // each view type. The range of 0..31 is tested before the index or the table is touched.
    require_open();
    if (name.empty())
        fail("a module needs a name");
    if (view_type < 0 || view_type > KOVA_VIEW_TYPE::MAX)
        fail("module " + shown(name) + ": view type " + std::to_string(view_type) +
             " is out of range 0..31");
    // One emplace both looks for a duplicate and records the new module. The id stored is the
    // table size before the push below, which is the position the module is about to take.
    if (!m_module_index
             .emplace(module_key(name, view_type), static_cast<uint32_t>(m_t.modules.size()))
             .second)
        fail("module " + shown(name) + " of view type " + std::to_string(view_type) +
             " is defined twice");
    m_t.modules.push_back({name, view_type, defined, 0, 0, {}, {}, {}});
    return {static_cast<uint32_t>(m_t.modules.size() - 1)};
}

// Traits are bits of one mask: trait 3 sets 0x8, and setting it again changes nothing. The range
// 0..31 keeps the shift within 32 bits, and the unsigned 1u keeps a shift by 31 well defined.
void KOVA_DEVICE_BUILDER::set_module_trait(MODULE_REF m, int trait) {
    mod(m);
    if (trait < 0 || trait > KOVA_MODULE::TRAIT_MAX)
        fail("module " + shown(m_t.modules[m.id].name) + ": trait " + std::to_string(trait) +
             " is out of range 0..31");
    m_t.modules[m.id].traits |= 1u << trait;
}

// Keeps at most one top module per view type, which check_unfolded_size relies on when it picks
// the netlist top and the block top. Naming the same module again is accepted.
void KOVA_DEVICE_BUILDER::set_top(MODULE_REF m) {
    const MODULE_D& d = mod(m);
    for (uint32_t t : m_t.tops)
        if (m_t.modules[t].view == d.view && t != m.id)
            fail("module " + shown(d.name) + ": view type " + std::to_string(d.view) +
                 " already has the top module " + shown(m_t.modules[t].name));
    m_t.tops.push_back(m.id);
}

// Only notes the pair. equivalence_groups joins the pairs at finalisation, so the relation is
// transitive (a with b and b with c puts all three in one group) and the order of calls does not
// affect which modules end up together.
void KOVA_DEVICE_BUILDER::make_equivalent(MODULE_REF a, MODULE_REF b) {
    mod(a);
    mod(b);
    m_equivalences.emplace_back(a.id, b.id);
}

// A port has two numbers: the device-wide id returned here, and its position among the ports of
// its module. Calls that take an instance and a port_index mean the position, in the order in
// which the ports were added.
KOVA_DEVICE_BUILDER::PORT_REF KOVA_DEVICE_BUILDER::add_port(MODULE_REF m, const std::string& name,
                                                            KOVA_PORT_DIRECTION dir,
                                                            int32_t blc_re_index) {
    require_open();
    mod(m);
    if (name.empty())
        fail("module " + shown(m_t.modules[m.id].name) + ": a port needs a name");
    MODULE_D& md = m_t.modules[m.id];
    // The position is read from md.ports before the push on the next line; the other way round it
    // would be one too high.
    m_t.ports.push_back({name, m.id, static_cast<uint32_t>(md.ports.size()), dir, blc_re_index});
    md.ports.push_back(static_cast<uint32_t>(m_t.ports.size() - 1));
    return {static_cast<uint32_t>(m_t.ports.size() - 1)};
}

// The master may be any known module here, even the parent itself. Whether the hierarchy loops is
// decided by check_cycles, once the equivalent views are known.
KOVA_DEVICE_BUILDER::INSTANCE_REF
KOVA_DEVICE_BUILDER::add_instance(MODULE_REF parent, const std::string& name, MODULE_REF master) {
    require_open();
    mod(parent);
    mod(master);
    if (name.empty())
        fail("module " + shown(m_t.modules[parent.id].name) + ": an instance needs a name");
    INST_D d;
    d.name = name;
    d.parent = parent.id;
    d.master = master.id;
    m_t.insts.push_back(std::move(d));
    m_t.modules[parent.id].insts.push_back(static_cast<uint32_t>(m_t.insts.size() - 1));
    return {static_cast<uint32_t>(m_t.insts.size() - 1)};
}

void KOVA_DEVICE_BUILDER::set_orientation(INSTANCE_REF i, KOVA_ORIENTATION::VALUE o) {
    inst(i);
    if (o > KOVA_ORIENTATION::FW)
        fail("instance " + shown(m_t.insts[i.id].name) + ": orientation " + std::to_string(o) +
             " is out of range 0..7");
    m_t.insts[i.id].o = o;
}

void KOVA_DEVICE_BUILDER::set_logical_location(INSTANCE_REF i, int32_t x, int32_t y, int32_t z) {
    inst(i);
    m_t.insts[i.id].loc = {x, y, z};
}

// The header goes into a table of its own and the instance keeps its index. A second call adds
// another entry and points the instance at that one.
void KOVA_DEVICE_BUILDER::set_inst_header(INSTANCE_REF i, const std::string& name) {
    inst(i);
    m_t.headers.push_back(name);
    m_t.insts[i.id].header = static_cast<int32_t>(m_t.headers.size() - 1);
}

KOVA_DEVICE_BUILDER::NET_REF KOVA_DEVICE_BUILDER::add_net(MODULE_REF m, const std::string& name) {
    require_open();
    mod(m);
    m_t.nets.push_back({name, m.id, {}, {}});
    m_t.modules[m.id].nets.push_back(static_cast<uint32_t>(m_t.nets.size() - 1));
    return {static_cast<uint32_t>(m_t.nets.size() - 1)};
}

// Joins a net to a port of its own module and records the link on both sides, in the port and in
// the net. A port takes one net only, so even a repeat with the same net is refused, unlike in the
// overload for instances.
void KOVA_DEVICE_BUILDER::connect(NET_REF n, PORT_REF p) {
    if (n.id >= m_t.nets.size())
        fail("unknown net #" + std::to_string(n.id));
    const PORT_D& pd = port(p);
    NET_D& nd = m_t.nets[n.id];
    if (pd.module != nd.module)
        fail("net " + shown(nd.name) + " of module " + shown(m_t.modules[nd.module].name) +
             " cannot connect port " + shown(pd.name) + " of module " +
             shown(m_t.modules[pd.module].name));
    // A negative net index marks a port that is on no net yet.
    if (pd.net >= 0)
        fail("port " + shown(pd.name) + " of module " + shown(m_t.modules[pd.module].name) +
             " is already on net " + shown(m_t.nets[pd.net].name));
    m_t.ports[p.id].net = static_cast<int32_t>(n.id);
    nd.ports.push_back(p.id);
}

// The net must belong to the module that contains the instance, not to the instance's master.
// port_index is checked against the master's ports as they stand now, so those ports have to be
// added first.
void KOVA_DEVICE_BUILDER::connect(NET_REF n, INSTANCE_REF i, uint32_t port_index) {
    if (n.id >= m_t.nets.size())
        fail("unknown net #" + std::to_string(n.id));
    const INST_D& id = inst(i);
    NET_D& nd = m_t.nets[n.id];
    if (id.parent != nd.module)
        fail("net " + shown(nd.name) + " of module " + shown(m_t.modules[nd.module].name) +
             " cannot connect instance " + shown(id.name) + " of module " +
             shown(m_t.modules[id.parent].name));
    if (port_index >= m_t.modules[id.master].ports.size())
        fail("instance " + shown(id.name) + ": port index " + std::to_string(port_index) +
             " is out of range (module " + shown(m_t.modules[id.master].name) + " has " +
             std::to_string(m_t.modules[id.master].ports.size()) + " ports)");
    // The same connection made twice counts once. Only this net is searched; an inst port that is
    // also on another net is found by check_inst_port_nets at finalisation.
    for (const auto& [ii, pi] : nd.inst_ports)
        if (ii == i.id && pi == port_index)
            return;
    nd.inst_ports.emplace_back(i.id, port_index);
}

void KOVA_DEVICE_BUILDER::set_db_type(int type) {
    m_t.db_type = type;
}

// Does not throw for a module that is not there: it gives a default MODULE_REF, which the caller
// has to tell apart from a found one.
KOVA_DEVICE_BUILDER::MODULE_REF KOVA_DEVICE_BUILDER::find_module(const std::string& name,
                                                                 int view_type) const {
    auto it = m_module_index.find(module_key(name, view_type));
    return it == m_module_index.end() ? MODULE_REF{} : MODULE_REF{it->second};
}

// Turns a position within the module into the device-wide id. The two differ once ports of several
// modules are mixed: if a module's ports have the ids 7 and 9, index 1 gives 9.
KOVA_DEVICE_BUILDER::PORT_REF KOVA_DEVICE_BUILDER::port_of(MODULE_REF m, uint32_t index) const {
    const MODULE_D& d = mod(m);
    if (index >= d.ports.size())
        fail("module " + shown(d.name) + ": port index " + std::to_string(index) +
             " is out of range (" + std::to_string(d.ports.size()) + " ports)");
    return {d.ports[index]};
}

uint32_t KOVA_DEVICE_BUILDER::num_ports(MODULE_REF m) const {
    return static_cast<uint32_t>(mod(m).ports.size());
}

KOVA_DEVICE_BUILDER::MODULE_REF KOVA_DEVICE_BUILDER::master_of(INSTANCE_REF i) const {
    return {inst(i).master};
}

// Gives each module the number of its equivalence group, by union-find over the noted pairs.
// Groups are numbered from 0 without gaps, in the order of their first module: four modules with
// the one pair (0, 2) give 0, 1, 0, 2. Other code sizes its arrays by the highest group plus one
// and counts on this.
std::vector<uint32_t> KOVA_DEVICE_BUILDER::equivalence_groups() const {
    std::vector<uint32_t> uf(m_t.modules.size());
    std::iota(uf.begin(), uf.end(), 0u);
    // Finds the root of x and shortens the way as it goes: every step points x at its grandparent,
    // so long chains of pairs do not make later searches slow.
    auto find = [&](uint32_t x) {
        while (uf[x] != x)
            x = uf[x] = uf[uf[x]];
        return x;
    };
    // A pair whose modules are already in one group has the same root twice, so the root is just
    // written to itself.
    for (auto [a, b] : m_equivalences)
        uf[find(a)] = find(b);
    std::vector<uint32_t> group_of(m_t.modules.size());
    std::unordered_map<uint32_t, uint32_t> root_group;
    for (uint32_t k = 0; k < m_t.modules.size(); ++k) {
        // The size is read before the emplace adds anything, so a new root gets the next free
        // number. For a root met before, nothing is inserted and it->second is the number it
        // already has.
        auto [it, inserted] = root_group.emplace(find(k), static_cast<uint32_t>(root_group.size()));
        group_of[k] = it->second;
    }
    return group_of;
}

// ---------------------------------------------------------------------------------------
// Traits

KOVA_DEVICE_BUILDER::TRAIT_D& KOVA_DEVICE_BUILDER::trait(KOVA_TRAIT_OWNER owner,
                                                         const std::string& name, int kind) {
    // Finds the trait of this owner and name or makes it, so a value may be set without a
    // declaration. The first use fixes the kind, and a later use with another kind fails. Each
    // owner has its own list, so a module trait and a port trait may share a name and differ in
    // kind.
    require_open();
    if (name.empty())
        fail("a trait needs a name");
    auto& list = m_t.traits[static_cast<int>(owner)];
    for (auto& [n, t] : list) {
        if (n != name)
            continue;
        if (t.kind != kind)
            fail(std::string(owner_name(owner)) + " trait " + shown(name) + " is a " +
                 kind_name(t.kind) + " trait, not a " + kind_name(kind) + " trait");
        return t;
    }
    // A trait made by a setter starts with the defaults 0 and the empty string, until a
    // declaration gives others.
    list.emplace_back(name, TRAIT_D{kind, "", 0, {}, {}});
    return list.back().second;
}

// Changes the default only, so a declaration may come before or after values are set, and the last
// one counts. A bool is kept as 0 or 1 in the integer default.
void KOVA_DEVICE_BUILDER::declare_bool_trait(KOVA_TRAIT_OWNER owner, const std::string& name,
                                             bool dflt) {
    trait(owner, name, KIND_BOOL).dflt_i = dflt ? 1 : 0;
}
void KOVA_DEVICE_BUILDER::declare_int_trait(KOVA_TRAIT_OWNER owner, const std::string& name,
                                            int32_t dflt) {
    trait(owner, name, KIND_INT).dflt_i = dflt;
}
void KOVA_DEVICE_BUILDER::declare_string_trait(KOVA_TRAIT_OWNER owner, const std::string& name,
                                               const std::string& dflt) {
    trait(owner, name, KIND_STRING).dflt_s = dflt;
}
// The setters share one pattern: the owner's id is checked first, so an unknown one creates no
// trait, then the value is stored under that id and replaces an earlier one. A bool goes into the
// integer values as 0 or 1.
void KOVA_DEVICE_BUILDER::set_bool(MODULE_REF m, const std::string& t, bool v) {
    mod(m);
    trait(KOVA_TRAIT_OWNER::MODULE, t, KIND_BOOL).i[m.id] = v ? 1 : 0;
}
void KOVA_DEVICE_BUILDER::set_int(MODULE_REF m, const std::string& t, int32_t v) {
    mod(m);
    trait(KOVA_TRAIT_OWNER::MODULE, t, KIND_INT).i[m.id] = v;
}
void KOVA_DEVICE_BUILDER::set_string(MODULE_REF m, const std::string& t, const std::string& v) {
    mod(m);
    trait(KOVA_TRAIT_OWNER::MODULE, t, KIND_STRING).s[m.id] = v;
}
void KOVA_DEVICE_BUILDER::set_int(INSTANCE_REF i, const std::string& t, int32_t v) {
    inst(i);
    trait(KOVA_TRAIT_OWNER::INSTANCE, t, KIND_INT).i[i.id] = v;
}
void KOVA_DEVICE_BUILDER::set_string(INSTANCE_REF i, const std::string& t, const std::string& v) {
    inst(i);
    trait(KOVA_TRAIT_OWNER::INSTANCE, t, KIND_STRING).s[i.id] = v;
}
void KOVA_DEVICE_BUILDER::set_int(PORT_REF p, const std::string& t, int32_t v) {
    port(p);
    trait(KOVA_TRAIT_OWNER::PORT, t, KIND_INT).i[p.id] = v;
}
void KOVA_DEVICE_BUILDER::set_string(PORT_REF p, const std::string& t, const std::string& v) {
    port(p);
    trait(KOVA_TRAIT_OWNER::PORT, t, KIND_STRING).s[p.id] = v;
}
void KOVA_DEVICE_BUILDER::set_string(INSTANCE_REF i, uint32_t port_index, const std::string& t,
                                     const std::string& v) {
    // The index is checked against the ports the master has so far, so the master's ports must be
    // added before a value is set on them.
    const INST_D& d = inst(i);
    if (port_index >= m_t.modules[d.master].ports.size())
        fail("instance " + shown(d.name) + ": port index " + std::to_string(port_index) +
             " is out of range (module " + shown(m_t.modules[d.master].name) + " has " +
             std::to_string(m_t.modules[d.master].ports.size()) + " ports)");
    // Inst-port ids are assigned at finalisation; keep (instance, port index) until then.
    trait(KOVA_TRAIT_OWNER::INST_PORT, t, KIND_STRING);
    // The call to trait above is made for its effect: it creates the trait or checks its kind. The
    // value itself is appended here, not stored in the trait.
    m_t.inst_port_strings.push_back({i.id, port_index, t, v});
}

// ---------------------------------------------------------------------------------------
// Legacy facade

void KOVA_DEVICE_BUILDER::set_grid(uint16_t nx, uint16_t ny) {
    require_open();
    m_t.nx = nx;
    m_t.ny = ny;
}

// Paths form a tree in one table: an entry holds its parent path and its instance, and path 0 is
// the empty path at the root. Asking for the same instance under the same parent gives the
// existing id. Whether the instance really lies there in the hierarchy is left to check_paths.
KOVA_DEVICE_BUILDER::PATH_REF KOVA_DEVICE_BUILDER::child(PATH_REF parent, INSTANCE_REF i) {
    require_open();
    inst(i);
    if (parent.id >= m_t.paths.size())
        fail("unknown path #" + std::to_string(parent.id));
    // The index works with path ids and reads the parent and instance of an id back through
    // key_of. That is why a new path is pushed into the table before its id is inserted.
    auto key_of = [this](uint32_t p) { return m_t.path_key(p); };
    // An id of 0 means not found. It cannot be mistaken for a result, because the root is nobody's
    // child and is not indexed.
    if (const uint32_t found = m_t.path_index.find(parent.id, i.id, key_of))
        return {found};
    m_t.paths.push_back({parent.id, i.id});
    const uint32_t id = static_cast<uint32_t>(m_t.paths.size() - 1);
    m_t.path_index.insert(parent.id, i.id, id, key_of);
    return {id};
}

void KOVA_DEVICE_BUILDER::reserve_paths(size_t paths) {
    m_t.paths.reserve(paths);
    m_t.path_index.reserve(paths, [this](uint32_t p) { return m_t.path_key(p); });
}

// Chains with a common start share their entries: on an empty table a/b makes paths 1 and 2, and
// a/c then finds 1 again and makes only 3. An empty list gives the root path, which the calls that
// need an instance refuse.
KOVA_DEVICE_BUILDER::PATH_REF KOVA_DEVICE_BUILDER::path(const std::vector<INSTANCE_REF>& insts) {
    PATH_REF p;
    for (INSTANCE_REF i : insts)
        p = child(p, i);
    return p;
}

void KOVA_DEVICE_BUILDER::set_attributes(PATH_REF p, uint16_t bcol, uint16_t brow, bool spare_row,
                                         bool unrepairable_row) {
    require_open();
    // Path 0 is the root and stands for no instance, so it is refused along with ids beyond the
    // table.
    if (p.id == 0 || p.id >= m_t.paths.size())
        fail("attributes need the path of an instance");
    m_t.attributes.push_back({p.id, bcol, brow, spare_row, unrepairable_row});
}

void KOVA_DEVICE_BUILDER::set_placement_status(PATH_REF p, uint8_t status) {
    require_open();
    if (p.id == 0 || p.id >= m_t.paths.size())
        fail("a placement status needs the path of an instance");
    m_t.placement.emplace_back(p.id, status);
}

void KOVA_DEVICE_BUILDER::set_blc_extent(MODULE_REF m, uint16_t x_extent, uint16_t y_extent) {
    mod(m);
    if (x_extent == 0 || y_extent == 0)
        fail("module " + shown(m_t.modules[m.id].name) +
             ": a block extent must be at least 1 by 1");
    m_t.extents.push_back({m.id, {x_extent, y_extent}});
}

// ---------------------------------------------------------------------------------------
// Routing primitive

void KOVA_DEVICE_BUILDER::enable_routing_primitive() {
    // The calls that create wire types, muxes, HIPI types, insert nodes or a skip pattern come
    // through here themselves, so a caller needs this one only for a primitive with no other
    // content.
    m_t.has_primitive = true;
}

void KOVA_DEVICE_BUILDER::set_primitive_view_rank(const KOVA_VIEW_TYPE_RANK& rank) {
    enable_routing_primitive();
    m_t.rank = rank;
}

// Wire types are not matched by name: each call adds a new one, and it is the returned reference
// that attach_wire_type takes.
KOVA_DEVICE_BUILDER::WIRE_TYPE_REF KOVA_DEVICE_BUILDER::add_wire_type(const std::string& type,
                                                                      uint8_t length,
                                                                      KOVA_DIRECTION dir,
                                                                      uint8_t hipi_type) {
    require_open();
    enable_routing_primitive();
    if (dir > KOVA_DIRECTION_DONT_CARE)
        fail("wire type " + shown(type) + ": direction " + std::to_string(dir) +
             " is out of range 0..5");
    if (hipi_type > 3)
        fail("wire type " + shown(type) + ": HIPI type " + std::to_string(hipi_type) +
             " is out of range 0..3");
    m_t.wire_types.emplace_back(type, length, dir, hipi_type);
    return {static_cast<uint32_t>(m_t.wire_types.size() - 1)};
}

void KOVA_DEVICE_BUILDER::attach_wire_type(PORT_REF p, WIRE_TYPE_REF w) {
    port(p);
    if (w.id >= m_t.wire_types.size())
        fail("unknown wire type #" + std::to_string(w.id));
    // The flags grow only when needed, so they may cover fewer ports than there are. If they were
    // sized for 10 ports and port 12 of 15 comes now, they grow to 15; port() has already made
    // sure that p.id is below that size.
    if (p.id >= m_port_has_wire_type.size())
        m_port_has_wire_type.resize(m_t.ports.size());
    if (m_port_has_wire_type[p.id])
        fail("port " + shown(m_t.ports[p.id].name) + " of module " +
             shown(m_t.modules[m_t.ports[p.id].module].name) + " already has a wire type");
    m_port_has_wire_type[p.id] = true;
    m_t.wire_attach.emplace_back(p.id, w.id);
}

void KOVA_DEVICE_BUILDER::set_hipi_type(PORT_REF p, uint8_t hipi_type) {
    port(p);
    enable_routing_primitive();
    if (hipi_type > 3)
        fail("port " + shown(m_t.ports[p.id].name) + ": HIPI type " + std::to_string(hipi_type) +
             " is out of range 0..3");
    m_t.hipi.emplace_back(p.id, hipi_type);
}

void KOVA_DEVICE_BUILDER::set_insert_node(PORT_REF p) {
    port(p);
    enable_routing_primitive();
    m_t.inserts.push_back(p.id);
}

KOVA_DEVICE_BUILDER::MUX_REF KOVA_DEVICE_BUILDER::add_mux(MODULE_REF m, bool always_skip,
                                                          uint32_t flags) {
    mod(m);
    enable_routing_primitive();
    m_t.muxes.push_back({m.id, always_skip, flags, {}, {}});
    return {static_cast<uint32_t>(m_t.muxes.size() - 1)};
}

void KOVA_DEVICE_BUILDER::add_arc(MUX_REF mux, PORT_REF in, PORT_REF out) {
    if (mux.id >= m_t.muxes.size())
        fail("unknown mux #" + std::to_string(mux.id));
    const PORT_D& a = port(in);
    const PORT_D& b = port(out);
    KOVA_DB_TABLES::MUX& md = m_t.muxes[mux.id];
    // Port ids are device-wide, so this test is what keeps the arcs of a mux inside its own
    // module.
    if (a.module != md.module || b.module != md.module)
        fail("an arc of a mux of module " + shown(m_t.modules[md.module].name) +
             " must join two ports of that module (got " + shown(a.name) + " and " + shown(b.name) +
             ")");
    md.arcs.emplace_back(in.id, out.id);
}

void KOVA_DEVICE_BUILDER::add_skip_exception(MUX_REF mux, INSTANCE_REF i) {
    if (mux.id >= m_t.muxes.size())
        fail("unknown mux #" + std::to_string(mux.id));
    inst(i);
    m_t.muxes[mux.id].exceptions.push_back(i.id);
}

void KOVA_DEVICE_BUILDER::set_skip_path_pattern(const std::string& pattern) {
    enable_routing_primitive();
    m_t.skip_pattern = pattern;
}

// ---------------------------------------------------------------------------------------
// Builder graph

std::string KOVA_DEVICE_BUILDER::node_problem(uint32_t path, uint32_t port_index) const {
    // Returns the problem as text, empty if there is none, so that close_bulk can compose the
    // message first, take the entries back and only then throw. The path is tested before it is
    // used to reach the instance and its master.
    if (path == 0 || path >= m_t.paths.size())
        return "a graph node needs the path of an instance";
    const INST_D& d = m_t.insts[m_t.paths[path].inst];
    if (port_index >= m_t.modules[d.master].ports.size())
        return "graph node on instance " + shown(d.name) + ": port index " +
               std::to_string(port_index) + " is out of range (module " +
               shown(m_t.modules[d.master].name) + " has " +
               std::to_string(m_t.modules[d.master].ports.size()) + " ports)";
    return {};
}

namespace {

std::string too_many_nodes() {
    return "too many graph nodes (at most " +
           std::to_string(KOVA_ROUTING_BUILDER_EDGE::MAX_NODES - 1) + ")";
}
std::string too_many_edges() {
    return "too many graph edges (at most " + std::to_string(0xFFFFFFFFu) + ")";
}
// Names the larger id. If at least one of the two is beyond the table, the larger one is: with 5
// nodes, an edge from 3 to 9 is reported for node #9.
std::string unknown_node(uint32_t from, uint32_t to) {
    return "an edge joins unknown node #" + std::to_string(std::max(from, to));
}

} // namespace

KOVA_DEVICE_BUILDER::NODE_REF KOVA_DEVICE_BUILDER::add_node(PATH_REF p, uint32_t port_index,
                                                            uint8_t flags) {
    require_open();
    if (std::string problem = node_problem(p.id, port_index); !problem.empty())
        fail(problem);
    // Tested before the push, so the table ends at MAX_NODES - 1 entries at most, the same limit
    // that open_bulk applies to its end.
    if (m_t.nodes.size() >= KOVA_ROUTING_BUILDER_EDGE::MAX_NODES - 1)
        fail(too_many_nodes());
    m_t.nodes.push_back({p.id, port_index, flags});
    return {static_cast<uint32_t>(m_t.nodes.size() - 1)};
}

// Both nodes must exist already. The target and the real flag are packed into one
// KOVA_ROUTING_BUILDER_EDGE, with the source kept beside it.
void KOVA_DEVICE_BUILDER::add_edge(NODE_REF from, NODE_REF to, bool real) {
    if (from.id >= m_t.nodes.size() || to.id >= m_t.nodes.size())
        fail(unknown_node(from.id, to.id));
    if (m_t.edges.size() >= 0xFFFFFFFFu)
        fail(too_many_edges());
    m_t.edges.push_back({from.id, KOVA_ROUTING_BUILDER_EDGE::make(to.id, real)});
}

// ---------------------------------------------------------------------------------------
// Bulk calls

namespace {

// Runs body(k) for every k of [begin, end), in fixed blocks on any threads.
template <class BODY> void for_each_entry(size_t begin, size_t end, const BODY& body) {
    // The number of blocks is rounded up and the last one is cut at end: 100 to 5000 is 4900
    // entries, so 2 blocks, 100 to 4196 and 4196 to 5000. Bodies may run at the same time and in
    // any order, so whatever they share has to be atomic.
    constexpr size_t BLOCK = 4096;
    KOVA_PAR::parallel_for(KOVA_PAR::BLOCKED_RANGE<size_t>(0, (end - begin + BLOCK - 1) / BLOCK, 1),
                           [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& r) {
                               const size_t last = std::min(end, begin + r.end() * BLOCK);
                               for (size_t k = begin + r.begin() * BLOCK; k < last; ++k)
                                   body(k);
                           });
}

} // namespace

std::vector<size_t> KOVA_DEVICE_BUILDER::open_bulk(BULK kind, const std::vector<size_t>& sizes) {
    // Makes room for a bulk call and returns where its segments lie: segment s fills at[s] up to,
    // not including, at[s + 1]. With 10 entries present and sizes 3, 0, 2 the result is 10, 13,
    // 13, 15. A limit that is exceeded throws before the table grows, so nothing has to be undone.
    require_open();
    const size_t base = kind == BULK_PATHS   ? m_t.paths.size()
                        : kind == BULK_NODES ? m_t.nodes.size()
                                             : m_t.edges.size();
    std::vector<size_t> at(sizes.size() + 1, base);
    // Sizes whose sum wraps around would leave a segment more room than the storage has: they
    // are refused as an end beyond every limit.
    bool wrapped = false;
    for (size_t s = 0; s < sizes.size(); ++s) {
        // Once set, the flag stays set and every later end is the maximum too, so at.back() shows
        // the overflow wherever in the list it happened.
        wrapped = wrapped || sizes[s] > std::numeric_limits<size_t>::max() - at[s];
        at[s + 1] = wrapped ? std::numeric_limits<size_t>::max() : at[s] + sizes[s];
    }
    const size_t end = at.back();
    if (kind == BULK_PATHS) {
        // Path ids are 32-bit, and close_bulk casts positions to that width.
        if (end > 0xFFFFFFFFu)
            fail("too many paths (at most " + std::to_string(0xFFFFFFFFu) + ")");
        m_t.paths.resize(end);
    } else if (kind == BULK_NODES) {
        if (end > KOVA_ROUTING_BUILDER_EDGE::MAX_NODES - 1)
            fail(too_many_nodes());
        m_t.nodes.resize(end);
    } else {
        if (end > 0xFFFFFFFFu)
            fail(too_many_edges());
        m_t.edges.resize(end);
    }
    m_bulk_sizes = sizes;
    return at;
}

// Undoes the growth made by open_bulk, base being the size before it. For paths this shortens the
// table only; the index must not hold any of the dropped ids by then.
void KOVA_DEVICE_BUILDER::take_back_bulk(BULK kind, size_t base) {
    if (kind == BULK_PATHS)
        m_t.paths.resize(base);
    else if (kind == BULK_NODES)
        m_t.nodes.resize(base);
    else
        m_t.edges.resize(base);
}

// Accepts or refuses the entries of a bulk call as a whole; `at` is what open_bulk returned.
// Single calls check before they store, but here the entries are already in the table, so each
// failure below takes the whole call back before it throws.
void KOVA_DEVICE_BUILDER::close_bulk(BULK kind, const std::vector<size_t>& at) {
    const size_t base = at.front(), end = at.back();
    const char* what = kind == BULK_PATHS ? "paths" : kind == BULK_NODES ? "graph nodes" : "edges";
    auto take_back = [&] { take_back_bulk(kind, base); };
    // ~size_t(0) means that no segment was reported. Otherwise the value is the number of the
    // segment that fell short, and two neighbouring offsets give the count it had promised.
    if (m_bulk_wrong != ~size_t(0)) {
        const size_t s = m_bulk_wrong;
        take_back();
        fail(std::string("bulk ") + what + ": segment #" + std::to_string(s) +
             " did not make its " + std::to_string(at[s + 1] - at[s]) + " entries");
    }
    // Starts above every possible position, so it still holds ~size_t(0) after a check that found
    // nothing.
    std::atomic<size_t> first{~size_t(0)};
    if (kind == BULK_NODES) {
        for_each_entry(base, end, [&](size_t k) {
            const auto& nd = m_t.nodes[k];
            // The conditions of node_problem, without making a text for every node. Their order
            // matters: the path is known to be in range before it leads to the instance, its
            // master and the port count.
            const bool ok =
                nd.path != 0 && nd.path < m_t.paths.size() &&
                nd.port_index < m_t.modules[m_t.insts[m_t.paths[nd.path].inst].master].ports.size();
            if (!ok)
                KOVA_PAR::lower_to(first, k);
        });
        if (const size_t k = first.load(); k != ~size_t(0)) {
            // Composed before the entries are taken back, because it reads node k, which is gone
            // afterwards. The edges below do the same.
            const std::string problem = node_problem(m_t.nodes[k].path, m_t.nodes[k].port_index);
            take_back();
            fail(problem);
        }
        return;
    }
    if (kind == BULK_EDGES) {
        // Edges are checked against the nodes present at this moment, so the nodes they join must
        // be in the table before the edges are closed.
        const size_t nodes = m_t.nodes.size();
        for_each_entry(base, end, [&](size_t k) {
            const auto& e = m_t.edges[k];
            if (e.from >= nodes || e.edge.get_to() >= nodes)
                KOVA_PAR::lower_to(first, k);
        });
        if (const size_t k = first.load(); k != ~size_t(0)) {
            const std::string problem = unknown_node(m_t.edges[k].from, m_t.edges[k].edge.get_to());
            take_back();
            fail(problem);
        }
        return;
    }
    // Paths: each names a known instance inside a path made before it; then each is indexed,
    // and must be new.
    for_each_entry(base, end, [&](size_t p) {
        const auto& pd = m_t.paths[p];
        // A parent must have a lower position than its child: path 12 may lie in path 11, even one
        // of the same call, but not in 12 or 13. This rules out loops, so path_name is sure to
        // reach the root.
        if (pd.inst >= m_t.insts.size() || pd.parent >= p)
            KOVA_PAR::lower_to(first, p);
    });
    if (const size_t p = first.load(); p != ~size_t(0)) {
        // A copy, not a reference, since the entry is removed before the message is made.
        const auto pd = m_t.paths[p];
        take_back();
        if (pd.inst >= m_t.insts.size())
            fail("unknown instance #" + std::to_string(pd.inst));
        fail("unknown path #" + std::to_string(pd.parent));
    }
    auto key_of = [this](uint32_t p) { return m_t.path_key(p); };
    // Room for all paths but the root, which is not indexed, is made before the threads start to
    // insert.
    m_t.path_index.reserve(end - 1, key_of);
    // The threads only note that some path was there twice. Which one they meet depends on timing,
    // so the path to name is looked for in order afterwards. Relaxed order is enough for a flag
    // that is read after the parallel loop has ended.
    std::atomic<bool> twice{false};
    for_each_entry(base, end, [&](size_t p) {
        const auto& pd = m_t.paths[p];
        if (m_t.path_index.insert_shared(pd.parent, pd.inst, static_cast<uint32_t>(p), key_of))
            twice.store(true, std::memory_order_relaxed);
    });
    if (!twice.load()) {
        // The size is brought up to date once for the whole call, after the parallel inserts.
        m_t.path_index.add_to_size(end - base);
        return;
    }
    // A path made twice: the index is made again of the paths before the call, and the first
    // path of the call met before (in the index or earlier in the call) is named.
    KOVA_DB_CHILD_INDEX before;
    before.reserve(base - 1, key_of);
    for (uint32_t p = 1; p < base; ++p)
        before.insert(m_t.paths[p].parent, m_t.paths[p].inst, p, key_of);
    // Done before take_back, since the old index holds ids of this call, and key_of would look
    // them up beyond the end of the shortened table.
    m_t.path_index = std::move(before);
    std::unordered_map<uint64_t, uint32_t> made;
    size_t again = end;
    for (size_t p = base; p < end && again == end; ++p) {
        const auto& pd = m_t.paths[p];
        // Parent in the upper 32 bits, instance in the lower: parent 2 and instance 5 give
        // 0x0000000200000005. Both are 32-bit, so different pairs cannot share a key.
        const uint64_t key = (uint64_t(pd.parent) << 32) | pd.inst;
        if (m_t.path_index.find(pd.parent, pd.inst, key_of) || !made.emplace(key, p).second)
            again = p;
    }
    // Taken while the entries still exist, because the path and some of its parents may belong to
    // this call.
    const std::string name = path_name(static_cast<uint32_t>(again));
    take_back();
    fail("path " + name + " is made again: it exists already");
}

void KOVA_DEVICE_BUILDER::reserve_nodes(size_t nodes, size_t edges) {
    m_t.nodes.reserve(nodes);
    m_t.edges.reserve(edges);
    // The room is filled node by node on one thread: its pages are mapped (and cleared by the
    // kernel) by many threads now instead.
    KOVA_ROUTING::prefault_pages(m_t.nodes.data(), m_t.nodes.capacity() * sizeof(m_t.nodes[0]));
    KOVA_ROUTING::prefault_pages(m_t.edges.data(), m_t.edges.capacity() * sizeof(m_t.edges[0]));
}

// ---------------------------------------------------------------------------------------
// Finalisation

void KOVA_DEVICE_BUILDER::check_cycles() const {
    // Instance cycles, on the graph of groups (walks descend through every view).
    uint32_t num_groups = 0;
    // Group numbers have no gaps, so the highest plus one is their count. finalize must have
    // filled them in before.
    for (const MODULE_D& m : m_t.modules)
        num_groups = std::max(num_groups, m.group + 1);
    std::vector<std::vector<uint32_t>> succ(num_groups);
    // An edge leads from the group of the containing module to the group of the master. If A holds
    // an instance of B, and a view equivalent to B holds an instance of A, the edges 0 to 1 and 1
    // to 0 show a loop that no single module reveals.
    for (const INST_D& d : m_t.insts)
        succ[m_t.modules[d.parent].group].push_back(m_t.modules[d.master].group);
    // 0 is not seen, 1 is on the chain being walked, 2 is finished. The walk keeps its own stack,
    // so a deep hierarchy does not use up the call stack.
    std::vector<uint8_t> color(succ.size(), 0);
    for (uint32_t s = 0; s < succ.size(); ++s) {
        if (color[s])
            continue;
        std::vector<std::pair<uint32_t, size_t>> st{{s, 0}};
        color[s] = 1;
        while (!st.empty()) {
            // g and k refer into the top entry, so k++ below moves that entry on. A push_back may
            // move the entries, which is why both are left alone after it and fetched again in the
            // next round.
            auto& [g, k] = st.back();
            if (k == succ[g].size()) {
                color[g] = 2;
                st.pop_back();
                continue;
            }
            const uint32_t next = succ[g][k++];
            // Meeting a group on the current chain closes a loop. A finished group is merely used
            // in several places and is skipped.
            if (color[next] == 1) {
                std::string name;
                // The loop was found between groups, so the first module of the group stands for
                // it in the message.
                for (const MODULE_D& m : m_t.modules)
                    if (m.group == next) {
                        name = m.name;
                        break;
                    }
                fail("module " + shown(name) +
                     " instantiates itself (directly, through other modules or through an "
                     "equivalent view)");
            }
            if (!color[next]) {
                color[next] = 1;
                st.push_back({next, 0});
            }
        }
    }
}

// Follows the parents up to the root and puts each name in front, giving for example "a/b/c". The
// root itself gives an empty string.
std::string KOVA_DEVICE_BUILDER::path_name(uint32_t p) const {
    std::string s;
    for (; p; p = m_t.paths[p].parent)
        s = shown(m_t.insts[m_t.paths[p].inst].name) + (s.empty() ? "" : "/" + s);
    return s;
}

void KOVA_DEVICE_BUILDER::check_paths() const {
    // Every path follows the hierarchy: its first instance lies in a top module, each further
    // instance in a view of the master of the one before.
    for (uint32_t p = 1; p < m_t.paths.size(); ++p) {
        const KOVA_DB_TABLES::PATH& pd = m_t.paths[p];
        const INST_D& d = m_t.insts[pd.inst];
        // Groups are compared, not modules, so an instance found in an equivalent view is as good
        // as one in the module itself.
        const uint32_t group = m_t.modules[d.parent].group;
        if (pd.parent == 0) {
            // With no top module set, a path may start at an instance of any module.
            bool ok = m_t.tops.empty();
            for (uint32_t t : m_t.tops)
                ok = ok || m_t.modules[t].group == group;
            if (!ok)
                fail("path " + path_name(p) + ": instance " + shown(d.name) +
                     " does not lie in a top module");
        } else {
            // The instance one step up decides where this one may lie: if its master is M, then
            // d.parent has to be M or a view equivalent to M.
            const INST_D& up = m_t.insts[m_t.paths[pd.parent].inst];
            if (m_t.modules[up.master].group != group)
                fail("path " + path_name(p) + ": instance " + shown(d.name) +
                     " does not lie in a view of module " + shown(m_t.modules[up.master].name));
        }
    }
}

void KOVA_DEVICE_BUILDER::check_inst_port_nets() const {
    // An inst port connects to one net of its instance's parent module at most; nets are
    // walked in creation order, so the clash is named as the later net meets the earlier one.
    std::unordered_map<uint64_t, uint32_t> net_of;
    for (uint32_t k = 0; k < m_t.nets.size(); ++k) {
        const NET_D& d = m_t.nets[k];
        for (auto [ii, pi] : d.inst_ports) {
            // The key packs the instance above the port index. emplace keeps the first net seen
            // for the key, so it->second is the earlier net when a later one meets it.
            auto [it, inserted] = net_of.emplace((static_cast<uint64_t>(ii) << 32) | pi, k);
            if (!inserted && it->second != k) {
                const INST_D& id = m_t.insts[ii];
                const PORT_D& pd = m_t.ports[m_t.modules[id.master].ports[pi]];
                fail("inst port " + shown(id.name) + ":" + shown(pd.name) + " of module " +
                     shown(m_t.modules[d.module].name) + " is on two nets: " +
                     shown(m_t.nets[it->second].name) + " and " + shown(d.name));
            }
        }
    }
}

// Each module is counted once and the count is used again for every instance of it. With two
// instances of A in the top and three leaves in A, A counts 3 and the top 2 * (1 + 3) = 8. The
// work grows with the instances written down, not with the size of the unfolded tree.
void KOVA_DEVICE_BUILDER::check_unfolded_size() const {
    // Two walks unfold the hierarchy. At finalisation the netlist top is walked down through the
    // masters of its instances, each instance unfolded, not below an instance whose master's
    // equivalence group is an IP root. The augmentation walks the block top (else the netlist
    // top) down through the block view, else the primitive view, of each master, not below a
    // master that has no block view and is an IP root itself. Both counts are made for every
    // module, the modules it instantiates first, in saturating arithmetic: the hierarchy has no
    // cycle by now, but its unfolding may be far too large to count.
    constexpr uint32_t NONE = ~0u;
    const size_t n = m_t.modules.size();
    uint32_t num_groups = 0;
    for (const MODULE_D& m : m_t.modules)
        num_groups = std::max(num_groups, m.group + 1);
    std::vector<uint32_t> group_traits(num_groups, 0);
    std::vector<std::array<uint32_t, 2>> first_view(num_groups, {NONE, NONE}); // block, primitive
    for (uint32_t k = 0; k < n; ++k) {
        const MODULE_D& m = m_t.modules[k];
        // The traits of all views joined: for the netlist walk, one view marked as an IP root
        // stops the descent for the whole group.
        group_traits[m.group] |= m.traits;
        std::array<uint32_t, 2>& first = first_view[m.group];
        if (m.view == KOVA_VIEW_TYPE::BLOCK && first[0] == NONE)
            first[0] = k;
        if (m.view == KOVA_VIEW_TYPE::PRIMITIVE && first[1] == NONE)
            first[1] = k;
    }
    // The view the augmentation's walk descends into: the block view, else the primitive view,
    // else the module itself.
    auto walked_view = [&](uint32_t m) {
        // The result is in the same group as m. check_cycles worked on groups, so stepping to
        // another view cannot bring a loop into the count below.
        const MODULE_D& d = m_t.modules[m];
        if (d.view == KOVA_VIEW_TYPE::BLOCK)
            return m;
        if (first_view[d.group][0] != NONE)
            return first_view[d.group][0];
        if (d.view == KOVA_VIEW_TYPE::PRIMITIVE || first_view[d.group][1] == NONE)
            return m;
        return first_view[d.group][1];
    };
    const uint32_t ip_root = 1u << KOVA_MODULE::TRAIT_IP_ROOT;

    std::vector<uint64_t> netlist(n, 0), located(n, 0);
    std::vector<uint8_t> state(n, 0); // 0: not seen, 1: its masters pushed, 2: counted
    std::vector<uint32_t> stack;
    for (uint32_t root = 0; root < n; ++root) {
        if (state[root])
            continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const uint32_t m = stack.back();
            // A module can be on the stack more than once, pushed by several users before it was
            // counted; the later copies are dropped here.
            if (state[m] == 2) {
                stack.pop_back();
                continue;
            }
            if (state[m] == 0) {
                // First visit: the module stays on the stack under everything it depends on. When
                // it comes up again those are all counted, as there are no cycles.
                state[m] = 1;
                for (uint32_t i : m_t.modules[m].insts) {
                    const uint32_t master = m_t.insts[i].master;
                    // Both are needed: the netlist count is read for the master, the other count
                    // for the view the walk descends into.
                    for (uint32_t dep : {master, walked_view(master)})
                        if (state[dep] == 0)
                            stack.push_back(dep);
                }
                continue;
            }
            uint64_t at_finalize = 0, at_augment = 0;
            for (uint32_t i : m_t.modules[m].insts) {
                const uint32_t master = m_t.insts[i].master;
                const MODULE_D& md = m_t.modules[master];
                const uint32_t view = walked_view(master);
                // The instance itself counts in either walk, even where the descent stops: an IP
                // root adds 1 and nothing of its content.
                at_finalize = saturating_add(at_finalize, 1);
                if (!(group_traits[md.group] & ip_root))
                    at_finalize = saturating_add(at_finalize, netlist[master]);
                at_augment = saturating_add(at_augment, 1);
                // Here the master's own traits decide, not those of its group, and a block view is
                // entered even if the master is an IP root.
                if (m_t.modules[view].view == KOVA_VIEW_TYPE::BLOCK || !(md.traits & ip_root))
                    at_augment = saturating_add(at_augment, located[view]);
            }
            netlist[m] = at_finalize;
            located[m] = at_augment;
            state[m] = 2;
            stack.pop_back();
        }
    }

    // set_top allows one top per view type, so neither of the two can be overwritten by a
    // different module.
    uint32_t netlist_top = NONE, block_top = NONE;
    for (uint32_t t : m_t.tops) {
        if (m_t.modules[t].view == KOVA_VIEW_TYPE::NETLIST)
            netlist_top = t;
        if (m_t.modules[t].view == KOVA_VIEW_TYPE::BLOCK)
            block_top = t;
    }
    auto check = [&](uint32_t top, uint64_t count) {
        // A walk with no top module has nothing to count. A count equal to the limit is still
        // accepted.
        if (top == NONE || count <= m_max_instances)
            return;
        // The largest value may be the result of saturation, so it is given as a lower bound.
        const std::string amount = count == std::numeric_limits<uint64_t>::max()
                                       ? std::to_string(count) + " or more"
                                       : std::to_string(count);
        fail("the hierarchy under top module " + shown(m_t.modules[top].name) + " of view type " +
             std::to_string(m_t.modules[top].view) + " unfolds into " + amount +
             " instances, more than the limit of " + std::to_string(m_max_instances));
    };
    check(netlist_top, netlist_top == NONE ? 0 : netlist[netlist_top]);
    // Without a block top the netlist top is checked a second time, now with the count of the
    // other walk, which can differ.
    const uint32_t located_top = block_top != NONE ? block_top : netlist_top;
    check(located_top, located_top == NONE ? 0 : located[located_top]);
}

KOVA_DEVICE KOVA_DEVICE_BUILDER::finalize() {
    require_open();
    // Set before the checks, so a builder whose finalisation fails stays closed as well.
    m_finalized = true;
    // The groups come first because the cycle, path and size checks all read them.
    const std::vector<uint32_t> group_of = equivalence_groups();
    for (uint32_t k = 0; k < m_t.modules.size(); ++k)
        m_t.modules[k].group = group_of[k];
    // Has to precede check_unfolded_size, whose walk counts on a hierarchy without cycles.
    check_cycles();
    check_inst_port_nets();
    check_paths();
    check_unfolded_size();
    // The tables are moved out, not copied, which is why the builder cannot be used again.
    return KOVA_DB_BUILDER::build(std::move(m_t));
}
