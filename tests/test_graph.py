"""The orchestrator's graph: the shared identifier space, the queries, the
edits (with and without a workspace, where the real project generator
regenerates on every edit) and the XML export read back by the real
parser."""
import os

import pandas as pd
import pytest
from lxml import etree

from tarvello.parser import (InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, OutputSpec,
                             TarvelloSpec, TarvelloSpecParser)
from tarvello.tarvello import Tarvello
from tarvello.versions import TRANSFORMGRAPH_SCHEMA_VERSION

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")

SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Sales" location="sales.csv" format="CSV" visibility="true"/>
    <input id="2" label="Regions" location="regions.parquet" format="PARQUET"/>
  </inputs>
  <pipeline>
    <node id="3" type="filter_greater_than" label="Large">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <inputPort name="value" value="100"/>
      <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""


def inp(id, visibility=False, **kw):
    kw.setdefault("label", f"in {id}")
    return InputSpec(id=id, location=kw.pop("location", ""), format=kw.pop("format", "CSV"),
                     visibility=visibility, **kw)


def node(id, ports=(), refs=(), visible=()):
    return NodeSpec(id=id, label=f"node {id}", type="count_rows",
                    input_ports=[InputPortSpec(name="df", source_ref=r) for r in refs],
                    output_ports=[OutputPortSpec(id=p, name="result", visibility=p in visible)
                                  for p in ports])


def orchestrator(inputs=(), nodes=(), **kw):
    t = Tarvello(**kw)
    t.spec = TarvelloSpec(inputs=list(inputs), nodes=list(nodes))
    return t


@pytest.fixture
def events():
    seen = []
    return seen, (lambda kind, payload: seen.append((kind, payload)))


@pytest.fixture
def ws(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    pd.DataFrame({"amount": [50.0, 150.0]}).to_csv(root / "sales.csv", index=False)
    pd.DataFrame({"region": ["N"]}).to_parquet(root / "regions.parquet")
    return root


def catalog_text(ws):
    return (ws / "pipeline" / "conf" / "base" / "catalog.yml").read_text()


def registry_text(ws):
    return next((ws / "pipeline").rglob("pipeline_registry.py")).read_text()


# ---- identifier space and queries ----------------------------------------

@pytest.mark.parametrize("inputs, nodes, expected", [
    ([], [], "1"),
    (["1", "2"], [node("3", [4, 5])], "6"),
    (["a", "b"], [node("x")], "1"),
    ([" 12 "], [node("n", [3])], "13"),
    (["-2"], [], "-1"),
    (["-1"], [], "0"),
    (["1_000", "2.5", ""], [], "1001"),
    (["7"], [node("n", ["9", "p"])], "10"),  # port identifiers stored as text count too
])
def test_give_id(inputs, nodes, expected):
    t = orchestrator([inp(i) for i in inputs], nodes)
    assert t.give_id() == expected
    assert t.give_id() == expected  # nothing is reserved
    t.add_input(expected)
    assert t.give_id() == str(int(expected) + 1)


def test_give_id_refuses_none():
    with pytest.raises(TypeError):
        orchestrator([inp(None)]).give_id()


def test_queries_order_and_identity():
    t = orchestrator(
        [inp("4", True), inp(6, label="hidden"), inp("5", True)],
        [node("A", [2, 4, 8], visible=(2, 4, 8)), node("B", [3], refs=[2, None, 5], visible=(3,)),
         node("C", [3, 5])])
    name = t.spec.get_name
    assert t.get_inputs() == [("4", name("4")), ("6", name(6)), ("5", name("5"))]
    # Inputs first, each identifier once: the visible port 4 is shadowed by input 4.
    assert t.get_visibles() == [("4", name("4")), ("5", name("5")), ("2", name(2)),
                                ("8", name(8)), ("3", name(3))]
    # 2 is consumed by B; the reference to input 5 also consumes port 5.
    assert t.get_leaves() == [("4", name("4")), ("8", name("8")), ("3", name("3")),
                              ("3", name("3"))]
    a, b = t.spec.nodes[:2]
    assert t.find_node_for_output_port(3) is b and t.find_node_for_output_port("3") is b
    assert t.find_node_for_output_port("2") is a and t.find_node_for_output_port(99) is None
    empty = orchestrator()
    assert (empty.get_inputs(), empty.get_visibles(), empty.get_leaves()) == ([], [], [])


# ---- add_input -----------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    ({"location": "data/sales.csv"},
     dict(label="sales", location="data/sales.csv", format="CSV", visibility=False, url=None,
          options={})),
    ({}, dict(label="Input 5", location="", format="CSV")),
    ({"location": "archive.tar.gz", "label": ""}, dict(label="", format="CSV")),
    ({"location": "archive.tar.gz", "format": "csv", "url": "http://h/x"},
     dict(label="archive.tar", format="csv", url="http://h/x")),
    ({"header": True, "fieldSeparator": ";", "options": 1},
     dict(options={"header": True, "fieldSeparator": ";", "options": 1})),
])
def test_add_input_fields(kwargs, expected):
    t = orchestrator()
    t.add_input(5, **kwargs)
    (added,) = t.spec.inputs
    assert added.id == "5"
    for field, value in expected.items():
        assert getattr(added, field) == value, field
    assert list(added.options) == list(expected.get("options", {}))


