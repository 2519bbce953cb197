"""Vector inputs that need the caller's word or a second look: a layer of a multi-layer file,
invalid polygons, coordinates that cannot be in the CRS they declare or cannot be reprojected,
vectors without a CRS, and longitudes counted from another meridian than the rasters'."""

import warnings
from pathlib import Path

import geopandas as gpd
import numpy as np
import pyogrio
import pyproj
import pytest
import shapely
import shapely.affinity
from shapely.geometry import box

import zonix

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
ELEVATION, BASINS = SAMPLE / "elevation.tif", SAMPLE / "basins.gpkg"

GRID = (0.0, 0.0, 10.0, 10.0)  # 10 x 10 unit cells
ONES = np.ones((10, 10), dtype=np.float32)
# A ring that loops back over its own inside, which the repair takes in whole.
LOOPED = shapely.from_wkt("POLYGON((0.5 0.5, 6.5 0.5, 6.5 6.5, 3.5 6.5, 3.5 2.5, 5.5 2.5, 5.5 4.5, 0.5 4.5, 0.5 0.5))")


@pytest.fixture
def two_layers(tmp_path):
    path = tmp_path / "two.gpkg"
    gpd.GeoDataFrame({"n": [1]}, geometry=[box(0, 0, 2, 2)], crs="EPSG:3857").to_file(path, layer="small")
    gpd.GeoDataFrame({"n": [2, 3]}, geometry=[box(0, 0, 4, 4), box(0, 0, 1, 1)], crs="EPSG:3857").to_file(
        path, layer="big")
    return path


def test_a_layer_is_chosen_by_name_or_the_first_with_a_warning(two_layers):
    big = zonix.zonal_stats(two_layers, (ONES, GRID), "count", layer="big", include_cols=["n"])
    assert big["n"].tolist() == [2, 3] and big["count"].tolist() == [16.0, 1.0]
    with pytest.warns(UserWarning, match=r"has 2 layers \('small', 'big'\); reading the first, 'small' "
                                         r"\(choose one with layer=\.\.\., or --layer"):
        first = zonix.zonal_stats(two_layers, (ONES, GRID), "count", include_cols=["n"])
    assert first["n"].tolist() == [1]


@pytest.mark.parametrize("vectors,layer,message", [
    ("file", "roads", r"has no layer 'roads' \(layers: 'small', 'big'\)"),
    ("list", "big", r"layer='big' chooses a layer of a vector file, but the vectors are a list"),
])
def test_a_bad_layer_is_refused(two_layers, vectors, layer, message):
    with pytest.raises(ValueError, match=message):
        zonix.zonal_stats(two_layers if vectors == "file" else [box(0, 0, 1, 1)], (ONES, GRID), "count", layer=layer)


def test_invalid_polygons_are_warned_about_once_or_repaired():
    frame = gpd.GeoDataFrame({"id": ["a", "b", "c"]}, geometry=[box(0, 0, 1, 1), LOOPED, LOOPED],
                             index=[10, 20, 30])
    with pytest.warns(zonix.InvalidGeometryWarning, match=r"2 of 3 features have invalid geometries.*rows 20 "
                                                          r"\(Self-intersection\[3.5 4.5\]\), 30 .*fix_invalid=True") as seen:
        warned = zonix.zonal_stats(frame, (ONES, GRID), "count")
    assert len(seen) == 1
    fixed = zonix.zonal_stats(frame, (ONES, GRID), "count", fix_invalid=True, include_geom=True)
    # The repair is the outline, of area 30; the ring as drawn gives another count.
    assert fixed["count"].tolist() == [1.0, 30.0, 30.0]
    assert warned["count"][20] != 30.0
    assert fixed["geometry"][20].is_valid and fixed["geometry"][20].area == 30.0


def test_repair_keeps_the_geometrys_own_kind():
    # A spike collapses to a line; the polygonal part alone is kept.
    spiked = shapely.from_wkt("POLYGON((1 1, 4 1, 4 4, 4 8, 4 4, 1 4, 1 1))")
    table = zonix.zonal_stats([spiked], (ONES, GRID), "count", fix_invalid=True)
    assert table["count"].tolist() == [9.0]


