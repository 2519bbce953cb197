"""How the package's errors and warnings reach callers: one family under zonix.ZonixError, each
still of the built-in kind callers caught before, the engine's typed errors translated with their
parts, faults in Python code left as they are, and warnings pointing at the caller's line."""

import warnings

import geopandas as gpd
import numpy as np
import pyproj
import pytest
import shapely
from shapely.geometry import box

import _zonix
import zonix
from zonix.errors import from_engine
from zonix.run import PlannedOperation, run_pass

from engine_doubles import ArraySource

GRID = (0.0, 0.0, 4.0, 4.0)
VALUES = np.arange(16, dtype=np.float32).reshape(4, 4)
SHAPES = [box(0.5, 0.5, 2.5, 2.5), box(1, 1, 3, 3)]


def _function_failing(values, coverage):
    if len(values):
        raise ZeroDivisionError("no share")
    return 0.0


class _Failing(ArraySource):
    """Cells until `cells` windows with cells were served, then `failure` raised."""

    def __init__(self, failure, cells=0):
        super().__init__(VALUES, GRID)
        self.failure, self.left = failure, cells

    def read_window(self, x0, y0, nx, ny):
        if nx and ny:
            if self.left == 0:
                raise self.failure
            self.left -= 1
        return super().read_window(x0, y0, nx, ny)


# (case, call's stats and rasters, package kind, built-in kind, attributes it carries)
FAILURES = [
    ("unknown stat", dict(stats="meen"), zonix.UnknownStatError, ValueError, {"stat": "meen"}),
    ("unknown raster", dict(stats="mean(nothere)"), zonix.UnknownRasterError, ValueError, {"raster": "nothere"}),
    ("no weights", dict(stats="weighted_mean"), zonix.MissingWeightsError, ValueError, {"stat": "weighted_mean"}),
    ("bands unpaired", dict(stats="weighted_mean", rasters={"a": (VALUES, GRID), "b": (VALUES, GRID), "c": (VALUES, GRID)},
                            weights={"w": (VALUES, GRID), "v": (VALUES, GRID)}),
     zonix.BandCountError, ValueError, {"value_bands": 3, "weight_bands": 2}),
    ("function fails", dict(stats=[("share", _function_failing)]), zonix.ProcessingError, RuntimeError, {"feature": 0}),
    ("source fails", dict(stats="mean", rasters={"r": _Failing(RuntimeError("disk gone"), cells=1)}),
     zonix.ProcessingError, RuntimeError, {"feature": 1}),
]


@pytest.mark.parametrize("case,call,kind,builtin,parts", FAILURES, ids=[case[0] for case in FAILURES])
def test_failures_are_of_the_family_and_of_their_former_kind(case, call, kind, builtin, parts):
    call = {"rasters": {"r": (VALUES, GRID)}, **call}
    with pytest.raises(kind) as info:
        zonix.zonal_stats(SHAPES, call.pop("rasters"), call.pop("stats"), **call)
    assert isinstance(info.value, zonix.ZonixError) and isinstance(info.value, builtin)
    assert {name: getattr(info.value, name) for name in parts} == parts
    if kind is zonix.ProcessingError:
        assert str(info.value).startswith("feature ")
    else:
        assert not isinstance(info.value, _zonix.StatError)  # the package's kind, caused by the engine's
        assert isinstance(info.value.__cause__, _zonix.StatError)


def test_a_failing_function_is_the_cause_of_the_processing_error():
    with pytest.raises(zonix.ProcessingError, match=r"feature 0: stat 'share' .* raised ZeroDivisionError") as info:
        zonix.zonal_stats(SHAPES, (VALUES, GRID), [("share", _function_failing)])
    assert isinstance(info.value.__cause__, zonix.UserFunctionError)
    assert isinstance(info.value.__cause__.__cause__, ZeroDivisionError)


# (the engine's error, the parts the engine gives it, the package's kind, its built-in kind)
ENGINE_ERRORS = [
    (_zonix.UnknownRasterError, {"stat": "mean", "descriptor": "mean(dem)", "raster": "dem"}, zonix.UnknownRasterError,
     ValueError),
    (_zonix.StatError, {"stat": "mean", "descriptor": None}, zonix.StatError, ValueError),
    (_zonix.DescriptorError, {"descriptor": "mean(a,b,c)", "fault": "third_raster", "part": "c"},
     zonix.DescriptorError, ValueError),
    (_zonix.GeosError, {"geos_message": "TopologyException: side location conflict"}, zonix.GeosError, RuntimeError),
]


@pytest.mark.parametrize("engine_kind,parts,kind,builtin", ENGINE_ERRORS, ids=[e[0].__name__ for e in ENGINE_ERRORS])
def test_an_engine_error_becomes_the_packages_kind_with_its_parts(engine_kind, parts, kind, builtin):
    engine = engine_kind("the engine's text")
    for name, value in parts.items():
        setattr(engine, name, value)
    ours = from_engine(engine)
    # The most derived kind is chosen, not StatError for every stat's error.
    assert type(ours) is kind and isinstance(ours, builtin) and isinstance(ours, zonix.ZonixError)
    assert str(ours) == "the engine's text" and str(from_engine(engine, "in the caller's terms")) == \
        "in the caller's terms"
    assert {name: getattr(ours, name) for name in parts} == parts
    assert ours.__cause__ is engine
    assert from_engine(RuntimeError("not the engine's")) is None


def test_a_geos_failure_while_processing_names_the_feature_and_keeps_geos_message():
    source = ArraySource(np.ones((4, 4), np.float32))
    operations = [PlannedOperation(_zonix.Operation("count", "n", source, None, {}), source, None)]
    truncated_wkb = b"\x01\x03\x00\x00\x00\x01"
    with pytest.raises(zonix.ProcessingError, match=r"^feature 1: Failed to parse geometry") as info:
        run_pass([b"\x01\x03\x00\x00\x00\x00\x00\x00\x00", truncated_wkb], operations, "feature", None, None,
                 lambda position: f"feature {position}")
    assert info.value.feature == 1
    assert isinstance(info.value.__cause__, zonix.GeosError) and "ParseException" in info.value.__cause__.geos_message


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_a_type_error_in_python_code_surfaces_as_itself(strategy):
    bug = TypeError("unsupported operand type(s) for +: 'int' and 'str'")
    with pytest.raises(TypeError) as info:
        zonix.zonal_stats(SHAPES, {"r": _Failing(bug)}, "mean", strategy=strategy)
    assert info.value is bug


class _Strings(ArraySource):
    """Numbers for an empty window, text for any other."""

    def read_window(self, x0, y0, nx, ny):
        return np.full((ny, nx), "x") if nx and ny else super().read_window(x0, y0, nx, ny)


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_the_engines_type_error_for_a_source_without_cells_names_the_raster(strategy):
    source = _Strings(VALUES, GRID, name="text")
    with pytest.raises(TypeError, match=r"Raster 'text': read_window\(\d+, \d+, [1-9]\d*, [1-9]\d*\) returned an array of "
                                        r"dtype <U1; cells must be bool, integer or floating-point numbers"):
        zonix.zonal_stats(SHAPES, source, "mean", strategy=strategy)


def _two_layers(tmp_path):
    path = tmp_path / "two.gpkg"
    for layer in ("first", "second"):
        gpd.GeoDataFrame(geometry=SHAPES, crs="EPSG:3857").to_file(path, layer=layer)
    return dict(vectors=path, rasters=(VALUES, GRID))


def _unprojectable(tmp_path):
    # A vertex beyond the Robinson projection's domain has no longitude and latitude.
    x, y = pyproj.Transformer.from_crs("EPSG:4326", "ESRI:54030", always_xy=True).transform(180, 64.9797)
    beyond = shapely.Polygon([(x * 0.9, y * 0.9), (x * 1.01, y), (x * 0.9, y)])
    return dict(vectors=gpd.GeoSeries([box(0, 0, 1000, 1000), beyond], crs="ESRI:54030"),
                rasters=zonix.ArrayRaster(np.ones((18, 36)), extent=(-180, -90, 180, 90), crs="EPSG:4326"))


# Every warning the package gives, and a call that gives it.
WARNINGS = [
    (zonix.NoOverlapWarning, lambda tmp_path: dict(vectors=[box(10, 10, 11, 11)], rasters=(VALUES, GRID))),
    (zonix.InvalidGeometryWarning, lambda tmp_path: dict(
        vectors=[shapely.from_wkt("POLYGON((0 0, 4 4, 4 0, 0 4, 0 0))")], rasters=(VALUES, GRID))),
    (zonix.MissingCRSWarning, lambda tmp_path: dict(
        vectors=SHAPES, rasters=zonix.ArrayRaster(VALUES, extent=GRID, crs="EPSG:3857"))),
    (zonix.ReprojectionWarning, lambda tmp_path: dict(
        vectors=gpd.GeoSeries(SHAPES, crs="EPSG:3857").to_crs("EPSG:4326"),
        rasters=zonix.ArrayRaster(VALUES, extent=GRID, crs="EPSG:3857"))),
    (zonix.LongitudeWarning, lambda tmp_path: dict(
        vectors=gpd.GeoSeries([box(-100, 0, -90, 10)], crs="EPSG:4326"),
        rasters=zonix.ArrayRaster(np.ones((18, 36)), extent=(0, -90, 360, 90), crs="EPSG:4326"))),
    (zonix.ReprojectionFailureWarning, _unprojectable),
    (zonix.LayerWarning, _two_layers),
]


@pytest.mark.parametrize("category,make", WARNINGS, ids=[category.__name__ for category, _ in WARNINGS])
def test_every_warning_is_of_the_family_and_points_at_the_callers_line(category, make, tmp_path):
    call = make(tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        zonix.zonal_stats(call["vectors"], call["rasters"], "count")
    seen = [w for w in caught if w.category is category]
    assert len(seen) == 1, [str(w.message) for w in caught]
    assert issubclass(category, zonix.ZonixWarning) and issubclass(category, UserWarning)
    assert seen[0].filename == __file__
