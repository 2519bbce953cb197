#include <pybind11/pybind11.h>

#include "bindings.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/feature_source.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/output_writer.h"
#include "zonix/processing/raster_sequential_processor.h"

namespace py = pybind11;

namespace zonix {

void bind_processors(py::module_& m) {
    // The core keeps plain references to the source, the writer and (through its clones) the
    // operations' raster sources. keep_alive ties the Python objects to the processor instead, so
    // a caller who drops them early cannot leave it pointing at freed objects. An added
    // operation keeps its own raster sources alive, so holding it covers them too.
    py::class_<Processor>(m, "Processor")
        .def("add_operation", &Processor::add_operation, py::keep_alive<1, 2>())
        .def("add_col", &Processor::add_col)
        .def("add_geom", &Processor::add_geom)
        .def("process", &Processor::process)
        .def("set_max_cells_in_memory", &Processor::set_max_cells_in_memory, py::arg("n"))
        .def("show_progress", &Processor::show_progress, py::arg("val"));

    py::class_<FeatureSequentialProcessor, Processor>(m, "FeatureSequentialProcessor")
        .def(py::init<FeatureSource&, OutputWriter&>(), py::keep_alive<1, 2>(), py::keep_alive<1, 3>());

    py::class_<RasterSequentialProcessor, Processor>(m, "RasterSequentialProcessor")
        .def(py::init<FeatureSource&, OutputWriter&>(), py::keep_alive<1, 2>(), py::keep_alive<1, 3>());
}

}  // namespace zonix
