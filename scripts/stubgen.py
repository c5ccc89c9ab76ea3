"""Writes the .pyi stubs of the package's extension modules from their
runtime signatures, and the package's py.typed marker.

    python scripts/stubgen.py --out DIR NAME=FILE ...

Each NAME=FILE pair names an extension module and the built file it is
loaded from (so a build tree can be read before anything is installed).
The stub of tarvello.collection.geo goes to DIR/tarvello/collection/geo.pyi.
A stub is rewritten only when its text changes.

The stubs are tracked source: `scripts/build tarvello_stubs` runs this over
the built modules and writes them next to the package sources, and
tests/test_stubs.py fails when a tracked stub is not the text this writes.
Loading the modules needs their runtime dependencies, so a wheel build does
not run this; it packages the tracked stubs.
"""
import argparse
import ast
import builtins
import dataclasses
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import inspect
import math
import os
import pathlib
import sys
import types
import typing

HEADER = "# Generated from the runtime signatures by scripts/stubgen.py; do not edit.\n"

# Annotation names that name a third-party object rather than a name of the
# module itself.
KNOWN_NAMES = {
    "pd": "import pandas as pd",
    "np": "import numpy as np",
    "Path": "from pathlib import Path",
    "Node": "from kedro.pipeline import Node",
    "Pipeline": "from kedro.pipeline import Pipeline",
    "DataCatalog": "from kedro.io import DataCatalog",
    "Image": "from PIL import Image",
}


# Bookkeeping the interpreter keeps on abstract classes.
SKIPPED_MEMBERS = {"_abc_impl"}
# The names a module's annotations use without binding them (tv/annotations.hpp);
# the stub imports them instead.
SKIPPED_MODULE_NAMES = {"_annotation_names"}


class BuiltModules(importlib.abc.MetaPathFinder):
    """Finds the listed extension modules at their built files."""

    def __init__(self, files):
        self.files = files

    def find_spec(self, fullname, path=None, target=None):
        file = self.files.get(fullname)
        if file is None:
            return None
        loader = importlib.machinery.ExtensionFileLoader(fullname, file)
        return importlib.util.spec_from_file_location(fullname, file, loader=loader)


def is_native_function(obj):
    return callable(obj) and not isinstance(obj, type) and hasattr(obj, "__signature__")


def wrapped(obj):
    """The function a decorator wrapped (functools.wraps), else the object itself."""
    try:
        return inspect.unwrap(obj) if callable(obj) else obj
    except ValueError:  # a __wrapped__ cycle
        return obj


def is_function(obj):
    return is_native_function(obj) or isinstance(obj, (types.FunctionType, types.BuiltinFunctionType))


def admits_none(text):
    """Whether an annotation's text already accepts None (Optional[...], X | None, Any, ...)."""
    try:
        node = ast.parse(text, mode="eval").body
    except SyntaxError:
        return True
    if isinstance(node, ast.Constant) and node.value is None:
        return True
    if isinstance(node, ast.Name):
        return node.id in ("Any", "object", "None")
    if isinstance(node, ast.Attribute):
        return node.attr in ("Any", "NoneType")
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return admits_none(ast.unparse(node.left)) or admits_none(ast.unparse(node.right))
    if isinstance(node, ast.Subscript):
        head = node.value.attr if isinstance(node.value, ast.Attribute) else getattr(node.value, "id", "")
        if head == "Optional":
            return True
        if head == "Union":
            items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            return any(admits_none(ast.unparse(item)) for item in items)
    return False


def none_default(ann, default):
    """The annotation of a parameter or field: `T | None` when its default is None."""
    if ann is None or default is not None or admits_none(ann):
        return ann
    node = ast.parse(ann, mode="eval").body
    # A lambda or a conditional would bind looser than "|".
    if isinstance(node, (ast.Lambda, ast.IfExp, ast.NamedExpr)):
        ann = f"({ann})"
    return f"{ann} | None"


def literal(value):
    """Source text of a default value, or '...' when it is no plain literal."""
    if value is None or isinstance(value, (bool, int, str, bytes)):
        return repr(value)
    if isinstance(value, float) and math.isfinite(value):
        return repr(value)
    if isinstance(value, tuple) and all(literal(v) != "..." for v in value):
        return repr(value)
    return "..."


