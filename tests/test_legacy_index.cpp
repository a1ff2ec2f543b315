// Index handlers and location maps: the handler chain, the default numbering, the location map
// and its iteration, and the BLC indexers.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "devices/kova_device_builder.h"
#include "kova_report/kova_report.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using B = KOVA_DEVICE_BUILDER;
using ID = KOVA_LEGACY::DEV_ELEMENT_ID;
using SET_MAP = X_Y_MAP<std::set<uint16_t>>;
using COUNTER_MAP = X_Y_MAP<uint16_t>;
using DEFAULT = KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM;
using kova_test::expect_failure;

// Condition text expected when a coordinate lies outside the grid. The default numbering tests and
// the location map tests share it, so rewording the library's check means changing this string
// too.
const char* const RANGE_CONDITION =
    "x < m_next_index_2d_array.size() && y < m_next_index_2d_array[0].size()";

// The answer of one handler: the index when it handled the request.
std::optional<uint16_t> ask(const KOVA_CRG_LEGACY_I_ASSIGNER_BASE& handler,
                            const KOVA_UNFOLDED_INST_PORT& port, ID type = ID(0), uint16_t x = 0,
                            uint16_t y = 0, uint16_t z = 0) {
    // Start value that no handler should touch when it declines. The check after the call compares
    // against it, so a handler that writes an index and then returns false is caught.
    uint16_t i = 4242;
    if (handler.get_i_if_handled(port, type, x, y, z, i))
        return i;
    // A non-fatal check: the request still counts as declined, and the calling test goes on with
    // its own comparison.
    EXPECT_EQ(i, 4242) << "a declining handler wrote i";
    return std::nullopt;
}

// A device with a grid and nothing else, for handlers that only need the grid size.
KOVA_DEVICE grid_device(uint16_t nx, uint16_t ny) {
    B b;
    b.set_top(b.add_module("top", 4));
    b.set_grid(nx, ny);
    return b.finalize();
}

// ---------------------------------------------------------------------------------------
// Handler chain

// Handles (with a fixed index) or declines, and records how it was asked.
class FAKE_HANDLER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    // With nullopt the handler declines every request; with a value it answers that same index
    // whatever port, type or location it is asked about.
    explicit FAKE_HANDLER(std::optional<uint16_t> answer) : m_answer(answer) {}
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, ID type, uint16_t x, uint16_t y,
                          uint16_t z, uint16_t& i) const override {
        // Counted before the answer is decided, so a request that ends in a decline counts as
        // well. The chain tests rely on it to see that a declining handler really was asked.
        ++calls;
        // The type is kept as its raw number, which lets a test compare the whole request with a
        // tuple of plain integers.
        last = {port, type.get_value(), x, y, z};
        if (!m_answer)
            return false;
        i = *m_answer;
        return true;
    }
    // The handler interface is const, so the recording members have to be mutable.
    mutable int calls = 0;
    mutable std::tuple<KOVA_UNFOLDED_INST_PORT, unsigned short, uint16_t, uint16_t, uint16_t> last;

  private:
    std::optional<uint16_t> m_answer;
};

