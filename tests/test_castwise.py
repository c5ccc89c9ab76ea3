"""Column type inference: the recognisers' rules, the driver, and a
differential run of the native module against the plain-pandas oracle."""
import concurrent.futures
import multiprocessing
import os
import sys
import pathlib

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import castwise_columns  # noqa: E402
import castwise_oracle as oracle  # noqa: E402

from tarvello import castwise as cw  # noqa: E402

TEXT_KINDS = ["object", "string[python]", "string[pyarrow]"]


def text(values, kind="object"):
    s = pd.Series(values, dtype=object)
    return s if kind == "object" else s.astype(kind)


def test_contract(contract):
    frame = "(df: 'pd.DataFrame', col: 'str') -> 'bool'"
    with_sample = "(df: 'pd.DataFrame', col: 'str', sample: 'pd.Series') -> 'bool'"
    values = "(values: 'pd.Series') -> 'bool'"
    contract(cw, {
        "infer_dtypes": "(df: 'pd.DataFrame') -> 'pd.DataFrame'",
        "_detect_dayfirst": values,
        "_is_string_like": "(dtype) -> 'bool'",
        "_normalize_null_strings": "(df: 'pd.DataFrame', col: 'str') -> 'None'",
        "_looks_numeric": values,
        "_try_numeric": with_sample,
        "_try_boolean": "(df: 'pd.DataFrame', col: 'str', non_null: 'pd.Series') -> 'bool'",
        "_is_yyyymmdd_candidate": values,
        "_try_datetime": with_sample,
        "_try_unix_timestamp": frame,
        "_MIN_VALUES": None, "_SAMPLE_SIZE": None, "_THRESHOLD": None, "_BOOL_VALUES": None,
        "_NULL_STRINGS": None, "_YYYYMMDD_RE": None, "_DMY_RE": None, "_UNIX_S_MIN": None,
        "_UNIX_S_MAX": None, "_UNIX_MS_MIN": None, "_UNIX_MS_MAX": None,
        "_DATE_TIME_NAME_RE": None,
    })
    assert (cw._MIN_VALUES, cw._SAMPLE_SIZE, cw._THRESHOLD) == (3, 50, 0.8)
    assert cw._NULL_STRINGS == oracle.NULL_STRINGS and isinstance(cw._NULL_STRINGS, frozenset)
    assert cw._BOOL_VALUES == oracle.BOOL_VALUES and isinstance(cw._BOOL_VALUES, set)
    assert cw._DATE_TIME_NAME_RE.search("RunTime") and not cw._DATE_TIME_NAME_RE.search("epoch")
    assert (cw._UNIX_S_MIN, cw._UNIX_S_MAX) == (10**9, 10**10)
    assert (cw._UNIX_MS_MIN, cw._UNIX_MS_MAX) == (10**12, 10**14)


# ---- null words, numbers, booleans ------------------------------------------

@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_null_words_blanked_in_place(kind):
    df = pd.DataFrame({"c": text(["NaN", " null ", "", "   ", "#N/A", "Missing", "0", "nil",
                                  "\u00a0N/A\u3000", "#VALUE!", "<NA>", None], kind)})
    before = df["c"].dtype
    cw._normalize_null_strings(df, "c")
    assert df["c"].dtype == before
    assert df["c"].isna().tolist() == [True] * 6 + [False, False] + [True] * 4
    assert df["c"].iloc[6:8].tolist() == ["0", "nil"]


def test_null_words_with_repeated_index_labels():
    df = pd.DataFrame({"c": ["n/a", "keep", "x", "null"]}, index=[1, 1, 2, 2])
    cw._normalize_null_strings(df, "c")
    assert df["c"].isna().tolist() == [True, False, False, True]


def test_column_without_null_words_is_not_assigned():
    df = pd.DataFrame({"c": ["a", "b"]})
    values = df["c"].values
    cw._normalize_null_strings(df, "c")
    assert df["c"].values is values
    empty = pd.DataFrame({"c": [None, np.nan]})
    cw._normalize_null_strings(empty, "c")
    assert empty["c"].isna().all()


