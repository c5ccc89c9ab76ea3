"""JSON and image describers, the statistics result, its list form and report."""
import json
import sys
import types

import numpy as np
import pytest
from PIL import Image

from tarvello import metadata
from tarvello.metadata import DatasetStats, FieldMetadata, MetadataResult


@pytest.fixture
def store():
    cls = getattr(metadata, "Metadata", None)
    if cls is None:
        pytest.skip("the store class is not bound in this build")
    return cls


def fields_of(records):
    return [(f.id, f.name, f.data_type, f.min_value, f.max_value, f.units, f.distinct_count,
             f.is_unique, f.uniques, f.info) for f in records]


FALLBACK = [("1", "position_x", "FLOAT", 0.0, 1.0, "UNITLESS", 1, False, "", None),
            ("2", "position_y", "FLOAT", 0.0, 1.0, "UNITLESS", 1, False, "", None),
            ("3", "color_value", "FLOAT", 0.0, 255.0, "UNITLESS", 256, False, "", None)]


def gradient(w, h, channels=3):
    a = (np.arange(w * h * channels) % 256).astype(np.uint8).reshape(h, w, channels)
    return Image.fromarray(a)


@pytest.mark.parametrize("make, axes, color", [
    (lambda: gradient(640, 480), (640, 480), (0.0, 255.0, 256)),
    (lambda: Image.new("L", (3, 2), 7), (3, 2), (7.0, 7.0, 1)),
    (lambda: Image.fromarray(np.array([[0, 65535]], dtype=np.uint16)), (2, 1), (0.0, 65535.0, 65536)),
    (lambda: Image.fromarray(np.array([[0.0, 0.5]], dtype=np.float32)), (2, 1), (0.0, 0.5, 1)),
])
def test_describe_image(store, tmp_path, make, axes, color):
    path = tmp_path / "img.tiff"
    make().save(path)
    with Image.open(path) as image:
        got = fields_of(store._describe_image(image))
    w, h = axes
    lo, hi, n = color
    assert got == [("1", "position_x", "FLOAT", 0.0, float(w), "UNITLESS", w, False, "", None),
                   ("2", "position_y", "FLOAT", 0.0, float(h), "UNITLESS", h, False, "", None),
                   ("3", "color_value", "FLOAT", lo, hi, "UNITLESS", n, False, "", None)]
    assert all(type(v) is float for row in got for v in row[3:5])


@pytest.mark.parametrize("value", [Image.new("1", (4, 4), 1), object(), "not an image"])
def test_describe_image_fallback(store, value):
    assert fields_of(store._describe_image(image=value)) == FALLBACK


def test_describe_json_structure(store):
    rows = [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}, {"a": 3, "b": "z"}]
    assert fields_of(store._describe_json_structure(rows)) == [
        ("1", "a", "INTEGER", None, None, "UNITLESS", 3, False, "pattern=array_of_objects", None),
        ("2", "b", "STRING", None, None, "UNITLESS", 3, False, "pattern=array_of_objects", None)]
    nested = {"items": [{"k": i, "tags": [1], "meta": {"x": 1}} for i in range(100)]}
    got = store._describe_json_structure(data=nested)
    assert {(f.distinct_count, f.uniques) for f in got} == {
        (100, "pattern=array_of_objects, root_key=items")}
    assert store._describe_json_structure([]) == []
    assert store._describe_json_structure({}) == []


@pytest.mark.parametrize("analysis, layout, count", [
    ({"pattern": "nested_dict", "fields": [{"name": "o", "dtype": "OBJECT"}], "row_count": 2,
      "root_key": None}, "pattern=nested_dict", 2),
    ({"pattern": "p", "fields": [{"name": "o", "dtype": "ARRAY"}], "row_count": 2, "root_key": ""},
     "pattern=p", 2),
    ({"pattern": "p", "fields": [{"name": "o", "dtype": "ARRAY"}], "root_key": 5}, "pattern=p, root_key=5", -1),
])
def test_describe_json_reads_the_analysis(store, monkeypatch, analysis, layout, count):
    # Analyses the library never gives (no row count, odd root keys), from a stand-in module.
    stand_in = types.ModuleType("tarvello.library")
    stand_in.analyse_json = lambda data: analysis
    monkeypatch.setitem(sys.modules, "tarvello.library", stand_in)
    [f] = store._describe_json_structure([1])
    assert (f.name, f.data_type, f.uniques, f.distinct_count) == (
        "o", analysis["fields"][0]["dtype"], layout, count)


# ---------------------------------------------------------------- result and list form

