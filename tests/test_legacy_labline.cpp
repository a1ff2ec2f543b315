// LAB lines: the node type evaluator, the pattern storage, the counts by block location and
// the LAB-line indexer on small devices.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "devices/kova_device_builder.h"
#include "kova_report/kova_report.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using ID = KOVA_LEGACY::DEV_ELEMENT_ID;
using SEV = KOVA_REPORT::SEVERITY;
using EVALUATOR = KOVA_CRG_NODE_TYPE_EVALUATOR;
using STORAGE = KOVA_CRG_LABLINE_PATTERN_STORAGE;
using COUNTS = KOVA_CRG_LABLINE_COUNTS_BY_LOCATION;
using INDEXER = KOVA_CRG_LABLINE_I_INDEXER;
using kova_test::expect_failure;

// Condition texts as the failure reports carry them; expect_failure takes them as its second
// argument. They repeat the source text of the checked expressions, so rewording such an
// expression breaks these tests even if it still checks the same thing.
const char* const OUTSIDE_GRID = "column >= 0 && column < m_nx && row >= 0 && row < m_ny";
const char* const TOO_MANY_NUMBERED =
    "n_uses.m_cur_index <= n_uses.m_begin_index + n_uses.m_total_count";
// These two are std::string rather than const char* so that "Module LAB" + CONSISTENT compiles;
// two string literals cannot be joined with +.
const std::string CONSISTENT = " has a consistent set of lab lines across all instances.";
const std::string INCONSISTENT = " has inconsistent set of lab lines.";

// Declares ELEMENT_TYPE for all four kinds of owner, although the devices here set it on module
// ports alone. Both fixtures call it before their first set_string.
void declare_element_type_traits(B& b) {
    b.declare_string_trait(KOVA_TRAIT_OWNER::MODULE, "ELEMENT_TYPE");
    b.declare_string_trait(KOVA_TRAIT_OWNER::INSTANCE, "ELEMENT_TYPE");
    b.declare_string_trait(KOVA_TRAIT_OWNER::PORT, "ELEMENT_TYPE");
    b.declare_string_trait(KOVA_TRAIT_OWNER::INST_PORT, "ELEMENT_TYPE");
}

// ---------------------------------------------------------------------------------------
// Node type evaluator

// Instance "u" of module "M" with ports typed "FIRST" (catalogue position 0), "LAB_LINE"
// (position 1) and one without type; one node per port.
struct TYPED_PORTS {
    // The catalogue is built from the finished database, so it sits in an optional that the
    // constructor fills after finalize(). node(k) goes by the same order as the ports: 0 is "a", 1
    // is "b" and 2 is "c".
    B b;
    KOVA_DEVICE dev;
    std::vector<B::NODE_REF> nodes; // FIRST, LAB_LINE, untyped
    std::optional<KOVA_CRG_LEGACY_DEV_ELEMENTS> catalogue;

    TYPED_PORTS() {
        auto top = b.add_module("top", 4);
        b.set_top(top);
        auto m = b.add_module("M", 0);
        declare_element_type_traits(b);
        b.set_string(b.add_port(m, "a", KOVA_PORT_DIRECTION::OUTPUT), "ELEMENT_TYPE", "FIRST");
        b.set_string(b.add_port(m, "b", KOVA_PORT_DIRECTION::OUTPUT), "ELEMENT_TYPE", "LAB_LINE");
        b.add_port(m, "c", KOVA_PORT_DIRECTION::OUTPUT);
        auto u = b.path({b.add_instance(top, "u", m)});
        // k is the port index within M, so nodes[k] belongs to the k-th port added above. Adding a
        // port before these three would shift the expectations in the tests.
        for (uint32_t k = 0; k < 3; ++k)
            nodes.push_back(b.add_node(u, k));
        b.enable_routing_primitive();
        b.set_grid(2, 2);
        dev = b.finalize();
        catalogue.emplace(dev.db.get());
    }
    // Goes through the builder's node id to the node in the finished graph, so it works only after
    // finalize() has filled dev.
    const KOVA_ROUTING_BUILDER_NODE* node(size_t k) const {
        return dev.graph->get_node(nodes[k].id);
    }
};

TEST(NodeTypeEvaluator, MatchesTheNodesAndTheIdentifierOfItsName) {
    TYPED_PORTS d;
    // pos is the expected catalogue position of the name; the three flags are the expected answers
    // for the nodes of ports a, b and c. The untyped flag is false in each row: a node without a
    // type must not match even a name that is itself absent.
    struct CASE {
        const char* name;
        size_t pos;
        bool first, lab_line, untyped;
    };
    const CASE cases[] = {
        {"FIRST", 0, true, false, false},
        {"LAB_LINE", 1, false, true, false},
        {"lab_line", EVALUATOR::ILLEGAL_NAME, false, false, false}, // names are case-sensitive
        {"ABSENT", EVALUATOR::ILLEGAL_NAME, false, false, false},
    };
    // Fixes the marker as the largest size_t, which is wider than the 16-bit identifiers. An
    // evaluator that cut its position down to 16 bits would turn it into 0xFFFF and wrongly match
    // the illegal identifier asked about below.
    static_assert(EVALUATOR::ILLEGAL_NAME == ~size_t(0));
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const EVALUATOR evaluator(&*d.catalogue, c.name);
        EXPECT_EQ(evaluator.get_dev_el_id(), c.pos);
        EXPECT_EQ(evaluator(d.node(0)), c.first);
        EXPECT_EQ(evaluator(d.node(1)), c.lab_line);
        EXPECT_EQ(evaluator(d.node(2)), c.untyped) << "a node without type";
        // An identifier matches when its number equals the position of the name, so ID(0) matches
        // for "FIRST" alone and ID(1) for "LAB_LINE" alone. The two absent names hold ILLEGAL_NAME
        // and match neither.
        EXPECT_EQ(evaluator(ID(0)), c.pos == 0);
        EXPECT_EQ(evaluator(ID(1)), c.pos == 1);
        EXPECT_FALSE(evaluator(KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID))
            << "no identifier matches an absent name, 0xFFFF included";
        const EVALUATOR copy = evaluator;
        EXPECT_EQ(copy.get_dev_el_id(), c.pos);
    }
}