@pytest.mark.parametrize("dtype, expected", [
    (np.dtype(object), True), (pd.StringDtype("python"), True), (pd.StringDtype("pyarrow"), True),
    (pd.CategoricalDtype(["a"]), False), (np.dtype("int64"), False), (np.dtype("float64"), False),
    (pd.BooleanDtype(), False), (np.dtype("datetime64[ns]"), False),
])
def test_is_string_like(dtype, expected):
    assert cw._is_string_like(dtype) is expected


@pytest.mark.parametrize("values, expected", [
    (["1", " 2 ", "3", "4", "x"], False),  # share exactly 0.8 is not enough here
    (["1", "2", "3", "4"], True),
    (["1,5", "2,5", "3,5"], False),
    ([], False),
    ([None, np.nan], False),
    (["1e5", "-2.5E-3", "+7", ".5", "inf", "-Infinity"], True),
    (["nan", "1_000", "0x10", "1e400", "\u0661\u0662"], False),
])
def test_looks_numeric(values, expected):
    assert cw._looks_numeric(pd.Series(values, dtype=object)) is expected


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("values, sample, dtype, result", [
    (["1", "2", "3", "4", "x"], None, "Int64", [1, 2, 3, 4, None]),
    (["1", "2.0", "3"], None, "Int64", [1, 2, 3]),
    (["1", "2.5", "3"], None, "float", [1.0, 2.5, 3.0]),
    (["1", "2", "x", "y"], None, None, None),  # share 0.5: refused
    (["1", "2", "3", "4", "x", "y", "z"], ["1", "2", "3", "4"], "Int64",
     [1, 2, 3, 4, None, None, None]),  # only the sample is measured
    (["1", "inf", "2", "3", "4"], None, "inf", None),
])
def test_try_numeric(kind, values, sample, dtype, result):
    df = pd.DataFrame({"c": text(values, kind)})
    ref = df.copy()
    s = text(sample if sample is not None else values, kind)
    ok = cw._try_numeric(df, "c", s)
    assert ok is oracle.try_numeric(ref, "c", s)
    pd.testing.assert_frame_equal(df, ref, check_exact=True)
    if dtype is None:
        assert not ok and df["c"].dtype == text([], kind).dtype
    elif dtype == "Int64":
        assert ok and str(df["c"].dtype) == "Int64"
        assert [None if v is pd.NA else v for v in df["c"]] == result
    elif dtype == "float":
        assert ok and df["c"].dtype.kind == "f" and df["c"].tolist() == result


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_try_boolean(kind):
    df = pd.DataFrame({"c": text(["Yes", " no ", "TRUE", "0", None], kind)})
    assert cw._try_boolean(df, "c", df["c"].dropna()) is True
    assert str(df["c"].dtype) == "boolean"
    assert df["c"].tolist() == [True, False, True, False, pd.NA]
    for refused in (["yes", "no", "maybe"], ["1.0", "0.0"]):
        df = pd.DataFrame({"c": text(refused, kind)})
        assert cw._try_boolean(df, "c", df["c"]) is False
        assert df["c"].tolist() == refused


def test_try_boolean_maps_python_objects_by_their_text():
    df = pd.DataFrame({"c": pd.Series([True, "no", 1, 0, np.nan], dtype=object)})
    assert cw._try_boolean(df, "c", df["c"].dropna()) is True
    assert df["c"].tolist() == [True, False, True, False, pd.NA]


