import sys

import numpy as np
import pytest

import _zonix

from engine_doubles import ArraySource, RowWriter, features_of


def box_wkt(xmin, ymin, xmax, ymax):
    return f"POLYGON (({xmin} {ymin}, {xmax} {ymin}, {xmax} {ymax}, {xmin} {ymax}, {xmin} {ymin}))"


def run(source, stats, wkts):
    """Each stat of `stats` over `source` for every polygon; the rows the writer received."""
    ops = [_zonix.Operation(stat, stat, source, None, {}) for stat in stats]
    shapes = features_of(wkts)
    writer = RowWriter()
    processor = _zonix.FeatureSequentialProcessor(shapes, writer)
    for op in ops:
        processor.add_operation(op)
    processor.process()
    return writer.rows


@pytest.mark.parametrize(
    "data, expected_min, values_dtype",
    [
        pytest.param(np.array([[0.1]], np.float32), float(np.float32(0.1)), np.float64, id="float32"),
        pytest.param(np.array([[0.1]], np.float64), 0.1, np.float64, id="float64"),
        pytest.param(np.array([[-3]], np.int8), -3, np.int32, id="int8"),
        pytest.param(np.array([[-300]], np.int16), -300, np.int32, id="int16"),
        pytest.param(np.array([[-70000]], np.int32), -70000, np.int32, id="int32"),
        pytest.param(np.array([[2**40]], np.int64), 2**40, np.int64, id="int64"),
        pytest.param(np.array([[2**64 - 1]], np.uint64), 2**64 - 1, np.uint64, id="uint64"),
        pytest.param(np.array([[200]], np.uint8), 200.0, np.float64, id="uint8-as-double"),
        pytest.param(np.array([[-3]], ">i2"), -3.0, np.float64, id="byte-swapped-as-double"),
        pytest.param(np.array([[True]]), 1.0, np.float64, id="bool-as-double"),
    ],
)
def test_dtype_selects_the_value_type(data, expected_min, values_dtype):
    (row,) = run(ArraySource(data), ["min", "values"], [box_wkt(0, 0, 1, 1)])
    assert row["min"] == expected_min
    assert type(row["min"]) is type(expected_min)
    assert row["values"].dtype == values_dtype
    assert row["values"].tolist() == [expected_min]


def test_value_types_name_the_dtypes_read_as_they_are_in_variant_order():
    assert _zonix.value_types == ("float32", "float64", "int8", "int16", "int32", "int64", "uint64")


@pytest.mark.parametrize(
    "data, nodata, count",
    [
        pytest.param(np.array([[-9999, 5]], np.int16), None, 2.0, id="none"),
        pytest.param(np.array([[-9999, 5]], np.int16), -9999, 1.0, id="int16-int"),
        pytest.param(np.array([[-9999, 5]], np.int16), np.float32(-9999.7), 1.0, id="int16-float32-truncated"),
        pytest.param(np.array([[-9999, 5]], np.float32), -9999.0, 1.0, id="float32-float"),
        pytest.param(np.array([[-9999, 5]], np.float64), np.int16(-9999), 1.0, id="float64-numpy-int"),
        pytest.param(np.array([[np.nan, 5]], np.float64), None, 1.0, id="nan-never-data"),
        pytest.param(np.array([[2**64 - 1, 2**64 - 2]], np.uint64), 2**64 - 1, 1.0, id="uint64-largest"),
    ],
)
def test_nodata_value_excludes_cells(data, nodata, count):
    (row,) = run(ArraySource(data, nodata=nodata), ["count"], [box_wkt(0, 0, 2, 1)])
    assert row["count"] == count


