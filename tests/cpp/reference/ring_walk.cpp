#include "reference/ring_walk.h"

#include <algorithm>
#include <stdexcept>

namespace zonix {

namespace {

// The walk itself; cell_at(i, j) gives the cell at (i, j) of the grid, made on first use. The
// cell is asked for again after every step, since making a new cell may move the others.
template <typename CellAt>
void walk(CellAt&& cell_at, std::vector<Coordinate>& coords, const Grid<infinite_extent>& grid, bool areal) {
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
    LinePoint pending_at;  // where the pending point lies exactly
    bool first_piece_appended = false;
    LinePoint first_exit;  // where the first piece left its cell exactly

    while (k < coords.size()) {
        Cell& cell = cell_at(i, j);

        while (k < coords.size()) {
            const Coordinate c = pending ? pending_point : coords[k];
            cell.take(c, k > 0 ? &coords[k - 1] : nullptr, pending ? &pending_at : nullptr);
            const Traversal& t = cell.last_traversal();
            if (t.has_exit()) {
                // The vertex that lay outside is fed again, to the next cell, after the point
                // where the ring entered it.
                pending_point = t.exit_coordinate();
                pending_at = t.exit_point;
                pending = pending_point != c;
                break;
            }
            if (!pending) ++k;
            pending = false;
        }

        cell.close_on_boundary();
        Traversal& t = cell.last_traversal();
        if (!t.has_exit()) return;
        // The ring's end: the walk has come back through the first piece, whose exit point,
        // appended as a vertex, is the rounded crossing it was.
        if (k >= coords.size() && first_piece_appended) t.exit_point = first_exit;

        // Only the piece at the ring's first vertex starts strictly inside a cell; walking it
        // again after the ring's end completes that cell's traversal through the start.
        if (areal && !t.crosses() && !first_piece_appended) {
            first_piece_appended = true;
            first_exit = t.exit_point;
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
        if (i >= grid.rows() || j >= grid.cols()) throw std::runtime_error("Invalid traversal");
    }
}

std::size_t hash_key(std::size_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17); }

}  // namespace

TouchedCells::TouchedCells(std::size_t rows, std::size_t cols, std::size_t expected) { reset(rows, cols, expected); }

void TouchedCells::reset(std::size_t rows, std::size_t cols, std::size_t expected) {
    constexpr std::size_t kept = 4096;
    if (cells_.capacity() > kept) {
        std::vector<Cell>().swap(cells_);
        std::vector<std::size_t>().swap(keys_);
        std::vector<std::size_t>().swap(slots_);
    }
    rows_ = rows;
    cols_ = cols;
    used_ = 0;
    keys_.clear();
    keys_.reserve(expected);
    std::size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    slots_.assign(slots, empty_slot);
}

std::size_t TouchedCells::slot_of(std::size_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash_key(key) & mask;
    while (slots_[s] != empty_slot && keys_[slots_[s]] != key) s = (s + 1) & mask;
    return s;
}

void TouchedCells::grow() {
    slots_.assign(slots_.size() * 2, empty_slot);
    for (std::size_t k = 0; k < used_; ++k) slots_[slot_of(keys_[k])] = k;
}

Cell& TouchedCells::at(std::size_t row, std::size_t col, const Box& box) {
    const std::size_t key = row * cols_ + col;
    std::size_t s = slot_of(key);
    if (slots_[s] != empty_slot) return cells_[slots_[s]];
    // At most half full, so that probes stay short.
    if (2 * (used_ + 1) > slots_.size()) {
        grow();
        s = slot_of(key);
    }
    slots_[s] = used_;
    keys_.push_back(key);
    if (used_ < cells_.size()) {
        cells_[used_].reset(box);
    } else {
        cells_.emplace_back(box);
    }
    return cells_[used_++];
}

const Cell* TouchedCells::find(std::size_t row, std::size_t col) const {
    if (row >= rows_ || col >= cols_) return nullptr;
    const std::size_t s = slot_of(row * cols_ + col);
    return slots_[s] == empty_slot ? nullptr : &cells_[slots_[s]];
}

void TouchedCells::in_order(std::vector<Entry>& out) const {
    out.clear();
    for (std::size_t k = 0; k < used_; ++k) out.push_back({keys_[k] / cols_, keys_[k] % cols_, &cells_[k]});
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.row < b.row || (a.row == b.row && a.col < b.col); });
}

void walk_ring(Matrix<std::unique_ptr<Cell>>& cells, std::vector<Coordinate>& coords,
               const Grid<infinite_extent>& grid, bool areal) {
    if (cells.rows() != grid.rows() || cells.cols() != grid.cols()) {
        throw std::invalid_argument("Cell matrix must have the grid's row and column counts.");
    }
    walk(
        [&](std::size_t i, std::size_t j) -> Cell& {
            std::unique_ptr<Cell>& slot = cells(i, j);
            if (!slot) slot = std::make_unique<Cell>(grid.cell_box(i, j));
            return *slot;
        },
        coords, grid, areal);
}

void walk_ring(TouchedCells& cells, std::vector<Coordinate>& coords, const Grid<infinite_extent>& grid, bool areal) {
    if (cells.rows() != grid.rows() || cells.cols() != grid.cols()) {
        throw std::invalid_argument("Cell store must have the grid's row and column counts.");
    }
    walk([&](std::size_t i, std::size_t j) -> Cell& { return cells.at(i, j, grid.cell_box(i, j)); }, coords, grid,
         areal);
}

}  // namespace zonix
