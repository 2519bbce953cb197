#include "zonix/geometry/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#include "test_support.h"

namespace zonix {
namespace {

using Bounded = Grid<bounded_extent>;
using Infinite = Grid<infinite_extent>;

constexpr double kBig = std::numeric_limits<double>::max();


TEST(Grid, CountsFromExtentAndCellSize) {
    struct Case {
        const char* name;
        Box extent;
        double dx, dy;
        std::size_t rows, cols;
    };
    const Case cases[] = {
        {"unit cells", {0, 0, 10, 10}, 1, 1, 10, 10},
        {"rectangular cells", {0, 0, 10, 4}, 2, 0.5, 8, 5},
        {"rounds to nearest", {0, 0, 10.4, 9.6}, 1, 1, 10, 10},
        {"halves away from zero", {0, 0, 2.5, 1}, 1, 1, 1, 3},
        {"zero width", {3, 0, 3, 10}, 1, 1, 10, 0},
        {"inverted", {0, 5, 10, 0}, 1, 1, 0, 10},
        {"all zero", {}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bounded b(c.extent, c.dx, c.dy);
        EXPECT_EQ(b.rows(), c.rows);
        EXPECT_EQ(b.cols(), c.cols);
        EXPECT_EQ(b.empty(), c.rows == 0 && c.cols == 0);
        const Infinite i(c.extent, c.dx, c.dy);
        EXPECT_EQ(i.rows(), c.rows + 2);
        EXPECT_EQ(i.cols(), c.cols + 2);
        EXPECT_FALSE(i.empty());
    }

    EXPECT_EQ(Bounded::make_empty(), Bounded(Box{}, 0, 0));
    EXPECT_TRUE(Bounded::make_empty().empty());
    EXPECT_EQ(Infinite::make_empty().rows(), 2u);
    EXPECT_EQ(Infinite::make_empty().cols(), 2u);
}

TEST(Grid, RejectsCellSizesThatGiveNoCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expect_error<std::invalid_argument>([] { Bounded(Box{0, 0, 10, 10}, 0, 1); }, "Grid cell width must be positive.");
    expect_error<std::invalid_argument>([] { Bounded(Box{0, 0, 10, 10}, -1, 1); }, "Grid cell width must be positive.");
    expect_error<std::invalid_argument>([&] { Infinite(Box{0, 0, 10, 10}, nan, 1); },
                                        "Grid cell width must be positive.");
    expect_error<std::invalid_argument>([] { Bounded(Box{0, 0, 10, 10}, 1, -2); }, "Grid cell height must be positive.");
    expect_error<std::invalid_argument>([] { Bounded(Box{-kBig, 0, kBig, 10}, 1, 1); },
                                        "Grid extent holds too many columns.");
    expect_error<std::invalid_argument>([] { Bounded(Box{0, 0, 1, 1e30}, 1, 1); }, "Grid extent holds too many rows.");
    // A side without extent needs no cell size.
    EXPECT_EQ(Bounded(Box{0, 0, 10, 0}, 1, 0).cols(), 10u);
}

TEST(Grid, EqualityComparesExtentAndCellSize) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);
    EXPECT_EQ(g, Bounded(Box{0, 0, 10, 10}, 1, 1));
    EXPECT_NE(g, Bounded(Box{0, 0, 10, 10.2}, 1, 1));  // same counts, different extent
    EXPECT_NE(g, Bounded(Box{0, 0, 10, 10}, 1, 1.0000001));
}

TEST(Grid, KindsConvertKeepingExtentAndCellSize) {
    const Bounded b(Box{0, 0, 10, 5}, 1, 0.5);
    const Infinite i(b);
    EXPECT_EQ(i.extent(), b.extent());
    EXPECT_EQ(i.dx(), 1);
    EXPECT_EQ(i.dy(), 0.5);
    EXPECT_EQ(i.rows(), 12u);
    EXPECT_EQ(i.cols(), 12u);
    const Bounded back(i);
    EXPECT_EQ(back, b);
    EXPECT_EQ(back.rows(), 10u);
    EXPECT_EQ(back.cols(), 10u);
}

TEST(Grid, BoundedLocatesCells) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);
    struct Case {
        double v;
        std::size_t col, row;
    };
    const Case cases[] = {
        {10, 9, 0},     // extent edges belong to the last column / first row
        {0, 0, 9},      // ... and to the first column / last row
        {3, 3, 7},      // an inner edge belongs to the cell right of it / below it
        {3.5, 3, 6},
        {9.999, 9, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g.col_of(c.v), c.col) << c.v;
        EXPECT_EQ(g.row_of(c.v), c.row) << c.v;
    }

    // The rounded count may leave the last cell wider than dx; it still holds its part.
    const Bounded wide(Box{0, 0, 10.4, 10.4}, 1, 1);
    EXPECT_EQ(wide.col_of(10.2), 9u);
    EXPECT_EQ(wide.row_of(0.1), 9u);
}

