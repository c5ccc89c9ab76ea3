"""The managed Kedro project of a workspace: skeleton and seed files,
packaging and settings files, data catalog, pipeline registry and labels."""
import ast
import json
import logging
import math
import os
import time

import kedro
import pandas as pd
import pytest
import yaml
from kedro.io import DataCatalog
from PIL import Image

import tarvello.portlist as portlist
import tarvello.wrapper as wrapper
from tarvello.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, TarvelloSpec
from tarvello.wrapper import ManagedProjectBuilder, _catalog_suffix, _kedro_viz_metadata, _write_if_changed

REGISTRY = {name: {} for name in (
    "filter_greater_than", "filter_equal", "join", "union", "tidy_excel_data", "split_data", "compute")}

GENERATED = ["pyproject.toml", "src/viz_wrapper/settings.py", "conf/base/catalog.yml",
             "src/viz_wrapper/pipeline_registry.py", "label_mapping.json"]


def test_contract(contract):
    contract(wrapper, {
        "TarvelloSpec": None, "_sanitize_name": None, "prepare_load_args": None, "_resolve_port_type": None,
        "parse_port_value": None, "yaml": None, "kedro": None, "logger": None, "_SCALAR_TYPES": None,
        "ManagedProjectBuilder": None,
        "_write_if_changed": "(path: 'Path', content: 'str') -> 'bool'",
        "_catalog_suffix": "(port_type: 'Optional[str]') -> 'str'",
        "_kedro_viz_metadata": "(layer: 'str') -> 'Dict[str, Any]'",
    })
    methods = {
        "__init__": "(self, workspace_path: 'Path') -> 'None'",
        "build": "(self, spec: 'TarvelloSpec', transform_registry: 'Dict[str, Any]', "
                 "include_viz_hooks: 'bool' = True) -> 'None'",
        "_ensure_directories": "(self) -> 'None'",
        "_resolve_input_path": "(self, location: 'str') -> 'str'",
        "_generate_pyproject": "(self) -> 'None'",
        "_generate_settings": "(self, include_viz_hooks: 'bool' = True) -> 'None'",
        "_generate_catalog": "(self, spec: 'TarvelloSpec', registry: 'Dict[str, Any]') -> 'None'",
        "_generate_pipeline_registry": "(self, spec: 'TarvelloSpec', registry: 'Dict[str, Any]') -> 'None'",
    }
    import inspect
    for name, sig in methods.items():
        method = getattr(ManagedProjectBuilder, name)
        assert method.__module__ == "tarvello.wrapper"
        assert method.__qualname__ == f"ManagedProjectBuilder.{name}"
        assert str(inspect.signature(method)) == sig, name
    assert ManagedProjectBuilder.__mro__ == (ManagedProjectBuilder, object)
    assert wrapper._SCALAR_TYPES == frozenset({"FLOAT", "INTEGER", "BOOLEAN", "STRING"})
    assert wrapper.logger.name == "tarvello.wrapper"
    import tarvello.builder, tarvello.loaders, tarvello.parser
    assert wrapper.TarvelloSpec is tarvello.parser.TarvelloSpec
    assert wrapper.prepare_load_args is tarvello.loaders.prepare_load_args
    assert wrapper.parse_port_value is tarvello.builder.parse_port_value


# -- skeleton and the write-on-change rule ------------------------------------

def _age(root):
    """Sets every file's modification time an hour back; returns the times."""
    times = {}
    for p in root.rglob("*"):
        if p.is_file():
            past = time.time() - 3600
            os.utime(p, (past, past))
            times[p.relative_to(root).as_posix()] = p.stat().st_mtime_ns
    return times


def test_first_build_makes_the_skeleton_and_a_second_rewrites_nothing(tmp_path):
    workspace = tmp_path / "ws" / "deep"
    builder = ManagedProjectBuilder(workspace)
    assert builder.workspace_path is workspace and builder.wrapper_dir == workspace / "pipeline"
    assert not workspace.exists()
    builder.build(TarvelloSpec(), {})
    root = workspace / "pipeline"
    assert sorted(p.relative_to(root).as_posix() for p in root.rglob("*")) == sorted([
        "cache", "cache/catalogue_stats.json", "conf", "conf/base", "conf/base/catalog.yml",
        "conf/base/parameters.yml", "conf/local", "conf/logging.yml", "label_mapping.json", "pyproject.toml",
        "src", "src/viz_wrapper", "src/viz_wrapper/__init__.py", "src/viz_wrapper/pipeline_registry.py",
        "src/viz_wrapper/settings.py"])
    assert (root / "conf/logging.yml").read_bytes() == \
        b"version: 1\ndisable_existing_loggers: False\nloggers:\n  kedro:\n    level: WARNING\n"
    assert (root / "cache/catalogue_stats.json").read_bytes() == b'{"datasets": {}, "last_pipeline_run": ""}'
    assert (root / "src/viz_wrapper/__init__.py").read_bytes() == b""
    assert (root / "conf/base/parameters.yml").read_bytes() == b""
    assert (root / "label_mapping.json").read_text() == "{}"

    before = _age(root)
    builder.build(TarvelloSpec(), {})
    assert _age_kept(root, before)


