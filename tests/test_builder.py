"""Port value typing and the in-memory Kedro pipeline built from a specification."""
import logging
import sys
import types

import pandas as pd
import pytest
from kedro.io import DataCatalog, MemoryDataset
from kedro.runner import SequentialRunner

from tarvello.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, TarvelloSpec

try:
    import tarvello.library as _library

    _REAL_LIBRARY = _library if hasattr(_library, "TRANSFORM_REGISTRY") else None
except ImportError:
    _library = _REAL_LIBRARY = None
if _REAL_LIBRARY is None:
    # Until the library module is built, a few operations with the library's
    # calling form stand in for its registry.
    def filter_greater_than(df, column, value, return_mask=False):
        mask = df[column] > float(value)
        result = df[mask].copy()
        return {"result": result, "mask": mask.to_frame()} if return_mask else result

    def union(dfs=None, ignore_index=True, **kwargs):
        tables = list(dfs) if isinstance(dfs, list) else ([dfs] if isinstance(dfs, pd.DataFrame) else [])
        tables += [v for v in kwargs.values() if isinstance(v, pd.DataFrame)]
        return pd.concat(tables, ignore_index=ignore_index)

    def aggregate_sum(df, group_columns=None, suffix=None):
        return df.groupby(group_columns).sum(numeric_only=True).reset_index()

    def join(dfs=None, on=None, how="inner", **kwargs):
        raise NotImplementedError

    def tidy_excel_data(path_excel, api_key=None, max_retries=3, file_context=None, previous_table_names=None):
        raise NotImplementedError

    stand_in = types.ModuleType("tarvello.library")
    stand_in.TRANSFORM_REGISTRY = {
        f.__name__: {"func": f, "output_type": pd.DataFrame}
        for f in (filter_greater_than, union, aggregate_sum, join, tidy_excel_data)
    }
    sys.modules["tarvello.library"] = stand_in

import tarvello.builder as builder  # noqa: E402
import tarvello.portlist as portlist  # noqa: E402

if _REAL_LIBRARY is None:
    # The builder keeps the stand-in registry; nobody else sees the stand-in.
    if _library is not None:
        sys.modules["tarvello.library"] = _library
    else:
        del sys.modules["tarvello.library"]

REGISTRY = builder.TRANSFORM_REGISTRY


@pytest.fixture(autouse=True)
def fresh_catalogue():
    portlist.clear_cache()
    yield
    portlist.clear_cache()


def port(name, value=None, source_ref=None, type=None):
    return InputPortSpec(name=name, value=value, source_ref=source_ref, type=type)


# --- port value typing -------------------------------------------------------

@pytest.mark.parametrize(
    "own, entry, expected",
    [
        ("IMAGE", {"type": "COLUMN_NAME"}, "IMAGE"),
        ("dataframe", {"type": "COLUMN_NAME"}, "dataframe"),
        ("DATAFRAME", {"type": "COLUMN_NAME"}, "COLUMN_NAME"),
        (None, {"type": "INTEGER"}, "INTEGER"),
        (None, {}, "STRING"),
        ("", {}, "STRING"),
        ("DATAFRAME", {}, "STRING"),
    ],
)
def test_resolve_port_type(own, entry, expected):
    assert builder._resolve_port_type(port("p", type=own), entry) == expected


@pytest.mark.parametrize(
    "raw, items",
    [
        ("a , b,c", ["a", "b", "c"]),
        ("  ['a', \"b\" , c]  ", ["a", "b", "c"]),
        ("", []),
        ("[]", []),
        ("[ ]", []),
        (" , ,, ", []),
        ("word", ["word"]),
        ('""', [""]),
        ("'", [""]),
        ("[a, b", ["[a", "b"]),
        ("'x, y'", ["'x", "y'"]),
        ("\u00a0a,\u3000b\u2003", ["a", "b"]),
        ("[[1, 2]]", ["[1", "2]"]),
        ("'a\"", ["'a\""]),
        ("Überblick, ß", ["Überblick", "ß"]),
    ],
)
def test_parse_list_value(raw, items):
    assert builder._parse_list_value(raw) == items


@pytest.mark.parametrize(
    "raw, port_type, expected",
    [
        ("3.5", "FLOAT", 3.5),
        (" 1_000.5e1 ", "FLOAT", 10005.0),
        (" 2 ", "INTEGER", 2),
        (7.9, "INTEGER", 7),
        ("1.5", "INTEGER", "1.5"),
        ("abc", "FLOAT", "abc"),
        ("", "FLOAT", ""),
        ("Yes", "BOOLEAN", True),
        ("TRUE", "BOOLEAN", True),
        ("1", "BOOLEAN", True),
        ("no", "BOOLEAN", False),
        ("0", "BOOLEAN", False),
        (" true", "BOOLEAN", False),
        (5, "BOOLEAN", 5),
        (["x"], "LIST", ["x"]),
        ("a,b", "COLUMN_NAME_OR_LIST", ["a", "b"]),
        ("a,b", "COLUMN_NAME", "a,b"),
        ('{"k": 1}', "JSON", '{"k": 1}'),
        (None, "STRING", None),
        ("3", None, "3"),
    ],
)
def test_parse_port_value(raw, port_type, expected):
    got = builder.parse_port_value(raw, port_type)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("raw", [None, ["1"], {"a": 1}])
