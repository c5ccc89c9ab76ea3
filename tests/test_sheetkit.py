"""Excel range utilities and the first-generation tidying route: range
arithmetic, flood-fill detection, the structure request, completion, tidy
rebuild, Parquet cleaning and the driver, over real frames and workbooks;
only the Gemini chat model is faked."""
import sys
import threading

import numpy as np
import openpyxl
import pandas as pd
import pytest
from langchain_core.callbacks import UsageMetadataCallbackHandler
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage
from langchain_core.outputs import ChatGeneration, LLMResult

from tarvello.collection import sheetkit as sk

HEAD = "\n    Here is my table:\n    "
FAILED = (
    "It seems that your excel file contains a table which was not in a tidy format, but the "
    "automatic tidying process failed. Please try to manually tidy your table (one column "
    "corresponds to one variable and one row corresponds to one observation) before uploading "
    "it again.")
COMPLETING = (
    "[WARNING] WARNING: The sample provided to the LLM was smaller than the original dataframe, "
    "so we need to automatically complete the structure inferred by the LLM to cover the entire "
    "dataframe")


def test_contract(contract):
    frame, answer = "df: 'pd.DataFrame'", "structure: 'LLMTableStructure', df"
    contract(sk, {
        "excel_to_df_indices": f"(excel_coord: 'str', {frame}) -> 'Tuple[int, int]'",
        "excel_range_to_indices": f"(range_str: 'str', {frame}) -> 'Tuple[int, int, int, int]'",
        "df_index_to_excel_col": "(col_idx: 'int') -> 'str'",
        "indices_to_excel_range": "(start_row: 'int', start_col: 'int', end_row: 'int', "
                                  "end_col: 'int') -> 'str'",
        "get_data_by_excel_range": f"({frame}, range_str: 'str') -> 'pd.DataFrame'",
        "df_to_markdown": f"({frame}) -> 'str'",
        "get_table_structure": f"({frame}) -> 'LLMTableStructure'",
        "complete_llm_response": f"({answer}) -> 'LLMTableStructure'",
        "expand_row_range": f"({answer}) -> 'LLMTableStructure'",
        "expand_column_range": f"({answer}) -> 'LLMTableStructure'",
        "expand_row_range_transposed": f"({answer}) -> 'LLMTableStructure'",
        "expand_column_range_transposed": f"({answer}) -> 'LLMTableStructure'",
        "create_tidy_df": "(df, structure: 'LLMTableStructure') -> 'pd.DataFrame'",
        "melt_df": f"({frame}, melt_params: 'MeltParameters') -> 'pd.DataFrame'",
        "_find_tables_flood_fill": f"({frame}) -> 'List[pd.DataFrame]'",
        "analyze_excel_structure": "(file_path: 'str') -> 'List[str]'",
        "_clean_dataframe_for_parquet": f"({frame}) -> 'pd.DataFrame'",
        "_clean_excel_df_with_tidying": f"({frame}) -> 'tuple[pd.DataFrame, str]'",
        "tidy_excel_data": "(data: 'Dict[str, pd.DataFrame]', apply_tidying: 'bool' = True) "
                           "-> 'Dict[str, pd.DataFrame]'",
        "DIM_SAMPLE": None, "NewTableStructure": None, "MeltParameters": None,
        "LLMTableStructure": None, "WARNING": None, "ERROR": None, "DEBUG": None, "INFO": None,
        "_sanitize_name": None, "pd": None, "re": None, "os": None, "BaseModel": None,
        "List": None, "Dict": None, "deque": None,
    })
    assert sk.DIM_SAMPLE == [25, 50]
    assert (sk.WARNING, sk.ERROR, sk.DEBUG, sk.INFO) == ("[WARNING]", "[ERROR]", "[DEBUG]", "[INFO]")
    with pytest.raises(TypeError):
        sk.excel_to_df_indices("A1", pd.DataFrame(), "extra")


def test_answer_models_carry_no_descriptions():
    schema = sk.LLMTableStructure.model_json_schema()
    assert schema["required"] == ["table_structures", "column_names_index"]
    assert "description" not in str(schema)
    assert sk.LLMTableStructure(table_structures=[], column_names_index="1").melt_parameters == {}
    column = sk.NewTableStructure(column_name="x", data_range="A2:A$")
    assert column.transpose is False
    assert list(sk.MeltParameters.model_fields) == ["id_vars", "value_vars", "var_name", "value_name"]


# ---- coordinates and ranges -------------------------------------------------

FIVE_BY_THREE = pd.DataFrame(np.zeros((5, 3)))


@pytest.mark.parametrize("coord, expected", [
    ("A1", (0, 0)), ("C10", (9, 2)), ("AA3", (2, 26)), ("AZ1", (0, 51)), ("BA1", (0, 52)),
    ("ZZ1", (0, 701)), ("AAA1", (0, 702)), ("*$", (4, 2)), ("A0", (-1, 0)), ("A1xyz", (0, 0)),
    ("B007", (6, 1)), ("A99999999999999999999999", (99999999999999999999998, 0)),
])
def test_coordinates(coord, expected):
    assert sk.excel_to_df_indices(coord, FIVE_BY_THREE) == expected


@pytest.mark.parametrize("text, expected", [
    ("A1:C10", (0, 0, 9, 2)), ("B2", (1, 1, 1, 1)), ("C3:A1", (2, 2, 0, 0)),
    ("A2:A$", (1, 0, 4, 0)), ("B1:*1", (0, 1, 0, 2)),
])
def test_ranges(text, expected):
    assert sk.excel_range_to_indices(text, FIVE_BY_THREE) == expected
    if min(expected) >= 0 and "$" not in text and "*" not in text:
        assert sk.excel_range_to_indices(sk.indices_to_excel_range(*expected), FIVE_BY_THREE) == expected


