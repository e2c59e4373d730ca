"""Python-level speed and memory of `tarsel.parse` against the usual JSON readers.

Three tasks on every file of the benchmark corpus:
  (a) parse only;
  (b) parse, then read three fields that lie deep in the document (by JSON Pointer
      for tarsel and pysimdjson, by chained indexing for the others);
  (c) parse, then visit every value (every key and scalar read out as a Python object;
      tarsel's visitor tests each value's type by identity, `v.type is tarsel.OBJECT`).
Peers: orjson.loads, msgspec.json.decode, pysimdjson (a new simdjson.Parser() per
document, and one parser reused), ujson.loads and json.loads.

Rounds are interleaved: each round times every reader once per file and task, in
a rotating order, and a reader's ratio (its time / tarsel's time, above 1 means
tarsel is faster) is taken within the round; the medians over rounds are shown.
Before timing, every reader's results are checked against json.loads.

Then, in a fresh subprocess per reader, the resident memory held by the parsed
result of gsoc-2018.json is measured (growth of VmRSS across the parse).

With --clock cpu the process's CPU time is measured instead of wall time, which
keeps the figures steady on a machine shared with other work.

pysimdjson picks its widest vector code at run time (AVX-512 where the processor
has it; tarsel has AVX2 code only); the header line says which it runs.
SIMDJSON_FORCE_IMPLEMENTATION=haswell in the environment puts it on its AVX2 code.

usage: python bench/bench_python.py [CORPUS] [--rounds 7] [--min-time 0.02] [--clock wall|cpu]
                                    [--file SUBSTRING]...
"""

import argparse
import gc
import json
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from importlib import metadata
from pathlib import Path

import msgspec
import orjson
import simdjson
import tarsel
import ujson

ROOT = Path(__file__).resolve().parent.parent
BAR_ORJSON = 3.0  # (a) and (b): tarsel at least this many times faster than orjson.loads
BAR_SIMDJSON = 1.0  # (a) and (b): and at least as fast as pysimdjson
MEMORY_FILE = "gsoc-2018.json"

Path_ = tuple[str | int, ...]


# ---- Choosing the fields of task (b) -------------------------------------------------------


def leaf_paths(value: object, path: Path_ = ()) -> list[Path_]:
    """Paths of every scalar in document order."""
    if isinstance(value, dict):
        return [p for k, v in value.items() for p in leaf_paths(v, (*path, k))]
    if isinstance(value, list):
        return [p for i, v in enumerate(value) for p in leaf_paths(v, (*path, i))]
    return [path]


