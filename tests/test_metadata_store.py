"""The workspace statistics store: file layout, identifiers, reads, the
maintenance operations, and its behaviour with concurrent and failing writers."""

import datetime
import errno
import inspect
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest
from PIL import Image

import tarvello.metadata as M

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{6})?"


@pytest.fixture
def ws(tmp_path):
    return tmp_path / "ws"


@pytest.fixture
def store(ws):
    return M.Metadata(ws)


def field(id, name, data_type="INTEGER", **kw):
    f = M.FieldMetadata(id=id, name=name, data_type=data_type)
    for k, v in kw.items():
        setattr(f, k, v)
    return f


def doc(store):
    return json.loads(store.cache_path.read_text(encoding="utf-8"))


def seed(store, datasets, last_run=""):
    store.cache_path.parent.mkdir(parents=True, exist_ok=True)
    store.cache_path.write_text(
        json.dumps({"datasets": datasets, "last_pipeline_run": last_run}, indent=2), encoding="utf-8"
    )


def entry(id, fields=(), **extra):
    return {"id": id, "type": "input", "row_count": 1, "fields": list(fields), "last_updated": "", **extra}


# --- interface -------------------------------------------------------------


def test_contract(contract):
    contract(
        M,
        {
            "Metadata": None,
            "_describe_edf": "(edf_path: 'Union[str, Path]') -> 'Tuple[List[FieldMetadata], Dict[str, Any]]'",
            "_read_tabular": "(file_path: 'str', nrows: 'Optional[int]' = 50000) -> 'Optional[pd.DataFrame]'",
            "compute_file_stats": "(file_paths: 'Union[str, List[str]]') -> 'Optional[Dict[str, Any]]'",
        },
    )


@pytest.mark.parametrize(
    "name, sig",
    [
        ("__init__", "(self, workspace_path: 'Path')"),
        ("update_stats", "(self, name: 'str', df: 'Any', dataset_id: 'Optional[str]' = None, "
                         "dataset_type: 'str' = 'input') -> 'None'"),
        ("store_stats", "(self, name: 'str', fields: 'List[FieldMetadata]', row_count: 'int', "
                        "dataset_id: 'Optional[str]' = None, dataset_type: 'str' = 'input') -> 'None'"),
        ("write_raw_cache", "(self, json_string: 'str') -> 'None'"),
        ("read_from_cache", "(self, dataset_ids: 'Optional[List[str]]' = None) -> 'MetadataResult'"),
        ("clear", "(self) -> 'None'"),
        ("get", "(self, name: 'str') -> 'Optional[DatasetStats]'"),
        ("__contains__", "(self, name: 'str') -> 'bool'"),
        ("__len__", "(self) -> 'int'"),
        ("remove_datasets", "(self, names: 'List[str]') -> 'int'"),
        ("add_partition_field", "(self, dataset_name: 'str', n_partitions: 'int', "
                                "partition_label: 'str' = 'partition') -> 'None'"),
        ("merge_datasets", "(self, entries: 'Dict[str, Dict[str, Any]]') -> 'int'"),
        ("_describe_dicom", "(dicom_path: 'Union[str, Path]') -> 'List[FieldMetadata]'"),
        ("_describe_mhd", "(mhd_path: 'str') -> 'List[FieldMetadata]'"),
    ],
)
def test_method_signatures(name, sig):
    fn = getattr(M.Metadata, name)
    assert fn.__module__ == "tarvello.metadata"
    assert fn.__qualname__ == f"Metadata.{name}"
    assert str(inspect.signature(fn)) == sig


def test_constructor_touches_nothing_and_needs_a_path(tmp_path):
    s = M.Metadata(tmp_path / "w")
    assert s.cache_path == tmp_path / "w" / "pipeline" / "cache" / "catalogue_stats.json"
    assert not (tmp_path / "w").exists()
    with pytest.raises(TypeError):
        M.Metadata(str(tmp_path))


# --- file layout -------------------------------------------------------------


