"""The inputs specification builder on real workspaces in tmp_path: real
files, a real orchestrator regenerating the workspace's project, the real
CSV and JSON characterizations (no LLM: GOOGLE_API_KEY is unset), and the
viewer document written and parsed with lxml."""
import json
import logging
import os
import zlib

import pandas as pd
import pytest
import yaml
from lxml import etree

from tarvello import specforge
from tarvello.specforge import (
    _indent, _stable_input_id, build_tarvello_inputs, count_tarvello_inputs,
    create_specifications_xml, extract_datasets_metadata, remove_tarvello_inputs,
)
from tarvello.tarvello import Tarvello

LOGGER = "tarvello.specforge"
PREAMBLE = b"Stock report\r\nexported 2024-01-01\r\n"
TABLE = b"name;qty;price\r\nnut;1;2.5\r\nbolt;3;0.5\r\nscrew;9;0.1\r\n"


@pytest.fixture(autouse=True)
def _no_llm(monkeypatch):
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)


@pytest.fixture
def ws(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    return root


@pytest.fixture
def files(tmp_path):
    """files(name=bytes-or-None, ...): real files (None: a folder) under tmp_path/files."""
    base = tmp_path / "files"
    base.mkdir()

    def make(*names, **contents):
        made = []
        wanted = {name: b"a,b\n1,2\n3,4\n" for name in names}
        wanted.update(contents)
        for name, data in wanted.items():
            path = base / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if data is None:
                path.mkdir()
            else:
                path.write_bytes(data)
            made.append(os.path.realpath(path))
        return made
    return make


def sid(stem):
    return str(1000 + zlib.crc32(stem.encode()) % 9000)


def saved(ws):
    root = etree.parse(str(ws / "tarvello.xml")).getroot()
    return root


def inputs(ws):
    return [list(e.attrib.items()) for e in saved(ws).iter("input")]


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO
            and "CSV characterization" not in r.getMessage()]


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR]


def csv_attrs(id_, label, location, sep=",", skip="0"):
    return [("id", id_), ("label", label), ("location", location), ("format", "CSV"),
            ("visibility", "true"), ("header", "True"), ("fieldSeparator", sep), ("skipLines", skip)]


def test_contract(contract):
    contract(specforge, {
        "build_tarvello_inputs": "(workspace_path: 'str', file_paths: 'List[str]', existing_xml: "
                                 "'Optional[str]' = None, temporal_info: "
                                 "'Optional[Dict[str, Dict[str, Any]]]' = None) -> 'None'",
        "count_tarvello_inputs": "(workspace_path: 'str') -> 'int'",
        "remove_tarvello_inputs": "(workspace_path: 'str', filenames: 'List[str]') -> 'List[str]'",
        "create_specifications_xml": "(workspace_path: 'str') -> 'None'",
        "extract_datasets_metadata": "(workspace_path: 'str') -> 'list[dict]'",
        "_indent": "(elem, level: 'int' = 0) -> 'None'",
        "_stable_input_id": "(stem: 'str') -> 'str'",
        "safe_path": None, "sanitize_filename": None, "logger": None, "Path": None,
    })
    assert specforge.logger is logging.getLogger(LOGGER)


@pytest.mark.parametrize("stem", ["abc", "", "sales", "s11", "s106", "Données été", "x" * 500])
def test_stable_identifier_is_the_crc32_of_the_stem(stem):
    assert _stable_input_id(stem) == sid(stem)
    assert 1000 <= int(_stable_input_id(stem)) < 10000
    assert _stable_input_id("abc") == "2578"


# -- the builder ----------------------------------------------------------------

