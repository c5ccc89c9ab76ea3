"""The tracked .pyi stubs of every extension module are what the stub
generator writes for the built modules, agree with the signatures the modules
carry at run time and pass mypy's stubtest; the annotations of every
registered operation resolve."""
import ast
import importlib
import importlib.util
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import typing

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PKG = ROOT / "tarvello"
MODULES = sorted(".".join(p.relative_to(ROOT).parent.parts + (p.name.split(".")[0],))
                 for p in PKG.rglob("*.so"))
KINDS = {"posonlyargs": inspect.Parameter.POSITIONAL_ONLY, "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "vararg": inspect.Parameter.VAR_POSITIONAL, "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
         "kwarg": inspect.Parameter.VAR_KEYWORD}


def stub_of(name):
    return PKG.parent.joinpath(*name.split(".")).with_suffix(".pyi")


def is_native(obj):
    return type(obj).__name__ == "NativeFunction"


def annotation(text):
    return None if text is None else ast.unparse(ast.parse(text, mode="eval") if isinstance(text, str) else text)


def stub_parameters(fn):
    """(name, kind, annotation, default node or None) of a stub's def."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    out = [(arg.arg, KINDS["posonlyargs" if k < len(a.posonlyargs) else "args"], annotation(arg.annotation), d)
           for k, (arg, d) in enumerate(zip(positional, defaults))]
    if a.vararg:
        out.append((a.vararg.arg, KINDS["vararg"], annotation(a.vararg.annotation), None))
    out += [(arg.arg, KINDS["kwonlyargs"], annotation(arg.annotation), d) for arg, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, KINDS["kwarg"], annotation(a.kwarg.annotation), None))
    return out


DEFS = (ast.FunctionDef, ast.AsyncFunctionDef)


def check_signature(where, fn, runtime):
    assert isinstance(fn, ast.AsyncFunctionDef) == inspect.iscoroutinefunction(runtime), f"{where}: async"
    sig = inspect.signature(runtime)
    params = list(sig.parameters.values())
    stub = stub_parameters(fn)
    assert [(n, k) for n, k, _, _ in stub] == [(p.name, p.kind) for p in params], where
    for (name, _, ann, default), p in zip(stub, params):
        if isinstance(p.annotation, str):
            # A None default widens the stub's annotation to "T | None" (unless T takes None).
            expected = {annotation(p.annotation)}
            if p.default is None:
                expected.add(annotation(f"({p.annotation}) | None"))
            assert ann in expected, f"{where}: annotation of {name}"
        assert (default is None) == (p.default is p.empty), f"{where}: default of {name}"
        if default is not None and not (isinstance(default, ast.Constant) and default.value is Ellipsis):
            value = ast.literal_eval(default)
            assert type(value) is type(p.default) and value == p.default, f"{where}: default of {name}"
    if isinstance(sig.return_annotation, str):
        assert annotation(fn.returns) == annotation(sig.return_annotation), f"{where}: return annotation"


def unwrap(member):
    if isinstance(member, (staticmethod, classmethod)):
        return member.__func__
    if isinstance(member, property):
        return member.fget
    return member


def test_every_module_has_a_stub_and_the_package_is_marked_typed():
    assert len(MODULES) >= 17
    assert (PKG / "py.typed").is_file()
    assert [m for m in MODULES if not stub_of(m).is_file()] == []


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_the_runtime_signatures(name):
    module = importlib.import_module(name)
    tree = ast.parse(stub_of(name).read_text(encoding="utf-8"))
    functions = {n.name: n for n in tree.body if isinstance(n, DEFS)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}

    for fname, fn in functions.items():
        check_signature(f"{name}.{fname}", fn, getattr(module, fname))
    for cname, node in classes.items():
        cls = getattr(module, cname)
        for fn in (n for n in node.body if isinstance(n, DEFS)):
            member = vars(cls)[fn.name]
            decorators = {ast.unparse(d) for d in fn.decorator_list}
            kind = {staticmethod: "staticmethod", classmethod: "classmethod", property: "property"}.get(type(member))
            assert decorators == ({kind} if kind else set()), f"{name}.{cname}.{fn.name}"
            check_signature(f"{name}.{cname}.{fn.name}", fn, unwrap(member))

    # Every native function and class the module defines has its stub.
    for attr, obj in vars(module).items():
        if is_native(obj) and obj.__module__ == name and not attr.startswith("__"):
            assert attr in functions, f"{name}.{attr} has no stub"
        if isinstance(obj, type) and obj.__module__ == name:
            assert attr in classes, f"{name}.{attr} has no stub"
            stubbed = {n.name for n in classes[attr].body if isinstance(n, DEFS)}
            natives = {m for m, v in vars(obj).items() if is_native(unwrap(v))}
            assert natives <= stubbed, f"{name}.{attr} lacks stubs of {sorted(natives - stubbed)}"


def test_a_changed_signature_is_caught():
    fn = ast.parse("def f(a: int, b: str = 'x') -> None: ...").body[0]

    def f(a: "int", b: "str" = "y") -> "None":
        pass

    with pytest.raises(AssertionError, match="default of b"):
        check_signature("f", fn, f)


def test_a_coroutine_function_needs_an_async_stub():
    fn = ast.parse("def f() -> bool: ...").body[0]

    async def f() -> "bool":
        return True

    with pytest.raises(AssertionError, match="async"):
        check_signature("f", fn, f)


def test_a_none_default_needs_a_type_that_takes_none():
    def f(a: "int" = None) -> "None":
        pass

    check_signature("f", ast.parse("def f(a: int | None = None) -> None: ...").body[0], f)
    with pytest.raises(AssertionError, match="annotation of a"):
        check_signature("f", ast.parse("def f(a: str | None = None) -> None: ...").body[0], f)


def load_stubgen():
    spec = importlib.util.spec_from_file_location("stubgen", ROOT / "scripts" / "stubgen.py")
    stubgen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(stubgen)
    return stubgen


@pytest.mark.parametrize(("text", "default", "expected"), [
    ("int", None, "int | None"),
    ("List[str]", None, "List[str] | None"),
    ("Optional[int]", None, "Optional[int]"),
    ("Union[str, None]", None, "Union[str, None]"),
    ("int | None", None, "int | None"),
    ("Any", None, "Any"),
    ("int", 3, "int"),
])
def test_the_generator_widens_none_defaults(text, default, expected):
    assert load_stubgen().none_default(text, default) == expected


def test_the_tracked_stubs_are_what_the_generator_writes(tmp_path):
    """Stubs are source: a changed signature needs `scripts/build tarvello_stubs`.  The
    generator runs on freshly loaded modules, as that target runs it."""
    files = [f"{name}={next(PKG.parent.glob(name.replace('.', '/') + '.*.so'))}" for name in MODULES]
    subprocess.run([sys.executable, str(ROOT / "scripts" / "stubgen.py"), "--out", str(tmp_path), *files],
                   cwd=tmp_path, check=True, timeout=300)
    stale = [name for name in MODULES
             if stub_path(tmp_path, name).read_text(encoding="utf-8") != stub_of(name).read_text(encoding="utf-8")]
    assert stale == [], f"stale stubs {stale}: run scripts/build tarvello_stubs and commit them"
    assert (tmp_path / "tarvello" / "py.typed").is_file()


def stub_path(root, name):
    return pathlib.Path(root).joinpath(*name.split(".")).with_suffix(".pyi")


def test_the_stubs_are_tracked():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    tracked = set(subprocess.run(["git", "ls-files", "-z", "tarvello"], cwd=ROOT, capture_output=True, text=True,
                                 check=True, timeout=60).stdout.split("\0"))
    wanted = {stub_of(m).relative_to(ROOT).as_posix() for m in MODULES} | {"tarvello/py.typed"}
    assert sorted(wanted - tracked) == []
    assert "tarvello/_xsd_data.py" not in tracked  # generated by the build


def test_stubtest_accepts_the_stubs(tmp_path):
    """mypy's stubtest loads every module and compares it with its stub."""
    pytest.importorskip("mypy")
    env = {key: os.environ[key] for key in ("PATH", "HOME", "LANG", "TMPDIR") if key in os.environ}
    env["MYPYPATH"] = str(ROOT)
    env["KEDRO_DISABLE_TELEMETRY"] = "true"
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(ROOT / "tests" / "stubtest.ini"),
         "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt"), *MODULES],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]


def test_the_type_hints_of_every_registered_operation_resolve():
    library = importlib.import_module("tarvello.library")
    failed = {}
    for key, entry in library.TRANSFORM_REGISTRY.items():
        try:
            hints = typing.get_type_hints(entry["func"])
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failed[key] = repr(e)
            continue
        named = set(inspect.signature(entry["func"]).parameters) | {"return"}
        assert set(hints) <= named, key
    assert failed == {}
    image = importlib.import_module("tarvello.collection.image")
    assert typing.get_type_hints(image.image_metadata)["image"] is sys.modules["PIL.Image"].Image
    excel = typing.get_type_hints(library.TRANSFORM_REGISTRY["tidy_excel_data"]["func"])
    assert excel["previous_table_names"] == typing.List[str]


def test_the_image_module_still_loads_without_importing_pillow():
    code = "import sys, typing, tarvello.collection.image as m; assert 'PIL' not in sys.modules; " \
           "m.image_metadata.__globals__; assert 'PIL' not in sys.modules; " \
           "assert typing.get_type_hints(m.image_metadata)['image'] is sys.modules['PIL.Image'].Image"
    subprocess.run([sys.executable, "-c", code], cwd=ROOT, check=True, timeout=120)
