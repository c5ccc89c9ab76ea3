"""One workspace shared by several processes: regeneration and runs are
serialised by the workspace lock, which nests within its holder, gives up
after WORKSPACE_LOCK_TIMEOUT seconds with a clear error, and leaves no file
behind."""
import os
import subprocess
import sys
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