def test_fresh_build_of_a_mixed_list(ws, files, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    paths = files("sales.csv", "DATA.CSV", "README", "vol.mhd", "vol.zraw", "img.dcm", "other/sales.csv",
                  **{"rec.json": b'[{"a": 1, "b": "x"}, {"a": 2, "b": "y"}]', "scan": None,
                     "nested.json": b'{"data": {"rows": [{"k": 1}, {"k": 2}]}}'})
    sales, data, readme, mhd, zraw, dcm, dup, rec, scan, nested = paths
    build_tarvello_inputs(str(ws), [sales, None, data, rec, nested, scan + "/", mhd, zraw, dcm, readme, dup])

    assert inputs(ws) == [
        csv_attrs(sid("sales"), "sales", sales),
        csv_attrs(sid("DATA"), "DATA", data),
        [("id", sid("rec")), ("label", "rec"), ("location", rec), ("format", "JSON"),
         ("visibility", "false"), ("json_pattern", "array_of_objects"), ("json_columns", "a,b")],
        [("id", sid("nested")), ("label", "nested"), ("location", nested), ("format", "JSON"),
         ("visibility", "false"), ("json_pattern", "array_of_objects"), ("root_key", "data.rows"),
         ("json_columns", "k")],
        [("id", sid("scan")), ("label", "scan"), ("location", scan), ("format", "DICOM"), ("visibility", "true")],
        [("id", sid("vol")), ("label", "vol"), ("location", mhd), ("format", "MHD"), ("visibility", "true")],
        [("id", sid("README")), ("label", "README"), ("location", readme), ("format", ""), ("visibility", "true")],
    ]
    assert info_lines(caplog) == ["build_tarvello_inputs: 'sales.csv' already in tarvello, skipping"]
    assert errors(caplog) == []
    assert count_tarvello_inputs(str(ws)) == 7

    # The one deferred regeneration left the project of the saved specification.
    catalog = (ws / "pipeline" / "conf" / "base" / "catalog.yml").read_text()
    assert {"sales", "data", "rec", "nested"} <= set(yaml.safe_load(catalog))
    with Tarvello(workspace_path=ws) as reopened:
        reopened._ensure_wrapper()
    assert (ws / "pipeline" / "conf" / "base" / "catalog.yml").read_text() == catalog

    first = (ws / "tarvello.xml").read_bytes()
    build_tarvello_inputs(workspace_path=ws, file_paths=[sales, None, data, rec, nested, scan + "/", mhd,
                                                         zraw, dcm, readme, dup])
    assert (ws / "tarvello.xml").read_bytes() == first


def test_folders_with_a_trailing_slash_keep_their_names(ws, files):
    one, two = files(a=None, b=None)
    build_tarvello_inputs(str(ws), [one + "/", two + "/"])
    assert [dict(i)["id"] for i in inputs(ws)] == [sid("a"), sid("b")]


def test_colliding_stems_step_up_and_missing_files_are_still_declared(ws, files, tmp_path, caplog):
    first, second = files("s11.csv", "s106.csv")
    assert sid("s11") == sid("s106")
    build_tarvello_inputs(str(ws), [first, second, str(tmp_path / "gone.csv"), str(tmp_path / "gone.json")])
    ids = [dict(i)["id"] for i in inputs(ws)]
    assert ids == [sid("s11"), str(int(sid("s11")) + 1), sid("gone"), str(int(sid("gone")) + 1)]
    assert dict(inputs(ws)[2])["header"] == "True"
    assert len(errors(caplog)) == 1 and errors(caplog)[0].startswith(
        "build_tarvello_inputs: JSON characterization failed: ")


def tidy_nodes(ws):
    out = []
    for node in saved(ws).iter("node"):
        out.append((dict(node.attrib),
                    [dict(p.attrib) for p in node.iter("inputPort")],
                    [dict(p.attrib) for p in node.iter("outputPort")]))
    return out


@pytest.mark.parametrize("names, context", [
    (["a.xlsx"], ""),
    (["a.xlsx", "b.xls"], "- a\n- b"),
    (["a.ODS", "b.xlsm", "c.xlsx"], "- a\n- b\n- c"),
])
def test_workbooks_become_hidden_inputs_with_a_tidy_node(ws, files, names, context):
    paths = files(*names)
    build_tarvello_inputs(str(ws), paths)
    stems = [n.split(".")[0] for n in names]
    assert inputs(ws) == [[("id", sid(s)), ("label", s), ("location", p), ("format", "XLSX"),
                           ("visibility", "false")] for s, p in zip(stems, paths)]
    assert tidy_nodes(ws) == [
        ({"id": sid(s + "_node"), "label": "Excel Tidy Data " + s, "type": "tidy_excel_data"},
         [{"name": "path_excel", "value": p}, {"name": "file_context", "value": context}],
         [{"id": sid(s + "_out"), "name": "result", "visibility": "true", "type": "DICT"}])
        for s, p in zip(stems, paths)]


@pytest.mark.parametrize("order, delta, reported", [
    ([0, 1, 2], 7, ["d2.csv", "d3.csv"]),
    ([1, 0, 2], 0, ["d3.csv"]),       # a companion before its primary goes silently
    ([2, 1, 0], "", []),
])
def test_a_time_partitioned_group_is_one_input(ws, files, caplog, order, delta, reported):
    caplog.set_level(logging.INFO, LOGGER)
    paths = files("d1.csv", "d2.csv", "d3.csv")
    group = {"all_paths": paths, "time_delta": delta}
    build_tarvello_inputs(str(ws), [paths[k] for k in order], temporal_info={paths[0]: group})
    expected = csv_attrs(sid("d1"), "d1", paths[0]) + [("temporalFiles", "d1.csv|d2.csv|d3.csv"),
                                                      ("collectionTimeMode", "index")]
    if delta:
        expected.append(("collectionTimeDelta", str(delta)))
    assert inputs(ws) == [expected]
    assert info_lines(caplog) == [f"build_tarvello_inputs: '{n}' already in tarvello, skipping" for n in reported]


def test_extension_mode_keeps_the_specification_and_draws_from_it(ws, files, tmp_path):
    a, b, book = files("a.csv", "b.csv", "book.xlsx")
    build_tarvello_inputs(str(ws), [a])
    old = tmp_path / "old.xml"
    old.write_bytes((ws / "tarvello.xml").read_bytes())
    before = old.read_bytes()

    build_tarvello_inputs(str(ws), [a, b, book], existing_xml=str(old))
    base = int(sid("a"))
    assert [dict(i)["id"] for i in inputs(ws)] == [str(base), str(base + 1), str(base + 2)]
    node, ports, outs = tidy_nodes(ws)[0]
    assert node["id"] == str(base + 3) and outs[0]["id"] == str(base + 4)
    assert old.read_bytes() == before

    # A file that does not exist: a fresh build whose identifiers count from 1.
    build_tarvello_inputs(str(ws), [b, book], existing_xml=str(tmp_path / "missing.xml"))
    assert [dict(i)["id"] for i in inputs(ws)] == ["1", "2"]
    node, ports, outs = tidy_nodes(ws)[0]
    assert (node["id"], outs[0]["id"]) == ("3", "4")


def test_a_fresh_build_discards_the_old_specification_and_statistics(ws, files):
    build_tarvello_inputs(str(ws), files("book.xlsx", "a.csv"))
    stats = ws / "pipeline" / "cache" / "catalogue_stats.json"
    stats.write_text('{"datasets": {"a": {}}}')
    build_tarvello_inputs(str(ws), [])
    assert inputs(ws) == [] and tidy_nodes(ws) == []
    assert not stats.exists() or json.loads(stats.read_text())["datasets"] == {}


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("WS",), {}),
    (("WS", [], None, None, None), {}),
    (("WS", []), {"bogus": 1}),
    ((None, []), {}),
    (("WS", "a.csv"), {}),
    (("WS", 5), {}),
    (("WS", []), {"temporal_info": ["a.csv"]}),
    (("WS", []), {"existing_xml": 3}),
])
def test_wrong_arguments_raise_before_anything_changes(ws, args, kwargs):
    (ws / "tarvello.xml").write_text("<tarvello><inputs><input id='1'/></inputs></tarvello>")
    args = tuple(str(ws) if a == "WS" else a for a in args)
    with pytest.raises(TypeError):
        build_tarvello_inputs(*args, **kwargs)
    assert count_tarvello_inputs(str(ws)) == 1
    assert not (ws / "pipeline").exists()


