// The run command: its options and its stages.
#include "kova_crg_tool.h"

#include "devices/kova_device_generator.h"
#include "devices/json/kova_device_json.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_par/kova_par.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace KOVA_CRG_TOOL {

// Reads an unsigned decimal of at most `max`; signs, blanks and an empty text are refused. On
// failure `value` may hold the digits read so far ("12x" leaves 12), so callers use it only after
// true.
bool parse_number(const std::string& text, uint64_t max, uint64_t& value) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits. Leading zeros count towards
    // the length.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        // The cast is needed because std::isdigit is undefined for negative values, which a plain
        // char outside ASCII can have.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so that `value` cannot wrap. With max 100, "101" fails
        // at its last digit: 10 > (100 - 1) / 10 = 9. "100" passes, since 10 is not greater than
        // 100 / 10.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

namespace {

// Returns an empty string on success and otherwise the problem, for the caller to put behind the
// option's name. `threads` is written only on success.
std::string parse_threads(const std::string& text, uint32_t& threads) {
    uint64_t value = 0;
    if (!parse_number(text, MAX_THREADS, value) || value == 0)
        return "the thread cap must be a whole number from 1 to " + std::to_string(MAX_THREADS) +
               ", not '" + text + "'";
    threads = static_cast<uint32_t>(value);
    return std::string();
}

// Refuses an empty value and one that looks like an option: `--dump-nodes -v` is far more
// likely a forgotten value than a file named "-v".
CLI::Validator option_value(bool names_a_file, bool dash_is_stdin = false) {
    // A CLI11 validator accepts a value by returning an empty string and refuses it by returning
    // the message.
    return CLI::Validator(
        [names_a_file, dash_is_stdin](std::string& text) -> std::string {
            if (text.empty())
                return "the value is empty";
            // With dash_is_stdin a lone "-" is let through, which --device asks for; "-x" is
            // refused even then.
            if (text[0] != '-' || (dash_is_stdin && text == "-"))
                return std::string();
            return "'" + text + "' looks like an option, not a value" +
                   (names_a_file ? " (write ./" + text + " for a file of that name)" : "");
        },
        "");
}

// One decimal is kept: 1,610,612,736 bytes give "1.5 GiB", and anything under about 51 MiB shows
// as "0.0 GiB".
std::string format_gib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(uint64_t(1) << 30));
    return text;
}

// ---------------------------------------------------------------------------------------
// Stage: the device, read from a description or generated.

KOVA_GENERATOR_OPTIONS generator_options_of(const RUN_OPTIONS& o) {
    // Starts from the built-in options and replaces what the command line can set; the seed stays
    // the default. build_device and device_source_of both come here, so the heading names the grid
    // that is really generated.
    KOVA_GENERATOR_OPTIONS generator = kova_default_generator_options();
    if (o.grid) {
        generator.columns = o.grid->columns;
        generator.rows = o.grid->rows;
    }
    generator.hard_blocks = !o.no_hard_blocks;
    generator.inject_faults = o.inject_faults;
    generator.max_instances = o.max_instances;
    return generator;
}

// Fills ctx.device from the first source given: VPR graph, description, generator. The options
// exclude one another on the command line, so the order matters only for a RUN_OPTIONS filled in
// some other way.
void build_device(RUN_CONTEXT& ctx) {
    const RUN_OPTIONS& o = ctx.options;
    ctx.device_source = device_source_of(o);
    if (!o.vpr_file.empty()) {
        // Kept in the context beyond the build: the VPR comparison and the report's VPR section
        // read it, and a null ctx.vpr tells other stages that the device has another source.
        ctx.vpr = std::make_unique<KOVA_VPR_GRAPH>(
            kova_read_vpr_rr_graph(o.vpr_file, o.max_device_bytes));
        // The estimate needs the size of the graph, so it can come only after reading; it has to
        // come before the build, which is what takes the memory.
        if (!o.skip_memory_check)
            check_vpr_memory(*ctx.vpr, o.vpr_file);
        ctx.device = built_or_named(
            o.vpr_file, [&] { return kova_build_vpr_device(*ctx.vpr, o.max_instances); });
        return;
    }
    if (!o.device_file.empty()) {
        KOVA_DEVICE_READ_OPTIONS read;
        read.max_bytes = o.max_device_bytes;
        read.max_instances = o.max_instances;
        ctx.device = kova_read_device_file(o.device_file, read);
        return;
    }
    const KOVA_GENERATOR_OPTIONS generator = generator_options_of(o);
    ctx.device =
        built_or_named("generated " + format_grid(generator.columns, generator.rows),
                       [&] { return kova_generate_device(generator); });
}

