import json
import random

import numpy as np
import pandas as pd
import pytest

import tarvello.library as lib


def test_contract(contract):
    contract(lib, {
        "analyse_json": "(data: 'Any', max_sample: 'int' = 100) -> 'Dict[str, Any]'",
        "flatten_json": "(data: 'Union[dict, list]', root_key: 'Optional[str]' = None, "
                        "columns: 'Optional[str]' = None) -> 'pd.DataFrame'",
        "extract_json_nodes": "(data: 'Union[dict, list]', flavor: 'str' = 'DEFAULT', "
                              "root_key: 'Optional[str]' = None) -> 'pd.DataFrame'",
        "extract_json_edges": "(data: 'Union[dict, list]', flavor: 'str' = 'DEFAULT', "
                              "root_key: 'Optional[str]' = None) -> 'pd.DataFrame'",
    })


def test_registry_entries():
    registry = getattr(lib, "TRANSFORM_REGISTRY", None)
    if registry is None:
        pytest.skip("registry not built in this module yet")
    keys = list(registry)
    assert keys[36:39] == ["flatten_json", "extract_json_nodes", "extract_json_edges"]
    assert keys[48] == "execute_code"
    for key in ("flatten_json", "extract_json_nodes", "extract_json_edges", "execute_code"):
        assert registry[key] == {"func": getattr(lib, key), "output_type": pd.DataFrame}
    assert "analyse_json" not in registry


# --- value typing -----------------------------------------------------------

@pytest.mark.parametrize("value, name, primitive", [
    (True, "BOOLEAN", True), (False, "BOOLEAN", True), (1, "INTEGER", True), (0, "INTEGER", True),
    (1.0, "FLOAT", True), (np.float64(2.5), "FLOAT", True), ("", "STRING", True),
    (None, "STRING", True), ([], "ARRAY", False), ({}, "OBJECT", False), ((1,), "OBJECT", False),
    (pd.Timestamp("2020-01-01").date(), "OBJECT", False), (np.int64(3), "OBJECT", False),
    (np.bool_(True), "OBJECT", False),
])
def test_json_type_and_primitive(value, name, primitive):
    assert lib._json_type(value) == name
    assert lib._is_primitive(value) is primitive


def test_fields_from_sample_df():
    df = pd.DataFrame({
        "u8": np.array([1], dtype="uint8"), "U16": pd.array([1], dtype="UInt16"),
        "f16": np.array([1], dtype="float16"), "iv": pd.arrays.IntervalArray.from_breaks([0, 1]),
        "utc": pd.to_datetime(["2020-01-01"]).tz_localize("UTC"),
        "us": np.array(["2020-01-01"], dtype="datetime64[us]"),
        "cat": pd.Categorical(["a"]), "s": pd.array(["a"], dtype="string"),
        "td": pd.to_timedelta([1], unit="s"), "m": [{"a": 1}], "l": [[1]], "b": [True],
        "none": [None],
    })
    got = {f["name"]: f["dtype"] for f in lib._fields_from_sample_df(df)}
    assert got == {"u8": "INTEGER", "U16": "INTEGER", "f16": "FLOAT", "iv": "INTEGER",
                   "utc": "DATETIME", "us": "DATETIME", "cat": "STRING", "s": "STRING",
                   "td": "STRING", "m": "OBJECT", "l": "ARRAY", "b": "BOOLEAN", "none": "STRING"}
    mixed = pd.DataFrame({0: [None, 1, "x"], 1: [1.5, 2.5, 3.5]})
    assert lib._fields_from_sample_df(mixed) == [{"name": "0", "dtype": "INTEGER"},
                                                 {"name": "1", "dtype": "FLOAT"}]
    assert lib._fields_from_sample_df(pd.DataFrame()) == []


ROWS = [{"a": 1}, {"a": 2}]


