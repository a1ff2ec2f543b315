// The JSON device-description reader: the documented example, bad descriptions and robustness.
#include "devices/json/kova_device_json.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_test_failure.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <sys/stat.h>

namespace {

using JSON = nlohmann::json;

// The ```json block under "## Example" of the format document.
std::string documented_example() {
    // KOVA_SOURCE_DIR has to be a string literal naming the source tree. If the document cannot be
    // opened, doc stays empty, the searches below find nothing and the function returns an empty
    // string.
    std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/docs/device-format.md");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    // The leading newline ties the match to the start of a line, so a deeper heading such as "###
    // Example" or a mention within a sentence does not count.
    size_t section = doc.find("\n## Example");
    // When the heading is missing, section is npos, and a search starting there gives npos again
    // instead of picking up a block from elsewhere in the document.
    size_t begin = doc.find("```json\n", section);
    // The opening fence with its newline is 8 characters long, so the search for the closing fence
    // starts at the first character of the JSON. If begin is npos, begin + 8 wraps round to 7,
    // which is harmless because the result is dropped by the check below.
    size_t end = doc.find("\n```", begin + 8);
    if (section == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return "";
    // With begin at 100 and end at 150 this returns the 42 characters from 108 on. The newline
    // before the closing fence is left out.
    return doc.substr(begin + 8, end - begin - 8);
}

// The refusal of a description given as text.
std::string error_of(const std::string& text, const std::string& source) {
    // The helper returns the message of the error it caught, so callers can compare text. The
    // device that a successful read would return is dropped inside the lambda.
    return kova_test::expect_device_error([&] { kova_read_device_text(text, source); });
}

// Scans the instances of the whole database, whatever module holds them, and returns the first
// match or null. It suits only descriptions in which the name asked for is used once, as lab_0,
// lab_1 and imux are in the example.
const KOVA_INSTANCE* instance_named(const KOVA_DB& db, const std::string& name) {
    for (size_t k = 0; k < db.get_num_instances(); ++k)
        if (db.get_instance(static_cast<uint32_t>(k))->get_name() == name)
            return db.get_instance(static_cast<uint32_t>(k));
    return nullptr;
}

// Reads the example of the format document and follows each section of it into the built objects.
// The numbers and names expected here are those of the document, so an edit to the example has to
// be matched in this test and in the later ones that patch it by index.
TEST(DeviceJson, DocumentedExampleBuildsTheDevice) {
    const std::string text = documented_example();
    // Stops here when the example could not be extracted. Otherwise the reader would report a
    // parse error for empty text, which hides the real cause.
    ASSERT_FALSE(text.empty());
    // dev holds both the database and the graph, so the reference db and the pointers obtained
    // through it may be used only while dev lives.
    KOVA_DEVICE dev = kova_read_device_text(text, "device-format.md");
    const KOVA_DB& db = *dev.db;

    EXPECT_EQ(db.get_num_modules(), 5u);
    // Instances are counted as they are written in the modules, not as they unfold: lab_0, lab_1
    // and imux make three, although imux is reached through both labs.
    EXPECT_EQ(db.get_num_instances(), 3u);
    EXPECT_EQ(db.get_num_ports(), 9u);
    EXPECT_EQ(db.get_num_nets(), 3u);
    EXPECT_EQ(db.get_legacy_api()->get_nx(KOVA_ORIENTATION::N), 3);
    EXPECT_EQ(db.get_legacy_api()->get_ny(KOVA_ORIENTATION::N), 1);

    // Modules by name and view, equivalence and the IP-root trait.
    KOVA_MODULE* top = db.get_top_module(KOVA_VIEW_TYPE::NETLIST);
    // Pointers are checked with ASSERT throughout, because the next line dereferences them and an
    // EXPECT would carry on into a null pointer.
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->get_name(), "TOP");
    KOVA_MODULE* lab0 = db.find_module("LAB", 0);
    KOVA_MODULE* lab2 = db.find_module("LAB", 2);
    ASSERT_TRUE(lab0 && lab2);
    // Equivalence is asked for by view type: the LAB of view 0 leads to the very object that
    // find_module returned for view 2, not to a lookalike.
    EXPECT_EQ(lab0->get_unique_equivalent_module(2), lab2);
    EXPECT_TRUE(lab0->has_trait(KOVA_MODULE::TRAIT_IP_ROOT));

    // Traits: declared default, instance value, module value, inst-port value.
    const KOVA_INSTANCE* lab_0 = instance_named(db, "lab_0");
    const KOVA_INSTANCE* lab_1 = instance_named(db, "lab_1");
    const KOVA_INSTANCE* imux = instance_named(db, "imux");
    ASSERT_TRUE(lab_0 && lab_1 && imux);
    // A trait is looked up by name once and the handle is then used on several modules. The search
    // belongs to the owner's class, which is why ELEMENT_TYPE is searched for separately on
    // modules and on inst ports below.
    auto* zoffset = KOVA_MODULE::find_int_trait(&db, "ZOFFSET");
    ASSERT_NE(zoffset, nullptr);
    // LAB@2 reads 2 while LAB@0 reads 0 through the same handle, so a value set on one view does
    // not spread to its equivalent view.
    EXPECT_EQ(lab2->get_value(zoffset), 2);
    EXPECT_EQ(lab0->get_value(zoffset), 0);
    EXPECT_EQ(lab0->get_value(KOVA_MODULE::find_string_trait(&db, "ELEMENT_TYPE")), "LAB");
    EXPECT_EQ(imux->get_inst_port_by_index(2)->get_value(
                  KOVA_INST_PORT::find_string_trait(&db, "ELEMENT_TYPE")),
              "LAB_IN");
    EXPECT_EQ(lab_1->get_orientation(), KOVA_ORIENTATION::FN);
    EXPECT_EQ(lab_1->get_blc_logical_location().x, 1);

    // Nets across the hierarchy.
    KOVA_NET* link = lab_0->get_inst_port_by_index(1)->get_net();
    // Both ends are compared by pointer. That shows that port 1 of lab_0 and port 0 of lab_1 share
    // one net object, where equal names alone could come from two nets.
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->get_name(), "link");
    EXPECT_EQ(lab_1->get_inst_port_by_index(0)->get_net(), link);

