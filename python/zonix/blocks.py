"""Decoded raster blocks kept for the length of one zonal_stats call.

A rasterio read costs a few hundred microseconds of Python and GDAL bookkeeping whatever its size,
so many small windows are served from blocks (tiles or strips) read once each and kept in a cache
bounded in bytes; a window then costs a slice. The cells are the same ones a direct read returns:
every block is read with the same call, band, output type and mask as a window would be."""

import itertools
import logging
import numbers
import threading
from typing import Any

import numpy as np

import _zonix

log = logging.getLogger("zonix")

# Used when zonal_stats is not told otherwise; with max_cells_in_memory it bounds peak memory.
DEFAULT_CACHE_MB = 256
# The bound in bytes must be a 64-bit integer, as GDAL takes its cache size.
MAX_CACHE_MB = 2 ** 43
# GDAL's own block cache is held to this share of the bound during the call (it would otherwise
# grow to a share of the machine's memory); zonix's block cache takes the rest.
GDAL_SHARE = 8
MIN_GDAL_BYTES = 1 << 20
# Threads that decode blocks ahead of the engine, at most: each read needs the interpreter lock
# before and after GDAL decodes, and beyond this (the files benchmark's rasters, on 15 cores) more
# only contend for it.
PREFETCH_THREADS = 4
# Blocks along a row read ahead by one rasterio call, at most: a call holds the interpreter lock for
# ~0.1 ms of bookkeeping whatever its size, and a thread that reads block by block spends most of
# its time waiting for that lock while the calling thread runs Python.
PREFETCH_RUN = 8


class BlockCache:
    """Blocks of any number of bands, least recently used out first, within `budget` bytes.

    The blocks live in the engine (a BlockStore), which reads windows of them on its threads
    without Python; Python code reads them through read-only views."""

    def __init__(self, budget):
        self.store = _zonix.BlockStore(int(budget))
        self._ids = itertools.count(1)

    @property
    def budget(self):
        return self.store.budget

    @property
    def used(self):
        return self.store.used

    def new_raster(self):
        """A number no other raster of this cache keeps its blocks under."""
        return next(self._ids)

    def get(self, raster, row, col):
        """(cells, validity or None) of a block, now the most recently used, or None."""
        return self.store.get(raster, row, col)

    def put(self, raster, row, col, data, invalid):
        """Keep a copy of a block (`invalid`: None or True where no data), dropping the least
        recently used blocks as needed; a block larger than the whole budget is not kept. Returns
        (cells, validity or None) views of the copy."""
        return self.store.put(raster, row, col, data, invalid)

    def clear(self):
        self.store.clear()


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
        self.raster = cache.new_raster()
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

    @property
    def store(self):
        """The engine's store of the blocks."""
        return self._cache.store

    @property
    def path(self):
        """What opens the file again, for another thread to read it."""
        return self._dataset.name

    @property
    def shape(self):
        return self._rows, self._cols

    @property
    def grid(self):
        """((xmin, ymin, xmax, ymax), (dx, dy)) of the raster."""
        t = self._dataset.transform
        return (t.c, t.f + self._rows * t.e, t.c + self._cols * t.a, t.f), (t.a, -t.e)

    def block_window(self, row, col):
        """((row0, row1), (col0, col1)) of block (row, col) in the raster."""
        r0, c0 = row * self._block_rows, col * self._block_cols
        return (r0, min(r0 + self._block_rows, self._rows)), (c0, min(c0 + self._block_cols, self._cols))

    def decode(self, dataset, row, col):
        """(cells, invalid or None) of block (row, col) read from `dataset` (this reader's, or another
        handle of the same file)."""
        window = self.block_window(row, col)
        (r0, r1), (c0, c1) = window
        # Decoded straight into the engine's memory, which keeping it then takes over.
        data = dataset.read(self._band, window=window, out=self.store.new_block(r1 - r0, c1 - c0, self._dtype))
        if not self._masked:
            return data, None
        return data, dataset.read_masks(self._band, window=window) == 0

    def keep_run(self, dataset, row, col0, col1):
        """Read blocks (row, col0) to (row, col1) from `dataset` in one call and keep those not kept
        meanwhile: the cells and validity a read of each block gives."""
        (r0, r1), (c0, _) = self.block_window(row, col0)
        (_, _), (_, c1) = self.block_window(row, col1)
        window = ((r0, r1), (c0, c1))
        cells = dataset.read(self._band, window=window, out=np.empty((r1 - r0, c1 - c0), self._dtype))
        valid = dataset.read_masks(self._band, window=window) if self._masked else None
        self.store.put_run(self.raster, row, col0, self._block_cols, cells, valid)

    def keep(self, row, col, data, invalid):
        return self._cache.put(self.raster, row, col, data, invalid)

    def _block(self, row, col):
        return self._cache.get(self.raster, row, col) or self.keep(row, col, *self.decode(self._dataset, row, col))

    def read(self, x0, y0, nx, ny):
        br, bc = self._block_rows, self._block_cols
        row0, row1 = y0 // br, (y0 + ny - 1) // br
        col0, col1 = x0 // bc, (x0 + nx - 1) // bc
        if (row1 - row0 + 1) * (col1 - col0 + 1) * self._block_bytes > self._cache.budget:
            return None
        if row0 == row1 and col0 == col1:
            data, valid = self._block(row0, col0)
            top, left = y0 - row0 * br, x0 - col0 * bc
            if valid is None:
                return data[top:top + ny, left:left + nx]
            return np.ma.MaskedArray(data[top:top + ny, left:left + nx], mask=valid[top:top + ny, left:left + nx] == 0)
        out = np.empty((ny, nx), self._dtype)
        out_invalid = np.empty((ny, nx), bool) if self._masked else None
        for row in range(row0, row1 + 1):
            top, bottom = max(y0, row * br), min(y0 + ny, (row + 1) * br)
            for col in range(col0, col1 + 1):
                left, right = max(x0, col * bc), min(x0 + nx, (col + 1) * bc)
                data, valid = self._block(row, col)
                source = (slice(top - row * br, bottom - row * br), slice(left - col * bc, right - col * bc))
                target = (slice(top - y0, bottom - y0), slice(left - x0, right - x0))
                out[target] = data[source]
                if valid is not None and out_invalid is not None:
                    out_invalid[target] = valid[source] == 0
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