@pytest.mark.parametrize("data, path, expected", [
    (ROWS, "", (None, ROWS)),
    (ROWS, "items", ("items", ROWS)),
    ([[1], [2]], "", (None, [[1], [2]])),
    ([], "", (None, None)), ([1, 2], "", (None, None)), ("x", "", (None, None)), (None, "", (None, None)),
    ({"meta": {"v": 1}, "data": {"rows": ROWS}}, "", ("data.rows", ROWS)),
    ({"a": [{"x": 1}], "b": ROWS}, "", ("b", ROWS)),
    ({"a": [1, 2, 3], "b": [{"x": 1}]}, "", ("b", [{"x": 1}])),
    ({"a": [{"deep": ROWS + ROWS}]}, "", ("a", [{"deep": ROWS + ROWS}])),
    ({"a": ROWS, "b": {"c": [{"x": 1}, {"x": 2}]}}, "", ("a", ROWS)),
    ({"": {"rows": ROWS}}, "", ("rows", ROWS)),
    ({"a": [], "b": {}}, "", (None, None)),
])
def test_find_data_array(data, path, expected):
    found_path, found = lib._find_data_array(data, path)
    assert (found_path, found) == expected
    if expected[1] is not None:
        assert found is not None


def test_find_data_array_returns_the_list_itself():
    doc = {"data": {"rows": ROWS}}
    assert lib._find_data_array(doc)[1] is doc["data"]["rows"]


# --- analysis ---------------------------------------------------------------

def _analysis(pattern, fields=(), row_count=0, root_key=None, columns=None):
    return {"pattern": pattern, "fields": [{"name": n, "dtype": t} for n, t in fields],
            "row_count": row_count, "root_key": root_key, "columns": columns}


RECORDS = [{"a": 1, "b": {"c": "x"}}, {"a": 2, "b": {"c": "y"}}]


