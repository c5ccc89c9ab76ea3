"""Run hooks on a real Kedro hook manager and in a real Kedro session over a
generated project: injection, type inference, statistics and node status."""
import contextlib
import inspect
import io
import json
import logging
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pandas as pd
import pytest
import yaml
from kedro.framework.hooks.manager import _create_hook_manager
from kedro.io import DataCatalog, MemoryDataset

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from edf_samples import write_edf  # noqa: E402

from tarvello import hooks  # noqa: E402
from tarvello.hooks import (DataInjectionHook, DtypeInferenceHook,  # noqa: E402
                            ExecutionStatusHook, MetadataStatsHook)
from tarvello.parser import (InputSpec, NodeSpec, OutputPortSpec,  # noqa: E402
                             TarvelloSpec)

NODE_ARGS = "(self, node: 'Node', catalog: 'Any', inputs: 'Dict[str, Any]', is_async: 'bool', run_id: 'str') -> 'None'"
AFTER_NODE = ("(self, node: 'Node', catalog: 'Any', inputs: 'Dict[str, Any]', outputs: 'Dict[str, Any]', "
              "is_async: 'bool', run_id: 'str') -> 'None'")
BEFORE_PIPELINE = "(self, run_params: 'Dict[str, Any]', pipeline: 'Any', catalog: 'Any') -> 'None'"


def test_contract(contract):
    contract(hooks, {
        "DataInjectionHook": None, "DtypeInferenceHook": None, "ExecutionStatusHook": None,
        "MetadataStatsHook": None, "logger": None, "logging": None, "Any": None, "Dict": None,
        "Callable": None, "Optional": None, "TYPE_CHECKING": None, "hook_impl": None,
        "Node": None, "pd": None,
    })
    assert hooks.logger.name == "tarvello.hooks" and hooks.TYPE_CHECKING is False
    methods = {
        DataInjectionHook: {
            "__init__": ("(self, datasets: 'Dict[str, pd.DataFrame]')", False),
            "before_pipeline_run": (BEFORE_PIPELINE, True)},
        DtypeInferenceHook: {
            "__init__": ("(self)", False),
            "after_dataset_loaded": ("(self, dataset_name: 'str', data: 'Any') -> 'None'", True)},
        ExecutionStatusHook: {
            "__init__": ("(self, on_update: 'Optional[Callable[[Dict[str, str]], None]]' = None, "
                         "excluded_nodes: 'Optional[set[str]]' = None)", False),
            "_should_skip": ("(self, node_name: 'str') -> 'bool'", False),
            "before_pipeline_run": (BEFORE_PIPELINE, True),
            "before_node_run": (NODE_ARGS, True),
            "after_node_run": (AFTER_NODE, True),
            "on_node_error": ("(self, error: 'Exception', node: 'Node', catalog: 'Any', inputs: "
                              "'Dict[str, Any]', is_async: 'bool', run_id: 'str') -> 'None'", True)},
        MetadataStatsHook: {
            "__init__": ("(self, metadata_manager: 'Metadata', spec: 'TarvelloSpec')", False),
            "_strip_catalog_suffix": ("(name: 'str') -> 'str'", False),
            "_get_output_port_info": ("(self, name: 'str')", False),
            "_is_input_dataset": ("(self, name: 'str') -> 'bool'", False),
            "_resolve_dataset_id": ("(self, name: 'str') -> 'Optional[str]'", False),
            "after_node_run": (AFTER_NODE, True),
            "after_pipeline_run": ("(self, run_params: 'Dict[str, Any]', run_result: 'Any', "
                                   "pipeline: 'Any', catalog: 'Any') -> 'None'", True)},
    }
    for cls, table in methods.items():
        assert cls.__module__ == "tarvello.hooks" and cls.__bases__ == (object,)
        for name, (text, marked) in table.items():
            fn = inspect.getattr_static(cls, name)
            fn = getattr(fn, "__func__", fn)
            assert fn.__qualname__ == f"{cls.__name__}.{name}" and fn.__module__ == "tarvello.hooks"
            assert str(inspect.signature(fn)) == text, (cls, name)
            assert hasattr(fn, "kedro_impl") == marked, (cls, name)