class Stub:
    def __init__(self, module, classes):
        self.module = module
        self.classes = classes  # class name -> defining tarvello module, package-wide
        self.imports = set()
        self.defined = set(vars(module))
        self.lines = []

    # --- references ---------------------------------------------------------

    def type_ref(self, tp):
        """A source reference to a class, importing its module when needed."""
        if tp is type(None):
            return "None"
        if tp.__module__ == "builtins":
            return tp.__qualname__
        if tp.__module__ == self.module.__name__ and "." not in tp.__qualname__:
            return tp.__qualname__
        try:
            found = importlib.import_module(tp.__module__)
            for part in tp.__qualname__.split("."):
                found = getattr(found, part)
        except (ImportError, AttributeError):
            found = None
        if found is not tp:
            self.imports.add("from typing import Any")
            return "Any"
        self.imports.add(f"import {tp.__module__}")
        return f"{tp.__module__}.{tp.__qualname__}"

    def annotation(self, ann):
        if ann is inspect.Parameter.empty:
            return None
        if isinstance(ann, type):
            return self.type_ref(ann)
        if not isinstance(ann, str):
            return self.object_annotation(repr(ann))
        try:
            tree = ast.parse(ann, mode="eval")
        except SyntaxError:
            self.imports.add("from typing import Any")
            return "Any"
        for node in ast.walk(tree):
            if isinstance(node, ast.Name):
                self.resolve(node.id)
        return ast.unparse(tree)

    def object_annotation(self, text):
        """The repr of a typing object (typing.Optional[x.Y]) with its modules imported."""
        own = self.module.__name__ + "."
        try:
            tree = ast.parse(text.replace(own, ""), mode="eval")
        except SyntaxError:
            self.imports.add("from typing import Any")
            return "Any"
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and isinstance(node.value, (ast.Name, ast.Attribute)):
                self.imports.add(f"import {ast.unparse(node.value)}")
        return ast.unparse(tree)

    def resolve(self, name):
        if name in self.defined or hasattr(builtins, name):
            return
        if name in KNOWN_NAMES:
            self.imports.add(KNOWN_NAMES[name])
        elif name in typing.__all__:
            self.imports.add(f"from typing import {name}")
        elif name in self.classes:
            self.imports.add(f"from {self.classes[name]} import {name}")
        else:
            print(f"stubgen: {self.module.__name__}: annotation name {name!r} is unknown; typed as Any",
                  file=sys.stderr)
            self.imports.add("from typing import Any")
            self.lines.insert(0, f"{name} = Any")
            self.defined.add(name)

    # --- definitions --------------------------------------------------------

    def signature(self, name, obj, indent=""):
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError):
            self.imports.add("from typing import Any")
            return [f"{indent}def {name}(*args: Any, **kwargs: Any) -> Any: ..."]
        parts = []
        kinds = [p.kind for p in sig.parameters.values()]
        for k, p in enumerate(sig.parameters.values()):
            if p.kind is p.KEYWORD_ONLY and inspect.Parameter.VAR_POSITIONAL not in kinds \
                    and (k == 0 or kinds[k - 1] is not p.KEYWORD_ONLY):
                parts.append("*")
            prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
            text = prefix + p.name
            ann = self.annotation(p.annotation)
            if p.default is not p.empty:
                ann = none_default(ann, p.default)
            if ann is not None:
                text += f": {ann}"
            if p.default is not p.empty:
                text += f" = {literal(p.default)}" if ann is not None else f"={literal(p.default)}"
            parts.append(text)
            if p.kind is p.POSITIONAL_ONLY and (k + 1 == len(kinds) or kinds[k + 1] is not p.POSITIONAL_ONLY):
                parts.append("/")
        returns = self.annotation(sig.return_annotation)
        tail = f" -> {returns}" if returns is not None else ""
        # A native coroutine function's return annotation is the awaited result.
        keyword = "async def" if inspect.iscoroutinefunction(obj) else "def"
        return [f"{indent}{keyword} {name}({', '.join(parts)}){tail}: ..."]

    def value(self, name, obj, indent=""):
        if obj is None:  # a cache or setting filled later: its type is not known here
            self.imports.add("from typing import Any")
            return [f"{indent}{name}: Any"]
        return [f"{indent}{name}: {self.type_ref(type(obj))}"]

    def class_body(self, cls):
        body = []
        fields = {}
        if dataclasses.is_dataclass(cls):
            fields = {f.name: f for f in dataclasses.fields(cls)}
            for f in fields.values():
                ann = self.annotation(f.type) or "Any"
                if f.default is None:
                    ann = none_default(ann, None)
                has_default = f.default is not dataclasses.MISSING or f.default_factory is not dataclasses.MISSING
                default = literal(f.default) if f.default is not dataclasses.MISSING else "..."
                body.append(f"    {f.name}: {ann}" + (f" = {default}" if has_default else ""))
        pydantic_model = isinstance(getattr(cls, "__pydantic_fields__", None), dict)
        if pydantic_model:
            for name, f in cls.__pydantic_fields__.items():
                fields[name] = f
                ann = self.annotation(f.annotation) or "Any"
                if not f.is_required() and f.default is None:
                    ann = none_default(ann, None)
                body.append(f"    {name}: {ann}" + ("" if f.is_required() else f" = {literal(f.default)}"))
        for name, member in vars(cls).items():
            if name in fields or name in SKIPPED_MEMBERS or (pydantic_model and name.startswith("model_")):
                continue
            # A framework may wrap a native method (Kedro wraps a dataset's __init__).
            if name.startswith("__") and name.endswith("__") and not is_native_function(wrapped(member)):
                continue
            if isinstance(member, staticmethod):
                body += ["    @staticmethod"] + self.signature(name, member.__func__, "    ")
            elif isinstance(member, classmethod):
                body += ["    @classmethod"] + self.signature(name, member.__func__, "    ")
            elif isinstance(member, property):
                getter = member.fget
                body += ["    @property"] + self.signature(name, getter, "    ")
            elif is_function(member):
                body += self.signature(name, member, "    ")
            elif isinstance(member, type):
                body.append(f"    {name}: type[{self.type_ref(member)}]")
            else:
                body += self.value(name, member, "    ")
        return body or ["    ..."]

    def klass(self, name, cls):
        lines = []
        if dataclasses.is_dataclass(cls):
            self.imports.add("import dataclasses")
            params = cls.__dataclass_params__
            options = [f"{key}=True" for key in ("frozen",) if getattr(params, key)]
            if not params.eq:
                options.append("eq=False")
            if getattr(cls, "__dataclass_fields__", None) and all(
                    f.kw_only is True for f in dataclasses.fields(cls)):
                options.append("kw_only=True")
            lines.append("@dataclasses.dataclass" + (f"({', '.join(options)})" if options else ""))
        bases = [self.type_ref(b) for b in cls.__bases__ if b is not object]
        lines.append(f"class {name}" + (f"({', '.join(bases)})" if bases else "") + ":")
        return lines + self.class_body(cls)

    def render(self):
        own = self.module.__name__
        body = []
        for name, obj in vars(self.module).items():
            if (name.startswith("__") and name.endswith("__")) or name in SKIPPED_MODULE_NAMES:
                continue
            if isinstance(obj, types.ModuleType):
                self.imports.add(f"import {obj.__name__} as {name}")
            elif getattr(obj, "__module__", None) == own and isinstance(obj, type):
                body += [""] + self.klass(name, obj) + [""]
            elif getattr(obj, "__module__", None) == own and is_function(obj):
                body += self.signature(name, obj)
            elif (isinstance(obj, type) or is_function(obj) or getattr(obj, "__module__", None) == "typing") \
                    and self.importable(name, obj):
                pass
            else:
                body += self.value(name, obj)
        # "import x" is implied by "import x as x", and so on.
        imports = {line for line in self.imports if f"{line} as {line.split()[-1]}" not in self.imports}
        imports = sorted(imports, key=lambda line: (line.startswith("from"), line))
        text = HEADER + "\n".join(imports) + "\n\n" + "\n".join(self.lines + body).strip("\n") + "\n"
        return text.replace("\n\n\n\n", "\n\n\n")

    def importable(self, name, obj):
        """Adds the import of a name the module took from elsewhere."""
        source = getattr(obj, "__module__", None)
        qualname = getattr(obj, "__qualname__", None) or getattr(obj, "_name", None) or name
        if not source or "." in qualname:
            return False
        try:
            if getattr(importlib.import_module(source), qualname, None) is not obj:
                if source != "typing" or getattr(typing, name, None) is not obj:
                    return False
                qualname = name
        except ImportError:
            return False
        self.imports.add(f"from {source} import {qualname} as {name}")
        return True


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.is_file() and path.read_text(encoding="utf-8") == text:
        return
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(path)


