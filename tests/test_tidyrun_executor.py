"""The pipeline executor: success with its warnings, the two retry results and
the boxed failure report that the mapping agent reads."""
import logging

import numpy as np
import pandas as pd
import pytest

from tarvello.collection.excel import tidyrun as tr

LOGGER = "tarvello.collection.excel.tidyrun"
EMPTY = "Result DataFrame is empty (0 rows) \u2014 pipeline produced no data"
TOP = "\u2554" + "\u2550" * 66 + "\u2557"
MID = "\u2560" + "\u2550" * 66 + "\u2563"
BOTTOM = "\u255a" + "\u2550" * 66 + "\u255d"


def pipeline(*steps):
    return tr.TransformationPipeline(steps=[
        tr.TransformationStep(function_name=name, arguments=args) for name, args in steps])


@pytest.fixture
def table():
    return pd.DataFrame({"a": ["x", "y", None], "b": [1.0, np.nan, 3.0], "c": ["p", "q", "r"]})


def test_success_with_warnings_in_order(table, caplog):
    before = table.copy()
    steps = pipeline(("rename_columns", {"mapping": {"a": "Unnamed: 2", "c": "__col_4__"}}),
                     ("add_constant", {"column": "gone", "value": np.nan}))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = tr.execute_pipeline(steps, table)
    assert list(result) == ["final_df", "status", "warnings"]
    assert result["status"] == "success"
    assert result["warnings"] == ["Unnamed columns remain: ['Unnamed: 2', '__col_4__']",
                                  "All-NaN columns: ['gone']"]
    assert [r.getMessage() for r in caplog.records] == [f"Post-validation: {w}" for w in result["warnings"]]
    assert list(result["final_df"].columns) == ["Unnamed: 2", "b", "__col_4__", "gone"]
    pd.testing.assert_frame_equal(table, before)


def test_plain_success_and_duplicate_labels_never_all_nan():
    df = pd.DataFrame([[np.nan, np.nan, 1]], columns=["d", "d", "e"])
    result = tr.execute_pipeline(pipeline(), df)
    assert result["status"] == "success" and result["warnings"] == []
    assert result["final_df"] is not df


