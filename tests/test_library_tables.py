"""Table operations of tarvello.library on real pandas tables."""
import functools

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import tarvello.library as lib


@pytest.fixture
def sales():
    return pd.DataFrame(
        {"region": ["East", "East", "West"], "city": ["A", "B", "C"], "sales": [10, 5, 7]}
    )


FILTER_SIG = "(df: 'pd.DataFrame', column: 'str', value: '{}', return_mask: 'bool' = False) -> 'Union[pd.DataFrame, Dict[str, Any]]'"
RANK_SIG = "(df: 'pd.DataFrame', column: 'str', {}, return_mask: 'bool' = False) -> 'Union[pd.DataFrame, Dict[str, Any]]'"
AGG_SIG = "(df: 'pd.DataFrame', group_columns: 'Union[list, str]' = None, suffix: 'str' = None) -> 'pd.DataFrame'"


def test_contract(contract):
    contract(lib, {
        "calculate_min": "(df: 'pd.DataFrame' = None, column: 'str' = None, input_list: 'list' = None) -> 'float'",
        "calculate_max": "(df: 'pd.DataFrame' = None, column: 'str' = None, input_list: 'list' = None) -> 'float'",
        "_coerce_filter_value": "(df: 'pd.DataFrame', column: 'str', value: 'float') -> 'Union[pd.Timestamp, float]'",
        "filter_less_than": FILTER_SIG.format("float"),
        "filter_greater_than": FILTER_SIG.format("float"),
        "filter_in_range": "(df: 'pd.DataFrame', column: 'str', min_value: 'float', max_value: 'float', return_mask: 'bool' = False) -> 'Union[pd.DataFrame, Dict[str, Any]]'",
        "filter_equal": FILTER_SIG.format("str"),
        "filter_not_equal": FILTER_SIG.format("str"),
        "get_top_n": RANK_SIG.format("n: 'int'"),
        "get_bottom_n": RANK_SIG.format("n: 'int'"),
        "get_top_percentage": RANK_SIG.format("fraction: 'float'"),
        "get_bottom_percentage": RANK_SIG.format("fraction: 'float'"),
        "aggregate_mean": AGG_SIG,
        "aggregate_sum": AGG_SIG,
        "aggregate_median": AGG_SIG,
        "aggregate_count": "(df: 'pd.DataFrame', group_columns: 'Union[list, str]' = None) -> 'pd.DataFrame'",
        "hierarchical_rollup": "(df: 'pd.DataFrame', path_columns: 'Union[list, str]' = None, value_column: 'str' = None, root_label: 'str' = 'Total') -> 'pd.DataFrame'",
        "add_label": "(df: 'pd.DataFrame', label: 'str', value: 'Any') -> 'pd.DataFrame'",
        "select_columns": "(df: 'pd.DataFrame', columns: 'Union[list, str]') -> 'pd.DataFrame'",
        "drop_columns": "(df: 'pd.DataFrame', columns: 'Union[list, str]') -> 'pd.DataFrame'",
        "rename_column": "(df: 'pd.DataFrame', old_name: 'str', new_name: 'str') -> 'pd.DataFrame'",
        "count_rows": "(df: 'pd.DataFrame') -> 'int'",
        "slice_rows": "(df: 'pd.DataFrame', start: 'int' = None, stop: 'int' = None) -> 'pd.DataFrame'",
        "sort_values": "(df: 'pd.DataFrame', columns: 'Union[list, str]', ascending: 'bool' = True) -> 'pd.DataFrame'",
        "sample_rows": "(df: 'pd.DataFrame', n: 'int' = None, fraction: 'float' = None, seed: 'int' = None) -> 'pd.DataFrame'",
        "calc_distance": "(df: 'pd.DataFrame', x_col: 'str', y_col: 'str', ref_x: 'float', ref_y: 'float', target_col: 'str' = 'distance') -> 'pd.DataFrame'",
        "calc_ratio": "(df: 'pd.DataFrame', numerator_col: 'str', denominator_col: 'str') -> 'pd.DataFrame'",
        "join": "(dfs: 'Union[list, pd.DataFrame]' = None, on: 'str' = None, how: 'str' = 'inner', **kwargs) -> 'pd.DataFrame'",
        "union": "(dfs: 'Union[list, pd.DataFrame]' = None, ignore_index: 'bool' = True, **kwargs) -> 'pd.DataFrame'",
        "melt": "(df: 'pd.DataFrame', id_columns: 'Union[list, str]' = None, value_columns: 'Union[list, str]' = None, var_name: 'str' = 'variable', value_name: 'str' = 'value') -> 'pd.DataFrame'",
        "arithmetic_op": "(df: 'pd.DataFrame', left_column: 'str', right_column: 'Optional[str]' = None, constant: 'Optional[float]' = None, operator: 'str' = 'ADD', output_column: 'str' = 'result') -> 'pd.DataFrame'",
        "normalize_column": "(df: 'pd.DataFrame', column: 'str', method: 'str' = 'minmax', output_column: 'Optional[str]' = None) -> 'pd.DataFrame'",
        "discretize": "(df: 'pd.DataFrame', column: 'str', bins: 'int' = 5, strategy: 'str' = 'uniform', output_column: 'Optional[str]' = None, labels: 'Optional[list]' = None) -> 'pd.DataFrame'",
        "concat_partitions": "(partitioned: 'dict') -> 'pd.DataFrame'",
        "pd": None, "np": None, "ast": None, "json": None, "deque": None,
        "Any": None, "Dict": None, "Union": None, "Optional": None,
    })
    assert lib.pd is pd and lib.np is np


