#include "zonix/processing/raster_sequential_processor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <iostream>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/feature_source.h"
#include "zonix/processing/worker_pool.h"

namespace zonix {
namespace {

void collect_hit(void* item, void* hits) {
    static_cast<std::vector<MapFeature*>*>(hits)->push_back(static_cast<MapFeature*>(item));
}

// What a block's progress line starts with; its extent follows.
constexpr const char* block_line = "\nProcessing ";

// Sorted, with overlapping and adjacent ranges joined.
template <typename Ranges>
void merge_ranges(Ranges& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (const auto& r : ranges) {
        if (kept > 0 && r.first <= ranges[kept - 1].second) {
            ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
        } else {
            ranges[kept++] = r;
        }
    }
    ranges.resize(kept);
}

}  // namespace

RasterSequentialProcessor::RasterSequentialProcessor(FeatureSource& source, OutputWriter& writer)
    : Processor(source, writer),
      tree_(geos_ptr(geos_context_, GEOSSTRtree_create_r(geos_context_, 10), "Error creating the spatial index."),
            TreeDeleter{geos_context_}) {}

RasterSequentialProcessor::~RasterSequentialProcessor() = default;

void RasterSequentialProcessor::process() {
    if (started_) {
        throw std::runtime_error("RasterSequentialProcessor.process() can be called only once.");
    }
    started_ = true;

    // A feature that cannot be covered stops the reading there; the features before it are
    // processed and written as the feature-sequential processor would, then the run fails with
    // its error. One without geometry covers no cell.
    std::exception_ptr refused;
    while (source_.next()) {
        const Feature& f = source_.feature();
        const std::size_t position = features_.size() + 1;
        try {
            f.ready_geometry(geos_context_);
            if (!operations_.empty() && f.geometry() != nullptr) check_coverable(f.geometry(), position);
        } catch (const std::invalid_argument&) {
            refused = std::current_exception();
            break;
        }
        // On the processor's own context: the copies are made, held and released by this thread,
        // which does not hold the interpreter lock.
        features_.emplace_back(f, static_cast<GEOSContextHandle_t>(geos_context_));
    }

    extents_.reserve(features_.size());
    for (MapFeature& f : features_) {
        // A missing or empty geometry meets no block.
        if (f.geometry() == nullptr ||
            geos_bool(geos_context_, GEOSisEmpty_r(geos_context_, f.geometry()), "Error calling GEOSisEmpty_r.")) {
            extents_.emplace_back();
            continue;
        }
        extents_.emplace_back(geometry_extent(geos_context_, f.geometry()));
        GEOSSTRtree_insert_r(geos_context_, tree_.get(), f.geometry(), &f);
        geos_check_reported(geos_context_, "Error calling GEOSSTRtree_insert_r.");
    }

    const Grid<bounded_extent> frame = working_grid();
    // Text progress prints every block's line in walk order, which only one thread keeps.
    if (threads_ > 1 && !progress_) {
        walk_in_parallel(frame);
    } else {
        walk_blocks(frame);
    }

    for (std::size_t k = 0; k < features_.size(); ++k) {
        write_result(features_[k], k + 1, owners_.empty() ? registry_ : *owners_[k]);
    }

    if (refused) std::rethrow_exception(refused);
}

void RasterSequentialProcessor::walk_blocks(const Grid<bounded_extent>& frame) {
    // Without operations this is the all-zero grid: one block without cells, which still gets its
    // progress line.
    const auto tell = [this](std::size_t done, std::size_t total) {
        if (block_progress_) block_progress_(done, total);
    };
    if (frame.rows() == 0 || frame.cols() == 0) {
        tell(0, 1);
        process_block(frame, frame);
        tell(1, 1);
        return;
    }
    const BlockLayout layout(frame, max_cells_in_memory_);
    const std::size_t block_rows = layout.block_rows();
    tell(0, block_rows);

    const Ranges rows = rows_with_features(layout);

    if (!progress_) {
        for (const auto& band : rows) {
            for (std::size_t i = band.first; i < band.second; ++i) {
                for (const auto& run : columns_in_row(layout, frame, i)) {
                    for (std::size_t j = run.first; j < run.second; ++j) process_block(layout.block(i, j), frame);
                }
                tell(i + 1, block_rows);
            }
        }
        tell(block_rows, block_rows);
        return;
    }

    // With progress on, every block has its line, in order. The lines of blocks without features
    // are gathered and written in large pieces: standard output may be unbuffered, and a huge
    // grid has very many of them.
    std::ostringstream pending;
    pending.copyfmt(std::cout);
    const auto write_pending = [&] {
        std::cout << pending.str() << std::flush;
        pending.str(std::string());
    };
    auto band = rows.begin();
    for (std::size_t i = 0; i < layout.block_rows(); ++i) {
        while (band != rows.end() && band->second <= i) ++band;
        const Ranges runs = band != rows.end() && band->first <= i ? columns_in_row(layout, frame, i) : Ranges{};
        auto run = runs.begin();
        for (std::size_t j = 0; j < layout.block_cols(); ++j) {
            while (run != runs.end() && run->second <= j) ++run;
            if (run != runs.end() && run->first <= j) {
                write_pending();
                process_block(layout.block(i, j), frame);
            } else {
                pending << block_line << layout.block_box(i, j);
                if (pending.tellp() > 65536) write_pending();
            }
        }
        tell(i + 1, block_rows);
    }
    write_pending();
}

RasterSequentialProcessor::Ranges RasterSequentialProcessor::rows_with_features(const BlockLayout& layout) const {
    Ranges rows;
    for (const std::optional<Box>& e : extents_) {
        if (!e) continue;
        const auto r = layout.rows_meeting(e->ymin, e->ymax);
        const auto c = layout.cols_meeting(e->xmin, e->xmax);
        if (r.first < r.second && c.first < c.second) rows.push_back(r);
    }
    merge_ranges(rows);
    return rows;
}

RasterSequentialProcessor::Ranges RasterSequentialProcessor::columns_in_row(const BlockLayout& layout,
                                                                            const Grid<bounded_extent>& frame,
                                                                            std::size_t i) {
    const Box first = layout.block_box(i, 0);
    const GeomHolder query = box_geometry(geos_context_, Box{frame.xmin(), first.ymin, frame.xmax(), first.ymax});
    std::vector<MapFeature*> hits;
    GEOSSTRtree_query_r(geos_context_, tree_.get(), query.get(), collect_hit, &hits);
    geos_check_reported(geos_context_, "Error calling GEOSSTRtree_query_r.");
    Ranges columns;
    columns.reserve(hits.size());
    for (const MapFeature* f : hits) {
        const Box& e = *extents_[static_cast<std::size_t>(f - features_.data())];
        const auto c = layout.cols_meeting(e.xmin, e.xmax);
        if (c.first < c.second) columns.push_back(c);
    }
    merge_ranges(columns);
    return columns;
}


void RasterSequentialProcessor::process_block(const Grid<bounded_extent>& block, const Grid<bounded_extent>& frame) {
    const Box& extent = block.extent();
    if (block.rows() > 0 && block.cols() > 0) {
        const GeomHolder query = box_geometry(geos_context_, extent);
        std::vector<MapFeature*> hits;
        GEOSSTRtree_query_r(geos_context_, tree_.get(), query.get(), collect_hit, &hits);
        geos_check_reported(geos_context_, "Error calling GEOSSTRtree_query_r.");

        // Every raster is read at most once per block, for all features and operations.
        BlockRasters kept;
        Feeder feeder = own_feeder();
        for (MapFeature* f : hits) feed_block(feeder, *f, f->geometry(), block, frame, &kept);
    }

    if (progress_) std::cout << block_line << extent << std::flush;
}

}  // namespace zonix

