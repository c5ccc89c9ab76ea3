"""Per-call cost of execute_code in its jail (new namespaces, read-only
view, seccomp) against the process isolation it falls back to where the
kernel refuses namespaces, in one run: the fallback side runs this script
again inside a user namespace that is allowed no further ones.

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
SNIPPET = "result = df[df['x'] % 7 == 0]"


def per_call():
    df = pd.DataFrame({"x": range(10_000)})
    lib.execute_code(SNIPPET, df=df)  # warm the host's imports
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        for _ in range(CALLS):
            lib.execute_code(SNIPPET, df=df)
        best = min(best, (time.perf_counter() - t) / CALLS)
    return best


def main():
    logging.getLogger("tarvello.library").setLevel(logging.ERROR)
    if "--inner" in sys.argv:
        print(f"{per_call():.6f}")
        return
    lib.CODE_ISOLATION = "strict"
    jailed = per_call()
    plain = None
    if shutil.which("unshare"):
        shell = f"echo 0 > /proc/sys/user/max_user_namespaces && exec {sys.executable} {os.path.abspath(__file__)} --inner"
        done = subprocess.run(["unshare", "-Ur", "sh", "-c", shell], capture_output=True, text=True)
        if done.returncode == 0:
            plain = float(done.stdout.split()[-1])
    print(f"execute_code, 10k-row filter, best of 3 x {CALLS} calls: jail {jailed * 1e3:.1f} ms/call", end="")
    if plain is not None:
        print(f", process isolation only {plain * 1e3:.1f} ms/call, jail set-up adds {(jailed - plain) * 1e3:.1f} ms")
    else:
        print(" (the process-isolation side needs unshare)")


if __name__ == "__main__":
    main()
