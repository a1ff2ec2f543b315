// Planted violations of the checks of the finished routing graph, for a run that shows every
// check failing once (`kova-crg run --inject-faults`) and for tests.
#pragma once

#include "kova_db/kova_db_builder.h"

// Plants, on an augmented device, the value faults of `KOVA_GENERATOR_OPTIONS::inject_faults`:
// the first non-boundary, non-HIPI node with a device element gets the index 32768; the first
// boundary node the device element "LIM" (and index 0); the first HIPI node with a device
// element "LIM".
void kova_plant_value_faults(KOVA_DEVICE& device);
