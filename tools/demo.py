"""Prints the version of the Python module and of the interpreter it runs on."""

import sys

import tarsel


def main() -> int:
    print(f"tarsel {tarsel.__version__} on Python {sys.version.split()[0]}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