# ---- dates ----------------------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    (["05/06/2020", "25/12/2020"], True),
    (["05/06/2020", "12/25/2020"], False),
    (["05/06/2020"], False),
    (["13/14/2020"], True),
    (["2020-12-25"], False),
    (["5.6.2020", "25.6.2020"], True),
    (["25/12"], False),
    ([" \t25/12/2020\u00a0"], True),
    (["12/25/2020", "25/12/2020"], False),
    (["05/06/2020"] * 500 + ["25/12/2020"], False),
    (["05/06/2020"] * 499 + ["25/12/2020"], True),
    (["\u0662\u0665/\u0660\u0661/2020"], True),  # any script's digits, as the pattern reads them
    (["123/01/2020", "1/123/2020"], False),
])
def test_detect_dayfirst(values, expected):
    assert cw._detect_dayfirst(pd.Series(values)) is expected
    assert oracle.detect_dayfirst(pd.Series(values)) is expected


def test_detect_dayfirst_needs_a_series():
    with pytest.raises(AttributeError):
        cw._detect_dayfirst(["25/12/2020"])


@pytest.mark.parametrize("values, expected", [
    (["20200105", "20211231", "19991231"], True),
    (["20200105", "20211231", "19991231", "20200101", "x"], True),
    (["20200105", "20211231", "19991231", "x", "y"], False),
    (["20200105", "20211231", "x"], False),
    (["21001231", "19000101", "20200231"], True),
    (["21010101", "18991231", "20201301", "20200100"], False),
    (["\u0662\u0660\u0662\u0660\u0660\u0661\u0660\u0661"] * 3, False),  # matches, never numeric
])
def test_is_yyyymmdd_candidate(values, expected):
    assert cw._is_yyyymmdd_candidate(pd.Series(values)) is expected


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("values, taken, first", [
    (["20200105", "20211231", "19991231", "20200101", "20200230"], True,
     pd.Timestamp("2020-01-05")),  # 4 of 5 convert; 20200230 becomes NaT
    (["1600000000", "1600000001", "1600000002"], False, None),
    (["3.14", "2.71", "1.41"], False, None),
    (["2020-01-01T10:00:00+02:00"] * 3, True, pd.Timestamp("2020-01-01 08:00:00")),
    (["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04", "nope"], True,
     pd.Timestamp("2020-01-01")),
    (["2020-01-01", "2020-01-02", "2020-01-03", "nope", "nah"], False, None),
    (["1850-01-01", "1850-01-02", "2020-01-03"], False, None),
])
def test_try_datetime(kind, values, taken, first):
    df = pd.DataFrame({"c": text(values, kind)})
    sample = df["c"].dropna()
    assert cw._try_datetime(df, "c", sample) is taken
    if taken:
        assert df["c"].dtype == "datetime64[ns]" and df["c"].iloc[0] == first
    else:
        assert df["c"].tolist() == values


def test_try_datetime_decides_day_first_from_the_whole_column():
    column = ["01/02/2020", "03/04/2020", "05/06/2020", "25/12/2020"]
    df = pd.DataFrame({"c": column})
    sample = df["c"].iloc[:3]  # only ambiguous dates in the sample
    assert cw._try_datetime(df, "c", sample) is True
    assert df["c"].iloc[0] == pd.Timestamp("2020-02-01")


@pytest.mark.parametrize("label, values, unit", [
    ("timestamp", [1600000000, 1650000000, 1700000000], "s"),
    ("TIMESTAMP", [1600000000000, 1650000000000, 1700000000000], "ms"),
    ("created_time", [1000000000, 1000000001, 1000000002], "s"),
    ("Updated", [1000000000, 5000000000, 10000000000], None),  # max 10**10 is not seconds
    ("RUNTIME", [1600000000.5, np.nan, 1600000001, 1600000002], "s"),
    ("value", [1600000000, 1650000000, 1700000000], None),
    ("created_at", [1600000000, 1650000000, 1700000000], None),
    ("date", [1600000000, np.nan, 1700000000], None),  # two values only
    ("date", [1600000000, 1600000000000, 1700000000], None),  # mixed units
])
def test_try_unix_timestamp(label, values, unit):
    df = pd.DataFrame({label: values})
    ref = df.copy()
    assert cw._try_unix_timestamp(df, label) is (unit is not None)
    oracle.try_unix_timestamp(ref, label)
    pd.testing.assert_frame_equal(df, ref, check_exact=True)
    if unit:
        assert df[label].dtype.kind == "M"
        assert df[label].isna().tolist() == pd.isna(pd.Series(values)).tolist()


