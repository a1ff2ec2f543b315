// In-memory device model: database, netlist, unfolded hierarchy, traits, legacy facade,
// builder graph and routing template graph (URG) with its routing primitive.
//
// Decisions (the contract every caller may rely on):
// - Build, then freeze. A database is filled by the device builder (devices/) and finalised;
//   afterwards the netlist is read-only. What stays writable: trait values and trait creation,
//   the legacy facade's device-element registration and BLC lookup, the legacy fields of
//   builder-graph nodes, and the URG's node table (`KOVA_ROUTING::GRAPH::build_from`).
//   Read-only queries may run on any number of threads at once.
// - Ownership. The database owns every netlist object in contiguous arrays allocated once, in
//   creation order: pointers stay valid for the database's life and address order equals
//   creation order. Iteration is always in creation order.
// - Views. Every module has a view type (a small int). Modules declared equivalent form one
//   equivalence group. `get_equivalent_modules(v)` lists the other members of the group with
//   view type v (never the module itself), in creation order; `get_unique_equivalent_module(v)`
//   is the single such member or null; `find_view(v)` is the module itself when its view type
//   is v, else the first member of view type v, else null.
// - `KOVA_VIEW_TYPE_RANK::find_view(m)` answers the first view of the rank in which m's group
//   has a module; when the group has none of them, m itself. Every "module of an unfolded
//   instance in a rank" uses this resolution.
// - Unfolded hierarchy. An unfolded instance is an interned path of instances from the top
//   (occurrence). The handle is (database, occurrence index): O(1) copy, equality and hash.
//   Occurrence 0 is the top itself and is the empty unfolded instance. Parent and IP root are
//   stored per occurrence; interning new occurrences is thread-safe. An instance is an IP root
//   when its master module's equivalence group has module trait 5; the IP root of an unfolded
//   instance is the outermost IP-root occurrence on its path, itself included.
// - Unfolded modules are (occurrence, module); unfolded ports, inst ports and nets add the
//   netlist object. Empty when the object is null.
// - Trait values: a trait belongs to one owner kind (module, instance, port, inst port).
//   `get_value` of a null trait answers the value-initialised default (false, 0, ""). Int and
//   bool values are dense per owner; string values are sparse.
// - Names use `KOVA_NAME_STYLE` (default: "/" between hierarchy levels, ":" before a port).
//   Instance, port and net names are local; an inst port is "inst:port"; unfolded names are the
//   full instance path from the top.
#pragma once

#include <boost/range/iterator_range.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class KOVA_DB;
class KOVA_MODULE;
class KOVA_INSTANCE;
class KOVA_PORT;
class KOVA_INST_PORT;
class KOVA_NET;
class KOVA_LEGACY_API;
class KOVA_ROUTING_BUILDER_GRAPH;
class KOVA_ROUTING_BUILDER_NODE;
class KOVA_ROUTING_PRIMITIVE;
class KOVA_DEVICE_BUILDER;
namespace KOVA_ROUTING {
class GRAPH;
}

// ---------------------------------------------------------------------------------------
// Small shared types

template <class TAG, class T> struct KOVA_ID {
    T m_value;
    constexpr KOVA_ID() : m_value(static_cast<T>(~T(0))) {}
    constexpr KOVA_ID(T v) : m_value(v) {}
    constexpr operator T() const { return m_value; }
    constexpr T get_value() const { return m_value; }
};
template <class TAG, class T> struct std::hash<KOVA_ID<TAG, T>> {
    size_t operator()(const KOVA_ID<TAG, T>& id) const { return std::hash<T>()(id.m_value); }
};

namespace KOVA_LEGACY {
struct DEV_ELEMENT;
struct PLACE_DEV_ELEMENT;
using DEV_ELEMENT_ID = KOVA_ID<DEV_ELEMENT, unsigned short>;
using PLACE_DEV_ELEMENT_ID = KOVA_ID<PLACE_DEV_ELEMENT, unsigned short>;
constexpr DEV_ELEMENT_ID ILLEGAL_DEV_ELEMENT_ID{0xFFFF};
constexpr PLACE_DEV_ELEMENT_ID ILLEGAL_PLACE_DEV_ELEMENT_ID{0xFFFF};
constexpr uint16_t ILLEGAL_INDEX = 0xFFFF;
constexpr uint16_t ILLEGAL_COORD = 0xFFFF;
constexpr uint16_t ILLEGAL_Z_TYPE = 0xFFFF;
} // namespace KOVA_LEGACY

