// The interpreter, the AVX-512 build: compiled with AVX-512F/DQ on top of the AVX2 set (target options per directory in CMakeLists.txt). Its array kernels are
// svm/avx512/kernels.h; everything else is the shared build source. Rules: svm/README.md.

#define QUARVO_SVM_NS avx512
#include "svm/avx512/kernels.h"
#include "svm/handlers.inc"
#include "svm/batch_handlers.inc"
