// Node classification and the wire-type cache.
//
// A node's type comes from the type text of its wire type (or, for a module, from its traits)
// and is then refined by where the node sits: on the upper boundary, outside every IP root, HIPI
// inside an IP root, or a row clock by its instance's "ELEMENT_TYPE". Left- and right-going
// wires are mirrored inside sectors whose instance orientation mirrors columns.
//
// Everything here runs before the per-node pass, on the calling thread: the regular expressions,
// the trait reads and the walks up the hierarchy for sectors are paid once per type text and
// once per node. The per-node pass then reads the dense cache only. The count of sector-miss
// warnings is process-wide and atomic, so that classifications running at the same time in one
// process still write exactly ten of them and the closing line once.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <regex>
#include <unordered_map>

namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL {

namespace {

constexpr unsigned MAX_SECTOR_WARNINGS = 10;
std::atomic<unsigned> g_num_sector_warnings{0};

// Takes one of the remaining warning slots; false when all are used.
bool claim_sector_warning(unsigned& claimed) {
    unsigned n = g_num_sector_warnings.load(std::memory_order_relaxed);
    while (n < MAX_SECTOR_WARNINGS &&
           !g_num_sector_warnings.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    if (n >= MAX_SECTOR_WARNINGS)
        return false;
    claimed = n + 1;
    return true;
}

const KOVA_VIEW_TYPE_RANK& primitive_view_rank() {
    static const KOVA_VIEW_TYPE_RANK rank{KOVA_VIEW_TYPE::PRIMITIVE};
    return rank;
}

} // namespace

unsigned get_num_sector_warnings() {
    return g_num_sector_warnings.load();
}

NODE_TYPE WIRETYPE::get_node_type(const std::string& type_string) {
    if (type_string.empty())
        return OTHER_TYPE;
    if (type_string.size() == 1) {
        switch (type_string[0]) {
        case 'H':
            return H_WIRE_TYPE;
        case 'L':
            return LIM_TYPE;
        case 'V':
            return V_WIRE_TYPE;
        default:
            KOVA_FATAL("Got a single character as a type_string, but I don't know what that "
                       "character is.");
        }
    }
    if (type_string == "LAB_LINE")
        return LIM_TYPE;
    if (type_string == "LIM")
        return LIM_TYPE;
    if (type_string == "LEIM")
        return LEIM_TYPE;
    if (type_string == "LL")
        return LIM_TYPE;
    if (type_string == "H_B")
        return H_WIRE_TYPE;
    if (type_string == "V_B")
        return V_WIRE_TYPE;

    // Whole-text matches: "H4" is a wire, "H4X" is not.
    static const std::regex h_wire("H[[:digit:]]+");
    static const std::regex v_wire("V[[:digit:]]+");
    if (std::regex_match(type_string, h_wire))
        return H_WIRE_TYPE;
    if (std::regex_match(type_string, v_wire))
        return V_WIRE_TYPE;

    if (type_string == "ROWCLK")
        return ROWCLK_TYPE;
    return OTHER_TYPE;
}

WIRETYPE::WIRETYPE(KOVA_MODULE* module, KOVA_INT_TRAIT* length_trait,
                   KOVA_STRING_TRAIT* direction_trait, KOVA_STRING_TRAIT* type_trait) {
    m_type = get_node_type(module->get_value(type_trait));

    const std::string& dir_string = module->get_value(direction_trait);
    KOVA_ASSERT(dir_string.size() == 1 || dir_string.size() == 0);
    if (dir_string.size() == 1) {
        m_dir = kova_get_direction_by_char(dir_string[0]);
        if (m_dir == KOVA_DIRECTION_NONE)
            KOVA_FATAL("Got a direction that wasn't up, down, left, right, or dont_care ('X').");
    }

    // A length means something only for a wire that goes somewhere.
    if (m_dir != KOVA_DIRECTION_NONE) {
        int32_t length = module->get_value(length_trait);
        if (length != -1) {
            KOVA_ASSERT(length >= 0);
            m_len = static_cast<int16_t>(length);
        }
    }
}

WIRETYPE::WIRETYPE(const KOVA_WIRE_TYPE* wire_type, NODE_TYPE type, KOVA_BOOL_TRAIT* sector_trait,
                   KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node, bool has_ip_root_modules)
    : m_type(type), m_dir(wire_type->get_direction()), m_len(wire_type->get_length()) {
    refine(sector_trait, db, node, nullptr, has_ip_root_modules);
}

void WIRETYPE::refine(KOVA_BOOL_TRAIT* sector_trait, KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node,
                      KOVA_STRING_TRAIT* type_trait, bool has_ip_root_modules) {
    const KOVA_UNFOLDED_INSTANCE instance = node->get_unfolded_inst_port().get_unfolded_instance();
    const KOVA_UNFOLDED_INSTANCE ip_root = instance.get_ip_root_instance();

    if (node->is_boundary_upper()) {
        m_type = BOUNDARY_UPPER_TYPE;
    } else if (ip_root.empty()) {
        if (has_ip_root_modules) {
            m_type = NO_IP_ROOT_TYPE;
        } else {
            m_type = LEAF_TOP_TYPE;
            KOVA_ASSERT(db->is_device_leaf());
        }
    } else if (node->is_hipi()) {
        m_type = HIPI_TYPE;
        m_dir = KOVA_DIRECTION_NONE;
    } else if (type_trait && instance.get_instance()->get_value(type_trait) == "ROWCLK") {
        m_type = ROWCLK_TYPE;
    }

    if (m_dir == KOVA_DIRECTION_NONE)
        m_len = -1;

    // Sectors mirror columns, never rows: only left and right can swap.
    if (m_dir == KOVA_DIRECTION_LEFT || m_dir == KOVA_DIRECTION_RIGHT) {
        switch (get_orientation(db, instance, sector_trait)) {
        case KOVA_ORIENTATION::N:
        case KOVA_ORIENTATION::FS:
            break;
        case KOVA_ORIENTATION::FN:
        case KOVA_ORIENTATION::S:
            m_dir = m_dir == KOVA_DIRECTION_LEFT ? KOVA_DIRECTION_RIGHT : KOVA_DIRECTION_LEFT;
            break;
        default:
            KOVA_FATAL("I don't know how to handle this orientation.");
        }
    }
}

KOVA_ORIENTATION::VALUE WIRETYPE::get_orientation(KOVA_DB* /*db*/, KOVA_UNFOLDED_INSTANCE instance,
                                                  KOVA_BOOL_TRAIT* sector_trait) {
    const KOVA_VIEW_TYPE_RANK& rank = primitive_view_rank();
    for (KOVA_UNFOLDED_INSTANCE cur = instance; !cur.empty();
         cur = cur.get_parent().get_unfolded_instance()) {
        KOVA_MODULE* module = cur.get_module(rank).get_module();
        if (module && module->get_view_type() != KOVA_VIEW_TYPE::PRIMITIVE)
            module = module->get_unique_equivalent_module(KOVA_VIEW_TYPE::PRIMITIVE);
        // A level with no single primitive view cannot carry the sector mark.
        if (module && module->get_value(sector_trait))
            return cur.get_instance()->get_orientation();
    }

    unsigned claimed = 0;
    if (claim_sector_warning(claimed)) {
        KOVA_REPORT::warn(0) << "No module with SECTOR trait found containing "
                             << instance.get_name(KOVA_NAME_STYLE{'/', ':'}) << std::endl;
        if (claimed == MAX_SECTOR_WARNINGS)
            KOVA_REPORT::warn(0) << "No further similar warnings will be output" << std::endl;
    }
    return KOVA_ORIENTATION::N;
}

// ---------------------------------------------------------------------------------------
// Factory

namespace {

// Whether the database holds an IP-root module other than its netlist top (or a module
// equivalent to that top).
bool find_ip_root_modules(const KOVA_DB* db) {
    const KOVA_MODULE* top = db->get_top_module(KOVA_VIEW_TYPE::NETLIST);
    for (KOVA_MODULE* module : db->iter_modules(false)) {
        if (module == top || !module->has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
            continue;
        if (top) {
            std::vector<KOVA_MODULE*> equivalents =
                module->get_equivalent_modules(top->get_view_type());
            if (std::find(equivalents.begin(), equivalents.end(), top) != equivalents.end())
                continue;
        }
        return true;
    }
    return false;
}

} // namespace

WIRETYPE_FACTORY::WIRETYPE_FACTORY(KOVA_DB* db, KOVA_ROUTING_BUILDER_GRAPH* graph) {
    m_sector_trait = KOVA_MODULE::find_or_create_bool_trait(db, "SECTOR", false, "", "", "");
    KOVA_ASSERT(m_sector_trait);

    KOVA_STRING_TRAIT* instance_type_trait = KOVA_INSTANCE::find_string_trait(db, "ELEMENT_TYPE");
    const bool has_ip_root_modules = find_ip_root_modules(db);

    // A device without a routing graph has no wire types: every node is classified by where it
    // sits only.
    const KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    const KOVA_ROUTING_PRIMITIVE* primitive = urg ? urg->get_routing_primitive() : nullptr;

    std::unordered_map<std::string, NODE_TYPE> type_string_to_node_type;
    if (primitive) {
        for (const auto& entry : primitive->iter_wire_types()) {
            const std::string& text = entry.second->get_type();
            if (!type_string_to_node_type.count(text))
                type_string_to_node_type.emplace(text, WIRETYPE::get_node_type(text));
        }
    }

    std::unordered_map<const KOVA_WIRE_TYPE*, NODE_TYPE> node_type_of_wire_type;
    const KOVA_ROUTING_BUILDER_NODE_RANGE nodes = graph->iter_nodes(1);
    const size_t num_nodes = nodes.size();
    m_refined_cache.m_first_node = *nodes.begin();
    m_refined_cache.m_types.assign(num_nodes, WIRETYPE());
    m_refined_cache.m_present.assign(num_nodes, 0);
    m_refined_cache.m_size = 0;

    size_t k = 0;
    for (KOVA_ROUTING_BUILDER_NODE* node : nodes) {
        const size_t index = k++;
        if (node->is_boundary())
            continue;
        const KOVA_WIRE_TYPE* wire_type =
            primitive ? primitive->find_wire_type(node->get_unfolded_inst_port()) : nullptr;
        WIRETYPE type;
        if (wire_type) {
            // The text lookup is made once per wire type; later nodes of the same wire type
            // reuse its answer.
            auto known = node_type_of_wire_type.find(wire_type);
            if (known == node_type_of_wire_type.end()) {
                auto node_type_iter = type_string_to_node_type.find(wire_type->get_type());
                KOVA_ASSERT(node_type_iter != type_string_to_node_type.end());
                known = node_type_of_wire_type.emplace(wire_type, node_type_iter->second).first;
            }
            type =
                WIRETYPE(wire_type, known->second, m_sector_trait, db, node, has_ip_root_modules);
        } else {
            type.refine(m_sector_trait, db, node, instance_type_trait, has_ip_root_modules);
        }
        m_refined_cache.m_types[index] = type;
        m_refined_cache.m_present[index] = 1;
        ++m_refined_cache.m_size;
    }
}

WIRETYPE WIRETYPE_FACTORY::get_type(KOVA_ROUTING_BUILDER_NODE* node) const {
    auto iter = m_refined_cache.find(node);
    KOVA_ASSERT(iter != m_refined_cache.end());
    return *iter;
}

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL
