"""Statistics the package adds to the engine's (aliases, Python functions, points), the grid each
is computed on, honest progress, and what a wrong stat is told."""

from pathlib import Path

import geopandas
import numpy as np
import pandas as pd
import pytest
import shapely
from affine import Affine
from shapely.geometry import box

import _zonix
import zonix

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
ELEVATION, POPULATION, BASINS = SAMPLE / "elevation.tif", SAMPLE / "population.tif", SAMPLE / "basins.gpkg"
SAMPLE_RASTERS = {"dem": ELEVATION, "pop": POPULATION}

GRID = (0.0, 0.0, 5.0, 4.0)
DATA = np.array([[1, 2, 3, 4, 5],
                 [6, 7, -1, 9, 10],
                 [11, 12, 13, 14, 15],
                 [16, 17, 18, 19, 20]], dtype=np.float32)
SHAPES = [box(0.5, 0.5, 3.5, 2.5), box(1.2, 1.2, 1.4, 1.3), box(10, 10, 11, 11), box(2, 2, 3, 3)]
WEIGHTS = (np.arange(20, dtype=np.float32).reshape(4, 5) % 3, GRID)


def stats_of(stats, data=DATA, **options):
    return zonix.zonal_stats(SHAPES, {"r": (data, GRID, -1)}, stats, **options)


@pytest.mark.parametrize("alias,engine", [("std", "stdev"), ("percentile_25", "quantile(q=0.25)"),
                                          ("percentile_100", "quantile(q=1)"), ("percentile_12.5", "quantile(q=0.125)")])
def test_aliases_are_the_engines_stats(alias, engine):
    got, want = stats_of(alias), stats_of(engine)
    np.testing.assert_array_equal(got.iloc[:, 0], want.iloc[:, 0])


@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "int64"])
def test_range_is_max_minus_min(dtype):
    data = (DATA * 1.1).astype(dtype)
    table = stats_of(["range", "max", "min"], data)
    assert pd.isna(table["range"][2])  # no cells, no range
    for i in (0, 1, 3):
        high, low = table["max"][i], table["min"][i]
        if pd.isna(high):  # a feature over nodata only
            assert pd.isna(table["range"][i])
            continue
        # In single precision for a float32 raster, like the values it is taken from.
        want = np.float32(high) - np.float32(low) if dtype == "float32" else high - low
        assert table["range"][i] == want
    # The range of int64 values may exceed the largest int64: unsigned 64 bits hold every one.
    assert str(table["range"].dtype) == {"int16": "Int64", "int64": "UInt64"}.get(dtype, "float64")


@pytest.mark.parametrize("low,high", [(-2**63, 2**63 - 1), (-1, 2**63 - 1), (-2**63, 0), (2**62, 2**62 + 1)])
def test_range_of_int64_is_exact_for_every_pair(low, high, tmp_path):
    cells = np.array([[low, high]], dtype=np.int64)
    square = box(0, 0, 2, 1)
    table = zonix.zonal_stats([square, box(5, 5, 6, 6)], {"r": (cells, (0, 0, 2, 1))}, "range")
    assert table["range"][0] == high - low and pd.isna(table["range"][1])
    # Files keep it exact too; a GeoPackage, whose integers are signed, as text beyond them.
    csv = zonix.zonal_stats([square], {"r": (cells, (0, 0, 2, 1))}, "range", output=tmp_path / "range.csv")
    assert Path(csv).read_text().split() == ["range", str(high - low)]
    gpkg = zonix.zonal_stats([square], {"r": (cells, (0, 0, 2, 1))}, "range", output=tmp_path / "range.gpkg")
    assert str(geopandas.read_file(gpkg)["range"][0]) == str(high - low)


