#pragma once

#include <algorithm>
#include <iosfwd>
#include <vector>

namespace zonix {

// A point of the plane. Exactly two doubles, so a contiguous run of coordinates has the layout
// of a two-dimensional GEOS coordinate buffer (x0, y0, x1, y1, ...).
struct Coordinate {
    double x;
    double y;
};

inline bool operator==(const Coordinate& a, const Coordinate& b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(const Coordinate& a, const Coordinate& b) { return !(a == b); }

// Place of a coordinate on the boundary of a box. NONE: not on it, or not yet known.
enum class Side { NONE, LEFT, RIGHT, TOP, BOTTOM };

// Where a segment leaves a box.
struct Crossing {
    Side side;
    Coordinate coord;
};

// An axis-parallel rectangle. No invariant is enforced: a box may be inverted or degenerate.
// Every comparison is exact; the coverage code relies on a coordinate lying on a side only when
// it equals that side's value.
struct Box {
    double xmin = 0;
    double ymin = 0;
    double xmax = 0;
    double ymax = 0;

    double width() const { return xmax - xmin; }
    double height() const { return ymax - ymin; }
    double area() const { return width() * height(); }

    // Zero width or zero height counts as empty.
    bool is_empty() const { return xmin >= xmax || ymin >= ymax; }

    // Closed test: boxes sharing only an edge or a corner intersect.
    bool intersects(const Box& o) const {
        return !(o.ymin > ymax || ymin > o.ymax || o.xmin > xmax || xmin > o.xmax);
    }

    // Inverted for disjoint boxes; test intersects() first.
    Box intersection(const Box& o) const {
        return {std::max(xmin, o.xmin), std::max(ymin, o.ymin), std::min(xmax, o.xmax),
                std::min(ymax, o.ymax)};
    }

    // Grows this box to cover o. An empty box is replaced by o; an empty o changes nothing.
    void include(const Box& o) {
        if (is_empty()) {
            *this = o;
        } else if (!o.is_empty()) {
            xmin = std::min(xmin, o.xmin);
            ymin = std::min(ymin, o.ymin);
            xmax = std::max(xmax, o.xmax);
            ymax = std::max(ymax, o.ymax);
        }
    }

    // Closed containment.
    bool contains(const Box& o) const {
        return o.xmin >= xmin && xmax >= o.xmax && o.ymin >= ymin && ymax >= o.ymax;
    }

    // Closed: boundary points are contained.
    bool contains(const Coordinate& c) const {
        return c.x >= xmin && c.x <= xmax && c.y >= ymin && c.y <= ymax;
    }

    // Open: boundary points are not contained.
    bool contains_interior(const Coordinate& c) const {
        return c.x > xmin && c.x < xmax && c.y > ymin && c.y < ymax;
    }

    // Exact equality with the sides. At corners the vertical sides win (LEFT, RIGHT).
    Side side_of(const Coordinate& c) const {
        if (c.x == xmin) return Side::LEFT;
        if (c.x == xmax) return Side::RIGHT;
        if (c.y == ymin) return Side::BOTTOM;
        if (c.y == ymax) return Side::TOP;
        return Side::NONE;
    }

    // Side and point where the segment from -> to leaves the box; `to` must lie outside it.
    // `from` only fixes the line and the direction, so it may lie outside too. The point is
    // clamped onto the boundary; a corner exit is reported on TOP or BOTTOM. Throws
    // std::runtime_error when an axis-parallel segment does not end beyond the box.
    Crossing exit_crossing(const Coordinate& from, const Coordinate& to) const;
};

inline bool operator==(const Box& a, const Box& b) {
    return a.xmin == b.xmin && a.ymin == b.ymin && a.xmax == b.xmax && a.ymax == b.ymax;
}
inline bool operator!=(const Box& a, const Box& b) { return !(a == b); }

// Writes the box as a closed polygon, "POLYGON ((xmin ymin, xmax ymin, ...))", with the
// stream's current number formatting.
std::ostream& operator<<(std::ostream& os, const Box& box);

// Unsigned area of a closed ring (the last coordinate repeating the first; the ring is not
// closed here). 0 for fewer than 3 coordinates. Independent of orientation.
double ring_area(const Coordinate* begin, const Coordinate* end);
double ring_area(const std::vector<Coordinate>& coords);

// Euclidean length of a path; 0 for fewer than 2 coordinates.
double path_length(const Coordinate* begin, const Coordinate* end);
double path_length(const std::vector<Coordinate>& coords);

}  // namespace zonix
