// Small shared types of the device model: ids and sentinels, directions, view types,
// orientations, name style and pointer ranges over the model's arrays.
#pragma once

#include <boost/range/iterator_range.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

class KOVA_DB;
class KOVA_MODULE;
class KOVA_INSTANCE;
class KOVA_PORT;
class KOVA_INST_PORT;
class KOVA_NET;
class KOVA_LEGACY_API;
class KOVA_ROUTING_BUILDER_GRAPH;
class KOVA_ROUTING_BUILDER_NODE;
class KOVA_ROUTING_PRIMITIVE;
class KOVA_DB_BUILDER;
namespace KOVA_ROUTING {
class GRAPH;
}

// ---------------------------------------------------------------------------------------
// Small shared types

// A typed identifier: a raw value of type T tagged with the kind of thing it names. Built from
// and turned into the raw value only explicitly, so ids of two kinds cannot be mixed up.
// Default-constructed it holds all ones (the sentinel of every id kind).
template <class TAG, class T> class KOVA_ID {
  public:
    using VALUE_TYPE = T;
    constexpr KOVA_ID() : m_value(static_cast<T>(~T(0))) {}
    constexpr explicit KOVA_ID(T v) : m_value(v) {}
    constexpr explicit operator T() const { return m_value; }
    constexpr T get_value() const { return m_value; }
    constexpr bool operator==(const KOVA_ID&) const = default;
    constexpr auto operator<=>(const KOVA_ID&) const = default;
    // A raw count or bound may be compared with an id (a table size, a sentinel's value);
    // an id of another kind may not.
    template <class U, std::enable_if_t<std::is_integral_v<U>, int> = 0>
    friend constexpr bool operator==(const KOVA_ID& a, U b) {
        return std::cmp_equal(a.m_value, b);
    }
    template <class U, std::enable_if_t<std::is_integral_v<U>, int> = 0>
    friend constexpr std::strong_ordering operator<=>(const KOVA_ID& a, U b) {
        return std::cmp_less(a.m_value, b)    ? std::strong_ordering::less
               : std::cmp_equal(a.m_value, b) ? std::strong_ordering::equal
                                              : std::strong_ordering::greater;
    }

  private:
    T m_value;
};
template <class TAG, class T> struct std::hash<KOVA_ID<TAG, T>> {
    size_t operator()(const KOVA_ID<TAG, T>& id) const { return std::hash<T>()(id.get_value()); }
};

namespace KOVA_LEGACY {
struct DEV_ELEMENT;
struct PLACE_DEV_ELEMENT;
using DEV_ELEMENT_ID = KOVA_ID<DEV_ELEMENT, unsigned short>;
using PLACE_DEV_ELEMENT_ID = KOVA_ID<PLACE_DEV_ELEMENT, unsigned short>;
constexpr DEV_ELEMENT_ID ILLEGAL_DEV_ELEMENT_ID{0xFFFF};
constexpr PLACE_DEV_ELEMENT_ID ILLEGAL_PLACE_DEV_ELEMENT_ID{0xFFFF};
constexpr uint16_t ILLEGAL_INDEX = 0xFFFF;
constexpr uint16_t ILLEGAL_COORD = 0xFFFF;
constexpr uint16_t ILLEGAL_Z_TYPE = 0xFFFF;
} // namespace KOVA_LEGACY

// Routing directions. Up: towards larger rows; right: towards larger columns.
enum KOVA_DIRECTION : uint8_t {
    KOVA_DIRECTION_NONE = 0,
    KOVA_DIRECTION_UP = 1,
    KOVA_DIRECTION_DOWN = 2,
    KOVA_DIRECTION_LEFT = 3,
    KOVA_DIRECTION_RIGHT = 4,
    KOVA_DIRECTION_DONT_CARE = 5,
};
// 'U', 'D', 'L', 'R' and 'X' (dont_care); any other character gives KOVA_DIRECTION_NONE.
KOVA_DIRECTION kova_get_direction_by_char(char c);
// "none", "up", "down", "left", "right", "dont_care".
const char* kova_get_name_of_direction(KOVA_DIRECTION d);
// "view0" ... ; view type 2 is "block", 4 "netlist".
std::string kova_get_name_of_view_type(int view_type);

// View types by number, as the device model numbers them.
struct KOVA_VIEW_TYPE {
    enum VALUE : int { PRIMITIVE = 0, TIMING = 1, BLOCK = 2, PHYSICAL = 3, NETLIST = 4, MAX = 31 };
};

// Instance orientations. 0 and 1 keep left and right; 4 and 5 mirror them.
struct KOVA_ORIENTATION {
    enum VALUE : uint8_t { N = 0, FS = 1, E = 2, FE = 3, FN = 4, S = 5, W = 6, FW = 7 };
};

enum class KOVA_PORT_DIRECTION : uint8_t { INPUT, OUTPUT, BIDIR };

// How names are spelled: "/" between hierarchy levels and ":" before a port by default.
// Instance, port and net names are local; unfolded names are the full path from the top.
struct KOVA_NAME_STYLE {
    char hierarchy_separator = '/';
    char port_separator = ':';
};

struct KOVA_BLC_LOCATION {
    int32_t x = -1, y = -1, z = -1; // -1: none
};

// Marks an instance that carries an instance header (a black-boxed sub-design).
struct KOVA_INST_HEADER {
    std::string name;
};

// Iterator over a contiguous array of T that yields T*.
template <class T> class KOVA_PTR_ITER {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T**;
    using reference = T*;
    KOVA_PTR_ITER() = default;
    explicit KOVA_PTR_ITER(T* p) : m_p(p) {}
    T* operator*() const { return m_p; }
    KOVA_PTR_ITER& operator++() {
        ++m_p;
        return *this;
    }
    KOVA_PTR_ITER operator++(int) {
        auto c = *this;
        ++m_p;
        return c;
    }
    KOVA_PTR_ITER& operator--() {
        --m_p;
        return *this;
    }
    KOVA_PTR_ITER& operator+=(difference_type n) {
        m_p += n;
        return *this;
    }
    KOVA_PTR_ITER operator+(difference_type n) const { return KOVA_PTR_ITER(m_p + n); }
    difference_type operator-(const KOVA_PTR_ITER& o) const { return m_p - o.m_p; }
    T* operator[](difference_type n) const { return m_p + n; }
    bool operator==(const KOVA_PTR_ITER& o) const { return m_p == o.m_p; }
    bool operator!=(const KOVA_PTR_ITER& o) const { return m_p != o.m_p; }
    bool operator<(const KOVA_PTR_ITER& o) const { return m_p < o.m_p; }

  private:
    T* m_p = nullptr;
};

template <class T> using KOVA_PTR_RANGE = boost::iterator_range<T* const*>;
