#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zonix/stats/flat_map.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"
#include "zonix/raster/row_reader.h"
#include "zonix/raster/value_types.h"
#include "zonix/stats/weighted_quantiles.h"

namespace zonix {

// What an accumulator keeps beyond its fixed-size totals; each part costs memory or time per
// cell, so it is kept only when some statistic of the run needs it.
struct StatsOptions {
    bool calc_variance = false;            // the two running-variance states
    bool store_histogram = false;          // the table of distinct values
    bool store_values = false;             // the list of cell values
    bool store_weights = false;            // the list of cell weights
    bool store_coverage_fraction = false;  // the list of coverage fractions
    bool store_xy = false;                 // cell centres, and where the extremes were found
};

// One entry of the table of distinct values.
struct ValueFreq {
    double cov = 0.0;   // sum of the coverage fractions of the cells holding the value
    double wcov = 0.0;  // sum of weight * coverage of those cells
};

// Everything any statistic may ask about the cells of one feature over one values raster (and
// an optional weights raster). Each cell counts in proportion to its coverage fraction c; the
// weighted totals use w * c. Movable, never copied. One instance is used by one thread at a
// time, queries included (the quantile cache changes inside a const query).
template <typename T>
class StatsAccumulator {
public:
    explicit StatsAccumulator(StatsOptions options = StatsOptions{});

    StatsAccumulator(StatsAccumulator&&) = default;
    StatsAccumulator& operator=(StatsAccumulator&&) = default;
    StatsAccumulator(const StatsAccumulator&) = delete;
    StatsAccumulator& operator=(const StatsAccumulator&) = delete;

    // Adds every cell of the coverage raster's grid with a fraction > 0 and a valid value, in
    // row-major order. Rasters on another grid are read as a view on the coverage grid would
    // present them (RasterView); an error building the view is raised before any cell is added.
    // Repeated calls add to the same totals.
    void process(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values);

    // The same with weights of any value type. A cell whose weight is not valid is still
    // added, with weight NaN, so the weighted totals of the feature become NaN.
    template <typename U>
    void process(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values,
                 const AbstractRaster<U>& weights) {
        process_weighted(coverage, values, WeightsRaster(std::in_place_type<RasterRef<U>>, &weights));
    }

    // The same over coverage runs, bit for bit as over coverage.to_raster(): the cells of whole
    // runs are added as cells of coverage 1, without reading a fraction.
    void process(const CoverageRuns& coverage, const AbstractRaster<T>& values);

    template <typename U>
    void process(const CoverageRuns& coverage, const AbstractRaster<T>& values, const AbstractRaster<U>& weights) {
        process_weighted(coverage, values, WeightsRaster(std::in_place_type<RasterRef<U>>, &weights));
    }

    // Scalar results come from the double totals in single precision; where a quotient is
    // taken, both operands are rounded to float first. Empty accumulators give 0 for the sums
    // and NaN for the quotients.
    float count() const;
    float sum() const;
    float mean() const;
    float weighted_sum() const;
    float weighted_mean() const;

    // Population values (no n - 1 correction); NaN unless variance was calculated.
    float variance() const;
    float stdev() const;
    float weighted_variance() const;
    float weighted_stdev() const;
    float coefficient_of_variation() const;

    // No value while nothing has been accumulated. Among equal extremes the first cell fed
    // keeps its position; positions need store_xy and are (0, 0) without it.
    std::optional<T> min() const;
    std::optional<T> max() const;
    std::optional<std::pair<double, double>> min_xy() const;
    std::optional<std::pair<double, double>> max_xy() const;

    // Need store_histogram; no value (or 0, or empty) without any distinct value.
    // mode: largest coverage, ties to the largest value; minority: smallest, ties to the
    // smallest value.
    std::optional<T> mode() const;
    std::optional<T> minority() const;
    std::size_t variety() const;

    // The distinct values in the table's own order; frac and weighted_frac of them, in the
    // same order, make the matching per-value lists.
    std::vector<T> distinct_values() const;
    std::optional<float> frac(T v) const;
    std::optional<float> weighted_frac(T v) const;

    // The weighted q-quantile of the distinct values, each weighted by its coverage, as T
    // (integers truncated toward zero). No value when nothing has been accumulated, whatever
    // q is; otherwise throws std::runtime_error "Quantile must be between 0 and 1." for q
    // outside [0, 1] or NaN. Sorts once per state of the table. 64-bit integers keep their
    // exact values: beyond 2^53, where a double no longer holds them, the quantile is found and
    // interpolated on the integers themselves.
    std::optional<T> quantile(double q) const;
    std::optional<T> median() const { return quantile(0.5); }

