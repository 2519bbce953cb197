// Coverage raster cost for the shapes the processors meet: one large ring with many vertices,
// many small polygons, and a rectangle over most of a grid. Counters give the time per
// boundary cell (a fraction strictly between 0 and 1) and per covered cell (any fraction > 0).
// The EndToEnd cases compute the coverage as the processors do (as runs) and add what they do
// next with it: count, mean and max of a float raster over it, with the values on the
// feature's own window (feature strategy) or on a larger block around it (raster strategy).
#include <benchmark/benchmark.h>
#include <geos_c.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "zonix/stats/stats_accumulator.h"

namespace zonix {
namespace {

constexpr double pi = 3.14159265358979323846;

GeomHolder polygon(GEOSContextHandle_t context, const std::vector<Coordinate>& shell) {
    GEOSGeometry* ring = GEOSGeom_createLinearRing_r(context, make_coord_seq(context, shell).release());
    return hold(context, GEOSGeom_createPolygon_r(context, ring, nullptr, 0));
}

// A ring of n vertices on a circle, radius slightly perturbed so that no vertex is special.
std::vector<Coordinate> circle(double cx, double cy, double r, int n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> wobble(-0.01, 0.01);
    std::vector<Coordinate> ring;
    ring.reserve(n + 1);
    for (int k = 0; k < n; ++k) {
        const double a = 2 * pi * k / n;
        const double d = r * (1 + wobble(rng) / r);
        ring.push_back({cx + d * std::cos(a), cy + d * std::sin(a)});
    }
    ring.push_back(ring.front());
    return ring;
}

struct Counts {
    double boundary = 0;
    double covered = 0;
};

Counts count_cells(const Raster<float>& r) {
    Counts c;
    for (std::size_t i = 0; i < r.rows(); ++i) {
        for (std::size_t j = 0; j < r.cols(); ++j) {
            const float v = r.at(i, j);
            c.boundary += v > 0 && v < 1;
            c.covered += v > 0;
        }
    }
    return c;
}

void report(benchmark::State& state, const Counts& c) {
    using benchmark::Counter;
    state.counters["per_boundary_cell"] = Counter(c.boundary, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["per_covered_cell"] = Counter(c.covered, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["boundary_cells"] = c.boundary;
    state.counters["covered_cells"] = c.covered;
}

// A ring of 10,000 vertices over most of a 2,000 x 2,000 grid of unit cells.
Grid<bounded_extent> large_circle_grid() { return Grid<bounded_extent>(Box{0, 0, 2000, 2000}, 1, 1); }
GeomHolder large_circle(GEOSContextHandle_t context) {
    std::mt19937_64 rng(1);
    return polygon(context, circle(1000, 1000, 950, 10000, rng));
}

void BM_LargeCircle(benchmark::State& state) {
    const GeosContext context;
    const Grid<bounded_extent> grid = large_circle_grid();
    const GeomHolder g = large_circle(context);
    const Counts counts = count_cells(coverage_raster(grid, context, g.get()));
    for (auto _ : state) {
        Raster<float> r = coverage_raster(grid, context, g.get());
        benchmark::DoNotOptimize(r.data().data());
    }
    report(state, counts);
}
BENCHMARK(BM_LargeCircle)->Unit(benchmark::kMillisecond);

// The same circle as runs, as the processors take it: the cells wholly inside cost nothing each,
// so the time is that of the ring's walk and of its boundary cells.
void BM_LargeCircleRuns(benchmark::State& state) {
    const GeosContext context;
    const Grid<bounded_extent> grid = large_circle_grid();
    const GeomHolder g = large_circle(context);
    const Counts counts = count_cells(coverage_raster(grid, context, g.get()));
    for (auto _ : state) {
        CoverageRuns runs = coverage_runs(grid, context, g.get(), grid);
        benchmark::DoNotOptimize(runs.runs().data());
    }
    report(state, counts);
}
BENCHMARK(BM_LargeCircleRuns)->Unit(benchmark::kMillisecond);

void BM_SmallPolygons(benchmark::State& state) {
    const GeosContext context;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> position(5, 995), size(0.8, 2.5);
    const Grid<bounded_extent> grid(Box{0, 0, 1000, 1000}, 1, 1);
    std::vector<GeomHolder> polygons;
    for (int n = 0; n < 10000; ++n) {
        polygons.push_back(polygon(context, circle(position(rng), position(rng), size(rng), 8, rng)));
    }
    Counts counts;
    for (const GeomHolder& g : polygons) {
        const Counts c = count_cells(coverage_raster(grid, context, g.get()));
        counts.boundary += c.boundary;
        counts.covered += c.covered;
    }
    for (auto _ : state) {
        for (const GeomHolder& g : polygons) {
            Raster<float> r = coverage_raster(grid, context, g.get());
            benchmark::DoNotOptimize(r.data().data());
        }
    }
    report(state, counts);
    state.counters["per_polygon"] = benchmark::Counter(double(polygons.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmallPolygons)->Unit(benchmark::kMillisecond);

// Rotated rectangles of 5 cells, like the smallest land parcels, each covered as runs on its own
// window as the feature processor covers it: nearly every cell is a boundary cell, so the time
// per parcel is mostly the fixed cost of a feature (coordinate access, set-up) and its walk.
void BM_FiveCellParcels(benchmark::State& state) {
    const GeosContext context;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> position(10, 990), angle(0, pi / 2), aspect(0.5, 2);
    const Grid<bounded_extent> grid(Box{0, 0, 1000, 1000}, 1, 1);
    struct Item {
        GeomHolder g;
        Grid<bounded_extent> window;
    };
    std::vector<Item> items;
    Counts counts;
    for (int n = 0; n < 10000; ++n) {
        const double r = aspect(rng), t = angle(rng), w = std::sqrt(5 * r), h = 5 / w;
        const double cx = position(rng), cy = position(rng), c = std::cos(t), s = std::sin(t);
        std::vector<Coordinate> ring;
        for (const auto& [u, v] : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}, {-0.5, -0.5}}) {
            ring.push_back({cx + u * w * c - v * h * s, cy + u * w * s + v * h * c});
        }
        GeomHolder g = polygon(context, ring);
        const Grid<bounded_extent> window = grid.crop(geometry_extent(context, g.get()));
        const Counts k = count_cells(coverage_raster(window, context, g.get()));
        counts.boundary += k.boundary;
        counts.covered += k.covered;
        items.push_back({std::move(g), window});
    }
    for (auto _ : state) {
        for (const Item& item : items) {
            CoverageRuns runs = coverage_runs(item.window, context, item.g.get(), item.window);
            benchmark::DoNotOptimize(runs.runs().data());
        }
    }
    report(state, counts);
    state.counters["per_polygon"] =
        benchmark::Counter(double(items.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FiveCellParcels)->Unit(benchmark::kMillisecond);

void BM_LargeRectangle(benchmark::State& state) {
    const GeosContext context;
    const Grid<bounded_extent> grid(Box{0, 0, 4000, 4000}, 1, 1);
    const GeomHolder g =
        polygon(context, {{0.5, 0.5}, {3999.5, 0.5}, {3999.5, 3999.5}, {0.5, 3999.5}, {0.5, 0.5}});
    const Counts counts = count_cells(coverage_raster(grid, context, g.get()));
    for (auto _ : state) {
        Raster<float> r = coverage_raster(grid, context, g.get());
        benchmark::DoNotOptimize(r.data().data());
    }
    report(state, counts);
}
BENCHMARK(BM_LargeRectangle)->Unit(benchmark::kMillisecond);

// A float surface on `grid`, varied enough that min and max move.
Raster<float> surface(const Grid<bounded_extent>& grid) {
    Matrix<float> m(grid.rows(), grid.cols());
    for (std::size_t i = 0; i < grid.rows(); ++i) {
        for (std::size_t j = 0; j < grid.cols(); ++j) m(i, j) = float((i * 31 + j * 17) % 1000) * 0.5f;
    }
    return Raster<float>(grid, std::move(m));
}

// Coverage of g on `block` as the processors compute it, then count, mean and max of `values`
// over it.
void feed(const Grid<bounded_extent>& block, GEOSContextHandle_t context, const GEOSGeometry* g,
          const Raster<float>& values) {
    const CoverageRuns coverage = coverage_runs(block, context, g, block);
    StatsAccumulator<float> acc;
    acc.process(coverage, values);
    benchmark::DoNotOptimize(acc.count());
    benchmark::DoNotOptimize(acc.mean());
    benchmark::DoNotOptimize(acc.max());
}

// Arg 0: values on the feature's window; arg 1: on the whole grid, as a raster block holds them.
void BM_LargeCircleEndToEnd(benchmark::State& state) {
    const GeosContext context;
    const Grid<bounded_extent> grid = large_circle_grid();
    const GeomHolder g = large_circle(context);
    const Grid<bounded_extent> window = grid.crop(geometry_extent(context, g.get()));
    const Raster<float> values = surface(state.range(0) == 0 ? window : grid);
    const Counts counts = count_cells(coverage_raster(grid, context, g.get()));
    for (auto _ : state) feed(window, context, g.get(), values);
    report(state, counts);
}
BENCHMARK(BM_LargeCircleEndToEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SmallPolygonsEndToEnd(benchmark::State& state) {
    const GeosContext context;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> position(5, 995), size(0.8, 2.5);
    const Grid<bounded_extent> grid(Box{0, 0, 1000, 1000}, 1, 1);
    struct Item {
        GeomHolder g;
        Grid<bounded_extent> window;
        Raster<float> values;
    };
    std::vector<Item> items;
    Counts counts;
    for (int n = 0; n < 10000; ++n) {
        GeomHolder g = polygon(context, circle(position(rng), position(rng), size(rng), 8, rng));
        const Grid<bounded_extent> window = grid.crop(geometry_extent(context, g.get()));
        const Counts c = count_cells(coverage_raster(window, context, g.get()));
        counts.boundary += c.boundary;
        counts.covered += c.covered;
        items.push_back({std::move(g), window, surface(window)});
    }
    for (auto _ : state) {
        for (const Item& item : items) feed(item.window, context, item.g.get(), item.values);
    }
    report(state, counts);
    state.counters["per_polygon"] =
        benchmark::Counter(double(items.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmallPolygonsEndToEnd)->Unit(benchmark::kMillisecond);

void BM_LargeRectangleEndToEnd(benchmark::State& state) {
    const GeosContext context;
    const Grid<bounded_extent> grid(Box{0, 0, 4000, 4000}, 1, 1);
    const GeomHolder g =
        polygon(context, {{0.5, 0.5}, {3999.5, 0.5}, {3999.5, 3999.5}, {0.5, 3999.5}, {0.5, 0.5}});
    const Raster<float> values = surface(grid);
    const Counts counts = count_cells(coverage_raster(grid, context, g.get()));
    for (auto _ : state) feed(grid, context, g.get(), values);
    report(state, counts);
}
BENCHMARK(BM_LargeRectangleEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zonix
