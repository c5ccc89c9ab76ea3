# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import pydantic.main
import typing

class BoundingBox(pydantic.main.BaseModel):
    range: str
    start_cell: str
    end_cell: str


class TableStructure(pydantic.main.BaseModel):
    table_id: str
    label: str
    sheet_name: str
    full_range: BoundingBox
    header_range: typing.Optional[BoundingBox] = None
    data_range: BoundingBox
    has_headers: bool
    type: typing.Literal['data_grid', 'summary_table', 'metadata_list', 'transposed_table']
    orientation: typing.Literal['horizontal', 'vertical'] = 'horizontal'
    has_multi_level_headers: bool = False
    has_merged_cells: bool = False
    identity_columns: typing.Optional[typing.List[str]] = None
    header_complexity: typing.Literal['simple', 'multi_row', 'none'] = 'simple'
    pattern_type: typing.Literal['flat_list', 'cross_tab', 'transposed_grid', 'form'] = 'flat_list'
    contextual_notes: typing.List[str] = ...


class SpreadsheetMap(pydantic.main.BaseModel):
    sheet_global_context: typing.List[str] = ...
    detected_tables: typing.List[TableStructure]
    shared_column_vocabulary: typing.List[str] = ...

SYSTEM_PROMPT_PLOTVANE: str
USER_PROMPT_PLOTVANE: str
