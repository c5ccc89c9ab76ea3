import inspect
import os

import pytest

# No test reaches the network: keep Kedro's telemetry plug-in quiet.
os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "1")


def check_contract(module, expected):
    """Checks a module's public callables: name, __module__ and signature text.

    `expected` maps each public name to the text of its signature, or to None
    for public names that are not functions (classes, constants, modules).
    """
    public = {n for n in vars(module) if not n.startswith("__")}
    missing = set(expected) - public
    assert not missing, f"{module.__name__} lacks {sorted(missing)}"
    for name, signature in expected.items():
        obj = getattr(module, name)
        if signature is None:
            continue
        assert obj.__module__ == module.__name__, name
        assert obj.__name__ == name.rsplit(".", 1)[-1], name
        assert str(inspect.signature(obj)) == signature, name


@pytest.fixture
def contract():
    return check_contract


@pytest.fixture
def within_deadline():
    """within_deadline(call, fifos, seconds=30): call() in a thread, which must end
    in time; should it wait on one of the FIFOs meanwhile, a writer is opened on
    each so that the call ends (with an end of file) and the test fails."""
    import threading

    def run(call, fifos=(), seconds=30):
        outcome = {}

        def body():
            try:
                outcome["value"] = call()
            except BaseException as e:  # handed to the test's thread
                outcome["error"] = e

        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join(timeout=seconds)
        if t.is_alive():
            for fifo in fifos:
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            t.join(timeout=seconds)
            pytest.fail(f"{call!r} waited on a FIFO")
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    return run
