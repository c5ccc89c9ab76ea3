"""Times SpreadsheetEncoder on a generated workbook, in one run:

1. the whole encoder workflow (construction, encode_all_sheets, get_dataframes
   and 20 range tables) against pandas.read_excel(sheet_name=None,
   header=None) of the same file (target: at most 3x);
2. the work after loading (the same texts, frames and tables) against a
   pure-Python formulation of the same rules on the same loaded workbook,
   reading cells through ws.cell() and iter_rows() (target: at least 10x);
3. the workflow on a sheet whose only oddity is one styled empty cell at row
   200,000, against the same sheet without it (target: within 2x).

The workbook: two sheets of 20,000 rows x 15 columns with a bold header,
shaded bold total rows whose formulas carry stored results, 5% formula cells
elsewhere (with stored results) and merged areas, plus the sparse sheet."""
import os
import random
import re
import shutil
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import openpyxl
import pandas as pd
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter, range_boundaries

from tarvello.collection.excel.encoder import SpreadsheetEncoder

ROWS, COLS = 20_000, 15
BOLD = Font(bold=True)
SHADE = PatternFill("solid", fgColor="FFDDEEFF")


def fill_data(ws, rng, results):
    for c in range(1, COLS + 1):
        ws.cell(1, c, f"Column {c}").font = BOLD
    for r in range(2, ROWS + 1):
        total = r % 500 == 0
        for c in range(1, COLS + 1):
            cell = ws.cell(r, c)
            if total and c > 1:
                cell.value = f"=SUM({get_column_letter(c)}{r - 499}:{get_column_letter(c)}{r - 1})"
                results[cell.coordinate] = rng.randint(0, 10**6)
                cell.font, cell.fill = BOLD, SHADE
            elif total:
                cell.value, cell.font, cell.fill = "Total", BOLD, SHADE
            elif rng.random() < 0.05:
                cell.value = f"={get_column_letter(c)}{r - 1}*2"
                results[cell.coordinate] = round(rng.random() * 100, 3)
            elif c % 4 == 1:
                cell.value = f"item {r} / {rng.randint(1, 99)}"
            elif c % 4 == 2:
                cell.value = rng.randint(-1000, 1000)
            else:
                cell.value = rng.random() * 1000
    for r in range(10, ROWS, 1000):
        ws.merge_cells(start_row=r, start_column=2, end_row=r + 1, end_column=4)


def fill_sparse(ws, stray):
    for r in range(1, 61):
        for c in range(1, 7):
            ws.cell(r, c, r * c if c > 1 else f"row {r}")
    if stray:
        ws.cell(200_000, 3).font = BOLD


def patch_results(path, results_by_sheet, titles):
    """Writes stored results of formula cells into the sheet XML."""
    tmp = path.with_suffix(".tmp")
    cell = re.compile(r'<c r="([A-Z]+\d+)"([^>]*)>(<f>[^<]*</f>)<v></v>')
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            m = re.fullmatch(r"xl/worksheets/sheet(\d+)\.xml", item.filename)
            results = results_by_sheet.get(titles[int(m.group(1)) - 1]) if m else None
            if results:
                def put(match):
                    value = results.get(match.group(1))
                    if value is None:
                        return match.group(0)
                    return f'<c r="{match.group(1)}"{match.group(2)}>{match.group(3)}<v>{value}</v>'
                data = cell.sub(put, data.decode()).encode()
            dst.writestr(item, data)
    shutil.move(tmp, path)


def make_workbooks(folder):
    rng = random.Random(11)
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    results = {}
    for title in ("Sales", "Costs"):
        results[title] = {}
        fill_data(wb.create_sheet(title), rng, results[title])
    fill_sparse(wb.create_sheet("Sparse"), stray=True)
    main = folder / "bench.xlsx"
    wb.save(main)
    patch_results(main, results, wb.sheetnames)
    paths = {}
    for stray in (True, False):
        one = openpyxl.Workbook()
        fill_sparse(one.active, stray)
        one.active.title = "Sparse"
        paths[stray] = folder / f"sparse_{stray}.xlsx"
        one.save(paths[stray])
    return main, paths


RANGES = ([("Sales", "A1:O20000"), ("Costs", "A1:O20000")]
          + [("Sales", f"A{r}:O{r + 1999}") for r in range(2, 18002, 2000)]
          + [("Costs", f"B{r}:K{r + 499}") for r in range(2, 4502, 500)])
assert len(RANGES) == 20


def workflow(path, ranges):
    enc = SpreadsheetEncoder(str(path))
    return enc, post_load(enc, ranges)


def post_load(enc, ranges):
    text = enc.encode_all_sheets()
    frames = enc.get_dataframes()
    tables = [enc.render_range_as_markdown(s, r) for s, r in ranges]
    return text, frames, tables


# ---- the same rules in plain Python, reading cells through openpyxl ----

