# Generated from the runtime signatures by scripts/stubgen.py; do not edit.
import pandas as pd
import re as re
from collections import Counter as Counter
from typing import List as List

def nlp_binarize_labels_auto(df: pd.DataFrame, column: str, max_labels: int = 30) -> pd.DataFrame: ...
def nlp_binarize_labels_hinted(df: pd.DataFrame, column: str, hints: List[str], max_labels: int = 30) -> pd.DataFrame: ...
