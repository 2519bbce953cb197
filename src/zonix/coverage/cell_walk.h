#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"

namespace zonix {

// Where the segment from -> to leaves the box, `to` lying outside it. The side is the box's
// crossing unless rounding named a side the segment cannot reach (the top when it ends below the
// top, or on the top's line beside the box, which a sloped segment meets only there; and so on),
// which would carry the walk past the segment's end cell, off the grid or across an edge it
// never crosses; it then leaves through the side facing its end. The point is measured from the
// end nearer to that side: from the far end, rounding grows with the segment's length and can
// swap the crossings of two segments meeting at a vertex next to a cell edge. It is clamped onto
// the side, so it lies in the boxes of both cells that share the side.
inline Crossing exit_point(const Box& box, const Coordinate& from, const Coordinate& to) {
    Crossing x = box.exit_crossing(from, to);
    // Axis-parallel segments leave exactly where they are; nothing to refine.
    if (from.x == to.x || from.y == to.y) return x;

    const bool beside = to.x > box.xmax || to.x < box.xmin;
    const bool beyond = to.y > box.ymax || to.y < box.ymin;
    if ((x.side == Side::TOP && to.y <= box.ymax && beside) || (x.side == Side::BOTTOM && to.y >= box.ymin && beside)) {
        x.side = to.x > box.xmax ? Side::RIGHT : Side::LEFT;
    } else if ((x.side == Side::RIGHT && to.x <= box.xmax && beyond) ||
               (x.side == Side::LEFT && to.x >= box.xmin && beyond)) {
        x.side = to.y > box.ymax ? Side::TOP : Side::BOTTOM;
    }

    if (x.side == Side::LEFT || x.side == Side::RIGHT) {
        const double edge = x.side == Side::LEFT ? box.xmin : box.xmax;
        const Coordinate& p = std::abs(edge - from.x) <= std::abs(edge - to.x) ? from : to;
        const double y = p.x == edge ? p.y : p.y + (edge - p.x) * ((to.y - from.y) / (to.x - from.x));
        // A slope beyond the double range (ends apart by a few subnormals) gives no better point.
        if (std::isfinite(y)) x.coord = {edge, std::min(box.ymax, std::max(box.ymin, y))};
        else x.coord.x = edge;
    } else {
        const double edge = x.side == Side::BOTTOM ? box.ymin : box.ymax;
        const Coordinate& p = std::abs(edge - from.y) <= std::abs(edge - to.y) ? from : to;
        const double v = p.y == edge ? p.x : p.x + (edge - p.y) * ((to.x - from.x) / (to.y - from.y));
        if (std::isfinite(v)) x.coord = {std::min(box.xmax, std::max(box.xmin, v)), edge};
        else x.coord.y = edge;
    }
    return x;
}

// The cell sides of an infinite grid, computed once for a walk: the left side of every column
// and the top of every row, with the outer cells reaching to the largest double, each exactly as
// Grid::cell_box computes it. The room is kept by reset() for the next grid.
class CellEdges {
public:
    CellEdges() = default;
    explicit CellEdges(const Grid<infinite_extent>& grid) { reset(grid); }

    void reset(const Grid<infinite_extent>& grid) {
        constexpr double big = std::numeric_limits<double>::max();
        grid_ = grid;
        const std::size_t rows = grid.rows(), cols = grid.cols();
        x_.resize(cols + 1);
        y_.resize(rows + 1);
        x_[0] = -big;
        for (std::size_t j = 1; j < cols; ++j) x_[j] = grid.x_edge(j - 1);
        x_[cols] = big;
        y_[0] = big;
        for (std::size_t i = 1; i < rows; ++i) y_[i] = grid.y_edge(i - 1);
        y_[rows] = -big;
    }

    const Grid<infinite_extent>& grid() const { return grid_; }
    std::size_t rows() const { return grid_.rows(); }
    std::size_t cols() const { return grid_.cols(); }
    // Left side of column j and top of row i, j <= cols and i <= rows.
    double x(std::size_t j) const { return x_[j]; }
    double y(std::size_t i) const { return y_[i]; }
    Box box(std::size_t i, std::size_t j) const { return {x_[j], y_[i + 1], x_[j + 1], y_[i]}; }

