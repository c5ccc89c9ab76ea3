"""The ostrane viewer connector: the catalog view over an orchestrator, the
allow list, the transform types, the `datas` section and the in-place update
of the viewer document."""

import inspect
import logging
import os
import types

import pandas as pd
import pytest
from lxml import etree

import tarvello.connectors as connectors
import tarvello.connectors.ostrane as O
from tarvello.metadata import FieldMetadata, Metadata
from tarvello.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, OutputSpec, TarvelloSpec

LOGGER = "tarvello.connectors.ostrane"


class Orchestrator:
    """Stands in for the orchestrator where only its attributes matter."""

    def __init__(self, spec=None, workspace_path=None, listed=(), cache=None, data=None, catalog=None):
        self.spec = spec if spec is not None else TarvelloSpec()
        self.workspace_path = workspace_path
        self._listed = list(listed)
        self._data_cache = dict(cache or {})
        self._data = dict(data or {})
        self._catalog = catalog
        self.loads = []

    def list_data(self):
        return list(self._listed)

    def get_dataset(self, data_id, time=None):
        self.loads.append(data_id)
        value = self._data[data_id]
        if isinstance(value, Exception):
            raise value
        return value

    def _get_catalog(self):
        return self._catalog

    @property
    def _datasets_metadata(self):
        return Metadata(self.workspace_path) if self.workspace_path else None


def port(id, name="result", label="", visibility=False):
    return OutputPortSpec(id=id, name=name, label=label, visibility=visibility)


def node(id, label, refs=(), ports=()):
    return NodeSpec(id=id, label=label, type="t",
                    input_ports=[InputPortSpec(name=f"in{k}", source_ref=r) for k, r in enumerate(refs)],
                    output_ports=list(ports))


def inp(id, label, visibility=False, format="CSV", location=""):
    return InputSpec(id=id, label=label, location=location, format=format, visibility=visibility)


def connector(orch, metadata=None):
    return O.OstraneConnector(O.CacheProxy(orch), metadata)


def test_contract(contract):
    contract(O, {
        "logger": None, "TRANSFORM_TYPE_MAPPING": None, "CacheProxy": None, "OstraneConnector": None,
        "_map_transform_type": "(transform_type: 'Optional[str]') -> 'str'",
    })
    methods = {
        (O.OstraneConnector.__init__, "(self, catalog: 'DataCatalog', metadata: 'Optional[Metadata]' = None)"),
        (O.OstraneConnector.from_tarvello, "(cg: 'Tarvello') -> 'OstraneConnector'"),
        (O.OstraneConnector._compute_allow_list, "(self) -> 'Optional[List[str]]'"),
        (O.OstraneConnector.generate_lumaplan_xml, "(self, allow_list: 'Optional[List[str]]' = None) -> 'str'"),
        (O.OstraneConnector.update_lumaplan_xml,
         "(self, save_to_path: 'Union[str, Path]', allow_list: 'Optional[List[str]]' = None) -> 'str'"),
        (O.CacheProxy.__init__, "(self, tarvello_instance: 'Tarvello')"),
    }
    for method, signature in methods:
        assert str(inspect.signature(method)) == signature, method.__name__
    assert connectors.CacheProxy is O.CacheProxy
    assert O.logger.name == LOGGER
    assert list(O.TRANSFORM_TYPE_MAPPING.items()) == [
        ("add", "ADD"), ("count", "COUNT"), ("aggregate_count", "COUNT"),
        ("extract_points", "EXTRACT_POINTS"), ("extract_cells", "EXTRACT_CELLS")]


@pytest.mark.parametrize("value, expected", [
    ("add", "ADD"), ("  Extract_Points\t", "EXTRACT_POINTS"), ("AGGREGATE_COUNT\n", "COUNT"),
    ("aggregate-count", "UNKNOWN"), ("filter_rows", "UNKNOWN"), ("   ", "UNKNOWN"),
    (None, "UNDEFINED"), ("", "UNDEFINED"),
])
def test_map_transform_type(value, expected):
    assert O._map_transform_type(value) == expected


