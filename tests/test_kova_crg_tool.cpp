// End-to-end tests of the kova-crg program: the built binary is run as a child process and
// its exit status, stdout and stderr are checked.
#include "devices/kova_device_generator.h"
#include "kova_crg_tool.h"
#include "kova_par/kova_par.h"
#include "kova_test_data.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef KOVA_CRG_BINARY

namespace {

namespace fs = std::filesystem;

struct RESULT {
    int status = -1;
    std::string out, err;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The value printed after `key` on its line of the report, "" when the key is missing.
std::string value_of(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        size_t value = line.find_first_not_of(' ', start + key.size());
        if (value == start + key.size())
            continue; // a longer key
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

class KovaCrgTool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kova-crg-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = m_dir / name;
        std::ofstream(p) << text;
        return p;
    }

    // Runs the program in the test's folder (through `start`) and waits for it: `args` and
    // `shell_prefix` (e.g. "ulimit -v 1000 && ") are shell words, given to /bin/sh.
    RESULT run(const std::string& args, const std::string& shell_prefix = "") {
        const pid_t pid =
            spawn({"/bin/sh", "-c", shell_prefix + "exec " + quote(KOVA_CRG_BINARY) + " " + args});
        int raw = 0;
        RESULT r;
        if (pid <= 0 || ::waitpid(pid, &raw, 0) != pid) {
            ADD_FAILURE() << "cannot run " << args;
            return r;
        }
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        r.out = read_text(m_dir / "stdout");
        r.err = read_text(m_dir / "stderr");
        return r;
    }

    // Starts the program with these arguments without waiting for it (see `spawn`).
    pid_t start(const std::vector<std::string>& args, int stdin_fd = -1) {
        std::vector<std::string> words = {KOVA_CRG_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        return spawn(words, stdin_fd);
    }

    // The one way the tests start a child: `words` executed in the test's folder, with the
    // default action for every signal, stdin from `stdin_fd` (or /dev/null) and stdout and
    // stderr to the files "stdout" and "stderr" there.
    pid_t spawn(std::vector<std::string> words, int stdin_fd = -1) {
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string out = (m_dir / "stdout").string(), err = (m_dir / "stderr").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                ::signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            if (::chdir(m_dir.c_str()) == 0)
                ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    fs::path m_dir;
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// Waits up to ten seconds for `done` to hold.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Two logic blocks in a top module, joined by a net and by one graph edge.
const std::string GOOD_DEVICE = R"({
  "format": "kova-device", "version": 1, "grid": {"nx": 2, "ny": 1},
  "modules": [
    {"name": "TOP", "view": 0, "top": true,
     "instances": [{"name": "lab_0", "master": "LAB"}, {"name": "lab_1", "master": "LAB"}],
     "nets": [{"name": "link", "inst_ports": [["lab_0", "O"], ["lab_1", "I"]]}]},
    {"name": "LAB", "view": 0, "trait_numbers": [5],
     "ports": [{"name": "I", "direction": "input"}, {"name": "O", "direction": "output"}]}
  ],
  "graph": {
    "nodes": [{"id": "a", "path": "lab_0", "port": "O"}, {"id": "b", "path": "lab_1", "port": "I"}],
    "edges": [["a", "b"]]
  }
})";

std::string with(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

void expect_one_message(const RESULT& r, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("kova-crg: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(KovaCrgTool, DefaultRunReportsTheBuiltInDevice) {
    RESULT r = run("run");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // no progress line when stderr is not a terminal
    for (const char* key : {"modules", "instances", "ports", "nets", "graph nodes", "graph edges",
                            "grid", "threads", "build time"})
        EXPECT_NE(value_of(r.out, key), "") << key << " missing in\n" << r.out;
    KOVA_GENERATOR_OPTIONS d = kova_default_generator_options();
    EXPECT_EQ(value_of(r.out, "grid"), std::to_string(d.columns) + "x" + std::to_string(d.rows));
    EXPECT_NE(value_of(r.out, "graph nodes"), "0");
}

TEST_F(KovaCrgTool, GridAndThreadCapReachTheRun) {
    RESULT r = run("run --grid 3x2 --threads 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "grid"), "3x2") << r.out;
    EXPECT_EQ(value_of(r.out, "threads"), "1") << r.out;
    // Without hard blocks: the fabric's modules alone, the same graph.
    RESULT fabric = run("run --grid 3x2 --threads 1 --no-hard-blocks");
    ASSERT_EQ(fabric.status, 0) << fabric.err;
    EXPECT_LT(std::stoul(value_of(fabric.out, "modules")), std::stoul(value_of(r.out, "modules")));
    EXPECT_EQ(value_of(fabric.out, "graph nodes"), value_of(r.out, "graph nodes"));
    EXPECT_EQ(value_of(fabric.out, "graph edges"), value_of(r.out, "graph edges"));
    write("x.json", "{}");
    const RESULT both = run("run --device x.json --no-hard-blocks");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--device excludes --no-hard-blocks"), std::string::npos) << both.err;
    // One of the planted faults is a hard block's.
    const RESULT faults = run("run --no-hard-blocks --inject-faults");
    EXPECT_EQ(faults.status, 2);
    EXPECT_NE(faults.err.find("--no-hard-blocks excludes --inject-faults"), std::string::npos)
        << faults.err;
}

TEST_F(KovaCrgTool, ThreadsLineShowsTheThreadsTheRunGets) {
    RESULT all = run("run --grid 3x2");
    ASSERT_EQ(all.status, 0) << all.err;
    const std::string threads = value_of(all.out, "threads");
    EXPECT_GE(std::stoul(threads), 1u) << all.out;
#if KOVA_PAR_STD_THREADS
    // On standard threads a cap starts as many threads as it allows, also above the cores.
    RESULT r = run("run --grid 3x2 --threads 7");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "threads"), "7") << r.out;
#else
    // A cap above what the task facility allows gets no more threads.
    RESULT r = run("run --grid 3x2 --threads 4096");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "threads"), threads) << r.out;
#endif
}

TEST_F(KovaCrgTool, DeviceFileIsSummarised) {
    fs::path file = write("good.json", GOOD_DEVICE);
    RESULT r = run("run --device " + quote(file.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(file.string()), std::string::npos) << r.out;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"modules", "2"},     {"instances", "2"},   {"ports", "2"}, {"nets", "1"},
        {"graph nodes", "2"}, {"graph edges", "1"}, {"grid", "2x1"}};
    for (const auto& [key, value] : expected)
        EXPECT_EQ(value_of(r.out, key), value) << key;
}

// The help groups the options by what they are for and ends with the exit statuses and
// examples.
TEST_F(KovaCrgTool, HelpExitsZero) {
    RESULT r = run("run --help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--device", "--grid", "--no-hard-blocks", "--threads",
                               "--dump-nodes", "--skip-memory-check", "--quiet", "--suppress"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    // Each group in the order given, holding its options.
    size_t at = 0;
    for (const auto& [group, option] : std::vector<std::pair<std::string, std::string>>{
             {"\nInput:\n", "--grid"},
             {"\nOutputs:\n", "--dump-blocks"},
             {"\nRun:\n", "--threads"},
             {"\nLimits:\n", "--max-instances"}}) {
        const size_t group_at = r.out.find(group, at);
        ASSERT_NE(group_at, std::string::npos) << group << r.out;
        const size_t next = r.out.find(":\n  ", group_at + group.size());
        EXPECT_LT(r.out.find(option, group_at), next) << option << " under " << group;
        at = group_at + 1;
    }
    EXPECT_NE(r.out.find("\nExit status: 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nExamples:\n  kova-crg run "), std::string::npos) << r.out;
}

// Each stage's heading comes before the lines the library prints while the stage runs, and its
// counts after them; --quiet leaves only the errors and warnings, with the same exit status.
TEST_F(KovaCrgTool, LibraryLinesStandUnderTheirStageAndQuietKeepsOnlyErrors) {
    RESULT r = run("run --grid 6x5");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t catalogue = r.out.find("\nplacement catalogue\n");
    const size_t catalogue_line = r.out.find("[KOVA_CRG_PLACE_INFO_IMPL] Ip_roots that are blocks");
    const size_t ip_roots = r.out.find("\n  IP roots ");
    EXPECT_LT(catalogue, catalogue_line);
    EXPECT_LT(catalogue_line, ip_roots);
    const size_t checks = r.out.find("\nchecks\n");
    const size_t success = r.out.find("All dev elements match their hipi type");
    const size_t checksum = r.out.find("X checksum:");
    const size_t summary = r.out.find("\n  device elements ", checks);
    EXPECT_LT(ip_roots, checks);
    EXPECT_LT(checks, success);
    EXPECT_LT(success, checksum);
    EXPECT_LT(checksum, summary);
    EXPECT_LT(summary, r.out.find("\nedge information\n"));

    RESULT loud = run("run --inject-faults");
    RESULT quiet = run("run --inject-faults --quiet");
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, loud.err);
    EXPECT_NE(quiet.err.find("Error (RED-"), std::string::npos) << quiet.err;
    quiet = run("run --grid 6x5 -q");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    expect_one_message(run("run -q -v"), "--quiet with --verbose");
}

TEST_F(KovaCrgTool, VersionIsTheProjectVersion) {
    RESULT r = run("--version");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The version of the root project() call, e.g. "VERSION 0.1.0".
    const std::string cmake = read_text(fs::path(KOVA_SOURCE_DIR) / "CMakeLists.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\([^)]*VERSION ([0-9.]+))")));
    EXPECT_EQ(r.out, "kova-crg " + m[1].str() + "\n");
}

TEST_F(KovaCrgTool, BadArgumentsExitTwoWithOneMessage) {
    struct CASE {
        std::string args, needle;
    };
    const std::vector<CASE> cases = {
        {"run --grid 10x", "--grid"},
        {"run --grid 0x3", "--grid"},
        {"run --grid 3x0", "--grid"},
        {"run --grid axb", "--grid"},
        {"run --grid 65536x2", "--grid"},
        {"run --grid 65535x65535", "65535x65535"}, // refused by the generator
        {"run --grid 4096x2", "the number of columns must be from 1 to 4095"},
        {"run --grid 2x4096", "the number of rows must be from 1 to 4095"},
        {"run --grid 65536x2", "from 1 to 4095"},
        {"run --threads 0", "--threads"},
        {"run --threads -2", "--threads"},
        {"run --threads 4097", "--threads: the thread cap must be a whole number from 1 to 4096"},
        // A value that is empty or looks like an option is refused, not taken as a file.
        {"run --dump-nodes -v", "--dump-nodes: '-v' looks like an option"},
        {"run --dump-nodes ''", "--dump-nodes: the value is empty"},
        {"run --device ''", "--device: the value is empty"},
        {"run --device=-v", "--device: '-v' looks like an option"},
        {"run --grid=-3x2", "--grid: '-3x2' looks like an option"},
        {"run --threads ''", "--threads: the value is empty"},
        {"run --device x.json --grid 2x2", "--grid"},
        {"run --frobnicate", "--frobnicate"},
        {"frobnicate", "frobnicate"},
        {"", "command"},
    };
    for (const CASE& c : cases) {
        RESULT r = run(c.args);
        expect_one_message(r, c.args);
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.args << ": " << r.err;
    }
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"stderr", "stdout"})) << "a file was made";
}

TEST_F(KovaCrgTool, BadDeviceFilesNameTheFileAndThePlace) {
    struct CASE {
        std::string what, text, place;
    };
    const std::vector<CASE> cases = {
        {"malformed JSON", GOOD_DEVICE.substr(0, GOOD_DEVICE.size() / 2), "line"},
        {"unknown module", with(GOOD_DEVICE, R"("master": "LAB")", R"("master": "NOPE")"),
         "/modules/0/instances/0/master"},
        {"dangling reference", with(GOOD_DEVICE, R"(["a", "b"])", R"(["a", "zz"])"),
         "/graph/edges/0/1"},
        {"wrong type", with(GOOD_DEVICE, R"("view": 0, "trait)", R"("view": "zero", "trait)"),
         "/modules/1/view"},
        {"port index out of range",
         with(GOOD_DEVICE, R"("path": "lab_1", "port": "I")", R"("path": "lab_1", "port": 7)"),
         "/graph/nodes/1/port"},
        {"unknown version", with(GOOD_DEVICE, R"("version": 1)", R"("version": 99)"), "/version"},
    };
    for (const CASE& c : cases) {
        fs::path file = write("bad.json", c.text);
        RESULT r = run("run --device " + quote(file.string()));
        expect_one_message(r, c.what);
        EXPECT_NE(r.err.find(file.string()), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.place), std::string::npos) << c.what << ": " << r.err;
    }

    fs::path missing = m_dir / "missing.json";
    RESULT r = run("run --device " + quote(missing.string()));
    expect_one_message(r, "missing file");
    EXPECT_NE(r.err.find(missing.string()), std::string::npos) << r.err;
}

// A netlist top over `levels` levels of two instances each: 2^(levels + 1) - 2 unfolded.
std::string nested_device(int levels) {
    std::string modules;
    for (int k = 0; k <= levels; ++k) {
        const std::string next = "M" + std::to_string(k + 1);
        modules += std::string(k ? ", " : "") + R"({"name": "M)" + std::to_string(k) +
                   R"(", "view": 4)" + (k ? "" : R"(, "top": true)");
        if (k < levels)
            modules += R"(, "instances": [{"name": "a", "master": ")" + next +
                       R"("}, {"name": "b", "master": ")" + next + R"("}])";
        modules += "}";
    }
    return R"({"format": "kova-device", "version": 1, "grid": {"nx": 1, "ny": 1}, "routing": {},
 "modules": [)" +
           modules + "]}";
}

