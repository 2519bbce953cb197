/*
 * Collects a ring's path through one grid cell as traversals and picks out those that can tell how
 * much of the cell is covered. Coordinates go through take until it returns false, which ends the
 * current traversal; the next call then starts another. The queries further down filter these
 * pieces before the area code closes them into polygons.
 */
#include "reference/cell.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "reference/cell_area.h"
#include "zonix/coverage/cell_walk.h"

namespace zonix {

Traversal& Cell::start_traversal() {
    if (used_ < traversals_.size()) {
        Traversal& t = traversals_[used_++];
        t.coords.clear();
        t.entry = Side::NONE;
        t.exit = Side::NONE;
        t.entry_point = LinePoint{};
        t.exit_point = LinePoint{};
        return t;
    }
    // Growing the vector can move the traversals, so references, pointers and TraversalList views
    // obtained earlier must not be used afterwards.
    Traversal& t = traversals_.emplace_back();
    ++used_;
    // Most pieces are an entry, a vertex or two and an exit: one allocation instead of three.
    t.coords.reserve(4);
    return t;
}

bool Cell::take(const Coordinate& c, const Coordinate* prev, const LinePoint* at) {
    Traversal& t = used_ == 0 || traversals_[used_ - 1].has_exit() ? start_traversal() : traversals_[used_ - 1];

    // The first coordinate is accepted without a containment test, so the caller must start each
    // traversal with a point of this cell.
    if (t.coords.empty()) {
        t.begin_at(c, box_.side_of(c), at);
        return true;
    }
    if (box_.contains(c)) {
        t.append(c);
        return true;
    }
    // The last coordinate may itself be a rounded crossing, so the ring vertex is preferred as the
    // segment's start. c is not appended; the caller still has to feed it to a later cell.
    const Coordinate& from = prev != nullptr ? *prev : t.last_coordinate();
    const Crossing x = exit_point(box_, from, c);
    // Axis-parallel segments and segments leaving from a point on the side leave exactly there.
    const bool exact = from.x == c.x || from.y == c.y || x.coord == from;
    const LinePoint crossing{from, c, !exact};
    t.leave_at(x.coord, x.side, exact ? nullptr : &crossing);
    return false;
}

void Cell::close_on_boundary() {
    if (used_ == 0) return;
    Traversal& t = traversals_[used_ - 1];
    if (t.has_exit() || t.coords.empty()) return;
    const Coordinate& p = t.last_coordinate();
    if (!box_.contains(p) || box_.contains_interior(p)) return;
    t.exit = box_.side_of(p);
    t.exit_point = LinePoint{p, p, false};
}

Traversal& Cell::last_traversal() {
    if (used_ == 0) throw std::out_of_range("Cell has no traversal.");
    return traversals_[used_ - 1];
}

const Traversal& Cell::last_traversal() const {
    if (used_ == 0) throw std::out_of_range("Cell has no traversal.");
    return traversals_[used_ - 1];
}

bool Cell::is_determined() const {
    const TraversalList list = traversals();
    return std::any_of(list.begin(), list.end(), [this](const Traversal& t) {
        return t.is_usable() && passes_interior(t) && t.has_distinct_coordinates() && !is_zero_area_loop(box_, t);
    });
}

bool Cell::passes_interior(const Traversal& t) const {
    // Sharing x or y is not enough: in a box from 0 to 10, (0,2) to (0,8) follows the left side,
    // but (0,2) to (10,2) crosses the interior.
    const auto on_one_side = [this](const Coordinate& a, const Coordinate& b) {
        return (a.x == b.x && (a.x == box_.xmin || a.x == box_.xmax) && box_.contains(a) && box_.contains(b)) ||
               (a.y == b.y && (a.y == box_.ymin || a.y == box_.ymax) && box_.contains(a) && box_.contains(b));
    };
    const std::vector<Coordinate>& c = t.coords;
    if (c.size() == 1) return box_.contains_interior(c[0]);
    for (std::size_t k = 1; k < c.size(); ++k) {
        if (!on_one_side(c[k - 1], c[k])) return true;
    }
    return false;
}

void Cell::informative_traversals(std::vector<const Traversal*>& out) const {
    out.clear();
    // The pointers refer into this cell's own storage and last only until it is reset or takes on
    // another traversal.
    for (const Traversal& t : traversals()) {
        if (t.is_usable() && passes_interior(t)) out.push_back(&t);
    }
}

void Cell::usable_traversals(std::vector<const Traversal*>& out) const {
    out.clear();
    for (const Traversal& t : traversals()) {
        if (t.is_usable()) out.push_back(&t);
    }
}

std::vector<const Traversal*> Cell::usable_traversals() const {
    std::vector<const Traversal*> out;
    usable_traversals(out);
    return out;
}

double Cell::traversal_length() const {
    double sum = 0;
    for (const Traversal& t : traversals()) sum += path_length(t.coords);
    return sum;
}

double Cell::covered_fraction() const { return zonix::covered_fraction(*this); }

bool is_zero_area_loop(const Box& box, const Traversal& t) {
    // With exact ends, (0,5), (5,5), (0,5) in that box is such a loop.
    return t.coords.size() >= 3 && ends_meet(box, t) && ring_area(t.coords) == 0;
}

}  // namespace zonix
