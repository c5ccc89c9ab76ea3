"""Benchmark of column type inference (not a test).

Builds a deterministic 1,000,000 x 24 frame of text columns, as object
columns and as pandas string (Arrow) columns, and times `infer_dtypes`
(best of 3), checking its result against the plain-pandas oracle of the
tests on the same frames (run once: it is written for clarity, not as a
speed baseline, so its time is shown without a ratio), and the native
null-word pass (each null-like cell set to NA, column by column)
against the pandas string methods doing the same: strip, lower, `isin` and
the assignment, straight on the column's own strings (no `astype(str)`
copy, which changes no match). The whole-frame null-word pass also runs in
polars (one `with_columns`), on 1 thread and on every core; no polars
operation infers types the way `infer_dtypes` does, so that job has no
polars side. Every timed side is the best of 3 (or [repeats]), each run on a
fresh copy, and its result is checked against the native one.

    .venv/bin/python bench/castwise_bench.py [rows] [repeats]
"""
import gc
import pathlib
import resource
import sys
import time

import numpy as np
import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import castwise_oracle as oracle  # noqa: E402
import peers  # noqa: E402
from tarvello import castwise  # noqa: E402

NULL_WORDS = sorted(castwise._NULL_STRINGS)


def build(rows, seed=0):
    rng = np.random.default_rng(seed)

    def pick(choices, p=None):
        return np.asarray(choices, dtype=object)[rng.choice(len(choices), rows, p=p)]

    def with_words(values, share, words=("N/A",)):
        values = values.astype(object)
        hit = rng.random(rows) < share
        values[hit] = np.asarray(words, dtype=object)[rng.integers(0, len(words), hit.sum())]
        return values

    day_numbers = rng.integers(0, 12000, rows)
    secs = rng.integers(1_500_000_000, 1_750_000_000, rows)

    def days(fmt, seconds=None):
        # Each distinct day (and time of day) formatted once; astype(object)
        # still gives every cell its own string object, as strftime would.
        text = np.asarray(pd.date_range("1990-01-01", periods=12000).strftime(fmt), dtype=str)[day_numbers]
        if seconds is not None:
            clock = np.asarray(pd.to_datetime(np.arange(86400), unit="s").strftime(" %H:%M:%S"), dtype=str)
            text = np.char.add(text, clock[seconds])
        return text.astype(object)

    cols = {
        "int_a": rng.integers(-10**6, 10**6, rows).astype(str),
        "int_b": with_words(rng.integers(0, 10**4, rows).astype(str), 0.05, ("N/A", "", "null")),
        "qty": rng.integers(0, 500, rows).astype(str),
        "dec_a": with_words(np.round(rng.normal(0, 1000, rows), 2).astype(str), 0.05),
        "dec_b": with_words(np.round(rng.random(rows) * 100, 3).astype(str), 0.1, ("N/A", "NaN")),
        "price": np.char.add(rng.integers(1, 999, rows).astype(str), ".99"),
        "iso_date": days("%Y-%m-%d"),
        "iso_stamp": days("%Y-%m-%d", rng.integers(0, 86400, rows)),
        "dmy_slash": days("%d/%m/%Y"),
        "dmy_dot": with_words(days("%d.%m.%Y"), 0.02, ("",)),
        "ymd_compact": days("%Y%m%d"),
        "yes_no": pick(["yes", "no", "Yes", "No"]),
        "flag": with_words(pick(["true", "false"]), 0.05, ("none",)),
        "binary": pick(["0", "1"]),
        "colour": pick(["red", "green", "blue", "black", "white"]),
        "country": pick(["France", "Germany", "Spain", "Italy", "Japan", "Chile", "Kenya"]),
        "segment": with_words(pick(["A", "B", "C", "D"]), 0.03, ("missing", "#N/A")),
        "order_id": np.char.add("ORD-", rng.integers(0, 10**8, rows).astype(str)),
        "sku": np.char.add(pick(["X", "Y", "Z"]).astype(str), rng.integers(0, 10**5, rows).astype(str)),
        "user_id": rng.integers(10**9, 10**10, rows).astype(str),
        "created_time": secs.astype(str),
        "updated_time": with_words((secs * 1000 + rng.integers(0, 1000, rows)).astype(str), 0.02, ("",)),
        "login_time": (secs + 3600).astype(str),
        "note": pick(["ok", "late", "check", "n/a", "-", "see file", "undefined"]),
    }
    return pd.DataFrame({k: pd.Series(v, dtype=object) for k, v in cols.items()})


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def pandas_nulls(work, col):
    """The null-word pass in pandas string methods, in place like the native one."""
    s = work[col]
    lowered = s.str.strip().str.lower()
    marked = (lowered.isin(NULL_WORDS) | lowered.eq("")).fillna(False).to_numpy(dtype=bool)
    if marked.any():
        work.loc[marked, col] = pd.NA
    return work