TEST_F(KovaCrgTool, InputLimitsAreOptionsOfTheRun) {
    struct CASE {
        std::string what, command;
        int status;
        std::string message;             // in the one line on stderr; "" for a run that succeeds
        std::string input = "/dev/null"; // standard input
    };
    const std::string nested = quote(write("nested.json", nested_device(12)).string());
    const std::string good = quote(write("good.json", GOOD_DEVICE).string());
    const std::string size = std::to_string(GOOD_DEVICE.size());
    const std::vector<CASE> cases = {
        {"too many instances", "run --device " + nested + " --max-instances 8189", 2,
         ": /modules: the hierarchy under top module M0 of view type 4 unfolds into 8190 "
         "instances, more than the limit of 8189"},
        {"limit raised", "run --device " + nested + " --max-instances 8190", 0, ""},
        {"under the default limit", "run --device " + nested, 0, ""},
        {"file above the byte limit",
         "run --device " + good + " --max-device-bytes " + std::to_string(GOOD_DEVICE.size() - 1),
         2, "good.json: the description is " + size + " bytes, more than the limit of"},
        {"file at the byte limit", "run --device " + good + " --max-device-bytes " + size, 0, ""},
        {"a device file that never ends", "run --device /dev/zero", 2,
         "/dev/zero: is a character device, not a device description"},
        {"standard input", "run --device -", 0, "", good},
        {"standard input above the limit", "run --device - --max-device-bytes 1000", 2,
         "<stdin>: the description is more than the limit of 1000 bytes", "/dev/zero"},
        {"generated device above the limit", "run --grid 3x2 --max-instances 10", 2,
         "kova-crg: generated 3x2: the hierarchy under top module"},
        {"zero instances", "run --max-instances 0", 2, "--max-instances"},
        {"not a number", "run --max-device-bytes 4G", 2, "--max-device-bytes"},
    };
    // Runs `command` with standard input from `input`, a redirection or a pipe into it.
    auto run_from = [&](const std::string& input, const std::string& command) {
        return run(command, input);
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        RESULT r = run_from("<" + c.input + " ", c.command);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            continue;
        expect_one_message(r, c.what);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A pipe is read in pieces and cut off at the limit, however much the writer would send.
    RESULT r = run_from("head -c 100000000 /dev/zero | ", "run --device - --max-device-bytes 4096");
    expect_one_message(r, "pipe");
    EXPECT_NE(r.err.find("<stdin>: the description is more than the limit of 4096"),
              std::string::npos)
        << r.err;
}

TEST_F(KovaCrgTool, AugmentationIsReportedAndNodesAreDumped) {
    const fs::path csv = m_dir / "nodes.csv";
    RESULT r = run("run --grid 3x2 --threads 2 --dump-nodes " + quote(csv.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string nodes = value_of(r.out, "graph nodes");
    EXPECT_EQ(value_of(r.out, "nodes"), nodes);
    EXPECT_EQ(value_of(r.out, "located"), nodes) << "a generated device locates every node";
    for (const char* key :
         {"with an i", "with a device element", "device elements", "phase augmenting nodes",
          "phase push_dev_element_ids_to_nodes", "phase create_blc_lookups"})
        EXPECT_NE(value_of(r.out, key), "") << key;

    std::ifstream in(csv);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "name,node_type,xlow,ylow,length,direction,z,i,dev_element");
    size_t lines = 0, boundary = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 8) << line;
        if (line.find(",BOUNDARY,") != std::string::npos) {
            ++boundary;
            // Boundary nodes have no z, no i and no device element.
            EXPECT_EQ(line.substr(line.size() - 13), ",65535,65535,") << line;
        }
    }
    EXPECT_EQ(std::to_string(lines), nodes);
    EXPECT_GT(boundary, 0u);
    EXPECT_FALSE(fs::exists(csv.string() + ".tmp"));

    const fs::path nowhere = m_dir / "no-such-dir" / "nodes.csv";
    r = run("run --grid 3x2 --dump-nodes " + quote(nowhere.string()));
    expect_one_message(r, "unwritable dump");
    EXPECT_NE(r.err.find(nowhere.string()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(KovaCrgTool, AFailedAssertionEndsTheRunWithStatusThree) {
    // A block without legacy attributes: its node gets no location.
    fs::path file = write("unplaced.json",
                          R"({"format": "kova-device", "version": 1, "grid": {"nx": 2, "ny": 1},
 "trait_declarations": [{"owner": "module", "name": "ZOFFSET", "type": "int", "default": 0}],
 "modules": [
   {"name": "TOP", "view": 4, "top": true, "instances": [{"name": "lab_0", "master": "LAB@2"}]},
   {"name": "LAB", "view": 2, "trait_numbers": [5],
    "ports": [{"name": "I", "direction": "input"}, {"name": "O", "direction": "output"}]}],
 "routing": {"wire_types": [{"type": "H1", "length": 1, "direction": "right", "ports": [["LAB@2", "O"]]}]},
 "graph": {"nodes": [{"path": "lab_0", "port": "I"}]}})");
    fs::create_directory(m_dir / "dumps");
    RESULT r = run("run --device " + quote(file.string()) + " --dump-nodes " +
                   quote((m_dir / "dumps" / "nodes.csv").string()));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(fs::is_empty(m_dir / "dumps")) << "the dump's temporary file is removed";
    EXPECT_NE(r.err.find("Assertion failed: augmented ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kova_crg_legacy_properties.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lab_0:I got no xy"), std::string::npos) << r.err;
}

// Three blocks whose output ports have a left-going wire type; no module carries SECTOR, so each
// of the three nodes is classified outside a sector. `GRID` and `ROUTING` are replaced per test.
const std::string LEFT_WIRES_DEVICE = R"({"format": "kova-device", "version": 1, GRID,
 "modules": [
   {"name": "TOP", "view": 4, "top": true,
    "instances": [{"name": "lab_0", "master": "LAB"}, {"name": "lab_1", "master": "LAB"},
                  {"name": "lab_2", "master": "LAB"}]},
   {"name": "LAB", "view": 0, "trait_numbers": [5],
    "ports": [{"name": "I", "direction": "input"}, {"name": "O", "direction": "output"}]}],
 "unfolded_instances": [
   {"path": "lab_0", "attributes": {"bcol": 0, "brow": 0}},
   {"path": "lab_1", "attributes": {"bcol": 1, "brow": 0}},
   {"path": "lab_2", "attributes": {"bcol": 2, "brow": 0}}],
 ROUTING
 "graph": {"nodes": [{"path": "lab_0", "port": "O"}, {"path": "lab_1", "port": "O"},
                     {"path": "lab_2", "port": "O"}, {"path": "lab_2", "port": "I", "boundary": true}]}})";

std::string left_wires_device(const std::string& grid, const std::string& wire_type_text) {
    std::string routing = R"("routing": {"wire_types": [{"type": ")" + wire_type_text +
                          R"(", "length": 1, "direction": "left", "ports": [["LAB", "O"]]}]},)";
    return with(with(LEFT_WIRES_DEVICE, "GRID", grid), "ROUTING",
                wire_type_text.empty() ? "" : routing);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(KovaCrgTool, EveryNodeOutsideASectorIsWarnedAboutOnce) {
    fs::path file = write("left.json", left_wires_device(R"("grid": {"nx": 3, "ny": 1})", "H1"));
    const fs::path csv = m_dir / "nodes.csv";
    RESULT r = run("run --device " + quote(file.string()) + " --dump-nodes " + quote(csv.string()));
    // The wires lie in no sector: the check of the finished graph fails, and so does the run.
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(value_of(r.out, "wires in placed sectors"), "FAILED") << r.out;
    // The report takes its node types from the augmentation: nothing is classified twice.
    EXPECT_EQ(count_of(r.err, "No module with SECTOR trait found containing "), 3u) << r.err;
    for (const char* name : {"containing lab_0\n", "containing lab_1\n", "containing lab_2\n"})
        EXPECT_EQ(count_of(r.err, name), 1u) << name << " in\n" << r.err;
    EXPECT_EQ(count_of(r.err, "No further similar warnings"), 0u) << r.err;
    EXPECT_EQ(value_of(r.out, "H_WIRE_TYPE"), "3") << r.out;
    EXPECT_EQ(value_of(r.out, "BOUNDARY"), "1") << r.out;

    const std::vector<std::string> lines = lines_of(csv);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].rfind("lab_0:O,H_WIRE_TYPE,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[4].rfind("lab_2:I,BOUNDARY,", 0), 0u) << lines[4];
}

// `labs` blocks in a row, each with a left-going output and `inputs` up-going inputs; graph
// nodes for every input of every block, and for the output of the blocks `missing` selects,
// first among its block's nodes. No module carries SECTOR: each output node is a sector miss
// (an up-going wire never looks for a sector).
std::string unsectored_device(int labs, int inputs, const std::function<bool(int)>& missing) {
    std::ostringstream s;
    s << R"({"format": "kova-device", "version": 1, "grid": {"nx": )" << labs
      << R"(, "ny": 1}, "modules": [{"name": "TOP", "view": 4, "top": true, "instances": [)";
    for (int k = 0; k < labs; ++k)
        s << (k ? "," : "") << R"({"name": "lab_)" << k << R"(", "master": "LAB"})";
    s << R"(]}, {"name": "LAB", "view": 0, "trait_numbers": [5], "ports": [)"
      << R"({"name": "O", "direction": "output"})";
    for (int i = 0; i < inputs; ++i)
        s << R"(, {"name": "I)" << i << R"(", "direction": "input"})";
    s << R"(]}], "unfolded_instances": [)";
    for (int k = 0; k < labs; ++k)
        s << (k ? "," : "") << R"({"path": "lab_)" << k << R"(", "attributes": {"bcol": )" << k
          << R"(, "brow": 0}})";
    s << R"(], "routing": {"wire_types": [{"type": "H1", "length": 1, "direction": "left", )"
      << R"("ports": [["LAB", "O"]]}, {"type": "V1", "length": 1, "direction": "up", "ports": [)";
    for (int i = 0; i < inputs; ++i)
        s << (i ? "," : "") << R"(["LAB", "I)" << i << R"("])";
    s << R"(]}]}, "graph": {"nodes": [)";
    bool first = true;
    auto node = [&](int k, const std::string& port) {
        s << (first ? "" : ",") << R"({"path": "lab_)" << k << R"(", "port": ")" << port << "\"}";
        first = false;
    };
    for (int k = 0; k < labs; ++k) {
        if (missing(k))
            node(k, "O");
        for (int i = 0; i < inputs; ++i)
            node(k, "I" + std::to_string(i));
    }
    s << "]}}";
    return s.str();
}

TEST_F(KovaCrgTool, SectorWarningsAreThoseOfOneThreadForAnyThreadCap) {
    // 4000 blocks of 50 nodes: a miss every 240 blocks (12000 nodes, more than a task's share
    // of the node range) and a second one in every third of those stretches, so that the
    // first ten misses lie in many tasks and more misses follow them.
    auto missing = [](int k) { return k % 240 == 0 || k % 720 == 3; };
    fs::path file = write("unsectored.json", unsectored_device(4000, 50, missing));
    std::vector<std::string> expected;
    for (int k = 0; k < 4000 && expected.size() < 10; ++k)
        if (missing(k))
            expected.push_back("Warning: No module with SECTOR trait found containing lab_" +
                               std::to_string(k));
    expected.push_back("Warning: No further similar warnings will be output");
    std::string expected_err;
    for (const std::string& line : expected)
        expected_err += line + "\n";
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    RESULT one = run("run -v --threads 1 --device " + quote(file.string()));
    RESULT all =
        run("run -v --threads " + std::to_string(cores) + " --device " + quote(file.string()));
    // The checks of the finished graph fail on this device; its warnings are what matters here.
    ASSERT_EQ(one.status, 1) << one.err;
    ASSERT_EQ(all.status, 1) << all.err;
    auto warnings = [](const std::string& err) {
        std::string out;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Warning: ", 0) == 0)
                out += line + "\n";
        return out;
    };
    EXPECT_EQ(warnings(one.err), expected_err);
    EXPECT_EQ(all.err, one.err);
    EXPECT_EQ(value_of(one.out, "H_WIRE_TYPE"), std::to_string(17 + 6)) << one.out;
    EXPECT_EQ(value_of(one.out, "V_WIRE_TYPE"), "200000") << one.out;
}

TEST_F(KovaCrgTool, DegenerateDeviceIsPlacedAtTheOriginWithoutNodeTypes) {
    // "Q" is no wire-type text the classification knows: classifying it would be fatal, and a
    // device without columns or rows is never classified.
    for (const char* grid : {R"("grid": {"nx": 0, "ny": 1})", R"("grid": {"nx": 3, "ny": 0})"}) {
        SCOPED_TRACE(grid);
        fs::path file = write("degenerate.json", left_wires_device(grid, "Q"));
        const fs::path csv = m_dir / "nodes.csv";
        RESULT r =
            run("run --device " + quote(file.string()) + " --dump-nodes " + quote(csv.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(value_of(r.out, "located"), "4") << r.out;
        EXPECT_EQ(value_of(r.out, "(no node type)"), "3") << r.out;
        EXPECT_EQ(value_of(r.out, "BOUNDARY"), "1") << r.out;

        const std::vector<std::string> lines = lines_of(csv);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1], "lab_0:O,,0,0,0,0,65535,65535,");
        EXPECT_EQ(lines[3], "lab_2:O,,0,0,0,0,65535,65535,");
        EXPECT_EQ(lines[4].rfind("lab_2:I,BOUNDARY,0,0,0,", 0), 0u) << lines[4];
    }
}

