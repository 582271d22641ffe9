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
            "quorvane-report", "quorvane-safety", "quorvane-import-eng",
            "quorvane-import-atmosphere", "quorvane-mc", "quorvane-target", "quorvane-python")
README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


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
    installed = sorted(p.name for p in (prefix / "bin").iterdir())
    assert installed == sorted(COMMANDS)
    # The README's list of the installed commands names each of them.
    listing = next(p for p in README.read_text().split("\n\n") if "`PREFIX/bin` then holds" in p)
    assert [c for c in COMMANDS if f"`{c}`" not in listing] == []
    for command in COMMANDS:
        version = run(prefix, command, "--version")
        assert (version.returncode, version.stderr) == (0, ""), command
        assert version.stdout.startswith(f"{command} 0."), version.stdout
        helped = run(prefix, command, "--help")
        assert helped.returncode == 0 and "usage: " in helped.stdout, command


@pytest.mark.skipif(not BINDING, reason="the simulator cannot load into a sanitizer build")
def test_python_finds_the_package_without_pythonpath(prefix, tmp_path):
    """quorvane-python runs scripts with the installed package; the directory it prints goes
    into a .pth file of another interpreter's site directory."""
    script = tmp_path / "fly.py"
    script.write_text("import quorvane\n"
                      "run = quorvane.fly('param_sample.json')\n"
                      "print(run.status, run.max_altitude, quorvane.__file__)\n")
    sounding = prefix / "share" / "doc" / "quorvane" / "examples" / "sounding"
    flown = run(prefix, "quorvane-python", str(script), cwd=sounding)
    assert flown.returncode == 0, flown.stderr
    status, altitude, module = flown.stdout.split()
    assert (status, altitude) == ("ok", "97330") and module.startswith(str(prefix))

    where = run(prefix, "quorvane-python", "--path")
    assert where.returncode == 0 and where.stdout.startswith(str(prefix)), where.stderr
    site = tmp_path / "site"
    site.mkdir()
    (site / "quorvane.pth").write_text(where.stdout)
    found = run(prefix, "/usr/bin/python3", "-c",
                "import site, sys; site.addsitedir(sys.argv[1]); import quorvane; "
                "print(quorvane.__file__)", str(site))
    assert found.returncode == 0 and found.stdout.startswith(str(prefix)), found.stderr


def test_the_package_shows_its_names():
    """dir() and tab completion (which calls dir()) see the names loaded on first use."""
    shown = run(BUILD, "/usr/bin/python3", "-c",
                "import sys; sys.path.insert(0, sys.argv[1]); import quorvane, rlcompleter; "
                "complete = rlcompleter.Completer({'quorvane': quorvane}).complete; "
                "print(*dir(quorvane)); print(*(complete('quorvane.read_', k) for k in range(4)))",
                str(BUILD / "python"))
    assert shown.returncode == 0, shown.stderr
    names, completions = shown.stdout.splitlines()
    for name in ("fly", "Vehicle", "target", "read_run", "read_trajectory", "read_summary",
                 "read_eng", "COLUMNS"):
        assert name in names.split()
    assert completions.split() == ["quorvane.read_eng(", "quorvane.read_run(",
                                   "quorvane.read_summary(", "quorvane.read_trajectory("]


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