def test_map_transform_type_reads_the_mapping_at_each_call(monkeypatch):
    monkeypatch.setitem(O.TRANSFORM_TYPE_MAPPING, "join", "JOIN")
    assert O._map_transform_type("Join") == "JOIN"


# --- catalog view ------------------------------------------------------------


def proxy_spec():
    return TarvelloSpec(
        inputs=[inp("1", "Sales"), inp("2", "Stock", visibility=True)],
        nodes=[node("3", "Filter", refs=[1], ports=[port(4, visibility=True), port(5, "mask")])])


def test_proxy_lists_the_union_of_catalog_specification_and_cache():
    catalog = types.SimpleNamespace(layers={"raw": ["sales"]})
    orch = Orchestrator(proxy_spec(), listed=["filter_out#parquet", "sales", "part_a"],
                        cache={"sales": 1, "filter_out:t3": 2}, catalog=catalog)
    proxy = O.CacheProxy(orch)
    expected = {"filter_out#parquet", "sales", "part_a", "stock", "filter_out", "filter_out:t3"}
    for names in (proxy.list(), proxy.keys(), list(proxy)):
        assert sorted(names) == sorted(expected)  # each name once
    assert "filter_mask" not in proxy and "filter_out:t3" in proxy and "stock" in proxy
    assert vars(proxy) == {"cg": orch}
    # Only names normal lookup misses are forwarded to the orchestrator's catalog.
    assert proxy.layers == {"raw": ["sales"]}
    with pytest.raises(AttributeError):
        proxy.missing
    with pytest.raises(TypeError):
        len(proxy)
    assert not hasattr(proxy, "__len__")
    orch._data["stock"] = "frame"
    assert proxy.load("stock") == "frame" and orch.loads == ["stock"]
    with pytest.raises(TypeError):
        O.CacheProxy()
    assert O.CacheProxy(tarvello_instance=orch).cg is orch


def test_proxy_passes_the_orchestrators_errors_through():
    class Broken(Orchestrator):
        def list_data(self):
            raise TypeError("no workspace")

    with pytest.raises(TypeError, match="no workspace"):
        "x" in O.CacheProxy(Broken())
    proxy = O.CacheProxy(Orchestrator(data={"bad": KeyError("bad")}))
    with pytest.raises(KeyError):
        proxy.load("bad")


def test_from_tarvello_builds_subclasses_and_takes_the_workspace_store(tmp_path):
    class Mine(O.OstraneConnector):
        pass

    plain = O.OstraneConnector.from_tarvello(Orchestrator())
    assert type(plain) is O.OstraneConnector and plain.metadata is None
    orch = Orchestrator(workspace_path=tmp_path)
    mine = Mine.from_tarvello(orch)
    assert type(mine) is Mine and isinstance(mine.catalog, O.CacheProxy) and mine.catalog.cg is orch
    assert mine.metadata.cache_path == tmp_path / "pipeline" / "cache" / "catalogue_stats.json"
    assert vars(mine).keys() == {"catalog", "metadata"}
    assert O.OstraneConnector("catalog").metadata is None


# --- allow list ----------------------------------------------------------------


def chain(visible=()):
    """in1 -> node 10 (port 11) -> node 12 (port 13, 14), node 15 (port 16) unreferenced upstream."""
    return TarvelloSpec(
        inputs=[inp("1", "Raw"), inp("2", "Side")],
        nodes=[node("10", "A", refs=[1], ports=[port(11, visibility=11 in visible)]),
               node("15", "B", refs=[2], ports=[port(16, visibility=16 in visible)]),
               node("12", "C", refs=[11], ports=[port(13, visibility=13 in visible), port(14, "mask")])])


