#include "zonix/coverage/ring_sweep.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "shape_generators.h"
#include "zonix/coverage/cell_walk.h"
#include "zonix/coverage/expansion.h"

namespace zonix {
namespace {

using test::Ring;

// The sweep's table on the grid cropped to the ring: inner cells, row-major.
struct Table {
    Grid<infinite_extent> grid;
    std::vector<double> values;
    std::size_t rows() const { return grid.rows() - 2; }
    std::size_t cols() const { return grid.cols() - 2; }
    double at(std::size_t r, std::size_t c) const { return values[r * cols() + c]; }
};

Table swept(const Ring& ring, const Grid<infinite_extent>& grid) {
    std::vector<RingPiece> pieces;
    sweep_ring(ring, grid, pieces);
    Table t{grid, std::vector<double>((grid.rows() - 2) * (grid.cols() - 2), 0.0)};
    for (const RingPiece& p : pieces) {
        EXPECT_NE(p.value, 0) << "a piece of value 0";
        EXPECT_LT(p.begin, p.end);
        for (std::size_t c = p.begin; c < p.end; ++c) t.values[p.row * t.cols() + c] = p.value;
    }
    return t;
}

Box box_of(const Ring& ring) {
    Box b{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Coordinate& p : ring) b = {std::min(b.xmin, p.x), std::min(b.ymin, p.y), std::max(b.xmax, p.x), std::max(b.ymax, p.y)};
    return b;
}

Table swept_on_crop(const Ring& ring, const Grid<bounded_extent>& grid) {
    return swept(ring, Grid<infinite_extent>(grid).crop(box_of(ring)));
}

std::string text(const Ring& ring) {
    std::string s;
    char buffer[64];
    for (const Coordinate& c : ring) {
        std::snprintf(buffer, sizeof buffer, "(%.17g %.17g) ", c.x, c.y);
        s += buffer;
    }
    return s;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SegmentCrossings, AreExitPointBitForBit) {
    // Segments from anywhere to anywhere across boxes of the grids the walk meets, ends snapped
    // to the boxes' sides and corners now and then, and slopes from flat to steep.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-3, 4), e(-30, 30);
    const Box boxes[] = {{0, 0, 1, 1}, {0.1, 0.2, 0.30000000000000004, 0.4}, {10000350.2, -9999844.2, 10000350.4, -9999844},
                         {-DBL_MAX, 0, 1, 1}, {0, -DBL_MAX, 1, DBL_MAX}};
    int compared = 0;
    for (const Box& box : boxes) {
        const double w = std::min(box.xmax - box.xmin, 2.0), h = std::min(box.ymax - box.ymin, 2.0);
        const double x0 = std::max(box.xmin, -2.0), y0 = std::max(box.ymin, -2.0);
        const auto snap = [&](double v, double lo, double hi) {
            const int k = static_cast<int>(std::floor(std::abs(v) * 7)) % 5;
            return k == 0 ? lo : k == 1 ? hi : v;
        };
        for (int n = 0; n < 4000; ++n) {
            Coordinate a{x0 + u(rng) * w, y0 + u(rng) * h};
            Coordinate b{x0 + u(rng) * w, y0 + u(rng) * h};
            if (n % 3 == 0) a = {snap(a.x, box.xmin, box.xmax), snap(a.y, box.ymin, box.ymax)};
            if (n % 7 == 0) b.y = a.y + (b.x - a.x) * std::ldexp(1.0, static_cast<int>(e(rng)));
            if (n % 11 == 0) b.x = a.x;
            if (n % 13 == 0) b.y = a.y;
            if (box.contains(b)) continue;
            // An axis-parallel segment the walk follows runs through the box.
            if ((a.x == b.x && (a.x < box.xmin || a.x > box.xmax)) || (a.y == b.y && (a.y < box.ymin || a.y > box.ymax))) {
                continue;
            }
            const Crossing want = exit_point(box, a, b);
            const Crossing got = SegmentCrossings(a, b).exit(box);
            EXPECT_EQ(got.side, want.side) << text({a, b});
            EXPECT_TRUE(same_bits(got.coord.x, want.coord.x) && same_bits(got.coord.y, want.coord.y)) << text({a, b});
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000);
}

TEST(RemoveSpikes, DropsThereAndBackVerticesAndRepeats) {
    struct Case {
        const char* name;
        std::vector<Coordinate> ring;
        std::vector<Coordinate> expected;
        bool changed;
    };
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
        ASSERT_EQ(ring.size(), c.expected.size());
        for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i], c.expected[i]) << i;
    }
}