def test_marks_on_a_frame_without_rows():
    assert sk.excel_to_df_indices("A$", pd.DataFrame(columns=["a"])) == (-1, 0)


@pytest.mark.parametrize("text, error, message", [
    ("a1", ValueError, "Invalid Excel coordinate: a1"),
    (" A1", ValueError, "Invalid Excel coordinate:  A1"),
    ("", ValueError, "Invalid Excel coordinate: "),
    ("1A", ValueError, "Invalid Excel coordinate: 1A"),
    (":A1", ValueError, "Invalid Excel coordinate: "),
    ("A1:", ValueError, "Invalid Excel coordinate: "),
    ("A1$", ValueError, "invalid literal for int() with base 10: '1$'"),
    ("A$1", ValueError, "invalid literal for int() with base 10: '$1'"),
    ("A1:B2:C3", ValueError, None),
    (5, TypeError, None),
])
def test_bad_coordinates(text, error, message):
    with pytest.raises(error) as caught:
        sk.excel_range_to_indices(text, FIVE_BY_THREE)
    if message is not None:
        assert str(caught.value) == message
    with pytest.raises(error):
        sk.get_data_by_excel_range(FIVE_BY_THREE, text)


@pytest.mark.parametrize("position, letters", [
    (0, "A"), (25, "Z"), (26, "AA"), (51, "AZ"), (52, "BA"), (701, "ZZ"), (702, "AAA"), (-1, ""),
])
def test_column_letters(position, letters):
    assert sk.df_index_to_excel_col(position) == letters


def test_range_text():
    assert sk.indices_to_excel_range(0, 0, 0, 0) == "A1:A1"
    assert sk.indices_to_excel_range(1, 0, 9, 2) == "A2:C10"
    assert sk.indices_to_excel_range(start_row=1, start_col=26, end_row=1, end_col=27) == "AA2:AB2"


GRID = pd.DataFrame(np.arange(40).reshape(10, 4), columns=list("wxyz"))


@pytest.mark.parametrize("text, rows, cols", [
    ("B2:C3", [1, 2], [1, 2]), ("A1", [0], [0]), ("A5:A2", [], [0]), ("A1:Z99", range(10), range(4)),
    ("C$:*$", [9], [2, 3]), ("A0:A2", [0, 1], [0]),
])
def test_blocks(text, rows, cols):
    block = sk.get_data_by_excel_range(GRID, text)
    pd.testing.assert_frame_equal(block, GRID.iloc[list(rows), list(cols)])


def test_blocks_of_a_frame_numbered_from_ten():
    part = pd.DataFrame({"v": range(100, 110)}, index=pd.RangeIndex(10, 20))
    assert sk.get_data_by_excel_range(part, "A11:A12")["v"].tolist() == [100, 101]
    # The marks keep meaning the frame's last row.
    assert sk.get_data_by_excel_range(part, "A19:A$")["v"].tolist() == [108, 109]
    assert sk.excel_range_to_indices("A11:A12", part) == (10, 0, 11, 0)


# ---- the table text and the request -----------------------------------------

def test_markdown():
    assert sk.df_to_markdown(pd.DataFrame({"a|b": ["x"], "c": [None]})) == "| a\\|b | c |\n| x |  |\n"
    labels = pd.DataFrame([[1, np.nan]], columns=[np.nan, "t"])
    assert sk.df_to_markdown(labels) == "| nan | t |\n| 1.0 |  |\n"
    assert sk.df_to_markdown(pd.DataFrame(columns=["a", "b"])) == "| a | b |\n"
    assert sk.df_to_markdown(pd.DataFrame(index=[0, 1])) == "|  |\n|  |\n|  |\n"
    mixed = pd.DataFrame({"n": [1, 2], "t": [pd.Timestamp("2024-01-31"), pd.NaT], "s": ["é|", None]})
    assert sk.df_to_markdown(mixed) == "| n | t | s |\n| 1 | 2024-01-31 00:00:00 | é\\| |\n| 2 |  |  |\n"


class Script:
    """What the fake service answers, and everything it was given."""

    def __init__(self):
        self.lock = threading.Lock()
        self.made, self.bound, self.calls = [], [], []
        self.answer = lambda messages: None


SCRIPT = Script()


class FakeGemini(GenericFakeChatModel):
    """Stands in for ChatGoogleGenerativeAI: records its settings; its
    structured output answers from the test's script."""

    def __init__(self, **settings):
        super().__init__(messages=iter(()))
        with SCRIPT.lock:
            SCRIPT.made.append(settings)

    def with_structured_output(self, schema, **kwargs):
        with SCRIPT.lock:
            SCRIPT.bound.append((schema, kwargs))
        return Structured(schema)


class Structured:
    def __init__(self, schema):
        self.schema = schema

    def invoke(self, messages, config=None):
        with SCRIPT.lock:
            SCRIPT.calls.append((messages, config))
        answer = SCRIPT.answer(messages)
        if isinstance(answer, BaseException):
            raise answer
        usage = {"input_tokens": 7, "output_tokens": 3, "total_tokens": 10}
        reply = AIMessage(content="", usage_metadata=usage,
                          response_metadata={"model_name": "gemini-2.5-flash"})
        for handler in (config or {}).get("callbacks", []):
            handler.on_llm_end(LLMResult(generations=[[ChatGeneration(message=reply)]]))
        if answer is None or isinstance(answer, self.schema):
            return answer
        return self.schema.model_validate(answer)


