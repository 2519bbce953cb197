"""The package's own feature source and writer give what the Python feature and writer give."""

import json

import numpy as np
import pytest

import _zonix

from engine_doubles import ArraySource, DictFeature, ListSource, RowWriter

shapely = pytest.importorskip("shapely")

ROW = "__row"
STATS = ["count", "sum", "mean", "min", "max", "majority", "variety", "median", "values", "coverage", "cell_id",
         "frac", "unique", "stdev"]
PROCESSORS = [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor]


def polygons(count, size, seed=2):
    rng = np.random.default_rng(seed)
    shapes = []
    for _ in range(count):
        x, y = rng.uniform(0, size, 2)
        shapes.append(shapely.Point(x, y).buffer(rng.uniform(0.2, size / 6), quad_segs=int(rng.integers(1, 6))))
    shapes.append(shapely.box(size + 3, size + 3, size + 4, size + 4))  # off the raster: empty results
    return shapes


def rasters(size, seed=3):
    rng = np.random.default_rng(seed)
    ints = rng.integers(-3, 6, (size, size)).astype(np.int16)
    floats = rng.normal(10.0, 4.0, (size, size)).astype(np.float32)
    floats[rng.random(floats.shape) < 0.1] = np.nan
    return {"ints": ArraySource(ints, nodata=-3, name="ints"), "floats": ArraySource(floats, name="floats")}


def run(processor_class, source, writer, operations, max_cells, with_row, threads=1):
    processor = processor_class(source, writer)
    for op in operations:
        processor.add_operation(op)
    if with_row:
        processor.add_col(ROW)
    processor.set_max_cells_in_memory(max_cells)
    processor.set_threads(threads)
    try:
        processor.process()
    finally:
        run.failed_position = processor.failed_position


def assert_same_value(got, want):
    assert type(got) is type(want)
    if isinstance(want, np.ndarray):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    elif isinstance(want, float) and np.isnan(want):
        assert np.isnan(got)
    else:
        assert got == want


@pytest.mark.parametrize("processor_class", PROCESSORS)
@pytest.mark.parametrize("raster", ["ints", "floats"])
def test_results_equal_those_through_python_features_and_writer(processor_class, raster):
    size = 30
    shapes = polygons(40, size)
    source = rasters(size)[raster]
    operations = _zonix.prepare_operations(STATS, [source], [])
    names = [op.name for op in operations]

    reference = RowWriter()
    run(processor_class, ListSource([DictFeature(geometry=shapely.to_wkb(g)) for g in shapes]), reference,
        operations, 200, False)
    writer = _zonix.ColumnWriter(names, ROW, len(shapes))
    feature_source = _zonix.PayloadFeatureSource(list(shapely.to_wkb(shapes)), ROW)
    run(processor_class, feature_source, writer, operations, 200, True)

    assert writer.written == len(shapes) and feature_source.position == len(shapes) - 1
    columns = writer.columns
    assert list(columns) == names
    for row, want in enumerate(reference.rows):
        for name in names:
            assert_same_value(columns[name][row], want[name])
    assert_arrays_as_lists(writer)


def assert_arrays_as_lists(writer):
    """The writer's arrays are the columns that ColumnArray makes of its lists."""
    from zonix.writers import ColumnArray

    arrays = writer.arrays
    for name, values in writer.columns.items():
        want = ColumnArray.of(values)
        got = arrays[name]
        if want.data.dtype == object:
            assert isinstance(got, list), name
            continue
        got = ColumnArray(*got)
        assert got.data.dtype == want.data.dtype, name
        np.testing.assert_array_equal(got.data, want.data, err_msg=name)
        assert (got.missing is None) == (want.missing is None), name
        if want.missing is not None:
            np.testing.assert_array_equal(got.missing, want.missing, err_msg=name)


