#include "bindings.h"

namespace zonix {

void bind_feature_sources(pybind11::module_& /*m*/) {}

}  // namespace zonix
