#include "zonix/geos/center_locator.h"

#include <stdexcept>

namespace zonix {

CenterLocator::CenterLocator(GEOSContextHandle_t context, const GEOSGeometry* g, const Grid<bounded_extent>& grid)
    : grid_(grid), context_(context), polygon_(nullptr, GeomDeleter{context}), prepared_(nullptr, PreparedDeleter{context}) {
    const GEOSGeometry* target = g;
    if (GEOSGeom_getDimensions_r(context, g) == 1) {
        GEOSGeometry* shell = GEOSGeom_clone_r(context, g);
        if (shell == nullptr) throw std::runtime_error("Error cloning ring.");
        polygon_.reset(GEOSGeom_createPolygon_r(context, shell, nullptr, 0));
        if (!polygon_) throw std::runtime_error("Error creating polygon from ring.");
        target = polygon_.get();
    }
    prepared_.reset(GEOSPrepare_r(context, target));
    if (!prepared_) throw std::runtime_error("Error preparing geometry.");
}

bool CenterLocator::contains_center(std::size_t row, std::size_t col) const {
    const char r = GEOSPreparedContainsXY_r(context_, prepared_.get(), grid_.center_x(col), grid_.center_y(row));
    if (r == 2) throw std::runtime_error("Error calling GEOSPreparedContainsXY_r.");
    return r != 0;
}

}  // namespace zonix