# --- every operation: input unchanged, result independent -------------------

NUM = pd.DataFrame({"k": ["a", "b", "a", "c"], "x": [3.0, 1.0, 2.0, np.nan], "y": [4, 0, 1, 2]},
                   index=[10, 11, 12, 13])

CALLS = [
    ("filter_less_than", dict(column="x", value=2.5)),
    ("filter_greater_than", dict(column="x", value=1)),
    ("filter_in_range", dict(column="x", min_value=1, max_value=2)),
    ("filter_equal", dict(column="k", value="a")),
    ("filter_not_equal", dict(column="k", value="a")),
    ("get_top_n", dict(column="x", n=2)),
    ("get_bottom_n", dict(column="y", n=2)),
    ("get_top_percentage", dict(column="y", fraction=0.5)),
    ("get_bottom_percentage", dict(column="y", fraction=0.5)),
    ("aggregate_mean", dict(group_columns="k")),
    ("aggregate_sum", dict()),
    ("aggregate_median", dict(group_columns=["k"], suffix="_m")),
    ("aggregate_count", dict(group_columns="k")),
    ("hierarchical_rollup", dict(path_columns="k", value_column="y")),
    ("add_label", dict(label="tag", value=1)),
    ("select_columns", dict(columns=["x", "k"])),
    ("drop_columns", dict(columns="y")),
    ("rename_column", dict(old_name="x", new_name="z")),
    ("slice_rows", dict(start=1)),
    ("sort_values", dict(columns="x")),
    ("sample_rows", dict(n=3, seed=1)),
    ("calc_distance", dict(x_col="x", y_col="y", ref_x=0, ref_y=0)),
    ("calc_ratio", dict(numerator_col="y", denominator_col="x")),
    ("melt", dict(id_columns="k")),
    ("arithmetic_op", dict(left_column="x", constant=1)),
    ("normalize_column", dict(column="y", method="zscore")),
    ("discretize", dict(column="y", bins=2, strategy="quantile")),
]


def _scribble(frame):
    """Writes into the memory of every numeric column of a table."""
    for position in range(frame.shape[1]):
        values = frame.iloc[:, position].values
        if isinstance(values, np.ndarray) and values.dtype.kind in "if" and values.size:
            values[:] = -7


@pytest.mark.parametrize("name,kwargs", CALLS, ids=[c[0] for c in CALLS])
def test_input_unchanged_and_result_independent(name, kwargs):
    df = NUM.copy()
    func = functools.partial(getattr(lib, name), **kwargs)  # as a generated node binds it
    result = func(df)
    assert isinstance(result, pd.DataFrame)
    pdt.assert_frame_equal(df, NUM)
    before = result.copy()
    _scribble(df)  # changing the input afterwards leaves the result alone
    pdt.assert_frame_equal(result, before)
    df = NUM.copy()
    _scribble(func(df))  # changing the result leaves the input alone
    pdt.assert_frame_equal(df, NUM)


@pytest.mark.parametrize("name", ["join", "union"])
def test_multi_table_inputs_unchanged(name):
    left = pd.DataFrame({"id": [1, 2], "v": [1.0, 2.0]})
    right = pd.DataFrame({"id": ["1", "2"], "v": [3.0, 4.0]})
    keep_left, keep_right = left.copy(), right.copy()
    kwargs = {"on": "id"} if name == "join" else {}
    result = getattr(lib, name)([left, right], **kwargs)
    result.iloc[0, 0] = 99
    pdt.assert_frame_equal(left, keep_left)
    pdt.assert_frame_equal(right, keep_right)


def test_concat_partitions_leaves_tables_alone():
    part = pd.DataFrame({"a": [1]})
    out = lib.concat_partitions({"p": part})
    out.loc[0, "a"] = 5
    assert list(part.columns) == ["a"] and part.loc[0, "a"] == 1


# --- extremes and comparison filters ----------------------------------------

def test_extremes():
    df = pd.DataFrame({"x": [3, 1, 2], "t": ["b", "a", "c"], "e": [np.nan] * 3})
    assert lib.calculate_min(df, "x") == 1 and lib.calculate_max(df=df, column="t") == "c"
    assert np.isnan(lib.calculate_min(df, "e"))
    assert lib.calculate_max(input_list=[3, 7, 5]) == 7
    assert lib.calculate_max(input_list=[]) is None
    assert lib.calculate_min(df, "x", input_list=[-5]) == 1
    with pytest.raises(ValueError, match=r"^Column 'None' not found\.$"):
        lib.calculate_min(df)
    with pytest.raises(ValueError, match=r"^Either 'df' or 'input_list' must be provided\.$"):
        lib.calculate_max()


