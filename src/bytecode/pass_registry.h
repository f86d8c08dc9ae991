#pragma once

// The static list of every optimisation pass (HIR and bytecode), in default-pipeline order: which ones
// form the default pipelines, how to create one by name, and a JSON listing.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bytecode/bytecode_pass.h"
#include "hir/hir_pass.h"

namespace quarvo {

enum class PassKind : uint8_t {
    hir = 0,
    bytecode = 1,
};

template <typename T>
std::unique_ptr<HirPass> make_hir() {
    return std::make_unique<T>();
}

template <typename T>
std::unique_ptr<BytecodePass> make_bc() {
    return std::make_unique<T>();
}

// One registered pass; exactly the factory of its kind is set.
struct PassInfo {
    std::string_view name;
    PassKind kind;
    uint8_t is_default;                              // 1: part of its kind's default pipeline
    std::unique_ptr<HirPass> (*make_hir_pass)();      // kind hir, else null
    std::unique_ptr<BytecodePass> (*make_bytecode_pass)();  // kind bytecode, else null
};

// All eleven passes; this order is the order of the default pipelines and of the JSON listing.
extern const std::array<PassInfo, 11> kRegisteredPasses;

// New managers holding fresh instances of the default passes of their kind, in registry order.
HirPassManager default_hir_pass_manager();
BytecodePassManager default_bytecode_pass_manager();

// A fresh pass of that kind whose name matches exactly (case-sensitive); std::invalid_argument
// "Unknown HIR pass: <name>" / "Unknown bytecode pass: <name>" otherwise.
std::unique_ptr<HirPass> make_hir_pass(std::string_view name);
std::unique_ptr<BytecodePass> make_bytecode_pass(std::string_view name);

// [{"name":"...","kind":"hir"|"bytecode","default":true|false},...] without any whitespace.
std::string pass_registry_json();

}  // namespace quarvo
