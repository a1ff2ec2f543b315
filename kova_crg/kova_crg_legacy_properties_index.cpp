// Index handlers: the handler chain, the default numbering per (type, x, y, z) and the two BLC
// indexers that take i indices fixed by the device description.
//
// The chain and the BLC indexers are asked from every worker thread of the per-node pass at
// once: they only read, allocate nothing and take no lock. The view-type ranks they resolve
// modules through are built once, here, rather than per call.
#include "kova_crg/kova_crg_legacy_properties.h"

#include <algorithm>
#include <cstdint>

namespace {

// Block view first, then view type 0: the module whose ports carry the BLC re-indices.
const KOVA_VIEW_TYPE_RANK& BLOCK_VIEW_RANK = KOVA_VIEW_TYPE_RANK::block_then_primitive();
// The netlist view alone: the view in which a mux instance's port directions are read.
const KOVA_VIEW_TYPE_RANK NETLIST_VIEW_RANK{KOVA_VIEW_TYPE::NETLIST};

} // namespace

// ---------------------------------------------------------------------------------------
// Handler chain

KOVA_CRG_LEGACY_I_ASSIGNER::KOVA_CRG_LEGACY_I_ASSIGNER(const KOVA_DB* /*db*/, bool must_handle)
    : m_must_handle(must_handle) {}

void KOVA_CRG_LEGACY_I_ASSIGNER::add_handler(
    std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE>&& handler) {
    m_handlers.push_back(std::move(handler));
    handler.reset();
}

bool KOVA_CRG_LEGACY_I_ASSIGNER::get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port,
                                                  KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t x,
                                                  uint16_t y, uint16_t z, uint16_t& i) const {
    bool handled = false;
    for (const auto& handler : m_handlers) {
        if (handler->get_i_if_handled(port, type, x, y, z, i)) {
            handled = true;
            break;
        }
    }
    KOVA_ASSERT(!m_must_handle || handled);
    return handled;
}

// ---------------------------------------------------------------------------------------
// Default numbering

KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM::KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(const KOVA_DB* db)
    : m_next_index_map(db->get_legacy_api()->get_nx(KOVA_ORIENTATION::N),
                       db->get_legacy_api()->get_ny(KOVA_ORIENTATION::N)) {}

KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM
KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM::create_for_test(KOVA_DB* db) {
    return KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(db);
}

void KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM::create_for_test(KOVA_CRG_LEGACY_I_ASSIGNER& chain,
                                                          KOVA_DB* db) {
    // The constructor is protected, so the object is made here rather than by make_shared.
    chain.add_handler(std::shared_ptr<KOVA_CRG_LEGACY_I_ASSIGNER_BASE>(
        new KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM(db)));
}

uint16_t& KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM::get_ref_to_last_index(
    const KOVA_UNFOLDED_INST_PORT& /*port*/, KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t x,
    uint16_t y, uint16_t z) const {
    bool inserted = false;
    return m_next_index_map.get(type, x, y, z, inserted);
}

bool KOVA_CRG_LEGACY_I_DEFAULT_ALGORITHM::get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port,
                                                           KOVA_LEGACY::DEV_ELEMENT_ID type,
                                                           uint16_t x, uint16_t y, uint16_t z,
                                                           uint16_t& i) const {
    uint16_t& next = get_ref_to_last_index(port, type, x, y, z);
    i = next;
    // A 16-bit counter: after 65535 the key starts again at 0.
    next = static_cast<uint16_t>(next + 1);
    return true;
}

// ---------------------------------------------------------------------------------------
// BLC re-index of a block port

KOVA_CRG_BLC_I_INDEXER::KOVA_CRG_BLC_I_INDEXER(const KOVA_DB* db,
                                               const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue)
    : m_subtractor_trait(KOVA_PORT::find_int_trait(db, "OSPREL_I_INDEX_SUBTRACTOR")) {
    unsigned short id = 0;
    for (const std::string& name : catalogue.get_all_element_types()) {
        if (name == "HIPI_T_MUX" || name == "HIPI_M_MUX")
            m_hipi_mux_types.emplace_back(id);
        ++id;
    }
}

