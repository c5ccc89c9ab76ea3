"""Deterministic generator of awkward text columns for the differential tests."""
import decimal
import random

import numpy as np
import pandas as pd

UNICODE_DIGITS = ["\u0660", "\u06f0", "\u0966", "\uff10", "\U0001d7ce"]
SPACES = [" ", "\t", "\u00a0", "\u2003", "\u3000", "\x1c", "\u200b", "\n"]
NULL_WORDS = ["none", "NaN", " null ", "N/A", "na", "#N/A", "#na", "#VALUE!", "Missing",
              "undefined", "<NA>", "", "   ", "nil", "-", "n.a."]
LABELS = ["value", "id", "created_time", "Updated", "RUNTIME", "event_date", "timestamp",
          "created_at", "epoch", 0, 7, ("a", "b"), ("when", "time")]


def _digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def _number(rng):
    kind = rng.randrange(12)
    sign = rng.choice(["", "", "-", "+"])
    if kind == 0:
        return sign + _digits(rng, rng.randint(1, 6))
    if kind == 1:
        return f"{sign}{rng.randint(0, 9999)}.{_digits(rng, rng.randint(0, 4))}"
    if kind == 2:
        return f"{sign}{rng.randint(1, 9)}.{_digits(rng, 3)}e{rng.choice(['', '-', '+'])}{rng.randint(0, 330)}"
    if kind == 3:
        return f"{rng.randint(1, 999)},{_digits(rng, 3)}"
    if kind == 4:
        return rng.choice(["inf", "-inf", "+Inf", "Infinity", "-INFINITY", "nan", "NaN", "-nan",
                           "1e400", "1e-400", ".5", "5.", ".", "-", "1e", "1e+", "0x10",
                           "1_000", "12\x00", "1.5\x00", "007", "-0", "-0.0"])
    if kind == 5:
        return "".join(rng.choice(UNICODE_DIGITS) for _ in range(rng.randint(1, 4)))
    if kind == 6:
        return rng.choice(SPACES) + sign + _digits(rng, rng.randint(1, 4)) + rng.choice(SPACES)
    if kind == 7:
        return sign + _digits(rng, rng.randint(14, 22))
    if kind == 8:
        return f"{sign}{_digits(rng, rng.randint(10, 18))}.{_digits(rng, rng.randint(1, 6))}"
    if kind == 9:
        return f"{rng.randint(1, 99)}.0"
    if kind == 10:
        return f"{rng.randint(1, 9)}E{rng.randint(0, 20)}"
    return str(rng.randint(-5, 5))


def _date(rng):
    y = rng.choice([rng.randint(1990, 2030), rng.randint(1800, 1899), rng.randint(2101, 2300)]
                   if rng.random() < 0.15 else [rng.randint(1950, 2050)])
    m, d = rng.randint(1, 13), rng.randint(0, 32)
    kind = rng.randrange(9)
    sep = rng.choice("/-.")
    if kind == 0:
        return f"{y:04d}-{m:02d}-{d:02d}"
    if kind == 1:
        return f"{d:02d}{sep}{m:02d}{sep}{y}"
    if kind == 2:
        return f"{m}{sep}{d}{sep}{y}"
    if kind == 3:
        return f"{y:04d}{m:02d}{d:02d}"
    if kind == 4:
        return f"{y:04d}-{m:02d}-{d:02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:00{rng.choice(['', 'Z', '+02:00', '-05:30'])}"
    if kind == 5:
        return f"{y:04d}-{m:02d}-{d:02d} {rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}"
    if kind == 6:
        return rng.choice(SPACES) + f"{d}/{m}/{y}" + rng.choice(SPACES)
    if kind == 7:
        return f"{d:02d}/{m:02d}"
    return rng.choice(["Jan 5 2020", "5 March 2021", "2020/01/05", "yesterday", "2020-13-45"])


def _epoch(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return str(rng.randint(1_000_000_000, 9_999_999_999))
    if kind == 1:
        return str(rng.randint(1_000_000_000_000, 99_999_999_999_999))
    if kind == 2:
        return str(rng.choice([999_999_999, 1_000_000_000, 10_000_000_000, 100_000_000_000_000]))
    if kind == 3:
        return f"{rng.randint(1_000_000_000, 2_000_000_000)}.{rng.randint(0, 9)}"
    return str(rng.randint(1_600_000_000, 1_700_000_000))


def _boolean(rng):
    return rng.choice(["true", "false", "0", "1", "yes", "no", "TRUE", " yes ", "No", "Yes",
                       "maybe", "1.0", "y", "\u00a0no"])


def _word(rng):
    return rng.choice(["alpha", "beta", "gamma", "x", "ID-0001", "A12", "k\u00e9", "\u212aelvin",
                       "\u0130", "Stra\u00dfe", "\ud83d\ude00"[:1] if False else "\U0001f600"])


def _odd(rng):
    return rng.choice([5, 1, 0, 2.5, 1.0, True, False, None, np.nan, pd.NA, [1, 2], {"a": 1},
                       (1,), decimal.Decimal("3.5"), b"yes", np.int64(7), np.float64(1.5),
                       pd.Timestamp("2020-01-01"), 1600000000])


FAMILIES = [_number, _date, _epoch, _boolean, _word]


def column_values(rng):
    """One column: a main family, some noise, some nulls."""
    n = rng.choice([0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 20, 30, 49, 50, 51, 80])
    main = rng.choice(FAMILIES)
    other = rng.choice(FAMILIES)
    noise = rng.choice([0.0, 0.0, 0.05, 0.2, 0.4])
    nulls = rng.choice([0.0, 0.0, 0.1, 0.3])
    odd = rng.random() < 0.12
    out = []
    for _ in range(n):
        r = rng.random()
        if r < nulls:
            out.append(rng.choice(NULL_WORDS + [None, np.nan]))
        elif odd and r < nulls + 0.15:
            out.append(_odd(rng))
        elif r < nulls + noise:
            out.append(other(rng))
        else:
            out.append(main(rng))
    return out


def frames(count, columns_per_frame=40, seed=0):
    """Yields (frame, description) pairs holding `count` columns in total."""
    rng = random.Random(seed)
    made = 0
    while made < count:
        k = min(columns_per_frame, count - made)
        rows = rng.choice([5, 12, 30, 60])
        data = {}
        for c in range(k):
            vals = column_values(rng)
            vals = (vals * (rows // max(len(vals), 1) + 1))[:rows] if vals else [None] * rows
            label = rng.choice(LABELS)
            label = f"{label}_{c}" if isinstance(label, str) else (label, c) if isinstance(label, tuple) else c + 1000 * label
            all_text = all(isinstance(v, str) or v is None or v is pd.NA or (isinstance(v, float) and v != v) for v in vals)
            kind = rng.choice(["object", "object", "string[pyarrow]", "string[python]"]) if all_text else "object"
            series = pd.Series(vals, dtype=object)
            if kind != "object":
                series = series.astype(kind)
            data[label] = series
        index = None
        if rng.random() < 0.2:
            index = [rng.randrange(3) for _ in range(rows)]
        df = pd.DataFrame(data)
        if index is not None:
            df.index = index
        made += k
        yield df
