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

4. the refusal of hostile books, each in a child process (time and peak
   memory): 2.5 M styles, 1.5 M defined names, 1 M comments on six cells,
   20,000 sheets, and .ods tables of 17 G cells through a repeat count
   written "1_048_576" and through "#N/A" cells, an .xls whose shared
   string table makes xlrd unpack ten million strings.

A check that refuses the normal workbook, or takes more than its share, or
a hostile book that passes makes the run fail.
"""
import os
import struct
import sys
import tempfile
from pathlib import Path

import subprocess

import openpyxl
from openpyxl.styles import Font

import tarvello.collection.excel.encoder as encoder
from tarvello.collection.excel.encoder import SpreadsheetEncoder

import peers

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import hostile_workbooks as hw  # noqa: E402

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


def hostile_books(tmp):
    one = b'<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>'
    wb_head = hw.WORKBOOK[:hw.WORKBOOK.index(b"<sheets>")]
    far = (b'<table:table-row table:number-rows-repeated="1_048_576"><table:table-cell '
           b'table:number-columns-repeated="+16384" office:value-type="float" office:value="1"/></table:table-row>')
    na = (b'<table:table-row table:number-rows-repeated="1048576"><table:table-cell '
          b'table:number-columns-repeated="16384">#N/A</table:table-cell></table:table-row>')
    return {
        "2.5M styles": hw.xlsx(tmp / "styles.xlsx", one, extra={"xl/styles.xml": hw.part(
            b"<styleSheet><cellXfs>", b'<xf numFmtId="0" fontId="0"/>', 2_500_000, b"</cellXfs></styleSheet>")}),
        "1.5M defined names": hw.xlsx(tmp / "names.xlsx", one, workbook=hw.part(
            wb_head + b'<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets><definedNames>',
            b'<definedName name="n">Data!$A$1</definedName>', 1_500_000, b"</definedNames></workbook>")),
        "1M comments": hw.xlsx(tmp / "comments.xlsx", one, extra={"xl/comments1.xml": hw.part(
            b"<comments><commentList>", b'<comment ref="A1" authorId="0"><text><t>x</t></text></comment>',
            1_000_000, b"</commentList></comments>")}),
        "20000 sheets": hw.xlsx(tmp / "sheets.xlsx", one, workbook=hw.part(
            wb_head + b"<sheets>", b'<sheet name="Data" sheetId="1" r:id="rId1"/>', 20_000, b"</sheets></workbook>")),
        ".ods repeat 1_048_576": hw.ods(tmp / "far.ods", far),
        ".ods #N/A cells": hw.ods(tmp / "na.ods", na),
        ".xls 10M declared strings": hw.xls(tmp / "strings.xls", {"A": {(0, 0): "x"}},
                                            sst=struct.pack("<IIHBi", 1, 10_000_000, 0, 0x04, -7)),
    }


CHILD = """
import sys, time
import tarvello.collection.excel.encoder as encoder
start = time.monotonic()
try:
    encoder._check_workbook_limits(sys.argv[1])
    refused = False
except ValueError:
    refused = True
elapsed = time.monotonic() - start
# the peak of this process image (ru_maxrss would carry the parent's over exec)
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(refused, elapsed, peak)
"""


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
        print("  hostile books (each in a child: check time, peak memory of the child)")
        failed = []
        for name, book in hostile_books(Path(tmp)).items():
            out = subprocess.run([sys.executable, "-c", CHILD, str(book)], capture_output=True, text=True,
                                 check=True).stdout.split()
            refused, elapsed, rss = out[0] == "True", float(out[1]), int(out[2]) / 1024
            print(f"    {name:<24} {peers.ms(elapsed):>10}   {rss:7.0f} MiB   {'refused' if refused else 'PASSED'}")
            if not refused:
                failed.append(name)
        if check / build > 0.05:
            sys.exit("the check's share is above its 5% target")
        if failed:
            sys.exit(f"hostile books passed: {failed}")


if __name__ == "__main__":
    main()
