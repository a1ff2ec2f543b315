// End-to-end tests of the kova-crg program: the built binary is run as a child process and
// its exit status, stdout and stderr are checked.
#include "devices/kova_device_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

    // Runs the program with stdin from /dev/null and stdout and stderr to files.
    RESULT run(const std::string& args) {
        const fs::path out = m_dir / "stdout", err = m_dir / "stderr";
        std::string cmd = quote(KOVA_CRG_BINARY) + " " + args + " </dev/null >" +
                          quote(out.string()) + " 2>" + quote(err.string());
        int raw = std::system(cmd.c_str());
        RESULT r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }

    fs::path m_dir;
};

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
    for (const char* option : {"--device", "--grid", "--threads"})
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
        {"run --threads 0", "--threads"},
        {"run --threads -2", "--threads"},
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
    RESULT r = run("run --device " + quote(file.string()));
    EXPECT_EQ(r.status, 3) << r.err;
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
    ASSERT_EQ(r.status, 0) << r.err;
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

} // namespace

#endif // KOVA_CRG_BINARY
