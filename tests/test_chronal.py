import math
import statistics
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal, assert_series_equal

from tarvello.collection import chronal
from tarvello.collection.chronal import (
    extract_date_part,
    forecast_time_series,
    lag_lead,
    offset_datetime,
    rolling_statistics,
)

pytestmark = pytest.mark.filterwarnings(
    # pandas' own Timedelta construction under numpy 2.5
    "ignore:The 'generic' unit for NumPy timedelta:DeprecationWarning",
    # back-tests on tiny series leave some rows without out-of-bag trees
    "ignore:Some inputs do not have OOB scores:UserWarning",
)

FRAME = "'pd.DataFrame'"


def test_contract(contract):
    contract(chronal, {
        "pd": None,
        "np": None,
        "extract_date_part":
            f"(df: {FRAME}, column: 'str', part: 'str', output_column: 'Optional[str]' = None) -> {FRAME}",
        "rolling_statistics":
            f"(df: {FRAME}, column: 'str', window_size: 'Optional[int]' = None, function: 'str' = 'MEAN', "
            f"group_by: 'Optional[Union[str, list]]' = None, output_column: 'Optional[str]' = None) -> {FRAME}",
        "lag_lead": f"(df: {FRAME}, column: 'str', periods: 'int' = 1, output_column: 'Optional[str]' = None) -> {FRAME}",
        "offset_datetime":
            f"(df: {FRAME}, column: 'str', offset: 'int', unit: 'str', output_column: 'Optional[str]' = None) -> {FRAME}",
        "forecast_time_series":
            f"(df: {FRAME}, date_col: 'str', value_col: 'str', horizon: 'int' = 30, "
            f"perform_split_test: 'bool' = False) -> {FRAME}",
    })
    assert chronal.pd is pd and chronal.np is np
    assert [n for n in vars(chronal) if not n.startswith("_") and n not in ("pd", "np")] == [
        "extract_date_part", "rolling_statistics", "lag_lead", "offset_datetime", "forecast_time_series"]


