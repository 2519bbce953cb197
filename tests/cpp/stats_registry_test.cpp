/*
 * Checks how StatsRegistry keys, creates, feeds and drops the accumulators behind raster
 * operations. Each test builds operations over in-memory sources, passes cells and coverage to
 * update_stats, and reads the result back through stats as a variant over the cell type. Sharing
 * depends on the feature and on the identity of the values and weights sources, so the sources
 * have to stay in place while their operations are in use. Options are gathered separately,
 * through prepare, and read back from the registry.
 */
#include "zonix/processing/stats_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <variant>

#include "zonix/feature/feature.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "test_sources.h"

namespace zonix {
namespace {

using test::MemoryRasterSource;

// Two int16 rasters named A and B on a 2 x 2 grid, full coverage.
class Registry : public ::testing::Test {
protected:
    Grid<bounded_extent> grid{Box{0, 0, 2, 2}, 1, 1};
    // The repeated 2 separates cell count from variety: four cells, sum 8, three distinct values.
    MemoryRasterSource<std::int16_t> a{"A", grid, std::vector<std::int16_t>{1, 2, 2, 3}};
    // The cells are double, which the accumulator type test and the mismatched raster test rely
    // on.
    MemoryRasterSource<double> b{"B", grid, 2.0};
    Raster<float> coverage{grid, Matrix<float>(2, 2, 1.0f)};

    // Every operation gets the same output name, so that name cannot be what keeps two
    // accumulators apart. Null weights make an unweighted operation.
    std::unique_ptr<Operation> op(const std::string& stat, RasterSource* values, RasterSource* weights = nullptr) {
        return create_operation(stat, "out", values, weights, {});
    }

