"""Where the package finds the C library, and `pip install` of its folder."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quillrun

PACKAGE_FOLDER = Path(quillrun.__file__).resolve().parent.parent
PROBE = "import quillrun; quillrun.Client('probe').delete(); print(quillrun._library.library()._name)"


def run_python(code, cwd, **environment):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env.update(environment)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


def copy_package(to):
    shutil.copytree(PACKAGE_FOLDER / "quillrun", to / "quillrun",
                    ignore=shutil.ignore_patterns("__pycache__"))


def test_the_version_is_the_projects():
    assert quillrun.__version__ == os.environ.get("QUILLRUN_VERSION", quillrun.__version__)


@pytest.mark.skipif(os.name == "nt", reason="the library's Linux name")
def test_a_library_beside_the_package_comes_before_the_environment(tmp_path):
    copy_package(tmp_path)
    # Under the name the linker gives it, which a pip-installed package
    # that ships the library would use too.
    beside = tmp_path / "quillrun" / "libquillrun_c.so"
    shutil.copy(os.environ["QUILLRUN_C_LIBRARY"], beside)
    done = run_python(PROBE, tmp_path, QUILLRUN_C_LIBRARY=str(tmp_path / "nothing-here.so"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(beside)


def test_without_a_library_the_error_names_every_place_looked(tmp_path):
    copy_package(tmp_path)
    missing = tmp_path / "nothing-here.so"
    done = run_python(PROBE, tmp_path, QUILLRUN_C_LIBRARY=str(missing), LD_LIBRARY_PATH="")
    assert done.returncode != 0
    assert "the Quillrun C library was not found" in done.stderr
    assert str(missing) in done.stderr


def test_pip_installs_the_folder_offline_with_debians_tools(tmp_path):
    # A copy: pip builds in the folder it is given.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_FOLDER, source, ignore=shutil.ignore_patterns(
        "__pycache__", "tests", "build", "*.egg-info"))
    target = tmp_path / "site"
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-cache-dir", "--disable-pip-version-check", "--target", str(target), str(source)],
        capture_output=True, text=True, timeout=300)
    print(installed.stdout, installed.stderr)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert (target / "quillrun" / "__init__.py").exists()
    assert (target / "quillrun" / "py.typed").exists()  # the type hints are for checkers
    done = run_python(PROBE, tmp_path, PYTHONPATH=str(target))
    assert done.returncode == 0, done.stderr
