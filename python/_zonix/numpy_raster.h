#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"
#include "zonix/raster/value_types.h"

namespace zonix {

// Throws ValueError naming `what`, its shape and the grid's (rows, cols) when they differ.
inline void check_shape(pybind11::ssize_t rows, pybind11::ssize_t cols, const Grid<bounded_extent>& grid,
                        const char* what) {
    if (static_cast<std::size_t>(rows) != grid.rows() || static_cast<std::size_t>(cols) != grid.cols()) {
        throw pybind11::value_error(std::string(what) + " has shape (" + std::to_string(rows) + ", " +
                                    std::to_string(cols) + "); expected (" + std::to_string(grid.rows()) + ", " +
                                    std::to_string(grid.cols()) + ")");
    }
}

// Calls f(type_tag<T>{}) for the value type T whose NumPy dtype is equivalent (not identical:
// byte order counts) to that of `object`, an array; answers false, without calling f, when
// there is none or `object` is no array.
template <typename F>
bool with_numpy_value_type(pybind11::handle object, F&& f) {
    bool found = false;
    for_each_type<ValueTypes>([&](auto tag) {
        if (!found && pybind11::isinstance<pybind11::array_t<typename decltype(tag)::type>>(object)) {
            found = true;
            f(tag);
        }
    });
    return found;
}

// The one place where NumPy arrays become rasters.
//
// Borrowed or copied: a two-dimensional array of element type T whose rows are row-major
// (consecutive cells adjacent) and start a whole number of cells apart, at least a row's width,
// is BORROWED: the raster keeps a reference to the caller's array and reads its buffer in place,
// stepping from row to row by that pitch. A dense array is one case; a window sliced out of a
// wider array, such as a window inside one cached block, is another. Any other array (another
// dtype, a Fortran-ordered or column-strided view, reversed rows, a byte-swapped array) is COPIED
// once into a new dense array of T with NumPy's unsafe casting (float to int truncates), as is a
// pitched array not aligned for T. A masked array is read through its underlying data, borrowed
// by the same rule; its mask is always copied into a dense int8 validity raster (1 = data,
// 0 = no data).
//
// Either way the cells end up row-major, and the raster exposes them through
// contiguous_cells() and contiguous_pitch() so that the statistics read them without a virtual
// call per cell; only a dense buffer not aligned for T (which NumPy allows, and which is
// borrowed) is left to at().
//
// The array reference is released under the interpreter lock, which the destructor takes: the
// processors' threads destroy the rasters they read without holding it.
template <typename T>
class NumPyRaster final : public AbstractRaster<T> {
public:
    using array_type = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

    // `array` is anything NumPy can turn into an array. Throws ValueError when it is not
    // two-dimensional ("array has incorrect number of dimensions: ...") or when its shape is not
    // the grid's (rows, cols); `what` names the array in that message. Both checks come before
    // any cell is read, since at() does not check bounds.
    NumPyRaster(pybind11::handle array, const Grid<bounded_extent>& grid, const char* what)
        : AbstractRaster<T>(grid), array_(borrow_or_copy(array)) {
        const auto view = array_.unchecked<T, 2>();  // the dimension error
        check_shape(view.shape(0), view.shape(1), grid, what);
        data_ = reinterpret_cast<const char*>(array_.data());
        row_stride_ = static_cast<std::size_t>(array_.strides(0));
        col_stride_ = static_cast<std::size_t>(array_.strides(1));
        std::size_t pitch = 0;
        if (row_major(array_, pitch) && aligned(array_)) {
            this->set_contiguous_cells(reinterpret_cast<const T*>(data_), pitch);
        }
    }

    ~NumPyRaster() override {
        pybind11::gil_scoped_acquire gil;
        array_.release().dec_ref();
    }

    T at(std::size_t row, std::size_t col) const override {
        // memcpy, not a cast: NumPy buffers need not be aligned for T. It compiles to one load.
        // Strides are kept modulo 2^64, so the sum is right for negative ones too.
        T v;
        std::memcpy(&v, data_ + row * row_stride_ + col * col_stride_, sizeof(T));
        return v;
    }

    // The array the cells are read from (the caller's own when borrowed).
    const pybind11::array& array() const { return array_; }

private:
    // `array` itself when it is an aligned row-major array of T (a view without its subclass for
    // a masked array), otherwise what NumPy makes of it in C order. Only an array of T can be
    // given unconverted: ensure() of array_type raises the dimension error for what is not
    // two-dimensional, and the shape checks follow on the result either way.
    static pybind11::array borrow_or_copy(pybind11::handle array) {
        if (pybind11::isinstance<pybind11::array_t<T>>(array)) {
            const auto a = pybind11::reinterpret_borrow<pybind11::array>(array);
            std::size_t pitch = 0;
            if (a.ndim() == 2 && row_major(a, pitch) && aligned(a)) {
                pybind11::array borrowed = pybind11::array::ensure(array);
                if (!borrowed) throw pybind11::error_already_set();
                return borrowed;
            }
        }
        array_type copied = array_type::ensure(array);
        if (!copied) throw pybind11::error_already_set();
        return std::move(copied);
    }

