"""One workspace shared by several processes and threads: regeneration and
runs are serialised by the workspace lock, which nests within its holding
thread, gives up after WORKSPACE_LOCK_TIMEOUT seconds with a clear error, and
leaves no file behind."""
import os
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

import tarvello.tarvello as orch_module
from tarvello.specforge import build_tarvello_inputs
from tarvello.tarvello import Tarvello

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")

SALES = pd.DataFrame({"region": ["N", "N", "S", "E", "E", "W"],
                      "amount": [50.0, 150.0, 250.0, 120.0, 80.0, 300.0]})

# Two graphs over one input, each with an output of its own.
LARGE = """<tarvello><inputs>
  <input id="1" label="Sales" location="sales.csv" format="CSV" visibility="true"/>
</inputs><pipeline>
  <node id="3" type="filter_greater_than" label="Large orders">
    <inputPort name="df" sourceRef="1"/>
    <inputPort name="column" value="amount" type="COLUMN_NAME"/>
    <inputPort name="value" value="100" type="FLOAT"/>
    <outputPort id="4" name="result" type="DATAFRAME" visibility="true"/>
  </node>
</pipeline></tarvello>"""

TOTALS = """<tarvello><inputs>
  <input id="1" label="Sales" location="sales.csv" format="CSV" visibility="true"/>
</inputs><pipeline>
  <node id="5" type="aggregate_sum" label="Region totals">
    <inputPort name="df" sourceRef="1"/>
    <inputPort name="group_columns" value="region" type="COLUMN_NAME_OR_LIST"/>
    <outputPort id="6" name="result" type="DATAFRAME" visibility="true"/>
  </node>
</pipeline></tarvello>"""

# One host: three rounds of open, run, and check that the run wrote this
# graph's own output (removed before each round, so a run of the other
# graph leaves it missing).
HOST = r"""
import os, sys, time
import pandas as pd
from tarvello.tarvello import Tarvello

ws, spec_file, port, go = sys.argv[1:5]
spec = open(spec_file).read()
while not os.path.exists(go):
    time.sleep(0.01)
for round in range(3):
    with Tarvello(spec, workspace_path=ws, kedro_viz=False) as t:
        out = os.path.join(ws, "pipeline", "data", t.spec.get_name(port) + ".parquet")
        if os.path.exists(out):
            os.unlink(out)
        ok = t.run(lazy=False)
        assert ok == (True, ""), ok
        print(round, int(pd.read_parquet(out)["amount"].sum()), flush=True)
# Left at once: what this test checks is done, and the interpreter's
# shutdown is not its subject.
sys.stdout.flush()
os._exit(0)
"""


@pytest.fixture(autouse=True)
def _clean_interpreter():
    path = list(sys.path)
    timeout = orch_module.WORKSPACE_LOCK_TIMEOUT
    yield
    orch_module.WORKSPACE_LOCK_TIMEOUT = timeout
    sys.path[:] = path
    for name in [m for m in sys.modules if m.startswith("viz_wrapper")]:
        del sys.modules[name]


@pytest.fixture
def ws(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    SALES.to_csv(ws / "sales.csv", index=False)
    return ws


def child_env():
    bin_dir = os.path.dirname(sys.executable)
    return {**os.environ, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""), "PYTHONDONTWRITEBYTECODE": "1"}


