// The processors on several threads: the same results, failures and written features as on one.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "zonix/feature/feature.h"
#include "zonix/geometry/grid.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/raster_sequential_processor.h"
#include "zonix/processing/worker_pool.h"
#include "shape_generators.h"
#include "test_sources.h"
#include "test_support.h"

namespace zonix {
namespace {

using test::MemoryRasterSource;
using test::RecordingWriter;
using test::VectorFeatureSource;

const Grid<bounded_extent> grid{Box{0, 0, 60, 40}, 0.5, 0.5};
const Grid<bounded_extent> coarse{Box{0, 0, 60, 40}, 1, 1};

std::string polygon_wkt(const test::Ring& ring) { return "POLYGON (" + test::ring_text(ring) + ")"; }

// Many small stars, some large ones reaching across many blocks, one outside the rasters and
// one line, in no spatial order; every feature carries its id.
std::vector<MapFeature> features(std::size_t count) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> x(-2, 62);
    std::uniform_real_distribution<double> y(-2, 42);
    std::vector<MapFeature> out;
    for (std::size_t i = 0; i < count; ++i) {
        const bool large = i % 23 == 5;
        const double r = large ? 9 : 1.5;
        std::string wkt = polygon_wkt(test::star(rng, x(rng), y(rng), r / 3, r, large ? 40 : 9, i % 2 == 0));
        if (i == 3) wkt = "POLYGON ((100 100, 101 100, 101 101, 100 100))";
        if (i == 8) wkt = "LINESTRING (0.25 0.5, 30 20, 59.5 39.75)";
        MapFeature f;
        f.set("id", static_cast<std::int32_t>(i));
        f.set_geometry(read_wkt(test_context(), wkt).get());
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<float> values_cells() {
    std::vector<float> cells;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<float> v(-50, 1000);
    for (std::size_t i = 0; i < grid.rows() * grid.cols(); ++i) cells.push_back(i % 97 == 0 ? -1.0f : v(rng));
    return cells;
}

std::vector<std::int32_t> weight_cells() {
    std::vector<std::int32_t> cells;
    for (std::size_t i = 0; i < coarse.rows() * coarse.cols(); ++i) cells.push_back(static_cast<std::int32_t>(i % 13));
    return cells;
}

// Statistics whose results depend on the order in which cells are fed (sums, lists, the order
// of equal weights), over values and weights on different grids.
struct Job {
    MemoryRasterSource<float> values{"values", grid, values_cells(), -1.0f};
    MemoryRasterSource<std::int32_t> weights{"weights", coarse, weight_cells()};
    std::vector<std::unique_ptr<Operation>> ops;

    Job() {
        for (const char* stat : {"count", "sum", "mean", "stdev", "median", "majority", "values", "coverage"}) {
            ops.push_back(create_operation(stat, stat, &values, nullptr, {}));
        }
        for (const char* stat : {"weighted_mean", "weighted_sum", "weighted_stdev", "weights"}) {
            ops.push_back(create_operation(stat, stat, &values, &weights, {}));
        }
    }
};

std::vector<MapFeature> copies(const std::vector<MapFeature>& features) {
    std::vector<MapFeature> out;
    for (const MapFeature& f : features) out.emplace_back(static_cast<const Feature&>(f));
    return out;
}

// Keeps every feature at the row its "id" gives, so that it may be written from any thread in
// any order; each row is written by one feature, so no lock is needed.
class PlacingWriter : public OutputWriter {
public:
    explicit PlacingWriter(std::size_t rows) : rows_(rows), count_(rows) {}
    void write(const Feature& f) override {
        const auto row = static_cast<std::size_t>(f.get_int("id"));
        rows_.at(row) = MapFeature(f);
        count_.at(row).fetch_add(1);
    }
    bool writes_concurrently() const override { return true; }

    // The features in row order; each row must have been written once.
    std::vector<MapFeature> written() {
        for (std::size_t row = 0; row < count_.size(); ++row) EXPECT_EQ(count_[row].load(), 1) << "row " << row;
        return std::move(rows_);
    }

private:
    std::vector<MapFeature> rows_;
    std::vector<std::atomic<int>> count_;
};

template <typename Writer>
Writer make_writer(std::size_t rows) {
    if constexpr (std::is_same_v<Writer, RecordingWriter>) {
        return Writer();
    } else {
        return Writer(rows);
    }
}

template <typename P, typename Writer = RecordingWriter>
std::vector<MapFeature> run(Job& job, const std::vector<MapFeature>& input, std::size_t threads,
                            std::size_t max_cells) {
    VectorFeatureSource source(copies(input));
    Writer writer = make_writer<Writer>(input.size());
    P processor(source, writer);
    for (const auto& op : job.ops) processor.add_operation(*op);
    processor.add_col("id");
    processor.set_max_cells_in_memory(max_cells);
    processor.set_threads(threads);
    processor.process();
    if constexpr (std::is_same_v<Writer, RecordingWriter>) {
        return std::move(writer.written);
    } else {
        return writer.written();
    }
}

void expect_identical(const std::vector<MapFeature>& actual, const std::vector<MapFeature>& expected,
                      const Job& job, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].get_int("id"), static_cast<std::int32_t>(i)) << what;
        for (const auto& op : job.ops) {
            EXPECT_TRUE(test::same_field(actual[i].get(op->name), expected[i].get(op->name)))
                << what << ": feature " << i << ", " << op->name << ": " << test::describe(actual[i].get(op->name))
                << " vs " << test::describe(expected[i].get(op->name));
        }
    }
}

