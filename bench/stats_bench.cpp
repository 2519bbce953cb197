// Accumulation throughput of the per-cell loop, in ns per cell of the coverage grid, against
// the floor of a plain loop over the same cells.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.h"
#include "raster.h"
#include "stats_accumulator.h"

namespace zonix {
namespace {

constexpr std::size_t side = 1000;
constexpr std::size_t cells = side * side;

Grid<bounded_extent> grid_at(double d) {
    return Grid<bounded_extent>(Box{0, 0, double(side), double(side)}, d, d);
}

// Fractions as a feature's coverage raster has them: mostly whole cells, a border of partial
// ones, and some uncovered cells.
Raster<float> make_coverage() {
    const auto g = grid_at(1);
    Matrix<float> m(side, side);
    for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
            const std::size_t k = (i * 7 + j * 13) % 100;
            m(i, j) = k < 5 ? 0.0f : k < 15 ? 0.25f + 0.05f * float(k % 10) : 1.0f;
        }
    }
    return Raster<float>(g, std::move(m));
}

// A categorical-looking surface: 16 classes in patches, so neighbouring cells often agree.
template <typename T>
Raster<T> make_values(std::size_t n, double d) {
    Matrix<T> m(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) m(i, j) = T((i / 37 + j / 53) % 16);
    }
    Raster<T> r(Grid<bounded_extent>(Box{0, 0, double(side), double(side)}, d, d), std::move(m));
    r.set_nodata(T(-9999));
    return r;
}

// Same cells behind the virtual interface only, as rasters read from sources are.
template <typename T>
class VirtualRaster : public AbstractRaster<T> {
public:
    explicit VirtualRaster(const Raster<T>& r) : AbstractRaster<T>(r.grid()), r_(r) {
        if (r.has_nodata()) this->set_nodata(r.nodata());
    }
    T at(std::size_t row, std::size_t col) const override { return r_.at(row, col); }

private:
    const Raster<T>& r_;
};

void set_rate(benchmark::State& state) {
    state.counters["ns_per_cell"] =
        benchmark::Counter(double(cells) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_PlainLoopFloor(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    const float* c = coverage.data().data();
    const float* v = values.data().data();
    for (auto _ : state) {
        double sum_c = 0, sum_vc = 0;
        for (std::size_t k = 0; k < cells; ++k) {
            if (c[k] > 0) {
                sum_c += c[k];
                sum_vc += double(v[k]) * c[k];
            }
        }
        benchmark::DoNotOptimize(sum_c);
        benchmark::DoNotOptimize(sum_vc);
    }
    set_rate(state);
}
BENCHMARK(BM_PlainLoopFloor);

void BM_Mean(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    for (auto _ : state) {
        StatsAccumulator<float> acc;
        acc.process(coverage, values);
        benchmark::DoNotOptimize(acc.mean());
    }
    set_rate(state);
}
BENCHMARK(BM_Mean);

// The same through the virtual interface, as for rasters that are not plain Raster<T>.
void BM_MeanVirtual(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    const VirtualRaster<float> cov(coverage);
    const VirtualRaster<float> val(values);
    for (auto _ : state) {
        StatsAccumulator<float> acc;
        acc.process(cov, val);
        benchmark::DoNotOptimize(acc.mean());
    }
    set_rate(state);
}
BENCHMARK(BM_MeanVirtual);

void BM_Histogram(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    StatsOptions options;
    options.store_histogram = true;
    for (auto _ : state) {
        StatsAccumulator<float> acc(options);
        acc.process(coverage, values);
        benchmark::DoNotOptimize(acc.mode());
    }
    set_rate(state);
}
BENCHMARK(BM_Histogram);

void BM_Weighted(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    const auto weights = make_values<std::int32_t>(side, 1);
    for (auto _ : state) {
        StatsAccumulator<float> acc;
        acc.process(coverage, values, weights);
        benchmark::DoNotOptimize(acc.weighted_mean());
    }
    set_rate(state);
}
BENCHMARK(BM_Weighted);

// Values on cells twice as large as the coverage cells, read through a view.
void BM_MeanThroughView(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side / 2, 2);
    for (auto _ : state) {
        StatsAccumulator<float> acc;
        acc.process(coverage, values);
        benchmark::DoNotOptimize(acc.mean());
    }
    set_rate(state);
}
BENCHMARK(BM_MeanThroughView);

}  // namespace
}  // namespace zonix
