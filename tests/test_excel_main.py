"""The Excel tidying driver: key resolution, bounded LLM calls, per-table
processing with retries and the workbook driver, over real workbooks, the
real encoder and tidy engine; only the Gemini chat model is faked."""
import logging
import os
import sys
import threading
import time

import openpyxl
import pandas as pd
import pytest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import HumanMessage, SystemMessage

from tarvello.collection.excel import main, mapper, plotvane

LOGGER = "tarvello.collection.excel.main"
NO_KEY = "Google API key not found. Pass api_key parameter or set GOOGLE_API_KEY env var."
FEEDBACK_HINT = (
    "IMPORTANT: Analyze this error carefully and adjust your RegionMapping:\n"
    "- If it's a KeyError, the column name doesn't match. Check the actual columns.\n"
    "- After promote_header, column names change from Excel letters to header values.\n"
    "- Make sure pivot_axis col_range matches actual column letters in the data.\n"
)


class Script:
    """What the fake service answers, and everything it was asked."""

    def __init__(self):
        self.lock = threading.Lock()
        self.made = []      # constructor settings of every chat model
        self.bound = []     # (schema, method) of every structured model
        self.calls = []     # (schema name, messages) of every call
        self.layout = lambda messages: {"detected_tables": []}
        self.mapping = lambda table_id, attempt, messages: MAPPINGS[table_id]
        self.active = self.peak = 0
        self.attempts = {}


SCRIPT = Script()


class FakeGemini(GenericFakeChatModel):
    """Stands in for ChatGoogleGenerativeAI: records its settings, and its
    structured output answers from the test's script, validated by the
    requested model."""

    def __init__(self, **settings):
        super().__init__(messages=iter(()))
        with SCRIPT.lock:
            SCRIPT.made.append(settings)

    def with_structured_output(self, schema, *, method=None, **kwargs):
        with SCRIPT.lock:
            SCRIPT.bound.append((schema, method))
        return Structured(schema)


class Structured:
    def __init__(self, schema):
        self.schema = schema

    def invoke(self, messages):
        name = self.schema.__name__
        with SCRIPT.lock:
            SCRIPT.calls.append((name, messages))
        if name == "SpreadsheetMap":
            answer = SCRIPT.layout(messages)
        else:
            table_id = next(line.split(": ", 1)[1] for line in messages[1].content.split("\n")
                            if line.startswith("Table ID: "))
            with SCRIPT.lock:
                attempt = SCRIPT.attempts[table_id] = SCRIPT.attempts.get(table_id, 0) + 1
                SCRIPT.active += 1
                SCRIPT.peak = max(SCRIPT.peak, SCRIPT.active)
            try:
                answer = SCRIPT.mapping(table_id, attempt, messages)
            finally:
                with SCRIPT.lock:
                    SCRIPT.active -= 1
        if isinstance(answer, BaseException):
            raise answer
        return self.schema.model_validate(answer)


@pytest.fixture
def gemini(monkeypatch):
    import langchain_google_genai
    script = Script()
    monkeypatch.setattr(sys.modules[__name__], "SCRIPT", script)
    monkeypatch.setattr(langchain_google_genai, "ChatGoogleGenerativeAI", FakeGemini)
    monkeypatch.setenv("GOOGLE_API_KEY", "env-key")
    return script


def box(cells):
    start, end = cells.split(":")
    return {"range": cells, "start_cell": start, "end_cell": end}


def table(table_id, label, sheet, full, header, data, pattern="flat_list", notes=()):
    return {"table_id": table_id, "label": label, "sheet_name": sheet, "full_range": box(full),
            "header_range": box(header), "data_range": box(data), "has_headers": True, "type": "data_grid",
            "pattern_type": pattern, "contextual_notes": list(notes)}