@pytest.mark.parametrize("data, expected", [
    (None, _analysis("empty")), ("", _analysis("empty")), ('[{"a": 1}]', _analysis("empty")),
    (3, _analysis("empty")), (True, _analysis("empty")), ([], _analysis("empty")), ({}, _analysis("empty")),
    (RECORDS, _analysis("array_of_objects", [("a", "INTEGER"), ("b_c", "STRING")], 2, None, ["a", "b_c"])),
    ({"results": RECORDS},
     _analysis("array_of_objects", [("a", "INTEGER"), ("b_c", "STRING")], 2, "results", ["a", "b_c"])),
    ([[1, "x"], [2, "y"]], _analysis("array_of_objects", [("0", "INTEGER"), ("1", "STRING")], 2, None, ["0", "1"])),
    ({"rows": [[1, "x"], [2, "y"]]},
     _analysis("array_of_objects", [("0", "INTEGER"), ("1", "STRING")], 2, "rows", ["0", "1"])),
    ({"rows": [[]]}, _analysis("array_of_objects", [], 1, "rows", [])),
    ([3, "a", None], _analysis("array_of_primitives", [("value", "INTEGER")], 3, None, ["value"])),
    ([None, 1], _analysis("array_of_primitives", [("value", "STRING")], 2, None, ["value"])),
    ([True], _analysis("array_of_primitives", [("value", "BOOLEAN")], 1, None, ["value"])),
    ({"x": [1, 2, 3], "y": ["a", "b", "c"]},
     _analysis("dict_of_simple_arrays", [("x", "INTEGER"), ("y", "STRING")], 3, None, ["x", "y"])),
    ({"k": [1, 2]}, _analysis("dict_of_simple_arrays", [("k", "INTEGER")], 2, None, ["k"])),
    ({"x": [1, 2], "y": [3]}, _analysis("nested_dict", [("x", "ARRAY"), ("y", "ARRAY")], 1, None, ["x", "y"])),
    ({"t": [[0, 21.5], [1, 22.0]], "h": [[0, 40], [1, 41]]},
     _analysis("dict_of_paired_arrays", [("index", "INTEGER"), ("t", "FLOAT"), ("h", "INTEGER")], 2, None,
               ["index", "t", "h"])),
    ({"a": [[0, 1, 2, 3]], "b": [[0, "x"]]},
     _analysis("dict_of_paired_arrays", [("index", "INTEGER"), ("a_1", "INTEGER"), ("a_2", "INTEGER"),
                                         ("a_3", "INTEGER"), ("b", "STRING")], 1, None,
               ["index", "a_1", "a_2", "a_3", "b"])),
    ({"a": [[5]], "b": [[]]},
     _analysis("dict_of_paired_arrays", [("index", "INTEGER"), ("a", "STRING"), ("b", "STRING")], 1, None,
               ["index", "a", "b"])),
    ({"a": [[]], "b": [[1, 2]]},
     _analysis("dict_of_paired_arrays", [("index", "STRING"), ("a", "STRING"), ("b", "INTEGER")], 1, None,
               ["index", "a", "b"])),
    ({"t": [[0, 1], [1, 2]], "h": [[0, 3]]},
     _analysis("dict_of_paired_arrays", [("index", "INTEGER"), ("t", "INTEGER"), ("h", "INTEGER")], 2, None,
               ["index", "t", "h"])),
    ({"k": []}, _analysis("single_key_list", [], 0, "k", None)),
    ({"k": [1, {"a": 1}]}, _analysis("single_key_list", [("value", "INTEGER")], 2, "k", ["value"])),
    ({"meta": {"v": 1}, "data": {"items": [{"a": 1}, {"a": 2}, {"a": 3}]}},
     _analysis("array_of_objects", [("a", "INTEGER")], 3, "data.items", ["a"])),
    ({"a": [{"x": 1}], "b": [{"y": 1}, {"y": 2}]}, _analysis("array_of_objects", [("y", "INTEGER")], 2, "b", ["y"])),
    ({"a": [{"x": 1}], "b": [{"y": 1}]}, _analysis("array_of_objects", [("x", "INTEGER")], 1, "a", ["x"])),
    ({"a": 1, "b": {"c": True}}, _analysis("nested_dict", [("a", "INTEGER"), ("b_c", "BOOLEAN")], 1, None, ["a", "b_c"])),
    ({"k": {"a": 1}}, _analysis("nested_dict", [("k_a", "INTEGER")], 1, None, ["k_a"])),
])
def test_analyse_json_layouts(data, expected):
    result = lib.analyse_json(data)
    assert result == expected
    assert list(result) == ["pattern", "fields", "row_count", "root_key", "columns"]


def test_analyse_json_samples_only_leading_records():
    data = [{"a": i} for i in range(100)] + [{"a": i, "late": i} for i in range(150)]
    result = lib.analyse_json(data)
    assert result["row_count"] == 250 and result["columns"] == ["a"]
    assert lib.analyse_json(data, max_sample=None)["columns"] == ["a", "late"]
    with pytest.raises(TypeError):
        lib.analyse_json(data, max_sample="x")
    rows = lib.analyse_json([[1, 2]], max_sample="x")
    assert rows["fields"] == [] and rows["columns"] is None


def test_analyse_json_falls_back_to_first_record_when_normalization_fails():
    # json_normalize cannot build a table from records mixed with lists.
    result = lib.analyse_json([{"a": 1, "b": [1]}, [1, 2]])
    assert result["pattern"] == "array_of_objects"
    assert result["fields"] == [{"name": "a", "dtype": "INTEGER"}, {"name": "b", "dtype": "ARRAY"}]
    assert result["columns"] == ["a", "b"]


def test_analyse_json_does_not_change_input():
    data = {"data": {"items": [{"a": {"b": 1}}]}}
    before = json.dumps(data)
    lib.analyse_json(data)
    assert json.dumps(data) == before


# --- flattening -------------------------------------------------------------

def _random_value(rng, depth):
    kind = rng.random()
    if depth < 3 and kind < 0.25:
        return _random_record(rng, depth + 1)
    if kind < 0.3:
        return {}
    if kind < 0.38:
        return [rng.randint(0, 3) for _ in range(rng.randint(0, 2))]
    return rng.choice([None, True, False, 0, 7, -3, 2.5, float("nan"), "", "x", "é€😀", 10**20])


