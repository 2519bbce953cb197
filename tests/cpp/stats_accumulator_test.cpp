/*
 * Feeds small rasters of coverage, values and weights to the statistics accumulator and compares
 * its queries with answers obtained some other way. Random rasters go from check_every_weight_type
 * through check_against_direct, which builds them and works out the weight expected in a cell, to
 * compare_with_direct, which recomputes the totals cell by cell. The remaining tests use
 * hand-picked cells with results that can be worked out on paper, pairs of accumulators that must
 * agree, or polygon areas from GEOS. Tests share no state: rasters and accumulators are built
 * where they are used, and an accumulator that is fed twice must add the second feeding to the
 * first.
 */
#include "zonix/stats/stats_accumulator.h"

#include <geos_c.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/geometry/grid.h"
#include "zonix/geos/contexts.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"
#include "stats_accumulator_support.h"

namespace zonix {
namespace {

using namespace stats_test;

// The alternative index of an accumulator must equal the index of the raster it was made for.
static_assert(std::is_same_v<std::variant_alternative_t<0, StatsVariant>, StatsAccumulator<float>>);
static_assert(std::is_same_v<std::variant_alternative_t<1, StatsVariant>, StatsAccumulator<double>>);
static_assert(std::is_same_v<std::variant_alternative_t<2, StatsVariant>, StatsAccumulator<std::int8_t>>);
static_assert(std::is_same_v<std::variant_alternative_t<3, StatsVariant>, StatsAccumulator<std::int16_t>>);
static_assert(std::is_same_v<std::variant_alternative_t<4, StatsVariant>, StatsAccumulator<std::int32_t>>);
static_assert(std::is_same_v<std::variant_alternative_t<5, StatsVariant>, StatsAccumulator<std::int64_t>>);
static_assert(std::is_same_v<std::variant_alternative_t<6, StatsVariant>, StatsAccumulator<std::uint64_t>>);
// Pins the number of alternatives, since the index checks above would still pass if another type
// were appended at the end.
static_assert(std::variant_size_v<StatsVariant> == 7);
static_assert(!std::is_copy_constructible_v<StatsAccumulator<float>>);
// MovesIntoTheVariant depends on this: with copying ruled out, moving is how a filled accumulator
// gets into a StatsVariant.
static_assert(std::is_move_constructible_v<StatsAccumulator<float>>);

// Holds no state of its own; it exists so that a TYPED_TEST body is instantiated for the types of
// the list, with the current one available as TypeParam.
template <typename T>
class TypedAccumulator : public ::testing::Test {};
using TestedTypes = rebind_t<::testing::Types>;
TYPED_TEST_SUITE(TypedAccumulator, TestedTypes);

// ---- empty accumulators ----

TYPED_TEST(TypedAccumulator, EmptyAnswers) {
    using T = TypeParam;
    const G g = grid_of(1, 3);
    // Never fed, and fed only with cells that are all skipped, must answer alike.
    StatsAccumulator<T> fresh(all_options());
    StatsAccumulator<T> skipped(all_options());
    // The three cells are dropped for three different reasons: the first has coverage 0, the
    // second is fully covered but holds the nodata value 5, and the third has coverage -1.
    auto values = raster<T>(g, {T(1), T(5), T(2)});
    values.set_nodata(T(5));
    skipped.process(raster<float>(g, {0.0f, 1.0f, -1.0f}), values, raster<T>(g, {T(1), T(1), T(1)}));

    for (const StatsAccumulator<T>* acc : {&fresh, &skipped}) {
        EXPECT_EQ(acc->count(), 0.0f);
        EXPECT_EQ(acc->sum(), 0.0f);
        EXPECT_EQ(acc->weighted_sum(), 0.0f);
        // With nothing accumulated there is no total to divide by, so these queries answer NaN
        // while the plain sums above answer 0. isnan is needed because NaN compares unequal even
        // to itself.
        for (float f : {acc->mean(), acc->weighted_mean(), acc->variance(), acc->stdev(), acc->weighted_variance(),
                        acc->weighted_stdev(), acc->coefficient_of_variation()}) {
            EXPECT_TRUE(std::isnan(f));
        }
        // An optional converts to true even when it holds 0, so these checks demand that there is
        // no answer at all, not an answer of zero.
        EXPECT_FALSE(acc->min());
        EXPECT_FALSE(acc->max());
        EXPECT_FALSE(acc->min_xy());
        EXPECT_FALSE(acc->max_xy());
        EXPECT_FALSE(acc->mode());
        EXPECT_FALSE(acc->minority());
        EXPECT_FALSE(acc->quantile(0.5));
        EXPECT_FALSE(acc->frac(T(1)));
        EXPECT_FALSE(acc->weighted_frac(T(1)));
        EXPECT_EQ(acc->variety(), 0u);
        EXPECT_TRUE(acc->distinct_values().empty());
        EXPECT_TRUE(acc->coverage_fractions().empty());
        EXPECT_TRUE(acc->values().empty());
        EXPECT_TRUE(acc->weights().empty());
        EXPECT_TRUE(acc->center_x().empty());
        EXPECT_TRUE(acc->center_y().empty());
    }
}

// ---- against a direct computation, for every value and weight type ----

enum class WeightMode { none, complete, with_missing };

// Declared ahead of its definition because check_against_direct calls it from further up.
template <typename T>
void compare_with_direct(const StatsAccumulator<T>& acc, const G& g, const std::vector<float>& cov,
                         const std::vector<T>& val, const std::vector<std::int8_t>& vmask, T vnodata,
                         const std::vector<double>& weight, bool unweighted);

// Accumulates random rasters and checks every query against totals computed here cell by
// cell, with the validity rule written out instead of asked of the rasters.
template <typename T, typename U>
void check_against_direct(unsigned seed, WeightMode mode) {
    // Adds seed and mode to the message of a failure anywhere below, including inside
    // compare_with_direct; the same checks run for many combinations and could not be told apart
    // otherwise.
    SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + std::to_string(int(mode)));
    // These flags select the if constexpr branches that add fractions and NaN, which integer types
    // cannot hold.
    constexpr bool float_values = std::is_floating_point_v<T>;
    constexpr bool float_weights = std::is_floating_point_v<U>;
    // Six rows and seven columns of 2 x 2 cells from (100, 200), so the extent ends at (114, 212).
    // compare_with_direct writes 100, 212 and the cell size into its centre formula, so a change
    // here has to be made there too.
    const G g = grid_of(6, 7, 2, 100, 200);
    const std::size_t n = g.rows() * g.cols();

