"""URL download and URL input fetching against a real HTTP server on 127.0.0.1."""
import logging
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest
import requests

from tarvello import fetcher
from tarvello.fetcher import (
    _filename_from_content_disposition, _filename_from_url, _infer_extension,
    fetch_inputs, fetch_url,
)
from tarvello.parser import InputSpec

FAST = (2, 2)  # every download of these tests is bounded in time
MB = 1048576


@dataclass
class Reply:
    status: int = 200
    headers: dict = field(default_factory=dict)
    body: bytes = b"a,b\n1,2\n"
    cut_after: int = None   # close the connection after this many body bytes
    pause: float = 0.0      # stall after the first half of the body


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        path = urlsplit(self.path).path
        server.hits.append(path)
        reply = server.routes.get(path, Reply(status=404, body=b"missing"))
        try:
            self.send_response(reply.status)
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            body = reply.body
            if reply.cut_after is not None:
                self.wfile.write(body[:reply.cut_after])
                self.wfile.flush()
                self.close_connection = True
                return
            if reply.pause:
                half = len(body) // 2
                self.wfile.write(body[:half])
                self.wfile.flush()
                time.sleep(reply.pause)
                body = body[half:]
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


@pytest.fixture(scope="module")
def _server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    httpd.daemon_threads = True
    httpd.routes, httpd.hits = {}, []
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield httpd
    httpd.shutdown()
    httpd.server_close()
    thread.join(5)


@pytest.fixture
def server(_server):
    """Scripted routes: server.route(path, Reply(...)) returns the path's URL."""
    _server.routes.clear()
    _server.hits.clear()
    base = f"http://127.0.0.1:{_server.server_address[1]}"
    _server.base = base

    def route(path, reply=None):
        _server.routes[path] = reply or Reply()
        return base + path
    _server.route = route
    return _server


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger="tarvello.fetcher")
    return lambda level=None: [r.getMessage() for r in caplog.records
                               if r.name == "tarvello.fetcher" and (level is None or r.levelno == level)]


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir())


def test_contract(contract):
    contract(fetcher, {
        "fetch_url": "(url: 'str', dest_dir: 'Union[str, Path]', filename: 'Optional[str]' = None, "
                     "timeout: 'Tuple[int, int]' = (30, 120)) -> 'Tuple[Path, str]'",
        "fetch_inputs": "(inputs: 'List[InputSpec]', workspace_path: 'Union[str, Path]') -> 'int'",
        "_infer_extension": "(content_type: 'Optional[str]') -> 'str'",
        "_filename_from_content_disposition": "(header: 'Optional[str]') -> 'Optional[str]'",
        "_filename_from_url": "(url: 'str') -> 'Optional[str]'",
        "logger": None, "MAX_DOWNLOAD_SIZE": None, "_CONTENT_TYPE_MAP": None,
        "safe_path": None, "sanitize_filename": None, "requests": None,
        "Path": None, "unquote": None, "urlparse": None,
    })
    assert fetcher.logger is logging.getLogger("tarvello.fetcher")
    assert fetcher.MAX_DOWNLOAD_SIZE == 500 * MB


# -- name helpers ------------------------------------------------------------

@pytest.mark.parametrize("content_type, ext", [
    (None, ".csv"), ("", ".csv"),
    ("Text/CSV; charset=utf-8", ".csv"),
    ("Application/JSON; charset=utf-8", ".json"),
    ("application/geo+json", ".json"),
    ("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"),
    ("  application/vnd.ms-excel ", ".xls"),
    ("text/plain", ".csv"),
    ("application/octet-stream", ".csv"),
])
def test_infer_extension(content_type, ext):
    assert _infer_extension(content_type) == ext


def test_infer_extension_reads_the_table_at_every_call(monkeypatch):
    monkeypatch.setitem(fetcher._CONTENT_TYPE_MAP, "application/x-parquet", ".parquet")
    assert _infer_extension("application/x-parquet") == ".parquet"


