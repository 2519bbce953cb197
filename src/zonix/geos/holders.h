#pragma once

#include <geos_c.h>

#include <memory>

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

}  // namespace zonix
