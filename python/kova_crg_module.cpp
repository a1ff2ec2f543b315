// The Python module kova_crg: a device read or generated, augmented, and its builder-graph nodes
// handed to NumPy as columns, with the placement catalogue, the checks of the finished graph and
// the comparison with VPR beside them.
//
// Decisions:
// - Columns are views, not copies. The node array is one contiguous block of fixed-size records,
//   so a structured dtype with the node's own field offsets and its record size as the stride
//   describes it as it is (`Nodes.records`), and each column is the view of one field: the
//   field's type, the record size as its stride, the field in the first node as its start.
//   Views are read-only (the library is the nodes' only writer) and have the Device as their
//   base, so a view keeps its device alive and shows what a later augmentation writes. Only the
//   direction and the flags (boundary, HIPI) are decoded into new arrays: they share one byte.
// - One call into the library at a time, process-wide: the augmentation installs a process-wide
//   thread cap, the reporting layer has one capture and one failure handler, the profiler one
//   list of phases. A call releases the GIL before it waits for its turn and for as long as the
//   library runs (its worker threads included), so other Python threads go on meanwhile; it
//   touches no Python object until it has the GIL back.
// - The library never ends the interpreter: the module installs the reporting layer's throwing
//   failure handler when it is imported, and a failed assertion or fatal exit reaches Python as
//   kova_crg.AssertionFailure (condition, file, line, message). A device the readers, the
//   builder or the generator refuse is kova_crg.InputError, whose message names the file and
//   the line (VPR graphs) or the JSON path (device descriptions).
// - What the library reports during a call is captured, and handed on when the call returns, in
//   the order it was reported: to the innermost `kova_crg.capture()` of the calling thread when
//   there is one, else to the logger "kova_crg" (info, debug, warnings and errors at the
//   matching logging levels).
// - `check()` runs every check of the finished graph with report-all on and turns each error
//   line a check reports into (check, code, message, node): the code the reporting layer
//   recorded the line under, its text, and the graph index of the node the message names (an
//   argument of the code's message text that is a node's name). Which checks apply to a device
//   is the program's rule (kova_crg_tool), so that both report the same violations.
#include "devices/json/kova_device_json.h"
#include "devices/kova_device_builder.h"
#include "devices/kova_device_faults.h"
#include "devices/kova_device_generator.h"
#include "devices/vpr/kova_vpr_rr_graph.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_legacy_properties_wiretypes.h"
#include "kova_crg/kova_crg_place_info.h"
#include "kova_crg/kova_crg_post_checks.h"
#include "kova_crg_tool.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using NODE = KOVA_ROUTING_BUILDER_NODE;

constexpr uint16_t UNSET = 0xFFFF;
// Most worker threads `augment` takes, as the program does.
constexpr size_t MAX_THREADS = 4096;

// ---------------------------------------------------------------------------------------
// Exceptions

PyObject* g_input_error = nullptr;
PyObject* g_assertion_failure = nullptr;

void set_assertion_failure(const KOVA_REPORT_FAILURE& f) {
    py::object error = py::reinterpret_borrow<py::object>(g_assertion_failure)(f.describe());
    error.attr("is_fatal_exit") = f.is_fatal_exit;
    error.attr("condition") = f.condition;
    error.attr("file") = f.file;
    error.attr("line") = f.line;
    error.attr("message") = f.message;
    PyErr_SetObject(g_assertion_failure, error.ptr());
}

void translate_exception(std::exception_ptr p) {
    try {
        if (p)
            std::rethrow_exception(p);
    } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
        set_assertion_failure(e.failure());
    } catch (const KOVA_DEVICE_ERROR& e) {
        PyErr_SetString(g_input_error, e.what());
    }
}

// ---------------------------------------------------------------------------------------
// Library calls and the lines they report

std::mutex g_library_mutex;

// The captures of the calling thread, innermost last (a threading.local, so that each Python
// thread has its own).
py::object& thread_state() {
    static py::object* state = nullptr; // left to the end of the process, like the module
    if (!state)
        state = new py::object(py::module_::import("threading").attr("local")());
    return *state;
}

py::list capture_stack() {
    py::object& state = thread_state();
    if (!py::hasattr(state, "stack"))
        state.attr("stack") = py::list();
    return state.attr("stack");
}

