/*
 * Starts a ring's piece once only, and answers queries on its coordinates and exit.
 */
#include "reference/traversal.h"

#include <algorithm>
#include <stdexcept>

namespace zonix {

void Traversal::begin_at(const Coordinate& c, Side side, const LinePoint* at) {
    if (!coords.empty()) throw std::runtime_error("Traversal already started");
    coords.push_back(c);
    entry = side;
    entry_point = at != nullptr ? *at : LinePoint{c, c, false};
}

bool Traversal::has_distinct_coordinates() const {
    if (coords.size() < 2) return false;
    const Coordinate& first = coords.front();
    // One differing coordinate is enough: (0,0), (1,1), (0,0) gives true although its ends
    // coincide.
    return std::any_of(coords.begin() + 1, coords.end(), [&first](const Coordinate& c) { return c != first; });
}

const Coordinate& Traversal::exit_coordinate() const {
    if (exit == Side::NONE) throw std::runtime_error("Can't get exit coordinate from incomplete traversal.");
    // leave_at pushes the exit point last, so it is the back unless something is appended
    // afterwards.
    return coords.back();
}

}  // namespace zonix
