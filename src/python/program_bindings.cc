// Opcodes, instructions, programs, the lowering entry point and the one-call compile pipeline.

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bytecode/bytecode_pass.h"
#include "bytecode/compiled_module.h"
#include "bytecode/instruction.h"
#include "bytecode/instruction_text.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/hir_module.h"
#include "hir/hir_pass.h"
#include "hir/trace.h"
#include "python/argument_checks.h"
#include "python/bindings.h"
#include "python/usage_guard.h"
#include "sampling/sample.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// A Python Instruction: either a copy, or a view of one position of a Program that keeps the Program
// alive. A view holds the position rather than the address, because a bytecode pass may rebuild the
// instruction list; a view whose position no longer exists raises instead of reading freed memory.
struct PyInstruction {
    Instruction copy{};                  // the instruction, when this is a copy
    CompiledModule *program = nullptr;  // the viewed program, or null for a copy
    size_t position = 0;                // index into program->bytecode
    nb::object owner;                   // the Python Program owning *program (views only)

    // A copy returns its stored instruction. A view checks its position against the current
    // bytecode size on each access, so a view raises IndexError once a pass shrinks the program
    // below that position. If a pass rewrites the program but keeps its length, the view returns
    // whatever instruction now sits at that position.
    const Instruction &get() const {
        if (program == nullptr) {
            return copy;
        }
        if (position >= program->bytecode.size()) {
            throw nb::index_error("Instruction refers to a position that no longer exists in its Program");
        }
        return program->bytecode[position];
    }
};

// The result has a null program, so it does not depend on any Program and stays valid whatever
// later happens to the bytecode.
nb::object copy_of(const Instruction &ins) {
    PyInstruction out;
    out.copy = ins;
    return nb::cast(std::move(out));
}

// nb::borrow takes a new reference to the owning Program object, so the CompiledModule behind the
// stored pointer lives at least as long as the view.
nb::object view_of(CompiledModule &program, nb::handle owner, size_t position) {
    PyInstruction out;
    out.program = &program;
    out.position = position;
    out.owner = nb::borrow(owner);
    return nb::cast(std::move(out));
}

// The fixed keys are written first and each payload field follows under its own name. is_real
// picks a Python float (real) or int (integer) for the value, so the keys beyond the fixed five
// differ by opcode.
nb::dict instruction_as_dict(const Instruction &ins) {
    nb::dict d;
    d["opcode"] = opcode_to_str(ins.op());
    d["axis_1"] = ins.axis_1;
    d["axis_2"] = ins.axis_2;
    d["flags"] = ins.flags;
    d["description"] = format_instruction(ins);
    for (const PayloadField &field : payload_fields(ins)) {
        if (field.is_real) {
            d[field.name] = field.real;
        } else {
            d[field.name] = field.integer;
        }
    }
    return d;
}

// Writes one line per instruction as index, ": ", the formatted text and a newline, e.g. "0:
// ...\n1: ...\n". An empty program gives an empty string.
std::string program_text(const CompiledModule &p) {
    std::string out;
    for (size_t i = 0; i < p.bytecode.size(); ++i) {
        out += std::to_string(i) + ": " + format_instruction(p.bytecode[i]) + "\n";
    }
    return out;
}

// Copies the half-open range from begin up to end; equal pointers give an empty list.
nb::list u32_list(const uint32_t *begin, const uint32_t *end) {
    nb::list out;
    for (const uint32_t *it = begin; it != end; ++it) {
        out.append(*it);
    }
    return out;
}

// Iterates a Program by position, returning copies. Once exhausted it stays exhausted, even if a pass
// later grows the program.
struct ProgramIter {
    CompiledModule *program;  // the iterated program
    nb::object owner;         // keeps the Python Program alive
    size_t position = 0;      // next instruction
    bool done = false;        // exhausted
};

