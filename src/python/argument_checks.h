#pragma once

// Conversion and checks of list arguments whose errors must name the argument.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace quarvo::python {

// Converts an iterable of integers from 0 to 255 or booleans (NumPy's included; None is empty). A
// non-integer element or one out of range raises TypeError naming `name`, the element's position and the
// accepted range.
std::vector<uint8_t> byte_list_argument(nanobind::handle values, const char *name);

// Converts the postselection_mask: one flag per detector, 0/1 integers or booleans (None is empty). Any
// other value raises TypeError naming its position; a value above 1 is most likely a byte of a bit-packed
// mask, and the message says how to unpack one.
std::vector<uint8_t> flag_list_argument(nanobind::handle values, const char *name);

// Refuses a non-empty postselection_mask whose length is not the detector count (a shorter one is most
// likely bit-packed), and expected-parity lists longer than the detector and observable counts
// (std::invalid_argument naming the argument and both lengths). Shorter parity lists are padded with zeros
// later.
void check_parity_list_lengths(uint32_t num_detectors, uint32_t num_observables, size_t postselection_mask,
                               size_t expected_detectors, size_t expected_observables);

}  // namespace quarvo::python
