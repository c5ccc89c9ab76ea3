"""The orchestrator without a Kedro session: construction, workspace paths,
listeners, loading and resetting, the module purge, the change digest, the
catalog and identifier map, dataset access and the run of a specification
without nodes.  Everything works on real workspaces in tmp_path with the
real project generator and statistics store."""
import inspect
import json
import logging
import os
import stat
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from kedro.io import DataCatalog

import tarvello.tarvello as orch_module
from tarvello.parser import TarvelloSpec, TarvelloSpecParser
from tarvello.tarvello import Tarvello

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")

SPEC = """<tarvello>
  <inputs>
    <input id="1" label="Sales" location="sales.csv" format="CSV" visibility="true"/>
    <input id="2" label="Regions" location="regions.parquet" format="PARQUET"/>
  </inputs>
  <pipeline>
    <node id="3" type="filter_greater_than" label="Large">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount"/>
      <inputPort name="value" value="100"/>
      <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""

OTHER_SPEC = SPEC.replace('value="100"', 'value="200"')

INPUTS_ONLY = """<tarvello><inputs>
  <input id="1" label="Sales" location="sales.csv" format="CSV"/>
  <input id="2" label="Regions" location="regions.parquet" format="PARQUET"/>
</inputs></tarvello>"""

SALES = pd.DataFrame({"region": ["N", "S", "E"], "amount": [50.0, 150.0, 250.0]})
REGIONS = pd.DataFrame({"region": ["N", "S"], "manager": ["Ana", "Bo"]})


@pytest.fixture
def ws(tmp_path):
    """A workspace holding the two input files (no project yet)."""
    root = tmp_path / "ws"
    root.mkdir()
    SALES.to_csv(root / "sales.csv", index=False)
    REGIONS.to_parquet(root / "regions.parquet")
    return root


@pytest.fixture
def events():
    seen = []
    return seen, (lambda kind, payload: seen.append((kind, payload)))


def test_contract(contract):
    contract(orch_module, {
        "Tarvello": None, "pushd": "(new_dir: 'Union[str, Path]')", "logger": None,
        "TarvelloSpec": None, "TarvelloSpecParser": None, "InputSpec": None, "NodeSpec": None,
        "InputPortSpec": None, "OutputPortSpec": None, "OutputSpec": None,
        "ManagedProjectBuilder": None, "TRANSFORM_REGISTRY": None, "Metadata": None,
        "safe_path": None, "DataCatalog": None, "KedroSession": None, "SequentialRunner": None,
        "bootstrap_project": None, "os": None, "sys": None, "json": None, "hashlib": None,
        "contextlib": None, "logging": None, "Path": None, "pd": None, "etree": None,
    })
    assert orch_module.logger.name == "tarvello.tarvello"


METHODS = {
    "__init__": "(self, xml_spec: 'Union[str, Path]' = None, external_inputs: 'Dict[str, Any]' = None, "
                "workspace_path: 'Union[str, Path]' = None, kedro_viz: 'bool' = True)",
    "_get_project_hash": "(self) -> 'str'",
    "_ensure_wrapper": "(self)",
    "_get_catalog": "(self) -> 'DataCatalog'",
    "get_xsd": "(self) -> 'str'",
    "run": "(self, lazy: 'bool' = True) -> 'Tuple[bool, str]'",
    "_rebuild_id_map": "(self)",
    "get_dataset": "(self, data_id: 'str', time: 'int | None' = None) -> 'Any'",
    "list_data": "(self) -> 'List[str]'",
    "get_id_for_name": "(self, name: 'str') -> 'Optional[str]'",
    "get_datasets_metadata": "(self) -> 'List[Dict[str, Any]]'",
    "subscribe": "(self, callback: 'Callable[[str, Any], None]') -> 'None'",
    "unsubscribe": "(self, callback: 'Callable[[str, Any], None]') -> 'None'",
    "_emit": "(self, event_type: 'str', payload: 'Any') -> 'None'",
    "_purge_wrapper_modules": "()",
    "close": "(self) -> 'None'",
    "reset_spec": "(self)",
    "__enter__": "(self) -> 'Tarvello'",
    "__exit__": "(self, exc_type, exc_val, exc_tb) -> 'Literal[False]'",
    "load": "(self, xml_spec: 'Union[str, Path]' = None, external_inputs: 'Dict[str, Any]' = None, "
            "workspace_path: 'Union[str, Path]' = None)",
    "update_from_spec": "(self, xml_spec: 'Union[str, Path]')",
    "export_to_xml": "(self, save_to_path: 'Union[str, Path]')",
    "add_input": "(self, id: 'str', location: 'str' = '', format: 'str' = 'CSV', label: 'str' = None, "
                 "visibility: 'bool' = False, url: 'str' = None, data=None, **options)",
    "add_node": "(self, id: 'str', type: 'str', input_ports: 'List[InputPortSpec]', "
                "output_ports: 'List[OutputPortSpec]' = None, label: 'str' = None)",
    "remove_node": "(self, id: 'str')",
    "remove_input": "(self, id: 'str')",
    "get_inputs": "(self) -> 'List[Tuple[str, str]]'",
    "get_visibles": "(self) -> 'List[Tuple[str, str]]'",
    "get_leaves": "(self) -> 'List[Tuple[str, str]]'",
    "find_node_for_output_port": "(self, output_port_id: 'str') -> 'Optional[NodeSpec]'",
    "give_id": "(self) -> 'str'",
    "_find_output_file": "(self, name: 'str', ext: 'str') -> 'Optional[Path]'",
    "_remove_orphaned_sources": "(self, node: 'NodeSpec')",
    "_remove_non_processable_inputs": "(self)",
    "_promote_output": "(self, output_port_id: 'str' = None, dataset_name: 'str' = None, "
                       "location: 'str' = None, format: 'str' = 'PARQUET', visibility: 'bool' = True, "
                       "**options) -> 'str'",
    "_promote_partitioned": "(self, output_port_id: 'str', resolved_name: 'str') "
                            "-> 'List[Tuple[str, str]]'",
    "promote_leaves": "(self, remove_source_nodes: 'bool' = True) -> 'List[Tuple[str, str]]'",
}


def test_class_members_in_order_with_their_signatures():
    body = [n for n in vars(Tarvello) if n in METHODS or n.startswith("_") and not n.startswith("__")
            or n in ("get_xsd", "run", "get_dataset", "list_data", "get_id_for_name",
                     "get_datasets_metadata", "subscribe", "unsubscribe", "close", "reset_spec", "load",
                     "convert_dataset_into_input", "promote_leaves_as_inputs")]
    assert body == [
        "__init__", "_datasets_metadata", "_data_dir", "_inputs_dir", "_get_project_hash",
        "_ensure_wrapper", "_get_catalog", "get_xsd", "run", "_rebuild_id_map", "_CATALOG_SUFFIXES",
        "get_dataset", "list_data", "get_id_for_name", "get_datasets_metadata",
        "update_from_spec", "export_to_xml", "add_input", "add_node", "remove_node", "remove_input",
        "subscribe", "unsubscribe", "_emit", "_purge_wrapper_modules", "close", "reset_spec",
        "__enter__", "__exit__", "load", "get_inputs", "get_visibles", "get_leaves",
        "find_node_for_output_port", "give_id", "_find_output_file", "_remove_orphaned_sources",
        "_NON_PROCESSABLE_FORMATS", "_remove_non_processable_inputs", "_promote_output",
        "convert_dataset_into_input", "_promote_partitioned", "promote_leaves",
        "promote_leaves_as_inputs"]
    assert vars(Tarvello)["convert_dataset_into_input"] is vars(Tarvello)["_promote_output"]
    assert vars(Tarvello)["promote_leaves_as_inputs"] is vars(Tarvello)["promote_leaves"]
    for name, text in METHODS.items():
        fn = inspect.getattr_static(Tarvello, name)
        fn = getattr(fn, "__func__", fn)
        assert (fn.__module__, fn.__qualname__) == ("tarvello.tarvello", f"Tarvello.{name}")
        assert str(inspect.signature(fn)) == text, name
    assert Tarvello._CATALOG_SUFFIXES == ("#parquet", "#json")
    assert Tarvello._NON_PROCESSABLE_FORMATS == {"XLSX", "XLS", "ODS", "XLSM"}


# ---- start-up: the quiet logging default --------------------------------

QUIET = "version: 1\ndisable_existing_loggers: False\nloggers:\n  kedro:\n    level: WARNING\n"


def _start(tmp_path, env_value=None):
    env = {k: v for k, v in os.environ.items() if k != "KEDRO_LOGGING_CONFIG"}
    env["TMPDIR"] = str(tmp_path)
    if env_value is not None:
        env["KEDRO_LOGGING_CONFIG"] = env_value
    code = ("import os, json, tarvello.tarvello as t; "
            "print(json.dumps([os.environ['KEDRO_LOGGING_CONFIG'], str(getattr(t, '_log_cfg', None))]))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return tuple(json.loads(out.stdout.strip().splitlines()[-1]))


@pytest.mark.parametrize("prepare, shared", [
    ("missing", True),       # created exclusively, owner-only
    ("trusted", True),       # ours and private: reused as it is
    ("world_writable", False),
    ("symlink", False),
])
def test_startup_quiet_logging_file(tmp_path, prepare, shared):
    target = tmp_path / "kedro_silent_logging.yml"
    if prepare == "trusted":
        target.write_text("version: 1\n# kept\n")
        target.chmod(0o600)
    elif prepare == "world_writable":
        target.write_text("version: 1\nhandlers: {evil: 1}\n")
        target.chmod(0o666)
    elif prepare == "symlink":
        (tmp_path / "elsewhere.yml").write_text("version: 1\n")
        target.symlink_to(tmp_path / "elsewhere.yml")
    env_value, log_cfg = _start(tmp_path)
    assert env_value == log_cfg
    used = type(target)(env_value)
    assert (used == target) is shared
    assert used.parent == tmp_path
    mode = stat.S_IMODE(os.lstat(used).st_mode)
    if prepare == "trusted":
        assert used.read_text() == "version: 1\n# kept\n"
    else:
        assert used.read_text() == QUIET and mode == 0o600
    if prepare == "world_writable":
        assert target.read_text() == "version: 1\nhandlers: {evil: 1}\n"


@pytest.mark.parametrize("value", ["", "own.yml"])
def test_startup_keeps_a_present_setting(tmp_path, value):
    if value:
        value = str(tmp_path / value)
        (tmp_path / "own.yml").write_text(QUIET)
    assert _start(tmp_path, value) == (value, "None")
    assert not (tmp_path / "kedro_silent_logging.yml").exists()


# ---- construction and workspace paths -----------------------------------

def test_construction_without_workspace(tmp_path, monkeypatch):
    given = {}
    t = Tarvello(SPEC, given, "")
    assert t.workspace_path is None and t.kedro_viz is True
    assert t.external_inputs == {} and t.external_inputs is not given
    assert [i.id for i in t.spec.inputs] == ["1", "2"]
    assert t.transform_registry == orch_module.TRANSFORM_REGISTRY
    assert t.transform_registry is not orch_module.TRANSFORM_REGISTRY
    assert t._datasets_metadata is None and t._spec_hash is None and t._catalog_instance is None
    with pytest.raises(TypeError):
        t._data_dir
    monkeypatch.chdir(tmp_path)  # a relative workspace is taken as given
    relative = Tarvello(workspace_path="some/rel", xml_spec="")
    assert str(relative.workspace_path) == "some/rel"


def test_construction_with_workspace(ws, caplog):
    data = {"1": SALES}
    (ws / "tarvello.xml").write_text(SPEC)
    with caplog.at_level(logging.INFO, "tarvello.tarvello"):
        t = Tarvello(external_inputs=data, workspace_path=str(ws))
    assert own_messages(caplog) == [f"Auto-detected existing spec at {ws / 'tarvello.xml'}"]
    assert t.external_inputs is data
    assert t.workspace_path == ws and t._data_dir == ws / "pipeline" / "data"
    assert t._inputs_dir == ws / "pipeline" / "data" / "inputs"
    assert (ws / "pipeline" / "conf" / "base" / "catalog.yml").is_file()
    assert t._datasets_metadata is not t._datasets_metadata
    assert t._datasets_metadata.cache_path == ws / "pipeline" / "cache" / "catalogue_stats.json"
    # "" ignores the saved file; an existing project is left as it is.
    catalog = ws / "pipeline" / "conf" / "base" / "catalog.yml"
    before = catalog.stat().st_mtime_ns
    empty = Tarvello("", workspace_path=ws)
    assert empty.spec == TarvelloSpec() and catalog.stat().st_mtime_ns == before


# ---- listeners ----------------------------------------------------------

def test_listeners_in_order_with_failures_discarded():
    t = Tarvello()
    seen = []

    def failing(kind, payload):
        seen.append("failing")
        raise RuntimeError("listener fault")

    def later(kind, payload):
        seen.append(("later", kind, payload))

    t.subscribe(failing)
    t.subscribe(failing)
    t.subscribe(later)
    t.unsubscribe(print)  # never subscribed: nothing happens
    t._emit("status", {"x": 1})
    assert seen == ["failing", ("later", "status", {"x": 1})]

    t.unsubscribe(failing)
    seen.clear()

    def leaves(kind, payload):
        seen.append("leaves")
        t.unsubscribe(leaves)
        t.subscribe(joiner)

    def joiner(kind, payload):
        seen.append("joiner")

    t._listeners[:] = [leaves, later]
    t._emit("graph", {})
    # "later" moved into the slot already visited; the newcomer still hears it.
    assert seen == ["leaves", "joiner"]


def test_close_and_context(ws):
    t = Tarvello(SPEC, workspace_path=ws)
    cache = t._data_cache
    cache["x"] = 1
    t._catalog_instance = object()
    t.close()
    t.close()
    assert t._data_cache is cache and cache == {} and t._catalog_instance is None
    with pytest.raises(KeyError):
        with Tarvello(SPEC, workspace_path=ws) as inside:
            inside._data_cache["y"] = 2
            raise KeyError("boom")
    assert inside._data_cache == {}


# ---- load and reset -----------------------------------------------------

def test_load_reloads_only_on_change(ws, events, caplog):
    seen, listener = events
    spec_file = ws / "tarvello.xml"
    spec_file.write_text(SPEC)
    t = Tarvello(SPEC)
    t.subscribe(listener)
    t.load(SPEC)  # first load always reloads
    assert seen == [("graph", {})] and t._spec_hash is not None
    spec = t.spec
    with caplog.at_level(logging.INFO, "tarvello.tarvello"):
        t.load(spec_file)  # same text from a file: no change
    assert own_messages(caplog) == ["Tarvello spec unchanged."]
    assert t.spec is spec and len(seen) == 1
    data = {"7": [1]}
    t.load(SPEC, external_inputs=data)  # inputs replaced even without a reload
    assert t.external_inputs is data and t.spec is spec
    t.load(SPEC, external_inputs={})
    assert t.external_inputs is data
    t.load()
    assert t.spec == TarvelloSpec() and len(seen) == 2
    t.load()
    assert len(seen) == 2
    # A new workspace reloads even the same (empty) specification and builds its project.
    t.load(workspace_path=ws)
    assert t.workspace_path == ws and len(seen) == 3
    assert (ws / "pipeline" / "conf" / "base" / "catalog.yml").is_file()
    t.load(workspace_path=str(ws))  # equal path: no change
    assert len(seen) == 3


def test_failed_load_leaves_the_orchestrator_as_it_was(ws, tmp_path, events):
    seen, listener = events
    t = Tarvello(workspace_path=ws)
    t.load(SPEC)
    t.subscribe(listener)
    state = (t.spec, t._spec_hash, t.workspace_path, t.external_inputs)
    t._data_cache["kept"] = 1
    t._last_run_hash = "h"
    with pytest.raises(Exception):
        t.load("<tarvello><inputs>", external_inputs={"1": SALES})
    blocker = tmp_path / "a-file"
    blocker.write_text("not a directory")
    with pytest.raises(OSError):  # the project generator cannot write there
        t.load(OTHER_SPEC, workspace_path=blocker)
    assert (t.spec, t._spec_hash, t.workspace_path, t.external_inputs) == state
    assert t._data_cache == {"kept": 1} and t._last_run_hash == "h" and seen == []
    t.load(OTHER_SPEC)  # the retry really loads
    assert t.spec.nodes[0].input_ports[2].value == "200" and seen == [("graph", {})]


def test_reset_spec_wipes_statistics_and_forces_a_reload(ws, events):
    seen, listener = events
    t = Tarvello(workspace_path=ws)
    t.load(INPUTS_ONLY)
    assert t.run() == (True, "")
    stats = ws / "pipeline" / "cache" / "catalogue_stats.json"
    assert json.loads(stats.read_text())["datasets"]
    t.subscribe(listener)
    t.reset_spec()
    assert t.spec == TarvelloSpec() and t._spec_hash is None and t._last_run_hash is None
    assert json.loads(stats.read_text()) == {"datasets": {}, "last_pipeline_run": ""}
    assert seen == [("graph", {})]
    t.load(INPUTS_ONLY)
    assert len(t.spec.inputs) == 2 and len(seen) == 2


def test_purge_removes_only_generated_project_paths(tmp_path, monkeypatch):
    project_src = tmp_path / "ws" / "pipeline" / "src"
    (project_src / "viz_wrapper").mkdir(parents=True)
    unrelated = tmp_path / "pipelines"
    unrelated.mkdir()
    path = [str(project_src), str(tmp_path / "ws" / "pipeline"), str(unrelated), "/opt/Pipeline", "/usr/lib"]
    monkeypatch.setattr(sys, "path", list(path))
    same_list = sys.path
    for name in ("viz_wrapper", "viz_wrapper.settings", "viz_wrapper_extra"):
        monkeypatch.setitem(sys.modules, name, type(sys)(name))
    Tarvello._purge_wrapper_modules()
    assert sys.path is same_list
    assert sys.path == [str(unrelated), "/opt/Pipeline", "/usr/lib"]
    assert not [m for m in sys.modules if m.startswith("viz_wrapper")]


def test_get_xsd_reads_the_packaged_schema():
    packaged = (orch_module.Path(orch_module.__file__).parent / "TransformGraph.xsd").read_text("utf-8")
    assert Tarvello().get_xsd() == packaged


def test_pushd_restores_the_directory(tmp_path):
    here = os.getcwd()
    with pytest.raises(FileNotFoundError):
        with orch_module.pushd(tmp_path / "missing"):
            pass
    with pytest.raises(ZeroDivisionError):
        with orch_module.pushd(tmp_path) as target:
            assert target is None and os.getcwd() == str(tmp_path.resolve())
            1 / 0
    assert os.getcwd() == here


# ---- change digest ------------------------------------------------------

def test_change_digest(ws):
    saved = ws / "tarvello.xml"
    saved.write_bytes(SPEC.encode())
    t = Tarvello(workspace_path=ws)
    first = t._get_project_hash()
    assert len(first) == 64 and first == first.lower()

    t.spec.inputs[0].label = "edited in memory"  # the saved file wins
    assert t._get_project_hash() == first
    saved.write_bytes(SPEC.replace("\n", "\r\n").encode())
    assert t._get_project_hash() == first
    saved.write_bytes(SPEC.encode() + b" ")
    assert t._get_project_hash() != first
    saved.write_bytes(SPEC.encode())

    csv = ws / "sales.csv"
    times = csv.stat()
    csv.write_text("region,amount\nX,1\n")
    os.utime(csv, ns=(times.st_atime_ns, times.st_mtime_ns))
    assert t._get_project_hash() == first  # content alone does not count
    os.utime(csv, ns=(times.st_atime_ns, times.st_mtime_ns + 1000))
    touched = t._get_project_hash()
    assert touched != first
    t.external_inputs["1"] = SALES
    assert t._get_project_hash() == touched

    saved.write_bytes(b"\xff\xfe not utf-8")  # unreadable: the in-memory form counts
    by_spec = t._get_project_hash()
    t.spec.inputs[0].label = "again"
    assert t._get_project_hash() != by_spec


def test_change_digest_inputs_without_files(tmp_path):
    spec = TarvelloSpecParser.parse(INPUTS_ONLY)
    t = Tarvello(workspace_path=tmp_path)
    t.spec = spec
    missing = t._get_project_hash()
    assert t._get_project_hash() == missing
    (tmp_path / "regions.parquet").mkdir()  # a folder contributes nothing
    assert t._get_project_hash() == missing
    (tmp_path / "sales.csv").write_text("a\n1\n")
    assert t._get_project_hash() != missing


# ---- catalog, identifier map, dataset access ----------------------------

def test_catalog_is_cached_until_regeneration(ws):
    t = Tarvello(SPEC, workspace_path=ws)
    catalog = t._get_catalog()
    assert t._get_catalog() is catalog
    t.get_id_for_name("sales")
    t._ensure_wrapper()
    assert t._catalog_instance is None and t._id_name_map == {}
    t.load(OTHER_SPEC)
    assert t._get_catalog() is not catalog


def test_identifier_map_with_synthetic_parquet_ids(ws):
    t = Tarvello(SPEC, workspace_path=ws)
    inputs = t._inputs_dir
    inputs.mkdir(parents=True)
    for stem in ("extra_a", "sales", "extra_b"):
        SALES.to_parquet(inputs / f"{stem}.parquet")
    t.spec.inputs[1].id = "r2"  # not all digits: does not count for numbering
    listing = [p.stem for p in inputs.glob("*.parquet") if p.stem != "sales"]
    assert t.get_id_for_name("sales") == "1"
    ids = t._id_name_map
    assert list(ids.items())[:3] == [("1", "sales"), ("r2", "regions"), ("4", t.spec.get_name(4))]
    assert list(ids.items())[3:] == [("5", listing[0]), ("6", listing[1])]
    assert t.get_id_for_name("nothing") is None
    assert t.get_dataset("5").equals(SALES)  # through the map, from the inputs directory
    assert t.get_dataset(1).equals(t.get_dataset("1"))


def _partitioned_catalog(tmp_path, keys):
    folder = tmp_path / "parts"
    folder.mkdir()
    for k in keys:
        pd.DataFrame({"k": [k]}).to_parquet(folder / f"{k}.parquet")
    return DataCatalog.from_config({
        "parts": {"type": "partitions.PartitionedDataset", "path": str(folder),
                  "dataset": "pandas.ParquetDataset", "filename_suffix": ".parquet"},
        "empty": {"type": "json.JSONDataset", "filepath": str(tmp_path / "empty.json")},
    })


@pytest.mark.parametrize("time, expected", [(1, "b"), (7, "c"), (-2, "a"), (True, "b")])
def test_get_dataset_picks_a_partition_by_position(tmp_path, time, expected):
    t = Tarvello(workspace_path=tmp_path)
    t._catalog_instance = _partitioned_catalog(tmp_path, ["a", "b", "c"])
    part = t.get_dataset("parts", time)
    assert part["k"].tolist() == [expected]
    assert t._data_cache[f"parts:t{time}"] is part
    loaders = t.get_dataset("parts")
    assert sorted(loaders) == ["a", "b", "c"] and all(callable(v) for v in loaders.values())


def test_get_dataset_time_partitioned_input_gives_its_first_partition(tmp_path):
    t = Tarvello(workspace_path=tmp_path)
    t.spec = TarvelloSpecParser.parse(
        '<tarvello><inputs><input id="9" label="Parts" location="x.csv" format="CSV" '
        'temporalFiles="2024-02.csv|2024-01.csv"/></inputs></tarvello>')
    t._catalog_instance = _partitioned_catalog(tmp_path, ["2024-02", "2024-01"])
    assert t.spec.get_name("9") == "parts"
    assert t.get_dataset("9")["k"].tolist() == ["2024-01"]
    assert "parts" in t._data_cache


def own_messages(caplog):
    """Messages of the orchestrator's logger only (Kedro logs beside it)."""
    return [r.getMessage() for r in caplog.records if r.name == "tarvello.tarvello"]