const char *const kLowerDoc =
    "Lower a Heisenberg IR module to executable VM bytecode.\n\n"
    "The module is not changed. The result holds unfused instructions; to optimise it, run a\n"
    "BytecodePassManager holding bytecode passes on it, which rewrites it in place:\n\n"
    "    program = lower(hir)\n"
    "    manager.run(program)   # manager: a BytecodePassManager\n\n"
    "Args:\n"
    "    hir: the Heisenberg IR module (from trace(), possibly optimised by HIR passes).\n"
    "    postselection_mask: one 0/1 flag per detector, in detector order, or none; a 1 turns that detector\n"
    "        into a post-selection check that ends the shot early when its parity is non-zero.\n"
    "    expected_detectors: one reference parity per detector (non-zero means 1); the detector record\n"
    "        reports its parity relative to it. Missing entries count as 0.\n"
    "    expected_observables: one reference parity per observable, kept for the samplers.\n"
    "    parity_phases: a T on a Pauli product of active axes, or a Z measurement of a product of\n"
    "        active axes, becomes one instruction where the cost model prices it below localizing the\n"
    "        product onto one axis by CNOT/CZ fans, S and H (the default); False localizes every product.\n"
    "        Both sample the same distribution.\n\n"
    "Mask flags must be 0, 1 or bools, parity entries integers from 0 to 255 or bools (else TypeError); a\n"
    "non-empty mask must have one flag per detector, and no parity list may be longer than the circuit's\n"
    "detector (observable) count (else ValueError); both errors name the list.\n\n"
    "Raises RuntimeError when the circuit has more than 65536 qubits or its peak active rank exceeds 62.";

const char *const kCompileDoc =
    "Compile a quantum circuit string to executable bytecode.\n\n"
    "The pipeline parses the stim-format text, traces it through the Clifford front end into the\n"
    "Heisenberg IR, optionally runs HIR optimisation passes, lowers the result to VM bytecode and\n"
    "optionally runs bytecode optimisation passes. A pass-manager argument of None skips its stage.\n\n"
    "With normalize_syndromes=True a noiseless reference shot supplies the expected detector and\n"
    "observable parities, so that in sampled results 0 means \"matches noiseless reference\" and 1 means\n"
    "\"error\". normalize_syndromes is mutually exclusive with explicit expected parities.\n\n"
    "Args:\n"
    "    stim_text: the circuit text, or a Circuit from parse().\n"
    "    postselection_mask: one 0/1 flag per detector, in detector order, or none; a 1 turns that detector\n"
    "        into a post-selection check that ends the shot early when its parity is non-zero.\n"
    "    expected_detectors: one reference parity per detector (0 or 1); missing entries count as 0.\n"
    "    expected_observables: one reference parity per observable (0 or 1).\n"
    "    normalize_syndromes: take the expected parities from a noiseless reference shot (True or False).\n"
    "    hir_passes: an HirPassManager to run on the Heisenberg IR, or None.\n"
    "    bytecode_passes: a BytecodePassManager to run on the lowered program, or None.\n\n"
    "Mask flags must be 0, 1 or bools, parity entries integers from 0 to 255 or bools (else TypeError); a\n"
    "non-empty mask must have one flag per detector, and no parity list may be longer than the circuit's\n"
    "detector (observable) count (else ValueError); both errors name the list.\n\n"
    "Rotation angles in the text are in half-turns: R_Z(a) is exp(-i (pi/2) a Z), so R_Z(0.25) is T.\n\n"
    "Raises ParseError for malformed text, ValueError when normalize_syndromes=True is combined with\n"
    "expected parities, and RuntimeError for circuits the VM cannot run (more than 65536 qubits, peak\n"
    "active rank above 62, unsupported gates).";

// Program.as_dict(): the counters, then every instruction's dictionary.
// The circuit's qubit count: the program's frame may leave out qubits no instruction acts on.
uint32_t reported_num_qubits(const CompiledModule &p) { return std::max(p.num_qubits, p.num_circuit_qubits); }

// Each instruction dictionary comes from calling the bound Instruction.as_dict on a copy, so its
// keys match Instruction.as_dict exactly. num_qubits takes the larger of the two counts, e.g. a
// frame of 3 qubits in a 5-qubit circuit reports 5.
nb::dict program_as_dict(const CompiledModule &p) {
    nb::dict d;
    d["peak_rank"] = p.peak_rank;
    d["num_qubits"] = reported_num_qubits(p);
    d["num_measurements"] = p.num_measurements;
    d["num_detectors"] = p.num_detectors;
    d["num_observables"] = p.num_observables;
    nb::list code;
    for (const Instruction &ins : p.bytecode) {
        code.append(copy_of(ins).attr("as_dict")());
    }
    d["bytecode"] = code;
    return d;
}