@pytest.mark.parametrize("name,kwargs,kept", [
    ("filter_less_than", {"value": 3}, [0, 1]),
    ("filter_less_than", {"value": "2.5"}, [0, 1]),
    ("filter_greater_than", {"value": 2}, [2, 4]),
    ("filter_in_range", {"min_value": 2, "max_value": 2}, [1]),
    ("filter_in_range", {"min_value": 3, "max_value": 1}, []),
    ("filter_equal", {"value": "3"}, [2]),
    ("filter_equal", {"value": "abc"}, []),
    ("filter_not_equal", {"value": "abc"}, [0, 1, 2, 3, 4]),
    ("filter_not_equal", {"value": 3}, [0, 1, 3, 4]),
])
def test_numeric_filters(name, kwargs, kept):
    df = pd.DataFrame({"x": [1, 2, 3, np.nan, 7]}, index=[5, 6, 7, 8, 9])
    out = getattr(lib, name)(df, "x", **kwargs, return_mask=True)
    assert list(out) == ["result", "mask"]
    assert list(out["result"].index) == [df.index[i] for i in kept]
    mask = out["mask"]
    assert list(mask.columns) == ["x"] and list(mask.index) == list(df.index)
    assert mask["x"].tolist() == [i in kept for i in range(5)]


@pytest.mark.parametrize("flag,masked", [(0, False), (None, False), ("", False), ("false", True), (True, True)])
def test_return_mask_truth(flag, masked):
    df = pd.DataFrame({"x": [1, 2]})
    out = lib.filter_less_than(df, "x", 2, return_mask=flag)
    assert isinstance(out, dict) == masked


def test_equality_on_text_and_bool_columns():
    text = pd.DataFrame({"s": ["3", 3, "x"]})
    assert lib.filter_equal(text, "s", "3").index.tolist() == [0]
    flags = pd.DataFrame({"b": [True, False, True]})
    assert lib.filter_equal(flags, "b", 1).index.tolist() == [0, 2]
    assert lib.filter_equal(flags, "b", "True").empty


def test_filter_on_dates():
    naive = pd.DataFrame({"d": pd.to_datetime(["2023-11-14 22:13:19", "2023-11-14 22:13:21"])})
    assert lib._coerce_filter_value(naive, "d", 1.7e18) == pd.Timestamp("2023-11-14T22:13:20")
    assert lib.filter_less_than(naive, "d", "1700000000000000000").index.tolist() == [0]
    with pytest.raises(ValueError):
        lib.filter_less_than(naive, "d", "2023-11-14")
    aware = naive.assign(d=naive["d"].dt.tz_localize("Europe/Paris"))
    assert lib.filter_greater_than(aware, "d", 1.7e18).index.tolist() == [1]
    assert lib.filter_in_range(aware, "d", 0, 1.7e18).index.tolist() == [0]


def test_filter_on_nullable_integers():
    df = pd.DataFrame({"x": pd.array([1, None, 3], dtype="Int64")})
    assert lib.filter_less_than(df, "x", 5).index.tolist() == [0, 2]
    assert lib.filter_not_equal(df, "x", 1, return_mask=True)["mask"]["x"].tolist() == [False, True, True]


def test_filter_errors():
    df = pd.DataFrame({"x": [1]})
    with pytest.raises(ValueError, match=r"^Column 'y' not found in DataFrame\.$"):
        lib.filter_in_range(df, "y", "bad", "bad")
    with pytest.raises(ValueError, match="could not convert"):
        lib.filter_in_range(df, "x", "bad", 1)
    with pytest.raises(TypeError):
        lib.filter_less_than(df)


# --- column and row operations ------------------------------------------------

def test_column_operations(sales):
    assert list(lib.select_columns(sales, "city").columns) == ["city"]
    assert list(lib.select_columns(sales, ["sales", "region"]).columns) == ["sales", "region"]
    assert lib.select_columns(sales, []).shape == (3, 0)
    pdt.assert_frame_equal(lib.drop_columns(sales, []), sales)
    renamed = lib.rename_column(sales, "city", "region")
    assert list(renamed.columns) == ["region", "region", "sales"]
    labelled = lib.add_label(sales.iloc[:0], "tag", "x")
    assert list(labelled.columns)[-1] == "tag" and labelled.empty
    assert lib.add_label(sales, "tag", [1, 2, 3])["tag"].tolist() == [1, 2, 3]
    assert lib.count_rows(sales.iloc[:0]) == 0 and type(lib.count_rows(sales)) is int


