// The check stage of the run command: the routing template graph built from the augmented
// builder graph, every check of the finished graph that applies to the device, with report-all
// on, the index value checker and the graph benchmark, and the report of their results.
//
// Each violation is the library's own line, printed once as the reporting layer shows it
// ("Error (CODE): text"); the stage only counts the lines of each check by code as they pass
// (an observer of the reporting layer), so the summary gives, per failed check, how many lines
// of each code it reported, suppressed ones included.
#include "kova_crg_tool.h"

#include "devices/kova_device_faults.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_post_checks.h"

#include <functional>

namespace KOVA_CRG_TOOL {

bool has_spare_or_unrepairable_rows(const KOVA_DB& db) {
    const KOVA_LEGACY_API& legacy = *db.get_legacy_api();
    for (const KOVA_UNFOLDED_INSTANCE& root : db.iter_ip_root_instances(false)) {
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* a = legacy.get_attributes(root);
        if (a && (a->is_spare_row() || a->is_unrepairable_row()))
            return true;
    }
    return false;
}

void run_checks(RUN_CONTEXT& ctx) {
    KOVA_DB* db = ctx.device.db.get();
    ctx.check_results.clear();
    // The planted values go onto the builder graph the URG is built from.
    if (ctx.options.inject_faults)
        kova_plant_value_faults(ctx.device);
    start_svg_fabric(ctx);
    // The picture's thread ends within the stage on every way out of it, an exception
    // included, so that it never runs past the run's thread cap.
    struct JOIN_FABRIC {
        RUN_CONTEXT& ctx;
        ~JOIN_FABRIC() { join_svg_fabric(ctx); }
    } join_fabric{ctx};
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    // A device without a routing primitive has no finished graph to check, and a degenerate
    // one was not augmented.
    if (!urg || ctx.augment_stats.degenerate)
        return;
    urg->build_from(*ctx.device.graph);
    // The checks' own lines (violations as errors, success lines as information) are the
    // report of this stage: shown with or without --verbose.
    KOVA_REPORT::set_quiet_info(ctx.options.quiet);
    CHECK_RESULT* counting = nullptr; // the check whose lines are being counted
    KOVA_REPORT_LINE_OBSERVER count_codes([&counting](const KOVA_REPORT_LINE& line) {
        if (counting && !line.code.empty())
            ++counting->lines_by_code[line.code];
    });
    auto run = [&](const char* name, const std::function<bool()>& check) {
        ctx.check_results.push_back({name, CHECK_RESULT::PASSED, {}, {}});
        counting = &ctx.check_results.back();
        counting->first_message = ctx.messages.size();
        counting->status = check() ? CHECK_RESULT::PASSED : CHECK_RESULT::FAILED;
        counting->end_message = ctx.messages.size();
        std::cout.flush();
        counting = nullptr;
    };
    KOVA_CRG_LEGACY_POST_CHECKS checks(db, true);
    ctx.check_results.reserve(6);
    run("device elements", [&] { return checks.test_dev_elems(); });
    run("HIPI device elements", [&] { return checks.test_hipi_dev_elems(); });
    run("mux-path definitions",
        [&] { return checks.test_mux_path_or_bcm_module_exist_for_wire_type(); });
    run("wires in placed sectors", [&] { return checks.test_nodes_with_dir_in_sectors(); });
    // Redundant fan-outs repair a wire across a spare or unrepairable row; a device without
    // such rows has no redundancy scheme (a VPR graph has no redundant edges at all), so the
    // rule does not apply to it.
    if (has_spare_or_unrepairable_rows(*db))
        run("scheme-4 redundant fan-outs", [&] { return checks.test_scheme4_redundant_fanouts(); });
    else
        ctx.check_results.push_back({"scheme-4 redundant fan-outs", CHECK_RESULT::NOT_APPLICABLE,
                                     "no spare or unrepairable rows", {}});
    KOVA_CRG_LEGACY_I_VALUE_CHECKER index_values(db, true);
    run("legacy index values", [&] { return index_values.run(); });
    join_svg_fabric(ctx);
    KOVA_CRG_GRAPH_AUGMENTOR::run_dygr_benchmark(db);
    std::cout.flush();
    KOVA_REPORT::set_quiet_info(!ctx.options.verbose);
}

std::string checks_heading(const RUN_CONTEXT& ctx) {
    if (ctx.augment_stats.degenerate)
        return "checks: skipped (degenerate device)";
    if (!ctx.device.db->get_routing_template_graph())
        return "checks: skipped (no routing template graph)";
    return "checks";
}

void report_checks(const RUN_CONTEXT& ctx) {
    if (ctx.check_results.empty())
        return;
    REPORT_BLOCK block;
    for (const CHECK_RESULT& r : ctx.check_results) {
        switch (r.status) {
        case CHECK_RESULT::PASSED:
            block.add(r.name, "passed");
            break;
        case CHECK_RESULT::NOT_APPLICABLE:
            block.add(r.name, "not applicable (" + r.reason + ")");
            break;
        case CHECK_RESULT::FAILED:
            block.add(r.name, "FAILED");
            for (const auto& [code, lines] : r.lines_by_code)
                block.add("  " + code, std::to_string(lines) +
                                           (KOVA_REPORT::is_suppressed_code(code)
                                                ? " (suppressed)"
                                                : ""));
            break;
        }
    }
    block.add("check time", format_seconds(ctx.seconds_of("checks")));
    block.print();
}

bool checks_failed(const RUN_CONTEXT& ctx) {
    for (const CHECK_RESULT& r : ctx.check_results)
        if (r.status == CHECK_RESULT::FAILED)
            return true;
    return false;
}

} // namespace KOVA_CRG_TOOL