// For example, "Program(12 instructions, peak_rank=3, 4 measurements)".
std::string program_repr(const CompiledModule &p) {
    return "Program(" + std::to_string(p.bytecode.size()) + " instructions, peak_rank=" +
           std::to_string(p.peak_rank) + ", " + std::to_string(p.num_measurements) + " measurements)";
}

// offsets is a prefix array with one more entry than active_k_history, and entry i lists lines
// from offsets[i] up to offsets[i+1]. For example, offsets {0, 2, 3} gives [[lines[0], lines[1]],
// [lines[2]]]. The loop count comes from active_k_history, so offsets must hold at least that
// count plus one entries.
nb::list source_map_lines(const CompiledModule &p) {
    const SourceMap &map = p.source_map;
    nb::list out;
    for (size_t i = 0; i < map.active_k_history.size(); ++i) {
        const uint32_t *lines = map.lines.data();
        out.append(u32_list(lines + map.offsets[i], lines + map.offsets[i + 1]));
    }
    return out;
}

// Returns a copy as a Python list, so later passes on the program do not change a list already
// returned.
nb::list active_k_history(const CompiledModule &p) {
    const std::vector<uint32_t> &h = p.source_map.active_k_history;
    return u32_list(h.data(), h.data() + h.size());
}

// Program[index], negative indices counting from the end: a view that keeps the Program alive.
nb::object program_item(nb::pointer_and_handle<CompiledModule> self, int64_t index) {
    // The size is taken as int64_t so that adding it to a negative index cannot wrap around. With
    // n = 5, index -1 becomes 4, while -6 becomes -1 and raises IndexError.
    const int64_t n = static_cast<int64_t>(self.p->bytecode.size());
    if (index < 0) {
        index += n;
    }
    if (index < 0 || index >= n) {
        throw nb::index_error("Program index out of range");
    }
    // Indexing returns a view tied to the Program, while iteration through program_iter_next
    // returns copies.
    return view_of(*self.p, self.h, static_cast<size_t>(index));
}

nb::object program_iter_next(ProgramIter &it) {
    // The current size is checked on every step, so instructions appended before the end are still
    // yielded, and a shrink ends the iteration at the next call.
    if (it.done || it.position >= it.program->bytecode.size()) {
        it.done = true;
        throw nb::stop_iteration();
    }
    // Reads the instruction, then advances the position, so the first call yields position 0.
    return copy_of(it.program->bytecode[it.position++]);
}

// The one-call pipeline of compile(), run with the interpreter lock released.
// `circuit` is the parsed circuit, or null to parse `stim_text`.
CompiledModule compile_text(const std::string &stim_text, const Circuit *circuit,
                            const std::vector<uint8_t> &postselection_mask,
                            const std::vector<uint8_t> &expected_detectors,
                            const std::vector<uint8_t> &expected_observables, bool normalize_syndromes,
                            HirPassManager *hir_passes, BytecodePassManager *bytecode_passes) {
    // The lock is released for the whole pipeline, so every Python object must already be
    // converted by the caller. The guards are declared after the release, so they are destroyed
    // before the lock is reacquired.
    nb::gil_scoped_release release;
    // std::optional lets a SharedUse guard be taken only for a manager that was actually passed.
    std::optional<SharedUse> hir_manager, bytecode_manager;
    if (hir_passes != nullptr) {
        hir_manager.emplace(hir_passes, "HirPassManager");
    }
    if (bytecode_passes != nullptr) {
        bytecode_manager.emplace(bytecode_passes, "BytecodePassManager");
    }
    HirModule hir = circuit != nullptr ? trace(*circuit) : trace(parse(stim_text));  // a parsed text is released here
    const uint32_t num_detectors = hir.num_detectors;  // passes may drop detectors and observables
    const uint32_t num_observables = hir.num_observables;
    if (hir_passes != nullptr) {
        hir_passes->run(hir);
    }
    std::span<const uint8_t> detectors = expected_detectors;
    std::span<const uint8_t> observables = expected_observables;
    ReferenceSyndrome reference;
    if (normalize_syndromes) {
        // This check comes before the length check, so combining normalize_syndromes with expected
        // parities raises std::invalid_argument, which nanobind reports as ValueError, whatever
        // the list lengths are.
        if (!expected_detectors.empty() || !expected_observables.empty()) {
            throw std::invalid_argument("Cannot provide expected parities when normalize_syndromes=True");
        }
        // The reference shot is computed on the HIR after the HIR passes, so it reflects what
        // those passes left in place.
        reference = compute_reference_syndrome(hir);
        // The spans now point into reference, which lives in this function's scope until lower()
        // has returned.
        detectors = reference.detectors;
        observables = reference.observables;
    }
    // Lengths are checked against the counts captured before the HIR passes ran, and only the
    // lists the caller supplied are checked, not the reference syndrome.
    check_parity_list_lengths(num_detectors, num_observables, postselection_mask.size(), expected_detectors.size(),
                              expected_observables.size());
    // Receives either the caller's parities or the reference parities, depending on
    // normalize_syndromes.
    CompiledModule program = lower(hir, postselection_mask, detectors, observables);
    // Assigning an empty module releases the traced IR's storage before the bytecode passes run on
    // the program.
    hir = HirModule();
    if (bytecode_passes != nullptr) {
        bytecode_passes->run(program);
    }
    return program;
}

