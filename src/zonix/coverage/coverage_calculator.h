#pragma once

#include <geos_c.h>

#include <cstddef>
#include <utility>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// Exact coverage of one geometry on a grid: for polygons the covered fraction of every cell, for
// lines the length inside every cell, on the grid shrunk to the part of the geometry inside it.
// Values of several parts add up (holes subtract), so overlapping polygons give values above 1.
// All work is done by the constructor; a failure abandons the whole geometry.
class CoverageCalculator {
public:
    // Throws std::invalid_argument("Can't get statistics for empty geometry") for an empty
    // geometry, std::invalid_argument("Unsupported geometry type.") for points,
    // std::invalid_argument("Geometry coordinates must be finite.") for a NaN or infinite
    // coordinate that would be used, std::runtime_error("Mixed-type geometries not supported.")
    // for a collection of polygons and lines, and std::runtime_error when GEOS fails.
    CoverageCalculator(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g);

    // The shrunk grid with its outer ring of cells; the result holds its inner cells.
    const Grid<infinite_extent>& grid() const { return grid_; }
    const Matrix<float>& result() const { return result_; }

    // Moves the result out; the calculator is left without cells.
    Matrix<float> take_result() { return std::move(result_); }

private:
    void add_geometry(const GEOSGeometry* g);
    void add_ring(const GEOSGeometry* ring, bool exterior);
    void add_rectangle(const Box& rbox, bool exterior);
    void add_fractions(std::size_t row0, std::size_t col0, const Matrix<float>& table, float sign);

    Grid<infinite_extent> grid_;
    Matrix<float> result_;
    bool first_geometry_ = true;
    bool areal_ = false;
    GEOSContextHandle_t context_;
};

// Coverage raster of g on `grid`: fractions (polygons) or lengths (lines) on the grid shrunk to
// the geometry's region, no nodata value, no mask. A geometry outside the grid, or whose part
// inside it has no width or no height, gives a raster without cells. Throws as
// CoverageCalculator does.
Raster<float> coverage_raster(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g);

}  // namespace zonix