def _age_kept(root, before):
    return {p.relative_to(root).as_posix(): p.stat().st_mtime_ns for p in root.rglob("*") if p.is_file()} == before


def test_seed_files_are_never_overwritten_and_come_back_when_deleted(tmp_path):
    builder = ManagedProjectBuilder(tmp_path)
    builder.build(TarvelloSpec(), {})
    root = tmp_path / "pipeline"
    edited = {"conf/logging.yml": "version: 1\n", "conf/base/parameters.yml": "n: 3\n",
              "src/viz_wrapper/__init__.py": "# mine\n"}
    for rel, text in edited.items():
        (root / rel).write_text(text)
    stats = root / "cache/catalogue_stats.json"
    stats.write_text('{"datasets": {"a": {}}, "last_pipeline_run": "x"}')
    builder.build(TarvelloSpec(), {})
    builder.build(TarvelloSpec(), {})
    assert {rel: (root / rel).read_text() for rel in edited} == edited
    assert json.loads(stats.read_text())["datasets"] == {"a": {}}
    stats.unlink()
    builder.build(TarvelloSpec(), {})
    assert stats.read_text() == '{"datasets": {}, "last_pipeline_run": ""}'


@pytest.mark.parametrize("existing, written", [
    (None, True),
    (b"same\ntext", False),
    (b"same\r\ntext", False),      # universal newlines: the same text
    (b"same\rtext", False),
    (b"same\ntext\n", True),
    (b"\xff\xfe not utf-8", True),
])
def test_write_if_changed(tmp_path, existing, written):
    path = tmp_path / "f.txt"
    if existing is not None:
        path.write_bytes(existing)
    assert _write_if_changed(path, "same\ntext") is written
    assert path.read_bytes() == (b"same\ntext" if written else existing)


def test_write_if_changed_reports_write_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        _write_if_changed(tmp_path / "missing" / "f.txt", "x")


@pytest.mark.parametrize("port_type, suffix", [
    ("FLOAT", ""), ("INTEGER", ""), ("BOOLEAN", ""), ("STRING", ""), ("DICT", ""),
    ("JSON", "#json"), ("LIST", "#json"),
    ("DATAFRAME", "#parquet"), ("IMAGE", "#parquet"), ("COLUMN_NAME", "#parquet"),
    ("COLUMN_NAME_OR_LIST", "#parquet"), ("json", "#parquet"), ("Dict", "#parquet"), (None, "#parquet"),
])
def test_catalog_suffix(port_type, suffix):
    assert _catalog_suffix(port_type) == suffix


def test_kedro_viz_metadata_is_a_new_map_each_time():
    a, b = _kedro_viz_metadata("input"), _kedro_viz_metadata("input")
    assert a == {"kedro-viz": {"layer": "input", "preview_args": {"nrows": 10}}}
    a["kedro-viz"]["preview_args"]["nrows"] = 99
    assert b["kedro-viz"]["preview_args"]["nrows"] == 10


def test_resolve_input_path_prefers_inputs_then_workspace_then_data_inputs(tmp_path):
    ws = tmp_path / "ws"
    (ws / "inputs").mkdir(parents=True)
    (ws / "pipeline" / "data" / "inputs").mkdir(parents=True)
    for rel in ("inputs/both.csv", "both.csv", "only_ws.csv", "pipeline/data/inputs/staged.csv"):
        (ws / rel).write_text("a\n1\n")
    builder = ManagedProjectBuilder(ws)
    real = ws.resolve().as_posix()
    assert builder._resolve_input_path("both.csv") == f"{real}/inputs/both.csv"
    assert builder._resolve_input_path("only_ws.csv") == f"{real}/only_ws.csv"
    assert builder._resolve_input_path("staged.csv") == f"{real}/pipeline/data/inputs/staged.csv"
    assert builder._resolve_input_path("sub/../nowhere.csv") == f"{real}/nowhere.csv"
    assert builder._resolve_input_path("") == f"{real}/inputs"
    assert builder._resolve_input_path("/abs/x/../y.csv") == "/abs/y.csv"


def test_resolve_input_path_of_empty_text_without_inputs_dir_is_the_workspace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ws").mkdir()
    assert ManagedProjectBuilder("ws")._resolve_input_path("") == (tmp_path / "ws").resolve().as_posix()


# -- pyproject.toml and settings.py -----------------------------------------

PYPROJECT = f'''[tool.kedro]
package_name = "viz_wrapper"
project_name = "Viz Wrapper"
kedro_init_version = "{kedro.__version__}"

[project]
name = "viz_wrapper"
version = "0.1.0"
description = "Auto-generated wrapper"
requires-python = ">=3.10"
dependencies = [
    "kedro", 
    "kedro-datasets", 
    "pandas", 
    "pyarrow", 
    "tarvello"
]

[tool.setuptools.packages.find]
where = ["src"]
namespaces = false'''

