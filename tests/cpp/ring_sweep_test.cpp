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

// Every event of a walk, its values as bits, so that two walks compare bit for bit.
struct WalkLog {
    std::vector<double> events;
    void add(double tag, std::initializer_list<double> values) {
        events.push_back(tag);
        events.insert(events.end(), values);
    }
    void enter(std::size_t i, std::size_t j, const Box& box, const Coordinate& at) {
        add(1, {double(i), double(j), box.xmin, box.ymin, box.xmax, box.ymax, at.x, at.y});
    }
    void piece(const Coordinate& p, const Coordinate& q) { add(2, {p.x, p.y, q.x, q.y}); }
    void leave(const Coordinate& at) { add(3, {at.x, at.y}); }
};

// The walk as its contract states it: cell to cell, every crossing exit_point of the box left.
WalkLog walk_by_exit_points(const Ring& path, const CellEdges& edges) {
    WalkLog log;
    std::size_t i = 0, j = 0;
    edges.cell_of(path[0], i, j);
    Box box = edges.box(i, j);
    Coordinate p = path[0];
    log.enter(i, j, box, p);
    for (std::size_t k = 1; k < path.size(); ++k) {
        const Coordinate& b = path[k];
        while (!box.contains(b)) {
            const Crossing x = exit_point(box, path[k - 1], b);
            log.piece(p, x.coord);
            log.leave(x.coord);
            p = x.coord;
            switch (x.side) {
                case Side::LEFT: j -= 1; break;
                case Side::RIGHT: j += 1; break;
                case Side::TOP: i -= 1; break;
                case Side::BOTTOM: i += 1; break;
                default: ADD_FAILURE() << "no side"; return log;
            }
            if (i >= edges.rows() || j >= edges.cols()) {
                ADD_FAILURE() << "walked off the grid";
                return log;
            }
            box = edges.box(i, j);
            log.enter(i, j, box, p);
        }
        log.piece(p, b);
        p = b;
    }
    log.leave(p);
    return log;
}

