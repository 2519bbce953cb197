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
// extent and the cell size (for a grid cut from another, from the cells it was cut to) and are
// never set independently. A small value, copied freely.
//
// Cell edges. A grid cut from another (shrink, crop, cells, blocks) keeps the origin of the grid
// it was cut from and the index of its first column and row there, and places every inner edge
// as an affine transform places a cell corner: x = k * dx + x0 and y = y0 - k * dy for the
// absolute index k, each rounded once. So every crop and block has exactly the edges of the grid
// it came from, and a corner computed from the raster's transform lies exactly on the edge. A
// grid's first and last edges are its extent's, which for a cut grid are such edges too; a grid
// built from an extent is its own origin.
template <typename E>
class Grid {
    static_assert(std::is_same_v<E, bounded_extent> || std::is_same_v<E, infinite_extent>,
                  "Grid kind must be bounded_extent or infinite_extent");
    static constexpr bool infinite = std::is_same_v<E, infinite_extent>;

public:
    // Throws std::invalid_argument when a non-degenerate side has a cell size that is not
    // positive, or holds more cells than can be counted exactly.
    Grid(const Box& extent, double dx, double dy);

    // Same extent, cell size and edges; the counts of this kind.
    template <typename F>
    explicit Grid(const Grid<F>& other)
        : extent_(other.extent_),
          dx_(other.dx_),
          dy_(other.dy_),
          rows_(other.inner_rows() + (infinite ? 2 : 0)),
          cols_(other.inner_cols() + (infinite ? 2 : 0)),
          origin_x_(other.origin_x_),
          origin_y_(other.origin_y_),
          first_col_(other.first_col_),
          first_row_(other.first_row_) {}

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

    // Column holding x, decided by the edges x_edge gives. An inner cell edge belongs to the cell
    // on its right; xmax belongs to the last column. Bounded: throws std::out_of_range("x")
    // outside [xmin, xmax] (NaN included) and when there are no columns. Infinite: never fails;
    // 0 left of the extent, cols - 1 right of it.
    std::size_t col_of(double x) const;

    // Row holding y, decided by the edges y_edge gives. An inner cell edge belongs to the cell
    // below it; ymin belongs to the last row. Bounded: throws std::out_of_range("y") outside
    // [ymin, ymax] (NaN included) and when there are no rows. Infinite: never fails; 0 above the
    // extent, rows - 1 below it.
    std::size_t row_of(double y) const;

    // Centre of a cell (bounded indices), placed as the edges are: from the origin and the
    // absolute index, so that every crop and block gives a cell the same centre.
    double center_x(std::size_t col) const {
        static_assert(!infinite, "center_x is defined for bounded grids only");
        return (static_cast<double>(first_col_ + col) + 0.5) * dx_ + origin_x_;
    }
    double center_y(std::size_t row) const {
        static_assert(!infinite, "center_y is defined for bounded grids only");
        return origin_y_ - (static_cast<double>(first_row_ + row) + 0.5) * dy_;
    }

    // Box of one cell of an infinite grid, from the edges x_edge and y_edge give. The outer cells
    // reach to +-DBL_MAX; the last inner column and row end on the extent's own xmax and ymin so
    // that vertices on the extent's edge lie exactly on a cell side.
    Box cell_box(std::size_t row, std::size_t col) const;

    // Left edge of inner column k, k from 0 to the inner column count (which gives xmax), and
    // top edge of inner row k (the inner row count gives ymin).
    double x_edge(std::size_t k) const {
        return k == 0 ? extent_.xmin
               : k == inner_cols() ? extent_.xmax
                                   : static_cast<double>(first_col_ + k) * dx_ + origin_x_;
    }
    double y_edge(std::size_t k) const {
        return k == 0 ? extent_.ymax
               : k == inner_rows() ? extent_.ymin
                                   : origin_y_ - static_cast<double>(first_row_ + k) * dy_;
    }

    // The sub-grid of `rows` x `cols` inner cells whose first inner cell is (row, col), with this
    // grid's edges. Throws std::out_of_range when it reaches beyond the inner cells.
    Grid cells(std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) const;

    // Smallest sub-grid of the same kind and cell size, aligned with this grid's cell edges,
    // that covers `box`. An empty box gives make_empty(). Throws std::range_error("Cannot shrink
    // extent to bounds larger than original.") when the box reaches outside the extent and
    // std::runtime_error("Shrink operation failed.") when no aligned sub-grid covers it.
    Grid shrink(const Box& box) const;

    // shrink() of the part of `box` inside the extent; make_empty() when they do not intersect
    // or only touch.
    Grid crop(const Box& box) const;

    // Position of the first row / column of `sub` (a shrink or crop of this grid) within this
    // grid: the difference of their indices when both were cut from one grid, otherwise counted
    // in cells between the edges. 0 for a sub-grid without a cell size, such as make_empty().
    std::size_t row_offset(const Grid& sub) const {
        if (!(sub.dy_ > 0)) return 0;
        if (same_origin(sub)) return distance(first_row_, sub.first_row_);
        return static_cast<std::size_t>(std::round(std::abs(extent_.ymax - sub.extent_.ymax) / sub.dy_));
    }
    std::size_t col_offset(const Grid& sub) const {
        if (!(sub.dx_ > 0)) return 0;
        if (same_origin(sub)) return distance(first_col_, sub.first_col_);
        return static_cast<std::size_t>(std::round(std::abs(sub.extent_.xmin - extent_.xmin) / sub.dx_));
    }