@pytest.mark.parametrize(
    "dtype, nodata, error, message",
    [
        pytest.param(np.int16, -9999.0, ValueError, "nodata value -9999.0 is a float; int16 cells need an int nodata "
                     "value", id="float-for-int16"),
        pytest.param(np.int16, np.float64(-9999), ValueError, "nodata value -9999.0 is a float",
                     id="numpy-float64-for-int16"),
        pytest.param(np.int16, float("nan"), ValueError, "nodata value nan is a float", id="nan-for-int16"),
        pytest.param(np.int32, 1e400, ValueError, "nodata value inf is a float", id="inf-for-int32"),
        pytest.param(np.int8, 300, ValueError, "nodata value 300 lies outside the range of int8 cells",
                     id="out-of-int8-range"),
        pytest.param(np.int64, 2**70, ValueError, "nodata value 1180591620717411303424 lies outside the range of int64",
                     id="out-of-int64-range"),
        pytest.param(np.uint64, -1, ValueError, "nodata value -1 lies outside the range of uint64 cells",
                     id="negative-for-uint64"),
        pytest.param(np.float32, "abc", TypeError, "nodata value 'abc' is not a number", id="text-for-float"),
        pytest.param(np.int16, [1], TypeError, r"nodata value \[1\] is not a number", id="list-for-int16"),
    ],
)
def test_unconvertible_nodata_fails_the_first_read(dtype, nodata, error, message):
    src = ArraySource(np.zeros((2, 2), dtype), nodata=nodata)
    with pytest.raises(error, match=f"^Raster 'r': {message}"):
        _zonix.Operation("count", "n", src, None, {})


@pytest.mark.parametrize(
    "result, given",
    [
        pytest.param("abc", "an object of type str that NumPy reads as dtype <U3", id="str"),
        pytest.param({"a": 1}, "an object of type dict that NumPy reads as dtype object", id="dict"),
        pytest.param(None, "None", id="None"),
        pytest.param(np.array([[object()]]), "an array of dtype object", id="object-array"),
        pytest.param(np.zeros((0, 0), complex), "an array of dtype complex128", id="complex-array"),
        pytest.param(np.zeros((0, 0), "datetime64[s]"), r"an array of dtype datetime64\[s\]", id="datetime-array"),
    ],
)
def test_read_window_returning_no_numbers_is_named(result, given):
    with pytest.raises(TypeError, match=rf"^Raster 'r': read_window\(0, 0, 0, 0\) returned {given}; cells must be "
                                        r"bool, integer or floating-point numbers$"):
        _zonix.Operation("count", "n", Returns(lambda *window: result), None, {})


@pytest.mark.parametrize("processor_class", [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor],
                         ids=["feature-sequential", "raster-sequential"])
def test_windows_of_another_cell_type_than_the_sample_are_named(processor_class):
    # Found by fuzzing read_window: float64 for the empty type sample, int16 for real windows.
    src = Returns(lambda d, x0, y0, nx, ny: np.zeros((ny, nx), np.float64 if nx == 0 else np.int16))
    processor = processor_class(features_of([box_wkt(0, 0, 2, 2)]), RowWriter())
    processor.add_operation(_zonix.Operation("count", "n", src, None, {}))
    with pytest.raises(RuntimeError, match="^Raster 'r' returned int16 cells after a type sample of float64 cells: "
                                           "a raster source has one cell type.$"):
        processor.process()


@pytest.mark.parametrize("dtype", [np.float32, np.int16])
def test_masked_cells_hold_no_data_but_keep_their_values(dtype):
    data = np.ma.masked_array(
        np.array([[100, 1], [2, 3]], dtype), mask=[[True, False], [False, False]]
    )
    src = ArraySource(data)
    (row,) = run(src, ["count", "max", "values"], [box_wkt(0, 0, 2, 2)])
    assert row["count"] == 3.0
    assert row["max"] == 3
    assert sorted(row["values"].tolist()) == [1, 2, 3]


def test_masked_array_without_masked_cells_reads_every_cell():
    # A masked array whose mask is the scalar "nomask": nothing is masked.
    data = np.ma.masked_array(np.ones((2, 2), np.float32))
    assert data.mask is np.ma.nomask
    (row,) = run(ArraySource(data), ["count"], [box_wkt(0, 0, 2, 2)])
    assert row["count"] == 4.0


