#include "zonix/processing/raster_sequential_processor.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/processing/feature_source.h"
#include "zonix/geos/holders.h"
#include "zonix/geos/coordinates.h"
#include "zonix/operations/operation.h"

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
    for (const Grid<bounded_extent>& block : grid.split_into_blocks(max_cells_in_memory_)) process_block(block);

    for (const MapFeature& f : features_) write_result(f);

    if (missing_geometry != 0) throw_missing_geometry(missing_geometry);
}

void RasterSequentialProcessor::process_block(const Grid<bounded_extent>& block) {
    const Box& extent = block.extent();
    if (block.rows() > 0 && block.cols() > 0) {
        const GeomHolder query = box_geometry(geos_context_, extent);
        std::vector<MapFeature*> hits;
        GEOSSTRtree_query_r(geos_context_, tree_.get(), query.get(), collect_hit, &hits);

        // Every raster is read at most once per block, for all features and operations. A map,
        // so that references to entries stay valid while more are added.
        std::map<RasterSource*, RasterVariant> cache;
        auto read = [&](RasterSource* source) -> const RasterVariant& {
            auto it = cache.find(source);
            if (it == cache.end()) {
                it = cache.emplace(source, source->read_box(extent.intersection(source->grid().extent()))).first;
            }
            return it->second;
        };

        std::vector<std::pair<const RasterSource*, const RasterSource*>> fed;
        for (MapFeature* f : hits) {
            fed.clear();
            std::optional<Raster<float>> coverage;
            for (const auto& op : operations_) {
                const std::pair<const RasterSource*, const RasterSource*> pair{op->weights, op->values};
                if (std::find(fed.begin(), fed.end(), pair) != fed.end()) continue;
                fed.push_back(pair);
                // Overlap, not containment: a block reaching past a smaller raster still holds
                // that raster's cells under it.
                if (!op->intersects(extent)) continue;

                if (!coverage) coverage.emplace(coverage_raster(block, geos_context_, f->geometry()));
                const RasterVariant& values = read(op->values);
                if (op->weighted()) {
                    registry_.update_stats(*f, *op, *coverage, values, read(op->weights));
                } else {
                    registry_.update_stats(*f, *op, *coverage, values);
                }
                if (progress_) std::cout << '.' << std::flush;
            }
        }
    }

    if (progress_) std::cout << std::endl << "Processing " << extent << std::flush;
}

}  // namespace zonix
