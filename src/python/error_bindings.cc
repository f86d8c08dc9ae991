// One table maps every native exception to its Python counterpart, for all bindings of the module.

#include <new>
#include <stdexcept>

#include "frontend/parser.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace quarvo::python {

namespace {

// Never released: the type must outlive every exception raised during interpreter shutdown.
PyObject *parse_error_type = nullptr;

void translate(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const nb::python_error &) {
        throw;  // already a Python error
    } catch (const nb::builtin_exception &) {
        throw;  // nanobind's own value/index/stop-iteration errors keep their meaning
    } catch (const ParseError &e) {
        PyErr_SetString(parse_error_type, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

void bind_errors(nb::module_ &m) {
    parse_error_type = PyErr_NewExceptionWithDoc(
        "quarvo._quarvo_core.ParseError", "Raised when circuit text cannot be parsed; the message starts with the line.",
        PyExc_Exception, nullptr);
    if (parse_error_type == nullptr) {
        throw nb::python_error();
    }
    m.attr("ParseError") = nb::borrow(parse_error_type);
    nb::register_exception_translator(translate);
}

}  // namespace quarvo::python