// Called by run_stages after the stage's time is recorded, which is why seconds_of("device")
// already has a value here.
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
        .add("threads", KOVA_PAR::max_concurrency()) // under the cap of the run
        .add("build time", format_seconds(ctx.seconds_of("device")))
        .print();
    if (ctx.vpr)
        report_vpr_import(ctx);
}

} // namespace

// The text is ready before any device exists, because it is made from the options alone. A
// generated 40x30 device reads "generated 40x30 (seed N)", with N the default seed.
std::string device_source_of(const RUN_OPTIONS& o) {
    if (!o.vpr_file.empty())
        return o.vpr_file + " (VPR rr graph)";
    if (!o.device_file.empty())
        return o.device_file;
    const KOVA_GENERATOR_OPTIONS generator = generator_options_of(o);
    return "generated " + format_grid(generator.columns, generator.rows) + " (seed " +
           std::to_string(generator.seed) + ")";
}

// Puts the source in front of a device error, as in "rr_graph.xml: ...", so that the message tells
// which input is meant. Other exceptions pass through unchanged.
KOVA_DEVICE built_or_named(const std::string& name, const std::function<KOVA_DEVICE()>& build) {
    try {
        return build();
    } catch (const KOVA_DEVICE_ERROR& e) {
        throw KOVA_DEVICE_ERROR(name + ": " + e.what());
    }
}

// Returns an empty string on success and the problem otherwise; `grid` is written only once both
// numbers are accepted, so a refused text leaves it as it was.
std::string parse_grid(const std::string& text, GRID_SIZE& grid) {
    const std::string usage = "'" + text + "' is not COLSxROWS (for example 40x30)";
    // Splits at the first x of either case. "40x30" gives 40 columns and 30 rows; in "40x30x2" the
    // rows text becomes "30x2", which is not digits, and the usage text is returned.
    size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        return usage;
    const std::string cols_text = text.substr(0, x), rows_text = text.substr(x + 1);
    uint64_t cols = 0, rows = 0;
    const uint64_t max = KOVA_GENERATOR_MAX_GRID;
    // The digits are checked apart from the range to give the better message: "ax5" gets the usage
    // text, while "0x5" or a number above the maximum is told the allowed range.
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
    const std::string range = " must be from 1 to " + std::to_string(max);
    if (!parse_number(cols_text, max, cols) || cols == 0)
        return "in '" + text + "', the number of columns" + range;
    if (!parse_number(rows_text, max, rows) || rows == 0)
        return "in '" + text + "', the number of rows" + range;
    // The narrowing relies on KOVA_GENERATOR_MAX_GRID fitting in 16 bits.
    grid.columns = static_cast<uint16_t>(cols);
    grid.rows = static_cast<uint16_t>(rows);
    return std::string();
}

std::string format_grid(uint16_t columns, uint16_t rows) {
    return std::to_string(columns) + "x" + std::to_string(rows);
}

// The cap as asked for, which run_stages installs. It may exceed what the machine offers;
// run_threads gives the number for estimates.
size_t thread_cap(const RUN_OPTIONS& options) {
    return options.threads ? *options.threads : KOVA_PAR::max_concurrency();
}

