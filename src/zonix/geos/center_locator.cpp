/*
 * Tests whether grid cell centres lie inside a geometry, which the constructor prepares once for
 * many point queries.
 */
#include "zonix/geos/center_locator.h"

#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"

namespace zonix {

CenterLocator::CenterLocator(GEOSContextHandle_t context, const GEOSGeometry* g, const Grid<bounded_extent>& grid)
    : grid_(grid), context_(context), polygon_(nullptr, GeomDeleter{context}), prepared_(nullptr, PreparedDeleter{context}) {
    const GEOSGeometry* target = g;
    if (geometry_dimension(context, g) == 1) {
        // The new polygon takes ownership of its shell, so it gets a clone and g stays the
        // caller's.
        GEOSGeometry* shell = geos_ptr(context, GEOSGeom_clone_r(context, g), "Error cloning ring.");
        GEOSGeometry* polygon = GEOSGeom_createPolygon_r(context, shell, nullptr, 0);
        polygon_.reset(geos_ptr(context, polygon, "Error creating polygon from ring."));
        target = polygon_.get();
    }
    // The prepared geometry refers to target without copying it, so polygon_, or g when no polygon
    // was built, must outlive it.
    prepared_.reset(geos_ptr(context, GEOSPrepare_r(context, target), "Error preparing geometry."));
}

bool CenterLocator::contains_center(std::size_t row, std::size_t col) const {
    // A centre exactly on the boundary is not contained.
    const char inside = GEOSPreparedContainsXY_r(context_, prepared_.get(), grid_.center_x(col), grid_.center_y(row));
    return geos_bool(context_, inside, "Error calling GEOSPreparedContainsXY_r.");
}

}  // namespace zonix
