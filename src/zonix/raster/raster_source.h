#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"
#include "zonix/raster/value_types.h"

namespace zonix {

// An owned raster of value type T.
template <typename T>
using RasterPtr = std::unique_ptr<AbstractRaster<T>>;

// One owned raster of one of the value types, in the order of ValueTypes (shared with
// StatsVariant).
using RasterVariant = variant_over_t<RasterPtr>;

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