template <typename P>
void check_identical_across_threads(const char* strategy) {
    Job job;
    const std::vector<MapFeature> input = features(230);
    // One block per row of 120 cells and blocks of a few rows, so that many features are met in
    // several blocks; and blocks narrower than a row.
    for (const std::size_t max_cells : {std::size_t{1000000}, std::size_t{600}, std::size_t{50}}) {
        const std::vector<MapFeature> one = run<P>(job, input, 1, max_cells);
        for (const std::size_t threads : {2, 7}) {
            expect_identical(run<P>(job, input, threads, max_cells), one, job,
                             std::string(strategy) + ", " + std::to_string(threads) + " threads, blocks of " +
                                 std::to_string(max_cells) + " cells");
        }
    }
}

TEST(ProcessorThreadsTest, FeatureSequentialResultsAreIdenticalOnAnyNumberOfThreads) {
    check_identical_across_threads<FeatureSequentialProcessor>("feature");
}

TEST(ProcessorThreadsTest, RasterSequentialResultsAreIdenticalOnAnyNumberOfThreads) {
    check_identical_across_threads<RasterSequentialProcessor>("raster");
}

// A writer that places results by itself receives them from the computing threads, in any
// order: every feature once, with the results of one thread.
TEST(ProcessorThreadsTest, ConcurrentWritersGetEveryResultOnceFromAnyThread) {
    Job job;
    const std::vector<MapFeature> input = features(230);
    for (const std::size_t max_cells : {std::size_t{1000000}, std::size_t{50}}) {
        const std::vector<MapFeature> one = run<FeatureSequentialProcessor>(job, input, 1, max_cells);
        for (const std::size_t threads : {1, 2, 7}) {
            expect_identical(run<FeatureSequentialProcessor, PlacingWriter>(job, input, threads, max_cells), one, job,
                             "placed, " + std::to_string(threads) + " threads, blocks of " +
                                 std::to_string(max_cells) + " cells");
        }
    }
}

// Fails every read whose box reaches past x = `limit`.
class FailingBeyond : public MemoryRasterSource<float> {
public:
    FailingBeyond(const Grid<bounded_extent>& g, double limit) : MemoryRasterSource<float>("v", g, 1.0f), limit_(limit) {}
    RasterVariant read_box(const Box& box) override {
        if (box.xmax > limit_) throw std::runtime_error("read past " + std::to_string(limit_));
        return MemoryRasterSource<float>::read_box(box);
    }

private:
    double limit_;
};

