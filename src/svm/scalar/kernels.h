#pragma once

// Array kernels of the scalar build. A kernel defined in namespace `kernels` below replaces the generic
// one of the same name (svm/array_kernels.inc) in this build only; it must have the signature listed in
// svm/kernel_signatures.def, which the build checks. Kernels not defined here are the generic ones.
// Included only by svm/scalar/interpreter.cc, after QUARVO_SVM_NS is defined; rules: svm/README.md.

#include "svm/array_kernels.inc"

namespace quarvo::scalar {

namespace {

namespace kernels {

// None yet: every kernel of this build is the generic one, compiled with this build's target options.

}  // namespace kernels

}  // namespace

}  // namespace quarvo::scalar