ALLOW_CASES = {  # spec, names of the walk, whether the workspace is scanned
    "visible port and upstream": (chain(visible=[11]), ["a_out", "raw"], True),
    "leaves when nothing is visible": (chain(), ["b_out", "c_out", "c_mask", "a_out", "raw", "side"], True),
    "every port in a cycle": (
        TarvelloSpec(nodes=[node("1", "A", refs=[4], ports=[port(2)]), node("3", "B", refs=[2], ports=[port(4)])]),
        ["a_out", "b_out"], True),
    "dangling reference": (
        TarvelloSpec(nodes=[node("1", "A", refs=[99], ports=[port(2, visibility=True)])]), ["a_out", "99"], True),
    "outputs entries seed": (
        TarvelloSpec(inputs=[inp("1", "Raw")], nodes=[node("5", "A", refs=[1], ports=[port(6)])],
                     outputs=[OutputSpec(id="1")]), ["raw"], True),
    "visible inputs only": (
        TarvelloSpec(inputs=[inp("1", "Raw", visibility=True), inp("2", "Other")], nodes=[node("5", "Empty")]),
        ["raw"], False),
    "nothing visible at all": (TarvelloSpec(inputs=[inp("1", "Raw")], nodes=[node("5", "Empty")]), None, False),
}


@pytest.mark.parametrize("spec, expected, scans", ALLOW_CASES.values(), ids=ALLOW_CASES.keys())
def test_allow_list_tiers(spec, expected, scans, tmp_path):
    inputs = tmp_path / "pipeline" / "data" / "inputs"
    inputs.mkdir(parents=True)
    (inputs / "staged.parquet").write_bytes(b"")
    for orch, extra in ((Orchestrator(spec, workspace_path=tmp_path), ["staged"] if scans else []),
                        (Orchestrator(spec), [])):
        got = connector(orch)._compute_allow_list()
        if expected is None:
            assert got is None
        else:
            assert sorted(got) == sorted(expected + extra) and len(got) == len(set(got))


def test_allow_list_without_an_orchestrator_or_specification():
    assert O.OstraneConnector(types.SimpleNamespace())._compute_allow_list() is None
    orch = Orchestrator(chain(visible=[11]))
    orch.spec = None
    assert connector(orch)._compute_allow_list() is None
    with pytest.raises(TypeError):
        connector(orch)._compute_allow_list(None)


def test_allow_list_workspace_scan(tmp_path):
    spec = TarvelloSpec(inputs=[inp("1", "Raw")],
                        nodes=[node("5", "Tidy", refs=[1], ports=[port(6, visibility=True)])])
    data = tmp_path / "pipeline" / "data"
    (data / "inputs").mkdir(parents=True)
    (data / "inputs" / "staged.parquet").write_bytes(b"")
    (data / "inputs" / "notes.csv").write_bytes(b"")
    (data / "tidy_out_partitioned").mkdir()
    for stem in ("sheet1", "staged"):
        (data / "tidy_out_partitioned" / f"{stem}.parquet").write_bytes(b"")
    (data / "raw_partitioned").write_bytes(b"")  # a file: skipped
    (data / "x_partitioned_partitioned").mkdir()  # no parquet, removes "x"
    got = connector(Orchestrator(spec, workspace_path=tmp_path))._compute_allow_list()
    assert got == ["raw", "staged", "sheet1"]


# --- data section ----------------------------------------------------------------


class Catalog:
    """A catalog without an orchestrator."""

    def __init__(self, data):
        self.data = data

    def list(self):
        return list(self.data)

    def load(self, name):
        value = self.data[name]
        if isinstance(value, Exception):
            raise value
        return value


def parse(text):
    return etree.fromstring(text)


def rows(text):
    return [(r.get("id"), r.get("name"), r.get("rows"), [dict(f.attrib) for f in r.find("fields")],
             dict(r.find("file").attrib)) for r in parse(text)]


def f(id, name, data_type, distinct, low="0", high=None):
    return {"id": id, "name": name, "dataType": data_type, "unit": "UNITLESS", "distinctCount": distinct,
            "fieldMin": low, "fieldMax": distinct if high is None else high}


XML_FILE = {"location": "tarvello.xml", "format": "XML"}


