# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import dataclasses
import logging as logging
from functools import partial as partial
from kedro.pipeline.node import node as node
from kedro.pipeline.pipeline import Pipeline as Pipeline
from tarvello.parser import InputPortSpec as InputPortSpec
from tarvello.parser import NodeSpec
from tarvello.parser import TarvelloSpec as TarvelloSpec
from tarvello.parser import _sanitize_name as _sanitize_name
from tarvello.portlist import load_function_catalogue_from_xsd as load_function_catalogue_from_xsd
from typing import Any as Any
from typing import Callable
from typing import Dict as Dict
from typing import List as List
from typing import Optional
from typing import Tuple as Tuple
from typing import Union

TRANSFORM_REGISTRY: dict
logger: logging.Logger
def _resolve_port_type(port: InputPortSpec, catalogue_port_spec: Dict[str, Any]) -> str: ...
def _parse_list_value(raw: str) -> List[str]: ...
def parse_port_value(raw_value: str, port_type: str) -> Any: ...
def parse_ports_to_kwargs(input_ports: List[InputPortSpec], function_name: str) -> Dict[str, Any]: ...

@dataclasses.dataclass
class _NodePlan:
    node: NodeSpec
    name: str
    kwargs: Dict[str, Any]
    inputs: Dict[str, str]
    outputs: Union[str, Dict[str, str]]

def _plan_nodes(spec: TarvelloSpec, registry: Dict[str, Any], load_catalogue: Optional[Callable[[], Dict[str, Any]]] = None, catalog_names: bool = False) -> List[_NodePlan]: ...
def build_pipeline_from_spec(spec: TarvelloSpec) -> Tuple[Pipeline, Dict[str, str]]: ...