// A degenerate device is not augmented, so it has no BLC lookup to count blocks by: the run
// builds no placement catalogue for it, says so, writes a block dump of the header alone and
// exits 0, whatever placement blocks the netlist holds.
TEST_F(KovaCrgTool, DegenerateDeviceWithBlocksSkipsTheCatalogue) {
    const fs::path file = write("blocks.json", R"({
  "format": "kova-device", "version": 1, "grid": {"nx": 0, "ny": 0},
  "modules": [
    {"name": "TOP", "view": 4, "top": true, "instances": [{"name": "lab_0", "master": "LAB@0"}]},
    {"name": "LAB", "view": 0, "trait_numbers": [5], "equivalent": ["LAB@2"],
     "ports": [{"name": "O", "direction": "output"}]},
    {"name": "LAB", "view": 2, "trait_numbers": [5], "ports": [{"name": "O", "direction": "output"}]}
  ],
  "unfolded_instances": [{"path": "lab_0", "attributes": {"bcol": 0, "brow": 0}}],
  "graph": {"nodes": [{"path": "lab_0", "port": "O"}]}
})");
    const fs::path csv = m_dir / "blocks.csv";
    RESULT r = run("run --device " + quote(file.string()) + " --dump-blocks " + quote(csv.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_of(r.out, "\nplacement catalogue: skipped (degenerate device)\n"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "\nchecks: skipped (degenerate device)\n"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "[KOVA_CRG_PLACE_INFO_IMPL]"), 0u) << r.out;
    EXPECT_EQ(read_text(csv),
              "gid,instance,x,y,z,x_extent,y_extent,level,parent_level,place_dev_element\n");
}

TEST_F(KovaCrgTool, DeviceWithoutRoutingSectionIsRefusedUnlessDegenerate) {
    // The device-element catalogue is built from the routing primitive's wire types.
    fs::path file =
        write("no-routing.json", left_wires_device(R"("grid": {"nx": 3, "ny": 1})", ""));
    RESULT r = run("run --device " + quote(file.string()));
    expect_one_message(r, "no routing section");
    EXPECT_NE(r.err.find(file.string() + ": /: missing key \"routing\""), std::string::npos)
        << r.err;

    // A degenerate device needs no catalogue: its nodes are placed, none is classified.
    file = write("no-routing.json", left_wires_device(R"("grid": {"nx": 0, "ny": 0})", ""));
    const fs::path csv = m_dir / "nodes.csv";
    r = run("run --device " + quote(file.string()) + " --dump-nodes " + quote(csv.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "(no node type)"), "3") << r.out;
    EXPECT_EQ(lines_of(csv).at(2), "lab_1:O,,0,0,0,0,65535,65535,");
}

// The augmentation block shows the counts the augmentation handed back about its passes. The
// nodes it reports without an i are those the dump shows with i 65535, boundary nodes aside;
// with the nodes that have an i and the boundary nodes (which get none) they are every node.
// The counts of the whole-graph passes are those the generated devices were built for: eight LAB
// lines a block; LABs and MLABs consistent, ALABs not; one reported hole for the LE inputs an
// MLAB's instance header hides, and on grids with a mirrored sector row (the default device) one
// for the LIMs at column 0 there; every node gets an i.
TEST_F(KovaCrgTool, AugmentationCountsOfTheWholeGraphPassesAreReported) {
    struct CASE {
        std::string args;
        std::vector<std::pair<std::string, std::string>> counts;
    };
    const std::vector<CASE> cases = {
        {"run --grid 9x4",
         {{"LAB lines", "288"},
          {"consistent block modules", "2"},
          {"inconsistent block modules", "1"},
          {"gaps reported", "1"},
          {"moved to alternate types", "0"},
          {"without an i", "0"}}},
        {"run",
         {{"LAB lines", "24576"},
          {"consistent block modules", "2"},
          {"inconsistent block modules", "1"},
          {"gaps reported", "2"},
          {"moved to alternate types", "0"},
          {"without an i", "0"}}},
    };
    const fs::path csv = m_dir / "nodes.csv";
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.args);
        RESULT r = run(c.args + " --dump-nodes " + quote(csv.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [key, value] : c.counts)
            EXPECT_EQ(value_of(r.out, key), value) << key << " in\n" << r.out;

        uint64_t without_i = 0, boundary = 0;
        const std::vector<std::string> lines = lines_of(csv);
        ASSERT_GT(lines.size(), 1u);
        for (size_t k = 1; k < lines.size(); ++k) {
            std::vector<std::string> fields;
            std::istringstream in(lines[k]);
            for (std::string f; std::getline(in, f, ',');)
                fields.push_back(f);
            ASSERT_GE(fields.size(), 8u) << lines[k];
            if (fields[1] == "BOUNDARY")
                ++boundary;
            else if (fields[7] == "65535")
                ++without_i;
        }
        EXPECT_GT(boundary, 0u);
        EXPECT_EQ(value_of(r.out, "without an i"), std::to_string(without_i)) << r.out;
        EXPECT_EQ(std::stoull(value_of(r.out, "with an i")) + without_i + boundary,
                  std::stoull(value_of(r.out, "nodes")))
            << r.out;
    }
}

// With -v the library's lines reach stdout: the LAB-line count, one line per block module, one
// per reported hole, in the order the passes run; they are the same for any thread cap.
TEST_F(KovaCrgTool, VerboseRunShowsTheWholeGraphPassLinesTheSameForAnyThreadCap) {
    // The lines that are not part of the indented report, its block titles and the device line.
    auto library_lines = [](const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != ' ' && line != "augmentation" &&
                line != "placement catalogue" && line != "checks" &&
                line != "edge information" && line.rfind("device: ", 0) != 0 &&
                line.rfind("Runtime was ", 0) != 0 &&
                line.find(" checksum:  ") == std::string::npos)
                lines.push_back(line);
        return lines;
    };
    RESULT one = run("run -v --threads 1");
    RESULT all = run("run -v");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<std::string> expected = {
        "Making dev element finder...",
        "resetting all nodes...",
        "Num Lablines 24576",
        "Module LAB has a consistent set of lab lines across all instances.",
        "Module MLAB has a consistent set of lab lines across all instances.",
        "Module ALAB has inconsistent set of lab lines.",
        "The type LIM at X0Y4Z0 expected to find i index 0 but instead found 4",
        "The type LE_IN at X0Y15Z4 expected to find i index 2 but instead found 3",
        "Pushing dev elements to nodes...",
        "Making blc lookup...",
        "[KOVA_CRG_PLACE_INFO_IMPL] Ip_roots that are blocks 3010",
        "[KOVA_CRG_PLACE_INFO_IMPL] Number of subblock paths 72",
        "[KOVA_CRG_PLACE_INFO_IMPL] Total blocks 19160",
        "All node legacy ids are within Osprel bounds",
        "All dev elements match their hipi type",
        "All node with direction are enclosed in sectors",
        "All node legacy ids are within Osprel bounds",
    };
    EXPECT_EQ(library_lines(one.out), expected) << one.out;
    EXPECT_EQ(library_lines(all.out), library_lines(one.out));
    EXPECT_EQ(value_of(one.out, "gaps reported"), "2");
    EXPECT_NE(value_of(one.out, "phase labline indexer"), "") << one.out;
}

// ---------------------------------------------------------------------------------------
// The node dump's file: written whole, to the file a name leads to, touching nothing else.

class KovaCrgDump : public KovaCrgTool {
  protected:
    // The dump of the 3x2 grid, written to a new regular file.
    std::string reference_dump() {
        const fs::path folder = m_dir / "reference";
        fs::create_directory(folder);
        RESULT r = run("run --grid 3x2 --dump-nodes " + quote((folder / "nodes.csv").string()));
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = read_text(folder / "nodes.csv");
        fs::remove_all(folder);
        EXPECT_NE(text, "");
        return text;
    }

    RESULT dump_to(const fs::path& target) {
        return run("run --grid 3x2 --dump-nodes " + quote(target.string()));
    }
};

bool is_char_device(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

TEST_F(KovaCrgDump, SymlinksAreFollowedAndSpecialFilesWrittenInPlace) {
    const std::string expected = reference_dump();
    const fs::path work = m_dir / "work", links = work / "links", out = work / "out";
    fs::create_directories(links);
    fs::create_directories(out);

    struct CASE {
        std::string what;
        fs::path target;                      // given with --dump-nodes
        std::function<std::string()> written; // what the dump reached, read back after
        std::function<bool()> still_there;    // the target kept its kind
    };
    std::ofstream(out / "old.csv") << "old\n";
    fs::create_symlink(out / "old.csv", links / "to-file");
    fs::create_symlink("../out/new.csv", links / "dangling"); // relative to the link's folder
    fs::create_symlink("/dev/null", links / "to-null");
    ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0644), 0);
    fs::create_symlink(out / "fifo", links / "to-fifo");
    // A reader that does not block, with room for the whole dump.
    const int fifo = ::open((out / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_GE(::fcntl(fifo, F_SETPIPE_SZ, 1 << 20), 2 * int(expected.size()));
    auto drain = [fifo] {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        return text;
    };
    std::vector<CASE> cases = {
        {"symlink to a file", links / "to-file", [&] { return read_text(out / "old.csv"); },
         [&] { return fs::is_symlink(links / "to-file"); }},
        {"symlink to no file yet", links / "dangling", [&] { return read_text(out / "new.csv"); },
         [&] { return fs::is_symlink(links / "dangling"); }},
        {"symlink to /dev/null", links / "to-null", [&] { return expected; },
         [&] { return fs::is_symlink(links / "to-null") && is_char_device("/dev/null"); }},
        {"FIFO", out / "fifo", drain,
         [&] { return fs::is_fifo(fs::symlink_status(out / "fifo")); }},
        {"symlink to a FIFO", links / "to-fifo", drain,
         [&] { return fs::is_symlink(links / "to-fifo") && fs::is_fifo(out / "fifo"); }},
    };
    // A character device of this test's own, when the system lets one be made.
    if (::mknod((out / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        cases.push_back({"character device", out / "null", [&] { return expected; },
                         [&] { return is_char_device(out / "null"); }});

    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        RESULT r = dump_to(c.target);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(c.still_there());
        EXPECT_EQ(c.written(), expected);
    }
    ::close(fifo);
    // Nothing else was made or left behind.
    EXPECT_EQ(names_in(links),
              (std::set<std::string>{"dangling", "to-fifo", "to-file", "to-null"}));
    std::set<std::string> in_out = {"fifo", "new.csv", "old.csv"};
    if (fs::exists(fs::symlink_status(out / "null")))
        in_out.insert("null");
    EXPECT_EQ(names_in(out), in_out);
}

TEST_F(KovaCrgDump, AReplacedFileKeepsItsPermissionBits) {
    const fs::path csv = m_dir / "nodes.csv";
    std::ofstream(csv) << "old\n";
    fs::permissions(csv, fs::perms(0640));
    RESULT r = dump_to(csv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(csv).permissions(), fs::perms(0640));

    // A new file gets the bits of any new file.
    const fs::path fresh = m_dir / "fresh.csv";
    r = dump_to(fresh);
    ASSERT_EQ(r.status, 0) << r.err;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0666 & ~mask));
}

TEST_F(KovaCrgDump, FilesBesideTheDumpAreLeftAlone) {
    // Names a writer with a fixed temporary name would use: one a symlink to another file,
    // one a file of its own.
    const std::string expected = reference_dump();
    std::ofstream(m_dir / "victim") << "victim\n";
    fs::create_symlink(m_dir / "victim", m_dir / "a.csv.tmp");
    std::ofstream(m_dir / "b.csv.tmp") << "keep\n";
    for (const char* name : {"a.csv", "b.csv"}) {
        RESULT r = dump_to(m_dir / name);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(read_text(m_dir / name), expected) << name;
        EXPECT_FALSE(fs::is_symlink(m_dir / name)) << name;
    }
    EXPECT_EQ(read_text(m_dir / "victim"), "victim\n");
    EXPECT_TRUE(fs::is_symlink(m_dir / "a.csv.tmp"));
    EXPECT_EQ(read_text(m_dir / "b.csv.tmp"), "keep\n");
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"a.csv", "a.csv.tmp", "b.csv", "b.csv.tmp",
                                                      "stderr", "stdout", "victim"}));
}