@pytest.fixture
def gemini(monkeypatch):
    import langchain_google_genai
    script = Script()
    monkeypatch.setattr(sys.modules[__name__], "SCRIPT", script)
    monkeypatch.setattr(langchain_google_genai, "ChatGoogleGenerativeAI", FakeGemini)
    monkeypatch.setenv("GOOGLE_API_KEY", "env-key")
    return script


def answer(*entries, index="1", melt=None):
    structures = [{"column_name": name, "data_range": rng, "transpose": bool(flag)}
                  for name, rng, *flag in entries]
    data = {"table_structures": structures, "column_names_index": index}
    if melt is not None:
        data["melt_parameters"] = melt
    return sk.LLMTableStructure.model_validate(data)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_request_sends_the_sample_once(gemini, capsys):
    frame = pd.DataFrame(np.arange(2400).reshape(40, 60), columns=[f"c{i}" for i in range(60)])
    gemini.answer = lambda messages: answer(("n", "A2:A$"))
    result = sk.get_table_structure(frame)
    assert isinstance(result, sk.LLMTableStructure) and result.table_structures[0].column_name == "n"

    assert gemini.made == [{"model": "gemini-2.5-flash", "google_api_key": "env-key"}]
    assert gemini.bound == [(sk.LLMTableStructure, {})]
    [(messages, config)] = gemini.calls
    system, user = messages
    assert isinstance(system, SystemMessage) and isinstance(user, HumanMessage)
    sample = sk.df_to_markdown(frame.iloc[:25, :50])
    assert sample.startswith("| c0 |") and "c49 |\n" in sample and "c50" not in sample
    assert user.content.startswith(HEAD + sample)
    tail = user.content[len(HEAD + sample):]
    assert len(tail) == 493 and tail.startswith("\n\n    For each column created")
    assert tail.endswith('please return "None".\n    ')

    prompt = system.content
    assert prompt.startswith("\nYour role is to analyze a Markdown table (derived from Excel/Pandas)")
    for quoted in ["## TIDY DATA RULES", "## OUTPUT & ADDRESSING RULES",
                   "Here are the detailed rules you must follow:",
                   "## 1. COLUMN METADATA & HEADER LOCATION", "## 2. CONDITIONAL MELT PROPOSAL (Pandas)",
                   "If the provided table is already tidy, return an **empty list** for the `table_structures`.",
                   "Use the **\\$** symbol for the last row (e.g., `A2:A$`).",
                   "Use the **\\*** symbol for the last column (e.g., `B1:*1`).",
                   "Return only the **single letter/number** (e.g., `1`, `A`).",
                   "If the melt is not relevant, return an **empty dictionary**.",
                   "pandas.melt(frame, id_vars=None, value_vars=None, var_name=None, value_name='value', "
                   "col_level=None, ignore_index=True)",
                   "Your final output must integrate all required information from the previous "
                   "analysis steps into the specified structure."]:
        assert quoted in prompt, quoted
    assert all(line.startswith("    ") for line in prompt.split("\n")[2:] if line)
    assert "\n    ---\n    ## TIDY DATA RULES\n    ---\n" in prompt

    [handler] = config["callbacks"]
    assert isinstance(handler, UsageMetadataCallbackHandler)
    assert lines(capsys) == [f"[INFO] Usage metadata: {handler.usage_metadata}"]
    assert handler.usage_metadata["gemini-2.5-flash"]["total_tokens"] == 10


def test_request_of_a_small_table_and_a_failing_service(gemini, capsys, monkeypatch):
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    gemini.answer = lambda messages: RuntimeError("no key")
    monkeypatch.delenv("GOOGLE_API_KEY")
    with pytest.raises(RuntimeError, match="no key"):
        sk.get_table_structure(df=frame)
    assert gemini.made == [{"model": "gemini-2.5-flash", "google_api_key": None}]
    [(messages, _)] = gemini.calls
    assert messages[1].content == HEAD + sk.df_to_markdown(frame) + messages[1].content[-493:]
    assert capsys.readouterr().out == ""


# ---- completion ---------------------------------------------------------------

WIDE = pd.DataFrame(np.arange(6000).reshape(100, 60))


@pytest.mark.parametrize("before, after", [
    ("B2:B26", "B2:B101"), ("B2:B25", "B2:B25"), ("B2:C26", "B2:C26"), ("B2:B$", "B2:B$"),
])
def test_expand_row_range(before, after):
    result = sk.expand_row_range(answer(("v", before)), WIDE)
    assert result.table_structures[0].data_range == after


@pytest.mark.parametrize("before, after", [
    ("B3:AX3", "B3:BI3"), ("B3:AW3", "B3:AW3"), ("B3:AY3", "B3:AY3"), ("B3:C4", "B3:C4"),
])
def test_expand_row_range_transposed(before, after):
    structure = answer(("v", before))
    assert sk.expand_row_range_transposed(structure, WIDE) is structure
    assert structure.table_structures[0].data_range == after


def test_expand_column_range_names_added_columns_from_the_header_row():
    frame = pd.DataFrame([[f"r{r}c{c}" for c in range(4)] for r in range(100)])
    structure = sk.expand_column_range(answer(("a", "A2:A101"), ("b", "B2:B101")), frame)
    added = [(e.column_name, e.data_range, e.transpose) for e in structure.table_structures[2:]]
    assert added == [("r0c2", "C2:C101", False), ("r0c3", "D2:D101", False)]
    spans = answer(("x", "A1:A2"), ("a", "A2:A101"), ("b", "B5:B60"), ("c", "C3:C80"))
    five = pd.DataFrame([[f"r{r}c{c}" for c in range(6)] for r in range(100)])
    assert [e.data_range for e in sk.expand_column_range(spans, five).table_structures[4:]] == [
        "E2:E101", "F2:F101"]


