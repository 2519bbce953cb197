#include "zonix/processing/raster_sequential_processor.h"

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

    // A feature without geometry cannot be indexed. Reading stops there; the features before it
    // are processed and written as the feature-sequential processor would, then the run fails.
    std::size_t missing_geometry = 0;
    while (source_.next()) {
        const Feature& f = source_.feature();
        if (f.geometry() == nullptr) {
            missing_geometry = features_.size() + 1;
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

    if (missing_geometry != 0) throw_missing_geometry(missing_geometry);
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
