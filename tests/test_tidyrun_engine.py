"""The tidy engine: its step records, its copy of the table, the step log and
every table operation, each checked on small real frames."""
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

from tarvello.collection.excel import tidyrun as tr

NaN = np.nan


def frame(rows, columns, index=None):
    return pd.DataFrame(rows, columns=columns, index=index, dtype=object)


def test_contract(contract):
    contract(tr, {
        "generate_column_range": "(start_col: 'str', end_col: 'str') -> 'List[str]'",
        "compile_region_mapping_to_pipeline":
            "(mapping: 'RegionMapping', table_structure: 'TableStructure', df_raw: 'pd.DataFrame')"
            " -> 'TransformationPipeline'",
        "execute_pipeline": "(pipeline: 'TransformationPipeline', df: 'pd.DataFrame') -> 'Dict[str, Any]'",
        "TransformationStep": None, "TransformationPipeline": None, "TidyEngine": None,
        "TableStructure": None, "RegionMapping": None, "logger": None,
    })
    assert tr.logger.name == "tarvello.collection.excel.tidyrun"
    methods = [n for n in vars(tr.TidyEngine) if not n.startswith("__") or n == "__init__"]
    assert methods == [
        "__init__", "_log_step", "select_columns", "drop_empty_rows", "clip_rows", "clean_text",
        "replace_values", "promote_header", "flatten_header", "unpivot_data", "transpose_table",
        "transpose_grid", "fill_forward", "rename_columns", "cast_types", "add_constant",
        "filter_by_keyword", "drop_trailing_summary_rows", "get_result", "get_execution_log"]
    sig = lambda name: str(inspect.signature(getattr(tr.TidyEngine, name)))  # noqa: E731
    assert sig("flatten_header") == \
        "(self, start_row: 'int', end_row: 'int', separator: 'str' = ' ') -> 'TidyEngine'"
    assert sig("filter_by_keyword") == \
        "(self, column: 'str', keywords: 'List[str]', exclude: 'bool' = True) -> 'TidyEngine'"
    assert sig("transpose_grid") == "(self, observation_column_name: 'str' = 'observation') -> 'TidyEngine'"


def test_step_models_schema():
    schema = tr.TransformationPipeline.model_json_schema()
    assert schema["required"] == ["steps"]
    assert schema["properties"]["steps"]["description"] == "Ordered list of transformation steps"
    step = schema["$defs"]["TransformationStep"]
    assert list(step["properties"]) == ["function_name", "arguments"]
    assert step["required"] == ["function_name", "arguments"]
    assert step["properties"]["function_name"]["description"] == \
        "Name of the TidyEngine method (e.g., 'unpivot_data')"
    assert step["properties"]["arguments"]["description"] == "Arguments to pass to the method"
    with pytest.raises(Exception):
        tr.TransformationStep(function_name="clip_rows")
    assert tr.TransformationPipeline(steps=[]).steps == []


def test_engine_copy_log_and_accessors():
    src = frame([["a", 1, 2], [" b ", 3, None], [None, None, None]], ["A", "B", "C"], index=[4, 5, 6])
    before = src.copy()
    engine = tr.TidyEngine(src)
    names = ["A", "B"]
    (engine.select_columns(names).drop_empty_rows().clean_text(["A"], ["strip"])
     .rename_columns({"A": "x"}).add_constant("k", 1).transpose_table())
    pd.testing.assert_frame_equal(src, before)
    log = engine.get_execution_log()
    assert log is engine.execution_log
    assert [e["step"] for e in log] == [1, 2, 3, 4, 5, 6]
    assert [list(e) for e in log] == [["step", "function", "args", "columns_after", "shape_after"]] * 6
    assert all(e["shape_after"][1] == len(e["columns_after"]) for e in log)
    assert log[4]["columns_after"] == ["x", "B", "k"] and log[5]["columns_after"] == [4, 5]
    names.append("Z")  # the entry holds the caller's list itself
    assert log[0]["args"] == {"names": ["A", "B", "Z"]}
    result = engine.get_result()
    assert result is engine.df
    result["extra"] = 0
    assert "extra" in engine.df.columns

    empty = tr.TidyEngine(pd.DataFrame())
    assert empty.get_result().empty and empty.get_execution_log() == []


T = [[1, NaN], [NaN, NaN], [2, 3]]