@pytest.mark.parametrize("header, columns", [
    (True, ["a", "b"]), ("True", ["a", "b"]), (False, [0, 1]), ("false", [0, 1]),
])
def test_add_input_header_flag_reads_as_its_text(tmp_path, header, columns):
    (tmp_path / "t.csv").write_text("a,b\n1,2\n")
    t = Tarvello(workspace_path=tmp_path, kedro_viz=False)
    t.add_input("1", location=str(tmp_path / "t.csv"), fieldSeparator=",", header=header)
    assert list(t.get_dataset("1").columns) == columns


def test_add_input_memory_data_and_replacement(events):
    seen, listener = events
    t = orchestrator([inp("a"), inp("m", True), inp("z")])
    t.spec.outputs = [OutputSpec(id="m")]
    t.subscribe(listener)
    frame = pd.DataFrame({"x": [1]})
    t.add_input("m", "new.parquet", "PARQUET", data=frame, visibility=True)
    t.add_input(7, data=[1, 2])
    t.add_input("m", "again.csv")  # hidden now: its outputs entry stays, the data too
    assert [i.id for i in t.spec.inputs] == ["a", "z", "7", "m"]
    assert t.spec.inputs[-1].format == "CSV" and t.spec.inputs[-1].label == "again"
    assert t.spec.inputs[2].format == "MEMORY"
    assert t.external_inputs["m"] is frame and t.external_inputs["7"] == [1, 2]
    assert [o.id for o in t.spec.outputs] == ["m"]
    assert seen == [("graph", {})] * 3
    assert len({id(p) for _, p in seen}) == 3


def test_add_input_with_workspace_regenerates_and_drops_catalog(ws, events):
    seen, listener = events
    t = Tarvello(SPEC, workspace_path=ws)
    t._get_catalog()
    t.get_id_for_name("sales")
    t._last_run_hash = "x" * 64
    t.subscribe(listener)
    t.add_input("9", str(ws / "sales.csv"), label="Second sales", visibility=True)
    assert t._catalog_instance is None and t._last_run_hash is None
    assert "second_sales" in catalog_text(ws)
    assert t.get_id_for_name("second_sales") == "9"
    assert seen == [("graph", {})]
    assert [o.id for o in t.spec.outputs] == ["1", "9"]


@pytest.mark.parametrize("new_id, kind", [("3", "a Node"), (3, "a Node"), ("4", "an output port"),
                                          (4, "an output port")])
def test_add_input_clash_changes_nothing(ws, events, new_id, kind):
    seen, listener = events
    t = Tarvello(SPEC, workspace_path=ws)
    catalog = t._get_catalog()
    before, project = repr(t.spec), catalog_text(ws)
    t.subscribe(listener)
    with pytest.raises(ValueError) as err:
        t.add_input(new_id, data=pd.DataFrame())
    assert str(err.value) == (f"ID {new_id} is already used by {kind}. "
                              "IDs must be unique across all entities.")
    assert repr(t.spec) == before and catalog_text(ws) == project
    assert t.external_inputs == {} and seen == [] and t._catalog_instance is catalog


# ---- update_from_spec and remove_node -----------------------------------

def test_update_from_spec_leaves_the_project(ws, events, tmp_path):
    seen, listener = events
    t = Tarvello(SPEC, workspace_path=ws)
    catalog = t._get_catalog()
    assert t.get_id_for_name("sales") == "1"
    t._last_run_hash = "x" * 64
    project = catalog_text(ws)
    other = tmp_path / "other.xml"
    other.write_text(SPEC.replace('label="Sales"', 'label="Orders"'))
    t.subscribe(listener)
    t.update_from_spec(other)
    assert seen == [("graph_update", None)]
    assert t.spec.inputs[0].label == "Orders" and t._last_run_hash is None
    assert catalog_text(ws) == project and t._catalog_instance is catalog
    assert t.get_id_for_name("orders") == "1" and t.get_id_for_name("sales") is None
    with pytest.raises(etree.XMLSyntaxError):
        t.update_from_spec("<tarvello><inputs>")
    assert t.spec.inputs[0].label == "Orders" and len(seen) == 1