def test_result_is_a_user_dict_with_its_methods(contract):
    from collections import UserDict
    assert MetadataResult.__bases__ == (UserDict,)
    assert [k for k in vars(MetadataResult) if not k.startswith("__") and k != "_abc_impl"] == [
        "format", "to_api_format", "from_datasets", "_to_markdown"]
    import inspect
    assert str(inspect.signature(MetadataResult.format)) == (
        "(self, format_type: 'str' = 'markdown', user_message: 'str' = '', detailed: 'bool' = True) -> 'str'")
    assert str(inspect.signature(MetadataResult.from_datasets)) == "(datasets: 'list') -> 'MetadataResult'"
    assert str(inspect.signature(MetadataResult._to_markdown)) == (
        "(self, user_message: 'str', detailed: 'bool') -> 'str'")


def test_empty_result():
    r = MetadataResult()
    assert (r.to_api_format(), r.format("json"), r.format()) == ([], "{}", "")


@pytest.mark.parametrize("record_id, data_id", [
    (0, "ds"), ("0", "ds"), ("", "ds"), (None, "ds"), (12, "12"), ("12", "12")])
def test_api_data_id(record_id, data_id):
    r = MetadataResult({"ds": DatasetStats(record_id, "other", 4, [])})
    assert r.to_api_format() == [{"data_id": data_id, "name": "ds", "rows": "4", "fields": []}]


@pytest.mark.parametrize("field, entry", [
    (FieldMetadata("1", "t", "STRING", distinct_count=12),
     {"field_min": "0", "field_max": "12", "distinct_count": "12"}),
    (FieldMetadata("1", "t", "STRING"), {"field_min": "0", "field_max": "-1", "distinct_count": "-1"}),
    (FieldMetadata("1", "t", "STRING", distinct_count=0),
     {"field_min": "0", "field_max": "-1", "distinct_count": "-1"}),
    (FieldMetadata(7, "t", "FLOAT", min_value=1.5, max_value=10, distinct_count=3, uniques="[a, b]"),
     {"field_id": 7, "field_min": "1.5", "field_max": "10", "distinct_count": "3", "uniques": "[a, b]"}),
    (FieldMetadata("1", "t", "BOOLEAN", min_value=np.int64(2), max_value=True, distinct_count=np.int64(4)),
     {"field_min": "2", "field_max": "True", "distinct_count": "4"}),
])
def test_api_field_entries(field, entry):
    [ds] = MetadataResult({"ds": DatasetStats("1", "ds", 1, [field])}).to_api_format()
    expected = {"field_id": field.id, "name": "t", "data_type": field.data_type, **entry}
    assert ds["fields"] == [expected]
    assert list(ds["fields"][0]) == list(expected)  # key order


def test_from_datasets_and_json_form():
    r = MetadataResult.from_datasets([
        {"name": "a", "id": "1", "row_count": 2,
         "fields": [{"id": "1", "name": "x", "min_value": np.int64(3)}]},
        {"name": "b", "id": "2"},
        {"name": "a", "id": "9", "row_count": 5},
        {}, {"id": "x"},
    ])
    assert type(r) is MetadataResult
    assert list(r) == ["a", "b", "dataset"]
    assert (r["a"].id, r["a"].row_count, r["dataset"].id) == ("9", 5, "x")
    assert MetadataResult.from_datasets([]) == {}

    r = MetadataResult({"ds": DatasetStats("1", "ds", 2, [
        FieldMetadata("1", "x", "INTEGER", min_value=np.int64(3), max_value=float("nan"))])})
    text = r.format("json")
    assert text == r.format("json", user_message="x", detailed=False)
    assert json.loads(text) == {"ds": {"id": "1", "name": "ds", "row_count": 2, "fields": [
        {"id": "1", "name": "x", "data_type": "INTEGER", "min_value": "3", "max_value": text and
         json.loads(text)["ds"]["fields"][0]["max_value"], "is_unique": False, "units": "UNITLESS",
         "distinct_count": -1, "uniques": "", "info": None}], "last_updated": "", "info": None}}
    assert '"max_value": NaN' in text and text.startswith('{\n  "ds": {\n    "id": "1"')


@pytest.mark.parametrize("kind, message", [("JSON", "Unknown format: JSON"), (None, "Unknown format: None")])
def test_unknown_format(kind, message):
    with pytest.raises(ValueError) as e:
        MetadataResult().format(kind)
    assert str(e.value) == message


# ---------------------------------------------------------------- report

def sales():
    return DatasetStats("3", "sales", 10, [
        FieldMetadata(0, "region", "STRING", distinct_count=4, uniques="[north, south, east, west]"),
        FieldMetadata(1, "amount", "FLOAT", min_value=0.5, max_value=99.0, distinct_count=120)])