def test_read_windows_follow_the_grid():
    src = ArraySource(np.zeros((10, 10), np.float32))
    run(src, ["count"], [box_wkt(5, 0, 10, 5), box_wkt(0, 5, 5, 10), box_wkt(2.5, 2.5, 4.5, 3.5)])
    # The type sample, read when the operation is built, asks for no cells.
    assert src.windows == [(0, 0, 0, 0), (5, 5, 5, 5), (0, 0, 5, 5), (2, 6, 3, 2)]


def test_grid_is_asked_for_once():
    src = ArraySource(np.zeros((10, 10), np.float32))
    op = _zonix.Operation("count", "n", src, None, {})
    src._extent = (100.0, 100.0, 110.0, 110.0)  # seen by nobody: the grid is kept
    shapes = features_of([box_wkt(0, 0, 1, 1), box_wkt(1, 1, 3, 3)])
    writer = RowWriter()
    processor = _zonix.FeatureSequentialProcessor(shapes, writer)
    processor.add_operation(op)
    processor.process()
    assert src.extent_calls == 1
    assert [r["n"] for r in writer.rows] == [1.0, 4.0]


class Returns(ArraySource):
    """Returns whatever `make(data, x0, y0, nx, ny)` makes of the window."""

    def __init__(self, make):
        super().__init__(np.zeros((10, 10), np.float32))
        self.make = make

    def read_window(self, x0, y0, nx, ny):
        return self.make(self.data, x0, y0, nx, ny)


def _with_mask_of_shape(shape):
    def make(data, x0, y0, nx, ny):
        class Masked(np.ndarray):
            pass

        window = data[y0 : y0 + ny, x0 : x0 + nx].view(Masked)
        window.mask = np.zeros(shape, bool)
        return window

    return make


@pytest.mark.parametrize(
    "make, message",
    [
        pytest.param(
            lambda d, x0, y0, nx, ny: d,
            r"read_window\(0, 0, 0, 0\) has shape \(10, 10\); expected \(0, 0\)",
            id="whole-array",
        ),
        pytest.param(
            lambda d, x0, y0, nx, ny: d[y0 : y0 + ny, x0 : x0 + nx].ravel(),
            "array has incorrect number of dimensions: 1; expected 2",
            id="one-dimensional",
        ),
        pytest.param(
            lambda d, x0, y0, nx, ny: d[y0 : y0 + ny, x0 : x0 + nx, None],
            "array has incorrect number of dimensions: 3; expected 2",
            id="three-dimensional",
        ),
        pytest.param(
            _with_mask_of_shape((3, 3)),
            r"the mask of the array returned by read_window\(0, 0, 0, 0\) has shape \(3, 3\); expected \(0, 0\)",
            id="mask-of-another-shape",
        ),
    ],
)
def test_window_of_the_wrong_shape_fails_at_the_type_sample(make, message):
    with pytest.raises(ValueError, match=message):
        _zonix.Operation("count", "n", Returns(make), None, {})


def test_window_of_the_wrong_shape_fails_before_cells_are_read():
    # Right for the empty type sample, transposed for real windows.
    src = Returns(lambda d, x0, y0, nx, ny: d[x0 : x0 + nx, y0 : y0 + ny])
    with pytest.raises(ValueError, match=r"read_window\(0, 0, 10, 2\) has shape \(10, 2\); expected \(2, 10\)"):
        run(src, ["count"], [box_wkt(0, 8, 10, 10)])


class Grid(ArraySource):
    def __init__(self, extent, res):
        super().__init__(np.zeros((2, 2), np.float32))
        self._extent = extent
        self._res = res


