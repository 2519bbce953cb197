#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace zonix {

// A stat descriptor that does not parse. The message is the fixed "Invalid stat descriptor. ..."
// text; fault() names the rule the text breaks and part() the text at fault: the argument
// (without its leading blanks) for raster_after_option, third_raster and malformed_option, the
// key for repeated_option, what is left over for left_over, and "" for the other faults.
class DescriptorError : public std::runtime_error {
public:
    enum class Fault {
        empty,
        no_stat,
        empty_argument,
        raster_after_option,
        third_raster,
        repeated_option,
        malformed_option,
        left_over,
    };

    DescriptorError(Fault fault, const std::string& reason, std::string part)
        : std::runtime_error("Invalid stat descriptor. " + reason), fault_(fault), part_(std::move(part)) {}

    Fault fault() const { return fault_; }
    const std::string& part() const { return part_; }
    // The whole descriptor, set by the parser.
    const std::string& descriptor() const { return descriptor_; }
    void set_descriptor(std::string descriptor) { descriptor_ = std::move(descriptor); }

private:
    Fault fault_;
    std::string part_;
    std::string descriptor_;
};

// A stat that cannot be built. The message is the fixed text people read; callers inspect the
// parts. stat() is the stat name as written; descriptor() the descriptor it came from, empty
// when the stat was not given as a descriptor (create_operation called directly).
class StatError : public std::runtime_error {
public:
    StatError(const std::string& message, std::string stat)
        : std::runtime_error(message), stat_(std::move(stat)) {}

    const std::string& stat() const { return stat_; }
    const std::string& descriptor() const { return descriptor_; }

    // Set by prepare_operations, the one place that knows which descriptor was being built.
    void set_descriptor(std::string descriptor) { descriptor_ = std::move(descriptor); }

private:
    std::string stat_;
    std::string descriptor_;
};

// "Unsupported stat: <stat>": no stat of that name (exact, case-sensitive).
class UnknownStatError : public StatError {
public:
    explicit UnknownStatError(const std::string& stat) : StatError("Unsupported stat: " + stat, stat) {}
};

// "Unknown raster <raster> in stat <stat>": a descriptor names a raster that was not given.
class UnknownRasterError : public StatError {
public:
    UnknownRasterError(std::string raster, const std::string& stat)
        : StatError("Unknown raster " + raster + " in stat " + stat, stat), raster_(std::move(raster)) {}

    const std::string& raster() const { return raster_; }

private:
    std::string raster_;
};

// A weighted stat without a weights raster: "No weights provided for weighted stat: <stat>" for
// one operation, "No weights specified for stat: <stat>" for a band of a band-by-band descriptor.
class MissingWeightsError : public StatError {
public:
    static MissingWeightsError for_operation(const std::string& stat) {
        return MissingWeightsError("No weights provided for weighted stat: " + stat, stat);
    }
    static MissingWeightsError for_band(const std::string& stat) {
        return MissingWeightsError("No weights specified for stat: " + stat, stat);
    }

private:
    MissingWeightsError(const std::string& message, const std::string& stat) : StatError(message, stat) {}
};

// A band-by-band descriptor over value and weight lists that cannot be paired: both have more
// than one band and their counts differ.
class BandCountError : public StatError {
public:
    BandCountError(const std::string& stat, std::size_t value_bands, std::size_t weight_bands)
        : StatError("Value and weight rasters must have a single band or the same number of bands.", stat),
          value_bands_(value_bands),
          weight_bands_(weight_bands) {}

    std::size_t value_bands() const { return value_bands_; }
    std::size_t weight_bands() const { return weight_bands_; }

private:
    std::size_t value_bands_;
    std::size_t weight_bands_;
};

}  // namespace zonix
