"""zonal_stats on many worker processes, on one machine or a cluster, through Dask distributed.

The features are cut into spatial partitions (runs along a Hilbert curve). Each task receives
its partition's features as WKB and a light description of every raster (a file path and band,
or a scattered array, with the grid, nodata and CRS the client found), opens the rasters
itself, holds only the window under its own features, and runs the single-process path on its
partition. Nothing unpicklable (an open dataset, an engine object) enters the task graph, and
every result equals that of one process bit for bit: the rasters keep their grids, so the
engine meets exactly the cells and the arithmetic it meets in one process.
"""

import importlib
import logging
import os
import subprocess
import sys
import tempfile
import time
import uuid
import warnings
from contextlib import ExitStack, contextmanager
from dataclasses import replace
from typing import Any

import numpy as np

from . import _partition
from ._optional import require
from .errors import ProcessingError, ZonixWarning
from .passes import source_grid
from .run import as_crs, compute
from .sources import BandSource, RasterioBandSource, raster_sources
from .vectors import place, read_vectors
from .writers import build_output

DASK_HINT = 'pip install "zonix[dask]"'

log = logging.getLogger("zonix")

# The largest window a task holds in memory, in cells (128 MiB of float32); a partition
# spread wider reads its cells from the file block by block instead.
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
    """An engine error in a task, with the input row of the feature it stopped at (None: not known)."""

    def __init__(self, row, message):
        super().__init__(row, message)
        self.row = row
        self.message = message


def _check_sendable(sources):
    """Refuse a raster that a task could not open itself, whether or not the job goes to workers,
    so that a call does not fail or pass by its size."""
    for source in sources:
        if getattr(source, "recipe", None) is None:
            raise TypeError(f"workers=: the raster {source.name()!r} ({type(source).__name__}) cannot be sent to "
                            f"worker processes; give rasters as files, rasterio datasets or arrays")


class WindowSource(BandSource):
    """A raster band as a task sees it: the client's grid, nodata value and CRS, and the cells
    of one window held in memory.

    The grid is the whole raster's, not the window's, so that every crop and block of the
    engine's working grid, and every cell edge, is computed from the same numbers as in one
    process. Reads inside the window are views of it. Cells outside the window lie more than
    a cell away from every feature of the partition, so the engine never uses their values (it
    reads values only where a feature covers a cell); reads that reach past the window, as the
    blocks of the raster strategy do, get them filled with nodata. `window` None: no window is
    held, every read goes to `read`; so it is also when the window cannot be read, so that a
    read error reaches the engine at the feature whose own cells cannot be read. `held`: the
    window's cells, when they are known already; `inner`: the file's own source, if any."""

    def __init__(self, recipe, read, window, held=None, inner=None):
        super().__init__(recipe.name, recipe.extent, recipe.res, recipe.nodata, recipe.crs, recipe.label, recipe.native)
        self._read = read
        self._inner = inner
        self._window = window
        self._held = held
        self._dtype = np.dtype(recipe.dtype)
        self._masked = recipe.masked

    def use_blocks(self, cache):
        """Read the file through `cache` (a BlockCache, or None) when no window is held; a held
        window is read in one piece."""
        if self._inner is not None and self._window is None:
            self._inner.use_blocks(cache)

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
        return self._filled(x0, y0, nx, ny)

    def _filled(self, x0, y0, nx, ny):
        nodata = self.nodata_value()
        fill = nodata if nodata is not None else (np.nan if self._dtype.kind == "f" else 0)
        data = np.full((max(ny, 0), max(nx, 0)), fill, dtype=self._dtype)
        mask = np.ones(data.shape, dtype=bool) if self._masked else None
        wx, wy, wnx, wny = self._window
        cx0, cx1 = max(x0, wx), min(x0 + nx, wx + wnx)
        cy0, cy1 = max(y0, wy), min(y0 + ny, wy + wny)
        if cx0 < cx1 and cy0 < cy1:
            part = self._held[cy0 - wy:cy1 - wy, cx0 - wx:cx1 - wx]
            data[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0] = np.ma.getdata(part)
            if mask is not None:
                mask[cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0] = np.ma.getmaskarray(part)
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


