/*
 * Lets the engine walk a Python iterable of features one at a time. The first next() obtains the
 * iterator, and each successful call stores the item it yields in current_, which feature() then
 * checks and exposes as a C++ reference. Iteration goes forward only, so count() and the engine
 * use up the same iterator.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "zonix/feature/feature.h"
#include "py_sources.h"
#include "trampoline.h"

namespace py = pybind11;

namespace zonix {

// The reference points into the Python object that current_ keeps alive, so it must not be used
// after a later next() replaces that object.
const Feature& PyFeatureSourceBase::feature() const {
    py::gil_scoped_acquire gil;
    if (!current_) throw std::runtime_error("The feature source has no current feature: next() has not returned true");
    // Checked here rather than left to the cast, whose failure inside a bound call reads as a
    // mismatch of that call's own arguments.
    if (!py::isinstance<Feature>(current_)) {
        const std::string what =
            current_.is_none() ? std::string("None") : "an object of type " + python_type_name(current_);
        throw py::type_error("Input feature " + std::to_string(position_) + " is " + what +
                             ", not a Feature: the feature source's iterator must yield Feature objects");
    }
    return current_.cast<const Feature&>();
}

// At the end current_ is left alone, so feature() still gives the last item.
bool PyFeatureSourceBase::next() {
    py::gil_scoped_acquire gil;
    if (!started_) {
        // Checked before it is stored, so a failed start is retried by the next call.
        py::iterator it(iter());
        iterator_ = std::move(it);
        started_ = true;
    }
    PyObject* item = PyIter_Next(iterator_.ptr());
    // Null means either exhaustion or an exception raised by the iterator; the error indicator
    // tells them apart.
    if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    current_ = py::reinterpret_steal<py::object>(item);
    ++position_;
    return true;
}

// After two of five features have been read this returns 3. Items are not checked to be Feature
// objects.
std::size_t PyFeatureSourceBase::count() {
    std::size_t n = 0;
    while (next()) ++n;
    return n;
}

py::object PyFeatureSource::iter() {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyFeatureSource", "__iter__");
}

py::object PyFeatureSource::srs_wkt() {
    py::gil_scoped_acquire gil;
    std::optional<py::object> wkt = call_python_if_defined(this, "srs_wkt");
    // None stays "no spatial reference" rather than becoming the text None.
    if (!wkt || wkt->is_none()) return py::none();
    // Applies Python's str(), so an object whose text form is WKT works too.
    return py::str(*wkt);
}

void bind_feature_sources(py::module_& m) {
    py::class_<FeatureSource>(m, "FeatureSourceBase", "A sequence of features as the engine reads it.");
    py::class_<PyFeatureSourceBase>(m, "PyFeatureSourceBase", "The engine's view of a feature source in Python.");
    // Both bases are named so that an instance converts to either one.
    py::class_<PyFeatureSource, PyFeatureSourceBase, FeatureSource>(
        m, "FeatureSource", "Base of Python feature sources: subclasses define __iter__ and may define srs_wkt.")
        .def(py::init<>(), "An unstarted source; call it from the subclass's __init__.")
        .def("__iter__", &PyFeatureSourceBase::iter, "To override: an iterator over Feature objects.")
        .def("srs_wkt", &PyFeatureSourceBase::srs_wkt,
             "The spatial reference as WKT, or None (the default when not overridden).")
        .def("feature", &PyFeatureSourceBase::feature, py::return_value_policy::reference,
             "The current feature: the one the engine's last successful next() reached.")
        .def("count", &PyFeatureSourceBase::count, "The number of features left; consumes the source.");
}

}  // namespace zonix
