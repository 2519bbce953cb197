// The sweep against the method it replaced (tests/cpp/reference), ring by ring, on generated
// rings of every kind the property tests use: stars of both orientations, holes, vertices
// snapped to the half-cell lattice and to the transform's cell corners, far vertices, rings of
// zero and nearly zero area, and rectilinear unions along cell edges, on grids near and far from
// the origin. Each ring is prepared as the calculator prepares it (far vertices clipped, spikes
// removed) and both methods cover the grid cropped to it.
//
// Cells the ring does not enter must agree exactly (0 and 1, the ring's whole winding). Of the
// cells it crosses, nearly all get the same float32; where the two differ by more than one unit
// in the last place, the value is checked against the exact integral of the winding number over
// the cell for the pieces as walked (every coordinate a double, so the integral is an exact sum
// of products), and the sweep must be at least as close to it. And the sum of the sweep's double
// values times the cells' areas is the ring's area, to 1e-12 of it.
#include <gtest/gtest.h>
#include <geos_c.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reference/cell_classification.h"
#include "reference/ring_walk.h"
#include "shape_generators.h"
#include "test_support.h"
#include "zonix/coverage/cell_walk.h"
#include "zonix/coverage/expansion.h"
#include "zonix/coverage/far_clip.h"
#include "zonix/coverage/ring_sweep.h"
#include "zonix/geos/coordinates.h"

namespace zonix {
namespace {

using test::GridCase;
using test::Ring;

ExactSum difference(double a, double b) {
    ExactSum s;
    s.add(a);
    s.add(-b);
    return s;
}

ExactSum product(const ExactSum& a, const ExactSum& b) {
    ExactSum s;
    for (double x : a.components()) s.add_product(x, b);
    return s;
}

// s + factor x t.
void add_scaled(ExactSum& s, const ExactSum& t, double factor) { s.add_product(factor, t); }

// The pieces the walk puts in every cell, in path order.
struct Piece {
    std::size_t i, j;
    Coordinate p, q;
};

struct Recorder {
    std::vector<Piece> pieces;
    std::size_t i = 0, j = 0;
    void enter(std::size_t row, std::size_t col, const Box&, const Coordinate&) { i = row, j = col; }
    void piece(const Coordinate& p, const Coordinate& q) { pieces.push_back({i, j, p, q}); }
    void leave(const Coordinate&) {}
};

// Twice the integral of the winding number over inner cell (r, c) of the crop (infinite indices
// r + 1, c + 1), up to sign, exactly: every piece in the cell adds its rise times its distances
// to the cell's right side, every piece left of it in its row its rise times twice the width.
ExactSum exact_integral(const std::vector<Piece>& pieces, const Grid<infinite_extent>& grid, std::size_t r,
                        std::size_t c) {
    const Box b = grid.cell_box(r + 1, c + 1);
    ExactSum sum;
    const ExactSum width = difference(b.xmax, b.xmin);
    for (const Piece& k : pieces) {
        if (k.i != r + 1 || k.j > c + 1) continue;
        const ExactSum rise = difference(k.q.y, k.p.y);
        if (k.j < c + 1) {
            add_scaled(sum, product(rise, width), 2);
            continue;
        }
        ExactSum reach = difference(b.xmax, k.p.x);
        reach.add(b.xmax);
        reach.add(-k.q.x);
        add_scaled(sum, product(rise, reach), 1);
    }
    return sum;
}

// Which of two cell values lies nearer its exact value |integral2| / (2 w h), each for the pieces
// its own walk made: the sign of |new - exact| - |old - exact old|.
int nearer(float fresh, const ExactSum& integral2, float old, const ExactSum& old_integral2,
           const Grid<infinite_extent>& grid, std::size_t r, std::size_t c) {
    const Box b = grid.cell_box(r + 1, c + 1);
    ExactSum area2 = product(difference(b.xmax, b.xmin), difference(b.ymax, b.ymin));
    ExactSum twice;
    add_scaled(twice, area2, 2);
    const auto error = [&](float v, const ExactSum& exact) {
        ExactSum e;
        add_scaled(e, twice, v);
        add_scaled(e, exact, exact.sign() > 0 ? -1.0 : 1.0);
        return e;
    };
    const ExactSum a = error(fresh, integral2), o = error(old, old_integral2);
    ExactSum d;
    add_scaled(d, a, a.sign() >= 0 ? 1.0 : -1.0);
    add_scaled(d, o, o.sign() >= 0 ? -1.0 : 1.0);
    return d.sign();
}

std::int64_t ulps_apart(float a, float b) {
    std::int32_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    if (ia < 0) ia = std::numeric_limits<std::int32_t>::min() - ia;
    if (ib < 0) ib = std::numeric_limits<std::int32_t>::min() - ib;
    return std::abs(static_cast<std::int64_t>(ia) - ib);
}

struct Tally {
    std::size_t boundary = 0;      // cells either method gives a value strictly between 0 and 1
    std::size_t same = 0;          // of those, the same float
    std::size_t one_ulp = 0;       // one unit apart
    std::size_t beyond = 0;        // further apart
    std::size_t sweep_nearer = 0;  // of those, the sweep at least as near the exact value
    std::int64_t most_apart = 0;   // the largest difference, in units in the last place
    double most_difference = 0;    // and as a difference of fractions
};

class Reference : public ::testing::Test {
protected:
    GEOSContextHandle_t c = test_context();

