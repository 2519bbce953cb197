#include <exception>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "zonix/geos/contexts.h"

namespace py = pybind11;

namespace zonix {
namespace {

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> geos_error_type;

// GEOS's messages may quote the input and are kept cut to a fixed length, possibly inside a
// character: undecodable bytes become replacement characters rather than a second error.
py::str text_of(const std::string& s) {
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void bind_geos(py::module_& m) {
    // A subclass of RuntimeError, the kind a GEOS failure reached Python as before, so that callers
    // catching RuntimeError or matching the message see what they saw.
    geos_error_type.call_once_and_store_result([&m] {
        py::object type = py::exception<GeosError>(m, "GeosError", PyExc_RuntimeError);
        type.attr("__doc__") = "GEOS failed; .geos_message is GEOS's own message (\"\" when it gave none).";
        return type;
    });
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const GeosError& e) {
            const py::object& type = geos_error_type.get_stored();
            py::object error = type(text_of(e.what()));
            error.attr("geos_message") = text_of(e.geos_message());
            PyErr_SetObject(type.ptr(), error.ptr());
        }
    });
}

}  // namespace zonix