// Routing directions. Up: towards larger rows; right: towards larger columns.
enum KOVA_DIRECTION : uint8_t {
    KOVA_DIRECTION_NONE = 0,
    KOVA_DIRECTION_UP = 1,
    KOVA_DIRECTION_DOWN = 2,
    KOVA_DIRECTION_LEFT = 3,
    KOVA_DIRECTION_RIGHT = 4,
    KOVA_DIRECTION_DONT_CARE = 5,
};
// 'U', 'D', 'L', 'R' and 'X' (dont_care); any other character gives KOVA_DIRECTION_NONE.
KOVA_DIRECTION kova_get_direction_by_char(char c);
// "none", "up", "down", "left", "right", "dont_care".
const char* kova_get_name_of_direction(KOVA_DIRECTION d);
// "view0" ... ; view type 2 is "block", 4 "netlist".
std::string kova_get_name_of_view_type(int view_type);

// View types by number, as the device model numbers them.
struct KOVA_VIEW_TYPE {
    enum VALUE : int { PRIMITIVE = 0, TIMING = 1, BLOCK = 2, PHYSICAL = 3, NETLIST = 4, MAX = 31 };
};

// Instance orientations. 0 and 1 keep left and right; 4 and 5 mirror them.
struct KOVA_ORIENTATION {
    enum VALUE : uint8_t { N = 0, FS = 1, E = 2, FE = 3, FN = 4, S = 5, W = 6, FW = 7 };
};

enum class KOVA_PORT_DIRECTION : uint8_t { INPUT, OUTPUT, BIDIR };

struct KOVA_NAME_STYLE {
    char hierarchy_separator = '/';
    char port_separator = ':';
};

struct KOVA_BLC_LOCATION {
    int32_t x = -1, y = -1, z = -1; // -1: none
};

// Marks an instance that carries an instance header (a black-boxed sub-design).
struct KOVA_INST_HEADER {
    std::string name;
};

// Iterator over a contiguous array of T that yields T*.
template <class T> class KOVA_PTR_ITER {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T**;
    using reference = T*;
    KOVA_PTR_ITER() = default;
    explicit KOVA_PTR_ITER(T* p) : m_p(p) {}
    T* operator*() const { return m_p; }
    KOVA_PTR_ITER& operator++() {
        ++m_p;
        return *this;
    }
    KOVA_PTR_ITER operator++(int) {
        auto c = *this;
        ++m_p;
        return c;
    }
    KOVA_PTR_ITER& operator--() {
        --m_p;
        return *this;
    }
    KOVA_PTR_ITER& operator+=(difference_type n) {
        m_p += n;
        return *this;
    }
    KOVA_PTR_ITER operator+(difference_type n) const { return KOVA_PTR_ITER(m_p + n); }
    difference_type operator-(const KOVA_PTR_ITER& o) const { return m_p - o.m_p; }
    T* operator[](difference_type n) const { return m_p + n; }
    bool operator==(const KOVA_PTR_ITER& o) const { return m_p == o.m_p; }
    bool operator!=(const KOVA_PTR_ITER& o) const { return m_p != o.m_p; }
    bool operator<(const KOVA_PTR_ITER& o) const { return m_p < o.m_p; }

  private:
    T* m_p = nullptr;
};

template <class T> using KOVA_PTR_RANGE = boost::iterator_range<T* const*>;

// ---------------------------------------------------------------------------------------
// Traits

enum class KOVA_TRAIT_OWNER : uint8_t { MODULE, INSTANCE, PORT, INST_PORT };

