# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import logging
import pandas as pd
from builtins import TimeoutError as TimeoutError
from concurrent.futures._base import as_completed as as_completed
from concurrent.futures.thread import ThreadPoolExecutor as ThreadPoolExecutor
from dotenv.main import find_dotenv as find_dotenv
from dotenv.main import load_dotenv as load_dotenv
from tarvello.collection.excel.encoder import SpreadsheetEncoder as SpreadsheetEncoder
from tarvello.collection.excel.mapper import RegionMapping as RegionMapping
from tarvello.collection.excel.plotvane import SpreadsheetMap as SpreadsheetMap
from tarvello.collection.excel.plotvane import TableStructure as TableStructure
from tarvello.collection.excel.tidyrun import compile_region_mapping_to_pipeline as compile_region_mapping_to_pipeline
from tarvello.collection.excel.tidyrun import execute_pipeline as execute_pipeline
from tarvello.collection.excel.utils import _align_column_names as _align_column_names
from tarvello.collection.excel.utils import cleanup_temp_files as cleanup_temp_files
from tarvello.collection.excel.utils import extract_sub_table as extract_sub_table
from tarvello.collection.excel.utils import format_results_for_tarvello as format_results_for_tarvello
from tarvello.collection.excel.utils import get_compatible_excel_path as get_compatible_excel_path
from tarvello.collection.excel.utils import get_llm_friendly_columns as get_llm_friendly_columns
from tarvello.collection.excel.utils import print_spreadsheet_map as print_spreadsheet_map
from tarvello.collection.excel.utils import print_table_structure as print_table_structure
from typing import Any
from typing import Dict
from typing import List
from typing import Optional

SYSTEM_PROMPT_PLOTVANE: str
USER_PROMPT_PLOTVANE: str
system_prompt_mapper: str
user_prompt_mapper: str
logger: logging.Logger
LLM_CALL_TIMEOUT: int
def _resolve_api_key(api_key: Optional[str] = None) -> Optional[str]: ...
def _invoke_llm_with_timeout(llm_structured, messages: list, timeout: int = 120): ...
def process_single_table_declarative(table: TableStructure, sheet_global_context: List[str], sheets_dict: Dict[str, pd.DataFrame], encoder: SpreadsheetEncoder, api_key: str, max_retries: int = 3, shared_column_vocabulary: Optional[List[str]] = None) -> Dict[str, Any]: ...
TABLE_PROCESSING_TIMEOUT: int
def tidy_excel_data(path_excel: str, api_key: str | None = None, max_retries: int = 3, file_context: str | None = None, previous_table_names: List[str] | None = None) -> Dict[str, Any]: ...
