"""Promotion of run outputs into inputs.  A real Kedro run writes the table
outputs once per module into a workspace that every test gets a copy of;
partitioned outputs are real Parquet files written with pandas into the
layout the generated catalog uses."""
import logging
import os
import shutil
import sys

import pandas as pd
import pytest

from tarvello.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, TarvelloSpec
from tarvello.tarvello import Tarvello

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")

SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Sales" location="sales.csv" format="CSV" visibility="true"/>
  </inputs>
  <pipeline>
    <node id="3" type="filter_greater_than" label="Large orders">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <inputPort name="value" value="100" type="FLOAT"/>
      <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
    </node>
    <node id="5" type="aggregate_sum" label="Totals">
      <inputPort name="df" sourceRef="4"/>
      <inputPort name="group_columns" value="region" type="COLUMN_NAME_OR_LIST"/>
      <outputPort id="6" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""

SALES = pd.DataFrame({"region": ["N", "N", "S", "E"], "amount": [50.0, 150.0, 250.0, 120.0]})
LOG = "tarvello.tarvello"


@pytest.fixture(autouse=True)
def _clean_interpreter():
    path = list(sys.path)
    yield
    sys.path[:] = path
    for name in [m for m in sys.modules if m.startswith("viz_wrapper")]:
        del sys.modules[name]


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    root = tmp_path_factory.mktemp("ran")
    SALES.to_csv(root / "sales.csv", index=False)
    (root / "tarvello.xml").write_text(SPEC)
    path = list(sys.path)
    with Tarvello(workspace_path=root) as t:
        assert t.run(lazy=False) == (True, "")
    sys.path[:] = path
    return root


@pytest.fixture
def ws(ran, tmp_path):
    root = tmp_path / "ws"
    shutil.copytree(ran, root, symlinks=True)
    return root


@pytest.fixture
def events():
    seen = []
    return seen, (lambda kind, payload: seen.append((kind, payload)))


def snapshot(root):
    return sorted((str(p.relative_to(root)), p.stat().st_size if p.is_file() else -1)
                  for p in root.rglob("*"))


def totals():
    large = SALES[SALES["amount"] > 100]
    return large.groupby("region", as_index=False)["amount"].sum()


def same_rows(got, want):
    got = got[list(want.columns)].sort_values("region").reset_index(drop=True)
    return got.equals(want.sort_values("region").reset_index(drop=True))


# ---- one table output -------------------------------------------------------

def test_promote_table_output(ws, events, caplog):
    seen, listener = events
    t = Tarvello(workspace_path=ws)
    t.subscribe(listener)
    name = t.spec.get_name(6)
    produced = t._data_dir / f"{name}.parquet"
    moved = t._inputs_dir / f"{name}.parquet"
    assert produced.exists()
    with caplog.at_level(logging.INFO, logger=LOG):
        assert t._promote_output(dataset_name=name) == "7"
    assert not produced.exists() and same_rows(pd.read_parquet(moved), totals())
    added = t.spec.inputs[-1]
    assert (added.id, added.label, added.format, added.visibility, added.location) == (
        "7", name, "PARQUET", True, str(moved.absolute()))
    assert os.path.isabs(added.location) and t.spec.outputs[-1].id == "7"
    assert seen == [("graph", {})] and t._catalog_instance is None
    assert f"Moved {name}.parquet to inputs folder" in caplog.messages

    # The input now holds the dataset name, so the port is renamed; a file
    # already in the inputs folder is taken where it lies.
    assert t.spec.get_name(6) != name
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOG):
        assert t.convert_dataset_into_input(6, None, str(moved), visibility=False,
                                            header="0") == "8"
    assert not [m for m in caplog.messages if m.startswith("Moved")]
    again = t.spec.inputs[-1]
    assert (again.location, again.visibility, again.options) == (
        str(moved.absolute()), False, {"header": "0"})
    assert [o.id for o in t.spec.outputs] == ["1", "7"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "Either output_port_id or dataset_name must be provided."),
    ({"output_port_id": 99}, ValueError, "Output port ID '99' not found in spec nodes."),
    ({"output_port_id": "1"}, ValueError, "Output port ID '1' not found in spec nodes."),
    ({"dataset_name": "{NAME}"}, ValueError, "Dataset '{NAME}' not found in spec outputs."),
    ({"output_port_id": 6, "format": "CSV"}, ValueError,
     "Could not auto-detect location for dataset '{name}'."),
    ({"output_port_id": 6, "format": "../parquet"}, ValueError,
     "Format '../parquet' is not a plain file extension."),
    ({"output_port_id": 6, "format": "par\0quet"}, ValueError, None),
    ({"output_port_id": 6, "format": ""}, ValueError, None),
    ({"output_port_id": 6, "label": "x"}, TypeError, None),
    ({"output_port_id": 6, "id": "x"}, TypeError, None),
    ({"output_port_id": 6, "location": "{produced}"}, ValueError,
     "File '{moved}' already exists in the inputs folder."),
    ({"output_port_id": 6, "location": ""}, ValueError, "Location '' is not a file."),
])
def test_refused_promotion_leaves_the_workspace_untouched(ws, events, kwargs, error, message):
    seen, listener = events
    t = Tarvello(workspace_path=ws)
    name = t.spec.get_name(6)
    places = {"name": name, "NAME": name.upper(),
              "produced": str(t._data_dir / f"{name}.parquet"),
              "moved": str(t._inputs_dir / f"{name}.parquet")}
    if "location" in kwargs:
        t._inputs_dir.mkdir(parents=True, exist_ok=True)
        pd.DataFrame({"other": [1]}).to_parquet(places["moved"])
    kwargs = {k: v.format(**places) if isinstance(v, str) and k != "format" else v
              for k, v in kwargs.items()}
    before, spec = snapshot(ws), repr(t.spec)
    t.subscribe(listener)
    with pytest.raises(error) as err:
        t._promote_output(**kwargs)
    if message:
        assert str(err.value) == message.format(**places)
    assert snapshot(ws) == before and repr(t.spec) == spec and seen == []