def test_get_dataset_caches_and_reports_a_failed_load(ws, caplog):
    t = Tarvello(SPEC, workspace_path=ws)
    with caplog.at_level(logging.INFO, "tarvello.tarvello"):
        sales = t.get_dataset("1")
        caplog.clear()
        assert t.get_dataset("1") is sales and own_messages(caplog) == []
        sales["extra"] = 1
        assert "extra" in t.get_dataset("sales")
        with pytest.raises(Exception) as failure:
            t.get_dataset("4")  # never produced
    large = t.spec.get_name(4)
    messages = own_messages(caplog)
    assert messages[0] == f"Loading {large} (ID: 4, time=None) via catalog..."
    assert messages[1] == f"Failed to load dataset {large}: {failure.value}"
    assert f"{large}.json" in str(failure.value)
    assert large not in t._data_cache
    t._data_dir.mkdir(parents=True, exist_ok=True)
    SALES.to_parquet(ws / "pipeline" / "data" / f"{large}.parquet")
    assert t.get_dataset(4, 3).equals(SALES) and f"{large}:t3" in t._data_cache


def test_list_data_names_are_all_loadable(ws):
    t = Tarvello(SPEC.replace('format="PARQUET"', 'format="MEMORY"'), {"2": REGIONS}, ws)
    data = t._data_dir
    (data / "inputs").mkdir(parents=True)
    SALES.to_parquet(data / "inputs" / "staged.parquet")
    SALES.to_parquet(data / "inputs" / "sales.parquet")
    (data / "out_partitioned").mkdir()
    SALES.to_parquet(data / "out_partitioned" / "p1.parquet")
    REGIONS.to_parquet(data / "out_partitioned" / "p2.parquet")
    (data / "y_partitioned").write_text("a file")
    SALES.to_parquet(data / "direct.parquet")
    names = t.list_data()
    assert names == ["sales", "regions", "staged", "p1", "p2"]
    loaded = {n: t.get_dataset(n) for n in names}
    assert loaded["regions"] is REGIONS and loaded["p2"].equals(REGIONS)
    assert loaded["staged"].equals(SALES)


