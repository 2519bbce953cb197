// Every cell value of the coverage raster against an independent computation: the area (or
// length) of cell box ∩ geometry from GEOS overlay, over generated polygons and lines on
// several grids, with fixed seeds.
#include "zonix/coverage/coverage_calculator.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "shape_generators.h"

namespace zonix {
namespace {

using test::Ring;
using test::snapped;
using test::star;

// Tolerance per cell, as a fraction of the cell (lengths: of the cell width). Our value is a
// float sum of one double contribution per ring or part; each conversion to float and each
// float addition rounds by at most half a float unit in the last place of values up to 2, so k
// contributions stay within k * 2^-23. The double computations on both sides (ours and the
// overlay) carry errors near 1e-12 of the cell, up to 1e-11 on the grid far from the origin,
// well below the 1e-9 added for them. Anything larger is a wrong value, not rounding.
double tolerance(int contributions) { return contributions * std::ldexp(1.0, -23) + 1e-9; }

struct GridCase {
    const char* name;
    Grid<bounded_extent> grid;
};

const GridCase grids[] = {
    {"unit cells", Grid<bounded_extent>(Box{0, 0, 10, 10}, 1, 1)},
    {"non-square cells", Grid<bounded_extent>(Box{0, 0, 12, 6}, 1, 0.5)},
    {"far from the origin", Grid<bounded_extent>(Box{500000, 4000000, 500600, 4000450}, 30, 30)},
    {"negative origin", Grid<bounded_extent>(Box{-3.75, 2.25, 6.25, 9.25}, 0.5, 0.5)},
    {"tenth cells", Grid<bounded_extent>(Box{0.1, 0.2, 2.1, 1.7}, 0.1, 0.1)},
};

class Exactness : public ::testing::Test {
protected:
    GeomHolder ring_geometry(const Ring& r) {
        GEOSGeometry* g = GEOSGeom_createLinearRing_r(context_, make_coord_seq(context_, r).release());
        if (g == nullptr) throw std::runtime_error("bad ring");
        return hold(context_, g);
    }

    GeomHolder polygon(const Ring& shell, const std::vector<Ring>& holes = {}) {
        GEOSGeometry* s = ring_geometry(shell).release();
        std::vector<GEOSGeometry*> h;
        for (const Ring& r : holes) h.push_back(ring_geometry(r).release());
        return hold(context_, GEOSGeom_createPolygon_r(context_, s, h.data(), static_cast<unsigned>(h.size())));
    }

    GeomHolder collection(int type, std::vector<GeomHolder> parts) {
        std::vector<GEOSGeometry*> raw;
        for (GeomHolder& p : parts) raw.push_back(p.release());
        return hold(context_, GEOSGeom_createCollection_r(context_, type, raw.data(), static_cast<unsigned>(raw.size())));
    }

    GeomHolder line(const Ring& coords) {
        return hold(context_, GEOSGeom_createLineString_r(context_, make_coord_seq(context_, coords).release()));
    }

    std::string wkt(const GEOSGeometry* g) {
        GEOSWKTWriter* w = GEOSWKTWriter_create_r(context_);
        GEOSWKTWriter_setRoundingPrecision_r(context_, w, 17);
        char* text = GEOSWKTWriter_write_r(context_, w, g);
        std::string s(text);
        GEOSFree_r(context_, text);
        GEOSWKTWriter_destroy_r(context_, w);
        return s;
    }

    // The parts whose overlay areas add up to the expected value: the components of a
    // multipolygon (their overlaps count twice, as in the raster), or the geometry itself.
    std::vector<const GEOSGeometry*> parts_of(const GEOSGeometry* g) {
        std::vector<const GEOSGeometry*> parts;
        const int n = GEOSGetNumGeometries_r(context_, g);
        for (int i = 0; i < n; ++i) parts.push_back(GEOSGetGeometryN_r(context_, g, i));
        return parts;
    }

