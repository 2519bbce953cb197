/*
 * Builds checked raster grids whose errors name the raster, and answers what a source holds from
 * one cached sample. raster_grid tests the extent, then the cell sizes, and sends what it rejects
 * through refuse, which puts the label in front. value_type rests on read_empty, which calls the
 * virtual read_box and stores the result in the source.
 */
#include "zonix/raster/raster_source.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zonix {
namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& problem) {
    throw std::invalid_argument(raster_label(name) + ": " + problem);
}

std::string extent_text(const Box& e) {
    return "(" + number_text(e.xmin) + ", " + number_text(e.ymin) + ", " + number_text(e.xmax) + ", " +
           number_text(e.ymax) + ")";
}

// A cell size that is positive and fits at least once in `span`; the problem otherwise.
std::string cell_size_problem(double size, double span, const char* side, const char* extent_side) {
    // The negated tests here and below also refuse NaN, for which every ordered comparison is
    // false.
    if (!(size > 0)) return std::string("grid cell ") + side + " must be positive, got " + number_text(size) + ".";
    if (!(span / size >= 1 - grid_tolerance)) {
        return std::string("grid cell ") + side + " " + number_text(size) + " is larger than the extent's " +
               extent_side + " " + number_text(span) + ".";
    }
    return {};
}

}  // namespace

RasterSource::~RasterSource() = default;

const RasterVariant& RasterSource::read_empty() {
    if (!empty_sample_) {
        empty_sample_ = std::make_unique<RasterVariant>(read_box(Box{0, 0, 0, 0}));
    }
    return *empty_sample_;
}

std::size_t RasterSource::value_type() {
    const RasterVariant& sample = read_empty();
    if (sample.valueless_by_exception()) throw std::bad_variant_access();
    std::visit(
        [](const auto& raster) {
            // A null pointer still leaves the variant with an index, so without this test it would
            // pass for a real value type.
            if (!raster) throw std::bad_variant_access();
        },
        sample);
    return sample.index();
}

std::string raster_label(const std::string& name) {
    return name.empty() ? std::string("An unnamed raster") : "Raster '" + name + "'";
}

std::string number_text(double v) {
    char buffer[32];
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer suffices; to_chars writes no terminator, hence the pointer pair.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

Grid<bounded_extent> raster_grid(const Box& extent, double dx, double dy, const std::string& name) {
    // Must precede the order test, which an extent from -inf to inf would pass.
    if (!(std::isfinite(extent.xmin) && std::isfinite(extent.ymin) && std::isfinite(extent.xmax) &&
          std::isfinite(extent.ymax))) {
        refuse(name, "extent " + extent_text(extent) + " is not finite.");
    }
    if (!(extent.xmin < extent.xmax && extent.ymin < extent.ymax)) {
        refuse(name, "extent " + extent_text(extent) +
                         " is empty or inverted: (xmin, ymin, xmax, ymax) needs xmin < xmax and ymin < ymax.");
    }
    std::string problem = cell_size_problem(dx, extent.xmax - extent.xmin, "width", "width");
    if (problem.empty()) problem = cell_size_problem(dy, extent.ymax - extent.ymin, "height", "height");
    if (!problem.empty()) refuse(name, problem);
    try {
        return Grid<bounded_extent>(extent, dx, dy);
    } catch (const std::invalid_argument& e) {
        // Puts the raster's label before Grid's own message; other exception types pass through
        // unchanged.
        refuse(name, e.what());
    }
}

}  // namespace zonix
