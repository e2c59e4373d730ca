"""A typed use of the module: `mypy --strict` must accept it, and it must run."""

import sys

import tarsel

Scalar = None | bool | float | str


def scalar(value: tarsel.Value) -> Scalar:
    kind = value.type
    if kind == tarsel.Type.BOOL:
        return value.get_bool()
    if kind == tarsel.NUMBER:
        number = value.get_num()
        return value.get_int() if number.is_integer() else number
    if kind == tarsel.STRING:
        return value.get_str()
    return None


def leaves(value: tarsel.Value, path: str = "") -> dict[str, Scalar]:
    """Every scalar below `value`, by JSON Pointer."""
    if value.type == tarsel.OBJECT:
        found: dict[str, Scalar] = {}
        for key, member in value.items():
            escaped = key.replace("~", "~0").replace("/", "~1")
            found.update(leaves(member, f"{path}/{escaped}"))
        return found
    if value.type == tarsel.ARRAY:
        found = {}
        for i, element in enumerate(value.values()):
            found.update(leaves(element, f"{path}/{i}"))
        return found
    return {path: scalar(value)}


def main() -> int:
    doc = tarsel.parse(b'{"name": "tarsel", "tags": ["json", 3, 2.5, true, null], "a/b": {"~": 1}}')
    if not doc.is_valid:
        print(f"{doc.error} at byte {doc.error_offset}", file=sys.stderr)
        return 1
    root = doc.root
    found = leaves(root)
    for pointer, expected in found.items():
        assert scalar(root.pointer(pointer)) == expected
    assert found["/tags/1"] == 3 and found["/a~1b/~0"] == 1
    assert "name" in root and len(root["tags"]) == 5
    assert [scalar(v) for v in root["tags"].values()] == ["json", 3, 2.5, True, None]
    assert int(tarsel.Type.OBJECT) == 5 and tarsel.Type(3) == tarsel.STRING
    # Uses that only the stub's exact types allow: a float method, a str-typed
    # key, an int index, and an int offset slicing bytes.
    assert root["tags"][2].get_num().hex() == (2.5).hex()
    first: str = root.keys()[0]
    assert first == "name" and root["tags"][1].get_int() == 3
    broken = tarsel.parse(b"[1,")
    assert not broken.is_valid and isinstance(broken.error, str)
    assert b"[1,"[: broken.error_offset] == b"[1,"
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
