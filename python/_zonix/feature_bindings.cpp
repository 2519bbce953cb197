/*
 * Moves feature data between the engine and features whose values live in Python objects. The
 * typed getters and setters of PyFeatureBase convert one value at a time and go through the
 * Python-facing methods, which PyFeature forwards to methods of the Python subclass. Geometry
 * arrives as WKB bytes or as WKT or GeoJSON text, is parsed once and stays in cached_geometry
 * until the engine sets another. Methods that reach Python take the interpreter lock themselves,
 * so engine threads may call them without it; nested acquisition is harmless.
 */
#include "bindings.h"
#include "zonix/geos/contexts.h"
#include "py_feature.h"
#include "trampoline.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace zonix {
namespace {

// Frees buffers that GEOS allocated, such as WKB and GeoJSON output. The context is carried along
// because the reentrant GEOS calls need a handle, so it must outlive the pointer.
template <typename T>
struct GeosFree {
    GEOSContextHandle_t context;
    void operator()(T* p) const { GEOSFree_r(context, p); }
};

struct GeoJSONReaderDeleter {
    GEOSContextHandle_t context;
    void operator()(GEOSGeoJSONReader* r) const { GEOSGeoJSONReader_destroy_r(context, r); }
};

struct GeoJSONWriterDeleter {
    GEOSContextHandle_t context;
    void operator()(GEOSGeoJSONWriter* w) const { GEOSGeoJSONWriter_destroy_r(context, w); }
};

constexpr const char* unparsable = "Failed to parse geometry.";

// The order of tests matters for scalars: True passes the first one and becomes INT. Array element
// types outside the four listed, such as float32, reach the throw, as do None, lists and other
// objects.
FieldType python_field_type(py::handle v) {
    if (py::isinstance<py::int_>(v)) return FieldType::INT;  // bool is an int
    if (py::isinstance<py::float_>(v)) return FieldType::DOUBLE;
    if (py::isinstance<py::str>(v)) return FieldType::STRING;
    if (py::isinstance<py::array>(v)) {
        // Equivalence rather than identity, as NumPy itself compares dtypes.
        if (py::isinstance<py::array_t<double>>(v)) return FieldType::DOUBLE_ARRAY;
        if (py::isinstance<py::array_t<std::int32_t>>(v)) return FieldType::INT_ARRAY;
        if (py::isinstance<py::array_t<std::int64_t>>(v)) return FieldType::INT64_ARRAY;
        if (py::isinstance<py::array_t<std::uint64_t>>(v)) return FieldType::UINT64_ARRAY;
    }
    throw std::invalid_argument("Unhandled Python type.");
}

// Copies whatever NumPy makes of `v` as a contiguous T array, flattened in row-major order.
template <typename T>
FieldArray<T> array_from(const py::object& v) {
    // The forcecast flag lets NumPy convert other element types without a range or precision
    // check: [1.7, 2.2] read as int32 gives [1, 2]. The converted array may be a temporary, which
    // is why the elements are copied before it goes out of scope.
    const auto array = v.cast<py::array_t<T, py::array::c_style | py::array::forcecast>>();
    return FieldArray<T>::copy_of(array.data(), static_cast<std::uint64_t>(array.size()));
}

// A new one-dimensional array with a copy of the elements.
template <typename T>
py::array_t<T> array_of(const FieldArray<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size));
    std::copy_n(values.data, values.size, array.mutable_data());
    return array;
}

}  // namespace

// The cache starts empty, so the first geometry() call asks Python.
PyFeatureBase::PyFeatureBase() : cached_geometry(nullptr, FeatureGeometryDeleter{feature_geometry_context()}) {}

PyFeatureBase::~PyFeatureBase() = default;

// Fetches the value itself to learn its type, so the Python get runs here and again when the field
// is read. The lock is taken before the try block because the handlers examine and release Python
// exceptions.
FieldType PyFeatureBase::field_type(const std::string& name) const {
    py::gil_scoped_acquire gil;
    py::object v;
    try {
        v = python().get(name);
    } catch (py::error_already_set& e) {
        // A KeyError from get is a field the feature lacks, which the core knows as out of range,
        // as it does for its own features; its message is not the caller's concern.
        if (e.matches(PyExc_KeyError)) throw std::out_of_range("No field " + name);
        throw;
    }
    try {
        return python_field_type(v);
    } catch (const std::invalid_argument&) {
        // Replaces the general message of python_field_type with one that names the field.
        throw std::runtime_error("Unhandled type for field " + name + " in PyFeatureBase::field_type");
    }
}

