# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import dataclasses
import lxml.etree as etree
import unicodedata as unicodedata
from pathlib import Path as Path
from typing import Any
from typing import Collection
from typing import Dict
from typing import Iterable
from typing import List
from typing import Optional
from typing import Set
from typing import Union

def _sanitize_name(text: str) -> str: ...

@dataclasses.dataclass
class InputSpec:
    id: str
    label: str
    location: str
    format: str
    options: Dict[str, Any] = ...
    visibility: bool = False
    url: Optional[str] = None


@dataclasses.dataclass
class InputPortSpec:
    name: str
    value: Optional[str] = None
    source_ref: Optional[int] = None
    type: Optional[str] = None


@dataclasses.dataclass
class OutputPortSpec:
    id: int
    name: str
    label: str = ''
    type: Optional[str] = None
    visibility: bool = False


@dataclasses.dataclass
class NodeSpec:
    id: str
    label: str
    type: str
    input_ports: List[InputPortSpec] = ...
    output_ports: List[OutputPortSpec] = ...


@dataclasses.dataclass
class OutputSpec:
    id: str
    as_name: Optional[str] = None


@dataclasses.dataclass
class TarvelloSpec:
    inputs: List[InputSpec] = ...
    nodes: List[NodeSpec] = ...
    outputs: List[OutputSpec] = ...
    _name_map: Dict[str, str] = ...
    def get_name(self, id: Union[str, int]) -> str: ...
    def select_by_tag(self, tag: str) -> TarvelloSpec: ...
    def select_by_attribute(self, attribute: str, value: Any) -> TarvelloSpec: ...
    def get_attribute(self, attribute: str) -> List[Any]: ...
    def select_by_visibility(self) -> TarvelloSpec: ...
    def get_visible(self) -> List[Union[InputSpec, OutputPortSpec]]: ...
    def get_output_port_by_id(self, port_id: Union[str, int]) -> Optional[OutputPortSpec]: ...
    def get_node_for_output_port(self, port_id: Union[str, int]) -> Optional[NodeSpec]: ...
    def _leaves(self) -> List[str]: ...
    def _visible_items(self, listed: bool = False) -> List[Any]: ...
    def _consumed_refs(self, excluded: Optional[Collection[str]] = None) -> Set[str]: ...
    def _sources_of(self, node: NodeSpec) -> List[str]: ...
    def _upstream(self, seeds: Iterable[Union[str, int]]) -> List[str]: ...


class TarvelloSpecParser:
    @staticmethod
    def parse(xml_spec: Union[str, Path]) -> TarvelloSpec: ...
