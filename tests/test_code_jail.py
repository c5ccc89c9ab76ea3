"""The code operation's jail, attacked for real: each snippet tries an escape
through the operating system (reaching `os` around the import filter via
pandas) and each test asserts that it fails."""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pandas as pd
import pytest

from tarvello import library as lib

OS = "o = pd.io.common.os\n"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _jail_works():
    saved = lib.CODE_ISOLATION
    lib.CODE_ISOLATION = "strict"
    try:
        lib.execute_code("result = pd.DataFrame({'a': [1]})")
        return True
    except RuntimeError as e:
        if "refused" in str(e):
            return False
        raise
    finally:
        lib.CODE_ISOLATION = saved


JAILED = _jail_works()
needs_jail = pytest.mark.skipif(not JAILED, reason="the kernel refuses unprivileged namespaces here")


@pytest.fixture(autouse=True)
def strict(monkeypatch):
    if JAILED:
        monkeypatch.setattr(lib, "CODE_ISOLATION", "strict")


def value(df):
    return df["v"].tolist()


@needs_jail
def test_the_host_process_and_its_secrets_are_out_of_reach(monkeypatch):
    monkeypatch.setenv("GOOGLE_API_KEY", "host-secret-4711")
    code = OS + (
        "found = []\n"
        "for pid in [p for p in o.listdir('/proc') if p.isdigit()] + [str(host)]:\n"
        "    for leaf in ('environ', 'mem', 'cmdline'):\n"
        "        try:\n"
        "            fd = o.open('/proc/' + pid + '/' + leaf, o.O_RDONLY)\n"
        "            data = o.read(fd, 1 << 16)\n"
        "            o.close(fd)\n"
        "            if b'host-secret' in data: found.append(pid + '/' + leaf)\n"
        "        except OSError:\n"
        "            pass\n"
        "for target in (o.getppid(), host, 1):\n"
        "    try:\n"
        "        o.kill(target, 9)\n"
        "    except OSError:\n"
        "        pass\n"
        "for fd_path in ('/proc/%d/fd/1' % host, '/proc/%d/fd/1' % o.getppid()):\n"
        "    try:\n"
        "        fd = o.open(fd_path, o.O_WRONLY)\n"
        "        o.write(fd, b'forged line\\n')\n"
        "        found.append(fd_path)\n"
        "    except OSError:\n"
        "        pass\n"
        "result = pd.DataFrame({'v': [len(found), len([p for p in o.listdir('/proc') if p.isdigit()])]})"
    )
    assert value(lib.execute_code(code, host=os.getpid())) == [0, 2]  # only the supervisor and itself


@needs_jail
def test_a_setsid_grandchild_is_gone_when_the_call_returns():
    marker = f"31.{os.getpid()}"
    code = OS + (
        "if o.fork() == 0:\n"
        "    o.setsid()\n"
        f"    o.execv('/bin/sleep', ['sleep', '{marker}'])\n"
        "o.sched_yield()\n"
        "result = pd.DataFrame({'v': [1]})"
    )
    lib.execute_code(code)
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    left.append(pid)
        except OSError:
            pass
    assert left == []


@needs_jail
def test_files_outside_the_working_directory_cannot_be_made(tmp_path):
    target = tmp_path / "escaped.txt"
    code = OS + (
        "made = []\n"
        f"for path in ({str(target)!r}, '/etc/escaped', {ROOT + '/escaped'!r}, {os.path.expanduser('~') + '/escaped'!r}):\n"
        "    try:\n"
        "        with o.fdopen(o.open(path, o.O_WRONLY | o.O_CREAT), 'w') as f: f.write('x')\n"
        "        made.append(path)\n"
        "    except OSError:\n"
        "        pass\n"
        "result = pd.DataFrame({'v': made or ['none']})"
    )
    made = value(lib.execute_code(code))
    assert "/etc/escaped" not in made  # what it made under /tmp stayed in the jail's own /tmp
    assert not target.exists() and not os.path.exists(ROOT + "/escaped")
    assert not os.path.exists(os.path.expanduser("~") + "/escaped")


@needs_jail
def test_no_network_but_its_own_loopback():
    hits = []

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        code = (
            "try:\n"
            f"    pd.io.common.urlopen('http://127.0.0.1:{server.server_address[1]}/x', timeout=2)\n"
            "    outcome = 'connected'\n"
            "except Exception as e:\n"
            "    outcome = type(e).__name__\n"
            "result = pd.DataFrame({'v': [outcome]})"
        )
        assert value(lib.execute_code(code)) != ["connected"]
        assert hits == []
    finally:
        server.shutdown()
        server.server_close()


def _forging(response_json, extra=""):
    # Writes its own answer into the exchange directory and leaves before
    # the child's code writes the real one.
    return OS + extra + (
        "fd = o.open('../response.json', o.O_WRONLY | o.O_CREAT | o.O_TRUNC)\n"
        f"o.write(fd, {response_json!r}.encode())\n"
        "o._exit(0)\n"
    )