// Runs each row on a fresh chain of two fakes and checks both the answer and who was asked. The
// row with index 0 would fail if the chain took a zero index for a decline instead of looking at
// the returned flag.
TEST(LegacyIChain, AsksHandlersInOrderUntilOneHandles) {
    B b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    auto leaf = b.add_module("LEAF", 4);
    b.add_port(leaf, "o", KOVA_PORT_DIRECTION::OUTPUT);
    auto n = b.add_node(b.path({b.add_instance(top, "a", leaf)}), 0);
    b.set_grid(2, 2);
    KOVA_DEVICE dev = b.finalize();
    // A port from a real node, not a default-made one: the fake's record starts out with a default
    // port, so an empty one would not show that the chain passed the port on.
    const KOVA_UNFOLDED_INST_PORT port = dev.graph->get_node(n.id)->get_unfolded_inst_port();

    struct CASE {
        const char* name;
        std::optional<uint16_t> first, second;
        std::optional<uint16_t> expected;
        // How often the second handler is asked: 0 when the first one answers, because the chain
        // stops there, and 1 when the first declines.
        int second_calls;
    };
    const CASE cases[] = {
        {"both would handle: the first wins", 5, 9, 5, 0},
        {"the first declines", std::nullopt, 9, 9, 1},
        {"both decline", std::nullopt, std::nullopt, std::nullopt, 1},
        {"index 0 is an answer", 0, 9, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = std::make_shared<FAKE_HANDLER>(c.first);
        auto second = std::make_shared<FAKE_HANDLER>(c.second);
        KOVA_CRG_LEGACY_I_ASSIGNER chain(dev.db.get(), false);
        // A second pointer to the same fake. It is given away to the chain, while the test keeps
        // its own pointer to read the recorded calls.
        std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE> held = first;
        chain.add_handler(std::move(held));
        // The pointer is null after the move, which shows that the chain took it over and did not
        // merely copy it.
        EXPECT_FALSE(held);
        chain.add_handler(second);
        EXPECT_EQ(ask(chain, port, ID(3), 1, 0, 2), c.expected);
        // One call even in the rows where the first handler declines: a handler is not asked again
        // within one request.
        EXPECT_EQ(first->calls, 1);
        EXPECT_EQ(second->calls, c.second_calls);
        EXPECT_EQ(first->last, std::make_tuple(port, 3, 1, 0, 2)) << "arguments passed on as given";
        // A copy shares the handlers.
        KOVA_CRG_LEGACY_I_ASSIGNER copy = chain;
        EXPECT_EQ(ask(copy, port, ID(3), 1, 0, 2), c.expected);
        // The fake saw one request through the original and one through the copy. Had the copy
        // cloned its handlers, this count would have stayed at 1.
        EXPECT_EQ(first->calls, 2);
    }
}

// The second constructor argument decides what happens when no handler answers. With false the
// chain itself declines; with true the request fails, and an empty chain is treated just like one
// whose handlers all decline.
TEST(LegacyIChain, MustHandleFailsWhenEveryHandlerDeclines) {
    KOVA_DEVICE dev = grid_device(2, 2);
    const KOVA_UNFOLDED_INST_PORT none;

    KOVA_CRG_LEGACY_I_ASSIGNER lenient(dev.db.get(), false);
    EXPECT_EQ(ask(lenient, none), std::nullopt) << "empty chain";

    KOVA_CRG_LEGACY_I_ASSIGNER empty(dev.db.get(), true);
    expect_failure([&] { ask(empty, none); }, "!m_must_handle || handled");

    KOVA_CRG_LEGACY_I_ASSIGNER declining(dev.db.get(), true);
    declining.add_handler(std::make_shared<FAKE_HANDLER>(std::nullopt));
    expect_failure([&] { ask(declining, none); }, "!m_must_handle || handled");
}

// The default numbering answers where the fake declines, so a chain that must handle each request
// does not fail here. Three requests for cell 1,1 get 0, 1 and 2, and the first one for cell 0,1
// starts again at 0.
TEST(LegacyIChain, DefaultAlgorithmAtTheEndTakesWhatTheOthersDecline) {
    KOVA_DEVICE dev = grid_device(2, 2);
    const KOVA_UNFOLDED_INST_PORT none;
    KOVA_CRG_LEGACY_I_ASSIGNER chain(dev.db.get(), true);
    auto declining = std::make_shared<FAKE_HANDLER>(std::nullopt);
    chain.add_handler(declining);
    DEFAULT::create_for_test(chain, dev.db.get());
    KOVA_REPORT_SCOPED_THROW throwing;
    for (uint16_t expected : {0, 1, 2})
        EXPECT_EQ(ask(chain, none, ID(1), 1, 1, 0), expected);
    EXPECT_EQ(ask(chain, none, ID(1), 0, 1, 0), 0);
    // Three requests at 1,1 and one at 0,1 make four. The earlier handler is asked first each
    // time, even though the default numbering answered all the previous requests.
    EXPECT_EQ(declining->calls, 4);
}

// ---------------------------------------------------------------------------------------
// Default numbering

TEST(LegacyIDefaultAlgorithm, NumbersEachTypeLocationAndZByItself) {
    // The grid is deliberately usable as a check on the order of coordinates: cell 2,1 exists in 3
    // columns by 2 rows, but 1,2 does not, so swapping x and y would fail.
    KOVA_DEVICE dev = grid_device(3, 2);
    DEFAULT alg = DEFAULT::create_for_test(dev.db.get());
    const KOVA_UNFOLDED_INST_PORT none; // never looked at
    struct REQUEST {
        unsigned short type;
        uint16_t x, y, z;
        uint16_t expected;
    };
    // The rows form one sequence on a single numbering object, so their order matters. Type 4 at
    // 1,1 with z 0 is asked three times at the start and gets 0, 1, 2; after requests for five
    // other keys it goes on with 3.
    const REQUEST requests[] = {
        {4, 1, 1, 0, 0}, {4, 1, 1, 0, 1}, {4, 1, 1, 0, 2}, // one key counts up
        {4, 1, 1, 7, 0},                                   // another z
        {5, 1, 1, 0, 0},                                   // another type
        {4, 0, 1, 0, 0}, {4, 1, 0, 0, 0},                  // another cell
        {4, 2, 1, 0, 0},                                   // the last column and row
        {4, 1, 1, 0, 3}, {5, 1, 1, 0, 1}, {4, 1, 1, 7, 1}, // each key kept its own count
    };
    for (const REQUEST& r : requests)
        EXPECT_EQ(ask(alg, none, ID(r.type), r.x, r.y, r.z), r.expected)
            << "type " << r.type << " at " << r.x << "," << r.y << " z " << r.z;
}

// The counter has 16 bits. The 65536 requests of the loop hand out 0 to 65535, the next one gets 0
// again and the one after it 1, without a failure being reported.
TEST(LegacyIDefaultAlgorithm, CounterWrapsToZeroAfter65535) {
    KOVA_DEVICE dev = grid_device(2, 2);
    DEFAULT alg = DEFAULT::create_for_test(dev.db.get());
    const KOVA_UNFOLDED_INST_PORT none;
    uint16_t i = 0;
    // The loop variable is wider than the index on purpose: a 16-bit one would wrap before
    // reaching 65536 and the loop would never end.
    for (unsigned k = 0; k < 65536; ++k) {
        // Fatal checks stop the test at the first wrong index; non-fatal ones could report tens of
        // thousands of failures after a single slip.
        ASSERT_TRUE(alg.get_i_if_handled(none, ID(2), 1, 1, 0, i));
        ASSERT_EQ(i, k);
    }
    EXPECT_EQ(ask(alg, none, ID(2), 1, 1, 0), 0);
    EXPECT_EQ(ask(alg, none, ID(2), 1, 1, 0), 1);
    EXPECT_EQ(ask(alg, none, ID(2), 1, 0, 0), 0) << "other keys are untouched";
}

// A copy takes over the counter values but not the counters themselves. After two requests the
// next index is 2 in both objects, and from then on a request to one does not advance the other.
TEST(LegacyIDefaultAlgorithm, CopyContinuesFromTheSameCountersThenCountsAlone) {
    KOVA_DEVICE dev = grid_device(2, 2);
    DEFAULT original = DEFAULT::create_for_test(dev.db.get());
    const KOVA_UNFOLDED_INST_PORT none;
    ask(original, none, ID(1), 0, 0, 0);
    ask(original, none, ID(1), 0, 0, 0);

    DEFAULT copy = original;
    EXPECT_EQ(ask(copy, none, ID(1), 0, 0, 0), 2);
    EXPECT_EQ(ask(original, none, ID(1), 0, 0, 0), 2);
    EXPECT_EQ(ask(original, none, ID(1), 0, 0, 0), 3);
    EXPECT_EQ(ask(copy, none, ID(1), 0, 0, 0), 3);
    // The key is new to both objects. The original creates its counter first, and the copy still
    // starts at 0 for the same key.
    EXPECT_EQ(ask(original, none, ID(9), 1, 1, 0), 0);
    EXPECT_EQ(ask(copy, none, ID(9), 1, 1, 0), 0) << "a key made after the copy is not shared";

    DEFAULT assigned = DEFAULT::create_for_test(dev.db.get());
    assigned = original;
    // The original has handed out 0 to 3 for this key by now, so the object assigned from it
    // continues with 4.
    EXPECT_EQ(ask(assigned, none, ID(1), 0, 0, 0), 4);
}

TEST(LegacyIDefaultAlgorithm, FailsOutsideTheGridAndOnDevicesWithoutColumns) {
    KOVA_DEVICE dev = grid_device(3, 2);
    DEFAULT alg = DEFAULT::create_for_test(dev.db.get());
    const KOVA_UNFOLDED_INST_PORT none;
    // The pairs are the first column past the end, the first row past the end, and the largest
    // 16-bit values, where adding one in 16 bits would wrap to 0.
    for (auto [x, y] : {std::pair<uint16_t, uint16_t>{3, 0}, {0, 2}, {0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        // The coordinates are captured as new variables because C++17 does not let a lambda
        // capture structured bindings by name.
        expect_failure([&, x = x, y = y] { ask(alg, none, ID(1), x, y, 0); }, RANGE_CONDITION);
    }

    KOVA_DEVICE no_columns = grid_device(0, 3);
    // A device without columns is refused as soon as the numbering object is created, before any
    // index is requested.
    auto e = expect_failure([&] { DEFAULT::create_for_test(no_columns.db.get()); }, "nx >= 1");
    EXPECT_EQ(e.message, "Can't handle devices with no columns");
}

// ---------------------------------------------------------------------------------------
// Location maps

// The key hash of the location maps is pinned: a cell walks its entries in the order the hash
// gives them, so a different value would reorder the i indices handed out.
TEST(XYMap, KeyHashIsTheSixtyFourBitCombineOfTypeThenZ) {
    // The combine runs in two steps, and each row gives both results: the type is mixed into seed
    // 0, then z is mixed into that value. The rows 0,0 and 0,1 share the first result and differ
    // only in the second.
    struct CASE {
        uint64_t type, z, type_only, combined;
    };
    const std::vector<CASE> cases = {
        {0, 0, 0x00000000e6546b64ULL, 0xcb34c5ae03d8f098ULL},
        {1, 0, 0xbbddcb5b9bc10e60ULL, 0xa21166ee20272944ULL},
        {0, 1, 0x00000000e6546b64ULL, 0xc6bf1a65fce686ecULL},
        {5, 3, 0xb1cc9079886661f3ULL, 0x555808672a972237ULL},
        {1234, 42, 0x969f8775dfeae761ULL, 0x4b3d2b8d181411adULL},
        {65535, 65535, 0xc9302112b2d4adeaULL, 0xa0b2a6bf9dad9cb8ULL},
    };
    static_assert(kova_crg_hash_combine_64(0, 0) == 0xe6546b64ULL, "usable at compile time");
    const COUNTER_MAP::HASH_COMBINE_TYPE_AND_Z hash;
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ", " + std::to_string(c.z));
        EXPECT_EQ(kova_crg_hash_combine_64(0, c.type), c.type_only);
        EXPECT_EQ(kova_crg_hash_combine_64(c.type_only, c.z), c.combined);
        // The functor must give the same value as the two separate steps above, which ties the
        // map's real key hash to the pinned numbers.
        EXPECT_EQ(hash({ID(static_cast<unsigned short>(c.type)), static_cast<uint16_t>(c.z)}),
                  static_cast<size_t>(c.combined));
    }
}

// The reference returned by get must stay valid while the map grows, since a caller may hold on to
// it. The inserted flag is set on each call: true for a new key, false for one that already
// exists.
TEST(XYMap, GetInsertsOnceAndKeepsTheReference) {
    SET_MAP map(3, 4);
    bool inserted = false;
    std::set<uint16_t>& first = map.get(ID(5), 1, 2, 0, inserted);
    EXPECT_TRUE(inserted);
    EXPECT_TRUE(first.empty());
    // A marker that makes this entry recognisable later: the other keys must show empty sets, and
    // a repeated lookup must find the 9.
    first.insert(9);

    // Keys that differ in one member are other entries.
    struct KEY {
        const char* name;
        unsigned short id;
        uint16_t x, y, z;
    };
    const KEY others[] = {
        {"same type and z, other column", 5, 2, 2, 0},
        {"same type and z, other row", 5, 1, 3, 0},
        {"same cell and type, other z", 5, 1, 2, 1},
        {"same cell and z, other type", 6, 1, 2, 0},
    };
    for (const KEY& k : others) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(map.get(ID(k.id), k.x, k.y, k.z, inserted).empty());
        EXPECT_TRUE(inserted);
    }

    // Many more entries in the same cell do not move the first one.
    for (uint16_t z = 100; z < 1100; ++z)
        map.get(ID(5), 1, 2, z, inserted);
    // A thousand entries were added to the cell in between. The same address shows that the entry
    // was not moved, so references taken earlier still point to live data.
    std::set<uint16_t>& again = map.get(ID(5), 1, 2, 0, inserted);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again, std::set<uint16_t>{9});

    COUNTER_MAP counters(2, 2);
    uint16_t& counter = counters.get(ID(1), 1, 1, 3, inserted);
    EXPECT_TRUE(inserted);
    // A new counter entry starts at zero although nobody assigned it. Numbering that begins at 0
    // for each key needs this.
    EXPECT_EQ(counter, 0);
    // Written through the returned reference and read back by the next lookup as 17, so get hands
    // out the stored value itself.
    counter = 17;
    EXPECT_EQ(counters.get(ID(1), 1, 1, 3, inserted), 17);
    EXPECT_FALSE(inserted);
}

