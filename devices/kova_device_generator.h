// Synthetic device generator: a realistic device of any grid size for the demo, the
// benchmarks and property tests. The same options always give the same device.
//
// The fabric is a grid of logic blocks ("LAB", block view 2 with an equivalent view 0, both IP
// roots), one per cell, placed under the netlist top (view 4). Each block holds its logic
// elements ("LE" blocks at logical locations (0, 0, k)), one input mux per logic-element input
// ("LEIM") and a bank of LAB lines ("LAB_LINES"). The builder graph follows the routing of
// such a fabric:
//
//   H and V wires of other blocks -> LIMs (block inputs) -> LAB lines -> LEIMs -> LE inputs
//   LE outputs -> the block's own H and V wires
//
// H wires drive LIMs of the blocks in their own row, V wires those in their own column, within
// their length and in their direction; dont_care wires (length 0) stay in their own cell. Which
// LIM of a target block a wire drives comes from a PRNG seeded with `seed`; everything inside
// a block is wired alike in every block. A wire that would leave the grid drives only what lies
// inside it.
#pragma once

#include "kova_device_builder.h"

#include <cstddef>
#include <cstdint>

struct KOVA_GENERATOR_OPTIONS {
    uint16_t columns = 40;
    uint16_t rows = 40;
    uint64_t seed = 1;
    // Logic elements per block, 1 to 64. A block has this many LIMs on each side, twice as many
    // LAB lines, and four LEIMs per logic element.
    uint16_t les_per_block = 4;
};

// The built-in default device of `kova-crg run`: moderate size, built in well under a second.
KOVA_GENERATOR_OPTIONS kova_default_generator_options();

// A square-ish grid whose device has about `nodes` builder-graph nodes (at least one cell).
KOVA_GENERATOR_OPTIONS kova_generator_options_for_nodes(size_t nodes, uint64_t seed = 1);

// About the number of builder-graph nodes `kova_generate_device` makes for these options (the
// nodes of every cell; the few nodes at the grid's edges are left out).
size_t kova_estimated_node_count(const KOVA_GENERATOR_OPTIONS& options);

// Throws KOVA_DEVICE_ERROR for options that describe no device (no columns or rows, a grid
// wider or taller than 4095 cells, `les_per_block` out of range, too many nodes).
KOVA_DEVICE kova_generate_device(const KOVA_GENERATOR_OPTIONS& options);