SALES = table("t_sales", "Sales", "Sales", "A3:D7", "A3:D3", "A4:D6", "cross_tab", ["Sales report (k€)"])
STAFF = table("t_staff", "Staff", "Staff", "A1:C3", "A1:C1", "A2:C3")
MAPPINGS = {
    "t_sales": {"table_id": "t_sales", "pattern": "cross_tab", "header_row_index": 0,
                "anchors": {"columns": [{"col_idx": "A", "semantic_name": "country"}]},
                "pivot_axis": {"col_range_start": "B", "col_range_end": "D", "target_name": "year",
                               "extracted_type": "int"},
                "value_body": [{"target_name": "sales"}], "rows_to_exclude_keywords": ["Total"]},
    "t_staff": {"table_id": "t_staff", "pattern": "flat_list", "header_row_index": 0,
                "anchors": {"columns": [{"col_idx": "A", "semantic_name": "name"},
                                        {"col_idx": "B", "semantic_name": "age", "data_type": "int"},
                                        {"col_idx": "C", "semantic_name": "city"}]}},
}


@pytest.fixture
def book(tmp_path):
    wb = openpyxl.Workbook()
    sales = wb.active
    sales.title = "Sales"
    for row in (["Sales report (k€)"], [], ["Country", 2022, 2023, 2024], ["France", 10, 11, 12],
                ["Spain", 5, 6, 7], ["Italy", 8, 9, 10.5], ["Total", "=SUM(B4:B6)", "=SUM(C4:C6)", 29.5]):
        sales.append(row)
    staff = wb.create_sheet("Staff")
    for row in (["Name", "Age", "City"], ["Ann", 31, "Oslo"], ["Bob", 45, "Lyon"]):
        staff.append(row)
    path = tmp_path / "Quarterly book.xlsx"
    wb.save(path)
    return path


def layout(*tables, **extra):
    return lambda messages: {"detected_tables": list(tables), **extra}


def sheets_of(path):
    encoder = main.SpreadsheetEncoder(str(path))
    return encoder, encoder.get_dataframes()


def run_table(path, tbl, **kwargs):
    encoder, sheets = sheets_of(path)
    args = dict(table=plotvane.TableStructure.model_validate(tbl), sheet_global_context=["Report 2024"],
                sheets_dict=sheets, encoder=encoder, api_key="k")
    return main.process_single_table_declarative(**{**args, **kwargs})


def test_contract(contract):
    contract(main, {
        "LLM_CALL_TIMEOUT": None, "TABLE_PROCESSING_TIMEOUT": None, "logger": None,
        "ThreadPoolExecutor": None, "as_completed": None, "TimeoutError": None, "load_dotenv": None,
        "find_dotenv": None, "SpreadsheetEncoder": None, "RegionMapping": None, "SpreadsheetMap": None,
        "system_prompt_mapper": None, "user_prompt_mapper": None,
        "_resolve_api_key": "(api_key: 'Optional[str]' = None) -> 'Optional[str]'",
        "_invoke_llm_with_timeout": "(llm_structured, messages: 'list', timeout: 'int' = 120)",
        "process_single_table_declarative": (
            "(table: 'TableStructure', sheet_global_context: 'List[str]', sheets_dict: 'Dict[str, pd.DataFrame]', "
            "encoder: 'SpreadsheetEncoder', api_key: 'str', max_retries: 'int' = 3, "
            "shared_column_vocabulary: 'Optional[List[str]]' = None) -> 'Dict[str, Any]'"),
        "tidy_excel_data": ("(path_excel: 'str', api_key: 'str' = None, max_retries: 'int' = 3, "
                            "file_context: 'str' = None, previous_table_names: 'List[str]' = None) "
                            "-> 'Dict[str, Any]'"),
    })
    assert (main.LLM_CALL_TIMEOUT, main.TABLE_PROCESSING_TIMEOUT) == (120, 300)
    assert main.logger.name == LOGGER and main.TimeoutError is TimeoutError
    assert main.system_prompt_mapper is mapper.SYSTEM_PROMPT_MAPPER
    assert main.user_prompt_mapper is mapper.USER_PROMPT_MAPPER


# --- LLM access -------------------------------------------------------------

@pytest.fixture
def keyless(tmp_path, monkeypatch):
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    monkeypatch.delenv("TV_DOTENV_PROBE", raising=False)
    deep = tmp_path / "a" / "b" / "c"
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)
    return tmp_path / "a"


