// The step sweep against the accumulator: every step's statistics equal, bit for bit, those of an
// accumulator fed that step alone, for every value type, with nodata, NaN, masks, missing
// weights and fractions of 0 among the cells.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <type_traits>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"
#include "zonix/stats/stats_accumulator.h"
#include "zonix/stats/step_sweep.h"

namespace zonix {
namespace {

using G = Grid<bounded_extent>;

constexpr std::size_t rows = 9;
constexpr std::size_t cols = 11;
// More than the steps swept together and not a multiple of them, so that both the blocks and the
// rest are checked.
constexpr std::size_t steps = 19;

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
    std::string name;
    bool nodata;
    bool mask;
    bool weighted;
    std::size_t pitch;  // cells between the starts of two rows of a step's plane (>= cols)
};

template <typename T>
T random_value(std::mt19937& rng) {
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
        std::uniform_int_distribution<int> exponent(-8, 20);
        return static_cast<T>(std::ldexp(mantissa(rng), exponent(rng)));
    } else {
        using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
        std::uniform_int_distribution<Wide> d(std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max());
        return static_cast<T>(d(rng));
    }
}

template <typename T>
void check_case(const Case& c, unsigned seed) {
    SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const G grid(Box{0, 0, double(cols), double(rows)}, 1, 1);
    const T nodata = random_value<T>(rng);

    // Steps in one buffer, each plane `pitch` cells wide; a few cells hold the nodata value or NaN.
    const std::size_t plane = rows * c.pitch;
    std::vector<T> cube(steps * plane);
    std::vector<std::int8_t> valid(steps * plane, 1);
    for (std::size_t i = 0; i < cube.size(); ++i) {
        const double r = u(rng);
        cube[i] = random_value<T>(rng);
        if (r < 0.1) cube[i] = nodata;
        if constexpr (std::is_floating_point_v<T>) {
            if (r > 0.92) cube[i] = std::numeric_limits<T>::quiet_NaN();
        }
        if (u(rng) < 0.15) valid[i] = 0;
    }

    // Coverage: whole cells, fractions, and cells not covered; weights with missing ones.
    Matrix<float> coverage(rows, cols);
    Matrix<double> weight_cells(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double r = u(rng);
            coverage(i, j) = r < 0.3 ? 0.0f : r < 0.6 ? 1.0f : static_cast<float>(u(rng));
            weight_cells(i, j) = u(rng) < 0.1 ? std::nan("") : random_value<double>(rng);
        }
    }
    // Two whole cells of one large magnitude and opposite signs (unsigned: the largest value and
    // half of it), one in the first row and one half way down, valid at every step: the small
    // values added before the second one are rounded to its magnitude and those after it are
    // not, so that another order of additions gives other sums.
    const T large = std::is_floating_point_v<T> ? static_cast<T>(std::ldexp(1.0, 62))
                                                : static_cast<T>(std::numeric_limits<T>::max() / 2);
    const T opposite = std::is_signed_v<T> ? static_cast<T>(-large) : std::numeric_limits<T>::max();
    for (std::size_t s = 0; s < steps; ++s) {
        for (const auto& [at, value] : {std::pair<std::size_t, T>{0, large}, {rows / 2 * c.pitch, opposite}}) {
            cube[s * plane + at] = value;
            valid[s * plane + at] = 1;
        }
    }
    coverage(0, 0) = coverage(rows / 2, 0) = 1.0f;
    const Matrix<double>& weights = weight_cells;

    // The cells as the accumulator's lists give them, in its order; cells of fraction 0 are
    // listed too, which the sweep must pass over.
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> mask_offsets;
    std::vector<float> fractions;
    std::vector<double> weighted;
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            offsets.push_back(static_cast<std::int64_t>(i * c.pitch + j));
            mask_offsets.push_back(static_cast<std::int64_t>(i * c.pitch + j));
            fractions.push_back(coverage(i, j));
            weighted.push_back(weights(i, j) * coverage(i, j));
        }
    }
    StepCells cells;
    cells.offsets = offsets.data();
    cells.mask_offsets = c.mask ? mask_offsets.data() : nullptr;
    cells.coverage = fractions.data();
    cells.weighted = c.weighted ? weighted.data() : nullptr;
    cells.count = offsets.size();
    StepPlanes<T> planes;
    planes.values = cube.data();
    planes.step = static_cast<std::ptrdiff_t>(plane);
    planes.mask = c.mask ? valid.data() : nullptr;
    planes.mask_step = static_cast<std::ptrdiff_t>(plane);
    planes.has_nodata = c.nodata;
    planes.nodata = nodata;
    std::vector<StepTotals> totals(steps);
    sweep_steps(planes, steps, cells, totals.data());

    Matrix<float> coverage_copy(rows, cols);
    Matrix<double> weights_copy(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            coverage_copy(i, j) = coverage(i, j);
            weights_copy(i, j) = weights(i, j);
        }
    }
    const CoverageRuns runs = CoverageRuns::from_raster(Raster<float>(grid, std::move(coverage_copy)));
    const Raster<double> weight_raster(grid, std::move(weights_copy));

    for (std::size_t s = 0; s < steps; ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        Matrix<T> cells_of_step(rows, cols);
        Matrix<std::int8_t> validity(rows, cols);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                cells_of_step(i, j) = cube[s * plane + i * c.pitch + j];
                validity(i, j) = valid[s * plane + i * c.pitch + j];
            }
        }
        auto mask = std::make_unique<Raster<std::int8_t>>(grid, std::move(validity));
        Raster<T> values(grid, std::move(cells_of_step));
        if (c.nodata) values.set_nodata(nodata);
        if (c.mask) values.set_mask(std::move(mask));
        StatsAccumulator<T> acc;
        if (c.weighted) {
            acc.process(runs, values, weight_raster);
        } else {
            acc.process(runs, values);
        }
        EXPECT_TRUE(same_bits(step_result(StepStat::count, totals[s]), acc.count()));
        EXPECT_TRUE(same_bits(step_result(StepStat::sum, totals[s]), acc.sum()));
        EXPECT_TRUE(same_bits(step_result(StepStat::mean, totals[s]), acc.mean()));
        if (c.weighted) {
            EXPECT_TRUE(same_bits(step_result(StepStat::weighted_sum, totals[s]), acc.weighted_sum()));
            EXPECT_TRUE(same_bits(step_result(StepStat::weighted_mean, totals[s]), acc.weighted_mean()));
        }
    }
}