def test_functions_receive_the_cells_of_each_feature():
    seen = []

    def spy(values, coverage, weights):
        seen.append((values, coverage, weights))
        return len(values)

    def two(values, coverage):
        return float(np.sum(values * coverage))

    table = stats_of([spy, two, "values", "coverage", "weights", "sum"], weights={"w": WEIGHTS})
    assert [len(s[0]) for s in seen] == table["spy"].tolist()
    for (values, coverage, weights), want_v, want_c, want_w in zip(seen, table["values"], table["coverage"],
                                                                   table["weights"]):
        assert values.dtype == np.float64 and coverage.dtype == np.float64
        np.testing.assert_array_equal(values, want_v)
        np.testing.assert_array_equal(coverage, want_c)
        np.testing.assert_array_equal(weights, want_w)
    # A two-argument function is called without the weights; its double sum rounds to the engine's.
    np.testing.assert_array_equal(np.float32(table["two"]), np.float32(table["sum"]))


def peak(values, coverage):
    return values.max()


# (function, column dtype, value of feature 0, value of the feature without cells)
# Feature 0 meets 11 cells with values (6 to 19) and covers 5.5 of them.
RESULTS = [
    (lambda v, c: len(v), "Int64", 11, 0),
    (lambda v, c: float(c.sum()), "float64", 5.5, 0.0),
    (lambda v, c: np.float32(c.sum()), "float64", 5.5, 0.0),
    (lambda v, c: bool(len(v)), "Int64", 1, 0),
    (lambda v, c: "some" if len(v) else "none", "object", "some", "none"),
    (lambda v, c: np.sort(v)[:2].astype(np.int16), "object", [6, 7], []),
    (lambda v, c: list(c[:1]), "object", [0.25], []),
    (lambda v, c: None if len(v) < 2 else 7, "Int64", 7, None),
    (peak, "float64", 19.0, None),  # raising on no cells: no value
]


@pytest.mark.parametrize("function,dtype,first,empty", RESULTS)
def test_function_results_become_a_column(function, dtype, first, empty):
    table = stats_of([("f", function)])
    assert str(table["f"].dtype) == dtype
    got = table["f"].tolist()
    if isinstance(first, list):
        np.testing.assert_array_equal(got[0], first)
        np.testing.assert_array_equal(got[2], empty)
    else:
        assert got[0] == first
        assert pd.isna(got[2]) if empty is None else got[2] == empty


@pytest.mark.parametrize("stats,kind,message", [
    ([("bad", lambda v, c: 1 / 0 if len(v) else 0)], zonix.ProcessingError,
     r"feature 0: stat 'bad' \('<lambda>'\) raised ZeroDivisionError: division by zero"),
    ([("d", lambda v, c: {"n": 1})], zonix.ProcessingError, r"stat 'd' .* returned dict; a result is a number"),
    ([("a", lambda v, c: np.ones((2, 2)))], zonix.ProcessingError, r"an array of shape \(2, 2\)"),
    ([("big", lambda v, c: 2**70)], zonix.ProcessingError, r"an integer beyond 64 bits"),
    ([lambda v, c: 0], ValueError, r"has no name to give its column; give it one as a pair"),
    ([("not a name", peak)], ValueError, r"a function's name is a name"),
])
def test_bad_functions_are_reported(stats, kind, message):
    with pytest.raises(kind, match=message):
        stats_of(stats)


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_every_stat_is_computed_on_its_own_rasters_grid(strategy):
    # Population lies on cells four times coarser than elevation: its sum must not change when an
    # elevation stat joins the call (on the finer grid it would be 16 times larger).
    alone = zonix.zonal_stats(BASINS, SAMPLE_RASTERS, ["sum(pop)", "frac(pop)"], strategy=strategy)
    joined = zonix.zonal_stats(BASINS, SAMPLE_RASTERS, ["mean(dem)", "sum(pop)", "weighted_sum(dem,pop)",
                                                        "frac(pop)"], strategy=strategy)
    np.testing.assert_array_equal(joined["pop_sum"], alone["pop_sum"])
    for a, b in zip(joined["pop_frac"], alone["pop_frac"]):
        np.testing.assert_array_equal(a, b)
    by_itself = zonix.zonal_stats(BASINS, {"dem": ELEVATION}, "mean(dem)", strategy=strategy)
    np.testing.assert_array_equal(joined["dem_mean"], by_itself["dem_mean"])
    # The sample's basins hold about 1.8 people per 200 m cell on average, not 16 times that.
    assert alone["pop_sum"].sum() < 20000


