"""The Python module: documents, values, the Type enumeration, failures and lifetimes."""

import gc
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys

import pytest
import tarsel

SAMPLE = (
    '{"a": [10, 20, {"b/c": 1, "m~n": "two", "": null}], "t": true, "f": false, "n": -3.75, "s": "h\\u00e9"}'
)

PARSE_MESSAGES = {
    "out of memory",
    "empty input or whitespace only",
    "invalid raw control character in string",
    "invalid escape sequence inside string",
    "invalid json number format",
    "invalid keyword (expected true, false, or null)",
    "nesting depth limit exceeded",
    "missing comma separator",
    "missing colon separator",
    "trailing comma is not allowed",
    "unexpected token",
    "unclosed container",
    "invalid utf-8 sequence in string",
    "string or container size exceeds 24-bit maximum (16MB/16M elements)",
}


def root(text: str | bytes) -> tarsel.Value:
    doc = tarsel.parse(text)
    assert doc.is_valid, doc.error
    return doc.root


@pytest.fixture
def sample() -> tarsel.Value:
    return root(SAMPLE)


# ---- Documents -----------------------------------------------------------------


@pytest.mark.parametrize("text", [SAMPLE, SAMPLE.encode(), bytearray(SAMPLE.encode())], ids=type)
def test_parse_accepts_str_bytes_and_bytearray(text: str | bytes | bytearray):
    doc = tarsel.parse(text)
    assert (doc.is_valid, doc.error, doc.error_offset) == (True, "success", 0)
    assert doc.root["s"].get_str() == "h\u00e9"
    assert doc.root.pointer("/a/2/m~0n").get_str() == "two"


@pytest.mark.parametrize(
    "make",
    [
        lambda: "".join(['{"k": "', "ascii " * 20, '"}']),
        lambda: "".join(['{"k": "', "\u00e9t\u00e9 " * 20, '"}']),
        lambda: b"".join([b'{"k": "', b"bytes " * 20, b'"}']),
        lambda: bytearray(b"".join([b'{"k": "', b"array " * 20, b'"}'])),
    ],
    ids=["ascii-str", "non-ascii-str", "bytes", "bytearray"],
)
def test_document_outlives_and_ignores_changes_to_its_argument(make):
    text = make()
    doc = tarsel.parse(text)
    value = doc.root["k"]
    expected = value.get_str()
    if isinstance(text, bytearray):
        text[:] = b"x" * len(text)
    del text, doc
    gc.collect()
    [b"y" * 200 for _ in range(100)]  # reuse freed memory, if the document still pointed into it
    assert value.get_str() == expected
    assert len(expected) >= 80


def test_non_ascii_str_is_parsed_as_utf8():
    text = '{"\u00e9\u4e2d\U0001f600": "\u00fc"}'
    value = root(text)
    assert value.keys() == ["\u00e9\u4e2d\U0001f600"]
    assert value["\u00e9\u4e2d\U0001f600"].get_str() == "\u00fc"
    assert root(text.encode()).keys() == value.keys()


@pytest.mark.parametrize("text", ["", "   ", "[1,", "[1,]", '{"a" 1}', "nul", "01", '"\\x"', "[1] 2"])
def test_invalid_text_gives_an_invalid_document(text: str):
    doc = tarsel.parse(text)
    assert doc.is_valid is False
    assert doc.error in PARSE_MESSAGES
    assert 0 <= doc.error_offset <= len(text)
    with pytest.raises(RuntimeError) as err:
        _ = doc.root
    assert err.value.args == ("invalid document",)


def test_error_and_offset_come_from_the_document():
    doc = tarsel.parse("")
    assert (doc.error, doc.error_offset) == ("empty input or whitespace only", 0)
    doc = tarsel.parse(b"[1, 2")
    assert (doc.error, doc.error_offset) == ("unclosed container", 5)


