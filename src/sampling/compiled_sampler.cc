/*
 * Runs a compiled program's shots repeatedly from one seeded generator. The constructor
 * fingerprints the program, may derive an early-post-selection copy and a noise-run table, and
 * fills a ShotPlan. It then asks the batch cost model whether natural-noise shots run batched.
 * Every sampling call locks the mutex and checks that the fingerprint still matches. It then gets
 * a ShotRunner from plan_call and hands it, with natural noise or k forced faults, to the shared
 * shot loops. plan_call counts natural shots across calls, and that count decides when the
 * noiseless run tree is built or regrown.
 */
#include "sampling/compiled_sampler.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "hir/hir_module.h"  // the noise site records the fingerprint counts
#include "sampling/batch_cost.h"
#include "sampling/early_postselection.h"
#include "sampling/sampling_tuning.h"
#include "svm/defer_class.h"  // kDeferMinActive
#include "svm/noise_sites.h"
#include "svm/parallel_for.h"  // kParallelMinRank
#include "svm/state.h"

namespace quarvo {

namespace {

// Past this many shots seen every tree budget is at its cap.
constexpr uint64_t kTreeFullShots =
    std::max(uint64_t{kMaxRunTreeStretches} * kShotsPerTreeStretch, uint64_t{kMaxRunTreeStretches / 4} * kShotsPerTailSegment);

// Natural noise: each shot starts by drawing the gap to its first faulty site.
MakeShotFaults natural_noise(const CompiledModule &program) {
    // Both lambdas hold the program by reference, so the module must outlive the sampler.
    return [&program]() -> ShotFaults {
        return [&program](SchrodingerState &state) { draw_first_noise_site(program, state); };
    };
}

// Per pc of `early`: 1 for a check placed before some instruction that preceded it in `program`.
std::vector<uint8_t> moved_checks(const CompiledModule &program, const CompiledModule &early) {
    // A check's detector list identifies it in both programs; what it has moved past are the other
    // instructions before it.
    auto others_before = [](const CompiledModule &p) {
        // Keyed by the check's detector list index; each non-check instruction before it adds one
        // to its count.
        std::unordered_map<uint32_t, uint64_t> out;
        uint64_t others = 0;
        for (const Instruction &ins : p.bytecode) {
            if (ins.op() == Opcode::OP_POSTSELECT) {
                out[ins.target_list_index] = others;
            } else {
                ++others;
            }
        }
        return out;
    };
    const auto before = others_before(program);
    const auto after = others_before(early);
    std::vector<uint8_t> moved(early.bytecode.size(), 0);
    for (uint64_t pc = 0; pc < early.bytecode.size(); ++pc) {
        const Instruction &ins = early.bytecode[pc];
        if (ins.op() == Opcode::OP_POSTSELECT) {
            // A check moved when fewer other instructions precede it in early than in program,
            // e.g. 3 instead of 5. at() throws if a check's list appears in only one of the two
            // programs.
            moved[pc] = after.at(ins.target_list_index) < before.at(ins.target_list_index);
        }
    }
    return moved;
}

}  // namespace

uint64_t program_fingerprint(const CompiledModule &program) {
    // FNV-1a over 64-bit words; instructions are zeroed before they are built, so their bytes are defined.
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint64_t word) {
        h ^= word;
        h *= 0x100000001b3ull;
    };
    // The raw instruction bytes are hashed eight at a time, and any trailing bytes one by one.
    const auto *bytes = reinterpret_cast<const unsigned char *>(program.bytecode.data());
    const size_t size = program.bytecode.size() * sizeof(Instruction);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        mix(word);
    }
    for (; i < size; ++i) mix(bytes[i]);
    // Mixing in the length and the module's counts means a change to these fields alters the hash
    // even when the instruction bytes are unchanged.
    mix(program.bytecode.size());
    mix(program.peak_rank);
    mix(program.total_meas_slots);
    mix(program.num_qubits);
    mix(program.num_detectors);
    mix(program.num_observables);
    mix(program.num_exp_vals);
    mix(program.constant_pool.noise_sites.size());
    mix(program.constant_pool.readout_noise.size());
    return h;
}

CompiledSampler::CompiledSampler(const CompiledModule &program, std::optional<uint64_t> seed,
                                 const SamplerSwitches &switches)
    : program_(&program), switches_(switches), fingerprint_(program_fingerprint(program)), runs_(&program) {
    if (switches_.threads < 0) {
        throw std::invalid_argument("threads must be at least 0 (0: the OpenMP thread count)");
    }
    if (seed.has_value()) {
        generator_.seed_from(*seed);
    } else {
        generator_.seed_from_entropy();
    }
    // with_early_postselection may return an empty optional, in which case shots run the program
    // as written.
    if (switches_.early_postselection) {
        early_ = with_early_postselection(program);
    }
    if (early_.has_value()) {
        runs_ = &*early_;
        moved_check_ = moved_checks(program, *early_);
    }
    // The table serves the deferral too (its deferrable counts), so it is built when either is on.
    if (switches_.step_over_noise_runs || switches_.defer_array) {
        noise_runs_ = find_noise_runs(*runs_);
    }
    plan_.early_postselection = early_.has_value();
    plan_.step_over_noise_runs = switches_.step_over_noise_runs;
    // Deferral needs an array rank of at least kDeferMinActive, and blocks run in parallel only
    // below kParallelMinRank. Tree sharing depends on the parallel blocks.
    plan_.defer_array = switches_.defer_array && runs_->array_rank() >= kDeferMinActive;
    plan_.parallel_blocks = runs_->array_rank() < kParallelMinRank;
    plan_.share_noiseless_run = switches_.share_noiseless_run && plan_.parallel_blocks;
    // Must come last: it reads plan_.share_noiseless_run and plan_.parallel_blocks set just above.
    plan_batching();
}