@pytest.mark.parametrize("explicit,env,dotenv,expected", [
    ("given", "from-env", "from-file", "given"),
    ("", "from-env", "from-file", "from-env"),
    (None, None, "from-file", "from-file"),
    (None, "", "from-file", None),
    ("", None, None, None),
])
def test_key_resolution_order(keyless, monkeypatch, caplog, explicit, env, dotenv, expected):
    if env is not None:
        monkeypatch.setenv("GOOGLE_API_KEY", env)
    if dotenv is not None:
        (keyless / ".env").write_text(f"GOOGLE_API_KEY={dotenv}\nTV_DOTENV_PROBE=1\nLD_PRELOAD=/evil.so\n")
    preload = os.environ.get("LD_PRELOAD")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert main._resolve_api_key(explicit) == expected
    assert caplog.messages == ([] if expected else [
        "GOOGLE_API_KEY not found — pass api_key parameter or set the environment variable"])
    # The file is read, never loaded into the process environment.
    assert "TV_DOTENV_PROBE" not in os.environ and os.environ.get("LD_PRELOAD") == preload
    assert os.environ.get("GOOGLE_API_KEY") == env


class Answering:
    def __init__(self, answer=None, error=None, delay=0.0):
        self.answer, self.error, self.delay, self.seen = answer, error, delay, []

    def invoke(self, messages):
        self.seen.append(messages)
        time.sleep(self.delay)
        if self.error is not None:
            raise self.error
        return self.answer


def test_bounded_call_answers_and_reraises():
    llm = Answering(answer="answer")
    messages = [SystemMessage(content="s"), HumanMessage(content="h")]
    assert main._invoke_llm_with_timeout(llm, messages) == "answer" and llm.seen == [messages]
    boom = ValueError("1 validation error for RegionMapping")
    with pytest.raises(ValueError) as err:
        main._invoke_llm_with_timeout(Answering(error=boom), messages)
    assert err.value is boom


def test_bounded_call_gives_up_at_its_time_out(monkeypatch):
    slow = Answering(answer="late", delay=3.0)
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        main._invoke_llm_with_timeout(slow, [], 1)
    assert 0.9 < time.monotonic() - started < 2.5
    # The default is fixed at load.
    monkeypatch.setattr(main, "LLM_CALL_TIMEOUT", 1)
    assert main._invoke_llm_with_timeout.__defaults__ == (120,)
    assert main._invoke_llm_with_timeout.__kwdefaults__ is None


# --- one table --------------------------------------------------------------

