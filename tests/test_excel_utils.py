"""Workbook, sub-table, prompt-text and result helpers of the Excel tidying driver."""
import logging
import pathlib
import tempfile
import struct
import threading
import time

import openpyxl
import pandas as pd
import pytest

from tarvello.collection.excel import plotvane
from tarvello.collection.excel import utils

SHEET = pd.DataFrame(
    [[None, None, None, None],
     ["Title", None, None, None],
     [None, "Product", "2019", "2020"],
     [None, "Widget", 100, 150],
     [None, "Gadget", None, "x" * 60],
     [None, "Total", 100, None]],
    columns=list("ABCD"))


def test_contract(contract):
    contract(utils, {
        "get_compatible_excel_path": "(path_excel: 'str') -> 'str'",
        "cleanup_temp_files": "() -> 'None'",
        "extract_sub_table": "(df: 'pd.DataFrame', excel_range: 'str') -> 'pd.DataFrame'",
        "get_llm_friendly_columns": "(df: 'pd.DataFrame') -> 'str'",
        "print_table_structure": "(table: 'TableStructure') -> 'str'",
        "print_spreadsheet_map": "(spreadsheet_map: 'SpreadsheetMap') -> 'str'",
        "format_results_for_tarvello": "(results: 'List[Dict[str, Any]]') -> 'Dict[str, pd.DataFrame]'",
        "_align_column_names": "(tables: 'Dict[str, pd.DataFrame]') -> 'Dict[str, pd.DataFrame]'",
    })


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    yield root
    utils.cleanup_temp_files()


def write_book(path):
    wb = openpyxl.Workbook()
    wb.active.title = "Sales"
    wb.active.append(["Product", "Units"])
    wb.active.append(["Widget", 3])
    wb.create_sheet("Notes").append(["Author", "Ann"])
    wb.save(path)
    return path


@pytest.mark.parametrize("name", ["book.xlsx", "Book.XLSX", "macro.xlsm", "plan.xltx"])
def test_openpyxl_workbooks_are_used_in_place(tmp_path, temp_root, name):
    path = str(tmp_path / name)
    assert utils.get_compatible_excel_path(path) is path
    as_path = tmp_path / name
    assert utils.get_compatible_excel_path(as_path) is as_path
    assert list(temp_root.iterdir()) == []


def test_other_workbooks_are_converted_and_cleaned_per_thread(tmp_path, temp_root):
    # pandas recognises the workbook by its content, whatever the suffix says.
    source = write_book(tmp_path / "legacy report.xls")
    converted = pathlib.Path(utils.get_compatible_excel_path(str(source)))
    assert converted.name == "legacy report.xlsx" and converted.parent.parent == temp_root
    wb = openpyxl.load_workbook(converted)
    assert wb.sheetnames == ["Sales", "Notes"]
    assert [list(r) for r in wb["Sales"].iter_rows(values_only=True)] == [["Product", "Units"], ["Widget", 3]]

    other = threading.Thread(target=utils.cleanup_temp_files)
    other.start()
    other.join()
    assert converted.exists()  # another thread's clean-up leaves this call's copy alone
    utils.cleanup_temp_files()
    assert list(temp_root.iterdir()) == []
    utils.cleanup_temp_files()  # nothing left to do


def test_failed_conversion_leaves_nothing_behind(tmp_path, temp_root):
    bad = tmp_path / "notes.txt"
    bad.write_text("not a workbook")
    with pytest.raises(ValueError):
        utils.get_compatible_excel_path(str(bad))
    assert list(temp_root.iterdir()) == []


@pytest.mark.parametrize("excel_range,columns,rows", [
    ("B3:D6", ["B", "C", "D"], [["Product", "2019", "2020"], ["Widget", 100, 150],
                                ["Gadget", None, "x" * 60], ["Total", 100, None]]),
    ("$B$4:$C$4", ["B", "C"], [["Widget", 100]]),
    ("C4", ["C"], [[100]]),
    ("A1:B2", ["A", "B"], [[None, None], ["Title", None]]),
    ("C5:Z99", ["C", "D"], [[None, "x" * 60], [100, None]]),
    ("B:B", ["B"], [[None], [None], ["Product"], ["Widget"], ["Gadget"], ["Total"]]),
])
def test_extract_sub_table(excel_range, columns, rows):
    sub = utils.extract_sub_table(SHEET, excel_range)
    assert list(sub.columns) == columns
    assert list(sub.index) == list(range(len(rows)))
    assert sub.astype(object).where(sub.notna(), None).values.tolist() == rows
    assert SHEET.shape == (6, 4)  # the sheet table is left alone


