// The scalar build's batched array handlers behind batch_array_step (svm/batch_array_step.h), compiled with
// this build's target options. Rules: svm/README.md.

#include "svm/batch_context.h"

#define QUARVO_SVM_NS scalar
// The per-shot kernels come along for the shared helpers; most go unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "svm/scalar/kernels.h"
#pragma GCC diagnostic pop

namespace quarvo::scalar {
namespace {
#include "svm/batch_array_handlers.inc"
}  // namespace
}  // namespace quarvo::scalar

#include "svm/batch_array_step.inc"
