#include <string>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "zonix/feature/feature.h"
#include "zonix/operations/operation.h"
#include "py_writer.h"

namespace py = pybind11;

namespace zonix {

namespace {

// The Python override of `name`, or null when the class only has the binding's own method.
py::function override_of(const PyWriter* self, const char* name) {
    return py::get_override(static_cast<const OutputWriter*>(self), name);
}

}  // namespace

void PyWriter::write(const Feature& f) {
    py::gil_scoped_acquire gil;
    const py::function override = override_of(this, "write");
    if (!override) py::pybind11_fail("Tried to call pure virtual function \"PyWriter::write\"");
    // Not a copy: the processor destroys the feature when write returns.
    override(py::cast(&f, py::return_value_policy::reference));
}

void PyWriter::add_operation(const Operation& op) {
    py::gil_scoped_acquire gil;
    const py::function override = override_of(this, "add_operation");
    // Finds the caller's existing Operation object rather than copying the operation.
    if (override) override(py::cast(&op, py::return_value_policy::reference));
}

void PyWriter::add_column(const std::string& name) {
    py::gil_scoped_acquire gil;
    const py::function override = override_of(this, "add_column");
    if (override) override(name);
}

void PyWriter::add_geometry() {
    py::gil_scoped_acquire gil;
    const py::function override = override_of(this, "add_geometry");
    if (override) override();
}

void PyWriter::finish() {
    py::gil_scoped_acquire gil;
    const py::function override = override_of(this, "finish");
    if (override) override();
}

void bind_writer(py::module_& m) {
    py::class_<OutputWriter, PyWriter>(m, "Writer")
        .def(py::init<>())
        .def("write", &OutputWriter::write)
        .def("add_operation", &OutputWriter::add_operation)
        .def("add_column", &OutputWriter::add_column)
        .def("add_geometry", &OutputWriter::add_geometry)
        .def("finish", &OutputWriter::finish);
}

}  // namespace zonix
