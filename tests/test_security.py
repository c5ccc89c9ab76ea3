"""Path guard and file-name cleaning, checked against a real directory tree."""
import os
import pathlib

import pytest

from tarvello import security
from tarvello.security import safe_path, sanitize_filename


def test_contract(contract):
    contract(security, {
        "safe_path": "(path_or_base: 'Union[str, Path]', "
                     "user_input: 'Optional[Union[str, Path]]' = None) -> 'Path'",
        "sanitize_filename": "(filename: 'str') -> 'str'",
        "Path": None,
    })


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """tmp/run is the working directory; tmp/work the usual base."""
    (tmp_path / "run").mkdir()
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "run")
    return tmp_path


# -- one-argument form: resolve, restrict nothing ----------------------------

@pytest.mark.parametrize("given, expected", [
    ("data/in.csv", "run/data/in.csv"),
    ("{t}/work/../work2/./x.csv", "work2/x.csv"),
    ("~/x.csv", "run/~/x.csv"),
    ("", "run"),
    ("{t}/work", "work"),
    ("{t}//work///a.csv", "work/a.csv"),
    ("../../../../../../../..{t}/outside.csv", "outside.csv"),
])
def test_one_argument_form_resolves_without_restricting(tree, given, expected):
    for form in (str, pathlib.Path):
        result = safe_path(form(given.format(t=tree)))
        assert type(result) is pathlib.PosixPath
        assert result == tree / expected
    assert safe_path(str(tree / "work"), None) == tree / "work"


# -- two-argument form: confine to a base -------------------------------------

@pytest.mark.parametrize("base, user, expected", [
    ("{t}/work", "in/a.csv", "work/in/a.csv"),
    ("{t}/work", "{t}/work/in/a.csv", "work/in/a.csv"),
    ("{t}/work", "", "work"),
    ("{t}/work", ".", "work"),
    ("{t}/work", "in/../a.csv", "work/a.csv"),
    ("../work", "a.csv", "work/a.csv"),
])
def test_two_argument_form_accepts_paths_inside_the_base(tree, base, user, expected):
    result = safe_path(base.format(t=tree), pathlib.Path(user.format(t=tree)))
    assert result == tree / expected and result.is_absolute()


@pytest.mark.parametrize("user", [
    "../other/a.csv",
    "{t}/work2/a.csv",   # a text prefix of the base is not inside it
    "{t}/wor",
    "/etc/hosts",
    "in/../../work2",
])
def test_two_argument_form_rejects_paths_outside_the_base(tree, user):
    user = user.format(t=tree)
    with pytest.raises(ValueError) as err:
        safe_path(tree / "work", user)
    assert str(err.value) == f"Path {user} is outside the allowed directory {tree / 'work'}"


def test_symbolic_links_are_resolved_before_the_containment_test(tree):
    work = tree / "work"
    (work / "out").symlink_to("/etc")
    (work / "sub").mkdir()
    (work / "in").symlink_to(work / "sub")
    with pytest.raises(ValueError, match=r"^Path out/hosts is outside the allowed directory "):
        safe_path(work, "out/hosts")
    assert safe_path(work, "in/a.csv") == work / "sub" / "a.csv"

    # A base that is itself a link is replaced by its target, also in the message.
    (tree / "alias").symlink_to(work)
    assert safe_path(tree / "alias", "a.csv") == work / "a.csv"
    with pytest.raises(ValueError) as err:
        safe_path(tree / "alias", "../x")
    assert str(err.value) == f"Path ../x is outside the allowed directory {work}"


@pytest.mark.parametrize("args, error", [
    ((None,), TypeError),
    ((5,), TypeError),
    ((b"x",), TypeError),
    (("/srv", 5), TypeError),
])
def test_arguments_that_are_not_paths_fail_with_the_interpreter_error(args, error):
    with pytest.raises(error):
        safe_path(*args)


def test_a_symbolic_link_loop_is_the_interpreter_error_not_a_containment_error(tree):
    os.symlink("b", tree / "work" / "a")
    os.symlink("a", tree / "work" / "b")
    with pytest.raises(RuntimeError, match="Symlink loop"):
        safe_path(tree / "work", "a/x")


# -- file-name cleaning -------------------------------------------------------

@pytest.mark.parametrize("name, cleaned", [
    ("report 2024 (final).csv", "report2024final.csv"),
    ("../../etc/passwd", "passwd"),
    ("dir/sub/", ""),
    ("C:\\data\\file.csv", "Cdatafile.csv"),
    ("donn\u00e9es_\u00e9t\u00e9.csv", "donn\u00e9es_\u00e9t\u00e9.csv"),
    ("e\u0301", "e"),
    ("a..b--c__d", "a..b--c__d"),
    ("x\u00b2\u00bd.txt", "x\u00b2\u00bd.txt"),
    ("\u65e5\u672c\u8a9e.csv", "\u65e5\u672c\u8a9e.csv"),
    ("..", ".."), (".", "."), ("", ""),
    ("a\tb\u00a0c\u2003d.csv", "abcd.csv"),
    ("x;rm -rf $HOME|`id`.csv", "xrm-rfHOMEid.csv"),
])
def test_sanitize_filename(name, cleaned):
    assert sanitize_filename(name) == cleaned


def test_sanitize_filename_takes_a_path_and_refuses_other_types():
    assert sanitize_filename(pathlib.Path("/a/my file.txt")) == "myfile.txt"
    for bad in (None, 5, b"x"):
        with pytest.raises(TypeError):
            sanitize_filename(bad)