TEST_F(KovaCrgDump, TargetsThatMustNotBeWrittenAreRefusedBeforeTheRun) {
    const fs::path device = write("good.json", GOOD_DEVICE);
    fs::create_directory(m_dir / "folder");
    fs::create_symlink(m_dir / "folder", m_dir / "to-folder");
    fs::create_symlink(device, m_dir / "to-device");
    fs::create_hard_link(device, m_dir / "device-link.json");
    fs::create_symlink("new.csv", m_dir / "to-new");
    struct CASE {
        std::string what, args, needle;
    };
    const std::string with_device = "run --device " + quote(device.string()) + " --dump-nodes ";
    const std::vector<CASE> cases = {
        {"directory", "run --grid 3x2 --dump-nodes folder", "folder: it is a directory"},
        {"symlink to a directory", "run --grid 3x2 --dump-nodes to-folder", "it is a directory"},
        {"the device file", with_device + quote(device.string()), "read with --device"},
        {"symlink to the device file", with_device + "to-device", "read with --device"},
        {"hard link to the device file", with_device + "device-link.json", "read with --device"},
        {"device file through a symlink", "run --device to-device --dump-nodes good.json",
         "read with --device"},
        // Files that do not exist yet: the names differ, the file would be one.
        {"two spellings of one new file", "run --grid 3x2 --dump-nodes new.csv --dump-blocks "
         "folder/../new.csv", "folder/../new.csv is also the file of --dump-nodes"},
        {"a symlink to a new file", "run --grid 3x2 --dump-nodes new.csv --dump-blocks to-new",
         "to-new is also the file of --dump-nodes"},
    };
    for (const CASE& c : cases) {
        RESULT r = run(c.args);
        expect_one_message(r, c.what);
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_EQ(read_text(device), GOOD_DEVICE);
    EXPECT_TRUE(fs::is_empty(m_dir / "folder"));
    EXPECT_EQ(names_in(m_dir),
              (std::set<std::string>{"device-link.json", "folder", "good.json", "stderr", "stdout",
                                     "to-device", "to-folder", "to-new"}));
}

TEST_F(KovaCrgDump, AWriteThatFailsAfterTheRunExitsOne) {
    // /dev/full takes the file open and refuses every write: the disk is full.
    fs::create_symlink("/dev/full", m_dir / "full");
    RESULT r = dump_to(m_dir / "full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kova-crg: --dump-nodes: cannot write " + (m_dir / "full").string() + ": " +
                         std::strerror(ENOSPC) + "\n");
    EXPECT_NE(value_of(r.out, "nodes"), "") << "the run itself went through";
    EXPECT_TRUE(fs::is_symlink(m_dir / "full"));
    EXPECT_TRUE(is_char_device("/dev/full"));
}

// Standard output is an output too: a report, a dump on the debug stream or a help text that
// cannot be written (a full disk, a closed stdout) ends the run with status 1 and one line.
TEST_F(KovaCrgDump, StandardOutputThatCannotBeWrittenExitsOne) {
    for (const std::string args :
         {"run --grid 3x3 >/dev/full", "run --grid 3x3 -q --dump-edge-info >/dev/full",
          "run --grid 3x3 >&-", "run --help >/dev/full", "--version >/dev/full"}) {
        SCOPED_TRACE(args);
        RESULT r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("kova-crg: cannot write standard output", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A run with nothing for stdout, or a bad argument, keeps its own status.
    EXPECT_EQ(run("run --grid 3x3 -q >/dev/full").status, 0);
    EXPECT_EQ(run("run --grid 0x3 >/dev/full").status, 2);
}

// A file-size limit is a write that fails: exit 1 and no file left behind, as on a full disk.
TEST_F(KovaCrgDump, AFileSizeLimitIsAWriteThatFails) {
    const fs::path work = m_dir / "work";
    fs::create_directory(work);
    RESULT r = run("run --grid 3x2 --dump-nodes " + quote((work / "nodes.csv").string()),
                   "ulimit -f 1 && ");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kova-crg: --dump-nodes: cannot write " + (work / "nodes.csv").string() +
                         ": " + std::strerror(EFBIG) + "\n");
    EXPECT_TRUE(names_in(work).empty());
}

TEST_F(KovaCrgDump, ASignalEndingTheRunRemovesTheTemporaryFile) {
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(signal_number));
        const fs::path work = m_dir / "work";
        fs::create_directory(work);
        // Reading a device description from a pipe that is never written or closed holds the
        // run still, after the dump's file has been made.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid =
            start({"run", "--device", "-", "--dump-nodes", (work / "nodes.csv").string()},
                  pipe_fds[0]);
        ::close(pipe_fds[0]);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(wait_for([&] { return names_in(work).size() == 1; }))
            << "no temporary file beside the dump";
        ::kill(pid, signal_number);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipe_fds[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_TRUE(names_in(work).empty());
        fs::remove_all(work);
    }
}

// ---------------------------------------------------------------------------------------
// Memory of generated grids.

// At one thread and at the machine's default, on grids from the smallest to one cell wide or
// high, where the rows or the columns cost most.
TEST_F(KovaCrgTool, MemoryEstimateBoundsThePeakOfRuns) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    const size_t machine = KOVA_PAR::max_concurrency();
    for (KOVA_CRG_TOOL::GRID_SIZE grid :
         {KOVA_CRG_TOOL::GRID_SIZE{1, 1}, {4000, 1}, {1, 4000}, {200, 100}}) {
        for (size_t threads : {size_t{1}, machine}) {
            const std::string text = KOVA_CRG_TOOL::format_grid(grid.columns, grid.rows);
            SCOPED_TRACE(text + " at " + std::to_string(threads) + " threads");
            const pid_t pid =
                threads == machine ? start({"run", "--grid", text})
                                   : start({"run", "--grid", text, "--threads",
                                            std::to_string(threads)});
            ASSERT_GT(pid, 0);
            int status = 0;
            struct rusage usage;
            ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << read_text(m_dir / "stderr");
            EXPECT_LE(uint64_t(usage.ru_maxrss) * 1024,
                      KOVA_CRG_TOOL::estimated_run_bytes(grid, threads));
        }
    }
}