def test_unix_timestamp_with_repeated_index_labels_keeps_rows():
    df = pd.DataFrame({"event_time": [1600000000, np.nan, 1600000100, 1600000200]},
                      index=[0, 0, 1, 1])
    assert cw._try_unix_timestamp(df, "event_time") is True
    assert df["event_time"].isna().tolist() == [False, True, False, False]
    assert df["event_time"].iloc[2] == pd.Timestamp(1600000100, unit="s")


# ---- the driver -------------------------------------------------------------

@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_infer_dtypes_table(kind):
    df = pd.DataFrame({
        "whole": text(["1", "2", "3", "4", "5", "6", "7", "8", "9", "word"], kind),
        "binary": text(["0", "1"] * 5, kind),
        "answer": text(["yes", "no"] * 5, kind),
        "unsure": text(["yes", "no", "maybe", "N/A", "yes"] * 2, kind),
        "two": text(["a", "b", "n/a", None, ""] * 2, kind)[:5].tolist() + [None] * 5,
        "created_time": text([str(1600000000 + i) for i in range(10)], kind),
        "ymd": text(["20200105", "20211231"] * 5, kind),
        "day": text(["25/12/2020", "01/02/2021"] * 5, kind),
        "count": list(range(10)),
    })
    out = cw.infer_dtypes(df)
    assert out is df
    assert str(df["whole"].dtype) == "Int64" and df["whole"].isna().tolist() == [False] * 9 + [True]
    assert str(df["binary"].dtype) == "Int64"
    assert str(df["answer"].dtype) == "boolean"
    assert not str(df["unsure"].dtype) in ("boolean", "Int64") and df["unsure"].isna().sum() == 2
    assert df["two"].isna().sum() == 8  # only two values left: stays text, nulls blanked
    assert df["created_time"].dtype.kind == "M"
    assert df["created_time"].iloc[0] == pd.Timestamp(1600000000, unit="s")
    assert df["ymd"].dtype == "datetime64[ns]"
    assert df["day"].iloc[1] == pd.Timestamp("2021-02-01")
    assert df["count"].dtype == "int64"


def test_infer_dtypes_samples_fifty_values_deterministically():
    values = [str(i) for i in range(160)] + ["word"] * 40  # 80% numbers overall
    df = pd.DataFrame({"c": values})
    runs = [cw.infer_dtypes(df.copy())["c"].dtype for _ in range(3)]
    ref = oracle.infer_dtypes(df.copy())["c"].dtype
    assert len(set(map(str, runs))) == 1 and str(runs[0]) == str(ref)


@pytest.mark.parametrize("df", [
    pd.DataFrame(),
    pd.DataFrame({"a": []}, dtype=object),
    pd.DataFrame({0: ["1", "2", "3"], 1: ["x", "y", "z"]}),
    pd.DataFrame({("a", "b"): ["1", "2", "3"], ("c", "time"): ["1600000000"] * 3}),
    pd.DataFrame({"a": pd.Series([[1], {"k": 1}, (2,), None, "1"], dtype=object)}),
    pd.DataFrame({"a": pd.Series([1, "2", 3.5, b"4", True], dtype=object)}),
    pd.DataFrame({"a": ["1", "2", "x", "3"]}, index=[5, 5, 5, 6]),
    pd.DataFrame({"a": pd.Categorical(["1", "2", "3"])}),
], ids=["empty", "no-rows", "int-labels", "tuple-labels", "lists-maps", "mixed", "dup-index",
        "categorical"])
def test_awkward_frames_match_the_oracle(df):
    native, ref = df.copy(deep=True), df.copy(deep=True)
    assert cw.infer_dtypes(native) is native
    oracle.infer_dtypes(ref)
    pd.testing.assert_frame_equal(native, ref, check_exact=True)


