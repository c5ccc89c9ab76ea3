"""Benchmark of column type inference (not a test).

Builds a deterministic 1,000,000 x 24 frame of text columns, as object
columns and as pandas string (Arrow) columns, and times `infer_dtypes`
against the plain-pandas oracle of the tests on the same frames, and the
native null-word pass against the pandas string-method chain.

    .venv/bin/python bench/castwise_bench.py [rows]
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
from tarvello import castwise  # noqa: E402


def build(rows, seed=0):
    rng = np.random.default_rng(seed)

    def pick(choices, p=None):
        return np.asarray(choices, dtype=object)[rng.choice(len(choices), rows, p=p)]

    def with_words(values, share, words=("N/A",)):
        values = values.astype(object)
        hit = rng.random(rows) < share
        values[hit] = np.asarray(words, dtype=object)[rng.integers(0, len(words), hit.sum())]
        return values

    days = pd.Timestamp("1990-01-01") + pd.to_timedelta(rng.integers(0, 12000, rows), "D")
    secs = rng.integers(1_500_000_000, 1_750_000_000, rows)
    cols = {
        "int_a": rng.integers(-10**6, 10**6, rows).astype(str),
        "int_b": with_words(rng.integers(0, 10**4, rows).astype(str), 0.05, ("N/A", "", "null")),
        "qty": rng.integers(0, 500, rows).astype(str),
        "dec_a": with_words(np.round(rng.normal(0, 1000, rows), 2).astype(str), 0.05),
        "dec_b": with_words(np.round(rng.random(rows) * 100, 3).astype(str), 0.1, ("N/A", "NaN")),
        "price": np.char.add(rng.integers(1, 999, rows).astype(str), ".99"),
        "iso_date": days.strftime("%Y-%m-%d").to_numpy(),
        "iso_stamp": (days + pd.to_timedelta(rng.integers(0, 86400, rows), "s")).strftime("%Y-%m-%d %H:%M:%S").to_numpy(),
        "dmy_slash": days.strftime("%d/%m/%Y").to_numpy(),
        "dmy_dot": with_words(days.strftime("%d.%m.%Y").to_numpy(), 0.02, ("",)),
        "ymd_compact": days.strftime("%Y%m%d").to_numpy(),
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


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    t_build, base = timed(lambda: build(rows))
    print(f"frame: {rows} x {base.shape[1]} text columns, built in {t_build:.1f} s; "
          f"peak RSS so far {peak_mib():.0f} MiB")
    nulls = castwise._NULL_STRINGS
    for kind in ("object", "string[pyarrow]"):
        frame = base if kind == "object" else base.astype("string[pyarrow]")
        # null-word pass alone, column by column
        t_native_nulls = t_chain = 0.0
        for col in frame.columns:
            work = frame[[col]].copy()
            t, _ = timed(lambda: castwise._normalize_null_strings(work, col))
            t_native_nulls += t
            s = frame[col]
            t, _ = timed(lambda: s.astype(str).str.strip().str.lower().isin(nulls))
            t_chain += t
        a = frame.copy()
        before = peak_mib()
        t_native, _ = timed(lambda: castwise.infer_dtypes(a))
        after = peak_mib()
        b = frame.copy()
        t_oracle, _ = timed(lambda: oracle.infer_dtypes(b))
        pd.testing.assert_frame_equal(a, b, check_exact=True)
        print(f"[{kind}] infer_dtypes native {t_native:.2f} s, oracle {t_oracle:.2f} s, "
              f"ratio {t_oracle / t_native:.1f}x (results identical)")
        print(f"[{kind}] null-word pass native {t_native_nulls:.2f} s, pandas chain {t_chain:.2f} s, "
              f"ratio {t_chain / t_native_nulls:.1f}x")
        print(f"[{kind}] peak RSS {before:.0f} MiB before the native run, {after:.0f} MiB after")
        print(f"[{kind}] result dtypes: " + ", ".join(f"{c}={a[c].dtype}" for c in a.columns))
        del a, b
    print(f"peak RSS of the whole run {peak_mib():.0f} MiB")


if __name__ == "__main__":
    main()
