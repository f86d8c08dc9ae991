// The HIR pass base, the stripping and optimisation passes and the HIR pass manager.

#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "hir/drop_non_unitary_pass.h"
#include "hir/hir_module.h"
#include "hir/hir_pass.h"
#include "hir/peephole_fusion_pass.h"
#include "hir/remove_noise_pass.h"
#include "hir/statevector_squeeze_pass.h"
#include "python/bindings.h"
#include "python/usage_guard.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// Forwards to a pass owned by Python; the manager's Python object keeps that pass alive.
class BorrowedPass : public HirPass {
   public:
    // Stores the pointer without taking ownership: the manager owns only this wrapper, and
    // deleting the wrapper leaves the Python pass untouched.
    explicit BorrowedPass(HirPass *pass) : pass_(pass) {}
    // Runs the Python-held pass itself, so counters such as PeepholeFusionPass's cancellations and
    // fusions are updated on that object and can be read from Python after the manager has run.
    void run(HirModule &module) override { pass_->run(module); }

   private:
    HirPass *pass_;  // borrowed, never null
};

}  // namespace

// HirPass is bound first because nanobind needs a base class registered before any class that
// names it as its base.
void bind_hir_passes(nb::module_ &m) {
    // No constructor is bound, so Python cannot create the base directly; only the concrete passes
    // below can be created and added.
    nb::class_<HirPass>(m, "HirPass", "Abstract base class for HIR optimization passes.");

    nb::class_<PeepholeFusionPass, HirPass>(
        m, "PeepholeFusionPass",
        "Symplectic peephole fusion: cancels and fuses T/T-dag gates on the same virtual Pauli axis.")
        .def(nb::init<>())
        .def_prop_ro("cancellations", [](const PeepholeFusionPass &p) { return p.cancellations; },
                     "Operation pairs or single rotations removed as the identity in the last run.")
        .def_prop_ro("fusions", [](const PeepholeFusionPass &p) { return p.fusions; },
                     "Fusions and conversions performed in the last run.")
        .def("__repr__", [](const PeepholeFusionPass &p) {
            // Reports the counters of the most recent run, so a pass that has not yet run shows
            // whatever values the pass starts with.
            return "PeepholeFusionPass(cancellations=" + std::to_string(p.cancellations) +
                   ", fusions=" + std::to_string(p.fusions) + ")";
        });

    // Only a default constructor is exposed, so this pass takes no options from Python.
    nb::class_<StatevectorSqueezePass, HirPass>(
        m, "StatevectorSqueezePass",
        "Bidirectional bubble sort: moves measurements leftward and\n"
        "non-Clifford gates rightward to minimize peak active rank.")
        .def(nb::init<>());

    // Only a default constructor is exposed; the docstring states what the pass removes.
    nb::class_<RemoveNoisePass, HirPass>(
        m, "RemoveNoisePass",
        "Strips all stochastic noise and readout noise ops from the HIR.\n\n"
        "Removes every NOISE and READOUT_NOISE operation with its noise-site and readout tables and empties\n"
        "the source map. It is not part of the default pass list; compute_reference_syndrome() uses it\n"
        "internally to run noiseless reference shots.")
        .def(nb::init<>());

    // Only a default constructor is exposed; the docstring states what the pass keeps and clears.
    nb::class_<DropNonUnitaryPass, HirPass>(
        m, "DropNonUnitaryPass",
        "Drops non-evolution HIR ops so the remaining program is a unitary skeleton.\n\n"
        "Keeps only T gates and phase rotations (with the global weight and final tableau) and clears\n"
        "measurements, feedback, noise, detectors, observables and probes with their counters. It is not\n"
        "part of the default pass list and it is not semantics-preserving.")
        .def(nb::init<>());

    // The manager is exposed with an empty constructor, so every pass comes in through add().
    nb::class_<HirPassManager>(m, "HirPassManager", "Runs a sequence of optimization passes over an HirModule.")
        .def(nb::init<>())
        .def(
            "add",
            [](HirPassManager &manager, HirPass *pass) {
                // add() holds the manager under ExclusiveUse for the whole change to its pass
                // list, while run() below takes only SharedUse on it.
                ExclusiveUse changing(&manager, "HirPassManager");
                // Each call wraps the pass in a new BorrowedPass, so adding the same pass twice
                // makes it run twice. keep_alive<1, 2> ties the pass's Python object to the
                // manager's, which keeps the borrowed pointer valid.
                manager.add_pass(std::make_unique<BorrowedPass>(pass));
            },
            "pass_"_a, nb::keep_alive<1, 2>(), "Add an optimization pass. Passes run in the order added.")
        .def(
            "run",
            [](HirPassManager &manager, HirModule &hir) {
                // The manager is only read here, so SharedUse is enough for it; the module needs
                // ExclusiveUse because passes rewrite it in place.
                SharedUse running(&manager, "HirPassManager");
                ExclusiveUse rewriting(&hir, "HirModule");
                // Passes run in the order they were added, each seeing the module left by the one
                // before.
                manager.run(hir);
            },
            "hir"_a,
            "Run all passes on the HIR module in sequence.");
}

}  // namespace quarvo::python
