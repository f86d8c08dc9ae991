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
    bool avx512vpopcntdq = false;  // lane popcounts; used by the avx512 build where present, not required
};

CpuFeatures detect_cpu_features();

// Whether the avx512 build counts bits with VPOPCNTQ: by default where the CPU has AVX512_VPOPCNTDQ.
// Tests switch it off to run the bit-arithmetic path too; switching it on does nothing on other CPUs.
bool popcount_instruction_enabled();
void enable_popcount_instruction(bool on);

}  // namespace quarvo