# (operation call, input frame, expected frame, expected log args)
OPERATIONS = [
    (("select_columns", ["B", "A", "X"]), frame([[1, 2, 3]], ["A", "B", "C"]),
     frame([[2, 1]], ["B", "A"]), {"names": ["B", "A", "X"]}),
    (("select_columns", ["X"]), frame([[1, 2]], ["A", "B"]), frame([[1, 2]], ["A", "B"]),
     {"names": ["X"]}),
    (("drop_empty_rows",), frame(T, ["a", "b"]), frame([[1, NaN], [2, 3]], ["a", "b"], [0, 2]),
     {"threshold": 0.9}),
    (("drop_empty_rows", 0), frame(T, ["a", "b"]), frame([[2, 3]], ["a", "b"], [2]), {"threshold": 0}),
    (("drop_empty_rows", 0.9), pd.DataFrame(index=[0, 1]), pd.DataFrame(index=pd.Index([], dtype="int64")),
     {"threshold": 0.9}),
    (("clip_rows", 5), frame([[i] for i in range(5)], ["a"], [3, 4, 5, 6, 7]),
     frame([[i] for i in range(5)], ["a"], [3, 4, 5, 6, 7]), {"max_rows": 5}),
    (("clip_rows", 5), frame([[i] for i in range(7)], ["a"], list(range(3, 10))),
     frame([[i] for i in range(5)], ["a"]), {"max_rows": 5}),
    (("clip_rows", 0), frame([[1]], ["a"]), frame([], ["a"]), {"max_rows": 0}),
    (("replace_values", "Unit", "n/a", ""), frame([["n/a"], ["n/a (est.)"]], ["Unit"]),
     frame([[""], ["n/a (est.)"]], ["Unit"]), {"column": "Unit", "old": "n/a", "new": ""}),
    (("replace_values", "Unit", "n/a", ""), frame([["n/a"]], ["U"]), frame([["n/a"]], ["U"]),
     {"column": "Unit", "old": "n/a", "new": ""}),
    (("unpivot_data", ["Region"], [2020, 2021], "Year", "Sales"),
     frame([["N", 1, 4], ["S", 2, 5], ["E", 3, 6]], ["Region", 2020, 2021]),
     frame([["N", 2020, 1], ["S", 2020, 2], ["E", 2020, 3], ["N", 2021, 4], ["S", 2021, 5],
            ["E", 2021, 6]], ["Region", "Year", "Sales"]),
     {"id_vars": ["Region"], "value_vars": [2020, 2021], "var_name": "Year", "value_name": "Sales"}),
    (("unpivot_data", ["Region"], [], "Year", "Sales"), frame([["N", 1]], ["Region", "x"]),
     frame([], ["Region", "Year", "Sales"]),
     {"id_vars": ["Region"], "value_vars": [], "var_name": "Year", "value_name": "Sales"}),
    (("transpose_table",), frame([[1, 2], [3, 4], [5, 6]], ["a", "b"], [0, 2, 5]),
     frame([[1, 3, 5], [2, 4, 6]], [0, 2, 5]), {}),
    (("rename_columns", {"A": "X", "Q": "Z"}), frame([[1, 2]], ["A", "B"]), frame([[1, 2]], ["X", "B"]),
     {"mapping": {"A": "X", "Q": "Z"}}),
    (("add_constant", "source", "s1"), frame([[1, 2], [3, 4]], ["A", "B"]),
     frame([[1, 2, "s1"], [3, 4, "s1"]], ["A", "B", "source"]), {"column": "source", "value": "s1"}),
    (("add_constant", "source", "s1"), frame([[1, 2]], ["source", "B"]), frame([["s1", 2]], ["source", "B"]),
     {"column": "source", "value": "s1"}),
    (("promote_header",), frame([["Name", "Value", "Value", " ", None, NaN], [1, 2, 3, 4, 5, 6]], list("ABCDEF")),
     frame([[1, 2, 3, 4, 5, 6]], ["Name", "Value", "Value_1", "__col_3__", "__col_4__", "__col_5__"]),
     {"row_index": 0,
      "cleaned_columns": ["Name", "Value", "Value_1", "__col_3__", "__col_4__", "__col_5__"]}),
    (("promote_header", 1), frame([["t", "t"], [" nan ", "NAN"], [1, 2], [3, 4]], ["A", "B"]),
     frame([[1, 2], [3, 4]], ["nan", "__col_1__"]), {"row_index": 1, "cleaned_columns": ["nan", "__col_1__"]}),
    # Repeated names rise until they are free: generated names never collide.
    (("promote_header",), frame([["Total", "Total", "Total_1", "Total"], [1, 2, 3, 4]], list("ABCD")),
     frame([[1, 2, 3, 4]], ["Total", "Total_1", "Total_1_1", "Total_2"]),
     {"row_index": 0, "cleaned_columns": ["Total", "Total_1", "Total_1_1", "Total_2"]}),
    (("flatten_header", 0, 1), frame([["Region", "Sales", None, "2020", None, "Unnamed: 3"],
                                      [None, "Q1", "Q2", "Q1", None, None], [1, 2, 3, 4, 5, 6]], list("ABCDEF")),
     frame([[1, 2, 3, 4, 5, 6]], ["Region", "Sales Q1", "Q2", "2020 Q1", "col_4", "col_5"]),
     {"start_row": 0, "end_row": 1, "new_columns": ["Region", "Sales Q1", "Q2"]}),
    (("flatten_header", 0, 2, "/"), frame([["A", "Total", "nan"], ["B", "Total", "NaN"], ["A", "x", "y"],
                                           [1, 2, 3]], list("abc")),
     frame([[1, 2, 3]], ["A/B/A", "Total/x", "y"]),
     {"start_row": 0, "end_row": 2, "new_columns": ["A/B/A", "Total/x", "y"]}),
    (("flatten_header", 0, 0), frame([["n", "n", "n"], [1, 2, 3]], list("abc")),
     frame([[1, 2, 3]], ["n", "n_1", "n_2"]), {"start_row": 0, "end_row": 0, "new_columns": ["n", "n_1", "n_2"]}),
    (("transpose_grid",), frame([["Q1", 1, 2], ["Q2", 3, 4], ["Q2", 5, 6]], ["Name", "A", "B"]),
     frame([["A", 1, 3, 5], ["B", 2, 4, 6]], ["observation", "Q1", "Q2", "Q2_1"]),
     {"observation_column_name": "observation"}),
    (("transpose_grid", "year"), frame([["a", 1], ["a", 2], ["a_1", 3], [NaN, 4], [NaN, 5]], ["m", 2020]),
     frame([[2020, 1, 2, 3, 4, 5]], ["year", "a", "a_1", "a_1_1", "nan", "nan_1"]),
     {"observation_column_name": "year"}),
    (("transpose_grid",), frame([["observation", 1]], ["m", "x"]),
     frame([["x", 1]], ["observation", "observation_1"]), {"observation_column_name": "observation"}),
    (("transpose_grid",), frame([["r"], ["s"]], ["m"]), frame([], ["observation", "r", "s"]),
     {"observation_column_name": "observation"}),
    (("fill_forward", ["x", "y"]), frame([[NaN, 1], ["a", 2], [None, 3], ["", None]], ["x", "z"]),
     frame([[NaN, 1], ["a", 2], ["a", 3], ["", None]], ["x", "z"]), {"columns": ["x"]}),
    (("fill_forward", []), frame([[NaN]], ["x"]), frame([[NaN]], ["x"]), {"columns": []}),
]