def test_catalog_without_orchestrator(caplog):
    table = pd.DataFrame({"n": [1, 5, 3]})
    conn = O.OstraneConnector(Catalog({"tab": table, "raw": {"p": 1}, "bad": OSError("gone"), "café": [1]}))
    with caplog.at_level(logging.WARNING, LOGGER):
        text = conn.generate_lumaplan_xml()
    assert text.isascii() and "caf&#233;" in text and text.endswith("</datas>\n")
    assert text.splitlines()[1].startswith('  <rawData id="1" name="tab" rows="3">')
    content = [f("1", "file_content", "RAW", "1", high="1")]
    assert rows(text) == [
        ("1", "tab", "3", [f("1", "n", "INTEGER", "3", "1", "5")], XML_FILE),
        ("2", "raw", "1", content, XML_FILE),
        ("3", "bad", "0", [f("1", "unknown", "STRING", "0")], XML_FILE),
        ("4", "café", "1", content, XML_FILE),
    ]
    assert caplog.messages == ["Failed to load bad for metadata extraction: gone"]
    assert conn.generate_lumaplan_xml(allow_list=[]) == "<datas/>\n"
    assert [r[1] for r in rows(conn.generate_lumaplan_xml(["raw", "nope"]))] == ["raw"]


def test_description_failure_keeps_the_row_count(monkeypatch, caplog):
    def broken(df):
        raise ValueError("cannot describe")

    monkeypatch.setattr(O.MetadataExtractor, "extract", broken)
    conn = O.OstraneConnector(Catalog({"tab": pd.DataFrame({"a": [1, 2]})}))
    with caplog.at_level(logging.WARNING, LOGGER):
        assert rows(conn.generate_lumaplan_xml())[0][2:4] == ("2", [f("1", "unknown", "STRING", "0")])
    assert caplog.messages == ["Failed to load tab for metadata extraction: cannot describe"]


def stats(ws, name, fields, n, id):
    Metadata(ws).store_stats(name, fields, n, dataset_id=id, dataset_type="input")


def test_section_from_a_specification(tmp_path):
    ws = tmp_path / "ws"
    spec = TarvelloSpec(
        inputs=[inp("2", "Sales", visibility=True),
                inp("5", "Scan", visibility=True, format="dicom", location="scans/../scans/ct1"),
                inp("6", "Head", visibility=True, format="mhd", location="/abs/head.mhd"),
                inp("7", "Vol", visibility=True, format="MHD"),
                inp("8", "Hidden", location="h.csv"),
                inp("9", "Empty", visibility=True)],
        nodes=[node("10", "Filter", refs=[2], ports=[port(12, visibility=True), port(13, "mask")])])
    stats(ws, "sales", [FieldMetadata(id="1", name="price", data_type="FLOAT", min_value=2, max_value=10.5,
                                      distinct_count=3),
                        FieldMetadata(id="2", name="city", data_type="STRING", distinct_count=4)], 7, "2")
    stats(ws, "head", [FieldMetadata(id="1", name="voxel", data_type="INTEGER", distinct_count=2)], 9, "6")
    stats(ws, "empty", [], 11, "9")
    frame = pd.DataFrame({"k": ["a", "b"]})
    orch = Orchestrator(spec, workspace_path=ws,
                        listed=["hidden", "filter_mask", "extra#parquet", "other", "filter_out"],
                        data={"filter_out": frame, "extra#parquet": frame, "other": 3})
    conn = O.OstraneConnector.from_tarvello(orch)
    allowed = ["sales", "scan", "head", "vol", "empty", "filter_out", "extra#parquet", "other", "hidden",
               "filter_mask"]
    got = rows(conn.generate_lumaplan_xml(allowed))
    ws_file = {"location": "./tarvello.xml", "format": "XML"}
    assert [r[:3] for r in got][:6] == [("2", "sales", "7"), ("5", "scan", "0"), ("6", "head", "9"),
                                        ("7", "vol", "0"), ("9", "empty", "11"), ("12", "filter_out", "2")]
    assert got[0][3] == [f("1", "price", "FLOAT", "3", "2", "10.5"), f("2", "city", "STRING", "4", "0", "4")]
    assert got[0][4] == ws_file
    assert got[1][3:] == ([], {"format": "DICOM", "location": str((ws / "scans" / "ct1").resolve())})
    assert got[2][3:] == ([f("1", "voxel", "INTEGER", "2")], {"format": "MHD", "location": "/abs/head.mhd"})
    assert got[3][4] == {"format": "MHD", "location": "./tarvello.xml"}
    assert got[4][3] == []
    # Catalog-only datasets: spec names skipped, running numbers skip the ids written.
    names = {r[1]: r[0] for r in got[6:]}
    assert set(names) == {"extra#parquet", "other"} and set(names.values()) == {"1", "3"}
    # No loads for direct or described datasets; the proxy's listing is not the spec's.
    assert sorted(orch.loads) == ["extra#parquet", "filter_out", "other"]