void CompiledSampler::plan_batching() {
    const uint32_t asked = switches_.batch_width;
    // 0 passes this check and means the cost model chooses; 100 or anything above kMaxBatchWidth
    // throws.
    if (asked % 64 != 0 || asked > kMaxBatchWidth) {
        throw std::invalid_argument("batch_width must be a multiple of 64 from 64 to " + std::to_string(kMaxBatchWidth) +
                                    " (0: the cost model's choice)");
    }
    plan_.batch_width = asked;
    if (switches_.batched == BatchMode::OFF) {
        plan_.batch_note = "switched off";
        return;
    }
    // The batched loop runs the program as written: post-selection only clears a shot's live bit, so moving
    // the checks up would gain nothing. The per-shot estimate is of the program shots would run.
    const bool tree = plan_.share_noiseless_run && plan_.parallel_blocks;
    // An explicit width is used as given; the cost model picks only when it was 0.
    const uint32_t width = asked != 0 ? asked : cheapest_batch_width(*program_, *runs_, tree);
    plan_.batch_width = width;
    // A non-empty refusal names why this program cannot run batched, and batching stays off
    // whatever the mode.
    const std::string refusal = batch_refusal(*program_, width);
    if (!refusal.empty()) {
        plan_.batch_note = refusal;
        return;
    }
    const BatchCost cost = estimate_batch_cost(*program_, *runs_, width, tree);
    plan_.per_shot_ns = cost.per_shot_ns;
    plan_.batched_ns = cost.batched_ns;
    const std::string estimates = " (" + std::to_string(static_cast<uint64_t>(cost.batched_ns)) + " ns per shot batched, " +
                                  std::to_string(static_cast<uint64_t>(cost.per_shot_ns)) + " shot by shot)";
    // In AUTO mode batching needs a strictly lower estimate; ties, and NaN estimates, stay shot by
    // shot. ON skips this test.
    if (switches_.batched == BatchMode::AUTO && !(cost.batched_ns < cost.per_shot_ns)) {
        plan_.batch_note = "the cost model prefers shot by shot" + estimates;
        return;
    }
    plan_.batch_note = switches_.batched == BatchMode::ON ? "switched on" : "the cost model prefers batches" + estimates;
    plan_.batched = true;
    // plan_call switches to the batched path only when this object exists.
    batch_ = std::make_unique<BatchProgram>(*program_);
}

ShotRunner CompiledSampler::plan_call(uint32_t shots, bool natural_noise) {
    ShotRunner runner;
    runner.program = runs_;
    // A null pointer tells the shot loop that there is no noise-run table or moved-check map.
    runner.span.noise_runs = noise_runs_.empty() ? nullptr : noise_runs_.data();
    runner.span.step_noise_runs = plan_.step_over_noise_runs;
    runner.span.defer_array = plan_.defer_array;
    runner.moved_check = moved_check_.empty() ? nullptr : moved_check_.data();
    // Kernels from kParallelMinRank on use the OpenMP team themselves (and a state per thread would
    // multiply the memory), so blocks then run on the calling thread. The k-fault draw tables are shared
    // state, so k-fault shots run as one stream.
    runner.shot_blocks = natural_noise;
    // threads = 0 takes the OpenMP maximum, never less than 1.
    const int team = switches_.threads > 0 ? switches_.threads : std::max(omp_get_max_threads(), 1);
    runner.threads = natural_noise && plan_.parallel_blocks ? team : 1;
    plan_.threads = runner.threads;

    // Tree fields are reset on each call, so the plan always describes the latest call.
    plan_.tree_used = false;
    plan_.tree_note.clear();
    // k-fault calls return before the shot count grows, so they never size or trigger the tree.
    if (!natural_noise) {
        plan_.tree_note = "k-fault shots run from the start";
        return runner;
    }
    natural_shots_ += shots;
    if (batch_ != nullptr) {
        // Batches run the program as written (no early post-selection copy), each thread's batches from
        // their blocks' streams.
        runner.program = program_;
        runner.batch = batch_.get();
        runner.batch_width = plan_.batch_width;
        plan_.tree_note = "shots run batched";
        plan_.tree_sized_for = 0;
        plan_.tree_stretches = 0;
        return runner;
    }
    if (!switches_.share_noiseless_run) {
        plan_.tree_note = "switched off";
    } else if (!plan_.parallel_blocks) {
        plan_.tree_note = "peak rank at or above the threaded-kernel rank";
    } else if (natural_shots_ < kTreeMinShots) {
        plan_.tree_note = "too few shots seen";
    } else {
        // Sized for the shots seen so far, regrown as they multiply: repeated small calls end with the
        // tree one large call would build.
        const bool grow = tree_sized_for_ == 0 ||
                          (tree_sized_for_ < kTreeFullShots && natural_shots_ >= kTreeRegrowth * tree_sized_for_);
        if (grow) {
            const uint64_t seen = std::min(natural_shots_, kTreeFullShots);
            tree_ = build_noiseless_run_tree(
                *runs_, noise_runs_.empty() ? find_noise_runs(*runs_) : noise_runs_,
                static_cast<uint32_t>(std::min<uint64_t>(kMaxRunTreeStretches, seen / kShotsPerTreeStretch)),
                static_cast<uint32_t>(std::min<uint64_t>(kMaxRunTreeStretches / 4, seen / kShotsPerTailSegment)));
            if (tree_ != nullptr) {
                prune_unhelpful_branches(*tree_);
            }
            // Recorded even when the build returned null, so a failed build is retried only after
            // enough further shots.
            tree_sized_for_ = natural_shots_;
        }
        if (tree_ == nullptr) {
            plan_.tree_note = "nothing to share (the noiseless run draws before its first noise, or sites out of order)";
        }
    }
    plan_.tree_sized_for = tree_ != nullptr ? tree_sized_for_ : 0;
    plan_.tree_stretches = tree_ != nullptr ? tree_->stretches.size() : 0;
    // The tree is handed to the runner only on the path that set no note.
    if (tree_ != nullptr && plan_.tree_note.empty()) {
        runner.tree = tree_.get();
        plan_.tree_used = true;
    }
    return runner;
}

