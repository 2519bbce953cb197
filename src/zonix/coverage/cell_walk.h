#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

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

// The cell (row i, column j) of the infinite grid whose closed box holds c. row_of and col_of can
// miss by one cell through rounding next to a cell edge; the boxes settle it. The outer cells
// reach to the largest double, so this ends.
inline void first_cell(const Grid<infinite_extent>& grid, const Coordinate& c, std::size_t& i, std::size_t& j) {
    i = grid.row_of(c.y);
    j = grid.col_of(c.x);
    while (grid.cell_box(i, j).ymax < c.y) --i;
    while (grid.cell_box(i, j).ymin > c.y) ++i;
    while (grid.cell_box(i, j).xmax < c.x) ++j;
    while (grid.cell_box(i, j).xmin > c.x) --j;
}

// Follows the path coords[0, n) through the cells of the infinite grid, cell to neighbouring
// cell, and tells `visit` what lies in each cell:
// - visit.enter(i, j, box, at) when the walk arrives in cell (i, j) at point `at` (first at the
//   cell holding the first coordinate, at that coordinate);
// - visit.piece(p, q) for every straight piece p -> q of the path inside that cell's closed box,
//   in path order: from where the path entered the cell to the next vertex or to where it
//   leaves;
// - visit.leave(at) when the walk leaves the cell at `at`, and at the last coordinate after it.
// Every crossing of a segment a -> b with a side is exit_point(box, a, b) of the cell it leaves,
// so each cell a segment passes through measures its crossings from the same two vertices. A
// vertex on a cell side stays in the cell the walk is in. Throws std::runtime_error("Invalid
// traversal") if the walk ever loses its cell.
template <typename Visitor>
void walk_cells(const Coordinate* coords, std::size_t n, const Grid<infinite_extent>& grid, Visitor& visit) {
    if (n == 0) return;
    constexpr double big = std::numeric_limits<double>::max();
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();
    std::size_t i = 0;
    std::size_t j = 0;
    first_cell(grid, coords[0], i, j);
    Box box = grid.cell_box(i, j);
    Coordinate p = coords[0];
    visit.enter(i, j, box, p);
    for (std::size_t k = 1; k < n; ++k) {
        const Coordinate& a = coords[k - 1];
        const Coordinate& b = coords[k];
        while (!box.contains(b)) {
            const Crossing x = exit_point(box, a, b);
            visit.piece(p, x.coord);
            visit.leave(x.coord);
            p = x.coord;
            // The neighbour's box shares the side crossed; its far side is the next edge, as
            // cell_box computes it.
            switch (x.side) {
                case Side::LEFT:
                    j -= 1;
                    box.xmax = box.xmin;
                    box.xmin = j == 0 ? -big : grid.x_edge(j - 1);
                    break;
                case Side::RIGHT:
                    j += 1;
                    box.xmin = box.xmax;
                    box.xmax = j + 1 >= cols ? big : grid.x_edge(j);
                    break;
                case Side::TOP:
                    i -= 1;
                    box.ymin = box.ymax;
                    box.ymax = i == 0 ? big : grid.y_edge(i - 1);
                    break;
                case Side::BOTTOM:
                    i += 1;
                    box.ymax = box.ymin;
                    box.ymin = i + 1 >= rows ? -big : grid.y_edge(i);
                    break;
                default: throw std::runtime_error("Invalid traversal");
            }
            // Unsigned indices wrap below 0, so one test covers both ends.
            if (i >= rows || j >= cols) throw std::runtime_error("Invalid traversal");
            visit.enter(i, j, box, p);
        }
        visit.piece(p, b);
        p = b;
    }
    visit.leave(p);
}

}  // namespace zonix
