"""Whole-process timings of the command-line tool against its everyday peers.

Compares `tarsel minify` and `tarsel check` with `jq -c .` and
`python3 -m json.tool --compact` on gsoc-2018.json from the benchmark corpus and on
a generated document of about 100 MB (made in a temporary directory, deleted
afterwards). Each command is run once to warm the page cache, then timed over
--runs runs with its output sent to /dev/null; the median is reported, with the
ratio of each peer's time to tarsel's. Before timing, tarsel's minified output is
checked to hold the same data as its input.

usage: python bench/bench_cli.py [--tarsel build/cli/tarsel] [--corpus ../shared/corpus]
                                 [--size-mb 100] [--runs 5]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BAR = 10.0  # tarsel must be at least this many times faster than jq


def generate(path: Path, size_mb: int, seed: int = 7) -> None:
    """Writes an array of records mixing every kind of value, including escapes,
    non-ASCII text and floats, until the file reaches `size_mb` megabytes."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "δέλτα", "épsilon", "zeta", "日本語", "emoji 😀", 'quo"te', "tab\tbed"]
    target = size_mb * 1_000_000
    written = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write("[")
        i = 0
        while written < target:
            record = {
                "id": i,
                "name": " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))),
                "score": rng.uniform(-1e6, 1e6),
                "ratio": rng.random(),
                "active": rng.random() < 0.5,
                "parent": None if rng.random() < 0.3 else rng.randint(0, i + 1),
                "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
                "point": {"x": rng.randint(-1000, 1000), "y": rng.randint(-1000, 1000), "z": rng.random()},
            }
            text = ("," if i else "") + "\n  " + json.dumps(record, ensure_ascii=False)
            written += f.write(text)
            i += 1
        f.write("\n]\n")


def time_command(argv: list[str], runs: int) -> float:
    """Median wall time of `argv` over `runs` runs, after one warm-up run."""
    times = []
    for n in range(runs + 1):
        start = time.perf_counter()
        proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr.decode()[:200]}")
        if n:
            times.append(elapsed)
    return statistics.median(times)


def check_output(tarsel: str, path: Path) -> None:
    out = subprocess.run([tarsel, "minify", str(path)], capture_output=True, check=True).stdout
    with open(path, "rb") as f:
        original = json.load(f)
    if json.loads(out) != original:
        raise SystemExit(f"tarsel minify changed the data of {path.name}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarsel", default=str(ROOT / "build" / "cli" / "tarsel"))
    parser.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    parser.add_argument("--size-mb", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    tarsel = os.path.abspath(args.tarsel)
    jq = shutil.which("jq")
    if not os.access(tarsel, os.X_OK) or not jq:
        raise SystemExit(f"need an executable tarsel ({tarsel}) and jq on PATH")
    jq_version = subprocess.run([jq, "--version"], capture_output=True, text=True).stdout.strip()
    print(
        f"tarsel {subprocess.run([tarsel, '--version'], capture_output=True, text=True).stdout.split()[-1]}, "
        f"{jq_version}, Python {sys.version.split()[0]}; median of {args.runs} runs, output to /dev/null"
    )

    worst = float("inf")
    with tempfile.TemporaryDirectory() as tmp:
        generated = Path(tmp) / f"generated-{args.size_mb}mb.json"
        generate(generated, args.size_mb)
        for path in [Path(args.corpus) / "gsoc-2018.json", generated]:
            check_output(tarsel, path)
            size_mb = path.stat().st_size / 1e6
            commands = {
                "tarsel check": [tarsel, "check", str(path)],
                "tarsel minify": [tarsel, "minify", str(path)],
                "jq -c .": [jq, "-c", ".", str(path)],
                "python -m json.tool --compact": [sys.executable, "-m", "json.tool", "--compact", str(path)],
            }
            times = {name: time_command(argv, args.runs) for name, argv in commands.items()}
            print(f"\n{path.name} ({size_mb:.1f} MB)")
            print(f"  {'command':32} {'seconds':>9} {'MB/s':>9} {'vs tarsel minify':>17}")
            for name, t in times.items():
                ratio = t / times["tarsel minify"]
                print(f"  {name:32} {t:9.4f} {size_mb / t:9.1f} {ratio:16.1f}x")
            for name in ("tarsel check", "tarsel minify"):
                speedup = times["jq -c ."] / times[name]
                worst = min(worst, speedup)
                print(f"  {name} is {speedup:.1f}x jq")

    verdict = "met" if worst >= BAR else "NOT met"
    print(f"\nbar ({BAR:.0f}x jq for check and minify on every file): {verdict}, worst {worst:.1f}x")
    return 0 if worst >= BAR else 1


if __name__ == "__main__":
    raise SystemExit(main())
