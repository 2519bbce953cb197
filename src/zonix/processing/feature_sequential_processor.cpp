#include "zonix/processing/feature_sequential_processor.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/feature/feature.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/feature_source.h"
#include "zonix/processing/output_writer.h"
#include "zonix/processing/worker_pool.h"

namespace zonix {
namespace {

// Drops a feature's accumulators however its step ends. After a failure the feature object
// may be freed and its address reused by a later feature, which must not inherit them.
class FlushOnExit {
public:
    FlushOnExit(StatsRegistry& registry, const Feature& f) : registry_(registry), f_(f) {}
    ~FlushOnExit() { registry_.flush_feature(f_); }
    FlushOnExit(const FlushOnExit&) = delete;
    FlushOnExit& operator=(const FlushOnExit&) = delete;

private:
    StatsRegistry& registry_;
    const Feature& f_;
};

// Features read ahead per thread: enough that a batch keeps every thread busy while the next one
// is read, few enough that the accumulators waiting to be written stay small.
constexpr std::size_t features_per_thread = 32;
// Batches read ahead of the one being written.
constexpr std::size_t batches_in_flight = 4;

}  // namespace

void FeatureSequentialProcessor::compute(Feeder& feeder, const Feature& f,
                                         const std::optional<Grid<bounded_extent>>& grid) const {
    const GEOSGeometry* g = f.geometry();
    // Without operations nothing is covered, so any geometry will do. A missing or empty one
    // covers no cell and has no extent to crop to.
    if (operations_.empty() || g == nullptr) return;
    const GEOSContextHandle_t context = feeder.context;
    // A failed test is an error, never a feature passed over without its cells.
    if (geos_bool(context, GEOSisEmpty_r(context, g), "Error calling GEOSisEmpty_r.")) return;
    const Box box = geometry_extent(context, g);
    // Lines may reach one row or column past their extent: a piece on a cell edge belongs to the
    // cell below or right of it. A box that only touches the grid crops to no cells: nothing to
    // read.
    const Grid<bounded_extent> cropped = box.intersects(grid->extent()) ? coverage_crop(*grid, context, g, box)
                                                                        : Grid<bounded_extent>::make_empty();
    if (cropped.rows() == 0 || cropped.cols() == 0) return;
    // Blocks made one at a time: a large feature may cover very many.
    const BlockLayout layout(cropped, max_cells_in_memory_);
    for (std::size_t i = 0; i < layout.block_rows(); ++i) {
        for (std::size_t j = 0; j < layout.block_cols(); ++j) {
            feed_block(feeder, f, g, layout.block(i, j), *grid, nullptr);
        }
    }
}

void FeatureSequentialProcessor::process() {
    failed_position_ = 0;
    if (threads_ > 1) {
        process_in_parallel();
        return;
    }
    // The operations' grids never change, so their union is computed once, on the first feature.
    std::optional<Grid<bounded_extent>> grid;
    std::size_t position = 0;
    Feeder feeder = own_feeder();

    // Names the feature being read or computed when an exception leaves.
    failed_position_ = 1;
    while (source_.next()) {
        failed_position_ = ++position;
        {
            const Feature& f = source_.feature();
            f.ready_geometry(geos_context_);
            const GEOSGeometry* g = f.geometry();
            FlushOnExit flush(registry_, f);

            if (progress_) print_feature_label(f, position);
            if (!operations_.empty()) {
                if (g != nullptr) check_coverable(g, position);
                if (!grid) grid = working_grid();
                compute(feeder, f, grid);
            }
            write_result(f, position);
        }
        failed_position_ = position + 1;
    }
    failed_position_ = 0;
}

namespace {

// One feature of a batch: the processor's copy, its accumulators until written, and what
// stopped its computation, if anything.
struct Item {
    std::unique_ptr<Feature> feature;
    std::size_t position = 0;
    StatsRegistry registry;
    // The output feature, made by the thread that computed the feature; null when the calling
    // thread makes it at writing time, or when that thread has written it already.
    std::unique_ptr<Feature> result;
    std::exception_ptr error;
    std::size_t dots = 0;
};

}  // namespace

void FeatureSequentialProcessor::process_in_parallel() {
    prepare_sources();
    // The first batches are short, a feature per thread and then twice the one before, so that
    // the threads start as soon as the first features are read.
    const std::size_t batch_size = features_per_thread * threads_;
    std::size_t next_batch = threads_;
    std::optional<Grid<bounded_extent>> grid;
    std::exception_ptr grid_error;
    bool grid_known = false;

    // Reading stops at the first failure of the source; the features before it are computed and
    // written, then the failure is thrown, as on one thread.
    std::size_t position = 0;
    bool exhausted = false;
    std::exception_ptr source_error;
    std::size_t source_error_position = 0;
    const auto read_batch = [&](std::vector<Item>& batch) {
        batch.clear();
        const std::size_t size = next_batch;
        next_batch = std::min(2 * next_batch, batch_size);
        batch.reserve(size);
        while (!exhausted && batch.size() < size) {
            try {
                if (!source_.next()) {
                    exhausted = true;
                    break;
                }
                Item item;
                item.position = position + 1;
                item.feature = source_.take();
                if (!item.feature) {
                    const Feature& f = source_.feature();
                    // Copied on this thread's own context: it makes, holds and releases the copy.
                    f.ready_geometry(geos_context_);
                    item.feature = std::make_unique<MapFeature>(f, static_cast<GEOSContextHandle_t>(geos_context_));
                }
                batch.push_back(std::move(item));
                ++position;
            } catch (...) {
                source_error = std::current_exception();
                source_error_position = position + 1;
                exhausted = true;
            }
        }
        if (!batch.empty() && !grid_known && !operations_.empty()) {
            grid_known = true;
            try {
                grid = working_grid();
            } catch (...) {
                grid_error = std::current_exception();
            }
        }
    };

    const std::vector<std::unique_ptr<GeosContext>> contexts = worker_contexts(threads_);
    std::vector<Feeder> feeders;
    for (const auto& context : contexts) feeders.emplace_back(*context, nullptr, true);

    // The results are filled by the threads unless a step of them is bound to the writing thread.
    const bool results_anywhere =
        !include_geometry_ &&
        std::none_of(operations_.begin(), operations_.end(), [](const auto& op) { return op->calls_out(); });
    // Then a writer that places results by itself takes them from the threads too, which leaves
    // the calling thread little more than reading.
    const bool written_anywhere = results_anywhere && writer_.writes_concurrently();

    // Several batches at a time: the pool computes the older ones while the newest is read, and
    // takes up each newer one as soon as it runs out of the older ones' features, so that a batch
    // with a slow feature holds up neither the reading nor the threads; each batch is written
    // once computed. A batch does not move while its tasks run (a deque keeps its elements in
    // place as its ends change).
    std::deque<std::vector<Item>> batches;
    std::deque<std::size_t> numbers;
    // Declared after everything its tasks use: its destructor waits for the batches queued.
    WorkerPool pool(threads_);
    const auto start = [&](std::vector<Item>& batch) {
        return pool.start(batch.size(), [&](std::size_t index, std::size_t worker) {
            Item& item = batch[index];
            Feeder& feeder = feeders[worker];
            item.registry = StatsRegistry(registry_.options());
            feeder.registry = &item.registry;
            feeder.dots = 0;
            try {
                const Feature& f = *item.feature;
                f.ready_geometry(feeder.context);
                if (!operations_.empty()) {
                    // On one thread the grid is merged after the first feature's checks.
                    if (f.geometry() != nullptr) check_coverable(feeder.context, f.geometry(), item.position);
                    if (grid_error) std::rethrow_exception(grid_error);
                }
                compute(feeder, f, grid);
                if (results_anywhere) {
                    item.result = result_of(f, item.position, item.registry);
                    // Released here, in parallel, rather than by the writing thread: only the
                    // result is written, and the input is needed again only for its progress label.
                    item.registry.flush_feature(f);
                    if (written_anywhere) {
                        writer_.write(*item.result);
                        item.result.reset();
                        item.registry = StatsRegistry();
                    }
                    if (!progress_) item.feature.reset();
                }
            } catch (...) {
                item.error = std::current_exception();
            }
            item.dots = feeder.dots;
        });
    };
    const auto write_batch = [&](std::vector<Item>& batch) {
        for (Item& item : batch) {
            failed_position_ = item.position;
            if (progress_) {
                print_feature_label(*item.feature, item.position);
                if (item.dots > 0) std::cout << std::string(item.dots, '.') << std::flush;
            }
            if (item.error) std::rethrow_exception(item.error);
            // Else the thread that computed it wrote it.
            if (!written_anywhere) {
                if (item.result) {
                    writer_.write(*item.result);
                } else {
                    write_result(*item.feature, item.position, item.registry);
                }
            }
            item = Item();
        }
        failed_position_ = 0;
    };

    for (;;) {
        while (batches.size() < batches_in_flight && !exhausted) {
            batches.emplace_back();
            read_batch(batches.back());
            if (batches.back().empty()) {
                batches.pop_back();
                break;
            }
            numbers.push_back(start(batches.back()));
        }
        if (batches.empty()) break;
        pool.wait(numbers.front());
        write_batch(batches.front());
        batches.pop_front();
        numbers.pop_front();
    }
    pool.wait();
    if (source_error) {
        failed_position_ = source_error_position;
        std::rethrow_exception(source_error);
    }
}

}  // namespace zonix
