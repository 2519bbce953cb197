"""zonal_stats on many worker processes, on one machine or a cluster, through Dask distributed.

The features are cut into compact regions along the tiles of the rasters, a region per worker,
each into a few partitions. Each task receives its partition's features (as coordinates, or
WKB) and a light description of every raster (a file path and band, or a scattered array, with
the grid, nodata and CRS the client found), opens the rasters itself, reads only the tiles
under its own features, checks and computes its partition on the single-process path, and
returns the fields as columns. Nothing unpicklable (an open dataset, an engine object) enters
the task graph, and every result equals that of one process bit for bit: the rasters keep their
grids, so the engine meets exactly the cells and the arithmetic it meets in one process.
"""

import asyncio
import importlib
import logging
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import warnings
from collections import Counter, OrderedDict, deque
from concurrent.futures import CancelledError
from contextlib import ExitStack, contextmanager
from dataclasses import replace
from typing import Any, NamedTuple

import numpy as np

from . import _partition
from ._optional import require
from .blocks import cache_budgets
from .errors import ProcessingError, ZonixWarning
from .passes import source_grid
from .phases import phase
from .run import compute, open_rasters, prepare
from .sources import BandSource, RasterioBandSource, as_crs, http_retries, retries_note
from .vectors import Invalid, VectorTable, not_none, place, read_vectors
from .writers import ColumnArray, build_output

DASK_HINT = 'pip install "zonix[dask]"'

log = logging.getLogger("zonix")

# The largest window of a dask-backed DataArray a task holds in memory, in cells (128 MiB of
# float32); a partition spread wider reads its chunks window by window instead.
WINDOW_CELLS = 1 << 25

# The scheduler of a local cluster always serves HTTP; on a free port of the loopback interface
# it neither collides with another cluster nor listens beyond this machine.
LOOPBACK_ANY_PORT = "127.0.0.1:0"


def _dask(module, purpose="workers="):
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(f"{purpose} needs the {module.split('.')[0]} package: {DASK_HINT}") from err


def is_lazy_frame(vectors):
    """Whether `vectors` is a dask-geopandas GeoDataFrame, whose result is lazy."""
    return type(vectors).__module__.split(".")[0] == "dask_geopandas" and hasattr(vectors, "map_partitions")


class PartitionFailure(Exception):
    """An engine error in a task, with the input row of the feature it stopped at (None: not
    known) and the error that caused it (of its own kind, as _own_kind makes it)."""

    def __init__(self, row, message, cause=None):
        super().__init__(row, message, cause)
        self.row = row
        self.message = message
        self.cause = cause


def _own_kind(error, message=None):
    """An error of `error`'s kind saying `message` (its own by default), with its attributes,
    that survives the way from a worker to the client: without the causes it was raised from,
    which may not (a type whose pickled form does not load again turns the whole error into a
    bare Exception), and, for a type that cannot be made from a message alone, of the nearest
    of its bases that can."""
    message = str(error) if message is None else message
    attributes = {}
    for name, value in vars(error).items():
        try:
            pickle.loads(pickle.dumps(value))
        except Exception:  # noqa: BLE001 - an attribute that cannot travel stays behind
            continue
        attributes[name] = value
    for kind in type(error).__mro__:
        if not issubclass(kind, Exception):
            continue
        try:
            made = kind(message)
            for name, value in attributes.items():
                setattr(made, name, value)
            pickle.loads(pickle.dumps(made))
        except Exception:  # noqa: BLE001 - a kind that cannot be made or sent: try its base
            continue
        return made
    return RuntimeError(message)


def _check_sendable(sources):
    """Refuse a raster that a task could not open itself, whether or not the job goes to workers,
    so that a call does not fail or pass by its size."""
    for source in sources:
        if getattr(source, "recipe", None) is None:
            raise TypeError(f"workers=: the raster {source.name()!r} ({type(source).__name__}) cannot be sent to "
                            f"worker processes; give rasters as files, rasterio datasets or arrays")


def _fill(dtype, nodata, masked, shape):
    """Cells that hold no data (a window past what a task holds): nodata, else NaN or 0, masked
    when the raster is read with a mask."""
    fill = nodata if nodata is not None else (np.nan if dtype.kind == "f" else 0)
    data = np.full(shape, fill, dtype=dtype)
    return data, (np.ones(shape, dtype=bool) if masked else None)


class WindowSource(BandSource):
    """A raster band held in memory as a task sees it: the client's grid, nodata value and CRS,
    and the cells of one window (a dask-backed DataArray's) or of the whole band (an array).

    The grid is the whole raster's, not the window's, so that every crop and block of the
    engine's working grid, and every cell edge, is computed from the same numbers as in one
    process. Reads inside the window are views of it. Cells outside the window lie more than
    a cell away from every feature of the partition, so the engine never uses their values (it
    reads values only where a feature covers a cell); reads that reach past the window, as the
    blocks of the raster strategy do, get them filled with nodata. `window` None: no window is
    held, every read goes to `read`; so it is also when the window cannot be read, so that a
    read error reaches the engine at the feature whose own cells cannot be read. `held`: the
    window's cells, when they are known already."""

    def __init__(self, recipe, read, window, held=None):
        super().__init__(recipe.name, recipe.extent, recipe.res, recipe.nodata, recipe.crs, recipe.label, recipe.native)
        self._read = read
        self._window = window
        self._held = held
        self._dtype = np.dtype(recipe.dtype)
        self._masked = recipe.masked

    def _holds(self):
        if self._window is None:
            return False
        if self._held is None:
            x0, y0, nx, ny = self._window
            try:
                self._held = self._read(x0, y0, nx, ny) if nx and ny else np.empty((0, 0), self._dtype)
            except Exception:  # noqa: BLE001 - read again feature by feature, where it fails
                self._window = None
                return False
        return True

    def read_window(self, x0, y0, nx, ny):
        if not self._holds():
            return self._read(x0, y0, nx, ny)
        wx, wy, wnx, wny = self._window
        if wx <= x0 and wy <= y0 and x0 + nx <= wx + wnx and y0 + ny <= wy + wny:
            return self._held[y0 - wy:y0 - wy + ny, x0 - wx:x0 - wx + nx]
        data, mask = _fill(self._dtype, self.nodata_value(), self._masked, (max(ny, 0), max(nx, 0)))
        cx0, cx1 = max(x0, wx), min(x0 + nx, wx + wnx)
        cy0, cy1 = max(y0, wy), min(y0 + ny, wy + wny)
        if cx0 < cx1 and cy0 < cy1:
            part = self._held[cy0 - wy:cy1 - wy, cx0 - wx:cx1 - wx]
            data[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0] = np.ma.getdata(part)
            if mask is not None:
                mask[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0] = np.ma.getmaskarray(part)
        return data if mask is None else np.ma.MaskedArray(data, mask=mask)


