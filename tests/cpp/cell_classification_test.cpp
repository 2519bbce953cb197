#include "reference/cell_classification.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "reference/ring_walk.h"
#include "zonix/coverage/ring_sweep.h"
#include "flood_fill_reference.h"
#include "shape_generators.h"
#include "test_support.h"

namespace zonix {
namespace {

Matrix<float> table_of(const std::vector<std::vector<float>>& rows) {
    Matrix<float> m(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t i = 0; i < m.rows(); ++i) {
        for (std::size_t j = 0; j < m.cols(); ++j) m(i, j) = rows[i][j];
    }
    return m;
}

void expect_table(const Matrix<float>& m, const std::vector<std::vector<float>>& expected) {
    ASSERT_EQ(m.rows(), expected.size());
    for (std::size_t i = 0; i < m.rows(); ++i) {
        ASSERT_EQ(m.cols(), expected[i].size());
        for (std::size_t j = 0; j < m.cols(); ++j) EXPECT_EQ(m(i, j), expected[i][j]) << i << " " << j;
    }
}

TEST(FloodFill, FillsOneFourConnectedRegionOfUnknowns) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> table;
        std::size_t row, col;
        float value;
        std::vector<std::vector<float>> expected;
    };
    const Case cases[] = {
        {"one row, started in the middle", {{-1, -1, -1, -1, -1}}, 0, 2, 1, {{1, 1, 1, 1, 1}}},
        {"known values are walls",
         {{-1, 0.5f, -1}, {-1, 0.5f, -1}, {-1, 0.5f, -1}},
         1,
         0,
         0,
         {{0, 0.5f, -1}, {0, 0.5f, -1}, {0, 0.5f, -1}}},
        {"never through a corner",
         {{-1, 0.3f, -1}, {0.3f, -1, -1}, {-1, -1, -1}},
         0,
         0,
         1,
         {{1, 0.3f, -1}, {0.3f, -1, -1}, {-1, -1, -1}}},
        {"around an obstacle, up and down",
         {{-1, -1, -1, -1}, {-1, 0, 0, -1}, {-1, 0, -1, -1}, {-1, -1, -1, 0}},
         3,
         2,
         1,
         {{1, 1, 1, 1}, {1, 0, 0, 1}, {1, 0, 1, 1}, {1, 1, 1, 0}}},
        {"a start already known changes nothing", {{0.5f, -1}}, 0, 0, 1, {{0.5f, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<float> m = table_of(c.table);
        flood_fill(m, c.row, c.col, c.value);
        expect_table(m, c.expected);
    }
}

class Geos : public ::testing::Test {
protected:
    GeomHolder read(const std::string& wkt) { return read_wkt(context_, wkt); }

    // Walks the exterior ring of a counter-clockwise polygon on `grid` and classifies its cells.
    Matrix<float> classify(const char* wkt, const Grid<bounded_extent>& grid) {
        const GeomHolder polygon = read(wkt);
        const GEOSGeometry* ring = GEOSGetExteriorRing_r(context_, polygon.get());
        std::vector<Coordinate> coords = read_coordinates(context_, GEOSGeom_getCoordSeq_r(context_, ring));
        const Grid<infinite_extent> walk_grid(grid);
        Matrix<std::unique_ptr<Cell>> cells(walk_grid.rows(), walk_grid.cols());
        walk_ring(cells, coords, walk_grid, true);
        return classify_cells(cells, grid, context_, ring);
    }

    const GeosContext context_;
};

const Grid<bounded_extent> grid5(Box{0, 0, 5, 5}, 1, 1);

TEST_F(Geos, RingAlongCellEdgesFillsTheBlockItEncloses) {
    const Matrix<float> t = classify("POLYGON ((1 1, 4 1, 4 4, 1 4, 1 1))", grid5);
    expect_table(t, {{0, 0, 0, 0, 0}, {0, 1, 1, 1, 0}, {0, 1, 1, 1, 0}, {0, 1, 1, 1, 0}, {0, 0, 0, 0, 0}});
}

TEST_F(Geos, RegionsAreClassifiedWhole) {
    struct Case {
        const char* name;
        const char* wkt;
        double area;
        std::vector<std::pair<std::size_t, std::size_t>> inside;   // cells expected to be 1
        std::vector<std::pair<std::size_t, std::size_t>> outside;  // cells expected to be 0
    };
    const Case cases[] = {
        // Crossed cells meet only at corners along the diamond's sides; the fill must not leak.
        {"diamond", "POLYGON ((2.5 0.5, 4.5 2.5, 2.5 4.5, 0.5 2.5, 2.5 0.5))", 8, {{2, 2}, {1, 2}, {2, 1}},
         {{0, 0}, {0, 4}, {4, 0}, {4, 4}}},
        // Two separate outside regions: the notch of the U and the frame around it.
        {"U shape", "POLYGON ((0.5 0.5, 4.5 0.5, 4.5 4.5, 3.5 4.5, 3.5 1.5, 1.5 1.5, 1.5 4.5, 0.5 4.5, 0.5 0.5))", 10,
         {},
         {{1, 2}, {2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<float> t = classify(c.wkt, grid5);
        double sum = 0;
        for (std::size_t i = 0; i < t.rows(); ++i) {
            for (std::size_t j = 0; j < t.cols(); ++j) {
                EXPECT_GE(t(i, j), 0) << i << " " << j;
                EXPECT_LE(t(i, j), 1) << i << " " << j;
                sum += t(i, j);
            }
        }
        EXPECT_NEAR(sum, c.area, 1e-5);
        for (const auto& [i, j] : c.inside) EXPECT_EQ(t(i, j), 1) << i << " " << j;
        for (const auto& [i, j] : c.outside) EXPECT_EQ(t(i, j), 0) << i << " " << j;
    }
}

TEST_F(Geos, ClassifyRejectsAMatrixOfTheWrongSize) {
    const GeomHolder polygon = read("POLYGON ((1 1, 4 1, 4 4, 1 4, 1 1))");
    Matrix<std::unique_ptr<Cell>> cells(3, 3);
    EXPECT_THROW(classify_cells(cells, grid5, context_, GEOSGetExteriorRing_r(context_, polygon.get())),
                 std::invalid_argument);
    TouchedCells touched(3, 3);
    std::vector<TablePiece> pieces;
    EXPECT_THROW(classify_rows(touched, grid5, context_, GEOSGetExteriorRing_r(context_, polygon.get()), pieces),
                 std::invalid_argument);
}

// A comb: a bar along the bottom with `teeth` teeth rising from it, whose gaps are separate
// outside regions reaching the top, and notches cut into the bar from below.
test::Ring comb(std::mt19937_64& rng, double x0, double y0, int teeth) {
    std::uniform_real_distribution<double> width(0.4, 1.7), height(1.5, 6.5), bar(0.7, 1.6);
    test::Ring r;
    const double b = bar(rng);
    double x = x0;
    r.push_back({x0, y0});
    std::vector<Coordinate> top;
    for (int t = 0; t < teeth; ++t) {
        const double w = width(rng), h = height(rng), gap = width(rng);
        top.push_back({x, y0 + b + h});
        top.push_back({x + w, y0 + b + h});
        top.push_back({x + w, y0 + b});
        top.push_back({x + w + gap, y0 + b});
        x += w + gap;
    }
    top.back().y = y0 + b + height(rng);
    // Bottom side, left to right, with a notch; then up the right end and back along the teeth.
    r.push_back({x0 + (x - x0) * 0.3, y0});
    r.push_back({x0 + (x - x0) * 0.35, y0 + b * 0.6});
    r.push_back({x0 + (x - x0) * 0.4, y0});
    r.push_back({x, y0});
    for (auto it = top.rbegin(); it != top.rend(); ++it) r.push_back(*it);
    r.push_back({x0, y0});
    return r;
}

// The row classification must give the flood fill's table cell for cell, bit for bit, on rings
// of every kind the calculator meets: convex and concave stars, combs whose outside splits into
// many regions, and both with vertices snapped onto cell edges and corners (spikes removed, as
// the calculator does). One store is reset between rings, as the calculator's is.
TEST_F(Geos, RowClassificationGivesTheFloodFillsTable) {
    std::mt19937_64 rng(7);
    TouchedCells touched(0, 0);
    int compared = 0;
    for (int n = 0; n < 400; ++n) {
        const double d = n % 3 == 0 ? 1.0 : n % 3 == 1 ? 0.5 : 0.25;
        const Grid<bounded_extent> grid(Box{-1, -2, 15, 13}, d, d);
        test::Ring ring = n % 4 == 3 ? comb(rng, -0.3, -1.2, 3 + n % 5)
                                     : test::star(rng, 7, 5.5, n % 2 ? 0.5 : 2.5, 1 + n % 7, 5 + n % 40, false);
        if (n % 5 >= 3) ring = test::snapped(ring, grid);
        remove_spikes(ring);
        if (ring.size() < 4) continue;
        const GeomHolder shell = hold(context_, GEOSGeom_createLinearRing_r(context_, make_coord_seq(context_, ring).release()));
        ASSERT_TRUE(shell);
        if (!is_ccw(context_, GEOSGeom_getCoordSeq_r(context_, shell.get()))) std::reverse(ring.begin(), ring.end());
        const GeomHolder ccw = hold(context_, GEOSGeom_createLinearRing_r(context_, make_coord_seq(context_, ring).release()));

        const Grid<bounded_extent> crop = grid.crop(geometry_extent(context_, ccw.get()));
        const Grid<infinite_extent> walk_grid(crop);
        std::vector<Coordinate> for_matrix = ring;
        std::vector<Coordinate> for_store = ring;
        Matrix<std::unique_ptr<Cell>> cells(walk_grid.rows(), walk_grid.cols());
        walk_ring(cells, for_matrix, walk_grid, true);
        touched.reset(walk_grid.rows(), walk_grid.cols(), 8);
        walk_ring(touched, for_store, walk_grid, true);
        const Matrix<float> table = classify_cells(cells, crop, context_, ccw.get());
        std::vector<TablePiece> pieces;
        classify_rows(touched, crop, context_, ccw.get(), pieces);

        Matrix<float> rebuilt(crop.rows(), crop.cols());
        for (const TablePiece& p : pieces) {
            EXPECT_NE(p.value, 0);
            for (std::size_t j = p.begin; j < p.end; ++j) rebuilt(p.row, j) = p.value;
        }
        bool same = true;
        for (std::size_t i = 0; i < crop.rows() && same; ++i) {
            for (std::size_t j = 0; j < crop.cols() && same; ++j) {
                same = std::memcmp(&table(i, j), &rebuilt(i, j), sizeof(float)) == 0;
                EXPECT_TRUE(same) << "ring " << n << ", cell " << i << " " << j << ": " << table(i, j) << " vs "
                                  << rebuilt(i, j);
            }
        }
        ++compared;
    }
    EXPECT_GT(compared, 300);
}

// One ring as the calculator takes it: spikes removed, walked counter-clockwise on the grid
// cropped to it, classified by rows.
struct WalkedRing {
    test::Ring ring;  // as walked, before the walk extends it
    Grid<bounded_extent> crop = Grid<bounded_extent>::make_empty();
    TouchedCells cells{0, 0};
    std::vector<TablePiece> pieces;

    double total() const {
        double sum = 0;
        for (const TablePiece& p : pieces) sum += p.value * static_cast<double>(p.end - p.begin);
        return sum;
    }
};

WalkedRing walk_and_classify(GEOSContextHandle_t context, const std::string& wkt, const Grid<bounded_extent>& grid) {
    const GeomHolder polygon = read_wkt(context, wkt);
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(context, polygon.get());
    WalkedRing w;
    w.ring = read_coordinates(context, GEOSGeom_getCoordSeq_r(context, shell));
    remove_spikes(w.ring);
    if (!is_ccw(context, GEOSGeom_getCoordSeq_r(context, shell))) std::reverse(w.ring.begin(), w.ring.end());
    w.crop = grid.crop(geometry_extent(context, shell));
    const Grid<infinite_extent> walk_grid(w.crop);
    std::vector<Coordinate> coords = w.ring;
    w.cells.reset(walk_grid.rows(), walk_grid.cols(), 8);
    walk_ring(w.cells, coords, walk_grid, true);
    classify_rows(w.cells, w.crop, context, shell, w.pieces);
    return w;
}

// A ring out and back along one line, its vertices on the line as rounding puts them, crosses
// itself: slivers wound one way and the other. The left-hand area of a sliver wound the other
// way is the rest of its cell, which the untouched cells beside it, outside, contradict; each
// such cell is measured from that side instead, and the ring covers nothing.
TEST_F(Geos, RingFoldedOntoItselfCoversNoCell) {
    const Grid<bounded_extent> unit(Box{0, 0, 6, 6}, 1, 1);
    const Grid<bounded_extent> tenths(Box{0, 0, 0.6, 0.6}, 0.1, 0.1);
    struct Case {
        const char* name;
        const Grid<bounded_extent>* grid;
        const char* wkt;
    };
    const Case cases[] = {
        {"out through two vertices, back through two", &unit,
         "POLYGON ((6.4496032707833111 4.806664148595698, 6.0305471311585359 3.8676216952190003, 5.2049548509644668 "
         "2.0175922433740072, 5.5540699988911992 2.7999073415697575, 6.3800579035124718 4.6508233288872276, "
         "6.4496032707833111 4.806664148595698))"},
        {"longer, on a grid of tenths", &tenths,
         "POLYGON ((0.02664622524827705 0.08037361972613002, 0.023426441113143852 0.30247055995381276, "
         "0.020591805538766952 0.49800040335544384, 0.021059506899245219 0.465738911049454, 0.023728642550089387 "
         "0.28162505862170706, 0.02664622524827705 0.08037361972613002))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WalkedRing w = walk_and_classify(context_, c.wkt, *c.grid);
        for (const TablePiece& p : w.pieces) EXPECT_LT(std::abs(p.value), 1e-12) << p.row << " " << p.begin;
    }
}

// The check a debug build makes of every simple ring: what its pieces cover stays within its
// area plus rounding, on a ring that covers cells exactly and on zero-area slivers near the
// origin and far from it, and a single cell more is refused.
TEST_F(Geos, RingCoverageStaysWithinTheRingsArea) {
    const Grid<bounded_extent> unit(Box{0, 0, 6, 6}, 1, 1);
    const Grid<bounded_extent> far(Box{10000350, -9999846, 10000352.6, -9999844}, 0.2, 0.2);
    struct Case {
        const char* name;
        const Grid<bounded_extent>* grid;
        const char* wkt;
    };
    const Case cases[] = {
        {"a diamond", &unit, "POLYGON ((3 0.5, 5.5 3, 3 5.5, 0.5 3, 3 0.5))"},
        {"a triangle of collinear vertices", &unit,
         "POLYGON ((3.284285844593909 8.697205945502182, 0.3230637359103031 1.4358076994998321, 2.630832484868779 "
         "7.094832024870556, 3.284285844593909 8.697205945502182))"},
        {"a sliver far from the origin", &far,
         "POLYGON ((10000350.05 -9999845.9, 10000352.5 -9999844.1, 10000350.956500001 -9999845.234, 10000350.05 "
         "-9999845.9))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalkedRing w = walk_and_classify(context_, c.wkt, *c.grid);
        EXPECT_TRUE(within_ring_area(w.pieces, 0, w.cells, w.crop, w.ring));
        w.pieces.push_back({0, 0, 1, 1.0f});
        EXPECT_FALSE(within_ring_area(w.pieces, 0, w.cells, w.crop, w.ring));
    }
}

}  // namespace
}  // namespace zonix
