/*
 * Tests the operations that create_operation builds, from the field types they report to the
 * values they write. In most tests a MemoryRasterSource is read into a RasterVariant, a
 * StatsAccumulator processes it together with a coverage raster, the accumulator is moved into a
 * StatsVariant, and set_result writes one field of a MapFeature for comparison. The
 * set_empty_result path skips the accumulator and depends only on the statistic and on what the
 * operation learned from its source. Operations keep raw pointers to their sources, so each test
 * keeps the source alive for as long as the operation. Further tests cover keys, merged grids,
 * cloning, the data each statistic asks for, and reading through a StatsRegistry.
 */
#include "zonix/operations/operation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "zonix/feature/feature.h"
#include "zonix/operations/stat_table.h"
#include "zonix/processing/stats_registry.h"
#include "test_sources.h"

namespace zonix {
namespace {

using test::array_field;
using test::describe;
using test::MemoryRasterSource;
using test::same_field;

// NaN compares unequal to itself, so table cases that expect it have to go through same_field
// rather than a plain ==.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The arguments are the corners followed by one cell size for both axes: make_grid(2, 1, 5, 3, 1)
// gives 2 rows by 3 columns.
Grid<bounded_extent> make_grid(double xmin, double ymin, double xmax, double ymax, double d) {
    return Grid<bounded_extent>(Box{xmin, ymin, xmax, ymax}, d, d);
}

// Lets table-driven tests loop over every statistic name with one call, because quantile is the
// one given a "q" option here.
OperationOptions options_for(const std::string& stat) {
    return stat == "quantile" ? OperationOptions{{"q", "0.5"}} : OperationOptions{};
}

// All 31 names with their field type for float/double, int8..int32, int64 and uint64 rasters.
struct TypeRow {
    const char* stat;
    // One column per family of raster types. A test picks its column through a pointer to member,
    // so these four fields must keep the same type.
    FieldType floating, small_int, int64, uint64;
};
// The rows form groups: statistics that are computed give DOUBLE for each raster type, statistics
// that return a cell value (min to quantile) follow the raster type, variety is an INT64 count,
// and the rest are arrays. Among the arrays, values and unique follow the raster type while the
// others have a fixed element type. A new statistic needs a row here to be covered by the type
// check.
const TypeRow type_rows[] = {
    {"count", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"sum", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"mean", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"weighted_sum", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"weighted_mean", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"variance", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"stdev", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"weighted_variance", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"weighted_stdev", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"coefficient_of_variation", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"min_center_x", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"min_center_y", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"max_center_x", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"max_center_y", FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE, FieldType::DOUBLE},
    {"min", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"max", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"majority", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"mode", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"minority", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"median", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"quantile", FieldType::DOUBLE, FieldType::INT, FieldType::INT64, FieldType::UINT64},
    {"variety", FieldType::INT64, FieldType::INT64, FieldType::INT64, FieldType::INT64},
    {"values", FieldType::DOUBLE_ARRAY, FieldType::INT_ARRAY, FieldType::INT64_ARRAY, FieldType::UINT64_ARRAY},
    {"unique", FieldType::DOUBLE_ARRAY, FieldType::INT_ARRAY, FieldType::INT64_ARRAY, FieldType::UINT64_ARRAY},
    {"weights", FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY},
    {"coverage", FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY},
    {"center_x", FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY},
    {"center_y", FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY},
    {"frac", FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY},
    {"weighted_frac", FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY, FieldType::DOUBLE_ARRAY},
    {"cell_id", FieldType::INT64_ARRAY, FieldType::INT64_ARRAY, FieldType::INT64_ARRAY, FieldType::INT64_ARRAY},
};

// result_type() must name the type that set_result writes, for empty and for fed accumulators.
template <typename T>
void check_result_types(FieldType TypeRow::*column) {
    // Four cells holding 1, 2, 2, 3 fit each tested type, including int8 and uint64, and the
    // repeated 2 gives the frequency statistics something to count.
    const auto grid = make_grid(0, 0, 2, 2, 1);
    MemoryRasterSource<T> values("v", grid, std::vector<T>{1, 2, 2, 3});
    MemoryRasterSource<double> weights("w", grid, 0.5);
    const Raster<float> coverage(grid, Matrix<float>(2, 2, 1.0f));
    const RasterVariant v = values.read_box(grid.extent());
    const RasterVariant w = weights.read_box(grid.extent());

    // All six options are on so that this single accumulator can answer every row of the table,
    // whatever data the statistic needs.
    StatsOptions everything{true, true, true, true, true, true};
    StatsAccumulator<T> fed(everything);
    fed.process(coverage, raster_of<T>(v), raster_of<double>(w));
    // The accumulator is moved into the variant, so fed must not be used after this line.
    const StatsVariant fed_stats(std::move(fed));

    for (const TypeRow& row : type_rows) {
        // The loop runs the same assertions for 31 statistics and for several T, so a failure
        // would not say which one it came from without this trace.
        SCOPED_TRACE(std::string(row.stat) + " over " + typeid(T).name());
        // Weights are passed for each row because the weighted_ statistics throw without them.
        const auto op = create_operation(row.stat, "out", &values, &weights, options_for(row.stat));
        EXPECT_EQ(op->result_type(), row.*column);

        MapFeature empty_out;
        op->set_empty_result(empty_out);
        // The field is looked up by op->name, not by "out", because an operation may extend the
        // name it was given, as quantile does when "elev" becomes "elev_75" in the clone test.
        EXPECT_EQ(empty_out.field_type(op->name), row.*column);

        MapFeature fed_out;
        op->set_result(fed_stats, fed_out);
        // Together with the two checks above, this ties the declared type, the empty result and
        // the fed result to the same table entry, so a change to just one of them is caught.
        EXPECT_EQ(fed_out.field_type(op->name), row.*column);
    }
}

// The three narrower signed types share the small_int column because their values are all widened
// to 32-bit INT fields.
TEST(OperationResultType, EveryStatForEveryValueType) {
    check_result_types<float>(&TypeRow::floating);
    check_result_types<double>(&TypeRow::floating);
    check_result_types<std::int8_t>(&TypeRow::small_int);
    check_result_types<std::int16_t>(&TypeRow::small_int);
    check_result_types<std::int32_t>(&TypeRow::small_int);
    check_result_types<std::int64_t>(&TypeRow::int64);
    check_result_types<std::uint64_t>(&TypeRow::uint64);
}

// A 2 x 2 source on (0, 0, 2, 2) of the given type, with or without nodata.
template <typename T>
std::function<std::unique_ptr<RasterSource>()> source_of(std::optional<T> nodata) {
    // Returns a factory instead of a source, so that cases with different T fit in one vector. The
    // nodata value is captured by copy, and each call builds a new source filled with 1. Passing
    // {} means no nodata.
    return [nodata] {
        return std::make_unique<MemoryRasterSource<T>>("v", make_grid(0, 0, 2, 2, 1), T(1), nodata);
    };
}

TEST(OperationEmptyResult, FeatureWithoutStats) {
    struct Case {
        const char* what;
        const char* stat;
        std::function<std::unique_ptr<RasterSource>()> source;
        FieldValue expected;
    };
    const std::int32_t int32_lowest = std::numeric_limits<std::int32_t>::lowest();
    const std::int64_t int64_lowest = std::numeric_limits<std::int64_t>::lowest();
    const std::uint64_t uint64_top = std::numeric_limits<std::uint64_t>::max();
    // Some values are picked to expose a wrong conversion: 2^40 does not fit in 32 bits, and
    // uint64_top - 1 would be rounded if it passed through a double. The index 7 in the uint64
    // cases selects the FieldValue alternative by position, so the expected type is stated and not
    // left to a converting constructor.
    const std::vector<Case> cases = {
        {"count", "count", source_of<float>({}), 0.0},
        {"sum", "sum", source_of<float>({}), 0.0},
        {"mean", "mean", source_of<float>({}), nan},
        {"variance", "variance", source_of<std::int32_t>({}), nan},
        {"variety", "variety", source_of<float>({}), std::int64_t{0}},
        {"values of int32", "values", source_of<std::int32_t>({}), array_field(std::vector<std::int32_t>{})},
        {"values of int64", "values", source_of<std::int64_t>({}), array_field(std::vector<std::int64_t>{})},
        {"unique of float", "unique", source_of<float>({}), array_field(std::vector<double>{})},
        {"frac", "frac", source_of<std::int8_t>({}), array_field(std::vector<double>{})},
        {"cell_id", "cell_id", source_of<std::int16_t>({}), array_field(std::vector<std::int64_t>{})},
        {"min_center_x", "min_center_x", source_of<double>({}), nan},
        {"max_center_y", "max_center_y", source_of<std::int64_t>({}), nan},
        {"min of float without nodata", "min", source_of<float>({}), nan},
        {"min of float with nodata", "min", source_of<float>(-9999.5f), -9999.5},
        {"min of double with nodata", "min", source_of<double>(1e300), 1e300},
        {"min of int8 without nodata", "min", source_of<std::int8_t>({}), int32_lowest},
        {"min of int8 with nodata", "min", source_of<std::int8_t>(-5), std::int32_t{-5}},
        {"max of int16 with nodata", "max", source_of<std::int16_t>(-300), std::int32_t{-300}},
        {"min of int32 without nodata", "min", source_of<std::int32_t>({}), int32_lowest},
        {"median of int32 with nodata", "median", source_of<std::int32_t>(-1), std::int32_t{-1}},
        {"min of int64 without nodata", "min", source_of<std::int64_t>({}), int64_lowest},
        {"mode of int64 with nodata", "mode", source_of<std::int64_t>(std::int64_t{1} << 40),
         std::int64_t{1} << 40},
        {"quantile of float without nodata", "quantile", source_of<float>({}), nan},
        {"min of uint64 without nodata", "min", source_of<std::uint64_t>({}),
         FieldValue(std::in_place_index<7>, uint64_top)},
        {"median of uint64 with nodata", "median", source_of<std::uint64_t>(uint64_top - 1),
         FieldValue(std::in_place_index<7>, uint64_top - 1)},
        {"values of uint64", "values", source_of<std::uint64_t>({}), array_field(std::vector<std::uint64_t>{})},
    };
    for (const auto& c : cases) {
        // Must be declared before op and stay in scope, since op holds only the raw pointer from
        // source.get().
        const auto source = c.source();
        const auto op = create_operation(c.stat, "out", source.get(), nullptr, options_for(c.stat));
        MapFeature out;
        op->set_empty_result(out);
        const FieldValue got = out.get(op->name);
        EXPECT_TRUE(same_field(got, c.expected)) << c.what << ": got " << describe(got) << ", expected "
                                                 << describe(c.expected);
    }
}

// The missing value is converted to the setter of the accumulator's type, whatever type it was
// taken in: doubles truncate toward zero, NaN and out-of-range values give the integer stand-in
// for no value (the lowest signed, the largest unsigned), 64-bit integers keep their low 32 bits.
TEST(OperationEmptyResult, MissingValueConvertsToTheAccumulatorType) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<RasterSource>()> source;
        // Index 0 is the float accumulator, 1 double, 2 int8, 4 int32, 5 int64 and 6 uint64. Index
        // 3, like 2 and 4, ends in a 32-bit field.
        std::size_t accumulator;  // StatsVariant alternative
        FieldValue expected;
    };
    const std::int32_t int32_lowest = std::numeric_limits<std::int32_t>::lowest();
    const std::int64_t int64_lowest = std::numeric_limits<std::int64_t>::lowest();
    const std::uint64_t uint64_top = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"3.9 to int32", source_of<double>(3.9), 4, std::int32_t{3}},
        {"-3.9 to int32", source_of<double>(-3.9), 4, std::int32_t{-3}},
        {"-2147483648.5 to int32", source_of<double>(-2147483648.5), 4, int32_lowest},
        {"2147483647.5 to int32", source_of<double>(2147483647.5), 4, std::int32_t{2147483647}},
        {"2147483648 to int32", source_of<double>(2147483648.0), 4, int32_lowest},
        {"NaN to int8", source_of<double>({}), 2, int32_lowest},
        {"NaN to int64", source_of<float>({}), 5, int64_lowest},
        {"1e19 to int64", source_of<double>(1e19), 5, int64_lowest},
        {"-9.2e18 to int64", source_of<double>(-9.2e18), 5, std::int64_t{-9200000000000000000}},
        {"int64 to int32 keeps low bits", source_of<std::int64_t>((std::int64_t{1} << 32) + 5), 3,
         std::int32_t{5}},
        {"int64 -1 to int32", source_of<std::int64_t>(-1), 4, std::int32_t{-1}},
        {"int8 to int64", source_of<std::int8_t>(-5), 5, std::int64_t{-5}},
        {"int16 to float", source_of<std::int16_t>(-300), 0, -300.0},
        {"double to float rounds", source_of<double>(0.1), 0, static_cast<double>(0.1f)},
        {"int32 to double", source_of<std::int32_t>(7), 1, 7.0},
        // Unsigned fields stand for no value with their largest value, 0 being a common one.
        {"NaN to uint64", source_of<double>({}), 6, FieldValue(std::in_place_index<7>, uint64_top)},
        {"-1 to uint64", source_of<double>(-1.0), 6, FieldValue(std::in_place_index<7>, uint64_top)},
        {"-0.5 to uint64", source_of<double>(-0.5), 6, FieldValue(std::in_place_index<7>, std::uint64_t{0})},
        {"1e19 to uint64", source_of<double>(1e19), 6,
         FieldValue(std::in_place_index<7>, std::uint64_t{10000000000000000000u})},
        {"2^64 to uint64", source_of<double>(18446744073709551616.0), 6,
         FieldValue(std::in_place_index<7>, uint64_top)},
        {"uint64 nodata kept", source_of<std::uint64_t>(uint64_top - 1), 6,
         FieldValue(std::in_place_index<7>, uint64_top - 1)},
    };
    for (const auto& c : cases) {
        const auto source = c.source();
        // "min" over an accumulator without cells has to fall back on the missing value, which
        // makes that conversion visible in the output.
        const auto op = create_operation("min", "out", source.get(), nullptr, {});
        StatsVariant empty;
        // emplace takes its index as a template argument, so the run-time number from the table
        // has to be mapped to constants here. A new StatsVariant alternative needs its own case,
        // or it would land in the default and be tested as index 6.
        switch (c.accumulator) {
            case 0: empty.emplace<0>(); break;
            case 1: empty.emplace<1>(); break;
            case 2: empty.emplace<2>(); break;
            case 3: empty.emplace<3>(); break;
            case 4: empty.emplace<4>(); break;
            case 5: empty.emplace<5>(); break;
            default: empty.emplace<6>(); break;
        }
        MapFeature out;
        // Unlike set_empty_result, this passes a typed accumulator that was never fed, so the
        // field type comes from the accumulator and not from the source.
        op->set_result(empty, out);
        const FieldValue got = out.get("out");
        EXPECT_TRUE(same_field(got, c.expected)) << c.what << ": got " << describe(got) << ", expected "
                                                 << describe(c.expected);
    }
}

