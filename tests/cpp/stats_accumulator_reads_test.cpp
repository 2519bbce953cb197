// Every way the accumulator reads its input gives the same statistics, bit for bit, as the reads
// of the virtual interface, for every value and weight type.

#include "zonix/stats/stats_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"
#include "stats_accumulator_support.h"

namespace zonix {
namespace {

using namespace stats_test;

template <typename T>
class TypedReads : public ::testing::Test {};
using TestedTypes = rebind_t<::testing::Types>;
TYPED_TEST_SUITE(TypedReads, TestedTypes);

// ---- every read against the virtual interface ----

// The direct reads of rasters that expose their cells (Raster, or any raster with contiguous
// cells) must give exactly what the virtual interface gives.
template <typename T, typename U>
void check_paths_agree(bool virtual_mask) {
    const G g = grid_of(5, 6, 0.5, -3, 7);
    const std::size_t n = g.rows() * g.cols();
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> small(-5, 5);
    std::vector<float> cov(n);
    std::vector<T> val(n);
    std::vector<U> wt(n);
    std::vector<std::int8_t> vmask(n), wmask(n);
    for (std::size_t k = 0; k < n; ++k) {
        cov[k] = small(rng) == 5 ? fnan : float(small(rng)) / 5.0f;
        val[k] = T(small(rng));
        if constexpr (std::is_floating_point_v<T>) {
            if (small(rng) == 5) val[k] = T(nan);
        }
        wt[k] = U(small(rng) + 5);
        if constexpr (std::is_floating_point_v<U>) {
            if (small(rng) == 5) wt[k] = U(nan);
        }
        vmask[k] = small(rng) < -3 ? 0 : 1;
        wmask[k] = small(rng) < -3 ? 0 : 1;
    }
    auto dc = raster(g, cov);
    auto dv = raster(g, val);
    auto dw = raster(g, wt);
    VirtualRaster<float> vc(g, cov);
    VirtualRaster<T> vv(g, val);
    VirtualRaster<U> vw(g, wt);
    dv.set_nodata(T(1));
    vv.set_nodata(T(1));
    dw.set_nodata(U(6));
    vw.set_nodata(U(6));
    dv.set_mask(mask_of(g, vmask, virtual_mask));
    vv.set_mask(mask_of(g, vmask, true));
    dw.set_mask(mask_of(g, wmask, virtual_mask));
    vw.set_mask(mask_of(g, wmask, true));

    BorrowedRaster<float> bc(g, cov);
    BorrowedRaster<T> bv(g, val);
    BorrowedRaster<U> bw(g, wt);
    bv.set_nodata(T(1));
    bw.set_nodata(U(6));
    auto borrowed_mask = [&](const std::vector<std::int8_t>& m) -> std::unique_ptr<AbstractRaster<std::int8_t>> {
        if (virtual_mask) return mask_of(g, m, true);
        return std::make_unique<BorrowedRaster<std::int8_t>>(g, m);
    };
    bv.set_mask(borrowed_mask(vmask));
    bw.set_mask(borrowed_mask(wmask));

    StatsAccumulator<T> direct(all_options()), borrowed(all_options()), general(all_options());
    direct.process(dc, dv);
    direct.process(dc, dv, dw);
    borrowed.process(bc, bv);
    borrowed.process(bc, bv, bw);
    general.process(vc, vv);
    general.process(vc, vv, vw);
    ASSERT_GT(direct.count(), 0.0f);
    expect_same(direct, general);
    expect_same(borrowed, general);
}

TEST(StatsAccumulator, DirectAndVirtualReadsAgree) {
    for (bool virtual_mask : {false, true}) {
        SCOPED_TRACE(virtual_mask ? "virtual mask" : "concrete mask");
        check_paths_agree<double, std::int16_t>(virtual_mask);
        check_paths_agree<std::int32_t, float>(virtual_mask);
        check_paths_agree<float, double>(virtual_mask);
    }
}

// ---- runs and aligned reads against the reference path ----

// Random cells for the comparisons below: every kind of cell a reader must tell apart. With
// `extremes`, some cells hold the type's largest and lowest values (and infinities), where the
// first cell alone sets the extremes' positions.
template <typename T>
std::vector<T> random_cells(std::size_t n, std::mt19937& rng, T nodata, bool extremes) {
    std::uniform_int_distribution<int> pick(0, 19);
    std::vector<T> cells(n);
    for (T& v : cells) {
        const int k = pick(rng);
        v = k == 0 ? nodata : T(k % 7 - 2);
        if constexpr (std::is_floating_point_v<T>) {
            if (k == 1) v = T(nan);
            if (k == 2) v = T(-0.0);
            if (k == 3) v = T(0.25 * k);
        }
        if (extremes && k > 15) {
            constexpr bool inf = std::numeric_limits<T>::has_infinity;
            v = k == 16 ? std::numeric_limits<T>::max() : k == 17 ? std::numeric_limits<T>::lowest()
                : k == 18 && inf ? std::numeric_limits<T>::infinity() : inf ? -std::numeric_limits<T>::infinity() : v;
        }
    }
    return cells;
}

// Coverage as a polygon's has it, and worse: runs of whole cells, fractions, overlapping parts
// (above 1), and fractions no polygon gives (negative, NaN, -0) that must be skipped.
std::vector<float> random_coverage(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 29);
    std::vector<float> cells(n);
    float run = 1.0f;
    for (float& c : cells) {
        const int k = pick(rng);
        if (k < 4) run = k == 0 ? 0.0f : 1.0f;  // long stretches of one value
        c = k < 18 ? run : k < 24 ? 0.05f * float(k) : k == 24 ? 2.0f : k == 25 ? 1.5f : k == 26 ? -0.5f : k == 27 ? fnan : k == 28 ? -0.0f : 1.0f;
    }
    return cells;
}

// A raster of the cells on `g` in both kinds: Raster (read directly) and VirtualRaster (read
// through the virtual interface, and through a RasterView when on another grid: the reference).
template <typename T>
struct Twins {
    Raster<T> direct;
    VirtualRaster<T> generic;
    // Direct reads too, with rows and mask rows at pitches of their own.
    PitchedRaster<T> pitched;

