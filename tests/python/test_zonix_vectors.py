"""Vector inputs that need the caller's word: a layer of a multi-layer file, invalid polygons,
and coordinates that cannot be in the CRS they declare."""

from pathlib import Path

import geopandas as gpd
import numpy as np
import pytest
import shapely
from shapely.geometry import box

import zonix

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
ELEVATION, BASINS = SAMPLE / "elevation.tif", SAMPLE / "basins.gpkg"

GRID = (0.0, 0.0, 10.0, 10.0)  # 10 x 10 unit cells
ONES = np.ones((10, 10), dtype=np.float32)
BOWTIE = shapely.from_wkt("POLYGON((0.5 0.5, 7.5 7.5, 7.5 0.5, 0.5 7.5, 0.5 0.5))")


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
    frame = gpd.GeoDataFrame({"id": ["a", "b", "c"]}, geometry=[box(0, 0, 1, 1), BOWTIE, BOWTIE],
                             index=[10, 20, 30])
    with pytest.warns(zonix.InvalidGeometryWarning, match=r"2 of 3 features have invalid geometries.*rows 20 "
                                                          r"\(Self-intersection\[4 4\]\), 30 .*fix_invalid=True") as seen:
        warned = zonix.zonal_stats(frame, (ONES, GRID), "count")
    assert len(seen) == 1
    fixed = zonix.zonal_stats(frame, (ONES, GRID), "count", fix_invalid=True, include_geom=True)
    # The repair is two triangles of 12.25 each; the ring as drawn gives another count.
    assert fixed["count"].tolist() == [1.0, 24.5, 24.5]
    assert warned["count"][20] != 24.5
    assert fixed["geometry"][20].is_valid and fixed["geometry"][20].area == 24.5


def test_repair_keeps_the_geometrys_own_kind():
    # A spike collapses to a line; the polygonal part alone is kept.
    spiked = shapely.from_wkt("POLYGON((1 1, 4 1, 4 4, 4 8, 4 4, 1 4, 1 1))")
    table = zonix.zonal_stats([spiked], (ONES, GRID), "count", fix_invalid=True)
    assert table["count"].tolist() == [9.0]


def _basins_declared(crs):
    """The sample basins (UTM zone 32N metres) with a wrong CRS written over theirs."""
    return gpd.read_file(BASINS).set_crs(crs, allow_override=True)


@pytest.mark.parametrize("crs,message", [
    ("EPSG:4326", r"the vectors cannot be in their declared coordinate reference system WGS 84 \(EPSG:4326\): "
                  r"their bounds \(480\d+.*\) lie outside its longitudes"),
    ("EPSG:3035", r"the vectors do not fit their declared coordinate reference system .*EPSG:3035.*"
                  r"reproject to \(inf|nan"),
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
