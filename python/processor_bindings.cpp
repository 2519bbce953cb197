#include "bindings.h"

namespace zonix {

void bind_processors(pybind11::module_& /*m*/) {}

}  // namespace zonix
