#include "zonix/geometry/grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zonix {

bool grids_compatible(const Grid<bounded_extent>& a, const Grid<bounded_extent>& b, double tolerance) {
    if (a.empty() || b.empty()) return true;
    const double mdx = std::min(a.dx(), b.dx());
    const double mdy = std::min(a.dy(), b.dy());
    // The bound scales with the finer cell size. A grid whose cells have no size on one side
    // (rows or columns 0) cannot be aligned with anything.
    const auto integral = [](double v, double bound) { return std::abs(v - std::round(v)) <= bound; };
    return mdx > 0 && mdy > 0 && integral(std::max(a.dx(), b.dx()) / mdx, mdx * tolerance) &&
           integral(std::max(a.dy(), b.dy()) / mdy, mdy * tolerance) &&
           integral(std::abs(b.xmin() - a.xmin()) / mdx, mdx * tolerance) &&
           integral(std::abs(b.ymax() - a.ymax()) / mdy, mdy * tolerance);
}

namespace detail {

std::size_t cell_count(double span, double size, const char* size_message, const char* count_message) {
    if (!(span > 0)) return 0;
    if (!(size > 0)) throw std::invalid_argument(size_message);
    // Counts stay below 2^53 so that every index is exact as a double too.
    const double n = std::round(span / size);
    if (!(n <= 9007199254740992.0)) throw std::invalid_argument(count_message);
    return static_cast<std::size_t>(n);
}

Grid<bounded_extent> union_grids(const Grid<bounded_extent>& a, const Grid<bounded_extent>& b, double tolerance) {
    if (!grids_compatible(a, b, tolerance)) throw std::runtime_error("Incompatible extents.");

    if (b.empty()) return a;

    const double mdx = std::min(a.dx(), b.dx());
    const double mdy = std::min(a.dy(), b.dy());
    if (!(mdx > 0 && mdy > 0)) {
        throw std::invalid_argument("Cannot merge grids: a grid without a positive cell size has no resolution.");
    }

    const double left = std::min(a.xmin(), b.xmin());
    const double top = std::max(a.ymax(), b.ymax());
    const double x_end = std::max(a.xmax(), b.xmax());
    const double y_end = std::min(a.ymin(), b.ymin());

    // The edges of a grid that starts where the union starts, at its cell size: merging a grid
    // with itself or with a grid inside it keeps every edge.
    const auto starts_union = [&](const Grid<bounded_extent>& g) {
        return g.dx() == mdx && g.dy() == mdy && g.xmin() == left && g.ymax() == top;
    };
    const Grid<bounded_extent>* base = starts_union(a) ? &a : starts_union(b) ? &b : nullptr;
    const double origin_x = base != nullptr ? base->origin_x_ : left;
    const double origin_y = base != nullptr ? base->origin_y_ : top;
    const double first_col = base != nullptr ? static_cast<double>(base->first_col_) : 0;
    const double first_row = base != nullptr ? static_cast<double>(base->first_row_) : 0;

    // Whole cells of the finer size; the far edges never fall short of either grid's.
    const double n = std::round((x_end - left) / mdx);
    const double right = std::max((first_col + n) * mdx + origin_x, x_end);
    const double m = std::round((top - y_end) / mdy);
    const double bottom = std::min(origin_y - (first_row + m) * mdy, y_end);

    const Grid<bounded_extent> merged(Box{left, bottom, right, top}, mdx, mdy);
    if (base == nullptr) return merged;
    return Grid<bounded_extent>(merged.extent(), mdx, mdy, merged.rows(), merged.cols(), origin_x, origin_y,
                                base->first_row_, base->first_col_);
}

}  // namespace detail

BlockLayout::BlockLayout(const Grid<bounded_extent>& grid, std::size_t max_cells) : grid_(grid) {
    if (max_cells == 0) throw std::invalid_argument("Cannot split a grid into blocks of at most 0 cells.");

    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();
    std::size_t cells = 0;
    if (!__builtin_mul_overflow(rows, cols, &cells) && cells < max_cells) return;

    // Here rows and cols are both at least 1, since the grid has at least max_cells >= 1 cells.
    // Bands of whole rows when a row fits, otherwise single-row strips.
    const std::size_t per_row = std::min(cols, max_cells);
    const std::size_t per_col = max_cells / per_row;
    whole_ = false;
    block_cols_ = (cols - 1) / per_row + 1;
    block_rows_ = (rows - 1) / per_col + 1;
    per_row_ = per_row;
    per_col_ = per_col;
}

namespace {

// The first index in [0, n) at which the non-decreasing predicate holds, n when it never does.
template <typename P>
std::size_t first_where(std::size_t n, P holds) {
    std::size_t low = 0;
    while (low < n) {
        const std::size_t mid = low + (n - low) / 2;
        if (holds(mid)) {
            n = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

}  // namespace

// Block edges move monotonically with the index, so each end of the range is one binary search.
std::pair<std::size_t, std::size_t> BlockLayout::rows_meeting(double ymin, double ymax) const {
    if (!(ymin <= ymax)) return {0, 0};
    const std::size_t first = first_where(block_rows_, [&](std::size_t i) { return bottom(i) <= ymax; });
    const std::size_t end = first_where(block_rows_, [&](std::size_t i) { return top(i) < ymin; });
    return {first, std::max(first, end)};
}

std::pair<std::size_t, std::size_t> BlockLayout::cols_meeting(double xmin, double xmax) const {
    if (!(xmin <= xmax)) return {0, 0};
    const std::size_t first = first_where(block_cols_, [&](std::size_t j) { return right(j) >= xmin; });
    const std::size_t end = first_where(block_cols_, [&](std::size_t j) { return left(j) > xmax; });
    return {first, std::max(first, end)};
}

}  // namespace zonix
