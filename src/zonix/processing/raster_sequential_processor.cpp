#include "zonix/processing/raster_sequential_processor.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "zonix/processing/feature_source.h"

namespace zonix {
namespace {

void collect_hit(void* item, void* hits) {
    static_cast<std::vector<MapFeature*>*>(hits)->push_back(static_cast<MapFeature*>(item));
}

}  // namespace

RasterSequentialProcessor::RasterSequentialProcessor(FeatureSource& source, OutputWriter& writer)
    : Processor(source, writer), tree_(GEOSSTRtree_create_r(geos_context_, 10), TreeDeleter{geos_context_}) {}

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

    for (MapFeature& f : features_) GEOSSTRtree_insert_r(geos_context_, tree_.get(), f.geometry(), &f);

    // Without operations this is the all-zero grid: one block without cells, which still gets its
    // progress line.
    const Grid<bounded_extent> grid = working_grid();
    for (const Grid<bounded_extent>& block : grid.split_into_blocks(max_cells_in_memory_)) {
        process_block(block, grid);
    }

    for (const MapFeature& f : features_) write_result(f);

    if (refused) std::rethrow_exception(refused);
}

void RasterSequentialProcessor::process_block(const Grid<bounded_extent>& block, const Grid<bounded_extent>& frame) {
    const Box& extent = block.extent();
    if (block.rows() > 0 && block.cols() > 0) {
        const GeomHolder query = box_geometry(geos_context_, extent);
        std::vector<MapFeature*> hits;
        GEOSSTRtree_query_r(geos_context_, tree_.get(), query.get(), collect_hit, &hits);

        // Every raster is read at most once per block, for all features and operations.
        BlockRasters kept;
        for (MapFeature* f : hits) feed_block(*f, f->geometry(), block, frame, &kept);
    }

    if (progress_) std::cout << std::endl << "Processing " << extent << std::flush;
}

}  // namespace zonix
