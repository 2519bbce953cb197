// Accumulation throughput of the per-cell loop, in ns per cell of the coverage grid, against
// the floor of a plain loop over the same cells.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"
#include "zonix/stats/stats_accumulator.h"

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

// Same cells in memory the raster does not own, exposed as contiguous row-major cells, as a
// NumPy raster exposes its array's buffer.
template <typename T>
class BorrowedRaster final : public AbstractRaster<T> {
public:
    explicit BorrowedRaster(const Raster<T>& r) : AbstractRaster<T>(r.grid()), cells_(r.contiguous_cells()) {
        if (r.has_nodata()) this->set_nodata(r.nodata());
        this->set_contiguous_cells(cells_);
    }
    T at(std::size_t row, std::size_t col) const override { return cells_[row * this->cols() + col]; }

private:
    const T* cells_;
};

void set_rate(benchmark::State& state, std::size_t n = cells) {
    state.counters["ns_per_cell"] =
        benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

// The mean of `values` over `coverage`, from a fresh accumulator each iteration.
template <typename Coverage, typename Values>
void time_mean(benchmark::State& state, const Coverage& coverage, const Values& values) {
    for (auto _ : state) {
        StatsAccumulator<float> acc;
        acc.process(coverage, values);
        benchmark::DoNotOptimize(acc.mean());
    }
    set_rate(state);
}

// n x n unit cells, each holding one of `classes` values at random (fixed seed), so that
// neighbours rarely agree and nearly every cell looks its value up in the table.
Raster<float> make_scattered(std::size_t n, std::uint32_t classes) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::uint32_t> pick(0, classes - 1);
    Matrix<float> m(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) m(i, j) = 0.25f * float(pick(rng));
    }
    return Raster<float>(Grid<bounded_extent>(Box{0, 0, double(n), double(n)}, 1, 1), std::move(m));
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
    time_mean(state, coverage, values);
}
BENCHMARK(BM_Mean);

// The same cells given as coverage runs: the whole cells (85%, in runs of a few cells) are fed
// without reading their fractions.
void BM_MeanRuns(benchmark::State& state) {
    const auto coverage = CoverageRuns::from_raster(make_coverage());
    const auto values = make_values<float>(side, 1);
    time_mean(state, coverage, values);
}
BENCHMARK(BM_MeanRuns);

// Every cell whole: one run per row, the case of a large polygon's interior.
void BM_MeanWholeRows(benchmark::State& state) {
    const auto coverage = CoverageRuns::from_raster(Raster<float>(grid_at(1), Matrix<float>(side, side, 1.0f)));
    const auto values = make_values<float>(side, 1);
    time_mean(state, coverage, values);
}
BENCHMARK(BM_MeanWholeRows);

// The same through the virtual interface, as for rasters that are not plain Raster<T>.
void BM_MeanVirtual(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    const VirtualRaster<float> cov(coverage);
    const VirtualRaster<float> val(values);
    time_mean(state, cov, val);
}
BENCHMARK(BM_MeanVirtual);

// Values that are not a Raster<T> but expose their cells, against a coverage Raster<float>.
void BM_MeanBorrowed(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    const BorrowedRaster<float> val(values);
    time_mean(state, coverage, val);
}
BENCHMARK(BM_MeanBorrowed);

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

// The table of distinct values under lookups that the run of equal neighbours cannot save, for
// a few table sizes (16 and 4096 classes; 2^24 classes makes nearly every value distinct, as a
// continuous surface does).
void BM_HistogramScattered(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_scattered(side, std::uint32_t(state.range(0)));
    StatsOptions options;
    options.store_histogram = true;
    for (auto _ : state) {
        StatsAccumulator<float> acc(options);
        acc.process(coverage, values);
        benchmark::DoNotOptimize(acc.mode());
    }
    set_rate(state);
}
BENCHMARK(BM_HistogramScattered)->Arg(16)->Arg(4096)->Arg(1 << 24);

// Many small features, as in a whole job: a fresh accumulator per 64 x 64 block of nearly
// distinct values, so the table's growth from empty is part of the cost.
void BM_HistogramSmallFeatures(benchmark::State& state) {
    constexpr std::size_t n = 64;
    const auto g = Grid<bounded_extent>(Box{0, 0, double(n), double(n)}, 1, 1);
    const Raster<float> coverage(g, Matrix<float>(n, n, 1.0f));
    const auto values = make_scattered(n, 1 << 24);
    StatsOptions options;
    options.store_histogram = true;
    for (auto _ : state) {
        StatsAccumulator<float> acc(options);
        acc.process(coverage, values);
        benchmark::DoNotOptimize(acc.mode());
    }
    set_rate(state, n * n);
}
BENCHMARK(BM_HistogramSmallFeatures);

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
    time_mean(state, coverage, values);
}
BENCHMARK(BM_MeanThroughView);

// Values on a block larger than the coverage grid at the same resolution, as the raster
// strategy reads them: the coverage covers the middle of a block with 100 more cells each way.
void BM_MeanInLargerBlock(benchmark::State& state) {
    const auto coverage = make_coverage();
    Matrix<float> m(side + 200, side + 200);
    for (std::size_t i = 0; i < side + 200; ++i) {
        for (std::size_t j = 0; j < side + 200; ++j) m(i, j) = float((i / 37 + j / 53) % 16);
    }
    const Raster<float> values(Grid<bounded_extent>(Box{-100, -100, side + 100.0, side + 100.0}, 1, 1), std::move(m));
    time_mean(state, coverage, values);
}
BENCHMARK(BM_MeanInLargerBlock);

// Weights on cells twice as large as the coverage cells, values on the coverage grid.
void BM_WeightedCoarseWeights(benchmark::State& state) {
    const auto coverage = make_coverage();
    const auto values = make_values<float>(side, 1);
    const auto weights = make_values<std::int32_t>(side / 2, 2);
    for (auto _ : state) {
        StatsAccumulator<float> acc;
        acc.process(coverage, values, weights);
        benchmark::DoNotOptimize(acc.weighted_mean());
    }
    set_rate(state);
}
BENCHMARK(BM_WeightedCoarseWeights);

}  // namespace
}  // namespace zonix
