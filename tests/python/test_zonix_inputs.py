"""Raster inputs of the package beyond files and arrays: xarray objects, chosen bands of a file,
and nodata values given by the caller. Each is checked against the same data given as a plain
(array, extent, nodata) raster, whose results the engine tests already pin down."""

import numpy as np
import pytest
import rasterio
import rioxarray  # noqa: F401  (registers the rio accessor)
import xarray as xr
from affine import Affine
from shapely.geometry import box

import zonix
from zonix import sources

from engine_doubles import ArraySource

# rioxarray multiplies affine transforms with the operator that affine deprecates.
pytestmark = pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")

SMALL = np.array([[1, 2, 3, 4, 5],
                  [6, 7, -1, 9, 10],
                  [11, 12, 13, 14, 15],
                  [16, 17, 18, 19, 20]], dtype=np.float32)
EXTENT = (0.0, 0.0, 5.0, 4.0)
TRANSFORM = Affine(1.0, 0.0, 0.0, 0.0, -1.0, 4.0)
SHAPES = [box(0.5, 0.5, 3.5, 2.5), box(1.2, 1.2, 1.4, 1.3), box(4.5, 3.5, 7.0, 6.0), box(1.5, 1.5, 3.0, 3.0)]
STATS = ["count", "sum", "min", "max", "values", "coverage"]
X, Y = np.arange(5) + 0.5, 3.5 - np.arange(4)


def same_table(got, want):
    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        for i, (a, b) in enumerate(zip(got[name], want[name])):
            np.testing.assert_array_equal(a, b, err_msg=f"{name}, row {i}")


def reference(data=SMALL, nodata=-1.0, stats=STATS, **options):
    return zonix.zonal_stats(SHAPES, {"r": (data, EXTENT, nodata)}, stats, **options)


def _array(kind):
    if kind == "x and y coordinates, _FillValue":
        return xr.DataArray(SMALL, dims=("y", "x"), coords={"y": Y, "x": X}, attrs={"_FillValue": -1.0})
    if kind == "south-up rows":
        return xr.DataArray(SMALL[::-1], dims=("y", "x"), coords={"y": Y[::-1], "x": X}, attrs={"nodata": -1.0})
    if kind == "lon and lat, dims in another order":
        return xr.DataArray(SMALL.T, dims=("lon", "lat"), coords={"lon": X, "lat": Y}, attrs={"_FillValue": -1.0})
    if kind == "rioxarray nodata, no coordinates":
        array = xr.DataArray(SMALL, dims=("y", "x")).rio.write_transform(TRANSFORM)
        return array.rio.write_nodata(-1.0)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["x and y coordinates, _FillValue", "south-up rows",
                                  "lon and lat, dims in another order", "rioxarray nodata, no coordinates"])
def test_data_array_is_read_like_the_same_array(kind):
    same_table(zonix.zonal_stats(SHAPES, {"r": _array(kind)}, STATS), reference())


def test_opened_file_keeps_grid_nodata_crs_and_its_bands_as_a_dimension(tmp_path):
    path = tmp_path / "rgb.tif"
    bands = np.stack([SMALL, SMALL * 2, SMALL * 3])
    with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=3, dtype="float32",
                       transform=TRANSFORM, nodata=-1.0, crs="EPSG:32632") as dst:
        dst.write(bands)
    opened = rioxarray.open_rasterio(path)
    masked = rioxarray.open_rasterio(path, masked=True)  # nodata turned into NaN
    want = zonix.zonal_stats(SHAPES, path, STATS, vectors_crs="EPSG:32632")
    for array in (opened, masked):
        got = zonix.zonal_stats(SHAPES, {"rgb": array}, STATS, vectors_crs="EPSG:32632")
        assert list(got.columns) == [f"{stat}_{b}" for stat in STATS for b in (1, 2, 3)]
        for name in STATS:
            for b in (1, 2, 3):
                for i, (a, w) in enumerate(zip(got[f"{name}_{b}"], want[f"rgb_{b}_{name}"])):
                    np.testing.assert_array_equal(a, w, err_msg=f"{name} band {b} row {i}")
    # The CRS comes along.
    other = _tif(tmp_path / "other.tif", SMALL, -1.0, crs="EPSG:32633")
    with pytest.raises(ValueError, match=r"different coordinate reference systems \(WGS 84 / UTM zone 32N and "):
        zonix.zonal_stats(SHAPES, {"rgb": opened, "other": other}, "count")