void PyFeatureBase::set(const std::string& name, const FieldArray<std::int64_t>& values) {
    py::gil_scoped_acquire gil;
    set_value(name, array_of(values));
}

void PyFeatureBase::set(const std::string& name, const FieldArray<std::int32_t>& values) {
    py::gil_scoped_acquire gil;
    set_value(name, array_of(values));
}

void PyFeatureBase::set(const std::string& name, const FieldArray<double>& values) {
    py::gil_scoped_acquire gil;
    set_value(name, array_of(values));
}

void PyFeatureBase::set(const std::string& name, std::int64_t value) {
    py::gil_scoped_acquire gil;
    set_value(name, py::int_(value));
}

void PyFeatureBase::set(const std::string& name, std::int32_t value) {
    py::gil_scoped_acquire gil;
    set_value(name, py::int_(value));
}

void PyFeatureBase::set(const std::string& name, double value) {
    py::gil_scoped_acquire gil;
    set_value(name, py::float_(value));
}

void PyFeatureBase::set(const std::string& name, std::string value) {
    py::gil_scoped_acquire gil;
    set_value(name, py::str(value));
}

// Accepts str, which arrives as UTF-8; a number is refused with a cast error rather than turned
// into text.
std::string PyFeatureBase::get_string(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return python().get(name).cast<std::string>();
}

// An int is accepted too, so a field holding 7 reads as 7.0; text such as "1.5" is refused.
double PyFeatureBase::get_double(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return python().get(name).cast<double>();
}

FieldArray<double> PyFeatureBase::get_double_array(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return array_from<double>(python().get(name));
}

// The cast checks the range and refuses floats instead of truncating: 3000000000 fails here but
// passes get_int64.
std::int32_t PyFeatureBase::get_int(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return python().get(name).cast<std::int32_t>();
}

std::int64_t PyFeatureBase::get_int64(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return python().get(name).cast<std::int64_t>();
}

FieldArray<std::int32_t> PyFeatureBase::get_int_array(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return array_from<std::int32_t>(python().get(name));
}

FieldArray<std::int64_t> PyFeatureBase::get_int64_array(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return array_from<std::int64_t>(python().get(name));
}

void PyFeatureBase::set(const std::string& name, const FieldArray<std::uint64_t>& values) {
    py::gil_scoped_acquire gil;
    set_value(name, array_of(values));
}

// Python ints have no upper limit, so values above the int64 maximum stay positive.
void PyFeatureBase::set_uint64(const std::string& name, std::uint64_t value) {
    py::gil_scoped_acquire gil;
    set_value(name, py::int_(value));
}

// A negative int is refused by the cast rather than wrapped to a large value.
std::uint64_t PyFeatureBase::get_uint64(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return python().get(name).cast<std::uint64_t>();
}

FieldArray<std::uint64_t> PyFeatureBase::get_uint64_array(const std::string& name) const {
    py::gil_scoped_acquire gil;
    return array_from<std::uint64_t>(python().get(name));
}

// The destination pulls each field from this feature by name, and the geometry follows last. A
// null geometry is passed on as null. If a field raises, the fields already copied stay in dst.
void PyFeatureBase::copy_to(Feature& dst) const {
    py::gil_scoped_acquire gil;
    // The conversion raises TypeError "... is not an instance of 'iterable'" for non-iterables.
    const py::iterable names = python().fields();
    for (py::handle item : names) {
        dst.set(item.cast<std::string>(), *this);
    }
    dst.set_geometry(geometry());
}

// Has three outcomes: a new geometry that the caller must own, null for a value that is neither
// bytes nor str (None included), or an exception for input that does not parse. Callers give null
// its meaning: geometry() tells None from a wrong type, while the coverage binding raises
// TypeError.
GEOSGeometry* parse_python_geometry(GEOSContextHandle_t context, py::handle value) {
    if (py::isinstance<py::bytes>(value)) {
        char* buffer = nullptr;
        py::ssize_t length = 0;
        // The length is taken explicitly because WKB contains zero bytes. The buffer belongs to
        // the bytes object, so it is read while the caller still holds that object.
        if (PyBytes_AsStringAndSize(value.ptr(), &buffer, &length) != 0) throw py::error_already_set();
        GEOSGeometry* parsed = GEOSGeomFromWKB_buf_r(context, reinterpret_cast<const unsigned char*>(buffer),
                                                     static_cast<std::size_t>(length));
        return geos_ptr(context, parsed, unparsable);
    }
    if (!py::isinstance<py::str>(value)) return nullptr;
    return parse_geometry_text(context, value.cast<std::string>());
}