    // The fixed seed makes a run repeatable with a given standard library. The distributions may
    // turn the same engine output into other numbers elsewhere, so no check relies on particular
    // cells.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> small(-4, 4);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<float> fraction(0.0f, 1.0f);

    std::vector<float> cov(n);
    std::vector<T> val(n);
    std::vector<U> wt(n);
    std::vector<std::int8_t> vmask(n, 1), wmask(n, 1);
    for (std::size_t k = 0; k < n; ++k) {
        const int p = pick(rng);
        // Draws 0, 1 and 2 of ten give zero, negative and NaN coverage, which must all be skipped.
        // The rest give a fraction raised to at least 0.001, so that a random draw of exactly 0
        // does not add another skipped cell.
        cov[k] = p == 0 ? 0.0f : p == 1 ? -0.5f : p == 2 ? fnan : std::max(fraction(rng), 0.001f);
        // In an unsigned 64-bit T the negative draws wrap to the top of the range: -4 and -1
        // become two distinct integers that both round to 2^64 as doubles. That is the case the
        // table in compare_with_direct must keep apart.
        val[k] = T(small(rng));
        if constexpr (float_values) {
            // A quarter is exact in binary, so 3 becomes exactly 3.25 and no longer equals the
            // nodata value 3.
            if (pick(rng) < 5) val[k] += T(0.25);
            if (pick(rng) == 0) val[k] = T(nan);
        }
        vmask[k] = pick(rng) == 0 ? 0 : 1;
        // Shifting the draw by 4 gives weights from 0 to 8: zero weights do occur, and an unsigned
        // U does not wrap.
        wt[k] = U(small(rng) + 4);
        if constexpr (float_weights) {
            if (pick(rng) < 5) wt[k] += U(0.5);
            // NaN weights are confined to with_missing, so that in the complete mode the weighted
            // results stay comparable as numbers.
            if (mode == WeightMode::with_missing && pick(rng) == 0) wt[k] = U(nan);
        }
        if (mode == WeightMode::with_missing) wmask[k] = pick(rng) == 0 ? 0 : 1;
    }
    // Both nodata values lie inside the range of the draws, 3 within -4 to 4 and 2 within 0 to 8,
    // so that cells hit them by chance.
    const T vnodata = T(3);
    const U wnodata = U(2);

    auto coverage = raster(g, cov);
    auto values = raster(g, val);
    values.set_nodata(vnodata);
    values.set_mask(mask_of(g, vmask));
    auto weights = raster(g, wt);
    // In the complete mode neither nodata nor a mask is set, so a weight of 2 is an ordinary
    // weight there and must be used as such.
    if (mode == WeightMode::with_missing) {
        weights.set_nodata(wnodata);
        weights.set_mask(mask_of(g, wmask));
    }

