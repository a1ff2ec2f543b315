// JSON device-description reader. The document is parsed with duplicate-key detection, then
// walked in a fixed order that follows the builder's dependencies: modules, ports, module
// properties (top, equivalences, extents), instances, nets, unfolded instances, the routing
// primitive and the builder graph. Each element is checked before it reaches the builder, and
// errors the builder raises are re-thrown with the JSON path of the element being processed.
#include "devices/json/kova_device_json.h"

#include "kova_device_json_dom.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>


namespace {

using JSON = nlohmann::json;
using B = KOVA_DEVICE_BUILDER;
using KOVA_DEVICE_JSON::pointer_token;
using KOVA_DEVICE_JSON::quote_string;

// ---------------------------------------------------------------------------------------
// JSON pointers and value descriptions

std::string child(const std::string& at, const std::string& key) {
    // The key goes through pointer_token, so one path level stays one token whatever characters
    // the key holds.
    return at + "/" + pointer_token(key);
}
std::string child(const std::string& at, size_t index) {
    // The root has the empty path, so index 2 under "/modules" gives "/modules/2".
    return at + "/" + std::to_string(index);
}

// Whether an integer value is an index below n (a value built in code may be signed).
bool index_below(const JSON& j, size_t n) {
    // The library stores signed and unsigned integers apart. The unsigned case is compared as
    // uint64_t first, since a value above the int64_t maximum would turn negative if read as
    // signed. With n = 3, the value 2 passes, while 3 and -1 do not.
    if (j.is_number_unsigned())
        return j.get<uint64_t>() < n;
    return j.is_number_integer() && j.get<int64_t>() >= 0 &&
           static_cast<uint64_t>(j.get<int64_t>()) < n;
}

// A short description of a value for "expected ..., got ..." messages. Containers are never
// dumped: they may be large or deeply nested.
std::string describe(const JSON& j) {
    // Scalars are shown by value and containers only by kind, so a message about a wrong type
    // stays short even when a whole subtree stands where a number was expected.
    switch (j.type()) {
    case JSON::value_t::null:
        return "null";
    case JSON::value_t::boolean:
        return j.get<bool>() ? "true" : "false";
    case JSON::value_t::string:
        return quote_string(j.get_ref<const std::string&>());
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
        return j.dump();
    case JSON::value_t::array:
        return "an array";
    case JSON::value_t::object:
        return "an object";
    default:
        return std::string("a ") + j.type_name() + " value";
    }
}

// ---------------------------------------------------------------------------------------
// The reader

struct OBJ {
    // A reference into the document and not a copy, so the parsed document has to outlive the OBJ.
    // The path travels with it so that an error about any key can be located.
    const JSON& j;
    std::string at;
    const JSON* get(const char* key) const {
        // A null result means the key is absent. A key present with the value null gives a
        // non-null pointer, so the type checks that follow refuse it instead of taking it as
        // missing.
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }
    std::string at_key(const char* key) const { return child(at, key); }
};

// These limits are held as int64_t, which has room for the int32, uint16 and uint32 ranges, so
// integer() can take any of them as bounds without a sign conversion.
constexpr int64_t I32_MIN = std::numeric_limits<int32_t>::min();
constexpr int64_t I32_MAX = std::numeric_limits<int32_t>::max();
constexpr int64_t U16_MAX = std::numeric_limits<uint16_t>::max();
constexpr int64_t U32_MAX = std::numeric_limits<uint32_t>::max();

// The position in this list is the number cast to KOVA_ORIENTATION::VALUE, so "FS" and the integer
// 1 mean the same in a description. Reordering the names would change the orientation of the
// instances read.
const char* const ORIENTATION_NAMES[] = {"N", "FS", "E", "FE", "FN", "S", "W", "FW"};
// The position is cast to KOVA_DIRECTION, so the order has to follow that enum.
const char* const DIRECTION_NAMES[] = {"none", "up", "down", "left", "right", "dont_care"};

// The z offset of a block: the module trait the augmentation reads, and the largest value it
// takes (65535 stands for "no z").
const char* const Z_OFFSET_TRAIT = "ZOFFSET";
constexpr int64_t MAX_Z_OFFSET = 65534;
constexpr int64_t MAX_RE_INDEX = 65534;

// Walks one document and feeds one builder. Next to the builder it keeps its own tables of
// modules, instances and nets, addressed by position in order of creation, which serve to resolve
// names and to give the path of an earlier element in a message. These tables and the builder only
// grow, so a READER serves a single document.
class READER {
  public:
    // The instance limit is set before any element is added, so it is in force from the first one.
    READER(std::string source, const KOVA_DEVICE_READ_OPTIONS& options)
        : m_source(std::move(source)) {
        m_b.set_max_instances(options.max_instances);
    }

    // The order of the sections is fixed here and not by the document. Trait declarations precede
    // the modules that set traits, the grid precedes the unfolded instances whose column and row
    // are checked against it, db_type precedes the graph check that reads it, and modules precede
    // everything that names one. An absent optional section is skipped.
    KOVA_DEVICE read(const JSON& root) {
        const std::string at = "";
        expect(root, at, JSON::value_t::object, "an object");
        // This precedes the check for unknown keys, so a document of another kind or version is
        // reported as such and not by the first key it has that this reader lacks.
        check_format(root);
        OBJ o = object(root, at,
                       {"format", "version", "db_type", "grid", "trait_declarations", "modules",
                        "unfolded_instances", "routing", "graph"});
        if (const JSON* v = o.get("trait_declarations"))
            read_trait_declarations(*v, o.at_key("trait_declarations"));
        if (const JSON* v = o.get("db_type")) {
            // The range is that of int32_t, so the cast to int keeps the value.
            int t = static_cast<int>(integer(*v, o.at_key("db_type"), I32_MIN, I32_MAX));
            m_b.set_db_type(t);
            m_db_type = t;
        }
        if (const JSON* v = o.get("grid"))
            read_grid(*v, o.at_key("grid"));
        if (const JSON* v = o.get("modules"))
            read_modules(*v, o.at_key("modules"));
        if (const JSON* v = o.get("unfolded_instances"))
            read_unfolded_instances(*v, o.at_key("unfolded_instances"));
        // Placed after the modules, since it looks at their instances and equivalence groups, and
        // before routing, since a missing "routing" key is one of the things it reports.
        check_augmentable(o);
        if (const JSON* v = o.get("routing"))
            read_routing(*v, o.at_key("routing"));
        if (const JSON* v = o.get("graph"))
            read_graph(*v, o.at_key("graph"));
        // Only whole-device checks remain (instance cycles); they concern the modules.
        return guard("/modules", [&] { return m_b.finalize(); });
    }

    // Builds "source: path: message", with the empty root path shown as "/". Being noreturn, it
    // can end functions that return a value without a dummy return after it.
    [[noreturn]] void fail(const std::string& at, const std::string& what) const {
        throw KOVA_DEVICE_ERROR(m_source + ": " + (at.empty() ? "/" : at) + ": " + what);
    }

  private:
    struct MODULE_INFO {
        std::string name;
        int view;
        B::MODULE_REF ref;
        // Port name to its position in port_names. That position is also the port index given to
        // the builder's port_of and the index a description may use.
        std::unordered_map<std::string, uint32_t> port_index;
        std::vector<std::string> port_names;
        std::unordered_map<std::string, uint32_t> inst_by_name; // -> index in m_insts
        // Set only after the builder has accepted the module as a top. It selects the modules a
        // path may start in and takes part in the augmentation checks.
        bool top = false;
        bool ip_root = false; // trait number 5
    };
    // What the reader remembers of an instance: parent and master are positions in m_modules, and
    // ref is the builder's handle of the same instance.
    struct INST_INFO {
        std::string name;
        uint32_t parent, master;
        B::INSTANCE_REF ref;
        // Has one entry per port of the master, so the master's ports have to be read before the
        // instance is.
        std::vector<int32_t> port_net; // net index in m_net_at, -1: none
    };

    // Value access ----------------------------------------------------------------------

