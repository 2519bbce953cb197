/*
 * Checks how stat names become operations and whether the table of facts about each stat matches
 * what the operation really does. The Factory tests cover creation alone: the class made, the
 * error messages and their order, and how quantile builds its output name. The StatFacts test goes
 * further and runs each listed stat through result_of, which creates the operation, feeds one
 * feature through a StatsRegistry and reads the written field back, so that declared and observed
 * behaviour can be compared. The last test covers extract_arg, which takes a numeric option out of
 * the options map.
 */
#include "zonix/operations/stat_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "zonix/operations/errors.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/stats_registry.h"
#include "test_sources.h"

namespace zonix {
namespace {

using test::MemoryRasterSource;

// The rasters are members because a created operation keeps their addresses, as the tests compare,
// so they have to outlive every operation made in a test body.
class Factory : public ::testing::Test {
protected:
    Grid<bounded_extent> grid{Box{0, 0, 2, 2}, 1, 1};
    MemoryRasterSource<float> values{"v", grid, 1.0f};
    MemoryRasterSource<float> weights{"w", grid, 1.0f};

    // The message of the error create_operation throws, or "" when it succeeds.
    template <typename Error = std::runtime_error>
    std::string error_of(const std::string& stat, OperationOptions options, bool weighted = false) {
        // Only Error and types derived from it are turned into a message; anything else escapes
        // and fails the test. std::invalid_argument is a logic_error, not a runtime_error, so a
        // caller expecting it must name it as the template argument.
        try {
            create_operation(stat, "out", &values, weighted ? &weights : nullptr, std::move(options));
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Factory, EveryNameMakesItsClassAndKeepsTheStat) {
    // "majority" and "mode" share one class, so the class alone cannot tell which name was asked
    // for; the check of op->stat below does that.
    const std::vector<std::pair<std::string, std::type_index>> names = {
        {"cell_id", typeid(CellId)},
        {"center_x", typeid(CENTER_X)},
        {"center_y", typeid(CENTER_Y)},
        {"coefficient_of_variation", typeid(COV)},
        {"count", typeid(COUNT)},
        {"coverage", typeid(COVERAGE)},
        {"frac", typeid(Frac<0>)},
        {"majority", typeid(MAJORITY)},
        {"mode", typeid(MAJORITY)},
        {"max", typeid(MAX)},
        {"max_center_x", typeid(MAX_CENTER_X)},
        {"max_center_y", typeid(MAX_CENTER_Y)},
        {"mean", typeid(MEAN)},
        {"median", typeid(MEDIAN)},
        {"min", typeid(MIN)},
        {"minority", typeid(MINORITY)},
        {"min_center_x", typeid(MIN_CENTER_X)},
        {"min_center_y", typeid(MIN_CENTER_Y)},
        {"quantile", typeid(Quantile)},
        {"stdev", typeid(STDEV)},
        {"sum", typeid(SUM)},
        {"unique", typeid(Unique)},
        {"values", typeid(VALUES)},
        {"variance", typeid(VARIANCE)},
        {"variety", typeid(VARIETY)},
        {"weighted_frac", typeid(Frac<1>)},
        {"weighted_mean", typeid(WEIGHTED_MEAN)},
        {"weighted_stdev", typeid(WEIGHTED_STDEV)},
        {"weighted_sum", typeid(WEIGHTED_SUM)},
        {"weighted_variance", typeid(WEIGHTED_VARIANCE)},
        {"weights", typeid(WEIGHTS)},
    };
    // The list the engine hands out is this very table, in alphabetical order.
    std::vector<std::string> expected_names;
    for (const auto& entry : names) expected_names.push_back(entry.first);
    // The list above is not in strict character order: '_' sorts before 'o', so "min_center_x"
    // comes before "minority". Sorting here lets rows be added anywhere.
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(stat_names(), expected_names);
    for (const auto& [stat, type] : names) {
        const auto op = create_operation(stat, "out", &values, &weights,
                                         stat == "quantile" ? OperationOptions{{"q", "0.5"}} : OperationOptions{});
        // typeid on a reference to a polymorphic object gives the class actually made, not
        // Operation.
        const Operation& made = *op;
        EXPECT_EQ(std::type_index(typeid(made)), type) << stat;
        EXPECT_EQ(op->stat, stat);
        EXPECT_EQ(op->values, &values);
        EXPECT_EQ(op->weights, &weights);
        // quantile is left out because it appends its percentage to the requested name;
        // QuantileNameCarriesTheTruncatedPercentage covers that.
        if (stat != "quantile") {
            EXPECT_EQ(op->name, "out") << stat;
        }
    }
}

TEST_F(Factory, ErrorsCarryTheirMessagesInCheckOrder) {
    struct Case {
        std::string stat;
        OperationOptions options;
        // Decides whether error_of passes the weights raster or a null pointer.
        bool weighted;
        std::string message;
    };
    // Each row with two faults pins which one is reported first. The value built with an explicit
    // length of 4 keeps a NUL as its last character; a plain literal would stop at "0.5" and
    // parse.
    const std::vector<Case> cases = {
        {"Mean", {}, false, "Unsupported stat: Mean"},
        {" mean", {}, false, "Unsupported stat:  mean"},
        {"", {}, false, "Unsupported stat: "},
        {"mean", {{"q", "0.5"}}, false, "Unexpected argument(s) to stat: mean"},
        {"mode", {{"x", ""}}, false, "Unexpected argument(s) to stat: mode"},
        {"quantile", {}, false, "Missing required argument: q"},
        {"quantile", {{"Q", "0.5"}}, false, "Missing required argument: q"},
        {"quantile", {{"q", "abc"}}, false, "Failed to parse value of argument: q"},
        {"quantile", {{"q", "0.5 "}}, false, "Failed to parse value of argument: q"},
        {"quantile", {{"q", "0.5x"}}, false, "Failed to parse value of argument: q"},
        {"quantile", {{"q", std::string("0.5\0", 4)}}, false, "Failed to parse value of argument: q"},
        {"quantile", {{"q", "0.5"}, {"x", "1"}}, false, "Unexpected argument(s) to stat: quantile"},
        // The weights check comes before any option, and q before unexpected options.
        {"weighted_mean", {{"x", "1"}}, false, "No weights provided for weighted stat: weighted_mean"},
        {"weighted_frac", {}, false, "No weights provided for weighted stat: weighted_frac"},
        {"weighted_mean", {{"x", "1"}}, true, "Unexpected argument(s) to stat: weighted_mean"},
        {"weighted_mean", {}, true, ""},
        {"quantile", {{"q", "abc"}, {"x", "1"}}, false, "Failed to parse value of argument: q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.stat, c.options, c.weighted), c.message) << c.stat;
    }
}

TEST_F(Factory, QuantileOutsideTheUnitIntervalIsAnInvalidArgument) {
    // All of these parse as numbers, "1e1" being 10, so it is the range check and not the parser
    // that refuses them. That is why the error type differs from the one for "abc".
    for (const char* q : {"1.5", "-0.01", "inf", "-inf", "1e1"}) {
        EXPECT_EQ(error_of<std::invalid_argument>("quantile", {{"q", q}}), "Quantile must be between 0 and 1.") << q;
    }
    // Reported before unexpected options.
    EXPECT_EQ(error_of<std::invalid_argument>("quantile", {{"q", "2"}, {"x", "1"}}),
              "Quantile must be between 0 and 1.");
}

TEST_F(Factory, QuantileNameCarriesTheTruncatedPercentage) {
    struct Case {
        const char* q;
        double value;
        const char* name;
    };
    // The percentage is cut off, not rounded, after a multiplication in double: 0.29 * 100 gives
    // 28.999999999999996 and so 28, while 0.28 * 100 gives 28.000000000000004 and also 28. Leading
    // white space is accepted, unlike the trailing space refused in the test above.
    const Case cases[] = {
        {"0.25", 0.25, "elev_q_25"}, {"0.5", 0.5, "elev_q_50"},  {"1", 1.0, "elev_q_100"},
        {"0.999", 0.999, "elev_q_99"}, {"0.29", 0.29, "elev_q_28"}, {"0.28", 0.28, "elev_q_28"},
        {"", 0.0, "elev_q_0"},         {" 1e-1", 0.1, "elev_q_10"},  {".75", 0.75, "elev_q_75"},
        {"-0", -0.0, "elev_q_0"},
    };
    for (const auto& c : cases) {
        const auto op = create_operation("quantile", "elev_q", &values, nullptr, {{"q", c.q}});
        EXPECT_EQ(op->name, c.name) << c.q;
        // The stored q keeps its full value although the name is truncated. For "-0" this
        // comparison cannot see the sign, since -0.0 == 0.0.
        EXPECT_EQ(dynamic_cast<const Quantile&>(*op).q, c.value) << c.q;
    }
    // NaN passes construction; it is refused when a non-empty accumulator is read.
    const auto op = create_operation("quantile", "elev_q", &values, nullptr, {{"q", "nan"}});
    // NaN never equals itself, so the value is tested with isnan.
    EXPECT_TRUE(std::isnan(dynamic_cast<const Quantile&>(*op).q));
}

OperationOptions options_of(const StatInfo& stat) {
    // The name is wrapped in a std::string so that the text is compared; == between two C strings
    // would compare their addresses.
    return std::string(stat.name) == "quantile" ? OperationOptions{{"q", "0.5"}} : OperationOptions{};
}

// What `stat` writes for one feature over a 2 x 2 grid, partly covered, with weights.
struct Written {
    FieldType type;
    FieldValue value;
};

Written result_of(const StatInfo& stat, RasterSource& values, RasterSource& weights) {
    const auto op = create_operation(stat.name, "out", &values, &weights, options_of(stat));
    Matrix<float> fractions(2, 2, 1.0f);
    fractions(0, 1) = 0.5f;
    fractions(1, 0) = 0.25f;
    const Grid<bounded_extent>& grid = values.grid();
    StatsRegistry registry;
    registry.prepare(*op);
    // The same feature object is given to update_stats and set_result, which ties the result to
    // the cells fed for it. The output goes to a second feature, so it holds only what the
    // operation wrote.
    MapFeature in;
    registry.update_stats(in, *op, Raster<float>(grid, std::move(fractions)), values.read_box(grid.extent()),
                          weights.read_box(grid.extent()));
    MapFeature out;
    op->set_result(registry, in, out);
    // The field is looked up by op->name and not "out", because quantile writes under a longer
    // name.
    return {out.field_type(op->name), out.get(op->name)};
}

// The numbers of a field, widened to double.
std::vector<double> numbers_of(const FieldValue& v) {
    // A single number becomes a list of one and an array keeps its length, so callers can tell the
    // two apart by size. Text gives an empty list.
    return std::visit(
        [](const auto& x) -> std::vector<double> {
            using V = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<V>) {
                return {static_cast<double>(x)};
            } else if constexpr (std::is_same_v<V, std::string>) {
                return {};
            } else {
                return std::vector<double>(x.begin(), x.end());
            }
        },
        v);
}

bool all_single(const FieldValue& v) {
    const std::vector<double> numbers = numbers_of(v);
    // A number passes if it survives the trip to float and back: 0.5 does, the double 0.1 does
    // not. NaN would fail that comparison, so d != d lets it through. An empty list also passes.
    return std::all_of(numbers.begin(), numbers.end(),
                       [](double d) { return d != d || static_cast<double>(static_cast<float>(d)) == d; });
}

// The facts in the table are checked against what every stat does: its requirements, whether it
// is refused without weights, whether other weights change its result, and the field it writes
// over double and int16 rasters whose values, weights and cell centres no float holds exactly.
TEST(StatFacts, DescribeWhatEveryStatDoes) {
    const std::vector<StatInfo> infos = stat_infos();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(infos.size(), stat_names().size());
    ASSERT_NE(find_stat_info("mode"), nullptr);
    EXPECT_STREQ(find_stat_info("mode")->name, "mode");
    EXPECT_EQ(find_stat_info("Mean"), nullptr);
    EXPECT_EQ(find_stat_info(""), nullptr);

    // The centres fall at 0.6 and 1.6, which no float holds exactly, so a centre narrowed to float
    // would show up in all_single.
    const Grid<bounded_extent> grid(Box{0.1, 0.1, 2.1, 2.1}, 1, 1);
    // 0.2 appears twice, and so does class 2 below, so the four cells hold three distinct values.
    MemoryRasterSource<double> values("v", grid, std::vector<double>{0.1, 0.2, 0.2, 0.3});
    MemoryRasterSource<std::int16_t> classes("c", grid, std::vector<std::int16_t>{1, 2, 2, 3});
    MemoryRasterSource<double> weights("w", grid, std::vector<double>{0.7, 0.1, 1.3, 0.9});
    MemoryRasterSource<double> other_weights("o", grid, std::vector<double>{0.3, 1.1, 0.1, 0.6});

    for (std::size_t k = 0; k < infos.size(); ++k) {
        const StatInfo& stat = infos[k];
        SCOPED_TRACE(stat.name);
        EXPECT_EQ(stat.name, stat_names()[k]);
        EXPECT_EQ(find_stat_info(stat.name)->kind, stat.kind);

        const auto op = create_operation(stat.name, "out", &values, &weights, options_of(stat));
        // keeps has one value per stat, so these six checks together also require that an
        // operation asks for at most one kind of extra storage.
        EXPECT_EQ(op->requires_variance(), stat.keeps == Keeps::variance);
        EXPECT_EQ(op->requires_histogram(), stat.keeps == Keeps::histogram);
        EXPECT_EQ(op->requires_stored_values(), stat.keeps == Keeps::values);
        EXPECT_EQ(op->requires_stored_weights(), stat.keeps == Keeps::weights);
        EXPECT_EQ(op->requires_stored_coverage_fractions(), stat.keeps == Keeps::coverage_fractions);
        EXPECT_EQ(op->requires_xy(), stat.keeps == Keeps::xy);

        bool refused = false;
        try {
            create_operation(stat.name, "out", &values, nullptr, options_of(stat));
        } catch (const MissingWeightsError&) {
            // Only this error type counts as a refusal for lack of weights; any other exception
            // ends the test as a failure.
            refused = true;
        }
        EXPECT_EQ(refused, stat.needs_weights);
        // A stat that needs weights must also be marked as using them.
        EXPECT_TRUE(stat.uses_weights || !stat.needs_weights);

        const Written weighted = result_of(stat, values, weights);
        const Written reweighted = result_of(stat, values, other_weights);
        // The two runs differ only in the weights raster, so a changed field means that the
        // weights reached the result.
        EXPECT_EQ(!test::same_field(weighted.value, reweighted.value), stat.uses_weights)
            << test::describe(weighted.value) << " and " << test::describe(reweighted.value);

        const bool list = stat.kind == ResultKind::cells || stat.kind == ResultKind::classes ||
                          stat.kind == ResultKind::class_fractions;
        // With four covered cells and three distinct values, a list has more than one number, so a
        // size of exactly one marks a single-valued stat.
        EXPECT_EQ(numbers_of(weighted.value).size() == 1, !list) << test::describe(weighted.value);
        const FieldType floats = list ? FieldType::DOUBLE_ARRAY : FieldType::DOUBLE;
        const FieldType integers = list ? FieldType::INT64_ARRAY : FieldType::INT64;
        // Values now come from the int16 raster with the same weights, which shows whether the
        // field type follows the raster.
        const Written typed = result_of(stat, classes, weights);
        switch (stat.type) {
            case ResultType::single:
                EXPECT_EQ(weighted.type, floats);
                EXPECT_EQ(typed.type, floats);
                // Every number must be exact in a float even though the field and the input are
                // double.
                EXPECT_TRUE(all_single(weighted.value)) << test::describe(weighted.value);
                break;
            case ResultType::raster:
                EXPECT_EQ(weighted.type, floats);
                // The field type follows the raster here: int16 cells give INT fields, double
                // cells give DOUBLE.
                EXPECT_EQ(typed.type, list ? FieldType::INT_ARRAY : FieldType::INT);
                EXPECT_FALSE(all_single(weighted.value)) << test::describe(weighted.value);
                break;
            case ResultType::weights:
                // Stored weights must come back unscaled by coverage: the cell covered by 0.5
                // still gives 0.1, not 0.05. The checks for double results then apply as well.
                EXPECT_TRUE(test::same_field(weighted.value, test::array_field(std::vector<double>{0.7, 0.1, 1.3, 0.9})))
                    << test::describe(weighted.value);
                [[fallthrough]];
            case ResultType::double_precision:
                EXPECT_EQ(weighted.type, floats);
                EXPECT_EQ(typed.type, floats);
                // At least one number must be lost in a float, which proves that the result was
                // not narrowed on the way.
                EXPECT_FALSE(all_single(weighted.value)) << test::describe(weighted.value);
                break;
            case ResultType::integer:
                EXPECT_EQ(weighted.type, integers);
                EXPECT_EQ(typed.type, integers);
                break;
        }
    }
}

TEST(ExtractArg, TakesTheEntryOutOnlyOnSuccess) {
    OperationOptions options{{"q", "2.5e-1"}, {"r", "x"}};
    // 0.25 is exact in binary, so plain equality is enough.
    EXPECT_EQ(extract_arg(options, "q"), 0.25);
    EXPECT_EQ(options.count("q"), 0u);
    EXPECT_THROW(extract_arg(options, "r"), std::runtime_error);
    // A value that does not parse leaves its entry in the map.
    EXPECT_EQ(options.count("r"), 1u);
    // The first call removed "q", so a second one fails as it would for an argument never given.
    EXPECT_THROW(extract_arg(options, "q"), std::runtime_error);
}

}  // namespace
}  // namespace zonix
