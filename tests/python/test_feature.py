import re

import numpy as np
import pytest
import shapely

import _zonix

POLYGON = shapely.from_wkt("POLYGON ((0 0, 4 0, 4 3, 0 0), (1 0.5, 3 0.5, 3 1.5, 1 0.5))")


def copied(make_feature, value):
    """The value that reaches another Python feature when field "x" holding `value` is copied."""
    dst = make_feature()
    make_feature({"x": value}).copy_to(dst)
    return dst.values["x"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, 1),  # bool is an int
        (-7, -7),
        (-(2**31), -(2**31)),
        (2.5, 2.5),
        (np.float64(0.1), 0.1),  # a float subclass
        ("hé ✓", "hé ✓"),
        ("", ""),
    ],
    ids=["bool", "int", "int32 min", "float", "float64 scalar", "utf-8 str", "empty str"],
)
def test_scalar_fields_keep_their_type(make_feature, value, expected):
    got = copied(make_feature, value)
    assert type(got) is type(expected)
    assert got == expected


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        (np.array([1.5, -2.0]), np.float64, [1.5, -2.0]),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), np.float64, [1, 2, 3, 4]),
        (np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]), np.float64, [1, 2, 3, 4]),
        (np.arange(6.0)[::2], np.float64, [0, 2, 4]),
        (np.zeros(0), np.float64, []),
        (np.array([-1, 2**31 - 1], dtype=np.int32), np.int32, [-1, 2**31 - 1]),
        (np.array([2**40, -1], dtype=np.int64), np.int64, [2**40, -1]),
        (np.array([2**64 - 1, 2**53 + 1], dtype=np.uint64), np.uint64, [2**64 - 1, 2**53 + 1]),
    ],
    ids=["float64", "2-D row-major", "fortran order", "strided", "empty", "int32", "int64", "uint64"],
)
def test_array_fields_arrive_flat_with_their_dtype(make_feature, value, dtype, expected):
    got = copied(make_feature, value)
    assert isinstance(got, np.ndarray)
    assert got.dtype == dtype
    assert got.ndim == 1
    np.testing.assert_array_equal(got, np.array(expected, dtype=dtype))


def test_copied_arrays_are_independent(make_feature):
    source = np.array([1, 2], dtype=np.int64)
    got = copied(make_feature, source)
    source[0] = 99
    assert got[0] == 1


@pytest.mark.parametrize(
    "value",
    [None, [1.0], (1,), b"bytes", np.zeros(2, np.float32), np.zeros(2, np.int16), np.zeros(2, bool), np.int64(3)],
    ids=["None", "list", "tuple", "bytes", "float32 array", "int16 array", "bool array", "int64 scalar"],
)
def test_unsupported_field_kind_names_the_field(make_feature, value):
    dst = make_feature()
    with pytest.raises(RuntimeError, match=re.escape("Unhandled type for field depth in PyFeatureBase::field_type")):
        make_feature({"depth": value}).copy_to(dst)
    assert dst.values == {}


def test_int_beyond_32_bits_is_a_cast_error(make_feature):
    # Python ints are always read as 32-bit integers.
    with pytest.raises(RuntimeError, match="Unable to cast"):
        copied(make_feature, 2**31)


@pytest.mark.parametrize(
    "value, method, expected",
    [
        (3, "get_double", 3.0),
        (2.5, "get_double", 2.5),
        (True, "get_double", 1.0),
        ("hé", "get_string", "hé"),
        (b"raw", "get_string", "raw"),
    ],
)
def test_typed_getters_convert(make_feature, value, method, expected):
    got = getattr(make_feature({"x": value}), method)("x")
    assert type(got) is type(expected)
    assert got == expected


@pytest.mark.parametrize("value, method", [("abc", "get_double"), (None, "get_double"), (1, "get_string")])
def test_typed_getters_refuse_other_kinds(make_feature, value, method):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        getattr(make_feature({"x": value}), method)("x")


GEOMETRY_INPUTS = {
    "wkb": shapely.to_wkb(POLYGON),
    "wkt": shapely.to_wkt(POLYGON),
    "geojson": shapely.to_geojson(POLYGON),
}
GEOMETRY_OUTPUTS = {"wkb": (bytes, shapely.from_wkb), "geojson": (str, shapely.from_geojson)}


@pytest.mark.parametrize("output", GEOMETRY_OUTPUTS)
@pytest.mark.parametrize("given", GEOMETRY_INPUTS)
def test_geometry_round_trips(make_feature, given, output):
    src = make_feature(geometry=GEOMETRY_INPUTS[given])
    assert src.check()
    dst = make_feature(geometry_format=output)
    src.copy_to(dst)
    kind, parse = GEOMETRY_OUTPUTS[output]
    [received] = dst.received_geometries
    assert type(received) is kind
    assert shapely.equals_exact(parse(received), POLYGON, tolerance=0)


