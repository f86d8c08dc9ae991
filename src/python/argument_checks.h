#pragma once

// Conversion and checks of list arguments whose errors must name the argument.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace quarvo::python {

// Converts an iterable of integers from 0 to 255 (None is empty). A non-integer element or one out of
// range raises TypeError naming `name`, the element's position and the accepted range.
std::vector<uint8_t> byte_list_argument(nanobind::handle values, const char *name);

// Refuses per-detector and per-observable lists longer than the circuit's detector and observable counts
// (std::invalid_argument naming the argument and both lengths). Shorter lists are padded with zeros later.
void check_parity_list_lengths(uint32_t num_detectors, uint32_t num_observables, size_t postselection_mask,
                               size_t expected_detectors, size_t expected_observables);

}  // namespace quarvo::python
