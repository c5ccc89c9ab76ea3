"""The Kedro-Viz server supervisor: port ownership, the stable mirror, the
readiness probes and the child's start and stop, with stand-in `kedro`
programs on PATH and, once, the installed Kedro-Viz itself."""
import asyncio
import atexit
import fcntl
import json
import os
import random
import re
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import httpx
import pytest

from tarvello import viz
from tarvello.viz import DEFAULT_KEDRO_CUSTOM_CSS, KedroVizServer, generate_dummy_graph

VENV_BIN = str(Path(sys.executable).parent)
WRAPPER_FILES = [
    "pyproject.toml",
    "conf/base/catalog.yml",
    "conf/base/parameters.yml",
    "src/viz_wrapper/__init__.py",
    "src/viz_wrapper/settings.py",
    "src/viz_wrapper/pipeline_registry.py",
    "label_mapping.json",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_registered_port():
    """A free port below the ephemeral range: Kedro-Viz refuses ports above 49151."""
    rng = random.Random()
    while True:
        port = rng.randrange(20000, 32000)
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port


@pytest.fixture
def port():
    return free_port()


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    """Mirrors go under this test's own temporary directory."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    return tmp


@pytest.fixture
def servers():
    made = []

    def make(*args, **kwargs):
        server = KedroVizServer(*args, **kwargs)
        made.append(server)
        return server

    yield make
    for server in made:
        server.stop()


def make_project(root, tag="one", files=WRAPPER_FILES):
    for rel in files:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"{tag}:{rel}\n")
    return root


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# --- a loopback HTTP server in this process (a foreign server on the port) ---

class Foreign:
    def __init__(self, port, status=200):
        self.hits = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                owner.hits.append(self.path)
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def foreign(port):
    made = []

    def make(status=200):
        server = Foreign(port, status)
        made.append(server)
        return server

    yield make
    for server in made:
        server.close()


# --- stand-in kedro programs on PATH ---

STANDIN = '''#!{python}
import http.server, json, os, subprocess, sys
argv = sys.argv
record = os.environ["VIZ_STANDIN_RECORD"]
# A grandchild in the same process group, as Kedro-Viz's watcher spawns its server.
grandchild = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open(record, "a") as f:
    f.write(json.dumps({{
        "argv": argv, "cwd": os.getcwd(), "pid": os.getpid(), "sid": os.getsid(0),
        "pgid": os.getpgid(0), "grandchild": grandchild.pid,
        "telemetry": os.environ.get("KEDRO_DISABLE_TELEMETRY")}}) + "\\n")
for i in range(int(os.environ.get("VIZ_STANDIN_NOISE", "0"))):
    print(f"noise line {{i}}")
sys.stdout.flush()
if os.environ.get("VIZ_STANDIN_EXIT"):
    sys.exit(3)
status = int(os.environ.get("VIZ_STANDIN_STATUS", "200"))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(record + ".hits", "a") as f:
            f.write(self.path + "\\n")
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{{}}")
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(argv[argv.index("--port") + 1])), Handler)
server.daemon_threads = True
server.serve_forever()
'''


class Standin:
    def __init__(self, root):
        self.bin = root / "bin"
        self.bin.mkdir()
        self.record = root / "launches.jsonl"
        script = self.bin / "kedro"
        script.write_text(STANDIN.format(python=sys.executable))
        script.chmod(0o755)

    def launches(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def hits(self):
        hits = Path(str(self.record) + ".hits")
        return hits.read_text().splitlines() if hits.exists() else []


@pytest.fixture
def standin(tmp_path, monkeypatch):
    kedro = Standin(tmp_path)
    monkeypatch.setenv("PATH", f"{kedro.bin}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("VIZ_STANDIN_RECORD", str(kedro.record))
    monkeypatch.delenv("KEDRO_DISABLE_TELEMETRY", raising=False)
    return kedro


def ready(server, timeout=10.0):
    return asyncio.run(server.wait_until_ready(timeout=timeout, poll_interval=0.02))


# --- frame -------------------------------------------------------------------

def test_contract(contract):
    contract(viz, {
        "KedroVizServer": None,
        "DEFAULT_KEDRO_CUSTOM_CSS": None,
        "logger": None,
        "httpx": None,
        "generate_dummy_graph": "(file_paths: 'list') -> 'dict'",
        "safe_path": None,
        "sanitize_filename": None,
    })
    assert viz.logger.name == "tarvello.viz"
    methods = {
        "__init__": "(self, port: 'int' = 4141, custom_css: 'Optional[str]' = None) -> 'None'",
        "_is_port_in_use": "(self, port: 'int') -> 'bool'",
        "_is_http_ready": "(self) -> 'bool'",
        "is_ready": "(self) -> 'bool'",
        "wait_until_ready": "(self, timeout: 'float' = 30.0, poll_interval: 'float' = 0.5) -> 'bool'",
        "get_custom_css": "(self) -> 'str'",
        "set_custom_css": "(self, css: 'str') -> 'None'",
        "_find_pids_on_port": "(self, port: 'int') -> 'list'",
        "_kill_process_on_port": "(self, port: 'int') -> 'None'",
        "_ensure_stable_wrapper": "(self) -> 'Path'",
        "_sync_wrapper": "(self, source_wrapper: 'Path') -> 'None'",
        "switch_project": "(self, new_wrapper_path: 'Union[str, Path]') -> 'None'",
        "trigger_reload": "(self) -> 'None'",
        "wait_for_switch": "(self, timeout: 'float' = 20.0) -> 'bool'",
        "start": "(self, project_path: 'Union[str, Path]') -> 'bool'",
        "stop": "(self) -> 'None'",
        "get_url": "(self) -> 'str'",
    }
    body = [n for n in vars(KedroVizServer) if not n.startswith("__") or n == "__init__"]
    assert body == list(methods)[:10] + ["_WRAPPER_FILES"] + list(methods)[10:]
    for name, text in methods.items():
        assert str(__import__("inspect").signature(getattr(KedroVizServer, name))) == text, name


def test_a_new_server_holds_the_first_values():
    server = KedroVizServer()
    assert list(vars(server)) == ["port", "process", "_atexit_registered", "_ready", "_custom_css",
                                  "_project_path", "_stable_wrapper", "_client"]
    assert (server.port, server.process, server._atexit_registered, server._ready) == (4141, None, False, False)
    assert (server._project_path, server._stable_wrapper) == (None, None)
    assert server.get_url() == "http://localhost:4141"
    assert KedroVizServer(port=8080).get_url() == "http://localhost:8080"
    assert isinstance(server._client, httpx.AsyncClient)
    pool = server._client._transport._pool
    assert (pool._max_connections, pool._max_keepalive_connections) == (200, 20)
    assert KedroVizServer._WRAPPER_FILES == WRAPPER_FILES


@pytest.mark.parametrize("given, held", [(None, DEFAULT_KEDRO_CUSTOM_CSS), ("", DEFAULT_KEDRO_CUSTOM_CSS),
                                         ("body{}", "body{}")])
def test_stylesheet_falls_back_only_in_the_constructor(given, held):
    server = KedroVizServer(custom_css=given)
    assert server.get_custom_css() == held
    server.set_custom_css("")
    assert server.get_custom_css() == ""


def test_default_stylesheet_rules():
    css = DEFAULT_KEDRO_CUSTOM_CSS
    assert 3500 < len(css.encode()) < 5000
    assert css.count("{") == css.count("}")
    for needle in ['content: "FlowChart"', 'content: "Workflow"', "url(/gradient_bg_light.webp) !important",
                   '.pipeline-menu-button--logo {\n    display: none;\n    height: 0px;',
                   'dt.pipeline-metadata__label:has(+ dd.pipeline-metadata__row[data-label="Error Log:"])',
                   ".pipeline-layer {\n    fill: #0103078c !important;"]:
        assert needle in css


def test_dummy_graph_document():
    assert generate_dummy_graph([]) == {"data": {
        "nodes": [], "edges": [], "layers": [], "tags": [],
        "pipelines": [{"id": "__default__", "name": "__default__"}, {"id": "tarvello", "name": "tarvello"}],
        "modular_pipelines": {"__root__": {"id": "__root__", "name": "__root__", "inputs": [],
                                           "outputs": [], "children": []}},
        "selected_pipeline": "__default__"}}
    nodes = generate_dummy_graph(iter(["reports/my file (1).csv", Path("2024-01.data.csv"), "a/x.csv",
                                       "b/x.csv", "()"]))["data"]["nodes"]
    assert [(n["id"], n["name"]) for n in nodes] == [
        ("data_myfile1_csv", "myfile1.csv"), ("data_2024_01_data_csv", "2024-01.data.csv"),
        ("data_x_csv", "x.csv"), ("data_x_csv", "x.csv"), ("data_", "")]
    assert list(nodes[0]) == ["id", "name", "tags", "pipelines", "type", "modular_pipelines",
                              "node_extras", "layer", "dataset_type"]
    assert nodes[0]["pipelines"] == ["tarvello", "__default__"]
    assert nodes[0]["node_extras"] == {"stats": {"rows": 0, "columns": 0, "file_size": 0}, "styles": None}
    assert nodes[0]["dataset_type"] == "pandas.csv_dataset.CSVDataset"
    assert nodes[2]["tags"] is not nodes[3]["tags"]
    with pytest.raises(TypeError):
        generate_dummy_graph([3])


# --- port ownership ------------------------------------------------------------

def test_port_scan_finds_the_listener_and_its_connections_and_never_signals_the_caller(port):
    server = KedroVizServer(port=port)
    assert server._is_port_in_use(port) is False
    assert server._find_pids_on_port(port) == []
    with socket.create_server(("127.0.0.1", port)) as listener:
        clients = [socket.create_connection(("127.0.0.1", port)) for _ in range(2)]
        accepted = [listener.accept()[0] for _ in clients]
        for client in clients:  # client sockets have the port as remote port only
            client.close()
        assert server._is_port_in_use(port) is True
        assert server._find_pids_on_port(port) == [os.getpid()] * 3
        server._kill_process_on_port(port)  # we are still here
        for conn in accepted:
            conn.close()
    with pytest.raises(ValueError):
        server._find_pids_on_port("4141")


def test_remote_port_entries_do_not_match(port):
    other = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server = KedroVizServer(port=port)
        assert wait_for(lambda: server._is_port_in_use(port))
        with socket.create_connection(("127.0.0.1", port)):
            pids = server._find_pids_on_port(port)
        assert other.pid in pids and os.getpid() not in pids
        server._kill_process_on_port(port)  # not this server's child: left alone
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()


# --- the stable mirror -------------------------------------------------------

def mirror_of(port, private_tmp):
    return private_tmp / f"qorbex_kedro_viz_{port}"


def test_switch_mirrors_the_project_with_fresh_times_and_links(tmp_path, private_tmp, port):
    project = make_project(tmp_path / "p1")
    old = time.time() - 3600
    for rel in WRAPPER_FILES:
        os.utime(project / rel, (old, old))
    server = KedroVizServer(port=port)
    before = time.time() - 1
    server.switch_project(str(project))
    stable = mirror_of(port, private_tmp)
    assert server._stable_wrapper == stable and server._ready is False and server._project_path is None
    assert stat.S_IMODE(stable.stat().st_mode) == 0o700
    for rel in WRAPPER_FILES:
        assert (stable / rel).read_text() == f"one:{rel}\n"
        assert (stable / rel).stat().st_mtime >= before
    assert (stable / "conf/local").is_dir()
    for name in ("cache", ".viz"):
        assert (stable / name).is_symlink()
        assert os.readlink(stable / name) == str((project / name).resolve())
    assert sorted(p.name for p in stable.iterdir()) == [".viz", "cache", "conf", "label_mapping.json",
                                                         "pyproject.toml", "src"]
    # Again: links untouched, every file copied anew.
    links = {name: os.lstat(stable / name).st_ino for name in ("cache", ".viz")}
    mtime = (stable / "pyproject.toml").stat().st_mtime_ns
    time.sleep(0.01)
    server.switch_project(project)
    assert {name: os.lstat(stable / name).st_ino for name in ("cache", ".viz")} == links
    assert (stable / "pyproject.toml").stat().st_mtime_ns > mtime


def test_switch_replaces_foreign_links_and_real_directories_and_keeps_old_copies(tmp_path, private_tmp, port):
    first = make_project(tmp_path / "p1")
    second = make_project(tmp_path / "p2", "two", WRAPPER_FILES[:3])
    server = KedroVizServer(port=port)
    server.switch_project(first)
    stable = mirror_of(port, private_tmp)
    (first / "cache" / "stats.json").write_text("{}")
    # A real cache directory and a dangling .viz link in the mirror.
    (stable / "cache").unlink()
    (stable / "cache").mkdir()
    (stable / "cache" / "stray").write_text("x")
    (stable / ".viz").unlink()
    (stable / ".viz").symlink_to(tmp_path / "gone")
    server.switch_project(second)
    for name in ("cache", ".viz"):
        assert os.readlink(stable / name) == str(second / name)
    assert (first / "cache" / "stats.json").read_text() == "{}"
    assert (stable / "pyproject.toml").read_text().startswith("two:")
    assert (stable / "label_mapping.json").read_text().startswith("one:")  # missing in p2: old copy stays


def test_a_missing_project_is_accepted_and_gets_its_directories(tmp_path, private_tmp, port):
    server = KedroVizServer(port=port)
    server.switch_project(tmp_path / "nowhere")
    assert (tmp_path / "nowhere" / "cache").is_dir() and (tmp_path / "nowhere" / ".viz").is_dir()
    assert not (mirror_of(port, private_tmp) / "pyproject.toml").exists()


@pytest.mark.parametrize("plant", ["link", "world_writable", "file"])
def test_a_planted_mirror_is_refused(tmp_path, private_tmp, port, plant):
    stable = mirror_of(port, private_tmp)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "keep").write_text("k")
    if plant == "link":
        stable.symlink_to(elsewhere, target_is_directory=True)
    elif plant == "world_writable":
        stable.mkdir()
        stable.chmod(0o777)
        (stable / "keep").write_text("k")
    else:
        stable.write_text("k")
    project = make_project(tmp_path / "p1")
    server = KedroVizServer(port=port)
    with pytest.raises(PermissionError) as err:
        server.switch_project(project)
    assert err.value.filename == str(stable)
    assert server._stable_wrapper is None
    assert sorted(p.name for p in elsewhere.iterdir()) == ["keep"]
    if plant == "world_writable":
        assert sorted(p.name for p in stable.iterdir()) == ["keep"]


def test_an_existing_private_mirror_is_reused(tmp_path, private_tmp, port):
    stable = mirror_of(port, private_tmp)
    stable.mkdir(mode=0o700)
    (stable / "old").write_text("o")
    server = KedroVizServer(port=port)
    server.switch_project(make_project(tmp_path / "p1"))
    assert (stable / "old").exists() and (stable / "pyproject.toml").exists()


def test_trigger_reload_renews_only_an_existing_catalog(tmp_path, private_tmp, port):
    server = KedroVizServer(port=port)
    server.trigger_reload()  # nothing mirrored yet
    assert not mirror_of(port, private_tmp).exists()
    server.switch_project(make_project(tmp_path / "p1"))
    catalog = mirror_of(port, private_tmp) / "conf/base/catalog.yml"
    os.utime(catalog, (1000, 1000))
    server._ready = True
    server.trigger_reload()
    assert catalog.stat().st_mtime > 1000 and server._ready is True
    catalog.unlink()
    server.trigger_reload()
    assert not catalog.exists()


# --- readiness probes ----------------------------------------------------------

@pytest.mark.parametrize("status, expected", [(200, True), (404, False), (500, False), (None, False)])
def test_http_probe(foreign, port, status, expected):
    if status is not None:
        site = foreign(status)
    server = KedroVizServer(port=port)
    assert asyncio.run(server._is_http_ready()) is expected
    if status is not None:
        assert site.hits == ["/api/main"]


def test_a_foreign_server_is_never_probed_nor_taken_for_ready(foreign, port):
    site = foreign()
    server = KedroVizServer(port=port)
    assert asyncio.run(server.is_ready()) is False
    started = time.monotonic()
    assert asyncio.run(server.wait_until_ready(timeout=0)) is False
    assert time.monotonic() - started < 0.5
    assert asyncio.run(server.wait_until_ready(timeout=0.3, poll_interval=0.05)) is False
    server._ready = True
    assert asyncio.run(server.is_ready()) is False
    assert site.hits == [] and server._ready is True


@pytest.mark.parametrize("busy, timeout, pauses, polls", [
    (True, 0.0, 6, 17),    # 5 s at least: 17 polls of 0.3 s
    (True, 3.0, 6, 17),
    (True, 20.0, 6, 61),   # 20 - 6 x 0.3 = 18.2 s left
    (False, 0.0, 1, 17),   # a free port ends the pauses at once
    (False, 20.0, 1, 66),  # 19.7 s left
])
def test_wait_for_switch_pauses_then_waits_at_least_five_seconds(monkeypatch, port, busy, timeout,
                                                                 pauses, polls):
    clock = [1000.0]
    sleeps = []
    real_sleep = asyncio.sleep

    async def sleep(delay, result=None):
        sleeps.append(delay)
        clock[0] += delay
        await real_sleep(0)

    monkeypatch.setattr(viz.asyncio, "sleep", sleep)
    monkeypatch.setattr(viz.time, "time", lambda: clock[0])
    listener = socket.create_server(("127.0.0.1", port)) if busy else None
    try:
        server = KedroVizServer(port=port)
        assert asyncio.run(server.wait_for_switch(timeout=timeout)) is False
    finally:
        if listener:
            listener.close()
    assert sleeps == [0.3] * (pauses + polls)


# --- the child, with a stand-in kedro ------------------------------------------

def test_start_launches_the_child_in_its_own_session_over_the_mirror(standin, servers, tmp_path,
                                                                     private_tmp, port, monkeypatch):
    exit_calls = []
    for name in ("register", "unregister"):
        real = getattr(atexit, name)
        monkeypatch.setattr(atexit, name, lambda f, _real=real, _name=name: (exit_calls.append((_name, f)),
                                                                             _real(f))[1])
    project = make_project(tmp_path / "p1")
    (project / "cache").mkdir()
    (project / "cache" / "catalogue_stats.json").write_text("{}")
    server = servers(port=port)
    assert server.start(str(project)) is True
    stable = mirror_of(port, private_tmp)
    assert server._project_path == stable and server._atexit_registered is True
    assert exit_calls == [("register", server.stop)]
    assert ready(server) is True and server._ready is True
    [launch] = standin.launches()
    assert launch["argv"][1:] == ["viz", "run", "--port", str(port), "--no-browser", "--host", "127.0.0.1",
                                  "--include-hooks", "--autoreload"]
    assert Path(launch["cwd"]) == stable
    assert launch["pid"] == server.process.pid == launch["sid"] == launch["pgid"]
    assert launch["telemetry"] == "1"
    assert asyncio.run(server.is_ready()) is True
    assert standin.hits() == ["/api/main", "/api/main"]

    # Running: the mirror is refreshed, nothing is launched.
    server._ready = False
    (project / "pyproject.toml").write_text("changed\n")
    assert server.start(project) is True and server._ready is True
    assert (stable / "pyproject.toml").read_text() == "changed\n"
    assert len(standin.launches()) == 1

    server.stop()
    assert server.process is None and server._ready is False and server._project_path is None
    assert not alive(launch["pid"]) and wait_for(lambda: not alive(launch["grandchild"]))
    assert server._is_port_in_use(port) is False
    assert not stable.exists() and server._stable_wrapper is None
    assert (project / "cache" / "catalogue_stats.json").read_text() == "{}" and (project / ".viz").is_dir()
    assert server._atexit_registered is False
    assert exit_calls == [("register", server.stop), ("unregister", server.stop)]
    server.stop()  # again: only the port test


def test_two_event_loops_in_a_row_and_the_own_child_killed_on_the_port(standin, servers, tmp_path, port):
    server = servers(port=port)
    assert server.start(make_project(tmp_path / "p1")) is True
    assert ready(server) is True
    assert asyncio.run(server.is_ready()) is True
    assert asyncio.run(server.is_ready()) is True
    # The port's holder is of the server's own group: it may be killed.
    child = server.process.pid
    server._kill_process_on_port(port)
    assert wait_for(lambda: not alive(child) and not server._is_port_in_use(port))
    server.stop()  # a child that already ended
    assert server.process is None


def test_a_child_answering_otherwise_than_200_is_not_ready(standin, servers, tmp_path, port, monkeypatch):
    monkeypatch.setenv("VIZ_STANDIN_STATUS", "500")
    server = servers(port=port)
    assert server.start(make_project(tmp_path / "p1")) is True
    assert wait_for(lambda: server._is_port_in_use(port))
    assert ready(server, timeout=0.3) is False and server._ready is False
    server._ready = True
    assert asyncio.run(server.is_ready()) is False and server._ready is True
    assert standin.hits() and set(standin.hits()) == {"/api/main"}


def test_a_dead_child_is_replaced(standin, servers, tmp_path, port, monkeypatch):
    monkeypatch.setenv("VIZ_STANDIN_EXIT", "1")
    server = servers(port=port)
    project = make_project(tmp_path / "p1")
    assert server.start(project) is True
    first = server.process
    first.wait(timeout=10)
    assert asyncio.run(server.wait_until_ready(timeout=0.2, poll_interval=0.05)) is False
    monkeypatch.delenv("VIZ_STANDIN_EXIT")
    assert server.start(project) is True
    assert server.process is not first and server._ready is False
    assert wait_for(lambda: len(standin.launches()) == 2)
    dead, live = standin.launches()
    assert live["pid"] == server.process.pid
    assert wait_for(lambda: not alive(dead["grandchild"]))  # the old group went down
    assert ready(server) is True


def test_without_kedro_nothing_starts_and_the_mirror_stays(servers, tmp_path, private_tmp, port,
                                                          monkeypatch, capsys):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    server = servers(port=port)
    assert server.start(make_project(tmp_path / "p1")) is False
    assert capsys.readouterr().out == "Kedro CLI not found. Cannot start Kedro Viz.\n"
    assert (mirror_of(port, private_tmp) / "pyproject.toml").exists()
    assert (server.process, server._project_path, server._atexit_registered) == (None, None, False)


def test_a_launch_error_is_logged(servers, tmp_path, private_tmp, port, monkeypatch, caplog):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "kedro").write_text("#!/nonexistent/interpreter\n")
    (bin_dir / "kedro").chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    server = servers(port=port)
    assert server.start(make_project(tmp_path / "p1")) is False
    [record] = [r for r in caplog.records if r.name == "tarvello.viz"]
    assert record.levelname == "ERROR" and record.getMessage().startswith("Failed to start Kedro Viz: ")
    assert server.process is None and server._project_path == mirror_of(port, private_tmp)
    assert server._atexit_registered is False


def test_a_foreign_server_on_the_port_is_left_alone(standin, servers, tmp_path, port, caplog):
    other = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server = servers(port=port)
        assert wait_for(lambda: server._is_port_in_use(port))
        assert server.start(make_project(tmp_path / "p1")) is False
        assert [r.getMessage() for r in caplog.records if r.name == "tarvello.viz"] == [
            f"Port {port} is in use by another process; not starting Kedro Viz."]
        assert standin.launches() == [] and server.process is None
        server.stop()
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()


def test_interpreter_exit_stops_the_child(standin, tmp_path, private_tmp, port):
    project = make_project(tmp_path / "p1")
    script = textwrap.dedent(f"""
        import asyncio, tempfile
        tempfile.tempdir = {str(private_tmp)!r}
        from tarvello.viz import KedroVizServer
        server = KedroVizServer(port={port})
        assert server.start({str(project)!r})
        assert asyncio.run(server.wait_until_ready(timeout=10, poll_interval=0.02))
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
    [launch] = standin.launches()
    assert wait_for(lambda: not alive(launch["pid"]) and not alive(launch["grandchild"]))
    assert not mirror_of(port, private_tmp).exists()
    assert not KedroVizServer(port=port)._is_port_in_use(port)


# --- the real Kedro-Viz ----------------------------------------------------------

ONE_NODE = """<tarvello>
  <inputs><input id="1" label="Orders" location="orders.csv" format="CSV"/></inputs>
  <pipeline>
    <node id="2" type="filter_greater_than" label="{label}">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="column" value="amount" type="STRING"/>
      <inputPort name="value" value="100"/>
      <outputPort id="3" name="result" type="DATAFRAME"/>
    </node>
  </pipeline>
</tarvello>"""


def generated_project(root, label):
    from tarvello.library import TRANSFORM_REGISTRY
    from tarvello.parser import TarvelloSpecParser
    from tarvello.wrapper import ManagedProjectBuilder

    root.mkdir()
    (root / "orders.csv").write_text("amount\n50\n150\n")
    spec = TarvelloSpecParser.parse(ONE_NODE.format(label=label))
    ManagedProjectBuilder(root).build(spec, TRANSFORM_REGISTRY, include_viz_hooks=True)
    return root / "pipeline"


def listening(port):
    """Local addresses of the listening TCP sockets on the port (IPv4 and IPv6)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                address, hex_port = fields[1].rsplit(":", 1)
                if int(hex_port, 16) == port and fields[3] == "0A":
                    found.append(address)
    return found


def test_real_kedro_viz_serves_on_loopback_follows_a_switch_and_stops(servers, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("DO_NOT_TRACK", "1")
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{free_port()}")  # its PyPI check fails fast
    port = free_registered_port()
    first = generated_project(tmp_path / "w1", "Big orders")
    second = generated_project(tmp_path / "w2", "Large orders")
    server = servers(port=port)

    def graph_names():
        try:
            nodes = httpx.get(f"http://127.0.0.1:{port}/api/main", timeout=5).json()["nodes"]
        except (httpx.HTTPError, ValueError, KeyError):
            return set()
        return {n["name"] for n in nodes}

    assert server.start(first) is True
    assert asyncio.run(server.wait_until_ready(timeout=90, poll_interval=0.2)) is True
    assert listening(port) == ["0100007F"]
    assert "Big_orders" in graph_names()

    server.switch_project(second)
    assert server._ready is False
    assert asyncio.run(server.wait_for_switch(timeout=90)) is True
    assert wait_for(lambda: "Large_orders" in graph_names(), timeout=60)

    pid = server.process.pid
    server.stop()
    assert not alive(pid) and listening(port) == []
    assert not server._is_port_in_use(port)


# --- supervision that holds against reused IDs, secrets, neighbours and dead children ---

def unshare_works():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


REUSED_PID = """
import asyncio, json, os, signal, subprocess, sys, tempfile, time
tempfile.tempdir = {tmp!r}
from tarvello.viz import KedroVizServer

port = {port}
server = KedroVizServer(port=port)
assert server.start({project!r})
assert asyncio.run(server.wait_until_ready(timeout=30, poll_interval=0.02))
child = server.process
# The child crashes with its whole group, and the host collects it.
os.killpg(child.pid, signal.SIGKILL)
while child.poll() is None:
    time.sleep(0.01)
# This process is the namespace's init: its orphans (the grandchild) are
# collected too, so that nothing holds the child's ID any more.
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        if os.waitpid(-1, os.WNOHANG) == (0, 0):
            time.sleep(0.01)
    except ChildProcessError:
        break
# The kernel gives the child's ID to a foreign server in a session of its
# own: its group ID is the child's too, and it listens on the port.
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(child.pid - 1))
foreign = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                           start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
assert foreign.pid == child.pid == os.getpgid(foreign.pid), (foreign.pid, child.pid)
deadline = time.monotonic() + 20
while not server._is_port_in_use(port) and time.monotonic() < deadline:
    time.sleep(0.02)
