"""Times _sanitize_name over 100,000 mixed labels against a plain-Python
formulation of the same cleaning rule, in one run, and prints the ratio."""
import random
import re
import time
import unicodedata

from tarvello.parser import _sanitize_name

_NON_NAME = re.compile(r"[^a-z0-9_]")


def plain(text):
    text = unicodedata.normalize("NFKD", text)
    text = "".join(c for c in text if unicodedata.category(c) != "Mn").lower()
    text = _NON_NAME.sub("_", text)
    while "__" in text:
        text = text.replace("__", "_")
    return text.strip("_")


def labels(n=100_000, seed=1):
    rng = random.Random(seed)
    words = ["Sales", "Ventes Q3 (€)", "Café Crème", "naïve résumé", "Node-7", "x²", "Données--brutes",
             "Top 10", "Straße", "Total amount", "revenue_2024", "日本", "Δ delta", "customer id"]
    out = []
    for _ in range(n):
        k = rng.randint(1, 3)
        out.append(" ".join(rng.choice(words) for _ in range(k)) + (f" {rng.randint(0, 999)}" if rng.random() < .5 else ""))
    return out


def best_of(fn, data, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for s in data:
            fn(s)
        best = min(best, time.perf_counter() - t)
    return best


def main():
    data = labels()
    assert all(_sanitize_name(s) == plain(s) for s in data[:5000])
    ascii_share = sum(s.isascii() for s in data) / len(data)
    native = best_of(_sanitize_name, data)
    python = best_of(plain, data)
    print(f"labels: {len(data)} ({ascii_share:.0%} ASCII)")
    print(f"native _sanitize_name: {native * 1e3:8.1f} ms  ({native / len(data) * 1e9:6.0f} ns/label)")
    print(f"plain Python rule:     {python * 1e3:8.1f} ms  ({python / len(data) * 1e9:6.0f} ns/label)")
    print(f"speed-up: {python / native:.1f}x")


if __name__ == "__main__":
    main()
