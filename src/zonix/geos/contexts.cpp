#include "zonix/geos/contexts.h"

namespace zonix {
namespace {

// Created during static initialisation, so both exist as soon as the library is loaded. They are
// never finished: features held by Python may be released during interpreter shutdown, after
// static destructors could already have run.
const GEOSContextHandle_t feature_context = GEOS_init_r();
const GEOSContextHandle_t copy_context = GEOS_init_r();

}  // namespace

GEOSContextHandle_t feature_geometry_context() { return feature_context; }

GEOSContextHandle_t geometry_copy_context() { return copy_context; }

}  // namespace zonix
