/*
 * Feeds features from a Python class into C++: next() pulls an item from the iterator that the
 * subclass's __iter__ returns, and feature() hands out that item. The iterator is made on the
 * first successful start and then kept, so a source runs through once.
 */
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "zonix/feature/feature.h"
#include "py_sources.h"

namespace py = pybind11;

namespace zonix {

// The reference points into the Python object held by current_, so rely on it only until next()
// returns true again and replaces that object.
const Feature& PyFeatureSourceBase::feature() const {
    py::gil_scoped_acquire gil;
    if (!current_) throw std::runtime_error("The feature source has no current feature: next() has not returned true");
    return current_.cast<const Feature&>();
}

bool PyFeatureSourceBase::next() {
    py::gil_scoped_acquire gil;
    if (!started_) {
        // Checked before it is stored, so a failed start is retried by the next call.
        py::iterator it(iter());
        iterator_ = std::move(it);
        started_ = true;
    }
    // Null means either the end or an error, and only PyErr_Occurred tells them apart.
    PyObject* item = PyIter_Next(iterator_.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // PyIter_Next gives a new reference, so it is stolen; borrowing would leak one per feature.
    current_ = py::reinterpret_steal<py::object>(item);
    return true;
}

// Consumes the iterator: after two calls to next() on five features it returns 3, and next() then
// finds nothing more.
std::size_t PyFeatureSourceBase::count() {
    std::size_t n = 0;
    while (next()) ++n;
    return n;
}

py::object PyFeatureSource::iter() {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const PyFeatureSource*>(this), "__iter__");
    if (!override) py::pybind11_fail("Tried to call pure virtual function \"PyFeatureSource::__iter__\"");
    return override();
}

py::object PyFeatureSource::srs_wkt() {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const PyFeatureSource*>(this), "srs_wkt");
    if (!override) return py::none();
    py::object wkt = override();
    // None stays "no spatial reference" rather than becoming the text None.
    if (wkt.is_none()) return wkt;
    return py::str(wkt);
}

void bind_feature_sources(py::module_& m) {
    py::class_<FeatureSource>(m, "FeatureSourceBase");
    py::class_<PyFeatureSourceBase>(m, "PyFeatureSourceBase");
    py::class_<PyFeatureSource, PyFeatureSourceBase, FeatureSource>(m, "FeatureSource")
        .def(py::init<>())
        .def("__iter__", &PyFeatureSourceBase::iter)
        .def("srs_wkt", &PyFeatureSourceBase::srs_wkt)
        .def("feature", &PyFeatureSourceBase::feature, py::return_value_policy::reference)
        .def("count", &PyFeatureSourceBase::count);
}

}  // namespace zonix