class TileStore:
    """Decoded tiles of files, least recently used out first within a budget of bytes, for one
    job at a time (`token`): the tasks of a job that a worker process runs share the tiles
    their regions have in common, and a task of another job starts afresh. Safe for workers of
    several threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self._token = None
        self._tiles: OrderedDict = OrderedDict()
        self._used = 0
        self._budget = 0

    def use(self, token, budget):
        """Keep the tiles of job `token` from now on, within `budget` bytes."""
        with self._lock:
            if token != self._token:
                self._clear()
                self._token = token
            self._budget = budget

    def release(self, token):
        """Drop the tiles of job `token`, if they are the ones kept."""
        with self._lock:
            if token == self._token:
                self._clear()
                self._token = None

    def _clear(self):
        self._tiles.clear()
        self._used = 0

    def tile(self, token, key, load):
        """The tile under `key`, loaded by `load()` (returning a tuple of arrays or Nones) unless kept."""
        with self._lock:
            entry = self._tiles.get(key) if token == self._token else None
            if entry is not None:
                self._tiles.move_to_end(key)
                return entry
        return self.put(token, key, load())

    def holds(self, token, key):
        with self._lock:
            return token == self._token and key in self._tiles

    def put(self, token, key, entry):
        """Keep `entry` under `key` for job `token`, within the budget; returns it."""
        size = sum(a.nbytes for a in entry if a is not None)
        with self._lock:
            if token == self._token and key not in self._tiles and size <= self._budget:
                while self._used + size > self._budget:
                    _, old = self._tiles.popitem(last=False)
                    self._used -= sum(a.nbytes for a in old if a is not None)
                self._tiles[key] = entry
                self._used += size
        return entry


# The tiles a worker process holds for the job it works on.
TILES = TileStore()


async def _release_tiles(token):
    TILES.release(token)


def _tile_grid(recipe):
    return _partition.TileGrid(recipe.extent, recipe.res, recipe.shape, recipe.block)


# The most tiles of a row a task reads in one piece.
RUN_TILES = 64
# The part of a cell by which a task widens its features' bounds before it finds the tiles under
# them: a bound on a cell edge, or a rounding away from one, takes the cell beyond it (the
# engine may give an edge to either side) and the tile that holds it. A whole cell would take
# the tile left of or above every feature within a cell of its tile's edge, which it does not
# reach: on a region's edge, a tile that a worker of the next region reads too.
TILE_SLACK = 1e-6


class TileSource(BandSource):
    """A band of a file as a task sees it: the client's grid, nodata value and CRS, and the file's
    tiles under the task's features, each read once from `inner` (the file's source) and kept
    in `store` for the task and, across tasks, for its job (`token`).

    `tiles` are the ids (row * tile columns + column) of the tiles under the features, with a
    TILE_SLACK around each: the engine reads values only where a feature covers a cell, so cells of
    other tiles are filled with nodata, and reads that reach into them (as the blocks of the
    raster strategy do) cost nothing. A tile that cannot be read fails the read that needs it,
    at the feature whose cells it holds."""

    def __init__(self, recipe, inner, tiles, store, token):
        super().__init__(recipe.name, recipe.extent, recipe.res, recipe.nodata, recipe.crs, recipe.label, recipe.native)
        self._inner = inner
        self._grid = _tile_grid(recipe)
        self._tiles = frozenset(tiles.tolist())
        self._store = store
        self._token = token
        self._key = (recipe.path, recipe.band)
        self._dtype = np.dtype(recipe.dtype)
        self._masked = recipe.masked

    def use_blocks(self, cache):
        """Nothing: the tiles are held by the store; the call's block cache bound only holds
        GDAL's own cache."""

    def _wanted(self, row, col):
        """Whether the task needs tile (row, col) and the store does not hold it."""
        across = self._grid.tiles[1]
        return 0 <= col < across and row * across + col in self._tiles and not self._store.holds(
            self._token, (*self._key, row, col))

    def _tile(self, row, col):
        block_rows, block_cols = self._grid.block
        rows, cols = self._grid.shape

        def load():
            # The run of tiles on this row that the task needs and the store lacks, read in one
            # piece: GDAL then asks for their bytes at once, where tile by tile its read-ahead
            # over HTTP would fetch the tiles beyond the run, which other workers read.
            first, last = col, col
            while first > 0 and last - first + 1 < RUN_TILES and self._wanted(row, first - 1):
                first -= 1
            while last - first + 1 < RUN_TILES and self._wanted(row, last + 1):
                last += 1
            y0, x0 = row * block_rows, first * block_cols
            cells = self._inner.read_window(x0, y0, min((last + 1) * block_cols, cols) - x0,
                                            min(block_rows, rows - y0))
            data, invalid = (np.ma.getdata(cells), np.ma.getmaskarray(cells)) if np.ma.isMaskedArray(cells) \
                else (cells, None)
            wanted = None
            for number in range(first, last + 1):
                part = slice((number - first) * block_cols, (number - first + 1) * block_cols)
                entry = (data[:, part].copy(), None if invalid is None else invalid[:, part].copy())
                if number == col:
                    wanted = entry
                else:
                    self._store.put(self._token, (*self._key, row, number), entry)
            return wanted
        return self._store.tile(self._token, (*self._key, row, col), load)

    def read_window(self, x0, y0, nx, ny):
        block_rows, block_cols = self._grid.block
        rows, cols = self._grid.shape
        across = self._grid.tiles[1]
        if nx > 0 and ny > 0 and x0 >= 0 and y0 >= 0 and x0 // block_cols == (x0 + nx - 1) // block_cols \
                and y0 // block_rows == (y0 + ny - 1) // block_rows and x0 + nx <= cols and y0 + ny <= rows:
            row, col = y0 // block_rows, x0 // block_cols
            if row * across + col in self._tiles:
                data, invalid = self._tile(row, col)
                top, left = y0 - row * block_rows, x0 - col * block_cols
                window = (slice(top, top + ny), slice(left, left + nx))
                return data[window] if invalid is None else np.ma.MaskedArray(data[window], mask=invalid[window])
        data, mask = _fill(self._dtype, self.nodata_value(), self._masked, (max(ny, 0), max(nx, 0)))
        top, bottom, left, right = max(y0, 0), min(y0 + ny, rows), max(x0, 0), min(x0 + nx, cols)
        for row in range(top // block_rows, -(-bottom // block_rows)) if top < bottom and left < right else ():
            r0, r1 = max(top, row * block_rows), min(bottom, (row + 1) * block_rows)
            for col in range(left // block_cols, -(-right // block_cols)):
                if row * across + col not in self._tiles:
                    continue
                c0, c1 = max(left, col * block_cols), min(right, (col + 1) * block_cols)
                cells, invalid = self._tile(row, col)
                source = (slice(r0 - row * block_rows, r1 - row * block_rows),
                          slice(c0 - col * block_cols, c1 - col * block_cols))
                target = (slice(r0 - y0, r1 - y0), slice(c0 - x0, c1 - x0))
                data[target] = cells[source]
                if mask is not None:
                    mask[target] = False if invalid is None else invalid[source]
        return data if mask is None else np.ma.MaskedArray(data, mask=mask)


def _array_reader(data, mask):
    def read(x0, y0, nx, ny):
        cells = data[y0:y0 + ny, x0:x0 + nx]
        return cells if mask is None else np.ma.MaskedArray(cells, mask=mask[y0:y0 + ny, x0:x0 + nx])
    return read


def _oriented(recipe, cells):
    """Cells of a DataArray window in the engine's order (rows from the top) and type."""
    cells = np.asarray(cells)
    return np.ascontiguousarray(cells if recipe.lazy[2] else cells[::-1], dtype=np.dtype(recipe.dtype))


def _selection(recipe, x0, y0, nx, ny):
    """The isel() of a DataArray that holds the cells of a window (a grid stored south-up is
    read bottom to top)."""
    _, (ydim, xdim), north_up = recipe.lazy
    first = y0 if north_up else recipe.shape[0] - y0 - ny
    return {ydim: slice(first, first + ny), xdim: slice(x0, x0 + nx)}


def _data_array_reader(recipe, array):
    """read_window over a dask-backed DataArray, computing its chunks within the task."""
    dask = _dask("dask")

    def read(x0, y0, nx, ny):
        with dask.config.set(scheduler="sync"):
            return _oriented(recipe, array.isel(_selection(recipe, x0, y0, nx, ny)).values)
    return read


def _window_of(recipe, box):
    window = _partition.window(box, recipe.extent, recipe.res, recipe.shape, recipe.block)
    if window is None:
        return (0, 0, 0, 0)
    return None if window[2] * window[3] > WINDOW_CELLS else window


def _box(bounds):
    """(xmin, ymin, xmax, ymax) around the rows of `bounds` (n x 4) without NaN, or None."""
    bounds = bounds[~np.isnan(bounds).any(axis=1)]
    if not len(bounds):
        return None
    return (float(bounds[:, 0].min()), float(bounds[:, 1].min()), float(bounds[:, 2].max()), float(bounds[:, 3].max()))


class Job:
    """The parts of a call that every task shares: the rasters' recipes (`values`, `weights`),
    the stats as the caller gave them, the Options every task computes with, and the `token`
    that tells the call's tasks from other calls' on a worker."""

    def __init__(self, values, weights, stats, options, token=None):
        self.values = values
        self.weights = weights
        self.stats = stats
        self.options = options
        self.token = token
        self.meta = None  # the empty output frame of a lazy call

    @property
    def recipes(self):
        return self.values + self.weights

    @property
    def lazy(self):
        """Whether a raster is a dask-backed DataArray."""
        return any(recipe.lazy is not None for recipe in self.recipes)

    def _open(self, recipe, bounds, arrays, stack, store, held=None):
        """The raster source of `recipe` for features within `bounds` (n x 4); `held`: the cells
        of its window computed already, as (window, cells)."""
        opener = getattr(recipe, "open", None)
        if opener is not None:  # a source that opens itself (a raster with a further dimension, cell areas)
            return opener(_box(bounds), arrays, stack)
        if recipe.array is not None:
            # The whole array is on the worker already: every read is a view of it.
            return WindowSource(recipe, _array_reader(*arrays[recipe.array]), None)
        if recipe.lazy is not None:
            read = _data_array_reader(recipe, arrays[recipe.lazy[0]])
            if held is None:
                return WindowSource(recipe, read, _window_of(recipe, _box(bounds)))
            return WindowSource(recipe, read, held[0], held=_oriented(recipe, held[1]))
        rasterio = require("rasterio", f"reading the raster {recipe.path}")
        stack.enter_context(rasterio.Env(**http_retries(self.options.http_retries, self.options.http_retry_delay)))
        try:
            dataset = stack.enter_context(rasterio.open(recipe.path))
        except rasterio.errors.RasterioIOError as err:
            raise ValueError(f"a worker cannot read raster {recipe.path}: {err}{retries_note(recipe.path)}") from err
        inner = RasterioBandSource(dataset, recipe.band, recipe.name, recipe.label)
        tiles = _tile_grid(recipe).tiles_under(bounds[~np.isnan(bounds).any(axis=1)], TILE_SLACK)
        return TileSource(recipe, inner, tiles, store, self.token)

    def _sources(self, geometries, arrays, stack, held):
        shapely = require("shapely", "reading the features")
        bounds = shapely.bounds(geometries)
        store = TILES if self.token is not None else TileStore()
        store.use(self.token, cache_budgets(self.options.block_cache_mb)[0])
        sources = [self._open(recipe, bounds, arrays, stack, store, held.get(i))
                   for i, recipe in enumerate(self.recipes)]
        return sources[:len(self.values)], sources[len(self.values):]

    def compute(self, vectors, geometries, arrays):
        """The single-process Result of the call over `vectors`, whose features are placed as
        `geometries`."""
        with ExitStack() as stack:
            values, weights = self._sources(geometries, arrays, stack, {})
            with _quiet():
                return compute(vectors, values, self.stats, weights or None, self.options)

    def fields(self, geometries, rows, arrays, held, validate):
        """(fields, invalid) of the features `geometries` at input `rows`: the engine's fields
        {name: ColumnArray}, and the Invalid ones among those that `validate` marks (None: none)."""
        with ExitStack() as stack:
            values, weights = self._sources(geometries, arrays, stack, held)
            with _quiet():
                call = prepare(VectorTable(geometries, {}), values, self.stats, weights or None, self.options, stack)
                invalid = call.invalid(np.flatnonzero(validate)) if validate is not None and validate.any() else None
                fields = call.fields()
        if invalid is not None:
            invalid = Invalid(rows[invalid.rows], {int(rows[row]): reason for row, reason in invalid.reasons.items()})
        return fields, invalid


@contextmanager
def _quiet():
    """In a worker process, no warning that the client has given once for the whole job.

    Not in the client itself (a lazy frame computed by threads): filters changed by concurrent
    threads could stay changed, and the default filter shows a repeated warning once anyway."""
    try:
        _dask("distributed").get_worker()
    except ValueError:
        yield
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ZonixWarning)
        yield


class Task(NamedTuple):
    """What a task of an eager call gets: its input `rows`, their geometries Encoded, the cells
    of its dask-backed DataArrays computed already ({position among the recipes: (window,
    future)}), and which of its features to check for validity (a mask, or None)."""

    rows: np.ndarray
    geometries: Any
    held: dict
    validate: Any


def _eager_task(job, task, arrays):
    """(rows, fields, invalid) of one partition of an eager call (Job.fields). Errors reach the
    client of their own kind, saying the partition's rows; an engine error as a PartitionFailure."""
    rows = task.rows
    failure: BaseException | None = None
    try:
        geometries = _partition.decode(task.geometries)
        fields, invalid = job.fields(geometries, rows, arrays, task.held, task.validate)
    except ProcessingError as err:
        row = None if err.feature is None else int(rows[err.feature])
        cause = err.__cause__
        failure = PartitionFailure(row, str(cause or err), None if cause is None else _own_kind(cause))
    except Exception as err:  # noqa: BLE001 - every kind, as the client will see it
        failure = _own_kind(err, f"{err} (in the partition of input {_rows_text(rows)})")
    if failure is not None:
        raise failure  # out of the except clause: no cause or context travels with it
    return rows, fields, invalid


def _held_slices(client, job, arrays, geometries):
    """{position among the recipes: (window, future of its cells)} of the dask-backed DataArrays
    (among `arrays`, as the recipes name them) under a partition: the task then depends on those
    chunks only."""
    lazy = [(i, recipe) for i, recipe in enumerate(job.recipes) if recipe.lazy is not None]
    if not lazy:
        return {}
    box = _partition.bounds(geometries)
    held = {}
    for i, recipe in lazy:
        window = _window_of(recipe, box)
        if window is not None and window[2] and window[3]:
            cells = arrays[recipe.lazy[0]].isel(_selection(recipe, *window)).data
            held[i] = (window, client.compute(cells))
    return held


def _rows_text(rows):
    """Input rows as ranges, the first few of them: 'rows 3, 10-14 and 7 more'."""
    rows = np.sort(np.asarray(rows))
    breaks = np.flatnonzero(np.diff(rows) != 1) + 1
    runs = np.split(rows, breaks)
    shown = [f"{r[0]}" if len(r) == 1 else f"{r[0]}-{r[-1]}" for r in runs[:6]]
    rest = sum(len(r) for r in runs[6:])
    return "rows " + ", ".join(shown) + (f" and {rest} more" if rest else "")


# How long local worker processes may take to start, and to stop once told to, in seconds.
START_TIMEOUT = 60
STOP_TIMEOUT = 20


class _LocalWorkers:
    """`count` worker processes on this machine, each started as a program of its own (Dask's
    worker command, one thread each, listening on 127.0.0.1) for the scheduler at `address`.

    Nothing of the caller's main module is imported again, so that a call from a script
    without an `if __name__ == "__main__":` guard, from standard input or from a notebook
    starts them alike. Their output goes to a log file, shown only when they fail; they find
    the packages the caller imports from its own sys.path."""

    def __init__(self, address, count):
        self.count = count
        self._folder = tempfile.TemporaryDirectory(prefix="zonix-workers-")
        self.log = os.path.join(self._folder.name, "workers.log")
        memory = _dask("distributed.system").MEMORY_LIMIT // count  # the machine's memory, shared out
        command = [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", str(count),
                   "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard", "--memory-limit", str(memory),
                   "--death-timeout", str(START_TIMEOUT), "--local-directory", self._folder.name]
        paths = [path or os.getcwd() for path in sys.path]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if os.path.exists(p)))
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            env=env)

    def failure(self, what):
        """A RuntimeError saying `what` happened, with the end of the workers' log."""
        with open(self.log, errors="replace") as log:
            tail = log.read()[-3000:].strip()
        return RuntimeError(f"{what}; the worker processes said:\n{tail}" if tail else what)

    def wait(self, client):
        """Until all workers have joined the scheduler; raises RuntimeError when they cannot."""
        deadline = time.monotonic() + START_TIMEOUT
        while len(client.scheduler_info(n_workers=-1).get("workers", {})) < self.count:
            if self.process.poll() is not None:
                raise self.failure(f"the {self.count} local worker processes stopped while starting "
                                   f"(exit status {self.process.returncode})")
            if time.monotonic() > deadline:
                raise self.failure(f"the {self.count} local worker processes did not start within "
                                   f"{START_TIMEOUT} s")
            time.sleep(0.05)

    def stop(self):
        """Close the workers, before the scheduler closes, so that none of them is left calling
        a scheduler that is gone: the worker command closes them and itself on SIGTERM. One that
        does not in time is killed."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._folder.cleanup()


class Cluster:
    """The active Dask client, or a temporary local cluster of `workers` processes that is
    started for one call and closed after it: a scheduler in this process, on 127.0.0.1, and
    worker processes of their own (_LocalWorkers), then `owned`."""

    def __init__(self, workers):
        self.workers = workers
        self.owned = False
        self._stack = ExitStack()

    def __enter__(self):
        distributed = _dask("distributed")
        client = _active_client()
        if client is not None:
            return client
        try:
            cluster = self._stack.enter_context(distributed.LocalCluster(
                n_workers=0, processes=False, protocol="tcp://", host="127.0.0.1",
                dashboard_address=LOOPBACK_ANY_PORT))
            client = self._stack.enter_context(distributed.Client(cluster))
            workers = _LocalWorkers(cluster.scheduler_address, self.workers)
            # Closed first: the workers before the client and the scheduler.
            self._stack.callback(workers.stop)
            workers.wait(client)
        except BaseException:
            self._stack.close()
            raise
        self.owned = True
        return client

    def __exit__(self, *exc):
        self._stack.close()
        return False


def _scatter(client, arrays):
    # On every worker: tasks anywhere read them, and a restarted worker gets them back from another.
    return client.scatter(arrays, broadcast=True, hash=False) if arrays else []


def _raise_failure(task, rows, describe):
    """Raise the failure of a task that failed, in the terms of the input rows."""
    scheduler = _dask("distributed")
    try:
        task.result()
        return
    except PartitionFailure as failure:
        if failure.row is None:
            error = ProcessingError(f"processing: {failure.message} (in the partition of input {_rows_text(rows)})")
        else:
            error = ProcessingError(f"{describe(failure.row)}: {failure.message}")
        error.feature = failure.row
        cause = failure.cause
    except scheduler.KilledWorker:
        error = ProcessingError(f"a worker process died while computing the {len(rows)} features at input "
                                f"{_rows_text(rows)} (a crash in native code, or out of memory), on every "
                                f"worker that Dask tried them on")
        error.rows = np.sort(rows)
        cause = None
    raise error from cause


def _recipe_of(source, arrays):
    """The RasterRecipe of a client's raster source; arrays to send are appended to `arrays`."""
    _check_sendable([source])
    return source.recipe(arrays)