def test_a_files_feature_ids_are_a_column_when_asked_for(tmp_path):
    ids = pyogrio.read_dataframe(BASINS, fid_as_index=True).index.tolist()
    table = zonix.zonal_stats(BASINS, {"dem": ELEVATION}, "count", include_cols=["fid", "name"])
    assert table["fid"].tolist() == ids and list(table.index) == list(range(len(ids)))
    plain = zonix.zonal_stats(BASINS, {"dem": ELEVATION}, "count", include_cols=["name"])
    np.testing.assert_array_equal(table["count"], plain["count"])
    # A field of that name is the field; a shapefile's ids count from 0.
    frame = gpd.GeoDataFrame({"fid": [7, 8]}, geometry=[box(0, 0, 2, 2), box(0, 0, 1, 1)], crs="EPSG:3857")
    frame.to_file(tmp_path / "own.gpkg", layer="own", fid="row_id")
    frame.drop(columns="fid").to_file(tmp_path / "shapes.shp")
    assert zonix.zonal_stats(tmp_path / "own.gpkg", (ONES, GRID), "count", include_cols=["fid", "row_id"]).iloc[:, :2] \
        .values.tolist() == [[7, 1], [8, 2]]
    assert zonix.zonal_stats(tmp_path / "shapes.shp", (ONES, GRID), "count", include_cols=["fid"])["fid"].tolist() \
        == [0, 1]


def _basins_declared(crs):
    """The sample basins (UTM zone 32N metres) with a wrong CRS written over theirs."""
    return gpd.read_file(BASINS).set_crs(crs, allow_override=True)


@pytest.mark.parametrize("crs,message", [
    ("EPSG:4326", r"the vectors cannot be in their declared coordinate reference system WGS 84 \(EPSG:4326\): "
                  r"their bounds \(480\d+.*\) lie outside its longitudes"),
    ("EPSG:3035", r"the vectors do not fit their declared coordinate reference system .*EPSG:3035.*: no "
                  r"feature can be reprojected to .*EPSG:32632.* \(the first: its vertex \(4\.8\d+e\+14, "),
])
def test_coordinates_that_cannot_be_in_their_crs_are_refused(crs, message):
    vectors = _basins_declared(crs)
    if crs == "EPSG:3035":  # metres far beyond any projected coordinate
        vectors = vectors.set_geometry(vectors.scale(1e9, 1e9, origin=(0, 0)))
    with pytest.raises(ValueError, match=message):
        zonix.zonal_stats(vectors, {"dem": ELEVATION}, "count")


def test_the_callers_crs_replaces_a_wrong_one():
    native = zonix.zonal_stats(BASINS, {"dem": ELEVATION}, "count")
    told = zonix.zonal_stats(_basins_declared("EPSG:4326"), {"dem": ELEVATION}, "count", vectors_crs="EPSG:32632")
    np.testing.assert_array_equal(told["count"], native["count"])
    # Vectors without a CRS are reprojected from the one given.
    shapes = list(gpd.read_file(BASINS).to_crs("EPSG:4326").geometry)
    with pytest.warns(zonix.ReprojectionWarning):
        moved = zonix.zonal_stats(shapes, {"dem": ELEVATION}, "count", vectors_crs="EPSG:4326")
    np.testing.assert_allclose(moved["count"], native["count"], rtol=1e-6, atol=1e-6)


def _overlay(shapes, extent, res, values, turns=(-1, 0, 1)):
    """(count, sum) of every shape by an overlay ground truth: the area (or length) of the shape in
    every cell and in its copies a turn of longitude to the west and east, over the cell's area
    (a line's coverage is its length)."""
    xmin, ymin, xmax, ymax = extent
    dx, dy = res
    rows, cols = values.shape
    left = xmin + np.arange(cols) * dx
    top = ymax - np.arange(rows) * dy
    lx, ty = np.meshgrid(left, top)
    counts, sums = [], []
    for shape in shapes:
        share = np.zeros(values.shape)
        for turn in turns:
            cells = shapely.box(lx + 360.0 * turn, ty - dy, lx + dx + 360.0 * turn, ty)
            pieces = shapely.intersection(shape, cells)
            share += shapely.area(pieces) / (dx * dy) if shape.geom_type.endswith("Polygon") else shapely.length(pieces)
        counts.append(share.sum())
        sums.append((share * values).sum())
    return np.array(counts), np.array(sums)


def _grid_values(rows, cols):
    return (np.arange(rows * cols, dtype=np.float32).reshape(rows, cols) % 97) + 1


ACROSS = shapely.Polygon([(-8, -20), (9, -14), (3, 11), (-6, 2)])  # across longitude 0
LONGITUDE_CASES = [
    # (name, raster extent, cell size, features, how many move, how many are cut)
    ("0..360 raster, features -180..180", (0, -90, 360, 90), 5.0,
     [box(-100, 0, -90, 10), box(-5, 0, 5, 10), ACROSS, box(10, 0, 20, 10),
      shapely.LineString([(-7, 1), (12, 3)]), shapely.MultiPolygon([box(-170, 30, -150, 40), box(20, 30, 40, 40)])],
     5, 4),
    ("-180..180 raster, features 0..360", (-180, -90, 180, 90), 5.0,
     [box(260, 0, 270, 10), box(170, -10, 192, 10), shapely.affinity.translate(ACROSS, 180), box(10, 0, 20, 10),
      shapely.LineString([(175, 1), (199, -3)])],
     4, 3),
    ("0..360 Pacific window, features -180..180", (160, -30, 200, 30), 2.5,
     [shapely.MultiPolygon([box(172, -10, 180, 10), box(-180, -10, -171, 10)]), box(-175, 0, -165, 20),
      box(150, 0, 165, 10)],
     2, 1),
]