def test_store_stats_exact_layout_and_round_trip(store, capsys):
    before = datetime.datetime.now()
    fields = [
        field("1", "größe", "FLOAT", min_value=np.int64(42), max_value=float("nan"), units="mm",
              distinct_count=3, info={"k": [1, 2.5, None]}),
        field("2", "flag", "BOOLEAN", info={}),
    ]
    store.store_stats("naïve 😀", fields, 5, dataset_id="9", dataset_type="output")
    after = datetime.datetime.now()
    assert capsys.readouterr().out == ""  # no file yet: created silently

    raw = store.cache_path.read_bytes()
    assert raw.isascii() and not raw.endswith(b"\n")
    text = raw.decode()
    stamps = re.findall(rf'"({STAMP})"', text)
    assert len(stamps) == 2
    for s in stamps:
        assert before <= datetime.datetime.fromisoformat(s) <= after
    assert datetime.datetime.fromisoformat(stamps[0]) <= datetime.datetime.fromisoformat(stamps[1])
    expected = textwrap.dedent(
        """\
        {
          "datasets": {
            "na\\u00efve \\ud83d\\ude00": {
              "id": "9",
              "type": "output",
              "row_count": 5,
              "fields": [
                {
                  "id": "1",
                  "name": "gr\\u00f6\\u00dfe",
                  "data_type": "FLOAT",
                  "min_value": "42",
                  "max_value": NaN,
                  "is_unique": false,
                  "units": "mm",
                  "distinct_count": 3,
                  "uniques": "",
                  "info": {
                    "k": [
                      1,
                      2.5,
                      null
                    ]
                  }
                },
                {
                  "id": "2",
                  "name": "flag",
                  "data_type": "BOOLEAN",
                  "min_value": null,
                  "max_value": null,
                  "is_unique": false,
                  "units": "UNITLESS",
                  "distinct_count": -1,
                  "uniques": ""
                }
              ],
              "last_updated": "S0"
            }
          },
          "last_pipeline_run": "S1"
        }"""
    )
    assert text.replace(stamps[0], "S0", 1).replace(stamps[1], "S1", 1) == expected

    back = store.read_from_cache()["naïve 😀"]
    assert (back.id, back.name, back.row_count, back.last_updated) == ("9", "naïve 😀", 5, stamps[0])
    f1, f2 = back.fields
    assert (f1.name, f1.min_value, f1.units, f1.info) == ("größe", "42", "mm", {"k": [1, 2.5, None]})
    assert math.isnan(f1.max_value)
    assert (f2.units, f2.info) == ("UNITLESS", None)


def test_generator_seed_is_read_as_empty_and_gets_its_first_entry(store, capsys):
    seed(store, {})
    assert len(store.read_from_cache()) == 0 and not store
    store.store_stats("a", [], 0)
    d = doc(store)
    assert list(d) == ["datasets", "last_pipeline_run"]
    assert list(d["datasets"]) == ["a"] and re.fullmatch(STAMP, d["last_pipeline_run"])
    assert d["datasets"]["a"] == {"id": None, "type": "input", "row_count": 0, "fields": [],
                                  "last_updated": d["datasets"]["a"]["last_updated"]}
    assert capsys.readouterr().out == ""


def test_foreign_top_level_keys_survive_and_missing_keys_are_appended(store):
    store.cache_path.parent.mkdir(parents=True)
    store.cache_path.write_text('{"version": 3}')
    store.store_stats("a", [], 1)
    assert list(doc(store)) == ["version", "datasets", "last_pipeline_run"]


# --- names and identifiers ---------------------------------------------------


def test_replacing_keeps_position_and_drops_what_others_added(store):
    for n in ("a", "b", "c"):
        store.store_stats(n, [field("1", "x")], 1, dataset_id=n)
    store.add_partition_field("b", 3)
    assert doc(store)["datasets"]["b"]["fields"][-1]["name"] == "__partition__"
    store.store_stats("b", [field("1", "y")], 2, dataset_id="b")
    d = doc(store)["datasets"]
    assert list(d) == ["a", "b", "c"]
    assert [f["name"] for f in d["b"]["fields"]] == ["y"] and d["b"]["row_count"] == 2