int logging_level(KOVA_REPORT::SEVERITY s) {
    switch (s) {
    case KOVA_REPORT::SEVERITY::DEBUG:
        return 10;
    case KOVA_REPORT::SEVERITY::INFO:
        return 20;
    case KOVA_REPORT::SEVERITY::WARN:
        return 30;
    case KOVA_REPORT::SEVERITY::ERR:
        return 40;
    }
    return 40;
}

// Hands reported lines to the calling thread's innermost capture, else to the logger.
void hand_on(const std::vector<KOVA_REPORT_LINE>& lines) {
    if (lines.empty())
        return;
    py::list stack = capture_stack();
    if (!stack.empty()) {
        py::list into = stack[stack.size() - 1].attr("lines");
        for (const KOVA_REPORT_LINE& l : lines)
            into.append(py::make_tuple(KOVA_REPORT::severity_name(l.severity), l.text));
        return;
    }
    py::object logger = py::module_::import("logging").attr("getLogger")("kova_crg");
    for (const KOVA_REPORT_LINE& l : lines) {
        const int level = logging_level(l.severity);
        if (logger.attr("isEnabledFor")(level).cast<bool>())
            logger.attr("log")(level, "%s", l.text);
    }
}

// Runs `body` as one call into the library: without the GIL, after the calls before it, with
// every line it reports captured. The lines are handed on once the GIL is back, failures or not;
// then an exception of the body reaches Python through the module's translator.
template <class BODY> auto call_library(BODY&& body) {
    using RESULT = decltype(body());
    std::optional<RESULT> result;
    std::exception_ptr error;
    std::vector<KOVA_REPORT_LINE> lines;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> turn(g_library_mutex);
        KOVA_REPORT_CAPTURE capture;
        try {
            result.emplace(body());
        } catch (...) {
            error = std::current_exception();
        }
        lines = capture.lines();
    }
    hand_on(lines);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// What a capture holds: (severity, text) of every line, in the order reported.
struct CAPTURE {
    py::list lines;
};

// ---------------------------------------------------------------------------------------
// Devices

// What a Device holds. Its state (augmented, the catalogue) is read and written in library calls
// only, which take turns.
struct DEVICE {
    KOVA_DEVICE device;
    std::unique_ptr<KOVA_VPR_GRAPH> vpr; // the VPR graph the device was built from
    std::string source;                  // what the device was made from
    bool augmented = false;
    KOVA_CRG_GRAPH_AUGMENTOR::AUGMENT_STATS stats;
    std::vector<int32_t> node_types; // as the last augmentation handed them back, in graph order
    // The placement catalogue of the last augmentation, made when first asked for.
    std::unique_ptr<KOVA_CRG_PLACE_INFO> place_info;
    std::vector<KOVA_CRG_PLACE_BLOCK_ID> block_ids; // in catalogue order

    size_t num_nodes() const { return device.graph ? device.graph->get_num_nodes() : 0; }
    const NODE* node(size_t k) const { return device.graph->get_node(k); }

    void require_augmented(const char* what) const {
        if (!augmented)
            throw std::logic_error(std::string(what) +
                                   " needs an augmented device: call augment() first");
    }
};

// A device the builder refuses is named by what it was made from, as the readers name theirs
// (unless the message already begins with that name).
KOVA_DEVICE built_or_named(const std::string& name, const std::function<KOVA_DEVICE()>& build) {
    try {
        return build();
    } catch (const KOVA_DEVICE_ERROR& e) {
        if (std::string(e.what()).rfind(name + ": ", 0) == 0)
            throw;
        throw KOVA_DEVICE_ERROR(name + ": " + e.what());
    }
}

std::unique_ptr<DEVICE> device_from_vpr(const std::string& path, uint64_t max_instances) {
    return call_library([&] {
        auto d = std::make_unique<DEVICE>();
        d->vpr = std::make_unique<KOVA_VPR_GRAPH>(kova_read_vpr_rr_graph(path));
        d->device =
            built_or_named(path, [&] { return kova_build_vpr_device(*d->vpr, max_instances); });
        d->source = path + " (VPR rr graph)";
        return d;
    });
}

std::unique_ptr<DEVICE> device_from_json(const std::string& path, uint64_t max_bytes,
                                         uint64_t max_instances) {
    return call_library([&] {
        auto d = std::make_unique<DEVICE>();
        KOVA_DEVICE_READ_OPTIONS options;
        options.max_bytes = max_bytes;
        options.max_instances = max_instances;
        d->device = kova_read_device_file(path, options);
        d->source = path;
        return d;
    });
}