uint64_t estimated_run_bytes(const GRID_SIZE& grid, size_t threads) {
    // Fitted to the peak resident memory of runs on grids from 1x1 to 1024x1024 (77 M nodes),
    // 4000x1 to 4000x10 and 1x4000 to 10x4000, 100x1000 to 2000x200, at 1, 8 and 15 threads:
    // every peak lies below the figure, and above 0.9 of it from about 16,000 cells (1 M
    // nodes) up; on smaller grids the program's own memory dominates. The peak is that of the
    // augmentation (the check stage reads the builder graph in place). One thread: about
    // 7.3 KiB a cell, a little more a column (the routing-mux families) and a row, over 9 MiB.
    // More threads add what their tasks hold meanwhile (scratch of the whole-graph passes, the
    // allocator's per-thread arenas): measured up to 16 threads; beyond, taken to grow with
    // the count.
    constexpr uint64_t FIXED = 9 << 20, PER_CELL = 7488, PER_COLUMN = 2000, PER_ROW = 1000;
    // Extra cost of running with more than one thread, given for up to 16 threads as one amount: 2
    // threads are charged the same as 16.
    constexpr uint64_t THREADS_FIXED = 3 << 20, THREADS_PER_CELL = 520, THREADS_PER_LINE = 1500;
    // Widened before multiplying, because the product of two 16-bit sides can exceed an int.
    const uint64_t cells = uint64_t(grid.columns) * grid.rows;
    // For 40x30 on one thread: 9,437,184 + 7488 * 1200 + 2000 * 40 + 1000 * 30 = 18,532,784 bytes.
    uint64_t bytes = FIXED + PER_CELL * cells + PER_COLUMN * grid.columns + PER_ROW * grid.rows;
    if (threads > 1) {
        const uint64_t extra = THREADS_FIXED + THREADS_PER_CELL * cells +
                               THREADS_PER_LINE * (uint64_t(grid.columns) + grid.rows);
        // Beyond 16 threads the extra grows in proportion, starting from the same value at 16, so
        // there is no jump. For 40x30 it is 3,874,728 bytes up to 16 threads and twice that at 32.
        bytes += threads <= 16 ? extra : extra * threads / 16;
    }
    return bytes;
}

// A cap of 64 on a machine that offers 8 gives 8, so the memory estimate does not charge for
// threads that cannot run.
size_t run_threads(const RUN_OPTIONS& options) {
    return std::min<size_t>(thread_cap(options), KOVA_PAR::max_concurrency());
}

uint64_t estimated_vpr_run_bytes(const KOVA_VPR_GRAPH& g) {
    // Every cell's instance carries the ports of its block type's module: with many wire
    // types that is most of the device. Measured peaks (k4_N4 and k6_frac_N10 at 20x20 and
    // 60x60, z1000, and 1,020 wire types on 200x200 cells: 85 MB to 2.6 GB) stay 10 to 40 %
    // below these figures.
    constexpr uint64_t PER_CELL_PORT = 72, PER_CELL = 4 << 10, PER_NODE = 160, PER_EDGE = 48,
                       FIXED = 80 << 20;
    // As an index this is one past the last wire type, so first_wire_port gives the position after
    // the last wire's ports, which serves as the port count of the block type.
    const uint32_t wire_types = uint32_t(g.wire_types.size());
    std::vector<uint64_t> ports(g.block_types.size());
    for (uint32_t t = 0; t < ports.size(); ++t)
        ports[t] = g.first_wire_port(t, wire_types);
    uint64_t cell_ports = 0;
    // `cells` holds block type indices. Looking the ports up per type keeps this to one addition
    // per cell, however many ports a type has.
    for (uint32_t type : g.cells)
        cell_ports += ports[type];
    return FIXED + PER_CELL_PORT * cell_ports + PER_CELL * g.cells.size() +
           PER_NODE * g.nodes.size() + PER_EDGE * g.edges.size();
}

// sysconf returns -1 when it cannot tell; that becomes 0, which the callers take as unknown rather
// than as no memory.
uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : 0;
}