def test_rasters_on_unaligned_grids_are_each_summarised():
    shifted = (DATA, (0.5, 0.0, 5.5, 4.0), -1)
    table = zonix.zonal_stats(SHAPES, {"r": (DATA, GRID, -1), "s": shifted}, ["mean(r)", "mean(s)"])
    alone = zonix.zonal_stats(SHAPES, {"s": shifted}, "mean(s)")
    np.testing.assert_array_equal(table["s_mean"], alone["s_mean"])
    np.testing.assert_array_equal(table["r_mean"], stats_of("mean")["mean"])


# Every stat that does not read the weights, by every name it has; weights of other grids and
# extents than the values: finer, coarser, over part of them, beside them.
UNWEIGHTED = sorted({name for name, info in _zonix.stat_info().items() if not info.uses_weights}
                    - {"quantile"}) + ["quantile(q=0.3)", "std", "range", "percentile_90"]
OTHER_WEIGHTS = {
    "finer": (np.arange(80, dtype=np.float32).reshape(8, 10) % 7, GRID),
    "coarser": (np.array([[1, 2, 3], [4, 5, 6]], np.float32), (0.0, 0.0, 6.0, 4.0)),
    "partial": (np.full((4, 6), 2, np.float32), (1.0, 1.0, 2.5, 3.0)),
    "beside": (np.ones((2, 2), np.float32), (5.0, 0.0, 7.0, 2.0)),
}


def cells_of(values, coverage):
    return float(np.sum(values * coverage))


def assert_same_columns(got, want, columns):
    for column in columns:
        for a, b in zip(got[column], want[column]):
            if pd.isna(b) if np.ndim(b) == 0 else False:
                assert pd.isna(a), column
            else:
                np.testing.assert_array_equal(a, b, err_msg=column)


@pytest.mark.parametrize("strategy", ["feature", "raster"])
def test_stats_that_do_not_read_weights_ignore_them(strategy):
    # On the merged grid, a count over cells four times finer would be four times larger.
    stats = UNWEIGHTED + [cells_of]
    rasters = {"r": (DATA, GRID, -1)}
    alone = zonix.zonal_stats(SHAPES, rasters, stats, strategy=strategy)
    for name, weights in OTHER_WEIGHTS.items():
        given = zonix.zonal_stats(SHAPES, rasters, stats, weights={"w": weights}, strategy=strategy)
        assert list(given.columns) == list(alone.columns), name
        assert_same_columns(given, alone, alone.columns)
        # Naming the weights changes nothing either.
        named = zonix.zonal_stats(SHAPES, rasters, ["count(r,w)", "values(r,w)", "cell_id(r,w)"],
                                  weights={"w": weights}, strategy=strategy)
        assert_same_columns(named.set_axis(["count", "values", "cell_id"], axis=1), alone, ["count", "values", "cell_id"])
    # One values raster with several weights rasters: its unweighted stats once, beside each weighted one.
    both = zonix.zonal_stats(SHAPES, rasters, ["mean", "weighted_sum"], weights=OTHER_WEIGHTS, strategy=strategy)
    assert list(both.columns) == ["r_mean"] + [f"r_{name}_weighted_sum" for name in OTHER_WEIGHTS]
    np.testing.assert_array_equal(both["r_mean"], alone["mean"])


def test_cells_without_a_weight_make_weighted_stats_missing():
    # Weights over the lower left quarter of the values, or beside them: a feature with a covered
    # cell outside the weights has no weighted sum, in either strategy and every block layout; a
    # feature without cells sums nothing, which is 0.
    rasters = {"r": (DATA, GRID, -1)}
    shapes = [box(0.2, 0.2, 1.8, 1.8), box(3.2, 2.2, 4.8, 3.8), box(1.5, 0.5, 2.5, 1.5), box(10, 10, 11, 11)]
    stats = ["weighted_sum", "weighted_mean", "weighted_frac", "weights"]
    quarter = (np.arange(4, dtype=np.float32).reshape(2, 2) + 1, (0.0, 0.0, 2.0, 2.0))
    for weights, inside in ((quarter, True), (OTHER_WEIGHTS["beside"], False)):
        first = None
        for strategy in ("feature", "raster"):
            for max_cells in (None, 1, 2, 3, 7):
                table = zonix.zonal_stats(shapes, rasters, stats, weights={"w": weights}, strategy=strategy,
                                          max_cells_in_memory=max_cells)
                if inside:
                    assert table["weighted_sum"][0] == pytest.approx((11 * 1 + 12 * 2 + 16 * 3 + 17 * 4) * 0.64, rel=1e-6)
                assert table["weighted_sum"].isna().tolist() == [not inside, True, True, False]
                assert table["weighted_sum"][3] == 0.0 and pd.isna(table["weighted_mean"][3])
                assert all(np.isnan(w).any() for w in table["weights"][1:3])
                if first is None:
                    first = table
                assert_same_columns(table, first, ["weighted_sum", "weighted_mean"])
                # The per-cell lists come in another order from other blocks.
                for a, b in zip(table["weights"], first["weights"]):
                    np.testing.assert_array_equal(np.sort(a), np.sort(b))