@pytest.mark.parametrize("header, name", [
    (None, None), ("", None), ("inline", None), ('attachment; filename=""', None),
    ("attachment; filename=report.csv", "report.csv"),
    ('attachment; filename="q3 figures.csv"', "q3 figures.csv"),
    ("attachment; filename*=UTF-8''na%C3%AFve%20data.csv", "na\u00efve data.csv"),
    ("attachment; filename*=utf-8'en'x.csv", "x.csv"),
    ("attachment; filename*=iso-8859-1''caf%E9.csv", "caf\u00e9.csv"),
    # the extended form wins, in either order
    ("attachment; filename=\"a.csv\"; filename*=UTF-8''b.csv", "b.csv"),
    ("attachment; filename*=UTF-8''b.csv; filename=\"a.csv\"", "b.csv"),
    # an extended value that cannot be read leaves the plain name
    ("attachment; filename*=x-unknown''b.csv; filename=a.csv", "a.csv"),
    ("attachment; filename*=b.csv; filename=a.csv", "a.csv"),
    ("attachment; FILENAME=Data.XLSX", "Data.XLSX"),
    ('attachment; filename="semi;colon \\"q\\".csv"; size=3', 'semi;colon "q".csv'),
    ("attachment; filename=na%C3%AFve.csv", "na\u00efve.csv"),
    ('attachment; filename="../../etc/passwd"', "../../etc/passwd"),
])
def test_filename_from_content_disposition(header, name):
    assert _filename_from_content_disposition(header) == name


@pytest.mark.parametrize("url, name", [
    ("http://h/exports/latest", None),
    ("http://h/exports/sales.json", "sales.json"),
    ("http://h/exports/", None),
    ("http://h", None),
    ("http://h/files/na%C3%AFve.csv", "naC3AFve.csv"),
    ("http://h/report.php?x=1.csv#y.json", "report.php"),
    ("http://h/data/archive.tar.gz/", "archive.tar.gz"),
    ("http://h/a.b/data", None),
    ("http://h/my%20file (1).csv", "my20file1.csv"),
])
def test_filename_from_url(url, name):
    assert _filename_from_url(url) == name


# -- fetch_url: names and formats ----------------------------------------------

@pytest.mark.parametrize("disposition, path, content_type, name, fmt", [
    ("attachment; filename=report.csv", "/exports/latest", "text/csv", "report.csv", "CSV"),
    (None, "/exports/sales.json", "application/json", "sales.json", "JSON"),
    (None, "/exports/latest", "application/vnd.ms-excel", "url_data.xls", "XLS"),
    ("inline", "/exports/", None, "url_data.csv", "CSV"),
    (None, "/api", "Application/JSON; charset=utf-8", "url_data.json", "JSON"),
    (None, "/api", "application/octet-stream", "url_data.csv", "CSV"),
    ("attachment; filename*=UTF-8''na%C3%AFve%20data.csv", "/x", "text/csv", "na\u00efvedata.csv", "CSV"),
    (None, "/files/na%C3%AFve.csv", "text/csv", "naC3AFve.csv", "CSV"),
    (None, "/report.php", "text/csv", "report.php", "PHP"),
    (None, "/data/archive.tar.gz/", None, "archive.tar.gz", "GZ"),
    (None, "/a.b/data", "text/plain", "url_data.csv", "CSV"),
    ('attachment; filename="q3 figures.csv"', "/x", "application/json", "q3figures.csv", "CSV"),
    ("attachment; filename=\"a.csv\"; filename*=UTF-8''b.csv", "/x", None, "b.csv", "CSV"),
    ("attachment; filename*=utf-8'en'x.xlsx", "/x", None, "x.xlsx", "XLSX"),
    ("attachment; FILENAME=Data.XLSX", "/x", None, "Data.XLSX", "XLSX"),
    ("attachment; filename=.hidden", "/x", None, ".hidden", "CSV"),
    # a server name that cleans to nothing, "." or ".." is no name
    ('attachment; filename="../../etc/passwd"', "/x", None, "passwd", "CSV"),
    ('attachment; filename="dir/"', "/exports/sales.json", None, "sales.json", "JSON"),
    ('attachment; filename=".."', "/up/..", "application/json", "url_data.json", "JSON"),
    ('attachment; filename="(*)"', "/x", "text/plain", "url_data.csv", "CSV"),
])
def test_fetch_url_names_and_formats(server, tmp_path, logs, disposition, path, content_type, name, fmt):
    headers = {}
    if disposition:
        headers["Content-Disposition"] = disposition
    if content_type:
        headers["Content-Type"] = content_type
    url = server.base + path
    server.route(urlsplit(requests.Request("GET", url).prepare().url).path,
                 Reply(headers=headers, body=b"x" * 10))
    dest = tmp_path / "dest"
    result = fetch_url(url, str(dest), timeout=FAST)
    assert result == (dest / name, fmt)
    assert leftovers(dest) == [name]
    assert (dest / name).read_bytes() == b"x" * 10
    assert logs() == [f"Downloaded {url} -> {dest / name} (10 bytes, format={fmt})"]


