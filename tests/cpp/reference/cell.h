#pragma once

#include <cstddef>
#include <vector>

#include "zonix/geometry/box.h"
#include "reference/traversal.h"

namespace zonix {

// The traversals of a cell, in the order the ring made them.
class TraversalList {
public:
    TraversalList(const Traversal* first, std::size_t size) : first_(first), size_(size) {}

    const Traversal* begin() const { return first_; }
    const Traversal* end() const { return first_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Traversal& operator[](std::size_t k) const { return first_[k]; }

private:
    const Traversal* first_;
    std::size_t size_;
};

// A grid cell touched by a ring, with the pieces of the ring inside it in the order the ring
// visited them. Created on demand by the ring walk, one per touched cell.
class Cell {
public:
    explicit Cell(const Box& box) : box_(box) {}

    // The cell of another box without traversals. The traversals it had are kept, coordinates
    // emptied, for the next ones: a reused cell allocates nothing for pieces no longer than those.
    void reset(const Box& box) {
        box_ = box;
        used_ = 0;
    }

    const Box& box() const { return box_; }
    TraversalList traversals() const { return TraversalList(traversals_.data(), used_); }

    // Feeds the next coordinate: a ring vertex, or the point where the ring entered this cell
    // from its neighbour. `prev` is the ring vertex before the next one still to be fed (null at
    // the ring's first vertex). Returns false exactly when `c` lies outside the cell; the current
    // traversal has then left it at the crossing of the segment prev -> c with the boundary.
    //
    // A traversal ends only by leaving the cell. A ring that comes back to a traversal's first
    // point (a spike, a repeated vertex) continues the same traversal, since starting a new one
    // at a coordinate outside the cell would lose the ring.
    //
    // `at` tells where c lies exactly when it is a rounded crossing (the exit point of the
    // neighbouring cell); null when c is exact. The exit records its segment prev -> c.
    bool take(const Coordinate& c, const Coordinate* prev, const LinePoint* at = nullptr);

    // Gives the last traversal an exit side when it ends exactly on the boundary: the end of a
    // ring that finishes on a cell side.
    void close_on_boundary();

    // Throws std::out_of_range when the cell has no traversal.
    Traversal& last_traversal();
    const Traversal& last_traversal() const;

    // True when some informative traversal can tell how much of the cell is covered: it has
    // distinct coordinates and is not a there-and-back piece enclosing no area (such a piece
    // cannot tell on which side of it the ring's inside lies). A cell that is not determined
    // lies wholly inside or outside the ring.
    bool is_determined() const;

    // The usable traversals in order, written into `out` (cleared first), so that a caller can
    // keep one buffer for many cells.
    void usable_traversals(std::vector<const Traversal*>& out) const;
    std::vector<const Traversal*> usable_traversals() const;

    // The usable traversals that pass through the cell's interior. A piece running only along
    // the cell's sides adds nothing to the pieces that cross the cell, and alone it leaves the
    // interior wholly inside or outside the ring; its direction is all it could tell, and that
    // is where rounding at cell corners can hand the cell the wrong half of a ring that merely
    // touches it.
    void informative_traversals(std::vector<const Traversal*>& out) const;

    // Whether some segment of t runs through the cell's interior (not along one side).
    bool passes_interior(const Traversal& t) const;

    // Total length of all traversals, usable or not.
    double traversal_length() const;

    // Fraction of the cell left of the ring's pieces; see covered_fraction(const Cell&).
    double covered_fraction() const;

private:
    // The traversal the next coordinate goes to after the last one has left the cell.
    Traversal& start_traversal();

    Box box_;
    std::vector<Traversal> traversals_;  // [0, used_) are this cell's, the rest kept for reuse
    std::size_t used_ = 0;
};

// A piece that closes on itself in the box (see ends_meet in cell_area.h) and encloses exactly
// no area.
bool is_zero_area_loop(const Box& box, const Traversal& t);

}  // namespace zonix
