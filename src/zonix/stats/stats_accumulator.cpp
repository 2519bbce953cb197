#include "zonix/stats/stats_accumulator.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

namespace zonix {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Cell readers. The generic ones go through the virtual interface; the direct ones read the
// cells of a raster that exposes them in contiguous row-major memory and apply the same
// validity rule as AbstractRaster::get_valid, so both give bit-identical results and the hot
// loop avoids two or three virtual calls per cell in the common case.

struct GenericCoverage {
    const AbstractRaster<float>& raster;
    float get(std::size_t row, std::size_t col) const { return raster.at(row, col); }
};

struct DirectCoverage {
    const float* data;
    std::size_t cols;
    float get(std::size_t row, std::size_t col) const { return data[row * cols + col]; }
};

template <typename T>
struct GenericCells {
    const AbstractRaster<T>& raster;
    bool get(std::size_t row, std::size_t col, T& out) const { return raster.get_valid(row, col, out); }
};

template <typename T>
struct DirectCells {
    const T* data;
    const std::int8_t* mask;  // null without a mask
    std::size_t cols;
    T nodata;
    bool has_nodata;

    bool get(std::size_t row, std::size_t col, T& out) const {
        const std::size_t k = row * cols + col;
        out = data[k];
        if (has_nodata && out == nodata) return false;
        if (mask && mask[k] == 0) return false;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(out)) return false;
        }
        return true;
    }
};

// Weight readers give w, NaN for a missing weight.
struct NoWeights {
    double get(std::size_t, std::size_t) const { return 1.0; }
};

template <typename Cells, typename U>
struct Weights {
    Cells cells;
    double get(std::size_t row, std::size_t col) const {
        U u;
        return cells.get(row, col, u) ? static_cast<double>(u) : NaN;
    }
};

// Direct reader for a raster with contiguous cells whose mask, if any, has them too.
template <typename T>
std::optional<DirectCells<T>> direct_cells(const AbstractRaster<T>& r) {
    const T* cells = r.contiguous_cells();
    if (!cells) return std::nullopt;
    const std::int8_t* mask = nullptr;
    if (r.mask()) {
        mask = r.mask()->contiguous_cells();
        if (!mask) return std::nullopt;
    }
    return DirectCells<T>{cells, mask, r.cols(), r.nodata(), r.has_nodata()};
}

std::optional<DirectCoverage> direct_coverage(const AbstractRaster<float>& r) {
    const float* cells = r.contiguous_cells();
    if (!cells) return std::nullopt;
    return DirectCoverage{cells, r.cols()};
}

// Truncation toward zero into I; values beyond I's range saturate instead of being undefined.
template <typename I>
I truncate_to(double r) {
    constexpr double limit = -static_cast<double>(std::numeric_limits<I>::min());  // 2^(bits-1)
    if (std::isnan(r)) return std::numeric_limits<I>::min();
    if (r >= limit) return std::numeric_limits<I>::max();
    if (r < -limit) return std::numeric_limits<I>::min();
    return static_cast<I>(r);
}

// The distinct value whose coverage `prefer` puts first, ties going to the value it puts first;
// no value for an empty table.
template <typename T, typename Prefer>
std::optional<T> preferred_value(const FlatMap<T, ValueFreq>& freq, Prefer prefer) {
    auto it = freq.begin();
    if (it == freq.end()) return std::nullopt;
    T best = it->key;
    double best_cov = it->value.cov;
    for (++it; it != freq.end(); ++it) {
        if (prefer(it->value.cov, best_cov) || (it->value.cov == best_cov && prefer(it->key, best))) {
            best = it->key;
            best_cov = it->value.cov;
        }
    }
    return best;
}

}  // namespace

template <typename T>
StatsAccumulator<T>::StatsAccumulator(StatsOptions options) : options_(options) {}

template <typename T>
template <typename CoverageReader, typename ValueReader, typename WeightReader>
void StatsAccumulator<T>::accumulate(const Grid<bounded_extent>& grid, const CoverageReader& coverage,
                                     const ValueReader& values, const WeightReader& weights) {
    const StatsOptions& o = options_;
    const bool lists = o.store_xy || o.store_values || o.store_weights || o.store_coverage_fraction;
    if (o.store_histogram) {
        // The table changes below; the cached quantiles would be stale.
        quantile_cache_.reset();
        if (lists) {
            scan<true, true>(grid, coverage, values, weights);
        } else {
            scan<false, true>(grid, coverage, values, weights);
        }
    } else if (lists) {
        scan<true, false>(grid, coverage, values, weights);
    } else {
        scan<false, false>(grid, coverage, values, weights);
    }
}

