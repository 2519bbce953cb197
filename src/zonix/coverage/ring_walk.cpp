#include "zonix/coverage/ring_walk.h"

#include <stdexcept>

namespace zonix {

void walk_ring(Matrix<std::unique_ptr<Cell>>& cells, std::vector<Coordinate>& coords,
               const Grid<infinite_extent>& grid, bool areal) {
    if (cells.rows() != grid.rows() || cells.cols() != grid.cols()) {
        throw std::invalid_argument("Cell matrix must have the grid's row and column counts.");
    }
    if (coords.empty()) return;

    // The first vertex must lie in its cell's box, which row_of and col_of can miss by one
    // cell through rounding next to a cell edge. The outer cells reach to the largest double,
    // so these steps end.
    const Coordinate& first = coords[0];
    std::size_t i = grid.row_of(first.y);
    std::size_t j = grid.col_of(first.x);
    while (grid.cell_box(i, j).ymax < first.y) --i;
    while (grid.cell_box(i, j).ymin > first.y) ++i;
    while (grid.cell_box(i, j).xmax < first.x) ++j;
    while (grid.cell_box(i, j).xmin > first.x) --j;
    std::size_t k = 0;
    bool pending = false;
    Coordinate pending_point{0, 0};
    bool first_piece_appended = false;

    while (k < coords.size()) {
        std::unique_ptr<Cell>& slot = cells(i, j);
        if (!slot) slot = std::make_unique<Cell>(grid.cell_box(i, j));
        Cell& cell = *slot;

        while (k < coords.size()) {
            const Coordinate c = pending ? pending_point : coords[k];
            cell.take(c, k > 0 ? &coords[k - 1] : nullptr);
            const Traversal& t = cell.last_traversal();
            if (t.has_exit()) {
                // The vertex that lay outside is fed again, to the next cell, after the point
                // where the ring entered it.
                pending_point = t.exit_coordinate();
                pending = pending_point != c;
                break;
            }
            if (!pending) ++k;
            pending = false;
        }

        cell.close_on_boundary();
        const Traversal& t = cell.last_traversal();
        if (!t.has_exit()) return;

        // Only the piece at the ring's first vertex starts strictly inside a cell; walking it
        // again after the ring's end completes that cell's traversal through the start.
        if (areal && !t.crosses() && !first_piece_appended) {
            first_piece_appended = true;
            coords.insert(coords.end(), t.coords.begin(), t.coords.end());
        }

        switch (t.exit) {
            case Side::LEFT: j -= 1; break;
            case Side::RIGHT: j += 1; break;
            case Side::TOP: i -= 1; break;
            case Side::BOTTOM: i += 1; break;
            default: throw std::runtime_error("Invalid traversal");
        }
        // Unsigned indices wrap below 0, so one test covers both ends.
        if (i >= cells.rows() || j >= cells.cols()) throw std::runtime_error("Invalid traversal");
    }
}

bool remove_spikes(std::vector<Coordinate>& ring) {
    const std::size_t original = ring.size();
    // Compacted in place: `n` coordinates kept so far, each differing from the one before.
    std::size_t n = 0;
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const Coordinate c = ring[k];
        if (n > 0 && ring[n - 1] == c) continue;
        if (n >= 2 && ring[n - 2] == c) {
            n -= 1;  // back where the spike started: drop its tip
            continue;
        }
        ring[n++] = c;
    }
    ring.resize(n);
    // A spike whose tip is the closing vertex: ..., P, V | V, P, ... ; open the ring at P.
    while (ring.size() >= 4 && ring[1] == ring[ring.size() - 2]) {
        ring.pop_back();
        ring.erase(ring.begin());
    }
    return ring.size() != original;
}

}  // namespace zonix
