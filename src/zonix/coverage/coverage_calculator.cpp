#include "zonix/coverage/coverage_calculator.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zonix/coverage/far_clip.h"
#include "zonix/coverage/ring_sweep.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"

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

// Inner row of the infinite grid `cells` that owns a horizontal line piece at y, a coordinate
// inside the extent: the row below an edge, the last row on the extent's bottom. row_of alone can
// miss by one cell through rounding next to an edge; the cell boxes settle it exactly.
std::size_t owner_row(const Grid<infinite_extent>& cells, double y) {
    std::size_t i = std::min(std::max<std::size_t>(cells.row_of(y), 1), cells.rows() - 2);
    while (i + 2 < cells.rows() && cells.cell_box(i, 1).ymin >= y) ++i;
    while (i > 1 && cells.cell_box(i, 1).ymax < y) --i;
    return i;
}

// Inner column that owns a vertical piece at x: the column right of an edge, the last column on
// the extent's right side.
std::size_t owner_col(const Grid<infinite_extent>& cells, double x) {
    std::size_t j = std::min(std::max<std::size_t>(cells.col_of(x), 1), cells.cols() - 2);
    while (j + 2 < cells.cols() && cells.cell_box(1, j).xmax <= x) ++j;
    while (j > 1 && cells.cell_box(1, j).xmin > x) --j;
    return j;
}

// The region of a line inside `grid`, grown to whole cells where it has no height or no width:
// the row (column) that owns it. A single point gives the all-zero box: it has no length.
Box line_region(const Grid<bounded_extent>& grid, Box region) {
    const bool flat = region.ymin == region.ymax;
    const bool thin = region.xmin == region.xmax;
    if (flat && thin) return Box{};
    const Grid<infinite_extent> cells(grid);
    if (flat) {
        const Box row = cells.cell_box(owner_row(cells, region.ymin), 1);
        region.ymin = row.ymin;
        region.ymax = row.ymax;
    }
    if (thin) {
        const Box col = cells.cell_box(1, owner_col(cells, region.xmin));
        region.xmin = col.xmin;
        region.xmax = col.xmax;
    }
    return region;
}

// Whether some part of the line g has a segment along y == v (horizontal) or x == v, once far
// vertices are mapped onto the clip box as the calculator maps them.
bool has_segment_along(GEOSContextHandle_t context, const GEOSGeometry* g, double v, bool horizontal,
                       const Box& clip) {
    const int type = geos_int(context, GEOSGeomTypeId_r(context, g), "Error calling GEOSGeomTypeId_r.");
    if (type == GEOS_LINESTRING || type == GEOS_LINEARRING) {
        if (geos_bool(context, GEOSisEmpty_r(context, g), "Error calling GEOSisEmpty_r.")) return false;
        const GEOSCoordSequence* seq =
            geos_ptr(context, GEOSGeom_getCoordSeq_r(context, g), "Error reading coordinates.");
        std::vector<Coordinate> coords = read_coordinates(context, seq);
        if (reaches_beyond(coords, clip)) {
            std::vector<Coordinate> clipped;
            clip_to_box(coords, clip, clipped);
            coords.swap(clipped);
        }
        for (std::size_t k = 1; k < coords.size(); ++k) {
            const Coordinate& p = coords[k - 1];
            const Coordinate& q = coords[k];
            if (horizontal ? (p.y == v && q.y == v && p.x != q.x) : (p.x == v && q.x == v && p.y != q.y)) return true;
        }
        return false;
    }
    const int n = geos_int(context, GEOSGetNumGeometries_r(context, g), "Error reading geometry components.");
    for (int i = 0; type != GEOS_POLYGON && i < n; ++i) {
        const GEOSGeometry* part =
            geos_ptr(context, GEOSGetGeometryN_r(context, g, i), "Error reading geometry components.");
        if (part != g && has_segment_along(context, part, v, horizontal, clip)) return true;
    }
    return false;
}

