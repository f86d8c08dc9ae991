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

    // The generic kernels' T and T_DAG forms as this build compiles them: ((re - im) c, (im + re) c), and
    // (c re + c im, c im - c re) with the first product of each fused.
    template <bool kForward>
    static Vec eighth_turn(Vec x) {
        const __m256d c = _mm256_set1_pd(kInvSqrt2);
        const __m256d swapped = _mm256_permute_pd(x, 0b0101);  // (im, re) per amplitude
        if constexpr (kForward) {
            return _mm256_mul_pd(_mm256_addsub_pd(x, swapped), c);
        } else {
            return _mm256_fmsubadd_pd(c, x, _mm256_mul_pd(c, swapped));
        }
    }
    // The expansions' form, compiled differently: T_DAG is (c re + q, q - c re) with q = c im rounded.
    template <bool kForward>
    static Vec eighth_turn_copy(Vec x) {
        if constexpr (kForward) {
            return eighth_turn<true>(x);
        } else {
            const __m256d c = _mm256_set1_pd(kInvSqrt2);
            const __m256d q = _mm256_mul_pd(c, _mm256_permute_pd(x, 0b1111));  // c im in both halves
            return _mm256_fmadd_pd(_mm256_set_pd(-kInvSqrt2, kInvSqrt2, -kInvSqrt2, kInvSqrt2),
                                   _mm256_permute_pd(x, 0b0000), q);
        }
    }
    static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
    static Vec scale(Vec a, double s) { return _mm256_mul_pd(a, _mm256_set1_pd(s)); }
    static Vec zero() { return _mm256_setzero_pd(); }
    static Vec square_add(Vec acc, Vec a) { return _mm256_fmadd_pd(a, a, acc); }
    static double total(Vec a) {
        const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
    }
};

void cnot(const ExecContext &ctx, uint32_t c, uint32_t t) { lane_cnot<Avx2Lanes>(ctx, c, t); }
void cz(const ExecContext &ctx, uint32_t a, uint32_t b) { lane_cz<Avx2Lanes>(ctx, a, b); }
void swap(const ExecContext &ctx, uint32_t a, uint32_t b) { lane_swap<Avx2Lanes>(ctx, a, b); }


void multi_cnot(const ExecContext &ctx, uint32_t t, uint64_t mask) {
    if (*ctx.active_k < Avx2Lanes::kLogWidth) {
        return generic::multi_cnot(ctx, t, mask);
    }
    lane_multi_cnot<Avx2Lanes>(ctx, t, mask);
}

void multi_cz(const ExecContext &ctx, uint32_t c, uint64_t mask) {
    if (*ctx.active_k < Avx2Lanes::kLogWidth) {
        return generic::multi_cz(ctx, c, mask);
    }
    lane_multi_cz<Avx2Lanes>(ctx, c, mask);
}

// On the lane axis a vector holds one pair, so the lane kernel turns two amplitudes to keep one: the
// generic pair loop (which the compiler vectorises over the upper amplitudes alone) measured twice as
// fast there (kernel benchmark, k = 6 and 10).
void eighth_turn(const ExecContext &ctx, uint32_t a, bool forward) {
    if (*ctx.active_k < Avx2Lanes::kLogWidth || a == 0) {
        return generic::eighth_turn(ctx, a, forward);
    }
    lane_eighth_turn<Avx2Lanes>(ctx, a, forward);
}

void expand_eighth_turn(const ExecContext &ctx, bool forward) {
    if (*ctx.active_k < Avx2Lanes::kLogWidth) {
        return generic::expand_eighth_turn(ctx, forward);
    }
    lane_expand_eighth_turn<Avx2Lanes>(ctx, forward);
}

void meas_z_weights(const ExecContext &ctx, double *w) {
    if (*ctx.active_k <= Avx2Lanes::kLogWidth) {
        return generic::meas_z_weights(ctx, w);
    }
    lane_meas_z_weights<Avx2Lanes>(ctx, w);
}

void meas_x_weights(const ExecContext &ctx, uint32_t a, double *w) {
    if (*ctx.active_k <= Avx2Lanes::kLogWidth) {
        return generic::meas_x_weights(ctx, a, w);
    }
    lane_meas_x_weights<Avx2Lanes>(ctx, a, w);
}

void meas_x_fold(const ExecContext &ctx, uint32_t a, int branch) {
    if (*ctx.active_k <= Avx2Lanes::kLogWidth) {
        return generic::meas_x_fold(ctx, a, branch);
    }
    lane_meas_x_fold<Avx2Lanes>(ctx, a, branch);
}

}  // namespace kernels

// Lane kernels of the batched array handlers (svm/batch_array_handlers.inc).
namespace batch_lanes {

// Four table lookups per gather.
[[maybe_unused]] void lookup16(const double *table, const uint8_t *index, double *out) {
    for (uint32_t l = 0; l < 64; l += 4) {
        uint32_t four;
        memcpy(&four, index + l, sizeof four);
        const __m128i idx = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(four)));
        _mm256_storeu_pd(out + l, _mm256_i32gather_pd(table, idx, 8));
    }
}

}  // namespace batch_lanes

}  // namespace

}  // namespace quarvo::avx2