@pytest.mark.parametrize(
    "stores, left",
    [
        # another name under a stored identifier replaces it
        ([("A", "1"), ("B", "1")], ["B"]),
        ([("A", "1"), ("B", "1"), ("A", "1")], ["A"]),
        # partitions of one output stored under one identifier: only the last stays
        ([("p1", "5"), ("p2", "5"), ("p3", "5")], ["p3"]),
        # no identifier removes nothing
        ([("A", None), ("B", None), ("C", "2")], ["A", "B", "C"]),
        ([("A", "1"), ("B", "2")], ["A", "B"]),
    ],
)
def test_one_entry_per_identifier(store, stores, left):
    for name, ident in stores:
        store.store_stats(name, [], 1, dataset_id=ident)
    assert list(doc(store)["datasets"]) == left


def test_identifier_equality_is_of_the_stored_value(store):
    seed(store, {"num": entry(7), "noid": {"fields": []}})
    store.store_stats("new", [], 1, dataset_id="7")
    assert list(doc(store)["datasets"]) == ["num", "noid", "new"]


@pytest.mark.parametrize(
    "ids, expected",
    [
        (None, ["num", "text", "null", "empty", "zero", "missing"]),
        ("7", ["num"]),
        (["7"], ["num"]),
        ([7], []),
        ([], []),
        (["0"], ["null", "empty", "zero", "missing"]),
        (("x", "7"), ["num", "text"]),
    ],
)
def test_read_from_cache_filters(store, ids, expected):
    seed(store, {"num": entry(7), "text": entry("x"), "null": entry(None), "empty": entry(""),
                 "zero": entry(0), "missing": {"fields": []}})
    assert list(store.read_from_cache(ids)) == expected


def test_entries_are_named_by_their_key(store):
    seed(store, {"key": entry("", name="inner")})
    rec = store.read_from_cache()["key"]
    assert (rec.name, rec.id) == ("key", "key")


# --- update_stats ------------------------------------------------------------


@pytest.mark.parametrize(
    "value, rows",
    [
        ([{"a": 1}, {"a": 2}, {"a": 3}], 3),
        ({"a": [1], "b": [2]}, 2),
        (Image.new("RGB", (4, 3)), 1),
        (pd.DataFrame({"n": ["1", "2"], "s": ["x", "y"]}), 2),
    ],
)
def test_update_stats_row_counts(store, value, rows):
    store.update_stats("d", value, dataset_id="3", dataset_type="output")
    e = doc(store)["datasets"]["d"]
    assert (e["row_count"], e["id"], e["type"]) == (rows, "3", "output")
    assert e["fields"]


def test_update_stats_retypes_the_callers_frame(store):
    df = pd.DataFrame({"n": ["1", "2", "3"]})
    store.update_stats("d", df)
    assert str(df["n"].dtype) == "Int64"
    assert doc(store)["datasets"]["d"]["fields"][0]["data_type"] == "INTEGER"


@pytest.mark.parametrize("value", [pd.Series([1, 2]), "text", 3, None, np.arange(3)])
def test_update_stats_ignores_other_values(store, value):
    store.store_stats("keep", [], 1)
    before = store.cache_path.read_bytes()
    store.update_stats("d", value)
    assert store.cache_path.read_bytes() == before


# --- failures ----------------------------------------------------------------


def test_missing_file_reads_empty_with_a_warning(store, capsys):
    assert dict(store.read_from_cache()) == {}
    assert capsys.readouterr().out == "[WARNING] Cache file does not exist, returning empty result\n"


@pytest.mark.parametrize(
    "content",
    ['{"datasets": ', '{"datasets": {"a": 5}}', '[1, 2]',
     '{"datasets": {"a": {"fields": [3]}}}', b"\xff\xfe{}"],
)
def test_unreadable_content_reads_empty_with_an_error(store, capsys, content):
    store.cache_path.parent.mkdir(parents=True)
    (store.cache_path.write_bytes if isinstance(content, bytes) else store.cache_path.write_text)(content)
    assert dict(store.read_from_cache()) == {}
    assert capsys.readouterr().out.startswith("[ERROR] ERROR reading catalogue_stats.json: ")


