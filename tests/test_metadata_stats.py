"""Statistics records and the column statistics extractor of tarvello.metadata."""
import dataclasses
import inspect
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import castwise_columns  # noqa: E402

from tarvello import metadata
from tarvello.metadata import DatasetStats, FieldMetadata, MetadataExtractor  # noqa: E402


def test_contract(contract):
    contract(metadata, {
        "FieldMetadata": None,
        "DatasetStats": None,
        "_NS_MULT": None,
        "_timestamp_to_ns": "(ts: 'pd.Timestamp') -> 'int'",
        "MetadataExtractor": None,
        "MetadataResult": None,
        "safe_path": None,
        "asdict": None,
        "pd": None,
        "np": None,
    })
    methods = {
        FieldMetadata.from_dict: "(d: 'Dict[str, Any]') -> 'FieldMetadata'",
        DatasetStats.from_dict: "(d: 'Dict[str, Any]', name: 'Optional[str]' = None) -> 'DatasetStats'",
        MetadataExtractor._map_dtype: "(dtype) -> 'str'",
        MetadataExtractor.extract: "(df: 'pd.DataFrame') -> 'List[FieldMetadata]'",
    }
    for fn, text in methods.items():
        assert fn.__module__ == "tarvello.metadata"
        assert str(inspect.signature(fn)) == text
    assert MetadataExtractor.extract.__qualname__ == "MetadataExtractor.extract"
    assert list(metadata._NS_MULT.items()) == [("s", 10**9), ("ms", 10**6), ("us", 1000), ("ns", 1)]
    assert (MetadataExtractor.LARGE_DATASET_THRESHOLD, MetadataExtractor.HIGH_UNIQUE_COUNT_THRESHOLD) == (1000000, 15)


# ---------------------------------------------------------------- records

def test_records_are_dataclasses_with_their_text_form():
    f = FieldMetadata("1", "price", "FLOAT", min_value=0.5)
    d = DatasetStats("3", "sales", 10, [f])
    assert dataclasses.is_dataclass(f) and dataclasses.is_dataclass(d)
    assert repr(f) == ("FieldMetadata(id='1', name='price', data_type='FLOAT', min_value=0.5, "
                       "max_value=None, is_unique=False, units='UNITLESS', distinct_count=-1, "
                       "uniques='', info=None)")
    assert repr(d) == ("DatasetStats(id='3', name='sales', row_count=10, fields=[" + repr(f) +
                       "], last_updated='', info=None)")
    assert dataclasses.asdict(d) == {
        "id": "3", "name": "sales", "row_count": 10,
        "fields": [{"id": "1", "name": "price", "data_type": "FLOAT", "min_value": 0.5,
                    "max_value": None, "is_unique": False, "units": "UNITLESS",
                    "distinct_count": -1, "uniques": "", "info": None}],
        "last_updated": "", "info": None,
    }
    assert f == FieldMetadata("1", "price", "FLOAT", 0.5)
    f.distinct_count = 4  # producers set attributes after construction
    assert f.distinct_count == 4
    with pytest.raises(TypeError):
        FieldMetadata("1", "price")


@pytest.mark.parametrize("stored, expected", [
    ({}, dict(id="0", name="unknown", data_type="STRING", min_value=None, max_value=None,
              is_unique=False, units="UNITLESS", distinct_count=-1, uniques="", info=None)),
    ({"min_value": "", "max_value": 0}, dict(min_value=None, max_value=0)),
    ({"min_value": "3", "max_value": ""}, dict(min_value="3", max_value=None)),
    ({"id": 12, "units": None}, dict(id="12", units=None)),
    ({"id": "7", "is_unique": True, "distinct_count": 5, "uniques": "[a]", "info": {"k": 1},
      "extra": "ignored"}, dict(id="7", is_unique=True, distinct_count=5, uniques="[a]", info={"k": 1})),
])
def test_field_from_dict(stored, expected):
    f = FieldMetadata.from_dict(stored)
    for key, value in expected.items():
        assert getattr(f, key) == value, key
        assert type(getattr(f, key)) is type(value), key