def test_running_numbers_never_repeat_an_id():
    # Two datasets of one name: the first one's identifier must not come back.
    spec = types.SimpleNamespace(inputs=[inp("2", "Same", visibility=True), inp("5", "Same", visibility=True)],
                                 nodes=[], get_name=lambda id: "same")
    orch = Orchestrator(spec, listed=["a", "b", "c"], data={k: [1] for k in "abc"})
    catalog = Catalog({k: [1] for k in "abc"})
    catalog.cg = orch
    got = rows(O.OstraneConnector(catalog).generate_lumaplan_xml(allow_list=["same", "a", "b", "c"]))
    assert [(r[0], r[1]) for r in got] == [("2", "same"), ("5", "same"), ("1", "a"), ("3", "b"), ("4", "c")]


# --- document update ------------------------------------------------------------


TEMPLATE = ('<?xml version="1.0" encoding="ISO-8859-1"?>\n<lumaplan><coordinates x="1"/>'
            '<datas/><palettes><palette name="caf\xe9"/></palettes><datas old="2"/></lumaplan>')


@pytest.fixture
def section_connector():
    return O.OstraneConnector(Catalog({"tab": [1]}))


def children(path):
    root = etree.parse(str(path)).getroot()
    return [(c.tag, dict(c.attrib), len(c)) for c in root]


@pytest.mark.parametrize("document, expected", [
    (TEMPLATE, [("coordinates", {"x": "1"}, 0), ("datas", {}, 1), ("palettes", {}, 1),
                ("datas", {"old": "2"}, 0)]),
    ("<lumaplan><coordinates/><space><datas old='1'/></space></lumaplan>",
     [("datas", {}, 1), ("coordinates", {}, 0), ("space", {}, 1)]),
])
def test_update_replaces_the_first_root_datas_or_inserts_one(tmp_path, section_connector, document, expected):
    path = tmp_path / "specifications.xml"
    path.write_bytes(document.encode("latin-1"))
    text = section_connector.update_lumaplan_xml(path, allow_list=None)
    assert text == section_connector.generate_lumaplan_xml()
    assert children(path) == expected
    raw = path.read_bytes()
    assert raw.startswith(b"<?xml version='1.0' encoding='utf-8'?>")
    if "palette" in document:
        assert 'name="café"' in raw.decode("utf-8")


def test_update_without_a_file(tmp_path, section_connector, caplog):
    with caplog.at_level(logging.INFO, LOGGER):
        for target in (None, ""):
            assert section_connector.update_lumaplan_xml(target).startswith("<datas>")
        assert caplog.messages == []
        missing = tmp_path / "nope.xml"
        section_connector.update_lumaplan_xml(str(missing))
    assert caplog.messages == [f"Lumaplan file does not exist: {missing}"] and not missing.exists()
    assert section_connector.update_lumaplan_xml(None, allow_list=[]) == "<datas/>\n"