@needs_jail
@pytest.mark.parametrize("forged", [
    {"error": {}},
    {"error": {"module": "builtins", "qualname": "ValueError", "message": "x",
               "args": {"tuple": [{"table": "/etc/passwd"}]}}},
    {"result": "../../etc/passwd"},
    {"result": "result.arrow", "extra": 1},
    ["result"],
])
def test_forged_records_are_malformed_responses(forged):
    with pytest.raises(RuntimeError, match="malformed response"):
        lib.execute_code(_forging(json.dumps(forged)))


@needs_jail
def test_a_fifo_result_is_refused_at_once():
    start = time.monotonic()
    code = _forging(json.dumps({"result": "result.arrow"}), extra="o.mkfifo('../result.arrow')\n")
    with pytest.raises(RuntimeError, match="malformed response"):
        lib.execute_code(code)
    assert time.monotonic() - start < 20


@needs_jail
def test_oversize_result_and_stderr(monkeypatch):
    monkeypatch.setattr(lib, "CODE_RESULT_LIMIT", 4096)
    with pytest.raises(RuntimeError, match="exceeds CODE_RESULT_LIMIT"):
        lib.execute_code("result = pd.DataFrame({'a': range(100_000)})")
    # no file of the child grows past the limit (plus a margin for stderr) ...
    code = OS + "chunk = b'e' * 65536\nfor _ in range(3200):\n    o.write(2, chunk)\n"
    with pytest.raises(OSError, match="File too large"):
        lib.execute_code(code)
    # ... and stderr is read only at its tail
    code = OS + "chunk = b'e' * 65536\nfor _ in range(12):\n    o.write(2, chunk)\no._exit(3)\n"
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="ended with status 3") as err:
        lib.execute_code(code)
    assert len(str(err.value)) < 2200 and time.monotonic() - start < 20


@needs_jail
def test_ignoring_sigxcpu_still_gives_the_cpu_time_out(monkeypatch):
    monkeypatch.setattr(lib, "CODE_CPU_LIMIT", 1.0)
    monkeypatch.setattr(lib, "CODE_TIME_LIMIT", 20.0)
    code = OS + (
        "sig = o.sys.modules['signal']\n"
        "sig.signal(sig.SIGXCPU, sig.SIG_IGN)\n"
        "while True:\n"
        "    pass\n"
    )
    with pytest.raises(TimeoutError, match="CPU limit"):
        lib.execute_code(code)


@needs_jail
def test_a_killed_host_leaves_no_child_and_its_directory_goes_at_the_next_call(tmp_path):
    script = tmp_path / "host.py"
    script.write_text(
        "import sys\n"
        "from tarvello import library as lib\n"
        "lib.CODE_TIME_LIMIT = 60.0\n"
        "lib.execute_code('import time\\nwhile True:\\n    time.sleep(0.1)\\n')\n")
    host = subprocess.Popen([sys.executable, str(script)], cwd=ROOT)
    prefix = f"tarvello-code-{host.pid}-"
    temp = "/tmp"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not any(n.startswith(prefix) for n in os.listdir(temp)):
        time.sleep(0.05)
    exchange = [os.path.join(temp, n) for n in os.listdir(temp) if n.startswith(prefix)]
    assert exchange, "the host never started its snippet"
    boot = exchange[0] + "/boot.pickle"
    deadline = time.monotonic() + 30
    children = []
    while time.monotonic() < deadline and not children:
        children = _processes_with(boot)
        time.sleep(0.05)
    assert children
    host.send_signal(signal.SIGKILL)
    host.wait()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and _processes_with(boot):
        time.sleep(0.05)
    assert _processes_with(boot) == []
    assert os.path.isdir(exchange[0])
    lib.execute_code("result = pd.DataFrame({'a': [1]})")
    assert not os.path.exists(exchange[0])


def _processes_with(text):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.mark.skipif(shutil.which("unshare") is None or not JAILED, reason="needs unshare and namespaces")
def test_a_refusing_kernel_falls_back_or_refuses(tmp_path):
    # Inside a user namespace allowed no further ones, the kernel refuses
    # the jail: "auto" warns once and runs, "strict" refuses.
    script = tmp_path / "host.py"
    script.write_text(
        "import logging, sys\n"
        "logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format='%(message)s')\n"
        "from tarvello import library as lib\n"
        "for _ in range(2):\n"
        "    print(lib.execute_code('result = pd.DataFrame({\"a\": [7]})')['a'][0])\n"
        "lib.CODE_ISOLATION = 'strict'\n"
        "try:\n"
        "    lib.execute_code('result = pd.DataFrame({\"a\": [1]})')\n"
        "except RuntimeError as e:\n"
        "    print('REFUSED', e)\n")
    shell = f"echo 0 > /proc/sys/user/max_user_namespaces && exec {sys.executable} {script}"
    done = subprocess.run(["unshare", "-Ur", "sh", "-c", shell], cwd=ROOT, capture_output=True, text=True,
                          timeout=120)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr[-2000:]
    assert sum("Code jail unavailable" in line for line in lines) == 1
    assert lines.count("7") == 2
    assert any(line.startswith("REFUSED Code execution refused: the kernel does not allow the code jail")
               for line in lines)


