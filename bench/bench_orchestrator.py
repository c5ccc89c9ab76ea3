"""Benchmark of the orchestrator's run against a hand-written Kedro project.

The same pipeline, 1,000,000 rows of a Parquet input through three filters,
runs twice in this process:

  * through Tarvello.run(lazy=False): project regeneration, module purge,
    a Kedro session with the sequential runner and the run hooks (column
    type inference of every loaded table, statistics of inputs and visible
    outputs);
  * as a hand-written Kedro project (catalog, registry, settings without
    hooks) run in-process with the sequential runner and no extra hooks.

Both use the library's filter operation.  Also timed: a lazy run that is
skipped, and a cached get_dataset.

    .venv/bin/python bench/bench_orchestrator.py [rows] [repeats]
"""
import os
import statistics
import sys
import tempfile
import textwrap
import time
from pathlib import Path

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")

# First, so that both runs get the orchestrator's quiet Kedro logging.
from tarvello.tarvello import Tarvello  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from kedro.framework.session import KedroSession  # noqa: E402
from kedro.framework.startup import bootstrap_project  # noqa: E402
from kedro.runner import SequentialRunner  # noqa: E402

SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Events" location="events.parquet" format="PARQUET"/>
  </inputs>
  <pipeline>
    <node id="2" type="filter_greater_than" label="Positive">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="value" type="COLUMN_NAME"/>
      <inputPort name="value" value="0" type="FLOAT"/>
      <outputPort id="3" name="result" type="DATAFRAME"/>
    </node>
    <node id="4" type="filter_less_than" label="Small">
      <inputPort name="df" sourceRef="3"/>
      <inputPort name="column" value="value" type="COLUMN_NAME"/>
      <inputPort name="value" value="2" type="FLOAT"/>
      <outputPort id="5" name="result" type="DATAFRAME"/>
    </node>
    <node id="6" type="filter_greater_than" label="Late">
      <inputPort name="df" sourceRef="5"/>
      <inputPort name="column" value="id" type="COLUMN_NAME"/>
      <inputPort name="value" value="100000" type="FLOAT"/>
      <outputPort id="7" name="result" label="Result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""

PYPROJECT = """\
[tool.kedro]
package_name = "bench_plain"
project_name = "Bench Plain"
kedro_init_version = "{version}"
"""

SETTINGS = """\
from kedro.config import OmegaConfigLoader

CONFIG_LOADER_CLASS = OmegaConfigLoader
HOOKS = ()
DISABLE_HOOKS_FOR_PLUGINS = ("kedro-viz",)
"""

REGISTRY = """\
from functools import partial

from kedro.pipeline import Pipeline, node

from tarvello.library import filter_greater_than, filter_less_than


def register_pipelines():
    pipeline = Pipeline([
        node(partial(filter_greater_than, column="value", value=0.0), "events", "positive", name="positive"),
        node(partial(filter_less_than, column="value", value=2.0), "positive", "small", name="small"),
        node(partial(filter_greater_than, column="id", value=100000.0), "small", "result", name="late"),
    ])
    return {"__default__": pipeline}
"""

CATALOG = """\
events:
  type: pandas.ParquetDataset
  filepath: {data}/events.parquet
positive:
  type: pandas.ParquetDataset
  filepath: {data}/positive.parquet
small:
  type: pandas.ParquetDataset
  filepath: {data}/small.parquet
result:
  type: pandas.ParquetDataset
  filepath: {data}/result.parquet
"""


def make_input(path, rows):
    rng = np.random.default_rng(7)
    pd.DataFrame({
        "id": np.arange(rows, dtype=np.int64),
        "value": rng.normal(0.5, 1.0, rows),
        "weight": rng.uniform(0, 10, rows),
        "group": rng.integers(0, 50, rows),
    }).to_parquet(path)


def plain_project(root):
    import kedro
    (root / "conf" / "base").mkdir(parents=True)
    (root / "conf" / "local").mkdir()
    (root / "src" / "bench_plain").mkdir(parents=True)
    (root / "data").mkdir()
    (root / "pyproject.toml").write_text(PYPROJECT.format(version=kedro.__version__))
    (root / "src" / "bench_plain" / "__init__.py").write_text("")
    (root / "src" / "bench_plain" / "settings.py").write_text(SETTINGS)
    (root / "src" / "bench_plain" / "pipeline_registry.py").write_text(REGISTRY)
    (root / "conf" / "base" / "catalog.yml").write_text(CATALOG.format(data=root / "data"))
    (root / "conf" / "base" / "parameters.yml").write_text("")
    return root


def run_plain(root):
    here = os.getcwd()
    os.chdir(root)
    try:
        bootstrap_project(root)
        with KedroSession.create(project_path=root, env="local") as session:
            session.run(runner=SequentialRunner())
    finally:
        os.chdir(here)


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main(argv):
    rows = int(argv[1]) if len(argv) > 1 else 1_000_000
    repeats = int(argv[2]) if len(argv) > 2 else 3
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        ws = tmp / "ws"
        ws.mkdir()
        make_input(ws / "events.parquet", rows)
        plain = plain_project(tmp / "plain")
        make_input(plain / "data" / "events.parquet", rows)

        orchestrator = Tarvello(SPEC, workspace_path=ws, kedro_viz=False)

        def ours():
            ok, message = orchestrator.run(lazy=False)
            assert ok, message

        # One warm-up each (imports, first catalog build).
        ours()
        run_plain(plain)
        ours_best, ours_median = timed(ours, repeats)
        plain_best, plain_median = timed(lambda: run_plain(plain), repeats)

        result = orchestrator.get_dataset("7")
        expected = pd.read_parquet(plain / "data" / "result.parquet")
        assert len(result) == len(expected), (len(result), len(expected))

        # Where the difference goes: the same run without the statistics hook
        # (column statistics of the 1,000,000-row input and the visible output).
        class WithoutStatistics(Tarvello):
            _datasets_metadata = property(lambda self: None)

        bare = WithoutStatistics(SPEC, workspace_path=ws, kedro_viz=False)
        bare_best, _ = timed(lambda: bare.run(lazy=False), repeats)

        skip_best, _ = timed(lambda: orchestrator.run(), 200)
        assert orchestrator.run() == (True, "")
        get_best, _ = timed(lambda: orchestrator.get_dataset("7"), 10_000)

    print(f"rows: {rows}, three filters, result rows: {len(expected)}, repeats: {repeats}")
    print(f"Tarvello.run(lazy=False)  best {ours_best:8.3f} s   median {ours_median:8.3f} s")
    print(f"plain Kedro project       best {plain_best:8.3f} s   median {plain_median:8.3f} s")
    print(f"ratio (best)              {ours_best / plain_best:8.2f}x   (median {ours_median / plain_median:.2f}x)")
    print(f"  of which statistics hook  {ours_best - bare_best:8.3f} s   "
          f"(run without it: {bare_best:.3f} s, {bare_best / plain_best:.2f}x)")
    print(f"lazy skipped run          {skip_best * 1e6:8.1f} us")
    print(f"cached get_dataset        {get_best * 1e6:8.2f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
