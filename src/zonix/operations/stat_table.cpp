/*
 * Maps stat names to operation classes and builds operations from them. One constant table ties
 * each name to its facts and to a function that constructs the matching class; create_operation
 * finds the row and calls that function, while the other lookups hand out the facts alone. What an
 * accumulator must keep is read from the class, so the two cannot disagree. Quantile's constructor
 * is also here; it consumes an option and extends the field name.
 */
#include "zonix/operations/stat_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zonix/operations/errors.h"
#include "zonix/operations/operation.h"

namespace zonix {

namespace {

// NaN passes, since both comparisons with it are false; 0 and 1 themselves are accepted.
double checked_quantile(double q) {
    if (q < 0 || q > 1) {
        throw std::invalid_argument("Quantile must be between 0 and 1.");
    }
    return q;
}

// The suffix is q * 100 truncated, so 0.29 gives 28 (0.29 * 100 is just below 29 in double).
// q is NaN or within [0, 1] here; a NaN gives the most negative suffix rather than an undefined
// conversion.
std::string quantile_suffix(double q) {
    // Within [0, 1] the product is at most 100, so the cast cannot overflow: 0.5 gives "_50". NaN
    // is the one value unequal to itself, which is what the test below relies on.
    const double percent = q * 100;
    const std::int32_t whole = percent == percent ? static_cast<std::int32_t>(percent)
                                                  : std::numeric_limits<std::int32_t>::lowest();
    return "_" + std::to_string(whole);
}

using Factory = std::function<std::unique_ptr<Operation>(std::string, std::string, RasterSource*, RasterSource*,
                                                         OperationOptions)>;

// How a stat uses the weights raster.
enum class Weights { unused, read, required };

struct StatEntry {
    StatInfo info;
    Factory make;
};

// The entry of stat class X: its facts, with what the accumulator keeps taken from the class.
template <typename X>
StatEntry entry(const char* stat, ResultKind kind, ResultType type, Weights use = Weights::unused) {
    // Weights::read sets the first flag alone and Weights::required sets both, so a stat that
    // needs weights is also marked as using them.
    const StatInfo info{stat, use != Weights::unused, use == Weights::required, kind, type, X::keeps};
    return {info, [](std::string stat_name, std::string name, RasterSource* values, RasterSource* weights,
                     OperationOptions options) -> std::unique_ptr<Operation> {
                return std::make_unique<X>(std::move(stat_name), std::move(name), values, weights, std::move(options));
            }};
}

// Every built-in stat, by name, in alphabetical order, with its facts: the factory, stat_names()
// and stat_infos() all read it.
const std::vector<StatEntry>& stat_table() {
    using K = ResultKind;
    using T = ResultType;
    // Built on the first call and unchanged until program exit, so pointers to its rows can be
    // handed out. "majority" and "mode" build the same class and differ only in the stat name
    // passed on. "weights" uses a weights raster but does not require one.
    static const std::vector<StatEntry> table = {
        entry<CellId>("cell_id", K::cells, T::integer),
        entry<CENTER_X>("center_x", K::cells, T::double_precision),
        entry<CENTER_Y>("center_y", K::cells, T::double_precision),
        entry<COV>("coefficient_of_variation", K::scalar, T::single),
        entry<COUNT>("count", K::scalar, T::single),
        entry<COVERAGE>("coverage", K::cells, T::single),
        entry<Frac<0>>("frac", K::class_fractions, T::single),
        entry<MAJORITY>("majority", K::value, T::raster),
        entry<MAX>("max", K::value, T::raster),
        entry<MAX_CENTER_X>("max_center_x", K::scalar, T::double_precision),
        entry<MAX_CENTER_Y>("max_center_y", K::scalar, T::double_precision),
        entry<MEAN>("mean", K::scalar, T::single),
        entry<MEDIAN>("median", K::value, T::raster),
        entry<MIN>("min", K::value, T::raster),
        entry<MIN_CENTER_X>("min_center_x", K::scalar, T::double_precision),
        entry<MIN_CENTER_Y>("min_center_y", K::scalar, T::double_precision),
        entry<MINORITY>("minority", K::value, T::raster),
        entry<MAJORITY>("mode", K::value, T::raster),
        entry<Quantile>("quantile", K::value, T::raster),
        entry<STDEV>("stdev", K::scalar, T::single),
        entry<SUM>("sum", K::scalar, T::single),
        entry<Unique>("unique", K::classes, T::raster),
        entry<VALUES>("values", K::cells, T::raster),
        entry<VARIANCE>("variance", K::scalar, T::single),
        entry<VARIETY>("variety", K::scalar, T::integer),
        entry<Frac<1>>("weighted_frac", K::class_fractions, T::single, Weights::required),
        entry<WEIGHTED_MEAN>("weighted_mean", K::scalar, T::single, Weights::required),
        entry<WEIGHTED_STDEV>("weighted_stdev", K::scalar, T::single, Weights::required),
        entry<WEIGHTED_SUM>("weighted_sum", K::scalar, T::single, Weights::required),
        entry<WEIGHTED_VARIANCE>("weighted_variance", K::scalar, T::single, Weights::required),
        entry<WEIGHTS>("weights", K::cells, T::weights, Weights::read),
    };
    return table;
}

const StatEntry* find_entry(const std::string& name) {
    const auto& table = stat_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const StatEntry& e) { return name == e.info.name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

// Uses the base constructor without options, because the other one would reject "q" before it
// could be read. The base is initialised first, so its errors about rasters come before those
// about q.
Quantile::Quantile(std::string stat, std::string name, RasterSource* values, RasterSource* weights,
                   OperationOptions options)
    : OperationImpl(std::move(stat), std::move(name), values, weights), q(checked_quantile(extract_arg(options, "q"))) {
    // extract_arg has erased "q" by now, so whatever is left is unexpected. The members are
    // reached through this-> because the parameters of the same names were moved from.
    reject_unexpected_options(options, this->stat);
    // With q = 0.25, "dem_quantile" becomes "dem_quantile_25"; a name given in the descriptor gets
    // the suffix too.
    this->name += quantile_suffix(q);
}

std::unique_ptr<Operation> create_operation(std::string stat, std::string name, RasterSource* values,
                                            RasterSource* weights, OperationOptions options) {
    // Looked up before stat is moved from below; e points into the table and does not depend on
    // that string.
    const StatEntry* e = find_entry(stat);
    if (e == nullptr) {
        throw UnknownStatError(stat);
    }
    return e->make(std::move(stat), std::move(name), values, weights, std::move(options));
}

std::vector<std::string> stat_names() {
    std::vector<std::string> names;
    names.reserve(stat_table().size());
    for (const StatEntry& e : stat_table()) {
        names.emplace_back(e.info.name);
    }
    return names;
}

std::vector<StatInfo> stat_infos() {
    std::vector<StatInfo> infos;
    infos.reserve(stat_table().size());
    for (const StatEntry& e : stat_table()) {
        infos.push_back(e.info);
    }
    return infos;
}

const StatInfo* find_stat_info(const std::string& name) {
    const StatEntry* e = find_entry(name);
    // The pointer refers to the static table, so the caller must not free it; null means the name
    // is unknown.
    return e == nullptr ? nullptr : &e->info;
}

}  // namespace zonix
