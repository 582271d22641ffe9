"""The package's layers, drawn from its own imports (docs/architecture.md): every import runs
down the LAYERS or within one, no module imports itself round a circle, and no name with a
leading underscore is taken from another module."""

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "python" / "quorvane"

# Bottom to top: each module of the package in one layer; a module imports from its own layer
# and those before it. _program and _core are the simulator's facts and binding, built with it.
LAYERS = {
    "files": """_program _core errors texts files values tables trajectory summary run
                mc.folder mc.outcome""",
    "earth": "earth earth.geo earth.coast earth.zones",
    "models": "atmosphere atmosphere.profile atmosphere.readers eng simulator",
    "analyses": """mc mc.sampling mc.campaign mc.stats mc.precision mc.requirement mc.stopping
                   mc.progress mc.runner mc.flyer mc.cluster mc.results mc.sensitivities
                   safety safety.trace safety.population safety.casualty safety.probability
                   targeting targeting.problem targeting.outputs targeting.flights
                   targeting.optimise targeting.solver""",
    "figures": "plot kml mc.shapes mc.figures mc.tornado safety.figures",
    "pages": "page page.html page.run page.campaign report mc.footprint",
    "commands": """quorvane command shell commands commands.plot commands.kml commands.report
                   commands.import_eng mc.cli safety.cli targeting.cli atmosphere.cli""",
}


def layer_of(layers):
    """{module: its layer's rank}, module names without the package's ("quorvane" for itself)."""
    return {module: rank for rank, names in enumerate(layers.values())
            for module in names.split()}


def source_modules(root):
    """{module name: its file} of a package folder."""
    result = {}
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root).with_suffix("").parts
        parts = parts[:-1] if parts[-1] == "__init__" else parts
        result[".".join(parts) or root.name] = path
    return result


def imports(root, name, path, known):
    """[(module imported, names taken from it, line)] of one module of the package, and the
    package __init__ each import runs on its way (not the module's own)."""
    package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
    if name == root.name:
        package = []
    own = {".".join(name.split(".")[:k]) for k in range(1, len(name.split(".")))}
    found = []

    def add(target, names, line):
        parts = target.split(".")
        for k in range(1, len(parts)):
            parent = ".".join(parts[:k])
            if parent in known and parent not in own and parent != name:
                found.append((parent, (), line))
        found.append((target or root.name, names, line))

    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[:len(package) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            elif node.module == root.name or (node.module or "").startswith(root.name + "."):
                target = node.module[len(root.name) + 1:]
            else:
                continue
            submodules = [a.name for a in node.names if f"{target}.{a.name}".lstrip(".") in known]
            for submodule in submodules:
                add(f"{target}.{submodule}".lstrip("."), (), node.lineno)
            rest = tuple(a.name for a in node.names if a.name not in submodules)
            if rest or not submodules:
                add(target, rest, node.lineno)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith(root.name + "."):
                    add(alias.name[len(root.name) + 1:], (), node.lineno)
    return found


def private_attributes(path, module_names):
    """[(line, text)] where a module reaches a leading-underscore name of a package module it
    imported (geo._helper)."""
    tree = ast.parse(path.read_text(), str(path))
    bound = {(a.asname or a.name) for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)
             for a in node.names if a.name in module_names}
    return [(node.lineno, f"{node.value.id}.{node.attr}") for node in ast.walk(tree)
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
            and node.value.id in bound and node.attr.startswith("_")
            and not node.attr.startswith("__")]


def faults(root, layers):
    """Every breach of the layers in a package folder, one line each."""
    rank = layer_of(layers)
    names = list(layers)
    modules = source_modules(root)
    known = set(modules) | {m for m in rank if m.startswith("_")}
    result = [f"{m}: in no layer" for m in modules if m not in rank]
    graph = {}
    module_names = {m.split(".")[-1] for m in known}
    for module, path in modules.items():
        where = path.relative_to(root.parent)
        for target, taken, line in imports(root, module, path, known):
            if target not in rank or module not in rank:
                continue
            graph.setdefault(module, set()).add(target)
            if rank[target] > rank[module]:
                result.append(f"{where}:{line}: {module} ({names[rank[module]]}) imports "
                              f"{target} ({names[rank[target]]}), a layer above")
            for name in taken:
                if name.startswith("_") and not name.startswith("__"):
                    result.append(f"{where}:{line}: {module} takes {target}.{name}, private")
        result += [f"{where}:{line}: {text}, private to its module"
                   for line, text in private_attributes(path, module_names)]
    result += [f"import circle: {' -> '.join(c)}" for c in circles(graph)]
    return result


def circles(graph):
    """The circles a depth-first walk of the graph meets, each as the modules from one back to
    itself (none when the graph has no circle)."""
    found, done = [], set()

    def walk(node, path):
        for target in sorted(graph.get(node, ())):
            if target in path:
                found.append(path[path.index(target):] + [target])
                return True
            if target not in done and walk(target, path + [target]):
                return True
        done.add(node)
        return False

    for start in sorted(graph):
        if start not in done:
            walk(start, [start])
    return found


def test_every_import_of_the_package_runs_down_its_layers():
    assert faults(PACKAGE, LAYERS) == []


def write_package(root, sources):
    for name, text in sources.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def package(tmp_path):
    root = tmp_path / "pkg"
    write_package(root, {"__init__.py": "", "low.py": "X = 1\n_Y = 2\n",
                         "job/__init__.py": "", "job/figure.py": "from ..low import X\n",
                         "job/cli.py": "from . import figure\n"})
    return root


LAYERS_OF_PACKAGE = {"low": "pkg low", "figures": "job job.figure", "commands": "job.cli"}


def test_a_well_layered_package_has_no_fault(package):
    assert faults(package, LAYERS_OF_PACKAGE) == []


@pytest.mark.parametrize("change, fault", [
    ({"low.py": "from .job import cli\n"}, "pkg/low.py:1: low (low) imports job.cli (commands)"),
    ({"low.py": "from .job.figure import X\n"}, "low (low) imports job (figures), a layer above"),
    ({"job/figure.py": "from . import cli\n"}, "import circle: job.cli -> job.figure -> job.cli"),
    ({"job/figure.py": "from ..low import _Y\n"}, "job.figure takes low._Y, private"),
    ({"job/figure.py": "from .. import low\nZ = low._Y\n"}, "low._Y, private to its module"),
    ({"job/new.py": ""}, "job.new: in no layer"),
])
def test_a_breach_is_named(package, change, fault):
    write_package(package, change)
    found = faults(package, LAYERS_OF_PACKAGE)
    assert any(fault in line for line in found), found
