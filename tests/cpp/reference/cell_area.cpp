#include "reference/cell_area.h"

#include <geos_c.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "reference/crossing_order.h"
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
    Position at;                // by the rounded coordinate
    Coordinate c;               // the rounded coordinate
    const LinePoint* crossing;  // the crossing c rounds; null when c is exact
    double slack;               // bound on the rounding of at.along; 0 when exact
    bool near_corner;           // within `slack` of a corner of its side: its true side is in doubt
    // Where a near_corner end truly lies, once found: its side, and the corner (0 to 3, as in
    // corner_of) when it lies at one.
    mutable signed char true_side;
    mutable signed char true_corner;

    LinePoint point() const { return crossing != nullptr ? *crossing : LinePoint{c, c, false}; }
};

constexpr double unit_roundoff = DBL_EPSILON / 2;

// The crossing of from -> to with the line of `side` was computed from the end nearer the line,
// as v + (at - u) * slope, with one rounding in each difference, the slope, the product and the
// sum: within 5 units of the product and one of the result, which 8 units of each cover (the
// smallest normal number covers the underflow of the product). A slope out of range gives no
// bound.
//
// Where the line lies between the segment's ends (as it does unless rounding misplaced the
// crossing), the reach times the slope is at most the segment's extent along the line, which
// serves without a division.
double crossing_slack(bool vertical, double at, const LinePoint& p, const Coordinate& rounded) {
    const double fu = vertical ? p.from.x : p.from.y, fv = vertical ? p.from.y : p.from.x;
    const double tu = vertical ? p.to.x : p.to.y, tv = vertical ? p.to.y : p.to.x;
    const double v = vertical ? rounded.y : rounded.x;
    const double rise = (fu <= at && at <= tu) || (tu <= at && at <= fu)
                            ? std::abs(tv - fv)
                            : std::min(std::abs(at - fu), std::abs(at - tu)) * std::abs((tv - fv) / (tu - fu));
    const double slack = 8 * unit_roundoff * (rise + std::abs(v)) + 4 * DBL_MIN;
    return std::isfinite(slack) ? slack : std::numeric_limits<double>::infinity();
}

// `source` is where c lies exactly: c itself unless it is a crossing.
End make_end(const Box& box, const Coordinate& c, const LinePoint& source) {
    End e{boundary_position(box, c), c, nullptr, 0, false, -1, -1};
    if (!source.crossing) return e;
    e.crossing = &source;
    const SideLine line = side_line(box, e.at.side);
    e.slack = crossing_slack(line.vertical, line.at, source, c);
    const double v = line.vertical ? c.y : c.x;
    const double lo = line.vertical ? box.ymin : box.xmin;
    const double hi = line.vertical ? box.ymax : box.xmax;
    e.near_corner = !(v - lo > e.slack && hi - v > e.slack);
    return e;
}

// Corner k (taken modulo 4) in clockwise order from the lower left.
Coordinate corner_of(const Box& b, int k) {
    switch (k % 4) {
        case 0: return {b.xmin, b.ymin};
        case 1: return {b.xmin, b.ymax};
        case 2: return {b.xmax, b.ymax};
        default: return {b.xmax, b.ymin};
    }
}

// Sign of the order of two exact points on the line of `side`, in the clockwise key.
int order_on(const Box& box, int side, const LinePoint& a, const LinePoint& b) {
    const SideLine line = side_line(box, side);
    return line.direction * compare_on_line(line.vertical, line.at, a, b);
}

// Where an end near a corner truly lies: on its rounded side, on the neighbouring side past the
// corner, or (a segment passing just outside the corner) at the corner itself. Side s runs from
// corner s to corner s + 1; a corner belongs to the side boundary_position gives it.
void find_true_place(const Box& box, const End& e) {
    if (e.true_side >= 0) return;
    const LinePoint p = e.point();
    const auto at_corner = [&](int k) {
        k %= 4;
        e.true_corner = static_cast<signed char>(k);
        e.true_side = static_cast<signed char>(boundary_position(box, corner_of(box, k)).side);
    };
    // -1 before the side's first corner, +1 past its last, 0 on the side (at a corner too).
    const auto place_on = [&](int side) {
        const Coordinate first = corner_of(box, side), last = corner_of(box, side + 1);
        const int from_first = order_on(box, side, p, LinePoint{first, first, false});
        if (from_first < 0) return -1;
        const int to_last = order_on(box, side, p, LinePoint{last, last, false});
        if (to_last > 0) return 1;
        if (from_first == 0) {
            at_corner(side);
        } else if (to_last == 0) {
            at_corner(side + 1);
        } else {
            e.true_side = static_cast<signed char>(side);
        }
        return 0;
    };
    const int side = e.at.side;
    const int off = place_on(side);
    if (off == 0) return;
    const int next = off < 0 ? (side + 3) % 4 : (side + 1) % 4;
    if (place_on(next) == 0) return;
    at_corner(off < 0 ? side : side + 1);
}

