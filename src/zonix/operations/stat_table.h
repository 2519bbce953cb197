#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zonix/operations/operation_options.h"

namespace zonix {

class Operation;
class RasterSource;

// What the accumulator must keep for a built-in statistic, beyond its fixed-size totals.
enum class Keeps { totals, variance, histogram, values, weights, coverage_fractions, xy };

// What a statistic writes for one feature.
enum class ResultKind {
    scalar,           // one number (count, mean, variety, min_center_x, ...)
    value,            // one value of the values raster, or the missing value without cells (min, median, ...)
    cells,            // one entry per accumulated cell, in feeding order (values, coverage, cell_id, ...)
    classes,          // the distinct values of the raster (unique)
    class_fractions,  // one share per distinct value, in the order of unique (frac, weighted_frac)
};

// The type of the numbers it writes.
enum class ResultType {
    single,   // computed in double, rounded to single precision and written widened to double
    raster,   // the values raster's cell type (integers, or floats of its precision)
    weights,  // the weights raster's cell type, widened to double; 1.0 without weights
    double_precision,
    integer,  // 64-bit integers
};

// The facts about one built-in statistic, kept in its entry of the stat table.
struct StatInfo {
    const char* name;
    bool uses_weights;   // reads the weights raster; every other stat is computed without it
    bool needs_weights;  // refused without a weights raster (the "weighted" stats)
    ResultKind kind;
    ResultType type;
    Keeps keeps;
};

// Builds the built-in operation for a stat name (exact, case-sensitive). weights may be null.
// Throws UnknownStatError ("Unsupported stat: " + stat) for unknown names, and passes on the
// errors of the stat's constructor.
std::unique_ptr<Operation> create_operation(std::string stat, std::string name, RasterSource* values,
                                            RasterSource* weights, OperationOptions options);

// The names create_operation accepts, in alphabetical order ("mode" is another name of "majority").
std::vector<std::string> stat_names();

// The facts of every built-in stat, in the order of stat_names().
std::vector<StatInfo> stat_infos();

// The facts of the stat called `name`, or null when there is none.
const StatInfo* find_stat_info(const std::string& name);

}  // namespace zonix