# ---- present values are kept ------------------------------------------------

def _infer_both(df):
    """infer_dtypes on the frame, checked against the oracle on a copy."""
    ref = df.copy(deep=True)
    cw.infer_dtypes(df)
    oracle.infer_dtypes(ref)
    pd.testing.assert_frame_equal(df, ref, check_exact=True)
    return df


def _cells(series):
    return [None if pd.isna(v) else v for v in series]


NUMS = [74, 5, 310, 12, 88, 19, 7, 41, 3, 9, 60, 2]
PLAIN = [str(v) for v in NUMS]  # enough for the sample to read as numbers, not as dates


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("values, dtype, expected", [
    (PLAIN + ["1,254", "-12,345,678"], "Int64", NUMS + [1254, -12345678]),
    (PLAIN + [" +1,254.15\u00a0", "4,158.75"], "float64", NUMS + [1254.15, 4158.75]),
    (PLAIN + ["1,000,000,000,000,000,000", "0.5"], "float64", NUMS + [1e18, 0.5]),  # past the exact range
    (PLAIN * 3 + ["1,23", "1234,567", "12,34.5", "1,234.", ",123", "x"], "Int64",  # no grouped thousands
     NUMS * 3 + [None] * 6),
])
def test_grouped_thousands_are_read_without_their_commas(kind, values, dtype, expected):
    df = _infer_both(pd.DataFrame({"amount": text(values, kind)}))
    got = df["amount"]
    assert str(got.dtype).lower() == dtype.lower() and _cells(got) == expected


def test_grouped_thousands_in_a_column_of_python_objects():
    values = [74, 5.5, "310", 12, "88", 19, "7", 41, 3, "9", "1,254.15", "4,158"]
    df = _infer_both(pd.DataFrame({"amount": pd.Series(values, dtype=object)}))
    assert df["amount"].tolist() == [74, 5.5, 310, 12, 88, 19, 7, 41, 3, 9, 1254.15, 4158]


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("values", [
    ["01", "011", "0110", "1", "11", "110", "02", "021", "2", "21"],  # occupation codes
    ["00123", "12345", "54321", "99501", "10001"],  # zip codes
    ["12345678901234567890", "12345678901234567891", "22345678901234567892"],  # past int64
    ["-9223372036854775809", "1", "2", "3"],
    ["1", "2", "3", "4", "5", " 007 ", "x"],
    ["+00", "1", "2", "3"],
])
def test_code_numerals_keep_their_text(kind, values):
    df = pd.DataFrame({"code": text(values, kind)})
    before = df["code"].dtype
    _infer_both(df)
    assert df["code"].dtype == before and df["code"].tolist() == values


@pytest.mark.parametrize("values, expected", [
    (["0", "10", "-0", "20"], [0, 10, 0, 20]),
    (["0.5", "00.5", "1", "2"], [0.5, 0.5, 1.0, 2.0]),  # no integer numeral with a leading zero
    (["9223372036854775807", "-9223372036854775808", "0"], [2**63 - 1, -2**63, 0]),
])
def test_numbers_that_are_no_codes_still_convert(values, expected):
    df = _infer_both(pd.DataFrame({"n": values}))
    assert df["n"].dtype != object and df["n"].tolist() == expected


def test_a_code_among_python_objects_keeps_the_column():
    values = [1, 2, 3, "007", "8"]
    df = _infer_both(pd.DataFrame({"code": pd.Series(values, dtype=object)}))
    assert df["code"].tolist() == values


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_dates_the_column_form_misses_are_read_one_by_one(kind):
    days = pd.date_range("1995-01-13", periods=40, freq="97D")  # a date drawn first
    month_first = days.strftime("%m/%d/%Y").tolist() + [
        "1998", "1850", "2001-06-02", "13/45/2001", "Dec 5, 1999", "x"]
    day_first = days.strftime("%d.%m.%Y").tolist() + [
        "2004", "5 March 2021", "2001-06-02", "31.04.2020", "3000", "x"]
    df = _infer_both(pd.DataFrame({"released": text(month_first, kind), "seen": text(day_first, kind)}))
    assert df["released"].iloc[:40].tolist() == list(days) == df["seen"].iloc[:40].tolist()
    t = pd.Timestamp
    assert _cells(df["released"].iloc[40:]) == [t("1998-01-01"), None, t("2001-06-02"), None,
                                                 t("1999-12-05"), None]
    assert _cells(df["seen"].iloc[40:]) == [t("2004-01-01"), t("2021-03-05"), t("2001-06-02"), None,
                                             None, None]


