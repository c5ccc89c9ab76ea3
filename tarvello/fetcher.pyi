# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import logging
import requests as requests
from pathlib import Path as Path
from tarvello.parser import InputSpec
from tarvello.security import safe_path as safe_path
from tarvello.security import sanitize_filename as sanitize_filename
from typing import List
from typing import Optional
from typing import Tuple
from typing import Union
from urllib.parse import unquote as unquote
from urllib.parse import urlparse as urlparse

logger: logging.Logger
MAX_DOWNLOAD_SIZE: int
DOWNLOAD_DEADLINE: int
_CONTENT_TYPE_MAP: dict
def _infer_extension(content_type: Optional[str]) -> str: ...
def _filename_from_content_disposition(header: Optional[str]) -> Optional[str]: ...
def _filename_from_url(url: str) -> Optional[str]: ...
def fetch_url(url: str, dest_dir: Union[str, Path], filename: Optional[str] = None, timeout: Tuple[int, int] = (30, 120)) -> Tuple[Path, str]: ...
def fetch_inputs(inputs: List[InputSpec], workspace_path: Union[str, Path]) -> int: ...
