"""Quorvane in Python: the simulator flown in process (fly, Vehicle), the files of a run read back,
its report, figures and map, dispersion campaigns of many runs, targeting (target: the
settings that reach given goals), and range safety (iip: the impact-point trace)."""

from ._program import COLUMNS, VERSION as __version__

# The simulator in process comes from the compiled quorvane._core, loaded on first use: the
# commands that only read files neither wait for it nor depend on it.
_SIMULATOR = ("Flight", "ParameterWarning", "Run", "SimulationError", "Vehicle", "fly", "orbit")
__all__ = ["COLUMNS"] + list(_SIMULATOR) + ["iip", "target"]


def __getattr__(name):
    if name in _SIMULATOR:
        from . import simulator
        return getattr(simulator, name)
    if name == "iip":
        from .safety import iip
        return iip
    if name == "target":
        from .targeting import target
        return target
    raise AttributeError(f"module 'quorvane' has no attribute {name!r}")
