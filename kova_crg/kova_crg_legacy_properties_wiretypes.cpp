// Node classification and the wire-type cache.
//
// A node's type comes from the type text of its wire type (or, for a module, from its traits)
// and is then refined by where the node sits: on the upper boundary, outside every IP root, HIPI
// inside an IP root, or a row clock by its instance's "ELEMENT_TYPE". Left- and right-going
// wires are mirrored inside sectors whose instance orientation mirrors columns.
//
// Everything here runs before the per-node pass: the regular expressions are paid once per type
// text on the calling thread, the trait reads and the walks up the hierarchy for sectors once
// per node, in parallel over the node range. The per-node pass then reads the dense cache only.
//
// The parallel classification behaves as one classification of the nodes in graph order:
// - each task writes the cache entries of its own nodes only; the lookups it shares (type text
//   and wire type to node type) are complete before the loop and only read in it;
// - a node outside every sector is not warned about in the task: the task keeps the first of
//   its instances (no more than could still be printed), and the calling thread writes the
//   warnings of all tasks in graph order afterwards;
// - a failure in a task is kept, not raised, and ends that task; the calling thread then writes
//   the warnings of the nodes before the first failing node in graph order and raises that
//   failure, unchanged.
// The count of sector-miss warnings is process-wide and atomic, so that classifications running
// at the same time in one process still write exactly ten of them and the closing line once.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_crg_legacy_properties_impl.h"
#include "kova_par/kova_par.h"
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <unordered_map>
#include <vector>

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

// Writes the warning for an instance outside every sector, while slots remain.
void warn_sector_miss(const KOVA_UNFOLDED_INSTANCE& instance) {
    unsigned claimed = 0;
    if (claim_sector_warning(claimed)) {
        KOVA_REPORT::warn(0) << "No module with SECTOR trait found containing "
                             << instance.get_name(KOVA_NAME_STYLE{'/', ':'}) << std::endl;
        if (claimed == MAX_SECTOR_WARNINGS)
            KOVA_REPORT::warn(0) << "No further similar warnings will be output" << std::endl;
    }
}

} // namespace

// The instances outside every sector met by one task, in graph order: the first `limit` of
// them (later ones could not be printed anyway).
struct SECTOR_MISSES {
    size_t limit = 0;
    std::vector<KOVA_UNFOLDED_INSTANCE> instances;
};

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
                   KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node, bool has_ip_root_modules,
                   SECTOR_MISSES* misses)
    : m_type(type), m_dir(wire_type->get_direction()), m_len(wire_type->get_length()) {
    refine(sector_trait, db, node, nullptr, has_ip_root_modules, misses);
}

