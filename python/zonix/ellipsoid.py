"""Exact areas on an ellipsoid of revolution, for cells between two parallels and two meridians.

The area between the equator and the parallel of latitude phi, per radian of longitude, is
R_q^2 sin(beta), where beta is the authalic latitude of phi (the latitude on the sphere of the
same area, of radius R_q) and, with e the eccentricity and s = sin(phi),

    q(phi) = (1 - e^2) (s / (1 - e^2 s^2) + atanh(e s) / e),
    sin(beta) = q(phi) / q(pi/2),   R_q^2 = a^2 q(pi/2) / 2,

so a cell between latitudes phi1 < phi2 and dlon radians of longitude has the area
R_q^2 dlon (sin(beta2) - sin(beta1)) = a^2 dlon (q(phi2) - q(phi1)) / 2. The difference is taken
term by term, from s2 - s1 = 2 cos((phi1 + phi2) / 2) sin((phi2 - phi1) / 2), so that small cells
(near the poles above all) lose nothing to cancellation:

    s2 / (1 - e^2 s2^2) - s1 / (1 - e^2 s1^2) = (s2 - s1) (1 + e^2 s1 s2) / ((1 - e^2 s1^2) (1 - e^2 s2^2)),
    atanh(e s2) - atanh(e s1) = atanh(e (s2 - s1) / (1 - e^2 s1 s2))."""

import numpy as np


def row_areas(semi_major, semi_minor, edges, dlon):
    """Areas of the cells between consecutive latitudes `edges` (radians, in any order; beyond
    the poles taken at the poles) and `dlon` radians of longitude, on the ellipsoid of semi-axes
    `semi_major` and `semi_minor`: one area per pair of consecutive edges, in the semi-axes'
    units squared."""
    a, b = float(semi_major), float(semi_minor)
    e2 = max(0.0, 1.0 - (b / a) ** 2)
    phi = np.clip(np.asarray(edges, dtype=np.float64), -np.pi / 2, np.pi / 2)
    low, high = np.minimum(phi[:-1], phi[1:]), np.maximum(phi[:-1], phi[1:])
    s1, s2 = np.sin(low), np.sin(high)
    ds = 2.0 * np.cos((low + high) / 2) * np.sin((high - low) / 2)
    if e2 == 0.0:
        dq = 2.0 * ds
    else:
        e = np.sqrt(e2)
        rational = ds * (1.0 + e2 * s1 * s2) / ((1.0 - e2 * s1 * s1) * (1.0 - e2 * s2 * s2))
        dq = (1.0 - e2) * (rational + np.arctanh(e * ds / (1.0 - e2 * s1 * s2)) / e)
    return a * a * abs(dlon) * dq / 2.0
