// The interpreter, the AVX-512 build: compiled with AVX-512F/DQ on top of the AVX2 set (target options set per directory
// in CMakeLists.txt). Kernels specialised for this build go here, before the shared source, each with its
// QUARVO_SVM_OWN_<NAME> switch.

#define QUARVO_SVM_NS avx512
#include "svm/interpreter_shared.inc"