TEST(NodeTypeEvaluator, FailsOnANameTheCatalogueHoldsTwice) {
    TYPED_PORTS d;
    // The device already supplied LAB_LINE once, so this makes a second entry. The failing
    // condition says that no position may have been found yet when a match turns up, which means
    // the search goes on past the first hit instead of stopping there.
    d.catalogue->add_string("LAB_LINE");
    auto e = expect_failure([&] { EVALUATOR evaluator(&*d.catalogue, "LAB_LINE"); },
                            "m_pos == ILLEGAL_NAME");
    EXPECT_EQ(e.message, "ERROR, name LAB_LINE is found multiple times in the database");
    EXPECT_EQ(EVALUATOR(&*d.catalogue, "FIRST").get_dev_el_id(), 0u) << "other names still resolve";
}

// ---------------------------------------------------------------------------------------
// Pattern storage

TEST(LablinePatternStorage, SortedPatternsGetIdentifiersInOrderOfFirstAppearance) {
    struct CASE {
        STORAGE::PATTERN pattern, sorted;
        uint16_t id;
    };
    // One storage serves all rows, so each identifier depends on the rows before it. {3, 1, 2} is
    // new and gets 0, {1, 2, 3} finds it again, {1, 1, 2} gets 1, {1, 2} gets 2, {2, 1, 1} sorts
    // to 1 1 2 and returns 1, and {65534, 0} gets 3.
    const CASE cases[] = {
        {{3, 1, 2}, {1, 2, 3}, 0}, {{1, 2, 3}, {1, 2, 3}, 0}, // the same pattern in another order
        {{1, 1, 2}, {1, 1, 2}, 1},                            // repeated indices count
        {{1, 2}, {1, 2}, 2},       {{2, 1, 1}, {1, 1, 2}, 1}, {{65534, 0}, {0, 65534}, 3},
    };
    STORAGE storage;
    EXPECT_EQ(storage.get_num_patterns(), 0);
    for (const CASE& c : cases) {
        // store_index_for_pattern sorts its argument, so it needs a modifiable copy; the row
        // itself is const and stays as written.
        STORAGE::PATTERN pattern = c.pattern;
        EXPECT_EQ(storage.store_index_for_pattern(pattern), c.id);
        EXPECT_EQ(pattern, c.sorted) << "sorted in place";
    }
    // Six calls but four different patterns: finding a known pattern again must not raise the
    // number.
    EXPECT_EQ(storage.get_num_patterns(), 4);

    KOVA_REPORT_CAPTURE capture;
    storage.print_patterns("  ");
    EXPECT_EQ(capture.lines(SEV::INFO),
              (std::vector<std::string>{"  ID: 0 -->1 2 3 ", "  ID: 1 -->1 1 2 ", "  ID: 2 -->1 2 ",
                                        "  ID: 3 -->0 65534 "}));

    // A copy counts on by itself.
    STORAGE copy = storage;
    // {9} is new to both storages. The copy gives it the next identifier, 4, while the original
    // still holds four patterns, so the two share no state.
    STORAGE::PATTERN fresh{9};
    EXPECT_EQ(copy.store_index_for_pattern(fresh), 4);
    EXPECT_EQ(storage.get_num_patterns(), 4);
}

TEST(LablinePatternStorage, FailsOnceItHolds65535Patterns) {
    STORAGE storage;
    STORAGE::PATTERN pattern;
    // Stores the one-element patterns {0} to {65534}, which take the identifiers 0 to 65534. That
    // is each 16-bit value but 65535, which is reserved as the illegal index.
    for (uint32_t k = 0; k < 65535; ++k) {
        pattern.assign({static_cast<uint16_t>(k)});
        // ASSERT rather than EXPECT, so that one wrong identifier ends the test instead of
        // producing tens of thousands of messages.
        ASSERT_EQ(storage.store_index_for_pattern(pattern), k);
    }
    // {0} has been stored since the first round and would need no new identifier. It fails all the
    // same, so the limit applies to each call on a full storage and not just to calls that add a
    // pattern.
    pattern.assign({0});
    expect_failure([&] { storage.store_index_for_pattern(pattern); },
                   "size < KOVA_LEGACY::ILLEGAL_INDEX");
    expect_failure([&] { storage.get_num_patterns(); }, "size < KOVA_LEGACY::ILLEGAL_INDEX");
}

// ---------------------------------------------------------------------------------------
// Counts by location

// Block modules "LAB" and "MLAB" (made in that order) of a 4 by 4 grid.
struct TWO_MODULES {
    // dev owns the database the two module pointers lead into, so they are valid for as long as
    // this fixture lives. The builder is local to the constructor; its references serve just to
    // look the modules up by id after finalize().
    KOVA_DEVICE dev;
    KOVA_MODULE* lab = nullptr;
    KOVA_MODULE* mlab = nullptr;
    TWO_MODULES() {
        B b;
        b.set_top(b.add_module("top", 4));
        auto l = b.add_module("LAB", 0);
        auto m = b.add_module("MLAB", 0);
        b.set_grid(4, 4);
        dev = b.finalize();
        lab = dev.db->get_module(l.id);
        mlab = dev.db->get_module(m.id);
    }
};

// One LAB line counted: at block location (column, row), line at (x, y), of a pattern.
struct COUNT {
    int32_t column, row, x, y;
    uint16_t pattern;
};

// Two LAB lines of pattern 0 and one of pattern 1 at a location, lines at (5, 5).
std::vector<COUNT> two_and_one(int32_t column, int32_t row) {
    return {{column, row, 5, 5, 0}, {column, row, 5, 5, 1}, {column, row, 5, 5, 0}};
}

