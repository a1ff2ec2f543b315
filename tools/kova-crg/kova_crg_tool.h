// The kova-crg program: command-line driver of the routing-graph pipeline.
//
// `kova-crg run` is a list of stages run in order on one RUN_CONTEXT. A stage has a body that
// does the work (timed, with a progress line on a terminal when it runs long) and a report
// that prints a short block of aligned lines on stdout. A new step of the pipeline is a new
// stage in `make_run_stages` plus, when it needs one, an option in `add_run_options`.
//
// Exit statuses: 0 on success; 2 for a bad argument or a bad device description, with one
// message on stderr; 3 when a failed assertion or fatal exit of the reporting library ends
// the run (its condition, file and line are printed); 1 for anything else that goes wrong
// (out of memory, an unexpected exception).
#pragma once

#include "devices/kova_device_builder.h"
#include "devices/kova_device_json.h"
#include "kova_report/kova_report.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

struct GRID_SIZE {
    uint16_t columns = 0;
    uint16_t rows = 0;
};

// Parses "COLSxROWS" (both whole numbers from 1 to 65535). Returns an empty string and fills
// `grid` on success, else says what is wrong.
std::string parse_grid(const std::string& text, GRID_SIZE& grid);
std::string format_grid(uint16_t columns, uint16_t rows);

struct RUN_OPTIONS {
    std::string device_file; // empty: generate a device
    std::string grid_text;   // as given with --grid; empty: the built-in default
    std::optional<GRID_SIZE> grid;
    std::optional<uint32_t> threads; // as given with --threads; empty: all cores
    bool verbose = false;
    std::string dump_nodes_file;                                         // empty: no node dump
    uint64_t max_instances = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES; // --max-instances
    uint64_t max_device_bytes = KOVA_DEFAULT_MAX_DEVICE_BYTES;           // --max-device-bytes
};

// The name of a node type handed back by the augmentation: "BOUNDARY" for boundary nodes, ""
// for the unclassified nodes of a degenerate device.
const char* node_type_name(int32_t type);

struct STAGE_TIME {
    std::string stage;
    double seconds = 0;
};

struct RUN_CONTEXT {
    RUN_OPTIONS options;
    KOVA_DEVICE device;
    std::string device_source; // what the device was made from, for the report
    std::vector<STAGE_TIME> times;
    // Node type of every builder-graph node, in graph order, as the augmentation handed it
    // back.
    std::vector<int32_t> node_types;
    std::vector<KOVA_REPORT_PHASE> phases; // profiled phases of the augmentation

    // Seconds taken by a stage that has run, 0 when it has not.
    double seconds_of(const std::string& stage) const;
};

struct STAGE {
    std::string name;  // in the table of stage times
    std::string label; // of its progress line, e.g. "building device"
    void (*run)(RUN_CONTEXT& ctx);
    void (*report)(const RUN_CONTEXT& ctx); // may be null
};

// Options of the run command, bound to `options`; checks that need several options together
// are made by `finish_run_options`.
void add_run_options(CLI::App& run, RUN_OPTIONS& options);
void finish_run_options(RUN_OPTIONS& options);
// The worker threads of the run: the --threads cap, else every core.
size_t thread_cap(const RUN_OPTIONS& options);

std::vector<STAGE> make_run_stages(const RUN_OPTIONS& options);

// Stage: augmentation of the builder graph, with its report.
void augment_device(RUN_CONTEXT& ctx);
void report_augmentation(const RUN_CONTEXT& ctx);
// Stage: one CSV line per builder-graph node, in graph order, written to `dump_nodes_file`
// through a temporary file that replaces it only when complete.
void dump_nodes(RUN_CONTEXT& ctx);
// Runs every stage in order; the augmentation installs the thread cap of the options.
void run_stages(RUN_CONTEXT& ctx, const std::vector<STAGE>& stages);

// Output: a block of "key  value" lines with the values in one column.
class REPORT_BLOCK {
  public:
    explicit REPORT_BLOCK(std::string title = std::string()) : m_title(std::move(title)) {}
    REPORT_BLOCK& add(std::string key, std::string value);
    REPORT_BLOCK& add(std::string key, uint64_t value);
    void print() const;

  private:
    std::string m_title;
    std::vector<std::pair<std::string, std::string>> m_rows;
};

std::string format_seconds(double seconds);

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

  private:
    struct STATE;
    std::unique_ptr<STATE> m_state;
};

} // namespace KOVA_CRG_TOOL