def test_two_hosts_with_different_graphs_each_run_their_own(ws, tmp_path):
    specs = {"4": LARGE, "6": TOTALS}
    go = tmp_path / "go"
    hosts = []
    for port, text in specs.items():
        spec_file = tmp_path / f"spec{port}.xml"
        spec_file.write_text(text)
        hosts.append(subprocess.Popen([sys.executable, "-c", HOST, str(ws), str(spec_file), port, str(go)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env()))
    go.touch()
    try:
        results = [h.communicate(timeout=240) for h in hosts]
    finally:
        for h in hosts:
            h.kill()
            h.wait()
    for h, (out, err) in zip(hosts, results):
        assert h.returncode == 0, err.decode()[-3000:]
    # Large orders sum to 820, the totals of all regions to 950.
    assert results[0][0].decode().split() == ["0", "820", "1", "820", "2", "820"]
    assert results[1][0].decode().split() == ["0", "950", "1", "950", "2", "950"]
    assert ".tarvello.lock" not in os.listdir(ws)


def test_nested_holds_never_wait_for_their_holder(ws, tmp_path):
    # With no waiting at all, a run (which regenerates inside its own hold)
    # and the inputs builder (whose orchestrator loads and exports inside
    # the builder's hold) still succeed.
    orch_module.WORKSPACE_LOCK_TIMEOUT = 0
    with Tarvello(LARGE, workspace_path=ws, kedro_viz=False) as t:
        assert t.run(lazy=False) == (True, "")
        t.reset_spec()
    other = tmp_path / "other"
    other.mkdir()
    SALES.to_csv(other / "more.csv", index=False)
    build_tarvello_inputs(str(ws), [str(other / "more.csv")])
    assert (ws / "tarvello.xml").is_file()
    assert ".tarvello.lock" not in os.listdir(ws)


HOLDER = r"""
import fcntl, os, sys, time
lock = os.path.join(sys.argv[1], ".tarvello.lock")
fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
os.unlink(lock)
fcntl.flock(fd, fcntl.LOCK_UN)
"""


def test_a_busy_workspace_fails_after_the_time_out_and_runs_once_free(ws):
    t = Tarvello(LARGE, workspace_path=ws, kedro_viz=False)
    spec = repr(t.spec)
    seen = []
    t.subscribe(lambda kind, payload: seen.append((kind, payload)))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(ws)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=child_env())
    try:
        assert holder.stdout.readline() == b"held\n"
        orch_module.WORKSPACE_LOCK_TIMEOUT = 0.5
        started = time.monotonic()
        with pytest.raises(TimeoutError) as caught:
            t.run(lazy=False)
        assert 0.5 <= time.monotonic() - started < 30
        message = str(caught.value)
        assert f"Workspace '{ws}' is in use by another process" in message
        assert "within 0.5 s" in message and "WORKSPACE_LOCK_TIMEOUT" in message
        assert seen[-1] == ("status", {"error": message})
        # A load that would regenerate the workspace fails the same way and
        # leaves the orchestrator as it was.
        with pytest.raises(TimeoutError):
            t.load(TOTALS)
        assert repr(t.spec) == spec
        orch_module.WORKSPACE_LOCK_TIMEOUT = 60
        holder.stdin.close()
        assert t.run(lazy=False) == (True, "")
    finally:
        holder.kill()
        holder.wait()
        t.close()


@pytest.mark.parametrize("value", [-1, float("nan"), "soon"])
def test_a_bad_time_out_setting_is_refused(ws, value):
    orch_module.WORKSPACE_LOCK_TIMEOUT = value
    with pytest.raises(ValueError, match="WORKSPACE_LOCK_TIMEOUT"):
        Tarvello(LARGE, workspace_path=ws, kedro_viz=False)


def output_sum(ws, orchestrator, port):
    return int(pd.read_parquet(ws / "pipeline" / "data" / f"{orchestrator.spec.get_name(port)}.parquet")["amount"].sum())


