#include "zonix/coverage/cell_area.h"

#include <geos_c.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zonix/coverage/crossing_order.h"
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

// Place of a point on a box's boundary, in clockwise order from the lower-left corner: the side
// (left, top, right, bottom, with corners on the left side or else on the top and right sides,
// as in boundary_distance) and a key that grows clockwise along it. Comparing the coordinates
// themselves keeps two distinct points apart where a distance summed along the perimeter could
// round them together or past a corner.
struct Position {
    int side;
    double along;
};

Position boundary_position(const Box& box, const Coordinate& c) {
    if (c.x == box.xmin) return {0, c.y};
    if (c.y == box.ymax) return {1, c.x};
    if (c.x == box.xmax) return {2, -c.y};
    if (c.y == box.ymin) return {3, -c.x};
    throw std::runtime_error("Cannot calculate perimeter distance for point not on boundary.");
}

// The line of each side: vertical or not, where it lies, and whether the key grows with the
// coordinate along it; its first and last corner in clockwise order.
struct SideLine {
    bool vertical;
    double at;
    int direction;
    Coordinate first;
    Coordinate last;
};

SideLine side_line(const Box& b, int side) {
    switch (side) {
        case 0: return {true, b.xmin, 1, {b.xmin, b.ymin}, {b.xmin, b.ymax}};
        case 1: return {false, b.ymax, 1, {b.xmin, b.ymax}, {b.xmax, b.ymax}};
        case 2: return {true, b.xmax, -1, {b.xmax, b.ymax}, {b.xmax, b.ymin}};
        default: return {false, b.ymin, -1, {b.xmax, b.ymin}, {b.xmin, b.ymin}};
    }
}

// One end of a chain. Its rounded coordinate gives its place, unless the end is a crossing whose
// rounding could have moved it past another end or a corner: the crossings of two pieces of a
// ring that runs out and back along nearly one line, each rounded on its own, can swap along a
// side or meet, and the cell is then assembled the long way round. Such ends are ordered by
// where their segments really cross.
struct End {
    Position at;           // by the rounded coordinate
    LinePoint point;       // the exact point: the coordinate itself, or the crossing it rounds
    double slack = 0;      // bound on the rounding of `at.along`
    bool near_corner = false;  // within `slack` of a corner of its side: its true side is in doubt
    // The true side and point, once found (near_corner only).
    mutable int true_side = -1;
    mutable LinePoint true_point;
};

constexpr double unit_roundoff = DBL_EPSILON / 2;

// The crossing of from -> to with the line of `side` was computed from the end nearer the line,
// as v + (at - u) * slope, with one rounding in each difference, the slope, the product and the
// sum: within 5 units of the product and one of the result, which 8 units of each cover (the
// smallest normal number covers the underflow of the product). A slope out of range gives no
// bound.
double crossing_slack(const SideLine& line, const LinePoint& p, const Coordinate& rounded) {
    const double fu = line.vertical ? p.from.x : p.from.y, fv = line.vertical ? p.from.y : p.from.x;
    const double tu = line.vertical ? p.to.x : p.to.y, tv = line.vertical ? p.to.y : p.to.x;
    const double slope = (tv - fv) / (tu - fu);
    const double reach = std::min(std::abs(line.at - fu), std::abs(line.at - tu));
    const double v = line.vertical ? rounded.y : rounded.x;
    const double slack = 8 * unit_roundoff * (reach * std::abs(slope) + std::abs(v)) + 4 * DBL_MIN;
    return std::isfinite(slack) ? slack : std::numeric_limits<double>::infinity();
}

End make_end(const Box& box, const Coordinate& c, const LinePoint& source) {
    End e;
    e.at = boundary_position(box, c);
    e.point = source.crossing ? source : LinePoint{c, c, false};
    if (!source.crossing) return e;
    const SideLine line = side_line(box, e.at.side);
    e.slack = crossing_slack(line, source, c);
    const double v = line.vertical ? c.y : c.x;
    const double lo = line.vertical ? box.ymin : box.xmin;
    const double hi = line.vertical ? box.ymax : box.xmax;
    e.near_corner = !(v - lo > e.slack && hi - v > e.slack);
    return e;
}

// Sign of the order of two exact points on the line of `side`, in the clockwise key.
int order_on(const Box& box, int side, const LinePoint& a, const LinePoint& b) {
    const SideLine line = side_line(box, side);
    return line.direction * compare_on_line(line.vertical, line.at, a, b);
}

// The side owning a corner: the lower-left and upper-left on the left, the others on the side
// that ends there.
int owner_of_corner(const Box& box, const Coordinate& c) { return boundary_position(box, c).side; }

