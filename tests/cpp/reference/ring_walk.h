#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "reference/cell.h"
#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// The cells a walk touched, by position on a grid of rows x cols cells; the others are never
// made, so a ring costs memory and time by its length, not by the area it encloses. A store can
// be reset for another walk and keeps its room, cells included, for the next one.
class TouchedCells {
public:
    // The position of one touched cell and the cell.
    struct Entry {
        std::size_t row;
        std::size_t col;
        const Cell* cell;
    };

    // Room for about `expected` cells is made at once.
    TouchedCells(std::size_t rows, std::size_t cols, std::size_t expected = 8);

    // Empty again, for a grid of rows x cols cells. A store that had grown past a few thousand
    // cells gives its room back first, so a thread's store stays small between large rings.
    void reset(std::size_t rows, std::size_t cols, std::size_t expected);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return used_; }

    // The cell at (row, col), made with `box` the first time. A reference stays valid until
    // the next call.
    Cell& at(std::size_t row, std::size_t col, const Box& box);

    // Null when the cell was not touched.
    const Cell* find(std::size_t row, std::size_t col) const;

    // Every touched cell, in row-major order, written into `out` (cleared first).
    void in_order(std::vector<Entry>& out) const;

private:
    static constexpr std::size_t empty_slot = static_cast<std::size_t>(-1);
    std::size_t slot_of(std::size_t key) const;
    void grow();

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::size_t used_ = 0;      // cells_[0, used_) are this walk's; the rest are kept for reuse
    std::vector<Cell> cells_;
    std::vector<std::size_t> keys_;  // row * cols + col of each cell in use, in the order made
    // Open addressing: the index into cells_ of the cell whose key hashes there, or empty_slot.
    std::vector<std::size_t> slots_;
};

// Routes a ring's coordinates through the cells of `grid`, creating a Cell in `cells` (same
// counts as `grid`, initially all null) for every cell the ring touches. For polygon rings
// (`areal`), the piece that starts strictly inside the first cell is appended to `coords`, so
// that the walk continues past the ring's end and gives that cell one complete traversal
// through the ring's start. Throws std::invalid_argument when the matrix does not match the
// grid, and std::runtime_error("Invalid traversal") if the walk ever loses its cell.
void walk_ring(Matrix<std::unique_ptr<Cell>>& cells, std::vector<Coordinate>& coords,
               const Grid<infinite_extent>& grid, bool areal);

// The same walk, keeping the touched cells only.
void walk_ring(TouchedCells& cells, std::vector<Coordinate>& coords, const Grid<infinite_extent>& grid, bool areal);

}  // namespace zonix
