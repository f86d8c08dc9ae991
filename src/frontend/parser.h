#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "frontend/circuit.h"

namespace quarvo {

// A parse failure. what() is always "Line <line>: <message>"; line 0 concerns the whole text.
class ParseError : public std::runtime_error {
   public:
    ParseError(const std::string &message, uint32_t line);
    uint32_t line() const { return line_; }
    const std::string &message() const { return message_; }

   private:
    std::string message_;
    uint32_t line_;
};

inline constexpr uint64_t kDefaultMaxOps = 10'000'000;
inline constexpr uint64_t kMaxCircuitFileBytes = 1ull << 30;

// Parses circuit text into a flat circuit (REPEAT unrolled, record references absolute).
// Throws ParseError on malformed text or when more than `max_ops` nodes would be produced.
//
// Every instruction may carry stim's tag, `NAME[tag](args) targets`; each node of the line keeps it
// (unescaped) in AstNode::tag. Tags change nothing except the stand-ins for non-Clifford gates:
// `S[T]` is T and `S_DAG[T]` is T_DAG, so one file serves stim (which reads them as S and S_DAG) and
// quarvo. SPP / SPP_DAG are read as Clifford Pauli-product rotations; HERALDED_ERASE,
// HERALDED_PAULI_CHANNEL_1 and `sweep[k]` targets are refused as unsupported.
Circuit parse(std::string_view text, uint64_t max_ops = kDefaultMaxOps);

// Reads a circuit file (at most 1 GiB) and parses it. File problems throw std::runtime_error.
Circuit parse_file(const std::string &path, uint64_t max_ops = kDefaultMaxOps);

}  // namespace quarvo
