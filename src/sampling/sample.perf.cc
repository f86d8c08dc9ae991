// Sampling-loop benchmark: CPU time per shot (getrusage, this process) and wall time per shot of the
// natural-noise samplers on circuit files, best of several trials, with the load average seen. Each file
// is compiled once, as `quarvo.compile` does without passes; `--postselect` post-selects every detector
// and times `sample_survivors` (records counted, not kept), otherwise `sample` with every array skipped
// but the detectors. A plain memory-copy figure from the same run puts the times in proportion to the
// machine's speed at the moment.
//
// Build with -DQUARVO_BUILD_BENCHMARKS=ON, then run
//   build/<name>/quarvo_sample_bench [--shots N] [--trials T] [--threads N] [--postselect] FILE.stim ...
// (benchmarks/cultivation.py writes cultivation-class circuits: `cultivation.py --distance 3 > c3.stim`).

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/hir_module.h"
#include "hir/trace.h"
#include "sampling/sample.h"

using namespace quarvo;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
    double cpu = 1e300, wall = 1e300;  // best seconds of one trial
};

template <typename Body>
Timing best_of(int trials, const Body &body) {
    Timing best;
    for (int t = 0; t < trials; ++t) {
        const double c0 = cpu_seconds(), w0 = wall_seconds();
        body();
        best.cpu = std::min(best.cpu, cpu_seconds() - c0);
        best.wall = std::min(best.wall, wall_seconds() - w0);
    }
    return best;
}

// Seconds per byte of a 64 MiB copy, best of the trials: the machine's pace in this run.
double copy_seconds_per_byte(int trials) {
    const size_t bytes = size_t{64} << 20;
    std::vector<char> a(bytes, 1), b(bytes, 0);
    const Timing t = best_of(trials, [&] {
        std::memcpy(b.data(), a.data(), bytes);
        a[b[bytes / 2] & 1] ^= 1;  // keep the copy observable
    });
    return t.wall / static_cast<double>(bytes);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t shots = 100000;
    int trials = 5;
    int threads = 1;
    bool postselect = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shots" && i + 1 < argc) {
            shots = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--trials" && i + 1 < argc) {
            trials = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--postselect") {
            postselect = true;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--shots N] [--trials T] [--threads N] [--postselect] FILE.stim ...\n",
                     argv[0]);
        return 2;
    }
    omp_set_num_threads(threads);
    double load[1] = {0};
    getloadavg(load, 1);
    const double copy = copy_seconds_per_byte(trials);
    std::printf("load average %.2f, %d thread(s), %u shots per trial, best of %d; memcpy %.2f GB/s\n", load[0],
                threads, shots, trials, 1e-9 / copy);
    std::printf("%-40s %5s %7s %12s %12s %10s\n", "circuit", "rank", "instrs", "cpu ns/shot", "wall ns/shot",
                "passed");
    for (const std::string &path : files) try {
        const HirModule hir = trace(parse(read_file(path)));
        const std::vector<uint8_t> mask(postselect ? hir.num_detectors : 0, 1);
        const CompiledModule program = lower(hir, mask, {}, {});
        SampleOptions options;
        options.measurements = false;
        options.observables = postselect;
        options.exp_vals = false;
        uint64_t passed = 0;
        const Timing t = best_of(trials, [&] {
            if (postselect) {
                passed = sample_survivors(program, shots, uint64_t{7}, false, options).passed_shots;
            } else {
                passed = sample(program, shots, uint64_t{7}, options).detectors.size() != 0 ? shots : 0;
            }
        });
        std::printf("%-40s %5u %7zu %12.1f %12.1f %10llu\n", path.c_str(), program.peak_rank,
                    program.bytecode.size(), 1e9 * t.cpu / shots, 1e9 * t.wall / shots,
                    static_cast<unsigned long long>(passed));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}