    template <class F> auto guard(const std::string& at, F&& f) -> decltype(f()) {
        // Runs a builder call and passes its result through, void included. Only KOVA_DEVICE_ERROR
        // is caught, so other exceptions leave unchanged.
        try {
            return f();
        } catch (const KOVA_DEVICE_ERROR& e) {
            fail(at, e.what());
        }
    }

    // Compares the exact stored type. The library has separate types for signed and unsigned
    // integers, which is why integer() tests its value itself and does not come through here.
    void expect(const JSON& j, const std::string& at, JSON::value_t t, const char* what) const {
        if (j.type() != t)
            fail(at, std::string("expected ") + what + ", got " + describe(j));
    }
    // An object whose keys are all in `keys`.
    OBJ object(const JSON& j, const std::string& at,
               std::initializer_list<std::string_view> keys) const {
        // Refusing unknown keys makes a misspelt optional key an error. Without this, "orientaton"
        // would be ignored and the instance would silently keep its default orientation.
        expect(j, at, JSON::value_t::object, "an object");
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (std::find(keys.begin(), keys.end(), it.key()) != keys.end())
                continue;
            // The list of allowed keys is put together only on the way to an error, so valid
            // objects cost no string building.
            std::string allowed;
            for (std::string_view k : keys)
                allowed += (allowed.empty() ? "" : ", ") + std::string(k);
            fail(child(at, it.key()),
                 "unknown key " + quote_string(it.key()) + " (allowed: " + allowed + ")");
        }
        return {j, at};
    }
    // A missing key has no path of its own, so the error points at the object that should hold it.
    const JSON& required(const OBJ& o, const char* key) const {
        const JSON* v = o.get(key);
        if (!v)
            fail(o.at, std::string("missing required key \"") + key + "\"");
        return *v;
    }
    const JSON& array(const JSON& j, const std::string& at) const {
        expect(j, at, JSON::value_t::array, "an array");
        return j;
    }
    // Returns a reference into the document, valid as long as the document is.
    const std::string& string(const JSON& j, const std::string& at) const {
        expect(j, at, JSON::value_t::string, "a string");
        return j.get_ref<const std::string&>();
    }
    std::string nonempty_string(const JSON& j, const std::string& at) const {
        const std::string& s = string(j, at);
        if (s.empty())
            fail(at, "expected a non-empty string");
        return s;
    }
    bool boolean(const JSON& j, const std::string& at) const {
        expect(j, at, JSON::value_t::boolean, "true or false");
        return j.get<bool>();
    }
    // Checks type and range together and returns a value that callers can cast to the narrower
    // type whose limits they passed. A number written 3.0 is a float to the library and is
    // refused.
    int64_t integer(const JSON& j, const std::string& at, int64_t lo, int64_t hi) const {
        if (!j.is_number_integer())
            fail(at, "expected an integer, got " + describe(j));
        bool in_range;
        if (j.is_number_unsigned()) {
            uint64_t v = j.get<uint64_t>();
            // A negative hi cast to unsigned would become huge, so it is ruled out first. A lower
            // bound of zero or less holds for any unsigned value and needs no comparison. For the
            // range 0..65534, 65534 passes and 65535 does not.
            in_range = hi >= 0 && v <= static_cast<uint64_t>(hi) &&
                       (lo <= 0 || v >= static_cast<uint64_t>(lo));
        } else {
            // A value parsed as negative is stored signed and comes here: -1 fails for the range
            // 0..65534 and passes for I32_MIN..65534.
            int64_t v = j.get<int64_t>();
            in_range = v >= lo && v <= hi;
        }
        if (!in_range)
            fail(at, "value " + j.dump() + " is out of range " + std::to_string(lo) + ".." +
                         std::to_string(hi));
        return j.get<int64_t>();
    }
    // One of `names` (as a string), giving its position.
    template <size_t N>
    int choice(const JSON& j, const std::string& at, const char* const (&names)[N]) const {
        // The match is exact, including case. A value that is not a string falls through to the
        // same message, which lists the accepted names.
        if (j.is_string())
            for (size_t k = 0; k < N; ++k)
                if (j.get_ref<const std::string&>() == names[k])
                    return static_cast<int>(k);
        std::string list;
        for (size_t k = 0; k < N; ++k)
            list += (k ? ", " : "") + std::string(names[k]);
        fail(at, "expected one of " + list + ", got " + describe(j));
    }
    // The default applies only when the key is absent. A null or a number under the key is an
    // error.
    bool opt_bool(const OBJ& o, const char* key, bool dflt) const {
        const JSON* v = o.get(key);
        return v ? boolean(*v, o.at_key(key)) : dflt;
    }
    int64_t opt_int(const OBJ& o, const char* key, int64_t lo, int64_t hi, int64_t dflt) const {
        const JSON* v = o.get(key);
        return v ? integer(*v, o.at_key(key), lo, hi) : dflt;
    }
    // A missing key is reported at the object, a wrong type or range at the key itself.
    int64_t req_int(const OBJ& o, const char* key, int64_t lo, int64_t hi) const {
        return integer(required(o, key), o.at_key(key), lo, hi);
    }

    // Top level -------------------------------------------------------------------------

    void check_format(const JSON& root) const {
        // The OBJ is built directly and not through object(), which would already refuse unknown
        // keys before the format and version have been looked at.
        OBJ o{root, ""};
        const std::string version_note =
            " (this reader reads version " + std::to_string(KOVA_DEVICE_FORMAT_VERSION) + ")";
        const JSON* f = o.get("format");
        if (!f)
            fail("", "missing required key \"format\" (a device description has \"format\": "
                     "\"kova-device\")");
        if (!f->is_string() || f->get_ref<const std::string&>() != "kova-device")
            fail("/format", "expected \"kova-device\", got " + describe(*f) +
                                ": this is not a device description");
        const JSON* v = o.get("version");
        if (!v)
            fail("", "missing required key \"version\"" + version_note);
        // The value has to be an integer, so a float is refused even when it equals the supported
        // version.
        if (!v->is_number_integer() || v->get<int64_t>() != KOVA_DEVICE_FORMAT_VERSION)
            fail("/version", "unsupported format version " + describe(*v) + version_note);
    }

    void read_trait_declarations(const JSON& j, const std::string& at) {
        // The position is cast to KOVA_TRAIT_OWNER, so the order here has to follow that enum.
        static const char* const OWNERS[] = {"module", "instance", "port", "inst_port"};
        // The positions 0, 1 and 2 are what the tests of kind below rely on.
        static const char* const KINDS[] = {"bool", "int", "string"};
        // array() sits in the loop condition, so the type is checked before the first element is
        // touched, even when the list is empty. The other lists of this reader that use this form
        // depend on the same order.
        for (size_t k = 0; k < array(j, at).size(); ++k) {
            OBJ o = object(j[k], child(at, k), {"owner", "name", "type", "default"});
            auto owner = static_cast<KOVA_TRAIT_OWNER>(
                choice(required(o, "owner"), o.at_key("owner"), OWNERS));
            std::string name = nonempty_string(required(o, "name"), o.at_key("name"));
            int kind = choice(required(o, "type"), o.at_key("type"), KINDS);
            const JSON* d = o.get("default");
            const std::string dat = o.at_key("default");
            // The z offset trait gets extra treatment. Only an int trait owned by modules counts
            // as its declaration, and its default is held to 0..65534, which is narrower than the
            // int32 range of other int traits.
            if (name == Z_OFFSET_TRAIT) {
                if (owner == KOVA_TRAIT_OWNER::MODULE && kind == 1) {
                    m_z_offset_declared = true;
                    if (d)
                        integer(*d, dat, 0, MAX_Z_OFFSET);
                }
                // This flag does not satisfy the check for a z offset. It only adds a hint to the
                // message of check_augmentable.
                if (owner == KOVA_TRAIT_OWNER::INSTANCE)
                    m_z_offset_on_instances = true;
            }
            guard(o.at, [&] {
                if (kind == 0)
                    m_b.declare_bool_trait(owner, name, d ? boolean(*d, dat) : false);
                else if (kind == 1)
                    m_b.declare_int_trait(
                        owner, name,
                        d ? static_cast<int32_t>(integer(*d, dat, I32_MIN, I32_MAX)) : 0);
                else
                    m_b.declare_string_trait(owner, name, d ? string(*d, dat) : std::string());
            });
        }
    }

