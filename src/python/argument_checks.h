#pragma once

// Conversion and checks of list arguments whose errors must name the argument.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "hir/hir_module.h"

namespace quarvo::python {

// Converts an iterable of integers from 0 to 255 (None is empty). A non-integer element raises TypeError
// and an element out of range raises ValueError, both naming `name` and the element's position.
std::vector<uint8_t> byte_list_argument(nanobind::handle values, const char *name);

// Refuses per-detector and per-observable lists longer than the module's detector and observable counts
// (std::invalid_argument naming the argument and both lengths). Shorter lists are padded with zeros later.
void check_parity_list_lengths(const HirModule &hir, size_t postselection_mask, size_t expected_detectors,
                               size_t expected_observables);

}  // namespace quarvo::python