    // Both methods on one ring; the ring's area inside the grid is `inside` (negative: not known).
    void compare(const char* kind, Ring ring, const Grid<bounded_extent>& grid, double inside = -1) {
        Tally& tally = tallies[kind];
        const Box clip = far_clip_box(grid.extent());
        if (reaches_beyond(ring, clip)) {
            Ring clipped;
            clip_to_box(ring, clip, clipped);
            ring.swap(clipped);
        }
        remove_spikes(ring);
        if (ring.size() < 4) return;
        Box rbox{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (const Coordinate& p : ring) {
            rbox = {std::min(rbox.xmin, p.x), std::min(rbox.ymin, p.y), std::max(rbox.xmax, p.x), std::max(rbox.ymax, p.y)};
        }
        if (!rbox.intersects(grid.extent())) return;
        const Grid<infinite_extent> crop = Grid<infinite_extent>(grid).crop(rbox);
        if (crop.rows() <= 2 || crop.cols() <= 2) return;
        if (crop.rows() == 3 && crop.cols() == 3 && crop.cell_box(1, 1).contains(rbox)) return;  // the one-cell path
        const std::size_t rows = crop.rows() - 2, cols = crop.cols() - 2;
        ++rings;

        std::vector<RingPiece> swept;
        sweep_ring(ring, crop, swept);
        std::vector<double> fresh(rows * cols, 0.0);
        for (const RingPiece& p : swept) {
            for (std::size_t j = p.begin; j < p.end; ++j) fresh[p.row * cols + j] = p.value;
        }

        // The reference walks the ring counter-clockwise, orientation told as the calculator told it.
        Ring walked = ring;
        const GeomHolder shell = hold(c, GEOSGeom_createLinearRing_r(c, make_coord_seq(c, walked).release()));
        const int orientation = ring_orientation(walked);
        const bool ccw = orientation != 0 ? orientation > 0 : is_ccw(c, GEOSGeom_getCoordSeq_r(c, shell.get()));
        if (!ccw) std::reverse(walked.begin(), walked.end());
        const GeomHolder ccw_shell = hold(c, GEOSGeom_createLinearRing_r(c, make_coord_seq(c, walked).release()));
        TouchedCells cells(crop.rows(), crop.cols(), 8);
        walked_ring = walked;
        walk_ring(cells, walked_ring, crop, true);
        std::vector<TablePiece> table;
        classify_rows(cells, Grid<bounded_extent>(crop), c, ccw_shell.get(), table);
        std::vector<float> old(rows * cols, 0.0f);
        for (const TablePiece& p : table) {
            for (std::size_t j = p.begin; j < p.end; ++j) old[p.row * cols + j] = p.value;
        }

        const Recorder recorder = walk_cells(ring.data(), ring.size(), CellEdges(crop), Recorder{});
        const Recorder old_recorder = walk_cells(walked.data(), walked.size(), CellEdges(crop), Recorder{});
        const std::string wkt = "POLYGON (" + test::ring_text(ring) + ")";
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t col = 0; col < cols; ++col) {
                const float f = static_cast<float>(fresh[r * cols + col]), o = old[r * cols + col];
                const bool whole = (f == 0 || f == 1) && (o == 0 || o == 1);
                if (whole) {
                    EXPECT_EQ(f, o) << "cell " << r << " " << col << " of " << wkt;
                    continue;
                }
                ++tally.boundary;
                const std::int64_t apart = ulps_apart(f, o);
                tally.most_apart = std::max(tally.most_apart, apart);
                tally.most_difference = std::max(tally.most_difference, std::abs(double(f) - double(o)));
                if (apart == 0) {
                    ++tally.same;
                } else if (apart == 1) {
                    ++tally.one_ulp;
                } else {
                    ++tally.beyond;
                    const ExactSum exact = exact_integral(recorder.pieces, crop, r, col);
                    const ExactSum old_exact = exact_integral(old_recorder.pieces, crop, r, col);
                    if (nearer(f, exact, o, old_exact, crop, r, col) <= 0) {
                        ++tally.sweep_nearer;
                    } else {
                        ADD_FAILURE() << "cell " << r << " " << col << ": sweep " << f << ", reference " << o
                                      << ", the reference nearer the exact value, of " << wkt;
                    }
                }
            }
        }