@pytest.mark.parametrize("call,df,expected,args", OPERATIONS,
                         ids=[f"{i}-{c[0][0]}" for i, c in enumerate(OPERATIONS)])
def test_table_operation(call, df, expected, args):
    name, *params = call
    engine = tr.TidyEngine(df)
    assert getattr(engine, name)(*params) is engine
    result = engine.get_result()
    pd.testing.assert_frame_equal(result, expected, check_dtype=False, check_index_type=False,
                                  check_column_type=False)
    (entry,) = engine.get_execution_log()
    assert entry["function"] == name and entry["args"] == args
    assert entry["columns_after"] == list(result.columns) and entry["shape_after"] == result.shape


@pytest.mark.parametrize("columns,threshold,kept", [
    (20, 0.9, 1), (21, 0.9, 2), (30, 0.9, 2), (10, 0.8, 1), (20, 0.8, 3), (2, 0.5, 1),
])
def test_drop_empty_rows_minimum_count(columns, threshold, kept):
    # Row i holds i values; the first surviving row holds the minimum count.
    rows = [[1] * i + [None] * (columns - i) for i in range(columns + 1)]
    engine = tr.TidyEngine(pd.DataFrame(rows))
    assert engine.drop_empty_rows(threshold).df.index[0] == kept


def test_fill_forward_keeps_types_without_warnings(recwarn):
    df = pd.DataFrame({"n": pd.Series([1.0, None, 3.0], dtype=object), "f": [1.5, NaN, NaN]})
    out = tr.TidyEngine(df).fill_forward(["n", "f"]).df
    assert out["n"].dtype == object and out["n"].tolist() == [1.0, 1.0, 3.0]
    assert out["f"].tolist() == [1.5, 1.5, 1.5]
    assert not [w for w in recwarn if issubclass(w.category, FutureWarning)]