def test_fetch_url_with_a_given_name(server, tmp_path, monkeypatch):
    url = server.route("/exports/sales.json", Reply(headers={"Content-Disposition": "attachment; filename=x.xlsx"}))
    monkeypatch.chdir(tmp_path)
    path, fmt = fetch_url(url, "out/deeper", "../notes/my data.csv", FAST)
    assert (path, fmt) == (tmp_path / "out" / "deeper" / "mydata.csv", "CSV")
    assert path.read_bytes() == b"a,b\n1,2\n"
    # An empty given name falls back to the response.
    assert fetch_url(url, "out", filename="", timeout=FAST)[0] == tmp_path / "out" / "x.xlsx"
    # A given name that cleans down to the directory itself cannot be written.
    with pytest.raises(IsADirectoryError):
        fetch_url(url, "out", filename="dir/", timeout=FAST)
    assert leftovers(tmp_path / "out") == ["deeper", "x.xlsx"]


def test_a_server_name_cannot_follow_a_link_out_of_the_directory(server, tmp_path):
    outside = tmp_path / "outside.csv"
    outside.write_text("keep")
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "evil.csv").symlink_to(outside)
    url = server.route("/x", Reply(headers={"Content-Disposition": "attachment; filename=evil.csv"}))
    with pytest.raises(ValueError, match="is outside the allowed directory"):
        fetch_url(url, dest, timeout=FAST)
    assert outside.read_text() == "keep"
    assert leftovers(dest) == ["evil.csv"]


def test_fetch_url_replaces_its_own_name_in_place(server, tmp_path):
    first = server.route("/one", Reply(headers={"Content-Type": "application/json"}, body=b"[1]"))
    second = server.route("/two", Reply(headers={"Content-Type": "application/json"}, body=b"[2, 2]"))
    assert fetch_url(first, tmp_path, timeout=FAST)[0] == tmp_path / "url_data.json"
    fetch_url(second, tmp_path, timeout=FAST)
    assert leftovers(tmp_path) == ["url_data.json"]
    assert (tmp_path / "url_data.json").read_bytes() == b"[2, 2]"


# -- fetch_url: size cap and failures ------------------------------------------

