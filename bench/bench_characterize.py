"""Times characterize_csv per file over a few hundred generated CSV files of
mixed shapes (separators, quoted text holding other separators, preambles,
wide headers, CRLF ends) against csv.Sniffer (sniff + has_header) on the same
50-line samples, in one run, and prints the ratio.

A second set holds the shapes met in files from the real world: tables whose
columns all hold text (with a header row, and without one), and tables in
legacy encodings (cp1252, cp1250, latin-1).  For them it prints how many
header rows characterize_csv and the sniffer alone judge wrongly, and how
many files do not read back exactly in the encoding characterize_csv names.

characterize_csv does more than the sniffer: it reads the file, finds the
preamble, sniffs, checks the column counts and (for files with a preamble)
rewrites the file, so the files are regenerated before every timed pass."""
import csv
import logging
import random
import shutil
import tempfile
import time
from pathlib import Path

from tarvello.loaders import characterize_csv

WORDS = ["north", "south; east", "a, b", "plain", "x|y", "café", "2024-01-05", "n/a", "big; small, tiny"]


def table(rng, sep, rows):
    cols = rng.randint(2, 8)
    head = sep.join(f"col{c}" for c in range(cols))
    body = []
    for r in range(rows):
        cells = []
        for c in range(cols):
            if c % 3 == 1:
                w = rng.choice(WORDS)
                cells.append(f'"{w}"' if sep in w or '"' in w else w)
            else:
                cells.append(str(rng.randint(0, 10_000) / (1 if c % 2 else 7)))
        body.append(sep.join(cells))
    return head, body


def generate(folder, n=300, seed=7):
    rng = random.Random(seed)
    files = {}
    for i in range(n):
        sep = rng.choice([",", ";", "\t", "|"])
        head, body = table(rng, sep, rng.randint(5, 200))
        lines = [head] + body
        shape = i % 4
        if shape == 1:
            lines = ["Export of the sales ledger", f"generated {rng.randint(1, 28)}.05.2024", ""] + lines
        elif shape == 2:
            lines[0] = head + sep + sep  # unnamed trailing columns
        end = "\r\n" if i % 5 == 0 else "\n"
        files[f"f{i:03d}.csv"] = (end.join(lines) + end).encode()
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return files


NAMES = ["Smith", "Nakamura", "O'Brien", "Kowalczyk", "Abernathy", "Li", "Gonzalez-Vega", "Ng", "Rossi",
         "Okafor", "Haddad", "Lindqvist", "Moreau", "Petrov", "Silva"]
TEXTS = ["comma separated values", "columnar", "arrow ipc file", "office open workbook", "plain text",
         "tab separated", "small e acute", "ligature fi", "angstrom sign", "grinning face"]
HEADS = ["Surname", "FamilyName", "Name", "Importer", "Exporter", "Descr", "characters", "description"]
KINDS = ["yes", "no", "partly"]
LEGACY = {"cp1252": ["José", "Besançon", "crème brûlée", "naïve café", "Genève", "élève"],
          "cp1250": ["Řehoř", "Plzeň", "žluťoučký kůň", "Čeněk", "Ústí nad Labem", "Šárka"],
          "latin-1": ["Tønsberg", "Røros", "Bodø", "ærlig talt", "Ålesund", "Møre"]}


def text_cell(rng, column):
    pool = [NAMES, TEXTS, KINDS][column % 3]
    return rng.choice(pool)