def _random_record(rng, depth=0):
    keys = ["a", "b", "c", "a_b", "_x", "", "1", "ü"]
    return {rng.choice(keys): _random_value(rng, depth) for _ in range(rng.randint(0, 5))}


@pytest.mark.parametrize("seed", range(40))
def test_flatten_records_matches_json_normalize(seed):
    rng = random.Random(seed)
    data = [_random_record(rng) for _ in range(rng.randint(1, 30))]
    if seed % 5 == 0:  # columns of one type with gaps
        data += [{"n": i, "f": i / 2, "t": "s", "flag": True} for i in range(5)] + [{}]
    if seed % 7 == 0:  # non-text keys at the top and below
        data.append({1: 2, 2: {3: "v"}, None: 1.5})
    expected = pd.json_normalize(data, sep="_")
    got = lib.flatten_json(data)
    pd.testing.assert_frame_equal(got, expected)
    assert list(got.columns) == list(expected.columns)


@pytest.mark.parametrize("data", [
    [{}], [{}, {}], [{"a": {}}], [{"a": {"b": {}}}, {"c": 1}],
    [{"a_b": 1, "a": {"b": 2}}],  # a nested name overwrites the member of that name
    [{"a": {"b_c": 1, "b": {"c": 2}}}],
    [{"x": 1}, 5, {"y": 2}],  # items that are not maps go through pandas itself
])
def test_flatten_record_corner_cases_match_json_normalize(data):
    pd.testing.assert_frame_equal(lib.flatten_json(data), pd.json_normalize(data, sep="_"))


def _fresh(text):
    return "".join([text[:1], text[1:]])  # an equal str that is a new object


@pytest.mark.parametrize("data", [
    # one key position holding other keys from record to record
    [{"a": {"k": 1, "j": 2}}, {"a": {"j": 3, "k": 4}}, {"a": {"k": 5}}, {"a": {"i": 6, "k": 7}}],
    # equal keys that are distinct objects, and new objects of known names
    [{_fresh("top"): i, _fresh("a"): {_fresh("b") + str(i % 3): {_fresh("c"): i}}} for i in range(9)],
    # equal keys of other types whose texts differ
    [{"a": {1: "x"}}, {"a": {True: "y"}}, {"a": {1.0: "z"}}, {1: 0, "b": {None: 1}}, {True: 2}],
    # a path that is a leaf in one record and a map in the next
    [{"a": {"b": 1}}, {"a": {"b": {"c": 2}}}, {"a": {"b": 3}}, {"a_b": 4, "a": {"b": {"c": 5}}}],
])
def test_flatten_records_of_changing_shapes_match_json_normalize(data):
    got = lib.flatten_json(data)
    pd.testing.assert_frame_equal(got, pd.json_normalize(data, sep="_"))


def test_flatten_records_too_deep_to_normalize_fall_back_to_plain_table():
    deep = {}
    for _ in range(100_000):
        deep = {"k": deep}
    got = lib.flatten_json([{"id": 1, "k": deep}])
    assert list(got.columns) == ["id", "k"] and got["k"][0] is deep


def _frame(columns, rows):
    return pd.DataFrame(rows, columns=columns)


