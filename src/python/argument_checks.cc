/*
 * Turns Python arguments into byte vectors and checks the lengths of parity lists. Both list
 * readers treat None as an empty list and require a sequence or iterator. Each element goes
 * through integer_element, which accepts bools and anything with __index__ and names a bad element
 * by its position, such as "mask[3]". Elements of the wrong type or outside the allowed range
 * raise TypeError. Lists of the wrong length raise std::invalid_argument.
 */
#include "python/argument_checks.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace quarvo::python {

namespace {

// Python's and NumPy's booleans (NumPy's have no __index__).
bool is_boolean(nb::handle item) {
    if (PyBool_Check(item.ptr())) {
        return true;
    }
    // NumPy booleans are found by the type's name, matching either of the two names, since they
    // cannot pass through PyNumber_Index.
    PyTypeObject *type = Py_TYPE(item.ptr());
    if (std::strcmp(type->tp_name, "numpy.bool") == 0 || std::strcmp(type->tp_name, "numpy.bool_") == 0) {
        return true;
    }
    return false;
}

void check_iterable(nb::handle values, const std::string &name, const char *what) {
    // An iterable that is neither a sequence nor an iterator, such as a set, is rejected here with
    // TypeError.
    if (!PySequence_Check(values.ptr()) && !PyIter_Check(values.ptr())) {
        throw nb::type_error((name + " must be a sequence of " + what + ", not " + nb::type_name(values.type()).c_str())
                                 .c_str());
    }
}

// The element as an integer, or TypeError naming its position.
long long integer_element(nb::handle item, const std::string &where, const char *what, std::string &text) {
    if (is_boolean(item)) {
        // A negative result means Python raised an error, which is rethrown as it stands.
        const int truth = PyObject_IsTrue(item.ptr());
        if (truth < 0) {
            throw nb::python_error();
        }
        // text keeps the element's printed form for range-error messages further up.
        text = truth ? "True" : "False";
        return truth;
    }
    // PyNumber_Index fails on floats, strings and similar types. The pending Python error is
    // cleared so the positional TypeError replaces it. For example, 1.5 at position 2 gives
    // "values[2] must be ..., not float".
    PyObject *index = PyNumber_Index(item.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw nb::type_error((where + " must be " + what + ", not " + nb::type_name(item.type()).c_str()).c_str());
    }
    int overflow = 0;
    // On overflow, -1 is returned, which every caller's range check rejects. text comes from the
    // full index object, so the message for 2**70 still shows the real number.
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    text = nb::str(nb::handle(index)).c_str();
    Py_DECREF(index);
    return overflow != 0 ? -1 : v;
}

}  // namespace

std::vector<uint8_t> byte_list_argument(nb::handle values, const char *name) {
    std::vector<uint8_t> out;
    if (values.is_none()) {
        return out;
    }
    check_iterable(values, name, "integers from 0 to 255");
    for (nb::handle item : values) {
        // out.size() equals the element's position, because each accepted element is pushed and
        // each rejected one throws.
        const std::string where = std::string(name) + "[" + std::to_string(out.size()) + "]";
        std::string text;
        const long long v = integer_element(item, where, "an integer from 0 to 255", text);
        // Negative values and overflows, which arrive as -1, fail here as well as values above
        // 255.
        if (v < 0 || v > 255) {
            // TypeError, as for any other element the list's type does not admit.
            throw nb::type_error((where + " is " + text + "; each element must be an integer from 0 to 255").c_str());
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::vector<uint8_t> flag_list_argument(nb::handle values, const char *name) {
    std::vector<uint8_t> out;
    if (values.is_none()) {
        return out;
    }
    check_iterable(values, name, "0/1 flags, one per detector");
    for (nb::handle item : values) {
        const std::string where = std::string(name) + "[" + std::to_string(out.size()) + "]";
        std::string text;
        const long long v = integer_element(item, where, "0, 1 or a bool", text);
        // True and False arrive as 1 and 0 and pass. A packed byte such as 255 fails with the
        // unpacking hint.
        if (v < 0 || v > 1) {
            throw nb::type_error((where + " is " + text +
                                  "; each entry must be 0 or 1 (one flag per detector). A bit-packed mask, such as "
                                  "sinter's, must be unpacked first: "
                                  "numpy.unpackbits(mask, bitorder=\"little\")[:num_detectors]")
                                     .c_str());
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

namespace {

// Only lists longer than count are rejected. Three entries for five detectors pass.
void check_length(size_t got, uint32_t count, const char *name, const char *what) {
    if (got > count) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(got) + " entries but the circuit has " +
                                    std::to_string(count) + " " + what);
    }
}

}  // namespace

void check_parity_list_lengths(uint32_t num_detectors, uint32_t num_observables, size_t postselection_mask,
                               size_t expected_detectors, size_t expected_observables) {
    // The mask must be either empty or exactly one flag per detector. With 10 detectors, a 2-entry
    // bit-packed mask fails.
    if (postselection_mask != 0 && postselection_mask != num_detectors) {
        throw std::invalid_argument(
            "postselection_mask has " + std::to_string(postselection_mask) + " entries but the circuit has " +
            std::to_string(num_detectors) +
            " detectors; give one 0/1 flag per detector (or none). A bit-packed mask, such as sinter's, must be "
            "unpacked first: numpy.unpackbits(mask, bitorder=\"little\")[:num_detectors]");
    }
    check_length(expected_detectors, num_detectors, "expected_detectors", "detectors");
    check_length(expected_observables, num_observables, "expected_observables", "observables");
}

}  // namespace quarvo::python
