// The benchmarks of generated devices, registered together size-major (bench_register.cpp) so
// that each size's device is built once and shared. Arguments: millions of nodes, threads.
#pragma once

#include <benchmark/benchmark.h>

void BM_generate_device(benchmark::State& state);
void BM_per_node_pass(benchmark::State& state);
void BM_per_node_pass_vs_floor(benchmark::State& state);
void BM_augment_graph(benchmark::State& state);
void BM_augment_fresh_device(benchmark::State& state);
void BM_whole_graph_passes(benchmark::State& state);
