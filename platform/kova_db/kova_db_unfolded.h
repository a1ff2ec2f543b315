// The unfolded hierarchy: handles naming one occurrence of a netlist object in the flattened
// design, and relative instance paths.
#pragma once

#include "kova_db/kova_db_netlist.h"

#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------
// Unfolded hierarchy

class KOVA_UNFOLDED_MODULE;
class KOVA_UNFOLDED_PORT;
class KOVA_UNFOLDED_INST_PORT;
class KOVA_UNFOLDED_NET;

// A sequence of instances, outermost first, each in a view of the module of the one before.
class KOVA_RELATIVE_PATH {
  public:
    KOVA_RELATIVE_PATH() = default;
    explicit KOVA_RELATIVE_PATH(std::vector<const KOVA_INSTANCE*> insts)
        : m_insts(std::move(insts)) {}
    // The stack's instances, then `last` when it is not null.
    static KOVA_RELATIVE_PATH create(const std::vector<KOVA_INSTANCE*>& stack,
                                     const KOVA_INSTANCE* last);
    bool empty() const { return m_insts.empty(); }
    size_t size() const { return m_insts.size(); }
    const std::vector<const KOVA_INSTANCE*>& get_instances() const { return m_insts; }
    auto begin() const { return m_insts.begin(); }
    auto end() const { return m_insts.end(); }
    bool operator==(const KOVA_RELATIVE_PATH& o) const { return m_insts == o.m_insts; }
    bool operator!=(const KOVA_RELATIVE_PATH& o) const { return m_insts != o.m_insts; }

  private:
    std::vector<const KOVA_INSTANCE*> m_insts;
};

// An interned path of instances from the top: the handle is (database, occurrence index), so
// copy, equality and hash are O(1); occurrence 0 is the top and the empty instance. Parent and
// IP root (the outermost IP-root occurrence on the path, itself included) are stored, not
// recomputed. Unfolded modules, ports, inst ports and nets add the netlist object.
class KOVA_UNFOLDED_INSTANCE {
  public:
    KOVA_UNFOLDED_INSTANCE() = default;
    KOVA_UNFOLDED_INSTANCE(const KOVA_DB* db, uint32_t occ)
        : m_db(occ ? db : nullptr), m_occ(occ) {}

    bool empty() const { return m_occ == 0; }
    explicit operator bool() const { return m_occ != 0; }
    uint32_t get_occurrence() const { return m_occ; }
    const KOVA_DB* get_db() const { return m_db; }

    KOVA_INSTANCE* get_instance() const;
    // The unfolded module that contains this instance.
    KOVA_UNFOLDED_MODULE get_parent() const;
    KOVA_UNFOLDED_INSTANCE get_ip_root_instance() const;
    // The instance's module: as instantiated, by a single view type, or resolved in a rank.
    KOVA_UNFOLDED_MODULE get_module() const;
    KOVA_UNFOLDED_MODULE get_module(int view_type) const;
    KOVA_UNFOLDED_MODULE get_module(const KOVA_VIEW_TYPE_RANK& rank) const;
    KOVA_UNFOLDED_INST_PORT get_unfolded_inst_port_by_index(size_t index) const;
    // 1 placed, 0 not placed.
    uint8_t get_placement_status() const;
    size_t get_depth() const;
    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;

    bool operator==(const KOVA_UNFOLDED_INSTANCE& o) const { return m_occ == o.m_occ; }
    bool operator!=(const KOVA_UNFOLDED_INSTANCE& o) const { return m_occ != o.m_occ; }
    bool operator<(const KOVA_UNFOLDED_INSTANCE& o) const { return m_occ < o.m_occ; }
    struct hash {
        size_t operator()(const KOVA_UNFOLDED_INSTANCE& u) const {
            return static_cast<size_t>(u.m_occ) * 0x9E3779B97F4A7C15ull;
        }
    };

  private:
    const KOVA_DB* m_db = nullptr;
    uint32_t m_occ = 0;
};

class KOVA_UNFOLDED_MODULE {
  public:
    KOVA_UNFOLDED_MODULE() = default;
    KOVA_UNFOLDED_MODULE(const KOVA_DB* db, uint32_t occ, KOVA_MODULE* module)
        : m_db(module ? db : nullptr), m_occ(module ? occ : 0), m_module(module) {}

    bool empty() const { return m_module == nullptr; }
    explicit operator bool() const { return m_module != nullptr; }
    KOVA_MODULE* get_module() const { return m_module; }
    uint32_t get_occurrence() const { return m_occ; }
    const KOVA_DB* get_db() const { return m_db; }
    // The unfolded instance this is the module of; empty for the top.
    KOVA_UNFOLDED_INSTANCE get_unfolded_instance() const { return {m_db, m_occ}; }
    // The unfolded child instances, in the module's instance order (interned on demand).
    std::vector<KOVA_UNFOLDED_INSTANCE> iter_instances() const;
    KOVA_UNFOLDED_INSTANCE get_unfolding_of_instance(const KOVA_INSTANCE* inst) const;
    // As `get_unfolding_of_instance` where that occurrence is interned, else the empty one.
    KOVA_UNFOLDED_INSTANCE find_unfolding_of_instance(const KOVA_INSTANCE* inst) const;
    KOVA_UNFOLDED_PORT get_unfolded_port_by_index(size_t index) const;
    // The instances from the top down to this module's instance, outermost first.
    std::vector<KOVA_INSTANCE*> get_unfolding_path() const;
    // Descends along the path; the result's module is the last instance's master.
    KOVA_UNFOLDED_MODULE operator+(const KOVA_RELATIVE_PATH& path) const;
    // The path from `ancestor` down to this module's instance; `ancestor` must lie on this
    // module's unfolding path (else the empty path).
    KOVA_RELATIVE_PATH operator-(const KOVA_UNFOLDED_MODULE& ancestor) const;
    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;