def test_remove_node_keeps_references(events):
    seen, listener = events
    t = orchestrator([inp("1", True)], [node("4", [10], visible=(10,)), node("5", [11], refs=[10]),
                                        node(4, [12])])
    t.spec.outputs = [OutputSpec(id="1"), OutputSpec(id="10")]
    t.subscribe(listener)
    t.remove_node(4)
    assert [n.id for n in t.spec.nodes] == ["5"]
    assert t.spec.nodes[0].input_ports[0].source_ref == 10
    assert [o.id for o in t.spec.outputs] == ["1", "10"]
    t.remove_node("9")
    assert [n.id for n in t.spec.nodes] == ["5"] and seen == [("graph", {})] * 2


def test_edits_with_a_workspace_regenerate_the_pipeline(ws):
    # Every regeneration drops the catalog, node edits included.
    t = Tarvello(SPEC, workspace_path=ws)
    assert "regions" in catalog_text(ws)
    for edit, check in [
            (lambda: t.add_node("8", "sort_values", [InputPortSpec(name="df", source_ref=4)]),
             lambda: "sort_values" in registry_text(ws)),
            (lambda: t.remove_node("8"), lambda: "sort_values" not in registry_text(ws)),
            (lambda: t.remove_input("2"), lambda: "regions" not in catalog_text(ws))]:
        t._get_catalog()
        edit()
        assert check() and t._catalog_instance is None


# ---- add_node and remove_input ---------------------------------------------

@pytest.mark.parametrize("inputs, nodes, new_id, expected", [
    (["a", "3", " 10"], [node("x", [2]), node("y", [7])], "n", 11),
    ([], [node("9")], "n", 1),
    (["4"], [], "5", 5),
    (["1"], [node("r", [3]), node("n", [7])], "n", 8),  # the replaced node's ports count
    (["1"], [node("x", ["12", "q"])], "n", 13),
])
def test_add_node_default_port(inputs, nodes, new_id, expected):
    t = orchestrator([inp(i) for i in inputs], nodes)
    t.add_node(new_id, "count_rows", [])
    added = t.spec.nodes[-1]
    assert (added.id, added.label, added.type) == (new_id, f"count_rows_({new_id})", "count_rows")
    (port,) = added.output_ports
    assert (port.id, port.name, port.type, port.visibility, port.label) == (
        expected, "result", "DATAFRAME", False, "")
    assert t.spec.outputs == []


def test_add_node_refuses_an_input_identifier(ws, events):
    seen, listener = events
    t = Tarvello(SPEC, workspace_path=ws)
    before, project = repr(t.spec), registry_text(ws)
    t.subscribe(listener)
    for clash in ("2", 2):
        with pytest.raises(ValueError) as err:
            t.add_node(clash, "sort_values", [])
        assert str(err.value) == ("ID 2 is already used by an Input. "
                                  "IDs must be unique across all entities.")
    assert repr(t.spec) == before and registry_text(ws) == project and seen == []


@pytest.mark.parametrize("input_ports, output_ports, complaint", [
    ("df", None, "Node 6: input_ports must be a list of InputPortSpec, not str 'df'"),
    (None, None, "Node 6: input_ports must be a list of InputPortSpec, not NoneType None"),
    ([InputPortSpec(name="df", source_ref=1), "df"], None,
     "Node 6: input_ports[1] must be an InputPortSpec, not str 'df'"),
    ([], "result", "Node 6: output_ports must be a list of OutputPortSpec, not str 'result'"),
    ([], [InputPortSpec(name="df")], "Node 6: output_ports[0] must be an OutputPortSpec, not InputPortSpec "
                                     "InputPortSpec(name='df', value=None, source_ref=None, type=None)"),
])
def test_add_node_refuses_ports_that_are_not_port_records(ws, events, input_ports, output_ports, complaint):
    seen, listener = events
    t = Tarvello(SPEC, workspace_path=ws, kedro_viz=False)
    before, project = repr(t.spec), registry_text(ws)
    t.subscribe(listener)
    with pytest.raises(TypeError) as err:
        t.add_node("6", "get_top_n", input_ports, output_ports)
    assert str(err.value) == complaint
    assert repr(t.spec) == before and registry_text(ws) == project and seen == []
    # Nothing was kept that would break the next edit.
    t.add_node(6, "count_rows", (InputPortSpec(name="df", source_ref=1),))
    assert [n.id for n in t.spec.nodes] == ["3", "6"] and "count_rows" in registry_text(ws)