@pytest.mark.parametrize(
    "extent, res, error, message",
    [
        pytest.param((0, 0, 2, 2, 0), (1, 1), RuntimeError, "Expected 4 elements in extent", id="extent-of-5"),
        pytest.param(42, (1, 1), TypeError, "not iterable", id="extent-not-iterable"),
        pytest.param((0, 0, 2, 2), 1.0, TypeError, "Object of type 'float' is not an instance of 'sequence'",
                     id="res-number"),
        pytest.param((0, 0, 2, 2), (1, 1, 1), RuntimeError, "Expected 2 elements in resolution", id="res-of-3"),
        pytest.param((0, 0, 2, 2), ("a", "b"), TypeError, r"^Raster 'r': res\[0\] must be a number, not str 'a'$",
                     id="res-not-numbers"),
        pytest.param((0, None, 2, 2), (1, 1), TypeError,
                     r"^Raster 'r': extent\[1\] must be a number, not NoneType None$", id="extent-not-numbers"),
        pytest.param((0, 0, 2, 2), (0, 1), ValueError, r"^Raster 'r': grid cell width must be positive, got 0\.$",
                     id="res-zero"),
        pytest.param((0, 0, 2, 2), (1, -1), ValueError, "cell height must be positive, got -1", id="res-negative"),
        pytest.param((0, 0, 2, 2), (float("nan"), 1), ValueError, "cell width must be positive, got nan",
                     id="res-nan"),
        # Grids that no raster has: each would give empty results or fail midway.
        pytest.param((10, 10, 0, 0), (1, 1), ValueError,
                     r"^Raster 'r': extent \(10, 10, 0, 0\) is empty or inverted: \(xmin, ymin, xmax, ymax\) "
                     r"needs xmin < xmax and ymin < ymax\.$", id="inverted"),
        pytest.param((0, 0, 0, 2), (1, 1), ValueError, r"extent \(0, 0, 0, 2\) is empty or inverted", id="empty"),
        pytest.param((float("nan"), 0, 10, 10), (1, 1), ValueError,
                     r"^Raster 'r': extent \(nan, 0, 10, 10\) is not finite\.$", id="nan-extent"),
        pytest.param((0, 0, 1e400, 10), (1, 1), ValueError, r"extent \(0, 0, inf, 10\) is not finite", id="inf-extent"),
        pytest.param((0, 0, 0.5, 2), (1, 1), ValueError,
                     r"^Raster 'r': grid cell width 1 is larger than the extent's width 0\.5\.$", id="wide-cell"),
        pytest.param((0, 0, 2, 2), (1, float("inf")), ValueError, "grid cell height inf is larger than the extent's",
                     id="inf-cell"),
        pytest.param((0, 0, 1e15, 1e15), (1e-3, 1e-3), ValueError,
                     r"^Raster 'r': Grid extent holds too many rows\.$", id="too-many-cells"),
    ],
)
def test_bad_extent_or_resolution(extent, res, error, message):
    # Refused when the grid is first seen, by the operation, before any processor exists.
    with pytest.raises(error, match=message):
        _zonix.Operation("count", "n", Grid(extent, res), None, {})
    with pytest.raises(error, match=message):
        _zonix.prepare_operations(["count"], [Grid(extent, res)], [])


def test_bad_grid_of_an_unnamed_raster():
    src = Grid((10, 10, 0, 0), (1, 1))
    src.set_name("")
    with pytest.raises(ValueError, match=r"^An unnamed raster: extent \(10, 10, 0, 0\) is empty or inverted"):
        _zonix.Operation("count", "n", src, None, {})


def test_extent_computed_from_the_cell_size_is_not_refused():
    # 0.1 + 0.7 - 0.1 falls just short of 0.7: a single cell within the grid tolerance.
    src = Grid((0.1, 0.1, 0.1 + 0.7, 0.1 + 0.7), (0.7, 0.7))
    (row,) = run(src, ["count"], [box_wkt(0, 0, 1, 1)])
    assert row["count"] == pytest.approx(1.0)


