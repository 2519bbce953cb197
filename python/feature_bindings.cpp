#include "bindings.h"

namespace zonix {

void bind_features(pybind11::module_& /*m*/) {}

}  // namespace zonix
