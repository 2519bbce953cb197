/*
 * Checks CoverageRuns in both directions. A raster with whole, partial, zero and NaN cells is
 * turned into runs, compared with a table, and turned back, where every cell must have its old
 * bits. The second test appends runs by hand to one object, so each call is judged against the
 * runs already there: some merge, an empty one is ignored, and misplaced ones must throw.
 */
#include "zonix/coverage/coverage_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zonix {
namespace {

using G = Grid<bounded_extent>;

// Cells of size 1 from the origin, so the extent gives the counts: grid_of(3, 5) is 5 wide and 3
// high.
G grid_of(std::size_t rows, std::size_t cols) { return G(Box{0, 0, double(cols), double(rows)}, 1, 1); }

// With == a NaN would differ from itself and -0 would equal +0; the round trip must keep both
// exactly.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(CoverageRuns, SplitsARasterIntoWholeAndValueRunsAndBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const G g = grid_of(3, 5);
    // Row 0: a whole run between values; row 1: nothing but +0 and one -0; row 2: a value run
    // reaching the end after a whole run that starts the row.
    const std::vector<float> cells = {0.5f, 1, 1, 2, 0,  //
                                      0, -0.0f, 0, 0, 0,  //
                                      1, 1, nan, 0.25f, 1.5f};
    Matrix<float> m(3, 5);
    for (std::size_t k = 0; k < cells.size(); ++k) m.data()[k] = cells[k];
    const CoverageRuns runs = CoverageRuns::from_raster(Raster<float>(g, std::move(m)));

    struct Expected {
        std::size_t row, begin, end;
        bool whole;
    };
    // Cells of +0 get no run: row 0 stops at column 4, and row 1 keeps only its -0, as a value
    // run.
    const Expected expected[] = {{0, 0, 1, false}, {0, 1, 3, true}, {0, 3, 4, false}, {1, 1, 2, false},
                                 {2, 0, 2, true},  {2, 2, 5, false}};
    ASSERT_EQ(runs.runs().size(), std::size(expected));
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        const CoverageRun& r = runs.runs()[k];
        EXPECT_EQ(r.row, expected[k].row) << k;
        EXPECT_EQ(r.begin, expected[k].begin) << k;
        EXPECT_EQ(r.end, expected[k].end) << k;
        EXPECT_EQ(r.is_whole(), expected[k].whole) << k;
    }
    EXPECT_EQ(runs.values().size(), 6u);  // 0.5, 2, -0, nan, 0.25, 1.5

    const Raster<float> back = runs.to_raster();
    EXPECT_EQ(back.grid(), g);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        EXPECT_TRUE(same_bits(back.contiguous_cells()[k], cells[k])) << k;
    }
}

TEST(CoverageRuns, KeepsRunsInOrderAndMergesAdjacentWholeRuns) {
    CoverageRuns runs(grid_of(2, 6));
    const float v[] = {0.5f, 0.25f};
    runs.add_whole(0, 1, 3);
    runs.add_whole(0, 3, 4);   // continues the run before
    runs.add_whole(0, 4, 4);   // empty: ignored
    runs.add_values(0, 4, v, 2);
    runs.add_whole(1, 0, 2);   // a new row starts a new run
    ASSERT_EQ(runs.runs().size(), 3u);
    EXPECT_EQ(runs.runs()[0].end, 4u);
    // Whole runs store no values, so the first value run starts at 0 although it is second in the
    // list.
    EXPECT_EQ(runs.runs()[1].offset, 0u);

    struct Bad {
        const char* name;
        std::size_t row, begin, end;
    };
    const Bad bad[] = {
        {"overlapping the last run", 1, 1, 3},
        {"an earlier row", 0, 5, 6},
        {"past the last column", 1, 4, 7},
        {"past the last row", 2, 0, 1},
        {"reversed", 1, 4, 3},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_THROW(runs.add_whole(b.row, b.begin, b.end), std::invalid_argument);
    }
    // In unsigned arithmetic 4 + max wraps to 3, which is inside the 6 columns, so a plain sum
    // would look like a valid end.
    EXPECT_THROW(runs.add_values(1, 4, v, std::numeric_limits<std::size_t>::max()), std::invalid_argument);
    EXPECT_EQ(runs.runs().size(), 3u);
}

}  // namespace
}  // namespace zonix