    void read_grid(const JSON& j, const std::string& at) {
        // Zero is accepted for either size. It then turns off the column and row checks of the
        // unfolded instances and makes augmented() false.
        OBJ o = object(j, at, {"nx", "ny"});
        auto nx = static_cast<uint16_t>(req_int(o, "nx", 0, U16_MAX));
        auto ny = static_cast<uint16_t>(req_int(o, "ny", 0, U16_MAX));
        m_b.set_grid(nx, ny);
        // Kept here as well as in the builder, because read_unfolded_instances and augmented()
        // need the sizes.
        m_nx = nx;
        m_ny = ny;
    }

    // Modules ---------------------------------------------------------------------------

    std::string module_name(uint32_t m) const {
        // Gives the "NAME@VIEW" form that resolve_module also takes, so messages name a module the
        // way a description would.
        return kova_shown_name(m_modules[m].name) + "@" + std::to_string(m_modules[m].view);
    }

    // Runs in passes over the whole list, so modules may refer to each other in any order. If A
    // instantiates B and B stands later in the array, B and its ports already exist when the
    // instances of A are read. Nets come last because they join ports of instances.
    void read_modules(const JSON& j, const std::string& at) {
        // Checked before the loop because j.size() is used directly below, and an object has a
        // size too.
        array(j, at);
        std::vector<OBJ> objs;
        std::unordered_map<std::string, std::string> first_at; // "name@view" -> path
        for (size_t k = 0; k < j.size(); ++k) {
            OBJ o = object(j[k], child(at, k),
                           {"name", "view", "defined", "top", "trait_numbers", "equivalent",
                            "blc_extent", "traits", "ports", "instances", "nets"});
            MODULE_INFO mi;
            mi.name = nonempty_string(required(o, "name"), o.at_key("name"));
            // Views are limited to 0..31, the same range that view_rank accepts in the routing
            // section.
            mi.view = static_cast<int>(req_int(o, "view", 0, 31));
            bool defined = opt_bool(o, "defined", true);
            // The name alone may repeat with different views; the pair may not. Even a name
            // containing "@" gives no clash: "a@1" with view 2 becomes "a@1@2", and what follows
            // the last "@" is always the view.
            std::string key = mi.name + "@" + std::to_string(mi.view);
            auto [it, fresh] = first_at.emplace(key, o.at);
            if (!fresh)
                fail(o.at_key("name"), "duplicate module " + kova_shown_name(mi.name) + "@" +
                                           std::to_string(mi.view) + " (first defined at " +
                                           it->second + ")");
            mi.ref = guard(o.at, [&] { return m_b.add_module(mi.name, mi.view, defined); });
            // The current size is the position the module takes on the next line, so this line has
            // to come before the push.
            m_by_name[mi.name].push_back(static_cast<uint32_t>(m_modules.size()));
            m_modules.push_back(std::move(mi));
            // objs and m_modules grow together, so the later passes can use one index for the JSON
            // object and the module read from it.
            objs.push_back(o);
        }
        // The ports of the whole list are read before any instance, since read_instances sizes the
        // net table of an instance by the port count of its master.
        for (uint32_t m = 0; m < objs.size(); ++m)
            if (const JSON* v = objs[m].get("ports"))
                read_ports(m, *v, objs[m].at_key("ports"));
        for (uint32_t m = 0; m < objs.size(); ++m)
            read_module_properties(m, objs[m]);
        // Needs the top marks and the equivalences that the properties pass has just recorded.
        compute_groups();
        for (uint32_t m = 0; m < objs.size(); ++m)
            if (const JSON* v = objs[m].get("instances"))
                read_instances(m, *v, objs[m].at_key("instances"));
        for (uint32_t m = 0; m < objs.size(); ++m)
            if (const JSON* v = objs[m].get("nets"))
                read_nets(m, *v, objs[m].at_key("nets"));
    }