TEST(LablineCountsByLocation, ConsistentModulesNumberEachLocationPatternByPattern) {
    TWO_MODULES m;
    COUNTS counts(4, 4);
    for (const COUNT& c : two_and_one(1, 1))
        counts.indicate_module_using_index(m.lab, c.x, c.y, c.column, c.row, c.pattern);
    // The lines here lie at (6, 5) instead of (5, 5). Lines must share a position within one block
    // location, but locations of the same module are compared by their pattern counts alone, so
    // LAB stays consistent.
    for (const COUNT& c : two_and_one(2, 3))
        counts.indicate_module_using_index(m.lab, c.x + 1, c.y, c.column, c.row, c.pattern);
    // A module of its own at one location, first in grid order.
    counts.indicate_module_using_index(m.mlab, 0, 0, 0, 2, 7);

    KOVA_REPORT_CAPTURE capture;
    // Turns the counts into number ranges, so counting comes before it and requests after it. At
    // both LAB locations pattern 0 has two lines and starts at 0, and pattern 1 starts after them
    // at 0 + 2 = 2.
    counts.finalize();
    EXPECT_EQ(capture.lines(SEV::INFO),
              (std::vector<std::string>{"Module LAB" + CONSISTENT, "Module MLAB" + CONSISTENT}))
        << "modules in the order they were made";
    EXPECT_EQ(counts.get_num_consistent_modules(), 2u);
    EXPECT_EQ(counts.get_num_inconsistent_modules(), 0u);

    // (column, row, pattern) -> i, in the order asked.
    const std::tuple<int32_t, int32_t, uint16_t, uint16_t> requests[] = {
        {2, 3, 1, 2}, {1, 1, 0, 0}, {1, 1, 1, 2},     {2, 3, 0, 0}, {1, 1, 0, 1},
        {2, 3, 0, 1}, {0, 2, 7, 0}, {0, 0, 0, 65535}, // a location that counted nothing
    };
    // Each request uses up a number, so the order of the rows matters. Pattern 0 at (1, 1) answers
    // 0 and later 1, while the requests for (2, 3) in between draw on counters of their own.
    for (auto [column, row, pattern, expected] : requests)
        EXPECT_EQ(counts.get_id_for(column, row, pattern), expected)
            << column << "," << row << " pattern " << pattern;
    // Both numbers of pattern 0 at (1, 1) were handed out above, so a third request must fail
    // rather than run into pattern 1's number 2. The next check asks for a pattern that this
    // location never counted; that fails too, unlike a location with no counts at all, which
    // answers 65535.
    expect_failure([&] { counts.get_id_for(1, 1, 0); }, TOO_MANY_NUMBERED);
    expect_failure([&] { counts.get_id_for(1, 1, 2); }, "pattern_finder_iter != map.m_map.end()");

    capture.clear();
    // In each line i is the pattern, n its number of lines and b its first number. Locations come
    // by column and then by row, so (0, 2) precedes (1, 1). The requests made above leave n and b
    // as they were.
    counts.print_results();
    EXPECT_EQ(
        capture.lines(SEV::INFO),
        (std::vector<std::string>{"x=0, y=2, name=MLAB, valid=1, i=7, n=1, b=0",
                                  "x=1, y=1, name=LAB, valid=1, i=0, n=2, b=0, i=1, n=1, b=2",
                                  "x=2, y=3, name=LAB, valid=1, i=0, n=2, b=0, i=1, n=1, b=2"}))
        << "only locations that counted a line";
}