    StatsAccumulator<T> acc(all_options());
    if (mode == WeightMode::none) {
        acc.process(coverage, values);
    } else {
        acc.process(coverage, values, weights);
    }
    // The weight each cell must get: 1 without weights, NaN where it is missing.
    std::vector<double> weight(n, 1.0);
    if (mode != WeightMode::none) {
        for (std::size_t k = 0; k < n; ++k) {
            // The three ways a weight can be missing: masked out, equal to nodata, or NaN. The
            // conversion to double lets the same NaN test compile for integer weights, where it is
            // simply false.
            const bool missing = mode == WeightMode::with_missing &&
                                 (wmask[k] == 0 || wt[k] == wnodata || std::isnan(double(wt[k])));
            weight[k] = missing ? nan : double(wt[k]);
        }
    }
    compare_with_direct(acc, g, cov, val, vmask, vnodata, weight, mode == WeightMode::none);
}

// The queries of `acc`, fed with the cells on g, against totals computed here cell by cell.
template <typename T>
void compare_with_direct(const StatsAccumulator<T>& acc, const G& g, const std::vector<float>& cov,
                         const std::vector<T>& val, const std::vector<std::int8_t>& vmask, T vnodata,
                         const std::vector<double>& weight, bool unweighted) {
    const std::size_t n = cov.size();
    // The direct computation.
    double sum_c = 0, sum_vc = 0, sum_wc = 0, sum_vwc = 0;
    // The expected lists grow in the order in which cells are visited, and are later compared with
    // the accumulator's lists element by element, so order matters as much as content.
    std::vector<float> e_cov;
    std::vector<T> e_val;
    std::vector<double> e_wt, e_x, e_y;
    std::optional<T> e_min, e_max;
    XY min_at, max_at;
    // Keyed by the value itself: 64-bit integers that convert to one double are distinct values.
    std::map<T, std::pair<double, double>> table;  // value -> (cov, wcov)
    // Runs row by row from the top left. With the strict comparisons further down, this order
    // decides which of several equal extremes supplies the position.
    for (std::size_t k = 0; k < n; ++k) {
        const float c = cov[k];
        const T v = val[k];
        // Written as !(c > 0) because that also holds for NaN; c <= 0 would be false for NaN and
        // let the cell in. A missing weight is no reason to skip: the cell still counts in the
        // unweighted results.
        if (!(c > 0) || vmask[k] == 0 || v == vnodata || std::isnan(double(v))) continue;
        const double w = weight[k];
        const std::size_t i = k / g.cols(), j = k % g.cols();
        // Rows count downwards from the top edge at 212. Cell 0 has its centre at (101, 211); cell
        // 8 is row 1, column 1, with its centre at (103, 209).
        const XY at{100 + 2 * (double(j) + 0.5), 212 - 2 * (double(i) + 0.5)};
        sum_c += c;
        sum_vc += double(v) * c;
        sum_wc += w * c;
        // Totals are kept in double and rounded to float only when compared. Those comparisons are
        // exact, so regrouping the factors could change a last bit and with it the outcome.
        sum_vwc += double(v) * (w * c);
        e_cov.push_back(c);
        e_val.push_back(v);
        e_wt.push_back(w);
        e_x.push_back(at.first);
        e_y.push_back(at.second);
        // A strict comparison keeps the first cell among equal minima; the maximum below follows
        // the same rule.
        if (!e_min || v < *e_min) {
            e_min = v;
            min_at = at;
        }
        if (!e_max || v > *e_max) {
            e_max = v;
            max_at = at;
        }
        // operator[] creates a missing entry with both totals at 0, so the first occurrence of a
        // value needs no special case.
        auto& entry = table[v];
        entry.first += c;
        entry.second += w * c;
    }
    // Besides catching a fixture that tests nothing, this guarantees that the table has an entry,
    // which the dereferences of most and least below need.
    ASSERT_FALSE(e_val.empty()) << "fixture accumulates nothing";

    EXPECT_EQ(acc.count(), float(sum_c));
    EXPECT_EQ(acc.sum(), float(sum_vc));
    // The expected mean divides two totals already rounded to float. Rounding the quotient of the
    // doubles instead may differ in the last bit, and this comparison is exact.
    EXPECT_EQ(acc.mean(), float(sum_vc) / float(sum_c));
    // A single missing weight turns the weighted totals into NaN, which EXPECT_EQ would reject
    // even when both sides are NaN; same accepts that pair.
    EXPECT_TRUE(same(acc.weighted_sum(), float(sum_vwc)));
    EXPECT_TRUE(same(acc.weighted_mean(), float(sum_vwc) / float(sum_wc)));
    if (unweighted) {
        EXPECT_EQ(acc.weighted_sum(), acc.sum());
        EXPECT_EQ(acc.weighted_mean(), acc.mean());
    }

    // Variance by two passes, so only rounding differs.
    auto two_pass = [&](bool weighted) {
        double total = 0, first = 0;
        for (std::size_t k = 0; k < e_val.size(); ++k) {
            // The share of a cell is its coverage, multiplied by its weight in the weighted run.
            // One NaN weight makes the total and so the whole result NaN.
            const double a = weighted ? e_wt[k] * e_cov[k] : e_cov[k];
            total += a;
            first += a * double(e_val[k]);
        }
        const double mean = first / total;
        double second = 0;
        for (std::size_t k = 0; k < e_val.size(); ++k) {
            const double a = weighted ? e_wt[k] * e_cov[k] : e_cov[k];
            second += a * (double(e_val[k]) - mean) * (double(e_val[k]) - mean);
        }
        // Divides by the total share itself, with no correction for sample size. Values 1 and 3
        // with share 1 apiece have mean 2 and variance (1 + 1) / 2 = 1.
        return std::make_pair(second / total, mean);
    };
    const auto [variance, mean] = two_pass(false);
    // The tolerance is near 1e-5 for small variances and grows in proportion for large ones, since
    // a float result carries a roughly constant relative error.
    EXPECT_NEAR(acc.variance(), variance, 1e-5 * (1 + variance));
    EXPECT_NEAR(acc.stdev(), std::sqrt(variance), 1e-5 * (1 + variance));
    // Looser than the checks above because the division by the mean magnifies rounding when
    // positive and negative values nearly cancel.
    EXPECT_NEAR(acc.coefficient_of_variation(), std::sqrt(variance) / mean,
                1e-4 * (1 + std::abs(std::sqrt(variance) / mean)));
    const double wvariance = two_pass(true).first;
    // EXPECT_NEAR fails on NaN, so the case of missing weights has to be checked separately.
    if (std::isnan(wvariance)) {
        EXPECT_TRUE(std::isnan(acc.weighted_variance()));
        EXPECT_TRUE(std::isnan(acc.weighted_stdev()));
    } else {
        EXPECT_NEAR(acc.weighted_variance(), wvariance, 1e-5 * (1 + wvariance));
        EXPECT_NEAR(acc.weighted_stdev(), std::sqrt(wvariance), 1e-5 * (1 + wvariance));
    }

    EXPECT_EQ(acc.min(), e_min);
    EXPECT_EQ(acc.max(), e_max);
    EXPECT_EQ(acc.min_xy(), min_at);
    EXPECT_EQ(acc.max_xy(), max_at);

    EXPECT_TRUE(same(acc.coverage_fractions(), e_cov));
    EXPECT_TRUE(same(acc.values(), e_val));
    EXPECT_TRUE(same(acc.weights(), e_wt));
    EXPECT_EQ(acc.center_x(), e_x);
    EXPECT_EQ(acc.center_y(), e_y);

    // The table, and mode and minority by their rules over the sorted values.
    std::vector<T> keys;
    // The map is walked in ascending order of value, so >= hands a tie for the mode to the larger
    // value and < leaves a tie for the minority with the smaller. If 1, 2 and 3 all have coverage
    // 1, the mode is 3 and the minority 1.
    std::optional<std::pair<T, double>> most, least;  // (value, cov)
    for (const auto& [value, entry] : table) {
        keys.push_back(value);
        if (!most || entry.first >= most->second) most = {value, entry.first};
        if (!least || entry.first < least->second) least = {value, entry.first};
    }
    // Only the content is compared: the accumulator's values are sorted first, while keys is
    // already ascending because it was filled from the map.
    EXPECT_EQ(sorted(acc.distinct_values()), keys);
    EXPECT_EQ(acc.variety(), table.size());
    EXPECT_EQ(acc.mode(), most->first);
    EXPECT_EQ(acc.minority(), least->first);
    for (T v : acc.distinct_values()) {
        const auto& entry = table.at(v);
        EXPECT_EQ(acc.frac(v), float(entry.first) / float(sum_c));
        // Stops before the dereference on the next line if the value has no entry.
        ASSERT_TRUE(acc.weighted_frac(v));
        EXPECT_TRUE(same(*acc.weighted_frac(v), float(entry.second) / float(sum_wc)));
    }
    // The draws cannot produce 99, so this asks for a value that was not seen, and the answer must
    // be empty instead of 0.
    EXPECT_FALSE(acc.frac(T(99)));
}

// Runs 21 comparisons for one value type and mode, three seeds times seven weight types, since
// value and weight types can be combined freely.
template <typename T>
void check_every_weight_type(WeightMode mode) {
    for (unsigned seed : {1u, 2u, 3u}) {
        check_against_direct<T, float>(seed, mode);
        check_against_direct<T, double>(seed, mode);
        check_against_direct<T, std::int8_t>(seed, mode);
        check_against_direct<T, std::int16_t>(seed, mode);
        check_against_direct<T, std::int32_t>(seed, mode);
        check_against_direct<T, std::int64_t>(seed, mode);
        check_against_direct<T, std::uint64_t>(seed, mode);
    }
}

TYPED_TEST(TypedAccumulator, AgreesWithDirectComputation) {
    // Without weights the weight type does not reach the accumulator, so one type is enough here.
    for (unsigned seed : {1u, 2u, 3u}) check_against_direct<TypeParam, double>(seed, WeightMode::none);
    check_every_weight_type<TypeParam>(WeightMode::complete);
    check_every_weight_type<TypeParam>(WeightMode::with_missing);
}

// ---- skipped cells ----

TEST(StatsAccumulator, SkippedCellsChangeNothing) {
    // Cell 0 is the one under test; cell 1 (value 4, coverage 0.5) is always accumulated.
    struct Case {
        // One reason to skip cell 0. The numbers are held as double and converted to the value
        // type of the run, which is why cases with a NaN value must be marked floating_only: NaN
        // has no integer equivalent.
        const char* name;
        float coverage;
        double value;
        std::optional<double> nodata;
        std::int8_t mask;  // -1: no mask
        bool floating_only;
    };
    const Case cases[] = {
        {"zero coverage", 0.0f, 7, std::nullopt, -1, false},
        {"negative zero coverage", -0.0f, 7, std::nullopt, -1, false},
        {"negative coverage", -0.25f, 7, std::nullopt, -1, false},
        {"NaN coverage", fnan, 7, std::nullopt, -1, false},
        {"value is nodata", 1.0f, -9, -9.0, -1, false},
        {"masked", 1.0f, 7, std::nullopt, 0, false},
        {"masked, nodata elsewhere", 1.0f, 7, -9.0, 0, false},
        {"NaN value without nodata", 1.0f, nan, std::nullopt, -1, true},
        {"NaN value, other nodata", 1.0f, nan, -9.0, -1, true},
    };
    const G g = grid_of(1, 2);
    // The argument carries nothing but its type, from which the lambda takes T. If cell 0 slipped
    // through, its 7 would raise the maximum or its -9 lower the minimum, and the sums would
    // change as well.
    auto run = [&](auto sample, const Case& c) {
        using T = decltype(sample);
        auto values = raster<T>(g, {T(c.value), T(4)});
        if (c.nodata) values.set_nodata(T(*c.nodata));
        if (c.mask >= 0) values.set_mask(mask_of(g, {c.mask, 1}));
        const auto coverage = raster<float>(g, {c.coverage, 0.5f});
        const auto weights = raster<double>(g, {3, 2});

        // With nothing optional kept, and with everything.
        StatsAccumulator<T> lean;
        // Fed twice, first without weights and then with weight 2 on cell 1. Count is 0.5 + 0.5 =
        // 1 and the sum 2 + 2 = 4, while the weighted sum is 4 * 0.5 * 1 + 4 * 0.5 * 2 = 6.
        lean.process(coverage, values);
        lean.process(coverage, values, weights);
        EXPECT_EQ(lean.count(), 1.0f);
        EXPECT_EQ(lean.sum(), 4.0f);
        EXPECT_EQ(lean.weighted_sum(), 6.0f);
        EXPECT_EQ(lean.min(), T(4));
        EXPECT_EQ(lean.max(), T(4));

        StatsAccumulator<T> acc(all_options());
        // A single weighted feeding: the sum is 4 * 0.5 = 2 and the weighted sum 2 * 2 = 4. The
        // lists must hold one entry apiece, so a skipped cell may not leave a placeholder behind.
        acc.process(coverage, values, weights);
        EXPECT_EQ(acc.count(), 0.5f);
        EXPECT_EQ(acc.sum(), 2.0f);
        EXPECT_EQ(acc.weighted_sum(), 4.0f);
        EXPECT_EQ(acc.variance(), 0.0f);
        EXPECT_EQ(acc.min(), T(4));
        EXPECT_EQ(acc.max(), T(4));
        // The centre of cell 1; a position taken from the skipped cell would be (0.5, 0.5).
        EXPECT_EQ(acc.min_xy(), XY(1.5, 0.5));
        EXPECT_EQ(acc.variety(), 1u);
        EXPECT_EQ(acc.values(), std::vector<T>{T(4)});
        EXPECT_EQ(acc.coverage_fractions(), std::vector<float>{0.5f});
        EXPECT_EQ(acc.weights(), std::vector<double>{2});
        EXPECT_EQ(acc.center_x(), std::vector<double>{1.5});
        EXPECT_EQ(acc.center_y(), std::vector<double>{0.5});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(double{}, c);
        run(float{}, c);
        // Integer runs leave out the NaN cases, because converting NaN to an integer is undefined
        // behaviour.
        if (!c.floating_only) {
            run(std::int32_t{}, c);
            run(std::int8_t{}, c);
        }
    }
}

// ---- weights ----

TEST(StatsAccumulator, MissingWeightsMakeOnlyTheWeightedResultsNaN) {
    // Cell 0: value 2, coverage 1, weight 3. Cell 1: value 4, coverage 0.5, weight missing.
    const G g = grid_of(1, 2);
    const auto coverage = raster<float>(g, {1.0f, 0.5f});
    const auto values = raster<double>(g, {2, 4});

    // Reference for the results that weights must not influence; they are compared with it exactly
    // further down.
    StatsAccumulator<double> unweighted(all_options());
    unweighted.process(coverage, values);

    // The cases need weights of two types, so there is one pointer for each and exactly one of
    // them is set. The loop picks the matching call to process.
    struct Case {
        const char* name;
        std::unique_ptr<AbstractRaster<std::int32_t>> int_weights;
        std::unique_ptr<AbstractRaster<float>> float_weights;
    };
    // Filled with push_back because the unique_ptr members make a Case move-only, and a braced
    // initializer list would have to copy it.
    std::vector<Case> cases;
    {
        auto w = std::make_unique<Raster<std::int32_t>>(raster<std::int32_t>(g, {3, -1}));
        w->set_nodata(-1);
        cases.push_back({"nodata", std::move(w), nullptr});
    }
    {
        // The masked weight is a plausible 5, so a reader that ignored the mask would produce
        // ordinary numbers instead of NaN.
        auto w = std::make_unique<Raster<std::int32_t>>(raster<std::int32_t>(g, {3, 5}));
        w->set_mask(mask_of(g, {1, 0}));
        cases.push_back({"masked", std::move(w), nullptr});
    }
    cases.push_back({"NaN", nullptr, std::make_unique<Raster<float>>(raster<float>(g, {3.0f, fnan}))});
    // A weights raster covering only cell 0, without a nodata value: the cell outside it must
    // be missing, not the lowest int32 taken as a weight.
    cases.push_back({"outside the weights raster",
                     std::make_unique<Raster<std::int32_t>>(raster<std::int32_t>(grid_of(1, 1), {3})), nullptr});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatsAccumulator<double> acc(all_options());
        if (c.int_weights) {
            acc.process(coverage, values, *c.int_weights);
        } else {
            acc.process(coverage, values, *c.float_weights);
        }
        // Both cells still count: 1 + 0.5 = 1.5, and the sum is 2 * 1 + 4 * 0.5 = 4. A missing
        // weight removes nothing from the unweighted side.
        EXPECT_EQ(acc.count(), 1.5f);
        EXPECT_EQ(acc.sum(), 4.0f);
        EXPECT_EQ(acc.mean(), 4.0f / 1.5f);
        EXPECT_EQ(acc.variance(), unweighted.variance());
        EXPECT_EQ(acc.frac(4), unweighted.frac(4));
        // NaN although cell 0 has a valid weight: a missing weight may not be treated as zero or
        // left out, as either would give a finite result.
        EXPECT_TRUE(std::isnan(acc.weighted_sum()));
        EXPECT_TRUE(std::isnan(acc.weighted_mean()));
        EXPECT_TRUE(std::isnan(acc.weighted_variance()));
        EXPECT_TRUE(std::isnan(*acc.weighted_frac(4)));
        ASSERT_EQ(acc.weights().size(), 2u);
        EXPECT_EQ(acc.weights()[0], 3.0);
        EXPECT_TRUE(std::isnan(acc.weights()[1]));
    }
}