// A 10 x 4 int32 source on (0, 0, 10, 4) whose cell (row, col) holds row * 10 + col, its own
// row-major index, and a feature grid over rows 1..2 and columns 2..4 of it.
class FedOperation : public ::testing::Test {
protected:
    // The source's top edge is y = 4, so the feature box from y = 1 to 3 and x = 2 to 5 covers the
    // cells holding 12, 13, 14 in its first row and 22, 23, 24 in its second. Each weight is 2.
    FedOperation()
        : source_grid(make_grid(0, 0, 10, 4, 1)),
          feature_grid(make_grid(2, 1, 5, 3, 1)),
          source("dem", source_grid, indices()),
          weights("pop", source_grid, std::vector<double>(40, 2.0)) {
        // Row 1 of the feature grid (source row 2) is half covered; one cell is not covered.
        Matrix<float> c(2, 3, 1.0f);
        c(1, 0) = 0.5f;
        c(1, 1) = 0.5f;
        // Zero coverage removes the cell holding 24, which is why the expected results stop at 23.
        c(1, 2) = 0.0f;
        coverage = std::make_unique<Raster<float>>(feature_grid, std::move(c));
        // Both sources are read over the feature grid's own extent, so that values, weights and
        // coverage describe the same six cells.
        const RasterVariant v = source.read_box(feature_grid.extent());
        const RasterVariant w = weights.read_box(feature_grid.extent());
        StatsAccumulator<std::int32_t> acc(StatsOptions{true, true, true, true, true, true});
        acc.process(*coverage, raster_of<std::int32_t>(v), raster_of<double>(w));
        // The tests share this state through result(), which only reads it.
        stats = std::make_unique<StatsVariant>(std::move(acc));
    }

