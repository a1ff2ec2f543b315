// What the benchmarks share: the device sizes to run, one cached generated device, and the
// process's memory figures.
#pragma once

#include "devices/kova_device_generator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The sizes to benchmark, in millions of builder-graph nodes: KOVA_BENCH_SIZES, a comma-separated
// list such as "1,4,16", or 1 and 4 when it is unset. Exits with a message naming the variable
// and the bad entry when it is malformed.
const std::vector<int64_t>& bench_sizes();

// The generator options of the device of about `millions` million nodes.
KOVA_GENERATOR_OPTIONS bench_device_options(int64_t millions);

// The generated device of about `millions` million nodes. One device is kept at a time: asking
// for another size drops it. Benchmarks are registered size-major, so each size is built once.
// Benchmarks that use it rewrite only node values that the augmentation (with its node reset)
// writes afresh, or put back what they changed.
KOVA_DEVICE& bench_device(int64_t millions);

// Keeps `dev`, built from bench_device_options(millions), as the cached device.
void bench_keep_device(int64_t millions, KOVA_DEVICE&& dev);

// Drops the cached device.
void bench_drop_device();

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
size_t bench_status_bytes(const char* field);

// Starts a new peak: hands the allocator's free memory back to the kernel (or memory freed
// earlier would be reused without showing in the resident size), then has the kernel reset
// VmHWM to the current RSS. Returns that RSS in bytes; `known` becomes false when the kernel
// refuses the reset.
size_t bench_start_peak(bool& known);