    Twins(const G& g, const std::vector<T>& cells, std::optional<T> nodata, const std::vector<std::int8_t>& mask)
        : direct(raster(g, cells)), generic(g, cells), pitched(g, cells, 3, T(7)) {
        if (nodata) {
            direct.set_nodata(*nodata);
            generic.set_nodata(*nodata);
            pitched.set_nodata(*nodata);
        }
        if (!mask.empty()) {
            direct.set_mask(mask_of(g, mask));
            generic.set_mask(mask_of(g, mask, true));
            pitched.set_mask(std::make_unique<PitchedRaster<std::int8_t>>(g, mask, 5, std::int8_t(0)));
        }
    }
};

template <typename T>
Twins<T> random_twins(const G& g, std::mt19937& rng, bool with_mask, bool extremes) {
    const std::size_t n = g.rows() * g.cols();
    const T nodata = T(3);
    std::vector<std::int8_t> mask;
    if (with_mask) {
        std::uniform_int_distribution<int> pick(0, 5);
        for (std::size_t k = 0; k < n; ++k) mask.push_back(pick(rng) == 0 ? 0 : 1);
    }
    return Twins<T>(g, random_cells<T>(n, rng, nodata, extremes), nodata, mask);
}

std::vector<StatsOptions> option_sets() {
    StatsOptions histogram, variance, xy;
    histogram.store_histogram = true;
    variance.calc_variance = true;
    xy.store_xy = true;
    return {all_options(), StatsOptions{}, histogram, variance, xy};
}

// The grids values and weights are read from, around a coverage grid of 6 x 9 cells of 0.5 at
// (1, 2): the same grid, a larger block, a grid the coverage reaches out of, and coarser grids
// shifted by whole coverage cells, reaching out or not.
struct ReadGrid {
    const char* name;
    G grid;
};
const G coverage_grid = grid_of(6, 9, 0.5, 1, 2);
const ReadGrid read_grids[] = {
    {"same grid", coverage_grid},
    {"larger block", grid_of(10, 14, 0.5, -0.5, 1)},
    {"coverage reaching out", grid_of(4, 5, 0.5, 2, 2.5)},
    {"coarser by 2, shifted", grid_of(4, 6, 1, 0.5, 1.5)},
    {"coarser by 3, reaching out", grid_of(3, 3, 1.5, 0.5, 2)},
};

// The same cells fed every way the accumulator reads them must give the same statistics, bit
// for bit, as the reference: per-cell reads of a dense coverage, values and weights through a
// view's get_valid.
template <typename T, typename U>
void check_reads_agree(unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t n = coverage_grid.rows() * coverage_grid.cols();
    // Two coverages fed one after the other, as the blocks of a feature are.
    const std::vector<float> cov[2] = {random_coverage(n, rng), random_coverage(n, rng)};
    for (const ReadGrid& vg : read_grids) {
        for (const ReadGrid& wg : read_grids) {
            SCOPED_TRACE(std::string("values: ") + vg.name + ", weights: " + wg.name);
            const Twins<T> values = random_twins<T>(vg.grid, rng, seed % 2 == 0, seed % 3 == 0);
            const Twins<U> weights = random_twins<U>(wg.grid, rng, seed % 2 == 1, false);
            for (const StatsOptions& options : option_sets()) {
                StatsAccumulator<T> reference(options), dense(options), runs(options), runs_generic(options),
                    runs_pitched(options), dense_pitched(options);
                for (const std::vector<float>& c : cov) {
                    const VirtualRaster<float> generic_coverage(coverage_grid, c);
                    const Raster<float> dense_coverage = raster(coverage_grid, c);
                    const CoverageRuns run_coverage = CoverageRuns::from_raster(dense_coverage);
                    reference.process(generic_coverage, values.generic);
                    reference.process(generic_coverage, values.generic, weights.generic);
                    dense.process(dense_coverage, values.direct);
                    dense.process(dense_coverage, values.direct, weights.direct);
                    runs.process(run_coverage, values.direct);
                    runs.process(run_coverage, values.direct, weights.direct);
                    runs_generic.process(run_coverage, values.generic);
                    runs_generic.process(run_coverage, values.generic, weights.generic);
                    runs_pitched.process(run_coverage, values.pitched);
                    runs_pitched.process(run_coverage, values.pitched, weights.pitched);
                    const PitchedRaster<float> pitched_coverage(coverage_grid, c, 2, 1.0f);
                    dense_pitched.process(pitched_coverage, values.pitched);
                    dense_pitched.process(pitched_coverage, values.pitched, weights.pitched);
                }
                ASSERT_GT(reference.count(), 0.0f);
                {
                    SCOPED_TRACE("dense coverage, direct reads");
                    expect_same(dense, reference);
                }
                {
                    SCOPED_TRACE("runs, direct reads");
                    expect_same(runs, reference);
                }
                {
                    SCOPED_TRACE("runs, generic reads");
                    expect_same(runs_generic, reference);
                }
                {
                    SCOPED_TRACE("runs, pitched reads");
                    expect_same(runs_pitched, reference);
                }
                {
                    SCOPED_TRACE("pitched coverage, pitched reads");
                    expect_same(dense_pitched, reference);
                }
            }
        }
    }
}

TYPED_TEST(TypedReads, RunsAndAlignedReadsAgreeWithTheReference) {
    check_reads_agree<TypeParam, double>(11);
    check_reads_agree<TypeParam, std::int16_t>(12);
    check_reads_agree<TypeParam, float>(15);
}

// When every value is the type's bound, no comparison moves an extreme: the first cell fed
// must still give both positions, whole run or not.
TYPED_TEST(TypedReads, BoundValuesTakeTheFirstCellsPosition) {
    using T = TypeParam;
    using L = std::numeric_limits<T>;
    std::vector<T> bounds = {L::max(), L::lowest()};
    if constexpr (L::has_infinity) {
        bounds.push_back(L::infinity());
        bounds.push_back(-L::infinity());
    }
    const G g = grid_of(2, 3);
    const Raster<float> coverage = raster<float>(g, {0, 1, 1, 1, 0.5f, 1});
    const XY first{1.5, 1.5};  // cell (0, 1)
    for (T bound : bounds) {
        SCOPED_TRACE(double(bound));
        const Raster<T> values = raster<T>(g, std::vector<T>(6, bound));
        StatsAccumulator<T> dense(all_options()), runs(all_options());
        dense.process(coverage, values);
        runs.process(CoverageRuns::from_raster(coverage), values);
        for (const StatsAccumulator<T>* acc : {&dense, &runs}) {
            EXPECT_TRUE(same(acc->min(), std::optional<T>(bound)));
            EXPECT_TRUE(same(acc->max(), std::optional<T>(bound)));
            EXPECT_EQ(acc->min_xy(), first);
            EXPECT_EQ(acc->max_xy(), first);
        }
    }
}

TEST(StatsAccumulator, RunsAgreeForEveryWeightType) {
    check_reads_agree<std::int32_t, std::int8_t>(21);
    check_reads_agree<float, std::int32_t>(22);
    check_reads_agree<double, std::int64_t>(23);
}


// Weights of every type, with values no float holds exactly (2^24 + 1, 2^53 + 1, 0.1), the
// type's bounds, signed zeros, denormals and infinities, besides a nodata cell, a masked cell
// and a NaN: each cell takes its weight's double value, or NaN for a missing weight, however the
// weights raster is read (in place, at a row pitch, through the virtual interface, repeated out
// from a coarser grid, or shifted so that cells lie outside it).
template <typename U>
std::vector<U> special_weights() {
    using L = std::numeric_limits<U>;
    std::vector<U> w = {U(0), U(1), U(5), U(7), L::max(), L::lowest(), U(-1), U(2)};
    if constexpr (std::is_floating_point_v<U>) {
        for (U u : {U(0.1), U(-0.0), L::denorm_min(), L::min(), L::infinity(), -L::infinity(), U(16777217.0),
                    U(1e-300), U(1e300), U(nan)}) {
            w.push_back(u);
        }
    } else if constexpr (sizeof(U) >= 4) {
        for (std::int64_t u : {16777217, -16777219, 2147483647}) w.push_back(U(u));
        if constexpr (sizeof(U) == 8) {
            for (std::int64_t u : {(std::int64_t(1) << 53) + 1, -(std::int64_t(1) << 53) - 3, (std::int64_t(1) << 62) + 12345, std::int64_t(L::lowest() + 1)}) {
                w.push_back(U(u));
            }
        }
    }
    return w;
}

template <typename U>
void check_weights_are_doubles() {
    const std::vector<U> w = special_weights<U>();
    const std::size_t n = w.size();
    std::vector<std::int8_t> mask(n, 1);
    mask[3] = 0;             // weight 7, masked
    const U nodata = U(5);   // cell 2
    auto weight_of = [&](std::ptrdiff_t m) {
        if (m < 0 || m >= std::ptrdiff_t(n)) return nan;
        const U u = w[std::size_t(m)];
        if (mask[std::size_t(m)] == 0 || u == nodata || std::isnan(double(u))) return nan;
        return static_cast<double>(u);
    };
    struct Layout {
        const char* name;
        std::size_t cols;   // of the coverage grid
        double xmin, d;     // of the weights grid
        std::ptrdiff_t (*cell)(std::size_t);  // the weight cell of coverage column j
    };
    const Layout layouts[] = {
        {"same grid", n, 0, 1, [](std::size_t j) { return std::ptrdiff_t(j); }},
        {"coarser by 2", 2 * n, 0, 2, [](std::size_t j) { return std::ptrdiff_t(j / 2); }},
        {"shifted, reaching out", n + 3, 2, 1, [](std::size_t j) { return std::ptrdiff_t(j) - 2; }},
    };
    for (const Layout& layout : layouts) {
        const G g = grid_of(1, layout.cols);
        const G wg = grid_of(1, n, layout.d, layout.xmin);
        const Twins<U> weights(wg, w, nodata, mask);
        std::vector<float> cov(layout.cols);
        for (std::size_t j = 0; j < cov.size(); ++j) cov[j] = j % 3 == 1 ? 0.5f : 1.0f;
        const Raster<float> coverage = raster(g, cov);
        const Raster<double> values = raster(g, std::vector<double>(layout.cols, 3.0));

        std::vector<double> expected;
        double sum_wc = 0, sum_vwc = 0;
        for (std::size_t j = 0; j < layout.cols; ++j) {
            expected.push_back(weight_of(layout.cell(j)));
            sum_wc += expected.back() * cov[j];
            sum_vwc += 3.0 * (expected.back() * cov[j]);
        }
        for (const AbstractRaster<U>* kind : {static_cast<const AbstractRaster<U>*>(&weights.direct),
                                              static_cast<const AbstractRaster<U>*>(&weights.pitched),
                                              static_cast<const AbstractRaster<U>*>(&weights.generic)}) {
            StatsAccumulator<double> dense(all_options()), runs(all_options());
            dense.process(coverage, values, *kind);
            runs.process(CoverageRuns::from_raster(coverage), values, *kind);
            for (const StatsAccumulator<double>* acc : {&dense, &runs}) {
                SCOPED_TRACE(std::string(layout.name) + (acc == &dense ? ", dense" : ", runs"));
                ASSERT_EQ(acc->weights().size(), expected.size());
                for (std::size_t j = 0; j < expected.size(); ++j) {
                    EXPECT_TRUE(same(acc->weights()[j], expected[j]))
                        << "column " << j << ": " << acc->weights()[j] << " for " << expected[j];
                }
                EXPECT_TRUE(same(acc->weighted_sum(), float(sum_vwc)));
                EXPECT_TRUE(same(acc->weighted_mean(), float(sum_vwc) / float(sum_wc)));
            }
        }

        // The moderate weights alone, so that the sums are numbers to compare.
        std::vector<double> moderate_values(layout.cols, 3.0);
        double fsum_wc = 0, fsum_vwc = 0;
        for (std::size_t j = 0; j < layout.cols; ++j) {
            if (!(std::abs(expected[j]) < 1e30)) {
                moderate_values[j] = nan;
                continue;
            }
            fsum_wc += expected[j] * cov[j];
            fsum_vwc += 3.0 * (expected[j] * cov[j]);
        }
        StatsAccumulator<double> moderate;
        moderate.process(coverage, raster(g, moderate_values), weights.pitched);
        EXPECT_EQ(moderate.weighted_sum(), float(fsum_vwc)) << layout.name;
        EXPECT_EQ(moderate.weighted_mean(), float(fsum_vwc) / float(fsum_wc)) << layout.name;
    }
}

TEST(StatsAccumulator, WeightsOfEveryTypeAreTheirDoubleValue) {
    for_each_type([](auto tag) {
        using U = typename decltype(tag)::type;
        SCOPED_TRACE(sizeof(U) * 8);
        check_weights_are_doubles<U>();
    });
}

}  // namespace
}  // namespace zonix