@pytest.mark.parametrize("make", [str, bytes, bytearray], ids=lambda t: t.__name__)
def test_text_after_a_nul_byte_is_parsed_too(make):
    # The whole argument is the text: a NUL byte does not end it early.
    text = "[1]\0garbage" if make is str else make(b"[1]\0garbage")
    doc = tarsel.parse(text)
    assert (doc.is_valid, doc.error, doc.error_offset) == (False, "unexpected token", 3)


def test_root_is_a_fresh_value_each_time():
    doc = tarsel.parse("[1]")
    first, second = doc.root, doc.root
    assert first is not second
    assert first.get_index(0).get_int() == second.get_index(0).get_int() == 1


def test_read_file(tmp_path: pathlib.Path):
    good = tmp_path / "good.json"
    good.write_text(SAMPLE, encoding="utf-8")
    for path in (str(good), bytes(good), bytearray(bytes(good))):
        doc = tarsel.read_file(path)
        assert doc.is_valid and doc.root["a"][1].get_int() == 20
    bad = tmp_path / "bad.json"
    bad.write_bytes(b'{"a": [1, 2}')
    doc = tarsel.read_file(str(bad))
    assert doc.is_valid is False and doc.error in PARSE_MESSAGES


@pytest.mark.parametrize(
    "suffix", ["missing.json", "", "good.json\0.bak"], ids=["missing", "directory", "nul"]
)
def test_read_file_failures_name_the_path(tmp_path: pathlib.Path, suffix: str):
    # "good.json" exists: a path holding a NUL must not quietly open it.
    (tmp_path / "good.json").write_text("[1]")
    path = f"{tmp_path}/{suffix}"
    before = tarsel._live_documents()
    with pytest.raises(RuntimeError) as err:
        tarsel.read_file(path)
    assert err.value.args == (f"failed to read or parse file: {path}",)
    assert tarsel._live_documents() == before


def test_read_file_message_keeps_undecodable_path_bytes(tmp_path: pathlib.Path):
    path = bytes(tmp_path) + b"/\xff.json"
    with pytest.raises(RuntimeError) as err:
        tarsel.read_file(path)
    assert err.value.args == (f"failed to read or parse file: {tmp_path}/\\xff.json",)


@pytest.mark.parametrize("cls", [tarsel.Document, tarsel.Value])
def test_classes_have_no_constructor(cls: type):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


# ---- Arguments -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: tarsel.parse(1), id="parse-int"),
        pytest.param(lambda: tarsel.parse(None), id="parse-none"),
        pytest.param(lambda: tarsel.parse(memoryview(b"[]")), id="parse-memoryview"),
        pytest.param(lambda: tarsel.parse("[\ud800]"), id="parse-lone-surrogate"),
        pytest.param(lambda: tarsel.parse(text="[]"), id="parse-keyword"),
        pytest.param(lambda: tarsel.parse(), id="parse-no-argument"),
        pytest.param(lambda: tarsel.read_file(pathlib.Path("x.json")), id="read_file-pathlike"),
        pytest.param(lambda: tarsel.read_file("\udc80.json"), id="read_file-lone-surrogate"),
        pytest.param(lambda: root("{}").get("\ud800"), id="get-lone-surrogate"),
        pytest.param(lambda: root("{}").get(1), id="get-int"),
        pytest.param(lambda: root("{}").get(arg0="a"), id="get-keyword"),
        pytest.param(lambda: root("{}").pointer(None), id="pointer-none"),
        pytest.param(lambda: root("[1]")[-1], id="index-negative"),
        pytest.param(lambda: root("[1]")[0.0], id="index-float"),
        pytest.param(lambda: root("[1]")[2**64], id="index-too-large"),
        pytest.param(lambda: root("[1]")[None], id="index-none"),
        pytest.param(lambda: root("[1]").get_index(-1), id="get_index-negative"),
        pytest.param(lambda: root("[1]").get_index(1.0), id="get_index-float"),
        pytest.param(lambda: root("[1]").get_index("0"), id="get_index-str"),
        pytest.param(lambda: 1 in root('{"1": 1}'), id="contains-int"),
        pytest.param(lambda: root("1").get_num(1), id="extra-argument"),
    ],
)
def test_arguments_no_signature_accepts_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_keys_may_be_bytes_or_bytearray(sample: tarsel.Value):
    for key in ("t", b"t", bytearray(b"t")):
        assert sample[key].get_bool() is True
        assert sample.get(key).get_bool() is True
        assert key in sample
    for path in ("/a/2/b~1c", b"/a/2/b~1c", bytearray(b"/a/2/b~1c")):
        assert sample.pointer(path).get_int() == 1