SETTINGS_HEAD = '''from kedro.config import OmegaConfigLoader

CONFIG_LOADER_CLASS = OmegaConfigLoader
CONFIG_LOADER_ARGS = {"base_env": "base", "default_run_env": "local"}

'''
VIZ_HOOKS = '''try:
    from kedro_viz.integrations.kedro.hooks import DatasetStatsHook
    from kedro_viz.integrations.kedro.run_hooks import PipelineRunStatusHook
    HOOKS = (DatasetStatsHook(), PipelineRunStatusHook())
except ImportError:
    HOOKS = ()
DISABLE_HOOKS_FOR_PLUGINS = ("kedro-viz", "kedro-telemetry")'''
NO_HOOKS = '''HOOKS = ()
DISABLE_HOOKS_FOR_PLUGINS = ("kedro-viz", "kedro-telemetry")'''
SETTINGS_TAIL = '''

# Workaround for pydantic-core bug: pd.NaT passes isinstance(x, datetime)
# but NaT.year returns nan (float), crashing Pydantic's JSON serializer.
# Replace NaT with None in preview output only.
try:
    import pandas as _pd
    from functools import wraps
    _NaTType = type(_pd.NaT)

    def _patch_preview_nat(cls):
        _orig = cls.preview
        @wraps(_orig)
        def preview(self, *args, **kwargs):
            result = _orig(self, *args, **kwargs)
            if isinstance(result, dict) and 'data' in result:
                result['data'] = [
                    [None if isinstance(v, _NaTType) else v for v in row]
                    for row in result['data']
                ]
            return result
        cls.preview = preview

    from kedro_datasets.pandas import ParquetDataset, CSVDataset
    _patch_preview_nat(ParquetDataset)
    _patch_preview_nat(CSVDataset)
except Exception:
    pass'''


def test_pyproject_and_settings_are_exact_and_the_flag_rewrites_only_settings(tmp_path):
    builder = ManagedProjectBuilder(tmp_path)
    builder.build(TarvelloSpec(), {})
    root = tmp_path / "pipeline"
    assert (root / "pyproject.toml").read_bytes() == PYPROJECT.encode()
    settings = root / "src/viz_wrapper/settings.py"
    assert settings.read_text() == SETTINGS_HEAD + VIZ_HOOKS + SETTINGS_TAIL
    before = _age(root)
    builder.build(TarvelloSpec(), {}, include_viz_hooks=0)
    assert settings.read_text() == SETTINGS_HEAD + NO_HOOKS + SETTINGS_TAIL
    after = {p.relative_to(root).as_posix(): p.stat().st_mtime_ns for p in root.rglob("*") if p.is_file()}
    assert [rel for rel in after if after[rel] != before[rel]] == ["src/viz_wrapper/settings.py"]
    compile(settings.read_text(), "settings.py", "exec")


def test_pyproject_with_a_final_line_feed_is_rewritten(tmp_path):
    builder = ManagedProjectBuilder(tmp_path)
    builder._ensure_directories()
    (tmp_path / "pipeline/pyproject.toml").write_text(PYPROJECT + "\n")
    builder._generate_pyproject()
    assert (tmp_path / "pipeline/pyproject.toml").read_text() == PYPROJECT


# -- catalog.yml --------------------------------------------------------------

def _catalog(tmp_path, inputs=(), nodes=()):
    builder = ManagedProjectBuilder(tmp_path)
    builder._ensure_directories()
    builder._generate_catalog(TarvelloSpec(inputs=list(inputs), nodes=list(nodes)), REGISTRY)
    return yaml.safe_load((tmp_path / "pipeline/conf/base/catalog.yml").read_text())


def _data(tmp_path):
    return (tmp_path / "pipeline" / "data").resolve().as_posix()


def test_empty_specification_gives_exactly_the_two_factories(tmp_path):
    data = _data(tmp_path)
    _catalog(tmp_path)
    assert (tmp_path / "pipeline/conf/base/catalog.yml").read_text() == f"""'{{name}}#parquet':
  type: pandas.ParquetDataset
  filepath: {data}/{{name}}.parquet
  save_args:
    engine: pyarrow
  versioned: false
  metadata:
    kedro-viz:
      layer: output
      preview_args:
        nrows: 10
'{{name}}#json':
  type: tarvello.datasets.json.JSONDataset
  filepath: {data}/{{name}}.json
"""


META_IN = {"kedro-viz": {"layer": "input", "preview_args": {"nrows": 10}}}


@pytest.mark.parametrize("location, fmt, entry", [
    ("", "CSV", None),
    ("", "MEMORY", {"type": "MemoryDataset", "metadata": META_IN}),
    ("", "memory", None),
    ("/d/scan.zraw", "zraw", None), ("/d/scan.mhd", "Mhd", None), ("/d/ct", "DICOM", None),
    ("/d/rec.edf", "edf", {"type": "tarvello.datasets.edf.EDFDataset", "filepath": "/d/rec.edf",
                           "metadata": META_IN}),
    ("/d/pic.png", "PNG", {"type": "pillow.ImageDataset", "filepath": "/d/pic.png"}),
    ("/d/doc.json", "JSON", {"type": "json.JSONDataset", "filepath": "/d/doc.json"}),
    ("/d/t.parquet", "PARQUET", {"type": "pandas.ParquetDataset", "filepath": "/d/t.parquet",
                                 "metadata": META_IN}),
    ("/d/t.tsv", "TSV", {"type": "pandas.CSVDataset", "filepath": "/d/t.tsv", "load_args": {"sep": "\t"},
                         "metadata": META_IN}),
    ("/d/book.xls", "XLS", {"type": "pandas.ExcelDataset", "filepath": "/d/book.xlsx",
                            "load_args": {"sheet_name": None, "header": None}, "metadata": META_IN}),
    ("/d/Book.XLSX", "XLSX", {"type": "pandas.ExcelDataset", "filepath": "/d/Book.xlsx",
                              "load_args": {"sheet_name": None, "header": None}, "metadata": META_IN}),
    ("/d/book", "ODS", {"type": "pandas.ExcelDataset", "filepath": "/d/book.xlsx",
                        "load_args": {"sheet_name": None, "header": None}, "metadata": META_IN}),
    ("/d/notes.txt", "TXT", None),          # no dataset type reads it: no invented class
    ("/d/t.feather", "FEATHER", None),
])
def test_input_entries(tmp_path, location, fmt, entry):
    options = {"temporalFiles": "a.edf|b.edf"} if fmt == "edf" else {}
    catalog = _catalog(tmp_path, [InputSpec("1", "In", location, fmt, options)])
    assert catalog.get("in") == entry
    assert list(catalog)[-2:] == ["{name}#parquet", "{name}#json"]