TEST(LablineCountsByLocation, ModulesWhoseLocationsDisagreeNumberNothing) {
    struct CASE {
        const char* name;
        std::vector<COUNT> second; // the lines of LAB's second location
        const char* second_results;
    };
    // Each row is set against two_and_one at (1, 1), which has two lines of pattern 0 and one of
    // pattern 1. In the last row the first three lines give exactly those counts, and it is the
    // fourth, at y 4 instead of 5, that spoils the location without being counted.
    const CASE cases[] = {
        {"one line of pattern 0 fewer",
         {{2, 3, 5, 5, 0}, {2, 3, 5, 5, 1}},
         "x=2, y=3, name=LAB, valid=0, i=0, n=1, b=0, i=1, n=1, b=0"},
        {"another pattern besides",
         {{2, 3, 5, 5, 0}, {2, 3, 5, 5, 1}, {2, 3, 5, 5, 0}, {2, 3, 5, 5, 4}},
         "x=2, y=3, name=LAB, valid=0, i=0, n=2, b=0, i=1, n=1, b=0, i=4, n=1, b=0"},
        {"lines at two xlow: the location takes no more counts",
         {{2, 3, 5, 5, 0}, {2, 3, 6, 5, 1}, {2, 3, 5, 5, 0}, {2, 3, 5, 5, 1}},
         "x=2, y=3, name=LAB, valid=0, i=0, n=1, b=0"},
        {"lines at two ylow",
         {{2, 3, 5, 5, 0}, {2, 3, 5, 5, 1}, {2, 3, 5, 5, 0}, {2, 3, 5, 4, 0}},
         "x=2, y=3, name=LAB, valid=0, i=0, n=2, b=0, i=1, n=1, b=0"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Modules and counts are made anew for each row, because both the counts and the verdict
        // on a module build up in the object.
        TWO_MODULES m;
        COUNTS counts(4, 4);
        for (const COUNT& l : two_and_one(1, 1))
            counts.indicate_module_using_index(m.lab, l.x, l.y, l.column, l.row, l.pattern);
        for (const COUNT& l : c.second)
            counts.indicate_module_using_index(m.lab, l.x, l.y, l.column, l.row, l.pattern);
        // Another module at its own location stays consistent.
        counts.indicate_module_using_index(m.mlab, 0, 0, 3, 0, 0);

        KOVA_REPORT_CAPTURE capture;
        counts.finalize();
        EXPECT_EQ(capture.lines(SEV::INFO), (std::vector<std::string>{"Module LAB" + INCONSISTENT,
                                                                      "Module MLAB" + CONSISTENT}));
        EXPECT_EQ(counts.get_num_consistent_modules(), 1u);
        EXPECT_EQ(counts.get_num_inconsistent_modules(), 1u);
        // Both locations answer 65535, including (1, 1), whose own lines are in order: one bad
        // location withdraws the numbers of the whole module. In the xlow row pattern 1 was never
        // counted at (2, 3), yet the answer is 65535 and not a failure, so the verdict comes
        // before the search for the pattern.
        for (auto [column, row] : {std::pair{1, 1}, std::pair{2, 3}})
            for (uint16_t pattern : {0, 1})
                EXPECT_EQ(counts.get_id_for(column, row, pattern), 65535);
        EXPECT_EQ(counts.get_id_for(3, 0, 0), 0);

        capture.clear();
        counts.print_results();
        // The b values remain 0 for each LAB pattern, since ranges are laid out for consistent
        // modules only. At (1, 1) pattern 1 would otherwise start at 2.
        EXPECT_EQ(capture.lines(SEV::INFO),
                  (std::vector<std::string>{
                      "x=1, y=1, name=LAB, valid=0, i=0, n=2, b=0, i=1, n=1, b=0", c.second_results,
                      "x=3, y=0, name=MLAB, valid=1, i=0, n=1, b=0"}));
    }
}

TEST(LablineCountsByLocation, FailsOnTwoModulesAtOneLocationAndOutsideTheGrid) {
    TWO_MODULES m;
    // Four columns by three rows, so that mixing up the two shows: (3, 2) is inside while (0, 3)
    // is not.
    COUNTS counts(4, 3);
    counts.indicate_module_using_index(m.lab, 5, 5, 1, 1, 0);
    EXPECT_EQ(expect_failure([&] { counts.get_id_for(4, 0, 0); }, OUTSIDE_GRID).message,
              "Block location (4, 0) is outside the grid of 4 columns by 3 rows");
    // The position (5, 5) is the same as for the first line, so the different module is the one
    // thing that can make this call fail.
    expect_failure([&] { counts.indicate_module_using_index(m.mlab, 5, 5, 1, 1, 0); },
                   "map.m_module == module");

    // One step past each of the four edges, and 65535 for both, the largest 16-bit value.
    const std::pair<int32_t, int32_t> outside[] = {
        {4, 0}, {0, 3}, {-1, 0}, {0, -1}, {65535, 65535}};
    for (auto [column, row] : outside) {
        SCOPED_TRACE(std::to_string(column) + "," + std::to_string(row));
        // Column and row are captured as named copies because structured bindings cannot be
        // captured directly before C++20.
        expect_failure(
            [&, column = column, row = row] {
                counts.indicate_module_using_index(m.lab, 5, 5, column, row, 0);
            },
            OUTSIDE_GRID);
        expect_failure([&, column = column, row = row] { counts.get_id_for(column, row, 0); },
                       OUTSIDE_GRID);
    }
    KOVA_REPORT_CAPTURE quiet;
    counts.finalize();
    // The rejected calls have left the earlier count alone: pattern 0 at (1, 1) still has its one
    // line and gets number 0.
    EXPECT_EQ(counts.get_id_for(1, 1, 0), 0);
    EXPECT_EQ(counts.get_id_for(3, 2, 0), 65535) << "the last column and row are inside";
}

// ---------------------------------------------------------------------------------------
// LAB-line indexer

// What a handler answered: whether it handled the request, and i as it left it (4242 before).
struct ANSWER {
    bool handled;
    uint16_t i;
    bool operator==(const ANSWER&) const = default;
};
// GoogleTest prints values through this operator, so a failed comparison shows both answers in
// words.
std::ostream& operator<<(std::ostream& os, const ANSWER& a) {
    return os << (a.handled ? "handled, i=" : "declined, i=") << a.i;
}
// Both mean that the handler returned false. DECLINED has i as it was before the call;
// NOT_NUMBERED has it overwritten with 65535, which is the answer for a LAB line of an
// inconsistent block module.
constexpr ANSWER DECLINED{false, 4242};
constexpr ANSWER NOT_NUMBERED{false, 65535};
constexpr ANSWER handled(uint16_t i) {
    return {true, i};
}

ANSWER ask(const KOVA_CRG_LEGACY_I_ASSIGNER_BASE& handler, const KOVA_UNFOLDED_INST_PORT& port,
           ID type, uint16_t x = 0, uint16_t y = 0, uint16_t z = 0) {
    ANSWER a{false, 4242};
    a.handled = handler.get_i_if_handled(port, type, x, y, z, a.i);
    return a;
}

// Blocks of module "LAB" (view 2, IP root, with its view-0 equivalent "LAB", ports lim0..lim7)
// and routing instances of "WIRES" (ports ll0..ll7 of type "LAB_LINE", then untyped pass0..pass7)
// in a 4 by 4 grid. LAB-line nodes feed LIM nodes, directly or through pass nodes; the legacy
// i of LIMs and xlow, ylow of LAB lines are written once the device is built.
struct LAB_DEVICE {
    static constexpr uint32_t PORTS = 8;
    B b;
    kova_test::TOP_AND_BLOCK m;
    B::MODULE_REF wires;
    KOVA_DEVICE dev;
    std::optional<KOVA_CRG_LEGACY_DEV_ELEMENTS> catalogue;
    std::vector<std::pair<B::NODE_REF, uint16_t>> indices;
    std::vector<B::NODE_REF> lines;

    LAB_DEVICE() {
        m = kova_test::add_top_and_block(b, "LAB", kova_test::IP_ROOT::BLOCK_VIEW);
        // Both views get the same ports in the same order. The nodes are placed on the block view,
        // while its view-0 equivalent is there to stand for the block.
        for (uint32_t k = 0; k < PORTS; ++k) {
            b.add_port(m.block, "lim" + std::to_string(k), KOVA_PORT_DIRECTION::INPUT);
            b.add_port(m.primitive, "lim" + std::to_string(k), KOVA_PORT_DIRECTION::INPUT);
        }
        wires = b.add_module("WIRES", 0);
        declare_element_type_traits(b);
        for (uint32_t k = 0; k < PORTS; ++k)
            b.set_string(b.add_port(wires, "ll" + std::to_string(k), KOVA_PORT_DIRECTION::OUTPUT),
                         "ELEMENT_TYPE", "LAB_LINE");
        // These follow the eight LAB_LINE ports, so pass<k> has port index 8 + k; pass() relies on
        // that. They get no ELEMENT_TYPE and are therefore not taken for LAB lines.
        for (uint32_t k = 0; k < PORTS; ++k)
            b.add_port(wires, "pass" + std::to_string(k), KOVA_PORT_DIRECTION::OUTPUT);
        b.enable_routing_primitive();
        b.set_grid(4, 4);
    }
    B::INSTANCE_REF block(const std::string& name, uint16_t bcol, uint16_t brow,
                          bool spare_row = false) {
        auto inst = b.add_instance(m.top, name, m.block);
        b.set_attributes(b.path({inst}), bcol, brow, spare_row);
        return inst;
    }
    B::INSTANCE_REF routing(const std::string& name) { return b.add_instance(m.top, name, wires); }
    // A LIM node on port lim<k> of a block, with an i or none.
    B::NODE_REF lim(B::INSTANCE_REF block_inst, uint32_t k, std::optional<uint16_t> i) {
        auto n = b.add_node(b.path({block_inst}), k);
        if (i)
            indices.emplace_back(n, *i);
        return n;
    }
    // The LAB line on port ll<k>, at (x, y), with real edges to `fed`.
    B::NODE_REF line(B::INSTANCE_REF wire_inst, uint32_t k, const std::vector<B::NODE_REF>& fed,
                     uint16_t x = 1, uint16_t y = 2) {
        auto n = feeding(b.add_node(b.path({wire_inst}), k), fed);
        lines.push_back(n);
        positions[n.id] = {x, y};
        return n;
    }
    // An untyped node on port pass<k> with real edges to `fed`.
    B::NODE_REF pass(B::INSTANCE_REF wire_inst, uint32_t k, const std::vector<B::NODE_REF>& fed) {
        return feeding(b.add_node(b.path({wire_inst}), PORTS + k), fed);
    }
    // finalize() has to come first, since it produces the graph whose nodes are then given their
    // i, xlow and ylow, and the database the catalogue is built from.
    void build() {
        dev = b.finalize();
        for (auto [n, i] : indices)
            node(n)->set_legacy_i(i);
        for (auto [id, xy] : positions) {
            dev.graph->get_node(id)->set_legacy_xlow(xy.first);
            dev.graph->get_node(id)->set_legacy_ylow(xy.second);
        }
        catalogue.emplace(dev.db.get());
    }
    KOVA_ROUTING_BUILDER_NODE* node(B::NODE_REF n) const { return dev.graph->get_node(n.id); }
    KOVA_UNFOLDED_INST_PORT at(B::NODE_REF n) const { return node(n)->get_unfolded_inst_port(); }
    // Takes the type from the first LAB line instead of assuming a number, so at least one line
    // must have been added; with none, at(0) throws.
    ID lab_line_type() const {
        ID id = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        EXPECT_TRUE(catalogue->get_dev_element_enum_string_index(node(lines.at(0)), id));
        return id;
    }
    // Dereferences the catalogue, which is empty until build() has run. A null fallback means that
    // fed nodes without an i have nobody else to number them.
    INDEXER indexer(const KOVA_CRG_LEGACY_I_ASSIGNER_BASE* fallback = nullptr,
                    const std::string& type_name = "LAB_LINE") const {
        return INDEXER(dev.db.get(), dev.graph.get(), &*catalogue, fallback, type_name);
    }

  private:
    // Edges run from n to the nodes it feeds, in the order given. An empty list leaves n without
    // fanout.
    B::NODE_REF feeding(B::NODE_REF n, const std::vector<B::NODE_REF>& fed) {
        for (B::NODE_REF f : fed)
            b.add_edge(n, f);
        return n;
    }
    std::map<uint32_t, std::pair<uint16_t, uint16_t>> positions;
};

TEST(LablineIIndexer, InstancesOfABlockNumberTheirLabLinesAlikeByPattern) {
    LAB_DEVICE d;
    auto lab_a = d.block("lab_a", 1, 1);
    auto lab_b = d.block("lab_b", 2, 3);
    auto wa = d.routing("wa");
    auto wb = d.routing("wb");
    // The i values, not the port numbers, make up a pattern: a line feeding a5 and a2 has pattern
    // 2 5 whichever edge comes first.
    auto a5 = d.lim(lab_a, 0, 5), a2 = d.lim(lab_a, 1, 2), a7 = d.lim(lab_a, 2, 7);
    auto b5 = d.lim(lab_b, 0, 5), b2 = d.lim(lab_b, 1, 2), b7 = d.lim(lab_b, 2, 7);
    // Patterns 2 5 (identifier 0, first met), 2 5 again and 7 (identifier 1) at each block; at
    // lab_b the pattern-7 line comes first in the graph.
    auto a_first = d.line(wa, 0, {a5, a2});
    auto a_second = d.line(wa, 1, {a2, a5});
    auto a_seven = d.line(wa, 2, {a7});
    // The lines of lab_b lie at (3, 0), those of lab_a at the default (1, 2). Each block agrees
    // within itself, which is enough.
    auto b_seven = d.line(wb, 0, {b7}, 3, 0);
    auto b_first = d.line(wb, 1, {b2, b5}, 3, 0);
    auto b_second = d.line(wb, 2, {b5, b2}, 3, 0);
    d.build();
    const ID type = d.lab_line_type();

    KOVA_REPORT_CAPTURE capture;
    const INDEXER indexer = d.indexer();
    EXPECT_EQ(capture.lines(SEV::INFO),
              (std::vector<std::string>{"Num Lablines 6", "Module LAB" + CONSISTENT}));
    EXPECT_EQ(indexer.get_num_lab_lines(), 6u);
    EXPECT_EQ(indexer.get_num_consistent_block_modules(), 1u);
    EXPECT_EQ(indexer.get_num_inconsistent_block_modules(), 0u);

    // Pattern 0 takes 0 and 1 in the order asked, pattern 1 takes 2; x, y and z play no part.
    struct REQUEST {
        B::NODE_REF line;
        uint16_t x, y, z;
        ANSWER expected;
    };
    // Numbers go out by order of request, not of creation: a_second is asked before a_first and so
    // gets 0, leaving 1. Both blocks count separately, so b_second gets 0 as well. Each line is
    // asked once, as pattern 0 has just two numbers per block.
    const REQUEST requests[] = {
        {b_seven, 3, 0, 0, handled(2)},  {a_second, 0, 0, 0, handled(0)},
        {b_second, 9, 9, 9, handled(0)}, {a_first, 65535, 65535, 65535, handled(1)},
        {a_seven, 1, 2, 3, handled(2)},  {b_first, 0, 0, 0, handled(1)},
        {a5, 0, 0, 0, DECLINED}, // a LIM: not asked as a LAB line
    };
    for (const REQUEST& r : requests)
        EXPECT_EQ(ask(indexer, d.at(r.line), type, r.x, r.y, r.z), r.expected)
            << d.node(r.line)->get_name();
    // The port is that of a numbered line; the type alone differs, so the handler must check both.
    // Being declined, the request uses up no number.
    EXPECT_EQ(ask(indexer, d.at(a_first), ID(static_cast<unsigned short>(type.get_value() + 1))),
              DECLINED)
        << "a LAB line asked with another type";

    capture.clear();
    indexer.print_stats();
    EXPECT_EQ(capture.lines(SEV::INFO),
              (std::vector<std::string>{
                  "For block LAB: 2 different patterns.", "ID: 0 -->2 5 ", "ID: 1 -->7 ",
                  "x=1, y=1, name=LAB, valid=1, i=0, n=2, b=0, i=1, n=1, b=2",
                  "x=2, y=3, name=LAB, valid=1, i=0, n=2, b=0, i=1, n=1, b=2"}));

    // A type name the catalogue lacks: nothing is counted and every node is declined.
    capture.clear();
    // Construction succeeds with an unknown type name. No module line follows the total, because
    // no location has counted anything.
    const INDEXER none = d.indexer(nullptr, "NO_SUCH_TYPE");
    EXPECT_EQ(capture.lines(SEV::INFO), std::vector<std::string>{"Num Lablines 0"});
    EXPECT_EQ(none.get_num_lab_lines(), 0u);
    EXPECT_EQ(none.get_num_consistent_block_modules(), 0u);
    for (B::NODE_REF n : d.lines)
        EXPECT_EQ(ask(none, d.at(n), type), DECLINED);
}

// Handles the ports it was given, with their i; records every request.
class FALLBACK : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    // Keyed by occurrence and instance port together, since one instance port can stand for
    // several places in the unfolded design.
    std::map<std::pair<uint32_t, KOVA_INST_PORT*>, uint16_t> answers;
    // Mutable because get_i_if_handled is const in the interface, yet the test needs a log of the
    // calls.
    mutable std::vector<std::tuple<unsigned short, uint16_t, uint16_t, uint16_t>> asked;

    void answer(const KOVA_UNFOLDED_INST_PORT& port, uint16_t i) {
        answers[{port.get_unfolded_instance().get_occurrence(), port.get_inst_port()}] = i;
    }
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, ID type, uint16_t x, uint16_t y,
                          uint16_t z, uint16_t& i) const override {
        // Logged before the lookup, so requests that end up declined are recorded too. For those i
        // is left untouched.
        asked.emplace_back(type.get_value(), x, y, z);
        auto it =
            answers.find({port.get_unfolded_instance().get_occurrence(), port.get_inst_port()});
        if (it == answers.end())
            return false;
        i = it->second;
        return true;
    }
};

