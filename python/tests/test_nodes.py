"""The node columns: what they hold (against the program's node dump), what they are (read-only
views of the node array that keep their device alive) and that the thread count changes
nothing."""

import gc
import weakref

import numpy as np
import pytest

import kova_crg
from conftest import as_numbers, read_csv

VIEWS = ["xlow", "ylow", "z", "i", "length", "device_element"]
# Columns that the program's node dump has under the same names.
DUMPED = ["xlow", "ylow", "z", "i", "length", "direction"]


def device_and_run_args(source, k4_graph_path):
    if source == "k4":
        return (kova_crg.Device.from_vpr(str(k4_graph_path)),
                ["--vpr-rr-graph", k4_graph_path])
    return kova_crg.Device.generate(24, 20), ["--grid", "24x20"]


@pytest.mark.parametrize("source", ["k4", "generated"])
def test_columns_equal_the_program_node_dump(source, program, tmp_path, request):
    k4 = request.getfixturevalue("k4_graph") if source == "k4" else None
    d, args = device_and_run_args(source, k4)
    d.augment()
    dump = tmp_path / "nodes.csv"
    program.run(*args, "--dump-nodes", dump)
    expected = read_csv(dump)

    n = d.nodes
    assert len(n) == len(expected["name"])
    assert n.names(range(len(n))) == expected["name"]
    for column in DUMPED:
        np.testing.assert_array_equal(n[column], as_numbers(expected[column]), err_msg=column)
    assert [kova_crg.NODE_TYPES[t] for t in n["node_type"]] == expected["node_type"]
    np.testing.assert_array_equal(n["boundary"],
                                  np.array(expected["node_type"]) == "BOUNDARY")
    names = d.device_elements
    elements = [names[e] if e != kova_crg.UNSET else "" for e in n["device_element"]]
    assert elements == expected["dev_element"]
    assert n.name(-1) == expected["name"][-1]


def test_views_are_read_only_keep_their_device_alive_and_show_a_later_augment():
    d = kova_crg.Device.generate(8, 8)
    n = d.nodes
    before = {f: n[f] for f in VIEWS}
    direction_before = n["direction"]
    for f in ["xlow", "ylow", "z", "i", "device_element"]:
        assert (before[f] == kova_crg.UNSET).all(), f
    assert (n["node_type"] == -2).all() and kova_crg.NODE_TYPES[-2] == ""

    records = n.records
    assert records.dtype.itemsize == 24 and records.strides == (24,)
    for f, view in before.items():
        assert view.base is d, f
        assert view.strides == (24,), f
        assert not view.flags.writeable and not view.flags.owndata, f
        assert np.shares_memory(view, records), f
        with pytest.raises(ValueError):
            view[0] = 1
        with pytest.raises(ValueError):
            view.flags.writeable = True
    with pytest.raises(ValueError):
        records["xlow"][0] = 1

    counts = d.augment(threads=4)
    assert counts["nodes"] == len(n) and not counts["degenerate"]
    after = {f: np.array(n[f]) for f in VIEWS}
    for f, view in before.items():
        np.testing.assert_array_equal(view, after[f], err_msg=f)
        np.testing.assert_array_equal(records[f], after[f], err_msg=f)
    assert (after["xlow"] != kova_crg.UNSET).all()
    # The direction is decoded into an array of its own: the one taken before stays as it was.
    assert not direction_before.any() and n["direction"].any()
    assert direction_before.flags.owndata

    alive = weakref.ref(d)
    del d, n, records, direction_before
    gc.collect()
    assert alive() is not None, "a view keeps its device"
    np.testing.assert_array_equal(before["xlow"], after["xlow"])
    del before, view
    gc.collect()
    assert alive() is None, "the device goes with its last view"


def test_the_thread_count_changes_no_column():
    columns = []
    for threads in (1, 8):
        d = kova_crg.Device.generate(40, 30)
        d.augment(threads=threads)
        n = d.nodes
        columns.append(({f: np.array(n[f]) for f in kova_crg.Nodes.fields}, d.device_elements))
    (one, elements_one), (eight, elements_eight) = columns
    assert elements_one == elements_eight
    for f in one:
        np.testing.assert_array_equal(one[f], eight[f], err_msg=f)


def test_columns_are_named_and_unknown_ones_refused():
    d = kova_crg.Device.generate(4, 4)
    n = d.nodes
    assert set(kova_crg.Nodes.fields) == set(VIEWS + ["direction", "boundary", "hipi",
                                                      "node_type"])
    assert "xlow" in n and "x" not in n
    with pytest.raises(KeyError, match="no node column 'x'"):
        n["x"]
    with pytest.raises(IndexError):
        n.name(len(n))
    assert kova_crg.UNSET == 65535
    assert kova_crg.DIRECTIONS[4] == "right"
