// The device and netlist database. It owns every netlist object and includes the model's
// topic headers (types, traits, netlist, unfolded hierarchy, legacy facade).
#pragma once

#include "kova_db/kova_db_legacy.h"
#include "kova_db/kova_db_netlist.h"
#include "kova_db/kova_db_storage.h"
#include "kova_db/kova_db_traits.h"
#include "kova_db/kova_db_types.h"
#include "kova_db/kova_db_unfolded.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------------------
// Database

// Owns every netlist object in arrays allocated once, in creation order: pointers stay valid for
// the database's life, address order is creation order, and iteration follows it. Filled once by
// `KOVA_DB_BUILDER`, then frozen: only trait values, the legacy facade, the legacy fields of
// builder-graph nodes and the URG's node table stay writable. Reads may run on many threads.
class KOVA_DB {
  public:
    KOVA_DB();
    ~KOVA_DB();
    KOVA_DB(const KOVA_DB&) = delete;
    KOVA_DB& operator=(const KOVA_DB&) = delete;

    // Never null. The facade is writable through a read-only database.
    KOVA_LEGACY_API* get_legacy_api() const { return m_legacy.get(); }
    // Top module of a view type, null when none was declared.
    KOVA_MODULE* get_top_module(int view_type) const;
    // The top module as an unfolded module (occurrence 0); empty when none.
    KOVA_UNFOLDED_MODULE get_top_unfolded_module(int view_type) const;
    // Modules in creation order; with `defined_only`, modules that are not defined are left out.
    KOVA_PTR_RANGE<KOVA_MODULE> iter_modules(bool defined_only) const;
    KOVA_MODULE* find_module(const std::string& name, int view_type) const;
    size_t get_num_modules() const { return m_modules.size(); }
    size_t get_num_instances() const { return m_instances.size(); }
    size_t get_num_ports() const { return m_ports.size(); }
    size_t get_num_inst_ports() const { return m_inst_ports.size(); }
    size_t get_num_nets() const { return m_nets.size(); }
    KOVA_MODULE* get_module(uint32_t id) const { return m_module_ptrs[id]; }
    KOVA_INSTANCE* get_instance(uint32_t id) const {
        return const_cast<KOVA_INSTANCE*>(&m_instances[id]);
    }
    KOVA_PORT* get_port(uint32_t id) const { return const_cast<KOVA_PORT*>(&m_ports[id]); }
    KOVA_INST_PORT* get_inst_port(uint32_t id) const {
        return const_cast<KOVA_INST_PORT*>(&m_inst_ports[id]);
    }

    // Every IP-root instance (outermost instance whose module group has the IP-root trait),
    // found by walking the netlist top down through each instance's master, in instance
    // order. With `skip_inst_headers`, instances with an instance header and everything below
    // them are left out.
    const std::vector<KOVA_UNFOLDED_INSTANCE>& iter_ip_root_instances(bool skip_inst_headers) const;

    // The URG, null when the device has none.
    KOVA_ROUTING::GRAPH* get_routing_template_graph() const { return m_urg.get(); }

    // 1: a device leaf.
    int get_db_type() const { return m_db_type; }
    bool is_device_leaf() const { return m_db_type == 1; }

    // Unfolded hierarchy.
    KOVA_UNFOLDED_INSTANCE intern(const KOVA_UNFOLDED_INSTANCE& parent,
                                  const KOVA_INSTANCE* inst) const;
    // The occurrences of `count` paths, each an instance inside an interned occurrence, into
    // `occurrences`: interned as `intern` called on each in turn would intern them (the same
    // numbers, so the same handles; 0 for a null instance), with the lookups, the numbering and
    // the writes in parallel. Thread-safe, as `intern` is.
    void intern_all(const KOVA_DB_OCCURRENCE_KEY* keys, size_t count, uint32_t* occurrences) const;
    // The unfolded instance of `inst` inside `parent` when it is interned, else the empty one;
    // never interns (what many threads may ask at once without changing the table's order).
    KOVA_UNFOLDED_INSTANCE find(const KOVA_UNFOLDED_INSTANCE& parent,
                                const KOVA_INSTANCE* inst) const;
    // The unfolded instance named by a path of instances from the top.
    KOVA_UNFOLDED_INSTANCE intern_path(const std::vector<const KOVA_INSTANCE*>& path) const;
    size_t get_num_occurrences() const { return m_occurrences.size(); }
    // An occurrence's fields, the instance as a pointer.
    KOVA_DB_OCCURRENCE occurrence(uint32_t occ) const {
        const KOVA_DB_OCCURRENCE_RECORD& r = m_occurrences.get(occ);
        KOVA_DB_OCCURRENCE o;
        o.parent = r.parent;
        o.ip_root = r.ip_root;
        o.depth = r.depth();
        o.attributes = r.attributes;
        o.inst = r.inst == KOVA_DB_OCCURRENCE_RECORD::NO_INSTANCE ? nullptr : &m_instances[r.inst];
        o.placement_status = r.placement_status();
        return o;
    }
    const KOVA_DB_OCCURRENCE_RECORD& occurrence_record(uint32_t occ) const {
        return m_occurrences.get(occ);
    }
    const KOVA_DB_GROUPS& get_groups() const { return m_groups; }

