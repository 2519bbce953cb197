#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/feature/feature.h"
#include "zonix/geometry/grid.h"
#include "zonix/operations/operation_options.h"
#include "zonix/operations/stat_table.h"
#include "zonix/raster/raster_source.h"
#include "zonix/raster/value_types.h"
#include "zonix/stats/stats_accumulator.h"

namespace zonix {


namespace detail {

template <typename IntegerTypes>
struct missing_value_of;

template <typename... Is>
struct missing_value_of<TypeList<Is...>> {
    using type = std::variant<double, Is...>;
};

}  // namespace detail

// What an operation writes when its statistic has no value: the values raster's nodata value
// (in the raster's own integer type for integer rasters), else NaN, which an integer field
// holds as detail::no_value (the most negative value, or the largest unsigned one).
// Alternatives: double, then the integer value types in their order.
using MissingValue = detail::missing_value_of<filter_t<std::is_integral>>::type;

// One requested statistic over a values raster source and an optional weights raster source.
// Immutable once built. The raster sources are not owned; they must outlive the operation and
// its clones, which share them.
class Operation {
public:
    // Throws std::invalid_argument when values is null, the errors of values->read_empty(), and
    // MissingWeightsError ("No weights provided for weighted stat: " + stat, a std::runtime_error)
    // when the stat table says the stat needs weights and weights is null.
    Operation(std::string stat, std::string name, RasterSource* values, RasterSource* weights);

    virtual ~Operation();

    virtual std::unique_ptr<Operation> clone() const = 0;

    // What the accumulators of a run must keep for this operation.
    virtual bool requires_variance() const { return false; }
    virtual bool requires_histogram() const { return false; }
    virtual bool requires_stored_values() const { return false; }
    virtual bool requires_stored_weights() const { return false; }
    virtual bool requires_stored_coverage_fractions() const { return false; }
    virtual bool requires_xy() const { return false; }

    // Whether set_result calls code outside the engine (a Python function), which the processors
    // then call feature after feature in input order, on the thread that runs them, as on one
    // thread; the engine's own results are filled on any thread.
    virtual bool calls_out() const { return false; }

    // The type of the field set_result writes, for the values source's value type.
    virtual FieldType result_type() const = 0;

    // The raster sources read, by identity: operations with equal keys share one accumulator.
    // Names play no part, so distinct sources never share one, however they are named.
    RasterPair key() const { return {values, weights}; }

    // Writes the result read from one accumulator into out under name. Throws
    // std::bad_variant_access for a valueless accumulator.
    virtual void set_result(const StatsVariant& stats, Feature& out) const = 0;

    // The values source's grid, merged with the weights source's grid when weighted. Throws
    // std::runtime_error("Incompatible extents.") when they cannot be merged.
    Grid<bounded_extent> grid() const;

    bool weighted() const { return weights != nullptr; }

    // Whether `box` may hold cells of this operation: a closed test against the values extent
    // only. A cell outside the weights extent still counts, with a missing weight, so that no
    // result depends on how the working grid is cut into blocks.
    bool intersects(const Box& box) const;

    // Writes the result of in's accumulator, or of an empty one when in has none for this key.
    // Any registry with has_stats(in, op) and stats(in, op) will do, so that operations need not
    // know the processing layer that keeps the accumulators.
    template <typename Registry>
    void set_result(const Registry& registry, const Feature& in, Feature& out) const {
        if (registry.has_stats(in, *this)) {
            set_result(registry.stats(in, *this), out);
        } else {
            set_result(empty_stats(), out);
        }
    }

    // Writes the result of an accumulator that was never fed.
    void set_empty_result(Feature& out) const;

    // A never-fed accumulator of the values source's value type, with all options off. One is
    // kept per value type, so empty results have the same field types as fed ones.
    const StatsVariant& empty_stats() const;