    // Legacy attributes and placement status of unfolded instances.
    KOVA_UNFOLDED_INSTANCE u0 = db.intern_path({lab_0});
    KOVA_UNFOLDED_INSTANCE u1 = db.intern_path({lab_1});
    const auto* a1 = db.get_legacy_api()->get_attributes(u1);
    // Attributes are optional for an unfolded instance, and null stands for none, so this has to
    // hold before the fields are read.
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(a1->get_bcol(), 1);
    EXPECT_TRUE(a1->is_spare_row());
    // The two labs expect different values, 1 and 0, so a status stored per module instead of per
    // path would show up here.
    EXPECT_EQ(u0.get_placement_status(), 1);
    EXPECT_EQ(u1.get_placement_status(), 0);

    // Routing primitive: the wire type holds on the equivalent view's port too.
    const KOVA_ROUTING_PRIMITIVE* prim = db.get_routing_template_graph()->find_routing_primitive();
    ASSERT_NE(prim, nullptr);
    // The port is taken from LAB@0 on purpose, while the primitive has view type 2 as its rank
    // below shows. The lookup succeeds only if the reader carried the wire type over to the
    // equivalent port.
    const KOVA_WIRE_TYPE* wt = prim->find_wire_type(lab0->find_port("O"));
    ASSERT_NE(wt, nullptr);
    EXPECT_EQ(wt->get_type(), "H1");
    EXPECT_EQ(wt->get_direction(), KOVA_DIRECTION_RIGHT);
    // A port without a wire type gives null, which also shows that the type of O was not applied
    // to the whole module.
    EXPECT_EQ(prim->find_wire_type(lab0->find_port("I")), nullptr);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in {2, 0} would otherwise split the macro's arguments.
    EXPECT_EQ(prim->get_view_type_rank(), (KOVA_VIEW_TYPE_RANK{2, 0}));
    ASSERT_EQ(prim->iter_routing_muxes().size(), 1u);
    EXPECT_EQ(prim->iter_routing_muxes()[0]->iter_routing_arcs().size(), 2u);

    // Builder graph: nodes in order, named through the equivalent view, edges and their kind.
    const KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
    // Nodes 0 to 3 are indexed below, hence ASSERT for the count.
    ASSERT_EQ(g.get_num_nodes(), 4u);
    EXPECT_EQ(g.get_num_edges(), 3u);
    EXPECT_EQ(g.get_node(0)->get_name(), "lab_0:O");
    // A node's name is the instance path joined with slashes, then a colon and the port name.
    EXPECT_EQ(g.get_node(2)->get_name(), "lab_1/imux:A");
    EXPECT_TRUE(g.get_node(3)->is_boundary());
    EXPECT_FALSE(g.get_node(2)->is_boundary());
    auto fanout = g.get_node(0)->iter_all_fanout();
    // std::distance works on copies of the iterators, so fanout.begin() can still be read
    // afterwards. A count of exactly one makes that dereference valid.
    ASSERT_EQ(std::distance(fanout.begin(), fanout.end()), 1);
    EXPECT_EQ(*fanout.begin(), g.get_node(1));
    EXPECT_TRUE(fanout.begin().is_real());
    // Node 2 has one edge in the total count and none in the count of real edges, so this edge is
    // of the other kind, unlike the one from node 0 to node 1.
    EXPECT_EQ(g.get_node(2)->get_num_edges(), 1u);
    EXPECT_EQ(g.get_node(2)->get_num_real_edges(), 0u);
}

// The documented device is augmented in full: nodes get the location, length and z the format
// document tells.
TEST(DeviceJson, DocumentedExampleIsAugmented) {
    // The test reads its own device because the augmentation writes its results into the graph.
    KOVA_DEVICE dev = kova_read_device_text(documented_example(), "device-format.md");
    // The values below are expected of a device that is really augmented, so the example's 3 by 1
    // grid must not be taken for a degenerate one.
    ASSERT_FALSE(KOVA_CRG_GRAPH_AUGMENTOR::is_degenerate_device(dev.db.get()));
    std::vector<int32_t> types;
    // Declared before the call, so that the capture is in place while the augmentation runs and
    // stays there until the test ends.
    KOVA_REPORT_CAPTURE quiet; // the warning about the missing sector
    // Besides changing the nodes, the call fills types with one entry per node, in node order,
    // which the checks at the end rely on.
    KOVA_CRG_GRAPH_AUGMENTOR::augment_graph(dev.db.get(), dev.graph.get(), 1, true, true, true,
                                            &types);
    const KOVA_ROUTING_BUILDER_GRAPH& g = *dev.graph;
    // The rows for lab_1 expect xlow 2 although its bcol is 1, so a node's location is not simply
    // the attribute as written. For the mux, z is 3: the block's ZOFFSET of 2 plus a location z of
    // 1.
    const struct {
        uint32_t node;
        uint16_t xlow, ylow, length, z;
    } cases[] = {
        {0, 1, 0, 1, 0}, // lab_0:O, H1 to the right
        {1, 2, 0, 0, 2}, // lab_1:I: the block's ZOFFSET
        {2, 2, 0, 0, 3}, // lab_1/imux:A: ZOFFSET and the mux's location z
    };
    for (const auto& c : cases) {
        const KOVA_ROUTING_BUILDER_NODE* n = g.get_node(c.node);
        // The values are compared in a loop, so the node name is what tells a reader of the
        // failure output which row went wrong.
        SCOPED_TRACE(n->get_name());
        EXPECT_EQ(n->get_legacy_xlow(), c.xlow);
        EXPECT_EQ(n->get_legacy_ylow(), c.ylow);
        EXPECT_EQ(n->get_legacy_length(), c.length);
        EXPECT_EQ(n->get_legacy_z(), c.z);
    }
    EXPECT_EQ(g.get_node(0)->get_legacy_i(), 0) << "the port's fixed re-index";
    // types[3] is read next, so a shorter vector has to stop the test.
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[3], KOVA_CRG_GRAPH_AUGMENTOR::NODE_TYPE_BOUNDARY);
    // Asks only that the wire got some class. The exact type is left open, unlike the boundary
    // node's.
    EXPECT_NE(types[0], KOVA_CRG_GRAPH_AUGMENTOR::NODE_TYPE_UNCLASSIFIED);
}

