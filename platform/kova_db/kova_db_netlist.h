// The netlist: modules (with their view types, traits and equivalence groups), ports,
// instances, inst ports and nets, and view-type ranks.
#pragma once

#include "kova_db/kova_db_traits.h"
#include "kova_db/kova_db_types.h"

#include <initializer_list>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------
// Netlist

// Every module has a view type. Modules declared equivalent form one equivalence group:
// `get_equivalent_modules(v)` lists the other members of view type v (never the module itself)
// in creation order, `get_unique_equivalent_module(v)` is the single such member or null, and
// `find_view(v)` is the module itself when its view type is v, else the first member of type v.
class KOVA_MODULE : public KOVA_TRAIT_OWNER_MIXIN<KOVA_TRAIT_OWNER::MODULE> {
  public:
    // Module traits by number: 0 not a placement block, 1 timing molecule, 5 IP root.
    enum TRAIT : uint8_t {
        TRAIT_NOT_PLACEMENT_BLOCK = 0,
        TRAIT_TIMING_MOLECULE = 1,
        TRAIT_IP_ROOT = 5,
        TRAIT_MAX = 31,
    };

    uint32_t get_id() const { return m_id; }
    KOVA_DB* get_db() const { return m_db; }
    const std::string& get_name() const { return m_name; }
    std::string get_name(const KOVA_NAME_STYLE&) const { return m_name; }
    const std::string& get_base_name() const { return m_name; }
    int get_view_type() const { return m_view_type; }
    bool has_trait(TRAIT t) const { return (m_traits >> t) & 1u; }
    bool has_trait(int t) const { return (m_traits >> t) & 1u; }
    bool is_defined() const { return m_defined; }

    size_t get_num_instances() const { return m_instances.size(); }
    KOVA_PTR_RANGE<KOVA_INSTANCE> iter_instances() const {
        return {m_instances.data(), m_instances.data() + m_instances.size()};
    }
    size_t get_num_ports() const { return m_ports.size(); }
    KOVA_PTR_RANGE<KOVA_PORT> iter_ports() const {
        return {m_ports.data(), m_ports.data() + m_ports.size()};
    }
    // Null when the index is out of range.
    KOVA_PORT* get_port_by_index(size_t index) const {
        return index < m_ports.size() ? m_ports[index] : nullptr;
    }
    KOVA_PORT* find_port(const std::string& name) const;
    KOVA_PTR_RANGE<KOVA_NET> iter_nets() const {
        return {m_nets.data(), m_nets.data() + m_nets.size()};
    }

    // Equivalence group (see the header comment).
    std::vector<KOVA_MODULE*> get_equivalent_modules(int view_type) const;
    KOVA_MODULE* get_unique_equivalent_module(int view_type) const;
    size_t get_num_equivalent_modules(int view_type) const;
    KOVA_MODULE* find_view(int view_type) const;
    // Whether some module of the group (this one included) has trait t.
    bool group_has_trait(int t) const;

    const std::string& get_value(const KOVA_STRING_TRAIT* t) const;
    int32_t get_value(const KOVA_INT_TRAIT* t) const;
    bool get_value(const KOVA_BOOL_TRAIT* t) const;
    void set_value(KOVA_STRING_TRAIT* t, const std::string& v) const;
    void set_value(KOVA_INT_TRAIT* t, int32_t v) const;
    void set_value(KOVA_BOOL_TRAIT* t, bool v) const;

  private:
    friend class KOVA_DB_BUILDER;
    KOVA_DB* m_db = nullptr;
    uint32_t m_id = 0;
    int m_view_type = 0;
    uint32_t m_traits = 0;
    bool m_defined = true;
    uint32_t m_group = 0;
    std::string m_name;
    std::vector<KOVA_PORT*> m_ports;
    std::vector<KOVA_INSTANCE*> m_instances;
    std::vector<KOVA_NET*> m_nets;
};

class KOVA_PORT : public KOVA_TRAIT_OWNER_MIXIN<KOVA_TRAIT_OWNER::PORT> {
  public:
    uint32_t get_id() const { return m_id; }
    const std::string& get_name() const { return m_name; }
    std::string get_name(const KOVA_NAME_STYLE&) const { return m_name; }
    KOVA_MODULE* get_parent() const { return m_parent; }
    size_t get_index() const { return m_index; }
    KOVA_PORT_DIRECTION get_direction() const { return m_dir; }
    bool is_input() const { return m_dir == KOVA_PORT_DIRECTION::INPUT; }
    bool is_output() const { return m_dir == KOVA_PORT_DIRECTION::OUTPUT; }
    bool is_bidir() const { return m_dir == KOVA_PORT_DIRECTION::BIDIR; }
    // The net this port connects to inside its module, or null.
    KOVA_NET* get_net() const { return m_net; }
    // Fixed legacy index of the port, negative when it has none.
    int32_t get_blc_re_index() const { return m_blc_re_index; }

    const std::string& get_value(const KOVA_STRING_TRAIT* t) const;
    int32_t get_value(const KOVA_INT_TRAIT* t) const;
    bool get_value(const KOVA_BOOL_TRAIT* t) const;

  private:
    friend class KOVA_DB_BUILDER;
    KOVA_DB* m_db = nullptr;
    uint32_t m_id = 0;
    uint32_t m_index = 0;
    KOVA_PORT_DIRECTION m_dir = KOVA_PORT_DIRECTION::INPUT;
    int32_t m_blc_re_index = -1;
    KOVA_MODULE* m_parent = nullptr;
    KOVA_NET* m_net = nullptr;
    std::string m_name;
};

