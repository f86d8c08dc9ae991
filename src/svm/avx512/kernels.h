#pragma once

// Array kernels of the avx512 build. A kernel defined in namespace `kernels` below replaces the generic
// one of the same name (svm/array_kernels.inc) in this build only; it must have the signature listed in
// svm/kernel_signatures.def, which the build checks. Kernels not defined here are the generic ones.
// Included only by svm/avx512/interpreter.cc, after QUARVO_SVM_NS is defined; rules: svm/README.md.

#include <immintrin.h>

#include "svm/cpu_features.h"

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

    // The generic kernels' T and T_DAG forms as this build compiles them: ((re - im) c, (im + re) c) (the
    // difference and sum exact before the product, as x * 1 -+ swapped), and (c re + c im, c im - c re)
    // with the first product of each fused.
    template <bool kForward>
    static Vec eighth_turn(Vec x) {
        const __m512d c = _mm512_set1_pd(kInvSqrt2);
        const __m512d swapped = _mm512_mask_permute_pd(x, 0xFF, x, 0x55);  // (im, re) per amplitude
        if constexpr (kForward) {
            return _mm512_mul_pd(_mm512_fmaddsub_pd(x, _mm512_set1_pd(1.0), swapped), c);
        } else {
            return _mm512_fmsubadd_pd(c, x, _mm512_mul_pd(c, swapped));
        }
    }
    // The expansions' form, compiled differently: T_DAG is (c re + q, q - c re) with q = c im rounded.
    template <bool kForward>
    static Vec eighth_turn_copy(Vec x) {
        if constexpr (kForward) {
            return eighth_turn<true>(x);
        } else {
            const __m512d c = _mm512_set1_pd(kInvSqrt2);
            const __m512d q = _mm512_mul_pd(c, _mm512_mask_permute_pd(x, 0xFF, x, 0xFF));  // c im twice
            const __m512d signed_c = _mm512_set_pd(-kInvSqrt2, kInvSqrt2, -kInvSqrt2, kInvSqrt2, -kInvSqrt2,
                                                   kInvSqrt2, -kInvSqrt2, kInvSqrt2);
            return _mm512_fmadd_pd(signed_c, _mm512_mask_permute_pd(x, 0xFF, x, 0x00), q);
        }
    }
    static Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
    static Vec scale(Vec a, double s) { return _mm512_mul_pd(a, _mm512_set1_pd(s)); }
    static Vec zero() { return _mm512_setzero_pd(); }
    static Vec square_add(Vec acc, Vec a) { return _mm512_fmadd_pd(a, a, acc); }
    static double total(Vec a) {
        // Halves, then quarters, then neighbours (the masked forms: GCC 12 warns on the unmasked ones).
        a = _mm512_add_pd(a, _mm512_mask_shuffle_f64x2(a, 0xFF, a, a, _MM_SHUFFLE(1, 0, 3, 2)));
        a = _mm512_add_pd(a, _mm512_mask_shuffle_f64x2(a, 0xFF, a, a, _MM_SHUFFLE(2, 3, 0, 1)));
        a = _mm512_add_pd(a, _mm512_mask_permute_pd(a, 0xFF, a, 0x55));
        return _mm512_cvtsd_f64(a);
    }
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

void eighth_turn(const ExecContext &ctx, uint32_t a, bool forward) {
    if (*ctx.active_k < Avx512Lanes::kLogWidth) {
        return generic::eighth_turn(ctx, a, forward);
    }
    lane_eighth_turn<Avx512Lanes>(ctx, a, forward);
}

void expand_eighth_turn(const ExecContext &ctx, bool forward) {
    if (*ctx.active_k < Avx512Lanes::kLogWidth) {
        return generic::expand_eighth_turn(ctx, forward);
    }
    lane_expand_eighth_turn<Avx512Lanes>(ctx, forward);
}

void meas_z_weights(const ExecContext &ctx, double *w) {
    if (*ctx.active_k <= Avx512Lanes::kLogWidth) {
        return generic::meas_z_weights(ctx, w);
    }
    lane_meas_z_weights<Avx512Lanes>(ctx, w);
}

void meas_x_weights(const ExecContext &ctx, uint32_t a, double *w) {
    if (*ctx.active_k <= Avx512Lanes::kLogWidth) {
        return generic::meas_x_weights(ctx, a, w);
    }
    lane_meas_x_weights<Avx512Lanes>(ctx, a, w);
}

void meas_x_fold(const ExecContext &ctx, uint32_t a, int branch) {
    if (*ctx.active_k <= Avx512Lanes::kLogWidth) {
        return generic::meas_x_fold(ctx, a, branch);
    }
    lane_meas_x_fold<Avx512Lanes>(ctx, a, branch);
}

