// The creation of the class `netfit` from its four native functions.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"
#include "launcher/method_table.hpp"
#include "launcher/names.hpp"
#include "launcher/statements.hpp"
#include "module/setup.hpp"
#include "runtime/function.hpp"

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
  Ref found = Ref::steal(PyObject_GetItem(class_namespace, name(M::dunder_metaclass)));
  if (found) return found;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return {};
  PyErr_Clear();
  return Ref::borrow(reinterpret_cast<PyObject*>(&PyClass_Type));
}

// Creates the class `netfit` and binds it in the module namespace. Returns the statement
// that failed, with the exception set, or nothing.
[[nodiscard]] SetupFailure make_class() noexcept {
  Ref class_namespace = Ref::steal(PyDict_New());
  if (!class_namespace) return setup_line::class_;
  if (PyObject_SetItem(class_namespace.get(), name(M::dunder_module), name(M::netfit)) < 0 ||
      PyObject_SetItem(class_namespace.get(), name(M::dunder_qualname), name(M::netfit)) < 0)
    return setup_line::class_;

  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    const MethodRow& row = kMethods[i];
    Ref function = new_native_function(kFunctionDefs[i], name(row.qualname), name(M::netfit),
                                       state.namespace_, method_code[i]);
    if (!function || store_item(class_namespace.get(), name(row.bare), function.get()) < 0)
      return line_of(row.info.check);
  }

  Ref metaclass = choose_metaclass(class_namespace.get());
  if (!metaclass) return setup_line::class_;
  Ref class_args =
      Ref::steal(PyTuple_Pack(3, name(M::netfit), state.empty_tuple, class_namespace.get()));
  if (!class_args) return setup_line::class_;
  Ref cls = Ref::steal(PyObject_Call(metaclass.get(), class_args.get(), nullptr));
  release_in_order(class_args, metaclass);
  if (!cls || PyDict_SetItem(state.namespace_, name(M::netfit), cls.get()) < 0)
    return setup_line::class_;
  return {};
}

}  // namespace
}  // namespace netfit
