/*
 * Checks the feature classes by writing fields through the setters and reading back the type code,
 * the variant from get() and the typed getters. A stub subclass drives the operations shared in
 * the base class, since it can report type codes and hand out array views that the map-backed
 * class does not. The remaining tests cover ownership: arrays and geometries have to survive the
 * end of their source, and moves have to hand over the same buffer or pointer. Geometry tests
 * declare their GEOS context first, so it is destroyed after the features and geometries they
 * create.
 */
#include "zonix/feature/feature.h"
#include "zonix/geos/contexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zonix {
namespace {

// Copies the array's range into a vector so that EXPECT_EQ compares contents rather than buffer
// addresses. It works alike for views and owning arrays, and an empty array gives an empty vector.
template <typename T>
std::vector<T> elements(const FieldArray<T>& a) {
    return std::vector<T>(a.begin(), a.end());
}

// Gives the raw bit pattern of a double. NaN compares unequal even to itself, so a test that cares
// which NaN it got has to compare bits. Going through memcpy avoids the undefined behaviour of
// reading a double through an integer pointer.
std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Geometries made and compared on a context of the test's own.
class Geos {
public:
    // Parses WKT into an owned geometry. Text that does not parse yields null, which is recorded
    // as a non-fatal failure with the text attached, and the null is still returned to the caller.
    FeatureGeometry read(const char* wkt) const {
        FeatureGeometry g(GEOSGeomFromWKT_r(context_, wkt), FeatureGeometryDeleter{context_});
        EXPECT_NE(g, nullptr) << wkt;
        return g;
    }

    // Compares with tolerance 0, so the vertices must match in order and value, not just describe
    // the same shape. The null test comes first to keep a null geometry out of GEOS. The GEOS call
    // returns 1 for equal, 0 for different and 2 for an error, so testing for 1 makes an error
    // count as a mismatch.
    bool equals(const GEOSGeometry* g, const char* wkt) const {
        const auto expected = read(wkt);
        return g != nullptr && GEOSEqualsExact_r(context_, g, expected.get(), 0) == 1;
    }

private:
    // The deleter of each geometry from read() holds this context, so the Geos object must outlive
    // those geometries.
    const GeosContext context_;
};

// A feature of one field whose type code and array storage the test chooses: reaches the
// shared operations with codes and views that a MapFeature never produces.
class StubFeature : public Feature {
public:
    using Feature::set;

    // The default makes get() take the double array path, where get_double_array() returns a view
    // that dies with the stub.
    FieldType code = FieldType::DOUBLE_ARRAY;
    std::vector<double> doubles{1.5, -2.5};
    // Names of the setters called, in order. Tests compare the whole list, so a second, unwanted
    // call fails as well as a wrong one.
    std::vector<std::string> calls;

    FieldType field_type(const std::string&) const override { return code; }

    // The setters drop both name and value and record just which overload ran. Nothing is stored,
    // so a set does not change what the getters return.
    void set(const std::string&, const FieldArray<std::int64_t>&) override { calls.push_back("int64 array"); }
    void set(const std::string&, const FieldArray<std::int32_t>&) override { calls.push_back("int array"); }
    void set(const std::string&, const FieldArray<double>&) override { calls.push_back("double array"); }
    void set(const std::string&, std::int64_t) override { calls.push_back("int64"); }
    void set(const std::string&, std::int32_t) override { calls.push_back("int"); }
    void set(const std::string&, double) override { calls.push_back("double"); }
    void set(const std::string&, std::string) override { calls.push_back("string"); }
    void set(const std::string&, const FieldArray<std::uint64_t>&) override { calls.push_back("uint64 array"); }
    void set_uint64(const std::string&, std::uint64_t) override { calls.push_back("uint64"); }

    std::string get_string(const std::string&) const override { return "s"; }
    double get_double(const std::string&) const override { return 0.5; }
    // A view of this object's storage: get() must not keep it.
    FieldArray<double> get_double_array(const std::string&) const override {
        return FieldArray<double>::view(doubles.data(), doubles.size());
    }
    std::int32_t get_int(const std::string&) const override { return 7; }
    std::int64_t get_int64(const std::string&) const override { return 8; }
    // Empty arrays are enough here, because the copy test looks at which setter receives them and
    // not at their contents.
    FieldArray<std::int32_t> get_int_array(const std::string&) const override { return {}; }
    FieldArray<std::int64_t> get_int64_array(const std::string&) const override { return {}; }
    std::uint64_t get_uint64(const std::string&) const override { return 9; }
    FieldArray<std::uint64_t> get_uint64_array(const std::string&) const override { return {}; }

