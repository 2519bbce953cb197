#pragma once

#include <geos_c.h>

#include <cstddef>
#include <vector>

#include "reference/cell.h"
#include "reference/ring_walk.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// Cells [begin, end) of one row of a table, all holding `value`.
struct TablePiece {
    std::size_t row;
    std::size_t begin;
    std::size_t end;
    float value;
};

// Fraction of every inner cell of a walked ring's grid that lies inside the ring, as pieces in
// row-major order, leaving out the cells of value 0: the exact covered fraction of every touched
// cell one by one (1 or 0 for a cell only grazed, through a corner or along degenerate pieces,
// by its centre test), and each run of untouched cells between them as one piece. The runs are
// grouped into 4-connected regions, each classified by the centre test of its first cell in
// row-major order, so the work grows with the rows and the touched cells, not with the area.
// A touched cell whose pieces say a side is covered while the untouched cell beyond it lies
// outside (the pieces of a ring crossing itself) is measured from that side instead
// (covered_fraction_from). `cells` is the walk's store on the infinite grid (outer ring
// included); `grid` is the bounded grid of the same extent and cell size, whose cells are the
// table's; `ring` is the GEOS ring that was walked, counter-clockwise. Appends to `out`. Throws
// std::invalid_argument when the store does not fit the grid.
//
// In debug builds, asserts of a simple ring that its pieces stay within its area (see
// within_ring_area).
void classify_rows(const TouchedCells& cells, const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                   const GEOSGeometry* ring, std::vector<TablePiece>& out);

// Whether the pieces table[first, end) of one ring, times the cell area, add up to no more than
// the area the closed ring `coords` encloses plus the rounding the computation may bring: a
// simple ring never covers more than its own area, which a cell taken the long way round
// exceeds by a whole cell. `cells` and `grid` are those given to classify_rows.
bool within_ring_area(const std::vector<TablePiece>& table, std::size_t first, const TouchedCells& cells,
                      const Grid<bounded_extent>& grid, const std::vector<Coordinate>& coords);

}  // namespace zonix