@pytest.mark.parametrize("data, kwargs, columns, rows", [
    ([], {"columns": "x"}, [], []),
    ({"items": []}, {}, [], []),
    ([{"a": {"b": 1}}, {"a": {"c": 2}}], {}, ["a_b", "a_c"], [[1, np.nan], [np.nan, 2]]),
    ([[1, 2], [3, 4]], {}, ["0", "1"], [[1, 2], [3, 4]]),
    ([[1, 2], [3, 4]], {"columns": " x , y "}, ["x", "y"], [[1, 2], [3, 4]]),
    ([[1, 2], [3, 4]], {"columns": "x"}, ["0", "1"], [[1, 2], [3, 4]]),
    ([1, "a", None], {}, ["value"], [[1], ["a"], [None]]),
    ({"p": [[1, 2, 3]]}, {}, ["index", "p_1", "p_2"], [[1, 2, 3]]),
    ({"p": [[1, 2, 3]]}, {"columns": "i,a,b"}, ["i", "a", "b"], [[1, 2, 3]]),
    ({"p": [[1, 2, 3]]}, {"columns": "a,b"}, ["index", "p_1", "p_2"], [[1, 2, 3]]),
    ({"a": [1, 2], "b": [3, 4]}, {"columns": "x,y"}, ["a", "b"], [[1, 3], [2, 4]]),
    ({"a": [1, 2], "b": [3]}, {}, ["a", "b"], [[[1, 2], [3]]]),
    ({"items": [[1, 2], [3, 4]]}, {}, ["index", "items"], [[1, 2], [3, 4]]),
    ({"items": [[1, 2], [3, 4]]}, {"root_key": "items"}, ["0", "1"], [[1, 2], [3, 4]]),
    ({"items": [1, 2, 3]}, {}, ["items"], [[1], [2], [3]]),
    ({"items": [1, 2, 3]}, {"root_key": "items"}, ["value"], [[1], [2], [3]]),
    ({"data": {"rows": [{"a": 1}]}}, {"root_key": "data.rows"}, ["a"], [[1]]),
    ({"data": {"rows": [{"a": 1}]}}, {"root_key": "data.missing"}, ["a"], [[1]]),
    ({"data": {"rows": [{"a": 1}]}}, {"root_key": "nothing"}, ["data_rows"], [[[{"a": 1}]]]),
    ([{"a": 1}], {"root_key": "a"}, ["a"], [[1]]),
    ({"a": 1, "b": {"c": 2}}, {}, ["a", "b_c"], [[1, 2]]),
    ({}, {}, ["value"], [["{}"]]),
    ("text", {"columns": "x"}, ["value"], [["text"]]),
    (42, {}, ["value"], [[42]]),
    (None, {}, ["value"], [[None]]),
    ([[1, 2, 3]], {"columns": "x,,z"}, ["x", "", "z"], [[1, 2, 3]]),
])
def test_flatten_json_layouts(data, kwargs, columns, rows):
    got = lib.flatten_json(data, **kwargs)
    expected = _frame(columns, rows) if rows else pd.DataFrame()
    if not rows and columns == []:
        assert got.shape == (0, 0)
        return
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def test_flatten_paired_arrays_outer_merge():
    got = lib.flatten_json({"t": [[1, 20.5], [2, 21.0]], "h": [[1, 40], [3, 42]]})
    assert list(got.columns) == ["index", "t", "h"]
    assert got["index"].tolist() == [1, 2, 3]
    assert got["t"].tolist()[:2] == [20.5, 21.0] and np.isnan(got["t"].iloc[2])
    assert got["h"].tolist()[0] == 40 and np.isnan(got["h"].iloc[1]) and got["h"].iloc[2] == 42
    assert lib._flatten_dict_of_paired_arrays(["a"], [[]]).shape == (0, 0)


def test_flatten_json_does_not_change_input():
    data = [{"a": {"b": [1]}, "c": {}}]
    before = json.dumps(data)
    lib.flatten_json(data, columns="x,y")
    assert json.dumps(data) == before


def test_apply_column_names_returns_same_table():
    df = pd.DataFrame({"a": [1], "b": [2]})
    assert lib._apply_column_names(df, "x, y") is df and list(df.columns) == ["x", "y"]


@pytest.mark.parametrize("call", [
    lambda d: lib.flatten_json([d]),
    lambda d: lib.flatten_json(d),
    lambda d: lib._find_data_array(d),
    lambda d: lib._find_cytoscape_elements(d),
    lambda d: lib.extract_json_nodes({"wrap": d}, "CYTOSCAPE"),
])
def test_deep_documents_never_crash(call):
    deep = {}
    for _ in range(200_000):
        deep = {"k": deep}
    try:
        call(deep)
    except RecursionError:
        pass


