"""The shared worker pool of the native kernels, checked by its own C++
program (built beside the modules) on one and on four threads."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHECK = ROOT / os.environ.get("TARVELLO_BUILD_DIR", "build/dev") / "checks" / "tvk_pool_check"


@pytest.mark.parametrize("threads", ["1", "4"])
def test_pool_kernel_checks(threads):
    assert CHECK.is_file(), f"{CHECK} is not built (scripts/build)"
    env = dict(os.environ, TARVELLO_THREADS=threads)
    done = subprocess.run([str(CHECK)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + done.stdout
    assert " 0 failed" in done.stdout
