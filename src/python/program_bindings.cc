#include "python/bindings.h"

namespace nb = nanobind;

namespace quarvo::python {

void bind_program(nb::module_ &) {}

}  // namespace quarvo::python
