"""SpreadsheetEncoder over real workbooks written with openpyxl."""
import datetime as dt
import math
import re
import shutil
import threading
import zipfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import openpyxl
import pandas as pd
import pytest
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter

import tarvello.collection.excel.encoder as encoder
from tarvello.collection.excel.encoder import SpreadsheetEncoder

BOLD = Font(bold=True)
YELLOW = PatternFill("solid", fgColor="FFFFFF00")


def save(wb, path, results=None):
    """Saves `wb` to `path`; `results` {sheet title: {cell: value}} are written
    into the sheet XML as the stored results of those formula cells, as a
    spreadsheet program would leave them."""
    wb.save(path)
    if not results:
        return path
    tmp = path.with_suffix(".tmp")
    titles = [ws.title for ws in wb.worksheets]
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w") as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            m = re.fullmatch(r"xl/worksheets/sheet(\d+)\.xml", item.filename)
            if m and titles[int(m.group(1)) - 1] in results:
                text = data.decode()
                for ref, value in results[titles[int(m.group(1)) - 1]].items():
                    kind = ' t="str"' if isinstance(value, str) else ""
                    text, n = re.subn(rf'<c r="{ref}"([^>]*)>(<f>[^<]*</f>)<v></v>',
                                      rf'<c r="{ref}"\1{kind}>\2<v>{value}</v>', text)
                    assert n == 1, ref
                data = text.encode()
            dst.writestr(item, data)
    shutil.move(tmp, path)
    return path


def book(**sheets):
    """A workbook with one sheet per keyword, filled by the callable given."""
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for title, fill in sheets.items():
        ws = wb.create_sheet(title)
        if fill:
            fill(ws)
    return wb


def encoder_for(tmp_path, results=None, **sheets):
    return SpreadsheetEncoder(str(save(book(**sheets), tmp_path / "book.xlsx", results)))


def grid(rows, cols, skip_rows=(), value=lambda r, c: get_column_letter(c).lower()):
    def fill(ws):
        for r in range(1, rows + 1):
            if r in skip_rows:
                continue
            for c in range(1, cols + 1):
                ws.cell(r, c, value(r, c))
    return fill


def lines_of(text):
    return text.split("\n")


# ---------------------------------------------------------------- contract


def test_contract(contract):
    contract(encoder, {"SpreadsheetEncoder": None, "logger": None})
    cls = SpreadsheetEncoder
    import inspect
    sigs = {
        "__init__": "(self, file_path, head_rows=10, tail_rows=5, head_cols=10, tail_cols=3, "
                    "show_empty_rows: 'bool' = True, context_around_empty: 'int' = 2)",
        "render_range_as_markdown": "(self, sheet_name: 'str', excel_range: 'str', max_rows: 'int' = 15) -> 'str'",
        "_get_row_flags": "(self, sheet_name: 'str', row: 'int', min_col: 'int', max_col: 'int') -> 'str'",
        "_compact_ranges": "(numbers) -> 'str'",
        "get_dataframes": "(self) -> 'Dict[str, pd.DataFrame]'",
        "encode_sheet": "(self, sheet_name) -> 'str'",
    }
    for name, text in sigs.items():
        assert str(inspect.signature(getattr(cls, name))) == text, name
    assert encoder.logger.name == "tarvello.collection.excel.encoder"
    assert SpreadsheetEncoder._compact_ranges([3, 1, 2]) == "1-3"


# ------------------------------------------------------------ construction


def _construction_book(ws):
    ws["B2"] = "Head"
    ws.merge_cells("B2:C3")
    ws.merge_cells("E5:F5")  # empty top-left
    for r, v in enumerate([1, 2, 3], start=1):
        ws.cell(r, 1, v)
    ws["A4"] = "=SUM(A1:A3)"
    ws["A5"] = "=A4*2"  # no stored result
    ws["D1"] = "=not a formula"
    ws["D1"].data_type = "s"  # a text constant that begins with "="


def test_construction_captures_merges_and_formulas(tmp_path):
    enc = encoder_for(tmp_path, {"S": {"A4": 6}}, S=_construction_book, Plain=grid(2, 2))
    ws = enc.wb["S"]
    merges = enc.merge_maps["S"]
    assert merges == {
        (2, 2): {"val": "Head", "origin": True}, (2, 3): {"val": "Head", "origin": False},
        (3, 2): {"val": "Head", "origin": False}, (3, 3): {"val": "Head", "origin": False},
        (5, 5): {"val": None, "origin": True}, (5, 6): {"val": None, "origin": False},
    }
    assert enc.merge_maps["Plain"] == {}
    assert not ws.merged_cells.ranges
    assert [ws.cell(r, c).value for r in (2, 3) for c in (2, 3)] == ["Head"] * 4
    assert ws["E5"].value is None and ws["F5"].value is None
    assert enc.formula_maps == {
        "S": {(1, 4): "=not a formula", (4, 1): "=SUM(A1:A3)", (5, 1): "=A4*2"},
        "Plain": {},
    }
    assert list(enc.formula_maps["S"]) == [(1, 4), (4, 1), (5, 1)]  # row by row
    assert ws["A4"].value == 6 and ws["A5"].value is None
    frame = enc.get_dataframes()["S"]
    assert list(frame.loc[1:2, "B"]) == ["Head", "Head"] and list(frame.loc[1:2, "C"]) == ["Head", "Head"]


