# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
from pathlib import Path as Path
from typing import Optional
from typing import Union

def safe_path(path_or_base: Union[str, Path], user_input: Optional[Union[str, Path]] = None) -> Path: ...
def sanitize_filename(filename: str) -> str: ...