    // Builds the row-major values: with ten columns, element 12 is row 1, column 2. It is static
    // and touches no member, because it runs in the initializer list while the fixture is still
    // being built.
    static std::vector<std::int32_t> indices() {
        std::vector<std::int32_t> v(40);
        for (std::int32_t i = 0; i < 40; ++i) v[i] = i;
        return v;
    }

    // Builds a new operation for each call but reuses the accumulator fed in the constructor, and
    // reads back under op->name in case the operation altered "out". Both sources are supplied, so
    // weighted statistics work too.
    FieldValue result(const std::string& stat, OperationOptions options = {}) {
        const auto op = create_operation(stat, "out", &source, &weights, std::move(options));
        MapFeature out;
        op->set_result(*stats, out);
        return out.get(op->name);
    }

    // Members are initialized in declaration order and source and weights are built from
    // source_grid, so the grids must stay declared first.
    Grid<bounded_extent> source_grid;
    Grid<bounded_extent> feature_grid;
    MemoryRasterSource<std::int32_t> source;
    MemoryRasterSource<double> weights;
    std::unique_ptr<Raster<float>> coverage;
    std::unique_ptr<StatsVariant> stats;
};

TEST_F(FedOperation, WritesTheAccumulatorsResults) {
    struct Case {
        const char* stat;
        FieldValue expected;
    };
    // Worked through: count is 3 * 1 + 2 * 0.5 = 4, sum is 39 + 22.5 = 61.5, and the weighted sum
    // doubles that to 123. The minimum 12 is at row 1, column 2, so its centre is x = 2.5, y = 4 -
    // 1.5 = 2.5. The maximum 23 is at row 2, column 3, giving x = 3.5, y = 1.5. Array results list
    // the covered cells in row-major order, so entry i of each array belongs to the same cell.
    const std::vector<Case> cases = {
        {"count", 4.0},
        {"sum", 12.0 + 13 + 14 + 0.5 * (22 + 23)},
        {"weighted_sum", 2 * (12.0 + 13 + 14 + 0.5 * (22 + 23))},
        {"min", std::int32_t{12}},
        {"max", std::int32_t{23}},
        {"variety", std::int64_t{5}},
        {"min_center_x", 2.5},
        {"min_center_y", 2.5},
        {"max_center_x", 3.5},
        {"max_center_y", 1.5},
        {"values", array_field(std::vector<std::int32_t>{12, 13, 14, 22, 23})},
        {"coverage", array_field(std::vector<double>{1, 1, 1, 0.5, 0.5})},
        {"weights", array_field(std::vector<double>{2, 2, 2, 2, 2})},
        {"center_x", array_field(std::vector<double>{2.5, 3.5, 4.5, 2.5, 3.5})},
        {"center_y", array_field(std::vector<double>{2.5, 2.5, 2.5, 1.5, 1.5})},
        // Identifiers on the source grid: each cell holds its own index.
        {"cell_id", array_field(std::vector<std::int64_t>{12, 13, 14, 22, 23})},
    };
    for (const auto& c : cases) {
        const FieldValue got = result(c.stat);
        EXPECT_TRUE(same_field(got, c.expected)) << c.stat << ": got " << describe(got) << ", expected "
                                                 << describe(c.expected);
    }
}