def test_corrupt_file_is_moved_aside_before_the_new_write(store, capsys):
    store.write_raw_cache('{"datasets": {"a": {"id": "1", "fields": []}}, oops')
    store.store_stats("b", [], 2, dataset_id="2")
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[WARNING] Warning: could not read existing cache: Expecting")
    assert out[1].startswith("[WARNING] Unreadable statistics file kept as ")
    kept = [p for p in store.cache_path.parent.iterdir() if p.name.startswith("catalogue_stats.json.corrupt-")]
    assert len(kept) == 1 and str(kept[0]) in out[1]
    assert kept[0].read_text() == '{"datasets": {"a": {"id": "1", "fields": []}}, oops'
    assert list(doc(store)["datasets"]) == ["b"]

    # a second corrupt file never takes the name of the first
    store.write_raw_cache("again not json")
    store.merge_datasets({"c": {"fields": []}})
    kept = sorted(p.read_text() for p in store.cache_path.parent.iterdir() if ".corrupt-" in p.name)
    assert kept == ["again not json", '{"datasets": {"a": {"id": "1", "fields": []}}, oops']
    assert list(doc(store)["datasets"]) == ["c"]


def test_top_level_that_is_not_an_object_is_left_alone(store, capsys):
    store.write_raw_cache("[1, 2]")
    with pytest.raises(TypeError):
        store.store_stats("a", [], 1)
    assert store.cache_path.read_text() == "[1, 2]"
    assert capsys.readouterr().out == ""


def test_failed_write_is_reported_and_raised(store, capsys):
    store.cache_path.mkdir(parents=True)  # the file's place is taken by a folder
    with pytest.raises(IsADirectoryError):
        store.update_stats("d", pd.DataFrame({"a": [1]}))
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[WARNING] Warning: could not read existing cache: ")
    assert out[1].startswith("[ERROR] ERROR writing stats for 'd': [Errno 21]")
    assert store.cache_path.is_dir() and not list(store.cache_path.iterdir())


def test_fields_must_be_records(store):
    with pytest.raises(AttributeError):
        store.store_stats("a", [{"id": "1"}], 1)
    assert not store.cache_path.exists()


def test_write_raw_cache_is_byte_exact(store):
    text = '{"datasets": {"é": {"fields": []}}, "last_pipeline_run": ""}'
    store.write_raw_cache(text)
    assert store.cache_path.read_bytes() == text.encode("utf-8")
    assert list(store.read_from_cache()) == ["é"]
    with pytest.raises(TypeError):
        store.write_raw_cache(b"{}")
    assert store.cache_path.read_bytes() == text.encode("utf-8")


def test_rewrites_keep_permissions_and_leave_no_temporary_files(store):
    store.store_stats("a", [], 1)
    os.chmod(store.cache_path, 0o640)
    store.store_stats("b", [], 1)
    store.merge_datasets({"c": {"fields": []}})
    store.remove_datasets(["a"])
    assert store.cache_path.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in store.cache_path.parent.iterdir()) == [
        "catalogue_stats.json", "catalogue_stats.json.lock"]


# --- maintenance -------------------------------------------------------------


def test_clear(store, capsys):
    store.clear()
    assert capsys.readouterr().out == "[DEBUG] Cache file does not exist, nothing to clear\n"
    store.store_stats("a", [], 1)
    store.clear()
    assert capsys.readouterr().out == ""
    assert not store.cache_path.exists() and store.cache_path.parent.is_dir()


def test_lookups_agree_with_the_reader(store, capsys):
    assert not store and len(store) == 0 and "a" not in store and store.get("a") is None
    assert capsys.readouterr().out.count("[WARNING] Cache file does not exist") == 4
    store.store_stats("a", [field("1", "x")], 4, dataset_id="1")
    store.merge_datasets({"b": {"fields": [], "row_count": 2}})
    for s in (store, M.Metadata(store.cache_path.parents[2])):
        assert bool(s) and len(s) == 2 and "a" in s and "zz" not in s
        assert s.get("a") == s.read_from_cache()["a"]
    store.remove_datasets(["a", "b"])
    assert len(store) == 0 and not store


