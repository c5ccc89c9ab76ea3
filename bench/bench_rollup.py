"""Benchmark: hierarchical_rollup against its pandas formulation.

The pandas formulation groups the table once per level (size and sums,
merged) and walks the grouped rows with iterrows to build the node records.
Both run on the same 1,000,000-row table with a three-level path
(region > country > city, each city in one country, each country in one
region) and two numeric columns.

    .venv/bin/python bench/bench_rollup.py [--rows N] [--repeat R]
"""
import argparse
import time

import numpy as np
import pandas as pd

import tarvello.library as lib


def pandas_rollup(df, path_columns, value_column=None, root_label="Total"):
    use_count = value_column is None or value_column not in df.columns
    numeric_cols = [c for c in df.select_dtypes(include="number").columns if c not in path_columns]
    rows, seen = [], set()
    for depth in range(len(path_columns)):
        cols = path_columns[: depth + 1]
        grouped = df.groupby(cols, observed=True)
        counts = grouped.size().reset_index(name="count")
        if numeric_cols:
            sums = grouped[numeric_cols].sum().reset_index()
            merged = counts.merge(sums, on=cols)
        else:
            merged = counts
        for _, row in merged.iterrows():
            parts = [v if isinstance(v, str) else str(v) for v in (row[c] for c in cols)]
            node_id = "/".join(parts)
            if node_id in seen:
                continue
            seen.add(node_id)
            node = {
                "target": node_id,
                "source": root_label if depth == 0 else "/".join(parts[:depth]),
                "count": int(row["count"]),
                "value": int(row["count"]) if use_count else row[value_column],
            }
            for nc in numeric_cols:
                node[nc if nc == value_column else f"{nc}_sum"] = row[nc]
            rows.append(node)
    top = [r for r in rows if r["source"] == root_label]
    root = {"target": root_label, "source": "", "count": sum(r["count"] for r in top),
            "value": sum(r["value"] for r in top)}
    extra = [k for k in rows[0] if k not in ("target", "source", "count", "value")] if rows else []
    for ec in extra:
        root[ec] = sum(r[ec] for r in top)
    return pd.DataFrame([root] + rows)


def make_table(n_rows, regions, countries, cities, seed=0):
    rng = np.random.default_rng(seed)
    city = rng.integers(0, cities, n_rows)
    country_of_city = rng.integers(0, countries, cities)
    region_of_country = rng.integers(0, regions, countries)
    country = country_of_city[city]
    region = region_of_country[country]
    return pd.DataFrame({
        "region": np.array([f"region-{i}" for i in range(regions)], dtype=object)[region],
        "country": np.array([f"country-{i}" for i in range(countries)], dtype=object)[country],
        "city": np.array([f"city-{i}" for i in range(cities)], dtype=object)[city],
        "sales": rng.integers(0, 1000, n_rows),
        "price": rng.random(n_rows) * 100,
    })


def best_of(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    path = ["region", "country", "city"]
    for regions, countries, cities in [(10, 100, 1_000), (10, 200, 10_000), (20, 1_000, 100_000)]:
        df = make_table(args.rows, regions, countries, cities)
        native_s, native = best_of(lambda: lib.hierarchical_rollup(df, path, "sales"), args.repeat)
        pandas_s, reference = best_of(lambda: pandas_rollup(df, path, "sales"), 1)
        same = (native[["target", "source", "count", "value", "sales"]].values.tolist()
                == reference[["target", "source", "count", "value", "sales"]].values.tolist()
                and np.allclose(native["price_sum"], reference["price_sum"]))
        print(f"{args.rows:,} rows, {regions}/{countries}/{cities} keys, {len(native):,} nodes: "
              f"native {native_s * 1000:.1f} ms, pandas {pandas_s * 1000:.1f} ms, "
              f"{pandas_s / native_s:.1f}x faster, same result: {same}")


if __name__ == "__main__":
    main()
