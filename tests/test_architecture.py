"""Package-wide rules: declared sibling imports, kernels free of Python, the
explicit module list of the build, strict test warnings."""
import pathlib
import re
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PKG = ROOT / "tarvello"

DECL = re.compile(r"tarvello_add_module\(\s*([\w.]+)(.*?)\)", re.S)


def _declarations():
    for lists in sorted(PKG.rglob("CMakeLists.txt")):
        for match in DECL.finditer(lists.read_text()):
            body = match.group(2)
            allowed = set()
            for key in ("SIBLINGS", "LAZY"):
                m = re.search(key + r"((?:\s+[\w.]+)+?)(?=\s+[A-Z]+\s|\s*$)", body + " ")
                if m:
                    allowed |= {w for w in m.group(1).split() if w.startswith("tarvello.")}
            yield match.group(1), lists.parent, allowed


def test_every_module_imports_only_declared_siblings():
    seen = 0
    for name, folder, allowed in _declarations():
        seen += 1
        used = set()
        for src in folder.rglob("*.[ch]pp"):
            text = src.read_text()
            used |= set(re.findall(r'tv::sibling\(\s*"([\w.]+)"', text))
            # Importing a package module any other way bypasses the check.
            direct = [d for d in re.findall(r'(?:module_::import|import)\(\s*"(tarvello(?:\.[\w.]+)?)"', text)
                      if d != name]  # a module may look itself up
            assert not direct, f"{src}: imports {direct} without tv::sibling"
        undeclared = used - allowed
        assert not undeclared, f"{name} imports undeclared siblings {sorted(undeclared)}"
    assert seen >= 1


def test_kernels_include_no_python_headers():
    kernel_files = list((ROOT / "native" / "kernels").rglob("*.[ch]pp"))
    kernel_files += [p for p in PKG.rglob("kernels/*.[ch]pp")]
    assert kernel_files
    for src in kernel_files:
        text = src.read_text()
        assert not re.search(r"#include\s*[<\"](Python|pybind11|tv/)", text), src


def test_every_module_folder_is_listed_in_the_build():
    top = (ROOT / "CMakeLists.txt").read_text()
    listed = re.search(r"set\(TARVELLO_MODULES\s+(.*?)\)", top, re.S).group(1).split()
    folders = sorted(str(p.parent.relative_to(ROOT)) for p in PKG.rglob("CMakeLists.txt")
                     if "tarvello_add_module(" in p.read_text())
    assert sorted(listed) == folders
    assert "GLOB" not in top and not [p for p in PKG.rglob("CMakeLists.txt") if "GLOB" in p.read_text()]


def test_warnings_from_tarvello_modules_fail_the_tests():
    with pytest.raises(UserWarning, match="from a module of the package"):
        warnings.warn_explicit("from a module of the package", UserWarning, "tarvello/x.py", 1, module="tarvello.x")
