/*
 * Checks how stat descriptors, value rasters and weight rasters are combined into a list of
 * operations. A fixture owns one raster source per label, and each test turns labels into raw
 * pointers, prepares the operations and compares names, stats and the chosen sources. Large tables
 * cover descriptors that name their rasters, descriptors applied band by band, and the failures
 * with their messages. The last test looks into the typed errors for the parts they carry,
 * including the descriptor that caused them.
 */
#include "zonix/operations/prepare_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_sources.h"
#include "zonix/operations/errors.h"
#include "zonix/operations/stat_table.h"

namespace zonix {
namespace {

using test::MemoryRasterSource;

// Raster sources by label; labels differ from names where two sources share a name.
class Prepare : public ::testing::Test {
protected:
    // The sources "dem2" and "pop_w" reuse the names "dem" and "pop". Telling two sources of one
    // name apart is what lets the table check which of them a lookup picks.
    Prepare() {
        for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
                 {"a", "a"}, {"b1", "b1"}, {"b2", "b2"}, {"b3", "b3"}, {"w", "w"}, {"w1", "w1"}, {"w2", "w2"},
                 {"dem", "dem"}, {"dem2", "dem"}, {"slope", "slope"}, {"pop_r", "pop"}, {"pop_w", "pop"}}) {
            sources[label] = std::make_unique<MemoryRasterSource<float>>(name, grid, 1.0f);
        }
    }

    // The fixture keeps ownership, so these pointers stay valid until the test ends. A label
    // missing from the map throws here rather than passing on a null pointer.
    std::vector<RasterSource*> list(const std::vector<std::string>& labels) {
        std::vector<RasterSource*> out;
        for (const auto& label : labels) out.push_back(sources.at(label).get());
        return out;
    }

    // Compares addresses, not names, because names are not unique. A null source gives "-", as for
    // an operation without weights, and an address the fixture doesn't own gives "?".
    std::string label_of(const RasterSource* source) const {
        if (source == nullptr) return "-";
        for (const auto& [label, s] : sources) {
            if (s.get() == source) return label;
        }
        return "?";
    }

    Grid<bounded_extent> grid{Box{0, 0, 2, 2}, 1, 1};
    std::map<std::string, std::unique_ptr<MemoryRasterSource<float>>> sources;
};

