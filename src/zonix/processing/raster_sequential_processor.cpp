#include "zonix/processing/raster_sequential_processor.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "zonix/processing/feature_source.h"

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

    // A feature without geometry, or one that cannot be covered, stops the reading there; the
    // features before it are processed and written as the feature-sequential processor would,
    // then the run fails with its error.
    std::exception_ptr refused;
    while (source_.next()) {
        const Feature& f = source_.feature();
        const std::size_t position = features_.size() + 1;
        try {
            if (f.geometry() == nullptr) throw_missing_geometry(position);
            if (!operations_.empty()) check_coverable(f.geometry(), position);
        } catch (const std::invalid_argument&) {
            refused = std::current_exception();
            break;
        }
        features_.emplace_back(f);
    }

    extents_.reserve(features_.size());
    for (MapFeature& f : features_) {
        // An empty geometry meets no block.
        if (geos_bool(geos_context_, GEOSisEmpty_r(geos_context_, f.geometry()), "Error calling GEOSisEmpty_r.")) {
            extents_.emplace_back();
            continue;
        }
        extents_.emplace_back(geometry_extent(geos_context_, f.geometry()));
        GEOSSTRtree_insert_r(geos_context_, tree_.get(), f.geometry(), &f);
        geos_check_reported(geos_context_, "Error calling GEOSSTRtree_insert_r.");
    }

    walk_blocks(working_grid());

    for (std::size_t k = 0; k < features_.size(); ++k) write_result(features_[k], k + 1);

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

    // The block rows that some feature meets. A block that no feature's extent meets has no
    // hits in the tree, so passing over it changes nothing but the time taken.
    Ranges rows;
    for (const std::optional<Box>& e : extents_) {
        if (!e) continue;
        const auto r = layout.rows_meeting(e->ymin, e->ymax);
        const auto c = layout.cols_meeting(e->xmin, e->xmax);
        if (r.first < r.second && c.first < c.second) rows.push_back(r);
    }
    merge_ranges(rows);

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
        for (MapFeature* f : hits) feed_block(*f, f->geometry(), block, frame, &kept);
    }

    if (progress_) std::cout << block_line << extent << std::flush;
}

}  // namespace zonix
