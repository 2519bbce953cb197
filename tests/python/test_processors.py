import gc
import re
import weakref

import numpy as np
import pytest
import shapely

import _zonix

from engine_doubles import ArraySource, DictFeature, ListSource, RowWriter

PROCESSORS = [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor]
PROCESSOR_IDS = ["feature-sequential", "raster-sequential"]


class Ones(ArraySource):
    """A 10 x 10 raster of ones on unit cells, counting its reads."""

    def __init__(self, name="ones"):
        super().__init__(np.ones((10, 10), dtype=np.float32), name=name)


class Collect(RowWriter):
    """Keeps plain copies of the written features and the configuration calls."""

    def __init__(self, into=None):
        super().__init__(records=into)
        self.operations = []
        self.columns = []
        self.geometries = 0

    def add_operation(self, op):
        self.operations.append(op)

    def add_column(self, name):
        self.columns.append(name)

    def add_geometry(self):
        self.geometries += 1


# Input order deliberately not spatial; the third lies outside the raster.
SHAPES = [
    (3, "POLYGON ((5 5, 9 5, 9 7, 5 7, 5 5))", 8.0),
    (1, "POLYGON ((0.5 0.5, 2.5 0.5, 2.5 1.5, 0.5 1.5, 0.5 0.5))", 2.0),
    (2, "POLYGON ((20 20, 21 20, 21 21, 20 20))", 0.0),
    (4, "POLYGON ((1 6, 3 6, 2 9, 1 6))", 3.0),
]


def shapes():
    return ListSource([DictFeature({"id": i}, wkt) for i, wkt, _ in SHAPES])


def run(processor_class, features, *ops, cols=("id",), max_cells=None):
    writer = Collect()
    processor = processor_class(features, writer)
    for op in ops:
        processor.add_operation(op)
    for col in cols:
        processor.add_col(col)
    if max_cells is not None:
        processor.set_max_cells_in_memory(max_cells)
    processor.process()
    return writer


def test_processor_base_cannot_be_created():
    assert issubclass(_zonix.FeatureSequentialProcessor, _zonix.Processor)
    assert issubclass(_zonix.RasterSequentialProcessor, _zonix.Processor)
    with pytest.raises(TypeError):
        _zonix.Processor(shapes(), Collect())


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
@pytest.mark.parametrize("max_cells", [None, 3], ids=["one block", "small blocks"])
def test_process_writes_every_feature_in_input_order(processor_class, max_cells):
    ones = Ones()
    count = _zonix.Operation("count", "count", ones, None, {})
    mean = _zonix.Operation("mean", "mean", ones, None, {})
    writer = Collect()
    processor = processor_class(shapes(), writer)
    processor.add_operation(count)
    processor.add_operation(mean)
    processor.add_col("id")
    processor.add_geom()
    if max_cells is not None:
        processor.set_max_cells_in_memory(n=max_cells)
    processor.process()

    assert [row.values["id"] for row in writer.records] == [i for i, _, _ in SHAPES]
    for row, (_, wkt, area) in zip(writer.records, SHAPES):
        assert row.values["count"] == pytest.approx(area)
        assert shapely.from_wkb(row.geom).equals(shapely.from_wkt(wkt))
    assert np.isnan(writer.records[2].values["mean"])
    assert writer.records[0].values["mean"] == pytest.approx(1.0)


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
def test_smaller_blocks_mean_more_reads_and_the_same_results(processor_class):
    def job(max_cells):
        ones = Ones()
        op = _zonix.Operation("sum", "sum", ones, None, {})
        writer = run(processor_class, shapes(), op, max_cells=max_cells)
        return [row.values["sum"] for row in writer.records], len(ones.windows)

    sums, reads = job(None)
    split_sums, split_reads = job(2)
    assert split_sums == pytest.approx(sums)
    assert split_reads > reads


# The layout the module binds is the one the raster-sequential processor walks: the same block
# rows reported, a read starting at the corner of every block, and without a limit the
# processors' default one.
@pytest.mark.parametrize("shape, max_cells", [((7, 10), 4), ((7, 10), 25), ((1001, 1000), None)],
                         ids=["row strips", "bands", "default"])
