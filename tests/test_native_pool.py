"""The shared worker pool of the native kernels, checked by its own C++
program (built beside the modules) on one and on four threads, and the
TARVELLO_THREADS setting as the modules read it."""
import os
import pathlib
import subprocess

import pandas as pd
import pytest

from tarvello import castwise, metadata

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHECK = ROOT / os.environ.get("TARVELLO_BUILD_DIR", "build/dev") / "checks" / "tvk_pool_check"


@pytest.mark.parametrize("threads", ["1", "4"])
def test_pool_kernel_checks(threads):
    assert CHECK.is_file(), f"{CHECK} is not built (scripts/build)"
    env = dict(os.environ, TARVELLO_THREADS=threads)
    done = subprocess.run([str(CHECK)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + done.stdout
    assert " 0 failed" in done.stdout


@pytest.mark.parametrize("value", ["0", "-1", "two", "1.5"])
@pytest.mark.parametrize("call", [castwise.infer_dtypes, metadata.MetadataExtractor.extract])
def test_a_bad_thread_setting_is_refused(monkeypatch, value, call):
    monkeypatch.setenv("TARVELLO_THREADS", value)
    frame = pd.DataFrame({"a": ["1", "2", "3"]})
    with pytest.raises(ValueError, match=f"^TARVELLO_THREADS must be a positive whole number, not '{value}'$"):
        call(frame)
    assert frame["a"].tolist() == ["1", "2", "3"]  # refused before any change
