"""Native label binarization and pixel tables against their pandas/numpy
formulations, on the same inputs in the same run.

The binarization baseline is vectorised: split, explode and strip the cells,
map the distinct tokens to labels once, count the (row, label) pairs, keep
the most frequent labels and lay out the long table directly (no row-wise
function, no dense dummy table). The same job also runs in polars, on 1
thread and on every core. The token-to-hint matching itself is the same
rapidfuzz call on the distinct tokens on every side. Every side is the best
of 3 and is checked against the native result.

    .venv/bin/python bench/bench_collection.py
"""
from collections import Counter

import numpy as np
import pandas as pd
from PIL import Image
from rapidfuzz import process
from unidecode import unidecode

import peers
from tarvello.collection.image import image_to_dataframe
from tarvello.collection.nlp import nlp_binarize_labels_hinted

MAX_LABELS = 30


def best(fn, repeat=3):
    return peers.best_of(fn, repeat)


def clean(text):
    return unidecode(text).lower().strip()


def separator(cells):
    """The most frequent of ",", ";" and "|" in the first 1000 cleaned cells."""
    counts = Counter(c for c in "".join(clean(c) for c in cells[:1000]) if c in ",;|")
    return counts.most_common(1)[0][0] if counts else None


def hint_mapping(tokens, hints):
    cleaned_hints = [clean(h) for h in hints]
    mapping = {}
    for t in tokens:
        m = process.extractOne(clean(t), cleaned_hints, score_cutoff=80)
        mapping[t] = hints[m[2]] if m else clean(t)
    return mapping


def hinted_pandas(df, column, hints, max_labels=MAX_LABELS):
    work = df.reset_index(drop=True)
    cells = work[column]
    present = cells.dropna().astype(str)
    sep = separator(present.tolist())
    present = present[present.str.lower().ne("nan") & present.str.strip().ne("")]
    parts = (present.str.split(sep).explode() if sep else present).str.strip()
    parts = parts[parts.ne("")]
    mapping = hint_mapping(parts.unique().tolist(), hints)
    pairs = pd.DataFrame({"row": parts.index.to_numpy(), "label": parts.map(mapping).to_numpy()}).drop_duplicates()
    counts = pairs.groupby("label").size()
    chosen = counts.nlargest(max_labels).index if len(counts) > max_labels else counts.index
    n = len(work)
    slot = chosen.get_indexer(pairs["label"])
    kept = slot >= 0
    value = np.zeros(len(chosen) * n, dtype=np.int64)
    value[slot[kept] * n + pairs["row"].to_numpy()[kept]] = 1
    ids = work.drop(columns=[column])
    out = pd.DataFrame({c: np.tile(ids[c].to_numpy(), len(chosen)) for c in ids.columns})
    out[column] = np.repeat(chosen.to_numpy(dtype=object), n)
    out["value"] = value
    return out


def hinted_polars(df, column, hints, max_labels=MAX_LABELS):
    import polars as pl

    work = df.with_row_index("__row")
    present = work.filter(pl.col(column).is_not_null())
    sep = separator(present[column].head(1000).to_list())
    present = present.filter((pl.col(column).str.to_lowercase() != "nan")
                             & (pl.col(column).str.strip_chars() != ""))
    parts = present.select("__row", (pl.col(column).str.split(sep) if sep else pl.col(column)).alias("token"))
    if sep:
        parts = parts.explode("token")
    parts = parts.with_columns(pl.col("token").str.strip_chars()).filter(pl.col("token") != "")
    mapping = hint_mapping(parts["token"].unique().to_list(), hints)
    pairs = parts.select("__row", pl.col("token").replace_strict(mapping).alias("label")).unique()
    counts = pairs.group_by("label").len().sort(["len", "label"], descending=[True, False])
    chosen = counts.head(max_labels) if counts.height > max_labels else counts.sort("label")
    chosen = chosen.select("label").with_row_index("__slot")
    hits = pairs.join(chosen, on="label").with_columns(pl.lit(1, pl.Int64).alias("value"))
    grid = chosen.join(work.drop(column), how="cross")
    return (grid.join(hits.select("__slot", "__row", "value"), on=["__slot", "__row"], how="left")
            .sort("__slot", "__row")
            .select(pl.exclude("__slot", "__row", "label", "value"), pl.col("label").alias(column),
                    pl.col("value").fill_null(0)))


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
    peers.header("bench_collection")
    rng = np.random.default_rng(0)
    vocabulary = [f"label {k:04d}" for k in range(2000)]
    hints = vocabulary[::20]  # 100 hints
    picks = rng.integers(0, 2000, size=(200_000, 3))
    cells = ["; ".join(vocabulary[i] for i in row) for row in picks]
    df = pd.DataFrame({"id": np.arange(200_000), "tags": cells})

    t_native, native = best(lambda: nlp_binarize_labels_hinted(df, "tags", hints))
    native = native.reset_index(drop=True)
    t_ref, reference = best(lambda: hinted_pandas(df, "tags", hints))
    print(f"nlp_binarize_labels_hinted, {len(df):,} rows / 2,000 labels / {len(hints)} hints:")
    print(f"  {'native':<34} {peers.ms(t_native):>10}")
    peers.line("pandas split/explode/map", t_ref, t_native, native.equals(reference))

    def same(result):
        return (list(result.columns) == list(native.columns)
                and all(np.array_equal(result[c].to_numpy(), native[c].to_numpy()) for c in native.columns))

    for threads, t, result in peers.run_engine("polars", hinted_polars, {"df": df}, column="tags", hints=hints):
        peers.line(f"polars, {threads} thread(s)", t, t_native, same(result))

    pixels = rng.integers(0, 256, size=(2000, 2000, 4), dtype=np.uint8)
    image = Image.fromarray(pixels, "RGBA")
    t_native, native = best(lambda: image_to_dataframe(image))
    t_ref, reference = best(lambda: pixels_numpy(image))
    print("image_to_dataframe, 2000x2000 RGBA:")
    print(f"  {'native':<34} {peers.ms(t_native):>10}")
    peers.line("numpy", t_ref, t_native, native.equals(reference.astype({"channel": object})))
    peers.finish()


if __name__ == "__main__":
    main()
