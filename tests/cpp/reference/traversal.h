#pragma once

#include <vector>

#include "reference/crossing_order.h"
#include "zonix/geometry/box.h"

namespace zonix {

// One piece of a ring inside one cell: the coordinates from where the ring entered the cell to
// where it left, in ring order. `entry` is NONE when the piece began strictly inside the cell
// (the ring's first vertex); `exit` is NONE until the piece has left the cell.
//
// The first and last coordinates, where they lie on the boundary, are exact (a ring vertex, or
// where an axis-parallel segment meets a side) or rounded crossings of a ring segment with a
// side; `entry_point` and `exit_point` say which, so that two ends that rounding puts in doubt
// can be ordered by where the ring really crosses.
struct Traversal {
    std::vector<Coordinate> coords;
    Side entry = Side::NONE;
    Side exit = Side::NONE;
    LinePoint entry_point;
    LinePoint exit_point;

    // Throws std::runtime_error("Traversal already started") unless the traversal is empty.
    // `at` says where c lies exactly; by default c itself.
    void begin_at(const Coordinate& c, Side side, const LinePoint* at = nullptr);

    void append(const Coordinate& c) { coords.push_back(c); }

    void leave_at(const Coordinate& c, Side side, const LinePoint* at = nullptr) {
        coords.push_back(c);
        exit = side;
        exit_point = at != nullptr ? *at : LinePoint{c, c, false};
    }

    bool has_exit() const { return exit != Side::NONE; }

    // Entered and left through the boundary.
    bool crosses() const { return entry != Side::NONE && exit != Side::NONE; }

    // At least 3 coordinates and back at the first.
    bool is_closed_ring() const { return coords.size() >= 3 && coords.front() == coords.back(); }

    // At least 2 coordinates, not all equal to the first.
    bool has_distinct_coordinates() const;

    // Usable for area: it crosses the cell, or it is a ring closed inside it.
    bool is_usable() const { return crosses() || is_closed_ring(); }

    // Throws std::runtime_error("Can't get exit coordinate from incomplete traversal.") while the
    // traversal has not left the cell.
    const Coordinate& exit_coordinate() const;

    // The traversal must not be empty.
    const Coordinate& last_coordinate() const { return coords.back(); }
};

}  // namespace zonix