def render(modules):
    """The stub text of every module, by module name ({name: module} in)."""
    classes = {}
    for name, module in sorted(modules.items()):
        for attr, obj in vars(module).items():
            if isinstance(obj, type) and obj.__module__ == name:
                classes.setdefault(attr, name)
    return {name: Stub(module, classes).render() for name, module in sorted(modules.items())}


def stub_path(root, name):
    """Where the stub of the module `name` lies under `root`."""
    return pathlib.Path(root).joinpath(*name.split(".")).with_suffix(".pyi")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, type=pathlib.Path, help="root the stubs are written under")
    parser.add_argument("--source", type=pathlib.Path, help="checkout holding the package initializers")
    parser.add_argument("modules", nargs="+", help="NAME=FILE of each extension module")
    args = parser.parse_args(argv)

    files = dict(spec.split("=", 1) for spec in args.modules)
    # The modules load as in a new host process: tarvello.tarvello binds its
    # quiet logging file only when no logging configuration is set.
    os.environ.pop("KEDRO_LOGGING_CONFIG", None)
    source = args.source or pathlib.Path(__file__).resolve().parents[1]
    sys.path.insert(0, str(source))
    sys.meta_path.insert(0, BuiltModules(files))
    modules = {name: importlib.import_module(name) for name in sorted(files)}
    for name, text in render(modules).items():
        write(stub_path(args.out, name), text)
    write(args.out / "tarvello" / "py.typed", "")


if __name__ == "__main__":
    main()