    // "NAME@VIEW", or "NAME" when only one module has that name.
    uint32_t resolve_module(const JSON& j, const std::string& at) const {
        const std::string& s = string(j, at);
        // The last "@" separates name and view, so the name itself may contain one.
        size_t pos = s.rfind('@');
        // A suffix counts as a view only if it is one to three digits, which also keeps std::stoi
        // from overflowing. "ALU@2" splits into "ALU" and view 2, while "ALU@1234" is looked up as
        // a plain name. A number above 31 is let through here and then matches no module.
        if (pos != std::string::npos && pos + 1 < s.size() && s.size() - pos - 1 <= 3 &&
            std::all_of(s.begin() + pos + 1, s.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            std::string name = s.substr(0, pos);
            int view = std::stoi(s.substr(pos + 1));
            auto it = m_by_name.find(name);
            if (it != m_by_name.end())
                for (uint32_t m : it->second)
                    if (m_modules[m].view == view)
                        return m;
            // Covers a module whose own name looks like a name with a view. A module called "m@3"
            // with view 0 is not found by "m@3", because that asks for view 3 of "m"; the message
            // then gives the full form "m@3@0".
            auto whole = m_by_name.find(s);
            if (whole != m_by_name.end() && whole->second.size() == 1)
                fail(at, "unknown module " + quote_string(s) + "; module " + kova_shown_name(s) +
                             " is written \"" + module_name(whole->second[0]) + "\"");
            fail(at, "unknown module " + quote_string(s) + views_of(name));
        }
        auto it = m_by_name.find(s);
        if (it == m_by_name.end())
            fail(at, "unknown module " + quote_string(s));
        // A bare name is accepted only while it is unique. Adding a second view of a module
        // therefore makes existing bare references to it an error instead of silently choosing
        // one.
        if (it->second.size() > 1)
            fail(at, "module name " + quote_string(s) + " is ambiguous" + views_of(s) +
                         "; write \"" + kova_shown_name(s) + "@<view>\"");
        return it->second[0];
    }
    // Gives an empty string for an unknown name, so callers can append the result to a message
    // without a test.
    std::string views_of(const std::string& name) const {
        auto it = m_by_name.find(name);
        if (it == m_by_name.end())
            return "";
        std::string v;
        for (uint32_t m : it->second)
            v += (v.empty() ? "" : ", ") + std::to_string(m_modules[m].view);
        return " (module " + kova_shown_name(name) + " has view" +
               (it->second.size() > 1 ? "s " : " ") + v + ")";
    }

    // A port of module m by name or index; gives its index.
    uint32_t resolve_port(uint32_t m, const JSON& j, const std::string& at) const {
        const MODULE_INFO& mi = m_modules[m];
        // A string is always a name and a number always an index: "3" looks for a port called 3,
        // whereas 3 is the fourth port.
        if (j.is_string()) {
            auto it = mi.port_index.find(j.get_ref<const std::string&>());
            if (it == mi.port_index.end())
                fail(at, "unknown port " + describe(j) + " of module " + module_name(m));
            return it->second;
        }
        if (!j.is_number_integer())
            fail(at, "expected a port name or index, got " + describe(j));
        size_t n = mi.port_names.size();
        // index_below has ruled out negative values, so reading the number as unsigned is exact,
        // and it fits uint32_t because it is below the port count.
        if (index_below(j, n))
            return static_cast<uint32_t>(j.get<uint64_t>());
        fail(at, "port index " + j.dump() + " is out of range (module " + module_name(m) + " has " +
                     std::to_string(n) + " port" + (n == 1 ? ")" : "s)"));
    }
    // [module, port]: a port of any module.
    B::PORT_REF resolve_module_port(const JSON& j, const std::string& at) const {
        if (!j.is_array() || j.size() != 2)
            fail(at, "expected a [module, port] pair, got " + describe(j));
        // Module and port are resolved one after the other with their own paths, /0 and /1 under
        // the pair, so the message points at the half that is wrong.
        uint32_t m = resolve_module(j[0], child(at, 0));
        uint32_t p = resolve_port(m, j[1], child(at, 1));
        return m_b.port_of(m_modules[m].ref, p);
    }
    // The result is a position in m_insts, which covers the whole device, and not a position
    // within module m.
    uint32_t resolve_instance(uint32_t m, const JSON& j, const std::string& at) const {
        const std::string& name = string(j, at);
        auto it = m_modules[m].inst_by_name.find(name);
        if (it == m_modules[m].inst_by_name.end())
            fail(at, "unknown instance " + quote_string(name) + " in module " + module_name(m));
        return it->second;
    }

    void read_ports(uint32_t m, const JSON& j, const std::string& at) {
        // The position is cast to KOVA_PORT_DIRECTION, so the order has to follow that enum.
        static const char* const DIRS[] = {"input", "output", "bidir"};
        // The reference stays valid because m_modules no longer grows once the first pass of
        // read_modules is over.
        MODULE_INFO& mi = m_modules[m];
        for (size_t k = 0; k < array(j, at).size(); ++k) {
            OBJ o = object(j[k], child(at, k), {"name", "direction", "blc_re_index", "traits"});
            std::string name = nonempty_string(required(o, "name"), o.at_key("name"));
            auto dir = static_cast<KOVA_PORT_DIRECTION>(
                choice(required(o, "direction"), o.at_key("direction"), DIRS));
            // Negative: none; the legacy indices end at 65534 (65535 is the illegal index).
            auto re = static_cast<int32_t>(opt_int(o, "blc_re_index", I32_MIN, MAX_RE_INDEX, -1));
            // Taken before the name is appended, so the first port has index 0. A duplicate ends
            // the read, so the port index also equals the element's position in the JSON array.
            auto index = static_cast<uint32_t>(mi.port_names.size());
            // emplace leaves an existing entry as it is, so after a clash port_index still holds
            // the first port of that name, and its index gives the path quoted in the message.
            if (!mi.port_index.emplace(name, index).second)
                fail(o.at_key("name"), "duplicate port " + quote_string(name) + " in module " +
                                           module_name(m) + " (first at " +
                                           child(at, mi.port_index[name]) + ")");
            mi.port_names.push_back(name);
            B::PORT_REF p = guard(o.at, [&] { return m_b.add_port(mi.ref, name, dir, re); });
            if (const JSON* v = o.get("traits"))
                read_traits(*v, o.at_key("traits"), "a port", false, true,
                            [&](const std::string& t, const JSON& val) {
                                // read_traits has already refused booleans here and checked
                                // integers against int32, so two cases are enough and the cast
                                // keeps the value.
                                if (val.is_string())
                                    m_b.set_string(p, t, val.get<std::string>());
                                else
                                    m_b.set_int(p, t, static_cast<int32_t>(val.get<int64_t>()));
                            });
        }
    }

    // Runs when every module exists and has its ports, so "equivalent" can name a module that
    // stands later in the list.
    void read_module_properties(uint32_t m, const OBJ& o) {
        MODULE_INFO& mi = m_modules[m];
        if (opt_bool(o, "top", false)) {
            // The builder is told first, so if it refuses the top the error carries the path of
            // the "top" key.
            guard(o.at_key("top"), [&] { m_b.set_top(mi.ref); });
            mi.top = true;
        }
        if (const JSON* v = o.get("trait_numbers")) {
            const std::string at = o.at_key("trait_numbers");
            for (size_t k = 0; k < array(*v, at).size(); ++k) {
                const int trait = static_cast<int>(
                    integer((*v)[k], child(at, k), 0, KOVA_MODULE::TRAIT_MAX));
                m_b.set_module_trait(mi.ref, trait);
                // The mark stays set once one of the listed numbers is the IP-root trait, wherever
                // that number stands in the list.
                mi.ip_root = mi.ip_root || trait == KOVA_MODULE::TRAIT_IP_ROOT;
            }
        }
        if (const JSON* v = o.get("equivalent")) {
            const std::string at = o.at_key("equivalent");
            for (size_t k = 0; k < array(*v, at).size(); ++k) {
                uint32_t e = resolve_module((*v)[k], child(at, k));
                m_b.make_equivalent(mi.ref, m_modules[e].ref);
            }
        }
        if (const JSON* v = o.get("blc_extent")) {
            const std::string at = o.at_key("blc_extent");
            if (!v->is_array() || v->size() != 2)
                fail(at, "expected [x_extent, y_extent], got " + describe(*v));
            // An extent starts at 1, so a block covers at least one column and one row.
            auto x = static_cast<uint16_t>(integer((*v)[0], child(at, 0), 1, U16_MAX));
            auto y = static_cast<uint16_t>(integer((*v)[1], child(at, 1), 1, U16_MAX));
            m_b.set_blc_extent(mi.ref, x, y);
        }
        if (const JSON* v = o.get("traits")) {
            // This looks into the value before read_traits has checked its type, hence the test
            // for an object. A value of another type is left for read_traits to report.
            const JSON* z = v->is_object() ? o_get(*v, Z_OFFSET_TRAIT) : nullptr;
            if (z && z->is_number_integer()) {
                // The narrower range 0..65534 is applied before the general int32 check of
                // read_traits. An integer value on a module also counts as having the trait, so
                // check_augmentable does not ask for a declaration on top of it.
                integer(*z, child(o.at_key("traits"), Z_OFFSET_TRAIT), 0, MAX_Z_OFFSET);
                m_z_offset_declared = true;
            }
            read_traits(*v, o.at_key("traits"), "a module", true, true,
                        [&](const std::string& t, const JSON& val) {
                            if (val.is_string())
                                m_b.set_string(mi.ref, t, val.get<std::string>());
                            else if (val.is_boolean())
                                m_b.set_bool(mi.ref, t, val.get<bool>());
                            else
                                m_b.set_int(mi.ref, t, static_cast<int32_t>(val.get<int64_t>()));
                        });
        }
    }
    static const JSON* o_get(const JSON& j, const char* key) {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }

    // Equivalence groups and the modules a path may start in.
    void compute_groups() {
        // m_group gives the group number of each module, and the loop builds the reverse list.
        // Groups {0, 1, 0} for three modules give m_groups {{0, 2}, {1}}.
        m_group = m_b.equivalence_groups();
        for (uint32_t m = 0; m < m_modules.size(); ++m) {
            // Group numbers may exceed the count seen so far, so the list grows to fit the number
            // at hand.
            if (m_group[m] >= m_groups.size())
                m_groups.resize(m_group[m] + 1);
            m_groups[m_group[m]].push_back(m);
        }
        // When no module is marked as top, a path may start in any module.
        bool any_top = false;
        for (const MODULE_INFO& mi : m_modules)
            any_top = any_top || mi.top;
        for (uint32_t m = 0; m < m_modules.size(); ++m)
            if (!any_top || m_modules[m].top)
                for (uint32_t e : views_first(m))
                    if (std::find(m_roots.begin(), m_roots.end(), e) == m_roots.end())
                        m_roots.push_back(e);
    }
    // Module m, then the other modules of its group in creation order.
    std::vector<uint32_t> views_first(uint32_t m) const {
        // Module m goes first because resolve_path takes the first module that holds the wanted
        // name, so the master itself wins over its other views.
        std::vector<uint32_t> v{m};
        for (uint32_t e : m_groups[m_group[m]])
            if (e != m)
                v.push_back(e);
        return v;
    }

    // Common to traits of modules, ports, instances and instance ports, which differ in the kinds
    // of value they accept. The callback stores one value and is called only after that value has
    // passed the checks, so it need not repeat them.
    void read_traits(const JSON& j, const std::string& at, const char* owner, bool allow_bool,
                     bool allow_int,
                     const std::function<void(const std::string&, const JSON&)>& set) {
        expect(j, at, JSON::value_t::object, "an object");
        // Lists the accepted kinds for the message: with booleans refused and integers allowed it
        // reads "an integer or a string".
        std::string kinds = std::string(allow_bool ? "true, false, " : "") +
                            (allow_int ? "an integer or " : "") + "a string";
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string vat = child(at, it.key());
            const JSON& v = it.value();
            if (it.key().empty())
                fail(vat, "a trait needs a name");
            // The two refusals by owner come before the general type check, so the message
            // explains the restriction and does not merely name the expected kinds.
            if (v.is_boolean() && !allow_bool)
                fail(vat,
                     std::string("bool trait values can only be set on modules, not on ") + owner);
            if (v.is_number_integer() && !allow_int)
                fail(vat, std::string("trait values of ") + owner + " must be strings");
            if (v.is_number_integer())
                integer(v, vat, I32_MIN, I32_MAX);
            else if (!v.is_string() && !v.is_boolean())
                fail(vat, "expected " + kinds + ", got " + describe(v));
            // The builder's complaint about a trait is reported at the trait itself and not at the
            // element that owns it.
            guard(vat, [&] { set(it.key(), v); });
        }
    }

