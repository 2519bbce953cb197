// Far-away vertices: rings and lines reaching far beyond the grid are mapped onto the clip box
// before the walk, so the cells inside the grid get the values of the same shape drawn near it.
#include "zonix/coverage/far_clip.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "test_support.h"

namespace zonix {
namespace {

GEOSContextHandle_t context() { return test_context(); }

const Grid<bounded_extent> grid10(Box{0, 0, 10, 10}, 1, 1);

// Every cell of the grid, row-major, zeros outside the raster.
std::vector<float> all_cells(const Raster<float>& r) {
    std::vector<float> cells(grid10.rows() * grid10.cols(), 0.0f);
    if (r.rows() == 0) return cells;
    const std::size_t row0 = grid10.row_offset(r.grid());
    const std::size_t col0 = grid10.col_offset(r.grid());
    for (std::size_t i = 0; i < r.rows(); ++i) {
        for (std::size_t j = 0; j < r.cols(); ++j) cells[(row0 + i) * grid10.cols() + col0 + j] = r.at(i, j);
    }
    return cells;
}

std::vector<float> cells_of(const std::string& wkt) {
    return all_cells(coverage_raster(grid10, context(), read_wkt(context(), wkt).get()));
}

std::string num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Each far shape has a twin drawn near the grid (inside the clip box, so not clipped) that
// covers the grid the same way; their rasters must agree cell by cell.
TEST(FarVertices, FarShapesCoverTheGridAsTheirNearTwins) {
    const std::string m = num(DBL_MAX);
    struct Case {
        std::string far, near;
    };
    std::vector<Case> cases;
    for (const double b : {1e15, 1e16, 1e17, 1e20, 1e100, 1e200, 1e308, DBL_MAX}) {
        const std::string s = num(b);
        // The triangle: half the grid, whatever b.
        cases.push_back({"POLYGON ((0 0, " + s + " 0, " + s + " " + s + ", 0 0))", "POLYGON ((0 0, 15 0, 15 15, 0 0))"});
        // Both ends of the diagonal far away, on both sides.
        cases.push_back({"POLYGON ((-" + s + " -" + s + ", " + s + " " + s + ", " + s + " -" + s + ", -" + s + " -" + s + "))",
                         "POLYGON ((-5 -5, 15 15, 15 -5, -5 -5))"});
        // A line from inside, and one crossing the whole grid.
        cases.push_back({"LINESTRING (0.5 0.25, " + s + " " + s + ")", "LINESTRING (0.5 0.25, 15.5 15.25)"});
        cases.push_back({"LINESTRING (-" + s + " 5.5, " + s + " 5.5)", "LINESTRING (-5 5.5, 15 5.5)"});
    }
    cases.push_back({"POLYGON ((-" + m + " -" + m + ", " + m + " -" + m + ", " + m + " " + m + ", -" + m + " " + m +
                         ", -" + m + " -" + m + "))",
                     "POLYGON ((-1 -1, 11 -1, 11 11, -1 11, -1 -1))"});
    // Five coordinates whose area overflows: not a rectangle, although inf equals inf.
    cases.push_back({"POLYGON ((-" + m + " -" + m + ", " + m + " -" + m + ", " + m + " " + m + ", 5 5, -" + m + " -" + m + "))",
                     "POLYGON ((-5 -5, 15 -5, 15 15, 5 5, -5 -5))"});
    // A hole far below and a far cap over half the grid.
    cases.push_back({"POLYGON ((-1e20 5, 1e20 5, 1e20 1e20, -1e20 1e20, -1e20 5), (2 6, 3 6, 3 7, 2 7, 2 6))",
                     "POLYGON ((-5 5, 15 5, 15 15, -5 15, -5 5), (2 6, 3 6, 3 7, 2 7, 2 6))"});
    cases.push_back({"POLYGON ((-1e30 -1e30, 1e30 -1e30, 0.5 9.5, -1e30 -1e30))",
                     "POLYGON ((-1e30 -1e30, 1e30 -1e30, 0.5 9.5, -1e30 -1e30))"});
    // Clockwise, with a far spike and a far excursion that comes back beside where it left.
    cases.push_back({"POLYGON ((1 1, 1 8, 4 8, 4 1e300, 6 1e300, 6 8, 8 8, 8 1, 1 1))",
                     "POLYGON ((1 1, 1 8, 4 8, 4 16, 6 16, 6 8, 8 8, 8 1, 1 1))"});
    cases.push_back({"POLYGON ((2 2, 8 2, 8 1e250, 7.5 5, 2 9, 2 2))", ""});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.far);
        const std::vector<float> far = cells_of(c.far);
        if (c.near.empty()) {
            // No near twin: the overlay of the grid's cells is the reference.
            const GeomHolder g = read_wkt(context(), c.far);
            for (std::size_t k = 0; k < far.size(); ++k) {
                const Grid<infinite_extent> cells(grid10);
                const Box b = cells.cell_box(k / 10 + 1, k % 10 + 1);
                const GeomHolder box = box_geometry(context(), b);
                const GeomHolder piece = hold(context(), GEOSIntersection_r(context(), box.get(), g.get()));
                double area = 0;
                GEOSArea_r(context(), piece.get(), &area);
                EXPECT_NEAR(far[k], area, 1e-6) << "cell " << k;
            }
            continue;
        }
        const std::vector<float> near = cells_of(c.near);
        for (std::size_t k = 0; k < far.size(); ++k) EXPECT_NEAR(far[k], near[k], 1e-6) << "cell " << k;
    }
}

