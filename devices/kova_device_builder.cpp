#include "devices/kova_device_builder.h"

#include <algorithm>
#include <numeric>

namespace {

enum TRAIT_KIND { KIND_BOOL = 0, KIND_INT = 1, KIND_STRING = 2 };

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
    return "?";
}

const char* kind_name(int k) {
    return k == KIND_BOOL ? "bool" : k == KIND_INT ? "int" : "string";
}

[[noreturn]] void fail(const std::string& what) {
    throw KOVA_DEVICE_ERROR(what);
}

} // namespace

KOVA_DEVICE_BUILDER::KOVA_DEVICE_BUILDER() = default;
KOVA_DEVICE_BUILDER::~KOVA_DEVICE_BUILDER() = default;

void KOVA_DEVICE_BUILDER::require_open() const {
    if (m_finalized)
        fail("the device builder was already finalised");
}

const KOVA_DEVICE_BUILDER::MODULE_D& KOVA_DEVICE_BUILDER::mod(MODULE_REF m) const {
    if (m.id >= m_modules.size())
        fail("unknown module #" + std::to_string(m.id));
    return m_modules[m.id];
}
const KOVA_DEVICE_BUILDER::INST_D& KOVA_DEVICE_BUILDER::inst(INSTANCE_REF i) const {
    if (i.id >= m_insts.size())
        fail("unknown instance #" + std::to_string(i.id));
    return m_insts[i.id];
}
const KOVA_DEVICE_BUILDER::PORT_D& KOVA_DEVICE_BUILDER::port(PORT_REF p) const {
    if (p.id >= m_ports.size())
        fail("unknown port #" + std::to_string(p.id));
    return m_ports[p.id];
}

// ---------------------------------------------------------------------------------------
// Netlist

KOVA_DEVICE_BUILDER::MODULE_REF KOVA_DEVICE_BUILDER::add_module(const std::string& name,
                                                                int view_type, bool defined) {
    require_open();
    if (name.empty())
        fail("a module needs a name");
    if (view_type < 0 || view_type > 31)
        fail("module " + name + ": view type " + std::to_string(view_type) +
             " is out of range 0..31");
    for (const auto& m : m_modules)
        if (m.name == name && m.view == view_type)
            fail("module " + name + " of view type " + std::to_string(view_type) +
                 " is defined twice");
    m_modules.push_back({name, view_type, defined, 0, {}, {}, {}});
    return {static_cast<uint32_t>(m_modules.size() - 1)};
}

void KOVA_DEVICE_BUILDER::set_module_trait(MODULE_REF m, int trait) {
    mod(m);
    if (trait < 0 || trait > KOVA_MODULE::TRAIT_MAX)
        fail("module " + m_modules[m.id].name + ": trait " + std::to_string(trait) +
             " is out of range 0..31");
    m_modules[m.id].traits |= 1u << trait;
}

void KOVA_DEVICE_BUILDER::set_top(MODULE_REF m) {
    const MODULE_D& d = mod(m);
    for (uint32_t t : m_tops)
        if (m_modules[t].view == d.view && t != m.id)
            fail("module " + d.name + ": view type " + std::to_string(d.view) +
                 " already has the top module " + m_modules[t].name);
    m_tops.push_back(m.id);
}

void KOVA_DEVICE_BUILDER::make_equivalent(MODULE_REF a, MODULE_REF b) {
    mod(a);
    mod(b);
    m_equivalences.emplace_back(a.id, b.id);
}

KOVA_DEVICE_BUILDER::PORT_REF KOVA_DEVICE_BUILDER::add_port(MODULE_REF m, const std::string& name,
                                                            KOVA_PORT_DIRECTION dir,
                                                            int32_t blc_re_index) {
    require_open();
    mod(m);
    if (name.empty())
        fail("module " + m_modules[m.id].name + ": a port needs a name");
    MODULE_D& md = m_modules[m.id];
    m_ports.push_back({name, m.id, static_cast<uint32_t>(md.ports.size()), dir, blc_re_index});
    md.ports.push_back(static_cast<uint32_t>(m_ports.size() - 1));
    return {static_cast<uint32_t>(m_ports.size() - 1)};
}