uint64_t usable_memory_bytes() {
    // What the kernel says a new program can take without swapping ("MemAvailable"), less an
    // eighth for everything else that runs meanwhile; the physical memory where it does not say.
    uint64_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    uint64_t kib = 0;
    // Each round reads a name and a number, and getline drops the rest of the line with its unit.
    // The loop ends at the wanted line, at the end of the file, or at a line whose second field is
    // not a number. If the file cannot be opened it does not run at all, and the physical memory
    // is used.
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            // The file gives KiB; the shift makes bytes of it.
            available = kib << 10;
            break;
        }
    }
    if (!available)
        available = physical_memory_bytes();
    // 16 GiB available gives 14 GiB. An unknown amount stays 0, which switches the memory checks
    // off.
    return available - available / 8;
}

void check_vpr_memory(const KOVA_VPR_GRAPH& graph, const std::string& file) {
    // Refused before the device is built: a device larger than the memory runs until the
    // system ends it.
    const uint64_t needed = estimated_vpr_run_bytes(graph), usable = usable_memory_bytes();
    // A usable amount of 0 means unknown and lets the graph through. The error is a
    // KOVA_DEVICE_ERROR, as for a device that cannot be built.
    if (usable && needed > usable)
        throw KOVA_DEVICE_ERROR(file + ": the device of this graph (" +
                                std::to_string(graph.cells.size()) + " cells, " +
                                std::to_string(graph.wire_types.size()) +
                                " wire types) needs about " + format_gib(needed) +
                                " of memory and the machine has " + format_gib(usable) +
                                " to spare; --skip-memory-check runs it anyway");
}

// Gives 0 for a stage that has not finished or is not part of this run. The name must be spelled
// exactly as in make_run_stages, since a wrong one also gives 0.
double RUN_CONTEXT::seconds_of(const std::string& stage) const {
    for (const STAGE_TIME& t : times)
        if (t.stage == stage)
            return t.seconds;
    return 0;
}

namespace {

// A limit that keeps a description from taking the machine's memory: a whole number of at
// least 1.
void add_limit(CLI::App& app, const char* name, uint64_t& value, const std::string& text) {
    // Copied because the callback runs during parsing, after this function has returned. `value`
    // is captured by reference instead, so the options object must outlive the parse.
    const std::string option = name;
    app.add_option_function<std::string>(
           option,
           [&value, option](const std::string& given) {
               uint64_t v = 0;
               if (!parse_number(given, std::numeric_limits<uint64_t>::max(), v) || v == 0)
                   throw CLI::ValidationError(option, "must be a whole number of at least 1, "
                                                      "not '" +
                                                          given + "'");
               // Reached only with a valid number, so without the option, or with a refused value,
               // the default stays in place.
               value = v;
           },
           text)
        ->type_name("N")
        ->check(option_value(false));
}

} // namespace