std::string grid_text(uint32_t columns, uint32_t rows) {
    return std::to_string(columns) + "x" + std::to_string(rows);
}

std::unique_ptr<DEVICE> device_generated(uint16_t columns, uint16_t rows, bool hard_blocks,
                                         uint64_t seed, bool inject_faults,
                                         uint64_t max_instances) {
    return call_library([&] {
        KOVA_GENERATOR_OPTIONS options = kova_default_generator_options();
        options.columns = columns;
        options.rows = rows;
        options.hard_blocks = hard_blocks;
        options.seed = seed;
        options.inject_faults = inject_faults;
        options.max_instances = max_instances;
        auto d = std::make_unique<DEVICE>();
        d->device = built_or_named("generated device " + grid_text(columns, rows),
                                   [&] { return kova_generate_device(options); });
        d->source =
            "generated " + grid_text(columns, rows) + " (seed " + std::to_string(seed) + ")";
        return d;
    });
}

py::dict augment(DEVICE& d, std::optional<size_t> threads) {
    if (threads && (*threads < 1 || *threads > MAX_THREADS))
        throw py::value_error("threads must be from 1 to " + std::to_string(MAX_THREADS) +
                              ", not " + std::to_string(*threads));
    struct DONE {
        KOVA_CRG_GRAPH_AUGMENTOR::AUGMENT_STATS stats;
        std::vector<KOVA_REPORT_PHASE> phases;
        size_t threads;
    };
    const DONE done = call_library([&] {
        DONE r;
        r.threads = threads ? *threads : KOVA_PAR::max_concurrency();
        d.place_info.reset();
        d.block_ids.clear();
        d.augmented = false;
        KOVA_REPORT::reset_profile();
        KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(d.device.db.get(), d.device.graph.get(), r.threads,
                                                true, true, true, &d.node_types, &r.stats);
        r.phases = KOVA_REPORT::get_profile();
        d.stats = r.stats;
        d.augmented = true;
        return r;
    });
    py::dict phases;
    for (const KOVA_REPORT_PHASE& p : done.phases)
        phases[py::str(p.name)] = p.seconds;
    py::dict counts;
    counts["nodes"] = d.num_nodes();
    counts["threads"] = done.threads;
    counts["degenerate"] = done.stats.degenerate;
    counts["lab_lines"] = done.stats.num_lab_lines;
    counts["consistent_block_modules"] = done.stats.num_consistent_block_modules;
    counts["inconsistent_block_modules"] = done.stats.num_inconsistent_block_modules;
    counts["gaps_reported"] = done.stats.num_gaps_reported;
    counts["alternate_type_moves"] = done.stats.num_alternate_type_moves;
    counts["nodes_without_i"] = done.stats.num_nodes_without_i;
    counts["phases"] = phases;
    return counts;
}

std::vector<std::string> device_elements(const DEVICE& d) {
    return call_library([&] {
        const KOVA_LEGACY_API* legacy = d.device.db->get_legacy_api();
        std::vector<std::string> names;
        const unsigned short n = legacy->get_num_dev_element_id().get_value();
        for (unsigned short id = 0; id < n; ++id)
            names.push_back(legacy->get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID(id)));
        return names;
    });
}

// ---------------------------------------------------------------------------------------
// Node columns

// The fields that are views of the node array, in the order of the structured array.
struct FIELD {
    const char* name;
    size_t offset;
    py::dtype type;
};

// Made once, with the GIL, and left to the end of the process (like the module).
const std::vector<FIELD>& view_fields() {
    static const std::vector<FIELD>* fields = [] {
        constexpr NODE::LEGACY_FIELD_OFFSETS at = NODE::legacy_field_offsets();
        const py::dtype u16 = py::dtype::of<uint16_t>(), u8 = py::dtype::of<uint8_t>();
        return new std::vector<FIELD>{
            {"xlow", at.xlow, u16},    {"ylow", at.ylow, u16},
            {"z", at.z, u16},          {"i", at.i, u16},
            {"length", at.length, u8}, {"device_element", at.dev_element, u16}};
    }();
    return *fields;
}

// The columns made into a new array of their own: decoded from the byte the direction shares
// with the flags, or the node types the augmentation handed back (which the device keeps apart
// from the nodes, and a later augmentation replaces).
const char* const DECODED_FIELDS[] = {"direction", "boundary", "hipi", "node_type"};