class KOVA_TRAIT {
  public:
    virtual ~KOVA_TRAIT() = default;
    const std::string& get_name() const { return m_name; }
    KOVA_TRAIT_OWNER get_owner_kind() const { return m_owner; }
    const std::string& get_description(int k) const { return m_desc[k]; }

  protected:
    KOVA_TRAIT(std::string name, KOVA_TRAIT_OWNER owner)
        : m_name(std::move(name)), m_owner(owner) {}
    friend class KOVA_DB;
    std::string m_name;
    KOVA_TRAIT_OWNER m_owner;
    std::array<std::string, 3> m_desc;
};

template <class T> class KOVA_DENSE_TRAIT : public KOVA_TRAIT {
  public:
    T get(uint32_t owner_id) const {
        return owner_id < m_values.size() ? m_values[owner_id] : m_default;
    }
    void set(uint32_t owner_id, T v) {
        if (owner_id >= m_values.size())
            m_values.resize(owner_id + 1, m_default);
        m_values[owner_id] = v;
    }
    T get_default() const { return m_default; }

  protected:
    KOVA_DENSE_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, T dflt)
        : KOVA_TRAIT(std::move(name), owner), m_default(dflt) {}
    T m_default;
    std::vector<T> m_values;
};

class KOVA_BOOL_TRAIT : public KOVA_DENSE_TRAIT<uint8_t> {
  public:
    KOVA_BOOL_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, bool dflt)
        : KOVA_DENSE_TRAIT(std::move(name), owner, dflt ? 1 : 0) {}
};

class KOVA_INT_TRAIT : public KOVA_DENSE_TRAIT<int32_t> {
  public:
    KOVA_INT_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, int32_t dflt)
        : KOVA_DENSE_TRAIT(std::move(name), owner, dflt) {}
};

class KOVA_STRING_TRAIT : public KOVA_TRAIT {
  public:
    KOVA_STRING_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, std::string dflt)
        : KOVA_TRAIT(std::move(name), owner), m_default(std::move(dflt)) {}
    const std::string& get(uint32_t owner_id) const {
        auto it = m_values.find(owner_id);
        return it == m_values.end() ? m_default : it->second;
    }
    void set(uint32_t owner_id, std::string v) { m_values[owner_id] = std::move(v); }
    const std::string& get_default() const { return m_default; }

  private:
    std::string m_default;
    std::unordered_map<uint32_t, std::string> m_values;
};

// Typed trait access shared by the four netlist object kinds.
template <KOVA_TRAIT_OWNER OWNER> class KOVA_TRAIT_OWNER_MIXIN {
  public:
    static KOVA_STRING_TRAIT* find_string_trait(const KOVA_DB* db, const std::string& name);
    static KOVA_INT_TRAIT* find_int_trait(const KOVA_DB* db, const std::string& name);
    static KOVA_BOOL_TRAIT* find_bool_trait(const KOVA_DB* db, const std::string& name);
    static KOVA_STRING_TRAIT* find_or_create_string_trait(KOVA_DB* db, const std::string& name,
                                                          const std::string& dflt,
                                                          const std::string& d1 = "",
                                                          const std::string& d2 = "",
                                                          const std::string& d3 = "");
    static KOVA_INT_TRAIT* find_or_create_int_trait(KOVA_DB* db, const std::string& name,
                                                    int32_t dflt, const std::string& d1 = "",
                                                    const std::string& d2 = "",
                                                    const std::string& d3 = "");
    static KOVA_BOOL_TRAIT* find_or_create_bool_trait(KOVA_DB* db, const std::string& name,
                                                      bool dflt, const std::string& d1 = "",
                                                      const std::string& d2 = "",
                                                      const std::string& d3 = "");
};

// ---------------------------------------------------------------------------------------
// Netlist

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
    friend class KOVA_DB;
    friend class KOVA_DEVICE_BUILDER;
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
    friend class KOVA_DB;
    friend class KOVA_DEVICE_BUILDER;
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
    friend class KOVA_DB;
    friend class KOVA_DEVICE_BUILDER;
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
    friend class KOVA_DB;
    friend class KOVA_DEVICE_BUILDER;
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
    friend class KOVA_DB;
    friend class KOVA_DEVICE_BUILDER;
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

