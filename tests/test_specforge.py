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

def tidy_nodes(ws):
    out = []
    for node in saved(ws).iter("node"):
        out.append((dict(node.attrib),
                    [dict(p.attrib) for p in node.iter("inputPort")],
                    [dict(p.attrib) for p in node.iter("outputPort")]))
    return out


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


@pytest.mark.parametrize("names", [[], ["zzz.csv", "x/a.csv", "A.CSV"]])
def test_removal_that_matches_nothing_writes_nothing(ws, names):
    spec = ws / "tarvello.xml"
    spec.write_text(SPEC)
    os.utime(spec, ns=(1_000_000_000, 1_000_000_000))
    assert remove_tarvello_inputs(str(ws), names) == []
    assert spec.read_text() == SPEC and spec.stat().st_mtime_ns == 1_000_000_000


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
