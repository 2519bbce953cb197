import json
import subprocess
import sys
from pathlib import Path

import geopandas as gpd
import numpy as np
import pandas as pd
import pyogrio
import pytest
import rasterio
import shapely
from affine import Affine
from shapely.geometry import box, mapping

import _zonix
import zonix

from engine_doubles import ArraySource, RowWriter, features_of

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
ELEVATION, POPULATION, BASINS = SAMPLE / "elevation.tif", SAMPLE / "population.tif", SAMPLE / "basins.gpkg"


# A minimal driver of the engine's own classes, independent of the package, as the reference.

# Statistics that have no value for a feature without cells (the engine writes its missing value).
VALUE_STATS = {name for name, info in _zonix.stat_info().items() if info.kind == "value"}


def run_engine(geometries, stats, rasters, weights=(), strategy="feature", max_cells=None):
    """Result columns {name: list} of the engine driven directly over shapely geometries; a
    statistic of a feature whose count on the same rasters is 0 has no value (None)."""
    features = features_of([shapely.to_wkb(g) for g in geometries])
    writer = RowWriter()
    operations = _zonix.prepare_operations(list(stats), list(rasters), list(weights))
    counts = [_zonix.Operation("count", f"count of {i}", op.values, op.weights, {}) for i, op in enumerate(operations)]
    kind = _zonix.FeatureSequentialProcessor if strategy == "feature" else _zonix.RasterSequentialProcessor
    processor = kind(features, writer)
    for op in operations + counts:
        processor.add_operation(op)
    if max_cells is not None:
        processor.set_max_cells_in_memory(max_cells)
    processor.process()
    del processor
    return {op.name: [None if op.stat in VALUE_STATS and row[f"count of {i}"] == 0 else row[op.name]
                      for row in writer.rows] for i, op in enumerate(operations)}


def assert_columns_equal(frame, expected):
    assert list(frame.columns[-len(expected):]) == list(expected)
    for name, want in expected.items():
        assert len(frame[name]) == len(want)
        for i, (got, value) in enumerate(zip(frame[name], want)):
            if value is None:
                assert pd.isna(got), f"{name}, row {i}: {got!r} for a missing value"
            else:
                np.testing.assert_array_equal(got, value, err_msg=f"{name}, row {i}")


def read_band(path):
    with rasterio.open(path) as ds:
        return ds.read(1), tuple(ds.bounds), ds.nodata


@pytest.fixture(scope="module")
def basins():
    return gpd.read_file(BASINS)


# A small grid of 4 x 5 unit cells with a nodata cell, and features of every kind of overlap.
SMALL = np.array([[1, 2, 3, 4, 5],
                  [6, 7, -1, 9, 10],
                  [11, 12, 13, 14, 15],
                  [16, 17, 18, 19, 20]], dtype=np.float32)
SMALL_EXTENT = (0.0, 0.0, 5.0, 4.0)
SMALL_SHAPES = [box(0.5, 0.5, 3.5, 2.5), box(1.2, 1.2, 1.4, 1.3), box(4.5, 3.5, 7.0, 6.0),
                box(10, 10, 11, 11), shapely.Polygon([(0, 0), (5, 4), (0, 4)])]
SMALL_STATS = ["count", "sum", "mean", "min", "max", "values", "coverage"]


def small_engine(strategy="feature", masked=False):
    """The engine's results over SMALL; `masked`: its gap is masked out, so there is no nodata value."""
    raster = (ArraySource(np.where(SMALL == -1, np.nan, SMALL), SMALL_EXTENT, name="r") if masked
              else ArraySource(SMALL, SMALL_EXTENT, -1.0, name="r"))
    return run_engine(SMALL_SHAPES, SMALL_STATS, [raster], strategy=strategy)


STRATEGY_CASES = [("feature", None), ("raster", None), ("feature", 40), ("raster", 300)]


