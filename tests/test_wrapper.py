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
DISABLE_HOOKS_FOR_PLUGINS = ("kedro-viz",)'''
NO_HOOKS = '''HOOKS = ()
DISABLE_HOOKS_FOR_PLUGINS = ("kedro-viz",)'''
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