void CompiledSampler::check_program_unchanged() const {
    if (program_fingerprint(*program_) != fingerprint_) {
        throw std::logic_error("the program was changed after its sampler was compiled; compile a new sampler");
    }
}

SampleBatch CompiledSampler::sample(uint32_t shots, const SampleOptions &options) {
    // The lock serializes calls, because they share generator_, the plan, the statistics and the
    // shot count; successive calls continue one random stream.
    std::lock_guard<std::mutex> lock(mutex_);
    check_program_unchanged();
    const ShotRunner runner = plan_call(shots, true);
    return sample_shots(runner, shots, generator_, options, natural_noise(*program_), last_stats_);
}

SurvivorBatch CompiledSampler::sample_survivors(uint32_t shots, bool keep_records, const SampleOptions &options) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_program_unchanged();
    const ShotRunner runner = plan_call(shots, true);
    return sample_surviving_shots(runner, shots, generator_, keep_records, options, natural_noise(*program_),
                                  last_stats_);
}

SampleBatch CompiledSampler::sample_k(uint32_t shots, uint32_t k, const SampleOptions &options) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_program_unchanged();
    const ShotRunner runner = plan_call(shots, false);
    // The draw tables live for this call only; forced_faults fills them and the runner reads them.
    FaultDrawTables tables;
    return sample_shots(runner, shots, generator_, options, forced_faults(*program_, k, tables), last_stats_);
}

SurvivorBatch CompiledSampler::sample_k_survivors(uint32_t shots, uint32_t k, bool keep_records,
                                                  const SampleOptions &options) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_program_unchanged();
    const ShotRunner runner = plan_call(shots, false);
    FaultDrawTables tables;
    return sample_surviving_shots(runner, shots, generator_, keep_records, options,
                                  forced_faults(*program_, k, tables), last_stats_);
}

// Returns a copy taken under the lock, so the caller never sees a plan that plan_call is still
// rewriting.
ShotPlan CompiledSampler::plan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_;
}

ShotStats CompiledSampler::last_stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_stats_;
}

uint64_t CompiledSampler::natural_shots_seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return natural_shots_;
}

// Renders the plan as one line of switches, then tree and batch details. The tree size appears
// only when a tree exists, and the batch note always ends the line.
std::string describe(const ShotPlan &plan) {
    auto on = [](bool b) { return b ? "on" : "off"; };
    std::string out;
    out += "early_postselection=" + std::string(on(plan.early_postselection));
    out += ", step_over_noise_runs=" + std::string(on(plan.step_over_noise_runs));
    out += ", defer_array=" + std::string(on(plan.defer_array));
    out += ", share_noiseless_run=" + std::string(on(plan.share_noiseless_run));
    out += ", threads=" + std::to_string(plan.threads);
    if (plan.tree_sized_for != 0) {
        out += ", tree=" + std::to_string(plan.tree_stretches) + " stretches for " +
               std::to_string(plan.tree_sized_for) + " shots";
    }
    if (!plan.tree_note.empty()) {
        out += ", no tree: " + plan.tree_note;
    }
    out += ", batched=" + std::string(on(plan.batched));
    if (plan.batched) {
        out += " (" + std::to_string(plan.batch_width) + " shots)";
    }
    out += ": " + plan.batch_note;
    return out;
}

}  // namespace quarvo