class RecordingBar:
    """A stand-in for tqdm's bar that records where it stood at every raster read and write."""

    instances = []

    def __init__(self, total, unit, desc):
        self.total, self.n, self.closed = total, 0, False
        RecordingBar.instances.append(self)

    def update(self, n):
        self.n += n

    def refresh(self):
        pass

    def close(self):
        self.closed = True


def test_raster_strategy_progress_counts_blocks_then_features(monkeypatch):
    import tqdm

    monkeypatch.setattr(tqdm, "tqdm", RecordingBar)
    positions = []
    data = np.arange(100, dtype=np.float32).reshape(10, 10)
    raster = zonix.ArrayRaster(data, extent=(0, 0, 10, 10))
    sources = raster.band_sources("r", "r")
    source = sources[0]
    reads = []
    original = type(source).read_window

    def reading(self, x0, y0, nx, ny):
        if nx:
            reads.append(RecordingBar.instances[-1].n)
        return original(self, x0, y0, nx, ny)

    monkeypatch.setattr(type(source), "read_window", reading)
    source.hold_cells(None)  # every read through read_window, which the cells held would spare
    shapes = [box(0.5, 0.5, 9.5, 9.5), box(1, 1, 2, 2)]

    def written(values, coverage):
        positions.append(RecordingBar.instances[-1].n)
        return 0

    zonix.zonal_stats(shapes, {"r": source}, ["count", ("w", written)], strategy="raster", max_cells_in_memory=20,
                      progress=True, threads=1)
    bar = RecordingBar.instances[-1]
    # 10 x 10 cells in blocks of 20 give 5 blocks of two rows; each is read with the bar at its
    # position in the walk, and the walk is done before the features are written.
    assert bar.total == 5 + len(shapes)
    assert reads == [0, 1, 2, 3, 4]
    assert positions == [5, 6]
    assert bar.n == bar.total and bar.closed

    # On threads the blocks are told as their share of the walk is done, still before any feature.
    positions.clear()
    zonix.zonal_stats(shapes, {"r": source}, ["count", ("w", written)], strategy="raster", max_cells_in_memory=20,
                      progress=True, threads=4)
    bar = RecordingBar.instances[-1]
    assert bar.total == 5 + len(shapes) and positions == [5, 6]
    assert bar.n == bar.total and bar.closed


@pytest.mark.parametrize("stats,weights,message", [
    (["weighted_mean(r)"], {"w": WEIGHTS},
     r"stat 'weighted_mean\(r\)' names its values raster but not its weights raster; name both, as in "
     r"'weighted_mean\(r,w\)'"),
    (["sum(w)"], {"w": WEIGHTS}, r"stat 'sum\(w\)' takes its values from 'w', which is given only as weights"),
    (["rnge"], None, r"unknown stat name 'rnge'; did you mean 'range'\?"),
    (["m = mean"], None, r"several stats are separate descriptors, as in \['min', 'max', 'mean'\]"),
    (["percentile_150"], None, r"stat 'percentile_150': a percentile lies between 0 and 100"),
])
def test_wrong_stats_are_explained(stats, weights, message):
    with pytest.raises(ValueError, match=message):
        stats_of(stats, weights=weights)


