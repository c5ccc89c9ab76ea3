"""Plain-pandas statement of the column type inference rules.

The native module must give exactly what these functions give; the tests and
the benchmark compare the two.  Written for clarity, not speed.
"""
import re
import warnings

import numpy as np
import pandas as pd

MIN_VALUES = 3
SAMPLE_SIZE = 50
THRESHOLD = 0.8
BOOL_VALUES = {"true", "false", "0", "1", "yes", "no"}
NULL_STRINGS = frozenset(
    {"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing", "undefined", "<na>"}
)
YYYYMMDD_RE = re.compile(r"^\d{8}$")
DMY_RE = re.compile(r"^(\d{1,2})[/\-.](\d{1,2})[/\-.]")
UNIX_S_MIN, UNIX_S_MAX = 1_000_000_000, 10_000_000_000
UNIX_MS_MIN, UNIX_MS_MAX = 1_000_000_000_000, 100_000_000_000_000
DATE_TIME_NAME_RE = re.compile("date|time|timestamp|datetime", re.IGNORECASE)
THOUSANDS_RE = re.compile(r"^[+-]?\d{1,3}(,\d{3})+(\.\d+)?$")
NUMERAL_RE = re.compile(r"[+-]?[0-9]+")
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1


def is_string_like(dtype):
    return dtype == object or isinstance(dtype, pd.StringDtype)


def normalize_null_strings(df, col):
    j = df.columns.get_loc(col)
    notna_mask = pd.notna(df[col]).to_numpy()
    if not notna_mask.any():
        return
    lowered = df.iloc[notna_mask, j].astype(str).str.strip().str.lower()
    is_null_str = (lowered.isin(NULL_STRINGS) | (lowered == "")).to_numpy()
    if is_null_str.any():
        rows = np.flatnonzero(notna_mask)[is_null_str]
        df.iloc[rows, j] = pd.NA


def looks_numeric(values):
    texts = values.dropna().astype(str).str.strip()
    converted = pd.to_numeric(texts, errors="coerce")
    return bool(converted.notna().mean() > THRESHOLD)


def holds_codes(column):
    """Integer numerals with a leading zero ("007") or past the int64 range."""
    texts = column.dropna().astype(str).str.strip()
    numerals = texts[texts.str.fullmatch(NUMERAL_RE.pattern)]
    if numerals.str.lstrip("+-").str.match("0[0-9]").any():
        return True
    return any(not INT64_MIN <= int(t) <= INT64_MAX for t in numerals)


def to_numbers(column):
    """to_numeric, then the cells it left missing that are written with
    grouped thousands read again without their commas."""
    full = pd.to_numeric(column, errors="coerce")
    missed = np.flatnonzero(column.notna().to_numpy() & full.isna().to_numpy())
    texts = column.iloc[missed].astype(str).str.strip()
    grouped = texts.str.match(THOUSANDS_RE).to_numpy(dtype=bool)
    if not grouped.any():
        return full
    fixed = column.copy()
    fixed.iloc[missed[grouped]] = texts[grouped].str.replace(",", "").to_numpy(dtype=object)
    return pd.to_numeric(fixed, errors="coerce")


def try_numeric(df, col, sample):
    try:
        coerced = pd.to_numeric(sample, errors="coerce")
        if coerced.notna().sum() / len(sample) < THRESHOLD:
            return False
        if holds_codes(df[col]):
            return False
        full = to_numbers(df[col])
        non_null = full.dropna()
        if len(non_null) > 0 and (non_null == non_null.astype(int)).all():
            df[col] = full.astype("Int64")
        else:
            df[col] = full
        return True
    except Exception:
        return False


def try_boolean(df, col, non_null):
    lowered = non_null.astype(str).str.strip().str.lower()
    if not lowered.isin(BOOL_VALUES).all():
        return False
    mapping = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}
    df[col] = df[col].map(
        lambda x: mapping.get(str(x).strip().lower(), x) if pd.notna(x) else x
    )
    df[col] = df[col].astype("boolean")
    return True


def detect_dayfirst(values):
    texts = values.astype(str).str.strip()
    for val in texts.head(500):
        m = DMY_RE.match(val)
        if not m:
            continue
        first, second = int(m.group(1)), int(m.group(2))
        if first > 12:
            return True
        if second > 12:
            return False
    return False


