// Lengths of lines per cell: axis-parallel lines, pieces on cell edges (the cell below a
// horizontal edge, right of a vertical one, the last row or column on the grid's bottom and right
// edges), and the same placement whatever the block layout, in both processors.
#include "zonix/coverage/coverage_calculator.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zonix/feature/feature.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/raster_sequential_processor.h"
#include "test_sources.h"
#include "test_support.h"

namespace zonix {
namespace {

GEOSContextHandle_t context() { return test_context(); }

const Grid<bounded_extent> grid10(Box{0, 0, 10, 10}, 1, 1);

// The raster's values on the cells of the whole grid, keyed by (row, col); zeros left out.
std::map<std::pair<std::size_t, std::size_t>, double> cells_of(const Grid<bounded_extent>& grid,
                                                               const Raster<float>& r) {
    std::map<std::pair<std::size_t, std::size_t>, double> cells;
    if (r.rows() == 0) return cells;
    const std::size_t row0 = grid.row_offset(r.grid());
    const std::size_t col0 = grid.col_offset(r.grid());
    for (std::size_t i = 0; i < r.rows(); ++i) {
        for (std::size_t j = 0; j < r.cols(); ++j) {
            if (r.at(i, j) != 0) cells[{row0 + i, col0 + j}] = r.at(i, j);
        }
    }
    return cells;
}

// Length of g inside the box, by GEOS overlay (closed: pieces on the box's edge count).
double length_inside(const GEOSGeometry* g, const Box& box) {
    const GeomHolder b = box_geometry(context(), box);
    const GeomHolder piece = hold(context(), GEOSIntersection_r(context(), b.get(), g));
    double length = 0;
    GEOSLength_r(context(), piece.get(), &length);
    return length;
}

struct CellRun {
    std::size_t row, col;  // first cell
    std::size_t count;     // cells along the run
    bool down;             // along a column, else along a row
    double value;
};

TEST(CoverageLines, PiecesOnCellEdgesCountOnceByTheFixedRule) {
    struct Case {
        const char* name;
        const char* wkt;
        std::vector<CellRun> runs;  // expected non-zero cells of the 10 x 10 grid
    };
    const double slope_half = std::sqrt(1.25) / 2;
    const Case cases[] = {
        {"horizontal inside a row", "LINESTRING (0.5 5.5, 8.5 5.5)",
         {{4, 0, 1, false, 0.5}, {4, 1, 7, false, 1}, {4, 8, 1, false, 0.5}}},
        {"horizontal on an inner edge: the row below", "LINESTRING (0.5 5, 8.5 5)",
         {{5, 0, 1, false, 0.5}, {5, 1, 7, false, 1}, {5, 8, 1, false, 0.5}}},
        {"drawn the other way", "LINESTRING (8.5 5, 0.5 5)",
         {{5, 0, 1, false, 0.5}, {5, 1, 7, false, 1}, {5, 8, 1, false, 0.5}}},
        {"vertical on an inner edge: the column right", "LINESTRING (3 0.5, 3 9.5)",
         {{0, 3, 1, true, 0.5}, {1, 3, 8, true, 1}, {9, 3, 1, true, 0.5}}},
        {"a horizontal and a vertical part", "MULTILINESTRING ((0.5 5.5, 8.5 5.5), (3.5 0.5, 3.5 9.5))",
         {{4, 0, 1, false, 0.5}, {4, 1, 2, false, 1}, {4, 3, 1, false, 2}, {4, 4, 4, false, 1}, {4, 8, 1, false, 0.5},
          {0, 3, 1, true, 0.5}, {1, 3, 3, true, 1}, {5, 3, 4, true, 1}, {9, 3, 1, true, 0.5}}},
        {"two horizontal parts", "MULTILINESTRING ((0.5 1.5, 2.5 1.5), (4 7, 6 7))",
         {{8, 0, 1, false, 0.5}, {8, 1, 1, false, 1}, {8, 2, 1, false, 0.5}, {3, 4, 2, false, 1}}},
        {"grid's top edge: the first row", "LINESTRING (0 10, 10 10)", {{0, 0, 10, false, 1}}},
        {"grid's bottom edge: the last row", "LINESTRING (0 0, 10 0)", {{9, 0, 10, false, 1}}},
        {"grid's left edge: the first column", "LINESTRING (0 0, 0 10)", {{0, 0, 10, true, 1}}},
        {"grid's right edge: the last column", "LINESTRING (10 10, 10 0)", {{0, 9, 10, true, 1}}},
        {"on an edge beyond the grid", "LINESTRING (-5 5, 15 5)", {{5, 0, 10, false, 1}}},
        {"sloped, then along an edge", "LINESTRING (0.5 5.5, 1.5 5, 8.5 5)",
         {{4, 0, 2, false, slope_half}, {5, 1, 1, false, 0.5}, {5, 2, 6, false, 1}, {5, 8, 1, false, 0.5}}},
        {"around cells along their edges", "LINESTRING (2 2, 5 2, 5 5, 2 5, 2 2)",
         {{8, 2, 3, false, 1}, {5, 5, 3, true, 1}, {5, 2, 1, false, 2}, {5, 3, 2, false, 1}, {6, 2, 2, true, 1}}},
        {"in one cell, along its top and left edges", "LINESTRING (3.5 7, 3 7, 3 6.5)", {{3, 3, 1, false, 1}}},
        {"in one cell, along its bottom edge", "LINESTRING (3.2 6.5, 3.5 6, 3.8 6)",
         {{3, 3, 1, false, std::sqrt(0.09 + 0.25)}, {4, 3, 1, false, 0.3}}},
        {"zero length", "LINESTRING (3 3, 3 3)", {}},
        {"outside, beside the left edge", "LINESTRING (-1 0, -1 10)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GeomHolder g = read_wkt(context(), c.wkt);
        std::map<std::pair<std::size_t, std::size_t>, double> expected;
        for (const CellRun& run : c.runs) {
            for (std::size_t k = 0; k < run.count; ++k) {
                expected[{run.row + (run.down ? k : 0), run.col + (run.down ? 0 : k)}] += run.value;
            }
        }
        const auto actual = cells_of(grid10, coverage_raster(grid10, context(), g.get()));
        for (const auto& [cell, value] : expected) {
            const auto it = actual.find(cell);
            EXPECT_NEAR(it == actual.end() ? 0.0 : it->second, value, 1e-6) << cell.first << " " << cell.second;
        }
        for (const auto& [cell, value] : actual) {
            EXPECT_TRUE(expected.count(cell) != 0) << "unexpected " << value << " at " << cell.first << " " << cell.second;
        }
    }
}

// Features, rasters and results of one line job on a grid: count over ones gives the length
// inside the grid, sum over a raster of distinct cell numbers tells which cells hold it.
struct LineJob {
    explicit LineJob(const Grid<bounded_extent>& g) : grid(g), ones("ones", g, 1.0), ids("ids", g, numbered(g)) {
        ops.push_back(create_operation("count", "count", &ones, nullptr, {}));
        ops.push_back(create_operation("sum", "sum", &ids, nullptr, {}));
    }

    static std::vector<double> numbered(const Grid<bounded_extent>& g) {
        std::vector<double> v(g.rows() * g.cols());
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<double>(k + 1);
        return v;
    }

    template <typename P>
    std::vector<std::pair<double, double>> run(const std::vector<std::string>& wkts, std::size_t max_cells) {
        std::vector<MapFeature> features;
        for (const std::string& w : wkts) {
            MapFeature f;
            f.set_geometry(read_wkt(context(), w).get());
            features.push_back(std::move(f));
        }
        test::VectorFeatureSource source(std::move(features));
        test::RecordingWriter writer;
        P processor(source, writer);
        for (const auto& op : ops) processor.add_operation(*op);
        processor.set_max_cells_in_memory(max_cells);
        processor.process();
        std::vector<std::pair<double, double>> out;
        for (const MapFeature& f : writer.written) out.emplace_back(f.get_double("count"), f.get_double("sum"));
        return out;
    }

    Grid<bounded_extent> grid;
    test::MemoryRasterSource<double> ones;
    test::MemoryRasterSource<double> ids;
    std::vector<std::unique_ptr<Operation>> ops;
};

void expect_same_placement_in_every_layout(const Grid<bounded_extent>& grid, const std::vector<std::string>& wkts) {
    LineJob job(grid);
    const std::vector<std::pair<double, double>> expected = job.run<FeatureSequentialProcessor>(wkts, 1000000);
    for (std::size_t i = 0; i < wkts.size(); ++i) {
        const GeomHolder g = read_wkt(context(), wkts[i]);
        // Float lengths per cell, summed in double: a few float units of the total.
        EXPECT_NEAR(expected[i].first, length_inside(g.get(), grid.extent()), 1e-5 * (1 + expected[i].first))
            << wkts[i];
    }
    for (std::size_t max_cells : {1000000, 64, 7, 3, 1}) {
        const auto feature = job.run<FeatureSequentialProcessor>(wkts, max_cells);
        const auto raster = job.run<RasterSequentialProcessor>(wkts, max_cells);
        for (std::size_t i = 0; i < wkts.size(); ++i) {
            SCOPED_TRACE(wkts[i] + ", max_cells " + std::to_string(max_cells));
            for (const auto& r : {feature[i], raster[i]}) {
                EXPECT_NEAR(r.first, expected[i].first, 1e-5 * (1 + expected[i].first));
                EXPECT_NEAR(r.second, expected[i].second, 1e-5 * (1 + expected[i].second));
            }
        }
    }
}

TEST(CoverageLines, PlacementDoesNotDependOnBlocksOrProcessor) {
    // Lines along every kind of edge: inner edges, which become block sides, and the grid's own.
    std::vector<std::string> wkts = {
        "LINESTRING (0.5 5.5, 8.5 5.5)", "LINESTRING (0.5 5, 8.5 5)", "LINESTRING (3 0.5, 3 9.5)",
        "MULTILINESTRING ((0.5 5.5, 8.5 5.5), (3.5 0.5, 3.5 9.5))", "LINESTRING (0 10, 10 10)",
        "LINESTRING (0 0, 10 0)", "LINESTRING (0 0, 0 10)", "LINESTRING (10 10, 10 0)", "LINESTRING (-5 5, 15 5)",
        "LINESTRING (0.5 5.5, 1.5 5, 8.5 5)", "LINESTRING (2 2, 5 2, 5 5, 2 5, 2 2)", "LINESTRING (7 1, 7 9, 2 9)",
        "LINESTRING (0.5 0.5, 9.5 9.5)", "LINESTRING (1 3, 9 3, 9 4, 1 4)",
    };
    expect_same_placement_in_every_layout(grid10, wkts);
}

TEST(CoverageLines, VerticalOnABlockSideIsCountedOnce) {
    // Blocks of 7 cells of one row each: the vertical part lies on the side between the first
    // and second block of its rows, the horizontal parts on sides between rows of blocks.
    const Grid<bounded_extent> grid(Box{-481.6743960090382, 947.5673210892896, -480.5743960090382, 959.0673210892896},
                                    0.1, 0.5);
    const std::string wkt =
        "LINESTRING (-480.97439600903823 953.7828097452361, -480.97439600903823 950.0673210892896, "
        "-481.4502025415381 957.2944848284495, -480.6743960090382 950.0673210892896, "
        "-480.95429936366025 950.0673210892896)";
    LineJob job(grid);
    const double length = length_inside(read_wkt(context(), wkt).get(), grid.extent());
    EXPECT_NEAR(length, 18.507, 1e-3);
    EXPECT_NEAR(job.run<RasterSequentialProcessor>({wkt}, 7)[0].first, length, 1e-5 * length);
    EXPECT_NEAR(job.run<FeatureSequentialProcessor>({wkt}, 7)[0].first, length, 1e-5 * length);
    expect_same_placement_in_every_layout(grid, {wkt});
}

TEST(CoverageLines, LinesGrazingEdgesAreCountedOnceInEveryLayout) {
    // Found by fuzzing, on the grid of the case above: a segment within a unit in the last place
    // of a column edge, whose crossings round onto the edge; a far vertex whose clipped segment
    // becomes exactly horizontal on a row edge; a segment ending on a row edge's line beside the
    // cells it crosses, which rounding used to send across that edge.
    const Grid<bounded_extent> grid(Box{-481.6743960090382, 947.5673210892896, -480.5743960090382, 959.0673210892896},
                                    0.1, 0.5);
    expect_same_placement_in_every_layout(
        grid, {"LINESTRING (-480.97439600903832 953.7828097452361, -480.97439600903823 950.0612370892896, "
               "-481.4502025415381 957.29448482844896)",
               "LINESTRING (-480.03823 950.0673210892896, -481.4502025431300589823 959.0677210892896, "
               "-481.4502025415381 957.294429448482845, -480.6743960090382 950.0673210892896, "
               "-482993639936366025 951.067803210892896)",
               "LINESTRING (-480.03823 950.0673210892897, -481.4502025415380903823 950.0673210892896, "
               "-481.4502025415381 957.29442944848897)"});
}

}  // namespace
}  // namespace zonix
