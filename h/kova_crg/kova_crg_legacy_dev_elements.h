// Legacy device-element catalogue: the type names of a device and the lookup of the type of a
// routing node or an instance port; and the node type evaluator, a predicate for one type name.
//
// Names come from the wire types of the routing primitive (an "H" or "V" wire type is named with
// its length appended, so an H wire of length 4 is "H4") and from the "ELEMENT_TYPE" string
// traits of modules, instances, ports and instance ports. The identifier of a name is its
// position in the catalogue.
//
// The type of an instance port is, by priority: its own "ELEMENT_TYPE", the value on its port (or
// the port with the same index of a module equivalent to the port's module), the value on its
// instance, the value on the instance's master module (or, for an IP-root master, on a module
// equivalent to it). A HIPI port additionally has its HIPI mux type ("HIPI_M_MUX", "HIPI_T_MUX",
// "HIPI_P_MUX"), which wins when a lookup asks as HIPI.
//
// Instance-port types are kept in dense arrays indexed by the instance port's identifier (0xFFFF:
// no entry): a lookup is one load, which matters because every node of the routing graph is
// looked up during augmentation. Lookups are const and may run on any number of threads.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <boost/range/iterator_range.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_DEV_ELEMENTS {
  public:
    using ID = KOVA_LEGACY::DEV_ELEMENT_ID;
    using NAMES = std::vector<std::string>;

    explicit KOVA_CRG_LEGACY_DEV_ELEMENTS(const KOVA_DB* db);

    // Appends a name without looking for an equal one; returns its identifier.
    ID add_string(const std::string& name);

    // Lookups write id only when they answer true.
    bool get_dev_element_enum_string_index(const KOVA_ROUTING_BUILDER_NODE* node, ID& id) const;
    bool get_dev_element_enum_string_index(const KOVA_UNFOLDED_INST_PORT& port, bool is_hipi,
                                           ID& id) const;

    boost::iterator_range<NAMES::const_iterator> get_all_element_types() const {
        return {m_element_types.begin(), m_element_types.end()};
    }
    const std::string& get_string_by_id_for_test(ID id) const;

  private:
    // Dense map from an instance port's identifier to a type identifier.
    class INST_PORT_MAP {
      public:
        bool find(const KOVA_INST_PORT* ip, ID& id) const {
            if (ip->get_id() >= m_ids.size() || m_ids[ip->get_id()] == NONE)
                return false;
            id = ID(m_ids[ip->get_id()]);
            return true;
        }
        // Records unless the port already has an entry.
        void insert(const KOVA_INST_PORT* ip, ID id) {
            if (ip->get_id() >= m_ids.size())
                m_ids.resize(ip->get_id() + 1, static_cast<unsigned short>(NONE));
            if (m_ids[ip->get_id()] == NONE)
                m_ids[ip->get_id()] = id.get_value();
        }

      private:
        // Named by value where it is passed by reference (resize), so that no compiler emits it
        // as an exported object of its own.
        static constexpr unsigned short NONE = 0xFFFF;
        std::vector<unsigned short> m_ids;
    };
    struct WIRE_TYPE_KEY_HASH {
        size_t operator()(const std::pair<const KOVA_WIRE_TYPE*, bool>& k) const {
            return std::hash<const void*>()(k.first) * 2 + (k.second ? 1 : 0);
        }
    };
    using STRING_TO_ID = std::unordered_map<std::string, ID>;

    bool get_dev_element_enum_string_index(const KOVA_INST_PORT* inst_port, bool is_hipi,
                                           ID& id) const;
    static bool get_dev_element_enum_string_index_internal(const INST_PORT_MAP& map,
                                                           const KOVA_INST_PORT* inst_port, ID& id);
    ID add_new_string(STRING_TO_ID& string_to_id, std::string name);
    void handle_master(STRING_TO_ID& string_to_id, KOVA_MODULE* module,
                       KOVA_STRING_TRAIT* module_trait, ID& module_name_id);
    // The value of an object's "ELEMENT_TYPE": invalid when empty, else its (new) name.
    ID value_of(STRING_TO_ID& string_to_id, const std::string& value);

    INST_PORT_MAP m_inst_port_to_dev_elem;
    INST_PORT_MAP m_hipi_inst_port_to_dev_elem;
    std::unordered_map<std::pair<const KOVA_WIRE_TYPE*, bool>, ID, WIRE_TYPE_KEY_HASH>
        m_wire_type_to_dev_elem;
    NAMES m_element_types;
    std::array<ID, 4> m_hipi_type_ids;
    const KOVA_ROUTING_PRIMITIVE* m_routing_primitive = nullptr;
};

// Tells whether a node, or a type identifier, is of the device-element type with a given name.
// The name is resolved once against a catalogue, which must outlive the evaluator; a name the
// catalogue lacks matches nothing. Const after construction: calls may run on any number of
// threads while the catalogue is not changed.
class KOVA_CRG_EXPORT KOVA_CRG_NODE_TYPE_EVALUATOR {
  public:
    // The position of a name that is not in the catalogue; above every 16-bit identifier.
    static constexpr size_t ILLEGAL_NAME = ~size_t(0);

    // Fails an assertion when the catalogue holds the name more than once.
    KOVA_CRG_NODE_TYPE_EVALUATOR(const KOVA_CRG_LEGACY_DEV_ELEMENTS* dev_elements,
                                 const std::string& name);

    bool operator()(const KOVA_ROUTING_BUILDER_NODE* node) const;
    bool operator()(KOVA_CRG_LEGACY_DEV_ELEMENTS::ID id) const { return id.get_value() == m_pos; }
    size_t get_dev_el_id() const { return m_pos; }

  private:
    const KOVA_CRG_LEGACY_DEV_ELEMENTS* m_dev_elements = nullptr;
    size_t m_pos = ILLEGAL_NAME;
};
