"""The committed tables of powers of ten are exactly what their generators write."""

import subprocess
import sys
from pathlib import Path


def test_writer_powers_are_the_generator_output(root: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(root / "tools" / "gen_powers_ten.py"), "--check"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


def test_conversion_powers_are_the_generator_output(root: Path) -> None:
    # Every row is recomputed with exact integer arithmetic: a row one unit off
    # rounds a few inputs wrongly and is seen by no other test.
    result = subprocess.run(
        [sys.executable, str(root / "tools" / "gen_eisel_lemire.py"), "-"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert result.stdout == (root / "include" / "tarsel_eisel_lemire.h").read_text()