    // Instances and nets ----------------------------------------------------------------

    void read_instances(uint32_t m, const JSON& j, const std::string& at) {
        for (size_t k = 0; k < array(j, at).size(); ++k) {
            OBJ o = object(
                j[k], child(at, k),
                {"name", "master", "orientation", "location", "header", "traits", "port_traits"});
            std::string name = nonempty_string(required(o, "name"), o.at_key("name"));
            // Any module of the list can be the master here, since they have all been added; a
            // cycle of instances is left to the builder's finalize.
            uint32_t master = resolve_module(required(o, "master"), o.at_key("master"));
            // Counts over the whole device, and is taken before the push below so that it matches
            // the new entry.
            auto index = static_cast<uint32_t>(m_insts.size());
            // Names have to be unique only within the parent module, so two modules may each have
            // an instance "u0".
            auto [it, fresh] = m_modules[m].inst_by_name.emplace(name, index);
            if (!fresh)
                fail(o.at_key("name"), "duplicate instance " + quote_string(name) + " in module " +
                                           module_name(m) + " (first at " + m_inst_at[it->second] +
                                           ")");
            B::INSTANCE_REF ref = guard(o.at, [&] {
                return m_b.add_instance(m_modules[m].ref, name, m_modules[master].ref);
            });
            // Starts with no port on a net: -1 for each port of the master. read_nets replaces
            // these entries as it connects the ports.
            m_insts.push_back({name, m, master, ref,
                               std::vector<int32_t>(m_modules[master].port_names.size(), -1)});
            // Pushed together with m_insts, so one index gives both an instance and the path where
            // it was described.
            m_inst_at.push_back(o.at);
            if (const JSON* v = o.get("orientation")) {
                const std::string oat = o.at_key("orientation");
                // Accepts the number 0..7 or one of the names. Both end as the same value, so a
                // number needs no lookup.
                int value = v->is_number_integer() ? static_cast<int>(integer(*v, oat, 0, 7))
                                                   : choice(*v, oat, ORIENTATION_NAMES);
                m_b.set_orientation(ref, static_cast<KOVA_ORIENTATION::VALUE>(value));
            }
            if (const JSON* v = o.get("location")) {
                const std::string lat = o.at_key("location");
                // The length is checked first because the three elements are then read by position
                // without further tests.
                if (!v->is_array() || v->size() != 3)
                    fail(lat, "expected [x, y, z], got " + describe(*v));
                m_b.set_logical_location(
                    ref, static_cast<int32_t>(integer((*v)[0], child(lat, 0), I32_MIN, I32_MAX)),
                    static_cast<int32_t>(integer((*v)[1], child(lat, 1), I32_MIN, I32_MAX)),
                    static_cast<int32_t>(integer((*v)[2], child(lat, 2), I32_MIN, I32_MAX)));
            }
            if (const JSON* v = o.get("header"))
                m_b.set_inst_header(ref, string(*v, o.at_key("header")));
            if (const JSON* v = o.get("traits"))
                read_traits(*v, o.at_key("traits"), "an instance", false, true,
                            [&](const std::string& t, const JSON& val) {
                                if (val.is_string())
                                    m_b.set_string(ref, t, val.get<std::string>());
                                else
                                    m_b.set_int(ref, t, static_cast<int32_t>(val.get<int64_t>()));
                            });
            if (const JSON* v = o.get("port_traits")) {
                const std::string pat = o.at_key("port_traits");
                for (size_t q = 0; q < array(*v, pat).size(); ++q) {
                    OBJ po = object((*v)[q], child(pat, q), {"port", "traits"});
                    // The port is looked up in the master, since an instance has no port list of
                    // its own.
                    uint32_t pi = resolve_port(master, required(po, "port"), po.at_key("port"));
                    read_traits(required(po, "traits"), po.at_key("traits"), "an inst port", false,
                                false, [&](const std::string& t, const JSON& val) {
                                    m_b.set_string(ref, pi, t, val.get<std::string>());
                                });
                }
            }
        }
    }

    // Connects the ports of module m and those of the instances inside it. A port may be on one
    // net at most, which is kept by two tables: the local port_net for the module's own ports, and
    // the one in INST_INFO for instance ports.
    void read_nets(uint32_t m, const JSON& j, const std::string& at) {
        MODULE_INFO& mi = m_modules[m];
        // Net names are compared within this module only, so other modules can use the same names.
        std::unordered_map<std::string, std::string> first_at;
        // Holds a position in m_net_at or -1 for a port not yet connected, which lets the message
        // quote where the earlier net is described.
        std::vector<int32_t> port_net(mi.port_names.size(), -1);
        for (size_t k = 0; k < array(j, at).size(); ++k) {
            OBJ o = object(j[k], child(at, k), {"name", "ports", "inst_ports"});
            std::string name = nonempty_string(required(o, "name"), o.at_key("name"));
            auto [it, fresh] = first_at.emplace(name, o.at);
            if (!fresh)
                fail(o.at_key("name"), "duplicate net " + quote_string(name) + " in module " +
                                           module_name(m) + " (first at " + it->second + ")");
            // The number runs over the nets of the whole device, and it is taken before the push
            // so that it points at this net's path.
            auto net_index = static_cast<int32_t>(m_net_at.size());
            m_net_at.push_back(o.at);
            B::NET_REF n = guard(o.at, [&] { return m_b.add_net(mi.ref, name); });
            if (const JSON* v = o.get("ports")) {
                const std::string pat = o.at_key("ports");
                for (size_t q = 0; q < array(*v, pat).size(); ++q) {
                    const std::string eat = child(pat, q);
                    uint32_t p = resolve_port(m, (*v)[q], eat);
                    // A port listed twice in the same net is caught here too, because the first
                    // mention has already recorded this net.
                    if (port_net[p] >= 0)
                        fail(eat, "port " + kova_shown_name(mi.port_names[p]) +
                                      " is already on the net at " + m_net_at[port_net[p]]);
                    port_net[p] = net_index;
                    guard(eat, [&] { m_b.connect(n, m_b.port_of(mi.ref, p)); });
                }
            }
            if (const JSON* v = o.get("inst_ports")) {
                const std::string pat = o.at_key("inst_ports");
                for (size_t q = 0; q < array(*v, pat).size(); ++q) {
                    const std::string eat = child(pat, q);
                    const JSON& e = (*v)[q];
                    if (!e.is_array() || e.size() != 2)
                        fail(eat, "expected an [instance, port] pair, got " + describe(e));
                    // Only instances of module m are searched, so a net cannot reach into another
                    // module.
                    uint32_t i = resolve_instance(m, e[0], child(eat, 0));
                    INST_INFO& ii = m_insts[i];
                    uint32_t p = resolve_port(ii.master, e[1], child(eat, 1));
                    // The same rule as for module ports, kept per instance: port "a" of two
                    // instances of one master are two separate entries.
                    if (ii.port_net[p] >= 0)
                        fail(eat, "inst port " + kova_shown_name(ii.name) + ":" +
                                      kova_shown_name(m_modules[ii.master].port_names[p]) +
                                      " is already on the net at " + m_net_at[ii.port_net[p]]);
                    ii.port_net[p] = net_index;
                    guard(eat, [&] { m_b.connect(n, ii.ref, p); });
                }
            }
        }
    }

    // Unfolded instances ----------------------------------------------------------------

