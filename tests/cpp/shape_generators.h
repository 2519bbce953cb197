#pragma once

// Generated shapes shared by the coverage tests: simple random rings and their copies snapped to
// a grid's half-cell lattice or to its cell corners.

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"

namespace zonix::test {

using Ring = std::vector<Coordinate>;

// A grid the coverage tests run their shapes on, named in their messages.
struct GridCase {
    const char* name;
    Grid<bounded_extent> grid;
};

// Unit cells at the origin, cells of 0.1 by 0.25 far from it (edges no binary fraction holds)
// and non-square cells.
inline const std::vector<GridCase>& shape_grids() {
    static const std::vector<GridCase> grids = {
        {"unit cells", Grid<bounded_extent>(Box{0, 0, 10, 10}, 1, 1)},
        {"tenth cells, far from the origin",
         Grid<bounded_extent>(Box{-481.6743960090382, 947.5673210892896, -480.5743960090382, 949.5673210892896},
                              0.1, 0.25)},
        {"non-square cells", Grid<bounded_extent>(Box{-3.75, 2.25, 6.25, 7.25}, 0.5, 0.25)},
    };
    return grids;
}

// The ring as WKT coordinates in parentheses, "(x y, x y, ...)", every double read back exactly.
inline std::string ring_text(const Ring& ring) {
    std::ostringstream text;
    text.precision(17);
    text << "(";
    for (std::size_t k = 0; k < ring.size(); ++k) text << (k ? ", " : "") << ring[k].x << " " << ring[k].y;
    text << ")";
    return text.str();
}

// Random star-shaped ring around (cx, cy): n vertices at jittered, evenly spaced angles (so the
// ring is simple) with radii in [rmin, rmax], counter-clockwise unless `clockwise`.
inline Ring star(std::mt19937_64& rng, double cx, double cy, double rmin, double rmax, int n, bool clockwise) {
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::uniform_real_distribution<double> radius(rmin, rmax);
    const double step = 2 * 3.14159265358979323846 / n;
    Ring r;
    for (int k = 0; k < n; ++k) {
        const double a = (k + jitter(rng)) * step;
        const double d = radius(rng);
        r.push_back({cx + d * std::cos(a), cy + d * std::sin(a)});
    }
    r.push_back(r.front());
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

// Moves every vertex to the nearest multiple of half a cell from the grid's origin, so that
// vertices fall on cell edges, corners and midlines.
inline Ring snapped(Ring r, const Grid<bounded_extent>& g) {
    for (Coordinate& c : r) {
        c.x = g.xmin() + std::round((c.x - g.xmin()) / (g.dx() / 2)) * (g.dx() / 2);
        c.y = g.ymin() + std::round((c.y - g.ymin()) / (g.dy() / 2)) * (g.dy() / 2);
    }
    return r;
}

// Corner (col, row) of the grid's cells as an affine transform with origin (xmin, ymax) computes
// it: one rounding per product and per sum, as a raster's own cell corners are written.
inline Coordinate transform_corner(const Grid<bounded_extent>& g, double col, double row) {
    return {g.dx() * col + g.xmin(), g.ymax() - g.dy() * row};
}

// Moves every vertex to the nearest cell corner, computed as transform_corner computes it.
inline Ring on_corners(Ring r, const Grid<bounded_extent>& g) {
    for (Coordinate& c : r) {
        c = transform_corner(g, std::round((c.x - g.xmin()) / g.dx()), std::round((g.ymax() - c.y) / g.dy()));
    }
    return r;
}

}  // namespace zonix::test
