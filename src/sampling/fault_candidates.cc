/*
 * Enumerates, for each weight up to a limit, the nondecreasing tuples of fault classes whose XORed
 * signatures pass a branch rule, and checks one set of rows against the same rule. Rows are packed
 * as [post-selected detectors | observables | crossings]. Search then merges equal rows into
 * classes, splits detectors into soft ones (flipped by a pick of a reachable rotation) and hard
 * ones, and groups rotations with their soft detectors into zones. Weights up to 3 are found
 * depth-first, with pruning on hard bits and a bucket lookup for the last class. Weights 4 and up
 * match two pairs of classes through a hash of the detectors that must cancel. Every tuple is
 * confirmed by BranchRule::test, the per-thread results are sorted into one order, and work beyond
 * kMaxRuleTests ends in an exception.
 */
#include "sampling/fault_candidates.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <stdexcept>
#include <unordered_map>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quarvo {

namespace {

using Words = std::vector<uint64_t>;

// Pair probes, and branch-rule tests, that one weight of the pair matching may run (minutes).
constexpr uint64_t kMaxRuleTests = uint64_t{1} << 30;

// The signature parts the rule reads, per row or class: post-selected detectors, observables, crossings.
struct Layout {
    // Word counts of the three parts. total() is the stride of one packed row, so row i starts at
    // word i * total().
    uint32_t wd = 0, wo = 0, wc = 0;
    uint32_t total() const { return wd + wo + wc; }
};

// Rows' signatures packed as [detectors (post-selected only) | observables | crossings].
struct Packed {
    Layout lay;
    std::vector<uint64_t> data;
    const uint64_t *at(size_t i) const { return data.data() + i * lay.total(); }
};

// Copies the first n rows, masking out detectors that are not post-selected, so later XORs and
// tests see only post-selected detectors. A postselected vector shorter than the detector count
// leaves the remaining detectors masked out.
Packed pack(const SignatureRows &rows, const std::vector<uint8_t> &postselected, size_t n) {
    Packed out;
    out.lay = {rows.detectors.words, rows.observables.words, rows.crossings.words};
    out.data.assign(n * out.lay.total(), 0);
    Words mask(out.lay.wd, 0);
    for (uint32_t d = 0; d < rows.detectors.bits; ++d) {
        // Bit d of the mask goes in word d/64 at position d%64; for example, d = 70 sets bit 6 of
        // word 1.
        if (d < postselected.size() && postselected[d]) mask[d >> 6] |= uint64_t{1} << (d & 63);
    }
    for (size_t i = 0; i < n; ++i) {
        uint64_t *dst = out.data.data() + i * out.lay.total();
        for (uint32_t w = 0; w < out.lay.wd; ++w) dst[w] = rows.detectors.row(i)[w] & mask[w];
        for (uint32_t w = 0; w < out.lay.wo; ++w) dst[out.lay.wd + w] = rows.observables.row(i)[w];
        for (uint32_t w = 0; w < out.lay.wc; ++w) dst[out.lay.wd + out.lay.wo + w] = rows.crossings.row(i)[w];
    }
    return out;
}

// True when any of the n words is nonzero; with n = 0 it is false.
bool any(const uint64_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) if (p[i]) return true;
    return false;
}

// The branch rule on summed signatures, reused by the enumerator and is_candidate.
class BranchRule {
   public:
    BranchRule(const FaultSignatures &sig, const std::vector<uint8_t> &postselected)
        : picks_(pack(sig.picks, postselected, sig.num_rotations)), lay_(picks_.lay), nrot_(sig.num_rotations) {
        // The rule is exact only when no pick has a crossing of its own; otherwise test must close
        // the crossed set over the picks' crossings.
        for (uint32_t r = 0; r < nrot_; ++r) {
            if (any(picks_.at(r) + lay_.wd + lay_.wo, lay_.wc)) exact_ = false;
        }
    }
    bool exact() const { return exact_; }
    const Layout &layout() const { return lay_; }
    const uint64_t *pick(uint32_t r) const { return picks_.at(r); }

