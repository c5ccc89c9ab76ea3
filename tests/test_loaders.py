"""CSV characterization: column heuristics, preamble handling, the LLM
fallback (with a fake chat model) and the reader arguments of CSV inputs."""
import csv
import logging
import os
import random
import time

import pandas as pd
import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from langchain_core.output_parsers import PydanticOutputParser

import langchain_google_genai
from tarvello import loaders

USUAL = [";", ",", "\t", "|"]
LOGGER = "tarvello.loaders"


def test_contract(contract):
    contract(loaders, {
        "split_csv_line": "(line: 'str', delimiter: 'str') -> 'List[str]'",
        "_check_column_consistency":
            "(lines: 'List[str]', delimiter: 'str', tolerance: 'int' = 1, min_rows: 'int' = 3) -> 'bool'",
        "_find_best_separator":
            "(lines: 'List[str]', candidates: 'List[str]', exclude: 'str') -> 'Optional[str]'",
        "detect_skip_lines_smart":
            "(lines: 'List[str]', delimiter_list: 'List[str]', tolerance: 'int' = 1, "
            "min_ok_lines: 'int' = 2) -> 'int'",
        "remove_skiplines":
            "(filepath: 'Union[str, Path]', skip_lines: 'int', buffer_size: 'int' = 8192) -> 'bool'",
        "_resolve_api_key": "(api_key: 'Optional[str]' = None) -> 'Optional[str]'",
        "_llm_characterize_csv": "(sample_lines: 'List[str]') -> 'Optional[dict]'",
        "characterize_csv": "(filepath: 'Union[str, Path]') -> 'Dict[str, Any]'",
        "sniff_csv_options": "(filepath: 'str') -> 'Dict[str, Any]'",
        "prepare_load_args":
            "(fmt: 'str', location: 'str', options: 'Optional[Dict[str, Any]]' = None) -> 'Dict[str, Any]'",
        "LLMCsvCharacterization": None,
        "LLM_CSV_TIMEOUT": None,
        "logger": None,
        "safe_path": None,
    })
    assert loaders.LLM_CSV_TIMEOUT == 60
    assert loaders.logger is logging.getLogger(LOGGER)
    model = loaders.LLMCsvCharacterization
    assert model.__module__ == "tarvello.loaders"
    assert list(model.model_fields) == ["header", "fieldSeparator", "recordSeparator", "skipLines"]
    assert [f.description for f in model.model_fields.values()] == [
        "True if the first data row is a header.",
        r"Single-character field delimiter (e.g. ',', ';', '\t', '|', '~').",
        r"Record (line) separator, typically '\n' or '\r\n'.",
        "Number of non-data preamble lines to skip before the header/data.",
    ]
    assert all(f.is_required() for f in model.model_fields.values())


def rows(*counts, sep=","):
    return [sep.join("x" * c) + "\n" if c else "\n" for c in counts]


# --- column counts -------------------------------------------------------------

@pytest.mark.parametrize("lines, sep, kwargs, expected", [
    (rows(5, 5, 4, 6), ",", {}, True),
    (rows(5, 5, 3), ",", {}, False),
    (rows(2, 5, 5, 5), ",", {}, False),          # the first row is the reference
    (rows(2, 9), ",", {}, True),                  # too few rows for a verdict
    (rows(3, 0, 0, 7), ",", {}, True),            # empty lines are not rows
    (["a,b,c\n", "   \n", "d,e,f\n"], ",", {}, False),  # spaces make a row of one field
    (rows(5, 5, 3), ";;", {}, True),              # the reader refuses the separator
    (rows(5, 5, 3), "", {}, True),
    (rows(5, 5, 3), None, {}, True),
    (rows(5, 5, 3), ",", {"tolerance": 2}, True),
    (rows(5, 9), ",", {"min_rows": 2}, False),
    (["a,b\rc\n", "a\n", "a,b,c,d\n"], ",", {}, True),  # a reader error counts as no evidence
    ([1, 2, 3], ",", {}, True),
])
def test_check_column_consistency(lines, sep, kwargs, expected):
    before = list(lines)
    assert loaders._check_column_consistency(lines, sep, **kwargs) is expected
    assert lines == before