def _open(recipe, box, arrays, stack, held=None):
    """The WindowSource of `recipe` for a partition whose features lie within `box`; `held`: its
    window's cells, computed already as (window, cells)."""
    if recipe.array is not None:
        # The whole array is on the worker already: every read is a view of it.
        return WindowSource(recipe, _array_reader(*arrays[recipe.array]), None)
    if recipe.lazy is not None:
        read = _data_array_reader(recipe, arrays[recipe.lazy[0]])
        if held is None:
            return WindowSource(recipe, read, _window_of(recipe, box))
        return WindowSource(recipe, read, held[0], held=_oriented(recipe, held[1]))
    rasterio = require("rasterio", f"reading the raster {recipe.path}")
    try:
        dataset = stack.enter_context(rasterio.open(recipe.path))
    except rasterio.errors.RasterioIOError as err:
        raise ValueError(f"a worker cannot read raster {recipe.path}: {err}") from err
    inner = RasterioBandSource(dataset, recipe.band, recipe.name, recipe.label)
    return WindowSource(recipe, inner.read_window, _window_of(recipe, box), inner=inner)


class Job:
    """The parts of a call that every task shares: the rasters' recipes (`values`, `weights`),
    the stats as the caller gave them, and the Options every task computes with."""

    def __init__(self, values, weights, stats, options):
        self.values = values
        self.weights = weights
        self.stats = stats
        self.options = options
        self.meta = None  # the empty output frame of a lazy call

    @property
    def recipes(self):
        return self.values + self.weights

    def compute(self, vectors, box, arrays, held=None):
        """The single-process Result of the call over `vectors`, whose features lie within `box`;
        `held`: {position among the recipes: (window, cells)} computed for this partition already."""
        held = held or {}
        with ExitStack() as stack:
            sources = [_open(recipe, box, arrays, stack, held.get(i)) for i, recipe in enumerate(self.recipes)]
            values, weights = sources[:len(self.values)], sources[len(self.values):]
            with _quiet():
                return compute(vectors, values, self.stats, weights or None, self.options)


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


def _eager_task(job, part, arrays):
    """The engine's fields of one partition of an eager call: (rows, {field name: list})."""
    shapely = require("shapely", "reading the features")
    rows, wkb, held = part
    geometries = shapely.from_wkb(wkb)
    try:
        result = job.compute(list(geometries), _partition.bounds(geometries), arrays, held=held)
    except ProcessingError as err:
        row = None if err.feature is None else int(rows[err.feature])
        raise PartitionFailure(row, str(err.__cause__ or err)) from None
    return rows, result.fields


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
    worker processes of their own (_LocalWorkers)."""

    def __init__(self, workers):
        self.workers = workers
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
        return client

    def __exit__(self, *exc):
        self._stack.close()
        return False


def _scatter(client, arrays):
    # On every worker: tasks anywhere read them, and a restarted worker gets them back from another.
    return client.scatter(arrays, broadcast=True, hash=False) if arrays else []


def _outcome(task, rows, describe):
    """A finished task's (rows, fields), or its failure in the terms of the input rows."""
    scheduler = _dask("distributed")
    try:
        return task.result()
    except PartitionFailure as failure:
        if failure.row is None:
            error = ProcessingError(f"processing: {failure.message} (in the partition of input {_rows_text(rows)})")
        else:
            error = ProcessingError(f"{describe(failure.row)}: {failure.message}")
        error.feature = failure.row
    except scheduler.KilledWorker:
        error = ProcessingError(f"a worker process died while computing the {len(rows)} features at input "
                                f"{_rows_text(rows)} (a crash in native code, or out of memory), on every "
                                f"worker that Dask tried them on")
        error.rows = np.sort(rows)
    raise error from None


def _recipe_of(source, arrays):
    """The RasterRecipe of a client's raster source; arrays to send are appended to `arrays`."""
    _check_sendable([source])
    return source.recipe(arrays)


def _raster_crs(recipes):
    return next((recipe.crs for recipe in recipes if recipe.crs is not None), None)


