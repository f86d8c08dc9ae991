#pragma once

// What every sampler binding shares: its options from the keyword arguments (bit_packed, skip, and the
// Ctrl-C poll), and SampleResult objects that take over the native buffers without copying.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>
#include <vector>

#include "sampling/sample.h"

namespace quarvo {
struct CompiledModule;
}

namespace quarvo::python {

// A NumPy array of `shape` that takes over `values`; the capsule frees the buffer with the array.
template <typename T, size_t Dims>
nanobind::object owning_array(std::vector<T> &&values, const size_t (&shape)[Dims]) {
    auto *owner = new std::vector<T>(std::move(values));
    nanobind::capsule deleter(owner, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nanobind::cast(nanobind::ndarray<nanobind::numpy, T>(owner->data(), Dims, shape, deleter));
}

// Options of a sampler call; `skip` names arrays not to build (ValueError for any other name). The poll
// briefly takes the interpreter lock between shots to run pending signal handlers, so that Ctrl-C raises
// KeyboardInterrupt promptly; the Python error unwinds the sampler, which frees its buffers.
SampleOptions sample_options(bool bit_packed, const std::vector<std::string> &skip);

// SampleResult of `rows` fixed rows; skipped arrays are None.
nanobind::object batch_result(const CompiledModule &program, SampleBatch &&batch, size_t rows,
                              const SampleOptions &options);

// SampleResult with the survivor counters; record arrays have passed_shots rows when records were kept,
// else 0 rows; skipped arrays are None.
nanobind::object survivor_result(const CompiledModule &program, SurvivorBatch &&batch, bool keep_records,
                                 const SampleOptions &options);

}  // namespace quarvo::python
