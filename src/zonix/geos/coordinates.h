#pragma once

#include <geos_c.h>

#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/geos/holders.h"

namespace zonix {

// Every failure of GEOS below is a GeosError (a std::runtime_error) with the message given and
// GEOS's own.

// Extent of g. Throws std::runtime_error("Error getting geometry extent.") when GEOS cannot give
// one, which includes an empty geometry.
Box geometry_extent(GEOSContextHandle_t context, const GEOSGeometry* g);

// One extent per non-empty component, in component order; a geometry that is not a collection
// is its own single component. Empty components have no extent and are left out, so that an
// empty part of a multi-geometry does not fail the whole geometry.
std::vector<Box> component_extents(GEOSContextHandle_t context, const GEOSGeometry* g);
// The same into `out` (cleared first), which keeps its room for the next geometry.
void component_extents(GEOSContextHandle_t context, const GEOSGeometry* g, std::vector<Box>& out);

// Orientation of a ring's sequence, closure assumed. Collapsed or short sequences are not
// counter-clockwise. Throws std::runtime_error("Error calling GEOSCoordSeq_isCCW_r.").
bool is_ccw(GEOSContextHandle_t context, const GEOSCoordSequence* seq);

// The sequence's x, y pairs in order, copied in one call. Throws std::runtime_error with
// "Error calling GEOSCoordSeq_getSize." or "Error reading coordinates.".
std::vector<Coordinate> read_coordinates(GEOSContextHandle_t context, const GEOSCoordSequence* seq);
// The same into `out`, which keeps its room for the next sequence.
void read_coordinates(GEOSContextHandle_t context, const GEOSCoordSequence* seq, std::vector<Coordinate>& out);

// A new two-dimensional sequence holding the coordinates. Throws std::runtime_error when GEOS
// cannot make it.
CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const Coordinate* begin, const Coordinate* end);
CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const std::vector<Coordinate>& coords);

// The rectangle polygon of a box. Throws std::runtime_error when GEOS cannot make it.
GeomHolder box_geometry(GEOSContextHandle_t context, const Box& box);

// The topological dimension of g: 0 for points, 1 for lines, 2 for polygons (the highest of a
// collection's parts). Throws GeosError("Error calling GEOSGeom_getDimensions_r.") when GEOS fails.
int geometry_dimension(GEOSContextHandle_t context, const GEOSGeometry* g);

}  // namespace zonix
