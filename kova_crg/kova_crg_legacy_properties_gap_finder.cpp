// Gap-finding default algorithm: the last index handler of the augmentation.
//
// Construction learns, per (type, x, y, z), the i indices the graph already holds (one pass over
// every node, on the calling thread), reports each hole in those sequences that dangling BLC
// ports do not account for, and sets the key's counter one above its highest index. Holes are
// reported, never filled. The report walks the used-index map in its own iteration order
// (columns, then rows, then the fixed key hash within a cell), so its lines are the same from
// run to run.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using ID = KOVA_LEGACY::DEV_ELEMENT_ID;
using INDEX_SET_MAP = X_Y_MAP<std::set<uint16_t>>;

const std::string& type_name(const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, ID type) {
    const auto names = dev_elements.get_all_element_types();
    KOVA_ASSERT_MSG(type.get_value() < names.size(), "No device element name with id %u",
                    type.get_value());
    return names[type.get_value()];
}

bool is_set(const KOVA_ROUTING_BUILDER_NODE* node) {
    return node->get_legacy_i() != KOVA_LEGACY::ILLEGAL_INDEX &&
           node->get_legacy_xlow() != KOVA_LEGACY::ILLEGAL_COORD &&
           node->get_legacy_ylow() != KOVA_LEGACY::ILLEGAL_COORD &&
           node->get_legacy_z() != KOVA_LEGACY::ILLEGAL_Z_TYPE;
}

// Whether `indices` holds every index from `first` to `last`, both included.
bool holds_all(const std::set<uint16_t>& indices, int32_t first, int32_t last) {
    const auto from = indices.lower_bound(static_cast<uint16_t>(first));
    const auto to = indices.upper_bound(static_cast<uint16_t>(last));
    return std::distance(from, to) == last - first + 1;
}

} // namespace

KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::
    KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER(
        KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph,
        const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
        KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, bool skip_used_index_scan)
    : KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(db), m_dev_elements(&dev_elements) {
    m_zoffset_trait = KOVA_MODULE::find_int_trait(db, "ZOFFSET");
    m_port_override_trait = KOVA_INST_PORT::find_or_create_string_trait(
        db, "ELEMENT_TYPE", "", "CRG_LEGACY", "Element type", "");

    KOVA_REPORT::debug(0) << "Making map of used indices " << std::endl;
    m_legacy_api = db->get_legacy_api();
    const uint16_t nx = m_legacy_api->get_nx(KOVA_ORIENTATION::N);
    const uint16_t ny = m_legacy_api->get_ny(KOVA_ORIENTATION::N);
    INDEX_SET_MAP dangling_ports(nx, ny);

    m_blc_indexer = std::make_shared<KOVA_CRG_BLC_I_INDEXER>(db, dev_elements);

    KOVA_VIEW_TYPE_RANK rank;
    rank.append(KOVA_VIEW_TYPE::BLOCK);
    rank.append(KOVA_VIEW_TYPE::PRIMITIVE);
    KOVA_CRG_SEARCH_FOR_DANGLING_PORTS::top_level_search(db, props, *m_blc_indexer, m_zoffset_trait,
                                                         m_legacy_api, dev_elements, rank,
                                                         dangling_ports);

    if (skip_used_index_scan) {
        m_blc_indexer.reset();
        return;
    }

    // The indices in use, per (type, x, y, z), learnt in one walk of the graph. The keys live in
    // a dense grid of cells, column by column, each cell a hash map of the location maps' kind
    // from (type, z) to the key's number: filled in the same order, a cell walks its keys in the
    // order a location map of index sets would. Every use (key, i, node) goes into one array;
    // afterwards a counting sort groups the uses by key and each key's uses are sorted by i, so
    // that two equal i of a key lie side by side. The walk stays linear, with no allocation per
    // node.
    using KEY_CELL = X_Y_MAP<uint32_t>::CELL;
    struct USE {
        uint32_t key;
        uint32_t node; // position in graph order
        uint16_t i;
    };
    std::vector<KEY_CELL> used_keys(static_cast<size_t>(nx) * ny);
    std::vector<USE> uses;
    uses.reserve(graph->get_num_nodes());
    uint32_t num_keys = 0;
    // The first node that the scan cannot take (no type, or a place outside the grid): the walk
    // stops there, as the scan would, once the duplicates before it have been looked for.
    KOVA_ROUTING_BUILDER_NODE* stop = nullptr;
    uint32_t position = 0;
    for (KOVA_ROUTING_BUILDER_NODE* node : graph->iter_nodes(1)) {
        const uint32_t k = position++;
        if (!is_set(node))
            continue;
        ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        const uint16_t x = node->get_legacy_xlow(), y = node->get_legacy_ylow();
        if (!dev_elements.get_dev_element_enum_string_index(node, type) || x >= nx || y >= ny) {
            stop = node;
            break;
        }
        const auto [entry, added] = used_keys[static_cast<size_t>(x) * ny + y].try_emplace(
            KEY_CELL::key_type(type, node->get_legacy_z()), num_keys);
        num_keys += added;
        uses.push_back({entry->second, k, node->get_legacy_i()});
    }

    // Each key's uses as (i << 32 | node), key after key.
    std::vector<size_t> key_begin(static_cast<size_t>(num_keys) + 1, 0);
    for (const USE& use : uses)
        ++key_begin[use.key + 1];
    for (size_t key = 0; key < num_keys; ++key)
        key_begin[key + 1] += key_begin[key];
    std::vector<uint64_t> by_key(uses.size());
    {
        std::vector<size_t> next(key_begin.begin(), key_begin.end() - 1);
        for (const USE& use : uses)
            by_key[next[use.key]++] = static_cast<uint64_t>(use.i) << 32 | use.node;
    }
    std::vector<USE>().swap(uses);
    // The node a scan in graph order would have found already holding its i at its key: of the
    // nodes sharing a key and an i, the second in graph order; the first such node overall.
    uint32_t first_duplicate = UINT32_MAX;
    for (size_t key = 0; key < num_keys; ++key) {
        const auto first = by_key.begin() + static_cast<ptrdiff_t>(key_begin[key]);
        const auto last = by_key.begin() + static_cast<ptrdiff_t>(key_begin[key + 1]);
        std::sort(first, last);
        for (auto it = first; it + 1 < last; ++it)
            if ((it[0] >> 32) == (it[1] >> 32))
                first_duplicate = std::min(first_duplicate, static_cast<uint32_t>(it[1]));
    }
    if (first_duplicate != UINT32_MAX)
        debug_duplicate_graph_node(graph, dev_elements, graph->get_node(first_duplicate));
    if (stop) {
        ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        const bool has_dev_id = dev_elements.get_dev_element_enum_string_index(stop, type);
        KOVA_ASSERT(has_dev_id);
        // Outside the grid: the range assertion of a location map ends the run.
        bool inserted = false;
        INDEX_SET_MAP(nx, ny).get(type, stop->get_legacy_xlow(), stop->get_legacy_ylow(),
                                  stop->get_legacy_z(), inserted);
    }

    // Holes already reported, per type: a hole with the same (expected, found) at another place
    // is not reported again. Keys are walked cell by cell, columns by ascending x, cells by
    // ascending y.
    std::unordered_map<ID, std::set<std::pair<int32_t, int32_t>>> reported_gaps;
    for (size_t cell = 0; cell < used_keys.size(); ++cell) {
        const uint16_t x = static_cast<uint16_t>(cell / ny), y = static_cast<uint16_t>(cell % ny);
        for (const auto& [type_and_z, key] : used_keys[cell]) {
            const ID type = type_and_z.first;
            const uint16_t z = type_and_z.second;
            const auto first = by_key.begin() + static_cast<ptrdiff_t>(key_begin[key]);
            const auto last = by_key.begin() + static_cast<ptrdiff_t>(key_begin[key + 1]);

            int32_t last_id = -1;
            for (auto use = first; use != last; ++use) {
                const uint16_t index = static_cast<uint16_t>(*use >> 32);
                const int32_t expected = last_id + 1;
                if (index != expected) {
                    KOVA_ASSERT(index > last_id + 1);
                    bool created = false;
                    const std::set<uint16_t>& dangling = dangling_ports.get(type, x, y, z, created);
                    const bool explained = !created && holds_all(dangling, expected, index - 1);
                    if (!explained && reported_gaps[type].emplace(expected, index).second) {
                        KOVA_REPORT::info(0)
                            << "The type " << type_name(dev_elements, type) << " at X" << x << "Y"
                            << y << "Z" << z << " expected to find i index " << expected
                            << " but instead found " << index << std::endl;
                        ++m_num_gaps_reported;
                    }
                }
                last_id = index;
            }
            if (first != last)
                get_ref_to_last_index(KOVA_UNFOLDED_INST_PORT(), type, x, y, z) =
                    static_cast<uint16_t>(last_id + 1);
        }
    }
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::get_i_if_handled(
    const KOVA_UNFOLDED_INST_PORT& port, ID type, uint16_t x, uint16_t y, uint16_t z,
    uint16_t& i) const {
    uint16_t& counter = get_ref_to_last_index(port, type, x, y, z);
    if (counter < m_max_nodes_per_type_xyz) {
        i = counter;
        ++counter;
        return true;
    }

    // The key is full: the alternate type that last had room, when it has room here too.
    const auto remembered = m_alternate_types.find(type);
    if (remembered != m_alternate_types.end() &&
        get_index_for(port, remembered->second, x, y, z, i)) {
        set_trait_on_port(port, remembered->second);
        ++m_num_alternate_type_moves;
        return true;
    }

    // Otherwise the first of "<name>1", "<name>2", ... that has room here, or a new type.
    // The name is copied: adding a type to the catalogue may move its names.
    const std::string base = type_name(*m_dev_elements, type);
    ID alternate_type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    for (unsigned n = 1;; ++n) {
        std::string name = base + std::to_string(n);
        bool found_good_adder = false;
        if (try_to_add_a_new_index_for_name(name, port, x, y, z, i, alternate_type,
                                            found_good_adder)) {
            if (found_good_adder) {
                m_alternate_types[type] = alternate_type;
                break;
            }
            continue; // that type is full here as well
        }
        KOVA_ASSERT(!found_good_adder);
        alternate_type = m_dev_elements->add_string(name);
        uint16_t& alternate_counter = get_ref_to_last_index(port, alternate_type, x, y, z);
        found_good_adder = get_valid_index(alternate_counter, i);
        KOVA_ASSERT(found_good_adder);
        break;
    }
    KOVA_ASSERT(alternate_type != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    set_trait_on_port(port, alternate_type);
    ++m_num_alternate_type_moves;
    return true;
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::get_index_for(
    const KOVA_UNFOLDED_INST_PORT& port, ID type, uint16_t x, uint16_t y, uint16_t z,
    uint16_t& i) const {
    return get_valid_index(get_ref_to_last_index(port, type, x, y, z), i);
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::get_valid_index(uint16_t& counter,
                                                                          uint16_t& i) const {
    if (counter >= m_max_nodes_per_type_xyz)
        return false;
    i = counter;
    ++counter;
    return true;
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::try_to_add_a_new_index_for_name(
    std::string name, const KOVA_UNFOLDED_INST_PORT& port, uint16_t x, uint16_t y, uint16_t z,
    uint16_t& i, ID& alternate_type, bool& found_good_adder) const {
    unsigned short id = 0;
    for (const std::string& existing : m_dev_elements->get_all_element_types()) {
        if (existing == name) {
            alternate_type = ID(id);
            found_good_adder = get_index_for(port, alternate_type, x, y, z, i);
            return true;
        }
        ++id;
    }
    return false;
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::set_trait_on_port(
    const KOVA_UNFOLDED_INST_PORT& port, ID type) const {
    KOVA_ASSERT(port.get_inst_port()->get_value(m_port_override_trait) == "");
    port.get_inst_port()->set_value(m_port_override_trait, type_name(*m_dev_elements, type));
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM_WITH_GAP_FINDER::debug_duplicate_graph_node(
    KOVA_ROUTING_BUILDER_GRAPH* graph, const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
    KOVA_ROUTING_BUILDER_NODE* node) {
    const KOVA_NAME_STYLE style;
    ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    bool has_dev_id = dev_elements.get_dev_element_enum_string_index(node, type);
    KOVA_ASSERT(has_dev_id);

    const KOVA_UNFOLDED_INST_PORT port = node->get_unfolded_inst_port();
    const KOVA_INSTANCE* inst = port.get_inst_port()->get_inst();
    KOVA_REPORT::info(0) << "Node " << port.get_name(style) << " is "
                         << type_name(dev_elements, type) << ":" << node->get_legacy_debug_name()
                         << std::endl;
    KOVA_REPORT::info(0) << "module is " << inst->get_module()->get_name(style) << std::endl;
    KOVA_REPORT::info(0) << "parent is " << inst->get_parent()->get_name(style) << std::endl;

    for (KOVA_ROUTING_BUILDER_NODE* other : graph->iter_nodes(1)) {
        if (other == node || other->get_legacy_i() == KOVA_LEGACY::ILLEGAL_INDEX)
            continue;
        ID other_type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        has_dev_id = dev_elements.get_dev_element_enum_string_index(other, other_type);
        KOVA_ASSERT(has_dev_id);
        if (other_type == type && other->get_legacy_xlow() == node->get_legacy_xlow() &&
            other->get_legacy_ylow() == node->get_legacy_ylow() &&
            other->get_legacy_z() == node->get_legacy_z() &&
            other->get_legacy_i() == node->get_legacy_i())
            KOVA_REPORT::info(0) << "Found the same properties on node "
                                 << other->get_unfolded_inst_port().get_name(style) << std::endl;
    }
    KOVA_ASSERT(0);
    __builtin_unreachable();
}