def test_bands_and_variables_are_named():
    bands = xr.DataArray(np.stack([SMALL, SMALL * 2]), dims=("band", "y", "x"),
                         coords={"band": ["red", "nir"], "y": Y, "x": X}, attrs={"_FillValue": -1.0})
    steps = bands.rename(band="time").assign_coords(time=[2020, 2021])
    dataset = xr.Dataset({"elev": bands.sel(band="red", drop=True), "both": bands,
                          "stamp": xr.DataArray([1, 2], dims=("t",))})
    # A third dimension makes one raster, whose columns are named after its steps.
    cases = [(bands, None, ["max_red", "max_nir"]), (bands, "img", ["max_red", "max_nir"]),
             (steps, None, ["max_2020", "max_2021"]),
             (dataset, None, ["elev_max", "both_max_red", "both_max_nir"]),
             (dataset, "d", ["d_elev_max", "d_both_max_red", "d_both_max_nir"])]
    for given, key, columns in cases:
        table = zonix.zonal_stats(SHAPES, given if key is None else {key: given}, "max")
        assert list(table.columns) == columns
    table = zonix.zonal_stats(SHAPES, bands, "max")
    np.testing.assert_array_equal(table["max_nir"], reference(SMALL * 2, stats="max")["max"])


@pytest.mark.parametrize("array,message", [
    (xr.DataArray(SMALL, dims=("y", "x"), coords={"y": Y, "x": [0, 1, 2, 4, 5]}), "x coordinates are not evenly"),
    (xr.DataArray(SMALL, dims=("row", "col")), "no x and y dimensions"),
    (xr.DataArray(SMALL[None, None], dims=("a", "b", "y", "x"), coords={"y": Y, "x": X}), "more than one beyond"),
    (xr.DataArray(SMALL, dims=("y", "x"), coords={"y": Y, "x": X[::-1]}), "x coordinates decrease"),
    (xr.Dataset({"t": xr.DataArray([1, 2], dims=("t",))}), "no variable on x and y"),
])
def test_unusable_xarray_is_refused(array, message):
    with pytest.raises(ValueError, match=message):
        zonix.zonal_stats(SHAPES, array, "count")


@pytest.fixture
def three_bands(tmp_path):
    path = tmp_path / "three.tif"
    with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=3, dtype="float32",
                       transform=TRANSFORM, nodata=-1.0) as dst:
        dst.write(np.stack([SMALL, SMALL * 2, SMALL * 3]))
    return path


# Bands keep the names they have in the whole file.
@pytest.mark.parametrize("choice,names,factors", [
    (lambda p, ds: (p, 2), ["three_2"], [2]),
    (lambda p, ds: (str(p), [3, 1]), ["three_3", "three_1"], [3, 1]),
    (lambda p, ds: (ds, 2), ["three_2"], [2]),
    (lambda p, ds: rasterio.band(ds, 3), ["three_3"], [3]),
    (lambda p, ds: {"b": (p, 2)}, ["b"], [2]),
    (lambda p, ds: {"b": rasterio.band(ds, [1, 2])}, ["b_1", "b_2"], [1, 2]),
])
def test_chosen_bands_of_a_file(three_bands, choice, names, factors):
    with rasterio.open(three_bands) as dataset:
        table = zonix.zonal_stats(SHAPES, choice(three_bands, dataset), [f"max({name})" for name in names])
    assert list(table.columns) == [f"{name}_max" for name in names]
    for name, factor in zip(names, factors):
        np.testing.assert_array_equal(table[f"{name}_max"], reference(SMALL * factor, stats="max")["max"])


@pytest.mark.parametrize("bands,kind,message", [(4, ValueError, "there is no band 4; the raster has 3 bands"),
                                                ([], ValueError, "no band chosen"),
                                                ("2", TypeError, "chosen by its number")])
def test_bad_band_choice_is_refused(three_bands, bands, kind, message):
    with pytest.raises(kind, match=message):
        zonix.zonal_stats(SHAPES, (three_bands, bands), "max")


def _tif(path, data, nodata, crs=None):
    with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=1, dtype=data.dtype.name,
                       transform=TRANSFORM, nodata=nodata, crs=crs) as dst:
        dst.write(data, 1)
    return path


@pytest.mark.parametrize("given", ["file", "array", "ArrayRaster", "xarray"])
def test_nodata_replaces_the_rasters_own(given, tmp_path):
    rasters = {"file": lambda: _tif(tmp_path / "r.tif", SMALL, -1.0),
               "array": lambda: (SMALL, EXTENT, -1.0),
               "ArrayRaster": lambda: zonix.ArrayRaster(SMALL, extent=EXTENT, nodata=-1.0),
               "xarray": lambda: _array("x and y coordinates, _FillValue")}[given]()
    # -1 becomes a value and 13 holds no data; None leaves no nodata value at all.
    for nodata in (13.0, None):
        got = zonix.zonal_stats(SHAPES, {"r": rasters}, STATS, nodata={"r": nodata})
        same_table(got, reference(nodata=nodata))
    same_table(zonix.zonal_stats(SHAPES, {"r": rasters}, STATS, nodata=13), reference(nodata=13))


