#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <geos_c.h>

#include "zonix/feature/feature.h"
#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/processing/processor.h"

namespace zonix {

// Reads all features first, indexes them in a GEOS STR-tree and walks the working grid block
// by block, reading every raster once per block for all features found there. Output features
// are written after the last block, in input order. Holds every feature until destroyed.
class RasterSequentialProcessor : public Processor {
public:
    RasterSequentialProcessor(FeatureSource& source, OutputWriter& writer);
    ~RasterSequentialProcessor() override;

    // Runs once: a second call throws std::runtime_error, since the features and the index are
    // kept from the first. With several threads and no text progress (show_progress), the blocks
    // are computed in parallel (walk_in_parallel); text progress keeps the walk on one thread, so
    // that every block's line follows its dots.
    void process() override;

private:
    // Releases the tree on the context that created it.
    struct TreeDeleter {
        GEOSContextHandle_t context;
        void operator()(GEOSSTRtree* tree) const { GEOSSTRtree_destroy_r(context, tree); }
    };

    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

    // Walks the blocks of the working grid `frame` in order, lazily. Only blocks that some
    // feature's extent meets are looked at; with progress on, every other block still gets its
    // line, and nothing else.
    void walk_blocks(const Grid<bounded_extent>& frame);

    // The walk of walk_blocks on a pool of threads, with the same results: a feature met in one
    // block is computed with the others of that block, sharing the block's rasters, read once;
    // a feature met in several is computed by one thread, block after block in walk order, each
    // block's rasters read for it alone. A failure is the one the walk on one thread would have
    // stopped at, thrown once every thread has stopped. block progress is told as the share of
    // (feature, block) visits done, in block rows.
    void walk_in_parallel(const Grid<bounded_extent>& frame);

    // The block rows that some feature's extent meets, merged. A block that no feature's extent
    // meets has no hits in the tree, so passing over it changes nothing but the time taken.
    Ranges rows_with_features(const BlockLayout& layout) const;

    // The block columns of row i that the extents of the features in that row meet, merged.
    Ranges columns_in_row(const BlockLayout& layout, const Grid<bounded_extent>& frame, std::size_t i);

    // `frame` is the working grid: a line on a side shared by two blocks counts in one of them.
    void process_block(const Grid<bounded_extent>& block, const Grid<bounded_extent>& frame);

    // The tree's items are the addresses of these elements; the vector does not change once
    // the tree is filled.
    std::vector<MapFeature> features_;
    // The extent of each element of features_ with a non-empty geometry, which alone is in the
    // tree; an empty geometry has none.
    std::vector<std::optional<Box>> extents_;
    // Declared after features_ so that it is released first.
    std::unique_ptr<GEOSSTRtree, TreeDeleter> tree_;
    bool started_ = false;
    // After a walk in parallel: the registries of its threads, and which one holds each
    // feature's accumulators (registry_ for a feature no block met).
    std::vector<StatsRegistry> worker_registries_;
    std::vector<StatsRegistry*> owners_;
};

}  // namespace zonix
