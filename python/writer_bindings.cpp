#include "bindings.h"

namespace zonix {

void bind_writer(pybind11::module_& /*m*/) {}

}  // namespace zonix