    void copy_to(Feature&) const override {}
    const GEOSGeometry* geometry() const override { return nullptr; }
    void set_geometry(const GEOSGeometry*) override {}
};

TEST(FieldArray, CopiesAlwaysOwnAndMovesHandOver) {
    const std::vector<std::int32_t> storage{3, 4, 5};
    // The view aliases the vector's buffer, so storage has to stay alive and unresized while the
    // view is in use.
    const auto view = FieldArray<std::int32_t>::view(storage.data(), storage.size());
    EXPECT_FALSE(view.owned);
    EXPECT_EQ(view.data, storage.data());

    // Copying a view must allocate: the result owns its buffer at a new address although its
    // source owned nothing.
    FieldArray<std::int32_t> copy(view);
    EXPECT_TRUE(copy.owned);
    EXPECT_NE(copy.data, storage.data());
    EXPECT_EQ(elements(copy), storage);

    FieldArray<std::int32_t> assigned;
    assigned = copy;
    EXPECT_TRUE(assigned.owned);
    EXPECT_NE(assigned.data, copy.data);
    EXPECT_EQ(elements(assigned), storage);
    assigned = assigned;  // self-assignment keeps the buffer valid
    EXPECT_EQ(elements(assigned), storage);

    // Saved before the move, because afterwards copy.data is null. Finding the same address in the
    // new array shows that the buffer was handed over and not duplicated.
    const std::int32_t* buffer = copy.data;
    FieldArray<std::int32_t> moved(std::move(copy));
    EXPECT_EQ(moved.data, buffer);
    EXPECT_TRUE(moved.owned);
    // The source gives up pointer, size and ownership together, which leaves exactly one owner to
    // free the buffer.
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.size, 0u);
    EXPECT_FALSE(copy.owned);

    const FieldArray<std::int32_t> empty_copy(FieldArray<std::int32_t>{});
    EXPECT_EQ(empty_copy.size, 0u);
}