@pytest.mark.parametrize("stored, name, expected", [
    ({}, None, ("dataset", "dataset", 0, "", None)),
    ({"name": "a", "id": ""}, "b", ("b", "b", 0, "", None)),
    ({"name": "a", "id": 0}, None, ("a", "a", 0, "", None)),
    ({"name": "a", "id": None}, "", ("a", "a", 0, "", None)),
    ({"name": "a", "id": 5, "row_count": 9, "last_updated": "t", "info": {"x": 1}, "type": "output"},
     None, ("5", "a", 9, "t", {"x": 1})),
])
def test_dataset_from_dict(stored, name, expected):
    d = DatasetStats.from_dict(stored, name=name)
    assert (d.id, d.name, d.row_count, d.last_updated, d.info) == expected


def test_dataset_from_dict_rebuilds_fields_and_subclasses():
    class Mine(DatasetStats):
        pass

    d = Mine.from_dict({"name": "t", "fields": [{"id": 1, "name": "a"}, {}]})
    assert type(d) is Mine
    assert [(f.id, f.name) for f in d.fields] == [("1", "a"), ("0", "unknown")]
    assert all(type(f) is FieldMetadata for f in d.fields)
    with pytest.raises(AttributeError):
        DatasetStats.from_dict({"fields": [3]})


@pytest.mark.parametrize("ts, expected", [
    (pd.Timestamp("2024-01-01").as_unit("s"), 1704067200000000000),
    (pd.Timestamp("2024-01-01").as_unit("ms"), 1704067200000000000),
    (pd.Timestamp("2024-01-01").as_unit("us"), 1704067200000000000),
    (pd.Timestamp("2024-01-01").as_unit("ns"), 1704067200000000000),
    (pd.Timestamp("2024-01-01T00:00:00.123").as_unit("ms"), 1704067200123000000),
    (pd.Timestamp("2024-01-01T01:00:00", tz="Europe/Paris"), 1704067200000000000),
])
def test_timestamp_to_ns(ts, expected):
    assert metadata._timestamp_to_ns(ts) == expected


# ---------------------------------------------------------------- extractor

def one(values, dtype=None, name="c"):
    df = pd.DataFrame({name: pd.Series(values, dtype=dtype)})
    [field] = MetadataExtractor.extract(df)
    return field


C = [f"c{i}" for i in range(1, 21)]