// Checks that entry i of both fraction arrays belongs to entry i of unique. The expected fraction
// is derived from the value found at i, so no particular order of the unique values is required.
TEST_F(FedOperation, UniqueAndFractionsArePositionallyAligned) {
    // std::get throws if the field holds another alternative, so each of these lines also checks
    // the array's element type.
    const auto unique = std::get<FieldArray<std::int32_t>>(result("unique"));
    const auto frac = std::get<FieldArray<double>>(result("frac"));
    const auto weighted = std::get<FieldArray<double>>(result("weighted_frac"));
    // The loop below indexes all three arrays with one counter, so a size mismatch must end the
    // test here. EXPECT_EQ would carry on and read past an end.
    ASSERT_EQ(unique.size, 5u);
    ASSERT_EQ(frac.size, unique.size);
    ASSERT_EQ(weighted.size, unique.size);
    double total = 0;
    for (std::uint64_t i = 0; i < unique.size; ++i) {
        const double expected = unique.data[i] >= 20 ? 0.125 : 0.25;  // coverage 0.5 or 1 of 4
        EXPECT_EQ(frac.data[i], expected) << unique.data[i];
        // With weight 2 throughout, a half-covered cell gives 2 * 0.5 / (2 * 4) = 0.125, the same
        // as the unweighted fraction.
        EXPECT_EQ(weighted.data[i], expected) << unique.data[i];  // equal weights
        total += frac.data[i];
    }
    // Three cells at 0.25 and two at 0.125 add up to 1.
    EXPECT_NEAR(total, 1.0, 1e-6);
}

