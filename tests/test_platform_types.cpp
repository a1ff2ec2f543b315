// Typed identifiers: explicit in and out, comparable with raw counts, never with another kind.
#include "kova_db/kova_db.h"

#include <gtest/gtest.h>

#include <concepts>
#include <type_traits>
#include <unordered_set>

namespace {

using DEV = KOVA_LEGACY::DEV_ELEMENT_ID;
using PLACE = KOVA_LEGACY::PLACE_DEV_ELEMENT_ID;

// Conversion is tested apart from construction: an id can be built from a raw value, but only when
// the code spells it out.
static_assert(!std::is_convertible_v<unsigned short, DEV>, "no implicit id from a raw value");
static_assert(!std::is_convertible_v<DEV, unsigned short>, "no implicit raw value from an id");
static_assert(std::is_constructible_v<DEV, unsigned short>);
static_assert(!std::is_constructible_v<DEV, PLACE>, "ids of two kinds do not convert");
static_assert(!std::equality_comparable_with<DEV, PLACE>, "ids of two kinds do not compare");
// Both operand orders are needed, since loops and range checks write the bound on either side.
static_assert(
    requires(DEV d, size_t n) {
        d < n;
        n < d;
        d == n;
    },
    "an id compares with a count");

TEST(TypedIds, DefaultIsTheSentinelAndRawComparisonsFollowTheValue) {
    EXPECT_EQ(DEV(), KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    // The sentinel is the largest unsigned short, so valid ids stay below it.
    EXPECT_EQ(DEV().get_value(), 0xFFFF);
    EXPECT_EQ(static_cast<unsigned short>(DEV(7)), 7);
    EXPECT_LT(DEV(3), DEV(4));
    const size_t names = 4;
    EXPECT_TRUE(DEV(3) < names);
    EXPECT_FALSE(DEV(4) < names);
    // The sentinel compares as 65535, so an `id < count` check rejects it like any index past the
    // end.
    EXPECT_TRUE(names < KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    EXPECT_TRUE(DEV(0) != -1) << "a negative raw value never equals an unsigned id";
    // Three entries, one repeated, leave two: hash and equality both follow the value.
    std::unordered_set<DEV> set{DEV(1), DEV(1), DEV(2)};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
