// Legacy properties of routing nodes: the family's one exported header.
//
// It gathers the topic headers beside it: the device-element catalogue and node type evaluator
// (dev_elements), the augmentation driver (augmentor), the instance location properties
// (offsets), node classification by wire type with the coordinate rules (wiretypes), the
// location maps, the index-handler framework with the BLC indexers (index_handlers), the LAB-line
// indexer with its pattern storage and counts by location (labline), and the gap-finding handler
// with the dangling-port search (gap_finder). Include this header; the topic headers are its
// parts.
#pragma once

#include "kova_crg/kova_crg_legacy_dev_elements.h"
#include "kova_crg/kova_crg_legacy_properties_augmentor.h"
#include "kova_crg/kova_crg_legacy_properties_gap_finder.h"
#include "kova_crg/kova_crg_legacy_properties_index_handlers.h"
#include "kova_crg/kova_crg_legacy_properties_labline.h"
#include "kova_crg/kova_crg_legacy_properties_location_maps.h"
#include "kova_crg/kova_crg_legacy_properties_offsets.h"
#include "kova_crg/kova_crg_legacy_properties_wiretypes.h"