def test_missing_sheet_makes_no_call(gemini, book, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = run_table(book, {**STAFF, "sheet_name": "Nope"})
    assert result == {"table_id": "t_staff", "label": "Staff", "status": "error",
                      "message": "Sheet 'Nope' not found"}
    assert caplog.messages == ["Sheet 'Nope' not found. Available: ['Sales', 'Staff']"]
    assert gemini.made == [] and gemini.calls == []


def test_retry_feeds_back_the_exact_error_then_succeeds(gemini, book, caplog):
    def mapping(table_id, attempt, messages):
        if attempt == 1:
            return {**MAPPINGS[table_id], "pivot_axis": None}
        return MAPPINGS[table_id]
    gemini.mapping = mapping
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = run_table(book, SALES, shared_column_vocabulary=["country", "year"])
    assert result["status"] == "success" and list(result) == ["table_id", "label", "status", "df"]
    out = result["df"]
    assert list(out.columns) == ["country", "year", "sales"]
    assert out["country"].tolist() == ["France", "Spain", "Italy"] * 3
    assert out["year"].tolist() == [2022] * 3 + [2023] * 3 + [2024] * 3
    assert out["sales"].tolist() == [10.0, 5.0, 8.0, 11.0, 6.0, 9.0, 12.0, 7.0, 10.5]

    assert gemini.made == [{"model": "gemini-3-flash-preview", "google_api_key": "k", "thinking_level": "low"}]
    assert gemini.bound == [(mapper.RegionMapping, "json_schema")]
    (_, first), (_, second) = gemini.calls
    assert [type(m) for m in first] == [SystemMessage, HumanMessage]
    assert first[0].content == mapper.SYSTEM_PROMPT_MAPPER
    encoder, sheets = sheets_of(book)
    sub = main.extract_sub_table(sheets["Sales"], "A3:D7")
    prompt = mapper.USER_PROMPT_MAPPER.format(
        table_structure=main.print_table_structure(plotvane.TableStructure.model_validate(SALES)),
        raw_table_md=encoder.render_range_as_markdown("Sales", "A3:D7"),
        global_context="Report 2024", local_context="Sales report (k€)",
        columns_info=main.get_llm_friendly_columns(sub),
        shared_vocabulary="Use these canonical column names when applicable:\ncountry, year")
    assert first[1].content == prompt
    feedback = ("\n\nPREVIOUS ATTEMPT FAILED WITH ERROR:\nCompilation error: cross_tab pattern requires "
                "pivot_axis and value_body\n\n" + FEEDBACK_HINT)
    assert second[1].content == prompt + feedback
    assert len(feedback) - len("Compilation error: cross_tab pattern requires pivot_axis and value_body") == 347
    lines = [m for m in caplog.messages if "t_sales" in m]
    assert lines[0] == "Compilation failed for t_sales: cross_tab pattern requires pivot_axis and value_body"
    assert lines[1].startswith("Compiled ") and lines[1].split(" for t_sales: ")[1].startswith("['promote_header'")
    assert lines[2:] == ["Success for t_sales after 2 attempt(s): 9 rows x 3 cols"]


EMPTYING = {**MAPPINGS["t_staff"], "rows_to_exclude_keywords": ["Ann", "Bob"]}


def failed_execution_error(book):
    """What the executor reports when every row is filtered out."""
    encoder, sheets = sheets_of(book)
    sub = main.extract_sub_table(sheets["Staff"], "A1:C3")
    answer = mapper.RegionMapping.model_validate(EMPTYING)
    pipeline = main.compile_region_mapping_to_pipeline(answer, plotvane.TableStructure.model_validate(STAFF), sub)
    outcome = main.execute_pipeline(pipeline, sub)
    assert outcome["status"] == "retry"
    return outcome["errors"][0]


@pytest.mark.parametrize("scenario", ["time-outs", "mixed", "none"])
def test_exhausted_attempts(gemini, book, caplog, monkeypatch, scenario):
    timeout = TimeoutError()
    if scenario == "time-outs":
        answers, max_retries = [timeout, timeout, timeout], 3
        expected = ["LLM call timed out after 120s"] * 3
    elif scenario == "mixed":
        monkeypatch.setattr(main, "LLM_CALL_TIMEOUT", 7)
        answers, max_retries = [timeout, {**MAPPINGS["t_staff"], "pattern": "form"}, EMPTYING,
                                RuntimeError("service down")], 4
        expected = ["LLM call timed out after 7s", "Compilation error: form pattern requires form_mapping",
                    failed_execution_error(book), "service down"]
    else:
        answers, max_retries, expected = [], 0, []
    gemini.mapping = lambda table_id, attempt, messages: answers[attempt - 1]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = run_table(book, STAFF, max_retries=max_retries)
    assert result == {"table_id": "t_staff", "label": "Staff", "status": "failed", "errors": expected}
    assert len(gemini.made) == 1 and len(gemini.calls) == len(answers)
    if scenario == "time-outs":
        assert caplog.messages == [f"Mapper LLM call timed out for t_staff (attempt {n})" for n in (1, 2, 3)]
    if scenario == "mixed":
        assert "Attempt 3 failed for t_staff. Retrying..." in caplog.messages
        assert caplog.messages[-1] == "Mapper call failed for t_staff: service down"
        assert not any("Max retries reached." in m for m in caplog.messages)


def test_unreadable_range_is_an_error_result(gemini, book, caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = run_table(book, {**STAFF, "full_range": box("A1:C3") | {"range": "nowhere"}})
    assert result["status"] == "error" and "nowhere" in result["message"]
    assert caplog.records[-1].getMessage().startswith("Critical error on table t_staff: ")
    assert caplog.records[-1].exc_info is not None and gemini.calls == []


# --- the workbook driver ----------------------------------------------------

def test_no_key_fails_before_any_workbook_work(keyless, monkeypatch, book):
    touched = []
    monkeypatch.setattr(main, "get_compatible_excel_path", lambda p: touched.append(p))
    monkeypatch.setattr(main, "cleanup_temp_files", lambda: touched.append("cleanup"))
    with pytest.raises(RuntimeError) as err:
        main.tidy_excel_data(str(book))
    assert str(err.value) == NO_KEY and touched == []


def test_layout_time_out(gemini, book, monkeypatch):
    cleaned = []
    monkeypatch.setattr(main, "cleanup_temp_files", lambda: cleaned.append(True))
    stalled = TimeoutError()
    gemini.layout = lambda messages: stalled
    with pytest.raises(RuntimeError) as err:
        main.tidy_excel_data(str(book), api_key="explicit")
    assert str(err.value) == ("Plotvaner LLM call timed out after 120s. The file may be too large or the API "
                              "is unresponsive.")
    assert err.value.__context__ is stalled and err.value.__cause__ is None
    assert cleaned == [True] and gemini.made[0]["google_api_key"] == "explicit"


@pytest.mark.parametrize("file_context,previous,section", [
    (None, None, ""),
    ("", [], ""),
    ("- Paris weather", None,
     "FILE CONTEXT (other files being processed alongside this one):\n- Paris weather\n"),
    (None, ["Sales", 2024],
     "\nPREVIOUS TABLE NAMES (from a prior processing of this same file):\n\"Sales\", \"2024\"\n"
     "IMPORTANT: You MUST reuse these exact labels for tables that match structurally (same sheet, same data "
     "area). Only use new labels for genuinely new tables. This preserves downstream compatibility.\n"),
    ("- a\n- b", ["Costs"],
     "FILE CONTEXT (other files being processed alongside this one):\n- a\n- b\n"
     "\nPREVIOUS TABLE NAMES (from a prior processing of this same file):\n\"Costs\"\n"
     "IMPORTANT: You MUST reuse these exact labels for tables that match structurally (same sheet, same data "
     "area). Only use new labels for genuinely new tables. This preserves downstream compatibility.\n"),
])
def test_layout_prompt_sections(gemini, book, caplog, file_context, previous, section):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert main.tidy_excel_data(str(book), file_context=file_context, previous_table_names=previous) == {}
    ((schema, messages),) = gemini.calls
    assert schema == "SpreadsheetMap" and gemini.bound == [(plotvane.SpreadsheetMap, "json_schema")]
    assert messages[0].content == plotvane.SYSTEM_PROMPT_PLOTVANE
    encoding = main.SpreadsheetEncoder(str(book)).encode_all_sheets()
    assert messages[1].content == plotvane.USER_PROMPT_PLOTVANE.format(
        filename="Quarterly book", file_context=section, encoding=encoding)
    assert caplog.messages[:2] == ["Loaded 2 sheet(s): ['Sales', 'Staff']", "Plotvaning the file..."]
    assert caplog.messages[-1] == "Processing 0 table(s)..."


def test_workbook_end_to_end(gemini, book, caplog):
    gemini.layout = layout(SALES, STAFF, sheet_global_context=["Report 2024"],
                           shared_column_vocabulary=["country"])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out = main.tidy_excel_data(book)
    assert sorted(out) == ["sales", "staff"]
    assert out["staff"].to_dict("list") == {"name": ["Ann", "Bob"], "age": [31, 45], "city": ["Oslo", "Lyon"]}
    assert out["sales"].shape == (9, 3) and "Total" not in out["sales"]["country"].tolist()
    assert gemini.made == [{"model": "gemini-3-flash-preview", "google_api_key": "env-key",
                            "thinking_level": "low"}] * 3
    assert "Processing 2 table(s)..." in caplog.messages
    assert "Shared column vocabulary: ['country']" in caplog.messages
    mapper_prompts = [m[1].content for name, m in gemini.calls if name == "RegionMapping"]
    assert all("[GLOBAL SHEET CONTEXT]\nReport 2024\n" in p for p in mapper_prompts)
    assert all("Use these canonical column names when applicable:\ncountry\n" in p for p in mapper_prompts)


def test_at_most_four_tables_at_once(gemini, book):
    tables = [{**STAFF, "table_id": f"t{n}", "label": f"Staff {n}"} for n in range(6)]
    gemini.layout = layout(*tables)

    def mapping(table_id, attempt, messages):
        time.sleep(0.3)
        return {**MAPPINGS["t_staff"], "table_id": table_id}
    gemini.mapping = mapping
    out = main.tidy_excel_data(str(book))
    assert sorted(out) == [f"staff_{n}" for n in range(6)]
    assert gemini.peak == 4


def test_global_time_out_cancels_queued_tables_and_tracks_repeated_ids(gemini, book, caplog, monkeypatch):
    """Completion is tracked per table, not per table_id: the stalled table
    that shares its id with a finished one still gets its entry; tables
    still queued at the time-out never start."""
    monkeypatch.setattr(main, "TABLE_PROCESSING_TIMEOUT", 0.2)
    release = threading.Event()
    labels = [("dup", "Fast"), ("dup", "Stalled"), ("s3", "S3"), ("s4", "S4"), ("q5", "Q5"), ("q6", "Q6")]
    gemini.layout = layout(*[{**STAFF, "table_id": i, "label": label} for i, label in labels])

    def mapping(table_id, attempt, messages):
        if "Label: Fast" not in messages[1].content:
            release.wait(10)
        return {**MAPPINGS["t_staff"], "table_id": table_id}
    gemini.mapping = mapping
    started = time.monotonic()
    try:
        with caplog.at_level(logging.WARNING):
            out = main.tidy_excel_data(str(book))
        elapsed = time.monotonic() - started
    finally:
        release.set()
    assert 0.2 * 6 <= elapsed < 0.2 * 6 + 1.5
    assert list(out) == ["fast"]
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR and r.name == LOGGER]
    assert errors == ["Global timeout reached — cancelling remaining futures"] + [
        f"Table {i} was never completed (global timeout)" for i in ("dup", "s3", "s4", "q5", "q6")]
    left_out = [m for m in caplog.messages if "left out" in m]
    assert left_out == [f"Table {i} left out of the results (error): Global processing timeout — table was "
                        "never completed" for i in ("dup", "s3", "s4", "q5", "q6")]
    deadline = time.monotonic() + 5
    while gemini.active and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.1)
    # Fast's worker took Q5; Q6 was still queued and never started.
    assert sorted(gemini.attempts) == ["dup", "q5", "s3", "s4"]