@pytest.mark.parametrize("excel_range", ["nope", "A0:B2", "", "B3:", "D9:B3", " A1:B2"])
def test_extract_sub_table_refuses_a_bad_range(excel_range):
    with pytest.raises(ValueError):
        utils.extract_sub_table(SHEET, excel_range)


def test_llm_friendly_columns():
    sub = utils.extract_sub_table(SHEET, "A3:D6")
    sub.loc[1, "B"] = "two\nlines"
    assert utils.get_llm_friendly_columns(sub).split("\n") == [
        "- A: (empty)",
        "- B: Product | two lines | Gadget | Total",
        "- C: 2019 | 100 | 100",
        "- D: 2020 | 150 | " + "x" * 40 + "…",
    ]
    many = pd.DataFrame({"A": range(9)})
    assert utils.get_llm_friendly_columns(many) == "- A: 0 | 1 | 2 | 3 | 4"
    assert utils.get_llm_friendly_columns(pd.DataFrame()) == "(no columns)"


BOX = {"range": "A3:C6", "start_cell": "A3", "end_cell": "C6"}
TABLE = {"table_id": "table_0", "label": "Sales 2024", "sheet_name": "Sheet1", "full_range": BOX,
         "data_range": {"range": "A4:C5", "start_cell": "A4", "end_cell": "C5"}, "has_headers": True,
         "type": "data_grid", "pattern_type": "cross_tab", "contextual_notes": ["Values in k€", "Source: ERP"]}


def test_table_structure_text():
    text = utils.print_table_structure(plotvane.TableStructure.model_validate(TABLE))
    lines = text.split("\n")
    assert lines[:6] == ["Table ID: table_0", "Label: Sales 2024", "Sheet: Sheet1", "Full range: A3:C6",
                         "Header range: None", "Data range: A4:C5"]
    assert "Pattern type: cross_tab" in lines and "Identity columns: None" in lines
    assert lines[-1] == "Contextual notes: Values in k€ | Source: ERP"


def test_spreadsheet_map_text():
    smap = plotvane.SpreadsheetMap.model_validate({
        "sheet_global_context": ["Report 2024"], "shared_column_vocabulary": ["product", "year"],
        "detected_tables": [TABLE, {**TABLE, "table_id": "table_1", "label": "Costs", "header_range": BOX}]})
    assert utils.print_spreadsheet_map(smap).split("\n") == [
        "SpreadsheetMap: 2 table(s)",
        "Global context: Report 2024",
        "Shared vocabulary: product, year",
        "- table_0 'Sales 2024' on sheet 'Sheet1': A3:C6 (header None, simple, cross_tab)",
        "- table_1 'Costs' on sheet 'Sheet1': A3:C6 (header A3:C6, simple, cross_tab)",
    ]
    empty = plotvane.SpreadsheetMap.model_validate({"detected_tables": []})
    assert utils.print_spreadsheet_map(empty) == (
        "SpreadsheetMap: 0 table(s)\nGlobal context: None\nShared vocabulary: None")


def test_results_keep_successes_under_plain_unique_keys(caplog):
    frames = [pd.DataFrame({"x": [i]}) for i in range(7)]
    ok = lambda tid, label, df: {"table_id": tid, "label": label, "status": "success", "df": df}  # noqa: E731
    results = [
        ok("t1", "Sales 2024", frames[0]),
        {"table_id": "t2", "label": "Broken", "status": "failed", "errors": ["first", "last error"]},
        ok("t3", "../../etc/passwd", frames[1]),
        ok("t4", "Sales-2024", frames[2]),
        ok("t5", "…", frames[3]),
        {"table_id": "t6", "label": "Gone", "status": "error", "message": "Sheet 'X' not found"},
        ok("t7", "Sales 2024", frames[4]),
        ok("t8", "Sales_2024_2", frames[5]),
        ok("t9", "", frames[6]),
    ]
    with caplog.at_level(logging.WARNING, logger="tarvello.collection.excel.utils"):
        out = utils.format_results_for_tarvello(results)
    assert list(out) == ["sales_2024", "etc_passwd", "sales_2024_2", "table_5", "sales_2024_3",
                         "sales_2024_2_2", "table_9"]
    assert [out[k] for k in out] == [frames[i] for i in range(7)]
    assert caplog.messages == ["Table t2 left out of the results (failed): last error",
                               "Table t6 left out of the results (error): Sheet 'X' not found"]
    assert utils.format_results_for_tarvello([]) == {}