def test_a_format_without_dataset_type_is_left_out_with_a_warning(tmp_path, caplog):
    with caplog.at_level(logging.WARNING, logger="tarvello.wrapper"):
        catalog = _catalog(tmp_path, [InputSpec("7", "Notes", "/d/notes.txt", "TXT")])
    assert "notes" not in catalog
    assert [r.getMessage() for r in caplog.records] == [
        "Input '7' has the format 'TXT', which no dataset type reads; it is left out of the catalog"]


def test_reader_arguments_only_reach_readers_that_take_them(tmp_path, caplog):
    (tmp_path / "t.csv").write_text("a;b\n1;2\n3;4\n")
    inputs = [
        InputSpec("1", "csv in", str(tmp_path / "t.csv"), "csv", {"sep": ";", "header": None, "skiprows": 2,
                                                                   "jsonPattern": "x"}),
        InputSpec("2", "pq in", "/d/t.parquet", "PARQUET", {"sep": ",", "header": 0}),
        InputSpec("3", "sniffed", str(tmp_path / "t.csv"), "CSV"),
    ]
    with caplog.at_level(logging.WARNING, logger="tarvello.wrapper"):
        catalog = _catalog(tmp_path, inputs)
    assert catalog["csv_in"]["load_args"] == {"sep": ";", "header": None, "skiprows": 2}
    assert "load_args" not in catalog["pq_in"]
    assert catalog["sniffed"]["load_args"] == {"sep": ";", "header": 0}
    assert [r.getMessage() for r in caplog.records] == [
        "Reader options 'jsonPattern' of input '1' are not accepted by pandas.CSVDataset; left out",
        "Reader options 'sep', 'header' of input '2' are not accepted by pandas.ParquetDataset; left out"]


def test_relative_location_is_catalogued_absolute_and_sniffed_there(tmp_path):
    ws = tmp_path / "ws"
    (ws / "inputs").mkdir(parents=True)
    (ws / "inputs" / "s.csv").write_text("name,n\nx,1\ny,2\n")
    catalog = _catalog(ws, [InputSpec("1", "S", "s.csv", "CSV")])
    assert catalog["s"]["filepath"] == (ws / "inputs" / "s.csv").resolve().as_posix()
    assert catalog["s"]["load_args"] == {"sep": ",", "header": 0}


def test_tidy_node_entries_and_map_valued_outputs(tmp_path):
    data = _data(tmp_path)
    tidy = lambda nid, outs, ref="1": NodeSpec(nid, "", "tidy_excel_data",  # noqa: E731
                                               [InputPortSpec("data", source_ref=ref)], outs)
    nodes = [
        tidy("10", [OutputPortSpec(11, "result", "Tables", "DICT")]),
        tidy("12", [OutputPortSpec(13, "result", "Second", "DATAFRAME")]),
        NodeSpec("14", "", "filter_equal", [InputPortSpec("df", source_ref=11)],
                 [OutputPortSpec(15, "result", "Parts", "DICT"), OutputPortSpec(16, "mask", "Keep", "DATAFRAME"),
                  OutputPortSpec(17, "other", "book", "DICT")]),
        NodeSpec("18", "", "tidy_excel_data", [InputPortSpec("data", value="/d/w.xlsx")],
                 [OutputPortSpec(19, "result", "Static", "DICT")]),
    ]
    catalog = _catalog(tmp_path, [InputSpec("1", "Book", "/d/book.xlsx", "XLSX"),
                                  InputSpec("2", "Other", "/d/o.xlsx", "XLSX")], nodes)
    # Dataset names are unique, so the port labelled like the input gets its own.
    assert list(catalog) == ["book", "tables", "other", "second", "parts", "book_17", "static",
                             "{name}#parquet", "{name}#json"]
    assert catalog["book"]["type"] == "pandas.ExcelDataset"   # the input keeps its own entry
    assert catalog["tables"] == {
        "type": "partitions.PartitionedDataset", "path": f"{data}/tables_partitioned",
        "dataset": {"type": "pandas.ParquetDataset", "save_args": {"engine": "pyarrow"}},
        "filename_suffix": ".parquet",
        "metadata": {"kedro-viz": {"layer": "processing", "preview_args": {"nrows": 10}}}}
    assert {n: catalog[n]["metadata"]["kedro-viz"]["layer"] for n in ("second", "parts", "static")} == \
        {"second": "output", "parts": "output", "static": "output"}
    assert "keep" not in catalog

    portless = _catalog(tmp_path, [InputSpec("1", "Book", "/d/book.xlsx", "XLSX")], [tidy("20", [])])
    assert portless["excel_20"]["path"] == f"{data}/excel_20_partitioned"
    assert portless["excel_20"]["metadata"]["kedro-viz"]["layer"] == "output"