// Every setter, then the stored type, the get() alternative and the value read back.
TEST(MapFeature, SettersStoreTheWidenedType) {
    struct Case {
        const char* name;
        std::function<void(MapFeature&)> set;
        FieldType type;
        // Position in the FieldValue variant, checked apart from the type code so that a mismatch
        // between the two shows up.
        std::size_t index;
        FieldValue expected;
    };
    using I32 = std::vector<std::int32_t>;
    using I64 = std::vector<std::int64_t>;
    using U64 = std::vector<std::uint64_t>;
    // The largest uint64, 2^64 - 1, has no int64 counterpart, so storing it through a signed type
    // would change its value.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // One third has no finite binary form, so the float differs from the double 1.0 / 3.0. The
    // expected value is therefore this float widened, and a setter that kept any other precision
    // would fail.
    const float one_third = 1.0f / 3.0f;
    const std::vector<float> floats{0.5f, one_third};
    // The values sit where a wrong conversion shows: 1 << 40 does not fit in int32,
    // 9223372036854775807 is the last size_t that INT64 can hold, and int16 -32768 would come out
    // as 32768 if it were zero-extended. The expected arrays use copy_of because the vectors they
    // read are temporaries that are gone once the table is built, so views would dangle.
    const Case cases[] = {
        {"string", [](MapFeature& f) { f.set("v", std::string("abc")); }, FieldType::STRING, 0, std::string("abc")},
        {"double", [](MapFeature& f) { f.set("v", 2.5); }, FieldType::DOUBLE, 1, 2.5},
        {"float widens exactly", [&](MapFeature& f) { f.set("v", one_third); }, FieldType::DOUBLE, 1,
         static_cast<double>(one_third)},
        {"int32", [](MapFeature& f) { f.set("v", std::int32_t{-7}); }, FieldType::INT, 2, std::int32_t{-7}},
        {"int64", [](MapFeature& f) { f.set("v", std::int64_t{1} << 40); }, FieldType::INT64, 3, std::int64_t{1} << 40},
        {"largest size_t that fits", [](MapFeature& f) { f.set("v", std::size_t{9223372036854775807u}); },
         FieldType::INT64, 3, std::numeric_limits<std::int64_t>::max()},
        {"double vector", [](MapFeature& f) { f.set("v", std::vector<double>{1.5, -2}); }, FieldType::DOUBLE_ARRAY, 4,
         FieldArray<double>::copy_of(std::vector<double>{1.5, -2}.data(), 2)},
        {"float vector widens", [&](MapFeature& f) { f.set("v", floats); }, FieldType::DOUBLE_ARRAY, 4,
         FieldArray<double>::copy_of(std::vector<double>{0.5, double(one_third)}.data(), 2)},
        {"float array widens", [&](MapFeature& f) { f.set("v", FieldArray<float>::view(floats.data(), 2)); },
         FieldType::DOUBLE_ARRAY, 4,
         FieldArray<double>::copy_of(std::vector<double>{0.5, double(one_third)}.data(), 2)},
        {"empty double vector", [](MapFeature& f) { f.set("v", std::vector<double>{}); }, FieldType::DOUBLE_ARRAY, 4,
         FieldArray<double>{}},
        {"int32 vector", [](MapFeature& f) { f.set("v", I32{1, -2}); }, FieldType::INT_ARRAY, 5,
         FieldArray<std::int32_t>::copy_of(I32{1, -2}.data(), 2)},
        {"int16 vector sign-extends", [](MapFeature& f) { f.set("v", std::vector<std::int16_t>{-32768, 3}); },
         FieldType::INT_ARRAY, 5, FieldArray<std::int32_t>::copy_of(I32{-32768, 3}.data(), 2)},
        {"int8 vector sign-extends", [](MapFeature& f) { f.set("v", std::vector<std::int8_t>{-1, 5}); },
         FieldType::INT_ARRAY, 5, FieldArray<std::int32_t>::copy_of(I32{-1, 5}.data(), 2)},
        {"int64 vector", [](MapFeature& f) { f.set("v", I64{std::int64_t{1} << 50}); }, FieldType::INT64_ARRAY, 6,
         FieldArray<std::int64_t>::copy_of(I64{std::int64_t{1} << 50}.data(), 1)},
        {"int64 array", [](MapFeature& f) { f.set("v", FieldArray<std::int64_t>{}); }, FieldType::INT64_ARRAY, 6,
         FieldArray<std::int64_t>{}},
        {"uint64 beyond int64", [&](MapFeature& f) { f.set_uint64("v", top); }, FieldType::UINT64, 7,
         FieldValue(std::in_place_index<7>, top)},
        {"uint64 vector", [&](MapFeature& f) { f.set("v", U64{top, 0}); }, FieldType::UINT64_ARRAY, 8,
         FieldArray<std::uint64_t>::copy_of(U64{top, 0}.data(), 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh feature for each case, so the type found under "v" can come only from this
        // case's setter.
        MapFeature f;
        c.set(f);
        EXPECT_EQ(f.field_type("v"), c.type);
        const FieldValue got = f.get("v");
        // Must be fatal: the visitor below asks c.expected for the alternative held by got, and
        // std::get would throw if the two differed.
        ASSERT_EQ(got.index(), c.index);
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                const T& expected = std::get<T>(c.expected);
                if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
                    EXPECT_EQ(value, expected);
                } else {
                    // Arrays need more than equal contents: the value from get() must own its
                    // buffer, even when it is empty.
                    EXPECT_TRUE(value.owned);
                    EXPECT_EQ(elements(value), elements(expected));
                }
            },
            got);
    }
}

TEST(MapFeature, FloatNaNBecomesTheCanonicalQuietNaN) {
    // A NaN with a payload and the sign bit set, which plain widening would carry over.
    const std::uint32_t payload_bits = 0xFFC00123u;
    float payload_nan;
    std::memcpy(&payload_nan, &payload_bits, sizeof payload_nan);
    MapFeature f;
    f.set("f", payload_nan);
    EXPECT_EQ(bits_of(f.get_double("f")), 0x7FF8000000000000ULL);
}