@pytest.mark.parametrize("values, dtype, word, lo, hi, distinct, unique, uniques", [
    ([3, 1, 2], None, "INTEGER", 1, 3, 3, True, ""),
    ([3, 1, 3], "Int64", "INTEGER", 1, 3, 2, False, ""),
    ([3, None, 5], "Int64", "INTEGER", 3, 5, 2, True, ""),
    ([2**63 + 5, 7], "uint64", "INTEGER", 7, 2**63 + 5, 2, True, ""),
    ([-5, 120, -5], "int8", "INTEGER", -5, 120, 2, False, ""),
    ([1.0, np.nan], None, "FLOAT", 1.0, 1.0, 1, True, ""),
    ([1.5, np.nan, 1.5], None, "FLOAT", 1.5, 1.5, 1, False, ""),
    ([1.0, np.nan, np.nan], None, "FLOAT", 1.0, 1.0, 1, False, ""),
    ([0.0, -0.0, 2.5], None, "FLOAT", 0.0, 2.5, 2, False, ""),
    ([np.nan, np.nan], "float64", "FLOAT", None, None, 0, False, ""),
    ([0.25, 0.5], "float32", "FLOAT", 0.25, 0.5, 2, True, ""),
    ([1.5, None], "Float64", "FLOAT", 1.5, 1.5, 1, True, ""),
    ([True, False, True], None, "BOOLEAN", None, None, 2, False, ""),
    ([True, None], "boolean", "BOOLEAN", None, None, 1, True, ""),
    (["a", "b", "a"], None, "STRING", None, None, 2, False, "['a', 'b']"),
    (["it's", 'say "hi"', "x"], None, "STRING", None, None, 3, True, "[\"it's\", 'say \"hi\"', 'x']"),
    (["a", None, "b", None], None, "STRING", None, None, 2, False, "['a', None, 'b']"),
    (["a", np.nan, None, "a"], object, "STRING", None, None, 1, False, "['a', nan, None]"),
    (["é", "日本", "é"], None, "STRING", None, None, 2, False, "['é', '日本']"),
    # the same bytes at one and two bytes per character are two texts
    (["\x00a", "\u6100", "😀", "😀"], None, "STRING", None, None, 3, False, "['\\x00a', '愀', '😀']"),
    (["a", pd.NA, None, np.nan, pd.NA], object, "STRING", None, None, 1, False, "['a', <NA>, None, nan]"),
    (["a", np.float64("nan"), float("nan")], object, "STRING", None, None, 1, True, "['a', np.float64(nan), nan]"),
    (["a", 3, "b"], object, "STRING", None, None, 3, True, "['a', 3, 'b']"),
    (["b", "a", None], "string", "STRING", None, None, 2, True, "['b', 'a', <NA>]"),
    (["b", "a", "b"], "string[pyarrow]", "STRING", None, None, 2, False, "['b', 'a']"),
    (C[:15], None, "STRING", None, None, 15, True,
     "['c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8', 'c9', 'c10', 'c11', 'c12' ... 'c13', 'c14', 'c15']"),
    (C, None, "STRING", None, None, 20, True,
     "['c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8', 'c9', 'c10', 'c11', 'c12' ... 'c18', 'c19', 'c20']"),
    (C[:14] + [None], None, "STRING", None, None, 14, True, str(C[:14] + [None])),
    (C[:15] + [None] + C[:15], None, "STRING", None, None, 15, False,
     "['c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8', 'c9', 'c10', 'c11', 'c12' ... 'c14', 'c15', None]"),
])
def test_extract_columns(values, dtype, word, lo, hi, distinct, unique, uniques):
    f = one(values, dtype)
    assert (f.data_type, f.min_value, f.max_value, f.distinct_count, f.is_unique, f.uniques) == (
        word, lo, hi, distinct, unique, uniques)
    assert (f.id, f.name, f.units, f.info) == ("1", "c", "UNITLESS", None)
    assert type(f.distinct_count) is int


def test_bounds_are_numpy_scalars_and_dates_are_nanoseconds():
    df = pd.DataFrame({
        "i": pd.Series([4, 2], dtype="int32"),
        "f": [0.5, 9.0],
        "d": pd.Series(pd.to_datetime(["2024-01-03", None]).as_unit("s")),
        "z": pd.Series(pd.to_datetime(["2024-01-01 01:00"])).dt.tz_localize("Europe/Paris").reindex([0, 1]),
    })
    i, f, d, z = MetadataExtractor.extract(df)
    assert type(i.min_value) is np.int32 and (i.min_value, i.max_value) == (2, 4)
    assert type(f.max_value) is np.float64
    assert (d.data_type, d.min_value, d.max_value, d.distinct_count, d.is_unique) == (
        "DATETIME", 1704240000000000000, 1704240000000000000, 1, True)
    assert type(d.min_value) is int
    assert (z.data_type, z.min_value) == ("DATETIME", 1704067200000000000)


def test_extract_retypes_text_and_skips_unnamed_columns():
    df = pd.DataFrame({"Unnamed: 0": [0, 1, 2], "a": ["1", "2", "3"],
                       "b": ["2024-01-01", "2024-01-02", "2024-01-03"], "c": ["x", "y", "x"]})
    fields = MetadataExtractor.extract(df)
    assert [(f.id, f.name, f.data_type) for f in fields] == [
        ("1", "a", "INTEGER"), ("2", "b", "DATETIME"), ("3", "c", "STRING")]
    assert str(df["a"].dtype) == "Int64" and df["b"].dtype.kind == "M"  # the caller's frame changed
    assert fields[1].min_value == 1704067200000000000