def polars_nulls(frame):
    import polars as pl

    def cleaned(col):
        lowered = pl.col(col).str.strip_chars().str.to_lowercase()
        return pl.when(lowered.is_in(NULL_WORDS) | (lowered == "")).then(None).otherwise(pl.col(col)).alias(col)

    return frame.with_columns(cleaned(c) for c in frame.columns)


def same_cells(a, b):
    """Equal missing masks and equal present values, whatever the dtypes."""
    missing = a.isna().to_numpy()
    return (np.array_equal(missing, b.isna().to_numpy())
            and np.array_equal(a.to_numpy(dtype=object)[~missing], b.to_numpy(dtype=object)[~missing]))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    t_build, base = timed(lambda: build(rows))
    print(f"frame: {rows} x {base.shape[1]} text columns, built in {t_build:.1f} s; "
          f"peak RSS so far {peak_mib():.0f} MiB")
    peers.header("castwise_bench")
    for kind in ("object", "string[pyarrow]"):
        frame = base if kind == "object" else base.astype("string[pyarrow]")
        # null-word pass alone, column by column
        t_native_nulls = t_chain = 0.0
        cleaned, same = {}, True
        for col in frame.columns:
            t, work = peers.best_of(lambda w: (castwise._normalize_null_strings(w, col), w)[1], repeat,
                                    setup=lambda: frame[[col]].copy())
            t_native_nulls += t
            cleaned[col] = work[col]
            t, plain = peers.best_of(lambda w: pandas_nulls(w, col), repeat, setup=lambda: frame[[col]].copy())
            t_chain += t
            same = same and same_cells(plain[col], work[col])
        before = peak_mib()
        t_native, a = peers.best_of(lambda w: (castwise.infer_dtypes(w), w)[1], repeat, setup=frame.copy)
        after = peak_mib()
        t_oracle, b = peers.best_of(lambda w: (oracle.infer_dtypes(w), w)[1], 1, setup=frame.copy)
        pd.testing.assert_frame_equal(a, b, check_exact=True)
        print(f"[{kind}] infer_dtypes:")
        print(f"  {'native':<34} {peers.ms(t_native):>10}")
        print(f"  {'test oracle (result check, once)':<34} {peers.ms(t_oracle):>10}   (same result)")
        print(f"[{kind}] null-word pass over the {frame.shape[1]} columns:")
        print(f"  {'native':<34} {peers.ms(t_native_nulls):>10}")
        peers.line("pandas string methods", t_chain, t_native_nulls, same)
        if kind == "object":
            for threads, t, result in peers.run_engine("polars", polars_nulls, {"frame": frame}, repeat):
                peers.line(f"polars, {threads} thread(s)", t, t_native_nulls,
                           all(same_cells(result[c], cleaned[c]) for c in frame.columns))
        print(f"[{kind}] peak RSS {before:.0f} MiB before the native run, {after:.0f} MiB after")
        print(f"[{kind}] result dtypes: " + ", ".join(f"{c}={a[c].dtype}" for c in a.columns))
        del a, b, cleaned
    print(f"peak RSS of the whole run {peak_mib():.0f} MiB")
    peers.finish()


if __name__ == "__main__":
    main()
