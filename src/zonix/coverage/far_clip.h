#pragma once

#include <vector>

#include "zonix/geometry/box.h"

namespace zonix {

// Far-away vertices. The ring walk computes where a segment crosses a cell side from the segment's
// ends; an end far from the grid (1e16 cell widths away, or 1e308) makes those crossings, and the
// choice of side, as uncertain as that end's last digit, which is wider than a cell. So a ring or
// line that reaches beyond the clip box (the working grid's extent grown on every side by its
// width or height, whichever is larger) is first mapped onto that box:
//
// - every point is replaced by its nearest point of the box (x and y clamped to its range). This
//   map moves nothing inside the box and sends each segment to a path of at most four pieces, so
//   a ring's winding number around every point inside the box, and hence the covered fraction of
//   every cell of the grid, is the same as the original's; a line's pieces inside the box are its
//   own, and the pieces it gains lie on the box's boundary, outside the grid, where they have no
//   cell to count in;
// - a segment's path turns where the segment crosses the box's sides. Those points are computed
//   from both ends with error-free products and sums and one final division, so each lies within
//   a few units in the last place of the exact crossing (coordinates below 2^-1020 times the
//   segment's largest one count to that absolute precision only), wherever the ends are.
//
// Inside the grid the clipped segment therefore deviates from the original by no more than the
// rounding of a point at the clip box's distance, the same as for any segment of that length. No
// finite input is refused.

// The working grid's extent grown on each side by its larger dimension.
Box far_clip_box(const Box& frame);

// Whether some coordinate lies outside the box (closed).
bool reaches_beyond(const std::vector<Coordinate>& coords, const Box& box);

// The path of `coords` mapped onto the box as described above, written into `out` (cleared
// first); repeated points are dropped, so a closed ring stays closed. Coordinates must be finite.
void clip_to_box(const std::vector<Coordinate>& coords, const Box& box, std::vector<Coordinate>& out);

// The value v at u on the line through (au, av) and (bu, bv), au != bu, within a few units in
// the last place; the roles of x and y are the caller's.
double line_value_at(double au, double av, double bu, double bv, double u);

// +1 when the closed ring's signed area is positive (counter-clockwise), -1 when negative, 0 when
// the area is too close to zero for its sign to be certain in double arithmetic.
int ring_orientation(const std::vector<Coordinate>& ring);

}  // namespace zonix
