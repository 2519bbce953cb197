#include "reference/cell_area.h"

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
    const Case cases[] = {
        {{0, 0.5}, 0.5}, {{0.5, 1}, 1.5}, {{1, 0.5}, 2.5}, {{0.5, 0}, 3.5},
        {{0, 0}, 0},     {{0, 1}, 1},     {{1, 1}, 2},     {{1, 0}, 3},  // corners: left, then top wins
    };
    for (const auto& c : cases) EXPECT_EQ(boundary_distance(unit, c.c), c.expected) << c.c.x << " " << c.c.y;

    // A non-square cell far from the origin: W = 30, H = 20.
    const Box far{500000, 4000000, 500030, 4000020};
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
        ASSERT_TRUE(cell->is_determined());
        EXPECT_NEAR(cell->covered_fraction(), c.expected, 1e-15);
    }

    // A non-square cell: the same cut as a fraction of 2 x 0.5.
    const auto wide = cell_with({10, 20, 12, 20.5}, {{{10, 20.25}, {12, 20.25}}});
    EXPECT_EQ(covered_fraction(*wide), 0.5);
}

TEST(CoveredFraction, UndeterminedCellIsAnError) {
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
    EXPECT_TRUE(left_hand_area(unit, {&up}).found);

    const LeftHandArea none = left_hand_area(unit, {});
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.inside, 0);
}

// A piece between two boundary points, with where each lies exactly.
Traversal piece(const std::vector<Coordinate>& coords, Side entry, const LinePoint& in, Side exit, const LinePoint& out) {
    Traversal t;
    t.coords = coords;
    t.entry = entry;
    t.exit = exit;
    t.entry_point = in;
    t.exit_point = out;
    return t;
}

// A ring out and back along nearly one line, through the unit cell from its right side to its
// bottom: out from p to q, back from q's neighbour q2 (one unit in the last place to the right)
// to p. The crossings of the two segments with the bottom lie 0.6 units of 0.25's last place
// apart, below the resolution at 0.75, so their rounded values can come out equal or swapped;
// taken as they are, the cell is then assembled the long way round (or not). Where the segments
// really cross decides: the sliver between them (the ring turning counter-clockwise, p q q2)
// covers nothing, the crack between them (the same pieces the other way round) all but nothing.
TEST(LeftHandArea, EndsInDoubtAreOrderedWhereTheRingCrosses) {
    const Coordinate p{1.5, 0.75}, q{0.25, -0.5}, q2{std::nextafter(0.25, 1.0), -0.5};
    const LinePoint out{p, q, true}, back{q2, p, true}, out_reversed{q, p, true}, back_reversed{p, q2, true};
    const double below = std::nextafter(0.75, 0.0);
    struct Case {
        const char* name;
        Traversal first;
        Traversal second;
        double expected;
    };
    const Case cases[] = {
        // Rounding puts the way back's crossing left of the way out's: swapped.
        {"sliver, crossings swapped",
         piece({{1, 0.25}, {0.75, 0}}, Side::RIGHT, out, Side::BOTTOM, out),
         piece({{below, 0}, {1, 0.25}}, Side::BOTTOM, back, Side::RIGHT, back), 0},
        {"sliver, crossings equal",
         piece({{1, 0.25}, {0.75, 0}}, Side::RIGHT, out, Side::BOTTOM, out),
         piece({{0.75, 0}, {1, 0.25}}, Side::BOTTOM, back, Side::RIGHT, back), 0},
        {"crack, crossings equal",
         piece({{1, 0.25}, {0.75, 0}}, Side::RIGHT, back_reversed, Side::BOTTOM, back_reversed),
         piece({{0.75, 0}, {1, 0.25}}, Side::BOTTOM, out_reversed, Side::RIGHT, out_reversed), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LeftHandArea a = left_hand_area(unit, {&c.first, &c.second});
        EXPECT_TRUE(a.found);
        EXPECT_NEAR(a.inside - a.clockwise, c.expected, 1e-15);
    }
}

// The same sliver with a vertex inside the cell: one piece that enters and leaves through the
// bottom at two crossings that round to one point. It is no ring closed on the boundary (whose
// area would be zero, telling nothing), but a piece whose two ends the segments order.
TEST(LeftHandArea, APieceWhoseRoundedEndsMeetIsAssembledAsAPiece) {
    const Coordinate v{0.5, 0.9}, q{0.25, -0.5}, q2{std::nextafter(0.25, 1.0), -0.5};
    const double x = 0.25 + 0.5 * (0.25 / 1.4);  // where both segments meet the bottom, rounded
    const Traversal sliver = piece({{x, 0}, v, {x, 0}}, Side::BOTTOM, {q2, v, true}, Side::BOTTOM, {v, q, true});
    const Traversal crack = piece({{x, 0}, v, {x, 0}}, Side::BOTTOM, {q, v, true}, Side::BOTTOM, {v, q2, true});
    EXPECT_FALSE(ends_meet(unit, sliver));
    EXPECT_FALSE(ends_meet(unit, crack));
    EXPECT_NEAR(left_hand_area(unit, {&sliver}).inside, 0, 1e-15);
    EXPECT_NEAR(left_hand_area(unit, {&crack}).inside, 1, 1e-15);

    // Exactly one point: a ring closed on the boundary.
    const Traversal lobe = piece({{0, 0.5}, {0.5, 0.25}, {0.5, 0.75}, {0, 0.5}}, Side::LEFT, {}, Side::LEFT, {});
    EXPECT_TRUE(ends_meet(unit, lobe));
}

// A ring folded onto itself winds the other way in places: here the pieces p -> q and q3 -> p
// of a clockwise sliver through the unit cell. The left-hand area takes the rest of the cell for
// its inside; measured from a side that lies outside, the cell holds the sliver's part alone.
TEST(CoveredFractionFrom, MeasuresTheWindingFromAnOutsideSide) {
    const double y_back = 0.75 - 0.5 * (1.25 / 1.35);  // q3 -> p meets the right side
    const double x_back = 0.15 + 0.5 * (1.35 / 1.25);  // and the bottom
    const auto fold = cell_with(unit, {{{1, 0.25}, {0.75, 0}}, {{x_back, 0}, {1, y_back}}});
    ASSERT_TRUE(fold->is_determined());
    // The part of the clockwise sliver inside the cell.
    const double sliver = std::abs(ring_area(std::vector<Coordinate>{{1, 0.25}, {0.75, 0}, {x_back, 0}, {1, y_back}, {1, 0.25}}));
    EXPECT_GT(covered_fraction(*fold), 0.5);
    EXPECT_NEAR(covered_fraction_from(*fold, 1), sliver, 1e-15);  // from the top
    EXPECT_NEAR(covered_fraction_from(*fold, 0), sliver, 1e-15);  // from the left
    EXPECT_TRUE(std::isnan(covered_fraction_from(*fold, 2)));    // the ring touches the right side
    EXPECT_TRUE(std::isnan(covered_fraction_from(*fold, 3)));

    // Where the pieces are those of a simple ring, both measures agree.
    const auto cut = cell_with(unit, {{{0, 0.5}, {0.5, 1}}});
    EXPECT_NEAR(covered_fraction_from(*cut, 2), covered_fraction(*cut), 1e-15);
    EXPECT_NEAR(covered_fraction_from(*cut, 3), 0.125, 1e-15);
}

}  // namespace
}  // namespace zonix
