// Coverage raster cost for the shapes the processors meet: one large ring with many vertices,
// many small polygons, and a rectangle over most of a grid. Counters give the time per
// boundary cell (a fraction strictly between 0 and 1) and per covered cell (any fraction > 0).
#include <benchmark/benchmark.h>
#include <geos_c.h>

#include <cmath>
#include <random>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"

namespace zonix {
namespace {

constexpr double pi = 3.14159265358979323846;

class Context {
public:
    Context() : handle_(GEOS_init_r()) {}
    ~Context() { GEOS_finish_r(handle_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    GEOSContextHandle_t get() const { return handle_; }

private:
    GEOSContextHandle_t handle_;
};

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

void BM_LargeCircle(benchmark::State& state) {
    Context context;
    std::mt19937_64 rng(1);
    const Grid<bounded_extent> grid(Box{0, 0, 2000, 2000}, 1, 1);
    const GeomHolder g = polygon(context.get(), circle(1000, 1000, 950, 10000, rng));
    const Counts counts = count_cells(coverage_raster(grid, context.get(), g.get()));
    for (auto _ : state) {
        Raster<float> r = coverage_raster(grid, context.get(), g.get());
        benchmark::DoNotOptimize(r.data().data());
    }
    report(state, counts);
}
BENCHMARK(BM_LargeCircle)->Unit(benchmark::kMillisecond);

void BM_SmallPolygons(benchmark::State& state) {
    Context context;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> position(5, 995), size(0.8, 2.5);
    const Grid<bounded_extent> grid(Box{0, 0, 1000, 1000}, 1, 1);
    std::vector<GeomHolder> polygons;
    for (int n = 0; n < 10000; ++n) {
        polygons.push_back(polygon(context.get(), circle(position(rng), position(rng), size(rng), 8, rng)));
    }
    Counts counts;
    for (const GeomHolder& g : polygons) {
        const Counts c = count_cells(coverage_raster(grid, context.get(), g.get()));
        counts.boundary += c.boundary;
        counts.covered += c.covered;
    }
    for (auto _ : state) {
        for (const GeomHolder& g : polygons) {
            Raster<float> r = coverage_raster(grid, context.get(), g.get());
            benchmark::DoNotOptimize(r.data().data());
        }
    }
    report(state, counts);
}
BENCHMARK(BM_SmallPolygons)->Unit(benchmark::kMillisecond);

void BM_LargeRectangle(benchmark::State& state) {
    Context context;
    const Grid<bounded_extent> grid(Box{0, 0, 4000, 4000}, 1, 1);
    const GeomHolder g =
        polygon(context.get(), {{0.5, 0.5}, {3999.5, 0.5}, {3999.5, 3999.5}, {0.5, 3999.5}, {0.5, 0.5}});
    const Counts counts = count_cells(coverage_raster(grid, context.get(), g.get()));
    for (auto _ : state) {
        Raster<float> r = coverage_raster(grid, context.get(), g.get());
        benchmark::DoNotOptimize(r.data().data());
    }
    report(state, counts);
}
BENCHMARK(BM_LargeRectangle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zonix