@pytest.mark.parametrize("strategy,max_cells", STRATEGY_CASES)
def test_sample_results_are_the_engines(basins, strategy, max_cells):
    # Statistics of the elevation grid (the weighted ones included: population's grid is coarser
    # and aligned, so the pair's grid is the elevation's), then those of the population grid.
    on_dem = ["c=count(dem)", "sum(dem)", "mean(dem)", "min(dem)", "max(dem)", "median(dem)",
              "q90=quantile(dem,q=0.9)", "weighted_mean(dem,pop)", "weighted_sum(dem,pop)", "values(dem)",
              "coverage(dem)"]
    on_pop = ["sum(pop)", "majority(pop)", "frac(pop)"]
    stats = on_dem[:9] + on_pop[:2] + on_dem[9:] + on_pop[2:]
    table = zonix.zonal_stats(BASINS, {"dem": ELEVATION, "pop": POPULATION}, stats, include_cols=["id", "name"],
                              strategy=strategy, max_cells_in_memory=max_cells)
    rasters = [ArraySource(*read_band(ELEVATION), name="dem"), ArraySource(*read_band(POPULATION), name="pop")]
    by_grid = {**run_engine(basins.geometry, on_dem, rasters, strategy=strategy, max_cells=max_cells),
               **run_engine(basins.geometry, on_pop + ["unique(pop)"], rasters, strategy=strategy,
                            max_cells=max_cells)}
    # The engine's shares and their classes, paired and sorted by class.
    by_grid["pop_frac"] = [dict(sorted(zip(c.tolist(), f.tolist())))
                           for c, f in zip(by_grid["pop_unique"], by_grid["pop_frac"])]
    names = ["c", "dem_sum", "dem_mean", "dem_min", "dem_max", "dem_median", "q90_90", "dem_weighted_mean",
             "dem_weighted_sum", "pop_sum", "pop_majority", "dem_values", "dem_coverage", "pop_frac"]
    expected = {name: by_grid[name] for name in names}
    assert list(table.columns) == ["id", "name", *expected]
    assert table["id"].tolist() == basins["id"].tolist()
    assert table["name"].tolist() == basins["name"].tolist()
    assert_columns_equal(table, expected)
    # Lists come as object columns of arrays; integer results keep an integer column.
    assert all(isinstance(v, np.ndarray) for v in table["dem_values"])
    assert table["pop_majority"].dtype.kind == "i"
    # The sample covers the cases it was made for: a feature outside, nodata, sub-cell parts.
    outside = table.set_index("name").loc["Upland Edge"]
    assert outside["c"] == 0 and np.isnan(outside["dem_mean"])
    assert 0 < table.set_index("name").loc["Osier Well", "c"] < 1


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_strategies_keep_input_order_index_and_geometry(strategy):
    order = [3, 0, 4, 2, 1]
    frame = gpd.GeoDataFrame({"key": [f"k{i}" for i in order], "n": np.array(order, dtype=np.int64) * 10**10},
                             geometry=[SMALL_SHAPES[i] for i in order], index=[50, 40, 30, 20, 10])
    raster = (SMALL, SMALL_EXTENT, -1.0)
    table = zonix.zonal_stats(frame, raster, SMALL_STATS, include_cols=["key", "n"], include_geom=True,
                              strategy=strategy)
    assert table.index.tolist() == [50, 40, 30, 20, 10]
    assert table["key"].tolist() == frame["key"].tolist()
    assert table["n"].dtype == np.int64 and table["n"].tolist() == frame["n"].tolist()  # beyond 32 bits
    assert list(table.columns) == ["key", "n", *SMALL_STATS, "geometry"]
    assert all(a.equals(b) for a, b in zip(table["geometry"], frame.geometry))
    expected = small_engine(strategy)
    assert_columns_equal(table.drop(columns="geometry"), {k: [v[i] for i in order] for k, v in expected.items()})


def _vectors_as(kind, tmp_path):
    frame = gpd.GeoDataFrame({"fid_": range(len(SMALL_SHAPES))}, geometry=SMALL_SHAPES)
    if kind == "geodataframe":
        return frame
    if kind == "shapely list":
        return list(SMALL_SHAPES)
    if kind == "feature list":
        return [{"type": "Feature", "properties": {"fid_": i}, "geometry": mapping(g)}
                for i, g in enumerate(SMALL_SHAPES)]
    if kind == "feature collection":
        return json.loads(frame.to_json())
    path = tmp_path / "shapes.gpkg"
    frame.set_crs("EPSG:3857").to_file(path, engine="pyogrio")
    return path


