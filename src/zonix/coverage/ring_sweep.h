#pragma once

#include <cstddef>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"

namespace zonix {

// Cells [begin, end) of one row of a ring's table, all holding `value`.
struct RingPiece {
    std::size_t row;
    std::size_t begin;
    std::size_t end;
    double value;
};

// The fraction of every inner cell of `grid` (an infinite grid around the ring, outer ring of
// cells included) that the closed ring covers, as pieces in row-major order on the inner cells
// (row 0 is the grid's row 1), cells of value 0 left out: each cell the ring passes through on
// its own, each run of cells between them as one piece.
//
// The ring is walked once through the cells (walk_cells). Every piece of it in a cell adds its
// cover (its rise, end y minus start y) and its area (cover times its mean distance to the
// cell's right side); a cell's integral of the ring's winding number is then, up to sign, its
// area sum plus its width times the covers of all pieces left of it in its row, which a running
// sum per row gives. No sorting of pieces along a cell's boundary, no point-in-polygon test: the
// running sum is the winding number. The value of a cell is the magnitude of that integral over
// the cell's area, so the ring's orientation does not matter, and a ring that crosses itself
// covers each cell by the winding it gives there.
//
// Exactness. A cell whose interior no piece enters (wholly inside or outside, or touched only
// along its sides or at a corner) has an integer winding number, which is the running sum over
// the row's height; that sum, computed in double-double from covers taken exactly, is within a
// few units of the integer and is rounded to it: such cells are exactly 0, 1, or the number of
// turns. A vertical piece on a cell side belongs to the cell on its left, where it adds no area
// and gives its cover to the cells on its right; a piece along a top or bottom side adds nothing.
// So a ring traced along cell edges covers its cells exactly 1 and its neighbours exactly 0.
// The running sums are exact up to one final rounding, so a cell's value depends only on its
// own pieces, not on how far the grid reaches: every crop and block of a grid gives a cell the
// same value.
//
// Appends to `out`. Throws std::runtime_error("Invalid traversal") if the walk loses its cell
// and std::length_error when the grid has 2^31 rows or columns or more.
void sweep_ring(const std::vector<Coordinate>& ring, const Grid<infinite_extent>& grid, std::vector<RingPiece>& out);

// Removes repeated vertices and there-and-back spikes (a vertex whose neighbours are the same
// point) from a closed ring, including a spike across the ring's closing vertex, and keeps the
// ring closed. The ring's area and its covered part of every cell stay the same; the walk gets
// shorter. Returns whether anything was removed; a ring may shrink below 4 coordinates.
bool remove_spikes(std::vector<Coordinate>& ring);

// A cell of a line's walk and the length of the line inside it.
struct CellLength {
    std::size_t row;  // infinite-grid indices: 0 and the last index lie beyond the extent
    std::size_t col;
    double length;
};

// The length of the path inside every cell of `grid` it passes through, in row-major order:
// each cell's length is the sum, in the order the path visits the cell, of the lengths of its
// visits, each the sum of its pieces' lengths in path order. Written into `out` (cleared first).
// Throws as sweep_ring does.
void line_lengths(const std::vector<Coordinate>& line, const Grid<infinite_extent>& grid, std::vector<CellLength>& out);

}  // namespace zonix