def test_report_example():
    r = MetadataResult({"sales": sales()})
    assert r.format() == "\n".join([
        "=== Data (dataId=3 ; sales) ===",
        "| ID | NAME | TYPE | MIN | MAX | DISTINCT_COUNT | UNIQUES_VALUES |",
        "| --- | --- | --- | --- | --- | --- | --- |",
        "0 | region | STRING |  |  | 4 | [north, south, east, west]",
        "1 | amount | FLOAT | 0.5 | 99.0 | 120 |"])
    assert r.format("markdown", "", False) == "\n".join([
        "=== Data (dataId=3 ; sales) ===", "| ID | NAME | TYPE |", "| --- | --- | --- |",
        "| 0 | region | STRING |", "| 1 | amount | FLOAT |"])


def test_report_datasets_hints_and_partitions():
    edf = DatasetStats(None, "eeg", 1, [
        FieldMetadata("7", "comment", "STRING"),
        FieldMetadata("8", "__partition__", "FLOAT", distinct_count=12, units="time"),
    ], info={"extract_with": "Use reader.readSignal(i)"})
    plain = DatasetStats("5", "empty", 0, [FieldMetadata("1", "__partition__", "FLOAT", distinct_count=0, units="")])
    text = MetadataResult({"sales": sales(), "eeg": edf, "empty": plain}).format()
    blocks = text.split("\n\n")
    assert len(blocks) == 3 and not text.endswith("\n")
    assert blocks[1].split("\n") == [
        "=== Data (dataId=None ; eeg ; partitioned: 12 times) ===",
        "Use reader.readSignal(i)",
        "This dataset has 12 partitions indexed by the __partition__ field (represents time). "
        "Use __partition__ on the time channel to animate across partitions.",
        "| ID | NAME | TYPE | MIN | MAX | DISTINCT_COUNT | UNIQUES_VALUES |",
        "| --- | --- | --- | --- | --- | --- | --- |",
        "7 | comment | STRING |  |  |  | ",
        "8 | __partition__ | FLOAT |  |  | 12 | "]
    assert blocks[2].split("\n")[:2] == [
        "=== Data (dataId=5 ; empty ; partitioned: ? partitions) ===",
        "This dataset has ? partitions indexed by the __partition__ field (represents partition). "
        "Use __partition__ on the time channel to animate across partitions."]
    no_fields = MetadataResult({"n": DatasetStats("1", "n", 0, [])}).format()
    assert no_fields.split("\n") == ["=== Data (dataId=1 ; n) ===",
                                     "| ID | NAME | TYPE | MIN | MAX | DISTINCT_COUNT | UNIQUES_VALUES |",
                                     "| --- | --- | --- | --- | --- | --- | --- |"]


@pytest.mark.parametrize("length, shown", [(150, 150), (151, 154)])
def test_report_cuts_long_uniques(length, shown):
    uniques = "[" + "x" * (length - 1)
    text = MetadataResult({"d": DatasetStats("1", "d", 1, [FieldMetadata("1", "s", "STRING", uniques=uniques)])}).format()
    cell = text.split("\n")[-1].split(" | ")[-1]
    assert len(cell) == shown and (shown == 150 or cell.endswith("x...]"))


NAMES = ["price", "Price", "prices", "price_usd", "unit price", "trend"]


def many(n_total):
    fields = [FieldMetadata(str(i), name, "FLOAT") for i, name in enumerate(NAMES)]
    fields += [FieldMetadata(str(i), f"col{i}", "FLOAT") for i in range(len(NAMES), n_total - 1)]
    return MetadataResult({"a": DatasetStats("1", "a", 1, fields),
                           "b": DatasetStats("2", "b", 1, [FieldMetadata("x", "other", "STRING")])})


@pytest.mark.parametrize("total, message, detailed, listed", [
    (101, "Show the Price trend", False, ["price", "Price", "trend"]),
    (101, "", False, None),
    (101, "Show the Price trend", True, None),
    (100, "Show the Price trend", False, None),
])
def test_report_field_selection(total, message, detailed, listed):
    r = many(total)
    lines = r.format("markdown", message, detailed).split("\n")
    rows = [line for line in lines if not line.startswith(("===", "| ID", "| ---")) and line]
    names = [row.split(" | ")[1].strip(" |") for row in rows]
    if listed is None:
        assert len(names) == total
    else:
        assert names == listed
        assert "=== Data (dataId=2 ; b) ===" in lines  # a dataset without matches keeps its header


@pytest.mark.parametrize("info, error", [({"extract_with": 5}, TypeError), ([1], AttributeError)])
def test_report_errors(info, error):
    with pytest.raises(error):
        MetadataResult({"d": DatasetStats("1", "d", 1, [], info=info)}).format()