@pytest.mark.parametrize("call,error", [
    (("unpivot_data", ["Nope"], ["A"], "v", "w"), KeyError),
    (("promote_header", 9), IndexError),
    (("flatten_header", 0), TypeError),
    (("select_columns",), TypeError),
    (("cast_types", None), AttributeError),
    (("clean_text", ["A"], None), TypeError),
    (("transpose_grid",), IndexError),
])
def test_failed_operation_leaves_table_and_log(call, error):
    df = frame([["x", 1]], ["A", "B"]) if call[0] != "transpose_grid" else pd.DataFrame()
    engine = tr.TidyEngine(df)
    engine.add_constant("C", 0) if call[0] != "transpose_grid" else None
    before, log_before = engine.df, list(engine.execution_log)
    with pytest.raises(error):
        getattr(engine, call[0])(*call[1:])
    assert engine.df is before and engine.execution_log == log_before


def test_unknown_keyword_names_the_operation():
    with pytest.raises(TypeError, match="clip_rows"):
        tr.TidyEngine(frame([[1]], ["a"])).clip_rows(rows=1)


# ---- text cleaning, keyword filter, trailing summary rows ---------------------

@pytest.mark.parametrize("ops,cells,expected", [
    (["lower", "strip"], ["  AbC ", "\u00a0Été\u2003"], ["abc", "été"]),
    (["remove_extra_spaces"], ["  a \t\n b ", "x\u00a0\u00a0y"], [" a b ", "x y"]),
    (["strip", "remove_extra_spaces", "lower", "bogus"], [" A  B "], ["a b"]),
    (["bogus"], [" A "], [" A "]),
    # missing cells stay missing; other values are cleaned as their text form
    (["strip"], [1.5, NaN, None, 7], ["1.5", NaN, None, "7"]),
])
def test_clean_text(ops, cells, expected):
    df = pd.DataFrame({"t": pd.Series(cells, dtype=object), "n": range(len(cells))})
    engine = tr.TidyEngine(df).clean_text(["t", "absent"], ops)
    out = engine.df["t"].tolist()
    assert len(out) == len(expected)
    for got, want in zip(out, expected):
        assert got == want or (pd.isna(want) and got is want or (pd.isna(got) and pd.isna(want)))
    assert engine.execution_log[-1]["args"] == {"columns": ["t"], "ops": ops}


def test_clean_text_numeric_column_keeps_missing():
    engine = tr.TidyEngine(pd.DataFrame({"v": [1.0, NaN, 2.5]})).clean_text(["v"], ["strip"])
    assert engine.df["v"].iloc[[0, 2]].tolist() == ["1.0", "2.5"] and pd.isna(engine.df["v"].iloc[1])


def test_clean_text_skips_duplicate_labels(caplog):
    df = pd.DataFrame([[" a ", " b "]], columns=["d", "d"])
    with caplog.at_level(logging.WARNING, logger="tarvello.collection.excel.tidyrun"):
        engine = tr.TidyEngine(df).clean_text(["d", "d"], ["strip"])
    assert engine.df.values.tolist() == [[" a ", " b "]]
    assert [r.getMessage() for r in caplog.records] == ["clean_text: skipping duplicate column 'd'"] * 2


CELLS = ["TOTAL", "Sous-Total des ventes", "subtotal", "North", None, NaN, "grand total", "Nord"]


@pytest.mark.parametrize("keywords,exclude,kept", [
    (["Total", "sous-total"], True, [3, 4, 5, 7]),
    (["Total", "sous-total"], False, [0, 1, 2, 6]),
    (["total "], True, [0, 2, 3, 4, 5, 6, 7]),  # no word boundaries, blanks must match
    (["nan"], False, [5]),    # a missing number reads "nan"
    (["none"], False, [4]),   # a missing object reads "None"
    ([], True, list(range(8))),
    (["", "  "], True, list(range(8))),  # blank keywords are left out
    (["", "nord"], True, [0, 1, 2, 3, 4, 5, 6]),
])
def test_filter_by_keyword(keywords, exclude, kept):
    df = pd.DataFrame({"c": pd.Series(CELLS, dtype=object), "v": range(8)})
    engine = tr.TidyEngine(df).filter_by_keyword("c", keywords, exclude)
    assert engine.df.index.tolist() == kept
    assert engine.execution_log[-1]["args"] == {"column": "c", "keywords": keywords, "exclude": exclude}


