#pragma once

#include <vector>

#include "reference/cell.h"
#include "reference/traversal.h"
#include "zonix/geometry/box.h"

namespace zonix {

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

// Whether the piece's first and last coordinates are one point of the box exactly: a ring closed
// inside the cell, or a piece that left where it entered. A piece whose rounded crossings merely
// coincide, entering and leaving at two points rounding cannot tell apart, does not meet.
bool ends_meet(const Box& box, const Traversal& t);

struct LeftHandArea {
    double inside = 0;     // area left of the crossing pieces, plus counter-clockwise closed rings
    double clockwise = 0;  // area of clockwise closed rings
    bool found = false;    // whether any piece or ring told something about the cell
    // Bit k is set when the boundary at corner k (clockwise from the lower left: lower left,
    // upper left, upper right, lower right) borders the covered part.
    unsigned corners_taken = 0;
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

// The covered fraction and which corners border the covered part (see LeftHandArea). Side s
// (0 left, 1 top, 2 right, 3 bottom) runs clockwise from corner s to corner s + 1; a side that
// the ring does not touch at all lies covered exactly when its corners do.
struct CellCoverage {
    double fraction;
    unsigned corners_taken;
};
CellCoverage cell_coverage(const Cell& cell);

// The part of a determined cell enclosed by its pieces, measured from side `side` (0 left,
// 1 top, 2 right, 3 bottom) as a place known to lie outside the ring. The left-hand area tells
// inside from outside by the pieces' directions alone, which holds for a simple ring; a ring
// that runs out and back along one line, crossing itself, leaves slivers wound the other way,
// whose left-hand area is the rest of the cell. This measures the winding number of the pieces
// over the cell instead, from the side's middle, and gives its magnitude. NaN when the ring
// touches the side (corners included).
double covered_fraction_from(const Cell& cell, int side);

}  // namespace zonix
