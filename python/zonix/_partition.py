"""Features cut into spatial partitions, and the raster window that each partition reads."""

import math

import numpy as np

from ._optional import require


def present_geometries(geometries):
    """Mask of the geometries that exist and are not empty (the others cover no cell)."""
    shapely = require("shapely", "partitioning the features")
    present = np.array([g is not None for g in geometries], dtype=bool)
    if present.any():
        present[np.flatnonzero(present)[shapely.is_empty(geometries[present])]] = False
    return present


def spatial_order(geometries):
    """Input positions sorted along a Hilbert curve over the features' extents.

    Neighbours on the curve are neighbours on the ground, so a run of consecutive positions
    covers a compact area. Missing and empty geometries, which read no raster, come last."""
    geopandas = require("geopandas", "partitioning the features")
    present = present_geometries(geometries)
    kept = np.flatnonzero(present)
    if len(kept) == 0:
        return np.arange(len(geometries))
    distance = np.asarray(geopandas.GeoSeries(geometries[present]).hilbert_distance())
    return np.concatenate([kept[np.argsort(distance, kind="stable")], np.flatnonzero(~present)])


def partition_count(features, workers, size=0, per_worker=4, most_features=20_000, most_bytes=4 << 20):
    """How many partitions to cut `features` (of `size` bytes in all) into for `workers` workers.

    A few partitions per worker let the scheduler even out partitions of unequal cost, and
    bounds on their size keep each partition's raster window small and each task, which carries
    its features, well below the size at which Dask warns of a large graph."""
    if features == 0:
        return 0
    return max(1, min(features, max(per_worker * workers, math.ceil(features / most_features),
                                     math.ceil(size / most_bytes))))


def split(order, count):
    """`order` cut into `count` consecutive runs of nearly equal length."""
    return [part for part in np.array_split(order, count) if len(part)] if count else []


def bounds(geometries):
    """(xmin, ymin, xmax, ymax) of the geometries that exist and are not empty, or None."""
    shapely = require("shapely", "partitioning the features")
    present = present_geometries(geometries)
    if not present.any():
        return None
    return tuple(float(v) for v in shapely.total_bounds(geometries[present]))


def window(box, extent, res, shape, block=(1, 1), margin=1):
    """Cell window (x0, y0, nx, ny) of a raster that holds every cell under `box`, or None.

    The window reaches `margin` cells past the cells the box touches (so that no rounding of a
    feature's edge onto a cell edge can leave a cell it uses outside), is widened to whole
    blocks of `block` (rows, columns) cells, the file's tiles, and is clipped to the raster.
    None: the box does not reach the raster."""
    if box is None:
        return None
    xmin, ymin, xmax, ymax = extent
    dx, dy = res
    rows, cols = shape
    c0 = math.floor((box[0] - xmin) / dx) - margin
    c1 = math.floor((box[2] - xmin) / dx) + 1 + margin
    r0 = math.floor((ymax - box[3]) / dy) - margin
    r1 = math.floor((ymax - box[1]) / dy) + 1 + margin
    c0, c1 = max(c0, 0), min(c1, cols)
    r0, r1 = max(r0, 0), min(r1, rows)
    if c0 >= c1 or r0 >= r1:
        return None
    block_rows, block_cols = block
    c0, r0 = c0 - c0 % block_cols, r0 - r0 % block_rows
    c1 = min(cols, -(-c1 // block_cols) * block_cols)
    r1 = min(rows, -(-r1 // block_rows) * block_rows)
    return c0, r0, c1 - c0, r1 - r0
