// Dangling-port search: the BLC ports that connect to nothing and so never become nodes.
//
// The walk starts at the instances of the netlist top and goes down the unfolded hierarchy in
// the library's instance order. Below the first IP root of a path it only goes through block
// modules (view type 2), whose ports are the ones that carry BLC re-indices; outside IP roots it
// goes everywhere. Each dangling port is placed by the default coordinate rule and numbered by
// the BLC indexer, exactly as its node would have been.
//
// Whether a port dangles depends on the instance and its module only, never on the path to the
// instance, so the walk asks a folded question first: can anything below this instance dangle
// (its own BLC ports or those of the instances below it, by the same rules)? Subtrees that
// cannot are not entered, which spares the walk the lookup of every occurrence in them; they
// would record nothing and fail nothing. The answers are kept per instance and flag.
#include "kova_crg_legacy_properties_dangling.h"

#include "kova_crg/kova_crg_legacy_properties.h"
#include "kova_crg_legacy_properties_scan.h"

#include "kova_report/kova_report.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>

namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS {

namespace {

// Folded answers to "can a port in this instance's subtree dangle?", per instance and whether
// the walk is below an IP root there. A yes may be wrong (the spare-row test needs the path and
// is left to the walk); a no is always right.
class SUBTREE_FILTER {
  public:
    explicit SUBTREE_FILTER(KOVA_VIEW_TYPE_RANK& rank) : m_rank(rank) {}

    bool may_dangle(const KOVA_INSTANCE* inst, bool inside_flagged_module) {
        const uint64_t key = static_cast<uint64_t>(inst->get_id()) << 1 | inside_flagged_module;
        const auto found = m_answers.find(key);
        if (found != m_answers.end())
            return found->second;
        const bool answer = compute(inst, inside_flagged_module);
        m_answers.emplace(key, answer);
        return answer;
    }

  private:
    bool compute(const KOVA_INSTANCE* inst, bool inside_flagged_module) {
        if (inst->get_inst_header() != nullptr)
            return false;
        if (!inside_flagged_module && inst->get_module()->has_trait(KOVA_MODULE::TRAIT_IP_ROOT))
            inside_flagged_module = true;
        const KOVA_MODULE* module = m_rank.find_view(inst->get_module());
        if (!module)
            return true; // left to the walk
        const int view_type = module->get_view_type();
        if (view_type == KOVA_VIEW_TYPE::BLOCK)
            for (const KOVA_PORT* port : module->iter_ports())
                if (port->get_blc_re_index() != -1 && port_may_dangle(inst, module, port))
                    return true;
        if (inside_flagged_module && view_type != KOVA_VIEW_TYPE::BLOCK)
            return false;
        for (const KOVA_INSTANCE* child : module->iter_instances())
            if (may_dangle(child, inside_flagged_module))
                return true;
        return false;
    }

    // `is_dangling_node` of the instance port, which reads only nets of folded objects.
    static bool port_may_dangle(const KOVA_INSTANCE* inst, const KOVA_MODULE* module,
                                const KOVA_PORT* port) {
        const KOVA_INST_PORT* inst_port = inst->get_inst_port_by_index(port->get_index());
        if (!inst_port || !inst_port->get_port())
            return true;
        if (inst_port->get_net() != nullptr)
            return false;
        const KOVA_PORT* inside = module->get_port_by_index(inst_port->get_port()->get_index());
        return !inside || inside->get_net() == nullptr;
    }

    KOVA_VIEW_TYPE_RANK& m_rank;
    std::unordered_map<uint64_t, bool> m_answers;
};

// The walk below (and at) `instance`, calling `found(port)` for every dangling BLC port in walk
// order. With `missing`, the walk only finds the occurrences it steps into, interning none: at
// the first that is not in the table it sets `*missing` and stops.
template <class FOUND>
void walk(const KOVA_LEGACY_API* legacy_api, KOVA_VIEW_TYPE_RANK& rank, SUBTREE_FILTER& filter,
          const KOVA_UNFOLDED_INSTANCE& instance, bool inside_flagged_module, FOUND& found,
          bool* missing = nullptr) {
    const KOVA_INSTANCE* inst = instance.get_instance();
    // A black-boxed sub-design: nothing below it is searched.
    if (inst->get_inst_header() != nullptr)
        return;

    // The first IP root of the path; one in a spare row is left out with its subtree.
    if (!inside_flagged_module && inst->get_module()->has_trait(KOVA_MODULE::TRAIT_IP_ROOT)) {
        const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* attributes = legacy_api->get_attributes(instance);
        if (attributes && attributes->is_spare_row())
            return;
        inside_flagged_module = true;
    }

    const KOVA_UNFOLDED_MODULE resolved = instance.get_module(rank);
    const KOVA_MODULE* module = resolved.get_module();
    const int view_type = module->get_view_type();

    if (view_type == KOVA_VIEW_TYPE::BLOCK) {
        for (const KOVA_PORT* port : module->iter_ports()) {
            if (port->get_blc_re_index() == -1)
                continue;
            const KOVA_UNFOLDED_INST_PORT unfolded_port =
                instance.get_unfolded_inst_port_by_index(port->get_index());
            if (is_dangling_node(rank, unfolded_port))
                found(unfolded_port);
        }
    }

    if (inside_flagged_module && view_type != KOVA_VIEW_TYPE::BLOCK)
        return;

    // The children in library order, those whose subtrees can hold no dangling port left out.
    for (const KOVA_INSTANCE* child : module->iter_instances()) {
        if (!filter.may_dangle(child, inside_flagged_module))
            continue;
        if (!missing) {
            walk(legacy_api, rank, filter, resolved.get_unfolding_of_instance(child),
                 inside_flagged_module, found);
            continue;
        }
        const KOVA_UNFOLDED_INSTANCE unfolded = resolved.find_unfolding_of_instance(child);
        if (unfolded.empty()) {
            *missing = true;
            return;
        }
        walk(legacy_api, rank, filter, unfolded, inside_flagged_module, found, missing);
        if (*missing)
            return;
    }
}

// Places, types and numbers one dangling port into the map, as its node would have been.
void record(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
            const KOVA_CRG_BLC_I_INDEXER& blc_indexer, const KOVA_LEGACY_API* legacy_api,
            const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
            const KOVA_UNFOLDED_INST_PORT& unfolded_port, DANGLING_PORT_MAP& dangling_ports) {
    uint16_t x = 0, y = 0, z = 0;
    const bool got_coords =
        KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::get_routing_node_coords_with_default_rule(
            props, legacy_api, unfolded_port, x, y, z);
    KOVA_ASSERT(got_coords);

    KOVA_LEGACY::DEV_ELEMENT_ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    const bool got_dev_elem =
        dev_elements.get_dev_element_enum_string_index(unfolded_port, false, type);
    KOVA_ASSERT_MSG(got_dev_elem, "Couldn't find dev_elem_enum for %s",
                    unfolded_port.get_name(KOVA_NAME_STYLE()));

    bool inserted = false;
    std::set<uint16_t>& indices = dangling_ports.get(type, x, y, z, inserted);

    uint16_t i = KOVA_LEGACY::ILLEGAL_INDEX;
    const bool handled = blc_indexer.get_i_if_handled(unfolded_port, type, x, y, z, i);
    KOVA_ASSERT(handled);

    const auto insert_result = indices.insert(i);
    KOVA_ASSERT(insert_result.second);
}

} // namespace

void top_level_search(KOVA_DB* db, const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                      const KOVA_CRG_BLC_I_INDEXER& blc_indexer, KOVA_INT_TRAIT* /*zoffset_trait*/,
                      const KOVA_LEGACY_API* legacy_api,
                      const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, KOVA_VIEW_TYPE_RANK& rank,
                      DANGLING_PORT_MAP& dangling_ports) {
    const KOVA_UNFOLDED_MODULE top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::NETLIST);
    if (!top.get_module())
        return;
    SUBTREE_FILTER filter(rank);
    auto found = [&](const KOVA_UNFOLDED_INST_PORT& port) {
        record(props, blc_indexer, legacy_api, dev_elements, port, dangling_ports);
    };
    for (const KOVA_INSTANCE* inst : top.get_module()->iter_instances())
        if (filter.may_dangle(inst, false))
            walk(legacy_api, rank, filter, top.get_unfolding_of_instance(inst), false, found);
}

