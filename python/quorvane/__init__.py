"""Quorvane in Python: the simulator flown in process (fly, Vehicle), the files of a run read back
(read_run, read_trajectory, read_summary, read_eng), its report, figures and map, dispersion
campaigns of many runs, targeting (target: the settings that reach given goals), and range
safety (iip: the impact-point trace)."""

from ._program import COLUMNS, VERSION as __version__

# Every name below is loaded on first use: the simulator in process comes from the compiled
# quorvane._core, so the commands that only read files neither wait for it nor depend on it.
_LAZY = {
    **dict.fromkeys(("Flight", "ParameterWarning", "Run", "SimulationError", "Vehicle", "fly",
                     "orbit"), ("simulator", None)),
    "target": ("targeting", None),
    "iip": ("safety", None),
    "read_run": ("run", None),
    "read_trajectory": ("trajectory", None),
    "read_summary": ("summary", "load"),
    "read_eng": ("eng", None),
}
__all__ = ["COLUMNS"] + sorted(_LAZY)


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module 'quorvane' has no attribute {name!r}")
    import importlib
    module, attribute = _LAZY[name]
    return getattr(importlib.import_module(f".{module}", __name__), attribute or name)


def __dir__():
    # What dir() and tab completion show: the lazy names as well as those loaded so far.
    return sorted(set(globals()) | set(__all__))
