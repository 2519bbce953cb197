#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "zonix/geometry/box.h"

namespace zonix {

// Grid kinds. A bounded grid's cells tile its extent exactly; an infinite grid adds one row
// above and below and one column left and right whose outer sides reach to the largest finite
// double, so a ring leaving the extent can still be followed cell by cell. Cell (row, col) of a
// bounded grid is cell (row + 1, col + 1) of the infinite grid with the same extent.
struct bounded_extent {};
struct infinite_extent {};

template <typename E>
class Grid;

// How far, as a fraction of the finer cell size, the grids the engine merges may be off a whole
// number of cells.
constexpr double grid_tolerance = 1e-6;

// Whether union_grid merges the two grids: either is empty, or both have cells of positive size
// and their cell sizes and origins (xmin, ymax) are whole multiples of the finer cell size, within
// tolerance x that size.
bool grids_compatible(const Grid<bounded_extent>& a, const Grid<bounded_extent>& b, double tolerance);

namespace detail {

// Number of cells of `size` in `span`: round(span / size) when span > 0, else 0. Throws
// std::invalid_argument when the cell size is not positive or the count is not representable,
// so no count is ever converted from a negative, infinite or NaN quotient.
std::size_t cell_count(double span, double size, const char* size_message, const char* count_message);

Grid<bounded_extent> union_grids(const Grid<bounded_extent>& a, const Grid<bounded_extent>& b,
                                 double tolerance);

}  // namespace detail

// A regular north-up grid: row 0 touches ymax, column 0 touches xmin. The counts follow from the
// extent and the cell size and are never set independently. A small value, copied freely.
template <typename E>
class Grid {
    static_assert(std::is_same_v<E, bounded_extent> || std::is_same_v<E, infinite_extent>,
                  "Grid kind must be bounded_extent or infinite_extent");
    static constexpr bool infinite = std::is_same_v<E, infinite_extent>;

public:
    // Throws std::invalid_argument when a non-degenerate side has a cell size that is not
    // positive, or holds more cells than can be counted exactly.
    Grid(const Box& extent, double dx, double dy);

    // Same extent and cell size, counts recomputed for this kind.
    template <typename F>
    explicit Grid(const Grid<F>& other) : Grid(other.extent(), other.dx(), other.dy()) {}

    // The all-zero grid that stands for "no grid": bounded 0 x 0, infinite 2 x 2.
    static Grid make_empty() { return Grid(Box{}, 0, 0); }

    const Box& extent() const { return extent_; }
    double dx() const { return dx_; }
    double dy() const { return dy_; }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    double xmin() const { return extent_.xmin; }
    double ymin() const { return extent_.ymin; }
    double xmax() const { return extent_.xmax; }
    double ymax() const { return extent_.ymax; }

    // Both counts 0.
    bool empty() const { return rows_ == 0 && cols_ == 0; }

    // Column holding x. An inner cell edge belongs to the cell on its right; xmax belongs to the
    // last column. Bounded: throws std::out_of_range("x") outside [xmin, xmax] (NaN included)
    // and when there are no columns. Infinite: never fails; 0 left of the extent, cols - 1
    // right of it.
    std::size_t col_of(double x) const;

    // Row holding y. An inner cell edge belongs to the cell below it; ymin belongs to the last
    // row. Bounded: throws std::out_of_range("y") outside [ymin, ymax] (NaN included) and when
    // there are no rows. Infinite: never fails; 0 above the extent, rows - 1 below it.
    std::size_t row_of(double y) const;

    // Centre of a cell (bounded indices).
    double center_x(std::size_t col) const {
        static_assert(!infinite, "center_x is defined for bounded grids only");
        return (static_cast<double>(col) + 0.5) * dx_ + extent_.xmin;
    }
    double center_y(std::size_t row) const {
        static_assert(!infinite, "center_y is defined for bounded grids only");
        return extent_.ymax - (static_cast<double>(row) + 0.5) * dy_;
    }

