import gc
import weakref

import numpy as np
import pytest

import _zonix

from engine_doubles import ArraySource, RowWriter, features_of


def process(ops, wkts):
    shapes, writer = features_of(wkts), RowWriter()
    processor = _zonix.FeatureSequentialProcessor(shapes, writer)
    for op in ops:
        processor.add_operation(op)
    processor.process()
    return writer.rows


# Covers cell (0, 0) of a 2 x 2 raster fully and cell (0, 1) by half.
HALF = "POLYGON ((0 1, 1.5 1, 1.5 2, 0 2, 0 1))"
OUTSIDE = "POLYGON ((10 10, 11 10, 11 11, 10 11, 10 10))"


@pytest.fixture
def src():
    return ArraySource(np.array([[1.0, 3.0], [5.0, 7.0]], np.float32), name="dem")


def test_operation_members(src):
    op = _zonix.Operation("mean", "m", src, None, {})
    assert (op.stat, op.name, op.weighted()) == ("mean", "m", False)
    assert op.values is src
    assert op.weights is None

    w = ArraySource(np.ones((2, 2)), name="pop")
    wop = _zonix.Operation("weighted_mean", "wm", src, w, {})
    assert wop.weighted()
    assert wop.weights is w


def test_quantile_name_carries_the_truncated_percentage(src):
    assert _zonix.Operation("quantile", "elev_q", src, None, {"q": "0.29"}).name == "elev_q_28"


@pytest.mark.parametrize(
    "stat, options, weights, error, message",
    [
        ("Mean", {}, False, RuntimeError, "Unsupported stat: Mean"),
        ("weighted_mean", {}, False, RuntimeError, "No weights provided for weighted stat: weighted_mean"),
        ("quantile", {}, False, RuntimeError, "Missing required argument: q"),
        ("quantile", {"q": "1.5"}, False, ValueError, "Quantile must be between 0 and 1."),
        ("quantile", {"q": "0.5 "}, False, RuntimeError, "Failed to parse value of argument: q"),
        ("mean", {"q": "0.5"}, False, RuntimeError, r"Unexpected argument\(s\) to stat: mean"),
    ],
)
def test_factory_errors(src, stat, options, weights, error, message):
    w = ArraySource(np.ones((2, 2)), name="w") if weights else None
    with pytest.raises(error, match=message):
        _zonix.Operation(stat, "x", src, w, options)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda s: _zonix.Operation("mean", "m", None, None, {}), id="Operation"),
        pytest.param(lambda s: _zonix.Operation("weighted_mean", "m", None, s, {}), id="Operation-weighted"),
        pytest.param(lambda s: _zonix.PythonOperation(len, "n", None, None, False), id="PythonOperation"),
        pytest.param(lambda s: _zonix.prepare_operations(["mean"], [s, None], []), id="prepare-rasters"),
        pytest.param(lambda s: _zonix.prepare_operations(["mean"], [s], [None]), id="prepare-weights"),
    ],
)
def test_none_where_a_raster_source_is_required(src, make):
    with pytest.raises(TypeError, match="must be a raster source, not None"):
        make(src)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: _zonix.PythonOperation(42, "x", s, None, False), id="function-not-callable"),
        pytest.param(lambda s: _zonix.Operation("mean", "m", s, None, {"q": 1}), id="option-not-str"),
        pytest.param(lambda s: _zonix.Operation("mean", "m", "dem", None, {}), id="values-not-a-source"),
        pytest.param(lambda s: _zonix.prepare_operations("mean", [s], []), id="descriptors-str"),
        pytest.param(lambda s: _zonix.Operation("mean", "m", s, None, {}).grid(), id="grid-from-python"),
    ],
)
def test_argument_type_errors(src, call):
    with pytest.raises(TypeError):
        call(src)


def test_prepare_operations_by_name_and_band_by_band(src):
    slope = ArraySource(np.zeros((2, 2)), name="slope")
    (op,) = _zonix.prepare_operations(["mean(dem)"], [src, slope], [])
    assert type(op) is _zonix.Operation
    assert (op.name, op.stat) == ("dem_mean", "mean")
    assert op.values is src

    w = ArraySource(np.ones((2, 2)), name="w")
    ops = _zonix.prepare_operations(["weighted_mean", "n=count"], [src, slope], [w])
    assert [o.name for o in ops] == ["dem_w_weighted_mean", "slope_w_weighted_mean", "dem_count", "slope_count"]
    assert all(o.weights is w for o in ops)


