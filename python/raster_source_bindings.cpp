#include "bindings.h"

namespace zonix {

void bind_raster_sources(pybind11::module_& /*m*/) {}

}  // namespace zonix