        if (inside >= 0) {
            double total = 0;
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t col = 0; col < cols; ++col) {
                    const Box b = crop.cell_box(r + 1, col + 1);
                    total += fresh[r * cols + col] * ((b.ymax - b.ymin) * (b.xmax - b.xmin));
                }
            }
            // The walk rounds every crossing to doubles, so it follows a ring a little off the
            // ring: its area, exactly, is what the sweep sums; the ring's own differs by at most
            // each crossing's rounding (half a unit of the largest coordinate in x and y) times
            // the cell's width and height.
            ExactSum twice;
            double largest = 0;
            for (const Piece& k : recorder.pieces) {
                twice.add_product(k.p.x, k.q.y);
                twice.add_product(-k.q.x, k.p.y);
                largest = std::max({largest, std::abs(k.q.x), std::abs(k.q.y)});
            }
            const double walked = std::abs(twice.estimate() / 2);
            EXPECT_NEAR(total, walked, 1e-12 * walked) << wkt;
            const double rounding = static_cast<double>(recorder.pieces.size()) * std::ldexp(largest, -52) *
                                    (grid.dx() + grid.dy());
            EXPECT_NEAR(total, inside, 1e-12 * inside + rounding) << wkt;
        }
    }

    void report() const {
        for (const auto& [name, tally] : tallies) {
            std::printf("%s: %zu cells crossed: %zu the same, %zu one unit apart, %zu further (%zu of them "
                        "the sweep nearer the exact value; at most %lld units or %.3g apart)\n",
                        name.c_str(), tally.boundary, tally.same, tally.one_ulp, tally.beyond, tally.sweep_nearer,
                        static_cast<long long>(tally.most_apart), tally.most_difference);
        }
    }

    std::map<std::string, Tally> tallies;
    std::size_t rings = 0;
    std::vector<Coordinate> walked_ring;
};

// The property tests' grids and two more with edges no binary fraction holds: near 1e7, and
// as a raster's transform gives them.
const std::vector<GridCase> grids = [] {
    std::vector<GridCase> g = test::shape_grids();
    g.push_back({"cells of 0.2 near 1e7", Grid<bounded_extent>(Box{10000350, -9999846, 10000352, -9999844}, 0.2, 0.2)});
    g.push_back({"cells of 25.525 as a transform gives them",
                 Grid<bounded_extent>(Box{244300.61494985913, 1000868.7876863468 - 12 * 25.52514657450613,
                                          244300.61494985913 + 12 * 25.52514657450613, 1000868.7876863468},
                                      25.52514657450613, 25.52514657450613)});
    return g;
}();

