#include "flood_fill.h"

#include <optional>
#include <queue>
#include <stdexcept>
#include <utility>

#include "geos_utils.h"

namespace zonix {
namespace {

constexpr float unknown = -1;

}  // namespace

Matrix<float> classify_cells(const Matrix<std::unique_ptr<Cell>>& cells, const Grid<bounded_extent>& grid,
                             GEOSContextHandle_t context, const GEOSGeometry* ring) {
    if (cells.rows() != grid.rows() + 2 || cells.cols() != grid.cols() + 2) {
        throw std::invalid_argument("Cell matrix must have the grid's counts plus the outer ring.");
    }
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();
    Matrix<float> table(rows, cols, unknown);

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
            if (table(i, j) == unknown) flood_fill(table, i, j, inside(i, j) ? 1.0f : 0.0f);
        }
    }
    return table;
}

void flood_fill(Matrix<float>& table, std::size_t row, std::size_t col, float value) {
    const std::size_t rows = table.rows();
    const std::size_t cols = table.cols();
    std::queue<std::pair<std::size_t, std::size_t>> queue;
    queue.emplace(row, col);

    while (!queue.empty()) {
        const auto [r, c] = queue.front();
        queue.pop();
        // A cell may be queued more than once; later visits find it filled.
        if (table(r, c) == value) continue;
        if (c > 0 && table(r, c - 1) == unknown) queue.emplace(r, c - 1);

        std::size_t end = c;
        while (end < cols && table(r, end) == unknown) {
            table(r, end) = value;
            ++end;
        }
        if (r > 0) {
            for (std::size_t m = c; m < end; ++m) {
                if (table(r - 1, m) == unknown) queue.emplace(r - 1, m);
            }
        }
        if (r + 1 < rows) {
            for (std::size_t m = c; m < end; ++m) {
                if (table(r + 1, m) == unknown) queue.emplace(r + 1, m);
            }
        }
    }
}

}  // namespace zonix
