/*
 * Checks axis-aligned boxes and coordinate sequences: measures, overlap, containment, the side a
 * point lies on, where a segment leaves a box, text output, ring area and path length. Many tests
 * walk a local table of cases and name the current row with SCOPED_TRACE, so a failure inside the
 * loop tells which row caused it. Numbers are compared with EXPECT_EQ, without a tolerance, so a
 * changed order of arithmetic in the tested code can fail a row. The tests share no state.
 */
#include "zonix/geometry/box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zonix {
namespace {

// GEOS coordinate buffers are copied straight into arrays of coordinates.
static_assert(sizeof(Coordinate) == 2 * sizeof(double));
// Standard layout puts the first member at offset 0; with the size check above, two doubles leave
// no room for padding.
static_assert(std::is_standard_layout_v<Coordinate>);

// Gives a side as text, so a failed comparison prints a name. The switch has no default, which
// lets a compiler warn about an enumerator it does not list.
const char* side_name(Side s) {
    switch (s) {
        case Side::NONE: return "NONE";
        case Side::LEFT: return "LEFT";
        case Side::RIGHT: return "RIGHT";
        case Side::TOP: return "TOP";
        case Side::BOTTOM: return "BOTTOM";
    }
    return "?";
}

TEST(Box, MeasuresAndEmptiness) {
    struct Case {
        const char* name;
        Box box;
        double width, height, area;
        bool empty;
    };
    // Measures keep their sign: the inverted box runs from x = 2 to x = 1, so its width is 1 - 2 =
    // -1 and its area -1 * 1 = -1. Such a box counts as empty, as does one with a single zero
    // dimension.
    const Case cases[] = {
        {"regular", {0, 0, 10, 5}, 10, 5, 50, false},
        {"default", {}, 0, 0, 0, true},
        {"zero width", {0, 0, 0, 5}, 0, 5, 0, true},
        {"zero height", {0, 3, 4, 3}, 4, 0, 0, true},
        {"inverted", {2, 0, 1, 1}, -1, 1, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.box.width(), c.width);
        EXPECT_EQ(c.box.height(), c.height);
        EXPECT_EQ(c.box.area(), c.area);
        EXPECT_EQ(c.box.is_empty(), c.empty);
    }
}

TEST(Box, IntersectsIsClosedAndIntersectionIsNotNormalised) {
    const Box a{0, 0, 1, 1};
    struct Case {
        const char* name;
        Box other;
        bool intersects;
    };
    const Case cases[] = {
        {"overlap", {0.5, 0.5, 2, 2}, true},
        {"shared corner", {1, 1, 2, 2}, true},
        {"shared edge", {1, 0, 2, 1}, true},
        {"inside", {0.25, 0.25, 0.75, 0.75}, true},
        {"right of", {1.5, 0, 2, 1}, false},
        {"above", {0, 1.5, 1, 2}, false},
        {"left of", {-2, 0, -1, 1}, false},
        {"below", {0, -2, 1, -0.5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(a.intersects(c.other), c.intersects);
        // The relation must not depend on which box is asked.
        EXPECT_EQ(c.other.intersects(a), c.intersects);
    }

    // The result takes the larger minimum and the smaller maximum on each axis. Boxes that only
    // touch therefore intersect, yet their intersection is a single point and empty.
    const Box corner = a.intersection({1, 1, 2, 2});
    EXPECT_EQ(corner, (Box{1, 1, 1, 1}));
    EXPECT_TRUE(corner.is_empty());
    // Disjoint boxes give an inverted result: callers test intersects() first.
    EXPECT_EQ(a.intersection({3, 3, 4, 4}), (Box{3, 3, 1, 1}));
}

TEST(Box, IncludeTreatsEmptyBoxesAsAbsent) {
    const Box thin{0, 0, 0, 5};

    Box empty_target;
    empty_target.include(thin);
    EXPECT_EQ(empty_target, thin);  // an empty box is replaced, even by another empty box

    // Taking in the thin box would stretch this one to xmin 0 and ymax 5; unchanged bounds show
    // that it was passed over.
    Box grown{1, 1, 2, 2};
    grown.include(thin);
    EXPECT_EQ(grown, (Box{1, 1, 2, 2}));

    // Each bound moves only outwards: xmin drops from 1 to -1 and ymax rises from 2 to 4, while
    // ymin 1 and xmax 2 already reach further than the argument.
    grown.include({-1, 1.5, 1.5, 4});
    EXPECT_EQ(grown, (Box{-1, 1, 2, 4}));
}

TEST(Box, ContainmentClosedAndOpen) {
    const Box b{0, 0, 2, 1};
    struct Case {
        const char* name;
        Coordinate c;
        bool closed, open;
    };
    // The closed test accepts points on the boundary and the open one refuses them. The row with y
    // = -1e-300 fails both, so neither may allow a tolerance.
    const Case cases[] = {
        {"interior", {1, 0.5}, true, true},
        {"corner", {0, 0}, true, false},
        {"top edge", {1, 1}, true, false},
        {"right edge", {2, 0.5}, true, false},
        {"outside x", {2.0000001, 0.5}, false, false},
        {"outside y", {1, -1e-300}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b.contains(c.c), c.closed);
        EXPECT_EQ(b.contains_interior(c.c), c.open);
    }

    // Containment of boxes is closed too: a box contains itself, and one past a single side is
    // enough to fail.
    EXPECT_TRUE(b.contains(b));
    EXPECT_TRUE(b.contains(Box{0, 0, 1, 1}));
    EXPECT_FALSE(b.contains(Box{0, 0, 3, 1}));
    EXPECT_FALSE(b.contains(Box{-1, 0, 1, 1}));
    EXPECT_FALSE(b.contains(Box{0, 0, 1, 1.5}));
}

TEST(Box, SideOfLetsVerticalSidesWinAtCorners) {
    const Box b{0, 0, 1, 1};
    struct Case {
        Coordinate c;
        Side side;
    };
    // Sides are matched by exact equality: 1 - 1e-16 rounds to the double just below 1, so that
    // point is on no side.
    const Case cases[] = {
        {{0, 0}, Side::LEFT},   {{0, 1}, Side::LEFT},    {{1, 0}, Side::RIGHT}, {{1, 1}, Side::RIGHT},
        {{0.5, 1}, Side::TOP},  {{0.5, 0}, Side::BOTTOM}, {{0, 0.5}, Side::LEFT}, {{1, 0.5}, Side::RIGHT},
        {{0.5, 0.5}, Side::NONE}, {{0.5, 1 - 1e-16}, Side::NONE},
    };
    for (const auto& c : cases) {
        // One operand is a std::string so that the texts are compared, not the pointers.
        EXPECT_EQ(side_name(b.side_of(c.c)), std::string(side_name(c.side))) << c.c.x << " " << c.c.y;
    }
}

TEST(Box, ExitCrossing) {
    const Box b{0, 0, 1, 1};
    struct Case {
        const char* name;
        Coordinate from, to;
        Side side;
        Coordinate at;
    };
    // On an exact tie at a corner the exit is TOP or BOTTOM, whereas side_of answers LEFT or RIGHT
    // for the same points. In "right, sloped" the slope is 0.25, so x = 1 is reached at y = 0.5 +
    // 0.5 * 0.25 = 0.625. In "from outside, sloped" the line meets x = 1 at y = -1 + 2 * 0.5 = 0;
    // it rises, so the exit at that corner is RIGHT, not BOTTOM.
    const Case cases[] = {
        {"through the top right corner", {0.5, 0.5}, {1.5, 1.5}, Side::TOP, {1, 1}},
        {"through the bottom right corner", {0.5, 0.5}, {1.5, -0.5}, Side::BOTTOM, {1, 0}},
        {"up left through a corner", {0.5, 0.5}, {-0.5, 1.5}, Side::TOP, {0, 1}},
        {"down left through a corner", {0.5, 0.5}, {-0.5, -0.5}, Side::BOTTOM, {0, 0}},
        {"right, sloped", {0.5, 0.5}, {1.5, 0.75}, Side::RIGHT, {1, 0.625}},
        {"left, sloped", {0.5, 0.5}, {-0.5, 0.25}, Side::LEFT, {0, 0.375}},
        {"up, steep", {0.5, 0.5}, {0.75, 1.5}, Side::TOP, {0.625, 1}},
        {"down, steep", {0.5, 0.5}, {0.25, -0.5}, Side::BOTTOM, {0.375, 0}},
        {"vertical up", {0.5, 0.5}, {0.5, 1}, Side::TOP, {0.5, 1}},
        {"vertical down", {0.3, 0.5}, {0.3, -2}, Side::BOTTOM, {0.3, 0}},
        {"horizontal right", {0.5, 0.2}, {3, 0.2}, Side::RIGHT, {1, 0.2}},
        {"horizontal left", {0.5, 0.2}, {0, 0.2}, Side::LEFT, {0, 0.2}},
        // `from` may lie outside: it only fixes the line and the direction.
        {"from outside, left", {-1, 0.5}, {2, 0.5}, Side::RIGHT, {1, 0.5}},
        {"from outside, sloped", {-1, -1}, {2, 0.5}, Side::RIGHT, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Crossing x = b.exit_crossing(c.from, c.to);
        EXPECT_STREQ(side_name(x.side), side_name(c.side));
        EXPECT_EQ(x.coord.x, c.at.x);
        EXPECT_EQ(x.coord.y, c.at.y);
    }
}

TEST(Box, ExitCrossingStaysOnTheBoundaryUnderRounding) {
    // Slopes that do not divide evenly: the result must equal a side value exactly.
    const Box b{0.1, 0.2, 0.7, 0.9};
    const Coordinate from{0.3, 0.3};
    for (int k = 0; k < 360; ++k) {
        // Whole degrees shifted by 0.001 radians, which keeps the directions off the axes, where a
        // slope would be zero or infinite.
        const double a = k * 3.14159265358979 / 180 + 0.001;
        // A reach of 3 exceeds the box's diagonal of about 0.92, so each segment ends outside and
        // has an exit.
        const Coordinate to{from.x + 3 * std::cos(a), from.y + 3 * std::sin(a)};
        const Crossing x = b.exit_crossing(from, to);
        SCOPED_TRACE(k);
        // A coordinate rounded even one step outwards fails here, and ASSERT ends the test at that
        // angle.
        ASSERT_TRUE(b.contains(x.coord));
        switch (x.side) {
            case Side::LEFT: EXPECT_EQ(x.coord.x, b.xmin); break;
            case Side::RIGHT: EXPECT_EQ(x.coord.x, b.xmax); break;
            case Side::TOP: EXPECT_EQ(x.coord.y, b.ymax); break;
            case Side::BOTTOM: EXPECT_EQ(x.coord.y, b.ymin); break;
            case Side::NONE: ADD_FAILURE() << "no side"; break;
        }
    }
}

TEST(Box, ExitCrossingRejectsAxisParallelSegmentsEndingInside) {
    const Box b{0, 0, 1, 1};
    struct Case {
        Coordinate to;
        const char* message;
    };
    // Both segments stop short of the side they head for. The messages differ only in the final
    // full stop, which tells the vertical case from the horizontal one.
    const Case cases[] = {
        {{0.5, 0.7}, "Never get here."},
        {{0.7, 0.5}, "Never get here"},
    };
    for (const auto& c : cases) {
        try {
            b.exit_crossing({0.5, 0.5}, c.to);
            // Reached only when the call returns normally, since a throw skips it.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Box, WritesAsPolygonText) {
    std::ostringstream os;
    // The ring starts at the minimum corner, runs counter-clockwise and repeats its first point to
    // close.
    os << Box{0, 0, 10, 5};
    EXPECT_EQ(os.str(), "POLYGON ((0 0, 10 0, 10 5, 0 5, 0 0))");

    std::ostringstream fine;
    // The stream's own precision applies to each number: three significant digits turn 3.98765
    // into 3.99.
    fine << std::setprecision(3) << Box{0.12345, -1, 2, 3.98765};
    EXPECT_EQ(fine.str(), "POLYGON ((0.123 -1, 2 -1, 2 3.99, 0.123 3.99, 0.123 -1))");
}

TEST(CoordinateSequences, RingArea) {
    struct Case {
        const char* name;
        std::vector<Coordinate> coords;
        double area;
    };
    // Area is unsigned, so both windings of the square give 4. Fewer coordinates than a ring needs
    // give 0, not an error.
    const Case cases[] = {
        {"square ccw", {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}, 4},
        {"square cw", {{0, 0}, {0, 2}, {2, 2}, {2, 0}, {0, 0}}, 4},
        {"triangle", {{0, 0}, {4, 0}, {0, 3}, {0, 0}}, 6},
        {"far from origin", {{1e6, 1e6}, {1e6 + 1, 1e6}, {1e6 + 1, 1e6 + 1}, {1e6, 1e6 + 1}, {1e6, 1e6}}, 1},
        {"two coordinates", {{0, 0}, {1, 1}}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ring_area(c.coords), c.area);
        // The pointer form must agree with the vector form, also for the empty row, where data()
        // may be null and both ends are equal.
        EXPECT_EQ(ring_area(c.coords.data(), c.coords.data() + c.coords.size()), c.area);
    }
}

TEST(CoordinateSequences, PathLength) {
    struct Case {
        const char* name;
        std::vector<Coordinate> coords;
        double length;
    };
    // The path is not closed: 5 + 4 = 9 leaves out the 3 that a return to the start would add.
    const Case cases[] = {
        {"one segment", {{0, 0}, {3, 4}}, 5},
        {"two segments", {{0, 0}, {3, 4}, {3, 0}}, 9},
        {"one coordinate", {{1, 1}}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_length(c.coords), c.length);
        EXPECT_EQ(path_length(c.coords.data(), c.coords.data() + c.coords.size()), c.length);
    }
}

}  // namespace
}  // namespace zonix
