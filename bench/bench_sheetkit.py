"""Sheetkit: flood-fill table detection and Parquet-safe cleaning.

Run:  .venv/bin/python bench/bench_sheetkit.py

Detection: a 100,000 x 50 sheet grid as pandas reads a sheet without a
header row (object columns mixing texts, whole and decimal numbers, with
missing cells and empty texts): 80 bands of tables one under another, each
band two tables side by side (an empty column between them), separated by
empty rows, with scattered holes.  First the occupancy alone: the sheet's
mask given as a sheet of numbers (NaN where empty), `_find_tables_flood_fill`
on it (occupancy, grouping and the table frames) against scipy.ndimage.label
(four neighbours) + find_objects on the same mask, made beforehand.  Then the
sheet of texts and numbers itself, against the anchor with its own pandas
mask (notna and "" test); the object cells' own headers are read and their
table frames copied there.

Cleaning: a 200,000-row frame with six object columns (texts, numbers,
dates, missing values): `_clean_dataframe_for_parquet` against the same
cleaning with a per-cell `map` (`None if pd.isna(v) else str(v)`).

Each figure is the best of a few repeats, both sides measured in this run.
"""
import os

import numpy as np
import pandas as pd

from tarvello.collection.sheetkit import _clean_dataframe_for_parquet, _find_tables_flood_fill

import peers

try:
    from scipy import ndimage
except ImportError:  # the anchor is optional
    ndimage = None

ROWS, COLS = 100_000, 50
BANDS = 80


def make_sheet(seed=0):
    rng = np.random.default_rng(seed)
    cells = np.empty((ROWS, COLS), dtype=object)
    words = np.array(["North", "South", "Widget", "Gadget", "Paris", "Zürich", "x", " "], dtype=object)
    kinds = rng.integers(0, 3, size=(ROWS, COLS))
    cells[kinds == 0] = words[rng.integers(0, len(words), size=int((kinds == 0).sum()))]
    cells[kinds == 1] = rng.integers(0, 1000, size=int((kinds == 1).sum())).astype(object)
    cells[kinds == 2] = np.round(rng.normal(size=int((kinds == 2).sum())), 3).astype(object)
    band = ROWS // BANDS
    for b in range(BANDS):
        top = b * band
        cells[top, :] = np.array([f"col{c}" for c in range(COLS)], dtype=object)
        cells[top + band - 2: top + band, :] = None          # separating rows
    cells[:, 25] = None                                       # separating column
    holes = rng.random((ROWS, COLS)) < 0.03
    cells[holes & (np.arange(ROWS)[:, None] % band > 0)] = None
    cells[rng.random((ROWS, COLS)) < 0.01] = ""
    return pd.DataFrame(cells)


def anchor_mask(sheet):
    return (sheet.notna() & sheet.ne("")).to_numpy()


FOUR = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]])


def anchor_label(mask):
    labels, _ = ndimage.label(mask, structure=FOUR)
    return ndimage.find_objects(labels)


def make_frame(rows=200_000, seed=1):
    rng = np.random.default_rng(seed)
    cols = {}
    words = np.array(["alpha", "beta", "Gamma", "délta", "  spaced  "], dtype=object)
    for k in range(6):
        kind = rng.integers(0, 5, size=rows)
        col = np.empty(rows, dtype=object)
        col[kind == 0] = words[rng.integers(0, len(words), size=int((kind == 0).sum()))]
        col[kind == 1] = rng.integers(0, 10_000, size=int((kind == 1).sum())).astype(object)
        col[kind == 2] = rng.normal(size=int((kind == 2).sum())).astype(object)
        col[kind == 3] = None
        dates = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 900, size=int((kind == 4).sum())), "D")
        col[kind == 4] = np.array(list(dates), dtype=object)
        col[rng.random(rows) < 0.05] = np.nan
        cols[f" c{k} " if k % 2 else k] = col
    cols["value"] = rng.normal(size=rows)
    return pd.DataFrame(cols)


def per_cell_map(df):
    out = df.copy()
    out.columns = [f"Column_{i}" if pd.isna(c) else (str(c).strip() or f"Column_{i}")
                   for i, c in enumerate(out.columns)]
    for col in out.columns:
        if out[col].dtype == object:
            out[col] = out[col].map(lambda v: None if pd.isna(v) else str(v))
    return out


def best(fn, repeat=3):
    return peers.best_of(fn, repeat)


def main():
    print(f"cores: {os.cpu_count()}")
    sheet = make_sheet()
    mask = anchor_mask(sheet)
    # The same occupancy as a sheet of numbers: NaN where the cell is empty.
    numbers = pd.DataFrame(np.where(mask, 1.0, np.nan))
    ours, tables = best(lambda: _find_tables_flood_fill(numbers))
    print(f"flood fill, {ROWS:,} x {COLS} occupancy, {len(tables)} tables: sheetkit {ours * 1e3:.1f} ms")
    if ndimage is not None:
        label, boxes = best(lambda: anchor_label(mask))
        tall = sum(1 for b in boxes if b[0].stop - b[0].start > 1)
        assert tall == len(tables), (tall, len(tables))
        print(f"  scipy.ndimage.label + find_objects on the same mask: {label * 1e3:.1f} ms"
              f"  -> ratio {ours / label:.2f} (target <= 1.5)")
    else:
        print("  scipy is not installed: no anchor")
    mixed, found = best(lambda: _find_tables_flood_fill(sheet))
    assert len(found) == len(tables)
    print(f"flood fill, the sheet of texts and numbers itself: sheetkit {mixed * 1e3:.1f} ms")
    if ndimage is not None:
        masked, _ = best(lambda: anchor_label(anchor_mask(sheet)), repeat=2)
        print(f"  pandas notna/\"\" mask + scipy label + find_objects: {masked * 1e3:.1f} ms"
              f"  -> ratio {mixed / masked:.2f}; against the labelling alone {mixed / label:.2f}")

    frame = make_frame()
    ours, cleaned = best(lambda: _clean_dataframe_for_parquet(frame))
    theirs, reference = best(lambda: per_cell_map(frame), repeat=2)
    pd.testing.assert_frame_equal(cleaned, reference)
    print(f"parquet cleaning, {len(frame):,} rows x 6 object columns: sheetkit {ours * 1e3:.1f} ms, "
          f"per-cell map {theirs * 1e3:.1f} ms  -> speed-up {theirs / ours:.1f}x (target >= 4)")


if __name__ == "__main__":
    main()
