/*
 * Checks how pieces of a ring or line become the covered share of a grid cell, and how a walk over
 * a grid cuts rings and lines into such pieces. The earlier tests stay within one cell: positions
 * measured clockwise along its boundary, gaps between them, areas on the left of a piece, and the
 * fraction built from those. The later ones strip spikes from rings, then walk rings and lines
 * over a small grid that has an outer ring of cells. The rule behind the expected numbers is that
 * the interior lies on the left of the direction of travel.
 */
#include "zonix/coverage/perimeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zonix {
namespace {

const Box unit{0, 0, 1, 1};

TEST(BoundaryDistance, RunsClockwiseFromTheLowerLeftCorner) {
    struct Case {
        Coordinate c;
        double expected;
    };
    // The distance runs up the left side, along the top, down the right side and back along the
    // bottom, so (1, 0.5) is 1 + 1 + 0.5 = 2.5. The corner (0, 0) must give 0; measured along the
    // bottom it would come out as the whole perimeter, 4.
    const Case cases[] = {
        {{0, 0.5}, 0.5}, {{0.5, 1}, 1.5}, {{1, 0.5}, 2.5}, {{0.5, 0}, 3.5},
        {{0, 0}, 0},     {{0, 1}, 1},     {{1, 1}, 2},     {{1, 0}, 3},  // corners: left, then top wins
    };
    for (const auto& c : cases) EXPECT_EQ(boundary_distance(unit, c.c), c.expected) << c.c.x << " " << c.c.y;

    // A non-square cell far from the origin: W = 30, H = 20.
    const Box far{500000, 4000000, 500030, 4000020};
    // The last three are H + 10 = 30, H + W + 5 = 55 and 2H + W + 10 = 80. Mixing up width and
    // height can't show on a unit cell; here it would change the top and bottom results.
    EXPECT_EQ(boundary_distance(far, {500000, 4000005}), 5);
    EXPECT_EQ(boundary_distance(far, {500010, 4000020}), 30);
    EXPECT_EQ(boundary_distance(far, {500030, 4000015}), 55);
    EXPECT_EQ(boundary_distance(far, {500020, 4000000}), 80);

    try {
        boundary_distance(unit, {0.5, 0.5});
        FAIL() << "an interior point got a boundary distance";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot calculate perimeter distance for point not on boundary.");
    }
}

TEST(CcwGap, GoesBackAlongTheBoundary) {
    // The gap leads from the first position back to the second: 2.5 - 0.5 = 2. If the first is
    // smaller the perimeter is added, 0.5 - 2.5 + 4 = 2. Equal positions give 0, not a full turn
    // of 4.
    EXPECT_EQ(ccw_gap(2.5, 0.5, 4), 2);
    EXPECT_EQ(ccw_gap(0.5, 2.5, 4), 2);  // wraps past the lower-left corner
    EXPECT_EQ(ccw_gap(1.5, 1.5, 4), 0);
}

// A cell holding the given pieces; each piece ends on the boundary (and is then closed there)
// except a ring closed inside the cell, which must come last.
std::unique_ptr<Cell> cell_with(const Box& box, const std::vector<std::vector<Coordinate>>& pieces) {
    auto cell = std::make_unique<Cell>(box);
    for (const auto& piece : pieces) {
        for (const Coordinate& c : piece) cell->take(c, nullptr);
        cell->close_on_boundary();
    }
    return cell;
}

TEST(CoveredFraction, LeftOfThePiecesAndInsideClosedRings) {
    struct Case {
        const char* name;
        std::vector<std::vector<Coordinate>> pieces;
        double expected;
    };
    // The corner cut has a triangle of 0.5 * 0.5 / 2 = 0.125 on its left, and the two opposite
    // corners add up to 2 * (0.2 * 0.2 / 2) = 0.04. A clockwise ring acts as a hole: alone in the
    // cell it leaves 1 - 0.25 = 0.75.
    const Case cases[] = {
        {"left to right, inside above", {{{0, 0.5}, {1, 0.5}}}, 0.5},
        {"right to left, inside below", {{{1, 0.5}, {0, 0.5}}}, 0.5},
        {"cuts the upper-left corner", {{{0, 0.5}, {0.5, 1}}}, 0.125},
        {"keeps all but the lower-left corner", {{{0, 0.5}, {0.5, 0}}}, 0.875},
        {"band between two pieces", {{{0, 0.25}, {1, 0.25}}, {{1, 0.75}, {0, 0.75}}}, 0.5},
        {"two opposite corners", {{{0.2, 0}, {0, 0.2}}, {{0.8, 1}, {1, 0.8}}}, 0.04},
        {"along a side, then across", {{{0, 1}, {0, 0.5}, {1, 0.5}}}, 0.5},
        {"with a vertex inside", {{{0, 0.5}, {0.5, 0.75}, {1, 0.5}}}, 0.375},
        {"counter-clockwise ring inside", {{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}, {0.25, 0.25}}}, 0.25},
        {"clockwise ring inside", {{{0.25, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25}, {0.25, 0.25}}}, 0.75},
        {"lobe from a boundary point", {{{0, 0.5}, {0.5, 0.25}, {0.5, 0.75}, {0, 0.5}}}, 0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cell = cell_with(unit, c.pieces);
        // Asked first, since an undetermined cell has an exception for its fraction rather than a
        // number.
        ASSERT_TRUE(cell->is_determined());
        EXPECT_NEAR(cell->covered_fraction(), c.expected, 1e-15);
    }

    // A non-square cell: the same cut as a fraction of 2 x 0.5.
    const auto wide = cell_with({10, 20, 12, 20.5}, {{{10, 20.25}, {12, 20.25}}});
    EXPECT_EQ(covered_fraction(*wide), 0.5);
}

TEST(CoveredFraction, UndeterminedCellIsAnError) {
    // None of these pieces parts the cell into two areas, so they can't tell fully covered from
    // not covered. The last cell shows that a second piece doesn't help while both keep to the
    // sides.
    const std::vector<std::vector<std::vector<Coordinate>>> cells = {
        {{{0, 0.5}, {0, 0.5}}},              // entered and left at one point
        {{{0, 0.5}, {0.5, 0.5}, {0, 0.5}}},  // a spike that encloses nothing
        {{{0, 1}, {0, 0}}},                  // only along a side: the cell is wholly in or out
        {{{0, 1}, {0, 0}, {1, 0}}, {{1, 0.25}, {1, 0.75}}},
    };
    for (const auto& pieces : cells) {
        const auto cell = cell_with(unit, pieces);
        EXPECT_FALSE(cell->is_determined());
        try {
            covered_fraction(*cell);
            FAIL() << "an undetermined cell got a fraction";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot determine coverage fraction (it is either 0 or 100%)");
        }
    }
}

TEST(LeftHandArea, ReportsInsideClockwiseAndFound) {
    // The area of a closed clockwise ring is reported apart from the left-hand area and is not
    // subtracted here: cut gives inside 0.125, cw gives clockwise 0.5 * 0.5 = 0.25. The cut names
    // the sides it enters and leaves by; the closed ring sets neither.
    Traversal cw;
    cw.coords = {{0.25, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25}, {0.25, 0.25}};
    Traversal cut;
    cut.coords = {{0, 0.5}, {0.5, 1}};
    cut.entry = Side::LEFT;
    cut.exit = Side::TOP;

    const LeftHandArea both = left_hand_area(unit, {&cut, &cw});
    EXPECT_TRUE(both.found);
    EXPECT_EQ(both.inside, 0.125);
    EXPECT_EQ(both.clockwise, 0.25);

    // A piece along the sides alone counts by its direction: down the left side the cell lies
    // on its left, up the left side it does not.
    Traversal down;
    down.coords = {{0, 1}, {0, 0}};
    down.entry = Side::LEFT;
    down.exit = Side::LEFT;
    Traversal up = down;
    up.coords = {{0, 0}, {0, 1}};
    EXPECT_EQ(left_hand_area(unit, {&down}).inside, 1);
    EXPECT_EQ(left_hand_area(unit, {&up}).inside, 0);
    // An inside of 0 is ambiguous by itself. The piece going up yields 0 with found set, while the
    // empty list below yields 0 with found clear.
    EXPECT_TRUE(left_hand_area(unit, {&up}).found);

    const LeftHandArea none = left_hand_area(unit, {});
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.inside, 0);
}