TEST_F(Prepare, NamedAndPerBandDescriptors) {
    // The values and weights here are labels of the fixture, to be compared with label_of, not
    // raster names.
    struct Expected {
        std::string name, stat, values, weights;
    };
    struct Case {
        std::vector<std::string> descriptors;
        std::vector<std::string> rasters;
        std::vector<std::string> weights;
        std::vector<Expected> operations;
        std::string error;
    };
    // A stat applied to one value band keeps its plain name; with several bands the raster name
    // goes in front, as in b1_mean, and a label such as "m=" is dropped. A single weights raster
    // is shared by the bands, while equal counts pair up: b1 with w1, b2 with w2. A descriptor
    // that names its raster picks that one alone, so "mean(dem)" ignores slope. The option q=0.25
    // shows up in the name as quantile_25.
    const std::vector<Case> cases = {
        {{"mean"}, {"a"}, {}, {{"mean", "mean", "a", "-"}}, ""},
        {{"mean"}, {"b1", "b2"}, {}, {{"b1_mean", "mean", "b1", "-"}, {"b2_mean", "mean", "b2", "-"}}, ""},
        {{"weighted_mean"},
         {"b1", "b2"},
         {"w"},
         {{"b1_w_weighted_mean", "weighted_mean", "b1", "w"}, {"b2_w_weighted_mean", "weighted_mean", "b2", "w"}},
         ""},
        {{"weighted_sum"},
         {"b1", "b2"},
         {"w1", "w2"},
         {{"b1_w1_weighted_sum", "weighted_sum", "b1", "w1"}, {"b2_w2_weighted_sum", "weighted_sum", "b2", "w2"}},
         ""},
        {{"weighted_mean"}, {"b1"}, {"w"}, {{"weighted_mean", "weighted_mean", "b1", "w"}}, ""},
        {{"mean"}, {"a"}, {"w1", "w2"}, {{"a_mean", "mean", "a", "w1"}, {"a_mean", "mean", "a", "w2"}}, ""},
        {{"m=mean"}, {"b1", "b2"}, {}, {{"b1_mean", "mean", "b1", "-"}, {"b2_mean", "mean", "b2", "-"}}, ""},
        {{"q=quantile(q=0.5)"},
         {"b1", "b2"},
         {},
         {{"b1_quantile_50", "quantile", "b1", "-"}, {"b2_quantile_50", "quantile", "b2", "-"}},
         ""},
        {{"mean(dem)"}, {"dem", "slope"}, {}, {{"dem_mean", "mean", "dem", "-"}}, ""},
        {{"m=mean(dem)"}, {"dem", "slope"}, {}, {{"m", "mean", "dem", "-"}}, ""},
        {{"quantile(dem,q=0.25)"}, {"dem"}, {}, {{"dem_quantile_25", "quantile", "dem", "-"}}, ""},
        {{"mean(dem)", "max"},
         {"dem", "slope"},
         {},
         {{"dem_mean", "mean", "dem", "-"}, {"dem_max", "max", "dem", "-"}, {"slope_max", "max", "slope", "-"}},
         ""},
        // A later source of the same name wins; in the weights lookup, the weights list wins.
        {{"mean(dem)"}, {"dem", "dem2"}, {}, {{"dem_mean", "mean", "dem2", "-"}}, ""},
        {{"weighted_mean(dem,pop)"}, {"dem"}, {"pop_w"}, {{"dem_weighted_mean", "weighted_mean", "dem", "pop_w"}}, ""},
        {{"weighted_mean(dem,pop)"},
         {"dem", "pop_r"},
         {},
         {{"dem_weighted_mean", "weighted_mean", "dem", "pop_r"}},
         ""},
        {{"weighted_mean(dem,pop)"},
         {"dem", "pop_r"},
         {"pop_w"},
         {{"dem_weighted_mean", "weighted_mean", "dem", "pop_w"}},
         ""},
        {{}, {"a"}, {}, {}, ""},
        {{"mean", "sum"}, {}, {}, {}, ""},
        // Failures.
        {{"weighted_mean"}, {"b1", "b2"}, {}, {}, "No weights specified for stat: weighted_mean"},
        {{"weighted_mean"}, {"a"}, {}, {}, "No weights provided for weighted stat: weighted_mean"},
        {{"mean"},
         {"b1", "b2", "b3"},
         {"w1", "w2"},
         {},
         "Value and weight rasters must have a single band or the same number of bands."},
        {{"mean(x)"}, {"dem"}, {}, {}, "Unknown raster x in stat mean"},
        {{"weighted_mean(dem,x)"}, {"dem"}, {"w"}, {}, "Unknown raster x in stat weighted_mean"},
        {{"mean(pop)"}, {"dem"}, {"pop_w"}, {}, "Unknown raster pop in stat mean"},  // values never from weights
        {{"mean", "mean("}, {"a"}, {}, {}, "Invalid stat descriptor. Failed to parse: ("},
        {{"bogus"}, {"a"}, {}, {}, "Unsupported stat: bogus"},
        {{"mean(dem,q=1)"}, {"dem"}, {}, {}, "Unexpected argument(s) to stat: mean"},
        {{"mean"}, {}, {"w"}, {}, "No value rasters specified for stat: mean"},
        {{"mean"}, {}, {"w1", "w2"}, {}, "No value rasters specified for stat: mean"},
    };
    for (const auto& c : cases) {
        std::string trace = "descriptors:";
        for (const auto& d : c.descriptors) trace += " " + d;
        SCOPED_TRACE(trace);
        // A row with an error text must throw and yields no operations at all, even if an earlier
        // descriptor in its list was valid, as in "mean" followed by "mean(".
        if (!c.error.empty()) {
            try {
                prepare_operations(c.descriptors, list(c.rasters), list(c.weights));
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            continue;
        }
        const auto ops = prepare_operations(c.descriptors, list(c.rasters), list(c.weights));
        // The order counts too: operations come descriptor by descriptor, and band by band within
        // each.
        ASSERT_EQ(ops.size(), c.operations.size());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(ops[i]->name, c.operations[i].name) << i;
            EXPECT_EQ(ops[i]->stat, c.operations[i].stat) << i;
            EXPECT_EQ(label_of(ops[i]->values), c.operations[i].values) << i;
            EXPECT_EQ(label_of(ops[i]->weights), c.operations[i].weights) << i;
        }
    }
}