# ---- helpers ------------------------------------------------------------------

class RecordingStore:
    """The store's update_stats, recording what the hook hands over."""

    def __init__(self, delay=0.0, fail_on=None):
        self.calls, self.delay, self.fail_on = [], delay, fail_on

    def update_stats(self, name, df, dataset_id=None, dataset_type="input"):
        if name == self.fail_on:
            raise RuntimeError(f"cannot describe {name}")
        time.sleep(self.delay)
        self.calls.append((name, dataset_id, dataset_type, len(df), dict(df.dtypes.astype(str))))

    def recorded(self):
        return [c[:4] for c in self.calls]


def frame(n=3, **cols):
    return pd.DataFrame(cols or {"v": list(range(n))})


def make_spec():
    """Inputs sales, regions, live, extra, signal; node ports 7 (visible table),
    8 (hidden), 9 (visible dictionary), 10 (visible number)."""
    inputs = [InputSpec(id=i, label=i.capitalize(), location=f"{i}.csv", format=f)
              for i, f in [("sales", "CSV"), ("regions", "CSV"), ("ghost", "CSV"), ("live", "MEMORY"),
                           ("extra", "MEMORY"), ("signal", "EDF")]]
    port = lambda pid, label, vis, t="DATAFRAME": OutputPortSpec(id=pid, name="result", label=label,  # noqa: E731
                                                                  type=t, visibility=vis)
    nodes = [NodeSpec(id="n1", label="Totals", type="x", output_ports=[port(7, "totals", True)]),
             NodeSpec(id="n2", label="Staged", type="x", output_ports=[port(8, "staged", False)]),
             NodeSpec(id="n3", label="Split", type="x", output_ports=[port(9, "parts", True, "DICT")]),
             NodeSpec(id="n4", label="Count", type="x", output_ports=[port(10, "count", True, "FLOAT")])]
    return TarvelloSpec(inputs=inputs, nodes=nodes)


@pytest.fixture
def manager():
    return _create_hook_manager()


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="tarvello.hooks")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "tarvello.hooks"]


def node_run(pm, inputs, outputs):
    pm.hook.after_node_run(node=None, catalog=None, inputs=inputs, outputs=outputs,
                           is_async=False, run_id="r")


# ---- injection and type inference -----------------------------------------------

def test_injection_saves_or_assigns_in_order(manager):
    live, extra = frame(2), frame(4)
    catalog = DataCatalog({"live": MemoryDataset(copy_mode="assign")})
    held = {"live": live, "extra": extra}
    hook = DataInjectionHook(held)
    assert hook.datasets is held
    manager.register(hook)
    manager.hook.before_pipeline_run(run_params={}, pipeline=None, catalog=catalog)
    assert catalog.load("live") is live          # saved through its own dataset
    pd.testing.assert_frame_equal(catalog.load("extra"), extra)  # assigned: no entry before
    assert list(catalog.keys()) == ["live", "extra"]


def test_injection_stops_at_a_failing_assignment():
    class Catalog:
        def __init__(self):
            self.saved, self.items = {}, {}

        def save(self, name, data):
            if name != "a":
                raise KeyError(name)
            self.saved[name] = data

        def __setitem__(self, name, data):
            if name == "c":
                raise RuntimeError("catalog closed")
            self.items[name] = data

    catalog = Catalog()
    hook = DataInjectionHook({"a": 1, "b": 2, "c": 3, "d": 4})
    with pytest.raises(RuntimeError, match="catalog closed"):
        hook.before_pipeline_run(run_params={}, pipeline=None, catalog=catalog)
    assert catalog.saved == {"a": 1} and catalog.items == {"b": 2}