TEST(StatsAccumulator, UnitAndZeroWeights) {
    const G g = grid_of(2, 2);
    // The last cell has no coverage, so 1, 2 and 6 are accumulated: count 1.75 and sum 1 + 1 + 1.5
    // = 3.5. It also explains why three weights are expected below and not four.
    const auto coverage = raster<float>(g, {1.0f, 0.5f, 0.25f, 0.0f});
    const auto values = raster<std::int16_t>(g, {1, 2, 6, 9});

    StatsAccumulator<std::int16_t> none(all_options());
    none.process(coverage, values);
    EXPECT_EQ(none.weighted_sum(), none.sum());
    EXPECT_EQ(none.weighted_mean(), none.mean());
    EXPECT_EQ(none.weighted_variance(), none.variance());
    EXPECT_EQ(none.weighted_frac(6), none.frac(6));
    EXPECT_EQ(none.weights(), std::vector<double>(3, 1.0));

    // Weights of one everywhere give the unweighted answers.
    StatsAccumulator<std::int16_t> ones(all_options());
    ones.process(coverage, values, raster<std::int64_t>(g, {1, 1, 1, 1}));
    expect_same(ones, none);

    StatsAccumulator<std::int16_t> zeros(all_options());
    // Zero weights are valid, unlike missing ones, so the weighted sum is a true 0. The mean,
    // variance and fractions then divide by a total weight of 0 and become NaN.
    zeros.process(coverage, values, raster<double>(g, {0, 0, 0, 0}));
    EXPECT_EQ(zeros.count(), 1.75f);
    EXPECT_EQ(zeros.sum(), 3.5f);
    EXPECT_EQ(zeros.weighted_sum(), 0.0f);
    EXPECT_TRUE(std::isnan(zeros.weighted_mean()));
    EXPECT_TRUE(std::isnan(zeros.weighted_variance()));
    EXPECT_TRUE(std::isnan(*zeros.weighted_frac(1)));
}