def test_geometry_is_parsed_once_and_none_is_asked_again(make_feature):
    f = make_feature(geometry=GEOMETRY_INPUTS["wkt"])
    assert f.check() and f.check()
    assert f.geometry_calls == 1
    f.geom = "POINT (9 9)"  # not seen: the cache holds
    dst = make_feature(geometry_format="geojson")
    f.copy_to(dst)
    assert shapely.equals_exact(shapely.from_geojson(dst.received_geometries[0]), POLYGON, tolerance=0)

    empty = make_feature(geometry=None)
    assert not empty.check()
    assert not empty.check()
    assert empty.geometry_calls == 2


def test_core_set_geometry_drops_the_cache(make_feature):
    dst = make_feature(geometry="POINT (9 9)")
    assert dst.check()
    make_feature(geometry=GEOMETRY_INPUTS["wkt"]).copy_to(dst)
    assert dst.check()
    assert dst.geometry_calls == 2
    out = make_feature(geometry_format="wkb")
    dst.copy_to(out)
    assert shapely.equals_exact(shapely.from_wkb(out.received_geometries[0]), POLYGON, tolerance=0)


def test_copy_into_itself_keeps_the_geometry(make_feature):
    f = make_feature({"x": 1.5}, geometry=GEOMETRY_INPUTS["wkt"])
    f.copy_to(f)
    assert f.values == {"x": 1.5}
    assert shapely.equals_exact(shapely.from_wkb(f.received_geometries[0]), POLYGON, tolerance=0)


def test_no_geometry_reaches_python_as_none(make_feature):
    # The format is not asked for when there is nothing to write.
    dst = make_feature(geometry="POINT (9 9)", geometry_format="never asked")
    make_feature({"x": 1}).copy_to(dst)
    assert dst.received_geometries == [None]


@pytest.mark.parametrize(
    "geometry", ["not a geometry", "", "POINT (1 2)\0junk", 42, b"\x01\x02", bytearray(shapely.to_wkb(POLYGON))],
    ids=["text", "empty text", "text with NUL", "int", "short wkb", "bytearray"],
)
def test_unparsable_geometry(make_feature, geometry):
    with pytest.raises(RuntimeError, match=re.escape("Failed to parse geometry.")):
        make_feature(geometry=geometry).check()


@pytest.mark.parametrize("fmt", ["WKB", "wkt", ""])
def test_unknown_geometry_format(make_feature, fmt):
    dst = make_feature(geometry="POINT (9 9)", geometry_format=fmt)
    assert dst.check()
    with pytest.raises(RuntimeError, match=re.escape(f"Unhandled format in set_geometry: {fmt}") + "$"):
        make_feature(geometry=GEOMETRY_INPUTS["wkb"]).copy_to(dst)
    assert dst.received_geometries == []
    dst.check()
    assert dst.geometry_calls == 2  # the cache was cleared before the format was refused


@pytest.mark.parametrize(
    "names, error, message",
    [
        (5, TypeError, "Object of type 'int' is not an instance of 'iterable'"),
        ([1], RuntimeError, "Unable to cast"),
    ],
)
def test_copy_to_needs_iterable_string_names(make_feature, names, error, message):
    src = make_feature()
    src.fields = lambda: names
    with pytest.raises(error, match=re.escape(message)):
        src.copy_to(make_feature())


def test_copy_to_takes_a_feature(make_feature):
    with pytest.raises(TypeError):
        make_feature().copy_to(None)


def fails_without(*names):
    """A Feature subclass defining only the named methods, as no-ops."""
    return type("Partial", (_zonix.Feature,), dict.fromkeys(names, lambda self, *args: None))


# (what is called, on features made with mk, and the method found missing)
MISSING_METHODS = {
    "get_double": (lambda mk: _zonix.Feature().get_double("x"), "get"),
    "get_string": (lambda mk: _zonix.Feature().get_string("x"), "get"),
    "get": (lambda mk: _zonix.Feature().get("x"), "get"),
    "set": (lambda mk: _zonix.Feature().set("x", 1), "set"),
    "set_geometry": (lambda mk: _zonix.Feature().set_geometry(None), "set_geometry"),
    "geometry": (lambda mk: _zonix.Feature().geometry(), "geometry"),
    "check": (lambda mk: _zonix.Feature().check(), "geometry"),
    "fields": (lambda mk: _zonix.Feature().fields(), "fields"),
    "copy from bare": (lambda mk: _zonix.Feature().copy_to(mk()), "fields"),
    "copy a field": (lambda mk: mk({"x": 1}).copy_to(_zonix.Feature()), "set"),
    "copy no geometry": (lambda mk: mk().copy_to(_zonix.Feature()), "set_geometry"),
    "copy a geometry": (
        lambda mk: mk(geometry="POINT (1 2)").copy_to(fails_without("set_geometry")()),
        "set_geometry_format",
    ),
}


@pytest.mark.parametrize("call, name", MISSING_METHODS.values(), ids=MISSING_METHODS.keys())
def test_missing_python_method_names_it(make_feature, call, name):
    with pytest.raises(RuntimeError, match=re.escape(f'Tried to call pure virtual function "PyFeature::{name}"')):
        call(make_feature)


def test_bound_classes():
    assert _zonix.Feature.__mro__[1:3] == (_zonix.PyFeatureBase, _zonix.FeatureBase)
    for cls in (_zonix.FeatureBase, _zonix.PyFeatureBase):
        with pytest.raises(TypeError):
            cls()