@pytest.mark.parametrize("cap, size, message", [
    (MB, MB, None),
    (MB, MB + 1, "Download exceeds 1MB limit."),
    (MB, 2 * MB, "Download exceeds 1MB limit."),
    (MB + MB // 2, 2 * MB, "Download exceeds 1MB limit."),
    (5 * MB, 5 * MB + 1, "Download exceeds 5MB limit."),
])
def test_size_cap(server, tmp_path, monkeypatch, logs, cap, size, message):
    monkeypatch.setattr(fetcher, "MAX_DOWNLOAD_SIZE", cap)
    (tmp_path / "big.bin").write_bytes(b"old")
    url = server.route("/big.bin", Reply(body=b"\x01" * size))
    if message is None:
        path, fmt = fetch_url(url, tmp_path, timeout=FAST)
        assert path.stat().st_size == size and fmt == "BIN"
        assert len(logs()) == 1
        return
    with pytest.raises(ValueError) as err:
        fetch_url(url, tmp_path, timeout=FAST)
    assert str(err.value) == message
    assert leftovers(tmp_path) == ["big.bin"] and (tmp_path / "big.bin").read_bytes() == b"old"
    assert logs() == []


@pytest.mark.parametrize("reply, error", [
    (Reply(status=404), requests.HTTPError),
    (Reply(status=503), requests.HTTPError),
    (Reply(body=b"z" * 100_000, cut_after=30_000), requests.exceptions.ChunkedEncodingError),
    (Reply(body=b"z" * 100_000, pause=1.5), requests.ConnectionError),  # read time-out
])
def test_a_failed_download_leaves_no_partial_file_and_the_earlier_file_intact(
        server, tmp_path, logs, reply, error):
    good = tmp_path / "data.csv"
    good.write_bytes(b"good,old\n")
    url = server.route("/data.csv", reply)
    with pytest.raises(error):
        fetch_url(url, tmp_path, timeout=(2, 0.3))
    assert leftovers(tmp_path) == ["data.csv"]
    assert good.read_bytes() == b"good,old\n"
    assert logs() == []


def test_the_directory_exists_even_when_the_request_fails(server, tmp_path):
    with pytest.raises(requests.HTTPError):
        fetch_url(server.base + "/nowhere.csv", tmp_path / "a" / "b", timeout=FAST)
    assert leftovers(tmp_path / "a" / "b") == []


def test_log_lines_carry_no_credentials(server, tmp_path, logs):
    server.route("/s.csv")
    host = server.base.split("//")[1]
    url = f"http://alice:s3cret@{host}/s.csv?token=abc123&page=2#frag"
    fetch_url(url, tmp_path, timeout=FAST)
    assert logs() == [f"Downloaded http://{host}/s.csv?token=***&page=***#frag -> "
                      f"{tmp_path / 's.csv'} (8 bytes, format=CSV)"]


# -- fetch_inputs ------------------------------------------------------------------

def url_input(ident, url, fmt="CSV", location=""):
    return InputSpec(ident, f"label {ident}", location, fmt, url=url)


def test_three_inputs_with_the_middle_one_failing(server, tmp_path, monkeypatch, logs):
    workspace = tmp_path / "ws"
    workspace.mkdir()
    spec_file = workspace / "tarvello.xml"
    spec_file.write_text("<tarvello/>")
    monkeypatch.chdir(tmp_path)
    first = server.route("/a", Reply(headers={"Content-Disposition": "attachment; filename=tarvello.xml"}))
    host = server.base.split("//")[1]
    broken = f"http://bob:hunter2@{host}/gone.csv?token=abc"
    third = server.route("/sales.json", Reply(headers={"Content-Type": "application/json"}, body=b"[]"))
    inputs = [url_input("1", first), url_input("2", broken, location="keep.csv"),
              url_input("3", third, fmt="")]

    assert fetch_inputs(inputs, "ws") == 2

    assert spec_file.read_text() == "<tarvello/>"
    assert (inputs[0].location, inputs[0].format) == (str(workspace / "tarvello_1.xml"), "XML")
    assert (inputs[1].location, inputs[1].format) == ("keep.csv", "CSV")
    assert (inputs[2].location, inputs[2].format) == (str(workspace / "sales.json"), "JSON")
    assert leftovers(workspace) == ["sales.json", "tarvello.xml", "tarvello_1.xml"]
    errors = logs(logging.ERROR)
    assert len(errors) == 1
    assert errors[0].startswith(f"Failed to fetch URL input 'label 2' (http://{host}/gone.csv?token=***): 404 ")
    assert "hunter2" not in errors[0] and "abc" not in errors[0]
    assert logs(logging.INFO) == [
        f"Downloaded {first} -> {workspace / 'tarvello_1.xml'} (8 bytes, format=XML)",
        f"Fetched URL input 'label 1': {first} -> {workspace / 'tarvello_1.xml'}",
        f"Downloaded {third} -> {workspace / 'sales.json'} (2 bytes, format=JSON)",
        f"Fetched URL input 'label 3': {third} -> {workspace / 'sales.json'}",
    ]


@pytest.mark.parametrize("given, expected", [
    ("CSV", "JSON"), ("", "JSON"), (None, "JSON"), ("XLSX", "XLSX"), ("csv", "csv"),
])
def test_format_rule(server, tmp_path, given, expected):
    record = url_input("1", server.route("/data.json"), fmt=given)
    assert fetch_inputs([record], tmp_path) == 1
    assert (record.location, record.format) == (str(tmp_path / "data.json"), expected)


def test_inputs_without_a_url_are_left_alone(server, tmp_path, logs):
    plain = [InputSpec("1", "local", "x.csv", "CSV"), url_input("2", "")]
    assert fetch_inputs(plain, tmp_path) == 0
    assert fetch_inputs([], tmp_path) == 0
    assert plain[0].location == "x.csv" and plain[1].location == ""
    assert logs() == [] and server.hits == []


def test_inputs_never_share_a_file_and_a_refresh_replaces_only_its_own(server, tmp_path):
    reply = Reply(headers={"Content-Disposition": "attachment; filename=report.csv"}, body=b"v1")
    one, two = server.route("/one", reply), server.route("/two", reply)
    inputs = [url_input("1", one), url_input("2", two), url_input("3", one)]
    assert fetch_inputs(inputs, tmp_path) == 3
    names = [inputs[k].location for k in range(3)]
    assert names == [str(tmp_path / n) for n in ("report.csv", "report_1.csv", "report_2.csv")]
    assert server.hits == ["/one", "/two", "/one"]

    reply.body = b"v2"
    assert fetch_inputs(inputs, tmp_path) == 3
    assert [r.location for r in inputs] == names
    assert leftovers(tmp_path) == ["report.csv", "report_1.csv", "report_2.csv"]
    assert all((tmp_path / n).read_bytes() == b"v2" for n in leftovers(tmp_path))


def test_a_record_without_a_url_field_ends_the_walk(server, tmp_path):
    class Bare:
        label = "bare"
    first = url_input("1", server.route("/a.csv"))
    with pytest.raises(AttributeError):
        fetch_inputs([first, Bare(), url_input("3", server.route("/b.csv"))], tmp_path)
    assert first.location == str(tmp_path / "a.csv")
    assert leftovers(tmp_path) == ["a.csv"]


def test_an_oversized_input_is_logged_with_the_cap_message(server, tmp_path, monkeypatch, logs):
    monkeypatch.setattr(fetcher, "MAX_DOWNLOAD_SIZE", 10)
    record = url_input("1", server.route("/big.csv", Reply(body=b"0" * 11)))
    assert fetch_inputs([record], tmp_path) == 0
    assert logs(logging.ERROR) == [
        f"Failed to fetch URL input 'label 1' ({server.base}/big.csv): Download exceeds 0MB limit."]
    assert leftovers(tmp_path) == [] and record.location == ""


def test_connection_errors_are_logged_without_query_values(tmp_path, logs):
    import socket
    with socket.socket() as probe:  # a loopback port with nobody listening
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    url = f"http://carol:pw9@127.0.0.1:{port}/feed.csv?key=k3y&x=1"
    record = url_input("1", url)
    assert fetch_inputs([record], tmp_path) == 0
    [line] = logs(logging.ERROR)
    assert line.startswith(f"Failed to fetch URL input 'label 1' (http://127.0.0.1:{port}/feed.csv?key=***&x=***): ")
    assert "Max retries exceeded with url: /feed.csv?key=***&x=***" in line
    assert "k3y" not in line and "pw9" not in line
    assert leftovers(tmp_path) == []


class _TrickleHandler(BaseHTTPRequestHandler):
    """Sends a large declared body two bytes at a time, slowly."""
    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            for _ in range(50_000):
                self.wfile.write(b"ab")
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass


def test_a_trickling_server_is_cut_off_at_the_deadline(tmp_path, monkeypatch):
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _TrickleHandler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        monkeypatch.setattr(fetcher, "DOWNLOAD_DEADLINE", 1)
        start = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout, match="deadline of 1 seconds"):
            fetch_url(f"http://127.0.0.1:{httpd.server_address[1]}/slow.csv", tmp_path, timeout=FAST)
        assert time.monotonic() - start < 5.0
        assert leftovers(tmp_path) == []
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join(5)