    // Per-cell lists in accumulation order, each filled only under its option. Centres (and the
    // positions of the extremes) are those Grid::center_x and center_y give, from the grid's
    // origin and the cell's absolute index, so every block layout gives a cell the same centre.
    const std::vector<float>& coverage_fractions() const { return coverage_fractions_; }
    const std::vector<T>& values() const { return values_; }
    const std::vector<double>& weights() const { return weights_; }
    const std::vector<double>& center_x() const { return center_x_; }
    const std::vector<double>& center_y() const { return center_y_; }

    const StatsOptions& options() const { return options_; }

private:
    // The weights raster of any value type, so that the weighted feed is one member that the
    // explicit instantiations of this class cover.
    template <typename U>
    using RasterRef = const AbstractRaster<U>*;
    using WeightsRaster = variant_over_t<RasterRef>;

    // Either kind of coverage as runs over its grid; the values of the runs that are not whole
    // start at `values`.
    struct RunList {
        const Grid<bounded_extent>& grid;
        const CoverageRun* runs;
        std::size_t count;
        const float* values;
    };

    void process_weighted(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values,
                          const WeightsRaster& weights);
    void process_weighted(const CoverageRuns& coverage, const AbstractRaster<T>& values,
                          const WeightsRaster& weights);

    // Calls f with every cell of a coverage raster as one run of values per row, read at the
    // raster's row pitch.
    template <typename F>
    void with_dense_runs(const AbstractRaster<float>& coverage, F&& f);

    // Reads the values (and weights, when not null) on the coverage grid and adds the cells of
    // the runs. Both readers are made before the first cell, so a view that cannot be built
    // leaves the totals untouched.
    void feed(const RunList& coverage, const AbstractRaster<T>& values, const WeightsRaster* weights);

    // The cell loop, one per kind of input; Nodata and Mask say which tests the values' spans
    // need (RowReader::tests_nodata, has_mask).
    template <bool Weighted, bool Histogram, bool Nodata, bool Mask>
    void scan(const RunList& coverage, RowReader<T>& values, DoubleRows* weights);

    // The per-cell lists, in a second pass over the same cells after their totals, by the same
    // tests, so that the cell loop keeps none of them.
    void keep_lists(const RunList& coverage, RowReader<T>& values, DoubleRows* weights);

    // Running weighted mean and sum of squared deviations.
    struct Variance {
        double W = 0.0;
        double mean = 0.0;
        double M2 = 0.0;

        void add(double a, double x) {
            W = W + a;
            const double d = x - mean;
            mean = mean + (a / W) * d;
            M2 = M2 + (a * d) * (x - mean);
        }
    };

    // +0 and -0 share one key, stored as +0; NaN values never get here.
    using FreqTable = FlatMap<T, ValueFreq>;

    // The fixed-size totals; the cell loop carries them in scalars over each run.
    struct Running {
        T min_value = std::numeric_limits<T>::max();     // smallest value seen
        T max_value = std::numeric_limits<T>::lowest();  // largest value seen
        std::pair<double, double> min_xy{0.0, 0.0};  // centre of the cell of min_value
        std::pair<double, double> max_xy{0.0, 0.0};  // centre of the cell of max_value
        double sum_wc = 0.0;
        double sum_c = 0.0;
        double sum_vc = 0.0;
        double sum_vwc = 0.0;
        Variance var;   // v weighted by c
        Variance wvar;  // v weighted by w * c
    };

    // The quantiles of the table and, for 64-bit integers, its keys in ascending order, which is
    // the order of the pairs: the keys tell apart values that convert to one double.
    struct QuantileCache {
        WeightedQuantiles quantiles;
        std::vector<T> keys;
    };

    Running run_;
    mutable std::unique_ptr<QuantileCache> quantile_cache_;
    FreqTable freq_;
    std::vector<float> coverage_fractions_;
    std::vector<T> values_;
    std::vector<double> weights_;
    std::vector<double> center_x_;
    std::vector<double> center_y_;
    StatsOptions options_;
};

// One accumulator per value type, in the same alternative order as the rasters read from
// sources, so an accumulator's index is the index of the raster it was made for.
using StatsVariant = variant_over_t<StatsAccumulator>;

// The members are defined in stats_accumulator_impl.h and instantiated once per value type, each
// in a file of its own (stats_accumulator_<type>.cpp), so that the value types compile in
// parallel and no other file compiles them again.
static_assert(ValueTypes::size == 7, "one instantiation per value type");
extern template class StatsAccumulator<type_at_t<0>>;
extern template class StatsAccumulator<type_at_t<1>>;
extern template class StatsAccumulator<type_at_t<2>>;
extern template class StatsAccumulator<type_at_t<3>>;
extern template class StatsAccumulator<type_at_t<4>>;
extern template class StatsAccumulator<type_at_t<5>>;
extern template class StatsAccumulator<type_at_t<6>>;

}  // namespace zonix
