// Synthetic device generator: a realistic device of any grid size for the demo, the
// benchmarks and property tests. The same options always give the same device.
#pragma once

#include "kova_device_builder.h"

#include <cstdint>

struct KOVA_GENERATOR_OPTIONS {
    uint16_t columns = 40;
    uint16_t rows = 40;
    uint64_t seed = 1;
};

// The built-in default device of `kova-crg run`.
KOVA_GENERATOR_OPTIONS kova_default_generator_options();

KOVA_DEVICE kova_generate_device(const KOVA_GENERATOR_OPTIONS& options);