def _raster_crs(recipes):
    return next((recipe.crs for recipe in recipes if recipe.crs is not None), None)


def _reference_grid(recipes):
    """The TileGrid along whose tiles to cut the features: that of the file with the most cells,
    whose reads cost the most; without files, the finest raster's cells in square blocks."""
    files = [recipe for recipe in recipes if recipe.path is not None]
    if files:
        return _tile_grid(max(files, key=lambda recipe: recipe.shape[0] * recipe.shape[1]))
    finest = min(recipes, key=lambda recipe: recipe.res[0] * recipe.res[1])
    return _partition.TileGrid(finest.extent, finest.res, finest.shape, (BLOCK_SIDE, BLOCK_SIDE))


# The blocks along which features are cut when no raster is a file.
BLOCK_SIDE = 256


def _costs(bounds, grid):
    """The work of every feature in one process, roughly: SECONDS_PER_FEATURE and SECONDS_PER_CELL
    for every cell under its extent on `grid`."""
    present = ~np.isnan(bounds).any(axis=1)
    costs = np.full(len(bounds), SECONDS_PER_FEATURE / 4)
    row0, col0, row1, col1 = grid.cells(bounds[present], margin=0)
    costs[present] = SECONDS_PER_FEATURE + (row1 - row0 + 1) * (col1 - col0 + 1) * SECONDS_PER_CELL
    return costs


