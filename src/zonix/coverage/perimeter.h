#pragma once

#include <memory>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/coverage/cell.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"
#include "zonix/coverage/traversal.h"

namespace zonix {

// Routes a ring's coordinates through the cells of `grid`, creating a Cell in `cells` (same
// counts as `grid`, initially all null) for every cell the ring touches. For polygon rings
// (`areal`), the piece that starts strictly inside the first cell is appended to `coords`, so
// that the walk continues past the ring's end and gives that cell one complete traversal
// through the ring's start. Throws std::invalid_argument when the matrix does not match the
// grid, and std::runtime_error("Invalid traversal") if the walk ever loses its cell.
void walk_ring(Matrix<std::unique_ptr<Cell>>& cells, std::vector<Coordinate>& coords,
               const Grid<infinite_extent>& grid, bool areal);

// Removes repeated vertices and there-and-back spikes (a vertex whose neighbours are the same
// point) from a closed ring, including a spike across the ring's closing vertex, and keeps the
// ring closed. The ring's area and its covered part of every cell stay the same, but a spike
// retraced exactly encloses nothing, so the cells it passes through could not tell which side
// of it is inside, and a spike at the ring's highest point defeats the orientation test.
// Returns whether anything was removed; a ring may shrink below 4 coordinates.
bool remove_spikes(std::vector<Coordinate>& ring);

// Position of a boundary point on the line that runs clockwise around the box from its
// lower-left corner: 0 there, H at the upper left, W + H at the upper right, 2H + W at the
// lower right. Throws std::runtime_error("Cannot calculate perimeter distance for point not on
// boundary.") for a point not exactly on a side.
double boundary_distance(const Box& box, const Coordinate& c);

// How far one goes back (counter-clockwise) along a boundary of the given perimeter from
// `stop` to reach `start`.
inline double ccw_gap(double stop, double start, double perimeter) {
    return (stop >= start ? stop : stop + perimeter) - start;
}

struct LeftHandArea {
    double inside = 0;     // area left of the crossing pieces, plus counter-clockwise closed rings
    double clockwise = 0;  // area of clockwise closed rings
    bool found = false;    // whether any piece or ring told something about the cell
};

// Area of the box left of the given usable traversals, assembled by following each piece and
// then the box boundary counter-clockwise to the start of the next piece (the one with the
// smallest ccw_gap, places compared exactly rather than as summed distances). Rings closed inside
// the box are measured on their own, by orientation. Pieces without distinct coordinates and
// closed pieces of zero area are skipped.
LeftHandArea left_hand_area(const Box& box, const std::vector<const Traversal*>& traversals);

// Fraction of the cell's area covered by the inside of the (counter-clockwise) ring that was
// walked, from the cell's informative traversals (Cell::informative_traversals). Not clamped to
// [0, 1]. Throws std::runtime_error("Cannot determine coverage fraction
// (it is either 0 or 100%)") for a cell that is not determined.
double covered_fraction(const Cell& cell);

}  // namespace zonix
