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
    const double percent = q * 100;
    const std::int32_t whole = percent == percent ? static_cast<std::int32_t>(percent)
                                                  : std::numeric_limits<std::int32_t>::lowest();
    return "_" + std::to_string(whole);
}

using Factory = std::function<std::unique_ptr<Operation>(std::string, std::string, RasterSource*, RasterSource*,
                                                         OperationOptions)>;

template <typename X>
Factory make() {
    return [](std::string stat, std::string name, RasterSource* values, RasterSource* weights,
              OperationOptions options) -> std::unique_ptr<Operation> {
        return std::make_unique<X>(std::move(stat), std::move(name), values, weights, std::move(options));
    };
}

struct StatEntry {
    const char* name;
    Factory make;
};

// Every built-in stat, by name, in alphabetical order: the factory and stat_names() both read it.
const std::vector<StatEntry>& stat_table() {
    static const std::vector<StatEntry> table = {
        {"cell_id", make<CellId>()},
        {"center_x", make<CENTER_X>()},
        {"center_y", make<CENTER_Y>()},
        {"coefficient_of_variation", make<COV>()},
        {"count", make<COUNT>()},
        {"coverage", make<COVERAGE>()},
        {"frac", make<Frac<0>>()},
        {"majority", make<MAJORITY>()},
        {"max", make<MAX>()},
        {"max_center_x", make<MAX_CENTER_X>()},
        {"max_center_y", make<MAX_CENTER_Y>()},
        {"mean", make<MEAN>()},
        {"median", make<MEDIAN>()},
        {"min", make<MIN>()},
        {"min_center_x", make<MIN_CENTER_X>()},
        {"min_center_y", make<MIN_CENTER_Y>()},
        {"minority", make<MINORITY>()},
        {"mode", make<MAJORITY>()},
        {"quantile", make<Quantile>()},
        {"stdev", make<STDEV>()},
        {"sum", make<SUM>()},
        {"unique", make<Unique>()},
        {"values", make<VALUES>()},
        {"variance", make<VARIANCE>()},
        {"variety", make<VARIETY>()},
        {"weighted_frac", make<Frac<1>>()},
        {"weighted_mean", make<WEIGHTED_MEAN>()},
        {"weighted_stdev", make<WEIGHTED_STDEV>()},
        {"weighted_sum", make<WEIGHTED_SUM>()},
        {"weighted_variance", make<WEIGHTED_VARIANCE>()},
        {"weights", make<WEIGHTS>()},
    };
    return table;
}

}  // namespace

Quantile::Quantile(std::string stat, std::string name, RasterSource* values, RasterSource* weights,
                   OperationOptions options)
    : OperationImpl(std::move(stat), std::move(name), values, weights), q(checked_quantile(extract_arg(options, "q"))) {
    reject_unexpected_options(options, this->stat);
    this->name += quantile_suffix(q);
}

std::unique_ptr<Operation> create_operation(std::string stat, std::string name, RasterSource* values,
                                            RasterSource* weights, OperationOptions options) {
    const auto& table = stat_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const StatEntry& e) { return stat == e.name; });
    if (it == table.end()) {
        throw UnknownStatError(stat);
    }
    return it->make(std::move(stat), std::move(name), values, weights, std::move(options));
}

std::vector<std::string> stat_names() {
    std::vector<std::string> names;
    names.reserve(stat_table().size());
    for (const StatEntry& e : stat_table()) {
        names.emplace_back(e.name);
    }
    return names;
}

}  // namespace zonix
