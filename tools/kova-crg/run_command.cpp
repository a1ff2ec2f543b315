// The run command: its options and its stages.
#include "kova_crg_tool.h"

#include "devices/kova_device_generator.h"
#include "devices/kova_device_json.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_par/kova_par.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace KOVA_CRG_TOOL {

namespace {

// Parses a whole number of at most `max`; false when the text is not one or is too large.
bool parse_number(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string parse_threads(const std::string& text, uint32_t& threads) {
    uint64_t value = 0;
    if (!parse_number(text, std::numeric_limits<uint32_t>::max(), value) || value == 0)
        return "the thread cap must be a whole number of at least 1, not '" + text + "'";
    threads = static_cast<uint32_t>(value);
    return std::string();
}

// ---------------------------------------------------------------------------------------
// Stage: the device, read from a description or generated.

void build_device(RUN_CONTEXT& ctx) {
    const RUN_OPTIONS& o = ctx.options;
    if (!o.device_file.empty()) {
        KOVA_DEVICE_READ_OPTIONS read;
        read.max_bytes = o.max_device_bytes;
        read.max_instances = o.max_instances;
        ctx.device = kova_read_device_file(o.device_file, read);
        ctx.device_source = o.device_file;
        // The device-element catalogue of the augmentation is built from the routing
        // primitive's wire types: a device without one can be augmented only when it is
        // degenerate (its nodes are then just placed at the origin).
        if (!ctx.device.db->get_routing_template_graph() &&
            !KOVA_CRG_GRAPH_AUGMENTOR::is_degenerate_device(ctx.device.db.get()))
            throw BAD_INPUT(o.device_file +
                            ": the device has no routing section; the augmentation needs its "
                            "routing primitive");
        return;
    }
    KOVA_GENERATOR_OPTIONS generator = kova_default_generator_options();
    if (o.grid) {
        generator.columns = o.grid->columns;
        generator.rows = o.grid->rows;
    }
    generator.max_instances = o.max_instances;
    ctx.device = kova_generate_device(generator);
    ctx.device_source = "generated " + format_grid(generator.columns, generator.rows) + " (seed " +
                        std::to_string(generator.seed) + ")";
}

void report_device(const RUN_CONTEXT& ctx) {
    const KOVA_DB& db = *ctx.device.db;
    const KOVA_LEGACY_API& legacy = *db.get_legacy_api();
    const KOVA_ROUTING_BUILDER_GRAPH* graph = ctx.device.graph.get();
    REPORT_BLOCK("device: " + ctx.device_source)
        .add("modules", db.get_num_modules())
        .add("instances", db.get_num_instances())
        .add("ports", db.get_num_ports())
        .add("nets", db.get_num_nets())
        .add("graph nodes", graph ? graph->get_num_nodes() : 0)
        .add("graph edges", graph ? graph->get_num_edges() : 0)
        .add("grid",
             format_grid(legacy.get_nx(KOVA_ORIENTATION::N), legacy.get_ny(KOVA_ORIENTATION::N)))
        .add("threads", thread_cap(ctx.options))
        .add("build time", format_seconds(ctx.seconds_of("device")))
        .print();
}

} // namespace

std::string parse_grid(const std::string& text, GRID_SIZE& grid) {
    const std::string usage = "'" + text + "' is not COLSxROWS (for example 40x30)";
    size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        return usage;
    const std::string cols_text = text.substr(0, x), rows_text = text.substr(x + 1);
    uint64_t cols = 0, rows = 0;
    const uint64_t max = std::numeric_limits<uint16_t>::max();
    auto is_digits = [](const std::string& s) {
        if (s.empty())
            return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    };
    if (!is_digits(cols_text) || !is_digits(rows_text))
        return usage;
    if (!parse_number(cols_text, max, cols) || cols == 0)
        return "in '" + text + "', the number of columns must be from 1 to 65535";
    if (!parse_number(rows_text, max, rows) || rows == 0)
        return "in '" + text + "', the number of rows must be from 1 to 65535";
    grid.columns = static_cast<uint16_t>(cols);
    grid.rows = static_cast<uint16_t>(rows);
    return std::string();
}

std::string format_grid(uint16_t columns, uint16_t rows) {
    return std::to_string(columns) + "x" + std::to_string(rows);
}

size_t thread_cap(const RUN_OPTIONS& options) {
    return options.threads ? *options.threads : KOVA_PAR::max_concurrency();
}

double RUN_CONTEXT::seconds_of(const std::string& stage) const {
    for (const STAGE_TIME& t : times)
        if (t.stage == stage)
            return t.seconds;
    return 0;
}

void add_run_options(CLI::App& run, RUN_OPTIONS& options) {
    CLI::Option* device =
        run.add_option("--device", options.device_file, "Read the device from a JSON description")
            ->type_name("FILE.json");
    CLI::Option* grid =
        run.add_option("--grid", options.grid_text,
                       "Generate a device of this many columns and rows (default: the built-in "
                       "device)")
            ->type_name("COLSxROWS")
            ->check(CLI::Validator(
                [](std::string& text) {
                    GRID_SIZE g;
                    return parse_grid(text, g);
                },
                ""));
    device->excludes(grid);
    grid->excludes(device);
    // Parsed once, here: the cap goes to the augmentation, which installs it.
    run.add_option_function<std::string>(
           "--threads",
           [&options](const std::string& text) {
               uint32_t threads = 0;
               std::string problem = parse_threads(text, threads);
               if (!problem.empty())
                   throw CLI::ValidationError("--threads", problem);
               options.threads = threads;
           },
           "Cap the number of worker threads (default: all cores)")
        ->type_name("N");
    // Limits that keep a description from taking the machine's memory; both a whole number of at
    // least 1.
    auto add_limit = [&run](const char* name, uint64_t& value, const std::string& text) {
        const std::string option = name;
        run.add_option_function<std::string>(
               option,
               [&value, option](const std::string& given) {
                   uint64_t v = 0;
                   if (!parse_number(given, std::numeric_limits<uint64_t>::max(), v) || v == 0)
                       throw CLI::ValidationError(option, "must be a whole number of at least 1, "
                                                          "not '" +
                                                              given + "'");
                   value = v;
               },
               text)
            ->type_name("N");
    };
    add_limit("--max-instances", options.max_instances,
              "Refuse a device whose hierarchy unfolds into more than N instances (default: " +
                  std::to_string(KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES) + ")");
    add_limit("--max-device-bytes", options.max_device_bytes,
              "Refuse a device description larger than N bytes (default: " +
                  std::to_string(KOVA_DEFAULT_MAX_DEVICE_BYTES) + ", 4 GiB)");
    run.add_flag("-v,--verbose", options.verbose, "Show the library's information lines");
    run.add_option("--dump-nodes", options.dump_nodes_file,
                   "Write the legacy values of every builder-graph node to a CSV file")
        ->type_name("FILE");
}

void finish_run_options(RUN_OPTIONS& options) {
    if (!options.grid_text.empty()) {
        GRID_SIZE g;
        std::string problem = parse_grid(options.grid_text, g);
        if (!problem.empty())
            throw BAD_INPUT("--grid: " + problem);
        options.grid = g;
    }
    if (!options.dump_nodes_file.empty()) {
        // Refuse an unwritable dump before the pipeline runs, not after.
        const std::string temp = options.dump_nodes_file + ".tmp";
        std::FILE* probe = std::fopen(temp.c_str(), "wb");
        if (!probe)
            throw BAD_INPUT("--dump-nodes: cannot write " + temp + ": " + std::strerror(errno));
        std::fclose(probe);
        std::remove(temp.c_str());
    }
}

std::vector<STAGE> make_run_stages(const RUN_OPTIONS& options) {
    std::vector<STAGE> stages;
    stages.push_back({"device", "building device", &build_device, &report_device});
    stages.push_back({"augmentation", "augmenting graph", &augment_device, &report_augmentation});
    if (!options.dump_nodes_file.empty())
        stages.push_back({"node dump", "writing nodes", &dump_nodes, nullptr});
    return stages;
}

void run_stages(RUN_CONTEXT& ctx, const std::vector<STAGE>& stages) {
    for (const STAGE& stage : stages) {
        auto start = std::chrono::steady_clock::now();
        {
            PROGRESS progress(stage.label);
            stage.run(ctx);
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        ctx.times.push_back({stage.name, elapsed.count()});
        if (stage.report)
            stage.report(ctx);
    }
}

} // namespace KOVA_CRG_TOOL