TEST(Grid, BoundedRejectsPositionsWithoutACell) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expect_error<std::out_of_range>([&] { g.col_of(10.5); }, "x");
    expect_error<std::out_of_range>([&] { g.col_of(-1e-9); }, "x");
    expect_error<std::out_of_range>([&] { g.col_of(nan); }, "x");
    expect_error<std::out_of_range>([&] { g.row_of(11); }, "y");
    expect_error<std::out_of_range>([&] { g.row_of(nan); }, "y");
    // A degenerate extent has no column to hold even its own edge.
    const Bounded thin(Box{5, 0, 5, 10}, 1, 1);
    expect_error<std::out_of_range>([&] { thin.col_of(5); }, "x");
    EXPECT_EQ(thin.row_of(0), 9u);
}

TEST(Grid, InfiniteLocatesCellsEverywhere) {
    const Infinite g(Box{0, 0, 10, 10}, 1, 1);
    struct Case {
        double v;
        std::size_t col, row;
    };
    const Case cases[] = {
        {-5, 0, 11}, {0, 1, 10}, {0.5, 1, 10}, {3, 4, 8}, {10, 10, 1}, {11, 11, 0}, {kBig, 11, 0}, {-kBig, 0, 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g.col_of(c.v), c.col) << c.v;
        EXPECT_EQ(g.row_of(c.v), c.row) << c.v;
    }

    // A degenerate extent has outer cells only, and locating never divides by its zero size.
    const Infinite none = Infinite::make_empty();
    EXPECT_EQ(none.col_of(-1), 0u);
    EXPECT_EQ(none.col_of(0), 0u);
    EXPECT_EQ(none.col_of(1), 1u);
    EXPECT_EQ(none.row_of(0), 0u);
    EXPECT_EQ(none.row_of(-1), 1u);
}

TEST(Grid, InfiniteCellBoxes) {
    const Infinite g(Box{0, 0, 10, 10}, 1, 1);
    EXPECT_EQ(g.cell_box(0, 0), (Box{-kBig, 10, 0, kBig}));
    EXPECT_EQ(g.cell_box(11, 11), (Box{10, -kBig, kBig, 0}));
    EXPECT_EQ(g.cell_box(10, 10), (Box{9, 0, 10, 1}));
    EXPECT_EQ(g.cell_box(1, 1), (Box{0, 9, 1, 10}));
    EXPECT_EQ(g.cell_box(4, 7), (Box{6, 6, 7, 7}));

    // 0.3 x 3 is not 0.9 in doubles: the last inner cell must still end on the extent's edge.
    const Infinite odd(Box{0, 0, 0.9, 0.9}, 0.3, 0.3);
    ASSERT_EQ(odd.cols(), 5u);
    EXPECT_EQ(odd.cell_box(3, 3).xmax, 0.9);
    EXPECT_EQ(odd.cell_box(3, 3).ymin, 0.0);
    EXPECT_EQ(odd.cell_box(3, 4).xmin, 0.9);
    EXPECT_EQ(odd.cell_box(1, 1).ymax, 0.9);

    // Every cell box holds the point that locates into it, and neighbours share sides exactly.
    for (std::size_t r = 0; r < odd.rows(); ++r) {
        for (std::size_t c = 0; c < odd.cols(); ++c) {
            const Box b = odd.cell_box(r, c);
            const double x = c == 0 ? b.xmax - 1 : c + 1 == odd.cols() ? b.xmin + 1 : (b.xmin + b.xmax) / 2;
            const double y = r == 0 ? b.ymin + 1 : r + 1 == odd.rows() ? b.ymax - 1 : (b.ymin + b.ymax) / 2;
            EXPECT_EQ(odd.col_of(x), c) << r << "," << c;
            EXPECT_EQ(odd.row_of(y), r) << r << "," << c;
            if (c + 1 < odd.cols()) {
                EXPECT_EQ(b.xmax, odd.cell_box(r, c + 1).xmin);
            }
            if (r + 1 < odd.rows()) {
                EXPECT_EQ(b.ymin, odd.cell_box(r + 1, c).ymax);
            }
        }
    }
}

