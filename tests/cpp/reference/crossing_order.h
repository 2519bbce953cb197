#pragma once

#include "zonix/geometry/box.h"

namespace zonix {

// A point on an axis-parallel line: either given exactly, or the point where the line through
// `from` and `to` meets the line. The walk keeps only a rounded coordinate of such a crossing;
// this names the crossing itself.
struct LinePoint {
    Coordinate from{0, 0};
    Coordinate to{0, 0};
    // False: the point is `from`, exactly.
    bool crossing = false;
};

// Sign (-1, 0, +1) of va - vb, where va and vb are the places of a and b along the line
// x = at (`vertical`; the places are y values) or y = at (the places are x values). A crossing's
// line must not be parallel to the given line. Exact: the places are compared as rationals in
// error-free arithmetic, whatever the rounding of any computed crossing, for coordinates whose
// products stay clear of underflow (above 2^-900 times the largest one involved).
int compare_on_line(bool vertical, double at, const LinePoint& a, const LinePoint& b);

}  // namespace zonix