    // sum: [detectors | observables | crossings]; scratch reused by the caller's thread.
    bool test(const uint64_t *sum, std::vector<uint64_t> &scratch) const {
        // The detector and observable parts (wdo words) are what the elimination below works on;
        // crossings only choose which picks take part.
        const uint32_t wdo = lay_.wd + lay_.wo;
        const uint64_t *cross = sum + wdo;
        Words crossed(cross, cross + lay_.wc);
        if (!exact_) close_over_picks(crossed);
        // With nothing crossed, no pick can change the sum, so it passes only if every
        // post-selected detector is clear and some observable is flipped.
        if (!any(crossed.data(), lay_.wc)) {
            return !any(sum, lay_.wd) && any(sum + lay_.wd, lay_.wo);
        }
        // Detectors outside every crossed pick's support cannot be cleared.
        Words soft(lay_.wd, 0);
        for_each_bit(crossed, [&](uint32_t r) {
            for (uint32_t w = 0; w < lay_.wd; ++w) soft[w] |= picks_.at(r)[w];
        });
        // A detector set in the sum but outside every crossed pick stays set whatever picks are
        // added, so the sum is rejected without elimination.
        for (uint32_t w = 0; w < lay_.wd; ++w) {
            if (sum[w] & ~soft[w]) return false;
        }
        // Echelon basis of the crossed picks on their detector part (pivot: lowest detector bit).
        scratch.clear();
        std::vector<uint32_t> pivots;
        bool kernel_flips_observable = false;
        Words v(wdo);
        for_each_bit(crossed, [&](uint32_t r) {
            std::copy(picks_.at(r), picks_.at(r) + wdo, v.begin());
            reduce(v.data(), scratch, pivots, wdo);
            const int p = lowest(v.data(), lay_.wd);
            // A pick that reduces to no detectors is a combination of crossed picks that clears
            // nothing; if it still flips an observable, any accepted sum can have that observable
            // toggled.
            if (p < 0) {
                kernel_flips_observable |= any(v.data() + lay_.wd, lay_.wo);
            } else {
                scratch.insert(scratch.end(), v.begin(), v.end());
                pivots.push_back(static_cast<uint32_t>(p));
            }
        });
        // The sum reduces to zero on detectors only if some XOR of crossed picks cancels all of
        // its post-selected detectors; if so it passes when the residue or a detector-free
        // combination flips an observable.
        std::copy(sum, sum + wdo, v.begin());
        reduce(v.data(), scratch, pivots, wdo);
        if (any(v.data(), lay_.wd)) return false;
        return kernel_flips_observable || any(v.data() + lay_.wd, lay_.wo);
    }

   private:
    template <typename F>
    void for_each_bit(const Words &bits, F f) const {
        for (uint32_t w = 0; w < bits.size(); ++w) {
            for (uint64_t b = bits[w]; b; b &= b - 1) f(w * 64 + static_cast<uint32_t>(__builtin_ctzll(b)));
        }
    }
    // Index of the lowest set bit over n words, or -1 when all are zero; for example, word 1 =
    // 0b100 gives 66.
    static int lowest(const uint64_t *p, uint32_t n) {
        for (uint32_t w = 0; w < n; ++w) if (p[w]) return static_cast<int>(w * 64 + __builtin_ctzll(p[w]));
        return -1;
    }
    // XORs basis vector k into v whenever v has k's pivot bit set, going through the basis in
    // insertion order; this relies on each basis vector being clear at all earlier pivots.
    static void reduce(uint64_t *v, const std::vector<uint64_t> &basis, const std::vector<uint32_t> &pivots,
                       uint32_t wdo) {
        for (size_t k = 0; k < pivots.size(); ++k) {
            if ((v[pivots[k] >> 6] >> (pivots[k] & 63)) & 1) {
                const uint64_t *b = basis.data() + k * wdo;
                for (uint32_t w = 0; w < wdo; ++w) v[w] ^= b[w];
            }
        }
    }
    // Rotations a pick can reach through the crossings of earlier picks (superset rule).
    void close_over_picks(Words &crossed) const {
        for (uint32_t r = 0; r < nrot_; ++r) {  // picks cross only later rotations: one ascending pass
            if ((crossed[r >> 6] >> (r & 63)) & 1) {
                const uint64_t *c = picks_.at(r) + lay_.wd + lay_.wo;
                for (uint32_t w = 0; w < lay_.wc; ++w) crossed[w] |= c[w];
            }
        }
    }

