#include "zonix/coverage/coverage_calculator.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zonix/coverage/cell.h"
#include "zonix/coverage/cell_classification.h"
#include "zonix/geos/coordinates.h"
#include "zonix/coverage/ring_walk.h"

namespace zonix {
namespace {

constexpr const char* non_finite_message = "Geometry coordinates must be finite.";

// A NaN vertex would reach the cell indexing as a NaN converted to an integer, and a NaN ring
// inside one cell would give a NaN fraction; both must stop before any coordinate is used.
void check_finite(const std::vector<Coordinate>& coords) {
    // x - x is NaN exactly when x is NaN or infinite, so one test after the loop covers all.
    double probe = 0;
    for (const Coordinate& c : coords) probe += (c.x - c.x) + (c.y - c.y);
    if (probe != 0) throw std::invalid_argument(non_finite_message);
}

bool is_finite(const Box& b) {
    return std::isfinite(b.xmin) && std::isfinite(b.ymin) && std::isfinite(b.xmax) && std::isfinite(b.ymax);
}

// The input grid shrunk to the part of g inside it, padded with the outer ring of cells.
Grid<infinite_extent> region_grid(const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                                  const GEOSGeometry* g) {
    if (GEOSisEmpty_r(context, g) != 0) throw std::invalid_argument("Can't get statistics for empty geometry");

    const std::vector<Box> extents = component_extents(context, g);
    for (const Box& b : extents) {
        if (!is_finite(b)) throw std::invalid_argument(non_finite_message);
    }

    const Box& extent = grid.extent();
    Box region;
    for (const Box& b : extents) {
        if (region == extent) break;
        if (!b.intersects(extent)) continue;
        const Box i = b.intersection(extent);
        if (region.is_empty()) {
            region = i;
        } else if (!region.contains(i)) {
            region.include(i);
        }
    }
    if (region.is_empty()) return Grid<infinite_extent>::make_empty();
    return Grid<infinite_extent>(grid.shrink(region));
}

}  // namespace

CoverageCalculator::CoverageCalculator(const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                                       const GEOSGeometry* g)
    : grid_(region_grid(grid, context, g)), result_(grid_.rows() - 2, grid_.cols() - 2), context_(context) {
    if (GEOSGeom_getDimensions_r(context, g) == 0) throw std::invalid_argument("Unsupported geometry type.");
    if (grid_.rows() > 2 || grid_.cols() > 2) add_geometry(g);
}

void CoverageCalculator::add_geometry(const GEOSGeometry* g) {
    const int type = GEOSGeomTypeId_r(context_, g);
    switch (type) {
        case GEOS_POLYGON: {
            if (first_geometry_) {
                first_geometry_ = false;
                areal_ = true;
            } else if (!areal_) {
                throw std::runtime_error("Mixed-type geometries not supported.");
            }
            // An empty part covers nothing and has no extent to read.
            if (GEOSisEmpty_r(context_, g) == 1) return;
            const GEOSGeometry* shell = GEOSGetExteriorRing_r(context_, g);
            if (shell == nullptr) throw std::runtime_error("Error reading polygon ring.");
            add_ring(shell, true);
            const int holes = GEOSGetNumInteriorRings_r(context_, g);
            if (holes < 0) throw std::runtime_error("Error reading polygon ring.");
            for (int i = 0; i < holes; ++i) {
                const GEOSGeometry* hole = GEOSGetInteriorRingN_r(context_, g, i);
                if (hole == nullptr) throw std::runtime_error("Error reading polygon ring.");
                add_ring(hole, false);
            }
            return;
        }
        case GEOS_LINESTRING:
        case GEOS_LINEARRING:
            if (first_geometry_) {
                first_geometry_ = false;
                areal_ = false;
            } else if (areal_) {
                throw std::runtime_error("Mixed-type geometries not supported.");
            }
            if (GEOSisEmpty_r(context_, g) == 1) return;
            add_ring(g, true);
            return;
        case GEOS_MULTILINESTRING:
        case GEOS_MULTIPOLYGON:
        case GEOS_GEOMETRYCOLLECTION: {
            const int n = GEOSGetNumGeometries_r(context_, g);
            if (n < 0) throw std::runtime_error("Error reading geometry components.");
            for (int i = 0; i < n; ++i) {
                const GEOSGeometry* part = GEOSGetGeometryN_r(context_, g, i);
                if (part == nullptr) throw std::runtime_error("Error reading geometry components.");
                add_geometry(part);
            }
            return;
        }
        default:
            throw std::invalid_argument("Unsupported geometry type.");
    }
}

void CoverageCalculator::add_ring(const GEOSGeometry* ring, bool exterior) {
    const Box rbox = geometry_extent(context_, ring);
    if (!rbox.intersects(grid_.extent())) return;

    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(context_, ring);
    if (seq == nullptr) throw std::runtime_error("Error reading coordinates.");
    std::vector<Coordinate> coords = read_coordinates(context_, seq);
    check_finite(coords);

    if (areal_) {
        if (coords.size() < 4) return;
        // Exact comparison: only a true axis-parallel rectangle has its box's area.
        if (coords.size() == 5 && ring_area(coords) == (rbox.ymax - rbox.ymin) * (rbox.xmax - rbox.xmin)) {
            add_rectangle(rbox, exterior);
            return;
        }
    }

    // A line part with no height (or width) would crop to a grid without cells and lose its
    // length; crop it to the row (or column) that holds it instead.
    Box crop_box = rbox;
    if (!areal_) {
        if (rbox.ymin == rbox.ymax) {
            const Box row = grid_.cell_box(grid_.row_of(rbox.ymin), 1);
            crop_box.ymin = row.ymin;
            crop_box.ymax = row.ymax;
        }
        if (rbox.xmin == rbox.xmax) {
            const Box col = grid_.cell_box(1, grid_.col_of(rbox.xmin));
            crop_box.xmin = col.xmin;
            crop_box.xmax = col.xmax;
        }
    }

    const Grid<infinite_extent> cropped = grid_.crop(crop_box);
    // A ring that only touches the grid's edge has no cells to add to.
    if (cropped.rows() <= 2 || cropped.cols() <= 2) return;
    const std::size_t row0 = grid_.row_offset(cropped);
    const std::size_t col0 = grid_.col_offset(cropped);

    if (cropped.rows() == 3 && cropped.cols() == 3 && cropped.cell_box(1, 1).contains(rbox)) {
        if (row0 >= result_.rows() || col0 >= result_.cols()) throw std::runtime_error("Ring lies outside the result.");
        if (areal_) {
            const Box cell = cropped.cell_box(1, 1);
            const double v = ring_area(coords) / ((cell.ymax - cell.ymin) * (cell.xmax - cell.xmin));
            result_(row0, col0) += static_cast<float>(exterior ? v : v * -1);
        } else {
            result_(row0, col0) += static_cast<float>(path_length(coords));
        }
        return;
    }

    if (areal_) {
        const bool cleaned = remove_spikes(coords);
        if (coords.size() < 4) return;  // nothing but spikes: no area
        // Every ring, exterior or hole, is walked counter-clockwise so that its inside is on the
        // left; a cleaned ring is tested as it will be walked.
        const bool ccw = cleaned ? is_ccw(context_, make_coord_seq(context_, coords).get()) : is_ccw(context_, seq);
        if (!ccw) std::reverse(coords.begin(), coords.end());
    }

    Matrix<std::unique_ptr<Cell>> cells(cropped.rows(), cropped.cols());
    walk_ring(cells, coords, cropped, areal_);

    if (areal_) {
        const Matrix<float> table = classify_cells(cells, Grid<bounded_extent>(cropped), context_, ring);
        add_fractions(row0, col0, table, exterior ? 1.0f : -1.0f);
        return;
    }
    Matrix<float> lengths(cropped.rows() - 2, cropped.cols() - 2);
    for (std::size_t i = 1; i + 1 < cropped.rows(); ++i) {
        for (std::size_t j = 1; j + 1 < cropped.cols(); ++j) {
            if (const Cell* cell = cells(i, j).get()) lengths(i - 1, j - 1) = static_cast<float>(cell->traversal_length());
        }
    }
    add_fractions(row0, col0, lengths, 1.0f);
}

void CoverageCalculator::add_rectangle(const Box& rbox, bool exterior) {
    if (!rbox.intersects(grid_.extent())) return;
    const Grid<infinite_extent> cropped = grid_.crop(rbox);
    if (cropped.rows() <= 2 || cropped.cols() <= 2) return;

    const std::size_t rows = cropped.rows();
    const std::size_t cols = cropped.cols();
    // Infinite-grid indices: 0 and the last index lie beyond the cropped extent.
    const std::size_t top = cropped.row_of(rbox.ymax);
    const std::size_t bottom = cropped.row_of(rbox.ymin);
    const std::size_t left = cropped.col_of(rbox.xmin);
    const std::size_t right = cropped.col_of(rbox.xmax);

    const std::size_t row0 = grid_.row_offset(cropped);
    const std::size_t col0 = grid_.col_offset(cropped);
    if (row0 + rows - 2 > result_.rows() || col0 + cols - 2 > result_.cols()) {
        throw std::runtime_error("Ring lies outside the result.");
    }
    const auto frac = [&](std::size_t i, std::size_t j) {
        const Box b = cropped.cell_box(i, j);
        return static_cast<float>((std::min(b.ymax, rbox.ymax) - std::max(b.ymin, rbox.ymin)) *
                                  (std::min(b.xmax, rbox.xmax) - std::max(b.xmin, rbox.xmin)) /
                                  ((b.xmax - b.xmin) * (b.ymax - b.ymin)));
    };
    const float sign = exterior ? 1.0f : -1.0f;
    // Each cell of the rectangle receives exactly one value, added straight into the result;
    // a rectangle within one row or column has its corners and sides in the same cells.
    const auto add = [&](std::size_t i, std::size_t j, float v) { result_(row0 + i - 1, col0 + j - 1) += sign * v; };
    const bool has_top = top != 0;
    const bool has_bottom = bottom < rows - 1 && bottom != top;
    const bool has_left = left != 0;
    const bool has_right = right < cols - 1 && right != left;

    // Corners, then one fraction per side for the whole side, then the covered interior.
    if (has_top && has_left) add(top, left, frac(top, left));
    if (has_top && has_right) add(top, right, frac(top, right));
    if (has_bottom && has_left) add(bottom, left, frac(bottom, left));
    if (has_bottom && has_right) add(bottom, right, frac(bottom, right));
    if (top + 1 < bottom) {
        if (has_left) {
            const float v = frac(top + 1, left);
            for (std::size_t k = top + 1; k < bottom; ++k) add(k, left, v);
        }
        if (has_right) {
            const float v = frac(top + 1, right);
            for (std::size_t k = top + 1; k < bottom; ++k) add(k, right, v);
        }
    }
    if (left + 1 < right) {
        if (has_top) {
            const float v = frac(top, left + 1);
            for (std::size_t m = left + 1; m < right; ++m) add(top, m, v);
        }
        if (has_bottom) {
            const float v = frac(bottom, left + 1);
            for (std::size_t m = left + 1; m < right; ++m) add(bottom, m, v);
        }
    }
    for (std::size_t k = top + 1; k < bottom; ++k) {
        float* out = result_.data() + (row0 + k - 1) * result_.cols() + col0;
        for (std::size_t m = left + 1; m < right; ++m) out[m - 1] += sign;
    }
}

void CoverageCalculator::add_fractions(std::size_t row0, std::size_t col0, const Matrix<float>& table, float sign) {
    if (row0 + table.rows() > result_.rows() || col0 + table.cols() > result_.cols()) {
        throw std::runtime_error("Ring lies outside the result.");
    }
    for (std::size_t i = 0; i < table.rows(); ++i) {
        const float* in = table.data() + i * table.cols();
        float* out = result_.data() + (row0 + i) * result_.cols() + col0;
        for (std::size_t j = 0; j < table.cols(); ++j) out[j] += sign * in[j];
    }
}

Raster<float> coverage_raster(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g) {
    CoverageCalculator calculator(grid, context, g);
    return Raster<float>(Grid<bounded_extent>(calculator.grid()), calculator.take_result());
}

}  // namespace zonix