// The spellings of a reference that must name the same thing.
TEST(DeviceJson, ReferenceFormsAgree) {
    JSON base = JSON::parse(documented_example());
    // The path is given as one string with slashes, as an array of names, and as an array whose
    // second step is a pair of module view and instance name. The middle row also gives the port
    // by index, 0 standing for A.
    const std::vector<std::pair<JSON, JSON>> spellings = {
        {"lab_1/imux", "A"},
        {JSON::array({"lab_1", "imux"}), 0},
        {JSON::array({"lab_1", JSON::array({"LAB@2", "imux"})}), "A"},
    };
    for (const auto& [path, port] : spellings) {
        // Each round changes a fresh copy, so one spelling cannot leave traces in the next.
        JSON doc = base;
        doc["graph"]["nodes"][2]["path"] = path;
        doc["graph"]["nodes"][2]["port"] = port;
        doc["modules"][3]["name"] = "IMUX"; // "IMUX" without a view: the only module of that name
        KOVA_DEVICE dev = kova_read_device_json(doc, "ex.json");
        // The node's name is built from what the reference resolved to, not from its spelling, so
        // the three rows must give the same text. The dumped path in the output tells which
        // spelling failed.
        EXPECT_EQ(dev.graph->get_node(2)->get_name(), "lab_1/imux:A") << path.dump();
    }
    // A view that does not hold the instance is refused, not searched further.
    JSON doc = base;
    // The instance imux exists in LAB@2 but not in LAB@0. In the expected path /path/1/1, the
    // first 1 is the second step of the path and the second 1 is the instance name within that
    // step's pair.
    doc["graph"]["nodes"][2]["path"] = JSON::array({"lab_1", JSON::array({"LAB@0", "imux"})});
    EXPECT_EQ(kova_test::expect_device_error([&] { kova_read_device_json(doc, "ex.json"); }),
              "ex.json: /graph/nodes/2/path/1/1: no instance \"imux\" in a view of "
              "the master of lab_1 (LAB@0)");
}

// A small valid device that the cases below break one way each.
const char* const BASE = R"({
  "format": "kova-device", "version": 1,
  "grid": {"nx": 1, "ny": 1},
  "modules": [
    {"name": "TOP", "view": 0, "top": true,
     "instances": [{"name": "blk", "master": "BLK@2"}],
     "nets": [{"name": "n", "inst_ports": [["blk", "O"]]}]},
    {"name": "BLK", "view": 2,
     "ports": [{"name": "I", "direction": "input"}, {"name": "O", "direction": "output"}]},
    {"name": "BLK", "view": 0, "equivalent": ["BLK@2"],
     "ports": [{"name": "I", "direction": "input"}, {"name": "O", "direction": "output"}]}
  ],
  "unfolded_instances": [{"path": "blk", "attributes": {"bcol": 0, "brow": 0}}],
  "routing": {
    "wire_types": [{"type": "H1", "length": 1, "direction": "right", "ports": [["BLK@2", "O"]]}],
    "muxes": [{"module": "BLK@2", "arcs": [["I", "O"]]}]
  },
  "graph": {"nodes": [{"id": "o", "path": "blk", "port": "O"}, {"id": "i", "path": "blk", "port": "I"}],
            "edges": [["o", "i"]]}
})";

// One way to break a description, and what the refusal must say. The later test of augmented
// devices uses the same type, but there the patch applies to the documented example. Rows leave
// out raw when they hold a patch, and a path of "/" means the root of the document.
struct BAD_CASE {
    const char* name;
    const char* patch; // a JSON patch of BASE, or with `raw` the whole text
    const char* path;  // the JSON path the message must name
    // Only a part of the message, found anywhere after the path, so the rest of the wording may
    // change without touching the table.
    const char* phrase;
    bool raw = false;
};

