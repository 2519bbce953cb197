"""Whole jobs through both processors, checked against an independent computation.

The reference works on the job's working grid (the finest grid of its rasters, which all share one
extent): every cell's covered fraction is area(cell box & polygon) / cell area from a GEOS overlay
(shapely), each raster is sampled at the cell, and the statistics follow with NumPy from the
covered cells that hold data.
"""

import math

import numpy as np
import pytest
import shapely
from shapely.geometry import MultiPolygon, Polygon, box

import _zonix

from engine_doubles import ArraySource, DictFeature, ListSource, RowWriter

X0, Y0, NX, NY = 100.0, 200.0, 12, 9
EXTENT = (X0, Y0, X0 + NX, Y0 + NY)


def make_rasters():
    rng = np.random.default_rng(20261220)
    f32 = np.round(rng.uniform(0, 100, (NY, NX)), 2).astype(np.float32)
    f32[2, 3] = f32[6, 7] = np.nan
    i16 = rng.integers(0, 5, (NY, NX)).astype(np.int16)
    i16[rng.random((NY, NX)) < 0.1] = -1
    mask = rng.random((NY, NX)) < 0.15
    data = rng.uniform(-50, 50, (NY, NX))
    data[mask] = 1e6  # would dominate every statistic if a masked cell were read as data
    weights = rng.uniform(0.5, 2.0, (2 * NY, 2 * NX))
    return {
        # name: (array, cell size, nodata, validity of each cell)
        "f32": (f32, 1.0, None, ~np.isnan(f32)),
        "i16": (i16, 1.0, -1, i16 != -1),
        "masked": (np.ma.masked_array(data, mask=mask), 1.0, None, ~mask),
        "w": (weights, 0.5, None, np.ones(weights.shape, bool)),
    }


RASTERS = make_rasters()
VALUES = ["f32", "i16", "masked"]


def star(rng):
    cx, cy = rng.uniform(X0 + 1, X0 + NX - 1), rng.uniform(Y0 + 1, Y0 + NY - 1)
    angles = np.sort(rng.uniform(0, 2 * np.pi, 11))
    radii = rng.uniform(0.4, 3.0, 11)
    return Polygon(np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)]))


def make_polygons():
    rng = np.random.default_rng(7)
    return [
        Polygon([(101.3, 201.2), (110.7, 202.9), (104.1, 208.4)]),
        box(102, 202, 109, 207).difference(box(104.5, 203.5, 106.5, 205.5)),  # hole, edges on cell edges
        MultiPolygon([box(100.2, 200.3, 101.8, 201.6), Polygon([(108, 201), (111.5, 201.5), (109, 203.7)])]),
        box(105.1, 204.2, 105.4, 204.6),  # inside one cell
        Polygon([(110, 205), (115, 206), (111, 211)]),  # partly outside the rasters
        box(120, 220, 121, 221),  # outside every raster
    ] + [star(rng) for _ in range(4)]


POLYGONS = make_polygons()

UNWEIGHTED = [
    "count", "sum", "mean", "variance", "stdev", "coefficient_of_variation", "min", "max", "majority",
    "mode", "minority", "median", "variety", "unique", "frac", "values", "weights", "coverage", "center_x",
    "center_y", "min_center_x", "min_center_y", "max_center_x", "max_center_y", "cell_id",
]
WEIGHTED = ["weighted_sum", "weighted_mean", "weighted_variance", "weighted_stdev", "weighted_frac"]

# name: (descriptors, weights raster, cell size of the working grid)
JOBS = {
    "unweighted": (
        [f"{s}({r})" for r in VALUES for s in UNWEIGHTED] + [f"quantile({r},q=0.25)" for r in VALUES],
        None,
        1.0,
    ),
    # The weights are finer, so values are read through views of their rasters.
    "weighted": (
        [f"{s}({r},w)" for r in VALUES for s in UNWEIGHTED + WEIGHTED] + [f"quantile({r},w,q=0.25)" for r in VALUES],
        "w",
        0.5,
    ),
}


