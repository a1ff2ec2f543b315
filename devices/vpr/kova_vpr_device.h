// What the device build and the device description of a graph share (private to devices/vpr/).
#pragma once

#include "devices/vpr/kova_vpr_rr_graph.h"

#include <array>

namespace kova_vpr {

// The owners of the string trait "ELEMENT_TYPE", and their names in a description.
constexpr std::array<KOVA_TRAIT_OWNER, 3> ELEMENT_TYPE_OWNERS = {
    KOVA_TRAIT_OWNER::MODULE, KOVA_TRAIT_OWNER::INSTANCE, KOVA_TRAIT_OWNER::PORT};
constexpr std::array<const char*, 3> ELEMENT_TYPE_OWNER_NAMES = {"module", "instance", "port"};

} // namespace kova_vpr
