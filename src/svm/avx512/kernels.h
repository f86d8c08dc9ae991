#pragma once

// Array kernels of the avx512 build. A kernel defined in namespace `kernels` below replaces the generic
// one of the same name (svm/array_kernels.inc) in this build only; it must have the signature listed in
// svm/kernel_signatures.def, which the build checks. Kernels not defined here are the generic ones.
// Included only by svm/avx512/interpreter.cc, after QUARVO_SVM_NS is defined; rules: svm/README.md.

#include <immintrin.h>

#include "svm/array_kernels.inc"

namespace quarvo::avx512 {

namespace {

namespace kernels {

// Four amplitudes per __m512d: axes 0 and 1 are lane axes.
struct Avx512Lanes {
    static constexpr uint32_t kLogWidth = 2;
    using Vec = __m512d;
    using Mask = __mmask8;  // two mask bits (re, im) per selected lane
    using Sign = __m512i;
    static Vec load(const Amp *p) { return _mm512_loadu_pd(reinterpret_cast<const double *>(p)); }
    static void store(Amp *p, Vec x) { _mm512_storeu_pd(reinterpret_cast<double *>(p), x); }
    static Mask mask(unsigned lanes) {
        // Lane l's bit becomes the pair of bits 2l, 2l + 1.
        constexpr uint8_t kSpread[16] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
                                         0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};
        return static_cast<Mask>(kSpread[lanes & 15]);
    }
    static Sign sign(unsigned lanes) {
        return _mm512_maskz_mov_epi64(mask(lanes), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull)));
    }
    static Vec select(Mask m, Vec a, Vec b) { return _mm512_mask_blend_pd(m, a, b); }
    static Vec permute(Vec a, unsigned x) {
        switch (x) {
            case 1:
                return _mm512_mask_shuffle_f64x2(a, 0xFF, a, a, _MM_SHUFFLE(2, 3, 0, 1));
            case 2:
                return _mm512_mask_shuffle_f64x2(a, 0xFF, a, a, _MM_SHUFFLE(1, 0, 3, 2));
            default:
                return _mm512_mask_shuffle_f64x2(a, 0xFF, a, a, _MM_SHUFFLE(0, 1, 2, 3));
        }
    }
    static Vec flip(Vec a, Sign s) { return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), s)); }
};

void cnot(const ExecContext &ctx, uint32_t c, uint32_t t) { lane_cnot<Avx512Lanes>(ctx, c, t); }
void cz(const ExecContext &ctx, uint32_t a, uint32_t b) { lane_cz<Avx512Lanes>(ctx, a, b); }
void swap(const ExecContext &ctx, uint32_t a, uint32_t b) { lane_swap<Avx512Lanes>(ctx, a, b); }

void multi_cnot(const ExecContext &ctx, uint32_t t, uint64_t mask) {
    if (*ctx.active_k < Avx512Lanes::kLogWidth) {
        return generic::multi_cnot(ctx, t, mask);
    }
    lane_multi_cnot<Avx512Lanes>(ctx, t, mask);
}

void multi_cz(const ExecContext &ctx, uint32_t c, uint64_t mask) {
    if (*ctx.active_k < Avx512Lanes::kLogWidth) {
        return generic::multi_cz(ctx, c, mask);
    }
    lane_multi_cz<Avx512Lanes>(ctx, c, mask);
}

}  // namespace kernels

}  // namespace

}  // namespace quarvo::avx512