    Packed picks_;
    Layout lay_;
    uint32_t nrot_;
    bool exact_ = true;
};

// Mixes each word in turn into a 64-bit state, so equal keys hash equal; it is used only for the
// hard-part buckets.
struct KeyHash {
    size_t operator()(const Words &k) const {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (uint64_t w : k) h = (h ^ w) * 0xBF58476D1CE4E5B9ull, h ^= h >> 31;
        return static_cast<size_t>(h);
    }
};

class Search {
   public:
    Search(const FaultSignatures &sig, const std::vector<uint8_t> &postselected, CandidateClasses &out)
        : rule_(sig, postselected), lay_(rule_.layout()) {
        const size_t n = sig.fault_site.size();
        const Packed rows = pack(sig.faults, postselected, n);
        // Classes: rows with equal packed signatures; empty signatures are harmless and left out.
        std::map<Words, uint32_t> index;
        // Rows with an all-zero packed signature stay at UINT32_MAX and belong to no class.
        out.class_of_row.assign(n, UINT32_MAX);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t *p = rows.at(i);
            if (!any(p, lay_.total())) continue;
            Words key(p, p + lay_.total());
            // Class ids follow the first appearance of each signature in row order; cls_ gets a
            // new signature only when a new class is created.
            auto [it, fresh] = index.emplace(key, static_cast<uint32_t>(out.members.size()));
            if (fresh) {
                out.members.emplace_back();
                cls_.insert(cls_.end(), key.begin(), key.end());
            }
            out.members[it->second].push_back(static_cast<uint32_t>(i));
            out.class_of_row[i] = it->second;
        }
        num_classes_ = static_cast<uint32_t>(out.members.size());
        // size_[c] is how many rows share class c, and also how many times c may appear in one
        // tuple.
        for (const auto &m : out.members) size_.push_back(static_cast<uint32_t>(m.size()));
        // Soft detectors: those some pick of a crossable rotation flips. The rest ("hard") must cancel
        // among the faults themselves, so they key the last level of the search.
        soft_.assign(lay_.wd, 0);
        Words crossable(lay_.wc, 0);
        for (uint32_t c = 0; c < num_classes_; ++c) {
            for (uint32_t w = 0; w < lay_.wc; ++w) crossable[w] |= cls(c)[lay_.wd + lay_.wo + w];
        }
        // In the exact case, crossed rotations are always a subset of crossable, since a sum's
        // crossings come only from its classes. So a candidate's detectors outside soft_ must be
        // zero: the rule rejects detectors outside the crossed picks.
        for (uint32_t r = 0; r < sig.num_rotations; ++r) {
            bool reach = (crossable[r >> 6] >> (r & 63)) & 1;
            if (!rule_.exact()) reach = true;  // the closure may reach any rotation
            if (!reach) continue;
            for (uint32_t w = 0; w < lay_.wd; ++w) soft_[w] |= rule_.pick(r)[w];
        }
        build_zones(sig, crossable);
        for (uint32_t c = 0; c < num_classes_; ++c) {
            Words key = hard(cls(c));
            max_hard_ = std::max(max_hard_, popcount(key));
            // Classes are added in increasing c, so each bucket list is sorted, which the
            // lower_bound in last_level depends on. max_hard_ is the most hard bits any single
            // class carries.
            bucket_[key].push_back(c);  // ascending
        }
        out.exact_branch_rule = rule_.exact();
    }

    uint32_t num_classes() const { return num_classes_; }

    // Candidates of weight w: flat list of nondecreasing class tuples; work counter.
    void run(uint32_t w, std::vector<uint32_t> &found, uint64_t &nodes, uint32_t threads) const {
        found.clear();
        nodes = 0;
        const uint32_t T = lay_.total();
        // Weight 1 is the last level on its own: from a zero sum, only classes with no hard bits
        // can pass, and each is tested alone.
        if (w == 1) {
            Words zero(T, 0);
            std::vector<uint32_t> chosen;
            Thread th;
            last_level(zero.data(), 0, chosen, w, th);
            found = std::move(th.found);
            nodes = th.nodes;
            return;
        }
        if (w >= 4) {
            pairs_of_pairs(w, found, nodes, threads);
            return;
        }
        std::vector<Thread> per;
#ifdef _OPENMP
        const int nt = threads ? static_cast<int>(threads) : omp_get_max_threads();
#else
        const int nt = 1;
        (void)threads;
#endif
        per.resize(nt);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt)
        // Each first class is one dynamically scheduled job; descend adds only classes >= c, so
        // each nondecreasing tuple is reached from exactly one job.
        for (int64_t c = 0; c < static_cast<int64_t>(num_classes_); ++c) {
#ifdef _OPENMP
            Thread &th = per[omp_get_thread_num()];
#else
            Thread &th = per[0];
#endif
            std::vector<uint32_t> chosen{static_cast<uint32_t>(c)};
            Words sum(cls(c), cls(c) + T);
            descend(sum.data(), static_cast<uint32_t>(c), chosen, w, th);
        }
        // Deterministic order whatever the thread count.
        std::vector<std::vector<uint32_t>> tuples;
        for (Thread &th : per) {
            nodes += th.nodes;
            for (size_t i = 0; i < th.found.size(); i += w) tuples.emplace_back(th.found.begin() + i, th.found.begin() + i + w);
        }
        // Sorting the tuples gives the same flat list whatever the thread count or the order in
        // which jobs finished.
        std::sort(tuples.begin(), tuples.end());
        for (const auto &t : tuples) found.insert(found.end(), t.begin(), t.end());
    }

    uint32_t num_zones() const { return num_zones_; }

   private:
    // Zones: connected groups of crossable rotations and the soft detectors their picks flip. A branch's
    // picks change only the detectors of zones its faults cross, so every other detector must cancel
    // among the faults. At most 64 zones are told apart (further ones share a bit: a coarser, still
    // necessary, condition).
    void build_zones(const FaultSignatures &sig, const Words &crossable) {
        const uint32_t nd = lay_.wd * 64, nr = sig.num_rotations;
        std::vector<uint32_t> parent(nd + nr);
        for (uint32_t i = 0; i < parent.size(); ++i) parent[i] = i;
        // Path halving: each step points x at its grandparent, which keeps the trees shallow.
        auto find = [&](uint32_t x) {
            while (parent[x] != x) x = parent[x] = parent[parent[x]];
            return x;
        };
        std::vector<uint8_t> used(nr, 0);
        for (uint32_t r = 0; r < nr; ++r) {
            // Each detector a rotation's pick flips joins that rotation's set. In the exact case,
            // rotations no class crosses are left out, because no sum can reach them.
            if (rule_.exact() && !((crossable[r >> 6] >> (r & 63)) & 1)) continue;
            for (uint32_t d = 0; d < nd; ++d) {
                if ((rule_.pick(r)[d >> 6] >> (d & 63)) & 1) {
                    parent[find(nd + r)] = find(d);
                    used[r] = 1;
                }
            }
        }
        std::map<uint32_t, uint32_t> id;
        zone_detectors_.clear();
        rotation_zone_.assign(nr, 0);
        // Zone ids follow first encounter. Past 64, ids wrap modulo 64 and share a bit and a
        // detector mask (ids 64 and 0 are both bit 0). zone_detectors_ therefore never grows
        // beyond 64 entries.
        auto zone_of = [&](uint32_t root) {
            auto [it, fresh] = id.emplace(root, static_cast<uint32_t>(id.size()));
            if (fresh && zone_detectors_.size() < 64) zone_detectors_.emplace_back(lay_.wd, 0);
            return it->second % 64;
        };
        for (uint32_t r = 0; r < nr; ++r) {
            // A rotation whose pick flips no detector keeps a zone mask of 0, so crossing it frees
            // no detector from the must-cancel mask.
            if (used[r]) rotation_zone_[r] = uint64_t{1} << zone_of(find(nd + r));
        }
        // Every soft detector is flipped by a pick of an included rotation, so its root already
        // has a zone id here.
        for (uint32_t d = 0; d < nd; ++d) {
            if (!((soft_[d >> 6] >> (d & 63)) & 1)) continue;
            zone_detectors_[zone_of(find(d))][d >> 6] |= uint64_t{1} << (d & 63);
        }
        num_zones_ = static_cast<uint32_t>(id.size());
        class_zones_.assign(num_classes_, 0);
        for (uint32_t c = 0; c < num_classes_; ++c) {
            const uint64_t *cross = cls(c) + lay_.wd + lay_.wo;
            for (uint32_t r = 0; r < nr; ++r) {
                if ((cross[r >> 6] >> (r & 63)) & 1) class_zones_[c] |= rotation_zone_[r];
            }
            // Without an exact rule, any crossing may reach every rotation through the closure, so
            // the class gets every zone bit and its detectors are all left free.
            if (!rule_.exact() && any(cross, lay_.wc)) class_zones_[c] = ~uint64_t{0};  // the closure reaches anywhere
        }
    }

    // Detectors that must cancel among the faults when the crossed zones are `zones`.
    Words fixed_detectors(uint64_t zones) const {
        // Starts from all bits set and clears the detectors of each zone in `zones`. Hard
        // detectors and the padding bits above the detector count always stay in the mask.
        Words m(lay_.wd, ~uint64_t{0});
        for (size_t z = 0; z < zone_detectors_.size(); ++z) {
            if ((zones >> z) & 1) {
                for (uint32_t w = 0; w < lay_.wd; ++w) m[w] &= ~zone_detectors_[z][w];
            }
        }
        return m;
    }

    // Hash of only the masked detector words, so two sums hash equal whenever they agree on the
    // masked detectors. Equal hashes do not prove equality.
    static uint64_t key_hash(const uint64_t *d, const Words &mask) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (size_t w = 0; w < mask.size(); ++w) h = (h ^ (d[w] & mask[w])) * 0xBF58476D1CE4E5B9ull, h ^= h >> 29;
        return h;
    }

    // Weight w >= 4: a nondecreasing prefix of w - 4 classes, then two pairs (a <= b <= c <= d), matched
    // through a hash of the detectors that must cancel whatever the branch (those outside the crossed
    // zones). The split is canonical (the sorted tuple's last four as (a, b) and (c, d)), and the matching
    // condition depends only on the whole set, so each candidate is found exactly once.
    void pairs_of_pairs(uint32_t w, std::vector<uint32_t> &found, uint64_t &nodes, uint32_t threads) const {
        const uint32_t T = lay_.total();
        struct Pair {
            uint32_t a, b;
            uint64_t zones;
        };
        std::vector<Pair> pairs;
        for (uint32_t a = 0; a < num_classes_; ++a) {
            for (uint32_t b = a; b < num_classes_; ++b) {
                // A pair (a, a) needs at least two rows in class a.
                if (a == b && size_[a] < 2) continue;
                pairs.push_back({a, b, class_zones_[a] | class_zones_[b]});
            }
        }
        // Groups are keyed by the union of the pair's zones; std::map orders them by that key,
        // which fixes group_list's order. Each pair's zones are exactly its group key, which makes
        // the mask below exact for the pairs it compares.
        std::map<uint64_t, std::vector<uint32_t>> groups;
        for (uint32_t i = 0; i < pairs.size(); ++i) groups[pairs[i].zones].push_back(i);
        std::vector<std::pair<uint64_t, const std::vector<uint32_t> *>> group_list;
        for (const auto &[z, list] : groups) group_list.emplace_back(z, &list);
        // Pair sums, once.
        std::vector<uint64_t> pair_sum(pairs.size() * T);
        for (size_t i = 0; i < pairs.size(); ++i) {
            for (uint32_t k = 0; k < T; ++k) pair_sum[i * T + k] = cls(pairs[i].a)[k] ^ cls(pairs[i].b)[k];
        }
        // Prefixes (w - 4 classes, nondecreasing).
        std::vector<std::vector<uint32_t>> prefixes{{}};
        // Builds every nondecreasing (w - 4)-class prefix within the multiplicities; for w = 4 the
        // only prefix is empty.
        for (uint32_t level = 0; level < w - 4; ++level) {
            std::vector<std::vector<uint32_t>> next;
            for (const auto &pre : prefixes) {
                for (uint32_t c = pre.empty() ? 0 : pre.back(); c < num_classes_; ++c) {
                    if (uses(pre, c) >= size_[c]) continue;
                    next.push_back(pre);
                    next.back().push_back(c);
                }
            }
            prefixes = std::move(next);
        }
        std::vector<std::vector<uint32_t>> per_found;
        std::vector<uint64_t> per_nodes;
#ifdef _OPENMP
        const int nt = threads ? static_cast<int>(threads) : omp_get_max_threads();
#else
        const int nt = 1;
        (void)threads;
#endif
        per_found.resize(nt);
        per_nodes.assign(nt, 0);
        // Job = prefix index * number of groups + second group index. For example, 50 prefixes and
        // 10 groups give 500 jobs; with 100 pairs the estimate is 500 * 10 * 100 = 500000 probes,
        // far below 2^30.
        const int64_t jobs = static_cast<int64_t>(prefixes.size() * group_list.size());
        // Every job probes every pair once per zone group: refuse work that cannot end in minutes.
        const double probes = static_cast<double>(jobs) * static_cast<double>(group_list.size()) *
                              static_cast<double>(pairs.size());
        if (probes > static_cast<double>(kMaxRuleTests)) {
            throw std::runtime_error("enumerate_candidates: weight " + std::to_string(w) + " would probe " +
                                     std::to_string(static_cast<uint64_t>(probes)) + " pairs (" +
                                     std::to_string(pairs.size()) + " class pairs in " +
                                     std::to_string(group_list.size()) + " zone groups, " +
                                     std::to_string(prefixes.size()) + " prefixes); lower max_weight");
        }
        std::atomic<uint64_t> tests{0};
        std::atomic<bool> over{false};
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt)
        for (int64_t job = 0; job < jobs; ++job) {
            // Once any thread has gone over the test limit, the remaining jobs return at once. The
            // exception is thrown only after the parallel loop, because an exception may not leave
            // an OpenMP region.
            if (over.load(std::memory_order_relaxed)) continue;
#ifdef _OPENMP
            const int me = omp_get_thread_num();
#else
            const int me = 0;
#endif
            const std::vector<uint32_t> &pre = prefixes[job / group_list.size()];
            const auto &[z2, second] = group_list[job % group_list.size()];
            Words pre_sum(T, 0);
            uint64_t pre_zones = 0;
            for (uint32_t c : pre) {
                for (uint32_t k = 0; k < T; ++k) pre_sum[k] ^= cls(c)[k];
                pre_zones |= class_zones_[c];
            }
            // Every pair must start at or after the prefix's last class, so the whole tuple stays
            // nondecreasing.
            const uint32_t floor = pre.empty() ? 0 : pre.back();
            std::vector<uint32_t> chosen(w);
            Words sum(T);
            std::vector<uint64_t> scratch;
            for (const auto &[z1, first] : group_list) {
                // The must-cancel mask depends on every chosen class's zones: the prefix's, the
                // first group's and the second group's.
                const Words mask = fixed_detectors(pre_zones | z1 | z2);
                // Hash of the second pairs (sorted by key hash).
                std::vector<std::pair<uint64_t, uint32_t>> table;
                table.reserve(second->size());
                for (uint32_t j : *second) {
                    if (pairs[j].a < floor) continue;
                    table.emplace_back(key_hash(&pair_sum[size_t{j} * T], mask), j);
                }
                std::sort(table.begin(), table.end());
                Words probe(lay_.wd);
                for (uint32_t i : *first) {
                    if (pairs[i].a < floor) continue;
                    if (over.load(std::memory_order_relaxed)) break;
                    ++per_nodes[me];
                    // The first pair's detectors XOR the prefix's must equal the second pair's on
                    // the mask for the total to cancel there. Hashing both sides turns that
                    // comparison into a binary search on (hash, j).
                    for (uint32_t k = 0; k < lay_.wd; ++k) probe[k] = pair_sum[size_t{i} * T + k] ^ pre_sum[k];
                    const uint64_t h = key_hash(probe.data(), mask);
                    auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(h, uint32_t{0}));
                    for (; it != table.end() && it->first == h; ++it) {
                        const uint32_t j = it->second;
                        // Keeping only j with a >= i's b means the sorted tuple's last four split
                        // one way into (i, j), so each set is reported once.
                        if (pairs[j].a < pairs[i].b) continue;  // canonical split
                        chosen.assign(pre.begin(), pre.end());
                        chosen.push_back(pairs[i].a);
                        chosen.push_back(pairs[i].b);
                        chosen.push_back(pairs[j].a);
                        chosen.push_back(pairs[j].b);
                        bool too_many = false;
                        // The prefix and the two pairs can each use class c, so multiplicity is
                        // checked on the whole tuple.
                        for (uint32_t c : chosen) too_many |= uses(chosen, c) > size_[c];
                        if (too_many) continue;
                        for (uint32_t k = 0; k < T; ++k) {
                            sum[k] = pre_sum[k] ^ pair_sum[size_t{i} * T + k] ^ pair_sum[size_t{j} * T + k];
                        }
                        // The hash may collide: the fixed detectors must really cancel.
                        bool cancels = true;
                        for (uint32_t k = 0; k < lay_.wd; ++k) cancels &= (sum[k] & mask[k]) == 0;
                        // The test counter counts only sums that really cancel on the mask; the
                        // first test beyond kMaxRuleTests sets `over` and leaves this probe.
                        if (cancels && tests.fetch_add(1, std::memory_order_relaxed) >= kMaxRuleTests) {
                            over.store(true, std::memory_order_relaxed);
                            break;
                        }
                        if (cancels && rule_.test(sum.data(), scratch)) {
                            per_found[me].insert(per_found[me].end(), chosen.begin(), chosen.end());
                        }
                    }
                }
            }
        }
        if (over.load()) {
            throw std::runtime_error("enumerate_candidates: weight " + std::to_string(w) + " needs more than " +
                                     std::to_string(kMaxRuleTests) + " branch-rule tests (the pairs' keys "
                                     "leave too much to the rule); lower max_weight");
        }
        std::vector<std::vector<uint32_t>> tuples;
        for (int t = 0; t < nt; ++t) {
            nodes += per_nodes[t];
            for (size_t i = 0; i < per_found[t].size(); i += w) {
                tuples.emplace_back(per_found[t].begin() + i, per_found[t].begin() + i + w);
            }
        }
        std::sort(tuples.begin(), tuples.end());
        found.clear();
        for (const auto &t : tuples) found.insert(found.end(), t.begin(), t.end());
    }

    // Per-thread results: found holds w class ids per tuple back to back, nodes counts visited
    // nodes, and scratch and tmp are reused buffers for the rule's basis and the last-level sum.
    struct Thread {
        std::vector<uint32_t> found;
        uint64_t nodes = 0;
        std::vector<uint64_t> scratch;
        Words tmp;
    };

    const uint64_t *cls(uint32_t c) const { return cls_.data() + static_cast<size_t>(c) * lay_.total(); }
    // The detector words outside soft_; a candidate's sum must have this part zero.
    Words hard(const uint64_t *p) const {
        Words k(lay_.wd);
        for (uint32_t w = 0; w < lay_.wd; ++w) k[w] = p[w] & ~soft_[w];
        return k;
    }
    static uint32_t popcount(const Words &k) {
        uint32_t n = 0;
        for (uint64_t w : k) n += static_cast<uint32_t>(__builtin_popcountll(w));
        return n;
    }
    // How many times class c already appears in chosen, compared against size_[c] to respect
    // multiplicity.
    static uint32_t uses(const std::vector<uint32_t> &chosen, uint32_t c) {
        return static_cast<uint32_t>(std::count(chosen.begin(), chosen.end(), c));
    }

    // `sum` holds the chosen classes (depth = chosen.size() < w); adds classes >= start.
    void descend(const uint64_t *sum, uint32_t start, std::vector<uint32_t> &chosen, uint32_t w, Thread &th) const {
        ++th.nodes;
        const uint32_t left = w - static_cast<uint32_t>(chosen.size());
        if (left == 1) {
            last_level(sum, start, chosen, w, th);
            return;
        }
        const uint32_t T = lay_.total();
        Words next(T);
        for (uint32_t c = start; c < num_classes_; ++c) {
            // Classes are tried from start upward, repeats included, so each tuple is generated in
            // nondecreasing order only.
            if (uses(chosen, c) >= size_[c]) continue;
            uint32_t hard_weight = 0;
            for (uint32_t k = 0; k < T; ++k) next[k] = sum[k] ^ cls(c)[k];
            for (uint32_t k = 0; k < lay_.wd; ++k) hard_weight += __builtin_popcountll(next[k] & ~soft_[k]);
            // Each of the left - 1 classes still to add can clear at most max_hard_ hard bits. For
            // example, with 5 hard bits, one class left and max_hard_ = 4, no completion can reach
            // zero.
            if (hard_weight > (left - 1) * max_hard_) continue;  // the others cannot cancel it
            chosen.push_back(c);
            descend(next.data(), c, chosen, w, th);
            chosen.pop_back();
        }
    }

    void last_level(const uint64_t *sum, uint32_t start, std::vector<uint32_t> &chosen, uint32_t w, Thread &th) const {
        // The last class must carry exactly the sum's hard bits for them to cancel, so only
        // classes in that bucket are candidates; with none, nothing is tested.
        const auto it = bucket_.find(hard(sum));
        if (it == bucket_.end()) return;
        const uint32_t T = lay_.total();
        th.tmp.resize(T);
        const auto &list = it->second;
        // Only classes >= start are taken, keeping the tuple nondecreasing; the bucket is sorted
        // by class id.
        for (auto c = std::lower_bound(list.begin(), list.end(), start); c != list.end(); ++c) {
            if (uses(chosen, *c) >= size_[*c]) continue;
            for (uint32_t k = 0; k < T; ++k) th.tmp[k] = sum[k] ^ cls(*c)[k];
            if (rule_.test(th.tmp.data(), th.scratch)) {
                th.found.insert(th.found.end(), chosen.begin(), chosen.end());
                th.found.push_back(*c);
            }
        }
        (void)w;
    }

    BranchRule rule_;
    Layout lay_;
    // Each class's packed signature, flat with stride lay_.total(), indexed by class id through
    // cls().
    std::vector<uint64_t> cls_;
    std::vector<uint32_t> size_;
    uint32_t num_classes_ = 0;
    // Detectors some reachable pick flips, or any pick when the rule is not exact; everything else
    // is hard.
    Words soft_;
    uint32_t max_hard_ = 0;
    std::vector<Words> zone_detectors_;
    std::vector<uint64_t> rotation_zone_;
    // Per class, the zone bits of the rotations it crosses; pairs are grouped by their OR.
    std::vector<uint64_t> class_zones_;
    uint32_t num_zones_ = 0;
    // Classes keyed by their hard part, each list in increasing class id.
    std::unordered_map<Words, std::vector<uint32_t>, KeyHash> bucket_;
};

}  // namespace