int compare_exactly(const Box& box, const End& a, const End& b) {
    if (a.near_corner) find_true_place(box, a);
    if (b.near_corner) find_true_place(box, b);
    const int sa = a.near_corner ? a.true_side : a.at.side;
    const int sb = b.near_corner ? b.true_side : b.at.side;
    if (sa != sb) return sa < sb ? -1 : 1;
    const auto exact = [&box](const End& e) {
        if (!e.near_corner || e.true_corner < 0) return e.point();
        const Coordinate k = corner_of(box, e.true_corner);
        return LinePoint{k, k, false};
    };
    return order_on(box, sa, exact(a), exact(b));
}

// Sign of the clockwise order of two ends: exact, and decided by the rounded coordinates wherever
// they are further apart than their rounding.
int compare(const Box& box, const End& a, const End& b) {
    if (!a.near_corner && !b.near_corner) {
        if (a.at.side != b.at.side) return a.at.side < b.at.side ? -1 : 1;
        const double gap = a.at.along - b.at.along;
        if (std::abs(gap) > a.slack + b.slack || (a.crossing == nullptr && b.crossing == nullptr)) {
            return (gap > 0) - (gap < 0);
        }
    }
    return compare_exactly(box, a, b);
}

bool has_distinct(const std::vector<Coordinate>& coords) {
    for (std::size_t i = 1; i < coords.size(); ++i) {
        if (coords[i] != coords[0]) return true;
    }
    return false;
}

// A piece of the left-hand polygon of a cell: a traversal, or one corner of the cell. Its ends
// are Positions where the rounded coordinates order every end for certain, else Ends.
template <typename Place>
struct Chain {
    Place start;  // of the first coordinate
    Place stop;   // of the last coordinate
    const Coordinate* coords;
    std::size_t size;
    bool visited;
};

// Clockwise order of places: a strictly before b, as the rounded coordinates tell (Positions)
// or as the ring crosses (Ends).
bool before(const Box&, const Position& a, const Position& b) {
    return a.side < b.side || (a.side == b.side && a.along < b.along);
}
bool before(const Box& box, const End& a, const End& b) { return compare(box, a, b) < 0; }

// Whether the rounded coordinates of the pieces' ends might not order them as the ring crosses
// the boundary: two ends closer than their rounding, or an end that close to a corner. `chains`
// holds the pieces' chains, in order, then the corners.
bool in_doubt(const Box& box, const std::vector<const Traversal*>& pieces, const std::vector<Chain<Position>>& chains) {
    // Each end's slack; 0 for an exact end. An end is in doubt within its slack of a corner.
    thread_local std::vector<double> slack_buffer;
    std::vector<double>& slack = slack_buffer;
    slack.resize(2 * pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Traversal& t = *pieces[k];
        for (int end = 0; end < 2; ++end) {
            const LinePoint& source = end == 0 ? t.entry_point : t.exit_point;
            const Position& at = end == 0 ? chains[k].start : chains[k].stop;
            double& s = slack[2 * k + end];
            s = 0;
            if (!source.crossing) continue;
            const Coordinate& c = end == 0 ? t.coords.front() : t.coords.back();
            const bool vertical = at.side % 2 == 0;
            s = crossing_slack(vertical, vertical ? c.x : c.y, source, c);
            const double v = vertical ? c.y : c.x;
            const double lo = vertical ? box.ymin : box.xmin;
            const double hi = vertical ? box.ymax : box.xmax;
            if (!(v - lo > s && hi - v > s)) return true;
        }
    }
    for (std::size_t a = 0; a < slack.size(); ++a) {
        const Position& pa = a % 2 == 0 ? chains[a / 2].start : chains[a / 2].stop;
        for (std::size_t b = 0; b < a; ++b) {
            if (slack[a] == 0 && slack[b] == 0) continue;
            const Position& pb = b % 2 == 0 ? chains[b / 2].start : chains[b / 2].stop;
            if (pa.side == pb.side && !(std::abs(pa.along - pb.along) > slack[a] + slack[b])) return true;
        }
    }
    return false;
}

