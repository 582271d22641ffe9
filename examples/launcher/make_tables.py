#!/usr/bin/python3
"""Writes the table files of the three-stage "launcher" example into this folder.

The vehicle is a small orbital launcher of 17 050 kg at lift-off: a kerosene/oxygen first stage
(12 000 kg of propellant), a kerosene/oxygen second stage (2 930 kg) that also carries the 90 kg
fairing, and a pressure-fed third stage (60 kg) that circularises at apogee with a 250 kg
payload. Run it from any directory; the tables land beside this script.

The attitude programme (one table for all stages, simulation time) was tuned by flying the
vehicle: after a 1 deg pitch kick at 14 s it follows the Earth-relative velocity through the
atmosphere (a gravity turn with small angle of attack), then pitches linearly from 25 to -2 deg
during the second-stage burn and holds the third stage horizontal in the inertial flight plane.
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
G0 = 9.80665  # standard gravity used by the engine mass flow [m/s2]


def write(name, header, rows):
    with open(os.path.join(HERE, name), "w", newline="\n") as f:
        if header:
            f.write(",".join(header) + "\n")
        for row in rows:
            f.write(",".join(fmt(v) for v in row) + "\n")


def fmt(v):
    return ("%.6g" % v) if isinstance(v, float) else str(v)


def burn_rows(profile, thrust_full, pe_full):
    """Thrust table rows from (stage time [s], throttle [-]) points; exhaust pressure follows the
    chamber pressure, so it scales with the throttle."""
    return [(t, thrust_full * k, pe_full * k) for t, k in profile]


def propellant_used(profile, thrust_full, isp_points):
    """Propellant [kg] that the thrust and Isp tables burn, by the simulator's own mass flow rule
    thrust vac / Isp vac / g0 with linear interpolation in both tables."""
    def isp(t):
        for (t0, i0), (t1, i1) in zip(isp_points, isp_points[1:]):
            if t0 <= t < t1:
                return i0 + (t - t0) / (t1 - t0) * (i1 - i0)
        return isp_points[-1][1] if t >= isp_points[-1][0] else isp_points[0][1]

    used = 0.0
    for (t0, k0), (t1, k1) in zip(profile, profile[1:]):
        n = max(1, int((t1 - t0) * 20))
        for j in range(n):
            t = t0 + (j + 0.5) * (t1 - t0) / n
            k = k0 + (t - t0) / (t1 - t0) * (k1 - k0)
            used += thrust_full * k / isp(t) / G0 * (t1 - t0) / n
    return used


# Stage 1: nine-engine kerosene/oxygen stage, 12 000 kg of propellant loaded, about 11 916 kg
# burnt; throttled to 88 % through maximum dynamic pressure, then a 2.5 s shutdown transient.
S1_THRUST_VAC = 262000.0  # [N]
S1_PE = 62000.0  # nozzle exhaust pressure at full thrust [Pa]
S1_ISP = [(0.0, 305.0), (2.0, 311.0), (200.0, 311.0)]
S1_PROFILE = [(0.0, 1.0), (48.0, 1.0), (52.0, 0.88), (72.0, 0.88), (76.0, 1.0), (140.5, 1.0),
              (141.5, 0.5), (142.5, 0.1), (143.0, 0.0)]

# Stage 2: single vacuum engine, 2 930 kg of propellant loaded, about 2 851 kg burnt; ignites 3 s
# after stage 1 separation (its stage time counts from that separation), ramps up within 1 s and
# is cut off at 197 s, when the trajectory reaches its 300 km apogee target.
S2_THRUST_VAC = 50000.0  # [N]
S2_PE = 1800.0  # [Pa]
S2_ISP = [(0.0, 338.0), (5.0, 345.0), (400.0, 345.0)]
S2_PROFILE = [(0.0, 0.0), (3.0, 0.0), (4.0, 1.0), (196.0, 1.0), (196.5, 0.3), (197.0, 0.0)]


# Normal-force table axes. The vehicle flies up to Mach 27 (orbit, where the sound speed of the
# isothermal top layer is 274 m/s) and its angle of attack reaches 45 deg at lift-off in wind;
# a query outside either axis ends the run, trial states of the integrator included, so the
# Mach axis runs on to 60 and the angle axis covers every magnitude up to 180 deg.
CN_MACH = [0.0, 0.5, 0.8, 0.95, 1.05, 1.2, 1.5, 2.0, 3.0, 4.0, 6.0, 10.0, 20.0, 60.0]
CN_ANGLES = [0.0, 2.0, 4.0, 6.0, 8.0, 10.0, 15.0, 20.0, 30.0, 45.0, 60.0, 90.0, 135.0, 180.0]


def normal_coefficient(mach, alpha_deg):
    """Slender body with a conical nose: potential term CNa sin a cos a plus a cross-flow term
    that grows with sin^2 a; both vanish again at 180 deg (flow from behind)."""
    cna = interp(mach, [0.0, 0.8, 1.0, 1.2, 1.5, 2.0, 3.0, 5.0, 40.0],
                 [2.00, 2.05, 2.35, 2.55, 2.45, 2.30, 2.15, 2.05, 2.00])  # [1/rad]
    cross = interp(mach, [0.0, 0.8, 1.2, 2.0, 40.0], [6.0, 6.5, 9.0, 8.0, 8.0])
    a = math.radians(alpha_deg)
    return cna * math.sin(a) * math.cos(a) + cross * math.sin(a) ** 2


def interp(x, xs, ys):
    if x <= xs[0]:
        return ys[0]
    for x0, x1, y0, y1 in zip(xs, xs[1:], ys, ys[1:]):
        if x < x1:
            return y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return ys[-1]


# Axial force coefficient, power-off, with the transonic drag rise.
CA_POINTS = [(0.0, 0.30), (0.6, 0.29), (0.8, 0.31), (0.95, 0.40), (1.05, 0.50), (1.2, 0.52),
             (1.5, 0.47), (2.0, 0.40), (3.0, 0.32), (5.0, 0.26), (10.0, 0.23), (40.0, 0.22)]

# Wind from the west with a jet-stream maximum near 12 km; held at the last value above 90 km.
WIND_POINTS = [(0.0, 4.0, 270.0), (1000.0, 8.0, 265.0), (5000.0, 18.0, 260.0),
               (10000.0, 38.0, 265.0), (12500.0, 45.0, 270.0), (16000.0, 25.0, 275.0),
               (20000.0, 8.0, 280.0), (30000.0, 5.0, 90.0), (50000.0, 20.0, 100.0),
               (70000.0, 35.0, 110.0), (90000.0, 0.0, 110.0)]

# Attitude programme, simulation time [s], azimuth [deg], elevation [deg]; shared by all stages.
ATTITUDE = [
    (0, 95.00, 90.00), (6, 95.00, 90.00), (14, 95.00, 89.00), (18, 100.71, 87.78),
    (22, 100.46, 86.36), (26, 100.07, 84.64), (30, 99.67, 82.64), (34, 99.27, 80.40),
    (38, 98.88, 77.95), (42, 98.51, 75.33), (46, 98.13, 72.57), (50, 97.76, 69.64),
    (54, 97.41, 66.52), (58, 97.11, 63.21), (62, 96.86, 59.79), (66, 96.70, 56.38),
    (70, 96.62, 53.08), (74, 96.60, 50.00), (78, 96.60, 47.15), (82, 96.60, 44.52),
    (86, 96.61, 42.09), (90, 96.61, 39.82), (94, 96.60, 37.73), (98, 96.60, 35.78),
    (102, 96.61, 33.98), (106, 96.62, 32.30), (110, 96.65, 30.76), (114, 96.67, 29.33),
    (118, 96.70, 28.00), (122, 96.73, 26.78), (126, 96.77, 25.66), (130, 96.81, 24.62),
    (134, 96.86, 23.67), (138, 96.91, 22.79), (142, 96.97, 22.00), (148, 96.11, 25.00),
    (159, 96.30, 23.50), (170, 96.50, 22.00), (181, 96.72, 20.50), (192, 96.94, 19.00),
    (203, 97.18, 17.50), (214, 97.43, 16.00), (225, 97.69, 14.50), (236, 97.97, 13.00),
    (247, 98.26, 11.50), (258, 98.57, 10.00), (269, 98.89, 8.50), (280, 99.24, 7.00),
    (291, 99.61, 5.50), (302, 100.00, 4.00), (313, 100.41, 2.50), (324, 100.86, 1.00),
    (335, 101.34, -0.50), (346, 101.86, -2.00), (843, 120.74, 0.00), (853, 121.00, 0.00),
    (863, 121.25, 0.00), (873, 121.51, 0.00), (883, 121.76, 0.00), (893, 122.01, 0.00),
    (903, 122.25, 0.00), (913, 122.49, 0.00), (923, 122.73, 0.00), (933, 122.97, 0.00),
    (943, 123.19, 0.00), (6000, 123.24, 0.00)]


def main():
    write("thrust_stage1.csv", ["time[s]", "thrust vac[N]", "nozzle_exhaust_pressure[Pa]"],
          burn_rows(S1_PROFILE, S1_THRUST_VAC, S1_PE))
    write("Isp_stage1.csv", ["time[s]", "Isp vac[s]"], S1_ISP)
    write("thrust_stage2.csv", ["time[s]", "thrust vac[N]", "nozzle_exhaust_pressure[Pa]"],
          burn_rows(S2_PROFILE, S2_THRUST_VAC, S2_PE))
    write("Isp_stage2.csv", ["time[s]", "Isp vac[s]"], S2_ISP)
    cn = [[0.0] + CN_ANGLES]
    for m in CN_MACH:
        cn.append([m] + [round(normal_coefficient(m, a), 4) + 0.0 for a in CN_ANGLES])
    write("CN_launcher.csv", None, cn)
    write("CA_launcher.csv", ["mach[-]", "CA[-]"], CA_POINTS)
    write("wind_launcher.csv", ["altitude[m]", "wind_speed[m/s]", "direction[deg]"], WIND_POINTS)
    write("attitude_launcher.csv", ["time[s]", "azimth[deg]", "elevation[deg]"], ATTITUDE)
    print("stage 1 propellant burnt: %.1f kg" % propellant_used(S1_PROFILE, S1_THRUST_VAC, S1_ISP))
    print("stage 2 propellant burnt: %.1f kg" % propellant_used(S2_PROFILE, S2_THRUST_VAC, S2_ISP))


if __name__ == "__main__":
    main()
