"""Benchmark: hierarchical_rollup against its vectorised pandas formulation.

The pandas formulation groups the rows once by the whole path (size and
sums), rolls that small table up level by level, and builds the node
identifiers with vectorised string joins; no row-wise Python. The same job
also runs in polars and in DuckDB SQL, on 1 thread and on every core.

Each key configuration (region > country > city, each city in one country,
each country in one region, two numeric columns) is measured on two inputs of
the same 1,000,000 rows:
- "loaded file": the table written to CSV and read back with pandas;
- "one object per row": string columns built in Python, one str per cell,
  as records assembled row by row hold them.
Every side is the best of 3 and is checked against the native result.

    .venv/bin/python bench/bench_rollup.py [--rows N] [--repeat R]
"""
import argparse
import os
import tempfile

import numpy as np
import pandas as pd

import peers
import tarvello.library as lib

PATH = ["region", "country", "city"]
ROOT = "Total"


def pandas_rollup(df, path_columns, value_column=None, root_label=ROOT):
    use_count = value_column is None or value_column not in df.columns
    numeric = [c for c in df.select_dtypes(include="number").columns if c not in path_columns]
    # One pass over the rows at the finest level; rows missing a deeper key
    # still count at the shallower levels, so keep them here.
    finest = df.groupby(path_columns, observed=True, dropna=False)
    base = finest[numeric].sum()
    base.insert(0, "count", finest.size())
    base = base.reset_index()
    levels = []
    for depth in range(1, len(path_columns) + 1):
        cols = path_columns[:depth]
        level = base.groupby(cols, observed=True)[["count"] + numeric].sum().reset_index()
        texts = [level[c].astype(str) for c in cols]
        target = texts[0].str.cat(texts[1:], sep="/") if depth > 1 else texts[0]
        source = texts[0].str.cat(texts[1:depth - 1], sep="/") if depth > 2 else (
            texts[0] if depth == 2 else pd.Series(root_label, index=level.index))
        node = pd.DataFrame({"target": target, "source": source, "count": level["count"]})
        node["value"] = node["count"] if use_count else level[value_column]
        for nc in numeric:
            node[nc if nc == value_column else f"{nc}_sum"] = level[nc]
        levels.append(node)
    nodes = pd.concat(levels, ignore_index=True).drop_duplicates("target", keep="first")
    top = nodes[nodes["source"] == root_label]
    root = pd.DataFrame([{"target": root_label, "source": ""}
                         | {c: top[c].sum() for c in nodes.columns[2:]}])
    return pd.concat([root, nodes], ignore_index=True)


def polars_rollup(df, numeric, value_column):
    import polars as pl

    finest = df.group_by(PATH).agg(pl.len().cast(pl.Int64).alias("count"), *[pl.col(c).sum() for c in numeric])
    levels = []
    for depth in range(1, len(PATH) + 1):
        cols = PATH[:depth]
        level = (finest.filter(pl.all_horizontal(pl.col(cols).is_not_null()))
                 .group_by(cols).agg(pl.col(["count"] + numeric).sum()).sort(cols))
        source = pl.concat_str(cols[:-1], separator="/") if depth > 1 else pl.lit(ROOT)
        levels.append(level.select(
            pl.concat_str(cols, separator="/").alias("target"), source.alias("source"),
            pl.col("count"), pl.col(value_column).alias("value"),
            *[pl.col(c).alias(c if c == value_column else f"{c}_sum") for c in numeric]))
    nodes = pl.concat(levels).unique("target", keep="first", maintain_order=True)
    root = (nodes.filter(pl.col("source") == ROOT).select(pl.exclude("target", "source").sum())
            .select(pl.lit(ROOT).alias("target"), pl.lit("").alias("source"), pl.all()))
    return pl.concat([root, nodes], how="vertical_relaxed")