@pytest.mark.parametrize("kind", ["geodataframe", "shapely list", "feature list", "feature collection", "file"])
def test_every_vector_input_gives_the_engines_results(kind, tmp_path):
    table = zonix.zonal_stats(_vectors_as(kind, tmp_path), (SMALL, SMALL_EXTENT, -1.0), SMALL_STATS)
    assert_columns_equal(table, small_engine())


def _rasters_as(kind, tmp_path):
    transform = Affine(1.0, 0.0, 0.0, 0.0, -1.0, 4.0)
    if kind in ("path", "dataset", "dict of path"):
        path = tmp_path / "r.tif"
        with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=1, dtype="float32",
                           transform=transform, nodata=-1.0) as dst:
            dst.write(SMALL, 1)
        if kind == "path":
            return str(path)
        if kind == "dict of path":
            return {"r": path}
        return rasterio.open(path)
    if kind == "array and transform":
        return (SMALL, transform, -1)
    if kind == "masked array and extent":
        return (np.ma.masked_equal(SMALL, -1.0), SMALL_EXTENT)
    if kind == "ArrayRaster":
        return zonix.ArrayRaster(SMALL, extent=SMALL_EXTENT, nodata=-1.0)
    return [{"r": (SMALL.astype(np.float64), SMALL_EXTENT, -1.0)}]


@pytest.mark.parametrize("kind", ["path", "dataset", "dict of path", "array and transform",
                                  "masked array and extent", "ArrayRaster", "list of dicts"])
def test_every_raster_input_gives_the_engines_results(kind, tmp_path):
    rasters = _rasters_as(kind, tmp_path)
    try:
        table = zonix.zonal_stats(SMALL_SHAPES, rasters, SMALL_STATS)
    finally:
        if hasattr(rasters, "close"):
            rasters.close()
    assert_columns_equal(table, small_engine(masked=kind.startswith("masked")))


# Nodata as files give it (a float), and one that no cell of the type can hold (it marks nothing).
@pytest.mark.parametrize("dtype,nodata,marks", [
    ("uint8", 255, True), ("uint16", 65535, True), ("int16", -1, True), ("int32", -1.0, True),
    ("uint8", -9999.0, False), ("bool", None, False)])
def test_integer_cells_stay_integers(dtype, nodata, marks):
    data = (np.arange(20).reshape(4, 5) % 2 if dtype == "bool" else np.arange(20).reshape(4, 5)).astype(dtype)
    if marks:
        data[1, 2] = nodata
    table = zonix.zonal_stats(SMALL_SHAPES, (data, SMALL_EXTENT, nodata), ["min", "max", "majority", "values"])
    reference = data.astype(np.int32)
    expected = run_engine(SMALL_SHAPES, ["min", "max", "majority", "values"],
                          [ArraySource(reference, SMALL_EXTENT, int(nodata) if marks else None, name="r")])
    assert_columns_equal(table, expected)
    assert table["min"].dtype.kind == "i"
    assert all(v.dtype.kind == "i" for v in table["values"])


def test_masked_cells_and_nodata_both_leave_gaps():
    # A mask and a nodata value together: cells of either kind hold no data.
    masked = np.ma.masked_array(SMALL, mask=np.zeros(SMALL.shape, bool))
    masked.mask[3, 0] = True
    expected = SMALL.copy()
    expected[3, 0] = -1.0
    assert_columns_equal(zonix.zonal_stats(SMALL_SHAPES, zonix.ArrayRaster(masked, extent=SMALL_EXTENT, nodata=-1),
                                           SMALL_STATS),
                         run_engine(SMALL_SHAPES, SMALL_STATS, [ArraySource(expected, SMALL_EXTENT, -1.0, name="r")]))


def test_file_mask_band_is_honoured(tmp_path):
    path = tmp_path / "masked.tif"
    with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=1, dtype="float32",
                       transform=Affine(1.0, 0.0, 0.0, 0.0, -1.0, 4.0)) as dst:
        dst.write(np.where(SMALL == -1, 99, SMALL), 1)
        dst.write_mask(np.where(SMALL == -1, 0, 255).astype(np.uint8))
    table = zonix.zonal_stats(SMALL_SHAPES, path, SMALL_STATS)
    assert_columns_equal(table, small_engine(masked=True))


