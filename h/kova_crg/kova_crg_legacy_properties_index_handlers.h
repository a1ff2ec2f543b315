// Legacy properties of routing nodes: the index handlers that give a node its i.
#pragma once

#include "kova_crg/kova_crg_export.h"
#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_crg/kova_crg_legacy_properties_location_maps.h"
#include "kova_db/kova_db.h"
#include "kova_db/kova_routing.h"

#include <cstdint>
#include <memory>
#include <vector>

// A handler gives a node an i index or declines it.
class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    virtual ~KOVA_CRG_LEGACY_I_ASSIGNER_BASE() = default;
    virtual bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port,
                                  KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t x, uint16_t y,
                                  uint16_t z, uint16_t& i) const = 0;
};

// Asks its handlers in the order they were added; the first that handles the node wins.
class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_I_ASSIGNER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    KOVA_CRG_LEGACY_I_ASSIGNER(const KOVA_DB* db, bool must_handle);
    void add_handler(std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE>&& handler);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

  private:
    std::vector<std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE>> m_handlers;
    bool m_must_handle;
};

// Numbers nodes 0, 1, 2, ... per (type, x, y, z) in the order asked. Not for concurrent use.
class KOVA_CRG_EXPORT KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    static KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM create_for_test(KOVA_DB* db);
    static void create_for_test(KOVA_CRG_LEGACY_I_ASSIGNER& chain, KOVA_DB* db);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

  protected:
    explicit KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(const KOVA_DB* db);
    uint16_t& get_ref_to_last_index(const KOVA_UNFOLDED_INST_PORT& port,
                                    KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t x, uint16_t y,
                                    uint16_t z) const;

    mutable X_Y_MAP<uint16_t> m_next_index_map;
};

// The port's fixed BLC re-index (minus the port's "OSPREL_I_INDEX_SUBTRACTOR"), for ports of
// block modules.
class KOVA_CRG_EXPORT KOVA_CRG_BLC_I_INDEXER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    KOVA_CRG_BLC_I_INDEXER(const KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;
    static void create_for_test(KOVA_DB* db, const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                                KOVA_CRG_LEGACY_I_ASSIGNER& chain);

  private:
    KOVA_INT_TRAIT* m_subtractor_trait = nullptr;
    std::vector<KOVA_LEGACY::DEV_ELEMENT_ID> m_hipi_mux_types;
};

// The "BLC_RE_INDEX" of a mux instance (minus its "OSPREL_I_INDEX_SUBTRACTOR") for every output
// port of the instance.
class KOVA_CRG_EXPORT KOVA_CRG_BLC_MUX_INSTANCE_INDEXER : public KOVA_CRG_LEGACY_I_ASSIGNER_BASE {
  public:
    explicit KOVA_CRG_BLC_MUX_INSTANCE_INDEXER(KOVA_DB* db);
    bool get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port, KOVA_LEGACY::DEV_ELEMENT_ID type,
                          uint16_t x, uint16_t y, uint16_t z, uint16_t& i) const override;

  private:
    KOVA_INT_TRAIT* m_subtractor_trait = nullptr;
    KOVA_INT_TRAIT* m_re_index_trait = nullptr;
};
