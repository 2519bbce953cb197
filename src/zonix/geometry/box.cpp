/*
 * Finds where a segment leaves a box, prints a box as text, and measures rings and paths. The
 * crossing code splits segments by direction and compares the height reached at the left or right
 * side with the box's top or bottom to choose the exit side. The measuring functions work on
 * pointer ranges, and their vector overloads only forward to them.
 */
#include "zonix/geometry/box.h"

#include <cmath>
#include <ostream>
#include <stdexcept>

namespace zonix {

// `from` must lie in the box and `to` on or beyond its boundary. The slanted branches do not check
// this: they extend the segment's line to the boundary wherever `to` is.
Crossing Box::exit_crossing(const Coordinate& from, const Coordinate& to) const {
    // Vertical and horizontal segments come first because the slope would divide by zero or be
    // zero itself; they also keep the fixed coordinate exact.
    if (from.x == to.x) {
        if (to.y >= ymax) return {Side::TOP, {from.x, ymax}};
        if (to.y <= ymin) return {Side::BOTTOM, {from.x, ymin}};
        throw std::runtime_error("Never get here.");
    }
    if (from.y == to.y) {
        if (to.x >= xmax) return {Side::RIGHT, {xmax, from.y}};
        if (to.x <= xmin) return {Side::LEFT, {xmin, from.y}};
        throw std::runtime_error("Never get here");
    }

    // Clamping keeps the answer exactly on the boundary whatever rounding the slope brings.
    const auto clampx = [this](double v) { return std::min(xmax, std::max(xmin, v)); };
    const auto clampy = [this](double v) { return std::min(ymax, std::max(ymin, v)); };
    // Only the steepness; each branch below supplies the sign through its direction.
    const double m = std::abs((to.y - from.y) / (to.x - from.x));

    if (to.y > from.y) {
        if (to.x > from.x) {
            const double y1 = (xmax - from.x) * m + from.y;
            // In a box from 0 to 10 both ways, (2,2) to (12,7) has m = 0.5 and y1 = 6, so it
            // leaves RIGHT at (10,6). From (2,2) to (7,12), m = 2 and y1 = 18, so it leaves TOP at
            // (6,10). An exact corner hit counts as TOP, or as BOTTOM when going down.
            if (ymax > y1) return {Side::RIGHT, {xmax, clampy(y1)}};
            return {Side::TOP, {clampx((ymax - from.y) / m + from.x), ymax}};
        }
        const double y1 = (from.x - xmin) * m + from.y;
        if (ymax > y1) return {Side::LEFT, {xmin, clampy(y1)}};
        return {Side::TOP, {clampx(from.x - (ymax - from.y) / m), ymax}};
    }
    if (to.x > from.x) {
        const double y1 = from.y - (xmax - from.x) * m;
        if (y1 > ymin) return {Side::RIGHT, {xmax, clampy(y1)}};
        return {Side::BOTTOM, {clampx((from.y - ymin) / m + from.x), ymin}};
    }
    const double y1 = from.y - (from.x - xmin) * m;
    if (y1 > ymin) return {Side::LEFT, {xmin, clampy(y1)}};
    return {Side::BOTTOM, {clampx(from.x - (from.y - ymin) / m), ymin}};
}

std::ostream& operator<<(std::ostream& os, const Box& box) {
    // Counterclockwise from the lower left corner, which is repeated to close the ring. Digits
    // follow the stream's current precision.
    return os << "POLYGON ((" << box.xmin << " " << box.ymin << ", " << box.xmax << " " << box.ymin << ", "
              << box.xmax << " " << box.ymax << ", " << box.xmin << " " << box.ymax << ", " << box.xmin << " "
              << box.ymin << "))";
}

// Shoelace formula for a closed ring, whose last vertex must repeat the first. Parts wound in
// opposite directions cancel.
double ring_area(const Coordinate* begin, const Coordinate* end) {
    const std::ptrdiff_t n = end - begin;
    if (n < 3) return 0;
    // Measuring x from the first vertex keeps the products small far from the origin.
    const double x0 = begin[0].x;
    double sum = 0;
    // The first vertex needs no term, as its x offset is zero. For (0,0), (4,0), (4,3), (0,0) the
    // terms are -12 and 0, giving an area of 6.
    for (std::ptrdiff_t i = 1; i < n - 1; ++i) {
        sum += (begin[i].x - x0) * (begin[i - 1].y - begin[i + 1].y);
    }
    return std::abs(sum / 2);
}

double ring_area(const std::vector<Coordinate>& coords) {
    return ring_area(coords.data(), coords.data() + coords.size());
}

double path_length(const Coordinate* begin, const Coordinate* end) {
    double sum = 0;
    // Comparing the distance to `end` makes an empty range or a single point give 0 without
    // reading p[1].
    for (const Coordinate* p = begin; end - p >= 2; ++p) {
        const double dx = p[1].x - p[0].x;
        const double dy = p[1].y - p[0].y;
        sum += std::sqrt(dx * dx + dy * dy);
    }
    return sum;
}

double path_length(const std::vector<Coordinate>& coords) {
    return path_length(coords.data(), coords.data() + coords.size());
}

}  // namespace zonix