TEST_F(KovaCrgTool, GridLargerThanTheMemoryIsRefusedUnlessForced) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    const KOVA_CRG_TOOL::GRID_SIZE largest{KOVA_GENERATOR_MAX_GRID, KOVA_GENERATOR_MAX_GRID};
    if (KOVA_CRG_TOOL::estimated_run_bytes(largest, 1) <= KOVA_CRG_TOOL::physical_memory_bytes())
        GTEST_SKIP() << "this machine has the memory for the largest grid";
    // Under a small address-space limit, a run that goes ahead soon runs out of memory.
    const std::string limit = "ulimit -v 300000 && ";
    RESULT r = run("run --grid 4095x4095", limit);
    expect_one_message(r, "refused");
    EXPECT_NE(r.err.find("--grid 4095x4095: the run needs about "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--skip-memory-check"), std::string::npos) << r.err;

    r = run("run --grid 4095x4095 --skip-memory-check", limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kova-crg: out of memory\n");
}

// The check counts on the memory the machine has available, less a margin, not on all of it.
TEST_F(KovaCrgTool, GridLargerThanTheAvailableMemoryIsRefused) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    const uint64_t usable = KOVA_CRG_TOOL::usable_memory_bytes(),
                   physical = KOVA_CRG_TOOL::physical_memory_bytes();
    const size_t machine = KOVA_PAR::max_concurrency(); // the run's, without --threads
    ASSERT_GT(usable, 0u);
    EXPECT_LT(usable, physical);
    // The smallest square grid that needs more than halfway from the usable memory to the
    // physical (the other tests running meanwhile change what is available).
    const uint64_t between = usable + (physical - usable) / 2;
    uint16_t side = 1;
    while (side < KOVA_GENERATOR_MAX_GRID &&
           KOVA_CRG_TOOL::estimated_run_bytes({side, side}, machine) <= between)
        ++side;
    const KOVA_CRG_TOOL::GRID_SIZE grid{side, side};
    if (KOVA_CRG_TOOL::estimated_run_bytes(grid, machine) > physical)
        GTEST_SKIP() << "no grid lies between the usable and the physical memory";
    const std::string text = KOVA_CRG_TOOL::format_grid(side, side);
    RESULT r = run("run --grid " + text, "ulimit -v 300000 && ");
    expect_one_message(r, "refused");
    EXPECT_NE(r.err.find("--grid " + text + ": the run needs about "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" to spare; --skip-memory-check"), std::string::npos) << r.err;
}

// A VPR graph is estimated the same way once read, before its device is built: 1,020 wire
// types on a million cells (a 2.5 MB file) would take about 70 GB.
TEST_F(KovaCrgTool, VprGraphLargerThanTheMemoryIsRefusedUnlessForced) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    std::string text = "<rr_graph>\n<segments>";
    for (int l = 1; l <= 255; ++l)
        text += "<segment id=\"" + std::to_string(l - 1) + "\" length=\"" + std::to_string(l) +
                "\"/>";
    text += "</segments>\n<block_types><block_type id=\"0\" name=\"clb\"/></block_types>\n<grid>\n";
    for (int x = 0; x < 1000; ++x)
        for (int y = 0; y < 1000; ++y)
            text += "<grid_loc x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
                    "\" block_type_id=\"0\"/>\n";
    text += "</grid>\n<rr_nodes>\n";
    int id = 0;
    for (int segment = 0; segment < 255; ++segment)
        for (const char* type : {"CHANX", "CHANY"})
            for (const char* direction : {"INC_DIR", "DEC_DIR"})
                text += "<node id=\"" + std::to_string(id++) + "\" type=\"" + type +
                        "\" direction=\"" + direction +
                        "\"><loc xlow=\"1\" ylow=\"1\" xhigh=\"1\" yhigh=\"1\" ptc=\"0\"/>"
                        "<segment segment_id=\"" + std::to_string(segment) + "\"/></node>\n";
    text += "</rr_nodes>\n<rr_edges>\n</rr_edges>\n</rr_graph>\n";
    const fs::path graph = write("wide.xml", text);
    const KOVA_VPR_GRAPH g = kova_read_vpr_rr_graph(graph.string());
    ASSERT_EQ(g.wire_types.size(), 1020u);
    if (KOVA_CRG_TOOL::estimated_vpr_run_bytes(g) <= KOVA_CRG_TOOL::usable_memory_bytes())
        GTEST_SKIP() << "this machine has the memory for the graph";
    const std::string limit = "ulimit -v 2000000 && ";
    for (const char* command : {"run", "convert -o wide.json"}) {
        SCOPED_TRACE(command);
        RESULT r = run(std::string(command) + " --vpr-rr-graph wide.xml", limit);
        expect_one_message(r, "refused");
        EXPECT_NE(r.err.find("kova-crg: wide.xml: the device of this graph (1000000 cells, 1020 "
                             "wire types) needs about "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--skip-memory-check runs it anyway"), std::string::npos) << r.err;
    }
    RESULT r = run("run --vpr-rr-graph wide.xml --skip-memory-check", limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kova-crg: out of memory\n");
    EXPECT_FALSE(fs::exists(m_dir / "wide.json"));
}

// --max-device-bytes holds the text of a VPR graph, inflated for gzip data.
TEST_F(KovaCrgTool, VprGraphTextIsHeldToMaxDeviceBytes) {
    std::string text = "<rr_graph>\n<block_types><block_type id=\"0\" name=\"E\"/></block_types>\n"
                       "<grid><grid_loc x=\"0\" y=\"0\" block_type_id=\"0\"/></grid>\n<rr_nodes>\n";
    for (int id = 0; id < 2000; ++id)
        text += "<node id=\"" + std::to_string(id) +
                "\" type=\"SINK\"><loc xlow=\"0\" ylow=\"0\" xhigh=\"0\" yhigh=\"0\" "
                "ptc=\"0\"/></node>\n";
    text += "</rr_nodes>\n<rr_edges>\n</rr_edges>\n</rr_graph>\n";
    write("sinks.xml", text);
    const std::string size = std::to_string(text.size()), less = std::to_string(text.size() - 1);
    for (const char* file : {"sinks.xml", "sinks.xml.gz"}) {
        SCOPED_TRACE(file);
        const std::string zip = "gzip -kf sinks.xml && ";
        RESULT r = run(std::string("run --vpr-rr-graph ") + file + " --max-device-bytes " + size, zip);
        EXPECT_EQ(r.status, 0) << r.err;
        r = run(std::string("run --vpr-rr-graph ") + file + " --max-device-bytes " + less, zip);
        expect_one_message(r, "refused");
        EXPECT_EQ(r.err.rfind(std::string("kova-crg: ") + file + ":", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": the text of the graph is larger than the limit of " + less +
                             " bytes\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(KovaCrgTool, CatalogueIsReportedAndBlocksAreDumped) {
    const fs::path csv = m_dir / "blocks.csv", again = m_dir / "blocks-1.csv";
    RESULT r = run("run --grid 5x4 --threads 2 --dump-blocks " + quote(csv.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    // The catalogue's own lines, once each, with or without --verbose.
    for (const char* line : {"[KOVA_CRG_PLACE_INFO_IMPL] Ip_roots that are blocks ",
                             "[KOVA_CRG_PLACE_INFO_IMPL] Number of subblock paths ",
                             "[KOVA_CRG_PLACE_INFO_IMPL] Total blocks "})
        EXPECT_EQ(count_of(r.out, line), 1u) << line << "\n" << r.out;
    const std::string blocks = value_of(r.out, "blocks");
    EXPECT_NE(blocks, "");
    EXPECT_NE(value_of(r.out, "deepest block tree"), "");

    const std::vector<std::string> lines = lines_of(csv);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "gid,instance,x,y,z,x_extent,y_extent,level,parent_level,place_dev_element");
    EXPECT_EQ(std::to_string(lines.size() - 1), blocks);
    long previous = -1;
    for (size_t k = 1; k < lines.size(); ++k) {
        EXPECT_EQ(std::count(lines[k].begin(), lines[k].end(), ','), 9) << lines[k];
        const long gid = std::stol(lines[k]);
        EXPECT_GT(gid, previous) << "catalogue order is ascending GID";
        previous = gid;
    }
    // The same device gives the same dump at any thread cap.
    r = run("run --grid 5x4 --threads 1 --dump-blocks " + quote(again.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(again), read_text(csv));

    // The two dumps cannot share a file.
    r = run("run --grid 5x4 --dump-blocks " + quote(csv.string()) + " --dump-nodes " +
            quote(csv.string()));
    expect_one_message(r, "one file for both dumps");
}

using kova_test::shared_data;

// Real VPR graphs: imported, augmented without assertion, and every wire gets VPR's own xlow,
// ylow (+ 1 for H wires) and span; the mismatch list holds only its header. Every check of the
// finished graph that applies passes; a VPR graph has no spare or unrepairable rows, so the
// scheme-4 redundancy check does not apply (k6's length-4 vertical wires are V4 wires, and no
// rr edge is redundant).
TEST_F(KovaCrgTool, VprGraphsMatchVprOnEveryWire) {
    const struct {
        const char* file;
        const char* wires;
        const char* wire_types;
    } graphs[] = {
        {"z1000/z1000_rr_graph.xml.gz", "64800", "4: H1 left H1 right V1 down V1 up"},
        {"vpr/k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz", "19948",
         "4: H4 left H4 right V4 down V4 up"},
        {"vpr/k4_N4_90nm_f20_rr_graph.xml.gz", "68400", "4: H1 left H1 right V1 down V1 up"},
    };
    for (const auto& g : graphs) {
        SCOPED_TRACE(g.file);
        KOVA_TEST_NEED_SHARED_FILE(shared_data(g.file));
        RESULT r = run("run --vpr-rr-graph " + quote(shared_data(g.file)) +
                       " --vpr-mismatches mismatches.csv");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string checks = r.out.substr(r.out.find("\nchecks\n"));
        for (const char* check : {"device elements", "HIPI device elements",
                                  "mux-path definitions", "wires in placed sectors",
                                  "legacy index values"})
            EXPECT_EQ(value_of(checks, check), "passed") << check;
        EXPECT_EQ(value_of(checks, "scheme-4 redundant fan-outs"),
                  "not applicable (no spare or unrepairable rows)");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(value_of(r.out, "wires"), g.wires);
        EXPECT_EQ(value_of(r.out, "matching VPR"), g.wires);
        EXPECT_EQ(value_of(r.out, "wire types"), g.wire_types);
        EXPECT_EQ(value_of(r.out, "without an i"), "0");
        EXPECT_EQ(read_text(m_dir / "mismatches.csv").find('\n') + 1,
                  read_text(m_dir / "mismatches.csv").size());
    }
}

// What the import left out is counted in the report (k6: its SOURCE and SINK nodes and their
// edges), and the description `convert` writes runs to a byte-identical node dump.
TEST_F(KovaCrgTool, VprGraphConvertsToAnEquivalentDescription) {
    const std::string graph =
        shared_data("vpr/k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz");
    KOVA_TEST_NEED_SHARED_FILE(graph);
    RESULT direct = run("run --vpr-rr-graph " + quote(graph) + " --dump-nodes direct.csv");
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(value_of(direct.out, "left out: SOURCE nodes"), "6642");
    EXPECT_EQ(value_of(direct.out, "left out: SINK nodes"), "3303");
    EXPECT_EQ(value_of(direct.out, "left out: edges of SOURCE and SINK nodes"), "19071");
    EXPECT_EQ(value_of(direct.out, "graph nodes"), "39019");
    RESULT convert = run("convert --vpr-rr-graph " + quote(graph) + " -o k6.json");
    ASSERT_EQ(convert.status, 0) << convert.err;
    RESULT described = run("run --device k6.json --dump-nodes described.csv");
    ASSERT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(described.err, direct.err);
    const std::string a = read_text(m_dir / "direct.csv");
    EXPECT_GT(a.size(), 1000000u);
    EXPECT_TRUE(a == read_text(m_dir / "described.csv"));
}

// A VPR graph of 3 x 3 clb cells and two wires of length 1, one driving the other, that drive
// nothing where they end.
std::string lone_wires_graph() {
    std::string grid;
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            grid += "<grid_loc x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
                    "\" block_type_id=\"0\"/>\n";
    return "<rr_graph>\n<segments><segment id=\"0\" length=\"1\" name=\"L1\"/></segments>\n"
           "<block_types><block_type id=\"0\" name=\"clb\"/></block_types>\n<grid>\n" +
           grid +
           "</grid>\n<rr_nodes>\n"
           "<node id=\"0\" type=\"CHANX\" direction=\"INC_DIR\"><loc xlow=\"1\" ylow=\"0\" "
           "xhigh=\"1\" yhigh=\"0\" ptc=\"0\"/><segment segment_id=\"0\"/></node>\n"
           "<node id=\"1\" type=\"CHANY\" direction=\"INC_DIR\"><loc xlow=\"1\" ylow=\"1\" "
           "xhigh=\"1\" yhigh=\"1\" ptc=\"0\"/><segment segment_id=\"0\"/></node>\n"
           "</rr_nodes>\n<rr_edges>\n<edge src_node=\"1\" sink_node=\"0\"/>\n</rr_edges>\n"
           "</rr_graph>\n";
}

// A bad graph exits 2 with one message naming the file, the line and the problem; a missing
// file and misused options likewise.
TEST_F(KovaCrgTool, BadVprGraphsExitTwo) {
    write("html.xml", "<?xml version=\"1.0\"?>\n<html/>\n");
    write("broken.xml", "<rr_graph>\n<grid>\n</rr_graph>\n");
    write("lone.xml", lone_wires_graph());
    const struct {
        std::string args, message;
    } cases[] = {
        {"run --vpr-rr-graph html.xml",
         "kova-crg: html.xml:2: not an rr graph: the document is <html>, not <rr_graph>\n"},
        {"run --vpr-rr-graph broken.xml",
         "kova-crg: broken.xml:3: malformed XML: mismatched tag\n"},
        {"convert --vpr-rr-graph broken.xml -o out.json",
         "kova-crg: broken.xml:3: malformed XML: mismatched tag\n"},
        {"run --vpr-rr-graph missing.xml",
         "kova-crg: missing.xml: cannot read: No such file or directory\n"},
        {"run --vpr-rr-graph html.xml --vpr-mismatches html.xml",
         "kova-crg: --vpr-mismatches: html.xml is the graph read with --vpr-rr-graph\n"},
        // A graph whose device the builder refuses is named.
        {"run --vpr-rr-graph lone.xml --max-instances 5",
         "kova-crg: lone.xml: the hierarchy under top module top of view type 4 unfolds "
         "into 10 instances, more than the limit of 5\n"},
        {"convert --vpr-rr-graph lone.xml -o out.json --max-instances 5",
         "kova-crg: lone.xml: the hierarchy under top module top of view type 4 unfolds "
         "into 10 instances, more than the limit of 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RESULT r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message);
    }
    RESULT r = run("run --vpr-mismatches m.csv");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--vpr-mismatches requires --vpr-rr-graph"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m_dir / "out.json"));
}

// convert writes a description a pipe can carry: with -o /dev/stdout, stdout holds the JSON
// document alone and the summary goes to stderr.
TEST_F(KovaCrgTool, ConvertToStandardOutputWritesTheDescriptionAlone) {
    write("lone.xml", lone_wires_graph());
    RESULT r = run("convert --vpr-rr-graph lone.xml -o /dev/stdout");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out.substr(0, 200);
    EXPECT_EQ(r.err.rfind("wrote /dev/stdout: ", 0), 0u) << r.err;
    r = run("convert --vpr-rr-graph lone.xml -o lone.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("wrote lone.json: ", 0), 0u) << r.out;
}

// A wire that drives nothing where it ends cannot get VPR's span: the report counts it and the
// mismatch list gives both values.
TEST_F(KovaCrgTool, AWireThatDisagreesWithVprIsListed) {
    write("lone.xml", lone_wires_graph());
    RESULT r = run("run --vpr-rr-graph lone.xml --vpr-mismatches m.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "wires"), "2");
    EXPECT_EQ(value_of(r.out, "matching VPR"), "0");
    EXPECT_EQ(value_of(r.out, "segment 0 L1, CHANX INC"), "0 of 1");
    EXPECT_EQ(read_text(m_dir / "m.csv"),
              "vpr_id,channel,segment,segment_name,vpr_xlow,vpr_ylow,vpr_xhigh,vpr_yhigh,"
              "expected_xlow,expected_ylow,expected_length,xlow,ylow,length,node\n"
              "0,CHANX INC,0,L1,1,0,1,0,1,1,1,1,1,0,fabric/x0_y1:H1_right_0\n"
              "1,CHANY INC,0,L1,1,1,1,1,1,1,1,1,1,0,fabric/x1_y1:V1_up_0\n");
}

// The lines of `err` that print the message of `code` under its code, whatever its arguments.
size_t lines_with_code(const std::string& err, const std::string& code) {
    std::string pattern = "Error \\(" + code + "\\): ";
    const std::string text = KOVA_REPORT::get_msg_db()->get(code).get_text();
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%') {
            k = text.find('%', k + 1);
            pattern += ".*";
        } else if (std::string("\\^$.|?*+()[]{}").find(text[k]) != std::string::npos) {
            pattern += std::string("\\") + text[k];
        } else {
            pattern += text[k];
        }
    }
    const std::regex re(pattern);
    size_t n = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        n += std::regex_match(line, re) ? 1 : 0;
    return n;
}

TEST_F(KovaCrgTool, ChecksPassOnTheDefaultDeviceAndReportEveryPlantedFault) {
    RESULT clean = run("run");
    ASSERT_EQ(clean.status, 0) << clean.err;
    for (const char* check : {"device elements", "HIPI device elements", "mux-path definitions",
                              "wires in placed sectors", "scheme-4 redundant fan-outs",
                              "legacy index values"})
        EXPECT_EQ(value_of(clean.out.substr(clean.out.find("\nchecks\n")), check), "passed")
            << check;
    EXPECT_EQ(count_of(clean.err, "Error"), 0u) << clean.err;

    RESULT faults = run("run --inject-faults");
    EXPECT_EQ(faults.status, 1) << faults.err;
    struct CASE {
        const char* code;
        size_t times;
    } cases[] = {
        // The index is out of range for both the device-element check and the value checker.
        {"CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE", 2},
        {"CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID", 1},
        {"CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID", 0},
        {"CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID", 1},
        {"CRG-NON-HIPI-NODE-HAS-HIPI-LEGACY-DEV-ELEMENT-ID", 0},
        {"CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION", 1},
        {"CRG-NODE-IS_NOT-IN-PLACED-SECTOR", 1},
        {"RED-REAL-FANOUTS-ON-SPARE-ROW", 1},
        {"RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS", 1},
    };
    // Each planted violation once per check that looks for it, under its code; the summary
    // counts the lines of each code under the check that reported them.
    const std::string checks = faults.out.substr(faults.out.find("\nchecks\n"));
    size_t expected = 0;
    for (const CASE& c : cases) {
        EXPECT_EQ(lines_with_code(faults.err, c.code), c.times) << c.code << "\n" << faults.err;
        expected += c.times;
        if (c.times == 1) {
            EXPECT_EQ(value_of(checks, c.code), "1") << c.code << "\n" << checks;
        }
    }
    EXPECT_EQ(count_of(faults.err, "Error "), expected) << faults.err;
    EXPECT_EQ(count_of(faults.err, "Error: "), 0u) << faults.err;
    EXPECT_NE(faults.err.find(" has legacy i index -32768"), std::string::npos) << faults.err;
    // The summary, row by row: each failed check, then the codes of its own lines (sorted).
    std::vector<std::string> rows;
    std::istringstream summary(checks.substr(std::string("\nchecks\n").size()));
    for (std::string line; std::getline(summary, line) && line.rfind("  check time", 0) != 0;) {
        if (line.rfind("  ", 0) != 0)
            continue; // the checks' own lines, above the summary
        std::istringstream words(line);
        std::string row, word;
        while (words >> word)
            row += (row.empty() ? "" : " ") + word;
        rows.push_back((line.rfind("    ", 0) == 0 ? "  " : "") + row);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "device elements FAILED",
                        "  CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID 1",
                        "  CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE 1",
                        "HIPI device elements FAILED",
                        "  CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID 1",
                        "mux-path definitions FAILED",
                        "  CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION 1",
                        "wires in placed sectors FAILED",
                        "  CRG-NODE-IS_NOT-IN-PLACED-SECTOR 1",
                        "scheme-4 redundant fan-outs FAILED",
                        "  RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS 1",
                        "  RED-REAL-FANOUTS-ON-SPARE-ROW 1",
                        "legacy index values FAILED",
                        "  CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE 1",
                    }))
        << checks;

    // A suppressed code is not printed, still counted, and the run still fails; a code that
    // does not exist is refused.
    RESULT waived = run("run --inject-faults --suppress RED-REAL-FANOUTS-ON-SPARE-ROW "
                        "--suppress CRG-NODE-IS_NOT-IN-PLACED-SECTOR");
    EXPECT_EQ(waived.status, 1) << waived.err;
    EXPECT_EQ(lines_with_code(waived.err, "RED-REAL-FANOUTS-ON-SPARE-ROW"), 0u);
    EXPECT_EQ(lines_with_code(waived.err, "CRG-NODE-IS_NOT-IN-PLACED-SECTOR"), 0u);
    EXPECT_EQ(count_of(waived.err, "Error "), expected - 2) << waived.err;
    EXPECT_EQ(value_of(waived.out, "RED-REAL-FANOUTS-ON-SPARE-ROW"), "1 (suppressed)");
    EXPECT_EQ(value_of(waived.out, "wires in placed sectors"), "FAILED");
    expect_one_message(run("run --suppress NO-SUCH-CODE"), "unknown code");

    // The walk of the finished graph reads the same values at any thread cap.
    RESULT one = run("run --inject-faults --threads 1");
    EXPECT_EQ(value_of(one.out, "X checksum:"), value_of(faults.out, "X checksum:"));
    EXPECT_EQ(value_of(one.out, "Z checksum:"), value_of(faults.out, "Z checksum:"));
    EXPECT_EQ(one.err, faults.err);

    expect_one_message(run("run --inject-faults --device x.json"), "faults need a generated device");
}

// A newcomer's first device, the example of the format document, runs clean: every check
// passes, nothing is warned about, the run exits 0. Without its spare row the device has no
// redundancy scheme and the scheme-4 check does not apply, which is no failure either.
TEST_F(KovaCrgTool, TheDocumentedExampleRunsClean) {
    const std::string doc = read_text(fs::path(KOVA_SOURCE_DIR) / "docs" / "device-format.md");
    const size_t begin = doc.find("```json\n", doc.find("\n## Example"));
    ASSERT_NE(begin, std::string::npos);
    const std::string example = doc.substr(begin + 8, doc.find("\n```", begin + 8) - begin - 8);
    const std::string checks[] = {"device elements",         "HIPI device elements",
                                  "mux-path definitions",    "wires in placed sectors",
                                  "scheme-4 redundant fan-outs", "legacy index values"};
    write("example.json", example);
    RESULT r = run("run --device example.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string summary = r.out.substr(r.out.find("\nchecks\n"));
    for (const std::string& check : checks)
        EXPECT_EQ(value_of(summary, check), "passed") << check;
    EXPECT_EQ(value_of(r.out, "blocks"), "2");

    write("no-spare.json", with(example, R"(, "spare_row": true)", ""));
    r = run("run --device no-spare.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "scheme-4 redundant fan-outs"),
              "not applicable (no spare or unrepairable rows)");
}

TEST_F(KovaCrgTool, EdgeInformationIsReportedAndDumped) {
    RESULT r = run("run --grid 6x5 --threads 2 --dump-edge-info");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* key : {"mux input paths", "mux ports to timing molecules",
                            "mux ports to IP roots", "timing-molecule ports"})
        EXPECT_NE(value_of(r.out, key), "") << key << "\n" << r.out;
    // The dump's lines, in order: the three dumps, each with its begin and end lines.
    auto dump_of = [](const std::string& out) {
        std::string dump;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Debug: ", 0) == 0)
                dump += line.substr(7) + "\n";
        return dump;
    };
    const std::string dump = dump_of(r.out);
    const size_t mux = dump.find("Begin Mux Input Data:-\n");
    const size_t molecule = dump.find("End Mux Input Data\nBegin Timing Molecule Data:-\n");
    const size_t top = dump.find("End Timing Molecule Data\nBegin Top Level Data:-\n");
    EXPECT_EQ(mux, 0u) << dump;
    EXPECT_NE(molecule, std::string::npos);
    EXPECT_NE(top, std::string::npos);
    const std::string end = "\nEnd Top Level Data:-\n";
    ASSERT_GT(dump.size(), end.size());
    EXPECT_EQ(dump.substr(dump.size() - end.size()), end);
    // Without the option nothing is dumped; the same device gives the same dump at any cap.
    EXPECT_EQ(dump_of(run("run --grid 6x5").out), "");
    r = run("run --grid 6x5 --threads 1 --dump-edge-info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_of(r.out), dump);
}

// ---------------------------------------------------------------------------------------
// The JSON report and the SVG picture.

using JSON = nlohmann::json;

JSON read_json(const fs::path& p) {
    return JSON::parse(read_text(p));
}

// Runs a shell command; its status and what it printed (stdout and stderr together).
std::pair<int, std::string> shell(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!pipe)
        return {-1, "popen failed"};
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// Debian's python3, where python3-jsonschema and python3-pil are installed.
const char* const PYTHON = "/usr/bin/python3";

// "" when the report validates against docs/report.schema.json, else what is wrong.
std::string schema_problems(const fs::path& report) {
    const auto [status, out] = shell(
        std::string(PYTHON) +
        " -c 'import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2])))' " +
        quote(std::string(KOVA_SOURCE_DIR) + "/docs/report.schema.json") + " " +
        quote(report.string()));
    return status == 0 ? std::string() : out.empty() ? "validator failed" : out;
}

// The report and the text report of one run agree on every count they both tell.
void expect_report_agrees(const JSON& r, const RESULT& text) {
    const std::string& out = text.out;
    auto section = [&](const std::string& title) {
        if (out.compare(0, title.size(), title) == 0)
            return out;
        const size_t at = out.find("\n" + title);
        return at == std::string::npos ? std::string() : out.substr(at + 1);
    };
    auto number = [](const JSON& v) { return v.is_null() ? std::string("null") : v.dump(); };
    const std::string device = section("device: "), aug = section("augmentation\n"),
                      cat = section("placement catalogue\n"), checks = section("checks\n"),
                      edges = section("edge information\n");
    const JSON& d = r["device"];
    for (const auto& [key, field] : std::vector<std::pair<std::string, std::string>>{
             {"modules", "modules"}, {"instances", "instances"}, {"ports", "ports"},
             {"nets", "nets"}, {"graph nodes", "graph_nodes"}, {"graph edges", "graph_edges"},
             {"threads", "threads"}})
        EXPECT_EQ(number(d[field]), value_of(device, key)) << key;
    EXPECT_EQ(d["grid"]["columns"].dump() + "x" + d["grid"]["rows"].dump(),
              value_of(device, "grid"));
    const JSON& a = r["augmentation"];
    for (const auto& [key, field] : std::vector<std::pair<std::string, std::string>>{
             {"nodes", "nodes"}, {"located", "located"}, {"with an i", "with_i"},
             {"with a device element", "with_device_element"}, {"LAB lines", "lab_lines"},
             {"consistent block modules", "consistent_block_modules"},
             {"inconsistent block modules", "inconsistent_block_modules"},
             {"gaps reported", "gaps_reported"},
             {"moved to alternate types", "moved_to_alternate_types"},
             {"without an i", "without_i"}})
        EXPECT_EQ(number(a[field]), value_of(aug, key)) << key;
    uint64_t typed = 0;
    for (const auto& [type, count] : a["by_node_type"].items()) {
        EXPECT_EQ(count.dump(), value_of(aug, type)) << type;
        typed += count.get<uint64_t>();
    }
    EXPECT_EQ(typed, a["nodes"].get<uint64_t>());
    std::string names;
    for (const JSON& n : a["device_elements"])
        names += (names.empty() ? ": " : " ") + n.get<std::string>();
    // A long value goes on over the next lines, in its column.
    std::string listed = value_of(aug, "device elements");
    {
        const size_t at = aug.find(listed), column = at - aug.rfind('\n', at) - 1;
        std::istringstream rest(aug.substr(aug.find('\n', at) + 1));
        for (std::string line; std::getline(rest, line) && line.size() > column &&
                               line.find_first_not_of(' ') == column;)
            listed += " " + line.substr(column);
    }
    EXPECT_EQ(std::to_string(a["device_elements"].size()) + names, listed);
    const JSON& p = r["placement_catalogue"];
    EXPECT_EQ(p["ip_roots"].dump(), value_of(cat, "IP roots"));
    EXPECT_EQ(p["blocks"].dump(), value_of(cat, "blocks"));
    for (const auto& [name, count] : p["by_place_device_element"].items())
        EXPECT_EQ(count.dump(), value_of(cat, name)) << name;
    const JSON& deepest = p["deepest_block_tree"];
    EXPECT_EQ(deepest.is_null() ? "none"
                                : deepest["levels"].dump() + " levels, " +
                                      deepest["module"].get<std::string>() + " (" +
                                      deepest["instance"].get<std::string>() + ")",
              value_of(cat, "deepest block tree"));
    // Each check's status, and its violations: one error line each, grouped by code, as many
    // of each code as the summary gives under the check.
    auto lines_starting = [](const std::string& text, const std::string& start) {
        return count_of("\n" + text, "\n" + start);
    };
    uint64_t violations = 0, suppressed = 0;
    for (const JSON& c : r["checks"]["list"]) {
        const std::string name = c["name"], status = c["status"];
        const std::string shown = status == "passed"   ? "passed"
                                  : status == "failed" ? "FAILED"
                                                       : status + " (" +
                                                             c["reason"].get<std::string>() + ")";
        EXPECT_EQ(shown, value_of(checks, name)) << name;
        EXPECT_EQ(status == "failed", !c["violations"].empty()) << name;
        const std::string listed = checks.substr(checks.find(name));
        for (const JSON& v : c["violations"]) {
            const std::string code = v["code"].is_null() ? "" : v["code"].get<std::string>();
            (v["suppressed"] ? suppressed : violations) += v["count"].get<uint64_t>();
            EXPECT_EQ(v["count"].dump() + (v["suppressed"] ? " (suppressed)" : ""),
                      value_of(listed, code))
                << name << " " << code;
            EXPECT_EQ(v["first"].size(), std::min<size_t>(10, v["count"].get<size_t>()));
            for (const JSON& f : v["first"]) {
                EXPECT_EQ(count_of(text.err, "Error (" + code + "): " +
                                                 f["message"].get<std::string>() + "\n"),
                          v["suppressed"] ? 0u : 1u)
                    << f["message"];
                if (!f["node"].is_null()) {
                    EXPECT_NE(f["message"].get<std::string>().find(f["node"].get<std::string>()),
                              std::string::npos);
                }
            }
        }
    }
    // Suppressed lines are counted, not printed.
    EXPECT_EQ(violations, lines_starting(text.err, "Error"));
    EXPECT_EQ(r["messages"]["errors"].get<uint64_t>(),
              lines_starting(text.err, "Error") + suppressed);
    EXPECT_EQ(r["messages"]["warnings"].get<uint64_t>(), lines_starting(text.err, "Warning"));
    uint64_t coded = 0;
    for (const auto& [code, count] : r["messages"]["by_code"].items()) {
        coded += count.get<uint64_t>();
        if (KOVA_REPORT::get_msg_db()->has(code) &&
            r["arguments"].dump().find("\"" + code + "\"") == std::string::npos) {
            EXPECT_EQ(count.get<uint64_t>(), lines_with_code(text.err, code)) << code;
        }
    }
    EXPECT_LE(coded, r["messages"]["errors"].get<uint64_t>() +
                         r["messages"]["warnings"].get<uint64_t>());
    const JSON& bench = r["checks"]["benchmark"];
    EXPECT_EQ(bench.is_null() ? "" : number(bench["x_checksum"]), value_of(out, "X checksum:"));
    EXPECT_EQ(bench.is_null() ? "" : number(bench["z_checksum"]), value_of(out, "Z checksum:"));
    const JSON& e = r["edge_information"];
    EXPECT_EQ(e["mux_input_paths"].dump(), value_of(edges, "mux input paths"));
    EXPECT_EQ(e["mux_ports_to_timing_molecules"].dump(),
              value_of(edges, "mux ports to timing molecules"));
    EXPECT_EQ(e["mux_ports_to_ip_roots"].dump(), value_of(edges, "mux ports to IP roots"));
    EXPECT_EQ(e["timing_molecule_ports"].dump(), value_of(edges, "timing-molecule ports"));
    if (!r["vpr"].is_null()) {
        const JSON& v = r["vpr"];
        EXPECT_EQ(v["rr_nodes"].dump(), value_of(out, "rr nodes"));
        EXPECT_EQ(v["kept_edges"].dump(), value_of(out, "kept"));
        EXPECT_EQ(v["left_out"]["SOURCE_nodes"].dump(), value_of(out, "left out: SOURCE nodes"));
        EXPECT_EQ(v["wires"].dump(), value_of(out, "wires"));
        EXPECT_EQ(v["matching"].dump(), value_of(out, "matching VPR"));
        for (const JSON& g : v["matches"])
            EXPECT_EQ(value_of(out, "segment " + g["group"].dump() + " " +
                                        g["name"].get<std::string>() + ", " +
                                        g["channel"].get<std::string>()),
                      g["matching"].dump() + " of " + g["wires"].dump());
    }
    std::vector<std::string> stages;
    for (const JSON& ph : r["phases"])
        if (ph["name"].get<std::string>().find('/') == std::string::npos)
            stages.push_back(ph["name"]);
    EXPECT_EQ(stages.front(), "device");
    EXPECT_EQ(stages.back(), "picture");
}

// The report validates against its schema and tells what the text report tells, for a
// generated device with and without planted faults and for a VPR graph; the exit status and
// the arguments are those of the run.
TEST_F(KovaCrgTool, ReportValidatesAndAgreesWithTheTextReport) {
    const std::string k6 =
        shared_data("vpr/k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz");
    std::vector<std::pair<std::string, int>> runs = {
        {"--inject-faults", 1},
        {"--inject-faults --suppress CRG-NODE-IS_NOT-IN-PLACED-SECTOR", 1},
                                                     {"--grid 12x10 --threads 3", 0}};
    if (fs::exists(k6) || kova_test::shared_data_required())
        runs.emplace_back("--vpr-rr-graph " + k6, 0);
    for (const auto& [args, status] : runs) {
        SCOPED_TRACE(args);
        RESULT text = run("run " + args + " --report r.json --svg f.svg");
        ASSERT_EQ(text.status, status) << text.err;
        EXPECT_EQ(schema_problems(m_dir / "r.json"), "");
        const JSON r = read_json(m_dir / "r.json");
        EXPECT_EQ(r["exit_status"], status);
        EXPECT_EQ(r["arguments"].front(), "run");
        EXPECT_EQ(r["arguments"].back(), "f.svg");
        expect_report_agrees(r, text);
    }
}

// Everything but the times and the threads is the same at any thread cap, the picture byte for
// byte; the report of a failed check is written, that of a refused run is not.
TEST_F(KovaCrgTool, ReportsAndPicturesAreTheSameForAnyThreadCap) {
    const std::string k6 =
        shared_data("vpr/k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz");
    std::vector<std::pair<std::string, int>> devices = {{"--inject-faults", 1}};
    if (fs::exists(k6) || kova_test::shared_data_required())
        devices.emplace_back("--vpr-rr-graph " + k6, 0);
    for (const auto& [device, status] : devices) {
        SCOPED_TRACE(device);
        JSON reports[2];
        std::string pictures[2];
        for (int k = 0; k < 2; ++k) {
            RESULT r = run("run " + device + " --threads " + (k ? "8" : "1") +
                           " --report r.json --svg f.svg");
            ASSERT_EQ(r.status, status) << r.err;
            reports[k] = read_json(m_dir / "r.json");
            pictures[k] = read_text(m_dir / "f.svg");
            EXPECT_EQ(reports[k]["device"]["threads"], k ? 8 : 1);
            // The thread cap is also one of the arguments.
            for (const char* masked : {"phases", "arguments"})
                reports[k].erase(masked);
            reports[k]["device"].erase("threads");
        }
        EXPECT_EQ(reports[0].dump(1), reports[1].dump(1));
        EXPECT_TRUE(pictures[0] == pictures[1]);
    }
    // A refused run writes neither, and leaves no file behind.
    RESULT bad = run("run --device missing.json --report r2.json --svg f2.svg");
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_FALSE(fs::exists(m_dir / "r2.json"));
    EXPECT_FALSE(fs::exists(m_dir / "f2.svg"));
}

TEST_F(KovaCrgTool, ReportAndPictureFilesAndTheWindowAreChecked) {
    write("d.json", GOOD_DEVICE);
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"--report same --svg same", "--svg: same is also the file of --report"},
        {"--report x.json --dump-nodes x.json", "--report: x.json is also the file of --dump-nodes"},
        {"--device d.json --svg d.json", "--svg: d.json is the device description read with"},
        {"--report ./a.json --svg a.json", "--svg: a.json is also the file of --report"},
        {"--svg-window 0:0:1:1", "--svg-window requires --svg"},
        {"--svg f.svg --svg-window 3:2:1:1", "the window ends before it starts"},
        {"--svg f.svg --svg-window 1:2:3", "is not X0:Y0:X1:Y1"},
        {"--svg f.svg --svg-window 1:2:x:4", "'x' is not a column or row"},
        {"--report -v", "looks like an option"},
    };
    for (const auto& c : cases) {
        RESULT r = run(std::string("run ") + c.args);
        expect_one_message(r, c.args);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"d.json", "stderr", "stdout"}));
}

// The elements of a picture, by tag and class, with whether each has a <title>.
struct SVG_ELEMENT {
    std::string tag, cls;
    std::map<std::string, std::string> attributes;
    std::string title;
};

struct SVG_PARSE {
    std::vector<SVG_ELEMENT> elements;
    std::vector<size_t> open; // elements being read
    bool in_title = false;
    std::string error;
};

std::vector<SVG_ELEMENT> parse_svg(const std::string& text, std::string& error) {
    SVG_PARSE parse;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &parse);
    XML_SetElementHandler(
        p,
        [](void* data, const XML_Char* name, const XML_Char** atts) {
            SVG_PARSE& s = *static_cast<SVG_PARSE*>(data);
            if (std::string(name) == "title") {
                s.in_title = true;
                return;
            }
            SVG_ELEMENT e;
            e.tag = name;
            for (size_t k = 0; atts[k]; k += 2)
                e.attributes[atts[k]] = atts[k + 1];
            e.cls = e.attributes["class"];
            s.open.push_back(s.elements.size());
            s.elements.push_back(std::move(e));
        },
        [](void* data, const XML_Char* name) {
            SVG_PARSE& s = *static_cast<SVG_PARSE*>(data);
            if (std::string(name) == "title")
                s.in_title = false;
            else
                s.open.pop_back();
        });
    XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* text, int n) {
        SVG_PARSE& s = *static_cast<SVG_PARSE*>(data);
        if (s.in_title && !s.open.empty())
            s.elements[s.open.back()].title.append(text, size_t(n));
    });
    if (XML_Parse(p, text.data(), int(text.size()), 1) == XML_STATUS_ERROR)
        error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(p));
    XML_ParserFree(p);
    return parse.elements;
}