// ---- table of distinct values ----

TEST(StatsAccumulator, ModeMinorityAndFractions) {
    // values and coverage run in parallel, one entry per cell; probe is the value whose fraction
    // is compared with probe_frac.
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<float> coverage;
        double mode, minority;
        std::size_t variety;
        double probe;
        float probe_frac;
    };
    // In the second case 3, 1 and 2 all reach coverage 1, the 2 from two halves, so the mode is 3,
    // the minority 1 and the fraction of 2 a third. In the fourth, 7 gathers 0.5 + 0.75 = 1.25 of
    // 2.5 and beats 5, though neither of its cells alone covers as much as the cell holding 5.
    const Case cases[] = {
        {"two halves", {1, 2}, {0.5f, 0.5f}, 2, 1, 2, 1, 0.5f},
        {"ties go to the larger and the smaller", {3, 1, 2, 2}, {1, 1, 0.5f, 0.5f}, 3, 1, 3, 2, 1.0f / 3.0f},
        {"negative ties", {-1, -3}, {1, 1}, -1, -3, 2, -3, 0.5f},
        {"coverage decides", {5, 7, 7, 9}, {1, 0.5f, 0.75f, 0.25f}, 7, 9, 3, 7, 1.25f / 2.5f},
        {"+0 and -0 are one value", {0.0, -0.0, 1}, {1, 1, 1}, 0, 1, 2, -0.0, 2.0f / 3.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const G g = grid_of(1, c.values.size());
        StatsOptions options;
        options.store_histogram = true;
        StatsAccumulator<double> acc(options);
        acc.process(raster(g, c.coverage), raster(g, c.values));
        EXPECT_EQ(acc.mode(), c.mode);
        EXPECT_EQ(acc.minority(), c.minority);
        EXPECT_EQ(acc.variety(), c.variety);
        EXPECT_EQ(acc.frac(c.probe), c.probe_frac);
        EXPECT_FALSE(acc.frac(42));
        float total = 0;
        for (double v : acc.distinct_values()) total += *acc.frac(v);
        // Fractions such as 1/3 are rounded, so their sum may miss 1 by a few units in the last
        // place.
        EXPECT_NEAR(total, 1.0f, 1e-6f);
    }

    // The zero key is reported as +0 whichever sign came first, also for float.
    StatsOptions options;
    options.store_histogram = true;
    StatsAccumulator<float> acc(options);
    acc.process(raster<float>(grid_of(1, 2), {1, 1}), raster<float>(grid_of(1, 2), {-0.0f, 0.0f}));
    ASSERT_EQ(acc.distinct_values().size(), 1u);
    EXPECT_FALSE(std::signbit(acc.distinct_values()[0]));
    // Looking up -0 must find the entry stored under +0, with the coverage of both cells.
    EXPECT_EQ(acc.frac(-0.0f), 1.0f);
}

// ---- extremes ----

