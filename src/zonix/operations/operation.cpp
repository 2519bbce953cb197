#include "zonix/operations/operation.h"

#include <limits>
#include <stdexcept>
#include <variant>

#include "zonix/operations/errors.h"

namespace zonix {
namespace {

// The nodata value of the values source in its own type, or NaN when it has none. Integer
// rasters keep their integer type so that an empty minimum is written exactly.
MissingValue missing_of(const RasterVariant& sample) {
    return std::visit(
        [](const auto& raster) -> MissingValue {
            if (!raster) {
                throw std::bad_variant_access();
            }
            using T = decltype(raster->nodata());
            if (!raster->has_nodata()) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            if constexpr (std::is_floating_point_v<T>) {
                return static_cast<double>(raster->nodata());
            } else {
                return MissingValue(std::in_place_type<T>, raster->nodata());
            }
        },
        sample);
}

RasterSource* require_values(RasterSource* values) {
    if (values == nullptr) {
        throw std::invalid_argument("Operation requires a values raster source.");
    }
    return values;
}

}  // namespace

Operation::Operation(std::string stat_name, std::string field_name, RasterSource* values_source,
                     RasterSource* weights_source)
    : stat(std::move(stat_name)),
      name(std::move(field_name)),
      values(require_values(values_source)),
      weights(weights_source),
      missing(missing_of(values->read_empty())) {
    if (weights == nullptr) {
        const StatInfo* info = find_stat_info(stat);
        if (info != nullptr && info->needs_weights) throw MissingWeightsError::for_operation(stat);
    }
}

Operation::~Operation() = default;

Grid<bounded_extent> Operation::grid() const {
    if (weights == nullptr) {
        return values->grid();
    }
    return values->grid().union_grid(weights->grid(), grid_tolerance);
}

bool Operation::intersects(const Box& box) const { return box.intersects(values->grid().extent()); }

void Operation::set_empty_result(Feature& out) const { set_result(empty_stats(), out); }

const StatsVariant& Operation::empty_stats() const {
    return with_value_type(values->value_type(), [](auto tag) -> const StatsVariant& {
        using T = typename decltype(tag)::type;
        // Never fed, so never changed: shared by all operations of a value type.
        static const StatsVariant empty(std::in_place_type<StatsAccumulator<T>>, StatsOptions{});
        return empty;
    });
}

}  // namespace zonix