def test_filter_by_keyword_leaves_absent_and_duplicate_columns():
    dup = pd.DataFrame([["Total", "Total"]], columns=["c", "c"])
    for df, column in ((dup, "c"), (dup, "x")):
        engine = tr.TidyEngine(df).filter_by_keyword(column, ["total"])
        assert len(engine.df) == 1 and len(engine.execution_log) == 1


def test_filter_by_keyword_non_text_keyword():
    df = pd.DataFrame({"c": ["total", "north"]})
    with pytest.raises(AttributeError):
        tr.TidyEngine(df).filter_by_keyword("c", ["total", 3])
    # the row test never reaches the second keyword when the first matches every row
    assert tr.TidyEngine(df.iloc[:1]).filter_by_keyword("c", ["total", 3]).df.empty
    assert tr.TidyEngine(df.iloc[:0]).filter_by_keyword("c", 5).df.empty


@pytest.mark.parametrize("ids,cells,kept,removed", [
    (["id"], ["a", "b", None, "  "], 2, 2),
    (["id"], ["a", None, "b", "NaN"], 3, 1),
    (["id"], [None, "", "nan"], 0, 3),
    (["id", "x"], ["a", "b", None, "  "], 2, 2),
])
def test_drop_trailing_summary_rows(ids, cells, kept, removed, caplog):
    df = pd.DataFrame({"id": pd.Series(cells, dtype=object), "v": range(len(cells))})
    df.index = range(5, 5 + len(cells))
    with caplog.at_level(logging.INFO, logger="tarvello.collection.excel.tidyrun"):
        engine = tr.TidyEngine(df).drop_trailing_summary_rows(ids)
    assert engine.df.index.tolist() == list(range(kept))
    assert list(engine.df.columns) == ["id", "v"]
    assert [r.getMessage() for r in caplog.records] == \
        [f"drop_trailing_summary_rows: removed {removed} trailing row(s)"]
    assert engine.execution_log[-1]["args"] == {"identity_columns": ids}


@pytest.mark.parametrize("ids", [[], None, ["nope"]])
def test_drop_trailing_summary_rows_without_identity(ids):
    engine = tr.TidyEngine(pd.DataFrame({"id": [None]}))
    assert engine.drop_trailing_summary_rows(ids) is engine
    assert len(engine.df) == 1 and engine.execution_log == []


# ---- type casting ---------------------------------------------------------------

@pytest.mark.parametrize("type_,cells,expected", [
    ("float", ["12.5", "7", "n/a"], [12.5, 7.0, NaN]),
    ("int", ["1", "2", "3"], [1, 2, 3]),
    ("int", ["1", "2.5", None], [1.0, 2.5, NaN]),
    ("date", ["13/02/2024", "14/02/2024"], [pd.Timestamp(2024, 2, 13), pd.Timestamp(2024, 2, 14)]),
    ("datetime", ["02/13/2024", "bad"], [pd.Timestamp(2024, 2, 13), pd.NaT]),
    ("date", ["05/06/2024"], [pd.Timestamp(2024, 5, 6)]),
    ("string", ["a", None, 3], ["a", None, "3"]),
    ("boolean", [True, False], ["True", "False"]),
    ("Float", [1.5], ["1.5"]),
])
def test_cast_types(type_, cells, expected):
    df = pd.DataFrame({"c": pd.Series(cells, dtype=object), "d": 1})
    engine = tr.TidyEngine(df).cast_types({"c": type_, "absent": "float"})
    got = engine.df["c"].tolist()
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert (pd.isna(g) and pd.isna(e)) or (g == e and type(g) is type(e)), (got, expected)
    assert engine.execution_log[-1]["args"] == {"mapping": {"c": type_, "absent": "float"}}