def test_two_threads_with_different_graphs_each_run_their_own_in_turn(ws):
    # Two orchestrators of one process on one workspace, three rounds each.
    # Inside its hold each run waits until the other thread has asked for
    # the lock, so the other one has to wait: the holds never interleave, and
    # every run writes its own graph's output.
    specs = {"4": LARGE, "6": TOTALS}
    other = {"4": "6", "6": "4"}
    asking = {port: threading.Event() for port in specs}
    finished = {port: threading.Event() for port in specs}
    trace, contended, sums, errors = [], [], {port: [] for port in specs}, []

    def traced(port):
        class Traced(Tarvello):
            # A run regenerates the project under its hold, before Kedro runs.
            def _ensure_wrapper(self):
                asking[port].clear()
                trace.append((port, "enter"))
                return super()._ensure_wrapper()

        return Traced(specs[port], workspace_path=ws, kedro_viz=False)

    def listener(port, kind, payload):
        if kind == "status" and payload == {"status": "running"}:
            asking[port].set()  # sent before the run asks for the lock
        elif kind == "graph_update":  # sent at the end of the hold
            deadline = time.monotonic() + 60
            while not (asking[other[port]].is_set() or finished[other[port]].is_set()):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            if asking[other[port]].is_set():
                contended.append(port)
                time.sleep(0.3)  # the other thread reaches the lock meanwhile
            trace.append((port, "leave"))

    def host(port, t):
        try:
            t.subscribe(lambda kind, payload: listener(port, kind, payload))
            out = ws / "pipeline" / "data" / f"{t.spec.get_name(port)}.parquet"
            for _ in range(3):
                out.unlink(missing_ok=True)
                assert t.run(lazy=False) == (True, "")
                sums[port].append(output_sum(ws, t, port))
        except BaseException as e:  # reported by the test's thread
            errors.append(e)
        finally:
            finished[port].set()

    orchestrators = {port: traced(port) for port in specs}
    trace.clear()  # the first constructor generated the project
    threads = [threading.Thread(target=host, args=item, daemon=True) for item in orchestrators.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(240)
    assert not any(thread.is_alive() for thread in threads)
    for t in orchestrators.values():
        t.close()  # not in the threads: closing unloads the project's modules of the whole process
    assert errors == []
    # Large orders sum to 820, the totals of all regions to 950.
    assert sums == {"4": [820] * 3, "6": [950] * 3}
    holds = [trace[i:i + 2] for i in range(0, len(trace), 2)]
    assert len(holds) == 6 and all(h == [(h[0][0], "enter"), (h[0][0], "leave")] for h in holds), trace
    assert contended
    assert ".tarvello.lock" not in os.listdir(ws)


def test_another_thread_gives_up_after_the_time_out_without_holding_up_the_process(ws, tmp_path):
    holder = Tarvello(LARGE, workspace_path=ws, kedro_viz=False)
    waiter = Tarvello(TOTALS, workspace_path=ws, kedro_viz=False)
    elsewhere = Tarvello(LARGE, workspace_path=tmp_path / "elsewhere", kedro_viz=False)
    holding, release = threading.Event(), threading.Event()
    ticks, exported, results = [], [], []

    def inside_the_hold(kind, payload):
        if kind == "graph_update":
            holding.set()
            while not release.wait(0.01):  # the holder's Python code goes on
                ticks.append(time.monotonic())

    def export_elsewhere():
        time.sleep(0.2)
        elsewhere.export_to_xml(tmp_path / "elsewhere.xml")  # another workspace's lock
        exported.append(time.monotonic())

    holder.subscribe(inside_the_hold)
    running = threading.Thread(target=lambda: results.append(holder.run(lazy=False)), daemon=True)
    running.start()
    try:
        assert holding.wait(120)
        exporting = threading.Thread(target=export_elsewhere, daemon=True)
        exporting.start()
        orch_module.WORKSPACE_LOCK_TIMEOUT = 1
        started = time.monotonic()
        with pytest.raises(TimeoutError) as caught:
            waiter.run(lazy=False)
        ended = time.monotonic()
        assert 1 <= ended - started < 30
        message = str(caught.value)
        assert f"Workspace '{ws}' is in use by another process or thread" in message
        assert f"its lock '{ws / '.tarvello.lock'}'" in message
        assert "within 1 s" in message and "WORKSPACE_LOCK_TIMEOUT" in message
        assert len([t for t in ticks if started <= t <= ended]) >= 3
        exporting.join(30)
        assert exported and exported[0] < ended
    finally:
        release.set()
        running.join(120)
    assert results == [(True, "")]
    orch_module.WORKSPACE_LOCK_TIMEOUT = 60
    assert waiter.run(lazy=False) == (True, "")
    assert output_sum(ws, waiter, "6") == 950
    assert ".tarvello.lock" not in os.listdir(ws)
    for t in (holder, waiter, elsewhere):
        t.close()


# A holder forks inside its hold; the child asks for the lock, gives up,
# then leaves the run it inherited.  The parent must still hold the lock.
FORKER = r"""
import fcntl, os, sys
import tarvello.tarvello as orch
from tarvello.tarvello import Tarvello

ws, spec_file = sys.argv[1:3]
parent = os.getpid()
t = Tarvello(open(spec_file).read(), workspace_path=ws, kedro_viz=False)
orch.WORKSPACE_LOCK_TIMEOUT = 0.3

def inside_the_hold(kind, payload):
    if kind != "graph_update" or os.getpid() != parent:
        return
    child = os.fork()
    if child == 0:
        try:
            t.export_to_xml(os.path.join(ws, "child.xml"))
            print("child took the lock", flush=True)
        except TimeoutError:
            print("child waited", flush=True)
        return
    os.waitpid(child, 0)
    try:
        fd = os.open(os.path.join(ws, ".tarvello.lock"), os.O_RDWR)
    except FileNotFoundError:
        print("lock file gone", flush=True)
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("lock lost", flush=True)
    except BlockingIOError:
        print("still held", flush=True)
    os.close(fd)

t.subscribe(inside_the_hold)
result = t.run(lazy=False)
if os.getpid() == parent:
    print(result, flush=True)
sys.stdout.flush()
os._exit(0)
"""


def test_a_child_forked_inside_a_hold_holds_nothing(ws, tmp_path):
    spec_file = tmp_path / "spec.xml"
    spec_file.write_text(LARGE)
    done = subprocess.run([sys.executable, "-c", FORKER, str(ws), str(spec_file)], capture_output=True,
                          env=child_env(), timeout=240)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert done.stdout.decode().splitlines() == ["child waited", "still held", "(True, '')"]
    assert not (ws / "child.xml").exists()
    assert ".tarvello.lock" not in os.listdir(ws)
