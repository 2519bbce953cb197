#pragma once

#include <geos_c.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zonix {

// The type of a field, as Feature::field_type gives it. The codes are fixed: callers switch on
// them, and a subclass may hand back any int, which the shared operations refuse. The unsigned
// kinds came last, so the other codes stay.
enum class FieldType : int {
    STRING = 0,
    DOUBLE = 1,
    DOUBLE_ARRAY = 2,
    INT = 3,
    INT64 = 4,
    INT_ARRAY = 5,
    INT64_ARRAY = 6,
    UINT64 = 7,
    UINT64_ARRAY = 8,
};

// A one-dimensional run of field values: a view of someone else's memory (owned == false) or an
// owner of its buffer (owned == true). Copying always makes an owning deep copy, so a view only
// exists where one is made explicitly. Moving hands the buffer (or the view) over and leaves the
// source an empty view. data, size and owned are for reading; the factories and the copy and
// move operations keep them in step with the buffer.
template <typename T>
struct FieldArray {
    const T* data = nullptr;
    std::uint64_t size = 0;
    bool owned = false;

    FieldArray() = default;

    // Borrows `n` elements at `p`; the caller keeps them alive while the view is used.
    static FieldArray view(const T* p, std::uint64_t n) {
        FieldArray a;
        a.data = p;
        a.size = n;
        return a;
    }

    // An owning copy of `n` elements at `p`.
    static FieldArray copy_of(const T* p, std::uint64_t n) {
        FieldArray a;
        a.buffer_ = std::make_unique<T[]>(n);
        std::copy_n(p, n, a.buffer_.get());
        a.data = a.buffer_.get();
        a.size = n;
        a.owned = true;
        return a;
    }

    FieldArray(const FieldArray& o) : FieldArray(copy_of(o.data, o.size)) {}

    FieldArray(FieldArray&& o) noexcept
        : data(std::exchange(o.data, nullptr)),
          size(std::exchange(o.size, 0)),
          owned(std::exchange(o.owned, false)),
          buffer_(std::move(o.buffer_)) {}

    FieldArray& operator=(const FieldArray& o) {
        if (this != &o) *this = copy_of(o.data, o.size);
        return *this;
    }

    FieldArray& operator=(FieldArray&& o) noexcept {
        if (this != &o) {
            data = std::exchange(o.data, nullptr);
            size = std::exchange(o.size, 0);
            owned = std::exchange(o.owned, false);
            buffer_ = std::move(o.buffer_);
        }
        return *this;
    }

    ~FieldArray() = default;

    const T* begin() const { return data; }
    const T* end() const { return data + size; }

private:
    // Holds what data points to when owned; null for a view.
    std::unique_ptr<T[]> buffer_;
};

// One field value. The alternative order is the variant index, which differs from the FieldType
// code for INT, INT64 and DOUBLE_ARRAY. Default: an empty string. Array alternatives own their
// buffer.
using FieldValue = std::variant<std::string, double, std::int32_t, std::int64_t, FieldArray<double>,
                                FieldArray<std::int32_t>, FieldArray<std::int64_t>, std::uint64_t,
                                FieldArray<std::uint64_t>>;

// Releases a feature's geometry on the GEOS context that made it.
struct FeatureGeometryDeleter {
    GEOSContextHandle_t context = nullptr;
    void operator()(GEOSGeometry* g) const {
        if (g != nullptr) GEOSGeom_destroy_r(context, g);
    }
};
using FeatureGeometry = std::unique_ptr<GEOSGeometry, FeatureGeometryDeleter>;

// One vector record: named, typed fields and an optional geometry.
//
// The typed setters and typed getters marked "= 0" are the storage contract of a subclass; every
// other setter and get() are built on them. Subclasses that override some overloads of set()
// bring the rest back with `using Feature::set;`.
class Feature {
public:
    virtual ~Feature() = default;

    // The field's type; a subclass may give a code outside the enumerators.
    virtual FieldType field_type(const std::string& name) const = 0;

    // Copies field `name` of `src` with its own type. An unknown type code copies nothing.
    virtual void set(const std::string& name, const Feature& src);

    // Stored as INT64; above 2^63 - 1 throws std::runtime_error and stores nothing.
    virtual void set(const std::string& name, std::size_t value);

    // Vector setters copy the elements; float widens to DOUBLE_ARRAY, int8 and int16 to INT_ARRAY.
    virtual void set(const std::string& name, const std::vector<double>& values);
    virtual void set(const std::string& name, const std::vector<float>& values);
    virtual void set(const std::string& name, const std::vector<std::int64_t>& values);
    virtual void set(const std::string& name, const std::vector<std::int32_t>& values);
    virtual void set(const std::string& name, const std::vector<std::int16_t>& values);
    virtual void set(const std::string& name, const std::vector<std::int8_t>& values);
    virtual void set(const std::string& name, const FieldArray<float>& values);

    // Stored as DOUBLE; a NaN becomes the canonical quiet NaN.
    virtual void set(const std::string& name, float value);

