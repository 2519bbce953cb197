#include "zonix/stats/stats_accumulator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace zonix {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Cell readers, one row of the coverage grid at a time: row(i) gives a cursor whose get(j, out)
// reads column j of that row. The direct ones read rasters that expose their cells (and mask)
// in row-major memory, each with its own row pitch, and apply the rule of
// AbstractRaster::get_valid themselves;
// on another grid they place the coverage cells on the source's cells as RasterView does, so
// every reader gives what get_valid of the raster, or of its view on the coverage grid, gives.

// The validity rule of AbstractRaster::get_valid on a cell at index k of contiguous storage.
template <typename T>
bool valid_cell(T v, bool has_nodata, T nodata, const std::int8_t* mask, std::size_t k) {
    if (has_nodata && v == nodata) return false;
    if (mask && mask[k] == 0) return false;
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return false;
    }
    return true;
}

// Columns j0, j0 + 1, ... of a row, as get(k) reads column j0 + k. cells and mask point into
// the same row, each into its own storage.
template <typename T>
struct CellSpan {
    const T* cells;
    const std::int8_t* mask;  // null without a mask
    T nodata;
    bool has_nodata;

    bool get(std::size_t k, T& out) const {
        out = cells[k];
        return valid_cell(out, has_nodata, nodata, mask, k);
    }
};

// Column j of a row is cells[j + shift] (its validity mask[j + shift], cells and mask pointing at
// the start of the same source row) for lo <= j < hi; the columns outside are invalid, and
// get() and from() are only asked about the columns inside. shift is kept modulo 2^64, so that
// it may stand for a negative offset.
template <typename T>
struct CellRow {
    const T* cells;
    const std::int8_t* mask;  // null without a mask
    std::size_t shift;
    std::size_t lo;
    std::size_t hi;
    T nodata;
    bool has_nodata;

    bool get(std::size_t j, T& out) const {
        const std::size_t k = j + shift;
        out = cells[k];
        return valid_cell(out, has_nodata, nodata, mask, k);
    }

    CellSpan<T> from(std::size_t j0) const {
        const std::size_t k = j0 + shift;
        return CellSpan<T>{cells + k, mask ? mask + k : nullptr, nodata, has_nodata};
    }
};

// A raster with contiguous cells read on the coverage grid. At the same resolution a row points
// into the source's storage; on a coarser source the row of source cells is repeated out to the
// coverage columns once, with the validity of each, and reused by the following coverage rows
// over the same source row. Source row r starts at cells[r * pitch] and its mask at
// mask[r * mask_pitch]: a borrowed window and the dense mask made for it differ.
template <typename T>
class DirectRows {
public:
    // `view` places the coverage grid on the source; null when the grids are equal.
    DirectRows(const AbstractRaster<T>& source, const T* cells, std::size_t pitch, const std::int8_t* mask,
               std::size_t mask_pitch, const RasterView<T>* view, std::size_t cols)
        : cells_(cells),
          mask_(mask),
          pitch_(pitch),
          mask_pitch_(mask_pitch),
          rows_(source.rows()),
          cols_(cols),
          row_shift_(view ? view->row_shift() : 0),
          col_shift_(view ? view->col_shift() : 0),
          row_factor_(view ? view->row_factor() : 1),
          col_factor_(view ? view->col_factor() : 1),
          nodata_(source.nodata()),
          has_nodata_(source.has_nodata()) {
        // Columns of the coverage grid over the source, at the coverage resolution.
        const std::int64_t span = static_cast<std::int64_t>(source.cols() * col_factor_);
        const std::int64_t lo = std::max<std::int64_t>(0, -col_shift_);
        const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(cols_), span - col_shift_);
        lo_ = static_cast<std::size_t>(lo);
        hi_ = hi > lo ? static_cast<std::size_t>(hi) : lo_;
    }

    CellRow<T> row(std::size_t i) {
        const std::int64_t r = static_cast<std::int64_t>(i) + row_shift_;
        const std::size_t source_row = r < 0 ? rows_ : static_cast<std::size_t>(r) / row_factor_;
        if (source_row >= rows_ || lo_ == hi_) return CellRow<T>{cells_, nullptr, 0, 0, 0, nodata_, false};
        const T* cells = cells_ + source_row * pitch_;
        const std::int8_t* mask = mask_ ? mask_ + source_row * mask_pitch_ : nullptr;
        if (col_factor_ == 1) {
            return CellRow<T>{cells, mask, static_cast<std::size_t>(col_shift_), lo_, hi_, nodata_, has_nodata_};
        }
        if (source_row != expanded_row_) expand(cells, mask, source_row);
        return CellRow<T>{expanded_.data(), valid_.data(), 0, lo_, hi_, nodata_, false};
    }