found = server._find_pids_on_port(port)
server._kill_process_on_port(port)
server.stop()
time.sleep(0.2)
print(json.dumps({{"alive": foreign.poll() is None, "holder": foreign.pid in found,
                  "in_use": server._is_port_in_use(port)}}))
foreign.kill()
"""


@pytest.mark.skipif(not unshare_works(), reason="needs a PID namespace (unshare) to force an ID's reuse")
def test_a_reused_child_id_is_never_signalled(standin, tmp_path, private_tmp, port):
    project = make_project(tmp_path / "p1")
    script = REUSED_PID.format(tmp=str(private_tmp), port=port, project=str(project))
    # In a PID namespace of its own the host is alone, so the kernel hands out
    # the child's ID to the process the test asks for.
    done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"alive": True, "holder": True, "in_use": True}


CANARIES = {
    "GOOGLE_API_KEY": "canary-google", "OPENAI_API_KEY": "canary-openai", "AWS_ACCESS_KEY_ID": "canary-aws-id",
    "AWS_SECRET_ACCESS_KEY": "canary-aws-secret", "AWS_SESSION_TOKEN": "canary-aws-session",
    "GOOGLE_APPLICATION_CREDENTIALS": "/canary/google.json", "AZURE_STORAGE_CONNECTION_STRING": "canary-azure",
    "github_token": "canary-github", "DB_PASSWORD": "canary-db", "SERVICE_SECRET": "canary-service",
}


def test_the_child_does_not_get_the_hosts_credentials(servers, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
    for name, value in CANARIES.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("TARVELLO_CANARY_SETTING", "kept")
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{free_port()}")
    server = servers(port=free_registered_port())
    assert server.start(generated_project(tmp_path / "w1", "Big orders")) is True
    with open(f"/proc/{server.process.pid}/environ", "rb") as f:
        environ = f.read()
    names = {entry.split(b"=", 1)[0].decode() for entry in environ.split(b"\0") if entry}
    assert not names & set(CANARIES)
    assert b"canary" not in environ
    assert {"PATH", "HTTPS_PROXY", "TARVELLO_CANARY_SETTING", "KEDRO_DISABLE_TELEMETRY"} <= names
    assert b"\0KEDRO_DISABLE_TELEMETRY=1\0" in b"\0" + environ


def test_a_second_server_on_the_port_leaves_the_running_one_alone(standin, servers, tmp_path, private_tmp,
                                                                  port, caplog):
    first = make_project(tmp_path / "p1")
    second = make_project(tmp_path / "p2", "two")
    running = servers(port=port)
    assert running.start(first) is True and ready(running) is True
    stable = mirror_of(port, private_tmp)

    other = servers(port=port)
    assert other.start(second) is False
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        f"Port {port} is in use by another process; not starting Kedro Viz."]
    assert other._stable_wrapper is None
    assert (stable / "pyproject.toml").read_text() == "one:pyproject.toml\n"
    assert os.readlink(stable / "cache") == str(first / "cache")
    other.stop()
    assert (stable / "pyproject.toml").exists()

    # The mirror is shared by the port's servers: one that mirrors into it
    # still does not delete it from under the other's child.
    other.switch_project(second)
    other.stop()
    assert stable.is_dir() and other._stable_wrapper is None
    assert asyncio.run(running.is_ready()) is True and len(standin.launches()) == 1

    running.stop()
    assert not stable.exists()

    # Another server's child between two listeners (a reload) still holds the
    # mirror's lock: a start declines before it writes anything.
    with open(f"{stable}.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_SH)
        assert other.start(second) is False
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"][-1] == (
        f"Kedro Viz mirror {stable} is in use by another server's child; not starting Kedro Viz.")
    assert not stable.exists() and other.process is None


def ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


FOREIGN_V6 = """
import http.server, socket, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a") as f:
            f.write(self.path + "\\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
class Server(http.server.HTTPServer):
    address_family = socket.AF_INET6
Server(("::1", int(sys.argv[1])), Handler).serve_forever()
"""


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_a_foreign_server_on_ipv6_loopback_is_not_taken_for_the_child(standin, servers, tmp_path, port,
                                                                      monkeypatch, caplog):
    hits = tmp_path / "v6hits"

    def foreign_v6():
        proc = subprocess.Popen([sys.executable, "-c", FOREIGN_V6, str(port), str(hits)])
        assert wait_for(lambda: proc.pid in server._find_pids_on_port(port) or proc.poll() is not None)
        return proc

    # A child serves on 127.0.0.1; a foreign server then takes [::1] on its port.
    server = servers(port=port)
    assert server.start(make_project(tmp_path / "p1")) is True and ready(server) is True
    foreign = foreign_v6()
    try:
        assert foreign.pid in server._find_pids_on_port(port)
        assert asyncio.run(server.is_ready()) is False
        assert asyncio.run(server.wait_until_ready(timeout=0.3, poll_interval=0.05)) is False
        server.stop()
        assert foreign.poll() is None
        assert server._is_port_in_use(port) is True  # the IPv6 listener counts

        # The real Kedro-Viz is not launched beside it.
        monkeypatch.setenv("PATH", f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
        caplog.clear()
        assert server.start(make_project(tmp_path / "p2")) is False
        assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
            f"Port {port} is in use by another process; not starting Kedro Viz."]
        assert asyncio.run(server._is_http_ready()) is False  # probes go to 127.0.0.1
        assert server.get_url() == f"http://localhost:{port}"
        assert foreign.poll() is None and not hits.exists()
        assert len(standin.launches()) == 1
    finally:
        foreign.kill()
        foreign.wait()


def free_port_above_49151():
    rng = random.Random()
    while True:
        port = rng.randrange(49152, 65536)
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port


def test_a_child_refusing_its_port_ends_the_wait_at_once(servers, tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("PATH", f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("DO_NOT_TRACK", "1")
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{free_port()}")
    server = servers(port=free_port_above_49151())
    assert server.start(generated_project(tmp_path / "w1", "Big orders")) is True
    try:
        output = os.readlink(f"/proc/{server.process.pid}/fd/1")
    except FileNotFoundError:  # already gone
        output = ""
    assert not output.startswith("pipe:")
    started = time.monotonic()
    assert asyncio.run(server.wait_until_ready(timeout=240, poll_interval=0.2)) is False
    assert time.monotonic() - started < 120
    [record] = [r for r in caplog.records if r.name == "tarvello.viz" and r.levelname == "ERROR"]
    message = record.getMessage()
    assert re.match(r"Kedro Viz exited with code [1-9][0-9]*; its last output:\n", message)
    assert "Cannot allocate an open TCP port" in message
    assert len(message.splitlines()) <= 21


def test_a_noisy_child_neither_stalls_nor_fills_the_disk(standin, servers, tmp_path, port, monkeypatch, caplog):
    monkeypatch.setenv("VIZ_STANDIN_NOISE", "200000")  # about 3 MB, far beyond a pipe's 64 KiB
    server = servers(port=port)
    assert server.start(make_project(tmp_path / "p1")) is True
    assert ready(server, timeout=60) is True
    stored = os.stat(f"/proc/{server.process.pid}/fd/1")
    assert stored.st_size > 3_000_000 and stored.st_blocks * 512 < 512 * 1024
    server.stop()

    monkeypatch.setenv("VIZ_STANDIN_EXIT", "1")
    assert server.start(make_project(tmp_path / "p1")) is True
    started = time.monotonic()
    assert asyncio.run(server.wait_until_ready(timeout=120, poll_interval=0.05)) is False
    assert time.monotonic() - started < 60
    message = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"][-1]
    assert message.splitlines() == ["Kedro Viz exited with code 3; its last output:"] + [
        f"noise line {i}" for i in range(199980, 200000)]
