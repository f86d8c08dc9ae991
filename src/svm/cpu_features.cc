#include "svm/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace quarvo {

namespace {

constexpr uint32_t kOsxsaveBit = 1u << 27;  // CPUID.1:ECX, XGETBV is usable
constexpr uint64_t kXcr0Ymm = 0x6;          // SSE and AVX (upper YMM) state
constexpr uint64_t kXcr0Zmm = 0xE6;         // plus opmask, ZMM_Hi256 and Hi16_ZMM state

// XCR0, or 0 when the OS does not expose XGETBV. Written as raw asm: the intrinsic needs -mxsave.
uint64_t read_xcr0() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & kOsxsaveBit) == 0) {
        return 0;
    }
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuFeatures detect_cpu_features() {
    __builtin_cpu_init();
    const uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & kXcr0Ymm) == kXcr0Ymm;
    const bool zmm_state = (xcr0 & kXcr0Zmm) == kXcr0Zmm;
    CpuFeatures f;
    f.avx2 = ymm_state && __builtin_cpu_supports("avx2");
    f.fma = ymm_state && __builtin_cpu_supports("fma");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.avx512f = zmm_state && __builtin_cpu_supports("avx512f");
    f.avx512dq = zmm_state && __builtin_cpu_supports("avx512dq");
    f.avx512vpopcntdq = zmm_state && __builtin_cpu_supports("avx512vpopcntdq");
    return f;
}

namespace {

std::atomic<bool> &popcount_instruction() {
    static std::atomic<bool> on{detect_cpu_features().avx512vpopcntdq};
    return on;
}

}  // namespace

bool popcount_instruction_enabled() { return popcount_instruction().load(std::memory_order_relaxed); }

void enable_popcount_instruction(bool on) {
    popcount_instruction().store(on && detect_cpu_features().avx512vpopcntdq, std::memory_order_relaxed);
}

}  // namespace quarvo
