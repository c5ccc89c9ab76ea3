"""Native label binarization and pixel tables against their pandas/numpy
formulations, on the same inputs in the same run.

    .venv/bin/python bench/bench_collection.py
"""
import time
from collections import Counter
import re

import numpy as np
import pandas as pd
from PIL import Image
from rapidfuzz import process
from unidecode import unidecode

from tarvello.collection.image import image_to_dataframe
from tarvello.collection.nlp import nlp_binarize_labels_hinted


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def hinted_pandas(df, column, hints, max_labels=30):
    """The pandas formulation, processing rows by position."""
    clean = lambda s: unidecode(s).lower().strip()
    cells = df[column].dropna().astype(str)
    counts = Counter(c for c in "".join(clean(c) for c in cells.iloc[:1000]) if c in ",;|")
    sep = counts.most_common(1)[0][0] if counts else None
    tokens = set()
    for c in cells:
        parts = re.split(rf"\s*{re.escape(sep)}\s*", c) if sep else [c]
        tokens.update(p.strip() for p in parts if p.strip())
    cleaned_hints = [clean(h) for h in hints]
    mapping = {}
    for t in tokens:
        m = process.extractOne(clean(t), cleaned_hints, score_cutoff=80)
        mapping[t] = hints[m[2]] if m else clean(t)

    def labels(v):
        if pd.isna(v) or str(v).lower() == "nan" or not str(v).strip():
            return []
        parts = str(v).split(sep) if sep else [str(v)]
        return list({mapping.get(p.strip(), clean(p.strip())) for p in parts if p.strip()})

    work = df.reset_index(drop=True)
    entries = work[column].map(labels).explode()
    dummies = pd.get_dummies(entries).groupby(level=0).sum().reindex(work.index).fillna(0).astype(int)
    if len(dummies.columns) > max_labels:
        dummies = dummies[dummies.sum().nlargest(max_labels).index]
    wide = pd.concat([work.drop(columns=[column]), dummies], axis=1)
    ids = [c for c in wide.columns if c not in dummies.columns]
    out = wide.melt(id_vars=ids, value_vars=list(dummies.columns), var_name=column,
                    value_name="value")
    out["value"] = out["value"].fillna(0).astype(int)
    return out


def pixels_numpy(image, max_pixels=500000):
    arr = np.asarray(image.convert("RGBA"))
    h, w = arr.shape[:2]
    total = h * w
    step = max(1, int((total / max_pixels) ** 0.5)) if total > max_pixels else 1
    ys, xs = np.mgrid[0:h:step, 0:w:step]
    sampled = arr[::step, ::step]
    n = xs.size
    return pd.DataFrame({
        "x": np.tile(xs.ravel(), 4), "y": np.tile(ys.ravel(), 4),
        "channel": np.repeat(["r", "g", "b", "a"], n),
        "value": np.concatenate([sampled[..., i].ravel() for i in range(4)]),
    })


def main():
    rng = np.random.default_rng(0)
    vocabulary = [f"label {k:04d}" for k in range(2000)]
    hints = vocabulary[::20]  # 100 hints
    picks = rng.integers(0, 2000, size=(200_000, 3))
    cells = ["; ".join(vocabulary[i] for i in row) for row in picks]
    df = pd.DataFrame({"id": np.arange(200_000), "tags": cells})

    native = nlp_binarize_labels_hinted(df, "tags", hints)
    reference = hinted_pandas(df, "tags", hints)
    assert native.reset_index(drop=True).equals(reference), "binarization results differ"
    t_native = best(lambda: nlp_binarize_labels_hinted(df, "tags", hints))
    t_ref = best(lambda: hinted_pandas(df, "tags", hints), repeat=1)
    print(f"nlp_binarize_labels_hinted 200k rows / 2000 labels: native {t_native:.3f}s, "
          f"pandas {t_ref:.3f}s, ratio {t_ref / t_native:.1f}x")

    pixels = rng.integers(0, 256, size=(2000, 2000, 4), dtype=np.uint8)
    image = Image.fromarray(pixels, "RGBA")
    assert image_to_dataframe(image).equals(pixels_numpy(image).astype({"channel": object}))
    t_native = best(lambda: image_to_dataframe(image))
    t_ref = best(lambda: pixels_numpy(image))
    print(f"image_to_dataframe 2000x2000 RGBA: native {t_native:.3f}s, numpy {t_ref:.3f}s, "
          f"ratio {t_ref / t_native:.1f}x")


if __name__ == "__main__":
    main()