    // The cell (row i, column j) whose closed box holds c. row_of and col_of can miss by one
    // cell through rounding next to a cell edge; the sides settle it. The outer cells reach to
    // the largest double, so this ends.
    void cell_of(const Coordinate& c, std::size_t& i, std::size_t& j) const {
        i = grid_.row_of(c.y);
        j = grid_.col_of(c.x);
        while (y_[i] < c.y) --i;
        while (y_[i + 1] > c.y) ++i;
        while (x_[j + 1] < c.x) ++j;
        while (x_[j] > c.x) --j;
    }

private:
    Grid<infinite_extent> grid_ = Grid<infinite_extent>::make_empty();
    std::vector<double> x_;
    std::vector<double> y_;
};

namespace walk_detail {

// The cells of a segment a -> b from the cell (i, j) holding a, whose box is `box`, on to the
// cell holding b, for a segment going the way of DX and DY (-1, 0 or 1 each, not both 0): as
// walk_cells tells them, with every crossing exit_point(box, a, b) bit for bit. Knowing the
// direction settles most of exit_point's tests once per segment: going right (DX > 0), the
// walk's boxes never start right of a and never end right of b, so b lies beyond the right side
// or not at all beyond the left one, a never beyond the right one, and the box's crossing with
// the line, its corrections and the choice of the nearer end each come down to one comparison.
// On a side through a, measured from a, the crossing is exit_point's own test value y1.
template <int DX, int DY, typename Visitor>
inline void cross_cells(const Coordinate& a, const Coordinate& b, const CellEdges& edges, std::size_t& i,
                        std::size_t& j, Box& box, Coordinate& p, Visitor& visit) {
    static_assert((DX != 0 || DY != 0) && DX >= -1 && DX <= 1 && DY >= -1 && DY <= 1, "a direction");
    const std::size_t rows = edges.rows();
    const std::size_t cols = edges.cols();
    // As exit_point computes them; unused for axis-parallel segments.
    const double dy_dx = DX != 0 && DY != 0 ? (b.y - a.y) / (b.x - a.x) : 0;
    const double dx_dy = DX != 0 && DY != 0 ? (b.x - a.x) / (b.y - a.y) : 0;
    const double m = std::abs(dy_dx);
    for (;;) {
        // Whether b lies beyond the side the segment heads for, in x and in y.
        const bool beyond_x = DX > 0 ? b.x > box.xmax : DX < 0 ? b.x < box.xmin : false;
        const bool beyond_y = DY > 0 ? b.y > box.ymax : DY < 0 ? b.y < box.ymin : false;
        if (!(beyond_x || beyond_y)) return;
        Coordinate x;
        bool across_x;
        if (DY == 0) {
            across_x = true;
            x = {DX > 0 ? box.xmax : box.xmin, a.y};
        } else if (DX == 0) {
            across_x = false;
            x = {a.x, DY > 0 ? box.ymax : box.ymin};
        } else {
            const double reach = DX > 0 ? box.xmax - a.x : a.x - box.xmin;
            const double y1 = DY > 0 ? reach * m + a.y : a.y - reach * m;
            const bool line_across_x = DY > 0 ? box.ymax > y1 : y1 > box.ymin;
            across_x = beyond_x && (!beyond_y || line_across_x);
            bool finite;
            if (across_x) {
                const double edge = DX > 0 ? box.xmax : box.xmin;
                const double beyond = DX > 0 ? b.x - edge : edge - b.x;
                const double y = reach <= beyond ? (a.x == edge ? a.y : y1) : b.y + (edge - b.x) * dy_dx;
                finite = std::isfinite(y);
                x = {edge, std::min(box.ymax, std::max(box.ymin, y))};
            } else {
                const double edge = DY > 0 ? box.ymax : box.ymin;
                const double from_a = DY > 0 ? edge - a.y : a.y - edge;
                const double beyond = DY > 0 ? b.y - edge : edge - b.y;
                const double v = from_a <= beyond ? (a.y == edge ? a.x : a.x + (edge - a.y) * dx_dy)
                                                  : b.x + (edge - b.y) * dx_dy;
                finite = std::isfinite(v);
                x = {std::min(box.xmax, std::max(box.xmin, v)), edge};
            }
            // A slope beyond the double range (ends apart by a few subnormals): as exit_point has it.
            if (!finite) x = exit_point(box, a, b).coord;
        }
        visit.piece(p, x);
        visit.leave(x);
        p = x;
        if (across_x) {
            if (DX > 0) {
                j += 1;
                box.xmin = box.xmax;
                box.xmax = edges.x(j + 1);
            } else {
                j -= 1;
                box.xmax = box.xmin;
                box.xmin = edges.x(j);
            }
        } else if (DY > 0) {
            i -= 1;
            box.ymin = box.ymax;
            box.ymax = edges.y(i);
        } else {
            i += 1;
            box.ymax = box.ymin;
            box.ymin = edges.y(i + 1);
        }
        // Unsigned indices wrap below 0, so one test covers both ends.
        if (i >= rows || j >= cols) throw std::runtime_error("Invalid traversal");
        visit.enter(i, j, box, p);
    }
}

}  // namespace walk_detail

// Follows the path coords[0, n) through the cells of the infinite grid whose sides `edges`
// holds, cell to neighbouring cell, and tells `visit` what lies in each cell:
// - visit.enter(i, j, box, at) when the walk arrives in cell (i, j) at point `at` (first at the
//   cell holding the first coordinate, at that coordinate);
// - visit.piece(p, q) for every straight piece p -> q of the path inside that cell's closed box,
//   in path order: from where the path entered the cell to the next vertex or to where it
//   leaves;
// - visit.leave(at) when the walk leaves the cell at `at`, and at the last coordinate after it.
// Every crossing of a segment a -> b with a side is exit_point(box, a, b) of the cell it leaves,
// so each cell a segment passes through measures its crossings from the same two vertices. A
// vertex on a cell side stays in the cell the walk is in. Throws std::runtime_error("Invalid
// traversal") if the walk ever loses its cell. The visitor is taken and given back by value, so
// that its state can live in registers while the walk runs.
template <typename Visitor>
Visitor walk_cells(const Coordinate* coords, std::size_t n, const CellEdges& edges, Visitor visit) {
    if (n == 0) return visit;
    std::size_t i = 0;
    std::size_t j = 0;
    edges.cell_of(coords[0], i, j);
    Box box = edges.box(i, j);
    Coordinate p = coords[0];
    visit.enter(i, j, box, p);
    for (std::size_t k = 1; k < n; ++k) {
        const Coordinate& b = coords[k];
        if (box.contains(b)) {
            visit.piece(p, b);
            p = b;
            continue;
        }
        const Coordinate& a = coords[k - 1];
        if (a.x == b.x) {
            if (b.y > a.y) walk_detail::cross_cells<0, 1>(a, b, edges, i, j, box, p, visit);
            else walk_detail::cross_cells<0, -1>(a, b, edges, i, j, box, p, visit);
        } else if (a.y == b.y) {
            if (b.x > a.x) walk_detail::cross_cells<1, 0>(a, b, edges, i, j, box, p, visit);
            else walk_detail::cross_cells<-1, 0>(a, b, edges, i, j, box, p, visit);
        } else if (b.y > a.y) {
            if (b.x > a.x) walk_detail::cross_cells<1, 1>(a, b, edges, i, j, box, p, visit);
            else walk_detail::cross_cells<-1, 1>(a, b, edges, i, j, box, p, visit);
        } else {
            if (b.x > a.x) walk_detail::cross_cells<1, -1>(a, b, edges, i, j, box, p, visit);
            else walk_detail::cross_cells<-1, -1>(a, b, edges, i, j, box, p, visit);
        }
        visit.piece(p, b);
        p = b;
    }
    visit.leave(p);
    return visit;
}

}  // namespace zonix
