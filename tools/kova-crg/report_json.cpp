// The JSON report of the run command (--report): a closed, versioned object that a script reads
// instead of the aligned text. It is made from what the stages kept (counts, check results,
// the messages of the run), never by running a pass again, so it tells what the text report
// tells. Counts are integers and values that are not set are null; objects named by_* are
// keyed and sorted by name; arrays are in run order. Two reports of one device therefore differ
// only in `phases` and `device.threads`. docs/report.schema.json describes it.
#include "kova_crg_tool.h"

#include "devices/kova_device_generator.h"
#include "kova_par/kova_par.h"

#include <nlohmann/json.hpp>

#include <map>

#ifndef KOVA_CRG_VERSION
// Used when the build defines no version of its own; write_report puts it under `tool.version`.
#define KOVA_CRG_VERSION "unknown"
#endif

namespace KOVA_CRG_TOOL {

namespace {

using JSON = nlohmann::ordered_json;

// Written as `version`, so that a script can tell which shape of the report it is reading.
constexpr int REPORT_VERSION = 1;
// Violations of one code listed in full in the report.
constexpr size_t VIOLATIONS_LISTED = 10;

// Going through a std::map sorts the counts by name, which is needed because JSON is an
// ordered_json and keeps the order of insertion. A name that comes twice is added up: b:2, a:1,
// b:3 gives {"a": 1, "b": 5}. Empty counts give {} and not null, since `out` starts as an object.
template <class COUNTS> JSON sorted_object(const COUNTS& counts) {
    std::map<std::string, uint64_t> sorted;
    for (const auto& [name, count] : counts)
        sorted[name] += count;
    JSON out = JSON::object();
    for (const auto& [name, count] : sorted)
        out[name] = count;
    return out;
}

// INFO has no case of its own and comes out through the default, as would a severity not listed
// here.
const char* severity_text(KOVA_REPORT::SEVERITY s) {
    switch (s) {
    case KOVA_REPORT::SEVERITY::ERR:
        return "error";
    case KOVA_REPORT::SEVERITY::WARN:
        return "warning";
    case KOVA_REPORT::SEVERITY::DEBUG:
        return "debug";
    default:
        return "info";
    }
}

JSON code_or_null(const std::string& code) {
    return code.empty() ? JSON(nullptr) : JSON(code);
}

// The device stage must have run, since `db` and its legacy API are dereferenced here. The graph
// may be null and then counts as 0 nodes and 0 edges.
JSON device_section(const RUN_CONTEXT& ctx) {
    const RUN_OPTIONS& o = ctx.options;
    const KOVA_DB& db = *ctx.device.db;
    const KOVA_LEGACY_API& legacy = *db.get_legacy_api();
    const KOVA_ROUTING_BUILDER_GRAPH* graph = ctx.device.graph.get();
    JSON d;
    // The VPR file is asked first and the description second, the order in which build_device
    // chooses its source.
    d["source"] = !o.vpr_file.empty() ? "vpr" : !o.device_file.empty() ? "json" : "generated";
    d["file"] = !o.vpr_file.empty()      ? JSON(o.vpr_file)
                : !o.device_file.empty() ? JSON(o.device_file)
                                         : JSON(nullptr);
    // Only a generated device has a seed. generator_options_of leaves the default seed untouched,
    // so the default is the one the device was built with.
    d["seed"] = o.vpr_file.empty() && o.device_file.empty()
                    ? JSON(kova_default_generator_options().seed)
                    : JSON(nullptr);
    d["grid"] = {{"columns", legacy.get_nx(KOVA_ORIENTATION::N)},
                 {"rows", legacy.get_ny(KOVA_ORIENTATION::N)}};
    d["modules"] = db.get_num_modules();
    d["instances"] = db.get_num_instances();
    d["ports"] = db.get_num_ports();
    d["nets"] = db.get_num_nets();
    d["graph_nodes"] = graph ? graph->get_num_nodes() : 0;
    d["graph_edges"] = graph ? graph->get_num_edges() : 0;
    d["threads"] = KOVA_PAR::max_concurrency(); // under the cap of the run
    return d;
}

JSON augmentation_section(const RUN_CONTEXT& ctx) {
    const AUGMENTATION_COUNTS& c = ctx.augmentation_counts;
    const KOVA_CRG_GRAPH_AUGMENTOR::AUGMENT_STATS& stats = ctx.augment_stats;
    JSON a;
    a["nodes"] = c.nodes;
    a["located"] = c.located;
    a["with_i"] = c.with_i;
    a["with_device_element"] = c.with_dev_element;
    a["by_node_type"] = sorted_object(c.by_node_type);
    a["degenerate"] = stats.degenerate;
    a["lab_lines"] = stats.num_lab_lines;
    a["consistent_block_modules"] = stats.num_consistent_block_modules;
    a["inconsistent_block_modules"] = stats.num_inconsistent_block_modules;
    a["gaps_reported"] = stats.num_gaps_reported;
    a["moved_to_alternate_types"] = stats.num_alternate_type_moves;
    a["without_i"] = stats.num_nodes_without_i;
    a["device_elements"] = c.dev_element_names;
    return a;
}

JSON catalogue_section(const RUN_CONTEXT& ctx) {
    JSON p;
    // Without placement information there is nothing to summarize: the section ends after its
    // status and reason, and the keys below are absent rather than null.
    if (!ctx.place_info) {
        p["status"] = "skipped";
        p["reason"] = "degenerate device";
        return p;
    }
    const CATALOGUE_SUMMARY s = summarize_catalogue(ctx);
    p["status"] = "built";
    p["reason"] = nullptr;
    p["ip_roots"] = s.ip_roots;
    p["blocks"] = s.blocks;
    p["by_place_device_element"] = sorted_object(s.by_place_dev_element);
    // Zero levels means no block tree was found, so the module and instance names would tell
    // nothing and the whole entry is null.
    p["deepest_block_tree"] = s.deepest_levels ? JSON{{"levels", s.deepest_levels},
                                                      {"module", s.deepest_module},
                                                      {"instance", s.deepest_instance}}
                                               : JSON(nullptr);
    return p;
}

// The number a line of the graph benchmark gives after `key` ("X checksum:  48170194").
JSON benchmark_value(const RUN_CONTEXT& ctx, const std::string& key) {
    // The first information line of the checks stage that starts with `key` decides; later ones
    // are not looked at. The stage name has to match the one make_run_stages gives the checks.
    for (const MESSAGE_RECORD& m : ctx.messages)
        if (m.stage == "checks" && m.severity == KOVA_REPORT::SEVERITY::INFO &&
            m.text.compare(0, key.size(), key) == 0) {
            const std::string value = m.text.substr(m.text.find_first_not_of(' ', key.size()));
            try {
                // `used` tells how far std::stoull read. "48170194" is read to its end and becomes
                // a number; "12 ok" stops after 2 of 5 characters and stays text. A value
                // std::stoull throws on, such as one beyond 64 bits, also falls through to the
                // text.
                size_t used = 0;
                const unsigned long long v = std::stoull(value, &used);
                if (used == value.size())
                    return v;
            } catch (const std::exception&) {
            }
            return value; // not a whole number: as the benchmark gave it
        }
    return nullptr;
}

// The node or port a check message names, null for none.
JSON node_of(const RUN_CONTEXT& ctx, const MESSAGE_RECORD& m) {
    // resolve_messages sets a node only when there is a graph, so a message with a node implies
    // that the graph can be dereferenced.
    if (m.node == NO_NODE)
        return nullptr;
    return ctx.device.graph->get_node(m.node)->get_name();
}

JSON checks_section(const RUN_CONTEXT& ctx) {
    JSON c;
    // No results at all means that the checks did not run. `list` is still written below, as an
    // empty array, so a script can loop over it in both cases.
    if (ctx.check_results.empty()) {
        c["status"] = "skipped";
        c["reason"] =
            ctx.augment_stats.degenerate ? "degenerate device" : "no routing template graph";
    } else {
        c["status"] = "run";
        c["reason"] = nullptr;
    }
    JSON list = JSON::array();
    for (const CHECK_RESULT& r : ctx.check_results) {
        JSON check;
        check["name"] = r.name;
        check["status"] = r.status == CHECK_RESULT::PASSED   ? "passed"
                          : r.status == CHECK_RESULT::FAILED ? "failed"
                                                             : "not applicable";
        check["reason"] = r.reason.empty() ? JSON(nullptr) : JSON(r.reason);
        // Grouped by code, in the order each code first appears.
        std::vector<std::string> order;
        // The map finds the group of a code but sorts by code; `order` keeps the sequence of first
        // appearance, which the loop after this one restores. Messages without a code share one
        // group under the empty string.
        std::map<std::string, JSON> groups;
        // first_message and end_message are indices into ctx.messages, the end not included.
        // Messages must therefore not be removed or reordered once a check has recorded its range.
        for (size_t k = r.first_message; k < r.end_message; ++k) {
            const MESSAGE_RECORD& m = ctx.messages[k];
            if (!is_problem(m))
                continue;
            auto [it, added] = groups.try_emplace(m.code);
            JSON& g = it->second;
            if (added) {
                order.push_back(m.code);
                g["code"] = code_or_null(m.code);
                // The group takes its severity from its first message; later ones of the same code
                // do not change it.
                g["severity"] = severity_text(m.severity);
                g["count"] = 0;
                g["suppressed"] = !m.code.empty() && KOVA_REPORT::is_suppressed_code(m.code);
                g["first"] = JSON::array();
            }
            // The count goes on after the list is full: 25 violations of one code give a count of
            // 25 and 10 entries in `first`.
            g["count"] = g["count"].get<uint64_t>() + 1;
            if (g["first"].size() < VIOLATIONS_LISTED)
                g["first"].push_back({{"node", node_of(ctx, m)}, {"message", m.text}});
        }
        JSON violations = JSON::array();
        for (const std::string& code : order)
            violations.push_back(std::move(groups[code]));
        check["violations"] = std::move(violations);
        list.push_back(std::move(check));
    }
    c["list"] = std::move(list);
    // When one checksum is missing it is null within the object; the object itself is null only
    // when both are missing.
    JSON x = benchmark_value(ctx, "X checksum:"), z = benchmark_value(ctx, "Z checksum:");
    c["benchmark"] =
        x.is_null() && z.is_null() ? JSON(nullptr) : JSON{{"x_checksum", x}, {"z_checksum", z}};
    return c;
}

JSON edge_section(const RUN_CONTEXT& ctx) {
    // Null until the edge information stage has filled it.
    if (!ctx.edge_info)
        return nullptr;
    const KOVA_CRG_EDGE_INFO_DATA& data = ctx.edge_info->get_data();
    // Pairs that start with a string make nlohmann build an object from this list, not an array.
    // The values are the sizes of the tables, not their contents.
    return {{"mux_input_paths", data.m_mux_input_data.size()},
            {"mux_ports_to_timing_molecules", data.m_mux_port_to_timing_molecule_ports.size()},
            {"mux_ports_to_ip_roots", data.m_mux_port_to_ip_root_ports.size()},
            {"timing_molecule_ports", data.m_timing_molecule_port_to_mux_ports.size()}};
}

JSON vpr_section(const RUN_CONTEXT& ctx) {
    if (!ctx.vpr)
        return nullptr;
    const KOVA_VPR_GRAPH& g = *ctx.vpr;
    const KOVA_VPR_COUNTS& c = g.counts;
    JSON v;
    v["rr_nodes"] = c.nodes;
    v["kept_nodes"] = {{"CHANX", c.chanx}, {"CHANY", c.chany}, {"IPIN", c.ipin}, {"OPIN", c.opin}};
    v["rr_edges"] = c.edges;
    v["kept_edges"] = c.kept_edges;
    // What the import did not keep. The edge figure is a difference, so it agrees with rr_edges
    // and kept_edges above by construction.
    v["left_out"] = {{"SOURCE_nodes", c.source},
                     {"SINK_nodes", c.sink},
                     {"edges_of_SOURCE_and_SINK_nodes", c.edges - c.kept_edges},
                     {"switches", c.switches}};
    v["block_types"] = c.block_types;
    v["segments"] = c.segments;
    JSON types = JSON::array();
    for (const KOVA_VPR_WIRE_TYPE& w : g.wire_types)
        types.push_back({{"name", w.type}, {"direction", kova_get_name_of_direction(w.direction)}});
    v["wire_types"] = std::move(types);
    // Both totals come from the VPR comparison stage, which make_run_stages places before the
    // report.
    v["wires"] = ctx.vpr_wires;
    v["matching"] = ctx.vpr_matching;
    // The groups of the comparison: by segment, or by wire type on a graph of many segments.
    const bool by_segment = ctx.vpr->counts.segments <= 32;
    v["grouped_by"] = by_segment ? "segment" : "wire type";
    JSON groups = JSON::array();
    // key.first is an index into segment_names or into wire_types, depending on by_segment. The
    // limit of 32 above must therefore agree with the one used where vpr_groups is filled, or the
    // names would belong to other groups.
    for (const auto& [key, counts] : ctx.vpr_groups)
        groups.push_back(
            {{"group", key.first},
             {"name", by_segment ? g.segment_names[key.first] : g.wire_types[key.first].type},
             {"channel", key.second},
             {"matching", counts.first},
             {"wires", counts.second}});
    v["matches"] = std::move(groups);
    return v;
}

// Counts and list are made in one pass and deliberately differ: a code with 25 messages adds 25 to
// by_code and to the totals but 10 entries to the list. Messages without a code are not in by_code
// and are listed without a limit.
JSON messages_section(const RUN_CONTEXT& ctx) {
    uint64_t errors = 0, warnings = 0;
    std::map<std::string, uint64_t> by_code;
    JSON list = JSON::array();
    for (const MESSAGE_RECORD& m : ctx.messages) {
        if (!is_problem(m))
            continue;
        // Counted before the limit below can skip the message, so the totals stay complete.
        ++(m.severity == KOVA_REPORT::SEVERITY::ERR ? errors : warnings);
        // A code's first few messages tell what it is about; by_code counts them all.
        if (!m.code.empty() && ++by_code[m.code] > VIOLATIONS_LISTED)
            continue;
        list.push_back({{"severity", severity_text(m.severity)},
                        {"code", code_or_null(m.code)},
                        {"stage", m.stage},
                        {"text", m.text}});
    }
    JSON out;
    out["errors"] = errors;
    out["warnings"] = warnings;
    out["by_code"] = sorted_object(by_code);
    out["list"] = std::move(list);
    return out;
}

// run_stages records a time after its stage has ended, so the report stage itself is missing here,
// while the picture, drawn before it, is included.
JSON phases_section(const RUN_CONTEXT& ctx) {
    JSON phases = JSON::array();
    for (const STAGE_TIME& t : ctx.times) {
        phases.push_back({{"name", t.stage}, {"seconds", t.seconds}});
        // The phases of the augmentation follow their stage directly, with its name as a prefix.
        // The comparison relies on the stage name given in make_run_stages.
        if (t.stage == "augmentation")
            for (const KOVA_REPORT_PHASE& p : ctx.phases)
                phases.push_back({{"name", "augmentation/" + p.name}, {"seconds", p.seconds}});
    }
    return phases;
}

} // namespace

// Runs as the report stage, which add_result_stages adds under the same condition that makes
// open_result_outputs create ctx.report, so the file is open by now.
void write_report(RUN_CONTEXT& ctx) {
    // Must come first: it fills in the codes and nodes of messages not yet resolved, which the
    // checks and messages sections read.
    resolve_messages(ctx);
    JSON r;
    r["format"] = "kova-crg-report";
    r["version"] = REPORT_VERSION;
    r["tool"] = {{"name", "kova-crg"}, {"version", KOVA_CRG_VERSION}};
    r["arguments"] = ctx.options.arguments;
    r["exit_status"] = run_exit_status(ctx);
    r["device"] = device_section(ctx);
    r["augmentation"] = augmentation_section(ctx);
    r["placement_catalogue"] = catalogue_section(ctx);
    r["checks"] = checks_section(ctx);
    r["edge_information"] = edge_section(ctx);
    r["vpr"] = vpr_section(ctx);
    r["messages"] = messages_section(ctx);
    r["phases"] = phases_section(ctx);
    // Text that is not UTF-8 (a name read from a file) is written with replacement characters
    // rather than refused.
    std::vector<std::string> text(1, r.dump(2, ' ', false, JSON::error_handler_t::replace));
    // The dump ends without a line break, and a text file should have one.
    text.front() += '\n';
    ctx.report->write(text);
    ctx.report->commit();
}

} // namespace KOVA_CRG_TOOL