def test_columns_of_numbers_come_as_arrays_of_their_kind():
    rows = [{ROW: 0, "floats": 1.5, "ints": 3, "mixed": 2**31 - 1, "text": "a", "lists": np.array([1.0])},
            {ROW: 2, "floats": -0.0, "ints": -4, "mixed": 2.5, "text": "b", "lists": np.array([2.0])}]
    writer = _zonix.ColumnWriter(["floats", "ints", "mixed", "text", "lists", "unwritten"], ROW, 3)
    for row in rows:
        writer.write(DictFeature(row))
    assert_arrays_as_lists(writer)
    arrays = writer.arrays
    assert arrays["ints"][0].dtype == np.int64 and list(arrays["ints"][1]) == [False, True, False]
    assert arrays["mixed"][0].dtype == np.float64 and isinstance(arrays["text"], list)

    # Integers beyond int64, as a uint64 raster's, keep their kind; a full column has no mask.
    big = ArraySource(np.array([[2**64 - 1, 3]], dtype=np.uint64), name="big")
    operations = _zonix.prepare_operations(["max", "count"], [big], [])
    writer = _zonix.ColumnWriter([op.name for op in operations], ROW, 3)
    shapes = [shapely.box(0, 0, 1, 1), shapely.box(1, 0, 2, 1), shapely.box(5, 5, 6, 6)]
    run(_zonix.FeatureSequentialProcessor, _zonix.PayloadFeatureSource(list(shapely.to_wkb(shapes)), ROW), writer,
        operations, 100, True)
    assert_arrays_as_lists(writer)
    values, missing = writer.arrays[operations[0].name]
    assert values.dtype == np.uint64 and values[0] == 2**64 - 1
    assert writer.arrays[operations[1].name][1] is None


class Shells:
    """Every polygon without holes as its shell's coordinates (`shells`, `offsets`), the rest as
    WKB, asked for a slice at a time (`asked`); `wanted` marks the rest."""

    def __init__(self, shapes):
        self.shapes = np.array(shapes, dtype=object)
        self.asked = []
        simple = (shapely.get_type_id(self.shapes) == 3) & (shapely.get_num_interior_rings(self.shapes) == 0)
        self.payloads = [None if s else shapely.to_wkb(g) for g, s in zip(self.shapes, simple)]
        self.offsets = np.zeros(len(shapes) + 1, dtype=np.int64)
        self.offsets[1:] = np.cumsum(np.where(simple, shapely.get_num_coordinates(self.shapes), 0))
        self.shells = shapely.get_coordinates(self.shapes[simple])
        self.wanted = ~simple

    def __getitem__(self, rows):
        self.asked.append((rows.start, rows.stop))
        return self.payloads[rows]

    def source(self, chunk):
        return _zonix.PayloadFeatureSource(self, ROW, chunk, self.shells, self.offsets, self.wanted)


class Fixed:
    """One slice, then none."""

    def __init__(self, chunk):
        self.chunk = chunk

    def __getitem__(self, rows):
        return self.chunk if rows.start == 0 else []


def test_every_payload_form_gives_the_same_features():
    # Polygons, one with a hole, a multipolygon and a line among them, so that slices of shells
    # mix both forms.
    shapes = polygons(6, 20)
    shapes[2:2] = [shapely.box(1, 1, 9, 9).difference(shapely.box(3, 3, 5, 5)),
                   shapely.MultiPolygon([shapely.box(0, 0, 2, 2), shapely.box(4, 4, 7, 6)]),
                   shapely.LineString([(0.5, 0.5), (12.25, 7.5)])]
    source = rasters(20)["floats"]
    operations = _zonix.prepare_operations(["count", "sum", "cell_id"], [source], [])
    shells = Shells(shapes)
    forms = {
        "wkb": (list(shapely.to_wkb(shapes)), 0),
        "wkt": (list(shapely.to_wkt(shapes, rounding_precision=-1)), 0),
        "geojson": ([json.dumps(shapely.geometry.mapping(g)) for g in shapes], 0),
        "shells": (shells, 3),
        "wkb in slices": (list(shapely.to_wkb(shapes)), 4),
    }
    results = {}
    for form, (payloads, chunk) in forms.items():
        for threads in (1, 3):
            writer = _zonix.ColumnWriter([op.name for op in operations], ROW, len(shapes))
            source = payloads.source(chunk) if form == "shells" else _zonix.PayloadFeatureSource(payloads, ROW, chunk)
            run(_zonix.FeatureSequentialProcessor, source, writer, operations, 10_000, True, threads)
            results[form, threads] = writer.columns
    # In order, a slice at a time, only over slices with a feature that is not a shell (2 to 4).
    assert shells.asked == [(0, 3), (3, 6)] * 2
    for (form, threads), columns in results.items():
        for name, column in results["wkb", 1].items():
            for got, want in zip(columns[name], column):
                assert_same_value(got, want)


