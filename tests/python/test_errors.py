"""How failures inside the module reach Python callers."""

import re

import _zonix
import numpy as np
import pytest

from engine_doubles import ArraySource, DictFeature, ListSource, RowWriter


def test_core_runtime_error_is_runtime_error(make_feature):
    with pytest.raises(RuntimeError, match=re.escape("Unhandled type for field x in PyFeatureBase::field_type")) as info:
        make_feature({"x": None}).copy_to(make_feature())
    assert type(info.value) is RuntimeError


class Raised(Exception):
    pass


# Python methods that the core calls on the way through copy_to, each made to raise.
@pytest.mark.parametrize(
    "source_method, target_method",
    [("get", None), ("fields", None), ("geometry", None), (None, "set"), (None, "set_geometry_format")],
)
def test_python_exception_crosses_the_core_unchanged(make_feature, source_method, target_method):
    raised = Raised("from Python")

    def fail(*args):
        raise raised

    src = make_feature({"x": 1.5}, geometry="POINT (1 2)")
    dst = make_feature()
    if source_method:
        setattr(src, source_method, fail)
    if target_method:
        setattr(dst, target_method, fail)
    with pytest.raises(Raised) as info:
        src.copy_to(dst)
    assert info.value is raised


def _result_row_outside_the_table():
    # The package's column writer refuses a row outside its table as out of range.
    source = _zonix.PayloadFeatureSource(["POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))"], "row")
    processor = _zonix.FeatureSequentialProcessor(source, _zonix.ColumnWriter([], "row", 0))
    processor.add_col("row")
    processor.process()


# One core failure of each standard kind reachable from Python, and the Python type it becomes.
@pytest.mark.parametrize(
    "call, python_type, message",
    [
        (lambda: _zonix.prepare_operations(["mean"], [], [ArraySource(np.ones((1, 1)))]),
         RuntimeError, "No value rasters specified for stat: mean"),
        (lambda: _zonix.Operation("quantile", "q", ArraySource(np.ones((1, 1))), None, {"q": "1.5"}),
         ValueError, "Quantile must be between 0 and 1."),
        (_result_row_outside_the_table, IndexError, "Result row 0 is outside the table of 0 rows"),
    ],
)
def test_core_exception_kinds_map_to_python_types(call, python_type, message):
    with pytest.raises(python_type, match=re.escape(message)) as info:
        call()
    assert type(info.value) is python_type


@pytest.mark.parametrize("processor_class", [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor],
                         ids=["feature-sequential", "raster-sequential"])
def test_missing_include_column_is_the_same_key_error_in_both_processors(processor_class):
    source = ListSource([DictFeature({"id": 1}, geometry="POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))"),
                         DictFeature({"name": "b"}, geometry="POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))")])
    writer = RowWriter()
    processor = processor_class(source, writer)
    processor.add_operation(_zonix.Operation("count", "n", ArraySource(np.ones((2, 2), np.float32)), None, {}))
    processor.add_col("id")
    with pytest.raises(KeyError) as info:
        processor.process()
    assert type(info.value) is KeyError
    assert info.value.args == ("Input feature 2 has no field 'id' (an include column).",)
    assert writer.rows == [{"id": 1, "n": 1.0}]


def _sources(*names):
    return [ArraySource(np.ones((2, 2)), name=name) for name in names]


def _prepare(descriptors, rasters, weights=()):
    return lambda: _zonix.prepare_operations(descriptors, _sources(*rasters), _sources(*weights))


# The engine's stat errors: still RuntimeErrors with the messages of old, now with their parts.
@pytest.mark.parametrize(
    "call, kind, message, parts",
    [
        (_prepare(["n=Mean(dem)"], ["dem"]), _zonix.UnknownStatError, "Unsupported stat: Mean",
         {"stat": "Mean", "descriptor": "n=Mean(dem)"}),
        (lambda: _zonix.Operation("Mean", "m", _sources("dem")[0], None, {}), _zonix.UnknownStatError,
         "Unsupported stat: Mean", {"stat": "Mean", "descriptor": None}),
        (_prepare(["weighted_mean(dem,x)"], ["dem"], ["w"]), _zonix.UnknownRasterError,
         "Unknown raster x in stat weighted_mean", {"raster": "x", "stat": "weighted_mean",
                                                     "descriptor": "weighted_mean(dem,x)"}),
        (_prepare(["weighted_sum"], ["a", "b", "c"], ["w1", "w2"]), _zonix.BandCountError,
         "Value and weight rasters must have a single band or the same number of bands.",
         {"value_bands": 3, "weight_bands": 2, "stat": "weighted_sum", "descriptor": "weighted_sum"}),
        (_prepare(["weighted_mean"], ["a", "b"]), _zonix.MissingWeightsError,
         "No weights specified for stat: weighted_mean", {"stat": "weighted_mean", "descriptor": "weighted_mean"}),
        (_prepare(["weighted_mean"], ["a"]), _zonix.MissingWeightsError,
         "No weights provided for weighted stat: weighted_mean",
         {"stat": "weighted_mean", "descriptor": "weighted_mean"}),
    ],
)
def test_stat_errors_carry_their_parts(call, kind, message, parts):
    with pytest.raises(RuntimeError) as info:
        call()
    assert type(info.value) is kind and issubclass(kind, _zonix.StatError)
    assert str(info.value) == message
    assert {name: getattr(info.value, name) for name in parts} == parts


# GEOS's own reason rides on the engine's error, from the reader that fits the text.
@pytest.mark.parametrize(
    "payload, reason",
    [
        ("POLYGON ((0 0, 1", "ParseException: Expected number but encountered end of stream"),
        (b"\x01\x03junk", "ParseException: Unexpected EOF parsing WKB"),
        ('{"type": "Polygon", "coordinates": [[0, 0]', "ParseException: Error parsing JSON"),
    ],
    ids=["wkt", "wkb", "geojson"],
)
def test_a_geos_failure_reaches_python_with_geos_message(payload, reason, capfd):
    processor = _zonix.FeatureSequentialProcessor(_zonix.PayloadFeatureSource([payload], "row"),
                                                  _zonix.ColumnWriter([], "row", 1))
    with pytest.raises(_zonix.GeosError) as info:
        processor.process()
    assert isinstance(info.value, RuntimeError)
    assert info.value.geos_message.startswith(reason)
    assert str(info.value) == f"Failed to parse geometry. (GEOS: {info.value.geos_message})"
    assert capfd.readouterr() == ("", "")