# ---- differential run -------------------------------------------------------

def _same(a, b):
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    for j in range(a.shape[1]):
        x, y = a.iloc[:, j], b.iloc[:, j]
        if x.dtype == object:  # the missing value and the cell types match too
            assert [type(v) for v in x] == [type(v) for v in y], a.columns[j]


def _differential(seed, count):
    done = 0
    for frame in castwise_columns.frames(count, seed=seed):
        native, ref = frame.copy(deep=True), frame.copy(deep=True)
        errors = []
        for fn, target in ((cw.infer_dtypes, native), (oracle.infer_dtypes, ref)):
            try:
                fn(target)
                errors.append(None)
            except Exception as exc:  # the same failure, or none, on both sides
                errors.append(type(exc))
        assert errors[0] == errors[1], (seed, done)
        if errors[0] is None:
            _same(native, ref)
        done += frame.shape[1]
    return done


def test_differential_against_the_oracle():
    chunks = [(seed, 500) for seed in range(20)]  # 10,000 generated columns
    workers = min(len(chunks), os.cpu_count() or 1)
    spawn = multiprocessing.get_context("spawn")  # no fork of a threaded process
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=spawn) as pool:
        counts = list(pool.map(_differential, *zip(*chunks)))
    assert sum(counts) == 10_000


# ---- threads and repeated calls ---------------------------------------------

def _outcome(frame):
    try:
        cw.infer_dtypes(frame)
        return None
    except Exception as exc:
        return repr(exc)


def test_one_and_four_threads_give_the_same_frames(monkeypatch):
    frames = list(castwise_columns.frames(240, seed=9))
    runs = {}
    for threads in ("1", "4"):
        monkeypatch.setenv("TARVELLO_THREADS", threads)
        work = [f.copy(deep=True) for f in frames]
        runs[threads] = (work, [_outcome(f) for f in work])
    assert runs["1"][1] == runs["4"][1]
    for one, four in zip(runs["1"][0], runs["4"][0]):
        _same(one, four)


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_a_column_left_as_text_is_looked_at_again_once_it_changes(kind):
    words = [f"w{i}" for i in range(40)]
    df = pd.DataFrame({"c": text(words, kind), "n": text(["x"] * 40, kind)})
    first = cw.infer_dtypes(df).copy(deep=True)
    pd.testing.assert_frame_equal(cw.infer_dtypes(df), first, check_exact=True)
    if kind == "object":  # the same array, other cells
        df["c"].to_numpy()[:] = np.array([str(i) for i in range(40)], dtype=object)
    else:
        df["c"] = text([str(i) for i in range(40)], kind)
    df.iloc[3, 1] = "n/a"  # a new null word in place
    cw.infer_dtypes(df)
    assert str(df["c"].dtype) == "Int64" and df["c"].tolist() == list(range(40))
    assert df["n"].isna().tolist() == [i == 3 for i in range(40)]


def test_remembered_cells_go_with_their_frame():
    cell = "".join(["ce", "ll"])  # a str object of its own
    df = pd.DataFrame({"c": pd.Series([cell, "a", "b", "c"], dtype=object)})
    before = sys.getrefcount(cell)
    cw.infer_dtypes(df)
    assert sys.getrefcount(cell) > before  # held while the frame lives
    del df
    assert sys.getrefcount(cell) == before - 1  # the frame's own reference is gone too
