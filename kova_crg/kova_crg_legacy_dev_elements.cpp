// Legacy device-element catalogue.
//
// Construction gathers names in a fixed order, so identifiers are the same from run to run:
// first the distinct wire types of the routing primitive (in the primitive's attachment order),
// then, module by module and in the database's order, the "ELEMENT_TYPE" values of ports, and
// finally those of instances, master modules and instance ports, each name added the first time
// it is met. Names added later through `add_string` are appended as they come, duplicates
// included.
//
// Lookups are what the per-node pass of the augmentation calls for every node: a dense load for
// the wire type of the port, a pointer-keyed find for a wire type, or a dense load for an
// instance port. They touch no string and allocate nothing.
#include "kova_crg/kova_crg_legacy_dev_elements.h"

#include "kova_report/kova_report.h"

#include <ostream>
#include <unordered_set>

namespace {

using ID = KOVA_CRG_LEGACY_DEV_ELEMENTS::ID;

// The catalogue's own name for "no type".
constexpr ID NO_STORED_VALUE = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;

// Names of the HIPI mux types, by HIPI type (0: no HIPI).
constexpr const char* HIPI_TYPE_NAMES[4] = {"", "HIPI_M_MUX", "HIPI_T_MUX", "HIPI_P_MUX"};

// The view types whose equivalents carry a module's types over to other views.
constexpr int EQUIVALENT_VIEW_TYPES[] = {KOVA_VIEW_TYPE::PRIMITIVE, KOVA_VIEW_TYPE::TIMING,
                                         KOVA_VIEW_TYPE::BLOCK, KOVA_VIEW_TYPE::PHYSICAL};

const char* hipi_type_name(uint8_t hipi_type) {
    KOVA_ASSERT_MSG(hipi_type < 4, "HIPI type %u is out of range 1..3", hipi_type);
    return HIPI_TYPE_NAMES[hipi_type];
}

// The name of a wire type in the catalogue: "H" and "V" carry their length ("H4", "V12").
std::string wire_type_name(const KOVA_WIRE_TYPE* wt) {
    const std::string& type = wt->get_type();
    if (type == "H" || type == "V")
        return type + std::to_string(wt->get_length());
    return type;
}

// The modules equivalent to `module` in every view type of EQUIVALENT_VIEW_TYPES other than its
// own, in view-type order.
std::vector<KOVA_MODULE*> equivalents_in_other_views(const KOVA_MODULE* module) {
    std::vector<KOVA_MODULE*> eq;
    for (int view_type : EQUIVALENT_VIEW_TYPES) {
        if (view_type == module->get_view_type())
            continue;
        for (KOVA_MODULE* e : module->get_equivalent_modules(view_type))
            eq.push_back(e);
    }
    return eq;
}

} // namespace

