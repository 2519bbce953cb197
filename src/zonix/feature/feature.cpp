/*
 * Turns the many setter and getter overloads of a feature into a few typed storage calls, and
 * stores fields for MapFeature in a hash map of variants. The base class widens or views its input
 * and forwards it to a virtual setter of a stored type; copying between features dispatches on the
 * source's type code, then pairs the matching getter and setter. MapFeature copies arrays on the
 * way in and again on the way out, so no caller shares its buffers. Its geometry pointer carries
 * the GEOS context in the deleter, which therefore has to be set before a geometry is cloned.
 */
#include "zonix/feature/feature.h"

#include "zonix/geos/contexts.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zonix {
namespace {

// Bit pattern 0x7FF8000000000000, whatever NaN payload the float carried.
double canonical_nan() {
    const std::uint64_t bits = 0x7FF8000000000000ULL;
    // memcpy moves the bits without the undefined behaviour of reading an integer through a double
    // pointer.
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// A getter's result inside a FieldValue, which must own its buffer.
template <typename T>
FieldArray<T> owning(FieldArray<T>&& a) {
    // A named rvalue reference is an lvalue, so an owned buffer needs std::move to change hands,
    // while the line below picks the copy constructor and turns a view into an owning deep copy.
    if (a.owned) return std::move(a);
    return FieldArray<T>(a);
}

template <typename T>
FieldValue array_value(const FieldArray<T>& a) {
    return FieldValue(std::in_place_type<FieldArray<T>>, FieldArray<T>::copy_of(a.data, a.size));
}

}  // namespace

// The type is asked first, so a source that throws for a missing name does so before this feature
// changes. The array getters return temporaries that die at the end of each statement, so a setter
// has to copy the elements and not keep the pointer.
void Feature::set(const std::string& name, const Feature& src) {
    switch (src.field_type(name)) {
        case FieldType::STRING: set(name, src.get_string(name)); break;
        case FieldType::DOUBLE: set(name, src.get_double(name)); break;
        case FieldType::DOUBLE_ARRAY: set(name, src.get_double_array(name)); break;
        case FieldType::INT: set(name, src.get_int(name)); break;
        case FieldType::INT64: set(name, src.get_int64(name)); break;
        case FieldType::INT_ARRAY: set(name, src.get_int_array(name)); break;
        case FieldType::INT64_ARRAY: set(name, src.get_int64_array(name)); break;
        // Goes through set_uint64 because set with a std::size_t stores an INT64 and rejects
        // values of 2^63 and above.
        case FieldType::UINT64: set_uint64(name, src.get_uint64(name)); break;
        case FieldType::UINT64_ARRAY: set(name, src.get_uint64_array(name)); break;
        default: break;
    }
}

void Feature::set(const std::string& name, std::size_t value) {
    // With a 64-bit std::size_t, 9223372036854775807 passes and 9223372036854775808 throws;
    // without the test the cast below could turn it negative.
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error("Value is too large to store as 64-bit integer.");
    }
    set(name, static_cast<std::int64_t>(value));
}

// Only borrows the vector's memory for the duration of the call; the FieldArray setter it reaches
// must copy before returning.
void Feature::set(const std::string& name, const std::vector<double>& values) {
    set(name, FieldArray<double>::view(values.data(), values.size()));
}

// Takes two hops: this view reaches the FieldArray<float> setter, which widens into a temporary
// vector of doubles, and that vector goes through the double overload above.
void Feature::set(const std::string& name, const std::vector<float>& values) {
    set(name, FieldArray<float>::view(values.data(), values.size()));
}

void Feature::set(const std::string& name, const std::vector<std::int64_t>& values) {
    set(name, FieldArray<std::int64_t>::view(values.data(), values.size()));
}

void Feature::set(const std::string& name, const std::vector<std::uint64_t>& values) {
    set(name, FieldArray<std::uint64_t>::view(values.data(), values.size()));
}

void Feature::set(const std::string& name, const std::vector<std::int32_t>& values) {
    set(name, FieldArray<std::int32_t>::view(values.data(), values.size()));
}