// The first byte of the node array. A device without a graph has no node array; its empty
// columns point at a node of their own, which they never read.
const unsigned char* node_bytes(const DEVICE& d) {
    static const NODE no_node;
    return reinterpret_cast<const unsigned char*>(d.device.graph ? d.node(0) : &no_node);
}

py::array read_only(py::array a) {
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

// One field of every node: a read-only view of the node array whose base is the device.
py::array node_column(const DEVICE& d, py::handle owner, const FIELD& f) {
    return read_only(py::array(f.type, {static_cast<py::ssize_t>(d.num_nodes())},
                               {static_cast<py::ssize_t>(sizeof(NODE))}, node_bytes(d) + f.offset,
                               owner));
}

// The whole node array as a read-only structured array whose base is the device.
py::array node_records(const DEVICE& d, py::handle owner) {
    py::list names, formats, offsets;
    for (const FIELD& f : view_fields()) {
        names.append(f.name);
        formats.append(f.type);
        offsets.append(f.offset);
    }
    const py::dtype record(names, formats, offsets, static_cast<py::ssize_t>(sizeof(NODE)));
    return read_only(py::array(record, {static_cast<py::ssize_t>(d.num_nodes())},
                               {static_cast<py::ssize_t>(sizeof(NODE))}, node_bytes(d), owner));
}

template <class T, class GET> py::array decoded(const DEVICE& d, GET get) {
    const size_t n = d.num_nodes();
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    T* to = out.mutable_data();
    {
        py::gil_scoped_release released;
        for (size_t k = 0; k < n; ++k)
            to[k] = get(d.node(k));
    }
    return out;
}

// `d.nodes`: the columns of the node array, holding the device.
struct NODES {
    py::object owner; // the Python Device
    const DEVICE* device;

    size_t size() const { return device->num_nodes(); }

    py::object column(const std::string& field) const {
        for (const FIELD& f : view_fields())
            if (field == f.name)
                return node_column(*device, owner, f);
        if (field == "direction")
            return decoded<uint8_t>(*device,
                                    [](const NODE* b) { return uint8_t(b->get_direction()); });
        if (field == "boundary")
            return decoded<bool>(*device, [](const NODE* b) { return b->is_boundary(); });
        if (field == "hipi")
            return decoded<bool>(*device, [](const NODE* b) { return b->is_hipi(); });
        if (field == "node_type")
            return node_types();
        throw py::key_error("no node column '" + field + "'; the columns are " +
                            py::str(py::cast(fields())).cast<std::string>());
    }

    // NODE_TYPE_UNCLASSIFIED for every node until the device is augmented.
    py::array node_types() const {
        py::array_t<int32_t> out(static_cast<py::ssize_t>(size()));
        int32_t* to = out.mutable_data();
        call_library([&] {
            const std::vector<int32_t>& types = device->node_types;
            for (size_t k = 0; k < size(); ++k)
                to[k] = device->augmented && k < types.size()
                            ? types[k]
                            : KOVA_CRG_GRAPH_AUGMENTOR::NODE_TYPE_UNCLASSIFIED;
            return true;
        });
        return out;
    }

    static std::vector<std::string> fields() {
        std::vector<std::string> names;
        for (const FIELD& f : view_fields())
            names.push_back(f.name);
        for (const char* f : DECODED_FIELDS)
            names.push_back(f);
        return names;
    }

    size_t index(py::ssize_t k) const {
        const auto n = static_cast<py::ssize_t>(size());
        if (k < -n || k >= n)
            throw py::index_error("node " + std::to_string(k) + " out of range for " +
                                  std::to_string(n) + " nodes");
        return static_cast<size_t>(k < 0 ? k + n : k);
    }

    std::string name(py::ssize_t k) const {
        const NODE* node = device->node(index(k));
        return call_library([&] { return node->get_name(); });
    }

    std::vector<std::string> names(const std::vector<py::ssize_t>& ks) const {
        std::vector<const NODE*> nodes;
        nodes.reserve(ks.size());
        for (py::ssize_t k : ks)
            nodes.push_back(device->node(index(k)));
        return call_library([&] {
            std::vector<std::string> out;
            out.reserve(nodes.size());
            for (const NODE* node : nodes)
                out.push_back(node->get_name());
            return out;
        });
    }
};

// ---------------------------------------------------------------------------------------
// Placement catalogue

struct BLOCK_RECORD {
    uint32_t gid;
    uint16_t x, y, z, x_extent, y_extent, level, parent_level, device_element;
};

// Makes the catalogue when there is none yet; in a library call.
void build_catalogue(DEVICE& d) {
    if (d.place_info)
        return;
    d.require_augmented("the placement catalogue");
    d.place_info.reset(KOVA_CRG_PLACE_INFO::create(d.device.db.get()));
    for (const KOVA_CRG_PLACE_BLOCK_ID& id : d.place_info->iter_gids())
        d.block_ids.push_back(id);
}

py::array blocks(DEVICE& d) {
    py::list names, formats, offsets;
    auto field = [&](const char* name, size_t offset, py::dtype type) {
        names.append(name);
        formats.append(type);
        offsets.append(offset);
    };
    const py::dtype u16 = py::dtype::of<uint16_t>();
    field("gid", offsetof(BLOCK_RECORD, gid), py::dtype::of<uint32_t>());
    field("x", offsetof(BLOCK_RECORD, x), u16);
    field("y", offsetof(BLOCK_RECORD, y), u16);
    field("z", offsetof(BLOCK_RECORD, z), u16);
    field("x_extent", offsetof(BLOCK_RECORD, x_extent), u16);
    field("y_extent", offsetof(BLOCK_RECORD, y_extent), u16);
    field("level", offsetof(BLOCK_RECORD, level), u16);
    field("parent_level", offsetof(BLOCK_RECORD, parent_level), u16);
    field("device_element", offsetof(BLOCK_RECORD, device_element), u16);
    const py::dtype record(names, formats, offsets, static_cast<py::ssize_t>(sizeof(BLOCK_RECORD)));
    const std::vector<BLOCK_RECORD> rows = call_library([&] {
        build_catalogue(d);
        std::vector<BLOCK_RECORD> out;
        out.reserve(d.block_ids.size());
        for (const KOVA_CRG_PLACE_BLOCK_ID& id : d.block_ids) {
            const KOVA_CRG_PLACE_BLOCK b(id, d.place_info.get());
            out.push_back({id.gid(), b.get_x(), b.get_y(), b.get_z(), b.get_x_extent(),
                           b.get_y_extent(), b.get_level(), b.get_parent_level(),
                           b.get_dev_element_id().get_value()});
        }
        return out;
    });
    py::array out(record, std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())},
                  std::vector<py::ssize_t>{});
    if (!rows.empty())
        std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(BLOCK_RECORD));
    return out;
}