TEST(DeviceJson, BadDescriptionsNameThePathAndTheProblem) {
    // BASE has to be accepted as it stands. Otherwise a case could be refused for a fault of BASE
    // instead of the one its patch brings in.
    ASSERT_NO_THROW(kova_read_device_text(BASE, "base.json"));
    // In the malformed case, character 75 is the closing brace standing where the value of view
    // belongs. BASE has three modules, so one appended with "/-" is reported as /modules/3. The
    // inst port put on two nets is written as index 1 the second time and as "O" the first, so the
    // check has to compare resolved ports. The instance cycle runs through a view: BLK@2 holds
    // BLK@0, which is declared equivalent to BLK@2.
    const BAD_CASE cases[] = {
        // Malformed JSON and the format header.
        {"malformed",
         R"({"format": "kova-device", "version": 1, "modules": [{"name": "A", "view": }]})",
         "/modules/0/view", "parse error at line 1, column 75", true},
        {"truncated", R"({"format": "kova-device", "version": 1, "modules": [)", "/modules/0",
         "unexpected end of input", true},
        {"duplicate key", R"({"format": "kova-device", "version": 1, "version": 1})", "/version",
         "duplicate key \"version\"", true},
        {"not an object", "[1]", "/", "expected an object, got an array", true},
        {"not a device", R"([{"op": "replace", "path": "/format", "value": "other"}])", "/format",
         "not a device description"},
        {"no version", R"([{"op": "remove", "path": "/version"}])", "/",
         "missing required key \"version\""},
        {"bad version", R"([{"op": "replace", "path": "/version", "value": 2}])", "/version",
         "unsupported format version 2 (this reader reads version 1)"},
        {"version as string", R"([{"op": "replace", "path": "/version", "value": "1"}])",
         "/version", "unsupported format version \"1\""},
        // Keys and types.
        {"unknown key", R"([{"op": "add", "path": "/modul", "value": []}])", "/modul",
         "unknown key \"modul\" (allowed: format, version,"},
        {"unknown nested key",
         R"([{"op": "add", "path": "/modules/1/ports/0/dir", "value": "input"}])",
         "/modules/1/ports/0/dir", "unknown key \"dir\""},
        {"missing key", R"([{"op": "remove", "path": "/modules/1/ports/0/direction"}])",
         "/modules/1/ports/0", "missing required key \"direction\""},
        {"wrong type", R"([{"op": "replace", "path": "/modules/1/view", "value": "2"}])",
         "/modules/1/view", "expected an integer, got \"2\""},
        {"not an integer",
         R"([{"op": "add", "path": "/modules/0/instances/0/location", "value": [0, 1.5, 0]}])",
         "/modules/0/instances/0/location/1", "expected an integer, got 1.5"},
        {"bad enum",
         R"([{"op": "replace", "path": "/modules/1/ports/0/direction", "value": "sideways"}])",
         "/modules/1/ports/0/direction", "expected one of input, output, bidir, got \"sideways\""},
        {"bool trait on a port",
         R"([{"op": "add", "path": "/modules/1/ports/0/traits", "value": {"F": true}}])",
         "/modules/1/ports/0/traits/F", "bool trait values can only be set on modules"},
        // References.
        {"unknown module",
         R"([{"op": "replace", "path": "/modules/0/instances/0/master", "value": "NOPE"}])",
         "/modules/0/instances/0/master", "unknown module \"NOPE\""},
        {"unknown view",
         R"([{"op": "replace", "path": "/modules/0/instances/0/master", "value": "BLK@3"}])",
         "/modules/0/instances/0/master", "unknown module \"BLK@3\" (module BLK has views 2, 0)"},
        {"ambiguous module",
         R"([{"op": "replace", "path": "/modules/0/instances/0/master", "value": "BLK"}])",
         "/modules/0/instances/0/master", "is ambiguous"},
        {"dangling instance",
         R"([{"op": "replace", "path": "/modules/0/nets/0/inst_ports/0/0", "value": "ghost"}])",
         "/modules/0/nets/0/inst_ports/0/0", "unknown instance \"ghost\" in module TOP@0"},
        {"unknown port",
         R"([{"op": "replace", "path": "/routing/wire_types/0/ports/0/1", "value": "Q"}])",
         "/routing/wire_types/0/ports/0/1", "unknown port \"Q\" of module BLK@2"},
        {"port index out of range",
         R"([{"op": "replace", "path": "/modules/0/nets/0/inst_ports/0/1", "value": 7}])",
         "/modules/0/nets/0/inst_ports/0/1",
         "port index 7 is out of range (module BLK@2 has 2 ports)"},
        {"path not in hierarchy",
         R"([{"op": "replace", "path": "/unfolded_instances/0/path", "value": "blk/x"}])",
         "/unfolded_instances/0/path", "no instance \"x\" in a view of the master of blk"},
        {"unknown node id", R"([{"op": "replace", "path": "/graph/edges/0/1", "value": "zz"}])",
         "/graph/edges/0/1", "unknown node id \"zz\""},
        {"node index out of range",
         R"([{"op": "replace", "path": "/graph/edges/0/1", "value": 5}])", "/graph/edges/0/1",
         "node index 5 is out of range (2 nodes)"},
        // Duplicate names.
        {"duplicate module",
         R"([{"op": "add", "path": "/modules/-", "value": {"name": "BLK", "view": 2}}])",
         "/modules/3/name", "duplicate module BLK@2 (first defined at /modules/1)"},
        {"duplicate port",
         R"([{"op": "replace", "path": "/modules/1/ports/1/name", "value": "I"}])",
         "/modules/1/ports/1/name", "duplicate port \"I\" in module BLK@2"},
        {"duplicate instance",
         R"([{"op": "add", "path": "/modules/0/instances/-", "value": {"name": "blk", "master": "BLK@2"}}])",
         "/modules/0/instances/1/name", "duplicate instance \"blk\""},
        {"duplicate node id", R"([{"op": "replace", "path": "/graph/nodes/1/id", "value": "o"}])",
         "/graph/nodes/1/id", "duplicate node id \"o\""},
        {"inst port on two nets",
         R"([{"op": "add", "path": "/modules/0/nets/-", "value": {"name": "m", "inst_ports": [["blk", 1]]}}])",
         "/modules/0/nets/1/inst_ports/0", "is already on the net at /modules/0/nets/0"},
        // Numbers out of range.
        {"view type", R"([{"op": "replace", "path": "/modules/1/view", "value": 32}])",
         "/modules/1/view", "value 32 is out of range 0..31"},
        {"grid", R"([{"op": "replace", "path": "/grid/nx", "value": 70000}])", "/grid/nx",
         "value 70000 is out of range 0..65535"},
        {"orientation",
         R"([{"op": "add", "path": "/modules/0/instances/0/orientation", "value": 8}])",
         "/modules/0/instances/0/orientation", "out of range 0..7"},
        {"hipi type", R"([{"op": "add", "path": "/routing/wire_types/0/hipi_type", "value": 4}])",
         "/routing/wire_types/0/hipi_type", "out of range 0..3"},
        {"negative placement",
         R"([{"op": "add", "path": "/unfolded_instances/0/placement_status", "value": -1}])",
         "/unfolded_instances/0/placement_status", "out of range 0..255"},
        // Errors found by the builder carry the element's path.
        {"second top", R"([{"op": "add", "path": "/modules/2/top", "value": true}])",
         "/modules/2/top", "already has the top module TOP"},
        {"trait type clash",
         R"([{"op": "add", "path": "/trait_declarations", "value": [{"owner": "instance", "name": "Z", "type": "int"}]},
             {"op": "add", "path": "/modules/0/instances/0/traits", "value": {"Z": "x"}}])",
         "/modules/0/instances/0/traits/Z", "not a string trait"},
        {"wire type twice",
         R"([{"op": "add", "path": "/routing/wire_types/-", "value": {"type": "V1", "length": 1, "direction": "up", "ports": [["BLK@2", "O"]]}}])",
         "/routing/wire_types/1/ports/0", "already has a wire type"},
        {"instance cycle",
         R"([{"op": "add", "path": "/modules/1/instances", "value": [{"name": "self", "master": "BLK@0"}]}])",
         "/modules", "instantiates itself"},
    };
    for (const BAD_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw text is needed for what a parsed JSON value cannot hold, such as broken syntax or a
        // repeated key. The other rows patch a newly parsed BASE, so they do not build on each
        // other. A patch that replaces or removes a missing place throws, so a wrong pointer in
        // the table does not go unnoticed.
        std::string text = c.raw ? c.patch : JSON::parse(BASE).patch(JSON::parse(c.patch)).dump();
        std::string msg = error_of(text, "bad.json");
        // rfind with position 0 tests for a prefix. The colon after the path makes the match
        // exact: a message for /modules/1/view cannot satisfy a row that expects /modules/1.
        EXPECT_EQ(msg.rfind(std::string("bad.json: ") + c.path + ": ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.phrase), std::string::npos) << msg;
    }
}

TEST(DeviceJson, FilesAreNamedInErrors) {
    // The name is meant to match no file, so this test relies on nothing else creating it in the
    // temporary directory.
    std::string missing = ::testing::TempDir() + "kova_no_such_device.json";
    const std::string missing_error =
        kova_test::expect_device_error([&] { kova_read_device_file(missing); });
    EXPECT_EQ(missing_error.rfind(missing + ": cannot open", 0), 0u) << missing_error;
    std::string dir = std::string(KOVA_SOURCE_DIR) + "/docs";
    // Empty text has no element to point at, so the error carries the root path "/" and the first
    // position of the input.
    EXPECT_EQ(error_of("", "x").rfind("x: /: parse error at line 1, column 1", 0), 0u);
    // A directory can be opened on some systems and fails only on reading, so the message has to
    // say what the path is instead of reporting empty or broken JSON.
    kova_test::expect_device_error([&] { kova_read_device_file(dir); }, dir + ": is a directory");
    std::string file = ::testing::TempDir() + "kova_device_json_test.json";
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the reader opens it.
    std::ofstream(file) << R"({"format": "kova-device", "version": 1, "grid": {"nx": 3}})";
    EXPECT_EQ(kova_test::expect_device_error([&] { kova_read_device_file(file); }),
              file + ": /grid: missing required key \"ny\"");
    // The checks before this are EXPECT, so the file is removed even when one of them fails.
    std::remove(file.c_str());
}

// A JSON string may hold control characters, NUL included: where a key or a name reaches an
// error message they are escaped, and the message keeps everything after them.
TEST(DeviceJson, ControlCharactersInKeysAndNamesAreEscapedInErrors) {
    // Left without its closing brace, which each case adds after its own keys.
    const std::string head = R"({"format": "kova-device", "version": 1, )";
    const std::pair<std::string, std::string> cases[] = {
        // A key in the path and in the reader's own text.
        {head + R"("a\u0000b": 1})", R"(x.json: /a\u0000b: unknown key "a\u0000b" (allowed: )"},
        // A name in a message of the builder.
        {head + R"("modules": [{"name": "T\nP", "view": 0, "top": true},)" +
             R"({"name": "U", "view": 0, "top": true}]})",
         R"(x.json: /modules/1/top: module U: view type 0 already has the top module T\nP)"},
        {head + R"("grid": {"nx": 1, "n\ty\r\u001f": 1}})", R"(x.json: /grid/n\ty\r\u001f: )"},
    };
    for (const auto& [text, start] : cases) {
        SCOPED_TRACE(text);
        const std::string msg = error_of(text, "x.json");
        // The expected text continues after the escaped NUL, so a message cut off at that
        // character would not match.
        EXPECT_EQ(msg.rfind(start, 0), 0u) << msg;
        // Looks for the real control characters, which would break the message over lines. The
        // escaped forms are ordinary letters and pass.
        EXPECT_EQ(msg.find_first_of("\n\t\r"), std::string::npos) << msg;
    }
}

// No input crashes or lets another exception escape: every truncation of the example, and
// every value of the example replaced by values of other types and ranges.
TEST(DeviceJson, DamagedDescriptionsOnlyRaiseDeviceErrors) {
    const std::string text = documented_example();
    // Prefixes stop before the last closing brace, so the outermost object stays open in each one
    // and a refusal is certain. A prefix that lacked only white space after the brace would be a
    // valid description.
    const size_t last = text.rfind('}');
    ASSERT_NE(last, std::string::npos);
    for (size_t n = 0; n < last; ++n) {
        SCOPED_TRACE("a prefix of " + std::to_string(n) + " characters");
        const std::string what = error_of(text.substr(0, n), "ex.json");
        // ASSERT ends the test at the first bad prefix, since one fault could otherwise be
        // reported for thousands of lengths.
        ASSERT_EQ(what.rfind("ex.json: /", 0), 0u) << what;
    }
    // 100000 open brackets must be stopped by the nesting limit. Recursion to that depth could
    // exhaust the stack, and the message expected below shows that the limit was met before the
    // end of the input.
    const std::string deep = error_of(R"({"format": "kova-device", "version": 1, "modules": )" +
                                          std::string(100000, '['),
                                      "ex.json");
    EXPECT_NE(deep.find("nested more than 64 levels deep"), std::string::npos)
        << deep.substr(0, 200);

    const JSON base = JSON::parse(text);
    // One value for each JSON type, plus numbers at the edges: -1 for unsigned fields, 70000 above
    // the 65535 that the grid accepts, and 4294967296, which is 2^32 and would become 0 if cut to
    // 32 bits.
    const JSON replacements[] = {
        nullptr, true, -1, 0, 70000, 4294967296ll, 2.5, "", "x", JSON::array(), JSON::object()};
    // flatten gives one entry per leaf, keyed by its JSON pointer, for example /grid/nx. Arrays
    // and objects with content are therefore changed through their leaves.
    const JSON flat = base.flatten();
    for (const auto& [pointer, value] : flat.items()) {
        for (const JSON& r : replacements) {
            SCOPED_TRACE(pointer + " = " + r.dump());
            JSON doc = base;
            doc[JSON::json_pointer(pointer)] = r;
            // Accepted, or refused with a device error that names the place.
            const std::optional<std::string> error =
                kova_test::device_error_of([&] { kova_read_device_json(doc, "ex.json"); });
            // No error is a valid outcome too, since some replacements still make a correct
            // description, such as another text in a free name.
            if (error) {
                ASSERT_EQ(error->rfind("ex.json: /", 0), 0u) << *error;
            }
            // Stops after the first combination that recorded a failure, including one recorded
            // inside the helper. With eleven replacements per leaf the output would otherwise be
            // hard to read.
            ASSERT_FALSE(HasFailure());
        }
    }
}

// What the augmentation needs of an augmented device is refused by the reader with its place;
// degenerate devices need none of it, and what only the augmentation can tell is left to it.
TEST(DeviceJson, AugmentedDevicesHaveWhatTheAugmentationReads) {
    const JSON example = JSON::parse(documented_example());
    // The unpatched example must pass, so that each refusal below comes from its patch.
    ASSERT_NO_THROW(kova_read_device_json(example, "ex.json"));
    // Both the declaration and the value on module 2 have to go. With the declaration alone
    // removed, the description is still accepted, as a row of the accepted list shows.
    const char* const no_zoffset =
        R"([{"op": "remove", "path": "/trait_declarations"},
            {"op": "remove", "path": "/modules/2/traits"}])";
    // The rows test limits from just outside: 65535 is refused where 65534 is accepted further
    // down, and with a grid of 3 by 1, column 3 and row 1 are the first ones outside. The last row
    // shows that a degenerate grid lifts the check against the grid but not the range 0..65534.
    const BAD_CASE refused[] = {
        {"no routing section", R"([{"op": "remove", "path": "/routing"}])", "/",
         "missing key \"routing\""},
        {"no ZOFFSET trait", no_zoffset, "/modules/0/instances/0/master",
         "the master LAB@0 has the block view LAB@2, and a block's z offset is the module trait "
         "\"ZOFFSET\""},
        {"ZOFFSET on instances only",
         R"([{"op": "replace", "path": "/trait_declarations/0/owner", "value": "instance"},
             {"op": "remove", "path": "/modules/2/traits"}])",
         "/modules/0/instances/0/master", "it is declared for instances"},
        {"ZOFFSET as a string trait",
         R"([{"op": "replace", "path": "/trait_declarations/0",
              "value": {"owner": "module", "name": "ZOFFSET", "type": "string"}},
             {"op": "remove", "path": "/modules/2/traits"}])",
         "/modules/0/instances/0/master", "module trait \"ZOFFSET\""},
        {"ZOFFSET of 65535",
         R"([{"op": "replace", "path": "/modules/2/traits/ZOFFSET", "value": 65535}])",
         "/modules/2/traits/ZOFFSET", "out of range 0..65534"},
        {"negative ZOFFSET",
         R"([{"op": "add", "path": "/modules/3/traits", "value": {"ZOFFSET": -3}}])",
         "/modules/3/traits/ZOFFSET", "out of range 0..65534"},
        {"negative ZOFFSET default",
         R"([{"op": "replace", "path": "/trait_declarations/0/default", "value": -1}])",
         "/trait_declarations/0/default", "out of range 0..65534"},
        {"BLC re-index of 65535",
         R"([{"op": "replace", "path": "/modules/2/ports/1/blc_re_index", "value": 65535}])",
         "/modules/2/ports/1/blc_re_index", "out of range -2147483648..65534"},
        {"no IP-root module",
         R"([{"op": "remove", "path": "/modules/1/trait_numbers"},
             {"op": "remove", "path": "/modules/2/trait_numbers"}])", "/graph/nodes",
         "the device is augmented and has no IP-root module (trait number 5) other than its "
         "netlist top"},
        {"only the netlist top is an IP root",
         R"([{"op": "remove", "path": "/modules/1/trait_numbers"},
             {"op": "remove", "path": "/modules/2/trait_numbers"},
             {"op": "add", "path": "/modules/0/trait_numbers", "value": [5]}])",
         "/graph/nodes", "no IP-root module"},
        {"ZOFFSET default of 65535",
         R"([{"op": "replace", "path": "/trait_declarations/0/default", "value": 65535}])",
         "/trait_declarations/0/default", "out of range 0..65534"},
        {"column outside the grid",
         R"([{"op": "replace", "path": "/unfolded_instances/1/attributes/bcol", "value": 3}])",
         "/unfolded_instances/1/attributes/bcol", "column 3 is outside the grid (columns 0..2)"},
        {"row outside the grid",
         R"([{"op": "replace", "path": "/unfolded_instances/1/attributes/brow", "value": 1}])",
         "/unfolded_instances/1/attributes/brow", "row 1 is outside the grid (rows 0..0)"},
        {"column 65535 in a degenerate grid",
         R"([{"op": "replace", "path": "/grid/nx", "value": 0},
             {"op": "replace", "path": "/unfolded_instances/1/attributes/bcol", "value": 65535}])",
         "/unfolded_instances/1/attributes/bcol", "out of range 0..65534"},
    };
    for (const BAD_CASE& c : refused) {
        SCOPED_TRACE(c.name);
        // The patched example is turned back into text, so these rows go through the same text
        // entry point as the malformed descriptions.
        const std::string msg = error_of(example.patch(JSON::parse(c.patch)).dump(), "bad.json");
        EXPECT_EQ(msg.rfind(std::string("bad.json: ") + c.path + ": ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.phrase), std::string::npos) << msg;
    }

    // Near twins of the refused rows. Removing the routing section is refused on its own but
    // accepted with a grid of 0 by 0 or a top module outside the netlist view, and a missing IP
    // root is accepted once db_type is 1. A change to one of the reader's conditions should be
    // checked against both lists.
    const std::pair<const char*, const char*> accepted[] = {
        {"degenerate grid without routing or ZOFFSET",
         R"([{"op": "replace", "path": "/grid", "value": {"nx": 0, "ny": 0}},
             {"op": "remove", "path": "/routing"}, {"op": "remove", "path": "/trait_declarations"},
             {"op": "remove", "path": "/modules/2/traits"}])"},
        {"top outside the netlist view without routing",
         R"([{"op": "replace", "path": "/modules/0/view", "value": 0},
             {"op": "remove", "path": "/routing"}])"},
        {"column beyond a grid without rows",
         R"([{"op": "replace", "path": "/grid/ny", "value": 0},
             {"op": "replace", "path": "/unfolded_instances/1/attributes/bcol", "value": 9}])"},
        {"ZOFFSET given as a module value only",
         R"([{"op": "remove", "path": "/trait_declarations"}])"},
        {"largest ZOFFSET and BLC re-index",
         R"([{"op": "replace", "path": "/modules/2/traits/ZOFFSET", "value": 65534},
             {"op": "replace", "path": "/modules/2/ports/1/blc_re_index", "value": 65534}])"},
        {"no IP-root module in a device leaf",
         R"([{"op": "remove", "path": "/modules/1/trait_numbers"},
             {"op": "remove", "path": "/modules/2/trait_numbers"},
             {"op": "add", "path": "/db_type", "value": 1}])"},
        // Semantic states of the augmentation stay its own: one-character wire-type text, an H
        // wire going up.
        {"one-character wire type",
         R"([{"op": "replace", "path": "/routing/wire_types/0/type", "value": "H"}])"},
        {"H wire going up",
         R"([{"op": "replace", "path": "/routing/wire_types/0/direction", "value": "up"}])"},
    };
    for (const auto& [name, patch] : accepted) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(kova_read_device_json(example.patch(JSON::parse(patch)), "ok.json"));
    }
}

