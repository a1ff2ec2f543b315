#!/usr/bin/env python3
"""Measures what a node column costs on a generated device: the time of `d.nodes["xlow"]` and
the resident memory it adds, against `numpy.array` of the same column (a copy), and against the
least work that hands out a NumPy view at all (a slice of an existing array), in one run.

    PYTHONPATH=build/python python3 python/measure_columns.py [--nodes 4000000] [--threads N]
"""

import argparse
import statistics
import time
import tracemalloc

import numpy as np

import kova_crg


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def per_call_seconds(call, calls, rounds=7):
    """The median over `rounds` of the mean time of one call, over `calls` calls."""
    means = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        means.append((time.perf_counter() - start) / calls)
    return statistics.median(means)


def held_growth(make, count):
    """Bytes allocated (as tracemalloc counts NumPy's data) and resident bytes added by holding
    `count` results of `make`."""
    tracemalloc.start()
    before = rss_bytes()
    held = [make() for _ in range(count)]
    grown = rss_bytes() - before
    allocated = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del held
    return allocated, grown


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=4_000_000)
    parser.add_argument("--threads", type=int)
    args = parser.parse_args()

    columns, rows = kova_crg.grid_for_nodes(args.nodes)
    start = time.perf_counter()
    d = kova_crg.Device.generate(columns, rows)
    d.augment(threads=args.threads)
    n = d.nodes
    print(f"device: {d.source}, {len(n)} nodes, generated and augmented in "
          f"{time.perf_counter() - start:.1f} s; RSS {rss_bytes() / 2**20:.0f} MiB")
    column_bytes = len(n) * n["xlow"].itemsize

    # Memory first: once a copy has been freed, the allocator keeps its pages for the next one.
    views = held_growth(lambda: d.nodes["xlow"], 100)
    copies = held_growth(lambda: np.array(d.nodes["xlow"]), 10)
    print(f"one column is {column_bytes / 2**20:.1f} MiB")
    print(f"  100 views: allocated {views[0] / 2**10:.0f} KiB, "
          f"RSS added {views[1] / 2**10:.0f} KiB")
    print(f"  10 copies: allocated {copies[0] / 2**20:.1f} MiB, RSS added "
          f"{copies[1] / 2**20:.1f} MiB (RSS counts pages the allocator kept from the device's "
          f"build; MALLOC_MMAP_THRESHOLD_=131072 gives every copy pages of its own)")

    existing = np.zeros(len(n), dtype=np.uint16)
    floor = per_call_seconds(lambda: existing[:], 100_000)
    view = per_call_seconds(lambda: d.nodes["xlow"], 100_000)
    column = per_call_seconds(lambda: n["xlow"], 100_000)
    copy = per_call_seconds(lambda: np.array(d.nodes["xlow"]), 20)
    print(f"time per call: d.nodes[\"xlow\"] {view * 1e6:.2f} us "
          f"(n[\"xlow\"] {column * 1e6:.2f} us), "
          f"copy {copy * 1e3:.2f} ms, floor (slice of an existing array) {floor * 1e6:.2f} us")
    print(f"  view / floor {view / floor:.1f}x; copy / view {copy / view:.0f}x")

    x, c = n["xlow"], np.array(n["xlow"])
    view_sum = per_call_seconds(lambda: int(x.sum()), 5)
    copy_sum = per_call_seconds(lambda: int(c.sum()), 5)
    assert int(x.sum()) == int(c.sum())
    print(f"sum of the column: through the view {view_sum * 1e3:.2f} ms, of the copy "
          f"{copy_sum * 1e3:.2f} ms (the view reads one node record every 24 bytes)")


if __name__ == "__main__":
    main()
