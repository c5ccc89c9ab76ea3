"""Per-call cost of execute_code, in one run: the first call (which starts
the warm template interpreter), the calls after it in the jail (new
namespaces, read-only view, seccomp) and under the process isolation it
falls back to where the kernel refuses namespaces (this script again, inside
a user namespace allowed no further ones), against what a fresh interpreter
per snippet costs before it runs anything: starting and importing pandas and
pyarrow.

    python bench/bench_code_jail.py
"""
import logging
import os
import shutil
import subprocess
import sys
import time

import pandas as pd

from tarvello import library as lib

CALLS = 10
LIMIT = 0.100  # seconds per call after the first
SNIPPET = "result = df[df['x'] % 7 == 0]"


def per_call():
    df = pd.DataFrame({"x": range(10_000)})
    expected = df[df["x"] % 7 == 0].reset_index(drop=True)
    t = time.perf_counter()
    first = lib.execute_code(SNIPPET, df=df)
    first_time = time.perf_counter() - t
    pd.testing.assert_frame_equal(first.reset_index(drop=True), expected)
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        for _ in range(CALLS):
            lib.execute_code(SNIPPET, df=df)
        best = min(best, (time.perf_counter() - t) / CALLS)
    return first_time, best


def fresh_interpreter():
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run([sys.executable, "-I", "-c", "import pandas, pyarrow.feather"], check=True,
                       env={"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"})
        best = min(best, time.perf_counter() - t)
    return best


def main():
    logging.getLogger("tarvello.library").setLevel(logging.ERROR)
    if "--inner" in sys.argv:
        print("%.6f %.6f" % per_call())
        return
    lib.CODE_ISOLATION = "strict"
    first, jailed = per_call()
    fresh = fresh_interpreter()
    plain = None
    if shutil.which("unshare"):
        shell = f"echo 0 > /proc/sys/user/max_user_namespaces && exec {sys.executable} {os.path.abspath(__file__)} --inner"
        done = subprocess.run(["unshare", "-Ur", "sh", "-c", shell], capture_output=True, text=True)
        if done.returncode == 0:
            plain = float(done.stdout.split()[-1])
    print(f"execute_code, 10k-row filter, best of 3 x {CALLS} calls ({len(os.sched_getaffinity(0))} cores):")
    print(f"  first call (starts the template):     {first * 1e3:8.1f} ms")
    print(f"  each call after it, jail:             {jailed * 1e3:8.1f} ms"
          f"  ({'within' if jailed <= LIMIT else 'OVER'} the {LIMIT * 1e3:.0f} ms limit)")
    if plain is not None:
        print(f"  each call after it, process isolation:{plain * 1e3:8.1f} ms")
    else:
        print("  (the process-isolation side needs unshare)")
    print(f"  fresh interpreter importing pandas and pyarrow: {fresh * 1e3:.1f} ms"
          f"  ({fresh / jailed:.1f}x a warm jailed call)")


if __name__ == "__main__":
    main()