def _validated_here(call, geometries):
    """(the Invalid among the features whose placed geometry is not their input geometry, which
    the client checks; a mask of the others, which the workers check on their copies, or None
    when no feature needs checking)."""
    none = Invalid(np.zeros(0, dtype=np.int64), {})
    if call.options.fix_invalid or not call.table.shapely:
        return none, None
    inputs = call.table.geometries
    same: np.ndarray = np.ones(len(geometries), dtype=bool)
    if geometries is not inputs:
        same = np.fromiter((a is b for a, b in zip(geometries, inputs)), dtype=bool, count=len(geometries))
    moved = np.flatnonzero(~same)
    return (call.invalid(moved) if len(moved) else none), same


class _Regions:
    """Which partition each worker computes next: those of its own region, one after the other,
    so that it reads the tiles they share once; when its region is done, it takes a region no
    live worker has, else the last partitions of the region with the most work left."""

    def __init__(self, parts, costs):
        count = max(part.region for part in parts) + 1
        self.queues: list[deque] = [deque() for _ in range(count)]
        self.left = [0.0] * count
        for i, part in enumerate(parts):
            self.queues[part.region].append(i)
            self.left[part.region] += float(costs[i])
        self.costs = costs
        self.owner: dict = {}  # worker address -> region

    def __bool__(self):
        return any(self.queues)

    def _take(self, region, last=False):
        i = self.queues[region].pop() if last else self.queues[region].popleft()
        self.left[region] -= float(self.costs[i])
        return i

    def next_for(self, worker, live):
        """The partition for `worker` to compute next (live: the workers there are), or None."""
        region = self.owner.get(worker)
        if region is not None and self.queues[region]:
            return self._take(region)
        held = {r for w, r in self.owner.items() if w in live and w != worker}
        free = [r for r, queue in enumerate(self.queues) if queue and r not in held]
        if free:
            self.owner[worker] = max(free, key=lambda r: self.left[r])
            return self._take(self.owner[worker])
        busy = [r for r, queue in enumerate(self.queues) if queue]
        return self._take(max(busy, key=lambda r: self.left[r]), last=True) if busy else None


