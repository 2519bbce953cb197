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

#include "zonix/operations/operation.h"
#include "test_sources.h"

namespace zonix {
namespace {

using test::MemoryRasterSource;

class Factory : public ::testing::Test {
protected:
    Grid<bounded_extent> grid{Box{0, 0, 2, 2}, 1, 1};
    MemoryRasterSource<float> values{"v", grid, 1.0f};
    MemoryRasterSource<float> weights{"w", grid, 1.0f};

    // The message of the error create_operation throws, or "" when it succeeds.
    template <typename Error = std::runtime_error>
    std::string error_of(const std::string& stat, OperationOptions options, bool weighted = false) {
        try {
            create_operation(stat, "out", &values, weighted ? &weights : nullptr, std::move(options));
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Factory, EveryNameMakesItsClassAndKeepsTheStat) {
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
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(stat_names(), expected_names);
    for (const auto& [stat, type] : names) {
        const auto op = create_operation(stat, "out", &values, &weights,
                                         stat == "quantile" ? OperationOptions{{"q", "0.5"}} : OperationOptions{});
        const Operation& made = *op;
        EXPECT_EQ(std::type_index(typeid(made)), type) << stat;
        EXPECT_EQ(op->stat, stat);
        EXPECT_EQ(op->values, &values);
        EXPECT_EQ(op->weights, &weights);
        if (stat != "quantile") {
            EXPECT_EQ(op->name, "out") << stat;
        }
    }
}

TEST_F(Factory, ErrorsCarryTheirMessagesInCheckOrder) {
    struct Case {
        std::string stat;
        OperationOptions options;
        bool weighted;
        std::string message;
    };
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
    const Case cases[] = {
        {"0.25", 0.25, "elev_q_25"}, {"0.5", 0.5, "elev_q_50"},  {"1", 1.0, "elev_q_100"},
        {"0.999", 0.999, "elev_q_99"}, {"0.29", 0.29, "elev_q_28"}, {"0.28", 0.28, "elev_q_28"},
        {"", 0.0, "elev_q_0"},         {" 1e-1", 0.1, "elev_q_10"},  {".75", 0.75, "elev_q_75"},
        {"-0", -0.0, "elev_q_0"},
    };
    for (const auto& c : cases) {
        const auto op = create_operation("quantile", "elev_q", &values, nullptr, {{"q", c.q}});
        EXPECT_EQ(op->name, c.name) << c.q;
        EXPECT_EQ(dynamic_cast<const Quantile&>(*op).q, c.value) << c.q;
    }
    // NaN passes construction; it is refused when a non-empty accumulator is read.
    const auto op = create_operation("quantile", "elev_q", &values, nullptr, {{"q", "nan"}});
    EXPECT_TRUE(std::isnan(dynamic_cast<const Quantile&>(*op).q));
}

TEST(ExtractArg, TakesTheEntryOutOnlyOnSuccess) {
    OperationOptions options{{"q", "2.5e-1"}, {"r", "x"}};
    EXPECT_EQ(extract_arg(options, "q"), 0.25);
    EXPECT_EQ(options.count("q"), 0u);
    EXPECT_THROW(extract_arg(options, "r"), std::runtime_error);
    EXPECT_EQ(options.count("r"), 1u);
    EXPECT_THROW(extract_arg(options, "q"), std::runtime_error);
}

}  // namespace
}  // namespace zonix