@pytest.mark.parametrize("index, header, error", [
    ("None", 0, False), ("none", 0, False), ("NONE", 0, False), ("1", 0, False), ("2", 0, False),
    ("3", 1, False), ("5", 3, False), (" 4 ", 2, False), ("A", 0, True), ("row 2", 0, True),
])
def test_expand_column_range_header_row(index, header, error, capsys):
    frame = pd.DataFrame([[f"r{r}c{c}" for c in range(3)] for r in range(10)])
    structure = sk.expand_column_range(answer(("a", "A2:A10"), index=index), frame)
    assert [e.column_name for e in structure.table_structures[1:]] == [f"r{header}c1", f"r{header}c2"]
    message = (f"[ERROR] The column_names_index detected by the LLM ({index}) should be an integer "
               "or 'None' when the table is not transposed. We will consider that the header row is 0.")
    assert lines(capsys) == ([message] if error else [])


def test_expand_column_range_limits(capsys):
    frame = pd.DataFrame(np.zeros((5, 2)))
    full = answer(("a", "A1:A5"), ("b", "B1:B5"), index="A")
    assert len(sk.expand_column_range(full, frame).table_structures) == 2
    assert len(lines(capsys)) == 1
    blocks = answer(("a", "A1:B5"))
    with pytest.raises(ValueError):
        sk.expand_column_range(blocks, frame)
    assert len(blocks.table_structures) == 1
    with pytest.raises(IndexError):
        sk.expand_column_range(answer(("a", "A1:A5"), index="9"), frame)
    with pytest.raises(ValueError, match="Invalid Excel coordinate: bad"):
        sk.expand_row_range(answer(("a", "bad")), frame)


def test_expand_column_range_transposed(capsys):
    frame = pd.DataFrame([[f"name{r}"] + [r] * 59 for r in range(100)])
    entries = [(f"n{k}", f"B{k + 2}:AX{k + 2}", True) for k in range(25)]
    structure = sk.expand_column_range_transposed(answer(*entries, index="B"), frame)
    added = structure.table_structures[25:]
    assert len(added) == 75 and all(e.transpose for e in added)
    assert (added[0].column_name, added[0].data_range) == ("name25", "B26:AX26")
    assert (added[-1].column_name, added[-1].data_range) == ("name99", "B100:AX100")
    assert lines(capsys) == []
    short = answer(*[(f"n{k}", f"B{k + 1}:AX{k + 1}", True) for k in range(25)], index="1")
    assert len(sk.expand_column_range_transposed(short, frame).table_structures) == 25
    assert lines(capsys) == ["[ERROR] The column_names_index detected by the LLM (1) should be a "
                             "column letter when the table is transposed. We will consider that "
                             "the header column is A."]
    empty = answer(index="None")
    assert sk.expand_column_range_transposed(empty, frame).table_structures == []


def test_complete_llm_response_chooses_by_the_last_three_entries():
    frame = pd.DataFrame([[f"r{r}c{c}" for c in range(60)] for r in range(100)])
    two = sk.complete_llm_response(answer(("a", "A2:A26", True), ("b", "B2:B26", True)), frame)
    assert [e.data_range for e in two.table_structures[:2]] == ["A2:A101", "B2:B101"]
    assert len(two.table_structures) == 60
    rows = [("early", "A1:A2", False)] + [(f"n{k}", f"B{k + 2}:AX{k + 2}", True) for k in range(25)]
    transposed = sk.complete_llm_response(answer(*rows, index="A"), frame)
    assert transposed.table_structures[0].data_range == "A1:A2"
    assert transposed.table_structures[1].data_range == "B2:BI2"
    # The added rows are extended as well: they were added first.
    assert transposed.table_structures[-1].data_range == "B100:BI100"
    assert len(transposed.table_structures) == 100


# ---- tidy frame construction ---------------------------------------------------

TABLE = pd.DataFrame({"Country": list("abcdefghij"), "Code": range(10), "Value": np.arange(10.0),
                      "Note": list("klmnopqrst")})


def test_tidy_columns_are_cut_from_the_grid_under_the_labels(capsys):
    tidy = sk.create_tidy_df(TABLE, answer(("Country", "A2:A11"), ("Value", "C2:C11")))
    expected = TABLE[["Country", "Value"]]
    pd.testing.assert_frame_equal(tidy, expected)
    assert lines(capsys) == []
    assert sk.create_tidy_df(TABLE, answer(("Label", "A1:D1"))).to_dict("list") == {
        "Label": ["Country", "Code", "Value", "Note"]}
    block = sk.create_tidy_df(TABLE, answer(("v", "B2:C4")))["v"].tolist()
    assert block == [0, 0.0, 1, 1.0, 2, 2.0]
    row = sk.create_tidy_df(TABLE, answer(("r", "A4:D4")))["r"].tolist()
    assert row == ["c", 2, 2.0, "m"]
    twice = sk.create_tidy_df(TABLE, answer(("x", "A2:A4"), ("y", "C2:C4"), ("x", "B2:B4")))
    assert twice.columns.tolist() == ["x", "y"] and twice["x"].tolist() == [0, 1, 2]