// Where an end near a corner truly lies: on its rounded side, on the neighbouring side past the
// corner, or (a segment passing just outside the corner) at the corner itself.
void find_true_place(const Box& box, const End& e) {
    if (e.true_side >= 0) return;
    const auto settle = [&](int side) -> bool {
        const SideLine line = side_line(box, side);
        const LinePoint first{line.first, line.first, false};
        const LinePoint last{line.last, line.last, false};
        const int from_first = line.direction * compare_on_line(line.vertical, line.at, e.point, first);
        const int to_last = line.direction * compare_on_line(line.vertical, line.at, e.point, last);
        if (from_first < 0 || to_last > 0) return false;
        e.true_side = side;
        e.true_point = e.point;
        const Coordinate* corner = from_first == 0 ? &line.first : (to_last == 0 ? &line.last : nullptr);
        if (corner != nullptr) {
            e.true_side = owner_of_corner(box, *corner);
            e.true_point = LinePoint{*corner, *corner, false};
        }
        return true;
    };
    const int side = e.at.side;
    if (settle(side)) return;
    const SideLine line = side_line(box, side);
    const bool before = line.direction * compare_on_line(line.vertical, line.at, e.point,
                                                         LinePoint{line.first, line.first, false}) < 0;
    const int next = before ? (side + 3) % 4 : (side + 1) % 4;
    if (settle(next)) return;
    const Coordinate& corner = before ? line.first : line.last;
    e.true_side = owner_of_corner(box, corner);
    e.true_point = LinePoint{corner, corner, false};
}

// Sign of the clockwise order of two ends: exact, and decided by the rounded coordinates wherever
// they are further apart than their rounding.
int compare(const Box& box, const End& a, const End& b) {
    if (!a.near_corner && !b.near_corner) {
        if (a.at.side != b.at.side) return a.at.side < b.at.side ? -1 : 1;
        const double gap = a.at.along - b.at.along;
        if (std::abs(gap) > a.slack + b.slack) return gap < 0 ? -1 : 1;
        if (!a.point.crossing && !b.point.crossing) return gap < 0 ? -1 : (gap > 0 ? 1 : 0);
        return order_on(box, a.at.side, a.point, b.point);
    }
    if (a.near_corner) find_true_place(box, a);
    if (b.near_corner) find_true_place(box, b);
    const int sa = a.near_corner ? a.true_side : a.at.side;
    const int sb = b.near_corner ? b.true_side : b.at.side;
    if (sa != sb) return sa < sb ? -1 : 1;
    return order_on(box, sa, a.near_corner ? a.true_point : a.point, b.near_corner ? b.true_point : b.point);
}

// A piece of the left-hand polygon of a cell: a traversal, or one corner of the cell.
struct Chain {
    End start;  // of the first coordinate
    End stop;   // of the last coordinate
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

// A point of the side strictly between its corners.
Coordinate side_midpoint(const Box& b, int side) {
    const double x = b.xmin + (b.xmax - b.xmin) / 2;
    const double y = b.ymin + (b.ymax - b.ymin) / 2;
    switch (side) {
        case 0: return {b.xmin, y};
        case 1: return {x, b.ymax};
        case 2: return {b.xmax, y};
        default: return {x, b.ymin};
    }
}

// The signed area of a closed ring, positive counter-clockwise; measured as ring_area is.
double signed_area(const std::vector<Coordinate>& c) {
    if (c.size() < 3) return 0;
    const double x0 = c[0].x;
    double sum = 0;
    for (std::size_t i = 1; i + 1 < c.size(); ++i) sum += (c[i].x - x0) * (c[i + 1].y - c[i - 1].y);
    return sum / 2;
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

bool ends_meet(const Box& box, const Traversal& t) {
    const std::vector<Coordinate>& c = t.coords;
    if (c.size() < 2 || c.front() != c.back()) return false;
    // A piece that did not cross the cell is a ring closed inside it.
    if (!t.crosses()) return true;
    return compare(box, make_end(box, c.front(), t.entry_point), make_end(box, c.back(), t.exit_point)) == 0;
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
        if (c.front() == c.back() && ends_meet(box, *t)) {
            const double area = ring_area(c);
            // A there-and-back piece encloses nothing and cannot tell which side is inside.
            if (area == 0) continue;
            result.found = true;
            const CoordSeqHolder seq = make_coord_seq(orientation_context(), c);
            (is_ccw(orientation_context(), seq.get()) ? result.inside : result.clockwise) += area;
            continue;
        }
        // A piece whose rounded ends met but whose crossings differ is a chain like any other.
        chains[n++] = {make_end(box, c.front(), t->entry_point), make_end(box, c.back(), t->exit_point), c.data(),
                       c.size(), false};
    }

    const Coordinate corners[4] = {{box.xmin, box.ymin}, {box.xmin, box.ymax}, {box.xmax, box.ymax}, {box.xmax, box.ymin}};
    for (const Coordinate& corner : corners) {
        const End e = make_end(box, corner, LinePoint{});
        chains[n++] = {e, e, &corner, 1, false};
    }
    chains.resize(n);

    const End midpoints[4] = {make_end(box, side_midpoint(box, 0), LinePoint{}), make_end(box, side_midpoint(box, 1), LinePoint{}),
                              make_end(box, side_midpoint(box, 2), LinePoint{}), make_end(box, side_midpoint(box, 3), LinePoint{})};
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
                const End& start = chains[r].start;
                const bool behind = compare(box, current.stop, start) >= 0;
                if (best == none || (behind && !best_behind) ||
                    (behind == best_behind && compare(box, chains[best].start, start) < 0)) {
                    best = r;
                    best_behind = behind;
                }
            }
            if (best == none) break;
            // The boundary from this stop back to that start borders the covered part.
            for (int side = 0; side < 4; ++side) {
                const End& m = midpoints[side];
                const bool on = best_behind ? compare(box, chains[best].start, m) <= 0 && compare(box, m, current.stop) <= 0
                                            : compare(box, m, current.stop) <= 0 || compare(box, chains[best].start, m) <= 0;
                if (on) result.inside_sides |= 1u << side;
            }
            if (best == q) break;
            u = best;
        }
        polygon.push_back(polygon.front());
        if (has_distinct(polygon)) {
            result.found = true;
            result.inside += ring_area(polygon);
        }
    }
    // Only rings closed inside: the sides are covered when they are all holes.
    if (n == 4 && result.inside == 0 && result.clockwise > 0) result.inside_sides = 0xF;
    return result;
}

