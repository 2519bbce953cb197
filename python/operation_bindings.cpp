#include "bindings.h"

namespace zonix {

void bind_operations(pybind11::module_& /*m*/) {}

}  // namespace zonix
