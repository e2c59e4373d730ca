"""Writes one generated document per kind of JSON construct, for the parse benchmark.

Each document repeats a single construct many times (empty arrays, nested arrays,
small integers, small objects, a wide object, short, long and non-ASCII strings,
literals), so that the parse family's ratio to simdjson on each file tells which
construct a gap on a corpus file comes from. The documents are the same on every
run (fixed seed), compact, and about 1 to 12 MB each.

usage: python bench/constructs.py FOLDER
"""

import json
import random
import sys
from pathlib import Path

COUNT = 200_000


def documents() -> dict[str, object]:
    rng = random.Random(1)
    return {
        "empty_arrays": [[] for _ in range(COUNT)],
        "nested_arrays": [[[1]] for _ in range(COUNT // 2)],
        "integers": [rng.randint(0, 99_999) for _ in range(COUNT)],
        "small_objects": [{"id": 1, "name": "abcdef"} for _ in range(COUNT // 2)],
        "wide_object": {f"key{i:06d}": i for i in range(COUNT)},
        "short_strings": ["abcdefgh"] * COUNT,
        "long_strings": ["abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ"] * COUNT,
        "utf8_strings": ["h\u00e9llo w\u00f6rld \u00fcn\u00efc\u00f6d\u00e9 \u00bd"] * COUNT,
        "literals": [True, False, None] * (COUNT // 3),
    }


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, value in documents().items():
        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        (folder / f"{name}.json").write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