@pytest.mark.parametrize("df,steps,failed_step,columns,shape", [
    (pd.DataFrame(), [], 0, [], (0, 0)),
    (pd.DataFrame({"a": ["Total"]}), [("filter_by_keyword", {"column": "a", "keywords": ["total"]})], 1,
     ["a"], (0, 1)),
    (pd.DataFrame(index=[0, 1]), [("clip_rows", {"max_rows": 5})], 1, [], (2, 0)),
])
def test_empty_result_asks_for_retry(df, steps, failed_step, columns, shape, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = tr.execute_pipeline(pipeline(*steps), df)
    assert result == {"errors": [EMPTY], "status": "retry", "failed_step": failed_step,
                      "failed_function": "post_validation", "current_columns": columns,
                      "current_shape": shape}
    assert [r.getMessage() for r in caplog.records] == [f"Post-validation: {EMPTY}"]


def report(step, count, function, arguments, error_type, message, shape, columns, samples,
           step_lines, last_line):
    head = "\n".join([
        "", TOP, "\u2551                    PIPELINE EXECUTION ERROR                       \u2551", MID,
        f"\u2551 FAILED AT STEP {step}/{count}", f"\u2551 Function: {function}",
        f"\u2551 Arguments: {arguments}", MID, f"\u2551 ERROR TYPE: {error_type}",
        f"\u2551 ERROR MESSAGE: {message}", MID, "\u2551 DATAFRAME STATE AT FAILURE:",
        f"\u2551   Shape: {shape[0]} rows \u00d7 {shape[1]} columns", f"\u2551   Columns: {columns}",
        f"\u2551   Column samples: {samples}", MID, "\u2551 SUCCESSFULLY EXECUTED STEPS:", ""])
    return head + "".join(line + "\n" for line in step_lines) + \
        f"{MID}\n\u2551 TRACEBACK:\n{last_line}\n\n{BOTTOM}\n"


@pytest.mark.parametrize("name", ["no_such_step", "__init__", "_log_step", "get_result", "df",
                                  "execution_log", "__class__"])
def test_unknown_or_refused_operation(name, table, caplog):
    steps = pipeline(("add_constant", {"column": "d", "value": 1}),
                     ("select_columns", {"names": ["a", "b", "c", "d"]}),
                     (name, {"df": table}),
                     ("clip_rows", {"max_rows": 1}), ("transpose_table", {}))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = tr.execute_pipeline(steps, table)
    message = f"'TidyEngine' object has no attribute '{name}'"
    expected = report(3, 5, name, f"{{'df': {table!r}}}", "AttributeError", message,
                      (3, 4), ['a', 'b', 'c', 'd'], {'a': ['x', 'y'], 'b': [1.0, 3.0], 'c': ['p', 'q', 'r'],
                                                     'd': [1, 1, 1]},
                      ["\u2551   Step 1: add_constant \u2192 cols=['a', 'b', 'c', 'd']",
                       "\u2551   Step 2: select_columns \u2192 cols=['a', 'b', 'c', 'd']"],
                      f"AttributeError: {message}")
    assert result["errors"] == [expected]
    assert {k: v for k, v in result.items() if k != "errors"} == {
        "status": "retry", "failed_step": 2, "failed_function": name,
        "current_columns": ["a", "b", "c", "d"], "current_shape": (3, 4)}
    (record,) = caplog.records
    logged = record.getMessage()
    assert logged.startswith("Pipeline execution failed:\n" + expected)
    assert logged.rstrip().endswith(f"AttributeError: {message}")


def test_report_literals_and_traceback_lines(table, caplog):
    # A failure inside the table library: the report quotes only its last line,
    # the log carries the whole traceback.
    steps = pipeline(("unpivot_data", {"id_vars": ["zz"], "value_vars": ["b"], "var_name": "v",
                                       "value_name": "w"}))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = tr.execute_pipeline(steps, table)
    text = result["errors"][0]
    block = text.split("\u2551 TRACEBACK:\n", 1)[1]
    lines = block.split("\n")
    assert len(lines) == 4 and lines[0].startswith("KeyError: ") and lines[1:] == ["", BOTTOM, ""]
    assert "File " not in text and "\u2551   (No steps completed successfully)\n" in text
    assert 'File "' in caplog.records[0].getMessage()
    # the literal pieces of the report's first seventeen lines
    head = text[:text.index("\u2551 SUCCESSFULLY EXECUTED STEPS:") + len("\u2551 SUCCESSFULLY EXECUTED STEPS:\n")]
    inserted = ["1", "1", "unpivot_data", str(steps.steps[0].arguments), "KeyError",
                text.split("ERROR MESSAGE: ")[1].split("\n")[0], "3", "3",
                str(["a", "b", "c"]), str({"a": ["x", "y"], "b": [1.0, 3.0], "c": ["p", "q", "r"]})]
    assert len(head) - sum(map(len, inserted)) == 619


def test_report_shortens_samples_and_step_columns(caplog):
    df = pd.DataFrame([[1, 2, np.nan, 4, 5, 6, 7, 8], [None, 3, np.nan, 4, 5, 6, 7, 8]],
                      columns=["a", "a", "n", 3, "e", "f", "g", "h"])
    steps = pipeline(("drop_empty_rows", {"threshold": 0.5}), ("clip_rows", {}))
    result = tr.execute_pipeline(steps, df)
    text = result["errors"][0]
    assert "\u2551   Columns: ['a', 'a', 'n', 3, 'e', 'f', 'g', 'h']\n" in text
    assert "\u2551   Column samples: {'a': ['<error reading>'], 'n': [], '3': [4, 4], 'e': [5, 5]}\n" in text
    assert "\u2551   Step 1: drop_empty_rows \u2192 cols=['a', 'a', 'n', 3, 'e']...\n" in text
    assert "ERROR TYPE: TypeError" in text and "clip_rows" in text
    assert result["failed_step"] == 1 and result["current_shape"] == (2, 8)


@pytest.mark.parametrize("arguments,error", [
    ({"bogus": 1}, "TypeError"), ({}, "TypeError"), ({"max_rows": "x"}, "TypeError"),
])
def test_bad_arguments_are_reported(arguments, error, table):
    result = tr.execute_pipeline(pipeline(("clip_rows", arguments)), table)
    assert result["status"] == "retry" and result["failed_step"] == 0
    assert f"ERROR TYPE: {error}" in result["errors"][0]


def test_null_arguments_are_reported(table):
    steps = pipeline(("transpose_table", {}))
    steps.steps[0].arguments = None
    result = tr.execute_pipeline(steps, table)
    assert "argument after ** must be a mapping, not NoneType" in result["errors"][0]
    assert result["failed_function"] == "transpose_table"