@pytest.mark.parametrize("call,message", [
    (lambda d: lib.drop_columns(d, ["city", "nope"]),
     "Columns not found: ['nope']. Available: ['region', 'city', 'sales']"),
    (lambda d: lib.select_columns(d, "nope"), "Columns not found: ['nope']. Available: ['region', 'city', 'sales']"),
    (lambda d: lib.rename_column(d, "nope", "x"), "Column 'nope' not found. Available: ['region', 'city', 'sales']"),
    (lambda d: lib.sort_values(d, ["sales", "a", "b"]), "Sort columns not found: ['a', 'b']"),
    (lambda d: lib.add_label(d, "city", 1), "Column 'city' already exists in DataFrame."),
])
def test_column_messages(sales, call, message):
    with pytest.raises(ValueError) as err:
        call(sales)
    assert str(err.value) == message


@pytest.mark.parametrize("start,stop,labels", [
    (None, None, [0, 1, 2, 3]), (-2, None, [2, 3]), (5, None, []), (1, -1, [1, 2]),
])
def test_slice_rows(start, stop, labels):
    df = pd.DataFrame({"a": range(4)})
    assert lib.slice_rows(df, start, stop).index.tolist() == labels


def test_sort_and_sample():
    df = pd.DataFrame({"a": [2.0, np.nan, 3.0, 1.0], "b": [1, 1, 0, 0]})
    assert lib.sort_values(df, "a", ascending=False).index.tolist() == [2, 0, 3, 1]
    assert lib.sort_values(df, ["b", "a"]).index.tolist() == [3, 2, 0, 1]
    assert len(lib.sample_rows(df)) == 1
    first, second = lib.sample_rows(df, n=4, seed=3), lib.sample_rows(df, n=4, seed=3)
    pdt.assert_frame_equal(first, second)
    assert sorted(first.index) == [0, 1, 2, 3]
    assert len(lib.sample_rows(df, fraction=0.5)) == 2


# --- grouped aggregates -------------------------------------------------------

def test_aggregates(sales):
    out = lib.aggregate_sum(sales, "region", "_total")
    assert list(out.columns) == ["region", "sales_total"] and out["sales_total"].tolist() == [15, 7]
    ints = pd.DataFrame({"a": [1, 2], "b": [3, 5]})
    mean = lib.aggregate_mean(ints, suffix="_avg")
    assert list(mean.columns) == ["a_avg", "b_avg"] and mean.index.tolist() == [0]
    assert mean.iloc[0].tolist() == [1.5, 4.0]
    mixed = lib.aggregate_sum(pd.DataFrame({"i": [1, 2], "f": [0.5, 1.0]}))
    assert mixed.dtypes.tolist() == [np.float64, np.float64]
    pdt.assert_frame_equal(lib.aggregate_mean(ints, [], "_x"), lib.aggregate_mean(ints, None, "_x"))
    assert lib.aggregate_sum(pd.DataFrame({"t": ["x"]})).shape == (1, 0)
    med = lib.aggregate_median(pd.DataFrame({"g": [1, 1, 1, 1], "v": [1, 2, 3, 10]}), "g")
    assert med["v"].tolist() == [2.5]


def test_aggregate_count():
    df = pd.DataFrame({"a": ["x", "x", None, "y"], "b": [1, 2, 1, 1]})
    out = lib.aggregate_count(df, ["a", "b"])
    assert out.values.tolist() == [["x", 1, 1], ["x", 2, 1], ["y", 1, 1]]
    assert lib.aggregate_count(df.iloc[:0]).to_dict("list") == {"count": [0]}
    assert list(lib.aggregate_count(df.iloc[:0], "a").columns) == ["a", "count"]
    with pytest.raises(ValueError, match=r"^Group columns \['z'\] not found in DataFrame\.$"):
        lib.aggregate_count(df, ["a", "z"])


# --- top and bottom ---------------------------------------------------------

def test_top_bottom_order_and_ties():
    df = pd.DataFrame({"v": [7, 5, 7, 5]}, index=list("abcd"))
    assert lib.get_top_n(df, "v", 3).index.tolist() == ["a", "c", "b"]
    assert lib.get_bottom_n(df, "v", 3).index.tolist() == ["b", "d", "a"]
    gaps = pd.DataFrame({"v": [np.nan, 4, np.nan]}, index=list("abc"))
    assert lib.get_top_n(gaps, "v", 2).index.tolist() == ["b", "a"]


@pytest.mark.parametrize("n,rows", [(0, 0), (-1, 0), (2.9, 2), ("3", 3), (50, 4)])
def test_top_n_amounts(n, rows):
    df = pd.DataFrame({"v": [1, 4, 2, 3]})
    out = lib.get_top_n(df, "v", n, return_mask=True)
    assert len(out["result"]) == rows and list(out["result"].columns) == ["v"]
    assert list(out["mask"].columns) == [0] and out["mask"][0].sum() == rows


