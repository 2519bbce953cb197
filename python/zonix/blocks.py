"""Decoded raster blocks kept for the length of one zonal_stats call.

A rasterio read costs a few hundred microseconds of Python and GDAL bookkeeping whatever its size,
so many small windows are served from blocks (tiles or strips) read once each and kept in a cache
bounded in bytes; a window then costs a slice. The cells are the same ones a direct read returns:
every block is read with the same call, band, output type and mask as a window would be."""

import numbers
from collections import OrderedDict

import numpy as np

# Used when zonal_stats is not told otherwise; with max_cells_in_memory it bounds peak memory.
DEFAULT_CACHE_MB = 256
# The bound in bytes must be a 64-bit integer, as GDAL takes its cache size.
MAX_CACHE_MB = 2 ** 43
# GDAL's own block cache is held to this share of the bound during the call (it would otherwise
# grow to a share of the machine's memory); zonix's block cache takes the rest.
GDAL_SHARE = 8
MIN_GDAL_BYTES = 1 << 20


class BlockCache:
    """Blocks of any number of bands, least recently used out first, within `budget` bytes."""

    def __init__(self, budget):
        self.budget = int(budget)
        self.used = 0
        self._blocks = OrderedDict()

    def get(self, key):
        """The block under `key`, now the most recently used, or None."""
        entry = self._blocks.get(key)
        if entry is not None:
            self._blocks.move_to_end(key)
        return entry

    def put(self, key, entry):
        """Keep `entry` (a tuple of arrays or Nones) under `key`, dropping the least recently used
        blocks as needed; an entry larger than the whole budget is not kept. Returns `entry`."""
        size = sum(a.nbytes for a in entry if a is not None)
        if size > self.budget:
            return entry
        while self.used + size > self.budget:
            _, old = self._blocks.popitem(last=False)
            self.used -= sum(a.nbytes for a in old if a is not None)
        self._blocks[key] = entry
        self.used += size
        return entry

    def clear(self):
        self._blocks.clear()
        self.used = 0


class BlockReader:
    """Windows of one band of a rasterio dataset, assembled from its cached blocks.

    `read(x0, y0, nx, ny)` takes a window inside the raster and returns what
    `dataset.read(band, window=..., out_dtype=dtype)` returns for it, as a masked array with the
    mask of `read_masks` when `masked`, or None when the blocks it touches would not fit in the
    cache together (the caller then reads directly)."""

    def __init__(self, dataset, band, dtype, masked, cache):
        self._dataset = dataset
        self._band = band
        self._dtype = np.dtype(dtype)
        self._masked = masked
        self._cache = cache
        self._block_rows, self._block_cols = dataset.block_shapes[band - 1]
        self._rows, self._cols = dataset.height, dataset.width
        cell_bytes = self._dtype.itemsize + (1 if masked else 0)
        self._block_bytes = self._block_rows * self._block_cols * cell_bytes

    @property
    def block_shape(self):
        """(rows, columns) of a block."""
        return self._block_rows, self._block_cols

    @property
    def block_bytes(self):
        """What a whole block takes in the cache."""
        return self._block_bytes

    @property
    def columns(self):
        """Columns of the raster."""
        return self._cols

    @property
    def cache_budget(self):
        return self._cache.budget

    def _load(self, row, col):
        r0, c0 = row * self._block_rows, col * self._block_cols
        window = ((r0, min(r0 + self._block_rows, self._rows)), (c0, min(c0 + self._block_cols, self._cols)))
        data = self._dataset.read(self._band, window=window, out_dtype=self._dtype)
        if not self._masked:
            return data, None
        return data, self._dataset.read_masks(self._band, window=window) == 0

    def _block(self, row, col):
        key = (self, row, col)
        return self._cache.get(key) or self._cache.put(key, self._load(row, col))

    def read(self, x0, y0, nx, ny):
        br, bc = self._block_rows, self._block_cols
        row0, row1 = y0 // br, (y0 + ny - 1) // br
        col0, col1 = x0 // bc, (x0 + nx - 1) // bc
        if (row1 - row0 + 1) * (col1 - col0 + 1) * self._block_bytes > self._cache.budget:
            return None
        if row0 == row1 and col0 == col1:
            data, invalid = self._block(row0, col0)
            top, left = y0 - row0 * br, x0 - col0 * bc
            if invalid is None:
                return data[top:top + ny, left:left + nx]
            return np.ma.MaskedArray(data[top:top + ny, left:left + nx], mask=invalid[top:top + ny, left:left + nx])
        out = np.empty((ny, nx), self._dtype)
        out_invalid = np.empty((ny, nx), bool) if self._masked else None
        for row in range(row0, row1 + 1):
            top, bottom = max(y0, row * br), min(y0 + ny, (row + 1) * br)
            for col in range(col0, col1 + 1):
                left, right = max(x0, col * bc), min(x0 + nx, (col + 1) * bc)
                data, invalid = self._block(row, col)
                source = (slice(top - row * br, bottom - row * br), slice(left - col * bc, right - col * bc))
                target = (slice(top - y0, bottom - y0), slice(left - x0, right - x0))
                out[target] = data[source]
                if out_invalid is not None:
                    out_invalid[target] = invalid[source]
        if out_invalid is None:
            return out
        return np.ma.MaskedArray(out, mask=out_invalid)


def cache_mb_problem(cache_mb):
    """What is wrong with `cache_mb` as a bound of the block cache, or None when it is a number of
    megabytes from 0 to MAX_CACHE_MB."""
    if isinstance(cache_mb, bool) or not isinstance(cache_mb, numbers.Real) \
            or not 0 <= float(cache_mb) <= MAX_CACHE_MB:
        return f"must be a number of megabytes from 0 to {MAX_CACHE_MB} (2**43), got {cache_mb!r}"
    return None


def cache_budgets(cache_mb):
    """(zonix's block cache, GDAL's cache) in bytes for a bound of `cache_mb` megabytes; GDAL keeps
    at least MIN_GDAL_BYTES, as it needs room for a block or two to read at all."""
    total = int(cache_mb * (1 << 20))
    return total - total // GDAL_SHARE, max(total // GDAL_SHARE, MIN_GDAL_BYTES)


def use_block_cache(sources, cache_mb, stack):
    """Serve the rasterio-backed `sources` from one block cache bounded by `cache_mb` for as long as
    `stack` is open, with GDAL's cache bounded too; the blocks are dropped when it closes.
    `cache_mb` 0 keeps direct reads."""
    readers = [source for source in sources if hasattr(source, "use_blocks")]
    if not readers:
        return
    import rasterio

    ours, gdal = cache_budgets(cache_mb)
    stack.enter_context(rasterio.Env(GDAL_CACHEMAX=gdal))
    if ours <= 0:
        return
    cache = BlockCache(ours)
    stack.callback(cache.clear)
    for source in readers:
        source.use_blocks(cache)
        stack.callback(source.use_blocks, None)