template <typename T>
void check_extremes(const std::vector<T>& values, const std::vector<float>& coverage, T min, std::size_t min_cell,
                    T max, std::size_t max_cell) {
    // 2 x 2 cells of 0.5 with the top-left corner at (10, 21).
    const G g = grid_of(2, 2, 0.5, 10, 20);
    // Turns a cell number into its centre, counting rows from the top: cell 0 lies at (10.25,
    // 20.75) and cell 3 at (10.75, 20.25).
    auto centre = [](std::size_t k) { return XY(10 + 0.5 * (double(k % 2) + 0.5), 21 - 0.5 * (double(k / 2) + 0.5)); };
    StatsOptions options;
    options.store_xy = true;
    StatsAccumulator<T> acc(options);
    acc.process(raster(g, coverage), raster(g, values));
    EXPECT_EQ(acc.min(), min);
    EXPECT_EQ(acc.max(), max);
    EXPECT_EQ(acc.min_xy(), centre(min_cell));
    EXPECT_EQ(acc.max_xy(), centre(max_cell));
}

TEST(StatsAccumulator, ExtremesAndTheirPositions) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    {
        SCOPED_TRACE("distinct extremes");
        check_extremes<double>({5, 1, 9, 3}, {1, 1, 1, 1}, 1, 1, 9, 2);
    }
    {
        SCOPED_TRACE("equal extremes: the first cell keeps the position");
        // Cells 1 and 2 share the minimum and cells 0 and 3 the maximum, so the expected positions
        // are cells 1 and 0.
        check_extremes<double>({3, 1, 1, 3}, {1, 1, 1, 1}, 1, 1, 3, 0);
    }
    {
        SCOPED_TRACE("uncovered cells do not count");
        // The uncovered -5 and 8 would be the extremes if they counted. What remains is 2 in cells
        // 1 and 2, so minimum and maximum both sit at cell 1.
        check_extremes<std::int32_t>({-5, 2, 2, 8}, {0, 0.5f, 1, 0}, 2, 1, 2, 1);
    }
    {
        SCOPED_TRACE("only the initial maximum of int8");
        // 127 is the largest int8. A search that starts its minimum there and accepts only smaller
        // values would not record a position; the right one is cell 1, the first with coverage.
        check_extremes<std::int8_t>({127, 127, 127, 127}, {0, 1, 1, 1}, 127, 1, 127, 1);
    }
    {
        SCOPED_TRACE("only the initial minimum of int64");
        constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::lowest();
        // The mirror image for the maximum: no cell exceeds the lowest int64, yet cell 0 must be
        // reported as its position.
        check_extremes<std::int64_t>({lowest, lowest, lowest, lowest}, {1, 1, 1, 1}, lowest, 0, lowest, 0);
    }
    {
        SCOPED_TRACE("only +infinity");
        // Infinity lies beyond the largest finite float, so a minimum started at that finite limit
        // would stay there and report a value that is in no cell.
        check_extremes<float>({inf, inf, inf, inf}, {0, 0, 1, 1}, inf, 2, inf, 2);
    }
    {
        SCOPED_TRACE("only -infinity");
        check_extremes<float>({-inf, -inf, -inf, -inf}, {1, 1, 1, 1}, -inf, 0, -inf, 0);
    }

    // Without store_xy the positions are not tracked.
    StatsAccumulator<double> acc;
    // The grid starts at (5, 5), so its centres are (5.5, 5.5) and (6.5, 5.5), and the (0, 0)
    // expected below cannot be mistaken for one of them. The position is present but left at zero,
    // unlike in an empty accumulator, where it is absent.
    acc.process(raster<float>(grid_of(1, 2, 1, 5, 5), {1, 1}), raster<double>(grid_of(1, 2, 1, 5, 5), {2, 1}));
    EXPECT_EQ(acc.min(), 1.0);
    EXPECT_EQ(acc.min_xy(), XY(0, 0));
    EXPECT_TRUE(acc.center_x().empty());
}

// ---- feeding ----

TEST(StatsAccumulator, SingleCellAndRepeatedFeeding) {
    const G g = grid_of(1, 1);
    const auto coverage = raster<float>(g, {0.25f});
    const auto values = raster<double>(g, {8});
    StatsAccumulator<double> acc(all_options());
    // The sum is 8 * 0.25 = 2, and dividing by the count of 0.25 gives back 8. One value has no
    // spread, hence exact zeros for the variance and the coefficient of variation.
    acc.process(coverage, values);
    EXPECT_EQ(acc.count(), 0.25f);
    EXPECT_EQ(acc.sum(), 2.0f);
    EXPECT_EQ(acc.mean(), 8.0f);
    EXPECT_EQ(acc.variance(), 0.0f);
    EXPECT_EQ(acc.coefficient_of_variation(), 0.0f);
    EXPECT_EQ(acc.min(), 8.0);
    EXPECT_EQ(acc.max(), 8.0);

    // The second feeding doubles count and sum and leaves the mean alone. The value list gets a
    // second entry, since it records accumulated cells and not distinct values.
    acc.process(coverage, values);
    EXPECT_EQ(acc.count(), 0.5f);
    EXPECT_EQ(acc.sum(), 4.0f);
    EXPECT_EQ(acc.mean(), 8.0f);
    EXPECT_EQ(acc.frac(8), 1.0f);
    EXPECT_EQ(acc.values().size(), 2u);
}