def test_hostile_and_repeated_labels_stay_inside_the_partition(gemini, book):
    gemini.layout = layout({**STAFF, "table_id": "a", "label": "../../etc/passwd"},
                           {**STAFF, "table_id": "b", "label": "Staff"},
                           {**STAFF, "table_id": "c", "label": "STAFF"},
                           {**STAFF, "table_id": "d", "label": "/"},
                           {**STAFF, "table_id": "e", "label": "Bad", "sheet_name": "Gone"})
    gemini.mapping = lambda table_id, attempt, messages: {**MAPPINGS["t_staff"], "table_id": table_id}
    out = main.tidy_excel_data(str(book))
    keys = set(out)
    assert {"etc_passwd", "staff", "staff_2"} <= keys and len(keys) == 4
    assert all(k.replace("_", "").isalnum() and k.isascii() for k in keys)
    assert next(iter(keys - {"etc_passwd", "staff", "staff_2"})).startswith("table_")


def test_one_failing_table_leaves_the_others(gemini, book, caplog, monkeypatch):
    real = main.process_single_table_declarative

    def flaky(**kwargs):
        if kwargs["table"].table_id == "t2":
            raise KeyError("boom")
        return real(**kwargs)
    monkeypatch.setattr(main, "process_single_table_declarative", flaky)
    gemini.layout = layout(*[{**STAFF, "table_id": f"t{n}", "label": f"S{n}"} for n in range(5)])
    gemini.mapping = lambda table_id, attempt, messages: {**MAPPINGS["t_staff"], "table_id": table_id}
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = main.tidy_excel_data(str(book))
    assert sorted(out) == ["s0", "s1", "s3", "s4"]
    assert caplog.messages == ["Unhandled error processing table t2: 'boom'"]