def test_tidy_answers_that_are_tidy_or_inconsistent():
    assert sk.create_tidy_df(TABLE, answer()) is TABLE
    big = pd.DataFrame(np.zeros((30, 60)))
    assert sk.create_tidy_df(big, answer()) is big
    with pytest.raises(ValueError):
        sk.create_tidy_df(TABLE, answer(("a", "A2:A11"), ("b", "B2:B10")))
    with pytest.raises(ValueError):
        sk.create_tidy_df(TABLE, answer(("a", "A2:A11"), ("b", "B40:B50")))


def test_long_tables_written_as_the_prompt_teaches_keep_every_row(capsys):
    frame = pd.DataFrame({"Name": [f"p{i}" for i in range(40)], "Age": range(40),
                          "City": [f"c{i}" for i in range(40)]})
    # The service saw the labels and 25 rows; it named two of three columns.
    structure = answer(("name", "A2:A26"), ("age", "B2:B26"), index="1")
    tidy = sk.create_tidy_df(frame, structure)
    assert tidy.columns.tolist() == ["name", "age", "City"]
    assert tidy["name"].tolist() == frame["Name"].tolist()
    assert tidy["age"].tolist() == list(range(40)) and tidy["City"].tolist() == frame["City"].tolist()
    assert [e.data_range for e in structure.table_structures] == ["A2:A42", "B2:B42", "C2:C42"]
    assert lines(capsys) == [COMPLETING]
    marks = sk.create_tidy_df(frame, answer(("name", "A2:A$"), ("age", "B2:B$"), ("city", "C2:C$")))
    assert len(marks) == 40 and marks["name"].iloc[0] == "p0"


def test_transposed_tables_are_completed_row_by_row():
    years = [f"y{k}" for k in range(3)]
    frame = pd.DataFrame([[f"m{r}"] + [r * 10 + k for k in range(3)] for r in range(30)],
                         columns=["Metric"] + years)
    entries = [("Year", "B1:D1", True)] + [(f"m{r}", f"B{r + 2}:D{r + 2}", True) for r in range(25)]
    tidy = sk.create_tidy_df(frame, answer(*entries, index="A"))
    assert tidy.columns.tolist() == ["Year"] + [f"m{r}" for r in range(30)]
    assert tidy["Year"].tolist() == years and tidy["m29"].tolist() == [290, 291, 292]


@pytest.mark.parametrize("rows, cols, completed", [(30, 4, True), (25, 50, False), (10, 51, True)])
def test_completion_only_beyond_the_sample(rows, cols, completed, capsys):
    frame = pd.DataFrame(np.ones((rows, cols)))
    sk.create_tidy_df(frame, answer(*[(f"c{c}", f"{sk.df_index_to_excel_col(c)}2:"
                                                f"{sk.df_index_to_excel_col(c)}$") for c in range(cols)]))
    assert (COMPLETING in lines(capsys)) is completed


MELT = {"id_vars": ["Country"], "value_vars": ["2020", "2021"], "var_name": "Year", "value_name": "Amount"}
WIDE_TABLE = pd.DataFrame({"Country": ["a", "b", "c"], "2020": [1, 2, 3], "2021": [4, 5, 6]})
WIDE_ANSWER = (("Country", "A2:A4"), ("2020", "B2:B4"), ("2021", "C2:C4"))


def test_melt_proposals(capsys):
    melted = sk.create_tidy_df(WIDE_TABLE, answer(*WIDE_ANSWER, melt=MELT))
    assert melted.to_dict("list") == {"Country": list("abcabc"), "Year": ["2020"] * 3 + ["2021"] * 3,
                                      "Amount": [1, 2, 3, 4, 5, 6]}
    params = sk.MeltParameters(**MELT)
    assert lines(capsys) == [f"[INFO] The LLM suggested to melt the dataframe with parameters: {params}"]
    for empty in ({**MELT, "id_vars": []}, {**MELT, "value_vars": []}):
        assert sk.create_tidy_df(WIDE_TABLE, answer(*WIDE_ANSWER, melt=empty)).shape == (3, 3)
    assert lines(capsys) == []
    wrong = {**MELT, "value_vars": ["2020", "1999"]}
    kept = sk.create_tidy_df(WIDE_TABLE, answer(*WIDE_ANSWER, melt=wrong))
    assert kept.shape == (3, 3)
    info, error = lines(capsys)
    assert info.startswith("[INFO] The LLM suggested")
    assert error.startswith(f"[ERROR] Error while melting the dataframe with parameters {sk.MeltParameters(**wrong)}: ")
    assert sk.melt_df(WIDE_TABLE, {}) is WIDE_TABLE
    assert sk.melt_df(WIDE_TABLE, "odd") is WIDE_TABLE
    assert lines(capsys)[0].startswith("[ERROR] Error while melting the dataframe with parameters odd: ")


# ---- flood fill -------------------------------------------------------------------

def split(tables):
    return [(t.columns.tolist(), t.values.tolist(), t.index.tolist()) for t in tables]


N = None


