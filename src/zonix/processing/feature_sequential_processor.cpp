#include "zonix/processing/feature_sequential_processor.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/feature/feature.h"
#include "zonix/processing/feature_source.h"
#include "zonix/geos/coordinates.h"
#include "zonix/operations/operation.h"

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

}  // namespace

void FeatureSequentialProcessor::process() {
    // The operations' grids never change, so their union is computed once, on the first feature.
    std::optional<Grid<bounded_extent>> grid;
    // Raster pairs already fed in the current block, keyed by (weights, values).
    std::vector<std::pair<const RasterSource*, const RasterSource*>> fed;
    std::size_t position = 0;

    while (source_.next()) {
        ++position;
        const Feature& f = source_.feature();
        const GEOSGeometry* g = f.geometry();
        if (g == nullptr) throw_missing_geometry(position);
        FlushOnExit flush(registry_, f);

        if (progress_) print_feature_label(f, position);

        const Box box = geometry_extent(geos_context_, g);
        if (!grid) grid = working_grid();

        if (!operations_.empty() && box.intersects(grid->extent())) {
            const Grid<bounded_extent> cropped = grid->crop(box);
            // A box that only touches the grid crops to no cells: nothing to read.
            if (cropped.rows() > 0 && cropped.cols() > 0) {
                for (const Grid<bounded_extent>& block : cropped.split_into_blocks(max_cells_in_memory_)) {
                    fed.clear();
                    std::optional<Raster<float>> coverage;
                    for (const auto& op : operations_) {
                        const std::pair<const RasterSource*, const RasterSource*> pair{op->weights, op->values};
                        // Operations on one raster pair share an accumulator: feed it once.
                        if (std::find(fed.begin(), fed.end(), pair) != fed.end()) continue;
                        fed.push_back(pair);
                        if (!op->intersects(block.extent())) continue;

                        if (!coverage) coverage.emplace(coverage_raster(block, geos_context_, g));
                        const RasterVariant values =
                            op->values->read_box(block.extent().intersection(op->values->grid().extent()));
                        if (op->weighted()) {
                            const RasterVariant weights =
                                op->weights->read_box(block.extent().intersection(op->weights->grid().extent()));
                            registry_.update_stats(f, *op, *coverage, values, weights);
                        } else {
                            registry_.update_stats(f, *op, *coverage, values);
                        }
                        if (progress_) std::cout << '.' << std::flush;
                    }
                }
            }
        }

        write_result(f);
    }
}

}  // namespace zonix