// Tries WKT first and GeoJSON second. Returns a geometry the caller owns, null for text with a NUL
// inside, and throws GeosError when both readers fail.
GEOSGeometry* parse_geometry_text(GEOSContextHandle_t context, const std::string& text) {
    // The readers stop at a NUL; a text with one inside would parse as its prefix.
    if (text.find('\0') != std::string::npos) return nullptr;
    if (GEOSGeometry* parsed = GEOSGeomFromWKT_r(context, text.c_str())) return parsed;
    // Expected for GeoJSON, so read now rather than left for a later failure.
    const std::string wkt_reason = take_geos_message(context);
    const std::unique_ptr<GEOSGeoJSONReader, GeoJSONReaderDeleter> reader(
        geos_ptr(context, GEOSGeoJSONReader_create_r(context), unparsable), GeoJSONReaderDeleter{context});
    if (GEOSGeometry* parsed = GEOSGeoJSONReader_readGeometry_r(context, reader.get(), text.c_str())) return parsed;
    const std::string json_reason = take_geos_message(context);
    // Both readers have failed, so the first character that is not white space decides whose
    // reason to report: text starting with a brace or bracket gets the GeoJSON reason, while
    // "POINT(1" gets the WKT one. Empty or blank text finds no such character and also gets the
    // WKT reason.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    const bool json = first != std::string::npos && (text[first] == '{' || text[first] == '[');
    throw GeosError(unparsable, json ? json_reason : wkt_reason);
}

// Creates Python objects without taking the interpreter lock, so the caller must hold it. The
// branch is chosen at compile time; an alternative that is neither text nor a number must be a
// FieldArray for array_of to accept it.
py::object python_field_value(const FieldValue& value) {
    return std::visit(
        [](const auto& v) -> py::object {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return py::str(v);
            } else if constexpr (std::is_same_v<V, double>) {
                return py::float_(v);
            } else if constexpr (std::is_integral_v<V>) {
                return py::int_(v);
            } else {
                return array_of(v);
            }
        },
        value);
}

// The returned pointer belongs to the cache and is valid until the engine sets another geometry or
// the feature is destroyed. A cached geometry is returned without the lock or a call to Python.
// None gives null and is not cached, so Python is asked again next time.
const GEOSGeometry* PyFeatureBase::geometry() const {
    if (cached_geometry) return cached_geometry.get();

    py::gil_scoped_acquire gil;
    const py::object v = python().geometry();
    if (GEOSGeometry* parsed = parse_python_geometry(feature_geometry_context(), v)) {
        cached_geometry.reset(parsed);
        return parsed;
    }
    // Parsing returned null, which covers None as well as wrong types and text with a NUL; None
    // alone is a legitimate absence.
    if (v.is_none()) return nullptr;
    throw std::runtime_error(unparsable);
}