def test_bands_become_rasters_named_by_stem_or_description(tmp_path):
    bands = np.stack([SMALL, SMALL * 2, SMALL * 3])
    plain, described = tmp_path / "elev.tif", tmp_path / "described.tif"
    for path, descriptions in [(plain, None), (described, ["low", "mid", "high"])]:
        with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=3, dtype="float32",
                           transform=Affine(1.0, 0.0, 0.0, 0.0, -1.0, 4.0), nodata=-1.0) as dst:
            dst.write(np.where(SMALL == -1, -1, bands))
            for i, text in enumerate(descriptions or []):
                dst.set_band_description(i + 1, text)
    assert list(zonix.zonal_stats(SMALL_SHAPES, plain, "mean").columns) == ["elev_1_mean", "elev_2_mean",
                                                                             "elev_3_mean"]
    assert list(zonix.zonal_stats(SMALL_SHAPES, described, "max").columns) == ["low_max", "mid_max", "high_max"]
    named = zonix.zonal_stats(SMALL_SHAPES, {"e": plain}, ["mean(e_2)"])
    expected = run_engine(SMALL_SHAPES, ["mean(e_2)"], [ArraySource(np.where(SMALL == -1, -1, bands[1]),
                                                                    SMALL_EXTENT, -1.0, name="e_2")])
    assert_columns_equal(named, expected)


def test_bands_pair_with_weight_bands():
    values = np.stack([SMALL, SMALL + 1])
    weights = np.stack([np.ones_like(SMALL), np.arange(20, dtype=np.float32).reshape(4, 5)])
    table = zonix.zonal_stats(SMALL_SHAPES, {"v": (values, SMALL_EXTENT, -1.0)}, "weighted_mean",
                              weights={"w": (weights, SMALL_EXTENT)})
    expected = run_engine(SMALL_SHAPES, ["weighted_mean"],
                          [ArraySource(values[0], SMALL_EXTENT, -1.0, name="v_1"),
                           ArraySource(values[1], SMALL_EXTENT, -1.0, name="v_2")],
                          [ArraySource(weights[0], SMALL_EXTENT, name="w_1"),
                           ArraySource(weights[1], SMALL_EXTENT, name="w_2")])
    assert list(expected) == ["v_1_w_1_weighted_mean", "v_2_w_2_weighted_mean"]
    assert_columns_equal(table, expected)


def test_missing_geometry_gives_the_results_of_an_empty_feature():
    shapes = [SMALL_SHAPES[0], None, shapely.Polygon(), SMALL_SHAPES[3]]
    table = zonix.zonal_stats(gpd.GeoDataFrame(geometry=shapes), (SMALL, SMALL_EXTENT, -1.0), SMALL_STATS)
    expected = small_engine()
    outside = {name: values[3] for name, values in expected.items()}  # SMALL_SHAPES[3] lies outside
    assert_columns_equal(table, {name: [values[0], outside[name], outside[name], values[3]]
                                 for name, values in expected.items()})


def _written_back(kind, tmp_path, **options):
    """A zonal_stats output of `kind`, read back as a DataFrame of the result columns."""
    if kind in ("geojson", "geopandas"):
        out = zonix.zonal_stats(output=kind, **options)
        if kind == "geojson":
            return pd.DataFrame([f["properties"] for f in out]), [shapely.geometry.shape(f["geometry"]) for f in out]
        return pd.DataFrame(out.drop(columns="geometry")), list(out.geometry)
    path = tmp_path / f"out{kind}"
    assert zonix.zonal_stats(output=path, **options) == str(path)
    if kind == ".csv":
        frame = pd.read_csv(path, float_precision="round_trip")
        geometry = shapely.from_wkt(frame.pop("geometry")) if "geometry" in frame else None
        frame["values"] = [np.array(json.loads(v), dtype=float) for v in frame["values"]]
        return frame, geometry
    if kind == ".parquet":
        frame = gpd.read_parquet(path)  # GeoParquet: geopandas finds its geometry
        geometry = list(frame.pop("geometry"))
        return pd.DataFrame(frame), geometry
    if kind == ".geojson":
        features = json.loads(path.read_text())["features"]
        return (pd.DataFrame([f["properties"] for f in features]),
                [shapely.geometry.shape(f["geometry"]) for f in features])
    frame = pyogrio.read_dataframe(path)
    geometry = list(frame.geometry)
    frame = pd.DataFrame(frame.drop(columns="geometry"))
    frame["values"] = [np.array(json.loads(v), dtype=float) for v in frame["values"]]
    return frame, geometry