def is_yyyymmdd_candidate(values):
    texts = values.astype(str).str.strip()
    matches = texts.str.match(YYYYMMDD_RE)
    if matches.sum() < len(values) * THRESHOLD:
        return False
    try:
        nums = pd.to_numeric(texts[matches], errors="coerce").dropna()
        if nums.empty:
            return False
        years = nums // 10000
        months = (nums % 10000) // 100
        days = nums % 100
        valid = years.between(1900, 2100) & months.between(1, 12) & days.between(1, 31)
        return bool(valid.mean() >= THRESHOLD)
    except Exception:
        return False


def _quiet(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (UserWarning, FutureWarning))
        return fn()


def with_missed_dates(column, dates, dayfirst):
    """`dates` (the naive conversion of `column`) with the cells that came out
    NaT although they hold a digit read again one by one, keeping the dates
    whose year lies from 1900 to 2100."""
    missed = np.flatnonzero(column.notna().to_numpy() & dates.isna().to_numpy())
    digit = column.iloc[missed].astype(str).str.contains(r"\d").to_numpy(dtype=bool)
    positions = missed[digit]
    if len(positions) == 0:
        return dates
    again = _quiet(lambda: pd.to_datetime(column.iloc[positions], format="mixed", dayfirst=dayfirst,
                                          utc=True, errors="coerce")).dt.tz_localize(None)
    keep = (again.notna() & again.dt.year.between(1900, 2100)).to_numpy()
    if not keep.any():
        return dates
    out = dates.copy()
    out.iloc[positions[keep]] = again.to_numpy()[keep]
    return out


def try_datetime(df, col, sample):
    if looks_numeric(sample):
        if not is_yyyymmdd_candidate(sample):
            return False
        try:
            converted = pd.to_datetime(df[col], format="%Y%m%d", errors="coerce")
            if converted.notna().sum() / df[col].notna().sum() >= THRESHOLD:
                df[col] = converted
                return True
        except Exception:
            pass
        return False
    try:
        dayfirst = detect_dayfirst(df[col].dropna())
        coerced = _quiet(
            lambda: pd.to_datetime(sample, dayfirst=dayfirst, utc=True, errors="coerce")
        )
        ok = coerced.dropna()
        if len(ok) > 0:
            if ok.dt.year.between(1900, 2100).mean() < THRESHOLD:
                return False
        if coerced.notna().sum() / len(sample) < THRESHOLD:
            return False
        converted = _quiet(
            lambda: pd.to_datetime(df[col], dayfirst=dayfirst, utc=True, errors="coerce")
        )
        df[col] = with_missed_dates(df[col], converted.dt.tz_localize(None), dayfirst)
        return True
    except Exception:
        return False


def try_unix_timestamp(df, col):
    if not DATE_TIME_NAME_RE.search(str(col)):
        return False
    if not pd.api.types.is_numeric_dtype(df[col].dtype):
        return False
    non_null = df[col].dropna()
    if len(non_null) < MIN_VALUES:
        return False
    lo, hi = non_null.min(), non_null.max()
    if lo >= UNIX_S_MIN and hi < UNIX_S_MAX:
        unit = "s"
    elif lo >= UNIX_MS_MIN and hi < UNIX_MS_MAX:
        unit = "ms"
    else:
        return False
    try:
        converted = pd.to_datetime(non_null, unit=unit, errors="coerce")
        if df.index.is_unique:
            df[col] = converted
        else:  # labels cannot align: put the values back by position
            out = np.full(len(df), np.iinfo(np.int64).min).view(converted.dtype)
            out[df[col].notna().to_numpy()] = converted.to_numpy()
            df[col] = out
        return True
    except Exception:
        return False


def infer_dtypes(df):
    for col in df.columns:
        if not is_string_like(df[col].dtype):
            continue
        normalize_null_strings(df, col)
        non_null = df[col].dropna()
        if len(non_null) < MIN_VALUES:
            continue
        sample = non_null.sample(min(len(non_null), SAMPLE_SIZE), random_state=0)
        if try_datetime(df, col, sample):
            continue
        if try_numeric(df, col, sample):
            continue
        try_boolean(df, col, non_null)
    for col in df.columns:
        try_unix_timestamp(df, col)
    return df