CellCoverage cell_coverage(const Cell& cell) {
    thread_local std::vector<const Traversal*> piece_buffer;
    std::vector<const Traversal*>& pieces = piece_buffer;
    cell.informative_traversals(pieces);
    const LeftHandArea a = left_hand_area(cell.box(), pieces);
    if (!a.found) throw std::runtime_error("Cannot determine coverage fraction (it is either 0 or 100%)");

    const Box& b = cell.box();
    const double cell_area = (b.ymax - b.ymin) * (b.xmax - b.xmin);
    // Only clockwise rings (holes wholly inside the cell): the rest of the cell is covered.
    const double area = a.inside == 0 && a.clockwise > 0 ? cell_area - a.clockwise : a.inside - a.clockwise;
    return {area / cell_area, a.inside_sides};
}

double covered_fraction(const Cell& cell) { return cell_coverage(cell).fraction; }

double covered_fraction_from(const Cell& cell, int side) {
    const Box& b = cell.box();
    const SideLine line = side_line(b, side);
    // The side must be clear of the ring, corners aside, so that its midpoint lies off it: no
    // coordinate between its corners, no segment along it.
    const double lo = line.vertical ? b.ymin : b.xmin, hi = line.vertical ? b.ymax : b.xmax;
    for (const Traversal& t : cell.traversals()) {
        bool previous_on_line = false;
        for (const Coordinate& c : t.coords) {
            const double u = line.vertical ? c.x : c.y, v = line.vertical ? c.y : c.x;
            const bool on_line = u == line.at;
            if ((on_line && lo < v && v < hi) || (on_line && previous_on_line)) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            previous_on_line = on_line;
        }
    }

    // With K the side's midpoint, where the ring's winding number is 0, the winding number
    // integrated over the cell is the sum over the pieces of the signed area of each piece
    // closed along the boundary from its last coordinate back to its first without passing K
    // (plus the rings closed inside). Each term uses only its own piece's two ends, so two ends
    // in the wrong order along a side change it by no more than their rounding.
    const double w = b.xmax - b.xmin, h = b.ymax - b.ymin, perimeter = 2 * (w + h);
    const double k = boundary_distance(b, side_midpoint(b, side));
    const auto from_k = [&](const Coordinate& c) {
        const double d = boundary_distance(b, c) - k;
        return d < 0 ? d + perimeter : d;
    };
    const Coordinate corners[4] = {{b.xmin, b.ymin}, {b.xmin, b.ymax}, {b.xmax, b.ymax}, {b.xmax, b.ymin}};
    double corner_at[4];
    for (int i = 0; i < 4; ++i) corner_at[i] = from_k(corners[i]);

    thread_local std::vector<const Traversal*> piece_buffer;
    thread_local std::vector<Coordinate> polygon_buffer;
    std::vector<const Traversal*>& pieces = piece_buffer;
    std::vector<Coordinate>& polygon = polygon_buffer;
    cell.informative_traversals(pieces);
    double sum = 0;
    for (const Traversal* t : pieces) {
        if (!t->has_distinct_coordinates()) continue;
        const std::vector<Coordinate>& c = t->coords;
        polygon.assign(c.begin(), c.end());
        if (!(c.front() == c.back() && !t->crosses())) {
            const double stop = from_k(c.back()), start = from_k(c.front());
            // Corners strictly between, in the order the boundary runs from stop to start.
            if (stop > start) {
                for (int i = 0; i < 4; ++i) {
                    const int j = (side + 4 - i) % 4;  // from K backwards
                    if (start < corner_at[j] && corner_at[j] < stop) polygon.push_back(corners[j]);
                }
            } else {
                for (int i = 1; i <= 4; ++i) {
                    const int j = (side + i) % 4;  // from K forwards
                    if (stop < corner_at[j] && corner_at[j] < start) polygon.push_back(corners[j]);
                }
            }
            polygon.push_back(c.front());
        }
        sum += signed_area(polygon);
    }
    return std::abs(sum) / (w * h);
}

}  // namespace zonix