@pytest.mark.parametrize("kind", ["geojson", "geopandas", ".csv", ".parquet", ".gpkg", ".geojson"])
@pytest.mark.parametrize("include_geom", [False, True])
def test_every_output_reads_back_as_the_table(kind, include_geom, tmp_path):
    frame = gpd.GeoDataFrame({"name": [f"f{i}" for i in range(5)]}, geometry=SMALL_SHAPES)
    options = dict(vectors=frame, rasters=(SMALL, SMALL_EXTENT, -1.0), stats=["count", "mean", "max", "values"],
                   include_cols=["name"], include_geom=include_geom)
    table = zonix.zonal_stats(**options)
    back, geometry = _written_back(kind, tmp_path, **options)
    assert list(back.columns) == ["name", "count", "mean", "max", "values"]
    assert back["name"].tolist() == table["name"].tolist()
    # Frames and Parquet hold the engine's values; text and GIS formats write single-precision
    # results by their shortest decimal, which reads back as the same float32.
    exact = kind in ("geopandas", ".parquet")
    same = (lambda a: np.asarray(a, dtype=float)) if exact else (lambda a: np.asarray(a, dtype=float).astype(np.float32))
    for name in ["count", "mean", "max"]:
        np.testing.assert_array_equal(same(back[name]), same(table[name]), err_msg=name)
    for got, want in zip(back["values"], table["values"]):
        np.testing.assert_array_equal(same(got), same(want))
    if include_geom or kind in ("geojson", "geopandas", ".gpkg", ".geojson", ".parquet"):
        assert [g.equals(s) for g, s in zip(geometry, SMALL_SHAPES)] == [True] * 5
    else:
        assert geometry is None


