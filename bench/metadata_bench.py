"""Benchmark of the column statistics extractor (not a test).

Builds the 1,000,000 x 24 frame of the type-inference benchmark, retypes it
with `infer_dtypes`, then times `MetadataExtractor.extract` against
`describe(include="all")` plus `nunique()` and `is_unique` per column on the
same frame, and checks that the counts, bounds and uniqueness agree.

    .venv/bin/python bench/metadata_bench.py [rows] [repeats]
"""
import gc
import pathlib
import sys
import time

import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from castwise_bench import build  # noqa: E402
from tarvello import metadata  # noqa: E402
from tarvello.castwise import infer_dtypes  # noqa: E402


def timed(fn, repeats):
    best = float("inf")
    out = None
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def pandas_stats(df):
    described = df.describe(include="all")
    per_column = {c: (df[c].nunique(), df[c].is_unique) for c in df.columns}
    return described, per_column


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    df = build(rows)
    infer_dtypes(df)
    print(f"frame: {rows} x {df.shape[1]}, dtypes: "
          + ", ".join(sorted({str(t) for t in df.dtypes})))
    t_native, fields = timed(lambda: metadata.MetadataExtractor.extract(df), repeats)
    t_retype, _ = timed(lambda: infer_dtypes(df), repeats)
    t_pandas, (_, per_column) = timed(lambda: pandas_stats(df), repeats)
    for f in fields:
        col = df[f.name]
        n, unique = per_column[f.name]
        assert f.distinct_count == n, f.name
        assert f.is_unique == (unique or n == len(df)), f.name
        if f.data_type in ("INTEGER", "FLOAT"):
            assert (f.min_value, f.max_value) == (col.min(), col.max()), f.name
        if f.data_type == "DATETIME":
            assert f.min_value == metadata._timestamp_to_ns(col.min()), f.name
            assert f.max_value == metadata._timestamp_to_ns(col.max()), f.name
    print(f"MetadataExtractor.extract   {t_native:.3f} s (best of {repeats}, infer_dtypes included)")
    print(f"  of which infer_dtypes on the retyped frame {t_retype:.3f} s")
    print(f"describe + nunique + is_unique {t_pandas:.3f} s (best of {repeats})")
    print(f"ratio {t_pandas / t_native:.2f}x (results agree)")


if __name__ == "__main__":
    main()