# --- the registered operation in a pipeline ---------------------------------

def test_registry_binds_the_driver_and_a_kedro_run_writes_partitions(gemini, book, tmp_path, monkeypatch):
    import tarvello.library as lib
    from tarvello.tarvello import Tarvello
    assert lib.TRANSFORM_REGISTRY["tidy_excel_data"]["func"] is main.tidy_excel_data
    assert lib.tidy_excel_data is main.tidy_excel_data

    gemini.layout = layout(SALES, STAFF)
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "tarvello.xml").write_text(f"""<tarvello>
  <inputs>
    <input id="1" label="Book" location="{book}" format="XLSX"/>
  </inputs>
  <pipeline>
    <node id="2" type="tidy_excel_data" label="Tidy book">
      <inputPort name="path_excel" value="{book}" type="STRING"/>
      <inputPort name="file_context" value="" type="STRING"/>
      <outputPort id="3" name="result" label="Tables" type="DICT"/>
    </node>
  </pipeline>
</tarvello>""")
    path, modules = list(sys.path), set(sys.modules)
    try:
        t = Tarvello(workspace_path=ws, kedro_viz=False)
        assert t.run() == (True, "")
        parts = ws / "pipeline" / "data" / "tables_partitioned"
        assert sorted(p.name for p in parts.iterdir()) == ["sales.parquet", "staff.parquet"]
        assert pd.read_parquet(parts / "staff.parquet")["name"].tolist() == ["Ann", "Bob"]
    finally:
        sys.path[:] = path
        for name in set(sys.modules) - modules:
            if name.startswith("viz_wrapper"):
                del sys.modules[name]