def test_frame_without_rows():
    df = pd.DataFrame({"i": pd.Series([], dtype="int64"), "f": pd.Series([], dtype=float),
                       "s": pd.Series([], dtype=object)})
    fields = MetadataExtractor.extract(df)
    assert [(f.distinct_count, f.is_unique, f.min_value, f.max_value) for f in fields] == [
        (0, True, None, None)] * 3
    assert fields[2].uniques == "[]"


def test_non_text_labels_and_unknown_dtype(capsys):
    df = pd.DataFrame({0: pd.to_timedelta([1, 2, 1], "D"), "cat": pd.Categorical(["a", "b", "a"])})
    t, c = MetadataExtractor.extract(df)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[DEBUG] Unknown dtype encountered: timedelta64[ns], defaulting to STRING"
    assert out[1] == "[DEBUG] Unknown dtype encountered: category, defaulting to STRING"
    assert (t.name, t.data_type, t.distinct_count, t.is_unique) == ("0", "STRING", 2, False)
    assert t.uniques == "[Timedelta('1 days 00:00:00'), Timedelta('2 days 00:00:00')]"
    assert (c.name, c.uniques) == ("cat", "['a', 'b']")


@pytest.mark.parametrize("frame, error", [
    (lambda: pd.DataFrame({"a": [[1], [2], [1]]}), TypeError),
    (lambda: pd.DataFrame([[1, 2]], columns=["a", "a"]), AttributeError),
])
def test_extract_raises_after_retyping(frame, error):
    df = frame()
    with pytest.raises(error):
        MetadataExtractor.extract(df)


class Small(MetadataExtractor):
    LARGE_DATASET_THRESHOLD = 3
    HIGH_UNIQUE_COUNT_THRESHOLD = 4

    @staticmethod
    def _map_dtype(dtype):
        return "STRING" if str(dtype) == "float64" else MetadataExtractor._map_dtype(dtype)


def test_subclass_thresholds_and_type_words(capsys):
    df = pd.DataFrame({"i": [5, 1, 5, 2], "s": ["a", "b", "c", "d"], "d": ["p", "q", "r", "p"],
                       "f": [0.5, 0.5, 1.5, 2.5]})
    i, s, d, f = Small.extract(df)
    assert capsys.readouterr().out == "[DEBUG] Large dataset detected (>3 rows), optimizations enabled\n"
    assert (i.distinct_count, i.is_unique, i.min_value, i.max_value) == (-1, False, 1, 5)
    assert (s.distinct_count, s.is_unique, s.uniques) == (4, True, "['a' ... 'b', 'c', 'd']")
    assert (d.distinct_count, d.is_unique, d.uniques) == (3, False, "['p', 'q', 'r']")
    assert (f.data_type, f.min_value, f.distinct_count, f.uniques) == ("STRING", None, 3, "[0.5, 1.5, 2.5]")


@pytest.mark.parametrize("rows, large", [(1_000_000, False), (1_000_001, True)])
def test_large_frame_boundary(capsys, rows, large):
    df = pd.DataFrame({"i": np.arange(rows, dtype=np.int64)})
    [f] = MetadataExtractor.extract(df)
    out = capsys.readouterr().out
    assert out == ("[DEBUG] Large dataset detected (>1000000 rows), optimizations enabled\n" if large else "")
    assert (f.distinct_count, f.is_unique) == ((-1, False) if large else (rows, True))
    assert (f.min_value, f.max_value) == (0, rows - 1)


def reference(df):
    """The statistics pandas gives, column by column."""
    out = []
    for label in df.columns:
        col = df[label]
        n = col.nunique()
        lo, hi = (col.min(), col.max()) if col.dtype.kind in "iufM" else (None, None)
        uniques = col.unique().tolist() if col.dtype.kind == "O" or str(col.dtype) == "string" else None
        out.append((n, col.is_unique or n == len(col), None if pd.isna(lo) else lo,
                    None if pd.isna(hi) else hi, uniques))
    return out


