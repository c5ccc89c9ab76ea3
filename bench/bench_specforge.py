"""Inputs builder: the time per file of a build over 500 small CSV files
against that of a build over 50.

Run:  .venv/bin/python bench/bench_specforge.py

Both builds run in this one process on fresh workspaces (best of a few
repeats), each with the real orchestrator, project generator and CSV
characterization (GOOGLE_API_KEY unset, so no LLM is reached).  A builder
that regenerated the whole project after every added input would spend
time growing with the number of inputs on each file; the target is a ratio
of at most 1.5.
"""
import os
import shutil
import tempfile
import time
from pathlib import Path

from tarvello.specforge import build_tarvello_inputs, count_tarvello_inputs

os.environ.pop("GOOGLE_API_KEY", None)
os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")


def make_files(base, n):
    base.mkdir()
    paths = []
    for k in range(n):
        path = base / f"table_{k:04d}.csv"
        path.write_text("id,name,amount\n" + "".join(f"{r},item {r},{r * 1.5}\n" for r in range(20)))
        paths.append(str(path))
    return paths


def per_file(root, n, repeat):
    paths = make_files(root / f"files_{n}", n)
    times = []
    for k in range(repeat):
        ws = root / f"ws_{n}_{k}"
        ws.mkdir()
        t0 = time.perf_counter()
        build_tarvello_inputs(str(ws), paths)
        times.append(time.perf_counter() - t0)
        assert count_tarvello_inputs(str(ws)) == n
        shutil.rmtree(ws)
    return min(times) / n


def main():
    root = Path(tempfile.mkdtemp(prefix="bench-specforge-"))
    try:
        per_file(root, 5, 1)  # warm-up: module imports, Kedro
        small = per_file(root, 50, 3)
        large = per_file(root, 500, 2)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"cores: {os.cpu_count()}")
    print(f"50 files:  {small * 1000:.2f} ms per file")
    print(f"500 files: {large * 1000:.2f} ms per file")
    print(f"ratio (500 / 50 per file): {large / small:.2f}  (target <= 1.5)")


if __name__ == "__main__":
    main()