# --- graphs -----------------------------------------------------------------

WORKED = {"name": "a", "label": "Root", "items": [1, {"x": 2}]}
CYTO = {"elements": {
    "nodes": [{"data": {"id": "a", "label": "A"}}, {"data": {"id": "b"}}],
    "edges": [{"data": {"source": "a", "target": "b", "label": "knows"}},
              {"data": {"source": "a", "target": "zz"}},
              {"data": {"source": "b", "target": "a"}}]}}


def _rows(df):
    return [tuple(r) for r in df.itertuples(index=False)]


def test_default_worked_example():
    nodes = lib.extract_json_nodes(WORKED)
    assert list(nodes.columns) == ["node_id", "label", "properties"]
    assert nodes["node_id"].dtype == np.int64
    assert _rows(nodes) == [(0, "Root", '{"name": "a", "label": "Root"}'), (1, "array_1", "{}"),
                            (2, "value", '{"val": 1}'), (3, "node_3", '{"x": 2}')]
    edges = lib.extract_json_edges(WORKED)
    assert list(edges.columns) == ["edge_id", "source_node_id", "target_node_id", "type", "properties"]
    assert _rows(edges) == [(0, 0, 1, "items", "{}"), (1, 1, 2, "0", "{}"), (2, 1, 3, "1", "{}")]


def test_cytoscape_worked_example():
    nodes = lib.extract_json_nodes(CYTO, flavor="cytoscape")
    assert _rows(nodes) == [(0, "A", '{"id": "a", "label": "A"}'), (1, "b", '{"id": "b"}')]
    edges = lib.extract_json_edges(CYTO, flavor="CytoScape")
    assert _rows(edges) == [(0, 0, 1, "knows", '{"source": "a", "target": "b", "label": "knows"}'),
                            (2, 1, 0, "", '{"source": "b", "target": "a"}')]


@pytest.mark.parametrize("data, root_key, nodes, n_edges", [
    (5, None, [(0, "value", '{"val": 5}')], 0),
    (None, None, [(0, "value", '{"val": null}')], 0),
    ({}, None, [(0, "node_0", "{}")], 0),
    ([], None, [(0, "array_0", "{}")], 0),
    ('{"a": 1}', None, [(0, "value", '{"val": "{\\"a\\": 1}"}')], 0),
    ({"label": 3, "v": 1.5}, None, [(0, "node_0", '{"label": 3, "v": 1.5}')], 0),
    ({"label": {"x": True}}, None, [(0, "node_0", "{}"), (1, "node_1", '{"x": true}')], 1),
    ({"a": {"b": "é\n"}, "z": 1}, "a", [(0, "node_0", '{"b": "\\u00e9\\n"}')], 0),
    ({"a": 1}, "missing", [(0, "node_0", '{"a": 1}')], 0),
    ([{"a": 1}], "a", [(0, "array_0", "{}"), (1, "node_1", '{"a": 1}')], 1),
    ({"a": {"b": 1}}, "", [(0, "node_0", "{}"), (1, "node_1", '{"b": 1}')], 1),
])
def test_default_walk_cases(data, root_key, nodes, n_edges):
    assert _rows(lib.extract_json_nodes(data, root_key=root_key)) == nodes
    edges = lib.extract_json_edges(data, root_key=root_key)
    assert len(edges) == n_edges
    if n_edges == 0:
        assert edges.shape == (0, 0)


@pytest.mark.parametrize("value", [{1: [2], None: {}, 2.5: "x", True: [[]]}, [[1, [2, {"a": [3]}]], {}]])
def test_default_tables_agree(value):
    nodes = lib.extract_json_nodes(value, "other")
    edges = lib.extract_json_edges(value, "")
    assert nodes["node_id"].tolist() == list(range(len(nodes)))
    assert len(nodes) == len(edges) + 1
    assert edges["target_node_id"].tolist() == list(range(1, len(nodes)))
    assert all(isinstance(t, str) for t in edges["type"])