// Serialises the geometry in the form the Python subclass asks for and hands it over as bytes or
// str; `g` stays the caller's. The cache is not refilled here, so the next geometry() call parses
// what Python then returns.
void PyFeatureBase::set_geometry(const GEOSGeometry* g) {
    py::gil_scoped_acquire gil;
    // Cleared now but released on return: `g` may be this very geometry (a copy into itself).
    const FeatureGeometry previous = std::move(cached_geometry);

    if (g == nullptr) {
        set_geometry(py::none());
        return;
    }
    const GEOSContextHandle_t context = feature_geometry_context();
    // Writing knows two forms, "wkb" and "geojson", although reading also accepts WKT. Any other
    // answer throws after the cache has been emptied.
    const auto format = set_geometry_format().cast<std::string>();
    if (format == "wkb") {
        std::size_t length = 0;
        const std::unique_ptr<unsigned char, GeosFree<unsigned char>> buffer(
            geos_ptr(context, GEOSGeomToWKB_buf_r(context, g, &length), "Failed to write geometry as WKB."),
            GeosFree<unsigned char>{context});
        // Copies the bytes by length, since WKB may hold zeros; the GEOS buffer is freed when the
        // block ends.
        py::bytes wkb(reinterpret_cast<const char*>(buffer.get()), static_cast<py::ssize_t>(length));
        set_geometry(std::move(wkb));
    } else if (format == "geojson") {
        constexpr const char* unwritable = "Failed to write geometry as GeoJSON.";
        const std::unique_ptr<GEOSGeoJSONWriter, GeoJSONWriterDeleter> writer(
            geos_ptr(context, GEOSGeoJSONWriter_create_r(context), unwritable), GeoJSONWriterDeleter{context});
        const std::unique_ptr<char, GeosFree<char>> text(
            geos_ptr(context, GEOSGeoJSONWriter_writeGeometry_r(context, writer.get(), g, 0), unwritable),
            GeosFree<char>{context});
        set_geometry(py::str(text.get()));
    } else {
        throw std::runtime_error("Unhandled format in set_geometry: " + format);
    }
}

// Parses and caches the geometry as a side effect. Malformed input raises instead of giving false.
bool PyFeatureBase::check() const { return geometry() != nullptr; }

py::object PyFeature::get(const std::string& name) {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyFeature", "get", name);
}

void PyFeature::set(const std::string& name, py::object value) {
    py::gil_scoped_acquire gil;
    call_python(this, "PyFeature", "set", name, std::move(value));
}

void PyFeature::set_geometry(py::object value) {
    py::gil_scoped_acquire gil;
    call_python(this, "PyFeature", "set_geometry", std::move(value));
}

py::object PyFeature::set_geometry_format() {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyFeature", "set_geometry_format");
}

py::object PyFeature::geometry() {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyFeature", "geometry");
}

py::object PyFeature::fields() {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyFeature", "fields");
}

// Registers base classes before the classes derived from them, which pybind11 requires when a
// class_ names its bases.
void bind_features(py::module_& m) {
    py::class_<Feature>(m, "FeatureBase", "A feature as the engine sees it: named fields and a geometry.")
        .def("copy_to", &Feature::copy_to, py::arg("dst"), "Copy every field and the geometry into dst.");

    // Has no constructor for Python, so instances come from Feature subclasses.
    py::class_<PyFeatureBase, Feature>(m, "PyFeatureBase", "The engine's view of a feature whose data lives in Python.")
        .def("get_double", &PyFeatureBase::get_double, py::arg("name"), "Field `name` as the engine reads a float.")
        .def("get_string", &PyFeatureBase::get_string, py::arg("name"), "Field `name` as the engine reads a str.")
        .def("check", &PyFeatureBase::check, "Whether geometry() gives a geometry (None gives False).");

    using Get = py::object (PyFeature::*)(const std::string&);
    using Set = void (PyFeature::*)(const std::string&, py::object);
    using SetGeometry = void (PyFeature::*)(py::object);
    using Geometry = py::object (PyFeature::*)();
    // The casts select the overloads that take or return Python objects, since names such as
    // set_geometry also have an engine-side overload. A subclass must run the base __init__, or
    // pybind11 refuses the instance.
    py::class_<PyFeature, PyFeatureBase, Feature>(
        m, "Feature",
        "Base of Python features: subclasses define get, set, fields, geometry, set_geometry and set_geometry_format.")
        .def(py::init<>(), "An empty feature; call it from the subclass's __init__.")
        .def("geometry", static_cast<Geometry>(&PyFeature::geometry),
             "To override: the geometry as WKB bytes, WKT or GeoJSON text, or None.")
        .def("set_geometry", static_cast<SetGeometry>(&PyFeature::set_geometry), py::arg("value"),
             "To override: store a geometry, given in the set_geometry_format() form or None.")
        .def("get", static_cast<Get>(&PyFeature::get), py::arg("name"),
             "To override: the value of field `name` (int, float, str or a NumPy array).")
        .def("set", static_cast<Set>(&PyFeature::set), py::arg("name"), py::arg("value"),
             "To override: store `value` as field `name`.")
        .def("fields", &PyFeature::fields, "To override: the names of the fields, an iterable of str.");
}

}  // namespace zonix
