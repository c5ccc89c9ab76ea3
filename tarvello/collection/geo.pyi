# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import json as json
import pandas as pd
import unicodedata as unicodedata
from pathlib import Path as Path

def geocode_location(df: pd.DataFrame, column: str, scope: str = 'unknown') -> pd.DataFrame: ...
def get_country_contours(df: pd.DataFrame, column: str) -> pd.DataFrame: ...
