/*
 * Compares detect_cpu_features with the flags line of /proc/cpuinfo, and skips the test where that
 * file cannot be opened.
 */
#include "svm/cpu_features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace quarvo;

// The kernel's view of the CPU (flags it reports only when the OS has enabled the register state).
TEST(cpu_features, agree_with_the_kernel_flags) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo) {
        GTEST_SKIP() << "no /proc/cpuinfo";
    }
    std::set<std::string> flags;
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Reads only the first line that starts with flags, taking its words after the colon as
        // the set.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string w;
            while (words >> w) {
                flags.insert(w);
            }
            break;
        }
    }
    const CpuFeatures f = detect_cpu_features();
    EXPECT_EQ(f.avx2, flags.count("avx2") == 1);
    EXPECT_EQ(f.fma, flags.count("fma") == 1);
    EXPECT_EQ(f.bmi2, flags.count("bmi2") == 1);
    EXPECT_EQ(f.avx512f, flags.count("avx512f") == 1);
    EXPECT_EQ(f.avx512dq, flags.count("avx512dq") == 1);
    // The kernel spells this feature avx512_vpopcntdq, with an underscore, unlike the other names.
    EXPECT_EQ(f.avx512vpopcntdq, flags.count("avx512_vpopcntdq") == 1);
}