    // Grid covering both grids at the finer cell size. Its edges are those of the grid among the
    // two that has its origin (xmin, ymax) and cell size, so that merging grids with themselves or
    // with grids inside them moves no edge; otherwise it is its own origin. Throws
    // std::runtime_error("Incompatible extents.") when grids_compatible(*this, other, tolerance)
    // is false. An empty `other` returns this grid.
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
    template <typename F>
    friend class Grid;
    friend Grid<bounded_extent> detail::union_grids(const Grid<bounded_extent>&, const Grid<bounded_extent>&,
                                                    double);

    // A grid cut from the grid of origin (origin_x, origin_y), whose first inner cell is there
    // (first_row, first_col); rows and cols are inner counts.
    Grid(const Box& extent, double dx, double dy, std::size_t rows, std::size_t cols, double origin_x,
         double origin_y, std::size_t first_row, std::size_t first_col)
        : extent_(extent),
          dx_(dx),
          dy_(dy),
          rows_(rows + (infinite ? 2 : 0)),
          cols_(cols + (infinite ? 2 : 0)),
          origin_x_(origin_x),
          origin_y_(origin_y),
          first_col_(first_col),
          first_row_(first_row) {}

    // Whether both grids place their edges from the same origin and cell size, as grids cut from
    // one grid do.
    bool same_origin(const Grid& o) const {
        return origin_x_ == o.origin_x_ && origin_y_ == o.origin_y_ && dx_ == o.dx_ && dy_ == o.dy_;
    }

    std::size_t inner_rows() const { return infinite ? rows_ - 2 : rows_; }
    std::size_t inner_cols() const { return infinite ? cols_ - 2 : cols_; }

    // The inner column or row holding a coordinate inside the extent, as col_of and row_of decide
    // it, from the estimate k: the quotient's rounding next to an edge can miss by one.
    std::size_t settle_col(double x, std::size_t k) const {
        while (k > 0 && x < x_edge(k)) --k;
        while (k + 1 < inner_cols() && x >= x_edge(k + 1)) ++k;
        return k;
    }
    std::size_t settle_row(double y, std::size_t k) const {
        while (k > 0 && y > y_edge(k)) --k;
        while (k + 1 < inner_rows() && y <= y_edge(k + 1)) ++k;
        return k;
    }

    // Indices of the bounded cells, for both kinds: an infinite grid's own index minus 1.
    std::size_t inner_col(double x) const { return infinite ? col_of(x) - 1 : col_of(x); }
    std::size_t inner_row(double y) const { return infinite ? row_of(y) - 1 : row_of(y); }

    static std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

    Box extent_;
    double dx_;
    double dy_;
    std::size_t rows_;
    std::size_t cols_;
    // Where the edges are placed from: the origin of the grid this one was cut from, and the
    // index of this grid's first inner column and row in it.
    double origin_x_;
    double origin_y_;
    std::size_t first_col_ = 0;
    std::size_t first_row_ = 0;
};

// The blocks of grid.split_into_blocks(max_cells), computed one at a time: block(i, j) is
// element i * block_cols() + j of that list, so a grid of any size is walked in constant memory.
class BlockLayout {
public:
    // Throws std::invalid_argument for max_cells == 0.
    BlockLayout(const Grid<bounded_extent>& grid, std::size_t max_cells);

    std::size_t block_rows() const { return block_rows_; }
    std::size_t block_cols() const { return block_cols_; }

    // With the grid's own edges.
    Grid<bounded_extent> block(std::size_t i, std::size_t j) const {
        if (whole_) return grid_;
        const std::size_t row = i * per_col_;
        const std::size_t col = j * per_row_;
        return grid_.cells(row, col, std::min(per_col_, grid_.rows() - row), std::min(per_row_, grid_.cols() - col));
    }

    // The extent of block(i, j), without making the grid.
    Box block_box(std::size_t i, std::size_t j) const { return {left(j), bottom(i), right(j), top(i)}; }

    // The block rows [first, second) whose extents meet the band from ymin to ymax, and the
    // block columns whose extents meet the band from xmin to xmax: the closed test of
    // Box::intersects, so that touching counts. Empty for a NaN or inverted band.
    std::pair<std::size_t, std::size_t> rows_meeting(double ymin, double ymax) const;
    std::pair<std::size_t, std::size_t> cols_meeting(double xmin, double xmax) const;

private:
    // Block edges: the grid's own edges at whole blocks of cells; the last block in each
    // direction ends on the grid's edge.
    double top(std::size_t i) const { return whole_ ? grid_.ymax() : grid_.y_edge(i * per_col_); }
    double bottom(std::size_t i) const {
        return whole_ ? grid_.ymin() : grid_.y_edge(std::min((i + 1) * per_col_, grid_.rows()));
    }
    double left(std::size_t j) const { return whole_ ? grid_.xmin() : grid_.x_edge(j * per_row_); }
    double right(std::size_t j) const {
        return whole_ ? grid_.xmax() : grid_.x_edge(std::min((j + 1) * per_row_, grid_.cols()));
    }

