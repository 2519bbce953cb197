#pragma once

// The members of StatsAccumulator, for the files that instantiate it (one per value type) and
// for nothing else: every other file uses the instantiations the header declares.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "zonix/raster/row_reader.h"
#include "zonix/stats/stats_accumulator.h"

namespace zonix {
namespace stats_detail {

// Truncation toward zero into I; values beyond I's range saturate instead of being undefined.
template <typename I>
inline I truncate_to(double r) {
    constexpr double low = static_cast<double>(std::numeric_limits<I>::min());  // -2^(bits-1), or 0
    constexpr double high =
        std::is_signed_v<I> ? -low : 2.0 * static_cast<double>(std::numeric_limits<I>::max() / 2 + 1);  // or 2^bits
    if (std::isnan(r)) return std::numeric_limits<I>::min();
    if (r >= high) return std::numeric_limits<I>::max();
    if (r < low) return std::numeric_limits<I>::min();
    return static_cast<I>(r);
}

// Integer types whose values a double does not all hold.
template <typename T>
constexpr bool wide_integer = std::is_integral_v<T> && sizeof(T) == 8;

// floor(n * r) for 0 <= r <= 1, exactly; `inexact` tells whether n * r has a fraction.
inline std::uint64_t scaled_floor(std::uint64_t n, double r, bool& inexact) {
    __extension__ typedef unsigned __int128 Wide;
    int e = 0;
    const double f = std::frexp(r, &e);  // r = f * 2^e with 0.5 <= f < 1, or 0
    // r = m * 2^-shift exactly, m < 2^53; r <= 1 makes shift >= 52.
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int shift = 53 - e;
    const Wide product = static_cast<Wide>(n) * m;  // below 2^117
    if (shift >= 128) {
        inexact = product != 0;
        return 0;
    }
    inexact = (product & ((Wide(1) << shift) - 1)) != 0;
    return static_cast<std::uint64_t>(product >> shift);
}

// The value offset / span of the way from a to b (a < b, 0 < offset <= span), truncated toward
// zero. Where a double holds both values exactly the interpolation is done in double, as for
// every value type; beyond 2^53 the fraction is applied to the exact difference, so that the
// result is a value between a and b that a double may not hold.
template <typename I>
I interpolate(I a, I b, double offset, double span) {
    constexpr I exact = I{1} << 53;
    bool in_double = b <= exact;
    if constexpr (std::is_signed_v<I>) in_double = in_double && a >= -exact;
    if (in_double) {
        const double da = static_cast<double>(a);
        return truncate_to<I>(((static_cast<double>(b) - da) * offset) / span + da);
    }
    const std::uint64_t diff = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    bool inexact = false;
    const std::uint64_t step = scaled_floor(diff, std::min(1.0, offset / span), inexact);
    I r = static_cast<I>(static_cast<std::uint64_t>(a) + step);
    // Below zero, truncation toward zero rounds a fraction up.
    if constexpr (std::is_signed_v<I>) {
        if (r < 0 && inexact) ++r;
    }
    return r;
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

// What keeps per-cell lists.
inline bool keeps_lists(const StatsOptions& o) {
    return o.store_xy || o.store_values || o.store_weights || o.store_coverage_fraction;
}

// Cells with weights go through the loop in pieces of at most this many, whose weights are read
// as doubles into a buffer on the stack first.
constexpr std::size_t weight_piece = 256;

}  // namespace stats_detail

template <typename T>
StatsAccumulator<T>::StatsAccumulator(StatsOptions options) : options_(options) {}

template <typename T>
template <bool Weighted, bool Histogram, bool Nodata, bool Mask>
void StatsAccumulator<T>::scan(const RunList& coverage, RowReader<T>& values, DoubleRows* weights) {
    const bool calc_variance = options_.calc_variance;
    const bool store_xy = options_.store_xy;
    const Grid<bounded_extent>& grid = coverage.grid;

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
    // Writes the carried sums back and finds the entry of v. Out of line, cold and without
    // references to the loop's locals, so that they can stay in registers.
    auto entry_of = [this](ValueFreq* entry, double cov, double wcov, T v) __attribute__((noinline, cold)) {
        if (entry) {
            entry->cov = cov;
            entry->wcov = wcov;
        }
        return &freq_[v];
    };

    // Cells [first, first + n) of the span, of row i. In a whole run c is the constant 1, so the
    // fraction is not read and the products by c reduce to their other factor, which is exactly
    // what multiplying by 1 gives: the totals are those of feeding each cell with coverage 1.
    // The totals are carried in scalars, which stay in registers, and written back at the end, or
    // before the table lets an exception through.
    auto cells = [&](std::size_t i, const RowSpan<T>& span, std::size_t first, std::size_t n, const float* fraction,
                     const double* w, auto whole) __attribute__((always_inline)) {
        constexpr bool Whole = decltype(whole)::value;
        const T* v_at = span.cells + first;
        const std::int8_t* mask = Mask ? span.mask + first : nullptr;
        const T nodata = span.nodata;
        Running& r = run_;
        double sum_c = r.sum_c;
        double sum_vc = r.sum_vc;
        double sum_wc = r.sum_wc;
        double sum_vwc = r.sum_vwc;
        Variance var = r.var;
        Variance wvar = r.wvar;
        T min_value = r.min_value;
        T max_value = r.max_value;
        // The extremes before these cells; without a cell before them (sum_c == 0), none.
        const bool had_cells = sum_c != 0;
        const T min_before = min_value;
        const T max_before = max_value;
        auto counts = [&](std::size_t k) __attribute__((always_inline)) {
            if constexpr (!Whole) {
                if (!(fraction[k] > 0)) return false;  // zero, negative and NaN fractions
            }
            return AbstractRaster<T>::valid_cell(v_at[k], Nodata, nodata, !Mask || mask[k] != 0);
        };
        // An extreme that moved was set by the first cell that counts holding its value: a
        // cell equal to it before that one would have set it itself (+0 and -0 included, as
        // they compare equal). Found after the loop, so that the loop keeps no positions.
        auto place_extremes = [&]() __attribute__((always_inline)) {
            const bool min_moved = !had_cells ? sum_c != 0 : min_value < min_before;
            const bool max_moved = !had_cells ? sum_c != 0 : max_value > max_before;
            if (!min_moved && !max_moved) return;
            const double y = grid.center_y(i);
            auto centre = [&](T extreme) {
                std::size_t k = 0;
                while (!(counts(k) && v_at[k] == extreme)) ++k;
                return std::pair<double, double>{grid.center_x(span.begin + first + k), y};
            };
            if (min_moved) r.min_xy = centre(min_value);
            if (max_moved) r.max_xy = centre(max_value);
        };
        auto write_back = [&]() __attribute__((always_inline)) {
            r.sum_c = sum_c;
            r.sum_vc = sum_vc;
            r.sum_wc = sum_wc;
            r.sum_vwc = sum_vwc;
            r.var = var;
            r.wvar = wvar;
            r.min_value = min_value;
            r.max_value = max_value;
            if (store_xy) place_extremes();
        };
        auto add_cell = [&](std::size_t k) __attribute__((always_inline)) {
            float c = 1.0f;
            if constexpr (!Whole) {
                c = fraction[k];
                if (!(c > 0)) return;
            }
            const T v = v_at[k];
            if (!AbstractRaster<T>::valid_cell(v, Nodata, nodata, !Mask || mask[k] != 0)) return;
            const double wk = Weighted ? w[k] : 1.0;
            const double vd = static_cast<double>(v);
            const double wc = wk * c;
            sum_c += c;
            sum_vc += vd * c;
            sum_wc += wc;
            sum_vwc += vd * wc;
            if (calc_variance) {
                var.add(c, vd);
                // A NaN weight counts as non-zero: a missing weight makes the weighted
                // variance NaN.
                if (wc != 0) wvar.add(wc, vd);
            }
            if (v < min_value) min_value = v;
            if (v > max_value) max_value = v;
            if constexpr (Histogram) {
                if (__builtin_expect(!last || !(v == last_key), 0)) {
                    last = entry_of(last, last_cov, last_wcov, v);
                    last_key = v;
                    last_cov = last->cov;
                    last_wcov = last->wcov;
                }
                last_cov += c;
                last_wcov += wc;
            }
        };
        auto loop = [&]() __attribute__((always_inline)) {
            std::size_t k = 0;
            // Every accumulated cell adds c > 0 to sum_c, so it is 0 only before the first, which
            // sets both extremes whatever its value.
            if (sum_c == 0) {
                while (k < n && !counts(k)) ++k;
                if (k == n) return;
                min_value = max_value = v_at[k];
            }
            for (; k < n; ++k) add_cell(k);
        };
        if constexpr (Histogram) {
            try {
                loop();
            } catch (...) {
                write_back();
                throw;
            }
        } else {
            loop();  // nothing in here can throw
        }
        write_back();
    };

    auto runs = [&]() __attribute__((always_inline)) {
        double weight_buffer[Weighted ? stats_detail::weight_piece : 1];
        for (std::size_t k = 0; k < coverage.count; ++k) {
            const CoverageRun& run = coverage.runs[k];
            // Cells without a value cannot count: the run is clipped to the columns that have one.
            const RowSpan<T> span = values.row(run.row, run.begin, run.end);
            const std::size_t size = span.size();
            if (size == 0) continue;
            const float* fraction = run.is_whole() ? nullptr : coverage.values + run.offset + (span.begin - run.begin);
            auto piece = [&](std::size_t first, std::size_t n) __attribute__((always_inline)) {
                if (run.is_whole()) {
                    cells(run.row, span, first, n, nullptr, weight_buffer, std::true_type{});
                } else {
                    cells(run.row, span, first, n, fraction + first, weight_buffer, std::false_type{});
                }
            };
            if constexpr (Weighted) {
                for (std::size_t first = 0; first < size; first += stats_detail::weight_piece) {
                    const std::size_t n = std::min(stats_detail::weight_piece, size - first);
                    weights->read_doubles(run.row, span.begin + first, span.begin + first + n, weight_buffer);
                    piece(first, n);
                }
            } else {
                piece(0, size);
            }
        }
        flush();
    };

    // If the table fails to grow, what was gathered so far is kept.
    if constexpr (Histogram) {
        try {
            runs();
        } catch (...) {
            flush();
            throw;
        }
    } else {
        runs();
    }
}

template <typename T>
void StatsAccumulator<T>::keep_lists(const RunList& coverage, RowReader<T>& values, DoubleRows* weights) {
    const StatsOptions& o = options_;
    const Grid<bounded_extent>& grid = coverage.grid;
    double weight_buffer[stats_detail::weight_piece];
    for (std::size_t r = 0; r < coverage.count; ++r) {
        const CoverageRun& run = coverage.runs[r];
        const RowSpan<T> span = values.row(run.row, run.begin, run.end);
        const float* fraction = run.is_whole() ? nullptr : coverage.values + run.offset + (span.begin - run.begin);
        const double y = grid.center_y(run.row);
        for (std::size_t first = 0; first < span.size(); first += stats_detail::weight_piece) {
            const std::size_t n = std::min(stats_detail::weight_piece, span.size() - first);
            if (weights) weights->read_doubles(run.row, span.begin + first, span.begin + first + n, weight_buffer);
            for (std::size_t k = first; k < first + n; ++k) {
                const float c = fraction ? fraction[k] : 1.0f;
                if (!(c > 0) || !span.valid(k)) continue;
                if (o.store_xy) {
                    center_x_.push_back(grid.center_x(span.begin + k));
                    center_y_.push_back(y);
                }
                if (o.store_coverage_fraction) coverage_fractions_.push_back(c);
                if (o.store_values) values_.push_back(span.cells[k]);
                if (o.store_weights) weights_.push_back(weights ? weight_buffer[k - first] : 1.0);
            }
        }
    }
}

template <typename T>
template <typename F>
void StatsAccumulator<T>::with_dense_runs(const AbstractRaster<float>& coverage, F&& f) {
    const Grid<bounded_extent>& grid = coverage.grid();
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();
    const float* cells = coverage.contiguous_cells();
    std::size_t pitch = coverage.contiguous_pitch();
    // A coverage raster behind the virtual interface is copied out once.
    std::optional<Matrix<float>> copy;
    if (!cells && rows > 0 && cols > 0) {
        copy.emplace(rows, cols);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) (*copy)(i, j) = coverage.at(i, j);
        }
        cells = copy->data();
        pitch = cols;
    }
    std::vector<CoverageRun> runs;
    if (cols > 0) {
        runs.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) runs.push_back({i, 0, cols, i * pitch});
    }
    f(RunList{grid, runs.data(), runs.size(), cells});
}

