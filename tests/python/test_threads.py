"""Threads through the package: results identical for every count, callbacks on the caller's
thread, errors of their own type, and the argument checked."""

import threading

import numpy as np
import pytest
import rasterio
import shapely
import shapely.affinity
from affine import Affine

import _zonix
import zonix

SIZE = 300
TRANSFORM = Affine(2.0, 0.0, 1000.0, 0.0, -2.0, 5000.0)
# Order-dependent results among them: sums, spreads, cell lists, class tables and the weighted ones.
STATS = ["count", "sum", "mean", "stdev", "median", "majority", "values", "coverage", "quantile(q=0.3)",
         "weighted_mean", "weighted_sum", "weights"]


def cells(seed, dtype):
    rng = np.random.default_rng(seed)
    data = rng.normal(100.0, 30.0, (SIZE, SIZE))
    data[rng.random(data.shape) < 0.02] = -1
    return data.astype(dtype)


def shapes(count=250, seed=5):
    """Small and large stars (some across many blocks), a line and an empty square off the rasters."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        radius = 80.0 if i % 29 == 3 else rng.uniform(1.0, 12.0)
        cx, cy = rng.uniform(1000.0, 1000.0 + 2 * SIZE), rng.uniform(5000.0 - 2 * SIZE, 5000.0)
        angles = np.sort(rng.uniform(0, 2 * np.pi, 11))
        radii = radius * rng.uniform(0.6, 1.0, 11)
        out.append(shapely.Polygon(np.c_[cx + radii * np.cos(angles), cy + radii * np.sin(angles)]))
    out[7] = shapely.LineString([(1001.0, 4999.0), (1590.0, 4410.0)])
    out[11] = shapely.box(10.0, 10.0, 11.0, 11.0)
    return out


def write_tif(path, data, nodata, tile):
    profile = dict(driver="GTiff", width=SIZE, height=SIZE, count=1, dtype=data.dtype, nodata=nodata,
                   transform=TRANSFORM, tiled=True, blockxsize=tile, blockysize=tile)
    with rasterio.open(path, "w", **profile) as dst:
        dst.write(data, 1)
    return str(path)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("threads")
    values, weights = cells(1, "float32"), cells(2, "int16")
    masked = np.ma.MaskedArray(values, mask=values < 60)
    return {
        "files": (write_tif(folder / "v.tif", values, -1.0, 64), write_tif(folder / "w.tif", weights, -1, 32)),
        "arrays": ((masked, TRANSFORM, -1.0), (weights, TRANSFORM)),
    }


def spread(values, coverage, weights):
    return float(np.sum(values * coverage * weights))


def assert_identical(got, want, what):
    assert list(got.columns) == list(want.columns), what
    for column in want.columns:
        for i, (a, b) in enumerate(zip(got[column], want[column])):
            same = np.array_equal(a, b, equal_nan=True) if isinstance(b, np.ndarray) else \
                (a == b or (a != a and b != b))
            assert same, f"{what}: {column}[{i}]: {a!r} vs {b!r}"


@pytest.mark.parametrize("strategy", ["feature", "raster"])
@pytest.mark.parametrize("kind", ["files", "arrays"])
def test_results_are_identical_on_any_number_of_threads(inputs, kind, strategy):
    values, weights = inputs[kind]
    stats = STATS + [("spread", spread)]
    tables = {}
    for threads in (1, 2, 7, None):
        for max_cells in (None, 2000):
            tables[threads, max_cells] = zonix.zonal_stats(shapes(), {"v": values}, stats, weights={"w": weights},
                                                           strategy=strategy, max_cells_in_memory=max_cells,
                                                           threads=threads, include_cols=[])
    for (threads, max_cells), table in tables.items():
        assert_identical(table, tables[1, max_cells], f"{kind}, {strategy}, {threads} threads, blocks {max_cells}")
    assert tables[1, None]["count"].iloc[11] == 0 and tables[1, None]["count"].iloc[3] > 0


class RecordingSource(_zonix.RasterSource):
    """A raster of ones that records the threads reading it, and can fail a read."""

    def __init__(self, fail=None):
        _zonix.RasterSource.__init__(self)
        self.set_name("ones")
        self.readers = set()
        self.fail = fail

    def extent(self):
        return (0.0, 0.0, 100.0, 100.0)

    def res(self):
        return (1.0, 1.0)

    def nodata_value(self):
        return None

    def read_window(self, x0, y0, nx, ny):
        self.readers.add(threading.get_ident())
        if self.fail is not None and nx > 0 and x0 + nx > 50:
            raise self.fail
        return np.ones((ny, nx), dtype=np.float32)


def squares(count=300):
    return [shapely.box(i % 97, (i * 7) % 97, i % 97 + 2.5, (i * 7) % 97 + 2.5) for i in range(count)]


class DiskGone(OSError):
    pass


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_python_runs_on_the_calling_thread_and_its_errors_keep_their_type(strategy):
    source = RecordingSource()
    callers = set()

    def total(values, coverage):
        callers.add(threading.get_ident())
        return float(np.sum(values * coverage))

    table = zonix.zonal_stats(squares(), source, ["sum", ("total", total)], strategy=strategy, threads=6,
                              max_cells_in_memory=500)
    assert source.readers == callers == {threading.get_ident()}
    np.testing.assert_array_equal(table["total"], table["sum"].astype(np.float64))

    with pytest.raises(DiskGone, match="gone"):
        zonix.zonal_stats(squares(), RecordingSource(DiskGone("gone")), "sum", strategy=strategy, threads=6)

    def broken(values, coverage):
        raise KeyError("no such class")

    raised = []
    for threads in (1, 6):
        with pytest.raises(Exception, match="no such class") as err:
            zonix.zonal_stats(squares(), RecordingSource(), [("broken", broken)], strategy=strategy, threads=threads)
        raised.append((type(err.value), str(err.value), type(err.value.__cause__)))
    assert raised[0] == raised[1]


def test_an_engine_error_names_the_feature_that_stopped_it():
    # The one feature whose cells cannot be read lies deep into the input, which is read in batches.
    geometries = [shapely.box(i % 40, i % 37, i % 40 + 2, i % 37 + 2) for i in range(2000)]
    geometries[1500] = shapely.box(60, 60, 62, 62)
    for threads in (1, 5):
        with pytest.raises(zonix.ProcessingError, match="^feature 1500: bad cells$") as err:
            zonix.zonal_stats(geometries, RecordingSource(RuntimeError("bad cells")), "sum", strategy="feature",
                              threads=threads)
        assert err.value.feature == 1500


@pytest.mark.parametrize("threads", [0, -2, 1.5, True, "4"])
def test_threads_must_be_a_positive_integer_or_none(threads):
    with pytest.raises(ValueError, match="threads must be a positive integer or None"):
        zonix.zonal_stats(squares(3), RecordingSource(), "sum", threads=threads)


def test_coverage_is_the_same_on_any_number_of_threads(inputs):
    geometry = shapes()[3]
    (one, transform), (many, _) = (zonix.coverage(geometry, inputs["files"][0], threads=t) for t in (1, 4))
    np.testing.assert_array_equal(one.filled(-1), many.filled(-1))
    assert transform == zonix.coverage(geometry, inputs["files"][0])[1]


GRID = ((0.0, 0.0, 1000.0, 1000.0), (1.0, 1.0))


@pytest.mark.parametrize("boxes, threads, expected", [
    ([(0, 0, 9, 9)] * 100, 15, 1),                # a few small features: no pool to start
    ([(0, 0, 999, 999)] * 4, 15, 15),             # large ones keep every thread busy
    ([(0, 0, 999, 999)], 3, 3),                   # never more than asked
    ([(0, 0, 99, 99)] * 10, 15, 3),               # 102,500 cells' work: a thread per 50,000
    ([(0, 0, 0.5, 0.5)] * 1000, 15, 6),           # many features cost more than their cells
    ([(2000, 2000, 5000, 5000)] * 50, 15, 1),     # off the grid: nothing to compute
    ([(np.nan,) * 4] * 1000 + [(0, 0, 299, 299)], 8, 2),  # features without geometry count nothing
])
def test_every_core_means_as_many_threads_as_the_work_keeps_busy(boxes, threads, expected):
    from zonix.run import _threads_for_work

    assert _threads_for_work(threads, np.array(boxes, dtype=float), GRID) == expected
    assert _threads_for_work(threads, None, GRID) == threads  # nothing to judge by: as asked


class WindowsSource(RecordingSource):
    """RecordingSource that also records the windows read, as (x0, y0, nx, ny)."""

    def __init__(self):
        RecordingSource.__init__(self)
        self.windows = []

    def read_window(self, x0, y0, nx, ny):
        self.windows.append((x0, y0, nx, ny))
        return RecordingSource.read_window(self, x0, y0, nx, ny)


def test_the_raster_strategy_on_threads_reads_a_block_once_and_a_feature_across_blocks_its_own_cells():
    # Blocks of 10 whole rows; most squares lie in one, many reach into two (none only touches
    # one). A feature met in several blocks is computed on one thread block after block, and read
    # the whole width of each block for itself, so that a large raster was read over and over.
    features = [shapely.affinity.translate(square, 0.0, 0.25) for square in squares()]
    one, many = WindowsSource(), WindowsSource()
    tables = [zonix.zonal_stats(features, source, ["count", "sum"], strategy="raster", max_cells_in_memory=1000,
                                threads=threads) for source, threads in ((one, 1), (many, 4))]
    assert_identical(tables[1], tables[0], "raster strategy, 4 threads")
    blocks = [(0, y, 100, 10) for y in range(0, 100, 10)]
    assert sorted(w for w in one.windows if w[2] * w[3] > 0) == blocks
    assert sorted(w for w in many.windows if w[2] == 100) == blocks
    small = [w for w in many.windows if 0 < w[2] < 100]
    assert small and all(nx <= 4 and ny <= 4 for _, _, nx, ny in small)
