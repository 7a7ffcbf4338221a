// The creation of the class `netfit` from its four native functions.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"
#include "launcher/method_table.hpp"
#include "runtime/function.hpp"
#include "runtime/traceback.hpp"

namespace netfit {
namespace {

// Stores into the class namespace: a plain dictionary store for a dictionary, item
// assignment otherwise.
[[nodiscard]] int store_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
  if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value);
  return PyObject_SetItem(mapping, key, value);
}

// The metaclass named in the class namespace, or the classic-class type.
Ref choose_metaclass(PyObject* class_namespace) noexcept {
  Ref found = Ref::steal(PyObject_GetItem(class_namespace, name(N::dunder_metaclass)));
  if (found) return found;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return {};
  PyErr_Clear();
  return Ref::borrow(reinterpret_cast<PyObject*>(&PyClass_Type));
}

// Creates the class `netfit` and binds it in the module namespace. Returns the statement
// that failed, with the exception set, or nothing.
[[nodiscard]] SetupFailure make_class() noexcept {
  Ref class_namespace = Ref::steal(PyDict_New());
  if (!class_namespace) return Stmt::setup_class;
  if (PyObject_SetItem(class_namespace.get(), name(N::dunder_module), name(N::netfit)) < 0 ||
      PyObject_SetItem(class_namespace.get(), name(N::dunder_qualname), name(N::netfit)) < 0)
    return Stmt::setup_class;

  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    const MethodRow& row = kMethods[i];
    Ref function = new_native_function(kFunctionDefs[i], name(row.qualname), name(N::netfit),
                                       state.namespace_, method_code[i]);
    if (!function || store_item(class_namespace.get(), name(row.bare), function.get()) < 0)
      return row.info.check;
  }

  Ref metaclass = choose_metaclass(class_namespace.get());
  if (!metaclass) return Stmt::setup_class;
  Ref class_args =
      Ref::steal(PyTuple_Pack(3, name(N::netfit), state.empty_tuple, class_namespace.get()));
  if (!class_args) return Stmt::setup_class;
  Ref cls = Ref::steal(PyObject_Call(metaclass.get(), class_args.get(), nullptr));
  release_in_order(class_args, metaclass);
  if (!cls || PyDict_SetItem(state.namespace_, name(N::netfit), cls.get()) < 0)
    return Stmt::setup_class;
  return {};
}

}  // namespace
}  // namespace netfit