TEST(WalkCells, CrossesWhereExitPointDoesBitForBit) {
    // Paths from anywhere to anywhere on the shape grids and beyond them into the outer cells,
    // vertices snapped to cell sides and corners now and then, slopes from flat to steep, axis-
    // parallel runs, and ends apart by subnormals, whose slopes leave the double range.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-0.2, 1.2), e(-40, 40);
    std::size_t crossings = 0;
    for (const test::GridCase& gc : test::shape_grids()) {
        SCOPED_TRACE(gc.name);
        const Grid<bounded_extent>& g = gc.grid;
        const CellEdges edges{Grid<infinite_extent>(g)};
        const double w = g.xmax() - g.xmin(), h = g.ymax() - g.ymin();
        for (int n = 0; n < 400; ++n) {
            Ring path;
            if (n == 0 && g.xmin() == 0 && g.ymin() == 0) {
                // Ends apart by subnormals next to 0: slopes of infinity.
                path = {{0, 0.5}, {4e-323, 3.5}, {1e-320, -0.5}, {-1e-322, 2.25}, {0.5, 0}, {3.5, 5e-324},
                        {7.25, -2e-322}, {-0.5, 0}, {0, 0.5}};
            }
            for (int k = 0; path.size() < 12; ++k) {
                Coordinate c{g.xmin() + u(rng) * w, g.ymin() + u(rng) * h};
                if (k > 0) {
                    const Coordinate& a = path.back();
                    switch (rng() % 8) {
                        case 0: c.x = a.x; break;
                        case 1: c.y = a.y; break;
                        case 2: c.y = a.y + (c.x - a.x) * std::ldexp(1.0, static_cast<int>(e(rng))); break;
                        case 3: c = {a.x + 4 * DBL_TRUE_MIN, a.y + (rng() % 2 ? 1 : -1) * h / 3}; break;
                        case 4: c = {a.x - (rng() % 2 ? 1 : -1) * w / 3, a.y - 3 * DBL_TRUE_MIN}; break;
                        default: break;
                    }
                }
                path.push_back(c);
            }
            if (n % 3 == 0) path = test::snapped(path, g);
            if (n % 5 == 0) path = test::on_corners(path, g);
            if (n % 2 == 0) {
                // A unit in the last place off the sides: crossings that rounding puts on a corner.
                for (Coordinate& c : path) {
                    const unsigned r = rng() % 9;
                    if (r < 2) c.x = std::nextafter(c.x, r == 0 ? -HUGE_VAL : HUGE_VAL);
                    else if (r < 4) c.y = std::nextafter(c.y, r == 2 ? -HUGE_VAL : HUGE_VAL);
                }
            }
            const WalkLog want = walk_by_exit_points(path, edges);
            const WalkLog got = walk_cells(path.data(), path.size(), edges, WalkLog{});
            ASSERT_EQ(got.events.size(), want.events.size()) << test::ring_text(path);
            EXPECT_EQ(std::memcmp(got.events.data(), want.events.data(), got.events.size() * sizeof(double)), 0)
                << test::ring_text(path);
            for (std::size_t k = 0; k < want.events.size(); k += want.events[k] == 1 ? 9 : want.events[k] == 2 ? 5 : 3) {
                crossings += want.events[k] == 3;
            }
        }
    }
    // The paths cross many cell sides, not only stay in their cells.
    EXPECT_GT(crossings, 20000u);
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
        {"repeated first vertex", {{0, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, true},
        {"spike at the second vertex", {{0, 0}, {2, 2}, {0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}},
         true},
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

// A ring of thousands of visits on its own grid keeps its visits as a list, whose room grows as
// the walk goes (from nothing: a ring so long that the room is given back after it comes first);
// a band of three rows of the same grid merges the visits in a table. Each band's cells get the
// values the whole grid gives them, bit for bit, so no visit is lost or summed twice.
TEST(SweepRing, ALongRingGetsTheValuesOfItsBands) {
    std::mt19937_64 rng(17);
    const Grid<infinite_extent> huge(Grid<bounded_extent>(Box{0, 0, 40000, 40000}, 1, 1));
    std::vector<RingPiece> pieces;
    sweep_ring(test::star(rng, 20000, 20000, 19000, 19500, 4000, false), huge, pieces);
    ASSERT_FALSE(pieces.empty());

    const Grid<bounded_extent> grids[] = {
        Grid<bounded_extent>(Box{0, 0, 700, 700}, 1, 1),
        Grid<bounded_extent>(Box{10000350.0, -9999844.0 - 300 * 0.2, 10000350.0 + 300 * 0.2, -9999844.0}, 0.2, 0.2),
    };
    for (const Grid<bounded_extent>& grid : grids) {
        const double d = grid.dx();
        const std::size_t n = grid.rows() / 2;
        Ring ring = test::star(rng, grid.xmin() + n * d, grid.ymin() + n * d, 0.6 * n * d, 0.95 * n * d, 3000, false);
        const Grid<infinite_extent> whole(grid);
        const Table full = swept(ring, whole);
        double area = 0;
        for (const double v : full.values) area += v * d * grid.dy();
        EXPECT_NEAR(area, std::abs(ring_area(ring)), 1e-9 * area);
        for (std::size_t r0 = 0; r0 + 3 <= grid.rows(); r0 += 37) {
            const Grid<infinite_extent> band(grid.cells(r0, 0, 3, grid.cols()));
            const Table part = swept(ring, band);
            for (std::size_t r = 0; r < 3; ++r) {
                for (std::size_t c = 0; c < part.cols(); ++c) {
                    ASSERT_TRUE(same_bits(part.at(r, c), full.at(r0 + r, c)))
                        << part.at(r, c) << " vs " << full.at(r0 + r, c) << " at " << r0 + r << " " << c;
                }
            }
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