    // "a/b/c" (instance names from the top) or an array whose elements are instance names or
    // [module, instance] pairs that name the view holding the instance.
    B::PATH_REF resolve_path(const JSON& j, const std::string& at) {
        // Stays empty for a path given as an array, which is how the end of this method knows not
        // to put it in the cache.
        std::string key;
        if (j.is_string()) {
            key = j.get<std::string>();
            // Many nodes can share one path string, so a string already resolved skips both the
            // splitting and the walk.
            auto it = m_path_cache.find(key);
            if (it != m_path_cache.end())
                return it->second;
        }
        struct ELEM {
            int32_t module; // -1: any view
            std::string name;
            // Where to report a problem with this element: the whole string for a slash path, the
            // single element for an array path.
            std::string at;
        };
        std::vector<ELEM> elems;
        if (j.is_string()) {
            if (key.empty())
                fail(at, "a path needs at least one instance");
            // Cuts the string at each slash. "a/b" gives "a" with start moving to 2, then "b" up
            // to the end. A leading, trailing or doubled slash leaves an empty name and is
            // refused.
            size_t start = 0;
            while (true) {
                size_t slash = key.find('/', start);
                std::string name = key.substr(start, slash == std::string::npos ? std::string::npos
                                                                                : slash - start);
                if (name.empty())
                    fail(at, "path " + quote_string(key) + " has an empty instance name");
                elems.push_back({-1, name, at});
                if (slash == std::string::npos)
                    break;
                start = slash + 1;
            }
        } else if (j.is_array()) {
            if (j.empty())
                fail(at, "a path needs at least one instance");
            for (size_t k = 0; k < j.size(); ++k) {
                const std::string eat = child(at, k);
                const JSON& e = j[k];
                if (e.is_string()) {
                    // The name is not split at slashes here, so an instance whose name contains
                    // "/" can be reached only through the array form.
                    elems.push_back({-1, nonempty_string(e, eat), eat});
                } else if (e.is_array() && e.size() == 2) {
                    auto mod = static_cast<int32_t>(resolve_module(e[0], child(eat, 0)));
                    elems.push_back({mod, nonempty_string(e[1], child(eat, 1)), child(eat, 1)});
                } else {
                    fail(eat, "expected an instance name or a [module, instance] pair, got " +
                                  describe(e));
                }
            }
        } else {
            fail(at,
                 "expected a path (\"a/b/c\" or an array of instance names), got " + describe(j));
        }

        std::vector<B::INSTANCE_REF> refs;
        std::string so_far;
        // The modules in which the next name is looked up: first the roots, then the views of the
        // master of the instance just found. For "a/b", if "a" has master 1 and modules 1 and 3
        // are equivalent, "b" is looked up in 1 and then in 3.
        const std::vector<uint32_t>* candidates = &m_roots;
        std::vector<uint32_t> views;
        uint32_t last = 0;
        for (const ELEM& e : elems) {
            // Describes the present search place for messages, using the names resolved so far.
            std::string where =
                so_far.empty() ? "a top module" : "a view of the master of " + so_far;
            int32_t found = -1;
            if (e.module >= 0) {
                // A pair that names its module still has to fit the walk: the module must be one
                // of the candidates, so it selects a view and cannot jump elsewhere in the device.
                if (std::find(candidates->begin(), candidates->end(),
                              static_cast<uint32_t>(e.module)) == candidates->end())
                    fail(e.at, "module " + module_name(e.module) + " is not " + where);
                auto it = m_modules[e.module].inst_by_name.find(e.name);
                if (it != m_modules[e.module].inst_by_name.end())
                    found = static_cast<int32_t>(it->second);
            } else {
                // The first candidate that holds the name is taken, so the order of the candidates
                // decides when several views have an instance of that name. The [module, instance]
                // form makes the choice explicit.
                for (uint32_t m : *candidates) {
                    auto it = m_modules[m].inst_by_name.find(e.name);
                    if (it != m_modules[m].inst_by_name.end()) {
                        found = static_cast<int32_t>(it->second);
                        break;
                    }
                }
            }
            if (found < 0) {
                std::string mods;
                if (e.module >= 0)
                    mods = module_name(e.module);
                // Names at most eight searched modules, so the message stays readable when any
                // module may be a root.
                for (size_t k = 0; e.module < 0 && k < candidates->size() && k < 8; ++k)
                    mods += (k ? ", " : "") + module_name((*candidates)[k]);
                if (e.module < 0 && candidates->size() > 8)
                    mods += ", ...";
                fail(e.at, "no instance " + quote_string(e.name) + " in " + where +
                               (mods.empty() ? "" : " (" + mods + ")"));
            }
            last = static_cast<uint32_t>(found);
            refs.push_back(m_insts[found].ref);
            so_far += (so_far.empty() ? "" : "/") + kova_shown_name(e.name);
            // The candidates are used up by now, so overwriting views is harmless even when
            // candidates already points at it.
            views = views_first(m_insts[found].master);
            candidates = &views;
        }
        B::PATH_REF p = guard(at, [&] { return m_b.path(refs); });
        // read_graph starts from a path alone and needs its last instance to know in which module
        // to look up the node's port.
        m_path_last[p.id] = last;
        if (!key.empty())
            m_path_cache.emplace(key, p);
        return p;
    }

    void read_unfolded_instances(const JSON& j, const std::string& at) {
        // Keyed by the path id and not by the text, so the check does not depend on how the path
        // was written.
        std::unordered_map<uint32_t, std::string> first_at;
        for (size_t k = 0; k < array(j, at).size(); ++k) {
            OBJ o = object(j[k], child(at, k), {"path", "attributes", "placement_status"});
            B::PATH_REF p = resolve_path(required(o, "path"), o.at_key("path"));
            auto [it, fresh] = first_at.emplace(p.id, o.at);
            if (!fresh)
                fail(o.at_key("path"),
                     "this unfolded instance is already described at " + it->second);
            // Once "attributes" is given, the column and the row are both required; the two row
            // marks default to false.
            if (const JSON* v = o.get("attributes")) {
                OBJ a = object(*v, o.at_key("attributes"),
                               {"bcol", "brow", "spare_row", "unrepairable_row"});
                // 65535 stands for "no column" and "no row"; a grid with columns and rows
                // holds every block.
                auto bcol = static_cast<uint16_t>(req_int(a, "bcol", 0, U16_MAX - 1));
                auto brow = static_cast<uint16_t>(req_int(a, "brow", 0, U16_MAX - 1));
                // Without a grid, or with a size of 0, there is nothing to compare with and any
                // column or row up to 65534 is accepted. With nx = 10, column 9 passes and column
                // 10 fails.
                if (m_nx > 0 && m_ny > 0) {
                    if (bcol >= m_nx)
                        fail(a.at_key("bcol"), "column " + std::to_string(bcol) +
                                                   " is outside the grid (columns 0.." +
                                                   std::to_string(m_nx - 1) + ")");
                    if (brow >= m_ny)
                        fail(a.at_key("brow"), "row " + std::to_string(brow) +
                                                   " is outside the grid (rows 0.." +
                                                   std::to_string(m_ny - 1) + ")");
                }
                bool spare = opt_bool(a, "spare_row", false);
                bool unrep = opt_bool(a, "unrepairable_row", false);
                guard(a.at, [&] { m_b.set_attributes(p, bcol, brow, spare, unrep); });
            }
            if (const JSON* v = o.get("placement_status")) {
                // The status is stored in one byte, hence the limit of 255.
                auto s = static_cast<uint8_t>(integer(*v, o.at_key("placement_status"), 0, 255));
                guard(o.at, [&] { m_b.set_placement_status(p, s); });
            }
        }
    }

    // Routing primitive -----------------------------------------------------------------