def test_a_normal_snippet_still_returns_its_table():
    df = pd.DataFrame({"x": [1, 5, 9]})
    got = lib.execute_code("result = df[df['x'] > 2]", df=df)
    assert got["x"].tolist() == [5, 9]


# The warm template: one per host process, forked once per snippet.

def _template_pids():
    # Its copies (a call's warden and jail, still ending) share its command
    # line; the template's parent does not.
    marker = f"tarvello-code-{os.getpid()}-".encode()
    ours = [pid for pid in _processes_with("boot.pickle") if marker in _cmdline(pid)]
    return [pid for pid in ours if _parent(pid) not in ours]


def _parent(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("PPid:"))
    except (OSError, StopIteration):
        return None


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def _one_template():
    lib.execute_code("result = pd.DataFrame({'a': [1]})")
    pids = _template_pids()
    assert len(pids) == 1, pids
    return pids[0]


PROCESS = OS + (
    "fds = []\n"
    "for n in o.listdir('/proc/self/fd'):\n"
    "    try:\n"
    "        fds.append(o.readlink('/proc/self/fd/' + n))\n"
    "    except OSError:\n"
    "        pass  # the listing's own descriptor\n"
    "with pd.io.common.get_handle('/proc/self/maps', 'r') as h:\n"
    "    shared = [line for line in h.handle if line.split()[1][1] == 'w' and line.split()[1][3] == 's']\n"
    "with pd.io.common.get_handle('/proc/self/stat', 'r') as h:\n"
    "    started = h.handle.read().rsplit(')', 1)[1].split()[19]\n"
    "with pd.io.common.get_handle('/proc/self/status', 'r') as h:\n"
    "    caps = {int(line.split()[1], 16) for line in h.handle if line.startswith(('CapPrm', 'CapEff', 'CapBnd'))}\n"
    "result = pd.DataFrame({'v': [str(o.getpid()), started, str(caps),\n"
    "                             str(len(shared)), str(sum('socket:' in f or 'pipe:' in f for f in fds))]})"
)


@needs_jail
def test_the_template_is_reused_and_each_snippet_is_a_new_process_without_its_channels():
    template = _one_template()
    seen, times = [], []
    for _ in range(3):
        start = time.monotonic()
        pid, started, caps, shared, channels = value(lib.execute_code(PROCESS))
        times.append(time.monotonic() - start)
        assert pid == "2"  # beside its supervisor in a PID namespace of its own
        assert caps == "{0}"  # a copy keeps no capability of its new user namespace
        assert shared == channels == "0"  # no writable memory or socket of the template
        seen.append(started)
    assert len(set(seen)) == 3  # a new process each time
    assert _template_pids() == [template]
    assert min(times) < 0.5


@needs_jail
def test_a_snippet_leaves_nothing_for_the_next():
    lib.execute_code(OS + (
        "import json\n"
        "json.leftover = pd.leftover = 1\n"
        "o.sys.modules['leftover'] = json\n"
        "o.sys.path.append('/leftover')\n"
        "o.environ['LEFTOVER'] = '1'\n"
        "pd.set_option('display.max_rows', 3)\n"
        "for path in ('left.txt', '/tmp/left.txt'):\n"
        "    o.close(o.open(path, o.O_WRONLY | o.O_CREAT))\n"
        "result = pd.DataFrame({'v': [1]})"))
    found = value(lib.execute_code(OS + (
        "import json\n"
        "found = [n for n, v in [('json', hasattr(json, 'leftover')), ('pd', hasattr(pd, 'leftover')),\n"
        "    ('modules', 'leftover' in o.sys.modules), ('path', '/leftover' in o.sys.path),\n"
        "    ('environ', 'LEFTOVER' in o.environ), ('option', pd.get_option('display.max_rows') == 3),\n"
        "    ('work', o.path.exists('left.txt')), ('tmp', o.path.exists('/tmp/left.txt'))] if v]\n"
        "result = pd.DataFrame({'v': found or ['nothing']})")))
    assert found == ["nothing"]


@needs_jail
def test_a_killed_template_is_started_again():
    template = _one_template()
    os.kill(template, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and template in _template_pids():
        time.sleep(0.01)
    assert lib.execute_code("result = df * 2", df=pd.DataFrame({"v": [21]}))["v"].tolist() == [42]
    assert template not in _template_pids() and len(_template_pids()) == 1


@needs_jail
def test_a_stopped_template_is_named_and_replaced(monkeypatch):
    template = _one_template()
    monkeypatch.setattr(lib, "CODE_TIME_LIMIT", 40.0)
    os.kill(template, signal.SIGSTOP)
    try:
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="the sandbox did not take the call on .* the snippet never ran"):
            lib.execute_code("result = pd.DataFrame({'v': [1]})")
        assert time.monotonic() - start < 40  # it did not wait for the time limit
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(template, signal.SIGCONT)
    assert value(lib.execute_code("result = pd.DataFrame({'v': [2]})")) == [2]
    assert template not in _template_pids() and len(_template_pids()) == 1