TEST(MapFeature, ArraySettersKeepNoReferenceToTheCaller) {
    std::vector<double> values{1, 2};
    MapFeature f;
    f.set("a", values);
    // If the feature had kept a pointer to the vector's buffer, the read below would see 99 in the
    // first element.
    values[0] = 99;
    EXPECT_EQ(elements(f.get_double_array("a")), (std::vector<double>{1, 2}));

    // Getters hand out independent copies as well.
    const FieldArray<double> read = f.get_double_array("a");
    EXPECT_TRUE(read.owned);
    // The first result is still alive while the second is made, so the allocator cannot reuse its
    // address. Equal pointers would mean a shared buffer.
    EXPECT_NE(read.data, f.get_double_array("a").data);
}

TEST(MapFeature, SettingAnotherTypeReplacesTheField) {
    MapFeature f;
    f.set("x", std::int32_t{1});
    f.set("x", 2.5);
    EXPECT_EQ(f.field_type("x"), FieldType::DOUBLE);
    EXPECT_EQ(f.get_double("x"), 2.5);
    try {
        f.get_int("x");
        // Reached only if the getter returned normally. FAIL leaves the test at once.
        FAIL() << "get_int read a DOUBLE field";
    } catch (const std::bad_variant_access& e) {
        // The C++ standard leaves this text to the implementation, so the test pins the exact
        // message as well as the exception type.
        EXPECT_STREQ(e.what(), "bad variant access");
    }
}

TEST(MapFeature, TypedGettersRefuseOtherTypes) {
    MapFeature f;
    f.set("s", std::string("1"));
    f.set("i", std::int32_t{1});
    f.set("l", std::int64_t{1});
    f.set("a", std::vector<std::int32_t>{1});
    f.set_uint64("u", 1);
    f.set("ua", std::vector<std::uint64_t>{1});
    // Typed getters do not convert, even where nothing would be lost: the stored values are all 1
    // or "1", yet get_int64 on an INT field throws, as does an array getter on a scalar.
    const std::function<void()> reads[] = {
        [&] { f.get_double("s"); },       [&] { f.get_string("i"); },        [&] { f.get_int64("i"); },
        [&] { f.get_int("l"); },          [&] { f.get_int64_array("a"); },   [&] { f.get_double_array("a"); },
        [&] { f.get_int_array("i"); },    [&] { f.get_uint64("l"); },        [&] { f.get_int64("u"); },
        [&] { f.get_uint64_array("a"); }, [&] { f.get_int64_array("ua"); },
    };
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(reads[i](), std::bad_variant_access);
    }
}

TEST(MapFeature, MissingNameIsOutOfRange) {
    MapFeature f;
    f.set("present", 1.0);
    const std::function<void()> reads[] = {
        [&] { f.field_type("absent"); },      [&] { f.get("absent"); },
        [&] { f.get_string("absent"); },      [&] { f.get_double("absent"); },
        [&] { f.get_double_array("absent"); }, [&] { f.get_int("absent"); },
        [&] { f.get_int64("absent"); },       [&] { f.get_int_array("absent"); },
        [&] { f.get_int64_array("absent"); }, [&] { f.get_uint64("absent"); },
        [&] { f.get_uint64_array("absent"); }, [&] { f.field_type("Present"); },  // byte for byte
    };
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        SCOPED_TRACE(i);
        try {
            reads[i]();
            // Unlike FAIL, this records the failure and lets the loop go on to the remaining
            // reads.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
        }
    }
}

TEST(MapFeature, SizeAboveInt64RangeIsRefusedAndChangesNothing) {
    MapFeature f;
    f.set("n", std::int32_t{4});
    try {
        // This is 2^63, one more than the largest int64, so the range check has to reject it. A
        // plain cast would wrap it to a negative number.
        f.set("n", std::size_t{9223372036854775808u});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Value is too large to store as 64-bit integer.");
    }
    // The check must come before the field is touched: the old INT type and the value 4 both
    // survive the refused set.
    EXPECT_EQ(f.field_type("n"), FieldType::INT);
    EXPECT_EQ(f.get_int("n"), 4);
    EXPECT_THROW(f.set("m", std::numeric_limits<std::size_t>::max()), std::runtime_error);
    // A refused set on a new name must not leave an entry behind, so looking up "m" still reports
    // a missing key.
    EXPECT_THROW(f.field_type("m"), std::out_of_range);
}

