/*
 * Lets a Python object serve as a raster: the engine's calls on a raster source become calls of
 * Python methods, and the arrays that come back are wrapped as typed rasters. A read obtains the
 * grid, crops it to the requested box, asks Python for that window and its nodata value, and picks
 * the cell type from the array's dtype. The grid is built from extent() and res() on first need,
 * then cached. Each forwarding method takes the GIL itself, so its caller need not hold it. The
 * binding function at the end registers these classes with Python, bases first.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "numpy_raster.h"
#include "py_sources.h"
#include "trampoline.h"

namespace py = pybind11;

namespace zonix {

namespace {

// T must be one of RasterVariant's alternatives, because the pointer is constructed in place as
// exactly that one.
template <typename T>
RasterVariant wrap(py::handle array, py::handle nodata, const Grid<bounded_extent>& grid, const char* what,
                   const std::string& raster) {
    return RasterVariant(std::in_place_type<std::unique_ptr<AbstractRaster<T>>>,
                         make_numpy_raster<T>(array, nodata, grid, what, raster));
}

// Item i of a raster's extent or resolution as a double. Anything that is not a real number
// raises TypeError naming the raster, the item and the value.
double grid_number(const RasterSource& source, py::handle item, const char* what, std::size_t i) {
    // Python ints and objects with __float__ convert too. The value -1.0 is both a legal result
    // and the error signal, so only a pending Python error tells them apart: an extent starting at
    // -1 passes.
    const double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        // Only TypeError is reworded. Other exceptions, such as OverflowError for an int too large
        // for a double, reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        // The pending error has to be cleared before repr() below runs more Python code.
        PyErr_Clear();
        throw py::type_error(raster_label(source.name()) + ": " + what + "[" + std::to_string(i) +
                             "] must be a number, not " + python_type_name(item) + " " + std::string(py::repr(item)));
    }
    return v;
}

// Window coordinates travel to Python as 32-bit ints.
int window_int(std::size_t v) {
    // Checked before the cast, which could otherwise turn 2147483648 into a negative count.
    // pybind11 reports std::range_error to Python as ValueError.
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::range_error("Raster window of " + std::to_string(v) + " cells along one side is too large to read.");
    }
    return static_cast<int>(v);
}

}  // namespace

const Grid<bounded_extent>& PyRasterSourceBase::grid() const {
    // The cached path runs no Python, so it returns without taking the GIL.
    if (cached_grid_) return *cached_grid_;
    py::gil_scoped_acquire gil;
    const py::tuple ext = extent();
    if (py::len(ext) != 4) throw std::runtime_error("Expected 4 elements in extent");
    // py::sequence checks the type instead of converting, so a list or tuple is accepted while a
    // generator raises TypeError.
    const py::sequence res_seq(res());
    if (py::len(res_seq) != 2) throw std::runtime_error("Expected 2 elements in resolution");
    double e[4];
    for (std::size_t i = 0; i < 4; ++i) e[i] = grid_number(*this, ext[i], "extent", i);
    const double dx = grid_number(*this, res_seq[0], "res", 0);
    const double dy = grid_number(*this, res_seq[1], "res", 1);
    // Assigned last: if any step above throws, the cache stays empty and the next call asks Python
    // again.
    cached_grid_ = std::make_unique<Grid<bounded_extent>>(raster_grid(Box{e[0], e[1], e[2], e[3]}, dx, dy, name()));
    return *cached_grid_;
}

RasterVariant PyRasterSourceBase::read_box(const Box& box) {
    const Grid<bounded_extent>& g = grid();
    const Grid<bounded_extent> c = g.crop(box);
    // Offsets count columns from the left and rows from the top. With extent (0, 0, 10, 10) and 1
    // by 1 cells, a crop covering x 2 to 5 and y 6 to 9 gives x0 = 2, y0 = 1, nx = 3, ny = 3.
    const int x0 = window_int(g.col_offset(c));
    const int y0 = window_int(g.row_offset(c));
    const int nx = window_int(c.cols());
    const int ny = window_int(c.rows());

    // Declared before the Python objects below, so they are released while the GIL is still held.
    // The overrides acquire it again, which nests without harm.
    py::gil_scoped_acquire gil;
    const py::array result = read_window(x0, y0, nx, ny);
    const py::object nodata = nodata_value();
    const std::string what = "the array returned by read_window(" + std::to_string(x0) + ", " + std::to_string(y0) +
                             ", " + std::to_string(nx) + ", " + std::to_string(ny) + ")";

    // Equivalence, not identity, of dtypes: a byte-swapped array falls through to double.
    const std::string label = raster_label(name());
    RasterVariant raster;
    const bool typed = with_numpy_value_type(result, [&](auto tag) {
        raster = wrap<typename decltype(tag)::type>(result, nodata, c, what.c_str(), label);
    });
    // Both paths pass the cropped grid `c`, not the full one, since the array holds only the
    // window's cells.
    if (!typed) raster = wrap<double>(result, nodata, c, what.c_str(), label);
    return raster;
}

py::array PyRasterSource::read_window(int x0, int y0, int nx, int ny) const {
    py::gil_scoped_acquire gil;
    const py::object result = call_python(this, "PyRasterSource", "read_window", x0, y0, nx, ny);
    // Arrays and their subclasses (masked arrays) pass unchanged; anything else as numpy.asarray.
    py::array array(result);
    // Only numbers can be cells: NumPy would make an object or text array of anything else,
    // which no cell type can be read from.
    const char kind = array.dtype().kind();
    // Kinds are bool, signed, unsigned and floating. Complex ('c'), datetime ('M'), text ('U') and
    // object ('O') arrays are refused; None ends up here as an object array.
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        const std::string dtype = py::str(array.dtype());
        // Describes `result`, what Python actually returned, because `array` is an ndarray by now
        // even when the method gave a list.
        const std::string given =
            result.is_none()                    ? std::string("None")
            : py::isinstance<py::array>(result) ? "an array of dtype " + dtype
                                                : "an object of type " + python_type_name(result) +
                                                      " that NumPy reads as dtype " + dtype;
        throw py::type_error(raster_label(name()) + ": read_window(" + std::to_string(x0) + ", " + std::to_string(y0) +
                             ", " + std::to_string(nx) + ", " + std::to_string(ny) + ") returned " + given +
                             "; cells must be bool, integer or floating-point numbers");
    }
    return array;
}

py::tuple PyRasterSource::extent() const {
    py::gil_scoped_acquire gil;
    // py::tuple converts, so extent() may return a list or another iterable; grid() checks the
    // length.
    return py::tuple(call_python(this, "PyRasterSource", "extent"));
}

py::object PyRasterSource::res() const {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyRasterSource", "res");
}

py::object PyRasterSource::nodata_value() const {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyRasterSource", "nodata_value");
}

py::object PyRasterSource::srs_wkt() const {
    py::gil_scoped_acquire gil;
    std::optional<py::object> wkt = call_python_if_defined(this, "srs_wkt");
    // None stays "no spatial reference" rather than becoming the text None.
    if (!wkt || wkt->is_none()) return py::none();
    return py::str(*wkt);
}

void bind_raster_sources(py::module_& m) {
    // The NumPy dtype names of the cell types the engine reads as they are, in its own order.
    py::list value_types;
    for_each_type<ValueTypes>(
        [&](auto tag) { value_types.append(py::dtype::of<typename decltype(tag)::type>().attr("name")); });
    m.attr("value_types") = py::tuple(value_types);

    // The std::array parameters accept only sequences of exactly 4 and 2 numbers; pybind11 raises
    // TypeError for other lengths before the lambda runs.
    m.def(
        "grids_compatible",
        [](const std::array<double, 4>& extent_a, const std::array<double, 2>& res_a,
           const std::array<double, 4>& extent_b, const std::array<double, 2>& res_b) {
            const auto grid = [](const std::array<double, 4>& e, const std::array<double, 2>& r) {
                return Grid<bounded_extent>(Box{e[0], e[1], e[2], e[3]}, r[0], r[1]);
            };
            return grids_compatible(grid(extent_a, res_a), grid(extent_b, res_b), grid_tolerance);
        },
        py::arg("extent_a"), py::arg("res_a"), py::arg("extent_b"), py::arg("res_b"),
        "Whether the engine merges the two grids (extent (xmin, ymin, xmax, ymax), res (dx, dy)).");

    py::class_<RasterSource>(m, "RasterSourceBase", "A raster as the engine reads it, by windows of its grid.")
        .def("name", &RasterSource::name, "The name descriptors use for this raster.")
        .def("set_name", &RasterSource::set_name, py::arg("name"), "Set the name descriptors use for this raster.");
    py::class_<PyRasterSourceBase>(m, "PyRasterSourceBase", "The engine's view of a raster source in Python.");
    // PyRasterSourceBase is registered without a base, so RasterSource is listed here as well;
    // that gives Python rasters name() and set_name() and lets them be passed where a RasterSource
    // is expected.
    py::class_<PyRasterSource, PyRasterSourceBase, RasterSource>(
        m, "RasterSource", "Base of Python rasters: subclasses define extent, res, nodata_value and read_window.")
        .def(py::init<>(), "A raster without a name; call it from the subclass's __init__.")
        .def("extent", &PyRasterSourceBase::extent, "To override: (xmin, ymin, xmax, ymax) of the grid.")
        .def("res", &PyRasterSourceBase::res, "To override: (dx, dy), the cell width and height.")
        .def("srs_wkt", &PyRasterSourceBase::srs_wkt,
             "The spatial reference as WKT, or None (the default when not overridden).")
        .def("nodata_value", &PyRasterSourceBase::nodata_value, "To override: the nodata value, or None.")
        .def("read_window", &PyRasterSourceBase::read_window, py::arg("x0"), py::arg("y0"), py::arg("nx"),
             py::arg("ny"), "To override: the (ny, nx) array of cells from column x0, row y0 (row 0 at the top).");
}

}  // namespace zonix