std::vector<std::string> place_device_elements(DEVICE& d) {
    return call_library([&] {
        d.require_augmented("the place device elements");
        const KOVA_LEGACY_BLC_LOOKUP& blc = *d.device.db->get_legacy_api()->get_blc_lookup();
        std::vector<std::string> names;
        for (unsigned id = 0; id < blc.get_num_blc_block_dev_element_id(); ++id)
            names.push_back(blc.get_name_for_dev_element_id(
                KOVA_LEGACY::PLACE_DEV_ELEMENT_ID(static_cast<unsigned short>(id))));
        return names;
    });
}

std::string block_instance(DEVICE& d, py::ssize_t k) {
    return call_library([&] {
        build_catalogue(d);
        const auto n = static_cast<py::ssize_t>(d.block_ids.size());
        if (k < -n || k >= n)
            throw std::out_of_range("block " + std::to_string(k) + " out of range for " +
                                    std::to_string(n) + " blocks");
        const KOVA_CRG_PLACE_BLOCK_ID id = d.block_ids[static_cast<size_t>(k < 0 ? k + n : k)];
        return KOVA_CRG_PLACE_BLOCK(id, d.place_info.get()).get_instance().get_name();
    });
}

// ---------------------------------------------------------------------------------------
// Checks of the finished graph

// The arguments a coded line filled into its code's message text (Boost.Format, %1% %2% ...),
// by placeholder number: the text of the code as a pattern, each placeholder a group. Empty when
// the line does not read as its code's text.
std::vector<std::string> arguments_of(const std::string& code, const std::string& line) {
    const KOVA_REPORT_MESSAGE_CODE_DB* db = KOVA_REPORT::get_msg_db();
    if (!db->has(code))
        return {};
    const std::string& text = db->get(code).get_text();
    static const std::regex placeholder("%([0-9]+)%");
    std::string re;
    auto literal = [&re](const std::string& s) {
        for (char c : s) {
            if (std::strchr(R"(\^$.|?*+()[]{})", c))
                re += '\\';
            re += c;
        }
    };
    std::vector<int> number; // by group
    size_t at = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        literal(text.substr(at, static_cast<size_t>(it->position()) - at));
        re += "(.*?)";
        number.push_back(std::stoi((*it)[1]));
        at = static_cast<size_t>(it->position() + it->length());
    }
    literal(text.substr(at));
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(re)))
        return {};
    std::vector<std::string> arguments(number.size());
    for (size_t g = 0; g < number.size(); ++g)
        if (number[g] >= 1 && size_t(number[g]) <= arguments.size())
            arguments[size_t(number[g]) - 1] = m[g + 1].str();
    return arguments;
}

