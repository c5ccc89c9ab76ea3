"""One node plan behind both pipelines: the in-memory pipeline of the builder
and the generated project's pipeline registry, run by a Kedro session."""
import logging
import sys

import pandas as pd
import pytest
from kedro.framework.session import KedroSession
from kedro.framework.startup import bootstrap_project
from kedro.runner import SequentialRunner

import tarvello.builder as builder
import tarvello.portlist as portlist
from tarvello.hooks import MetadataStatsHook
from tarvello.library import TRANSFORM_REGISTRY
from tarvello.parser import InputPortSpec, NodeSpec, OutputPortSpec, TarvelloSpec, TarvelloSpecParser
from tarvello.wrapper import ManagedProjectBuilder

# Two outputs of one node, a port with two connections, a repeated label, a
# typed static value, an in-memory scalar output, a node without output
# ports and a node that is not an operation.
SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Orders" location="orders.csv" format="CSV"/>
    <input id="2" label="Customers" location="customers.parquet" format="PARQUET"/>
  </inputs>
  <pipeline>
    <node id="3" type="filter_greater_than" label="Big orders">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="STRING"/>
      <inputPort name="value" value="100"/>
      <inputPort name="return_mask" value="yes" type="BOOLEAN"/>
      <outputPort id="4" name="result" type="DATAFRAME"/>
      <outputPort id="5" name="mask"/>
    </node>
    <node id="6" type="join" label="Orders">
      <inputPort name="dfs" sourceRef="4"/>
      <inputPort name="dfs" sourceRef="2"/>
      <inputPort name="on" value="customer"/>
      <outputPort id="7" name="result" label="Enriched" type="DATAFRAME"/>
    </node>
    <node id="8" type="aggregate_sum" label="Orders">
      <inputPort name="df" sourceRef="7"/>
      <inputPort name="group_columns" value="city"/>
      <outputPort id="9" name="result" type="DATAFRAME"/>
    </node>
    <node id="10" type="count_rows" label="">
      <inputPort name="df" sourceRef="7"/>
      <outputPort id="11" name="result" type="INTEGER"/>
    </node>
    <node id="12" type="aggregate_count" label="Per customer">
      <inputPort name="df" sourceRef="4"/>
      <inputPort name="group_columns" value="customer"/>
    </node>
    <node id="13" type="no_such_operation" label="Ignored">
      <inputPort name="df" sourceRef="1"/>
      <outputPort id="14" name="result"/>
    </node>
  </pipeline>