MapFeature square(std::int32_t id, double x0) {
    MapFeature f;
    f.set("id", id);
    const std::string wkt = "POLYGON ((" + std::to_string(x0) + " 1, " + std::to_string(x0 + 1) + " 1, " +
                            std::to_string(x0 + 1) + " 2, " + std::to_string(x0) + " 2, " + std::to_string(x0) +
                            " 1))";
    f.set_geometry(read_wkt(test_context(), wkt).get());
    return f;
}

// The first failure in input order stops the feature strategy after the features before it are
// written, whatever the number of threads; it is the same exception and the same position.
TEST(ProcessorThreadsTest, FeatureSequentialStopsAtTheFirstFailureInInputOrder) {
    const Grid<bounded_extent> g{Box{0, 0, 300, 3}, 1, 1};
    FailingBeyond values(g, 250);
    const std::unique_ptr<Operation> op = create_operation("sum", "sum", &values, nullptr, {});
    // Features 1 to 200 read inside the limit, 201 and later past it.
    std::vector<MapFeature> input;
    for (std::int32_t i = 0; i < 600; ++i) input.push_back(square(i, i < 200 ? i : 250 + (i % 40)));
    for (const std::size_t threads : {1, 3, 8}) {
        VectorFeatureSource source(copies(input));
        RecordingWriter writer;
        FeatureSequentialProcessor processor(source, writer);
        processor.add_operation(*op);
        processor.add_col("id");
        processor.set_threads(threads);
        try {
            processor.process();
            ADD_FAILURE() << threads << " threads: no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "read past 250.000000") << threads << " threads";
        }
        EXPECT_EQ(writer.written.size(), 200u) << threads << " threads";
        EXPECT_EQ(processor.failed_position(), 201u) << threads << " threads";
    }
}

// A source that fails at one position: everything before it is written.
class BrokenSource : public VectorFeatureSource {
public:
    BrokenSource(std::vector<MapFeature> features, std::size_t fail_at)
        : VectorFeatureSource(std::move(features)), fail_at_(fail_at) {}
    bool next() override {
        if (++calls_ == fail_at_) throw std::runtime_error("source broke");
        return VectorFeatureSource::next();
    }

private:
    std::size_t fail_at_;
    std::size_t calls_ = 0;
};

TEST(ProcessorThreadsTest, FeatureSequentialWritesEverythingBeforeAFailingSource) {
    MemoryRasterSource<float> values("v", Grid<bounded_extent>{Box{0, 0, 300, 3}, 1, 1}, 1.0f);
    const std::unique_ptr<Operation> op = create_operation("count", "count", &values, nullptr, {});
    std::vector<MapFeature> input;
    for (std::int32_t i = 0; i < 300; ++i) input.push_back(square(i, i % 290));
    for (const std::size_t threads : {1, 4}) {
        BrokenSource source(copies(input), 123);
        RecordingWriter writer;
        FeatureSequentialProcessor processor(source, writer);
        processor.add_operation(*op);
        processor.set_threads(threads);
        EXPECT_THROW(processor.process(), std::runtime_error);
        EXPECT_EQ(writer.written.size(), 122u) << threads << " threads";
        EXPECT_EQ(processor.failed_position(), 123u) << threads << " threads";
        for (const MapFeature& f : writer.written) EXPECT_EQ(f.get_double("count"), 1.0);
    }
}