@pytest.mark.parametrize("content", [b"<lumaplan><datas></lumaplan>", None])
def test_failed_update_raises_and_keeps_the_document(tmp_path, section_connector, caplog, content):
    path = tmp_path / "specifications.xml"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises((etree.XMLSyntaxError, IsADirectoryError)):
        section_connector.update_lumaplan_xml(path)
    assert len(caplog.messages) == 1 and caplog.messages[0].startswith("Failed to update Lumaplan: ")
    if content is not None:
        assert path.read_bytes() == content
    assert os.listdir(tmp_path) == ["specifications.xml"]


def test_update_never_expands_entities(tmp_path, section_connector):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP-SECRET")
    document = tmp_path / "specifications.xml"
    document.write_text(f'<!DOCTYPE lumaplan [<!ENTITY s SYSTEM "file://{secret}">]>'
                        "<lumaplan><note>&s;</note><datas/></lumaplan>")
    section_connector.update_lumaplan_xml(document)
    written = document.read_text()
    assert "TOP-SECRET" not in written and "rawData" in written


def test_update_replaces_a_link_instead_of_writing_through_it(tmp_path, section_connector):
    elsewhere = tmp_path / "elsewhere.xml"
    elsewhere.write_bytes(b"<lumaplan><datas/></lumaplan>")
    path = tmp_path / "specifications.xml"
    path.symlink_to(elsewhere)
    section_connector.update_lumaplan_xml(path)
    assert not path.is_symlink() and b"rawData" in path.read_bytes()
    assert elsewhere.read_bytes() == b"<lumaplan><datas/></lumaplan>"
    assert sorted(os.listdir(tmp_path)) == ["elsewhere.xml", "specifications.xml"]


# --- round trip through a real orchestrator ----------------------------------------


def test_round_trip_through_a_real_orchestrator(tmp_path):
    from tarvello.specforge import create_specifications_xml, extract_datasets_metadata
    from tarvello.tarvello import Tarvello

    pd.DataFrame({"region": ["N", "S", "S"], "amount": [2, 10.5, 4.0]}).to_parquet(tmp_path / "sales.parquet")
    spec = ('<tarvello><inputs><input id="1" label="Sales" location="sales.parquet" format="PARQUET" '
            'visibility="true"/></inputs></tarvello>')
    with Tarvello(spec, workspace_path=tmp_path, kedro_viz=False) as orch:
        assert orch.run() == (True, "")
        create_specifications_xml(str(tmp_path))
        document = tmp_path / "specifications.xml"
        before = children(document)
        O.OstraneConnector.from_tarvello(orch).update_lumaplan_xml(document)
    # The template's other sections stay; only its data section is filled.
    after = children(document)
    assert [c[:2] for c in after] == [c[:2] for c in before]
    got = rows(etree.tostring(etree.parse(str(document)).getroot().find("datas")))
    assert got == [("1", "sales", "3", [f("1", "region", "STRING", "2"), f("2", "amount", "FLOAT", "3", "2.0", "10.5")],
                    {"location": "./tarvello.xml", "format": "XML"})]
    assert extract_datasets_metadata(str(tmp_path)) == [
        {"data_id": "1", "name": "sales", "rows": "3", "filename": "tarvello.xml", "fields": [
            {"field_id": "1", "name": "region", "data_type": "STRING", "field_min": "0", "field_max": "2",
             "distinct_count": "2"},
            {"field_id": "2", "name": "amount", "data_type": "FLOAT", "field_min": "2.0", "field_max": "10.5",
             "distinct_count": "3"}]}]


# --- concurrent writers of the document -------------------------------------------

# A viewer's own writer: adds one mark per turn under the documented lock
# (open the lock file, take it, check the path still names it, remove it
# before unlocking) and replaces the document with a renamed temporary file.
MARKER = r"""
import fcntl, os, sys, time
from lxml import etree

path, count, done, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
lock = path + ".lock"
while not all(os.path.exists(r) for r in ready):
    time.sleep(0.01)

def locked():
    while True:
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.fstat(fd).st_ino == os.lstat(lock).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)

for n in range(count):
    fd = locked()
    try:
        root = etree.parse(path).getroot()
        marks = root.find("marks")
        etree.SubElement(marks, "mark", n=str(n))
        tmp = path + ".marker"
        with open(tmp, "wb") as out:
            out.write(etree.tostring(root))
        os.rename(tmp, path)
    finally:
        os.unlink(lock)
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    time.sleep(0.002)
open(done, "w").close()
"""

