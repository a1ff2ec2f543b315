#!/usr/bin/env python3
"""The wire-length mix of a device, per direction: how many wires of each length run up, down,
left and right once the device is augmented, and the share of each length within its direction.
Draws the mix as bars with matplotlib when it is installed.

    wire_mix.py GRAPH.xml[.gz]            a VPR routing-resource graph
    wire_mix.py --device DEVICE.json      a device description
    wire_mix.py --grid 40x30              a generated device
        [--threads N] [--plot FILE.png | --no-plot]

The module kova_crg must be importable (PYTHONPATH=build/python in the build tree)."""

import argparse
import os
import sys

import numpy as np

import kova_crg

# Directions a wire runs in (kova_crg.DIRECTIONS: none, up, down, left, right, dont_care).
WIRE_DIRECTIONS = [1, 2, 3, 4]


def load(args):
    if args.device:
        return kova_crg.Device.from_json(args.device)
    if args.grid:
        columns, _, rows = args.grid.lower().partition("x")
        return kova_crg.Device.generate(int(columns), int(rows))
    return kova_crg.Device.from_vpr(args.graph)


def wire_mix(device):
    """{direction name: (lengths, wires of each length)}, over the nodes with a direction."""
    n = device.nodes
    direction, length = n["direction"], n["length"]  # a decoded copy and a view
    mix = {}
    for d in WIRE_DIRECTIONS:
        lengths, counts = np.unique(length[direction == d], return_counts=True)
        if len(lengths):
            mix[kova_crg.DIRECTIONS[d]] = (lengths, counts)
    return mix


def print_mix(source, mix):
    total = sum(int(c.sum()) for _, c in mix.values())
    print(f"wire-length mix of {source}: {total} wires")
    print(f"{'direction':<10} {'length':>6} {'wires':>9} {'share':>7}")
    for name, (lengths, counts) in mix.items():
        for length, count in zip(lengths, counts):
            share = 100 * count / counts.sum()
            print(f"{name:<10} {int(length):>6} {int(count):>9} {share:>6.1f}%")


def plot_mix(source, mix, path):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no drawing")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lengths = sorted({int(v) for ls, _ in mix.values() for v in ls})
    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.8 / max(len(mix), 1)
    for k, (name, (ls, counts)) in enumerate(mix.items()):
        by_length = dict(zip(ls.tolist(), counts.tolist()))
        xs = np.arange(len(lengths)) + (k - (len(mix) - 1) / 2) * width
        ax.bar(xs, [by_length.get(v, 0) for v in lengths], width, label=name)
    ax.set_xticks(np.arange(len(lengths)), [str(v) for v in lengths])
    ax.set_xlabel("wire length")
    ax.set_ylabel("wires")
    ax.set_title(f"wire-length mix: {os.path.basename(source)}")
    ax.legend(title="direction")
    fig.tight_layout()
    fig.savefig(path)
    print(f"drew {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("graph", nargs="?", help="a VPR routing-resource graph (.xml or .xml.gz)")
    parser.add_argument("--device", help="a JSON device description")
    parser.add_argument("--grid", help="a generated device of COLSxROWS cells")
    parser.add_argument("--threads", type=int, help="worker threads of the augmentation")
    parser.add_argument("--plot", default="wire_mix.png",
                        help="where to draw (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="print the mix only")
    args = parser.parse_args()
    if sum(bool(x) for x in (args.graph, args.device, args.grid)) != 1:
        parser.error("give one of GRAPH, --device or --grid")
    try:
        device = load(args)
        device.augment(threads=args.threads)
    except (kova_crg.InputError, kova_crg.AssertionFailure, ValueError) as e:
        print(f"wire_mix.py: {e}", file=sys.stderr)
        return 2
    mix = wire_mix(device)
    print_mix(device.source, mix)
    if not args.no_plot:
        plot_mix(device.source, mix, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