@pytest.mark.parametrize(
    "descriptors, message",
    [
        (["mean(x)"], "Unknown raster x in stat mean"),
        (["mean("], "Invalid stat descriptor. Failed to parse: "),
        (["nonsense"], "Unsupported stat: nonsense"),
    ],
)
def test_prepare_operations_errors(src, descriptors, message):
    with pytest.raises(RuntimeError, match=message):
        _zonix.prepare_operations(descriptors, [src], [])


def test_descriptors_split_as_the_engine_splits_them(src):
    d = _zonix.parse_stat_descriptor("m=quantile(dem, pop,q=0.25)")
    assert (d.name, d.stat, d.values, d.weights, d.args) == ("m", "quantile", "dem", "pop", {"q": "0.25"})
    assert _zonix.parse_stat_descriptor("mean").args == {}
    # The engine's errors say which rule broke and on what, from parse_stat_descriptor and
    # prepare_operations alike; they stay RuntimeErrors with the engine's message.
    for call in (_zonix.parse_stat_descriptor, lambda text: _zonix.prepare_operations([text], [src], [])):
        with pytest.raises(_zonix.DescriptorError) as info:
            call("quantile(q=0.5, dem )")
        assert isinstance(info.value, RuntimeError)
        assert str(info.value) == "Invalid stat descriptor. Raster name provided after keyword arguments."
        assert (info.value.descriptor, info.value.fault, info.value.part) == (
            "quantile(q=0.5, dem )", "raster_after_option", "dem ")
    # Word characters are ASCII, as the engine reads them.
    with pytest.raises(_zonix.DescriptorError) as info:
        _zonix.parse_stat_descriptor("café")
    assert (info.value.fault, info.value.part) == ("left_over", "é")


def test_stat_info_gives_the_facts_of_every_stat():
    info = _zonix.stat_info()
    assert list(info) == list(_zonix.stat_names()) and all(i.name == n for n, i in info.items())
    assert {i.kind for i in info.values()} == {"scalar", "value", "cells", "classes", "class_fractions"}
    assert {i.result_type for i in info.values()} == {"single", "raster", "weights", "double", "integer"}
    facts = {name: (i.uses_weights, i.needs_weights, i.kind, i.result_type, i.keeps) for name, i in info.items()}
    assert facts["weighted_frac"] == (True, True, "class_fractions", "single", "histogram")
    assert facts["weights"] == (True, False, "cells", "weights", "weights")
    assert facts["mode"] == facts["majority"] == (False, False, "value", "raster", "histogram")
    assert facts["cell_id"] == (False, False, "cells", "integer", "xy")
    with pytest.raises(AttributeError):
        info["mean"].kind = "cells"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda s, w: [_zonix.Operation("weighted_mean", "m", s, w, {})], id="Operation"),
        pytest.param(lambda s, w: [_zonix.PythonOperation(lambda v, c, w: len(v), "n", s, w, True)],
                     id="PythonOperation"),
        pytest.param(lambda s, w: _zonix.prepare_operations(["weighted_sum(a,b)"], [s], [w]), id="prepare"),
    ],
)
def test_operations_keep_their_sources_alive(make):
    def sources():
        return ArraySource(np.ones((2, 2)), name="a"), ArraySource(np.ones((2, 2)), name="b")

    values, weights = sources()
    refs = [weakref.ref(values), weakref.ref(weights)]
    ops = make(values, weights)
    del values, weights
    gc.collect()
    assert all(r() is not None for r in refs)
    # Still usable: the sources are read during processing.
    assert process(ops, [HALF])[0][ops[0].name] > 0
    del ops
    gc.collect()
    assert all(r() is None for r in refs)


def weighted_sum(values, coverage):
    return float(np.sum(values * coverage))