def run(call):
    """The engine's fields {name: list in input order} of a prepared run.Call, computed by Dask
    workers: on the active client, else on local workers started for it.

    Every task plans the same operations under the same field names from the same stats, over
    the features of its partition, which are in the rasters' CRS and longitudes already."""
    shapely = require("shapely", "workers=")
    scheduler = _dask("distributed")
    options = call.options
    geometries = np.asarray(call.geometries, dtype=object)
    if not shapely.is_geometry(geometries[[g is not None for g in geometries]]).all():
        # GeoJSON-like geometries, read without shapely's help.
        geometries = np.array([None if g is None else shapely.geometry.shape(g) for g in geometries], dtype=object)
    count = len(geometries)
    columns = {name: [None] * count for name in call.field_names}
    if count == 0:
        return columns
    arrays: list = []
    values, weights = [_recipe_of(s, arrays) for s in call.values], [_recipe_of(s, arrays) for s in call.weights]
    # The features are read, checked and placed already, the rasters' nodata values are in their
    # recipes, and the fields are all a task gives back.
    job = Job(values, weights, call.stats, replace(
        options, nodata=None, include_cols=(), include_geom=False, output="pandas", layer=None,
        vectors_crs=_raster_crs(values + weights), fix_invalid=False, strategy=call.strategy, progress=False,
        workers=None))
    size = int(shapely.get_num_coordinates(geometries).sum()) * 16  # about the size of their WKB
    parts = _partition.split(_partition.spatial_order(geometries),
                             _partition.partition_count(count, options.workers, size))
    bar = None
    if options.progress:
        bar = require("tqdm", "progress=True").tqdm(total=count, unit="feature", desc="zonix")
    with Cluster(options.workers) as client:
        local, arrays = arrays, _scatter(client, arrays)
        token = uuid.uuid4().hex[:12]
        # The features travel in the tasks themselves, so that the scheduler can send them again
        # when a worker is lost; the first tasks start while the others are still being encoded.
        tasks = {}
        for i, rows in enumerate(parts):
            part = (rows, shapely.to_wkb(geometries[rows]), _held_slices(client, job, local, geometries[rows]))
            tasks[client.submit(_eager_task, job, part, arrays, key=f"zonix-{token}-{i}", pure=False)] = rows
        try:
            for task in scheduler.as_completed(list(tasks)):
                rows, fields = _outcome(task, tasks[task], call.describe)
                rows = rows.tolist()
                for name, part in fields.items():
                    column = columns[name]
                    for row, value in zip(rows, part):
                        column[row] = value
                if bar is not None:
                    bar.update(len(rows))
        finally:
            # Every result and scattered array is released now, not when its future is collected: a
            # cluster closed next would otherwise lose them and tell of it.
            client.cancel(list(tasks) + [a for a in arrays if isinstance(a, scheduler.Future)])
            if bar is not None:
                bar.close()
    return columns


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
    """The output frame of one partition of a dask-geopandas frame."""
    if len(frame) == 0:
        return job.meta
    box = _partition.bounds(_placed(frame, job))
    try:
        result = job.compute(frame, box, arrays.value)
    except ProcessingError as err:
        number = (partition_info or {}).get("number")
        where = "" if number is None else f"partition {number}, "
        if err.feature is not None:
            where += f"index {frame.index[err.feature]!r}, "
        raise ProcessingError(f"{where}{err}") from err.__cause__
    return build_output(result, job.options.output, job.options.include_geom)


def _sample(frame):
    """One row with the columns and dtypes of `frame`, and no geometry: it reads no raster."""
    geopandas = require("geopandas", "a dask-geopandas frame")
    sample = frame._meta_nonempty.iloc[:1].copy()  # noqa: SLF001 - dask's own sample of the columns
    sample[frame.geometry.name] = geopandas.GeoSeries([None] * len(sample), index=sample.index, crs=frame.crs)
    return sample


def lazy_zonal_stats(frame, rasters, stats, weights, options):
    """zonal_stats over a dask-geopandas GeoDataFrame (`options`: made for a lazy result): a lazy
    frame of one partition per input partition, with its index; each partition is computed by a
    task that opens the rasters itself."""
    with ExitStack() as stack:
        values = raster_sources(rasters, "rasters", stack)
        weight_sources = raster_sources(weights, "weights", stack)
        # The call checked on one row without geometry, in the client (which also gives the
        # sources their nodata values, which their recipes carry); its output is the meta.
        result = compute(_sample(frame), values, stats, weight_sources or None, options)
        arrays: list = []
        job = Job([_recipe_of(s, arrays) for s in values], [_recipe_of(s, arrays) for s in weight_sources], stats,
                  replace(options, nodata=None))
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
        self._client.close()
        return False