class KOVA_INSTANCE : public KOVA_TRAIT_OWNER_MIXIN<KOVA_TRAIT_OWNER::INSTANCE> {
  public:
    uint32_t get_id() const { return m_id; }
    const std::string& get_name() const { return m_name; }
    std::string get_name(const KOVA_NAME_STYLE&) const { return m_name; }
    // The master module.
    KOVA_MODULE* get_module() const { return m_module; }
    // The master's view of that type (`KOVA_MODULE::find_view`), or null.
    KOVA_MODULE* get_module(int view_type) const { return m_module->find_view(view_type); }
    // The module that contains this instance.
    KOVA_MODULE* get_parent() const { return m_parent; }
    size_t get_num_inst_ports() const { return m_num_inst_ports; }
    boost::iterator_range<KOVA_PTR_ITER<KOVA_INST_PORT>> iter_inst_ports() const;
    // One inst port per port of the master, by the port's index; null out of range.
    KOVA_INST_PORT* get_inst_port_by_index(size_t index) const;
    KOVA_ORIENTATION::VALUE get_orientation() const { return m_orientation; }
    KOVA_BLC_LOCATION get_blc_logical_location() const { return m_location; }
    const KOVA_INST_HEADER* get_inst_header() const { return m_header; }

    const std::string& get_value(const KOVA_STRING_TRAIT* t) const;
    int32_t get_value(const KOVA_INT_TRAIT* t) const;
    bool get_value(const KOVA_BOOL_TRAIT* t) const;

  private:
    friend class KOVA_DB_BUILDER;
    KOVA_DB* m_db = nullptr;
    uint32_t m_id = 0;
    KOVA_ORIENTATION::VALUE m_orientation = KOVA_ORIENTATION::N;
    KOVA_MODULE* m_module = nullptr;
    KOVA_MODULE* m_parent = nullptr;
    KOVA_INST_PORT* m_inst_ports = nullptr;
    uint32_t m_num_inst_ports = 0;
    KOVA_BLC_LOCATION m_location;
    const KOVA_INST_HEADER* m_header = nullptr;
    std::string m_name;
};

class KOVA_INST_PORT : public KOVA_TRAIT_OWNER_MIXIN<KOVA_TRAIT_OWNER::INST_PORT> {
  public:
    uint32_t get_id() const { return m_id; }
    KOVA_INSTANCE* get_inst() const { return m_inst; }
    KOVA_PORT* get_port() const { return m_port; }
    // The net in the instance's parent module that this inst port connects to, or null.
    KOVA_NET* get_net() const { return m_net; }
    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;

    const std::string& get_value(const KOVA_STRING_TRAIT* t) const;
    int32_t get_value(const KOVA_INT_TRAIT* t) const;
    bool get_value(const KOVA_BOOL_TRAIT* t) const;
    void set_value(KOVA_STRING_TRAIT* t, const std::string& v) const;

  private:
    friend class KOVA_DB_BUILDER;
    KOVA_DB* m_db = nullptr;
    uint32_t m_id = 0;
    KOVA_INSTANCE* m_inst = nullptr;
    KOVA_PORT* m_port = nullptr;
    KOVA_NET* m_net = nullptr;
};

class KOVA_NET {
  public:
    uint32_t get_id() const { return m_id; }
    const std::string& get_name() const { return m_name; }
    std::string get_name(const KOVA_NAME_STYLE&) const { return m_name; }
    KOVA_MODULE* get_parent() const { return m_parent; }
    KOVA_PTR_RANGE<KOVA_PORT> iter_ports() const {
        return {m_ports.data(), m_ports.data() + m_ports.size()};
    }
    KOVA_PTR_RANGE<KOVA_INST_PORT> iter_inst_ports() const {
        return {m_inst_ports.data(), m_inst_ports.data() + m_inst_ports.size()};
    }

  private:
    friend class KOVA_DB_BUILDER;
    uint32_t m_id = 0;
    KOVA_MODULE* m_parent = nullptr;
    std::string m_name;
    std::vector<KOVA_PORT*> m_ports;
    std::vector<KOVA_INST_PORT*> m_inst_ports;
};

inline boost::iterator_range<KOVA_PTR_ITER<KOVA_INST_PORT>> KOVA_INSTANCE::iter_inst_ports() const {
    return {KOVA_PTR_ITER<KOVA_INST_PORT>(m_inst_ports),
            KOVA_PTR_ITER<KOVA_INST_PORT>(m_inst_ports + m_num_inst_ports)};
}
inline KOVA_INST_PORT* KOVA_INSTANCE::get_inst_port_by_index(size_t index) const {
    return index < m_num_inst_ports ? m_inst_ports + index : nullptr;
}

// ---------------------------------------------------------------------------------------
// View-type ranks

// View types in order of preference; a module resolves to the first view its group has.
class KOVA_VIEW_TYPE_RANK {
  public:
    KOVA_VIEW_TYPE_RANK() = default;
    KOVA_VIEW_TYPE_RANK(std::initializer_list<int> views) : m_views(views) {}
    void append(int view_type) { m_views.push_back(view_type); }
    const std::vector<int>& get_view_types() const { return m_views; }
    bool empty() const { return m_views.empty(); }
    // First view of the rank in which the module's group has a module; else the module
    // itself. `strict` and `context` are accepted for interface compatibility: the model
    // binds views per module, not per instance.
    KOVA_MODULE* find_view(KOVA_MODULE* module, bool strict = false,
                           const KOVA_INSTANCE* context = nullptr) const;
    bool operator==(const KOVA_VIEW_TYPE_RANK& o) const { return m_views == o.m_views; }

    // The rank that resolves a block's module: its block view, else its primitive view.
    static const KOVA_VIEW_TYPE_RANK& block_then_primitive();

  private:
    std::vector<int> m_views;
};
