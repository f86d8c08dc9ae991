#pragma once

// The CPU features that decide which interpreter build can run.

namespace quarvo {

// Each flag is set only when the CPU reports the feature and, for the vector features, the operating
// system has enabled the register state they need (YMM for AVX2/FMA; opmask and ZMM for AVX-512).
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool bmi2 = false;
    bool avx512f = false;
    bool avx512dq = false;
};

CpuFeatures detect_cpu_features();

}  // namespace quarvo