TEST(StatsAccumulator, OtherGridsAreReadThroughAView) {
    // Values of 1 x 1 cells on (0, 0, 2, 2); coverage of 0.5 x 0.5 cells on part of it.
    const auto values = raster<std::int32_t>(grid_of(2, 2), {1, 2, 3, 4});
    struct Case {
        const char* name;
        G coverage_grid;
    };
    // The third grid has 3 x 3 cells, of which the left column and the bottom row lie outside the
    // values; the remaining four must be the ones accumulated.
    const Case cases[] = {
        {"same extent, finer", grid_of(4, 4, 0.5)},
        {"shifted sub-grid", G(Box{0.5, 0, 2, 1.5}, 0.5, 0.5)},
        {"reaching outside the values", G(Box{-0.5, -0.5, 1, 1}, 0.5, 0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const G& g = c.coverage_grid;
        std::vector<float> cov;
        double sum_c = 0, sum_vc = 0;
        std::vector<std::int32_t> expected_values;
        std::vector<double> expected_x, expected_y;
        for (std::size_t i = 0; i < g.rows(); ++i) {
            for (std::size_t j = 0; j < g.cols(); ++j) {
                // Cycles through multiples of 1/8 from 0.125 to 1, which float and double
                // represent exactly, so the totals are free of rounding. None is zero, so a cell
                // can drop out only by lying outside the values.
                const float c = 0.125f * float(1 + (i * g.cols() + j) % 8);
                cov.push_back(c);
                // The coarse cell holding this fine cell's centre, if any.
                const double x = g.center_x(j), y = g.center_y(i);
                if (x < 0 || x > 2 || y < 0 || y > 2) continue;
                // Conversion to size_t truncates to the coarse row and column, with y flipped
                // because row 0 is at the top. The centre (0.75, 1.25) gives row 0, column 0 and
                // the value 1; (0.25, 0.25) gives row 1, column 0 and the value 3.
                const std::int32_t v = values.at(std::size_t(2 - y), std::size_t(x));
                sum_c += c;
                sum_vc += double(v) * c;
                expected_values.push_back(v);
                expected_x.push_back(x);
                expected_y.push_back(y);
            }
        }
        StatsAccumulator<std::int32_t> acc(all_options());
        acc.process(raster(g, cov), values);
        EXPECT_EQ(acc.count(), float(sum_c));
        EXPECT_EQ(acc.sum(), float(sum_vc));
        EXPECT_EQ(acc.values(), expected_values);
        // The coordinates reported are the centres of the fine coverage cells, not of the coarse
        // cells the values come from.
        EXPECT_EQ(acc.center_x(), expected_x);
        EXPECT_EQ(acc.center_y(), expected_y);
    }
}

TEST(StatsAccumulator, MaskedRasterGivesTheSameStatisticsEitherWay) {
    // A 2 x 2 source with one masked cell and one nodata cell, read through a view at twice
    // the resolution, against the same cells spelled out at that resolution and read directly.
    const G coarse = grid_of(2, 2);
    const G fine = grid_of(4, 4, 0.5);
    auto source = raster<std::int16_t>(coarse, {1, 2, 3, -1});
    source.set_nodata(-1);
    source.set_mask(mask_of(coarse, {1, 0, 1, 1}));

    std::vector<std::int16_t> cells;
    std::vector<std::int8_t> mask;
    std::vector<float> cov;
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            // Integer division maps a fine index to the coarse cell around it: fine rows 0 and 1
            // read coarse row 0, fine rows 2 and 3 coarse row 1.
            cells.push_back(source.at(i / 2, j / 2));
            mask.push_back(source.mask()->at(i / 2, j / 2));
            // Coverage runs from 0.1 to 0.7 and is nowhere zero, so mask and nodata alone decide
            // which cells disappear.
            cov.push_back(0.1f * float(1 + i + j));
        }
    }
    auto spelled_out = raster(fine, cells);
    spelled_out.set_nodata(-1);
    spelled_out.set_mask(mask_of(fine, mask));
    const auto coverage = raster(fine, cov);

    StatsAccumulator<std::int16_t> through_view(all_options()), direct(all_options());
    through_view.process(coverage, source);
    direct.process(coverage, spelled_out);
    expect_same(through_view, direct);
    EXPECT_EQ(direct.variety(), 2u);  // the masked 2 and the nodata cells are gone

    // An integer raster without nodata, under a coverage grid wider than it: the cells outside
    // must not count, let alone as the lowest int32.
    const auto narrow = raster<std::int32_t>(coarse, {5, 6, 7, 8});
    StatsAccumulator<std::int32_t> acc(all_options());
    // The coverage grid has a third column to the right of the values. Its two cells are fully
    // covered but have no value, so four of the six cells count.
    acc.process(raster<float>(grid_of(2, 3), {1, 1, 1, 1, 1, 1}), narrow);
    EXPECT_EQ(acc.count(), 4.0f);
    EXPECT_EQ(acc.min(), 5);
}

TEST(StatsAccumulator, ViewErrorsPropagateBeforeAnyCell) {
    const G g = grid_of(2, 2);
    const auto coverage = raster<float>(g, {1, 1, 1, 1});
    const auto values = raster<double>(g, {1, 2, 3, 4});
    // 0.3 does not divide the cell size of 1 of the coverage grid.
    const auto odd = raster<double>(G(Box{0, 0, 2.1, 2.1}, 0.3, 0.3), std::vector<double>(49, 1));
    // Finer than the coverage grid: a view cannot present it.
    const auto finer = raster<float>(G(Box{0, 0, 2, 2}, 0.5, 0.5), std::vector<float>(16, 1));
    const std::string multiple = "Must construct view at resolution that is an integer multiple of original.";

    // Fed once before the failing calls, so that the checks afterwards can tell whether a failed
    // call changed anything.
    StatsAccumulator<double> acc(all_options());
    acc.process(coverage, values);
    // Returns the message of a std::runtime_error, or an empty string if nothing was thrown, so a
    // missing error also fails the comparison. Exceptions of another kind pass through and fail
    // the test.
    auto error_of = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of([&] { acc.process(coverage, odd); }), multiple);
    // Here the values fit and only the weights are at fault. The unchanged count below shows that
    // both must be checked before the first cell is accumulated.
    EXPECT_EQ(error_of([&] { acc.process(coverage, values, finer); }), multiple);
    EXPECT_EQ(acc.count(), 4.0f);
    EXPECT_EQ(acc.values().size(), 4u);

    // An empty coverage grid returns before any view is built.
    const auto nothing = raster<float>(G::make_empty(), {});
    // The same unsuitable grids as above, now without an error: a throw from either call would end
    // the test as a failure.
    acc.process(nothing, values, finer);
    acc.process(nothing, odd);
    EXPECT_EQ(acc.count(), 4.0f);
}

TEST(StatsAccumulator, MovesIntoTheVariant) {
    StatsOptions options;
    options.store_histogram = true;
    StatsAccumulator<std::int32_t> acc(options);
    const G g = grid_of(1, 3);
    acc.process(raster<float>(g, {1, 1, 0.5f}), raster<std::int32_t>(g, {4, 4, 9}));
    EXPECT_EQ(acc.median(), 6);  // 6.5 truncated; fills the cache before the move

    StatsVariant variant(std::move(acc));
    // std::int32_t is alternative 4 in the asserts at the top. Stopping here on a mismatch keeps
    // the std::get below from throwing.
    ASSERT_EQ(variant.index(), 4u);
    auto& moved = std::get<StatsAccumulator<std::int32_t>>(variant);
    EXPECT_EQ(moved.count(), 2.5f);
    EXPECT_EQ(moved.mode(), 4);
    EXPECT_EQ(moved.options().store_histogram, true);
    // Asked again after the move, the median must still be right, whether it comes from the cached
    // state or is worked out anew from the moved table.
    EXPECT_EQ(moved.median(), 6);
    EXPECT_THROW((void)std::get<StatsAccumulator<float>>(variant), std::bad_variant_access);
}

