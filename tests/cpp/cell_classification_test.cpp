#include "zonix/coverage/cell_classification.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "zonix/coverage/ring_walk.h"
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
    Geos() : context_(GEOS_init_r()) {}
    ~Geos() override { GEOS_finish_r(context_); }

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

    GEOSContextHandle_t context_;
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
}

}  // namespace
}  // namespace zonix
