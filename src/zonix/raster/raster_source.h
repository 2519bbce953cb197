#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// One owned raster of one of the six value types, in the fixed alternative order (float,
// double, int8, int16, int32, int64) shared with StatsVariant.
using RasterVariant = std::variant<std::unique_ptr<AbstractRaster<float>>, std::unique_ptr<AbstractRaster<double>>,
                                   std::unique_ptr<AbstractRaster<std::int8_t>>,
                                   std::unique_ptr<AbstractRaster<std::int16_t>>,
                                   std::unique_ptr<AbstractRaster<std::int32_t>>,
                                   std::unique_ptr<AbstractRaster<std::int64_t>>>;

// Supplies the cells of one raster under any box. Not owned by the operations and processors
// that use it: its creator keeps it alive as long as they exist.
class RasterSource {
public:
    RasterSource() = default;
    RasterSource(const RasterSource&) = delete;
    RasterSource& operator=(const RasterSource&) = delete;

    // The grid of the whole raster; the same on every call.
    virtual const Grid<bounded_extent>& grid() const = 0;

    // A new raster on grid().crop(box), with the source's own values, nodata value and mask,
    // always of the source's one value type. A box that misses the extent or only touches it
    // gives a raster of that type without cells.
    virtual RasterVariant read_box(const Box& box) = 0;

    virtual ~RasterSource();

    // Identifies the raster in operation keys and output field names; sources with equal names
    // are treated as the same raster.
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    // The raster under the all-zero box, read on the first call and kept: it tells the value
    // type (the alternative index) and the nodata value without reading cells. A failed read
    // keeps nothing, so the next call reads again.
    const RasterVariant& read_empty();

private:
    std::string name_;
    std::unique_ptr<RasterVariant> empty_sample_;
};

// The raster held by a variant of type T. Throws std::bad_variant_access when the variant holds
// another type or a null raster.
template <typename T>
const AbstractRaster<T>& raster_of(const RasterVariant& v) {
    const auto& held = std::get<std::unique_ptr<AbstractRaster<T>>>(v);
    if (!held) {
        throw std::bad_variant_access();
    }
    return *held;
}

}  // namespace zonix