def test_extent_as_a_list_is_accepted():
    src = Grid([0, 0, 2, 2], [1, 1])
    (row,) = run(src, ["count"], [box_wkt(0, 0, 2, 2)])
    assert row["count"] == 4.0


@pytest.mark.parametrize(
    "method, args",
    [("extent", ()), ("res", ()), ("nodata_value", ()), ("read_window", (0, 0, 1, 1))],
)
def test_bare_class_has_no_abstract_methods(method, args):
    with pytest.raises(RuntimeError, match=f'Tried to call pure virtual function "PyRasterSource::{method}"'):
        getattr(_zonix.RasterSource(), method)(*args)


class Srs(ArraySource):
    def __init__(self, srs):
        super().__init__(np.zeros((1, 1)))
        self.srs = srs

    def srs_wkt(self):
        return self.srs


@pytest.mark.parametrize(
    "src, expected",
    [
        pytest.param(_zonix.RasterSource(), None, id="not-defined"),
        pytest.param(Srs("LOCAL_CS[]"), "LOCAL_CS[]", id="str"),
        pytest.param(Srs(4326), "4326", id="int-converted-with-str"),
        pytest.param(Srs(None), None, id="none-stays-none"),
    ],
)
def test_srs_wkt_as_the_core_sees_it(src, expected):
    # Called through the bound method, as the core calls it, not the subclass's own.
    assert _zonix.RasterSource.srs_wkt(src) == expected


def test_name():
    src = _zonix.RasterSource()
    assert src.name() == ""
    src.set_name(name="dem")
    assert src.name() == "dem"
    assert isinstance(src, _zonix.RasterSourceBase)
    assert isinstance(src, _zonix.PyRasterSourceBase)


class Watched(ArraySource):
    """A source that keeps the last window it returned."""

    def read_window(self, x0, y0, nx, ny):
        self.last = self.data[y0 : y0 + ny, x0 : x0 + nx]
        return self.last


class Observer(ArraySource):
    """A weights source whose reads look at how often the values source's last window is held.

    The values raster of a block is read first and alive while the weights are read."""

    def __init__(self, watched):
        super().__init__(np.ones(watched.data.shape, np.float32), name="w")
        self.watched = watched
        self.refcounts = []

    def read_window(self, x0, y0, nx, ny):
        if nx and ny:
            # The attribute and getrefcount's argument, plus one when the raster holds the array.
            self.refcounts.append(sys.getrefcount(self.watched.last) - 2)
        return super().read_window(x0, y0, nx, ny)


def unaligned_float64():
    """A C-contiguous 4 x 4 float64 array one byte off the alignment of its dtype."""
    a = np.frombuffer(bytearray(8 * 16 + 1), dtype=np.float64, offset=1, count=16).reshape(4, 4)
    a[...] = np.arange(16).reshape(4, 4)
    assert not a.flags.aligned and a.flags.c_contiguous
    return a


def odd_stride(shape, strides):
    """A C-contiguous view whose axis of extent 1 has a stride NumPy ignores."""
    a = np.lib.stride_tricks.as_strided(np.arange(16, dtype=np.float32), shape=shape, strides=strides)
    assert a.flags.c_contiguous
    return a


