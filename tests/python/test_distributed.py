"""zonal_stats on Dask workers: the single-process results, bit for bit, however the job is cut."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import cloudpickle
import dask
import dask.array as da
import dask.dataframe as dd
import dask_geopandas
import geopandas as gpd
import numpy as np
import pandas as pd
import pytest
import rasterio
import shapely
import xarray as xr
from affine import Affine
from distributed import Client, LocalCluster, WorkerPlugin, default_client

import _zonix
import zonix
import zonix.distributed
import zonix.sources
from zonix._partition import TileGrid, plan, window

# Every wait on the cluster is bounded: a hung worker fails the test instead of the run.
pytestmark = pytest.mark.timeout(120)

# The workers import neither this module nor its folder: what they run from here travels by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
RESULT_WAIT = 60  # seconds

# A grid whose cell size (1/1200 degree) and origin are not exact in binary, so that any cell
# edge computed from other numbers than in one process would show in the results.
CELL = 1 / 1200
X0, Y0 = 7.1234567, 46.7654321
ROWS, COLS = 240, 320
STATS = ["count", "mean(v)", "max(v)", "min(v)", "quantile(v,q=0.9)", "majority(v)", "stdev(v)",
         "weighted_mean(v,w)", "values(v)", "coverage(v)", "cell_id(v)", "min_center_x(v)", "majority(c)",
         "variety(c)"]


@pytest.fixture(scope="module")
def client():
    # One failure allowed per task, so that a task that kills its workers is given up quickly.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=zonix.distributed.LOOPBACK_ANY_PORT)
    with cluster, Client(cluster, set_as_default=False, timeout=30) as client:
        yield client


def _grid_arrays():
    rng = np.random.default_rng(7)
    values = np.round(rng.normal(100.0, 25.0, (ROWS, COLS)) * 4.0).astype(np.float32) / 4
    values[rng.random((ROWS, COLS)) < 0.03] = -9999.0
    values[rng.random((ROWS, COLS)) < 0.01] = np.nan
    weights = rng.integers(0, 9, (ROWS // 2, COLS // 2)).astype(np.int16)
    weights[rng.random(weights.shape) < 0.05] = -1
    return values, weights


def _features(count=260):
    rng = np.random.default_rng(11)
    width, height = COLS * CELL, ROWS * CELL
    x = X0 + rng.uniform(-0.1, 1.1, count) * width
    y = Y0 - rng.uniform(-0.1, 1.1, count) * height
    radius = rng.uniform(0.3, 40.0, count) * CELL
    shapes = list(shapely.buffer(shapely.points(x, y), radius, quad_segs=3))
    for i in range(0, count, 23):  # some lines
        shapes[i] = shapely.LineString([(x[i], y[i]), (x[i] + radius[i], y[i] - 2 * radius[i])])
    shapes[5], shapes[6] = None, shapely.Polygon()
    labels = 1000 + rng.permutation(count)  # an index that is not the input order
    return gpd.GeoDataFrame({"id": np.arange(count) * 3, "name": [f"f{i}" for i in range(count)]},
                            geometry=shapes, index=labels, crs="EPSG:4326")


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """Tiled GeoTIFFs (values and a coarser weights grid), the same as arrays, and features."""
    folder = tmp_path_factory.mktemp("scale_out")
    values, weights = _grid_arrays()
    transform = Affine(CELL, 0, X0, 0, -CELL, Y0)
    coarse = Affine(2 * CELL, 0, X0, 0, -2 * CELL, Y0)
    files = {}
    for name, cells, where, nodata, tile in (("v", values, transform, -9999.0, 32), ("w", weights, coarse, -1, 16)):
        path = folder / f"{name}.tif"
        with rasterio.open(path, "w", driver="GTiff", width=cells.shape[1], height=cells.shape[0], count=1,
                           dtype=cells.dtype, crs="EPSG:4326", transform=where, nodata=nodata, tiled=True,
                           blockxsize=tile, blockysize=tile) as ds:
            ds.write(cells, 1)
        files[name] = str(path)
    arrays = {"v": (values, transform, -9999.0), "w": (weights, coarse, -1)}
    return {"files": files, "arrays": arrays, "features": _features()}


def assert_identical(got, want):
    """Same columns, index, types and values, bit for bit (NaN equal to NaN)."""
    assert type(got) is type(want)
    assert list(got.columns) == list(want.columns)
    pd.testing.assert_index_equal(got.index, want.index, exact=True)
    for name in want.columns:
        a, b = got[name], want[name]
        assert a.dtype == b.dtype, name
        if isinstance(b.dtype, np.dtype) and b.dtype.kind in "biuf":
            assert a.to_numpy().tobytes() == b.to_numpy().tobytes(), name
        elif isinstance(b.dtype, gpd.array.GeometryDtype):
            assert list(shapely.to_wkb(a.array)) == list(shapely.to_wkb(b.array)), name
        elif isinstance(b.dtype, pd.Int64Dtype):  # integer results that may be missing
            pd.testing.assert_extension_array_equal(a.array, b.array)
        else:
            for i, (x, y) in enumerate(zip(a, b)):
                if isinstance(y, np.ndarray):
                    assert x.dtype == y.dtype and x.tobytes() == y.tobytes(), f"{name}, row {i}"
                elif isinstance(y, shapely.Geometry):
                    assert shapely.to_wkb(x) == shapely.to_wkb(y), f"{name}, row {i}"
                else:
                    assert x == y, f"{name}, row {i}"


def _in_memory_data_array(cells, where, nodata):
    rows, cols = cells.shape
    y, x = where.f + (np.arange(rows) + 0.5) * where.e, where.c + (np.arange(cols) + 0.5) * where.a
    return xr.DataArray(cells, dims=("y", "x"), coords={"y": y, "x": x}, attrs={"_FillValue": nodata})


def _rasters(job, kind):
    """Values rasters v (float) and c (integer, on the coarser grid), and weights w."""
    source = job["arrays" if kind == "xarray" else kind]
    if kind == "xarray":
        source = {name: _in_memory_data_array(*given) for name, given in source.items()}
    return {"v": source["v"], "c": source["w"]}, {"w": source["w"]}


def test_a_window_holds_every_cell_a_box_touches_in_whole_tiles():
    # Random boxes on the awkward grid, inside, across the edges and outside of it.
    rng = np.random.default_rng(3)
    extent, res, shape = (X0, Y0 - ROWS * CELL, X0 + COLS * CELL, Y0), (CELL, CELL), (ROWS, COLS)
    for _ in range(300):
        x = X0 + np.sort(rng.uniform(-0.2, 1.2, 2)) * COLS * CELL
        y = Y0 - np.sort(rng.uniform(-0.2, 1.2, 2)) * ROWS * CELL
        box = (x[0], y[1], x[1], y[0])
        edges_x, edges_y = X0 + np.arange(COLS + 1) * CELL, Y0 - np.arange(ROWS + 1) * CELL
        cols = np.flatnonzero((edges_x[:-1] <= box[2]) & (edges_x[1:] >= box[0]))
        rows = np.flatnonzero((edges_y[1:] <= box[3]) & (edges_y[:-1] >= box[1]))
        got = window(box, extent, res, shape, block=(16, 32))
        if len(cols) == 0 or len(rows) == 0:
            assert got is None, box
            continue
        x0, y0, nx, ny = got
        assert x0 <= cols[0] and cols[-1] < x0 + nx and y0 <= rows[0] and rows[-1] < y0 + ny, box
        assert x0 % 32 == 0 and y0 % 16 == 0 and ((x0 + nx) % 32 == 0 or x0 + nx == COLS), box
        assert x0 + nx <= COLS and y0 + ny <= ROWS and ((y0 + ny) % 16 == 0 or y0 + ny == ROWS), box
    assert window(None, extent, res, shape) is None


@pytest.mark.parametrize("regions,parts", [(1, 1), (1, 30), (3, 12), (8, 32), (8, 90)])
def test_the_cut_keeps_every_feature_once_in_compact_regions_starting_and_ending_in_small_pieces(regions, parts):
    rng = np.random.default_rng(regions * 100 + parts)
    grid = TileGrid((X0, Y0 - ROWS * CELL, X0 + COLS * CELL, Y0), (CELL, CELL), (ROWS, COLS), (16, 32))
    x = X0 + rng.uniform(-0.05, 1.05, 3000) * COLS * CELL  # some off the raster
    y = Y0 - rng.uniform(-0.05, 1.05, 3000) * ROWS * CELL
    size = rng.uniform(0, 20, 3000) * CELL
    bounds = np.column_stack([x, y - size, x + size, y])
    bounds[::97] = np.nan  # features without geometry
    costs = rng.uniform(0.5, 2.0, 3000)
    costs[::97] = 0  # they read nothing
    cut = plan(bounds, grid, regions, parts, costs)
    every = np.concatenate([part.rows for part in cut])
    assert np.array_equal(np.sort(every), np.arange(3000)), "a feature lost or in two partitions"
    assert np.array_equal(every[-len(range(0, 3000, 97)):], np.arange(0, 3000, 97)), "absent features come last"
    assert len({part.region for part in cut}) == regions
    tile_of = {}
    for part in cut:
        present = part.rows[~np.isnan(bounds[part.rows]).any(axis=1)]
        row0, col0, _, _ = grid.cells(bounds[present], margin=0)
        for tile in set(((row0 // 16) * grid.tiles[1] + col0 // 32).tolist()):
            assert tile_of.setdefault(tile, part.region) == part.region, "a home tile in two regions"
    for region in range(regions):
        work = [costs[part.rows].sum() for part in cut if part.region == region]
        if len(work) >= 8:  # 1/4, 1/4 and 1/2 of an even piece, even pieces, then 1/2, 1/4, 1/8, 1/8 of one
            even = np.median(work[3:-4])
            assert max(work[:2]) < work[2] < 0.75 * even, (region, work)
            assert max(work[-3:]) < work[-4] < 0.75 * even, (region, work)
    assert len(cut) >= parts


CASES = [("feature", "files", None), ("raster", "files", None), ("feature", "arrays", None),
         ("raster", "arrays", None), ("feature", "xarray", None), ("feature", "files", 150),
         ("raster", "files", 2000)]


@pytest.mark.parametrize("strategy,kind,max_cells", CASES)
def test_workers_give_the_single_process_results_bit_for_bit(client, job, strategy, kind, max_cells):
    # Many partitions per worker, each holding only the window under its features; small blocks
    # (max_cells) make the raster strategy read blocks that reach far past those windows.
    rasters, weights = _rasters(job, kind)
    options = dict(weights=weights, include_cols=["id", "name"], strategy=strategy, max_cells_in_memory=max_cells)
    want = zonix.zonal_stats(job["features"], rasters, STATS, **options)
    with client.as_current():
        got = zonix.zonal_stats(job["features"], rasters, STATS, workers=2, **options)
    assert_identical(got, want)
    assert want["v_count"].iloc[5] == 0.0 and want["v_count"].gt(0).sum() > 150


def covered_sum(values, coverage):
    return float(np.sum(values * coverage)) if len(values) else None


# The package's own stats (aliases, functions, wide class shares, names) plan the same
# operations in every task, and integer results that may be missing keep their type.
OWN_STATS = ["range(v)", "percentile_10(v)", "std(v) min(c)", "frac(c)", ("share(v)", covered_sum), "m=max"]


def test_the_packages_own_stats_give_the_same_results_on_workers(client, job):
    rasters, weights = _rasters(job, "files")
    options = dict(weights=weights, wide=True, prefix="z_", fix_invalid=True)
    want = zonix.zonal_stats(job["features"], rasters, OWN_STATS, **options)
    with client.as_current():
        got = zonix.zonal_stats(job["features"], rasters, OWN_STATS, workers=2, **options)
    assert_identical(got, want)
    assert "z_c_frac_8" in want and str(want["z_c_min"].dtype) == "Int64"
    ordered, lazy = _spatial_chunks(job["features"], 3)
    stats = [s for s in OWN_STATS if s != "frac(c)"]
    with client.as_current():
        lazily = client.compute(zonix.zonal_stats(lazy, rasters, stats, weights=weights, prefix="z_"))
        whole = client.compute(lazy).result(timeout=RESULT_WAIT)
        assert_identical(lazily.result(timeout=RESULT_WAIT), zonix.zonal_stats(whole, rasters, stats, weights=weights,
                                                                               prefix="z_"))


def test_a_call_without_a_client_runs_on_a_local_cluster_of_its_own(monkeypatch, caplog):
    basins = str(SAMPLE / "basins.gpkg")
    rasters, stats = {"dem": str(SAMPLE / "elevation.tif")}, ["count", "mean(dem)", "quantile(dem,q=0.9)"]
    want = zonix.zonal_stats(basins, rasters, stats, include_cols=["id"], output="geopandas")
    # The sample is too small to gain from workers: it is computed in this process, and the log says why.
    with caplog.at_level("DEBUG", logger="zonix"):
        small = zonix.zonal_stats(basins, rasters, stats, include_cols=["id"], output="geopandas", workers=2)
    assert re.search(r"workers=2: computed in this process: 22 features over about [\d.e+]+ cells, about .* s in "
                     r"one process, of which 2 local workers would save .* s against the 3 s", caplog.text)
    monkeypatch.setattr(zonix.distributed, "WORKER_START_SECONDS", 0.0)
    got = zonix.zonal_stats(basins, rasters, stats, include_cols=["id"], output="geopandas", workers=2)
    assert_identical(small, want)
    assert_identical(got, want)
    with pytest.raises(ValueError):
        default_client()  # closed with its cluster


def test_local_workers_that_cannot_start_are_reported_with_what_they_said(monkeypatch, tmp_path):
    # A worker command that stops at once, saying why.
    fake = tmp_path / "python"
    fake.write_text("#!/bin/sh\necho 'no module named distributed.cli' >&2\nexit 3\n")
    fake.chmod(0o755)
    monkeypatch.setattr(zonix.distributed, "WORKER_START_SECONDS", 0.0)
    monkeypatch.setattr(sys, "executable", str(fake))
    with pytest.raises(RuntimeError, match=r"the 2 local worker processes stopped while starting \(exit status 3\); "
                                           r"the worker processes said:\nno module named distributed\.cli$"):
        zonix.zonal_stats(str(SAMPLE / "basins.gpkg"), {"dem": str(SAMPLE / "elevation.tif")}, "count", workers=2)
    with pytest.raises(ValueError):
        default_client()  # the scheduler is closed too


# A script without the `if __name__ == "__main__":` guard, as written in a hurry or pasted into a
# notebook; the workers print nothing, and the call says where it ran.
SCRIPT = """
import json, logging, sys
import zonix
import zonix.distributed
zonix.distributed.WORKER_START_SECONDS = 0.0
logging.basicConfig(stream=sys.stdout, level=logging.WARNING)
logging.getLogger("zonix").setLevel(logging.DEBUG)
table = zonix.zonal_stats({basins!r}, {{"dem": {dem!r}}}, ["count", "max(dem)"], workers=2)
print(json.dumps(table["count"].tolist()))
"""


@pytest.mark.parametrize("how", ["file", "stdin"])
def test_a_script_without_the_main_guard_runs_on_workers_and_closes_them_quietly(how, tmp_path):
    script = SCRIPT.format(basins=str(SAMPLE / "basins.gpkg"), dem=str(SAMPLE / "elevation.tif"))
    (tmp_path / "job.py").write_text(script)
    args = [sys.executable, "job.py"] if how == "file" else [sys.executable, "-"]
    run = subprocess.run(args, input=None if how == "file" else script, cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-3000:]
    assert "workers=2: on local workers" in run.stdout
    want = zonix.zonal_stats(SAMPLE / "basins.gpkg", {"dem": SAMPLE / "elevation.tif"}, "count")
    assert json.loads(run.stdout.splitlines()[-1]) == want["count"].tolist()


def _spatial_chunks(frame, count):
    ordered = frame.iloc[np.argsort(frame.geometry.bounds["minx"].to_numpy(), kind="stable")]  # missing ones last
    return ordered, dask_geopandas.from_geopandas(ordered, npartitions=count, sort=False)


@pytest.mark.parametrize("output,include_geom", [("pandas", False), ("geopandas", False), ("pandas", True)])
def test_lazy_frames_keep_partitions_and_index_and_equal_the_whole_job(client, job, output, include_geom):
    ordered, lazy = _spatial_chunks(job["features"], 3)
    rasters, weights = _rasters(job, "files")
    options = dict(weights=weights, include_cols=["name"], output=output, include_geom=include_geom)
    result = zonix.zonal_stats(lazy, rasters, STATS, **options)
    assert isinstance(result, dask_geopandas.GeoDataFrame if output == "geopandas" else dd.DataFrame)
    assert result.npartitions == 3
    with client.as_current():
        got = client.compute(result).result(timeout=RESULT_WAIT)
        whole = client.compute(lazy).result(timeout=RESULT_WAIT)  # the frame as dask holds it (str columns)
    pd.testing.assert_index_equal(whole.index, ordered.index)
    assert_identical(got, zonix.zonal_stats(whole, rasters, STATS, **options))


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_lazy_frames_reproject_and_take_scattered_arrays(client, job, strategy):
    ordered, _ = _spatial_chunks(job["features"][["id", "geometry"]], 3)
    projected = ordered.to_crs("EPSG:3857")
    lazy = dask_geopandas.from_geopandas(projected, npartitions=3, sort=False)
    rasters, weights = _rasters(job, "arrays")
    rasters = {name: zonix.ArrayRaster(cells, where, nodata=nodata, crs="EPSG:4326")
               for name, (cells, where, nodata) in rasters.items()}
    options = dict(weights=weights, include_cols=["id"], strategy=strategy)
    with client.as_current():
        with pytest.warns(zonix.ReprojectionWarning):
            result = zonix.zonal_stats(lazy, rasters, STATS, **options)
        got = client.compute(result).result(timeout=RESULT_WAIT)
    with pytest.warns(zonix.ReprojectionWarning):
        want = zonix.zonal_stats(projected, rasters, STATS, **options)
    assert_identical(got, want)


def _on_tile_edges(side=16):
    """Features whose bounds lie on the edges of 16 x 16 tiles of 0.5 cells (exact in binary), or a
    rounding away from them: boxes from edge to edge, lines along edges, points on corners."""
    edge = side * 0.5
    shapes = []
    for k in (1, 2, 3):
        at, near = k * edge, np.nextafter(k * edge, 0)
        shapes += [shapely.box(at, at, at + 3, at + 2), shapely.box(at - 3, at - 2, at, at),
                   shapely.box(near, near, near + 1, near + 1), shapely.box(at - 1, at - 1, near, near),
                   shapely.LineString([(at, 1), (at, 30)]), shapely.LineString([(1, at), (30, at)]),
                   shapely.Point(at, at), shapely.MultiPoint([(at, 2.5), (near, at)])]
    return gpd.GeoDataFrame({"id": np.arange(len(shapes))}, geometry=shapes)


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_features_on_tile_edges_read_the_tiles_beyond_them(client, tmp_path, strategy):
    # Every cell its own value, so that a cell of a tile a task did not read (nodata) shows.
    path = tmp_path / "edges.tif"
    with rasterio.open(path, "w", driver="GTiff", width=64, height=64, count=1, dtype="float32", nodata=-1,
                       transform=Affine(0.5, 0, 0, 0, -0.5, 32), tiled=True, blockxsize=16, blockysize=16) as ds:
        ds.write(np.arange(64 * 64, dtype=np.float32).reshape(64, 64), 1)
    features, stats = _on_tile_edges(), ["count", "sum", "min", "max", "values", "coverage"]
    want = zonix.zonal_stats(features, str(path), stats, strategy=strategy)
    with client.as_current():
        got = zonix.zonal_stats(features, str(path), stats, strategy=strategy, workers=2)
    assert_identical(got, want)


def test_features_moved_onto_a_raster_of_other_longitudes_read_their_own_windows(client, tmp_path):
    # A 0..360 grid and features of -180..180, some across the seam at 0: every task and every
    # lazy partition reads the window under the features where they are moved to.
    path = tmp_path / "global.tif"
    cells = (np.arange(180 * 360, dtype=np.float32).reshape(180, 360) % 89) + 1
    with rasterio.open(path, "w", driver="GTiff", width=360, height=180, count=1, dtype="float32", crs="EPSG:4326",
                       transform=Affine(1, 0, 0, 0, -1, 90), tiled=True, blockxsize=16, blockysize=16) as ds:
        ds.write(cells, 1)
    rng = np.random.default_rng(5)
    x, y = rng.uniform(-180, 180, 120), rng.uniform(-80, 80, 120)
    shapes = shapely.buffer(shapely.points(x, y), rng.uniform(0.5, 6, 120), quad_segs=3)
    shapes[:10] = shapely.buffer(shapely.points(rng.uniform(-2, 2, 10), y[:10]), 4, quad_segs=3)  # across 0
    frame = gpd.GeoDataFrame({"id": np.arange(120)}, geometry=shapes, crs="EPSG:4326")
    stats = ["count", "mean(v)", "cell_id(v)"]
    with pytest.warns(zonix.LongitudeWarning):
        want = zonix.zonal_stats(frame, {"v": str(path)}, stats, include_cols=["id"])
    ordered, lazy = _spatial_chunks(frame, 4)
    with client.as_current():
        with pytest.warns(zonix.LongitudeWarning):
            eager = zonix.zonal_stats(frame, {"v": str(path)}, stats, include_cols=["id"], workers=2)
        computed = client.compute(zonix.zonal_stats(lazy, {"v": str(path)}, stats, include_cols=["id"]))
        lazily = computed.result(timeout=RESULT_WAIT)
    assert_identical(eager, want)
    assert_identical(lazily, want.loc[ordered.index])
    assert (want["count"] > 0).all() and want["v_mean"].notna().all()


def _poison(block, first_col, block_info=None):
    if block_info[0]["array-location"][1][0] >= first_col:
        raise RuntimeError(f"chunk at column {block_info[0]['array-location'][1][0]} was computed")
    return block


def _data_array(values, south_up, poisoned_from_col):
    """A dask-backed DataArray of `values` whose chunks from column `poisoned_from_col` on fail."""
    cells = da.from_array(values, chunks=(48, 64)).map_blocks(_poison, poisoned_from_col, dtype=values.dtype)
    y, x = Y0 - (np.arange(ROWS) + 0.5) * CELL, X0 + (np.arange(COLS) + 0.5) * CELL
    if south_up:
        cells, y = cells[::-1], y[::-1]
    return xr.DataArray(cells, dims=("y", "x"), coords={"y": y, "x": x}, attrs={"_FillValue": -9999.0})


@pytest.mark.parametrize("south_up,strategy", [(False, "feature"), (True, "raster")])
def test_dask_backed_data_arrays_are_computed_only_under_the_features(client, job, south_up, strategy):
    # Features in the left 150 columns; the chunks from column 192 on fail when computed, and are
    # not: a task computes only the chunks under its own features.
    features = job["features"]
    left = features[features.geometry.bounds["maxx"] < X0 + 150 * CELL]
    ordered, lazy = _spatial_chunks(left, 3)
    rasters = {"v": _data_array(job["arrays"]["v"][0], south_up, poisoned_from_col=192)}
    stats = ["count", "mean(v)", "max(v)", "quantile(v,q=0.9)", "values(v)", "cell_id(v)"]
    # One process reads all the raster strategy's blocks: its reference has no failing chunks.
    whole = {"v": _data_array(job["arrays"]["v"][0], south_up, poisoned_from_col=COLS)}
    want = zonix.zonal_stats(ordered, whole, stats, include_cols=["id"], strategy=strategy)
    with client.as_current():
        eager = zonix.zonal_stats(ordered, rasters, stats, include_cols=["id"], strategy=strategy, workers=2)
        result = zonix.zonal_stats(lazy, rasters, stats, include_cols=["id"], strategy=strategy)
        computed = client.compute(result).result(timeout=RESULT_WAIT)
    assert_identical(eager, want)
    assert_identical(computed, want)
    assert len(left) > 50 and want["count"].gt(0).sum() > 40


def _failing_read(cell, error=RuntimeError):
    """RasterioBandSource.read_window, failing with `error` for every window that holds `cell` (row, col)."""
    original = zonix.sources.RasterioBandSource.read_window

    def read_window(self, x0, y0, nx, ny):
        if x0 <= cell[1] < x0 + nx and y0 <= cell[0] < y0 + ny:
            raise error("disk gone")
        return original(self, x0, y0, nx, ny)
    return original, read_window


def _set_read(function):
    zonix.sources.RasterioBandSource.read_window = function


def _boxes():
    """Twelve small squares far apart; square 7 alone covers cell (92, 252)."""
    squares = []
    for i in range(12):
        row, col = 30 + 60 * (i // 4), 10 + 80 * (i % 4)
        x, y = X0 + col * CELL, Y0 - row * CELL
        squares.append(shapely.box(x, y - 5 * CELL, x + 5 * CELL, y))
    return gpd.GeoDataFrame({"id": np.arange(12) * 3}, geometry=squares, index=[f"x{i}" for i in range(12)],
                            crs="EPSG:4326")


def test_an_engine_error_in_a_task_names_the_feature(client, job, monkeypatch):
    boxes, rasters = _boxes(), {"v": job["files"]["v"]}
    original, failing = _failing_read((92, 252))
    monkeypatch.setattr(zonix.sources.RasterioBandSource, "read_window", failing)
    # Every window read directly, through read_window: a cached block is read by the engine itself.
    direct = dict(block_cache_mb=0)
    with pytest.raises(zonix.ProcessingError) as single:
        zonix.zonal_stats(boxes, rasters, "mean(v)", include_cols=["id"], **direct)
    assert str(single.value) == "feature 7 (id=21): disk gone"
    client.run(_set_read, failing)
    try:
        with client.as_current():
            with pytest.raises(zonix.ProcessingError) as eager:
                zonix.zonal_stats(boxes, rasters, "mean(v)", include_cols=["id"], workers=2, **direct)
            with pytest.raises(zonix.ProcessingError, match=r"processing: disk gone \(in the partition of input "
                                                            r"rows .*7"):
                zonix.zonal_stats(boxes, rasters, "mean(v)", workers=2, strategy="raster", **direct)
            lazy = zonix.zonal_stats(dask_geopandas.from_geopandas(boxes, npartitions=3, sort=False), rasters,
                                     "mean(v)", include_cols=["id"], **direct)
            with pytest.raises(zonix.ProcessingError,
                               match=r"^partition 1, index 'x7', feature 3 \(id=21\): disk gone$"):
                client.compute(lazy).result(timeout=RESULT_WAIT)
    finally:
        client.run(_set_read, original)
    assert str(eager.value) == str(single.value) and eager.value.feature == 7


def _refusing_open(path):
    """rasterio.open, failing for `path`, as on a machine that does not have the file."""
    original = rasterio.open

    def refusing(name, *args, **kwargs):
        if str(name) == path:
            raise rasterio.errors.RasterioIOError(f"{name}: No such file or directory")
        return original(name, *args, **kwargs)
    refusing.original = original
    return refusing


def _refuse_open(refusing):
    rasterio.open = refusing


def _restore_open(_):
    # Not the client's rasterio.open: it travels by name, and on a worker that name is the refusing one.
    rasterio.open = getattr(rasterio.open, "original", rasterio.open)


@pytest.mark.parametrize("where", ["open", "read"])
def test_an_error_on_a_worker_reaches_the_caller_of_its_own_kind_with_the_partition(client, job, monkeypatch, where):
    boxes, path = _boxes(), job["files"]["v"]
    if where == "open":  # only the workers' machines lack the file
        kind, said = ValueError, rf"a worker cannot read raster {re.escape(path)}: .*No such file or directory"
        failing, original, setter, restore = _refusing_open(path), None, _refuse_open, _restore_open
    else:
        kind, said = rasterio.errors.RasterioIOError, "disk gone"
        original, failing = _failing_read((92, 252), rasterio.errors.RasterioIOError)
        setter = restore = _set_read
        monkeypatch.setattr(zonix.sources.RasterioBandSource, "read_window", failing)
        with pytest.raises(kind, match=f"^{said}$"):  # as one process says it
            zonix.zonal_stats(boxes, {"v": path}, "mean(v)")
    client.run(setter, failing)
    try:
        with client.as_current():
            with pytest.raises(kind, match=f"^{said}" + r" \(in the partition of input rows [\d, -]+\)$") as eager:
                zonix.zonal_stats(boxes, {"v": path}, "mean(v)", workers=2)
            lazy = zonix.zonal_stats(dask_geopandas.from_geopandas(boxes, npartitions=3, sort=False), {"v": path},
                                     "mean(v)")
            with pytest.raises(kind, match=f"^{said}" + r" \(in partition \d\)$") as computed:
                client.compute(lazy).result(timeout=RESULT_WAIT)
    finally:
        client.run(restore, original)
    assert type(eager.value) is type(computed.value) is kind


class _CrashAt(WorkerPlugin):
    """Makes a task whose partition holds `target` end its worker process, as a crash in native
    code would; with `marker`, only the first time (the file records that it happened)."""

    def __init__(self, target, marker=None):
        self.target = shapely.to_wkb(target)
        self.marker = marker

    def setup(self, worker):
        self.original = zonix.distributed.Job.fields
        target, marker, original = self.target, self.marker, self.original

        def fields(job, geometries, *args, **kwargs):
            if any(g is not None and shapely.to_wkb(g) == target for g in geometries):
                if marker is None or not os.path.exists(marker):
                    if marker is not None:
                        Path(marker).touch()
                    os._exit(3)
            return original(job, geometries, *args, **kwargs)
        zonix.distributed.Job.fields = fields

    def teardown(self, worker):
        zonix.distributed.Job.fields = self.original


def _with_crash(client, plugin, call):
    client.register_plugin(plugin, name="crash")
    try:
        with client.as_current():
            return call()
    finally:
        client.unregister_worker_plugin("crash")


def test_a_worker_killed_mid_job_is_replaced_and_its_features_computed_again(client, job, tmp_path):
    features, rasters = job["features"], {"v": job["files"]["v"]}
    want = zonix.zonal_stats(features, rasters, STATS[:5])
    plugin = _CrashAt(features.geometry.iloc[40], marker=str(tmp_path / "crashed"))
    got = _with_crash(client, plugin, lambda: zonix.zonal_stats(features, rasters, STATS[:5], workers=2))
    assert (tmp_path / "crashed").exists()
    assert_identical(got, want)


def test_a_task_that_kills_every_worker_it_meets_is_reported_with_its_rows(client, job):
    features, rasters = job["features"], {"v": job["files"]["v"]}

    def call():
        with pytest.raises(zonix.ProcessingError, match=r"a worker process died while computing the \d+ "
                                                        r"features at input rows \d"):
            zonix.zonal_stats(features, rasters, "count", workers=2)
    _with_crash(client, _CrashAt(features.geometry.iloc[40]), call)


class _OwnSource(_zonix.RasterSource):
    def extent(self):
        return (0.0, 0.0, 1.0, 1.0)

    def res(self):
        return (1.0, 1.0)

    def nodata_value(self):
        return None

    def read_window(self, x0, y0, nx, ny):
        return np.zeros((ny, nx))


@pytest.mark.parametrize("call,kind,message", [
    (dict(workers=0), ValueError, "workers must be a positive integer"),
    (dict(workers=True), ValueError, "workers must be a positive integer"),
    (dict(workers="2"), ValueError, "workers must be a positive integer"),
    (dict(workers=2, rasters="own"), TypeError, "cannot be sent to worker processes"),
    (dict(lazy=True, workers=2), ValueError, "workers= does not apply to a dask-geopandas frame"),
    (dict(lazy=True, output="geojson"), ValueError, "gives a lazy frame"),
    (dict(lazy=True, stats="mean(nothere)"), ValueError, "names the raster 'nothere'"),
    (dict(lazy=True, progress=True), ValueError, "progress=True does not apply to a lazy result"),
    (dict(lazy=True, layer="roads"), ValueError, "layer='roads' chooses a layer of a vector file, but the vectors are "
                                                 "a dask-geopandas frame"),
])
def test_bad_calls_are_refused_before_any_work(call, kind, message):
    # No cluster exists here: each is refused in the client, before one would be needed.
    call = dict(call)
    vectors = [shapely.box(0, 0, 1, 1)]
    if call.pop("lazy", False):
        vectors = dask_geopandas.from_geopandas(gpd.GeoDataFrame(geometry=vectors), npartitions=1)
    rasters = call.pop("rasters", None)
    own = _OwnSource()
    own.set_name("r")
    rasters = own if rasters == "own" else (np.ones((2, 2)), (0, 0, 2, 2))
    with pytest.raises(kind, match=message):
        zonix.zonal_stats(vectors, rasters, call.pop("stats", "count"), **call)


def test_no_features_need_no_cluster():
    rasters = {"dem": str(SAMPLE / "elevation.tif")}
    got = zonix.zonal_stats([], rasters, ["count", "max(dem)"], workers=2)
    assert_identical(got, zonix.zonal_stats([], rasters, ["count", "max(dem)"]))
    with pytest.raises(ValueError):
        default_client()  # none was started


def test_command_line_runs_on_a_scheduler(client, capsys):
    from zonix.cli import main
    args = ["-r", f"dem={SAMPLE / 'elevation.tif'}", "-w", f"pop={SAMPLE / 'population.tif'}",
            "-v", str(SAMPLE / "basins.gpkg"), "-s", "count", "-s", "mean(dem)", "-s", "weighted_mean(dem,pop)",
            "--include-col", "name"]
    assert main(args) == 0
    want = capsys.readouterr().out
    assert main(args + ["--scheduler", client.scheduler.address, "--workers", "3"]) == 0
    assert capsys.readouterr().out == want
    assert main(args + ["--scheduler", client.scheduler.address, "--progress"]) == 0
    captured = capsys.readouterr()
    assert captured.out == want and "22/22" in captured.err