// Follows each chain and then the boundary counter-clockwise to the next chain's start, adding
// the enclosed areas to `result`. The last four chains are the corners.
template <typename Place>
void assemble(const Box& box, std::vector<Chain<Place>>& chains, std::vector<Coordinate>& polygon,
              LeftHandArea& result) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const std::size_t count = chains.size();
    for (std::size_t q = 0; q < count; ++q) {
        // Corners never start a polygon.
        if (chains[q].visited || chains[q].size <= 1) continue;
        polygon.clear();
        std::size_t u = q;
        for (;;) {
            Chain<Place>& current = chains[u];
            current.visited = true;
            polygon.insert(polygon.end(), current.coords, current.coords + current.size);

            // Next is the piece whose start lies nearest counter-clockwise from here: the last
            // start at or before this stop in clockwise order, else the last start of all. The
            // first of equals wins, so pieces win over corners at the same place.
            std::size_t best = none;
            bool best_behind = false;
            for (std::size_t r = 0; r < count; ++r) {
                if (chains[r].visited && r != q) continue;
                const Place& start = chains[r].start;
                const bool behind = !before(box, current.stop, start);
                if (best == none || (behind && !best_behind) ||
                    (behind == best_behind && before(box, chains[best].start, start))) {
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

    for (unsigned k = 0; k < 4; ++k) {
        if (chains[count - 4 + k].visited) result.corners_taken |= 1u << k;
    }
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
    thread_local std::vector<const Traversal*> piece_buffer;
    thread_local std::vector<Chain<Position>> chain_buffer;
    thread_local std::vector<Chain<End>> exact_chain_buffer;
    thread_local std::vector<Coordinate> polygon_buffer;
    std::vector<const Traversal*>& pieces = piece_buffer;
    std::vector<Coordinate>& polygon = polygon_buffer;

    LeftHandArea result;
    pieces.clear();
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
        pieces.push_back(t);
    }

    const Coordinate corners[4] = {{box.xmin, box.ymin}, {box.xmin, box.ymax}, {box.xmax, box.ymax}, {box.xmax, box.ymin}};
    // Their places as boundary_position gives them.
    const Position corner_at[4] = {{0, box.ymin}, {0, box.ymax}, {1, box.xmax}, {2, -box.ymin}};
    // Sized once for every piece and the four corners.
    std::vector<Chain<Position>>& chains = chain_buffer;
    chains.resize(pieces.size() + 4);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::vector<Coordinate>& c = pieces[k]->coords;
        chains[k] = {boundary_position(box, c.front()), boundary_position(box, c.back()), c.data(), c.size(), false};
    }
    for (std::size_t k = 0; k < 4; ++k) chains[pieces.size() + k] = {corner_at[k], corner_at[k], &corners[k], 1, false};
    if (!in_doubt(box, pieces, chains)) {
        assemble(box, chains, polygon, result);
    } else {
        std::vector<Chain<End>>& exact = exact_chain_buffer;
        exact.resize(pieces.size() + 4);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const Traversal& t = *pieces[k];
            exact[k] = {make_end(box, t.coords.front(), t.entry_point), make_end(box, t.coords.back(), t.exit_point),
                        t.coords.data(), t.coords.size(), false};
        }
        for (std::size_t k = 0; k < 4; ++k) {
            const End e{corner_at[k], corners[k], nullptr, 0, false, -1, -1};
            exact[pieces.size() + k] = {e, e, &corners[k], 1, false};
        }
        assemble(box, exact, polygon, result);
    }
    // Only rings closed inside: the corners are covered when they are all holes.
    if (pieces.empty() && result.inside == 0 && result.clockwise > 0) result.corners_taken = 0xF;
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
    return {area / cell_area, a.corners_taken};
}

double covered_fraction(const Cell& cell) { return cell_coverage(cell).fraction; }

double covered_fraction_from(const Cell& cell, int side) {
    const Box& b = cell.box();
    const SideLine line = side_line(b, side);
    // The side must be clear of the ring, corners included: then its middle lies off the ring,
    // and the whole side on one stretch of the boundary between two pieces.
    for (const Traversal& t : cell.traversals()) {
        for (const Coordinate& c : t.coords) {
            if ((line.vertical ? c.x : c.y) == line.at) return std::numeric_limits<double>::quiet_NaN();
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
