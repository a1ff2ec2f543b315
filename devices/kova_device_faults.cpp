// Planted check violations of an augmented device: the values that the augmentation writes,
// which only a finished augmentation can be made to hold wrongly (see kova_device_faults.h).
// The structural faults of a generated device (a module without a mux path, a wire outside every
// sector, scheme-4 wires short of redundant fan-outs) are part of the fabric the generator
// builds, with `KOVA_GENERATOR_OPTIONS::inject_faults`.
#include "devices/kova_device_faults.h"

#include "kova_db/kova_routing.h"

void kova_plant_value_faults(KOVA_DEVICE& device) {
    KOVA_ROUTING_BUILDER_GRAPH* graph = device.graph.get();
    const KOVA_LEGACY_API* legacy = device.db->get_legacy_api();
    const KOVA_LEGACY::DEV_ELEMENT_ID lim = legacy->find_dev_element_id("LIM");
    bool index = false, boundary = false, hipi = false;
    for (KOVA_ROUTING_BUILDER_NODE* node : graph->iter_nodes(1)) {
        const bool typed = node->get_legacy_dev_element_id() != KOVA_LEGACY::ILLEGAL_DEV_ELEMENT_ID;
        if (!boundary && node->is_boundary()) {
            // A device element on a boundary node, with an index in range.
            node->set_legacy_dev_element_id(lim);
            node->set_legacy_i(0);
            boundary = true;
        } else if (!hipi && node->is_hipi() && typed) {
            node->set_legacy_dev_element_id(lim);
            hipi = true;
        } else if (!index && !node->is_boundary() && !node->is_hipi() && typed) {
            node->set_legacy_i(32768);
            index = true;
        }
        if (index && boundary && hipi)
            break;
    }
}