# Tasks a worker holds at once per thread: one computing, one to start next without waiting for
# the client. Dask counts every task a worker holds as suspect when the worker dies, so no more.
TASKS_PER_THREAD = 2
# How often the client asks the scheduler which workers there are, at most, in seconds.
WORKERS_EVERY = 0.5
# How long the client lets the first tasks go out before it hands out the next, in seconds.
FIRST_WAIT = 0.1


# How long the client waits for the scheduler to say which workers there are, in seconds.
ASK_TIMEOUT = 2.0


def _workers_of(client, previous):
    """{address: threads} of the workers there are now; `previous` when the scheduler does not
    answer in time. A scheduler that is gone would be called again until the connection times
    out (30 s); the call learns of it from its tasks, which Dask cancels at once."""
    if client.status != "running":
        return previous
    try:
        info = client.sync(client.scheduler.identity, n_workers=-1, callback_timeout=ASK_TIMEOUT)
    except (OSError, TimeoutError, asyncio.TimeoutError):
        return previous
    return {address: worker.get("nthreads", 1) for address, worker in info.get("workers", {}).items()}


def run(call):
    """The engine's fields {name: ColumnArray in input order} of a prepared run.Call, computed by
    Dask workers: on the active client, else on local workers started for it; warns about the
    invalid geometries as one process would.

    The features are cut into regions along the tiles of the largest file (_partition.plan),
    one per planned worker and each into a few partitions. A worker gets the partitions of one
    region in turn (_Regions) and keeps the tiles they share across them (TileStore), so that a
    tile is read about once in the whole job; the client hands out a partition when a worker
    has room for it, so that a worker that is done takes work from others, and a worker lost
    leaves only the tasks it held to Dask to compute again. Every task plans the same
    operations under the same field names from the same stats, over the features of its
    partition, which are in the rasters' CRS and longitudes already, and returns its fields as
    columns, joined once at the end."""
    shapely = require("shapely", "workers=")
    scheduler = _dask("distributed")
    options = call.options
    geometries = np.asarray(call.geometries, dtype=object)
    if not shapely.is_geometry(geometries[not_none(geometries)]).all():
        # GeoJSON-like geometries, read without shapely's help.
        geometries = np.array([None if g is None else shapely.geometry.shape(g) for g in geometries], dtype=object)
    count = len(geometries)
    if count == 0:
        return {name: ColumnArray.of([]) for name in call.field_names}
    arrays: list = []
    values, weights = [_recipe_of(s, arrays) for s in call.values], [_recipe_of(s, arrays) for s in call.weights]
    # The features are read, checked and placed already, the rasters' nodata values are in their
    # recipes, and the fields are all a task gives back.
    job = Job(values, weights, call.stats, replace(
        options, nodata=None, include_cols=(), include_geom=False, output="pandas", layer=None,
        vectors_crs=_raster_crs(values + weights), fix_invalid=False, strategy=call.strategy, progress=False,
        workers=None, threads=_task_threads(options)), token=uuid.uuid4().hex[:12])
    bar = None
    if options.progress:
        bar = require("tqdm", "progress=True").tqdm(total=count, unit="feature", desc="zonix")
    cluster = Cluster(options.workers)
    with cluster as client:
        live, asked = _workers_of(client, {}), time.monotonic()
        ready = _warm_up(client, job, live)
        with phase("partition"):
            bounds = shapely.bounds(geometries)
            grid = _reference_grid(job.recipes)
            costs = _costs(bounds, grid)
            vertices = shapely.get_num_coordinates(geometries)
            parts = _partition.plan(bounds, grid, options.workers,
                                    _partition.partition_count(count, options.workers, int(vertices.sum()) * 16), costs)
            regions = _Regions(parts, [costs[part.rows].sum() for part in parts])
            encoded = _partition.Encoder(geometries, [part.rows for part in parts], vertices)
        with phase("validity"):
            invalid, validate = _validated_here(call, geometries)
        local, arrays = arrays, _scatter(client, arrays)
        held: dict = {}  # future -> (the worker it was given to, or None; its partition)
        counted: set = set()  # the finished ones the progress bar has counted
        fetches = _Fetches(client)

        def send(i, worker):
            # The features travel in the tasks themselves, so that the scheduler can send them
            # again when a worker is lost.
            rows = parts[i].rows
            held_slices = _held_slices(client, job, local, geometries[rows]) if job.lazy else {}
            task = Task(rows, encoded[i], held_slices, None if validate is None else validate[rows])
            home = {} if worker is None else {"workers": [worker], "allow_other_workers": True}
            future = client.submit(_eager_task, job, task, arrays, key=f"zonix-{job.token}-{i}-{uuid.uuid4().hex[:6]}",
                                   pure=False, **home)
            held[future] = (worker, i)

        def hand_out(live, turns=None):
            # A task given to a worker that is gone waits for no other worker once none runs (Dask
            # keeps it for the lost one): it is given again, to any. So is one whose result was
            # lost with its worker.
            for future, (worker, i) in list(held.items()):
                if worker is not None and worker not in live and future.status not in ("finished", "error"):
                    del held[future]
                    counted.discard(future)
                    future.cancel()
                    send(i, None)
            load = Counter(worker for future, (worker, _) in held.items() if future.status != "finished")
            if not live:  # none there now: Dask starts them when workers come
                while regions:
                    send(regions.next_for(None, live), None)
            # Round by round, so that every worker has a task to start before any has its next;
            # `turns`: the most rounds to hand out now.
            most = TASKS_PER_THREAD * max(live.values(), default=0)
            for turn in range(most if turns is None else min(turns, most)):
                for worker in sorted(live):
                    if turn < TASKS_PER_THREAD * live[worker] and load[worker] <= turn and regions:
                        send(regions.next_for(worker, live), worker)
                        load[worker] += 1

        def tally():
            # Every finished task, including those that finished after the last look (which no
            # longer run when the loop looks again), counted once, and its result fetched.
            done = {}
            for future, (_, i) in held.items():
                if future.status == "finished" and future not in counted:
                    counted.add(future)
                    done[future] = i
                    if bar is not None:
                        bar.update(len(parts[i].rows))
            fetches.fetch(done)

        try:
            # One task per worker first, then a short wait: while the client encodes tasks, the
            # event loop that sends them (and, in a local cluster, the scheduler's) waits for the
            # interpreter lock, and the workers for their first task.
            with phase("start"):
                hand_out(live, turns=1)
            every = FIRST_WAIT
            while True:
                running = [future for future in held if future.status != "finished"]
                if not running and not regions:
                    break
                with phase("wait"):
                    try:
                        scheduler.wait(running, timeout=every, return_when="FIRST_COMPLETED")
                    except (TimeoutError, asyncio.TimeoutError):  # one kind from Python 3.11 on
                        pass
                with phase("collect"):
                    for future in running:
                        if future.status not in ("finished", "pending"):
                            _raise_failure(future, parts[held[future][1]].rows, call.describe)
                    tally()
                every = WORKERS_EVERY
                with phase("feed"):  # while the workers compute what they have
                    if time.monotonic() - asked > WORKERS_EVERY:
                        live, asked = _workers_of(client, live), time.monotonic()
                    hand_out(live)
            tally()
            with phase("gather"):
                blocks = fetches.blocks(held)
        except CancelledError as err:
            if client.status == "running":
                raise
            # Dask cancels every task at once when the scheduler goes; saying so beats its list of them.
            done = sum(future.status == "finished" for future in held)
            raise ConnectionError(f"lost the connection to the Dask scheduler at {client.scheduler.address} with "
                                  f"{len(parts) - done} of {len(parts)} partitions not done") from err
        finally:
            # Every result and scattered array is released now, not when its future is collected: a
            # cluster closed next would otherwise lose them and tell of it. Without a scheduler
            # there is none to tell, and asking would wait for it to come back.
            if client.status == "running":
                client.cancel(list(held) + ready + [a for a in arrays if isinstance(a, scheduler.Future)])
                if not cluster.owned:  # workers that stop next drop their tiles anyway
                    _release(client, job.token)
            if bar is not None:
                bar.close()
    with phase("collect"):
        rows = np.concatenate([block[0] for block in blocks])
        fields = {name: ColumnArray.joined([block[1][name] for block in blocks]).placed(rows)
                  for name in call.field_names}
        found = [invalid] + [block[2] for block in blocks if block[2] is not None]
    call.warn_invalid(Invalid.merged(found))
    return fields


