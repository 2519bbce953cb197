#pragma once

#include <memory>
#include <string>

namespace zonix {

class Feature;
class Operation;

// Creates the output features and receives them when finished. Processors call add_operation,
// add_column and add_geometry as they are configured, then, per input feature, create_feature,
// write and destroy the feature: write must copy what it keeps. finish is left to the owner.
class OutputWriter {
public:
    // A new, empty MapFeature.
    virtual std::unique_ptr<Feature> create_feature();

    virtual void write(const Feature& f) = 0;

    // Told about every operation added to a processor, with the caller's object. Does nothing.
    virtual void add_operation(const Operation& op);

    // Told about every input column added to a processor. Does nothing.
    virtual void add_column(const std::string& name);

    // Told each time geometry output is switched on. Does nothing.
    virtual void add_geometry();

    // Called by the writer's owner when processing is over. Does nothing.
    virtual void finish();

    // Whether write may be called by several threads at once, with the features in any order: a
    // writer that places every result by itself (by a field of it) says so, and a processor on
    // several threads then writes each result on the thread that computed it. No by default.
    virtual bool writes_concurrently() const;

    virtual ~OutputWriter();
};

}  // namespace zonix