class PyRules:
    def __init__(self, enc):
        self.e = enc

    def dims(self, ws):
        if ws.max_row == 0 or ws.max_column == 0:
            return 0, 0
        last_r = 0
        for r in range(ws.max_row, 0, -1):
            if any(ws.cell(r, c).value is not None for c in range(1, ws.max_column + 1)):
                last_r = r
                break
        last_c = 0
        for c in range(ws.max_column, 0, -1):
            if any(ws.cell(r, c).value is not None for r in range(1, ws.max_row + 1)):
                last_c = c
                break
        return last_r, last_c

    @staticmethod
    def fmt(v):
        if v is None:
            return ""
        if isinstance(v, float):
            return format(v, ".2f")
        if isinstance(v, str):
            s = v.replace("\n", " ").strip()
            return s if len(s) <= 50 else s[:50] + ".."
        return str(v)

    def flags(self, name, row, c0, c1):
        ws, fmap = self.e.wb[name], self.e.formula_maps.get(name, {})
        n = b = f = s = 0
        for c in range(c0, c1 + 1):
            cell = ws.cell(row, c)
            if cell.value is None:
                continue
            n += 1
            f += (row, c) in fmap
            b += cell.font is not None and cell.font.bold is True
            fill = cell.fill
            rgb = getattr(getattr(fill, "fgColor", None), "rgb", None)
            s += bool(fill is not None and getattr(fill, "patternType", None) not in (None, "none")
                      and isinstance(rgb, str) and rgb and rgb not in ("00000000", "FFFFFFFF"))
        if n == 0:
            return ""
        return ("B" if b / n > 0.5 else "") + ("Σ" if f / n > 0.5 else "") + ("■" if s / n > 0.5 else "")

    @staticmethod
    def runs(numbers):
        if not numbers:
            return ""
        nums = sorted(set(numbers))
        out, start, end = [], nums[0], nums[0]
        for n in nums[1:]:
            if n == end + 1:
                end = n
            else:
                out.append(f"{start}-{end}" if end > start else str(start))
                start = end = n
        out.append(f"{start}-{end}" if end > start else str(start))
        return ", ".join(out)

    def metadata(self, name, r0, r1, c0, c1):
        ws, fmap = self.e.wb[name], self.e.formula_maps.get(name, {})
        cells, counts = set(), {}
        for r in range(r0, r1 + 1):
            for c in range(c0, c1 + 1):
                if ws.cell(r, c).value is not None:
                    counts[c] = counts.get(c, 0) + 1
                if (r, c) in fmap:
                    cells.add((r, c))
        if not cells:
            return ""
        cols, covered = [], set()
        for c in range(c0, c1 + 1):
            total = counts.get(c, 0)
            if not total:
                continue
            mine = {x for x in cells if x[1] == c}
            if len(mine) / total > 0.8:
                cols.append(f"{get_column_letter(c)} (rows {self.runs([x[0] for x in mine])})")
                covered |= mine
        lines = ["[COLUMN METADATA]"]
        if cols:
            lines.append("Formula columns: " + ", ".join(cols))
        rest = sorted(cells - covered)
        if rest:
            lines.append("Individual formula cells: " + ", ".join(f"{get_column_letter(c)}{r}" for r, c in rest))
        return "\n".join(lines)

    def cell_text(self, ws, merged, r, c):
        m = merged.get((r, c))
        if m is not None:
            return (self.fmt(m["val"]) + " (M)") if m["origin"] else "〃"
        v = ws.cell(r, c).value
        return "" if v is None else self.fmt(v)

    def sheet(self, name):
        e, ws = self.e, self.e.wb[name]
        merged = e.merge_maps.get(name, {})
        max_r, max_c = self.dims(ws)
        out = [f"## SHEET: {name} (Dimensions: {max_r} rows × {max_c} cols)"]
        empty = lambda r: all(ws.cell(r, c).value is None for c in range(1, max_c + 1))
        if max_r <= e.head_rows + e.tail_rows:
            rows = list(range(1, max_r + 1))
        else:
            show = set(range(1, e.head_rows + 1)) | set(range(max_r - e.tail_rows + 1, max_r + 1))
            if e.show_empty_rows:
                for x in [r for r in range(e.head_rows + 1, max_r - e.tail_rows + 1) if empty(r)]:
                    show |= {x} | {x - k for k in range(1, e.context_around_empty + 1) if x - k >= 1}
                    show |= {x + k for k in range(1, e.context_around_empty + 1) if x + k <= max_r}
            rows = sorted(show)
        if max_c <= e.head_cols + e.tail_cols:
            cols, skip = list(range(1, max_c + 1)), None
        else:
            cols, skip = list(range(1, e.head_cols + 1)) + list(range(max_c - e.tail_cols + 1, max_c + 1)), 1
        head = "| | ⚑ |"
        for p, c in enumerate(cols):
            head += (" ... |" if skip and p == e.head_cols else "") + f" {get_column_letter(c)} |"
        out += [head, "|---|---|" + "---|" * (len(cols) + (1 if skip else 0))]
        prev = 0
        for r in rows:
            if prev and r - prev > 1:
                out.append(f"| ... | ⋮ ({r - prev - 1} lignes {prev + 1}→{r - 1} omises) |")
            prev = r
            texts, blank = [], True
            for p, c in enumerate(cols):
                if skip and p == e.head_cols:
                    texts.append("...")
                if (r, c) in merged or ws.cell(r, c).value is not None:
                    blank = False
                texts.append(self.cell_text(ws, merged, r, c))
            if blank and empty(r):
                out.append(f"| {r} | | ── (empty row) ── |")
            else:
                out.append(f"| {r} | {self.flags(name, r, 1, max_c)} | " + " | ".join(texts) + " |")
        meta = self.metadata(name, 1, max_r, 1, max_c)
        if meta:
            out += ["", meta]
        return "\n".join(out)

    def table(self, name, ref, max_rows=15):
        ws, merged = self.e.wb[name], self.e.merge_maps.get(name, {})
        c0, r0, c1, r1 = range_boundaries(ref)
        out = ["| | ⚑ |" + "".join(f" {get_column_letter(c)} |" for c in range(c0, c1 + 1)),
               "|---|---|" + "---|" * (c1 - c0 + 1)]
        if r1 - r0 + 1 > max_rows:
            head, tail = r0 + max_rows - 3, r1 - 2
            rows = list(range(r0, head + 1)) + ([None] if tail - head > 1 else []) + list(range(tail, r1 + 1))
        else:
            head = tail = 0
            rows = list(range(r0, r1 + 1))
        for r in rows:
            if r is None:
                out.append(f"| ... | | ⋮ ({tail - head - 1} lignes omises) |")
                continue
            cells = [self.cell_text(ws, merged, r, c) for c in range(c0, c1 + 1)]
            out.append(f"| {r} | {self.flags(name, r, c0, c1)} | " + " | ".join(cells) + " |")
        meta = self.metadata(name, r0, r1, c0, c1)
        if meta:
            out += ["", meta]
        return "\n".join(out)

    def frames(self):
        result = {}
        for name in self.e.wb.sheetnames:
            ws = self.e.wb[name]
            max_r, max_c = self.dims(ws)
            if not max_r or not max_c:
                result[name] = pd.DataFrame()
                continue
            df = pd.DataFrame([list(row) for row in ws.iter_rows(min_row=1, max_row=max_r, max_col=max_c,
                                                                   values_only=True)])
            df.columns = [get_column_letter(i + 1) for i in range(max_c)]
            result[name] = df
        return result

    def run(self, ranges):
        text = "\n\n" + "\n\n".join(self.sheet(n) for n in self.e.wb.sheetnames)
        return text, self.frames(), [self.table(s, r) for s, r in ranges]


