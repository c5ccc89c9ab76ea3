"""flatten_json against pandas.json_normalize, and the per-call cost of execute_code.

Run: .venv/bin/python bench/bench_library_json.py [records]
"""
import random
import sys
import time

import pandas as pd

import tarvello.library as lib

import peers


def records(n, seed=7):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        out.append({
            "id": i,
            "name": f"user{i}",
            "score": rng.random(),
            "active": rng.random() < 0.5,
            "address": {"city": rng.choice(["Oslo", "Lyon", "Porto"]), "zip": str(rng.randint(1000, 9999)),
                        "geo": {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)}},
            "tags": ["a", "b"][: rng.randint(0, 2)],
            "meta": {"created": "2024-01-01", "extra": {} if i % 3 else {"note": "x"}},
        })
    return out


def best(f, repeat=3):
    return peers.best_of(f, repeat)[0]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    data = records(n)
    pd.testing.assert_frame_equal(lib.flatten_json(data), pd.json_normalize(data, sep="_"))
    t_ref = best(lambda: pd.json_normalize(data, sep="_"))
    t_lib = best(lambda: lib.flatten_json(data))
    print(f"flatten_json, {n} nested records: {t_lib:.3f} s; pandas.json_normalize: {t_ref:.3f} s; "
          f"speed-up {t_ref / t_lib:.1f}x")
    # The same leaves with the nested names already joined: nesting should cost little.
    flat = pd.json_normalize(data, sep="_").to_dict("records")
    t_flat = best(lambda: lib.flatten_json(flat))
    print(f"flatten_json, {n} flat records of the same leaves: {t_flat:.3f} s; "
          f"nested / flat {t_lib / t_flat:.2f}")

    # The first call also starts the warm template interpreter; the calls
    # after it are what a pipeline pays per snippet (bench_code_jail.py has
    # the full picture).
    df = pd.DataFrame({"x": range(1000)})
    t = time.perf_counter()
    lib.execute_code("result = df[df['x'] > 500]", df=df)
    first = time.perf_counter() - t
    calls = 5
    t = time.perf_counter()
    for _ in range(calls):
        lib.execute_code("result = df[df['x'] > 500]", df=df)
    print(f"execute_code, 1000-row table: first call {first * 1000:.0f} ms, "
          f"then {(time.perf_counter() - t) / calls * 1000:.0f} ms per call")


if __name__ == "__main__":
    main()