// Binds the options to fields of `options`, which must therefore stay alive until the command line
// is parsed. Rules about one value or about which options go together are stated here; those that
// need files, memory or message codes wait for finish_run_options.
void add_run_options(CLI::App& run, RUN_OPTIONS& options) {
    CLI::Option* device =
        run.add_option("--device", options.device_file, "Read the device from a JSON description")
            ->type_name("FILE.json")
            ->check(option_value(true, true));
    CLI::Option* grid =
        run.add_option("--grid", options.grid_text,
                       "Generate a device of this many columns and rows (default: the built-in "
                       "device)")
            ->type_name("COLSxROWS")
            ->check(option_value(false))
            ->check(CLI::Validator(
                [](std::string& text) {
                    // Parsed only to refuse a bad value with the option's own error; the result is
                    // dropped. finish_run_options parses the stored text again and sets
                    // options.grid.
                    GRID_SIZE g;
                    return parse_grid(text, g);
                },
                ""));
    // A device has one source, so --device, --grid and --vpr-rr-graph exclude one another here and
    // below.
    device->excludes(grid);
    grid->excludes(device);
    CLI::Option* vpr =
        run.add_option("--vpr-rr-graph", options.vpr_file,
                       "Build the device from a VPR routing-resource graph (.xml or .xml.gz)")
            ->type_name("FILE")
            ->check(option_value(true));
    vpr->excludes(device)->excludes(grid);
    device->excludes(vpr);
    grid->excludes(vpr);
    // Needs the VPR graph because the comparison that finds mismatches is a stage only when such a
    // graph is given.
    run.add_option("--vpr-mismatches", options.vpr_mismatches_file,
                   "Write the wires whose legacy values disagree with VPR's to a CSV file")
        ->type_name("FILE.csv")
        ->check(option_value(true))
        ->needs(vpr);
    CLI::Option* no_hard_blocks =
        run.add_flag("--no-hard-blocks", options.no_hard_blocks,
                     "Generate the device without its hard blocks (placement blocks without "
                     "routing)");
    // --no-hard-blocks and --inject-faults are read by generator_options_of alone and would have
    // no effect on a device that is read, so they are refused together with either file.
    device->excludes(no_hard_blocks);
    no_hard_blocks->excludes(device);
    vpr->excludes(no_hard_blocks);
    no_hard_blocks->excludes(vpr);
    CLI::Option* inject_faults = run.add_flag(
        "--inject-faults", options.inject_faults,
        "Plant one violation of each kind the checks of the finished graph look for in the "
        "generated device");
    device->excludes(inject_faults);
    inject_faults->excludes(device);
    vpr->excludes(inject_faults);
    inject_faults->excludes(vpr);
    // The wire planted outside every sector is a hard block's.
    no_hard_blocks->excludes(inject_faults);
    inject_faults->excludes(no_hard_blocks);
    // Parsed once, here: the cap goes to the augmentation, which installs it.
    run.add_option_function<std::string>(
           "--threads",
           [&options](const std::string& text) {
               // options.threads is set only after a valid number, so an empty optional keeps
               // meaning that no cap was given.
               uint32_t threads = 0;
               std::string problem = parse_threads(text, threads);
               if (!problem.empty())
                   throw CLI::ValidationError("--threads", problem);
               options.threads = threads;
           },
           "Cap the number of worker threads, at most " + std::to_string(MAX_THREADS) +
               " (default: all cores)")
        ->type_name("N")
        ->check(option_value(false));
    add_limit(run, "--max-instances", options.max_instances,
              "Refuse a device whose hierarchy unfolds into more than N instances (default: " +
                  std::to_string(KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES) + ")");
    add_limit(run, "--max-device-bytes", options.max_device_bytes,
              "Refuse a device description larger than N bytes (default: " +
                  std::to_string(KOVA_DEFAULT_MAX_DEVICE_BYTES) + ", 4 GiB)");
    CLI::Option* verbose =
        run.add_flag("-v,--verbose", options.verbose, "Show the library's information lines");
    CLI::Option* quiet = run.add_flag(
        "-q,--quiet", options.quiet,
        "Print only errors and warnings (and what a dump option sends to stdout); the exit "
        "status tells the rest");
    verbose->excludes(quiet);
    quiet->excludes(verbose);
    run.add_option("--dump-nodes", options.dump_nodes_file,
                   "Write the legacy values of every builder-graph node to a CSV file")
        ->type_name("FILE")
        ->check(option_value(true));
    run.add_option("--dump-blocks", options.dump_blocks_file,
                   "Write every block of the placement catalogue to a CSV file")
        ->type_name("FILE")
        ->check(option_value(true));
    run.add_flag("--dump-edge-info", options.dump_edge_info,
                 "Write the edge information's tables to stdout (mux input data, timing-molecule "
                 "data, top-level data)");
    run.add_option("--suppress", options.suppressed_codes,
                   "Hide the lines of this message code (repeatable); the check summary still "
                   "counts them and the exit status is unchanged (codes: docs/messages.md)")
        ->type_name("CODE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll) // every code given, each use
        ->check(option_value(false));
    run.add_flag("--skip-memory-check", options.skip_memory_check,
                 "Build the device (a grid or a VPR graph's) even when it needs more memory than "
                 "the machine has to spare");
    // Handed over as a factory, because option_value is local to this file and each option there
    // needs a validator of its own.
    add_result_options(run, options, [] { return option_value(true); });
    // The help lists the options by what they are for.
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"Input", {"--device", "--grid", "--vpr-rr-graph", "--no-hard-blocks", "--inject-faults"}},
        {"Outputs", {"--dump-nodes", "--dump-blocks", "--dump-edge-info", "--vpr-mismatches",
                     "--report", "--svg", "--svg-window"}},
        {"Limits", {"--max-instances", "--max-device-bytes", "--skip-memory-check"}},
        {"Run", {"--threads", "--verbose", "--quiet", "--suppress"}},
    };
    // get_option throws for a name that is not registered, so this loop must come after
    // add_result_options, and an option that is renamed or removed must change in the table too.
    for (const auto& [group, names] : groups)
        for (const char* name : names)
            run.get_option(name)->group(group);
    run.footer(
        "Exit status: 0 every check that applies passed; 1 a check of the finished graph failed,\n"
        "or the run failed otherwise (an output that cannot be written, out of memory); 2 bad\n"
        "arguments or a bad device description; 3 a failed assertion or fatal exit of the\n"
        "library (condition, file and line on stderr).\n"
        "\n"
        "Examples:\n"
        "  kova-crg run --grid 40x30 --dump-nodes nodes.csv\n"
        "  kova-crg run --vpr-rr-graph rr_graph.xml.gz --vpr-mismatches mismatches.csv --quiet");
}

