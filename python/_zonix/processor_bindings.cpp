#include <array>
#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "zonix/geometry/grid.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/feature_source.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/output_writer.h"
#include "zonix/processing/processor.h"
#include "zonix/processing/raster_sequential_processor.h"

namespace py = pybind11;

namespace zonix {
namespace {

// The blocks the processors split a grid into, with the grid they split.
struct GridBlocks {
    Grid<bounded_extent> grid;
    BlockLayout layout;
};

py::tuple extent_of(const Box& b) { return py::make_tuple(b.xmin, b.ymin, b.xmax, b.ymax); }

// More threads than this are refused as a mistake rather than attempted.
constexpr unsigned long long max_threads = 4096;

}  // namespace

void bind_processors(py::module_& m) {
    m.attr("DEFAULT_MAX_CELLS") = py::int_(Processor::default_max_cells_in_memory);
    py::class_<GridBlocks>(m, "BlockLayout", "The blocks the processors read a grid in, at most max_cells cells each.")
        .def(py::init([](const std::array<double, 4>& extent, const std::array<double, 2>& res, std::size_t max_cells) {
                 const Grid<bounded_extent> grid(Box{extent[0], extent[1], extent[2], extent[3]}, res[0], res[1]);
                 return GridBlocks{grid, BlockLayout(grid, max_cells)};
             }),
             py::arg("extent"), py::arg("res"), py::arg("max_cells"),
             "The layout of the grid of extent (xmin, ymin, xmax, ymax) and res (dx, dy).")
        .def_property_readonly(
            "shape", [](const GridBlocks& b) { return py::make_tuple(b.grid.rows(), b.grid.cols()); },
            "(rows, cols) of the grid's cells.")
        .def_property_readonly(
            "blocks", [](const GridBlocks& b) { return py::make_tuple(b.layout.block_rows(), b.layout.block_cols()); },
            "(rows, cols) of blocks.")
        .def_property_readonly(
            "block_shape",
            [](const GridBlocks& b) {
                const Grid<bounded_extent> first = b.layout.block(0, 0);
                return py::make_tuple(first.rows(), first.cols());
            },
            "(rows, cols) of the cells of a whole block (the first); the last row and column of blocks may be smaller.")
        .def(
            "block_extent",
            [](const GridBlocks& b, std::size_t i, std::size_t j) {
                if (i >= b.layout.block_rows() || j >= b.layout.block_cols()) {
                    throw py::index_error("block (" + std::to_string(i) + ", " + std::to_string(j) + ") of " +
                                          std::to_string(b.layout.block_rows()) + " x " +
                                          std::to_string(b.layout.block_cols()) + " blocks");
                }
                return extent_of(b.layout.block_box(i, j));
            },
            py::arg("i"), py::arg("j"), "(xmin, ymin, xmax, ymax) of block (i, j), rows from the top.");

    // A missing include column is a missing key, as Python code looking up a field expects.
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const MissingFieldError& e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        }
    });

    // The core keeps plain references to the source, the writer and (through its clones) the
    // operations' raster sources. keep_alive ties the Python objects to the processor instead, so
    // a caller who drops them early cannot leave it pointing at freed objects. An added
    // operation keeps its own raster sources alive, so holding it covers them too.
    py::class_<Processor>(m, "Processor", "Runs operations over every feature of a source into a writer.")
        .def("add_operation", &Processor::add_operation, py::arg("op"), py::keep_alive<1, 2>(),
             "Run (a copy of) op over every feature; the writer is told with this very object.")
        .def("add_col", &Processor::add_col, py::arg("name"),
             "Copy the input field `name` into every result, in the order added.")
        .def("add_geom", &Processor::add_geom, "Copy every input geometry into its result.")
        // Without the interpreter lock: every call into Python takes it for itself, so other Python
        // threads run meanwhile and the threads of the processor compute in parallel.
        .def("process", &Processor::process, py::call_guard<py::gil_scoped_release>(),
             "Read the whole source and write one result per feature, in input order; a feature without geometry "
             "(None) covers no cell and gets the results of one that misses the rasters (count 0, mean NaN, ...).")
        .def(
            "set_threads",
            [](Processor& processor, const py::int_& n) {
                const unsigned long long threads = PyLong_AsUnsignedLongLong(n.ptr());
                if (PyErr_Occurred() || threads == 0 || threads > max_threads) {
                    PyErr_Clear();
                    throw py::value_error("threads must be at least 1 and at most " + std::to_string(max_threads) +
                                          ", got " + std::string(py::str(static_cast<py::handle>(n))));
                }
                processor.set_threads(static_cast<std::size_t>(threads));
            },
            py::arg("n"),
            "Compute on n threads (1: all on the calling thread); the results are the same for every n.")
        .def_property_readonly("threads", &Processor::threads, "The number of threads process() computes on.")
        .def_property_readonly(
            "failed_position",
            [](const Processor& processor) -> py::object {
                if (processor.failed_position() == 0) return py::none();
                return py::int_(processor.failed_position());
            },
            "The position (from 1) of the input feature whose step stopped the last process(), or None.")
        .def(
            "set_max_cells_in_memory",
            [](Processor& processor, const py::int_& n) {
                // Any int reaches here, so that one out of range is named rather than refused as a
                // mismatch of the arguments; 0 is the core's to refuse.
                const unsigned long long cells = PyLong_AsUnsignedLongLong(n.ptr());
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    throw py::value_error("max_cells_in_memory must be at least 1 and at most " +
                                          std::to_string(std::numeric_limits<std::size_t>::max()) + ", got " +
                                          std::string(py::str(static_cast<py::handle>(n))));
                }
                processor.set_max_cells_in_memory(static_cast<std::size_t>(cells));
            },
            py::arg("n"), "Largest block of the working grid read at once, in cells (at least 1).")
        .def("show_progress", &Processor::show_progress, py::arg("val"), "Print progress text on standard output.")
        .def("set_min_coverage", &Processor::set_min_coverage, py::arg("floor"),
             "Leave out the cells a polygon covers by less than `floor` (0 to 1; 0 keeps all); lines keep all.")
        .def("on_block_rows", &Processor::on_block_rows, py::arg("report"),
             "Call report(done, total) as the block rows of the raster-sequential walk are passed (None: stop).");

    py::class_<FeatureSequentialProcessor, Processor>(m, "FeatureSequentialProcessor",
                                                      "Processes feature by feature, reading each one's rasters.")
        .def(py::init<FeatureSource&, OutputWriter&>(), py::arg("source"), py::arg("writer"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), "A processor over `source` writing into `writer`.");

    py::class_<RasterSequentialProcessor, Processor>(m, "RasterSequentialProcessor",
                                                     "Processes raster block by block, holding every feature.")
        .def(py::init<FeatureSource&, OutputWriter&>(), py::arg("source"), py::arg("writer"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), "A processor over `source` writing into `writer`.");
}

}  // namespace zonix