    // Trait registry.
    KOVA_TRAIT* find_trait(KOVA_TRAIT_OWNER owner, const std::string& name) const;
    template <class T> T* find_typed_trait(KOVA_TRAIT_OWNER owner, const std::string& name) const {
        return dynamic_cast<T*>(find_trait(owner, name));
    }
    // Creates the trait when absent. When the name exists for this owner kind with another
    // value type, nothing is created and the answer is null, so that the caller can report
    // the clash under its own condition.
    template <class T, class D>
    T* find_or_create_trait(KOVA_TRAIT_OWNER owner, const std::string& name, const D& dflt,
                            const std::string& d1, const std::string& d2, const std::string& d3);

  private:
    friend class KOVA_DB_BUILDER;
    void compute_ip_roots();

    std::vector<KOVA_MODULE> m_modules;
    std::vector<KOVA_MODULE*> m_module_ptrs;
    std::vector<KOVA_MODULE*> m_defined_module_ptrs;
    std::vector<KOVA_PORT> m_ports;
    std::vector<KOVA_INSTANCE> m_instances;
    std::vector<KOVA_INST_PORT> m_inst_ports;
    std::vector<KOVA_NET> m_nets;
    std::vector<KOVA_INST_HEADER> m_headers;
    KOVA_DB_GROUPS m_groups;
    std::unordered_map<int, KOVA_MODULE*> m_top_modules;
    int m_db_type = 0;

    std::array<std::vector<std::unique_ptr<KOVA_TRAIT>>, 4> m_traits;

    std::unique_ptr<KOVA_LEGACY_API> m_legacy;
    std::unique_ptr<KOVA_ROUTING::GRAPH> m_urg;

    KOVA_DB_OCCURRENCE_TABLE m_occurrences;

    std::vector<KOVA_UNFOLDED_INSTANCE> m_ip_roots_all;
    std::vector<KOVA_UNFOLDED_INSTANCE> m_ip_roots_no_headers;
};

template <class T, class D>
T* KOVA_DB::find_or_create_trait(KOVA_TRAIT_OWNER owner, const std::string& name, const D& dflt,
                                 const std::string& d1, const std::string& d2,
                                 const std::string& d3) {
    if (KOVA_TRAIT* t = find_trait(owner, name))
        return dynamic_cast<T*>(t);
    auto trait = std::make_unique<T>(name, owner, dflt);
    trait->m_desc = {d1, d2, d3};
    T* raw = trait.get();
    m_traits[static_cast<int>(owner)].push_back(std::move(trait));
    return raw;
}

template <KOVA_TRAIT_OWNER O>
KOVA_STRING_TRAIT* KOVA_TRAIT_OWNER_MIXIN<O>::find_string_trait(const KOVA_DB* db,
                                                                const std::string& name) {
    return db->find_typed_trait<KOVA_STRING_TRAIT>(O, name);
}
template <KOVA_TRAIT_OWNER O>
KOVA_INT_TRAIT* KOVA_TRAIT_OWNER_MIXIN<O>::find_int_trait(const KOVA_DB* db,
                                                          const std::string& name) {
    return db->find_typed_trait<KOVA_INT_TRAIT>(O, name);
}
template <KOVA_TRAIT_OWNER O>
KOVA_BOOL_TRAIT* KOVA_TRAIT_OWNER_MIXIN<O>::find_bool_trait(const KOVA_DB* db,
                                                            const std::string& name) {
    return db->find_typed_trait<KOVA_BOOL_TRAIT>(O, name);
}
template <KOVA_TRAIT_OWNER O>
KOVA_STRING_TRAIT* KOVA_TRAIT_OWNER_MIXIN<O>::find_or_create_string_trait(
    KOVA_DB* db, const std::string& name, const std::string& dflt, const std::string& d1,
    const std::string& d2, const std::string& d3) {
    return db->find_or_create_trait<KOVA_STRING_TRAIT>(O, name, dflt, d1, d2, d3);
}
template <KOVA_TRAIT_OWNER O>
KOVA_INT_TRAIT*
KOVA_TRAIT_OWNER_MIXIN<O>::find_or_create_int_trait(KOVA_DB* db, const std::string& name,
                                                    int32_t dflt, const std::string& d1,
                                                    const std::string& d2, const std::string& d3) {
    return db->find_or_create_trait<KOVA_INT_TRAIT>(O, name, dflt, d1, d2, d3);
}
template <KOVA_TRAIT_OWNER O>
KOVA_BOOL_TRAIT*
KOVA_TRAIT_OWNER_MIXIN<O>::find_or_create_bool_trait(KOVA_DB* db, const std::string& name,
                                                     bool dflt, const std::string& d1,
                                                     const std::string& d2, const std::string& d3) {
    return db->find_or_create_trait<KOVA_BOOL_TRAIT>(O, name, dflt, d1, d2, d3);
}

