#pragma once

#include <cstdint>
#include <string>

#include "zonix/feature/feature.h"
#include "zonix/processing/output_writer.h"

namespace zonix {

class Operation;

// What a Python writer's write() receives: a stand-in for the processor's output feature, which
// is destroyed when write() returns. It forwards to that feature during the call; afterwards
// every use throws std::runtime_error, so that a writer keeping the object gets an error
// instead of reading freed memory. Python owns the stand-in itself.
class WrittenFeature : public Feature {
public:
    explicit WrittenFeature(const Feature& f) : target_(&f) {}

    // Called when write() returns: the feature is gone from then on.
    void expire() { target_ = nullptr; }

    using Feature::set;

    FieldType field_type(const std::string& name) const override { return target().field_type(name); }

    // Writes go to the output feature, as they did before there was a stand-in.
    void set(const std::string& name, const FieldArray<std::int64_t>& values) override { writable().set(name, values); }
    void set(const std::string& name, const FieldArray<std::int32_t>& values) override { writable().set(name, values); }
    void set(const std::string& name, const FieldArray<double>& values) override { writable().set(name, values); }
    void set(const std::string& name, std::int64_t value) override { writable().set(name, value); }
    void set(const std::string& name, std::int32_t value) override { writable().set(name, value); }
    void set(const std::string& name, double value) override { writable().set(name, value); }
    void set(const std::string& name, std::string value) override { writable().set(name, std::move(value)); }

    std::string get_string(const std::string& name) const override { return target().get_string(name); }
    double get_double(const std::string& name) const override { return target().get_double(name); }
    FieldArray<double> get_double_array(const std::string& name) const override {
        return target().get_double_array(name);
    }
    std::int32_t get_int(const std::string& name) const override { return target().get_int(name); }
    std::int64_t get_int64(const std::string& name) const override { return target().get_int64(name); }
    FieldArray<std::int32_t> get_int_array(const std::string& name) const override {
        return target().get_int_array(name);
    }
    FieldArray<std::int64_t> get_int64_array(const std::string& name) const override {
        return target().get_int64_array(name);
    }
    void set(const std::string& name, const FieldArray<std::uint64_t>& values) override { writable().set(name, values); }
    void set_uint64(const std::string& name, std::uint64_t value) override { writable().set_uint64(name, value); }
    std::uint64_t get_uint64(const std::string& name) const override { return target().get_uint64(name); }
    FieldArray<std::uint64_t> get_uint64_array(const std::string& name) const override {
        return target().get_uint64_array(name);
    }

    void copy_to(Feature& dst) const override { target().copy_to(dst); }
    const GEOSGeometry* geometry() const override { return target().geometry(); }
    void set_geometry(const GEOSGeometry* g) override { writable().set_geometry(g); }
    FieldValue get(const std::string& name) const override { return target().get(name); }

private:
    // Throws std::runtime_error once write() has returned.
    const Feature& target() const;
    // The output feature is the processor's own, not const; write() only sees it as const.
    Feature& writable() { return const_cast<Feature&>(target()); }

    const Feature* target_;
};

// Forwards the writer contract to the methods of a Python subclass of Writer. write is required;
// the other four do nothing when the class does not define them.
class PyWriter : public OutputWriter {
public:
    // The feature reaches Python as a WrittenFeature, valid only during the call. Throws
    // std::runtime_error naming PyWriter::write when the class has no write.
    void write(const Feature& f) override;

    // Python receives the caller's own Operation object (the one given to the processor).
    void add_operation(const Operation& op) override;
    void add_column(const std::string& name) override;
    void add_geometry() override;
    void finish() override;
};

}  // namespace zonix