TEST(LablineIIndexer, FedNodesWithoutIndexPassOnToTheNodeTheyDriveOrTheFallback) {
    LAB_DEVICE d;
    auto lab = d.block("lab", 1, 1);
    auto spare = d.block("spare", 2, 2, true);
    auto w = d.routing("w");
    auto l4 = d.lim(lab, 0, 4), l6 = d.lim(lab, 1, 6);
    auto unnumbered = d.lim(lab, 2, std::nullopt), unnumbered_too = d.lim(lab, 3, std::nullopt);
    auto s1 = d.lim(spare, 0, 1);
    // Pass nodes lie outside every IP root: a LAB line through one belongs to the LIM's block.
    auto through_one = d.line(w, 0, {d.pass(w, 0, {l4})});
    // Both LIMs behind this pass node have an i, so nothing but the fork keeps the line from
    // getting a pattern.
    auto through_two = d.line(w, 1, {d.pass(w, 1, {l4, l6})});
    auto dead_end = d.line(w, 2, {});
    // The LIM has an i, so the spare row is the sole reason for this line to be declined.
    auto in_spare_row = d.line(w, 3, {s1});
    auto to_unnumbered = d.line(w, 4, {unnumbered});
    auto to_pass_of_unnumbered = d.line(w, 5, {d.pass(w, 2, {unnumbered_too})});
    auto direct = d.line(w, 6, {l6});
    auto unnumbered_behind_two = d.lim(lab, 4, std::nullopt);
    // The fallback has an answer for the first LIM and the second has an i of its own, but the
    // fork at the pass node stops the search before either counts.
    auto fallback_behind_two = d.line(w, 7, {d.pass(w, 3, {unnumbered_behind_two, l6})});
    d.build();
    const ID type = d.lab_line_type();

    // The fallback numbers one LIM itself and the node behind one pass node.
    FALLBACK fallback;
    // The values 3, 8 and 9 differ from each other and from the indices 4 and 6, so each line the
    // fallback helps with forms a pattern of its own.
    fallback.answer(d.at(unnumbered), 3);
    fallback.answer(d.at(unnumbered_too), 8);
    fallback.answer(d.at(unnumbered_behind_two), 9);

    struct CASE {
        const char* name;
        B::NODE_REF line;
        ANSWER alone, with_fallback;
    };
    // One LAB line per pattern at lab, so each takes its pattern's identifier: alone, patterns
    // 4 and 6; with the fallback 4, 3, 8 and 6, in graph order.
    const CASE cases[] = {
        {"one real edge: the node it drives", through_one, handled(0), handled(0)},
        {"two real edges: not followed", through_two, DECLINED, DECLINED},
        {"no fed node", dead_end, DECLINED, DECLINED},
        {"block in a spare row", in_spare_row, DECLINED, DECLINED},
        {"fed node numbered by the fallback", to_unnumbered, DECLINED, handled(1)},
        {"fallback asked again behind a pass node", to_pass_of_unnumbered, DECLINED, handled(2)},
        {"fed node with an i", direct, handled(1), handled(3)},
        {"fallback not asked behind two real edges", fallback_behind_two, DECLINED, DECLINED},
    };
    KOVA_REPORT_CAPTURE quiet;
    const INDEXER alone = d.indexer();
    const INDEXER with_fallback = d.indexer(&fallback);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(alone, d.at(c.line), type), c.alone);
        EXPECT_EQ(ask(with_fallback, d.at(c.line), type), c.with_fallback);
    }
    // One total per indexer. All eight lines are in it, including those that are declined
    // afterwards for lack of a pattern.
    EXPECT_EQ(quiet.count(SEV::INFO, "Num Lablines 8"), 2u);
    for (const auto& [t, x, y, z] : fallback.asked)
        EXPECT_EQ(std::make_tuple(t, x, y, z), std::make_tuple(0, 0, 0, 0))
            << "the fallback is asked with type 0 at 0, 0, 0";
    // Without this check the loop above would pass on an empty log and prove nothing.
    EXPECT_FALSE(fallback.asked.empty());
}