    bool operator==(const KOVA_UNFOLDED_MODULE& o) const {
        return m_occ == o.m_occ && m_module == o.m_module;
    }
    bool operator!=(const KOVA_UNFOLDED_MODULE& o) const { return !(*this == o); }
    struct hash {
        size_t operator()(const KOVA_UNFOLDED_MODULE& u) const;
    };

  private:
    const KOVA_DB* m_db = nullptr;
    uint32_t m_occ = 0;
    KOVA_MODULE* m_module = nullptr;
};

class KOVA_UNFOLDED_NET {
  public:
    KOVA_UNFOLDED_NET() = default;
    KOVA_UNFOLDED_NET(const KOVA_DB* db, uint32_t occ, KOVA_NET* net)
        : m_db(net ? db : nullptr), m_occ(net ? occ : 0), m_net(net) {}
    bool empty() const { return m_net == nullptr; }
    explicit operator bool() const { return m_net != nullptr; }
    const KOVA_DB* get_db() const { return m_db; }
    KOVA_NET* get_net() const { return m_net; }
    uint32_t get_occurrence() const { return m_occ; }
    bool operator==(const KOVA_UNFOLDED_NET& o) const {
        return m_occ == o.m_occ && m_net == o.m_net;
    }

  private:
    const KOVA_DB* m_db = nullptr;
    uint32_t m_occ = 0;
    KOVA_NET* m_net = nullptr;
};

// A port of an unfolded module, seen from inside it. Empty (no port) when the port is null.
class KOVA_UNFOLDED_PORT {
  public:
    KOVA_UNFOLDED_PORT() = default;
    KOVA_UNFOLDED_PORT(KOVA_UNFOLDED_MODULE parent, KOVA_PORT* port)
        : m_parent(port ? parent : KOVA_UNFOLDED_MODULE()), m_port(port) {}
    bool empty() const { return m_port == nullptr; }
    KOVA_PORT* get_port() const { return m_port; }
    const KOVA_UNFOLDED_MODULE& get_parent() const { return m_parent; }
    // The net inside the module, unfolded; empty when the port has none.
    KOVA_UNFOLDED_NET get_unfolded_net() const;
    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;
    bool operator==(const KOVA_UNFOLDED_PORT& o) const {
        return m_port == o.m_port && m_parent == o.m_parent;
    }
    bool operator!=(const KOVA_UNFOLDED_PORT& o) const { return !(*this == o); }
    struct hash {
        size_t operator()(const KOVA_UNFOLDED_PORT& u) const;
    };

  private:
    KOVA_UNFOLDED_MODULE m_parent;
    KOVA_PORT* m_port = nullptr;
};

// A port of an unfolded instance, seen from the module that contains the instance.
class KOVA_UNFOLDED_INST_PORT {
  public:
    KOVA_UNFOLDED_INST_PORT() = default;
    KOVA_UNFOLDED_INST_PORT(KOVA_UNFOLDED_INSTANCE inst, KOVA_INST_PORT* ip)
        : m_inst(ip ? inst : KOVA_UNFOLDED_INSTANCE()), m_inst_port(ip) {}
    bool empty() const { return m_inst_port == nullptr; }
    KOVA_INST_PORT* get_inst_port() const { return m_inst_port; }
    const KOVA_UNFOLDED_INSTANCE& get_unfolded_instance() const { return m_inst; }
    // The port with this inst port's index on the instance's module resolved in the rank.
    KOVA_UNFOLDED_PORT get_unfolded_port(const KOVA_VIEW_TYPE_RANK& rank) const;
    // The net outside the instance (in the parent unfolded module); empty when none.
    KOVA_UNFOLDED_NET get_unfolded_net() const;
    std::string get_name(const KOVA_NAME_STYLE& style = KOVA_NAME_STYLE()) const;
    bool operator==(const KOVA_UNFOLDED_INST_PORT& o) const {
        return m_inst_port == o.m_inst_port && m_inst == o.m_inst;
    }
    bool operator!=(const KOVA_UNFOLDED_INST_PORT& o) const { return !(*this == o); }
    struct hash {
        size_t operator()(const KOVA_UNFOLDED_INST_PORT& u) const {
            return (static_cast<size_t>(u.m_inst.get_occurrence()) << 32 ^
                    (u.m_inst_port ? u.m_inst_port->get_id() : 0)) *
                   0x9E3779B97F4A7C15ull;
        }
    };

  private:
    KOVA_UNFOLDED_INSTANCE m_inst;
    KOVA_INST_PORT* m_inst_port = nullptr;
};

template <> struct std::hash<KOVA_UNFOLDED_INSTANCE> : KOVA_UNFOLDED_INSTANCE::hash {};
template <> struct std::hash<KOVA_UNFOLDED_MODULE> : KOVA_UNFOLDED_MODULE::hash {};
template <> struct std::hash<KOVA_UNFOLDED_PORT> : KOVA_UNFOLDED_PORT::hash {};
template <> struct std::hash<KOVA_UNFOLDED_INST_PORT> : KOVA_UNFOLDED_INST_PORT::hash {};
