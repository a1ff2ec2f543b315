// Synthetic device generator: a realistic device of any grid size for the demo, the
// benchmarks and property tests. The same options always give the same device.
//
// The fabric is a grid of logic blocks (block view 2 with equivalent views 0 and 1, IP roots;
// the view-1 equivalent is a timing molecule), one per cell, grouped into sectors (view-0
// modules with "SECTOR" true) under the netlist top (view 4). Sectors in odd sector rows are
// mirrored (orientations 4 and 5, which swap left and right), sectors in odd sector columns
// flipped (orientations 1 and 5). Each block holds its logic elements ("LE" blocks at logical
// locations (0, 0, k), "ZOFFSET" 1), one input mux per logic-element input ("LEIM", netlist mux
// instances with "BLC_RE_INDEX"), a bank of LAB lines ("LAB_LINES", whose outputs have the wire
// type "LAB_LINE") and a row-clock buffer. The builder graph follows the routing of such a
// fabric:
//
//   H and V wires of other blocks -> LIMs (block inputs) -> LAB lines -> LEIMs -> LE inputs
//   LE outputs -> the block's own H and V wires, HIPI ports and insert port
//   global clocks -> row clocks -> the blocks' clock inputs
//
// H wires (H4, H10) drive LIMs of the blocks in their own row, V wires (V4, V8) those in their
// own column, within their length and in their direction as the sector's orientation turns it;
// dont_care wires (H, V of length 0) stay in their own cell. Row clocks run along one row of a
// sector. A wire that would leave the grid drives a boundary node of the block at the grid's
// edge (a boundary-upper node for wires leaving at the top); boundary nodes come last in the
// graph. Which LIM of a target block a wire drives comes from a PRNG seeded with `seed`.
// Scheme-4 wires (V4, V8) drive a second LIM of every block they reach through a redundant edge,
// so they have as many redundant fan-outs as real ones; other wires a second LIM at the far end.
//
// Blocks come in three kinds with the same ports and contents, by column (repeating every 8
// columns): "MLAB" in columns 3, 11, ..., "ALAB" in columns 6, 14, ..., "LAB" elsewhere. The LAB
// lines of a LAB or an MLAB reach the LEIMs alike in every block of the kind (an MLAB's lines in
// pairs that reach the same LEIMs), so every such block numbers its LAB lines alike; in an ALAB
// of an odd row, LAB line 0 does not reach LEIM 0, so the ALABs' LAB lines differ from block to
// block. The first LE of an MLAB carries an instance header.
//
// Fixed legacy indices (LIM, LE and clock ports, LEIM instances) never repeat within one (type,
// column, row, z). An LE's inputs a, b, c, d take the legacy slots 0, 1, 3 and 4; slot 2 belongs
// to its port "sclr", which has a re-index but is connected to nothing and is no node, so the
// LE inputs of every LE leave index 2 unused. Blocks of spare rows (see `spare_row_period`) are
// built like all others, but that their scheme-4 wires reach their LIMs through redundant edges
// only; the row below every second spare row is unrepairable. Every sector is placed.
//
// Hard blocks (`hard_blocks`): placement blocks without routing, so that the placement-block
// catalogue has IP roots of many shapes to list; they add no graph node, port re-index, net or
// wire type, and leave the augmentation's results as they are. Their modules are block views
// (view 2) made after all others, their IP roots instances of the netlist top after the global
// clock buffer, each with legacy attributes (bcol, brow of its anchor cell; spare in spare
// rows). Each shares its cells with the logic blocks there, at its own z. Instances carry
// logical locations (x, y, z), (0,0,0) unless given; "ZOFFSET" is set where not 0; footprints
// (`set_blc_extent`, columns x rows) are 1 by 1 unless given.
//
//   RAM (IP root, 1x2, ZOFFSET 2): port0 RAM_PORT (0,0,0), port1 RAM_PORT (0,1,0),
//       ctrl RAM_CTRL (module trait 0: no block), pll "DCM:pll" (no block by name; holds bit
//       RAM_BIT (0,0,5), a block below a non-block), cfg "ABQX:cfg" (no block by name),
//       ecc "QXAB:ecc" (0,1,3) (a block)
//     RAM_PORT: bank RAM_BANK (0,0,1), fifo "ABQXX:fifo" (0,0,2) (a block)
//     RAM_BANK (ZOFFSET 4): bit0 RAM_BIT (0,0,0), bit1 RAM_BIT (0,0,1)
//     12 blocks: RAM, 2 x (RAM_PORT, RAM_BANK, 2 RAM_BIT, ABQXX:fifo), QXAB:ecc; three
//     levels of blocks below the root
//   DSP (IP root, 2x3, ZOFFSET 3): slice0..2 DSP_SLICE (0,k,k); aux_ instances of "LUSK",
//       "TARNO", "IO_AUX_BOT:x", "IO_AUX_BOT_BLOCK", "ABKW:dbg" (no blocks by name) and bist
//       DSP_BIST (view 0, no block view)
//     DSP_SLICE (2x1, ZOFFSET 1): mac0..11 DSP_MAC (k mod 2, 0, k / 2)
//     40 blocks: DSP, 3 DSP_SLICE, 36 DSP_MAC (more than the 32 of one catalogue chunk)
//   HIP (IP root, ZOFFSET 8: in a logic block's cell, above its LEs at z 1 to les_per_block
//       when les_per_block is below 8): core HIP_CORE (0,0,1), ZOFFSET 2; 2 blocks
//   "DCM:top" (IP root, no block by name): bit RAM_BIT
//
// The lattice, by column every 16 columns, by row with a step of its own: RAM at (4 + 16i,
// 3 + 4j), DSP at (12 + 16i, 3 + 6j), HIP at (8 + 16i, 5 + 8j); DSPs also in the last column
// (their footprints past the right edge) unless a DSP of the lattice already covers it; RAMs
// in the last row reach past the top edge when the rows are a multiple of 4. Instances are
// named "ram_x<col>_y<row>" and alike, by kind, then column, then row. Then "dcm_x0_y0"
// (DCM:top at (0, 0)) and "ram_unplaced", a RAM without attributes. The default 64x48 device
// has 48 RAMs (12 in spare rows) and the unplaced one, 40 DSPs (5 in spare rows) and 24 HIPs.
//
// Routing-mux families (`edge_muxes`): netlist structure for the edge information, made after
// everything else so that the rest of the device keeps its identifiers; they add no graph
// node, wire type or element type, and leave the augmentation's results as they are. Family k
// (module names end in "_k"; all view 0):
//
//   EM_STAGE x -> y [x->y], EM_FIN a, b -> z [a->z, b->z], EM_BIG i0, i1, bd (bidirectional)
//       -> o [i0->o, i1->o, bd->o]: routing muxes, each with a timing view (view 1); EM_BIG's
//       holds an instance, so that paths through it expand into the paths inside it
//     EM_BIG: s0, s1 EM_STAGE, f EM_FIN; i0 - s0.x, s0.y - f.a, i1 - s1.x - bd, s1.y - f.b,
//       f.z - o
//   EM_WRAP (no mux): bg EM_BIG; EM_TOP in -> out [in->out]: w EM_WRAP (a nested mux)
//   EM_TMOL ti, tb (bidirectional), to: a timing molecule (its timing view has module trait 1)
//       holding m0 EM_FIN on ti, tb and to
//   EM_HOLDER hi -> ho: tm EM_TOP
//   EM_FLAG p -> q [always skipped, flag bit 0]; EM_SKIPX u -> v [u->v, skip exception sx];
//   EM_UNDEF a -> y, not defined; EM_IPSUB si, an IP root
//   EM_IPR (IP root) pi -> po: fl EM_FLAG, h EM_HOLDER, t EM_TMOL, sx EM_SKIPX, ud EM_UNDEF,
//       byp_skip EM_STAGE (on a skip path: the primitive's pattern is "_skip"), sub EM_IPSUB;
//       pi - fl.p - byp_skip.x, fl.q - h.hi - byp_skip.y, h.ho - t.ti, t.to - sx.u,
//       sx.v - po - sub.si - ud.a
//   top: edge_k EM_IPR, after every other instance
//
// So a family has six routing muxes (the LEIM and LAB_LINES muxes of the blocks are of other
// views and are not traced).
#pragma once

