// The legacy facade: grid size, legacy attributes of unfolded instances, block extents,
// device-element registration and the BLC lookup of place device elements.
#pragma once

#include "kova_db/kova_db_unfolded.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------
// Legacy facade

class KOVA_UNFOLDED_INSTANCE_ATTRIBUTES {
  public:
    uint16_t get_bcol() const { return m_bcol; }
    uint16_t get_brow() const { return m_brow; }
    bool is_spare_row() const { return m_spare_row; }
    bool is_unrepairable_row() const { return m_unrepairable_row; }

  private:
    friend class KOVA_DB_BUILDER;
    uint16_t m_bcol = 0;
    uint16_t m_brow = 0;
    bool m_spare_row = false;
    bool m_unrepairable_row = false;
};

// Place device elements of the blocks: `init` gives every block module (view type 2, without
// module trait 0) an identifier, one per distinct module name, in module order.
class KOVA_LEGACY_BLC_LOOKUP {
  public:
    void init(const KOVA_DB* db, const KOVA_ROUTING_BUILDER_GRAPH* graph);
    bool is_initialized() const { return m_initialized; }
    // 0xFFFF for a module that is no block (or before `init`).
    KOVA_LEGACY::PLACE_DEV_ELEMENT_ID get_dev_element_id(const KOVA_MODULE* module) const;
    KOVA_LEGACY::PLACE_DEV_ELEMENT_ID get_num_blc_block_dev_element_id() const {
        return KOVA_LEGACY::PLACE_DEV_ELEMENT_ID(static_cast<unsigned short>(m_names.size()));
    }
    const std::string& get_name_for_dev_element_id(KOVA_LEGACY::PLACE_DEV_ELEMENT_ID id) const;

  private:
    bool m_initialized = false;
    std::vector<unsigned short> m_by_module; // module id -> place id
    std::vector<std::string> m_names;
};

// The legacy facade of one database. Writable through a read-only database: device-element
// registration and the BLC lookup are the library's to fill.
class KOVA_LEGACY_API {
  public:
    explicit KOVA_LEGACY_API(const KOVA_DB* db) : m_db(db) {}
    // Grid size; orientations 2, 3, 6 and 7 (quarter turns) swap columns and rows.
    uint16_t get_nx(KOVA_ORIENTATION::VALUE o) const;
    uint16_t get_ny(KOVA_ORIENTATION::VALUE o) const;
    // Null when the unfolded instance has no legacy attributes.
    const KOVA_UNFOLDED_INSTANCE_ATTRIBUTES* get_attributes(const KOVA_UNFOLDED_INSTANCE& u) const;
    // Footprint of a block module in legacy columns and rows; 1 by 1 unless declared.
    void get_blc_xy_extent(const KOVA_MODULE* module, uint16_t& x_extent, uint16_t& y_extent) const;

    // Device-element registration. A name registered twice keeps its first identifier.
    void clear_dev_elements();
    KOVA_LEGACY::DEV_ELEMENT_ID register_dev_element_type(const char* name);
    KOVA_LEGACY::DEV_ELEMENT_ID get_num_dev_element_id() const {
        return KOVA_LEGACY::DEV_ELEMENT_ID(static_cast<unsigned short>(m_dev_element_names.size()));
    }
    const std::string& get_name_for_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) const;
    KOVA_LEGACY::DEV_ELEMENT_ID find_dev_element_id(const std::string& name) const;
    // Derives the hierarchy of the registered names: a name that is another registered name
    // followed by decimal digits (an alternate type) has that name as its parent; every other
    // name is its own parent.
    void setup_hierarchical_dev_element_ids();
    KOVA_LEGACY::DEV_ELEMENT_ID get_parent_dev_element_id(KOVA_LEGACY::DEV_ELEMENT_ID id) const;
    bool has_hierarchical_dev_element_ids() const { return m_hierarchy_ready; }

    KOVA_LEGACY_BLC_LOOKUP* get_blc_lookup() { return &m_blc_lookup; }
    const KOVA_LEGACY_BLC_LOOKUP* get_blc_lookup() const { return &m_blc_lookup; }

  private:
    friend class KOVA_DB_BUILDER;
    const KOVA_DB* m_db = nullptr;
    uint16_t m_nx = 0, m_ny = 0;
    std::vector<KOVA_UNFOLDED_INSTANCE_ATTRIBUTES> m_attributes;
    std::vector<std::pair<uint16_t, uint16_t>> m_extents; // by module id; (0, 0): undeclared
    std::vector<std::string> m_dev_element_names;
    std::unordered_map<std::string, unsigned short> m_dev_element_ids;
    std::vector<unsigned short> m_dev_element_parents;
    bool m_hierarchy_ready = false;
    KOVA_LEGACY_BLC_LOOKUP m_blc_lookup;
};
