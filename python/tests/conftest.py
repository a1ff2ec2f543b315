"""Shared fixtures of the kova_crg tests: the data they read, the kova-crg program they compare
with, and the program's outputs read back."""

import csv
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
DATA = Path(__file__).resolve().parent / "data"
# The real graphs beside the project, as CI has them.
SHARED_DATA = REPO.parent / "shared" / "data"
K4_GRAPH = SHARED_DATA / "vpr" / "k4_N4_90nm_f20_rr_graph.xml.gz"
K6_GRAPH = SHARED_DATA / "vpr" / "k6_frac_N10_frac_chain_mem32K_40nm_f20_rr_graph.xml.gz"

# Lines the program prints on stderr for a check violation: "Error: <message>", or with the code
# in the line, "Error (CODE): <message>".
ERROR_LINE = re.compile(r"^Error(?: \((?P<code>[^)]*)\))?: (?P<message>.*)$")


def shared_data_required():
    """CI sets KOVA_REQUIRE_SHARED_DATA: there a missing real graph fails its test, so that a green
    run cannot hide a skip."""
    return os.environ.get("KOVA_REQUIRE_SHARED_DATA", "") not in ("", "0")


def shared_graph(path):
    if not path.is_file():
        if shared_data_required():
            pytest.fail(f"{path} is missing (KOVA_REQUIRE_SHARED_DATA is set)")
        pytest.skip(f"{path} is missing (a real graph of ../shared/data)")
    return path


@pytest.fixture
def k4_graph():
    return shared_graph(K4_GRAPH)


@pytest.fixture
def k6_graph():
    return shared_graph(K6_GRAPH)


@pytest.fixture
def two_labs():
    """The example device of docs/device-format.md: two LABs, four nodes."""
    return DATA / "two_labs.json"


class Program:
    """The kova-crg program of the build (KOVA_CRG_BINARY, set by CTest)."""

    def __init__(self, binary):
        self.binary = binary

    def run(self, *args):
        """Runs `kova-crg run ARGS`; a status other than 0 (success) and 1 (a failed check)
        fails the test."""
        done = subprocess.run([self.binary, "run", *map(str, args)], capture_output=True,
                              text=True, timeout=600)
        assert done.returncode in (0, 1), done.stderr
        return done

    @staticmethod
    def errors(stderr):
        """(code or None, message) of every error line."""
        out = []
        for line in stderr.splitlines():
            m = ERROR_LINE.match(line)
            if m:
                out.append((m["code"], m["message"]))
        return out


@pytest.fixture
def program():
    binary = os.environ.get("KOVA_CRG_BINARY")
    if not binary or not Path(binary).is_file():
        pytest.skip("KOVA_CRG_BINARY does not name the kova-crg program (CTest sets it)")
    return Program(binary)


def read_csv(path):
    """A dump of the program as {column: list of texts}."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    return {name: [r[k] for r in rows] for k, name in enumerate(header)}


def as_numbers(texts):
    return np.array([int(t) for t in texts], dtype=np.int64)
