#pragma once

// Each area of the extension module registers its names through one function; module.cc calls them in
// the module's definition order.

#include <nanobind/nanobind.h>

namespace quarvo::python {

void bind_errors(nanobind::module_ &m);           // ParseError and the exception table
void bind_vm_globals(nanobind::module_ &m);       // svm_backend, thread count, _num_optypes, _num_opcodes, _runnable_builds
void bind_circuit(nanobind::module_ &m);          // GateType, Target, AstNode, Circuit, parse, parse_file
void bind_hir(nanobind::module_ &m);              // OpType, HeisenbergOp, HirModule, trace
void bind_hir_passes(nanobind::module_ &m);       // HIR pass classes, HirPassManager
void bind_reference_syndrome(nanobind::module_ &m);  // compute_reference_syndrome
void bind_bytecode_passes(nanobind::module_ &m);  // bytecode pass classes, BytecodePassManager
void bind_program(nanobind::module_ &m);          // Opcode, Instruction, Program, lower, compile
void bind_sampling(nanobind::module_ &m);         // sample, sample_survivors
void bind_state(nanobind::module_ &m);            // State, execute
void bind_pickling(nanobind::module_ &m);         // pickling and copying of Program and Circuit
void bind_analysis(nanobind::module_ &m);         // k-fault samplers, statevector, probabilities
void bind_fault_signatures(nanobind::module_ &m);  // fault signatures and candidate sets (internal)

}  // namespace quarvo::python