def test_align_column_names_is_the_identity():
    tables = {"a": pd.DataFrame({"x": [1]})}
    assert utils._align_column_names(tables) is tables


# ---- .xls and .ods, and the encoder's size limits on them -------------------

import hostile_workbooks as hw  # noqa: E402

ODS_ROWS = (b"<table:table-row>"
            b'<table:table-cell office:value-type="string"><text:p>Product</text:p></table:table-cell>'
            b'<table:table-cell office:value-type="string"><text:p>Units</text:p></table:table-cell>'
            b"</table:table-row><table:table-row>"
            b'<table:table-cell office:value-type="string"><text:p>Widget</text:p></table:table-cell>'
            b'<table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell>'
            b"</table:table-row>")


@pytest.mark.parametrize("kind", ["xls", "ods"])
def test_xls_and_ods_are_converted(tmp_path, temp_root, kind):
    if kind == "xls":
        source = hw.xls(tmp_path / "legacy.xls", {"Sales": {(0, 0): "Product", (0, 1): "Units", (1, 0): "Widget",
                                                           (1, 1): 3}, "Notes": {(0, 0): "Author"}})
        sheets = ["Sales", "Notes"]
    else:
        source = hw.ods(tmp_path / "legacy.ods", ODS_ROWS)
        sheets = ["Data"]
    wb = openpyxl.load_workbook(utils.get_compatible_excel_path(str(source)))
    assert wb.sheetnames == sheets
    assert [list(r) for r in wb[sheets[0]].iter_rows(values_only=True)] == [["Product", "Units"], ["Widget", 3]]


@pytest.mark.parametrize("kind,detail", [
    # pandas' odf reader writes out every repeated row and cell
    ("ods", "a table of part 'content.xml' reaches XFD1048576 (17179869184 cells)"),
    # xlrd pads every row to the sheet's width
    ("xls", "the raw grid of sheet 'Far' spans 16777216 cells"),
])
def test_hostile_xls_and_ods_are_refused_before_reading(tmp_path, temp_root, kind, detail):
    if kind == "ods":
        source = hw.ods(tmp_path / "far.ods", b'<table:table-row table:number-rows-repeated="1048576">'
                                              b'<table:table-cell table:number-columns-repeated="16384" '
                                              b'office:value-type="float" office:value="1"/></table:table-row>')
    else:
        source = hw.xls(tmp_path / "far.xls", {"Far": {(0, 0): 1, (65535, 255): 2}})
    with pytest.raises(ValueError, match="EXCEL_MAX_CELLS") as info:
        utils.get_compatible_excel_path(str(source))
    assert detail in str(info.value)
    assert list(temp_root.iterdir()) == []


FLOAT = b'office:value-type="float" office:value="1"'
FAR = "a table of part 'content.xml' reaches XFD1048576 (17179869184 cells)"


def far_rows(rows, cols):
    return (b'<table:table-row table:number-rows-repeated="' + rows + b'"><table:table-cell '
            b'table:number-columns-repeated="' + cols + b'" ' + FLOAT + b"/></table:table-row>")


