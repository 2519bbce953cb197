/*
 * Creates, finds, feeds and drops the accumulators kept under a feature's address and an
 * operation's key. The update_stats overloads pass to feed, which gets the accumulator, creating
 * it on first use, checks that the values raster holds the same cell type, and only then processes
 * the cells with that type known statically. Options are read when an accumulator is created, so
 * prepare must have seen the operations that share it before the first update. The maps are
 * changed without a lock.
 */
#include "zonix/processing/stats_registry.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zonix/operations/operation.h"
#include "zonix/raster/value_types.h"

namespace zonix {
namespace {

template <typename A>
struct accumulator_value;
template <typename T>
struct accumulator_value<StatsAccumulator<T>> {
    using type = T;
};

// A new accumulator of the alternative that a raster of variant index `index` needs.
StatsVariant make_accumulator(std::size_t index, const StatsOptions& options) {
    return with_value_type(index, [&](auto tag) {
        return StatsVariant(std::in_place_type<StatsAccumulator<typename decltype(tag)::type>>, options);
    });
}

[[noreturn]] void missing_key() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

// The NumPy name of a value type: float32, float64, int8, ..., uint64.
template <typename T>
std::string cell_type_name() {
    // Floating point is tested first because is_signed is true for float as well. A 2-byte signed
    // integer gives "int16", a 4-byte float gives "float32".
    const char* kind = std::is_floating_point_v<T> ? "float" : std::is_signed_v<T> ? "int" : "uint";
    return kind + std::to_string(sizeof(T) * 8);
}

std::string cell_type_name(std::size_t index) {
    return with_value_type(index, [](auto tag) { return cell_type_name<typename decltype(tag)::type>(); });
}

// A raster read of another cell type than the source's type sample. A bad variant access, as
// any mismatch of alternatives is, that says which raster and which types.
class CellTypeMismatch : public std::bad_variant_access {
public:
    // The text is built here and kept as a member because what() may not throw and returns a
    // pointer that must stay valid as long as the exception.
    CellTypeMismatch(const RasterSource& source, std::size_t sample, std::size_t read)
        : message_(raster_label(source.name()) + " returned " + cell_type_name(read) +
                   " cells after a type sample of " + cell_type_name(sample) +
                   " cells: a raster source has one cell type.") {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Refuses values whose alternative is not the accumulator's.
void check_cell_type(const StatsVariant& acc, const Operation& op, const RasterVariant& values) {
    if (values.valueless_by_exception()) throw std::bad_variant_access();
    if (acc.index() != values.index()) throw CellTypeMismatch(*op.values, acc.index(), values.index());
}

}  // namespace

void StatsRegistry::prepare(const Operation& op) {
    // Flags are combined with OR: if one operation needs variance and another a histogram, both
    // end up set, and an accumulator the two share serves both, whichever creates it.
    options_.calc_variance = options_.calc_variance || op.requires_variance();
    options_.store_histogram = options_.store_histogram || op.requires_histogram();
    options_.store_values = options_.store_values || op.requires_stored_values();
    options_.store_weights = options_.store_weights || op.requires_stored_weights();
    options_.store_coverage_fraction = options_.store_coverage_fraction || op.requires_stored_coverage_fractions();
    options_.store_xy = options_.store_xy || op.requires_xy();
}

StatsVariant& StatsRegistry::stats(const Feature& f, const Operation& op) {
    // Adds an empty map for a new feature. If creating the accumulator then throws, that map
    // stays, but has_stats still answers false since the key is missing.
    auto& per_feature = accumulators_[&f];
    const auto it = per_feature.find(op.key());
    if (it != per_feature.end()) {
        return it->second;
    }
    StatsVariant fresh = make_accumulator(op.values->value_type(), options_);
    return per_feature.emplace(op.key(), std::move(fresh)).first->second;
}

bool StatsRegistry::has_stats(const Feature& f, const Operation& op) const {
    const auto it = accumulators_.find(&f);
    return it != accumulators_.end() && it->second.count(op.key()) != 0;
}

const StatsVariant& StatsRegistry::stats(const Feature& f, const Operation& op) const {
    const auto it = accumulators_.find(&f);
    if (it == accumulators_.end()) {
        missing_key();
    }
    const auto found = it->second.find(op.key());
    if (found == it->second.end()) {
        missing_key();
    }
    return found->second;
}

void StatsRegistry::update_stats(const Feature& f, const Operation& op, const AbstractRaster<float>& coverage,
                                 const RasterVariant& values) {
    feed(f, op, coverage, values);
}

void StatsRegistry::update_stats(const Feature& f, const Operation& op, const AbstractRaster<float>& coverage,
                                 const RasterVariant& values, const RasterVariant& weights) {
    feed(f, op, coverage, values, weights);
}

void StatsRegistry::update_stats(const Feature& f, const Operation& op, const CoverageRuns& coverage,
                                 const RasterVariant& values) {
    feed(f, op, coverage, values);
}

void StatsRegistry::update_stats(const Feature& f, const Operation& op, const CoverageRuns& coverage,
                                 const RasterVariant& values, const RasterVariant& weights) {
    feed(f, op, coverage, values, weights);
}

template <typename Coverage>
void StatsRegistry::feed(const Feature& f, const Operation& op, const Coverage& coverage, const RasterVariant& values) {
    StatsVariant& acc = stats(f, op);
    check_cell_type(acc, op, values);
    // The check has shown that both variants hold the same alternative, so visiting the
    // accumulator alone fixes T for the values raster too.
    std::visit(
        [&](auto& a) {
            using T = typename accumulator_value<std::decay_t<decltype(a)>>::type;
            a.process(coverage, raster_of<T>(values));
        },
        acc);
}

template <typename Coverage>
void StatsRegistry::feed(const Feature& f, const Operation& op, const Coverage& coverage, const RasterVariant& values,
                         const RasterVariant& weights) {
    StatsVariant& acc = stats(f, op);
    check_cell_type(acc, op, values);
    // The weights are visited as well because their cell type is independent of T.
    std::visit(
        [&](auto& a, const auto& w) {
            using T = typename accumulator_value<std::decay_t<decltype(a)>>::type;
            const auto& v = raster_of<T>(values);
            // A null weights raster is refused before process, so the accumulator keeps its state.
            if (!w) {
                throw std::bad_variant_access();
            }
            a.process(coverage, v, *w);
        },
        acc, weights);
}

// The address is the key, so a later feature placed at the same address would otherwise add to
// these accumulators. References obtained from stats() for this feature end here.
void StatsRegistry::flush_feature(const Feature& f) { accumulators_.erase(&f); }

}  // namespace zonix