const Case cases[] = {
    {"plain", false, false, false, cols},
    {"nodata", true, false, false, cols},
    {"mask and nodata", true, true, false, cols + 3},
    {"weights", false, false, true, cols},
    {"weights, nodata and mask in pitched planes", true, true, true, cols + 5},
};

template <typename T>
class StepSweep : public ::testing::Test {};
using Types = ::testing::Types<float, double, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(StepSweep, Types);

TYPED_TEST(StepSweep, EveryStepEqualsTheAccumulatorFedItAlone) {
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 4; ++seed) check_case<TypeParam>(c, seed);
    }
}

TEST(StepSweepEmpty, NoCellsGiveTheEmptyAccumulatorsResults) {
    const float cube[steps] = {};
    StepPlanes<float> planes;
    planes.values = cube;
    planes.step = 1;
    std::vector<StepTotals> totals(steps);
    sweep_steps(planes, steps, StepCells{}, totals.data());
    const StatsAccumulator<float> empty;
    for (const StepTotals& t : totals) {
        EXPECT_TRUE(same_bits(step_result(StepStat::count, t), empty.count()));
        EXPECT_TRUE(same_bits(step_result(StepStat::sum, t), empty.sum()));
        EXPECT_TRUE(std::isnan(step_result(StepStat::mean, t)) && std::isnan(empty.mean()));
    }
}

}  // namespace
}  // namespace zonix
