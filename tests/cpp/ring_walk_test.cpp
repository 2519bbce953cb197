#include "reference/ring_walk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zonix {
namespace {

Matrix<std::unique_ptr<Cell>> cells_for(const Grid<infinite_extent>& grid) {
    return Matrix<std::unique_ptr<Cell>>(grid.rows(), grid.cols());
}

std::size_t count_cells(const Matrix<std::unique_ptr<Cell>>& cells) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < cells.rows(); ++i) {
        for (std::size_t j = 0; j < cells.cols(); ++j) n += cells(i, j) != nullptr;
    }
    return n;
}

const Grid<infinite_extent> grid3(Box{0, 0, 3, 3}, 1, 1);  // 5 x 5 with the outer ring

TEST(WalkRing, RingInsideOneCell) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> ring = {{1.2, 1.2}, {1.8, 1.2}, {1.5, 1.8}, {1.2, 1.2}};
    walk_ring(cells, ring, grid3, true);
    EXPECT_EQ(count_cells(cells), 1u);
    ASSERT_NE(cells(2, 2), nullptr);
    ASSERT_EQ(cells(2, 2)->traversals().size(), 1u);
    EXPECT_TRUE(cells(2, 2)->traversals()[0].is_closed_ring());
    EXPECT_EQ(ring.size(), 4u);
}

TEST(WalkRing, RingStartingInsideACellCompletesItThroughTheStart) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> ring = {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}, {0.5, 1.5}, {0.5, 0.5}};
    walk_ring(cells, ring, grid3, true);

    // The first piece, (0.5, 0.5) to (1, 0.5), is walked again after the ring's end.
    EXPECT_EQ(ring.size(), 7u);
    EXPECT_EQ(count_cells(cells), 4u);
    const Cell& start = *cells(3, 1);
    ASSERT_EQ(start.traversals().size(), 2u);
    EXPECT_FALSE(start.traversals()[0].is_usable());
    EXPECT_TRUE(start.traversals()[1].crosses());
    EXPECT_EQ(start.traversals()[1].entry, Side::TOP);
    EXPECT_EQ(start.traversals()[1].exit, Side::RIGHT);
    for (const auto& [i, j] : {std::pair{3, 1}, {3, 2}, {2, 2}, {2, 1}}) {
        ASSERT_NE(cells(i, j), nullptr);
        EXPECT_NEAR(cells(i, j)->covered_fraction(), 0.25, 1e-15) << i << " " << j;
    }
}

TEST(WalkRing, RingStartingOnACellSideAppendsNothing) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> ring = {{1, 0.5}, {2.5, 0.5}, {2.5, 2.5}, {1, 2.5}, {1, 0.5}};
    walk_ring(cells, ring, grid3, true);
    EXPECT_EQ(ring.size(), 5u);
    for (std::size_t i = 0; i < cells.rows(); ++i) {
        for (std::size_t j = 0; j < cells.cols(); ++j) {
            if (!cells(i, j)) continue;
            for (const Traversal& t : cells(i, j)->traversals()) EXPECT_TRUE(t.crosses()) << i << " " << j;
        }
    }
}

TEST(WalkRing, RingLeavingTheExtentPassesThroughOuterCells) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> ring = {{-5, -5}, {0.5, -5}, {0.5, 0.5}, {0, 0.5}, {-5, 0.5}, {-5, -5}};
    walk_ring(cells, ring, grid3, true);
    ASSERT_NE(cells(3, 1), nullptr);
    EXPECT_DOUBLE_EQ(cells(3, 1)->covered_fraction(), 0.25);
    EXPECT_NE(cells(4, 0), nullptr);  // the outer corner cell holding the first vertex
}

TEST(WalkRing, LineLengthsFollowTheCells) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> line = {{0.5, 0.5}, {2.5, 1.5}};
    walk_ring(cells, line, grid3, false);
    EXPECT_EQ(line.size(), 2u);  // lines are never extended
    double total = 0;
    for (std::size_t i = 0; i < cells.rows(); ++i) {
        for (std::size_t j = 0; j < cells.cols(); ++j) {
            if (cells(i, j)) total += cells(i, j)->traversal_length();
        }
    }
    EXPECT_DOUBLE_EQ(total, std::sqrt(5.0));
    EXPECT_EQ(count_cells(cells), 4u);
}

// On this one-cell grid the slope of the segment names the cell's top as its exit, although the
// segment ends below the top, in the cell to the right. Following the top would take the walk
// up and off the grid.
TEST(WalkRing, RoundingNeverCarriesTheWalkPastASegmentEnd) {
    const Grid<infinite_extent> grid(Box{0.2, 0.3, 0.30000000000000004, 0.4}, 0.10000000000000003, 0.1);
    ASSERT_EQ(grid.rows(), 3u);
    ASSERT_EQ(grid.cols(), 3u);
    auto cells = cells_for(grid);
    const Coordinate end{0.3000000000000001, 0.39999999999999991};
    std::vector<Coordinate> line = {{0.25, 0.35}, {-2.2334408060451527, -4.5946015325043401}, end};
    walk_ring(cells, line, grid, false);
    ASSERT_NE(cells(1, 2), nullptr);
    EXPECT_EQ(cells(1, 2)->last_traversal().last_coordinate(), end);
}

// Every end of a piece that is a rounded crossing records the segment it rounds, the same in the
// cells on both sides. The start cell's complete piece ends where the first piece left, a point
// the walk fed again as a vertex: it still records the first piece's segment.
TEST(WalkRing, CrossingsRecordTheSegmentsTheyRound) {
    auto cells = cells_for(grid3);
    const std::vector<Coordinate> vertices = {{0.5, 0.5}, {2.7, 0.6}, {1.3, 2.2}, {0.5, 0.5}};
    std::vector<Coordinate> ring = vertices;
    walk_ring(cells, ring, grid3, true);
    const auto on = [](const LinePoint& p, const Coordinate& from, const Coordinate& to) {
        return p.crossing && p.from == from && p.to == to;
    };

    const Cell& start = *cells(3, 1);
    ASSERT_EQ(start.traversals().size(), 2u);
    const Traversal& first = start.traversals()[0];
    const Traversal& complete = start.traversals()[1];
    EXPECT_TRUE(on(first.exit_point, vertices[0], vertices[1]));
    EXPECT_TRUE(on(complete.exit_point, vertices[0], vertices[1]));
    EXPECT_EQ(complete.coords.back(), first.coords.back());
    // Entered from above, on the closing segment.
    EXPECT_EQ(complete.entry, Side::TOP);
    EXPECT_TRUE(on(complete.entry_point, vertices[2], vertices[3]));

    // The cell to the right is entered where the first piece left, on the same segment.
    const Traversal& next = cells(3, 2)->traversals()[0];
    EXPECT_EQ(next.coords.front(), first.coords.back());
    EXPECT_TRUE(on(next.entry_point, vertices[0], vertices[1]));
    // The first vertex is exact.
    EXPECT_FALSE(first.entry_point.crossing);
}

TEST(WalkRing, Preconditions) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> none;
    walk_ring(cells, none, grid3, true);
    EXPECT_EQ(count_cells(cells), 0u);

    Matrix<std::unique_ptr<Cell>> wrong(3, 3);
    std::vector<Coordinate> ring = {{1.2, 1.2}, {1.8, 1.2}, {1.5, 1.8}, {1.2, 1.2}};
    EXPECT_THROW(walk_ring(wrong, ring, grid3, true), std::invalid_argument);
}

}  // namespace
}  // namespace zonix