    std::string stat;
    std::string name;
    RasterSource* values;
    RasterSource* weights;
    MissingValue missing;

protected:
    Operation(const Operation&) = default;
    Operation& operator=(const Operation&) = delete;

};

namespace detail {

template <typename T>
constexpr FieldType value_field_type() {
    if constexpr (std::is_floating_point_v<T>) {
        return FieldType::DOUBLE;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return FieldType::INT64;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return FieldType::UINT64;
    } else {
        return FieldType::INT;
    }
}

// The field type that write_result stores for a result of type R.
template <typename R>
struct result_field_type;
template <>
struct result_field_type<float> {
    static constexpr FieldType value = FieldType::DOUBLE;
};
template <>
struct result_field_type<double> {
    static constexpr FieldType value = FieldType::DOUBLE;
};
template <>
struct result_field_type<std::size_t> {
    static constexpr FieldType value = FieldType::INT64;
};
template <typename T>
struct result_field_type<std::optional<T>> {
    static constexpr FieldType value = value_field_type<T>();
};
template <typename T>
struct result_field_type<std::vector<T>> {
    static constexpr FieldType value = std::is_floating_point_v<T>           ? FieldType::DOUBLE_ARRAY
                                       : std::is_same_v<T, std::int64_t>  ? FieldType::INT64_ARRAY
                                       : std::is_same_v<T, std::uint64_t> ? FieldType::UINT64_ARRAY
                                                                          : FieldType::INT_ARRAY;
};

// The type of the setter a value of raster type T is written with: int8 and int16 widen to
// the 32-bit setter.
template <typename T>
using setter_type = std::conditional_t<std::is_floating_point_v<T> || sizeof(T) == 8, T, std::int32_t>;

// The integer stand-in for "no value" in a field of integers S without a nodata value: the most
// negative value of a signed type, the largest of an unsigned one (0 is a common value there).
template <typename S>
constexpr S no_value() {
    return std::is_signed_v<S> ? std::numeric_limits<S>::lowest() : std::numeric_limits<S>::max();
}

// Truncation toward zero; NaN and values outside S give no_value<S>().
template <typename S>
S truncate_or_missing(double d) {
    constexpr double lowest = static_cast<double>(std::numeric_limits<S>::lowest());  // -2^(bits-1), or 0
    constexpr double limit =
        std::is_signed_v<S> ? -lowest : 2.0 * static_cast<double>(std::numeric_limits<S>::max() / 2 + 1);
    if (!(d > lowest - 1.0 && d < limit)) {
        return no_value<S>();
    }
    return static_cast<S>(d);
}

template <typename S>
S convert_missing(const MissingValue& missing) {
    return std::visit(
        [](auto v) -> S {
            using V = decltype(v);
            if constexpr (std::is_floating_point_v<S>) {
                return static_cast<S>(v);
            } else if constexpr (std::is_floating_point_v<V>) {
                return truncate_or_missing<S>(v);
            } else if constexpr (sizeof(V) > sizeof(S)) {
                // 64 to 32 bits keeps the low bits.
                return static_cast<S>(static_cast<std::make_unsigned_t<S>>(v));
            } else {
                return static_cast<S>(v);
            }
        },
        missing);
}

inline void write_result(Feature& out, const std::string& name, float v, const MissingValue&) { out.set(name, v); }
inline void write_result(Feature& out, const std::string& name, double v, const MissingValue&) { out.set(name, v); }
inline void write_result(Feature& out, const std::string& name, std::size_t v, const MissingValue&) {
    out.set(name, v);
}

template <typename T>
void write_result(Feature& out, const std::string& name, const std::optional<T>& v, const MissingValue& missing) {
    using S = setter_type<T>;
    const S value = v ? static_cast<S>(*v) : convert_missing<S>(missing);
    // set(name, std::size_t) would store an INT64, refusing values above 2^63 - 1.
    if constexpr (std::is_same_v<S, std::uint64_t>) {
        out.set_uint64(name, value);
    } else {
        out.set(name, value);
    }
}

template <typename T>
void write_result(Feature& out, const std::string& name, const std::vector<T>& v, const MissingValue&) {
    out.set(name, v);
}

}  // namespace detail

// The shared part of the built-in statistics. X provides, for each value type T,
// `result(const StatsAccumulator<T>&)`, whose return type fixes both what is written and the
// field type reported by result_type(), so the two cannot disagree. K is what it reads.
template <typename X, Keeps K = Keeps::totals>
class OperationImpl : public Operation {
public:
    // For the stats without options: throws std::runtime_error("Unexpected argument(s) to
    // stat: " + stat) unless options is empty, after the checks of Operation.
    OperationImpl(std::string stat, std::string name, RasterSource* values, RasterSource* weights,
                  OperationOptions options)
        : Operation(std::move(stat), std::move(name), values, weights) {
        reject_unexpected_options(options, this->stat);
    }