TEST(LablineIIndexer, InconsistentBlockModuleLeavesItsLabLinesUnnumbered) {
    LAB_DEVICE d;
    auto lab_a = d.block("lab_a", 1, 1);
    auto lab_b = d.block("lab_b", 2, 3);
    auto wa = d.routing("wa");
    auto wb = d.routing("wb");
    auto a5 = d.lim(lab_a, 0, 5), a7 = d.lim(lab_a, 1, 7);
    auto b5 = d.lim(lab_b, 0, 5), b7 = d.lim(lab_b, 1, 7);
    // lab_a has two lines of pattern 5 and one of pattern 7, lab_b one of each. The patterns are
    // the same, so the difference in count alone makes the module inconsistent.
    d.line(wa, 0, {a5});
    d.line(wa, 1, {a5});
    d.line(wa, 2, {a7});
    d.line(wb, 0, {b5}); // lab_b has one pattern-0 line fewer
    d.line(wb, 1, {b7});
    d.build();
    const ID type = d.lab_line_type();

    KOVA_REPORT_CAPTURE capture;
    const INDEXER indexer = d.indexer();
    EXPECT_EQ(capture.lines(SEV::INFO),
              (std::vector<std::string>{"Num Lablines 5", "Module LAB" + INCONSISTENT}));
    EXPECT_EQ(indexer.get_num_consistent_block_modules(), 0u);
    EXPECT_EQ(indexer.get_num_inconsistent_block_modules(), 1u);
    // The lines of lab_a are unnumbered as well, since the verdict covers the module and not one
    // block. Unlike a declined request, i is set to 65535.
    for (B::NODE_REF n : d.lines)
        EXPECT_EQ(ask(indexer, d.at(n), type), NOT_NUMBERED) << d.node(n)->get_name();
}

