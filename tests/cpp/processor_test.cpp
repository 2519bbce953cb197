/*
 * Runs two processing strategies, one going feature by feature and one going raster block by
 * raster block, and requires the same results from both. Most tests build in-memory rasters and
 * features parsed from text, create operations over the rasters, hand source, writer and
 * operations to a processor, and inspect the features the writer recorded. Expected values come
 * from overlay areas, hand-worked numbers or the other strategy. Block sizes are varied because
 * results must not depend on where blocks meet. Further tests cover the number of raster reads,
 * progress text and reports, refused input and the state left after a failure. Sources, rasters
 * and operations are held by the test and must outlive the processor that uses them.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <geos_c.h>
#include <gtest/gtest.h>

#include "zonix/feature/feature.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/feature_source.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geometry/grid.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "zonix/processing/raster_sequential_processor.h"
#include "shape_generators.h"
#include "test_sources.h"
#include "test_support.h"

namespace zonix {
namespace {

using test::MemoryRasterSource;
using test::RecordingWriter;

// The returned holder owns the geometry, so a pointer taken from a temporary holder is good only
// until the end of that statement.
GeomHolder parse(const std::string& wkt) { return read_wkt(test_context(), wkt); }

// Area of the polygon inside the box, by GEOS overlay: an independent measure of "count" over a
// raster of ones.
double area_inside(const std::string& wkt, const Box& box) {
    // The three holders free their geometries on return. For a polygon that merely touches the box
    // the intersection has no area, so the result is 0.
    const GeomHolder g = parse(wkt);
    const GeomHolder b = box_geometry(test_context(), box);
    const GeomHolder both = hold(test_context(), GEOSIntersection_r(test_context(), g.get(), b.get()));
    double area = 0;
    GEOSArea_r(test_context(), both.get(), &area);
    return area;
}

// The column "id" is a 32-bit integer and "name" is "f" followed by the id, so tests can tell from
// the output which input a row came from.
MapFeature make_feature(std::int32_t id, const std::string& wkt) {
    MapFeature f;
    f.set("id", id);
    f.set("name", "f" + std::to_string(id));
    // Without a text the feature keeps no geometry at all, which is a different case from an empty
    // geometry such as POLYGON EMPTY.
    if (!wkt.empty()) f.set_geometry(parse(wkt).get());
    return f;
}

using VectorSource = test::VectorFeatureSource;

// Overwrites one feature object in place for every item, as a reader with a single record
// buffer would: every feature it hands out has the same address.
class ReusingSource : public FeatureSource {
public:
    explicit ReusingSource(std::vector<MapFeature> features) : features_(std::move(features)) {}
    const Feature& feature() const override { return current_; }
    // The position survives a failed run: a processor started again on the same source goes on
    // with the feature after the failed one. At the end the current feature is left as it was.
    bool next() override {
        if (next_ == features_.size()) return false;
        // The cast makes this go through the constructor that takes a general Feature, not the
        // copy constructor of MapFeature. The assignment changes the contents but not the address
        // of current_.
        current_ = MapFeature(static_cast<const Feature&>(features_[next_++]));
        return true;
    }

private:
    std::vector<MapFeature> features_;
    std::size_t next_ = 0;
    MapFeature current_;
};

// Redirects standard output for the life of the object.
class CaptureStdout {
public:
    // Swapping the buffer returns the old one, which is kept for the destructor. text_ has to be
    // declared before saved_, because its buffer is already used while saved_ is initialised.
    CaptureStdout() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    // Puts the old buffer back while text_ still exists; otherwise std::cout would be left
    // pointing at a destroyed buffer.
    ~CaptureStdout() { std::cout.rdbuf(saved_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

// Both grids cover the same square, with 10 x 10 and 20 x 20 cells. Combined, they give a working
// grid with the cells of the finer one, so one value cell spans four working cells.
const Grid<bounded_extent> unit_grid{Box{0, 0, 10, 10}, 1, 1};
const Grid<bounded_extent> half_grid{Box{0, 0, 10, 10}, 0.5, 0.5};

// Row by row, the values run from 0.25 to 10.25 and repeat, so variety and value lists have
// something to tell apart. For row 1, column 2 it is (7 + 6) % 11 + 0.25 = 2.25.
std::vector<float> dem_cells() {
    std::vector<float> cells;
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 10; ++c) cells.push_back(static_cast<float>((r * 7 + c * 3) % 11) + 0.25f);
    }
    // Index 34 is row 3, column 4. Jobs declare -1 as the nodata value of this raster, so the cell
    // must not enter any statistic.
    cells[34] = -1;  // nodata
    return cells;
}

// Weights from 1 to 5 in 16-bit integers, on twice as many rows and columns as dem. Row 3, column
// 4 holds (3 + 8) % 5 + 1 = 2.
std::vector<std::int16_t> pop_cells() {
    std::vector<std::int16_t> cells;
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 20; ++c) cells.push_back(static_cast<std::int16_t>((r + 2 * c) % 5 + 1));
    }
    return cells;
}

// Features in input order; ids deliberately not in spatial order.
struct InputFeature {
    std::int32_t id;
    std::string wkt;
};
// Index 1 has a hole, index 2 has two parts, index 4 sticks out over the left edge and index 6
// fits inside one cell. Index 3 lies outside the grid and index 5 only touches its right edge, so
// both must come out without cells. Tests refer to these features by position, so a new one
// belongs at the end.
const std::vector<InputFeature> inputs = {
    {40, "POLYGON ((0.5 0.5, 4.2 0.7, 2.3 3.9, 0.5 0.5))"},
    {10, "POLYGON ((3 3, 8.5 3, 8.5 8.5, 3 8.5, 3 3), (4 4, 5.5 4, 5.5 5.5, 4 5.5, 4 4))"},
    {30, "MULTIPOLYGON (((6.1 0.2, 9.7 0.2, 9.7 2.6, 6.1 0.2)), ((0.2 6.3, 2.8 9.8, 0.2 9.8, 0.2 6.3)))"},
    {60, "POLYGON ((12 12, 14 12, 14 14, 12 12))"},
    {20, "POLYGON ((-2 4, 1.5 4.5, 1.5 5.5, -2 6, -2 4))"},
    {50, "POLYGON ((10 2, 11 2, 11 3, 10 3, 10 2))"},
    {70, "POLYGON ((9.2 9.1, 9.8 9.3, 9.4 9.9, 9.2 9.1))"},
};

std::vector<MapFeature> input_features() {
    std::vector<MapFeature> features;
    for (const InputFeature& in : inputs) features.push_back(make_feature(in.id, in.wkt));
    return features;
}

// Rasters and operations of one job, shared by both processors.
struct Job {
    // The operations keep pointers to these rasters. They are declared before ops so that they are
    // destroyed after it.
    MemoryRasterSource<float> ones{"ones", unit_grid, 1.0f};
    MemoryRasterSource<float> dem{"dem", unit_grid, dem_cells(), -1.0f};
    MemoryRasterSource<std::int16_t> pop{"pop", half_grid, pop_cells()};
    std::vector<std::unique_ptr<Operation>> ops;

    // The result field is named after the stat and the values raster, for example "count_ones".
    // The weights don't appear in the name, so a stat may be added once per values raster.
    void add(const std::string& stat, RasterSource& values, RasterSource* weights = nullptr) {
        ops.push_back(create_operation(stat, stat + "_" + values.name(), &values, weights, {}));
    }

    // Adds twelve operations. Several of them use the same raster or the same pair of rasters,
    // which is the situation in which processors can share work between operations.
    Job() {
        add("count", ones);
        for (const char* stat : {"count", "sum", "mean", "min", "max", "variety", "stdev", "values"}) add(stat, dem);
        add("weighted_mean", dem, &pop);
        add("weighted_sum", dem, &pop);
        add("max", pop);
    }

    std::vector<std::string> field_names() const {
        std::vector<std::string> names = {"id", "name"};
        for (const auto& op : ops) names.push_back(op->name);
        return names;
    }
};

// Runs one processor type over a fresh copy of the input features and returns what was written. A
// max_cells of 0 leaves the processor's own limit in place.
template <typename P>
std::vector<MapFeature> run(Job& job, std::size_t max_cells = 0, bool geometry = false) {
    VectorSource source(input_features());
    RecordingWriter writer;
    P processor(source, writer);
    for (const auto& op : job.ops) processor.add_operation(*op);
    processor.add_col("id");
    processor.add_col("name");
    if (geometry) processor.add_geom();
    if (max_cells != 0) processor.set_max_cells_in_memory(max_cells);
    processor.process();
    // The move is spelled out because a member of a local object is not moved automatically on
    // return.
    return std::move(writer.written);
}

template <typename T>
std::vector<T> sorted(const FieldArray<T>& a) {
    std::vector<T> v(a.begin(), a.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Equal up to float summation order; lists compared as multisets, since the order in which
// cells are met depends on the blocks.
::testing::AssertionResult close_fields(const FieldValue& a, const FieldValue& b) {
    // Different alternatives of the variant never match, even if the numbers agree. This also
    // makes the std::get calls on b below valid.
    if (a.index() != b.index()) return ::testing::AssertionFailure() << test::describe(a) << " vs " << test::describe(b);
    // For an expected 100 the allowed difference is 1e-6 + 1e-3. Two NaNs count as equal, since a
    // statistic without cells is NaN in both runs.
    const auto close = [](double x, double y) {
        return (std::isnan(x) && std::isnan(y)) || std::abs(x - y) <= 1e-6 + 1e-5 * std::abs(y);
    };
    bool ok = true;
    if (const auto* x = std::get_if<double>(&a)) {
        ok = close(*x, std::get<double>(b));
    } else if (const auto* x = std::get_if<FieldArray<double>>(&a)) {
        const auto& y = std::get<FieldArray<double>>(b);
        // Sorted copies are compared pairwise. Sizes are checked before std::equal, which reads as
        // many elements from the second list as the first one has.
        std::vector<double> xs(x->begin(), x->end());
        std::vector<double> ys(y.begin(), y.end());
        // NaN last, so that sorting is defined.
        const auto before = [](double p, double q) { return std::isnan(q) ? !std::isnan(p) : p < q; };
        std::sort(xs.begin(), xs.end(), before);
        std::sort(ys.begin(), ys.end(), before);
        ok = xs.size() == ys.size() && std::equal(xs.begin(), xs.end(), ys.begin(), close);
    } else if (const auto* x = std::get_if<FieldArray<std::int64_t>>(&a)) {
        ok = sorted(*x) == sorted(std::get<FieldArray<std::int64_t>>(b));
    } else if (const auto* x = std::get_if<FieldArray<std::uint64_t>>(&a)) {
        ok = sorted(*x) == sorted(std::get<FieldArray<std::uint64_t>>(b));
    } else {
        // The remaining types, such as plain integers and strings, get no tolerance.
        ok = test::same_field(a, b);
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << test::describe(a) << " vs " << test::describe(b);
}

// The failure text looks up ids in inputs, so this is meant for runs over that list in its order.
// The size assertion leaves just this helper, not the calling test.
void expect_same_results(const std::vector<MapFeature>& actual, const std::vector<MapFeature>& expected,
                         const std::vector<std::string>& names) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        for (const std::string& name : names) {
            EXPECT_TRUE(close_fields(actual[i].get(name), expected[i].get(name)))
                << "feature " << inputs[i].id << ", field " << name;
        }
    }
}

TEST(ProcessorTest, FeatureSequentialResultsMatchAnIndependentArea) {
    Job job;
    const std::vector<MapFeature> out = run<FeatureSequentialProcessor>(job);
    ASSERT_EQ(out.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Over a raster of ones, count is the covered area inside the grid, in cells of the
        // working grid (the finest of the operations' grids, here the weights').
        const double cell_area = half_grid.dx() * half_grid.dy();
        // The triangle with id 40 has area 6.11. In working cells of 0.5 x 0.5 that is 6.11 / 0.25
        // = 24.44, although the raster of ones itself has cells of size 1.
        EXPECT_NEAR(out[i].get_double("count_ones"), area_inside(inputs[i].wkt, unit_grid.extent()) / cell_area, 1e-4)
            << inputs[i].wkt;
    }
    // Outside the grid, or only touching it: results of an empty accumulator.
    for (std::size_t i : {3u, 5u}) {
        // Each result type has its own way of saying nothing was met: 0 for counts, NaN for a
        // mean, an empty list for values. The maximum of the 16-bit raster comes back as the
        // lowest 32-bit integer.
        EXPECT_EQ(out[i].get_double("count_dem"), 0.0);
        EXPECT_TRUE(std::isnan(out[i].get_double("mean_dem")));
        EXPECT_EQ(out[i].get_int64("variety_dem"), 0);
        EXPECT_EQ(out[i].get_double_array("values_dem").size, 0u);
        EXPECT_EQ(out[i].get_int("max_pop"), std::numeric_limits<std::int32_t>::lowest());
    }
}

TEST(ProcessorTest, BothProcessorsGiveTheSameResults) {
    Job job;
    const std::vector<MapFeature> expected = run<FeatureSequentialProcessor>(job);
    expect_same_results(run<RasterSequentialProcessor>(job), expected, job.field_names());
}

class BlockSplitTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BlockSplitTest, SplittingIntoBlocksKeepsTheResults) {
    Job job;
    const std::vector<MapFeature> expected = run<FeatureSequentialProcessor>(job);

    // The counter on the raster keeps growing over all runs, including the unsplit one above, so
    // just the difference is meaningful.
    const int reads_before = job.dem.reads;
    expect_same_results(run<FeatureSequentialProcessor>(job, GetParam()), expected, job.field_names());
    // One read per fed feature at most when unsplit; splitting must have produced more.
    EXPECT_GT(job.dem.reads - reads_before, static_cast<int>(inputs.size()));

    // Comes after the read count, so that the reads of this second strategy don't get mixed into
    // it.
    expect_same_results(run<RasterSequentialProcessor>(job, GetParam()), expected, job.field_names());
}

// The working grid has 20 columns: 7 cells are less than one of its rows, 50 hold two whole rows,
// and 1 makes every cell its own block.
INSTANTIATE_TEST_SUITE_P(MaxCells, BlockSplitTest, ::testing::Values(7, 50, 1));

TEST(ProcessorTest, OutputFollowsInputOrderWithColumnsAndGeometry) {
    // The ids are not in spatial order, so a strategy that goes through the raster from the top
    // has to restore the input order before it writes.
    for (const bool raster_sequential : {false, true}) {
        SCOPED_TRACE(raster_sequential ? "raster-sequential" : "feature-sequential");
        Job job;
        const std::vector<MapFeature> out = raster_sequential ? run<RasterSequentialProcessor>(job, 0, true)
                                                              : run<FeatureSequentialProcessor>(job, 0, true);
        ASSERT_EQ(out.size(), inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(out[i].field_type("id"), FieldType::INT);
            EXPECT_EQ(out[i].get_int("id"), inputs[i].id);
            EXPECT_EQ(out[i].get_string("name"), "f" + std::to_string(inputs[i].id));
            ASSERT_NE(out[i].geometry(), nullptr);
            // The GEOS predicate returns 1 for true, 0 for false and 2 for an error, so the
            // comparison is with 1 rather than with any non-zero value.
            EXPECT_EQ(GEOSEquals_r(test_context(), out[i].geometry(), parse(inputs[i].wkt).get()), 1);
        }
    }
}

TEST(ProcessorTest, WithoutOperationsEveryFeatureIsStillWritten) {
    for (const bool raster_sequential : {false, true}) {
        SCOPED_TRACE(raster_sequential ? "raster-sequential" : "feature-sequential");
        Job job;
        // With the operations gone the rasters play no part. What is left to write is the columns
        // and the geometry.
        job.ops.clear();
        const std::vector<MapFeature> out = raster_sequential ? run<RasterSequentialProcessor>(job, 0, true)
                                                              : run<FeatureSequentialProcessor>(job, 0, true);
        ASSERT_EQ(out.size(), inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(out[i].get_int("id"), inputs[i].id);
            EXPECT_NE(out[i].geometry(), nullptr);
        }
    }
}

// Both processors read each raster once per block, however many operations use it, and not at
// all for a feature outside every raster.
TEST(ProcessorTest, RastersAreReadOncePerBlock) {
    struct Case {
        const char* name;
        bool raster_sequential;
        std::vector<std::string> wkts;
        std::size_t max_cells;
        int reads;
    };
    // The triangle from (1, 1) to (3, 3) only touches the upper-left of its four cells in a
    // corner, yet that block is read too, because blocks follow the bounding box. In rows of ten
    // cells the first triangle, y 1 to 3, meets four rows and the second, y 5 to 6, meets three: 7
    // reads.
    const std::vector<Case> cases = {
        {"feature outside", false, {"POLYGON ((12 12, 14 12, 14 14, 12 12))"}, 1000000, 0},
        {"one feature, one block", false, {"POLYGON ((1 1, 3 1, 3 3, 1 1))"}, 1000000, 1},
        // The feature's box crops to 2 x 2 cells: blocks of one cell.
        {"one feature, four blocks", false, {"POLYGON ((1 1, 3 1, 3 3, 1 1))"}, 1, 4},
        {"two features, one block", true, {"POLYGON ((1 1, 3 1, 3 3, 1 1))", "POLYGON ((5 5, 6 5, 6 6, 5 5))"}, 1000000, 1},
        // Bands of one row: the blocks that the features' envelopes meet, touching ones included.
        {"two features, ten blocks", true, {"POLYGON ((1 1, 3 1, 3 3, 1 1))", "POLYGON ((5 5, 6 5, 6 6, 5 5))"}, 10, 7},
        {"feature outside, raster-sequential", true, {"POLYGON ((12 12, 14 12, 14 14, 12 12))"}, 1000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRasterSource<float> dem("dem", unit_grid, 2.0f);
        const auto mean = create_operation("mean", "mean", &dem, nullptr, {});
        const auto sum = create_operation("sum", "sum", &dem, nullptr, {});
        std::vector<MapFeature> features;
        for (const std::string& wkt : c.wkts) features.push_back(make_feature(1, wkt));
        VectorSource source(std::move(features));
        RecordingWriter writer;
        std::unique_ptr<Processor> processor;
        if (c.raster_sequential) {
            processor = std::make_unique<RasterSequentialProcessor>(source, writer);
        } else {
            processor = std::make_unique<FeatureSequentialProcessor>(source, writer);
        }
        processor->add_operation(*mean);
        processor->add_operation(*sum);
        processor->set_max_cells_in_memory(c.max_cells);
        // Taken after the operations exist and have been added, so reads made during set-up are
        // not counted.
        const int before = dem.reads;
        processor->process();
        EXPECT_EQ(dem.reads - before, c.reads);
        ASSERT_EQ(writer.written.size(), c.wkts.size());
        // Both operations read the one shared accumulator, fed once per block.
        for (std::size_t i = 0; i < c.wkts.size(); ++i) {
            const double area = area_inside(c.wkts[i], unit_grid.extent());
            // Each cell holds 2, so the sum is twice the area: 4 for the first triangle and 1 for
            // the second. Feeding the shared accumulator once per operation would double it.
            EXPECT_NEAR(writer.written[i].get_double("sum"), 2 * area, 1e-5);
            // Without covered cells the mean is NaN, which EXPECT_NEAR can never accept.
            if (area > 0) {
                EXPECT_NEAR(writer.written[i].get_double("mean"), 2.0, 1e-6);
            }
        }
    }
}

// The block-row reports start at 0 before the first block, never go back, and end at the total,
// whether rows without features are walked (progress text on) or jumped over.
TEST(ProcessorTest, RasterSequentialReportsBlockRows) {
    struct Case {
        const char* name;
        bool with_operation;
        bool progress;
        std::size_t total;
        std::size_t reports;
    };
    // Jumping over rows gives the start, three rows with the feature and the end: 5 reports.
    // Walking them gives the start and ten rows: 11. Without operations there is a single block,
    // so the reports are 0 and 1.
    const std::vector<Case> cases = {
        // Blocks of one row; the feature's box meets rows 3 to 5 (touching ones included).
        {"rows jumped over", true, false, 10, 5},
        {"every row walked", true, true, 10, 11},
        {"no operations: one empty block", false, false, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRasterSource<float> dem("dem", unit_grid, 2.0f);
        const auto mean = create_operation("mean", "mean", &dem, nullptr, {});
        std::vector<MapFeature> features;
        features.push_back(make_feature(1, "POLYGON ((5 5, 6 5, 6 6, 5 5))"));
        VectorSource source(std::move(features));
        RecordingWriter writer;
        RasterSequentialProcessor processor(source, writer);
        if (c.with_operation) processor.add_operation(*mean);
        processor.set_max_cells_in_memory(10);
        processor.show_progress(c.progress);
        std::vector<std::pair<std::size_t, std::size_t>> reports;
        // The callback gets the number of finished block rows and the total. The total has to be
        // known from the start and stay the same, which the loop below checks.
        processor.on_block_rows([&](std::size_t done, std::size_t total) { reports.emplace_back(done, total); });
        processor.process();
        ASSERT_EQ(reports.size(), c.reports);
        EXPECT_EQ(reports.front().first, 0u);
        // The front and back of the list are read only after the assertion on its size, which is
        // never 0 in these cases.
        EXPECT_EQ(reports.back().first, c.total);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].second, c.total);
            if (i > 0) {
                EXPECT_LE(reports[i - 1].first, reports[i].first);
            }
        }
    }
}

// An operation over a raster smaller than the working grid still receives the cells under its
// raster from blocks that reach past it.
TEST(ProcessorTest, SmallerRasterContributesFromBlocksReachingPastIt) {
    MemoryRasterSource<float> large("large", unit_grid, 1.0f);
    MemoryRasterSource<float> small("small", Grid<bounded_extent>{Box{0, 0, 4, 4}, 1, 1}, 1.0f);
    const auto count_large = create_operation("count", "count_large", &large, nullptr, {});
    const auto count_small = create_operation("count", "count_small", &small, nullptr, {});
    const std::string wkt = "POLYGON ((1 1, 3.5 1, 3.5 3, 1 3, 1 1))";  // area 5, inside both

    // In order: one block for everything, blocks of three rows, and blocks narrower than the small
    // raster. The first two reach beyond the 4 x 4 raster, so a block must be cut down to it and
    // not skipped.
    for (const std::size_t max_cells : {std::size_t{1000000}, std::size_t{30}, std::size_t{3}}) {
        for (const bool raster_sequential : {false, true}) {
            SCOPED_TRACE(std::string(raster_sequential ? "raster" : "feature") + "-sequential, max cells " +
                         std::to_string(max_cells));
            std::vector<MapFeature> features;
            features.push_back(make_feature(1, wkt));
            VectorSource source(std::move(features));
            RecordingWriter writer;
            std::unique_ptr<Processor> processor;
            if (raster_sequential) {
                processor = std::make_unique<RasterSequentialProcessor>(source, writer);
            } else {
                processor = std::make_unique<FeatureSequentialProcessor>(source, writer);
            }
            processor->add_operation(*count_large);
            processor->add_operation(*count_small);
            processor->set_max_cells_in_memory(max_cells);
            processor->process();
            ASSERT_EQ(writer.written.size(), 1u);
            // The rectangle covers 2.5 x 2 cells. Its cell shares are 0.5 and 1, which binary
            // fractions hold exactly, so the comparison is strict.
            EXPECT_DOUBLE_EQ(writer.written[0].get_double("count_large"), 5.0);
            EXPECT_DOUBLE_EQ(writer.written[0].get_double("count_small"), 5.0);
        }
    }
}

// The processors keep using the source and the writer passed in, so the caller must keep both
// alive until the processor is done.
std::unique_ptr<Processor> make_processor(bool raster_sequential, FeatureSource& source, OutputWriter& writer) {
    if (raster_sequential) return std::make_unique<RasterSequentialProcessor>(source, writer);
    return std::make_unique<FeatureSequentialProcessor>(source, writer);
}

// The results of `ops` over features numbered from 0 with the geometries of `shapes`.
std::vector<MapFeature> results_of(const std::vector<std::unique_ptr<Operation>>& ops,
                                   const std::vector<std::string>& shapes, bool raster_sequential,
                                   std::size_t max_cells) {
    // Ids count from 0 in the order of shapes, and the results come back in that order too, so
    // position k belongs to shapes[k].
    std::vector<MapFeature> features;
    for (std::size_t k = 0; k < shapes.size(); ++k) features.push_back(make_feature(static_cast<std::int32_t>(k), shapes[k]));
    VectorSource source(std::move(features));
    RecordingWriter writer;
    const std::unique_ptr<Processor> processor = make_processor(raster_sequential, source, writer);
    for (const auto& op : ops) processor->add_operation(*op);
    processor->set_max_cells_in_memory(max_cells);
    processor->process();
    return std::move(writer.written);
}

// Weights over part of the values, beside them, inside them or around them, on finer, equal and
// coarser cells: cells outside the weights count with a missing weight, so every result of the
// pair is the same for both strategies and every block size.
TEST(ProcessorTest, PartialWeightsGiveTheSameResultsInEveryBlockLayout) {
    struct WeightsCase {
        const char* name;
        Grid<bounded_extent> grid;
        bool partial;  // some values cells lie outside the weights
    };
    // The grid of values covers 0 to 10 in both directions. Apart from the last case, each of
    // these weight grids leaves part of it without weights; "beside" starts at x = 10 and shares
    // just an edge with it.
    const WeightsCase cases[] = {
        {"finer, over a corner", Grid<bounded_extent>{Box{-2, -2, 4.5, 5}, 0.5, 0.5}, true},
        {"equal, over a band", Grid<bounded_extent>{Box{3, 0, 7, 10}, 1, 1}, true},
        {"coarser, overlapping two sides", Grid<bounded_extent>{Box{6, 6, 14, 14}, 2, 2}, true},
        {"beside", Grid<bounded_extent>{Box{10, 0, 14, 10}, 1, 1}, true},
        {"inside", Grid<bounded_extent>{Box{2.5, 3.5, 6, 7}, 0.5, 0.5}, true},
        {"around", Grid<bounded_extent>{Box{-4, -4, 14, 14}, 2, 2}, false},
    };
    const char* const pair_stats[] = {"count",  "sum",       "weighted_sum", "weighted_mean", "weighted_frac",
                                      "values", "weights",   "coverage",     "cell_id",       "max"};

    // The fixed seed repeats the same shapes on every run. The standard fixes what the engine
    // returns but not how distributions map it, so another standard library may produce other
    // shapes.
    std::mt19937_64 rng(1812);
    std::uniform_real_distribution<double> centre(-3, 13), u01(0, 1);
    std::uniform_int_distribution<int> vertices(3, 12);
    std::vector<std::string> shapes;
    for (int n = 0; n < 16; ++n) {
        // Centres lie up to 3 units outside the values raster and radii run from 0.5 to 4.5, so
        // some shapes can stick out of the raster or miss it.
        const double cx = centre(rng), cy = centre(rng), r = 0.5 + 4 * u01(rng);
        test::Ring ring = test::star(rng, cx, cy, 0.3 * r, r, vertices(rng), u01(rng) < 0.5);
        // Every other ring has its vertices on cell edges and corners, where blocks meet.
        if (n % 2 == 1) ring = test::snapped(std::move(ring), half_grid);
        shapes.push_back("POLYGON (" + test::ring_text(ring) + ")");
    }

    Job job;
    for (const WeightsCase& wc : cases) {
        SCOPED_TRACE(wc.name);
        // Weights cycle through 0.5, 1.5, 2.5, 3.5 and 4.5. None is zero, so a zero result can't
        // hide a weight that was lost.
        std::vector<float> weight_cells(wc.grid.rows() * wc.grid.cols());
        for (std::size_t k = 0; k < weight_cells.size(); ++k) weight_cells[k] = static_cast<float>(k % 5) + 0.5f;
        MemoryRasterSource<float> weights("w", wc.grid, weight_cells);
        std::vector<std::unique_ptr<Operation>> ops;
        std::vector<std::string> names;
        // Plain stats such as "sum" and "max" are created with weights as well, since the pair of
        // rasters decides which cells are met and how fine they are.
        for (const char* stat : pair_stats) {
            names.push_back(std::string(stat) + "_pair");
            ops.push_back(create_operation(stat, names.back(), &job.dem, &weights, {}));
        }

        const auto results = [&](bool raster_sequential, std::size_t max_cells) {
            return results_of(ops, shapes, raster_sequential, max_cells);
        };
        // The reference is the feature-by-feature run with a limit large enough to avoid
        // splitting. Every other layout is measured against it.
        const std::vector<MapFeature> expected = results(false, 1000000);
        // The shapes reach both rasters, and cells outside the weights: the cases test something.
        std::size_t counted = 0;
        std::size_t missing = 0;
        for (const MapFeature& f : expected) {
            counted += f.get_double("count_pair") > 0;
            missing += std::isnan(f.get_double("weighted_sum_pair"));
        }
        // Shapes that miss the rasters would agree trivially. These minimum counts keep the
        // comparison from becoming empty if the shapes or grids are changed.
        EXPECT_GE(counted, 6u);
        if (wc.partial) {
            EXPECT_GE(missing, 2u);
        }

        for (const bool raster_sequential : {false, true}) {
            for (const std::size_t max_cells : {std::size_t{1000000}, std::size_t{97}, std::size_t{7}, std::size_t{3},
                                                std::size_t{1}}) {
                SCOPED_TRACE(std::string(raster_sequential ? "raster" : "feature") + "-sequential, max cells " +
                             std::to_string(max_cells));
                const std::vector<MapFeature> actual = results(raster_sequential, max_cells);
                ASSERT_EQ(actual.size(), expected.size());
                for (std::size_t k = 0; k < actual.size(); ++k) {
                    for (const std::string& name : names) {
                        EXPECT_TRUE(close_fields(actual[k].get(name), expected[k].get(name))) << name << ": " << shapes[k];
                    }
                }
                // Stops at the first layout that fails, so that one cause doesn't repeat over the
                // remaining layouts and weight grids.
                if (HasFailure()) return;
            }
        }
    }
}

// The cells of a 64-bit integer raster on a 4 x 2 grid, a feature covering them all, and what the
// value statistics must give: every value exact, through both processors and several block
// layouts. Neighbours that one double holds (2^53 and 2^53 + 1, 2^63 + 1 and 2^63 + 2, -2^63 and
// -2^63 + 1) stay distinct values, and quantiles fall between them as integers.
template <typename T>
struct WideRaster {
    std::vector<T> cells;
    std::vector<std::pair<const char*, FieldValue>> expected;  // stat (quantiles as q=...), result
    std::map<T, double> fractions;                              // frac of every distinct value
    FieldValue missing;                                         // min of a feature without cells
};

template <typename T>
void check_wide_raster(const WideRaster<T>& wide) {
    const Grid<bounded_extent> grid{Box{0, 0, 4, 2}, 1, 1};
    MemoryRasterSource<T> values("v", grid, wide.cells);
    // The operations for wide.expected come first and in its order, because the check below
    // matches them by index. "unique" and "frac" are appended after them.
    std::vector<std::unique_ptr<Operation>> ops;
    for (const auto& [stat, expected] : wide.expected) {
        const std::string text = stat;
        // With a start position of 0, rfind can match only at the front, so this is a prefix test.
        // "q=0.1" becomes a quantile with option q set to 0.1, and the whole text serves as the
        // result's name.
        const bool quantile = text.rfind("q=", 0) == 0;
        ops.push_back(create_operation(quantile ? "quantile" : text, text, &values, nullptr,
                                       quantile ? OperationOptions{{"q", text.substr(2)}} : OperationOptions{}));
    }
    for (const char* stat : {"unique", "frac"}) ops.push_back(create_operation(stat, stat, &values, nullptr, {}));
    for (const bool raster_sequential : {false, true}) {
        for (const std::size_t max_cells : {std::size_t{1000000}, std::size_t{3}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(raster_sequential ? "raster" : "feature") + "-sequential, max cells " +
                         std::to_string(max_cells));
            // The first polygon covers all eight cells completely, so each cell counts 1. The
            // second lies outside the 4 x 2 grid and shows what min gives without cells.
            const std::vector<MapFeature> written = results_of(
                ops, {"POLYGON ((0 0, 4 0, 4 2, 0 2, 0 0))", "POLYGON ((5 5, 6 5, 6 6, 5 5))"}, raster_sequential,
                max_cells);
            ASSERT_EQ(written.size(), 2u);
            const MapFeature& covered = written[0];
            for (std::size_t k = 0; k < wide.expected.size(); ++k) {
                const FieldValue got = covered.get(ops[k]->name);
                EXPECT_TRUE(close_fields(got, wide.expected[k].second))
                    << wide.expected[k].first << ": got " << test::describe(got);
            }
            // The field values are kept in named variables, because keys and shares refer into
            // them.
            const FieldValue unique = covered.get("unique");
            const auto& keys = std::get<FieldArray<T>>(unique);
            const FieldValue frac = covered.get("frac");
            const auto& shares = std::get<FieldArray<double>>(frac);
            // "frac" and "unique" describe the same distinct values position by position. Building
            // a map from the pair removes the order, which may change with the block layout.
            ASSERT_EQ(shares.size, keys.size);
            std::map<T, double> fractions;
            for (std::uint64_t i = 0; i < keys.size; ++i) fractions[keys.data[i]] = shares.data[i];
            EXPECT_EQ(fractions, wide.fractions);
            EXPECT_TRUE(test::same_field(written[1].get("min"), wide.missing)) << test::describe(written[1].get("min"));
        }
    }
}

TEST(ProcessorTest, WideIntegerValuesStayExact) {
    using U = std::uint64_t;
    // A double can't hold 2^53 + 1 and would round it to 2^53, losing a distinct value. The
    // unsigned results name the variant alternative by index, so the number can't end up in
    // another numeric type.
    const U p53 = U{1} << 53, p63 = U{1} << 63, top = std::numeric_limits<U>::max();
    // Coverage per distinct value: 2^53 + 1 and 2^63 + 2 twice, the others once.
    check_wide_raster<U>({{p53, p53 + 1, p63 + 1, p63 + 2, top, top - 1, p63 + 2, p53 + 1},
                          {{"values", test::array_field(std::vector<U>{p53, p53 + 1, p63 + 1, p63 + 2, top, top - 1,
                                                                       p63 + 2, p53 + 1})},
                           {"min", FieldValue(std::in_place_index<7>, p53)},
                           {"max", FieldValue(std::in_place_index<7>, top)},
                           {"majority", FieldValue(std::in_place_index<7>, p63 + 2)},  // ties go to the larger
                           {"minority", FieldValue(std::in_place_index<7>, p53)},      // ties go to the smaller
                           {"variety", std::int64_t{6}},
                           {"q=0", FieldValue(std::in_place_index<7>, p53)},
                           {"q=0.1", FieldValue(std::in_place_index<7>, p53)},
                           {"median", FieldValue(std::in_place_index<7>, p63 + 1)},
                           // 3/4 of the way from 2^63 + 2 to 2^64 - 2.
                           {"q=0.8", FieldValue(std::in_place_index<7>, p63 + 3 * (U{1} << 61) - 1)},
                           {"q=1", FieldValue(std::in_place_index<7>, top)}},
                          {{p53, 0.125}, {p53 + 1, 0.25}, {p63 + 1, 0.125}, {p63 + 2, 0.25}, {top - 1, 0.125},
                           {top, 0.125}},
                          // No nodata: the largest uint64 stands for no value.
                          FieldValue(std::in_place_index<7>, top)});

    using I = std::int64_t;
    // The expected quantiles fit positions (k - 1) * w_k + (n - 1) * (coverage before k) over the
    // n = 6 distinct values: 0, 7, 17, 26, 34, 40. The median at 20 is 3/9 of the way from 2^53 to
    // 2^53 + 1 and truncates to 2^53. At q = 0.8 the position is 32, which is 6/8 of the way from
    // the fourth value to the fifth.
    const I low = std::numeric_limits<I>::min(), high = std::numeric_limits<I>::max(), q53 = I{1} << 53;
    // The signed case adds the negative end. Between -2^63 and -2^63 + 1 truncation toward zero
    // moves up, so q=0.1 gives low + 1, whereas the unsigned case gives the lower neighbour.
    check_wide_raster<I>({{low, low + 1, q53, q53 + 1, high, high - 1, q53 + 1, low + 1},
                          {{"values", test::array_field(std::vector<I>{low, low + 1, q53, q53 + 1, high, high - 1,
                                                                       q53 + 1, low + 1})},
                           {"min", low},
                           {"max", high},
                           {"majority", q53 + 1},
                           {"minority", low},
                           {"variety", I{6}},
                           // 4/7 of the way from -2^63 to -2^63 + 1, truncated toward zero.
                           {"q=0.1", low + 1},
                           {"median", q53},
                           {"q=0.8", I{6919780827454767102}},  // 3/4 of the way from 2^53 + 1 to 2^63 - 2
                           {"q=1", high}},
                          {{low, 0.125}, {low + 1, 0.25}, {q53, 0.125}, {q53 + 1, 0.25}, {high - 1, 0.125},
                           {high, 0.125}},
                          FieldValue(low)});
}

// The second of three features has a geometry that is missing, cannot be covered, or is empty.
// Both strategies treat each alike, wherever the geometry lies: an error naming the feature
// after the features before it are written, or the results of a feature without cells.
TEST(ProcessorTest, GeometriesThatCannotBeCoveredFailAlikeInBothProcessors) {
    // The number in the message fits both the position in the input and the id, which are 2 for
    // this feature.
    const std::string cannot = "Input feature 2 cannot be covered: ";
    const std::string point = cannot + "its geometry holds a point, which has neither area nor length.";
    struct Case {
        const char* wkt;
        std::string error;  // empty: all three written, the second with count 0
    };
    // An empty geometry of any kind, even of points, counts as having no cells. A point that does
    // exist is refused, however deeply it is nested and even next to a polygon.
    const std::vector<Case> cases = {
        {"", ""},  // no geometry
        {"POINT (1 1)", point},
        {"POINT (50 50)", point},  // outside the grid: refused all the same
        {"POINT (nan nan)", point},
        {"GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (POINT (1 1))))", point},
        {"GEOMETRYCOLLECTION (POLYGON ((1 1, 3 1, 3 3, 1 1)), POINT (2 2))", point},
        {"LINESTRING (1 1, nan 2, 3 3)", cannot + "coordinate (nan, 2) is not finite."},
        {"POLYGON ((1 1, 3 1, 3 3, 1 1), (1.5 1.2, inf 1.3, 2.5 2, 1.5 1.2))",
         cannot + "coordinate (inf, 1.3) is not finite."},
        {"GEOMETRYCOLLECTION (POLYGON ((1 1, 3 1, 3 3, 1 1)), LINESTRING (1 1, 2 2))",
         cannot + "its geometry mixes polygons and lines."},
        {"POLYGON EMPTY", ""},
        {"GEOMETRYCOLLECTION EMPTY", ""},
        {"MULTIPOINT EMPTY", ""},
        {"LINESTRING EMPTY", ""},
    };
    for (const Case& c : cases) {
        for (const bool raster_sequential : {false, true}) {
            SCOPED_TRACE(std::string(raster_sequential ? "raster-sequential: " : "feature-sequential: ") + c.wkt);
            MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
            const auto count = create_operation("count", "count", &ones, nullptr, {});
            std::vector<MapFeature> features;
            features.push_back(make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
            features.push_back(make_feature(2, c.wkt));
            features.push_back(make_feature(3, "POLYGON ((5 5, 6 5, 6 6, 5 6, 5 5))"));
            VectorSource source(std::move(features));
            RecordingWriter writer;
            const auto processor = make_processor(raster_sequential, source, writer);
            processor->add_operation(*count);
            processor->add_col("id");
            // Thirty cells are three rows of the grid, so going through blocks from the top meets
            // feature 3 before feature 1. The output and the error must still follow the input
            // order.
            processor->set_max_cells_in_memory(30);
            if (c.error.empty()) {
                processor->process();
                ASSERT_EQ(writer.written.size(), 3u);
                EXPECT_EQ(writer.written[1].get_int("id"), 2);
                EXPECT_EQ(writer.written[1].get_double("count"), 0.0);
                EXPECT_DOUBLE_EQ(writer.written[2].get_double("count"), 1.0);
            } else {
                try {
                    processor->process();
                    FAIL() << "no error";
                } catch (const std::invalid_argument& e) {
                    EXPECT_EQ(e.what(), c.error);
                }
                // Feature 3 must not be written even if its blocks were done before the error, so
                // that both strategies leave the same output behind.
                ASSERT_EQ(writer.written.size(), 1u);
                EXPECT_EQ(writer.written[0].get_int("id"), 1);
            }
            // Holds for both outcomes: the first feature covers 2 x 2 cells and its result must be
            // complete whether or not its successor fails.
            EXPECT_DOUBLE_EQ(writer.written[0].get_double("count"), 4.0);
        }
    }
}

// Without operations nothing is covered: any geometry is written as it is.
TEST(ProcessorTest, WithoutOperationsNoGeometryIsRefused) {
    for (const bool raster_sequential : {false, true}) {
        std::vector<MapFeature> features;
        features.push_back(make_feature(1, "POINT (1 1)"));
        features.push_back(make_feature(2, "POLYGON EMPTY"));
        VectorSource source(std::move(features));
        RecordingWriter writer;
        // The processor is a temporary that is gone after this statement; the results live on in
        // the writer. The first geometry is a point, which a run with an operation would refuse.
        make_processor(raster_sequential, source, writer)->process();
        EXPECT_EQ(writer.written.size(), 2u);
    }
}

// A source whose grid no raster can have is refused when the operation is added, naming it.
TEST(ProcessorTest, OperationsOverInvalidGridsAreRefused) {
    struct Case {
        Grid<bounded_extent> grid;
        const char* error;
    };
    const double nan = std::nan("");
    // Covers an inverted extent, a coordinate that is not finite, and cells wider or higher than
    // the extent. In the last two, not even one whole cell fits.
    const std::vector<Case> cases = {
        {Grid<bounded_extent>{Box{10, 10, 0, 0}, 1, 1},
         "Raster 'bad': extent (10, 10, 0, 0) is empty or inverted: (xmin, ymin, xmax, ymax) needs xmin < xmax and "
         "ymin < ymax."},
        {Grid<bounded_extent>{Box{nan, 0, 10, 10}, 1, 1}, "Raster 'bad': extent (nan, 0, 10, 10) is not finite."},
        {Grid<bounded_extent>{Box{0, 0, 0.4, 10}, 1, 1},
         "Raster 'bad': grid cell width 1 is larger than the extent's width 0.4."},
        {Grid<bounded_extent>{Box{0, 0, 10, 0.75}, 0.5, 1},
         "Raster 'bad': grid cell height 1 is larger than the extent's height 0.75."},
    };
    for (const Case& c : cases) {
        for (const bool raster_sequential : {false, true}) {
            SCOPED_TRACE(c.error);
            MemoryRasterSource<float> bad("bad", c.grid, 1.0f);
            MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
            const auto op = create_operation("count", "count", &bad, nullptr, {});
            // Here the bad grid belongs to the weights while the values are fine. The message must
            // name the weights raster all the same.
            const auto weighted = create_operation("weighted_sum", "s", &ones, &bad, {});
            VectorSource source({});
            RecordingWriter writer;
            const auto processor = make_processor(raster_sequential, source, writer);
            // Both operations are tried in each case; ADD_FAILURE records a problem without
            // leaving the loop.
            for (const Operation* o : {op.get(), weighted.get()}) {
                try {
                    processor->add_operation(*o);
                    ADD_FAILURE() << "no error";
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), c.error);
                }
            }
            // The writer must not hear of an operation that was refused, or it would expect a
            // result that never comes.
            EXPECT_EQ(writer.operations, 0);
        }
    }
}

TEST(ProcessorTest, ConfigurationErrors) {
    MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
    // Cells of the same size, but shifted by 0.3, so no cell edge of one grid meets an edge of the
    // other. Each grid is valid alone, which is why the error comes from process and not from
    // add_operation.
    MemoryRasterSource<float> shifted("shifted", Grid<bounded_extent>{Box{0.3, 0, 10.3, 10}, 1, 1}, 1.0f);
    const auto count = create_operation("count", "count", &ones, nullptr, {});
    const auto count_shifted = create_operation("count", "count_shifted", &shifted, nullptr, {});

    std::vector<MapFeature> features;
    features.push_back(make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
    VectorSource source(std::move(features));
    RecordingWriter writer;
    FeatureSequentialProcessor processor(source, writer);

    // A limit of 0 could hold no block. The refused call leaves the processor usable for the steps
    // that follow.
    EXPECT_THROW(processor.set_max_cells_in_memory(0), std::invalid_argument);
    processor.add_operation(*count);
    processor.add_operation(*count_shifted);
    try {
        processor.process();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Incompatible extents.");
    }
    // The grids are compared before a feature is written, so there is no partial output.
    EXPECT_TRUE(writer.written.empty());
}

TEST(ProcessorTest, RasterSequentialProcessRunsOnce) {
    MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
    const auto count = create_operation("count", "count", &ones, nullptr, {});
    std::vector<MapFeature> features;
    features.push_back(make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
    VectorSource source(std::move(features));
    RecordingWriter writer;
    RasterSequentialProcessor processor(source, writer);
    processor.add_operation(*count);
    processor.process();
    // The second call must throw rather than write the feature again or return quietly; the count
    // below stays at 1.
    try {
        processor.process();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RasterSequentialProcessor.process() can be called only once.");
    }
    EXPECT_EQ(writer.written.size(), 1u);
}

// A failed feature leaves no accumulators behind: a source that reuses one feature object gives
// the next feature the failed one's address.
TEST(ProcessorTest, FailedFeatureLeavesNoAccumulatorsForItsSuccessor) {
    MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
    MemoryRasterSource<float> other("other", unit_grid, 1.0f);
    const auto count = create_operation("count", "count", &ones, nullptr, {});
    const auto count_other = create_operation("count", "count_other", &other, nullptr, {});
    std::vector<MapFeature> features;
    features.push_back(make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
    features.push_back(make_feature(2, "POLYGON ((5 5, 6 5, 6 6, 5 6, 5 5))"));
    ReusingSource source(std::move(features));
    RecordingWriter writer;
    FeatureSequentialProcessor processor(source, writer);
    processor.add_operation(*count);
    processor.add_operation(*count_other);
    processor.add_col("id");

    // The first feature's "ones" accumulator is fed before "other" fails.
    other.fail_reads = true;
    // The failure strikes while the first feature is half processed, with one raster already read
    // into an accumulator.
    EXPECT_THROW(processor.process(), std::runtime_error);
    EXPECT_TRUE(writer.written.empty());

    other.fail_reads = false;
    // Unlike the raster-sequential processor, this one may be started again. The source goes on
    // where it stopped, so the run sees just the second feature.
    processor.process();
    ASSERT_EQ(writer.written.size(), 1u);
    EXPECT_EQ(writer.written[0].get_int("id"), 2);
    // The first square covers 4 cells and the second covers 1. A leftover accumulator would turn
    // this count into 5.
    EXPECT_DOUBLE_EQ(writer.written[0].get_double("count"), 1.0);
    EXPECT_DOUBLE_EQ(writer.written[0].get_double("count_other"), 1.0);
}

// Receives the configuration calls and remembers the operation objects it was given.
class ConfigWriter : public OutputWriter {
public:
    void write(const Feature&) override { ++writes; }
    // Stores the address, not a copy, so the test can compare identity. The operation must outlive
    // the writer's use of the list.
    void add_operation(const Operation& op) override { operations.push_back(&op); }
    void add_column(const std::string& name) override { columns.push_back(name); }
    void add_geometry() override { ++geometries; }

    int writes = 0;
    std::vector<const Operation*> operations;
    std::vector<std::string> columns;
    int geometries = 0;
};

TEST(ProcessorTest, WriterLearnsEveryConfigurationStep) {
    MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
    const auto count = create_operation("count", "count", &ones, nullptr, {});
    VectorSource source(std::vector<MapFeature>{});
    ConfigWriter writer;
    RasterSequentialProcessor processor(source, writer);
    processor.add_operation(*count);
    // Added twice on purpose: the writer is told about each call, and repeated operations or
    // geometry requests are not merged.
    processor.add_operation(*count);
    processor.add_col("id");
    processor.add_geom();
    processor.add_geom();
    // The caller's object, not the processor's clone.
    EXPECT_EQ(writer.operations, (std::vector<const Operation*>{count.get(), count.get()}));
    EXPECT_EQ(writer.columns, std::vector<std::string>{"id"});
    EXPECT_EQ(writer.geometries, 2);
    // With an empty source the run finishes normally and writes nothing, although operations and
    // columns are configured.
    processor.process();
    EXPECT_EQ(writer.writes, 0);
}

// Progress lines of the feature-sequential processor: a newline, "Processing ", a label, then a
// dot per operation pair fed in each block.
TEST(ProcessorTest, FeatureSequentialProgressText) {
    struct Case {
        const char* name;
        std::vector<std::string> cols;
        std::vector<FieldValue> labels;  // value of column "label" per feature
        std::string expected;
    };
    // The label comes from the first included column. Integers, doubles and strings are shown as
    // text, the double with the stream's default six digits. Other types show as a single dot, so
    // such a line ends in two: one for the label and one for the pair that was fed.
    const std::vector<Case> cases = {
        {"int", {"label"}, {std::int32_t{7}, std::int32_t{8}}, "\nProcessing 7.\nProcessing 8."},
        {"string", {"label"}, {std::string("north"), std::string("")}, "\nProcessing north.\nProcessing ."},
        {"double", {"label"}, {2.5, 1.0 / 3}, "\nProcessing 2.5.\nProcessing 0.333333."},
        {"other types", {"label"}, {std::int64_t{7}, test::array_field<double>({1.0})}, "\nProcessing ..\nProcessing .."},
        {"no include column", {}, {std::int32_t{7}, std::int32_t{8}}, "\nProcessing feature 1.\nProcessing feature 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
        const auto count = create_operation("count", "count", &ones, nullptr, {});
        std::vector<MapFeature> features;
        for (const FieldValue& label : c.labels) {
            MapFeature f = make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))");
            // The visit passes on the held value with its own type, so the field gets the type the
            // case is about and not the variant.
            std::visit([&](const auto& v) { f.set("label", v); }, label);
            features.push_back(std::move(f));
        }
        VectorSource source(std::move(features));
        RecordingWriter writer;
        FeatureSequentialProcessor processor(source, writer);
        processor.add_operation(*count);
        for (const std::string& col : c.cols) processor.add_col(col);
        processor.show_progress(true);
        CaptureStdout out;
        processor.process();
        // The single operation and the single block per feature give exactly one progress dot per
        // line. The last line has no newline behind it, because the newline comes in front of each
        // line.
        EXPECT_EQ(out.text(), c.expected);
        EXPECT_EQ(writer.written.size(), 2u);
    }
}

TEST(ProcessorTest, UnreadableProgressLabelFallsBackToThePosition) {
    MemoryRasterSource<float> ones("ones", unit_grid, 1.0f);
    const auto count = create_operation("count", "count", &ones, nullptr, {});
    std::vector<MapFeature> features;
    features.push_back(make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
    VectorSource source(std::move(features));
    RecordingWriter writer;
    FeatureSequentialProcessor processor(source, writer);
    processor.add_operation(*count);
    // Naming a column the feature lacks is accepted here; it shows up when the column is copied
    // for output.
    processor.add_col("absent");
    processor.show_progress(true);
    CaptureStdout out;
    // The progress line is printed; copying the absent column is what fails.
    EXPECT_THROW(processor.process(), std::out_of_range);
    // The dot after the position shows that the feature had been fed before the copy failed. The
    // missing label alone did not stop the run.
    EXPECT_EQ(out.text(), "\nProcessing feature 1.");
}

TEST(ProcessorTest, RasterSequentialProgressTextFollowsEachBlock) {
    const Grid<bounded_extent> grid{Box{0, 0, 4, 4}, 1, 1};
    MemoryRasterSource<float> ones("ones", grid, 1.0f);
    const auto count = create_operation("count", "count", &ones, nullptr, {});
    std::vector<MapFeature> features;
    features.push_back(make_feature(1, "POLYGON ((0.5 2.5, 3.5 2.5, 3.5 3.5, 0.5 3.5, 0.5 2.5))"));
    VectorSource source(std::move(features));
    RecordingWriter writer;
    RasterSequentialProcessor processor(source, writer);
    processor.add_operation(*count);
    // Four cells are one row of the grid, so there are four blocks, taken from the top down. The
    // feature spans y 2.5 to 3.5 and meets the first two.
    processor.set_max_cells_in_memory(4);
    processor.show_progress(true);
    CaptureStdout out;
    processor.process();
    EXPECT_EQ(out.text(),
              ".\nProcessing POLYGON ((0 3, 4 3, 4 4, 0 4, 0 3))"
              ".\nProcessing POLYGON ((0 2, 4 2, 4 3, 0 3, 0 2))"
              "\nProcessing POLYGON ((0 1, 4 1, 4 2, 0 2, 0 1))"
              "\nProcessing POLYGON ((0 0, 4 0, 4 1, 0 1, 0 0))");
    ASSERT_EQ(writer.written.size(), 1u);
    // In this strategy the dot comes before the line of its block, not after it. The count is the
    // rectangle's area of 3 x 1, half from each of the two rows.
    EXPECT_DOUBLE_EQ(writer.written[0].get_double("count"), 3.0);
}

// Without operations the working grid is the all-zero grid, which is still one block: its
// progress line is printed like any other block's.
TEST(ProcessorTest, RasterSequentialProgressWithoutOperationsShowsTheEmptyBlock) {
    std::vector<MapFeature> features;
    features.push_back(make_feature(1, "POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
    VectorSource source(std::move(features));
    RecordingWriter writer;
    RasterSequentialProcessor processor(source, writer);
    processor.add_col("id");
    processor.show_progress(true);
    CaptureStdout out;
    processor.process();
    EXPECT_EQ(out.text(), "\nProcessing POLYGON ((0 0, 0 0, 0 0, 0 0, 0 0))");
    ASSERT_EQ(writer.written.size(), 1u);
    EXPECT_EQ(writer.written[0].get_int("id"), 1);
}

// Cells of one value under any box of a grid of any size, made only when read.
class ConstantSource : public RasterSource {
public:
    // Keeps its own copy of the grid, so the caller's may go away. No cells are allocated here,
    // which is what makes a grid of enormous size possible.
    explicit ConstantSource(const Grid<bounded_extent>& grid) : grid_(grid) { set_name("constant"); }
    const Grid<bounded_extent>& grid() const override { return grid_; }
    RasterVariant read_box(const Box& box) override {
        boxes.push_back(box);
        // Cropping limits the matrix to the cells under the box. The list of boxes records which
        // parts were asked for, in order.
        const Grid<bounded_extent> sub = grid_.crop(box);
        return RasterVariant(std::unique_ptr<AbstractRaster<float>>(
            std::make_unique<Raster<float>>(sub, Matrix<float>(sub.rows(), sub.cols(), 1.0f))));
    }
    std::vector<Box> boxes;

private:
    Grid<bounded_extent> grid_;
};

// Only the blocks that some feature's extent meets are read; with progress on, every block of
// the working grid still has its line, in order, with a dot per feature that met it.
TEST(ProcessorTest, RasterSequentialPassesOverBlocksWithoutFeatures) {
    // The line runs along x = 4, the edge between two columns of blocks, and ends on row edges at
    // y = 6 and y = 7. With touching included it meets two columns and three rows, so six blocks.
    const std::vector<std::string> wkts = {
        "POLYGON ((0.5 9.2, 1.5 9.2, 1.5 9.8, 0.5 9.2))",        // top left
        "POLYGON ((8.2 0.2, 9.8 0.2, 9.8 1.5, 8.2 0.2))",        // bottom right
        "LINESTRING (4 6, 4 7)",                                 // on block edges
        "POLYGON ((2.5 4.5, 7.5 4.5, 7.5 5.5, 2.5 5.5, 2.5 4.5))",  // across a row of blocks
        "POLYGON ((30 30, 31 30, 31 31, 30 30))",                // outside
    };
    for (const bool progress : {false, true}) {
        SCOPED_TRACE(progress ? "progress on" : "progress off");
        ConstantSource ones(unit_grid);
        const auto count = create_operation("count", "count", &ones, nullptr, {});
        std::vector<MapFeature> features;
        for (std::size_t k = 0; k < wkts.size(); ++k) {
            features.push_back(make_feature(static_cast<std::int32_t>(k), wkts[k]));
        }
        VectorSource source(std::move(features));
        RecordingWriter writer;
        RasterSequentialProcessor processor(source, writer);
        processor.add_operation(*count);
        processor.set_max_cells_in_memory(4);  // 10 rows of 3 blocks: 4, 4 and 2 cells wide
        processor.show_progress(progress);
        CaptureStdout out;
        processor.process();

        // The blocks met, by the closed test on the extents the tree compares.
        std::vector<Box> met;
        std::ostringstream expected;
        // Rebuilds the expectation independently, testing each block against each feature. The
        // order of the split is also the order in which the lines must appear.
        for (const Grid<bounded_extent>& block : unit_grid.split_into_blocks(4)) {
            int hits = 0;
            for (const std::string& wkt : wkts) {
                // Adds 1 for each feature whose extent touches or overlaps the block. The bounding
                // box counts, not the shape, so a block in an empty corner of a triangle's box is
                // still a hit.
                hits += geometry_extent(test_context(), parse(wkt).get()).intersects(block.extent());
            }
            if (hits > 0) met.push_back(block.extent());
            expected << std::string(static_cast<std::size_t>(hits), '.') << "\nProcessing " << block.extent();
        }
        // A read for a block without features would show up as an extra box, and a missed one as a
        // gap. The comparison covers the order as well.
        EXPECT_EQ(std::vector<Box>(ones.boxes.begin() + 1, ones.boxes.end()), met);  // after the type sample
        EXPECT_EQ(out.text(), progress ? expected.str() : "");
        ASSERT_EQ(writer.written.size(), wkts.size());
        // The triangle's area is 1 * 0.6 / 2 = 0.3, split over two cells by x = 1. The sum is
        // compared exactly with 0.3 in single precision. The line counts its length of 1, and the
        // wide rectangle 5 x 1.
        EXPECT_EQ(writer.written[0].get_double("count"), static_cast<double>(0.3f));
        EXPECT_DOUBLE_EQ(writer.written[2].get_double("count"), 1.0);
        EXPECT_DOUBLE_EQ(writer.written[3].get_double("count"), 5.0);
        EXPECT_EQ(writer.written[4].get_double("count"), 0.0);
    }
}

// A working grid of 1e14 cells with one small polygon: both strategies look at the few blocks
// the polygon meets, never at the list of all blocks.
// A coverage floor leaves the cells a polygon covers by less than it out of every statistic:
// the results are those of the exact per-cell lists with those cells dropped, in both processors
// and whatever the blocks. A line keeps every cell it crosses.
TEST(ProcessorTest, CoverageFloorLeavesOutTheCellsBelowIt) {
    MemoryRasterSource<float> dem("dem", unit_grid, dem_cells(), -1.0f);
    std::vector<std::unique_ptr<Operation>> ops;
    for (const char* stat : {"count", "sum", "min", "values", "coverage"}) {
        ops.push_back(create_operation(stat, stat, &dem, nullptr, {}));
    }
    std::vector<std::string> wkts;
    for (std::size_t i : {0u, 1u, 2u, 4u, 6u}) wkts.push_back(inputs[i].wkt);
    wkts.push_back("LINESTRING (0.5 0.5, 9.3 7.7)");
    const std::size_t line = wkts.size() - 1;

    // A floor of 0 leaves set_min_coverage uncalled, so the exact run uses the processor's
    // default. A max_cells of 0 likewise leaves the default limit.
    const auto run_with = [&](bool raster_sequential, double floor, std::size_t max_cells) {
        std::vector<MapFeature> features;
        for (std::size_t i = 0; i < wkts.size(); ++i) {
            features.push_back(make_feature(static_cast<std::int32_t>(i), wkts[i]));
        }
        VectorSource source(std::move(features));
        RecordingWriter writer;
        const auto processor = make_processor(raster_sequential, source, writer);
        for (const auto& op : ops) processor->add_operation(*op);
        if (floor > 0) processor->set_min_coverage(floor);
        if (max_cells != 0) processor->set_max_cells_in_memory(max_cells);
        processor->process();
        return std::move(writer.written);
    };
    // The lists of values and coverages from this run hold every covered cell. Applying the floor
    // to them by hand gives the expectation for all the runs below.
    const std::vector<MapFeature> exact = run_with(false, 0, 0);

    // The shape at index 1 has a corner cell covered by 0.25, side cells covered by 0.5 and a cell
    // beside its hole covered by 0.75. The three floors therefore cut at different places, and a
    // cell exactly at the floor stays.
    for (const double floor : {0.3, 0.75, 1.0}) {
        for (const bool raster_sequential : {false, true}) {
            for (const std::size_t max_cells : {0u, 7u}) {
                SCOPED_TRACE("floor " + std::to_string(floor) + (raster_sequential ? ", raster" : ", feature") +
                             ", max_cells " + std::to_string(max_cells));
                const std::vector<MapFeature> out = run_with(raster_sequential, floor, max_cells);
                ASSERT_EQ(out.size(), wkts.size());
                for (std::size_t i = 0; i < wkts.size(); ++i) {
                    const FieldArray<double> values = exact[i].get_double_array("values");
                    const FieldArray<double> coverage = exact[i].get_double_array("coverage");
                    double count = 0;
                    double sum = 0;
                    std::vector<double> kept;
                    for (std::size_t k = 0; k < values.size; ++k) {
                        // The line is exempt from the floor, since its coverage is a length and
                        // not a share of the cell's area.
                        if (i != line && !(coverage.data[k] >= floor)) continue;
                        count += coverage.data[k];
                        sum += coverage.data[k] * values.data[k];
                        kept.push_back(values.data[k]);
                    }
                    // Values pass through unchanged, so the lists must match exactly once sorted.
                    // The order in which cells are met depends on the blocks.
                    const FieldArray<double> got = out[i].get_double_array("values");
                    std::vector<double> got_values(got.begin(), got.end());
                    std::sort(got_values.begin(), got_values.end());
                    std::sort(kept.begin(), kept.end());
                    EXPECT_EQ(got_values, kept) << wkts[i];
                    // The tolerance grows with the expected value but never drops below 1e-5, so
                    // an expected count of 0 still has some room.
                    EXPECT_NEAR(out[i].get_double("count"), count, 1e-5 * (1 + count)) << wkts[i];
                    EXPECT_NEAR(out[i].get_double("sum"), sum, 1e-5 * (1 + sum)) << wkts[i];
                    // The smallest triangle has an area of 0.22 inside a single cell, below each
                    // of the floors, so it ends up without cells and its minimum is the nodata
                    // value.
                    const double low = kept.empty() ? -1.0 : kept.front();  // the nodata value without cells
                    EXPECT_EQ(out[i].get_double("min"), low) << wkts[i];
                }
                // The floor removed something, and left something.
                EXPECT_LT(out[1].get_double_array("values").size, exact[1].get_double_array("values").size);
                // With nothing left, the comparison of the lists would hold for a floor that drops
                // everything. The shape at index 1 has fully covered cells, which stay even at a
                // floor of 1.
                EXPECT_GT(out[1].get_double_array("values").size, 0u);
            }
        }
    }

    VectorSource source(std::vector<MapFeature>{});
    RecordingWriter writer;
    FeatureSequentialProcessor processor(source, writer);
    // Values below 0, above 1 and NaN are refused. NaN needs care in such a check, because it is
    // neither less than nor greater than any bound.
    for (const double bad : {-0.1, 1.5, std::nan("")}) {
        EXPECT_THROW(processor.set_min_coverage(bad), std::invalid_argument) << bad;
    }
}

TEST(ProcessorTest, HugeWorkingGridWithASmallFeature) {
    // Listing the blocks of 1e14 cells, or allocating anything per cell, would exhaust time or
    // memory, so this test fails visibly if a strategy starts to do so.
    const Grid<bounded_extent> huge{Box{0, 0, 1e7, 1e7}, 1, 1};
    for (const bool raster_sequential : {false, true}) {
        SCOPED_TRACE(raster_sequential ? "raster-sequential" : "feature-sequential");
        ConstantSource ones(huge);
        const auto count = create_operation("count", "count", &ones, nullptr, {});
        std::vector<MapFeature> features;
        // A triangle 2 wide and 1 high near the middle of the grid, so the expected count is 2 * 1
        // / 2 = 1. At this distance from the origin a coordinate still keeps its .5 exactly.
        features.push_back(make_feature(1, "POLYGON ((5000000.5 5000000.5, 5000002.5 5000000.5, 5000002.5 5000001.5, "
                                           "5000000.5 5000000.5))"));
        VectorSource source(std::move(features));
        RecordingWriter writer;
        const auto processor = make_processor(raster_sequential, source, writer);
        processor->add_operation(*count);
        processor->process();
        ASSERT_EQ(writer.written.size(), 1u);
        EXPECT_DOUBLE_EQ(writer.written[0].get_double("count"), 1.0);
        // One read belongs to the creation of the operation, which leaves at most two for the
        // blocks the triangle meets.
        EXPECT_LE(ones.boxes.size(), 3u);
    }
}

}  // namespace
}  // namespace zonix
