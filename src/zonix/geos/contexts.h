#pragma once

#include <geos_c.h>

namespace zonix {

// The two process-wide GEOS contexts, created when the library is loaded and kept until the
// process ends. They are used only under the Python interpreter lock, never concurrently.

// Parses and writes the geometries of Python features.
GEOSContextHandle_t feature_geometry_context();

// Clones and releases the geometries held by map-backed features.
GEOSContextHandle_t geometry_copy_context();

}  // namespace zonix
