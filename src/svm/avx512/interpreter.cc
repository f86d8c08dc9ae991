// The interpreter, the AVX-512 build: compiled with AVX-512F/DQ on top of the AVX2 set (target options set per directory
// in CMakeLists.txt). Kernels specialised for this build go in a header of this
// directory named by QUARVO_SVM_KERNELS (see the shared source); until then it runs the portable ones.

#define QUARVO_SVM_NS avx512
#include "svm/interpreter_shared.inc"