TEST(Grid, CellCentres) {
    const Bounded g(Box{2, 0, 12, 5}, 1, 0.5);
    EXPECT_EQ(g.center_x(0), 2.5);
    EXPECT_EQ(g.center_x(9), 11.5);
    EXPECT_EQ(g.center_y(0), 4.75);
    EXPECT_EQ(g.center_y(9), 0.25);
    // A cut grid gives a cell its centre in the grid it was cut from, also where placing it from
    // the cut grid's own rounded edge would miss by an ulp; on a grid exact in binary that is the
    // centre from the cut grid's edge as well.
    const Bounded decimal(Box{10000350.1, -9999846.0, 10000363.1, -9999844.0}, 0.1, 0.2);
    const Bounded binary(Box{-64, -32, 64, 32}, 0.5, 0.25);
    bool missed = false;  // whether the fixture holds a cell where the cut grid's edge misses
    for (const Bounded* parent : {&decimal, &binary}) {
        for (std::size_t r = 0; r < 4; ++r) {
            for (std::size_t c = 0; c < 5; ++c) {
                const Bounded cut = parent->cells(r, c, 3, 4);
                for (std::size_t k = 0; k < 3; ++k) {
                    EXPECT_EQ(cut.center_x(k), parent->center_x(c + k));
                    EXPECT_EQ(cut.center_y(k), parent->center_y(r + k));
                    const double from_x = (static_cast<double>(k) + 0.5) * cut.dx() + cut.xmin();
                    const double from_y = cut.ymax() - (static_cast<double>(k) + 0.5) * cut.dy();
                    if (parent == &binary) {
                        EXPECT_EQ(cut.center_x(k), from_x);
                        EXPECT_EQ(cut.center_y(k), from_y);
                    } else {
                        missed = missed || cut.center_x(k) != from_x || cut.center_y(k) != from_y;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(missed);
}

TEST(Grid, ShrinkSnapsOutwardToCellEdges) {
    const Box extent{0, 0, 10, 10};
    struct Case {
        const char* name;
        Box box;
        Box expected;
        std::size_t rows, cols;
    };
    const Case cases[] = {
        {"inside cells", {2.5, 2.5, 4.5, 3.5}, {2, 2, 5, 4}, 2, 3},
        // The row found below y = 2 is dropped; the column found at x = 3 is kept (only two).
        {"on cell edges, two columns", {2, 2, 3, 4}, {2, 2, 4, 4}, 2, 2},
        // Here the superfluous row below y = 2 is kept (only two) and the third column dropped.
        {"on cell edges, two rows", {2, 2, 4, 3}, {2, 1, 4, 3}, 2, 2},
        {"on cell edges, wide", {1, 1, 6, 7}, {1, 1, 6, 7}, 6, 5},
        {"whole extent", {0, 0, 10, 10}, {0, 0, 10, 10}, 10, 10},
        {"lower right corner cell", {9.5, 0, 10, 0.5}, {9, 0, 10, 1}, 1, 1},
        {"thin sliver", {4.2, 0, 4.3, 10}, {4, 0, 5, 10}, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bounded b = Bounded(extent, 1, 1).shrink(c.box);
        EXPECT_EQ(b.extent(), c.expected) << b;
        EXPECT_EQ(b.rows(), c.rows);
        EXPECT_EQ(b.cols(), c.cols);
        EXPECT_EQ(b.dx(), 1);
        // Both kinds snap the same box to the same extent.
        const Infinite i = Infinite(extent, 1, 1).shrink(c.box);
        EXPECT_EQ(i.extent(), c.expected) << i;
        EXPECT_EQ(i.rows(), c.rows + 2);
    }
}

TEST(Grid, ShrinkOfEmptyAndOversizedBoxes) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);
    EXPECT_EQ(g.shrink(Box{3, 3, 3, 5}), Bounded::make_empty());
    EXPECT_EQ(Infinite(g).shrink(Box{}), Infinite::make_empty());
    const Box outside[] = {{-1, 0, 5, 5}, {0, -1, 5, 5}, {5, 5, 10.5, 6}, {5, 5, 6, 11}};
    for (const Box& b : outside) {
        expect_error<std::range_error>([&] { g.shrink(b); }, "Cannot shrink extent to bounds larger than original.");
        expect_error<std::range_error>([&] { Infinite(g).shrink(b); },
                                       "Cannot shrink extent to bounds larger than original.");
    }
    // The all-zero grid contains no box with area.
    expect_error<std::range_error>([] { Bounded::make_empty().shrink(Box{0, 0, 1, 1}); },
                                   "Cannot shrink extent to bounds larger than original.");
}

TEST(Grid, ShrinkOfDecimalBoxesOnADecimalGrid) {
    // k x 0.1 often lands a hair beside the decimal k / 10, so the snapped edge must step out.
    const Bounded g(Box{0, 0, 10, 10}, 0.1, 0.1);
    for (int k = 0; k < 99; ++k) {
        SCOPED_TRACE(k);
        const Box box{k / 10.0, k / 10.0 + 0.02, k / 10.0 + 0.05, (k + 1) / 10.0};
        const Bounded s = g.shrink(box);
        EXPECT_TRUE(s.extent().contains(box)) << s;
        EXPECT_LE(s.cols(), 2u) << s;
        EXPECT_LE(s.rows(), 2u) << s;
        EXPECT_EQ(Infinite(g).shrink(box).extent(), s.extent());
    }
}

TEST(Grid, ShrinkCoversAlignedAndAgreesAcrossKinds) {
    // Cell sizes that are not exact in binary, far from the origin, so the edges are rounded.
    const Bounded g(Box{1000.1, -50.3, 1030.1, -20.3}, 0.3, 0.1);
    const Infinite ig(g);
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> ux(g.xmin(), g.xmax());
    std::uniform_real_distribution<double> uy(g.ymin(), g.ymax());
    for (int k = 0; k < 2000; ++k) {
        double x0 = ux(rng), x1 = ux(rng), y0 = uy(rng), y1 = uy(rng);
        // Boxes on cell edges, and a hair either side of them, take the snapping paths.
        if (k % 3 != 2) {
            const double toward = k % 3 == 0 ? -kBig : kBig;
            x0 = std::nextafter(g.xmin() + std::floor((x0 - g.xmin()) / g.dx()) * g.dx(), -toward);
            y1 = std::nextafter(g.ymax() - std::floor((g.ymax() - y1) / g.dy()) * g.dy(), toward);
        }
        const Box box{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
        if (box.is_empty() || !g.extent().contains(box)) continue;
        SCOPED_TRACE(k);
        const Bounded s = g.shrink(box);
        ASSERT_TRUE(s.extent().contains(box)) << s;
        ASSERT_TRUE(g.extent().contains(s.extent())) << s;
        // Aligned: the origin sits a whole number of cells from the parent's.
        const double cols_off = (s.xmin() - g.xmin()) / g.dx();
        const double rows_off = (g.ymax() - s.ymax()) / g.dy();
        EXPECT_NEAR(cols_off, std::round(cols_off), 1e-6);
        EXPECT_NEAR(rows_off, std::round(rows_off), 1e-6);
        EXPECT_EQ(g.col_offset(s), std::round(cols_off));
        EXPECT_EQ(g.row_offset(s), std::round(rows_off));
        // Tight: no more than one cell beyond the box on each side.
        EXPECT_LT(box.xmin - s.xmin(), g.dx() * (1 + 1e-9));
        EXPECT_LT(s.ymax() - box.ymax, g.dy() * (1 + 1e-9));
        EXPECT_LE(s.cols(), static_cast<std::size_t>(std::ceil(box.width() / g.dx())) + 2);
        EXPECT_LE(s.rows(), static_cast<std::size_t>(std::ceil(box.height() / g.dy())) + 2);
        const Infinite is = ig.shrink(box);
        EXPECT_EQ(is.extent(), s.extent());
        EXPECT_EQ(ig.col_offset(is), g.col_offset(s));
        EXPECT_EQ(ig.row_offset(is), g.row_offset(s));
    }
}

// Every grid cut from a raster's grid (crops, shrinks, blocks, and these nested) has exactly the
// raster's cell edges, which are where its affine transform puts the cell corners: x = k * dx + x0
// and y = y0 - k * dy for the absolute index k, rounded once each. Offsets are whole index
// differences, and a corner lies in the cell the edge rule gives it, a hair beside it in the
// neighbour.
TEST(Grid, CutGridsHaveTheRastersOwnEdges) {
    struct Case {
        const char* name;
        double x0, y0, dx, dy;
        std::size_t rows, cols;
    };
    const Case cases[] = {
        {"traced", 244300.61494985913, 1000868.7876863468, 25.52514657450613, 25.52514657450613, 40, 37},
        {"fifths near 1e7", 10000350.0, -9999844.0, 1.0, 0.2, 50, 43},
        {"decimal", 1000.1, -20.3, 0.3, 0.1, 61, 47},
        {"binary", -3.75, 7.25, 0.5, 0.25, 40, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = [&](std::size_t k) { return c.dx * static_cast<double>(k) + c.x0; };
        const auto y = [&](std::size_t k) { return c.y0 - c.dy * static_cast<double>(k); };
        const Bounded root(Box{c.x0, y(c.rows), x(c.cols), c.y0}, c.dx, c.dy);
        ASSERT_EQ(root.rows(), c.rows);
        ASSERT_EQ(root.cols(), c.cols);

        const auto check = [&](const Bounded& g) {
            SCOPED_TRACE(::testing::PrintToString(g));
            const std::size_t r0 = root.row_offset(g), c0 = root.col_offset(g);
            const Infinite cells(g);
            for (std::size_t j = 1; j <= g.cols(); ++j) {
                ASSERT_EQ(cells.cell_box(1, j).xmin, x(c0 + j - 1)) << j;
                ASSERT_EQ(cells.cell_box(1, j).xmax, x(c0 + j)) << j;
                ASSERT_EQ(g.col_of(x(c0 + j - 1)), j - 1);
                if (j > 1) {
                    ASSERT_EQ(g.col_of(std::nextafter(x(c0 + j - 1), -kBig)), j - 2);
                }
            }
            for (std::size_t i = 1; i <= g.rows(); ++i) {
                ASSERT_EQ(cells.cell_box(i, 1).ymax, y(r0 + i - 1)) << i;
                ASSERT_EQ(cells.cell_box(i, 1).ymin, y(r0 + i)) << i;
                ASSERT_EQ(g.row_of(y(r0 + i - 1)), i - 1);
                if (i > 1) {
                    ASSERT_EQ(g.row_of(std::nextafter(y(r0 + i - 1), kBig)), i - 2);
                }
            }
        };

        std::mt19937 rng(20250318);
        std::uniform_real_distribution<double> ux(root.xmin(), root.xmax()), uy(root.ymin(), root.ymax());
        for (int k = 0; k < 40; ++k) {
            const double xa = ux(rng), xb = ux(rng), ya = uy(rng), yb = uy(rng);
            const Box box{std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
            const Bounded crop = root.crop(box);
            check(crop);
            // A box whose sides are cell edges, as a traced polygon has them.
            const std::size_t c0 = root.col_of(box.xmin), r0 = root.row_of(box.ymax);
            check(root.shrink(Box{x(c0), y(r0 + 1), x(c0 + 1), y(r0)}));
            for (const std::size_t max_cells : {1u, 3u, 7u, 20u}) {
                const BlockLayout layout(crop, max_cells);
                for (std::size_t i = 0; i < layout.block_rows(); ++i) {
                    for (std::size_t j = 0; j < layout.block_cols(); ++j) {
                        const Bounded block = layout.block(i, j);
                        check(block);
                        check(block.crop(box));
                        EXPECT_EQ(Bounded(Infinite(block).crop(box)), block.crop(box));
                    }
                }
            }
            check(crop.union_grid(crop, grid_tolerance));
        }
        check(root.union_grid(Bounded(root.shrink(Box{x(3), y(9), x(8), y(2)})), grid_tolerance));
    }
}

TEST(Grid, CropToTheOverlap) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);
    struct Case {
        const char* name;
        Box box;
        Box expected;
    };
    const Case cases[] = {
        {"inside", {2.5, 2.5, 4.5, 3.5}, {2, 2, 5, 4}},
        {"overlapping the corner", {8.5, -3, 12, 1.5}, {8, 0, 10, 2}},
        {"covering everything", {-5, -5, 15, 15}, {0, 0, 10, 10}},
        {"disjoint", {11, 11, 12, 12}, {}},
        {"touching an edge", {10, 2, 12, 4}, {}},
        {"touching a corner", {-2, -2, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bounded b = g.crop(c.box);
        EXPECT_EQ(b.extent(), c.expected) << b;
        const Infinite i = Infinite(g).crop(c.box);
        EXPECT_EQ(i.extent(), c.expected) << i;
    }
    EXPECT_EQ(g.crop(Box{11, 11, 12, 12}), Bounded::make_empty());
}

TEST(Grid, OffsetsOfSubGrids) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);
    const Bounded lower_right = g.crop(Box{5, 0, 10, 5});
    EXPECT_EQ(g.col_offset(lower_right), 5u);
    EXPECT_EQ(g.row_offset(lower_right), 5u);
    const Bounded upper_left = g.crop(Box{0, 5, 5, 10});
    EXPECT_EQ(g.col_offset(upper_left), 0u);
    EXPECT_EQ(g.row_offset(upper_left), 0u);
    // The all-zero grid has no cell size to count in; it sits at the origin.
    EXPECT_EQ(g.col_offset(Bounded::make_empty()), 0u);
    EXPECT_EQ(g.row_offset(Bounded::make_empty()), 0u);
    const Bounded shifted(Box{3, 3, 13, 13}, 1, 1);
    EXPECT_EQ(shifted.col_offset(Bounded::make_empty()), 0u);

    // Offsets between infinite grids are those of their inner cells.
    const Infinite ig(g);
    const Infinite sub = ig.crop(Box{2.5, 2.5, 4.5, 3.5});
    EXPECT_EQ(ig.col_offset(sub), 2u);
    EXPECT_EQ(ig.row_offset(sub), 6u);
}

TEST(Grid, UnionAtTheFinerResolution) {
    struct Case {
        const char* name;
        Bounded a, b;
        Bounded expected;
        std::size_t rows, cols;
    };
    const Case cases[] = {
        {"finer other", Bounded({0, 0, 10, 10}, 1, 1), Bounded({5, 5, 20, 20}, 0.5, 0.5),
         Bounded({0, 0, 20, 20}, 0.5, 0.5), 40, 40},
        {"finer receiver", Bounded({5, 5, 20, 20}, 0.5, 0.5), Bounded({0, 0, 10, 10}, 1, 1),
         Bounded({0, 0, 20, 20}, 0.5, 0.5), 40, 40},
        {"same grid", Bounded({0, 0, 10, 10}, 1, 1), Bounded({0, 0, 10, 10}, 1, 1), Bounded({0, 0, 10, 10}, 1, 1), 10,
         10},
        {"disjoint, aligned", Bounded({0, 0, 2, 2}, 1, 1), Bounded({5, -3, 6, -1}, 1, 1),
         Bounded({0, -3, 6, 2}, 1, 1), 5, 6},
        {"origin off by less than the tolerance", Bounded({0, 0, 10, 10}, 1, 1), Bounded({1e-7, 0, 10, 10}, 1, 1),
         Bounded({0, 0, 10, 10}, 1, 1), 10, 10},
        {"coarse cells scale the bound up", Bounded({0, 0, 1000, 1000}, 100, 100),
         Bounded({1e-3, 0, 1000, 1000}, 100, 100), Bounded({0, 0, 1000, 1000}, 100, 100), 10, 10},
        // The far edge keeps the wider grid's edge rather than falling short of it.
        {"ragged far edge", Bounded({0, 0, 10.4, 10}, 1, 1), Bounded({0, 0, 4, 10}, 1, 1),
         Bounded({0, 0, 10.4, 10}, 1, 1), 10, 10},
        {"empty other", Bounded({0, 0, 10, 10}, 1, 1), Bounded::make_empty(), Bounded({0, 0, 10, 10}, 1, 1), 10, 10},
        {"both empty", Bounded::make_empty(), Bounded::make_empty(), Bounded::make_empty(), 0, 0},
        // An empty receiver with a cell size still lends its extent to the merge.
        {"empty receiver with a cell size", Bounded({5, 5, 5, 5}, 1, 1), Bounded({0, 0, 2, 2}, 0.5, 0.5),
         Bounded({0, 0, 5, 5}, 0.5, 0.5), 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bounded u = c.a.union_grid(c.b, 1e-6);
        EXPECT_EQ(u, c.expected) << u;
        EXPECT_EQ(u.rows(), c.rows);
        EXPECT_EQ(u.cols(), c.cols);
    }
}

TEST(Grid, UnionRejectsMisalignedGridsAndAReceiverWithoutCellSize) {
    struct Case {
        const char* name;
        Bounded a, b;
    };
    const Case cases[] = {
        {"origin off by a fraction", Bounded({0, 0, 10, 10}, 1, 1), Bounded({0.3, 0, 10.3, 10}, 1, 1)},
        {"top off by a fraction", Bounded({0, 0, 10, 10}, 1, 1), Bounded({0, 0, 10, 10.5}, 1, 1)},
        {"ratio not whole", Bounded({0, 0, 9, 9}, 1, 1), Bounded({0, 0, 9, 9}, 0.3, 1)},
        {"row ratio not whole", Bounded({0, 0, 9, 9}, 1, 1), Bounded({0, 0, 9, 9}, 1, 0.4)},
        {"other without row height", Bounded({0, 0, 10, 10}, 1, 1), Bounded({0, 0, 10, 0}, 1, 0)},
        // The bound is the tolerance times the cell size: 5e-7 cells is too much for cells of 0.01.
        {"origin beyond the scaled bound", Bounded({0, 0, 1, 1}, 0.01, 0.01), Bounded({5e-9, 0, 1, 1}, 0.01, 0.01)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error<std::runtime_error>([&] { c.a.union_grid(c.b, 1e-6); }, "Incompatible extents.");
    }
    expect_error<std::invalid_argument>(
        [] { Bounded::make_empty().union_grid(Bounded({0, 0, 10, 10}, 1, 1), 1e-6); },
        "Cannot merge grids: a grid without a positive cell size has no resolution.");
}

TEST(Grid, SplitIntoBlocksFollowsTheLayout) {
    const Bounded g(Box{0, 0, 10, 10}, 1, 1);

    const auto single = g.split_into_blocks(101);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], g);

    const auto exact = g.split_into_blocks(100);  // not fewer than 100 cells: the general path
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].extent(), g.extent());

    const auto bands = g.split_into_blocks(25);
    ASSERT_EQ(bands.size(), 5u);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_EQ(bands[i].extent(), (Box{0, 8.0 - 2 * i, 10, 10.0 - 2 * i}));
        EXPECT_EQ(bands[i].rows(), 2u);
        EXPECT_EQ(bands[i].cols(), 10u);
    }

    const auto strips = g.split_into_blocks(4);
    ASSERT_EQ(strips.size(), 30u);
    for (std::size_t i = 0; i < 10; ++i) {
        const double top = 10.0 - i;
        EXPECT_EQ(strips[3 * i].extent(), (Box{0, top - 1, 4, top}));
        EXPECT_EQ(strips[3 * i + 1].extent(), (Box{4, top - 1, 8, top}));
        EXPECT_EQ(strips[3 * i + 2].extent(), (Box{8, top - 1, 10, top}));
        EXPECT_EQ(strips[3 * i + 2].cols(), 2u);
    }

    expect_error<std::invalid_argument>([&] { g.split_into_blocks(0); },
                                        "Cannot split a grid into blocks of at most 0 cells.");
    EXPECT_EQ(Bounded::make_empty().split_into_blocks(1).size(), 1u);
}

TEST(Grid, BlocksTileTheGridWithinTheLimit) {
    // Uneven counts and a rounded cell size, so the last blocks take a remainder.
    const Bounded g(Box{-3.7, 1.1, 4.4, 7.4}, 0.3, 0.7);
    ASSERT_EQ(g.cols(), 27u);
    ASSERT_EQ(g.rows(), 9u);
    for (std::size_t max_cells : {1u, 2u, 5u, 26u, 27u, 28u, 60u, 243u}) {
        SCOPED_TRACE(max_cells);
        const auto blocks = g.split_into_blocks(max_cells);
        std::vector<int> hits(g.rows() * g.cols(), 0);
        for (const Bounded& b : blocks) {
            EXPECT_LE(b.rows() * b.cols(), max_cells);
            EXPECT_EQ(b.dx(), g.dx());
            EXPECT_TRUE(g.extent().contains(b.extent())) << b;
            const std::size_t r0 = g.row_offset(b);
            const std::size_t c0 = g.col_offset(b);
            for (std::size_t r = 0; r < b.rows(); ++r) {
                for (std::size_t c = 0; c < b.cols(); ++c) {
                    ASSERT_LT((r0 + r) * g.cols() + c0 + c, hits.size());
                    ++hits[(r0 + r) * g.cols() + c0 + c];
                }
            }
        }
        for (std::size_t k = 0; k < hits.size(); ++k) EXPECT_EQ(hits[k], 1) << "cell " << k;
        EXPECT_EQ(blocks.back().xmax(), g.xmax());
        EXPECT_EQ(blocks.back().ymin(), g.ymin());
    }
}

// The ranges of blocks meeting a band are exactly the blocks Box::intersects finds, touching
// included, for bands inside, across, on the edges of and outside the grid.
TEST(Grid, BlockLayoutRangesAreTheBlocksThatMeetABand) {
    const Bounded g(Box{-3.7, 1.1, 4.4, 7.4}, 0.3, 0.7);
    const double nan = std::nan("");
    for (std::size_t max_cells : {1u, 5u, 26u, 60u, 243u, 1000u}) {
        SCOPED_TRACE(max_cells);
        const BlockLayout layout(g, max_cells);
        const auto blocks = g.split_into_blocks(max_cells);
        ASSERT_EQ(blocks.size(), layout.block_rows() * layout.block_cols());
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(layout.block(k / layout.block_cols(), k % layout.block_cols()), blocks[k]);
        }
        std::vector<double> edges = {-9, 1.1, 7.4, 20, nan};
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            edges.push_back(blocks[k].ymin());
            edges.push_back(blocks[k].ymax() - 0.01);
            edges.push_back(blocks[k].xmin());
            edges.push_back(blocks[k].xmax() + 0.01);
        }
        for (const double lo : edges) {
            for (const double hi : {lo, lo + 0.05, lo + 1.4, 30.0, nan}) {
                const auto rows = layout.rows_meeting(lo, hi);
                const auto cols = layout.cols_meeting(lo, hi);
                for (std::size_t i = 0; i < layout.block_rows(); ++i) {
                    const Box b = layout.block_box(i, 0);
                    const bool meets = Box{b.xmin, lo, b.xmax, hi}.intersects(b) && lo <= hi;
                    EXPECT_EQ(meets, i >= rows.first && i < rows.second) << "row " << i << " band " << lo << " " << hi;
                }
                for (std::size_t j = 0; j < layout.block_cols(); ++j) {
                    const Box b = layout.block_box(0, j);
                    const bool meets = Box{lo, b.ymin, hi, b.ymax}.intersects(b) && lo <= hi;
                    EXPECT_EQ(meets, j >= cols.first && j < cols.second) << "col " << j << " band " << lo << " " << hi;
                }
            }
        }
    }
}

// A grid of 1e14 cells is laid out without listing its blocks.
TEST(Grid, BlockLayoutOfAHugeGridIsImmediate) {
    const Bounded g(Box{0, 0, 1e7, 1e7}, 1, 1);
    const BlockLayout layout(g, 1000000);
    EXPECT_EQ(layout.block_rows(), 10000000u);
    EXPECT_EQ(layout.block_cols(), 10u);
    EXPECT_EQ(layout.block_box(9999999, 9), (Box{9e6, 0, 1e7, 1}));
    EXPECT_EQ(layout.rows_meeting(5.5, 5.5), (std::pair<std::size_t, std::size_t>{9999994, 9999995}));
}

}  // namespace
}  // namespace zonix
