/*
 * Consumes a stat's options: extract_arg removes each option it has parsed, so that
 * reject_unexpected_options, called last, finds only those no constructor asked for.
 */
#include "zonix/operations/operation_options.h"

#include <cstdlib>
#include <stdexcept>

namespace zonix {

double extract_arg(OperationOptions& options, const std::string& key) {
    const auto it = options.find(key);
    if (it == options.end()) {
        throw std::runtime_error("Missing required argument: " + key);
    }
    const char* text = it->second.c_str();
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // An embedded NUL stops strtod early; that counts as unparsed text too.
    if (end != text + it->second.size()) {
        throw std::runtime_error("Failed to parse value of argument: " + key);
    }
    // Erased last, because text points into this entry and the size test above still reads it.
    options.erase(it);
    return value;
}

void reject_unexpected_options(const OperationOptions& options, const std::string& stat) {
    if (!options.empty()) {
        throw std::runtime_error("Unexpected argument(s) to stat: " + stat);
    }
}

}  // namespace zonix