@pytest.mark.parametrize("group, error", [({"time_mode": "x"}, KeyError), ({"all_paths": []}, IndexError)])
def test_a_failed_build_closes_its_orchestrator_and_saves_nothing(ws, files, monkeypatch, group, error):
    old = "<tarvello><inputs><input id='1' label='old' location='old.csv' format='CSV'/></inputs></tarvello>"
    (ws / "tarvello.xml").write_text(old)
    closed = []
    close = Tarvello.close
    monkeypatch.setattr(Tarvello, "close", lambda self: closed.append(self) or close(self))
    a, b = files("a.csv", "b.csv")
    with pytest.raises(error):
        build_tarvello_inputs(str(ws), [a, b], temporal_info={b: group})
    assert len(closed) == 1
    assert (ws / "tarvello.xml").read_text() == old
    # The project follows the edits made before the failure.
    catalog = set(yaml.safe_load((ws / "pipeline" / "conf" / "base" / "catalog.yml").read_text()))
    assert "a" in catalog and not {"b", "old"} & catalog


def test_an_empty_json_file_logs_one_error_and_stays_hidden(ws, files, caplog):
    (empty,) = files(**{"empty.json": b""})
    build_tarvello_inputs(str(ws), [empty])
    assert inputs(ws) == [[("id", sid("empty")), ("label", "empty"), ("location", empty), ("format", "JSON"),
                           ("visibility", "false")]]
    assert len(errors(caplog)) == 1
    assert errors(caplog)[0].startswith("build_tarvello_inputs: JSON characterization failed: Expecting value")