def _links(group_dir):
    return {p.name: os.readlink(p) for p in sorted(group_dir.iterdir()) if p.is_symlink()}


def test_temporal_group_links_live_in_the_project_and_follow_the_listing(tmp_path):
    shared = tmp_path / "files"
    shared.mkdir()
    for name in ("a.csv", "b.csv", "c.csv"):
        (shared / name).write_text("x,y\n1,2\n")
    group = InputSpec("1", "Sales", str(shared / "a.csv"), "CSV",
                      {"temporalFiles": "a.csv|b.csv|a.csv|missing.csv|../c.csv|.|", "sep": ",",
                       "collectionTimeMode": "daily"})
    catalog = _catalog(tmp_path, [group])
    group_dir = tmp_path.resolve() / "pipeline" / "data" / "_group_sales"
    assert catalog["sales"] == {
        "type": "partitions.PartitionedDataset", "path": group_dir.as_posix(),
        "dataset": {"type": "pandas.CSVDataset", "load_args": {"sep": ","}},
        "filename_suffix": ".csv", "metadata": META_IN}
    real = shared.resolve()
    assert _links(group_dir) == {"a.csv": str(real / "a.csv"), "b.csv": str(real / "b.csv")}
    assert sorted(p.name for p in shared.iterdir()) == ["a.csv", "b.csv", "c.csv"]  # nothing beside the files

    # The listing changes; a stale link, a dangling link and a wrong target
    # are put right, a regular file is left alone.
    (group_dir / "b.csv").unlink()
    (group_dir / "b.csv").symlink_to(real / "a.csv")
    (group_dir / "gone.csv").symlink_to(real / "nothing.csv")
    (group_dir / "mine.csv").write_text("kept")
    group.options["temporalFiles"] = "b.csv|c.csv"
    _catalog(tmp_path, [group])
    assert _links(group_dir) == {"b.csv": str(real / "b.csv"), "c.csv": str(real / "c.csv")}
    assert (group_dir / "mine.csv").read_text() == "kept"
    _catalog(tmp_path, [group])  # a rebuild is quiet
    assert _links(group_dir) == {"b.csv": str(real / "b.csv"), "c.csv": str(real / "c.csv")}


@pytest.mark.parametrize("fmt, inner", [
    ("PNG", {"type": "pillow.ImageDataset"}),
    ("JSON", {"type": "json.JSONDataset"}),
    ("PARQUET", {"type": "pandas.ParquetDataset"}),
    ("TSV", {"type": "pandas.CSVDataset", "load_args": {"sep": "\t"}}),
    ("XLSX", {"type": "pandas.ExcelDataset"}),
])
def test_temporal_group_inner_types(tmp_path, fmt, inner):
    catalog = _catalog(tmp_path, [InputSpec("1", "G", "/d/f1.x", fmt,
                                            {"temporalFiles": "f1.x|f2.x", "rootKey": "items"})])
    assert catalog["g"]["dataset"] == inner
    assert catalog["g"]["filename_suffix"] == ".x"


def test_group_of_a_format_without_dataset_type_makes_no_entry_and_no_directory(tmp_path):
    catalog = _catalog(tmp_path, [InputSpec("1", "G", "", "MEMORY", {"temporalFiles": "a|b"})])
    assert "g" not in catalog and not (tmp_path / "pipeline" / "data").exists()


def test_unchanged_specification_leaves_catalog_untouched(tmp_path):
    inputs = [InputSpec("1", "T", "/d/t.parquet", "PARQUET")]
    _catalog(tmp_path, inputs)
    path = tmp_path / "pipeline/conf/base/catalog.yml"
    os.utime(path, (1, 1))
    _catalog(tmp_path, inputs)
    assert path.stat().st_mtime == 1