    virtual void set(const std::string& name, const FieldArray<std::int64_t>& values) = 0;
    virtual void set(const std::string& name, const FieldArray<std::int32_t>& values) = 0;
    virtual void set(const std::string& name, const FieldArray<double>& values) = 0;
    virtual void set(const std::string& name, std::int64_t value) = 0;
    virtual void set(const std::string& name, std::int32_t value) = 0;
    virtual void set(const std::string& name, double value) = 0;
    // May move from `value`.
    virtual void set(const std::string& name, std::string value) = 0;

    virtual std::string get_string(const std::string& name) const = 0;
    virtual double get_double(const std::string& name) const = 0;
    virtual FieldArray<double> get_double_array(const std::string& name) const = 0;
    virtual std::int32_t get_int(const std::string& name) const = 0;
    virtual std::int64_t get_int64(const std::string& name) const = 0;
    virtual FieldArray<std::int32_t> get_int_array(const std::string& name) const = 0;
    virtual FieldArray<std::int64_t> get_int64_array(const std::string& name) const = 0;

    // Copies every field, then the geometry (null clears the destination's).
    virtual void copy_to(Feature& dst) const = 0;

    // Null when the feature has none. The feature keeps ownership.
    virtual const GEOSGeometry* geometry() const = 0;

    // Makes geometry() ready without anything but `context`, for a feature whose geometry is made
    // on first need (parsed from its text, say): a thread that alone holds the feature calls it
    // with its own context, and geometry() then answers on any thread. Failures are those of
    // making the geometry. Does nothing for a feature that holds its geometry already, as most do.
    virtual void ready_geometry(GEOSContextHandle_t context) const { static_cast<void>(context); }

    // Stores the geometry without taking `g` over; null removes it.
    virtual void set_geometry(const GEOSGeometry* g) = 0;

    // The field's value with its own type; arrays come back owning their buffer. A type code
    // outside the enumerators throws std::runtime_error.
    virtual FieldValue get(const std::string& name) const;

    // Unsigned 64-bit fields (UINT64, UINT64_ARRAY). The scalar setter has its own name, since
    // set(name, std::size_t) stores an INT64 and std::uint64_t may be the same type.
    virtual void set(const std::string& name, const std::vector<std::uint64_t>& values);
    virtual void set(const std::string& name, const FieldArray<std::uint64_t>& values) = 0;
    virtual void set_uint64(const std::string& name, std::uint64_t value) = 0;
    virtual std::uint64_t get_uint64(const std::string& name) const = 0;
    virtual FieldArray<std::uint64_t> get_uint64_array(const std::string& name) const = 0;
};

// The in-memory feature: a hash map of fields and an owned clone of the geometry, released on
// the geometry copy context. Move-only; copies go through the constructor from a Feature.
//
// A missing field name throws std::out_of_range from field_type and every getter; a getter of
// another type than the stored one throws std::bad_variant_access. Setters create the field or
// replace it, type included.
class MapFeature : public Feature {
public:
    MapFeature();

    // Every field of `src` with its type, and an independent copy of its geometry.
    explicit MapFeature(const Feature& src);

    // The same, with the geometry cloned and later released on `context` instead of the
    // geometry copy context, for a copy that one thread makes, holds and destroys without the
    // interpreter lock. The context must outlive the feature.
    MapFeature(const Feature& src, GEOSContextHandle_t context);

    MapFeature(MapFeature&& o) noexcept;
    MapFeature& operator=(MapFeature&& o) noexcept;

    using Feature::set;

    FieldType field_type(const std::string& name) const override;

    void set(const std::string& name, const FieldArray<std::int64_t>& values) override;
    void set(const std::string& name, const FieldArray<std::int32_t>& values) override;
    void set(const std::string& name, const FieldArray<double>& values) override;
    void set(const std::string& name, std::int64_t value) override;
    void set(const std::string& name, std::int32_t value) override;
    void set(const std::string& name, double value) override;
    void set(const std::string& name, std::string value) override;

    std::string get_string(const std::string& name) const override;
    double get_double(const std::string& name) const override;
    FieldArray<double> get_double_array(const std::string& name) const override;
    std::int32_t get_int(const std::string& name) const override;
    std::int64_t get_int64(const std::string& name) const override;
    FieldArray<std::int32_t> get_int_array(const std::string& name) const override;
    FieldArray<std::int64_t> get_int64_array(const std::string& name) const override;

    void set(const std::string& name, const FieldArray<std::uint64_t>& values) override;
    void set_uint64(const std::string& name, std::uint64_t value) override;
    std::uint64_t get_uint64(const std::string& name) const override;
    FieldArray<std::uint64_t> get_uint64_array(const std::string& name) const override;

    // Visits the fields in the hash map's order, which is arbitrary.
    void copy_to(Feature& dst) const override;

    const GEOSGeometry* geometry() const override { return geometry_.get(); }

    // Clones `g` before releasing the held geometry, so `g` may be this feature's own.
    void set_geometry(const GEOSGeometry* g) override;

private:
    const FieldValue& find(const std::string& name) const;

    std::unordered_map<std::string, FieldValue> fields_;
    FeatureGeometry geometry_;
};

}  // namespace zonix
