"""What goes wrong reaches Python as an exception that says where and what, the interpreter goes
on, and what the library reports goes to logging or to a capture."""

import gzip
import json
import logging

import pytest

import kova_crg

HTML = '<?xml version="1.0"?>\n<html><body/></html>\n'
UNKNOWN_BLOCK_TYPE = ('<rr_graph>\n<grid><grid_loc x="0" y="0" block_type_id="0"/></grid>\n'
                      '</rr_graph>\n')


def example(two_labs):
    return json.loads(two_labs.read_text())


def write_json(path, document):
    path.write_text(json.dumps(document) if not isinstance(document, str) else document)
    return path


@pytest.mark.parametrize("what, change, expected", [
    ("malformed JSON", lambda doc: "{", "/: parse error at line 1, column 2"),
    ("another format version", lambda doc: {**doc, "version": 2},
     "/version: unsupported format version 2"),
    ("a bad port direction",
     lambda doc: (doc["modules"][1]["ports"][0].update(direction="sideways"), doc)[1],
     '/modules/1/ports/0/direction: expected one of input, output, bidir, got "sideways"'),
    ("an unknown node id",
     lambda doc: (doc["graph"]["edges"].append(["out0", "n9"]), doc)[1],
     '/graph/edges/3/1: unknown node id "n9"'),
])
def test_a_bad_device_description_names_its_file_and_json_path(what, change, expected,
                                                                two_labs, tmp_path):
    path = write_json(tmp_path / "dev.json", change(example(two_labs)))
    with pytest.raises(kova_crg.InputError) as e:
        kova_crg.Device.from_json(str(path))
    assert str(e.value).startswith(f"{path}: {expected}"), what
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("name, text, expected", [
    ("g.xml", HTML, ":2: not an rr graph: the document is <html>, not <rr_graph>"),
    ("g.xml.gz", HTML, ":2: not an rr graph: the document is <html>, not <rr_graph>"),
    ("g.xml", UNKNOWN_BLOCK_TYPE, ":2: grid_loc (0, 0): unknown block type 0"),
    ("g.xml", "<rr_graph>\n<grid>\n</grd>\n</rr_graph>\n", ":3: malformed XML: mismatched tag"),
    ("missing.xml", None, ": cannot read: No such file or directory"),
])
def test_a_bad_vpr_graph_names_its_file_and_line(name, text, expected, tmp_path):
    path = tmp_path / name
    if text is not None:
        data = text.encode()
        path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    with pytest.raises(kova_crg.InputError) as e:
        kova_crg.Device.from_vpr(str(path))
    assert str(e.value).startswith(f"{path}{expected}"), str(e.value)


def test_a_failed_library_assertion_raises_and_the_interpreter_goes_on(two_labs, tmp_path):
    # A block instance without legacy attributes has no location to place its nodes at.
    doc = example(two_labs)
    del doc["unfolded_instances"][1]["attributes"]
    d = kova_crg.Device.from_json(str(write_json(tmp_path / "unplaced.json", doc)))
    with kova_crg.capture() as reported:
        with pytest.raises(kova_crg.AssertionFailure) as e:
            d.augment(threads=4)
    failure = e.value
    assert isinstance(failure, RuntimeError)
    assert (failure.condition, failure.is_fatal_exit) == ("got_location", False)
    assert failure.file.endswith((".cpp", ".h")) and failure.line > 0
    assert str(failure).startswith(
        f"Assertion failed: got_location ({failure.file}:{failure.line})")
    # What the library reported before it failed is handed on all the same.
    assert ("info", "Making dev element finder...") in reported.lines
    assert not d.augmented
    with pytest.raises(RuntimeError, match="call augment"):
        d.check()

    # The same process goes on with another device.
    good = kova_crg.Device.from_json(str(two_labs))
    assert good.augment()["nodes"] == 4
    assert good.nodes["xlow"].tolist() == [1, 2, 2, 2]


def test_library_lines_go_to_the_logger_or_to_the_innermost_capture(two_labs, caplog):
    sector_warning = "No module with SECTOR trait found containing lab_0"
    caplog.set_level(logging.DEBUG, logger="kova_crg")
    kova_crg.Device.from_json(str(two_labs)).augment()
    logged = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert ("kova_crg", logging.WARNING, sector_warning) in logged
    assert ("kova_crg", logging.INFO, "Making dev element finder...") in logged

    caplog.clear()
    with kova_crg.capture() as outer:
        with kova_crg.capture() as inner:
            kova_crg.Device.from_json(str(two_labs)).augment()
        assert ("warn", sector_warning) in inner.lines
        assert outer.lines == []
    assert caplog.records == []


def augmented(columns=4, rows=4):
    d = kova_crg.Device.generate(columns, rows)
    d.augment()
    return d


@pytest.mark.parametrize("call, error, message", [
    (lambda: kova_crg.Device.generate(4, 4).augment(threads=0), ValueError,
     "threads must be from 1 to 4096, not 0"),
    (lambda: kova_crg.Device.generate(4, 4).augment(threads=5000), ValueError,
     "threads must be from 1 to 4096"),
    (lambda: kova_crg.Device.generate(0, 4), kova_crg.InputError,
     "generated device 0x4: a grid needs at least one column and one row"),
    (lambda: kova_crg.Device.generate(4, 4, max_instances=10), kova_crg.InputError,
     "generated device 4x4: the hierarchy under top module top"),
    (lambda: kova_crg.Device.generate(4, 4).check(), RuntimeError,
     "check() needs an augmented device: call augment() first"),
    (lambda: kova_crg.Device.generate(4, 4).blocks, RuntimeError,
     "the placement catalogue needs an augmented device: call augment() first"),
    (lambda: augmented().block_instance(10**9), IndexError, "block 1000000000 out of range"),
    (lambda: augmented().nodes.name(-10**9), IndexError, "node -1000000000 out of range"),
    (lambda: kova_crg.Device.generate(4, 4).vpr_match(), ValueError,
     "vpr_match() needs a device read with Device.from_vpr; generated 4x4 (seed 1) is not one"),
])
def test_calls_that_cannot_be_made_are_refused(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(message)
