# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import pydantic.main
import typing

class CellReference(pydantic.main.BaseModel):
    col_idx: str
    detected_name: typing.Optional[str] = None
    semantic_name: str
    data_type: typing.Literal['string', 'int', 'float', 'date', 'boolean'] = 'string'


class AnchorZone(pydantic.main.BaseModel):
    columns: typing.List[CellReference]


class PivotZone(pydantic.main.BaseModel):
    col_range_start: str
    col_range_end: str
    target_name: str
    extracted_type: typing.Literal['string', 'int', 'float', 'date'] = 'string'


class ValueZone(pydantic.main.BaseModel):
    target_name: str
    data_type: typing.Literal['int', 'float', 'string', 'boolean'] = 'float'


class FormKeyValue(pydantic.main.BaseModel):
    key_column: str
    value_column: str
    extracted_pairs: typing.Optional[typing.List[typing.Dict[str, str]]] = None


class RegionMapping(pydantic.main.BaseModel):
    table_id: str
    pattern: typing.Literal['flat_list', 'cross_tab', 'form', 'transposed_grid']
    header_row_index: typing.Optional[int] = None
    anchors: AnchorZone
    pivot_axis: typing.Optional[PivotZone] = None
    value_body: typing.Optional[typing.List[ValueZone]] = None
    form_mapping: typing.Optional[FormKeyValue] = None
    rows_to_exclude_keywords: typing.Optional[typing.List[str]] = None

SYSTEM_PROMPT_MAPPER: str
USER_PROMPT_MAPPER: str
