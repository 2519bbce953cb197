#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zonix/operations/operation_options.h"

namespace zonix {

class Operation;
class RasterSource;

// Builds the built-in operation for a stat name (exact, case-sensitive). weights may be null.
// Throws UnknownStatError ("Unsupported stat: " + stat) for unknown names, and passes on the
// errors of the stat's constructor.
std::unique_ptr<Operation> create_operation(std::string stat, std::string name, RasterSource* values,
                                            RasterSource* weights, OperationOptions options);

// The names create_operation accepts, in alphabetical order ("mode" is another name of "majority").
std::vector<std::string> stat_names();

}  // namespace zonix