    // Read by the stat table, which holds the facts of every statistic.
    static constexpr Keeps keeps = K;

    std::unique_ptr<Operation> clone() const override { return std::make_unique<X>(static_cast<const X&>(*this)); }

    bool requires_variance() const override { return K == Keeps::variance; }
    bool requires_histogram() const override { return K == Keeps::histogram; }
    bool requires_stored_values() const override { return K == Keeps::values; }
    bool requires_stored_weights() const override { return K == Keeps::weights; }
    bool requires_stored_coverage_fractions() const override { return K == Keeps::coverage_fractions; }
    bool requires_xy() const override { return K == Keeps::xy; }

    FieldType result_type() const override {
        return with_value_type(values->value_type(), [](auto tag) {
            using T = typename decltype(tag)::type;
            using R = std::decay_t<decltype(std::declval<const X&>().result(std::declval<const StatsAccumulator<T>&>()))>;
            return detail::result_field_type<R>::value;
        });
    }

    using Operation::set_result;

    void set_result(const StatsVariant& stats, Feature& out) const override {
        std::visit(
            [&](const auto& acc) { detail::write_result(out, name, static_cast<const X&>(*this).result(acc), missing); },
            stats);
    }

protected:
    // For stats that read their own options.
    OperationImpl(std::string stat, std::string name, RasterSource* values, RasterSource* weights)
        : Operation(std::move(stat), std::move(name), values, weights) {}
};

// ---- Scalar statistics, written as float (a DOUBLE field holding the widened float) ----

class COUNT : public OperationImpl<COUNT> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.count(); }
};

class SUM : public OperationImpl<SUM> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.sum(); }
};

class MEAN : public OperationImpl<MEAN> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.mean(); }
};

class WEIGHTED_SUM : public OperationImpl<WEIGHTED_SUM> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.weighted_sum(); }
};

class WEIGHTED_MEAN : public OperationImpl<WEIGHTED_MEAN> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.weighted_mean(); }
};

class VARIANCE : public OperationImpl<VARIANCE, Keeps::variance> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.variance(); }
};

class STDEV : public OperationImpl<STDEV, Keeps::variance> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.stdev(); }
};

class WEIGHTED_VARIANCE : public OperationImpl<WEIGHTED_VARIANCE, Keeps::variance> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.weighted_variance(); }
};

class WEIGHTED_STDEV : public OperationImpl<WEIGHTED_STDEV, Keeps::variance> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.weighted_stdev(); }
};

class COV : public OperationImpl<COV, Keeps::variance> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    float result(const StatsAccumulator<T>& s) const { return s.coefficient_of_variation(); }
};

// ---- Values of the raster type, or the missing value ----

class MIN : public OperationImpl<MIN> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::optional<T> result(const StatsAccumulator<T>& s) const { return s.min(); }
};

class MAX : public OperationImpl<MAX> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::optional<T> result(const StatsAccumulator<T>& s) const { return s.max(); }
};

class MAJORITY : public OperationImpl<MAJORITY, Keeps::histogram> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::optional<T> result(const StatsAccumulator<T>& s) const { return s.mode(); }
};

class MINORITY : public OperationImpl<MINORITY, Keeps::histogram> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::optional<T> result(const StatsAccumulator<T>& s) const { return s.minority(); }
};

class MEDIAN : public OperationImpl<MEDIAN, Keeps::histogram> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::optional<T> result(const StatsAccumulator<T>& s) const { return s.quantile(0.5); }
};

class Quantile : public OperationImpl<Quantile, Keeps::histogram> {
public:
    // Reads option "q" (extract_arg) and appends "_" and trunc(q * 100) to name. Throws
    // std::invalid_argument("Quantile must be between 0 and 1.") for q < 0 or q > 1 (NaN is
    // rejected later, when a non-empty accumulator is read), and the errors of extract_arg and
    // of unexpected options, in that order, after those of Operation.
    Quantile(std::string stat, std::string name, RasterSource* values, RasterSource* weights,
             OperationOptions options);