private:
    // Repeats each source cell of the row (`cells`, its validity `mask`) over the coverage
    // columns it holds; the validity of every column goes into valid_, so the expanded row needs
    // no nodata test.
    void expand(const T* cells, const std::int8_t* mask, std::size_t source_row) {
        expanded_.resize(cols_);
        valid_.assign(cols_, 0);
        std::size_t j = lo_;
        while (j < hi_) {
            const std::size_t c = static_cast<std::size_t>(static_cast<std::int64_t>(j) + col_shift_);
            const std::size_t k = c / col_factor_;
            const std::size_t n = std::min(col_factor_ - c % col_factor_, hi_ - j);
            const T v = cells[k];
            const std::int8_t ok = valid_cell(v, has_nodata_, nodata_, mask, k) ? 1 : 0;
            std::fill_n(expanded_.data() + j, n, v);
            std::fill_n(valid_.data() + j, n, ok);
            j += n;
        }
        expanded_row_ = source_row;
    }

    const T* cells_;
    const std::int8_t* mask_;
    std::size_t pitch_;
    std::size_t mask_pitch_;
    std::size_t rows_;
    std::size_t cols_;
    std::int64_t row_shift_;
    std::int64_t col_shift_;
    std::size_t row_factor_;
    std::size_t col_factor_;
    std::size_t lo_ = 0;
    std::size_t hi_ = 0;
    T nodata_;
    bool has_nodata_;
    std::vector<T> expanded_;
    std::vector<std::int8_t> valid_;
    std::size_t expanded_row_ = static_cast<std::size_t>(-1);
};

// The direct reader of `raster` on the coverage grid (through `view` when it is on another
// grid), when its cells and its mask, if any, are contiguous.
template <typename T>
std::optional<DirectRows<T>> direct_rows(const AbstractRaster<T>& raster, const RasterView<T>* view,
                                         std::size_t cols) {
    const T* cells = raster.contiguous_cells();
    if (!cells) return std::nullopt;
    const std::int8_t* mask = nullptr;
    std::size_t mask_pitch = 0;
    if (raster.mask()) {
        mask = raster.mask()->contiguous_cells();
        if (!mask) return std::nullopt;
        mask_pitch = raster.mask()->contiguous_pitch();
    }
    return DirectRows<T>(raster, cells, raster.contiguous_pitch(), mask, mask_pitch, view, cols);
}

// Any raster on the coverage grid (a view included), through the virtual interface.
template <typename T>
struct GenericRows {
    struct Span {
        const AbstractRaster<T>& raster;
        std::size_t i;
        std::size_t j0;
        bool get(std::size_t k, T& out) const { return raster.get_valid(i, j0 + k, out); }
    };
    struct Row {
        const AbstractRaster<T>& raster;
        std::size_t i;
        std::size_t lo = 0;
        std::size_t hi = std::numeric_limits<std::size_t>::max();
        bool get(std::size_t j, T& out) const { return raster.get_valid(i, j, out); }
        Span from(std::size_t j0) const { return Span{raster, i, j0}; }
    };
    const AbstractRaster<T>& raster;
    Row row(std::size_t i) const { return Row{raster, i}; }
};

// Weight readers: row(i) gives a cursor whose from(j0) reads columns j0, j0 + 1, ... as get(k),
// w or NaN for a missing weight. Where covers(begin, end) holds, every column of [begin, end)
// is over the weights raster and from_inside(j0) gives the same without testing that.
struct NoWeights {
    struct Span {
        double get(std::size_t) const { return 1.0; }
    };
    struct Row {
        static constexpr bool covers(std::size_t, std::size_t) { return true; }
        Span from(std::size_t) const { return Span{}; }
        Span from_inside(std::size_t) const { return Span{}; }
    };
    Row row(std::size_t) const { return Row{}; }
};

template <typename Rows, typename U>
struct Weights {
    template <typename CellsSpan>
    struct InsideSpan {
        CellsSpan cells;
        double get(std::size_t k) const {
            U u;
            return cells.get(k, u) ? static_cast<double>(u) : NaN;
        }
    };
    template <typename CellsRow>
    struct Span {
        CellsRow cells;
        std::size_t j0;
        double get(std::size_t k) const {
            const std::size_t j = j0 + k;
            U u;
            return j >= cells.lo && j < cells.hi && cells.get(j, u) ? static_cast<double>(u) : NaN;
        }
    };
    template <typename CellsRow>
    struct Row {
        CellsRow cells;
        bool covers(std::size_t begin, std::size_t end) const { return begin >= cells.lo && end <= cells.hi; }
        Span<CellsRow> from(std::size_t j0) const { return Span<CellsRow>{cells, j0}; }
        auto from_inside(std::size_t j0) const {
            using S = decltype(cells.from(j0));
            return InsideSpan<S>{cells.from(j0)};
        }
    };
    Rows rows;
    auto row(std::size_t i) {
        using R = decltype(rows.row(i));
        return Row<R>{rows.row(i)};
    }
};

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
template <typename ValueRows, typename WeightRows>
void StatsAccumulator<T>::accumulate(const RunList& coverage, ValueRows& values, WeightRows& weights) {
    const StatsOptions& o = options_;
    const bool lists = o.store_xy || o.store_values || o.store_weights || o.store_coverage_fraction;
    if (o.store_histogram) {
        // The table changes below; the cached quantiles would be stale.
        quantile_cache_.reset();
        if (lists) {
            scan<true, true>(coverage, values, weights);
        } else {
            scan<false, true>(coverage, values, weights);
        }
    } else if (lists) {
        scan<true, false>(coverage, values, weights);
    } else {
        scan<false, false>(coverage, values, weights);
    }
}