def test_parse_port_value_passes_type_errors_on(raw):
    with pytest.raises(TypeError):
        builder.parse_port_value(raw, "FLOAT")


def test_ports_to_kwargs_use_the_catalogue():
    ports = [
        port("column", "price"),
        port("value", "10"),
        port("return_mask", "false", type="BOOLEAN"),
        port("df", source_ref=1),
        port("n", None),
    ]
    kwargs = builder.parse_ports_to_kwargs(ports, "filter_greater_than")
    assert kwargs == {"column": "price", "value": 10.0, "return_mask": False}
    assert list(kwargs) == ["column", "value", "return_mask"]
    assert type(kwargs["value"]) is float
    # A port with both a value and a connection keeps its value entry.
    assert builder.parse_ports_to_kwargs([port("df", "x", source_ref=3)], "count_rows") == {"df": "x"}
    assert builder.parse_ports_to_kwargs([port("x", "2", type="FLOAT")], "no_such_op") == {"x": 2.0}
    assert builder.parse_ports_to_kwargs([port("a", "1"), port("a", "2", type="INTEGER")], "x") == {"a": 2}
    assert builder.parse_ports_to_kwargs([], "filter_greater_than") == {}


def test_ports_are_typed_by_their_own_types_without_catalogue(monkeypatch, caplog):
    def unreadable():
        raise OSError("catalogue unreadable")

    monkeypatch.setattr(builder, "load_function_catalogue_from_xsd", unreadable)
    ports = [port("value", "10"), port("return_mask", "false", type="BOOLEAN"), port("n", "3", type="INTEGER")]
    with caplog.at_level(logging.WARNING, logger="tarvello.builder"):
        kwargs = builder.parse_ports_to_kwargs(ports, "filter_greater_than")
    assert kwargs == {"value": "10", "return_mask": False, "n": 3}
    assert [r.name for r in caplog.records] == ["tarvello.builder"]
    assert "catalogue unreadable" in caplog.records[0].getMessage()


# --- pipeline building -------------------------------------------------------

SALES = pd.DataFrame({"city": ["a", "b", "c", "d"], "price": [5, 20, 15, 1]})


def spec_of(*nodes, inputs=("sales",)):
    return TarvelloSpec(
        inputs=[InputSpec(str(100 + k), label, f"{label}.csv", "CSV") for k, label in enumerate(inputs)],
        nodes=list(nodes),
    )


def filter_node(node_id="7", label="Expensive", outputs=((8, "result"), (9, "mask")), **extra):
    return NodeSpec(
        node_id, label, "filter_greater_than",
        [port("df", source_ref=100), port("column", "price"), port("value", "10"),
         port("return_mask", "true", type="BOOLEAN")],
        [OutputPortSpec(i, n, **extra) for i, n in outputs],
    )


def test_filter_node_runs_and_splits_result_and_mask():
    pipeline, labels = builder.build_pipeline_from_spec(spec_of(filter_node()))
    (node,) = pipeline.nodes
    assert labels == {"Expensive": "Expensive"}
    assert node.name == "Expensive"
    assert node.func.__name__ == "filter_greater_than_7"
    assert node.func.func is REGISTRY["filter_greater_than"]["func"]
    assert node.inputs == ["sales"]
    assert node.outputs == ["expensive_out", "expensive_mask"]

    catalog = DataCatalog({"sales": MemoryDataset(SALES)})
    SequentialRunner().run(pipeline, catalog)
    result = catalog.load("expensive_out")
    mask = catalog.load("expensive_mask")
    assert result["city"].tolist() == ["b", "c"]
    assert mask.shape == (4, 1) and mask.iloc[:, 0].tolist() == [False, True, True, False]


def test_static_value_is_overridden_by_a_connected_dataset():
    threshold = NodeSpec(
        "3", "T", "filter_greater_than",
        [port("df", "ignored", source_ref=100), port("column", "price"), port("value", "10")],
        [OutputPortSpec(4, "result")],
    )
    (node,) = builder.build_pipeline_from_spec(spec_of(threshold))[0].nodes
    assert node.func.keywords["df"] == "ignored"
    out = node.run({"sales": SALES})
    assert out[node.outputs[0]]["city"].tolist() == ["b", "c"]


