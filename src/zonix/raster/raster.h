#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zonix/geometry/grid.h"

namespace zonix {

// An owned row-major two-dimensional array; element (row, col) is data()[row * cols + col].
// Move-only; a moved-from matrix is 0 x 0 without storage. No storage when either count is 0.
template <typename T>
class Matrix {
public:
    // All elements value-initialised: zero for numbers, null for owning pointers. Throws
    // std::length_error when rows x cols overflows.
    Matrix(std::size_t rows, std::size_t cols) : data_(allocate(rows, cols)), rows_(rows), cols_(cols) {}

    // All elements equal to value.
    Matrix(std::size_t rows, std::size_t cols, const T& value) : Matrix(rows, cols) {
        std::fill(data_.get(), data_.get() + rows_ * cols_, value);
    }

    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;

    Matrix(Matrix&& o) noexcept
        : data_(std::move(o.data_)), rows_(std::exchange(o.rows_, 0)), cols_(std::exchange(o.cols_, 0)) {}

    Matrix& operator=(Matrix&& o) noexcept {
        data_ = std::move(o.data_);
        rows_ = std::exchange(o.rows_, 0);
        cols_ = std::exchange(o.cols_, 0);
        return *this;
    }

    // No bounds check outside debug builds.
    T& operator()(std::size_t row, std::size_t col) {
        assert(row < rows_ && col < cols_);
        return data_[row * cols_ + col];
    }
    const T& operator()(std::size_t row, std::size_t col) const {
        assert(row < rows_ && col < cols_);
        return data_[row * cols_ + col];
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    // Null when the matrix has no elements.
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

private:
    static std::unique_ptr<T[]> allocate(std::size_t rows, std::size_t cols) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(rows, cols, &n)) throw std::length_error("Matrix dimensions are too large.");
        if (n == 0) return nullptr;
        return std::make_unique<T[]>(n);
    }

    std::unique_ptr<T[]> data_;
    std::size_t rows_;
    std::size_t cols_;
};

// Abstract base of every raster: a bounded grid with one value per cell, an optional nodata
// value and an optional validity mask.
template <typename T>
class AbstractRaster {
    static_assert(std::is_arithmetic_v<T>, "raster values are numbers");

public:
    // No nodata value in force, no mask; nodata() is NaN for floating types and the lowest
    // value for integer types.
    explicit AbstractRaster(const Grid<bounded_extent>& grid) : grid_(grid), nodata_(initial_nodata()) {}

    virtual ~AbstractRaster() = default;

    AbstractRaster(const AbstractRaster&) = delete;
    AbstractRaster& operator=(const AbstractRaster&) = delete;

    // Value of cell (row, col); the cell must lie on the grid.
    virtual T at(std::size_t row, std::size_t col) const = 0;

    // The one rule for usable cells: stores at(row, col) into out and answers false when the
    // value is the nodata value in force, when the mask is 0 there, or when it is NaN.
    virtual bool get_valid(std::size_t row, std::size_t col, T& out) const {
        out = at(row, col);
        return valid_cell(out, has_nodata_, nodata_, !mask_ || mask_->at(row, col) != 0);
    }

    // The rule of get_valid() on a value read by other means: false for the nodata value in force,
    // for a cell the mask marks 0 (`unmasked` false) and for NaN.
    static bool valid_cell(T v, bool has_nodata, T nodata, bool unmasked) {
        if (has_nodata && v == nodata) return false;
        if (!unmasked) return false;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) return false;
        }
        return true;
    }

    const Grid<bounded_extent>& grid() const { return grid_; }
    std::size_t rows() const { return grid_.rows(); }
    std::size_t cols() const { return grid_.cols(); }
    double xmin() const { return grid_.xmin(); }
    double ymin() const { return grid_.ymin(); }
    double xmax() const { return grid_.xmax(); }
    double ymax() const { return grid_.ymax(); }
    double dx() const { return grid_.dx(); }
    double dy() const { return grid_.dy(); }

    T nodata() const { return nodata_; }
    bool has_nodata() const { return has_nodata_; }

    // Stores v and puts it in force.
    void set_nodata(T v) {
        nodata_ = v;
        has_nodata_ = true;
    }

    // Takes ownership of a mask on this raster's cells (0 = no data); null removes the mask.
    // Throws std::invalid_argument when its row or column count differs from this raster's,
    // since every cell is looked up in it.
    void set_mask(std::unique_ptr<AbstractRaster<std::int8_t>> m) {
        if (m && (m->rows() != rows() || m->cols() != cols())) {
            throw std::invalid_argument("Mask must have the raster's row and column counts.");
        }
        mask_ = std::move(m);
    }

    // Null when there is none.
    const AbstractRaster<std::int8_t>* mask() const { return mask_.get(); }

    // The cells in row-major order, cell (row, col) at [row * contiguous_pitch() + col], when this
    // raster keeps them so in memory and answers at() and get_valid() from them; null otherwise.
    // Readers of many cells use it to skip a virtual call per cell and apply the rule of
    // get_valid() themselves. Rows may lie apart (a window of a wider array): a reader must step
    // by the pitch, or take another path where it needs the pitch to be cols().
    const T* contiguous_cells() const { return cells_; }

    // Elements between the starts of consecutive rows of contiguous_cells(), at least cols();
    // cols() for dense cells, 0 when there are none.
    std::size_t contiguous_pitch() const { return pitch_; }

