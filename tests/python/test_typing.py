"""The type stub: it matches the built module, a typed program checks against it, and it is installed."""

import os
import pathlib
import shutil
import subprocess
import sys
import venv

import tarsel

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE / "typed_example.py"


def run(
    args: list[str | os.PathLike[str]], cwd: pathlib.Path, **env: str
) -> subprocess.CompletedProcess[str]:
    merged = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")} | env
    return subprocess.run(args, cwd=cwd, env=merged, capture_output=True, text=True)


def module_dir() -> str:
    return str(pathlib.Path(tarsel.__file__).parent)


def test_stub_matches_the_built_module(root: pathlib.Path, tmp_path: pathlib.Path):
    allowlist = HERE / "stubtest-allowlist.txt"
    out = run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", allowlist, "tarsel"],
        tmp_path,
        PYTHONPATH=module_dir(),
        MYPYPATH=str(root / "python"),
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_typed_example_checks_strictly_and_runs(root: pathlib.Path, tmp_path: pathlib.Path):
    out = run([sys.executable, "-m", "mypy", "--strict", EXAMPLE], tmp_path, MYPYPATH=str(root / "python"))
    assert out.returncode == 0, out.stdout + out.stderr
    out = run([sys.executable, EXAMPLE], tmp_path, PYTHONPATH=module_dir())
    assert out.returncode == 0, out.stdout + out.stderr


def test_installed_module_carries_its_stub(root: pathlib.Path, tmp_path: pathlib.Path):
    src = tmp_path / "src"
    ignore = shutil.ignore_patterns("build*", ".venv", ".git", "__pycache__", "*_cache")
    shutil.copytree(root, src, ignore=ignore)
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    py = env_dir / "bin" / "python"
    # An unoptimised build: only the installed layout matters here.
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-C", "cmake.build-type=Debug"]
    out = run([*pip, src], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr

    out = run([py, "-c", "import tarsel; print(tarsel.__file__)"], tmp_path)
    assert out.returncode == 0, out.stderr
    site = pathlib.Path(out.stdout.strip()).parent
    assert (site / "tarsel.pyi").read_text() == (root / "python" / "tarsel.pyi").read_text()
    # mypy finds the installed stub on its own, with no path given.
    out = run([sys.executable, "-m", "mypy", "--strict", "--python-executable", py, EXAMPLE], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    out = run([py, EXAMPLE], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
