#pragma once

#include <geos_c.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "zonix/coverage/cell.h"
#include "zonix/coverage/ring_walk.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// Fraction of every inner cell of a walked ring's grid that lies inside the ring: the exact
// covered fraction where the ring crosses a cell, 1 or 0 elsewhere. `cells` is the walk's cell
// matrix (on the infinite grid, outer ring included); `grid` is the bounded grid of the
// same extent and cell size, whose cells are the table's; `ring` is the GEOS ring that was
// walked, counter-clockwise. Untouched cells are classified one 4-connected region at a time,
// by one centre test per region. Throws std::invalid_argument when the matrix does not fit the
// grid.
Matrix<float> classify_cells(const Matrix<std::unique_ptr<Cell>>& cells, const Grid<bounded_extent>& grid,
                             GEOSContextHandle_t context, const GEOSGeometry* ring);

// Cells [begin, end) of one row of a table, all holding `value`.
struct TablePiece {
    std::size_t row;
    std::size_t begin;
    std::size_t end;
    float value;
};

// The same table as classify_cells gives for the same walk, cell for cell, as pieces in
// row-major order, leaving out the cells of value 0: touched cells one by one, and each run of
// untouched cells between them as one piece. The runs are grouped into the same 4-connected
// regions as the flood fill makes, each classified by the centre test of its first cell in
// row-major order, so the work grows with the rows and the touched cells, not with the area.
// `cells` is the walk's store on the infinite grid (outer ring included). Appends to `out`.
// Throws std::invalid_argument when the store does not fit the grid.
void classify_rows(const TouchedCells& cells, const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                   const GEOSGeometry* ring, std::vector<TablePiece>& out);

// Sets every element of the 4-connected region of -1 elements holding (row, col) to `value`;
// nothing when (row, col) is not -1. Other elements are never changed, so known values act as
// walls, and the fill never passes through a corner.
void flood_fill(Matrix<float>& table, std::size_t row, std::size_t col, float value);

}  // namespace zonix