// The input grid shrunk to the part of g inside it, padded with the outer ring of cells.
// `region` receives the part of the geometry's extent inside the grid that the result covers.
Grid<infinite_extent> region_grid(const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                                  const GEOSGeometry* g, Box& region) {
    // A failure of the test is GEOS's error, not an empty geometry.
    if (geos_bool(context, GEOSisEmpty_r(context, g), "Error calling GEOSisEmpty_r.")) {
        throw std::invalid_argument("Can't get statistics for empty geometry");
    }

    // Kept between geometries on one thread.
    thread_local std::vector<Box> extents_of_thread;
    std::vector<Box>& extents = extents_of_thread;
    component_extents(context, g, extents);
    if (extents.capacity() > 4096) {
        std::vector<Box> kept(extents);
        extents.swap(kept);
    }
    for (const Box& b : extents) {
        if (!is_finite(b)) throw std::invalid_argument(non_finite_message);
    }

    const Box& extent = grid.extent();
    if (geometry_dimension(context, g) == 1) {
        // Lines: the union of closed boxes, since a horizontal or vertical part has an extent
        // without area and still has length.
        bool found = false;
        for (const Box& b : extents) {
            if (!b.intersects(extent)) continue;
            const Box i = b.intersection(extent);
            if (!found) {
                region = i;
                found = true;
            } else {
                region = {std::min(region.xmin, i.xmin), std::min(region.ymin, i.ymin), std::max(region.xmax, i.xmax),
                          std::max(region.ymax, i.ymax)};
            }
        }
        if (!found) return Grid<infinite_extent>::make_empty();
        region = line_region(grid, region);
        if (region.is_empty()) return Grid<infinite_extent>::make_empty();
        return Grid<infinite_extent>(grid.shrink(region));
    }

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
    : CoverageCalculator(grid, context, g, grid) {}

CoverageCalculator::CoverageCalculator(const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                                       const GEOSGeometry* g, const Grid<bounded_extent>& frame)
    : block_(grid),
      frame_(frame),
      block_row0_(frame.row_offset(grid)),
      block_col0_(frame.col_offset(grid)),
      grid_(region_grid(grid, context, g, region_)),
      grid_row0_(frame_.row_offset(grid_)),
      grid_col0_(frame_.col_offset(grid_)),
      clip_(far_clip_box(frame.extent())),
      rows_(grid_.rows() - 2),
      cols_(grid_.cols() - 2),
      result_(0, 0),
      context_(context) {
    if (geometry_dimension(context, g) == 0) throw std::invalid_argument("Unsupported geometry type.");
    if (grid_.rows() > 2 || grid_.cols() > 2) add_geometry(g);
}

void CoverageCalculator::add_geometry(const GEOSGeometry* g) {
    const int type = geos_int(context_, GEOSGeomTypeId_r(context_, g), "Error calling GEOSGeomTypeId_r.");
    switch (type) {
        case GEOS_POLYGON: {
            if (first_geometry_) {
                first_geometry_ = false;
                areal_ = true;
            } else if (!areal_) {
                throw std::runtime_error("Mixed-type geometries not supported.");
            }
            // An empty part covers nothing and has no extent to read.
            if (geos_bool(context_, GEOSisEmpty_r(context_, g), "Error calling GEOSisEmpty_r.")) return;
            const std::size_t shell =
                add_ring(geos_ptr(context_, GEOSGetExteriorRing_r(context_, g), "Error reading polygon ring."), true);
            // Counting the holes costs GEOS a checked cast, a good part of a small polygon's time; a
            // polygon whose coordinates are all its shell's has no hole with a coordinate.
            if (shell > 0 && GEOSGetNumCoordinates_r(context_, g) == static_cast<int>(shell)) return;
            const int holes =
                geos_int(context_, GEOSGetNumInteriorRings_r(context_, g), "Error reading polygon ring.");
            for (int i = 0; i < holes; ++i) {
                const GEOSGeometry* hole = GEOSGetInteriorRingN_r(context_, g, i);
                add_ring(geos_ptr(context_, hole, "Error reading polygon ring."), false);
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
            if (geos_bool(context_, GEOSisEmpty_r(context_, g), "Error calling GEOSisEmpty_r.")) return;
            add_ring(g, true);
            return;
        case GEOS_MULTILINESTRING:
        case GEOS_MULTIPOLYGON:
        case GEOS_GEOMETRYCOLLECTION: {
            const int n =
                geos_int(context_, GEOSGetNumGeometries_r(context_, g), "Error reading geometry components.");
            for (int i = 0; i < n; ++i) {
                const GEOSGeometry* part = GEOSGetGeometryN_r(context_, g, i);
                add_geometry(geos_ptr(context_, part, "Error reading geometry components."));
            }
            return;
        }
        default:
            throw std::invalid_argument("Unsupported geometry type.");
    }
}

std::size_t CoverageCalculator::add_ring(const GEOSGeometry* ring, bool exterior) {
    const Box rbox = geometry_extent(context_, ring);
    if (!rbox.intersects(grid_.extent())) return 0;

    const GEOSCoordSequence* seq =
        geos_ptr(context_, GEOSGeom_getCoordSeq_r(context_, ring), "Error reading coordinates.");
    // Read into room kept between rings on one thread; given back after a large ring.
    thread_local std::vector<Coordinate> coords_of_thread;
    std::vector<Coordinate>& coords = coords_of_thread;
    read_coordinates(context_, seq, coords);
    const std::size_t read = coords.size();
    struct Release {
        std::vector<Coordinate>& coords;
        ~Release() {
            if (coords.capacity() > 1 << 16) std::vector<Coordinate>().swap(coords);
        }
    } release{coords};
    check_finite(coords);

    if (areal_) {
        if (coords.size() < 4) return read;
        // Exact comparison: only a true axis-parallel rectangle has its box's area. An area that
        // overflows tells nothing.
        if (coords.size() == 5) {
            const double area = ring_area(coords);
            if (std::isfinite(area) && area == (rbox.ymax - rbox.ymin) * (rbox.xmax - rbox.xmin)) {
                add_rectangle(rbox, exterior);
                return read;
            }
        }
    }

    // Vertices far outside are mapped onto the clip box first (see far_clip.h); the ring then
    // also answers the centre tests in its mapped form, whose coordinates stay in range.
    // The ring's extent is that of its coordinates, exactly.
    const bool far = !clip_.contains(rbox);
    if (far) {
        std::vector<Coordinate> clipped;
        clip_to_box(coords, clip_, clipped);
        coords.swap(clipped);
    }

    if (!areal_) {
        add_line(coords, rbox);
        return read;
    }

    const RingCrop crop = crop_to(rbox);
    // A ring that only touches the grid's edge has no cells to add to.
    if (!crop.has_cells) return read;
    const Grid<infinite_extent>& cropped = crop.cells;
    const std::size_t row0 = crop.row0;
    const std::size_t col0 = crop.col0;

    if (crop.one_cell) {
        const Box cell = cropped.cell_box(1, 1);
        const double v = ring_area(coords) / ((cell.ymax - cell.ymin) * (cell.xmax - cell.xmin));
        add_piece(row0, col0, col0 + 1, static_cast<float>(exterior ? v : v * -1));
        return read;
    }

    remove_spikes(coords);
    if (coords.size() < 4) return read;  // nothing but spikes: no area
    if (row0 + cropped.rows() - 2 > rows_ || col0 + cropped.cols() - 2 > cols_) {
        throw std::runtime_error("Ring lies outside the result.");
    }

    // Kept between rings on one thread, so that a small ring allocates nothing.
    thread_local std::vector<RingPiece> table_of_thread;
    std::vector<RingPiece>& table = table_of_thread;
    table.clear();
    sweep_ring(coords, cropped, table);
    const float sign = exterior ? 1.0f : -1.0f;
    const std::size_t first = pieces_.size();
    const std::size_t needed = first + table.size();
    if (needed > pieces_.capacity()) pieces_.reserve(std::max(needed, 2 * pieces_.capacity()));
    // As add_piece adds them, written in place: the sweep's pieces are never empty.
    pieces_.resize(needed);
    Piece* out = pieces_.data() + first;
    for (const RingPiece& p : table) {
        assert(p.begin < p.end);
        const float value = sign * static_cast<float>(p.value);
        if (value != 0) *out++ = {row0 + p.row, col0 + p.begin, col0 + p.end, value};
    }
    pieces_.resize(static_cast<std::size_t>(out - pieces_.data()));
    if (table.capacity() > 1 << 16) std::vector<RingPiece>().swap(table);
    return read;
}

namespace {

// Horizontal or vertical, not a repeated point.
bool axis_parallel(const Coordinate& a, const Coordinate& b) { return (a.x == b.x) != (a.y == b.y); }

}  // namespace

void CoverageCalculator::add_line(std::vector<Coordinate>& coords, const Box& rbox) {
    // Axis-parallel segments are measured on the working grid's cells directly; only the runs of
    // other segments are walked, so that a piece the walk's rounding lays onto a cell edge stays
    // in the cell it was walked in.
    bool any_axis = false;
    for (std::size_t k = 1; k < coords.size(); ++k) {
        if (axis_parallel(coords[k - 1], coords[k])) {
            any_axis = true;
            add_axis_segment(coords[k - 1], coords[k]);
        }
    }
    if (!any_axis) {
        walk_line(coords, rbox);
        return;
    }
    std::vector<Coordinate> run;
    std::size_t first = 0;
    for (std::size_t k = 1; k <= coords.size(); ++k) {
        if (k < coords.size() && !axis_parallel(coords[k - 1], coords[k])) continue;
        if (k - 1 > first) {
            run.assign(coords.begin() + static_cast<std::ptrdiff_t>(first), coords.begin() + static_cast<std::ptrdiff_t>(k));
            walk_line(run, rbox);
        }
        first = k;
    }
}

CoverageCalculator::RingCrop CoverageCalculator::crop_to(const Box& rbox) const {
    // A ring whose extent is the region (the shell of a single polygon) has the region's grid:
    // cropping a cropped grid to the box it was cropped to changes nothing.
    const bool whole = rbox.intersects(block_.extent()) && rbox.intersection(block_.extent()) == region_;
    RingCrop crop{whole ? grid_ : grid_.crop(rbox)};
    assert(crop.cells == grid_.crop(rbox));
    const Grid<infinite_extent>& c = crop.cells;
    crop.has_cells = c.rows() > 2 && c.cols() > 2;
    if (!crop.has_cells) return crop;
    crop.row0 = grid_.row_offset(c);
    crop.col0 = grid_.col_offset(c);
    crop.one_cell = c.rows() == 3 && c.cols() == 3 && c.cell_box(1, 1).contains(rbox);
    if (crop.one_cell && (crop.row0 >= rows_ || crop.col0 >= cols_)) {
        throw std::runtime_error("Ring lies outside the result.");
    }
    return crop;
}

void CoverageCalculator::walk_line(std::vector<Coordinate>& coords, const Box& rbox) {
    const RingCrop crop = crop_to(rbox);
    if (!crop.has_cells) return;
    if (crop.one_cell) {
        line_result()(crop.row0, crop.col0) += static_cast<float>(path_length(coords));
        return;
    }
    const std::size_t rows = crop.cells.rows() - 2;
    const std::size_t cols = crop.cells.cols() - 2;
    if (crop.row0 + rows > rows_ || crop.col0 + cols > cols_) throw std::runtime_error("Ring lies outside the result.");
    // Each touched cell receives its length once per walk.
    thread_local std::vector<CellLength> lengths_of_thread;
    std::vector<CellLength>& lengths = lengths_of_thread;
    line_lengths(coords, crop.cells, lengths);
    Matrix<float>& result = line_result();
    for (const CellLength& e : lengths) {
        result(crop.row0 + e.row - 1, crop.col0 + e.col - 1) += static_cast<float>(e.length);
    }
    if (lengths.capacity() > 4096) std::vector<CellLength>().swap(lengths);
}

void CoverageCalculator::add_axis_segment(const Coordinate& a, const Coordinate& b) {
    const bool horizontal = a.y == b.y;
    const Box& block = block_.extent();
    // The line the segment runs on, and its span along that line, inside the block.
    const double at = horizontal ? a.y : a.x;
    if (horizontal ? (at < block.ymin || at > block.ymax) : (at < block.xmin || at > block.xmax)) return;
    std::size_t across = 0;
    if (!owner_in_block(at, horizontal, across)) return;
    const double lo = horizontal ? std::max(std::min(a.x, b.x), block.xmin) : std::max(std::min(a.y, b.y), block.ymin);
    const double hi = horizontal ? std::min(std::max(a.x, b.x), block.xmax) : std::min(std::max(a.y, b.y), block.ymax);
    if (!(lo < hi)) return;

    // Cut at the working grid's cell edges, the first and last cells kept within the block.
    const std::ptrdiff_t fixed = static_cast<std::ptrdiff_t>(across) -
                                 static_cast<std::ptrdiff_t>(horizontal ? grid_row0_ : grid_col0_);
    if (horizontal) {
        const std::size_t first = block_col0_ + 1;
        const std::size_t last = block_col0_ + block_.cols();
        std::size_t j = std::min(std::max(owner_col(frame_, lo), first), last);
        for (double from = lo; from < hi; ++j) {
            const double to = j == last ? hi : std::min(hi, frame_.cell_box(1, j).xmax);
            add_length(fixed, static_cast<std::ptrdiff_t>(j - 1) - static_cast<std::ptrdiff_t>(grid_col0_), to - from);
            from = to;
        }
    } else {
        // Downwards from the top, as rows are numbered.
        const std::size_t first = block_row0_ + 1;
        const std::size_t last = block_row0_ + block_.rows();
        std::size_t i = std::min(std::max(owner_row(frame_, hi), first), last);
        for (double from = hi; from > lo; ++i) {
            const double to = i == last ? lo : std::max(lo, frame_.cell_box(i, 1).ymin);
            add_length(static_cast<std::ptrdiff_t>(i - 1) - static_cast<std::ptrdiff_t>(grid_row0_), fixed, from - to);
            from = to;
        }
    }
}

bool CoverageCalculator::owner_in_block(double v, bool horizontal, std::size_t& index) const {
    // Bounded indices of the working grid.
    const std::size_t owner = (horizontal ? owner_row(frame_, v) : owner_col(frame_, v)) - 1;
    const std::size_t first = horizontal ? block_row0_ : block_col0_;
    const std::size_t last = first + (horizontal ? block_.rows() : block_.cols()) - 1;
    // A piece on the block's side that the working grid gives to the cell beyond belongs to the
    // block there; one inside the block whose owner rounds past the block's side stays in it.
    if (owner < first) {
        if (horizontal ? v >= block_.ymax() : v <= block_.xmin()) return false;
        index = first;
    } else if (owner > last) {
        if (horizontal ? v <= block_.ymin() : v >= block_.xmax()) return false;
        index = last;
    } else {
        index = owner;
    }
    return true;
}

void CoverageCalculator::add_length(std::ptrdiff_t r, std::ptrdiff_t c, double length) {
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(rows_);
    const std::ptrdiff_t cols = static_cast<std::ptrdiff_t>(cols_);
    const float v = static_cast<float>(length);
    const bool in_rows = r >= 0 && r < rows;
    const bool in_cols = c >= 0 && c < cols;
    // Just beyond grid_ (a piece on its side owned by the next cell of the block): kept aside and
    // added as an extra row or column of the raster.
    const auto spill = [v](std::vector<float>& side, std::ptrdiff_t n, std::ptrdiff_t k) {
        if (side.empty()) side.resize(static_cast<std::size_t>(n));
        side[static_cast<std::size_t>(k)] += v;
    };
    if (in_rows && in_cols) {
        line_result()(static_cast<std::size_t>(r), static_cast<std::size_t>(c)) += v;
    } else if (in_cols && r == -1) {
        spill(above_, cols, c);
    } else if (in_cols && r == rows) {
        spill(below_, cols, c);
    } else if (in_rows && c == -1) {
        spill(left_, rows, r);
    } else if (in_rows && c == cols) {
        spill(right_, rows, r);
    } else {
        throw std::runtime_error("Line piece lies outside the result.");
    }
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
    if (row0 + rows - 2 > rows_ || col0 + cols - 2 > cols_) {
        throw std::runtime_error("Ring lies outside the result.");
    }
    const auto frac = [&](std::size_t i, std::size_t j) {
        const Box b = cropped.cell_box(i, j);
        return static_cast<float>((std::min(b.ymax, rbox.ymax) - std::max(b.ymin, rbox.ymin)) *
                                  (std::min(b.xmax, rbox.xmax) - std::max(b.xmin, rbox.xmin)) /
                                  ((b.xmax - b.xmin) * (b.ymax - b.ymin)));
    };
    const float sign = exterior ? 1.0f : -1.0f;
    // Each cell of the rectangle receives exactly one value; a rectangle within one row or
    // column has its corners and sides in the same cells.
    const auto add = [&](std::size_t i, std::size_t j, float v) {
        add_piece(row0 + i - 1, col0 + j - 1, col0 + j, sign * v);
    };
    const bool has_top = top != 0;
    const bool has_bottom = bottom < rows - 1 && bottom != top;
    const bool has_left = left != 0;
    const bool has_right = right < cols - 1 && right != left;

    // Row by row, so that the pieces come in row-major order: the corners and one fraction per
    // side for the whole side, and the covered interior.
    const auto edge_row = [&](std::size_t k) {
        if (has_left) add(k, left, frac(k, left));
        if (left + 1 < right) add_piece(row0 + k - 1, col0 + left, col0 + right - 1, sign * frac(k, left + 1));
        if (has_right) add(k, right, frac(k, right));
    };
    if (has_top) edge_row(top);
    if (top + 1 < bottom) {
        const float left_side = has_left ? frac(top + 1, left) : 0.0f;
        const float right_side = has_right ? frac(top + 1, right) : 0.0f;
        for (std::size_t k = top + 1; k < bottom; ++k) {
            if (has_left) add(k, left, left_side);
            add_piece(row0 + k - 1, col0 + left, col0 + right - 1, sign);
            if (has_right) add(k, right, right_side);
        }
    }
    if (has_bottom) edge_row(bottom);
}

void CoverageCalculator::add_piece(std::size_t row, std::size_t begin, std::size_t end, float value) {
    // Adding 0 changes no cell: the result never holds -0, so +0 and -0 both leave it as it is.
    if (value == 0 || begin >= end) return;
    pieces_.push_back({row, begin, end, value});
}

Matrix<float>& CoverageCalculator::line_result() {
    if (result_.rows() != rows_ || result_.cols() != cols_) result_ = Matrix<float>(rows_, cols_);
    return result_;
}

Raster<float> CoverageCalculator::take_raster() {
    const Grid<bounded_extent> region(grid_);
    if (areal_) {
        // The pieces in the order the rings added them, so every cell sums its values in the
        // same order as when each ring was added into a dense matrix.
        Matrix<float> values(rows_, cols_);
        for (const Piece& p : pieces_) {
            float* out = values.data() + p.row * cols_;
            // Most pieces are one boundary cell: no loop to set up for them.
            if (p.end - p.begin == 1) {
                out[p.begin] += p.value;
                continue;
            }
            for (std::size_t j = p.begin; j < p.end; ++j) out[j] += p.value;
        }
        pieces_.clear();
        return Raster<float>(region, std::move(values));
    }
    line_result();
    if (above_.empty() && below_.empty() && left_.empty() && right_.empty()) {
        return Raster<float>(region, std::move(result_));
    }

    // Grown by the rows and columns that received line pieces: cells of the working grid.
    const std::size_t top = above_.empty() ? 0 : 1;
    const std::size_t left = left_.empty() ? 0 : 1;
    const std::size_t rows = result_.rows() + top + (below_.empty() ? 0 : 1);
    const std::size_t cols = result_.cols() + left + (right_.empty() ? 0 : 1);
    if (grid_row0_ < top || grid_col0_ < left) throw std::runtime_error("Line piece lies outside the result.");
    Grid<bounded_extent> grown = region;
    try {
        grown = Grid<bounded_extent>(frame_).cells(grid_row0_ - top, grid_col0_ - left, rows, cols);
    } catch (const std::out_of_range&) {
        throw std::runtime_error("Line piece lies outside the result.");
    }

    Matrix<float> values(rows, cols);
    for (std::size_t i = 0; i < result_.rows(); ++i) {
        std::copy(result_.data() + i * result_.cols(), result_.data() + (i + 1) * result_.cols(),
                  values.data() + (i + top) * cols + left);
        if (left) values(i + top, 0) = left_[i];
        if (!right_.empty()) values(i + top, cols - 1) = right_[i];
    }
    if (top) std::copy(above_.begin(), above_.end(), values.data() + left);
    if (!below_.empty()) std::copy(below_.begin(), below_.end(), values.data() + (rows - 1) * cols + left);
    return Raster<float>(grown, std::move(values));
}

CoverageRuns CoverageCalculator::take_runs() {
    if (!areal_) return CoverageRuns::from_raster(take_raster());

    CoverageRuns runs{Grid<bounded_extent>(grid_)};
    runs.reserve(pieces_.size());
    // Pieces already in row-major order without overlaps, as one ring or parts on separate rows
    // give them, are the runs: every cell receives one value, which 0 + value leaves as it is.
    // Each piece is non-empty and inside the result (add_piece and add_ring see to it), so only
    // the order is checked, as the runs are made.
    std::size_t ordered = 0;
    for (std::size_t prev_row = 0, prev_end = 0; ordered < pieces_.size(); ++ordered) {
        const Piece& p = pieces_[ordered];
        if (ordered > 0 && !(prev_row < p.row || (prev_row == p.row && prev_end <= p.begin))) break;
        runs.append_uniform(p.row, p.begin, p.end, p.value);
        prev_row = p.row;
        prev_end = p.end;
    }
    if (ordered == pieces_.size()) {
        pieces_.clear();
        return runs;
    }
    runs = CoverageRuns{Grid<bounded_extent>(grid_)};
    runs.reserve(pieces_.size());

    // The pieces of each row, in the order they were added.
    std::vector<std::size_t> start(rows_ + 1, 0);
    for (const Piece& p : pieces_) ++start[p.row + 1];
    for (std::size_t i = 0; i < rows_; ++i) start[i + 1] += start[i];
    std::vector<const Piece*> by_row(pieces_.size());
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (const Piece& p : pieces_) by_row[next[p.row]++] = &p;
    }

    std::vector<const Piece*> row;
    std::vector<const Piece*> sorted;
    std::vector<float> sums;
    for (std::size_t i = 0; i < rows_; ++i) {
        row.assign(by_row.begin() + static_cast<std::ptrdiff_t>(start[i]),
                   by_row.begin() + static_cast<std::ptrdiff_t>(start[i + 1]));
        if (row.empty()) continue;
        sorted = row;
        std::sort(sorted.begin(), sorted.end(), [](const Piece* a, const Piece* b) { return a->begin < b->begin; });
        bool overlap = false;
        for (std::size_t k = 1; k < sorted.size() && !overlap; ++k) overlap = sorted[k]->begin < sorted[k - 1]->end;
        if (!overlap) {
            for (const Piece* p : sorted) runs.add_uniform(i, p->begin, p->end, p->value);
            continue;
        }
        // Parts or holes over the same cells: the sums of the row, added in the rings' order.
        std::size_t lo = sorted.front()->begin;
        std::size_t hi = 0;
        for (const Piece* p : sorted) hi = std::max(hi, p->end);
        sums.assign(hi - lo, 0.0f);
        for (const Piece* p : row) {
            for (std::size_t j = p->begin; j < p->end; ++j) sums[j - lo] += p->value;
        }
        std::size_t j = 0;
        while (j < sums.size()) {
            std::size_t end = j + 1;
            if (sums[j] == 0) {
                j = end;
                continue;
            }
            const bool whole = sums[j] == 1.0f;
            while (end < sums.size() && sums[end] != 0 && (sums[end] == 1.0f) == whole) ++end;
            if (whole) {
                runs.add_whole(i, lo + j, lo + end);
            } else {
                runs.add_values(i, lo + j, sums.data() + j, end - j);
            }
            j = end;
        }
    }
    pieces_.clear();
    return runs;
}

Raster<float> coverage_raster(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g) {
    return CoverageCalculator(grid, context, g).take_raster();
}

Raster<float> coverage_raster(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g,
                              const Grid<bounded_extent>& frame) {
    return CoverageCalculator(grid, context, g, frame).take_raster();
}

CoverageRuns coverage_runs(const Grid<bounded_extent>& grid, GEOSContextHandle_t context, const GEOSGeometry* g,
                           const Grid<bounded_extent>& frame) {
    return CoverageCalculator(grid, context, g, frame).take_runs();
}

Grid<bounded_extent> coverage_crop(const Grid<bounded_extent>& grid, GEOSContextHandle_t context,
                                   const GEOSGeometry* g, const Box& box) {
    if (geometry_dimension(context, g) != 1) return grid.crop(box);
    if (!box.intersects(grid.extent())) return Grid<bounded_extent>::make_empty();
    const Box inside = box.intersection(grid.extent());
    if (inside.xmin == inside.xmax && inside.ymin == inside.ymax) return Grid<bounded_extent>::make_empty();

    // Owners of the line's extreme pieces (infinite indices). The crop's top and left edges are
    // the grid's own, so only the bottom row and the right column can fall outside it.
    const Grid<infinite_extent> cells(grid);
    const std::size_t top = owner_row(cells, inside.ymax);
    std::size_t bottom = owner_row(cells, inside.ymin);
    const std::size_t left = owner_col(cells, inside.xmin);
    std::size_t right = owner_col(cells, inside.xmax);
    const Grid<bounded_extent> crop = grid.crop(box);
    if (crop.rows() == 0 || crop.cols() == 0) {
        // No height or no width: the row or column that owns it; along it, a flat line ending on
        // an edge needs no cell beyond that edge.
        if (inside.ymin == inside.ymax && right > left && cells.cell_box(1, right).xmin == inside.xmax) --right;
        if (inside.xmin == inside.xmax && bottom > top && cells.cell_box(bottom, 1).ymax == inside.ymin) --bottom;
        return grid.cells(top - 1, left - 1, bottom - top + 1, right - left + 1);
    }
    const std::size_t row0 = grid.row_offset(crop);
    const std::size_t col0 = grid.col_offset(crop);
    std::size_t rows = crop.rows();
    std::size_t cols = crop.cols();
    const Box clip = far_clip_box(grid.extent());
    if (bottom > row0 + rows && has_segment_along(context, g, inside.ymin, true, clip)) rows = bottom - row0;
    if (right > col0 + cols && has_segment_along(context, g, inside.xmax, false, clip)) cols = right - col0;
    if (rows == crop.rows() && cols == crop.cols()) return crop;
    return grid.cells(row0, col0, rows, cols);
}

}  // namespace zonix