KOVA_DEVICE_BUILDER::INSTANCE_REF
KOVA_DEVICE_BUILDER::add_instance(MODULE_REF parent, const std::string& name, MODULE_REF master) {
    require_open();
    mod(parent);
    mod(master);
    if (name.empty())
        fail("module " + m_modules[parent.id].name + ": an instance needs a name");
    INST_D d;
    d.name = name;
    d.parent = parent.id;
    d.master = master.id;
    m_insts.push_back(std::move(d));
    m_modules[parent.id].insts.push_back(static_cast<uint32_t>(m_insts.size() - 1));
    return {static_cast<uint32_t>(m_insts.size() - 1)};
}

void KOVA_DEVICE_BUILDER::set_orientation(INSTANCE_REF i, KOVA_ORIENTATION::VALUE o) {
    inst(i);
    if (o > KOVA_ORIENTATION::FW)
        fail("instance " + m_insts[i.id].name + ": orientation " + std::to_string(o) +
             " is out of range 0..7");
    m_insts[i.id].o = o;
}

void KOVA_DEVICE_BUILDER::set_logical_location(INSTANCE_REF i, int32_t x, int32_t y, int32_t z) {
    inst(i);
    m_insts[i.id].loc = {x, y, z};
}

void KOVA_DEVICE_BUILDER::set_inst_header(INSTANCE_REF i, const std::string& name) {
    inst(i);
    m_headers.push_back(name);
    m_insts[i.id].header = static_cast<int32_t>(m_headers.size() - 1);
}

KOVA_DEVICE_BUILDER::NET_REF KOVA_DEVICE_BUILDER::add_net(MODULE_REF m, const std::string& name) {
    require_open();
    mod(m);
    m_nets.push_back({name, m.id, {}, {}});
    m_modules[m.id].nets.push_back(static_cast<uint32_t>(m_nets.size() - 1));
    return {static_cast<uint32_t>(m_nets.size() - 1)};
}

void KOVA_DEVICE_BUILDER::connect(NET_REF n, PORT_REF p) {
    if (n.id >= m_nets.size())
        fail("unknown net #" + std::to_string(n.id));
    const PORT_D& pd = port(p);
    NET_D& nd = m_nets[n.id];
    if (pd.module != nd.module)
        fail("net " + nd.name + " of module " + m_modules[nd.module].name +
             " cannot connect port " + pd.name + " of module " + m_modules[pd.module].name);
    if (pd.net >= 0)
        fail("port " + pd.name + " of module " + m_modules[pd.module].name + " is already on net " +
             m_nets[pd.net].name);
    m_ports[p.id].net = static_cast<int32_t>(n.id);
    nd.ports.push_back(p.id);
}

void KOVA_DEVICE_BUILDER::connect(NET_REF n, INSTANCE_REF i, uint32_t port_index) {
    if (n.id >= m_nets.size())
        fail("unknown net #" + std::to_string(n.id));
    const INST_D& id = inst(i);
    NET_D& nd = m_nets[n.id];
    if (id.parent != nd.module)
        fail("net " + nd.name + " of module " + m_modules[nd.module].name +
             " cannot connect instance " + id.name + " of module " + m_modules[id.parent].name);
    if (port_index >= m_modules[id.master].ports.size())
        fail("instance " + id.name + ": port index " + std::to_string(port_index) +
             " is out of range (module " + m_modules[id.master].name + " has " +
             std::to_string(m_modules[id.master].ports.size()) + " ports)");
    for (const auto& [ii, pi] : nd.inst_ports)
        if (ii == i.id && pi == port_index)
            return;
    nd.inst_ports.emplace_back(i.id, port_index);
}

void KOVA_DEVICE_BUILDER::set_db_type(int type) {
    m_db_type = type;
}

KOVA_DEVICE_BUILDER::MODULE_REF KOVA_DEVICE_BUILDER::find_module(const std::string& name,
                                                                 int view_type) const {
    for (size_t k = 0; k < m_modules.size(); ++k)
        if (m_modules[k].name == name && m_modules[k].view == view_type)
            return {static_cast<uint32_t>(k)};
    return {};
}