def test_check_column_consistency_logs_counts(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    loaders._check_column_consistency(rows(5, 0, 5, 4), ",")
    assert caplog.messages == ["_check_column_consistency: column counts = [5, 5, 4], reference = 5"]


@pytest.mark.parametrize("lines, exclude, expected", [
    (["a;b;c\n"] * 3, None, ";"),
    (["a,b;c,d\n"] * 3, None, ","),                   # comma: larger reference
    (["a,b;c\n"] * 3, None, ";"),                     # equal scores: earlier candidate
    (["a;b;c\n"] * 3, ";", None),                     # the excluded one is never taken
    (["Title\n", "a;b\n", "c;d\n"], None, None),      # a title line gives reference 1
    (["a;b\n", "c;d\n", "e;f;g\n"], None, None),      # 2 of 3 lines fit
    (["a;b\n", "\n", "   \n", "c;d\n"], None, ";"),   # blank lines need not fit
    (["   \n", "a;b\n", "c;d\n"], None, None),        # a line of spaces is the first row
    (["\n", "a;b\n", "c;d\n"], None, ";"),
    (['"x;y";b\n', '"p;q";d\n'], None, ";"),          # quoted separator: one field
    (['a;"b\n', 'c";d\n', "e;f\n"], None, None),      # a quoted line break joins lines
    ([], None, None),
])
def test_find_best_separator(lines, exclude, expected):
    before = list(lines)
    assert loaders._find_best_separator(lines, USUAL, exclude) == expected
    assert lines == before


def test_find_best_separator_returns_the_candidate_object():
    class Sep(str):
        pass
    semi = Sep(";")
    assert loaders._find_best_separator(["a;b\n"] * 3, [",", "ab", semi], None) is semi


@pytest.mark.parametrize("line, sep, expected", [
    ('a;"b;c";d\n', ";", ["a", "b;c", "d"]),
    ("a,b\nc,d\n", ",", ["a", "b"]),
    ("\n", ",", []),
    ('a,"say ""hi""",c', ",", ["a", 'say "hi"', "c"]),
])
def test_split_csv_line(line, sep, expected):
    assert loaders.split_csv_line(line, sep) == expected


def test_split_csv_line_errors():
    with pytest.raises(StopIteration):
        loaders.split_csv_line("", ",")
    with pytest.raises(TypeError):
        loaders.split_csv_line("a,b", ",,")
    with pytest.raises(TypeError):
        loaders.split_csv_line("a,b")


def test_column_counts_match_the_csv_reader(caplog):
    # The counts logged by the check are the interpreter's reader's counts,
    # over random lines full of quotes, separators and line breaks.
    caplog.set_level(logging.DEBUG, LOGGER)
    rnd = random.Random(7)
    alphabet = ['a', 'b', ',', ';', '"', '"', ' ', '\r', '\n', '\r\n', 'é', '\t']
    for _ in range(600):
        lines = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 8))) + rnd.choice(["\n", "", "\r\n"])
                 for _ in range(rnd.randint(1, 6))]
        sep = rnd.choice([",", ";", '"', "\n"])
        try:
            expected = [len(r) for r in csv.reader(lines, delimiter=sep, quotechar='"') if r]
        except csv.Error:
            expected = None
        caplog.clear()
        answer = loaders._check_column_consistency(lines, sep, tolerance=0, min_rows=1)
        if expected is None or not expected:
            assert answer is True and caplog.records == [], lines
        else:
            assert caplog.records[-1].args == (expected, expected[0]), (lines, sep)
            assert answer is all(c == expected[0] for c in expected)


# --- preamble detection ------------------------------------------------------

@pytest.mark.parametrize("lines, delimiters, expected", [
    (["Report\n", "Sales\n", "a;b;c\n", "1;2;3\n", "4;5;6\n", "7;8;9\n"], USUAL, 2),
    (["a,b\n", "1,2\n", "3,4\n"], USUAL, 0),
    (["a,b\n", "1,2\n"], USUAL, 0),
    (["Title, 2024\n", "note\n", "a,b\n", "1,2\n"], USUAL, 0),
    (["a,b\n"] * 3 + ["c;d\n"] * 3, USUAL, 3),           # the first delimiter decides
    (["T\n", "\n", "a,b,c\n", "1,2,3\n", "\n", "4,5,6\n"], USUAL, 2),
    (["T\n", '"x;y";b;c\n', '"p;q";d;e\n', '"r;s";f;g\n'], USUAL, 1),
    (["one\n", "two\n", "three\n", "four\n"], USUAL, 0),
    ([], USUAL, 0),
    (["T\n", "a,b\n", "c,d\n"], [], 0),
    (["T\n", "a,b\n", "c,d\n", "e,f\n"], [";;", ","], 1),
    (["T", "a,b", "c,d", "e,f"], USUAL, 1),               # lines without line ends
    # A quoted field spanning lines: the count is the line of the table start.
    (['T\n', 'x,"multi\n', 'line",z\n', 'a,b\n', 'c,d\n', 'e,f\n'], USUAL, 1),
    (["T\x0cstill the title\n", "a;b\n", "c;d\n", "e;f\n"], USUAL, 1),
])
def test_detect_skip_lines(lines, delimiters, expected):
    assert loaders.detect_skip_lines_smart(lines, delimiters) == expected


def test_detect_skip_lines_arguments():
    lines = ["T\n", "a,b\n", "c,d,e,f\n", "g,h,i,j\n", "k,l,m,n\n"]
    assert loaders.detect_skip_lines_smart(lines, USUAL) == 2
    assert loaders.detect_skip_lines_smart(lines, USUAL, tolerance=2) == 1
    assert loaders.detect_skip_lines_smart(lines, USUAL, tolerance="x") == 0
    assert loaders.detect_skip_lines_smart(lines, USUAL, min_ok_lines=0) == 1
    with pytest.raises(TypeError):
        loaders.detect_skip_lines_smart(["a\n", 5], USUAL)


# --- preamble removal --------------------------------------------------------

def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


@pytest.mark.parametrize("content, skip, expected", [
    (b"Title\nh1,h2\n1,2\n", 1, b"h1,h2\n1,2\n"),
    (b"Title\r\nh1,h2\r\n1,2\r\n", 1, b"h1,h2\r\n1,2\r\n"),
    (b"A\nB\nh\n1", 2, b"h\n1"),                       # no final line break
    (b"A\rB\rh1,h2\r1,2\r", 2, b"h1,h2\r1,2\r"),         # lone carriage returns
    (b"A\r\r\nB\nrest", 2, b"B\nrest"),
    (b"\xff\xfeT\nh\n", 1, b"h\n"),
    (b"A\nB\n", 2, b""),
])
def test_remove_skiplines_cuts_bytes(tmp_path, content, skip, expected):
    f = tmp_path / "data.csv"
    f.write_bytes(content)
    assert loaders.remove_skiplines(f, skip) is True
    assert f.read_bytes() == expected
    assert leftovers(tmp_path, {"data.csv"}) == []


@pytest.mark.parametrize("content, skip", [(b"A\nB\n", 3), (b"A\nB\n", 0), (b"A\nB\n", -1), (b"", 1)])
def test_remove_skiplines_leaves_file(tmp_path, caplog, content, skip):
    f = tmp_path / "data.csv"
    f.write_bytes(content)
    assert loaders.remove_skiplines(str(f), skip) is False
    assert f.read_bytes() == content
    assert leftovers(tmp_path, {"data.csv"}) == []
    assert caplog.records == []