# A host updating the document through the connector until the marker is done.
UPDATER = r"""
import os, sys, time
import pandas as pd
import tarvello.connectors.ostrane as O

class Catalog:
    def __init__(self, data):
        self.data = data
    def list(self):
        return list(self.data)
    def load(self, name):
        return self.data[name]

path, name, done, ready = sys.argv[1:5]
conn = O.OstraneConnector(Catalog({name: pd.DataFrame({"v": [1, 2]})}))
updates, deadline = 0, time.monotonic() + 90
while (not os.path.exists(done) or updates < 20) and time.monotonic() < deadline:
    conn.update_lumaplan_xml(path)
    updates += 1
    if updates == 1:
        open(ready, "w").close()
print(updates)
"""


def test_concurrent_updates_keep_every_mark_of_a_writer_that_takes_the_lock(tmp_path):
    import subprocess
    import sys

    document = tmp_path / "doc" / "specifications.xml"
    document.parent.mkdir()
    document.write_bytes(b"<lumaplan><datas/><marks/></lumaplan>")
    done = tmp_path / "done"
    ready = [str(tmp_path / f"ready-{name}") for name in ("first", "second")]
    marks = 150
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    updaters = [subprocess.Popen([sys.executable, "-c", UPDATER, str(document), name, str(done), flag],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                for name, flag in zip(("first", "second"), ready)]
    marker = subprocess.Popen([sys.executable, "-c", MARKER, str(document), str(marks), str(done), *ready],
                              stderr=subprocess.PIPE, env=env)
    try:
        assert marker.wait(timeout=120) == 0, marker.stderr.read().decode()
        results = [p.communicate(timeout=120) for p in updaters]
    finally:
        for p in (*updaters, marker):
            p.kill()
            p.wait()
    for p, (out, err) in zip(updaters, results):
        assert p.returncode == 0, err.decode()
        assert int(out) >= 20
    root = etree.parse(str(document)).getroot()
    assert [m.get("n") for m in root.find("marks")] == [str(n) for n in range(marks)]
    assert [r.get("name") for r in root.find("datas")] in (["first"], ["second"])
    # The lock file is gone with its last holder; no temporary file stays.
    assert os.listdir(document.parent) == ["specifications.xml"]


def test_characters_that_xml_forbids_become_replacement_characters(tmp_path, caplog):
    csv = tmp_path / "table.csv"
    csv.write_bytes(b"bad\x01name,note\n1,a\n2,b\n")
    ws = tmp_path / "ws"
    stats(ws, "coded", [FieldMetadata(id="1", name="code\x1f", data_type="STRING", min_value="a\x02b",
                                      max_value="z\x0b", distinct_count=2)], 2, "1")
    catalog = Catalog({"table": pd.read_csv(csv), "coded": OSError("never loaded"), "plain": pd.DataFrame({"x": [1]})})
    conn = O.OstraneConnector(catalog, Metadata(ws))
    document = tmp_path / "specifications.xml"
    document.write_bytes(b"<lumaplan><datas/></lumaplan>")
    with caplog.at_level(logging.INFO, LOGGER):
        conn.update_lumaplan_xml(document)
    assert caplog.messages == [f"Updated Lumaplan at {document}"]
    got = {r[1]: r[3] for r in rows(etree.tostring(etree.parse(str(document)).getroot().find("datas")))}
    assert set(got) == {"table", "coded", "plain"}
    assert [fld["name"] for fld in got["table"]] == ["bad\ufffdname", "note"]
    assert got["coded"] == [f("1", "code\ufffd", "STRING", "2", "a\ufffdb", "z\ufffd")]
    assert got["plain"] == [f("1", "x", "INTEGER", "1", "1", "1")]
