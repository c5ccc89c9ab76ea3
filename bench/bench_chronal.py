"""Time-series operations against their plain pandas / scikit-learn formulation.

Run:  .venv/bin/python bench/bench_chronal.py

Each figure is a ratio measured in this one run, every side the best of 3:
- grouped centred rolling mean, 1,000,000 rows x 10,000 groups, against
  groupby(...).rolling(w, center=True).mean() assigned back to a copy of the
  frame, and against the same job in polars (rolling_mean(...).over(...)) on
  1 thread and on every core;
- grouped running sum (CUMSUM), 1,000,000 rows x 100 / 10,000 / 1,000,000
  groups of float64 values and 1,000,000 groups of int64 values, against
  groupby(...).cumsum() assigned back to a copy of the frame, against polars
  (cum_sum().over(...)) on 1 thread and on every core, and against the native
  side itself on one thread (TARVELLO_THREADS=1);
- forecast_time_series with horizon 30 on 2,000 rows, against the same
  operation written with one RandomForestRegressor.predict call per step,
  the forest fitted on every core (as the operation does) and predicting
  with n_jobs=1, which is the faster setting for 100-row predictions.

The native side uses the thread count of the build (TARVELLO_THREADS caps it).
"""
import os
import warnings

import numpy as np
import pandas as pd

import peers
from peers import best_of as best
from tarvello.collection.chronal import forecast_time_series, rolling_statistics

warnings.filterwarnings("ignore", category=DeprecationWarning)

WINDOW = 7


def pandas_rolling(df, window):
    out = df.copy()
    out["v_mean"] = df.groupby("g")["v"].rolling(window, center=True).mean().droplevel(0)
    return out


def polars_rolling(df, window):
    import polars as pl

    return df.with_columns(pl.col("v").rolling_mean(window, center=True).over("g").alias("v_mean"))


def bench_rolling(rows=1_000_000, groups=10_000, window=WINDOW):
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"g": rng.integers(0, groups, size=rows), "v": rng.normal(size=rows)})
    native_t, native = best(lambda: rolling_statistics(df, "v", window, "MEAN", group_by="g"))
    plain_t, plain = best(lambda: pandas_rolling(df, window))
    print(f"grouped centred rolling mean, {rows:,} rows x {groups:,} groups, window {window}:")
    print(f"  {'native':<34} {peers.ms(native_t):>10}")

    def same(frame):
        return (list(frame.columns) == list(native.columns)
                and np.allclose(frame["v_mean"].to_numpy(dtype=float), native["v_mean"].to_numpy(),
                                rtol=1e-9, atol=1e-12, equal_nan=True)
                and np.array_equal(frame["v"].to_numpy(), native["v"].to_numpy()))

    peers.line("pandas groupby().rolling()", plain_t, native_t, same(plain))
    for threads, t, result in peers.run_engine("polars", polars_rolling, {"df": df}, window=window):
        peers.line(f"polars, {threads} thread(s)", t, native_t, same(result))


def pandas_cumsum(df):
    out = df.copy()
    out["v_cumsum"] = df.groupby("g")["v"].cumsum()
    return out


def polars_cumsum(df):
    import polars as pl

    return df.with_columns(pl.col("v").cum_sum().over("g").alias("v_cumsum"))


def one_thread(fn):
    """fn() run with the native kernels held to one thread."""
    before = os.environ.get("TARVELLO_THREADS")
    os.environ["TARVELLO_THREADS"] = "1"
    try:
        return fn()
    finally:
        if before is None:
            del os.environ["TARVELLO_THREADS"]
        else:
            os.environ["TARVELLO_THREADS"] = before


def bench_cumsum(rows=1_000_000, groups=10_000, dtype="float64"):
    rng = np.random.default_rng(2)
    values = rng.normal(size=rows) if dtype == "float64" else rng.integers(-10**6, 10**6, size=rows)
    df = pd.DataFrame({"g": rng.integers(0, groups, size=rows), "v": values})
    native_t, native = best(lambda: rolling_statistics(df, "v", function="CUMSUM", group_by="g"))
    single_t, single = one_thread(lambda: best(lambda: rolling_statistics(df, "v", function="CUMSUM", group_by="g")))
    plain_t, plain = best(lambda: pandas_cumsum(df))
    print(f"grouped running sum, {rows:,} rows x {groups:,} groups, {dtype}:")
    print(f"  {'native':<34} {peers.ms(native_t):>10}")

    def same(frame):
        got, want = frame["v_cumsum"].to_numpy(), native["v_cumsum"].to_numpy()
        return (list(frame.columns) == list(native.columns) and got.dtype == want.dtype
                and np.allclose(got, want, rtol=1e-9, atol=1e-9, equal_nan=True)
                and np.array_equal(frame["v"].to_numpy(), native["v"].to_numpy()))

    bits = single["v_cumsum"].to_numpy().view(np.int64)
    peers.line("native, 1 thread", single_t, native_t,
               np.array_equal(bits, native["v_cumsum"].to_numpy().view(np.int64)))
    peers.line("pandas groupby().cumsum()", plain_t, native_t, same(plain))
    for threads, t, result in peers.run_engine("polars", polars_cumsum, {"df": df}):
        peers.line(f"polars, {threads} thread(s)", t, native_t, same(result))


