#pragma once

// Exact probabilities of whole measurement records of a noiseless program, computed by running the
// program once per record with every measurement forced to the record's outcome.

#include <cstdint>
#include <span>
#include <vector>

namespace quarvo {

struct CompiledModule;

// Value of an impossible record: the lowest finite double rather than -infinity.
inline constexpr double kImpossibleLogProbability = -1.7976931348623157e308;

// The copy of `program` in which every measurement opcode is replaced by its forced variant.
CompiledModule forced_copy(const CompiledModule &program);

// ln P(record) for each of `num_records` rows of `records` (num_measurements bytes each, 0 or 1). Throws
// std::invalid_argument for programs with noise, detectors, observables, post-selection, resets or no
// measurements, and for malformed record buffers.
std::vector<double> record_probabilities(const CompiledModule &program, std::span<const uint8_t> records,
                                         uint64_t num_records);

}  // namespace quarvo