namespace zonix {
namespace {

// Where a failure happened in the order of the walk on one thread: the block's place among the
// visited blocks, then the feature's among the block's hits. The earliest is the one a single
// thread would have stopped at.
struct WalkPlace {
    std::size_t block = 0;
    std::size_t hit = 0;
    bool operator<(const WalkPlace& o) const { return block < o.block || (block == o.block && hit < o.hit); }
};

}  // namespace

void RasterSequentialProcessor::walk_in_parallel(const Grid<bounded_extent>& frame) {
    const auto tell = [this](std::size_t done, std::size_t total) {
        if (block_progress_) block_progress_(done, total);
    };
    if (frame.rows() == 0 || frame.cols() == 0) {
        walk_blocks(frame);
        return;
    }
    prepare_sources();
    const BlockLayout layout(frame, max_cells_in_memory_);
    const std::size_t block_rows = layout.block_rows();
    tell(0, block_rows);

    // The blocks a walk on one thread feeds, in its order, with their hits in the tree's order.
    struct Visit {
        Grid<bounded_extent> block;
        std::vector<MapFeature*> hits;
    };
    std::vector<Visit> visits;
    {
        for (const auto& band : rows_with_features(layout)) {
            for (std::size_t i = band.first; i < band.second; ++i) {
                for (const auto& run : columns_in_row(layout, frame, i)) {
                    for (std::size_t j = run.first; j < run.second; ++j) {
                        Visit visit{layout.block(i, j), {}};
                        const GeomHolder query = box_geometry(geos_context_, visit.block.extent());
                        GEOSSTRtree_query_r(geos_context_, tree_.get(), query.get(), collect_hit, &visit.hits);
                        geos_check_reported(geos_context_, "Error calling GEOSSTRtree_query_r.");
                        if (!visit.hits.empty()) visits.push_back(std::move(visit));
                    }
                }
            }
        }
    }

    // A feature met in one block is computed with the others of that block, which share the
    // block's rasters; one met in several is computed by one thread, block after block in walk
    // order, reading each block's rasters for itself. Either way each feature's accumulators are
    // fed by one thread in the order of the walk on one thread, so its results are the same.
    const auto index_of = [this](const MapFeature* f) { return static_cast<std::size_t>(f - features_.data()); };
    std::vector<std::size_t> met(features_.size(), 0);
    for (const Visit& visit : visits) {
        for (const MapFeature* f : visit.hits) ++met[index_of(f)];
    }
    // (visit, hit) of every block of each feature met in several.
    std::vector<std::vector<WalkPlace>> spans(features_.size());
    std::size_t pairs = 0;
    for (std::size_t v = 0; v < visits.size(); ++v) {
        pairs += visits[v].hits.size();
        for (std::size_t h = 0; h < visits[v].hits.size(); ++h) {
            const std::size_t k = index_of(visits[v].hits[h]);
            if (met[k] > 1) spans[k].push_back(WalkPlace{v, h});
        }
    }

    // The rasters of one block, read once by the first of its tasks to run and released by the
    // last to finish.
    struct SharedBlock {
        std::mutex mutex;
        bool read = false;
        std::exception_ptr error;
        std::size_t tasks_left = 0;
        BlockRasters rasters;
    };
    std::vector<SharedBlock> shared(visits.size());
    struct Task {
        std::size_t feature = 0;  // a feature met in several blocks, when `local` is empty
        std::size_t visit = 0;
        std::vector<std::size_t> local;  // hits of `visit` met only there
    };
    // In the order of the walk: a block's tasks come when the walk reaches it, a feature met in
    // several blocks with the first of them. The reads then follow the walk, as the blocks of
    // files are decoded ahead in it and kept for a while; tasks out of that order read blocks
    // not decoded yet, or dropped already, again and again.
    std::vector<Task> tasks;
    for (std::size_t v = 0; v < visits.size(); ++v) {
        std::vector<std::size_t> local;
        for (std::size_t h = 0; h < visits[v].hits.size(); ++h) {
            const std::size_t k = index_of(visits[v].hits[h]);
            if (met[k] == 1) {
                local.push_back(h);
            } else if (spans[k].front().block == v) {
                tasks.push_back(Task{k, 0, {}});
            }
        }
        if (local.empty()) continue;
        const std::size_t chunk = (local.size() + threads_ - 1) / threads_;
        for (std::size_t first = 0; first < local.size(); first += chunk) {
            const std::size_t last = std::min(first + chunk, local.size());
            tasks.push_back(Task{0, v, std::vector<std::size_t>(local.begin() + first, local.begin() + last)});
            ++shared[v].tasks_left;
        }
    }

    const std::vector<std::unique_ptr<GeosContext>> contexts = worker_contexts(threads_);
    std::vector<StatsRegistry> registries;
    registries.reserve(threads_);
    for (std::size_t w = 0; w < threads_; ++w) registries.emplace_back(registry_.options());
    std::vector<Feeder> feeders;
    for (std::size_t w = 0; w < threads_; ++w) feeders.emplace_back(*contexts[w], &registries[w]);
    // The registry holding each feature's accumulators once its thread has fed it.
    std::vector<StatsRegistry*> owner(features_.size(), &registry_);
    std::mutex failure_mutex;
    std::exception_ptr failure;
    WalkPlace failure_place;
    std::atomic<std::size_t> pairs_done{0};

    const auto fail = [&](const WalkPlace& place) {
        const std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure || place < failure_place) {
            failure = std::current_exception();
            failure_place = place;
        }
    };
    const auto run = [&](std::size_t index, std::size_t worker) {
        Task& task = tasks[index];
        Feeder& feeder = feeders[worker];
        if (task.local.empty()) {
            MapFeature& f = features_[task.feature];
            owner[task.feature] = feeder.registry;
            WalkPlace place;
            try {
                for (const WalkPlace& at : spans[task.feature]) {
                    place = at;
                    // Only the cells of the block the feature can reach are read: a block of the
                    // walk is as wide as the rasters. They are the same cells in the same order.
                    const Grid<bounded_extent>& block = visits[at.block].block;
                    const Grid<bounded_extent> part = coverage_crop(block, feeder.context, f.geometry(),
                                                                    *extents_[task.feature]);
                    const bool cells = part.rows() > 0 && part.cols() > 0;
                    feed_block(feeder, f, f.geometry(), cells ? part : block, frame, nullptr);
                    pairs_done.fetch_add(1, std::memory_order_relaxed);
                }
            } catch (...) {
                fail(place);
            }
            return;
        }
        const Visit& visit = visits[task.visit];
        SharedBlock& block = shared[task.visit];
        WalkPlace place{task.visit, task.local.front()};
        try {
            {
                const std::lock_guard<std::mutex> lock(block.mutex);
                if (block.error) std::rethrow_exception(block.error);
                if (!block.read) {
                    // Every raster the walk on one thread reads for this block, in its order.
                    const Box& extent = visit.block.extent();
                    try {
                        for (const auto& op : operations_) {
                            if (!op->intersects(extent)) continue;
                            for (RasterSource* source : {op->values, op->weights}) {
                                if (source == nullptr || block.rasters.count(source) > 0) continue;
                                block.rasters.emplace(source,
                                                      source->read_box(extent.intersection(source->grid().extent())));
                            }
                        }
                    } catch (...) {
                        block.error = std::current_exception();
                        throw;
                    }
                    block.read = true;
                }
            }
            for (const std::size_t h : task.local) {
                place.hit = h;
                MapFeature& f = *visit.hits[h];
                owner[index_of(&f)] = feeder.registry;
                // Only looked up: every raster is in it already.
                feed_block(feeder, f, f.geometry(), visit.block, frame, &block.rasters);
                pairs_done.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            fail(place);
        }
        const std::lock_guard<std::mutex> lock(block.mutex);
        if (--block.tasks_left == 0) block.rasters.clear();
    };

    std::size_t told = 0;
    const auto tick = [&] {
        const std::size_t rows = pairs == 0 ? block_rows : block_rows * pairs_done.load() / pairs;
        if (rows > told && rows < block_rows) {
            told = rows;
            tell(rows, block_rows);
        }
    };
    {
        WorkerPool pool(threads_);
        pool.start(tasks.size(), run);
        pool.wait(tick);
    }
    if (failure) std::rethrow_exception(failure);
    tell(block_rows, block_rows);
    owners_ = std::move(owner);
    worker_registries_ = std::move(registries);
}

}  // namespace zonix
