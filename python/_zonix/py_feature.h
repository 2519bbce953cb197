#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "zonix/feature/feature.h"

namespace zonix {

// The geometry a Python feature's geometry() stands for: WKB bytes, or WKT or GeoJSON text,
// parsed on `context`; null for anything else (None included, and text holding a NUL). Bytes or
// text that GEOS cannot parse throw GeosError("Failed to parse geometry.") with GEOS's reason:
// the GeoJSON reader's for text that starts as JSON does, else the WKT reader's. The caller owns
// the result. The caller holds the interpreter lock.
GEOSGeometry* parse_python_geometry(GEOSContextHandle_t context, pybind11::handle value);

// The same for WKT or GeoJSON text, without Python: null for text holding a NUL.
GEOSGeometry* parse_geometry_text(GEOSContextHandle_t context, const std::string& text);

// A field value as a Python feature receives it: int, float, str, or a new one-dimensional NumPy
// array holding a copy of the elements. The caller holds the interpreter lock.
pybind11::object python_field_value(const FieldValue& value);

// A feature whose fields and geometry live in a Python object. The core reads and writes it
// through the Feature interface; every value is converted at the boundary by the six
// Python-facing operations, which PyFeature forwards to the Python subclass.
//
// The Python-facing get() and geometry() share their names with the core's const get() and
// geometry(): a const PyFeatureBase reaches the core ones, a non-const one the Python ones.
//
// All GEOS work uses the feature geometry context. Every operation holds the interpreter lock
// while it touches Python objects.
class PyFeatureBase : public Feature {
public:
    PyFeatureBase();
    ~PyFeatureBase() override;

    using Feature::get;
    using Feature::set;

    // Classifies the Python value: int (bool included) INT, float DOUBLE, str STRING, and
    // float64, int32, int64 or uint64 ndarrays the matching array type. Anything else throws
    // std::runtime_error naming the field; a KeyError from get throws std::out_of_range, as a
    // missing field of a core feature does.
    FieldType field_type(const std::string& name) const override;

    void set(const std::string& name, const FieldArray<std::int64_t>& values) override;
    void set(const std::string& name, const FieldArray<std::int32_t>& values) override;
    void set(const std::string& name, const FieldArray<double>& values) override;
    void set(const std::string& name, std::int64_t value) override;
    void set(const std::string& name, std::int32_t value) override;
    void set(const std::string& name, double value) override;
    void set(const std::string& name, std::string value) override;

    // Each asks Python once and converts with pybind11's casters (cast_error on failure). Array
    // getters accept any array-like, read flattened in row-major order, and return owning arrays.
    std::string get_string(const std::string& name) const override;
    double get_double(const std::string& name) const override;
    FieldArray<double> get_double_array(const std::string& name) const override;
    std::int32_t get_int(const std::string& name) const override;
    std::int64_t get_int64(const std::string& name) const override;
    FieldArray<std::int32_t> get_int_array(const std::string& name) const override;
    FieldArray<std::int64_t> get_int64_array(const std::string& name) const override;

    // Unsigned 64-bit values reach Python as int and uint64 arrays, and are read from them.
    void set(const std::string& name, const FieldArray<std::uint64_t>& values) override;
    void set_uint64(const std::string& name, std::uint64_t value) override;
    std::uint64_t get_uint64(const std::string& name) const override;
    FieldArray<std::uint64_t> get_uint64_array(const std::string& name) const override;

    // The fields named by Python's fields(), then the geometry.
    void copy_to(Feature& dst) const override;

    // Parsed from Python's WKB bytes, WKT or GeoJSON text once and cached; null for None.
    // Anything else throws std::runtime_error "Failed to parse geometry." (a GeosError with
    // GEOS's reason when GEOS could not parse it).
    const GEOSGeometry* geometry() const override;

    // Drops the cache and hands Python the geometry in the form set_geometry_format() names.
    void set_geometry(const GEOSGeometry* g) override;

    // Whether the Python object has a geometry, parsing it as geometry() does.
    bool check() const;

    virtual pybind11::object get(const std::string& name) = 0;
    virtual void set(const std::string& name, pybind11::object value) = 0;
    virtual void set_geometry(pybind11::object value) = 0;
    virtual pybind11::object set_geometry_format() = 0;
    virtual pybind11::object geometry() = 0;
    virtual pybind11::object fields() = 0;

private:
    // The Python-facing operations are not const; reading a field still leaves the feature as
    // it was from the core's point of view.
    PyFeatureBase& python() const { return const_cast<PyFeatureBase&>(*this); }

    void set_value(const std::string& name, pybind11::object value) { set(name, std::move(value)); }

    mutable FeatureGeometry cached_geometry;
};

// The class that Python code subclasses; each operation calls the Python method of its name.
class PyFeature : public PyFeatureBase {
public:
    using PyFeatureBase::get;
    using PyFeatureBase::geometry;
    using PyFeatureBase::set;
    using PyFeatureBase::set_geometry;

    pybind11::object get(const std::string& name) override;
    void set(const std::string& name, pybind11::object value) override;
    void set_geometry(pybind11::object value) override;
    pybind11::object set_geometry_format() override;
    pybind11::object geometry() override;
    pybind11::object fields() override;
};

}  // namespace zonix