def test_settings_are_stored_as_passed(tmp_path):
    path = str(save(book(S=grid(1, 1)), tmp_path / "b.xlsx"))
    enc = SpreadsheetEncoder(path, 1, 2, 3, 4, 0, "7")
    assert [enc.head_rows, enc.tail_rows, enc.head_cols, enc.tail_cols] == [1, 2, 3, 4]
    assert enc.show_empty_rows == 0 and enc.show_empty_rows is not False
    assert enc.context_around_empty == "7"
    enc = SpreadsheetEncoder(file_path=path, context_around_empty=1)
    assert (enc.head_rows, enc.tail_rows, enc.head_cols, enc.tail_cols, enc.show_empty_rows,
            enc.context_around_empty) == (10, 5, 10, 3, True, 1)
    assert not hasattr(enc, "file_path")


@pytest.mark.parametrize("make", [
    lambda p: p / "missing.xlsx",
    lambda p: (p / "text.xlsx").write_text("not a workbook") and p / "text.xlsx",
])
def test_unloadable_file_raises_the_loaders_error(tmp_path, make):
    path = make(tmp_path)
    with pytest.raises(Exception) as expected:
        openpyxl.load_workbook(path, data_only=True)
    with pytest.raises(type(expected.value)):
        SpreadsheetEncoder(str(path))


class _FailingSecondSheet:
    """A formula workbook whose second sheet cannot be read."""

    def __init__(self, wb):
        self.wb = wb
        self.sheetnames = wb.sheetnames

    def __getitem__(self, name):
        if name == self.sheetnames[1]:
            raise RuntimeError("broken sheet")
        return self.wb[name]


@pytest.mark.parametrize("failure, expected", [
    ("load", {}),
    ("second sheet", {"A": {(1, 1): "=1+1"}}),
])
def test_failing_formula_load_still_builds_silently(tmp_path, monkeypatch, caplog, failure, expected):
    path = save(book(A=lambda ws: ws.__setitem__("A1", "=1+1"),
                     B=lambda ws: ws.__setitem__("B2", "=2+2")), tmp_path / "b.xlsx", {"A": {"A1": 2}})
    real = openpyxl.load_workbook

    def load(file_path, data_only=False, **kw):
        if data_only:
            return real(file_path, data_only=True, **kw)
        if failure == "load":
            raise OSError("cannot read formulas")
        return _FailingSecondSheet(real(file_path, data_only=False, **kw))

    monkeypatch.setattr(encoder, "load_workbook", load)
    with caplog.at_level("DEBUG"):
        enc = SpreadsheetEncoder(str(path))
    assert enc.formula_maps == expected
    assert caplog.records == []
    assert enc.wb["A"]["A1"].value == 2
    assert "Σ" not in enc.encode_sheet("B")


# ------------------------------------------------------------ cell values


class _Float(float):
    pass