def test_index_takes_python_ints_only():
    arr = root("[5, 6]")
    assert arr[True].get_int() == arr.get_index(True).get_int() == 6  # bool is an int
    for index in (__import__("decimal").Decimal("1.5"), __import__("fractions").Fraction(1)):
        with pytest.raises(TypeError):
            arr[index]
        with pytest.raises(TypeError):
            arr.get_index(index)


# ---- Failure table of Value ------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "operation", "error", "message"),
    [
        pytest.param("1", lambda v: v.get_bool(), RuntimeError, "value is not a boolean", id="get_bool"),
        pytest.param("true", lambda v: v.get_num(), RuntimeError, "value is not a number", id="get_num"),
        pytest.param('"7"', lambda v: v.get_int(), RuntimeError, "value is not a number", id="get_int"),
        pytest.param("null", lambda v: v.get_str(), RuntimeError, "value is not a string", id="get_str"),
        pytest.param("[1]", lambda v: v.get("a"), RuntimeError, "value is not an object", id="get-array"),
        pytest.param('"a"', lambda v: v["a"], RuntimeError, "value is not an object", id="item-key-string"),
        pytest.param('{"a":1}', lambda v: v.get("b"), KeyError, "key 'b' not found", id="get-missing"),
        pytest.param('{"a":1}', lambda v: v["A"], KeyError, "key 'A' not found", id="item-missing"),
        pytest.param('{"a":1}', lambda v: v[b"a\0"], KeyError, "key 'a\0' not found", id="item-missing-nul"),
        pytest.param(
            '{"a":1}', lambda v: v[b"\xff"], KeyError, "key '\\xff' not found", id="item-undecodable"
        ),
        pytest.param(
            '{"0":1}', lambda v: v.get_index(0), RuntimeError, "value is not an array", id="get_index"
        ),
        pytest.param("7", lambda v: v[0], RuntimeError, "value is not an array", id="item-index-number"),
        pytest.param("[1]", lambda v: v.get_index(1), IndexError, "index out of range", id="get_index-end"),
        pytest.param("[]", lambda v: v[0], IndexError, "index out of range", id="item-empty"),
        pytest.param("[1]", lambda v: v[2**63], IndexError, "index out of range", id="item-huge"),
        pytest.param(
            '{"a":1}',
            lambda v: v.pointer("/b"),
            RuntimeError,
            "json pointer '/b' could not be resolved",
            id="ptr",
        ),
        pytest.param(
            '{"a":1}',
            lambda v: v.pointer("a"),
            RuntimeError,
            "json pointer 'a' could not be resolved",
            id="ptr-rel",
        ),
        pytest.param(
            "5",
            lambda v: v.pointer("/0"),
            RuntimeError,
            "json pointer '/0' could not be resolved",
            id="ptr-scalar",
        ),
        pytest.param("[1]", lambda v: v.keys(), RuntimeError, "value is not an object", id="keys"),
        pytest.param("1.5", lambda v: v.items(), RuntimeError, "value is not an object", id="items"),
    ],
)
def test_value_failures(text: str, operation, error: type[Exception], message: str):
    with pytest.raises(error) as err:
        operation(root(text))
    assert type(err.value) is error
    assert err.value.args == (message,)


