/*
 * Maps a backend to its build's batched array-instruction entry; AVX2 and AVX512 cases exist only
 * when their builds are compiled in.
 */
#include "svm/batch_array_step.h"

namespace quarvo {

BatchArrayStep batch_array_step(Backend build) {
    switch (build) {
        case Backend::SCALAR:
            return scalar::batch_array_step;
#if QUARVO_HAS_AVX2_BUILD
        case Backend::AVX2:
            return avx2::batch_array_step;
#endif
#if QUARVO_HAS_AVX512_BUILD
        case Backend::AVX512:
            return avx512::batch_array_step;
#endif
        default:
            // A backend not compiled in yields null, so callers must check before calling.
            return nullptr;
    }
}

}  // namespace quarvo
