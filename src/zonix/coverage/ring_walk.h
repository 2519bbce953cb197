#pragma once

#include <memory>
#include <vector>

#include "zonix/coverage/cell.h"
#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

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

}  // namespace zonix