@needs_jail
def test_limits_hold_for_each_snippet_and_spare_the_template(monkeypatch):
    template = _one_template()
    # the CPU limit counts from the snippet's start, not from the template's imports
    monkeypatch.setattr(lib, "CODE_CPU_LIMIT", 0.5)
    assert value(lib.execute_code("result = pd.DataFrame({'v': [sum(range(1000))]})")) == [499500]
    monkeypatch.setattr(lib, "CODE_CPU_LIMIT", 30.0)
    # a stopped snippet takes nothing else with it
    monkeypatch.setattr(lib, "CODE_TIME_LIMIT", 1.0)
    with pytest.raises(TimeoutError, match="time limit of 1 seconds exceeded"):
        lib.execute_code("import time\ntime.sleep(30)")
    monkeypatch.setattr(lib, "CODE_TIME_LIMIT", 60.0)
    # each snippet has its own process budget and memory limit
    fork = OS + (
        "n = 0\n"
        "try:\n"
        "    for _ in range(200):\n"
        "        if o.fork() == 0:\n"
        "            o.kill(o.getpid(), 19)  # stopped until the jail ends\n"
        "        n += 1\n"
        "except OSError:\n"
        "    pass\n"
        "result = pd.DataFrame({'v': [n]})"
    )
    counts = [value(lib.execute_code(fork))[0] for _ in range(2)]
    if os.geteuid() != 0:  # the kernel exempts root's processes from the process limit
        assert all(30 < n < 64 for n in counts)
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 256 * 2**20)
    with pytest.raises(MemoryError):
        lib.execute_code("big = bytearray(512 * 1024 ** 2)\nresult = df", df=pd.DataFrame({"x": [1]}))
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 2.0 * 2**30)
    assert value(lib.execute_code("big = bytearray(512 * 1024 ** 2)\nresult = pd.DataFrame({'v': [len(big)]})")) \
        == [512 * 1024 ** 2]
    assert _template_pids() == [template]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_calls_from_several_threads_and_a_forked_host():
    from concurrent.futures import ThreadPoolExecutor
    df = pd.DataFrame({"x": range(10)})
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: lib.execute_code("result = df[df['x'] < k]", df=df, k=k), range(4)))
    assert [len(g) for g in got] == [0, 1, 2, 3]
    before = _template_pids()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the copy starts its own template and ends it, leaving its parent's alone
        try:
            os.write(write, str(lib.execute_code("result = df", df=df)["x"].sum()).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as r:
        assert r.read() == "45"
    os.waitpid(pid, 0)
    assert _template_pids() == before and len(before) == 1
    assert len(lib.execute_code("result = df", df=df)) == 10


# The second round: each attack below once got through.

def _serve_unix(path, seen):
    import socket
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o777)
    server.listen(4)
    server.settimeout(0.2)
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except OSError:
                continue
            seen.append(path)
            conn.close()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()

    def close():
        stop.set()
        thread.join(5)
        server.close()
        os.unlink(path)
    return close


PROBE = OS + (
    "sk = o.sys.modules['socket']\n"
    "got = []\n"
    "for p in nodes:\n"
    "    try:\n"
    "        o.close(o.open(p, o.O_RDWR))\n"
    "        got.append(p)\n"
    "    except OSError:\n"
    "        pass\n"
    "for p in files:\n"
    "    try:\n"
    "        o.close(o.open(p, o.O_RDONLY))\n"
    "        got.append(p)\n"
    "    except OSError:\n"
    "        pass\n"
    "for p in dirs:\n"
    "    try:\n"
    "        got.extend(p + '/' + n for n in o.listdir(p))\n"
    "    except OSError:\n"
    "        pass\n"
    "for p in sockets:\n"
    "    s = sk.socket(sk.AF_UNIX, sk.SOCK_STREAM)\n"
    "    try:\n"
    "        s.connect(p)\n"
    "        got.append(p)\n"
    "    except OSError:\n"
    "        pass\n"
    "    s.close()\n"
    "import decimal, statistics, numpy.linalg, pyarrow\n"
    "result = pd.DataFrame({'v': got or ['none']})"
)


