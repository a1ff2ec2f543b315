// The check stage of the run command: the routing template graph built from the augmented
// builder graph, every check of the finished graph with report-all on, the index value checker
// and the graph benchmark, and the report of their results.
#include "kova_crg_tool.h"

#include "devices/kova_device_generator.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_post_checks.h"

namespace KOVA_CRG_TOOL {

void run_checks(RUN_CONTEXT& ctx) {
    KOVA_DB* db = ctx.device.db.get();
    ctx.check_results.clear();
    // The planted values go onto the builder graph the URG is built from.
    if (ctx.options.inject_faults)
        kova_plant_value_faults(ctx.device);
    KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    // A device without a routing primitive has no finished graph to check, and a degenerate
    // one was not augmented.
    if (!urg || ctx.augment_stats.degenerate)
        return;
    urg->build_from(*ctx.device.graph);
    // The checks' own lines (violations as errors, success lines as information) are the
    // report of this stage: shown with or without --verbose.
    KOVA_REPORT::set_quiet_info(false);
    // Each check keeps the range of the run's messages it gave.
    auto check = [&ctx](const char* name, auto&& run) {
        const size_t first = ctx.messages.size();
        const bool passed = run();
        ctx.check_results.push_back({name, passed, first, ctx.messages.size()});
    };
    KOVA_CRG_LEGACY_POST_CHECKS checks(db, true);
    check("device elements", [&] { return checks.test_dev_elems(); });
    check("HIPI device elements", [&] { return checks.test_hipi_dev_elems(); });
    check("mux-path definitions",
          [&] { return checks.test_mux_path_or_bcm_module_exist_for_wire_type(); });
    check("wires in placed sectors", [&] { return checks.test_nodes_with_dir_in_sectors(); });
    check("scheme-4 redundant fan-outs", [&] { return checks.test_scheme4_redundant_fanouts(); });
    KOVA_CRG_LEGACY_I_VALUE_CHECKER index_values(db, true);
    check("legacy index values", [&] { return index_values.run(); });
    KOVA_CRG_GRAPH_AUGMENTOR::run_dygr_benchmark(db);
    std::cout.flush();
    KOVA_REPORT::set_quiet_info(!ctx.options.verbose);
}

void report_checks(const RUN_CONTEXT& ctx) {
    REPORT_BLOCK block("checks");
    if (ctx.check_results.empty())
        block.add("skipped", ctx.augment_stats.degenerate
                                 ? "the device is degenerate"
                                 : "the device has no routing template graph");
    for (const CHECK_RESULT& r : ctx.check_results)
        block.add(r.name, r.passed ? "passed" : "FAILED");
    block.add("check time", format_seconds(ctx.seconds_of("checks")));
    block.print();
}

bool checks_failed(const RUN_CONTEXT& ctx) {
    for (const CHECK_RESULT& r : ctx.check_results)
        if (!r.passed)
            return true;
    return false;
}

} // namespace KOVA_CRG_TOOL