# ---- Reading values --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "kind", "read", "expected"),
    [
        ("null", tarsel.NULL, None, None),
        ("true", tarsel.BOOL, "get_bool", True),
        ("false", tarsel.BOOL, "get_bool", False),
        ("-3.99", tarsel.NUMBER, "get_int", -3),
        ("3.99", tarsel.NUMBER, "get_num", 3.99),
        ("1e15", tarsel.NUMBER, "get_int", 10**15),
        ("1e300", tarsel.NUMBER, "get_int", 2**63 - 1),
        ("-0.0", tarsel.NUMBER, "get_int", 0),
        ('"a\\u0000b"', tarsel.STRING, "get_str", "a\0b"),
        ('"\\ud83d\\ude00"', tarsel.STRING, "get_str", "\U0001f600"),
        ('""', tarsel.STRING, "get_str", ""),
    ],
)
def test_scalars(text: str, kind: tarsel.Type, read: str | None, expected: object):
    value = root(text)
    assert value.type == kind
    assert value.is_null is (kind == tarsel.NULL)
    if read is not None:
        got = getattr(value, read)()
        assert type(got) is type(expected) and got == expected
    assert value.size() == len(value) == 0
    assert not value
    assert value.values() == []


@pytest.mark.parametrize("text", ["null", "false", "1.5", '"x"', "[1]", '{"a": 1}'])
def test_each_getter_refuses_every_other_type(text: str):
    value = root(text)
    for getter, kind, noun in [
        ("get_bool", tarsel.BOOL, "a boolean"),
        ("get_num", tarsel.NUMBER, "a number"),
        ("get_int", tarsel.NUMBER, "a number"),
        ("get_str", tarsel.STRING, "a string"),
    ]:
        if value.type is kind:
            continue
        with pytest.raises(RuntimeError) as err:
            getattr(value, getter)()
        assert err.value.args == (f"value is not {noun}",), getter


def test_get_int_and_get_num_read_any_number():
    value = root("[2.5, 7, -1e20]")
    assert [(v.get_num(), v.get_int()) for v in value.values()] == [(2.5, 2), (7.0, 7), (-1e20, -(2**63))]


@pytest.mark.parametrize(
    ("text", "size"), [("[]", 0), ("{}", 0), ("[1, [2, 3], 4]", 3), ('{"a": {"b": 1}}', 1)]
)
def test_container_sizes(text: str, size: int):
    value = root(text)
    assert value.size() == len(value) == size
    assert bool(value) is (size > 0)


def test_lookups(sample: tarsel.Value):
    assert sample["a"][2]["b/c"].get_int() == 1
    assert sample.get("a").get_index(1).get_int() == 20
    assert sample["a"][2][""].is_null
    assert sample.pointer("/a/2/").is_null
    assert sample.pointer("/a/0").get_int() == 10
    assert sample["n"].get_num() == -3.75


def test_pointer_with_empty_path_is_the_same_node(sample: tarsel.Value):
    again = sample.pointer("")
    assert again is not sample
    assert again.keys() == sample.keys()
    assert root("5").pointer("").get_int() == 5


def test_keys_values_items_in_document_order(sample: tarsel.Value):
    assert sample.keys() == ["a", "t", "f", "n", "s"]
    assert [k for k, _ in sample.items()] == sample.keys()
    assert [v.type for v in sample.values()] == [
        tarsel.ARRAY,
        tarsel.BOOL,
        tarsel.BOOL,
        tarsel.NUMBER,
        tarsel.STRING,
    ]
    assert [v.type for _, v in sample.items()] == [v.type for v in sample.values()]
    assert [v.type for v in sample["a"].values()] == [tarsel.NUMBER, tarsel.NUMBER, tarsel.OBJECT]
    assert root("{}").keys() == root("{}").items() == root("[]").values() == []


def test_lists_hold_the_only_references_to_their_strings():
    value = root('{"first key": 1, "second key": [2]}')
    for taken in (value.keys(), [k for k, _ in value.items()]):
        # The list's reference and getrefcount's argument, no other.
        assert [sys.getrefcount(taken[i]) for i in range(len(taken))] == [2, 2]


