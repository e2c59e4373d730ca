"""The committed table of cached powers of ten is exactly what its generator writes."""

import subprocess
import sys
from pathlib import Path


def test_header_is_the_generator_output(root: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(root / "tools" / "gen_powers_ten.py"), "--check"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
