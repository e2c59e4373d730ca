"""The shared object's exports, and installing the package into a fresh venv."""

import os
import pathlib
import shutil
import subprocess
import sys
import venv

import tarsel

EXPECTED = {"PyInit_tarsel", "tarsel_doc_new", "tarsel_doc_new_ex", "tarsel_doc_free", "tarsel_parse"}


def exported_names(path: str) -> set[str]:
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True)
    return {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}


def test_module_exports_only_the_prefix_and_init():
    names = exported_names(tarsel.__file__)
    assert EXPECTED <= names
    assert {n for n in names if not n.startswith("tarsel_")} == {"PyInit_tarsel"}


def test_pip_install_into_fresh_venv(root: pathlib.Path, tmp_path: pathlib.Path):
    src = tmp_path / "src"
    ignore = shutil.ignore_patterns("build*", ".venv", ".git", "__pycache__", "*_cache")
    shutil.copytree(root, src, ignore=ignore)
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    py = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run(
        [py, "-m", "pip", "install", "-q", "--disable-pip-version-check", str(src)],
        check=True,
        env=env,
        cwd=tmp_path,
    )
    check = "import tarsel, pathlib; print(pathlib.Path(tarsel.__file__).parent)"
    out = subprocess.run([py, "-c", check], check=True, capture_output=True, text=True, env=env, cwd=tmp_path)
    site = pathlib.Path(out.stdout.strip())
    assert site.name == "site-packages"
    assert sys.version_info[:2] == (3, 13)