# --- .xls and .ods workbooks, long labels, hostile workbook inputs ----------

import hostile_workbooks as hw  # noqa: E402

STAFF_CELLS = {(0, 0): "Name", (0, 1): "Age", (0, 2): "City", (1, 0): "Ann", (1, 1): 31, (1, 2): "Oslo",
               (2, 0): "Bob", (2, 1): 45, (2, 2): "Lyon"}


def ods_rows(cells):
    rows = []
    for r in range(3):
        out = []
        for c in range(3):
            v = cells[(r, c)]
            if isinstance(v, str):
                out.append(f'<table:table-cell office:value-type="string"><text:p>{v}</text:p></table:table-cell>')
            else:
                out.append(f'<table:table-cell office:value-type="float" office:value="{v}"><text:p>{v}</text:p>'
                           "</table:table-cell>")
        rows.append("<table:table-row>" + "".join(out) + "</table:table-row>")
    return "".join(rows).encode()


@pytest.mark.parametrize("kind", ["xls", "ods"])
def test_xls_and_ods_workbooks_end_to_end(gemini, tmp_path, kind):
    if kind == "xls":
        path = hw.xls(tmp_path / "staff book.xls", {"Staff": STAFF_CELLS})
        sheet = "Staff"
    else:
        path = hw.ods(tmp_path / "staff book.ods", ods_rows(STAFF_CELLS))
        sheet = "Data"
    gemini.layout = layout({**STAFF, "sheet_name": sheet})
    out = main.tidy_excel_data(str(path))
    assert list(out) == ["staff"]
    assert out["staff"].to_dict("list") == {"name": ["Ann", "Bob"], "age": [31, 45], "city": ["Oslo", "Lyon"]}
    prompt = next(m[1].content for name, m in gemini.calls if name == "SpreadsheetMap")
    assert "staff book" in prompt