def test_block_layout_is_the_blocks_the_processor_reads(shape, max_cells):
    rows, cols = shape
    source = ArraySource(np.ones(shape, np.float32))
    whole = f"POLYGON ((0 0, {cols} 0, {cols} {rows}, 0 {rows}, 0 0))"
    processor = _zonix.RasterSequentialProcessor(ListSource([DictFeature({}, whole)]), RowWriter())
    processor.add_operation(_zonix.Operation("count", "n", source, None, {}))
    if max_cells is not None:
        processor.set_max_cells_in_memory(max_cells)
    totals = []
    processor.on_block_rows(lambda done, total: totals.append(total))
    processor.process()

    layout = _zonix.BlockLayout((0.0, 0.0, float(cols), float(rows)), (1.0, 1.0), max_cells or _zonix.DEFAULT_MAX_CELLS)
    assert layout.shape == shape
    block_rows, block_cols = layout.blocks
    assert set(totals) == {block_rows}
    corners = []
    for i in range(block_rows):
        for j in range(block_cols):
            xmin, ymin, xmax, ymax = layout.block_extent(i, j)
            corners.append((int(xmin), int(rows - ymax)))
            if (i, j) == (0, 0):
                assert (ymax - ymin, xmax - xmin) == layout.block_shape
    assert [(x0, y0) for x0, y0, nx, ny in source.windows if nx and ny] == corners
    with pytest.raises(IndexError):
        layout.block_extent(block_rows, 0)


def test_configuration_reaches_the_writer_with_the_callers_objects():
    ones = Ones()
    op = _zonix.Operation("count", "count", ones, None, {})
    writer = Collect()
    processor = _zonix.FeatureSequentialProcessor(shapes(), writer)
    processor.add_operation(op)
    processor.add_operation(op)
    processor.add_col("id")
    processor.add_geom()
    processor.add_geom()
    assert len(writer.operations) == 2
    assert writer.operations[0] is op and writer.operations[1] is op
    assert writer.columns == ["id"]
    assert writer.geometries == 2
    processor.process()
    assert len(writer.records) == len(SHAPES)


@pytest.mark.parametrize(
    "call",
    [
        lambda writer: _zonix.FeatureSequentialProcessor(shapes(), None),
        lambda writer: _zonix.RasterSequentialProcessor(None, writer),
        lambda writer: _zonix.FeatureSequentialProcessor(shapes(), writer).add_operation(None),
    ],
    ids=["writer", "source", "operation"],
)
def test_none_where_an_object_is_needed_fails(call):
    # pybind11 turns the failed reference conversion into its argument-mismatch TypeError.
    writer = Collect()
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
        call(writer)
    assert writer.operations == []


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("set_max_cells_in_memory", (-1,), ValueError,
         "^max_cells_in_memory must be at least 1 and at most 18446744073709551615, got -1$"),
        ("set_max_cells_in_memory", (2**64,), ValueError, "at most 18446744073709551615, got 18446744073709551616$"),
        ("set_max_cells_in_memory", (2.5,), TypeError, "incompatible function arguments"),
        ("set_max_cells_in_memory", (0,), ValueError, "max_cells_in_memory must be at least 1."),
        ("set_max_cells_in_memory", ("5",), TypeError, "incompatible function arguments"),
        ("add_col", (5,), TypeError, "incompatible function arguments"),
        ("add_operation", ("count",), TypeError, "incompatible function arguments"),
    ],
    ids=["negative", "too large", "float", "zero", "str", "column not str", "operation not Operation"],
)
def test_bad_arguments(processor_class, method, args, error, message):
    processor = processor_class(shapes(), Collect())
    with pytest.raises(error, match=message):
        getattr(processor, method)(*args)


def test_progress_prints_a_line_per_feature(capfd):
    ones = Ones()
    writer = Collect()
    features = ListSource([DictFeature({"id": 7}, "POLYGON ((1 1, 2 1, 2 2, 1 1))"),
                           DictFeature({"id": 8}, "POLYGON ((3 3, 4 3, 4 4, 3 3))")])
    processor = _zonix.FeatureSequentialProcessor(features, writer)
    processor.add_operation(_zonix.Operation("count", "count", ones, None, {}))
    processor.add_col("id")
    processor.show_progress(val=True)
    processor.process()
    assert capfd.readouterr().out == "\nProcessing 7.\nProcessing 8."


def test_progress_without_include_column_counts_the_features(capfd):
    ones = Ones()
    processor = _zonix.FeatureSequentialProcessor(shapes(), Collect())
    processor.add_operation(_zonix.Operation("count", "count", ones, None, {}))
    processor.show_progress(True)
    processor.process()
    out = capfd.readouterr().out
    assert out == "\nProcessing feature 1.\nProcessing feature 2.\nProcessing feature 3\nProcessing feature 4."


