// The kova-crg program: command-line driver of the routing-graph pipeline.
//
// `kova-crg run` is a list of stages run in order on one RUN_CONTEXT. A stage has a body that
// does the work (timed, with a progress line on a terminal when it runs long) and a report
// that prints a short block of aligned lines on stdout. A new step of the pipeline is a new
// stage in `make_run_stages` plus, when it needs one, an option in `add_run_options`.
//
// Exit statuses: 0 on success (every check that applies passed); 1 when a check of the
// finished routing graph fails; 2 for a bad argument or a bad device description, with one
// message on stderr; 3 when a failed assertion or fatal exit of the reporting library ends
// the run (its condition, file and line are printed); 1 for anything else that goes wrong
// (an output that cannot be written once the pipeline has run, out of memory, an unexpected
// exception).
#pragma once

#include "devices/kova_device_builder.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_edge_info.h"
#include "kova_crg/kova_crg_place_info.h"
#include "devices/json/kova_device_json.h"
#include "devices/vpr/kova_vpr_rr_graph.h"
#include "kova_report/kova_report.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace KOVA_CRG_TOOL {

constexpr int EXIT_OK = 0;
constexpr int EXIT_INTERNAL = 1;
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_FATAL = 3;

// A bad command line or a bad device description: reported as one line, exit status 2.
class BAD_INPUT : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An output that could not be written once the pipeline had run (a full disk, a failed
// rename): reported as one line, exit status 1.
class OUTPUT_FAILURE : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Most worker threads --threads accepts.
constexpr uint32_t MAX_THREADS = 4096;

struct GRID_SIZE {
    uint16_t columns = 0;
    uint16_t rows = 0;
};

// Parses a whole number of at most `max` (digits only); false when the text is not one or is
// too large.
bool parse_number(const std::string& text, uint64_t max, uint64_t& value);

// Parses "COLSxROWS" (both whole numbers from 1 to KOVA_GENERATOR_MAX_GRID). Returns an empty
// string and fills `grid` on success, else says what is wrong.
std::string parse_grid(const std::string& text, GRID_SIZE& grid);
std::string format_grid(uint16_t columns, uint16_t rows);

// Peak memory in bytes of a run on a generated device of this grid with this many worker
// threads, on the high side: the peak resident memory of runs measured on grids of many sizes
// and shapes, at one thread and at many, stays below it, and above 0.9 of it on grids of
// 1 M nodes and more.
uint64_t estimated_run_bytes(const GRID_SIZE& grid, size_t threads);
// Peak memory in bytes of a run on the device of a VPR graph read, on the high side.
uint64_t estimated_vpr_run_bytes(const KOVA_VPR_GRAPH& graph);
// The machine's physical memory in bytes, 0 when it cannot be told.
uint64_t physical_memory_bytes();
// The memory a run may count on: the machine's available memory less a margin (the physical
// memory where the available is not told), 0 when neither can be told.
uint64_t usable_memory_bytes();
// Refuses (KOVA_DEVICE_ERROR naming the file) a graph whose device needs more memory than
// usable_memory_bytes().
void check_vpr_memory(const KOVA_VPR_GRAPH& graph, const std::string& file);

// Cells from (x0, y0) to (x1, y1), both included, in legacy columns and rows.
struct SVG_WINDOW {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Parses "X0:Y0:X1:Y1"; returns an empty string and fills `window` on success, else says what
// is wrong.
std::string parse_svg_window(const std::string& text, SVG_WINDOW& window);

struct RUN_OPTIONS {
    std::string device_file; // empty: generate a device
    std::string vpr_file;    // a VPR rr graph to run on (--vpr-rr-graph); empty: none
    std::string vpr_mismatches_file; // empty: no list of the wires that disagree with VPR
    std::string grid_text;   // as given with --grid; empty: the built-in default
    std::optional<GRID_SIZE> grid;
    bool no_hard_blocks = false;     // a generated device without its hard blocks
    bool inject_faults = false;      // a generated device with planted check violations
    std::optional<uint32_t> threads; // as given with --threads; empty: all cores
    bool verbose = false;
    bool quiet = false; // --quiet: only errors, warnings and the exit status
    std::string dump_nodes_file;    // empty: no node dump
    std::string dump_blocks_file;   // empty: no block dump
    bool dump_edge_info = false;    // the edge information's dumps on the debug stream (stdout)
    bool skip_memory_check = false; // run a grid that needs more memory than the machine has
    uint64_t max_instances = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES; // --max-instances
    uint64_t max_device_bytes = KOVA_DEFAULT_MAX_DEVICE_BYTES;           // --max-device-bytes
    std::vector<std::string> suppressed_codes; // --suppress: message codes whose lines are hidden
    std::string report_file;        // empty: no JSON report
    std::string svg_file;           // empty: no picture
    std::optional<SVG_WINDOW> svg_window; // --svg-window: the cells the picture shows
    std::vector<std::string> arguments;   // the command line, for the report
};

// True when both paths name one existing file (the same device and inode, symlinks followed).
bool is_same_file(const std::string& a, const std::string& b);

// A file written by the run, opened before the pipeline so that one that cannot be written is
// refused before any work is done. A regular file, or a name with no file yet, is written to
// a new temporary file beside it (a unique name, created exclusively) that replaces it only
// when complete, keeping the permission bits of the file it replaces; a FIFO or a character
// device is written directly; a symlink is followed to the file it names and stays a symlink.
// A directory, a socket or a block device is refused. A run ended by SIGINT, SIGTERM, SIGHUP
// or SIGPIPE, or by a failed assertion or fatal exit (`remove_temporary_outputs`), removes the
// temporary files of every output file open (up to eight at once).
class OUTPUT_FILE {
  public:
    // `option` names the file in messages. Throws BAD_INPUT when `path` cannot be written.
    OUTPUT_FILE(std::string option, std::string path);
    ~OUTPUT_FILE(); // removes the temporary file unless committed
    OUTPUT_FILE(const OUTPUT_FILE&) = delete;
    OUTPUT_FILE& operator=(const OUTPUT_FILE&) = delete;

    std::ostream& stream() { return m_stream; }
    // Writes what was streamed so far, then `pieces` one after the other, with as few system
    // calls as the pieces allow (one for up to IOV_MAX of them); a failure is kept for commit().
    void write(const std::vector<std::string>& pieces);
    // The file that commit() replaces, as one absolute name without "." or ".." and with the
    // symlinks of its folder followed, so that two spellings of one file compare equal; empty
    // for a FIFO or a character device, which are written in place.
    const std::string& replaced_file() const { return m_replaced; }
    // Writes out what was streamed and puts the file in place; throws OUTPUT_FAILURE.
    void commit();
    // When the file replaces one, starts writing what was written so far to the disk without
    // waiting for it: ext4 starts it in commit()'s rename otherwise, in the run's way. Nothing
    // for a new file, a FIFO or a device.
    void start_write_back();

  private:
    class FD_BUFFER;
    void discard();
    void release_temp_path();

    std::string m_option, m_path;
    std::string m_target; // m_path with its symlinks followed
    std::string m_temp;   // the temporary file while there is one
    std::string m_replaced;
    size_t m_slot = ~size_t(0); // where the signal handler finds m_temp
    int m_fd = -1;
    bool m_replaces = false; // a file of that name existed when it was opened
    std::unique_ptr<FD_BUFFER> m_buffer;
    std::ostream m_stream{nullptr};
};

// Removes the temporary files of every output file open; for a run about to end without
// unwinding. Async-signal-safe.
void remove_temporary_outputs();


struct STAGE_TIME {
    std::string stage;
    double seconds = 0;
};

constexpr uint32_t NO_NODE = UINT32_MAX;

// A line the reporting layer gave during the run, as it gave it.
struct MESSAGE_RECORD {
    KOVA_REPORT::SEVERITY severity = KOVA_REPORT::SEVERITY::INFO;
    std::string code;  // the message code it was raised under; empty for none
    std::string text;  // the message, without its code
    std::string stage; // the stage of the run it was given in
    uint32_t node = NO_NODE; // the builder-graph node a warning or error names (`resolve_messages`)
};

// A check of the finished graph as the run saw it. A check that does not apply to the device
// (its rule has nothing to hold on) is not run and counts as neither passed nor failed.
struct CHECK_RESULT {
    enum STATUS { PASSED, FAILED, NOT_APPLICABLE };
    std::string name;
    STATUS status = PASSED;
    std::string reason; // why it does not apply
    // Lines the check reported under each message code, suppressed ones included.
    std::map<std::string, uint64_t> lines_by_code;
    // The messages the check gave: [first_message, end_message) of RUN_CONTEXT::messages.
    size_t first_message = 0, end_message = 0;
};

// The node counts of the augmentation's report, read off the augmented graph.
struct AUGMENTATION_COUNTS {
    uint64_t nodes = 0, located = 0, with_i = 0, with_dev_element = 0;
    // By node type, in the order of the types; "(no node type)" for unclassified nodes.
    std::vector<std::pair<std::string, uint64_t>> by_node_type;
    std::vector<std::string> dev_element_names; // in registration order
};
// Counted once the augmentation has run, before later stages change the graph (planted faults)
// or register more device elements.
struct RUN_CONTEXT;
AUGMENTATION_COUNTS count_augmentation(const RUN_CONTEXT& ctx);

// The picture being drawn (svg_stage.cpp says how it is drawn in two phases).
struct SVG_DRAWING;
struct SVG_DRAWING_END {
    void operator()(SVG_DRAWING* drawing) const;
};

struct RUN_CONTEXT {
    RUN_OPTIONS options;
    KOVA_DEVICE device;
    std::string device_source; // what the device was made from, for the report
    std::vector<STAGE_TIME> times;
    // Node type of every builder-graph node, in graph order, as the augmentation handed it
    // back.
    std::vector<int32_t> node_types;
    // What the augmentation handed back about its passes.
    KOVA_CRG_GRAPH_AUGMENTOR::AUGMENT_STATS augment_stats;
    std::vector<KOVA_REPORT_PHASE> phases;  // profiled phases of the augmentation
    AUGMENTATION_COUNTS augmentation_counts; // as the augmentation left the graph
    std::unique_ptr<OUTPUT_FILE> node_dump; // opened when the options ask for a node dump
    std::unique_ptr<KOVA_CRG_PLACE_INFO> place_info; // the placement-block catalogue
    std::unique_ptr<OUTPUT_FILE> block_dump; // opened when the options ask for a block dump
    std::unique_ptr<KOVA_VPR_GRAPH> vpr;     // the VPR graph the device was built from
    std::unique_ptr<OUTPUT_FILE> vpr_mismatches; // opened for --vpr-mismatches
    // Wires of the VPR graph whose legacy values agree with VPR's, and all of them.
    uint64_t vpr_matching = 0, vpr_wires = 0;
    // By (segment, or wire type when the graph has many segments; channel and direction):
    // (wires matching VPR, wires).
    std::map<std::pair<uint32_t, std::string>, std::pair<uint64_t, uint64_t>> vpr_groups;
    std::vector<CHECK_RESULT> check_results; // of the finished graph, in the order run
    std::unique_ptr<KOVA_CRG_EDGE_INFO> edge_info;   // the edge information
    // Every line the reporting layer gave while the stages ran, in the order it gave them.
    std::vector<MESSAGE_RECORD> messages;
    size_t resolved_messages = 0; // messages[0, resolved_messages) have their code and node
    std::unique_ptr<OUTPUT_FILE> report; // opened for --report
    std::unique_ptr<OUTPUT_FILE> svg;    // opened for --svg
    // The picture while it is drawn; ends (and waits for) its thread before the file is closed.
    std::unique_ptr<SVG_DRAWING, SVG_DRAWING_END> svg_drawing;

    // Seconds taken by a stage that has run, 0 when it has not.
    double seconds_of(const std::string& stage) const;
};

// A stage prints its heading before it runs, so that the lines the library prints while it runs
// stand under it, and its report (counts and times) after it.
struct STAGE {
    std::string name;  // in the table of stage times
    std::string label; // of its progress line, e.g. "building device"
    void (*run)(RUN_CONTEXT& ctx);
    void (*report)(const RUN_CONTEXT& ctx);        // may be null
    std::string (*heading)(const RUN_CONTEXT& ctx); // may be null: no heading
};

// Options of the run command, bound to `options`; checks that need several options together
// are made by `finish_run_options`.
void add_run_options(CLI::App& run, RUN_OPTIONS& options);
void finish_run_options(RUN_OPTIONS& options);
// Opens the output files the options name, before any stage runs.
void open_run_outputs(RUN_CONTEXT& ctx);
// The thread cap of the run: the --threads value, else every core. The worker threads a run
// gets are at most this many, and no more than the task facility allows.
size_t thread_cap(const RUN_OPTIONS& options);
// The worker threads a run of these options gets: its thread cap, at most the processors the
// task facility runs on.
size_t run_threads(const RUN_OPTIONS& options);

std::vector<STAGE> make_run_stages(const RUN_OPTIONS& options);

// What the device of a run is made from, as its heading tells it: the VPR graph, the
// description, or the generated grid and its seed.
std::string device_source_of(const RUN_OPTIONS& options);
// Headings of the stages whose heading tells, before they run, whether they are skipped.
std::string catalogue_heading(const RUN_CONTEXT& ctx);
std::string checks_heading(const RUN_CONTEXT& ctx);

// Stage: augmentation of the builder graph, with its report.
void augment_device(RUN_CONTEXT& ctx);
void report_augmentation(const RUN_CONTEXT& ctx);
// Stage: one CSV line per builder-graph node, in graph order, written to the node dump file.
void dump_nodes(RUN_CONTEXT& ctx);
// Stage: the placement-block catalogue of the augmented device, with its report.
void build_catalogue(RUN_CONTEXT& ctx);
void report_catalogue(const RUN_CONTEXT& ctx);
// What the catalogue's report tells.
struct CATALOGUE_SUMMARY {
    uint64_t ip_roots = 0, blocks = 0;
    // By place device element, in identifier order.
    std::vector<std::pair<std::string, uint64_t>> by_place_dev_element;
    // The deepest block tree (the first of the greatest level in catalogue order): its levels,
    // top block module and IP-root instance; levels 0 when there is none.
    uint32_t deepest_levels = 0;
    std::string deepest_module, deepest_instance;
};
CATALOGUE_SUMMARY summarize_catalogue(const RUN_CONTEXT& ctx);
// Stage: one CSV line per block, in catalogue order, written to the block dump file.
void dump_blocks(RUN_CONTEXT& ctx);
// Stage: the legacy values of every wire of a VPR graph against VPR's own, with its report
// (by segment and direction) and the list of the wires that disagree.
void compare_with_vpr(RUN_CONTEXT& ctx);
void report_vpr_comparison(const RUN_CONTEXT& ctx);
// Part of the device report: what the import of a VPR graph kept and left out.
void report_vpr_import(const RUN_CONTEXT& ctx);

struct CONVERT_OPTIONS {
    std::string vpr_file;
    std::string output_file;
    uint64_t max_instances = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES;
    bool skip_memory_check = false; // build a device that needs more memory than the machine has
};
void add_convert_options(CLI::App& convert, CONVERT_OPTIONS& options);
// Runs `build`; a device the builder refuses (KOVA_DEVICE_ERROR) is named `name` in the message.
KOVA_DEVICE built_or_named(const std::string& name, const std::function<KOVA_DEVICE()>& build);
// Writes the device of a VPR graph as a device description.
int convert_command(const CONVERT_OPTIONS& options);

// Stage: the routing template graph of the augmented device and its checks, with the report.
void run_checks(RUN_CONTEXT& ctx);
void report_checks(const RUN_CONTEXT& ctx);
// Whether a check of the run failed (the run then exits with status 1); checks that did not
// apply do not count.
bool checks_failed(const RUN_CONTEXT& ctx);
// Whether some IP root of the device lies in a spare or an unrepairable row: only then has the
// device a redundancy scheme for the scheme-4 check to hold its wires to.
bool has_spare_or_unrepairable_rows(const KOVA_DB& db);
// Stage: the edge information of the device, with the size of each of its tables.
void build_edge_info(RUN_CONTEXT& ctx);
void report_edge_info(const RUN_CONTEXT& ctx);
// Stage: the edge information's three dumps, written to the debug stream (shown on stdout for
// this stage only).
void dump_edge_info(RUN_CONTEXT& ctx);
// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& text);
// Runs every stage in order under the thread cap of the options, keeping the messages the
// reporting layer gives in `ctx.messages`.
void run_stages(RUN_CONTEXT& ctx, const std::vector<STAGE>& stages);

// While alive, every line the reporting layer gives (printed or suppressed) goes to
// `ctx.messages` too, with its code, under the stage named last with `set_stage`.
class MESSAGE_LOG {
  public:
    explicit MESSAGE_LOG(RUN_CONTEXT& ctx);
    MESSAGE_LOG(const MESSAGE_LOG&) = delete;
    MESSAGE_LOG& operator=(const MESSAGE_LOG&) = delete;
    void set_stage(const std::string& stage);

  private:
    std::string m_stage;
    KOVA_REPORT_LINE_OBSERVER m_observer;
};

// An error or a warning (the lines the report lists and the checks' violations).
bool is_problem(const MESSAGE_RECORD& message);

// Gives each warning and error kept since the last call the node its arguments name, when one
// does: the arguments are read back from the text registered for its code. A line that came
// without a code but fills a registered text gets that code.
void resolve_messages(RUN_CONTEXT& ctx);

// The options of the report and the picture; `file_value` checks a value that names a file.
void add_result_options(CLI::App& run, RUN_OPTIONS& options,
                        const std::function<CLI::Validator()>& file_value);
// Refuses a report or picture file that is an input or another output of the run.
void check_result_options(const RUN_OPTIONS& options);
// Opens the report and the picture, refusing one that is a file of `opened` (option, file).
void open_result_outputs(RUN_CONTEXT& ctx,
                         const std::vector<std::pair<const char*, const OUTPUT_FILE*>>& opened);
// Appends the stages that write the picture and the report, last of the run.
void add_result_stages(const RUN_OPTIONS& options, std::vector<STAGE>& stages);

// The exit status of a run whose stages have all run: 1 when a check failed, else 0.
int run_exit_status(const RUN_CONTEXT& ctx);

// Stage: the JSON report of the run (--report), from what the stages before it kept.
void write_report(RUN_CONTEXT& ctx);
// Stage: the SVG picture of the augmented fabric (--svg).
void write_svg(RUN_CONTEXT& ctx);
// The first phase of the picture, on a thread of its own: started by the check stage once the
// planted values are on the graph, joined before the graph benchmark. Nothing without --svg.
void start_svg_fabric(RUN_CONTEXT& ctx);
void join_svg_fabric(RUN_CONTEXT& ctx);
void report_outputs(const RUN_CONTEXT& ctx);
// Above this many wires, a picture without a window draws wires per channel segment instead
// of each wire.
constexpr uint64_t SVG_MAX_WIRES_DRAWN = 200000;

// Output: a block of "  key  value" lines with the values in one column, under its title or,
// without one, under the heading of the stage it reports.
class REPORT_BLOCK {
  public:
    explicit REPORT_BLOCK(std::string title = std::string()) : m_title(std::move(title)) {}
    REPORT_BLOCK& add(std::string key, std::string value);
    REPORT_BLOCK& add(std::string key, uint64_t value);
    void print() const;
    // With --quiet no block and no heading is printed.
    static void set_quiet(bool quiet);

  private:
    std::string m_title;
    std::vector<std::pair<std::string, std::string>> m_rows;
};

std::string format_seconds(double seconds);
// Prints a stage's heading line (nothing with --quiet).
void print_heading(const std::string& heading);

// Runs `body`, showing "<label>... 1.3s" on stderr from a watcher thread once it has taken
// longer than a second, but only when stderr is a terminal. The line is cleared at the end.
class PROGRESS {
  public:
    explicit PROGRESS(std::string label);
    ~PROGRESS();
    PROGRESS(const PROGRESS&) = delete;
    PROGRESS& operator=(const PROGRESS&) = delete;

    // Erases a progress line that is showing and keeps any more from appearing, so that a
    // closing message can be printed in its place.
    static void stop_all();
    // Erases a progress line that is showing; the next one appears on a line of its own. The
    // reporting layer calls it before each line it prints.
    static void clear_line();

  private:
    struct STATE;
    std::unique_ptr<STATE> m_state;
};

} // namespace KOVA_CRG_TOOL