def test_remove_skiplines_large_copy_keeps_mode_and_foreign_tmp(tmp_path):
    body = bytes(random.Random(1).choice(b"abc,\n") for _ in range(20000))
    f = tmp_path / "big.csv"
    f.write_bytes(b"preamble\n" + body)
    f.chmod(0o640)
    foreign = tmp_path / "big.csv.tmp"
    foreign.write_bytes(b"not ours")
    assert loaders.remove_skiplines(f, 1, buffer_size=777) is True
    assert f.read_bytes() == body
    assert f.stat().st_mode & 0o777 == 0o640
    assert foreign.read_bytes() == b"not ours"
    assert leftovers(tmp_path, {"big.csv", "big.csv.tmp"}) == []


def test_remove_skiplines_failures_log_and_clean_up(tmp_path, caplog):
    assert loaders.remove_skiplines(tmp_path / "missing.csv", 1) is False
    assert len(caplog.records) == 1
    assert caplog.records[0].levelno == logging.ERROR
    assert caplog.messages[0].startswith("Error removing skip lines: [Errno 2]")
    caplog.clear()

    f = tmp_path / "data.csv"
    f.write_bytes(b"A\nB\n")
    # The file resolves and opens, but its directory as written does not
    # exist, so no temporary file can be made beside it.
    assert loaders.remove_skiplines(f"{tmp_path}/gone/../data.csv", 1) is False
    assert caplog.messages[0].startswith("Error removing skip lines: [Errno 2]")
    assert f.read_bytes() == b"A\nB\n"
    assert leftovers(tmp_path, {"data.csv"}) == []


def test_remove_skiplines_replaces_a_link_not_its_target(tmp_path):
    real = tmp_path / "real.csv"
    real.write_bytes(b"T\nh\n1\n")
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    assert loaders.remove_skiplines(link, 1) is True
    assert not link.is_symlink() and link.read_bytes() == b"h\n1\n"
    assert real.read_bytes() == b"T\nh\n1\n"


# --- characterization --------------------------------------------------------

class FakeGemini(FakeListChatModel):
    """The Gemini client stand-in: answers JSON texts and records requests."""
    requests: list = []
    delay: float = 0.0
    on_call: object = None

    def with_structured_output(self, schema, *, method=None, **kwargs):
        self.requests.append(("structured", schema, method))
        return self | PydanticOutputParser(pydantic_object=schema)

    def _call(self, messages, *args, **kwargs):
        self.requests.append(("call", messages))
        if self.delay:
            time.sleep(self.delay)
        if self.on_call:
            self.on_call()
        return super()._call(messages, *args, **kwargs)


@pytest.fixture
def llm(monkeypatch, tmp_path):
    """Installs the fake at the seam where the client is created."""
    made = []
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GOOGLE_API_KEY", "sekret-key-123")

    def install(*answers, delay=0.0, on_call=None):
        def factory(**kwargs):
            model = FakeGemini(responses=list(answers) or ["{}"], requests=[], delay=delay, on_call=on_call)
            made.append((kwargs, model))
            return model
        monkeypatch.setattr(langchain_google_genai, "ChatGoogleGenerativeAI", factory)
        return made
    return install


ANSWER = '{"header": true, "fieldSeparator": "~", "recordSeparator": "\\\\n", "skipLines": 2}'


def write(tmp_path, name, data):
    f = tmp_path / name
    f.write_bytes(data)
    return f


@pytest.mark.parametrize("data, record", [
    (b"a,b,c\n1,2,3\n4,5,6\n", "\n"),
    (b"a,b,c\r\n1,2,3\r\n4,5,6\r\n", "\r\n"),
    (b"a,b,c\r\n1,2,3\n4,5,6\n", "\r\n"),      # mixed: the dialect's terminator
    (b"a,b,c", "\r\n"),                         # no line end at all
    (b"a;b;c\r1;2;3\r4;5;6\r", "\r"),
])
def test_characterize_plain_files(tmp_path, llm, data, record):
    made = llm()
    f = write(tmp_path, "plain.csv", data)
    result = loaders.characterize_csv(f)
    sep = ";" if b";" in data else ","
    assert list(result.items()) == [("header", True), ("fieldSeparator", sep), ("recordSeparator", record),
                                    ("skipLines", 0), ("modified", False)]
    assert f.read_bytes() == data
    assert made == []