    void read_routing(const JSON& j, const std::string& at) {
        OBJ o = object(j, at,
                       {"view_rank", "skip_path_pattern", "wire_types", "hipi_ports",
                        "insert_nodes", "muxes"});
        // The presence of the section is what turns the primitive on, so an empty "routing" object
        // has an effect and also satisfies check_augmentable. The call comes before the settings
        // below.
        m_b.enable_routing_primitive();
        if (const JSON* v = o.get("view_rank")) {
            const std::string rat = o.at_key("view_rank");
            KOVA_VIEW_TYPE_RANK rank;
            // The views are appended in the order of the array, so reordering the list changes the
            // ranking.
            for (size_t k = 0; k < array(*v, rat).size(); ++k)
                rank.append(static_cast<int>(integer((*v)[k], child(rat, k), 0, 31)));
            m_b.set_primitive_view_rank(rank);
        }
        if (const JSON* v = o.get("skip_path_pattern"))
            m_b.set_skip_path_pattern(string(*v, o.at_key("skip_path_pattern")));
        if (const JSON* v = o.get("wire_types")) {
            const std::string wat = o.at_key("wire_types");
            for (size_t k = 0; k < array(*v, wat).size(); ++k) {
                OBJ w = object((*v)[k], child(wat, k),
                               {"type", "length", "direction", "hipi_type", "ports"});
                std::string type = nonempty_string(required(w, "type"), w.at_key("type"));
                auto length = static_cast<uint8_t>(req_int(w, "length", 0, 255));
                auto dir = static_cast<KOVA_DIRECTION>(
                    choice(required(w, "direction"), w.at_key("direction"), DIRECTION_NAMES));
                // Optional here with 0 as the default, but required for an entry of "hipi_ports",
                // whose only content besides the port is this value.
                auto hipi = static_cast<uint8_t>(opt_int(w, "hipi_type", 0, 3, 0));
                // The wire type is added once and the returned reference is attached to each port
                // listed under it, so these ports share one type.
                B::WIRE_TYPE_REF ref =
                    guard(w.at, [&] { return m_b.add_wire_type(type, length, dir, hipi); });
                if (const JSON* ps = w.get("ports")) {
                    const std::string pat = w.at_key("ports");
                    for (size_t q = 0; q < array(*ps, pat).size(); ++q) {
                        // The port names its own module, so one wire type can be attached to ports
                        // of different modules.
                        B::PORT_REF p = resolve_module_port((*ps)[q], child(pat, q));
                        guard(child(pat, q), [&] { m_b.attach_wire_type(p, ref); });
                    }
                }
            }
        }
        if (const JSON* v = o.get("hipi_ports")) {
            const std::string hat = o.at_key("hipi_ports");
            for (size_t k = 0; k < array(*v, hat).size(); ++k) {
                OBJ h = object((*v)[k], child(hat, k), {"port", "hipi_type"});
                B::PORT_REF p = resolve_module_port(required(h, "port"), h.at_key("port"));
                auto t = static_cast<uint8_t>(req_int(h, "hipi_type", 0, 3));
                guard(h.at, [&] { m_b.set_hipi_type(p, t); });
            }
        }
        if (const JSON* v = o.get("insert_nodes")) {
            const std::string iat = o.at_key("insert_nodes");
            for (size_t k = 0; k < array(*v, iat).size(); ++k)
                m_b.set_insert_node(resolve_module_port((*v)[k], child(iat, k)));
        }
        if (const JSON* v = o.get("muxes")) {
            const std::string mat = o.at_key("muxes");
            for (size_t k = 0; k < array(*v, mat).size(); ++k)
                read_mux((*v)[k], child(mat, k));
        }
    }

    void read_mux(const JSON& j, const std::string& at) {
        OBJ o = object(j, at, {"module", "always_skip", "flags", "arcs", "skip_exceptions"});
        // The mux belongs to one module, and the arcs below are looked up among the ports of that
        // module only.
        uint32_t m = resolve_module(required(o, "module"), o.at_key("module"));
        bool always_skip = opt_bool(o, "always_skip", false);
        // Allows the full range of 32 unsigned bits; the value is handed to the builder without a
        // check of single bits.
        auto flags = static_cast<uint32_t>(opt_int(o, "flags", 0, U32_MAX, 0));
        B::MUX_REF mux =
            guard(o.at, [&] { return m_b.add_mux(m_modules[m].ref, always_skip, flags); });
        if (const JSON* v = o.get("arcs")) {
            const std::string aat = o.at_key("arcs");
            for (size_t k = 0; k < array(*v, aat).size(); ++k) {
                const std::string eat = child(aat, k);
                const JSON& e = (*v)[k];
                if (!e.is_array() || e.size() != 2)
                    fail(eat, "expected an [input, output] pair of ports, got " + describe(e));
                // An unknown port is reported at its own place in the pair, whereas an arc the
                // builder refuses is reported at the pair as a whole.
                B::PORT_REF in =
                    m_b.port_of(m_modules[m].ref, resolve_port(m, e[0], child(eat, 0)));
                B::PORT_REF out =
                    m_b.port_of(m_modules[m].ref, resolve_port(m, e[1], child(eat, 1)));
                guard(eat, [&] { m_b.add_arc(mux, in, out); });
            }
        }
        if (const JSON* v = o.get("skip_exceptions")) {
            const std::string sat = o.at_key("skip_exceptions");
            for (size_t k = 0; k < array(*v, sat).size(); ++k) {
                const std::string eat = child(sat, k);
                const JSON& e = (*v)[k];
                if (!e.is_array() || e.size() != 2)
                    fail(eat, "expected a [module, instance] pair, got " + describe(e));
                // Unlike the arcs, an exception names its own module, since the instance meant may
                // lie in any parent and not only in the module of the mux.
                uint32_t parent = resolve_module(e[0], child(eat, 0));
                uint32_t i = resolve_instance(parent, e[1], child(eat, 1));
                guard(eat, [&] { m_b.add_skip_exception(mux, m_insts[i].ref); });
            }
        }
    }

    // Builder graph ---------------------------------------------------------------------

    void read_graph(const JSON& j, const std::string& at) {
        OBJ o = object(j, at, {"nodes", "edges"});
        std::vector<B::NODE_REF> nodes;
        // Only nodes with an "id" are entered; the others can be reached by index.
        std::unordered_map<std::string, uint32_t> by_id;
        const JSON* ns = o.get("nodes");
        const JSON* es = o.get("edges");
        const std::string nat = o.at_key("nodes"), eat = o.at_key("edges");
        // Both lists are checked for type before anything is added, because their sizes are used
        // directly below.
        if (ns)
            array(*ns, nat);
        if (es)
            array(*es, eat);
        // Checked before the nodes are read, and only when there are nodes. A device that is not
        // augmented in full passes, whatever its modules.
        if (ns && !ns->empty() && augmented() && m_db_type != 1 && !has_ip_root_module())
            fail(nat, "the device is augmented and has no IP-root module (trait number 5) other "
                      "than its netlist top, so its nodes lie under no IP root, which only a "
                      "device leaf (db_type 1) allows");
        // The counts are known from the document, so the builder can set aside room before the
        // loops.
        m_b.reserve_nodes(ns ? ns->size() : 0, es ? es->size() : 0);
        for (size_t k = 0; ns && k < ns->size(); ++k) {
            OBJ n = object((*ns)[k], child(nat, k),
                           {"id", "path", "port", "boundary", "boundary_upper", "hipi"});
            if (const JSON* v = n.get("id")) {
                std::string id = nonempty_string(*v, n.at_key("id"));
                auto [it, fresh] = by_id.emplace(id, static_cast<uint32_t>(k));
                if (!fresh)
                    fail(n.at_key("id"), "duplicate node id " + quote_string(id) + " (first at " +
                                             child(nat, it->second) + ")");
            }
            B::PATH_REF p = resolve_path(required(n, "path"), n.at_key("path"));
            // The port of a node is a port of the path's last instance and is therefore looked up
            // in that instance's master.
            uint32_t master = m_insts[m_path_last[p.id]].master;
            uint32_t port = resolve_port(master, required(n, "port"), n.at_key("port"));
            uint8_t flags = 0;
            // The three marks are independent bits, so a node may carry any combination of them.
            if (opt_bool(n, "boundary", false))
                flags |= KOVA_ROUTING_BUILDER_NODE::BOUNDARY;
            if (opt_bool(n, "boundary_upper", false))
                flags |= KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER;
            if (opt_bool(n, "hipi", false))
                flags |= KOVA_ROUTING_BUILDER_NODE::HIPI;
            // The nodes are kept in document order, so nodes[k] is the element at index k and an
            // edge can use that index directly.
            nodes.push_back(guard(n.at, [&] { return m_b.add_node(p, port, flags); }));
        }
        // Turns one end of an edge into a node: a string is an id and an integer a position in the
        // node list. With 3 nodes, index 2 is the last valid one and 3 is refused.
        auto endpoint = [&](const JSON& e, const std::string& pat) -> B::NODE_REF {
            if (e.is_string()) {
                auto it = by_id.find(e.get_ref<const std::string&>());
                if (it == by_id.end())
                    fail(pat, "unknown node id " + describe(e));
                return nodes[it->second];
            }
            if (!e.is_number_integer())
                fail(pat, "expected a node id or index, got " + describe(e));
            if (index_below(e, nodes.size()))
                return nodes[e.get<uint64_t>()];
            fail(pat, "node index " + e.dump() + " is out of range (" +
                          std::to_string(nodes.size()) + " nodes)");
        };
        for (size_t k = 0; es && k < es->size(); ++k) {
            const std::string at_k = child(eat, k);
            const JSON& e = (*es)[k];
            // Testing for an array first matters, since the size of another kind of value says
            // nothing about its elements.
            if (!e.is_array() || e.size() < 2 || e.size() > 3)
                fail(at_k, "expected [from, to] or [from, to, real], got " + describe(e));
            B::NODE_REF from = endpoint(e[0], child(at_k, 0));
            B::NODE_REF to = endpoint(e[1], child(at_k, 1));
            // The third element is optional, and an edge without it counts as real.
            bool real = e.size() == 3 ? boolean(e[2], child(at_k, 2)) : true;
            guard(at_k, [&] { m_b.add_edge(from, to, real); });
        }
    }