def test_lookups_give_distinct_objects(sample: tarsel.Value):
    assert sample["t"] is not sample["t"]


def test_duplicate_keys():
    value = root('{"a": 1, "b": 0, "a": 2}')
    assert value["a"].get_int() == value.get("a").get_int() == value.pointer("/a").get_int() == 1
    assert value.keys() == ["a", "b", "a"]
    assert [(k, v.get_int()) for k, v in value.items()] == [("a", 1), ("b", 0), ("a", 2)]
    assert len(value) == 3


def test_keys_with_nul_bytes():
    value = root('{"a\\u0000b": 1, "a": 2}')
    assert value["a\0b"].get_int() == value[b"a\0b"].get_int() == 1
    assert "a\0b" in value and "a\0c" not in value
    assert value["a"].get_int() == 2
    assert value.keys() == ["a\0b", "a"]


def test_pointer_with_nul_byte_is_not_cut_short():
    # Cut at the NUL, "/a\0b" would resolve "/a"; it names a key the pointer cannot reach.
    value = root('{"a": {"b": 1}, "a\\u0000b": 2}')
    for path in ("/a\0b", "/a\0/b"):
        with pytest.raises(RuntimeError) as err:
            value.pointer(path)
        assert err.value.args == (f"json pointer '{path}' could not be resolved",)


@pytest.mark.parametrize(
    ("text", "key", "expected"),
    [
        ('{"a": 1}', "a", True),
        ('{"a": 1}', b"a", True),
        ('{"a": 1}', "b", False),
        ('{"": 1}', "", True),
        ('["a"]', "a", False),
        ('"a"', "a", False),
        ("null", "a", False),
        ("{}", "", False),
    ],
)
def test_membership(text: str, key: str | bytes, expected: bool):
    assert (key in root(text)) is expected


def test_iteration_falls_back_to_indexing():
    value = root('[1, "two", [3], {"4": 4}]')
    assert [v.type for v in value] == [tarsel.NUMBER, tarsel.STRING, tarsel.ARRAY, tarsel.OBJECT]
    assert [v.get_int() for v in value[2]] == [3]
    assert list(root("[]")) == []
    a, b = root("[1, 2]")
    assert (a.get_int(), b.get_int()) == (1, 2)


@pytest.mark.parametrize("text", ['{"a": 1}', "{}", "1", '"ab"', "null"])
def test_iterating_a_non_array_fails_on_the_first_step(text: str):
    with pytest.raises(RuntimeError) as err:
        list(root(text))
    assert err.value.args == ("value is not an array",)


# ---- Type -----------------------------------------------------------------------------------

MEMBERS = {"NULL": 0, "BOOL": 1, "NUMBER": 2, "STRING": 3, "ARRAY": 4, "OBJECT": 5}


@pytest.mark.parametrize(("name", "number"), MEMBERS.items())
def test_type_members(name: str, number: int):
    member = getattr(tarsel.Type, name)
    assert getattr(tarsel, name) == member
    assert tarsel.Type(number) == member
    assert (member.name, member.value, int(member)) == (name, number, number)
    assert hash(tarsel.Type(number)) == hash(member)
    assert {member: name}[tarsel.Type(number)] == name


@pytest.mark.parametrize(
    ("text", "name"),
    [
        ("null", "NULL"),
        ("true", "BOOL"),
        ("1.5", "NUMBER"),
        ('"s"', "STRING"),
        ("[]", "ARRAY"),
        ("{}", "OBJECT"),
    ],
)
def test_value_type_is_the_member_itself(text: str, name: str):
    # What the README promises: `v.type is tarsel.OBJECT` holds, from every value.
    kind = root(text).type
    assert kind is getattr(tarsel, name) and kind is getattr(tarsel.Type, name)
    assert root(f"[{text}]")[0].type is kind


