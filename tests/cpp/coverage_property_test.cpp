// Property over generated polygons and lines, run through both processors at several block
// sizes: the count over a raster of ones (the sum of the covered fractions, or of the lengths)
// equals the area of geometry ∩ grid in cells, or the length of geometry ∩ grid, by GEOS overlay.
// Shapes: concave stars, holes, vertices on cell edges and corners, rectilinear unions whose
// sides run along cell edges, a vertex pushed far away, and lines of all these kinds. Fixed seeds.
#include <gtest/gtest.h>
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zonix/feature/feature.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/raster_sequential_processor.h"
#include "shape_generators.h"
#include "test_sources.h"
#include "test_support.h"

namespace zonix {
namespace {

using Path = std::vector<Coordinate>;
using test::GridCase;
using test::on_corners;
using test::snapped;
using test::star;
using test::transform_corner;

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string coords_text(const Path& p) {
    std::string s = "(";
    for (std::size_t k = 0; k < p.size(); ++k) s += (k ? ", " : "") + num(p[k].x) + " " + num(p[k].y);
    return s + ")";
}

// Features holding the geometries of the texts, in order.
std::vector<MapFeature> features_of(const std::vector<std::string>& wkts) {
    std::vector<MapFeature> features;
    for (const std::string& w : wkts) {
        MapFeature f;
        f.set_geometry(read_wkt(test_context(), w).get());
        features.push_back(std::move(f));
    }
    return features;
}

struct Sample {
    std::string wkt;
    double expected;  // area in cells, or length
    double tolerance;
};

class Property : public ::testing::Test {
protected:
    GEOSContextHandle_t c = test_context();

    // Area in cells (polygons) or length (lines) of g inside the grid, by overlay.
    double overlay(const GEOSGeometry* g, const Grid<bounded_extent>& grid, bool areal) {
        const GeomHolder box = box_geometry(c, grid.extent());
        const GeomHolder piece = hold(c, GEOSIntersection_r(c, box.get(), g));
        if (!piece) throw std::runtime_error("overlay failed");
        double v = 0;
        if (areal) {
            GEOSArea_r(c, piece.get(), &v);
            return v / (grid.dx() * grid.dy());
        }
        GEOSLength_r(c, piece.get(), &v);
        return v;
    }

    // Adds the sample when GEOS takes it as valid (a polygon) or simple (a line: a line retracing
    // itself counts twice in the raster, once in the overlay). The overlay is taken of
    // `reference` when given: GEOS's own overlay loses a shape whose vertex lies 1e100 away, so
    // a far sample is measured by its twin whose vertex sits on the same ray at 1e9, which
    // differs inside the grid by about 1e-9 of a cell.
    //
    // Tolerance: a cell holds a float sum of one double contribution per ring or part (and, for
    // lines, per axis-parallel piece); each conversion and addition rounds by at most 2^-24 of
    // the cell's value. So the sum over cells is off by at most adds x 2^-24 times the sum of
    // the values' magnitudes, which is below the grid's cell count for polygons (fractions of at
    // most 1 per ring) and the length for lines. The double sums and the overlay add about 1e-12.
    void add(const std::string& wkt, const Grid<bounded_extent>& grid, bool areal, int adds,
             const std::string& reference = "") {
        const GeomHolder g = read_wkt(c, reference.empty() ? wkt : reference);
        if (areal ? GEOSisValid_r(c, g.get()) != 1 : GEOSisSimple_r(c, g.get()) != 1) return;
        const double expected = overlay(g.get(), grid, areal);
        const double scale = areal ? static_cast<double>(grid.rows() * grid.cols()) : expected;
        samples.push_back({wkt, expected, adds * std::ldexp(1.0, -24) * scale + 1e-9 * (1 + expected)});
    }

    template <typename P>
    std::vector<double> counts(const Grid<bounded_extent>& grid, std::size_t max_cells) {
        test::MemoryRasterSource<double> ones("ones", grid, 1.0);
        std::vector<std::string> wkts;
        for (const Sample& s : samples) wkts.push_back(s.wkt);
        test::VectorFeatureSource source(features_of(wkts));
        test::RecordingWriter writer;
        P processor(source, writer);
        const std::unique_ptr<Operation> op = create_operation("count", "count", &ones, nullptr, {});
        processor.add_operation(*op);
        processor.set_max_cells_in_memory(max_cells);
        processor.process();
        std::vector<double> out;
        for (const MapFeature& f : writer.written) out.push_back(f.get_double("count"));
        return out;
    }

