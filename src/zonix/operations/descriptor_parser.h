#pragma once

#include <map>
#include <string>

namespace zonix {

// One parsed stat descriptor such as "m=quantile(dem,q=0.25)". Texts are kept as given; the
// operation factory interprets the stat name and the argument values.
struct StatDescriptor {
    std::string name;     // output field name before "=", or empty
    std::string values;   // first positional argument (values raster name), or empty
    std::string weights;  // second positional argument (weights raster name), or empty
    std::string stat;     // never empty in a parsed descriptor
    std::map<std::string, std::string> args;  // keyword arguments, each key once
};

// Splits a descriptor into its parts. Throws DescriptorError (errors.h, a std::runtime_error)
// with an "Invalid stat descriptor. ..." message for malformed text. Runs in time linear in the
// descriptor's length.
StatDescriptor parse_stat_descriptor(const std::string& descriptor);

}  // namespace zonix