    // What the augmentation needs of a device it does not place at the origin -------------

    // Whether the device is augmented in full: its netlist top module has instances and its grid
    // has columns and rows (else its nodes are all placed at the origin).
    bool augmented() const {
        // Either size at 0 is enough for a no, and this also covers a document without a "grid".
        if (m_nx == 0 || m_ny == 0)
            return false;
        for (const MODULE_INFO& mi : m_modules)
            if (mi.top && mi.view == KOVA_VIEW_TYPE::NETLIST && !mi.inst_by_name.empty())
                return true;
        return false;
    }
    // A module of trait 5 that is neither the netlist top nor equivalent to it.
    bool has_ip_root_module() const {
        for (uint32_t m = 0; m < m_modules.size(); ++m) {
            if (!m_modules[m].ip_root)
                continue;
            // The group of a module includes the module itself, so one loop covers both cases. If
            // the netlist top is the only module with trait 5, of_top becomes true and the result
            // is false.
            bool of_top = false;
            for (uint32_t e : m_groups[m_group[m]])
                of_top = of_top || (m_modules[e].top && m_modules[e].view == KOVA_VIEW_TYPE::NETLIST);
            if (!of_top)
                return true;
        }
        return false;
    }

    // Reports what a fully augmented device lacks while the JSON path of the cause is still known.
    // Other devices pass without conditions.
    void check_augmentable(const OBJ& root) const {
        if (!augmented())
            return;
        if (!root.get("routing"))
            fail(root.at, "missing key \"routing\": the device's netlist top module has "
                          "instances and its grid has columns and rows, so it is augmented, "
                          "which needs its routing primitive");
        // A declaration or an integer value of the trait on any module is enough, so the instances
        // need not be searched.
        if (m_z_offset_declared)
            return;
        // A block instance (its master, or a view equivalent to it, is of the block view) is
        // given the z offset of its block module.
        for (size_t i = 0; i < m_insts.size(); ++i) {
            // Searches the whole group, master included, because the block view may be a different
            // module from the one named as master. The first instance with such a view ends the
            // read.
            for (uint32_t e : m_groups[m_group[m_insts[i].master]]) {
                if (m_modules[e].view != KOVA_VIEW_TYPE::BLOCK)
                    continue;
                fail(child(m_inst_at[i], "master"),
                     "the master " + module_name(m_insts[i].master) + " has the block view " +
                         module_name(e) + ", and a block's z offset is the module trait \"" +
                         Z_OFFSET_TRAIT + "\": declare it (owner \"module\", type \"int\")" +
                         (m_z_offset_on_instances ? "; it is declared for instances, which "
                                                    "the augmentation does not read"
                                                  : ""));
            }
        }
    }

    std::string m_source;
    // Receives the elements as they are read and gives up the finished device in finalize(), the
    // last call of read().
    KOVA_DEVICE_BUILDER m_b;
    // Both stay 0 when the document has no "grid", which the checks treat like a grid of size 0.
    uint16_t m_nx = 0, m_ny = 0;
    int m_db_type = 0;
    bool m_z_offset_declared = false;     // the module trait ZOFFSET exists as an int trait
    bool m_z_offset_on_instances = false; // an instance trait ZOFFSET is declared
    // The position here is the module number used by m_by_name, m_group, m_groups, m_roots and
    // INST_INFO.
    std::vector<MODULE_INFO> m_modules;
    // One name can stand for several modules, which then differ in view; they are listed in order
    // of creation.
    std::unordered_map<std::string, std::vector<uint32_t>> m_by_name;
    // Module number to group number; m_groups holds the reverse. Both are filled by
    // compute_groups, so they are usable only after the modules' properties have been read.
    std::vector<uint32_t> m_group;
    std::vector<std::vector<uint32_t>> m_groups;
    std::vector<uint32_t> m_roots; // modules whose instances may start a path, in search order
    // Instances of all modules in one list, so an instance is known by one number across the
    // device. m_inst_at runs parallel to it.
    std::vector<INST_INFO> m_insts;
    std::vector<std::string> m_inst_at;
    // Paths of the nets of all modules. The port_net tables hold positions in this list.
    std::vector<std::string> m_net_at;
    // Holds only paths written as strings, with the full string as the key.
    std::unordered_map<std::string, B::PATH_REF> m_path_cache;
    std::unordered_map<uint32_t, uint32_t> m_path_last; // path id -> last instance (m_insts)
};

} // namespace

KOVA_DEVICE kova_read_device_json(const nlohmann::json& document, const std::string& source,
                                  const KOVA_DEVICE_READ_OPTIONS& options) {
    // A new reader for each call, so nothing of one description can carry over to the next.
    READER reader(source, options);
    try {
        return reader.read(document);
    } catch (const KOVA_DEVICE_ERROR&) {
        // Such an error already carries the source and the path, so it passes unchanged.
        throw;
    } catch (const nlohmann::json::exception& e) {
        // Every access is checked first; this only keeps a reader fault from escaping raw.
        reader.fail("", std::string("internal reader error: ") + e.what());
    }
}

KOVA_DEVICE kova_read_device_text(const std::string& text, const std::string& source,
                                  const KOVA_DEVICE_READ_OPTIONS& options) {
    // Checked before parsing, so a text over the limit costs no parse. The limit itself is
    // allowed: with max_bytes at 100, a text of 100 bytes passes and one of 101 does not.
    if (text.size() > options.max_bytes)
        throw KOVA_DEVICE_ERROR(source + ": the description is " + std::to_string(text.size()) +
                                " bytes, more than the limit of " +
                                std::to_string(options.max_bytes) + " bytes");
    // Parsing is strict about duplicate keys, which a parsed object could no longer show, so that
    // check cannot be left to the reader.
    return kova_read_device_json(KOVA_DEVICE_JSON::parse_strict(text, source), source, options);
}

KOVA_DEVICE kova_read_device_file(const std::string& path,
                                  const KOVA_DEVICE_READ_OPTIONS& options) {
    // The limit is handed to the function that reads the file and applies again to the resulting
    // text. From there on a file takes the same route as a text, with the name made from its path
    // as the source in messages.
    return kova_read_device_text(KOVA_DEVICE_JSON::read_description(path, options.max_bytes),
                                 KOVA_DEVICE_JSON::source_name(path), options);
}
