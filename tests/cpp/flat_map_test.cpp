#include "zonix/stats/flat_map.h"
#include "zonix/raster/value_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <type_traits>
#include <vector>

namespace zonix {
namespace {

struct Sums {
    double a = 0.0;
    double b = 0.0;
};

// Keys that stress placement: small values, values spread over the whole type, runs of
// multiples of a large power of two (equal low bits), and the extremes. No NaN.
template <typename K>
std::vector<K> key_pool(std::mt19937_64& rng, std::size_t n) {
    std::vector<K> keys;
    if constexpr (std::is_floating_point_v<K>) {
        using Bits = std::conditional_t<sizeof(K) == 4, std::uint32_t, std::uint64_t>;
        const K inf = std::numeric_limits<K>::infinity();
        keys = {K(0), K(-0.0), inf, -inf, std::numeric_limits<K>::max(), std::numeric_limits<K>::lowest(),
                std::numeric_limits<K>::denorm_min(), -std::numeric_limits<K>::denorm_min()};
        while (keys.size() < n) {
            const std::size_t k = keys.size();
            if (k % 3 == 0) {
                keys.push_back(K(std::int64_t(k % 97) - 48) * K(0.25));
            } else if (k % 3 == 1) {
                keys.push_back(std::ldexp(K(1 + k % 5), int(k % 60) - 30));
            } else {
                const Bits bits = static_cast<Bits>(rng());
                K v;
                std::memcpy(&v, &bits, sizeof v);
                if (!std::isnan(v)) keys.push_back(v);
            }
        }
    } else {
        keys = {std::numeric_limits<K>::lowest(), std::numeric_limits<K>::max(), K(0), K(-1), K(1)};
        constexpr int shift = sizeof(K) * 8 - 8;
        while (keys.size() < n) {
            const std::size_t k = keys.size();
            if (k % 3 == 0) {
                keys.push_back(K(std::int64_t(k % 97) - 48));
            } else if (k % 3 == 1) {
                // Equal low bits: k's residue in the top byte.
                keys.push_back(K(static_cast<std::uint64_t>(k % 256) << shift));
            } else {
                keys.push_back(K(static_cast<std::int64_t>(rng())));
            }
        }
    }
    return keys;
}

// +0 and -0 are one key in the model, as in the map.
template <typename K>
K model_key(K k) {
    return k == K(0) ? K(0) : k;
}

template <typename K>
class TypedFlatMap : public ::testing::Test {};
using KeyTypes = rebind_t<::testing::Types>;
TYPED_TEST_SUITE(TypedFlatMap, KeyTypes);

// Random insertions and lookups through many growths, checked after every step against
// std::map: the same keys, values, size, and an iteration that yields each key once.
TYPED_TEST(TypedFlatMap, AgreesWithAnOrderedMap) {
    using K = TypeParam;
    std::mt19937_64 rng(7);
    const std::vector<K> pool = key_pool<K>(rng, 6000);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);

    FlatMap<K, Sums> map;
    std::map<K, Sums> model;
    auto check_all = [&] {
        ASSERT_EQ(map.size(), model.size());
        ASSERT_EQ(map.empty(), model.empty());
        std::map<K, Sums> seen;
        for (const auto& e : map) {
            ASSERT_TRUE(seen.emplace(e.key, e.value).second) << "key yielded twice: " << +e.key;
        }
        ASSERT_EQ(seen.size(), model.size());
        for (const auto& [k, v] : model) {
            const auto it = seen.find(k);
            ASSERT_NE(it, seen.end()) << +k;
            EXPECT_EQ(it->second.a, v.a) << +k;
            EXPECT_EQ(it->second.b, v.b) << +k;
            const Sums* found = map.find(k);
            ASSERT_NE(found, nullptr) << +k;
            EXPECT_EQ(found->a, v.a) << +k;
        }
    };

    check_all();
    for (std::size_t step = 1; step <= 20000; ++step) {
        const K k = pool[pick(rng)];
        if (step % 4 == 0) {
            const Sums* found = map.find(k);
            const auto it = model.find(model_key(k));
            ASSERT_EQ(found != nullptr, it != model.end()) << +k;
            if (found) {
                EXPECT_EQ(found->a, it->second.a);
            }
        } else {
            Sums& s = map[k];
            Sums& m = model[model_key(k)];
            s.a += double(step);
            s.b -= 1;
            m.a += double(step);
            m.b -= 1;
        }
        // Often while small, where growth happens most; then now and then.
        if (step < 300 || step % 997 == 0) check_all();
    }
    check_all();
    if constexpr (sizeof(K) == 1) {
        EXPECT_EQ(map.size(), 256u);  // every int8 value became a key
    }
}

TEST(FlatMap, SignedZeroIsOneKeyAndNaNIsNeverFound) {
    FlatMap<double, Sums> map;
    map[-0.0].a = 1;
    map[0.0].a += 2;
    ASSERT_EQ(map.size(), 1u);
    EXPECT_FALSE(std::signbit(map.begin()->key));
    ASSERT_NE(map.find(-0.0), nullptr);
    EXPECT_EQ(map.find(-0.0)->a, 3);
    EXPECT_EQ(map.find(std::numeric_limits<double>::quiet_NaN()), nullptr);

    FlatMap<float, Sums> floats;
    EXPECT_EQ(floats.find(0.0f), nullptr);  // an empty map has no slots to look in
    floats[-0.0f].b = 5;
    EXPECT_FALSE(std::signbit(floats.begin()->key));
    EXPECT_EQ(floats.find(0.0f)->b, 5);
    for (int i = 1; i <= 100; ++i) floats[float(i)].a = i;  // grows several times
    EXPECT_EQ(floats.find(std::numeric_limits<float>::quiet_NaN()), nullptr);
    EXPECT_EQ(floats.find(-0.0f)->b, 5);
}

TEST(FlatMap, MovesLeaveAnEmptyUsableMap) {
    FlatMap<std::int32_t, Sums> a;
    for (std::int32_t k = 0; k < 50; ++k) a[k * 1000].a = k;
    FlatMap<std::int32_t, Sums> b(std::move(a));
    EXPECT_EQ(b.size(), 50u);
    EXPECT_EQ(b.find(49000)->a, 49);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.begin(), a.end());
    EXPECT_EQ(a.find(0), nullptr);
    a[3].a = 7;  // the moved-from map starts again from nothing
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.find(3)->a, 7);

    FlatMap<std::int32_t, Sums> c;
    c[1].a = 1;
    c = std::move(b);
    EXPECT_EQ(c.size(), 50u);
    EXPECT_EQ(c.find(1), nullptr);
    EXPECT_EQ(c.find(1000)->a, 1);
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace zonix