class Prefetcher:
    """Decodes the blocks a call will need ahead of the engine, several at once, into the block
    cache, while the engine computes on its threads.

    `order` is a list of (reader, block row, block col) in the order the engine will need them.
    `threads` threads each read the files of the readers through handles of their own (a dataset
    may not be read by two threads at once), opened on the calling thread, and decode the blocks
    in that order, within the calling thread's rasterio environment; rasterio releases the
    interpreter lock while GDAL decodes. Blocks that follow each other along a row are read by one
    call and cut into blocks without the lock. They keep at most
    half the cache's budget decoded ahead of the engine's reads, so that nothing read ahead is
    dropped before it is used. A block that cannot be read here is left to the engine's own read,
    which reports the failure where it belongs. stop() ends and joins the threads."""

    def __init__(self, order, threads):
        import rasterio

        self._order = order
        self._next = 0
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._env = dict(rasterio.env.getenv()) if rasterio.env.hasenv() else {}
        # Each thread's handles are opened here: opening a file on a new thread first sets up that
        # thread's projection context, which costs tens of milliseconds.
        # A file that does not open again is left to the engine's own reads, as a failed block is.
        paths = list(dict.fromkeys(reader.path for reader, _, _ in order))
        handles: list[dict[str, Any]] = []
        try:
            for _ in range(threads):
                handles.append({})
                for path in paths:
                    handles[-1][path] = rasterio.open(path)
        except Exception:  # noqa: BLE001 - the engine's own read reports it
            for opened in handles:
                for dataset in opened.values():
                    dataset.close()
            handles, self._order = [], []
        # The engine's threads wait for these instead of reading them on the calling thread.
        for reader, row, col in self._order:
            reader.store.expect(reader.raster, row, col)
        self._threads = [threading.Thread(target=self._run, args=(opened,), daemon=True,
                                          name=f"zonix-prefetch-{i}") for i, opened in enumerate(handles)]
        for thread in self._threads:
            thread.start()

    def _take(self):
        """The next run of blocks in the order: one block, or blocks side by side along a row of
        one raster, in order, as many as PREFETCH_RUN and 1/32 of the cache's budget allow (a run is
        read into memory of its own before it is cut into blocks)."""
        with self._lock:
            if self._next >= len(self._order):
                return None
            run = [self._order[self._next]]
            reader, row, col = run[0]
            most = max(1, min(PREFETCH_RUN, reader.cache_budget // 32 // max(1, reader.block_bytes)))
            while len(run) < most and self._next + len(run) < len(self._order):
                following = self._order[self._next + len(run)]
                if following != (reader, row, col + len(run)):
                    break
                run.append(following)
            self._next += len(run)
            return run

    def _run(self, handles):
        import rasterio

        try:
            with rasterio.Env(**self._env):
                while not self._stopped.is_set():
                    run = self._take()
                    if run is None:
                        return
                    reader, row, col0 = run[0]
                    col1 = col0 + len(run) - 1
                    store = reader.store
                    while store.unread > store.budget // 2 and not self._stopped.wait(0.002):
                        pass
                    if self._stopped.is_set():
                        continue
                    # Blocks the engine read meanwhile are not read again.
                    while col0 <= col1 and store.holds(reader.raster, row, col0):
                        col0 += 1
                    while col1 >= col0 and store.holds(reader.raster, row, col1):
                        col1 -= 1
                    if col0 > col1:
                        continue
                    failed = False
                    try:
                        reader.keep_run(handles[reader.path], row, col0, col1)
                    except Exception:  # noqa: BLE001 - the engine's own read reports it
                        failed = True
                    if failed:
                        # The engine then reads it itself, without waiting.
                        self._give_up()
        except Exception:  # noqa: BLE001 - what is left the engine reads itself, and reports what fails
            # Else the blocks this thread took stay expected, and the engine waits for each.
            log.debug("reading ahead stopped", exc_info=True)
            self._give_up()
        finally:
            for dataset in handles.values():
                dataset.close()

    def _give_up(self):
        self._stopped.set()
        for reader, _, _ in self._order[:1]:
            reader.store.give_up()

    def stop(self):
        self._give_up()
        for thread in self._threads:
            thread.join()


def block_order(readers, bounds, raster_order):
    """(reader, row, col) of the blocks under the features' `bounds` (an (n, 4) array of xmin, ymin,
    xmax, ymax in the rasters' CRS, NaN for none), each once: in the order the features first
    need them, or by rows of blocks with `raster_order` (the order of the raster strategy's walk)."""
    order = []
    b = bounds[~np.isnan(bounds).any(axis=1)]
    for reader in readers:
        (xmin, _, _, ymax), (dx, dy) = reader.grid
        rows, cols = reader.shape
        br, bc = reader.block_shape
        r0 = np.clip(np.floor((ymax - b[:, 3]) / dy).astype(np.int64), 0, rows - 1) // br
        r1 = np.clip(np.ceil((ymax - b[:, 1]) / dy).astype(np.int64) - 1, 0, rows - 1) // br
        c0 = np.clip(np.floor((b[:, 0] - xmin) / dx).astype(np.int64), 0, cols - 1) // bc
        c1 = np.clip(np.ceil((b[:, 2] - xmin) / dx).astype(np.int64) - 1, 0, cols - 1) // bc
        # Every (row, col) under every feature, feature after feature, then each block once.
        across = cols // bc + 1
        nc = c1 - c0 + 1
        n = (r1 - r0 + 1) * nc
        step = np.arange(int(n.sum())) - np.repeat(np.cumsum(n) - n, n)
        keys = (np.repeat(r0, n) + step // np.repeat(nc, n)) * across + np.repeat(c0, n) + step % np.repeat(nc, n)
        blocks, first = np.unique(keys, return_index=True)
        if not raster_order:
            blocks = blocks[np.argsort(first, kind="stable")]
        order.append([(reader, int(key // across), int(key % across)) for key in blocks.tolist()])
    # The readers' blocks interleaved, so that every raster's first blocks come first.
    merged: list[tuple[Any, int, int]] = []
    for step_blocks in itertools.zip_longest(*order):
        merged.extend(item for item in step_blocks if item is not None)
    return merged