KOVA_DEVICE_BUILDER::PORT_REF KOVA_DEVICE_BUILDER::port_of(MODULE_REF m, uint32_t index) const {
    const MODULE_D& d = mod(m);
    if (index >= d.ports.size())
        fail("module " + d.name + ": port index " + std::to_string(index) + " is out of range (" +
             std::to_string(d.ports.size()) + " ports)");
    return {d.ports[index]};
}

uint32_t KOVA_DEVICE_BUILDER::num_ports(MODULE_REF m) const {
    return static_cast<uint32_t>(mod(m).ports.size());
}

KOVA_DEVICE_BUILDER::MODULE_REF KOVA_DEVICE_BUILDER::master_of(INSTANCE_REF i) const {
    return {inst(i).master};
}

std::vector<uint32_t> KOVA_DEVICE_BUILDER::equivalence_groups() const {
    std::vector<uint32_t> uf(m_modules.size());
    std::iota(uf.begin(), uf.end(), 0u);
    auto find = [&](uint32_t x) {
        while (uf[x] != x)
            x = uf[x] = uf[uf[x]];
        return x;
    };
    for (auto [a, b] : m_equivalences)
        uf[find(a)] = find(b);
    std::vector<uint32_t> group_of(m_modules.size());
    std::unordered_map<uint32_t, uint32_t> root_group;
    for (uint32_t k = 0; k < m_modules.size(); ++k) {
        auto [it, inserted] = root_group.emplace(find(k), static_cast<uint32_t>(root_group.size()));
        group_of[k] = it->second;
    }
    return group_of;
}

// ---------------------------------------------------------------------------------------
// Traits

KOVA_DEVICE_BUILDER::TRAIT_D& KOVA_DEVICE_BUILDER::trait(KOVA_TRAIT_OWNER owner,
                                                         const std::string& name, int kind) {
    require_open();
    if (name.empty())
        fail("a trait needs a name");
    auto& list = m_traits[static_cast<int>(owner)];
    for (auto& [n, t] : list) {
        if (n != name)
            continue;
        if (t.kind != kind)
            fail(std::string(owner_name(owner)) + " trait " + name + " is a " + kind_name(t.kind) +
                 " trait, not a " + kind_name(kind) + " trait");
        return t;
    }
    list.emplace_back(name, TRAIT_D{kind, "", 0, {}, {}});
    return list.back().second;
}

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
    const INST_D& d = inst(i);
    if (port_index >= m_modules[d.master].ports.size())
        fail("instance " + d.name + ": port index " + std::to_string(port_index) +
             " is out of range (module " + m_modules[d.master].name + " has " +
             std::to_string(m_modules[d.master].ports.size()) + " ports)");
    // Inst-port ids are assigned at finalisation; keep (instance, port index) until then.
    trait(KOVA_TRAIT_OWNER::INST_PORT, t, KIND_STRING);
    m_inst_port_strings.push_back({i.id, port_index, t, v});
}

// ---------------------------------------------------------------------------------------
// Legacy facade

void KOVA_DEVICE_BUILDER::set_grid(uint16_t nx, uint16_t ny) {
    require_open();
    m_nx = nx;
    m_ny = ny;
}

KOVA_DEVICE_BUILDER::PATH_REF KOVA_DEVICE_BUILDER::child(PATH_REF parent, INSTANCE_REF i) {
    require_open();
    inst(i);
    if (parent.id >= m_paths.size())
        fail("unknown path #" + std::to_string(parent.id));
    uint64_t key = (static_cast<uint64_t>(parent.id) << 32) | i.id;
    auto it = m_path_index.find(key);
    if (it != m_path_index.end())
        return {it->second};
    m_paths.push_back({parent.id, i.id});
    uint32_t id = static_cast<uint32_t>(m_paths.size() - 1);
    m_path_index.emplace(key, id);
    return {id};
}

KOVA_DEVICE_BUILDER::PATH_REF KOVA_DEVICE_BUILDER::path(const std::vector<INSTANCE_REF>& insts) {
    PATH_REF p;
    for (INSTANCE_REF i : insts)
        p = child(p, i);
    return p;
}