def test_a_preamble_is_cut_from_a_copy_never_from_the_users_file(ws, files):
    stock, plain = files(**{"stock.csv": PREAMBLE + TABLE, "plain.csv": TABLE})
    build_tarvello_inputs(str(ws), [stock, plain])
    inputs_dir = ws.resolve() / "pipeline" / "data" / "inputs"
    copy = inputs_dir / "stock.csv"
    assert inputs(ws) == [csv_attrs(sid("stock"), "stock", str(copy), sep=";"),
                          csv_attrs(sid("plain"), "plain", plain, sep=";")]
    assert open(stock, "rb").read() == PREAMBLE + TABLE
    assert copy.read_bytes() == TABLE and pd.read_csv(copy, sep=";").shape == (3, 3)
    assert sorted(p.name for p in inputs_dir.iterdir()) == ["stock.csv"]


def test_a_grouped_file_with_a_preamble_stays_in_place_and_skips_it(ws, files):
    paths = files(**{"m1.csv": PREAMBLE + TABLE, "m2.csv": PREAMBLE + TABLE})
    build_tarvello_inputs(str(ws), paths, temporal_info={paths[0]: {"all_paths": paths}})
    (attrs,) = inputs(ws)
    assert dict(attrs)["location"] == paths[0] and dict(attrs)["skipLines"] == "2"
    assert all(open(p, "rb").read() == PREAMBLE + TABLE for p in paths)
    assert list((ws / "pipeline" / "data" / "inputs").iterdir()) == []


def test_links_at_the_workspace_files_are_replaced_not_written_through(ws, files, tmp_path):
    kept = {"tarvello.xml": "<tarvello><inputs><input id='1'/><input id='2'/></inputs></tarvello>",
            "specifications.xml": DATASETS}
    for name, text in kept.items():
        (tmp_path / ("elsewhere-" + name)).write_text(text)
        (ws / name).symlink_to(tmp_path / ("elsewhere-" + name))
    assert count_tarvello_inputs(str(ws)) == 2  # read through the link
    build_tarvello_inputs(str(ws), files("a.csv"))
    create_specifications_xml(str(ws))
    for name, text in kept.items():
        assert not (ws / name).is_symlink() and (ws / name).is_file()
        assert (tmp_path / ("elsewhere-" + name)).read_text() == text
    assert count_tarvello_inputs(str(ws)) == 1 and extract_datasets_metadata(str(ws)) == []