TEST(RemoveSpikes, DropsThereAndBackVerticesAndRepeats) {
    struct Case {
        const char* name;
        std::vector<Coordinate> ring;
        std::vector<Coordinate> expected;
        bool changed;
    };
    // Taking out one spike can expose another: once the repeated (2, 3) is gone, (2, 3) stands
    // between two (2, 0), and after that (2, 0) stands between two (1, 0). If the start vertex is
    // a spike's tip, the ring drops it and is closed again at (1, 0). A ring that is all spike
    // shrinks to a single vertex.
    const Case cases[] = {
        {"square stays", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, false},
        {"repeated vertex", {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, true},
        {"spike", {{0, 0}, {1, 0}, {3, 5}, {1, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, true},
        {"nested spikes with a repeated tip",
         {{0, 0}, {1, 0}, {2, 0}, {2, 3}, {2, 3}, {2, 0}, {1, 0}, {1, 1}, {0, 0}},
         {{0, 0}, {1, 0}, {1, 1}, {0, 0}},
         true},
        {"spike across the closing vertex", {{5, 5}, {1, 0}, {1, 1}, {0, 1}, {1, 0}, {5, 5}}, {{1, 0}, {1, 1}, {0, 1}, {1, 0}},
         true},
        {"nothing but a spike", {{0, 0}, {1, 1}, {0, 0}, {0, 0}}, {{0, 0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Coordinate> ring = c.ring;
        EXPECT_EQ(remove_spikes(ring), c.changed);
        // A wrong size has to stop the test here, because the loop below indexes both lists with
        // one counter.
        ASSERT_EQ(ring.size(), c.expected.size());
        for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i], c.expected[i]) << i;
    }
}

// The matrix must have the grid's own size, outer ring included. Its pointers start out null, and
// the tests read a null pointer as a cell the walk did not create.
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

// Row 0 is the outer row above the extent, so a point (x, y) inside lies in row 3 - floor(y) and
// column 1 + floor(x): (1.2, 1.2) is in cell (2, 2) and (0.5, 0.5) in cell (3, 1).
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
    // The walk begins in the middle of this cell, so its first piece has no entry side and can't
    // be used. The second enters through the top at (0.5, 1), passes the start and leaves on the
    // right at (1, 0.5), which bounds a quarter of the cell.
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
    // The start (1, 0.5) lies on the side between two columns, so the first piece already begins
    // on a boundary and nothing has to be walked twice.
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
    // Inside the grid the ring covers just the square from (0, 0) to (0.5, 0.5), a quarter of cell
    // (3, 1). The rest of its path runs through the outer cells.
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
    // The segment crosses x = 1, then y = 1 at x = 1.5, then x = 2, so four cells share it. Their
    // pieces must add up to its full length, sqrt(2 * 2 + 1 * 1).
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
    // The end lies a hair to the right of the grid and below its top, hence in the outer column of
    // the middle row. The last piece must end on exactly that coordinate, not on a computed
    // crossing.
    ASSERT_NE(cells(1, 2), nullptr);
    EXPECT_EQ(cells(1, 2)->last_traversal().last_coordinate(), end);
}

TEST(WalkRing, Preconditions) {
    auto cells = cells_for(grid3);
    std::vector<Coordinate> none;
    walk_ring(cells, none, grid3, true);
    EXPECT_EQ(count_cells(cells), 0u);

    // A 3 x 3 matrix matches the extent but lacks the outer ring, so it is refused before it can
    // be indexed out of range.
    Matrix<std::unique_ptr<Cell>> wrong(3, 3);
    std::vector<Coordinate> ring = {{1.2, 1.2}, {1.8, 1.2}, {1.5, 1.8}, {1.2, 1.2}};
    EXPECT_THROW(walk_ring(wrong, ring, grid3, true), std::invalid_argument);
}

}  // namespace
}  // namespace zonix