// ---------------------------------------------------------------------------------------
// Inline queries of the hot paths (they read the database's tables in place).

inline KOVA_MODULE* KOVA_MODULE::find_view(int view_type) const {
    if (m_view_type == view_type)
        return const_cast<KOVA_MODULE*>(this);
    for (KOVA_MODULE* m : m_db->get_groups().get_members(m_group))
        if (m->m_view_type == view_type)
            return m;
    return nullptr;
}

inline KOVA_MODULE* KOVA_VIEW_TYPE_RANK::find_view(KOVA_MODULE* module, bool,
                                                   const KOVA_INSTANCE*) const {
    if (!module)
        return nullptr;
    for (int v : m_views)
        if (KOVA_MODULE* m = module->find_view(v))
            return m;
    return module;
}

inline KOVA_INSTANCE* KOVA_UNFOLDED_INSTANCE::get_instance() const {
    if (!m_occ)
        return nullptr;
    return const_cast<KOVA_INSTANCE*>(m_db->occurrence(m_occ).inst);
}

inline KOVA_UNFOLDED_MODULE KOVA_UNFOLDED_INSTANCE::get_parent() const {
    if (!m_occ)
        return {};
    const auto& o = m_db->occurrence(m_occ);
    return {m_db, o.parent, o.inst->get_parent()};
}

inline KOVA_UNFOLDED_INSTANCE KOVA_UNFOLDED_INSTANCE::get_ip_root_instance() const {
    if (!m_occ)
        return {};
    return {m_db, m_db->occurrence(m_occ).ip_root};
}

inline KOVA_UNFOLDED_MODULE KOVA_UNFOLDED_INSTANCE::get_module() const {
    if (!m_occ)
        return {};
    return {m_db, m_occ, m_db->occurrence(m_occ).inst->get_module()};
}

inline KOVA_UNFOLDED_MODULE KOVA_UNFOLDED_INSTANCE::get_module(int view_type) const {
    if (!m_occ)
        return {};
    return {m_db, m_occ, m_db->occurrence(m_occ).inst->get_module(view_type)};
}

inline KOVA_UNFOLDED_MODULE
KOVA_UNFOLDED_INSTANCE::get_module(const KOVA_VIEW_TYPE_RANK& rank) const {
    if (!m_occ)
        return {};
    return {m_db, m_occ, rank.find_view(m_db->occurrence(m_occ).inst->get_module())};
}

inline KOVA_UNFOLDED_PORT
KOVA_UNFOLDED_INST_PORT::get_unfolded_port(const KOVA_VIEW_TYPE_RANK& rank) const {
    if (!m_inst_port)
        return {};
    KOVA_UNFOLDED_MODULE um = m_inst.get_module(rank);
    if (um.empty())
        return {};
    return {um, um.get_module()->get_port_by_index(m_inst_port->get_port()->get_index())};
}

inline KOVA_UNFOLDED_NET KOVA_UNFOLDED_INST_PORT::get_unfolded_net() const {
    if (!m_inst_port || m_inst.empty())
        return {};
    const KOVA_DB* db = m_inst.get_db();
    return {db, db->occurrence(m_inst.get_occurrence()).parent, m_inst_port->get_net()};
}

inline KOVA_UNFOLDED_NET KOVA_UNFOLDED_PORT::get_unfolded_net() const {
    if (!m_port)
        return {};
    return {m_parent.get_db(), m_parent.get_occurrence(), m_port->get_net()};
}

inline const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES*
KOVA_LEGACY_API::get_attributes(const KOVA_UNFOLDED_INSTANCE& u) const {
    if (u.empty())
        return nullptr;
    int32_t idx = m_db->occurrence(u.get_occurrence()).attributes;
    return idx < 0 ? nullptr : &m_attributes[idx];
}
