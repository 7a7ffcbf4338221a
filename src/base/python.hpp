// The interpreter's C interface, in one place. The build puts the Python 2.7 headers on
// the system include path, so their old-style code stays out of our warnings.
#pragma once

#include <Python.h>
#include <frameobject.h>
#include <longintrepr.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#if PY_MAJOR_VERSION != 2 || PY_MINOR_VERSION != 7
#error "netfit is built against the CPython 2.7 headers"
#endif

namespace netfit {
namespace {

// The reference-count macros of a debug build cast their argument C-style at our call
// site; these wrappers keep that cast out of the project's warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
inline void incref(PyObject* op) noexcept { Py_INCREF(op); }
inline void xincref(PyObject* op) noexcept { Py_XINCREF(op); }
inline void xdecref(PyObject* op) noexcept { Py_XDECREF(op); }
#pragma GCC diagnostic pop

}  // namespace
}  // namespace netfit