@pytest.mark.parametrize(
    "names, removed, left",
    [(["a", "zz"], 1, ["b"]), (["a", "a", "b"], 2, []), (["zz"], 0, ["a", "b"]), ([], 0, ["a", "b"])],
)
def test_remove_datasets(store, names, removed, left):
    seed(store, {"a": entry("1"), "b": entry("2")}, last_run="then")
    before = store.cache_path.read_bytes()
    assert store.remove_datasets(names) == removed
    assert list(doc(store)["datasets"]) == left and doc(store)["last_pipeline_run"] == "then"
    if not removed:
        assert store.cache_path.read_bytes() == before


@pytest.mark.parametrize("content", [None, "not json", '{"datasets": []}'])
def test_remove_datasets_failures_give_zero(store, content):
    if content is not None:
        store.write_raw_cache(content)
    assert store.remove_datasets(["a"]) == 0
    if content is not None:
        assert store.cache_path.read_text() == content


@pytest.mark.parametrize(
    "ids, n, label, expected",
    [
        (["1", "2", "3", "4"], 12, "time", {"id": "5", "max_value": 11.0, "distinct_count": 12, "units": "time"}),
        ([3, "10", None], 1, "partition", None),  # None does not read as an integer
        (["2", "10"], 1, "partition", {"id": "11", "max_value": 0.0, "distinct_count": 1, "units": "partition"}),
        ([], 4, "partition", {"id": "1", "max_value": 3.0, "distinct_count": 4, "units": "partition"}),
        (["1", "x"], 2, "partition", None),
        (["1.5"], 2, "partition", None),
    ],
)
def test_add_partition_field(store, ids, n, label, expected):
    seed(store, {"d": entry("1", [{"id": i, "name": f"f{k}"} for k, i in enumerate(ids)])})
    before = store.cache_path.read_bytes()
    assert store.add_partition_field("d", n, partition_label=label) is None
    if expected is None:
        assert store.cache_path.read_bytes() == before
        return
    last = doc(store)["datasets"]["d"]["fields"][-1]
    assert last == {"id": expected["id"], "name": "__partition__", "data_type": "FLOAT", "min_value": 0.0,
                    "max_value": expected["max_value"], "distinct_count": expected["distinct_count"],
                    "units": expected["units"]}
    rec = store.get("d").fields[-1]
    assert (rec.is_unique, rec.uniques, rec.units) == (False, "", expected["units"])
    # a second call changes nothing, whatever its count or label
    after = store.cache_path.read_bytes()
    store.add_partition_field("d", 99, "other")
    assert store.cache_path.read_bytes() == after


def test_add_partition_field_creates_the_field_list_and_ignores_unknown_names(store):
    seed(store, {"d": {"id": "1"}, "é": {"id": "2", "fields": []}})
    store.add_partition_field("zz", 2)
    store.add_partition_field("d", 2)
    store.add_partition_field("é", 2)
    assert doc(store)["datasets"]["d"]["fields"][0]["id"] == "1"
    assert '"é"' in store.cache_path.read_text(encoding="utf-8")
    M.Metadata(store.cache_path.parents[3] / "nowhere").add_partition_field("d", 2)


def test_merge_datasets(store, tmp_path):
    assert store.merge_datasets({}) == 0 and not store.cache_path.parent.exists()
    assert store.merge_datasets({"x": {"row_count": 1}}) == 0
    assert store.cache_path.parent.is_dir() and not store.cache_path.exists()

    assert store.merge_datasets({"a": {"fields": [], "row_count": 1, "extra": True}}) == 1
    assert doc(store) == {"datasets": {"a": {"fields": [], "row_count": 1, "extra": True}},
                          "last_pipeline_run": ""}
    store.store_stats("b", [], 1, dataset_id="b")
    stamp = doc(store)["last_pipeline_run"]
    assert store.merge_datasets({"a": {"fields": [{"name": "ç"}]}, "c": {"fields": []}, "skip": {}}) == 2
    d = doc(store)
    assert list(d["datasets"]) == ["a", "b", "c"] and d["datasets"]["a"] == {"fields": [{"name": "ç"}]}
    assert d["last_pipeline_run"] == stamp
    assert '"ç"' in store.cache_path.read_text(encoding="utf-8")
    with pytest.raises(TypeError):
        store.merge_datasets({"n": None})


