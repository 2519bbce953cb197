#include "zonix/coverage/cell_area.h"

#include <geos_c.h>

#include <stdexcept>

#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"

namespace zonix {
namespace {

// A GEOS context confined to one thread, finished when the thread ends. The orientation test of
// a ring closed inside a cell runs on it: making a context per boundary cell would cost more
// than the cell itself, and the caller's context may not be ours to use here. A thread whose
// context cannot be made fails here, and tries again on its next call.
GEOSContextHandle_t orientation_context() {
    thread_local const GeosContext context;
    return context;
}

// Exact place of a point on a box's boundary, in clockwise order from the lower-left corner:
// the side (left, top, right, bottom, with corners on the left side or else on the top and
// right sides, as in boundary_distance) and a key that grows clockwise along it. Comparing the
// coordinates themselves keeps two distinct points apart where a distance summed along the
// perimeter could round them together or past a corner.
struct Position {
    int side;
    double along;
};

bool operator<(const Position& a, const Position& b) {
    return a.side < b.side || (a.side == b.side && a.along < b.along);
}

Position boundary_position(const Box& box, const Coordinate& c) {
    if (c.x == box.xmin) return {0, c.y};
    if (c.y == box.ymax) return {1, c.x};
    if (c.x == box.xmax) return {2, -c.y};
    if (c.y == box.ymin) return {3, -c.x};
    throw std::runtime_error("Cannot calculate perimeter distance for point not on boundary.");
}

// A piece of the left-hand polygon of a cell: a traversal, or one corner of the cell.
struct Chain {
    Position start;  // of the first coordinate
    Position stop;   // of the last coordinate
    const Coordinate* coords;
    std::size_t size;
    bool visited;
};

bool has_distinct(const std::vector<Coordinate>& coords) {
    for (std::size_t i = 1; i < coords.size(); ++i) {
        if (coords[i] != coords[0]) return true;
    }
    return false;
}

}  // namespace

double boundary_distance(const Box& box, const Coordinate& c) {
    const double w = box.xmax - box.xmin;
    const double h = box.ymax - box.ymin;
    if (c.x == box.xmin) return c.y - box.ymin;
    if (c.y == box.ymax) return (h + c.x) - box.xmin;
    if (c.x == box.xmax) return ((w + h) + box.ymax) - c.y;
    if (c.y == box.ymin) return ((h + h) + w) + (box.xmax - c.x);
    throw std::runtime_error("Cannot calculate perimeter distance for point not on boundary.");
}

LeftHandArea left_hand_area(const Box& box, const std::vector<const Traversal*>& traversals) {
    // Reused between calls so that a boundary cell allocates nothing once these have grown;
    // bound once, since every use of a thread_local goes through its initialisation check.
    thread_local std::vector<Chain> chain_buffer;
    thread_local std::vector<Coordinate> polygon_buffer;
    std::vector<Chain>& chains = chain_buffer;
    std::vector<Coordinate>& polygon = polygon_buffer;
    // Sized once for every piece and the four corners, then trimmed to those kept.
    chains.resize(traversals.size() + 4);
    std::size_t n = 0;

    LeftHandArea result;
    for (const Traversal* t : traversals) {
        if (!t->has_distinct_coordinates()) continue;
        const std::vector<Coordinate>& c = t->coords;
        if (c.front() == c.back()) {
            const double area = ring_area(c);
            // A there-and-back piece encloses nothing and cannot tell which side is inside.
            if (area == 0) continue;
            result.found = true;
            const CoordSeqHolder seq = make_coord_seq(orientation_context(), c);
            (is_ccw(orientation_context(), seq.get()) ? result.inside : result.clockwise) += area;
            continue;
        }
        chains[n++] = {boundary_position(box, c.front()), boundary_position(box, c.back()), c.data(), c.size(), false};
    }

    const Coordinate corners[4] = {{box.xmin, box.ymin}, {box.xmin, box.ymax}, {box.xmax, box.ymax}, {box.xmax, box.ymin}};
    for (const Coordinate& corner : corners) {
        const Position p = boundary_position(box, corner);
        chains[n++] = {p, p, &corner, 1, false};
    }
    chains.resize(n);

    constexpr std::size_t none = static_cast<std::size_t>(-1);
    for (std::size_t q = 0; q < chains.size(); ++q) {
        // Corners never start a polygon.
        if (chains[q].visited || chains[q].size <= 1) continue;
        polygon.clear();
        std::size_t u = q;
        for (;;) {
            Chain& current = chains[u];
            current.visited = true;
            polygon.insert(polygon.end(), current.coords, current.coords + current.size);

            // Next is the piece whose start lies nearest counter-clockwise from here: the last
            // start at or before this stop in clockwise order, else the last start of all. The
            // first of equals wins, so pieces win over corners at the same place.
            std::size_t best = none;
            bool best_behind = false;
            for (std::size_t r = 0; r < chains.size(); ++r) {
                if (chains[r].visited && r != q) continue;
                const Position& start = chains[r].start;
                const bool behind = !(current.stop < start);
                if (best == none || (behind && !best_behind) ||
                    (behind == best_behind && chains[best].start < start)) {
                    best = r;
                    best_behind = behind;
                }
            }
            if (best == none || best == q) break;
            u = best;
        }
        polygon.push_back(polygon.front());
        if (has_distinct(polygon)) {
            result.found = true;
            result.inside += ring_area(polygon);
        }
    }
    return result;
}

double covered_fraction(const Cell& cell) {
    thread_local std::vector<const Traversal*> piece_buffer;
    std::vector<const Traversal*>& pieces = piece_buffer;
    cell.informative_traversals(pieces);
    const LeftHandArea a = left_hand_area(cell.box(), pieces);
    if (!a.found) throw std::runtime_error("Cannot determine coverage fraction (it is either 0 or 100%)");

    const Box& b = cell.box();
    const double cell_area = (b.ymax - b.ymin) * (b.xmax - b.xmin);
    // Only clockwise rings (holes wholly inside the cell): the rest of the cell is covered.
    const double area = a.inside == 0 && a.clockwise > 0 ? cell_area - a.clockwise : a.inside - a.clockwise;
    return area / cell_area;
}

}  // namespace zonix
