#pragma once

// Fixtures of the accumulator's tests: rasters that answer each way the accumulator reads them,
// and comparisons of results bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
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

#include "zonix/geometry/grid.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"
#include "zonix/stats/stats_accumulator.h"

namespace zonix {
namespace stats_test {

using G = Grid<bounded_extent>;
using XY = std::pair<double, double>;

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr float fnan = std::numeric_limits<float>::quiet_NaN();

inline G grid_of(std::size_t rows, std::size_t cols, double d = 1, double xmin = 0, double ymin = 0) {
    return G(Box{xmin, ymin, xmin + double(cols) * d, ymin + double(rows) * d}, d, d);
}

template <typename T>
Raster<T> raster(const G& g, const std::vector<T>& cells) {
    if (cells.size() != g.rows() * g.cols()) throw std::logic_error("fixture has the wrong number of cells");
    Matrix<T> m(g.rows(), g.cols());
    for (std::size_t k = 0; k < cells.size(); ++k) m(k / g.cols(), k % g.cols()) = cells[k];
    return Raster<T>(g, std::move(m));
}

// Answers only through the virtual interface, so the accumulator must take its general path.
template <typename T>
class VirtualRaster : public AbstractRaster<T> {
public:
    VirtualRaster(const G& g, std::vector<T> cells) : AbstractRaster<T>(g), cells_(std::move(cells)) {}
    T at(std::size_t row, std::size_t col) const override { return cells_[row * this->cols() + col]; }

private:
    std::vector<T> cells_;
};

// Reads its own row-major cells and exposes them, as a raster over a NumPy buffer does: the
// accumulator must read it directly without knowing its type.
template <typename T>
class BorrowedRaster final : public AbstractRaster<T> {
public:
    BorrowedRaster(const G& g, std::vector<T> cells) : AbstractRaster<T>(g), cells_(std::move(cells)) {
        this->set_contiguous_cells(cells_.data());
    }
    T at(std::size_t row, std::size_t col) const override { return cells_[row * this->cols() + col]; }

private:
    std::vector<T> cells_;
};

// Exposes its cells as a window of a wider row-major array does: rows `pitch` elements apart,
// the elements between them holding `filler`. The last row ends the buffer, so a reader that
// steps by the column count, or past a row, reads the filler or out of bounds.
template <typename T>
class PitchedRaster final : public AbstractRaster<T> {
public:
    PitchedRaster(const G& g, const std::vector<T>& cells, std::size_t pad, T filler)
        : AbstractRaster<T>(g), pitch_(g.cols() + pad) {
        if (g.rows() == 0 || g.cols() == 0) throw std::logic_error("fixture needs cells");
        cells_.assign((g.rows() - 1) * pitch_ + g.cols(), filler);
        for (std::size_t k = 0; k < cells.size(); ++k) cells_[(k / g.cols()) * pitch_ + k % g.cols()] = cells[k];
        this->set_contiguous_cells(cells_.data(), pitch_);
    }
    T at(std::size_t row, std::size_t col) const override { return cells_[row * pitch_ + col]; }

private:
    std::size_t pitch_;
    std::vector<T> cells_;
};

inline std::unique_ptr<AbstractRaster<std::int8_t>> mask_of(const G& g, const std::vector<std::int8_t>& cells,
                                                     bool virtual_kind = false) {
    if (virtual_kind) return std::make_unique<VirtualRaster<std::int8_t>>(g, cells);
    return std::make_unique<Raster<std::int8_t>>(raster(g, cells));
}

inline StatsOptions all_options() {
    StatsOptions o;
    o.calc_variance = true;
    o.store_histogram = true;
    o.store_values = true;
    o.store_weights = true;
    o.store_coverage_fraction = true;
    o.store_xy = true;
    return o;
}

// Equal values, or both NaN; floating values must have the same bits, so +0 and -0 differ.
template <typename F>
bool same(F a, F b) {
    if constexpr (std::is_floating_point_v<F>) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return a == b && std::signbit(a) == std::signbit(b);
    }
    return a == b;
}

template <typename F>
bool same(const std::optional<F>& a, const std::optional<F>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

template <typename F>
bool same(const std::vector<F>& a, const std::vector<F>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every query of two accumulators agrees exactly, bit for bit.
template <typename T>
void expect_same(const StatsAccumulator<T>& a, const StatsAccumulator<T>& b) {
    EXPECT_TRUE(same(a.count(), b.count())) << a.count() << " vs " << b.count();
    EXPECT_TRUE(same(a.sum(), b.sum())) << a.sum() << " vs " << b.sum();
    EXPECT_TRUE(same(a.mean(), b.mean()));
    EXPECT_TRUE(same(a.weighted_sum(), b.weighted_sum()));
    EXPECT_TRUE(same(a.weighted_mean(), b.weighted_mean()));
    EXPECT_TRUE(same(a.variance(), b.variance()));
    EXPECT_TRUE(same(a.stdev(), b.stdev()));
    EXPECT_TRUE(same(a.weighted_variance(), b.weighted_variance()));
    EXPECT_TRUE(same(a.weighted_stdev(), b.weighted_stdev()));
    EXPECT_TRUE(same(a.coefficient_of_variation(), b.coefficient_of_variation()));
    EXPECT_TRUE(same(a.min(), b.min()));
    EXPECT_TRUE(same(a.max(), b.max()));
    EXPECT_EQ(a.min_xy(), b.min_xy());
    EXPECT_EQ(a.max_xy(), b.max_xy());
    EXPECT_TRUE(same(a.mode(), b.mode()));
    EXPECT_TRUE(same(a.minority(), b.minority()));
    EXPECT_EQ(a.variety(), b.variety());
    for (double q : {0.0, 0.1, 0.5, 0.75, 1.0}) EXPECT_TRUE(same(a.quantile(q), b.quantile(q))) << "q = " << q;
    // The table's order is what unique and frac report.
    ASSERT_TRUE(same(a.distinct_values(), b.distinct_values()));
    for (T v : a.distinct_values()) {
        EXPECT_TRUE(same(*a.frac(v), *b.frac(v)));
        EXPECT_TRUE(same(*a.weighted_frac(v), *b.weighted_frac(v)));
    }
    EXPECT_TRUE(same(a.coverage_fractions(), b.coverage_fractions()));
    EXPECT_TRUE(same(a.values(), b.values()));
    EXPECT_TRUE(same(a.weights(), b.weights()));
    EXPECT_TRUE(same(a.center_x(), b.center_x()));
    EXPECT_TRUE(same(a.center_y(), b.center_y()));
}

}  // namespace stats_test
}  // namespace zonix
