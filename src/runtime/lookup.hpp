// Attribute access and module-level name lookup, each as the same access written in
// source code does it.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"

namespace netfit {
namespace {

// ---------------------------------------------------------------------------------------
// Attribute access
// ---------------------------------------------------------------------------------------

// By a name of a name table: `name(attr)` is that table's string (the module's names,
// base/state.hpp, or the launcher's, launcher/names.hpp).
template <class Name>
Ref getattr(PyObject* obj, Name attr) noexcept {
  PyObject* n = name(attr);
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_getattro) return Ref::steal(tp->tp_getattro(obj, n));
  if (tp->tp_getattr) return Ref::steal(tp->tp_getattr(obj, PyString_AS_STRING(n)));
  return Ref::steal(PyObject_GetAttr(obj, n));
}

template <class Name>
[[nodiscard]] int setattr(PyObject* obj, Name attr, PyObject* value) noexcept {
  PyObject* n = name(attr);
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_setattro) return tp->tp_setattro(obj, n, value);
  if (tp->tp_setattr) return tp->tp_setattr(obj, PyString_AS_STRING(n), value);
  return PyObject_SetAttr(obj, n, value);
}

// ---------------------------------------------------------------------------------------
// Module-level names
// ---------------------------------------------------------------------------------------

[[gnu::cold]] [[gnu::noinline]] Ref name_error(PyObject* n) noexcept {
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(n));
  return {};
}

// The module namespace first, then the __builtin__ module obtained at set-up; looked up
// every time, never cached.
inline Ref lookup_module_global(M id) noexcept {
  PyObject* n = name(id);
  if (PyObject* value = PyDict_GetItem(state.namespace_, n)) return Ref::borrow(value);
  Ref value = getattr(state.builtins, id);
  if (!value) return name_error(n);
  return value;
}

}  // namespace
}  // namespace netfit