TEST(Feature, GetCopiesAViewAndRefusesUnknownTypes) {
    // Declared outside the block so that it outlives the stub whose storage it was read from.
    FieldValue value;
    {
        StubFeature stub;
        value = stub.get("a");
    }  // the stub's storage is gone; the value must not point into it
    ASSERT_EQ(value.index(), 4u);
    const auto& array = std::get<FieldArray<double>>(value);
    EXPECT_TRUE(array.owned);
    EXPECT_EQ(elements(array), (std::vector<double>{1.5, -2.5}));

    // Codes outside the nine field types. get() has to throw for them rather than return a default
    // alternative that would pass for real data.
    for (int code : {9, -1, 1000}) {
        SCOPED_TRACE(code);
        StubFeature stub;
        stub.code = static_cast<FieldType>(code);
        try {
            stub.get("a");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported type in Feature::get");
        }
    }
}

// Copying one field dispatches on the source's type code. An unknown code is skipped silently
// here, whereas get() throws for it.
TEST(Feature, FieldCopyUsesTheSetterOfTheSourceType) {
    struct Case {
        FieldType code;
        const char* setter;  // empty: nothing is stored
    };
    const Case cases[] = {
        {FieldType::STRING, "string"},
        {FieldType::DOUBLE, "double"},
        {FieldType::DOUBLE_ARRAY, "double array"},
        {FieldType::INT, "int"},
        {FieldType::INT64, "int64"},
        {FieldType::INT_ARRAY, "int array"},
        {FieldType::INT64_ARRAY, "int64 array"},
        {FieldType::UINT64, "uint64"},
        {FieldType::UINT64_ARRAY, "uint64 array"},
        {FieldType(9), ""},
        {FieldType(-1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        StubFeature src;
        src.code = c.code;
        StubFeature dst;
        // This overload comes from Feature and is visible through the using-declaration; the
        // stub's own set overloads would otherwise hide it. dst keeps its default DOUBLE_ARRAY
        // code, so the recorded setter shows that the source's type decides.
        dst.set("x", src);
        if (*c.setter == '\0') {
            EXPECT_TRUE(dst.calls.empty());
        } else {
            EXPECT_EQ(dst.calls, std::vector<std::string>{c.setter});
        }
    }
}

TEST(MapFeature, CopyToCopiesEveryFieldIndependently) {
    MapFeature src;
    src.set("s", std::string("text"));
    src.set("d", 0.25);
    src.set("i", std::int32_t{-3});
    // Too large for int32, so a copy that went through the narrower setter would change the value.
    src.set("l", std::int64_t{5000000000});
    src.set("da", std::vector<double>{1, 2});
    src.set("ia", std::vector<std::int32_t>{3});
    // An empty array still has a type, and the copy must keep INT64_ARRAY although there are no
    // elements to show it.
    src.set("la", std::vector<std::int64_t>{});
    src.set_uint64("u", std::numeric_limits<std::uint64_t>::max());
    // 2^63 is outside the int64 range, so it checks that unsigned elements stay unsigned on the
    // way.
    src.set("ua", std::vector<std::uint64_t>{std::uint64_t{1} << 63});

    MapFeature dst;
    dst.set("i", 9.0);  // replaced, type included
    dst.set("kept", 1.0);
    src.copy_to(dst);
    for (const char* name : {"s", "d", "i", "l", "da", "ia", "la", "u", "ua"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dst.field_type(name), src.field_type(name));
    }
    EXPECT_EQ(dst.get_string("s"), "text");
    EXPECT_EQ(dst.get_double("d"), 0.25);
    EXPECT_EQ(dst.get_int("i"), -3);
    EXPECT_EQ(dst.get_int64("l"), 5000000000);
    EXPECT_EQ(elements(dst.get_double_array("da")), (std::vector<double>{1, 2}));
    EXPECT_EQ(elements(dst.get_int_array("ia")), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(dst.get_int64_array("la").size, 0u);
    EXPECT_EQ(dst.get_uint64("u"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(elements(dst.get_uint64_array("ua")), (std::vector<std::uint64_t>{std::uint64_t{1} << 63}));
    // copy_to merges into the destination: a name that the source lacks is left alone.
    EXPECT_EQ(dst.get_double("kept"), 1.0);

    // Overwrites a string and an array in the copy, then checks the source, which would change too
    // if they shared storage.
    dst.set("s", std::string("changed"));
    dst.set("da", std::vector<double>{7});
    EXPECT_EQ(src.get_string("s"), "text");
    EXPECT_EQ(elements(src.get_double_array("da")), (std::vector<double>{1, 2}));
}

TEST(MapFeature, HoldsItsOwnCloneOfTheGeometry) {
    const Geos geos;
    MapFeature f;
    EXPECT_EQ(f.geometry(), nullptr);
    {
        const auto g = geos.read("POLYGON ((0 0, 2 0, 2 1, 0 0))");
        f.set_geometry(g.get());
        // A different address shows that the feature cloned the geometry and did not adopt the
        // caller's pointer, which g still frees.
        EXPECT_NE(f.geometry(), g.get());
    }  // the caller's geometry is destroyed here
    EXPECT_TRUE(geos.equals(f.geometry(), "POLYGON ((0 0, 2 0, 2 1, 0 0))"));

    f.set_geometry(f.geometry());  // its own geometry: cloned before the old one goes
    EXPECT_TRUE(geos.equals(f.geometry(), "POLYGON ((0 0, 2 0, 2 1, 0 0))"));

    MapFeature without;
    // f still holds the polygon at this point, so the null below can come only from the copy.
    without.copy_to(f);  // no geometry clears the destination's
    EXPECT_EQ(f.geometry(), nullptr);
    f.set_geometry(nullptr);
    EXPECT_EQ(f.geometry(), nullptr);
}

TEST(MapFeature, ConstructorFromFeatureAndMoveKeepFieldsAndGeometry) {
    const Geos geos;
    // Held by pointer so that the source can be destroyed in the middle of the test, before the
    // copy is read.
    auto src = std::make_unique<MapFeature>();
    src->set("id", std::int64_t{42});
    src->set("v", std::vector<double>{0.5});
    {
        const auto g = geos.read("LINESTRING (0 0, 3 4)");
        src->set_geometry(g.get());
    }
    // The cast makes overload resolution see a plain Feature, so the constructor taking the base
    // class is the one tested.
    MapFeature copy(static_cast<const Feature&>(*src));
    EXPECT_NE(copy.geometry(), src->geometry());
    src.reset();  // the copy depends on nothing of the source
    EXPECT_EQ(copy.field_type("id"), FieldType::INT64);
    EXPECT_EQ(copy.get_int64("id"), 42);
    EXPECT_EQ(elements(copy.get_double_array("v")), (std::vector<double>{0.5}));
    EXPECT_TRUE(geos.equals(copy.geometry(), "LINESTRING (0 0, 3 4)"));

    // A borrowed pointer used to follow ownership: it passes from copy to moved and then to
    // assigned, and the address must stay the same because a move does not clone.
    const GEOSGeometry* held = copy.geometry();
    MapFeature moved(std::move(copy));
    EXPECT_EQ(moved.geometry(), held);
    EXPECT_EQ(moved.get_int64("id"), 42);
    EXPECT_EQ(copy.geometry(), nullptr);
    // The fields leave with the move too, so the old name is now missing rather than present with
    // an empty value.
    EXPECT_THROW(copy.field_type("id"), std::out_of_range);

    MapFeature assigned;
    assigned.set("other", 1.0);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.geometry(), held);
    // Move assignment replaces the field set and does not merge, in contrast to copy_to.
    EXPECT_THROW(assigned.field_type("other"), std::out_of_range);
    EXPECT_EQ(moved.geometry(), nullptr);

    // A moved-from feature is still usable, releasing on the right context.
    moved.set_geometry(held);
    // assigned still owns held, so moved must have cloned it. If both held the same pointer, it
    // would be freed twice at the end of the test.
    EXPECT_TRUE(geos.equals(moved.geometry(), "LINESTRING (0 0, 3 4)"));
}

}  // namespace
}  // namespace zonix
