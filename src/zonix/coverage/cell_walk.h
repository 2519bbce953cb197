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

// The crossings of one segment a -> b with the sides of the cells it passes through: exit_point
// of each cell's box for a -> b, with the segment's slopes computed once instead of at every
// crossing.
class SegmentCrossings {
public:
    SegmentCrossings(const Coordinate& a, const Coordinate& b)
        : a_(a),
          b_(b),
          vertical_(a.x == b.x),
          horizontal_(a.y == b.y),
          up_(b.y > a.y),
          rightwards_(b.x > a.x),
          dy_dx_((b.y - a.y) / (b.x - a.x)),
          dx_dy_((b.x - a.x) / (b.y - a.y)),
          m_(std::abs(dy_dx_)) {}

    // exit_point(box, a, b), bit for bit; b lies outside the box.
    Crossing exit(const Box& box) const {
        if (vertical_ || horizontal_) return box.exit_crossing(a_, b_);
        // The side where the line meets the box's boundary, decided as Box::exit_crossing
        // decides it.
        Side side;
        if (up_) {
            const double y1 = rightwards_ ? (box.xmax - a_.x) * m_ + a_.y : (a_.x - box.xmin) * m_ + a_.y;
            side = box.ymax > y1 ? (rightwards_ ? Side::RIGHT : Side::LEFT) : Side::TOP;
        } else {
            const double y1 = rightwards_ ? a_.y - (box.xmax - a_.x) * m_ : a_.y - (a_.x - box.xmin) * m_;
            side = y1 > box.ymin ? (rightwards_ ? Side::RIGHT : Side::LEFT) : Side::BOTTOM;
        }
        // The corrections and the point of exit_point.
        const bool beside = b_.x > box.xmax || b_.x < box.xmin;
        const bool beyond = b_.y > box.ymax || b_.y < box.ymin;
        if ((side == Side::TOP && b_.y <= box.ymax && beside) || (side == Side::BOTTOM && b_.y >= box.ymin && beside)) {
            side = b_.x > box.xmax ? Side::RIGHT : Side::LEFT;
        } else if ((side == Side::RIGHT && b_.x <= box.xmax && beyond) ||
                   (side == Side::LEFT && b_.x >= box.xmin && beyond)) {
            side = b_.y > box.ymax ? Side::TOP : Side::BOTTOM;
        }
        if (side == Side::LEFT || side == Side::RIGHT) {
            const double edge = side == Side::LEFT ? box.xmin : box.xmax;
            const Coordinate& p = std::abs(edge - a_.x) <= std::abs(edge - b_.x) ? a_ : b_;
            const double y = p.x == edge ? p.y : p.y + (edge - p.x) * dy_dx_;
            if (std::isfinite(y)) return {side, {edge, std::min(box.ymax, std::max(box.ymin, y))}};
        } else {
            const double edge = side == Side::BOTTOM ? box.ymin : box.ymax;
            const Coordinate& p = std::abs(edge - a_.y) <= std::abs(edge - b_.y) ? a_ : b_;
            const double x = p.y == edge ? p.x : p.x + (edge - p.y) * dx_dy_;
            if (std::isfinite(x)) return {side, {std::min(box.xmax, std::max(box.xmin, x)), edge}};
        }
        // A slope beyond the double range: as exit_point has it.
        return exit_point(box, a_, b_);
    }

private:
    Coordinate a_;
    Coordinate b_;
    bool vertical_;
    bool horizontal_;
    bool up_;
    bool rightwards_;
    double dy_dx_;
    double dx_dy_;
    double m_;
};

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
    const std::size_t rows = edges.rows();
    const std::size_t cols = edges.cols();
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
        const SegmentCrossings segment(coords[k - 1], b);
        while (!box.contains(b)) {
            const Crossing x = segment.exit(box);
            visit.piece(p, x.coord);
            visit.leave(x.coord);
            p = x.coord;
            switch (x.side) {
                case Side::LEFT: j -= 1; break;
                case Side::RIGHT: j += 1; break;
                case Side::TOP: i -= 1; break;
                case Side::BOTTOM: i += 1; break;
                default: throw std::runtime_error("Invalid traversal");
            }
            // Unsigned indices wrap below 0, so one test covers both ends.
            if (i >= rows || j >= cols) throw std::runtime_error("Invalid traversal");
            box = edges.box(i, j);
            visit.enter(i, j, box, p);
        }
        visit.piece(p, b);
        p = b;
    }
    visit.leave(p);
    return visit;
}

}  // namespace zonix