def write_spec(ws, book, node=True):
    ws.mkdir(exist_ok=True)
    tidy = f"""
    <node id="2" type="tidy_excel_data" label="Tidy book">
      <inputPort name="path_excel" value="{book}" type="STRING"/>
      <inputPort name="file_context" value="" type="STRING"/>
      <outputPort id="3" name="result" label="Tables" type="DICT"/>
    </node>""" if node else ""
    (ws / "tarvello.xml").write_text(f"""<tarvello>
  <inputs>
    <input id="1" label="Book" location="{book}" format="XLSX"/>
  </inputs>
  <pipeline>{tidy}
  </pipeline>
</tarvello>""")


def test_a_300_character_label_makes_a_partition_file_that_fits(gemini, book, tmp_path):
    from tarvello.tarvello import Tarvello
    label = "Staff of the northern region " * 10 + "and more"  # 298 characters
    assert len(label) >= 290
    gemini.layout = layout({**STAFF, "table_id": "a", "label": label + "!!"},
                           {**STAFF, "table_id": "b", "label": label + "??"})
    gemini.mapping = lambda table_id, attempt, messages: {**MAPPINGS["t_staff"], "table_id": table_id}
    ws = tmp_path / "ws"
    write_spec(ws, book)
    path, modules = list(sys.path), set(sys.modules)
    try:
        t = Tarvello(workspace_path=ws, kedro_viz=False)
        assert t.run() == (True, "")
        files = sorted(p.name for p in (ws / "pipeline" / "data" / "tables_partitioned").iterdir())
        base = "_".join(label.lower().split())[:239].rstrip("_")
        assert files == [base + ".parquet", base + "_2.parquet"]
        assert all(len(f.encode()) <= 255 for f in files)
    finally:
        sys.path[:] = path
        for name in set(sys.modules) - modules:
            if name.startswith("viz_wrapper"):
                del sys.modules[name]


def test_a_hostile_workbook_input_fails_the_run_before_kedro(gemini, tmp_path):
    from tarvello.tarvello import Tarvello
    book = hw.xlsx(tmp_path / "far.xlsx", b'<sheetData><row r="1048576"><c r="XFD1048576"><v>1</v></c></row>'
                                          b"</sheetData></worksheet>")
    ws = tmp_path / "ws"
    write_spec(ws, book)
    events = []
    t = Tarvello(workspace_path=ws, kedro_viz=False)
    t.subscribe(lambda kind, payload: events.append((kind, payload)))
    started = time.monotonic()
    with pytest.raises(ValueError, match=r"is over EXCEL_MAX_CELLS \(2000000\): the raw grid of sheet part "
                                         r"'xl/worksheets/sheet1.xml' reaches XFD1048576 ") as info:
        t.run()
    assert time.monotonic() - started < 10
    assert events[-1] == ("status", {"error": str(info.value)})
    assert gemini.calls == []  # no node ran
    catalog = (ws / "pipeline" / "conf" / "base" / "catalog.yml").read_text()
    assert "type: pandas.ExcelDataset" in catalog and "far.xlsx" in catalog


def test_get_dataset_measures_a_workbook_input_before_kedro_reads_it(tmp_path):
    from tarvello.tarvello import Tarvello
    book = hw.xlsx(tmp_path / "styles.xlsx", b'<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>'
                                             b"</worksheet>", extra={"xl/styles.xml": hw.part(
                                                 b"<styleSheet><cellXfs>", b"<xf/>", 2_500_000,
                                                 b"</cellXfs></styleSheet>")})
    ws = tmp_path / "ws"
    write_spec(ws, book, node=False)
    t = Tarvello(workspace_path=ws, kedro_viz=False)
    started = time.monotonic()
    with pytest.raises(ValueError, match=r"is over EXCEL_MAX_CELLS \(2000000\): part 'xl/styles.xml' holds "
                                         r"200001 elements or more"):
        t.get_dataset("1")
    assert time.monotonic() - started < 10