    // Compares every cell of the grid; `areal` selects area or length. Returns false (after
    // reporting) at the first cell out of tolerance.
    bool matches_overlay(const Grid<bounded_extent>& grid, const GEOSGeometry* g, bool areal, int contributions) {
        const Raster<float> r = coverage_raster(grid, context_, g);
        const std::size_t row0 = r.rows() > 0 ? grid.row_offset(r.grid()) : 0;
        const std::size_t col0 = r.cols() > 0 ? grid.col_offset(r.grid()) : 0;
        const std::vector<const GEOSGeometry*> parts = parts_of(g);
        std::vector<PreparedHolder> prepared;
        for (const GEOSGeometry* p : parts) prepared.emplace_back(GEOSPrepare_r(context_, p), PreparedDeleter{context_});

        const Grid<infinite_extent> cells(grid);
        for (std::size_t i = 0; i < grid.rows(); ++i) {
            for (std::size_t j = 0; j < grid.cols(); ++j) {
                const Box b = cells.cell_box(i + 1, j + 1);
                const GeomHolder box = box_geometry(context_, b);
                double expected = 0;
                for (std::size_t k = 0; k < parts.size(); ++k) {
                    if (!GEOSPreparedIntersects_r(context_, prepared[k].get(), box.get())) continue;
                    const GeomHolder piece = hold(context_, GEOSIntersection_r(context_, box.get(), parts[k]));
                    if (!piece) throw std::runtime_error("overlay failed");
                    double v = 0;
                    if (areal) {
                        GEOSArea_r(context_, piece.get(), &v);
                        expected += v / b.area();
                    } else {
                        GEOSLength_r(context_, piece.get(), &v);
                        expected += v;
                    }
                }
                const bool in_raster = i >= row0 && i - row0 < r.rows() && j >= col0 && j - col0 < r.cols();
                const double actual = in_raster ? r.at(i - row0, j - col0) : 0.0;
                const double tol = areal ? tolerance(contributions) : tolerance(contributions) * (b.width() + expected);
                if (!(std::abs(actual - expected) <= tol)) {
                    ADD_FAILURE() << "cell " << i << " " << j << ": " << actual << " instead of " << expected
                                  << (in_raster ? "" : " (outside the raster)") << "\n  " << wkt(g);
                    return false;
                }
            }
        }
        return true;
    }

