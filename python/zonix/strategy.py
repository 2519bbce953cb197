"""strategy="auto": the engine strategy a call runs with, chosen from its features and rasters.

Both strategies give the same results when every raster has the same extent (the raster strategy
leaves out blocks that reach past a raster, the feature strategy does not), so "raster" is only
ever chosen then. With decoded blocks cached, a feature's read costs a slice, and the feature
strategy is as fast where features are large or few; the raster strategy, which walks the
rasters in blocks of whole rows and computes each feature's coverage once per block it meets,
wins when

  - there are PER_BLOCK features or more per block of the raster strategy (counting the blocks
    under the features' centres): each block is then read once for many features, and the
    feature strategy's fixed cost per feature and per read counts more than the cells the raster
    strategy reads for nothing;
  - or the features' reads would decode the same file blocks again and again: the blocks under
    them do not fit in the block cache and their order makes the cache drop blocks that later
    features need (more than THRASH loads per block, counted by replaying the order on the cache);

and only when the features are short against its blocks (median height at most 1/SHORT of a
block), so that few of them are cut and computed twice. The figures come from
bench/files_bench.py and sweeps of feature sizes and counts over its rasters.

On several threads both strategies compute in parallel with the results of one thread; the
feature strategy's reads are then served by the engine itself from arrays and decoded blocks,
without Python, so the first reason no longer holds: only the second (blocks decoded again and
again) chooses "raster" then."""

import logging
import math
from collections import OrderedDict

import numpy as np

import _zonix

from ._optional import optional
from .passes import source_grid
from .sources import RasterioBandSource

log = logging.getLogger("zonix")

# The processors' block size when the call sets none.
ENGINE_MAX_CELLS = _zonix.DEFAULT_MAX_CELLS
SHORT = 8
THRASH = 2.0
PER_BLOCK = 50
REPLAYED = 50_000  # features whose order is replayed on the cache, at most


def feature_bounds(geometries):
    """(n, 4) bounds of the geometries (NaN for none), or None when they are not shapely's."""
    shapely = optional("shapely")
    try:
        return shapely.bounds(np.asarray(geometries, dtype=object))
    except (AttributeError, TypeError):  # GeoJSON mappings, read without shapely
        return None


def choose(geometries, sources, max_cells, threads=1, bounds=None):
    """"feature" or "raster" for `geometries` (in the rasters' CRS) over the raster `sources`,
    computed on `threads` engine threads; `bounds`: their feature_bounds when known already. The
    choice and its reason go to the "zonix" logger at debug level."""
    if bounds is None:
        bounds = feature_bounds(geometries)
    strategy, reason = _choose(bounds, sources, max_cells or ENGINE_MAX_CELLS, threads)
    log.debug("strategy auto: %s (%s)", strategy, reason)
    return strategy


def _choose(bounds, sources, max_cells, threads=1):
    grids = [source_grid(source) for source in sources]
    if any(grid is None for grid in grids) or len({grid[:4] for grid in grids}) > 1:
        return "feature", "the rasters do not all have one extent"
    if bounds is None:
        return "feature", "no feature extents to judge by"
    bounds = bounds[~np.isnan(bounds).any(axis=1)]
    count = len(bounds)
    if not count:
        return "feature", "no feature has a geometry"

    xmin, ymin, xmax, ymax = grids[0][:4]
    dx, dy = min(grid[4] for grid in grids), min(grid[5] for grid in grids)
    # The blocks the raster strategy would walk, as the engine cuts the finest grid.
    try:
        layout = _zonix.BlockLayout((xmin, ymin, xmax, ymax), (dx, dy), max_cells)
    except ValueError as err:  # the engine refuses such rasters when it runs
        return "feature", f"no grid of the rasters: {err}"
    rows, cols = layout.shape
    if not rows or not cols:
        return "feature", "the rasters have no cells"
    if layout.blocks[1] > 1:
        return "feature", f"a row of {cols} cells is wider than a block of {max_cells} cells"
    block_rows = layout.block_shape[0]
    heights = (bounds[:, 3] - bounds[:, 1]) / dy
    height = float(np.median(heights))
    if height > block_rows / SHORT:
        return "feature", (f"features of median height {height:.3g} cells against blocks of {block_rows} rows "
                           f"of the raster strategy")

    # Where every feature's reads start, roughly: its centre.
    cx, cy = (bounds[:, 0] + bounds[:, 2]) / 2, (bounds[:, 1] + bounds[:, 3]) / 2
    strips = len(np.unique(np.clip((ymax - cy) // dy, 0, rows - 1) // block_rows))
    per_block = count / strips
    if per_block >= PER_BLOCK and threads <= 1:
        return "raster", f"{count} features, {per_block:.0f} per block of the raster strategy"
    files = [source for source in sources if isinstance(source, RasterioBandSource)]
    cached = [source for source in files if source.blocks is not None]
    if cached:
        loads, touched = _block_loads(cached, cx, cy)
        if loads > THRASH * touched:
            return "raster", (f"the features' order would decode the {touched} file blocks under them "
                              f"{loads / touched:.1f} times each, with a cache of "
                              f"{cached[0].blocks.cache_budget / 2**20:.3g} MB")
    on = f" on {threads} threads" if threads > 1 else ""
    return "feature", (f"{count} features, {per_block:.0f} per block of the raster strategy, reads served from "
                       f"memory{on}")


def _block_loads(sources, cx, cy):
    """(block loads of the feature strategy, blocks touched), counting the block of the first
    cached file under each feature's centre: the order of the first REPLAYED features is replayed
    on the cache and the loads scaled to all features."""
    xmin, _, _, ymax, dx, dy = source_grid(sources[0])
    block_rows, block_cols = sources[0].blocks.block_shape
    across = sources[0].blocks.columns // block_cols + 1
    rows = np.maximum((ymax - cy) // dy, 0).astype(np.int64) // block_rows
    cols = np.maximum((cx - xmin) // dx, 0).astype(np.int64) // block_cols
    ids = rows * across + cols
    touched = len(np.unique(ids))
    capacity = sources[0].blocks.cache_budget // max(sum(source.blocks.block_bytes for source in sources), 1)
    if touched <= capacity:
        return touched, touched
    held: OrderedDict[int, None] = OrderedDict()
    loads = 0
    for block in ids[:REPLAYED].tolist():
        if block in held:
            held.move_to_end(block)
            continue
        loads += 1
        held[block] = None
        if len(held) > capacity:
            held.popitem(last=False)
    return math.ceil(loads * len(ids) / min(len(ids), REPLAYED)), touched