    // Box of one cell of an infinite grid. The outer cells reach to +-DBL_MAX; the last inner
    // column and row end on the extent's own xmax and ymin so that vertices on the extent's
    // edge lie exactly on a cell side.
    Box cell_box(std::size_t row, std::size_t col) const;

    // Smallest sub-grid of the same kind and cell size, aligned with this grid's cell edges,
    // that covers `box`. An empty box gives make_empty(). Throws std::range_error("Cannot shrink
    // extent to bounds larger than original.") when the box reaches outside the extent and
    // std::runtime_error("Shrink operation failed.") when no aligned sub-grid covers it.
    Grid shrink(const Box& box) const;

    // shrink() of the part of `box` inside the extent; make_empty() when they do not intersect
    // or only touch.
    Grid crop(const Box& box) const;

    // Position of the first row / column of `sub` (a shrink or crop of this grid) within this
    // grid. 0 for a sub-grid without a cell size, such as make_empty().
    std::size_t row_offset(const Grid& sub) const {
        return sub.dy_ > 0 ? static_cast<std::size_t>(std::round(std::abs(extent_.ymax - sub.extent_.ymax) / sub.dy_))
                           : 0;
    }
    std::size_t col_offset(const Grid& sub) const {
        return sub.dx_ > 0 ? static_cast<std::size_t>(std::round(std::abs(sub.extent_.xmin - extent_.xmin) / sub.dx_))
                           : 0;
    }

    // Grid covering both grids at the finer cell size. Throws std::runtime_error("Incompatible
    // extents.") when grids_compatible(*this, other, tolerance) is false. An empty `other`
    // returns this grid.
    // Throws std::invalid_argument when this grid has no cell size (make_empty()) and `other`
    // is not empty.
    Grid union_grid(const Grid& other, double tolerance) const {
        static_assert(!infinite, "union_grid is defined for bounded grids only");
        return detail::union_grids(*this, other, tolerance);
    }

    // Row-major sub-grids of at most max_cells cells each that tile this grid: bands of whole
    // rows when a row fits, otherwise single-row strips; the last block in each direction ends
    // on the grid's edge. A grid of fewer than max_cells cells is returned as the only block.
    // Throws std::invalid_argument for max_cells == 0.
    // BlockLayout walks the same blocks without listing them.
    std::vector<Grid> split_into_blocks(std::size_t max_cells) const;

    // Extent, dx and dy compared exactly; the counts follow.
    bool operator==(const Grid& o) const { return extent_ == o.extent_ && dx_ == o.dx_ && dy_ == o.dy_; }
    bool operator!=(const Grid& o) const { return !(*this == o); }

private:
    // Indices of the bounded cells, for both kinds: an infinite grid's own index minus 1.
    std::size_t inner_col(double x) const { return infinite ? col_of(x) - 1 : col_of(x); }
    std::size_t inner_row(double y) const { return infinite ? row_of(y) - 1 : row_of(y); }

    Box extent_;
    double dx_;
    double dy_;
    std::size_t rows_;
    std::size_t cols_;
};

// The blocks of grid.split_into_blocks(max_cells), computed one at a time: block(i, j) is
// element i * block_cols() + j of that list, so a grid of any size is walked in constant memory.
class BlockLayout {
public:
    // Throws std::invalid_argument for max_cells == 0.
    BlockLayout(const Grid<bounded_extent>& grid, std::size_t max_cells);

    std::size_t block_rows() const { return block_rows_; }
    std::size_t block_cols() const { return block_cols_; }

    Grid<bounded_extent> block(std::size_t i, std::size_t j) const {
        return Grid<bounded_extent>(block_box(i, j), grid_.dx(), grid_.dy());
    }

    // The extent of block(i, j), without making the grid.
    Box block_box(std::size_t i, std::size_t j) const { return {left(j), bottom(i), right(j), top(i)}; }