// Both files are required here, unlike in the run command, where a device can be generated.
void add_convert_options(CLI::App& convert, CONVERT_OPTIONS& options) {
    convert
        .add_option("--vpr-rr-graph", options.vpr_file,
                    "The VPR routing-resource graph to convert (.xml or .xml.gz)")
        ->type_name("FILE")
        ->required()
        ->check(option_value(true));
    convert.add_option("-o,--output", options.output_file, "The device description to write")
        ->type_name("DEVICE.json")
        ->required()
        ->check(option_value(true));
    add_limit(convert, "--max-instances", options.max_instances,
              "Refuse a graph whose device unfolds into more than N instances (default: " +
                  std::to_string(KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES) + ")");
    convert.add_flag("--skip-memory-check", options.skip_memory_check,
                     "Build the device even when it needs more memory than the machine has to "
                     "spare");
}

// To be called once after parsing and before open_run_outputs. It sets options.grid and throws
// BAD_INPUT on the first problem, so a refused run has not yet opened an output.
void finish_run_options(RUN_OPTIONS& options) {
    for (const std::string& code : options.suppressed_codes)
        if (!KOVA_REPORT::get_msg_db()->has(code))
            throw BAD_INPUT("--suppress: '" + code +
                            "' is not a message code (docs/messages.md lists them)");
    if (!options.grid_text.empty()) {
        GRID_SIZE g;
        std::string problem = parse_grid(options.grid_text, g);
        if (!problem.empty())
            throw BAD_INPUT("--grid: " + problem);
        options.grid = g;
    }
    // Only a generated device is judged here, since its size follows from the options. A VPR graph
    // is judged in build_device once it has been read.
    if (options.device_file.empty() && options.vpr_file.empty() && !options.skip_memory_check) {
        // Refused up front: a device larger than the memory runs until the system ends it.
        const KOVA_GENERATOR_OPTIONS built_in = kova_default_generator_options();
        // Without --grid the built-in size counts, so the default device is checked as well.
        const GRID_SIZE g =
            options.grid ? *options.grid : GRID_SIZE{built_in.columns, built_in.rows};
        const uint64_t needed = estimated_run_bytes(g, run_threads(options)),
                       available = usable_memory_bytes();
        if (available && needed > available)
            throw BAD_INPUT(std::string(options.grid ? "--grid " : "generated ") +
                            format_grid(g.columns, g.rows) + ": the run needs about " +
                            format_gib(needed) + " of memory and the machine has " +
                            format_gib(available) + " to spare; --skip-memory-check runs it anyway");
    }
    // A dump written over the description would destroy the input of the run, so the two are
    // compared as files and not just by name.
    if (!options.dump_nodes_file.empty() && !options.device_file.empty() &&
        is_same_file(options.dump_nodes_file, options.device_file))
        throw BAD_INPUT("--dump-nodes: " + options.dump_nodes_file +
                        " is the device description read with --device");
    if (!options.dump_blocks_file.empty() && !options.device_file.empty() &&
        is_same_file(options.dump_blocks_file, options.device_file))
        throw BAD_INPUT("--dump-blocks: " + options.dump_blocks_file +
                        " is the device description read with --device");
    // No output may overwrite the graph read, and the mismatch list no other output.
    const std::vector<std::pair<const char*, const std::string*>> outputs = {
        {"--dump-nodes", &options.dump_nodes_file},
        {"--dump-blocks", &options.dump_blocks_file},
        {"--vpr-mismatches", &options.vpr_mismatches_file}};
    // The VPR graph is compared with each of the three outputs. The inner loop runs for the
    // mismatch list alone, at index 2, so the order of the table matters.
    for (size_t k = 0; k < outputs.size(); ++k) {
        const std::string& file = *outputs[k].second;
        if (file.empty())
            continue;
        if (!options.vpr_file.empty() && is_same_file(file, options.vpr_file))
            throw BAD_INPUT(std::string(outputs[k].first) + ": " + file +
                            " is the graph read with --vpr-rr-graph");
        for (size_t j = 0; k == 2 && j < k; ++j) // the dumps are checked against each other below
            if (*outputs[j].second == file || is_same_file(*outputs[j].second, file))
                throw BAD_INPUT(std::string(outputs[k].first) + ": " + file + " is also the " +
                                "file of " + outputs[j].first);
    }
    // The names are compared as well as the files, because two equal names of a file that does not
    // exist yet must also be refused.
    if (!options.dump_blocks_file.empty() && !options.dump_nodes_file.empty() &&
        (options.dump_blocks_file == options.dump_nodes_file ||
         is_same_file(options.dump_blocks_file, options.dump_nodes_file)))
        throw BAD_INPUT("--dump-blocks: " + options.dump_blocks_file +
                        " is also the node dump of --dump-nodes");
    // Compares the report and the picture with the inputs and with the outputs before them, so it
    // completes the checks above.
    check_result_options(options);
}