bool has_class(const SVG_ELEMENT& e, const std::string& cls) {
    std::istringstream words(e.cls);
    for (std::string w; words >> w;)
        if (w == cls)
            return true;
    return false;
}

size_t count_class(const std::vector<SVG_ELEMENT>& elements, const std::string& tag,
                   const std::string& cls) {
    return size_t(std::count_if(elements.begin(), elements.end(), [&](const SVG_ELEMENT& e) {
        return e.tag == tag && has_class(e, cls);
    }));
}

// One rectangle per IP root and one line per H or V wire, each with its title and the class of
// its direction; a violation marker per located violation; a window draws fewer.
TEST_F(KovaCrgTool, PictureHasABlockPerIpRootAndALinePerWire) {
    RESULT r = run("run --grid 12x10 --svg f.svg --threads 2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    const std::vector<SVG_ELEMENT> all = parse_svg(read_text(m_dir / "f.svg"), error);
    ASSERT_EQ(error, "");
    const std::string aug = r.out.substr(r.out.find("\naugmentation\n"));
    const uint64_t wires = std::stoull(value_of(aug, "H_WIRE_TYPE")) +
                           std::stoull(value_of(aug, "V_WIRE_TYPE"));
    EXPECT_EQ(count_class(all, "rect", "ip"), std::stoull(value_of(r.out, "IP roots")));
    EXPECT_EQ(count_class(all, "line", "w"), wires);
    for (const char* direction : {"wr", "wl", "wu", "wd"})
        EXPECT_GT(count_class(all, "line", direction), 1u) << direction;
    for (const SVG_ELEMENT& e : all)
        if ((e.tag == "rect" && has_class(e, "ip")) || (e.tag == "line" && has_class(e, "w"))) {
            EXPECT_NE(e.title, "") << e.tag << " " << e.cls;
        }
    // Every wire's title tells its name, place, length, i and device element.
    const std::regex wire_title(R"(\S+ \(\d+, \d+\) length \d+, i \d+, \S+)");
    size_t titled = 0;
    for (const SVG_ELEMENT& e : all)
        if (e.tag == "line" && has_class(e, "w") && !e.title.empty()) {
            EXPECT_TRUE(std::regex_match(e.title, wire_title)) << e.title;
            ++titled;
        }
    EXPECT_EQ(titled, wires);

    RESULT faults = run("run --inject-faults --svg faults.svg");
    const std::vector<SVG_ELEMENT> marked = parse_svg(read_text(m_dir / "faults.svg"), error);
    ASSERT_EQ(error, "");
    // Every planted fault but the wire type without a mux path names a located node.
    EXPECT_EQ(count_class(marked, "circle", "viol") - 1, count_of("\n" + faults.err, "\nError") - 1);
    for (const SVG_ELEMENT& e : marked)
        if (e.tag == "circle" && has_class(e, "viol") && !e.title.empty()) {
            // "CODE: message", the message as the run printed it.
            const size_t colon = e.title.find(": ");
            ASSERT_NE(colon, std::string::npos) << e.title;
            EXPECT_TRUE(KOVA_REPORT::get_msg_db()->has(e.title.substr(0, colon))) << e.title;
            EXPECT_EQ(count_of(faults.err, "Error (" + e.title.substr(0, colon) + "): " +
                                               e.title.substr(colon + 2) + "\n"),
                      1u)
                << e.title;
        }

    RESULT window = run("run --grid 12x10 --svg w.svg --svg-window 2:2:5:5");
    ASSERT_EQ(window.status, 0) << window.err;
    const std::vector<SVG_ELEMENT> part = parse_svg(read_text(m_dir / "w.svg"), error);
    ASSERT_EQ(error, "");
    // The sixteen cells' blocks, and any larger block that reaches into them.
    const std::regex at(R"(\((\d+), (\d+)\), (\d+)x(\d+))");
    size_t blocks = 0;
    for (const SVG_ELEMENT& e : part) {
        std::smatch m;
        if (e.tag != "rect" || !has_class(e, "ip"))
            continue;
        ++blocks;
        ASSERT_TRUE(std::regex_search(e.title, m, at)) << e.title;
        const int x = std::stoi(m[1]), y = std::stoi(m[2]);
        EXPECT_TRUE(x <= 5 && x + std::stoi(m[3]) > 2 && y <= 5 && y + std::stoi(m[4]) > 2)
            << e.title;
    }
    EXPECT_GE(blocks, 16u);
    EXPECT_LT(count_class(part, "line", "w"), wires / 3);
    EXPECT_GT(count_class(part, "line", "w"), 0u);
}

// The colour of each (x, y) pixel of a PNG, as "r,g,b" lines.
std::vector<std::string> pixels(const fs::path& png, const std::vector<std::pair<int, int>>& at) {
    std::string points;
    for (const auto& [x, y] : at)
        points += " " + std::to_string(x) + "," + std::to_string(y);
    const auto [status, out] = shell(
        std::string(PYTHON) +
        " -c 'import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert(\"RGB\")\n"
        "for p in sys.argv[2:]:\n    x, y = map(int, p.split(\",\"))\n"
        "    print(\"%d,%d,%d\" % im.getpixel((x, y)))' " +
        quote(png.string()) + points);
    std::vector<std::string> colours;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        colours.push_back(line);
    EXPECT_EQ(status, 0) << out;
    return colours;
}

std::string rgb_of(const std::string& hex) {
    return std::to_string(std::stoi(hex.substr(1, 2), nullptr, 16)) + "," +
           std::to_string(std::stoi(hex.substr(3, 2), nullptr, 16)) + "," +
           std::to_string(std::stoi(hex.substr(5, 2), nullptr, 16));
}

// The fill or stroke colour a class has in the picture's style sheet.
std::string css_colour(const std::string& svg, const std::string& cls, const char* property) {
    const std::string rule = "." + cls + "{" + property + ":#";
    const size_t at = svg.find(rule);
    return at == std::string::npos ? "" : rgb_of(svg.substr(at + rule.size() - 1, 7));
}

// Rendered by rsvg-convert, the block of a known cell has its module's colour where a picture
// with y pointing up puts it (row 0 at the bottom), and a wire the colour of its direction.
TEST_F(KovaCrgTool, PictureRendersWithYPointingUp) {
    RESULT r = run("run --grid 12x10 --svg f.svg --threads 2");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = read_text(m_dir / "f.svg");
    ASSERT_EQ(shell("rsvg-convert -w 1600 -o " + quote((m_dir / "f.png").string()) + " " +
                    quote((m_dir / "f.svg").string()))
                  .first,
              0);
    std::string error;
    const std::vector<SVG_ELEMENT> all = parse_svg(svg, error);
    ASSERT_EQ(error, "");
    double vb[4];
    std::istringstream(all.front().attributes.at("viewBox")) >> vb[0] >> vb[1] >> vb[2] >> vb[3];
    const double scale = 1600 / vb[2];
    // The pixel of a point of cell space, y up: the grid is 10 rows high.
    auto pixel = [&](double x, double y) {
        return std::pair<int, int>(int((x - vb[0]) * scale), int((10 - y - vb[1]) * scale));
    };
    // The class of the block drawn last over each cell; a cell whose colour differs from that
    // of the cell in the same column and the mirrored row tells y up from y down.
    const std::regex at(R"(\((\d+), (\d+)\), (\d+)x(\d+))");
    std::map<std::pair<int, int>, std::string> cell_class;
    for (const SVG_ELEMENT& e : all) {
        std::smatch m;
        if (e.tag == "rect" && has_class(e, "ip") && std::regex_search(e.title, m, at))
            for (int dx = 0; dx < std::stoi(m[3]); ++dx)
                for (int dy = 0; dy < std::stoi(m[4]); ++dy)
                    cell_class[{std::stoi(m[1]) + dx, std::stoi(m[2]) + dy}] = e.cls.substr(3);
    }
    bool probed = false;
    for (const auto& [cell, cls] : cell_class) {
        const auto [x, y] = cell;
        auto mirrored = cell_class.find({x, 9 - y});
        if (mirrored == cell_class.end() ||
            css_colour(svg, cls, "fill") == css_colour(svg, mirrored->second, "fill"))
            continue;
        const std::vector<std::string> c =
            pixels(m_dir / "f.png", {pixel(x + 0.35, y + 0.35), pixel(x + 0.35, 9 - y + 0.35)});
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0], css_colour(svg, cls, "fill")) << "cell (" << x << ", " << y << ")";
        EXPECT_EQ(c[1], css_colour(svg, mirrored->second, "fill"))
            << "cell (" << x << ", " << 9 - y << ")";
        probed = true;
        break;
    }
    EXPECT_TRUE(probed) << "no cell whose block differs from the mirrored cell's";

    // Right-going wires in a window of one cell: drawn wide enough to probe.
    RESULT w = run("run --grid 12x10 --svg w.svg --svg-window 4:3:4:3");
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(shell("rsvg-convert -w 1600 -o " + quote((m_dir / "w.png").string()) + " " +
                    quote((m_dir / "w.svg").string()))
                  .first,
              0);
    const std::string wsvg = read_text(m_dir / "w.svg");
    const std::vector<SVG_ELEMENT> part = parse_svg(wsvg, error);
    std::istringstream(part.front().attributes.at("viewBox")) >> vb[0] >> vb[1] >> vb[2] >> vb[3];
    const double wscale = 1600 / vb[2];
    size_t probes = 0;
    for (const SVG_ELEMENT& e : part)
        if (e.tag == "line" && has_class(e, "wr") && e.title.find(" (4, 3) ") != std::string::npos) {
            // Inside the first dash of any length.
            const double x = std::stod(e.attributes.at("x1")) + 0.2;
            const double y = std::stod(e.attributes.at("y1"));
            // H wires run in the channel along the top of their row.
            EXPECT_GT(y, 0);
            EXPECT_LT(y, 0.3);
            const std::vector<std::string> c = pixels(
                m_dir / "w.png", {{int((x - vb[0]) * wscale), int((y - vb[1]) * wscale)}});
            EXPECT_EQ(c, std::vector<std::string>{css_colour(wsvg, "wr", "stroke")}) << e.title;
            if (++probes == 3)
                break;
        }
    EXPECT_GT(probes, 0u);
}