def plain_forecast(df, date_col, value_col, horizon):
    """forecast_time_series' forecast mode with one predict call per step."""
    from sklearn.ensemble import RandomForestRegressor

    res = df[[date_col, value_col]].copy()
    res[date_col] = pd.to_datetime(res[date_col], dayfirst=True)
    res[value_col] = pd.to_numeric(res[value_col], errors="coerce")
    res = res.dropna().sort_values(date_col).reset_index(drop=True)
    modal_gap = res[date_col].diff().dropna().mode()[0]
    res = res.set_index(date_col)
    if pd.Timedelta(days=1) <= modal_gap <= pd.Timedelta(days=2):
        missing = pd.date_range(res.index.min(), res.index.max(), freq="D").difference(res.index)
        ratio = (missing.weekday >= 5).sum() / len(missing) if len(missing) else 0.0
        res = res.resample("B").ffill() if ratio > 0.6 else res.resample("D").interpolate()
    else:
        res = res.resample(modal_gap).interpolate()
    res = res.dropna().iloc[-5000:]
    values = res[value_col].to_numpy(dtype=float)
    pct = np.nan_to_num(res[value_col].pct_change().to_numpy(dtype=float), nan=0.0)
    pct[0] = 0.0
    pct[np.isinf(pct)] = 0.0
    s = pd.Series(pct)
    feats = pd.DataFrame({f"lag_{k}": s.shift(k) for k in (1, 5, 10, 20)})
    for w in (5, 20):
        feats[f"rolling_mean_{w}"] = s.shift(1).rolling(w).mean()
        feats[f"rolling_std_{w}"] = s.shift(1).rolling(w).std()
    X, y = feats.iloc[20:].to_numpy(), pct[20:]
    model = RandomForestRegressor(n_estimators=200, max_depth=10, random_state=42, n_jobs=-1,
                                  oob_score=True).fit(X, y)
    sigma = np.std(y - model.oob_prediction_)
    model.set_params(n_jobs=1)
    paths = np.tile(pct[-20:], (100, 1))
    last = np.full(100, values[-1])
    sims = np.full((horizon, 100), np.nan)
    for t in range(horizon):
        f = [paths[:, -k] for k in (1, 5, 10, 20)]
        for w in (5, 20):
            f += [paths[:, -w:].mean(axis=1), paths[:, -w:].std(axis=1, ddof=1)]
        noisy = model.predict(np.nan_to_num(np.column_stack(f))) + np.random.normal(0, sigma, 100)
        last = last * (1 + noisy)
        sims[t] = last
        paths = np.column_stack([paths, noisy])[:, -20:]
    freq = pd.infer_freq(res.index[-30:]) or modal_gap
    future = pd.date_range(start=res.index[-1] + pd.tseries.frequencies.to_offset(freq),
                           periods=horizon, freq=freq)
    hist = pd.DataFrame({"Date": res.index[20:], value_col: values[20:], "Forecast_Lower": np.nan,
                         "Forecast_Upper": np.nan, "Is_Forecast": False})
    fc = pd.DataFrame({"Date": future, value_col: np.median(sims, axis=1),
                       "Forecast_Lower": np.percentile(sims, 5, axis=1),
                       "Forecast_Upper": np.percentile(sims, 95, axis=1), "Is_Forecast": True})
    return pd.concat([hist, fc], ignore_index=True)


def bench_forecast(rows=2000, horizon=30):
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"d": pd.date_range("2015-01-01", periods=rows),
                       "v": 100 * np.cumprod(1 + rng.normal(0.0005, 0.01, size=rows))})
    forecast_time_series(df, "d", "v", horizon=2)  # warm up imports and the worker pool

    def ours():
        np.random.seed(0)
        return forecast_time_series(df, "d", "v", horizon=horizon)

    def plain():
        np.random.seed(0)
        return plain_forecast(df, "d", "v", horizon)

    native_t, a = best(ours)
    plain_t, b = best(plain)
    pd.testing.assert_frame_equal(a, b, rtol=1e-9)
    print(f"forecast_time_series, {rows:,} rows, horizon {horizon}:")
    print(f"  {'native':<34} {peers.ms(native_t):>10}")
    peers.line("per-step predict, n_jobs=1", plain_t, native_t)


def main():
    peers.header("bench_chronal")
    bench_rolling()
    for groups in (100, 10_000, 1_000_000):
        bench_cumsum(groups=groups)
    bench_cumsum(groups=1_000_000, dtype="int64")
    bench_forecast()
    peers.finish()


if __name__ == "__main__":
    main()