struct VIOLATION {
    std::string check;
    std::string code;    // the message code the line was raised under; empty for none
    std::string message; // the line's text, the code's message filled in
    std::vector<std::string> arguments;
    std::optional<uint32_t> node;
};

struct CHECK_OUTCOME {
    std::vector<VIOLATION> violations;
    std::string skipped; // why nothing was checked; empty when the checks ran
};

CHECK_OUTCOME run_checks(DEVICE& d) {
    return call_library([&] {
        d.require_augmented("check()");
        CHECK_OUTCOME out;
        KOVA_DB* db = d.device.db.get();
        KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
        if (d.stats.degenerate) {
            out.skipped = "the device is degenerate";
            return out;
        }
        if (!urg || !d.device.graph) {
            out.skipped = "the device has no routing template graph";
            return out;
        }
        urg->build_from(*d.device.graph);
        KOVA_CRG_LEGACY_POST_CHECKS checks(db, true);
        KOVA_CRG_LEGACY_I_VALUE_CHECKER index_values(db, true);
        const std::pair<const char*, std::function<bool()>> all[] = {
            {"device elements", [&] { return checks.test_dev_elems(); }},
            {"HIPI device elements", [&] { return checks.test_hipi_dev_elems(); }},
            {"mux-path definitions",
             [&] { return checks.test_mux_path_or_bcm_module_exist_for_wire_type(); }},
            {"wires in placed sectors", [&] { return checks.test_nodes_with_dir_in_sectors(); }},
            {"scheme-4 redundant fan-outs",
             [&] { return checks.test_scheme4_redundant_fanouts(); }},
            {"legacy index values", [&] { return index_values.run(); }},
        };
        // As in the program: redundant fan-outs repair a wire across a spare or unrepairable
        // row, so a device without such rows has no redundancy scheme to hold its wires to.
        const bool redundancy_applies = KOVA_CRG_TOOL::has_spare_or_unrepairable_rows(*db);
        for (const auto& [name, run] : all) {
            if (!redundancy_applies && std::string(name) == "scheme-4 redundant fan-outs") {
                KOVA_REPORT::print_info(std::string(name) +
                                        ": not applicable (no spare or unrepairable rows)");
                continue;
            }
            std::vector<KOVA_REPORT_LINE> lines;
            {
                KOVA_REPORT_CAPTURE mine;
                run();
                lines = mine.lines();
            }
            std::vector<KOVA_REPORT_LINE> others;
            for (const KOVA_REPORT_LINE& l : lines) {
                if (l.severity != KOVA_REPORT::SEVERITY::ERR) {
                    others.push_back(l);
                    continue;
                }
                VIOLATION v;
                v.check = name;
                v.code = l.code;
                v.message = l.text;
                if (!l.code.empty())
                    v.arguments = arguments_of(l.code, l.text);
                out.violations.push_back(std::move(v));
            }
            // The checks' other lines (their success lines) go where the call's lines go.
            KOVA_REPORT::emit_lines(others);
        }
        // The node a violation names: the first of its arguments that is the name of a node.
        if (!out.violations.empty()) {
            std::unordered_map<std::string, uint32_t> by_name;
            by_name.reserve(d.num_nodes());
            for (size_t k = 0; k < d.num_nodes(); ++k)
                by_name.emplace(d.node(k)->get_name(), static_cast<uint32_t>(k));
            for (VIOLATION& v : out.violations)
                for (const std::string& a : v.arguments)
                    if (auto it = by_name.find(a); it != by_name.end()) {
                        v.node = it->second;
                        break;
                    }
        }
        return out;
    });
}

py::list check(DEVICE& d) {
    const CHECK_OUTCOME outcome = run_checks(d);
    if (!outcome.skipped.empty()) {
        KOVA_REPORT_LINE line;
        line.severity = KOVA_REPORT::SEVERITY::WARN;
        line.text = "checks skipped: " + outcome.skipped;
        hand_on({line});
    }
    py::list out;
    for (const VIOLATION& v : outcome.violations)
        out.append(py::make_tuple(
            v.check, v.code.empty() ? py::object(py::none()) : py::object(py::str(v.code)),
            v.message, v.node ? py::object(py::int_(*v.node)) : py::object(py::none())));
    return out;
}