// ---------------------------------------------------------------------------------------
// Legacy facade

class KOVA_UNFOLDED_INSTANCE_ATTRIBUTES {
  public:
    uint16_t get_bcol() const { return m_bcol; }
    uint16_t get_brow() const { return m_brow; }
    bool is_spare_row() const { return m_spare_row; }
    bool is_unrepairable_row() const { return m_unrepairable_row; }

  private:
    friend class KOVA_DEVICE_BUILDER;
    uint16_t m_bcol = 0;
    uint16_t m_brow = 0;
    bool m_spare_row = false;
    bool m_unrepairable_row = false;
};

// Place device elements of the blocks: `init` gives every block module (view type 2, without
// module trait 0) an identifier, one per distinct module name, in module order.
class KOVA_LEGACY_BLC_LOOKUP {
  public:
    void init(const KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH* graph);
    bool is_initialized() const { return m_initialized; }
    // 0xFFFF for a module that is no block (or before `init`).
    KOVA_LEGACY::PLACE_DEV_ELEMENT_ID get_dev_element_id(const KOVA_MODULE* module) const;
    KOVA_LEGACY::PLACE_DEV_ELEMENT_ID get_num_blc_block_dev_element_id() const {
        return static_cast<unsigned short>(m_names.size());
    }
    const std::string& get_name_for_dev_element_id(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID id) const;

  private:
    bool m_initialized = false;
    std::vector<unsigned short> m_by_module; // module id -> place id
    std::vector<std::string> m_names;
};

class KOVA_LEGACY_API {
  public:
    // Grid size; orientations 2, 3, 6 and 7 (quarter turns) swap columns and rows.
    uint16_t get_nx(KOVA_ORIENTATION::VALUE o) const;
    uint16_t get_ny(KOVA_ORIENTATION::VALUE o) const;
    // Null when the unfolded instance has no legacy attributes.
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* get_attributes(const KOVA_UNFOLDED_INSTANCE& u) const;
    // Footprint of a block module in legacy columns and rows; 1 by 1 unless declared.
    void get_blc_xy_extent(const KOVA_MODULE* module, uint16_t& x_extent, uint16_t& y_extent) const;

    // Device-element registration. A name registered twice keeps its first identifier.
    void clear_dev_elements();
    KOVA_LEGACY::DEV_ELEMENT_ID register_dev_element_type(const char* name);
    KOVA_LEGACY::DEV_ELEMENT_ID get_num_dev_element_id() const {
        return static_cast<unsigned short>(m_dev_element_names.size());
    }
    const std::string& get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) const;
    KOVA_LEGACY::DEV_ELEMENT_ID find_dev_element_id(const std::string& name) const;
    // Derives the hierarchy of the registered names: a name that is another registered name
    // followed by decimal digits (an alternate type) has that name as its parent; every other
    // name is its own parent.
    void setup_hierarchical_dev_element_ids();
    KOVA_LEGACY::DEV_ELEMENT_ID get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) const;
    bool has_hierarchical_dev_element_ids() const { return m_hierarchy_ready; }

    KOVA_LEGACY_BLC_LOOKUP* get_blc_lookup() { return &m_blc_lookup; }
    const KOVA_LEGACY_BLC_LOOKUP* get_blc_lookup() const { return &m_blc_lookup; }

  private:
    friend class KOVA_DB;
    friend class KOVA_DEVICE_BUILDER;
    const KOVA_DB* m_db = nullptr;
    uint16_t m_nx = 0, m_ny = 0;
    std::vector<KOVA_UNFOLDED_INSTANCE_ATTRIBUTES> m_attributes;
    std::vector<std::pair<uint16_t, uint16_t>> m_extents; // by module id; (0, 0): undeclared
    std::vector<std::string> m_dev_element_names;
    std::unordered_map<std::string, unsigned short> m_dev_element_ids;
    std::vector<unsigned short> m_dev_element_parents;
    bool m_hierarchy_ready = false;
    KOVA_LEGACY_BLC_LOOKUP m_blc_lookup;
};