void KOVA_DEVICE_BUILDER::set_attributes(PATH_REF p, uint16_t bcol, uint16_t brow, bool spare_row,
                                         bool unrepairable_row) {
    require_open();
    if (p.id == 0 || p.id >= m_paths.size())
        fail("attributes need the path of an instance");
    m_attributes.push_back({p.id, bcol, brow, spare_row, unrepairable_row});
}

void KOVA_DEVICE_BUILDER::set_placement_status(PATH_REF p, uint8_t status) {
    require_open();
    if (p.id == 0 || p.id >= m_paths.size())
        fail("a placement status needs the path of an instance");
    m_placement.emplace_back(p.id, status);
}

void KOVA_DEVICE_BUILDER::set_blc_extent(MODULE_REF m, uint16_t x_extent, uint16_t y_extent) {
    mod(m);
    if (x_extent == 0 || y_extent == 0)
        fail("module " + m_modules[m.id].name + ": a block extent must be at least 1 by 1");
    m_extents.push_back({m.id, {x_extent, y_extent}});
}

// ---------------------------------------------------------------------------------------
// Routing primitive

void KOVA_DEVICE_BUILDER::enable_routing_primitive() {
    m_has_primitive = true;
}

void KOVA_DEVICE_BUILDER::set_primitive_view_rank(const KOVA_VIEW_TYPE_RANK& rank) {
    enable_routing_primitive();
    m_rank = rank;
}

KOVA_DEVICE_BUILDER::WIRE_TYPE_REF KOVA_DEVICE_BUILDER::add_wire_type(const std::string& type,
                                                                      uint8_t length,
                                                                      KOVA_DIRECTION dir,
                                                                      uint8_t hipi_type) {
    require_open();
    enable_routing_primitive();
    if (dir > KOVA_DIRECTION_DONT_CARE)
        fail("wire type " + type + ": direction " + std::to_string(dir) + " is out of range 0..5");
    if (hipi_type > 3)
        fail("wire type " + type + ": HIPI type " + std::to_string(hipi_type) +
             " is out of range 0..3");
    m_wire_types.emplace_back(type, length, dir, hipi_type);
    return {static_cast<uint32_t>(m_wire_types.size() - 1)};
}

void KOVA_DEVICE_BUILDER::attach_wire_type(PORT_REF p, WIRE_TYPE_REF w) {
    port(p);
    if (w.id >= m_wire_types.size())
        fail("unknown wire type #" + std::to_string(w.id));
    for (const auto& [pp, ww] : m_wire_attach)
        if (pp == p.id)
            fail("port " + m_ports[p.id].name + " of module " +
                 m_modules[m_ports[p.id].module].name + " already has a wire type");
    m_wire_attach.emplace_back(p.id, w.id);
}

void KOVA_DEVICE_BUILDER::set_hipi_type(PORT_REF p, uint8_t hipi_type) {
    port(p);
    enable_routing_primitive();
    if (hipi_type > 3)
        fail("port " + m_ports[p.id].name + ": HIPI type " + std::to_string(hipi_type) +
             " is out of range 0..3");
    m_hipi.emplace_back(p.id, hipi_type);
}

void KOVA_DEVICE_BUILDER::set_insert_node(PORT_REF p) {
    port(p);
    enable_routing_primitive();
    m_inserts.push_back(p.id);
}

KOVA_DEVICE_BUILDER::MUX_REF KOVA_DEVICE_BUILDER::add_mux(MODULE_REF m, bool always_skip,
                                                          uint32_t flags) {
    mod(m);
    enable_routing_primitive();
    m_muxes.push_back({m.id, always_skip, flags, {}, {}});
    return {static_cast<uint32_t>(m_muxes.size() - 1)};
}

void KOVA_DEVICE_BUILDER::add_arc(MUX_REF mux, PORT_REF in, PORT_REF out) {
    if (mux.id >= m_muxes.size())
        fail("unknown mux #" + std::to_string(mux.id));
    const PORT_D& a = port(in);
    const PORT_D& b = port(out);
    MUX_D& md = m_muxes[mux.id];
    if (a.module != md.module || b.module != md.module)
        fail("an arc of a mux of module " + m_modules[md.module].name +
             " must join two ports of that module (got " + a.name + " and " + b.name + ")");
    md.arcs.emplace_back(in.id, out.id);
}