CandidateClasses enumerate_candidates(const FaultSignatures &sig, const std::vector<uint8_t> &postselected,
                                      uint32_t max_weight, uint32_t threads) {
    // Weights above 8 are refused before any work is done; max_weight 0 builds the classes and
    // returns no candidate lists.
    if (max_weight > 8) throw std::invalid_argument("enumerate_candidates: max_weight above 8");
    CandidateClasses out;
    Search search(sig, postselected, out);
    out.candidates.resize(max_weight);
    out.nodes_visited.resize(max_weight);
    // candidates[w - 1] holds weight w's tuples flat, w class ids each, sorted; nodes_visited[w -
    // 1] is that weight's work count.
    for (uint32_t w = 1; w <= max_weight; ++w) {
        search.run(w, out.candidates[w - 1], out.nodes_visited[w - 1], threads);
    }
    return out;
}

bool is_candidate(const FaultSignatures &sig, const std::vector<uint8_t> &postselected,
                  const std::vector<uint32_t> &rows) {
    const BranchRule rule(sig, postselected);
    const Packed packed = pack(sig.faults, postselected, sig.fault_site.size());
    Words sum(rule.layout().total(), 0);
    // Rows are XORed directly rather than through classes, so a row listed twice cancels itself.
    // An empty list gives a zero sum, which has no observable flipped and so fails the rule.
    for (uint32_t r : rows) {
        if (r >= sig.fault_site.size()) throw std::invalid_argument("is_candidate: fault row out of range");
        for (uint32_t k = 0; k < sum.size(); ++k) sum[k] ^= packed.at(r)[k];
    }
    std::vector<uint64_t> scratch;
    return rule.test(sum.data(), scratch);
}

}  // namespace quarvo