def test_progress_off_prints_nothing(capfd):
    processor = _zonix.RasterSequentialProcessor(shapes(), Collect())
    processor.add_operation(_zonix.Operation("count", "count", Ones(), None, {}))
    processor.show_progress(True)
    processor.show_progress(False)
    processor.process()
    assert capfd.readouterr().out == ""


# Every stat, with weights where it reads them; the quantile needs its q.
EVERY_STAT = [(name, {"q": "0.5"} if name == "quantile" else {}, info.uses_weights)
              for name, info in sorted(_zonix.stat_info().items())]


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
@pytest.mark.parametrize("threads", [1, 3])
def test_feature_without_geometry_gets_the_results_of_a_feature_off_the_rasters(processor_class, threads):
    # What a feature without geometry was given before: a square clear of the rasters.
    off = "POLYGON ((-30 0, -20 0, -20 10, -30 10, -30 0))"
    wkts = [SHAPES[0][1], None, off, "POLYGON EMPTY", SHAPES[3][1]] * 3
    values = ArraySource(np.arange(100, dtype=np.int16).reshape(10, 10) % 7, nodata=3, name="v")
    weights = ArraySource(np.arange(100, dtype=np.float32).reshape(10, 10) / 10, name="w")
    writer = Collect()
    processor = processor_class(ListSource([DictFeature({"id": i}, wkt) for i, wkt in enumerate(wkts)]), writer)
    for name, options, weighted in EVERY_STAT:
        processor.add_operation(_zonix.Operation(name, name, values, weights if weighted else None, options))
    processor.add_col("id")
    processor.set_max_cells_in_memory(30)
    processor.set_threads(threads)
    processor.process()
    rows = [record.values for record in writer.records]
    assert [row["id"] for row in rows] == list(range(len(wkts)))
    assert rows[0]["count"] > 0 and rows[2]["count"] == 0
    for k, wkt in enumerate(wkts):
        want = rows[2] if wkt in (None, "POLYGON EMPTY") else rows[k % 5]
        assert rows[k].keys() == want.keys()
        for name in set(want) - {"id"}:
            assert type(rows[k][name]) is type(want[name]), (k, name)
            np.testing.assert_array_equal(rows[k][name], want[name], err_msg=f"feature {k}, {name}")


def test_raster_sequential_process_runs_once():
    writer = Collect()
    processor = _zonix.RasterSequentialProcessor(shapes(), writer)
    processor.process()
    with pytest.raises(RuntimeError, match="can be called only once"):
        processor.process()
    assert len(writer.records) == len(SHAPES)


def test_feature_sequential_second_process_finds_the_source_exhausted():
    writer = Collect()
    processor = _zonix.FeatureSequentialProcessor(shapes(), writer)
    processor.process()
    processor.process()
    assert len(writer.records) == len(SHAPES)


class Failing(Ones):
    def read_window(self, x0, y0, nx, ny):
        if nx and ny:
            raise KeyError("no such band")
        return super().read_window(x0, y0, nx, ny)


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
def test_python_exceptions_keep_their_type(processor_class):
    writer = Collect()
    processor = processor_class(shapes(), writer)
    processor.add_operation(_zonix.Operation("count", "count", Failing(), None, {}))
    with pytest.raises(KeyError, match="no such band"):
        processor.process()
    assert writer.records == []


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
def test_processor_keeps_its_source_writer_and_operations_alive(processor_class):
    rows = []

    def build():
        writer = Collect(rows)
        processor = processor_class(shapes(), writer)
        processor.add_operation(_zonix.Operation("count", "count", Ones(), None, {}))
        processor.add_col("id")
        return processor, weakref.ref(writer)

    processor, writer_ref = build()
    gc.collect()
    assert writer_ref() is not None
    processor.process()
    assert [row.values["count"] for row in rows] == pytest.approx([area for _, _, area in SHAPES])

    del processor
    gc.collect()
    assert writer_ref() is None


