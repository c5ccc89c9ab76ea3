"""Whole pipelines run through the orchestrator: a real Kedro session with
the sequential runner on the generated project, real input files in a
temporary workspace, the run hooks and the events."""
import logging
import os
import sys

import pandas as pd
import pytest

from tarvello.tarvello import Tarvello

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")

SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Sales" location="sales.csv" format="CSV" visibility="true"/>
    <input id="2" label="Regions" location="regions.parquet" format="PARQUET"/>
  </inputs>
  <pipeline>
    <node id="3" type="filter_greater_than" label="Large orders">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <inputPort name="value" value="100" type="FLOAT"/>
      <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
    </node>
    <node id="5" type="join" label="With managers">
      <inputPort name="dfs" sourceRef="4,2"/>
      <inputPort name="on" value="region" type="COLUMN_NAME_OR_LIST"/>
      <inputPort name="how" value="inner" type="STRING"/>
      <outputPort id="6" name="result" type="DATAFRAME" visibility="true"/>
    </node>
    <node id="7" type="aggregate_sum" label="Totals">
      <inputPort name="df" sourceRef="6"/>
      <inputPort name="group_columns" value="manager" type="COLUMN_NAME_OR_LIST"/>
      <outputPort id="8" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""

SALES = pd.DataFrame({"region": ["N", "N", "S", "E", "E", "W"],
                      "amount": [50.0, 150.0, 250.0, 120.0, 80.0, 300.0]})
REGIONS = pd.DataFrame({"region": ["N", "S", "E"], "manager": ["Ana", "Bo", "Ana"]})


@pytest.fixture(autouse=True)
def _clean_interpreter():
    path = list(sys.path)
    yield
    sys.path[:] = path
    for name in [m for m in sys.modules if m.startswith("viz_wrapper")]:
        del sys.modules[name]


@pytest.fixture
def ws(tmp_path):
    SALES.to_csv(tmp_path / "sales.csv", index=False)
    REGIONS.to_parquet(tmp_path / "regions.parquet")
    (tmp_path / "tarvello.xml").write_text(SPEC)
    return tmp_path


@pytest.fixture
def events():
    seen = []
    return seen, (lambda kind, payload: seen.append((kind, payload)))


def expected_tables():
    large = SALES[SALES["amount"] > 100]
    joined = large.merge(REGIONS, on="region", how="inner")
    totals = joined.groupby("manager", as_index=False)["amount"].sum()
    return large, joined, totals


def same_rows(got, want, by):
    cols = list(want.columns)
    return (got[cols].sort_values(by).reset_index(drop=True)
            .equals(want.sort_values(by).reset_index(drop=True)))


