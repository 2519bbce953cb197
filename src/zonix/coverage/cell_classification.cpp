#include "zonix/coverage/cell_classification.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zonix/geos/center_locator.h"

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

namespace {

// What classify_rows works with, reused between calls on one thread so that a ring allocates
// nothing once these have grown; given back after a ring that made them large.
struct RowScratch {
    struct Known {
        std::size_t row;
        std::size_t col;
        float value;
    };
    // A run of untouched cells of one row.
    struct Gap {
        std::size_t row;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<TouchedCells::Entry> entries;
    std::vector<Known> known;
    std::vector<Gap> gaps;
    std::vector<std::size_t> first_gap;
    std::vector<std::size_t> first_known;
    std::vector<std::size_t> parent;
    std::vector<float> gap_value;

    void release_if_large() {
        constexpr std::size_t kept = 4096;
        if (entries.capacity() > kept || gaps.capacity() > kept || first_gap.capacity() > kept) *this = RowScratch();
    }
};

}  // namespace

void classify_rows(const TouchedCells& cells, const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                   const GEOSGeometry* ring, std::vector<TablePiece>& out) {
    if (cells.rows() != grid.rows() + 2 || cells.cols() != grid.cols() + 2) {
        throw std::invalid_argument("Cell matrix must have the grid's counts plus the outer ring.");
    }
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();

    std::optional<CenterLocator> locator;
    const auto inside = [&](std::size_t row, std::size_t col) {
        if (!locator) locator.emplace(context, ring, grid);
        return locator->contains_center(row, col);
    };

    thread_local RowScratch scratch_of_thread;
    RowScratch& scratch = scratch_of_thread;
    scratch.release_if_large();

    // The touched inner cells in row-major order, with their values, as classify_cells finds
    // them (in the same order, so that a failing centre test fails at the same cell).
    cells.in_order(scratch.entries);
    std::vector<RowScratch::Known>& known = scratch.known;
    known.clear();
    for (const TouchedCells::Entry& e : scratch.entries) {
        if (e.row == 0 || e.row > rows || e.col == 0 || e.col > cols) continue;
        const std::size_t i = e.row - 1;
        const std::size_t j = e.col - 1;
        known.push_back({i, j, e.cell->is_determined() ? static_cast<float>(e.cell->covered_fraction())
                                                       : (inside(i, j) ? 1.0f : 0.0f)});
    }

    // The runs of untouched cells of every row, in row-major order.
    std::vector<RowScratch::Gap>& gaps = scratch.gaps;
    std::vector<std::size_t>& first_gap = scratch.first_gap;
    std::vector<std::size_t>& first_known = scratch.first_known;
    gaps.clear();
    first_gap.resize(rows + 1);
    first_known.resize(rows + 1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        first_gap[i] = gaps.size();
        first_known[i] = k;
        std::size_t from = 0;
        for (; k < known.size() && known[k].row == i; ++k) {
            if (known[k].col > from) gaps.push_back({i, from, known[k].col});
            from = known[k].col + 1;
        }
        if (from < cols) gaps.push_back({i, from, cols});
    }
    first_gap[rows] = gaps.size();
    first_known[rows] = k;

    // Regions: runs of neighbouring rows that share a column are 4-connected. Each region is
    // named by its first run, whose first cell is where the flood fill would have started it.
    std::vector<std::size_t>& parent = scratch.parent;
    parent.resize(gaps.size());
    for (std::size_t g = 0; g < gaps.size(); ++g) parent[g] = g;
    const auto find = [&](std::size_t g) {
        while (parent[g] != g) {
            parent[g] = parent[parent[g]];
            g = parent[g];
        }
        return g;
    };
    for (std::size_t i = 1; i < rows; ++i) {
        std::size_t a = first_gap[i - 1];
        std::size_t b = first_gap[i];
        while (a < first_gap[i] && b < first_gap[i + 1]) {
            if (gaps[a].begin < gaps[b].end && gaps[b].begin < gaps[a].end) {
                const std::size_t ra = find(a);
                const std::size_t rb = find(b);
                if (ra < rb) parent[rb] = ra;
                if (rb < ra) parent[ra] = rb;
            }
            if (gaps[a].end <= gaps[b].end) {
                ++a;
            } else {
                ++b;
            }
        }
    }
    std::vector<float>& gap_value = scratch.gap_value;
    gap_value.resize(gaps.size());
    for (std::size_t g = 0; g < gaps.size(); ++g) {
        const std::size_t root = find(g);
        gap_value[g] = root == g ? (inside(gaps[g].row, gaps[g].begin) ? 1.0f : 0.0f) : gap_value[root];
    }

    // Each row's touched cells and runs, merged by column.
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t c = first_known[i];
        std::size_t g = first_gap[i];
        while (c < first_known[i + 1] || g < first_gap[i + 1]) {
            if (g == first_gap[i + 1] || (c < first_known[i + 1] && known[c].col < gaps[g].begin)) {
                if (known[c].value != 0) out.push_back({i, known[c].col, known[c].col + 1, known[c].value});
                ++c;
            } else {
                if (gap_value[g] != 0) out.push_back({i, gaps[g].begin, gaps[g].end, gap_value[g]});
                ++g;
            }
        }
    }
}

void flood_fill(Matrix<float>& table, std::size_t row, std::size_t col, float value) {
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
        if (line[c] != unknown) continue;
        std::size_t begin = c;
        while (begin > 0 && line[begin - 1] == unknown) --begin;
        std::size_t end = c;
        while (end < cols && line[end] == unknown) ++end;
        std::fill(line + begin, line + end, value);

        for (const std::size_t next : {r - 1, r + 1}) {
            // r - 1 wraps to a huge value above the first row.
            if (next >= rows) continue;
            const float* adjacent = table.data() + next * cols;
            for (std::size_t m = begin; m < end; ++m) {
                if (adjacent[m] == unknown && (m == begin || adjacent[m - 1] != unknown)) seeds.emplace_back(next, m);
            }
        }
    }
}

}  // namespace zonix