def test_vectors_in_another_crs_are_reprojected_once_with_a_warning(basins):
    native = zonix.zonal_stats(basins, {"dem": ELEVATION}, ["count", "mean(dem)"])
    with pytest.warns(zonix.ReprojectionWarning, match="WGS 84") as caught:
        moved = zonix.zonal_stats(basins.to_crs("EPSG:4326"), {"dem": ELEVATION}, ["count", "mean(dem)"],
                                  include_geom=True)
    assert len(caught) == 1
    # The geometry comes back as given; the statistics match those in the rasters' own CRS up to
    # the round trip of the coordinates.
    assert moved["geometry"].iloc[0].equals(basins.to_crs("EPSG:4326").geometry.iloc[0])
    np.testing.assert_allclose(moved["count"], native["count"], rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(moved["dem_mean"], native["dem_mean"], rtol=1e-6)


def test_features_that_all_miss_the_rasters_are_warned_about():
    span = r"the features span \(100, 50, 101, 51\), the rasters \(0, 0, 5, 4\)"
    with pytest.warns(zonix.NoOverlapWarning, match=span):
        table = zonix.zonal_stats([box(100, 50, 101, 51)], (SMALL, SMALL_EXTENT), "count")
    assert table["count"].tolist() == [0.0]


def _small_tif(path, crs=None, cell=1.0, x0=0.0):
    with rasterio.open(path, "w", driver="GTiff", width=5, height=4, count=1, dtype="float32", crs=crs,
                       transform=Affine(cell, 0.0, x0, 0.0, -cell, 4.0)) as dst:
        dst.write(SMALL, 1)
    return path


def _error_case(case, tmp_path):
    """Keyword arguments of a zonal_stats call that must fail."""
    good = dict(vectors=list(SMALL_SHAPES), rasters={"r": (SMALL, SMALL_EXTENT)}, stats=["mean"])
    two = dict(good, rasters={"r": (SMALL, SMALL_EXTENT), "w": (SMALL, SMALL_EXTENT)})
    cases = {
        "missing vector file": lambda: dict(good, vectors=tmp_path / "nope.gpkg"),
        "missing raster file": lambda: dict(good, rasters={"r": tmp_path / "nope.tif"}),
        "unknown stat": lambda: dict(good, stats=["Mean"]),
        "bad stat option": lambda: dict(good, stats=["quantile(r,q=2)"]),
        "raster name not given": lambda: dict(good, stats=["mean(slope)"]),
        "weights not given": lambda: dict(good, stats=["weighted_mean"]),
        "band count mismatch": lambda: dict(good, rasters={"r": (np.stack([SMALL] * 3), SMALL_EXTENT)},
                                            weights={"w": (np.stack([SMALL] * 2), SMALL_EXTENT)},
                                            stats=["weighted_sum"]),
        "incompatible grids": lambda: dict(good, rasters={"r": _small_tif(tmp_path / "a.tif"),
                                                          "s": _small_tif(tmp_path / "b.tif", cell=1.5)},
                                           stats=["weighted_mean(r,s)"]),
        "misaligned grids": lambda: dict(good, rasters={"r": (SMALL, SMALL_EXTENT), "s": (SMALL, (0.5, 0, 5.5, 4))},
                                         stats=["mean(r)", "weighted_mean(r,s)"]),
        "different raster crs": lambda: dict(good, rasters={"r": _small_tif(tmp_path / "c.tif", crs="EPSG:32632"),
                                                            "s": _small_tif(tmp_path / "d.tif", crs="EPSG:32633")}),
        "same result name twice": lambda: dict(two, stats=["quantile(r,q=0.28)", "quantile(r,q=0.29)"]),
        "result named like a column": lambda: dict(good, vectors=[{"type": "Feature", "properties": {"m": 1},
                                                                   "geometry": mapping(SMALL_SHAPES[0])}],
                                                   stats=["m=mean(r)"], include_cols=["m"]),
        "same raster name twice": lambda: dict(good, rasters=[{"r": (SMALL, SMALL_EXTENT)},
                                                              {"r": (SMALL, SMALL_EXTENT)}]),
        "missing column": lambda: dict(good, include_cols=["id"]),
        "points mixed with a polygon": lambda: dict(good, vectors=[SMALL_SHAPES[0], shapely.GeometryCollection(
            [shapely.Point(1, 1), SMALL_SHAPES[0]])]),
        "array without grid": lambda: dict(good, rasters=SMALL),
        "rotated grid": lambda: dict(good, rasters=(SMALL, Affine(1, 0.2, 0, 0, -1, 4))),
        "unknown output": lambda: dict(good, output=tmp_path / "out.xlsx"),
        "unknown strategy": lambda: dict(good, strategy="tiles"),
        "zero block size": lambda: dict(good, max_cells_in_memory=0),
        "infinite block cache": lambda: dict(good, block_cache_mb=float("inf")),
        "impossible block cache": lambda: dict(good, block_cache_mb=1e30),
    }
    return cases[case]()


ERRORS = [
    ("missing vector file", FileNotFoundError, r"vector file not found: .*nope\.gpkg"),
    ("missing raster file", FileNotFoundError, r"raster file not found: .*nope\.tif"),
    ("unknown stat", ValueError, r"stat 'Mean': unknown stat name 'Mean'; did you mean 'mean'\?"),
    ("bad stat option", ValueError, r"stat 'quantile\(r,q=2\)': the quantile q must be a number from 0 to 1, got '2'"),
    ("raster name not given", ValueError, r"names the raster 'slope', which was not given \(rasters: 'r'"),
    ("weights not given", ValueError, r"stat 'weighted_mean' is weighted, but no weights raster was given"),
    ("band count mismatch", ValueError, r"3 raster bands \('r_1', 'r_2', 'r_3'\) and 2 weight bands"),
    ("incompatible grids", ValueError, r"rasters 'r' and 's' are on incompatible grids: cells of 1 x 1 and 1.5 x 1.5"),
    ("misaligned grids", ValueError, r"rasters 'r' and 's' are on incompatible grids.*\(0, 4\) and \(0.5, 4\)"),
    ("different raster crs", ValueError, r"rasters 'r' and 's' have different coordinate reference systems"),
    ("same result name twice", ValueError, r"2 results would all be called 'r_quantile_28'"),
    ("result named like a column", ValueError, r"stat 'm=mean\(r\)' would be called 'm'"),
    ("same raster name twice", ValueError, r"the raster name 'r' is given 2 times"),
    ("missing column", ValueError, r"include_cols: no column 'id' in the vectors"),
    ("points mixed with a polygon", ValueError, r"feature 1 is a GeometryCollection mixing Point, Polygon; only "
                                                r"polygons, only lines or only points can be summarised"),
    ("array without grid", TypeError, r"a NumPy array needs its grid"),
    ("rotated grid", ValueError, r"only north-up grids without rotation"),
    ("unknown output", ValueError, r"output '.*out\.xlsx': give one of pandas, geopandas, geojson"),
    ("unknown strategy", ValueError, r"strategy must be 'auto', 'feature' or 'raster', got 'tiles'"),
    ("zero block size", ValueError, r"max_cells_in_memory must be a positive integer, got 0"),
    # Refused whatever the rasters, arrays included, which have no block cache to size.
    ("infinite block cache", ValueError, r"block_cache_mb must be a number of megabytes from 0 to 8796093022208 "
     r"\(2\*\*43\), got inf"),
    ("impossible block cache", ValueError, r"block_cache_mb must be a number of megabytes .*, got 1e\+30"),
]


@pytest.mark.parametrize("case,kind,message", ERRORS, ids=[case for case, _, _ in ERRORS])
def test_bad_input_is_reported_in_the_callers_terms(case, kind, message, tmp_path):
    with pytest.raises(kind, match=message):
        zonix.zonal_stats(**_error_case(case, tmp_path))


def test_engine_failures_name_the_feature():
    lines = gpd.GeoDataFrame({"id": [7, 8]}, geometry=[box(0, 0, 1, 1), shapely.GeometryCollection(
        [box(0, 0, 1, 1), shapely.LineString([(0, 0), (2, 2)])])])
    with pytest.raises(ValueError, match="feature 1 is a GeometryCollection mixing LineString, Polygon"):
        zonix.zonal_stats(lines, (SMALL, SMALL_EXTENT), "mean", include_cols=["id"])

    class Failing(ArraySource):
        def read_window(self, x0, y0, nx, ny):
            if nx:
                raise RuntimeError("disk gone")
            return super().read_window(x0, y0, nx, ny)

    shapes = gpd.GeoDataFrame({"id": [7, 8]}, geometry=[box(10, 10, 11, 11), box(0, 0, 1, 1)])
    with pytest.raises(zonix.ProcessingError, match=r"feature 1 \(id=8\): disk gone"):
        zonix.zonal_stats(shapes, {"r": Failing(SMALL, SMALL_EXTENT, name="r")}, "mean", include_cols=["id"])


def test_progress_bar_counts_features(capsys):
    zonix.zonal_stats(SMALL_SHAPES, (SMALL, SMALL_EXTENT), "count", progress=True)
    captured = capsys.readouterr()
    assert "5/5" in captured.err and captured.out == ""


def test_works_without_the_io_extra():
    # NumPy rasters and GeoJSON-like features need nothing of the io extra; a table output says
    # what to install.
    script = """
import sys
for name in ("rasterio", "pyogrio", "geopandas", "pandas", "shapely", "pyproj", "tqdm", "pyarrow"):
    sys.modules[name] = None
import numpy as np, zonix
cells = np.arange(20, dtype=np.float64).reshape(4, 5)
features = [{"type": "Feature", "properties": {"id": 3},
             "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 1], [0, 1], [0, 0]]]}}]
out = zonix.zonal_stats(features, (cells, (0, 0, 5, 4)), ["count", "max"], include_cols=["id"], output="geojson")
print(out[0]["properties"])
try:
    zonix.zonal_stats(features, (cells, (0, 0, 5, 4)), "count")
except ImportError as err:
    print(err)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    assert lines[0] == "{'id': 3, 'count': 2.0, 'max': 16.0}"
    assert lines[1] == 'a table output needs the pandas package: pip install "zonix[io]"'