def numpy_source(name):
    """Raster `name` of RASTERS as a source on EXTENT."""
    data, cell, nodata, _ = RASTERS[name]
    return ArraySource(data, EXTENT, nodata, res=(cell, cell), name=name)


def numbered(polygons):
    """A source of features over `polygons`, their position in field id, their geometry as WKB."""
    return ListSource([DictFeature({"id": i}, shapely.to_wkb(p)) for i, p in enumerate(polygons)])


def run(ops, processor_class, max_cells=None, polygons=POLYGONS):
    source = numbered(polygons)
    writer = RowWriter()
    processor = processor_class(source, writer)
    processor.add_col("id")
    for op in ops:
        processor.add_operation(op)
    if max_cells is not None:
        processor.set_max_cells_in_memory(max_cells)
    processor.process()
    assert [row["id"] for row in writer.rows] == list(range(len(polygons)))
    return writer.rows


def prepared(job):
    descriptors, weights, _ = JOBS[job]
    sources = {name: numpy_source(name) for name in RASTERS}
    return _zonix.prepare_operations(
        descriptors, [sources[r] for r in VALUES], [sources[weights]] if weights else []
    )


# --- the independent computation -------------------------------------------------------------


def on_grid(name, cell):
    """Raster `name` sampled at the cells of the working grid of cell size `cell`."""
    data, own_cell, _, valid = RASTERS[name]
    f = round(own_cell / cell)
    values = np.ma.getdata(data)
    return (np.repeat(np.repeat(values, f, 0), f, 1), np.repeat(np.repeat(valid, f, 0), f, 1))