def test_get_datasets_metadata(ws, capsys):
    assert Tarvello().get_datasets_metadata() == []
    t = Tarvello(workspace_path=ws)
    (ws / "pipeline" / "cache" / "catalogue_stats.json").unlink()
    assert t.get_datasets_metadata() == []
    assert "[WARNING] Cache file does not exist" in capsys.readouterr().out


# ---- run of a specification without nodes -------------------------------

MIXED_INPUTS = """<tarvello><inputs>
  <input id="1" label="Sales" location="sales.csv" format="CSV"/>
  <input id="2" label="Mem" location="" format="memory"/>
  <input id="3" label="Gone" location="gone.csv" format="CSV"/>
  <input id="4" label="Raw" location="vol.zraw" format="ZRAW"/>
</inputs></tarvello>"""


def test_run_without_nodes_records_input_statistics(ws, events, caplog):
    seen, listener = events
    memory = pd.DataFrame({"n": [str(i) for i in range(30)]})
    t = Tarvello(MIXED_INPUTS, {"2": memory}, ws)
    t.subscribe(listener)
    with caplog.at_level(logging.INFO, "tarvello.tarvello"):
        assert t.run() == (True, "")
    assert seen == [("status", {"status": "running"}), ("graph_update", {}),
                    ("status", {"status": "completed"})]
    assert "Pipeline is empty (no nodes). Skipping Kedro run." in caplog.messages
    assert any(m.startswith("Could not extract stats for input 'gone': ") for m in caplog.messages)
    stats = {s["name"]: s for s in t.get_datasets_metadata()}
    assert set(stats) == {"sales", "mem"}
    assert stats["sales"]["rows"] == "3" and stats["sales"]["data_id"] == "1"
    assert [f["name"] for f in stats["sales"]["fields"]] == ["region", "amount"]
    # The in-memory frame is held in the cache and was retyped in place.
    assert t._data_cache["mem"] is memory and memory["n"].dtype == "Int64"
    assert t._last_run_hash == t._get_project_hash()

    seen.clear()
    assert t.run() == (True, "") and seen == [("status", {"status": "completed"})]
    (ws / "pipeline" / "cache" / "catalogue_stats.json").write_text(json.dumps(
        {"datasets": {"sales": {"id": "1", "type": "input", "row_count": 99, "fields": []}},
         "last_pipeline_run": ""}))
    assert t.run(lazy=False) == (True, "")
    stats = {s["name"]: s for s in t.get_datasets_metadata()}
    assert stats["sales"]["rows"] == "3"  # an entry without fields is described again
    assert len(seen) == 4


