#pragma once

#include <map>
#include <unordered_map>

#include "zonix/raster/raster.h"
#include "zonix/raster/raster_source.h"
#include "zonix/stats/stats_accumulator.h"

namespace zonix {

class Feature;
class Operation;

// The accumulators of the features in flight, per feature and operation key. Operations over
// the same raster source objects have the same key and so share one accumulator; distinct
// sources never do, whatever their names. Features are known by address only: a feature must
// stay alive, at the same address, from its first update until flush_feature.
class StatsRegistry {
public:
    StatsRegistry() = default;

    // A registry whose accumulators are created with `options` (another registry's, say).
    explicit StatsRegistry(const StatsOptions& options) : options_(options) {}

    // Widens the options of accumulators created from now on to what op requires. Options are
    // only ever added.
    void prepare(const Operation& op);

    // The accumulator of (f, op's key), created on first use with the current options and the
    // value type of op's values source (its value_type()). Throws std::bad_variant_access when
    // the source names no value type.
    StatsVariant& stats(const Feature& f, const Operation& op);

    // Creates nothing.
    bool has_stats(const Feature& f, const Operation& op) const;

    // Lookup only: throws std::out_of_range("invalid unordered_map<K, T> key") when absent.
    const StatsVariant& stats(const Feature& f, const Operation& op) const;

    // Feeds (f, op)'s accumulator. Throws std::bad_variant_access, naming the raster and both
    // cell types, when the values raster is not of the accumulator's type (nothing is
    // accumulated then); the weights may be of any type.
    void update_stats(const Feature& f, const Operation& op, const AbstractRaster<float>& coverage,
                      const RasterVariant& values);
    void update_stats(const Feature& f, const Operation& op, const AbstractRaster<float>& coverage,
                      const RasterVariant& values, const RasterVariant& weights);

    // The same with the coverage as row runs.
    void update_stats(const Feature& f, const Operation& op, const CoverageRuns& coverage, const RasterVariant& values);
    void update_stats(const Feature& f, const Operation& op, const CoverageRuns& coverage, const RasterVariant& values,
                      const RasterVariant& weights);

    // Drops all of f's accumulators; nothing happens when it has none.
    void flush_feature(const Feature& f);

    const StatsOptions& options() const { return options_; }

private:
    // For both kinds of coverage.
    template <typename Coverage>
    void feed(const Feature& f, const Operation& op, const Coverage& coverage, const RasterVariant& values);
    template <typename Coverage>
    void feed(const Feature& f, const Operation& op, const Coverage& coverage, const RasterVariant& values,
              const RasterVariant& weights);

    // A feature holds few keys; an ordered map keeps the accumulators at fixed addresses.
    std::unordered_map<const Feature*, std::map<RasterPair, StatsVariant>> accumulators_;
    StatsOptions options_;
};

}  // namespace zonix
