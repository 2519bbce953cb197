#pragma once

#include <cstdint>
#include <functional>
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

    // The index in ValueTypes of the value type of every raster read_box gives. The default is
    // the type of the empty sample (read_empty); a source that knows its type answers without
    // reading. Throws std::bad_variant_access for a sample that holds no raster.
    virtual std::size_t value_type();

    virtual ~RasterSource();

    // Identifies the raster in stat descriptors and output field names. Accumulators and block
    // reads go by the source object itself, so equal names never merge two sources.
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

// The grid of a raster called `name` (named in messages; empty for an unnamed raster). Throws
// std::invalid_argument naming the raster and the bad value unless the extent is finite with
// xmin < xmax and ymin < ymax, each cell size is positive and fits at least once in its side of
// the extent (up to grid_tolerance, for extents computed from a cell size), and the cells can be
// counted.
Grid<bounded_extent> raster_grid(const Box& extent, double dx, double dy, const std::string& name);

// How messages name the raster called `name`: "Raster 'dem'", or "An unnamed raster".
std::string raster_label(const std::string& name);

// The number as the shortest text that reads back to it ("0.1", "10", "nan", "-inf").
std::string number_text(double v);

// The values and weights sources of an operation, compared by address; weights is null when
// unweighted.
struct RasterPair {
    const RasterSource* values;
    const RasterSource* weights;

    bool operator==(const RasterPair& o) const { return values == o.values && weights == o.weights; }
    bool operator!=(const RasterPair& o) const { return !(*this == o); }
    bool operator<(const RasterPair& o) const {
        return std::less<const RasterSource*>()(values, o.values) ||
               (values == o.values && std::less<const RasterSource*>()(weights, o.weights));
    }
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
