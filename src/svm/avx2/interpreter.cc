// The interpreter, the AVX2 build: compiled with AVX2, FMA and BMI2 (target options set per directory
// in CMakeLists.txt). Kernels specialised for this build go in a header of this
// directory named by QUARVO_SVM_KERNELS (see the shared source); until then it runs the portable ones.

#define QUARVO_SVM_NS avx2
#include "svm/interpreter_shared.inc"