// Without lists, the running totals are copied into locals for the loop so that they stay in
// registers; with lists, the appends force them to memory anyway, and the members are updated
// in place.
template <typename T>
template <bool Lists, bool Histogram, typename CoverageReader, typename ValueReader, typename WeightReader>
void StatsAccumulator<T>::scan(const Grid<bounded_extent>& grid, const CoverageReader& coverage,
                               const ValueReader& values, const WeightReader& weights) {
    const bool calc_variance = options_.calc_variance;
    const bool store_xy = options_.store_xy;
    const bool store_coverage = options_.store_coverage_fraction;
    const bool store_values = options_.store_values;
    const bool store_weights = options_.store_weights;
    const double xmin = grid.xmin();
    const double ymax = grid.ymax();
    const double dx = grid.dx();
    const double dy = grid.dy();
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();

    // Neighbouring cells often hold the same value: the entry of the last value is kept and its
    // sums are carried in locals until the value changes. They start from the entry's sums and
    // add cell by cell, so the result is the same as adding into the entry directly. The sums are
    // written back before every lookup, since inserting a new key may move every entry.
    ValueFreq* last = nullptr;
    T last_key{};
    double last_cov = 0.0;
    double last_wcov = 0.0;
    auto flush = [&] {
        if (last) {
            last->cov = last_cov;
            last->wcov = last_wcov;
        }
    };

    auto loop = [&](Running& r) {
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                const float c = coverage.get(i, j);
                if (!(c > 0)) continue;  // zero, negative and NaN fractions
                T v;
                if (!values.get(i, j, v)) continue;
                const double w = weights.get(i, j);

                // Every accumulated cell adds c > 0 to sum_c, so it is 0 only before the first.
                const bool first = r.sum_c == 0;

                double x = 0.0;
                double y = 0.0;
                if (Lists && store_xy) {
                    x = (static_cast<double>(j) + 0.5) * dx + xmin;
                    y = ymax - (static_cast<double>(i) + 0.5) * dy;
                    center_x_.push_back(x);
                    center_y_.push_back(y);
                }

                const double vd = static_cast<double>(v);
                const double wc = w * c;
                r.sum_c += c;
                r.sum_vc += vd * c;
                r.sum_wc += wc;
                r.sum_vwc += vd * wc;

                if (calc_variance) {
                    r.var.add(c, vd);
                    // A NaN weight counts as non-zero: a missing weight makes the weighted
                    // variance NaN.
                    if (wc != 0) r.wvar.add(wc, vd);
                }

                if (v < r.min_value || first) {
                    r.min_value = v;
                    r.min_xy = {x, y};
                }
                if (v > r.max_value || first) {
                    r.max_value = v;
                    r.max_xy = {x, y};
                }

                if constexpr (Histogram) {
                    if (!last || !(v == last_key)) {
                        flush();
                        last = &freq_[v];
                        last_key = v;
                        last_cov = last->cov;
                        last_wcov = last->wcov;
                    }
                    last_cov += c;
                    last_wcov += wc;
                }
                if constexpr (Lists) {
                    if (store_coverage) coverage_fractions_.push_back(c);
                    if (store_values) values_.push_back(v);
                    if (store_weights) weights_.push_back(w);
                }
            }
        }
        flush();
    };

    // If an append or the table fails to grow, what was gathered so far is kept.
    if constexpr (Lists) {
        try {
            loop(run_);
        } catch (...) {
            flush();
            throw;
        }
    } else if constexpr (Histogram) {
        Running r = run_;
        try {
            loop(r);
        } catch (...) {
            flush();
            run_ = r;
            throw;
        }
        run_ = r;
    } else {
        Running r = run_;
        loop(r);  // nothing in here can throw
        run_ = r;
    }
}

template <typename T>
void StatsAccumulator<T>::process(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values) {
    const Grid<bounded_extent>& grid = coverage.grid();
    if (grid.empty()) return;

    std::optional<RasterView<T>> view;
    if (values.grid() != grid) view.emplace(values, grid);
    const AbstractRaster<T>& v = view ? static_cast<const AbstractRaster<T>&>(*view) : values;

    const auto dc = direct_coverage(coverage);
    const auto dv = direct_cells(v);
    if (dc && dv) {
        accumulate(grid, *dc, *dv, NoWeights{});
    } else {
        accumulate(grid, GenericCoverage{coverage}, GenericCells<T>{v}, NoWeights{});
    }
}

template <typename T>
void StatsAccumulator<T>::process_weighted(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values,
                                           const WeightsRaster& weights) {
    std::visit([&](const auto* w) { feed_weighted(coverage, values, *w); }, weights);
}

template <typename T>
template <typename U>
void StatsAccumulator<T>::feed_weighted(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values,
                                        const AbstractRaster<U>& weights) {
    const Grid<bounded_extent>& grid = coverage.grid();
    if (grid.empty()) return;

    // Both views are built before the first cell, so a failure leaves the totals untouched.
    std::optional<RasterView<T>> values_view;
    if (values.grid() != grid) values_view.emplace(values, grid);
    std::optional<RasterView<U>> weights_view;
    if (weights.grid() != grid) weights_view.emplace(weights, grid);
    const AbstractRaster<T>& v = values_view ? static_cast<const AbstractRaster<T>&>(*values_view) : values;
    const AbstractRaster<U>& w = weights_view ? static_cast<const AbstractRaster<U>&>(*weights_view) : weights;

    const auto dc = direct_coverage(coverage);
    const auto dv = direct_cells(v);
    const auto dw = direct_cells(w);
    if (dc && dv && dw) {
        accumulate(grid, *dc, *dv, Weights<DirectCells<U>, U>{*dw});
    } else {
        accumulate(grid, GenericCoverage{coverage}, GenericCells<T>{v}, Weights<GenericCells<U>, U>{GenericCells<U>{w}});
    }
}

