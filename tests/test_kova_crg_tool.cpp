// End-to-end tests of the kova-crg program: the built binary is run as a child process and
// its exit status, stdout and stderr are checked.
#include "devices/kova_device_generator.h"
#include "kova_crg_tool.h"
#include "kova_par/kova_par.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

class KOVA_CRG_TOOL_TEST : public ::testing::Test {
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

    // Runs the program in the test's folder with stdin from /dev/null and stdout and stderr
    // to files; `shell_prefix` (e.g. "ulimit -v 1000 && ") comes before it on the shell line.
    RESULT run(const std::string& args, const std::string& shell_prefix = "") {
        const fs::path out = m_dir / "stdout", err = m_dir / "stderr";
        std::string cmd = "cd " + quote(m_dir.string()) + " && " + shell_prefix +
                          quote(KOVA_CRG_BINARY) + " " + args + " </dev/null >" +
                          quote(out.string()) + " 2>" + quote(err.string());
        int raw = std::system(cmd.c_str());
        RESULT r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }

    // Starts the program without a shell, in the test's folder, with the default action for
    // every signal, stdin from `stdin_fd` (or /dev/null) and stdout and stderr to files.
    pid_t start(const std::vector<std::string>& args, int stdin_fd = -1) {
        std::vector<std::string> words = {KOVA_CRG_BINARY};
        words.insert(words.end(), args.begin(), args.end());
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

TEST_F(KOVA_CRG_TOOL_TEST, DefaultRunReportsTheBuiltInDevice) {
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

TEST_F(KOVA_CRG_TOOL_TEST, GridAndThreadCapReachTheRun) {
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

TEST_F(KOVA_CRG_TOOL_TEST, ThreadsLineShowsTheThreadsTheRunGets) {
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

TEST_F(KOVA_CRG_TOOL_TEST, DeviceFileIsSummarised) {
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

TEST_F(KOVA_CRG_TOOL_TEST, HelpExitsZero) {
    RESULT r = run("run --help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--device", "--grid", "--no-hard-blocks", "--threads",
                               "--dump-nodes", "--skip-memory-check"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST_F(KOVA_CRG_TOOL_TEST, VersionIsTheProjectVersion) {
    RESULT r = run("--version");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The version of the root project() call, e.g. "VERSION 0.1.0".
    const std::string cmake = read_text(fs::path(KOVA_SOURCE_DIR) / "CMakeLists.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\([^)]*VERSION ([0-9.]+))")));
    EXPECT_EQ(r.out, "kova-crg " + m[1].str() + "\n");
}

TEST_F(KOVA_CRG_TOOL_TEST, BadArgumentsExitTwoWithOneMessage) {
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

TEST_F(KOVA_CRG_TOOL_TEST, BadDeviceFilesNameTheFileAndThePlace) {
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

TEST_F(KOVA_CRG_TOOL_TEST, InputLimitsAreOptionsOfTheRun) {
    struct CASE {
        std::string what, command;
        int status;
        std::string message;             // in the one line on stderr; "" for a run that succeeds
        std::string input = "/dev/null"; // standard input
    };
    const std::string nested = quote(write("nested.json", nested_device(12)).string());
    const std::string good = quote(write("good.json", GOOD_DEVICE).string());
    const std::string binary = quote(KOVA_CRG_BINARY);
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
    const fs::path out = m_dir / "stdout", err = m_dir / "stderr";
    // Runs `command` with standard input from `input`, a file or a pipe.
    auto run_from = [&](const std::string& input, const std::string& command) {
        const std::string cmd = input + binary + " " + command + " >" + quote(out.string()) +
                                " 2>" + quote(err.string());
        int raw = std::system(cmd.c_str());
        RESULT r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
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

TEST_F(KOVA_CRG_TOOL_TEST, AugmentationIsReportedAndNodesAreDumped) {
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

TEST_F(KOVA_CRG_TOOL_TEST, AFailedAssertionEndsTheRunWithStatusThree) {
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

TEST_F(KOVA_CRG_TOOL_TEST, EveryNodeOutsideASectorIsWarnedAboutOnce) {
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

TEST_F(KOVA_CRG_TOOL_TEST, SectorWarningsAreThoseOfOneThreadForAnyThreadCap) {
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

TEST_F(KOVA_CRG_TOOL_TEST, DegenerateDeviceIsPlacedAtTheOriginWithoutNodeTypes) {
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

TEST_F(KOVA_CRG_TOOL_TEST, DeviceWithoutRoutingSectionIsRefusedUnlessDegenerate) {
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
TEST_F(KOVA_CRG_TOOL_TEST, AugmentationCountsOfTheWholeGraphPassesAreReported) {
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
TEST_F(KOVA_CRG_TOOL_TEST, VerboseRunShowsTheWholeGraphPassLinesTheSameForAnyThreadCap) {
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

class KOVA_CRG_DUMP_TEST : public KOVA_CRG_TOOL_TEST {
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

TEST_F(KOVA_CRG_DUMP_TEST, SymlinksAreFollowedAndSpecialFilesWrittenInPlace) {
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

TEST_F(KOVA_CRG_DUMP_TEST, AReplacedFileKeepsItsPermissionBits) {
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

TEST_F(KOVA_CRG_DUMP_TEST, FilesBesideTheDumpAreLeftAlone) {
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

TEST_F(KOVA_CRG_DUMP_TEST, TargetsThatMustNotBeWrittenAreRefusedBeforeTheRun) {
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

TEST_F(KOVA_CRG_DUMP_TEST, AWriteThatFailsAfterTheRunExitsOne) {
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

TEST_F(KOVA_CRG_DUMP_TEST, ASignalEndingTheRunRemovesTheTemporaryFile) {
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE}) {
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

TEST_F(KOVA_CRG_TOOL_TEST, MemoryEstimateBoundsThePeakOfRuns) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    for (KOVA_CRG_TOOL::GRID_SIZE grid :
         {KOVA_CRG_TOOL::GRID_SIZE{1, 1}, {4000, 1}, {1, 4000}, {200, 100}}) {
        const std::string text = KOVA_CRG_TOOL::format_grid(grid.columns, grid.rows);
        SCOPED_TRACE(text);
        const pid_t pid = start({"run", "--grid", text});
        ASSERT_GT(pid, 0);
        int status = 0;
        struct rusage usage;
        ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(m_dir / "stderr");
        EXPECT_LE(uint64_t(usage.ru_maxrss) * 1024, KOVA_CRG_TOOL::estimated_run_bytes(grid));
    }
}

TEST_F(KOVA_CRG_TOOL_TEST, GridLargerThanTheMemoryIsRefusedUnlessForced) {
#ifdef KOVA_CRG_SANITIZED
    GTEST_SKIP() << "a sanitized build's memory is not that of a run";
#endif
    const KOVA_CRG_TOOL::GRID_SIZE largest{KOVA_GENERATOR_MAX_GRID, KOVA_GENERATOR_MAX_GRID};
    if (KOVA_CRG_TOOL::estimated_run_bytes(largest) <= KOVA_CRG_TOOL::physical_memory_bytes())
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

TEST_F(KOVA_CRG_TOOL_TEST, CatalogueIsReportedAndBlocksAreDumped) {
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

// The VPR graphs of ../shared/data (beside the project), as CI has them.
std::string vpr_data(const std::string& name) {
    return std::string(KOVA_SOURCE_DIR) + "/../shared/data/" + name;
}

// Real VPR graphs: imported, augmented without assertion, and every wire gets VPR's own xlow,
// ylow (+ 1 for H wires) and span; the mismatch list holds only its header. The checks of the
// finished graph pass, except that k6's length-4 vertical wires (device element V4, a scheme-4
// wire to the check) have none of the redundant fan-outs it asks for: every rr edge is real.
TEST_F(KOVA_CRG_TOOL_TEST, VprGraphsMatchVprOnEveryWire) {
    const struct {
        const char* file;
        const char* wires;
        const char* wire_types;
        bool scheme4;
    } graphs[] = {
        {"z1000/z1000_rr_graph.xml.gz", "64800", "4: H1 left H1 right V1 down V1 up", false},
        {"vpr/k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz", "19948",
         "4: H4 left H4 right V4 down V4 up", true},
        {"vpr/k4_N4_90nm_f20_rr_graph.xml.gz", "68400", "4: H1 left H1 right V1 down V1 up",
         false},
    };
    for (const auto& g : graphs) {
        SCOPED_TRACE(g.file);
        if (!fs::exists(vpr_data(g.file)))
            GTEST_SKIP() << vpr_data(g.file) << " is missing";
        RESULT r = run("run --vpr-rr-graph " + quote(vpr_data(g.file)) +
                       " --vpr-mismatches mismatches.csv");
        ASSERT_EQ(r.status, g.scheme4 ? 1 : 0) << r.err;
        const std::string checks = r.out.substr(r.out.find("\nchecks\n"));
        for (const char* check : {"device elements", "HIPI device elements",
                                  "mux-path definitions", "wires in placed sectors",
                                  "legacy index values"})
            EXPECT_EQ(value_of(checks, check), "passed") << check;
        EXPECT_EQ(value_of(checks, "scheme-4 redundant fan-outs"),
                  g.scheme4 ? "FAILED" : "passed");
        if (!g.scheme4) {
            EXPECT_EQ(r.err, "");
        }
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
TEST_F(KOVA_CRG_TOOL_TEST, VprGraphConvertsToAnEquivalentDescription) {
    const std::string graph =
        vpr_data("vpr/k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz");
    if (!fs::exists(graph))
        GTEST_SKIP() << graph << " is missing";
    // The run ends with status 1 for the scheme-4 check (see above), after the dump.
    RESULT direct = run("run --vpr-rr-graph " + quote(graph) + " --dump-nodes direct.csv");
    ASSERT_EQ(direct.status, 1) << direct.err;
    EXPECT_EQ(value_of(direct.out, "left out: SOURCE nodes"), "6642");
    EXPECT_EQ(value_of(direct.out, "left out: SINK nodes"), "3303");
    EXPECT_EQ(value_of(direct.out, "left out: edges of SOURCE and SINK nodes"), "19071");
    EXPECT_EQ(value_of(direct.out, "graph nodes"), "39019");
    RESULT convert = run("convert --vpr-rr-graph " + quote(graph) + " -o k6.json");
    ASSERT_EQ(convert.status, 0) << convert.err;
    RESULT described = run("run --device k6.json --dump-nodes described.csv");
    ASSERT_EQ(described.status, 1) << described.err;
    EXPECT_EQ(described.err, direct.err);
    const std::string a = read_text(m_dir / "direct.csv");
    EXPECT_GT(a.size(), 1000000u);
    EXPECT_TRUE(a == read_text(m_dir / "described.csv"));
}

// A bad graph exits 2 with one message naming the file, the line and the problem; a missing
// file and misused options likewise.
TEST_F(KOVA_CRG_TOOL_TEST, BadVprGraphsExitTwo) {
    write("html.xml", "<?xml version=\"1.0\"?>\n<html/>\n");
    write("broken.xml", "<rr_graph>\n<grid>\n</rr_graph>\n");
    const std::string z1000 = vpr_data("z1000/z1000_rr_graph.xml.gz");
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
        {"run --vpr-rr-graph " + z1000 + " --max-instances 5",
         "kova-crg: " + z1000 + ": the hierarchy under top module top of view type 4 unfolds "
         "into 401 instances, more than the limit of 5\n"},
        {"convert --vpr-rr-graph " + z1000 + " -o out.json --max-instances 5",
         "kova-crg: " + z1000 + ": the hierarchy under top module top of view type 4 unfolds "
         "into 401 instances, more than the limit of 5\n"},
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

// A wire that drives nothing where it ends cannot get VPR's span: the report counts it and the
// mismatch list gives both values.
TEST_F(KOVA_CRG_TOOL_TEST, AWireThatDisagreesWithVprIsListed) {
    std::string grid;
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            grid += "<grid_loc x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
                    "\" block_type_id=\"0\"/>\n";
    write("lone.xml",
          "<rr_graph>\n<segments><segment id=\"0\" length=\"1\" name=\"L1\"/></segments>\n"
          "<block_types><block_type id=\"0\" name=\"clb\"/></block_types>\n<grid>\n" +
              grid +
              "</grid>\n<rr_nodes>\n"
              "<node id=\"0\" type=\"CHANX\" direction=\"INC_DIR\"><loc xlow=\"1\" ylow=\"0\" "
              "xhigh=\"1\" yhigh=\"0\" ptc=\"0\"/><segment segment_id=\"0\"/></node>\n"
              "<node id=\"1\" type=\"CHANY\" direction=\"INC_DIR\"><loc xlow=\"1\" ylow=\"1\" "
              "xhigh=\"1\" yhigh=\"1\" ptc=\"0\"/><segment segment_id=\"0\"/></node>\n"
              "</rr_nodes>\n<rr_edges>\n<edge src_node=\"1\" sink_node=\"0\"/>\n</rr_edges>\n"
              "</rr_graph>\n");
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

// The lines of `err` that print the message of `code`, whatever its arguments.
size_t lines_with_code(const std::string& err, const std::string& code) {
    std::string pattern = "Error: ";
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

TEST_F(KOVA_CRG_TOOL_TEST, ChecksPassOnTheDefaultDeviceAndReportEveryPlantedFault) {
    RESULT clean = run("run");
    ASSERT_EQ(clean.status, 0) << clean.err;
    for (const char* check : {"device elements", "HIPI device elements", "mux-path definitions",
                              "wires in placed sectors", "scheme-4 redundant fan-outs",
                              "legacy index values"})
        EXPECT_EQ(value_of(clean.out.substr(clean.out.find("\nchecks\n")), check), "passed")
            << check;
    EXPECT_EQ(count_of(clean.err, "Error: "), 0u) << clean.err;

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
    size_t expected = 0;
    for (const CASE& c : cases) {
        EXPECT_EQ(lines_with_code(faults.err, c.code), c.times) << c.code << "\n" << faults.err;
        expected += c.times;
    }
    EXPECT_EQ(count_of(faults.err, "Error: "), expected) << faults.err;
    EXPECT_NE(faults.err.find(" has legacy i index -32768"), std::string::npos) << faults.err;
    for (const char* check : {"device elements", "HIPI device elements", "mux-path definitions",
                              "wires in placed sectors", "scheme-4 redundant fan-outs",
                              "legacy index values"})
        EXPECT_EQ(value_of(faults.out.substr(faults.out.find("\nchecks\n")), check), "FAILED")
            << check;
    // The walk of the finished graph reads the same values at any thread cap.
    RESULT one = run("run --inject-faults --threads 1");
    EXPECT_EQ(value_of(one.out, "X checksum:"), value_of(faults.out, "X checksum:"));
    EXPECT_EQ(value_of(one.out, "Z checksum:"), value_of(faults.out, "Z checksum:"));
    EXPECT_EQ(one.err, faults.err);

    expect_one_message(run("run --inject-faults --device x.json"), "faults need a generated device");
}

TEST_F(KOVA_CRG_TOOL_TEST, EdgeInformationIsReportedAndDumped) {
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

// The whole run on the default device with every kind of planted fault: the report, the
// violations, the checksums of the finished graph and the node and block dumps are those of one
// thread for any thread cap (only timings and the thread count may differ).
TEST_F(KOVA_CRG_TOOL_TEST, WholeRunIsThatOfOneThreadForAnyThreadCap) {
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