    const GeosContext context_;
};

struct Span {
    double x0, y0, w, h;  // the grid's extent, and 20% beyond it on each side
};

Span span_of(const Grid<bounded_extent>& g) {
    return {g.xmin() - 0.2 * (g.xmax() - g.xmin()), g.ymin() - 0.2 * (g.ymax() - g.ymin()),
            1.4 * (g.xmax() - g.xmin()), 1.4 * (g.ymax() - g.ymin())};
}

TEST_F(Exactness, GeneratedPolygonsMatchTheOverlay) {
    for (const GridCase& gc : grids) {
        SCOPED_TRACE(gc.name);
        const Grid<bounded_extent>& grid = gc.grid;
        const Span s = span_of(grid);
        const double cell = std::min(grid.dx(), grid.dy());
        std::mt19937_64 rng(20240611);
        std::uniform_real_distribution<double> ux(s.x0, s.x0 + s.w), uy(s.y0, s.y0 + s.h), u01(0, 1);
        std::uniform_int_distribution<int> vertices(3, 24);

        int snapped_valid = 0;
        for (int n = 0; n < 60; ++n) {
            const double cx = ux(rng), cy = uy(rng);
            const double rmax = cell * (0.3 + 6 * u01(rng));
            const bool cw = u01(rng) < 0.5;

            // Star-shaped (concave) polygon, its convex cousin, a rectangle, one with a hole.
            const Ring concave = star(rng, cx, cy, 0.2 * rmax, rmax, vertices(rng), cw);
            EXPECT_TRUE(matches_overlay(grid, polygon(concave).get(), true, 1));

            const Ring convex = star(rng, cx, cy, 0.95 * rmax, rmax, 8, cw);
            GeomHolder hull = hold(context_, GEOSConvexHull_r(context_, polygon(convex).get()));
            EXPECT_TRUE(matches_overlay(grid, hull.get(), true, 1));

            const double x1 = ux(rng), y1 = uy(rng);
            const double w = cell * 8 * u01(rng), h = cell * 8 * u01(rng);
            const Ring rect = {{x1, y1}, {x1 + w, y1}, {x1 + w, y1 + h}, {x1, y1 + h}, {x1, y1}};
            if (w > 0 && h > 0) {
                EXPECT_TRUE(matches_overlay(grid, polygon(rect).get(), true, 1));
            }

            const Ring outer = star(rng, cx, cy, 0.9 * rmax, rmax, 12, cw);
            const Ring hole = star(rng, cx, cy, 0.2 * rmax, 0.6 * rmax, vertices(rng), !cw);
            const Ring rect_hole = {{cx - 0.3 * rmax, cy - 0.2 * rmax},
                                    {cx + 0.3 * rmax, cy - 0.2 * rmax},
                                    {cx + 0.3 * rmax, cy + 0.2 * rmax},
                                    {cx - 0.3 * rmax, cy + 0.2 * rmax},
                                    {cx - 0.3 * rmax, cy - 0.2 * rmax}};
            const GeomHolder holed = polygon(outer, {u01(rng) < 0.5 ? hole : rect_hole});
            ASSERT_EQ(GEOSisValid_r(context_, holed.get()), 1) << wkt(holed.get());
            EXPECT_TRUE(matches_overlay(grid, holed.get(), true, 2));

            // Vertices on cell edges and corners; snapping may fold a ring onto itself.
            const GeomHolder on_edges = polygon(snapped(star(rng, cx, cy, 0.3 * rmax, rmax, vertices(rng), cw), grid));
            if (GEOSisValid_r(context_, on_edges.get()) == 1) {
                ++snapped_valid;
                EXPECT_TRUE(matches_overlay(grid, on_edges.get(), true, 1));
            }

            // Two parts that may overlap; the overlap counts twice.
            std::vector<GeomHolder> two;
            two.push_back(polygon(star(rng, cx, cy, 0.2 * rmax, rmax, vertices(rng), cw)));
            two.push_back(polygon(star(rng, cx + rmax, cy - 0.5 * rmax, 0.2 * rmax, rmax, vertices(rng), !cw)));
            EXPECT_TRUE(matches_overlay(grid, collection(GEOS_MULTIPOLYGON, std::move(two)).get(), true, 2));

            if (HasFailure()) return;
        }
        // Guards the generator: most snapped rings must stay valid, or their cases test nothing.
        EXPECT_GT(snapped_valid, 20);
    }
}

TEST_F(Exactness, HandPickedPolygonsMatchTheOverlay) {
    const Grid<bounded_extent>& grid = grids[0].grid;
    const char* cases[] = {
        "POLYGON ((1 1, 4 1, 4 4, 1 4, 1 1), (2 2, 2 3, 3 3, 3 2, 2 2))",
        "POLYGON ((1 0.5, 3.5 1, 3 3.25, 1.5 3, 1 2, 1 0.5))",
        "POLYGON ((1 1, 4 2, 3 5, 2 3, 1 1))",
        "POLYGON ((1 1, 3 1, 3 2, 4 2, 4 4, 1 4, 1 1))",
        "POLYGON ((0 0, 10 0, 10 10, 5 10, 0 10, 0 0))",
        "POLYGON ((2.5 0, 5 2.5, 2.5 5, 0 2.5, 2.5 0))",
        "POLYGON ((0.5 0.5, 4.5 0.5, 4.5 4.5, 0.5 4.5, 0.5 0.5), (0.5 2, 2 1.2, 2 3, 0.5 2))",
        "POLYGON ((0.5 0.5, 4.5 0.5, 4.5 4.5, 0.5 4.5, 0.5 0.5), (2.2 2.2, 2.8 2.2, 2.5 2.8, 2.2 2.2))",
        "POLYGON ((-3 -3, 13 -3, 13 13, -3 13, -3 -3), (1.5 1.5, 8.5 1.5, 8.5 8.5, 1.5 8.5, 1.5 1.5))",
        "POLYGON ((0.5 0.5, 3.5 0.5, 3.5 3.5, 2.31 3.5, 2.7 1.5, 2.3 3.5, 0.5 3.5, 0.5 0.5))",
        "MULTIPOLYGON (((1 1, 3 1, 3 3, 1 3, 1 1)), ((3 3, 5 3, 5 5, 3 5, 3 3)))",
        "POLYGON ((0.1 0.1, 9.9 9.9, 9.9 9.9000001, 0.1 0.1))",
    };
    GEOSWKTReader* reader = GEOSWKTReader_create_r(context_);
    for (const char* c : cases) {
        const GeomHolder g = hold(context_, GEOSWKTReader_read_r(context_, reader, c));
        ASSERT_NE(g, nullptr) << c;
        const int rings = GEOSGetNumGeometries_r(context_, g.get()) + GEOSGetNumInteriorRings_r(context_, g.get());
        EXPECT_TRUE(matches_overlay(grid, g.get(), true, std::max(rings, 1))) << c;
    }
    GEOSWKTReader_destroy_r(context_, reader);
}

TEST_F(Exactness, GeneratedLinesMatchTheOverlay) {
    for (const GridCase& gc : grids) {
        SCOPED_TRACE(gc.name);
        const Grid<bounded_extent>& grid = gc.grid;
        const Span s = span_of(grid);
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> ux(s.x0, s.x0 + s.w), uy(s.y0, s.y0 + s.h);
        std::uniform_int_distribution<int> vertices(2, 12);
        for (int n = 0; n < 60; ++n) {
            Ring coords;
            const int count = vertices(rng);
            for (int k = 0; k < count; ++k) coords.push_back({ux(rng), uy(rng)});
            EXPECT_TRUE(matches_overlay(grid, line(coords).get(), false, 1));

            std::vector<GeomHolder> parts;
            parts.push_back(line({{ux(rng), uy(rng)}, {ux(rng), uy(rng)}}));
            parts.push_back(line({{ux(rng), uy(rng)}, {ux(rng), uy(rng)}, {ux(rng), uy(rng)}}));
            EXPECT_TRUE(matches_overlay(grid, collection(GEOS_MULTILINESTRING, std::move(parts)).get(), false, 2));
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace zonix
