#pragma once

#include <map>
#include <string>

namespace zonix {

// Options of a stat as text, by name (the keyword arguments of a descriptor). Stat constructors
// take the options they know out of the map and reject whatever is left.
using OperationOptions = std::map<std::string, std::string>;

// Takes option `key` out of the map and parses it as a number with strtod (current locale;
// "inf", "nan", exponents accepted; an empty text is 0). Throws std::runtime_error "Missing
// required argument: " + key, or "Failed to parse value of argument: " + key when text is left
// after the number; the entry stays in the map then.
double extract_arg(OperationOptions& options, const std::string& key);

// Throws std::runtime_error("Unexpected argument(s) to stat: " + stat) unless the map is empty.
void reject_unexpected_options(const OperationOptions& options, const std::string& stat);

}  // namespace zonix
