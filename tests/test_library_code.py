import os

import pandas as pd
import pytest

import tarvello.library as lib

MESSAGE = "Code must assign output to a variable named 'result'. Example: result = df[df['x'] > 5]"


def test_contract(contract):
    contract(lib, {
        "execute_code": "(code: 'str', **kwargs) -> 'pd.DataFrame'",
        "BLOCKED_MODULES": None, "BLOCKED_NAMES": None, "BLOCKED_ATTRS": None,
        "CODE_TIME_LIMIT": None, "CODE_CPU_LIMIT": None, "CODE_MEMORY_LIMIT": None,
    })
    assert len(lib.BLOCKED_MODULES) == 29 and len(lib.BLOCKED_NAMES) == 15 and len(lib.BLOCKED_ATTRS) == 7
    assert {"os", "builtins", "glob"} <= lib.BLOCKED_MODULES
    assert {"__import__", "open", "quit"} <= lib.BLOCKED_NAMES
    assert {"__builtins__", "__func__"} <= lib.BLOCKED_ATTRS


@pytest.mark.parametrize("code, message", [
    ("x" * 4001, "Code exceeds maximum length (4000 chars, got 4001)"),
    ("(" * 4001, "Code exceeds maximum length (4000 chars, got 4001)"),
    ("import os.path", "Import of 'os.path' is not allowed"),
    ("import json, os", "Import of 'os' is not allowed"),
    ("from urllib.parse import quote", "Import from 'urllib.parse' is not allowed"),
    ("open('x')", "Call to 'open' is not allowed"),
    ("x = 1\ny = x.__class__", "Access to '__class__' is not allowed"),
    ("(1).__class__ = int", "Access to '__class__' is not allowed"),
    ("f = open('x')\nimport os", "Import of 'os' is not allowed"),
    ("def f():\n    return eval('1')\nimport subprocess", "Import of 'subprocess' is not allowed"),
])
def test_screen_refusals(code, message):
    with pytest.raises(ValueError) as err:
        lib.execute_code(code, df=pd.DataFrame({"x": [1]}))
    assert str(err.value) == message


@pytest.mark.parametrize("code", ["x" * 4000, "import json\nimport re\nre.compile('a')", "from . import x",
                                  "y = df.x.sum()"])
def test_screen_passes(code):
    assert lib._validate_code_safety(code) is None


def test_screen_syntax_and_type_errors():
    with pytest.raises(ValueError, match=r"^Invalid Python syntax: .*line 1"):
        lib._validate_code_safety("result = (1")
    with pytest.raises(TypeError):
        lib._validate_code_safety(None)
    with pytest.raises(TypeError):
        lib.execute_code()


def test_normal_snippet_and_namespace():
    df = pd.DataFrame({"x": [1, 6, 9]})
    code = (
        "import json\n"
        "df['y'] = df['x'] * 2\n"
        "flags = pd.DataFrame({'t': [true], 'f': [false], 'n': [null]})\n"
        "result = df[df['x'] > limit].assign(tag=label, t=flags.t[0], n=flags.n[0], has_code='code' in dir_names)"
    )
    got = lib.execute_code(code, df=df, limit=5, label="big", dir_names=["a"])
    assert got.to_dict("list") == {"x": [6, 9], "y": [12, 18], "tag": ["big", "big"], "t": [True, True],
                                   "n": [None, None], "has_code": [False, False]}
    assert list(df.columns) == ["x"]  # the caller's table is untouched


@pytest.mark.parametrize("code, kwargs, check", [
    ("result = df['x']", {"df": pd.DataFrame({"x": [1, 2]})},
     lambda r: list(r.columns) == ["x"] and r["x"].tolist() == [1, 2]),
    ("result = pd", {"pd": pd.DataFrame({"z": [1]})}, lambda r: list(r.columns) == ["z"]),
    ("result = pd.concat(parts)", {"parts": [pd.DataFrame({"a": [1]}), pd.DataFrame({"a": [2]})]},
     lambda r: r["a"].tolist() == [1, 2]),
    ("result = pd.DataFrame({'k': [str(sorted(cfg))], 'v': [cfg[(1, 'a')]]})", {"cfg": {(1, "a"): b"\x00"}},
     lambda r: r["v"][0] == b"\x00"),
])
def test_values_round_trip(code, kwargs, check):
    assert check(lib.execute_code(code, **kwargs))