@pytest.mark.parametrize(
    "function, expected",
    [
        pytest.param(lambda v, c: len(v), 2, id="int"),
        pytest.param(lambda v, c: True, 1, id="bool-as-int"),
        pytest.param(weighted_sum, 1.0 + 1.5, id="float"),
        pytest.param(lambda v, c: "text", "text", id="str"),
        pytest.param(lambda v, c: np.array([1, 2], np.int16), np.array([1, 2], np.int32), id="int16-array"),
        pytest.param(lambda v, c: np.array([-1], np.int8), np.array([-1], np.int32), id="int8-array"),
        pytest.param(lambda v, c: np.array([2**40], np.int64), np.array([2**40], np.int64), id="int64-array"),
        pytest.param(lambda v, c: np.array([2**64 - 1], np.uint64), np.array([2**64 - 1], np.uint64),
                     id="uint64-array"),
        pytest.param(lambda v, c: 2**64 - 1, 2**64 - 1, id="int-beyond-int64"),
        pytest.param(lambda v, c: np.array([0.1], np.float32), np.array([np.float32(0.1)], np.float64),
                     id="float32-array"),
        pytest.param(lambda v, c: np.sort(v), np.array([1.0, 3.0]), id="float64-array"),
    ],
)
def test_python_operation_results(src, function, expected):
    (row,) = process([_zonix.PythonOperation(function, "r", src, None, False)], [HALF])
    result = row["r"]
    assert type(result) is type(expected)
    if isinstance(expected, np.ndarray):
        assert result.dtype == expected.dtype
        np.testing.assert_array_equal(result, expected)
    else:
        assert result == expected


def test_python_operation_returning_none_writes_no_field(src):
    ops = [_zonix.PythonOperation(lambda v, c: None, "r", src, None, False), _zonix.Operation("count", "n", src, None, {})]
    (row,) = process(ops, [HALF])
    assert row == {"n": 1.5}


@pytest.mark.parametrize(
    "function, error, message",
    [
        pytest.param(lambda v, c: np.float32(1), RuntimeError, "Unhandled type returned from Python operation",
                     id="numpy-float32-scalar"),
        pytest.param(lambda v, c: [1, 2], RuntimeError, "Unhandled type returned from Python operation", id="list"),
        pytest.param(lambda v, c: np.zeros((2, 2)), RuntimeError, "array", id="two-dimensional-array"),
        pytest.param(lambda v, c: 2**70, RuntimeError, "[Cc]ast", id="int-beyond-64-bits"),
        pytest.param(lambda v, c: 1 / 0, ZeroDivisionError, "division by zero", id="function-raises"),
    ],
)
def test_python_operation_failures(src, function, error, message):
    with pytest.raises(error, match=message):
        process([_zonix.PythonOperation(function, "r", src, None, False)], [HALF])


def test_python_operation_receives_values_coverage_and_weights():
    seen = []

    def record(*args):
        seen.append(args)
        return 0

    ints = ArraySource(np.array([[1, 3], [5, 7]], np.int16), name="i")
    weights = ArraySource(np.array([[2.0, 4.0], [6.0, 8.0]]), name="w")
    ops = [
        _zonix.PythonOperation(record, "a", ints, None, False),
        _zonix.PythonOperation(record, "b", ints, weights, True),
        _zonix.PythonOperation(record, "c", ints, None, True),
    ]
    process(ops, [HALF, OUTSIDE])
    (v, c), (wv, wc, w), (nv, nc, nw), *outside = seen
    assert v.dtype == np.int64 and v.tolist() == [1, 3]
    assert c.dtype == np.float64 and c.tolist() == [1.0, 0.5]
    assert (wv.tolist(), wc.tolist(), w.tolist()) == ([1, 3], [1.0, 0.5], [2.0, 4.0])
    # Without a weights source every weight is 1.
    assert nw.tolist() == [1.0, 1.0]
    # A feature outside every raster: empty float64 arrays.
    assert [len(args) for args in outside] == [2, 3, 3]
    assert all(a.dtype == np.float64 and a.size == 0 for args in outside for a in args)


def test_python_operation_members(src):
    op = _zonix.PythonOperation(len, "n", src, None, False)
    assert isinstance(op, _zonix.Operation)
    assert (op.stat, op.name, op.weighted()) == ("", "n", False)
    assert op.values is src