// The area of a valid ring that lies in the grid, exactly (then rounded): its vertices are
// doubles, so the shoelace sum is a sum of products. -1 for another ring.
double area_inside(GEOSContextHandle_t c, const Ring& ring, const Grid<bounded_extent>& grid) {
    const GeomHolder shell = hold(c, GEOSGeom_createLinearRing_r(c, make_coord_seq(c, ring).release()));
    const GeomHolder polygon = hold(c, GEOSGeom_createPolygon_r(c, GEOSGeom_clone_r(c, shell.get()), nullptr, 0));
    if (GEOSisValid_r(c, polygon.get()) != 1) return -1;
    ExactSum twice;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        if (!grid.extent().contains(ring[k])) return -1;
        twice.add_product(ring[k].x, ring[k + 1].y);
        twice.add_product(-ring[k + 1].x, ring[k].y);
    }
    return std::abs(twice.estimate() / 2);
}

TEST_F(Reference, GeneratedRingsGetTheValuesOfTheReference) {
    for (const GridCase& gc : grids) {
        const Grid<bounded_extent>& grid = gc.grid;
        const double w = grid.xmax() - grid.xmin(), h = grid.ymax() - grid.ymin();
        const double cell = std::min(grid.dx(), grid.dy());
        std::mt19937_64 rng(20250601);
        std::uniform_real_distribution<double> ux(grid.xmin() - 0.2 * w, grid.xmax() + 0.2 * w),
            uy(grid.ymin() - 0.2 * h, grid.ymax() + 0.2 * h), u01(0, 1), thin(-15, -9);
        std::uniform_int_distribution<int> vertices(3, 24), exponent(3, 300);
        for (int n = 0; n < 80; ++n) {
            const double cx = ux(rng), cy = uy(rng), r = cell * (0.5 + 6 * u01(rng));
            const bool cw = u01(rng) < 0.5;
            const Ring outer = test::star(rng, cx, cy, 0.2 * r, r, vertices(rng), cw);
            compare("stars", outer, grid, area_inside(c, outer, grid));
            // A hole is a ring like any other, walked the other way round.
            compare("holes", test::star(rng, cx, cy, 0.2 * r, 0.6 * r, vertices(rng), !cw), grid);
            const Ring snapped = test::snapped(test::star(rng, cx, cy, 0.3 * r, r, vertices(rng), cw), grid);
            compare("snapped", snapped, grid, area_inside(c, snapped, grid));
            const Ring cornered = test::on_corners(test::star(rng, cx, cy, 0.3 * r, 2 * r, 5 + n % 7, cw), grid);
            compare("on corners", cornered, grid, area_inside(c, cornered, grid));
            // A vertex pushed out along its ray.
            Ring far = test::star(rng, cx, cy, 0.5 * r, r, vertices(rng), cw);
            const std::size_t k = std::uniform_int_distribution<std::size_t>(0, far.size() - 2)(rng);
            const double d = std::pow(10.0, exponent(rng));
            far[k] = {cx + (far[k].x - cx) * d, cy + (far[k].y - cy) * d};
            if (k == 0) far.back() = far[0];
            compare("far", far, grid);
            // Rectilinear: an L on the transform's corners.
            // Rectilinear: an L with its sides on cell edges, and on the half-cell lattice.
            const Ring l_shape = {{cx, cy}, {cx + 3 * r, cy}, {cx + 3 * r, cy + r}, {cx + r, cy + r}, {cx + r, cy + 2 * r},
                                  {cx, cy + 2 * r}, {cx, cy}};
            const Ring traced = test::on_corners(l_shape, grid);
            compare("rectilinear", traced, grid, area_inside(c, traced, grid));
            const Ring halves = test::snapped(l_shape, grid);
            compare("rectilinear", halves, grid, area_inside(c, halves, grid));
            // No area: a collinear triangle, a ring folded along one line, slivers either way.
            const Coordinate a{ux(rng), uy(rng)}, b{ux(rng), uy(rng)};
            const auto at = [&](double t) { return Coordinate{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; };
            compare("collinear", {a, b, at(u01(rng)), a}, grid);
            double t[4] = {u01(rng), u01(rng), u01(rng), u01(rng)};
            std::sort(t, t + 4);
            compare("folded", {a, at(t[0]), at(t[2]), b, at(t[3]), at(t[1]), a}, grid);
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            const double width = cell * std::pow(10.0, thin(rng));
            Coordinate m = at(u01(rng));
            m.x -= width * (b.y - a.y) / length;
            m.y += width * (b.x - a.x) / length;
            compare("sliver", {a, b, m, a}, grid);
            compare("sliver", {a, m, b, a}, grid);
            // A frame over the grid with a notch that thin reaching into it from the top.
            const double left = grid.xmin() - 0.1 * w, right = grid.xmax() + 0.1 * w;
            const double bottom = grid.ymin() - 0.1 * h, top = grid.ymax() + 0.1 * h;
            const Coordinate base{left + (right - left) * u01(rng), top}, base2{base.x + width, top}, tip{ux(rng), uy(rng)};
            compare("notch", {{left, bottom}, {right, bottom}, {right, top}, base2, tip, base, {left, top}, {left, bottom}},
                    grid);
        }
    }
    report();
    // Rings with an area get the same float32 but in one cell of a thousand at most.
    for (const char* kind : {"stars", "holes", "snapped", "on corners", "far", "rectilinear"}) {
        const Tally& t = tallies[kind];
        EXPECT_GT(t.boundary, 1000u) << kind;
        EXPECT_GE(t.same * 1000, t.boundary * 999) << kind;
    }
}

// Lines keep their lengths: walked as the reference walks them, every cell gets the same length,
// bit for bit, and no other cell gets any.
TEST(ReferenceLines, GeneratedLinesGetTheLengthsOfTheReference) {
    std::size_t compared = 0;
    for (const GridCase& gc : grids) {
        const Grid<bounded_extent>& grid = gc.grid;
        const double w = grid.xmax() - grid.xmin(), h = grid.ymax() - grid.ymin();
        const Box clip = far_clip_box(grid.extent());
        std::mt19937_64 rng(8);
        std::uniform_real_distribution<double> ux(grid.xmin() - 0.2 * w, grid.xmax() + 0.2 * w),
            uy(grid.ymin() - 0.2 * h, grid.ymax() + 0.2 * h);
        std::uniform_int_distribution<int> count(2, 9), exponent(3, 300);
        for (int n = 0; n < 150; ++n) {
            Ring line;
            for (int k = count(rng); k > 0; --k) line.push_back({ux(rng), uy(rng)});
            if (n % 3 == 1) line = test::snapped(line, grid);
            if (n % 3 == 2) line = test::on_corners(line, grid);
            if (n % 5 == 0) {
                // A far vertex, clipped as the calculator clips it.
                const double d = std::pow(10.0, exponent(rng));
                line.insert(line.begin(), {line[0].x + (line[0].x - line[1].x) * d, line[0].y + (line[0].y - line[1].y) * d});
                Ring clipped;
                clip_to_box(line, clip, clipped);
                line.swap(clipped);
            }
            Box b{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
            for (const Coordinate& p : line) b = {std::min(b.xmin, p.x), std::min(b.ymin, p.y), std::max(b.xmax, p.x), std::max(b.ymax, p.y)};
            if (!b.intersects(grid.extent())) continue;
            const Grid<infinite_extent> crop = Grid<infinite_extent>(grid).crop(b);
            if (crop.rows() <= 2 || crop.cols() <= 2) continue;

            std::vector<CellLength> lengths;
            line_lengths(line, crop, lengths);
            TouchedCells cells(crop.rows(), crop.cols(), 8);
            Ring walked = line;
            walk_ring(cells, walked, crop, false);
            std::vector<TouchedCells::Entry> entries;
            cells.in_order(entries);
            std::vector<CellLength> reference;
            for (const TouchedCells::Entry& e : entries) {
                if (e.row == 0 || e.row + 1 >= crop.rows() || e.col == 0 || e.col + 1 >= crop.cols()) continue;
                reference.push_back({e.row, e.col, e.cell->traversal_length()});
            }
            ASSERT_EQ(lengths.size(), reference.size()) << gc.name << ": LINESTRING " << test::ring_text(line);
            for (std::size_t k = 0; k < lengths.size(); ++k) {
                EXPECT_EQ(lengths[k].row, reference[k].row);
                EXPECT_EQ(lengths[k].col, reference[k].col);
                EXPECT_EQ(std::memcmp(&lengths[k].length, &reference[k].length, sizeof(double)), 0)
                    << lengths[k].length << " vs " << reference[k].length << " in " << gc.name << ": LINESTRING "
                    << test::ring_text(line);
            }
            compared += lengths.size();
        }
    }
    EXPECT_GT(compared, 2000u);
}

}  // namespace
}  // namespace zonix