// A description whose hierarchy would unfold into too many instances is refused before it is
// unfolded, naming the top module and the count.
TEST(DeviceJson, InstanceLimitIsTheReadersOption) {
    // 20 levels of two instances each: 2 + 4 + ... + 2^20 = 2^21 - 2 unfolded instances.
    JSON doc = JSON::parse(documented_example());
    // A reference to the array inside doc. It stays valid while modules are appended, whereas a
    // reference to a single module would not survive the array growing.
    JSON& modules = doc["modules"];
    // The example has five modules, so L0 to L19 take the indexes 5 to 24. They share view type 4
    // with the top module, which puts them in the hierarchy whose size is counted.
    for (int k = 0; k < 20; ++k)
        modules.push_back({{"name", "L" + std::to_string(k)}, {"view", 4}});
    // Gives each level two instances of the next one. The loop ends at L18, because L19 is the
    // last level and holds nothing.
    for (int k = 0; k + 1 < 20; ++k)
        modules[5 + k]["instances"] = {{{"name", "a"}, {"master", "L" + std::to_string(k + 1)}},
                                       {{"name", "b"}, {"master", "L" + std::to_string(k + 1)}}};
    // The two instances of L0 in the top module are the first level. Doubling from there gives
    // 2^20 instances of L19 at level 20.
    modules[0]["instances"].push_back({{"name", "deep_0"}, {"master", "L0"}});
    modules[0]["instances"].push_back({{"name", "deep_1"}, {"master", "L0"}});
    // Unfolded at finalisation: lab_0 and lab_1 (IP roots) and the 2^21 - 2 of the levels.
    const uint64_t count = (uint64_t(1) << 21);
    KOVA_DEVICE_READ_OPTIONS options;
    // One below the need: 2097151 allowed against 2097152 wanted. The message states the full
    // count, so the reader has to work it out to the end and not stop counting at the limit.
    options.max_instances = count - 1;
    kova_test::expect_device_error(
        [&] { kova_read_device_json(doc, "deep.json", options); },
        "deep.json: /modules: the hierarchy under top module TOP of view type 4 unfolds into " +
            std::to_string(count) + " instances, more than the limit of " +
            std::to_string(count - 1));
    // The augmentation's walk unfolds two more: lab_0/imux and lab_1/imux, in the block view.
    options.max_instances = count + 1;
    // A limit of 2097153 lets the first count of 2097152 through, so this error can only come from
    // the second count, which needs 2097154. The expected text here is a piece from the middle of
    // the message.
    kova_test::expect_device_error([&] { kova_read_device_json(doc, "deep.json", options); },
                                   "unfolds into " + std::to_string(count + 2) + " instances");
    // The limit is inclusive: exactly as many instances as allowed are accepted.
    options.max_instances = count + 2;
    EXPECT_NO_THROW(kova_read_device_json(doc, "deep.json", options));
}