def test_matches_pandas_on_a_mixed_random_frame():
    rng = np.random.default_rng(7)
    n = 5000
    words = np.array(["alpha", "beta", "", "gamma delta", "ünï", "x" * 40], dtype=object)
    text = words[rng.integers(0, len(words), n)]
    text[rng.random(n) < 0.1] = None
    ints = pd.array(rng.integers(-50, 50, n), dtype="Int64")
    ints[rng.random(n) < 0.2] = pd.NA
    floats = rng.normal(size=n).round(1)
    floats[rng.random(n) < 0.1] = np.nan
    dates = pd.Series(pd.to_datetime(rng.integers(0, 10**6, n), unit="s"))
    dates[rng.random(n) < 0.1] = pd.NaT
    df = pd.DataFrame({"t": text, "i": ints, "f": floats, "d": dates,
                       "wide": rng.integers(-10**15, 10**15, n), "id": np.arange(n),
                       "codes": pd.Series([f"k{v}" for v in rng.integers(0, 10**6, n)], dtype="string")})
    fields = MetadataExtractor.extract(df)
    for f, (n_distinct, unique, lo, hi, uniques) in zip(fields, reference(df)):
        assert (f.distinct_count, f.is_unique) == (n_distinct, unique), f.name
        if f.data_type == "DATETIME":
            lo, hi = metadata._timestamp_to_ns(lo), metadata._timestamp_to_ns(hi)
        assert (f.min_value, f.max_value) == (lo, hi), f.name
        if uniques is not None:
            shown = str(uniques[:12])[:-1] + " ... " + str(uniques[-3:])[1:] if n_distinct >= 15 else str(uniques)
            assert f.uniques == shown, f.name


def test_distinct_counts_of_long_columns_match_pandas():
    # Long columns take the table for many values instead of the small hash set.
    rng = np.random.default_rng(11)
    n = 100_000
    floats = rng.normal(size=n)
    floats[::7] = -0.0
    floats[1::7] = 0.0
    floats[2::11] = np.nan
    sparse = rng.integers(-2**62, 2**62, n)
    sparse[::3] = 5
    dates = pd.Series(pd.to_datetime(rng.integers(0, 2**40, n), unit="ms"))
    dates[::13] = pd.NaT
    masked = pd.array(rng.normal(size=n).round(3), dtype="Float64")
    masked[::5] = pd.NA
    df = pd.DataFrame({"f": floats, "s": sparse, "d": dates, "m": masked})
    got = [f.distinct_count for f in MetadataExtractor.extract(df.copy())]
    assert got == [df[c].nunique() for c in df.columns]


# ---------------------------------------------------------------- threads

def _numeric_frame(n=70_000, seed=3):
    # Long enough for the cache-sized hash set and the table for many values.
    rng = np.random.default_rng(seed)
    floats = rng.normal(size=n).round(2)
    floats[::9] = np.nan
    floats[::13] = -0.0
    ints = pd.array(rng.integers(-300, 300, n), dtype="Int64")
    ints[::7] = pd.NA
    dates = pd.Series(pd.to_datetime(rng.integers(0, 2**40, n), unit="ms"))
    dates[::17] = pd.NaT
    words = np.array(["a", "é", "日本", "😀", "\x00a", "\u6100", ""], dtype=object)
    text = words[rng.integers(0, len(words), n)]
    text[::11] = None
    text[5::11] = np.nan
    text[7::11] = pd.NA
    return pd.DataFrame({"f": floats, "i": ints, "d": dates, "t": text,
                         "few": rng.integers(0, 2**14, n) * 2**40,
                         "id": pd.Series([f"k{v}" for v in range(n)], dtype="string[pyarrow]"),
                         "b": pd.array(rng.random(n) < 0.5, dtype="boolean")})


def _frames():
    yield _numeric_frame()
    yield from castwise_columns.frames(120, seed=5)