def _ready(paths, retries):
    """Nothing, once this worker process has imported what a task uses (unpickling this function
    imports the package) and opened the files once (which registers GDAL's drivers and, for a
    remote file, keeps its header)."""
    importlib.import_module("shapely")
    if not paths:
        return
    rasterio = importlib.import_module("rasterio")
    with rasterio.Env(**retries):
        for path in paths:
            try:
                with rasterio.open(path):
                    pass
            except Exception:  # noqa: BLE001 - the tasks that read it say why it fails
                log.debug("a worker could not open %s ahead of its tasks", path, exc_info=True)


def _warm_up(client, job, live):
    """Futures of one _ready task for each of the `live` workers, sent before the client cuts the
    job: a fresh worker process spends most of a second importing, which its first task would
    otherwise wait for while the others compute. Nothing waits for them (a worker may be lost
    with one); they are cancelled with the job."""
    paths = sorted({recipe.path for recipe in job.recipes if recipe.path is not None})
    retries = http_retries(job.options.http_retries, job.options.http_retry_delay)
    return [client.submit(_ready, paths, retries, key=f"zonix-{job.token}-ready-{n}", workers=[worker],
                          allow_other_workers=False, pure=False)
            for n, worker in enumerate(sorted(live))]


def _release(client, token):
    """Tell the workers to drop the tiles of job `token`, waiting neither for them (a worker may be
    gone) nor for the scheduler: the call returns meanwhile."""

    async def release():
        try:
            await client.run(_release_tiles, token, wait=False, asynchronous=True)
        except Exception:  # noqa: BLE001 - a lost scheduler: the workers drop them with the next job
            log.debug("workers not told to drop the tiles of job %s", token, exc_info=True)
    asyncio.run_coroutine_threadsafe(release(), client.loop.asyncio_loop)