void plant_value_faults(DEVICE& d) {
    call_library([&] {
        d.require_augmented("plant_value_faults()");
        kova_plant_value_faults(d.device);
        return true;
    });
}

// ---------------------------------------------------------------------------------------
// Comparison with VPR

const char* channel_name(const KOVA_VPR_WIRE& w) {
    return w.chanx ? (w.inc ? "CHANX INC" : "CHANX DEC") : (w.inc ? "CHANY INC" : "CHANY DEC");
}

py::list vpr_match(DEVICE& d) {
    if (!d.vpr)
        throw py::value_error("vpr_match() needs a device read with Device.from_vpr; " + d.source +
                              " is not one");
    using KEY = std::pair<uint32_t, std::string>;
    const std::map<KEY, std::pair<uint64_t, uint64_t>> groups = call_library([&] {
        d.require_augmented("vpr_match()");
        std::map<KEY, std::pair<uint64_t, uint64_t>> by_group; // (wires, matching VPR)
        for (const KOVA_VPR_WIRE& w : d.vpr->wires) {
            const NODE* node = d.node(w.node);
            const KOVA_VPR_EXPECTED e = kova_vpr_expected(w);
            auto& g = by_group[{w.segment, channel_name(w)}];
            ++g.first;
            g.second += node->get_legacy_xlow() == e.xlow && node->get_legacy_ylow() == e.ylow &&
                        node->get_legacy_length() == e.length;
        }
        return by_group;
    });
    py::list out;
    for (const auto& [key, counts] : groups)
        out.append(py::make_tuple(key.first, d.vpr->segment_names[key.first], key.second,
                                  counts.first, counts.second));
    return out;
}

} // namespace

