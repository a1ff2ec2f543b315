// Dangling-port search: the BLC ports that connect to nothing and so never become nodes.
//
// The walk starts at the instances of the netlist top and goes down the unfolded hierarchy in
// the library's instance order. Below the first IP root of a path it only goes through block
// modules (view type 2), whose ports are the ones that carry BLC re-indices; outside IP roots it
// goes everywhere. Each dangling port is placed by the default coordinate rule and numbered by
// the BLC indexer, exactly as its node would have been.
#include "kova_crg/kova_crg_legacy_properties.h"

#include "kova_report/kova_report.h"

namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS {

void top_level_search(KOVA_DB* db, const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
                      const KOVA_CRG_BLC_I_INDEXER& blc_indexer, KOVA_INT_TRAIT* zoffset_trait,
                      const KOVA_LEGACY_API* legacy_api,
                      const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements, KOVA_VIEW_TYPE_RANK& rank,
                      DANGLING_PORT_MAP& dangling_ports) {
    const KOVA_UNFOLDED_MODULE top = db->get_top_unfolded_module(KOVA_VIEW_TYPE::NETLIST);
    for (const KOVA_UNFOLDED_INSTANCE& instance : top.iter_instances())
        search(props, blc_indexer, zoffset_trait, legacy_api, dev_elements, rank, instance,
               dangling_ports, false);
}

bool is_dangling_node(KOVA_VIEW_TYPE_RANK& rank, const KOVA_UNFOLDED_INST_PORT& port) {
    return port.get_unfolded_net().empty() &&
           port.get_unfolded_port(rank).get_unfolded_net().empty();
}

void search(const KOVA_CRG_UNFOLDED_INSTANCE_TO_BLC_PROPERTIES& props,
            const KOVA_CRG_BLC_I_INDEXER& blc_indexer, KOVA_INT_TRAIT* zoffset_trait,
            const KOVA_LEGACY_API* legacy_api, const KOVA_CRG_LEGACY_DEV_ELEMENTS& dev_elements,
            KOVA_VIEW_TYPE_RANK& rank, KOVA_UNFOLDED_INSTANCE instance,
            DANGLING_PORT_MAP& dangling_ports, bool inside_flagged_module) {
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
            if (!is_dangling_node(rank, unfolded_port))
                continue;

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
    }

    if (inside_flagged_module && view_type != KOVA_VIEW_TYPE::BLOCK)
        return;

    for (const KOVA_UNFOLDED_INSTANCE& child : resolved.iter_instances())
        search(props, blc_indexer, zoffset_trait, legacy_api, dev_elements, rank, child,
               dangling_ports, inside_flagged_module);
}

} // namespace KOVA_CRG_SEARCH_FOR_DANGLING_PORTS