// A degenerate device skips the catalogue and the checks: the report says so with the text
// report's reasons, and the picture is an empty grid that still parses.
TEST_F(KovaCrgTool, ReportOfADegenerateDeviceSaysWhatWasSkipped) {
    const fs::path file = write("degenerate.json",
                                left_wires_device(R"("grid": {"nx": 3, "ny": 0})", "Q"));
    RESULT r = run("run --device " + quote(file.string()) + " --report r.json --svg f.svg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(schema_problems(m_dir / "r.json"), "");
    const JSON report = read_json(m_dir / "r.json");
    EXPECT_EQ(report["device"]["source"], "json");
    EXPECT_TRUE(report["augmentation"]["degenerate"].get<bool>());
    EXPECT_EQ(report["augmentation"]["by_node_type"]["(no node type)"], 3);
    for (const char* section : {"placement_catalogue", "checks"}) {
        EXPECT_EQ(report[section]["status"], "skipped") << section;
        EXPECT_EQ(report[section]["reason"], "degenerate device") << section;
    }
    EXPECT_NE(r.out.find("placement catalogue: skipped (degenerate device)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("checks: skipped (degenerate device)"), std::string::npos) << r.out;
    std::string error;
    const std::vector<SVG_ELEMENT> all = parse_svg(read_text(m_dir / "f.svg"), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(count_class(all, "rect", "ip"), 0u);
    EXPECT_EQ(count_class(all, "line", "w"), 0u);
}

// Above the limit of wires drawn one by one, the picture of the whole grid is a heat map of the
// wires over each channel segment, and says so; a window still draws each wire.
TEST_F(KovaCrgTool, PictureOfManyWiresIsAHeatMapUnlessWindowed) {
    RESULT r = run("run --grid 130x115 --svg f.svg");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string aug = r.out.substr(r.out.find("\naugmentation\n"));
    ASSERT_GT(std::stoull(value_of(aug, "H_WIRE_TYPE")) + std::stoull(value_of(aug, "V_WIRE_TYPE")),
              KOVA_CRG_TOOL::SVG_MAX_WIRES_DRAWN);
    std::string error;
    const std::vector<SVG_ELEMENT> all = parse_svg(read_text(m_dir / "f.svg"), error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(count_class(all, "line", "w"), 0u);
    EXPECT_GT(count_class(all, "rect", "h0") + count_class(all, "rect", "h5"), 0u);
    EXPECT_NE(read_text(m_dir / "f.svg").find(">wires per channel segment<"), std::string::npos);
    EXPECT_LT(fs::file_size(m_dir / "f.svg"), uint64_t(20) << 20);

    RESULT w = run("run --grid 130x115 --svg w.svg --svg-window 0:0:9:9");
    ASSERT_EQ(w.status, 0) << w.err;
    const std::vector<SVG_ELEMENT> part = parse_svg(read_text(m_dir / "w.svg"), error);
    EXPECT_GT(count_class(part, "line", "w"), 100u);
    EXPECT_EQ(count_class(part, "rect", "h0"), 0u);
}

// The picture is made in pieces by parallel tasks and each piece written as soon as those
// before it are: whatever the thread cap, whoever writes, the file holds the same bytes. The
// default device makes dozens of pieces of wires, blocks and marks. Its fabric is drawn while
// the checks run, its violations after them: the same bytes as when both are drawn after the
// checks (KOVA_CRG_SVG_SERIAL), with planted faults marked too.
TEST_F(KovaCrgTool, PictureWrittenInPiecesIsTheSameForAnyThreadCap) {
    size_t markers[2] = {0, 0}; // violation markers without and with planted faults
    for (const char* faults : {"", " --inject-faults"}) {
        SCOPED_TRACE(faults);
        std::string first;
        for (const char* threads : {"1", "2", "7", "15"})
            for (const char* prefix : {"", "KOVA_CRG_SVG_SERIAL=1 "}) {
                RESULT r = run(std::string("run -q --threads ") + threads + faults + " --svg f.svg",
                               prefix);
                ASSERT_EQ(r.status, *faults ? 1 : 0) << r.err;
                const std::string picture = read_text(m_dir / "f.svg");
                ASSERT_GT(picture.size(), size_t(1) << 20) << "too small to be made in many pieces";
                if (first.empty())
                    first = picture;
                EXPECT_TRUE(picture == first) << "threads " << threads << " " << prefix;
            }
        std::string error;
        EXPECT_GT(parse_svg(first, error).size(), 0u);
        EXPECT_EQ(error, "");
        for (size_t at = 0; (at = first.find("<circle class=\"viol\"", at)) != std::string::npos;
             ++at)
            ++markers[*faults != 0];
    }
    EXPECT_GT(markers[1], markers[0]) << "the planted faults are marked";
}

// An output written from pieces is replaced whole: a file that was there stays as it was under
// its other names (the new one is a file of its own, renamed into place), no temporary file is
// left, and through a FIFO the reader gets the bytes a file gets. On a full disk the run exits
// 1 with one message and writes no report.
TEST_F(KovaCrgTool, PictureAndReportAreReplacedWholeOrNotAtAll) {
    RESULT r = run("run -q --svg reference.svg");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string reference = read_text(m_dir / "reference.svg");

    std::ofstream(m_dir / "f.svg") << "old picture\n";
    std::ofstream(m_dir / "r.json") << "old report\n";
    fs::create_hard_link(m_dir / "f.svg", m_dir / "f-link.svg");
    fs::create_hard_link(m_dir / "r.json", m_dir / "r-link.json");
    r = run("run -q --svg f.svg --report r.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_text(m_dir / "f.svg") == reference);
    EXPECT_NO_THROW((void)read_json(m_dir / "r.json"));
    EXPECT_EQ(read_text(m_dir / "f-link.svg"), "old picture\n");
    EXPECT_EQ(read_text(m_dir / "r-link.json"), "old report\n");
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"f.svg", "f-link.svg", "r.json",
                                                      "r-link.json", "reference.svg", "stderr",
                                                      "stdout"}));

    // A FIFO smaller than the picture, drained while the run writes.
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0644), 0);
    const int fifo = ::open((m_dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const pid_t pid = start({"run", "-q", "--svg", (m_dir / "fifo").string()});
    std::string drained;
    for (;;) {
        char buffer[1 << 16];
        const ssize_t n = ::read(fifo, buffer, sizeof buffer);
        if (n > 0) {
            drained.append(buffer, size_t(n));
            continue;
        }
        int raw = 0;
        if (n == 0 && ::waitpid(pid, &raw, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_text(m_dir / "stderr");
            for (ssize_t m; (m = ::read(fifo, buffer, sizeof buffer)) > 0;)
                drained.append(buffer, size_t(m));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fifo);
    EXPECT_TRUE(drained == reference) << drained.size() << " bytes of " << reference.size();

    // The fabric's writes fail while the checks run; the picture stage reports it, once.
    fs::create_symlink("/dev/full", m_dir / "full");
    r = run("run -q --svg full --report r2.json");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kova-crg: --svg: cannot write full: " + std::string(std::strerror(ENOSPC)) +
                         "\n");
    EXPECT_FALSE(fs::exists(m_dir / "r2.json"));
    fs::create_directory(m_dir / "limited");
    r = run("run -q --threads 7 --svg limited/f.svg --report limited/r.json", "ulimit -f 64 && ");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kova-crg: --svg: cannot write limited/f.svg: " +
                         std::string(std::strerror(EFBIG)) + "\n");
    EXPECT_TRUE(names_in(m_dir / "limited").empty());
}

// A run ended while the checks run, as the picture is being drawn beside them, leaves neither
// the picture nor its temporary file: the end of a run by a signal and by a failed assertion
// remove the temporary files alike. The first check's line on stdout says the checks run.
TEST_F(KovaCrgTool, ARunEndedDuringTheChecksLeavesNoPicture) {
    const fs::path work = m_dir / "work";
    fs::create_directory(work);
    const pid_t pid = start({"run", "-v", "--grid", "120x120", "--threads", "7", "--svg",
                             (work / "f.svg").string()});
    ASSERT_GT(pid, 0);
    // Watched closely (the checks take some 30 ms) and long enough for a sanitized build.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (read_text(m_dir / "stdout").find("\nchecks\nAll ") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(read_text(m_dir / "stdout").find("picture time"), std::string::npos)
        << "the run ended after the checks";
    EXPECT_TRUE(names_in(work).empty());
}

// A window far larger than the grid costs no more than the grid: it draws every block, wire
// and mark the grid has, in a few hundred megabytes.
TEST_F(KovaCrgTool, PictureOfAWindowBeyondTheGridDrawsTheGrid) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    RESULT whole = run("run -q --grid 12x10 --svg whole.svg");
    ASSERT_EQ(whole.status, 0) << whole.err;
    RESULT r = run("run -q --grid 12x10 --svg f.svg --svg-window 0:0:65534:65534",
                   "ulimit -v 2000000 && ");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    const std::vector<SVG_ELEMENT> all = parse_svg(read_text(m_dir / "whole.svg"), error);
    const std::vector<SVG_ELEMENT> window = parse_svg(read_text(m_dir / "f.svg"), error);
    ASSERT_EQ(error, "");
    for (const auto& [tag, cls] : std::vector<std::pair<std::string, std::string>>{
             {"rect", "ip"}, {"line", "w"}, {"rect", "lim"}, {"rect", "leim"}}) {
        EXPECT_EQ(count_class(window, tag, cls), count_class(all, tag, cls)) << cls;
        EXPECT_GT(count_class(all, tag, cls), 0u) << cls;
    }
}

// The whole run on the default device with every kind of planted fault: the report, the
// violations, the checksums of the finished graph and the node and block dumps are those of one
// thread for any thread cap (only timings and the thread count may differ).
TEST_F(KovaCrgTool, WholeRunIsThatOfOneThreadForAnyThreadCap) {
    auto stable = [](const std::string& out) {
        std::string kept;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.find(" time") == std::string::npos &&
                line.find("Runtime was") == std::string::npos &&
                line.find("  phase ") == std::string::npos &&
                line.find("  threads ") == std::string::npos)
                kept += line + "\n";
        return kept;
    };
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string out, err, nodes, blocks;
    for (unsigned threads : {1u, 2u, 7u, 15u}) {
        SCOPED_TRACE(threads);
        const fs::path nodes_csv = m_dir / "nodes.csv", blocks_csv = m_dir / "blocks.csv";
        RESULT r = run("run --inject-faults --threads " + std::to_string(threads) +
                       " --dump-nodes " + quote(nodes_csv.string()) + " --dump-blocks " +
                       quote(blocks_csv.string()));
        ASSERT_EQ(r.status, 1) << r.err; // the planted violations fail the checks
        ASSERT_NE(r.out.find("X checksum:  "), std::string::npos) << r.out;
        if (threads == 1) {
            out = stable(r.out);
            err = r.err;
            nodes = read(nodes_csv);
            blocks = read(blocks_csv);
            continue;
        }
        EXPECT_EQ(stable(r.out), out);
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(read(nodes_csv) == nodes);
        EXPECT_TRUE(read(blocks_csv) == blocks);
    }
}

} // namespace

#endif // KOVA_CRG_BINARY
