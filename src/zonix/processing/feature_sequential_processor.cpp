#include "zonix/processing/feature_sequential_processor.h"

#include <optional>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/feature/feature.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/processing/feature_source.h"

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
    std::size_t position = 0;

    while (source_.next()) {
        ++position;
        const Feature& f = source_.feature();
        const GEOSGeometry* g = f.geometry();
        if (g == nullptr) throw_missing_geometry(position);
        FlushOnExit flush(registry_, f);

        if (progress_) print_feature_label(f, position);

        // Without operations nothing is covered, so any geometry will do. An empty one covers no
        // cell and has no extent to crop to.
        if (!operations_.empty()) {
            check_coverable(g, position);
            if (!grid) grid = working_grid();
            // A failed test is an error, never a feature passed over without its cells.
            if (!geos_bool(geos_context_, GEOSisEmpty_r(geos_context_, g), "Error calling GEOSisEmpty_r.")) {
                const Box box = geometry_extent(geos_context_, g);
                // Lines may reach one row or column past their extent: a piece on a cell edge
                // belongs to the cell below or right of it. A box that only touches the grid
                // crops to no cells: nothing to read.
                const Grid<bounded_extent> cropped = box.intersects(grid->extent())
                                                         ? coverage_crop(*grid, geos_context_, g, box)
                                                         : Grid<bounded_extent>::make_empty();
                if (cropped.rows() > 0 && cropped.cols() > 0) {
                    // Blocks made one at a time: a large feature may cover very many.
                    const BlockLayout layout(cropped, max_cells_in_memory_);
                    for (std::size_t i = 0; i < layout.block_rows(); ++i) {
                        for (std::size_t j = 0; j < layout.block_cols(); ++j) {
                            feed_block(f, g, layout.block(i, j), *grid, nullptr);
                        }
                    }
                }
            }
        }

        write_result(f, position);
    }
}

}  // namespace zonix