@pytest.mark.parametrize("case", LONGITUDE_CASES, ids=[c[0] for c in LONGITUDE_CASES])
def test_longitudes_of_the_other_convention_meet_the_raster(case):
    name, extent, res, shapes, moved, cut = case
    rows, cols = round((extent[3] - extent[1]) / res), round((extent[2] - extent[0]) / res)
    values = _grid_values(rows, cols)
    raster = zonix.ArrayRaster(values, extent=extent, crs="EPSG:4326")
    with pytest.warns(zonix.LongitudeWarning, match=rf"^{moved} of {len(shapes)} features lie outside the rasters' "
                                                    rf"longitudes .*; {cut} of them cross the rasters' seam") as seen:
        table = zonix.zonal_stats(gpd.GeoSeries(shapes, crs="EPSG:4326"), raster, ["count", "sum"])
    assert len(seen) == 1
    counts, sums = _overlay(shapes, extent, (res, res), values)
    # Coverage is exact; results are carried in single precision.
    np.testing.assert_allclose(table["count"], counts, rtol=1e-6, atol=1e-9, err_msg=name)
    np.testing.assert_allclose(table["sum"], sums, rtol=1e-6, atol=1e-9, err_msg=name)
    assert (table["count"] > 0).sum() >= moved


def test_the_global_grid_of_the_example_gets_whole_boxes_and_the_geometries_stay():
    # A 1 degree grid of cell centres 0.5 to 359.5, without any CRS: a global grid all the same.
    shapes = [box(-100, 0, -90, 10), box(-5, 0, 5, 10), shapely.Point(-100.5, 5.5)]
    with pytest.warns(zonix.LongitudeWarning, match="^3 of 3 features"):
        table = zonix.zonal_stats(shapes, (np.ones((180, 360), np.float32), (0, -90, 360, 90)), ["count", "cell_id"],
                                  include_geom=True)
    assert table["count"].tolist() == [100.0, 100.0, 1.0]
    assert table["cell_id"][2].tolist() == [84 * 360 + 259]
    assert list(table["geometry"]) == shapes  # the output keeps the input geometries


