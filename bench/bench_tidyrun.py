"""Tidy engine text passes against the equivalent plain pandas chain.

Run:  .venv/bin/python bench/bench_tidyrun.py

500,000 rows x 3 text columns (5% missing, mixed case, stray and repeated
white space, some accented text): clean_text with the three cleanings on
the three columns, then an 8-keyword exclusion filter on the first, against
astype(str) / .str.strip / .str.lower / .str.replace(r"\\s+") with the
missing cells put back, and a .str.contains alternation of the escaped,
lower-cased keywords.  A second figure times the text branch of cast_types
on the same columns against astype(str) with the missing cells put back.
Each figure is the best of a few repeats, both sides measured in this run.
"""
import os
import re

import numpy as np
import pandas as pd

from tarvello.collection.excel.tidyrun import TidyEngine

import peers

ROWS = 500_000
OPS = ["strip", "lower", "remove_extra_spaces"]
KEYWORDS = ["Total", "Sous-total", "Subtotal", "Sum", "Grand Total", "Somme", "Moyenne", "Average"]
WORDS = ["North", "south  EAST", " Région Île ", "Total", "sous-TOTAL nord", "Paris\t2", "  Lyon",
         "average price", "Zürich  ", "west", "Grand total", "item 42", "Côte d'Azur", "MIXED case  x"]


def make_table(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    cols = {}
    for name in ("region", "city", "label"):
        values = np.array(WORDS, dtype=object)[rng.integers(0, len(WORDS), size=rows)]
        values = np.array([f"{v} {i % 97}" for i, v in enumerate(values)], dtype=object)
        values[rng.random(rows) < 0.05] = None
        cols[name] = values
    cols["value"] = rng.normal(size=rows)
    return pd.DataFrame(cols)


def pandas_clean_filter(df, columns, keywords):
    out = df.copy()
    for c in columns:
        s = out[c]
        missing = s.isna()
        text = s.astype(str).str.strip().str.lower().str.replace(r"\s+", " ", regex=True)
        out[c] = text.where(~missing, s)
    low = out[columns[0]].astype(str).str.lower()
    pattern = "|".join(re.escape(k.lower()) for k in keywords)
    return out[~low.str.contains(pattern, regex=True)]


def engine_clean_filter(df, columns, keywords):
    engine = TidyEngine(df).clean_text(columns, OPS).filter_by_keyword(columns[0], keywords)
    return engine.get_result()


def pandas_text_cast(df, columns):
    out = df.copy()
    for c in columns:
        s = out[c]
        out[c] = s.astype(str).where(~s.isna(), s)
    return out


def engine_text_cast(df, columns):
    return TidyEngine(df).cast_types({c: "string" for c in columns}).get_result()


def best(fn, repeat=3):
    return peers.best_of(fn, repeat)


def main():
    df = make_table()
    columns = ["region", "city", "label"]
    print(f"{ROWS:,} rows x {len(columns)} text columns, {os.cpu_count()} cores")
    for title, ours, theirs in (
        ("clean_text + 8-keyword filter", lambda: engine_clean_filter(df, columns, KEYWORDS),
         lambda: pandas_clean_filter(df, columns, KEYWORDS)),
        ("cast_types to text", lambda: engine_text_cast(df, columns),
         lambda: pandas_text_cast(df, columns)),
    ):
        native_t, native = best(ours)
        plain_t, plain = best(theirs)
        pd.testing.assert_frame_equal(native, plain)
        print(f"{title}: engine {native_t * 1000:.0f} ms, pandas {plain_t * 1000:.0f} ms, "
              f"ratio {plain_t / native_t:.2f}x")


if __name__ == "__main__":
    main()
