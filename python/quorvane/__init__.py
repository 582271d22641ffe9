"""Quorvane in Python: the simulator flown in process (fly, Vehicle), the files of a run read
back, its figures and map, and dispersion campaigns of many runs."""

from .simulator import COLUMNS, Flight, Run, SimulationError, Vehicle, fly, orbit  # noqa: F401