template <typename T>
void StatsAccumulator<T>::process(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values) {
    if (coverage.grid().empty()) return;
    with_dense_runs(coverage, [&](const RunList& runs) { feed(runs, values, nullptr); });
}

template <typename T>
void StatsAccumulator<T>::process(const CoverageRuns& coverage, const AbstractRaster<T>& values) {
    feed(RunList{coverage.grid(), coverage.runs().data(), coverage.runs().size(), coverage.values().data()}, values,
         nullptr);
}

template <typename T>
void StatsAccumulator<T>::process_weighted(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values,
                                           const WeightsRaster& weights) {
    if (coverage.grid().empty()) return;
    with_dense_runs(coverage, [&](const RunList& runs) { feed(runs, values, &weights); });
}

template <typename T>
void StatsAccumulator<T>::process_weighted(const CoverageRuns& coverage, const AbstractRaster<T>& values,
                                           const WeightsRaster& weights) {
    feed(RunList{coverage.grid(), coverage.runs().data(), coverage.runs().size(), coverage.values().data()}, values,
         &weights);
}

template <typename T>
void StatsAccumulator<T>::feed(const RunList& coverage, const AbstractRaster<T>& values,
                               const WeightsRaster* weights) {
    const Grid<bounded_extent>& grid = coverage.grid;
    if (grid.empty()) return;

    RowReader<T> value_rows(values, grid);
    // The table changes below; the cached quantiles would be stale.
    if (options_.store_histogram) quantile_cache_.reset();
    auto run = [&](DoubleRows* weight_rows, auto weighted) {
        constexpr bool W = decltype(weighted)::value;
        using Scan = void (StatsAccumulator::*)(const RunList&, RowReader<T>&, DoubleRows*);
        // Indexed by histogram, nodata test, mask.
        static constexpr Scan scans[8] = {
            &StatsAccumulator::scan<W, false, false, false>, &StatsAccumulator::scan<W, false, false, true>,
            &StatsAccumulator::scan<W, false, true, false>,  &StatsAccumulator::scan<W, false, true, true>,
            &StatsAccumulator::scan<W, true, false, false>,  &StatsAccumulator::scan<W, true, false, true>,
            &StatsAccumulator::scan<W, true, true, false>,   &StatsAccumulator::scan<W, true, true, true>,
        };
        const std::size_t index = (options_.store_histogram ? 4 : 0) + (value_rows.tests_nodata() ? 2 : 0) +
                                  (value_rows.has_mask() ? 1 : 0);
        (this->*scans[index])(coverage, value_rows, weight_rows);
        if (stats_detail::keeps_lists(options_)) keep_lists(coverage, value_rows, weight_rows);
    };
    if (!weights) {
        run(nullptr, std::false_type{});
        return;
    }
    std::visit(
        [&](const auto* w) {
            RowReader weight_rows(*w, grid);
            run(&weight_rows, std::true_type{});
        },
        *weights);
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
    return stats_detail::preferred_value(freq_, std::greater<>());
}

