"""Quorvane in Python: the simulator flown in process (fly, Vehicle), the files of a run read
back, its figures and map, dispersion campaigns of many runs, and targeting (the settings that
reach given goals)."""

from .simulator import COLUMNS, Flight, Run, SimulationError, Vehicle, fly, orbit  # noqa: F401
from .targeting import target  # noqa: F401,E402
