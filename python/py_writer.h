#pragma once

#include <string>

#include "zonix/processing/output_writer.h"

namespace zonix {

class Feature;
class Operation;

// Forwards the writer contract to the methods of a Python subclass of Writer. write is required;
// the other four do nothing when the class does not define them.
class PyWriter : public OutputWriter {
public:
    // The feature reaches Python as a FeatureBase that does not own it and is valid only during
    // the call. Throws std::runtime_error naming PyWriter::write when the class has no write.
    void write(const Feature& f) override;

    // Python receives the caller's own Operation object (the one given to the processor).
    void add_operation(const Operation& op) override;
    void add_column(const std::string& name) override;
    void add_geometry() override;
    void finish() override;
};

}  // namespace zonix