# -- counting and removal -----------------------------------------------------------

SPEC = """<tarvello>
  <inputs>
    <input id="1" label="First" location="x/a.csv" format="CSV" visibility="true"/>
    <input id="2" label="B" location="data/b.csv" format="CSV" visibility="true"/>
    <input id="3" label="Other a" location="y/a.csv" format="CSV" visibility="false"/>
    <input id="4" label="Memory" location="" format="MEMORY" visibility="false"/>
    <input id="5" label="C" location="c.csv" format="CSV" visibility="false"/>
  </inputs>
  <pipeline/>
</tarvello>"""


@pytest.mark.parametrize("content, expected", [
    (None, 0),
    ("DIR", 0),
    ("<tarvello><inputs><input/>", 0),
    ("", 0),
    ("<tarvello><inputs/></tarvello>", 0),
    ("<x><inputs><input/><input/></inputs><more><deep><input/></deep></more></x>", 3),
    # an external entity is never resolved
    ('<!DOCTYPE t [<!ENTITY e SYSTEM "extra.xml">]><t><inputs>&e;<input/></inputs></t>', 1),
])
def test_counting(ws, content, expected):
    (ws / "extra.xml").write_text("<input/><input/>")
    if content == "DIR":
        (ws / "tarvello.xml").mkdir()
    elif content is not None:
        (ws / "tarvello.xml").write_text(content)
    assert count_tarvello_inputs(str(ws)) == expected


def test_removal_without_a_specification_does_nothing(ws):
    assert remove_tarvello_inputs(str(ws), ["a.csv"]) == []
    (ws / "tarvello.xml").mkdir()
    assert remove_tarvello_inputs(str(ws), ["a.csv"]) == []
    assert not (ws / "pipeline").exists()


@pytest.mark.parametrize("names, removed, left", [
    (["a.csv"], [("First", "1"), ("Other a", "3")], ["2", "4", "5"]),
    (["b.csv", "c.csv", "b.csv", "A.CSV", "data/b.csv"], [("B", "2"), ("C", "5")], ["1", "3", "4"]),
])
def test_removal_by_file_name(ws, caplog, names, removed, left):
    caplog.set_level(logging.INFO, LOGGER)
    (ws / "tarvello.xml").write_text(SPEC)
    assert remove_tarvello_inputs(workspace_path=str(ws), filenames=names) == [label for label, _ in removed]
    assert info_lines(caplog) == [f"remove_tarvello_inputs: Removed '{label}' (id={id_})" for label, id_ in removed]
    assert [dict(i)["id"] for i in inputs(ws)] == left
    assert (ws / "pipeline").is_dir()


@pytest.mark.parametrize("names", [[], ["zzz.csv", "x/a.csv", "A.CSV"]])
def test_removal_that_matches_nothing_writes_nothing(ws, names):
    spec = ws / "tarvello.xml"
    spec.write_text(SPEC)
    os.utime(spec, ns=(1_000_000_000, 1_000_000_000))
    assert remove_tarvello_inputs(str(ws), names) == []
    assert spec.read_text() == SPEC and spec.stat().st_mtime_ns == 1_000_000_000


def test_removing_a_workbook_keeps_its_tidy_node(ws, files):
    build_tarvello_inputs(str(ws), files("book.xlsx", "a.csv"))
    assert count_tarvello_inputs(str(ws)) == 2
    assert remove_tarvello_inputs(str(ws), ["book.xlsx"]) == ["book"]
    assert count_tarvello_inputs(str(ws)) == 1
    assert [n[0]["id"] for n in tidy_nodes(ws)] == [sid("book_node")]


# -- the viewer document -------------------------------------------------------------

TEMPLATE = """<?xml version='1.0' encoding='utf-8'?>
<lumaplan name="UserFile">
  <coordinates>CARTESIAN</coordinates>
  <datas/>
  <colorPalettes>
    <colorPalette id="1" name="UNDEFINED"/>
  </colorPalettes>
  <shapePalettes>
    <shapePalette id="1">
      <shape>POINT</shape>
    </shapePalette>
  </shapePalettes>
  <channels>
    <undefinedChannels/>
    <numericChannels/>
    <colorChannels/>
    <shapeChannels/>
  </channels>
  <marks/>
  <space xSpatialScaling="-1" ySpatialScaling="-1" zSpatialScaling="-1" sizeSpatialScaling="-1"/>
</lumaplan>
"""

