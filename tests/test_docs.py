"""README.md and docs/*.md against the program itself: every fenced example marked for it runs on
a copy of the bundled examples, and what the page shows (outputs, numbers in comments, usage
lines) is what the commands print.

A marker is an HTML comment on the line before the fence (invisible on the rendered page):

    <!-- test: run [in DIR] -->     an sh or python block: it runs (from the copy's root, or
                                    DIR in it), and each number that a comment of it shows is
                                    checked (below)
    <!-- test: output of COMMAND --> the block is what COMMAND (bash, from the copy's root)
                                    prints: its lines, in order (an abridged block leaves lines
                                    out; a line "..." stands for any), or for a json block each
                                    "key": number it shows
    <!-- test: usage of COMMAND -->  a synopsis: the same long options as COMMAND --help

A number shown is right when it is the value rounded or cut off at its last digit, so
"97330.4..." and "0.62" are right for 97330.47 and 0.6249 (and "26" is not for 27); wall times ("87 ms", "0.62 s at 3 jobs") are not compared.
"""

import ast
import contextlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import tokenize

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build")).resolve()
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
MARKER = re.compile(r"<!-- test: (run(?: in (?P<dir>\S+))?|output of (?P<output>.+?)|"
                    r"usage of (?P<usage>.+?)) -->$")
NUMBER = re.compile(r"(?<![\w.])[-+]?\d+(?:\.\d+)?(?![\w])")
# Wall times, which no two runs share.
VOLATILE = re.compile(r"\b\d+ ms\b|\b\d+(?:\.\d+)? s at \d+ jobs?\b|Processing time: \d+\[ms\]")
TIME_UNITS = {"s", "ms", "min", "minutes", "seconds"}


def examples():
    """(page, line of the fence, kind, argument, language, block text) of every marked block."""
    found = []
    for page in PAGES:
        lines = page.read_text().splitlines()
        for k, line in enumerate(lines):
            marker = MARKER.match(line.strip())
            if not marker:
                continue
            fence = lines[k + 1]
            assert fence.startswith("```"), f"{page.name}:{k + 1}: a marker must precede a fence"
            end = next(j for j in range(k + 2, len(lines)) if lines[j].startswith("```"))
            kind = marker.group(1).split(" ")[0]
            argument = marker.group("output") or marker.group("usage") or marker.group("dir")
            found.append((page, k + 2, kind, argument, fence[3:].strip(),
                          "\n".join(lines[k + 2:end])))
    return found


EXAMPLES = examples()


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """A copy of the bundled examples, both flown, beside the build (as build/); the build's
    commands on PATH by their bare names."""
    root = tmp_path_factory.mktemp("docs")
    shutil.copytree(ROOT / "examples", root / "examples",
                    ignore=shutil.ignore_patterns("output", "*_mc", "*_target"))
    (root / "build").symlink_to(BUILD)
    for example in ("launcher", "sounding"):
        flown = subprocess.run([str(BUILD / "quorvane")], cwd=root / "examples" / example,
                               capture_output=True, text=True, env=environment())
        assert flown.returncode == 0, flown.stderr
    return root


def environment():
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
    env["PATH"] = os.pathsep.join([str(BUILD), str(BUILD / "tools"), str(BUILD / "bin"),
                                   env.get("PATH", "")])
    env["PYTHONPATH"] = str(BUILD / "python")
    return env


def shell(command, cwd):
    done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", command], cwd=cwd,
                          capture_output=True, text=True, env=environment(), timeout=120)
    assert done.returncode == 0, f"{command}\n{done.stdout}{done.stderr}"
    return done.stdout + done.stderr


def numbers(text):
    return [float(n) for n in NUMBER.findall(text)]


def close(shown, value):
    """Whether the number `shown` (text) is `value` rounded or cut off at its last digit."""
    decimals = len(shown.split(".")[1]) if "." in shown else 0
    unit = 10.0 ** -decimals
    away_from_zero = (value - float(shown)) * (-1 if shown.startswith("-") else 1)
    return -unit / 2 * (1 + 1e-9) <= away_from_zero < unit * (1 - 1e-9)


