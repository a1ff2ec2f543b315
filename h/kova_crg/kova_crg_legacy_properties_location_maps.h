// Legacy properties of routing nodes: the location maps, dense grids of per-location tables
// keyed by device-element type and z.
#pragma once

#include "kova_db/kova_db.h"
#include "kova_report/kova_report.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// One step of the 64-bit hash combine of the location maps' keys (a multiply-xorshift mix of
// `value` folded into `seed`). Its results are part of the maps' behaviour: the order in which a
// cell's entries are walked follows them.
constexpr uint64_t kova_crg_hash_combine_64(uint64_t seed, uint64_t value) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    value *= m;
    value ^= value >> r;
    value *= m;
    seed ^= value;
    seed *= m;
    // Keeps a zero from hashing to zero.
    seed += 0xe6546b64;
    return seed;
}

template <class T> class X_Y_MAP_ITER;

// A dense grid of nx columns by ny rows; each cell maps (device-element type, z) to a T.
template <class T> class X_Y_MAP {
  public:
    using KEY = std::pair<KOVA_LEGACY::DEV_ELEMENT_ID, uint16_t>;
    struct HASH_COMBINE_TYPE_AND_Z {
        size_t operator()(const KEY& k) const {
            uint64_t h = kova_crg_hash_combine_64(0, static_cast<uint64_t>(k.first.get_value()));
            h = kova_crg_hash_combine_64(h, static_cast<uint64_t>(k.second));
            return static_cast<size_t>(h);
        }
    };
    struct KEY_EQUAL {
        bool operator()(const KEY& a, const KEY& b) const {
            return a.first.get_value() == b.first.get_value() && a.second == b.second;
        }
    };
    using CELL = std::unordered_map<KEY, T, HASH_COMBINE_TYPE_AND_Z, KEY_EQUAL>;
    using COLUMN = std::vector<CELL>;
    using COLUMNS = std::vector<COLUMN>;

    X_Y_MAP(uint16_t nx, uint16_t ny) {
        KOVA_ASSERT_MSG(nx >= 1, "Can't handle devices with no columns");
        m_next_index_2d_array.assign(nx, COLUMN(ny));
    }

    T& get(KOVA_LEGACY::DEV_ELEMENT_ID id, uint16_t x, uint16_t y, uint16_t z,
           bool& inserted) const {
        KOVA_ASSERT(x < m_next_index_2d_array.size() && y < m_next_index_2d_array[0].size());
        auto [it, ins] = m_next_index_2d_array[x][y].try_emplace(KEY(id, z));
        inserted = ins;
        return it->second;
    }

    X_Y_MAP_ITER<T> begin() const requires std::is_same_v<T, std::set<uint16_t>>;
    X_Y_MAP_ITER<T> end() const requires std::is_same_v<T, std::set<uint16_t>>;

  private:
    friend class X_Y_MAP_ITER<T>;
    typename COLUMN::iterator get_first_data_from_col(COLUMN& column) const {
        for (auto it = column.begin(); it != column.end(); ++it)
            if (!it->empty())
                return it;
        return column.end();
    }

    mutable COLUMNS m_next_index_2d_array;
};

// Walks every entry of a map: columns by ascending x, cells by ascending y, entries in the
// cell's own order.
template <class T> class X_Y_MAP_ITER {
  public:
    using COLUMNS = typename X_Y_MAP<T>::COLUMNS;
    using COLUMN = typename X_Y_MAP<T>::COLUMN;
    using CELL = typename X_Y_MAP<T>::CELL;
    using COLUMNS_ITER = typename COLUMNS::iterator;
    using COLUMN_ITER = typename COLUMN::iterator;
    using CELL_ITER = typename CELL::iterator;

    X_Y_MAP_ITER() = default;

    X_Y_MAP_ITER& operator++() { return incrme(); }
    X_Y_MAP_ITER& incrme() {
        ++m_entry;
        while (m_entry == m_entry_end) {
            ++m_cell;
            while (m_cell == m_cell_end) {
                ++m_column;
                if (m_column == m_columns_end)
                    return *this;
                m_cell = m_column->begin();
                m_cell_end = m_column->end();
            }
            m_entry = m_cell->begin();
            m_entry_end = m_cell->end();
        }
        return *this;
    }
    bool operator!=(const X_Y_MAP_ITER& o) const {
        return m_column != o.m_column || m_cell != o.m_cell || m_entry != o.m_entry;
    }
    bool operator==(const X_Y_MAP_ITER& o) const { return !(*this != o); }
    T& operator*() const { return m_entry->second; }
    void get_coords(KOVA_LEGACY::DEV_ELEMENT_ID& id, uint16_t& x, uint16_t& y, uint16_t& z) const {
        id = m_entry->first.first;
        z = m_entry->first.second;
        x = static_cast<uint16_t>(m_column - m_first_column);
        y = static_cast<uint16_t>(m_cell - m_column->begin());
    }

  protected:
    friend class X_Y_MAP<T>;
    X_Y_MAP_ITER(COLUMNS_ITER first_column, COLUMNS_ITER column, COLUMN_ITER cell, CELL_ITER entry,
                 COLUMNS_ITER columns_end, COLUMN_ITER cell_end, CELL_ITER entry_end)
        : m_first_column(first_column), m_column(column), m_cell(cell), m_entry(entry),
          m_columns_end(columns_end), m_cell_end(cell_end), m_entry_end(entry_end) {}

  private:
    COLUMNS_ITER m_first_column{};
    COLUMNS_ITER m_column{};
    COLUMN_ITER m_cell{};
    CELL_ITER m_entry{};
    COLUMNS_ITER m_columns_end{};
    COLUMN_ITER m_cell_end{};
    CELL_ITER m_entry_end{};
};

template <class T>
X_Y_MAP_ITER<T> X_Y_MAP<T>::end() const requires std::is_same_v<T, std::set<uint16_t>> {
    auto& cols = m_next_index_2d_array;
    // With no rows (or, after a move, no columns) there is no cell to stand on: `begin` finds
    // no entry either and answers this same state, so such a map iterates as empty.
    if (cols.empty() || cols.back().empty())
        return X_Y_MAP_ITER<T>(cols.begin(), cols.end(), {}, {}, cols.end(), {}, {});
    auto& last_col = cols.back();
    auto& last_cell = last_col.back();
    return X_Y_MAP_ITER<T>(cols.begin(), cols.end(), last_col.end(), last_cell.end(), cols.end(),
                           last_col.end(), last_cell.end());
}

template <class T>
X_Y_MAP_ITER<T> X_Y_MAP<T>::begin() const requires std::is_same_v<T, std::set<uint16_t>> {
    auto& cols = m_next_index_2d_array;
    for (auto col = cols.begin(); col != cols.end(); ++col) {
        auto cell = get_first_data_from_col(*col);
        if (cell != col->end())
            return X_Y_MAP_ITER<T>(cols.begin(), col, cell, cell->begin(), cols.end(), col->end(),
                                   cell->end());
    }
    return end();
}