def test_generated_catalog_loads_through_kedro_for_every_format(tmp_path):
    d = tmp_path / "files"
    d.mkdir()
    frame = pd.DataFrame({"a": [1, 2], "b": ["xyz", "uvw"]})
    frame.to_csv(d / "t.csv", index=False)
    frame.to_csv(d / "t.tsv", index=False, sep="\t")
    frame.to_parquet(d / "t.parquet")
    frame.to_excel(d / "t.xlsx", index=False)
    (d / "t.json").write_text('{"k": [1, 2]}')
    Image.new("RGB", (3, 2), "red").save(d / "t.png")
    Image.new("RGB", (3, 2), "red").save(d / "t.jpg")
    g = d / "g"
    g.mkdir()
    for k in (1, 2):
        frame.assign(a=frame.a * k).to_csv(g / f"day{k}.csv", index=False)
        (g / f"day{k}.json").write_text(json.dumps({"day": k}))
        frame.to_parquet(g / f"day{k}.parquet")
    inputs = [InputSpec(str(i), fmt.lower() + "_" + str(i), str(path), fmt, opts) for i, (path, fmt, opts) in
              enumerate([(d / "t.csv", "CSV", {}), (d / "t.tsv", "TSV", {}), (d / "t.parquet", "PARQUET", {}),
                         (d / "t.xlsx", "XLSX", {}), (d / "t.json", "JSON", {}), (d / "t.png", "PNG", {}),
                         (d / "t.jpg", "JPG", {}), ("", "MEMORY", {}),
                         (g / "day1.csv", "CSV", {"temporalFiles": "day1.csv|day2.csv"}),
                         (g / "day1.json", "JSON", {"temporalFiles": "day1.json|day2.json"}),
                         (g / "day1.parquet", "PARQUET", {"temporalFiles": "day1.parquet|day2.parquet"})])]
    config = _catalog(tmp_path, inputs)
    catalog = DataCatalog.from_config(config)
    assert catalog.load("csv_0").equals(frame)
    assert catalog.load("tsv_1").equals(frame)
    assert catalog.load("parquet_2").equals(frame)
    assert catalog.load("xlsx_3")["Sheet1"].values.tolist() == [["a", "b"], [1, "xyz"], [2, "uvw"]]
    assert catalog.load("json_4") == {"k": [1, 2]}
    assert catalog.load("png_5").size == (3, 2) and catalog.load("jpg_6").size == (3, 2)
    catalog.save("memory_7", frame)
    assert catalog.load("memory_7").equals(frame)
    parts = catalog.load("csv_8")
    assert sorted(parts) == ["day1", "day2"] and parts["day2"]()["a"].tolist() == [2, 4]
    assert {k: v() for k, v in catalog.load("json_9").items()} == {"day1": {"day": 1}, "day2": {"day": 2}}
    assert sorted(catalog.load("parquet_10")) == ["day1", "day2"]


# -- pipeline_registry.py and label_mapping.json -------------------------------

def _registry(tmp_path, inputs=(), nodes=(), registry=REGISTRY):
    builder = ManagedProjectBuilder(tmp_path)
    builder._ensure_directories()
    builder._generate_pipeline_registry(TarvelloSpec(inputs=list(inputs), nodes=list(nodes)), registry)
    root = tmp_path / "pipeline"
    return ((root / "src/viz_wrapper/pipeline_registry.py").read_text(),
            (root / "label_mapping.json").read_text())


def _nodes(text):
    """The node(...) calls of a generated module as maps of their arguments."""
    found = []
    for call in ast.walk(ast.parse(text)):
        if isinstance(call, ast.Call) and getattr(call.func, "id", None) == "node":
            args = {k.arg: k.value for k in call.keywords}
            func = args["func"]
            if isinstance(func, ast.Name):
                op, kwargs = func.id, {}
            else:
                inner = func.args[0]
                op = inner.args[0].id
                kwargs = eval(compile(ast.Expression(inner.keywords[0].value), "k", "eval"),
                              {"__builtins__": {}, "float": float})
                assert ast.unparse(func) == f"update_wrapper(partial({op}, **{ast.unparse(inner.keywords[0].value)}), {op})"
            found.append({"op": op, "kwargs": kwargs, "inputs": ast.literal_eval(args["inputs"]),
                          "outputs": ast.literal_eval(args["outputs"]), "name": ast.literal_eval(args["name"])})
    return found


def test_worked_example_is_exact(tmp_path):
    inputs = [InputSpec("1", "Sales 2024", "sales.csv", "CSV")]
    nodes = [NodeSpec("2", "Big sales", "filter_greater_than",
                      [InputPortSpec("df", source_ref=1), InputPortSpec("column", "amount", type="STRING"),
                       InputPortSpec("value", "100", type="FLOAT")],
                      [OutputPortSpec(3, "result", type="DATAFRAME")])]
    module, labels = _registry(tmp_path, inputs, nodes)
    assert module == '''"""Auto-generated Kedro pipeline registry. DO NOT EDIT MANUALLY."""
from functools import partial, update_wrapper
from kedro.pipeline import Pipeline, node
from tarvello.library import filter_greater_than


def register_pipelines() -> dict[str, Pipeline]:
    """Register the pipelines for this Kedro project."""
    pipeline = Pipeline([
    node(
        func=update_wrapper(partial(filter_greater_than, **{'column': 'amount', 'value': 100.0}), filter_greater_than),
        inputs={'df': 'sales_2024'},
        outputs='big_sales_out#parquet',
        name='Big_sales'
    )
    ])

    return {
        "__default__": pipeline,
        "tarvello": pipeline
    }'''
    assert labels == '{\n  "sales_2024": "Sales 2024",\n  "Big_sales": "Big sales"\n}'


def test_without_generated_nodes_the_pipeline_is_empty(tmp_path):
    module, labels = _registry(tmp_path, [InputSpec("1", "in", "a.csv", "CSV")],
                               [NodeSpec("2", "x", "not_registered", [InputPortSpec("df", source_ref=1)],
                                         [OutputPortSpec(3, "result", "Lbl")])])
    assert "from tarvello.library import" not in module
    assert "    pipeline = Pipeline([])\n" in module
    assert labels == "{}"


