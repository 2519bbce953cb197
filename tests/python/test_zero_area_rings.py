"""Rings of zero or nearly zero area cover no cell, through the package and through the module,
whatever the strategy and the block size.

Such a ring (a triangle whose third vertex lies on the line through the others as rounding puts
it, a ring folded out and back along one line, a sliver) crosses cell sides twice at nearly one
point; each crossing is rounded on its own, and the two can come out in either order.

Bound of the property: each cell value is a double rounded to float32 (2^-24 of it), summed in
double, the count rounded to float32 once more (2^-24 of it); each touched cell's fraction is off
by its crossings' rounding, each within 24 units of the largest coordinate M, moving its
polygons by that times the cell's perimeter: below 200 u (M / d + 1) of a cell (u = 2^-53, d the
cell size), for at most every cell of the grid.
"""

import warnings

import numpy as np
import pytest
import shapely
from affine import Affine

import _zonix
import zonix

from engine_doubles import ArraySource, RowWriter, features_of

ONES = np.ones((6, 6), dtype=np.float32)
TOP_LEFT = Affine(1, 0, 0, 0, -1, 6)

COLLINEAR = shapely.from_wkt(
    "POLYGON ((3.284285844593909 8.697205945502182, 0.3230637359103031 1.4358076994998321, "
    "2.630832484868779 7.094832024870556, 3.284285844593909 8.697205945502182))")
FOLDED = shapely.from_wkt(
    "POLYGON ((6.4496032707833111 4.806664148595698, 6.0305471311585359 3.8676216952190003, "
    "5.2049548509644668 2.0175922433740072, 5.5540699988911992 2.7999073415697575, "
    "6.3800579035124718 4.6508233288872276, 6.4496032707833111 4.806664148595698))")


@pytest.mark.parametrize("strategy", ["feature", "raster"])
@pytest.mark.parametrize("max_cells", [None, 1, 3, 7])
@pytest.mark.parametrize("ring", [COLLINEAR, FOLDED], ids=["collinear triangle", "folded ring"])
def test_a_ring_without_area_counts_nothing(ring, strategy, max_cells):
    assert ring.area < 1e-15
    options = {} if max_cells is None else {"max_cells_in_memory": max_cells}
    # The folded ring crosses itself, which the package points out; its result stands all the same.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zonix.InvalidGeometryWarning)
        table = zonix.zonal_stats([ring], {"v": (ONES, TOP_LEFT)}, ["count"], strategy=strategy, **options)
    assert table["count"][0] == pytest.approx(0, abs=1e-12)


GRIDS = {  # extent, cell size
    "unit cells": ((0.0, 0.0, 10.0, 10.0), 1.0),
    "tenth cells": ((0.1, -0.3, 1.1, 0.7), 0.1),
    "cells of 0.3": ((-0.9, 0.3, 2.1, 3.3), 0.3),
}


def rings_of_no_area(rng, extent, d):
    x0, y0, x1, y1 = extent
    w, h = x1 - x0, y1 - y0
    out = []
    for _ in range(25):
        a = np.array([rng.uniform(x0 - 0.2 * w, x1 + 0.2 * w), rng.uniform(y0 - 0.2 * h, y1 + 0.2 * h)])
        b = np.array([rng.uniform(x0 - 0.2 * w, x1 + 0.2 * w), rng.uniform(y0 - 0.2 * h, y1 + 0.2 * h)])
        t = np.sort(rng.uniform(0, 1, 4))
        out.append(shapely.Polygon([a, b, a + rng.uniform() * (b - a)]))
        out.append(shapely.Polygon([a, a + t[0] * (b - a), a + t[2] * (b - a), b, a + t[3] * (b - a),
                                    a + t[1] * (b - a)]))
        normal = np.array([a[1] - b[1], b[0] - a[0]]) / np.hypot(*(b - a))
        m = a + rng.uniform() * (b - a) + d * 10.0 ** rng.uniform(-15, -9) * normal
        out.append(shapely.Polygon([a, b, m]))
    return out


@pytest.mark.parametrize("processor", [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor],
                         ids=["feature-sequential", "raster-sequential"])
@pytest.mark.parametrize("max_cells", [1000000, 13, 4, 1])
@pytest.mark.parametrize("grid", GRIDS, ids=list(GRIDS))
def test_rings_of_no_area_cover_no_cell_beyond_their_area(grid, processor, max_cells):
    extent, d = GRIDS[grid]
    rows = round((extent[3] - extent[1]) / d)
    cols = round((extent[2] - extent[0]) / d)
    rings = rings_of_no_area(np.random.default_rng(31), extent, d)
    largest = max(abs(v) for v in extent) + 2 * (extent[2] - extent[0])
    u = 2.0**-53
    ones = ArraySource(np.ones((rows, cols), dtype=np.float32), extent, res=(d, d), name="ones")
    writer = RowWriter()
    p = processor(features_of([shapely.to_wkb(g) for g in rings]), writer)
    for op in _zonix.prepare_operations(["count"], [ones], []):
        p.add_operation(op)
    p.set_max_cells_in_memory(max_cells)
    p.process()
    for ring, row in zip(rings, writer.rows):
        area = ring.area / (d * d)
        bound = 2 * 2.0**-24 * area + rows * cols * 200 * u * (largest / d + 1)
        assert -bound <= row["count"] <= area + bound, ring.wkt
