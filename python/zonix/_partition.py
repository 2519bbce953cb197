"""Features cut into spatial partitions along the tiles of a raster, in a compact form for the
workers, the raster window that a partition of a lazy frame reads, and the order of the tiles
in which one process computes features."""

import copy
import math
from typing import NamedTuple

import numpy as np

from ._optional import require
from .errors import ProcessingError
from .vectors import not_none

# Geometry type ids of shapely.
POINT, LINESTRING, POLYGON = 0, 1, 3


def present_geometries(geometries):
    """Mask of the geometries that exist and are not empty (the others cover no cell)."""
    shapely = require("shapely", "partitioning the features")
    present = not_none(geometries)
    if present.any():
        present[np.flatnonzero(present)[shapely.is_empty(geometries[present])]] = False
    return present


class TileGrid(NamedTuple):
    """The cells of a raster ((xmin, ymin, xmax, ymax), (dx, dy), (rows, columns)) and the blocks
    (rows, columns) it is stored in, its tiles."""

    extent: tuple
    res: tuple
    shape: tuple
    block: tuple

    def cells(self, bounds, margin=1):
        """(row0, col0, row1, col1), inclusive and within the raster, of the cells under each box
        of `bounds` (an n x 4 array) and `margin` cells (or a part of one) around it, so that no
        rounding of a feature's edge onto a cell edge can leave a cell it uses outside. Boxes off
        the raster get the cells of its edge nearest to them."""
        xmin, _, _, ymax = self.extent
        dx, dy = self.res
        rows, cols = self.shape
        with np.errstate(invalid="ignore"):
            c0 = np.floor((bounds[:, 0] - xmin) / dx - margin)
            c1 = np.floor((bounds[:, 2] - xmin) / dx + margin)
            r0 = np.floor((ymax - bounds[:, 3]) / dy - margin)
            r1 = np.floor((ymax - bounds[:, 1]) / dy + margin)
        box = [np.clip(np.nan_to_num(v), 0, limit - 1).astype(np.int64)
               for v, limit in ((r0, rows), (c0, cols), (r1, rows), (c1, cols))]
        return tuple(box)

    @property
    def tiles(self):
        """(rows, columns) of tiles."""
        return -(-self.shape[0] // self.block[0]), -(-self.shape[1] // self.block[1])

    def tiles_under(self, bounds, margin=1):
        """Sorted ids (row * tile columns + column) of the tiles under the boxes of `bounds` (n x 4,
        without NaN) and `margin` cells (or a part of one) around each."""
        if not len(bounds):
            return np.zeros(0, dtype=np.int64)
        row0, col0, row1, col1 = self.cells(bounds, margin)
        (block_rows, block_cols), (down, across) = self.block, self.tiles
        # Every box adds 1 over its tiles in a table of differences, whose running sums count the
        # boxes over each tile: linear in boxes and tiles, however large the boxes.
        counts = np.zeros((down + 1, across + 1), dtype=np.int64)
        top, left = row0 // block_rows, col0 // block_cols
        bottom, right = row1 // block_rows + 1, col1 // block_cols + 1
        for rows, cols, sign in ((top, left, 1), (top, right, -1), (bottom, left, -1), (bottom, right, 1)):
            np.add.at(counts, (rows, cols), sign)
        covered = np.cumsum(np.cumsum(counts, axis=0), axis=1)[:down, :across] > 0
        return np.flatnonzero(covered.ravel())


class Part(NamedTuple):
    """A partition: the input `rows` of its features, in the order to compute them, and the
    `region` it belongs to (the partitions of one region share its tiles)."""

    rows: np.ndarray
    region: int


def plan(bounds, grid, regions, parts, costs):
    """The Parts that cut features of `bounds` (n x 4, NaN for a feature without geometry) on the
    TileGrid `grid` into `regions` compact regions of whole tiles, each cut into about
    `parts / regions` partitions; `costs` weighs the features (an array), to share the work out
    evenly.

    Every feature belongs to the tile of its top-left cell, its home: a feature that reaches into
    the tiles right of or below its home makes its region read those tiles too, so with homes on
    one side of every feature a region reads the tiles across only two of its edges, not four.
    Regions are cut by halving the tiles along the longer side (a k-d tree), which keeps them
    nearly square, and a region into runs of its tiles row by row, the first and the last of
    them smaller (_tapered): the first reach a worker soon after the job starts, and the work
    left at its end comes in pieces small enough to share out; features without geometry, which
    read nothing, come last."""
    if len(bounds) == 0:
        return []
    present = ~np.isnan(bounds).any(axis=1)
    kept = np.flatnonzero(present)
    row0, col0, _, _ = grid.cells(bounds[kept], margin=0)
    (block_rows, block_cols), (down, across) = grid.block, grid.tiles
    tile = (row0 // block_rows) * across + col0 // block_cols
    cost = np.asarray(costs, dtype=np.float64)[kept]
    tile_cost = np.bincount(tile, weights=cost, minlength=down * across)
    ids = np.arange(down * across)
    groups = _halves(np.flatnonzero(tile_cost > 0), (ids % across, ids // across), tile_cost, regions)
    region_of = np.zeros(down * across, dtype=np.int64)
    for region, members in enumerate(groups):
        region_of[members] = region
    # By region, then tile by tile, row by row: a stable sort of each feature's tile by its rank
    # in that order, on the narrowest integers that hold it (sorted by radix when they are short).
    rank = np.empty(down * across, dtype=np.min_scalar_type(max(down * across - 1, 0)))
    rank[np.lexsort((ids, region_of))] = np.arange(down * across)
    order = np.argsort(rank[tile], kind="stable")
    kept, region, cost = kept[order], region_of[tile[order]], cost[order]
    total = max(cost.sum(), 1e-300)
    result = []
    for number, (first, last) in enumerate(zip(*_runs(region)) if len(region) else ()):
        running = np.cumsum(cost[first:last])
        share = max(1, round(parts * running[-1] / total))
        cuts = np.searchsorted(running, running[-1] * _tapered(share))
        for rows in np.split(kept[first:last], np.unique(cuts)):
            if len(rows):
                result.append(Part(rows, number))
    absent = np.flatnonzero(~present)
    if len(absent):
        last = result[-1] if result else Part(np.zeros(0, dtype=np.int64), 0)
        result[-1:] = [Part(np.concatenate([last.rows, absent]), last.region)]
    return result


# How many times the last even share of a region is halved, and the first.
TAPER = 3
HEAD = 2


def _tapered(share):
    """The cuts, as fractions of a region's work, of `share` even pieces the last of which is
    halved TAPER times (1/2, 1/4, ..., and the rest twice) and the first HEAD times (the rest
    twice, ..., 1/4, 1/2), while it is worth the tasks it costs: from 4 pieces on. A small
    first piece travels and starts quickly; the next is on its way while it computes."""
    even = np.arange(1, share) / share
    if share < 4:
        return even
    head = 0.5 ** np.arange(HEAD, 0, -1) / share
    tail = 1 - 0.5 ** np.arange(1, TAPER + 1) / share
    return np.concatenate([head, even, tail])


def _runs(values):
    """(starts, ends) of the runs of equal values in a sorted array."""
    edges = np.flatnonzero(np.diff(values)) + 1
    return np.concatenate([[0], edges]), np.concatenate([edges, [len(values)]])


def _halves(members, axes, cost, count):
    """`members` cut into `count` groups of about equal cost by cuts across the longer side of
    their spread on `axes` (x, y), every cut where the axis value changes (on a tile edge), the
    one nearest the even share."""
    if count <= 1 or len(members) <= 1:
        return [members]
    spreads = [np.ptp(axis[members]) for axis in axes]
    axis = axes[int(spreads[1] > spreads[0])][members]
    order = np.argsort(axis, kind="stable")
    members, axis = members[order], axis[order]
    left = count // 2
    running = np.cumsum(cost[members])
    cut = int(np.searchsorted(running, running[-1] * left / count))
    edges = np.flatnonzero(np.diff(axis)) + 1
    if len(edges):
        cut = int(edges[np.argmin(np.abs(edges - cut))])
    cut = min(max(cut, 1), len(members) - 1)
    return _halves(members[:cut], axes, cost, left) + _halves(members[cut:], axes, cost, count - left)


def partition_count(features, workers, size=0, per_worker=4, most_features=20_000, most_bytes=4 << 20):
    """How many partitions to cut `features` (of `size` bytes in all) into for `workers` workers.

    A few partitions per worker let the scheduler even out partitions of unequal cost, and
    bounds on their size keep each partition's raster window small and each task, which carries
    its features, well below the size at which Dask warns of a large graph."""
    if features == 0:
        return 0
    return max(1, min(features, max(per_worker * workers, math.ceil(features / most_features),
                                     math.ceil(size / most_bytes))))


class Encoded(NamedTuple):
    """The geometries of a partition as they travel to a worker, in x and y (a task needs no z
    or m: the engine reads geometries in two dimensions): points, lines and polygons without
    holes as their vertices (`kinds`: their shapely type ids, `counts`: their numbers of
    vertices, `coords`: all vertices), which takes a fraction of the time WKB takes to write;
    every other geometry (None, empty, multi-part, with holes) as WKB. `simple` marks the
    features of the first kind."""

    simple: np.ndarray
    kinds: np.ndarray
    counts: np.ndarray
    coords: np.ndarray
    wkb: np.ndarray


class Encoder:
    """The Encoded partitions of an object array of shapely geometries (or None), the partitions
    given by their rows (arrays of positions), each encoded as it is sent: the first tasks leave
    before the others are encoded, and the others are encoded while the workers compute."""

    def __init__(self, geometries, parts, vertices=None):
        """`vertices`: shapely.get_num_coordinates of the geometries, when known already."""
        self.geometries = geometries
        self.parts = parts
        self.vertices = vertices

    def __getitem__(self, i):
        """The Encoded geometries of partition i."""
        shapely = require("shapely", "sending the features to the workers")
        rows = self.parts[i]
        geometries = self.geometries[rows]
        types = shapely.get_type_id(geometries)  # -1 for None
        vertices = shapely.get_num_coordinates(geometries) if self.vertices is None else self.vertices[rows]
        # An empty geometry has no vertex; a point, line or polygon that is not empty has some.
        simple = np.isin(types, (POINT, LINESTRING, POLYGON)) & (vertices > 0) \
            & (shapely.get_num_interior_rings(geometries) <= 0)
        others = geometries[~simple]
        wkb = np.full(len(others), None, dtype=object)
        written = ~shapely.is_missing(others)
        if written.any():
            wkb[written] = shapely.to_wkb(others[written], output_dimension=2)
        return Encoded(simple, types[simple].astype(np.int8), np.asarray(vertices[simple], dtype=np.int64),
                       shapely.get_coordinates(geometries[simple]), wkb)


def decode(encoded):
    """The shapely geometries of an Encoded partition, the same vertex for vertex."""
    shapely = require("shapely", "reading the features")
    simple, kinds, counts, coords, wkb = encoded
    geometries = np.empty(len(simple), dtype=object)
    geometries[~simple] = shapely.from_wkb(wkb) if len(wkb) else []
    built = np.empty(len(kinds), dtype=object)
    owners = np.repeat(np.arange(len(kinds)), counts)
    for kind in np.unique(kinds):
        chosen = kinds == kind
        vertices = chosen[owners]
        xy, index = coords[vertices], np.repeat(np.arange(int(chosen.sum())), counts[chosen])
        if kind == POINT:
            built[chosen] = shapely.points(xy)
        elif kind == LINESTRING:
            built[chosen] = shapely.linestrings(xy, indices=index)
        else:
            built[chosen] = shapely.polygons(shapely.linearrings(xy, indices=index))
    geometries[simple] = built
    return geometries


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


def tile_order(bounds, grid):
    """The positions of features of `bounds` (n x 4, NaN for none) by the tile of their top-left
    cell on the TileGrid `grid`, row of tiles by row, in input order within a tile; those without
    bounds last. A feature reaches at most into the tiles right of and below its own, so in this
    order the tiles in use at once are those of about two rows of tiles."""
    present = ~np.isnan(bounds).any(axis=1)
    row0, col0, _, _ = grid.cells(bounds[present], margin=0)
    (block_rows, block_cols), (down, across) = grid.block, grid.tiles
    home = np.full(len(bounds), down * across, dtype=np.int64)
    home[present] = (row0 // block_rows) * across + col0 // block_cols
    return np.argsort(home.astype(np.min_scalar_type(down * across)), kind="stable")


def in_tile_order(call):
    """The fields {name: ColumnArray in input order} of `call` (a run.Call of the feature strategy)
    computed over its features in the tile_order of its largest tiled file, or None where the
    input order is kept: another strategy, or no such file. In another order (features given at
    random, say) the engine meets the tiles at random and its block cache, smaller than the
    file, drops every tile long before the next feature on it comes. Every feature's results
    are the same in any order; a failure names the feature as in input order."""
    readers = [reader for reader in (getattr(source, "blocks", None) for source in call.sources) if reader is not None]
    bounds = call.bounds if call.strategy == "feature" and readers and len(call.geometries) > 1 else None
    if bounds is None:
        return None
    largest = max(readers, key=lambda reader: reader.shape[0] * reader.shape[1])
    extent, res = largest.grid
    order = tile_order(bounds, TileGrid(extent, res, largest.shape, largest.block_shape))
    try:
        fields = _fields_of(call, order)
    except ProcessingError as err:
        failed = getattr(err, "feature", None)
        if failed is None:
            raise
        # Features before the failing one in input order that the tile order had not reached may
        # fail too; the first of those in input order is the one named, as in input order.
        later = order[int(np.flatnonzero(order == failed)[0]) + 1:]
        earlier = np.sort(later[later < failed])
        if len(earlier):
            try:
                _fields_of(call, earlier)
            except ProcessingError as first:
                if getattr(first, "feature", None) is not None:
                    raise
        raise
    return {name: column.placed(order) for name, column in fields.items()}


def _fields_of(call, order):
    """The fields of `call` computed over its features at positions `order`, in that order; a
    ProcessingError's feature is the input position of the feature that failed."""
    part = copy.copy(call)
    part.geometries, part.unplaced = np.asarray(call.geometries, dtype=object)[order], call.unplaced[order]
    part.__dict__["bounds"] = call.bounds[order]  # found once, as for the call itself
    part.describe = lambda position: call.describe(int(order[position]))
    try:
        return part.fields(ordered=True)
    except ProcessingError as err:
        if getattr(err, "feature", None) is not None:
            err.feature = int(order[err.feature])
        raise