// A q of "nan" is accepted at construction. The range check takes effect when a quantile is
// computed from values.
TEST_F(FedOperation, QuantileWithNaNFailsOnlyWhenThereAreValues) {
    const auto op = create_operation("quantile", "q", &source, nullptr, {{"q", "nan"}});
    MapFeature out;
    try {
        op->set_result(*stats, out);
        // Reached only if set_result did not throw. The try block is used so that the message can
        // be compared as well as the exception type.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quantile must be between 0 and 1.");
    }
    op->set_empty_result(out);
    EXPECT_EQ(out.get_int(op->name), std::numeric_limits<std::int32_t>::lowest());
}

// The mean of a double raster passes through single precision: 0.1 comes back as
// 0.10000000149011612, the float nearest to 0.1 widened to double. Computing it fully in double
// would change results and break this test.
TEST(OperationFloatResults, AreSinglePrecisionQuotients) {
    const auto grid = make_grid(0, 0, 1, 1, 1);
    MemoryRasterSource<double> source("v", grid, 0.1);
    const RasterVariant v = source.read_box(grid.extent());
    StatsAccumulator<double> acc;
    // One fully covered cell and no weights, so the mean is the cell value itself and any
    // difference comes from the precision of the division.
    acc.process(Raster<float>(grid, Matrix<float>(1, 1, 1.0f)), raster_of<double>(v));
    const StatsVariant stats(std::move(acc));

    const auto op = create_operation("mean", "m", &source, nullptr, {});
    MapFeature out;
    op->set_result(stats, out);
    EXPECT_EQ(out.get_double("m"), 0.10000000149011612);
}

