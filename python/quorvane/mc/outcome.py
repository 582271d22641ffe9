"""What a campaign records of one case: the values it flew with and what its run's summary states
of every flight (impact point, apogee, maximum dynamic pressure, burnout, and the landing speed
of one under parachutes) and of the last stage's orbit. Taken from the summary alone, so it does
not matter how the case was flown."""

from dataclasses import dataclass, field

from .. import summary as summaries

# Per flight: (column suffix, event name or "impact", summary field, the flights that have it:
# "all", "stages" (a dumping product never burns) or "recovered" (with parachutes)), in column
# order.
FLIGHT_VALUES = (
    ("impact lat[deg]", "impact", "latitude_deg", "all"),
    ("impact lon[deg]", "impact", "longitude_deg", "all"),
    ("impact time[s]", "impact", "time_s", "all"),
    ("apogee time[s]", "apogee", "time_s", "all"),
    ("apogee altitude[m]", "apogee", "altitude_m", "all"),
    ("max-Q time[s]", "max dynamic pressure", "time_s", "all"),
    ("max-Q[Pa]", "max dynamic pressure", "dynamic_pressure_Pa", "all"),
    ("burnout time[s]", "burnout", "time_s", "stages"),
    ("burnout altitude[m]", "burnout", "altitude_m", "stages"),
    ("burnout speed[m/s]", "burnout", "speed_inertial_m_s", "stages"),
    ("landing speed[m/s]", "impact", "speed_ground_m_s", "recovered"),
    ("landing descent rate[m/s]", "impact", "descent_rate_m_s", "recovered"),
)
# The last stage's orbit: (column name, summary field).
ORBIT_ELEMENTS = (
    ("semi-major axis[km]", "semi_major_axis_km"),
    ("eccentricity[-]", "eccentricity"),
    ("inclination[deg]", "inclination_deg"),
    ("raan[deg]", "raan_deg"),
    ("argument of perigee[deg]", "argument_of_perigee_deg"),
    ("perigee altitude[km]", "perigee_altitude_km"),
    ("apogee altitude[km]", "apogee_altitude_km"),
)


def flight_columns(flight):
    """The column suffixes recorded for a campaign flight."""
    has = {"all": True, "stages": not flight.dump, "recovered": flight.recovered}
    return [name for name, _, _, which in FLIGHT_VALUES if has[which]]


@dataclass
class CaseResult:
    index: int  # None for the undispersed base run
    values: list  # sampled values, in dispersion order
    status: int  # exit status; minus the signal number when killed
    message: str  # why the case failed, or a note of a successful one; "" otherwise
    flights: list = None  # per campaign flight: {column suffix: number or None}, None if failed
    max_altitude: float = None  # [m] as printed
    max_downrange: float = None  # [m] as printed
    orbit: dict = None  # the last stage's orbit {column name: number or None}, or None
    processing_ms: float = None  # the simulator's own processing time
    kept: list = field(default_factory=list)  # (file name, bytes) of a kept case

    @property
    def ok(self):
        return self.status == 0

    def impact(self, k):
        """(latitude, longitude) [deg] of campaign flight k's impact, or None."""
        values = self.flights[k] if self.flights else None
        if not values or values["impact lat[deg]"] is None or values["impact lon[deg]"] is None:
            return None
        return values["impact lat[deg]"], values["impact lon[deg]"]


def failed(index, values, status, message, processing_ms=None):
    return CaseResult(index, values, status, message, processing_ms=processing_ms)


def from_summary(summary, index, values, campaign_flights, last_stage):
    """The result of a case from its run's checked summary. A run whose summary states an
    error is a failed case with that error, whatever its exit status said."""
    processing = summary["processing_time_ms"]
    if summary["status"] != "ok":
        # The error as the program prints it: a few of its errors carry the prefix already.
        error = summary["error"]
        message = error if error.startswith("ERROR") else f"ERROR: {error}"
        return failed(index, values, 1, message, processing)
    flown = {(f["stage"], f["kind"] == "dumping product"): f for f in summary["flights"]}
    result = CaseResult(index, values, 0, "", [], summary["max_altitude_m"],
                        summary["max_downrange_m"], processing_ms=processing)
    missing = []
    for flight in campaign_flights:
        record = flown.get((flight.stage, flight.dump))
        if record is None:
            missing.append(f"{flight.label} not flown")
        result.flights.append(_flight_values(record, flight))
        if flight == last_stage and record is not None:
            orbit = summaries.orbit(record)
            if orbit is not None:
                result.orbit = {name: orbit[key] for name, key in ORBIT_ELEMENTS}
    result.message = "; ".join(missing)
    return result


def _flight_values(record, flight):
    values = dict.fromkeys(flight_columns(flight))
    if record is None:
        return values
    for name, event, key, _ in FLIGHT_VALUES:
        if name not in values:
            continue
        if event == "impact":
            found = [record["end"]] if record["end"]["kind"] == "impact" else []
        else:
            found = summaries.events(record, event)
        # A burn that stops and restarts burns out more than once: the last is the burnout.
        values[name] = found[-1][key] if found else None
    return values