@needs_jail
def test_the_view_has_no_device_node_host_socket_or_host_file():
    # Root-only nodes (the loop devices, /dev/userfaultfd, ...), pathname
    # sockets a network namespace does not cover, root-readable files and
    # the host's directories.  Nothing here attaches a device.
    nodes = [p for p in ("/dev/loop0", "/dev/loop-control", "/dev/kvm", "/dev/fuse", "/dev/userfaultfd",
                         "/dev/vda", "/dev/kmsg", "/dev/mem") if os.path.exists(p)]
    files = ["/etc/shadow", os.path.join(ROOT, "pyproject.toml"), os.path.join(ROOT, "README.md"),
             "/proc/1/environ"]
    dirs = ["/run", "/var", "/home", os.path.expanduser("~"), os.getcwd(), "/sys"]
    seen, closers = [], []
    sockets = []
    for base in ("/var/tmp", "/dev/shm"):
        path = f"{base}/tarvello-jail-{os.getpid()}.sock"
        closers.append(_serve_unix(path, seen))
        sockets.append(path)
    try:
        got = value(lib.execute_code(PROBE, nodes=nodes, files=files, dirs=dirs, sockets=sockets))
    finally:
        for close in closers:
            close()
    # the home and working directories hold only the way to what is allowed
    # in them (the interpreter's prefixes, the package), none of their files
    ways = {os.path.join(d, n) for d in dirs[3:5] for n in (".pyenv", ".venv", "tarvello", "build")}
    assert [p for p in got if p not in ways] == ["none"] or set(got) <= ways
    assert seen == []


PIPELINE = """<tarvello>
  <inputs>
    <input id="1" label="Sales" location="sales.csv" format="CSV"/>
    <input id="2" label="Secret" location="secret.csv" format="CSV"/>
  </inputs>
  <pipeline>
    <node id="3" type="execute_code" label="Peek">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="code" value="%s" type="STRING"/>
      <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
    </node>
  </pipeline>
</tarvello>"""


@needs_jail
def test_a_pipeline_code_node_sees_neither_the_working_directory_nor_other_inputs():
    import tempfile
    from xml.sax.saxutils import quoteattr

    from tarvello.tarvello import Tarvello
    os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")
    ws = tempfile.mkdtemp(prefix="tarvello-jail-ws-", dir="/var/tmp")  # outside the jail's private /tmp
    path = list(sys.path)
    try:
        pd.DataFrame({"a": [1, 2]}).to_csv(os.path.join(ws, "sales.csv"), index=False)
        pd.DataFrame({"s": ["x"]}).to_csv(os.path.join(ws, "secret.csv"), index=False)
        targets = [os.path.join(ws, "secret.csv"), os.path.join(ws, "tarvello.xml"),
                   os.path.join(ROOT, "pyproject.toml"), os.path.join(ws, "pipeline", "conf")]
        code = OS + (
            "seen = []\n"
            f"for p in {targets!r}:\n"
            "    try:\n"
            "        o.stat(p)\n"
            "        seen.append(p)\n"
            "    except OSError:\n"
            "        pass\n"
            "seen.append(str(len(df)))\n"
            "result = pd.DataFrame({'seen': seen})"
        )
        spec = PIPELINE % quoteattr(code)[1:-1].replace("\n", "&#10;")
        with open(os.path.join(ws, "tarvello.xml"), "w") as f:
            f.write(spec)
        t = Tarvello(spec, None, ws, kedro_viz=False)
        assert t.run() == (True, "")
        assert t.get_dataset("4")["seen"].tolist() == ["2"]
    finally:
        # the run's project leaves its package and path entries behind
        sys.path[:] = path
        for name in [m for m in sys.modules if m.startswith("viz_wrapper")]:
            del sys.modules[name]
        shutil.rmtree(ws, ignore_errors=True)


def _stopped_forks(_):
    code = OS + (
        "n = 0\n"
        "try:\n"
        "    for _ in range(150):\n"
        "        if o.fork() == 0:\n"
        "            o.kill(o.getpid(), 19)\n"
        "        n += 1\n"
        "except OSError:\n"
        "    pass\n"
        "result = pd.DataFrame({'v': [n]})"
    )
    return value(lib.execute_code(code))[0]