def generate_real(folder, n=120, seed=11):
    """name -> (bytes, header expected, encoding the text was written in)."""
    rng = random.Random(seed)
    files = {}
    for i in range(n):
        shape = i % 3
        cols = rng.randint(2, 4)
        rows = rng.randint(5, 40)
        if shape < 2:  # all text, with (0) or without (1) a header row
            body = [",".join(f'"{text_cell(rng, c)}"' if c == 0 else text_cell(rng, c) for c in range(cols))
                    for _ in range(rows)]
            lines = ([",".join(rng.sample(HEADS, cols))] if shape == 0 else []) + body
            files[f"text{i:03d}.csv"] = ("\n".join(lines) + "\n").encode(), shape == 0, None
        else:  # a legacy encoding
            enc = rng.choice(sorted(LEGACY))
            words = LEGACY[enc]
            lines = ["name;place;count"] + [f"{rng.choice(words)};{rng.choice(words)} {r};{r * 3}"
                                            for r in range(rows)]
            files[f"legacy{i:03d}.csv"] = ("\n".join(lines) + "\n").encode(enc), True, enc
    for name, (data, _, _) in files.items():
        (folder / name).write_bytes(data)
    return files


def judge_real(folder, files):
    """Wrong headers (characterize_csv, sniffer alone) and files not read back."""
    wrong_header = wrong_sniffer = unreadable = headless = headless_taken = 0
    for name, (data, header, enc) in files.items():
        result = characterize_csv(folder / name)
        text = data.decode(enc or "utf-8")
        try:
            sniffer = csv.Sniffer().has_header("".join(text.splitlines(True)[:10]))
        except csv.Error:
            sniffer = None
        wrong_header += result["header"] != header
        wrong_sniffer += sniffer != header
        if not header:
            headless += 1
            headless_taken += result["header"] is True
        if enc is not None:
            try:
                unreadable += data.decode(result.get("encoding", "utf-8")) != text
            except (UnicodeDecodeError, LookupError):
                unreadable += 1
    return wrong_header, wrong_sniffer, unreadable, headless, headless_taken


def samples(folder, files):
    out = []
    for name in files:
        with open(folder / name, encoding="utf-8", errors="replace") as f:
            out.append("".join(f.readline() for _ in range(50)))
    return out


def sniff(text):
    s = csv.Sniffer()
    try:
        s.sniff(text, delimiters=";,\t|")
        s.has_header(text)
    except csv.Error:
        pass


def check(work, files):
    """Files whose table lost a line (a cut beyond the generated preamble)."""
    wrong = 0
    for i, (name, data) in enumerate(files.items()):
        kept = (work / name).read_bytes()
        if i % 4 == 1:
            end = b"\r\n" if i % 5 == 0 else b"\n"
            data = data.split(end, 3)[3]
        wrong += kept != data
    return wrong


def main():
    logging.getLogger("tarvello.loaders").setLevel(logging.ERROR)
    root = Path(tempfile.mkdtemp(prefix="bench_characterize_"))
    try:
        src = root / "src"
        src.mkdir()
        files = generate(src)
        texts = samples(src, files)
        best_native = best_sniff = float("inf")
        for _ in range(3):
            work = root / "work"
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(src, work)
            paths = [work / name for name in files]
            t = time.perf_counter()
            for p in paths:
                characterize_csv(p)
            best_native = min(best_native, time.perf_counter() - t)
            wrong = check(work, files)
            t = time.perf_counter()
            for text in texts:
                sniff(text)
            best_sniff = min(best_sniff, time.perf_counter() - t)
        n = len(files)
        print(f"{n} files: characterize_csv {best_native / n * 1e3:.3f} ms/file, "
              f"csv.Sniffer on the 50-line samples {best_sniff / n * 1e3:.3f} ms/file, "
              f"ratio {best_native / best_sniff:.2f}x (characterize / sniffer); "
              f"files not left as their table: {wrong}")

        real_dir = root / "real"
        real_dir.mkdir()
        real = generate_real(real_dir)
        t = time.perf_counter()
        wrong_header, wrong_sniffer, unreadable, headless, taken = judge_real(real_dir, real)
        elapsed = time.perf_counter() - t
        print(f"{len(real)} real-world shapes ({elapsed / len(real) * 1e3:.3f} ms/file): header judged wrongly "
              f"by characterize_csv {wrong_header}, by the sniffer alone {wrong_sniffer} "
              f"(headerless all-text tables taken as headed: {taken} of {headless}); "
              f"legacy files not read back exactly: {unreadable}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
