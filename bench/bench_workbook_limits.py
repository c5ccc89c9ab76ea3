"""The workbook size check before the encoder's load, on a normal workbook.

Run:  .venv/bin/python bench/bench_workbook_limits.py

The workbook: 20,000 rows x 10 columns (200,000 cells: texts through the
shared strings, whole and decimal numbers), a bold header and 200 merged
areas, written with openpyxl.  Timed, each the best of a few repeats:

1. `_check_workbook_limits` alone (the zip directory, then every part
   streamed through the size scanner);
2. `SpreadsheetEncoder` construction, which runs the check first, and the
   share of the check in it (target: at most 5%);
3. the whole encoder workflow (construction, `encode_all_sheets`,
   `get_dataframes`), to compare with earlier runs.

A check that refuses the workbook, or takes more than its share, makes the
run fail.
"""
import os
import sys
import tempfile
from pathlib import Path

import openpyxl
from openpyxl.styles import Font

import tarvello.collection.excel.encoder as encoder
from tarvello.collection.excel.encoder import SpreadsheetEncoder

import peers

ROWS, COLS = 20_000, 10


def write_workbook(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    bold = Font(bold=True)
    for c in range(1, COLS + 1):
        ws.cell(1, c, f"Column {c}").font = bold
    for r in range(2, ROWS + 1):
        ws.append([f"item {r % 997}", r, r * 0.5, f"group {r % 13}", r % 7, f"note {r}", r * 3, r / 7,
                   "x" if r % 2 else "y", r % 101])
    for k in range(200):
        top = 100 + k * 90
        ws.merge_cells(start_row=top, start_column=COLS + 2, end_row=top + 3, end_column=COLS + 3)
    wb.save(path)
    return path


def workflow(path):
    enc = SpreadsheetEncoder(str(path))
    return enc.encode_all_sheets(), {k: v.shape for k, v in enc.get_dataframes().items()}


def main():
    peers.header("Workbook size check")
    with tempfile.TemporaryDirectory() as tmp:
        path = write_workbook(Path(tmp) / "normal.xlsx")
        print(f"  workbook: {ROWS * COLS:,} cells, {os.path.getsize(path) / 1e6:.1f} MB on disk")
        check, _ = peers.best_of(lambda: encoder._check_workbook_limits(str(path)), repeat=5)
        build, _ = peers.best_of(lambda: SpreadsheetEncoder(str(path)), repeat=3)
        whole, _ = peers.best_of(lambda: workflow(path), repeat=3)
        print(f"  _check_workbook_limits            {peers.ms(check):>10}")
        print(f"  SpreadsheetEncoder(...)          {peers.ms(build):>10}   check's share {check / build:6.1%}")
        print(f"  construct + texts + tables       {peers.ms(whole):>10}")
        if check / build > 0.05:
            sys.exit("the check's share is above its 5% target")


if __name__ == "__main__":
    main()