# A grid whose origin and cell size are not exact in binary, and a grid of twice its cells.
CELL, X0, Y0 = 1 / 1200, 7.1234567, 46.7654321
FINE = np.arange(40 * 50, dtype=np.float32).reshape(40, 50)
COARSE = (np.arange(20 * 25, dtype=np.float32).reshape(20, 25) % 7) + 1


def _point_cases():
    """(name, point, direction of a short line from it along the edge it lies on, or inside its cell)."""
    edge_x, edge_y = X0 + 17 * CELL, Y0 - 9 * CELL  # an inner vertical and horizontal edge
    right, bottom = X0 + 50 * CELL, Y0 - 40 * CELL
    return [
        ("inside a cell", (X0 + 3.4 * CELL, Y0 - 5.7 * CELL), (1, 0)),
        ("on a vertical edge", (edge_x, Y0 - 9.5 * CELL), (0, -1)),
        ("on a horizontal edge", (X0 + 3.3 * CELL, edge_y), (1, 0)),
        ("on a corner", (edge_x, edge_y), (1, 0)),
        ("on the grid's left and top edges", (X0, Y0), (1, 0)),
        ("on the grid's right edge", (right, Y0 - 2.5 * CELL), (0, -1)),
        ("on the grid's bottom edge", (X0 + 7.5 * CELL, bottom), (1, 0)),
        ("on the grid's bottom right corner", (right, bottom), (-1, 0)),
    ]


def test_a_point_takes_the_cell_that_a_line_on_its_edge_takes_on_every_grid():
    cases = _point_cases()
    points = [shapely.Point(p) for _, p, _ in cases] + [shapely.Point(X0 - CELL, Y0)]
    # The oracle: a line from the point a fifth of a cell along the edge it lies on (along its row
    # inside a cell) lies in one cell, by the engine's rule for lines on edges.
    lines = [shapely.LineString([p, (p[0] + d[0] * CELL / 5, p[1] + d[1] * CELL / 5)]) for _, p, d in cases]
    rasters = {"f": (FINE, Affine(CELL, 0, X0, 0, -CELL, Y0)), "c": (COARSE, Affine(2 * CELL, 0, X0, 0, -2 * CELL, Y0))}
    stats = ["cell_id(f)", "cell_id(c)", "coverage(f)", "values(c)", "weighted_mean(f,c)"]
    for strategy, max_cells in (("feature", None), ("raster", 37)):
        got = zonix.zonal_stats(points, rasters, stats, strategy=strategy, max_cells_in_memory=max_cells)
        want = zonix.zonal_stats(lines, rasters, stats, strategy=strategy, max_cells_in_memory=max_cells)
        for i, (name, _, _) in enumerate(cases):
            for column in ("f_cell_id", "c_cell_id", "c_values"):
                assert got[column][i].tolist() == want[column][i].tolist(), (name, column, strategy)
            assert got["f_coverage"][i].tolist() == [1.0], name
            # Weighted on the merged (fine) grid: the fine cell's value, whatever its weight.
            assert got["f_weighted_mean"][i] == pytest.approx(FINE.flat[got["f_cell_id"][i][0]], rel=1e-7), name
        assert got["f_cell_id"][len(cases)].tolist() == [] and got["c_cell_id"][len(cases)].tolist() == []


def test_points_and_multipoints_sit_beside_polygons_and_lines_in_one_file(tmp_path):
    shapes = [shapely.Point(1.5, 2.5), box(0.5, 0.5, 3.5, 2.5),
              shapely.MultiPoint([(0.2, 3.8), (0.7, 3.1), (4.5, 0.5)]), shapely.LineString([(0, 1.5), (5, 1.5)]),
              shapely.Point(9, 9)]
    path = tmp_path / "mixed.geojson"
    geopandas.GeoDataFrame({"kind": ["p", "a", "mp", "l", "far"]}, geometry=shapes, crs="EPSG:32632").to_file(path)
    stats = ["count", "mean", "majority", "values", "sum"]
    table = zonix.zonal_stats(path, (DATA, GRID, -1), stats, include_cols=["kind"])
    polygons = zonix.zonal_stats([shapes[1], shapes[3]], (DATA, GRID, -1), stats)
    for column in stats:
        for got, want in ((table[column][1], polygons[column][0]), (table[column][3], polygons[column][1])):
            np.testing.assert_array_equal(got, want)
    assert table["values"][0].tolist() == [7.0] and table["mean"][0] == 7.0
    # The multipoint: two points in the top-left cell count it once, the third is in another cell.
    assert table["values"][2].tolist() == [1.0, 20.0] and table["count"][2] == 2.0
    assert table["count"][4] == 0.0 and pd.isna(table["mean"][4])