// The raster strategy reports the failure the walk on one thread meets first and writes nothing.
TEST(ProcessorThreadsTest, RasterSequentialReportsTheFirstFailureOfTheWalk) {
    const Grid<bounded_extent> g{Box{0, 0, 40, 40}, 1, 1};
    // A read fails in the blocks of rows 20 and below, whichever feature needs it, naming the
    // top of the block of 4 rows it lies in (on threads, a feature met in several blocks reads
    // only its part of each).
    class FailingBelow : public MemoryRasterSource<float> {
    public:
        explicit FailingBelow(const Grid<bounded_extent>& g) : MemoryRasterSource<float>("v", g, 1.0f) {}
        RasterVariant read_box(const Box& box) override {
            if (box.ymin < 20 && box.ymax > box.ymin) {
                throw std::runtime_error("read below 20 in the block up to " + std::to_string(std::ceil(box.ymax / 4) * 4));
            }
            return MemoryRasterSource<float>::read_box(box);
        }
    };
    FailingBelow values(g);
    const std::unique_ptr<Operation> op = create_operation("count", "count", &values, nullptr, {});
    std::vector<MapFeature> input;
    std::mt19937_64 rng(3);
    for (std::int32_t i = 0; i < 200; ++i) {
        MapFeature f;
        f.set("id", i);
        const double cx = 2 + (i * 7) % 36;
        const double cy = 2 + (i * 11) % 36;
        f.set_geometry(read_wkt(test_context(), polygon_wkt(test::star(rng, cx, cy, 0.5, i % 9 == 0 ? 6 : 1.5, 8,
                                                                        false))).get());
        input.push_back(std::move(f));
    }
    std::string expected;
    for (const std::size_t threads : {1, 2, 6}) {
        VectorFeatureSource source(copies(input));
        RecordingWriter writer;
        RasterSequentialProcessor processor(source, writer);
        processor.add_operation(*op);
        processor.set_max_cells_in_memory(160);  // blocks of 4 rows
        processor.set_threads(threads);
        try {
            processor.process();
            ADD_FAILURE() << threads << " threads: no failure";
        } catch (const std::runtime_error& e) {
            if (threads == 1) expected = e.what();
            EXPECT_EQ(e.what(), expected) << threads << " threads";
        }
        EXPECT_TRUE(writer.written.empty()) << threads << " threads";
    }
    EXPECT_EQ(expected, "read below 20 in the block up to 20.000000");
}

TEST(ProcessorThreadsTest, RasterSequentialReportsBlockRowsFromNoneToAll) {
    Job job;
    const std::vector<MapFeature> input = features(100);
    VectorFeatureSource source(copies(input));
    RecordingWriter writer;
    RasterSequentialProcessor processor(source, writer);
    for (const auto& op : job.ops) processor.add_operation(*op);
    processor.set_max_cells_in_memory(600);
    processor.set_threads(4);
    std::vector<std::pair<std::size_t, std::size_t>> told;
    processor.on_block_rows([&](std::size_t done, std::size_t total) { told.emplace_back(done, total); });
    processor.process();
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told.front(), std::make_pair(std::size_t{0}, std::size_t{16}));
    EXPECT_EQ(told.back(), std::make_pair(std::size_t{16}, std::size_t{16}));
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_LT(told[i - 1].first, told[i].first);
}

TEST(ProcessorThreadsTest, ZeroThreadsAreRefused) {
    VectorFeatureSource source({});
    RecordingWriter writer;
    FeatureSequentialProcessor processor(source, writer);
    EXPECT_THROW(processor.set_threads(0), std::invalid_argument);
    EXPECT_THROW(WorkerPool(0), std::invalid_argument);
}

TEST(WorkerPoolTest, EveryTaskRunsOnceOnEachBatch) {
    WorkerPool pool(5);
    for (const std::size_t count : {0, 1, 3, 1000}) {
        std::vector<std::atomic<int>> runs(count);
        std::atomic<int> bad_worker{0};
        pool.start(count, [&](std::size_t i, std::size_t worker) {
            if (worker >= pool.size()) ++bad_worker;
            ++runs[i];
        });
        pool.wait();
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
        EXPECT_EQ(bad_worker.load(), 0);
    }
}

}  // namespace
}  // namespace zonix
