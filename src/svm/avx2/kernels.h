#pragma once

// Array kernels of the avx2 build. A kernel defined in namespace `kernels` below replaces the generic
// one of the same name (svm/array_kernels.inc) in this build only; it must have the signature listed in
// svm/kernel_signatures.def, which the build checks. Kernels not defined here are the generic ones.
// Included only by svm/avx2/interpreter.cc, after QUARVO_SVM_NS is defined; rules: svm/README.md.

#include <immintrin.h>

#include "svm/array_kernels.inc"

namespace quarvo::avx2 {

namespace {

namespace kernels {

// Two amplitudes per __m256d: axis 0 is the lane axis.
struct Avx2Lanes {
    static constexpr uint32_t kLogWidth = 1;
    using Vec = __m256d;
    using Mask = __m256d;  // all-ones doubles in the selected lanes (blendv reads the sign bits)
    using Sign = __m256d;
    static Vec load(const Amp *p) { return _mm256_loadu_pd(reinterpret_cast<const double *>(p)); }
    static void store(Amp *p, Vec x) { _mm256_storeu_pd(reinterpret_cast<double *>(p), x); }
    static Mask mask(unsigned lanes) {
        const long long l0 = (lanes & 1u) ? -1 : 0, l1 = (lanes & 2u) ? -1 : 0;
        return _mm256_castsi256_pd(_mm256_set_epi64x(l1, l1, l0, l0));
    }
    static Sign sign(unsigned lanes) { return _mm256_and_pd(mask(lanes), _mm256_set1_pd(-0.0)); }
    static Vec select(Mask m, Vec a, Vec b) { return _mm256_blendv_pd(a, b, m); }
    static Vec permute(Vec a, unsigned) { return _mm256_permute2f128_pd(a, a, 0x01); }  // x is 1
    static Vec flip(Vec a, Sign s) { return _mm256_xor_pd(a, s); }
};

void cnot(const ExecContext &ctx, uint32_t c, uint32_t t) { lane_cnot<Avx2Lanes>(ctx, c, t); }
void cz(const ExecContext &ctx, uint32_t a, uint32_t b) { lane_cz<Avx2Lanes>(ctx, a, b); }
void swap(const ExecContext &ctx, uint32_t a, uint32_t b) { lane_swap<Avx2Lanes>(ctx, a, b); }

// multi_cnot stays generic here: two-lane blends per pair measured slower than the generic conditional
// swap (kernel benchmark, k = 10).

void multi_cz(const ExecContext &ctx, uint32_t c, uint64_t mask) {
    if (*ctx.active_k < Avx2Lanes::kLogWidth) {
        return generic::multi_cz(ctx, c, mask);
    }
    lane_multi_cz<Avx2Lanes>(ctx, c, mask);
}

}  // namespace kernels

}  // namespace

}  // namespace quarvo::avx2
