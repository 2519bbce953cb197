/*
 * Checks how much of each grid cell a polygon covers, or how much line length falls in it, against
 * values worked out by hand, areas computed by GEOS, and a second form of the same result made of
 * runs. Geometries come from WKT or raw coordinates, pass with a GEOS context and a grid into the
 * coverage functions, and come back as rasters cropped to the cells concerned. Passing a block
 * together with its whole grid must give the same cells as the grid does alone, so several tests
 * cut a grid up and compare. The tests with random shapes use fixed seeds, and the last one
 * repeats the work on several threads, each with its own context.
 */
#include "zonix/coverage/coverage_calculator.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "shape_generators.h"
#include "test_support.h"

namespace zonix {
namespace {

// Float rounding of one cell value: half a unit in the last place of a float near 1.
constexpr double float_eps = 1.0 / (1 << 23);

// Shares one GEOS context among the helpers of a test. GoogleTest builds a new fixture object for
// each test, and geometries held as locals in a test body are released before the context they
// were made with.
class Coverage : public ::testing::Test {
protected:
    GeomHolder read(const std::string& wkt) { return read_wkt(context_, wkt); }

    // A polygon built from raw coordinates, which WKT cannot carry when they are not finite.
    GeomHolder polygon(const std::vector<Coordinate>& shell) {
        // GEOS takes ownership of the coordinate sequence here, which is why it is released from
        // its holder first. A null ring means GEOS refused the coordinates, for instance because
        // the first and last points differ.
        GEOSGeometry* ring = GEOSGeom_createLinearRing_r(context_, make_coord_seq(context_, shell).release());
        if (ring == nullptr) throw std::runtime_error("bad ring");
        // The polygon takes over the ring, so the ring must not be destroyed separately. The null
        // and 0 say that there are no holes.
        return hold(context_, GEOSGeom_createPolygon_r(context_, ring, nullptr, 0));
    }

    // Unlike a ring, a line needs no closing point, so the coordinates may start and end anywhere,
    // including at a non-finite first vertex.
    GeomHolder line(const std::vector<Coordinate>& coords) {
        return hold(context_, GEOSGeom_createLineString_r(context_, make_coord_seq(context_, coords).release()));
    }

    // Uses the overload without a separate frame grid. The parsed geometry is a temporary that
    // lives only until the call has returned, so the raster is read after its geometry is gone.
    Raster<float> coverage(const Grid<bounded_extent>& grid, const std::string& wkt) {
        return coverage_raster(grid, context_, read(wkt).get());
    }

