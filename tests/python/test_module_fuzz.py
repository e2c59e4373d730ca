"""Seeded random inputs through the module: parsing and reading a document never
crashes, whatever the bytes, and every failure is one of the documented exceptions."""

import pathlib
import random

import tarsel

SAMPLES = pathlib.Path(__file__).resolve().parents[2] / "samples"
TOKENS = [
    b"{",
    b"}",
    b"[",
    b"]",
    b":",
    b",",
    b'"',
    b"\\",
    b"\\u",
    b"\\uD83D",
    b"true",
    b"null",
    b"-0",
    b"1e400",
    b"\x00",
    b"\xc3\xa9",
    b"\xed\xa0\x80",
    b"\xff",
    b" ",
    b"\n",
    b"0.5",
    b'"k"',
]


def mutate(rng: random.Random, data: bytes) -> bytes:
    buf = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.randrange(4)
        at = rng.randint(0, len(buf))
        if op == 0 and buf:
            del buf[at : at + rng.randint(1, 4)]
        elif op == 1:
            buf[at:at] = rng.choice(TOKENS)
        elif op == 2 and buf:
            buf[min(at, len(buf) - 1)] = rng.randrange(256)
        else:
            buf = buf[:at]
    return bytes(buf)


def walk(value: tarsel.Value, depth: int = 0) -> None:
    # Every string of a valid document decodes: the parser admits strict UTF-8
    # only, so a UnicodeDecodeError here is a fault and fails the test.
    kind = value.type
    if kind == tarsel.STRING:
        value.get_str()
    elif kind == tarsel.NUMBER:
        value.get_num()
        value.get_int()
    elif kind == tarsel.BOOL:
        value.get_bool()
    elif kind == tarsel.OBJECT:
        for key, child in value.items():
            assert key in value
            walk(child, depth + 1)
    elif kind == tarsel.ARRAY:
        for child in value.values():
            walk(child, depth + 1)
    value.pointer("")
    for path in ("/0", "/a", "/~1", "/-"):
        try:
            value.pointer(path)
        except RuntimeError:
            pass


def test_mutated_documents_parse_and_read_without_crashing():
    rng = random.Random(20261215)
    seeds = [p.read_bytes() for p in sorted(SAMPLES.glob("*.json"))]
    assert seeds
    for _ in range(20000):
        text = mutate(rng, rng.choice(seeds))
        doc = tarsel.parse(text)
        assert isinstance(doc.error, str) and 0 <= doc.error_offset <= len(text)
        if doc.is_valid:
            walk(doc.root)
        else:
            assert doc.error_offset <= len(text)