@pytest.mark.parametrize("missing", [
    lambda d: d / "nope.xml", lambda d: str(d / "nope.xml"), lambda d: "nope.xml",
])
def test_a_specification_file_that_does_not_exist_is_named(tmp_path, monkeypatch, missing):
    monkeypatch.chdir(tmp_path)
    name = missing(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        Tarvello(xml_spec=name)
    assert err.value.filename == name and str(name) in str(err.value)
    t = Tarvello(SPEC)
    for edit in (t.load, t.update_from_spec):
        with pytest.raises(FileNotFoundError):
            edit(name)
        assert t.spec.inputs[0].label == "Sales" and t._spec_hash is None
    # A file that exists, a document and an empty text read as before.
    (tmp_path / "nope.xml").write_text(SPEC)
    assert Tarvello(xml_spec=name).spec.inputs[0].label == "Sales"
    assert Tarvello(xml_spec="  <tarvello/>").spec == TarvelloSpec() == Tarvello(xml_spec="").spec
    with pytest.raises(etree.XMLSyntaxError):
        Tarvello(xml_spec="<tarvello><inputs>")


def test_add_node_replaces_by_identifier(events):
    seen, listener = events
    t = orchestrator([], [node("5", [1]), node("6", [2])])
    t.subscribe(listener)
    ins = [InputPortSpec(name="df", source_ref=1)]
    outs = [OutputPortSpec(id=20, name="a", visibility=True), OutputPortSpec(id=21, name="b"),
            OutputPortSpec(id=22, name="c", visibility=True)]
    t.add_node(5, "sort_values", ins, outs, "")
    t.add_node("5", "sort_values", ins, outs, "")
    assert [n.id for n in t.spec.nodes] == ["6", "5"]
    added = t.spec.nodes[-1]
    assert added.label == "" and added.input_ports is ins and added.output_ports is outs
    assert [o.id for o in t.spec.outputs] == ["20", "22"]
    assert seen == [("graph", {})] * 4
    t.add_node("6", "sort_values", [], [])
    assert t.spec.nodes[-1].output_ports == []


def test_add_node_failed_regeneration_keeps_a_node(ws, monkeypatch):
    t = Tarvello(SPEC, workspace_path=ws)

    def broken(*_):
        raise RuntimeError("disk full")

    monkeypatch.setattr(type(t), "_ensure_wrapper", broken)
    with pytest.raises(RuntimeError):
        t.add_node("3", "sort_values", [])
    assert [(n.id, n.type) for n in t.spec.nodes] == [("3", "sort_values")]


def test_remove_input(ws, events):
    seen, listener = events
    t = Tarvello(SPEC.replace('id="2"', 'id="5" visibility="true"'), workspace_path=ws)
    t.external_inputs["5"] = pd.DataFrame()
    t.spec.nodes[0].input_ports[0].source_ref = 5
    t._get_catalog()
    t.subscribe(listener)
    t.remove_input(5)
    assert [i.id for i in t.spec.inputs] == ["1"] and [o.id for o in t.spec.outputs] == ["1"]
    assert t.spec.nodes[0].input_ports[0].source_ref == 5 and "5" in t.external_inputs
    assert t._catalog_instance is None
    t.remove_input(5)
    assert [i.id for i in t.spec.inputs] == ["1"] and seen == [("graph", {})] * 2


# ---- export --------------------------------------------------------------

def attrs(path, xpath):
    return [list(el.attrib.items()) for el in etree.parse(str(path)).getroot().iterfind(xpath)]


def test_export_attributes_in_order(tmp_path):
    t = orchestrator(
        [InputSpec(id=1, label=None, location=None, format=None, options={}),
         InputSpec(id="2", label="L", location="a.csv", format="CSV", visibility=True,
                   url="http://h/a.csv",
                   options={"sep": ",", "header": None, "flag": True, "n": 0, "label": "Opt"}),
         InputSpec(id="3", label="L", location="", format="CSV", url="", options={})],
        [NodeSpec(id="7", label=None, type="join",
                  input_ports=[InputPortSpec(name="dfs", source_ref=0),
                               InputPortSpec(name="how", value="", type=""),
                               InputPortSpec(name="on", value="k", type="STRING")],
                  output_ports=[OutputPortSpec(id=12, name="result", label=""),
                                OutputPortSpec(id=13, name="other", type="DATAFRAME",
                                               label=None, visibility=True),
                                OutputPortSpec(id=14, name="x", type="DATAFRAME", label="Big")])])
    out = tmp_path / "spec.xml"
    t.export_to_xml(out)
    root = etree.parse(str(out)).getroot()
    assert root.tag == "tarvello" and root.attrib == {"schemaVersion": TRANSFORMGRAPH_SCHEMA_VERSION}
    assert [c.tag for c in root] == ["inputs", "pipeline"]
    assert attrs(out, "inputs/input") == [
        [("id", "1"), ("label", ""), ("location", ""), ("format", ""), ("visibility", "false")],
        [("id", "2"), ("label", "Opt"), ("location", "a.csv"), ("format", "CSV"),
         ("visibility", "true"), ("url", "http://h/a.csv"), ("sep", ","), ("header", "None"),
         ("flag", "True"), ("n", "0")],
        [("id", "3"), ("label", "L"), ("location", ""), ("format", "CSV"), ("visibility", "false")]]
    assert attrs(out, "pipeline/node") == [[("id", "7"), ("label", ""), ("type", "join")]]
    assert [el.tag for el in root.find("pipeline/node")] == ["inputPort"] * 3 + ["outputPort"] * 3
    assert attrs(out, "pipeline/node/inputPort") == [
        [("name", "dfs"), ("sourceRef", "0")], [("name", "how"), ("value", "")],
        [("name", "on"), ("value", "k"), ("type", "STRING")]]
    assert attrs(out, "pipeline/node/outputPort") == [
        [("id", "12"), ("name", "result"), ("visibility", "false")],
        [("id", "13"), ("name", "other"), ("visibility", "true"), ("type", "DATAFRAME")],
        [("id", "14"), ("name", "x"), ("visibility", "false"), ("type", "DATAFRAME"),
         ("label", "Big")]]


def test_export_of_an_empty_specification(tmp_path):
    out = tmp_path / "empty.xml"
    orchestrator().export_to_xml(str(out))
    assert out.read_bytes() == (
        b"<?xml version='1.0' encoding='UTF-8'?>\n"
        b'<tarvello schemaVersion="' + TRANSFORMGRAPH_SCHEMA_VERSION.encode() + b'">\n'
        b"  <inputs/>\n  <pipeline/>\n</tarvello>\n")


def test_export_round_trip_and_no_side_effects(ws, events, tmp_path):
    seen, listener = events
    rich = SPEC.replace('format="PARQUET"', 'format="PARQUET" header="true" fieldSeparator=";" '
                        'skipLines="2" url="http://h/r" note="é &amp; &lt;x&gt;"')
    t = Tarvello(rich, workspace_path=ws)
    t.add_node("9", "join", [InputPortSpec(name="dfs", source_ref=4),
                             InputPortSpec(name="dfs", source_ref=2)])
    catalog, cache = t._get_catalog(), t._data_cache
    t._last_run_hash = "y" * 64
    state = (repr(t.spec), catalog_text(ws), registry_text(ws), t.external_inputs)
    t.subscribe(listener)
    first, second, third = tmp_path / "a.xml", tmp_path / "b.xml", tmp_path / "c.xml"
    t.export_to_xml(first)
    t.export_to_xml(second)
    assert first.read_bytes() == second.read_bytes()
    assert (repr(t.spec), catalog_text(ws), registry_text(ws), t.external_inputs) == state
    assert t._catalog_instance is catalog and t._data_cache is cache
    assert t._last_run_hash == "y" * 64 and seen == []

    again = orchestrator()
    again.spec = TarvelloSpecParser.parse(first)
    again.export_to_xml(third)
    assert third.read_bytes() == first.read_bytes()
    assert repr(again.spec.nodes[0]) == repr(t.spec.nodes[0])


def test_export_replaces_the_file_atomically(tmp_path):
    out = tmp_path / "tarvello.xml"
    out.write_bytes(b"previous")
    t = orchestrator([inp("1", options={"bad key": "x"})])
    with pytest.raises(ValueError):
        t.export_to_xml(out)
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tarvello.xml"]

    target = tmp_path / "elsewhere.xml"
    target.write_bytes(b"kept")
    link = tmp_path / "link.xml"
    link.symlink_to(target)
    orchestrator([inp("1")]).export_to_xml(link)
    assert not link.is_symlink() and target.read_bytes() == b"kept"
    assert TarvelloSpecParser.parse(link).inputs[0].id == "1"

    with pytest.raises(OSError):
        orchestrator().export_to_xml(tmp_path / "missing" / "spec.xml")
    assert not (tmp_path / "missing").exists()
