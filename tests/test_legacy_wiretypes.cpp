// Node classification by wire type and the wire-type cache.
#include "devices/kova_device_builder.h"
#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_crg_legacy_properties_impl.h"
#include "kova_par/kova_par.h"
#include "kova_test_devices.h"
#include "kova_test_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL;

// Reaches the private constructors and the type-text classification.
struct KOVA_CRG_WIRETYPE_TEST_ACCESS {
    static NODE_TYPE node_type(const std::string& text) { return WIRETYPE::get_node_type(text); }
    // The order is length, direction, type. Direction and type have the same pointer type, so
    // swapping them would still compile and would read each text as the other.
    static WIRETYPE from_module(KOVA_MODULE* module, KOVA_INT_TRAIT* length,
                                KOVA_STRING_TRAIT* direction, KOVA_STRING_TRAIT* type) {
        return WIRETYPE(module, length, direction, type);
    }
};

namespace {

using ACCESS = KOVA_CRG_WIRETYPE_TEST_ACCESS;
using B = KOVA_DEVICE_BUILDER;
using SEV = KOVA_REPORT::SEVERITY;
constexpr auto OUT = KOVA_PORT_DIRECTION::OUTPUT;
constexpr uint8_t HIPI = KOVA_ROUTING_BUILDER_NODE::HIPI;
constexpr uint8_t UPPER = KOVA_ROUTING_BUILDER_NODE::BOUNDARY_UPPER;
constexpr uint8_t BOUNDARY = KOVA_ROUTING_BUILDER_NODE::BOUNDARY;
// The start of a miss line; the name of the instance follows it, as in "lab0". Tests count by this
// prefix or append the name to compare whole lines.
const std::string SECTOR_MISS = "No module with SECTOR trait found containing ";
const std::string NO_MORE = "No further similar warnings will be output";

// The expected answer for one wire. A len of -1 stands for no length, which is also what comes
// back when there is no direction.
struct EXPECTED {
    NODE_TYPE type;
    KOVA_DIRECTION dir;
    int16_t len;
};

void expect_type(const WIRETYPE& got, const EXPECTED& want) {
    EXPECT_EQ(got.get_wire_type(), want.type);
    EXPECT_EQ(got.get_dir(), want.dir);
    EXPECT_EQ(got.get_len(), want.len);
}

// A device under construction: a netlist top and helpers for ports with wire types.
struct DEVICE : kova_test::TOP_DEVICE {
    // A port of m, with a wire type when `wire` is given; answers the port index.
    uint32_t port(B::MODULE_REF m, const std::string& name, const char* wire = nullptr,
                  uint8_t len = 0, KOVA_DIRECTION dir = KOVA_DIRECTION_NONE) {
        // add_port appends, so the new port's index is the port count after the call minus one.
        // Nodes are created with this index, not with the port reference.
        auto p = b.add_port(m, name, OUT);
        if (wire)
            b.attach_wire_type(p, b.add_wire_type(wire, len, dir));
        return b.num_ports(m) - 1;
    }
    // The graph exists only after finalisation, so a NODE_REF can be resolved after classify() or
    // an explicit finalize(), not while the device is being built.
    KOVA_ROUTING_BUILDER_NODE* node(B::NODE_REF n) const { return dev.graph->get_node(n.id); }
    // Finalises (once) and classifies.
    WIRETYPE_FACTORY classify() {
        // Tests that expect the factory to fail fill dev themselves first. This step is then
        // skipped, and a failure caught around classify() comes from the factory rather than from
        // finalisation.
        if (!dev.db)
            dev = b.finalize();
        return WIRETYPE_FACTORY(dev.db.get(), dev.graph.get());
    }
};

// ---------------------------------------------------------------------------------------
// Type texts

TEST(WireTypeClassification, TypeTextsGiveNodeTypes) {
    // The whole text must match, with case: H or V stands alone, before digits or before _B, so
    // V12 is a vertical wire while HB, H4X and V_B2 are OTHER_TYPE. The LIM texts and ROWCLK match
    // exactly. An empty text is OTHER_TYPE, not an error.
    const std::pair<const char*, NODE_TYPE> cases[] = {
        {"H", H_WIRE_TYPE},   {"H_B", H_WIRE_TYPE},    {"H1", H_WIRE_TYPE},
        {"H24", H_WIRE_TYPE}, {"V", V_WIRE_TYPE},      {"V_B", V_WIRE_TYPE},
        {"V3", V_WIRE_TYPE},  {"V12", V_WIRE_TYPE},    {"L", LIM_TYPE},
        {"LL", LIM_TYPE},     {"LIM", LIM_TYPE},       {"LAB_LINE", LIM_TYPE},
        {"LEIM", LEIM_TYPE},  {"ROWCLK", ROWCLK_TYPE}, {"", OTHER_TYPE},
        {"C4", OTHER_TYPE},   {"HX", OTHER_TYPE},      {"H4X", OTHER_TYPE},
        {"XH4", OTHER_TYPE},  {"h4", OTHER_TYPE},      {"HB", OTHER_TYPE},
        {"V_B2", OTHER_TYPE}, {"ROWCLK0", OTHER_TYPE}, {"LIMX", OTHER_TYPE},
        {"H 4", OTHER_TYPE},  {"LABLINE", OTHER_TYPE},
    };
    for (const auto& [text, type] : cases)
        EXPECT_EQ(ACCESS::node_type(text), type) << '"' << text << '"';
}

// One unknown character is an error while longer unknown texts such as C4 quietly give OTHER_TYPE.
// Lower-case h shows that case matters here too.
TEST(WireTypeClassification, UnknownSingleCharacterIsFatal) {
    for (const char* text : {"X", "h", "4", "R"}) {
        SCOPED_TRACE(text);
        auto f = kova_test::expect_failure([&] { ACCESS::node_type(text); });
        // A fatal exit carries its text in message, whereas a failed assertion is recognised by
        // its condition, so the kind is checked as well as the text.
        EXPECT_TRUE(f.is_fatal_exit);
        EXPECT_EQ(
            f.message,
            "Got a single character as a type_string, but I don't know what that character is.");
    }
}

// ---------------------------------------------------------------------------------------
// Module traits

TEST(WireTypeClassification, ModuleTraitsGiveTypeDirectionAndLength) {
    // One row of trait values and the result they must give. A length of -1 is accepted next to a
    // direction and comes back as -1. With an empty direction the result is -1 even when LEN holds
    // 4 or -7.
    struct CASE {
        const char* type;
        const char* dir;
        int32_t len;
        EXPECTED want;
    };
    const CASE cases[] = {
        {"H4", "R", 4, {H_WIRE_TYPE, KOVA_DIRECTION_RIGHT, 4}},
        {"V", "U", -1, {V_WIRE_TYPE, KOVA_DIRECTION_UP, -1}},
        {"LIM", "L", 0, {LIM_TYPE, KOVA_DIRECTION_LEFT, 0}},
        {"H", "X", 2, {H_WIRE_TYPE, KOVA_DIRECTION_DONT_CARE, 2}},
        {"V6", "D", 6, {V_WIRE_TYPE, KOVA_DIRECTION_DOWN, 6}},
        // Without a direction the length is never read, whatever it holds.
        {"H4", "", 4, {H_WIRE_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"C4", "", -7, {OTHER_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"", "", 0, {OTHER_TYPE, KOVA_DIRECTION_NONE, -1}},
    };
    // Gives the modules the names "a", "b" and so on by row, so that the second loop can find each
    // row's module again in the finished database.
    auto name = [](size_t k) { return std::string(1, static_cast<char>('a' + k)); };
    DEVICE d;
    for (size_t k = 0; k < std::size(cases); ++k) {
        auto m = d.b.add_module(name(k), 0);
        d.b.set_string(m, "TYPE", cases[k].type);
        d.b.set_string(m, "DIR", cases[k].dir);
        d.b.set_int(m, "LEN", cases[k].len);
    }
    d.dev = d.b.finalize();
    KOVA_DB* db = d.dev.db.get();
    auto* type = KOVA_MODULE::find_string_trait(db, "TYPE");
    auto* dir = KOVA_MODULE::find_string_trait(db, "DIR");
    auto* len = KOVA_MODULE::find_int_trait(db, "LEN");
    // The three traits are looked up once for the database and used for all the modules. A null
    // one would make the rows below meaningless, hence the ASSERT.
    ASSERT_TRUE(type && dir && len);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        expect_type(ACCESS::from_module(db->find_module(name(k), 0), len, dir, type),
                    cases[k].want);
    }
}

// Direction texts are checked in two steps: a text longer than one character fails an assertion,
// and a single character other than U, D, L, R or X is a fatal exit. For lengths, -1 is allowed as
// no length, so -2 is the nearest value that fails.
TEST(WireTypeClassification, BadModuleTraitsFail) {
    struct CASE {
        const char* dir;
        int32_t len;
        // Chooses what text is compared with: the message of a fatal exit when true, the condition
        // of a failed assertion when false.
        bool fatal;
        const char* text;
    };
    const CASE cases[] = {
        {"Q", 4, true, "Got a direction that wasn't up, down, left, right, or dont_care ('X')."},
        {"u", 4, true, "Got a direction that wasn't up, down, left, right, or dont_care ('X')."},
        {"UD", 4, false, "dir_string.size() == 1 || dir_string.size() == 0"},
        {"R", -2, false, "length >= 0"},
        {"X", -100, false, "length >= 0"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.dir);
        DEVICE d;
        auto m = d.b.add_module("M", 0);
        d.b.set_string(m, "TYPE", "H4");
        d.b.set_string(m, "DIR", c.dir);
        d.b.set_int(m, "LEN", c.len);
        d.dev = d.b.finalize();
        KOVA_DB* db = d.dev.db.get();
        auto f = kova_test::expect_failure([&] {
            ACCESS::from_module(db->find_module("M", 0), KOVA_MODULE::find_int_trait(db, "LEN"),
                                KOVA_MODULE::find_string_trait(db, "DIR"),
                                KOVA_MODULE::find_string_trait(db, "TYPE"));
        });
        EXPECT_EQ(f.is_fatal_exit, c.fatal);
        EXPECT_EQ(c.fatal ? f.message : f.condition, c.text);
    }
}

// ---------------------------------------------------------------------------------------
// Refinement by place

// An IP-root block "LAB" with wire-typed ports, a clock buffer inside it and one outside.
struct FABRIC : DEVICE {
    // The same CLKBUF master is placed twice inside the IP root and once outside it, so results
    // that differ between its nodes come from the place or the instance, not from the module.
    B::MODULE_REF lab, clkbuf;
    B::INSTANCE_REF lab_i, clk_in, buf_in, clk_out;
    // Port indices for add_node: the first four belong to LAB, while o and w belong to CLKBUF. An
    // index is meaningful only with a path that ends at an instance of the matching module.
    uint32_t h, v, lim, plain, o, w;

    FABRIC() {
        lab = b.add_module("LAB", 2);
        b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
        h = port(lab, "h", "H4", 4, KOVA_DIRECTION_RIGHT);
        v = port(lab, "v", "V6", 6, KOVA_DIRECTION_DOWN);
        // A LIM wire with length 0 and no direction. The length is dropped along with the missing
        // direction, so the factory answers -1, not 0.
        lim = port(lab, "lim", "LIM", 0, KOVA_DIRECTION_NONE);
        plain = port(lab, "plain");
        clkbuf = b.add_module("CLKBUF", 0);
        o = port(clkbuf, "o");
        w = port(clkbuf, "w", "H1", 1, KOVA_DIRECTION_UP);
        lab_i = b.add_instance(top, "lab", lab);
        clk_in = b.add_instance(lab, "clk", clkbuf);
        buf_in = b.add_instance(lab, "buf", clkbuf);
        clk_out = b.add_instance(top, "clk_out", clkbuf);
        // ELEMENT_TYPE is set on the instance, not on the shared master. The lower-case value on
        // buf_in shows that the match is exact: that node stays OTHER_TYPE.
        b.set_string(clk_in, "ELEMENT_TYPE", "ROWCLK");
        b.set_string(buf_in, "ELEMENT_TYPE", "rowclk");
        b.set_string(clk_out, "ELEMENT_TYPE", "ROWCLK");
    }
};

// The rows fix the order of the rules. Lying outside an IP root wins over everything else, then
// comes the boundary upper flag, then HIPI, then the port's wire type, and last the ELEMENT_TYPE
// of the instance. HIPI discards direction and length, while the boundary upper and outside
// results keep them: H4 with both flags is still right-going with length 4.
TEST(WireTypeFactory, NodesAreRefinedByWhereTheySit) {
    FABRIC f;
    struct CASE {
        const char* name;
        B::NODE_REF node;
        EXPECTED want;
    };
    auto lab = f.b.path({f.lab_i});
    auto clk = f.b.path({f.lab_i, f.clk_in});
    auto buf = f.b.path({f.lab_i, f.buf_in});
    auto out = f.b.path({f.clk_out});
    const CASE cases[] = {
        {"wire in an IP root", f.b.add_node(lab, f.h), {H_WIRE_TYPE, KOVA_DIRECTION_RIGHT, 4}},
        {"down wire", f.b.add_node(lab, f.v), {V_WIRE_TYPE, KOVA_DIRECTION_DOWN, 6}},
        {"LIM without direction", f.b.add_node(lab, f.lim), {LIM_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"no wire type", f.b.add_node(lab, f.plain), {OTHER_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"HIPI", f.b.add_node(lab, f.h, HIPI), {HIPI_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"HIPI without wire type",
         f.b.add_node(lab, f.plain, HIPI),
         {HIPI_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"boundary upper",
         f.b.add_node(lab, f.v, UPPER),
         {BOUNDARY_UPPER_TYPE, KOVA_DIRECTION_DOWN, 6}},
        {"boundary upper before HIPI",
         f.b.add_node(lab, f.h, UPPER | HIPI),
         {BOUNDARY_UPPER_TYPE, KOVA_DIRECTION_RIGHT, 4}},
        {"row clock by its instance",
         f.b.add_node(clk, f.o),
         {ROWCLK_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"wire type before instance type",
         f.b.add_node(clk, f.w),
         {H_WIRE_TYPE, KOVA_DIRECTION_UP, 1}},
        {"instance type other than ROWCLK",
         f.b.add_node(buf, f.o),
         {OTHER_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"row clock outside IP roots",
         f.b.add_node(out, f.o),
         {NO_IP_ROOT_TYPE, KOVA_DIRECTION_NONE, -1}},
        {"wire outside IP roots", f.b.add_node(out, f.w), {NO_IP_ROOT_TYPE, KOVA_DIRECTION_UP, 1}},
        {"HIPI outside IP roots",
         f.b.add_node(out, f.w, HIPI),
         {NO_IP_ROOT_TYPE, KOVA_DIRECTION_UP, 1}},
    };
    // No sector surrounds the right-going wires here, so classifying them can write sector-miss
    // warnings and raise the process-wide count. Tests on those warnings therefore read the count
    // first instead of assuming zero.
    KOVA_REPORT_CAPTURE capture;
    const WIRETYPE_FACTORY factory = f.classify();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        expect_type(factory.get_type(f.node(c.node)), c.want);
    }
    // There is one entry per node, even where several nodes share a path and a port and differ
    // only in their flags.
    EXPECT_EQ(factory.m_refined_cache.size(), std::size(cases));
    // The trait is found although this device sets SECTOR on no module.
    ASSERT_NE(factory.get_sector_trait(), nullptr);
    EXPECT_EQ(factory.get_sector_trait(), KOVA_MODULE::find_bool_trait(f.dev.db.get(), "SECTOR"));
}

// Both ports use the text V6 with different lengths and directions. A lookup keyed by the text
// alone would hand one port's values to the other.
TEST(WireTypeFactory, SameTypeTextKeepsEachWireTypesDirectionAndLength) {
    DEVICE d;
    auto lab = d.b.add_module("LAB", 2);
    d.b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
    uint32_t up = d.port(lab, "up", "V6", 6, KOVA_DIRECTION_UP);
    uint32_t down = d.port(lab, "down", "V6", 3, KOVA_DIRECTION_DOWN);
    auto p = d.b.path({d.b.add_instance(d.top, "lab", lab)});
    auto n_up = d.b.add_node(p, up);
    auto n_down = d.b.add_node(p, down);
    KOVA_REPORT_CAPTURE capture;
    const WIRETYPE_FACTORY factory = d.classify();
    expect_type(factory.get_type(d.node(n_up)), {V_WIRE_TYPE, KOVA_DIRECTION_UP, 6});
    expect_type(factory.get_type(d.node(n_down)), {V_WIRE_TYPE, KOVA_DIRECTION_DOWN, 3});
}

// Outside IP roots, the device decides: a device leaf whose only IP-root module is its top (or
// an equivalent of it) gives LEAF_TOP_TYPE; any other IP-root module gives NO_IP_ROOT_TYPE.
TEST(WireTypeFactory, NodesOutsideIpRootsDependOnTheDevicesIpRootModules) {
    // NONE marks no module at all. OTHER_UNUSED_VIEW marks a module that is never placed, which
    // shows that the mere presence of an IP-root module in the device decides, not its use.
    enum IP_ROOTS { NONE, TOP_ONLY, TOP_EQUIVALENT, OTHER_MODULE, OTHER_UNUSED_VIEW };
    struct CASE {
        const char* name;
        IP_ROOTS roots;
        // As the rows show, 1 makes the device a leaf, while 0 and 2 do not.
        int db_type;
        NODE_TYPE want; // OTHER_TYPE: the leaf assertion
    };
    const CASE cases[] = {
        {"no IP-root module, leaf", NONE, 1, LEAF_TOP_TYPE},
        {"top is the IP root, leaf", TOP_ONLY, 1, LEAF_TOP_TYPE},
        {"top's equivalent is the IP root, leaf", TOP_EQUIVALENT, 1, LEAF_TOP_TYPE},
        {"another IP-root module", OTHER_MODULE, 0, NO_IP_ROOT_TYPE},
        {"another IP-root module, leaf", OTHER_MODULE, 1, NO_IP_ROOT_TYPE},
        {"an IP-root module in another view", OTHER_UNUSED_VIEW, 0, NO_IP_ROOT_TYPE},
        {"no IP-root module, not a leaf", NONE, 0, OTHER_TYPE},
        {"top is the IP root, not a leaf", TOP_ONLY, 2, OTHER_TYPE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE d;
        auto cell = d.b.add_module("CELL", 0);
        uint32_t o = d.port(cell, "o", "V2", 2, KOVA_DIRECTION_UP);
        if (c.roots == TOP_ONLY)
            d.b.set_module_trait(d.top, KOVA_MODULE::TRAIT_IP_ROOT);
        if (c.roots == TOP_EQUIVALENT) {
            // The marked module is a block view of the top, tied to it by make_equivalent. Without
            // that link it would count as another IP-root module and the answer would be
            // NO_IP_ROOT_TYPE.
            auto top_block = d.b.add_module("top", 2);
            d.b.make_equivalent(d.top, top_block);
            d.b.set_module_trait(top_block, KOVA_MODULE::TRAIT_IP_ROOT);
        }
        if (c.roots == OTHER_MODULE) {
            auto lab = d.b.add_module("LAB", 2);
            d.b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
            d.b.add_instance(d.top, "lab", lab);
        }
        if (c.roots == OTHER_UNUSED_VIEW)
            d.b.set_module_trait(d.b.add_module("SPARE", 0), KOVA_MODULE::TRAIT_IP_ROOT);
        d.b.set_db_type(c.db_type);
        // The cell hangs directly under the top, so no instance on its path is an IP root, even in
        // the rows that mark the top itself.
        auto n = d.b.add_node(d.b.path({d.b.add_instance(d.top, "c", cell)}), o);
        KOVA_REPORT_CAPTURE capture;
        // OTHER_TYPE serves as a marker here, not as an expected answer: neither a leaf nor
        // another IP-root module explains the node, so the factory must fail its assertion.
        if (c.want == OTHER_TYPE) {
            d.dev = d.b.finalize();
            kova_test::expect_failure([&] { d.classify(); }, "db->is_device_leaf()");
        } else {
            // The call order matters: classify() builds the graph that node() reads, and since
            // C++17 the object expression is evaluated before the arguments. The temporary factory
            // lives until the end of the full expression, so its answer can be used here.
            expect_type(d.classify().get_type(d.node(n)), {c.want, KOVA_DIRECTION_UP, 2});
        }
    }
}

// ---------------------------------------------------------------------------------------
// Sectors

// A left- or right-going wire in a block inside a sector of the given orientation.
struct SECTOR_DEVICE : DEVICE {
    B::NODE_REF node_ref;
    // The orientation is put on the sector instance, and the block inside has none set. The wire
    // is H4 with length 4 whatever the direction, so tests compare only how the direction changes.
    explicit SECTOR_DEVICE(KOVA_DIRECTION dir, KOVA_ORIENTATION::VALUE o) {
        auto sector = b.add_module("SECT", 0);
        b.set_bool(sector, "SECTOR", true);
        auto lab = b.add_module("LAB", 2);
        b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
        uint32_t p = port(lab, "w", "H4", 4, dir);
        auto s = b.add_instance(top, "sec", sector);
        b.set_orientation(s, o);
        node_ref = b.add_node(b.path({s, b.add_instance(sector, "lab", lab)}), p);
    }
};

// S is a half turn and FN a mirror image from side to side, so both swap left and right. N and FS,
// which flips top and bottom, leave them alone. Up and down are kept as they are even under S,
// although a half turn would reverse them.
TEST(WireTypeFactory, SectorOrientationMirrorsLeftAndRight) {
    using O = KOVA_ORIENTATION;
    const struct {
        KOVA_DIRECTION dir;
        O::VALUE o;
        KOVA_DIRECTION want;
    } cases[] = {
        {KOVA_DIRECTION_RIGHT, O::S, KOVA_DIRECTION_LEFT},
        {KOVA_DIRECTION_LEFT, O::S, KOVA_DIRECTION_RIGHT},
        {KOVA_DIRECTION_RIGHT, O::FN, KOVA_DIRECTION_LEFT},
        {KOVA_DIRECTION_LEFT, O::FN, KOVA_DIRECTION_RIGHT},
        {KOVA_DIRECTION_RIGHT, O::FS, KOVA_DIRECTION_RIGHT},
        {KOVA_DIRECTION_LEFT, O::N, KOVA_DIRECTION_LEFT},
        {KOVA_DIRECTION_UP, O::S, KOVA_DIRECTION_UP},
        {KOVA_DIRECTION_DOWN, O::FN, KOVA_DIRECTION_DOWN},
        {KOVA_DIRECTION_DONT_CARE, O::S, KOVA_DIRECTION_DONT_CARE},
        // Only left and right are looked at: other directions never meet the orientation.
        {KOVA_DIRECTION_UP, O::E, KOVA_DIRECTION_UP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dir " << int(c.dir) << " orientation " << int(c.o));
        SECTOR_DEVICE d(c.dir, c.o);
        KOVA_REPORT_CAPTURE capture;
        const WIRETYPE_FACTORY factory = d.classify();
        expect_type(factory.get_type(d.node(d.node_ref)), {H_WIRE_TYPE, c.want, 4});
        // A sector was found on the path, so no miss may be reported, whether or not the direction
        // was changed.
        EXPECT_EQ(capture.count(SEV::WARN, SECTOR_MISS), 0u);
    }
}

TEST(WireTypeFactory, QuarterTurnSectorsAreFatalForLeftAndRight) {
    using O = KOVA_ORIENTATION;
    // Turned by a quarter, left and right would become up or down, with or without a flip, and the
    // factory stops instead of converting them. The previous test shows that an up-going wire
    // under E passes.
    for (O::VALUE o : {O::E, O::FE, O::W, O::FW}) {
        for (KOVA_DIRECTION dir : {KOVA_DIRECTION_LEFT, KOVA_DIRECTION_RIGHT}) {
            SECTOR_DEVICE d(dir, o);
            d.dev = d.b.finalize();
            KOVA_REPORT_CAPTURE capture;
            SCOPED_TRACE(int(o));
            auto f = kova_test::expect_failure([&] { d.classify(); });
            EXPECT_TRUE(f.is_fatal_exit);
            EXPECT_EQ(f.message, "I don't know how to handle this orientation.");
        }
    }
}

// Orientations are not combined along the path. For n_inner the nearest sector is N, so right
// stays right, although the sector around it is S. For n_outer that S sector is the nearest and
// turns right into left.
TEST(WireTypeFactory, InnermostSectorDecidesAndBlockViewsAreSeenThroughTheirPrimitive) {
    DEVICE d;
    auto sector = d.b.add_module("SECT", 0);
    d.b.set_bool(sector, "SECTOR", true);
    // The block's primitive view carries the sector mark itself.
    const kova_test::BLOCK_VIEWS views =
        kova_test::add_block_views(d.b, "LAB", kova_test::IP_ROOT::BLOCK_VIEW);
    const auto lab = views.block, lab0 = views.primitive;
    // The mark is on the primitive view while the instance's master is the block view. The factory
    // must look through to the primitive; then the instance "mirrored" is the nearest sector and
    // its FN gives left. Stopping at the N sector around it would give right.
    d.b.set_bool(lab0, "SECTOR", true);
    d.port(lab0, "w");
    uint32_t p = d.port(lab, "w", "H4", 4, KOVA_DIRECTION_RIGHT);
    auto plain = d.b.add_module("PLAIN", 2);
    d.b.set_module_trait(plain, KOVA_MODULE::TRAIT_IP_ROOT);
    uint32_t q = d.port(plain, "w", "H2", 2, KOVA_DIRECTION_RIGHT);

    auto inner_sector = d.b.add_module("SECT_INNER", 0);
    d.b.set_bool(inner_sector, "SECTOR", true);

    auto outer = d.b.add_instance(d.top, "outer", sector);
    d.b.set_orientation(outer, KOVA_ORIENTATION::S);
    auto inner = d.b.add_instance(sector, "inner", inner_sector);
    d.b.set_orientation(inner, KOVA_ORIENTATION::N);
    auto mirrored = d.b.add_instance(inner_sector, "mirrored", lab);
    d.b.set_orientation(mirrored, KOVA_ORIENTATION::FN);
    auto kept = d.b.add_instance(sector, "kept", plain);
    auto in_inner = d.b.add_instance(inner_sector, "p", plain);
    auto n_inner = d.b.add_node(d.b.path({outer, inner, in_inner}), q);
    auto n_outer = d.b.add_node(d.b.path({outer, kept}), q);
    auto n_block = d.b.add_node(d.b.path({outer, inner, mirrored}), p);
    KOVA_REPORT_CAPTURE capture;
    const WIRETYPE_FACTORY factory = d.classify();
    EXPECT_EQ(factory.get_type(d.node(n_inner)).get_dir(), KOVA_DIRECTION_RIGHT)
        << "inner sector N";
    EXPECT_EQ(factory.get_type(d.node(n_outer)).get_dir(), KOVA_DIRECTION_LEFT) << "outer sector S";
    EXPECT_EQ(factory.get_type(d.node(n_block)).get_dir(), KOVA_DIRECTION_LEFT)
        << "the block's own primitive is a sector of orientation FN";
    EXPECT_EQ(capture.count(SEV::WARN, SECTOR_MISS), 0u);
}

// How many miss lines and closing lines a run of `misses` sector misses must write, given the
// process-wide count before it.
std::pair<size_t, size_t> expected_sector_lines(unsigned before, size_t misses) {
    // The guard keeps the unsigned difference from wrapping once the limit has been reached. With
    // before = 7, two misses give {2, 0} and five give {3, 1}: the closing line comes with the
    // miss that brings the count to ten. With before = 10 the answer is {0, 0}.
    size_t left = before < 10 ? 10 - before : 0;
    size_t lines = std::min(left, misses);
    return {lines, left > 0 && misses >= left ? 1 : 0};
}

// A device with `n` right-going wires in blocks outside any sector.
struct UNSECTORED : DEVICE {
    // Each block gets its right-going node first and its up-going node second, so even node
    // indices go right and odd ones up. This device makes n misses from 2n nodes.
    explicit UNSECTORED(int n) {
        auto lab = b.add_module("LAB", 2);
        b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
        uint32_t p = port(lab, "w", "H4", 4, KOVA_DIRECTION_RIGHT);
        uint32_t up = port(lab, "u", "V4", 4, KOVA_DIRECTION_UP);
        for (int k = 0; k < n; ++k) {
            auto path = b.path({b.add_instance(top, "lab" + std::to_string(k), lab)});
            b.add_node(path, p);
            b.add_node(path, up); // never looks for a sector
        }
    }
};

TEST(WireTypeFactory, SectorMissesWarnTenTimesPerProcessThenOnceMore) {
    // Read before classification, as earlier tests in the same process may have used up part of
    // the ten. Twelve misses reach the limit from any starting count.
    const unsigned before = get_num_sector_warnings();
    UNSECTORED d(12);
    KOVA_REPORT_CAPTURE capture;
    const WIRETYPE_FACTORY factory = d.classify();
    // A miss affects the report, not the result: a right-going wire without a sector keeps its
    // direction, also after the warnings have stopped.
    for (auto* n : d.dev.graph->iter_nodes(1))
        EXPECT_EQ(factory.get_type(n).get_dir(),
                  n->get_index() % 2 ? KOVA_DIRECTION_UP : KOVA_DIRECTION_RIGHT);

    auto [lines, closing] = expected_sector_lines(before, 12);
    std::vector<std::string> warnings = capture.lines(SEV::WARN);
    ASSERT_EQ(warnings.size(), lines + closing);
    // Warnings follow the node order, so the lines name lab0, lab1 and so on without gaps, up to
    // whatever the earlier count left available.
    for (size_t k = 0; k < lines; ++k)
        EXPECT_EQ(warnings[k], SECTOR_MISS + "lab" + std::to_string(k));
    if (closing) {
        EXPECT_EQ(warnings.back(), NO_MORE) << "the tenth miss closes the series";
    }
    // The count stops at ten instead of going on to count the misses that wrote nothing.
    EXPECT_EQ(get_num_sector_warnings(), 10u);

    // The count never resets: later misses write nothing.
    capture.clear();
    const WIRETYPE_FACTORY again(d.dev.db.get(), d.dev.graph.get());
    EXPECT_TRUE(capture.lines(SEV::WARN).empty());
    EXPECT_EQ(get_num_sector_warnings(), 10u);
}

TEST(WireTypeFactory, SectorMissLimitHoldsAcrossThreads) {
    // The 24 misses across the threads exceed the limit from any starting count, so the final
    // count must be ten.
    const unsigned before = get_num_sector_warnings();
    constexpr int THREADS = 4, MISSES = 6;
    std::vector<std::unique_ptr<UNSECTORED>> devices;
    for (int t = 0; t < THREADS; ++t) {
        devices.push_back(std::make_unique<UNSECTORED>(MISSES));
        // Finalised here on one thread, so that the threads below run nothing but the factory,
        // each on its own device. What they share is the warning count and the report.
        devices.back()->dev = devices.back()->b.finalize();
    }
    KOVA_REPORT_CAPTURE capture;
    std::vector<std::thread> threads;
    // The lambda refers to the vector's element itself, so devices must neither grow nor go away
    // before the threads are joined.
    for (auto& d : devices)
        threads.emplace_back([&d] { WIRETYPE_FACTORY(d->dev.db.get(), d->dev.graph.get()); });
    for (auto& t : threads)
        t.join();
    // The threads may reach the limit in any interleaving, so the lines are counted rather than
    // compared in order. Without a shared limit, each thread could write its own six.
    auto [lines, closing] = expected_sector_lines(before, THREADS * MISSES);
    EXPECT_EQ(capture.count(SEV::WARN, SECTOR_MISS), lines);
    EXPECT_EQ(capture.count(SEV::WARN, NO_MORE), closing);
    EXPECT_EQ(get_num_sector_warnings(), 10u);
}

TEST(WireTypeFactory, AFailureStopsTheWarningsWhereOneThreadWouldStop) {
    // 1500 blocks outside any sector with 50 up-going nodes each (which never look for a
    // sector) and a right-going node in every 150th block: misses 7500 nodes apart, in different
    // tasks. A right-going node in a sector turned a quarter, which is fatal, follows block 500,
    // and another one block 1200. One thread warns about the four misses before the first and
    // stops there; so must every thread cap.
    DEVICE d;
    auto lab = d.b.add_module("LAB", 2);
    d.b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
    const uint32_t w = d.port(lab, "w", "H4", 4, KOVA_DIRECTION_RIGHT);
    std::vector<uint32_t> ups;
    for (int i = 0; i < 50; ++i)
        ups.push_back(d.port(lab, "u" + std::to_string(i), "V4", 4, KOVA_DIRECTION_UP));
    auto sector = d.b.add_module("SECT", 0);
    d.b.set_bool(sector, "SECTOR", true);
    auto turned_lab = d.b.add_instance(sector, "lab", lab);
    // Both turned sectors share one master and one inner block; the path through the outer
    // instance tells their nodes apart. The node goes into the graph at the moment of the call,
    // and that fixes its place in the order.
    auto turned = [&](const std::string& name, KOVA_ORIENTATION::VALUE o) {
        auto s = d.b.add_instance(d.top, name, sector);
        d.b.set_orientation(s, o);
        d.b.add_node(d.b.path({s, turned_lab}), w);
    };
    for (int k = 0; k < 1500; ++k) {
        auto path = d.b.path({d.b.add_instance(d.top, "lab_" + std::to_string(k), lab)});
        if (k % 150 == 0)
            d.b.add_node(path, w);
        for (uint32_t u : ups)
            d.b.add_node(path, u);
        // Placed after the nodes of block 500, so blocks 0, 150, 300 and 450 miss before the
        // failure. The misses from block 600 on must leave no trace, even if another thread
        // reaches them earlier.
        if (k == 500)
            turned("turned_e", KOVA_ORIENTATION::E);
        if (k == 1200)
            turned("turned_w", KOVA_ORIENTATION::W);
    }
    d.dev = d.b.finalize();
    // Guards the premise that the graph spans several tasks. The 1500 * 50 up-going nodes give
    // 75000, and the 10 misses and 2 turned nodes bring it to 75012; a larger grain would make
    // this test prove nothing about parallel runs.
    ASSERT_GT(d.dev.graph->get_num_nodes(), 7 * KOVA_CRG_GRAPH_AUGMENTOR::PARALLEL_GRAIN);

    // hardware_concurrency() may return 0 when the number is unknown, and the cap must be at least
    // one.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (size_t cap : {size_t{1}, cores}) {
        SCOPED_TRACE(cap);
        // Read again for each cap, because the first round has already raised the count, by up to
        // four.
        const unsigned before = get_num_sector_warnings();
        KOVA_REPORT_CAPTURE capture;
        KOVA_REPORT_FAILURE f;
        {
            // The inner scope ends the cap before the results are checked, so it covers just the
            // classification.
            KOVA_PAR::THREAD_CAP thread_cap(cap);
            f = kova_test::expect_failure([&] { d.classify(); }, kova_test::LINES::KEEP);
        }
        EXPECT_TRUE(f.is_fatal_exit);
        EXPECT_EQ(f.message, "I don't know how to handle this orientation.");
        // Builds the lines a single thread would write. From before = 0 these are four misses and
        // no closing line; from 8 they are lab_0, lab_150 and the closing line. If the count was
        // already ten, the second condition keeps the closing line from being expected again.
        std::vector<std::string> expected;
        for (const char* name : {"lab_0", "lab_150", "lab_300", "lab_450"})
            if (before + expected.size() < 10)
                expected.push_back(SECTOR_MISS + name);
        if (before + expected.size() == 10 && before < 10)
            expected.push_back(NO_MORE);
        EXPECT_EQ(capture.lines(SEV::WARN), expected);
        // The count must move by the four misses before the failure at most. Misses seen by other
        // threads beyond it may not be counted either.
        EXPECT_EQ(get_num_sector_warnings(), std::min(before + 4, 10u));
    }
}

// ---------------------------------------------------------------------------------------
// The cache

TEST(WireTypeFactory, BoundaryNodesAndForeignNodesHaveNoEntry) {
    // A plain BOUNDARY flag keeps a node out of the cache, also together with the upper flag. The
    // upper flag alone does give an entry, as the refinement test shows.
    FABRIC f;
    auto lab = f.b.path({f.lab_i});
    auto b1 = f.b.add_node(lab, f.h, BOUNDARY);
    auto b2 = f.b.add_node(lab, f.v, BOUNDARY | UPPER);
    FABRIC other;
    auto foreign = other.b.add_node(other.b.path({other.lab_i}), other.v);
    KOVA_REPORT_CAPTURE capture;
    const WIRETYPE_FACTORY boundary_only = f.classify();
    EXPECT_EQ(boundary_only.m_refined_cache.size(), 0u);
    // This also finalises the second device, which other.node(foreign) needs below. Its single
    // entry shows that the foreign node is known to its own factory.
    const WIRETYPE_FACTORY other_factory = other.classify();
    ASSERT_EQ(other_factory.m_refined_cache.size(), 1u);

    const std::pair<const WIRETYPE_FACTORY*, KOVA_ROUTING_BUILDER_NODE*> asks[] = {
        {&boundary_only, f.node(b1)},
        {&boundary_only, f.node(b2)},
        {&boundary_only, other.node(foreign)},
    };
    // The init-captures copy the two names because C++17 does not let a lambda capture structured
    // bindings directly.
    for (auto [factory, node] : asks) {
        kova_test::expect_failure([factory = factory, node = node] { factory->get_type(node); },
                                  "iter != m_refined_cache.end()");
    }
    // A copy answers like the original.
    WIRETYPE_FACTORY copy = other_factory;
    EXPECT_EQ(copy.get_type(other.node(foreign)).get_wire_type(), V_WIRE_TYPE);
}

// Both devices are built alike with three nodes each, so a node of one graph has a counterpart at
// the same position in the other. A lookup by position alone would find an entry; the factory must
// refuse instead.
TEST(WireTypeFactory, NodeOfAnotherGraphHasNoEntry) {
    FABRIC f, other;
    for (FABRIC* d : {&f, &other})
        for (int k = 0; k < 3; ++k)
            d->b.add_node(d->b.path({d->lab_i}), d->v);
    KOVA_REPORT_CAPTURE capture;
    const WIRETYPE_FACTORY factory = f.classify();
    // Called for its finalisation, which creates the graph walked below; the factory it returns is
    // dropped.
    other.classify();
    // Three nodes on the same path and port still have separate entries.
    ASSERT_EQ(factory.m_refined_cache.size(), 3u);
    for (auto* node : other.dev.graph->iter_nodes(1)) {
        kova_test::expect_failure([&] { factory.get_type(node); }, "iter != m_refined_cache.end()");
    }
}

TEST(WireTypeFactory, EmptyGraphAndDeviceWithoutWireTypes) {
    {
        DEVICE d;
        KOVA_REPORT_CAPTURE capture;
        const WIRETYPE_FACTORY factory = d.classify();
        EXPECT_EQ(factory.m_refined_cache.size(), 0u);
        // Even a device with no nodes and no sectors offers the trait, so a null one is not the
        // normal sign of a device without sectors.
        EXPECT_NE(factory.get_sector_trait(), nullptr);
    }
    {
        // No routing primitive at all: nodes are classified by where they sit.
        DEVICE d;
        auto lab = d.b.add_module("LAB", 2);
        d.b.set_module_trait(lab, KOVA_MODULE::TRAIT_IP_ROOT);
        uint32_t p = d.port(lab, "o");
        auto n = d.b.add_node(d.b.path({d.b.add_instance(d.top, "lab", lab)}), p, HIPI);
        KOVA_REPORT_CAPTURE capture;
        const WIRETYPE_FACTORY factory = d.classify();
        // Confirms the premise: with no wire type added, the database has no template graph, and
        // the factory must do without it. The HIPI flag and the IP root around the node are then
        // enough to classify it.
        ASSERT_EQ(d.dev.db->get_routing_template_graph(), nullptr);
        expect_type(factory.get_type(d.node(n)), {HIPI_TYPE, KOVA_DIRECTION_NONE, -1});
    }
}

TEST(WireTypeFactory, SectorTraitOfAnotherKindIsRefused) {
    DEVICE d;
    // The name is taken by an integer trait, so the lookup for a boolean SECTOR finds nothing. The
    // factory must fail at once rather than treat every block as outside a sector.
    d.b.declare_int_trait(KOVA_TRAIT_OWNER::MODULE, "SECTOR");
    d.dev = d.b.finalize();
    KOVA_REPORT_CAPTURE capture;
    kova_test::expect_failure([&] { d.classify(); }, "m_sector_trait");
}

} // namespace