TEST_F(Prepare, NullSourcesAreRejected) {
    struct Case {
        std::vector<RasterSource*> rasters, weights;
        std::string message;
    };
    // The null entry stands next to a usable raster, so the check has to look at each list and say
    // which one holds the null.
    RasterSource* a = sources.at("a").get();
    const std::vector<Case> cases = {
        {{a, nullptr}, {}, "Null raster source in values raster list."},
        {{a}, {nullptr}, "Null raster source in weights raster list."},
    };
    for (const auto& c : cases) {
        try {
            prepare_operations({"mean"}, c.rasters, c.weights);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The error of preparing `descriptors`, caught as the type the caller names; fails the test
// when there is none or it has another type.
template <typename Error>
Error error_of(const std::function<void()>& prepare) {
    // Returns a copy of the caught error, so the caller can query it after the exception itself is
    // gone. An exception of another type is not caught here and fails the test through the
    // framework.
    try {
        prepare();
    } catch (const Error& e) {
        return e;
    }
    // Reached only if prepare returned normally. The throw after it ends the test, since there is
    // no error object to return.
    ADD_FAILURE() << "no error of the expected type";
    throw std::logic_error("unreachable");
}

TEST_F(Prepare, StatErrorsCarryTheirPartsAndTheDescriptor) {
    const auto prepare = [this](std::vector<std::string> d, std::vector<std::string> r, std::vector<std::string> w) {
        // The inner lambda copies the three lists because it runs later, inside error_of, when the
        // parameters of the outer one no longer exist.
        return [=] { prepare_operations(d, list(r), list(w)); };
    };
    // The valid "mean" in front shows that the error names the descriptor that failed, not the
    // first of the list, and keeps it whole with its label and raster.
    const auto unknown = error_of<UnknownStatError>(prepare({"mean", "n=bogus(a)"}, {"a"}, {}));
    EXPECT_EQ(unknown.stat(), "bogus");
    EXPECT_EQ(unknown.descriptor(), "n=bogus(a)");

    const auto raster = error_of<UnknownRasterError>(prepare({"weighted_mean(dem,x)"}, {"dem"}, {"w"}));
    EXPECT_EQ(raster.raster(), "x");
    EXPECT_EQ(raster.stat(), "weighted_mean");
    EXPECT_EQ(raster.descriptor(), "weighted_mean(dem,x)");

    // Three value bands and two weight bands can be neither shared nor paired, and the error keeps
    // both counts apart from its message.
    const auto bands = error_of<BandCountError>(prepare({"weighted_sum"}, {"b1", "b2", "b3"}, {"w1", "w2"}));
    EXPECT_EQ(bands.value_bands(), 3u);
    EXPECT_EQ(bands.weight_bands(), 2u);
    EXPECT_EQ(bands.descriptor(), "weighted_sum");

    // From a band of a band-by-band descriptor, and from the operation itself.
    for (const auto& rasters : {std::vector<std::string>{"b1", "b2"}, std::vector<std::string>{"a"}}) {
        // The stat is reported without the label, the descriptor with it. Both paths must fill in
        // the same parts, although the check happens in different places.
        const auto weights = error_of<MissingWeightsError>(prepare({"w=weighted_mean"}, rasters, {}));
        EXPECT_EQ(weights.stat(), "weighted_mean");
        EXPECT_EQ(weights.descriptor(), "w=weighted_mean");
    }

    // Outside a descriptor there is none to name.
    const auto direct = error_of<UnknownStatError>([this] { create_operation("Mean", "m", list({"a"})[0], nullptr, {}); });
    // The direct call also shows that stat names are case-sensitive: "Mean" is unknown while
    // "mean" is used throughout.
    EXPECT_EQ(direct.descriptor(), "");
}

}  // namespace
}  // namespace zonix
