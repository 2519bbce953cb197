#include "zonix/raster/raster_source.h"

namespace zonix {

RasterSource::~RasterSource() = default;

const RasterVariant& RasterSource::read_empty() {
    if (!empty_sample_) {
        empty_sample_ = std::make_unique<RasterVariant>(read_box(Box{0, 0, 0, 0}));
    }
    return *empty_sample_;
}

}  // namespace zonix