// ---------------------------------------------------------------------------------------
// Database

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

    // Every IP-root instance (outermost instance whose module group has trait 5), found by
    // walking the netlist top (view type 4) down through each instance's master, in
    // instance order. With `skip_inst_headers`, instances with an instance header and
    // everything below them are left out.
    const std::vector<KOVA_UNFOLDED_INSTANCE>& iter_ip_root_instances(bool skip_inst_headers) const;

    // The URG, null when the device has none.
    KOVA_ROUTING::GRAPH* get_routing_template_graph() const { return m_urg.get(); }

    // 1: a device leaf.
    int get_db_type() const { return m_db_type; }
    bool is_device_leaf() const { return m_db_type == 1; }

    // Unfolded hierarchy.
    KOVA_UNFOLDED_INSTANCE intern(const KOVA_UNFOLDED_INSTANCE& parent,
                                  const KOVA_INSTANCE* inst) const;
    // The unfolded instance named by a path of instances from the top.
    KOVA_UNFOLDED_INSTANCE intern_path(const std::vector<const KOVA_INSTANCE*>& path) const;
    size_t get_num_occurrences() const;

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

    // Occurrence record (internal layout shared with the unfolded handles).
    struct OCCURRENCE {
        uint32_t parent = 0;
        uint32_t ip_root = 0;
        uint32_t depth = 0;
        int32_t attributes = -1;
        const KOVA_INSTANCE* inst = nullptr;
        uint8_t placement_status = 0;
    };
    const OCCURRENCE& occurrence(uint32_t occ) const {
        return m_occ_chunks[occ >> OCC_CHUNK_BITS].load(
            std::memory_order_acquire)[occ & OCC_CHUNK_MASK];
    }

  private:
    friend class KOVA_DEVICE_BUILDER;
    friend class KOVA_LEGACY_API;
    friend class KOVA_MODULE;
    static constexpr uint32_t OCC_CHUNK_BITS = 16;
    static constexpr uint32_t OCC_CHUNK_MASK = (1u << OCC_CHUNK_BITS) - 1;
    static constexpr uint32_t OCC_MAX_CHUNKS = 1u << 16;

    OCCURRENCE& occurrence_mut(uint32_t occ) {
        return m_occ_chunks[occ >> OCC_CHUNK_BITS].load()[occ & OCC_CHUNK_MASK];
    }
    uint32_t intern_locked(uint32_t parent, const KOVA_INSTANCE* inst) const;
    void compute_ip_roots();

    std::vector<KOVA_MODULE> m_modules;
    std::vector<KOVA_MODULE*> m_module_ptrs;
    std::vector<KOVA_MODULE*> m_defined_module_ptrs;
    std::vector<KOVA_PORT> m_ports;
    std::vector<KOVA_INSTANCE> m_instances;
    std::vector<KOVA_INST_PORT> m_inst_ports;
    std::vector<KOVA_NET> m_nets;
    std::vector<KOVA_INST_HEADER> m_headers;
    std::vector<std::vector<KOVA_MODULE*>> m_groups;
    std::vector<uint32_t> m_group_traits;
    std::unordered_map<int, KOVA_MODULE*> m_top_modules;
    int m_db_type = 0;

    std::array<std::vector<std::unique_ptr<KOVA_TRAIT>>, 4> m_traits;

    std::unique_ptr<KOVA_LEGACY_API> m_legacy;
    std::unique_ptr<KOVA_ROUTING::GRAPH> m_urg;

    // Occurrence table: chunks never move, so reads need no lock; interning takes the mutex.
    mutable std::unique_ptr<std::atomic<OCCURRENCE*>[]> m_occ_chunks;
    mutable std::vector<std::unique_ptr<OCCURRENCE[]>> m_occ_storage;
    mutable std::atomic<uint32_t> m_num_occ{1};
    mutable std::unordered_map<uint64_t, uint32_t> m_occ_index;
    mutable std::shared_mutex m_occ_mutex;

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
    for (KOVA_MODULE* m : m_db->m_groups[m_group])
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
