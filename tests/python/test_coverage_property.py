"""Through the module, as Python callers reach it: over generated polygons and lines (vertices on
cell edges, axis-parallel sides, far-away vertices), both processors and several block sizes, the
count over a raster of ones is the area in cells (the length) of geometry ∩ grid by shapely.

Tolerance: each cell is a float32 sum of one double contribution per ring or part, so the sum
over cells is off by at most parts x 2^-24 times the cell count (polygons) or the length (lines);
1e-9 more covers the double sums and the overlay.
"""

import numpy as np
import pytest
import shapely

import _zonix

from engine_doubles import ArraySource, RowWriter, features_of

PROCESSORS = [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor]
EXTENT = (-3.75, 2.25, 6.25, 7.25)
RES = (0.5, 0.25)
SHAPE = (20, 20)  # rows, columns


def generated(rng):
    """(geometry, reference, parts): the reference is what shapely measures (a far vertex moved
    to 1e9 on the same ray, which shapely's overlay still handles)."""
    x0, y0, x1, y1 = EXTENT
    out = []
    for _ in range(12):
        cx, cy = rng.uniform(x0 - 1, x1 + 1), rng.uniform(y0 - 1, y1 + 1)
        r = rng.uniform(0.3, 3)
        n = int(rng.integers(4, 14))
        angles = (np.arange(n) + rng.uniform(-0.3, 0.3, n)) * 2 * np.pi / n
        radii = rng.uniform(0.3 * r, r, n)
        ring = np.c_[cx + radii * np.cos(angles), cy + radii * np.sin(angles)]
        out.append((shapely.Polygon(ring), None, 1))
        # On the half-cell lattice: vertices on edges and corners, sides along cell edges.
        snapped = np.c_[x0 + np.round((ring[:, 0] - x0) / (RES[0] / 2)) * RES[0] / 2,
                        y0 + np.round((ring[:, 1] - y0) / (RES[1] / 2)) * RES[1] / 2]
        out.append((shapely.Polygon(snapped), None, 1))
        box = shapely.box(*sorted(snapped[:2, 0]), *sorted(snapped[:2, 1]))
        out.append((shapely.union(box, shapely.box(cx, cy, cx + RES[0] * 3, cy + RES[1] * 5)), None, 2))
        far, twin = ring.copy(), ring.copy()
        d = 10.0 ** rng.integers(3, 300)
        far[0] = (cx + (ring[0, 0] - cx) * d, cy + (ring[0, 1] - cy) * d)
        twin[0] = (cx + (ring[0, 0] - cx) * 1e9, cy + (ring[0, 1] - cy) * 1e9)
        out.append((shapely.Polygon(far), shapely.Polygon(twin), 1))
        out.append((shapely.LineString(ring[: n // 2 + 2]), None, 1))
        steps = [snapped[0]]
        for k, p in enumerate(snapped[1:6]):
            steps.append((p[0], steps[-1][1]) if k % 2 else (steps[-1][0], p[1]))
        out.append((shapely.LineString(steps), None, len(steps)))
        out.append((shapely.LineString([far[0], ring[0], ring[1]]), shapely.LineString([twin[0], ring[0], ring[1]]), 2))
    keep = []
    for g, ref, parts in out:
        ref = g if ref is None else ref
        if (g.geom_type == "LineString" and ref.is_simple) or (g.geom_type != "LineString" and ref.is_valid):
            keep.append((g, ref, parts))
    return keep


def expected_and_tolerance(ref, parts):
    grid = shapely.box(*EXTENT)
    piece = shapely.intersection(ref, grid)
    if ref.geom_type == "LineString":
        value = piece.length
        scale = value
    else:
        value = piece.area / (RES[0] * RES[1])
        scale = SHAPE[0] * SHAPE[1]
    return value, parts * 2.0**-24 * scale + 1e-9 * (1 + value)


@pytest.mark.parametrize("processor", PROCESSORS, ids=["feature-sequential", "raster-sequential"])
@pytest.mark.parametrize("max_cells", [1000000, 9, 1])
def test_counts_match_the_overlay(processor, max_cells):
    samples = generated(np.random.default_rng(1221))
    assert len(samples) >= 70  # the generator keeps most shapes, or the cases test little
    ones = ArraySource(np.ones(SHAPE, dtype=np.float32), EXTENT, name="ones")
    writer = RowWriter()
    p = processor(features_of([shapely.to_wkb(g) for g, _, _ in samples]), writer)
    for op in _zonix.prepare_operations(["count"], [ones], []):
        p.add_operation(op)
    p.set_max_cells_in_memory(max_cells)
    p.process()
    for (g, ref, parts), row in zip(samples, writer.rows):
        expected, tolerance = expected_and_tolerance(ref, parts)
        assert row["count"] == pytest.approx(expected, abs=tolerance), g.wkt
