"""Day-first and month-first date columns: the dates castwise gives a column
against pandas' own to_datetime (dayfirst as detected, utc, coerced, made
naive, the cells it misses read again one by one), cell for cell, over
generated columns."""
import calendar
import datetime
import pathlib
import re
import sys
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest

from tarvello import castwise as cw

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import castwise_oracle as oracle  # noqa: E402

KINDS = ["object", "string[python]", "string[pyarrow]"]
ARABIC = str.maketrans("0123456789", "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669")


def library(series, dayfirst):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (UserWarning, FutureWarning))
        out = pd.to_datetime(series, dayfirst=dayfirst, utc=True, errors="coerce")
    return oracle.with_missed_dates(series, out.dt.tz_localize(None), dayfirst)


def date_text(y, m, d, dayfirst, sep, time="", pad=True):
    a, b = (d, m) if dayfirst else (m, d)
    a, b = (f"{a:02d}", f"{b:02d}") if pad else (str(a), str(b))
    if sep == " " and 1 <= m <= 12:  # "25 Dec 2020"
        b = calendar.month_abbr[m]
    return f"{a}{sep}{b}{sep}{y:04d}{time}"


def random_digits(rng, run):
    """Digits for a run of the first cell's time: mostly a plausible value."""
    if len(run) in (4, 6):  # hhmm, hhmmss
        return "".join(random_digits(rng, "00") for _ in range(len(run) // 2))
    if len(run) == 2:
        return f"{rng.integers(0, 24 if rng.random() < 0.9 else 62):02d}"
    return str(rng.integers(0, 10 ** len(run))).zfill(len(run))


def column(rng, first, dayfirst, sep, n=400):
    """`first` (which fixes the guessed form), fixed edge cases in the
    column's order and separator, then random cells of every kind."""
    def text(y, m, d, time="", pad=True):
        return date_text(y, m, d, dayfirst, sep, time, pad)

    cells = [first]
    for y in (1900, 2000, 2019, 2020, 2100, 2400):  # Feb 29 in leap and common years
        cells += [text(y, 2, 29), text(y, 2, 28), text(y, 2, 29, " 00:00:00")]
    cells += [text(2020, 4, 31), text(2020, 4, 30), text(2020, 13, 1), text(2020, 1, 32),
              "00" + sep + "01" + sep + "2020", text(2020, 1, 1, pad=False), text(1, 1, 1),
              text(0, 1, 1), text(9999, 12, 31), text(1677, 9, 21), text(1677, 9, 22),
              text(2262, 4, 11), text(2262, 4, 12),
              text(1677, 9, 21, " 00:12:43.145224193"), text(1677, 9, 21, " 00:12:43.145224192"),
              text(1677, 9, 21, " 00:12:43.5"), text(2262, 4, 11, " 23:47:16.854775807"),
              text(2262, 4, 11, " 23:47:16.854775808"),
              None, "", "NaT", "nan", "NAN", "nat", "garbage", "25/12/20", "12/25/20",
              " " + text(2020, 3, 4), text(2020, 3, 4) + " ", "\t" + text(2020, 3, 4, pad=False),
              " 1" + sep + "03" + sep + "2020", " 3" + sep + "11" + sep + "2020",
              text(2020, 3, 4, "  10:30"), text(2020, 3, 4, "\u00a010:30"),
              text(2020, 3, 4).translate(ARABIC), text(2020, 3, 4, "T10:30"),
              text(2020, 3, 4, "t10:30"), text(2020, 3, 4) + "x"]
    lead = first[:len(first) - len(first.lstrip())]
    shape = re.sub(r"^\s*\d+\D\w+\D\d+", "", first)  # what follows the date
    for _ in range(n):
        kind = rng.random()
        if kind < 0.05:
            cells.append(rng.choice([None, "", "NaT", "N/A", "x"]))
            continue
        y = int(rng.integers(1890, 2110)) if rng.random() < 0.95 else int(rng.integers(0, 10000))
        m = int(rng.integers(1, 13)) if rng.random() < 0.95 else int(rng.integers(0, 15))
        d = int(rng.integers(1, 29)) if rng.random() < 0.8 else int(rng.integers(0, 33))
        if kind < 0.6:  # the column's own form, random values (some out of range)
            time = re.sub(r"\d+", lambda g: random_digits(rng, g[0]), shape)
            cells.append(lead + text(y, m, d, time, pad=rng.random() < 0.8))
            continue
        time = ""
        if rng.random() < 0.5:
            hms = [int(rng.integers(0, 26)), int(rng.integers(0, 62)), int(rng.integers(0, 63))]
            parts = int(rng.integers(1, 4))
            time = " " + ":".join(f"{v:02d}" if rng.random() < 0.8 else str(v)
                                  for v in hms[:parts])
            if parts == 3 and rng.random() < 0.5:
                time += "." + "".join(rng.choice(list("0123456789"), int(rng.integers(1, 11))))
        s = date_text(y, m, d, dayfirst if rng.random() < 0.9 else not dayfirst,
                      sep if rng.random() < 0.9 else str(rng.choice(["/", ".", "-"])),
                      time, pad=rng.random() < 0.7)
        if rng.random() < 0.05:
            s = str(rng.choice([" ", "\t", "  "])) + s
        if rng.random() < 0.05:
            s += str(rng.choice([" ", "\n", "Z", "0"]))
        cells.append(s)
    return cells


FORMS = [  # first cell, day first (as castwise detects it), separator
    ("25/12/2020", True, "/"),
    ("12/25/2020", False, "/"),
    ("25.12.2020", True, "."),
    ("12.25.2020", False, "."),
    ("25-12-2020", True, "-"),
    ("1/2/2020", False, "/"),
    ("25/12/2020 10:30", True, "/"),
    ("25.12.2020 10:30:15", True, "."),
    ("12/25/2020 10:30:15.123456", False, "/"),
    ("25/12/2020 00:00:00.000000001", True, "/"),
    ("25/12/2020T10:30", True, "/"),
    ("25/12/2020 103015", True, "/"),
    ("25/12/2020 10h30", True, "/"),
    (" 25/12/2020", True, "/"),
    ("25/12/20", True, "/"),  # two-digit years: pandas reads the column by dateutil
    ("25/12/2020 10:30 PM", True, "/"),
    ("25 Dec 2020", True, " "),
    ("25/12/2020 10:30:15 +0100", True, "/"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("first, dayfirst, sep", FORMS)
def test_dates_equal_pandas_cell_for_cell(kind, first, dayfirst, sep):
    rng = np.random.default_rng(zlib.crc32(f"{first}|{kind}".encode()))
    cells = column(rng, first, dayfirst, sep)
    original = pd.Series(cells, dtype=object)
    if kind != "object":
        original = original.astype(kind)
    df = pd.DataFrame({"c": original.copy()})
    assert cw._detect_dayfirst(original) is dayfirst
    expected = library(original, dayfirst)
    assert cw._try_datetime(df, "c", df["c"].iloc[:1]) is True
    assert df["c"].dtype == "datetime64[ns]"
    got = df["c"].to_numpy().view("i8")
    want = expected.to_numpy().view("i8")
    bad = np.flatnonzero(got != want)
    assert bad.size == 0, [(cells[i], str(df["c"].iloc[i]), str(expected.iloc[i])) for i in bad[:10]]
    assert expected.notna().sum() > 50  # many cells are dates


def test_plain_forms_are_read_without_pandas_parser(monkeypatch):
    # The covered forms must not go through pandas' parser; cells only pandas
    # reads (other scripts' digits, "now") still do, and only they.
    calls = []
    real = pd.to_datetime

    def spy(arg, *args, **kwargs):
        calls.append(list(arg))
        return real(arg, *args, **kwargs)

    monkeypatch.setattr(pd, "to_datetime", spy)
    df = pd.DataFrame({"c": ["25.12.2020", "01.02.2021", None, "31.04.2020"] * 100})
    assert cw._try_datetime(df, "c", df["c"].iloc[:1]) is True
    assert calls == [["31.04.2020"] * 100]  # only the cells the form misses, read again
    assert df["c"].iloc[0] == pd.Timestamp("2020-12-25") and df["c"].isna().sum() == 200
    calls.clear()

    df = pd.DataFrame({"c": ["25.12.2020", "01.02.٢٠٢١", "now", "01.02.2021"] * 20})
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert cw._try_datetime(df, "c", df["c"].iloc[:1]) is True
    assert calls == [["01.02.٢٠٢١", "now"] * 20]
    assert df["c"].iloc[1] == pd.Timestamp("2021-02-01")
    assert before <= df["c"].iloc[2] <= datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def test_infer_dtypes_reads_day_first_columns_natively():
    days = pd.date_range("1999-12-25", periods=400, freq="37h")
    df = pd.DataFrame({
        "dmy": days.strftime("%d.%m.%Y").tolist(),
        "mdy_time": days.strftime("%m/%d/%Y %H:%M").tolist(),
    })
    df.loc[::7, "dmy"] = "N/A"
    df.loc[3, "mdy_time"] = "02/30/2020 10:00"
    expected = {c: library(df[c].where(df[c] != "N/A"), c == "dmy") for c in df}
    cw.infer_dtypes(df)
    for c in df:
        pd.testing.assert_series_equal(df[c], expected[c], check_names=False)
    assert df["mdy_time"].isna().sum() == 1