void KOVA_DEVICE_BUILDER::add_skip_exception(MUX_REF mux, INSTANCE_REF i) {
    if (mux.id >= m_muxes.size())
        fail("unknown mux #" + std::to_string(mux.id));
    inst(i);
    m_muxes[mux.id].exceptions.push_back(i.id);
}

void KOVA_DEVICE_BUILDER::set_skip_path_pattern(const std::string& pattern) {
    enable_routing_primitive();
    m_skip_pattern = pattern;
}

// ---------------------------------------------------------------------------------------
// Builder graph

KOVA_DEVICE_BUILDER::NODE_REF KOVA_DEVICE_BUILDER::add_node(PATH_REF p, uint32_t port_index,
                                                            uint8_t flags) {
    require_open();
    if (p.id == 0 || p.id >= m_paths.size())
        fail("a graph node needs the path of an instance");
    const INST_D& d = m_insts[m_paths[p.id].inst];
    if (port_index >= m_modules[d.master].ports.size())
        fail("graph node on instance " + d.name + ": port index " + std::to_string(port_index) +
             " is out of range (module " + m_modules[d.master].name + " has " +
             std::to_string(m_modules[d.master].ports.size()) + " ports)");
    if (m_nodes.size() >= 0xFFFFFFF0u)
        fail("too many graph nodes");
    m_nodes.push_back({p.id, port_index, flags});
    return {static_cast<uint32_t>(m_nodes.size() - 1)};
}

void KOVA_DEVICE_BUILDER::add_edge(NODE_REF from, NODE_REF to, bool real) {
    if (from.id >= m_nodes.size() || to.id >= m_nodes.size())
        fail("an edge joins unknown node #" + std::to_string(std::max(from.id, to.id)));
    m_edges.push_back({from.id, to.id, real});
}

void KOVA_DEVICE_BUILDER::reserve_nodes(size_t nodes, size_t edges) {
    m_nodes.reserve(nodes);
    m_edges.reserve(edges);
}

// ---------------------------------------------------------------------------------------
// Finalisation