def test_a_same_named_file_in_the_inputs_folder_is_never_adopted(ws, caplog):
    # A file of the output's name that this run did not write (a user's, or
    # an earlier promotion's) lies in the inputs folder beside the run's table.
    t = Tarvello(workspace_path=ws)
    name = t.spec.get_name(6)
    produced, clash = t._data_dir / f"{name}.parquet", t._inputs_dir / f"{name}.parquet"
    t._inputs_dir.mkdir(exist_ok=True)
    unrelated = pd.DataFrame({"other": [1, 2]})
    unrelated.to_parquet(clash)
    spec = repr(t.spec)
    with pytest.raises(ValueError) as err:
        t._promote_output(output_port_id=6)
    assert str(err.value) == f"File '{clash}' already exists in the inputs folder."
    with caplog.at_level(logging.WARNING, logger=LOG):
        assert t.promote_leaves() == []
    assert f"Could not promote leaf '{name}' (ID: 6): no files found" in caplog.messages
    # Nothing is lost: no input points at the other file, the node stays, and
    # both tables are where they were.
    assert repr(t.spec) == spec
    assert same_rows(pd.read_parquet(produced), totals()) and pd.read_parquet(clash).equals(unrelated)

    clash.unlink()
    assert t._promote_output(output_port_id=6) == "7"
    assert not produced.exists() and same_rows(pd.read_parquet(clash), totals())


def test_promotion_without_a_workspace(tmp_path):
    t = Tarvello(SPEC)
    with pytest.raises(ValueError, match="Could not auto-detect location for dataset"):
        t._promote_output(6)
    assert t._find_output_file("anything", "parquet") is None
    assert t._promote_partitioned("6", t.spec.get_name(6)) == []
    given = tmp_path / "a" / ".." / "t.parquet"
    assert t._promote_output(6, location=str(given)) == "7"
    assert t.spec.inputs[-1].location == str(given)  # as given: nothing moved or resolved


def test_file_search_order_and_confinement(ws):
    t = Tarvello(workspace_path=ws)
    data, inputs = t._data_dir, t._inputs_dir
    inputs.mkdir(exist_ok=True)
    for place in (data / "x_partitioned", data / "y_partitioned", ws / "pipeline" / "z_partitioned"):
        place.mkdir()
    (data / "w_partitioned").write_text("a plain file")
    for path in (data / "y_partitioned" / "p.parquet", data / "both.parquet",
                 inputs / "both.parquet", ws / "pipeline" / "secret.parquet",
                 ws / "pipeline" / "z_partitioned" / "s.parquet"):
        path.write_bytes(b"x")
    os.symlink(ws / "pipeline" / "z_partitioned", data / "v_partitioned")
    assert t._find_output_file("both", "parquet") == inputs / "both.parquet"
    assert t._find_output_file("p", "parquet") == data / "y_partitioned" / "p.parquet"
    for name in ("../secret", "../../pipeline/secret", "s", "v_partitioned/s", "nothing", "a\0b"):
        assert t._find_output_file(name, "parquet") is None, name
    assert t._promote_partitioned("6", "../z") == [] and t._promote_partitioned("6", "v") == []
    assert (ws / "pipeline" / "z_partitioned" / "s.parquet").exists()