def test_nodata_number_spares_weights_and_a_dict_reaches_them():
    weights = np.where(SMALL == 7, 0, 1).astype(np.int32)
    stats = ["weighted_sum(r,w)", "sum(r)"]
    plain = zonix.zonal_stats(SHAPES, {"r": (SMALL, EXTENT, -1.0)}, stats, weights={"w": (weights, EXTENT)},
                              nodata=0)
    want = zonix.zonal_stats(SHAPES, {"r": (SMALL, EXTENT, 0)}, stats, weights={"w": (weights, EXTENT)})
    same_table(plain, want)
    named = zonix.zonal_stats(SHAPES, {"r": (SMALL, EXTENT, -1.0)}, stats, weights={"w": (weights, EXTENT)},
                              nodata={"w": 0})
    # A weight that holds no data makes the weighted total of a feature that meets it NaN.
    assert np.isnan(named["r_weighted_sum"][0]) and not np.isnan(plain["r_weighted_sum"][0])
    # Bands are reached by their own name or by the name they were given under.
    bands = np.stack([SMALL, SMALL])
    by_key = zonix.zonal_stats(SHAPES, {"b": (bands, EXTENT, -1.0)}, "sum", nodata={"b": 13})
    by_band = zonix.zonal_stats(SHAPES, {"b": (bands, EXTENT, -1.0)}, "sum", nodata={"b_2": 13})
    np.testing.assert_array_equal(by_key["b_1_sum"], by_band["b_2_sum"])
    np.testing.assert_array_equal(by_band["b_1_sum"], reference(stats="sum")["sum"])


@pytest.mark.parametrize("nodata,kind,message", [
    ({"x": 1}, ValueError, r"nodata: no raster is called 'x' \(rasters: 'r'\)"),
    ("0", TypeError, "nodata must be a number or None, got '0'"),
    ({"r": "0"}, TypeError, r"nodata\['r'\] must be a number"),
])
def test_bad_nodata_is_refused(nodata, kind, message):
    with pytest.raises(kind, match=message):
        zonix.zonal_stats(SHAPES, {"r": (SMALL, EXTENT)}, "sum", nodata=nodata)


def test_nodata_of_a_callers_own_source_is_left_to_it():
    with pytest.raises(TypeError, match="a RasterSource of your own"):
        zonix.zonal_stats(SHAPES, {"r": ArraySource(SMALL, EXTENT)}, "sum", nodata=0)


@pytest.mark.parametrize("strategy", ["feature", "raster"])
@pytest.mark.parametrize("block_cache_mb", [0, 64], ids=["direct reads", "block cache"])
def test_truncated_file_is_named_in_the_read_error(strategy, block_cache_mb, tmp_path):
    path = tmp_path / "cut.tif"
    cells = np.arange(256 * 256, dtype=np.float32).reshape(256, 256)
    with rasterio.open(path, "w", driver="GTiff", width=256, height=256, count=1, dtype="float32",
                       transform=Affine(1.0, 0.0, 0.0, 0.0, -1.0, 256.0), tiled=True, blockxsize=128,
                       blockysize=128, compress="deflate") as dst:
        dst.write(cells, 1)
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size * 2 // 3)
    with pytest.raises(OSError, match=rf"^raster {path}: reading band 1, window \(\d+, \d+, \d+, \d+\) failed: "
                                      r".*cut\.tif, band 1: IReadBlock failed"):
        zonix.zonal_stats([box(10, 10, 250, 250)], {"r": str(path)}, "mean", strategy=strategy,
                          block_cache_mb=block_cache_mb)


@pytest.mark.parametrize("given", ["file read directly", "dask-backed xarray"])
def test_package_sources_are_never_asked_for_an_empty_window(given, tmp_path, monkeypatch):
    windows = []
    for cls in (sources.RasterioBandSource, sources.XarrayBandSource):
        def recording(self, x0, y0, nx, ny, read=cls.read_window):
            windows.append((x0, y0, nx, ny))
            return read(self, x0, y0, nx, ny)
        monkeypatch.setattr(cls, "read_window", recording)
    if given == "file read directly":
        raster, options = str(_tif(tmp_path / "r.tif", SMALL, -1.0)), {"block_cache_mb": 0}
    else:
        raster, options = _array("x and y coordinates, _FillValue").chunk({"x": 2, "y": 2}), {}
    for strategy in ("feature", "raster"):
        windows.clear()
        same_table(zonix.zonal_stats(SHAPES, {"r": raster}, STATS, strategy=strategy, threads=1, **options),
                   reference(strategy=strategy, threads=1))
        assert windows and all(nx > 0 and ny > 0 for _, _, nx, ny in windows)
