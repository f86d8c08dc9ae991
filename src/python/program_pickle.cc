// Pickling and copying of Program and Circuit through their native byte forms, so that a compiled
// program can be sent to worker processes. Loading verifies the bytes; a malformed state raises.

#include <string>
#include <string_view>

#include "bytecode/compiled_module.h"
#include "bytecode/program_codec.h"
#include "frontend/circuit.h"
#include "frontend/circuit_codec.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace quarvo::python {

namespace {

std::string_view view_of(const nb::bytes &b) { return {b.c_str(), b.size()}; }

nb::bytes to_bytes(const std::string &s) { return nb::bytes(s.data(), s.size()); }

// __getstate__ / __setstate__ (pickle), __copy__ / __deepcopy__ (copy module) on the bound class of T.
template <typename T, std::string (*Encode)(const T &), T (*Decode)(std::string_view)>
void add_pickling(const char *state_doc) {
    nb::handle cls = nb::type<T>();
    nb::cpp_function_def([](const T &self) { return to_bytes(Encode(self)); }, nb::scope(cls),
                         nb::name("__getstate__"), nb::is_method(), state_doc);
    nb::cpp_function_def([](T &self, nb::bytes state) { new (&self) T(Decode(view_of(state))); }, nb::scope(cls),
                         nb::name("__setstate__"), nb::is_method(), nb::arg("state"),
                         "Restore from the bytes of __getstate__; raises ValueError for malformed bytes.");
    nb::cpp_function_def([](const T &self) { return T(self); }, nb::scope(cls), nb::name("__copy__"),
                         nb::is_method(), "An independent copy.");
    nb::cpp_function_def([](const T &self, nb::handle) { return T(self); }, nb::scope(cls),
                         nb::name("__deepcopy__"), nb::is_method(), nb::arg("memo"), "An independent copy.");
}

}  // namespace

void bind_pickling(nb::module_ &) {
    add_pickling<CompiledModule, encode_program, decode_program>(
        "The whole program (bytecode, constant pool, counters, final tableau, source map) as bytes.");
    add_pickling<Circuit, encode_circuit, decode_circuit>("The whole parsed circuit as bytes.");
}

}  // namespace quarvo::python
