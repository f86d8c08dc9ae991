// The interpreter, the generic build: baseline x86-64 instructions only (target options per directory in CMakeLists.txt). Its array kernels are
// svm/scalar/kernels.h; everything else is the shared build source. Rules: svm/README.md.

#define QUARVO_SVM_NS scalar
#include "svm/scalar/kernels.h"
#include "svm/handlers.inc"
#include "svm/batch_handlers.inc"
