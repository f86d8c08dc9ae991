#include "python/bindings.h"

namespace nb = nanobind;

namespace quarvo::python {

void bind_vm_globals(nb::module_ &) {}

void bind_state(nb::module_ &) {}

}  // namespace quarvo::python
