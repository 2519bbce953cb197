#include "reference/cell_classification.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "reference/cell_area.h"
#include "zonix/geos/center_locator.h"
#include "zonix/geos/coordinates.h"

namespace zonix {
namespace {

// What classify_rows works with, reused between calls on one thread so that a ring allocates
// nothing once these have grown; given back after a ring that made them large.
struct RowScratch {
    struct Known {
        std::size_t row;
        std::size_t col;
        float value;
        const Cell* cell;       // determined cells only
        unsigned corners_taken;  // of a determined cell; see CellCoverage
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
    const std::size_t first_piece = out.size();

    std::optional<CenterLocator> locator;
    const auto inside = [&](std::size_t row, std::size_t col) {
        if (!locator) locator.emplace(context, ring, grid);
        return locator->contains_center(row, col);
    };

    thread_local RowScratch scratch_of_thread;
    RowScratch& scratch = scratch_of_thread;
    scratch.release_if_large();

    // The touched inner cells in row-major order, with their values; the centre tests of grazed
    // cells come in that order too, so a failing test always fails at the same cell.
    cells.in_order(scratch.entries);
    std::vector<RowScratch::Known>& known = scratch.known;
    known.clear();
    for (const TouchedCells::Entry& e : scratch.entries) {
        if (e.row == 0 || e.row > rows || e.col == 0 || e.col > cols) continue;
        const std::size_t i = e.row - 1;
        const std::size_t j = e.col - 1;
        if (e.cell->is_determined()) {
            const CellCoverage c = cell_coverage(*e.cell);
            known.push_back({i, j, static_cast<float>(c.fraction), e.cell, c.corners_taken});
        } else {
            known.push_back({i, j, inside(i, j) ? 1.0f : 0.0f, nullptr, 0});
        }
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
    // named by its first run, whose first cell is the region's first in row-major order.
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

    // A touched cell whose covered part takes in the first corner of a side the ring does not
    // touch, while the untouched cell beyond that side lies outside, contradicts it: the pieces
    // are those of a ring crossing itself (out and back along one line), whose slivers wound the
    // other way the left-hand area takes for the rest of the cell. Measured from that side
    // instead. Cells beyond the grid's inner cells that the ring never touched lie outside it.
    const auto outside_beyond = [&](std::size_t i, std::size_t j, int side) {
        const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(i) + (side == 1 ? -1 : side == 3 ? 1 : 0);
        const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(j) + (side == 0 ? -1 : side == 2 ? 1 : 0);
        if (r < 0 || c < 0 || r >= static_cast<std::ptrdiff_t>(rows) || c >= static_cast<std::ptrdiff_t>(cols)) {
            return cells.find(static_cast<std::size_t>(r + 1), static_cast<std::size_t>(c + 1)) == nullptr;
        }
        const std::size_t row = static_cast<std::size_t>(r);
        const std::size_t col = static_cast<std::size_t>(c);
        const auto first = gaps.begin() + static_cast<std::ptrdiff_t>(first_gap[row]);
        const auto last = gaps.begin() + static_cast<std::ptrdiff_t>(first_gap[row + 1]);
        const auto g = std::upper_bound(first, last, col, [](std::size_t v, const RowScratch::Gap& gap) { return v < gap.begin; });
        if (g == first || (g - 1)->end <= col) return false;  // touched
        return gap_value[static_cast<std::size_t>(g - 1 - gaps.begin())] == 0;
    };
    for (RowScratch::Known& k : known) {
        if (k.corners_taken == 0) continue;
        for (int side = 0; side < 4; ++side) {
            if ((k.corners_taken >> side & 1u) == 0 || !outside_beyond(k.row, k.col, side)) continue;
            const double v = covered_fraction_from(*k.cell, side);
            if (v == v) {
                k.value = static_cast<float>(v);
                break;
            }
        }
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

#ifndef NDEBUG
    if (GEOSisSimple_r(context, ring) == 1) {
        const std::vector<Coordinate> coords = read_coordinates(context, GEOSGeom_getCoordSeq_r(context, ring));
        assert(within_ring_area(out, first_piece, cells, grid, coords) && "a simple ring covers more than it encloses");
    }
#endif
    (void)first_piece;
}

bool within_ring_area(const std::vector<TablePiece>& table, std::size_t first, const TouchedCells& cells,
                      const Grid<bounded_extent>& grid, const std::vector<Coordinate>& coords) {
    constexpr double u = DBL_EPSILON / 2;
    const double w = grid.dx(), h = grid.dy(), cell = w * h;
    double total = 0, magnitude = 0;
    for (std::size_t k = first; k < table.size(); ++k) {
        const double n = static_cast<double>(table[k].end - table[k].begin);
        total += table[k].value * n;
        magnitude += std::abs(table[k].value) * n;
    }
    double xmin = HUGE_VAL, ymin = HUGE_VAL, xmax = -HUGE_VAL, ymax = -HUGE_VAL;
    double largest = std::max(std::max(std::abs(grid.xmin()), std::abs(grid.xmax())),
                              std::max(std::abs(grid.ymin()), std::abs(grid.ymax())));
    for (const Coordinate& c : coords) {
        xmin = std::min(xmin, c.x);
        ymin = std::min(ymin, c.y);
        xmax = std::max(xmax, c.x);
        ymax = std::max(ymax, c.y);
        largest = std::max(largest, std::max(std::abs(c.x), std::abs(c.y)));
    }

    // The rounding the computation may bring, term by term:
    // - each value is a double rounded to float: 2^-24 of its magnitude;
    // - a touched cell's polygons have at most its n coordinates and 4 corners per piece, all
    //   inside the cell, and ring_area rounds each of their k terms (each below w h) by 4 units
    //   and their sum by k units of the terms: below 2 (n + 8)^2 u of the cell area;
    // - every end of a piece is a crossing rounded by its slack, below 24 u of the largest
    //   coordinate (8 units of the segment's extent and of the place, see crossing_slack), and
    //   moving one corner of a polygon within a cell by e changes its area by less than
    //   e (w + h); the region between the ring and its rounded crossings is as small again;
    // - the ring's own area has n terms below its box's area, each rounded by 4 units, and a sum
    //   rounded by n units of them.
    double bound = std::ldexp(magnitude * cell, -24);
    double ends = 0;
    std::vector<TouchedCells::Entry> entries;
    cells.in_order(entries);
    for (const TouchedCells::Entry& e : entries) {
        double n = 0;
        for (const Traversal& t : e.cell->traversals()) {
            n += static_cast<double>(t.coords.size());
            ends += 2;
        }
        bound += 2 * (n + 8) * (n + 8) * u * cell;
    }
    bound += 2 * ends * 24 * u * largest * (w + h);
    const double n = static_cast<double>(coords.size());
    if (!coords.empty()) bound += (n + 4) * n * u * (xmax - xmin) * (ymax - ymin);
    return total * cell <= ring_area(coords) + bound;
}

}  // namespace zonix