def test_merge_never_stores_the_patient_name(store):
    given = {"rec": {"fields": [], "info": {"file_type": "EDF+C", "patient_info": "Jane_Roe"}}}
    assert store.merge_datasets(given) == 1
    assert "Jane_Roe" not in store.cache_path.read_text()
    assert doc(store)["datasets"]["rec"]["info"] == {"file_type": "EDF+C"}
    assert given["rec"]["info"]["patient_info"] == "Jane_Roe"  # the caller's map is untouched


# --- concurrent and interrupted writers --------------------------------------

CHILD = textwrap.dedent(
    """
    import sys, time, pathlib
    import tarvello.metadata as M
    ws, tag, n, start = pathlib.Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    store = M.Metadata(ws)
    fields = [M.FieldMetadata(id=str(i), name=f"c{i}", data_type="FLOAT") for i in range(int(sys.argv[5]))]
    while time.time() < start:
        time.sleep(0.001)
    for k in range(n):
        store.store_stats(f"{tag}-{k}", fields, k, dataset_id=f"{tag}-{k}")
    """
)


def spawn(ws, tag, n, start, width=3):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(ws), tag, str(n), str(start), str(width)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def test_concurrent_processes_keep_every_update(store, ws):
    start = time.time() + 1.0
    procs = [spawn(ws, tag, 25, start) for tag in "abcd"]
    for p in procs:
        assert p.wait(timeout=60) == 0, p.stderr.read().decode()
    names = set(doc(store)["datasets"])
    assert names == {f"{t}-{k}" for t in "abcd" for k in range(25)}


def test_threads_with_their_own_stores_keep_every_update(store, ws):
    import threading

    def work(tag):
        own = M.Metadata(ws)
        for k in range(15):
            own.update_stats(f"{tag}-{k}", pd.DataFrame({"v": [k, k + 1]}), dataset_id=f"{tag}-{k}")

    threads = [threading.Thread(target=work, args=(t,)) for t in "wxyz"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert set(doc(store)["datasets"]) == {f"{t}-{k}" for t in "wxyz" for k in range(15)}


KILLED = textwrap.dedent(
    """
    import sys, pathlib
    import tarvello.metadata as M
    store = M.Metadata(pathlib.Path(sys.argv[1]))
    fields = [M.FieldMetadata(id=str(i), name=f"column {i}", data_type="FLOAT") for i in range(20000)]
    k = 1
    while True:
        store.store_stats("big", fields, k, dataset_id="big")
        k += 1
    """
)


def test_writer_killed_mid_write_leaves_a_readable_file(store, ws):
    store.store_stats("base", [field("1", "x")], 1, dataset_id="base")
    rng = np.random.default_rng(0)
    for _ in range(5):
        p = subprocess.Popen([sys.executable, "-c", KILLED, str(ws)], stdout=subprocess.DEVNULL)
        deadline = time.time() + 30
        # wait for the writer to be in its loop (every read sees a whole file)
        while doc(store)["datasets"].get("big", {}).get("row_count", 0) < 2 and time.time() < deadline:
            time.sleep(0.005)
        time.sleep(float(rng.uniform(0, 0.05)))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=10)
        d = doc(store)
        assert list(d["datasets"]) == ["base", "big"]
        assert len(d["datasets"]["big"]["fields"]) == 20000
    # the lock of a killed writer went with its process
    store.store_stats("after", [], 1)
    assert list(doc(store)["datasets"]) == ["base", "big", "after"]