// ---- fed with real coverage rasters ----

// Sums and means over polygons against cell value x GEOS area of the cell's intersection with
// the polygon. Coverage fractions are floats, hence the relative tolerance.
TEST(StatsAccumulator, CoverageRastersAgreeWithGeosOverlay) {
    struct Case {
        const char* name;
        const char* wkt;
        G grid;        // the grid the coverage is computed on
        G value_grid;  // the grid of the values and weights
    };
    const Case cases[] = {
        {"triangle", "POLYGON ((0.5 0.5, 9.2 1.7, 3.3 8.9, 0.5 0.5))", grid_of(10, 10), grid_of(10, 10)},
        {"polygon with a hole, offset fine grid",
         "POLYGON ((-2.3 -1.1, 2.6 -1.9, 3.1 3.4, -1.7 2.8, -2.3 -1.1), (-1 0, 1.2 0.3, 0.4 1.9, -1 0))",
         grid_of(12, 14, 0.5, -3.5, -2.5), grid_of(12, 14, 0.5, -3.5, -2.5)},
        {"two parts reaching outside the grid",
         "MULTIPOLYGON (((1 1, 4.5 1.5, 2 3.7, 1 1)), ((6.2 6.1, 12 7, 7.5 11, 6.2 6.1)))", grid_of(10, 10),
         grid_of(10, 10)},
        {"values on a coarser grid", "POLYGON ((0.7 1.3, 8.1 0.4, 9.4 7.7, 2.2 9.1, 0.7 1.3))", grid_of(10, 10),
         grid_of(5, 5, 2)},
    };
    // Passed to the GEOS calls as their handle. It is declared before the reader and must outlive
    // it and the geometries created with it.
    const GeosContext ctx;
    GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.wkt);
        // The caller owns the returned geometry; it is destroyed once the cells of this case have
        // been processed.
        GEOSGeometry* polygon = GEOSWKTReader_read_r(ctx, reader, c.wkt);
        ASSERT_NE(polygon, nullptr);

        const G& vg = c.value_grid;
        std::vector<double> cells;
        std::vector<std::int16_t> weight_cells;
        for (std::size_t k = 0; k < vg.rows() * vg.cols(); ++k) {
            // Cells 5, 16, 27 and so on hold the nodata value. The others run from -2.5 to 3.5 in
            // steps of 1, ending in .5 throughout, so none of them equals -1 by accident.
            cells.push_back(k % 11 == 5 ? -1.0 : double(k % 7) - 2.5);
            weight_cells.push_back(std::int16_t(1 + k % 3));
        }
        auto values = raster(vg, cells);
        values.set_nodata(-1);
        const auto weights = raster(vg, weight_cells);

        const Raster<float> coverage = coverage_raster(c.grid, ctx, polygon);
        StatsAccumulator<double> acc;
        acc.process(coverage, values, weights);

        // Every cell of the coverage grid, its fraction from the overlay and the value of the
        // values cell holding its centre.
        double count = 0, sum = 0, weighted = 0, weight = 0;
        const G& g = c.grid;
        for (std::size_t i = 0; i < g.rows(); ++i) {
            for (std::size_t j = 0; j < g.cols(); ++j) {
                // x0 is the left edge and y1 the top edge, since rows count down from ymax. The
                // rectangle call takes the lower left corner first, hence y1 - g.dy().
                const double x0 = g.xmin() + double(j) * g.dx(), y1 = g.ymax() - double(i) * g.dy();
                GEOSGeometry* cell = GEOSGeom_createRectangle_r(ctx, x0, y1 - g.dy(), x0 + g.dx(), y1);
                // The intersection is a new geometry even when it is empty, in which case its area
                // is 0; both it and the cell are freed before the next cell.
                GEOSGeometry* part = GEOSIntersection_r(ctx, cell, polygon);
                ASSERT_NE(part, nullptr);
                double area = 0;
                ASSERT_EQ(GEOSArea_r(ctx, part, &area), 1);
                GEOSGeom_destroy_r(ctx, part);
                GEOSGeom_destroy_r(ctx, cell);
                const double fraction = area / (g.dx() * g.dy());
                // Finds the value through the centre of the coverage cell, which also works when
                // the grids differ. With the 2 x 2 value cells, row 3, column 4 has its centre at
                // (4.5, 6.5), which falls in row 1, column 2, so k = 1 * 5 + 2 = 7.
                const std::size_t k = vg.row_of(g.center_y(i)) * vg.cols() + vg.col_of(g.center_x(j));
                // Drops cells the polygon misses or merely touches, and nodata cells, so that
                // neither adds to the count or the total weight.
                if (fraction == 0 || cells[k] == -1) continue;
                count += fraction;
                sum += cells[k] * fraction;
                weighted += cells[k] * weight_cells[k] * fraction;
                weight += weight_cells[k] * fraction;
            }
        }
        GEOSGeom_destroy_r(ctx, polygon);
        // Makes sure the polygon covers a fair amount of valid cells, so that the divisions by
        // count below are well founded and the relative tolerance means something.
        ASSERT_GT(count, 1.0);
        EXPECT_NEAR(acc.count(), count, 1e-5 * count);
        // Values of both signs may cancel to a sum near 0, where a purely relative tolerance would
        // shrink to nothing; the added 1 sets a floor of 1e-5.
        EXPECT_NEAR(acc.sum(), sum, 1e-5 * (1 + std::abs(sum)));
        EXPECT_NEAR(acc.mean(), sum / count, 1e-5 * (1 + std::abs(sum / count)));
        EXPECT_NEAR(acc.weighted_sum(), weighted, 1e-5 * (1 + std::abs(weighted)));
        EXPECT_NEAR(acc.weighted_mean(), weighted / weight, 1e-5 * (1 + std::abs(weighted / weight)));
    }
    // One reader serves all cases, so it is released after the loop, while ctx is still alive.
    GEOSWKTReader_destroy_r(ctx, reader);
}

}  // namespace
}  // namespace zonix
