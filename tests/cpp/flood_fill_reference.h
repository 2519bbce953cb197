#pragma once

// The dense classification the row classification replaced: every touched cell of a walk's
// cell matrix, then each 4-connected region of untouched cells flood-filled by one centre test.
// Kept beside the tests as the reference the row classification must match bit for bit.

#include <geos_c.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "reference/cell.h"
#include "zonix/geometry/grid.h"
#include "zonix/geos/center_locator.h"
#include "zonix/raster/raster.h"

namespace zonix {

// A table element not classified yet.
inline constexpr float unknown_cell = -1;

// Sets every element of the 4-connected region of -1 elements holding (row, col) to `value`;
// nothing when (row, col) is not -1. Other elements are never changed, so known values act as
// walls, and the fill never passes through a corner.
inline void flood_fill(Matrix<float>& table, std::size_t row, std::size_t col, float value) {
    const std::size_t rows = table.rows();
    const std::size_t cols = table.cols();
    // Span fill: each seed fills its whole run of unknowns in one row, then seeds the start of
    // every run of unknowns touching it in the rows above and below. The queue thus holds one
    // entry per run rather than one per cell; the filled region is the same.
    std::vector<std::pair<std::size_t, std::size_t>> seeds;
    seeds.emplace_back(row, col);
    while (!seeds.empty()) {
        const auto [r, c] = seeds.back();
        seeds.pop_back();
        float* line = table.data() + r * cols;
        // A run may be seeded twice; the second visit finds it filled.
        if (line[c] != unknown_cell) continue;
        std::size_t begin = c;
        while (begin > 0 && line[begin - 1] == unknown_cell) --begin;
        std::size_t end = c;
        while (end < cols && line[end] == unknown_cell) ++end;
        std::fill(line + begin, line + end, value);

        for (const std::size_t next : {r - 1, r + 1}) {
            // r - 1 wraps to a huge value above the first row.
            if (next >= rows) continue;
            const float* adjacent = table.data() + next * cols;
            for (std::size_t m = begin; m < end; ++m) {
                if (adjacent[m] == unknown_cell && (m == begin || adjacent[m - 1] != unknown_cell)) {
                    seeds.emplace_back(next, m);
                }
            }
        }
    }
}

// Fraction of every inner cell of a walked ring's grid that lies inside the ring: the exact
// covered fraction where the ring crosses a cell, 1 or 0 elsewhere. `cells` is the walk's cell
// matrix (on the infinite grid, outer ring included); `grid` is the bounded grid of the
// same extent and cell size, whose cells are the table's; `ring` is the GEOS ring that was
// walked, counter-clockwise. Untouched cells are classified one 4-connected region at a time,
// by one centre test per region. Throws std::invalid_argument when the matrix does not fit the
// grid.
inline Matrix<float> classify_cells(const Matrix<std::unique_ptr<Cell>>& cells, const Grid<bounded_extent>& grid,
                                    GEOSContextHandle_t context, const GEOSGeometry* ring) {
    if (cells.rows() != grid.rows() + 2 || cells.cols() != grid.cols() + 2) {
        throw std::invalid_argument("Cell matrix must have the grid's counts plus the outer ring.");
    }
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();
    Matrix<float> table(rows, cols, unknown_cell);

    // Built on first use: rings of a few cells often need no centre test at all, and preparing
    // a geometry costs more than walking such a ring.
    std::optional<CenterLocator> locator;
    const auto inside = [&](std::size_t row, std::size_t col) {
        if (!locator) locator.emplace(context, ring, grid);
        return locator->contains_center(row, col);
    };

    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            const Cell* cell = cells(i + 1, j + 1).get();
            if (cell == nullptr) continue;
            // A cell only grazed (through a corner, along degenerate pieces) is wholly inside or
            // outside.
            table(i, j) = cell->is_determined() ? static_cast<float>(cell->covered_fraction())
                                                : (inside(i, j) ? 1.0f : 0.0f);
        }
    }

    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            if (table(i, j) == unknown_cell) flood_fill(table, i, j, inside(i, j) ? 1.0f : 0.0f);
        }
    }
    return table;
}

}  // namespace zonix