@pytest.mark.parametrize("fraction,rows", [(0.25, 2), (0.05, 1), (0.1, 1), (0, 0), (-0.5, 0), (1.5, 10)])
def test_share_rule(fraction, rows):
    df = pd.DataFrame({"v": range(10)})
    top = lib.get_top_percentage(df, "v", fraction)
    assert top["v"].tolist() == list(range(9, 9 - rows, -1))
    assert len(lib.get_bottom_percentage(df, "v", fraction)) == rows


def test_top_bottom_by_position_with_repeated_labels():
    df = pd.DataFrame({"v": [1, 9, 5, 3]}, index=["a", "a", "b", "b"])
    out = lib.get_top_n(df, "v", 1, return_mask=True)
    assert out["result"]["v"].tolist() == [9]
    assert out["mask"][0].tolist() == [False, True, False, False]
    assert out["mask"].index.tolist() == ["a", "a", "b", "b"]
    assert lib.get_bottom_n(df, "v", 2)["v"].tolist() == [1, 3]


def test_top_bottom_errors():
    df = pd.DataFrame({"v": [1], "t": ["x"]})
    with pytest.raises(ValueError, match=r"^Column 'w' not found in DataFrame\.$"):
        lib.get_top_n(df, "w", "not a number")
    with pytest.raises(TypeError):
        lib.get_bottom_n(df, "t", 0)
    assert lib.get_top_percentage(df.iloc[:0], "v", 0.5).empty


# --- join -------------------------------------------------------------------

ID_VALUE = [pd.DataFrame({"id": [1, 2], "value": ["a", "b"]}), pd.DataFrame({"id": [2, 1], "value": ["c", "d"]})]


@pytest.mark.parametrize("args,kwargs,columns", [
    ((ID_VALUE,), {"on": "id"}, ["id", "value_table_0", "value_table_1"]),
    ((), {"on": "id", "left": ID_VALUE[0], "right": ID_VALUE[1]}, ["id", "value_left", "value_right"]),
    ((ID_VALUE[0],), {"on": "id", "other": ID_VALUE[1]}, ["id", "value_dfs", "value_other"]),
    ((ID_VALUE,), {}, ["id", "value"]),  # no `on`: every shared column is a key
])
def test_join_names(args, kwargs, columns):
    assert list(lib.join(*args, **kwargs).columns) == columns


def test_join_keys_and_order():
    a = pd.DataFrame({"id": [1, 2], "date": [1, 1], "note": ["x", "y"]})
    b = pd.DataFrame({"id": [1, 2], "date": [1, 1], "note": ["z", "w"]})
    c = pd.DataFrame({"id": [1], "date": [1], "w": [0]})
    out = lib.join([a, b], c=c, flag="ignored")
    assert list(out.columns) == ["id", "date", "note_table_0", "note_table_1", "w"]
    explicit = lib.join([a, b], on="id")
    assert list(explicit.columns) == ["id", "date_table_0", "note_table_0", "date_table_1", "note_table_1"]
    left = lib.join([a, b, c], on="id", how="left")
    assert len(left) == 2


@pytest.mark.parametrize("right_ids,matches", [
    (["7", "8"], 1),        # integer against text: compared as text
    ([7.0, 8.0], 1),        # integer against float: compared as numbers
])
def test_join_key_types(right_ids, matches):
    left = pd.DataFrame({"id": [7, 9], "l": [1, 2]})
    right = pd.DataFrame({"id": right_ids, "r": [3, 4]})
    out = lib.join([left, right], on="id")
    assert len(out) == matches
    assert left["id"].dtype == np.int64 and right["id"].dtype == pd.Series(right_ids).dtype


def test_join_without_tables():
    for dfs in ([], None, (ID_VALUE[0], ID_VALUE[1])):
        with pytest.raises(ValueError, match=r"^No DataFrames provided for join\.$"):
            lib.join(dfs)
    single = lib.join([ID_VALUE[0]])
    pdt.assert_frame_equal(single, ID_VALUE[0])
    with pytest.raises(ValueError):
        lib.join([ID_VALUE[0], pd.DataFrame({"other": [1]})])


# --- union, melt, partitions -----------------------------------------------

def test_union():
    ab = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    bc = pd.DataFrame({"b": [5, 6], "c": [7, 8]})
    out = lib.union([ab, bc])
    assert list(out.columns) == ["a", "b", "c"] and out.index.tolist() == [0, 1, 2, 3]
    assert out["a"].isna().tolist() == [False, False, True, True]
    assert lib.union([ab, bc], ignore_index=False).index.tolist() == [0, 1, 0, 1]
    assert lib.union(bc, extra=ab)["b"].tolist() == [5, 6, 3, 4]
    assert lib.union().empty and lib.union((ab, bc)).shape == (0, 0)