def test_default_properties_match_json_dumps():
    value = {"s": "a\"b\\c\t\x01\x7f😀", "i": 10**30, "f": 1e16, "g": 0.1, "n": float("nan"),
             "inf": float("-inf"), "b": False, "z": None}
    assert lib.extract_json_nodes(value)["properties"][0] == json.dumps(value)


def test_deep_list_default_walk_is_iterative():
    deep = []
    for _ in range(5000):
        deep = [deep]
    nodes = lib.extract_json_nodes(deep)
    edges = lib.extract_json_edges(deep)
    assert len(nodes) == 5001 and len(edges) == 5000


@pytest.mark.parametrize("data, nodes, edges", [
    # grouped pair found inside a list, first match wins, non-list members are searched through
    ([{"x": 1}, {"g": {"nodes": [{"data": {"id": 1}}], "edges": []}},
      {"nodes": [{"data": {"id": 9}}], "edges": []}], [(0, 1, '{"id": 1}')], []),
    ({"nodes": {"nodes": [{}], "edges": [{}]}, "edges": 1}, [(0, "0", "{}")], []),
    # a flat element list is not recognised
    ({"elements": [{"data": {"id": "a"}}, {"data": {"source": "a", "target": "a"}}]}, None, None),
    ('{"nodes": [], "edges": []}', None, None),
    # nodes without an identifier are never edge ends; edges without an end are skipped
    ({"nodes": [{"data": {"id": "a"}}, {}, {"data": {"label": "L"}}],
      "edges": [{"data": {"source": "a"}}, {"data": {"target": "a"}}, {"data": {"source": "a", "target": "a"}},
                {"data": {"source": None, "target": "a"}}]},
     [(0, "a", '{"id": "a"}'), (1, "1", "{}"), (2, "L", '{"label": "L"}')],
     [(2, 0, 0, "", '{"source": "a", "target": "a"}')]),
    # the later of two equal identifiers wins; null members count as present
    ({"nodes": [{"data": {"id": "a"}}, {"data": {"id": "a", "label": None}}, {"data": {"id": None}}],
      "edges": [{"data": {"source": "a", "target": "a", "label": None}}]},
     [(0, "a", '{"id": "a"}'), (1, None, '{"id": "a", "label": null}'), (2, None, '{"id": null}')],
     [(0, 1, 1, None, '{"source": "a", "target": "a", "label": null}')]),
])
def test_cytoscape_cases(data, nodes, edges):
    got_nodes = lib.extract_json_nodes(data, "CYTOSCAPE", root_key="ignored")
    got_edges = lib.extract_json_edges(data, "CYTOSCAPE")
    if nodes is None:
        assert got_nodes.shape == (0, 0) and got_edges.shape == (0, 0)
        return
    assert _rows(got_nodes) == nodes
    assert _rows(got_edges) == edges


@pytest.mark.parametrize("call, error", [
    (lambda: lib.extract_json_nodes({}, None), AttributeError),
    (lambda: lib.extract_json_nodes({"nodes": [1], "edges": []}, "CYTOSCAPE"), AttributeError),
    (lambda: lib.extract_json_edges({"nodes": [{"data": {"id": [1]}}], "edges": []}, "CYTOSCAPE"), TypeError),
    (lambda: lib.extract_json_nodes({"nodes": [{"data": {"s": {1}}}], "edges": []}, "CYTOSCAPE"), TypeError),
])
def test_graph_errors(call, error):
    with pytest.raises(error):
        call()


def test_cytoscape_properties_match_json_dumps():
    data = {"id": "n", "nested": {"k": [1, 2.0, {"z": None}], 3: "int key"}, "t": (1, 2), "u": "ü"}
    doc = {"nodes": [{"data": data}], "edges": []}
    assert lib.extract_json_nodes(doc, "CYTOSCAPE")["properties"][0] == json.dumps(data)