template <typename T>
std::optional<T> StatsAccumulator<T>::minority() const {
    return stats_detail::preferred_value(freq_, std::less<>());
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
    constexpr bool wide = stats_detail::wide_integer<T>;
    if (!quantile_cache_) {
        auto cache = std::make_unique<QuantileCache>();
        if constexpr (wide) {
            // In ascending order, which the pairs keep among keys that convert to one double.
            cache->keys = distinct_values();
            std::sort(cache->keys.begin(), cache->keys.end());
            for (const T key : cache->keys) cache->quantiles.add(static_cast<double>(key), freq_.find(key)->cov);
        } else {
            for (const auto& entry : freq_) cache->quantiles.add(static_cast<double>(entry.key), entry.value.cov);
        }
        quantile_cache_ = std::move(cache);
    }
    if constexpr (wide) {
        const WeightedQuantiles::Position p = quantile_cache_->quantiles.locate(q);
        const std::vector<T>& keys = quantile_cache_->keys;
        if (p.upper == p.lower) return keys[p.lower];
        return stats_detail::interpolate(keys[p.lower], keys[p.upper], p.offset, p.span);
    } else {
        const double r = quantile_cache_->quantiles.quantile(q);
        if constexpr (std::is_same_v<T, float>) {
            return static_cast<float>(r);
        } else if constexpr (std::is_same_v<T, double>) {
            return r;
        } else {
            return static_cast<T>(stats_detail::truncate_to<std::int32_t>(r));
        }
    }
}

}  // namespace zonix