// Creates an output for each option given and leaves the others null; the stages that write them
// are added under the same conditions in make_run_stages.
void open_run_outputs(RUN_CONTEXT& ctx) {
    if (!ctx.options.dump_nodes_file.empty())
        ctx.node_dump = std::make_unique<OUTPUT_FILE>("--dump-nodes", ctx.options.dump_nodes_file);
    if (!ctx.options.dump_blocks_file.empty())
        ctx.block_dump =
            std::make_unique<OUTPUT_FILE>("--dump-blocks", ctx.options.dump_blocks_file);
    if (!ctx.options.vpr_mismatches_file.empty())
        ctx.vpr_mismatches =
            std::make_unique<OUTPUT_FILE>("--vpr-mismatches", ctx.options.vpr_mismatches_file);
    // Two names of one file that does not exist yet (d/../f, ./f, a symlink to it) pass the
    // checks of the options; the files to be replaced, as opened, tell them apart.
    const std::pair<const char*, const OUTPUT_FILE*> opened[] = {
        {"--dump-nodes", ctx.node_dump.get()},
        {"--dump-blocks", ctx.block_dump.get()},
        {"--vpr-mismatches", ctx.vpr_mismatches.get()}};
    // Takes each pair once, the later output against the earlier ones. At k = 0 there is no
    // earlier one, so a conflict arises at k = 1, the block dump, or k = 2, the mismatch list,
    // which is how the message picks its file name.
    for (size_t k = 0; k < std::size(opened); ++k)
        for (size_t j = 0; j < k; ++j)
            if (opened[k].second && opened[j].second &&
                !opened[k].second->replaced_file().empty() &&
                opened[k].second->replaced_file() == opened[j].second->replaced_file())
                throw BAD_INPUT(std::string(opened[k].first) + ": " +
                                (k == 1 ? ctx.options.dump_blocks_file
                                        : ctx.options.vpr_mismatches_file) +
                                " is also the file of " + opened[j].first);
    // The null entries are passed on too; open_result_outputs skips them when it compares its own
    // two files with these.
    open_result_outputs(ctx, {std::begin(opened), std::end(opened)});
}