    void check(const Grid<bounded_extent>& grid) {
        for (const std::size_t max_cells : {1000000u, 13u, 4u, 1u}) {
            const std::vector<double> feature = counts<FeatureSequentialProcessor>(grid, max_cells);
            const std::vector<double> raster = counts<RasterSequentialProcessor>(grid, max_cells);
            for (std::size_t k = 0; k < samples.size(); ++k) {
                const Sample& s = samples[k];
                EXPECT_NEAR(feature[k], s.expected, s.tolerance) << "feature-sequential, " << max_cells << ": " << s.wkt;
                EXPECT_NEAR(raster[k], s.expected, s.tolerance) << "raster-sequential, " << max_cells << ": " << s.wkt;
            }
            if (HasFailure()) return;
        }
    }

    std::vector<Sample> samples;
};

const std::vector<GridCase>& grids = test::shape_grids();

TEST_F(Property, PolygonAreasMatchTheOverlay) {
    for (const GridCase& gc : grids) {
        SCOPED_TRACE(gc.name);
        samples.clear();
        const Grid<bounded_extent>& grid = gc.grid;
        const double w = grid.xmax() - grid.xmin(), h = grid.ymax() - grid.ymin();
        const double cell = std::min(grid.dx(), grid.dy());
        std::mt19937_64 rng(20241221);
        std::uniform_real_distribution<double> ux(grid.xmin() - 0.2 * w, grid.xmax() + 0.2 * w),
            uy(grid.ymin() - 0.2 * h, grid.ymax() + 0.2 * h), u01(0, 1);
        std::uniform_int_distribution<int> vertices(3, 16), exponent(3, 300);
        for (int n = 0; n < 12; ++n) {
            const double cx = ux(rng), cy = uy(rng), r = cell * (0.5 + 5 * u01(rng));
            const bool cw = u01(rng) < 0.5;
            add("POLYGON (" + coords_text(star(rng, cx, cy, 0.2 * r, r, vertices(rng), cw)) + ")", grid, true, 1);
            add("POLYGON (" + coords_text(star(rng, cx, cy, 0.9 * r, r, 10, cw)) + ", " +
                    coords_text(star(rng, cx, cy, 0.2 * r, 0.6 * r, vertices(rng), !cw)) + ")",
                grid, true, 2);
            add("POLYGON (" + coords_text(snapped(star(rng, cx, cy, 0.3 * r, r, vertices(rng), cw), grid)) + ")", grid, true,
                1);
            // A vertex pushed out along its ray keeps the ring star-shaped, hence simple.
            Path far = star(rng, cx, cy, 0.5 * r, r, vertices(rng), cw);
            Path twin = far;
            const std::size_t k = std::uniform_int_distribution<std::size_t>(0, far.size() - 2)(rng);
            const double d = std::pow(10.0, exponent(rng));
            far[k] = {cx + (far[k].x - cx) * d, cy + (far[k].y - cy) * d};
            twin[k] = {cx + (twin[k].x - cx) * 1e9, cy + (twin[k].y - cy) * 1e9};
            if (k == 0) far.back() = far[0], twin.back() = twin[0];
            add("POLYGON (" + coords_text(far) + ")", grid, true, 1, "POLYGON (" + coords_text(twin) + ")");
            // Rectilinear: a union of rectangles on the half-cell lattice, sides along cell edges.
            std::string rects = "MULTIPOLYGON (";
            for (int q = 0; q < 3; ++q) {
                const Path corners = snapped({{ux(rng), uy(rng)}, {ux(rng), uy(rng)}}, grid);
                const double x0 = std::min(corners[0].x, corners[1].x), x1 = std::max(corners[0].x, corners[1].x);
                const double y0 = std::min(corners[0].y, corners[1].y), y1 = std::max(corners[0].y, corners[1].y) + grid.dy();
                const Path ring = {{x0, y0}, {x1 + grid.dx(), y0}, {x1 + grid.dx(), y1}, {x0, y1}, {x0, y0}};
                rects += (q ? ", (" : "(") + coords_text(ring) + ")";
            }
            const GeomHolder parts = read_wkt(c, rects + ")");
            const GeomHolder merged = hold(c, GEOSUnaryUnion_r(c, parts.get()));
            GEOSWKTWriter* writer = GEOSWKTWriter_create_r(c);
            GEOSWKTWriter_setRoundingPrecision_r(c, writer, 17);
            char* text = GEOSWKTWriter_write_r(c, writer, merged.get());
            add(text, grid, true, 3 + GEOSGetNumInteriorRings_r(c, merged.get()));
            GEOSFree_r(c, text);
            GEOSWKTWriter_destroy_r(c, writer);
        }
        // Guards the generator: nearly every shape is valid, or the cases test little.
        EXPECT_GE(samples.size(), 55u);
        check(grid);
    }
}

TEST_F(Property, LineLengthsMatchTheOverlay) {
    for (const GridCase& gc : grids) {
        SCOPED_TRACE(gc.name);
        samples.clear();
        const Grid<bounded_extent>& grid = gc.grid;
        const double w = grid.xmax() - grid.xmin(), h = grid.ymax() - grid.ymin();
        std::mt19937_64 rng(7031);
        std::uniform_real_distribution<double> ux(grid.xmin() - 0.2 * w, grid.xmax() + 0.2 * w),
            uy(grid.ymin() - 0.2 * h, grid.ymax() + 0.2 * h), u01(0, 1);
        std::uniform_int_distribution<int> count(2, 8), exponent(3, 300);
        for (int n = 0; n < 16; ++n) {
            Path sloped;
            for (int k = count(rng); k > 0; --k) sloped.push_back({ux(rng), uy(rng)});
            add("LINESTRING " + coords_text(sloped), grid, false, 1);
            // Axis-parallel steps on the lattice: along cell edges and midlines.
            Path steps = snapped({{ux(rng), uy(rng)}}, grid);
            for (int k = count(rng); k > 0; --k) {
                Coordinate next = snapped({{ux(rng), uy(rng)}}, grid)[0];
                if (k % 2) next.y = steps.back().y;
                else next.x = steps.back().x;
                steps.push_back(next);
            }
            add("LINESTRING " + coords_text(steps), grid, false, static_cast<int>(steps.size()));
            // A far vertex at each end.
            Path far = {{ux(rng), uy(rng)}, {ux(rng), uy(rng)}};
            if (u01(rng) < 0.2) far[1].y = far[0].y;  // a far horizontal segment
            Path twin = far;
            const double d = std::pow(10.0, exponent(rng));
            far.insert(far.begin(), {far[0].x + (far[0].x - far[1].x) * d, far[0].y + (far[0].y - far[1].y) * d});
            twin.insert(twin.begin(), {twin[0].x + (twin[0].x - twin[1].x) * 1e9, twin[0].y + (twin[0].y - twin[1].y) * 1e9});
            add("LINESTRING " + coords_text(far), grid, false, 2, "LINESTRING " + coords_text(twin));
            add("MULTILINESTRING (" + coords_text(sloped) + ", " + coords_text(steps) + ")", grid, false,
                static_cast<int>(steps.size()) + 1);
        }
        // Guards the generator: lines crossing themselves are left out, but most must stay.
        EXPECT_GE(samples.size(), 36u);
        check(grid);
    }
}

// The results of `stats` over cells numbered 1, 2, ... for every wkt, one row per feature and one
// list per stat: a scalar as one number, a list result as its elements.
template <typename P>
std::vector<std::vector<std::vector<double>>> numbered_stats(const Grid<bounded_extent>& grid,
                                                             const std::vector<std::string>& wkts,
                                                             const std::vector<std::string>& stats,
                                                             std::size_t max_cells) {
    std::vector<double> numbers(grid.rows() * grid.cols());
    for (std::size_t k = 0; k < numbers.size(); ++k) numbers[k] = static_cast<double>(k + 1);
    test::MemoryRasterSource<double> values("v", grid, std::move(numbers));
    test::VectorFeatureSource source(features_of(wkts));
    test::RecordingWriter writer;
    P processor(source, writer);
    std::vector<std::unique_ptr<Operation>> ops;
    for (const std::string& stat : stats) {
        ops.push_back(create_operation(stat, stat, &values, nullptr, {}));
        processor.add_operation(*ops.back());
    }
    processor.set_max_cells_in_memory(max_cells);
    processor.process();
    std::vector<std::vector<std::vector<double>>> out;
    for (const MapFeature& f : writer.written) {
        std::vector<std::vector<double>> row;
        for (const std::string& stat : stats) {
            const FieldValue v = f.get(stat);
            if (const auto* list = std::get_if<FieldArray<double>>(&v)) {
                row.emplace_back(list->begin(), list->end());
            } else {
                row.push_back({std::holds_alternative<double>(v)         ? std::get<double>(v)
                               : std::holds_alternative<std::int32_t>(v) ? static_cast<double>(std::get<std::int32_t>(v))
                                                                         : static_cast<double>(std::get<std::int64_t>(v))});
            }
        }
        out.push_back(row);
    }
    return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Grids whose cell sizes and origins are not exact in binary, and shapes whose vertices are cell
// corners computed as an affine transform computes them: blocks of cells traced from the raster
// (as rectangles and as walked rings), stars and lines snapped to corners, triangles meeting
// cells only at a corner, lines along edges. The same shapes reach every block layout with the
// same cell edges, so both processors at every block size give the same results: min, max and
// variety exactly (a cell touched only along an edge or at a corner never enters them), the
// centres of the cells and of the extremes bit for bit, count and sum within one float rounding,
// since their totals are added up in another order.
TEST(CornerProperty, ResultsOnNonBinaryGridsDoNotDependOnBlocks) {
    // The last two are per-cell lists, fed in another order in every block layout: compared as the
    // sorted list of (x, y) pairs.
    const std::vector<std::string> stats = {"count",        "sum",          "min",          "max",
                                            "variety",      "min_center_x", "min_center_y", "max_center_x",
                                            "max_center_y", "center_x",     "center_y"};
    const std::size_t lists = stats.size() - 2;
    const auto centres = [&](const std::vector<std::vector<double>>& row) {
        std::vector<std::pair<double, double>> xy;
        for (std::size_t k = 0; k < row[lists].size(); ++k) xy.emplace_back(row[lists][k], row[lists + 1][k]);
        std::sort(xy.begin(), xy.end());
        return xy;
    };
    const double sizes[] = {0.1, 0.2, 0.3, 1.0 / 3, 0.7, 25.52514657450613, 1.1};
    std::mt19937_64 rng(20250318);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(sizes) - 1), count(5, 13);
    std::uniform_real_distribution<double> origin(-1e7, 1e7), u01(0, 1);
    for (int n = 0; n < 8; ++n) {
        const double dx = sizes[pick(rng)], dy = n % 2 ? dx : sizes[pick(rng)];
        const double x0 = origin(rng), y0 = origin(rng);
        const std::size_t rows = count(rng), cols = count(rng);
        // As a raster's grid comes from its transform.
        const double height = static_cast<double>(rows), width = static_cast<double>(cols);
        const Grid<bounded_extent> grid(Box{x0, y0 + height * -dy, x0 + width * dx, y0}, dx, dy);
        SCOPED_TRACE("grid " + num(x0) + " " + num(y0) + " " + num(dx) + " " + num(dy));
        ASSERT_EQ(grid.rows(), rows);
        ASSERT_EQ(grid.cols(), cols);
        const auto corner = [&](double col, double row) { return transform_corner(grid, col, row); };
        std::uniform_real_distribution<double> ucol(-2, width + 2), urow(-2, height + 2);

        std::vector<std::string> wkts;
        const auto polygon = [&](const Path& ring) {
            const std::string wkt = "POLYGON (" + coords_text(ring) + ")";
            if (GEOSisValid_r(test_context(), read_wkt(test_context(), wkt).get()) == 1) wkts.push_back(wkt);
        };
        for (int k = 0; k < 12; ++k) {
            // Cells [c0, c1) x [r0, r1), one cell in three, reaching beyond the grid now and then.
            const double c0 = std::floor(ucol(rng)), r0 = std::floor(urow(rng));
            const double c1 = c0 + (k % 3 ? 1 + std::floor(3 * u01(rng)) : 1);
            const double r1 = r0 + (k % 3 ? 1 + std::floor(3 * u01(rng)) : 1);
            polygon({corner(c0, r0), corner(c0, r1), corner(c1, r1), corner(c1, r0), corner(c0, r0)});
            // The same with a vertex on its top side: walked, not taken as a rectangle.
            polygon({corner(c0, r0), corner(c0, r1), corner(c1, r1), corner(c1, r0), corner(c0 + (c1 - c0) / 2, r0),
                     corner(c0, r0)});
            // An L of three cells.
            polygon({corner(c0, r0), corner(c0, r0 + 2), corner(c0 + 2, r0 + 2), corner(c0 + 2, r0 + 1),
                     corner(c0 + 1, r0 + 1), corner(c0 + 1, r0), corner(c0, r0)});
            // A triangle in one cell with a vertex on its lower right corner, which it shares with
            // three cells it only touches.
            const Coordinate p = corner(c1, r1);
            polygon({p, {p.x - 0.3 * dx, p.y + 0.25 * dy}, {p.x - 0.1 * dx, p.y + 0.75 * dy}, p});
            const Coordinate mid{(grid.xmin() + grid.xmax()) / 2, (grid.ymin() + grid.ymax()) / 2};
            const double r = std::min(dx, dy) * (1 + 4 * u01(rng));
            const double cx = mid.x + (u01(rng) - 0.5) * width * dx, cy = mid.y + (u01(rng) - 0.5) * height * dy;
            polygon(on_corners(star(rng, cx, cy, 0.3 * r, r, 5 + k, k % 2 == 0), grid));
            Path line;
            for (int v = 0; v < 2 + k % 4; ++v) line.push_back(corner(std::round(ucol(rng)), std::round(urow(rng))));
            wkts.push_back("LINESTRING " + coords_text(line));
            // Along a row edge and then a column edge.
            wkts.push_back("LINESTRING " + coords_text({corner(c0, r0), corner(c1 + 2, r0), corner(c1 + 2, r1 + 1)}));
        }
        // Guards the generator: most traced shapes are valid.
        ASSERT_GE(wkts.size(), 60u);

        const auto expected = numbered_stats<FeatureSequentialProcessor>(grid, wkts, stats, 1000000);
        for (const std::size_t max_cells : {1000000u, 17u, 6u, 2u, 1u}) {
            const auto feature = numbered_stats<FeatureSequentialProcessor>(grid, wkts, stats, max_cells);
            const auto raster = numbered_stats<RasterSequentialProcessor>(grid, wkts, stats, max_cells);
            for (std::size_t f = 0; f < wkts.size(); ++f) {
                for (const auto* result : {&feature[f], &raster[f]}) {
                    const char* strategy = result == &feature[f] ? "feature" : "raster";
                    for (std::size_t s = 0; s < lists; ++s) {
                        const double want = expected[f][s][0], got = (*result)[s][0];
                        const bool total = s < 2;
                        const bool same = total ? std::abs(got - want) <= std::ldexp(std::abs(want), -23)
                                                : same_bits(got, want);
                        EXPECT_TRUE(same)
                            << stats[s] << " " << got << " != " << want << ", " << strategy << ", " << max_cells
                            << " cells: " << wkts[f];
                    }
                    const auto want = centres(expected[f]), got = centres(*result);
                    ASSERT_EQ(got.size(), want.size()) << strategy << ", " << max_cells << " cells: " << wkts[f];
                    for (std::size_t k = 0; k < got.size(); ++k) {
                        EXPECT_TRUE(same_bits(got[k].first, want[k].first) && same_bits(got[k].second, want[k].second))
                            << "centre (" << num(got[k].first) << ", " << num(got[k].second) << ") != (" << num(want[k].first)
                            << ", " << num(want[k].second) << "), " << strategy << ", " << max_cells
                            << " cells: " << wkts[f];
                    }
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Rings of zero or nearly zero area: triangles whose third vertex lies on the line through the
// other two (as rounding puts it), rings folded out and back along one line, slivers 1e-15 to
// 1e-9 cells wide, and, the other way round, a frame over the grid with a notch as thin. Their
// crossings, each rounded on its own, come out in any order along a cell side; no cell may be
// covered beyond what the ring's own area allows, and the frame must keep every cell.
//
// Bound: each cell value is a double rounded to float (2^-24 of it) and added into the count in
// double, which is rounded to float once (2^-24 of the count). Each touched cell's fraction is
// off by the rounding of its crossings, each within 24 units of the largest coordinate M (see
// the crossing's slack), moving the cell's polygons by that times the cell's perimeter: below
// 200 u (M / d + 1) of the cell, d its shorter side, for at most every cell of the grid.
TEST_F(Property, RingsOfNoAreaCoverNoCell) {
    const GridCase zero_area_grids[] = {
        {"unit cells", Grid<bounded_extent>(Box{0, 0, 10, 10}, 1, 1)},
        {"tenth cells", Grid<bounded_extent>(Box{0.1, -0.3, 1.1, 0.7}, 0.1, 0.1)},
        {"cells of 0.3", Grid<bounded_extent>(Box{-0.9, 0.3, 2.1, 3.3}, 0.3, 0.3)},
        {"cells of 0.2 far from the origin", Grid<bounded_extent>(Box{10000350, -9999846, 10000352, -9999844}, 0.2, 0.2)},
    };
    for (const GridCase& gc : zero_area_grids) {
        SCOPED_TRACE(gc.name);
        samples.clear();
        std::vector<double> lower;  // the least count the sample may have
        const Grid<bounded_extent>& grid = gc.grid;
        const double w = grid.xmax() - grid.xmin(), h = grid.ymax() - grid.ymin();
        const double d = std::min(grid.dx(), grid.dy()), cell_area = grid.dx() * grid.dy();
        const double cells = static_cast<double>(grid.rows() * grid.cols());
        const double largest = std::max({std::abs(grid.xmin()), std::abs(grid.xmax()), std::abs(grid.ymin()),
                                         std::abs(grid.ymax())}) + w + h;
        const double u = std::ldexp(1.0, -53);
        const auto bound = [&](double count) {
            return std::ldexp(2 * count, -24) + cells * 200 * u * (largest / d + 1);
        };
        // Expected: the ring's own area in cells, an upper bound of its area inside the grid.
        const auto add_ring = [&](const Path& ring) {
            const std::string wkt = "POLYGON (" + coords_text(ring) + ")";
            const double cells_covered = ring_area(ring) / cell_area;
            samples.push_back({wkt, cells_covered, bound(cells_covered)});
            lower.push_back(-bound(0));
        };
        std::mt19937_64 rng(4711);
        std::uniform_real_distribution<double> ux(grid.xmin() - 0.2 * w, grid.xmax() + 0.2 * w),
            uy(grid.ymin() - 0.2 * h, grid.ymax() + 0.2 * h), u01(0, 1), exponent(-15, -9);
        for (int n = 0; n < 40; ++n) {
            const Coordinate a{ux(rng), uy(rng)}, b{ux(rng), uy(rng)};
            const auto at = [&](double t) { return Coordinate{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; };
            add_ring({a, b, at(u01(rng)), a});
            double t[4] = {u01(rng), u01(rng), u01(rng), u01(rng)};
            std::sort(t, t + 4);
            add_ring({a, at(t[0]), at(t[2]), b, at(t[3]), at(t[1]), a});
            // Across the line by a width of 1e-15 to 1e-9 cells.
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            const double width = d * std::pow(10.0, exponent(rng));
            Coordinate m = at(u01(rng));
            m.x -= width * (b.y - a.y) / length;
            m.y += width * (b.x - a.x) / length;
            add_ring({a, b, m, a});
            add_ring({a, m, b, a});
            // A frame over the grid with a notch that thin reaching into it from the top.
            const double left = grid.xmin() - 0.1 * w, right = grid.xmax() + 0.1 * w;
            const double bottom = grid.ymin() - 0.1 * h, top = grid.ymax() + 0.1 * h;
            const Coordinate base{left + (right - left) * u01(rng), top};
            const Coordinate base2{base.x + width, top};
            const Coordinate tip{ux(rng), uy(rng)};
            const Path frame = {{left, bottom}, {right, bottom}, {right, top}, base2, tip, base, {left, top}, {left, bottom}};
            const double notch = ring_area(Path{base, base2, tip, base}) / cell_area;
            samples.push_back({"POLYGON (" + coords_text(frame) + ")", cells, bound(cells)});
            lower.push_back(cells - notch - bound(cells));
        }
        for (const std::size_t max_cells : {1000000u, 13u, 4u, 1u}) {
            const std::vector<double> feature = counts<FeatureSequentialProcessor>(grid, max_cells);
            const std::vector<double> raster = counts<RasterSequentialProcessor>(grid, max_cells);
            for (std::size_t k = 0; k < samples.size(); ++k) {
                const Sample& s = samples[k];
                for (const double c : {feature[k], raster[k]}) {
                    EXPECT_LE(c, s.expected + s.tolerance) << max_cells << " cells per block: " << s.wkt;
                    EXPECT_GE(c, lower[k]) << max_cells << " cells per block: " << s.wkt;
                }
            }
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace zonix
