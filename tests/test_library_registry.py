"""Start-up of tarvello.library and TRANSFORM_REGISTRY."""
import functools
import inspect
import pickle
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import tarvello.library as lib

ORDER = [
    "calculate_min", "calculate_max", "filter_less_than", "filter_greater_than", "filter_in_range",
    "filter_equal", "filter_not_equal", "get_top_n", "get_top_percentage", "get_bottom_n",
    "get_bottom_percentage", "aggregate_mean", "aggregate_count", "aggregate_sum", "aggregate_median",
    "add_label", "select_columns", "drop_columns", "rename_column", "count_rows", "slice_rows",
    "sort_values", "sample_rows", "calc_distance", "calc_ratio", "join", "union", "melt",
    "arithmetic_op", "normalize_column", "discretize", "extract_date_part", "rolling_statistics",
    "lag_lead", "offset_datetime", "forecast_time_series", "flatten_json", "extract_json_nodes",
    "extract_json_edges", "geocode_location", "get_country_contours", "nlp_binarize_labels_auto",
    "nlp_binarize_labels_hinted", "hierarchical_rollup", "tidy_excel_data", "image_to_dataframe",
    "extract_channel", "image_metadata", "execute_code", "concat_partitions",
]
SPECIAL_TYPES = {"calculate_min": float, "calculate_max": float, "count_rows": int, "tidy_excel_data": dict}
TAKEN_OVER = {
    "tarvello.collection.chronal": ["extract_date_part", "rolling_statistics", "lag_lead", "offset_datetime",
                                    "forecast_time_series"],
    "tarvello.collection.geo": ["geocode_location", "get_country_contours"],
    "tarvello.collection.nlp": ["nlp_binarize_labels_auto", "nlp_binarize_labels_hinted"],
    "tarvello.collection.image": ["image_to_dataframe", "extract_channel", "image_metadata"],
}
EXCEL_MESSAGE = ("Excel processing requires openpyxl. This feature is only available in server "
                 "installs of tarvello.")


def test_registry_keys_entries_and_types():
    registry = lib.TRANSFORM_REGISTRY
    assert list(registry) == ORDER
    for key, entry in registry.items():
        assert list(entry) == ["func", "output_type"], key
        assert entry["func"] is getattr(lib, key), key
        assert entry["func"].__name__ == key
        assert entry["output_type"] is SPECIAL_TYPES.get(key, pd.DataFrame), key


def test_unregistered_module_functions():
    for name in ["analyse_json", "_coerce_filter_value", "_json_type", "_fields_from_sample_df",
                 "_find_data_array", "_flatten_list", "_flatten_dict_of_paired_arrays",
                 "_apply_column_names", "_is_primitive", "_find_cytoscape_elements", "_validate_code_safety"]:
        assert callable(getattr(lib, name)) and name not in lib.TRANSFORM_REGISTRY


def test_block_lists():
    assert (len(lib.BLOCKED_MODULES), len(lib.BLOCKED_NAMES), len(lib.BLOCKED_ATTRS)) == (29, 15, 7)
    assert all(isinstance(s, set) for s in (lib.BLOCKED_MODULES, lib.BLOCKED_NAMES, lib.BLOCKED_ATTRS))
    assert "__import__" in lib.BLOCKED_NAMES and "__import__" in lib.BLOCKED_ATTRS


def test_operations_taken_over_are_the_modules_own():
    for module, names in TAKEN_OVER.items():
        mod = __import__(module, fromlist=["_"])
        for name in names:
            assert getattr(lib, name) is getattr(mod, name)


def test_table_operations_follow_the_calling_frame():
    own = [k for k in ORDER if getattr(lib, k).__module__ == "tarvello.library" and k != "tidy_excel_data"]
    assert len(own) == 37
    for key in own:
        func = lib.TRANSFORM_REGISTRY[key]["func"]
        params = list(inspect.signature(func).parameters.values())
        kinds = {p.kind for p in params}
        assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD}, key
        assert pickle.loads(pickle.dumps(func)) is func
        assert all(isinstance(p.annotation, str) for p in params if p.kind != p.VAR_KEYWORD), key
    with pytest.raises(TypeError):
        lib.select_columns(pd.DataFrame(), columns=["a"], extra=1)
    with pytest.raises(TypeError):
        lib.melt(pd.DataFrame(), None, None, "v", "w", "surplus")


def test_registry_operations_run_as_kedro_nodes():
    from kedro.io import DataCatalog, MemoryDataset
    from kedro.pipeline import node, pipeline
    from kedro.runner import SequentialRunner

    reg = lib.TRANSFORM_REGISTRY
    nodes = [
        node(functools.partial(reg["filter_greater_than"]["func"], column="v", value=1), "raw", "big",
             name="filter"),
        node(functools.partial(reg["join"]["func"], on="k"), {"left": "big", "right": "names"}, "joined",
             name="join"),
        node(functools.partial(reg["hierarchical_rollup"]["func"], path_columns="name", value_column="v"),
             "joined", "tree", name="rollup"),
    ]
    catalog = DataCatalog({
        "raw": MemoryDataset(pd.DataFrame({"k": [1, 2, 3], "v": [1, 5, 7]})),
        "names": MemoryDataset(pd.DataFrame({"k": [2, 3], "name": ["b", "c"]})),
        "tree": MemoryDataset(),
    })
    SequentialRunner().run(pipeline(nodes), catalog)
    tree = catalog.load("tree")
    assert tree[["target", "value"]].values.tolist() == [["Total", 12], ["b", 5], ["c", 7]]


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


def test_excel_stand_in_when_driver_cannot_be_imported():
    proc = _run(f"""
        import inspect, sys
        sys.modules["tarvello.collection.excel.main"] = None   # its import raises ImportError
        import tarvello.library as lib
        func = lib.TRANSFORM_REGISTRY["tidy_excel_data"]["func"]
        assert func is lib.tidy_excel_data
        assert lib.TRANSFORM_REGISTRY["tidy_excel_data"]["output_type"] is dict
        assert str(inspect.signature(func)) == "(*args, **kwargs) -> 'Dict[str, Any]'", inspect.signature(func)
        for args, kwargs in [((), {{}}), (("book.xlsx",), {{"api_key": "k", "anything": 1}})]:
            try:
                func(*args, **kwargs)
            except ImportError as e:
                assert str(e) == {EXCEL_MESSAGE!r}, e
            else:
                raise SystemExit("no error")
        print("ok")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_excel_driver_bound_when_importable_and_other_errors_abort():
    proc = _run("""
        import sys, types
        main = types.ModuleType("tarvello.collection.excel.main")
        def tidy_excel_data(path_excel, api_key=None, max_retries=3, file_context=None,
                            previous_table_names=None):
            return {"t": path_excel}
        main.tidy_excel_data = tidy_excel_data
        sys.modules[main.__name__] = main
        import tarvello.library as lib
        assert lib.TRANSFORM_REGISTRY["tidy_excel_data"]["func"] is tidy_excel_data
        assert lib.tidy_excel_data("x") == {"t": "x"}
        print("ok")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
    proc = _run("""
        import importlib.abc, sys
        class Broken(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "tarvello.collection.excel.main":
                    raise RuntimeError("driver is broken")
        sys.meta_path.insert(0, Broken())
        import tarvello.library
    """)
    assert proc.returncode != 0 and "RuntimeError: driver is broken" in proc.stderr
