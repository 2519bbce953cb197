#include "zonix/geos/coordinates.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

namespace zonix {

// read_coordinates and make_coord_seq copy whole buffers into and out of vectors of Coordinate.
static_assert(sizeof(Coordinate) == 2 * sizeof(double) && std::is_standard_layout_v<Coordinate>,
              "Coordinate must have the layout of an x, y buffer");

Box geometry_extent(GEOSContextHandle_t context, const GEOSGeometry* g) {
    Box b;
    if (!GEOSGeom_getExtent_r(context, g, &b.xmin, &b.ymin, &b.xmax, &b.ymax)) {
        throw std::runtime_error("Error getting geometry extent.");
    }
    return b;
}

std::vector<Box> component_extents(GEOSContextHandle_t context, const GEOSGeometry* g) {
    const int n = GEOSGetNumGeometries_r(context, g);
    if (n < 0) throw std::runtime_error("Error getting geometry extent.");
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const GEOSGeometry* part = GEOSGetGeometryN_r(context, g, i);
        if (part == nullptr) throw std::runtime_error("Error getting geometry extent.");
        if (GEOSisEmpty_r(context, part) == 1) continue;
        boxes.push_back(geometry_extent(context, part));
    }
    return boxes;
}

bool is_ccw(GEOSContextHandle_t context, const GEOSCoordSequence* seq) {
    char flag = 0;
    if (!GEOSCoordSeq_isCCW_r(context, seq, &flag)) throw std::runtime_error("Error calling GEOSCoordSeq_isCCW_r.");
    return flag != 0;
}

std::vector<Coordinate> read_coordinates(GEOSContextHandle_t context, const GEOSCoordSequence* seq) {
    unsigned int size = 0;
    if (!GEOSCoordSeq_getSize_r(context, seq, &size)) throw std::runtime_error("Error calling GEOSCoordSeq_getSize.");
    std::vector<Coordinate> coords(size);
    if (size > 0 && !GEOSCoordSeq_copyToBuffer_r(context, seq, &coords[0].x, 0, 0)) {
        throw std::runtime_error("Error reading coordinates.");
    }
    return coords;
}

CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const Coordinate* begin, const Coordinate* end) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (n > std::numeric_limits<unsigned int>::max()) throw std::runtime_error("Too many coordinates for GEOS.");
    GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(context, n > 0 ? &begin->x : nullptr,
                                                           static_cast<unsigned int>(n), 0, 0);
    if (seq == nullptr) throw std::runtime_error("Error creating coordinate sequence.");
    return CoordSeqHolder(seq, CoordSeqDeleter{context});
}

CoordSeqHolder make_coord_seq(GEOSContextHandle_t context, const std::vector<Coordinate>& coords) {
    return make_coord_seq(context, coords.data(), coords.data() + coords.size());
}

GeomHolder box_geometry(GEOSContextHandle_t context, const Box& box) {
    GEOSGeometry* g = GEOSGeom_createRectangle_r(context, box.xmin, box.ymin, box.xmax, box.ymax);
    if (g == nullptr) throw std::runtime_error("Error creating rectangle.");
    return hold(context, g);
}

}  // namespace zonix