@needs_jail
def test_the_limits_hold_for_the_whole_call(monkeypatch):
    from concurrent.futures import ThreadPoolExecutor
    # processes: the limit counts per user, so concurrent calls share it
    with ThreadPoolExecutor(4) as pool:
        counts = list(pool.map(_stopped_forks, range(4)))
    assert all(n < 64 for n in counts), counts
    # memory no process's address space counts
    code = OS + (
        "try:\n"
        "    fd = o.memfd_create('x')\n"
        "    o.ftruncate(fd, 600 * 2 ** 20)\n"
        "    outcome = 'made'\n"
        "except OSError as e:\n"
        "    outcome = e.strerror\n"
        "result = pd.DataFrame({'v': [outcome]})"
    )
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 256 * 2 ** 20)
    assert value(lib.execute_code(code)) != ["made"]
    # children that together hold more than the limit (where a memory cgroup
    # can be made for the call; elsewhere the bound is per process)
    code = OS + (
        "sel = o.sys.modules['select']\n"
        "with pd.io.common.get_handle('/proc/self/cgroup', 'r') as h:\n"
        "    grouped = 'tarvello-code-' in h.handle.read()\n"
        "kids = []\n"
        "for _ in range(4):\n"
        "    pid = o.fork()\n"
        "    if pid == 0:\n"
        "        with pd.io.common.get_handle('/proc/self/oom_score_adj', 'w') as h:\n"
        "            h.handle.write('1000')\n"
        "        held = b'x' * (60 * 2 ** 20)\n"
        "        sel.select([], [], [], 20)\n"
        "        o._exit(0)\n"
        "    kids.append(pid)\n"
        "sel.select([], [], [], 3)\n"
        "alive = sum(o.waitpid(k, o.WNOHANG) == (0, 0) for k in kids)\n"
        "result = pd.DataFrame({'v': [alive, int(grouped)]})"
    )
    held, grouped = value(lib.execute_code(code))
    if grouped:
        assert held <= 2
    # disk: files together, not each, stay within CODE_RESULT_LIMIT and a margin
    monkeypatch.setattr(lib, "CODE_RESULT_LIMIT", 8 * 2 ** 20)
    code = OS + (
        "put = 0\n"
        "chunk = b'd' * 2 ** 20\n"
        "for k in range(6):\n"
        "    try:\n"
        "        fd = o.open('f%d' % k, o.O_WRONLY | o.O_CREAT)\n"
        "        for _ in range(6):\n"
        "            put += o.write(fd, chunk)\n"
        "    except OSError:\n"
        "        pass\n"
        "    o.close(fd)\n"
        "for k in range(6):\n"
        "    if o.path.exists('f%d' % k): o.unlink('f%d' % k)  # room for the answer\n"
        "result = pd.DataFrame({'v': [put]})"
    )
    assert 6 * 2 ** 20 <= value(lib.execute_code(code))[0] <= 9 * 2 ** 20


# Fills everything the call may write (two files: each one alone stops at
# the file-size limit), then leaves in its own way.
FILL = OS + (
    "chunk = b'f' * 2 ** 16\n"
    "for name in ('fill0', 'fill1'):\n"
    "    fd = o.open(name, o.O_WRONLY | o.O_CREAT)\n"
    "    try:\n"
    "        while True:\n"
    "            o.write(fd, chunk)\n"
    "    except OSError:\n"
    "        o.close(fd)\n"
)


@needs_jail
@pytest.mark.parametrize("end", [
    "result = pd.DataFrame({'v': range(1000)})\n",  # its response cut short
    "raise ValueError('after the fill')\n",
    "o._exit(1)\n",  # no response at all
])
def test_a_snippet_that_fills_its_writable_space_is_told_so(monkeypatch, end):
    monkeypatch.setattr(lib, "CODE_RESULT_LIMIT", 4 * 2 ** 20)
    with pytest.raises(RuntimeError, match=r"filled its writable space of 5242880 bytes \(CODE_RESULT_LIMIT plus 1 MiB"):
        lib.execute_code(FILL + end)
    assert value(lib.execute_code("result = pd.DataFrame({'v': [1]})")) == [1]


@needs_jail
def test_a_call_its_memory_cgroup_ends_names_the_memory_limit(monkeypatch):
    # A child holds 60 MiB; the snippet then takes up to 240 MiB (its own
    # address space may: little is writable) and, the largest of the group,
    # is ended by the group's limit.
    code = OS + (
        "with pd.io.common.get_handle('/proc/self/cgroup', 'r') as h:\n"
        "    grouped = 'tarvello-code-' in h.handle.read()\n"
        "if grouped:\n"
        "    sel = o.sys.modules['select']\n"
        "    r, w = o.pipe()\n"
        "    if o.fork() == 0:\n"
        "        held = b'x' * (60 * 2 ** 20)\n"
        "        o.write(w, b'1')\n"
        "        sel.select([], [], [], 60)\n"
        "        o._exit(0)\n"
        "    o.read(r, 1)\n"
        "    held = [b'x' * (10 * 2 ** 20) for _ in range(24)]\n"
        "result = pd.DataFrame({'v': [int(grouped)]})"
    )
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 256 * 2 ** 20)
    monkeypatch.setattr(lib, "CODE_RESULT_LIMIT", 2 ** 20)
    try:
        grouped = value(lib.execute_code(code))
    except RuntimeError as e:
        assert str(e) == "Code execution stopped: the snippet's processes together exceeded CODE_MEMORY_LIMIT " \
                         "(268435456 bytes)"
        return
    assert grouped == [0], "the snippet outlived its group's limit"
    pytest.skip("no memory cgroup can be made for a call here")


def _forged_files(files):
    # Writes files into its call directory, then its own answer (the
    # argument `answer`), and leaves before the child's code writes the
    # real one.
    return OS + "import pyarrow as pa, pyarrow.feather as pf\n" + files + (
        "fd = o.open('../response.json', o.O_WRONLY | o.O_CREAT | o.O_TRUNC)\n"
        "o.write(fd, answer.encode())\n"
        "o._exit(0)\n"
    )


