"""The shared object exports the library's functions and the module's init, nothing else.

Installing the package into a fresh virtual environment is shown in test_typing.py."""

import subprocess

import tarsel

EXPECTED = {"PyInit_tarsel", "tarsel_doc_new", "tarsel_doc_new_ex", "tarsel_doc_free", "tarsel_parse"}


def exported_names(path: str) -> set[str]:
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True)
    return {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}


def test_module_exports_only_the_prefix_and_init():
    names = exported_names(tarsel.__file__)
    assert EXPECTED <= names
    assert {n for n in names if not n.startswith("tarsel_")} == {"PyInit_tarsel"}
