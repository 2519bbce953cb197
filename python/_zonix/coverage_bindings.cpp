#include <array>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"
#include "zonix/processing/processor.h"
#include "zonix/raster/raster_source.h"

#include "bindings.h"
#include "py_feature.h"

namespace py = pybind11;

namespace zonix {
namespace {

// (cells, (row0, col0)): the coverage of `geometry` on the grid of `extent` and `res` as a new
// float32 array, and the row and column of its first cell in that grid.
py::tuple coverage_of(py::handle geometry, const std::array<double, 4>& extent, const std::array<double, 2>& res) {
    const Grid<bounded_extent> grid = raster_grid(Box{extent[0], extent[1], extent[2], extent[3]}, res[0], res[1], "");
    const GeosContext context;
    const GeomHolder g = hold(context, parse_python_geometry(context, geometry));
    if (!g) {
        throw py::type_error("coverage_raster: geometry must be WKB bytes or WKT or GeoJSON text, not " +
                             python_type_name(geometry));
    }
    std::optional<Raster<float>> made;
    {
        const py::gil_scoped_release released;
        // The processors' own refusals, so that a geometry fails here as it would in a run.
        Processor::check_coverable(context, g.get(), 1);
        // The whole grid as the frame: a line on a cell edge counts where a run counts it.
        made.emplace(coverage_raster(grid, context, g.get(), grid));
    }
    const Raster<float>& coverage = *made;
    const std::size_t rows = coverage.rows();
    const std::size_t cols = coverage.cols();
    const bool cells = rows > 0 && cols > 0;
    py::array_t<float> values(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    if (cells) {
        float* out = values.mutable_data();
        const float* in = coverage.contiguous_cells();
        const std::size_t pitch = coverage.contiguous_pitch();
        for (std::size_t i = 0; i < rows; ++i) std::copy(in + i * pitch, in + i * pitch + cols, out + i * cols);
    }
    const std::size_t row0 = cells ? grid.row_offset(coverage.grid()) : 0;
    const std::size_t col0 = cells ? grid.col_offset(coverage.grid()) : 0;
    return py::make_tuple(values, py::make_tuple(row0, col0));
}

}  // namespace

void bind_coverage(py::module_& m) {
    m.def("coverage_raster", &coverage_of, py::arg("geometry"), py::arg("extent"), py::arg("res"),
          "(cells, (row0, col0)) of a polygonal or linear geometry (WKB bytes, WKT or GeoJSON text) on the grid of "
          "extent (xmin, ymin, xmax, ymax) and res (dx, dy): a float32 array of the covered fraction (lines: the "
          "length inside) of every cell of the grid under the geometry's extent, and the grid row and column of its "
          "first cell; (0, 0) cells at (0, 0) when it covers none. Raises ValueError for an empty geometry, points, "
          "or a geometry the engine cannot cover.");
}

}  // namespace zonix