def test_type_lookups():
    assert tarsel.Type.STRING == tarsel.STRING
    assert int(tarsel.Type.OBJECT) == 5
    assert tarsel.Type(3) == tarsel.STRING
    assert tarsel.Type(3) != tarsel.Type(4)
    assert list(tarsel.Type.__members__) == list(MEMBERS)
    assert root('"s"').type == tarsel.Type.STRING


@pytest.mark.parametrize(
    "operation",
    [
        lambda: tarsel.STRING + 1,
        lambda: tarsel.STRING - tarsel.NULL,
        lambda: tarsel.STRING | tarsel.BOOL,
        lambda: tarsel.STRING < tarsel.OBJECT,
        lambda: -tarsel.STRING,
        lambda: tarsel.Type(-1),
        lambda: tarsel.Type("STRING"),
    ],
)
def test_type_is_not_arithmetic(operation):
    with pytest.raises(TypeError):
        operation()


# ---- Lifetime ------------------------------------------------------------------------------------


def to_python(value: tarsel.Value) -> object:
    if value.type == tarsel.OBJECT:
        return {k: to_python(v) for k, v in value.items()}
    if value.type == tarsel.ARRAY:
        return [to_python(v) for v in value.values()]
    if value.type == tarsel.STRING:
        return value.get_str()
    if value.type == tarsel.NUMBER:
        return value.get_num()  # equal to json's int wherever the double is exact
    return None if value.is_null else value.get_bool()


LIFETIME = '{"s": "short", "deep": [{"x": {"y": ["kept", "alive"]}}]}'


@pytest.mark.parametrize(
    ("take", "expected"),
    [
        pytest.param(lambda doc: doc.root, json.loads(LIFETIME), id="root"),
        pytest.param(lambda doc: doc.root.items()[1][1], json.loads(LIFETIME)["deep"], id="items"),
        pytest.param(lambda doc: doc.root["deep"].values()[0], {"x": {"y": ["kept", "alive"]}}, id="values"),
        pytest.param(lambda doc: doc.root["deep"][0]["x"]["y"], ["kept", "alive"], id="deep-lookup"),
        pytest.param(lambda doc: doc.root.pointer("/deep/0/x/y/1"), "alive", id="pointer"),
    ],
)
def test_value_outlives_every_other_reference(take, expected: object):
    gc.collect()
    before = tarsel._live_documents()
    doc = tarsel.parse(LIFETIME)
    value = take(doc)
    del doc
    gc.collect()
    assert tarsel._live_documents() == before + 1
    # Still fully usable: its strings point into the document's own copy of the text.
    assert to_python(value) == expected
    del value
    assert tarsel._live_documents() == before


def test_document_is_freed_with_its_last_reference():
    gc.collect()
    before = tarsel._live_documents()
    doc = tarsel.parse("[1, [2]]")
    values = doc.root.values()
    inner = values[1][0]
    del doc
    del values
    assert tarsel._live_documents() == before + 1
    assert inner.get_int() == 2
    del inner
    assert tarsel._live_documents() == before
    tarsel.parse("[]")  # a document nothing refers to goes at once
    assert tarsel._live_documents() == before
    doc = tarsel.parse("not json")
    assert tarsel._live_documents() == before + 1
    del doc
    assert tarsel._live_documents() == before


def test_read_file_document_is_freed_with_its_last_reference(tmp_path: pathlib.Path):
    path = tmp_path / "doc.json"
    path.write_text('{"k": ["v"]}', encoding="utf-8")
    gc.collect()
    before = tarsel._live_documents()
    inner = tarsel.read_file(str(path)).root["k"][0]
    assert tarsel._live_documents() == before + 1
    assert inner.get_str() == "v"
    del inner
    assert tarsel._live_documents() == before


# ---- Reused blocks --------------------------------------------------------------------------------

CACHE_SLOTS = 16
CACHE_BYTES = 32 << 20