def test_characterize_cuts_the_preamble(tmp_path, llm, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    made = llm()
    table = b"name;qty;price\r\nnut;1;2.5\r\nbolt;3;0.5\r\nscrew;9;0.1\r\n"
    f = write(tmp_path, "stock.csv", b"Stock report\r\nexported 2024-01-01\r\n" + table)
    result = loaders.characterize_csv(str(f))
    assert result == {"header": True, "fieldSeparator": ";", "recordSeparator": "\r\n",
                      "skipLines": 0, "modified": True}
    assert f.read_bytes() == table
    assert pd.read_csv(f, sep=result["fieldSeparator"]).shape == (3, 3)
    assert caplog.messages[:3] == [f"characterize_csv: reading sample from {f}",
                                   "characterize_csv: detecting skip lines",
                                   "characterize_csv: sniffing with usual delimiters"]
    assert made == [] and leftovers(tmp_path, {"stock.csv"}) == []


@pytest.mark.parametrize("data, kept", [
    # lone carriage returns: cut line by line, never erased
    (b"Report\rgenerated\ra,b,c\r1,2,3\r4,5,6\r", b"a,b,c\r1,2,3\r4,5,6\r"),
    # a form feed inside the title does not make two lines of it
    (b"Report\x0cpage 1\na;b;c\n1;2;3\n4;5;6\n", b"a;b;c\n1;2;3\n4;5;6\n"),
    # undecodable bytes in the preamble
    (b"\xff\xfe title\na|b\n1|2\n3|4\n", b"a|b\n1|2\n3|4\n"),
])
def test_characterize_cuts_exactly_the_preamble(tmp_path, llm, data, kept):
    f = write(tmp_path, "odd.csv", data)
    result = loaders.characterize_csv(f)
    assert result["modified"] is True and result["skipLines"] == 0
    assert f.read_bytes() == kept


def test_characterize_refuses_a_cut_the_file_no_longer_matches(tmp_path, llm, caplog):
    f = write(tmp_path, "moved.csv", b"Title\nalpha\nbeta\ngamma\n")

    def rewrite():  # another writer replaces the file while the LLM is asked
        f.write_bytes(b"Other\nsomething\nelse\n")
    llm(ANSWER.replace('"skipLines": 2', '"skipLines": 1'), on_call=rewrite)
    result = loaders.characterize_csv(f)
    assert result["skipLines"] == 1 and result["modified"] is False
    assert f.read_bytes() == b"Other\nsomething\nelse\n"
    assert [r.levelno for r in caplog.records] == [logging.ERROR]
    assert caplog.messages[0].startswith("Error removing skip lines: ")
    assert leftovers(tmp_path, {"moved.csv"}) == []


def test_characterize_replaces_an_inconsistent_separator(tmp_path, llm, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    made = llm()
    # Quoted names between commas lead the sniffer to ',', the counts say ';'.
    data = b'id;name;note\n1;x,"Ann",y;z\n2;x,"Bo",q;r\n3;z;w\n4;u;v\n'
    f = write(tmp_path, "swap.csv", data)
    sniffed = csv.Sniffer().sniff(data.decode(), delimiters=USUAL).delimiter
    assert sniffed == ","
    result = loaders.characterize_csv(f)
    assert result == {"header": True, "fieldSeparator": ";", "recordSeparator": "\n", "skipLines": 0,
                      "modified": False}
    assert caplog.messages == [
        "characterize_csv: inconsistent column counts with separator ',' — trying alternative separators",
        "characterize_csv: alternative separator ';' gives consistent columns",
    ]
    assert pd.read_csv(f, sep=";").shape == (4, 3)
    assert made == []


@pytest.mark.parametrize("name, data, sep", [
    ("Sheet2_Table10.CSV", b"a,b\n1,2\n3,4\n", ","),
    ("sheet1_table1.csv", b"a;b;c\n1;2;3\n4;5;6\n", None),  # comma-only sniff fails
])
def test_characterize_excel_tables(tmp_path, llm, name, data, sep):
    made = llm()
    result = loaders.characterize_csv(write(tmp_path, name, data))
    if sep:
        assert result["fieldSeparator"] == sep and made == []
    else:
        assert len(made) == 1  # the sniffer failed: the LLM was asked


def test_characterize_fallback_paths_never_raise(tmp_path, llm, caplog, monkeypatch):
    fallback = {"header": True, "fieldSeparator": ",", "recordSeparator": "\n", "skipLines": 0,
                "modified": False}
    monkeypatch.delenv("GOOGLE_API_KEY")
    assert loaders.characterize_csv(tmp_path / "missing.csv") == fallback
    assert caplog.messages[-1].startswith(
        f"characterize_csv: could not read {tmp_path / 'missing.csv'}: [Errno 2] No such file")
    assert loaders.characterize_csv(tmp_path) == fallback
    assert "Is a directory" in caplog.messages[-1]
    empty = write(tmp_path, "empty.csv", b"")
    assert loaders.characterize_csv(empty) == fallback
    assert caplog.messages[-1] == "_llm_characterize_csv: no API key available — skipping LLM fallback"
    preamble_only = write(tmp_path, "few.csv", b"one\ntwo\nthree\n")
    assert loaders.characterize_csv(preamble_only) == fallback
    assert empty.read_bytes() == b"" and preamble_only.read_bytes() == b"one\ntwo\nthree\n"


def test_characterize_applies_the_llm_answer(tmp_path, llm):
    made = llm(ANSWER)
    data = b"x\ny\na~b\n1~2\n"
    f = write(tmp_path, "tilde.txt", data)
    result = loaders.characterize_csv(f)
    assert result == {"header": True, "fieldSeparator": "~", "recordSeparator": "\\n",
                      "skipLines": 0, "modified": True}
    assert f.read_bytes() == b"a~b\n1~2\n"
    assert len(made) == 1 and sum(r[0] == "call" for r in made[0][1].requests) == 1


def test_characterize_does_not_cut_beyond_the_sample(tmp_path, llm):
    llm(ANSWER.replace('"skipLines": 2', '"skipLines": 4'))
    f = write(tmp_path, "short.txt", b"x\ny\na~b\n1~2\n")
    result = loaders.characterize_csv(f)
    assert result["skipLines"] == 4 and result["modified"] is False
    assert f.read_bytes() == b"x\ny\na~b\n1~2\n"


# --- LLM fallback ------------------------------------------------------------

SYSTEM = (
    "You are a CSV file analyst. Given the first lines of a CSV file, determine:\n"
    "- **fieldSeparator**: the single character used to separate fields   (common examples: "
    "',', ';', '\\t', '|', '~', but it can be anything).\n"
    "- **recordSeparator**: the line ending ('\\n' or '\\r\\n').\n"
    "- **header**: whether the first data row is a column-name header.\n"
    "- **skipLines**: how many non-data preamble lines appear before the   header or first data row.\n"
    "\n"
    "Return ONLY the JSON object matching the schema."
)


def test_llm_request_and_answer(llm, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    made = llm('{"header": false, "fieldSeparator": "\\\\t", "recordSeparator": "\\r\\n", "skipLines": 0}')
    lines = [f"l{k}\n" for k in range(30)]
    result = loaders._llm_characterize_csv(lines)
    assert list(result.items()) == [("header", False), ("fieldSeparator", "\\t"),
                                    ("recordSeparator", "\r\n"), ("skipLines", 0), ("modified", False)]
    (kwargs, model), = made
    assert kwargs == {"model": "gemini-3-flash-preview", "google_api_key": "sekret-key-123",
                      "thinking_level": "low"}
    structured, call = model.requests
    assert structured == ("structured", loaders.LLMCsvCharacterization, "json_schema")
    system, human = call[1]
    assert (system.type, human.type) == ("system", "human")
    assert system.content == SYSTEM
    assert human.content == "Here are the first lines of the CSV file:\n\n```\n" + "".join(lines[:20]) + "\n```"
    assert caplog.messages == ["_llm_characterize_csv: LLM response: header=False fieldSeparator='\\\\t' "
                               "recordSeparator='\\r\\n' skipLines=0"]


def test_llm_empty_sample_still_asks(llm):
    made = llm(ANSWER)
    assert loaders._llm_characterize_csv([])["fieldSeparator"] == "~"
    human = made[0][1].requests[1][1][1]
    assert human.content == "Here are the first lines of the CSV file:\n\n```\n\n```"


@pytest.mark.parametrize("answer, detail", [
    ('{"header": true, "fieldSeparator": ",", "recordSeparator": "\\n"}', "skipLines"),
    ('{"header": true, "fieldSeparator": ",", "recordSeparator": "\\n", "skipLines": "many"}', "skipLines"),
    ("not json at all", "Invalid json output"),
])
def test_llm_bad_answers(llm, caplog, answer, detail):
    llm(answer)
    assert loaders._llm_characterize_csv(["a,b\n"]) is None
    assert len(caplog.records) == 1 and caplog.records[0].levelno == logging.WARNING
    assert caplog.messages[0].startswith("_llm_characterize_csv: LLM call failed: ")
    assert detail in caplog.messages[0]


def test_llm_time_out_is_honoured(llm, caplog, monkeypatch):
    made = llm(ANSWER, delay=1.0)
    monkeypatch.setattr(loaders, "LLM_CSV_TIMEOUT", 0.2)
    started = time.monotonic()
    assert loaders._llm_characterize_csv(["a,b\n"]) is None
    assert time.monotonic() - started < 0.9
    assert caplog.messages == ["_llm_characterize_csv: LLM call failed: "]
    assert sum(r[0] == "call" for r in made[0][1].requests) == 1


def test_llm_error_text_never_shows_the_key(llm, caplog, monkeypatch):
    def failing(**kwargs):
        raise RuntimeError(f"bad key {kwargs['google_api_key']} rejected")
    llm()
    monkeypatch.setattr(langchain_google_genai, "ChatGoogleGenerativeAI", failing)
    assert loaders._llm_characterize_csv(["a\n"]) is None
    assert caplog.messages == ["_llm_characterize_csv: LLM call failed: bad key *** rejected"]


def test_llm_without_key_or_packages(llm, caplog, monkeypatch):
    monkeypatch.delenv("GOOGLE_API_KEY")
    monkeypatch.setitem(__import__("sys").modules, "langchain_google_genai", None)
    assert loaders._llm_characterize_csv(["a\n"]) is None
    assert caplog.messages == ["_llm_characterize_csv: no API key available — skipping LLM fallback"]
    caplog.clear()
    monkeypatch.setenv("GOOGLE_API_KEY", "k")
    assert loaders._llm_characterize_csv(["a\n"]) is None
    assert caplog.messages == [
        "_llm_characterize_csv: langchain-google-genai not installed — skipping LLM fallback"]


def test_api_key_resolution_order(tmp_path, monkeypatch):
    work = tmp_path / "a" / "b"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    assert loaders._resolve_api_key() is None
    (tmp_path / ".env").write_text("OTHER=1\n")
    assert loaders._resolve_api_key() is None
    (tmp_path / ".env").write_text("GOOGLE_API_KEY=from-dotenv\nOTHER=1\n")
    assert loaders._resolve_api_key() == "from-dotenv"
    assert loaders._resolve_api_key("") == "from-dotenv"
    # The dotenv file is read, not exported into the environment.
    assert "GOOGLE_API_KEY" not in os.environ and "OTHER" not in os.environ
    monkeypatch.setenv("GOOGLE_API_KEY", "from-env")
    assert loaders._resolve_api_key() == "from-env"
    assert loaders._resolve_api_key(api_key=" given ") == " given "
    monkeypatch.setenv("GOOGLE_API_KEY", "")
    assert loaders._resolve_api_key() is None


# --- reader arguments --------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    out = {
        "named": "city,pop,area\nOslo,709000,454\nBergen,291000,465\nTrondheim,212000,342\n",
        "bare": "1,709000,454\n2,291000,465\n3,212000,342\n",
        "semi": "city;pop\nOslo;709000\nBergen;291000\nBodo;52000\n",
        "tabs": "city\tpop\nOslo\t709000\nBergen\t291000\nBodo\t52000\n",
    }
    paths = {}
    for name, text in out.items():
        paths[name] = tmp_path / f"{name}.csv"
        paths[name].write_text(text)
    paths["empty"] = tmp_path / "empty.csv"
    paths["empty"].write_text("")
    paths["latin"] = tmp_path / "latin.csv"
    paths["latin"].write_bytes("by;n\xe6r\nT\xf8nsberg;1\nR\xf8ros;2\nBod\xf8;3\n".encode("latin-1"))
    return paths


@pytest.mark.parametrize("name, expected, shape", [
    ("named", {"sep": ",", "header": 0}, (3, 3)),
    ("bare", {"sep": ",", "header": None}, (3, 3)),
    ("semi", {"sep": ";", "header": 0}, (3, 2)),
    ("tabs", {"sep": "\t", "header": 0}, (3, 2)),
    ("latin", {"sep": ";", "header": 0}, (3, 2)),
    ("empty", {}, None),
])
def test_sniffed_args_load_with_pandas(files, caplog, name, expected, shape):
    args = loaders.prepare_load_args("CSV", str(files[name]))
    assert args == expected and list(args) == list(expected)
    if shape:
        assert pd.read_csv(files[name], encoding="latin-1", **args).shape == shape
    assert caplog.records == []


def test_sniff_reads_only_the_head(tmp_path):
    f = tmp_path / "long.csv"
    f.write_text("a;b\n" + "1;2\n" * 600 + "x,y,z\n" * 400)
    assert loaders.sniff_csv_options(f) == {"sep": ";", "header": 0}


def test_sniff_failures(tmp_path, caplog):
    assert loaders.sniff_csv_options(str(tmp_path / "none.csv")) == {}
    assert caplog.records == []
    assert loaders.sniff_csv_options(str(tmp_path)) == {}
    assert caplog.messages == [f"Error sniffing CSV {tmp_path}: [Errno 21] Is a directory: '{tmp_path}'"]
    with pytest.raises(TypeError):
        loaders.sniff_csv_options(None)


@pytest.mark.parametrize("fmt, options, expected", [
    ("csv", {"sep": ";", "header": None, "skiprows": 2}, {"sep": ";", "header": None, "skiprows": 2}),
    ("CSV", {"header": None}, {"header": 0, "sep": ","}),
    ("Csv", {"sep": None}, {"sep": None}),
    ("PARQUET", {"temporalFiles": "a|b", "collectionTimeMode": "x", "collectionTimeDelta": "1", "sep": ","},
     {"sep": ","}),
    ("TSV", None, {}),
    ("parquet", {}, {}),
])
def test_prepare_load_args(files, fmt, options, expected):
    given = None if options is None else dict(options)
    result = loaders.prepare_load_args(fmt, str(files["named"]), given)
    assert result == expected and list(result) == list(expected)
    assert given == options and result is not given


def test_prepare_load_args_edges(tmp_path):
    assert loaders.prepare_load_args("CSV", str(tmp_path / "gone.csv"), {"skiprows": 3}) == {"skiprows": 3}
    with pytest.raises(AttributeError):
        loaders.prepare_load_args(None, "x.csv")


# Tables whose own separator appears inside their text fields, and headers
# wider than their rows: characterization takes the table for a table and
# leaves the file alone.
NOTES = ["fine; dry", "rain", "wind; gusts; cold", "sun", "fog; later clear", "snow", "hail; thunder"]
TAB_TABLE = "day\tnote\ttemp\n" + "".join(f"{d}\t{NOTES[d % 7]}\t{d % 9}\n" for d in range(1, 21))
COMMA_TABLE = "id,comment,score\n" + "".join(
    f'{i},"{NOTES[i % 7]}",{i * 3}\n' for i in range(1, 21))
PIPE_TABLE = "city|remark|pop\n" + "".join(
    f"town{i}|{'old, walled' if i % 2 else 'new'}|{1000 + i}\n" for i in range(1, 21))
WIDE_HEADER = "a,b,c,,\n" + "".join(f"{i},{i + 1},{i + 2}\n" for i in range(20))


@pytest.mark.parametrize("table, sep", [(TAB_TABLE, "\t"), (COMMA_TABLE, ","), (PIPE_TABLE, "|")])
def test_characterize_never_cuts_into_a_table(tmp_path, llm, table, sep):
    made = llm()
    f = write(tmp_path, "table.csv", table.encode())
    result = loaders.characterize_csv(f)
    assert (result["fieldSeparator"], result["header"], result["skipLines"], result["modified"]) == \
        (sep, True, 0, False)
    assert f.read_text() == table and made == []


def test_wider_header_is_not_preamble(tmp_path, llm):
    llm()
    f = write(tmp_path, "wide.csv", WIDE_HEADER.encode())
    result = loaders.characterize_csv(f)
    assert (result["skipLines"], result["modified"]) == (0, False) and f.read_text() == WIDE_HEADER
    lines = WIDE_HEADER.splitlines(keepends=True)
    assert loaders.detect_skip_lines_smart(lines, USUAL) == 0
    # a real preamble line with fewer fields than the rows is still counted
    four = ["Title, 2024\n"] + [f"{i},{i},{i},{i}\n" for i in range(6)]
    assert loaders.detect_skip_lines_smart(four, [","]) == 1


def test_characterize_cuts_a_real_preamble_before_a_tab_table(tmp_path, llm):
    llm()
    f = write(tmp_path, "weather.csv", ("Weather log\nExported 2024-05-01 by station 7\n\n" + TAB_TABLE).encode())
    result = loaders.characterize_csv(f)
    assert result == {"header": True, "fieldSeparator": "\t", "recordSeparator": "\n",
                      "skipLines": 0, "modified": True}
    assert f.read_text() == TAB_TABLE


def test_uncut_characterization_counts_the_preamble_and_keeps_the_file(tmp_path, llm):
    llm()
    data = ("Weather log\nExported 2024-05-01\n" + TAB_TABLE).encode()
    f = write(tmp_path, "weather.csv", data)
    result = loaders._characterize_csv_uncut(f)
    assert (result["fieldSeparator"], result["skipLines"], result["modified"]) == ("\t", 2, False)
    assert f.read_bytes() == data


def test_characterize_bounds_the_head_of_a_file_without_line_breaks(tmp_path, llm):
    llm()
    f = tmp_path / "one_line.csv"
    with open(f, "wb") as out:
        out.write(b"abc,def;" * (1 << 18))  # 2 MiB of text, then a sparse tail
        out.truncate(200 << 20)
    # The sniffer alone spends about 1.7 s of CPU on the 1 MiB head; reading the
    # whole 200 MiB would take minutes, so 10 s tells the two apart on a busy machine.
    start = time.perf_counter()
    result = loaders.characterize_csv(f)
    assert time.perf_counter() - start < 10.0
    assert result["modified"] is False and f.stat().st_size == 200 << 20


# --- files from the real world ----------------------------------------------

WESTERN = ["José;Besançon;déjà vu, très bien", "François;Orléans;crème brûlée à la carte",
           "Zoë;Köln;naïve café au lait", "Hélène;Besançon;élève studieuse", "Jérôme;Nîmes;garçon très âgé",
           "Cécile;Montréal;fenêtre ouverte", "Noël;Genève;où est la gare ?"]
CENTRAL = ["Řehoř;Plzeň;žluťoučký kůň", "Žofie;Brno;úpěl ďábelské ódy", "Čeněk;Ústí nad Labem;příliš",
           "Šárka;České Budějovice;věž"]
NORDIC = ["Tønsberg;Vestfold;første by", "Røros;Trøndelag;gammel gruveby", "Bodø;Nordland;ærlig talt",
          "Ålesund;Møre;havn på kysten"]


def table_text(header, rows, n):
    return header + "\n" + "".join(f"{rows[i % len(rows)]} {i}\n" for i in range(n))


@pytest.mark.parametrize("rows, encoding", [(WESTERN, "cp1252"), (CENTRAL, "cp1250"), (NORDIC, "latin-1"),
                                            (WESTERN, "utf-16")])
@pytest.mark.parametrize("n", [4, 60])
def test_a_file_that_is_not_utf8_is_read_in_its_own_encoding(tmp_path, llm, rows, encoding, n):
    text = table_text("name;place;note", rows, n)
    f = write(tmp_path, "legacy.csv", text.encode(encoding))
    result = loaders.characterize_csv(f)
    assert list(result)[:5] == ["header", "fieldSeparator", "recordSeparator", "skipLines", "modified"]
    assert result["fieldSeparator"] == ";" and result["header"] is True
    # The recorded codec reads the file back exactly.
    assert f.read_bytes().decode(result["encoding"]) == text
    args = loaders.prepare_load_args("CSV", str(f), {"encoding": result["encoding"]})
    assert args == {"encoding": result["encoding"], "sep": ";", "header": 0}
    frame = pd.read_csv(f, **args)
    assert frame.shape == (n, 3) and frame["name"][0] == rows[0].split(";")[0]


def test_an_accented_preamble_is_cut_in_the_files_encoding(tmp_path, llm):
    table = table_text("name;place;note", WESTERN, 12)
    f = write(tmp_path, "report.csv", ("Relevé mensuel — été\nexporté le 1er août\n" + table).encode("cp1252"))
    result = loaders.characterize_csv(f)
    assert (result["modified"], result["skipLines"], result["encoding"]) == (True, 0, "cp1252")
    assert f.read_bytes() == table.encode("cp1252")


@pytest.mark.parametrize("data", [
    "city,note\nOslo,fjord\nBergen,rain\nTromsø,aurora\n".encode(),
    "\ufeffcity,note\nOslo,fjord\nBergen,rain\nTromsø,aurora\n".encode(),   # with a byte-order mark
    b"city,note\nOslo,fjord\nBergen,rain\n",
])
def test_utf8_files_characterize_as_before(tmp_path, llm, data):
    f = write(tmp_path, "plain.csv", data)
    assert list(loaders.characterize_csv(f).items()) == [
        ("header", True), ("fieldSeparator", ","), ("recordSeparator", "\n"), ("skipLines", 0), ("modified", False)]


def test_an_invalid_byte_far_down_the_file_is_found(tmp_path, llm):
    # The head is ASCII; the first Latin-1 byte lies past the megabyte the sample reads.
    text = "id;word\n" + "".join(f"{i};plain\n" for i in range(120_000)) + "120000;Tønsberg\n"
    f = write(tmp_path, "long.csv", text.encode("latin-1"))
    result = loaders.characterize_csv(f)
    assert result["encoding"] in ("cp1252", "latin_1") and "\u00f8" in f.read_bytes().decode(result["encoding"])


from tarvello import metadata  # noqa: E402


def test_file_statistics_read_a_legacy_file(tmp_path):
    f = write(tmp_path, "legacy.csv", table_text("name;place;note", WESTERN, 30).encode("cp1252"))
    stats = metadata.compute_file_stats(str(f))
    assert stats["row_count"] == 30 and [field["name"] for field in stats["fields"]] == ["name", "place", "note"]


# Tables whose columns are all text of varying length: the sniffer's vote has
# no column left, and the first row is judged on its own cells.
ALL_TEXT = {
    "surnames": 'Surname,FamilyName\n"Smith","Johnson"\n"Nakamura","Li"\n"O\'Brien","Gonzalez-Vega"\n'
                '"Kowalczyk","Ng"\n"Abernathy","Rossi"\n',
    "unicode": "characters,codepoints,nfc,description\né,U+E9,yes,small e acute\n"
               "e\u0301,U+65 U+301,no,e and a combining acute\nﬁ,U+FB01,no,ligature fi\n"
               "Å,U+212B,no,angstrom sign\nǅ,U+1C5,yes,titlecase dz with caron\n",
    "formats": "Name,Importer,Exporter,Descr\nCSV,yes,yes,comma separated values\nParquet,yes,no,columnar\n"
               "Feather,no,yes,arrow ipc file\nXLSX,yes,partly,office open workbook\n",
}
NOT_HEADED = {
    "numbers": "1,709000,454\n2,291000,465\n3,212000,342\n4,180000,120\n",
    "repeating": "Smith,Anna\nNakamura,Ken\nO'Brien,Smith\nLi,Wei\nSmith,Jon\n",   # "Smith" recurs below
    "blank": ",Anna\nNakamura,Ken\nO'Brien,Sean\nLi,Wei\n",
}


@pytest.mark.parametrize("name, expected", [(k, True) for k in ALL_TEXT] + [(k, False) for k in NOT_HEADED])
def test_header_of_tables_without_a_column_to_vote(tmp_path, llm, name, expected):
    text = {**ALL_TEXT, **NOT_HEADED}[name]
    f = write(tmp_path, f"{name}.csv", text.encode())
    assert csv.Sniffer().has_header(text) is False  # what the sniffer alone answers
    assert loaders.characterize_csv(f)["header"] is expected
    sniffed = loaders.sniff_csv_options(str(f))
    assert sniffed == {"sep": ",", "header": 0 if expected else None}
    frame = pd.read_csv(f, **sniffed)
    assert list(frame.columns)[0] == (text.split(",")[0] if expected else 0)


# A comma table whose text fields hold spaces (and whose short rows leave a
# last empty cell out), and a semicolon table whose lines all start alike.
SPACED_COMMAS = "".join(f"{i},a red car{',' if i % 2 else ''}\n" for i in range(30))
ALIKE_LINES = "".join(f"pippo3;{i * 2};{i * 7}" + ";" * (i % 3) + "\n" for i in range(1, 60))
RAGGED_COMMAS = "id,comment\n" + "".join(
    f"{i},the {['red', 'blue', 'green'][i % 3]} car{',x' if i % 3 == 0 else ''}\n" for i in range(30))
WORDS = "the quick brown fox\njumps over the lazy dog\nand runs\naway into the dark forest now\n"


@pytest.mark.parametrize("text, alone, expected", [
    (SPACED_COMMAS, " ", {"sep": ",", "header": None}),
    (ALIKE_LINES, "p", {"sep": ";", "header": None}),
    ("a b c\n1 2 3\n4 5 6\n7 8 9\n", " ", {"sep": " ", "header": 0}),  # a blank when nothing else is steady
    (RAGGED_COMMAS, "t", {}),                                                # no candidate is steady
    (WORDS, None, {}),                                                       # the sniffer finds nothing
    ("a;b\n1;2\n3;4\n", ";", {"sep": ";", "header": 0}),
    ("a\tb\n1\t2\n3\t4\n", "\t", {"sep": "\t", "header": 0}),
])
def test_quick_sniff_never_takes_a_letter_or_a_needless_blank(tmp_path, text, alone, expected):
    try:
        assert csv.Sniffer().sniff(text).delimiter == alone
    except csv.Error:
        assert alone is None
    f = write(tmp_path, "t.csv", text.encode())
    assert loaders.sniff_csv_options(str(f)) == expected


@pytest.mark.parametrize("options, expected", [
    ({"fieldSeparator": ";", "header": "false"}, {"sep": ";", "header": None}),
    ({"fieldSeparator": ";", "header": "True", "skipLines": "1", "recordSeparator": "\n"},
     {"sep": ";", "header": 0, "skiprows": 1, "lineterminator": "\n"}),
    ({"sep": ";", "header": "2", "skiprows": "3"}, {"sep": ";", "header": 2, "skiprows": 3}),
    ({"sep": ";", "header": None, "skiprows": 2}, {"sep": ";", "header": None, "skiprows": 2}),
])
def test_reader_arguments_speak_the_specifications_words(tmp_path, options, expected):
    f = write(tmp_path, "t.csv", b"x;y\n1;2\n")
    given = dict(options)
    assert loaders.prepare_load_args("CSV", str(f), given) == expected
    assert given == options


def test_add_input_options_mean_what_a_specification_file_says(tmp_path, caplog):
    from tarvello.tarvello import Tarvello
    ws = tmp_path / "ws"
    ws.mkdir()
    f = write(tmp_path, "pipes.csv", "".join(f"pippo3;{i * 2};{i * 7}\n" for i in range(1, 30)).encode())
    with Tarvello(workspace_path=ws) as t:
        t.add_input("1", location=str(f), format="CSV", visibility=True, fieldSeparator=";", header="false")
        assert t.spec.inputs[0].options == {"fieldSeparator": ";", "header": "false"}  # stored as given
        frame = t.get_dataset("1")
    assert frame.shape == (29, 3) and frame[0].tolist() == ["pippo3"] * 29
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_readers_refuse_a_fifo_at_once(tmp_path, caplog, within_deadline):
    fifo = str(tmp_path / "pipe.csv")
    os.mkfifo(fifo)
    caplog.set_level(logging.WARNING, LOGGER)
    assert within_deadline(lambda: loaders.characterize_csv(fifo), [fifo]) == {
        "header": True, "fieldSeparator": ",", "recordSeparator": "\n", "skipLines": 0, "modified": False}
    assert within_deadline(lambda: loaders.sniff_csv_options(fifo), [fifo]) == {}
    assert within_deadline(lambda: loaders.prepare_load_args("CSV", fifo, {"skiprows": 1}), [fifo]) == {"skiprows": 1}
    # the warnings of a file that cannot be read, as for a folder
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(messages) == 3
    assert messages[0].startswith(f"characterize_csv: could not read {fifo}: ")
    assert all(m.startswith(f"Error sniffing CSV {fifo}: ") for m in messages[1:])
    assert all("Not a regular file" in m for m in messages)
    assert within_deadline(lambda: loaders.remove_skiplines(fifo, 1), [fifo]) is False
