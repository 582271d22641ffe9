"""The vacuum impact point by brute force: the simulator's gravity model (point mass and J2 along
the geodetic vertical, on the WGS84 frames and Bowring's geodetic conversion) written out again
here from its formulas and integrated by scipy's DOP853 at rtol 1e-12, the ground crossing found
by its event location."""

import math

import numpy as np
from scipy.integrate import solve_ivp

OMEGA = 7.2921159e-05  # [rad/s]
A, B = 6378137.0, 6356752.314245179  # WGS84 semi-axes [m]
E2 = 0.0066943799901413165
E2A, EP2B = 42697.67270717997, 42841.31151331357
GRAVITY_A, GRAVITY_F, MU, J2_15 = 6378135.0, 0.0033528131778969143, 3.986004e14, 0.001623945


def rotation(t):
    """ECI to ECEF."""
    c, s = math.cos(OMEGA * t), math.sin(OMEGA * t)
    return np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])


def llh(ecef):
    x, y, z = ecef
    p = math.hypot(x, y)
    theta = math.atan2(z * A, B * p)
    lat = math.atan2(z + EP2B * math.sin(theta) ** 3, p - E2A * math.cos(theta) ** 3)
    height = p / math.cos(lat) - A / math.sqrt(1 - E2 * math.sin(lat) ** 2)
    return lat, math.atan2(y, x), height


def ecef(lat_deg, lon_deg, height):
    lat, lon = math.radians(lat_deg), math.radians(lon_deg)
    n = A / math.sqrt(1 - 0.006694379990141316 * math.sin(lat) ** 2)
    return np.array([(n + height) * math.cos(lat) * math.cos(lon),
                     (n + height) * math.cos(lat) * math.sin(lon),
                     (n * 0.9933056200098587 + height) * math.sin(lat)])


def ned_axes(lat, lon):
    """Rows north, east, down in ECEF components."""
    sl, cl, so, co = math.sin(lat), math.cos(lat), math.sin(lon), math.cos(lon)
    return np.array([[-sl * co, -sl * so, cl], [-so, co, 0.0], [-cl * co, -cl * so, -sl]])


def gravity(height, lat):
    s2 = math.sin(lat) ** 2
    r = (1 - GRAVITY_F * s2) * GRAVITY_A + height
    k = (GRAVITY_A / r) * (J2_15 * (GRAVITY_A / r))
    return -MU / r / r * (1 - k * (3 * s2 - 1))


def derivative(t, s):
    rot = rotation(t)
    lat, lon, height = llh(rot @ s[:3])
    down_eci = rot.T @ ned_axes(lat, lon)[2]
    return np.concatenate([s[3:], down_eci * -gravity(height, lat)])


def state(t, lat_deg, lon_deg, height, speed, azimuth_deg, elevation_deg):
    """ECI position and inertial velocity of a point moving at `speed` relative to the ground,
    towards `azimuth_deg`, `elevation_deg` above the horizon."""
    pos_ecef = ecef(lat_deg, lon_deg, height)
    az, el = math.radians(azimuth_deg), math.radians(elevation_deg)
    vel_ned = speed * np.array([math.cos(el) * math.cos(az), math.cos(el) * math.sin(az),
                                -math.sin(el)])
    vel_ecef = ned_axes(math.radians(lat_deg), math.radians(lon_deg)).T @ vel_ned
    rot = rotation(t)
    pos = rot.T @ pos_ecef
    vel = rot.T @ vel_ecef + np.cross([0.0, 0.0, OMEGA], pos)
    return pos, vel


def impact(t, pos, vel, ground, t_max=20000.0):
    """(latitude deg, longitude deg, fall time s) of the vacuum fall, or None."""
    def below(tt, s):
        return llh(rotation(tt) @ s[:3])[2] - ground
    below.terminal, below.direction = True, -1
    sol = solve_ivp(derivative, (t, t + t_max), np.concatenate([pos, vel]), method="DOP853",
                    rtol=1e-12, atol=1e-6, events=below)
    if not sol.t_events[0].size:
        return None
    te, se = sol.t_events[0][0], sol.y_events[0][0]
    lat, lon, _ = llh(rotation(te) @ se[:3])
    return math.degrees(lat), math.degrees(lon), te - t