// Population count of each 64-bit lane: VPOPCNTQ (AVX512_VPOPCNTDQ, outside this build's flags, so written
// out and reached only when the CPU has it: popcount_instruction_enabled) or the bit-slice sum.
template <bool kInstruction>
__m512i lane_popcount(__m512i x) {
    if constexpr (kInstruction) {
        __m512i count;
        __asm__("vpopcntq %1, %0" : "=v"(count) : "v"(x));
        return count;
    } else {
        const __m512i m1 = _mm512_set1_epi64(0x5555555555555555ll);
        const __m512i m2 = _mm512_set1_epi64(0x3333333333333333ll);
        const __m512i m4 = _mm512_set1_epi64(0x0f0f0f0f0f0f0f0fll);
        x = _mm512_sub_epi64(x, _mm512_and_si512(_mm512_srli_epi64(x, 1), m1));
        x = _mm512_add_epi64(_mm512_and_si512(x, m2), _mm512_and_si512(_mm512_srli_epi64(x, 2), m2));
        x = _mm512_and_si512(_mm512_add_epi64(x, _mm512_srli_epi64(x, 4)), m4);
        return _mm512_srli_epi64(_mm512_mullo_epi64(x, _mm512_set1_epi64(0x0101010101010101ll)), 56);
    }
}

// Eight destination amplitudes per step: stored indices and turn counts in 64-bit lanes, the sources
// gathered as real and imaginary parts, the turns looked up by lane permutes; the same products as the
// generic kernel. Kept out of line so that its vector spills do not realign the caller's frame.
template <bool kPopcountInstruction>
[[gnu::noinline]] void relabel_turn_with(Amp *out, const Amp *src, const RelabelTables &t) {
    const __m512d turn_re = _mm512_loadu_pd(kTurnRe), turn_im = _mm512_loadu_pd(kTurnIm);
    const __m512i p1 = _mm512_set1_epi64(static_cast<long long>(t.p1));
    const __m512i p2 = _mm512_set1_epi64(static_cast<long long>(t.p2));
    const __m512i seven = _mm512_set1_epi64(7);
    // (re0..re7, im0..im7) -> (re0, im0, .., re3, im3) and (re4, im4, .., re7, im7).
    const __m512i first_four = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const __m512i last_four = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
    const double *re_base = reinterpret_cast<const double *>(src);
    const uint64_t lo_size = uint64_t{1} << t.lo_bits;
    const auto load = [](const uint64_t *p) { return _mm512_loadu_si512(static_cast<const void *>(p)); };
    for (uint64_t y = 0; y < (uint64_t{1} << t.hi_bits); ++y) {
        const __m512i hi_index = _mm512_set1_epi64(static_cast<long long>(t.hi_index[y]));
        const __m512i hi_odd = _mm512_set1_epi64(static_cast<long long>(t.hi_odd[y]));
        const __m512i hi_turns = _mm512_set1_epi64(static_cast<long long>(t.hi_turns[y]));
        double *row = reinterpret_cast<double *>(out + (y << t.lo_bits));
        for (uint64_t x = 0; x < lo_size; x += 8) {
            const __m512i index = _mm512_slli_epi64(_mm512_xor_si512(load(t.lo_index + x), hi_index), 1);
            const __m512i both = _mm512_and_si512(load(t.lo_odd + x), hi_odd);
            const __m512i c1 = lane_popcount<kPopcountInstruction>(_mm512_and_si512(both, p1));
            const __m512i c2 = lane_popcount<kPopcountInstruction>(_mm512_and_si512(both, p2));
            __m512i r = _mm512_add_epi64(load(t.lo_turns + x), hi_turns);
            r = _mm512_sub_epi64(r, _mm512_add_epi64(_mm512_slli_epi64(c1, 1), _mm512_slli_epi64(c2, 2)));
            r = _mm512_and_si512(r, seven);
            const __m512d wr = _mm512_permutexvar_pd(r, turn_re), wi = _mm512_permutexvar_pd(r, turn_im);
            const __m512d are = _mm512_i64gather_pd(index, re_base, 8);
            const __m512d aim = _mm512_i64gather_pd(index, re_base + 1, 8);
            const __m512d re = _mm512_fmsub_pd(are, wr, _mm512_mul_pd(aim, wi));
            const __m512d im = _mm512_fmadd_pd(are, wi, _mm512_mul_pd(aim, wr));
            _mm512_storeu_pd(row + 2 * x, _mm512_permutex2var_pd(re, first_four, im));
            _mm512_storeu_pd(row + 2 * x + 8, _mm512_permutex2var_pd(re, last_four, im));
        }
    }
}

void relabel_turn(Amp *out, const Amp *src, const RelabelTables &t) {
    if (t.lo_bits < 3) {
        return generic::relabel_turn(out, src, t);
    }
    if (popcount_instruction_enabled()) {
        return relabel_turn_with<true>(out, src, t);
    }
    relabel_turn_with<false>(out, src, t);
}

}  // namespace kernels

// Lane kernels of the batched array handlers (svm/batch_array_handlers.inc).
namespace batch_lanes {

// Eight table lookups per instruction: the 16-double table sits in two registers.
[[maybe_unused]] void lookup16(const double *table, const uint8_t *index, double *out) {
    const __m512d lo = _mm512_loadu_pd(table), hi = _mm512_loadu_pd(table + 8);
    for (uint32_t l = 0; l < 64; l += 8) {
        const __m512i idx = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(index + l)));
        _mm512_storeu_pd(out + l, _mm512_permutex2var_pd(lo, idx, hi));
    }
}

}  // namespace batch_lanes

}  // namespace

}  // namespace quarvo::avx512