TEST(DeviceJson, OnlyRegularFilesWithinTheByteLimitAreRead) {
    const std::string text = documented_example();
    const std::string file = ::testing::TempDir() + "kova_device_json_limit.json";
    std::ofstream(file) << text;
    KOVA_DEVICE_READ_OPTIONS options;
    // The byte limit is inclusive as well. A limit equal to the size passes and one byte less is
    // refused.
    options.max_bytes = text.size();
    EXPECT_NO_THROW(kova_read_device_file(file, options));
    options.max_bytes = text.size() - 1;
    EXPECT_EQ(kova_test::expect_device_error([&] { kova_read_device_file(file, options); }),
              file + ": the description is " + std::to_string(text.size()) +
                  " bytes, more than the limit of " + std::to_string(text.size() - 1) + " bytes");
    // The same options apply to a description passed as text, with the given source name in place
    // of the file name.
    kova_test::expect_device_error([&] { kova_read_device_text(text, "t", options); },
                                   "t: the description is ");
    std::remove(file.c_str());

    const std::string fifo = ::testing::TempDir() + "kova_device_json_fifo";
    // Clears a pipe left behind by a run that ended early, since mkfifo fails when the name
    // already exists.
    std::remove(fifo.c_str());
    // Without the pipe the row below would report a missing file, so the test stops here instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reading /dev/zero would not end, and opening a pipe for reading normally blocks until a
    // writer appears. Both therefore have to be refused by file type, before any content is read.
    const std::pair<std::string, std::string> refused[] = {
        {"/dev/zero", "/dev/zero: is a character device, not a device description"},
        {fifo, fifo + ": is a pipe, not a device description"}, // not waited on
        {std::string(KOVA_SOURCE_DIR) + "/docs",
         std::string(KOVA_SOURCE_DIR) + "/docs: is a directory"},
    };
    // path comes from a structured binding, which a lambda cannot capture by name before C++20,
    // hence the capture with an initialiser.
    for (const auto& [path, message] : refused)
        kova_test::expect_device_error([&path = path] { kova_read_device_file(path); }, message);
    std::remove(fifo.c_str());
}