def _labelled(*pairs, op="filter_equal"):
    return [NodeSpec(str(nid), label, op, [], [OutputPortSpec(100 + k, "result")])
            for k, (nid, label) in enumerate(pairs)]


@pytest.mark.parametrize("nodes, names", [
    (_labelled((4, "Clean"), (9, "Clean")), ["Clean", "Clean_9"]),
    (_labelled((1, "A"), (5, "A_2"), (2, "A")), ["A", "A_2", "A_2_1"]),
    (_labelled((5, ""), (6, "")), ["filter_equal", "filter_equal_6"]),
    (_labelled((1, "Café crème"), (2, "Ventes 2024/Q1"), (3, "Prix (€) / m²"), (4, "x.y-z")),
     ["Café_crème", "Ventes_2024_Q1", "Prix_______m²", "x.y-z"]),
])
def test_node_names(tmp_path, nodes, names):
    module, labels = _registry(tmp_path, nodes=nodes)
    assert [n["name"] for n in _nodes(module)] == names
    expected = {name: n.label for name, n in zip(names, nodes) if n.label and n.label != name}
    assert json.loads(labels) == expected


def _wired(*refs):
    inputs = [InputSpec(str(k), name, f"{name}.csv", "CSV") for k, name in enumerate("abc", start=1)]
    ports = [InputPortSpec(port, source_ref=ref) for port, ref in refs]
    return inputs, [NodeSpec("9", "J", "join", ports, [OutputPortSpec(10, "result")])]


@pytest.mark.parametrize("refs, wiring", [
    ((("df", 1),), {"df": "a"}),
    ((("dfs", 1), ("dfs", 2)), {"a": "a", "b": "b"}),
    ((("dfs", 1), ("dfs", 2), ("dfs", 3)), {"a": "a", "b": "b", "c": "c"}),
    ((("left", 1), ("right", 2), ("left", 3)), {"right": "b", "a": "a", "c": "c"}),
    ((("dfs", 1), ("dfs", 1)), {"a": "a"}),
    ((("df", "77"),), {"df": "77"}),                  # a reference to nothing keeps its own text
])
def test_connected_inputs(tmp_path, refs, wiring):
    inputs, nodes = _wired(*refs)
    assert _nodes(_registry(tmp_path, inputs, nodes)[0])[0]["inputs"] == wiring


def test_output_names_carry_the_catalog_suffix(tmp_path):
    types = ["DATAFRAME", None, "JSON", "LIST", "FLOAT", "INTEGER", "BOOLEAN", "STRING", "DICT", "dataframe"]
    ports = [OutputPortSpec(10 + k, f"p{k}", f"o{k}", t) for k, t in enumerate(types)]
    nodes = [
        NodeSpec("1", "Split", "split_data", [], ports),
        NodeSpec("2", "Tidy", "tidy_excel_data", [], [OutputPortSpec(30, "result", "w", "DATAFRAME")]),
        NodeSpec("3", "Tidy two", "tidy_excel_data", [],
                 [OutputPortSpec(31, "a", "w1", "JSON"), OutputPortSpec(32, "b", "w2")]),
        NodeSpec("4", "", "compute", [InputPortSpec("df", source_ref=10), InputPortSpec("n", source_ref=14)], []),
        NodeSpec("7", "", "compute", [], []),
    ]
    module, labels = _registry(tmp_path, [InputSpec("5", "x", "x.csv", "CSV")], nodes)
    split, tidy, tidy_two, consumer, portless = _nodes(module)
    assert split["outputs"] == {
        "p0": "o0#parquet", "p1": "o1#parquet", "p2": "o2#json", "p3": "o3#json", "p4": "o4", "p5": "o5",
        "p6": "o6", "p7": "o7", "p8": "o8", "p9": "o9#parquet"}
    assert tidy["outputs"] == "w" and tidy_two["outputs"] == {"a": "w1", "b": "w2"}
    assert consumer["inputs"] == {"df": "o0#parquet", "n": "o4"}
    assert consumer["outputs"] == "node_4_out" and portless["outputs"] == "node_7_out"
    # Output labels are keyed by the suffixed names; "Split" and "Tidy" match
    # their node names, so only the second tidy node's name gets an entry.
    assert labels == ('{\n  "o0#parquet": "o0",\n  "o1#parquet": "o1",\n  "o2#json": "o2",\n'
                      '  "o3#json": "o3",\n  "o9#parquet": "o9",\n  "Tidy_two": "Tidy two"\n}')


@pytest.mark.parametrize("port_type, raw, value", [
    ("BOOLEAN", "yes", True), ("BOOLEAN", "1", True), ("BOOLEAN", "TRUE", True), ("BOOLEAN", "no", False),
    ("INTEGER", "3", 3), ("INTEGER", "3.5", "3.5"),
    ("FLOAT", "2.5", 2.5), ("FLOAT", "abc", "abc"),
    ("LIST", "[a, 'b', ]", ["a", "b"]),
    ("STRING", "it's \"q\"", "it's \"q\""),
    ("FLOAT", "nan", math.nan), ("FLOAT", "inf", math.inf), ("FLOAT", "-inf", -math.inf),
])
def test_static_values_are_typed_literals(tmp_path, port_type, raw, value):
    node = NodeSpec("1", "", "compute", [InputPortSpec("v", raw, type=port_type)], [])
    module = _registry(tmp_path, nodes=[node])[0]
    got = _nodes(module)[0]["kwargs"]["v"]
    assert type(got) is type(value)
    assert got == value or (isinstance(value, float) and math.isnan(value) and math.isnan(got))
    compile(module, "pipeline_registry.py", "exec")