SERIES = """<tarvello><inputs>
  <input id="5" label="Series" location="s1.csv" format="CSV" temporalFiles="s1.csv|s2.csv|s3.csv"
         %s/>
</inputs></tarvello>"""


@pytest.mark.parametrize("mode, label", [("", "partition"), ('collectionTimeMode="true"', "time")])
def test_run_without_nodes_describes_partitioned_inputs(ws, mode, label):
    for i in (1, 2, 3):
        pd.DataFrame({"v": [i, i * 10]}).to_csv(ws / f"s{i}.csv", index=False)
    t = Tarvello(SERIES % mode, workspace_path=ws)
    assert t.run() == (True, "")
    stats = t._datasets_metadata.read_from_cache()
    series = stats["series"]
    assert series.row_count == 6
    partition = [f for f in series.fields if f.name == "__partition__"]
    assert len(partition) == 1 and partition[0].distinct_count == 3
    assert partition[0].units == label
    assert t.run(lazy=False) == (True, "")  # already described: the field is not added twice
    assert [f.name for f in t._datasets_metadata.read_from_cache()["series"].fields].count(
        "__partition__") == 1


def test_run_without_workspace_raises_before_anything(events):
    seen, listener = events
    t = Tarvello(INPUTS_ONLY)
    t.subscribe(listener)
    with pytest.raises(ValueError, match="^Workspace path required for execution.$"):
        t.run()
    assert seen == []