template <typename T>
template <bool Lists, bool Histogram, typename ValueRows, typename WeightRows>
void StatsAccumulator<T>::scan(const RunList& coverage, ValueRows& values, WeightRows& weights) {
    const bool calc_variance = options_.calc_variance;
    const bool store_xy = options_.store_xy;
    const bool store_coverage = options_.store_coverage_fraction;
    const bool store_values = options_.store_values;
    const bool store_weights = options_.store_weights;
    const Grid<bounded_extent>& grid = coverage.grid;
    const double xmin = grid.xmin();
    const double ymax = grid.ymax();
    const double dx = grid.dx();
    const double dy = grid.dy();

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

    // The cells of one run. In a whole run c is the constant 1, so the fraction is not read and
    // the products by c reduce to their other factor, which is exactly what multiplying by 1
    // gives: the totals are those of feeding each cell with coverage 1.
    // The sums are carried in scalars for the run, which stay in registers, and written back at
    // its end, or before an append or the table lets an exception through.
    // Forced inline: called from four places, it would otherwise become a call per run.
    auto cells = [&](Running& r, const CoverageRun& run, const auto& value_row, const auto& weight_row, auto whole,
                     auto weighted_inside) __attribute__((always_inline)) {
        constexpr bool Whole = decltype(whole)::value;
        constexpr bool Inside = decltype(weighted_inside)::value;
        const std::size_t i = run.row;
        // Cells without a value cannot count: the run is clipped to the columns that have one.
        const std::size_t begin = std::max(run.begin, value_row.lo);
        const std::size_t end = std::max(begin, std::min(run.end, value_row.hi));
        if (begin == end) return;
        const float* fraction = Whole ? nullptr : coverage.values + run.offset + (begin - run.begin);
        const auto value_cells = value_row.from(begin);
        const auto weight_cells = [&] {
            if constexpr (Inside) {
                return weight_row.from_inside(begin);
            } else {
                return weight_row.from(begin);
            }
        }();

        double sum_c = r.sum_c;
        double sum_vc = r.sum_vc;
        double sum_wc = r.sum_wc;
        double sum_vwc = r.sum_vwc;
        Variance var = r.var;
        Variance wvar = r.wvar;
        T min_value = r.min_value;
        T max_value = r.max_value;
        auto write_back = [&] {
            r.sum_c = sum_c;
            r.sum_vc = sum_vc;
            r.sum_wc = sum_wc;
            r.sum_vwc = sum_vwc;
            r.var = var;
            r.wvar = wvar;
            r.min_value = min_value;
            r.max_value = max_value;
        };

        // Adds cell k of the run; false when it does not count. First: the cell would be the
        // first of the accumulator, which sets both extremes whatever its value.
        auto add_cell = [&](std::size_t k, auto is_first) __attribute__((always_inline)) {
            constexpr bool first = decltype(is_first)::value;
            float c = 1.0f;
            if constexpr (!Whole) {
                c = fraction[k];
                if (!(c > 0)) return false;  // zero, negative and NaN fractions
            }
            T v;
            if (!value_cells.get(k, v)) return false;
            const double w = weight_cells.get(k);

            double x = 0.0;
            double y = 0.0;
            if (Lists && store_xy) {
                x = (static_cast<double>(begin + k) + 0.5) * dx + xmin;
                y = ymax - (static_cast<double>(i) + 0.5) * dy;
                center_x_.push_back(x);
                center_y_.push_back(y);
            }

            const double vd = static_cast<double>(v);
            const double wc = w * c;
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

            if (v < min_value || first) {
                min_value = v;
                r.min_xy = {x, y};
            }
            if (v > max_value || first) {
                max_value = v;
                r.max_xy = {x, y};
            }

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
            if constexpr (Lists) {
                if (store_coverage) coverage_fractions_.push_back(c);
                if (store_values) values_.push_back(v);
                if (store_weights) weights_.push_back(w);
            }
            return true;
        };

        auto loop_cells = [&]() __attribute__((always_inline)) {
            const std::size_t n = end - begin;
            std::size_t k = 0;
            // Every accumulated cell adds c > 0 to sum_c, so it is 0 only before the first: the
            // cells up to the first that counts are added apart, and the rest without the test.
            if (sum_c == 0) {
                while (k < n && !add_cell(k, std::true_type{})) ++k;
                ++k;
            }
            for (; k < n; ++k) add_cell(k, std::false_type{});
        };

        if constexpr (Lists || Histogram) {
            try {
                loop_cells();
            } catch (...) {
                write_back();
                throw;
            }
        } else {
            loop_cells();
        }
        write_back();
    };

    auto loop = [&](Running& r) __attribute__((always_inline)) {
        for (std::size_t k = 0; k < coverage.count; ++k) {
            const CoverageRun& run = coverage.runs[k];
            const auto value_row = values.row(run.row);
            const auto weight_row = weights.row(run.row);
            // Runs wholly over the weights raster, nearly all of them, skip the test per cell.
            if (weight_row.covers(run.begin, run.end)) {
                if (run.is_whole()) {
                    cells(r, run, value_row, weight_row, std::true_type{}, std::true_type{});
                } else {
                    cells(r, run, value_row, weight_row, std::false_type{}, std::true_type{});
                }
            } else if (run.is_whole()) {
                cells(r, run, value_row, weight_row, std::true_type{}, std::false_type{});
            } else {
                cells(r, run, value_row, weight_row, std::false_type{}, std::false_type{});
            }
        }
        flush();
    };

    // If an append or the table fails to grow, what was gathered so far is kept.
    if constexpr (Lists || Histogram) {
        try {
            loop(run_);
        } catch (...) {
            flush();
            throw;
        }
    } else {
        loop(run_);  // nothing in here can throw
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
    with_dense_runs(coverage, [&](const RunList& runs) { feed(runs, values); });
}

template <typename T>
void StatsAccumulator<T>::process(const CoverageRuns& coverage, const AbstractRaster<T>& values) {
    feed(RunList{coverage.grid(), coverage.runs().data(), coverage.runs().size(), coverage.values().data()}, values);
}

template <typename T>
void StatsAccumulator<T>::feed(const RunList& coverage, const AbstractRaster<T>& values) {
    const Grid<bounded_extent>& grid = coverage.grid;
    if (grid.empty()) return;

    std::optional<RasterView<T>> view;
    if (values.grid() != grid) view.emplace(values, grid);

    NoWeights no_weights;
    if (auto direct = direct_rows(values, view ? &*view : nullptr, grid.cols())) {
        accumulate(coverage, *direct, no_weights);
    } else {
        GenericRows<T> generic{view ? static_cast<const AbstractRaster<T>&>(*view) : values};
        accumulate(coverage, generic, no_weights);
    }
}

template <typename T>
void StatsAccumulator<T>::process_weighted(const AbstractRaster<float>& coverage, const AbstractRaster<T>& values,
                                           const WeightsRaster& weights) {
    if (coverage.grid().empty()) return;
    with_dense_runs(coverage, [&](const RunList& runs) {
        std::visit([&](const auto* w) { feed_weighted(runs, values, *w); }, weights);
    });
}

template <typename T>
void StatsAccumulator<T>::process_weighted(const CoverageRuns& coverage, const AbstractRaster<T>& values,
                                           const WeightsRaster& weights) {
    const RunList runs{coverage.grid(), coverage.runs().data(), coverage.runs().size(), coverage.values().data()};
    std::visit([&](const auto* w) { feed_weighted(runs, values, *w); }, weights);
}

template <typename T>
template <typename U>
void StatsAccumulator<T>::feed_weighted(const RunList& coverage, const AbstractRaster<T>& values,
                                        const AbstractRaster<U>& weights) {
    const Grid<bounded_extent>& grid = coverage.grid;
    if (grid.empty()) return;

    // Both views are built before the first cell, so a failure leaves the totals untouched.
    std::optional<RasterView<T>> values_view;
    if (values.grid() != grid) values_view.emplace(values, grid);
    std::optional<RasterView<U>> weights_view;
    if (weights.grid() != grid) weights_view.emplace(weights, grid);

    auto dv = direct_rows(values, values_view ? &*values_view : nullptr, grid.cols());
    auto dw = direct_rows(weights, weights_view ? &*weights_view : nullptr, grid.cols());
    if (dv && dw) {
        Weights<DirectRows<U>, U> w{std::move(*dw)};
        accumulate(coverage, *dv, w);
    } else {
        GenericRows<T> v{values_view ? static_cast<const AbstractRaster<T>&>(*values_view) : values};
        Weights<GenericRows<U>, U> w{
            GenericRows<U>{weights_view ? static_cast<const AbstractRaster<U>&>(*weights_view) : weights}};
        accumulate(coverage, v, w);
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
