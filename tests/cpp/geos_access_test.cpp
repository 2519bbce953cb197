/*
 * Exercises the GEOS wrappers on small shapes written as WKT: extents, coordinate sequences, error
 * messages, box geometries and cell centre tests. A fixture supplies one GEOS context and a WKT
 * reader, and the tests pass that context to each wrapper along with raw pointers borrowed from
 * the holders they keep. Two helpers provoke a GEOS failure, check the text of the exception and
 * hand back the GEOS part of it, so that one test can follow how messages move between calls and
 * contexts.
 */
#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/center_locator.h"

#include <gtest/gtest.h>
#include <geos_c.h>

#include <stdexcept>
#include <string>
#include <vector>
#include "test_support.h"

namespace zonix {
namespace {

// GoogleTest builds a new fixture for each test, so no pending GEOS message carries over from one
// test to the next. Geometries held as locals in a test body are released before the fixture
// destroys the context.
class GeosUtils : public ::testing::Test {
protected:
    GeomHolder read(const std::string& wkt) { return read_wkt(context_, wkt); }

    const GeosContext context_;
};

// Compares exactly, without a tolerance: the coordinates used here are small whole numbers, which
// doubles hold exactly.
void expect_box(const Box& actual, const Box& expected) {
    EXPECT_EQ(actual.xmin, expected.xmin);
    EXPECT_EQ(actual.ymin, expected.ymin);
    EXPECT_EQ(actual.xmax, expected.xmax);
    EXPECT_EQ(actual.ymax, expected.ymax);
}

TEST_F(GeosUtils, Extents) {
    expect_box(geometry_extent(context_, read("POLYGON ((1 2, 3 2, 3 5, 1 5, 1 2))").get()), {1, 2, 3, 5});
    try {
        geometry_extent(context_, read("POLYGON EMPTY").get());
        FAIL() << "an empty geometry had an extent";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error getting geometry extent.");
    }

    struct Case {
        const char* wkt;
        std::vector<Box> expected;
    };
    const Case cases[] = {
        {"POLYGON ((1 2, 3 2, 3 5, 1 5, 1 2))", {{1, 2, 3, 5}}},
        {"MULTIPOLYGON (((5 5, 6 5, 6 7, 5 5)), ((0 0, 1 0, 1 1, 0 0)))", {{5, 5, 6, 7}, {0, 0, 1, 1}}},
        {"MULTIPOLYGON (EMPTY, ((0 0, 1 0, 1 1, 0 0)))", {{0, 0, 1, 1}}},  // empty parts have no extent
        {"GEOMETRYCOLLECTION (LINESTRING (0 0, 2 1), POLYGON ((5 5, 6 5, 6 7, 5 5)))", {{0, 0, 2, 1}, {5, 5, 6, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wkt);
        const std::vector<Box> boxes = component_extents(context_, read(c.wkt).get());
        // Stops the test on a wrong count, since the loop below indexes both vectors by the same
        // position.
        ASSERT_EQ(boxes.size(), c.expected.size());
        for (std::size_t i = 0; i < boxes.size(); ++i) expect_box(boxes[i], c.expected[i]);
    }
}

TEST_F(GeosUtils, CoordinatesRoundTripAndOrientation) {
    const GeomHolder polygon = read("POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))");
    // The ring is borrowed from the polygon and never freed here, so the polygon must outlive it.
    const GEOSGeometry* ring = GEOSGetExteriorRing_r(context_, polygon.get());
    const std::vector<Coordinate> coords = read_coordinates(context_, GEOSGeom_getCoordSeq_r(context_, ring));
    const std::vector<Coordinate> expected = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    ASSERT_EQ(coords.size(), expected.size());
    for (std::size_t i = 0; i < coords.size(); ++i) EXPECT_EQ(coords[i], expected[i]) << i;

    const CoordSeqHolder seq = make_coord_seq(context_, coords);
    EXPECT_EQ(read_coordinates(context_, seq.get()).size(), 5u);
    EXPECT_TRUE(is_ccw(context_, seq.get()));
    const std::vector<Coordinate> reversed(coords.rbegin(), coords.rend());
    EXPECT_FALSE(is_ccw(context_, make_coord_seq(context_, reversed).get()));

    const CoordSeqHolder empty = make_coord_seq(context_, std::vector<Coordinate>{});
    EXPECT_TRUE(read_coordinates(context_, empty.get()).empty());
}

// A call GEOS refuses with a message of its own: a polygon has no coordinate sequence.
std::string refused_coordinates(GEOSContextHandle_t context, const GEOSGeometry* polygon) {
    try {
        // The null that GEOS returns for a polygon is what makes geos_ptr throw; the text passed
        // in becomes the start of the message.
        geos_ptr(context, GEOSGeom_getCoordSeq_r(context, polygon), "Error reading coordinates.");
    } catch (const GeosError& e) {
        EXPECT_EQ(std::string(e.what()), "Error reading coordinates. (GEOS: " + e.geos_message() + ")");
        return e.geos_message();
    }
    // FAIL() cannot be used here because it returns without a value, and this function returns a
    // string.
    ADD_FAILURE() << "GEOS gave a polygon a coordinate sequence";
    return "";
}

// The message of the GeosError an empty geometry's extent throws; GEOS fails it without one.
std::string extent_failure(GEOSContextHandle_t context, const GEOSGeometry* empty) {
    try {
        geometry_extent(context, empty);
    } catch (const GeosError& e) {
        EXPECT_EQ(std::string(e.what()), e.geos_message().empty() ? "Error getting geometry extent."
                                                                  : "Error getting geometry extent. (GEOS: " +
                                                                        e.geos_message() + ")");
        return e.geos_message();
    }
    ADD_FAILURE() << "an empty geometry had an extent";
    return "";
}

TEST_F(GeosUtils, AFailureCarriesGeosMessageOnlyOnItsOwnError) {
    const GeomHolder polygon = read("POLYGON ((0 0, 1 0, 1 1, 0 0))");
    const GeomHolder empty = read("POLYGON EMPTY");
    ::testing::internal::CaptureStderr();
    const std::string reason = refused_coordinates(context_, polygon.get());
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // message has this prefix.
    EXPECT_EQ(reason.rfind("IllegalArgumentException", 0), 0u) << reason;
    // Read once: the next failure, which GEOS gives no message, does not inherit it.
    EXPECT_EQ(extent_failure(context_, empty.get()), "");

    // A message left unread on another context stays with it.
    const GeosContext other;
    // The null result is ignored on purpose: nothing reads the message, so it stays pending on the
    // second context.
    GEOSGeom_getCoordSeq_r(other, polygon.get());
    EXPECT_EQ(extent_failure(context_, empty.get()), "");
    EXPECT_EQ(take_geos_message(other), reason);
    EXPECT_EQ(take_geos_message(other), "");

    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(GeosUtils, BoxGeometryIsTheRectangle) {
    const GeomHolder box = box_geometry(context_, {0, 0, 2, 1});
    const GeomHolder expected = read("POLYGON ((0 0, 2 0, 2 1, 0 1, 0 0))");
    // Compares the shapes as point sets, so the starting corner and direction do not matter. GEOS
    // returns 2 on an exception, which a plain truth test would accept.
    EXPECT_EQ(GEOSEquals_r(context_, box.get(), expected.get()), 1);
}

TEST_F(GeosUtils, CenterLocator) {
    const GeomHolder square = read("POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0))");
    const GEOSGeometry* ring = GEOSGetExteriorRing_r(context_, square.get());

    const CenterLocator same(context_, ring, Grid<bounded_extent>(Box{0, 0, 4, 4}, 1, 1));
    // Eight columns over a ring four wide: the centre of column 3 is at x = 3.5, inside, and that
    // of column 4 at 4.5, outside.
    const CenterLocator wide(context_, ring, Grid<bounded_extent>(Box{0, 0, 8, 4}, 1, 1));
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 8; ++col) {
            if (col < 4) {
                EXPECT_TRUE(same.contains_center(row, col)) << row << " " << col;
            }
            EXPECT_EQ(wide.contains_center(row, col), col < 4) << row << " " << col;
        }
    }

    // A polygon is tested with its holes; a centre on the boundary is outside.
    const GeomHolder holed = read("POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 2, 1 1))");
    const CenterLocator with_hole(context_, holed.get(), Grid<bounded_extent>(Box{0, 0, 4, 4}, 1, 1));
    // Rows count down from the top, so row 2, column 1 has its centre at (1.5, 1.5), in the hole;
    // column 2 moves it to (2.5, 1.5), in the solid part.
    EXPECT_FALSE(with_hole.contains_center(2, 1));
    EXPECT_TRUE(with_hole.contains_center(2, 2));
    // Shifting the grid by half a cell puts the centres of column 0 at x = 0, on the ring, and
    // those of column 1 at x = 1.
    const CenterLocator on_edge(context_, ring, Grid<bounded_extent>(Box{-0.5, 0, 3.5, 4}, 1, 1));
    EXPECT_FALSE(on_edge.contains_center(0, 0));  // centre (0, 3.5) lies on the ring
    EXPECT_TRUE(on_edge.contains_center(0, 1));
}

}  // namespace
}  // namespace zonix