// Opcode: one member per row of the opcode table, in value order.
void bind_opcode_enum(nb::module_ &m) {
    // Each k from 0 to kNumOpcodes - 1 is cast to Opcode and named by opcode_to_str, so the opcode
    // values must be dense from 0.
    nb::enum_<Opcode> opcode(m, "Opcode", "Virtual Machine opcodes");
    for (size_t k = 0; k < kNumOpcodes; ++k) {
        const std::string name = opcode_to_str(static_cast<Opcode>(k));
        opcode.value(name.c_str(), static_cast<Opcode>(k));
    }
}

void bind_instruction(nb::module_ &m) {
    // No constructor is bound, so Instructions come only from indexing, iterating or as_dict on a
    // Program. Every accessor goes through get(), so each one raises IndexError on a stale view.
    nb::class_<PyInstruction>(m, "Instruction", "A localized VM operation")
        .def_prop_ro("opcode", [](const PyInstruction &v) { return v.get().op(); }, "The instruction's opcode")
        .def_prop_ro("flags", [](const PyInstruction &v) { return v.get().flags; }, "The flag byte")
        .def_prop_ro("axis_1", [](const PyInstruction &v) { return v.get().axis_1; }, "First VM axis")
        .def_prop_ro("axis_2", [](const PyInstruction &v) { return v.get().axis_2; }, "Second VM axis")
        .def("as_dict", [](const PyInstruction &v) { return instruction_as_dict(v.get()); },
             nb::sig("def as_dict(self) -> dict[str, typing.Any]"), "Return a JSON-friendly dictionary representation.")
        .def("__str__", [](const PyInstruction &v) { return format_instruction(v.get()); })
        .def("__repr__",
             [](const PyInstruction &v) { return "<Instruction: " + format_instruction(v.get()) + ">"; });
}

// num_qubits uses reported_num_qubits, so it matches the "num_qubits" key of as_dict;
// num_instructions equals len(program).
void bind_program_counters(nb::class_<CompiledModule> &program) {
    program.def_prop_ro("peak_rank", [](const CompiledModule &p) { return p.peak_rank; })
        .def_prop_ro("num_qubits", &reported_num_qubits, "Qubits of the compiled circuit")
        .def_prop_ro("num_measurements", [](const CompiledModule &p) { return p.num_measurements; })
        .def_prop_ro("num_detectors", [](const CompiledModule &p) { return p.num_detectors; })
        .def_prop_ro("num_observables", [](const CompiledModule &p) { return p.num_observables; })
        .def_prop_ro("num_exp_vals", [](const CompiledModule &p) { return p.num_exp_vals; })
        .def_prop_ro("has_postselection", [](const CompiledModule &p) { return p.has_postselection; },
                     "True if the program contains OP_POSTSELECT instructions.")
        .def_prop_ro("num_instructions", [](const CompiledModule &p) { return p.bytecode.size(); });
}

