#include "zonix/stats/weighted_quantiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"
#include "zonix/stats/stats_accumulator.h"

namespace zonix {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Pairs = std::vector<std::pair<double, double>>;  // (value, weight)

// Straightforward reading of the definition, sharing nothing with the class: the position of
// an element is (n - 1) times the weight of all smaller elements plus its rank times its own
// weight, found by counting instead of sorting; the quantile interpolates linearly between the
// positions that bracket t = (n - 1) * total * q. Distinct values only.
double direct_quantile(const Pairs& pairs, double q) {
    const std::size_t n = pairs.size();
    double total = 0;
    for (const auto& p : pairs) total += p.second;
    std::vector<std::pair<double, double>> knots;  // (position, value), in no particular order
    for (const auto& p : pairs) {
        double below = 0;
        std::size_t rank = 0;
        for (const auto& o : pairs) {
            if (o.first < p.first) {
                below += o.second;
                ++rank;
            }
        }
        knots.push_back({static_cast<double>(n - 1) * below + static_cast<double>(rank) * p.second, p.first});
    }
    const double t = static_cast<double>(n - 1) * total * q;
    // Lower knot: largest position <= t; upper knot: smallest position > t.
    std::optional<std::pair<double, double>> lo, hi;
    for (const auto& k : knots) {
        if (k.first <= t && (!lo || k.first > lo->first)) lo = k;
        if (k.first > t && (!hi || k.first < hi->first)) hi = k;
    }
    if (!hi) {
        double largest = -inf;
        for (const auto& p : pairs) largest = std::max(largest, p.first);
        return largest;
    }
    return lo->second + (hi->second - lo->second) * (t - lo->first) / (hi->first - lo->first);
}

// Closest-ranks interpolation of sorted values at (n - 1) * q.
double closest_ranks(std::vector<double> xs, double q) {
    std::sort(xs.begin(), xs.end());
    const double h = static_cast<double>(xs.size() - 1) * q;
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    if (lo + 1 >= xs.size()) return xs.back();
    return xs[lo] + (h - static_cast<double>(lo)) * (xs[lo + 1] - xs[lo]);
}

double quantile_of(const Pairs& pairs, double q) {
    WeightedQuantiles wq;
    for (const auto& p : pairs) wq.add(p.first, p.second);
    return wq.quantile(q);
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(WeightedQuantiles, KnownValues) {
    struct Case {
        const char* name;
        Pairs pairs;
        double q;
        double expected;
    };
    const Pairs equal = {{3, 1}, {1, 1}, {4, 1}, {2, 1}};  // unsorted on purpose
    const Case cases[] = {
        {"equal q=0", equal, 0, 1},
        {"equal q=0.25", equal, 0.25, 1.75},
        {"equal q=0.5", equal, 0.5, 2.5},
        {"equal q=1", equal, 1, 4},
        {"weight stretches the share", {{1, 3}, {2, 1}}, 0.5, 1.5},
        {"single value q=0", {{7, 0.2}}, 0, 7},
        {"single value q=0.3", {{7, 0.2}}, 0.3, 7},
        {"single value q=1", {{7, 0.2}}, 1, 7},
        {"zero weight", {{1, 1}, {5, 0}, {9, 1}}, 1, 9},
        {"infinite value, lowest quantile", {{1, 1}, {inf, 1}}, 0, 1},
        {"infinite value, highest quantile", {{1, 1}, {inf, 1}}, 1, inf},
        {"negative infinite value, lowest quantile", {{-inf, 1}, {1, 1}}, 0, -inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quantile_of(c.pairs, c.q), c.expected);
    }
}

// Generated inputs against the direct reading of the definition, and, with equal weights,
// against closest-ranks interpolation. Both compute in another order, hence the tolerance.
TEST(WeightedQuantiles, AgreesWithDirectComputation) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> value(-100, 100);
    std::uniform_real_distribution<double> weight(0.01, 3);
    const double qs[] = {0, 0.01, 0.1, 0.25, 0.333, 0.5, 0.75, 0.9, 0.999, 1};
    for (int round = 0; round < 50; ++round) {
        const std::size_t n = 1 + round % 17;
        Pairs pairs;
        std::vector<double> xs;
        for (std::size_t i = 0; i < n; ++i) {
            pairs.push_back({value(rng), weight(rng)});
            xs.push_back(pairs.back().first);
        }
        Pairs equal;
        for (double x : xs) equal.push_back({x, 0.5});

        WeightedQuantiles wq;  // one object queried repeatedly: sorting once must not matter
        for (const auto& p : pairs) wq.add(p.first, p.second);
        for (double q : qs) {
            SCOPED_TRACE("round " + std::to_string(round) + " q " + std::to_string(q));
            const double expected = direct_quantile(pairs, q);
            EXPECT_NEAR(wq.quantile(q), expected, 1e-9 * (1 + std::abs(expected)));
            const double ranks = closest_ranks(xs, q);
            EXPECT_NEAR(quantile_of(equal, q), ranks, 1e-9 * (1 + std::abs(ranks)));
        }
    }
}

TEST(WeightedQuantiles, AddingAfterAQueryResorts) {
    WeightedQuantiles wq;
    wq.add(10, 1);
    wq.add(20, 1);
    EXPECT_EQ(wq.quantile(1), 20);
    wq.add(0, 1);
    wq.add(30, 1);
    EXPECT_EQ(wq.quantile(0), 0);
    EXPECT_EQ(wq.quantile(1), 30);
    EXPECT_EQ(wq.quantile(0.5), 15);
}

TEST(WeightedQuantiles, RejectedInput) {
    const std::string negative = "Weighted quantile calculation does not support negative weights.";
    const std::string non_finite = "Weighted quantile does not support non-finite weights.";
    const std::string bad_q = "Quantile must be between 0 and 1.";
    struct Case {
        const char* name;
        std::function<void()> f;
        std::string message;
    };
    const Case cases[] = {
        {"negative weight", [] { WeightedQuantiles().add(1, -0.5); }, negative},
        {"negative infinite weight", [] { WeightedQuantiles().add(1, -inf); }, negative},
        {"infinite weight", [] { WeightedQuantiles().add(1, inf); }, non_finite},
        {"NaN weight", [] { WeightedQuantiles().add(1, nan); }, non_finite},
        {"NaN value", [] { WeightedQuantiles().add(nan, 1); }, "Weighted quantile does not support NaN values."},
        {"q below 0", [] { quantile_of({{1, 1}}, -0.01); }, bad_q},
        {"q above 1", [] { quantile_of({{1, 1}}, 1.5); }, bad_q},
        {"q NaN", [] { quantile_of({{1, 1}}, nan); }, bad_q},
        {"q infinite", [] { quantile_of({{1, 1}}, inf); }, bad_q},
        {"q checked before emptiness", [] { WeightedQuantiles().quantile(2); }, bad_q},
        {"no pairs", [] { WeightedQuantiles().quantile(0.5); }, "Weighted quantile of no values."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.f), c.message);
    }
}