TEST(LablineIIndexer, FailsOnLabLinesItCannotPlace) {
    {
        SCOPED_TRACE("indexed fed nodes in two blocks");
        LAB_DEVICE d;
        auto a = d.lim(d.block("lab_a", 1, 1), 0, 5);
        auto c = d.lim(d.block("lab_b", 2, 3), 0, 6);
        d.line(d.routing("w"), 0, {a, c});
        d.build();
        expect_failure([&] { d.indexer(); }, "fanout_ip_root_inst == ip_root_inst");
    }
    {
        SCOPED_TRACE("a block without legacy attributes");
        LAB_DEVICE d;
        // Adds the instance directly instead of through block(), which would have given it a
        // column and row.
        auto a = d.lim(d.b.add_instance(d.m.top, "lab", d.m.block), 0, 5);
        d.line(d.routing("w"), 0, {a});
        d.build();
        expect_failure([&] { d.indexer(); }, "fanout_ip_root_attr");
    }
    {
        SCOPED_TRACE("two block modules at one location");
        LAB_DEVICE d;
        // A second block module, again with matching ports on both views, placed at (1, 1) just
        // like the LAB block below. Each line on its own could be placed; the clash appears when
        // the second one is counted.
        auto other = kova_test::add_block_views(d.b, "MLAB", kova_test::IP_ROOT::BLOCK_VIEW);
        d.b.add_port(other.block, "lim0", KOVA_PORT_DIRECTION::INPUT);
        d.b.add_port(other.primitive, "lim0", KOVA_PORT_DIRECTION::INPUT);
        auto mlab = d.b.add_instance(d.m.top, "mlab", other.block);
        d.b.set_attributes(d.b.path({mlab}), 1, 1);
        auto w = d.routing("w");
        d.line(w, 0, {d.lim(d.block("lab", 1, 1), 0, 5)});
        d.line(w, 1, {d.lim(mlab, 0, 5)});
        d.build();
        expect_failure([&] { d.indexer(); }, "map.m_module == module");
    }
    {
        SCOPED_TRACE("a block module without primitive view");
        LAB_DEVICE d;
        // Made by hand as a view-2 IP root, because the helper used for MLAB would add the
        // primitive view as well. The indexer can still be built and counts the line; what needs
        // the missing view is print_stats().
        auto solo = d.b.add_module("SOLO", 2);
        d.b.set_module_trait(solo, KOVA_MODULE::TRAIT_IP_ROOT);
        d.b.add_port(solo, "lim0", KOVA_PORT_DIRECTION::INPUT);
        auto inst = d.b.add_instance(d.m.top, "solo", solo);
        d.b.set_attributes(d.b.path({inst}), 1, 1);
        d.line(d.routing("w"), 0, {d.lim(inst, 0, 5)});
        d.build();
        KOVA_REPORT_CAPTURE quiet;
        const INDEXER indexer = d.indexer();
        EXPECT_EQ(quiet.lines(SEV::INFO), std::vector<std::string>{"Num Lablines 1"})
            << "no module to report";
        expect_failure([&] { indexer.print_stats(); }, "toplevel_block_iter.first");
    }
}