@pytest.mark.parametrize("taken_by", ["directory", "link"])
def test_rewrite_replaces_the_name_or_fails_naming_it(store, tmp_path, taken_by):
    store.cache_path.parent.mkdir(parents=True)
    if taken_by == "directory":
        store.cache_path.mkdir()
        with pytest.raises(IsADirectoryError) as raised:
            store.write_raw_cache("{}")
        assert raised.value.errno == 21 and raised.value.filename == str(store.cache_path)
        assert store.cache_path.is_dir() and not list(store.cache_path.iterdir())
    else:
        elsewhere = tmp_path / "elsewhere.json"
        elsewhere.write_text("keep")
        store.cache_path.symlink_to(elsewhere)
        with pytest.raises(OSError) as raised:
            store.write_raw_cache("{}")
        # A link is never written through: the file it names stays as it was.
        assert raised.value.errno == errno.ELOOP and raised.value.filename == str(store.cache_path)
        assert elsewhere.read_text() == "keep" and store.cache_path.is_symlink()
    # No temporary file is left anywhere.
    assert {p.name for p in tmp_path.rglob("*")} <= {
        "ws", "pipeline", "cache", "catalogue_stats.json", "catalogue_stats.json.lock", "elsewhere.json"}


OUTSIDE = '{"datasets": {"theirs": {"id": "1", "fields": []}}, "last_pipeline_run": ""}'


def plant_link(ws, tmp_path, at):
    """A link at the file, the "cache" or the "pipeline" folder to a place outside
    the workspace holding a statistics file; returns the path the link takes."""
    outside = tmp_path / "outside"
    (outside / "cache").mkdir(parents=True)
    (outside / "cache" / "catalogue_stats.json").write_text(OUTSIDE)
    (outside / "catalogue_stats.json").write_text(OUTSIDE)
    if at == "file":
        (ws / "pipeline" / "cache").mkdir(parents=True)
        link, target = ws / "pipeline" / "cache" / "catalogue_stats.json", outside / "catalogue_stats.json"
    elif at == "cache":
        (ws / "pipeline").mkdir(parents=True)
        link, target = ws / "pipeline" / "cache", outside
    else:
        ws.mkdir()
        link, target = ws / "pipeline", outside
    link.symlink_to(target)
    return link


def tree(root):
    return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None
            for p in sorted(root.rglob("*")) if not p.is_symlink()}


@pytest.mark.parametrize("at", ["file", "cache", "pipeline"])
def test_links_in_the_workspace_are_refused_and_never_followed(store, ws, tmp_path, capsys, at):
    link = plant_link(ws, tmp_path, at)
    before = tree(tmp_path / "outside")
    writers = [lambda: store.store_stats("a", [], 1), lambda: store.update_stats("a", pd.DataFrame({"x": [1]})),
               lambda: store.write_raw_cache("{}"), lambda: store.merge_datasets({"a": {"fields": []}}),
               lambda: store.remove_datasets(["theirs"])]
    for write in writers:
        with pytest.raises(OSError) as raised:
            write()
        assert raised.value.errno == errno.ELOOP and raised.value.filename == str(link)
    capsys.readouterr()
    # readers report the link as an unreadable file; nothing is found through it
    assert len(store.read_from_cache()) == 0 and "theirs" not in store and not store
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 3 and all(
        line.startswith("[ERROR] ERROR reading catalogue_stats.json: ") and str(link) in line for line in out)
    assert store.add_partition_field("theirs", 3) is None
    store.clear()
    if at == "file":
        # the planted link itself is what clear removes
        assert capsys.readouterr().out == "" and not os.path.lexists(link)
    else:
        assert capsys.readouterr().out.startswith("[DEBUG] Error deleting cache file: ")
        assert link.is_symlink()
    assert tree(tmp_path / "outside") == before  # nothing written, locked or moved there


def test_a_fifo_in_place_of_the_file_fails_at_once(store):
    store.cache_path.parent.mkdir(parents=True)
    os.mkfifo(store.cache_path)
    outcome = {}

    def use():
        outcome["read"] = len(store.read_from_cache())
        try:
            store.store_stats("a", [], 1)
        except OSError as e:
            outcome["error"] = e

    t = threading.Thread(target=use, daemon=True)
    t.start()
    t.join(timeout=30)
    if t.is_alive():  # let the blocked open go, then fail
        fd = os.open(store.cache_path, os.O_RDWR | os.O_NONBLOCK)
        os.close(fd)
        pytest.fail("a FIFO was opened as the statistics file")
    assert outcome["read"] == 0
    # the FIFO is not a file to read, nor one to move aside; the rename onto it
    # replaces it with the new file
    assert "error" not in outcome and list(doc(store)["datasets"]) == ["a"]