@pytest.mark.parametrize(
    "data, borrowed",
    [
        pytest.param(np.arange(16, dtype=np.float32).reshape(4, 4), True, id="float32-contiguous"),
        pytest.param(unaligned_float64(), True, id="float64-unaligned"),
        pytest.param(odd_stride((4, 1), (4, 12)), True, id="one-column-odd-column-stride"),
        pytest.param(odd_stride((1, 4), (40, 4)), True, id="one-row-odd-row-stride"),
        pytest.param(np.arange(16, dtype=np.int16).reshape(4, 4), True, id="int16-contiguous"),
        pytest.param(np.arange(80, dtype=np.int16).reshape(8, 10)[3:7, 2:6], True, id="window-of-a-wider-array"),
        pytest.param(np.arange(40, dtype=np.float64).reshape(4, 10)[:, 5:9], True, id="window-at-the-end-of-rows"),
        pytest.param(np.arange(80, dtype=np.float32).reshape(8, 10)[::2, 2:6], True, id="every-other-row"),
        pytest.param(np.asfortranarray(np.arange(16, dtype=np.float32).reshape(4, 4)), False, id="fortran-order"),
        pytest.param(np.arange(64, dtype=np.float32).reshape(8, 8)[::2, ::2], False, id="strided"),
        pytest.param(np.arange(16, dtype=np.int32).reshape(4, 4)[::-1], False, id="reversed-rows"),
        pytest.param(np.arange(16, dtype=np.uint16).reshape(4, 4), False, id="unsupported-dtype"),
    ],
)
def test_contiguous_arrays_of_supported_dtypes_are_read_in_place(data, borrowed):
    values = Watched(data, name="v")
    weights = Observer(values)
    ops = [_zonix.Operation(stat, stat, values, weights, {}) for stat in ("values", "weighted_sum")]
    shapes = features_of([box_wkt(0, 0, 4, 4)])
    writer = RowWriter()
    processor = _zonix.FeatureSequentialProcessor(shapes, writer)
    for op in ops:
        processor.add_operation(op)
    processor.process()
    assert weights.refcounts == [1 if borrowed else 0]
    (row,) = writer.rows
    # Copied or not, the cells come out in row-major order of the caller's array.
    assert row["values"].tolist() == data.ravel().tolist()
    assert row["weighted_sum"] == float(np.sum(data))


class Declared(ArraySource):
    """An ArraySource that names its value type."""

    def __init__(self, data, answer, **kwargs):
        super().__init__(data, **kwargs)
        self.answer = answer

    def value_type(self):
        return self.answer


@pytest.mark.parametrize("processor_class", [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor],
                         ids=["feature-sequential", "raster-sequential"])
@pytest.mark.parametrize("dtype, nodata", [(np.int16, 5), (np.float32, None), (np.uint64, 7)])
def test_a_declared_value_type_spares_the_empty_read_and_changes_no_result(processor_class, dtype, nodata):
    data = np.array([[1, 5, 7], [2, 3, 4]], dtype)
    wkts = [box_wkt(0.5, 0.5, 2.5, 2.0), box_wkt(5, 5, 6, 6)]
    stats = ["count", "min", "majority", "values", "cell_id"]
    rows = {}
    for source in (ArraySource(data, nodata=nodata), Declared(data, np.dtype(dtype).name, nodata=nodata)):
        writer = RowWriter()
        processor = processor_class(features_of(wkts), writer)
        for stat in stats:
            processor.add_operation(_zonix.Operation(stat, stat, source, None, {}))
        processor.process()
        rows[type(source)] = writer.rows
        assert source.value_type() == np.dtype(dtype).name
        empty = [w for w in source.windows if w[2] == 0 or w[3] == 0]
        # An old-style source still tells its type by a window of no cells, read once.
        assert empty == ([] if isinstance(source, Declared) else [(0, 0, 0, 0)])
    for old, new in zip(rows[ArraySource], rows[Declared]):
        assert old.keys() == new.keys()
        for name in old:
            np.testing.assert_array_equal(new[name], old[name], err_msg=name)
            assert type(new[name]) is type(old[name])


@pytest.mark.parametrize("answer", ["uint8", "float", np.dtype(np.float32), None, 3],
                         ids=["unread-type", "not-a-numpy-name", "dtype", "none", "number"])
def test_a_wrong_value_type_is_refused_naming_the_raster(answer):
    source = Declared(np.zeros((2, 2), np.float32), answer, name="dem")
    with pytest.raises(TypeError, match=r"^Raster 'dem': value_type\(\) returned .*; it names the cell type of the "
                                        r"windows read_window returns, one of float32, float64, int8, int16, int32, "
                                        r"int64, uint64$"):
        _zonix.Operation("count", "n", source, None, {})