const Grid<bounded_extent> unit(Box{0, 0, 6, 6}, 1, 1);

// Exact values the sweep must give: each listed cell (row from the top of the crop, column from
// its left) holds the value, every other cell of the crop 0.
TEST(SweepRing, CellsNotEnteredAreWholeAndTheRestExact) {
    struct Case {
        const char* name;
        Ring ring;
        std::vector<std::vector<double>> table;
    };
    const Case cases[] = {
        // Sides along cell edges: no piece enters a cell; each cell is its winding, exactly.
        {"square on edges, counter-clockwise", {{1, 1}, {4, 1}, {4, 4}, {2.5, 4}, {1, 4}, {1, 1}},
         {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"the same clockwise", {{1, 1}, {1, 4}, {2.5, 4}, {4, 4}, {4, 1}, {1, 1}}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"an L on edges", {{1, 1}, {3, 1}, {3, 2}, {2, 2}, {2, 3}, {1, 3}, {1, 1}}, {{1, 0}, {1, 1}}},
        // Its top side runs through the middle of a row: a piece without cover that still
        // splits the cells it crosses.
        {"top side through the middle of a row", {{1, 1}, {3, 1}, {3, 2.5}, {1, 2.5}, {1, 1}}, {{0.5, 0.5}, {1, 1}}},
        // A triangle in one cell's corner region with a vertex on the corner it shares with
        // three cells it only touches there.
        {"triangle touching a corner", {{3, 3}, {2.25, 3.5}, {2.75, 3.75}, {3, 3}}, {{0.21875, 0}, {0, 0}}},
        // Traced across a corner: two cells meeting at a corner, the other two untouched.
        {"two cells meeting at a corner", {{1, 1}, {2, 1}, {2, 2}, {3, 2}, {3, 3}, {2, 3}, {2, 2}, {1, 2}, {1, 1}},
         {{0, 1}, {1, 0}}},
        // A ring around the same cells twice has winding 2 there.
        {"wound twice", {{1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}}, {{2, 2}, {2, 2}}},
        // A bow-tie wound one way and the other: each lobe covers its cells.
        {"bow-tie", {{1, 1}, {3, 3}, {3, 1}, {1, 3}, {1, 1}}, {{0.5, 0.5}, {0.5, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Table t = swept_on_crop(c.ring, unit);
        ASSERT_EQ(t.rows(), c.table.size());
        for (std::size_t r = 0; r < t.rows(); ++r) {
            ASSERT_EQ(t.cols(), c.table[r].size());
            for (std::size_t col = 0; col < t.cols(); ++col) EXPECT_EQ(t.at(r, col), c.table[r][col]) << r << " " << col;
        }
    }
}

// Corners computed as a transform computes them, on grids whose cell size and origin are not
// exact in binary: rings traced along the cells' edges cover them exactly.
TEST(SweepRing, RingsTracedFromTheTransformAreExact) {
    const Grid<bounded_extent> grids[] = {
        Grid<bounded_extent>(Box{244300.61494985913, 1000868.7876863468 - 9 * 25.52514657450613,
                                 244300.61494985913 + 9 * 25.52514657450613, 1000868.7876863468},
                             25.52514657450613, 25.52514657450613),
        Grid<bounded_extent>(Box{10000350.0, -9999844.0 - 9 * 0.2, 10000350.0 + 9 * 0.1, -9999844.0}, 0.1, 0.2),
    };
    for (const Grid<bounded_extent>& grid : grids) {
        const auto at = [&](double c, double r) { return test::transform_corner(grid, c, r); };
        // A staircase: in rows 2 to 6, the cells from the diagonal to column 6; a vertex halfway
        // along its top.
        Ring ring{at(2, 2), at(2, 3)};
        for (int k = 3; k < 7; ++k) {
            ring.push_back(at(k, k));
            ring.push_back(at(k, k + 1));
        }
        ring.push_back(at(7, 7));
        ring.push_back(at(7, 2));
        ring.push_back({(at(2, 2).x + at(7, 2).x) / 2, at(2, 2).y});
        ring.push_back(at(2, 2));
        const Table t = swept(ring, Grid<infinite_extent>(grid));
        for (std::size_t r = 0; r < t.rows(); ++r) {
            for (std::size_t c = 0; c < t.cols(); ++c) {
                const bool inside = r >= 2 && r <= 6 && c >= r && c <= 6;
                EXPECT_EQ(t.at(r, c), inside ? 1.0 : 0.0) << grid << " cell " << r << " " << c;
            }
        }
    }
}

// A cell's value depends on its own pieces only: the same ring on the whole grid, on crops that
// cut through it (the rest walked through the outer cells) and on a grid so large that the visits
// are sorted rather than tabled gives every cell the same double.
TEST(SweepRing, EveryCropGivesACellTheSameValue) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u01(0, 1);
    // Around the origin the covers of a row mix binades and round: their sums depend on the
    // grouping unless taken exactly.
    const Grid<bounded_extent> grids[] = {
        Grid<bounded_extent>(Box{-2, -2, 2, 2}, 0.1, 0.1),
        Grid<bounded_extent>(Box{10000350.0, -9999844.0 - 40 * 0.2, 10000350.0 + 40 * 0.2, -9999844.0}, 0.2, 0.2),
    };
    for (const Grid<bounded_extent>& grid : grids) {
        const Grid<infinite_extent> whole(grid);
        for (int n = 0; n < 200; ++n) {
            const double d = grid.dx();
            Ring ring = test::star(rng, grid.xmin() + (10 + 20 * u01(rng)) * d, grid.ymin() + (10 + 20 * u01(rng)) * d,
                                   d, (2 + 6 * u01(rng)) * d, 5 + n % 30, n % 2 == 0);
            if (n % 3 == 0) ring = test::snapped(ring, grid);
            remove_spikes(ring);
            if (ring.size() < 4) continue;
            const Table full = swept(ring, whole);
            const Box b = box_of(ring);
            const Grid<infinite_extent> own = whole.crop(b);
            const Box half{b.xmin, b.ymin, (b.xmin + b.xmax) / 2, b.ymax};
            const Box corner{(b.xmin + b.xmax) / 2, b.ymin, b.xmax, (b.ymin + b.ymax) / 2};
            for (const Grid<infinite_extent>& crop : {own, whole.crop(half), whole.crop(corner)}) {
                const Table part = swept(ring, crop);
                const std::size_t r0 = whole.row_offset(crop), c0 = whole.col_offset(crop);
                for (std::size_t r = 0; r < part.rows(); ++r) {
                    for (std::size_t c = 0; c < part.cols(); ++c) {
                        EXPECT_TRUE(same_bits(part.at(r, c), full.at(r0 + r, c0 + c)))
                            << part.at(r, c) << " vs " << full.at(r0 + r, c0 + c) << " at " << r0 + r << " " << c0 + c
                            << " of " << text(ring);
                    }
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(SweepRing, RefusesGridsTooLargeToIndex) {
    const Grid<infinite_extent> wide(Box{0, 0, 4294967296.0, 1}, 1, 1);
    std::vector<RingPiece> pieces;
    EXPECT_THROW(sweep_ring({{0.5, 0.5}, {2.5, 0.5}, {1, 0.9}, {0.5, 0.5}}, wide, pieces), std::length_error);
    std::vector<CellLength> lengths;
    EXPECT_THROW(line_lengths({{0.5, 0.5}, {2.5, 0.5}}, wide, lengths), std::length_error);
}

TEST(ExactSum, AddsAndMultipliesWithoutRounding) {
    ExactSum s;
    s.add(1e16);
    s.add(1);
    s.add(-1e16);
    EXPECT_EQ(s.estimate(), 1);
    // (1 + 2^-30)^2 - 1 - 2^-29 = 2^-60, lost in double.
    ExactSum p;
    const double a = 1 + std::ldexp(1.0, -30);
    p.add_product(a, a);
    p.add(-1);
    p.add(-std::ldexp(1.0, -29));
    EXPECT_EQ(p.estimate(), std::ldexp(1.0, -60));
    EXPECT_EQ(p.sign(), 1);
    p.add(-std::ldexp(1.0, -60));
    EXPECT_EQ(p.sign(), 0);
    EXPECT_TRUE(p.components().empty());
}

}  // namespace
}  // namespace zonix