def test_shells_are_checked_and_slices_may_end_early():
    operations = _zonix.prepare_operations(["count"], [rasters(4)["floats"]], [])
    square = np.array([[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]], dtype=float)
    one = np.array([0, 5])
    cases = {
        "not all three": (dict(shells=square, offsets=one), "given together"),
        "wanted of another length": (dict(shells=square, offsets=one, wanted=[False, True]), "an entry per feature"),
        "offsets past the shells": (dict(shells=square, offsets=np.array([0, 6]), wanted=[False]), "outside the shells"),
        "offsets going back": (dict(shells=square, offsets=np.array([0, 5, 4]), wanted=[False, False]),
                               "outside the shells"),
        "one column": (dict(shells=square.ravel(), offsets=one, wanted=[False]), "two columns"),
    }
    for name, (arguments, message) in cases.items():
        with pytest.raises(ValueError, match=message):
            _zonix.PayloadFeatureSource([None], ROW, 1, **arguments)
    # A slice shorter than asked for is followed by one from where it ends; an empty one is refused.
    boxes = [shapely.box(0, 0, 1, 1), shapely.box(1, 1, 3, 2), shapely.box(0, 0, 4, 4)]
    asked = []

    class Short:
        def __getitem__(self, rows):
            asked.append((rows.start, rows.stop))
            return [None, shapely.to_wkb(boxes[rows.start])][rows.start > 0:][:1]

    offsets = np.array([0, 5, 5, 5])
    writer = _zonix.ColumnWriter(["count"], ROW, 3)
    run(_zonix.FeatureSequentialProcessor, _zonix.PayloadFeatureSource(Short(), ROW, 3, square, offsets,
                                                                       [False, True, True]), writer, operations, 100,
        True)
    plain = _zonix.ColumnWriter(["count"], ROW, 3)
    run(_zonix.FeatureSequentialProcessor, _zonix.PayloadFeatureSource(list(shapely.to_wkb(boxes)), ROW), plain,
        operations, 100, True)
    assert asked == [(0, 3), (1, 3), (2, 3)] and writer.columns == plain.columns
    writer = _zonix.ColumnWriter(["count"], ROW, 2)
    with pytest.raises(ValueError, match="one to as many payloads"):
        run(_zonix.FeatureSequentialProcessor, _zonix.PayloadFeatureSource(Fixed([]), ROW, 1, square, one[[0, 1, 1]],
                                                                           [False, True]), writer, operations, 100,
            True)
    assert writer.written == 1


@pytest.mark.parametrize("threads", [1, 3])
def test_a_payload_that_does_not_parse_stops_at_its_feature(threads):
    payloads = [shapely.to_wkb(shapely.box(0, 0, 1, 1)), b"\x01\x02junk", "POLYGON ((0 0, 1"]
    operations = _zonix.prepare_operations(["count"], [rasters(4)["floats"]], [])
    source = _zonix.PayloadFeatureSource(payloads, ROW)
    assert source.position is None
    writer = _zonix.ColumnWriter(["count"], ROW, len(payloads))
    with pytest.raises(RuntimeError, match="Failed to parse geometry"):
        run(_zonix.FeatureSequentialProcessor, source, writer, operations, 100, True, threads)
    # The engine names the feature; on threads the source has been read further.
    assert run.failed_position == 2
    if threads == 1:
        assert source.position == 1
    assert writer.written == 1 and writer.columns["count"] == [1.0, None, None]


def test_the_writer_tells_the_rows_written_and_refuses_rows_outside_its_table():
    operations = _zonix.prepare_operations(["count"], [rasters(4)["floats"]], [])
    payloads = list(shapely.to_wkb([shapely.box(0, 0, 1, 1), shapely.box(1, 1, 3, 2)]))
    calls = []
    writer = _zonix.ColumnWriter(["count"], ROW, 2, lambda rows: calls.append((rows, writer.written)))
    run(_zonix.RasterSequentialProcessor, _zonix.PayloadFeatureSource(payloads, ROW), writer, operations, 100, True)
    # The first row is told at once, the second (within a tenth of a second) at finish().
    assert calls == [(1, 1)]
    writer.finish()
    assert calls == [(1, 1), (1, 2)] and writer.columns == {"count": [1.0, 2.0]}
    writer.finish()
    assert len(calls) == 2

    short = _zonix.ColumnWriter(["count"], ROW, 1)
    with pytest.raises(IndexError, match="Result row 1 is outside the table of 1 rows"):
        run(_zonix.FeatureSequentialProcessor, _zonix.PayloadFeatureSource(payloads, ROW), short, operations, 100,
            True)
    assert short.written == 1