    // The variant's alternative depends on the cell type, hence the visit. With full coverage each
    // cell adds 1, so one pass over the grid counts 4.
    static float count_of(const StatsVariant& s) {
        return std::visit([](const auto& acc) { return acc.count(); }, s);
    }
};

TEST_F(Registry, OperationsOverOneRasterPairShareAnAccumulator) {
    const auto mean = op("mean", &a);
    const auto sum = op("sum", &a);
    const auto weighted = op("weighted_mean", &a, &b);
    StatsRegistry registry;
    MapFeature f;
    MapFeature g;

    // Only mean is fed; sum is found afterwards because it has the same values source and no
    // weights either.
    registry.update_stats(f, *mean, coverage, a.read_box(grid.extent()));
    EXPECT_TRUE(registry.has_stats(f, *mean));
    EXPECT_TRUE(registry.has_stats(f, *sum));
    EXPECT_FALSE(registry.has_stats(f, *weighted));
    EXPECT_FALSE(registry.has_stats(g, *mean));
    // Comparing addresses proves one shared object, where equal contents could come from two.
    EXPECT_EQ(&registry.stats(f, *mean), &registry.stats(f, *sum));

    registry.update_stats(f, *weighted, coverage, a.read_box(grid.extent()), b.read_box(grid.extent()));
    const StatsRegistry& view = registry;
    EXPECT_NE(&view.stats(f, *mean), &view.stats(f, *weighted));
    // Had the weighted update reached this accumulator too, the count would be 8.
    EXPECT_EQ(count_of(view.stats(f, *sum)), 4.0f);
    // 1*2 + 2*2 + 2*2 + 3*2 = 16. The accumulator is typed by the int16 values, not by the double
    // weights.
    EXPECT_EQ(std::get<StatsAccumulator<std::int16_t>>(view.stats(f, *weighted)).weighted_sum(), 16.0f);
}

// Names play no part in sharing: sources that share a name (or whose names join to the same text)
// keep apart, and only the same source objects share.
TEST_F(Registry, DistinctSourcesNeverShareWhateverTheirNames) {
    MemoryRasterSource<std::int16_t> unnamed_1{"", grid, std::int16_t{1}};
    MemoryRasterSource<std::int16_t> unnamed_3{"", grid, std::int16_t{3}};
    MemoryRasterSource<std::int16_t> joined{"A|B", grid, std::int16_t{5}};
    StatsRegistry registry;
    MapFeature f;
    const auto one = op("sum", &unnamed_1);
    const auto three = op("sum", &unnamed_3);
    const auto a_by_b = op("weighted_sum", &a, &b);
    const auto a_joined = op("sum", &joined);
    registry.update_stats(f, *one, coverage, unnamed_1.read_box(grid.extent()));
    registry.update_stats(f, *three, coverage, unnamed_3.read_box(grid.extent()));
    registry.update_stats(f, *a_by_b, coverage, a.read_box(grid.extent()), b.read_box(grid.extent()));
    registry.update_stats(f, *a_joined, coverage, joined.read_box(grid.extent()));

    const auto sum_of = [&](const Operation& o) {
        return std::get<StatsAccumulator<std::int16_t>>(registry.stats(f, o)).sum();
    };
    // Four cells of 1 give 4 and four of 3 give 12; a shared accumulator would report 16 for both.
    EXPECT_EQ(sum_of(*one), 4.0f);
    EXPECT_EQ(sum_of(*three), 12.0f);
    EXPECT_EQ(sum_of(*a_joined), 20.0f);
    EXPECT_EQ(count_of(registry.stats(f, *a_by_b)), 4.0f);
    EXPECT_EQ(sum_of(*op("mean", &unnamed_3)), 12.0f);  // the same source object shares
}

TEST_F(Registry, AccumulatorTypeFollowsTheValuesSource) {
    MemoryRasterSource<std::int64_t> c{"C", grid, std::int64_t{1}};
    StatsRegistry registry;
    MapFeature f;
    // Nothing has been fed, yet the non-const stats returns an accumulator of the right type. The
    // indices pin the order of the variant's alternatives: double at 1, int16 at 3, int64 at 5.
    EXPECT_EQ(registry.stats(f, *op("mean", &a)).index(), 3u);
    EXPECT_EQ(registry.stats(f, *op("mean", &c)).index(), 5u);
    EXPECT_EQ(registry.stats(f, *op("mean", &b)).index(), 1u);
}

TEST_F(Registry, FlushForgetsTheFeature) {
    const auto mean = op("mean", &a);
    StatsRegistry registry;
    MapFeature f;
    registry.update_stats(f, *mean, coverage, a.read_box(grid.extent()));
    registry.update_stats(f, *mean, coverage, a.read_box(grid.extent()));
    EXPECT_EQ(count_of(registry.stats(f, *mean)), 8.0f);

    registry.flush_feature(f);
    EXPECT_FALSE(registry.has_stats(f, *mean));
    registry.flush_feature(f);  // nothing to drop
    registry.update_stats(f, *mean, coverage, a.read_box(grid.extent()));
    // A count of 4, not 12, shows that the update after the flush began from an empty accumulator.
    EXPECT_EQ(count_of(registry.stats(f, *mean)), 4.0f);
}

TEST_F(Registry, OptionsAreTheUnionOfPreparedOperations) {
    StatsRegistry registry;
    registry.prepare(*op("sum", &a));
    EXPECT_FALSE(registry.options().store_histogram);
    registry.prepare(*op("median", &a));
    registry.prepare(*op("cell_id", &a));
    registry.prepare(*op("sum", &a));  // never clears
    const StatsOptions& o = registry.options();
    EXPECT_TRUE(o.store_histogram);
    EXPECT_TRUE(o.store_xy);
    EXPECT_FALSE(o.calc_variance || o.store_values || o.store_weights || o.store_coverage_fraction);

    // A sum next to a majority keeps the table of distinct values too.
    const auto sum = op("sum", &a);
    MapFeature f;
    registry.update_stats(f, *sum, coverage, a.read_box(grid.extent()));
    EXPECT_EQ(std::get<StatsAccumulator<std::int16_t>>(registry.stats(f, *sum)).variety(), 3u);
}

TEST_F(Registry, FailuresLeaveNothingAccumulated) {
    const auto mean = op("mean", &a);
    StatsRegistry registry;
    const StatsRegistry& view = registry;
    MapFeature f;
    try {
        // Through a const registry, looking up a missing entry throws instead of creating one.
        view.stats(f, *mean);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }

    // A values raster of another type than the source's sample.
    try {
        registry.update_stats(f, *mean, coverage, b.read_box(grid.extent()));
        ADD_FAILURE() << "no error";
    } catch (const std::bad_variant_access& e) {
        EXPECT_STREQ(e.what(),
                     "Raster 'A' returned float64 cells after a type sample of int16 cells: a raster source has one "
                     "cell type.");
    }
    // The failed update still leaves an entry, but an empty one. This has to be checked before the
    // non-const stats below, which would supply an accumulator anyway.
    ASSERT_TRUE(registry.has_stats(f, *mean));
    EXPECT_EQ(count_of(registry.stats(f, *mean)), 0.0f);

    // A raster variant that holds no raster.
    const RasterVariant null_raster{std::unique_ptr<AbstractRaster<std::int16_t>>()};
    // The alternative matches the int16 source here, so the null pointer alone must cause the
    // throw.
    EXPECT_THROW(registry.update_stats(f, *mean, coverage, null_raster), std::bad_variant_access);
    // The values are valid and only the weights are null, so the count of 0 below shows that no
    // values were added before the throw.
    EXPECT_THROW(registry.update_stats(f, *mean, coverage, a.read_box(grid.extent()),
                                       RasterVariant{std::unique_ptr<AbstractRaster<float>>()}),
                 std::bad_variant_access);
    EXPECT_EQ(count_of(registry.stats(f, *mean)), 0.0f);

    // Another feature's entry is missing, not just the key.
    MapFeature g;
    EXPECT_THROW(view.stats(g, *mean), std::out_of_range);
}

}  // namespace
}  // namespace zonix
