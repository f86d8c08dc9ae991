// Fault signatures and the candidate enumerator, for quarvo.fault_set_estimate(): internal helpers.

#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cstring>

#include "hir/fault_signatures.h"
#include "hir/hir_module.h"
#include "python/bindings.h"
#include "sampling/fault_candidates.h"
#include "sampling/fault_set_shots.h"
#include "bytecode/compiled_module.h"
#include "python/usage_guard.h"
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// A row-per-fault 0/1 matrix (uint8) of `rows`.
nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>> unpacked(const BitRows &rows, size_t n) {
    // Row-major layout: bit b of row i lands at i * rows.bits + b, so with 3 bits, row 2 bit 1 is
    // byte 7. One spare byte keeps the allocation non-empty when n or rows.bits is zero.
    auto *buf = new uint8_t[n * rows.bits + 1];
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t b = 0; b < rows.bits; ++b) buf[i * rows.bits + b] = rows.get(i, b) ? 1 : 0;
    }
    // The capsule owns the buffer and deletes it when the NumPy array holding the capsule is
    // freed, so the data is handed over without a second copy.
    nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<uint8_t *>(p); });
    return nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>>(buf, {n, rows.bits}, owner);
}

// The caller supplies n as the row count for all three matrices: the fault_site count for fault
// rows and num_rotations for pick rows.
nb::dict rows_dict(const SignatureRows &rows, size_t n) {
    nb::dict d;
    d["detectors"] = unpacked(rows.detectors, n);
    d["observables"] = unpacked(rows.observables, n);
    d["crossings"] = unpacked(rows.crossings, n);
    return d;
}

}  // namespace

void bind_fault_signatures(nb::module_ &m) {
    nb::class_<FaultSignatures>(m, "_FaultSignatures", "Internal: the signatures of a HIR's faults and picks.")
        .def_ro("num_detectors", &FaultSignatures::num_detectors)
        .def_ro("num_observables", &FaultSignatures::num_observables)
        .def_ro("num_rotations", &FaultSignatures::num_rotations)
        .def_ro("fault_site", &FaultSignatures::fault_site)
        .def_ro("fault_channel", &FaultSignatures::fault_channel)
        .def_ro("rotation_op", &FaultSignatures::rotation_op)
        .def("fault_rows", [](const FaultSignatures &s) { return rows_dict(s.faults, s.fault_site.size()); })
        .def("pick_rows", [](const FaultSignatures &s) { return rows_dict(s.picks, s.num_rotations); });
    m.def(
        "_hir_fault_origins",
        [](const HirModule &hir) {
            // Per HIR fault site: (line, targets, channel Paulis); readout entries: (line, [record], ["FLIP"]).
            using Row = std::tuple<uint32_t, std::vector<uint32_t>, std::vector<std::string>>;
            std::vector<Row> out;
            // Noise sites come first and readout entries after them, so readout entry k becomes
            // row noise_sites.size() + k of the result.
            for (const NoiseSite &site : hir.noise_sites) {
                out.emplace_back(site.origin.line, site.origin.targets, site.origin.paulis);
            }
            for (const ReadoutNoiseEntry &e : hir.readout_noise) {
                // A readout entry gets one target, its record index, and a single 'FLIP' channel
                // name, so both kinds of entry share one row shape.
                out.emplace_back(e.line, std::vector<uint32_t>{e.meas_idx}, std::vector<std::string>{"FLIP"});
            }
            return out;
        },
        "hir"_a, "Internal helper for quarvo.fault_set_estimate().");
    m.def(
        "_enumerate_candidates",
        [](const FaultSignatures &sig, const std::vector<uint8_t> &postselected, uint32_t max_weight,
           uint32_t threads) {
            CandidateClasses c;
            {
                nb::gil_scoped_release release;
                c = enumerate_candidates(sig, postselected, max_weight, threads);
            }
            nb::dict d;
            d["members"] = c.members;
            d["class_of_row"] = c.class_of_row;
            d["exact_branch_rule"] = c.exact_branch_rule;
            nb::list cands;
            // Reads c.candidates[w - 1] for each weight w from 1 to max_weight; each flat list
            // packs w row indices per candidate, one after another.
            for (uint32_t w = 1; w <= max_weight; ++w) {
                const std::vector<uint32_t> &flat = c.candidates[w - 1];
                auto *buf = new uint32_t[flat.size() + 1];
                std::copy(flat.begin(), flat.end(), buf);
                nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<uint32_t *>(p); });
                // The shape is (flat.size() / w, w): with w = 2 and 6 entries, that is 3
                // candidates of 2 rows each. A max_weight of 0 yields an empty list.
                cands.append(nb::ndarray<nb::numpy, uint32_t, nb::ndim<2>>(buf, {flat.size() / w, w}, owner));
            }
            d["candidates"] = cands;
            d["nodes_visited"] = c.nodes_visited;
            return d;
        },
        "signatures"_a, "postselected"_a, "max_weight"_a, "threads"_a, "Internal helper for quarvo.fault_set_estimate().");
    m.def(
        "_sample_fault_set_shots",
        [](const CompiledModule &program, const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> &sets,
           uint32_t shots, std::optional<uint64_t> seed) {
            // Each (site, channel) pair becomes a Fault, and set i becomes faults[i]; a seed of
            // None reaches sample_fault_set_shots as an empty optional.
            std::vector<std::vector<Fault>> faults(sets.size());
            for (size_t i = 0; i < sets.size(); ++i) {
                for (const auto &[site, channel] : sets[i]) faults[i].push_back(Fault{site, channel});
            }
            std::vector<FaultSetShots> results;
            {
                nb::gil_scoped_release release;
                // The guard is taken after the GIL is released and dropped before the GIL is
                // retaken, so it spans only the sampling.
                SharedUse reading(&program, "Program");
                results = sample_fault_set_shots(program, faults, shots, seed);
            }
            nb::list out;
            for (const FaultSetShots &r : results) {
                auto rows = [&](const std::vector<uint8_t> &v, size_t width) {
                    auto *buf = new uint8_t[v.size() + 1];
                    std::copy(v.begin(), v.end(), buf);
                    nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<uint8_t *>(p); });
                    // Each array has r.accepted rows of width bytes; for example, 10 accepted
                    // shots and 5 detectors give a 10 by 5 array.
                    return nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>>(buf, {r.accepted, width}, owner);
                };
                out.append(nb::make_tuple(r.shots, r.accepted, rows(r.detectors, program.num_detectors),
                                          rows(r.observables, program.num_observables)));
            }
            return out;
        },
        "program"_a, "sets"_a, "shots"_a, "seed"_a.none(),
        "Internal helper for quarvo.fault_set_estimate(): (shots, accepted, detectors, observables) per set.");
    m.def(
        "_is_candidate",
        [](const FaultSignatures &sig, const std::vector<uint8_t> &postselected, const std::vector<uint32_t> &rows) {
            // Unlike the enumeration and _fault_signatures, this check runs with the GIL held.
            return is_candidate(sig, postselected, rows);
        },
        "signatures"_a, "postselected"_a, "rows"_a, "Internal helper for quarvo.fault_set_estimate().");
    // call_guard releases the GIL for the whole call, and the result is returned to Python as a
    // _FaultSignatures object.
    m.def(
        "_fault_signatures", [](const HirModule &hir) { return fault_signatures(hir); }, "hir"_a,
        nb::call_guard<nb::gil_scoped_release>(), "Internal helper for quarvo.fault_set_estimate().");
}

}  // namespace quarvo::python
