"""The rest of the pipeline from Python against the program: the checks of the finished graph,
the placement catalogue, the comparison with VPR, and the example script."""

import json
import logging
import re
import subprocess
import sys

import numpy as np
import pytest

import kova_crg
from conftest import REPO, as_numbers, read_csv

# A grid that holds every planted fault (column 2, rows 15 and 20, the first hard block), with
# the scheme-4 faults more than ten rows from the top, where the redundancy check looks.
FAULT_GRID = (32, 32)


def test_check_reports_each_violation_with_its_code_and_node(two_labs, program, caplog):
    d = kova_crg.Device.from_json(str(two_labs))
    d.augment()
    caplog.set_level(logging.INFO, logger="kova_crg")
    violations = d.check()
    assert violations == [
        ("device elements", "CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID",
         "Node lab_1:I has no legacy device element id", 1),
        ("device elements", "CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID",
         "Node lab_1/imux:A has no legacy device element id", 2),
        ("mux-path definitions", "CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION",
         "Wire type H1 is used in module LAB, which has no mux-path or BCM definition", None),
        ("wires in placed sectors", "CRG-NODE-IS_NOT-IN-PLACED-SECTOR",
         "Node lab_0:O with direction right is not enclosed in a placed sector", 0),
    ]
    # The checks that pass say so on the logger, as the program prints it.
    assert "All dev elements match their hipi type" in caplog.messages
    done = program.run("--device", two_labs)
    assert program.errors(done.stderr) == [(v[1], v[2]) for v in violations]


def test_a_degenerate_device_is_not_checked_and_a_warning_says_so(two_labs, tmp_path, caplog):
    doc = json.loads(two_labs.read_text())
    doc["grid"] = {"nx": 0, "ny": 0}
    path = tmp_path / "degenerate.json"
    path.write_text(json.dumps(doc))
    d = kova_crg.Device.from_json(str(path))
    assert d.augment()["degenerate"]
    assert d.nodes["xlow"].tolist() == [0, 0, 0, 0]
    caplog.set_level(logging.WARNING, logger="kova_crg")
    assert d.check() == []
    assert "checks skipped: the device is degenerate" in caplog.messages


def test_check_equals_the_program_on_every_planted_fault(program):
    columns, rows = FAULT_GRID
    d = kova_crg.Device.generate(columns, rows, inject_faults=True)
    d.augment()
    d.plant_value_faults()
    violations = d.check()
    done = program.run("--grid", f"{columns}x{rows}", "--inject-faults")
    expected = program.errors(done.stderr)
    assert done.returncode == 1
    assert [(v[1], v[2]) for v in violations] == expected
    for check, code, message, node in violations:
        if node is not None:
            assert d.nodes.name(node) in message
    # Every kind of violation, each under its own check.
    assert {v[1] for v in violations} == set(kova_crg_codes())
    assert sum(v[3] is None for v in violations) == 1  # the wire type names a module, no node


def kova_crg_codes():
    return ["CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE", "CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID",
            "CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID",
            "CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION", "CRG-NODE-IS_NOT-IN-PLACED-SECTOR",
            "RED-REAL-FANOUTS-ON-SPARE-ROW", "RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS"]


def test_blocks_equal_the_program_block_dump(program, tmp_path):
    d = kova_crg.Device.generate(*FAULT_GRID)
    d.augment()
    dump = tmp_path / "blocks.csv"
    program.run("--grid", "x".join(map(str, FAULT_GRID)), "--dump-blocks", dump)
    expected = read_csv(dump)
    blocks = d.blocks
    assert len(blocks) == len(expected["gid"]) > 0
    for field in ["gid", "x", "y", "z", "x_extent", "y_extent", "level", "parent_level"]:
        np.testing.assert_array_equal(blocks[field], as_numbers(expected[field]), err_msg=field)
    names = d.place_device_elements
    assert [names[e] if e < len(names) else "" for e in blocks["device_element"]] == \
        expected["place_dev_element"]
    assert [d.block_instance(k) for k in range(len(blocks))] == expected["instance"]


# "    segment 0 unnamed_segment_0, CHANX DEC  17100 of 17100"
MATCH_LINE = re.compile(r"^\s+segment (\d+) (.*), (CHAN[XY] (?:INC|DEC))\s+(\d+) of (\d+)$")


def test_vpr_match_equals_the_program_report(k4_graph, program):
    d = kova_crg.Device.from_vpr(str(k4_graph))
    d.augment()
    done = program.run("--vpr-rr-graph", k4_graph)
    expected = []
    for line in done.stdout.splitlines():
        m = MATCH_LINE.match(line)
        if m:
            expected.append((int(m[1]), m[2], m[3], int(m[5]), int(m[4])))
    assert len(expected) == 4
    assert d.vpr_match() == expected
    # The graph passes every check.
    assert d.check() == []


def test_a_graph_without_spare_rows_passes_every_check_that_applies(k6_graph, program, caplog):
    # Its length-4 vertical wires have no redundant fan-outs, as no VPR wire has: without spare
    # or unrepairable rows the scheme-4 check does not apply.
    d = kova_crg.Device.from_vpr(str(k6_graph))
    d.augment()
    caplog.set_level(logging.INFO, logger="kova_crg")
    assert d.check() == []
    assert ("scheme-4 redundant fan-outs: not applicable (no spare or unrepairable rows)"
            in caplog.messages)
    done = program.run("--vpr-rr-graph", k6_graph)
    assert done.returncode == 0 and program.errors(done.stderr) == []


def run_example(*args):
    done = subprocess.run([sys.executable, str(REPO / "examples" / "wire_mix.py"), *args],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_example_prints_the_wire_length_mix_per_direction():
    d = kova_crg.Device.generate(16, 12)
    d.augment()
    n = d.nodes
    wires = (n["direction"] >= 1) & (n["direction"] <= 4)
    rows = {}
    for line in run_example("--grid", "16x12", "--no-plot").splitlines():
        m = re.match(r"^(up|down|left|right)\s+(\d+)\s+(\d+)\s+[\d.]+%$", line)
        if m:
            rows[(m[1], int(m[2]))] = int(m[3])
    expected = {}
    for direction, length in zip(n["direction"][wires], n["length"][wires]):
        key = (kova_crg.DIRECTIONS[direction], int(length))
        expected[key] = expected.get(key, 0) + 1
    assert rows == expected


def test_the_example_draws_the_mix_when_matplotlib_is_installed(tmp_path):
    plot = tmp_path / "mix.png"
    out = run_example("--grid", "8x8", "--plot", str(plot))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "matplotlib is not installed: no drawing" in out and not plot.exists()
        return
    assert f"drew {plot}" in out
    assert plot.read_bytes().startswith(b"\x89PNG")