PYBIND11_MODULE(kova_crg, m) {
    m.doc() = "Routing-graph nodes of FPGA devices with their legacy properties, as NumPy columns";

    // The library's failures become exceptions for as long as the process runs.
    KOVA_REPORT::set_failure_handler(&KOVA_REPORT::throwing_failure_handler);

    g_input_error = PyErr_NewExceptionWithDoc(
        "kova_crg.InputError",
        "A device description, VPR graph or generator option that describes no device; the "
        "message names the file and the line or the JSON path.",
        PyExc_ValueError, nullptr);
    g_assertion_failure = PyErr_NewExceptionWithDoc(
        "kova_crg.AssertionFailure",
        "A failed assertion or fatal exit of the library; carries condition, file, line, "
        "message and is_fatal_exit.",
        PyExc_RuntimeError, nullptr);
    m.attr("InputError") = py::handle(g_input_error);
    m.attr("AssertionFailure") = py::handle(g_assertion_failure);
    py::register_exception_translator(&translate_exception);

    m.attr("UNSET") = UNSET;
    py::list directions;
    for (int d = KOVA_DIRECTION_NONE; d <= KOVA_DIRECTION_DONT_CARE; ++d)
        directions.append(kova_get_name_of_direction(static_cast<KOVA_DIRECTION>(d)));
    m.attr("DIRECTIONS") = py::tuple(directions);
    py::dict node_types;
    for (int32_t t = KOVA_CRG_GRAPH_AUGMENTOR::NODE_TYPE_UNCLASSIFIED;
         t <= KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::V_WIRE_TYPE; ++t)
        node_types[py::int_(t)] = KOVA_CRG_GRAPH_AUGMENTOR::node_type_name(t);
    m.attr("NODE_TYPES") = node_types;

    m.def(
        "grid_for_nodes",
        [](size_t nodes) {
            const KOVA_GENERATOR_OPTIONS o = kova_generator_options_for_nodes(nodes);
            return py::make_tuple(o.columns, o.rows);
        },
        py::arg("nodes"),
        "The (columns, rows) of a square-ish generated grid with about this many nodes.");

    py::class_<CAPTURE>(m, "capture",
                        "Context manager: the library's lines reported inside it, as (severity, "
                        "text), go to its `lines` instead of the logger \"kova_crg\".")
        .def(py::init<>())
        .def_readonly("lines", &CAPTURE::lines)
        .def("__enter__",
             [](py::object self) {
                 capture_stack().append(self);
                 return self;
             })
        .def("__exit__", [](py::object self, py::args) {
            py::list stack = capture_stack();
            for (size_t k = stack.size(); k-- > 0;)
                if (py::object(stack[k]).is(self)) {
                    PyObject_DelItem(stack.ptr(), py::int_(k).ptr());
                    break;
                }
            return false;
        });

    py::class_<NODES>(m, "Nodes",
                      "The builder-graph nodes of a device as columns: read-only views of the "
                      "node array (xlow, ylow, z, i, length, device_element) and copies "
                      "(direction, boundary, hipi, node_type).")
        .def("__len__", &NODES::size)
        .def("__getitem__", &NODES::column, py::arg("field"))
        .def("__contains__",
             [](const NODES&, const std::string& f) {
                 for (const std::string& name : NODES::fields())
                     if (name == f)
                         return true;
                 return false;
             })
        .def_property_readonly_static("fields", [](py::object) { return NODES::fields(); })
        .def_property_readonly(
            "records", [](const NODES& n) { return node_records(*n.device, n.owner); },
            "The node array as one read-only structured array of the view columns.")
        .def("name", &NODES::name, py::arg("k"), "The name of node k.")
        .def("names", &NODES::names, py::arg("ks"), "The names of the nodes ks, in order.")
        .def("__repr__", [](const NODES& n) {
            return "<kova_crg.Nodes: " + std::to_string(n.size()) + " nodes>";
        });

    py::class_<DEVICE>(m, "Device", "A device and its builder graph.")
        .def_static("from_vpr", &device_from_vpr, py::arg("path"),
                    py::arg("max_instances") = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES,
                    "Reads a VPR routing-resource graph (.xml or .xml.gz).")
        .def_static("from_json", &device_from_json, py::arg("path"),
                    py::arg("max_bytes") = KOVA_DEFAULT_MAX_DEVICE_BYTES,
                    py::arg("max_instances") = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES,
                    "Reads a JSON device description.")
        .def_static("generate", &device_generated, py::arg("columns"), py::arg("rows"),
                    py::arg("hard_blocks") = true, py::arg("seed") = 1,
                    py::arg("inject_faults") = false,
                    py::arg("max_instances") = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES,
                    "Generates a synthetic device of columns x rows cells.")
        .def("augment", &augment, py::arg("threads") = py::none(),
             "Gives every node its legacy properties, under a cap of `threads` worker threads "
             "(default: every core); returns the counts of the passes.")
        .def_property_readonly(
            "nodes",
            [](py::object self) {
                return NODES{self, &self.cast<const DEVICE&>()};
            },
            "The builder-graph nodes as columns (kova_crg.Nodes).")
        .def_property_readonly("device_elements", &device_elements,
                               "Names of the device-element ids, in registration order.")
        .def_property_readonly(
            "blocks", &blocks,
            "The placement-block catalogue, one record per block in catalogue order: gid, x, y, "
            "z, x_extent, y_extent, level, parent_level, device_element.")
        .def_property_readonly("place_device_elements", &place_device_elements,
                               "Names of the place device-element ids of `blocks`.")
        .def("block_instance", &block_instance, py::arg("k"),
             "The instance name of the k-th block of `blocks`.")
        .def("check", &check,
             "Checks the finished routing graph; a list of (check, code, message, node).")
        .def("plant_value_faults", &plant_value_faults,
             "Plants the value faults of inject_faults on the augmented nodes.")
        .def("vpr_match", &vpr_match,
             "Per segment and channel direction: (segment, segment name, channel, wires, "
             "wires matching VPR).")
        .def_property_readonly("source", [](const DEVICE& d) { return d.source; })
        .def_property_readonly("augmented", [](const DEVICE& d) { return d.augmented; })
        .def_property_readonly("grid",
                               [](const DEVICE& d) {
                                   const KOVA_LEGACY_API& l = *d.device.db->get_legacy_api();
                                   return py::make_tuple(l.get_nx(KOVA_ORIENTATION::N),
                                                         l.get_ny(KOVA_ORIENTATION::N));
                               })
        .def_property_readonly(
            "num_edges",
            [](const DEVICE& d) { return d.device.graph ? d.device.graph->get_num_edges() : 0; })
        .def("__repr__", [](const DEVICE& d) {
            return "<kova_crg.Device " + d.source + ": " + std::to_string(d.num_nodes()) +
                   " nodes" + (d.augmented ? ", augmented>" : ">");
        });
}