KOVA_CRG_LEGACY_DEV_ELEMENTS::KOVA_CRG_LEGACY_DEV_ELEMENTS(const KOVA_DB* db) {
    m_hipi_type_ids.fill(KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    const KOVA_ROUTING::GRAPH* urg = db->get_routing_template_graph();
    KOVA_ASSERT_MSG(urg != nullptr, "The device has no routing template graph");
    m_routing_primitive = urg->get_routing_primitive();

    STRING_TO_ID string_to_id;

    // Wire types, each once, in the order the primitive lists them.
    std::unordered_set<const KOVA_WIRE_TYPE*> seen;
    for (const auto& entry : m_routing_primitive->iter_wire_types()) {
        const KOVA_WIRE_TYPE* wt = entry.second;
        if (!seen.insert(wt).second)
            continue;
        m_wire_type_to_dev_elem[{wt, false}] = add_new_string(string_to_id, wire_type_name(wt));
        if (wt->get_hipi_type() != 0)
            m_wire_type_to_dev_elem[{wt, true}] =
                add_new_string(string_to_id, hipi_type_name(wt->get_hipi_type()));
    }

    KOVA_STRING_TRAIT* module_trait = KOVA_MODULE::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* instance_trait = KOVA_INSTANCE::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* port_trait = KOVA_PORT::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* inst_port_trait = KOVA_INST_PORT::find_string_trait(db, "ELEMENT_TYPE");
    if (!module_trait || !instance_trait || !port_trait) {
        KOVA_REPORT::debug("One or more of the required traits doesn't exist.  This family will "
                           "not work in Osprel.\n The regtest called \"dev_elements\" will pass "
                           "only if its prevs indicate that no dev elements are expected.");
        return;
    }

    // Port types, carried to the port with the same index on equivalent modules of other views.
    // Indexed by port id; a port keeps the first type recorded for it.
    std::vector<ID> port_to_id(db->get_num_ports(), NO_STORED_VALUE);
    auto record_port = [&port_to_id](const KOVA_PORT* port, ID id) {
        if (port_to_id[port->get_id()] == NO_STORED_VALUE)
            port_to_id[port->get_id()] = id;
    };
    for (const KOVA_MODULE* module : db->iter_modules(false)) {
        const std::vector<KOVA_MODULE*> eq = equivalents_in_other_views(module);
        for (const KOVA_PORT* port : module->iter_ports()) {
            const ID id = value_of(string_to_id, port->get_value(port_trait));
            if (id == NO_STORED_VALUE)
                continue;
            record_port(port, id);
            for (const KOVA_MODULE* e : eq)
                if (const KOVA_PORT* p2 = e->get_port_by_index(port->get_index()))
                    record_port(p2, id);
        }
    }

    // Instance ports: own value, then the port's, the instance's, the master's.
    for (const KOVA_MODULE* module : db->iter_modules(false)) {
        for (const KOVA_INSTANCE* inst : module->iter_instances()) {
            const ID inst_id = value_of(string_to_id, inst->get_value(instance_trait));

            ID master_id = NO_STORED_VALUE;
            KOVA_MODULE* master = inst->get_module();
            handle_master(string_to_id, master, module_trait, master_id);
            if (master->has_trait(KOVA_MODULE::TRAIT_IP_ROOT)) {
                for (int view_type : EQUIVALENT_VIEW_TYPES) {
                    if (view_type == master->get_view_type())
                        continue;
                    for (KOVA_MODULE* e : master->get_equivalent_modules(view_type))
                        handle_master(string_to_id, e, module_trait, master_id);
                }
            }

            for (const KOVA_INST_PORT* ip : inst->iter_inst_ports()) {
                const uint8_t h = m_routing_primitive->get_hipi_type(ip->get_port());
                if (h != 0) {
                    const char* hipi_name = hipi_type_name(h);
                    if (m_hipi_type_ids[h] == NO_STORED_VALUE)
                        m_hipi_type_ids[h] = add_new_string(string_to_id, hipi_name);
                    m_hipi_inst_port_to_dev_elem.insert(ip, m_hipi_type_ids[h]);
                }

                ID id = NO_STORED_VALUE;
                if (inst_port_trait)
                    id = value_of(string_to_id, ip->get_value(inst_port_trait));
                if (id == NO_STORED_VALUE)
                    id = port_to_id[ip->get_port()->get_id()];
                if (id == NO_STORED_VALUE)
                    id = inst_id;
                if (id == NO_STORED_VALUE)
                    id = master_id;
                if (id != NO_STORED_VALUE)
                    m_inst_port_to_dev_elem.insert(ip, id);
            }
        }
    }
}

KOVA_CRG_LEGACY_DEV_ELEMENTS::ID KOVA_CRG_LEGACY_DEV_ELEMENTS::add_string(const std::string& name) {
    m_element_types.push_back(name);
    return ID(static_cast<unsigned short>(m_element_types.size() - 1));
}

bool KOVA_CRG_LEGACY_DEV_ELEMENTS::get_dev_element_enum_string_index(
    const KOVA_ROUTING_BUILDER_NODE* node, ID& id) const {
    return get_dev_element_enum_string_index(node->get_unfolded_inst_port(), node->is_hipi(), id);
}

bool KOVA_CRG_LEGACY_DEV_ELEMENTS::get_dev_element_enum_string_index(
    const KOVA_UNFOLDED_INST_PORT& port, bool is_hipi, ID& id) const {
    if (port.empty())
        return false;
    const KOVA_WIRE_TYPE* wt = m_routing_primitive->find_wire_type(port);
    if (!wt)
        return get_dev_element_enum_string_index(port.get_inst_port(), is_hipi, id);
    const auto it = m_wire_type_to_dev_elem.find({wt, is_hipi});
    KOVA_ASSERT(it != m_wire_type_to_dev_elem.end());
    id = it->second;
    return true;
}

const std::string& KOVA_CRG_LEGACY_DEV_ELEMENTS::get_string_by_id_for_test(ID id) const {
    KOVA_ASSERT_MSG(id.get_value() < m_element_types.size(), "No device element name with id %u",
                    id.get_value());
    return m_element_types[id.get_value()];
}

bool KOVA_CRG_LEGACY_DEV_ELEMENTS::get_dev_element_enum_string_index(
    const KOVA_INST_PORT* inst_port, bool is_hipi, ID& id) const {
    if (is_hipi &&
        get_dev_element_enum_string_index_internal(m_hipi_inst_port_to_dev_elem, inst_port, id))
        return true;
    return get_dev_element_enum_string_index_internal(m_inst_port_to_dev_elem, inst_port, id);
}

bool KOVA_CRG_LEGACY_DEV_ELEMENTS::get_dev_element_enum_string_index_internal(
    const INST_PORT_MAP& map, const KOVA_INST_PORT* inst_port, ID& id) {
    return map.find(inst_port, id);
}

KOVA_CRG_LEGACY_DEV_ELEMENTS::ID
KOVA_CRG_LEGACY_DEV_ELEMENTS::add_new_string(STRING_TO_ID& string_to_id, std::string name) {
    const size_t current_size = m_element_types.size();
    KOVA_ASSERT(current_size < KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID);
    const auto [it, added] =
        string_to_id.try_emplace(std::move(name), static_cast<unsigned short>(current_size));
    if (added)
        m_element_types.push_back(it->first);
    return it->second;
}

KOVA_CRG_LEGACY_DEV_ELEMENTS::ID KOVA_CRG_LEGACY_DEV_ELEMENTS::value_of(STRING_TO_ID& string_to_id,
                                                                        const std::string& value) {
    if (value.empty())
        return NO_STORED_VALUE;
    return add_new_string(string_to_id, value);
}

void KOVA_CRG_LEGACY_DEV_ELEMENTS::handle_master(STRING_TO_ID& string_to_id, KOVA_MODULE* module,
                                                 KOVA_STRING_TRAIT* module_trait,
                                                 ID& module_name_id) {
    const ID module_name_id_this_view = value_of(string_to_id, module->get_value(module_trait));
    if (module_name_id != module_name_id_this_view && module_name_id != NO_STORED_VALUE &&
        module_name_id_this_view != NO_STORED_VALUE) {
        KOVA_REPORT::warn(0) << "for module " << module->get_name(KOVA_NAME_STYLE())
                             << " got module name "
                             << m_element_types[module_name_id_this_view.get_value()]
                             << " but already had " << m_element_types[module_name_id.get_value()]
                             << std::endl;
        KOVA_ASSERT(module_name_id == module_name_id_this_view ||
                    module_name_id == NO_STORED_VALUE ||
                    module_name_id_this_view == NO_STORED_VALUE);
    }
    if (module_name_id_this_view != NO_STORED_VALUE)
        module_name_id = module_name_id_this_view;
}

// ---------------------------------------------------------------------------------------
// Node type evaluator

KOVA_CRG_NODE_TYPE_EVALUATOR::KOVA_CRG_NODE_TYPE_EVALUATOR(
    const KOVA_CRG_LEGACY_DEV_ELEMENTS* dev_elements, const std::string& name)
    : m_dev_elements(dev_elements) {
    size_t pos = 0;
    for (const std::string& type : m_dev_elements->get_all_element_types()) {
        if (type == name) {
            KOVA_ASSERT_MSG(m_pos == ILLEGAL_NAME,
                            "ERROR, name %s is found multiple times in the database", name);
            m_pos = pos;
        }
        ++pos;
    }
}

bool KOVA_CRG_NODE_TYPE_EVALUATOR::operator()(const KOVA_ROUTING_BUILDER_NODE* node) const {
    KOVA_CRG_LEGACY_DEV_ELEMENTS::ID dev = KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
    return m_dev_elements->get_dev_element_enum_string_index(node, dev) && (*this)(dev);
}