def test_cast_types_leaves_duplicates_and_failures(caplog):
    df = pd.DataFrame([["1", "2", "x"]], columns=["d", "d", "e"])
    df["e"] = pd.Series([object()], dtype=object)

    class Odd:
        def __str__(self):
            raise ValueError("no text")

    df.iloc[0, 2] = Odd()
    with caplog.at_level(logging.WARNING, logger="tarvello.collection.excel.tidyrun"):
        engine = tr.TidyEngine(df).cast_types({"d": "float", "e": "string"})
    assert engine.df.iloc[0, :2].tolist() == ["1", "2"]
    assert isinstance(engine.df.iloc[0, 2], Odd)
    assert [r.getMessage() for r in caplog.records] == ["Could not cast e to string: no text"]


# ---- the native text passes against the library's own chains ---------------------

ALPHABET = list("aZ09 ._-") + ["\t", "\n", "\x1c", "\x85", "\xa0", "\u2003", "\u3000", "\u200b", "\u00c9",
                                "\u00e9", "\u0130", "\u03a3", "\u03c3", "\u00df", "\u1e9e", "\u0416", "\u2160",
                                "\U0001d400", "\U00010400", "\U0001f600", "\ud800", "Total", "SOUS-TOTAL"]
OTHER_CELLS = [None, np.nan, pd.NA, pd.NaT, 3, 2.5, True, pd.Timestamp("2024-01-02"), float("inf"), -0.0]


def messy_series(seed, n=400):
    rng = np.random.default_rng(seed)
    cells = []
    for _ in range(n):
        if rng.random() < 0.15:
            cells.append(OTHER_CELLS[rng.integers(len(OTHER_CELLS))])
        else:
            cells.append("".join(ALPHABET[rng.integers(len(ALPHABET))] for _ in range(rng.integers(0, 8))))
    return pd.Series(cells, dtype=object)


def library_clean(s, ops):
    text = s.astype(str)
    if "strip" in ops:
        text = text.str.strip()
    if "lower" in ops:
        text = text.str.lower()
    if "remove_extra_spaces" in ops:
        text = text.str.replace(r"\s+", " ", regex=True)
    return text.where(s.isna() == False, s)  # noqa: E712


OP_SETS = [["strip"], ["lower"], ["remove_extra_spaces"], ["strip", "lower"], ["lower", "remove_extra_spaces"],
           ["strip", "remove_extra_spaces"], ["strip", "lower", "remove_extra_spaces"]]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("ops", OP_SETS, ids="+".join)
def test_clean_text_matches_library_chain(seed, ops):
    s = messy_series(seed)
    out = tr.TidyEngine(pd.DataFrame({"c": s})).clean_text(["c"], ops).df["c"]
    want = library_clean(s, ops)
    assert out.dtype == object
    for got, exp, orig in zip(out, want, s):
        if isinstance(orig, str) or not pd.isna(orig):
            assert type(got) is str and got == exp, (orig, got, exp)
        else:
            assert got is orig


@pytest.mark.parametrize("kind", ["string[python]", "string[pyarrow]"])
def test_clean_text_on_string_dtypes(kind):
    s = pd.Series([" A\u00a0b ", None, "\u03a3\u03a3 x", ""], dtype=kind)
    out = tr.TidyEngine(pd.DataFrame({"c": s})).clean_text(["c"], OP_SETS[-1]).df["c"].tolist()
    assert out[0] == "a b" and pd.isna(out[1]) and out[2] == "\u03c3\u03c2 x" and out[3] == ""


@pytest.mark.parametrize("seed", range(4))
def test_filter_by_keyword_matches_row_test(seed):
    s = messy_series(seed)
    rng = np.random.default_rng(seed)
    keywords = ["total", "\u00e9", "z", "\u0130", "\u03c3", "nat", "<na>", " ", "\U0001d400"]
    keywords = [keywords[i] for i in rng.choice(len(keywords), size=3, replace=False)]
    out = tr.TidyEngine(pd.DataFrame({"c": s})).filter_by_keyword("c", keywords, exclude=False).df
    words = [k.lower() for k in keywords if k.strip()]
    expected = [i for i, v in enumerate(s) if any(k in str(v).lower() for k in words)]
    assert out.index.tolist() == expected


def test_text_cast_matches_astype_str():
    s = messy_series(7)
    out = tr.TidyEngine(pd.DataFrame({"c": s})).cast_types({"c": "string"}).df["c"]
    for got, orig in zip(out, s):
        if isinstance(orig, str):
            assert got is orig
        elif pd.isna(orig):
            assert got is orig
        else:
            assert got == pd.Series([orig], dtype=object).astype(str)[0]