def test_run_reads_back_tables_statistics_and_skips_when_unchanged(ws, events):
    seen, listener = events
    here = os.getcwd()
    t = Tarvello(workspace_path=ws, kedro_viz=False)
    t.subscribe(listener)
    assert t.run() == (True, "")
    assert seen == [("status", {"status": "running"}), ("graph_update", {}),
                    ("status", {"status": "completed"})]
    assert os.getcwd() == here and t._last_run_hash == t._get_project_hash()

    large, joined, totals = expected_tables()
    assert same_rows(t.get_dataset("4"), large, ["region", "amount"])
    assert same_rows(t.get_dataset(6), joined, ["region", "amount"])
    assert same_rows(t.get_dataset("8"), totals, ["manager"])
    assert t.get_dataset("sales").equals(SALES)
    names = t.list_data()
    assert {"sales", "regions"} <= set(names) and len(names) == len(set(names))
    for name in names:
        t.get_dataset(name)

    stats = {s["name"]: s for s in t.get_datasets_metadata()}
    name_of = t.spec.get_name
    assert {"sales", "regions", name_of(4), name_of(6), name_of(8)} <= set(stats)
    assert stats["sales"]["rows"] == "6" and stats[name_of(8)]["rows"] == "2"
    amount = {f["name"]: f for f in stats[name_of(4)]["fields"]}["amount"]
    assert (amount["field_min"], amount["field_max"]) == ("120.0", "300.0")

    # Nothing changed: the lazy run is skipped and the project is not rewritten.
    catalog = ws / "pipeline" / "conf" / "base" / "catalog.yml"
    written = catalog.stat().st_mtime_ns
    cached = t.get_dataset("8")
    seen.clear()
    assert t.run() == (True, "") and seen == [("status", {"status": "completed"})]
    assert catalog.stat().st_mtime_ns == written and t.get_dataset("8") is cached

    # A touched input file runs again; the new run's data is read afterwards.
    more = pd.concat([SALES, pd.DataFrame({"region": ["S"], "amount": [1000.0]})])
    more.to_csv(ws / "sales.csv", index=False)
    st = os.stat(ws / "sales.csv")
    os.utime(ws / "sales.csv", ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert t.run() == (True, "")
    assert t.get_dataset("8").set_index("manager")["amount"]["Bo"] == 1250.0

    # An edited saved specification runs again too.
    (ws / "tarvello.xml").write_text(SPEC.replace('value="100"', 'value="200"'))
    t.load(ws / "tarvello.xml")
    seen.clear()
    assert t.run() == (True, "") and len(seen) == 3
    assert t.get_dataset("4")["amount"].min() > 200


def test_failing_node_reports_false_and_keeps_the_state(ws, events, caplog):
    seen, listener = events
    here = os.getcwd()
    t = Tarvello(workspace_path=ws, kedro_viz=False)
    assert t.run() == (True, "")
    good = t.get_dataset("4")
    t.spec.nodes[0].input_ports[1].value = "no_such_column"
    t._last_run_hash = None  # as every edit of the specification does
    t.subscribe(listener)
    with caplog.at_level(logging.ERROR, "tarvello.tarvello"):
        ok, message = t.run()
    assert ok is False and "no_such_column" in message
    assert seen == [("status", {"status": "running"}), ("status", {"error": message})]
    assert f"Kedro Run failed: {message}" in caplog.messages
    assert os.getcwd() == here
    assert t._last_run_hash is None
    assert t.get_dataset("4") is good
    seen.clear()
    t.run()  # the failed run recorded nothing, so a lazy run executes again
    assert seen[0] == ("status", {"status": "running"})


MEMORY_SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Orders" location="" format="memory"/>
    <input id="2" label="Records" location="" format="MEMORY"/>
    <input id="3" label="Staged" location="%s" format="PARQUET"/>
  </inputs>
  <pipeline>
    <node id="4" type="filter_greater_than" label="Big">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <inputPort name="value" value="100" type="FLOAT"/>
      <outputPort id="5" name="result" type="DATAFRAME" visibility="true"/>
    </node>
    <node id="6" type="flatten_json" label="Flat">
      <inputPort name="data" sourceRef="2"/>
      <outputPort id="7" name="result" type="DATAFRAME" visibility="true"/>
    </node>
    <node id="8" type="get_top_n" label="Top">
      <inputPort name="df" sourceRef="3"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <inputPort name="n" value="1" type="INTEGER"/>
      <outputPort id="9" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""


@pytest.mark.parametrize("staged_location", ["3.parquet", "absolute"])
def test_in_memory_inputs_are_injected_or_staged(tmp_path, staged_location):
    orders = pd.DataFrame({"amount": [50.0, 150.0, 250.0]})
    records = [{"id": 1, "tags": {"a": "x"}}, {"id": 2, "tags": {"a": "y"}}]
    inputs_dir = tmp_path / "pipeline" / "data" / "inputs"
    location = str(inputs_dir / "3.parquet") if staged_location == "absolute" else staged_location
    data = {"1": orders, "2": records, 3: SALES}
    t = Tarvello(MEMORY_SPEC % location, data, tmp_path, kedro_viz=False)
    assert t.run() == (True, "")  # the first run already reads the staged file
    assert sorted(p.name for p in inputs_dir.iterdir()) == ["3.parquet"]
    assert t.get_dataset("5")["amount"].tolist() == [150.0, 250.0]
    flat = t.get_dataset("7")
    assert flat["id"].tolist() == [1, 2] and len(flat.columns) == 2
    assert t.get_dataset("9")["amount"].tolist() == [300.0]
    # The cache holds the in-memory inputs themselves under their dataset names.
    assert t._data_cache[t.spec.get_name("1")] is orders
    assert t._data_cache[t.spec.get_name("2")] is records


def test_failure_before_the_session_reports_an_error_status(ws, events):
    seen, listener = events
    t = Tarvello(workspace_path=ws, external_inputs={"x": {"bad": object()}})
    t.subscribe(listener)
    with pytest.raises(TypeError) as failure:
        t.run()
    assert seen == [("status", {"status": "running"}), ("status", {"error": str(failure.value)})]
    assert t._last_run_hash is None


def test_edit_after_run_reads_the_regenerated_project(ws):
    t = Tarvello(workspace_path=ws, kedro_viz=False)
    assert t.run() == (True, "")
    assert t.get_dataset("4")["amount"].min() == 120.0
    t.load(SPEC.replace('value="100"', 'value="140"'))
    assert t._catalog_instance is None and t._data_cache == {}
    assert t.run() == (True, "")
    assert t.get_dataset("4")["amount"].min() == 150.0


LITERAL_SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Parameters" location="${globals:nope,sales.csv}" format="CSV"
           na_values="${nope}" visibility="true"/>
  </inputs>
  <pipeline>
    <node id="3" type="filter_greater_than" label="Large orders">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <inputPort name="value" value="100" type="FLOAT"/>
      <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""


def test_specification_text_is_data_and_a_relative_workspace_runs(tmp_path, monkeypatch):
    # A location and an option that look like configuration syntax, an input
    # labelled like Kedro's parameters, and a workspace given relatively.
    ws = tmp_path / "ws"
    ws.mkdir()
    sales = SALES.assign(note=["a", "${nope}", "b", "c", "d", "e"])
    sales.to_csv(ws / "${globals:nope,sales.csv}", index=False)
    (ws / "tarvello.xml").write_text(LITERAL_SPEC)
    monkeypatch.chdir(tmp_path)
    t = Tarvello(workspace_path="ws", kedro_viz=False)
    assert t.run() == (True, "")
    assert str(t.workspace_path) == "ws"
    assert t.spec.get_name("1") == "parameters_1"
    large = t.get_dataset("4").reset_index(drop=True)
    assert large["amount"].tolist() == [150.0, 250.0, 120.0, 300.0]
    assert large["note"].isna().tolist() == [True, False, False, False]
    assert t.get_dataset("parameters_1")["note"].isna().sum() == 1


def test_the_example_runs_in_a_relative_directory(tmp_path):
    import subprocess
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, os.path.join(root, "examples", "sales", "run.py"), "relative_dir"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert (tmp_path / "relative_dir" / "pipeline").is_dir()


# ---- where the data lies ------------------------------------------------------

ONE_INPUT = ('<tarvello><inputs><input id="1" label="Sales" location="sales.csv" format="CSV"/>'
             '</inputs></tarvello>')


@pytest.mark.parametrize("content, complaint, cause", [
    (b"region,amount\nN,1\nS,2,3\nE,4\n", "Error tokenizing data", pd.errors.ParserError),
    (b"region,amount\n" + bytes(range(128, 256)) * 4 + b"\n", "codec can't decode", UnicodeDecodeError),
], ids=["ragged", "binary"])
def test_an_unreadable_input_reports_the_readers_own_error(tmp_path, caplog, content, complaint, cause):
    (tmp_path / "sales.csv").write_bytes(content)
    t = Tarvello(ONE_INPUT, workspace_path=tmp_path)
    with caplog.at_level(logging.WARNING, "tarvello.tarvello"):
        assert t.run() == (True, "")  # no nodes: the statistics of the inputs
    warnings = [m for m in caplog.messages if m.startswith("Could not extract stats for input 'sales': ")]
    assert len(warnings) == 1 and complaint in warnings[0] and "sales.json" not in warnings[0]
    caplog.clear()
    with caplog.at_level(logging.INFO, "tarvello.tarvello"), pytest.raises(Exception) as err:
        t.get_dataset("1")
    causes = [err.value]
    while causes[-1].__cause__ is not None:
        causes.append(causes[-1].__cause__)
    assert complaint in str(err.value) and isinstance(causes[-1], cause)
    assert caplog.messages[-1] == f"Failed to load dataset sales: {err.value}"
    assert (tmp_path / "sales.csv").read_bytes() == content


SCALAR_SPEC = """<tarvello>
  <inputs><input id="1" label="Sales" location="sales.csv" format="CSV"/></inputs>
  <pipeline>
    <node id="2" type="count_rows" label="Orders">
      <inputPort name="df" sourceRef="1"/>
      <outputPort id="3" name="result" type="DATAFRAME" visibility="true"/>
    </node>
    <node id="4" type="calculate_max" label="Largest">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="COLUMN_NAME"/>
      <outputPort id="5" name="result" type="DATAFRAME"/>
    </node>
  </pipeline>
</tarvello>"""


def test_scalar_results_run_with_their_catalogued_ports(tmp_path):
    SALES.to_csv(tmp_path / "sales.csv", index=False)
    t = Tarvello(SCALAR_SPEC, workspace_path=tmp_path, kedro_viz=False)
    assert t.run() == (True, "")
    assert t.get_dataset("3") == len(SALES) and t.get_dataset("5") == SALES["amount"].max()
    stored = sorted(p.name for p in t._data_dir.glob("*.json"))
    assert stored == sorted(f"{t.spec.get_name(k)}.json" for k in (3, 5))


COSTS_SPEC = """<tarvello>
  <inputs><input id="1" label="Travel" location="travel.csv" format="CSV"/></inputs>
  <pipeline>
    <node id="2" type="aggregate_sum" label="Totals">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="group_columns" value="minister" type="COLUMN_NAME_OR_LIST"/>
      <outputPort id="3" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""


def test_a_run_sums_amounts_written_with_thousands_marks(tmp_path):
    # The largest costs carry a thousands mark; the loaded table is retyped
    # by the run, and none of them may go missing from the sums.
    plain = [74.42, 12.5, 310.0, 88.1, 19.99, 7.25, 41.0, 3.6, 9.15, 60.0]
    costs = pd.DataFrame({"minister": ["A", "B"] * 6,
                          "cost": [f"{v:.2f}" for v in plain] + ["1,254.15", "4,158.75"]})
    costs.to_csv(tmp_path / "travel.csv", index=False)
    t = Tarvello(COSTS_SPEC, workspace_path=tmp_path, kedro_viz=False)
    assert t.run() == (True, "")
    totals = t.get_dataset("3").set_index("minister")["cost"]
    values = plain + [1254.15, 4158.75]
    assert totals.to_dict() == pytest.approx({"A": sum(values[0::2]), "B": sum(values[1::2])})


def _extremes_spec(columns):
    nodes, port = [], 10
    for op, column in [("count_rows", None)] + [(op, c) for c in columns for op in ("calculate_min", "calculate_max")]:
        param = f'<inputPort name="column" value="{column}" type="COLUMN_NAME"/>' if column else ""
        nodes.append(f'<node id="{port}" type="{op}"><inputPort name="df" sourceRef="1"/>{param}'
                     f'<outputPort id="{port + 1}" name="result" type="DATAFRAME"/></node>')
        port += 2
    return ('<tarvello><inputs><input id="1" location="table.parquet" format="PARQUET"/></inputs>'
            f'<pipeline>{"".join(nodes)}</pipeline></tarvello>')


def test_scalar_results_of_integer_float_and_date_columns_are_stored_as_plain_json(tmp_path):
    import json

    import numpy as np

    from tarvello.library import calculate_max, calculate_min

    table = pd.DataFrame({"n": np.array([4, -2, 9], dtype="int64"), "x": [0.5, 2.25, -1.0],
                          "day": pd.to_datetime(["2024-03-01 00:00", "2023-12-31 06:30", "2024-02-29 00:00"])})
    table.to_parquet(tmp_path / "table.parquet")
    t = Tarvello(_extremes_spec(["n", "x", "day"]), workspace_path=tmp_path, kedro_viz=False)
    assert t.run() == (True, "")
    expected = {11: 3, 13: -2, 15: 9, 17: -1.0, 19: 2.25,
                21: "2023-12-31T06:30:00", 23: "2024-03-01T00:00:00"}
    for port, value in expected.items():
        stored = json.loads((t._data_dir / f"{t.spec.get_name(port)}.json").read_text())
        got = t.get_dataset(str(port))
        assert stored == got == value and type(got) is type(value), port
    # In memory the operations still hand out numpy and pandas values.
    assert isinstance(calculate_min(table, column="n"), np.integer)
    assert isinstance(calculate_max(table, column="day"), pd.Timestamp)


def test_a_result_that_cannot_be_stored_fails_the_run_without_a_file(tmp_path):
    pd.DataFrame({"wait": pd.to_timedelta(["1h", "2h"])}).to_parquet(tmp_path / "table.parquet")
    t = Tarvello(_extremes_spec(["wait"]), workspace_path=tmp_path, kedro_viz=False)
    ok, message = t.run()
    assert not ok and "Object of type Timedelta is not JSON serializable" in message
    assert not any((t._data_dir / f"{t.spec.get_name(port)}.json").exists() for port in (13, 15))