    Grid<bounded_extent> grid_;
    // A grid of fewer than max_cells cells is its own only block.
    bool whole_ = true;
    std::size_t block_rows_ = 1;
    std::size_t block_cols_ = 1;
    // Columns and rows of a full block.
    std::size_t per_row_ = 0;
    std::size_t per_col_ = 0;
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
            (infinite ? 2 : 0)),
      origin_x_(extent.xmin),
      origin_y_(extent.ymax) {}

// The quotient goes through std::min with the bound first, so a NaN quotient selects the bound
// instead of reaching a float-to-integer conversion. It only estimates the cell; the edges decide.
template <typename E>
inline std::size_t Grid<E>::col_of(double x) const {
    if constexpr (infinite) {
        if (x < extent_.xmin) return 0;
        if (x > extent_.xmax) return cols_ - 1;
        if (x == extent_.xmax) return cols_ - 2;
        // 0 only without inner columns, where nothing is left to settle.
        const double last_inner = static_cast<double>(cols_ - 2);
        const auto j = static_cast<std::size_t>(std::min(last_inner, std::floor((x - extent_.xmin) / dx_) + 1));
        return j == 0 ? 0 : settle_col(x, j - 1) + 1;
    } else {
        if (!(x >= extent_.xmin && x <= extent_.xmax) || cols_ == 0) throw std::out_of_range("x");
        if (x == extent_.xmax) return cols_ - 1;
        const double last = static_cast<double>(cols_ - 1);
        return settle_col(x, static_cast<std::size_t>(std::min(last, std::floor((x - extent_.xmin) / dx_))));
    }
}

template <typename E>
inline std::size_t Grid<E>::row_of(double y) const {
    if constexpr (infinite) {
        if (y > extent_.ymax) return 0;
        if (y < extent_.ymin) return rows_ - 1;
        if (y == extent_.ymin) return rows_ - 2;
        const double last_inner = static_cast<double>(rows_ - 2);
        const auto i = static_cast<std::size_t>(std::min(last_inner, std::floor((extent_.ymax - y) / dy_) + 1));
        return i == 0 ? 0 : settle_row(y, i - 1) + 1;
    } else {
        if (!(y >= extent_.ymin && y <= extent_.ymax) || rows_ == 0) throw std::out_of_range("y");
        if (y == extent_.ymin) return rows_ - 1;
        const double last = static_cast<double>(rows_ - 1);
        return settle_row(y, static_cast<std::size_t>(std::min(last, std::floor((extent_.ymax - y) / dy_))));
    }
}

template <typename E>
inline Box Grid<E>::cell_box(std::size_t row, std::size_t col) const {
    static_assert(infinite, "cell_box is defined for infinite grids only");
    constexpr double big = std::numeric_limits<double>::max();
    const double left = col == 0 ? -big : x_edge(col - 1);
    const double right = col == cols_ - 1 ? big : x_edge(col);
    const double top = row == 0 ? big : y_edge(row - 1);
    const double bottom = row == rows_ - 1 ? -big : y_edge(row);
    return {left, bottom, right, top};
}

template <typename E>
Grid<E> Grid<E>::cells(std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) const {
    if (row > inner_rows() || rows > inner_rows() - row || col > inner_cols() || cols > inner_cols() - col) {
        throw std::out_of_range("Sub-grid lies outside the grid.");
    }
    return Grid(Box{x_edge(col), y_edge(row + rows), x_edge(col + cols), y_edge(row)}, dx_, dy_, rows, cols,
                origin_x_, origin_y_, first_row_ + row, first_col_ + col);
}

template <typename E>
Grid<E> Grid<E>::shrink(const Box& box) const {
    if (box.is_empty()) return make_empty();
    if (extent_.xmin > box.xmin || extent_.ymin > box.ymin || box.xmax > extent_.xmax || box.ymax > extent_.ymax) {
        throw std::range_error("Cannot shrink extent to bounds larger than original.");
    }

    // The cells holding the box's corners, by the edges themselves: the left and top edges
    // found are never inside the box.
    const std::size_t c0 = inner_col(box.xmin);
    const std::size_t r0 = inner_row(box.ymax);
    const std::size_t c1 = inner_col(box.xmax);
    const std::size_t r1 = inner_row(box.ymin);
    std::size_t ncols = c1 - c0 + 1;
    std::size_t nrows = r1 - r0 + 1;

    // A box ending on a cell edge finds one cell too many; drop it, keeping at least two.
    if (nrows > 2 && box.ymin >= y_edge(r0 + nrows - 1)) nrows -= 1;
    if (ncols > 2 && x_edge(c0 + ncols - 1) >= box.xmax) ncols -= 1;

    Grid result = cells(r0, c0, nrows, ncols);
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