@pytest.mark.parametrize("value, text", [
    (None, ""), ("  \t ", ""), (2.0, "2.00"), (3.14159, "3.14"), (2.675, "2.67"),
    (_Float(2.5), "2.50"), (np.float64(1.239), "1.24"), (math.nan, "nan"), (math.inf, "inf"),
    (-math.inf, "-inf"), (-0.001, "-0.00"), (1e20, "100000000000000000000.00"),
    (7, "7"), (10 ** 30, "1" + "0" * 30), (True, "True"), (False, "False"), (0, "0"),
    ("  one\ntwo\n ", "one two"), ("a\r\nb", "a\r b"), ("\u3000x\u2028", "x"),
    ("x" * 50, "x" * 50), ("x" * 51, "x" * 50 + ".."), (" " + "é" * 60, "é" * 50 + ".."),
    ("\ud800", "\ud800"),
    (dt.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"), (dt.date(2024, 1, 2), "2024-01-02"),
    (dt.time(1, 2), "01:02:00"), (dt.timedelta(days=1), "1 day, 0:00:00"),
])
def test_format_value(value, text):
    assert SpreadsheetEncoder.format_value(None, value) == text


def test_format_value_trims_what_str_strip_trims():
    spaces = [chr(c) for c in range(0x110000) if chr(c).isspace()] + ["\u200b", "\ufeff"]
    for s in spaces:
        value = f"{s}{s}a{s}b{s}"
        expected = value.replace("\n", " ").strip()
        assert SpreadsheetEncoder.format_value(None, value) == expected, hex(ord(s))


def _styled_only(ws):
    ws["B2"] = 1
    ws["Z100"].font = BOLD
    ws["Y90"].fill = YELLOW


@pytest.mark.parametrize("fill, dims", [
    (None, (0, 0)),
    (lambda ws: ws.__setitem__("C5", ""), (5, 3)),
    (lambda ws: (ws.__setitem__("A1", 1), ws.__setitem__("D2", 0)), (2, 4)),
    (_styled_only, (2, 2)),
])
def test_real_dimensions_of_any_worksheet(fill, dims):
    ws = openpyxl.Workbook().active  # not one of the encoder's sheets
    if fill:
        fill(ws)
    before = (ws.max_row, ws.max_column, len(ws._cells))
    assert SpreadsheetEncoder.get_real_dimensions(None, ws) == dims
    assert (ws.max_row, ws.max_column, len(ws._cells)) == before


def test_real_dimensions_follow_edits_and_merged_areas(tmp_path):
    def fill(ws):
        ws["A1"] = "x"
        ws["C3"] = "wide"
        ws.merge_cells("C3:F9")
    enc = encoder_for(tmp_path, S=fill)
    ws = enc.wb["S"]
    assert enc.get_real_dimensions(ws) == (9, 6)
    ws["H12"] = ""  # an empty text occupies its cell
    assert enc.get_real_dimensions(ws) == (12, 8)
    ws["H12"] = None
    assert enc.get_real_dimensions(ws) == (9, 6)


def test_dataframes_match_the_rows_of_the_sheet(tmp_path):
    def mixed(ws):
        ws["A1"], ws["B1"] = "name", "n"
        ws["A2"], ws["B2"] = "x", 1
        ws["B4"] = 2.5
        ws["C3"] = dt.datetime(2024, 5, 6)
        ws["E9"].font = BOLD  # styled, empty: not part of the table
    enc = encoder_for(tmp_path, Mixed=mixed, Empty=None, Corner=lambda ws: ws.__setitem__("C3", "v"))
    frames = enc.get_dataframes()
    assert list(frames) == ["Mixed", "Empty", "Corner"]
    assert frames["Empty"].shape == (0, 0)
    pd.testing.assert_frame_equal(
        frames["Corner"], pd.DataFrame([[None] * 3, [None] * 3, [None, None, "v"]], columns=list("ABC")))
    ws = openpyxl.load_workbook(tmp_path / "book.xlsx")["Mixed"]
    rows = [list(r) for r in ws.iter_rows(min_row=1, max_row=4, max_col=3, values_only=True)]
    expected = pd.DataFrame(rows)
    expected.columns = ["A", "B", "C"]
    pd.testing.assert_frame_equal(frames["Mixed"], expected)
    assert list(frames["Mixed"].index) == [0, 1, 2, 3]


# -------------------------------------------------------------- sheet text

WORKED_EXAMPLE = "\n".join(
    ["## SHEET: Data (Dimensions: 40 rows × 14 cols)",
     "| | ⚑ | A | B | C | D | E | F | G | H | I | J | ... | L | M | N |",
     "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    + [f"| {r} |  | a | b | c | d | e | f | g | h | i | j | ... | l | m | n |" for r in range(1, 11)]
    + ["| ... | ⋮ (7 lignes 11→17 omises) |"]
    + [f"| {r} |  | a | b | c | d | e | f | g | h | i | j | ... | l | m | n |" for r in (18, 19)]
    + ["| 20 | | ── (empty row) ── |", "| 21 | | ── (empty row) ── |"]
    + [f"| {r} |  | a | b | c | d | e | f | g | h | i | j | ... | l | m | n |" for r in (22, 23)]
    + ["| ... | ⋮ (12 lignes 24→35 omises) |"]
    + [f"| {r} |  | a | b | c | d | e | f | g | h | i | j | ... | l | m | n |" for r in range(36, 41)])


def test_sheet_text_worked_example(tmp_path):
    enc = encoder_for(tmp_path, Data=grid(40, 14, skip_rows=(20, 21)))
    assert enc.encode_sheet("Data") == WORKED_EXAMPLE
    assert enc.encode_all_sheets() == "\n\n" + WORKED_EXAMPLE


def _row_numbers(text):
    return [int(m) for m in re.findall(r"^\| (\d+) \|", text, re.M)]


@pytest.mark.parametrize("rows, empty, settings, shown, gaps", [
    # 16 rows: row 11 is the only middle row
    (16, (), {}, [*range(1, 11), *range(12, 17)], ["| ... | ⋮ (1 lignes 11→11 omises) |"]),
    (16, (11,), {}, list(range(1, 17)), []),
    # no more rows than head + tail: every row, empty ones as empty-row lines
    (12, (3, 7), {}, list(range(1, 13)), []),
    (30, (15,), {"show_empty_rows": False}, [*range(1, 11), *range(26, 31)],
     ["| ... | ⋮ (15 lignes 11→25 omises) |"]),
    # overlapping context windows merge
    (40, (15, 17), {}, [*range(1, 11), *range(13, 20), *range(36, 41)],
     ["| ... | ⋮ (2 lignes 11→12 omises) |", "| ... | ⋮ (16 lignes 20→35 omises) |"]),
    # context clipped to the sheet
    (6, (1,), {"head_rows": 0, "tail_rows": 0}, [1, 2, 3], []),  # no gap line after the last row
    (9, (1,), {"head_rows": 0, "tail_rows": 0, "context_around_empty": 1}, [1, 2], []),
])
def test_row_selection(tmp_path, rows, empty, settings, shown, gaps):
    path = save(book(S=grid(rows, 2, skip_rows=empty)), tmp_path / "b.xlsx")
    enc = SpreadsheetEncoder(str(path), **settings)
    text = enc.encode_sheet("S")
    assert _row_numbers(text) == shown
    assert [line for line in lines_of(text) if line.startswith("| ... |")] == gaps
    empty_lines = [line for line in lines_of(text) if "(empty row)" in line]
    assert empty_lines == [f"| {r} | | ── (empty row) ── |" for r in shown if r in empty]
    selection, zones = enc._get_rows_to_display(rows, 2, enc.wb["S"])
    assert selection == shown
    assert zones == [(a + 1, b - 1) for a, b in zip(shown, shown[1:]) if b - a > 1]


def test_row_selection_helpers(tmp_path):
    enc = encoder_for(tmp_path, S=grid(8, 3, skip_rows=(2, 5, 6)))
    ws = enc.wb["S"]
    ws["D5"] = "beyond max_col"
    assert enc._find_empty_rows_in_range(ws, 1, 8, 3) == [2, 5, 6]
    assert enc._find_empty_rows_in_range(ws, 1, 8, 4) == [2, 6]
    assert [enc._is_row_empty(ws, r, 3) for r in (1, 2)] == [False, True]
    assert enc._is_row_empty(ws, 1, 0) is True
    edge = SpreadsheetEncoder(str(tmp_path / "book.xlsx"), 0, 0, context_around_empty=1)
    assert edge._get_rows_to_display(8, 3, ws) == ([1, 2, 3, 4, 5, 6, 7], [])
    assert edge._get_rows_to_display(10, 3, ws) == (list(range(1, 11)), [])  # clipped at 10
    assert enc._get_display_ranges(13, 10, 3) == (list(range(1, 14)), None, None)
    assert enc._get_display_ranges(14, 10, 3) == ([*range(1, 11), 12, 13, 14], 11, 11)


def test_column_elision_and_wide_rows(tmp_path):
    def fill(ws):
        grid(3, 14)(ws)
        ws["K5"] = "only in K"  # a row whose value lies in the elided column
    enc = encoder_for(tmp_path, Wide=fill, Narrow=grid(2, 13))
    wide = lines_of(enc.encode_sheet("Wide"))
    assert wide[1] == "| | ⚑ | A | B | C | D | E | F | G | H | I | J | ... | L | M | N |"
    assert wide[2] == "|---|---|" + "---|" * 14
    assert wide[-2] == "| 4 | | ── (empty row) ── |"
    assert wide[-1] == "| 5 |  |" + "  |" * 10 + " ... |" + "  |" * 3
    narrow = lines_of(enc.encode_sheet("Narrow"))
    assert narrow[1] == "| | ⚑ |" + "".join(f" {get_column_letter(c)} |" for c in range(1, 14))
    assert narrow[2] == "|---|---|" + "---|" * 13


def test_merged_markers_empty_texts_and_workbook_join(tmp_path):
    def fill(ws):
        ws["A1"] = "Sales"
        ws.merge_cells("A1:C1")
        ws.merge_cells("A3:B3")  # empty top-left
        ws["A4"] = "x"
    enc = encoder_for(tmp_path, M=fill, Empty=None)
    enc.wb["M"]["B2"] = ""  # an empty text is content (set in memory)
    text = enc.encode_sheet("M")
    assert lines_of(text)[3:] == [
        "| 1 |  | Sales (M) | 〃 | 〃 |",
        "| 2 |  |  |  |  |",
        "| 3 |  |  (M) | 〃 |  |",
        "| 4 |  | x |  |  |",
    ]
    empty = "## SHEET: Empty (Dimensions: 0 rows × 0 cols)\n| | ⚑ |\n|---|---|"
    assert enc.encode_sheet("Empty") == empty
    assert enc.encode_all_sheets() == "\n\n" + text + "\n\n" + empty
    with pytest.raises(KeyError):
        enc.encode_sheet("Nope")


# ------------------------------------------------------- flags and metadata


def _flag_row(cells):
    """Row 1 from (value, bold, fill) triples; "=" values are formulas."""
    def fill(ws):
        for c, (value, bold, pattern) in enumerate(cells, start=1):
            cell = ws.cell(1, c)
            cell.value = value
            if bold:
                cell.font = BOLD
            if pattern is not None:
                cell.fill = pattern
    return fill


def _solid(rgb):
    return PatternFill("solid", fgColor=rgb)


@pytest.mark.parametrize("cells, flags", [
    ([(1, True, None), (2, True, None), (3, False, None), (4, False, None)], ""),
    ([(1, True, None), (2, True, None), (3, True, None), (4, False, None), (5, False, None)], "B"),
    ([("=1+1", True, YELLOW), ("=2+2", True, YELLOW), ("t", True, None)], "BΣ■"),
    ([("a", False, _solid("FFFFFFFF")), ("b", False, _solid("FFFFFFFF"))], ""),
    ([("a", False, _solid("00000000")), ("b", False, _solid("00000000"))], ""),
    ([("a", False, PatternFill(patternType=None, fgColor="FFFF0000")), ("b", False, YELLOW)], ""),
    ([("a", False, _solid("FF00FF00")), ("b", False, _solid("FF0000FF")), ("c", False, None)], "■"),
    # empty styled cells count for nothing
    ([(None, True, YELLOW), (None, True, YELLOW), ("x", False, None)], ""),
    ([(None, True, YELLOW), ("x", True, YELLOW)], "B■"),
    # formulas without a stored result are not non-empty
    ([("=1", False, None), ("=2", False, None), ("v", False, None)], ""),
])
def test_row_flags(tmp_path, cells, flags):
    results = {ref: 1 for ref in (f"{get_column_letter(c)}1" for c, (v, _, _) in enumerate(cells, 1)
                                  if isinstance(v, str) and v.startswith("=") and "+" in v)}
    enc = encoder_for(tmp_path, {"S": results} if results else None, S=_flag_row(cells))
    assert enc._get_row_flags("S", 1, 1, len(cells)) == flags
    table = enc.render_range_as_markdown("S", f"A1:{get_column_letter(len(cells))}1")
    assert lines_of(table)[2].startswith(f"| 1 | {flags} | ")


def test_bold_must_be_the_boolean_true(tmp_path):
    enc = encoder_for(tmp_path, S=_flag_row([("a", True, None), ("b", True, None)]))
    assert enc._get_row_flags("S", 1, 1, 2) == "B"
    font = enc.wb["S"]["A1"].font
    for f in enc.wb._fonts:
        if f.b:
            f.__dict__["b"] = 1  # truthy, but not True
    assert font.bold == 1
    assert enc._get_row_flags("S", 1, 1, 2) == ""


def _formula_column(col, formula_rows, value_rows):
    def fill(ws):
        for r in value_rows:
            ws[f"{col}{r}"] = r
        for r in formula_rows:
            ws[f"{col}{r}"] = f"=ROW()+{r}"
    return fill


def _results(col, rows):
    return {f"{col}{r}": r for r in rows}


@pytest.mark.parametrize("formula_rows, value_rows, stored, expected", [
    (range(2, 11), [11], True, ["Formula columns: C (rows 2-10)"]),  # 9 / 10
    (range(2, 10), [10, 11], True,  # 8 / 10 is not above 0.8
     ["Individual formula cells: " + ", ".join(f"C{r}" for r in range(2, 10))]),
    ([2, 3], [], False, ["Individual formula cells: C2, C3"]),  # no stored results: no values
    ([2, 3], [4], False, ["Formula columns: C (rows 2-3)"]),  # 2 / 1
    ([], [2, 3], False, None),
])
def test_column_metadata_thresholds(tmp_path, formula_rows, value_rows, stored, expected):
    results = {"S": _results("C", formula_rows)} if stored and formula_rows else None
    enc = encoder_for(tmp_path, results, S=_formula_column("C", formula_rows, value_rows))
    block = enc._build_column_metadata("S", 1, 11, 1, 3)
    text = enc.encode_sheet("S")
    if expected is None:
        assert block == "" and "[COLUMN METADATA]" not in text
    else:
        assert block == "\n".join(["[COLUMN METADATA]"] + expected)
        # without any value the sheet's rectangle is empty, and so is its block
        assert text.endswith("|\n\n" + block) if value_rows or stored else "METADATA" not in text


def test_column_metadata_order_and_bounds(tmp_path):
    def fill(ws):
        for col in "CE":
            for r in range(1, 6):
                ws[f"{col}{r}"] = f"={r}+1"
        ws["D3"], ws["B7"], ws["E7"] = "=1", "=2", "=3"
        ws["B1"] = ws["B2"] = ws["D1"] = ws["D2"] = ws["E8"] = ws["E9"] = 0
    results = {f"{c}{r}": 1 for c in "CE" for r in range(1, 6)}
    results.update({"D3": 1, "B7": 1, "E7": 1})
    enc = encoder_for(tmp_path, {"S": results}, S=fill)
    assert enc._build_column_metadata("S", 1, 9, 1, 5) == (
        "[COLUMN METADATA]\nFormula columns: C (rows 1-5)\n"
        "Individual formula cells: E1, E2, D3, E3, E4, E5, B7, E7")  # E: 6 / 8
    assert enc._build_column_metadata("S", 1, 6, 3, 5) == (
        "[COLUMN METADATA]\nFormula columns: C (rows 1-5), E (rows 1-5)\nIndividual formula cells: D3")
    assert enc._build_column_metadata("S", 5, 1, 1, 5) == ""  # empty interval


@pytest.mark.parametrize("numbers, text", [
    ([], ""), ([7], "7"), ([4, 5], "4-5"), ([8, 1, 2, 3, 4, 5, 10, 11, 12, 3], "1-5, 8, 10-12"),
    ([2, 2, 2], "2"), ((9, 7), "7, 9"),
])
def test_compact_ranges(numbers, text):
    assert SpreadsheetEncoder._compact_ranges(numbers) == text


# ------------------------------------------------------------ range tables


def test_range_table_example(tmp_path):
    def fill(ws):
        for r in (2, 3):
            for col in "BCD":
                ws[f"{col}{r}"] = r
        ws["B4"] = "total"
        ws["C4"], ws["D4"] = "=SUM(C2:C3)", "=SUM(D2:D3)"
        for col in "BCD":
            ws[f"{col}4"].font = BOLD
    enc = encoder_for(tmp_path, {"S": {"C4": 5, "D4": 5}}, S=fill)
    assert enc.render_range_as_markdown("S", "B2:D4") == "\n".join([
        "| | ⚑ | B | C | D |",
        "|---|---|---|---|---|",
        "| 2 |  | 2 | 2 | 2 |",
        "| 3 |  | 3 | 3 | 3 |",
        "| 4 | BΣ | total | 5 | 5 |",
        "",
        "[COLUMN METADATA]",
        "Individual formula cells: C4, D4",
    ])
    assert enc.render_range_as_markdown("S", "$B$2:$D$4") == enc.render_range_as_markdown("S", "B2:D4")
    assert enc.render_range_as_markdown("S", "C3") == "| | ⚑ | C |\n|---|---|---|\n| 3 |  | 3 |"


@pytest.mark.parametrize("rows, max_rows, shown, omitted", [
    (15, 15, list(range(1, 16)), None),
    (16, 15, list(range(1, 17)), None),
    (40, 15, [*range(1, 14), *range(38, 41)], 24),
    (10, 5, [1, 2, 3, 8, 9, 10], 4),
    (4, 2, [2, 3, 4], 1),
])
def test_range_table_cut(tmp_path, rows, max_rows, shown, omitted):
    enc = encoder_for(tmp_path, S=grid(rows, 2))
    table = enc.render_range_as_markdown("S", f"A1:B{rows}", max_rows)
    assert _row_numbers(table) == shown
    gaps = [line for line in lines_of(table) if line.startswith("| ... |")]
    assert gaps == ([] if omitted is None else [f"| ... | | ⋮ ({omitted} lignes omises) |"])


def test_range_table_past_the_data_and_merged_areas(tmp_path):
    def fill(ws):
        ws["A1"] = "Sales"
        ws.merge_cells("A1:C1")
        ws["A2"] = 1
    enc = encoder_for(tmp_path, S=fill)
    assert lines_of(enc.render_range_as_markdown("S", "A1:D3"))[2:] == [
        "| 1 |  | Sales (M) | 〃 | 〃 |  |", "| 2 |  | 1 |  |  |  |", "| 3 |  |  |  |  |  |"]
    assert lines_of(enc.render_range_as_markdown("S", "B1:D3"))[2] == "| 1 |  | 〃 | 〃 |  |"
    assert lines_of(enc.render_range_as_markdown("S", "A5:B6"))[2:] == ["| 5 |  |  |  |", "| 6 |  |  |  |"]


@pytest.mark.parametrize("sheet, ref, error", [
    ("Nope", "A1:B2", KeyError),
    ("S", "A1:B", ValueError),
    ("S", "A:C", ValueError),
    ("S", "2:5", ValueError),
    ("S", "A0:B2", ValueError),
])
def test_range_table_errors(tmp_path, sheet, ref, error):
    enc = encoder_for(tmp_path, S=grid(3, 3))
    with pytest.raises(error):
        enc.render_range_as_markdown(sheet, ref)


def test_range_tables_from_four_threads(tmp_path):
    def fill(ws):
        grid(60, 8, value=lambda r, c: r * c if c % 3 else f"t{r}")(ws)
        for r in range(1, 61, 7):
            ws.cell(r, 8, f"=A{r}*2")
            ws.cell(r, 1).font = BOLD
        ws.merge_cells("B10:D12")
        ws["XX5000"].font = BOLD  # a stray styled cell far out
    results = {"S": {f"H{r}": r * 2 for r in range(1, 61, 7)}}
    enc = encoder_for(tmp_path, results, S=fill)
    ws = enc.wb["S"]
    before = (ws.max_row, ws.max_column, len(ws._cells))
    refs = [f"A{r}:{get_column_letter(c)}{r + 30}" for r in range(1, 40, 3) for c in (3, 8, 12)]
    expected = [enc.render_range_as_markdown("S", ref) for ref in refs]
    barrier = threading.Barrier(4)

    def work(k):
        barrier.wait()
        return [enc.render_range_as_markdown("S", ref) for ref in refs[k:] + refs[:k]]

    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(work, range(4)))
    for k, out in enumerate(outs):
        assert out == expected[k:] + expected[:k]
    assert (ws.max_row, ws.max_column, len(ws._cells)) == before


def test_chart_sheets_reversed_ranges_and_row_limits(tmp_path):
    from openpyxl.chart import BarChart, Reference
    wb = book(S=grid(4, 4))
    chart = BarChart()
    chart.add_data(Reference(wb["S"], min_col=1, min_row=1, max_row=4))
    wb.create_chartsheet("Chart").add_chart(chart)
    enc = SpreadsheetEncoder(str(save(wb, tmp_path / "b.xlsx")))
    assert enc.merge_maps["Chart"] == {} and enc.formula_maps["Chart"] == {}
    assert enc.encode_sheet("Chart") == "## SHEET: Chart (Dimensions: 0 rows × 0 cols)\n| | ⚑ |\n|---|---|"
    assert enc.get_dataframes()["Chart"].shape == (0, 0)
    assert enc.render_range_as_markdown("S", "D4:B2") == enc.render_range_as_markdown("S", "B2:D4")
    with pytest.raises(ValueError):
        enc.render_range_as_markdown("S", "A1:B4", 1)


# ---------------------------------------------------------------- size limits

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

import hostile_workbooks as hw  # noqa: E402

HEAD_CELL = b'<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>'


WORKBOOK_HEAD = hw.WORKBOOK[:hw.WORKBOOK.index(b"<sheets>")]
SHEETS = b'<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets>'
STYLES_HEAD = b'<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
COMMENTS_HEAD = (b'<comments xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                 b"<authors><author>a</author></authors><commentList>")
SIX_CELLS = (b'<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c><c r="C1"><v>3</v></c></row>'
             b'<row r="2"><c r="A2"><v>4</v></c><c r="B2"><v>5</v></c><c r="C2"><v>6</v></c></row></sheetData>'
             b"</worksheet>")


def merged(ref):
    return HEAD_CELL + b'<mergeCells count="1"><mergeCell ref="' + ref + b'"/></mergeCells></worksheet>'


def probes(tmp_path):
    """The hostile workbooks, each declaring a one-cell <dimension>, and the
    setting each one crosses."""
    values_row = b"<row>" + b"<c><v>1</v></c>" * 1000 + b"</row>"
    return {
        "merged whole sheet": (hw.xlsx(tmp_path / "merged_sheet.xlsx", merged(b"A1:XFD1048576")),
                               "EXCEL_MAX_CELLS", "merged area A1:XFD1048576 of 17179869184 cells"),
        "one far cell": (hw.xlsx(tmp_path / "far.xlsx", b'<sheetData><row r="1048576"><c r="XFD1048576">'
                                                        b"<v>1</v></c></row></sheetData></worksheet>"),
                         "EXCEL_MAX_CELLS", "reaches XFD1048576 (17179869184 cells)"),
        "merged 5M": (hw.xlsx(tmp_path / "merged_5m.xlsx", merged(b"A1:E1000000")),
                      "EXCEL_MAX_CELLS", "merged area A1:E1000000 of 5000000 cells"),
        "60M cells": (hw.xlsx(tmp_path / "sixty.xlsx", hw.part(b"<sheetData>", values_row, 60_000,
                                                               b"</sheetData></worksheet>")),
                      "EXCEL_MAX_UNCOMPRESSED", "its parts inflate to 9006"),
        "60M cells, streamed": (hw.xlsx(tmp_path / "sixty_streamed.xlsx",
                                        hw.part(b"<sheetData>", b"<row>" + b"<c/>" * 10_000 + b"</row>", 6_000,
                                                b"</sheetData></worksheet>")),
                                "EXCEL_MAX_CELLS", "sheet part 'xl/worksheets/sheet1.xml' stores"),
        "1 GiB shared string": (hw.xlsx(tmp_path / "string.xlsx", b'<sheetData><row r="1"><c r="A1" t="s"><v>0'
                                                                   b"</v></c></row></sheetData></worksheet>",
                                        hw.part(b"<si><t>", b"a" * (1 << 20), 1024, b"</t></si></sst>")),
                                "EXCEL_MAX_UNCOMPRESSED", "its parts inflate to"),
        "20M shared strings": (hw.xlsx(tmp_path / "strings.xlsx", HEAD_CELL + b"</worksheet>",
                                       hw.part(b"", b"<si/>", 20_000_000, b"</sst>")),
                               "EXCEL_MAX_CELLS", "shared strings or more"),
        # the parts besides sheet cells and shared strings, whose elements
        # openpyxl builds at a kilobyte or two each
        "2.5M styles": (hw.xlsx(tmp_path / "styles.xlsx", HEAD_CELL + b"</worksheet>", extra={
            "xl/styles.xml": hw.part(STYLES_HEAD + b'<cellXfs count="2500000">',
                                     b'<xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>', 2_500_000,
                                     b"</cellXfs></styleSheet>")}),
                        "EXCEL_MAX_CELLS", "part 'xl/styles.xml' holds 200001 elements or more besides sheet cells "
                                           "and shared strings (at most 200000: one per 10 cells, at least 10000)"),
        "1.5M defined names": (hw.xlsx(tmp_path / "names.xlsx", HEAD_CELL + b"</worksheet>", workbook=hw.part(
            WORKBOOK_HEAD + SHEETS + b"<definedNames>", b'<definedName name="n">Data!$A$1</definedName>',
            1_500_000, b"</definedNames></workbook>")),
                               "EXCEL_MAX_CELLS", "part 'xl/workbook.xml' holds 200001 elements or more"),
        "1M comments on 6 cells": (hw.xlsx(tmp_path / "comments.xlsx", SIX_CELLS, extra={
            "xl/comments1.xml": hw.part(COMMENTS_HEAD, b'<comment ref="A1" authorId="0"><text><t>x</t></text>'
                                                       b"</comment>", 1_000_000, b"</commentList></comments>")}),
                                   "EXCEL_MAX_CELLS", "part 'xl/comments1.xml' holds 200001 elements or more"),
        "20000 sheets": (hw.xlsx(tmp_path / "sheets.xlsx", HEAD_CELL + b"</worksheet>", workbook=hw.part(
            WORKBOOK_HEAD + b"<sheets>", b'<sheet name="Data" sheetId="1" r:id="rId1"/>', 20_000,
            b"</sheets></workbook>")),
                         "EXCEL_MAX_CELLS", "it holds 1001 sheets or more (at most 1000, one per 2000 cells)"),
    }


def test_hostile_workbooks_are_refused_in_time_and_memory(tmp_path):
    """Each probe in one child process: refused within 10 s each, and the
    child never holds 1 GiB."""
    cases = probes(tmp_path)
    child = (
        "import json, resource, sys, time\n"
        "from tarvello.collection.excel.encoder import SpreadsheetEncoder\n"
        "out = []\n"
        "for path in sys.argv[1:]:\n"
        "    start = time.monotonic()\n"
        "    try:\n"
        "        SpreadsheetEncoder(path)\n"
        "        error = None\n"
        "    except ValueError as e:\n"
        "        error = str(e)\n"
        "    out.append([time.monotonic() - start, error])\n"
        "print(json.dumps([out, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))\n")
    run = subprocess.run([sys.executable, "-c", child, *[str(c[0]) for c in cases.values()]],
                         capture_output=True, text=True, timeout=300, check=True)
    results, max_rss_kib = json.loads(run.stdout)
    for (name, (path, setting, detail)), (elapsed, error) in zip(cases.items(), results):
        assert error is not None, name
        assert error.startswith(f"Workbook {str(path)!r} is over {setting} ("), (name, error)
        assert detail in error, (name, error)
        assert elapsed < 10, (name, elapsed)
    assert max_rss_kib < 1 << 20, max_rss_kib


@pytest.mark.parametrize("sheet,refused", [
    # the reader's own counters where a row or cell has no "r"
    (b"<sheetData>" + b"<row/>" * 3 + b"<row>" + b"<c><v>1</v></c>" * 700_000 + b"</row></sheetData></worksheet>",
     "reaches ABKPU4 (2000004 cells)"),
    # any namespace prefix
    (b'<x:sheetData xmlns:x="s"><x:row r="1"><x:c r="C2000000"><x:v>1</x:v></x:c></x:row></x:sheetData>'
     b"</worksheet>", "reaches C2000000 (6000000 cells)"),
    # a formula without a stored result is still read
    (b'<sheetData><row r="9"><c r="ZZ9999"><f>1+1</f></c></row></sheetData></worksheet>', "reaches ZZ9999"),
    # the reader makes a cell for every cell of a hyperlinked range
    (HEAD_CELL + b'<hyperlinks><hyperlink ref="A1:XFD1048576" display="x"/></hyperlinks></worksheet>',
     "the hyperlinked ranges of sheet part 'xl/worksheets/sheet1.xml' cover 17179869184 cells or more"),
    # markup inside comments, CDATA and attribute values is not a cell
    (b'<!-- <c r="XFD1048576"><v>1</v></c> --><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>'
     b'<![CDATA[<c r="XFD1048576"><v>1</v></c>]]></t></is></c><c r="B1"><v>2</v></c></row>'
     b'</sheetData><ignored x="/>&lt;c r=&quot;XFD9&quot;>" y=\'"\'/></worksheet>', None),
    # an empty cell element far away holds no value
    (HEAD_CELL[:-len(b"</sheetData>")] + b'<row r="1048576"><c r="XFD1048576"/></row></sheetData>'
     b"</worksheet>", None),
])
def test_size_scan_follows_the_reader(tmp_path, sheet, refused):
    path = hw.xlsx(tmp_path / "book.xlsx", sheet)
    if refused is None:
        encoder._check_workbook_limits(str(path))
        SpreadsheetEncoder(str(path))  # openpyxl reads it as the scan did
        return
    with pytest.raises(ValueError, match="EXCEL_MAX_CELLS") as info:
        encoder._check_workbook_limits(path)
    assert refused in str(info.value)


def test_an_ordinary_200000_cell_book_passes_the_element_and_sheet_bounds(tmp_path, monkeypatch):
    """Styles, number formats, defined names, comments and a dozen sheets,
    as real books hold them: far below one element per ten cells."""
    from openpyxl.comments import Comment
    from openpyxl.workbook.defined_name import DefinedName
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    fonts = [Font(bold=i % 2 == 0, color=f"FF{i:02d}0000") for i in range(20)]
    fills = [PatternFill("solid", fgColor=f"FF00{i:02d}00") for i in range(20)]
    for r in range(1, 20_001):
        for c in range(1, 11):
            cell = ws.cell(r, c, r * c)
            if r % 50 == 0:
                cell.font, cell.fill, cell.number_format = fonts[c], fills[r % 20], "0.00%"
    for i in range(300):
        ws.cell(i + 1, 1).comment = Comment(f"note {i}", "a")
        wb.defined_names[f"name{i}"] = DefinedName(f"name{i}", attr_text=f"Data!$A${i + 1}")
    for i in range(11):
        wb.create_sheet(f"S{i}")["A1"] = i
    encoder._check_workbook_limits(save(wb, tmp_path / "ordinary.xlsx"))
    # a sheet costs 2000 cells
    small = save(book(**{f"S{i}": grid(1, 1) for i in range(12)}), tmp_path / "sheets.xlsx")
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", 12 * 2000)
    encoder._check_workbook_limits(small)
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", 12 * 2000 - 1)
    with pytest.raises(ValueError, match=r"it holds 12 sheets or more \(at most 11, one per 2000 cells\)"):
        encoder._check_workbook_limits(small)


def test_limits_are_read_at_each_check(tmp_path, monkeypatch):
    path = save(book(S=grid(30, 10)), tmp_path / "book.xlsx")
    encoder._check_workbook_limits(path)
    assert encoder.EXCEL_MAX_CELLS >= 200_000 * 5 and encoder.EXCEL_MAX_UNCOMPRESSED >= 100 * 2**20
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", 299)
    with pytest.raises(ValueError, match=r"over EXCEL_MAX_CELLS \(299\): the raw grid of sheet part "
                                         r"'xl/worksheets/sheet1.xml' reaches J30 \(300 cells\)"):
        SpreadsheetEncoder(str(path))
    monkeypatch.setattr(encoder, "EXCEL_MAX_CELLS", 300)
    monkeypatch.setattr(encoder, "EXCEL_MAX_UNCOMPRESSED", 1000)
    with pytest.raises(ValueError, match=r"over EXCEL_MAX_UNCOMPRESSED \(1000\): its parts inflate to \d+ bytes"):
        SpreadsheetEncoder(str(path))


def test_what_the_check_cannot_open_is_left_to_the_loader(tmp_path):
    text = tmp_path / "notes.xlsx"
    text.write_text("not a workbook")
    for path in (text, tmp_path / "missing.xlsx"):
        encoder._check_workbook_limits(str(path))
    with pytest.raises(FileNotFoundError):
        SpreadsheetEncoder(str(tmp_path / "missing.xlsx"))