template <typename T>
float StatsAccumulator<T>::count() const {
    return static_cast<float>(run_.sum_c);
}

template <typename T>
float StatsAccumulator<T>::sum() const {
    return static_cast<float>(run_.sum_vc);
}

template <typename T>
float StatsAccumulator<T>::mean() const {
    return static_cast<float>(run_.sum_vc) / static_cast<float>(run_.sum_c);
}

template <typename T>
float StatsAccumulator<T>::weighted_sum() const {
    return static_cast<float>(run_.sum_vwc);
}

template <typename T>
float StatsAccumulator<T>::weighted_mean() const {
    return static_cast<float>(run_.sum_vwc) / static_cast<float>(run_.sum_wc);
}

template <typename T>
float StatsAccumulator<T>::variance() const {
    return static_cast<float>(run_.var.M2 / run_.var.W);
}

template <typename T>
float StatsAccumulator<T>::stdev() const {
    return static_cast<float>(std::sqrt(run_.var.M2 / run_.var.W));
}

template <typename T>
float StatsAccumulator<T>::weighted_variance() const {
    return static_cast<float>(run_.wvar.M2 / run_.wvar.W);
}

template <typename T>
float StatsAccumulator<T>::weighted_stdev() const {
    return static_cast<float>(std::sqrt(run_.wvar.M2 / run_.wvar.W));
}

template <typename T>
float StatsAccumulator<T>::coefficient_of_variation() const {
    return static_cast<float>(std::sqrt(run_.var.M2 / run_.var.W) / run_.var.mean);
}

template <typename T>
std::optional<T> StatsAccumulator<T>::min() const {
    if (run_.sum_c == 0) return std::nullopt;
    return run_.min_value;
}

template <typename T>
std::optional<T> StatsAccumulator<T>::max() const {
    if (run_.sum_c == 0) return std::nullopt;
    return run_.max_value;
}

template <typename T>
std::optional<std::pair<double, double>> StatsAccumulator<T>::min_xy() const {
    if (run_.sum_c == 0) return std::nullopt;
    return run_.min_xy;
}

template <typename T>
std::optional<std::pair<double, double>> StatsAccumulator<T>::max_xy() const {
    if (run_.sum_c == 0) return std::nullopt;
    return run_.max_xy;
}

template <typename T>
std::optional<T> StatsAccumulator<T>::mode() const {
    return preferred_value(freq_, std::greater<>());
}

template <typename T>
std::optional<T> StatsAccumulator<T>::minority() const {
    return preferred_value(freq_, std::less<>());
}

template <typename T>
std::size_t StatsAccumulator<T>::variety() const {
    return freq_.size();
}

template <typename T>
std::vector<T> StatsAccumulator<T>::distinct_values() const {
    std::vector<T> keys;
    keys.reserve(freq_.size());
    for (const auto& entry : freq_) keys.push_back(entry.key);
    return keys;
}

template <typename T>
std::optional<float> StatsAccumulator<T>::frac(T v) const {
    const ValueFreq* entry = freq_.find(v);
    if (!entry) return std::nullopt;
    return static_cast<float>(entry->cov) / static_cast<float>(run_.sum_c);
}

template <typename T>
std::optional<float> StatsAccumulator<T>::weighted_frac(T v) const {
    const ValueFreq* entry = freq_.find(v);
    if (!entry) return std::nullopt;
    return static_cast<float>(entry->wcov) / static_cast<float>(run_.sum_wc);
}

template <typename T>
std::optional<T> StatsAccumulator<T>::quantile(double q) const {
    if (run_.sum_c == 0 || freq_.empty()) return std::nullopt;
    if (!quantile_cache_) {
        auto cache = std::make_unique<WeightedQuantiles>();
        for (const auto& entry : freq_) cache->add(static_cast<double>(entry.key), entry.value.cov);
        quantile_cache_ = std::move(cache);
    }
    const double r = quantile_cache_->quantile(q);
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(r);
    } else if constexpr (std::is_same_v<T, double>) {
        return r;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return truncate_to<std::int64_t>(r);
    } else {
        return static_cast<T>(truncate_to<std::int32_t>(r));
    }
}

// An explicit instantiation cannot be produced by a template, so these name the value types
// by their place in the list; the assertion stops the build when the list's length changes.
static_assert(ValueTypes::size == 6, "one explicit instantiation per value type");
template class StatsAccumulator<type_at_t<0>>;
template class StatsAccumulator<type_at_t<1>>;
template class StatsAccumulator<type_at_t<2>>;
template class StatsAccumulator<type_at_t<3>>;
template class StatsAccumulator<type_at_t<4>>;
template class StatsAccumulator<type_at_t<5>>;

}  // namespace zonix
