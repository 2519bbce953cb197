#pragma once

#include "zonix/processing/processor.h"

namespace zonix {

// Takes the features one at a time: reads only the raster cells under the current feature,
// writes its result at once and forgets it. Memory is bounded by one block of the feature's
// cells. process() consumes the source; a second call finds it exhausted and does nothing.
class FeatureSequentialProcessor : public Processor {
public:
    using Processor::Processor;

    void process() override;
};

}  // namespace zonix