// Both properties build new Python lists on each access from the program's source map.
void bind_program_source_map(nb::class_<CompiledModule> &program) {
    program
        .def_prop_ro("source_map", &source_map_lines, nb::sig("def source_map(self) -> list[list[int]]"),
                     "Source line mapping parallel to bytecode (list of list of uint32).")
        .def_prop_ro("active_k_history", &active_k_history, nb::sig("def active_k_history(self) -> list[int]"),
                     "Active dimension k after each instruction (list of uint32).");
}

// program_iter is nested in the Program class's scope. Its __iter__ returns itself, so the
// iterator can be used directly in a for loop.
void bind_program_sequence(nb::class_<CompiledModule> &program) {
    nb::class_<ProgramIter>(program, "program_iter")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &program_iter_next, nb::sig("def __next__(self) -> Instruction"));
    program
        .def("__len__", [](const CompiledModule &p) { return p.bytecode.size(); },
             "Return the number of bytecode instructions.")
        .def("__getitem__", &program_item, "index"_a, nb::sig("def __getitem__(self, index: int) -> Instruction"),
             "Return the instruction at the given index.")
        .def(
            "__iter__",
            [](nb::pointer_and_handle<CompiledModule> self) {
                // Starts at position 0 with done false, and holds a reference to the Program
                // object so the pointer stays valid.
                return nb::cast(ProgramIter{self.p, nb::borrow(self.h)});
            },
            nb::sig("def __iter__(self) -> typing.Iterator[Instruction]"));
}

const char *const kCompileSamplerDoc = R"(A CompiledSampler for this program: what its shots share, made once.

Same as quarvo.CompiledSampler(program, seed, ...); see its documentation for the stream and the switches.)";

// compile_sampler and noise_sites import their Python module on each call rather than when the
// binding is made. compile_sampler passes seed by position and every switch by keyword, still as
// unconverted handles.
void bind_program_forms(nb::class_<CompiledModule> &program) {
    program
        .def(
            "compile_sampler",
            [](nb::handle self, nb::handle seed, nb::handle share_noiseless_run, nb::handle early_postselection,
               nb::handle step_over_noise_runs, nb::handle defer_array, nb::handle threads, nb::handle batched,
               nb::handle batch_width) {
                // The Python class checks the arguments and wraps the native sampler.
                return nb::module_::import_("quarvo._compiled_sampler")
                    .attr("CompiledSampler")(self, seed, "share_noiseless_run"_a = share_noiseless_run,
                                             "early_postselection"_a = early_postselection,
                                             "step_over_noise_runs"_a = step_over_noise_runs,
                                             "defer_array"_a = defer_array, "threads"_a = threads,
                                             "batched"_a = batched, "batch_width"_a = batch_width);
            },
            "seed"_a = nb::none(), nb::kw_only(), "share_noiseless_run"_a = true, "early_postselection"_a = true,
            "step_over_noise_runs"_a = true, "defer_array"_a = true, "threads"_a = 0, "batched"_a = "auto",
            "batch_width"_a = 0,
            nb::sig("def compile_sampler(self, seed: int | None = None, *, share_noiseless_run: bool = True, "
                    "early_postselection: bool = True, step_over_noise_runs: bool = True, defer_array: bool = True, "
                    "threads: int = 0, batched: bool | str = 'auto', batch_width: int = 0) -> quarvo.CompiledSampler"),
            kCompileSamplerDoc)
        .def(
            "noise_sites",
            [](nb::handle self) { return nb::module_::import_("quarvo._fault_sets").attr("noise_sites")(self); },
            nb::sig("def noise_sites(self) -> list[quarvo.NoiseSite]"),
            "The program's fault sites, numbered as the k-fault sampler and quarvo.evaluate_fault_set() number\n"
            "them: see quarvo.NoiseSite.")
        .def("as_dict", &program_as_dict, nb::sig("def as_dict(self) -> dict[str, typing.Any]"), "Return a JSON-friendly dictionary representation.")
        .def("__str__", &program_text)
        .def("__repr__", &program_repr);
}

// The Program class is created once here and each helper adds its own group of members to it.
void bind_program_class(nb::module_ &m) {
    auto program = nb::class_<CompiledModule>(m, "Program", "A compiled quantum program");
    bind_program_sequence(program);
    bind_program_counters(program);
    bind_program_source_map(program);
    bind_program_forms(program);
}