@pytest.mark.parametrize("code, error, message", [
    ("", ValueError, MESSAGE),
    ("result = None", ValueError, MESSAGE),
    ("result = 5", TypeError, "'result' must be a DataFrame, got int"),
    ("result = [1]", TypeError, "'result' must be a DataFrame, got list"),
    ("result = {}['missing']", KeyError, "'missing'"),
    ("result = 1 / 0", ZeroDivisionError, "division by zero"),
    ("class Mine(Exception): pass\nraise Mine('own')", RuntimeError, "Mine: own"),
    ("raise SystemExit(3)", RuntimeError, "SystemExit: 3"),
    # escapes that the screen cannot see are stopped in the child
    ("imp = __import__\nimp('os')", ImportError, "Import of 'os' is not allowed"),
    ("f = __builtins__['open']", KeyError, "'open'"),
    ("f = __builtins__.__dict__['open']", AttributeError, "'dict' object has no attribute '__dict__'"),
])
def test_snippet_failures_reach_the_caller(code, error, message):
    with pytest.raises(error) as err:
        lib.execute_code(code, df=pd.DataFrame({"x": [1]}))
    assert str(err.value) == message
    assert type(err.value) is error


def test_child_environment_is_stripped(monkeypatch, tmp_path):
    monkeypatch.setenv("GOOGLE_API_KEY", "secret-value")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "host.txt").write_text("host")
    got = lib.execute_code(
        "p = pd.io.common.os\n"
        "result = pd.DataFrame({'env': [sorted(p.environ)], 'cwd': [p.listdir('.')],"
        " 'key': [p.environ.get('GOOGLE_API_KEY')]})")
    assert got["key"][0] is None
    assert "GOOGLE_API_KEY" not in list(got["env"][0])
    assert list(got["cwd"][0]) == []


@pytest.mark.parametrize("value, name", [(len, "builtin_function_or_method"), (object(), "object")])
def test_unsendable_values_name_the_argument(value, name):
    with pytest.raises(TypeError, match=f"^Argument 'arg' cannot be passed to the code sandbox: {name}"):
        lib.execute_code("result = df", df=pd.DataFrame({"x": [1]}), arg=value)


def test_open_handle_is_refused(tmp_path):
    with open(tmp_path / "f.txt", "w") as handle:
        with pytest.raises(TypeError, match="^Argument 'fh' cannot be passed"):
            lib.execute_code("result = df", df=pd.DataFrame({"x": [1]}), fh=handle)


def test_endless_loop_is_stopped(monkeypatch):
    monkeypatch.setattr(lib, "CODE_TIME_LIMIT", 10.0)  # room for the child's start on a busy machine
    monkeypatch.setattr(lib, "CODE_CPU_LIMIT", 1.0)
    with pytest.raises(TimeoutError, match="CPU limit"):
        lib.execute_code("while True:\n    pass")
    monkeypatch.setattr(lib, "CODE_CPU_LIMIT", 30.0)
    monkeypatch.setattr(lib, "CODE_TIME_LIMIT", 3.0)
    with pytest.raises(TimeoutError, match="time limit of 3 seconds exceeded"):
        lib.execute_code("import time\ntime.sleep(60)")
    assert os.getpid() > 0 and lib.execute_code("result = pd.DataFrame({'a': [1]})")["a"].tolist() == [1]


def test_memory_limit(monkeypatch):
    monkeypatch.setattr(lib, "CODE_MEMORY_LIMIT", 256 * 2**20)
    with pytest.raises(MemoryError):
        lib.execute_code("big = bytearray(2 * 1024 ** 3)\nresult = df", df=pd.DataFrame({"x": [1]}))