TEST(XYMap, FailsOutsideTheGridAndWithoutColumns) {
    struct CASE {
        uint16_t nx, ny, x, y;
    };
    // The last row has three columns but no rows. Such a map can be built, yet no cell exists in
    // it, so even 0,0 is out of range.
    const CASE cases[] = {{3, 4, 3, 0}, {3, 4, 0, 4}, {3, 4, 0xFFFF, 0xFFFF}, {3, 0, 0, 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.nx) + "x" + std::to_string(c.ny) + " at " +
                     std::to_string(c.x) + "," + std::to_string(c.y));
        // Built outside the checked call, so that only the lookup can supply the expected failure.
        COUNTER_MAP map(c.nx, c.ny);
        bool inserted = false;
        expect_failure([&] { map.get(ID(1), c.x, c.y, 0, inserted); }, RANGE_CONDITION);
    }
    // No columns, unlike no rows, already fails in the constructor.
    auto e = expect_failure([] { SET_MAP map(0, 4); }, "nx >= 1");
    EXPECT_EQ(e.message, "Can't handle devices with no columns");
}

using ENTRY = std::tuple<uint16_t, uint16_t, unsigned short, uint16_t, std::set<uint16_t>>;

// Collects the entries in the order the iterator visits them. Column and row come first in the
// tuple, so sorting a result orders it by cell before type and z.
std::vector<ENTRY> walk(const SET_MAP& map) {
    std::vector<ENTRY> entries;
    for (auto it = map.begin(); it != map.end(); ++it) {
        ID id;
        uint16_t x = 0, y = 0, z = 0;
        // get_coords returns the type first, whereas the tuple puts x and y in front of it.
        it.get_coords(id, x, y, z);
        entries.emplace_back(x, y, id.get_value(), z, *it);
        // Stops after 101 entries, so a test with a larger map would get a shortened list from
        // this helper.
        if (entries.size() > 100)
            break; // a broken walk must not run forever
    }
    return entries;
}

