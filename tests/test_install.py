"""`cmake --install` of this build into a temporary prefix: every command runs by its bare name
from PATH, with the package found where it was installed (the build tree out of sight), also
after the installation has been moved; the documentation and the examples are there."""

import os
import pathlib
import shutil
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("QUORVANE_BUILD", "build"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# The in-process simulator cannot load into Python when it is built with the sanitizers.
BINDING = os.environ.get("QUORVANE_SANITIZE", "OFF").upper() not in ("ON", "1", "TRUE", "YES")
COMMANDS = ("quorvane", "quorvane-tables", "quorvane-orbit", "quorvane-plot", "quorvane-kml",
            "quorvane-report", "quorvane-import-eng")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The installation, moved after installing to a place it was not installed to."""
    root = tmp_path_factory.mktemp("install")
    installed = subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(root / "first")],
                               capture_output=True, text=True)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    (root / "first").rename(root / "moved")
    return root / "moved"


def environment(prefix):
    """PATH with the installation's bin first and nothing of the build tree; no PYTHONPATH."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "QUORVANE"))}
    env["PATH"] = f"{prefix / 'bin'}:/usr/bin:/bin"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run(prefix, *command, cwd=None):
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd,
                          env=environment(prefix))


def test_every_command_answers_by_its_bare_name(prefix):
    for command in COMMANDS:
        version = run(prefix, command, "--version")
        assert (version.returncode, version.stderr) == (0, ""), command
        assert version.stdout.startswith(f"{command} 0."), version.stdout
        helped = run(prefix, command, "--help")
        assert helped.returncode == 0 and "usage: " in helped.stdout, command
    assert run(prefix, "quorvane-mc", "--help").returncode == 0


def test_a_copied_example_flies_and_the_tools_read_it(prefix, tmp_path):
    docs = prefix / "share" / "doc" / "quorvane"
    for page in ("README.md", "docs/parameters.md", "docs/tools.md"):
        assert (docs / page).is_file(), page
    work = tmp_path / "sounding"
    shutil.copytree(docs / "examples" / "sounding", work)
    flown = run(prefix, "quorvane", cwd=work)
    assert flown.returncode == 0, flown.stdout + flown.stderr
    assert "Simulation Success!" in flown.stdout
    report = run(prefix, "quorvane-report", cwd=work)
    assert report.returncode == 0, report.stderr
    assert report.stdout.startswith("sounding: param_sample.json, quorvane ")
    orbit = run(prefix, "quorvane-orbit", "--format", "csv", "output/sounding_dynamics_1.csv",
                cwd=work)
    assert orbit.returncode == 0 and orbit.stdout.count("\n") == 2, orbit.stderr
    plotted = run(prefix, "quorvane-plot", ".", cwd=work)
    assert plotted.returncode == 0, plotted.stderr
    assert (work / "output" / "sounding_ground_track.png").is_file()
    if BINDING:
        flown_in_python = run(prefix, "/usr/bin/python3", "-c",
                              "import sys; sys.path.insert(0, sys.argv[1]); import quorvane; "
                              "print(quorvane.fly('param_sample.json').status, quorvane.__file__)",
                              str(next((prefix / "lib").glob("python3*/dist-packages"))),
                              cwd=work)
        assert flown_in_python.returncode == 0, flown_in_python.stderr
        status, module = flown_in_python.stdout.split()
        assert status == "ok" and module.startswith(str(prefix))