// The widened temporary lives until the call returns, long enough for the view made of it in the
// int32 overload.
void Feature::set(const std::string& name, const std::vector<std::int16_t>& values) {
    set(name, std::vector<std::int32_t>(values.begin(), values.end()));
}

void Feature::set(const std::string& name, const std::vector<std::int8_t>& values) {
    set(name, std::vector<std::int32_t>(values.begin(), values.end()));
}

void Feature::set(const std::string& name, const FieldArray<float>& values) {
    set(name, std::vector<double>(values.begin(), values.end()));
}

// Widening is exact but keeps the float's rounding: 0.1f is stored as about 0.10000000149, not as
// 0.1.
void Feature::set(const std::string& name, float value) {
    set(name, std::isnan(value) ? canonical_nan() : static_cast<double>(value));
}

FieldValue Feature::get(const std::string& name) const {
    // Codes outside the enumerators, negative ones included, reach the default.
    switch (field_type(name)) {
        case FieldType::STRING: return FieldValue(std::in_place_index<0>, get_string(name));
        case FieldType::DOUBLE: return FieldValue(std::in_place_index<1>, get_double(name));
        // The index is the variant's position, not the type code: INT has code 3 but index 2, and
        // DOUBLE_ARRAY has code 2 but index 4. A new alternative needs its case here and its entry
        // in MapFeature::field_type.
        case FieldType::INT: return FieldValue(std::in_place_index<2>, get_int(name));
        case FieldType::INT64: return FieldValue(std::in_place_index<3>, get_int64(name));
        case FieldType::DOUBLE_ARRAY: return FieldValue(std::in_place_index<4>, owning(get_double_array(name)));
        case FieldType::INT_ARRAY: return FieldValue(std::in_place_index<5>, owning(get_int_array(name)));
        case FieldType::INT64_ARRAY: return FieldValue(std::in_place_index<6>, owning(get_int64_array(name)));
        case FieldType::UINT64: return FieldValue(std::in_place_index<7>, get_uint64(name));
        case FieldType::UINT64_ARRAY: return FieldValue(std::in_place_index<8>, owning(get_uint64_array(name)));
        default: throw std::runtime_error("Unsupported type in Feature::get");
    }
}

// The deleter gets its context even though the pointer is null, since set_geometry later reads the
// context from there.
MapFeature::MapFeature() : geometry_(nullptr, FeatureGeometryDeleter{geometry_copy_context()}) {}

MapFeature::MapFeature(const Feature& src) : MapFeature() {
    src.copy_to(*this);
    // A source's copy_to need not pass its geometry on; the clone is made here regardless.
    if (const GEOSGeometry* g = src.geometry()) set_geometry(g);
}

MapFeature::MapFeature(const Feature& src, GEOSContextHandle_t context)
    : geometry_(nullptr, FeatureGeometryDeleter{context}) {
    // The members are already initialised, so a set_geometry call made from within copy_to clones
    // on the given context too.
    src.copy_to(*this);
    if (const GEOSGeometry* g = src.geometry()) set_geometry(g);
}

MapFeature::MapFeature(MapFeature&& o) noexcept
    : fields_(std::move(o.fields_)), geometry_(std::move(o.geometry_)) {
    // A moved-from map is valid but its contents are unspecified; clearing it leaves the source
    // with no fields.
    o.fields_.clear();
}

MapFeature& MapFeature::operator=(MapFeature&& o) noexcept {
    // Without this guard a self-move would reach the clear below and lose the fields.
    if (this != &o) {
        fields_ = std::move(o.fields_);
        o.fields_.clear();
        // The held geometry is released on its old context first, then the source's pointer and
        // context are taken over together.
        geometry_ = std::move(o.geometry_);
    }
    return *this;
}