class _Fetches:
    """The results of a job's finished tasks, fetched on the client's event loop while the
    workers compute the others, so that the call waits at the end only for the last few. A
    fetch that fails (its worker lost) is made again at the end; a partition's result is the
    same whichever of its tasks gave it."""

    def __init__(self, client):
        self._client = client
        self._pending: list = []  # (partitions, concurrent future of their results)

    def fetch(self, futures):
        """Start fetching the results of `futures` ({future: its partition})."""
        if futures:
            coroutine = self._client.gather(list(futures), asynchronous=True)
            self._pending.append((list(futures.values()),
                                  asyncio.run_coroutine_threadsafe(coroutine, self._client.loop.asyncio_loop)))

    def blocks(self, held):
        """The results of every partition of `held` ({future: (worker, partition)}, all finished)."""
        got: dict = {}  # partition -> its result
        for partitions, pending in self._pending:
            try:
                got.update(zip(partitions, pending.result()))
            except (Exception, CancelledError, asyncio.CancelledError):  # noqa: BLE001 - fetched again below
                log.debug("results of partitions %s fetched again", partitions, exc_info=True)
        self._pending.clear()
        rest = {future: i for future, (_, i) in held.items() if i not in got}
        got.update(zip(rest.values(), self._client.gather(list(rest))))
        return [got[i] for _, i in held.values()]


class _Opaque:
    """Values that dask hands to a task as they are, never looking inside (a dask-backed array
    among them stays lazy, to be read window by window in the task)."""

    def __init__(self, value):
        self.value = value


def _placed(frame, job):
    """The geometries of `frame` as the engine takes them (in the rasters' CRS and longitudes),
    which the task's windows must hold."""
    table = read_vectors(frame)
    if job.options.vectors_crs is not None:  # the caller's word on the frame's CRS
        table.crs = job.options.vectors_crs
    crs = _raster_crs(job.recipes)
    extents = [recipe.extent for recipe in job.recipes]
    extent = (min(e[0] for e in extents), min(e[1] for e in extents), max(e[2] for e in extents),
              max(e[3] for e in extents))
    geometries, _, _ = place(table, None if crs is None else as_crs(crs), extent)
    return geometries


def _lazy_task(frame, job, arrays, partition_info=None):
    """The output frame of one partition of a dask-geopandas frame. Errors reach the client of
    their own kind, saying the partition."""
    if len(frame) == 0:
        return job.meta
    number = (partition_info or {}).get("number")
    where = "" if number is None else f"partition {number}, "
    failure: BaseException | None = None
    try:
        result = job.compute(frame, _placed(frame, job), arrays.value)
    except ProcessingError as err:
        if err.feature is not None:
            where += f"index {frame.index[err.feature]!r}, "
        failure = ProcessingError(f"{where}{err}")
        failure.__cause__ = None if err.__cause__ is None else _own_kind(err.__cause__)
    except Exception as err:  # noqa: BLE001 - every kind, as the client will see it
        failure = _own_kind(err, f"{err} (in {where.rstrip(', ') or 'a partition'})")
    if failure is not None:
        raise failure  # out of the except clause: only the causes set here travel with it
    return build_output(result, job.options.output, job.options.include_geom)