KOVA_DEVICE KOVA_DEVICE_BUILDER::finalize() {
    require_open();
    m_finalized = true;
    KOVA_DEVICE dev;
    dev.db = std::make_unique<KOVA_DB>();
    KOVA_DB& db = *dev.db;

    // Equivalence groups, numbered by first member in creation order.
    const std::vector<uint32_t> group_of = equivalence_groups();
    {
        uint32_t num_groups = 0;
        for (uint32_t g : group_of)
            num_groups = std::max(num_groups, g + 1);
        db.m_groups.assign(num_groups, {});
        db.m_group_traits.assign(num_groups, 0);
    }

    // Instance cycles, on the graph of groups (walks descend through every view).
    {
        std::vector<std::vector<uint32_t>> succ(db.m_groups.size());
        for (const INST_D& d : m_insts)
            succ[group_of[d.parent]].push_back(group_of[d.master]);
        std::vector<uint8_t> color(succ.size(), 0);
        for (uint32_t s = 0; s < succ.size(); ++s) {
            if (color[s])
                continue;
            std::vector<std::pair<uint32_t, size_t>> st{{s, 0}};
            color[s] = 1;
            while (!st.empty()) {
                auto& [g, k] = st.back();
                if (k == succ[g].size()) {
                    color[g] = 2;
                    st.pop_back();
                    continue;
                }
                uint32_t nx = succ[g][k++];
                if (color[nx] == 1) {
                    std::string name;
                    for (uint32_t m = 0; m < m_modules.size(); ++m)
                        if (group_of[m] == nx) {
                            name = m_modules[m].name;
                            break;
                        }
                    fail("module " + name +
                         " instantiates itself (directly, through other modules or through an "
                         "equivalent view)");
                }
                if (!color[nx]) {
                    color[nx] = 1;
                    st.push_back({nx, 0});
                }
            }
        }
    }

    // Netlist objects, allocated once in creation order.
    db.m_modules.resize(m_modules.size());
    db.m_ports.resize(m_ports.size());
    db.m_instances.resize(m_insts.size());
    db.m_nets.resize(m_nets.size());
    size_t num_inst_ports = 0;
    for (const INST_D& d : m_insts)
        num_inst_ports += m_modules[d.master].ports.size();
    db.m_inst_ports.resize(num_inst_ports);
    db.m_headers.reserve(m_headers.size());
    for (const auto& h : m_headers)
        db.m_headers.push_back({h});

    for (uint32_t k = 0; k < m_modules.size(); ++k) {
        const MODULE_D& d = m_modules[k];
        KOVA_MODULE& m = db.m_modules[k];
        m.m_db = &db;
        m.m_id = k;
        m.m_view_type = d.view;
        m.m_traits = d.traits;
        m.m_defined = d.defined;
        m.m_group = group_of[k];
        m.m_name = d.name;
        db.m_groups[m.m_group].push_back(&m);
        db.m_group_traits[m.m_group] |= d.traits;
        db.m_module_ptrs.push_back(&m);
        if (d.defined)
            db.m_defined_module_ptrs.push_back(&m);
    }
    for (uint32_t k = 0; k < m_ports.size(); ++k) {
        const PORT_D& d = m_ports[k];
        KOVA_PORT& p = db.m_ports[k];
        p.m_db = &db;
        p.m_id = k;
        p.m_index = d.index;
        p.m_dir = d.dir;
        p.m_blc_re_index = d.re_index;
        p.m_parent = &db.m_modules[d.module];
        p.m_name = d.name;
        p.m_parent->m_ports.push_back(&p);
    }
    uint32_t next_ip = 0;
    for (uint32_t k = 0; k < m_insts.size(); ++k) {
        const INST_D& d = m_insts[k];
        KOVA_INSTANCE& i = db.m_instances[k];
        i.m_db = &db;
        i.m_id = k;
        i.m_orientation = d.o;
        i.m_module = &db.m_modules[d.master];
        i.m_parent = &db.m_modules[d.parent];
        i.m_location = d.loc;
        i.m_header = d.header >= 0 ? &db.m_headers[d.header] : nullptr;
        i.m_name = d.name;
        i.m_inst_ports = db.m_inst_ports.data() + next_ip;
        i.m_num_inst_ports = static_cast<uint32_t>(m_modules[d.master].ports.size());
        for (uint32_t pi = 0; pi < i.m_num_inst_ports; ++pi) {
            KOVA_INST_PORT& ip = db.m_inst_ports[next_ip];
            ip.m_db = &db;
            ip.m_id = next_ip;
            ip.m_inst = &i;
            ip.m_port = i.m_module->m_ports[pi];
            ++next_ip;
        }
        i.m_parent->m_instances.push_back(&i);
    }
    for (uint32_t k = 0; k < m_nets.size(); ++k) {
        const NET_D& d = m_nets[k];
        KOVA_NET& n = db.m_nets[k];
        n.m_id = k;
        n.m_parent = &db.m_modules[d.module];
        n.m_name = d.name;
        n.m_parent->m_nets.push_back(&n);
        for (uint32_t p : d.ports) {
            n.m_ports.push_back(&db.m_ports[p]);
            db.m_ports[p].m_net = &n;
        }
        for (auto [ii, pi] : d.inst_ports) {
            KOVA_INST_PORT* ip = db.m_instances[ii].get_inst_port_by_index(pi);
            if (ip->m_net && ip->m_net != &n)
                fail("inst port " + ip->get_name() + " of module " + m_modules[d.module].name +
                     " is on two nets: " + ip->m_net->get_name() + " and " + d.name);
            ip->m_net = &n;
            n.m_inst_ports.push_back(ip);
        }
    }
    for (uint32_t t : m_tops)
        db.m_top_modules[m_modules[t].view] = &db.m_modules[t];
    db.m_db_type = m_db_type;

    // Traits.
    for (int owner = 0; owner < 4; ++owner) {
        auto o = static_cast<KOVA_TRAIT_OWNER>(owner);
        for (auto& [name, t] : m_traits[owner]) {
            if (t.kind == KIND_BOOL) {
                auto* tr =
                    db.find_or_create_trait<KOVA_BOOL_TRAIT>(o, name, t.dflt_i != 0, "", "", "");
                for (auto [id, v] : t.i)
                    tr->set(id, v ? 1 : 0);
            } else if (t.kind == KIND_INT) {
                auto* tr = db.find_or_create_trait<KOVA_INT_TRAIT>(o, name, t.dflt_i, "", "", "");
                for (auto [id, v] : t.i)
                    tr->set(id, v);
            } else {
                auto* tr =
                    db.find_or_create_trait<KOVA_STRING_TRAIT>(o, name, t.dflt_s, "", "", "");
                for (auto& [id, v] : t.s)
                    tr->set(id, v);
            }
        }
    }
    for (const auto& s : m_inst_port_strings) {
        auto* tr = db.find_typed_trait<KOVA_STRING_TRAIT>(KOVA_TRAIT_OWNER::INST_PORT, s.trait);
        tr->set(db.m_instances[s.inst].get_inst_port_by_index(s.port_index)->get_id(), s.value);
    }

    // Unfolded hierarchy: builder paths become occurrences, checked against the hierarchy.
    std::vector<uint32_t> occ_of(m_paths.size(), 0);
    auto path_name = [&](uint32_t p) {
        std::string s;
        for (; p; p = m_paths[p].parent)
            s = m_insts[m_paths[p].inst].name + (s.empty() ? "" : "/" + s);
        return s;
    };
    for (uint32_t p = 1; p < m_paths.size(); ++p) {
        const PATH_D& pd = m_paths[p];
        const INST_D& d = m_insts[pd.inst];
        if (pd.parent == 0) {
            bool ok = m_tops.empty();
            for (uint32_t t : m_tops)
                ok = ok || group_of[t] == group_of[d.parent];
            if (!ok)
                fail("path " + path_name(p) + ": instance " + d.name +
                     " does not lie in a top module");
        } else {
            const INST_D& up = m_insts[m_paths[pd.parent].inst];
            if (group_of[up.master] != group_of[d.parent])
                fail("path " + path_name(p) + ": instance " + d.name +
                     " does not lie in a view of module " + m_modules[up.master].name);
        }
        occ_of[p] =
            db.intern(KOVA_UNFOLDED_INSTANCE(&db, occ_of[pd.parent]), &db.m_instances[pd.inst])
                .get_occurrence();
    }

    // Legacy facade.
    KOVA_LEGACY_API& legacy = *db.m_legacy;
    legacy.m_nx = m_nx;
    legacy.m_ny = m_ny;
    legacy.m_extents.assign(m_modules.size(), {0, 0});
    for (auto& [m, e] : m_extents)
        legacy.m_extents[m] = e;
    legacy.m_attributes.reserve(m_attributes.size());
    for (const ATTR_D& a : m_attributes) {
        KOVA_DB::OCCURRENCE& o = db.occurrence_mut(occ_of[a.path]);
        if (o.attributes < 0) {
            o.attributes = static_cast<int32_t>(legacy.m_attributes.size());
            legacy.m_attributes.emplace_back();
        }
        KOVA_UNFOLDED_INSTANCE_ATTRIBUTES& attr = legacy.m_attributes[o.attributes];
        attr.m_bcol = a.bcol;
        attr.m_brow = a.brow;
        attr.m_spare_row = a.spare;
        attr.m_unrepairable_row = a.unrep;
    }
    for (auto [p, s] : m_placement)
        db.occurrence_mut(occ_of[p]).placement_status = s;
    db.compute_ip_roots();

    // Routing primitive; attachments hold for the same port index on equivalent modules.
    if (m_has_primitive) {
        db.m_urg = std::make_unique<KOVA_ROUTING::GRAPH>(&db);
        auto prim = std::make_unique<KOVA_ROUTING_PRIMITIVE>();
        prim->m_rank = m_rank;
        prim->m_skip_path_pattern = m_skip_pattern;
        for (const auto& w : m_wire_types)
            prim->m_wire_types.push_back(std::make_unique<KOVA_WIRE_TYPE>(w));
        prim->m_port_wire_type.assign(m_ports.size(), nullptr);
        prim->m_port_hipi.assign(m_ports.size(), 0);
        prim->m_port_insert.assign(m_ports.size(), 0);
        auto for_equivalent_ports = [&](uint32_t p, auto&& f) {
            KOVA_PORT* port = &db.m_ports[p];
            f(port, true);
            for (KOVA_MODULE* e : db.m_groups[port->get_parent()->m_group])
                if (e != port->get_parent())
                    if (KOVA_PORT* q = e->get_port_by_index(port->get_index()))
                        f(q, false);
        };
        for (auto [p, w] : m_wire_attach) {
            const KOVA_WIRE_TYPE* wt = prim->m_wire_types[w].get();
            prim->m_wire_type_entries.push_back({{db.m_ports[p].get_parent(), &db.m_ports[p]}, wt});
            for_equivalent_ports(p, [&](KOVA_PORT* q, bool own) {
                if (own || !prim->m_port_wire_type[q->get_id()])
                    prim->m_port_wire_type[q->get_id()] = wt;
            });
        }
        for (auto [p, h] : m_hipi)
            for_equivalent_ports(p, [&](KOVA_PORT* q, bool own) {
                if (own || !prim->m_port_hipi[q->get_id()])
                    prim->m_port_hipi[q->get_id()] = h;
            });
        for (uint32_t p : m_inserts)
            for_equivalent_ports(p,
                                 [&](KOVA_PORT* q, bool) { prim->m_port_insert[q->get_id()] = 1; });
        for (const MUX_D& md : m_muxes) {
            auto mux = std::make_unique<KOVA_ROUTING_MUX>();
            mux->m_module = &db.m_modules[md.module];
            mux->m_always_skip = md.always_skip;
            mux->m_flags = md.flags;
            for (uint32_t e : md.exceptions)
                mux->m_skip_exceptions.push_back(&db.m_instances[e]);
            for (auto [in, out] : md.arcs) {
                prim->m_arcs.push_back(std::make_unique<KOVA_ROUTING_ARC>(
                    &db.m_ports[in], &db.m_ports[out], mux.get()));
                mux->m_arcs.push_back(prim->m_arcs.back().get());
                prim->m_arc_ptrs.push_back(prim->m_arcs.back().get());
            }
            prim->m_mux_ptrs.push_back(mux.get());
            prim->m_muxes.push_back(std::move(mux));
        }
        db.m_urg->m_primitive = std::move(prim);
    }

    // Builder graph: nodes in order, edges grouped by source (stable).
    dev.graph = std::make_unique<KOVA_ROUTING_BUILDER_GRAPH>(&db);
    KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
    g.m_nodes.resize(m_nodes.size());
    std::vector<uint32_t> count(m_nodes.size() + 1, 0);
    for (const EDGE_D& e : m_edges)
        ++count[e.from + 1];
    for (size_t k = 0; k < m_nodes.size(); ++k)
        count[k + 1] += count[k];
    for (size_t k = 0; k < m_nodes.size(); ++k) {
        const NODE_D& nd = m_nodes[k];
        KOVA_ROUTING_BUILDER_NODE& n = g.m_nodes[k];
        n.m_graph = &g;
        n.m_occ = occ_of[nd.path];
        n.m_inst_port = db.m_instances[m_paths[nd.path].inst].get_inst_port_by_index(nd.port_index);
        n.m_flags = nd.flags;
        n.m_first_edge = count[k];
        n.m_num_edges = count[k + 1] - count[k];
    }
    g.m_edges.resize(m_edges.size());
    std::vector<uint32_t> pos(count.begin(), count.end() - 1);
    for (const EDGE_D& e : m_edges) {
        g.m_edges[pos[e.from]++] = {e.to, e.real ? 1u : 0u};
        if (e.real)
            ++g.m_nodes[e.from].m_num_real_edges;
    }
    std::vector<NODE_D>().swap(m_nodes);
    std::vector<EDGE_D>().swap(m_edges);
    return dev;
}