def timed(fn, *args):
    t = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t, out


def same(a, b):
    assert a[0] == b[0], "sheet texts differ"
    assert list(a[1]) == list(b[1])
    for k in a[1]:
        pd.testing.assert_frame_equal(a[1][k], b[1][k])
    assert a[2] == b[2], "range tables differ"


def main():
    folder = Path(tempfile.mkdtemp(prefix="bench_encoder_"))
    try:
        t, (path, sparse) = timed(make_workbooks, folder)
        print(f"cores: {os.cpu_count()}; workbook written in {t:.1f} s ({path.stat().st_size // 1024} KiB)")

        t_pandas, _ = timed(lambda: pd.read_excel(path, sheet_name=None, header=None))
        t_flow, (enc, native) = timed(workflow, path, RANGES)
        print(f"1. workflow {t_flow:.2f} s, read_excel {t_pandas:.2f} s: "
              f"{t_flow / t_pandas:.2f}x (target <= 3x)")

        t_native, again = timed(post_load, enc, RANGES)
        same(native, again)
        t_python, python = timed(PyRules(enc).run, RANGES)
        same(native, python)
        print(f"2. post-load work: native {t_native:.3f} s, pure Python {t_python:.2f} s: "
              f"{t_python / t_native:.1f}x (target >= 10x)")

        one = [("Sparse", "A1:F60")]
        t_with, _ = timed(workflow, sparse[True], one)
        t_without, _ = timed(workflow, sparse[False], one)
        enc_with, enc_without = SpreadsheetEncoder(str(sparse[True])), SpreadsheetEncoder(str(sparse[False]))
        p_with, _ = timed(post_load, enc_with, one)
        p_without, _ = timed(post_load, enc_without, one)
        print(f"3. sparse sheet workflow {t_with:.3f} s vs {t_without:.3f} s without the stray cell: "
              f"{t_with / t_without:.2f}x (target <= 2x); post-load {p_with * 1e3:.1f} ms vs "
              f"{p_without * 1e3:.1f} ms")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