protected:
    // Moving hands the cells over with the rest: the moved-from raster reports none.
    AbstractRaster(AbstractRaster&& o) noexcept
        : grid_(std::move(o.grid_)),
          nodata_(o.nodata_),
          has_nodata_(o.has_nodata_),
          mask_(std::move(o.mask_)),
          cells_(std::exchange(o.cells_, nullptr)),
          pitch_(std::exchange(o.pitch_, 0)) {}

    AbstractRaster& operator=(AbstractRaster&& o) noexcept {
        if (this != &o) {
            grid_ = std::move(o.grid_);
            nodata_ = o.nodata_;
            has_nodata_ = o.has_nodata_;
            mask_ = std::move(o.mask_);
            cells_ = std::exchange(o.cells_, nullptr);
            pitch_ = std::exchange(o.pitch_, 0);
        }
        return *this;
    }

    // For a final class whose at(row, col) is cells[row * pitch + col] and which keeps the base
    // get_valid(); the cells must stay where they are while it is set. Null withdraws them.
    // Throws std::invalid_argument when the pitch is below cols(), since rows would overlap.
    void set_contiguous_cells(const T* cells, std::size_t pitch) {
        if (cells && pitch < cols()) throw std::invalid_argument("Row pitch must be at least the column count.");
        cells_ = cells;
        pitch_ = cells ? pitch : 0;
    }

    // Dense cells: cell (row, col) at cells[row * cols() + col].
    void set_contiguous_cells(const T* cells) { set_contiguous_cells(cells, cols()); }

private:
    static constexpr T initial_nodata() {
        if constexpr (std::is_floating_point_v<T>) {
            return std::numeric_limits<T>::quiet_NaN();
        } else {
            return std::numeric_limits<T>::lowest();
        }
    }

    Grid<bounded_extent> grid_;
    T nodata_;
    bool has_nodata_ = false;
    std::unique_ptr<AbstractRaster<std::int8_t>> mask_;
    const T* cells_ = nullptr;
    std::size_t pitch_ = 0;
};

// A raster that owns its cells, which contiguous_cells() exposes densely (the pitch is cols()).
// Movable; moving takes over the cells and the mask. Final, so that no subclass can change at()
// behind contiguous_cells().
template <typename T>
class Raster final : public AbstractRaster<T> {
public:
    // Throws std::invalid_argument when the matrix's counts differ from the grid's.
    Raster(const Grid<bounded_extent>& grid, Matrix<T>&& data) : AbstractRaster<T>(grid), data_(std::move(data)) {
        if (data_.rows() != grid.rows() || data_.cols() != grid.cols()) {
            throw std::invalid_argument("Matrix dimensions must match the grid's row and column counts.");
        }
        this->set_contiguous_cells(data_.data());
    }

    // All cells zero.
    explicit Raster(const Grid<bounded_extent>& grid) : Raster(grid, Matrix<T>(grid.rows(), grid.cols())) {}

    // The matrix's storage moves with it, so the cells the base hands over stay the right ones.
    Raster(Raster&&) = default;
    Raster& operator=(Raster&&) = default;

    T at(std::size_t row, std::size_t col) const override { return data_(row, col); }

    // Read-only: replacing the matrix would leave contiguous_cells() pointing at freed storage.
    const Matrix<T>& data() const { return data_; }

private:
    Matrix<T> data_;
};