TEST(XYMap, IteratesColumnsThenRowsAndVisitsEveryEntryOnce) {
    // The entries are added with column 1 before column 0, so the order of the walk cannot come
    // from the order of insertion.
    SET_MAP map(3, 4);
    bool inserted = false;
    map.get(ID(7), 1, 0, 1, inserted).insert(4);
    map.get(ID(3), 0, 2, 0, inserted) = {1, 2};
    map.get(ID(3), 0, 2, 5, inserted);               // an entry with an empty set is still one
    map.get(ID(1), 2, 3, 0, inserted).insert(65535); // the last cell of the last column

    auto first = map.begin();
    ID id;
    // Start values that lie outside the grid, so coordinates that get_coords failed to write would
    // show up.
    uint16_t x = 9, y = 9, z = 9;
    first.get_coords(id, x, y, z);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(id.get_value(), 3);
    // Both entries of cell 0,2 have type 3, and which one comes first depends on the key hash. The
    // test accepts either.
    EXPECT_TRUE(z == 0 || z == 5);

    std::vector<ENTRY> entries = walk(map);
    std::vector<std::pair<uint16_t, uint16_t>> cells;
    for (const ENTRY& e : entries)
        cells.emplace_back(std::get<0>(e), std::get<1>(e));
    // Compared before sorting, since the order of the cells is the point here. Cell 0,2 appears
    // twice because it holds two entries.
    EXPECT_EQ(cells, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 2}, {0, 2}, {1, 0}, {2, 3}}));
    // The order within a cell is left open above, so the full contents are compared in sorted
    // order.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(
        entries,
        (std::vector<ENTRY>{
            {0, 2, 3, 0, {1, 2}}, {0, 2, 3, 5, {}}, {1, 0, 7, 1, {4}}, {2, 3, 1, 0, {65535}}}));

    // The walk hands out the map's own sets.
    *map.begin() = {42};
    // The value assigned through the iterator is seen by a fresh walk. Nothing was inserted in
    // between, so the first entry is still the same one.
    EXPECT_EQ(std::get<4>(walk(map).front()), std::set<uint16_t>{42});
}