def test_melt():
    df = pd.DataFrame({"id": [1, 2], "name": ["x", "y"], "p": [3, 4], "q": [5, 6]})
    out = lib.melt(df, "id, name", var_name="k", value_name="v")
    assert list(out.columns) == ["id", "name", "k", "v"]
    assert out["k"].tolist() == ["p", "p", "q", "q"] and out["v"].tolist() == [3, 4, 5, 6]
    assert lib.melt(df, ["id"], "q").shape == (2, 3)
    with pytest.raises(ValueError) as err:
        lib.melt(df, "", "zz")
    assert str(err.value) == "id_columns not found: ['']. Available: ['id', 'name', 'p', 'q']"
    with pytest.raises(ValueError, match=r"^value_columns not found: \['zz'\]"):
        lib.melt(df, "id", ["p", "zz"])


def test_concat_partitions():
    calls = []

    def loader(frame):
        def load():
            calls.append(1)
            return frame
        return load

    parts = {"2023-01": loader(pd.DataFrame({"a": [1]})), "2022-12": pd.DataFrame({"a": [2, 3]}),
             "10": pd.DataFrame({"b": [0], "__partition__": [9]})}
    out = lib.concat_partitions(parts)
    assert out["__partition__"].tolist() == [0.0, 1.0, 1.0, 2.0]  # "10" < "2022-12" < "2023-01"
    assert out["a"].tolist()[1:] == [2, 3, 1] and calls == [1]
    empty = lib.concat_partitions({})
    assert empty.shape == (0, 0)


# --- distance, ratio, arithmetic ---------------------------------------------

def test_distance_and_ratio():
    df = pd.DataFrame({"x": [0, 3], "y": [0, 4], "distance": [9, 9]})
    out = lib.calc_distance(df, "x", "y", 3, 4)
    assert out["distance"].tolist() == [5.0, 0.0] and list(out.columns) == ["x", "y", "distance"]
    with pytest.raises(ValueError, match=r"^Columns 'x' and/or 'q' not found in DataFrame\.$"):
        lib.calc_distance(df, "x", "q", 0, 0)
    ratio = lib.calc_ratio(pd.DataFrame({"n": [1, -1, 0], "d": [0, 0, 0]}), "n", "d")["ratio"]
    assert ratio.tolist()[:2] == [np.inf, -np.inf] and np.isnan(ratio[2])
    with pytest.raises(ValueError, match=r"^Numerator column 'a' not found in DataFrame\.$"):
        lib.calc_ratio(df, "a", "b")
    with pytest.raises(ValueError, match=r"^Denominator column 'b' not found in DataFrame\.$"):
        lib.calc_ratio(df, "x", "b")
    assert list(lib.calc_ratio(df.iloc[:0], "x", "y").columns)[-1] == "ratio"


@pytest.mark.parametrize("kwargs,expected", [
    (dict(left_column="t", constant=1), [2, None, 4]),
    (dict(left_column="a", right_column="b", operator="SUB"), [6, 6, 6]),
    (dict(left_column="a", right_column="", constant=2, operator="PROD"), [20, 22, 24]),
    (dict(left_column="a", right_column="b", constant=2, operator="DIV"), [2.5, 11 / 5, 12 / 6]),
])
def test_arithmetic(kwargs, expected):
    df = pd.DataFrame({"t": ["1", "x", "3"], "a": [10, 11, 12], "b": [4, 5, 6]})
    out = lib.arithmetic_op(df, **kwargs)["result"]
    assert [None if pd.isna(v) else v for v in out] == expected