// A source raster presented on another grid whose cells subdivide the source's cells by whole
// factors, possibly shifted by whole view cells. Each view cell takes the value of the source
// cell holding it; nothing is interpolated. The source must outlive the view.
//
// A view has no mask of its own (mask() is null) and takes over the source's nodata value when
// the source has one. at() gives nodata() for cells outside the source. get_valid() answers
// false for cells outside the source and otherwise applies the source's own rule at the source
// cell, so masked source cells stay invalid and an integer raster without a nodata value does
// not yield its lowest value as data outside its extent.
template <typename T>
class RasterView : public AbstractRaster<T> {
public:
    // Throws std::runtime_error("Must construct view at resolution that is an integer multiple
    // of original.") when a resolution ratio is not integral within 1e-6 (non-finite included),
    // std::runtime_error("Must construct view at equal or higher resolution than original.")
    // when it rounds below 1, and std::runtime_error when the shifts or factors cannot be
    // counted. An empty target, or a source without cells, never fails.
    RasterView(const AbstractRaster<T>& source, const Grid<bounded_extent>& target);

    T at(std::size_t row, std::size_t col) const override {
        std::size_t src_row;
        std::size_t src_col;
        return locate(row, col, src_row, src_col) ? source_.at(src_row, src_col) : this->nodata();
    }

    bool get_valid(std::size_t row, std::size_t col, T& out) const override {
        std::size_t src_row;
        std::size_t src_col;
        if (!locate(row, col, src_row, src_col)) {
            out = this->nodata();
            return false;
        }
        return source_.get_valid(src_row, src_col, out);
    }

    // View column 0 as a column of the source subdivided to the view's resolution.
    std::int64_t col_shift() const { return col_shift_; }
    // View row 0 as a row of the source subdivided to the view's resolution.
    std::int64_t row_shift() const { return row_shift_; }
    // View cells per source cell horizontally.
    std::size_t col_factor() const { return col_factor_; }
    // View cells per source cell vertically.
    std::size_t row_factor() const { return row_factor_; }

private:
    // Source cell holding view cell (row, col); false when there is none.
    bool locate(std::size_t row, std::size_t col, std::size_t& src_row, std::size_t& src_col) const {
        const std::int64_t r = static_cast<std::int64_t>(row) + row_shift_;
        const std::int64_t c = static_cast<std::int64_t>(col) + col_shift_;
        if (r < 0 || c < 0) return false;
        src_row = static_cast<std::size_t>(r) / row_factor_;
        src_col = static_cast<std::size_t>(c) / col_factor_;
        return src_row < source_rows_ && src_col < source_cols_;
    }

    const AbstractRaster<T>& source_;
    std::int64_t col_shift_ = 0;
    std::int64_t row_shift_ = 0;
    std::size_t col_factor_ = 1;
    std::size_t row_factor_ = 1;
    // Cached so that a cell lookup does not go through the source's grid.
    std::size_t source_rows_;
    std::size_t source_cols_;
};

template <typename T>
RasterView<T>::RasterView(const AbstractRaster<T>& source, const Grid<bounded_extent>& target)
    : AbstractRaster<T>(target), source_(source), source_rows_(source.rows()), source_cols_(source.cols()) {
    // A source without cells has no resolution to compare with; every view cell lies outside it.
    const bool source_has_cells = source_rows_ > 0 && source_cols_ > 0;
    if (!target.empty() && source_has_cells) {
        // A target without a positive cell size has no finite ratio; NaN ratios fail the test too.
        const bool sized = target.dx() > 0 && target.dy() > 0;
        const double rx = sized ? source.dx() / target.dx() : std::numeric_limits<double>::quiet_NaN();
        const double ry = sized ? source.dy() / target.dy() : std::numeric_limits<double>::quiet_NaN();
        if (!(std::abs(rx - std::round(rx)) <= 1e-6) || !(std::abs(ry - std::round(ry)) <= 1e-6)) {
            throw std::runtime_error("Must construct view at resolution that is an integer multiple of original.");
        }
        if (std::round(rx) < 1 || std::round(ry) < 1) {
            throw std::runtime_error("Must construct view at equal or higher resolution than original.");
        }
        const double col_shift = std::round((target.xmin() - source.xmin()) / target.dx());
        const double row_shift = std::round((source.ymax() - target.ymax()) / target.dy());
        // Beyond 2^53 the counts are no longer exact in double and index sums could overflow.
        constexpr double limit = 9007199254740992.0;
        if (!(std::abs(col_shift) <= limit && std::abs(row_shift) <= limit && std::round(rx) <= limit &&
              std::round(ry) <= limit)) {
            throw std::runtime_error("View offset or resolution ratio is out of range.");
        }
        col_shift_ = static_cast<std::int64_t>(col_shift);
        row_shift_ = static_cast<std::int64_t>(row_shift);
        col_factor_ = static_cast<std::size_t>(std::round(rx));
        row_factor_ = static_cast<std::size_t>(std::round(ry));
    }
    if (source.has_nodata()) this->set_nodata(source.nodata());
}

}  // namespace zonix