def _sample(frame):
    """One row with the columns and dtypes of `frame`, and no geometry: it reads no raster."""
    geopandas = require("geopandas", "a dask-geopandas frame")
    sample = frame._meta_nonempty.iloc[:1].copy()  # noqa: SLF001 - dask's own sample of the columns
    sample[frame.geometry.name] = geopandas.GeoSeries([None] * len(sample), index=sample.index, crs=frame.crs)
    return sample


def _task_threads(options):
    """The engine threads of one task: workers and Dask's schedulers run tasks side by side
    already, so one unless the call says otherwise."""
    return 1 if options.threads is None else options.threads


def lazy_zonal_stats(frame, rasters, stats, weights, options):
    """zonal_stats over a dask-geopandas GeoDataFrame (`options`: made for a lazy result): a lazy
    frame of one partition per input partition, with its index; each partition is computed by a
    task that opens the rasters itself."""
    with ExitStack() as stack:
        values, weight_sources = open_rasters(rasters, weights, options, stack)
        # The call checked on one row without geometry, in the client (which also gives the
        # sources their nodata values, which their recipes carry); its output is the meta.
        result = compute(_sample(frame), values, stats, weight_sources or None, options)
        arrays: list = []
        job = Job([_recipe_of(s, arrays) for s in values], [_recipe_of(s, arrays) for s in weight_sources], stats,
                  replace(options, nodata=None, threads=_task_threads(options)))
        job.meta = build_output(result, options.output, options.include_geom).iloc[:0]
    # One copy of the arrays on every worker of the active client; without one, the tasks run in
    # this process and share them.
    shared: Any = _Opaque(arrays)
    client = _active_client()
    if client is not None:
        shared = client.scatter(shared, broadcast=True, hash=False)
    return frame.map_partitions(_lazy_task, job, shared, meta=job.meta)


# What one process takes, roughly, for a feature and for a cell under the features' extents, and
# what local workers add to a job of any size (starting, closing, sending the tasks): the figures
# of bench/small_jobs.py on a tiled GeoTIFF with count, mean, max and a quantile (about 60 us, 200
# ns, and 3 s for 4 workers).
SECONDS_PER_FEATURE = 60e-6
SECONDS_PER_CELL = 200e-9
WORKER_START_SECONDS = 3.0


def cells_under(geometries, sources):
    """The cells of every raster under the features' extents, summed."""
    shapely = require("shapely", "workers=")
    present = _partition.present_geometries(geometries)
    if not present.any():
        return 0
    bounds = shapely.bounds(geometries[present])
    cells = 0.0
    for grid in filter(None, map(source_grid, sources)):
        xmin, ymin, xmax, ymax, dx, dy = grid
        width = np.clip(bounds[:, 2], xmin, xmax) - np.clip(bounds[:, 0], xmin, xmax)
        height = np.clip(bounds[:, 3], ymin, ymax) - np.clip(bounds[:, 1], ymin, ymax)
        cells += float(np.sum((width / dx + 1) * (height / dy + 1) * ((width > 0) | (height > 0))))
    return cells


def worth_workers(geometries, sources, workers):
    """Whether to compute on workers: always on an active client; on local workers when the job's
    work in one process (SECONDS_PER_FEATURE, SECONDS_PER_CELL), spread over them, saves more
    than starting them costs (WORKER_START_SECONDS). The choice and its figures go to the "zonix"
    logger at debug level."""
    _check_sendable(sources)
    if _active_client() is not None:
        return True
    geometries = np.asarray(geometries, dtype=object)
    cells = cells_under(geometries, sources)
    seconds = len(geometries) * SECONDS_PER_FEATURE + cells * SECONDS_PER_CELL
    saved = seconds * (1 - 1 / workers)
    worth = saved > WORKER_START_SECONDS
    log.debug("workers=%d: %s: %d features over about %.3g cells, about %.2g s in one process, of which %d "
              "local workers would save %.2g s against the %.2g s they take to start", workers,
              "on local workers" if worth else "computed in this process", len(geometries), cells, seconds,
              workers, saved, WORKER_START_SECONDS)
    return worth


def _active_client():
    try:
        return _dask("distributed").default_client()
    except ValueError:
        return None


class connect:
    """Makes the Dask scheduler at `address` the active one for a block; gives the number of
    workers to plan for: `workers`, or all those the scheduler has."""

    def __init__(self, address, workers=None):
        self.address = address
        self.workers = workers
        self._client: Any = None

    def __enter__(self):
        distributed = _dask("distributed", "--scheduler")
        try:
            self._client = distributed.Client(self.address, timeout=30)
        except OSError as err:
            raise OSError(f"cannot reach the Dask scheduler at {self.address}: {err}") from err
        self._current = self._client.as_current()
        self._current.__enter__()
        count = self.workers or len(self._client.scheduler_info().get("workers", {}))
        if count < 1:
            self.__exit__(None, None, None)
            raise RuntimeError(f"the Dask scheduler at {self.address} has no workers")
        return count

    def __exit__(self, *exc):
        self._current.__exit__(*exc)
        if self._client.status in ("running", "closed"):
            self._client.close()
            return False
        # Closed while it tries to reach a scheduler that is gone: Dask logs the attempt it stops
        # as an error, at length, after the call has said what happened.
        logger = logging.getLogger("distributed.client")
        level = logger.level
        logger.setLevel(logging.CRITICAL)
        try:
            _close_lost(self._client)
        finally:
            logger.setLevel(level)
        return False


# How long each try to close a client whose scheduler is gone may take, and how many tries.
LOST_CLOSE_STEP = 1.0
LOST_CLOSE_TRIES = 5


def _close_lost(client):
    """Closes a client whose scheduler is gone, within a few seconds. Dask's close cancels the
    client's attempt to reconnect and waits for it to end; the connection step can swallow that
    cancel (when its own wait ends at the same moment), and the attempt then runs on to the
    client's connect timeout (30 s) with close waiting for it. So each wait is bounded and the
    attempt is cancelled again until it ends."""
    for _ in range(LOST_CLOSE_TRIES):
        try:
            client.close(timeout=LOST_CLOSE_STEP)
            return
        except (TimeoutError, asyncio.TimeoutError):
            reconnecting = getattr(client, "_handle_report_task", None)
            if reconnecting is not None:
                client.loop.add_callback(reconnecting.cancel)