def duckdb_rollup(con, numeric, value_column):
    # Integer sums are HUGEINT in DuckDB: back to BIGINT like the other sides.
    types = dict(con.execute("SELECT column_name, data_type FROM information_schema.columns "
                             "WHERE table_name = 'df'").fetchall())

    def named(c):
        return c if c == value_column else f"{c}_sum"

    def total(expr, c):
        return f"sum({expr})::{types.get(c, 'BIGINT')}"

    levels = []
    for depth in range(1, len(PATH) + 1):
        cols = PATH[:depth]
        keys = ", ".join(cols)
        target = " || '/' || ".join(cols)
        source = " || '/' || ".join(cols[:-1]) if depth > 1 else f"'{ROOT}'"
        padded = ", ".join(f"{c} AS k{i}" for i, c in enumerate(cols + ["NULL"] * (len(PATH) - depth)))
        sums = "".join(f", {total(c, c)} AS {named(c)}" for c in numeric)
        levels.append(f"SELECT {depth} AS lvl, {padded}, {target} AS target, {source} AS source, "
                      f"{total('count', 'count')} AS count, {total(value_column, value_column)} AS value{sums} "
                      f"FROM finest "
                      f"WHERE {' AND '.join(f'{c} IS NOT NULL' for c in cols)} GROUP BY {keys}")
    outputs = ", ".join(["target", "source", "count", "value"] + [named(c) for c in numeric])
    totals = ", ".join([f"{total('count', 'count')} AS count", f"{total('value', value_column)} AS value"]
                       + [f"{total(named(c), c)} AS {named(c)}" for c in numeric])
    fine_sums = "".join(f", {total(c, c)} AS {c}" for c in numeric)
    sql = f"""
        WITH finest AS (SELECT {', '.join(PATH)}, count(*) AS count{fine_sums} FROM df GROUP BY ALL),
        levels AS ({' UNION ALL '.join(levels)}),
        nodes AS (SELECT * FROM levels QUALIFY row_number() OVER (
                      PARTITION BY target ORDER BY lvl, k0, k1, k2) = 1)
        SELECT '{ROOT}' AS target, '' AS source, {totals}, 0 AS lvl, NULL AS k0, NULL AS k1, NULL AS k2
          FROM nodes WHERE source = '{ROOT}'
        UNION ALL
        SELECT {outputs}, lvl, k0, k1, k2 FROM nodes
        ORDER BY lvl, k0, k1, k2"""
    return con.sql(sql).select(outputs).arrow().read_all()


def make_codes(n_rows, regions, countries, cities, seed=0):
    rng = np.random.default_rng(seed)
    city = rng.integers(0, cities, n_rows)
    country = rng.integers(0, countries, cities)[city]
    region = rng.integers(0, regions, countries)[country]
    return region, country, city, rng.integers(0, 1000, n_rows), rng.random(n_rows) * 100


def loaded_table(codes, tmp):
    region, country, city, sales, price = codes
    pd.DataFrame({
        "region": np.char.add("region-", region.astype(str)),
        "country": np.char.add("country-", country.astype(str)),
        "city": np.char.add("city-", city.astype(str)),
        "sales": sales, "price": price,
    }).to_csv(os.path.join(tmp, "table.csv"), index=False)
    return pd.read_csv(os.path.join(tmp, "table.csv"))


def per_row_table(codes):
    region, country, city, sales, price = codes
    return pd.DataFrame({
        "region": [f"region-{i}" for i in region.tolist()],
        "country": [f"country-{i}" for i in country.tolist()],
        "city": [f"city-{i}" for i in city.tolist()],
        "sales": sales, "price": price,
    })


def same(result, native):
    exact = ["target", "source", "count", "value", "sales"]
    return (list(result.columns) == list(native.columns) and len(result) == len(native)
            and result[exact].astype(object).values.tolist() == native[exact].astype(object).values.tolist()
            and np.allclose(result["price_sum"].to_numpy(dtype=float), native["price_sum"].to_numpy(dtype=float),
                            rtol=1e-9))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    peers.header("bench_rollup")
    for regions, countries, cities in [(10, 100, 1_000), (10, 200, 10_000), (20, 1_000, 100_000)]:
        codes = make_codes(args.rows, regions, countries, cities)
        with tempfile.TemporaryDirectory() as tmp:
            inputs = {"loaded file": loaded_table(codes, tmp), "one object per row": per_row_table(codes)}
        natives = {}
        for kind, df in inputs.items():
            native_s, native = peers.best_of(lambda: lib.hierarchical_rollup(df, PATH, "sales"), args.repeat)
            natives[kind] = native_s
            print(f"{args.rows:,} rows, {regions}/{countries}/{cities} keys, {len(native):,} nodes, {kind}:")
            print(f"  {'native':<34} {peers.ms(native_s):>10}")
            pandas_s, reference = peers.best_of(lambda: pandas_rollup(df, PATH, "sales"), args.repeat)
            peers.line("pandas vectorised groupby", pandas_s, native_s, same(reference, native))
        # The engines see the same values whatever the pandas objects were;
        # their speed-ups are against the native run on the loaded file.
        native_s = natives["loaded file"]
        print("  the same job in the engines (against native on the loaded file):")
        numeric = ["sales", "price"]
        for engine, job in (("polars", polars_rollup), ("duckdb", duckdb_rollup)):
            for threads, t, result in peers.run_engine(engine, job, {"df": df}, args.repeat,
                                                       numeric=numeric, value_column="sales"):
                peers.line(f"{engine}, {threads} thread(s)", t, native_s, same(result, native))
        del inputs, df
    peers.finish()


if __name__ == "__main__":
    main()