// The three lists are converted while the lock is still held, so their TypeErrors name the
// argument. The lock is then released, and SharedUse guards the module while lowering reads it.
// The length check runs before lowering, against the module's current detector and observable
// counts.
void bind_lower(nb::module_ &m) {
    m.def(
        "lower",
        [](const HirModule &hir, nb::handle postselection_mask, nb::handle expected_detectors,
           nb::handle expected_observables, bool parity_phases) {
            const std::vector<uint8_t> mask = flag_list_argument(postselection_mask, "postselection_mask");
            const std::vector<uint8_t> detectors = byte_list_argument(expected_detectors, "expected_detectors");
            const std::vector<uint8_t> observables = byte_list_argument(expected_observables, "expected_observables");
            nb::gil_scoped_release release;
            SharedUse reading(&hir, "HirModule");
            check_parity_list_lengths(hir.num_detectors, hir.num_observables, mask.size(), detectors.size(),
                                      observables.size());
            LoweringOptions options;
            options.parity_phases = parity_phases;
            return lower(hir, mask, detectors, observables, options);
        },
        "hir"_a, "postselection_mask"_a = nb::none(), "expected_detectors"_a = nb::none(),
        "expected_observables"_a = nb::none(), nb::kw_only(), "parity_phases"_a = true,
        nb::sig("def lower(hir: HirModule, postselection_mask: collections.abc.Sequence[int] = [], "
                "expected_detectors: collections.abc.Sequence[int] = [], "
                "expected_observables: collections.abc.Sequence[int] = [], *, "
                "parity_phases: bool = True) -> Program"),
        kLowerDoc);
}

// The first argument may be a bound Circuit, whose pointer is used without copying, or a str,
// which is copied into text for compile_text to parse.
void bind_compile(nb::module_ &m) {
    m.def(
        "compile",
        [](nb::handle stim_text, nb::handle postselection_mask, nb::handle expected_detectors,
           nb::handle expected_observables, bool normalize_syndromes, HirPassManager *hir_passes,
           BytecodePassManager *bytecode_passes) {
            std::string text;
            const Circuit *circuit = nullptr;
            // The Circuit check runs first, so a bound Circuit is never treated as text.
            if (nb::isinstance<Circuit>(stim_text)) {
                circuit = nb::inst_ptr<Circuit>(stim_text);
            } else if (nb::isinstance<nb::str>(stim_text)) {
                text = nb::cast<std::string>(stim_text);
            } else {
                // The message includes the Python type name of the rejected argument.
                throw nb::type_error(("compile() takes circuit text, a stim.Circuit or a quarvo.Circuit; got " +
                                      std::string(nb::type_name(stim_text.type()).c_str()))
                                         .c_str());
            }
            // The lists are converted here, with the interpreter lock held, so that errors name them. A
            // parsed circuit stays referenced by the caller while the lock is released.
            return compile_text(text, circuit, flag_list_argument(postselection_mask, "postselection_mask"),
                                byte_list_argument(expected_detectors, "expected_detectors"),
                                byte_list_argument(expected_observables, "expected_observables"),
                                normalize_syndromes, hir_passes, bytecode_passes);
        },
        "stim_text"_a, "postselection_mask"_a = nb::none(), "expected_detectors"_a = nb::none(),
        "expected_observables"_a = nb::none(),
        "normalize_syndromes"_a = false, "hir_passes"_a.none() = nb::none(),
        "bytecode_passes"_a.none() = nb::none(),
        nb::sig("def compile(stim_text: str | Circuit, postselection_mask: collections.abc.Sequence[int] = [], "
                "expected_detectors: collections.abc.Sequence[int] = [], "
                "expected_observables: collections.abc.Sequence[int] = [], normalize_syndromes: bool = False, "
                "hir_passes: HirPassManager | None = None, "
                "bytecode_passes: BytecodePassManager | None = None) -> Program"),
        kCompileDoc);
}

}  // namespace

void bind_program(nb::module_ &m) {
    bind_opcode_enum(m);
    bind_instruction(m);
    bind_program_class(m);
    bind_lower(m);
    bind_compile(m);
}

}  // namespace quarvo::python
