/*
 * Checks the traversal's predicates on hand-built states, then the order its calls must follow.
 * The first test fills the fields directly and compares four answers per state; the second goes
 * through begin_at and leave_at, and expects calls made out of turn to throw.
 */
#include "reference/traversal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zonix {
namespace {

// Sets the fields without begin_at or leave_at, so a case can hold any mix of coordinates and
// sides.
Traversal make(std::vector<Coordinate> coords, Side entry, Side exit) {
    Traversal t;
    t.coords = std::move(coords);
    t.entry = entry;
    t.exit = exit;
    return t;
}

TEST(Traversal, Predicates) {
    struct Case {
        const char* name;
        Traversal t;
        bool crosses, closed, distinct, usable;
    };
    // In each row, usable is true exactly when crosses or closed is. Entering and leaving by the
    // same side still crosses, and two equal coordinates are no closed ring although the last
    // repeats the first.
    const Case cases[] = {
        {"empty", make({}, Side::NONE, Side::NONE), false, false, false, false},
        {"open from inside", make({{0.5, 0.5}, {0.7, 0.5}}, Side::NONE, Side::NONE), false, false, true, false},
        {"left from inside", make({{0.5, 0.5}, {1, 0.5}}, Side::NONE, Side::RIGHT), false, false, true, false},
        {"crossing", make({{0, 0.5}, {1, 0.5}}, Side::LEFT, Side::RIGHT), true, false, true, true},
        {"entered, not left", make({{0, 0.5}, {0.5, 0.5}}, Side::LEFT, Side::NONE), false, false, true, false},
        {"closed ring", make({{0.2, 0.2}, {0.8, 0.2}, {0.5, 0.8}, {0.2, 0.2}}, Side::NONE, Side::NONE), false, true,
         true, true},
        {"two coordinates back at start", make({{0.2, 0.2}, {0.2, 0.2}}, Side::NONE, Side::NONE), false, false, false,
         false},
        {"one boundary point twice", make({{0, 0.5}, {0, 0.5}}, Side::LEFT, Side::LEFT), true, false, false, true},
        {"only the last differs", make({{0, 0.5}, {0, 0.5}, {0, 0.7}}, Side::LEFT, Side::LEFT), true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.t.crosses(), c.crosses);
        EXPECT_EQ(c.t.is_closed_ring(), c.closed);
        EXPECT_EQ(c.t.has_distinct_coordinates(), c.distinct);
        EXPECT_EQ(c.t.is_usable(), c.usable);
    }
}

TEST(Traversal, GuardsItsStates) {
    Traversal t;
    t.begin_at({0, 0.5}, Side::LEFT);
    try {
        // The side is NONE here, so the refusal must come from the traversal having begun, not
        // from the new side.
        t.begin_at({0.5, 0.5}, Side::NONE);
        FAIL() << "a started traversal was begun again";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Traversal already started");
    }
    try {
        t.exit_coordinate();
        FAIL() << "an open traversal gave an exit coordinate";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't get exit coordinate from incomplete traversal.");
    }
    t.leave_at({1, 0.5}, Side::RIGHT);
    EXPECT_EQ(t.exit_coordinate(), (Coordinate{1, 0.5}));
    // Only the accepted begin_at and leave_at added a coordinate; the rejected second start left
    // none behind.
    EXPECT_EQ(t.coords.size(), 2u);
}

}  // namespace
}  // namespace zonix