// ---- quantiles of an accumulator ----

Grid<bounded_extent> row_grid(std::size_t cols) { return Grid<bounded_extent>(Box{0, 0, double(cols), 1}, 1, 1); }

template <typename T>
Raster<T> row_raster(const std::vector<T>& cells) {
    Matrix<T> m(1, cells.size());
    for (std::size_t j = 0; j < cells.size(); ++j) m(0, j) = cells[j];
    return Raster<T>(row_grid(cells.size()), std::move(m));
}

template <typename T>
StatsAccumulator<T> histogram_of(const std::vector<T>& values, const std::vector<float>& coverage) {
    StatsOptions options;
    options.store_histogram = true;
    StatsAccumulator<T> acc(options);
    acc.process(row_raster(coverage), row_raster(values));
    return acc;
}

TEST(AccumulatorQuantile, ConvertsBackToTheValueType) {
    const std::vector<float> quarter(4, 0.25f);
    const auto d = histogram_of<double>({4, 2, 1, 3}, quarter);
    EXPECT_EQ(d.quantile(0), 1.0);
    EXPECT_EQ(d.quantile(0.25), 1.75);
    EXPECT_EQ(d.median(), 2.5);
    EXPECT_EQ(d.quantile(1), 4.0);

    // Integers truncate toward zero.
    EXPECT_EQ(histogram_of<std::int32_t>({4, 2, 1, 3}, quarter).median(), 2);
    EXPECT_EQ(histogram_of<std::int32_t>({-1, -2}, {1, 1}).median(), -1);
    EXPECT_EQ(histogram_of<std::int8_t>({-128, 127}, {1, 1}).median(), 0);
    EXPECT_EQ(histogram_of<std::int16_t>({-3, -2}, {1, 1}).quantile(0.9), -2);

    // Float rounds to the nearest float: 0.1 and 0.2 as floats, median halfway in double.
    const auto f = histogram_of<float>({0.1f, 0.2f}, {1, 1});
    EXPECT_EQ(f.median(), static_cast<float>((double(0.1f) + double(0.2f)) / 2));

    // Extreme int64 keys round up to 2^63 in double; the result saturates instead of wrapping.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t small = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(histogram_of<std::int64_t>({big}, {1}).median(), big);
    EXPECT_EQ(histogram_of<std::int64_t>({small}, {1}).median(), small);
    EXPECT_EQ(histogram_of<std::int64_t>({small, big}, {1, 1}).quantile(1), big);
}