@pytest.mark.parametrize("rows,detail", [
    # repeat counts as int() reads the decoded attribute
    (far_rows(b"1_048_576", b"+16384"), FAR),
    (far_rows(b" 1048576\t", b"&#49;6384"), FAR),
    (far_rows("\uff11\uff10\uff14\uff18\uff15\uff17\uff16".encode(), b"16_384"), FAR),
    # the rows of a nested table, and those after it, are rows of the outer table
    (b'<table:table-row><table:table-cell><table:table table:name="In"><table:table-row><table:table-cell '
     + FLOAT + b"/></table:table-row></table:table></table:table-cell></table:table-row>"
     + far_rows(b"1048574", b"16384"), FAR),
    # a cell whose text is "#N/A" holds the reader's missing value
    (b'<table:table-row table:number-rows-repeated="1048576"><table:table-cell '
     b'table:number-columns-repeated="16384">#N/A</table:table-cell></table:table-row>', FAR),
    (b'<table:table-row table:number-rows-repeated="1048576"><table:table-cell '
     b'table:number-columns-repeated="16384"><text:p>&#35;N/A</text:p></table:table-cell></table:table-row>', FAR),
    # every table is a sheet
    (b'</table:table>' + b'<table:table table:name="S"/>' * 20_000 + b'<table:table table:name="Last">',
     "it holds 1001 sheets or more (at most 1000, one per 2000 cells)"),
])
def test_ods_is_counted_as_the_reader_writes_it_out(tmp_path, temp_root, rows, detail):
    source = hw.ods(tmp_path / "far.ods", rows)
    started = time.monotonic()
    with pytest.raises(ValueError, match=r"over EXCEL_MAX_CELLS \(2000000\): ") as info:
        utils.get_compatible_excel_path(str(source))
    assert time.monotonic() - started < 10
    assert detail in str(info.value)
    assert list(temp_root.iterdir()) == []


def test_ods_count_matches_the_reader(tmp_path, monkeypatch):
    from tarvello.collection.excel import encoder
    rows = (b'<table:table-row table:number-rows-repeated=" 2 "><table:table-cell table:number-columns-repeated="1_0"/>'
            b'<table:table-cell table:number-columns-repeated="&#50;" ' + FLOAT + b"/></table:table-row>"
            # "#N/A" is a value; text without a value type is none, a covered cell never one
            b"<table:table-row><table:table-cell>#N/A</table:table-cell><table:table-cell><text:p>x</text:p>"
            b'</table:table-cell><table:covered-table-cell table:number-columns-repeated="30" ' + FLOAT + b"/>"
            b"</table:table-row>"
            b'<table:table-row table:number-rows-repeated="+3"><table:table-cell table:number-columns-repeated='
            b'"\xd9\xa3"/></table:table-row>'
            b"<table:table-row><table:table-cell " + FLOAT + b"/></table:table-row>"
            b'<table:table-row table:number-rows-repeated="9"><table:table-cell/></table:table-row>')
    path = hw.ods(tmp_path / "book.ods", rows)
    frame = pd.read_excel(path, header=None, engine="odf")
    assert frame.shape == (7, 12)
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", 84)
    encoder._check_workbook_limits(path)
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", 83)
    with pytest.raises(ValueError, match=r"a table of part 'content.xml' reaches L7 \(84 cells\)"):
        encoder._check_workbook_limits(path)


@pytest.mark.parametrize("cells,sst,detail", [
    # xlrd unpacks the declared count of strings: here one string whose
    # phonetic block steps back onto itself, read ten million times
    (2_000_000, struct.pack("<IIHBi", 1, 10_000_000, 0, 0x04, -7), "it holds 2000001 shared strings or more"),
    # a sheet costs 2000 cells
    (2000, None, "it holds 2 sheets or more (at most 1, one per 2000 cells)"),
])
def test_xls_global_records_are_counted_before_xlrd(tmp_path, temp_root, monkeypatch, cells, sst, detail):
    from tarvello.collection.excel import encoder
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", cells)
    source = hw.xls(tmp_path / "book.xls", {"A": {(0, 0): "x"}, "B": {(0, 0): 1}}, sst=sst)
    started = time.monotonic()
    with pytest.raises(ValueError, match="EXCEL_MAX_CELLS") as info:
        utils.get_compatible_excel_path(str(source))
    assert time.monotonic() - started < 10
    assert detail in str(info.value)
    assert list(temp_root.iterdir()) == []


def test_long_labels_make_partition_names_that_fit(caplog):
    frame = pd.DataFrame({"x": [1]})
    ok = lambda label: {"table_id": "t", "label": label, "status": "success", "df": frame}  # noqa: E731
    long = "Quarterly " + "sales " * 50  # 310 characters
    out = utils.format_results_for_tarvello([ok(long), ok(long), ok(long + "tail"), ok("a" * 238 + "_b")])
    keys = list(out)
    assert len(set(keys)) == 4
    assert all(len((k + ".parquet").encode()) <= 255 for k in keys)
    assert keys[0] == ("quarterly" + "_sales" * 50)[:239]
    assert keys[1:3] == [keys[0] + "_2", keys[0] + "_3"]  # the cut tail no longer tells them apart
    assert keys[3] == "a" * 238  # cut, then trimmed as the cleaning trims