# ---- partitioned outputs -----------------------------------------------------

def partitioned_spec():
    ports = [InputPortSpec(name="df", source_ref=r) for r in (1, 2, 10, None)]
    return TarvelloSpec(
        inputs=[InputSpec(id="1", label="Book", location="book.xlsx", format="XLSX"),
                InputSpec(id="2", label="Lookup", location="lookup.csv", format="CSV",
                          visibility=True),
                InputSpec(id="10", label="Shared", location="shared.csv", format="CSV")],
        nodes=[NodeSpec(id="3", label="Tidy", type="tidy_excel_data", input_ports=ports,
                        output_ports=[OutputPortSpec(id=5, name="result", type="DICT")]),
               NodeSpec(id="4", label="Other", type="sort_values",
                        input_ports=[InputPortSpec(name="df", source_ref=10)],
                        output_ports=[OutputPortSpec(id=6, name="result")])])


def partitioned_workspace(tmp_path, files):
    t = Tarvello(workspace_path=tmp_path)
    t.spec = partitioned_spec()
    t._ensure_wrapper()
    folder = t._data_dir / f"{t.spec.get_name(5)}_partitioned"
    folder.mkdir(parents=True)
    for f in files:
        if f.endswith(".parquet"):
            pd.DataFrame({"part": [f]}).to_parquet(folder / f)
        else:
            (folder / f).write_text("notes")
    return t, folder


def test_partitioned_output_becomes_inputs(tmp_path, events, caplog):
    seen, listener = events
    t, folder = partitioned_workspace(tmp_path, ["a.parquet", "b.parquet"])
    order = [p.stem for p in folder.glob("*.parquet")]
    t.subscribe(listener)
    with caplog.at_level(logging.INFO, logger=LOG):
        promoted = t._promote_partitioned("5", t.spec.get_name(5))
    assert promoted == [("11", order[0]), ("12", order[1])]
    assert not folder.exists()
    assert [(i.id, i.label, i.format, i.visibility) for i in t.spec.inputs] == [
        ("2", "Lookup", "CSV", True), ("10", "Shared", "CSV", False),
        ("11", order[0], "PARQUET", True), ("12", order[1], "PARQUET", True)]
    for i in t.spec.inputs[2:]:
        assert i.location == str((t._inputs_dir / f"{i.label}.parquet").absolute())
        assert pd.read_parquet(i.location)["part"].tolist() == [f"{i.label}.parquet"]
    assert seen == [("graph", {})] * 3  # two additions, one orphan removal
    assert f"Promoted partitioned output '{order[0]}' (ID: 11) as input" in caplog.messages
    assert "Removed orphaned source input 'Book' (ID: 1)" in caplog.messages


def test_partitioned_skips_known_and_clashing_files(tmp_path, caplog):
    t, folder = partitioned_workspace(tmp_path, ["a.parquet", "b.parquet", "c.parquet", "n.txt"])
    t.spec.inputs.append(InputSpec(id="20", label="A", location="/elsewhere/a.parquet",
                                   format="PARQUET"))
    t._inputs_dir.mkdir(parents=True, exist_ok=True)
    (t._inputs_dir / "b.parquet").write_bytes(b"another file")
    with caplog.at_level(logging.INFO, logger=LOG):
        assert t._promote_partitioned("5", t.spec.get_name(5)) == [("21", "c")]
    assert sorted(p.name for p in folder.iterdir()) == ["a.parquet", "b.parquet", "n.txt"]
    assert (t._inputs_dir / "b.parquet").read_bytes() == b"another file"
    assert any("b.parquet" in m and "left in place" in m for m in caplog.messages)

    inputs = repr(t.spec.inputs)
    assert t._promote_partitioned("5", t.spec.get_name(5)) == []  # everything left is skipped
    assert repr(t.spec.inputs) == inputs and folder.exists()
    assert t._promote_partitioned("5", "missing") == []