def test_non_finite_values_are_written_as_float_calls(tmp_path):
    node = NodeSpec("1", "", "compute", [InputPortSpec(n, v, type="FLOAT") for n, v in
                                         (("a", "nan"), ("b", "inf"), ("c", "-inf"))], [])
    module = _registry(tmp_path, nodes=[node])[0]
    assert "**{'a': float('nan'), 'b': float('inf'), 'c': -float('inf')}" in module


def test_dataframe_typed_port_takes_the_catalogue_type(tmp_path):
    # filter_greater_than's catalogue entry types "value" as a number.
    node = NodeSpec("1", "", "filter_greater_than", [InputPortSpec("value", "7", type="DATAFRAME"),
                                                     InputPortSpec("zz", "7", type="DATAFRAME")], [])
    assert _nodes(_registry(tmp_path, nodes=[node])[0])[0]["kwargs"] == {"value": 7.0, "zz": "7"}


def test_without_the_catalogue_ports_are_typed_by_their_own_types(tmp_path, monkeypatch):
    def unavailable():
        raise OSError("unreadable XSD")
    monkeypatch.setattr(portlist, "load_function_catalogue_from_xsd", unavailable)
    node = NodeSpec("1", "", "filter_greater_than", [InputPortSpec("value", "7"),
                                                     InputPortSpec("n", "7", type="INTEGER")], [])
    assert _nodes(_registry(tmp_path, nodes=[node])[0])[0]["kwargs"] == {"value": "7", "n": 7}


def test_node_without_static_values_names_the_bare_operation(tmp_path):
    module = _registry(tmp_path, nodes=[NodeSpec("1", "", "union", [InputPortSpec("dfs", source_ref=4)], [])])[0]
    assert "        func=union,\n" in module and "partial(" not in module.partition("def ")[2]


@pytest.mark.parametrize("bad", ["not-an-identifier", "class", "with space"])
def test_operation_names_must_be_identifiers(tmp_path, bad):
    with pytest.raises(ValueError, match="is not a Python identifier"):
        _registry(tmp_path, nodes=[NodeSpec("1", "", bad, [], [])], registry={bad: {}})


def test_imports_are_sorted_and_labels_keep_their_order(tmp_path):
    inputs = [InputSpec("1", "Zeta input", "z.csv", "CSV"), InputSpec("2", "plain", "p.csv", "CSV")]
    nodes = [NodeSpec("3", "Ünïcode", "union", [], [OutputPortSpec(4, "result", "Résultat", "DATAFRAME")]),
             NodeSpec("5", "", "filter_equal", [], [])]
    module, labels = _registry(tmp_path, inputs, nodes)
    assert "\nfrom tarvello.library import filter_equal, union\n" in module
    assert labels == '{\n  "zeta_input": "Zeta input",\n  "resultat#parquet": "Résultat"\n}'


def test_regenerating_leaves_both_files_untouched(tmp_path):
    nodes = [NodeSpec("1", "N", "union", [InputPortSpec("dfs", source_ref=2)], [OutputPortSpec(3, "result")])]
    _registry(tmp_path, nodes=nodes)
    root = tmp_path / "pipeline"
    before = _age(root)
    _registry(tmp_path, nodes=nodes)
    assert _age_kept(root, before)


def test_a_failing_step_leaves_the_earlier_files_and_writes_nothing_after(tmp_path):
    # An identifier that would lead the group directory out of the data directory.
    spec = TarvelloSpec(inputs=[InputSpec("../x", "", "/d/a.csv", "CSV", {"temporalFiles": "a.csv"})])
    with pytest.raises(ValueError, match="cannot name the file group directory of input '../x'"):
        ManagedProjectBuilder(tmp_path).build(spec, REGISTRY)
    root = tmp_path / "pipeline"
    assert [rel for rel in GENERATED if (root / rel).exists()] == ["pyproject.toml", "src/viz_wrapper/settings.py"]
    assert not (tmp_path / "x").exists() and not (root / "data").exists()


def test_changed_files_are_replaced_whole_and_keep_their_mode(tmp_path):
    # A reader that opened the old file (a run on another host) keeps reading
    # the old text: the new one is a new file renamed over it, never the old
    # file rewritten in place; a file that was made executable stays so.
    path = tmp_path / "pipeline_registry.py"
    path.write_text("old = 1\n")
    path.chmod(0o750)
    reader = open(path, "rb")
    try:
        assert _write_if_changed(path, "new = 2\n" * 1000) is True
        assert reader.read() == b"old = 1\n"
    finally:
        reader.close()
    assert path.read_text() == "new = 2\n" * 1000
    assert path.stat().st_mode & 0o777 == 0o750
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipeline_registry.py"]