TEST(OperationResult, FloatRasterValueIsTheFloatWidened) {
    const auto grid = make_grid(0, 0, 1, 1, 1);
    MemoryRasterSource<float> source("v", grid, 0.1f);
    const RasterVariant v = source.read_box(grid.extent());
    StatsAccumulator<float> acc;
    acc.process(Raster<float>(grid, Matrix<float>(1, 1, 1.0f)), raster_of<float>(v));
    const StatsVariant stats(std::move(acc));
    const auto op = create_operation("max", "m", &source, nullptr, {});
    MapFeature out;
    op->set_result(stats, out);
    // The expected value is 0.1f widened, which differs from the double 0.1. A comparison with 0.1
    // would not hold.
    EXPECT_EQ(out.get_double("m"), static_cast<double>(0.1f));
}

TEST(OperationResult, CellIdOutsideTheValuesGridFails) {
    // Centres fed from a raster that reaches beyond the values source's grid.
    MemoryRasterSource<std::int32_t> values("v", make_grid(0, 0, 2, 2, 1), 1);
    // cell_id turns stored centres into indices on the grid of the values source, here 2 x 2,
    // whatever grid the accumulator was fed from.
    const auto op = create_operation("cell_id", "id", &values, nullptr, {});
    struct Case {
        Grid<bounded_extent> fed;
        const char* message;
    };
    // The first grid has a third column centred at x = 2.5, the second a third row centred at y =
    // 2.5, both beyond the edge at 2. The exception text names the axis that is out of range.
    const Case cases[] = {{make_grid(0, 0, 3, 2, 1), "x"}, {make_grid(0, 0, 2, 3, 1), "y"}};
    for (const auto& c : cases) {
        // Only the last option is on, the one that stores cell centres, and that is all cell_id
        // needs.
        StatsAccumulator<std::int32_t> acc(StatsOptions{false, false, false, false, false, true});
        acc.process(Raster<float>(c.fed, Matrix<float>(c.fed.rows(), c.fed.cols(), 1.0f)),
                    Raster<std::int32_t>(c.fed, Matrix<std::int32_t>(c.fed.rows(), c.fed.cols(), 1)));
        const StatsVariant stats(std::move(acc));
        MapFeature out;
        try {
            op->set_result(stats, out);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(OperationConstruction, KeysAndWeights) {
    const auto grid = make_grid(0, 0, 2, 2, 1);
    MemoryRasterSource<float> dem("dem", grid, 1.0f);
    MemoryRasterSource<float> pop("pop", grid, 1.0f);
    // Keys are the source objects: a second source of the same name is another key.
    MemoryRasterSource<float> dem_again("dem", grid, 1.0f);
    // A key is the pair of source addresses, values first and weights second, with null standing
    // for no weights.
    const RasterPair dem_alone{&dem, nullptr};
    const RasterPair dem_by_pop{&dem, &pop};
    EXPECT_EQ(create_operation("mean", "m", &dem, nullptr, {})->key(), dem_alone);
    EXPECT_EQ(create_operation("sum", "s", &dem, nullptr, {})->key(), dem_alone);
    EXPECT_EQ(create_operation("weighted_mean", "m", &dem, &pop, {})->key(), dem_by_pop);
    // An unweighted statistic that is given weights still has them in its key, so the key follows
    // the sources passed in and not the statistic's name.
    EXPECT_EQ(create_operation("mean", "m", &dem, &pop, {})->key(), dem_by_pop);
    EXPECT_NE(create_operation("mean", "m", &dem_again, nullptr, {})->key(), dem_alone);
    // Swapping the two sources gives a different key, because the order in the pair counts.
    EXPECT_NE(create_operation("mean", "m", &pop, &dem, {})->key(), dem_by_pop);

    EXPECT_TRUE(create_operation("mean", "m", &dem, &pop, {})->weighted());
    EXPECT_FALSE(create_operation("mean", "m", &dem, nullptr, {})->weighted());
    // "weights" and "values" do not begin with "weighted".
    EXPECT_NO_THROW(create_operation("weights", "w", &dem, nullptr, {}));
    EXPECT_NO_THROW(create_operation("values", "v", &dem, nullptr, {}));
    try {
        create_operation("weighted_mean", "m", &dem, nullptr, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No weights provided for weighted stat: weighted_mean");
    }
    // A null values source is reported as std::invalid_argument, a different type from the
    // std::runtime_error used for absent weights.
    EXPECT_THROW(create_operation("mean", "m", nullptr, nullptr, {}), std::invalid_argument);
}

// Construction reads the source to learn its value type. A failed read is not remembered, so the
// next construction tries again, and after one success later operations on the same source read
// nothing more.
TEST(OperationConstruction, ReadsTheTypeSampleOnceAndRetriesAfterAFailure) {
    const auto grid = make_grid(0, 0, 2, 2, 1);
    MemoryRasterSource<float> dem("dem", grid, 1.0f);
    dem.fail_reads = true;
    EXPECT_THROW(create_operation("mean", "m", &dem, nullptr, {}), std::runtime_error);
    dem.fail_reads = false;
    const auto a = create_operation("mean", "m", &dem, nullptr, {});
    const auto b = create_operation("min", "n", &dem, nullptr, {});
    MapFeature out;
    // Neither this call nor the next may trigger another read, which the count below confirms.
    a->result_type();
    b->set_empty_result(out);
    EXPECT_EQ(dem.reads, 2);  // the failed read and one successful one
    for (const Box& box : dem.boxes) {
        // The sample is requested with a zero-area box, so learning the type does not load the
        // raster's cells.
        EXPECT_EQ(box, (Box{0, 0, 0, 0}));
    }
}

// The common grid joins both extents and takes the finer cell size: values on 0 to 4 with cell 1
// and weights on 2 to 8 with cell 2 give 0 to 8 with cell 1. The shifted grid is offset by half a
// cell, so no shared cell edges exist and an error is expected.
TEST(OperationGrid, MergesWeightsAndTestsTheValuesExtent) {
    MemoryRasterSource<float> values("v", make_grid(0, 0, 4, 4, 1), 1.0f);
    MemoryRasterSource<float> weights("w", make_grid(2, 2, 8, 8, 2), 1.0f);
    MemoryRasterSource<float> shifted("s", make_grid(0.5, 0, 4.5, 4, 1), 1.0f);

    const auto unweighted = create_operation("mean", "m", &values, nullptr, {});
    const auto weighted = create_operation("weighted_mean", "m", &values, &weights, {});
    EXPECT_EQ(unweighted->grid(), values.grid());
    EXPECT_EQ(weighted->grid(), make_grid(0, 0, 8, 8, 1));
    try {
        create_operation("mean", "m", &values, &shifted, {})->grid();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Incompatible extents.");
    }

    EXPECT_TRUE(unweighted->intersects(Box{4, 4, 5, 5}));  // touching counts
    EXPECT_FALSE(unweighted->intersects(Box{4.5, 0, 5, 1}));
    // Cells outside the weights still count, with a missing weight; outside the values none do.
    EXPECT_TRUE(weighted->intersects(Box{0, 0, 1, 1}));
    // This box lies inside the weights but beyond the values, which shows that the values extent
    // alone decides.
    EXPECT_FALSE(weighted->intersects(Box{5, 5, 8, 8}));
}

// A clone copies the operation's own members but shares its sources, so the sources must outlive
// the copy as well as the original.
TEST(OperationClone, KeepsClassMembersAndSources) {
    const auto grid = make_grid(0, 0, 2, 2, 1);
    MemoryRasterSource<std::int16_t> dem("dem", grid, std::int16_t{1}, std::int16_t{-9});
    MemoryRasterSource<float> pop("pop", grid, 1.0f);
    const auto op = create_operation("quantile", "elev", &dem, &pop, {{"q", "0.75"}});
    const auto copy = op->clone();
    const Operation& original = *op;
    const Operation& cloned = *copy;
    // typeid on a reference to a polymorphic object gives its dynamic type, so this fails if
    // clone() returned a plain base object.
    EXPECT_EQ(typeid(cloned), typeid(original));
    EXPECT_EQ(dynamic_cast<const Quantile&>(cloned).q, 0.75);
    EXPECT_EQ(copy->stat, "quantile");
    // The quantile is added to the name as a percentage: q = 0.75 turns "elev" into "elev_75".
    EXPECT_EQ(copy->name, "elev_75");
    EXPECT_EQ(copy->values, &dem);
    EXPECT_EQ(copy->weights, &pop);
    EXPECT_EQ(copy->key(), op->key());
    // The missing value is kept in the source's own type, int16 here. Conversion to the field type
    // happens only when a result is written.
    EXPECT_EQ(std::get<std::int16_t>(copy->missing), -9);
    EXPECT_TRUE(copy->requires_histogram());
}

// Each statistic must ask for exactly the data it uses: asking for too little leaves it without
// input, and asking for too much makes accumulators store data nobody reads. Each row therefore
// checks the false flags as well as the true ones.
TEST(OperationRequirements, FollowTheStatistic) {
    const auto grid = make_grid(0, 0, 2, 2, 1);
    MemoryRasterSource<float> v("v", grid, 1.0f);
    struct Case {
        const char* stat;
        bool variance, histogram, values, weights, coverage, xy;
    };
    const Case cases[] = {
        {"mean", false, false, false, false, false, false},
        {"min", false, false, false, false, false, false},
        {"stdev", true, false, false, false, false, false},
        {"coefficient_of_variation", true, false, false, false, false, false},
        {"mode", false, true, false, false, false, false},
        {"quantile", false, true, false, false, false, false},
        {"weighted_frac", false, true, false, false, false, false},
        {"values", false, false, true, false, false, false},
        {"weights", false, false, false, true, false, false},
        {"coverage", false, false, false, false, true, false},
        {"cell_id", false, false, false, false, false, true},
        {"max_center_y", false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        // The same raster serves as values and weights, since only the flags matter here and
        // weighted_frac cannot be created without weights.
        const auto op = create_operation(c.stat, "x", &v, &v, options_for(c.stat));
        EXPECT_EQ(op->requires_variance(), c.variance) << c.stat;
        EXPECT_EQ(op->requires_histogram(), c.histogram) << c.stat;
        EXPECT_EQ(op->requires_stored_values(), c.values) << c.stat;
        EXPECT_EQ(op->requires_stored_weights(), c.weights) << c.stat;
        EXPECT_EQ(op->requires_stored_coverage_fractions(), c.coverage) << c.stat;
        EXPECT_EQ(op->requires_xy(), c.xy) << c.stat;
    }
}

// Both features are default-constructed and hold no fields, so the registry has to tell them apart
// by something other than their contents.
TEST(OperationSetResult, ReadsTheRegistryOrAnEmptyAccumulator) {
    const auto grid = make_grid(0, 0, 2, 2, 1);
    MemoryRasterSource<std::int32_t> dem("dem", grid, 5);
    const auto op = create_operation("count", "n", &dem, nullptr, {});
    StatsRegistry registry;
    // The registry is prepared for the operation before it is given any cells.
    registry.prepare(*op);
    MapFeature fed;
    MapFeature unfed;
    // Four cells at coverage 0.5 make the count 4 * 0.5 = 2.
    registry.update_stats(fed, *op, Raster<float>(grid, Matrix<float>(2, 2, 0.5f)), dem.read_box(grid.extent()));

    MapFeature out;
    op->set_result(registry, fed, out);
    EXPECT_EQ(out.get_double("n"), 2.0);
    // The output feature is reused, so this also shows that a second result replaces the 2 already
    // stored in "n".
    op->set_result(registry, unfed, out);
    EXPECT_EQ(out.get_double("n"), 0.0);
}

}  // namespace
}  // namespace zonix