// The reference points into the map: it survives a rehash, but replacing the field changes what it
// refers to.
const FieldValue& MapFeature::find(const std::string& name) const {
    const auto it = fields_.find(name);
    if (it == fields_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

FieldType MapFeature::field_type(const std::string& name) const {
    // Indexed by the variant's alternative.
    static constexpr FieldType codes[] = {
        FieldType::STRING,       FieldType::DOUBLE,    FieldType::INT,         FieldType::INT64,
        FieldType::DOUBLE_ARRAY, FieldType::INT_ARRAY, FieldType::INT64_ARRAY, FieldType::UINT64,
        FieldType::UINT64_ARRAY,
    };
    // Checks the number of entries only; their order has to be kept in step with FieldValue by
    // hand.
    static_assert(sizeof codes / sizeof codes[0] == std::variant_size_v<FieldValue>);
    return codes[find(name).index()];
}

// The value is built before the map is touched, so a failing copy changes nothing.
void MapFeature::set(const std::string& name, const FieldArray<std::int64_t>& values) {
    // The copy is complete before the old value goes, so `values` may view the very field being
    // replaced.
    fields_.insert_or_assign(name, array_value(values));
}

void MapFeature::set(const std::string& name, const FieldArray<std::int32_t>& values) {
    fields_.insert_or_assign(name, array_value(values));
}

void MapFeature::set(const std::string& name, const FieldArray<double>& values) {
    fields_.insert_or_assign(name, array_value(values));
}

void MapFeature::set(const std::string& name, const FieldArray<std::uint64_t>& values) {
    fields_.insert_or_assign(name, array_value(values));
}

void MapFeature::set_uint64(const std::string& name, std::uint64_t value) {
    fields_.insert_or_assign(name, FieldValue(std::in_place_index<7>, value));
}

void MapFeature::set(const std::string& name, std::int64_t value) {
    fields_.insert_or_assign(name, FieldValue(std::in_place_index<3>, value));
}

void MapFeature::set(const std::string& name, std::int32_t value) {
    fields_.insert_or_assign(name, FieldValue(std::in_place_index<2>, value));
}

void MapFeature::set(const std::string& name, double value) {
    fields_.insert_or_assign(name, FieldValue(std::in_place_index<1>, value));
}

void MapFeature::set(const std::string& name, std::string value) {
    fields_.insert_or_assign(name, FieldValue(std::in_place_index<0>, std::move(value)));
}

namespace {

// No conversion between types. std::get's own exception carries another message.
template <typename T>
const T& stored(const FieldValue& v) {
    // An INT field read as INT64 throws too, although its value would fit.
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::bad_variant_access();
}

}  // namespace

std::string MapFeature::get_string(const std::string& name) const {
    return stored<std::string>(find(name));
}

double MapFeature::get_double(const std::string& name) const { return stored<double>(find(name)); }

FieldArray<double> MapFeature::get_double_array(const std::string& name) const {
    // Returning from a const reference runs FieldArray's copy constructor, so the result owns its
    // buffer and stays valid after the field is replaced.
    return stored<FieldArray<double>>(find(name));
}

std::int32_t MapFeature::get_int(const std::string& name) const {
    return stored<std::int32_t>(find(name));
}

std::int64_t MapFeature::get_int64(const std::string& name) const {
    return stored<std::int64_t>(find(name));
}

FieldArray<std::int32_t> MapFeature::get_int_array(const std::string& name) const {
    return stored<FieldArray<std::int32_t>>(find(name));
}

FieldArray<std::int64_t> MapFeature::get_int64_array(const std::string& name) const {
    return stored<FieldArray<std::int64_t>>(find(name));
}

std::uint64_t MapFeature::get_uint64(const std::string& name) const {
    return stored<std::uint64_t>(find(name));
}

FieldArray<std::uint64_t> MapFeature::get_uint64_array(const std::string& name) const {
    return stored<FieldArray<std::uint64_t>>(find(name));
}

// Fields of `dst` under other names stay, and a setter that throws midway leaves the fields copied
// so far in place. The geometry comes last, so it is then untouched.
void MapFeature::copy_to(Feature& dst) const {
    for (const auto& entry : fields_) dst.set(entry.first, *this);
    dst.set_geometry(geometry_.get());
}

void MapFeature::set_geometry(const GEOSGeometry* g) {
    GEOSGeometry* clone = nullptr;
    if (g != nullptr) {
        // Cloning on the deleter's own context ensures that the clone is made and destroyed on the
        // same one.
        const GEOSContextHandle_t context = geometry_.get_deleter().context;
        clone = geos_ptr(context, GEOSGeom_clone_r(context, g), "Failed to clone geometry.");
    }
    geometry_.reset(clone);
}

}  // namespace zonix
