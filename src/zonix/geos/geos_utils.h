#pragma once

#include <geos_c.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/geometry/grid.h"

namespace zonix {

// Deleters that remember the context an object was made on, so one holder type serves every
// context. A null pointer is never passed to them by std::unique_ptr.
struct GeomDeleter {
    GEOSContextHandle_t context = nullptr;
    void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(context, g); }
};

struct CoordSeqDeleter {
    GEOSContextHandle_t context = nullptr;
    void operator()(GEOSCoordSequence* s) const { GEOSCoordSeq_destroy_r(context, s); }
};

struct PreparedDeleter {
    GEOSContextHandle_t context = nullptr;
    void operator()(const GEOSPreparedGeometry* p) const { GEOSPreparedGeom_destroy_r(context, p); }
};

// Move-only owners of GEOS objects; an empty holder releases nothing.
using GeomHolder = std::unique_ptr<GEOSGeometry, GeomDeleter>;
using CoordSeqHolder = std::unique_ptr<GEOSCoordSequence, CoordSeqDeleter>;
using PreparedHolder = std::unique_ptr<const GEOSPreparedGeometry, PreparedDeleter>;

inline GeomHolder hold(GEOSContextHandle_t context, GEOSGeometry* g) { return GeomHolder(g, GeomDeleter{context}); }

// Extent of g. Throws std::runtime_error("Error getting geometry extent.") when GEOS cannot give
// one, which includes an empty geometry.
Box geometry_extent(GEOSContextHandle_t context, const GEOSGeometry* g);

// One extent per non-empty component, in component order; a geometry that is not a collection
// is its own single component. Empty components have no extent and are left out, so that an
// empty part of a multi-geometry does not fail the whole geometry.
std::vector<Box> component_extents(GEOSContextHandle_t context, const GEOSGeometry* g);

// Orientation of a ring's sequence, closure assumed. Collapsed or short sequences are not
// counter-clockwise. Throws std::runtime_error("Error calling GEOSCoordSeq_isCCW_r.").
bool is_ccw(GEOSContextHandle_t context, const GEOSCoordSequence* seq);

// The sequence's x, y pairs in order, copied in one call. Throws std::runtime_error with
// "Error calling GEOSCoordSeq_getSize." or "Error reading coordinates.".
std::vector<Coordinate> read_coordinates(GEOSContextHandle_t context, const GEOSCoordSequence* seq);

// A new two-dimensional sequence holding the coordinates. Throws std::runtime_error when GEOS
// cannot make it.
CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const Coordinate* begin, const Coordinate* end);
CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const std::vector<Coordinate>& coords);

// The rectangle polygon of a box. Throws std::runtime_error when GEOS cannot make it.
GeomHolder box_geometry(GEOSContextHandle_t context, const Box& box);

// Answers whether the centres of a grid's cells lie inside a ring or polygon, through a
// prepared geometry so that each test is fast on rings with many vertices. A ring (dimension 1)
// is tested as the polygon it bounds; a polygon is tested with its holes. Centres on the
// boundary are outside. The geometry must outlive the locator unless it is a ring (which is
// cloned).
class CenterLocator {
public:
    // Throws std::runtime_error when the geometry cannot be prepared.
    CenterLocator(GEOSContextHandle_t context, const GEOSGeometry* g, const Grid<bounded_extent>& grid);

    CenterLocator(CenterLocator&&) = default;
    CenterLocator& operator=(CenterLocator&&) = default;

    // Whether the centre of cell (row, col) of the grid lies strictly inside. Throws
    // std::runtime_error("Error calling GEOSPreparedContainsXY_r.") when GEOS fails, rather than
    // reading its failure code as "inside".
    bool contains_center(std::size_t row, std::size_t col) const;

private:
    Grid<bounded_extent> grid_;
    GEOSContextHandle_t context_;
    // Declared before `prepared_` so that the prepared geometry is released first.
    GeomHolder polygon_;
    PreparedHolder prepared_;
};

}  // namespace zonix
