/*
 * Feeds coordinates to a Cell one at a time and checks the traversals it builds from them. A point
 * inside the box or on its edge is appended to the open traversal. A point outside ends that
 * traversal at the place where the segment crosses the edge, and the next point taken begins a new
 * one. Because the outcome depends on what the cell already holds, feeds run in order, and
 * close_on_boundary() comes after the last of them. Further tests cover which traversals count as
 * usable, reuse through reset() and a cell that was given nothing.
 */
#include "reference/cell.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace zonix {
namespace {

// One call of take(). A point on the edge counts as inside, so (1, 0.5) in the unit cell expects
// true and leaves the traversal open.
struct Feed {
    Coordinate c;
    // Start of the segment that ends at c, which may lie well outside the cell. When empty, take()
    // receives a null pointer and the cell measures from the last coordinate it holds.
    std::optional<Coordinate> prev;
    bool inside;  // expected result of take()
};

// What a finished traversal should hold. An outside vertex is not stored; its crossing is. Going
// from (0.5, 0.5) to (0.5, 2) in the unit cell, the last coordinate is (0.5, 1) and the exit is
// TOP.
struct Expected {
    std::vector<Coordinate> coords;
    // NONE when the first coordinate lies strictly inside, so the piece never came in through a
    // side.
    Side entry;
    // NONE while the piece has not left, which includes a ring closed inside the cell.
    Side exit;
};

struct Case {
    const char* name;
    // Given as lower x, lower y, upper x, upper y.
    Box box;
    std::vector<Feed> feeds;
    bool close;  // call close_on_boundary() after the feeds
    std::vector<Expected> traversals;
    // True needs a piece running between two distinct edge points, or a ring closed inside. A
    // piece with one open end, a spike of no area or a touch at a single corner leaves the cell
    // undetermined.
    bool determined;
};

const Box unit{0, 0, 1, 1};

TEST(Cell, TakesCoordinatesIntoTraversals) {
    // At a corner the entry and the exit can name different sides for the same point: (1, 1) is
    // entered as RIGHT and left as TOP. In the last row the segment climbs 333.5 over 1000.5, a
    // slope of 1/3, so from its near end the crossing is 0.75 - 0.25 / 3 = 0.666..., at x = 1.
    const Case cases[] = {
        {"starts inside and leaves",
         unit,
         {{{0.5, 0.5}, std::nullopt, true}, {{1.5, 0.5}, Coordinate{0.5, 0.5}, false}},
         false,
         {{{{0.5, 0.5}, {1, 0.5}}, Side::NONE, Side::RIGHT}},
         false},
        {"enters left and leaves through the top",
         unit,
         {{{0, 0.25}, Coordinate{-1, 0.25}, true},
          {{0.5, 0.5}, Coordinate{-1, 0.25}, true},
          {{0.5, 2}, Coordinate{0.5, 0.5}, false}},
         false,
         {{{{0, 0.25}, {0.5, 0.5}, {0.5, 1}}, Side::LEFT, Side::TOP}},
         true},
        {"a corner on the left edge is LEFT",
         unit,
         {{{0, 0}, std::nullopt, true}},
         false,
         {{{{0, 0}}, Side::LEFT, Side::NONE}},
         false},
        {"ring closed inside the cell",
         unit,
         {{{0.2, 0.2}, std::nullopt, true},
          {{0.8, 0.2}, Coordinate{0.2, 0.2}, true},
          {{0.5, 0.8}, Coordinate{0.8, 0.2}, true},
          {{0.2, 0.2}, Coordinate{0.5, 0.8}, true}},
         false,
         {{{{0.2, 0.2}, {0.8, 0.2}, {0.5, 0.8}, {0.2, 0.2}}, Side::NONE, Side::NONE}},
         true},
        // A ring coming back to its first vertex and going on stays one traversal: a new one
        // would start at the outside vertex and lose the ring.
        {"back at the first vertex, then out",
         unit,
         {{{0.2, 0.2}, std::nullopt, true},
          {{0.8, 0.2}, Coordinate{0.2, 0.2}, true},
          {{0.5, 0.8}, Coordinate{0.8, 0.2}, true},
          {{0.2, 0.2}, Coordinate{0.5, 0.8}, true},
          {{1.5, 0.2}, Coordinate{0.2, 0.2}, false}},
         false,
         {{{{0.2, 0.2}, {0.8, 0.2}, {0.5, 0.8}, {0.2, 0.2}, {1, 0.2}}, Side::NONE, Side::RIGHT}},
         false},
        {"ends on a side and is closed there",
         unit,
         {{{0, 0.5}, Coordinate{-1, 0.5}, true}, {{1, 0.5}, Coordinate{-1, 0.5}, true}},
         true,
         {{{{0, 0.5}, {1, 0.5}}, Side::LEFT, Side::RIGHT}},
         true},
        {"ends inside and stays open",
         unit,
         {{{0, 0.5}, Coordinate{-1, 0.5}, true}, {{0.5, 0.5}, Coordinate{-1, 0.5}, true}},
         true,
         {{{{0, 0.5}, {0.5, 0.5}}, Side::LEFT, Side::NONE}},
         false},
        {"entered and left at one corner",
         unit,
         {{{1, 1}, Coordinate{0, 0}, true}, {{2, 2}, Coordinate{0, 0}, false}},
         false,
         {{{{1, 1}, {1, 1}}, Side::RIGHT, Side::TOP}},
         false},
        {"spike from the boundary encloses nothing",
         unit,
         {{{0, 0.5}, Coordinate{-1, 0.5}, true},
          {{0.5, 0.5}, Coordinate{-1, 0.5}, true},
          {{0, 0.5}, Coordinate{0.5, 0.5}, true},
          {{-1, 0.5}, Coordinate{0, 0.5}, false}},
         false,
         {{{{0, 0.5}, {0.5, 0.5}, {0, 0.5}, {0, 0.5}}, Side::LEFT, Side::LEFT}},
         false},
        {"a new traversal after leaving",
         unit,
         {{{0, 0.5}, Coordinate{-1, 0.5}, true},
          {{1.5, 0.5}, Coordinate{-1, 0.5}, false},
          {{0.5, 1}, Coordinate{2, 2}, true},
          {{0.5, -1}, Coordinate{0.5, 1.5}, false}},
         false,
         {{{{0, 0.5}, {1, 0.5}}, Side::LEFT, Side::RIGHT}, {{{0.5, 1}, {0.5, 0}}, Side::TOP, Side::BOTTOM}},
         true},
        // The slope puts this crossing on the top, but the segment ends below the top, to the
        // right: it can only leave through the right side, here measured from its near end.
        {"rounding cannot send the exit past the segment's end",
         {0.2, 0.3, 0.30000000000000004, 0.4},
         {{{0.25, 0.35}, std::nullopt, true},
          {{0.3000000000000001, 0.39999999999999991}, Coordinate{-2.2334408060451527, -4.5946015325043401}, false}},
         false,
         {{{{0.25, 0.35}, {0.30000000000000004, 0.3999999999999998}}, Side::NONE, Side::RIGHT}},
         false},
        // Far from the segment's start the slope formula rounds by units in the last place of the
        // long run; measured from the end next to the side, the point is exact here.
        {"crossing measured from the nearer end",
         {0, 0, 1, 1},
         {{{0.5, 0.5}, std::nullopt, true}, {{1.25, 0.75}, Coordinate{-999.25, -332.75}, false}},
         false,
         {{{{0.5, 0.5}, {1, 0.6666666666666666}}, Side::NONE, Side::RIGHT}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell(c.box);
        for (const Feed& f : c.feeds) {
            EXPECT_EQ(cell.take(f.c, f.prev ? &*f.prev : nullptr), f.inside) << f.c.x << " " << f.c.y;
        }
        // Sets the exit side of a piece whose last point is on the edge without adding a
        // coordinate, whereas leaving through take() appends the crossing even if it repeats the
        // last point, as the spike row shows.
        if (c.close) cell.close_on_boundary();
        // Must be fatal, since the loop below indexes both lists by the expected count.
        ASSERT_EQ(cell.traversals().size(), c.traversals.size());
        for (std::size_t i = 0; i < c.traversals.size(); ++i) {
            const Traversal& t = cell.traversals()[i];
            const Expected& e = c.traversals[i];
            ASSERT_EQ(t.coords.size(), e.coords.size()) << "traversal " << i;
            for (std::size_t k = 0; k < e.coords.size(); ++k) {
                // Compared with == and no tolerance, because the rounding rows differ from a wrong
                // result only in the last digits.
                EXPECT_EQ(t.coords[k], e.coords[k]) << "traversal " << i << " coordinate " << k << ": " << t.coords[k].x
                                                    << " " << t.coords[k].y;
            }
            EXPECT_EQ(t.entry, e.entry) << "traversal " << i;
            EXPECT_EQ(t.exit, e.exit) << "traversal " << i;
        }
        EXPECT_EQ(cell.is_determined(), c.determined);
    }
}

TEST(Cell, UsableTraversalsAndLength) {
    Cell cell(unit);
    cell.take({0, 0.5}, nullptr);
    cell.take({1.5, 0.5}, nullptr);  // leaves at (1, 0.5)
    cell.take({0.5, 0}, nullptr);
    cell.take({0.5, 1.5}, nullptr);  // leaves at (0.5, 1)
    cell.take({0.2, 0.2}, nullptr);  // starts inside, never leaves: not usable
    cell.take({0.3, 0.2}, nullptr);
    // 1 across, 1 upwards and 0.1 for the piece that never leaves: the length counts unusable
    // traversals too. The sum is rounded, hence the comparison within a few units in the last
    // place.
    EXPECT_DOUBLE_EQ(cell.traversal_length(), 2.1);
    const std::vector<const Traversal*> usable = cell.usable_traversals();
    ASSERT_EQ(usable.size(), 2u);
    // The pointers refer to the cell's own traversals, in the order they were made, and are not
    // copies.
    EXPECT_EQ(usable[0], &cell.traversals()[0]);
    EXPECT_EQ(usable[1], &cell.traversals()[1]);
}

// A reset cell reuses the traversals it had: nothing of the earlier pieces (coordinates, sides)
// may show in the new ones.
TEST(Cell, ResetCellMatchesAFreshOne) {
    const Box other{1, 0, 2, 1};
    // Leaves three traversals, the first with sides LEFT and RIGHT and the last still open. Stale
    // sides would show in the new ring, and a piece left open would swallow its first point.
    const std::vector<Coordinate> before = {{0, 0.5}, {1.5, 0.5}, {0.5, 0}, {0.5, 1.5}, {0.2, 0.2}, {0.3, 0.2}};
    // A closed triangle with x from 1.2 to 1.8, inside the new box but outside the old one, so a
    // reset that kept the old box would make take() answer differently.
    const std::vector<Coordinate> after = {{1.2, 0.2}, {1.8, 0.2}, {1.5, 0.9}, {1.2, 0.2}};
    Cell reused(unit);
    for (const Coordinate& c : before) reused.take(c, nullptr);
    reused.reset(other);
    EXPECT_TRUE(reused.traversals().empty());
    Cell fresh(other);
    for (const Coordinate& c : after) {
        EXPECT_EQ(reused.take(c, nullptr), fresh.take(c, nullptr));
    }
    ASSERT_EQ(reused.traversals().size(), fresh.traversals().size());
    for (std::size_t k = 0; k < fresh.traversals().size(); ++k) {
        const Traversal& r = reused.traversals()[k];
        const Traversal& f = fresh.traversals()[k];
        EXPECT_EQ(r.coords, f.coords) << k;
        EXPECT_EQ(r.entry, f.entry) << k;
        EXPECT_EQ(r.exit, f.exit) << k;
    }
    // Exact equality is fair here, as both cells hold identical coordinates and go through the
    // same arithmetic. The triangle covers 0.6 * 0.7 / 2 = 0.21 of the cell.
    EXPECT_EQ(reused.covered_fraction(), fresh.covered_fraction());
}

TEST(Cell, LastTraversalOfAnUntouchedCellIsAnError) {
    Cell cell(unit);
    // An untouched cell has no traversal to return, so asking for the last one throws, while
    // closing it below has no effect.
    EXPECT_THROW(cell.last_traversal(), std::out_of_range);
    cell.close_on_boundary();  // nothing to close
    EXPECT_TRUE(cell.traversals().empty());
}

}  // namespace
}  // namespace zonix