def big_document(seed: int, size: int) -> bytes:
    """About `size` bytes of JSON: objects with integers, doubles, escaped strings and arrays."""
    rng = random.Random(seed)
    items = [
        {
            "id": rng.getrandbits(48),
            "x": rng.uniform(-1e6, 1e6),
            "name": f'item {seed}.{i}\t\u00e9"' * rng.randint(0, 3),
            "tags": [rng.randint(-99, 99) for _ in range(rng.randint(0, 5))],
        }
        for i in range(size // 90)
    ]
    return json.dumps(items).encode()


def test_blocks_of_a_freed_document_serve_the_next_parse():
    text = big_document(0, 300_000)
    tarsel.parse(text)  # freed at once: its large blocks stay with the module
    held = len(tarsel._cached_blocks())
    assert held > 0
    doc = tarsel.parse(text)
    assert len(tarsel._cached_blocks()) < held
    assert to_python(doc.root) == json.loads(text)


def test_documents_read_right_from_blocks_that_held_others():
    texts = [
        big_document(seed, size) for seed, size in enumerate((300_000, 280_000, 600_000, 90_000, 20_000))
    ]
    for _ in range(2):
        for text in texts:
            assert to_python(tarsel.parse(text).root) == json.loads(text)


def test_read_file_uses_the_blocks_too(tmp_path: pathlib.Path):
    path = tmp_path / "big.json"
    text = big_document(7, 400_000)
    path.write_bytes(text)
    for _ in range(3):
        doc = tarsel.read_file(str(path))
        assert to_python(doc.root) == json.loads(text)
        del doc
        assert tarsel._cached_blocks()


def test_small_documents_leave_the_large_blocks_alone():
    tarsel.parse(big_document(5, 3_000_000))  # freed at once: blocks of up to 3 MB kept
    before = sum(tarsel._cached_blocks())
    small = [tarsel.parse(big_document(seed, 30_000)) for seed in range(20)]
    after = sum(tarsel._cached_blocks())
    assert after >= before - (1 << 20)
    assert all(doc.is_valid for doc in small)


def test_the_blocks_kept_are_bounded():
    docs = [
        tarsel.parse(big_document(seed, size)) for seed, size in enumerate(range(100_000, 2_100_000, 100_000))
    ]
    del docs  # many more large blocks than are kept, freed at once
    sizes = tarsel._cached_blocks()
    assert 0 < len(sizes) <= CACHE_SLOTS
    assert sum(sizes) <= CACHE_BYTES


def in_fresh_interpreter(script: str) -> list:
    """What `script` prints as JSON, run where the module's cache starts empty."""
    env = os.environ | {"PYTHONPATH": str(pathlib.Path(tarsel.__file__).parent)}
    prelude = "import json, tarsel\ndef text(n, c=b'a'): return b'\"' + c * n + b'\"'\n"
    out = subprocess.run(
        [sys.executable, "-c", prelude + script], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


@pytest.mark.parametrize(
    ("first", "second"),
    [(2_000_000, 400_000), (1_000_000, 400_000), (30_000, 10_000)],
    ids=["within-four-times", "smallest", "small-requests"],
)
def test_a_parse_takes_the_smallest_cached_block_within_four_times_its_request(first: int, second: int):
    # A string document's large blocks: the copy of its text and its tape, half
    # as large, which goes back at the end of the parse.
    before, after = in_fresh_interpreter(
        f"tarsel.parse(text({first}))\n"
        "before = tarsel._cached_blocks()\n"
        f"doc = tarsel.parse(text({second}))\n"
        "print(json.dumps([before, tarsel._cached_blocks()]))\n"
    )
    if first == 2_000_000:
        # The 1 MB tape block serves the copy; the 2 MB block, more than four
        # times the request, stays.
        tape = min(b for b in before if b > 500_000)
        assert tape not in after and max(before) in after
    elif first == 1_000_000:
        # Of the 500 KB tape and the 1 MB copy, both within four times, the
        # smaller serves.
        assert max(before) in after and not any(450_000 < b < 550_000 for b in after)
    else:
        # Below 16 KiB a request never takes a cached block, however close.
        assert [b for b in before if b < 60_000] == [b for b in after if b < 60_000] != []


def test_the_cache_evicts_its_oldest_blocks_and_never_holds_too_much():
    steps = in_fresh_interpreter(
        "steps = []\n"
        "sizes = (8_000_000, 4_000_000, 16_000_000)\n"
        "docs = [tarsel.parse(text(n, bytes([97 + i]))) for i, n in enumerate(sizes)]\n"
        "for i in range(3):\n"
        "    before = tarsel._cached_blocks()\n"
        "    docs[i] = None\n"
        "    steps.append([before, tarsel._cached_blocks()])\n"
        "before = tarsel._cached_blocks()\n"
        "tarsel.parse(text(40_000_000))\n"  # its copy is larger than the whole cache may be
        "steps.append([before, tarsel._cached_blocks()])\n"
        "print(json.dumps(steps))\n"
    )
    for _, after in steps:
        assert len(after) <= CACHE_SLOTS and sum(after) <= CACHE_BYTES
    for before, after in steps[:3]:
        # Freeing a document gives back two blocks, the arena's first chunk and
        # the copy of its text, and takes none: what was dropped to make room for
        # them was the oldest.
        kept = len(after) - 2
        assert after[:kept] == before[len(before) - kept :], (before, after)
    assert sum(steps[1][1]) + 16_000_000 > CACHE_BYTES  # the last free had to evict


# ---- Module ---------------------------------------------------------------------------------------


def test_module_surface():
    assert tarsel.__doc__ and "\n" not in tarsel.__doc__
    assert isinstance(tarsel.__version__, str)
    public = {n for n in dir(tarsel) if not n.startswith("_")}
    assert public == {"Document", "Value", "Type", "parse", "read_file", *MEMBERS}


@pytest.mark.parametrize(
    "function",
    [tarsel.parse, tarsel.read_file, tarsel.Value.get, tarsel.Value.get_index, tarsel.Value.pointer],
)
def test_help_is_the_generated_signature_only(function):
    lines = function.__doc__.strip().splitlines()
    assert len(lines) == 1 and "arg0:" in lines[0]


def mismatch(version: str) -> str:
    return (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


@pytest.mark.parametrize(
    ("version", "accepted"),
    [
        ("3.13.0 (main, Oct  7 2024, 05:02:14) [GCC 12.2.0]", True),
        ("3.13.12", True),
        ("3.13", True),
        ("3.13rc1", True),
        ("3.12.7 (main)", False),
        ("3.14.0", False),
        ("3.130.1", False),
        ("3.131", False),
        ("3.139", False),
        ("3.130", False),
        ("2.7.18", False),
        ("3.1", False),
        ("", False),
    ],
)
def test_version_check(version: str, accepted: bool):
    message = tarsel._version_mismatch(version)
    if accepted:
        assert message is None
    else:
        assert message == mismatch(version)


def test_import_refuses_another_interpreter_version(tmp_path: pathlib.Path):
    # The interpreter's version query is interposed with LD_PRELOAD in a child process.
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler")
    fake = "3.12.7 (main, Jan  1 2025, 00:00:00) [GCC 12.2.0]"
    source = tmp_path / "version.c"
    source.write_text(f'const char *Py_GetVersion(void) {{ return "{fake}"; }}\n')
    library = tmp_path / "version.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", library, source], check=True)
    child = (
        "import sys\nprint(sys.version)\ntry:\n    import tarsel\nexcept ImportError as e:\n    print(e)\n"
    )
    env = os.environ | {"LD_PRELOAD": str(library), "PYTHONPATH": str(pathlib.Path(tarsel.__file__).parent)}
    out = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, check=True)
    version, *result = out.stdout.splitlines()
    if version != fake:
        pytest.skip("this interpreter resolves its version query internally")
    assert result == [mismatch(fake)]