def test_orphans_and_spreadsheets(tmp_path, events, caplog):
    seen, listener = events
    (tmp_path / "book.xlsx").write_bytes(b"kept on disk")
    n = NodeSpec(id="N", label="N", type="t", output_ports=[],
                 input_ports=[InputPortSpec(name="df", source_ref=r) for r in (1, 2, 3, 5, None)])
    m = NodeSpec(id="M", label="M", type="t", output_ports=[],
                 input_ports=[InputPortSpec(name="df", source_ref=3)])
    t = Tarvello()
    t.spec = TarvelloSpec(inputs=[
        InputSpec(id="1", label="One", location="", format="CSV"),
        InputSpec(id="2", label="Two", location="", format="xlsx", visibility=True),
        InputSpec(id="3", label="Three", location=str(tmp_path / "book.xlsx"), format="XLSM"),
        InputSpec(id="4", label="Four", location="", format="PARQUET")], nodes=[n, m])
    t.subscribe(listener)
    with caplog.at_level(logging.INFO, logger=LOG):
        t._remove_orphaned_sources(n)
        assert [i.id for i in t.spec.inputs] == ["2", "3", "4"]
        t._remove_non_processable_inputs()
    assert [i.id for i in t.spec.inputs] == ["4"] and len(seen) == 3
    assert [r.getMessage() for r in caplog.records if r.name == LOG] == [
        "Removed orphaned source input 'One' (ID: 1)",
        "Removed non-processable input 'Two' (format=xlsx, ID: 2)",
        "Removed non-processable input 'Three' (format=XLSM, ID: 3)"]
    assert (tmp_path / "book.xlsx").read_bytes() == b"kept on disk"
    t._remove_non_processable_inputs()
    assert len(seen) == 3


# ---- leaves --------------------------------------------------------------

def test_promote_leaves_then_run_the_edited_specification(ws, caplog):
    t = Tarvello(workspace_path=ws)
    name = t.spec.get_name(6)
    pd.DataFrame({"a": [1]}).to_excel(ws / "book.xlsx", index=False)
    t.add_input("20", str(ws / "book.xlsx"), "XLSX")
    t.add_node("9", "filter_greater_than", [InputPortSpec(name="df", source_ref=4),
                                            InputPortSpec(name="column", value="amount"),
                                            InputPortSpec(name="value", value="200")])
    late = t.get_leaves()[-1]
    with caplog.at_level(logging.INFO, logger=LOG):
        promoted = t.promote_leaves()
    assert promoted == [("6", name)]
    assert f"Could not promote leaf '{late[1]}' (ID: {late[0]}): no files found" in caplog.messages
    assert "Removed transformation node ID: 5" in caplog.messages
    assert [n.id for n in t.spec.nodes] == ["3", "9"]
    assert [(i.id, i.format) for i in t.spec.inputs] == [("1", "CSV"), ("22", "PARQUET")]
    assert (ws / "book.xlsx").exists()

    t.export_to_xml(ws / "tarvello.xml")
    assert t.run() == (True, "")
    assert same_rows(t.get_dataset("22"), totals())
    assert t.get_dataset(late[0])["amount"].tolist() == [250.0]


def test_promote_leaves_keeps_nodes_that_still_feed_others(tmp_path, caplog):
    t = Tarvello(workspace_path=tmp_path)
    t.spec = TarvelloSpec(
        inputs=[InputSpec(id="1", label="Sheet", location="s.xlsx", format="XLS")],
        nodes=[NodeSpec(id="3", label="Two ports", type="sort_values", input_ports=[],
                        output_ports=[OutputPortSpec(id=4, name="a"), OutputPortSpec(id=5, name="b")]),
               NodeSpec(id="6", label="Later", type="sort_values",
                        input_ports=[InputPortSpec(name="df", source_ref=5)],
                        output_ports=[OutputPortSpec(id=7, name="result")]),
               NodeSpec(id="8", label="Done", type="sort_values", input_ports=[],
                        output_ports=[OutputPortSpec(id=9, name="result")])])
    t._ensure_wrapper()
    t._data_dir.mkdir(parents=True, exist_ok=True)
    for port in (4, 9):
        pd.DataFrame({"x": [port]}).to_parquet(t._data_dir / f"{t.spec.get_name(port)}.parquet")
    with caplog.at_level(logging.INFO, logger=LOG):
        promoted = t.promote_leaves()
    assert [p[0] for p in promoted] == ["4", "9"]
    # Node 3 had every leaf promoted, but node 6 (kept: no file) still reads its port 5.
    assert [n.id for n in t.spec.nodes] == ["3", "6"]
    assert "Kept transformation node ID: 3: its outputs feed remaining nodes" in caplog.messages
    assert [i.format for i in t.spec.inputs] == ["PARQUET", "PARQUET"]

    again = Tarvello(workspace_path=tmp_path / "other")
    again.spec = TarvelloSpec(inputs=[InputSpec(id="1", label="S", location="", format="ODS")],
                              nodes=[NodeSpec(id="3", label="x", type="sort_values")])
    assert again.promote_leaves(False) == [] and len(again.spec.inputs) == 1