DATASETS = """<lumaplan><datas>
  <rawData id="7" name="sales" rows=" 007">
    <file location="data/inputs/sales.parquet" format="PARQUET"/>
    <fields>
      <field id="1" name="amount" dataType="FLOAT" fieldMin="1.5" fieldMax="9" distinctCount="3" unit="EUR"/>
      <field id="2" name="region" dataType="STRING"/>
    </fields>
  </rawData>
  <rawData/>
  <rawData id="7"><x><file location="deep.csv"/></x></rawData>
  <rawData id="8"><file location="dir/"/></rawData>
  <rawData id="9" name="n"><file/><file location="second.csv"/></rawData>
  <ns:rawData xmlns:ns="urn:x" id="9"/>
</datas></lumaplan>"""

FIELD_NONE = {"field_id": None, "name": None, "data_type": None, "field_min": None, "field_max": None,
              "distinct_count": None}


def test_template_document(ws, monkeypatch):
    (ws / "specifications.xml").write_text(DATASETS)
    monkeypatch.chdir(ws.parent)
    create_specifications_xml("ws")
    text = (ws / "specifications.xml").read_bytes()
    assert text.decode() == TEMPLATE and len(TEMPLATE.splitlines()) == 21
    create_specifications_xml(workspace_path=ws)
    assert (ws / "specifications.xml").read_bytes() == text
    assert extract_datasets_metadata(str(ws)) == []
    assert sorted(p.name for p in ws.iterdir()) == ["specifications.xml"]


@pytest.mark.parametrize("make", [lambda ws: ws / "missing", lambda ws: (ws / "specifications.xml").mkdir() or ws])
def test_template_needs_a_workspace_to_write_into(ws, make):
    with pytest.raises(OSError):
        create_specifications_xml(str(make(ws)))
    with pytest.raises(TypeError):
        create_specifications_xml(None)


@pytest.mark.parametrize("xml, level, expected", [
    ("<a/>", 0, "<a/>"),
    ("<a><b/><c>t</c></a>", 0, "<a>\n  <b/>\n  <c>t</c>\n</a>"),
    ("<a><b/></a>", 2, "<a>\n      <b/>\n    </a>"),
    ("<a>mixed<b/>tail<c/></a>", 0, "<a>mixed<b/>tail<c/>\n</a>"),
])
def test_indent(xml, level, expected):
    root = etree.fromstring(xml)
    _indent(root, level)
    assert etree.tostring(root, with_tail=False).decode() == expected
    _indent(root, level)
    assert etree.tostring(root, with_tail=False).decode() == expected


def test_reading_the_datasets_back(ws, caplog):
    (ws / "specifications.xml").write_text(DATASETS)
    assert extract_datasets_metadata(str(ws)) == [
        {"data_id": "7", "name": "sales", "rows": " 007", "filename": "sales.parquet", "fields": [
            {"field_id": "1", "name": "amount", "data_type": "FLOAT", "field_min": "1.5", "field_max": "9",
             "distinct_count": "3"},
            {**FIELD_NONE, "field_id": "2", "name": "region", "data_type": "STRING"}]},
        {"data_id": None, "name": "", "rows": "0", "filename": "", "fields": []},
        {"data_id": "7", "name": "", "rows": "0", "filename": "", "fields": []},
        {"data_id": "8", "name": "", "rows": "0", "filename": "", "fields": []},
        {"data_id": "9", "name": "n", "rows": "0", "filename": "", "fields": []},
    ]
    assert errors(caplog) == []


