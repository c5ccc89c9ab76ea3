"""The region-mapping compiler: the steps of each table pattern, the predicted
column names, the cut of rows past the data, and compiled pipelines run on
tables read from real workbooks."""
import numpy as np
import pandas as pd
import pytest
from openpyxl import Workbook, load_workbook
from openpyxl.utils import get_column_letter

from tarvello.collection.excel import tidyrun as tr
from tarvello.collection.excel.mapper import (AnchorZone, CellReference, FormKeyValue, PivotZone,
                                              RegionMapping, ValueZone)
from tarvello.collection.excel.plotvane import BoundingBox, TableStructure

NaN = np.nan
DROP = ("drop_empty_rows", {"threshold": 0.8})


def box(text):
    start, end = text.split(":")
    return BoundingBox(range=text, start_cell=start, end_cell=end)


def structure(full, data, header=None, complexity="simple"):
    return TableStructure(table_id="table_0", label="T", sheet_name="S", full_range=box(full),
                          header_range=box(header) if header else None, data_range=box(data),
                          has_headers=header is not None, type="data_grid",
                          header_complexity=complexity)


def mapping(pattern, anchors=(), header=None, pivot=None, values=None, form=None, keywords=None):
    return RegionMapping(
        table_id="table_0", pattern=pattern, header_row_index=header,
        anchors=AnchorZone(columns=[CellReference(col_idx=c, semantic_name=n, data_type=t)
                                    for c, n, t in anchors]),
        pivot_axis=PivotZone(col_range_start=pivot[0], col_range_end=pivot[1], target_name=pivot[2],
                             extracted_type=pivot[3]) if pivot else None,
        value_body=None if values is None else [ValueZone(target_name=n, data_type=t) for n, t in values],
        form_mapping=FormKeyValue(key_column=form[0], value_column=form[1]) if form else None,
        rows_to_exclude_keywords=keywords)


def raw(rows, width=None):
    width = width or max(len(r) for r in rows)
    return pd.DataFrame([list(r) + [None] * (width - len(r)) for r in rows],
                        columns=[get_column_letter(i + 1) for i in range(width)], dtype=object)


def compiled(m, s, df):
    return [(step.function_name, step.arguments) for step in
            tr.compile_region_mapping_to_pipeline(m, s, df).steps]


GRID = raw([["x"] * 6] * 20)
HEADER_ROW = raw([["t"] * 5, [None, " Year ", "Total", "Total", "NaN"], [1, 2, 3, 4, 5]])
CROSS = dict(anchors=[("A", "country", "string")], pivot=("B", "D", "year", "int"), values=[("sales", "float")])
CROSS_STEPS = [
    ("rename_columns", {"mapping": {"A": "country"}}),
    ("unpivot_data", {"id_vars": ["country"], "value_vars": ["B", "C", "D"], "var_name": "year",
                      "value_name": "sales"}),
]
CROSS_CAST = ("cast_types", {"mapping": {"country": "string", "year": "int", "sales": "float"}})
CLEAN_COUNTRY = ("clean_text", {"columns": ["country"], "ops": ["strip"]})

