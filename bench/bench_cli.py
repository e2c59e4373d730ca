"""Whole-process timings of the command-line tool against its everyday peers.

Compares `tarsel minify` and `tarsel check` with `jq -c .` and
`python3 -m json.tool --compact` on gsoc-2018.json from the benchmark corpus and on
a generated document of about 100 MB (made in a temporary directory, deleted
afterwards). The file is read once to have it in the page cache; then each command
is run --runs times with its output sent to /dev/null, and the medians of its wall
time and of its processor time (user plus system) are reported, with each peer's
time divided by tarsel's. Before timing, tarsel's minified output is checked to
hold the same data as its input.

The bar: `tarsel check` and `tarsel minify` at least 10 times as fast as jq on
both files. The exit status is 1 when the wall times miss it.

usage: python bench/bench_cli.py [--tarsel build/cli/tarsel] [--corpus ../shared/corpus]
                                 [--size-mb 100] [--runs 3] [--full-floats]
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


def generate(path: Path, size_mb: int, full_floats: bool, seed: int = 7) -> None:
    """Writes an array of records like those of a web service's export until the
    file reaches `size_mb` megabytes: integers, short decimals (prices, ratios,
    coordinates), booleans, nulls, nested objects and arrays, and strings with
    escapes and non-ASCII text. With `full_floats` every decimal is a random double
    written with all its 17 significant digits instead, a number-heavy worst case."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "δέλτα", "épsilon", "zeta", "日本語", "emoji 😀", 'quo"te', "tab\tbed"]

    def decimal(low: float, high: float, digits: int) -> float:
        x = rng.uniform(low, high)
        return x if full_floats else round(x, digits)

    target = size_mb * 1_000_000
    written = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write("[")
        i = 0
        while written < target:
            record = {
                "id": i,
                "name": " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))),
                "email": f"user{rng.randint(0, 10**6)}@example.org",
                "created": f"2024-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}T{rng.randint(0, 23):02}:00",
                "price": decimal(0, 1000, 2),
                "ratio": decimal(0, 1, 4),
                "active": rng.random() < 0.5,
                "parent": None if rng.random() < 0.3 else rng.randint(0, i + 1),
                "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
                "point": {
                    "x": rng.randint(-1000, 1000),
                    "y": rng.randint(-1000, 1000),
                    "z": decimal(-90, 90, 6),
                },
            }
            text = ("," if i else "") + "\n  " + json.dumps(record, ensure_ascii=False)
            written += len(text.encode())
            f.write(text)
            i += 1
        f.write("\n]\n")


def time_command(argv: list[str], runs: int) -> tuple[float, float]:
    """Medians over `runs` runs of `argv`: wall time, and processor time (user plus
    system) of the process. On a machine shared with other work the wall time
    includes waiting for a processor; the processor time does not."""
    walls, cpus = [], []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        walls.append(time.perf_counter() - start)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} failed with status {proc.returncode}")
        cpus.append(usage.ru_utime + usage.ru_stime)
    return statistics.median(walls), statistics.median(cpus)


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
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument(
        "--full-floats", action="store_true", help="generate every decimal with 17 significant digits"
    )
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

    worst_wall = worst_cpu = float("inf")
    with tempfile.TemporaryDirectory() as tmp:
        kind = "full-floats" if args.full_floats else "generated"
        generated = Path(tmp) / f"{kind}-{args.size_mb}mb.json"
        generate(generated, args.size_mb, args.full_floats)
        for path in [Path(args.corpus) / "gsoc-2018.json", generated]:
            check_output(tarsel, path)
            path.read_bytes()
            size_mb = path.stat().st_size / 1e6
            commands = {
                "tarsel check": [tarsel, "check", str(path)],
                "tarsel minify": [tarsel, "minify", str(path)],
                "jq -c .": [jq, "-c", ".", str(path)],
                "python -m json.tool --compact": [sys.executable, "-m", "json.tool", "--compact", str(path)],
            }
            times = {name: time_command(argv, args.runs) for name, argv in commands.items()}
            base_wall, base_cpu = times["tarsel minify"]
            print(f"\n{path.name} ({size_mb:.1f} MB)")
            print(f"  {'command':30} {'wall s':>8} {'MB/s':>7} {'cpu s':>8} {'MB/s':>7}   vs minify")
            for name, (wall, cpu) in times.items():
                print(
                    f"  {name:30} {wall:8.3f} {size_mb / wall:7.1f} {cpu:8.3f} {size_mb / cpu:7.1f}"
                    f"   {wall / base_wall:6.1f}x {cpu / base_cpu:6.1f}x"
                )
            jq_wall, jq_cpu = times["jq -c ."]
            for name in ("tarsel check", "tarsel minify"):
                wall, cpu = times[name]
                worst_wall = min(worst_wall, jq_wall / wall)
                worst_cpu = min(worst_cpu, jq_cpu / cpu)
                print(
                    f"  {name}: {jq_wall / wall:.1f}x jq in wall time, {jq_cpu / cpu:.1f}x in processor time"
                )

    def verdict(x: float) -> str:
        return f"{'met' if x >= BAR else 'NOT met'} (worst {x:.1f}x)"

    print(
        f"\nbar, {BAR:.0f}x jq for check and minify on both files: "
        f"wall time {verdict(worst_wall)}, processor time {verdict(worst_cpu)}"
    )
    return 0 if worst_wall >= BAR else 1


if __name__ == "__main__":
    raise SystemExit(main())