TEST(XYMap, EmptyAndSingleEntryWalks) {
    SET_MAP empty(3, 4);
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_FALSE(empty.begin() != empty.end());

    // With zero rows each column is empty, and begin must run through all of them to reach the end
    // without reading a cell.
    SET_MAP no_rows(3, 0);
    EXPECT_TRUE(no_rows.begin() == no_rows.end());
    EXPECT_TRUE(walk(no_rows).empty());

    // The only entry sits in the first cell, in the middle, or in the last cell. That covers
    // skipping empty cells before the entry, after it, and on both sides.
    for (auto [x, y] : {std::pair<uint16_t, uint16_t>{0, 0}, {1, 2}, {2, 3}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        SET_MAP one(3, 4);
        bool inserted = false;
        one.get(ID(2), x, y, 6, inserted);
        auto it = one.begin();
        EXPECT_TRUE(it != one.end());
        // One step from the only entry must pass over the remaining empty cells and equal end.
        EXPECT_TRUE(it.incrme() == one.end());
    }
}

TEST(XYMap, CopyIsIndependentAndMoveLeavesNoColumns) {
    SET_MAP map(2, 2);
    bool inserted = false;
    map.get(ID(1), 1, 1, 0, inserted).insert(3);

    SET_MAP copy = map;
    copy.get(ID(1), 1, 1, 0, inserted).insert(4);
    copy.get(ID(2), 0, 0, 0, inserted);
    // The copy got a 4 in the shared key's set and an additional entry. The original still shows
    // one entry holding only 3.
    EXPECT_EQ(walk(map), (std::vector<ENTRY>{{1, 1, 1, 0, {3}}}));
    EXPECT_EQ(walk(copy).size(), 2u);

    SET_MAP moved = std::move(copy);
    EXPECT_EQ(walk(moved).size(), 2u);
    EXPECT_TRUE(copy.begin() == copy.end()); // NOLINT(bugprone-use-after-move)
    // Cell 0,0 was valid in the 2 by 2 map. After the move no columns are left, so the same lookup
    // now fails the range check instead of creating an entry.
    expect_failure([&] { copy.get(ID(1), 0, 0, 0, inserted); }, RANGE_CONDITION);
}

// ---------------------------------------------------------------------------------------
// BLC re-index of a block port

// Instances of "BLK", whose view 0 is instantiated and whose block view (view 2) carries the
// re-indices and subtractors, and of "OTHER", a module without a block view.
struct BLC_DEVICE {
    B b;
    B::MODULE_REF top, blk, blk0, other;
    B::INSTANCE_REF blk_inst, other_inst;
    KOVA_DEVICE dev;

    BLC_DEVICE() {
        const kova_test::TOP_AND_BLOCK m = kova_test::add_top_and_block(b, "BLK");
        top = m.top;
        blk = m.block;
        blk0 = m.primitive;
        other = b.add_module("OTHER", 0);
        // The port does carry a re-index of 7, so an indexer that read it directly from the
        // instantiated module would answer 7 where the test expects a decline.
        b.add_port(other, "o", KOVA_PORT_DIRECTION::OUTPUT, 7);
        // The instance is made from view 0, while the re-index sits on the ports of the block
        // view. An indexer has to get from one to the other to find it.
        blk_inst = b.add_instance(top, "blk", blk0);
        other_inst = b.add_instance(top, "other", other);
        b.enable_routing_primitive(); // the catalogue reads the routing template graph
        b.set_grid(4, 4);
    }
    // A port on both views; answers its index.
    uint32_t port(int32_t re_index, std::optional<int32_t> subtractor = std::nullopt) {
        // Taken before the port is added, so it is the index the new port will have. It also
        // serves for the instantiated view, which requires both views to hold the same number of
        // ports; add ports only in pairs.
        uint32_t index = b.num_ports(blk);
        std::string name = "p";
        name += std::to_string(index);
        auto p = b.add_port(blk, name, KOVA_PORT_DIRECTION::OUTPUT, re_index);
        b.add_port(blk0, name, KOVA_PORT_DIRECTION::OUTPUT);
        // Without a value nothing is set at all. A device whose ports all skip it has no
        // subtractor trait, which one of the tests below depends on.
        if (subtractor)
            b.set_int(p, "OSPREL_I_INDEX_SUBTRACTOR", *subtractor);
        return index;
    }
    B::NODE_REF node(uint32_t port_index) { return b.add_node(b.path({blk_inst}), port_index); }
    // Ports and nodes must be added before this call, and node ports can be looked up only after
    // it, because the graph belongs to the finished device.
    void build() { dev = b.finalize(); }
    KOVA_UNFOLDED_INST_PORT at(B::NODE_REF n) const {
        return dev.graph->get_node(n.id)->get_unfolded_inst_port();
    }
};

TEST(BlcIIndexer, TakesTheBlockPortsReIndexMinusItsSubtractor) {
    struct CASE {
        const char* name;
        int32_t re_index;
        std::optional<int32_t> subtractor;
        std::optional<uint16_t> expected;
    };
    // The result is the difference modulo 65536: 7 minus 9 is -2 and becomes 65534. The low 16
    // bits of INT32_MIN are 0, which leaves 7; those of INT32_MAX are 65535, and 7 minus 65535
    // wraps to 8. A re-index of -1 means there is none, so the subtractor is not used.
    const CASE cases[] = {
        {"7 minus 4", 7, 4, 3},
        {"no subtractor value on the port", 7, std::nullopt, 7},
        {"below zero wraps", 7, 9, 65534},
        {"lowest subtractor wraps as any other", 7, INT32_MIN, 7},
        {"highest subtractor", 7, INT32_MAX, 8},
        {"zero", 0, 0, 0},
        {"largest", 65534, std::nullopt, 65534},
        {"no re-index", -1, 4, std::nullopt},
    };
    BLC_DEVICE d;
    std::vector<B::NODE_REF> nodes;
    for (const CASE& c : cases)
        nodes.push_back(d.node(d.port(c.re_index, c.subtractor)));
    auto other = d.b.add_node(d.b.path({d.other_inst}), 0);
    d.build();
    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(d.dev.db.get());
    KOVA_CRG_BLC_I_INDEXER indexer(d.dev.db.get(), catalogue);
    for (size_t k = 0; k < nodes.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        // Type, location and z are arbitrary here; the expected index depends on the port alone.
        EXPECT_EQ(ask(indexer, d.at(nodes[k]), ID(0), 1, 2, 3), cases[k].expected);
    }
    EXPECT_EQ(ask(indexer, d.at(other)), std::nullopt) << "a module without a block view";
    EXPECT_EQ(ask(indexer, KOVA_UNFOLDED_INST_PORT()), std::nullopt) << "no port";
}

TEST(BlcIIndexer, SubtractsNothingWithoutTheSubtractorTrait) {
    BLC_DEVICE d;
    auto n = d.node(d.port(7));
    d.build();
    // Makes sure the trait is really absent. If it existed with no value set, the test would pass
    // without covering the case it is meant for.
    ASSERT_EQ(KOVA_PORT::find_int_trait(d.dev.db.get(), "OSPREL_I_INDEX_SUBTRACTOR"), nullptr);
    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(d.dev.db.get());
    EXPECT_EQ(ask(KOVA_CRG_BLC_I_INDEXER(d.dev.db.get(), catalogue), d.at(n)), 7);
}

TEST(BlcIIndexer, DeclinesHipiMuxTypesByExactName) {
    BLC_DEVICE d;
    auto n = d.node(d.port(7, 4));
    d.build();
    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(d.dev.db.get());
    struct CASE {
        const char* name;
        std::optional<uint16_t> expected;
    };
    // The port would give 7 minus 4, so 3 shows that a type was let through. Lower case, a longer
    // name and HIPI_P_MUX are not declined. HIPI_T_MUX is listed twice, so adding the name again
    // must not lose the decline.
    const CASE cases[] = {{"LAB_IN", 3},
                          {"HIPI_T_MUX", std::nullopt},
                          {"HIPI_P_MUX", 3},
                          {"HIPI_M_MUX", std::nullopt},
                          {"hipi_t_mux", 3},
                          {"HIPI_T_MUX_X", 3},
                          {"HIPI_T_MUX", std::nullopt}};
    std::vector<ID> ids;
    for (const CASE& c : cases)
        ids.push_back(catalogue.add_string(c.name));
    KOVA_CRG_BLC_I_INDEXER indexer(d.dev.db.get(), catalogue);
    for (size_t k = 0; k < ids.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(ask(indexer, d.at(n), ids[k]), cases[k].expected);
    }
}

TEST(BlcIIndexer, FailsOnAReIndexOf65535OrMore) {
    BLC_DEVICE d;
    auto at_limit = d.node(d.port(65535));
    // 100000 minus 50000 would fit into 16 bits, but the limit applies to the re-index before the
    // subtraction, so this port fails too.
    auto beyond = d.node(d.port(100000, 50000));
    d.build();
    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(d.dev.db.get());
    KOVA_CRG_BLC_I_INDEXER indexer(d.dev.db.get(), catalogue);
    for (auto n : {at_limit, beyond})
        expect_failure([&] { ask(indexer, d.at(n)); },
                       "re_index_unsigned < KOVA_LEGACY::ILLEGAL_INDEX");
}

TEST(BlcIIndexer, CreateForTestAppendsToTheChain) {
    BLC_DEVICE d;
    auto n = d.node(d.port(7, 4));
    auto none = d.node(d.port(-1));
    d.build();
    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(d.dev.db.get());
    // The chain may decline, so the port without a re-index yields no answer instead of a failure.
    KOVA_CRG_LEGACY_I_ASSIGNER chain(d.dev.db.get(), false);
    KOVA_CRG_BLC_I_INDEXER::create_for_test(d.dev.db.get(), catalogue, chain);
    EXPECT_EQ(ask(chain, d.at(n)), 3);
    EXPECT_EQ(ask(chain, d.at(none)), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// BLC re-index of a mux instance

// Instances of "MUX" (netlist view, not a placement block) with ports in, o1, o2 and io, and of
// "PLAIN" (netlist view, a placement block) with an output.
struct MUX_DEVICE {
    B b;
    B::MODULE_REF top, mux, plain;
    KOVA_DEVICE dev;
    std::vector<std::pair<std::string, B::INSTANCE_REF>> insts;

    MUX_DEVICE(bool re_index_trait, bool subtractor_trait) {
        top = b.add_module("top", 4);
        b.set_top(top);
        mux = b.add_module("MUX", 4);
        // Marks what separates MUX from PLAIN for the indexer: PLAIN also has an output and can
        // carry a re-index, but lacks this trait and is declined.
        b.set_module_trait(mux, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
        b.add_port(mux, "in", KOVA_PORT_DIRECTION::INPUT);
        b.add_port(mux, "o1", KOVA_PORT_DIRECTION::OUTPUT);
        b.add_port(mux, "o2", KOVA_PORT_DIRECTION::OUTPUT);
        b.add_port(mux, "io", KOVA_PORT_DIRECTION::BIDIR);
        plain = b.add_module("PLAIN", 4);
        b.add_port(plain, "o", KOVA_PORT_DIRECTION::OUTPUT);
        // The default of -1 stands for no re-index, so instances without a value of their own are
        // declined.
        if (re_index_trait)
            b.declare_int_trait(KOVA_TRAIT_OWNER::INSTANCE, "BLC_RE_INDEX", -1);
        if (subtractor_trait)
            b.declare_int_trait(KOVA_TRAIT_OWNER::INSTANCE, "OSPREL_I_INDEX_SUBTRACTOR");
        b.set_grid(4, 4);
    }
    B::INSTANCE_REF instance(const std::string& name, B::MODULE_REF master,
                             std::optional<int32_t> re_index, int32_t subtractor = 0) {
        auto i = b.add_instance(top, name, master);
        if (re_index)
            b.set_int(i, "BLC_RE_INDEX", *re_index);
        // A subtractor of 0 is not written, so it cannot be told from one that was never given.
        // The instance is recorded for build, which creates its nodes.
        if (subtractor)
            b.set_int(i, "OSPREL_I_INDEX_SUBTRACTOR", subtractor);
        insts.emplace_back(name, i);
        return i;
    }
    // One node per port of every instance, by "instance:port".
    std::map<std::string, B::NODE_REF> build() {
        std::map<std::string, B::NODE_REF> nodes;
        // The names must stay in the order in which the constructor added the ports, because the
        // position in this list is used as the port index of the node.
        const std::vector<const char*> mux_ports = {"in", "o1", "o2", "io"};
        for (auto& [name, inst] : insts) {
            bool is_mux = b.master_of(inst).id == mux.id;
            for (uint32_t k = 0; k < (is_mux ? 4u : 1u); ++k)
                nodes[name + ":" + (is_mux ? mux_ports[k] : "o")] = b.add_node(b.path({inst}), k);
        }
        dev = b.finalize();
        return nodes;
    }
    KOVA_UNFOLDED_INST_PORT at(B::NODE_REF n) const {
        return dev.graph->get_node(n.id)->get_unfolded_inst_port();
    }
};

TEST(BlcMuxInstanceIndexer, GivesEveryOutputOfAMuxInstanceItsReIndex) {
    // Instance "a" gives 12 minus 2, so 10 on both outputs. The input and the bidirectional port
    // of the same instance are declined, and so are a missing and a negative re-index.
    MUX_DEVICE d(true, true);
    d.instance("a", d.mux, 12, 2);
    d.instance("zero", d.mux, 0);
    d.instance("largest", d.mux, 65534);
    d.instance("unset", d.mux, std::nullopt);
    d.instance("negative", d.mux, -5);
    d.instance("lowest subtractor", d.mux, 12, INT32_MIN); // keeps the low 16 bits
    d.instance("plain", d.plain, 5);
    auto nodes = d.build();
    KOVA_CRG_BLC_MUX_INSTANCE_INDEXER indexer(d.dev.db.get());
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"a:o1", 10},
        {"a:o2", 10},
        {"a:in", std::nullopt},
        {"a:io", std::nullopt},
        {"zero:o1", 0},
        {"largest:o2", 65534},
        {"unset:o1", std::nullopt},
        {"negative:o1", std::nullopt},
        {"lowest subtractor:o1", 12},
        {"plain:o", std::nullopt},
    };
    for (auto [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ask(indexer, d.at(nodes.at(name)), ID(6), 1, 2, 3), expected);
    }
    EXPECT_EQ(ask(indexer, KOVA_UNFOLDED_INST_PORT()), std::nullopt) << "no port";
}

TEST(BlcMuxInstanceIndexer, MissingTraits) {
    struct CASE {
        const char* name;
        bool re_index_trait, subtractor_trait;
        std::optional<uint16_t> expected;
    };
    const CASE cases[] = {
        {"both traits", true, true, 10},
        {"no subtractor trait: nothing subtracted", true, false, 12},
        {"no re-index trait: declined", false, true, std::nullopt},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's instance helper and build are bypassed here, so values are set only for
        // traits the row declares. With 12 and 2 the answer is 10, or 12 when the subtractor trait
        // does not exist.
        MUX_DEVICE d(c.re_index_trait, c.subtractor_trait);
        auto i = d.b.add_instance(d.top, "a", d.mux);
        if (c.re_index_trait)
            d.b.set_int(i, "BLC_RE_INDEX", 12);
        if (c.subtractor_trait)
            d.b.set_int(i, "OSPREL_I_INDEX_SUBTRACTOR", 2);
        // Port 1 is o1, the first output; port 0 is the input, which would be declined in any
        // case.
        auto n = d.b.add_node(d.b.path({i}), 1);
        d.dev = d.b.finalize();
        EXPECT_EQ(ask(KOVA_CRG_BLC_MUX_INSTANCE_INDEXER(d.dev.db.get()), d.at(n)), c.expected);
    }
}

TEST(BlcMuxInstanceIndexer, FailsOnBadInstanceValues) {
    MUX_DEVICE d(true, true);
    d.instance("above", d.mux, 3, 5);
    d.instance("limit", d.mux, 65535);
    d.instance("beyond", d.mux, 70000, 10000);
    auto nodes = d.build();
    KOVA_CRG_BLC_MUX_INSTANCE_INDEXER indexer(d.dev.db.get());
    // Unlike the port indexer, which wraps, a subtractor above the re-index fails: 3 minus 5 is
    // refused. The upper limit again applies before subtracting, so 70000 minus 10000 fails
    // although 60000 would fit.
    const std::pair<const char*, const char*> cases[] = {
        {"above:o1", "result >= subtractor"},
        {"limit:o2", "value < KOVA_LEGACY::ILLEGAL_INDEX"},
        {"beyond:o1", "value < KOVA_LEGACY::ILLEGAL_INDEX"},
    };
    for (auto [name, condition] : cases) {
        SCOPED_TRACE(name);
        expect_failure([&, name = name] { ask(indexer, d.at(nodes.at(name))); }, condition);
    }
    // The same instance fails on o1, so the port direction must be tested before the instance's
    // values are looked at.
    EXPECT_EQ(ask(indexer, d.at(nodes.at("above:in"))), std::nullopt) << "inputs are not checked";
}

// ---------------------------------------------------------------------------------------
// Both indexers in one chain, in the augmentation's order

TEST(BlcIndexerChain, ThePortReIndexIsAskedFirst) {
    B b;
    auto top = b.add_module("top", 4);
    b.set_top(top);
    // A mux whose block view gives its first output a re-index of its own.
    auto mux = b.add_module("MUXB", 4);
    // The same module name in another view. Linking the two lets a port of the instantiated mux
    // lead to the re-index on its block port.
    auto mux_block = b.add_module("MUXB", 2);
    b.make_equivalent(mux, mux_block);
    b.set_module_trait(mux, KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK);
    // Both views get their ports in the same order, so o1 is port 0 and o2 is port 1 in each. Only
    // o1 has a re-index on the port; the -1 on o2 leaves it to the instance.
    for (auto [name, re_index] : {std::pair{"o1", 5}, std::pair{"o2", -1}}) {
        b.add_port(mux, name, KOVA_PORT_DIRECTION::OUTPUT);
        b.add_port(mux_block, name, KOVA_PORT_DIRECTION::OUTPUT, re_index);
    }
    b.declare_int_trait(KOVA_TRAIT_OWNER::INSTANCE, "BLC_RE_INDEX", -1);
    auto inst = b.add_instance(top, "m", mux);
    b.set_int(inst, "BLC_RE_INDEX", 12);
    auto o1 = b.add_node(b.path({inst}), 0);
    auto o2 = b.add_node(b.path({inst}), 1);
    b.enable_routing_primitive();
    b.set_grid(2, 2);
    KOVA_DEVICE dev = b.finalize();
    KOVA_DB* db = dev.db.get();
    auto at = [&](B::NODE_REF n) { return dev.graph->get_node(n.id)->get_unfolded_inst_port(); };

    KOVA_CRG_LEGACY_DEV_ELEMENTS catalogue(db);
    auto port_indexer = std::make_shared<KOVA_CRG_BLC_I_INDEXER>(db, catalogue);
    auto mux_indexer = std::make_shared<KOVA_CRG_BLC_MUX_INSTANCE_INDEXER>(db);
    // Each indexer is asked alone first, to show that they disagree on o1. Without that, the
    // chain's answer would say nothing about the order.
    EXPECT_EQ(ask(*port_indexer, at(o1)), 5);
    EXPECT_EQ(ask(*mux_indexer, at(o1)), 12) << "both indexers could take o1";

    KOVA_CRG_LEGACY_I_ASSIGNER chain(db, false);
    // The order of these two calls decides the result for o1: 5 from the port as written, 12 from
    // the instance if they were swapped.
    chain.add_handler(port_indexer);
    chain.add_handler(mux_indexer);
    EXPECT_EQ(ask(chain, at(o1)), 5);
    EXPECT_EQ(ask(chain, at(o2)), 12) << "no port re-index: the mux instance's";
}

} // namespace