def missing_numbers(shown_text, actual_text):
    """The numbers of shown_text that actual_text does not hold."""
    actual = numbers(actual_text)
    return [n for n in NUMBER.findall(shown_text) if not any(close(n, a) for a in actual)]


def check_lines(block, output):
    """Each line of the block, in order, is a line of the output (wall times aside)."""
    printed = [VOLATILE.sub("<time>", line).rstrip() for line in output.splitlines()]
    at = 0
    for line in block.splitlines():
        wanted = VOLATILE.sub("<time>", line).rstrip()
        if not wanted or wanted.strip() == "...":
            continue
        try:
            at = printed.index(wanted, at) + 1
        except ValueError:
            shape = NUMBER.sub("#", wanted)
            like = [p for p in printed if NUMBER.sub("#", p) == shape]
            pytest.fail(f"shown:   {line}\nprinted: {like[0] if like else '(no such line)'}")


def check_json(block, output):
    """Each "key": number of the block is the value of that key somewhere in the output."""
    values = {}

    def visit(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    values.setdefault(key, []).append(value)
                visit(value)
        elif isinstance(node, list):
            for item in node:
                visit(item)

    visit(json.loads(output))
    pairs = re.findall(r'"([^"]+)":\s*(' + NUMBER.pattern + ")", block)
    assert pairs, "a json block without numbers to compare"
    for key, shown in pairs:
        assert any(close(shown, v) for v in values.get(key, [])), \
            f'"{key}": {shown} shown; the output has {values.get(key)}'


def comment_claims(line):
    """(number, word after it) pairs of a shell comment, wall times left out."""
    return [(n, w) for n, w in re.findall(r"(?<![\w.])(\d[\d,]*(?:\.\d+)?) (\w+)", line)
            if w not in TIME_UNITS]


def run_sh(block, cwd):
    output = shell(block, cwd)
    for line in block.splitlines():
        if "#" in line:
            for number, word in comment_claims(line.split("#", 1)[1]):
                assert f"{number} {word}" in output, f"{line}: no '{number} {word}' in\n{output}"


def trailing_comments(source):
    """{line number: comment text} of the comments that end a line of code."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT and token.line[:token.start[1]].strip():
            comments[token.start[0]] = token.string[1:]
    return comments


# The names the python examples of each page define, for its later examples.
NAMESPACES = {}


def run_python(block, page):
    """Runs the block statement by statement; an expression or print() whose line ends in a
    comment with numbers or quoted texts must give them."""
    tree = ast.parse(block)
    comments = trailing_comments(block)
    namespace = NAMESPACES.setdefault(page, {"__name__": "__doc_example__"})
    for statement in tree.body:
        code = compile(ast.Module([statement], []), "<example>", "exec")
        comment = comments.get(statement.end_lineno, "")
        claims = NUMBER.findall(comment) + re.findall(r'"([^"]*)"', comment)
        if not (isinstance(statement, ast.Expr) and claims):
            exec(code, namespace)
            continue
        call = statement.value
        if isinstance(call, ast.Call) and getattr(call.func, "id", None) == "print":
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                exec(code, namespace)
            actual = printed.getvalue()
        else:
            actual = repr(eval(compile(ast.Expression(call), "<example>", "eval"), namespace))
        source = ast.get_source_segment(block, statement)
        missing = missing_numbers(comment, actual)
        missing += [t for t in re.findall(r'"([^"]*)"', comment) if t not in actual]
        assert not missing, f"{source}  # {comment}\ngives {actual}; not shown there: {missing}"


def options(text):
    return set(re.findall(r"(?<![\w-])--?[a-zA-Z][a-z-]*", text)) - {"-h", "--help", "--version"}


def check_usage(block, helped, command):
    """Each option of the command's help is shown by one of its names, and each option shown
    is one of the command's."""
    aliases = [options(line.split("  ")[1]) for line in helped.splitlines()
               if re.match(r"\s+-", line) and len(line.split("  ")) > 1]
    aliases = [names for names in aliases if names]
    synopsis = helped.split("\n\n")[0]  # the usage lines, which name every option as well
    aliases += [{name} for name in options(synopsis) if name not in set().union(*aliases)]
    shown = options(block)
    unknown = shown - set().union(*aliases)
    missing = [sorted(names) for names in aliases if not names & shown]
    assert not unknown and not missing, \
        f"{command}: shown but not an option {sorted(unknown)}; options not shown {missing}"


@pytest.mark.parametrize("page, line, kind, argument, language, block", EXAMPLES,
                         ids=[f"{e[0].name}:{e[1]}" for e in EXAMPLES])
def test_example(page, line, kind, argument, language, block, scratch, monkeypatch):
    if kind == "run" and language == "python":
        monkeypatch.chdir(scratch / (argument or ""))
        monkeypatch.syspath_prepend(str(BUILD / "python"))
        run_python(block, page)
    elif kind == "run":
        assert language == "sh", f"{page.name}:{line}: an sh or python block runs"
        run_sh(block, scratch / (argument or ""))
    elif kind == "output":
        output = shell(argument, scratch)
        (check_json if language == "json" else check_lines)(block, output)
    else:
        check_usage(block, shell(f"{argument} --help", scratch), argument)


def test_every_page_has_examples_under_test():
    marked = {page.name for page, *_ in EXAMPLES}
    for page in ("README.md", "python.md", "summary.md", "targeting.md", "tools.md",
                 "parameters.md"):
        assert page in marked, page


def test_usage_lines_of_the_simulator_are_its_own():
    """Every `quorvane [...]` or `usage: quorvane ...` that a page quotes begins its usage."""
    usage = subprocess.run([str(BUILD / "quorvane"), "--help"], capture_output=True,
                           text=True).stdout.splitlines()[0][len("usage: "):]
    for page in PAGES:
        for quoted in re.findall(r"`(?:usage: )?(quorvane \[[^`]*)`", page.read_text()):
            shown = quoted.replace("\\|", "|")
            assert usage.startswith(shown), f"{page.name}: `{quoted}`; the usage is `{usage}`"


# Runs of targeting problems and the flights a page says they take, as "PROBLEM ... (N flights)"
# in a sentence or a table row naming the problem with its flights in a "Flights" column.
@pytest.fixture(scope="module")
def flights_of(scratch):
    import sys
    sys.path.insert(0, str(BUILD / "python"))
    import quorvane
    flown = {}

    def flights(problem):
        if problem not in flown:
            flown[problem] = quorvane.target(str(scratch / problem)).flights
        return flown[problem]
    return flights


def test_targeting_flight_counts(flights_of):
    claims = []
    for page in PAGES:
        text = page.read_text()
        for sentence in re.split(r"(?<=[.;])\s", text):
            for problem, count in re.findall(
                    r"`(examples/\w+/\w+\.json)`[^`]*?\((\d+) flights\)", sentence):
                claims.append((page.name, problem, int(count)))
        header = None
        for row in text.splitlines():
            cells = [c.strip() for c in row.strip().strip("|").split("|")]
            if "Flights" in cells:
                header = cells.index("Flights")
            elif header is not None and row.startswith("|") and cells[0].startswith("`examples"):
                if cells[header].isdigit():
                    claims.append((page.name, cells[0].strip("`"), int(cells[header])))
            elif not row.startswith("|"):
                header = None
    assert len(claims) >= 4
    for page, problem, count in claims:
        assert flights_of(problem) == count, f"{page}: {problem} ({count} flights)"


def test_a_drifted_page_fails():
    """The comparisons catch a last digit, a missing line and a wrong JSON value."""
    printed = "max altitude 300302 m\n  apogee   251.100  109.953\n  impact   441.185    0.000\n"
    check_lines("max altitude 300302 m\n...\n  impact   441.185    0.000", printed)
    for drifted in ("max altitude 300303 m", "  apogee   251.100  109.954",
                    "  impact   441.185    0.000\n  apogee   251.100  109.953"):
        with pytest.raises(pytest.fail.Exception):
            check_lines(drifted, printed)
    summary = '{"flights": [{"end": {"orbit": {"eccentricity": 0.0024266}}}]}'
    check_json('{"eccentricity": 0.0024, ...}', summary)
    with pytest.raises(AssertionError):
        check_json('{"eccentricity": 0.0026, ...}', summary)
    assert missing_numbers("97330.4... and 0.62", "97330.41 0.6249") == []
    assert missing_numbers("26 flights", "27 flights") == ["26"]