def covered_cells(polygon, values, weights, cell):
    """The covered cells holding data, in row-major order of the working grid."""
    nx, ny = round(NX / cell), round(NY / cell)
    left = X0 + np.arange(nx) * cell
    top = Y0 + NY - np.arange(ny) * cell
    boxes = shapely.box(left[None, :], (top - cell)[:, None], (left + cell)[None, :], top[:, None])
    fraction = shapely.area(shapely.intersection(boxes, polygon)) / (cell * cell)
    v, valid = on_grid(values, cell)
    w = on_grid(weights, cell)[0] if weights else np.ones(v.shape)
    rows, cols = np.nonzero((fraction > 0) & valid)
    f = round(RASTERS[values][1] / cell)
    return {
        "c": fraction[rows, cols],
        "v": v[rows, cols],
        "w": w[rows, cols],
        "x": X0 + (cols + 0.5) * cell,
        "y": Y0 + NY - (rows + 0.5) * cell,
        "id": (rows // f) * NX + cols // f,  # row-major index in the values raster
    }


def weighted_quantile(x, w, q):
    """Linear interpolation between closest ranks, ranks stretched by the weights."""
    order = np.argsort(x)
    x, w = x[order], w[order]
    n = len(x)
    cum = np.cumsum(w)
    s = np.concatenate([[0.0], (n - 1) * cum[:-1] + np.arange(1, n) * w[1:]])
    t = (n - 1) * cum[-1] * q
    k = np.searchsorted(s, t, side="right")
    if k == n:
        return x[-1]
    return (x[k] - x[k - 1]) * (t - s[k - 1]) / (s[k] - s[k - 1]) + x[k - 1]


def f32(v):
    return float(np.float32(v))


def expected_stats(polygon, values, weights, cell):
    cells = covered_cells(polygon, values, weights, cell)
    c, v, w = cells["c"], cells["v"], cells["w"]
    vd = v.astype(np.float64)
    dtype = RASTERS[values][0].dtype
    nodata = RASTERS[values][2]
    is_int = np.issubdtype(dtype, np.integer)

    def as_value(r):
        if r is None:
            return nodata if nodata is not None else math.nan
        if is_int:
            return int(math.trunc(float(r)))
        return f32(r) if dtype == np.float32 else float(r)

    def variance(weight):
        total = np.sum(weight)
        if total == 0:
            return math.nan, math.nan
        mean = np.sum(weight * vd) / total
        return np.sum(weight * (vd - mean) ** 2) / total, mean

    distinct = np.unique(v)
    cov_of = {x: np.sum(c[v == x]) for x in distinct}
    wcov_of = {x: np.sum((w * c)[v == x]) for x in distinct}
    var, var_mean = variance(c)
    wvar, _ = variance(w * c)
    empty = c.size == 0
    mode = max(distinct, key=lambda x: (cov_of[x], x)) if not empty else None
    minority = min(distinct, key=lambda x: (cov_of[x], x)) if not empty else None
    distinct_cov = np.array([cov_of[x] for x in distinct])

    def quantile(q):
        return None if empty else weighted_quantile(distinct.astype(np.float64), distinct_cov, q)

    first_min = int(np.argmin(v)) if not empty else None
    first_max = int(np.argmax(v)) if not empty else None
    value_list_dtype = np.float64 if not is_int else (np.int64 if dtype == np.int64 else np.int32)
    return {
        "count": f32(np.sum(c)),
        "sum": f32(np.sum(vd * c)),
        "mean": f32(np.sum(vd * c)) / f32(np.sum(c)) if not empty else math.nan,
        "weighted_sum": f32(np.sum(vd * w * c)),
        "weighted_mean": f32(np.sum(vd * w * c)) / f32(np.sum(w * c)) if not empty else math.nan,
        "variance": var,
        "stdev": math.sqrt(var),
        "coefficient_of_variation": math.sqrt(var) / var_mean,
        "weighted_variance": wvar,
        "weighted_stdev": math.sqrt(wvar),
        "min": as_value(v.min() if not empty else None),
        "max": as_value(v.max() if not empty else None),
        "majority": as_value(mode),
        "mode": as_value(mode),
        "minority": as_value(minority),
        "median": as_value(quantile(0.5)),
        "quantile_25": as_value(quantile(0.25)),
        "variety": len(distinct),
        # Order of the distinct values is the implementation's: compared as a mapping.
        "unique": distinct.astype(value_list_dtype),
        "frac": {as_value(x): f32(cov_of[x]) / f32(np.sum(c)) for x in distinct},
        "weighted_frac": {as_value(x): f32(wcov_of[x]) / f32(np.sum(w * c)) for x in distinct},
        "values": v.astype(value_list_dtype),
        "weights": w,
        "coverage": c,
        "center_x": cells["x"],
        "center_y": cells["y"],
        "min_center_x": cells["x"][first_min] if not empty else math.nan,
        "min_center_y": cells["y"][first_min] if not empty else math.nan,
        "max_center_x": cells["x"][first_max] if not empty else math.nan,
        "max_center_y": cells["y"][first_max] if not empty else math.nan,
        "cell_id": cells["id"].astype(np.int64),
    }


# Scalar statistics are single-precision values; fractions and centres agree to rounding.
RTOL = 2e-6
ATOL = 1e-9


def check_row(actual, expected, prefix, label):
    """Compares every field of `actual` made from raster `prefix`; returns the names compared."""
    checked = set()
    for stat, want in expected.items():
        name = f"{prefix}_{stat}"
        if name not in actual:
            continue  # a statistic the job did not ask for
        checked.add(name)
        got = actual[name]
        where = f"{label}: {name}"
        if stat in ("frac", "weighted_frac"):
            unique = actual[f"{prefix}_unique"].tolist()
            assert len(unique) == len(got), where
            assert sorted(unique) == sorted(want), where
            mapping = dict(zip(unique, got.tolist()))
            np.testing.assert_allclose([mapping[k] for k in sorted(want)], [want[k] for k in sorted(want)],
                                       rtol=RTOL, err_msg=where)
        elif stat == "unique":
            assert got.dtype == want.dtype, where
            np.testing.assert_array_equal(np.sort(got), want, err_msg=where)
        elif isinstance(want, np.ndarray):
            assert got.dtype == want.dtype, where
            assert got.shape == want.shape, where
            if np.issubdtype(want.dtype, np.integer):
                np.testing.assert_array_equal(got, want, err_msg=where)
            else:
                np.testing.assert_allclose(got, want, rtol=RTOL, atol=1e-7, err_msg=where)
        elif isinstance(want, int) and stat != "count":
            assert type(got) is int and got == want, where
        else:
            assert type(got) is float, where
            np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL, err_msg=where)
    return checked