#include "devices/kova_device_builder.h"

#include <cstddef>
#include <cstdint>

// Most columns, and most rows, of a generated grid: the URG node handle carries 12-bit
// coordinates.
constexpr uint16_t KOVA_GENERATOR_MAX_GRID = 4095;

struct KOVA_GENERATOR_OPTIONS {
    uint16_t columns = 40;
    uint16_t rows = 40;
    uint64_t seed = 1;
    // Logic elements per block, 1 to 64. A block has this many LIMs on each side, twice as many
    // LAB lines, and four LEIMs per logic element.
    uint16_t les_per_block = 4;
    // Cells per sector (at least 1 by 1); sectors at the right and top edges may be smaller.
    uint16_t sector_columns = 8;
    uint16_t sector_rows = 4;
    // Every row whose number is a multiple of this, minus one, is a spare row; 0: none.
    uint16_t spare_row_period = 16;
    // Hard blocks: placement blocks without routing (see above); false: none.
    bool hard_blocks = true;
    // Plants one violation of each structural kind the checks of the finished routing graph
    // look for: a wire ("V1", in module NOMUX, of the LAB at column 2, row 20) whose primitive
    // module has neither a routing mux nor a timing view; a left-going wire ("H1") of the first
    // HIP, outside every sector (needs hard_blocks); the V4 wire v4u_0 at (2, 20) without its
    // redundant fan-outs; the one at (2, spare_row_period - 1), on a spare row, with real
    // fan-outs. The values the augmentation writes are planted after it by
    // kova_plant_value_faults. Faults whose place is outside the grid are left out.
    bool inject_faults = false;
    // Routing-mux families for the edge information (see above); false: none.
    bool edge_muxes = true;
    // How many families; 0: one per column of sectors.
    uint32_t edge_families = 0;
    // The device builder's instance limit (KOVA_DEVICE_BUILDER::set_max_instances).
    uint64_t max_instances = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES;
};

// The built-in default device of `kova-crg run`: moderate size, built in well under a second.
KOVA_GENERATOR_OPTIONS kova_default_generator_options();

// A square-ish grid whose device has about `nodes` builder-graph nodes (at least one cell).
KOVA_GENERATOR_OPTIONS kova_generator_options_for_nodes(size_t nodes, uint64_t seed = 1);

// About the number of builder-graph nodes `kova_generate_device` makes for these options (the
// nodes of every cell; the few nodes at the grid's edges are left out).
size_t kova_estimated_node_count(const KOVA_GENERATOR_OPTIONS& options);

// Throws KOVA_DEVICE_ERROR for options that describe no device (no columns or rows, a grid
// wider or taller than KOVA_GENERATOR_MAX_GRID cells, `les_per_block` out of range, an empty
// sector, too many nodes).
KOVA_DEVICE kova_generate_device(const KOVA_GENERATOR_OPTIONS& options);

// The value faults of `inject_faults` are planted after the augmentation: see
// devices/kova_device_faults.h.
