/*
 * Defines the _quarvo_core extension module: it sets the module docstring and a version function,
 * then registers each group of bindings in a fixed order.
 */
#include <nanobind/nanobind.h>

#include "python/bindings.h"

namespace nb = nanobind;

NB_MODULE(_quarvo_core, m) {
    m.doc() = "Quarvo core C++ extension module";
    quarvo::python::bind_errors(m);
    m.def("version", []() { return QUARVO_VERSION; }, "Return the Quarvo version string");
    quarvo::python::bind_vm_globals(m);
    quarvo::python::bind_circuit(m);
    quarvo::python::bind_hir(m);
    quarvo::python::bind_hir_passes(m);
    quarvo::python::bind_reference_syndrome(m);
    quarvo::python::bind_bytecode_passes(m);
    quarvo::python::bind_program(m);
    quarvo::python::bind_sampling(m);
    quarvo::python::bind_state(m);
    // Pickling comes after bind_program and bind_circuit because it looks up the already-bound
    // Program and Circuit classes.
    quarvo::python::bind_pickling(m);
    quarvo::python::bind_analysis(m);
    quarvo::python::bind_fault_signatures(m);
}