@pytest.mark.parametrize(
    "labels, ids, names",
    [
        (["Sum", "Sum", "Sum"], ["4", "5", "6"], ["Sum", "Sum_5", "Sum_6"]),
        (["A", "A_3", "A"], ["1", "2", "3"], ["A", "A_3", "A_3_1"]),
        (["Filter sales > 10"], ["1"], ["Filter_sales___10"]),
        (["Überblick 2024"], ["1"], ["Überblick_2024"]),
        (["a-b.c_d", "x\ty"], ["1", "2"], ["a-b.c_d", "x_y"]),
        ([""], ["1"], ["aggregate_sum"]),
    ],
)
def test_unique_node_names_and_label_mapping(labels, ids, names):
    nodes = [
        NodeSpec(i, label, "aggregate_sum", [port("df", source_ref=100), port("group_columns", "city")],
                 [OutputPortSpec(int(i) * 10, "result")])
        for label, i in zip(labels, ids)
    ]
    pipeline, mapping = builder.build_pipeline_from_spec(spec_of(*nodes))
    assert [n.name for n in nodes_in_order(pipeline, names)] == names
    assert mapping == {name: (label or "aggregate_sum") for name, label in zip(names, labels)}
    assert list(mapping) == names
    # Dataset names are unique too, so the pipeline is valid and runs.
    out = {}
    for n in pipeline.nodes:
        out.update(n.run({"sales": SALES}))
    assert len(out) == len(nodes)
    assert all(frame["price"].tolist() == [5, 20, 15, 1] for frame in out.values())


def nodes_in_order(pipeline, names):
    by_name = {n.name: n for n in pipeline.nodes}
    return [by_name[n] for n in names]


@pytest.mark.parametrize(
    "refs, inputs",
    [
        ([100], {"dfs": "a"}),
        ([100, 101], {"a": "a", "b": "b"}),
        ([100, 101, 102], {"a": "a", "b": "b", "c": "c"}),
        ([100, 100], {"a": "a"}),
        ([100, 555], {"a": "a", "555": "555"}),
    ],
)
def test_multiple_connections_pass_each_dataset_under_its_name(refs, inputs):
    node = NodeSpec("9", "U", "union", [port("dfs", source_ref=r) for r in refs], [OutputPortSpec(10, "result")])
    (built,) = builder.build_pipeline_from_spec(spec_of(node, inputs=("a", "b", "c")))[0].nodes
    assert built._inputs == inputs
    assert built.func is REGISTRY["union"]["func"]
    if "555" not in inputs:
        frames = {"a": SALES, "b": SALES.head(1), "c": SALES.head(2)}
        out = built.run({name: frames[name] for name in inputs.values()})
        assert len(out["u_out"]) == sum(len(frames[n]) for n in inputs.values())


def test_output_naming_without_ports_and_for_excel(caplog):
    plain = NodeSpec("12", "", "join", [], [])
    excel = NodeSpec("9", "", "tidy_excel_data", [port("path_excel", "book.xlsx")], [])
    excel_ports = NodeSpec("20", "Book", "tidy_excel_data", [port("path_excel", "b.xlsx")],
                           [OutputPortSpec(21, "first", label="Tables"), OutputPortSpec(22, "second")])
    unknown = NodeSpec("30", "join", "not_an_operation", [], [])
    again = NodeSpec("31", "join", "join", [], [OutputPortSpec(32, "result")])
    with caplog.at_level(logging.INFO, logger="tarvello.builder"):
        pipeline, mapping = builder.build_pipeline_from_spec(spec_of(plain, excel, unknown, excel_ports, again))
    outputs = {n.name: n.outputs for n in pipeline.nodes}
    assert outputs == {"join": ["node_12_out"], "tidy_excel_data": ["excel_9"],
                       "Book": ["tables"], "join_31": ["join_out"]}
    assert mapping == {"join": "join", "tidy_excel_data": "tidy_excel_data", "Book": "Book", "join_31": "join"}
    assert [r.getMessage() for r in caplog.records] == [
        "tidy_excel_data will output to PartitionedDataset: excel_9",
        "tidy_excel_data will output to PartitionedDataset: tables",
    ]


def test_empty_specification():
    pipeline, mapping = builder.build_pipeline_from_spec(spec=TarvelloSpec())
    assert pipeline.nodes == [] and mapping == {}


def test_contract(contract):
    contract(builder, {
        "partial": None, "Dict": None, "List": None, "Any": None, "Tuple": None,
        "Pipeline": None, "node": None, "TRANSFORM_REGISTRY": None, "TarvelloSpec": None,
        "InputPortSpec": None, "_sanitize_name": None, "load_function_catalogue_from_xsd": None,
        "logging": None, "logger": None,
        "_resolve_port_type": "(port: 'InputPortSpec', catalogue_port_spec: 'Dict[str, Any]') -> 'str'",
        "_parse_list_value": "(raw: 'str') -> 'List[str]'",
        "parse_port_value": "(raw_value: 'str', port_type: 'str') -> 'Any'",
        "parse_ports_to_kwargs": "(input_ports: 'List[InputPortSpec]', function_name: 'str') -> 'Dict[str, Any]'",
        "build_pipeline_from_spec": "(spec: 'TarvelloSpec') -> 'Tuple[Pipeline, Dict[str, str]]'",
    })
    import tarvello.parser as parser
    assert builder.TarvelloSpec is parser.TarvelloSpec
    assert builder.load_function_catalogue_from_xsd is portlist.load_function_catalogue_from_xsd
    assert builder.logger.name == "tarvello.builder"
