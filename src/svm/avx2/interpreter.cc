// The interpreter, the AVX2 build: compiled with AVX2, FMA and BMI2 (target options set per directory
// in CMakeLists.txt). Kernels specialised for this build go here, before the shared source, each with its
// QUARVO_SVM_OWN_<NAME> switch.

#define QUARVO_SVM_NS avx2
#include "svm/interpreter_shared.inc"