void KOVA_CRG_BLC_I_INDEXER::create_for_test(KOVA_DB* db,
                                             const KOVA_CRG_LEGACY_DEV_ELEMENTS& catalogue,
                                             KOVA_CRG_LEGACY_I_ASSIGNER& chain) {
    chain.add_handler(std::make_shared<KOVA_CRG_BLC_I_INDEXER>(db, catalogue));
}

bool KOVA_CRG_BLC_I_INDEXER::get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port,
                                              KOVA_LEGACY::DEV_ELEMENT_ID type, uint16_t /*x*/,
                                              uint16_t /*y*/, uint16_t /*z*/, uint16_t& i) const {
    KOVA_MODULE* module = port.get_unfolded_instance().get_module(BLOCK_VIEW_RANK).get_module();
    if (!module || module->get_view_type() != KOVA_VIEW_TYPE::BLOCK)
        return false;

    const auto is_type = [type](KOVA_LEGACY::DEV_ELEMENT_ID t) {
        return t.get_value() == type.get_value();
    };
    if (std::any_of(m_hipi_mux_types.begin(), m_hipi_mux_types.end(), is_type))
        return false;

    // A block view that lacks the port has no re-index to give it.
    const size_t port_index = port.get_inst_port()->get_port()->get_index();
    const KOVA_PORT* block_port = module->get_port_by_index(port_index);
    if (!block_port)
        return false;

    const int32_t re_index = block_port->get_blc_re_index();
    if (re_index < 0)
        return false;
    const unsigned re_index_unsigned = static_cast<unsigned>(re_index);
    KOVA_ASSERT(re_index_unsigned < KOVA_LEGACY::ILLEGAL_INDEX);

    uint16_t result = static_cast<uint16_t>(re_index_unsigned);
    // Unsigned 16-bit difference: a subtractor above the re-index wraps around. It is taken in
    // 64 bits, as the subtractor may be any int32 value.
    if (m_subtractor_trait)
        result = static_cast<uint16_t>(int64_t{result} - block_port->get_value(m_subtractor_trait));
    i = result;
    return true;
}

// ---------------------------------------------------------------------------------------
// BLC re-index of a mux instance

KOVA_CRG_BLC_MUX_INSTANCE_INDEXER::KOVA_CRG_BLC_MUX_INSTANCE_INDEXER(KOVA_DB* db) {
    m_re_index_trait = KOVA_INSTANCE::find_int_trait(db, "BLC_RE_INDEX");
    m_subtractor_trait = KOVA_INSTANCE::find_int_trait(db, "OSPREL_I_INDEX_SUBTRACTOR");
}

bool KOVA_CRG_BLC_MUX_INSTANCE_INDEXER::get_i_if_handled(const KOVA_UNFOLDED_INST_PORT& port,
                                                         KOVA_LEGACY::DEV_ELEMENT_ID /*type*/,
                                                         uint16_t /*x*/, uint16_t /*y*/,
                                                         uint16_t /*z*/, uint16_t& i) const {
    const KOVA_UNFOLDED_INSTANCE& instance = port.get_unfolded_instance();
    const KOVA_MODULE* module = instance.get_module(KOVA_VIEW_TYPE::NETLIST).get_module();
    if (!m_re_index_trait)
        return false;
    if (!module || !module->has_trait(KOVA_MODULE::TRAIT_NOT_PLACEMENT_BLOCK))
        return false;

    const KOVA_PORT* netlist_port = port.get_unfolded_port(NETLIST_VIEW_RANK).get_port();
    if (!netlist_port || !netlist_port->is_output())
        return false;

    const KOVA_INSTANCE* inst = port.get_inst_port()->get_inst();
    const int32_t value = inst->get_value(m_re_index_trait);
    if (value < 0)
        return false;
    KOVA_ASSERT(value < KOVA_LEGACY::ILLEGAL_INDEX);

    // Without the subtractor trait in the database the instance's value reads 0. The difference
    // is taken in 64 bits (the subtractor may be any int32 value) and keeps its low 16 bits.
    const int64_t result = value;
    const int64_t subtractor = inst->get_value(m_subtractor_trait);
    KOVA_ASSERT(result >= subtractor);
    i = static_cast<uint16_t>(result - subtractor);
    return true;
}