    const GeosContext context_;
};

// One hundred unit cells, so a covered fraction equals a covered area and expected values can be
// read straight off the coordinates.
const Grid<bounded_extent> grid10(Box{0, 0, 10, 10}, 1, 1);

// Compares with exact equality, not a tolerance: cropping has to land on the very same edge
// values, including the all-zero box expected for a geometry outside the grid.
void expect_extent(const Grid<bounded_extent>& g, const Box& b) {
    EXPECT_EQ(g.xmin(), b.xmin);
    EXPECT_EQ(g.ymin(), b.ymin);
    EXPECT_EQ(g.xmax(), b.xmax);
    EXPECT_EQ(g.ymax(), b.ymax);
}

// Each case fixes the cropped extent, the shape of the raster and every value in it. Row 0 is the
// top row: the unit square from (2, 2) to (3, 3) in the extent 2..4 by 1..3 puts its 1 at row 0,
// column 0.
TEST_F(Coverage, RastersOfSmallGeometries) {
    struct Case {
        const char* name;
        const char* wkt;
        Box extent;
        std::size_t rows, cols;
        std::vector<float> values;  // row-major
        // Zero demands the exact float. Cases whose result goes through rounding allow float_eps,
        // such as the triangle with legs of 0.6, whose area 0.6 * 0.6 / 2 = 0.18 has no exact
        // binary form.
        double tolerance;
    };
    // Values of polygons are fractions and values of lines are lengths. Overlapping parts are
    // summed and not merged, so the cell shared by the boxes 1..3 and 2..4 holds 2. The bent line
    // in one cell gives 0.4 + 0.3 = 0.7. Squares with an extra vertex in the middle of a side are
    // there because they no longer have the four corners of a plain rectangle, yet must give the
    // same fractions.
    const Case cases[] = {
        // A box ending on cell edges keeps its second column and row (the grid's shrink keeps at
        // least two of each).
        {"rectangle on cell edges", "POLYGON ((2 2, 3 2, 3 3, 2 3, 2 2))", {2, 1, 4, 3}, 2, 2, {1, 0, 0, 0}, 0},
        {"rectangle across cells", "POLYGON ((0.5 0.5, 2.5 0.5, 2.5 1.5, 0.5 1.5, 0.5 0.5))", {0, 0, 3, 2}, 2, 3,
         {0.25f, 0.5f, 0.25f, 0.25f, 0.5f, 0.25f}, 0},
        {"rectangle within one row", "POLYGON ((0.5 3.25, 2.5 3.25, 2.5 3.75, 0.5 3.75, 0.5 3.25))", {0, 3, 3, 4}, 1, 3,
         {0.25f, 0.5f, 0.25f}, 0},
        {"triangle in one cell", "POLYGON ((0.2 0.2, 0.8 0.2, 0.2 0.8, 0.2 0.2))", {0, 0, 1, 1}, 1, 1, {0.18f},
         float_eps},
        {"rectangle with a rectangular hole",
         "POLYGON ((1 1, 4 1, 4 4, 1 4, 1 1), (2 2, 3 2, 3 3, 2 3, 2 2))",
         {1, 1, 4, 4}, 3, 3, {1, 1, 1, 1, 0, 1, 1, 1, 1}, 0},
        {"square walked, not a rectangle", "POLYGON ((0.5 0.5, 2.5 0.5, 2.5 2.5, 1.5 2.5, 0.5 2.5, 0.5 0.5))",
         {0, 0, 3, 3}, 3, 3, {0.25f, 0.5f, 0.25f, 0.5f, 1, 0.5f, 0.25f, 0.5f, 0.25f}, float_eps},
        {"clockwise twin", "POLYGON ((0.5 0.5, 0.5 2.5, 1.5 2.5, 2.5 2.5, 2.5 0.5, 0.5 0.5))", {0, 0, 3, 3}, 3, 3,
         {0.25f, 0.5f, 0.25f, 0.5f, 1, 0.5f, 0.25f, 0.5f, 0.25f}, float_eps},
        {"reaching beyond the grid", "POLYGON ((-5 -5, 0.5 -5, 0.5 0.5, 0 0.5, -5 0.5, -5 -5))", {0, 0, 1, 1}, 1, 1,
         {0.25f}, float_eps},
        {"overlapping parts add up",
         "MULTIPOLYGON (((1 1, 3 1, 3 2, 1 2, 1 1)), ((2 1, 4 1, 4 2, 2 2, 2 1)))",
         {1, 0, 4, 2}, 2, 3, {1, 2, 1, 0, 0, 0}, 0},
        {"empty part is skipped", "MULTIPOLYGON (EMPTY, ((2 2, 3 2, 3 3, 2 3, 2 2)))", {2, 1, 4, 3}, 2, 2, {1, 0, 0, 0},
         0},
        // The second part only touches the grid's edge: it crops to no cells and adds nothing.
        {"part touching the grid's edge",
         "MULTIPOLYGON (((2.5 2.5, 3.5 2.5, 3.5 3.5, 2.5 2.5)), ((10 2, 12 2, 12 3, 10 3, 10 2)), "
         "((10 2, 12 2, 10 3, 10 2)))",
         {2, 2, 4, 4}, 2, 2, {0, 0.125f, 0.125f, 0.25f}, float_eps},
        {"outside the grid", "POLYGON ((20 20, 21 20, 21 22, 20 20))", {0, 0, 0, 0}, 0, 0, {}, 0},
        // No height, still a length: the row that holds it.
        {"horizontal line", "LINESTRING (0.5 0.5, 2.5 0.5)", {0, 0, 3, 1}, 1, 3, {0.5f, 1, 0.5f}, 0},
        {"line in one cell", "LINESTRING (0.5 0.5, 0.5 0.9, 0.8 0.9)", {0, 0, 1, 1}, 1, 1, {0.7f}, float_eps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Raster<float> r = coverage(grid10, c.wkt);
        // The extent is checked before the values because the indices below count from the corner
        // of the cropped raster, not from that of grid10.
        expect_extent(r.grid(), c.extent);
        // These stop the test on a mismatch, since the loops below index the raster with the
        // expected dimensions and would otherwise reach outside it.
        ASSERT_EQ(r.rows(), c.rows);
        ASSERT_EQ(r.cols(), c.cols);
        // A raster without cells reports a cell size of 0, not the cell size of the grid it was
        // cropped from.
        EXPECT_EQ(r.dx(), c.rows ? 1 : 0);
        // A cell the geometry misses holds a real 0, so coverage needs neither a nodata value nor
        // a mask.
        EXPECT_FALSE(r.has_nodata());
        EXPECT_TRUE(std::isnan(r.nodata()));
        EXPECT_EQ(r.mask(), nullptr);
        for (std::size_t i = 0; i < c.rows; ++i) {
            for (std::size_t j = 0; j < c.cols; ++j) {
                EXPECT_NEAR(r.at(i, j), c.values[i * c.cols + j], c.tolerance) << i << " " << j;
            }
        }
    }
}

// Adds up in double, so that summing many floats brings no float rounding of its own and the
// tolerances of the callers need to cover only the rounding of the cell values.
double total(const Raster<float>& r) {
    double sum = 0;
    for (std::size_t i = 0; i < r.rows(); ++i) {
        for (std::size_t j = 0; j < r.cols(); ++j) sum += r.at(i, j);
    }
    return sum;
}

// The non-zero cells of g's coverage over every block of the grid, by (row, col) of the grid.
std::map<std::pair<std::size_t, std::size_t>, float> covered_in_blocks(const Grid<bounded_extent>& grid,
                                                                      GEOSContextHandle_t context,
                                                                      const GEOSGeometry* g, std::size_t max_cells) {
    std::map<std::pair<std::size_t, std::size_t>, float> cells;
    const BlockLayout layout(grid, max_cells);
    for (std::size_t i = 0; i < layout.block_rows(); ++i) {
        for (std::size_t j = 0; j < layout.block_cols(); ++j) {
            // Passing the whole grid as the last argument ties the block to the frame it was cut
            // from. The tests rely on this for a block to give the same values as the full grid.
            const Raster<float> r = coverage_raster(layout.block(i, j), context, g, grid);
            for (std::size_t a = 0; a < r.rows(); ++a) {
                for (std::size_t b = 0; b < r.cols(); ++b) {
                    // The raster is cropped, so its indices are shifted by the offset of its grid
                    // within the full one: a cell at (0, 1) of a raster that starts at row 4,
                    // column 2 is stored under (4, 3). The test against 0 is exact, so even a tiny
                    // sliver in a neighbouring cell shows up as an extra entry. An empty raster
                    // never enters these loops, so no offset is asked of a grid without cells.
                    if (r.at(a, b) != 0) cells[{grid.row_offset(r.grid()) + a, grid.col_offset(r.grid()) + b}] = r.at(a, b);
                }
            }
        }
    }
    return cells;
}

// A cell traced from the raster's transform, as a rectangle or as a walked ring, covers itself
// wholly and no neighbour, on the whole grid and on every block of it.
TEST_F(Coverage, CellsTracedFromTheTransformCoverOnlyThemselves) {
    // The cell sizes 25.52514657450613 and 0.2 have no exact binary form and the origins are
    // large, so an edge computed as origin plus a multiple of the size can differ in its last bits
    // from the same edge computed another way. The grids have 7 rows by 6 columns and 10 rows by
    // 13 columns.
    const Grid<bounded_extent> grids[] = {
        Grid<bounded_extent>(Box{244300.61494985913, 1000868.7876863468 + 7 * -25.52514657450613,
                                 244300.61494985913 + 6 * 25.52514657450613, 1000868.7876863468},
                             25.52514657450613, 25.52514657450613),
        Grid<bounded_extent>(Box{10000350.0, -9999844.0 + 10 * -0.2, 10000350.0 + 13 * 1.0, -9999844.0}, 1.0, 0.2),
    };
    for (const Grid<bounded_extent>& grid : grids) {
        for (std::size_t r = 0; r < grid.rows(); ++r) {
            for (std::size_t c = 0; c < grid.cols(); ++c) {
                // Gives a corner of the current cell, with dc and dr being 0 or 1. Neighbouring
                // cells get a shared corner from the same column and row numbers, and therefore
                // the same doubles.
                const auto at = [&](std::size_t dc, std::size_t dr) {
                    return test::transform_corner(grid, static_cast<double>(c + dc), static_cast<double>(r + dr));
                };
                // Halfway along one side, at the same y as its ends. It leaves the shape unchanged
                // but gives the ring a fifth corner, so it is no longer a plain rectangle.
                const Coordinate mid_top{(at(0, 0).x + at(1, 0).x) / 2, at(0, 0).y};
                const std::vector<Coordinate> rectangle{at(0, 0), at(0, 1), at(1, 1), at(1, 0), at(0, 0)};
                const std::vector<Coordinate> walked{at(0, 0), at(0, 1), at(1, 1), at(1, 0), mid_top, at(0, 0)};
                for (const auto* shell : {&rectangle, &walked}) {
                    const GeomHolder g = polygon(*shell);
                    // The first limit exceeds the 42 and 130 cells of the grids and so leaves each
                    // whole. The limit 5 is less than the 6 or 13 cells of one row, and 1 asks for
                    // blocks of a single cell, so block borders fall on the very edges the ring
                    // runs along.
                    for (const std::size_t max_cells : {1000000u, 5u, 1u}) {
                        const auto cells = covered_in_blocks(grid, context_, g.get(), max_cells);
                        // Comparing whole maps checks two things at once: the cell's value is
                        // exactly 1.0f, and no other cell has a non-zero entry.
                        const std::map<std::pair<std::size_t, std::size_t>, float> expected{{{r, c}, 1.0f}};
                        EXPECT_EQ(cells, expected) << grid << " cell " << r << " " << c << ", " << max_cells
                                                   << (shell == &rectangle ? " cells, rectangle" : " cells, walked");
                    }
                }
                // Stops after the first failing cell, as the others would most likely repeat the
                // same message many times over.
                if (HasFailure()) return;
            }
        }
    }
}

// The line runs 2 across and 1 up, so its length is the square root of 5 whichever way the cells
// divide it. The tolerance grows with the number of cells that are summed.
TEST_F(Coverage, LinesGiveLengthsPerCell) {
    const Raster<float> diagonal = coverage(grid10, "LINESTRING (0.5 0.5, 2.5 1.5)");
    EXPECT_NEAR(total(diagonal), std::sqrt(5.0), 4 * float_eps);
    EXPECT_EQ(diagonal.rows(), 2u);
    EXPECT_EQ(diagonal.cols(), 3u);

    // A horizontal part of a longer line keeps its length in the row that holds it.
    const Raster<float> parts = coverage(grid10, "MULTILINESTRING ((0.5 0.5, 2.5 1.5), (0.5 1.25, 2.5 1.25))");
    // The second part is 2 long and adds to the diagonal's length.
    EXPECT_NEAR(total(parts), std::sqrt(5.0) + 2, 8 * float_eps);
    // The diagonal rises 0.5 per unit of x and enters this cell at (1.5, 1), leaving it at x = 2.
    // That is 0.5 of its 2 units of x, a quarter of its length; the horizontal part crosses the
    // full width and adds 1.
    EXPECT_NEAR(parts.at(0, 1), 1 + std::sqrt(5.0) / 4, 4 * float_eps);  // the cell (1..2, 1..2)
}

// Fixes both the exception type and the exact message. Mixed collections appear in both orders
// because the type seen first must not decide the outcome, and a point beside a polygon counts as
// unsupported, not as mixed.
TEST_F(Coverage, Errors) {
    struct Case {
        const char* wkt;
        const char* message;
        bool invalid_argument;  // else a runtime error
    };
    const Case cases[] = {
        {"POLYGON EMPTY", "Can't get statistics for empty geometry", true},
        {"GEOMETRYCOLLECTION EMPTY", "Can't get statistics for empty geometry", true},
        {"POINT (1 1)", "Unsupported geometry type.", true},
        {"MULTIPOINT ((1 1), (2 2))", "Unsupported geometry type.", true},
        {"GEOMETRYCOLLECTION (POLYGON ((1 1, 2 1, 2 2, 1 1)), POINT (3 3))", "Unsupported geometry type.", true},
        {"GEOMETRYCOLLECTION (POLYGON ((1 1, 2 1, 2 2, 1 1)), LINESTRING (0 0, 5 5))",
         "Mixed-type geometries not supported.", false},
        {"GEOMETRYCOLLECTION (LINESTRING (0 0, 5 5), POLYGON ((1 1, 2 1, 2 2, 1 1)))",
         "Mixed-type geometries not supported.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wkt);
        try {
            coverage(grid10, c.wkt);
            // Reached only when nothing was thrown. Without it, a geometry accepted by mistake
            // would pass the case silently.
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            // std::invalid_argument derives from std::logic_error and not from std::runtime_error,
            // so the two handlers never compete for one exception and each can check the expected
            // kind.
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A NaN fails every ordered comparison, so a minimum or maximum taken over the vertices can pass
// over it and leave a box that looks ordinary. The error therefore has to come up whichever way a
// shape would be handled.
TEST_F(Coverage, NonFiniteCoordinatesAreRejectedBeforeUse) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        bool ring;  // else a line
        std::vector<Coordinate> coords;
    };
    // The cases vary the route as well as the bad value: a ring across many cells, one within a
    // single cell, a four-cornered one, and lines. In the ring inside one cell the finite vertices
    // span 2.2 to 2.8, so nothing but the NaN itself tells it from valid input. The rings stay
    // closed with finite end points so that GEOS will build them.
    const Case cases[] = {
        {"walked ring, NaN vertex", true, {{0.5, 0.5}, {5.5, 0.5}, {nan, 3}, {5.5, 5.5}, {0.5, 5.5}, {0.5, 0.5}}},
        {"ring inside one cell, NaN vertex", true, {{2.2, 2.2}, {2.8, 2.2}, {2.5, nan}, {2.2, 2.8}, {2.2, 2.2}}},
        {"rectangle, NaN vertex", true, {{2, 2}, {3, 2}, {nan, nan}, {2, 3}, {2, 2}}},
        {"infinite vertex", true, {{0.5, 0.5}, {inf, 0.5}, {5.5, 5.5}, {0.5, 0.5}}},
        {"line, NaN first vertex", false, {{nan, nan}, {0.5, 0.5}, {5.5, 5.5}}},
        {"line in one cell, NaN vertex", false, {{2.2, 2.2}, {nan, 2.5}, {2.8, 2.8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeomHolder g = c.ring ? polygon(c.coords) : line(c.coords);
        // Makes sure the bad coordinates did reach a geometry; otherwise the test would say
        // nothing about the coverage code.
        ASSERT_NE(g, nullptr);
        try {
            coverage_raster(grid10, context_, g.get());
            FAIL() << "a non-finite coordinate was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Geometry coordinates must be finite.");
        }
    }
}

// Degenerate but valid input: every case must finish, keep its values in [0, 1], and give
// fractions that, times the cell area, add up to the polygon's area inside the grid.
TEST_F(Coverage, DegenerateInputKeepsTheInvariants) {
    // Each grid brings its own difficulty: cells that are not square, coordinates in the millions,
    // and steps of 0.1 that doubles cannot hold exactly. Near 4000000 adjacent doubles lie about
    // 4.7e-10 apart, so a vertex can sit one such step off a cell edge, as 4000270.4559999993 does
    // beside the edge at 4000000.456 + 9 * 30.
    const Grid<bounded_extent> tall(Box{0, 0, 10, 6}, 1, 0.5);
    const Grid<bounded_extent> far(Box{500000, 4000000, 500600, 4000450}, 30, 30);
    const Grid<bounded_extent> tenth(Box{0, 0, 1, 1}, 0.1, 0.1);
    const Grid<bounded_extent> tenth_shifted(Box{-0.3, 0.7, 0.9, 1.9}, 0.1, 0.1);
    const Grid<bounded_extent> far_shifted(Box{500000.123, 4000000.456, 500300.123, 4000300.456}, 30, 30);
    struct Case {
        const char* name;
        // Points at grid10 or at one of the grids declared above, which outlive the cases.
        const Grid<bounded_extent>* grid;
        const char* wkt;
    };
    const Case cases[] = {
        {"vertices on cell edges", &grid10, "POLYGON ((1 0.5, 3.5 1, 3 3.25, 1.5 3, 1 2, 1 0.5))"},
        {"vertices on cell corners", &grid10, "POLYGON ((1 1, 4 2, 3 5, 2 3, 1 1))"},
        {"ring along cell edges", &grid10, "POLYGON ((1 1, 3 1, 3 2, 4 2, 4 4, 1 4, 1 1))"},
        {"ring along the grid's own edges", &grid10, "POLYGON ((0 0, 10 0, 10 10, 5 10, 0 10, 0 0))"},
        {"repeated vertices", &grid10,
         "POLYGON ((0.5 0.5, 0.5 0.5, 3.5 0.5, 3.5 0.5, 3.5 3.5, 0.5 3.5, 0.5 0.5, 0.5 0.5))"},
        {"repeated first vertex on an edge", &grid10, "POLYGON ((1 0.5, 1 0.5, 1 0.5, 3.5 0.5, 2 3, 1 0.5))"},
        {"repeated first vertex inside a cell", &grid10,
         "POLYGON ((0.5 0.5, 0.5 0.5, 0.5 0.5, 3.5 0.5, 2 3, 0.5 0.5, 0.5 0.5))"},
        {"outward spike", &grid10, "POLYGON ((0.5 0.5, 3.5 0.5, 3.5 3.5, 2 3.5, 2.2 6.5, 2 3.5, 0.5 3.5, 0.5 0.5))"},
        {"inward spike", &grid10, "POLYGON ((0.5 0.5, 3.5 0.5, 3.5 3.5, 2.3 3.5, 2.7 1.5, 2.3 3.5, 0.5 3.5, 0.5 0.5))"},
        {"inward needle", &grid10, "POLYGON ((0.5 0.5, 3.5 0.5, 3.5 3.5, 2.31 3.5, 2.7 1.5, 2.3 3.5, 0.5 3.5, 0.5 0.5))"},
        {"nested spikes", &grid10,
         "POLYGON ((0.5 0.5, 3.5 0.5, 3.5 3.5, 2.3 3.5, 2.7 1.5, 4.5 1.7, 2.7 1.5, 2.3 3.5, 0.5 3.5, 0.5 0.5))"},
        {"spike across the closing vertex", &grid10, "POLYGON ((2.7 1.5, 2.3 3.5, 0.5 3.5, 0.5 0.5, 3.5 0.5, 3.5 3.5, 2.3 3.5, 2.7 1.5))"},
        // The ring touches the edge x = 2 at (2, 2.4) and spikes into the cell (2..3, 2..3),
        // which lies wholly inside: the spike alone cannot tell that.
        {"spike from a cell edge into a covered cell", &grid10,
         "POLYGON ((0.5 0.5, 4.5 0.5, 4.5 4.5, 0.5 4.5, 0.5 2.7, 2 2.4, 2.6 2.4, 2 2.4, 0.5 2.1, 0.5 0.5))"},
        // Self-touching: a lobe hangs from the point (2, 2.5) on a cell edge, inside the next cell.
        {"lobe attached at a point of a cell edge", &grid10,
         "POLYGON ((0.5 0.5, 1.5 0.5, 2 2.5, 2.8 2.1, 2.8 2.9, 2 2.5, 1.5 4, 0.5 4, 0.5 0.5))"},
        {"spike at the first vertex", &grid10, "POLYGON ((0.5 0.5, 0.7 0.9, 0.5 0.5, 3.5 0.5, 2 3, 0.5 0.5))"},
        {"zero-area ring", &grid10, "POLYGON ((1.5 1.5, 3.5 3.5, 1.5 1.5, 1.5 1.5))"},
        {"zero-area ring on a cell edge", &grid10, "POLYGON ((1 1.5, 1 3.5, 1 1.5, 1 1.5))"},
        {"ring inside one cell", &grid10, "POLYGON ((2.1 2.1, 2.9 2.2, 2.5 2.9, 2.1 2.1))"},
        {"ring in one cell touching its sides", &grid10, "POLYGON ((2.5 2, 3 2.5, 2.5 3, 2 2.5, 2.5 2))"},
        {"hole inside one cell", &grid10,
         "POLYGON ((0.5 0.5, 4.5 0.5, 4.5 4.5, 0.5 4.5, 0.5 0.5), (2.2 2.2, 2.8 2.2, 2.5 2.8, 2.2 2.2))"},
        {"hole touching the shell", &grid10,
         "POLYGON ((0.5 0.5, 4.5 0.5, 4.5 4.5, 0.5 4.5, 0.5 0.5), (0.5 2, 2 1.2, 2 3, 0.5 2))"},
        {"much larger than the grid", &grid10, "POLYGON ((-1000 -1000, 0 -1000, 1000 -1000, 1000 1000, -1000 1000, -1000 -1000))"},
        {"large triangle over the grid", &grid10, "POLYGON ((-100 -100, 100 -50, -50 100, -100 -100))"},
        {"non-square cells", &tall, "POLYGON ((0.3 0.2, 7.7 1.1, 9.2 5.3, 4.4 3.9, 1.1 5.8, 0.3 0.2))"},
        {"far from the origin", &far,
         "POLYGON ((500013.7 4000021.1, 500571.2 4000090.4, 500402.9 4000437.7, 500120 4000300, 500013.7 4000021.1))"},
        {"far from the origin, vertices on edges", &far,
         "POLYGON ((500030 4000030, 500570 4000060, 500450 4000420, 500090 4000390, 500030 4000030))"},
        {"thin sliver", &grid10, "POLYGON ((0.5 0.5, 9.5 0.5000001, 9.5 0.5, 0.5 0.5))"},
        {"thin diagonal sliver", &grid10, "POLYGON ((0.1 0.1, 9.9 9.9, 9.9 9.9000001, 0.1 0.1))"},
        {"decimal vertices on a tenth grid", &tenth, "POLYGON ((0.3 0.3, 0.7 0.3, 0.7 0.7, 0.5 0.9, 0.3 0.7, 0.3 0.3))"},
        {"decimal diagonals on a tenth grid", &tenth, "POLYGON ((0.1 0.1, 0.9 0.3, 0.7 0.9, 0.2 0.6, 0.1 0.1))"},
        // Vertices within a unit in the last place of cell edges and corners, where crossings
        // computed by the walk round onto corners and past each other.
        {"first vertex just above a cell edge", &tenth,
         "POLYGON ((1 0.19999999999999998, 0.52291928026814 0.43952044784655875, 0.6 0, 1 0.19999999999999998))"},
        {"ring touching a cell only at a corner it rounds onto", &tenth,
         "POLYGON ((0.3 0.8, 0.4 0.9, 0.3 1, 0.2 1, 0.1 1, 0.1 0.9, 0.2 0.8, 0.15463985559554042 0.7152524146152932, "
         "0.2 0.7, 0.3 0.6, 0.39870597041984945 0.7479375217287173, 0.3 0.8))"},
        {"ring touching a cell only along an edge it rounds onto", &tenth_shifted,
         "POLYGON ((0.3961686151318956 1.883854937765276, 0.3 2, 0.18967475946162532 1.988416031688772, 0.1 2.1, "
         "0.1 2, 0 1.9, 0.0158368543557446 1.8784976708887686, -0.1 1.7, 0.1 1.8, 0.2 1.7, 0.2 1.7, "
         "0.34070523569583777 1.7878403730022245, 0.3961686151318956 1.883854937765276))"},
        {"sharp vertex a unit inside a cell edge", &tenth,
         "POLYGON ((0.39999999999999997 0.3000000000000001, 0.09999999999999999 0.5999999999999998, "
         "0.20000000000000004 0.20000000000000007, 0.39999999999999997 0.3000000000000001))"},
        {"far from the origin, vertices a unit off the edges", &far_shifted,
         "POLYGON ((500210.12300000014 4000270.456, 500180.12300000014 4000270.4559999993, 500180.84092928417 "
         "4000282.0116126654, 500164.78960486903 4000269.2601783965, 500150.123 4000240.456, 500180.12299999996 "
         "4000240.4560000002, 500192.70379955496 4000249.572723161, 500210.12300000014 4000270.456))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.wkt);
        const GeomHolder g = read(c.wkt);
        const Raster<float> r = coverage_raster(*c.grid, context_, g.get());

        // The expected area: GEOS overlay where it accepts the polygon, else the polygon's own
        // area (those cases lie inside the grid).
        const GeomHolder frame = box_geometry(context_, c.grid->extent());
        double expected = 0;
        // GEOS answers 1 for valid, 0 for invalid and 2 for an error, so only an exact 1 leads to
        // the overlay. Spikes and rings without area are invalid and take the other branch, where
        // a spike that runs out and back along the same line adds nothing to the area.
        if (GEOSisValid_r(context_, g.get()) == 1) {
            const GeomHolder inside = hold(context_, GEOSIntersection_r(context_, g.get(), frame.get()));
            ASSERT_NE(inside, nullptr);
            ASSERT_EQ(GEOSArea_r(context_, inside.get(), &expected), 1);
        } else {
            // Nothing is clipped in this branch, so the polygon's own area is the right
            // expectation only if none of it lies outside the grid.
            ASSERT_EQ(GEOSCoveredBy_r(context_, g.get(), frame.get()), 1);
            ASSERT_EQ(GEOSArea_r(context_, g.get(), &expected), 1);
        }

        const double cell_area = c.grid->dx() * c.grid->dy();
        for (std::size_t i = 0; i < r.rows(); ++i) {
            for (std::size_t j = 0; j < r.cols(); ++j) {
                // Checked cell by cell because the total alone would hide errors that cancel, such
                // as 0.2 too much in one cell and 0.2 too little in the next.
                EXPECT_GE(r.at(i, j), -float_eps) << i << " " << j;
                EXPECT_LE(r.at(i, j), 1 + float_eps) << i << " " << j;
            }
        }
        // Each cell value carries at most one float rounding.
        const double cells = static_cast<double>(r.rows() * r.cols());
        // Fractions become areas by multiplying with the cell area. For a 4 by 4 raster of unit
        // cells the tolerance is 17 * 2^-23, about 2e-6. The extra 1 keeps it above zero for a
        // raster without cells.
        EXPECT_NEAR(total(r) * cell_area, expected, (cells + 1) * float_eps * cell_area);
    }
}

// The runs the processors accumulate over must be the coverage raster, cell for cell and bit for
// bit: one ring's runs, holes taken out of a shell, overlapping and repeated parts (values above
// 1, which must not become whole cells), rectangles, rings within one cell, far vertices and
// lines, on a whole grid and on the blocks of a frame.
TEST_F(Coverage, RunsAreTheRasterBitForBit) {
    // A fixed seed gives the same shapes on every run. All stars draw from this one generator in
    // turn, so adding or moving a draw changes every later shape, and with it perhaps the expected
    // flag of a case.
    std::mt19937_64 rng(5);
    // Returns a raw pointer that the caller must hand on to a GEOS polygon, which then owns it.
    const auto ring = [&](const test::Ring& r) {
        GEOSGeometry* g = GEOSGeom_createLinearRing_r(context_, make_coord_seq(context_, r).release());
        if (g == nullptr) throw std::runtime_error("bad ring");
        return g;
    };
    // Builds one polygon per part, where the first ring is the shell and any others are holes, so
    // each part needs at least one ring.
    const auto shape = [&](const std::vector<std::vector<test::Ring>>& parts) {
        std::vector<GEOSGeometry*> polygons;
        for (const auto& rings : parts) {
            std::vector<GEOSGeometry*> holes;
            for (std::size_t k = 1; k < rings.size(); ++k) holes.push_back(ring(rings[k]));
            polygons.push_back(GEOSGeom_createPolygon_r(context_, ring(rings[0]), holes.data(),
                                                        static_cast<unsigned>(holes.size())));
        }
        // A single part stays a plain polygon, so both geometry types are exercised.
        if (polygons.size() == 1) return hold(context_, polygons[0]);
        // The collection takes over the polygons but not the array of pointers, which still
        // belongs to the vector.
        return hold(context_, GEOSGeom_createCollection_r(context_, GEOS_MULTIPOLYGON, polygons.data(),
                                                          static_cast<unsigned>(polygons.size())));
    };
    const auto box_ring = [](double x0, double y0, double x1, double y1) {
        return test::Ring{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
    };
    const Grid<bounded_extent> grid(Box{0, 0, 24, 20}, 0.5, 0.5);
    const test::Ring a = test::star(rng, 9, 9, 4, 7, 60, false);
    const test::Ring b = test::star(rng, 13, 11, 3, 6, 45, false);
    const test::Ring hole = test::star(rng, 9, 9, 1, 2.5, 20, true);
    struct Case {
        const char* name;
        GeomHolder g;
        // Guards the flag as well as the values: runs that never reported a whole cell could still
        // rebuild the right raster.
        bool whole;  // whether some cells are wholly inside exactly once
    };
    std::vector<Case> cases;
    cases.push_back({"star", shape({{a}}), true});
    cases.push_back({"snapped star", shape({{test::snapped(a, grid)}}), true});
    cases.push_back({"star with a hole", shape({{a, hole}}), true});
    cases.push_back({"overlapping parts", shape({{a}, {b}}), true});
    // Every cell inside the star is covered by both copies and sums to 2, so no run may claim to
    // be whole.
    cases.push_back({"a part twice", shape({{a}, {a}}), false});
    // Three fractions in a cell sum differently in another order.
    cases.push_back({"three overlapping parts", shape({{a}, {b}, {test::star(rng, 11, 10, 3, 7, 33, false)}}), true});
    cases.push_back({"rectangle with a hole, and a star over it",
                     shape({{box_ring(1.25, 2.3, 20.6, 17.1), box_ring(5, 6, 9.5, 12.5)}, {b}}), true});
    cases.push_back({"rings within one cell, and a star over them",
                     shape({{box_ring(3.1, 3.1, 3.3, 3.4)}, {test::star(rng, 12.6, 9.8, 0.05, 0.2, 7, false)}, {b}}),
                     true});
    // The far vertex is finite and so must be accepted, although only a small corner of the
    // polygon lies within the grid.
    cases.push_back({"a vertex far away", polygon({{2, 2}, {20, 3}, {1e100, 1e100}, {3, 18}, {2, 2}}), true});
    // Line values are lengths, so no cell counts as whole here.
    cases.push_back({"lines", read("MULTILINESTRING ((0.3 0.2, 20.7 15.1, 4 19), (1 5, 23 5, 23 0.5))"), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole grid, then blocks of 30 rows, then blocks of a single row.
        for (const std::size_t block_cells : {std::size_t(1) << 20, std::size_t(48 * 30), std::size_t(30)}) {
            // The grid has 40 rows of 48 cells, 1920 in all, so the first limit holds it in one
            // piece and the second, 1440, splits it after 30 rows.
            for (const Grid<bounded_extent>& block : grid.split_into_blocks(block_cells)) {
                const Raster<float> raster = coverage_raster(block, context_, c.g.get(), grid);
                const CoverageRuns runs = coverage_runs(block, context_, c.g.get(), grid);
                ASSERT_EQ(runs.grid(), raster.grid());
                const Raster<float> rebuilt = runs.to_raster();
                const std::size_t n = raster.rows() * raster.cols();
                // A block the shape does not reach gives a raster without cells, which leaves
                // nothing to compare.
                if (n == 0) continue;
                // Compares bytes, which is stricter than comparing floats: 0.0 and -0.0 are equal
                // as numbers but would differ here, and so would a sum taken in another order that
                // rounds differently.
                ASSERT_EQ(std::memcmp(rebuilt.contiguous_cells(), raster.contiguous_cells(), n * sizeof(float)), 0)
                    << "block " << block.extent();
            }
        }
        const CoverageRuns whole = coverage_runs(grid, context_, c.g.get(), grid);
        std::size_t whole_cells = 0;
        // Runs are half-open, so end - begin is the number of cells in one.
        for (const CoverageRun& r : whole.runs()) whole_cells += r.is_whole() ? r.end - r.begin : 0;
        EXPECT_EQ(whole_cells > 0, c.whole);
    }
}

// Every thread keeps its own scratch and its own GEOS context: coverage computed on several
// threads at once equals, bit for bit, what one thread computes. The shapes take every path:
// small and large stars with holes (visits merged in a table or sorted as a list), rings with a
// far vertex, rings of no area (cells measured again exactly) and lines.
TEST(CoverageThreads, SeveralThreadsAtOnceGetTheValuesOfOne) {
    const Grid<bounded_extent> grid(Box{0, 0, 60, 60}, 1, 1);
    std::vector<std::string> shapes;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> at(0, 60), size(0.5, 25);
    for (int n = 0; n < 60; ++n) {
        const double cx = at(rng), cy = at(rng), r = size(rng);
        // The vertex count runs from 5 to 44 as n goes up.
        test::Ring shell = test::star(rng, cx, cy, 0.5 * r, r, 5 + n % 40, false);
        if (n % 7 == 3) {
            // Moves one vertex out along its direction from the centre to around 1e200, where
            // squaring a coordinate would exceed the largest double, about 1.8e308. Index 1 is
            // neither the first nor the last point, so the ring stays closed.
            shell[1] = {cx + (shell[1].x - cx) * 1e200, cy + (shell[1].y - cy) * 1e200};
        }
        std::string wkt = "POLYGON (" + test::ring_text(shell);
        if (n % 2 == 0) wkt += ", " + test::ring_text(test::star(rng, cx, cy, 0.1 * r, 0.4 * r, 6, true));
        // The closing bracket is added only here because a hole may have been appended first.
        shapes.push_back(wkt + ")");
        if (n % 5 == 0) {
            // A triangle whose third vertex lies on its first side, up to rounding.
            const Coordinate a{cx, cy}, b{3.3, 57.1}, m{a.x + 0.37 * (b.x - a.x), a.y + 0.37 * (b.y - a.y)};
            shapes.push_back("POLYGON (" + test::ring_text({a, b, m, a}) + ")");
        }
        if (n % 4 == 1) shapes.push_back("LINESTRING " + test::ring_text(test::star(rng, cx, cy, 0.2 * r, r, 7, false)));
    }

    using Values = std::vector<float>;
    // Joins the cells of the raster and those rebuilt from runs into one list, so a single
    // comparison covers both routes. The context is a parameter so that each thread can pass its
    // own.
    const auto cover = [&](GEOSContextHandle_t context, const std::string& wkt) {
        const GeomHolder g = read_wkt(context, wkt);
        const Raster<float> raster = coverage_raster(grid, context, g.get());
        Values v(raster.data().data(), raster.data().data() + raster.rows() * raster.cols());
        const Raster<float> runs = coverage_runs(grid, context, g.get(), grid).to_raster();
        v.insert(v.end(), runs.data().data(), runs.data().data() + runs.rows() * runs.cols());
        return v;
    };
    std::vector<Values> expected;
    {
        // The reference context ends with this block, before any thread starts; the expected
        // values are plain floats and do not depend on it.
        const GeosContext context;
        for (const std::string& wkt : shapes) expected.push_back(cover(context, wkt));
    }
    std::size_t cells = 0;
    for (const Values& v : expected) cells += v.size();
    // Rules out an empty success, since lists without cells would compare equal. One shape gives
    // at most 2 * 60 * 60 = 7200 values, so several must contribute.
    ASSERT_GT(cells, 10000u);

    constexpr int threads = 4;
    // One counter per thread, sized before any thread starts, so no two threads write to the same
    // element and no lock is needed.
    std::vector<std::size_t> differing(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop variable changes while the threads run.
        // Everything else is taken by reference and outlives them thanks to the joins below.
        running.emplace_back([&, t] {
            const GeosContext context;
            // Each thread starts elsewhere in the list, so that different shapes run at once.
            for (int round = 0; round < 3; ++round) {
                // In later rounds each shape meets scratch already used for all the others, so
                // anything left behind by an earlier shape would show as a difference.
                for (std::size_t k = 0; k < shapes.size(); ++k) {
                    // The loop above makes 60 polygons, 12 triangles and 15 lines, 87 in all, so
                    // the four threads start at 0, 21, 43 and 65 and wrap around at the end.
                    const std::size_t s = (k + t * shapes.size() / threads) % shapes.size();
                    const Values v = cover(context, shapes[s]);
                    // The size is compared first, so memcmp never reads beyond the shorter list.
                    if (v.size() != expected[s].size() ||
                        std::memcmp(v.data(), expected[s].data(), v.size() * sizeof(float)) != 0) {
                        ++differing[t];
                    }
                }
            }
        });
    }
    // All threads must have finished before the counters are read; joining also makes their writes
    // visible here.
    for (std::thread& t : running) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(differing[t], 0u) << "thread " << t;
}

}  // namespace
}  // namespace zonix