def test_extract_is_the_same_on_one_and_four_threads(monkeypatch):
    # Text, numbers, dates, NaN and mixed objects in many columns: the fields
    # and the retyped frames agree exactly (repr tells -0.0 from 0.0).
    runs = {}
    for threads in ("1", "4"):
        monkeypatch.setenv("TARVELLO_THREADS", threads)
        runs[threads] = []
        for frame in _frames():
            try:
                outcome = [repr(f) for f in MetadataExtractor.extract(frame)]
            except Exception as exc:  # unhashable cells: the same failure on both
                outcome = repr(exc)
            runs[threads].append((frame, outcome))
    assert len(runs["1"]) == len(runs["4"]) > 1
    assert sum(isinstance(outcome, list) for _, outcome in runs["1"]) > 1
    for (one, fields_one), (four, fields_four) in zip(runs["1"], runs["4"]):
        assert fields_one == fields_four
        pd.testing.assert_frame_equal(one, four, check_exact=True)


def test_long_columns_with_few_or_many_distinct_values_match_pandas():
    # 2**14 distinct values still fit the cache-sized hash set; one more does not.
    n = 70_000
    rng = np.random.default_rng(5)
    df = pd.DataFrame({
        "fits": rng.permutation(np.arange(n) % 2**14) * 3 - 10**12,
        "outgrows": rng.permutation(np.arange(n) % (2**14 + 1)).astype(float) / 8,
        "dates": pd.to_datetime(rng.permutation(np.arange(n) % 100) * 10**9 * 86400),
    })
    got = [f.distinct_count for f in MetadataExtractor.extract(df.copy())]
    assert got == [df[c].nunique() for c in df.columns] == [2**14, 2**14 + 1, 100]


def test_texts_alike_in_their_first_bytes_and_small_integers_match_pandas():
    # Texts that agree in length and first 8 bytes, or in everything but a
    # length past 255, and the same bytes as narrow and as wide text; enough
    # distinct ones for the table sized for every row.  Small integer types
    # are counted by one flag per value.
    rng = np.random.default_rng(13)
    n = 40_000
    stems = ["prefix__" + "x" * k for k in (0, 1, 7, 8, 300)] + ["a" * 300, "a" * 301, "\x00a", "\u6100"]
    cells = [f"{stems[i % len(stems)]}{v:06d}" if i % 3 else stems[i % len(stems)]
             for i, v in enumerate(rng.integers(0, 30_000, n))]
    df = pd.DataFrame({
        "t": pd.Series(cells, dtype=object),
        "arrow": pd.Series(cells, dtype="string[pyarrow]"),
        "i8": rng.integers(-128, 128, n).astype(np.int8),
        "u16": rng.integers(0, 2**16, n).astype(np.uint16),
        "b": rng.random(n) < 0.5,
    })
    fields = MetadataExtractor.extract(df.copy())
    # pandas' own count of object texts stops at a NUL character, so the
    # texts are counted as a set.
    expected = [len(set(cells))] * 2 + [df[c].nunique() for c in ("i8", "u16", "b")]
    assert [f.distinct_count for f in fields] == expected
    unique = list(dict.fromkeys(cells))
    assert fields[0].uniques == fields[1].uniques == str(unique[:12])[:-1] + " ... " + str(unique[-3:])[1:]


def test_columns_with_tables_of_many_megabytes_match_pandas():
    # Enough distinct values for tables taken straight from the system.
    rng = np.random.default_rng(17)
    n = 300_000
    keys = rng.integers(0, n // 2, n)
    df = pd.DataFrame({"f": keys / 7, "t": pd.Series([f"key-{k}" for k in keys], dtype=object),
                       "a": pd.Series([f"k{k}" for k in keys], dtype="string[pyarrow]")})
    fields = MetadataExtractor.extract(df.copy())
    assert [f.distinct_count for f in fields] == [df[c].nunique() for c in df.columns]
    assert fields[1].uniques == fields[2].uniques.replace("'k", "'key-")
