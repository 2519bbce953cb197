#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace zonix {

// The name of the Python type of `value` ("str", "dict"), for messages that name a bad value.
inline std::string python_type_name(pybind11::handle value) {
    return pybind11::str(pybind11::type::handle_of(value).attr("__name__"));
}

// Registration steps of the module, run by the module entry in this order.
// The GEOS failure type, which every later step may raise.
void bind_geos(pybind11::module_& m);
void bind_features(pybind11::module_& m);
void bind_feature_sources(pybind11::module_& m);
void bind_raster_sources(pybind11::module_& m);
void bind_operations(pybind11::module_& m);
void bind_writer(pybind11::module_& m);
void bind_processors(pybind11::module_& m);
// The coverage of one geometry on a grid.
void bind_coverage(pybind11::module_& m);
// The zonix package's own feature source and writer.
void bind_package(pybind11::module_& m);
// Statistics of every step of a raster with a further dimension, in one sweep.
void bind_step_sweep(pybind11::module_& m);

}  // namespace zonix
