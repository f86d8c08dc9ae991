#include "python/bindings.h"

namespace nb = nanobind;

namespace quarvo::python {

void bind_bytecode_passes(nb::module_ &) {}

}  // namespace quarvo::python