def test_module_loads_and_runs_without_scikit_learn_or_the_guard():
    code = (
        "import sys; sys.modules['sklearn'] = None; sys.modules['tarvello._extras'] = None\n"
        "import pandas as pd\n"
        "from tarvello.collection import chronal\n"
        "r = chronal.rolling_statistics(pd.DataFrame({'v': [1.0, 2.0, 3.0]}), 'v', 3)\n"
        "assert r['v_mean'].tolist()[1] == 2.0\n"
        "assert 'sklearn.ensemble' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


# -- the shared frame ---------------------------------------------------------

CALLS = [
    (extract_date_part, dict(column="nope", part="quarter")),
    (rolling_statistics, dict(column="nope", function="median")),
    (lag_lead, dict(column="nope")),
    (offset_datetime, dict(column="nope", offset=1, unit="fortnights")),
    (forecast_time_series, dict(date_col="nope", value_col="nope", horizon=0)),
]


@pytest.mark.parametrize("op, kwargs", CALLS)
@pytest.mark.parametrize("df", [None, pd.DataFrame(), pd.DataFrame({"a": [], "b": []})])
def test_missing_or_empty_input_gives_a_new_table_without_columns(op, kwargs, df):
    out = op(df, **kwargs)
    assert isinstance(out, pd.DataFrame) and out.shape == (0, 0)
    assert out is not df


@pytest.mark.parametrize("op, kwargs", CALLS[:4])
def test_missing_source_column_is_refused(op, kwargs):
    with pytest.raises(ValueError) as info:
        op(pd.DataFrame({"x": [1]}), **kwargs)
    assert info.value.args == ("Column 'nope' not found in DataFrame",)


SOURCE = pd.DataFrame(
    {"when": ["2024-01-31", "2024-03-31", None], "g": ["a", "b", "a"], "v": [1.0, 2.0, 3.0]},
    index=[10, 5, 7],
)


@pytest.mark.parametrize("call, new", [
    (lambda d: extract_date_part(d, "when", "month"), "when_month"),
    (lambda d: rolling_statistics(d, "v", 1, "max", group_by=["g"]), "v_max"),
    (lambda d: rolling_statistics(d, "v", function="CUMSUM", group_by="g"), "v_cumsum"),
    (lambda d: lag_lead(d, "v", -1), "v_lag_-1"),
    (lambda d: offset_datetime(d, "when", 1, "YEARS"), "when_offset"),
    (lambda d: lag_lead(d, "v", 1, output_column=""), "v_lag_1"),
    (lambda d: lag_lead(d, "v", 1, output_column="v"), None),
])
def test_one_column_added_or_replaced_on_a_copy(call, new):
    before = SOURCE.copy()
    out = call(SOURCE)
    assert_frame_equal(SOURCE, before)
    expected = list(SOURCE.columns) + ([new] if new else [])
    assert list(out.columns) == expected
    assert list(out.index) == [10, 5, 7]
    for col in SOURCE.columns:
        if col != "v" or new:
            assert_series_equal(out[col], SOURCE[col])


def test_failures_leave_the_input_untouched():
    before = SOURCE.copy()
    for call in (lambda: rolling_statistics(SOURCE, "v", 3, "median"),
                 lambda: offset_datetime(SOURCE, "when", 1, "fortnights"),
                 lambda: extract_date_part(SOURCE, "g", "year")):
        with pytest.raises(ValueError):
            call()
    assert_frame_equal(SOURCE, before)


# -- calendar parts -------------------------------------------------------------

@pytest.mark.parametrize("part, dates, expected, name", [
    ("weekday", ["2024-06-03", "2024-06-09"], [0, 6], "when_weekday"),
    ("DAY_OF_YEAR", ["2024-12-31", "2023-12-31"], [366, 365], "when_day_of_year"),
    ("Year", ["2024-12-31", None], [2024, np.nan], "when_year"),
    ("month", ["2024-02-29", "1999-11-01"], [2, 11], "when_month"),
    ("day", ["2024-02-29", "1999-11-01"], [29, 1], "when_day"),
])
def test_extract_date_part(part, dates, expected, name):
    out = extract_date_part(pd.DataFrame({"when": dates}), "when", part)
    assert list(out.columns) == ["when", name]
    np.testing.assert_array_equal(out[name].to_numpy(dtype=float), np.array(expected, dtype=float))


def test_extract_date_part_errors_come_in_order():
    df = pd.DataFrame({"when": ["2024-01-01"], "junk": ["not a date"]})
    with pytest.raises(ValueError) as info:
        extract_date_part(df, "when", "quarter")
    assert str(info.value) == (
        "Unsupported date part: quarter. Choose from ['YEAR', 'MONTH', 'DAY', 'DAY_OF_YEAR', 'WEEKDAY']")
    # the date conversion runs before the part is validated
    with pytest.raises(ValueError) as info:
        extract_date_part(df, "junk", "quarter")
    assert not str(info.value).startswith("Unsupported")


# -- windows and running sums -----------------------------------------------------

@pytest.mark.parametrize("values, window, function, expected", [
    ([1, 2, 3, 4, 5], 3, "MEAN", [np.nan, 2, 3, 4, np.nan]),
    ([1, 2, 3, 4, 5, 6], 4, "SUM", [np.nan, np.nan, 10, 14, 18, np.nan]),
    ([1, 2, 3], 1, "STD", [np.nan] * 3),
    ([3, 1, 2, 5], 2, "min", [np.nan, 1, 1, 2]),
    ([3, 1, 2, 5], "3", "Max", [np.nan, 3, 5, np.nan]),
    ([1, 2, 4, 8], 3.0, "std", [np.nan, np.std([1, 2, 4], ddof=1), np.std([2, 4, 8], ddof=1), np.nan]),
    ([1, np.nan, 3, 4, 5], 3, "MEAN", [np.nan, np.nan, np.nan, 4, np.nan]),
    ([1, 2, 3, 4, 5], 0, "SUM", [0.0] * 5),
])
def test_centred_window_examples(values, window, function, expected):
    out = rolling_statistics(pd.DataFrame({"sales": values}), "sales", window, function)
    name = "sales_" + function.lower()
    assert list(out.columns) == ["sales", name]
    np.testing.assert_allclose(out[name].to_numpy(), expected, rtol=1e-12)


def test_grouped_windows_never_cross_groups():
    df = pd.DataFrame({"g": list("aaaabbbb"), "v": [1.0, 2, 3, 4, 10, 20, 30, 40]})
    out = rolling_statistics(df, "v", 3, group_by="g", output_column="m")
    np.testing.assert_array_equal(out["m"], [np.nan, 2, 3, np.nan, np.nan, 20, 30, np.nan])


def test_grouped_cumsum_without_window():
    df = pd.DataFrame({"g": list("abab"), "v": [1, 2, 3, 4]})
    out = rolling_statistics(df, "v", function="CUMSUM", group_by="g")
    assert out["v_cumsum"].tolist() == [1, 2, 4, 6]
    assert rolling_statistics(df, "v", function="cumsum")["v_cumsum"].tolist() == [1, 3, 6, 10]


@pytest.mark.parametrize("kwargs, message", [
    (dict(function="median"), "window_size is required for function 'median'"),
    (dict(function="median", window_size=3),
     "Unsupported function: median. Choose from ['MEAN', 'STD', 'MIN', 'MAX', 'SUM', 'CUMSUM']"),
    (dict(function="median", group_by=["region", "missing"]),
     "Grouping column 'missing' not found in DataFrame"),
    (dict(function="CUMSUM", group_by=("missing",)), "Grouping column 'missing' not found in DataFrame"),
])
def test_rolling_errors_in_check_order(kwargs, message):
    df = pd.DataFrame({"region": ["n", "s"], "v": [1.0, 2.0]})
    with pytest.raises(ValueError) as info:
        rolling_statistics(df, "v", **kwargs)
    assert info.value.args == (message,)


def _pandas_rolling(df, column, window, method, keys):
    roll = lambda s: getattr(s.rolling(window, center=True), method)()  # noqa: E731
    if not keys:
        return roll(df[column])
    return df.groupby(keys)[column].transform(roll)


@pytest.fixture(scope="module")
def mixed():
    rng = np.random.default_rng(7)
    n = 3000
    v = rng.normal(size=n) * 1e3
    v[rng.random(n) < 0.03] = np.nan
    v[rng.random(n) < 0.005] = np.inf
    v[100:140] = 5.5  # runs of equal values
    g = rng.choice(["a", "b", "c", "d", None], size=n, p=[0.4, 0.3, 0.2, 0.05, 0.05])
    h = rng.integers(0, 3, size=n)
    return pd.DataFrame({"g": g, "h": h, "v": v, "i": rng.integers(-50, 50, size=n),
                         "b": rng.random(n) < 0.5, "o": pd.Series(v, dtype=object)},
                        index=rng.permutation(n))


@pytest.mark.parametrize("keys", [None, "g", ["g", "h"]])
@pytest.mark.parametrize("method", ["mean", "std", "min", "max", "sum"])
@pytest.mark.parametrize("window", [1, 2, 5, 40])
def test_windows_match_pandas(mixed, keys, method, window):
    out = rolling_statistics(mixed, "v", window, method, group_by=keys)
    expected = _pandas_rolling(mixed, "v", window, method, keys)
    np.testing.assert_allclose(out["v_" + method].to_numpy(), expected.to_numpy(), rtol=1e-9, atol=1e-7)


@pytest.mark.parametrize("keys", [[-3, 2, -3, 2, 7, 7, -3, 2], [-2**63, 2**63 - 1, 0, -2**63, 5, 0, 2**63 - 1, 5]])
def test_windows_by_integer_keys_of_any_span_match_pandas(keys):
    df = pd.DataFrame({"k": np.array(keys * 50, dtype=np.int64), "v": np.arange(400.0) ** 1.5})
    for method in ("mean", "sum"):
        out = rolling_statistics(df, "v", 3, method, group_by="k")
        np.testing.assert_allclose(out["v_" + method], _pandas_rolling(df, "v", 3, method, "k"), rtol=1e-12)
    cumsum = rolling_statistics(df, "v", function="CUMSUM", group_by="k")["v_cumsum"]
    assert_series_equal(cumsum, df.groupby("k")["v"].cumsum(), check_names=False)


@pytest.mark.parametrize("column", ["i", "b", "o"])
def test_windows_on_other_column_types_match_pandas(mixed, column):
    out = rolling_statistics(mixed, column, 4, "SUM", group_by="g", output_column="r")
    expected = _pandas_rolling(mixed, column, 4, "sum", "g")
    np.testing.assert_allclose(out["r"].to_numpy(), expected.to_numpy(dtype=float), rtol=1e-9, atol=1e-7)


def test_windows_refuse_what_pandas_refuses():
    df = pd.DataFrame({"t": ["x", "y", "z"], "g": [1, 1, 2]})
    with pytest.raises(Exception) as ours:
        rolling_statistics(df, "t", 2, group_by="g")
    with pytest.raises(Exception) as theirs:
        df["t"].rolling(2, center=True).mean()
    assert type(ours.value) is type(theirs.value)
    with pytest.raises(ValueError, match="window must be an integer 0 or greater"):
        rolling_statistics(df, "g", -1, group_by="t")


@pytest.mark.parametrize("column", ["v", "i", "b"])
@pytest.mark.parametrize("keys", ["g", ["g", "h"], "h"])
def test_grouped_cumsum_matches_pandas(mixed, column, keys):
    df = mixed.assign(v=mixed["v"].replace(np.inf, 1.0))
    out = rolling_statistics(df, column, function="CUMSUM", group_by=keys, output_column="c")
    expected = df.groupby(keys)[column].cumsum()
    assert_series_equal(out["c"], expected, check_names=False, rtol=1e-12)


@pytest.fixture(scope="module")
def many_groups():
    # Large enough that the grouped kernels split their work on several threads.
    rng = np.random.default_rng(5)
    n = 300_000
    v = rng.normal(size=n) * 1e6
    v[rng.random(n) < 0.02] = np.nan
    v[rng.random(n) < 0.001] = np.inf
    g = rng.integers(0, 3000, size=n).astype(float)
    g[rng.random(n) < 0.01] = np.nan  # rows outside every group
    g[:20_000] = 7.0  # one group far larger than the others
    return pd.DataFrame({"g": g, "h": rng.integers(0, 2, size=n), "v": v,
                         "i": rng.integers(-1000, 9000, size=n)})


@pytest.mark.parametrize("function, window", [("MEAN", 7), ("STD", 4), ("MAX", 30), ("SUM", 1)])
@pytest.mark.parametrize("keys", [["g", "h"], "i"])
def test_grouped_windows_give_the_same_bits_on_any_thread_count(many_groups, monkeypatch, function, window, keys):
    results = []
    for threads in ("1", "4"):
        monkeypatch.setenv("TARVELLO_THREADS", threads)
        out = rolling_statistics(many_groups, "v", window, function, group_by=keys, output_column="r")
        results.append(out["r"].to_numpy())
    one, four = results
    assert one.dtype == four.dtype and one.view(np.int64).tolist() == four.view(np.int64).tolist()


@pytest.fixture(scope="module")
def many_running_sums():
    # Enough rows and groups that the grouped running sums split their work
    # on several threads; the integers are near 2**62, so their sums wrap.
    rng = np.random.default_rng(11)
    n = 600_000
    v = rng.normal(size=n) * 1e6
    v[rng.random(n) < 0.02] = np.nan
    v[rng.random(n) < 0.001] = np.inf
    v[rng.random(n) < 0.001] = -np.inf
    g = rng.integers(0, 1_500_000, size=n).astype(float)
    g[rng.random(n) < 0.01] = np.nan  # rows outside every group
    g[:50_000] = 7.0  # one group far larger than the others
    big = rng.integers(2**62 - 2**40, 2**62, size=n) * rng.choice(np.array([-1, 1]), size=n)
    return pd.DataFrame({"g": g, "d": rng.integers(-400_000, 400_000, size=n), "h": rng.integers(0, 3, size=n),
                         "v": v, "i": big})


@pytest.mark.parametrize("column", ["v", "i"])
@pytest.mark.parametrize("keys", ["g", "d", ["h", "d"], "h"])
def test_grouped_cumsum_gives_the_same_bits_on_any_thread_count(many_running_sums, monkeypatch, column, keys):
    results = []
    for threads in ("1", "4", "8"):
        monkeypatch.setenv("TARVELLO_THREADS", threads)
        out = rolling_statistics(many_running_sums, column, function="CUMSUM", group_by=keys, output_column="c")
        results.append(out["c"].to_numpy())
    one = results[0]
    for other in results[1:]:
        assert other.dtype == one.dtype and np.array_equal(other.view(np.int64), one.view(np.int64))
    if column == "i" and keys != "g":
        # Integer sums wrap as numpy's do, so pandas gives the very same values
        # (with rows outside every group, pandas sums in floating point instead).
        expected = many_running_sums.groupby(keys)[column].cumsum().to_numpy()
        np.testing.assert_array_equal(one, expected)


# -- shifts and offsets -------------------------------------------------------------

@pytest.mark.parametrize("periods, expected, name", [
    (1, [np.nan, 10, 20], "price_lag_1"),
    (-1, [20, 30, np.nan], "price_lag_-1"),
    (0, [10, 20, 30], "price_lag_0"),
    ("2", [np.nan, np.nan, 10], "price_lag_2"),
    (1.9, [np.nan, 10, 20], "price_lag_1"),
])
def test_lag_lead(periods, expected, name):
    df = pd.DataFrame({"price": [10, 20, 30], "day": [3, 1, 2]})
    out = lag_lead(df, "price", periods)
    np.testing.assert_array_equal(out[name].to_numpy(dtype=float), expected)


@pytest.mark.parametrize("when, offset, unit, expected", [
    ("2024-01-31", 1, "MONTHS", "2024-02-29"),
    ("2024-02-29", 1, "YEARS", "2025-02-28"),
    ("2024-03-31", -1, "months", "2024-02-29"),
    ("2024-01-31 10:30", 1, "MONTHS", "2024-02-29 10:30"),
    ("2024-01-01", 2, "WEEKS", "2024-01-15"),
    ("2024-01-01 02:00", -3, "hours", "2023-12-31 23:00"),
    ("2024-01-01", "90", "Minutes", "2024-01-01 01:30"),
    ("2024-01-01", 5.7, "SECONDS", "2024-01-01 00:00:05"),
    ("2024-01-01", 10, "DAYS", "2024-01-11"),
])
def test_offset_datetime(when, offset, unit, expected):
    out = offset_datetime(pd.DataFrame({"when": [when, None]}), "when", offset, unit)
    assert out["when_offset"].iloc[0] == pd.Timestamp(expected)
    assert pd.isna(out["when_offset"].iloc[1])


def test_offset_errors_in_check_order():
    df = pd.DataFrame({"when": ["2024-01-01"], "junk": ["nope"]})
    with pytest.raises(ValueError) as info:
        offset_datetime(df, "when", 1, "fortnights")
    assert str(info.value) == ("Unsupported unit: fortnights. Choose from "
                               "['DAYS', 'HOURS', 'MINUTES', 'SECONDS', 'WEEKS', 'MONTHS', 'YEARS']")
    with pytest.raises(ValueError) as info:  # offset conversion comes first
        offset_datetime(df, "junk", "x", "fortnights")
    assert "invalid literal for int()" in str(info.value)
    with pytest.raises(ValueError) as info:  # then the date conversion
        offset_datetime(df, "junk", 1, "fortnights")
    assert not str(info.value).startswith("Unsupported")


@pytest.mark.parametrize("values, expected", [
    ([1.0, np.inf, 2.0, np.nan, 3.0], [1.0, np.inf, np.inf, np.nan, np.inf]),
    ([1.0, np.inf, -np.inf, 2.0], [1.0, np.inf, np.nan, np.nan]),
])
def test_grouped_cumsum_keeps_infinite_sums(values, expected):
    df = pd.DataFrame({"g": 1, "v": values})
    grouped = rolling_statistics(df, "v", function="CUMSUM", group_by="g")["v_cumsum"]
    np.testing.assert_array_equal(grouped, expected)
    np.testing.assert_array_equal(rolling_statistics(df, "v", function="CUMSUM")["v_cumsum"], expected)


def _exact_windows(values, window, function):
    """Centred windows of `values` computed exactly (math.fsum, statistics on fractions)."""
    out = np.full(len(values), np.nan)
    for i in range(window // 2, len(values) - (window - 1) // 2):
        part = [float(v) for v in values[i - window // 2:i + (window - 1) // 2 + 1]]
        out[i] = {"SUM": math.fsum(part), "MEAN": math.fsum(part) / window,
                  "STD": statistics.stdev(part) if window > 1 else np.nan}[function]
    return out


@pytest.mark.parametrize("big", [1e12, 1e15, -3e14])
@pytest.mark.parametrize("keys", [None, "g"])
def test_a_value_far_larger_than_the_rest_leaves_no_trace(big, keys):
    rng = np.random.default_rng(3)
    v = np.round(rng.uniform(10, 50, size=120), 2)
    v[[10, 70]], v[[30, 95]] = big, -big
    df = pd.DataFrame({"g": np.repeat(["a", "b"], 60), "v": v})
    groups = [v] if keys is None else [v[:60], v[60:]]
    for function, window in [("SUM", 5), ("MEAN", 4), ("STD", 5), ("STD", 40)]:
        out = rolling_statistics(df, "v", window, function, group_by=keys, output_column="r")["r"].to_numpy()
        expected = np.concatenate([_exact_windows(part, window, function) for part in groups])
        np.testing.assert_allclose(out, expected, rtol=1e-9, err_msg=f"{function} {window}")
        if function != "STD":  # pandas' sums are exact here as well
            np.testing.assert_allclose(out, _pandas_rolling(df, "v", window, function.lower(), keys), rtol=1e-9)
    out = rolling_statistics(df, "v", function="CUMSUM", group_by=keys)["v_cumsum"].to_numpy()
    expected = np.concatenate([[math.fsum(part[:k + 1]) for k in range(len(part))] for part in groups])
    np.testing.assert_allclose(out, expected, rtol=1e-9)


# -- forecasting -------------------------------------------------------------------------

def series(values, start="2024-01-01", freq="D", dates=None):
    dates = pd.date_range(start, periods=len(values), freq=freq) if dates is None else dates
    return pd.DataFrame({"when": dates, "level": values})


def reference_forecast(df, date_col, value_col, horizon=30, split=False):
    """The plain pandas / scikit-learn formulation, one predict call per step."""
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
    params = dict(n_estimators=200, max_depth=10, random_state=42, n_jobs=-1, oob_score=True)
    dates, aligned = res.index[20:], values[20:]
    if split:
        k = int(len(X) * 0.8)
        pred = RandomForestRegressor(**params).fit(X[:k], y[:k]).predict(X[k:])
        out = np.full(len(aligned), np.nan)
        out[k:] = aligned[k - 1] * np.cumprod(1 + pred)
        return pd.DataFrame({"Date": dates, "Actual": aligned, "Predicted": out})
    model = RandomForestRegressor(**params).fit(X, y)
    sigma = np.std(y - model.oob_prediction_)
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
    future = pd.date_range(start=res.index[-1] + pd.tseries.frequencies.to_offset(freq), periods=horizon, freq=freq)
    hist = pd.DataFrame({"Date": dates, value_col: aligned, "Forecast_Lower": np.nan,
                         "Forecast_Upper": np.nan, "Is_Forecast": False})
    fc = pd.DataFrame({"Date": future, value_col: np.median(sims, axis=1),
                       "Forecast_Lower": np.percentile(sims, 5, axis=1),
                       "Forecast_Upper": np.percentile(sims, 95, axis=1), "Is_Forecast": True})
    return pd.concat([hist, fc], ignore_index=True)


@pytest.fixture(scope="module")
def noisy_series():
    rng = np.random.default_rng(3)
    return series(100 * np.cumprod(1 + rng.normal(0.001, 0.02, size=80)))


@pytest.mark.parametrize("split", [False, True])
def test_forecast_equals_the_per_step_formulation(noisy_series, split):
    np.random.seed(11)
    ours = forecast_time_series(noisy_series, "when", "level", horizon=6, perform_split_test=split)
    np.random.seed(11)
    theirs = reference_forecast(noisy_series, "when", "level", horizon=6, split=split)
    assert_frame_equal(ours, theirs, rtol=1e-9)


def test_same_seed_gives_equal_forecasts_and_the_band_is_ordered(noisy_series):
    before = noisy_series.copy()
    np.random.seed(5)
    first = forecast_time_series(noisy_series, "when", "level", 8)
    np.random.seed(5)
    second = forecast_time_series(noisy_series, "when", "level", 8)
    assert_frame_equal(first, second)
    assert_frame_equal(noisy_series, before)
    fc, hist = first[first["Is_Forecast"]], first[~first["Is_Forecast"]]
    assert len(fc) == 8 and len(hist) == 60
    assert (fc["Forecast_Lower"] <= fc["level"]).all() and (fc["level"] <= fc["Forecast_Upper"]).all()
    assert hist[["Forecast_Lower", "Forecast_Upper"]].isna().all().all()
    assert list(first.index) == list(range(68))
    assert hist["Date"].iloc[0] == noisy_series["when"].iloc[20]


@pytest.mark.parametrize("values, ratio", [
    (np.full(40, 7.5), 1.0),          # no change at all
    (3.0 * 2.0 ** np.arange(40), 2.0),  # every change exactly +100 %
    (np.zeros(40), 1.0),              # a zero level stays zero
])
def test_constant_change_series_are_forecast_exactly(values, ratio):
    out = forecast_time_series(series(values), "when", "level", horizon=4)
    fc = out[out["Is_Forecast"]]
    expected = values[-1] * ratio ** np.arange(1, 5)
    for col in ("level", "Forecast_Lower", "Forecast_Upper"):
        np.testing.assert_array_equal(fc[col].to_numpy(), expected)
    assert list(fc["Date"]) == list(pd.date_range("2024-02-10", periods=4))


def test_back_test_on_the_smallest_series():
    values = 50 + np.arange(25) % 4
    out = forecast_time_series(series(values), "when", "level", perform_split_test=True)
    assert list(out.columns) == ["Date", "Actual", "Predicted"]
    assert len(out) == 5 and list(out.index) == list(range(5))
    assert out["Predicted"].iloc[:4].isna().all()
    np.testing.assert_array_equal(out["Actual"], values[20:])
    p = out["Predicted"].iloc[4] / values[23] - 1
    assert np.isfinite(p) and abs(p) < 0.1
    assert_frame_equal(out, forecast_time_series(series(values), "when", "level", perform_split_test=True))


def test_long_series_keep_their_newest_5000_rows():
    out = forecast_time_series(series(np.full(6000, 2.0), freq="h"), "when", "level", horizon=1)
    assert len(out) == 4980 + 1
    assert out["Date"].iloc[0] == pd.Timestamp("2024-01-01") + pd.Timedelta(hours=1000 + 20)


def _weekdays(n, holidays=()):
    days = pd.bdate_range("2024-01-01", periods=n + len(holidays))
    return days.delete([days.get_loc(pd.Timestamp(h)) for h in holidays])


@pytest.mark.parametrize("dates, first, step", [
    (pd.date_range("2024-01-01", periods=40), "2024-02-10", pd.Timedelta(days=1)),
    (_weekdays(40, ["2024-01-15"]), "2024-02-27", None),  # last date Monday 26 Feb
    (pd.date_range("2024-01-07", periods=40, freq="W"), "2024-10-13", pd.Timedelta(weeks=1)),
    (pd.date_range("2024-01-01", periods=40, freq="h"), "2024-01-02 16:00", pd.Timedelta(hours=1)),
    (pd.date_range("2024-01-01", periods=40, freq="3D"), "2024-04-30", pd.Timedelta(days=3)),
])
def test_future_dates_continue_the_series_step(dates, first, step):
    out = forecast_time_series(series(np.full(len(dates), 1.0), dates=dates), "when", "level", horizon=7)
    future = pd.DatetimeIndex(out.loc[out["Is_Forecast"], "Date"])
    assert future[0] == pd.Timestamp(first)
    if step is None:
        assert (future.weekday < 5).all() and future[-1] == pd.Timestamp("2024-03-06")
    else:
        assert (np.diff(future) == step).all()


def test_business_day_holidays_repeat_the_previous_level():
    dates = _weekdays(40, ["2024-02-06"])
    out = forecast_time_series(series(np.arange(1.0, 41.0), dates=dates), "when", "level",
                               perform_split_test=True)
    actual = out.set_index("Date")["Actual"]
    assert len(out) == 41 - 20
    assert actual[pd.Timestamp("2024-02-06")] == actual[pd.Timestamp("2024-02-05")] == 26.0
    assert actual[pd.Timestamp("2024-02-07")] == 27.0


@pytest.mark.parametrize("frame, kwargs, message", [
    (pd.DataFrame({"a": [1]}), dict(date_col="d", value_col="v"), "Column 'd' not found in DataFrame"),
    (pd.DataFrame({"d": [1]}), dict(date_col="d", value_col="v"), "Column 'v' not found in DataFrame"),
    (pd.DataFrame({"d": ["x"], "v": [1]}), dict(date_col="d", value_col="v", horizon=0.5), "horizon must be >= 1"),
    (pd.DataFrame({"d": ["2024-01-01", "2024-01-02"], "v": ["1", "n/a"]}), dict(date_col="d", value_col="v"),
     "Not enough data points to infer frequency"),
    (series(np.arange(1.0, 25.0)), dict(date_col="when", value_col="level", horizon="12"),
     "Insufficient data: need at least 25 rows after sanitization, got 24"),
])
def test_forecast_refusals_in_check_order(frame, kwargs, message):
    with pytest.raises(ValueError) as info:
        forecast_time_series(frame, **kwargs)
    assert info.value.args == (message,)


def test_day_first_dates_and_value_columns_named_like_fixed_columns():
    dates = [f"{d:02d}/03/2024" for d in range(1, 31)]  # 1 to 30 March
    df = pd.DataFrame({"when": dates, "Date": np.full(30, 4.0)})
    out = forecast_time_series(df, "when", "Date", horizon=2)
    assert list(out.columns) == ["Date", "Forecast_Lower", "Forecast_Upper", "Is_Forecast"]
    assert out["Date"].iloc[-1] == 4.0  # the value, inserted last, wins the shared column
    split = forecast_time_series(df, "when", "Date", perform_split_test=True)
    assert split["Date"].iloc[0] == pd.Timestamp("2024-03-21")


# -- the guard around scikit-learn -----------------------------------------------------------

def test_missing_scikit_learn_fails_through_the_guard_after_the_checks(monkeypatch):
    monkeypatch.setitem(sys.modules, "sklearn.ensemble", None)
    with pytest.raises(ValueError, match="Insufficient data"):
        forecast_time_series(series(np.ones(24)), "when", "level")
    with pytest.raises(ImportError, match="Optional dependency 'sklearn'"):
        forecast_time_series(series(np.ones(30)), "when", "level")


def test_a_guard_that_swallows_the_failure_leaves_the_regressor_unbound(monkeypatch):
    import contextlib

    import tarvello._extras

    @contextlib.contextmanager
    def swallowing():
        try:
            yield
        except ImportError:
            pass

    monkeypatch.setattr(tarvello._extras, "optional_dep", swallowing)
    monkeypatch.setitem(sys.modules, "sklearn.ensemble", None)
    with pytest.raises(UnboundLocalError) as info:
        forecast_time_series(series(np.ones(30)), "when", "level")
    assert str(info.value) == "local variable 'RandomForestRegressor' referenced before assignment"


# -- native tree evaluation ---------------------------------------------------------------------

def test_native_tree_evaluation_equals_scikit_learn_predict():
    from sklearn.ensemble import RandomForestRegressor

    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 8))
    X[:, 3] = np.round(X[:, 3], 1)  # repeated values put test points right on thresholds
    y = np.sin(X[:, 0]) + X[:, 3] ** 2 + rng.normal(scale=0.1, size=400)
    model = RandomForestRegressor(n_estimators=50, max_depth=10, random_state=1, n_jobs=2).fit(X, y)
    thresholds = np.concatenate([e.tree_.threshold[e.tree_.children_left != -1] for e in model.estimators_])
    probe = np.vstack([rng.normal(size=(300, 8)) * 2, X[:100]])
    probe[:50, :] = rng.choice(thresholds, size=(50, 8))
    probe[50:60, :] = np.nextafter(probe[:10], np.inf)
    ours = chronal._predict_forest(model, probe)
    np.testing.assert_allclose(ours, model.predict(probe), rtol=1e-9, atol=0)
