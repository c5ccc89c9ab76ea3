"""Benchmark of the column statistics extractor (not a test).

Builds the 1,000,000 x 24 frame of the type-inference benchmark, retypes it
with `infer_dtypes`, then times `MetadataExtractor.extract` against the same
statistics in plain pandas: per column one `unique()` (which gives the
distinct count, the uniqueness and the text rendering), and `min()`/`max()`
for numbers and dates, following the large-frame rule (above
`LARGE_DATASET_THRESHOLD` rows only text columns are counted and pandas'
uniqueness is not asked). It measures one frame at the threshold (not large)
and one a row above it (large), checks every field against the pandas
figures at each size, and runs the same statistics as one polars `select`,
on 1 thread and on every core. Every side is the best of 3.

The native side includes the `infer_dtypes` pass that `extract` makes (on a
frame already retyped, so it changes nothing); its time is shown apart. Run
with TARVELLO_THREADS=1 for the native side on one thread.

    .venv/bin/python bench/metadata_bench.py [--threshold N] [--repeat R]

`--threshold` lowers the threshold (through a subclass, as `extract` reads
it from the class it is called on) for a quick run on a smaller frame.
"""
import argparse
import contextlib
import io
import pathlib
import sys

import pandas as pd
from pandas.api import types

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import peers  # noqa: E402
from castwise_bench import build  # noqa: E402
from tarvello import metadata  # noqa: E402
from tarvello.castwise import infer_dtypes  # noqa: E402

SHOWN = metadata.MetadataExtractor.HIGH_UNIQUE_COUNT_THRESHOLD


def word(dtype):
    for test, name in ((types.is_integer_dtype, "INTEGER"), (types.is_float_dtype, "FLOAT"),
                       (types.is_datetime64_any_dtype, "DATETIME"), (types.is_string_dtype, "STRING"),
                       (types.is_bool_dtype, "BOOLEAN")):
        if test(dtype):
            return name
    return "STRING"


def render(values, n):
    if n < SHOWN:
        return str(values.tolist())
    return str(values[:SHOWN - 3].tolist())[:-1] + " ... " + str(values[-3:].tolist())[1:]


def pandas_stats(df, large):
    """name -> (type word, distinct count, min, max, uniques, is_unique)."""
    rows = len(df)
    stats = {}
    for name in df.columns:
        col = df[name]
        kind = word(col.dtype)
        n, lo, hi, uniques, unique = -1, None, None, "", False
        if kind == "STRING" or not large:
            distinct = col.unique()
            n = int(pd.notna(distinct).sum())
            unique = n == rows or (not large and len(distinct) == rows)
            if kind == "STRING":
                uniques = render(distinct, n)
        if kind in ("INTEGER", "FLOAT", "DATETIME"):
            lo, hi = col.min(), col.max()
            lo, hi = (None if pd.isna(lo) else lo), (None if pd.isna(hi) else hi)
            if kind == "DATETIME":
                lo, hi = (None if v is None else pd.Timestamp(v).as_unit("ns").value for v in (lo, hi))
        stats[name] = (kind, n, lo, hi, uniques, unique)
    return stats


def polars_stats(df, words, large):
    import polars as pl

    exprs = []
    for name, kind in words.items():
        col = pl.col(name)
        if kind == "STRING" or not large:
            exprs += [col.drop_nulls().n_unique().alias(f"{name}|n"),
                      (col.n_unique() == pl.len()).alias(f"{name}|all distinct")]
        if kind in ("INTEGER", "FLOAT", "DATETIME"):
            exprs += [col.min().alias(f"{name}|min"), col.max().alias(f"{name}|max")]
        if kind == "STRING":
            distinct = col.unique(maintain_order=True)
            exprs += [distinct.head(SHOWN - 3).implode().alias(f"{name}|head"),
                      distinct.tail(3).implode().alias(f"{name}|tail")]
    return df.select(exprs)


def check(fields, stats, rows, large):
    """True when every field matches the pandas figures."""
    for f in fields:
        kind, n, lo, hi, uniques, unique = stats[f.name]
        if (f.data_type, f.distinct_count, f.min_value, f.max_value, f.uniques, f.is_unique) != (
                kind, n, lo, hi, uniques, unique):
            print(f"  field {f.name} differs: {f}")
            return False
    return True


def check_polars(result, fields, rows, large):
    row = result.iloc[0]
    for f in fields:
        if f.data_type == "STRING" or not large:
            if row[f"{f.name}|n"] != f.distinct_count:
                return False
            if bool(row[f"{f.name}|all distinct"]) != (f.is_unique if not large else f.distinct_count == rows):
                return False
        if f.data_type in ("INTEGER", "FLOAT", "DATETIME"):
            lo, hi = row[f"{f.name}|min"], row[f"{f.name}|max"]
            if f.data_type == "DATETIME":
                lo, hi = (pd.Timestamp(v).as_unit("ns").value for v in (lo, hi))
            if (lo, hi) != (f.min_value, f.max_value):
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threshold", type=int, default=metadata.MetadataExtractor.LARGE_DATASET_THRESHOLD)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    extractor = type("Extractor", (metadata.MetadataExtractor,), {"LARGE_DATASET_THRESHOLD": args.threshold})
    peers.header("metadata_bench")
    full = build(args.threshold + 1)
    infer_dtypes(full)
    print(f"frame: {full.shape[1]} columns, dtypes: " + ", ".join(sorted({str(t) for t in full.dtypes})))
    for rows in (args.threshold, args.threshold + 1):
        df = full.iloc[:rows].copy()
        large = rows > args.threshold
        with contextlib.redirect_stdout(io.StringIO()):  # the large-frame notice, once per call
            t_native, fields = peers.best_of(lambda: extractor.extract(df), args.repeat)
        t_retype, _ = peers.best_of(lambda: infer_dtypes(df), args.repeat)
        t_pandas, stats = peers.best_of(lambda: pandas_stats(df, large), args.repeat)
        print(f"{rows:,} rows ({'large' if large else 'not large'}):")
        print(f"  {'native extract':<34} {peers.ms(t_native):>10}   of which infer_dtypes {peers.ms(t_retype)}")
        peers.line("pandas unique + min/max", t_pandas, t_native, check(fields, stats, rows, large))
        words = {f.name: f.data_type for f in fields}
        for threads, t, result in peers.run_engine("polars", polars_stats, {"df": df}, args.repeat,
                                                   words=words, large=large):
            peers.line(f"polars one select, {threads} thread(s)", t, t_native,
                       check_polars(result, fields, rows, large))
    peers.finish()


if __name__ == "__main__":
    main()
