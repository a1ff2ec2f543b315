// Legacy properties of routing nodes: the family's one exported header.
//
// It gathers the topic headers beside it: the augmentation driver, the instance location
// properties (offsets), node classification by wire type with the coordinate rules, the
// location maps and the index handlers. Include this header; the topic headers are its parts.
#pragma once

#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_legacy_properties_gap_finder.h"
#include "kova_crg/kova_crg_legacy_properties_index_handlers.h"
#include "kova_crg/kova_crg_legacy_properties_labline.h"
#include "kova_crg/kova_crg_legacy_properties_location_maps.h"
#include "kova_crg/kova_crg_legacy_properties_offsets.h"
#include "kova_crg/kova_crg_legacy_properties_wiretypes.h"