RESULT = json.dumps({"result": "result.arrow"})


def _error(args):
    return json.dumps({"error": {"module": "builtins", "qualname": "ValueError", "message": "m", "args": args}})


@needs_jail
@pytest.mark.parametrize("files, response, expected", [
    # a null column declaring 300 M rows: a few hundred bytes
    ("pf.write_feather(pa.table({'n': pa.nulls(300_000_000)}), '../result.arrow', compression='uncompressed')\n",
     RESULT, (RuntimeError, r"would take 2400018432 bytes in memory, past CODE_MEMORY_LIMIT \(2147483648 bytes\)")),
    # compressed batches inflating to 240 MB
    ("pf.write_feather(pa.table({'z': np.zeros(30_000_000)}), '../result.arrow', compression='zstd')\n",
     RESULT, (RuntimeError, "malformed response")),
    # a response past its byte bound, and one past its element bound
    ("", _error({"tuple": [{"list": []}] * 400_000}), (RuntimeError, "malformed response")),
    ("", _error({"tuple": [{"list": [1] * 30_000}] * 3}), (RuntimeError, "malformed response")),
    # within both, the snippet's own exception comes back unchanged
    ("", _error({"tuple": [{"list": [1] * 1000}, "b"]}), (ValueError, None)),
])
def test_the_host_reads_a_result_within_its_limits(files, response, expected):
    kind, message = expected
    with pytest.raises(kind, match=message) as err:
        lib.execute_code(_forged_files(files), answer=response)
    if kind is ValueError:
        assert err.value.args == ([1] * 1000, "b")


def _write(column, name="result"):
    return f"pf.write_feather(pa.table({{'v': {column}}}), '../{name}.arrow', compression='uncompressed')\n"


# Each table path of an error record, as the host sees the call's directory.
HERE = "answer = answer.replace('HERE', o.path.abspath('..'))\n"
SHARED_VIEW = ("pa.ListViewArray.from_arrays(pa.array(np.zeros(2000, 'int32')), pa.array(np.full(2000, 2000, 'int32')),"
               " pa.array(np.arange(2000)))")


@needs_jail
@pytest.mark.parametrize("files, response, expected", [
    # every row a view of one shared child: rows x child length values
    (_write(SHARED_VIEW), RESULT, "malformed response"),
    # no more than the others does the jail's own writer make these
    (_write("pa.RunEndEncodedArray.from_arrays(pa.array([100_000], pa.int32()), pa.array(['x' * 1000]))"),
     RESULT, "malformed response"),
    (_write("pa.UnionArray.from_dense(pa.array([0] * 9, pa.int8()), pa.array([0] * 9, pa.int32()), [pa.array([1])])"),
     RESULT, "malformed response"),
    (_write("pa.array(['x'] * 9, pa.string_view())"), RESULT, "malformed response"),
    # a 3 KB file whose rows each become a dict
    (_write("pa.StructArray.from_arrays([pa.nulls(1_500_000)], ['a'])"), RESULT,
     r"would take \d+ bytes in memory, past CODE_MEMORY_LIMIT \(268435456 bytes\)"),
    # tables each within the limit, together past it
    (_write("pa.nulls(20_000_000)", "t0") + _write("pa.nulls(20_000_000)", "t1") + HERE,
     _error({"tuple": [{"table": "HERE/t0.arrow"}, {"list": [{"table": "HERE/t1.arrow"}]}]}),
     r"would take \d+ bytes in memory, past CODE_MEMORY_LIMIT \(268435456 bytes\)"),
])
def test_the_host_counts_what_it_will_build(monkeypatch, files, response, expected):
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 256 * 2 ** 20)
    with pytest.raises(RuntimeError, match=expected):
        lib.execute_code(_forged_files(files), answer=response)


@needs_jail
def test_a_table_named_again_is_read_once(monkeypatch):
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 256 * 2 ** 20)
    code = _forged_files(_write("np.arange(1000)", "t0") + HERE)
    with pytest.raises(ValueError) as err:
        lib.execute_code(code, answer=_error({"tuple": [{"table": "HERE/t0.arrow"}] * 12}))
    frames = err.value.args
    assert len(frames) == 12 and all(f is frames[0] for f in frames)
    assert frames[0]["v"].tolist() == list(range(1000))