void WIRETYPE::refine(KOVA_BOOL_TRAIT* sector_trait, KOVA_DB* db, KOVA_ROUTING_BUILDER_NODE* node,
                      KOVA_STRING_TRAIT* type_trait, bool has_ip_root_modules,
                      SECTOR_MISSES* misses) {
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
        switch (get_orientation(db, instance, sector_trait, misses)) {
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
                                                  KOVA_BOOL_TRAIT* sector_trait,
                                                  SECTOR_MISSES* misses) {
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

    if (!misses)
        warn_sector_miss(instance);
    else if (misses->instances.size() < misses->limit)
        misses->instances.push_back(instance);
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

namespace {

// What one task of the classification leaves for the calling thread: where its nodes start in
// the graph, the sector misses it met and the failure that ended it, if any.
struct CLASSIFIED_RANGE {
    size_t begin = 0;
    SECTOR_MISSES misses;
    std::optional<KOVA_REPORT_FAILURE> failure;
};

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

    // The node type of every type text and every wire type of the primitive, before the loop:
    // the tasks only read them.
    std::unordered_map<std::string, NODE_TYPE> type_string_to_node_type;
    std::unordered_map<const KOVA_WIRE_TYPE*, NODE_TYPE> node_type_of_wire_type;
    if (primitive) {
        for (const auto& entry : primitive->iter_wire_types()) {
            const std::string& text = entry.second->get_type();
            auto known = type_string_to_node_type.find(text);
            if (known == type_string_to_node_type.end())
                known = type_string_to_node_type.emplace(text, WIRETYPE::get_node_type(text)).first;
            node_type_of_wire_type.emplace(entry.second, known->second);
        }
    }

    const KOVA_ROUTING_BUILDER_NODE_RANGE nodes = graph->iter_nodes(1);
    const size_t num_nodes = nodes.size();
    KOVA_ROUTING_BUILDER_NODE* const first_node = *nodes.begin();
    m_refined_cache.m_first_node = first_node;
    // Storage only: each task first clears the entries of its own nodes (so that a task that
    // stops early, or is not run after a failure, leaves them without a classification), then
    // classifies its nodes.
    auto& types = m_refined_cache.m_types;
    auto& present = m_refined_cache.m_present;
    types.clear();
    present.clear();
    types.resize(num_nodes);
    present.resize(num_nodes);
    m_refined_cache.m_size = 0;

    // No task keeps more misses than there are warnings left to write.
    const unsigned written = std::min(g_num_sector_warnings.load(), MAX_SECTOR_WARNINGS);
    const size_t miss_limit = MAX_SECTOR_WARNINGS - written;

    std::atomic<size_t> num_classified{0};
    // Position of the first failing node found so far: tasks that start after it are not run.
    std::atomic<size_t> first_failure{std::numeric_limits<size_t>::max()};
    std::mutex kept_mutex; // taken once per task that has something to leave
    std::vector<CLASSIFIED_RANGE> kept;
    KOVA_PAR::parallel_for(
        graph->iter_nodes(KOVA_CRG_GRAPH_AUGMENTOR::PARALLEL_GRAIN),
        [&](const KOVA_ROUTING_BUILDER_NODE_RANGE& range) {
            CLASSIFIED_RANGE result;
            result.begin = static_cast<size_t>(*range.begin() - first_node);
            const size_t end = result.begin + range.size();
            std::fill(types.begin() + static_cast<ptrdiff_t>(result.begin),
                      types.begin() + static_cast<ptrdiff_t>(end), WIRETYPE());
            std::fill(present.begin() + static_cast<ptrdiff_t>(result.begin),
                      present.begin() + static_cast<ptrdiff_t>(end), uint8_t{0});
            if (result.begin > first_failure.load(std::memory_order_relaxed))
                return;
            result.misses.limit = miss_limit;
            size_t classified = 0;
            size_t index = result.begin;
            try {
                KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
                for (KOVA_ROUTING_BUILDER_NODE* node : range) {
                    if (!node->is_boundary()) {
                        const KOVA_WIRE_TYPE* wire_type =
                            primitive
                                ? primitive->find_wire_type(graph->get_unfolded_inst_port(node))
                                : nullptr;
                        WIRETYPE type;
                        if (wire_type) {
                            // Every wire type a port can have is one of the primitive's; a
                            // wire type that is not falls back to the lookup of its text.
                            auto known = node_type_of_wire_type.find(wire_type);
                            NODE_TYPE node_type = OTHER_TYPE;
                            if (known != node_type_of_wire_type.end()) {
                                node_type = known->second;
                            } else {
                                auto node_type_iter =
                                    type_string_to_node_type.find(wire_type->get_type());
                                KOVA_ASSERT(node_type_iter != type_string_to_node_type.end());
                                node_type = node_type_iter->second;
                            }
                            type = WIRETYPE(wire_type, node_type, m_sector_trait, db, node,
                                            has_ip_root_modules, &result.misses);
                        } else {
                            type.refine(m_sector_trait, db, node, instance_type_trait,
                                        has_ip_root_modules, &result.misses);
                        }
                        m_refined_cache.m_types[index] = type;
                        m_refined_cache.m_present[index] = 1;
                        ++classified;
                    }
                    ++index;
                }
            } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
                result.failure = e.failure();
                KOVA_PAR::lower_to(first_failure, index);
            }
            num_classified.fetch_add(classified, std::memory_order_relaxed);
            if (result.failure || !result.misses.instances.empty()) {
                std::lock_guard<std::mutex> lock(kept_mutex);
                kept.push_back(std::move(result));
            }
        });
    m_refined_cache.m_size = num_classified.load(std::memory_order_relaxed);

    // What one classification in graph order would have written, up to its first failure.
    std::sort(kept.begin(), kept.end(), [](const CLASSIFIED_RANGE& a, const CLASSIFIED_RANGE& b) {
        return a.begin < b.begin;
    });
    for (const CLASSIFIED_RANGE& range : kept) {
        for (const KOVA_UNFOLDED_INSTANCE& instance : range.misses.instances)
            warn_sector_miss(instance);
        if (range.failure)
            KOVA_REPORT::raise_failure(*range.failure);
    }
}

NODE_TYPE WIRETYPE_FACTORY::get_node_type_of_wire_type(const KOVA_WIRE_TYPE* wire_type) {
    return WIRETYPE::get_node_type(wire_type->get_type());
}

WIRETYPE WIRETYPE_FACTORY::get_type(KOVA_ROUTING_BUILDER_NODE* node) const {
    auto iter = m_refined_cache.find(node);
    KOVA_ASSERT(iter != m_refined_cache.end());
    return *iter;
}

} // namespace KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL
