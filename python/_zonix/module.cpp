#include "bindings.h"
#include "zonix/version/version.h"

#include <pybind11/pybind11.h>

// pybind11's entry checks the interpreter version, creates the module with PyModule_Create2 and
// turns a failing body into ImportError.
PYBIND11_MODULE(_zonix, m) {
    m.attr("__version__") = pybind11::str(zonix::python_version_text(ZONIX_BUILD_VERSION));
    zonix::bind_geos(m);
    zonix::bind_features(m);
    zonix::bind_feature_sources(m);
    zonix::bind_raster_sources(m);
    zonix::bind_operations(m);
    zonix::bind_writer(m);
    zonix::bind_processors(m);
    zonix::bind_coverage(m);
    zonix::bind_package(m);
    zonix::bind_step_sweep(m);
}
