"""Binarization of label lists into long 0/1 tables, by lemmas and by hints."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from langdetect import DetectorFactory

from tarvello.collection import nlp

AUTO = nlp.nlp_binarize_labels_auto
HINTED = nlp.nlp_binarize_labels_hinted


def test_contract(contract):
    contract(nlp, {
        "nlp_binarize_labels_auto":
            "(df: 'pd.DataFrame', column: 'str', max_labels: 'int' = 30) -> 'pd.DataFrame'",
        "nlp_binarize_labels_hinted":
            "(df: 'pd.DataFrame', column: 'str', hints: 'List[str]', max_labels: 'int' = 30)"
            " -> 'pd.DataFrame'",
        "pd": None, "re": None, "Counter": None, "List": None,
    })


def wide(result, column="tags"):
    """label -> list of indicator values, in result order."""
    return {k: g["value"].tolist() for k, g in result.groupby(column, sort=False)}


BOTH = [pytest.param(lambda df, col, **kw: AUTO(df, col, **kw), id="auto"),
        pytest.param(lambda df, col, **kw: HINTED(df, col, ["zzzz"], **kw), id="hinted")]


@pytest.mark.parametrize("op", [AUTO, lambda df, c: HINTED(df, c, [])])
def test_missing_column_message(op):
    with pytest.raises(ValueError) as caught:
        op(pd.DataFrame({"tags": ["a"]}), "nope")
    assert str(caught.value) == "Column 'nope' not found in DataFrame"


def test_long_form_shape_and_columns():
    df = pd.DataFrame({"id": [1, 2, 3], "tags": ["Houses; house", None, "mice;child"],
                       "w": [0.5, 1.5, 2.5]})
    before = df.copy()
    out = AUTO(df, "tags")
    assert list(out.columns) == ["id", "w", "tags", "value"]
    assert out["value"].dtype == np.int64
    # labels in ascending order, rows in input order within each label
    assert wide(out) == {"child": [0, 0, 1], "house": [1, 0, 0], "mouse": [0, 0, 1]}
    assert out["id"].tolist() == [1, 2, 3] * 3 and out["w"].tolist() == [0.5, 1.5, 2.5] * 3
    pd.testing.assert_frame_equal(df, before)
    assert DetectorFactory.seed == 0


def test_separator_tie_and_comma_in_labels():
    df = pd.DataFrame({"tags": ["a;b,c;d,e"]})
    assert sorted(AUTO(df, "tags")["tags"]) == ["a", "b.c", "d.e"]
    assert sorted(HINTED(df, "tags", ["zzzz"])["tags"]) == ["a", "b,c", "d,e"]


@pytest.mark.parametrize("op", BOTH)
def test_separator_is_read_from_the_first_thousand_cells(op):
    df = pd.DataFrame({"tags": ["x"] * 1000 + ["p|q"]})
    labels = set(op(df, "tags")["tags"])
    assert labels == {"x", "p|q"}


def test_lemmas_merge_and_count_once_per_row():
    df = pd.DataFrame({"tags": ["houses, house, mice, mouse, children, child", "Children"]})
    assert wide(AUTO(df, "tags")) == {"child": [1, 1], "house": [1, 0], "mouse": [1, 0]}


def test_accented_lemma_is_transliterated():
    df = pd.DataFrame({"tags": ["café; thé"]})
    assert sorted(AUTO(df, "tags")["tags"]) == ["cafe", "the"]


@pytest.mark.parametrize("op", BOTH)
@pytest.mark.parametrize("cells", [[None, np.nan], ["", "   "], ["nan", "NaN", "NAN"]])
def test_cells_without_labels_give_no_rows(op, cells):
    df = pd.DataFrame({"k": range(len(cells)), "tags": cells})
    out = op(df, "tags")
    assert list(out.columns) == ["k", "tags", "value"] and len(out) == 0


@pytest.mark.parametrize("op", BOTH)
def test_empty_input_gives_empty_table(op):
    out = op(pd.DataFrame({"tags": []}), "tags")
    assert out.shape == (0, 0)


def test_nan_token_beside_others_is_a_label():
    out = HINTED(pd.DataFrame({"tags": ["nan;x", "nan"]}), "tags", ["zzzz"])
    assert wide(out) == {"nan": [1, 0], "x": [1, 0]}


@pytest.mark.parametrize("op", BOTH)
def test_numbers_are_read_as_text(op):
    out = op(pd.DataFrame({"tags": [7, 7, "8"]}), "tags")
    assert wide(out) == {"7": [1, 1, 0], "8": [0, 0, 1]}


# cells -> (max_labels, kept labels in result order)
RANKING = [
    (2, ["2", "1"]),          # 2 is most frequent; 1 wins the tie with 3
    (3, ["2", "1", "3"]),
    (4, ["1", "2", "3", "4"]),  # no cut: ascending order
    (10, ["1", "2", "3", "4"]),
    (0, []),
]


@pytest.mark.parametrize("op", BOTH)
@pytest.mark.parametrize("limit,kept", RANKING)
def test_label_limit_and_ties(op, limit, kept):
    df = pd.DataFrame({"tags": ["2|3", "2|1", "2|4", "3|1"]})
    out = op(df, "tags", max_labels=limit)
    assert list(dict.fromkeys(out["tags"])) == kept
    assert len(out) == 4 * len(kept)


def test_rows_sharing_an_index_label_keep_their_own_labels():
    df = pd.DataFrame({"tags": ["x;y", "x", "y"]}, index=["r", "r", "s"])
    out = HINTED(df, "tags", ["zzzz"])
    assert wide(out) == {"x": [1, 1, 0], "y": [1, 0, 1]}
    assert out["value"].max() == 1
    assert out.index.tolist() == ["r", "r", "s"] * 2


def test_hints_take_the_spelling_of_the_hint():
    df = pd.DataFrame({"tags": ["creme brulee; CRÈME BRÛLÉE", "Über", "Crème  brûlée ;tarte"]})
    out = HINTED(df, "tags", ["Crème Brûlée", "Tarte Tatin"])
    assert wide(out) == {"Crème Brûlée": [1, 0, 1], "Tarte Tatin": [0, 0, 1],
                         "uber": [0, 1, 0]}


def test_no_hints_gives_the_input_index_only():
    df = pd.DataFrame({"tags": ["a", "b"]}, index=[10, 20])
    out = HINTED(df, "tags", [])
    assert out.shape == (2, 0) and out.index.tolist() == [10, 20]


def test_transliterated_separator_counts_but_does_not_split():
    # the full-width commas count as commas, so the comma is the separator,
    # and the cells holding only full-width commas stay whole
    df = pd.DataFrame({"tags": ["a，b，c", "x;y", "p,q"]})
    assert sorted(set(HINTED(df, "tags", ["zzzz"])["tags"])) == ["a,b,c", "p", "q", "x;y"]


GUARD_SCRIPT = textwrap.dedent("""
    import builtins, contextlib, json, sys
    BLOCKED = set(sys.argv[1].split(","))
    real_import = builtins.__import__
    def blocked(name, globals=None, locals=None, fromlist=(), level=0):
        if level == 0 and name.partition(".")[0] in BLOCKED:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return real_import(name, globals, locals, fromlist, level)
    builtins.__import__ = blocked
    import pandas as pd
    from tarvello.collection import nlp
    df = pd.DataFrame({"tags": ["a;b"]})
    empty = pd.DataFrame({"tags": [None]})
    calls = {
        "auto": lambda: nlp.nlp_binarize_labels_auto(df, "missing"),
        "hinted": lambda: nlp.nlp_binarize_labels_hinted(df, "missing", []),
        "hinted_no_tokens": lambda: nlp.nlp_binarize_labels_hinted(empty, "tags", ["a"]).shape,
        "hinted_tokens": lambda: nlp.nlp_binarize_labels_hinted(df, "tags", ["a"]),
    }
    def run(name):
        try:
            return ["ok", list(calls[name]())]
        except Exception as e:
            return [type(e).__name__, str(e)]
    out = {"strict": {n: run(n) for n in ("auto", "hinted")}}
    import tarvello._extras as extras
    extras.optional_dep = lambda: contextlib.suppress(ImportError)
    out["swallowed"] = {n: run(n) for n in calls}
    print(json.dumps(out))
""")


@pytest.mark.parametrize("blocked,missing", [("langdetect", "langdetect"),
                                             ("unidecode", "unidecode"),
                                             ("rapidfuzz", "rapidfuzz")])
def test_module_loads_and_guards_without_packages(blocked, missing):
    run = subprocess.run([sys.executable, "-c", GUARD_SCRIPT, blocked], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    needs = {"auto": {"unidecode", "langdetect"}, "hinted": {"unidecode", "rapidfuzz"}}
    for op, (kind, message) in out["strict"].items():
        if missing in needs[op]:
            assert kind in ("ImportError", "ModuleNotFoundError") and f"'{missing}'" in message
        else:
            assert kind == "ValueError"
    swallowed = out["swallowed"]
    if missing == "rapidfuzz":
        # the tokens are never matched when there are none
        assert swallowed["hinted_no_tokens"] == ["ok", [0, 2]]
        assert swallowed["hinted_tokens"][0] == "UnboundLocalError" and "'process'" in swallowed["hinted_tokens"][1]
    if missing == "langdetect":
        assert swallowed["auto"][0] == "UnboundLocalError" and "DetectorFactory" in swallowed["auto"][1]
