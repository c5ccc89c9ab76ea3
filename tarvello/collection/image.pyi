# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import numpy as np
import pandas as pd
from PIL import Image
from typing import Optional as Optional

TYPE_CHECKING: bool
def image_to_dataframe(image: Image.Image, color_format: str = 'rgba', max_pixels: int = 500000, sample_step: Optional[int] = None) -> pd.DataFrame: ...
def extract_channel(image: Image.Image, channel: str = 'gray', max_pixels: int = 500000, sample_step: Optional[int] = None) -> pd.DataFrame: ...
def image_metadata(image: Image.Image) -> pd.DataFrame: ...