    // Whether the cells of the two-dimensional `a` lie row by row, consecutive cells adjacent and
    // rows `pitch` cells apart (pitch >= cols); pitch is cols when there is a single row. NumPy
    // calls an array C-contiguous whatever the stride of an axis of extent 1, so only the strides
    // that are ever multiplied by a non-zero index are checked.
    static bool row_major(const pybind11::array& a, std::size_t& pitch) {
        const auto rows = a.shape(0);
        const auto cols = a.shape(1);
        const auto row_stride = a.strides(0);
        const auto item = static_cast<pybind11::ssize_t>(sizeof(T));
        if (cols > 1 && a.strides(1) != item) return false;
        if (rows <= 1) {
            pitch = static_cast<std::size_t>(cols);
            return true;
        }
        if (row_stride < 0 || row_stride % item != 0 || row_stride < cols * item) return false;
        pitch = static_cast<std::size_t>(row_stride / item);
        return true;
    }

    static bool aligned(const pybind11::array& a) {
        return reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0;
    }

    pybind11::array array_;
    const char* data_ = nullptr;
    std::size_t row_stride_ = 0;
    std::size_t col_stride_ = 0;
};

// The validity raster of a mask: 1 where `mask` is false, 0 where it is true. `mask` is anything
// NumPy turns into an array, read as bool (nonzero is masked); it must have the grid's shape.
// A zero-dimensional mask (a masked array's scalar "nomask", or a scalar True) applies to every
// cell: false gives null (nothing masked), true a mask of zeros.
inline std::unique_ptr<AbstractRaster<std::int8_t>> validity_from_mask(pybind11::handle mask,
                                                                       const Grid<bounded_extent>& grid,
                                                                       const char* what) {
    using bool_array = pybind11::array_t<bool, pybind11::array::forcecast>;
    const bool_array masked = bool_array::ensure(mask);
    if (!masked) throw pybind11::error_already_set();
    if (masked.ndim() == 0) {
        if (!*masked.data()) return nullptr;
        return std::make_unique<Raster<std::int8_t>>(grid);
    }
    const auto view = masked.unchecked<2>();  // the dimension error
    check_shape(view.shape(0), view.shape(1), grid, what);
    Matrix<std::int8_t> valid(grid.rows(), grid.cols());
    if (masked.flags() & pybind11::array::c_style) {
        // A dense mask (a decoded block's): NumPy's bools are bytes of 0 or 1, copied and flipped
        // in place, which the compiler vectorises (a byte loop from one buffer to another is not).
        static_assert(sizeof(bool) == 1);
        std::int8_t* to = valid.data();
        const std::size_t n = grid.rows() * grid.cols();
        if (n > 0) std::memcpy(to, masked.data(), n);
        for (std::size_t k = 0; k < n; ++k) to[k] ^= 1;
        return std::make_unique<Raster<std::int8_t>>(grid, std::move(valid));
    }
    for (std::size_t i = 0; i < grid.rows(); ++i) {
        for (std::size_t j = 0; j < grid.cols(); ++j) {
            valid(i, j) = view(static_cast<pybind11::ssize_t>(i), static_cast<pybind11::ssize_t>(j)) ? 0 : 1;
        }
    }
    return std::make_unique<Raster<std::int8_t>>(grid, std::move(valid));
}

// `nodata` as a cell value of type T, converted as the binding library converts numbers. What
// cannot be converted raises, naming `raster` (raster_label), the value and T: TypeError for
// what is not a number, ValueError for a float given to integer cells (NaN and infinities
// included) and for a value outside T's range.
template <typename T>
T nodata_of(pybind11::handle nodata, const std::string& raster) {
    try {
        return nodata.cast<T>();
    } catch (const pybind11::cast_error&) {
    }
    // Numbers as str shows them (NumPy scalars without their type), anything else as repr.
    const bool number = PyNumber_Check(nodata.ptr()) != 0;
    const std::string value = number ? pybind11::str(nodata) : pybind11::str(pybind11::repr(nodata));
    const std::string cells = pybind11::str(pybind11::dtype::of<T>().attr("name"));
    if (!number || PyComplex_Check(nodata.ptr())) {
        throw pybind11::type_error(raster + ": nodata value " + value + " is not a number");
    }
    if (std::is_integral_v<T> && PyFloat_Check(nodata.ptr())) {
        throw pybind11::value_error(raster + ": nodata value " + value + " is a float; " + cells +
                                    " cells need an int nodata value");
    }
    throw pybind11::value_error(raster + ": nodata value " + value + " lies outside the range of " + cells + " cells");
}

// The raster of `array` on `grid`: a NumPyRaster<T>, with `nodata` converted to T (nodata_of,
// naming `raster`) and put in force unless it is None, and the validity of `array.mask` when
// the array has that attribute.
template <typename T>
std::unique_ptr<AbstractRaster<T>> make_numpy_raster(pybind11::handle array, pybind11::handle nodata,
                                                     const Grid<bounded_extent>& grid, const char* what,
                                                     const std::string& raster) {
    auto raster_cells = std::make_unique<NumPyRaster<T>>(array, grid, what);
    if (!nodata.is_none()) raster_cells->set_nodata(nodata_of<T>(nodata, raster));
    if (pybind11::hasattr(array, "mask")) {
        const std::string mask_what = std::string("the mask of ") + what;
        raster_cells->set_mask(validity_from_mask(array.attr("mask"), grid, mask_what.c_str()));
    }
    return raster_cells;
}

}  // namespace zonix