CASES = {
    "flat list without header": (
        mapping("flat_list", [("B", "region", "string")]), structure("A1:F20", "A1:F20"), GRID,
        [DROP, ("rename_columns", {"mapping": {"B": "region"}}), ("cast_types", {"mapping": {"region": "string"}}),
         ("clean_text", {"columns": ["region"], "ops": ["strip"]})]),
    "flat list cut before empty rows go": (
        mapping("flat_list", [("B", "n", "int")]), structure("A1:F20", "A3:F17"), GRID,
        [("clip_rows", {"max_rows": 17}), DROP, ("rename_columns", {"mapping": {"B": "n"}}),
         ("cast_types", {"mapping": {"n": "int"}})]),
    "single header row predicts keys": (
        mapping("flat_list", [("A", "id", "int"), ("B", "year", "int"), ("C", "t", "float"),
                              ("D", "t1", "float"), ("E", "e", "string")], header=1),
        structure("A1:E3", "A3:E3", "A2:E2"), HEADER_ROW,
        [("promote_header", {"row_index": 1}), DROP,
         ("rename_columns", {"mapping": {"__col_0__": "id", "Year": "year", "Total": "t", "Total_1": "t1",
                                         "__col_4__": "e"}}),
         ("cast_types", {"mapping": {"id": "int", "year": "int", "t": "float", "t1": "float", "e": "string"}}),
         ("clean_text", {"columns": ["e"], "ops": ["strip"]})]),
    "spaced nan header is a name, header row 0 counts": (
        mapping("flat_list", [("A", "a", "int"), ("B", "b", "int")], header=0),
        structure("A1:B2", "A2:B2", "A1:B1"), raw([[" nan ", "Total_1"], [1, 2]]),
        [("promote_header", {"row_index": 0}), DROP, ("rename_columns", {"mapping": {"nan": "a", "Total_1": "b"}}),
         ("cast_types", {"mapping": {"a": "int", "b": "int"}})]),
    "multi-row header flattens and predicts": (
        mapping("flat_list", [(c, c.lower(), "float") for c in "ABCDEF"], header=3),
        structure("A1:F5", "A4:F5", "A2:A3", "multi_row"),
        raw([["title"], ["Region", "2020", None, "Unnamed: 3", "A", "x"], [None, "Q1", None, None, "B", "x"],
             [1, 2, 3, 4, 5, 6]]),
        [("flatten_header", {"start_row": 1, "end_row": 2, "separator": " "}), DROP,
         ("rename_columns", {"mapping": {"Region": "a", "2020 Q1": "b", "col_2": "c", "col_3": "d", "A B": "e",
                                         "x": "f"}}),
         ("cast_types", {"mapping": {c.lower(): "float" for c in "ABCDEF"}})]),
    "multi-row without header range is a single row": (
        mapping("flat_list", [("A", "a", "int")], header=0), structure("A1:A2", "A2:A2", None, "multi_row"),
        raw([["H"], [1]]),
        [("promote_header", {"row_index": 0}), DROP, ("rename_columns", {"mapping": {"H": "a"}}),
         ("cast_types", {"mapping": {"a": "int"}})]),
    "clip counts rows after a single header": (
        mapping("flat_list", [], header=1), structure("A1:F20", "A3:F17", "A2:F2"), GRID,
        [("promote_header", {"row_index": 1}), ("clip_rows", {"max_rows": 15}), DROP]),
    "clip counts rows after a flattened header": (
        mapping("flat_list", []), structure("A1:F20", "A4:F10", "A1:F2", "multi_row"), GRID,
        [("flatten_header", {"start_row": 0, "end_row": 1, "separator": " "}), ("clip_rows", {"max_rows": 8}),
         DROP]),
    "clip count never negative": (
        mapping("flat_list", [], header=5), structure("A1:F20", "A2:F3", "A6:F6"), GRID,
        [("promote_header", {"row_index": 5}), ("clip_rows", {"max_rows": 0}), DROP]),
    "cross tab": (
        mapping("cross_tab", **CROSS), structure("A1:D9", "A1:D9"), raw([["x"] * 4] * 9),
        [DROP, *CROSS_STEPS, CROSS_CAST, CLEAN_COUNTRY]),
    "cross tab with keywords": (
        mapping("cross_tab", **CROSS, keywords=["Total"]), structure("A1:D9", "A1:D9"), raw([["x"] * 4] * 9),
        [DROP, *CROSS_STEPS, ("filter_by_keyword", {"column": "country", "keywords": ["Total"], "exclude": True}),
         CROSS_CAST, CLEAN_COUNTRY]),
    "cross tab reversed pivot bounds": (
        mapping("cross_tab", [], pivot=("D", "B", "year", "int"), values=[("v", "float"), ("w", "int")]),
        structure("A1:D9", "A1:D9"), raw([["x"] * 4] * 9),
        [DROP, ("unpivot_data", {"id_vars": [], "value_vars": [], "var_name": "year", "value_name": "v"}),
         ("cast_types", {"mapping": {"year": "int", "v": "float", "w": "int"}})]),
    "transposed grid": (
        mapping("transposed_grid", [("A", "metric", "string")], keywords=["Total"]),
        structure("A1:D9", "A1:D9"), raw([["x"] * 4] * 9),
        [DROP, ("transpose_grid", {"observation_column_name": "observation"}), DROP,
         ("filter_by_keyword", {"column": "observation", "keywords": ["Total"], "exclude": True})]),
    "transposed grid names its observations": (
        mapping("transposed_grid", [("A", "metric", "string")], pivot=("B", "D", "fiscal_year", "string")),
        structure("A1:D9", "A1:D9"), raw([["x"] * 4] * 9),
        [DROP, ("transpose_grid", {"observation_column_name": "fiscal_year"}), DROP]),
    "form": (
        mapping("form", [("A", "field", "string")], header=0, form=("A", "B")),
        structure("A1:B5", "A2:B5", "A1:B1"), raw([["Field", "Value"], ["Name", "John"]]),
        [("promote_header", {"row_index": 0}), DROP, ("select_columns", {"names": ["Field", "Value"]}),
         ("drop_empty_rows", {"threshold": 0.5}), ("transpose_table", {}), ("promote_header", {"row_index": 0})]),
    "form with keywords filters string anchors": (
        mapping("form", [("A", "field", "string"), ("B", "n", "int")], form=("A", "B"), keywords=["x"]),
        structure("A1:B5", "A1:B5"), raw([["k", "v"]]),
        [DROP, ("select_columns", {"names": ["A", "B"]}), ("drop_empty_rows", {"threshold": 0.5}),
         ("transpose_table", {}), ("promote_header", {"row_index": 0}),
         ("filter_by_keyword", {"column": "field", "keywords": ["x"], "exclude": True})]),
    "keywords without anchors filter nothing": (
        mapping("flat_list", [], keywords=["Total"]), structure("A1:B5", "A1:B5"), raw([["k", "v"]]), [DROP]),
    "anchors on one key keep the later name": (
        mapping("flat_list", [("A", "first", "int"), ("A", "second", "string")], keywords=[]),
        structure("A1:B5", "A1:B5"), raw([["k", "v"]]),
        [DROP, ("rename_columns", {"mapping": {"A": "second"}}),
         ("cast_types", {"mapping": {"first": "int", "second": "string"}}),
         ("clean_text", {"columns": ["second"], "ops": ["strip"]})]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_compiled_steps(name):
    m, s, df, expected = CASES[name]
    before = df.copy()
    assert compiled(m, s, df) == expected
    pd.testing.assert_frame_equal(df, before)


def test_multi_row_header_resets_mapping_and_keeps_keywords():
    keywords = ["Total"]
    m = mapping("flat_list", [("A", "a", "string")], header=0, keywords=keywords)
    pipeline = tr.compile_region_mapping_to_pipeline(m, structure("A1:A4", "A3:A4", "A1:A2", "multi_row"),
                                                     raw([["h"], ["i"], ["v"], ["w"]]))
    assert m.header_row_index is None
    assert pipeline.steps[0].function_name == "flatten_header"
    (filter_step,) = [s for s in pipeline.steps if s.function_name == "filter_by_keyword"]
    assert filter_step.arguments["keywords"] is m.rows_to_exclude_keywords


@pytest.mark.parametrize("m,message", [
    (mapping("cross_tab", [], values=[("v", "float")]), "cross_tab pattern requires pivot_axis and value_body"),
    (mapping("cross_tab", [], pivot=("B", "C", "y", "int")), "cross_tab pattern requires pivot_axis and value_body"),
    (mapping("cross_tab", [], pivot=("B", "C", "y", "int"), values=[]),
     "cross_tab pattern requires pivot_axis and value_body"),
    (mapping("form", []), "form pattern requires form_mapping"),
])
def test_incomplete_patterns(m, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        tr.compile_region_mapping_to_pipeline(m, structure("A1:C3", "A1:C3"), raw([["a", "b", "c"]]))


@pytest.mark.parametrize("start,end,letters", [
    ("Y", "AB", ["Y", "Z", "AA", "AB"]), ("C", "C", ["C"]), ("C", "A", []),
])
def test_generate_column_range(start, end, letters):
    assert tr.generate_column_range(start, end) == letters


def test_generate_column_range_rejects_non_letters():
    with pytest.raises(ValueError):
        tr.generate_column_range("1", "B")


def sheet_table(tmp_path, rows, full):
    """Writes rows to a real workbook and reads the full range back as the
    driver cuts it: columns named by letters, row 0 the range's first row."""
    wb = Workbook()
    ws = wb.active
    for row in rows:
        ws.append(row)
    path = tmp_path / "book.xlsx"
    wb.save(path)
    ws = load_workbook(path).active
    first, last = full.split(":")
    cells = ws[first:last]
    return pd.DataFrame([[c.value for c in row] for row in cells],
                        columns=[c.column_letter for c in cells[0]])


def test_cross_tab_workbook_end_to_end(tmp_path):
    df_raw = sheet_table(tmp_path, [
        ["Country", 2022, 2023, 2024],
        [" France ", 10, 11, 12],
        ["Spain", 5, 6, 7],
        [None, None, None, None],
        ["Italy", 8, 9, 10.5],
        ["Total", 23, 26, 29.5],
        ["Source: statistics office"],
    ], "A1:D7")
    m = mapping("cross_tab", [("A", "country", "string")], header=0, pivot=("B", "D", "year", "int"),
                values=[("sales", "float")], keywords=["total"])
    pipeline = tr.compile_region_mapping_to_pipeline(m, structure("A1:D7", "A2:D6", "A1:D1"), df_raw)
    result = tr.execute_pipeline(pipeline, df_raw)
    assert result["status"] == "success" and result["warnings"] == []
    out = result["final_df"]
    assert list(out.columns) == ["country", "year", "sales"]
    assert out["country"].tolist() == ["France", "Spain", "Italy"] * 3
    assert out["year"].tolist() == [2022] * 3 + [2023] * 3 + [2024] * 3
    assert out["sales"].tolist() == [10.0, 5.0, 8.0, 11.0, 6.0, 9.0, 12.0, 7.0, 10.5]


def test_multi_row_flat_list_workbook_end_to_end(tmp_path):
    df_raw = sheet_table(tmp_path, [
        ["Fleet costs"],
        ["Vehicle", 2024, None, 2025, None],
        [None, "Co\u00fbt", "Primes", "Co\u00fbt", "Primes"],
        ["Car A ", 500, 1200, 600, 1300],
        ["Van", 700, None, 650, 1000],
        ["TOTAL", 1200, 1200, 1250, 2300],
    ], "A1:E6")
    m = mapping("flat_list", [("A", "vehicle", "string"), ("B", "2024 Co\u00fbt", "float"),
                              ("C", "2024 Primes", "float"), ("D", "2025 Co\u00fbt", "float"),
                              ("E", "2025 Primes", "float")], keywords=["Total"])
    pipeline = tr.compile_region_mapping_to_pipeline(m, structure("A1:E6", "A4:E6", "A2:E3", "multi_row"),
                                                     df_raw)
    result = tr.execute_pipeline(pipeline, df_raw)
    assert result["status"] == "success", result.get("errors")
    out = result["final_df"]
    assert list(out.columns) == ["vehicle", "2024 Co\u00fbt", "2024 Primes", "2025 Co\u00fbt", "2025 Primes"]
    assert out["vehicle"].tolist() == ["Car A", "Van"]
    assert out["2024 Primes"].tolist()[0] == 1200.0 and pd.isna(out["2024 Primes"].tolist()[1])