    // The block rows [first, second) whose extents meet the band from ymin to ymax, and the
    // block columns whose extents meet the band from xmin to xmax: the closed test of
    // Box::intersects, so that touching counts. Empty for a NaN or inverted band.
    std::pair<std::size_t, std::size_t> rows_meeting(double ymin, double ymax) const;
    std::pair<std::size_t, std::size_t> cols_meeting(double xmin, double xmax) const;

private:
    // Block edges, each computed one way only; the last block in each direction ends on the
    // grid's edge.
    double top(std::size_t i) const {
        return whole_ ? grid_.ymax() : grid_.ymax() - block_height_ * static_cast<double>(i);
    }
    double bottom(std::size_t i) const {
        return whole_ || i + 1 == block_rows_ ? grid_.ymin()
                                              : grid_.ymax() - (static_cast<double>(i) + 1) * block_height_;
    }
    double left(std::size_t j) const {
        return whole_ ? grid_.xmin() : static_cast<double>(j) * block_width_ + grid_.xmin();
    }
    double right(std::size_t j) const {
        return whole_ || j + 1 == block_cols_ ? grid_.xmax()
                                              : (static_cast<double>(j) + 1) * block_width_ + grid_.xmin();
    }

    Grid<bounded_extent> grid_;
    // A grid of fewer than max_cells cells is its own only block.
    bool whole_ = true;
    std::size_t block_rows_ = 1;
    std::size_t block_cols_ = 1;
    double block_width_ = 0;
    double block_height_ = 0;
};

template <>
inline std::vector<Grid<bounded_extent>> Grid<bounded_extent>::split_into_blocks(std::size_t max_cells) const {
    const BlockLayout layout(*this, max_cells);
    std::vector<Grid> blocks;
    blocks.reserve(layout.block_rows() * layout.block_cols());
    for (std::size_t i = 0; i < layout.block_rows(); ++i) {
        for (std::size_t j = 0; j < layout.block_cols(); ++j) blocks.push_back(layout.block(i, j));
    }
    return blocks;
}

// Writes the extent, the cell size and the counts, for diagnostics.
template <typename E>
std::ostream& operator<<(std::ostream& os, const Grid<E>& grid);

// ---- inline definitions ----

template <typename E>
Grid<E>::Grid(const Box& extent, double dx, double dy)
    : extent_(extent),
      dx_(dx),
      dy_(dy),
      rows_(detail::cell_count(extent.ymax - extent.ymin, dy, "Grid cell height must be positive.",
                               "Grid extent holds too many rows.") +
            (infinite ? 2 : 0)),
      cols_(detail::cell_count(extent.xmax - extent.xmin, dx, "Grid cell width must be positive.",
                               "Grid extent holds too many columns.") +
            (infinite ? 2 : 0)) {}

// The quotient goes through std::min with the bound first, so a NaN quotient selects the bound
// instead of reaching a float-to-integer conversion.
template <typename E>
inline std::size_t Grid<E>::col_of(double x) const {
    if constexpr (infinite) {
        const double last_inner = static_cast<double>(cols_ - 2);
        return x < extent_.xmin    ? 0
               : x > extent_.xmax  ? cols_ - 1
               : x == extent_.xmax ? cols_ - 2
                                   : static_cast<std::size_t>(
                                         std::min(last_inner, std::floor((x - extent_.xmin) / dx_) + 1));
    } else {
        if (!(x >= extent_.xmin && x <= extent_.xmax) || cols_ == 0) throw std::out_of_range("x");
        const double last = static_cast<double>(cols_ - 1);
        return x == extent_.xmax ? cols_ - 1
                                 : static_cast<std::size_t>(std::min(last, std::floor((x - extent_.xmin) / dx_)));
    }
}

template <typename E>
inline std::size_t Grid<E>::row_of(double y) const {
    if constexpr (infinite) {
        const double last_inner = static_cast<double>(rows_ - 2);
        return y > extent_.ymax    ? 0
               : y < extent_.ymin  ? rows_ - 1
               : y == extent_.ymin ? rows_ - 2
                                   : static_cast<std::size_t>(
                                         std::min(last_inner, std::floor((extent_.ymax - y) / dy_) + 1));
    } else {
        if (!(y >= extent_.ymin && y <= extent_.ymax) || rows_ == 0) throw std::out_of_range("y");
        const double last = static_cast<double>(rows_ - 1);
        return y == extent_.ymin ? rows_ - 1
                                 : static_cast<std::size_t>(std::min(last, std::floor((extent_.ymax - y) / dy_)));
    }
}

template <typename E>
inline Box Grid<E>::cell_box(std::size_t row, std::size_t col) const {
    static_assert(infinite, "cell_box is defined for infinite grids only");
    constexpr double big = std::numeric_limits<double>::max();
    const double left = col == 0            ? -big
                        : col == cols_ - 1  ? extent_.xmax
                                            : static_cast<double>(col - 1) * dx_ + extent_.xmin;
    const double right = col == cols_ - 1   ? big
                         : col == cols_ - 2 ? extent_.xmax
                                            : extent_.xmin + dx_ * static_cast<double>(col);
    const double top = row == 0            ? big
                       : row == rows_ - 1  ? extent_.ymin
                                           : extent_.ymax - static_cast<double>(row - 1) * dy_;
    const double bottom = row == rows_ - 1   ? -big
                          : row == rows_ - 2 ? extent_.ymin
                                             : extent_.ymax - dy_ * static_cast<double>(row);
    return {left, bottom, right, top};
}

template <typename E>
Grid<E> Grid<E>::shrink(const Box& box) const {
    if (box.is_empty()) return make_empty();
    if (extent_.xmin > box.xmin || extent_.ymin > box.ymin || box.xmax > extent_.xmax || box.ymax > extent_.ymax) {
        throw std::range_error("Cannot shrink extent to bounds larger than original.");
    }

    std::size_t c0 = inner_col(box.xmin);
    std::size_t r0 = inner_row(box.ymax);
    double left = static_cast<double>(c0) * dx_ + extent_.xmin;
    double top = extent_.ymax - static_cast<double>(r0) * dy_;

    // Rounding may put an edge just inside the box; step out one cell. c0 and r0 are positive
    // here, since index 0 starts exactly on the extent, which contains the box.
    if (left > box.xmin) {
        left -= dx_;
        c0 -= 1;
    }
    if (box.ymax > top) {
        top += dy_;
        r0 -= 1;
    }

    const std::size_t c1 = inner_col(box.xmax);
    const std::size_t r1 = inner_row(box.ymin);
    std::size_t ncols = c1 - c0 + 1;
    std::size_t nrows = r1 - r0 + 1;

    // A box ending on a cell edge finds one cell too many; drop it, keeping at least two.
    if (nrows > 2 && box.ymin >= top - static_cast<double>(nrows - 1) * dy_) nrows -= 1;
    if (ncols > 2 && static_cast<double>(ncols - 1) * dx_ + left >= box.xmax) ncols -= 1;

    double bottom = std::min(box.ymin, top - static_cast<double>(nrows) * dy_);
    double right = std::max(box.xmax, static_cast<double>(ncols) * dx_ + left);

    if (right > extent_.xmax) {
        if (std::round((right - left) / dx_) != std::round((extent_.xmax - left) / dx_)) {
            throw std::runtime_error("Shrink operation failed.");
        }
        right = extent_.xmax;
    }
    if (extent_.ymin > bottom) {
        if (std::round((top - bottom) / dy_) != std::round((top - extent_.ymin) / dy_)) {
            throw std::runtime_error("Shrink operation failed.");
        }
        bottom = extent_.ymin;
    }

    Grid result(Box{left, bottom, right, top}, dx_, dy_);
    if (!result.extent_.contains(box)) throw std::runtime_error("Shrink operation failed.");
    return result;
}

template <typename E>
Grid<E> Grid<E>::crop(const Box& box) const {
    if (!box.intersects(extent_)) return make_empty();
    return shrink(box.intersection(extent_));
}

template <typename E>
std::ostream& operator<<(std::ostream& os, const Grid<E>& grid) {
    return os << "Grid(" << grid.extent() << ", dx=" << grid.dx() << ", dy=" << grid.dy() << ", rows=" << grid.rows()
              << ", cols=" << grid.cols() << ")";
}

}  // namespace zonix
