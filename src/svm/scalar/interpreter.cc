// The interpreter, the generic build: baseline x86-64 instructions only (target options set per directory
// in CMakeLists.txt). Kernels specialised for this build go here, before the shared source, each with its
// QUARVO_SVM_OWN_<NAME> switch.

#define QUARVO_SVM_NS scalar
#include "svm/interpreter_shared.inc"