TEST(FarVertices, EveryBlockSeesTheSameClippedRing) {
    // The raster of a block reaches to the block's side only; the frame gives the clip box, so
    // every block sees the same mapped ring.
    const GeomHolder g = read_wkt(context(), "POLYGON ((0 0, 1e300 0, 1e300 1e300, 0 0))");
    for (const std::size_t max_cells : {100u, 7u, 1u}) {
        double total = 0;
        for (const Grid<bounded_extent>& block : grid10.split_into_blocks(max_cells)) {
            const Raster<float> r = coverage_raster(block, context(), g.get(), grid10);
            for (std::size_t i = 0; i < r.rows(); ++i) {
                for (std::size_t j = 0; j < r.cols(); ++j) total += r.at(i, j);
            }
        }
        EXPECT_NEAR(total, 50, 1e-5) << max_cells;
    }
}

TEST(FarVertices, CrossingsAreExactToTheLastPlace) {
    struct Case {
        double au, av, bu, bv, u, expected;
    };
    const double far = std::ldexp(1.0, 1020);
    const Case cases[] = {
        // Through the origin with slope 1/3, ends at the largest scales: the naive formula loses
        // everything to cancellation here.
        {-3 * far / 4, -far / 4, 3 * far / 4, far / 4, 3, 1},
        {-3 * far / 4, -far / 4, 3 * far / 4, far / 4, 1, 1.0 / 3},
        {-DBL_MAX, -DBL_MAX, DBL_MAX, DBL_MAX, 7.25, 7.25},
        {0, 0, DBL_MAX, DBL_MAX, 20, 20},
        {1e300, 5, -1e300, 5, 0.1, 5},
        // Ends near the grid: the ordinary formula.
        {0.1, 0.2, 10.7, 3.3, 2.5, 0.2 + (2.5 - 0.1) * ((3.3 - 0.2) / (10.7 - 0.1))},
        {2, 0, 4, 0, 3, 0},
    };
    for (const Case& c : cases) {
        const double v = line_value_at(c.au, c.av, c.bu, c.bv, c.u);
        EXPECT_NEAR(v, c.expected, 4 * std::abs(c.expected) * DBL_EPSILON) << c.au << " " << c.bu << " at " << c.u;
        // Symmetric in the ends.
        EXPECT_EQ(v, line_value_at(c.bu, c.bv, c.au, c.av, c.u));
    }
}

TEST(FarVertices, ClippingKeepsInsideAndFollowsTheBoxOutside) {
    const Box box{0, 0, 10, 10};
    std::vector<Coordinate> out;
    // Inside: unchanged.
    clip_to_box({{1, 1}, {9, 1}, {5, 9}, {1, 1}}, box, out);
    EXPECT_EQ(out.size(), 4u);
    // A far corner becomes the box's corner, with the crossings where the segments leave and
    // come back.
    clip_to_box({{5, 5}, {1e300, 5}, {1e300, 1e300}, {5, 5}}, box, out);
    const std::vector<Coordinate> expected = {{5, 5}, {10, 5}, {10, 10}, {5, 5}};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(out[k] == expected[k]) << k;
    // A segment passing the box on the outside turns at the corner it passes.
    clip_to_box({{20, 5}, {5, 20}}, box, out);
    const std::vector<Coordinate> around = {{10, 5}, {10, 10}, {5, 10}};
    ASSERT_EQ(out.size(), around.size());
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(out[k] == around[k]) << k;
    // Through the box: enters and leaves where it crosses its sides.
    clip_to_box({{-10, -5}, {20, 10}}, box, out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_TRUE(out.front() == (Coordinate{0, 0}));
    EXPECT_TRUE(out[out.size() - 2] == (Coordinate{10, 5}));
    EXPECT_TRUE(out.back() == (Coordinate{10, 10}));

    EXPECT_EQ(far_clip_box(Box{0, 0, 10, 4}), (Box{-10, -10, 20, 14}));
    EXPECT_TRUE(reaches_beyond({{1, 1}, {1e9, 1}}, box));
    EXPECT_FALSE(reaches_beyond({{0, 0}, {10, 10}}, box));
}

TEST(FarVertices, OrientationBySignedArea) {
    EXPECT_EQ(ring_orientation({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}), 1);
    EXPECT_EQ(ring_orientation({{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}}), -1);
    // No area: no sign.
    EXPECT_EQ(ring_orientation({{0, 0}, {1, 1}, {2, 2}, {0, 0}}), 0);
    EXPECT_EQ(ring_orientation({{0, 0}, {1, 1}, {0, 0}}), 0);
}

}  // namespace
}  // namespace zonix