def test_dtype_inference_retypes_the_loaded_frame_in_place(manager):
    manager.register(DtypeInferenceHook())
    df = pd.DataFrame({"when": ["2024-01-05", "2024-02-06", "2024-03-01", "2024-03-09"],
                       "qty": ["3", "4", "5", "6"], "flag": ["yes", "no", "yes", "no"]})
    assert manager.hook.after_dataset_loaded(dataset_name="sales", data=df, node=None) == []
    assert dict(df.dtypes.astype(str)) == {"when": "datetime64[ns]", "qty": "Int64", "flag": "boolean"}


def test_module_loads_no_sibling_and_imports_castwise_only_for_frames():
    code = textwrap.dedent("""
        import sys
        import pandas as pd
        from tarvello.hooks import DtypeInferenceHook
        loaded = lambda: sorted(m for m in sys.modules if m.startswith("tarvello.") and m != "tarvello.hooks")
        assert loaded() == [], loaded()
        hook = DtypeInferenceHook()
        data = {"a": ["1", "2", "3"]}
        for value in (data, pd.Series(["1", "2", "3"]), None, [1]):
            assert hook.after_dataset_loaded(dataset_name="x", data=value) is None
        assert data == {"a": ["1", "2", "3"]} and loaded() == [], loaded()
        hook.after_dataset_loaded(dataset_name="x", data=pd.DataFrame({"a": ["1", "2", "3"]}))
        print(loaded())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['tarvello.castwise']"


# ---- statistics hook --------------------------------------------------------------

@pytest.mark.parametrize("name, clean", [("sales#parquet", "sales"), ("a#b#c", "a"),
                                         ("sales", "sales"), ("#json", "")])
def test_strip_catalog_suffix(name, clean):
    assert MetadataStatsHook._strip_catalog_suffix(name) == clean


@pytest.mark.parametrize("name, is_input, port, dataset_id", [
    ("sales", True, None, "sales"),
    ("sales#parquet", True, None, "sales"),
    ("totals#parquet", False, 7, "7"),
    ("parts", False, 9, "9"),
    ("staged#json", False, 8, "8"),
    ("nothing#parquet", False, None, None),
])
def test_lookups_ignore_the_suffix(name, is_input, port, dataset_id):
    hook = MetadataStatsHook(RecordingStore(), spec=make_spec())
    assert hook._is_input_dataset(name) is is_input
    found = hook._get_output_port_info(name)
    assert (found.id if found is not None else None) == port
    assert hook._resolve_dataset_id(name) == dataset_id


def test_node_inputs_and_outputs_recorded_once(manager, debug_log):
    store = RecordingStore()
    manager.register(MetadataStatsHook(store, make_spec()))
    sales = frame(5)
    node_run(manager, {"sales": sales, "params:factor": 2, "staged#parquet": frame()},
             {"totals#parquet": frame(2), "staged#parquet": frame(), "count": 3.5, "nobody": frame()})
    node_run(manager, {"sales": sales, "totals#parquet": frame(2), "params:factor": 2}, {})
    assert store.recorded() == [("sales", "sales", "input", 5), ("totals", "7", "output", 2)]
    assert debug_log() == [
        "Processing INPUT: sales (rows=5)",
        "Skipping non-DataFrame input: params:factor (type=int)",
        "Skipping intermediate input: staged#parquet",
        "Processing visible OUTPUT: totals (rows=2)",
        "Skipping non-DataFrame output: count (type=float)",
        "Skipping non-DataFrame input: params:factor (type=int)",
    ]
    assert {"sales", "totals"} == manager.get_plugins().pop()._processed_datasets


def test_dictionary_output_records_each_partition(manager, debug_log):
    store = RecordingStore()
    hook = MetadataStatsHook(store, make_spec())
    manager.register(hook)
    node_run(manager, {}, {"parts": {2024: frame(2), "north": frame(1), "note": "text"}})
    node_run(manager, {}, {"parts": {2025: frame(9)}})  # marked: not walked again
    assert store.recorded() == [("2024", "9:2024", "input", 2), ("north", "9:north", "input", 1)]
    assert debug_log() == ["Processing visible DICT OUTPUT partition: 2024 (rows=2)",
                           "Processing visible DICT OUTPUT partition: north (rows=1)"]
    assert hook._processed_datasets == {"parts"}


def test_update_stats_failure_reaches_the_run(manager):
    store = RecordingStore(fail_on="live")
    hook = MetadataStatsHook(store, make_spec())
    manager.register(hook)
    with pytest.raises(RuntimeError, match="cannot describe live"):
        node_run(manager, {"sales": frame(), "live": frame(), "extra": frame()}, {"totals": frame()})
    assert store.recorded() == [("sales", "sales", "input", 3)]
    assert hook._processed_datasets == {"sales"}


def test_concurrent_calls_record_an_input_once():
    store = RecordingStore(delay=0.01)
    hook = MetadataStatsHook(store, make_spec())
    sales = frame()
    threads = [threading.Thread(target=hook.after_node_run, kwargs=dict(
        node=None, catalog=None, inputs={"sales": sales}, outputs={}, is_async=True, run_id="r"))
        for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert store.recorded() == [("sales", "sales", "input", 3)]


def test_unread_inputs_recorded_at_the_end(manager, capsys):
    store = RecordingStore()
    hook = MetadataStatsHook(store, make_spec())
    manager.register(hook)
    hook._processed_datasets.add("sales")

    class Catalog:
        def keys(self):
            return ["sales", "params:factor", "ghost", "regions", "totals#parquet", "signal"]

        def load(self, name):
            if name == "ghost":
                raise FileNotFoundError("ghost.csv is gone")
            return {"regions": frame(4), "signal": object()}.get(name, frame())

    manager.hook.after_pipeline_run(run_params={}, run_result={}, pipeline=None, catalog=Catalog())
    assert store.recorded() == [("regions", "regions", "input", 4)]
    assert capsys.readouterr().out.splitlines() == [
        "[DEBUG] Warning: could not load unused input 'ghost': ghost.csv is gone",
        "[DEBUG]   Processing remaining INPUT: regions (rows=4)",
    ]
    assert hook._processed_datasets == {"sales", "regions"}


@pytest.mark.parametrize("catalog", [object(), None])
def test_end_of_run_never_raises(manager, capsys, catalog):
    manager.register(MetadataStatsHook(RecordingStore(), make_spec()))
    manager.hook.after_pipeline_run(run_params={}, run_result={}, pipeline=None, catalog=catalog)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("[DEBUG] Error processing unused inputs: ")
    assert "keys" in out[0]


def test_end_of_run_store_failure_is_reported_per_name(capsys):
    store = RecordingStore(fail_on="regions")
    hook = MetadataStatsHook(store, make_spec())
    catalog = DataCatalog({"regions": MemoryDataset(frame()), "sales": MemoryDataset(frame(2))})
    hook.after_pipeline_run(run_params={}, run_result={}, pipeline=None, catalog=catalog)
    lines = capsys.readouterr().out.splitlines()
    assert "[DEBUG] Warning: could not load unused input 'regions': cannot describe regions" in lines
    assert store.recorded() == [("sales", "sales", "input", 2)]
    assert hook._processed_datasets == {"sales"}


def test_real_store_keeps_every_partition(tmp_path):
    metadata = pytest.importorskip("tarvello.metadata")
    if not hasattr(metadata, "Metadata"):
        pytest.skip("the statistics store is not built yet")
    store = metadata.Metadata(tmp_path)
    (tmp_path / "pipeline" / "cache").mkdir(parents=True)
    hook = MetadataStatsHook(store, make_spec())
    hook.after_node_run(node=None, catalog=None, inputs={"sales": frame(3)},
                        outputs={"parts": {"2024": frame(2), "north": frame(1)}},
                        is_async=False, run_id="r")
    result = store.read_from_cache()
    assert {"sales", "2024", "north"} <= set(result)
    stored = json.loads(store.cache_path.read_text())["datasets"]
    assert (stored["2024"]["id"], stored["north"]["id"]) == ("9:2024", "9:north")


# ---- execution status hook ---------------------------------------------------------

class FakeNode:
    def __init__(self, name):
        self.name = name


class FakePipeline:
    def __init__(self, *names):
        self.nodes = [FakeNode(n) for n in names]


def run_nodes(pm, *names, fail=()):
    for n in names:
        pm.hook.before_node_run(node=FakeNode(n), catalog=None, inputs={}, is_async=False, run_id="r")
        if n in fail:
            pm.hook.on_node_error(error=ValueError(n), node=FakeNode(n), catalog=None, inputs={},
                                  is_async=False, run_id="r")
        else:
            pm.hook.after_node_run(node=FakeNode(n), catalog=None, inputs={}, outputs={},
                                   is_async=False, run_id="r")


@pytest.mark.parametrize("excluded, kept", [
    (None, False), (set(), False), ([], False), (["b"], True), (("b",), True), ({"b"}, True)])
def test_excluded_nodes_container(excluded, kept):
    hook = ExecutionStatusHook(None, excluded)
    assert (hook.excluded_nodes is excluded) == kept
    if not kept:
        assert hook.excluded_nodes == set() and type(hook.excluded_nodes) is set


def test_statuses_and_snapshots(manager):
    snaps = []
    hook = ExecutionStatusHook(on_update=snaps.append, excluded_nodes=["skip"])
    manager.register(hook)
    manager.hook.before_pipeline_run(run_params={}, pipeline=FakePipeline("a", "skip", "b"), catalog=None)
    run_nodes(manager, "a", "skip", "b", "late", fail={"b", "skip"})
    assert snaps == [
        {"a": "pending", "b": "pending"},
        {"a": "running", "b": "pending"},
        {"a": "completed", "b": "pending"},
        {"a": "completed", "b": "running"},
        {"a": "completed", "b": "failed"},
        {"a": "completed", "b": "failed", "late": "running"},
        {"a": "completed", "b": "failed", "late": "completed"},
    ]
    snaps[-1]["a"] = "changed"
    assert hook.node_status == {"a": "completed", "b": "failed", "late": "completed"}
    # A second run keeps entries of nodes no longer in the pipeline.
    manager.hook.before_pipeline_run(run_params={}, pipeline=FakePipeline("a"), catalog=None)
    assert snaps[-1] == {"a": "pending", "b": "failed", "late": "completed"}


@pytest.mark.parametrize("names", [(), ("x", "y")])
def test_pipeline_without_tracked_nodes_reports_once(manager, names):
    snaps = []
    manager.register(ExecutionStatusHook(snaps.append, set(names) or None))
    manager.hook.before_pipeline_run(run_params={}, pipeline=FakePipeline(*names), catalog=None)
    assert snaps == [{}]


def test_without_callback_statuses_are_kept(manager):
    hook = ExecutionStatusHook()
    manager.register(hook)
    manager.hook.before_pipeline_run(run_params={}, pipeline=FakePipeline("a"), catalog=None)
    run_nodes(manager, "a")
    assert hook.node_status == {"a": "completed"}


def test_subclass_redefines_the_skip_rule(manager):
    class OnlyLoaders(ExecutionStatusHook):
        def _should_skip(self, node_name):
            return not node_name.startswith("load_")

    snaps = []
    manager.register(OnlyLoaders(snaps.append))
    manager.hook.before_pipeline_run(run_params={}, pipeline=FakePipeline("load_a", "join"), catalog=None)
    run_nodes(manager, "join")
    assert snaps == [{"load_a": "pending"}]


def test_callback_failure_reaches_the_caller(manager):
    def broken(snapshot):
        raise RuntimeError("listener broke")

    hook = ExecutionStatusHook(broken)
    manager.register(hook)
    with pytest.raises(RuntimeError, match="listener broke"):
        run_nodes(manager, "a")
    assert hook.node_status == {"a": "running"}


# ---- a real Kedro session on a generated project --------------------------------------

REGISTRY = '''
import pandas as pd
from kedro.pipeline import Pipeline, node


def totals(sales, live, extra, factor):
    out = sales.groupby("region", as_index=False)["qty"].sum()
    out["qty"] = out["qty"] * factor
    out["side_rows"] = len(live) + len(extra)
    return out


def staged(sales):
    return sales.copy()


def split(table):
    return {"2024": table.iloc[:2], "north": table[table["region"] == "north"]}


def count(table, signal):
    try:
        channels = signal.signals_in_file
    finally:
        signal.close()
    return float(table["qty"].sum() + channels)


def boom(table):
    raise RuntimeError("node failed on purpose")


def register_pipelines():
    main = Pipeline([
        node(totals, ["sales", "live", "extra", "params:factor"], "totals#parquet", name="totals_node"),
        node(staged, "sales", "staged#parquet", name="staged_node"),
        node(split, "staged#parquet", "parts", name="split_node"),
        node(count, ["totals#parquet", "signal"], "count", name="count_node"),
    ])
    failing = Pipeline([node(staged, "sales", "copy_out", name="copy_node"),
                        node(boom, "copy_out", "never", name="boom_node")])
    return {"__default__": main, "failing": failing}
'''


def generate_project(root, package):
    """A small Kedro project of the shape the workspace generator writes."""
    data = root / "data"
    (data / "inputs").mkdir(parents=True)
    pd.DataFrame({"region": ["north", "south", "north", "east"], "qty": [3, 4, 5, 6],
                  "when": ["2024-01-05", "2024-02-06", "2024-03-01", "2024-03-09"]}
                 ).to_csv(data / "inputs" / "sales.csv", index=False)
    pd.DataFrame({"region": ["north", "south", "east"], "code": ["N", "S", "E"]}
                 ).to_csv(data / "inputs" / "regions.csv", index=False)
    write_edf(data / "inputs" / "signal.edf")
    src = root / "src" / package
    src.mkdir(parents=True)
    (src / "__init__.py").write_text("")
    (src / "settings.py").write_text("")
    (src / "pipeline_registry.py").write_text(REGISTRY)
    (root / "pyproject.toml").write_text(textwrap.dedent(f"""
        [tool.kedro]
        package_name = "{package}"
        project_name = "{package}"
        kedro_init_version = "1.0.0"
        source_dir = "src"
    """))
    for env in ("base", "local"):
        (root / "conf" / env).mkdir(parents=True)
    csv = lambda name: {"type": "pandas.CSVDataset", "filepath": str(data / "inputs" / name)}  # noqa: E731
    catalog = {
        "sales": csv("sales.csv"),
        "regions": csv("regions.csv"),
        "ghost": csv("ghost.csv"),
        "live": {"type": "MemoryDataset"},
        "signal": {"type": "tarvello.datasets.edf.EDFDataset", "filepath": str(data / "inputs" / "signal.edf"),
                   "metadata": {"kedro-viz": {"layer": "raw"}}},
        "parts": {"type": "partitions.PartitionedDataset", "path": str(data / "parts_partitioned"),
                  "dataset": {"type": "pandas.ParquetDataset"}, "filename_suffix": ".parquet"},
        "{name}#parquet": {"type": "pandas.ParquetDataset", "filepath": str(data) + "/{name}.parquet"},
    }
    (root / "conf" / "base" / "catalog.yml").write_text(yaml.safe_dump(catalog, sort_keys=False))
    (root / "conf" / "base" / "parameters.yml").write_text("factor: 2\n")
    return root


def run_session(root, registered, pipeline_name=None):
    from kedro.framework.session import KedroSession
    from kedro.framework.startup import bootstrap_project
    from kedro.runner import SequentialRunner

    bootstrap_project(root)
    with KedroSession.create(project_path=root, env="local") as session:
        for hook in registered:
            session._hook_manager.register(hook)
        return session.run(pipeline_name=pipeline_name, runner=SequentialRunner(is_async=True))


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    return generate_project(tmp_path_factory.mktemp("workspace") / "pipeline", "hooks_probe_project")


@pytest.fixture(scope="module")
def session_run(project):
    store, snaps, messages = RecordingStore(), [], []
    spec = make_spec()
    live, extra = frame(2), frame(3)
    registered = [DataInjectionHook({"live": live, "extra": extra}), DtypeInferenceHook(),
                  MetadataStatsHook(store, spec), ExecutionStatusHook(snaps.append, {"count_node"})]
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: messages.append(record.getMessage())
    log = logging.getLogger("tarvello.hooks")
    log.addHandler(handler)
    level, log.level = log.level, logging.DEBUG
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            result = run_session(project, registered)
    finally:
        log.removeHandler(handler)
        log.setLevel(level)
    return dict(store=store, snaps=snaps, messages=messages, stdout=out.getvalue().splitlines(),
                result=result, hook=registered[2])


def test_session_records_inputs_and_visible_outputs(session_run):
    calls = session_run["store"].recorded()
    assert sorted(calls) == sorted([
        ("sales", "sales", "input", 4), ("live", "live", "input", 2), ("extra", "extra", "input", 3),
        ("totals", "7", "output", 3), ("2024", "9:2024", "input", 2), ("north", "9:north", "input", 2),
        ("regions", "regions", "input", 3)])
    assert calls[-1][0] == "regions"  # unread: recorded after the last node
    assert session_run["hook"]._processed_datasets == {
        "sales", "live", "extra", "totals", "parts", "regions"}
    assert session_run["result"]["count"].load() == pytest.approx(2 * 18 + 2)


def test_session_retypes_every_loaded_table(session_run):
    dtypes = {c[0]: c[4] for c in session_run["store"].calls}
    assert dtypes["sales"]["when"] == "datetime64[ns]"
    assert dtypes["regions"]["code"] == "object"  # three letters: not a date, number or flag
    assert dtypes["2024"]["when"] == "datetime64[ns]"  # read back from staged#parquet


def test_session_messages(session_run):
    messages = session_run["messages"]
    for expected in ["Skipping non-DataFrame input: params:factor (type=int)",
                     "Skipping intermediate input: staged#parquet",
                     "Skipping non-DataFrame input: signal (type=EdfReader)",
                     "Skipping non-DataFrame output: count (type=float)",
                     "Processing visible DICT OUTPUT partition: north (rows=2)"]:
        assert messages.count(expected) == 1, expected
    assert not [m for m in messages if "totals#parquet" in m]
    ends = [line for line in session_run["stdout"] if line.startswith("[DEBUG]")]
    assert "[DEBUG]   Processing remaining INPUT: regions (rows=3)" in ends
    ghost = [line for line in ends if "'ghost'" in line]
    assert len(ghost) == 1 and ghost[0].startswith("[DEBUG] Warning: could not load unused input 'ghost': ")


def test_session_status_snapshots(session_run):
    snaps = session_run["snaps"]
    tracked = {"totals_node", "staged_node", "split_node"}
    assert len(snaps) == 1 + 2 * len(tracked)
    assert snaps[0] == dict.fromkeys(snaps[0], "pending") and set(snaps[0]) == tracked
    assert snaps[-1] == dict.fromkeys(tracked, "completed")
    assert all("count_node" not in s for s in snaps)


def test_session_failing_node_is_reported(project):
    snaps = []
    with pytest.raises(RuntimeError, match="node failed on purpose"):
        run_session(project, [ExecutionStatusHook(snaps.append)], pipeline_name="failing")
    assert snaps == [
        {"copy_node": "pending", "boom_node": "pending"},
        {"copy_node": "running", "boom_node": "pending"},
        {"copy_node": "completed", "boom_node": "pending"},
        {"copy_node": "completed", "boom_node": "running"},
        {"copy_node": "completed", "boom_node": "failed"},
    ]