@pytest.mark.parametrize("grid, expected", [
    ([], []),
    ([[N, N], [N, N]], []),
    ([["x"]], []),
    ([["a", "b", "c"]], []),
    ([["Name"], ["Ann"], ["Bob"]], [(["Name"], [["Ann"], ["Bob"]], [0, 1])]),
    # one empty row between: the upper table first
    ([["a", "b"], [1, 2], [N, N], ["c", "d"], [3, 4]],
     [(["a", "b"], [[1, 2]], [0]), (["c", "d"], [[3, 4]], [0])]),
    # one empty column between: the left table first
    ([["a", N, "c"], [1, N, 3]], [(["a"], [[1]], [0]), (["c"], [[3]], [0])]),
    # corner contact only
    ([["x", N], [N, "y"], ["p", "q"]], [([N, "y"], [["p", "q"]], [0])]),
    # an L around a separate block: both, sharing cells
    ([["A1", N, "C1"], ["A2", N, "C2"], ["A3", N, N], ["A4", "B4", "C4"]],
     [(["A1", N, "C1"], [["A2", N, "C2"], ["A3", N, N], ["A4", "B4", "C4"]], [0, 1, 2]),
      (["C1"], [["C2"]], [0])]),
    # blank text connects, "" does not (but stays inside a rectangle)
    ([["x", " ", "y"], ["1", "", "2"]], [(["x", " ", "y"], [["1", "", "2"]], [0])]),
    ([["x", "", "y"], ["1", "", "2"]], [(["x"], [["1"]], [0]), (["y"], [["2"]], [0])]),
    ([["x", "", "y"], ["1", "z", "2"]], [(["x", "", "y"], [["1", "z", "2"]], [0])]),
    # zero, False and dates are values; NaN and NaT are not
    ([[0, False], [pd.Timestamp("2024-01-31"), np.nan], [pd.NaT, 1]],
     [([0, False], [[pd.Timestamp("2024-01-31"), np.nan]], [0])]),
    # the first cell in row-major order decides the order, not the rectangle's corner
    ([[N, N, "x"], ["y", N, "x"], ["y", N, N]], [(["x"], [["x"]], [0]), (["y"], [["y"]], [0])]),
    ([[N, N, "b"], ["a", N, "b"], ["a", "a", "a"], [N, N, N], ["c", "c", N]],
     [([N, N, "b"], [["a", N, "b"], ["a", "a", "a"]], [0, 1])]),
])
def test_flood_fill(grid, expected):
    tables = sk._find_tables_flood_fill(pd.DataFrame(grid, dtype=object))
    assert split(tables) == expected


def test_flood_fill_keeps_types_and_copies():
    sheet = pd.DataFrame({"a": [np.nan, 1.0, 2.0, np.nan, np.nan], "b": [np.nan, np.nan, np.nan, 5.0, 6.0],
                          "c": ["h", "x", "y", None, None],
                          "d": pd.to_datetime([None, "2024-01-01", "2024-01-02", None, None])})
    first, second, third = sk._find_tables_flood_fill(sheet)
    assert first.shape == (2, 2) and first.columns[0] == "h" and pd.isna(first.columns[1])
    assert first.dtypes.tolist() == [np.dtype("O"), np.dtype("<M8[ns]")]
    assert second.columns.tolist() == [1.0] and second[1.0].tolist() == [2.0]
    assert second.dtypes.tolist() == [np.dtype("float64")]
    assert third.columns.tolist() == [5.0] and third[5.0].tolist() == [6.0]
    first.iloc[0, 0] = "changed"
    assert sheet.loc[1, "c"] == "x"
    holes = pd.DataFrame(np.where(np.arange(60).reshape(12, 5) % 7 == 0, np.nan, 1.0))
    assert [t.shape for t in sk._find_tables_flood_fill(holes)] == [(11, 5)]


def test_flood_fill_matches_a_reference_labelling():
    ndimage = pytest.importorskip("scipy.ndimage")
    rng = np.random.default_rng(7)
    mask = rng.random((60, 40)) < 0.45
    sheet = pd.DataFrame(np.where(mask, "v", None), dtype=object)
    labels, count = ndimage.label(mask)
    boxes = ndimage.find_objects(labels)
    firsts = sorted((np.argwhere(labels == k + 1)[0].tolist(), boxes[k]) for k in range(count))
    expected = [(s[0].stop - s[0].start - 1, s[1].stop - s[1].start) for _, s in firsts
                if s[0].stop - s[0].start > 1]
    assert [t.shape for t in sk._find_tables_flood_fill(sheet)] == expected


def write_workbook(path, sheets):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, rows in sheets.items():
        ws = wb.create_sheet(name)
        for r, row in enumerate(rows, start=1):
            for c, value in enumerate(row, start=1):
                if value is not None:
                    ws.cell(row=r, column=c, value=value)
    wb.save(path)
    return str(path)


def test_workbook_keys(tmp_path, capsys):
    book = write_workbook(tmp_path / "book.xlsx", {
        "Sales 2024": [["Region", "Units"], ["N", 3], [None, None], ["Product", "Price"], ["W", 2.5]],
        "Notes": [[None, None], [None, "Author"], [None, "Ann"]],
        "Données-x": [["only one row"]],
    })
    assert sk.analyze_excel_structure(book) == ["sales_2024_table1", "sales_2024_table2", "notes_table1"]
    empty = write_workbook(tmp_path / "empty.xlsx", {"A": [], "B": [["lonely"]]})
    assert sk.analyze_excel_structure(file_path=empty) == ["table1"]
    assert capsys.readouterr().out == ""
    text = tmp_path / "notes.xlsx"
    text.write_text("not a workbook")
    assert sk.analyze_excel_structure(str(text)) == ["table1"]
    assert sk.analyze_excel_structure(str(tmp_path / "missing.xlsx")) == ["table1"]
    out = lines(capsys)
    assert len(out) == 2 and all(line.startswith("analyze_excel_structure failed: ") for line in out)


# ---- Parquet cleaning ------------------------------------------------------------