def deep_fields(reference: object) -> list[Path_]:
    """Three scalars at least three levels down (or as deep as the document goes):
    the first, the middle and the last of them in document order."""
    leaves = leaf_paths(reference)
    depth = min(3, max(len(p) for p in leaves))
    deep = [p for p in leaves if len(p) >= depth]
    return [deep[0], deep[len(deep) // 2], deep[-1]]


def pointer(path: Path_) -> str:
    return "".join("/" + str(t).replace("~", "~0").replace("/", "~1") for t in path)


def dig(value, path: Path_):
    for token in path:
        value = value[token]
    return value


def same(got: object, expected: object) -> bool:
    """Equal, except that an integer beyond 2**53 may come back as the nearest double."""
    if type(expected) is int and type(got) is float:
        return float(expected) == got
    return type(got) is type(expected) and got == expected or (type(expected) is float and got == expected)


# ---- The readers -----------------------------------------------------------------------------


def tarsel_reader(kind: type) -> Callable[[tarsel.Value], object]:
    if kind is str:
        return tarsel.Value.get_str
    if kind is bool:
        return tarsel.Value.get_bool
    if kind in (int, float):
        return tarsel.Value.get_num
    return lambda v: None if v.is_null else v


def tarsel_fields(data: bytes, fields: list[tuple[str, Callable]]) -> list:
    root = tarsel.parse(data).root
    return [read(root.pointer(p)) for p, read in fields]


def tarsel_visit(data: bytes) -> int:
    obj, arr, string, number, boolean = tarsel.OBJECT, tarsel.ARRAY, tarsel.STRING, tarsel.NUMBER, tarsel.BOOL

    # Types are tested by identity, as the README advises: `==` on a Type is a call
    # into pybind11 and would take more than half of the walk.
    def visit(v: tarsel.Value) -> int:
        kind = v.type
        if kind is obj:
            return 1 + sum(visit(child) for _key, child in v.items())
        if kind is arr:
            return 1 + sum(visit(child) for child in v.values())
        if kind is string:
            v.get_str()
        elif kind is number:
            v.get_num()
        elif kind is boolean:
            v.get_bool()
        return 1

    return visit(tarsel.parse(data).root)


def python_visit(value) -> int:
    if isinstance(value, dict):
        return 1 + sum(python_visit(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(python_visit(v) for v in value)
    return 1


def simdjson_visit(value) -> int:
    # Array proxies hand out proxies, object proxies hand out converted Python objects.
    if isinstance(value, simdjson.Object | dict):
        return 1 + sum(simdjson_visit(v) for v in value.values())
    if isinstance(value, simdjson.Array | list):
        return 1 + sum(simdjson_visit(v) for v in value)
    return 1


class Reader:
    """One library: its parse call, how it reads deep fields, how it visits a document."""

    def __init__(self, name: str, parse: Callable[[bytes], object], fields=None, visit=None):
        self.name = name
        self.parse = parse
        self.fields = fields or (lambda data, paths: [dig(parse(data), p) for p in paths])
        self.visit = visit or (lambda data: python_visit(parse(data)))


def make_readers() -> list[Reader]:
    shared = simdjson.Parser()
    return [
        Reader(
            "tarsel",
            tarsel.parse,
            # (pointer, getter) pairs are prepared per file, see run_file.
            fields=tarsel_fields,
            visit=tarsel_visit,
        ),
        Reader("orjson", orjson.loads),
        Reader("msgspec", msgspec.json.decode),
        Reader(
            "simdjson",
            lambda data: simdjson.Parser().parse(data),
            fields=lambda data, paths: (lambda d: [d.at_pointer(p) for p in paths])(
                simdjson.Parser().parse(data)
            ),
            visit=lambda data: simdjson_visit(simdjson.Parser().parse(data)),
        ),
        Reader(
            "simdjson-reuse",
            lambda data: shared.parse(data),
            fields=lambda data, paths: (lambda d: [d.at_pointer(p) for p in paths])(shared.parse(data)),
            visit=lambda data: simdjson_visit(shared.parse(data)),
        ),
        Reader("ujson", ujson.loads),
        Reader("json", json.loads),
    ]


# ---- Timing ------------------------------------------------------------------------------------


CLOCK = time.perf_counter


def per_call(fn: Callable[[], object], repeat: int) -> float:
    gc.collect()
    start = CLOCK()
    for _ in range(repeat):
        fn()
    return (CLOCK() - start) / repeat


def calibrate(fn: Callable[[], object], min_time: float) -> int:
    once = per_call(fn, 1)
    return max(1, int(min_time / max(once, 1e-9)))


def run_file(
    path: Path, readers: list[Reader], rounds: int, min_time: float
) -> dict[str, dict[str, list[float]]]:
    """times[task][reader] = per-call seconds, one entry per round."""
    data = path.read_bytes()
    reference = json.loads(data)
    paths = deep_fields(reference)
    expected = [dig(reference, p) for p in paths]
    pointers = [pointer(p) for p in paths]
    getters = [(ptr, tarsel_reader(type(e))) for ptr, e in zip(pointers, expected, strict=True)]
    count = python_visit(reference)

    tasks: dict[str, dict[str, Callable[[], object]]] = {"a": {}, "b": {}, "c": {}}
    for r in readers:
        keys = getters if r.name == "tarsel" else pointers if r.name.startswith("simdjson") else paths
        tasks["a"][r.name] = lambda r=r: r.parse(data)
        tasks["b"][r.name] = lambda r=r, keys=keys: r.fields(data, keys)
        tasks["c"][r.name] = lambda r=r: r.visit(data)
        # The results must be right before their speed means anything.
        got = tasks["b"][r.name]()
        if not all(same(g, e) for g, e in zip(got, expected, strict=True)):
            raise SystemExit(f"{path.name}: {r.name} read {got!r}, expected {expected!r}")
        if (n := tasks["c"][r.name]()) != count:
            raise SystemExit(f"{path.name}: {r.name} visited {n} values, expected {count}")
    assert tarsel.parse(data).is_valid

    repeats = {
        task: {name: calibrate(fn, min_time) for name, fn in fns.items()} for task, fns in tasks.items()
    }
    times: dict[str, dict[str, list[float]]] = {task: {r.name: [] for r in readers} for task in tasks}
    for rnd in range(rounds):
        for task, fns in tasks.items():
            names = list(fns)
            shift = rnd % len(names)
            for name in names[shift:] + names[:shift]:
                times[task][name].append(per_call(fns[name], repeats[task][name]))
    return times


# ---- Memory -------------------------------------------------------------------------------------


def rss_bytes() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def memory_child(name: str, path: Path) -> None:
    """Runs in a fresh interpreter: prints the resident growth caused by holding the result."""
    data = path.read_bytes()
    parsers: dict[str, Callable[[bytes], object]] = {
        "tarsel": tarsel.parse,
        "orjson": orjson.loads,
        "msgspec": msgspec.json.decode,
        "simdjson": lambda d: simdjson.Parser().parse(d),
        "ujson": ujson.loads,
        "json": json.loads,
    }
    parse = parsers[name]
    parse(b'{"warm": [1, "up"]}')
    gc.collect()
    before = rss_bytes()
    held = parse(data)
    gc.collect()
    after = rss_bytes()
    assert held is not None
    print(after - before)


def memory_table(corpus: Path) -> list[tuple[str, float]]:
    path = corpus / MEMORY_FILE
    rows = []
    for name in ("tarsel", "orjson", "msgspec", "simdjson", "ujson", "json"):
        out = subprocess.run(
            [sys.executable, __file__, "--memory", name, str(path)],
            check=True,
            capture_output=True,
            text=True,
        )
        rows.append((name, int(out.stdout) / 1e6))
    return rows


# ---- Report ---------------------------------------------------------------------------------------

TITLES = {
    "a": "(a) parse only",
    "b": "(b) parse, then read three deep fields",
    "c": "(c) parse, then visit every value",
}


def report(
    results: dict[str, dict[str, dict[str, list[float]]]], sizes: dict[str, int], names: list[str]
) -> list[str]:
    """Prints the tables; returns the misses of the bars of (a) and (b)."""
    misses = []
    peers = [n for n in names if n != "tarsel"]
    for task, title in TITLES.items():
        print(f"\n{title}: median ms per call; in brackets, peer time / tarsel time (median of the rounds)")
        print(f"{'file':<22}{'MB':>6}{'tarsel':>10}" + "".join(f"{p:>22}" for p in peers))
        for file, times in results.items():
            t = times[task]
            own = t["tarsel"]
            cells = []
            for p in peers:
                ratio = statistics.median(x / y for x, y in zip(t[p], own, strict=True))
                cells.append(f"{statistics.median(t[p]) * 1e3:10.3f} ({ratio:6.2f}x)")
                if task in "ab":
                    bar = BAR_ORJSON if p == "orjson" else BAR_SIMDJSON if p.startswith("simdjson") else None
                    if bar is not None and ratio < bar:
                        misses.append(f"({task}) {file}: {p} / tarsel = {ratio:.2f}, bar {bar:g}")
            print(f"{file:<22}{sizes[file] / 1e6:6.2f}{statistics.median(own) * 1e3:10.3f}" + "".join(cells))
    return misses


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus", nargs="?", default=str(ROOT / ".." / "shared" / "corpus"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--min-time", type=float, default=0.02, help="seconds per timed batch")
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall")
    # Repeatable rather than a list: a list option would take a corpus folder
    # written after it for one more file name.
    ap.add_argument(
        "--file",
        action="append",
        default=[],
        metavar="SUBSTRING",
        help="only the corpus files whose name holds this text (repeatable; default: every .json)",
    )
    ap.add_argument("--memory", nargs=2, metavar=("READER", "FILE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory:
        memory_child(args.memory[0], Path(args.memory[1]))
        return 0

    global CLOCK
    CLOCK = time.perf_counter if args.clock == "wall" else time.process_time
    corpus = Path(args.corpus)
    files = [f for f in sorted(corpus.glob("*.json")) if not args.file or any(p in f.name for p in args.file)]
    readers = make_readers()
    kernel = f" (on its {simdjson.Parser().implementation[0]} code)"
    peers = ", ".join(
        f"{name} {metadata.version(name)}{kernel if name == 'pysimdjson' else ''}"
        for name in ("orjson", "msgspec", "pysimdjson", "ujson")
    )
    print(f"tarsel {tarsel.__version__}, {peers}, Python {sys.version.split()[0]}; ", end="")
    print(f"{args.rounds} rounds, {args.clock} time")
    results, sizes = {}, {}
    for path in files:
        print(f"  {path.name} ...", file=sys.stderr, flush=True)
        results[path.name] = run_file(path, readers, args.rounds, args.min_time)
        sizes[path.name] = path.stat().st_size
    misses = report(results, sizes, [r.name for r in readers])

    if (corpus / MEMORY_FILE).exists():
        size = (corpus / MEMORY_FILE).stat().st_size
        print(f"\nResident memory held after parsing {MEMORY_FILE} ({size / 1e6:.1f} MB):")
        for name, mb in memory_table(corpus):
            print(f"  {name:<10}{mb:8.1f} MB")
    print("\nBars of (a), (b): tarsel at least 3x orjson.loads, at least pysimdjson, every file: ", end="")
    print("met" if not misses else f"missed {len(misses)} times")
    for miss in misses:
        print(f"  {miss}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