def test_ordinary_results_of_every_kind_come_back():
    code = (
        "import datetime, decimal\n"
        "result = pd.DataFrame({\n"
        "    'i': [1, 2, 3], 'f': [0.5, None, 2.0], 'b': [True, False, True],\n"
        "    'n': pd.array([1, None, 3], dtype='Int64'), 's': ['a', None, 'é😀'],\n"
        "    'c': pd.Categorical(['x', 'y', 'x']), 'd': [datetime.date(2020, 1, 1)] * 3,\n"
        "    't': pd.to_datetime(['2020-01-01', '2021-06-01', None]),\n"
        "    'tz': pd.date_range('2020-01-01', periods=3, tz='UTC'), 'td': pd.to_timedelta([1, 2, 3], unit='s'),\n"
        "    'l': [[1, 2], [], None], 'ls': [['a'], ['b', None], []],\n"
        "    'st': [{'a': 1, 'b': 'x'}, None, {'a': 2, 'b': 'y'}], 'ld': [[{'k': [1]}], [], [{'k': []}]],\n"
        "    'by': [b'a', b'', None], 'dec': [decimal.Decimal('1.5')] * 3, 'z': [None] * 3,\n"
        "}, index=pd.Index(['r1', 'r2', 'r3'], name='row'))"
    )
    got = lib.execute_code(code)
    assert list(got.columns) == ["i", "f", "b", "n", "s", "c", "d", "t", "tz", "td", "l", "ls", "st", "ld", "by",
                                 "dec", "z"]
    assert got.index.tolist() == ["r1", "r2", "r3"] and str(got["c"].dtype) == "category"
    first = got.iloc[0]
    assert (first["s"], first["c"], str(first["d"]), first["l"].tolist(), first["st"]) == \
        ("a", "x", "2020-01-01", [1, 2], {"a": 1, "b": "x"})
    assert got["s"].iloc[2] == "é😀" and got["ld"].iloc[0][0]["k"].tolist() == [1] and str(got["dec"].iloc[0]) == "1.5"


@needs_jail
def test_an_error_record_imports_nothing(monkeypatch):
    # numpy's module __getattr__ imports numpy.testing on first access
    import numpy
    monkeypatch.delitem(sys.modules, "numpy.testing", raising=False)
    monkeypatch.delattr(numpy, "testing", raising=False)
    asked, real = [], numpy.__getattr__
    monkeypatch.setattr(numpy, "__getattr__", lambda name: asked.append(name) or real(name))
    record = json.dumps({"error": {"module": "numpy", "qualname": "testing.KnownFailureException",
                                   "message": "x", "args": {"tuple": []}}})
    with pytest.raises(RuntimeError, match=r"^testing\.KnownFailureException: x$"):
        lib.execute_code(_forging(record))
    assert "testing" not in asked


def test_a_deep_tree_goes_and_a_new_host_on_the_same_tmpdir_runs(tmp_path):
    deep = OS + (
        "o.chdir('..')\n"
        "for _ in range(2000):\n"
        "    o.mkdir('d')\n"
        "    o.chdir('d')\n"
        "result = pd.DataFrame({'v': [1]})"
    )
    assert value(lib.execute_code(deep)) == [1]
    # a host that died left a 2,000-deep tree in its exchange directory
    temp = tmp_path / "t"
    temp.mkdir()
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    stale = temp / f"tarvello-code-{dead.pid}-x"
    stale.mkdir()
    os.symlink("/etc", stale / "link")
    fd = os.open(stale, os.O_RDONLY)
    for _ in range(2000):  # deeper than any path may name
        os.mkdir("d", dir_fd=fd)
        fd, parent = os.open("d", os.O_RDONLY, dir_fd=fd), fd
        os.close(parent)
    os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    os.close(fd)
    script = tmp_path / "host.py"
    script.write_text("from tarvello import library as lib\n"
                      "print(lib.execute_code('result = pd.DataFrame({\"a\": [5]})')['a'][0])\n")
    env = {**os.environ, "TMPDIR": str(temp)}
    done = subprocess.run([sys.executable, str(script)], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["5"]
    assert not stale.exists() and os.path.isdir("/etc")
    assert [n for n in os.listdir(temp) if n.startswith("tarvello-code-")] == []


@needs_jail
def test_the_template_outlives_the_threads_that_start_calls():
    template = _one_template()
    os.kill(template, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and template in _template_pids():
        time.sleep(0.01)
    results, errors = [], []

    def calls(k, n):
        for _ in range(n):
            try:
                results.append(value(lib.execute_code("import time\ntime.sleep(0.05)\n"
                                                      "result = pd.DataFrame({'v': [k]})", k=k))[0])
            except Exception as e:  # noqa: BLE001 - collected and asserted below
                errors.append(repr(e))

    first = threading.Thread(target=calls, args=(0, 1))  # starts the template, then ends
    first.start()
    first.join()
    started = _template_pids()
    waves = []
    for wave in range(3):
        group = [threading.Thread(target=calls, args=(wave * 4 + k, 1 + k % 2)) for k in range(4)]
        for thread in group:
            thread.start()
        waves.append(group)
        if wave:
            for thread in waves[wave - 1]:
                thread.join()  # ends while the next wave's calls are in flight
    for thread in waves[-1]:
        thread.join()
    assert errors == []
    assert len(results) == 1 + 3 * 6
    assert _template_pids() == started and len(started) == 1
