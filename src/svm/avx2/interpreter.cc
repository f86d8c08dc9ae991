// The interpreter, the AVX2 build: compiled with AVX2, FMA and BMI2 (target options per directory in CMakeLists.txt). Its array kernels are
// svm/avx2/kernels.h; everything else is the shared build source. Rules: svm/README.md.

#define QUARVO_SVM_NS avx2
#include "svm/avx2/kernels.h"
#include "svm/handlers.inc"
#include "svm/batch_handlers.inc"