PROCESSORS = {
    "feature-sequential": _zonix.FeatureSequentialProcessor,
    "raster-sequential": _zonix.RasterSequentialProcessor,
}


@pytest.mark.parametrize("max_cells", [None, 7], ids=["one-block", "small-blocks"])
@pytest.mark.parametrize("processor", PROCESSORS)
@pytest.mark.parametrize("job", JOBS)
def test_every_stat_matches_an_independent_computation(job, processor, max_cells):
    ops = prepared(job)
    _, weights, cell = JOBS[job]
    names = {op.name for op in ops}
    rows = run(ops, PROCESSORS[processor], max_cells)
    for i, (polygon, row) in enumerate(zip(POLYGONS, rows)):
        assert set(row) == names | {"id"}
        checked = set()
        for values in VALUES:
            expected = expected_stats(polygon, values, weights, cell)
            checked |= check_row(row, expected, values, f"polygon {i} {polygon.wkt}")
        assert checked == names


def assert_rows_agree(a, b):
    assert len(a) == len(b)
    for i, (ra, rb) in enumerate(zip(a, b)):
        assert ra.keys() == rb.keys()
        for name in ra:
            x, y = ra[name], rb[name]
            if isinstance(x, np.ndarray):
                assert x.dtype == y.dtype, (i, name)
                if name.endswith(("unique", "frac")):  # same order within one accumulator only
                    x, y = np.sort(x), np.sort(y)
                np.testing.assert_allclose(x, y, rtol=1e-6, atol=1e-9, err_msg=f"{i} {name}")
            else:
                assert type(x) is type(y), (i, name)
                np.testing.assert_allclose(x, y, rtol=1e-6, atol=1e-9, err_msg=f"{i} {name}")


@pytest.mark.parametrize("job", JOBS)
def test_processors_and_block_sizes_agree(job):
    ops = prepared(job)
    reference = run(ops, _zonix.FeatureSequentialProcessor)
    for processor, max_cells in [
        (_zonix.RasterSequentialProcessor, None),
        (_zonix.FeatureSequentialProcessor, 3),
        (_zonix.RasterSequentialProcessor, 3),
        (_zonix.RasterSequentialProcessor, 100),
    ]:
        assert_rows_agree(reference, run(ops, processor, max_cells))


def weighted_median(values, coverage, weights):
    """The smallest value at which the cumulative weight reaches half the total."""
    if values.size == 0:
        return math.nan
    order = np.argsort(values, kind="stable")
    cum = np.cumsum((weights * coverage)[order])
    return float(values[order][np.searchsorted(cum, cum[-1] / 2)])


@pytest.mark.parametrize("processor", PROCESSORS)
def test_python_operation_computes_a_weighted_median(processor):
    values, weights = numpy_source("masked"), numpy_source("w")
    ops = [
        _zonix.PythonOperation(weighted_median, "wmedian", values, weights, True),
        _zonix.Operation("count", "n", values, weights, {}),
    ]
    rows = run(ops, PROCESSORS[processor], max_cells=11)
    for i, (polygon, row) in enumerate(zip(POLYGONS, rows)):
        cells = covered_cells(polygon, "masked", "w", 0.5)
        want = weighted_median(cells["v"], cells["c"], cells["w"])
        assert type(row["wmedian"]) is float
        np.testing.assert_equal(row["wmedian"], want, err_msg=f"polygon {i}")
        assert row["n"] == pytest.approx(np.sum(cells["c"]), rel=RTOL)


def test_geometry_and_columns_are_carried_through():
    source = numbered(POLYGONS[:3])
    writer = RowWriter()
    processor = _zonix.RasterSequentialProcessor(source, writer)
    processor.add_col("id")
    processor.add_geom()
    processor.process()
    assert [row["id"] for row in writer.rows] == [0, 1, 2]
    copies = [shapely.from_wkb(record.geom) for record in writer.records]
    assert all(a.equals(b) for a, b in zip(copies, POLYGONS[:3]))
