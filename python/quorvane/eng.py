"""A solid motor's thrust curve in the RASP .eng format, turned into a thrust table of the
simulator and the stage keys that go with it (quorvane-import-eng).

A .eng file holds comment lines (starting with ";"), then for each motor a header line

    name diameter[mm] length[mm] delays propellant_mass[kg] total_mass[kg] manufacturer

and its thrust curve, one "time[s] thrust[N]" point a line. The curve starts at 0 thrust at time
0 (a first point later than 0 has that point before it) and ends at 0 thrust: the burn time is
the time of its last point.

The table (docs/parameters.md, 6.1) holds the curve as vacuum thrust with an exhaust pressure of
0; the keys give the motor's total mass as the stage's initial mass and the constant vacuum Isp
with which the curve burns exactly the propellant mass (total impulse / (propellant mass g0)).
The nozzle's exit area is 0, so that the thrust flown is the curve, which was measured at sea
level, at every altitude.
"""

import math
import pathlib
from dataclasses import dataclass, field

from . import files
from .errors import CommandError

G0 = 9.80665  # [m/s2], the simulator's g0 of Isp and mass flow
TABLE_HEADER = "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]"


class EngError(CommandError):
    """A .eng file that cannot be read or whose curve cannot be flown; the text names it."""


@dataclass
class Motor:
    name: str
    diameter_mm: float
    length_mm: float
    delays: str
    propellant_mass: float  # [kg]
    total_mass: float  # [kg]
    manufacturer: str
    points: list = field(default_factory=list)  # (time [s], thrust [N]) as in the file

    def curve(self):
        """The thrust curve from time 0: the file's points, after (0, 0) when they start later."""
        return ([(0.0, 0.0)] if self.points[0][0] > 0 else []) + self.points

    def total_impulse(self):
        """[N s] of the curve with straight lines between its points, as the simulator flies it."""
        curve = self.curve()
        return sum((t1 - t0) * (f0 + f1) / 2 for (t0, f0), (t1, f1) in zip(curve, curve[1:]))

    def burn_time(self):
        return self.points[-1][0]

    def isp(self):
        """[s] with which the curve burns the propellant mass."""
        return self.total_impulse() / (self.propellant_mass * G0)


def _number(text, where, what):
    try:
        value = float(text)
    except ValueError:
        raise EngError(f"{where}: {what} {text!r} is not a number") from None
    if not math.isfinite(value):
        raise EngError(f"{where}: {what} {text!r} is not a finite number")
    return value


def _header(fields, where):
    if len(fields) < 7:
        raise EngError(f"{where}: a motor's header needs 7 fields (name, diameter [mm], length "
                       f"[mm], delays, propellant mass [kg], total mass [kg], manufacturer), "
                       f"not {len(fields)}")
    motor = Motor(fields[0], _number(fields[1], where, "the diameter"),
                  _number(fields[2], where, "the length"), fields[3],
                  _number(fields[4], where, "the propellant mass"),
                  _number(fields[5], where, "the total mass"), " ".join(fields[6:]))
    if not motor.propellant_mass > 0:
        raise EngError(f"{where}: the propellant mass must be positive")
    if not motor.total_mass >= motor.propellant_mass:
        raise EngError(f"{where}: the total mass must not be below the propellant mass")
    return motor


def _check_curve(motor, where):
    if not motor.points:
        raise EngError(f"{where}: motor {motor.name} has no thrust curve")
    last_time, last_thrust = motor.points[-1]
    if last_thrust != 0:
        raise EngError(f"{where}: the thrust curve of motor {motor.name} ends at {last_thrust:g} N "
                       f"({last_time:g} s), not at 0: flown as a table it would never burn out")


def read_eng(path):
    """The motors of a .eng file, in file order."""
    path = pathlib.Path(path)
    try:
        lines = files.read_text(path, errors="replace").splitlines()
    except OSError as error:
        raise EngError(f"{path}: cannot read: {error.strerror}") from None
    motors = []
    last_line = 0  # of the motor read last: its header or its last point
    for number, line in enumerate(lines, start=1):
        fields = line.split(";", 1)[0].split()
        if not fields:
            continue
        where = f"{path}: line {number}"
        if motors and len(fields) == 2 and _is_number(fields[0]):
            time = _number(fields[0], where, "the time")
            thrust = _number(fields[1], where, "the thrust")
            points = motors[-1].points
            if time < 0 or (points and time <= points[-1][0]):
                raise EngError(f"{where}: the times must increase from 0 ({time:g} s)")
            if thrust < 0:
                raise EngError(f"{where}: the thrust must not be negative ({thrust:g} N)")
            points.append((time, thrust))
        else:
            if motors:
                _check_curve(motors[-1], f"{path}: line {last_line}")
            motors.append(_header(fields, where))
        last_line = number
    if not motors:
        raise EngError(f"{path}: no motor in it")
    _check_curve(motors[-1], f"{path}: line {last_line}")
    return motors


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def thrust_table(motor):
    """The thrust table's text: the curve as vacuum thrust, exhaust pressure 0."""
    rows = [f"{t!r},{f!r},0" for t, f in motor.curve()]
    return "\n".join([TABLE_HEADER] + rows) + "\n"


def keys(motor, table_name):
    """The motor (what the file states and what follows from it) and the stage keys that fly
    it, as one JSON document."""
    return {
        "motor": {
            "name": motor.name, "manufacturer": motor.manufacturer,
            "diameter[mm]": motor.diameter_mm, "length[mm]": motor.length_mm,
            "delays": motor.delays, "propellant mass[kg]": motor.propellant_mass,
            "total mass[kg]": motor.total_mass, "burn time[s]": motor.burn_time(),
            "total impulse[N s]": motor.total_impulse(),
        },
        "stage": {
            "mass initial[kg]": motor.total_mass,
            "thrust": {
                "Isp vac file exist?(bool)": False,
                "Isp vac file name(str)": "",
                "Isp coefficient[-]": 1.0,
                "const Isp vac[s]": motor.isp(),
                "thrust vac file exist?(bool)": True,
                "thrust vac file name(str)": table_name,
                "thrust coefficient[-]": 1.0,
                "const thrust vac[N]": motor.total_impulse() / motor.burn_time(),
                "burn start time(time of each stage)[s]": 0.0,
                "burn end time(time of each stage)[s]": motor.burn_time(),
                "throat diameter[m]": 0.0,
                "nozzle expansion ratio[-]": 1.0,
                "nozzle exhaust pressure[Pa]": 0.0,
            },
        },
    }