// A block module's pattern store fails at the first LAB line it is asked for once it holds
// 65535 patterns, even a line whose pattern it holds already: the last line here repeats the
// pattern of the line before it, among the lines counted together.
TEST(LablineIIndexer, FailsAtTheLineAfterTheStoreIsFullEvenOnAKnownPattern) {
    LAB_DEVICE d;
    auto lab = d.block("lab", 1, 1);
    auto w = d.routing("w");
    constexpr uint32_t PATTERNS = 65535;
    for (uint32_t k = 0; k < PATTERNS; ++k)
        d.line(w, 0, {d.lim(lab, 0, static_cast<uint16_t>(k))});
    d.line(w, 1, {d.lim(lab, 1, static_cast<uint16_t>(PATTERNS - 1))});
    d.build();
    KOVA_REPORT_CAPTURE quiet;
    expect_failure([&] { d.indexer(); }, "size < KOVA_LEGACY::ILLEGAL_INDEX");
}

TEST(LablineIIndexer, TwoNodesOfOnePortCountBothAndKeepTheFirstRecord) {
    LAB_DEVICE d;
    auto lab = d.block("lab", 0, 0);
    auto l4 = d.lim(lab, 0, 4), l6 = d.lim(lab, 1, 6);
    auto w = d.routing("w");
    auto first = d.line(w, 0, {l4});
    // Both lines share a port and a position, so the location stays valid with patterns 4 and 6,
    // one line each.
    d.line(w, 0, {l6}); // the same port: counted, not recorded
    d.build();
    KOVA_REPORT_CAPTURE quiet;
    const INDEXER indexer = d.indexer();
    EXPECT_EQ(quiet.count(SEV::INFO, "Num Lablines 2"), 1u);
    EXPECT_EQ(ask(indexer, d.at(first), d.lab_line_type()), handled(0)) << "pattern 4 of 4, 6";
    // Pattern 4 has a single number, which the request above used up. The failure confirms that
    // the port still leads to the first line's pattern; the second line's pattern 6 would have had
    // number 1 to give.
    expect_failure([&] { ask(indexer, d.at(first), d.lab_line_type()); }, TOO_MANY_NUMBERED);
}

TEST(LablineIIndexer, CreateForTestAppendsToTheChain) {
    LAB_DEVICE d;
    auto l = d.lim(d.block("lab", 0, 0), 0, 5);
    auto line = d.line(d.routing("w"), 0, {l});
    d.build();
    KOVA_CRG_LEGACY_I_ASSIGNER chain(d.dev.db.get(), false);
    KOVA_REPORT_CAPTURE quiet;
    // The handler is reached through the chain alone: the requests below go to chain, and its
    // answers must match those of an indexer asked directly.
    INDEXER::create_for_test(chain, d.dev.db.get(), d.dev.graph.get(), &*d.catalogue, nullptr,
                             "LAB_LINE");
    EXPECT_EQ(ask(chain, d.at(line), d.lab_line_type()), handled(0));
    EXPECT_EQ(ask(chain, d.at(l), d.lab_line_type()), DECLINED) << "not a LAB line";
}

} // namespace

// A LAB line that fails is met before a later node whose type lookup fails.
TEST(LablineIIndexer, FailsAtTheFirstBadNodeInGraphOrder) {
    LAB_DEVICE d;
    auto a = d.lim(d.block("lab_a", 1, 1), 0, 5);
    auto c = d.lim(d.block("lab_b", 2, 3), 0, 6);
    auto w = d.routing("w");
    d.line(w, 0, {a, c}); // fed nodes in two blocks
    // Sets up the later node: port index 8 is pass0, which gets a wire type and a HIPI node. It is
    // added after the LAB line and so follows it in the graph.
    auto wt = d.b.add_wire_type("H", 4, KOVA_DIRECTION_RIGHT);
    d.b.attach_wire_type(d.b.port_of(d.wires, LAB_DEVICE::PORTS), wt);
    d.b.add_node(d.b.path({w}), LAB_DEVICE::PORTS, KOVA_ROUTING_BUILDER_NODE::HIPI);
    d.build();
    // Takes any failure and compares the condition afterwards, so a wrong order shows up as the
    // other condition. If types were looked up for all nodes before any line was placed, the HIPI
    // node would fail first.
    const KOVA_REPORT_FAILURE f = expect_failure([&] { d.indexer(); });
    EXPECT_EQ(f.condition, "fanout_ip_root_inst == ip_root_inst");
}
