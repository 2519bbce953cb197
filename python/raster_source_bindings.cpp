#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "numpy_raster.h"
#include "py_sources.h"

namespace py = pybind11;

namespace zonix {

namespace {

template <typename T>
RasterVariant wrap(py::handle array, py::handle nodata, const Grid<bounded_extent>& grid, const char* what) {
    return RasterVariant(std::in_place_type<std::unique_ptr<AbstractRaster<T>>>,
                         make_numpy_raster<T>(array, nodata, grid, what));
}

// Window coordinates travel to Python as 32-bit ints.
int window_int(std::size_t v) {
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::range_error("Raster window of " + std::to_string(v) + " cells along one side is too large to read.");
    }
    return static_cast<int>(v);
}

}  // namespace

const Grid<bounded_extent>& PyRasterSourceBase::grid() const {
    if (cached_grid_) return *cached_grid_;
    py::gil_scoped_acquire gil;
    const py::tuple ext = extent();
    if (py::len(ext) != 4) throw std::runtime_error("Expected 4 elements in extent");
    const py::sequence res_seq(res());
    if (py::len(res_seq) != 2) throw std::runtime_error("Expected 2 elements in resolution");
    const Box box{ext[0].cast<double>(), ext[1].cast<double>(), ext[2].cast<double>(), ext[3].cast<double>()};
    const double dx = res_seq[0].cast<double>();
    const double dy = res_seq[1].cast<double>();
    cached_grid_ = std::make_unique<Grid<bounded_extent>>(box, dx, dy);
    return *cached_grid_;
}

RasterVariant PyRasterSourceBase::read_box(const Box& box) {
    const Grid<bounded_extent>& g = grid();
    const Grid<bounded_extent> c = g.crop(box);
    const int x0 = window_int(g.col_offset(c));
    const int y0 = window_int(g.row_offset(c));
    const int nx = window_int(c.cols());
    const int ny = window_int(c.rows());

    py::gil_scoped_acquire gil;
    const py::array result = read_window(x0, y0, nx, ny);
    const py::object nodata = nodata_value();
    const std::string what = "the array returned by read_window(" + std::to_string(x0) + ", " + std::to_string(y0) +
                             ", " + std::to_string(nx) + ", " + std::to_string(ny) + ")";

    // Equivalence, not identity, of dtypes: a byte-swapped array falls through to double.
    if (py::isinstance<py::array_t<std::int8_t>>(result)) return wrap<std::int8_t>(result, nodata, c, what.c_str());
    if (py::isinstance<py::array_t<std::int16_t>>(result)) return wrap<std::int16_t>(result, nodata, c, what.c_str());
    if (py::isinstance<py::array_t<std::int32_t>>(result)) return wrap<std::int32_t>(result, nodata, c, what.c_str());
    if (py::isinstance<py::array_t<std::int64_t>>(result)) return wrap<std::int64_t>(result, nodata, c, what.c_str());
    if (py::isinstance<py::array_t<float>>(result)) return wrap<float>(result, nodata, c, what.c_str());
    return wrap<double>(result, nodata, c, what.c_str());
}

py::array PyRasterSource::read_window(int x0, int y0, int nx, int ny) const {
    py::gil_scoped_acquire gil;
    const py::function f = py::get_override(this, "read_window");
    if (!f) py::pybind11_fail("Tried to call pure virtual function \"PyRasterSource::read_window\"");
    // Arrays and their subclasses (masked arrays) pass unchanged; anything else as numpy.asarray.
    return py::array(f(x0, y0, nx, ny));
}

py::tuple PyRasterSource::extent() const {
    py::gil_scoped_acquire gil;
    const py::function f = py::get_override(this, "extent");
    if (!f) py::pybind11_fail("Tried to call pure virtual function \"PyRasterSource::extent\"");
    return py::tuple(f());
}

py::object PyRasterSource::res() const {
    py::gil_scoped_acquire gil;
    const py::function f = py::get_override(this, "res");
    if (!f) py::pybind11_fail("Tried to call pure virtual function \"PyRasterSource::res\"");
    return f();
}

py::object PyRasterSource::nodata_value() const {
    py::gil_scoped_acquire gil;
    const py::function f = py::get_override(this, "nodata_value");
    if (!f) py::pybind11_fail("Tried to call pure virtual function \"PyRasterSource::nodata_value\"");
    return f();
}

py::object PyRasterSource::srs_wkt() const {
    py::gil_scoped_acquire gil;
    const py::function f = py::get_override(this, "srs_wkt");
    if (!f) return py::none();
    py::object wkt = f();
    // None stays "no spatial reference" rather than becoming the text None.
    if (wkt.is_none()) return wkt;
    return py::str(wkt);
}

void bind_raster_sources(py::module_& m) {
    py::class_<RasterSource>(m, "RasterSourceBase")
        .def("name", &RasterSource::name)
        .def("set_name", &RasterSource::set_name, py::arg("name"));
    py::class_<PyRasterSourceBase>(m, "PyRasterSourceBase");
    py::class_<PyRasterSource, PyRasterSourceBase, RasterSource>(m, "RasterSource")
        .def(py::init<>())
        .def("extent", &PyRasterSourceBase::extent)
        .def("res", &PyRasterSourceBase::res)
        .def("srs_wkt", &PyRasterSourceBase::srs_wkt)
        .def("nodata_value", &PyRasterSourceBase::nodata_value)
        .def("read_window", &PyRasterSourceBase::read_window);
}

}  // namespace zonix
