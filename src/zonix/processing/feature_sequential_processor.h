#pragma once

#include <optional>

#include "zonix/processing/processor.h"

namespace zonix {

// Takes the features one at a time: reads only the raster cells under the current feature,
// writes its result at once and forgets it. Memory is bounded by one block of the feature's
// cells (per thread, with several threads, plus the accumulators of the features read ahead).
// process() consumes the source; a second call finds it exhausted and does nothing.
//
// With several threads the calling thread reads the features in batches, the pool computes a
// batch while the next one is read, and the results of a batch are written, in input order,
// while the pool computes the next. A failure is thrown after the features before it have been
// written, as on one thread; the source may have been read a batch further.
class FeatureSequentialProcessor : public Processor {
public:
    using Processor::Processor;

    void process() override;

private:
    void process_in_parallel();

    // Feeds the accumulators of f (checked coverable) from every block of the cells under it,
    // in order, on the feeder's context. `grid` is the working grid, unset without operations.
    void compute(Feeder& feeder, const Feature& f, const std::optional<Grid<bounded_extent>>& grid) const;
};

}  // namespace zonix