SQUARE = "POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))"


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
@pytest.mark.parametrize("max_cells", [None, 2], ids=["one block", "small blocks"])
def test_sources_are_told_apart_by_identity_not_by_name(processor_class, max_cells):
    def source(value, name):
        return ArraySource(np.full((2, 2), value, np.float64), name=name)

    ones, threes = source(1.0, ""), source(3.0, "")
    joined, a, b = source(7.0, "a|b"), source(5.0, "a"), source(2.0, "b")
    ops = [_zonix.Operation("mean", "mean_1", ones, None, {}), _zonix.Operation("count", "count_1", ones, None, {}),
           _zonix.Operation("mean", "mean_3", threes, None, {}), _zonix.Operation("count", "count_3", threes, None, {}),
           _zonix.Operation("sum", "sum_joined", joined, None, {}),
           _zonix.Operation("weighted_sum", "a_by_b", a, b, {})]
    writer = run(processor_class, ListSource([DictFeature({}, SQUARE)]), *ops, cols=(), max_cells=max_cells)
    assert writer.rows == [{"mean_1": 1.0, "count_1": 4.0, "mean_3": 3.0, "count_3": 4.0, "sum_joined": 28.0,
                            "a_by_b": 40.0}]
    # Each source is read for itself, once per block, the values sources once more for their type.
    blocks = 1 if max_cells is None else 2
    assert [len(s.windows) for s in (ones, threes, joined, a, b)] == [1 + blocks] * 4 + [blocks]


# Geometries that cannot be covered fail in both strategies alike, naming the feature (after
# the ones before it are written); empty ones are written as features without cells.
CANNOT = "Input feature 2 cannot be covered: "
POINT = CANNOT + "its geometry holds a point, which has neither area nor length."
GEOMETRY_CASES = [
    ("point", "POINT (1 1)", POINT),
    ("point outside", "POINT (20 20)", POINT),
    ("point with NaN coordinates", "POINT (nan nan)", POINT),
    ("deep collection around a point",
     "GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (POINT (1 1)))))", POINT),
    ("line with NaN", "LINESTRING (1 1, 2 nan, 3 3)", CANNOT + "coordinate (2, nan) is not finite."),
    ("polygons and lines", "GEOMETRYCOLLECTION (POLYGON ((1 1, 3 1, 3 3, 1 1)), LINESTRING (1 1, 2 2))",
     CANNOT + "its geometry mixes polygons and lines."),
    ("empty polygon", "POLYGON EMPTY", None),
    ("empty collection", "GEOMETRYCOLLECTION EMPTY", None),
    ("empty point", "POINT EMPTY", None),
]


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
@pytest.mark.parametrize("wkt, error", [case[1:] for case in GEOMETRY_CASES], ids=[case[0] for case in GEOMETRY_CASES])
def test_both_processors_treat_every_geometry_alike(processor_class, wkt, error):
    features = ListSource([DictFeature({"id": 1}, SHAPES[0][1]), DictFeature({"id": 2}, wkt),
                           DictFeature({"id": 3}, SHAPES[1][1])])
    ops = [_zonix.Operation("count", "count", Ones(), None, {}), _zonix.Operation("min", "min", Ones(), None, {})]
    if error is None:
        writer = run(processor_class, features, *ops)
        assert writer.rows[1]["count"] == 0.0 and np.isnan(writer.rows[1]["min"])
        assert [row["count"] for row in writer.rows] == [8.0, 0.0, 2.0]
    else:
        writer = Collect()
        processor = processor_class(features, writer)
        for op in ops:
            processor.add_operation(op)
        processor.add_col("id")
        with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
            processor.process()
        assert writer.rows == [{"id": 1, "count": 8.0, "min": 1.0}]


class Huge(_zonix.RasterSource):
    """A raster of ones on 1e7 x 1e7 unit cells (1e14 cells), made only where read."""

    def __init__(self):
        super().__init__()
        self.set_name("huge")
        self.windows = []

    def extent(self):
        return (0.0, 0.0, 1e7, 1e7)

    def res(self):
        return (1.0, 1.0)

    def nodata_value(self):
        return None

    def read_window(self, x0, y0, nx, ny):
        self.windows.append((x0, y0, nx, ny))
        return np.ones((ny, nx), np.float32)


@pytest.mark.parametrize("processor_class", PROCESSORS, ids=PROCESSOR_IDS)
def test_huge_working_grid_with_one_small_polygon(processor_class):
    # The raster-sequential walk looks only at the blocks the polygon meets (a few strips of a
    # million cells, touching ones included), never at the list of all 1e8 blocks.
    huge = Huge()
    polygon = "POLYGON ((5000000.5 5000000.5, 5000002.5 5000000.5, 5000002.5 5000001.5, 5000000.5 5000000.5))"
    writer = run(processor_class, ListSource([DictFeature({}, polygon)]),
                 _zonix.Operation("count", "count", huge, None, {}), cols=())
    assert writer.rows == [{"count": 1.0}]
    assert len(huge.windows) <= 7