// 64-bit keys that convert to one double stay apart and in order, whatever order they are fed in,
// and quantiles between them are integers between them, truncated toward zero.
TEST(AccumulatorQuantile, WideIntegersAreNotRoundedToDoubles) {
    using U = std::uint64_t;
    using I = std::int64_t;
    const U p63 = U{1} << 63, top = std::numeric_limits<U>::max();
    const I low = std::numeric_limits<I>::min(), p53 = I{1} << 53;
    const std::vector<float> ones(3, 1.0f);
    const auto u = histogram_of<U>({p63 + 3, p63 + 1, p63 + 2}, ones);
    EXPECT_EQ(u.quantile(0), p63 + 1);
    EXPECT_EQ(u.median(), p63 + 2);
    EXPECT_EQ(u.quantile(1), p63 + 3);
    EXPECT_EQ(u.quantile(0.75), p63 + 2);  // halfway from p63 + 2 to p63 + 3
    EXPECT_EQ(histogram_of<U>({top - 2, top}, {1, 1}).median(), top - 1);
    EXPECT_EQ(histogram_of<U>({top}, {1}).median(), top);
    // Below 2^53 the interpolation is in double, as for every other type.
    EXPECT_EQ(histogram_of<U>({1, 4}, {1, 1}).median(), 2u);

    EXPECT_EQ(histogram_of<I>({p53 + 1, p53 + 2}, {1, 1}).quantile(0), p53 + 1);
    EXPECT_EQ(histogram_of<I>({p53 - 1, p53 + 1}, {1, 1}).quantile(1), p53 + 1);
    EXPECT_EQ(histogram_of<I>({low, low + 1}, {1, 1}).median(), low + 1);  // -2^63 + 0.5 truncated up
    EXPECT_EQ(histogram_of<I>({low + 1, low + 4}, {1, 1}).median(), low + 3);
    EXPECT_EQ(histogram_of<I>({p53 + 1, p53 + 4}, {1, 1}).median(), p53 + 2);
    EXPECT_EQ(histogram_of<I>({low, std::numeric_limits<I>::max()}, {1, 1}).median(), 0);
}

TEST(AccumulatorQuantile, WeighsValuesByCoverage) {
    // Value 1 over three whole cells, value 2 over one.
    EXPECT_EQ(histogram_of<double>({1, 1, 2, 1}, {1, 1, 1, 1}).median(), 1.5);
    // Cells that are skipped carry no weight: the 100 is nodata-free but uncovered.
    EXPECT_EQ(histogram_of<double>({1, 100, 2}, {1, 0, 1}).quantile(1), 2.0);
}

TEST(AccumulatorQuantile, AgreesWithDirectComputation) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> value(-20, 20);
    std::uniform_real_distribution<float> cover(0.0f, 1.0f);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::int32_t> values;
        std::vector<float> coverage;
        std::map<std::int32_t, double> cov;
        for (int j = 0; j < 40; ++j) {
            values.push_back(value(rng));
            coverage.push_back(cover(rng));
            if (coverage.back() > 0) cov[values.back()] += coverage.back();
        }
        // As a double accumulator the quantile is not truncated.
        std::vector<double> dvalues(values.begin(), values.end());
        const auto acc = histogram_of<double>(dvalues, coverage);
        Pairs pairs;
        for (const auto& e : cov) pairs.push_back({double(e.first), e.second});
        for (double q : {0.0, 0.1, 0.5, 0.77, 1.0}) {
            SCOPED_TRACE("round " + std::to_string(round) + " q " + std::to_string(q));
            const double expected = direct_quantile(pairs, q);
            ASSERT_TRUE(acc.quantile(q).has_value());
            EXPECT_NEAR(*acc.quantile(q), expected, 1e-9 * (1 + std::abs(expected)));
        }
    }
}

TEST(AccumulatorQuantile, EmptyAndInvalidQuantiles) {
    StatsOptions options;
    options.store_histogram = true;
    const StatsAccumulator<double> empty(options);
    for (double q : {0.5, 2.0, nan}) EXPECT_FALSE(empty.quantile(q).has_value()) << q;
    // Everything skipped is empty too.
    EXPECT_FALSE(histogram_of<std::int32_t>({5}, {0}).median().has_value());
    // Without the table there is nothing to take a quantile of.
    StatsAccumulator<double> no_table;
    no_table.process(row_raster<float>({1}), row_raster<double>({5}));
    EXPECT_FALSE(no_table.median().has_value());

    const auto acc = histogram_of<double>({1, 2}, {1, 1});
    for (double q : {1.5, -0.5, nan}) {
        EXPECT_EQ(error_of([&] { acc.quantile(q); }), "Quantile must be between 0 and 1.") << q;
    }
}

TEST(AccumulatorQuantile, FeedingAfterAQueryRebuildsTheCache) {
    StatsOptions options;
    options.store_histogram = true;
    StatsAccumulator<double> acc(options);
    acc.process(row_raster<float>({1, 1}), row_raster<double>({1, 2}));
    EXPECT_EQ(acc.quantile(1), 2.0);
    EXPECT_EQ(acc.median(), 1.5);
    acc.process(row_raster<float>({1, 1}), row_raster<double>({3, 4}));
    EXPECT_EQ(acc.quantile(1), 4.0);
    EXPECT_EQ(acc.median(), 2.5);
    // A move keeps the cache consistent with the table.
    StatsAccumulator<double> moved(std::move(acc));
    EXPECT_EQ(moved.median(), 2.5);
    moved.process(row_raster<float>({1}), row_raster<double>({5}));
    EXPECT_EQ(moved.median(), 3.0);
}

}  // namespace
}  // namespace zonix