// Keys and names in messages: control characters escaped (a NUL no longer ends the message),
// long ones shortened with their length.
TEST(DeviceJson, MessagesShowKeysAndNamesEscapedAndShortened) {
    // 10 << 20 is 10485760, the byte count that the shortened forms below must quote.
    const std::string long_name(10 << 20, 'k');
    const std::string shown_long = std::string(KOVA_SHOWN_NAME_MAX, 'k') + "... (10485760 bytes)";
    // The explicit length of 3 is needed, because building the string from the literal alone would
    // stop at the NUL and give just "a".
    const std::string nul("a\0b", 3);
    const JSON base = JSON::parse(BASE);
    // The damage is a function and not a JSON patch, so that a case can use the long name and the
    // name with a NUL directly.
    struct CASE {
        const char* name;
        std::function<void(JSON&)> damage;
        std::string expected; // the whole message
    };
    // Two limits show up in the first row: the path keeps KOVA_SHOWN_NAME_MAX characters of the
    // key, while the quoted key in the text keeps 64. Taking 64 characters from shown_long assumes
    // that KOVA_SHOWN_NAME_MAX is at least 64. The lambdas capture the names by reference, which
    // outlive the table.
    const CASE cases[] = {
        {"long unknown key", [&](JSON& d) { d[long_name] = 1; },
         "bad.json: /" + shown_long + ": unknown key \"" + shown_long.substr(0, 64) +
             "...\" (10485760 bytes) (allowed: format, version, db_type, grid, "
             "trait_declarations, modules, unfolded_instances, routing, graph)"},
        {"unknown key with a NUL", [&](JSON& d) { d[nul] = 1; },
         "bad.json: /a\\u0000b: unknown key \"a\\u0000b\" (allowed: format, version, db_type, "
         "grid, trait_declarations, modules, unfolded_instances, routing, graph)"},
        {"control characters in a trait key",
         [&](JSON& d) {
             // A bool value on a port is refused whatever the trait is called, which brings the
             // odd key into the reported path.
             d["modules"][1]["ports"][0]["traits"] = {{"t\n\x01", true}};
         },
         "bad.json: /modules/1/ports/0/traits/t\\n\\u0001: bool trait values can only be set on "
         "modules, not on a port"},
        {"long module name in the reader's message",
         [&](JSON& d) { d["modules"][0]["instances"][0]["master"] = long_name; },
         "bad.json: /modules/0/instances/0/master: unknown module \"" + shown_long.substr(0, 64) +
             "...\" (10485760 bytes)"},
        {"NUL in a module name in the builder's message",
         [&](JSON& d) {
             // The module names itself as master without a view, which works because no other
             // module has that name. The extra braces around the instance make an array of one
             // object.
             d["modules"].push_back(
                 {{"name", nul}, {"view", 0}, {"instances", {{{"name", "i"}, {"master", nul}}}}});
         },
         "bad.json: /modules: module a\\u0000b instantiates itself (directly, through other "
         "modules or through an equivalent view)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JSON doc = base;
        c.damage(doc);
        // The whole message is compared, so text added at the end or a name shown at full length
        // fails the test too.
        EXPECT_EQ(kova_test::expect_device_error([&] { kova_read_device_json(doc, "bad.json"); }),
                  c.expected);
    }
    // The parser's own message quotes at most a short piece of the input.
    const std::string unterminated = R"({"format": ")" + long_name;
    // The input is over 10 MiB with an unclosed string, so a message that quoted what the parser
    // had read so far would far exceed 400 characters.
    EXPECT_LT(error_of(unterminated, "bad.json").size(), 400u);
}

} // namespace
