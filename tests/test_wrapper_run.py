"""The generated project run for real: Kedro bootstraps it, imports its
pipeline registry and catalog, and a session writes the output file."""
import os
import sys

import pandas as pd
import pytest
import yaml
from kedro.framework.session import KedroSession
from kedro.framework.startup import bootstrap_project
from kedro.io import DataCatalog
from kedro.runner import SequentialRunner

from tarvello.library import TRANSFORM_REGISTRY
from tarvello.parser import TarvelloSpecParser
from tarvello.wrapper import ManagedProjectBuilder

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
      <outputPort id="4" name="result" type="DATAFRAME"/>
    </node>
    <node id="5" type="join" label="Orders with customers">
      <inputPort name="dfs" sourceRef="4"/>
      <inputPort name="dfs" sourceRef="2"/>
      <inputPort name="on" value="customer"/>
      <inputPort name="how" value="inner"/>
      <outputPort id="6" name="result" label="Enriched" type="DATAFRAME"/>
    </node>
  </pipeline>
</tarvello>"""


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.setenv("KEDRO_DISABLE_TELEMETRY", "true")
    monkeypatch.setenv("DO_NOT_TRACK", "1")
    pd.DataFrame({"order": [1, 2, 3, 4], "customer": ["a", "b", "a", "c"],
                  "amount": [50.0, 150.0, 250.0, 300.0]}).to_csv(tmp_path / "orders.csv", index=False)
    pd.DataFrame({"customer": ["a", "b"], "city": ["Lyon", "Oslo"]}).to_parquet(tmp_path / "customers.parquet")
    spec = TarvelloSpecParser.parse(SPEC)
    ManagedProjectBuilder(tmp_path).build(spec, TRANSFORM_REGISTRY, include_viz_hooks=False)
    wrapper = tmp_path / "pipeline"
    monkeypatch.chdir(wrapper)
    yield wrapper
    for name in [m for m in sys.modules if m.startswith("viz_wrapper")]:
        del sys.modules[name]
    sys.path[:] = [p for p in sys.path if not p.startswith(str(tmp_path))]


def test_kedro_session_runs_the_generated_project(project):
    metadata = bootstrap_project(project)
    assert metadata.package_name == "viz_wrapper"

    from viz_wrapper.pipeline_registry import register_pipelines
    pipeline = register_pipelines()["__default__"]
    assert [n.name for n in pipeline.nodes] == ["Big_orders", "Orders_with_customers"]
    assert pipeline.outputs() == {"enriched#parquet"}

    with KedroSession.create(project_path=project, env="local") as session:
        session.run(runner=SequentialRunner())

    out = pd.read_parquet(project / "data" / "enriched.parquet")
    assert out.sort_values("order").to_dict("list") == {
        "order": [2, 3], "customer": ["b", "a"], "amount": [150.0, 250.0], "city": ["Oslo", "Lyon"]}
    assert (project / "data" / "big_orders_out.parquet").is_file()


def test_generated_catalog_loads_the_inputs(project):
    config = yaml.safe_load((project / "conf" / "base" / "catalog.yml").read_text())
    catalog = DataCatalog.from_config(config)
    assert catalog.load("orders")["amount"].tolist() == [50.0, 150.0, 250.0, 300.0]
    assert catalog.load("customers")["city"].tolist() == ["Lyon", "Oslo"]


@pytest.mark.parametrize("with_viz", [True, False])
def test_kedro_viz_hooks_run_once_with_the_flag_and_never_without(project, with_viz):
    from kedro_viz.integrations.kedro.hooks import DatasetStatsHook
    from kedro_viz.integrations.kedro.run_hooks import PipelineRunStatusHook

    spec = TarvelloSpecParser.parse(SPEC)
    ManagedProjectBuilder(project.parent).build(spec, TRANSFORM_REGISTRY, include_viz_hooks=with_viz)
    bootstrap_project(project)
    with KedroSession.create(project_path=project, env="local") as session:
        plugins = session._hook_manager.get_plugins()
        counts = [sum(isinstance(p, cls) for p in plugins) for cls in (DatasetStatsHook, PipelineRunStatusHook)]
    assert counts == ([1, 1] if with_viz else [0, 0])