@pytest.mark.parametrize("kwargs,message", [
    (dict(left_column="zz", operator="bad"), "Column 'zz' not found"),
    (dict(left_column="a", right_column="zz", constant=2), "Column 'zz' not found"),
    (dict(left_column="a", operator="bad"), "Either right_column or constant must be provided"),
    (dict(left_column="a", constant=1, operator="add"), "Unsupported operator: add. Use ADD, SUB, PROD, or DIV."),
])
def test_arithmetic_check_order(kwargs, message):
    with pytest.raises(ValueError) as err:
        lib.arithmetic_op(pd.DataFrame({"a": [1]}), **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("name", ["arithmetic_op", "normalize_column", "discretize"])
def test_empty_input_shortcut(name):
    for df in (None, pd.DataFrame({"a": []})):
        out = getattr(lib, name)(df, "missing", operator="?") if name == "arithmetic_op" \
            else getattr(lib, name)(df, "missing")
        assert out.shape == (0, 0)


def test_arithmetic_output_replaces_column():
    out = lib.arithmetic_op(pd.DataFrame({"a": [1], "b": [2]}), "a", constant=1, output_column="a")
    assert list(out.columns) == ["a", "b"] and out["a"].tolist() == [2]


# --- normalization and discretization -------------------------------------

@pytest.mark.parametrize("values,method,expected", [
    ([2, 4, 6], "minmax", [0.0, 0.5, 1.0]),
    ([5, 5, None], "minmax", [0.0, 0.0, 0.0]),
    ([None, None], "minmax", [None, None]),
    ([None, None], "zscore", [0.0, 0.0]),
    ([1, 2, 3], "zscore", [-1.0, 0.0, 1.0]),
    ([4], "zscore", [0.0]),
])
def test_normalize(values, method, expected):
    df = pd.DataFrame({"x": pd.Series(values, dtype="float64")})
    out = lib.normalize_column(df, "x", method)
    assert [None if pd.isna(v) else v for v in out["x_norm"]] == expected


def test_normalize_names_and_errors():
    df = pd.DataFrame({"x": [1.0, 3.0]})
    assert list(lib.normalize_column(df, "x", output_column="x").columns) == ["x"]
    assert list(lib.normalize_column(df, "x", output_column="").columns) == ["x", "x_norm"]
    with pytest.raises(ValueError, match=r"^Unsupported normalization method: MinMax$"):
        lib.normalize_column(df, "x", "MinMax")
    with pytest.raises(ValueError, match=r"^Column 'y' not found in DataFrame$"):
        lib.normalize_column(df, "y", "l2")


def test_discretize():
    df = pd.DataFrame({"v": range(10)})
    assert lib.discretize(df, "v")["v_bin"].tolist() == [0, 0, 1, 1, 2, 2, 3, 3, 4, 4]
    labelled = lib.discretize(pd.DataFrame({"v": [1, 2, 3, 4]}), "v", bins=2, labels=["low", "high"])["v_bin"]
    assert labelled.tolist() == ["low", "low", "high", "high"] and labelled.cat.ordered
    skewed = lib.discretize(pd.DataFrame({"v": [1] * 8 + [2, 3]}), "v", 4, "quantile")["v_bin"]
    assert skewed.nunique() < 4
    with pytest.raises(ValueError, match=r"^labels length \(2\) must equal bins \(5\)$"):
        lib.discretize(df, "v", labels=["low", "high"], strategy="nope")
    with pytest.raises(ValueError, match=r"^Unsupported discretization strategy: Uniform$"):
        lib.discretize(df, "v", strategy="Uniform")


# --- hierarchical rollup -----------------------------------------------------

def test_rollup_table(sales):
    out = lib.hierarchical_rollup(sales, "region, city", "sales")
    assert list(out.columns) == ["target", "source", "count", "value", "sales"]
    assert out.values.tolist() == [
        ["Total", "", 3, 22, 22],
        ["East", "Total", 2, 15, 15],
        ["West", "Total", 1, 7, 7],
        ["East/A", "East", 1, 10, 10],
        ["East/B", "East", 1, 5, 5],
        ["West/C", "West", 1, 7, 7],
    ]
    by_count = lib.hierarchical_rollup(sales, ["region", "city"])
    assert list(by_count.columns)[-1] == "sales_sum" and (by_count["value"] == by_count["count"]).all()
    pdt.assert_frame_equal(lib.hierarchical_rollup(sales, "region,city", "nope"), by_count)


def test_rollup_paths_and_errors(sales):
    with pytest.raises(ValueError, match=r"^Columns \[''\] not found in DataFrame\.$"):
        lib.hierarchical_rollup(sales, "region,,city")
    for bad in (None, []):
        with pytest.raises(ValueError, match=r"^path_columns must be a non-empty list of column names\.$"):
            lib.hierarchical_rollup(sales, bad)
    with pytest.raises(KeyError):
        lib.hierarchical_rollup(sales, "region", "city")


def test_rollup_missing_keys_and_empty_input():
    df = pd.DataFrame({"r": ["E", "E", None], "c": ["a", None, "b"], "v": [1.5, 2.0, 4.0]})
    out = lib.hierarchical_rollup(df, "r,c")
    assert out[["target", "count"]].values.tolist() == [["Total", 2], ["E", 2], ["E/a", 1]]
    assert out["v_sum"].tolist() == [3.5, 3.5, 1.5]
    empty = lib.hierarchical_rollup(df.iloc[:0], "r,c")
    assert empty.to_dict("list") == {"target": ["Total"], "source": [""], "count": [0], "value": [0]}


def test_rollup_numeric_keys_have_one_text_form():
    df = pd.DataFrame({"year": [2020, 2020, 2021], "kind": ["a", "b", "a"], "w": [0.5, 1.0, 2.0], 3: [1, 1, 1]})
    out = lib.hierarchical_rollup(df, ["year", "kind"])
    assert out["target"].tolist() == ["Total", "2020", "2021", "2020/a", "2020/b", "2021/a"]
    assert out["source"].tolist() == ["", "Total", "Total", "2020", "2020", "2021"]
    assert list(out.columns) == ["target", "source", "count", "value", "w_sum", "3_sum"]
    assert "year_sum" not in out.columns


def test_rollup_keys_with_slash_and_root_label():
    df = pd.DataFrame({"a": ["A/B", "A", "Total"], "b": ["x", "B", "y"], "n": [1, 2, 4]})
    out = lib.hierarchical_rollup(df, "a,b", "n")
    targets = out["target"].tolist()
    assert len(targets) == len(set(targets)) == 7  # root, three regions, three leaves
    root = out.iloc[0]
    assert (root["target"], root["count"], root["value"]) == ("Total", 3, 7)
    assert not ((out["target"] == out["source"]).any())
    # every source names a node of the result
    assert set(out["source"][1:]) <= set(targets)
    # the children of the "Total" key hang under that key, not under the root
    child = out[out["count"].eq(1) & out["value"].eq(4)]
    assert len(child) == 2 and child["source"].iloc[1] != "Total"


def _reference_rollup(df, path, value_column):
    """The grouping-and-walk formulation, for text keys."""
    numeric = [c for c in df.select_dtypes(include="number").columns if c not in path]
    rows = []
    for depth in range(len(path)):
        cols = path[: depth + 1]
        grouped = df.groupby(cols, observed=True)
        merged = grouped.size().reset_index(name="count").merge(grouped[numeric].sum().reset_index(), on=cols)
        for _, row in merged.iterrows():
            parts = [row[c] for c in cols]
            node = {"target": "/".join(parts), "source": "Total" if depth == 0 else "/".join(parts[:depth]),
                    "count": int(row["count"]), "value": row[value_column]}
            node.update({c if c == value_column else f"{c}_sum": row[c] for c in numeric})
            rows.append(node)
    top = [r for r in rows if r["source"] == "Total"]
    root = {"target": "Total", "source": "", **{k: sum(r[k] for r in top) for k in rows[0] if k not in ("target", "source")}}
    return pd.DataFrame([root] + rows)


@pytest.mark.parametrize("storage", ["shared objects", "one object per row", "string", "string[pyarrow]"])
def test_rollup_text_keys_are_grouped_and_ordered_by_content(storage):
    words = ["", "a", "B", "b", "ab", "é", "z", "Ω", "😀", "\ue000", "x" * 15, "x" * 16,
             "key-with-a-long-shared-prefix-1", "key-with-a-long-shared-prefix-10", "key-with-a-long-shared-prefix-2"]
    rng = np.random.default_rng(11)
    n = 2000
    shared = np.array(words, dtype=object)
    df = pd.DataFrame({"a": shared[rng.integers(0, 4, n)], "b": shared[rng.integers(0, len(words), n)],
                       "n": rng.integers(0, 9, n)})
    df.loc[rng.random(n) < 0.05, "a"] = None
    df.loc[rng.random(n) < 0.05, "b"] = np.nan
    ref = _reference_rollup(df, ["a", "b"], "n")
    if storage == "one object per row":
        df = df.assign(**{c: [None if v is None or v != v else "".join(["<", v])[1:] for v in df[c]] for c in "ab"})
    elif storage != "shared objects":
        df = df.astype({"a": storage, "b": storage})
    out = lib.hierarchical_rollup(df, ["a", "b"], "n")
    assert out.values.tolist() == ref.values.tolist()


@pytest.mark.parametrize("n_rows,cardinality", [(3000, 6), (3000, 60)])  # small and large key spaces
def test_rollup_matches_grouping_formulation(n_rows, cardinality):
    rng = np.random.default_rng(7)
    keys = {c: rng.integers(0, cardinality, n_rows).astype(str).astype(object) for c in "abc"}
    df = pd.DataFrame({"a": np.char.add("a", keys["a"].astype(str)).astype(object),
                       "b": np.char.add("b", keys["b"].astype(str)).astype(object),
                       "c": np.char.add("c", keys["c"].astype(str)).astype(object),
                       "n": rng.integers(-5, 50, n_rows), "x": rng.random(n_rows)})
    df.loc[rng.random(n_rows) < 0.05, "b"] = None
    df.loc[rng.random(n_rows) < 0.05, "c"] = np.nan
    df.loc[rng.random(n_rows) < 0.05, "x"] = np.nan
    out = lib.hierarchical_rollup(df, ["a", "b", "c"], "n")
    ref = _reference_rollup(df, ["a", "b", "c"], "n")
    assert list(out.columns) == list(ref.columns)
    assert out[["target", "source", "count", "value", "n"]].values.tolist() == \
        ref[["target", "source", "count", "value", "n"]].values.tolist()
    np.testing.assert_allclose(out["x_sum"], ref["x_sum"].astype(float))


def test_rollup_gives_the_same_result_on_any_thread_count(monkeypatch):
    rng = np.random.default_rng(9)
    n = 200_000
    city = rng.integers(0, 20_000, n)
    country = rng.integers(0, 500, 20_000)[city]
    df = pd.DataFrame({"region": np.char.add("r", (country % 7).astype(str)).astype(object),
                       "country": [f"country {i}" for i in country.tolist()],
                       "city": pd.array(np.char.add("city ", city.astype(str)), dtype="string"),
                       "n": rng.integers(-9, 9, n), "x": rng.normal(size=n) * 1e9})
    df.loc[rng.random(n) < 0.01, "country"] = None
    results = []
    for threads in ("1", "4"):
        monkeypatch.setenv("TARVELLO_THREADS", threads)
        results.append(lib.hierarchical_rollup(df, ["region", "country", "city"], "n"))
    pdt.assert_frame_equal(results[0], results[1], check_exact=True)
