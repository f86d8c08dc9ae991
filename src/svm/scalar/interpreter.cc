// The interpreter, the generic build: baseline x86-64 instructions only (target options set per directory
// in CMakeLists.txt). Kernels specialised for this build go in a header of this
// directory named by QUARVO_SVM_KERNELS (see the shared source); until then it runs the portable ones.

#define QUARVO_SVM_NS scalar
#include "svm/interpreter_shared.inc"
