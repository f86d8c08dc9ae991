/*
 * Draws, for each shot, exactly k fault sites from the distribution of which independent sites
 * fire given that exactly k do, and writes them into the VM state. build_fault_draw_tables
 * validates the stratum and then picks one of two paths: a partial shuffle when all probabilities
 * are equal, or otherwise a walk over a table of elementary symmetric sums of odds weights. That
 * table moves to the log domain when its plain sums leave the normal double range.
 * draw_forced_faults runs once per shot and splits the sorted draw into quantum noise sites and
 * readout entries. The tables are shared mutable state: the permutation path reshuffles them in
 * place on every shot, so shots drawing from one table form a single stream.
 */
#include "sampling/k_fault.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "common/allocation_check.h"
#include "hir/hir_module.h"
#include "sampling/compiled_sampler.h"
#include "sampling/shot_loop.h"
#include "svm/noise_sites.h"  // kNoNoiseSite
#include "svm/state.h"

namespace quarvo {

namespace {

// Clamping p at this bound gives a site with p >= 1 a large finite odds weight instead of an
// infinite one or a division by zero.
constexpr double kMaxOddsProbability = 0.999999999999999;
constexpr double kMaxOdds = 1000799917193442.5;  // kMaxOddsProbability / (1 - kMaxOddsProbability)

// Decides the permutation path; an empty or one-element list counts as all equal.
bool all_equal(const std::vector<double> &p) {
    if (p.size() <= 1) {
        return true;
    }
    // NaN compares false both ways, so it does not break equality.
    return std::none_of(p.begin() + 1, p.end(), [&](double v) { return v < p[0] || v > p[0]; });
}

// A negative p gets weight 0, so the site is never drawn. For example, p = 0.5 gives 1 and p =
// 0.75 gives 3.
double clamped_odds(double p) {
    if (p < 0) {
        return 0.0;
    }
    if (p > kMaxOddsProbability) {
        return kMaxOdds;
    }
    return p / (1 - p);
}

std::vector<double> allocate_table(uint64_t rows, uint32_t k) {
    std::vector<double> table;
    const uint64_t width = uint64_t{k} + 1;
    // Checks rows * width against the maximum size by dividing, so the product itself cannot
    // overflow before the size check.
    if (rows > table.max_size() / width) {
        throw std::length_error("k-fault symmetric-sum table exceeds the maximum vector size");
    }
    check_allocation(rows * width * sizeof(double), "the k-fault table of " + std::to_string(rows) + " x " +
                                                        std::to_string(width) + " entries");
    table.assign(rows * width, 0.0);
    return table;
}

// True when every entry [i][j] that is mathematically positive (j at most the number of sites among
// i .. N-1 that can fire) is a finite normal double, so that the ratios of the draw are accurate. A site
// whose odds weight underflowed to 0 still counts: its entries must then come from the log domain.
bool table_is_representable(const std::vector<double> &probabilities, const std::vector<double> &table,
                            uint32_t k) {
    const size_t n = probabilities.size();
    const size_t stride = size_t{k} + 1;
    uint64_t positive = 0;
    // Walks the rows from N down to 0, so `positive` counts the sites i .. N-1 with p > 0. Row N
    // checks only its entry for j = 0.
    for (size_t i = n + 1; i-- > 0;) {
        if (i < n && probabilities[i] > 0) {
            ++positive;
        }
        const uint64_t top = std::min<uint64_t>(k, positive);
        for (uint64_t j = 0; j <= top; ++j) {
            const double e = table[i * stride + j];
            // The test e < DBL_MIN rejects zeros and subnormals as well as entries too small to
            // divide accurately.
            if (!std::isfinite(e) || e < DBL_MIN) {
                return false;
            }
        }
    }
    return true;
}

// ln of the clamped odds, taken from the probability itself: p / (1 - p) of a subnormal p, once rescaled,
// may round to 0 and lose a site that can fire.
double log_odds(double p) {
    // NaN, zero and negative p all map to ln 0, so such a site never fires in the log domain.
    if (!(p > 0)) {
        return -std::numeric_limits<double>::infinity();
    }
    if (p > kMaxOddsProbability) {
        return std::log(kMaxOdds);
    }
    return std::log(p) - std::log1p(-p);
}

double log_add(double a, double b) {
    if (a < b) {
        std::swap(a, b);
    }
    // Returning early when both arguments are -inf avoids computing -inf minus -inf, which is NaN.
    if (b == -std::numeric_limits<double>::infinity()) {
        return a;
    }
    return a + std::log1p(std::exp(b - a));
}

// ln of the symmetric sums, for weights whose plain sums leave the double range; w becomes the ln odds.
std::vector<double> build_log_symmetric_sum_table(const std::vector<double> &probabilities, std::vector<double> &w,
                                                  uint32_t k) {
    const double minus_inf = -std::numeric_limits<double>::infinity();
    const size_t n = probabilities.size();
    const size_t stride = size_t{k} + 1;
    // Overwrites w in place, so w must already hold N entries.
    std::transform(probabilities.begin(), probabilities.end(), w.begin(), log_odds);
    std::vector<double> table = allocate_table(n + 1, k);
    // -inf is ln 0 for entries whose order exceeds the number of remaining sites; column 0 is set
    // to ln 1 = 0 just below.
    std::fill(table.begin(), table.end(), minus_inf);
    for (size_t i = 0; i <= n; ++i) {
        table[i * stride] = 0.0;
    }
    for (size_t i = n; i-- > 0;) {
        const uint64_t top = std::min<uint64_t>(k, n - i);
        for (uint64_t j = 1; j <= top; ++j) {
            // The same recurrence as the plain table, E[i][j] = w_i E[i+1][j-1] + E[i+1][j], taken
            // as logarithms.
            table[i * stride + j] = log_add(table[(i + 1) * stride + j - 1] + w[i], table[(i + 1) * stride + j]);
        }
    }
    return table;
}

double uniform_from(SchrodingerState &state) {
    // Uses the top 53 bits times 2^-53, giving a value in [0, 1) that is never 1.
    return static_cast<double>(state.rng.next() >> 11) * 0x1.0p-53;
}

// Sequential conditional sampling: site i is taken with its probability of firing given that r of the
// sites i .. N-1 fire. One draw per visited site; stops once all k are chosen.
void draw_weighted(SchrodingerState &state, const FaultDrawTables &t, std::vector<uint32_t> &chosen) {
    const size_t stride = size_t{t.k} + 1;
    const double *e = t.table.data();
    uint64_t r = t.k;
    for (uint64_t i = 0; r > 0 && i < t.num_sites; ++i) {
        double c;
        // When the r faults still needed equal the sites left, every remaining site must fire.
        // Then c = 1 exceeds every possible u.
        if (r == t.num_sites - i) {
            c = 1.0;
        } else if (t.log_domain) {
            const double denom = e[i * stride + r];
            // A denominator of -inf means r faults cannot be placed among the remaining sites, so
            // this site is skipped.
            c = denom > -std::numeric_limits<double>::infinity()
                    ? std::exp(e[(i + 1) * stride + r - 1] + t.weights[i] - denom)
                    : 0.0;
        } else {
            const double denom = e[i * stride + r];
            // c = w_i E[i+1][r-1] / E[i][r]. For example, with w = {1, 2, 3} and k = 2, site 0
            // fires with 1 * 5 / 11.
            c = denom > 0 ? e[(i + 1) * stride + r - 1] * t.weights[i] / denom : 0.0;
        }
        const double u = uniform_from(state);
        if (c > u) {
            chosen.push_back(static_cast<uint32_t>(i));
            --r;
        }
    }
}

// Partial Fisher-Yates shuffle: the first k entries become a uniform k-subset. k draws.
void draw_permutation(SchrodingerState &state, FaultDrawTables &t, std::vector<uint32_t> &chosen) {
    // Each j falls in [i, n). Because the permutation carries over between shots, each shot starts
    // from the previous shuffle, which still yields a uniform subset.
    const uint64_t n = t.num_sites;
    for (uint64_t i = 0; i < t.k; ++i) {
        const uint64_t r = state.rng.next();
        const uint64_t j = i + static_cast<uint64_t>(static_cast<double>(n - i) * 0x1.0p-53 *
                                                     static_cast<double>(r >> 11));
        std::swap(t.permutation[i], t.permutation[j]);
    }
    chosen.assign(t.permutation.begin(), t.permutation.begin() + t.k);
    // Sorting gives the ascending order the weighted path produces, which the readout split and
    // the cursor walk depend on.
    std::sort(chosen.begin(), chosen.end());
}


}  // namespace

// The maker captures program and tables by reference, so both must outlive it and the shot
// function it returns. Each call of the maker rebuilds tables.
MakeShotFaults forced_faults(const CompiledModule &program, uint32_t k, FaultDrawTables &tables) {
    return [&program, k, &tables]() -> ShotFaults {
        tables = build_fault_draw_tables(noise_site_probabilities(program),
                                         static_cast<uint32_t>(program.constant_pool.noise_sites.size()), k);
        return [&tables](SchrodingerState &state) { draw_forced_faults(state, tables); };
    };
}

std::vector<double> noise_site_probabilities(const CompiledModule &program) {
    const ConstantPool &pool = program.constant_pool;
    std::vector<double> out;
    out.reserve(pool.noise_sites.size() + pool.readout_noise.size());
    for (const NoiseSite &site : pool.noise_sites) {
        // A noise site's firing probability is the sum of its channel probabilities. For example,
        // channels 0.01, 0.02 and 0.04 give 0.07.
        double total = 0.0;
        for (const NoiseChannel &channel : site.channels) {
            total += channel.prob;
        }
        out.push_back(total);
    }
    for (const ReadoutNoiseEntry &entry : pool.readout_noise) {
        out.push_back(entry.prob);
    }
    return out;
}

void validate_k_stratum(const std::vector<double> &probabilities, uint32_t k) {
    const uint64_t n = probabilities.size();
    if (n < k) {
        throw std::invalid_argument("k (" + std::to_string(k) + ") exceeds total fault sites (" + std::to_string(n) +
                                    ")");
    }
    uint64_t ones = 0;
    uint64_t zeros = 0;
    for (double p : probabilities) {
        // Sites with p >= 1 must fire and sites with p <= 0 never do. So k must lie in [ones, N -
        // zeros]; for example {1, 0.5, 0} with k = 3 fails because N - zeros = 2.
        ones += p >= 1;
        zeros += p <= 0;
    }
    if (!(k >= ones && n - zeros >= k)) {
        throw std::invalid_argument("k-fault stratum k=" + std::to_string(k) + " has zero probability mass (" +
                                    std::to_string(ones) + " sites have p=1, " + std::to_string(zeros) +
                                    " sites have p=0)");
    }
}

std::vector<double> odds_weights(const std::vector<double> &probabilities) {
    std::vector<double> w(probabilities.size());
    std::transform(probabilities.begin(), probabilities.end(), w.begin(), clamped_odds);
    const double sum = std::accumulate(w.begin(), w.end(), 0.0);
    // When every weight is zero the sum is zero, and the scaling is skipped to avoid dividing by
    // zero.
    if (sum > 0) {
        // Mean 1 keeps the symmetric sums in range; only weight ratios matter to the distribution.
        const double scale = static_cast<double>(w.size()) / sum;
        for (double &v : w) {
            v *= scale;
        }
    }
    return w;
}

std::vector<double> build_symmetric_sum_table(const std::vector<double> &w, uint32_t k) {
    const size_t n = w.size();
    const size_t stride = size_t{k} + 1;
    std::vector<double> table = allocate_table(n + 1, k);
    for (size_t i = 0; i <= n; ++i) {
        table[i * stride] = 1.0;
    }
    // Row N is the empty set: 1 at j = 0 and 0 elsewhere. Entries with j > N - i stay 0. For w =
    // {1, 2, 3} and k = 2 the rows are {1, 6, 11}, {1, 5, 6}, {1, 3, 0} and {1, 0, 0}.
    for (size_t i = n; i-- > 0;) {
        const uint64_t top = std::min<uint64_t>(k, n - i);
        for (uint64_t j = 1; j <= top; ++j) {
            table[i * stride + j] = table[(i + 1) * stride + j - 1] * w[i] + table[(i + 1) * stride + j];
        }
    }
    return table;
}

FaultDrawTables build_fault_draw_tables(const std::vector<double> &probabilities, uint32_t num_quantum_sites,
                                        uint32_t k) {
    validate_k_stratum(probabilities, k);
    FaultDrawTables t;
    t.k = k;
    t.num_quantum_sites = num_quantum_sites;
    t.num_sites = probabilities.size();
    // With equal probabilities the conditional distribution is uniform over k-subsets, so no table
    // is needed.
    t.use_permutation = all_equal(probabilities);
    if (t.use_permutation) {
        t.permutation.resize(probabilities.size());
        std::iota(t.permutation.begin(), t.permutation.end(), 0u);
        return t;
    }
    t.weights = odds_weights(probabilities);
    t.table = build_symmetric_sum_table(t.weights, k);
    if (!table_is_representable(probabilities, t.table, k)) {
        // Releases the plain table before building the log table, so both are never held at once.
        // The call also overwrites t.weights with ln odds.
        t.table.clear();
        t.table.shrink_to_fit();
        t.table = build_log_symmetric_sum_table(probabilities, t.weights, k);
        t.log_domain = true;
    }
    return t;
}

void draw_forced_faults(SchrodingerState &state, FaultDrawTables &tables) {
    // The lists and cursors are reset on every shot so nothing carries over from the previous
    // draw.
    state.forced_noise_sites.clear();
    state.forced_readout_entries.clear();
    state.forced_noise_cursor = 0;
    state.forced_readout_cursor = 0;
    // The chosen sites go straight into the noise list, then the readout ones move to their own list.
    std::vector<uint32_t> &chosen = state.forced_noise_sites;
    if (tables.use_permutation) {
        draw_permutation(state, tables, chosen);
    } else {
        draw_weighted(state, tables, chosen);
    }
    // Since chosen is ascending, lower_bound finds the first readout index. Readout indices are
    // rebased by subtracting Q. For example, with Q = 7 the draw {2, 7, 10} gives noise sites {2}
    // and readout entries {0, 3}.
    const auto first_readout = std::lower_bound(chosen.begin(), chosen.end(), tables.num_quantum_sites);
    for (auto it = first_readout; it != chosen.end(); ++it) {
        state.forced_readout_entries.push_back(*it - tables.num_quantum_sites);
    }
    chosen.erase(first_readout, chosen.end());

    state.forced_fault_mode = true;
    if (!state.forced_noise_sites.empty()) {
        // Primes the VM with the first forced site; the cursor then points at the next one.
        state.next_noise_site = state.forced_noise_sites[0];
        state.forced_noise_cursor = 1;
    } else {
        state.next_noise_site = kNoNoiseSite;
    }
}

SampleBatch sample_k(const CompiledModule &program, uint32_t shots, uint32_t k, std::optional<uint64_t> seed,
                     const SampleOptions &options) {
    // Each call builds a fresh sampler from the seed, so equal seeds reproduce the rows.
    return CompiledSampler(program, seed).sample_k(shots, k, options);
}

SurvivorBatch sample_k_survivors(const CompiledModule &program, uint32_t shots, uint32_t k,
                                 std::optional<uint64_t> seed, bool keep_records, const SampleOptions &options) {
    return CompiledSampler(program, seed).sample_k_survivors(shots, k, keep_records, options);
}

}  // namespace quarvo
