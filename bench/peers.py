"""Shared timing helpers of the benchmarks, and the runner that times the same
job in polars or DuckDB at a fixed thread count.

Every side of a comparison is timed the same way: best of three runs, each
after a garbage collection, and only the job itself (its inputs already in the
engine's own in-memory form, its result fully materialised).

polars sizes its thread pool once per process, from POLARS_MAX_THREADS, so
each engine run happens in a child process: the inputs are written once to
Parquet, the child loads them (untimed), times the job and writes its result
back to Parquet for the parent to compare with the native result. The thread
counts are 1 and the number of cores this process may run on (so a run under
`taskset -c 0,1` compares on two cores). The engines are optional: install
them with `pip install .[bench]`.

A job is a function at the top level of a benchmark script. A polars job takes
its inputs as polars frames (keyword arguments named after the inputs) and
returns a polars frame; a DuckDB job takes the connection (with the inputs as
tables of the same names) and returns a pyarrow table.
"""
import gc
import importlib.util
import inspect
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import pandas as pd


def best_of(fn, repeat=3, setup=None):
    """(seconds, result) of the fastest of `repeat` calls of fn; with `setup`,
    each call is fn(setup()) and only fn is timed (for jobs that change their
    input in place)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        out = None
        arg = setup() if setup else None
        gc.collect()
        start = time.perf_counter()
        out = fn(arg) if setup else fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def cores():
    """Cores this process may run on (the affinity mask, so taskset counts)."""
    return len(os.sched_getaffinity(0))


def thread_counts():
    n = cores()
    return [1] if n == 1 else [1, n]


def installed(name):
    return importlib.util.find_spec(name) is not None


def header(title):
    threads = os.environ.get("TARVELLO_THREADS", "unset")
    print(f"{title}: {cores()} of {os.cpu_count()} cores available, TARVELLO_THREADS={threads}")


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


_differing = []


def line(label, seconds, native_seconds, same=True):
    """One figure: the side's time and the native speed-up over it (above 1:
    native is faster)."""
    verdict = "same result" if same else "RESULT DIFFERS"
    if not same:
        _differing.append(label)
    print(f"  {label:<34} {ms(seconds):>10}   native speed-up {seconds / native_seconds:5.2f}x   ({verdict})")


def finish():
    """Exit non-zero when any side's result differed from the native one."""
    if _differing:
        sys.exit("results differ from the native ones: " + ", ".join(_differing))


def run_engine(engine, job, inputs, repeat=3, **params):
    """Time `job` in `engine` ("polars" or "duckdb") at each thread count.

    Returns a list of (threads, seconds, result as a pandas frame); an empty
    list when the engine is not installed (a line says so).
    """
    if not installed(engine):
        print(f"  {engine} not installed: skipped (pip install .[bench])")
        return []
    script = inspect.getfile(job)
    runs = []
    with tempfile.TemporaryDirectory(prefix="tarvello-bench-") as tmp:
        paths = {}
        for name, frame in inputs.items():
            paths[name] = os.path.join(tmp, f"{name}.parquet")
            frame.to_parquet(paths[name], index=False)
        for threads in thread_counts():
            out = os.path.join(tmp, f"result-{threads}.parquet")
            env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
            request = json.dumps({"engine": engine, "script": script, "job": job.__name__, "inputs": paths,
                                  "threads": threads, "repeat": repeat, "params": params, "out": out})
            done = subprocess.run([sys.executable, __file__, request], env=env, stdout=subprocess.PIPE,
                                  text=True, check=True)
            report = json.loads(done.stdout.strip().splitlines()[-1])
            runs.append((report["threads"], report["seconds"], pd.read_parquet(out)))
    return runs


def _child(request):
    spec = importlib.util.spec_from_file_location("_bench_job", request["script"])
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, str(pathlib.Path(request["script"]).parent))
    spec.loader.exec_module(module)
    job = getattr(module, request["job"])
    threads = request["threads"]
    if request["engine"] == "polars":
        import polars as pl

        frames = {name: pl.read_parquet(path) for name, path in request["inputs"].items()}
        threads = pl.thread_pool_size()
        seconds, result = best_of(lambda: job(**frames, **request["params"]), request["repeat"])
        result.write_parquet(request["out"])
    else:
        import duckdb
        import pyarrow.parquet as pq

        con = duckdb.connect(config={"threads": threads})
        for name, path in request["inputs"].items():
            con.execute(f'CREATE TABLE "{name}" AS SELECT * FROM read_parquet(?)', [path])
        threads = con.execute("SELECT current_setting('threads')").fetchone()[0]
        seconds, result = best_of(lambda: job(con, **request["params"]), request["repeat"])
        pq.write_table(result, request["out"])
    print(json.dumps({"threads": int(threads), "seconds": seconds}))


if __name__ == "__main__":
    _child(json.loads(sys.argv[1]))
