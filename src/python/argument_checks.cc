#include "python/argument_checks.h"

#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace quarvo::python {

std::vector<uint8_t> byte_list_argument(nb::handle values, const char *name) {
    std::vector<uint8_t> out;
    if (values.is_none()) {
        return out;
    }
    if (!PySequence_Check(values.ptr()) && !PyIter_Check(values.ptr())) {
        throw nb::type_error((std::string(name) + " must be a sequence of integers from 0 to 255, not " +
                              nb::type_name(values.type()).c_str())
                                 .c_str());
    }
    for (nb::handle item : values) {
        const std::string where = std::string(name) + "[" + std::to_string(out.size()) + "]";
        PyObject *index = PyNumber_Index(item.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            throw nb::type_error((where + " must be an integer from 0 to 255, not " +
                                  nb::type_name(item.type()).c_str())
                                     .c_str());
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        const std::string text = nb::str(nb::handle(index)).c_str();
        Py_DECREF(index);
        if (overflow != 0 || v < 0 || v > 255) {
            // TypeError, as for any other element the list's type does not admit.
            throw nb::type_error((where + " is " + text + "; each element must be an integer from 0 to 255").c_str());
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

namespace {

void check_length(size_t got, uint32_t count, const char *name, const char *what) {
    if (got > count) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(got) + " entries but the circuit has " +
                                    std::to_string(count) + " " + what);
    }
}

}  // namespace

void check_parity_list_lengths(uint32_t num_detectors, uint32_t num_observables, size_t postselection_mask,
                               size_t expected_detectors, size_t expected_observables) {
    check_length(postselection_mask, num_detectors, "postselection_mask", "detectors");
    check_length(expected_detectors, num_detectors, "expected_detectors", "detectors");
    check_length(expected_observables, num_observables, "expected_observables", "observables");
}

}  // namespace quarvo::python