@pytest.mark.parametrize("content", [None, "DIR", "", "<lumaplan><datas><rawData id='1'>"])
def test_reading_is_best_effort(ws, caplog, content):
    path = ws / "specifications.xml"
    if content == "DIR":
        path.mkdir()
    elif content is not None:
        path.write_text(content)
    assert extract_datasets_metadata(str(ws)) == []
    logged = errors(caplog)
    if content in (None, "DIR"):
        assert logged == []
    else:
        assert len(logged) == 1 and logged[0].startswith("extract_datasets_metadata error: ")


# -- inputs from the real world ---------------------------------------------------

def test_a_legacy_csv_is_declared_with_its_encoding_and_loads(ws, files):
    rows = ["José;Besançon;déjà vu", "François;Orléans;crème brûlée", "Zoë;Köln;naïve café",
            "Hélène;Nîmes;élève âgée"]
    text = "name;place;note\n" + "".join(f"{rows[i % 4]} {i}\n" for i in range(40))
    legacy, plain = files(**{"legacy.csv": text.encode("cp1252"), "plain.csv": text.encode()})
    build_tarvello_inputs(str(ws), [legacy, plain])
    assert inputs(ws) == [csv_attrs(sid("legacy"), "legacy", legacy, sep=";") + [("encoding", "cp1252")],
                          csv_attrs(sid("plain"), "plain", plain, sep=";")]
    with Tarvello(workspace_path=ws) as t:
        for stem in ("legacy", "plain"):
            frame = t.get_dataset(sid(stem))
            assert frame.shape == (40, 3) and frame["place"][1] == "Orléans"


def test_symbolic_link_loops_are_skipped(ws, files, tmp_path, caplog):
    good, = files("good.csv")
    base = tmp_path / "files"
    (base / "a.csv").symlink_to(base / "b.csv")
    (base / "b.csv").symlink_to(base / "a.csv")
    (base / "self.json").symlink_to(base / "self.json")
    (base / "deep").symlink_to(base / "deep")
    loops = [str(base / "a.csv"), str(base / "self.json"), str(base / "deep" / "x.csv")]
    caplog.set_level(logging.INFO, LOGGER)
    # a group whose first file is a loop is skipped as well
    build_tarvello_inputs(str(ws), [good], temporal_info={good: {"all_paths": [loops[0], good]}})
    assert inputs(ws) == []
    build_tarvello_inputs(str(ws), loops + [good])
    assert inputs(ws) == [csv_attrs(sid("good"), "good", good)]
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    prefixes = [f"build_tarvello_inputs: skipping {good!r}: the first file of its group: Symlink loop from "] + [
        f"build_tarvello_inputs: skipping {p!r}: Symlink loop from " for p in loops]
    assert len(warnings) == len(prefixes)
    assert all(w.startswith(p) for w, p in zip(warnings, prefixes))


def test_special_files_and_unstorable_names_are_skipped(ws, files, tmp_path, caplog):
    import threading
    import time
    good, = files("good.csv")
    base = tmp_path / "files"
    pipes = [str(base / "pipe.csv"), str(base / "pipe.json")]
    for p in pipes:
        os.mkfifo(p)
    undecodable = os.fsdecode(os.fsencode(base) + b"/caf\xe9.csv")
    control = str(base / "bad\x01name.csv")
    for p in (undecodable, control):
        with open(p, "wb") as f:
            f.write(b"a,b\n1,2\n")

    def release():  # should a FIFO be opened after all, its reader gets an end of file
        time.sleep(60)
        for p in pipes:
            try:
                fd = os.open(p, os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass
    threading.Thread(target=release, daemon=True).start()

    caplog.set_level(logging.INFO, LOGGER)
    started = time.monotonic()
    build_tarvello_inputs(str(ws), pipes + [undecodable, control, good])
    assert time.monotonic() - started < 50  # never waited on a FIFO
    assert inputs(ws) == [csv_attrs(sid("good"), "good", good)]
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert warnings == [f"build_tarvello_inputs: skipping {p!r}: not a regular file or a folder" for p in pipes] + [
        f"build_tarvello_inputs: skipping {p!r}: its name holds undecodable bytes or control characters"
        for p in (undecodable, control)]
