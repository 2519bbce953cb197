/*
 * Moves extents, ring orientation, coordinates and dimensions between GEOS objects and the
 * engine's own types. Each GEOS result passes through a check from contexts.h before it is used,
 * so a failure leaves as a GeosError carrying the message kept for that context. The overloads
 * returning a vector fill a fresh one through their `out` counterparts, and new GEOS objects leave
 * in holders that release them on the same context.
 */
#include "zonix/geos/coordinates.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "zonix/geos/contexts.h"

namespace zonix {

// read_coordinates and make_coord_seq copy whole buffers into and out of vectors of Coordinate.
static_assert(sizeof(Coordinate) == 2 * sizeof(double) && std::is_standard_layout_v<Coordinate>,
              "Coordinate must have the layout of an x, y buffer");

Box geometry_extent(GEOSContextHandle_t context, const GEOSGeometry* g) {
    Box b;
    geos_check(context, GEOSGeom_getExtent_r(context, g, &b.xmin, &b.ymin, &b.xmax, &b.ymax),
               "Error getting geometry extent.");
    return b;
}

std::vector<Box> component_extents(GEOSContextHandle_t context, const GEOSGeometry* g) {
    std::vector<Box> boxes;
    component_extents(context, g, boxes);
    return boxes;
}

void component_extents(GEOSContextHandle_t context, const GEOSGeometry* g, std::vector<Box>& out) {
    const int n = geos_int(context, GEOSGetNumGeometries_r(context, g), "Error getting geometry extent.");
    out.clear();
    // The component count is an upper bound, since empty components add no box.
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The part still belongs to g, so it is neither held nor destroyed here.
        const GEOSGeometry* part =
            geos_ptr(context, GEOSGetGeometryN_r(context, g, i), "Error getting geometry extent.");
        // Must come before geometry_extent, which throws for an empty geometry. With three
        // components of which the second is empty, out gets two boxes and out[1] is the third
        // component's, so positions in out are not component indices.
        if (geos_bool(context, GEOSisEmpty_r(context, part), "Error calling GEOSisEmpty_r.")) continue;
        out.push_back(geometry_extent(context, part));
    }
}

bool is_ccw(GEOSContextHandle_t context, const GEOSCoordSequence* seq) {
    char flag = 0;
    geos_check(context, GEOSCoordSeq_isCCW_r(context, seq, &flag), "Error calling GEOSCoordSeq_isCCW_r.");
    return flag != 0;
}

std::vector<Coordinate> read_coordinates(GEOSContextHandle_t context, const GEOSCoordSequence* seq) {
    std::vector<Coordinate> coords;
    read_coordinates(context, seq, coords);
    return coords;
}

void read_coordinates(GEOSContextHandle_t context, const GEOSCoordSequence* seq, std::vector<Coordinate>& out) {
    unsigned int size = 0;
    geos_check(context, GEOSCoordSeq_getSize_r(context, seq, &size), "Error calling GEOSCoordSeq_getSize.");
    out.resize(size);
    // An empty vector has no out[0] to point at; a sequence of size 0 just leaves out empty.
    if (size > 0) {
        // The two zeros ask for neither Z nor M, so GEOS writes two doubles per coordinate: 3
        // coordinates fill 6 doubles, exactly out[0] to out[2].
        geos_check(context, GEOSCoordSeq_copyToBuffer_r(context, seq, &out[0].x, 0, 0), "Error reading coordinates.");
    }
}

CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const Coordinate* begin, const Coordinate* end) {
    const auto n = static_cast<std::size_t>(end - begin);
    // Checked before the cast below, which would otherwise wrap a larger count to a small one and
    // silently drop coordinates.
    if (n > std::numeric_limits<unsigned int>::max()) throw std::runtime_error("Too many coordinates for GEOS.");
    // An empty range may come with a null begin, which must not be dereferenced.
    GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(context, n > 0 ? &begin->x : nullptr,
                                                           static_cast<unsigned int>(n), 0, 0);
    return CoordSeqHolder(geos_ptr(context, seq, "Error creating coordinate sequence."), CoordSeqDeleter{context});
}

CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const std::vector<Coordinate>& coords) {
    return make_coord_seq(context, coords.data(), coords.data() + coords.size());
}

GeomHolder box_geometry(GEOSContextHandle_t context, const Box& box) {
    GEOSGeometry* g = GEOSGeom_createRectangle_r(context, box.xmin, box.ymin, box.xmax, box.ymax);
    return hold(context, geos_ptr(context, g, "Error creating rectangle."));
}

// Relies on earlier errors on this context having been read: one still pending would make a
// point's valid 0 throw.
int geometry_dimension(GEOSContextHandle_t context, const GEOSGeometry* g) {
    const int dimension = GEOSGeom_getDimensions_r(context, g);
    // 0 is both a point's dimension and the failure value.
    if (dimension == 0) geos_check_reported(context, "Error calling GEOSGeom_getDimensions_r.");
    return dimension;
}

}  // namespace zonix
