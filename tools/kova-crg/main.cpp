// kova-crg: runs the routing-graph pipeline on a device and reports what it found.
#include "kova_crg_tool.h"

#include "kova_report/kova_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>

namespace {

// The device of a finished run, left to the end of the process (reachable, so a leak checker
// does not count it).
KOVA_DEVICE* g_finished_device = nullptr;

using namespace KOVA_CRG_TOOL;

// Prints one closing message on stderr, in place of a progress line that may be showing.
void print_message(const std::string& text) {
    PROGRESS::stop_all();
    std::cout.flush();
    std::fprintf(stderr, "kova-crg: %s\n", text.c_str());
    std::fflush(stderr);
}

// A failed assertion or fatal exit ends the run: the failure names its condition, file and
// line. Only the first failing thread reports; any other waits for the process to end.
[[noreturn]] void end_on_failure(const KOVA_REPORT_FAILURE& failure) {
    static std::mutex once;
    once.lock();
    remove_temporary_outputs();
    print_message(failure.describe());
    std::_Exit(EXIT_FATAL);
}

int run_command(RUN_OPTIONS& options) {
    finish_run_options(options);
    KOVA_REPORT::set_quiet_info(!options.verbose);
    REPORT_BLOCK::set_quiet(options.quiet);
    KOVA_REPORT::set_suppressed_codes(options.suppressed_codes);
    RUN_CONTEXT ctx;
    ctx.options = options;
    open_run_outputs(ctx);
    run_stages(ctx, make_run_stages(ctx.options));
    // The run is over: the dump file is closed and the output flushed, then the device is left
    // to the end of the process instead of being torn down object by object. It stays reachable
    // from here, so a leak checker does not count it.
    ctx.node_dump.reset();
    ctx.block_dump.reset();
    std::cout.flush();
    const bool failed = checks_failed(ctx);
    g_finished_device = new KOVA_DEVICE(std::move(ctx.device));
    return failed ? EXIT_INTERNAL : EXIT_OK;
}

// What the program printed on stdout (the report, the edge-information dumps, a help text) must
// have reached it: a write that failed (a full disk, a closed stdout) is an output that could
// not be written, status 1 for a run that would otherwise have succeeded. A run that has failed
// already keeps its status and its one message.
int with_stdout_written(int status) {
    errno = 0;
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::cout.fail() && !std::ferror(stdout))
        return status;
    if (status != EXIT_OK)
        return status;
    const int error = errno;
    std::fprintf(stderr, "kova-crg: cannot write standard output%s%s\n", error ? ": " : "",
                 error ? std::strerror(error) : "");
    std::fflush(stderr);
    return EXIT_INTERNAL;
}

int run_program(int argc, char** argv) {
    KOVA_REPORT::set_failure_handler(&end_on_failure);
    // A line the library prints while a progress line shows takes the terminal line first.
    KOVA_REPORT::set_print_hook(&PROGRESS::clear_line);

    CLI::App app("Gives the nodes of a device's routing graph their legacy properties and "
                 "reports what it found.",
                 "kova-crg");
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string("kova-crg ") + KOVA_CRG_VERSION,
                         "Print the program's version and exit");
    RUN_OPTIONS run_options;
    CLI::App* run = app.add_subcommand(
        "run", "Build a device (generated, or read with --device) and run the pipeline on it");
    add_run_options(*run, run_options);
    CONVERT_OPTIONS convert_options;
    CLI::App* convert = app.add_subcommand(
        "convert", "Write the device of a VPR routing-resource graph as a JSON description");
    add_convert_options(*convert, convert_options);

    for (int k = 1; k < argc; ++k)
        run_options.arguments.emplace_back(argv[k]);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version are reported as "parse errors" that succeed.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e);
        const char* help = run->parsed()       ? "kova-crg run --help"
                           : convert->parsed() ? "kova-crg convert --help"
                                               : "kova-crg --help";
        print_message(std::string(e.what()) + "; see '" + help + "'");
        return EXIT_BAD_INPUT;
    }

    try {
        if (run->parsed())
            return run_command(run_options);
        if (convert->parsed())
            return convert_command(convert_options);
        throw BAD_INPUT("no command given; see 'kova-crg --help'");
    } catch (const BAD_INPUT& e) {
        print_message(e.what());
        return EXIT_BAD_INPUT;
    } catch (const KOVA_DEVICE_ERROR& e) {
        print_message(e.what());
        return EXIT_BAD_INPUT;
    } catch (const OUTPUT_FAILURE& e) {
        print_message(e.what());
        return EXIT_INTERNAL;
    } catch (const std::bad_alloc&) {
        print_message("out of memory");
        return EXIT_INTERNAL;
    } catch (const std::exception& e) {
        print_message(std::string("internal error: ") + e.what());
        return EXIT_INTERNAL;
    }
}

} // namespace

int main(int argc, char** argv) {
    return with_stdout_written(run_program(argc, argv));
}