    template <typename T>
    std::optional<T> result(const StatsAccumulator<T>& s) const { return s.quantile(q); }

    double q;
};

// ---- Counts and lists ----

class VARIETY : public OperationImpl<VARIETY, Keeps::histogram> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::size_t result(const StatsAccumulator<T>& s) const { return s.variety(); }
};

// In the table's order, which "frac" and "weighted_frac" share.
class Unique : public OperationImpl<Unique, Keeps::histogram> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::vector<T> result(const StatsAccumulator<T>& s) const { return s.distinct_values(); }
};

// The covered fraction of every distinct value (N = 1: weighted by the weights raster), in the
// order of "unique".
template <int N>
class Frac : public OperationImpl<Frac<N>, Keeps::histogram> {
    static_assert(N == 0 || N == 1, "Frac is unweighted (0) or weighted (1)");

public:
    using OperationImpl<Frac<N>, Keeps::histogram>::OperationImpl;
    template <typename T>
    std::vector<double> result(const StatsAccumulator<T>& s) const {
        const std::vector<T> keys = s.distinct_values();
        std::vector<double> fractions;
        fractions.reserve(keys.size());
        for (const T& v : keys) {
            // Every key of the table has a fraction; value() guards that.
            fractions.push_back(static_cast<double>(N == 0 ? s.frac(v).value() : s.weighted_frac(v).value()));
        }
        return fractions;
    }
};

class VALUES : public OperationImpl<VALUES, Keeps::values> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    const std::vector<T>& result(const StatsAccumulator<T>& s) const { return s.values(); }
};

class WEIGHTS : public OperationImpl<WEIGHTS, Keeps::weights> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    const std::vector<double>& result(const StatsAccumulator<T>& s) const { return s.weights(); }
};

class COVERAGE : public OperationImpl<COVERAGE, Keeps::coverage_fractions> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    const std::vector<float>& result(const StatsAccumulator<T>& s) const { return s.coverage_fractions(); }
};

// ---- Cell positions ----

class CENTER_X : public OperationImpl<CENTER_X, Keeps::xy> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    const std::vector<double>& result(const StatsAccumulator<T>& s) const { return s.center_x(); }
};

class CENTER_Y : public OperationImpl<CENTER_Y, Keeps::xy> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    const std::vector<double>& result(const StatsAccumulator<T>& s) const { return s.center_y(); }
};

// The x or y of the centre of the cell where the smallest or largest value was first found;
// NaN while nothing has been accumulated.
enum class Extreme { min, max };
enum class Axis { x, y };

template <Extreme E, Axis A>
class ExtremeCenter : public OperationImpl<ExtremeCenter<E, A>, Keeps::xy> {
public:
    using OperationImpl<ExtremeCenter<E, A>, Keeps::xy>::OperationImpl;
    template <typename T>
    double result(const StatsAccumulator<T>& s) const {
        const auto xy = E == Extreme::min ? s.min_xy() : s.max_xy();
        if (!xy) return std::numeric_limits<double>::quiet_NaN();
        return A == Axis::x ? xy->first : xy->second;
    }
};

using MIN_CENTER_X = ExtremeCenter<Extreme::min, Axis::x>;
using MIN_CENTER_Y = ExtremeCenter<Extreme::min, Axis::y>;
using MAX_CENTER_X = ExtremeCenter<Extreme::max, Axis::x>;
using MAX_CENTER_Y = ExtremeCenter<Extreme::max, Axis::y>;

// The row-major index of the values source's cell under every stored centre, on the source's
// whole grid (not the feature's). Throws std::out_of_range("y") or ("x") for a centre outside it.
class CellId : public OperationImpl<CellId, Keeps::xy> {
public:
    using OperationImpl::OperationImpl;
    template <typename T>
    std::vector<std::int64_t> result(const StatsAccumulator<T>& s) const {
        const Grid<bounded_extent>& source = values->grid();
        const std::vector<double>& xs = s.center_x();
        const std::vector<double>& ys = s.center_y();
        std::vector<std::int64_t> ids(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const std::uint64_t row = source.row_of(ys[i]);
            const std::uint64_t col = source.col_of(xs[i]);
            ids[i] = static_cast<std::int64_t>(row * source.cols() + col);
        }
        return ids;
    }
};

}  // namespace zonix