namespace {

std::string fixed_heading_of(const char* heading) {
    return heading;
}
// A stage's heading is a plain function of the context, with no room for a text. Taking the text
// as a template argument gives each heading a function of its own whose address fits the stage
// table.
template <const char* HEADING> std::string fixed_heading(const RUN_CONTEXT&) {
    return fixed_heading_of(HEADING);
}
// Named arrays and not literals at the place of use, because a string literal cannot be a template
// argument.
constexpr char AUGMENTATION[] = "augmentation";
constexpr char VPR_COMPARISON[] = "VPR coordinates (xlow, ylow of H wires + 1, span)";
constexpr char EDGE_INFORMATION[] = "edge information";

} // namespace

// The order is the order of the run, and later stages read what earlier ones leave in the context.
// The names are also keys: seconds_of, the report's phases and its search for the benchmark lines
// compare them as text, so a renamed stage must be changed there too.
std::vector<STAGE> make_run_stages(const RUN_OPTIONS& options) {
    std::vector<STAGE> stages;
    // The device stage prints nothing while it runs: its heading comes with its report, so that
    // a device refused with exit status 2 leaves stdout empty.
    stages.push_back({"device", "building device", &build_device, &report_device, nullptr});
    stages.push_back({"augmentation", "augmenting graph", &augment_device, &report_augmentation,
                      &fixed_heading<AUGMENTATION>});
    // build_device fills ctx.vpr only when this file is given, so the comparison is left out
    // otherwise.
    if (!options.vpr_file.empty())
        stages.push_back({"VPR comparison", "comparing with VPR", &compare_with_vpr,
                          &report_vpr_comparison, &fixed_heading<VPR_COMPARISON>});
    if (!options.dump_nodes_file.empty())
        stages.push_back({"node dump", "writing nodes", &dump_nodes, nullptr, nullptr});
    // Comes before the block dump, which writes the blocks of this catalogue.
    stages.push_back({"catalogue", "building placement catalogue", &build_catalogue,
                      &report_catalogue, &catalogue_heading});
    if (!options.dump_blocks_file.empty())
        stages.push_back({"block dump", "writing blocks", &dump_blocks, nullptr, nullptr});
    stages.push_back({"checks", "checking the finished graph", &run_checks, &report_checks,
                      &checks_heading});
    stages.push_back({"edge information", "building edge information", &build_edge_info,
                      &report_edge_info, &fixed_heading<EDGE_INFORMATION>});
    if (options.dump_edge_info)
        stages.push_back({"edge dump", "writing edge information", &dump_edge_info, nullptr,
                          nullptr});
    // Last, so that the picture and the report can show what the stages above have found.
    add_result_stages(options, stages);
    return stages;
}

// For each stage the order is heading, work, time, report. An exception from a stage leaves the
// loop at once: its time is not recorded and no later stage runs.
void run_stages(RUN_CONTEXT& ctx, const std::vector<STAGE>& stages) {
    // Installed for the whole run, so that the summary tells the threads the run gets.
    KOVA_PAR::THREAD_CAP cap(thread_cap(ctx.options));
    // Records messages into ctx.messages from here on, so it has to exist before the first stage
    // starts.
    MESSAGE_LOG log(ctx);
    for (const STAGE& stage : stages) {
        // Set before the work begins, because each message is stored with the stage name current
        // at that moment.
        log.set_stage(stage.name);
        if (stage.heading)
            print_heading(stage.heading(ctx));
        // A steady clock, so that a change of the system time during a stage cannot distort its
        // duration.
        auto start = std::chrono::steady_clock::now();
        {
            // The inner scope ends the progress display before the stage's report prints, and
            // before the time is taken.
            PROGRESS progress(stage.label);
            stage.run(ctx);
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // Pushed before the report is called, since reports look up their own stage with
        // seconds_of and would otherwise show 0.
        ctx.times.push_back({stage.name, elapsed.count()});
        if (stage.report)
            stage.report(ctx);
    }
}

} // namespace KOVA_CRG_TOOL