@pytest.mark.parametrize("crs,shapes", [
    ("EPSG:4326", [box(10, 0, 20, 10), box(-100, 60, -90, 70)]),  # on their turn: nothing to move
    ("EPSG:32632", [box(10, 0, 20, 10), box(300, 0, 310, 10)]),  # metres: no longitudes to wrap
])
def test_features_are_moved_only_in_longitudes_and_only_when_needed(crs, shapes):
    raster = zonix.ArrayRaster(np.ones((18, 36), np.float32), extent=(-180, -90, 180, 90), crs=crs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = zonix.zonal_stats(gpd.GeoSeries(shapes, crs=crs), raster, "count")
    assert table["count"].tolist() == ([1.0, 1.0] if crs == "EPSG:4326" else [1.0, 0.0])


def _robinson(shape):
    forward = pyproj.Transformer.from_crs("EPSG:4326", "ESRI:54030", always_xy=True)
    return shapely.transform(shape, lambda xy: np.column_stack(forward.transform(xy[:, 0], xy[:, 1])))


def test_features_that_cannot_be_reprojected_have_missing_results_and_the_rest_are_computed():
    # Vertices just beyond Robinson's domain have no position in longitudes and latitudes.
    edge_x, edge_y = pyproj.Transformer.from_crs("EPSG:4326", "ESRI:54030", always_xy=True).transform(180, 64.9797)
    beyond = shapely.Polygon([(edge_x * 0.9, edge_y * 0.9), (edge_x * 1.01, edge_y), (edge_x * 0.9, edge_y)])
    shapes = [_robinson(box(10, 40, 30, 50)), beyond, _robinson(box(-60, -30, -45, -5)),
              _robinson(shapely.LineString([(0, 0), (20, 10)]))]
    frame = gpd.GeoDataFrame({"id": ["a", "b", "c", "d"]}, geometry=shapes, crs="ESRI:54030", index=[5, 6, 7, 8])
    values = _grid_values(36, 72)
    raster = zonix.ArrayRaster(values, extent=(-180, -90, 180, 90), crs="EPSG:4326")
    with pytest.warns(zonix.ReprojectionWarning), \
            pytest.warns(zonix.ReprojectionFailureWarning,
                         match=r"^1 of 4 features cannot be reprojected from World_Robinson \(ESRI:54030\) to WGS 84 "
                               r"\(EPSG:4326\), so their results are missing: rows 6; the first of them: its vertex "
                               r"\(130\d{5}\.\d+, 68\d{5}\.\d+\) has no position there: Point outside of projection"):
        table = zonix.zonal_stats(frame, raster, ["count", "sum", "max", "values"], include_cols=["id"])
    assert table["id"].tolist() == ["a", "b", "c", "d"]
    assert table.loc[6, ["count", "sum", "max"]].isna().all() and table.loc[6, "values"] is None
    backward = pyproj.Transformer.from_crs("ESRI:54030", "EPSG:4326", always_xy=True)
    placed = [shapely.transform(s, lambda xy: np.column_stack(backward.transform(xy[:, 0], xy[:, 1])))
              for s in np.array(shapes, dtype=object)[[0, 2, 3]]]
    counts, sums = _overlay(placed, (-180, -90, 180, 90), (5.0, 5.0), values, turns=(0,))
    np.testing.assert_allclose(table["count"][[5, 7, 8]], counts, rtol=1e-6)
    np.testing.assert_allclose(table["sum"][[5, 7, 8]], sums, rtol=1e-6)


def test_vectors_without_a_crs_are_taken_to_be_in_the_rasters_with_a_warning():
    with pytest.warns(zonix.MissingCRSWarning, match=r"no coordinate reference system: they are taken to be in the "
                                                     r"rasters' \(WGS 84 / UTM zone 32N \(EPSG:32632\)\); say which"):
        taken = zonix.zonal_stats([box(484000, 5115000, 485000, 5116000)], {"dem": ELEVATION}, "count")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        told = zonix.zonal_stats([box(484000, 5115000, 485000, 5116000)], {"dem": ELEVATION}, "count",
                                 vectors_crs="EPSG:32632")
    assert taken["count"].tolist() == told["count"].tolist() and told["count"][0] > 0


def test_features_of_every_kind_keep_their_areas_across_short_slices(monkeypatch):
    # Slices of two and three features, so that some hold shells only, some none, some a mix.
    from zonix import vectors

    monkeypatch.setattr(vectors, "FIRST_PAYLOADS", 2)
    monkeypatch.setattr(vectors, "PAYLOAD_CHUNK", 3)
    holed = box(1.0, 1.0, 6.0, 6.0).difference(box(2.0, 2.0, 3.5, 3.5))
    parts = shapely.MultiPolygon([box(0.2, 0.2, 1.7, 0.9), box(8.0, 8.0, 9.5, 9.25)])
    shells = [shapely.affinity.rotate(box(i, 3.0, i + 1.3, 4.1), 10.0 * i) for i in range(1, 8)]
    shapes = shells[:3] + [holed, None, shapely.Polygon(), parts] + shells[3:] + [None, holed]
    got = zonix.zonal_stats(gpd.GeoDataFrame(geometry=shapes), (ONES, GRID), ["sum"], threads=1)["sum"]
    for i, shape in enumerate(shapes):
        if shape is None or shape.is_empty:
            assert got[i] == 0.0 or np.isnan(got[i]), i
        else:
            # Sums come back in single precision.
            assert got[i] == pytest.approx(shape.intersection(box(*GRID)).area, rel=1e-6), i


def test_only_closed_finite_shells_go_by_their_coordinates():
    from zonix import vectors

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # shapely's on the NaN
        unfinite = shapely.Polygon([(1.0, 1.0), (np.nan, 1.0), (2.0, 2.0), (1.0, 1.0)])
    holed = box(1.0, 1.0, 6.0, 6.0).difference(box(2.0, 2.0, 3.5, 3.5))
    shapes = np.array([box(0, 0, 1, 1), unfinite, None, holed, shapely.Polygon(), box(2, 2, 4, 3)], dtype=object)
    payloads = vectors.Payloads(vectors.VectorTable(shapes, {}), shapes, str)
    assert payloads.wanted.tolist() == [False, True, False, True, True, False]
    assert np.diff(payloads.starts).tolist() == [5, 0, 0, 0, 0, 5]
    np.testing.assert_array_equal(payloads.shells, shapely.get_coordinates(shapes[[0, 5]]))
    wkb = payloads.slice(0, len(shapes))
    assert [w is None for w in wkb] == [True, False, True, False, True, True]
    assert wkb[1] == shapely.to_wkb(unfinite, output_dimension=2)