@pytest.mark.parametrize("labels, cleaned", [
    ([np.nan, " Name ", "", 2024, "Name", "Name"], ["Column_0", "Name", "Column_2", "2024", "Name_1", "Name_2"]),
    ([2024.0, pd.Timestamp("2024-01-31"), None], ["2024.0", "2024-01-31 00:00:00", "Column_2"]),
    (["Column_2", np.nan, np.nan], ["Column_2", "Column_1", "Column_2_1"]),
    (["a", "a", "a_1"], ["a", "a_1", "a_1_1"]),
    (["a_1", "a", "a"], ["a_1", "a", "a_2"]),
    (["\t ", "x\n"], ["Column_0", "x"]),
])
def test_parquet_labels(labels, cleaned):
    frame = pd.DataFrame([list(range(len(labels)))], columns=labels)
    assert sk._clean_dataframe_for_parquet(frame).columns.tolist() == cleaned


def test_parquet_values_and_a_real_write(tmp_path):
    frame = pd.DataFrame({
        "o": pd.Series(["x", 3, None, np.nan, True], dtype=object),
        "f": [1.0, np.nan, 2.0, 3.0, 4.0],
        "d": pd.Series([pd.Timestamp("2024-01-31"), pd.NaT, pd.NA, np.float32(2.5), 2.5], dtype=object),
        "l": pd.Series(["a", [1, 2], "b", "c", "d"], dtype=object),
    })
    frame.columns = ["o", "f", "d", "o"]
    before = frame.copy()
    clean = sk._clean_dataframe_for_parquet(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert clean.columns.tolist() == ["o", "f", "d", "o_1"]
    assert clean["o"].tolist() == ["x", "3", None, None, "True"]
    assert clean["f"].dtype == np.float64
    assert clean["d"].tolist() == ["2024-01-31 00:00:00", None, None, "2.5", "2.5"]
    assert clean["o_1"].tolist() == ["a", [1, 2], "b", "c", "d"]
    assert clean.iloc[0, 0] is frame.iloc[0, 0]
    table = sk._clean_dataframe_for_parquet(pd.DataFrame(
        {"Year": ["a", 1], np.nan: pd.Series([None, 2.5], dtype=object)}))
    table.to_parquet(tmp_path / "t.parquet")
    assert pd.read_parquet(tmp_path / "t.parquet").to_dict("list") == {"Year": ["a", "1"],
                                                                       "Column_1": [None, "2.5"]}
    assert sk._clean_dataframe_for_parquet(None) is None
    no_rows = pd.DataFrame(columns=["a", "a", np.nan])
    assert sk._clean_dataframe_for_parquet(no_rows) is no_rows


# ---- the driver -------------------------------------------------------------------

SHEET = pd.DataFrame([["Name", "Age"], ["Ann", 30], ["Bob", 40], [None, None],
                      ["City", "Pop"], ["Oslo", 700]], dtype=object)


def test_driver_without_tidying(capsys, gemini):
    result = sk.tidy_excel_data(SHEET, apply_tidying=False)
    assert list(result) == ["sheet1_table1", "sheet1_table2"]
    assert result["sheet1_table1"].to_dict("list") == {"Name": ["Ann", "Bob"], "Age": ["30", "40"]}
    out = lines(capsys)
    assert out[:7] == [
        "tidy_excel_data starting. Apply tidying: False",
        "tidy_excel_data received a single DataFrame. Converting to dict.",
        "tidy_excel_data received data with sheets: ['sheet1']",
        "Processing sheet 'sheet1' with shape (6, 2)",
        "Found 2 tables in sheet 'sheet1'",
        "Total tables found: 2",
        "Using ThreadPoolExecutor for 2 tables",
    ]
    assert sorted(out[7:9]) == ["Processing table 'sheet1_table1' (shape: (2, 2))",
                                "Processing table 'sheet1_table2' (shape: (1, 2))"]
    assert out[9:] == ["tidy_excel_data finished. Returning keys: ['sheet1_table1', 'sheet1_table2']"]
    assert gemini.calls == []


def test_driver_without_tables(capsys):
    assert {k: v.shape for k, v in sk.tidy_excel_data({}).items()} == {"table1": (0, 0)}
    assert lines(capsys) == [
        "tidy_excel_data starting. Apply tidying: True",
        "tidy_excel_data received data with sheets: []",
        "Total tables found: 0",
        "Using sequential processing for single table",
        "No tables found at all, returning fallback 'table1'",
        "tidy_excel_data finished. Returning keys: ['table1']",
    ]
    empty = {"Blank": pd.DataFrame([[None]]), "Row": pd.DataFrame([["a", "b"]])}
    assert list(sk.tidy_excel_data(empty, False)) == ["table1"]


def rows_of(messages):
    return messages[1].content.split("\n")[2]


def test_driver_with_tidying(gemini, capsys):
    def service(messages):
        header = rows_of(messages)
        if "Region" in header:
            return RuntimeError("quota")
        if "Name" in header:
            return answer(("person", "A2:A$"), ("age", "B2:B$"), index="1")
        if "Blank" in header:
            return answer(("nothing", "A5:A9"))
        return answer()
    gemini.answer = service
    sheets = {
        "People": pd.DataFrame([["Name", "Age", None, "Region", "Units"],
                                ["Ann", 30, None, "N", 3], ["Bob", 40, None, "S", 4]], dtype=object),
        "Tidy": pd.DataFrame([["City", "Pop"], ["Oslo", 700]], dtype=object),
        "Odd": pd.DataFrame([["Blank"], ["x"]], dtype=object),
    }
    result = sk.tidy_excel_data(sheets)
    assert list(result) == ["people_table1", "people_table2", "tidy_table1", "odd_table1"]
    assert result["people_table1"].to_dict("list") == {"person": ["Ann", "Bob"], "age": ["30", "40"]}
    assert result["people_table2"].to_dict("list") == {"Region": ["N", "S"], "Units": ["3", "4"]}
    assert result["tidy_table1"].to_dict("list") == {"City": ["Oslo"], "Pop": ["700"]}
    assert result["odd_table1"].shape == (0, 0)
    out = lines(capsys)
    assert f"Tidying feedback for 'people_table2': {FAILED}" in out
    assert sum("Tidying feedback" in line for line in out) == 1
    assert "Table 'odd_table1' is empty after tidying/processing" in out
    assert out.index("Key 'odd_table1' missing from result, providing empty fallback") == len(out) - 2
    assert len(gemini.calls) == 4


def test_driver_without_llm_libraries(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "langchain_google_genai", None)
    result = sk.tidy_excel_data({"S": SHEET.iloc[:3]})
    assert result["s_table1"].columns.tolist() == ["Name", "Age"]
    [feedback] = [line for line in lines(capsys) if "feedback" in line]
    assert feedback.startswith("Tidying feedback for 's_table1': Tidying not available: ")
    table = SHEET.iloc[1:3].reset_index(drop=True)
    frame, text = sk._clean_excel_df_with_tidying(table)
    assert frame is table and text.startswith("Tidying not available: ")


def test_driver_with_an_answer_that_is_none(gemini):
    table = SHEET.iloc[1:3].reset_index(drop=True)
    frame, text = sk._clean_excel_df_with_tidying(table)
    assert frame is table and text == ""


def test_driver_keys_of_sheets_that_clean_alike(gemini, capsys):
    gemini.answer = lambda messages: answer()
    small = pd.DataFrame([["k", "v"], ["a", 1]], dtype=object)
    other = pd.DataFrame([["k", "v"], ["b", 2], [None, None], ["k2", "v2"], ["c", 3]], dtype=object)
    result = sk.tidy_excel_data({"Data 1": small, "data-1": other, "Data_1": small})
    assert list(result) == ["data_1_table1", "data_1_table1_2", "data_1_table2", "data_1_table1_3"]
    assert result["data_1_table1"]["k"].tolist() == ["a"]
    assert result["data_1_table1_2"]["k"].tolist() == ["b"]
    assert result["data_1_table2"]["k2"].tolist() == ["c"]
    assert "Processing table 'data_1_table1_2' (shape: (1, 2))" in lines(capsys)


def test_driver_fails_for_a_sheet_name_that_is_not_text(capsys):
    with pytest.raises(TypeError):
        sk.tidy_excel_data({3: SHEET.iloc[:3]}, apply_tidying=False)
    assert "Critical error processing table 1 in sheet '3': " in lines(capsys)[-1]


def test_parquet_texts_match_the_interpreters_own():
    import datetime as dt
    import random
    import struct
    rng = np.random.default_rng(3)
    draws = random.Random(5)
    reals = list(rng.normal(size=3000) * 10.0 ** rng.integers(-30, 30, size=3000))
    reals += [struct.unpack("d", struct.pack("Q", draws.getrandbits(64)))[0] for _ in range(3000)]
    reals += [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00012, 123.0, -1.5,
              float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308, 1 / 3, 1e22]
    values = [v for v in reals if v == v] + [0, -1, 2**63 - 1, -2**63, 2**63, -2**70, True, False]
    values += [pd.Timestamp("2024-01-31"), pd.Timestamp("2024-01-31 10:11:12.5"),
               pd.Timestamp("2024-01-31 10:11:12.000000007"), pd.Timestamp("2024-01-31 10:11:12.123456789"),
               pd.Timestamp(np.datetime64("20000-03-04T05:06:07", "s")), pd.Timestamp("2024-01-01", tz="UTC"),
               dt.datetime(5, 1, 2, 3, 4, 5, 6), dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
               dt.date(2024, 1, 2), dt.timedelta(days=1), np.float64(0.1), np.int64(5), "é", b"x"]
    column = pd.Series(values, dtype=object)
    cleaned = sk._clean_dataframe_for_parquet(pd.DataFrame({"v": column}))["v"].tolist()
    assert cleaned == [str(v) for v in values]


# ---- the encoder's size limits before the sheets are read ---------------------------

import hostile_workbooks as hw  # noqa: E402


@pytest.mark.parametrize("name,sheet", [
    ("far.xlsx", b'<sheetData><row r="1048576"><c r="XFD1048576"><v>1</v></c></row></sheetData></worksheet>'),
    ("merged.xlsx", b'<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>'
                    b'<mergeCells count="1"><mergeCell ref="A1:XFD1048576"/></mergeCells></worksheet>'),
])
def test_hostile_workbook_keys_fall_back_after_the_size_check(tmp_path, capsys, name, sheet):
    path = str(hw.xlsx(tmp_path / name, sheet))
    assert sk.analyze_excel_structure(path) == ["table1"]
    assert lines(capsys) == [f"analyze_excel_structure failed: Workbook {path!r} is over EXCEL_MAX_CELLS "
                             f"(2000000): " + ("the raw grid of sheet part 'xl/worksheets/sheet1.xml' reaches "
                                               "XFD1048576 (17179869184 cells)" if name == "far.xlsx" else
                                               "sheet part 'xl/worksheets/sheet1.xml' has a merged area "
                                               "A1:XFD1048576 of 17179869184 cells")]