bool gather_top_level(KOVA_DB* db, const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                      const KOVA_CRG_BLC_I_INDEXER& blc_indexer, const KOVA_LEGACY_API* legacy_api,
                      const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, KOVA_VIEW_TYPE_RANK& rank,
                      uint16_t nx, uint16_t ny, std::vector<DANGLING_PORT>& ports) {
    ports.clear();
    const KOVA_UNFOLDED_MODULE top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::NETLIST);
    if (!top.get_module())
        return true;
    // The walk of each top-level instance in a task of its own, into a list of its own, the
    // lists joined in instance order. The occurrences it steps into are only found, never
    // interned, so the table is the same for any thread count; where one is missing (or the
    // walk fails), the walk is done again as one walk on this thread, interning as it goes.
    std::vector<const KOVA_INSTANCE*> top_instances;
    for (const KOVA_INSTANCE* inst : top.get_module()->iter_instances())
        top_instances.push_back(inst);
    std::vector<std::vector<KOVA_UNFOLDED_INST_PORT>> parts(top_instances.size());
    std::atomic<bool> missing{false};
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, top_instances.size(), 1),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            SUBTREE_FILTER filter(rank);
            for (size_t k = range.begin(); k != range.end() && !missing.load(); ++k) {
                std::vector<KOVA_UNFOLDED_INST_PORT>& part = parts[k];
                auto found = [&part](const KOVA_UNFOLDED_INST_PORT& port) {
                    part.push_back(port);
                };
                if (!filter.may_dangle(top_instances[k], false))
                    continue;
                const KOVA_UNFOLDED_INSTANCE unfolded =
                    top.find_unfolding_of_instance(top_instances[k]);
                bool stopped = unfolded.empty();
                // A failure on the way stops the walk too: the walk on this thread meets it.
                try {
                    KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
                    if (!stopped)
                        walk(legacy_api, rank, filter, unfolded, false, found, &stopped);
                } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
                    stopped = true;
                }
                if (stopped)
                    missing.store(true);
            }
        });
    std::vector<KOVA_UNFOLDED_INST_PORT> found_ports;
    if (!missing.load()) {
        found_ports = KOVA_CRG_NODE_SCAN::join(parts);
    } else {
        SUBTREE_FILTER filter(rank);
        auto found = [&](const KOVA_UNFOLDED_INST_PORT& port) { found_ports.push_back(port); };
        for (const KOVA_INSTANCE* inst : top.get_module()->iter_instances())
            if (filter.may_dangle(inst, false))
                walk(legacy_api, rank, filter, top.get_unfolding_of_instance(inst), false, found);
    }

    ports.resize(found_ports.size());
    std::atomic<bool> fails{false};
    KOVA_PAR::parallel_for(
        KOVA_PAR::BLOCKED_RANGE<size_t>(0, found_ports.size(), 1024),
        [&](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
            // A failure raised while a port is placed or numbered counts as a port that fails:
            // the search then runs on its own and fails where a walk in its order would.
            try {
                KOVA_REPORT_THREAD_FAILURE_DEFERRAL deferral;
                for (size_t k = range.begin(); k != range.end(); ++k) {
                    const KOVA_UNFOLDED_INST_PORT& port = found_ports[k];
                    uint16_t x = 0, y = 0, z = 0, i = KOVA_LEGACY::ILLEGAL_INDEX;
                    KOVA_LEGACY::DEV_ELEMENT_ID type = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
                    if (!KOVA_CRG_XLOW_YLOW_CALCULATOR_IMPL::
                            get_routing_node_coords_with_default_rule(props, legacy_api, port, x, y,
                                                                      z) ||
                        !dev_elements.get_dev_element_enum_string_index(port, false, type) ||
                        x >= nx || y >= ny ||
                        !blc_indexer.get_i_if_handled(port, type, x, y, z, i)) {
                        fails.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    ports[k] = {(static_cast<uint64_t>(x) * ny + y) << 32 |
                                    static_cast<uint64_t>(type.get_value()) << 16 | z,
                                i};
                }
            } catch (const KOVA_REPORT_FAILURE_EXCEPTION&) {
                fails.store(true, std::memory_order_relaxed);
            }
        });
    if (fails.load())
        return false;
    KOVA_CRG_NODE_SCAN::parallel_sort(ports);
    for (size_t k = 1; k < ports.size(); ++k)
        if (ports[k].key == ports[k - 1].key && ports[k].i == ports[k - 1].i)
            return false;
    return true;
}

bool is_dangling_node(KOVA_VIEW_TYPE_RANK& rank, const KOVA_UNFOLDED_INST_PORT& port) {
    return port.get_unfolded_net().empty() &&
           port.get_unfolded_port(rank).get_unfolded_net().empty();
}

void search(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
            const KOVA_CRG_BLC_I_INDEXER& blc_indexer, KOVA_INT_TRAIT* /*zoffset_trait*/,
            const KOVA_LEGACY_API* legacy_api, const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
            KOVA_VIEW_TYPE_RANK& rank, KOVA_UNFOLDED_INSTANCE instance,
            DANGLING_PORT_MAP& dangling_ports, bool inside_flagged_module) {
    SUBTREE_FILTER filter(rank);
    auto found = [&](const KOVA_UNFOLDED_INST_PORT& port) {
        record(props, blc_indexer, legacy_api, dev_elements, port, dangling_ports);
    };
    walk(legacy_api, rank, filter, instance, inside_flagged_module, found);
}

} // namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS
