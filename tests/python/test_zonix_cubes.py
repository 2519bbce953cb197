"""Rasters with a further dimension (time, band): every result equals, bit for bit, that of the
step given alone as a plain raster, in both strategies and every block size; names, the xarray
and long outputs, the bands of a file as one raster, dask-backed cubes read chunk by chunk, and
the areas of the cells of a geographic grid."""

import contextlib
import json
import math

import dask
import geopandas
import numpy as np
import pandas as pd
import pyproj
import pytest
import rasterio
import rioxarray  # noqa: F401  (registers the rio accessor)
import xarray as xr
from affine import Affine
from shapely.geometry import LineString, Point, Polygon, box

import zonix
from zonix.cli import main

# rioxarray multiplies affine transforms with the operator that affine deprecates.
pytestmark = pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")

# A grid whose origin and cell size are not exact in binary.
ROWS, COLS, STEPS = 18, 25, 7
DX, DY = 0.37, 0.29
X0, Y0 = 3.1234567, 40.7654321
EXTENT = (X0, Y0 - ROWS * DY, X0 + COLS * DX, Y0)
TIMES = pd.date_range("2001-03-01", periods=STEPS, freq="D")
SHAPES = [
    box(X0 + 0.5, Y0 - 4.1, X0 + 6.3, Y0 - 0.2),                                  # many whole cells
    Polygon([(X0 + 1.1, Y0 - 5.0), (X0 + 8.7, Y0 - 3.3), (X0 + 4.0, Y0 - 1.2)]),  # a triangle
    box(X0 + 7.0, Y0 - 6.0, X0 + 12.0, Y0 + 3.0),                                 # partly off the grid
    box(X0 + 2.01, Y0 - 2.01, X0 + 2.05, Y0 - 1.98),                              # inside one cell
    box(X0 + 50, Y0 + 50, X0 + 51, Y0 + 51),                                      # off the grid
    LineString([(X0 + 0.2, Y0 - 0.3), (X0 + 8.5, Y0 - 4.9)]),
    Point(X0 + 3.3, Y0 - 2.2),
    None,
]
SWEPT = ["count", "sum", "mean", "weighted_sum", "weighted_mean"]


def _cells(dtype, seed=1):
    """Steps of values of far apart magnitudes (so that the order of additions shows), with NaN
    cells in float cubes and the nodata value -7 here and there."""
    rng = np.random.default_rng(seed)
    cells = rng.normal(size=(STEPS, ROWS, COLS)) * 10.0 ** rng.integers(-3, 9, size=(STEPS, ROWS, COLS))
    if np.dtype(dtype).kind == "f":
        cells[rng.random(cells.shape) < 0.1] = np.nan
    else:
        cells = np.clip(cells, -2e9, 2e9)
    cells = cells.astype(dtype)
    cells[rng.random(cells.shape) < 0.1] = -7
    return cells


def _weights(seed=2):
    rng = np.random.default_rng(seed)
    w = rng.random((ROWS, COLS)) * 100
    w[rng.random(w.shape) < 0.1] = np.nan  # missing weights make the weighted stats missing
    return w


def _cube(cells, north_up=True, chunks=None):
    y = Y0 - DY * (np.arange(ROWS) + 0.5)
    x = X0 + DX * (np.arange(COLS) + 0.5)
    array = xr.DataArray(cells, dims=("time", "y", "x"), coords={"time": TIMES, "y": y, "x": x},
                         attrs={"_FillValue": -7})
    if not north_up:
        array = array.isel(y=slice(None, None, -1))
    return array.chunk({"time": chunks}) if chunks else array


def assert_same(got, want, message=""):
    """Equal bit for bit (NaN equal to NaN), value by value."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape, message
    assert np.array_equal(got.view(np.int64), want.view(np.int64)) or np.array_equal(got, want, equal_nan=True), (
        f"{message}: {got} != {want}")


def _each_step_alone(cells, stats, **options):
    """The table of every step given as a plain raster on the same grid."""
    return [zonix.zonal_stats(SHAPES, {"v": (cells[t], EXTENT, -7)}, stats, weights={"w": (_weights(), EXTENT)},
                              **options) for t in range(STEPS)]


# Every swept stat, in both strategies and with blocks smaller than the features, for every kind
# of cube; the stats computed step by step ride along.
@pytest.mark.parametrize("strategy,max_cells", [("feature", None), ("raster", None), ("feature", 7),
                                                ("raster", 40)])
@pytest.mark.parametrize("dtype,north_up,min_coverage", [("float32", True, 0.0), ("float64", False, 0.0),
                                                         ("int32", True, 0.3), ("int16", False, 0.0)])
def test_every_step_equals_the_step_given_alone(strategy, max_cells, dtype, north_up, min_coverage):
    cells = _cells(dtype)
    stats = [f"{stat}(v,w)" if stat.startswith("weighted") else f"{stat}(v)" for stat in SWEPT]
    stats += ["max(v)", "quantile(v,q=0.25)", "frac(v)"]
    options = dict(strategy=strategy, max_cells_in_memory=max_cells, min_coverage=min_coverage)
    got = zonix.zonal_stats(SHAPES, {"v": _cube(cells, north_up)}, stats, weights={"w": (_weights(), EXTENT)},
                            **options)
    alone = _each_step_alone(cells, stats, **options)
    labels = [str(t.date()) for t in TIMES]
    names = list(alone[0].columns)
    assert names[0] == "v_count" and names[-1] == "v_frac"
    assert list(got.columns) == [f"{name}_{label}" for name in names for label in labels]
    for t, label in enumerate(labels):
        for name in names:
            if name == "v_frac":
                assert list(got[f"{name}_{label}"]) == list(alone[t][name]), (name, label)
            else:
                assert_same(got[f"{name}_{label}"], alone[t][name], f"{name} at {label}")
    # Not vacuous: the features have cells with values, NaN and nodata among them, and weights.
    assert got["v_count_2001-03-01"].iloc[0] > 10 and np.isnan(got[f"{names[4]}_2001-03-01"]).any()


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_a_masked_array_with_a_dimension_equals_its_steps_given_alone(strategy):
    cells = _cells("float64")
    masked = np.ma.masked_array(cells, mask=np.random.default_rng(3).random(cells.shape) < 0.2)
    stats = ["count(v)", "mean(v)", "weighted_sum(v,w)", "min(v)"]
    weights = {"w": (_weights(), EXTENT)}
    got = zonix.zonal_stats(SHAPES, {"v": zonix.ArrayRaster(masked, extent=EXTENT, nodata=-7, dim="time",
                                                            coords=TIMES)}, stats, weights=weights, strategy=strategy)
    for t, time in enumerate(TIMES):
        alone = zonix.zonal_stats(SHAPES, {"v": zonix.ArrayRaster(masked[t], extent=EXTENT, nodata=-7)}, stats,
                                  weights=weights, strategy=strategy)
        for name in alone:
            assert_same(got[f"{name}_{time.date()}"], alone[name], f"{name} at {time.date()}")
    with pytest.raises(ValueError, match="7 steps along 'time', and 2 coords"):
        zonix.zonal_stats(SHAPES, zonix.ArrayRaster(cells, extent=EXTENT, dim="time", coords=[1, 2]), "mean")


# The sweep finds each cell's step values by its number on the cube's grid; weights on a finer grid
# put several of the engine's cells in one cube cell, a coarser one the reverse.
@pytest.mark.parametrize("weight_shape", [(4 * ROWS, 2 * COLS), (ROWS // 3, COLS // 5)], ids=["finer", "coarser"])
@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_weights_on_another_grid_pair_with_every_step_as_with_the_step_alone(weight_shape, strategy):
    cells = _cells("float32")
    weights = {"w": (np.random.default_rng(4).random(weight_shape) * 100, EXTENT)}
    stats = ["weighted_mean(v,w)", "weighted_sum(v,w)", "count(v)"]
    got = zonix.zonal_stats(SHAPES, {"v": _cube(cells)}, stats, weights=weights, strategy=strategy)
    for t, time in enumerate(TIMES):
        alone = zonix.zonal_stats(SHAPES, {"v": (cells[t], EXTENT, -7)}, stats, weights=weights, strategy=strategy)
        for name in alone:
            assert_same(got[f"{name}_{time.date()}"], alone[name], f"{name} at {time.date()}")


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_every_number_of_threads_gives_the_same_results(strategy):
    cells = _cells("float64")
    # Many features, so that the sweep's features are split among the threads.
    shapes = SHAPES[:3] + [box(X0 + 0.3 * i, Y0 - 5.0, X0 + 0.3 * i + 1.7, Y0 - 0.7) for i in range(30)]
    stats = ["mean(v)", "weighted_sum(v,w)", "count(v)", "max(v)"]
    weights = {"w": (_weights(), EXTENT)}
    one = zonix.zonal_stats(shapes, {"v": _cube(cells)}, stats, weights=weights, strategy=strategy, threads=1)
    for threads in (4, None):
        many = zonix.zonal_stats(shapes, {"v": _cube(cells)}, stats, weights=weights, strategy=strategy,
                                 threads=threads)
        for name in one:
            assert_same(many[name], one[name], f"{name} on {threads} threads")


def test_bare_stats_aliases_functions_and_prefix_are_named_per_step():
    cube = _cube(_cells("float32"))

    def total(values, coverage):
        return float(np.nansum(values * coverage))

    table = zonix.zonal_stats(SHAPES[:2], {"tas": cube}, ["mean", "m=max", "std", total, "percentile_90"],
                              prefix="z_")
    first, last = "2001-03-01", "2001-03-07"
    for name in ("z_mean", "z_m", "z_std", "z_total", "z_percentile_90"):
        assert f"{name}_{first}" in table and f"{name}_{last}" in table
    alone = zonix.zonal_stats(SHAPES[:2], {"tas": (np.asarray(cube[6]), EXTENT, -7)}, ["std", total])
    assert_same(table[f"z_std_{last}"], alone["std"])
    assert_same(table[f"z_total_{last}"], alone["total"])


@pytest.mark.parametrize("coords,labels", [
    (pd.date_range("2000-01-01", periods=3, freq="MS"), ["2000-01-01", "2000-02-01", "2000-03-01"]),
    (pd.date_range("2000-01-01 06:00", periods=3, freq="6h"),
     ["2000-01-01T06:00:00", "2000-01-01T12:00:00", "2000-01-01T18:00:00"]),
    ([10, 20, 30], ["10", "20", "30"]),
    (["red", "green", "blue"], ["red", "green", "blue"]),
])
def test_steps_are_named_by_their_coordinates(coords, labels):
    cube = xr.DataArray(np.ones((3, 4, 5), np.float32), dims=("step", "y", "x"),
                        coords={"step": coords, "y": 3.5 - np.arange(4), "x": np.arange(5) + 0.5})
    table = zonix.zonal_stats([box(0, 0, 2, 2)], {"c": cube}, "mean(c)")
    assert list(table.columns) == [f"c_mean_{label}" for label in labels]


def test_xarray_output_has_a_variable_per_stat_along_feature_and_the_dimension():
    cells = _cells("float32")
    frame = pd.DataFrame({"name": [f"r{i}" for i in range(3)], "id": [7, 8, 9]}, index=[10, 11, 12])
    vectors = geopandas.GeoDataFrame(frame, geometry=SHAPES[:3])
    rasters = {"tas": _cube(cells), "dem": (cells[0], EXTENT, -7)}
    stats = ["mean(tas)", "max(tas)", "count(dem)"]
    ds = zonix.zonal_stats(vectors, rasters, stats, include_cols=["name", "id"], output="xarray")
    assert isinstance(ds, xr.Dataset)
    assert ds["tas_mean"].dims == ("feature", "time") and ds["dem_count"].dims == ("feature",)
    assert list(ds["feature"].values) == ["r0", "r1", "r2"] and list(ds["id"].values) == [7, 8, 9]
    np.testing.assert_array_equal(ds["time"].values, TIMES.values)
    table = zonix.zonal_stats(vectors, rasters, stats)
    for t, time in enumerate(TIMES):
        assert_same(ds["tas_mean"].values[:, t], table[f"tas_mean_{time.date()}"])
        assert_same(ds["tas_max"].values[:, t], table[f"tas_max_{time.date()}"])
    assert_same(ds["dem_count"].values, table["dem_count"])
    # Without include_cols the feature coordinate is the input index.
    plain = zonix.zonal_stats(vectors, rasters, stats, output="xarray")
    assert list(plain["feature"].values) == [10, 11, 12]


def test_long_tables_give_one_row_per_feature_and_step(tmp_path):
    cells = _cells("float32")
    rasters = {"tas": _cube(cells), "dem": (cells[0], EXTENT, -7)}
    vectors = [{"type": "Feature", "geometry": json.loads(json.dumps(s.__geo_interface__)),
                "properties": {"name": f"r{i}"}} for i, s in enumerate(SHAPES[:3])]
    stats = ["mean(tas)", "min(tas)", "count(dem)"]
    wide = zonix.zonal_stats(vectors, rasters, stats, include_cols=["name"])
    long = zonix.zonal_stats(vectors, rasters, stats, include_cols=["name"], long=True)
    assert list(long.columns) == ["name", "time", "tas_mean", "tas_min", "dem_count"]
    assert len(long) == 3 * STEPS
    assert list(long["name"]) == [f"r{i}" for i in range(3) for _ in range(STEPS)]
    assert list(long["time"][:STEPS]) == list(TIMES)
    for i in range(3):
        rows = long.iloc[i * STEPS:(i + 1) * STEPS]
        assert_same(rows["tas_mean"], [wide[f"tas_mean_{t.date()}"].iloc[i] for t in TIMES])
        assert_same(rows["dem_count"], [wide["dem_count"].iloc[i]] * STEPS)
    # The same rows in a file and on the command line.
    path = tmp_path / "long.csv"
    zonix.zonal_stats(vectors, rasters, stats, include_cols=["name"], long=True, output=str(path))
    written = pd.read_csv(path)
    assert list(written.columns) == list(long.columns) and list(written["time"][:2]) == ["2001-03-01", "2001-03-02"]


@pytest.mark.parametrize("shapes", [[], [SHAPES[4]]], ids=["no features", "one off the grid"])
def test_features_without_cells_keep_every_step_in_every_output(shapes):
    rasters = {"tas": _cube(_cells("float32"))}
    stats = ["mean(tas)", "count(tas)", "max(tas)"]
    with pytest.warns(zonix.NoOverlapWarning) if shapes else contextlib.nullcontext():
        table = zonix.zonal_stats(shapes, rasters, stats)
        long = zonix.zonal_stats(shapes, rasters, stats, long=True)
        ds = zonix.zonal_stats(shapes, rasters, stats, output="xarray")
    assert len(table.columns) == 3 * STEPS and table.shape[0] == len(shapes)
    assert list(long.columns) == ["time", "tas_mean", "tas_count", "tas_max"] and len(long) == len(shapes) * STEPS
    assert ds["tas_mean"].shape == (len(shapes), STEPS)
    assert np.isnan(ds["tas_mean"].values).all() and long["tas_max"].isna().all()


def test_long_and_xarray_outputs_are_refused_where_the_steps_do_not_line_up():
    cube = _cube(_cells("float32"))
    with pytest.raises(ValueError, match="long=True gives one row per feature and step"):
        zonix.zonal_stats(SHAPES, {"v": (np.asarray(cube[0]), EXTENT)}, "mean", long=True)
    other = cube.isel(time=slice(0, 3))
    with pytest.raises(ValueError, match="dimension 'time' with different steps"):
        zonix.zonal_stats(SHAPES, {"a": cube, "b": other}, ["mean(a)", "mean(b)"], output="xarray")
    with pytest.raises(ValueError, match="not the same steps"):
        zonix.zonal_stats(SHAPES, {"a": cube}, "weighted_mean(a,b)", weights={"b": other})
    with pytest.raises(ValueError, match="choose one"):
        zonix.zonal_stats(SHAPES, {"a": cube}, "mean", long=True, output="xarray")


@pytest.fixture
def stacked_file(tmp_path):
    """Four bands with descriptions, nodata, and a mask band that hides part of the last one."""
    path = tmp_path / "stack.tif"
    cells = _cells("float32")[:4]
    transform = Affine(DX, 0, X0, 0, -DY, Y0)
    with rasterio.open(path, "w", driver="GTiff", width=COLS, height=ROWS, count=4, dtype="float32",
                       transform=transform, nodata=-7) as dst:
        dst.write(cells)
        for b, name in enumerate(["b1_name", "b2_name", "b3_name", "b4_name"], start=1):
            dst.set_band_description(b, name)
    return path, cells


def test_the_bands_of_a_file_as_one_raster_equal_its_bands(stacked_file):
    path, _ = stacked_file
    stats = ["mean(s)", "sum(s)", "max(s)"]
    got = zonix.zonal_stats(SHAPES, {"s": zonix.Stack(path)}, stats)
    bands = zonix.zonal_stats(SHAPES, {"s": str(path)}, ["mean", "sum", "max"])  # a plain path: one per band
    for b in range(1, 5):
        for stat in ("mean", "sum", "max"):
            assert_same(got[f"s_{stat}_b{b}_name"], bands[f"s_{b}_{stat}"], f"{stat} of band {b}")
    chosen = zonix.zonal_stats(SHAPES, {"s": zonix.Stack(path, bands=[3, 1], dim="wavelength")}, "mean(s)",
                               output="xarray")
    assert chosen["s_mean"].dims == ("feature", "wavelength")
    assert list(chosen["wavelength"].values) == ["b3_name", "b1_name"]
    with pytest.raises(ValueError, match="there is no band 5"):
        zonix.zonal_stats(SHAPES, {"s": zonix.Stack(path, bands=[5])}, "mean")


def test_bands_without_descriptions_are_numbered_and_masks_hide_cells(tmp_path):
    path = tmp_path / "masked.tif"
    cells = _cells("float32")[:3]
    with rasterio.open(path, "w", driver="GTiff", width=COLS, height=ROWS, count=3, dtype="float32",
                       transform=Affine(DX, 0, X0, 0, -DY, Y0)) as dst:
        dst.write(cells)
        mask = np.full((ROWS, COLS), 255, np.uint8)
        mask[2:9, 3:12] = 0
        dst.write_mask(mask)
    got = zonix.zonal_stats(SHAPES, {"m": zonix.Stack(path)}, ["count(m)", "mean(m)"])
    for b in range(3):
        alone = zonix.zonal_stats(SHAPES, {"m": (str(path), b + 1)}, ["count", "mean"])
        assert_same(got[f"m_count_{b + 1}"], alone["count"])
        assert_same(got[f"m_mean_{b + 1}"], alone["mean"])
    plain = zonix.zonal_stats(SHAPES[:1], {"m": (cells[0], EXTENT)}, "count")
    assert got["m_count_1"].iloc[0] < plain["count"].iloc[0]  # the mask hides cells


def test_command_line_stacks_bands_and_writes_long_tables(stacked_file, tmp_path, capsys):
    path, _ = stacked_file
    vectors = tmp_path / "shapes.geojson"
    vectors.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": s.__geo_interface__, "properties": {"id": i}}
        for i, s in enumerate(SHAPES[:3])]}))
    assert main(["--stack", f"s={path}", "-v", str(vectors), "-s", "mean(s)", "-w", "cell_area",
                 "-s", "weighted_mean(s,cell_area)", "--include-col", "id", "--long"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "id,band,s_mean,s_weighted_mean"
    assert len(lines) == 1 + 3 * 4 and lines[1].startswith("0,b1_name,")


def test_dask_backed_cubes_are_read_a_chunk_of_steps_at_a_time():
    cells = _cells("float64")
    chunk_bytes = 2 * ROWS * COLS * cells.itemsize
    sizes = []

    class Sizes(dask.callbacks.Callback):
        def _posttask(self, key, result, dsk, state, id):
            sizes.append(getattr(result, "nbytes", 0))

    # Features under part of the grid read a window of each chunk; under most of it, whole chunks.
    for shapes in (SHAPES, SHAPES + [box(X0 - 1, Y0 - ROWS * DY - 1, X0 + COLS * DX - 1, Y0 - 0.5)]):
        whole = zonix.zonal_stats(shapes, {"v": _cube(cells)}, ["mean(v)", "count(v)", "max(v)"])
        sizes.clear()
        with Sizes():
            lazy = zonix.zonal_stats(shapes, {"v": _cube(cells, chunks=2)}, ["mean(v)", "count(v)", "max(v)"])
        for name in whole:
            assert_same(lazy[name], whole[name], name)
        assert sizes and max(sizes) <= chunk_bytes  # never more than one chunk of steps at once


@pytest.mark.parametrize("kind", ["netcdf", "stack"])
def test_a_cube_in_a_file_is_read_a_bounded_number_of_steps_at_a_time(kind, tmp_path, monkeypatch):
    from zonix import sources

    cells = _cells("float32")
    if kind == "netcdf":
        path, source = tmp_path / "v.nc", sources.XarrayCubeSource
        _cube(cells).to_dataset(name="v").to_netcdf(path, engine="h5netcdf")
    else:
        path, source = tmp_path / "v.tif", sources.RasterioCubeSource
        with rasterio.open(path, "w", driver="GTiff", width=COLS, height=ROWS, count=STEPS, dtype="float32",
                           transform=Affine(DX, 0, X0, 0, -DY, Y0), nodata=-7) as dst:
            dst.write(cells)
    reads = []
    read_steps = source.read_steps

    def recorded(self, x0, y0, nx, ny, first, last):
        reads.append(last - first)
        return read_steps(self, x0, y0, nx, ny, first, last)

    monkeypatch.setattr(source, "read_steps", recorded)
    monkeypatch.setattr(sources, "STEP_READ_BYTES", 3 * ROWS * COLS * cells.itemsize)  # 3 planes
    stats = ["mean(v)", "weighted_sum(v,w)", "max(v)"]
    weights = {"w": (_weights(), EXTENT)}
    want = zonix.zonal_stats(SHAPES, {"v": _cube(cells)}, stats, weights=weights)
    if kind == "netcdf":
        with xr.open_dataset(path, engine="h5netcdf") as opened:  # lazily, without dask
            got = zonix.zonal_stats(SHAPES, {"v": opened["v"]}, stats, weights=weights)
    else:
        got = zonix.zonal_stats(SHAPES, {"v": zonix.Stack(path, dim="time")}, stats, weights=weights)
        numbers = {str(t.date()): str(b) for b, t in enumerate(TIMES, start=1)}  # bands without descriptions
        assert list(got.columns) == [f"{name[:-11]}_{numbers[name[-10:]]}" for name in want.columns]
        got.columns = list(want.columns)
    assert reads and max(reads) == 3 and sum(reads) % STEPS == 0
    assert list(got.columns) == list(want.columns)
    for name in want:
        assert_same(got[name], want[name], name)


def test_dask_backed_cubes_on_workers_give_the_same_results():
    distributed = pytest.importorskip("distributed")
    cells = _cells("float32")
    stats = ["mean(v)", "weighted_mean(v,cell_area)", "max(v)"]
    cube = _cube(cells).rio.write_crs("EPSG:4326")
    shapes = SHAPES[:4] + SHAPES[5:]  # all within latitudes
    want = zonix.zonal_stats(shapes, {"v": cube}, stats, weights="cell_area", vectors_crs="EPSG:4326")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, timeout=30):
        for given in (cube, cube.chunk({"time": 3})):
            got = zonix.zonal_stats(shapes, {"v": given}, stats, weights="cell_area", workers=2,
                                    vectors_crs="EPSG:4326")
            for name in want:
                assert_same(got[name], want[name], name)


# ---- cell areas -----------------------------------------------------------------------------


def _geodesic_area(geod, west, south, east, north, points=2000):
    """The area of the cell between two parallels and two meridians as pyproj's geodesics see it:
    the parallels traced by many points, so that the geodesics between them follow them (to a
    few parts in 1e11 for cells of a few degrees)."""
    lons = np.linspace(west, east, points)
    ring_lons = np.concatenate([lons, lons[::-1]])
    ring_lats = np.concatenate([np.full(points, south), np.full(points, north)])
    area, _ = geod.polygon_area_perimeter(ring_lons, ring_lats)
    return abs(area)


@pytest.mark.parametrize("crs", ["EPSG:4326", "+proj=longlat +R=6371000 +no_defs", "EPSG:4258"])
def test_cell_areas_are_those_of_the_ellipsoid(crs):
    geod = pyproj.CRS(crs).get_geod()
    # Cells of 1 degree by 2.5 from pole to pole, and of 0.01 degree near the equator and a pole.
    for extent, shape in [((10.0, -90.0, 12.5, 90.0), (180, 1)), ((-0.02, -0.03, 0.0, 0.0), (3, 2)),
                          ((100.0, 89.9, 100.01, 90.0), (10, 1))]:
        cells = np.zeros(shape, np.float32)
        array = xr.DataArray(cells, dims=("y", "x")).rio.write_transform(
            Affine((extent[2] - extent[0]) / shape[1], 0, extent[0], 0, -(extent[3] - extent[1]) / shape[0],
                   extent[3])).rio.write_crs(crs)
        areas = zonix.zonal_stats([box(*extent)], {"v": array}, "weights(v,cell_area)", weights="cell_area",
                                  vectors_crs=crs).iloc[0, 0]
        xmin, ymin, xmax, ymax = extent
        dy, dx = (ymax - ymin) / shape[0], (xmax - xmin) / shape[1]
        expected = [_geodesic_area(geod, xmin + j * dx, ymax - (i + 1) * dy, xmin + (j + 1) * dx, ymax - i * dy)
                    for i in range(shape[0]) for j in range(shape[1])]
        # Geod's sums over thousands of vertices carry an error of a few millionths of a square metre.
        np.testing.assert_allclose(areas, expected, rtol=1e-9, atol=1e-5)


def test_area_weighted_means_weight_each_cell_by_its_area():
    # Cold poles, warm tropics: the polar rows, of small cells, count for little.
    cells = np.cos(np.radians(89.25 - 1.5 * np.arange(60)))[:, None] * 30 + np.arange(120) % 3
    array = xr.DataArray(cells, dims=("lat", "lon"), coords={"lat": 89.25 - 1.5 * np.arange(60),
                                                             "lon": -179.25 + 3 * np.arange(120) / 2})
    with pytest.warns(zonix.MissingCRSWarning, match="WGS 84 ellipsoid"):
        got = zonix.zonal_stats([box(-180, -90, 180, 90)], {"t": array}, "weighted_mean(t,cell_area)",
                                weights="cell_area", vectors_crs="EPSG:4326")
    geod = pyproj.Geod(ellps="WGS84")
    row_areas = [_geodesic_area(geod, 0, 90 - 1.5 * (i + 1), 1.5, 90 - 1.5 * i) for i in range(60)]
    expected = np.sum(cells * np.array(row_areas)[:, None]) / (np.sum(row_areas) * 120)
    assert math.isclose(got.iloc[0, 0], expected, rel_tol=1e-6)
    assert not math.isclose(float(np.mean(cells)), expected, rel_tol=1e-3)  # the weights matter


@pytest.mark.parametrize("rasters,kwargs,message", [
    ({"v": (np.zeros((4, 5), np.float32), (0, 0, 5000, 4000))}, {"vectors_crs": "EPSG:32632"}, "no coordinate"),
    ({"v": xr.DataArray(np.zeros((4, 5), np.float32), dims=("y", "x"),
                        coords={"y": np.arange(4) * 1000.0, "x": np.arange(5) * 1000.0}).rio.write_crs("EPSG:32632")},
     {}, r"\(WGS 84 / UTM zone 32N\) is projected: its cells all have the same area"),
    ({"v": (np.zeros((4, 5), np.float32), (0, 0, 5, 4)), "u": (np.zeros((8, 10), np.float32), (0, 0, 5, 4))},
     {"vectors_crs": "EPSG:4326"}, "2 different grids"),
])
def test_cell_areas_are_refused_where_cells_have_no_area_of_their_own(rasters, kwargs, message):
    with pytest.raises(ValueError, match=message):
        zonix.zonal_stats([box(0, 0, 1, 1)], rasters, "weighted_mean", weights="cell_area", **kwargs)
