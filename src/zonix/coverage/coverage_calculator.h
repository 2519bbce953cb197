#pragma once

#include <geos_c.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"
#include "zonix/coverage/coverage_runs.h"
#include "zonix/raster/raster.h"

namespace zonix {

// Exact coverage of one geometry on a grid: for polygons the covered fraction of every cell, for
// lines the length inside every cell, on the grid shrunk to the part of the geometry inside it.
// Values of several parts add up (holes subtract), so overlapping polygons give values above 1.
// All work is done by the constructor; a failure abandons the whole geometry.
//
// Lines on cell edges. Every piece of a line counts in exactly one cell, whatever the block
// layout: a piece lying exactly on a horizontal cell edge belongs to the cell below it, one on a
// vertical edge to the cell on its right; on the working grid's own bottom and right edges, which
// have nothing beyond them, to its last row and column. The edges are those of the working grid
// (`frame`; the grid itself when none is given), computed as its cells' boxes are, so that every
// block and crop of it places a piece alike. The grid handed to the calculator may be one block
// of the working grid: a piece on the block's side that belongs to the cell beyond is left to
// the block there. Polygons are unaffected: an edge has no area.
class CoverageCalculator {
public:
    // Throws std::invalid_argument("Can't get statistics for empty geometry") for an empty
    // geometry, std::invalid_argument("Unsupported geometry type.") for points,
    // std::invalid_argument("Geometry coordinates must be finite.") for a NaN or infinite
    // coordinate that would be used, std::runtime_error("Mixed-type geometries not supported.")
    // for a collection of polygons and lines, and GeosError (a std::runtime_error carrying GEOS's
    // message) when GEOS fails: a failed emptiness test is that error, not an empty geometry.
    CoverageCalculator(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g);

    // `grid` is a block of a working grid whose extent is `frame` (aligned with it and inside
    // it); line pieces on the block's sides are assigned as the rule above says.
    CoverageCalculator(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g,
                       const Grid<bounded_extent>& frame);

    // The coverage raster: the values on the grid shrunk to the geometry's region. Moves the
    // values out; the calculator is left without cells.
    Raster<float> take_raster();

    // The same coverage as row runs, whose to_raster() is take_raster()'s raster bit for bit.
    // For polygons the runs come from the rings' pieces without a dense matrix, so the cells
    // wholly inside cost nothing per cell; for lines they are read off the raster. Only one of
    // take_raster and take_runs may be called.
    CoverageRuns take_runs();

private:
    // A run of cells of one row of the result that one ring adds one value to; pieces are kept
    // in the order the rings add them, which is the order of the additions in every cell.
    // Polygons only: lines add into result_ directly.
    struct Piece {
        std::size_t row;
        std::size_t begin;
        std::size_t end;
        float value;
    };
    void add_piece(std::size_t row, std::size_t begin, std::size_t end, float value);
    // The dense result that lines add into, made on first use.
    Matrix<float>& line_result();

    void add_geometry(const GEOSGeometry* g);
    // Returns the number of coordinates of the ring, 0 when it lies outside the grid unread.
    std::size_t add_ring(const GEOSGeometry* ring, bool exterior);
    void add_rectangle(const Box& rbox, bool exterior);

    // A line part: its axis-parallel segments measured on the working grid's cells, the runs of
    // other segments walked through the cells of the part's crop.
    void add_line(std::vector<Coordinate>& coords, const Box& rbox);
    void walk_line(std::vector<Coordinate>& coords, const Box& rbox);
    void add_axis_segment(const Coordinate& a, const Coordinate& b);
    // The calculator's grid cropped to a ring's box, with the offset of its inner cells in the
    // result; whether it has inner cells, and whether the ring lies in its single inner cell.
    struct RingCrop {
        Grid<infinite_extent> cells;
        std::size_t row0 = 0;
        std::size_t col0 = 0;
        bool has_cells = false;
        bool one_cell = false;
    };
    RingCrop crop_to(const Box& rbox) const;
    // The working grid's row (horizontal) or column that owns an axis-parallel piece at v, in
    // bounded indices, when that cell lies in the block; false when it belongs to another block.
    bool owner_in_block(double v, bool horizontal, std::size_t& index) const;
    // Adds a length to cell (r, c) of the result, or to the row or column just beyond it.
    void add_length(std::ptrdiff_t r, std::ptrdiff_t c, double length);

    Grid<bounded_extent> block_;
    Grid<infinite_extent> frame_;
    std::size_t block_row0_;  // the block's first row and column in the working grid
    std::size_t block_col0_;
    Box region_;  // the part of the geometry's extent in the block that grid_ covers
    Grid<infinite_extent> grid_;
    std::size_t grid_row0_;  // grid_'s first inner row and column in the working grid
    std::size_t grid_col0_;
    Box clip_;  // the clip box of far-away vertices; see far_clip.h
    std::size_t rows_;  // the result's rows and columns: grid_'s inner cells
    std::size_t cols_;
    std::vector<Piece> pieces_;
    Matrix<float> result_;
    // Lengths owned by the block's row or column just beyond grid_ on each side (a line piece
    // on grid_'s side that the working grid's edges place in the next cell); empty until used.
    std::vector<float> above_;
    std::vector<float> below_;
    std::vector<float> left_;
    std::vector<float> right_;
    bool first_geometry_ = true;
    bool areal_ = false;
    GEOSContextHandle_t context_;
};

// Coverage raster of g on `grid`: fractions (polygons) or lengths (lines) on the grid shrunk to
// the geometry's region, no nodata value, no mask. A geometry outside the grid, or whose part
// inside it has no width or no height, gives a raster without cells. Throws as
// CoverageCalculator does.
Raster<float> coverage_raster(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g);

// The same on a block of the working grid whose extent is `frame`; see CoverageCalculator.
Raster<float> coverage_raster(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g,
                              const Grid<bounded_extent>& frame);

// The same coverage as row runs (CoverageCalculator::take_runs), for accumulation.
CoverageRuns coverage_runs(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g,
                           const Grid<bounded_extent>& frame);

// The cells of `grid` that the coverage of g, whose extent is `box`, can reach: grid.crop(box)
// for polygons; for lines also the row below and the column right of that crop when the line's
// extent ends on their edge, and the row or column holding a line without height or width (a
// piece on an edge belongs to the cell below or right of it). Empty when nothing of g lies in
// the grid.
Grid<bounded_extent> coverage_crop(const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                                   const GEOSGeometry* g, const Box& box);

}  // namespace zonix