def test_no_node_run_failure_is_reported_and_keeps_no_digest(ws, events, monkeypatch):
    seen, listener = events
    t = Tarvello(INPUTS_ONLY, workspace_path=ws)
    t.subscribe(listener)
    t._datasets_metadata.clear()

    def broken_read(self):
        raise RuntimeError("statistics file broken")

    monkeypatch.setattr(type(t._datasets_metadata), "read_from_cache", broken_read)
    with pytest.raises(RuntimeError, match="statistics file broken"):
        t.run()
    assert seen == [("status", {"status": "running"}), ("status", {"error": "statistics file broken"})]
    assert t._last_run_hash is None


def test_staged_inputs_stay_in_the_inputs_directory(ws, caplog):
    t = Tarvello(INPUTS_ONLY, {"../../../escape": SALES, "a/b": {"x": "é"}, 7: [1, 2], "n": 5}, ws)
    with caplog.at_level(logging.WARNING, "tarvello.tarvello"):
        assert t.run() == (True, "")
    inputs = t._inputs_dir
    assert sorted(p.name for p in inputs.iterdir()) == ["7.json", "b.json", "escape.parquet"]
    assert (inputs / "b.json").read_text() == '{\n    "x": "\\u00e9"\n}'
    assert own_messages(caplog) == ["Unsupported input data type for n: <class 'int'>"]
    assert not (ws.parent / "escape.parquet").exists()