</tarvello>"""

ORDERS = pd.DataFrame({"order": [1, 2, 3, 4], "customer": ["a", "b", "a", "c"],
                       "amount": [50.0, 150.0, 250.0, 300.0]})
CUSTOMERS = pd.DataFrame({"customer": ["a", "b"], "city": ["Lyon", "Oslo"]})


def bare(name):
    return MetadataStatsHook._strip_catalog_suffix(name)


def shape(pipeline):
    """Each node by name: keyword arguments, wiring and outputs, catalog suffixes cut off."""
    out = {}
    for n in pipeline.nodes:
        wiring = n._inputs if isinstance(n._inputs, dict) else {"": n._inputs}
        out[n.name] = {
            "kwargs": getattr(n.func, "keywords", {}),
            "inputs": {bare(k): bare(v) for k, v in wiring.items()},
            "outputs": sorted(bare(o) for o in n.outputs),
        }
    return out


@pytest.fixture
def project(tmp_path, monkeypatch):
    ORDERS.to_csv(tmp_path / "orders.csv", index=False)
    CUSTOMERS.to_parquet(tmp_path / "customers.parquet")
    spec = TarvelloSpecParser.parse(SPEC)
    ManagedProjectBuilder(tmp_path).build(spec, TRANSFORM_REGISTRY, include_viz_hooks=False)
    monkeypatch.chdir(tmp_path / "pipeline")
    yield spec, tmp_path / "pipeline"
    for name in [m for m in sys.modules if m.startswith("viz_wrapper")]:
        del sys.modules[name]
    sys.path[:] = [p for p in sys.path if not p.startswith(str(tmp_path))]


def test_builder_and_generated_project_make_the_same_nodes(project):
    spec, root = project
    in_memory, labels = builder.build_pipeline_from_spec(spec)

    bootstrap_project(root)
    from kedro.framework.project import pipelines
    generated = pipelines["__default__"]
    with KedroSession.create(project_path=root, env="local") as session:
        session.run(runner=SequentialRunner())

    expected = {
        "Big_orders": {"kwargs": {"column": "amount", "value": 100.0, "return_mask": True},
                       "inputs": {"df": "orders"}, "outputs": ["big_orders_mask", "big_orders_out"]},
        "Orders": {"kwargs": {"on": ["customer"]},
                   "inputs": {"big_orders_out": "big_orders_out", "customers": "customers"},
                   "outputs": ["enriched"]},
        "Orders_8": {"kwargs": {"group_columns": ["city"]}, "inputs": {"df": "enriched"},
                     "outputs": ["orders_out"]},
        "count_rows": {"kwargs": {}, "inputs": {"df": "enriched"}, "outputs": ["count_rows_out"]},
        "Per_customer": {"kwargs": {"group_columns": ["customer"]}, "inputs": {"df": "big_orders_out"},
                         "outputs": ["per_customer_out"]},
    }
    assert shape(in_memory) == shape(generated) == expected
    assert sorted(n.name for n in in_memory.nodes) == sorted(n.name for n in generated.nodes)
    assert labels == {"Big_orders": "Big orders", "Orders": "Orders", "Orders_8": "Orders",
                      "count_rows": "count_rows", "Per_customer": "Per customer"}

    # Both pipelines compute the same tables.
    data = {"orders": ORDERS, "customers": CUSTOMERS}
    for n in in_memory.nodes:  # in dependency order
        data.update(n.run({name: data[name] for name in n.inputs}))
    for name in ("big_orders_out", "enriched", "orders_out"):
        stored = pd.read_parquet(root / "data" / f"{name}.parquet")
        pd.testing.assert_frame_equal(stored.reset_index(drop=True), data[name].reset_index(drop=True))


def test_generated_names_carry_the_catalog_suffixes():
    spec = TarvelloSpecParser.parse(SPEC)
    plans = {p.name: p for p in builder._plan_nodes(spec, TRANSFORM_REGISTRY, catalog_names=True)}
    assert plans["Big_orders"].outputs == {"result": "big_orders_out#parquet", "mask": "big_orders_mask#parquet"}
    assert plans["Orders"].inputs == {"big_orders_out#parquet": "big_orders_out#parquet", "customers": "customers"}
    assert plans["count_rows"].outputs == "count_rows_out"
    assert plans["Per_customer"].outputs == "per_customer_out"
    assert [p.node.id for p in plans.values()] == ["3", "6", "8", "10", "12"]


def test_the_catalogue_is_read_once_and_its_absence_warned_about(tmp_path, caplog, monkeypatch):
    reads = []

    def unreadable():
        reads.append(1)
        raise OSError("catalogue unreadable")

    spec = TarvelloSpec(nodes=[NodeSpec(str(k), "", "filter_greater_than",
                                        [InputPortSpec("value", "7"), InputPortSpec("n", "7", type="INTEGER")],
                                        [OutputPortSpec(10 + k, "result")]) for k in range(3)])
    with caplog.at_level(logging.WARNING):
        plans = builder._plan_nodes(spec, TRANSFORM_REGISTRY, unreadable)
    assert reads == [1]
    assert [p.kwargs for p in plans] == [{"value": "7", "n": 7}] * 3
    assert [(r.name, "catalogue unreadable" in r.getMessage()) for r in caplog.records] == [
        ("tarvello.builder", True)]

    # The project generator reads it through the same plan, and warns the same way.
    caplog.clear()
    monkeypatch.setattr(portlist, "load_function_catalogue_from_xsd", unreadable)
    with caplog.at_level(logging.WARNING):
        generator = ManagedProjectBuilder(tmp_path)
        generator._ensure_directories()
        generator._generate_pipeline_registry(spec, TRANSFORM_REGISTRY)
    assert reads == [1, 1]
    assert [r.name for r in caplog.records] == ["tarvello.builder"]


def test_an_unknown_operation_is_left_out_of_a_run_with_a_warning(tmp_path, caplog):
    ports = [InputPortSpec(name="df", source_ref=9), InputPortSpec("column", "amount"), InputPortSpec("value", "7")]
    spec = TarvelloSpec(nodes=[NodeSpec("1", "Big", "filter_greater_than", ports, [OutputPortSpec(2, "result")]),
                               NodeSpec("3", "Typo", "filter_greter_than", ports, [OutputPortSpec(4, "result")])])
    expected = [("tarvello.builder", logging.WARNING, "Node '3' (label 'Typo') has the type 'filter_greter_than', "
                 "which is no registered operation; it is left out")]
    pipeline, labels = builder.build_pipeline_from_spec(spec)
    assert [n.name for n in pipeline.nodes] == ["Big"]
    generator = ManagedProjectBuilder(tmp_path)
    generator._ensure_directories()
    with caplog.at_level(logging.WARNING):
        generator._generate_pipeline_registry(spec, TRANSFORM_REGISTRY)
    assert caplog.record_tuples == expected
    registry = tmp_path / "pipeline" / "src" / "viz_wrapper" / "pipeline_registry.py"
    assert "filter_greter_than" not in registry.read_text()
