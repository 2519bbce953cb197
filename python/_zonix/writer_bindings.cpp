/*
 * Lets Python subclasses act as output writers: each virtual call on PyWriter takes the
 * interpreter lock and forwards to the Python method of the same name. Only write is required; the
 * other four do nothing when the subclass lacks them. A result feature reaches Python as a
 * WrittenFeature, which is expired as the call ends.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "zonix/feature/feature.h"
#include "zonix/operations/operation.h"
#include "py_writer.h"
#include "trampoline.h"

namespace py = pybind11;

namespace zonix {

namespace {

// pybind11 knows the object as the core's OutputWriter, the class PyWriter aliases.
const OutputWriter* registered(const PyWriter* self) { return self; }

}  // namespace

const Feature& WrittenFeature::target() const {
    if (target_ == nullptr) {
        throw std::runtime_error(
            "This feature was passed to Writer.write and is valid only during that call; copy what you need "
            "(copy_to) before write returns.");
    }
    return *target_;
}

void PyWriter::write(const Feature& f) {
    py::gil_scoped_acquire gil;
    // Not a copy: the processor destroys the feature when write returns, so the stand-in Python
    // may keep is expired first, however the call ends.
    auto owned = std::make_unique<WrittenFeature>(f);
    // Taken before the move below; it stays valid because the Python object in `feature` then owns
    // the same WrittenFeature.
    WrittenFeature& stand_in = *owned;
    const py::object feature = py::cast(std::move(owned));
    // Declared after `feature`, so it is destroyed first: expire() runs while the WrittenFeature
    // still exists and the lock is held, also when the Python method raises.
    struct Expire {
        WrittenFeature& feature;
        ~Expire() { feature.expire(); }
    } expire{stand_in};
    // Whatever Python returns is dropped; a Python exception propagates to the caller.
    call_python(registered(this), "PyWriter", "write", feature);
}

void PyWriter::add_operation(const Operation& op) {
    py::gil_scoped_acquire gil;
    // Finds the caller's existing Operation object rather than copying the operation.
    call_python_if_defined(registered(this), "add_operation", &op);
}

void PyWriter::add_column(const std::string& name) {
    py::gil_scoped_acquire gil;
    call_python_if_defined(registered(this), "add_column", name);
}

void PyWriter::add_geometry() {
    py::gil_scoped_acquire gil;
    call_python_if_defined(registered(this), "add_geometry");
}

void PyWriter::finish() {
    py::gil_scoped_acquire gil;
    call_python_if_defined(registered(this), "finish");
}

void bind_writer(py::module_& m) {
    // Feature must already be registered with pybind11 when this runs, since it is named as the
    // base.
    py::class_<WrittenFeature, Feature>(
        m, "WrittenFeature", "The result feature Writer.write receives, valid only during that call.");

    // A subclass calling super().add_column() lands back in PyWriter, where pybind11 reports no
    // override for the method already running, so the call does nothing instead of recursing.
    py::class_<OutputWriter, PyWriter>(
        m, "Writer", "Base of Python writers: subclasses define write and may define the other four.")
        .def(py::init<>(), "A writer; call it from the subclass's __init__.")
        .def("write", &OutputWriter::write, py::arg("feature"),
             "To override: take one result feature, valid only during the call.")
        .def("add_operation", &OutputWriter::add_operation, py::arg("op"),
             "Announce an operation whose result write() will see (does nothing unless overridden).")
        .def("add_column", &OutputWriter::add_column, py::arg("name"),
             "Announce an input column copied to the results (does nothing unless overridden).")
        .def("add_geometry", &OutputWriter::add_geometry,
             "Announce that results carry the geometry (does nothing unless overridden).")
        .def("finish", &OutputWriter::finish, "Called once after the last write (does nothing unless overridden).");
}

}  // namespace zonix