def stats_of_shapes(shapes, stats, **options):
    return zonix.zonal_stats(shapes, {"r": (DATA, GRID, -1)}, stats, **options)


def test_a_coverage_floor_leaves_slivers_out_of_every_statistic():
    # A patch of whole cells traced a hair outside its edges, as polygons traced from a raster
    # are: every neighbouring cell gets a sliver. With a floor the patch's own cells remain.
    patch = shapely.Polygon([(1, 1), (4, 1), (4, 2), (2, 2), (2, 3), (1, 3)])
    traced = shapely.buffer(patch, 1e-3, join_style="mitre")
    shapes = [traced, shapely.Point(4.5, 3.5), shapely.LineString([(0.2, 0.1), (4.8, 3.7)])]
    stats = ["count", "mean", "min", "values", "coverage"]
    exact = stats_of_shapes(shapes, stats)
    floored = stats_of_shapes(shapes, stats, min_coverage=0.5)
    inside = stats_of_shapes([patch], stats)
    assert exact["count"][0] > inside["count"][0] and exact["min"][0] < inside["min"][0]
    for column in stats:
        np.testing.assert_array_equal(floored[column][0], inside[column][0])
    # A point's cell is covered wholly; a line keeps every cell it crosses, its coverage a length.
    for column in stats:
        np.testing.assert_array_equal(floored[column][1], exact[column][1])
        np.testing.assert_array_equal(floored[column][2], exact[column][2])
    assert min(exact["coverage"][2]) < 0.5


@pytest.mark.parametrize("floor", [-0.1, 1.5, float("nan"), True, "0.5"])
def test_a_coverage_floor_is_a_fraction_of_a_cell(floor):
    with pytest.raises(ValueError, match="min_coverage must be a fraction of a cell from 0 to 1"):
        stats_of("count", min_coverage=floor)
@pytest.mark.parametrize("text,problem", [
    ("quantile(q=)", "the option 'q' has no value"),
    ("quantile(r,q=)", "the option 'q' has no value"),
    ("mean(r,=3)", "the option '=3' has no name"),
    ("=mean", "nothing before '='; a result name is a word"),
    ("mean(r,,w)", "an argument is empty"),
    ("frac(r,a=b=c)", "the option 'a=b=c' has more than one '='"),
    ("quantile(q=0.5,r)", "the raster 'r' follows an option; rasters come first"),
    ("quantile(r,q=0.5,q=0.7)", "the option 'q' is given twice"),
    ("mean(a,b,c)", "'c' would be a third raster"),
    ("mean(a/b)", "'/' cannot appear in a descriptor"),
    ("mean(dém)", "'é' cannot appear in a descriptor"),  # names are ASCII, as the engine reads them
    ("mean(r", "its parentheses do not enclose one argument list at its end"),
    ("mean()", "the parentheses are empty"),
    ("", "the descriptor is empty"),
    ("quantile(q=nan)", "the quantile q must be a number from 0 to 1, got 'nan'"),
    ("quantile(r,q=1.5)", "the quantile q must be a number from 0 to 1, got '1.5'"),
    ("quantile(q=-0.1)", "the quantile q must be a number from 0 to 1, got '-0.1'"),
    ("quantile(q=half)", "the quantile q must be a number from 0 to 1, got 'half'"),
])
def test_malformed_descriptors_are_refused_before_anything_is_read(text, problem, tmp_path):
    # The stats are read first: the raster file, which does not exist, is never looked for.
    with pytest.raises(ValueError) as refused:
        zonix.zonal_stats(SHAPES, {"r": tmp_path / "none.tif"}, [text])
    assert str(refused.value).startswith(f"stat {text!r}: {problem}")
