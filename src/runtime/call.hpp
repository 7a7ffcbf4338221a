// Calls: call_object, as the interpreter's PyObject_Call, with direct paths for
// interpreted functions and for the module's own native functions.
#pragma once

#include "base/ref.hpp"
#include "base/state.hpp"
#include "runtime/function.hpp"

namespace netfit {
namespace {

// Positional arguments of a call: a tuple the caller already holds (passed on as it is
// where a tuple is needed), or a few objects the caller holds, which reach interpreted
// functions without any tuple being made.
struct Args {
  PyObject* tuple;  // borrowed; null when the caller has no tuple
  PyObject* const* items;
  Py_ssize_t size;
};

inline Args no_args() noexcept { return {state.empty_tuple, nullptr, 0}; }
inline Args tuple_args(PyObject* tuple) noexcept {
  return {tuple, &PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_SIZE(tuple)};
}
template <std::size_t K>
inline Args array_args(PyObject* const (&items)[K]) noexcept {
  return {nullptr, items, static_cast<Py_ssize_t>(K)};
}

constexpr const char kRecursionWhere[] = " while calling a Python object";

[[gnu::cold]] [[gnu::noinline]] PyObject* null_result_error() noexcept {
  PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  return nullptr;
}

inline Ref checked_result(PyObject* result) noexcept {
  if (!result && !PyErr_Occurred()) null_result_error();
  return Ref::steal(result);
}

// The largest interpreted call made without a tuple: beyond this, the general call.
constexpr Py_ssize_t kDirectArgs = 8;
constexpr Py_ssize_t kDirectKeywords = 8;

inline PyFunctionObject* as_py_function(PyObject* f) noexcept {
  return reinterpret_cast<PyFunctionObject*>(f);
}
inline PyMethodObject* as_py_method(PyObject* m) noexcept {
  return reinterpret_cast<PyMethodObject*>(m);
}

// An interpreted function called as the interpreter's own function call does, with the
// arguments laid out on the stack instead of in a tuple and a dictionary.
Ref call_interpreted(PyObject* func, PyObject* self, const Args& args, PyObject* kw) noexcept {
  PyObject* argv[kDirectArgs + 1];
  PyObject* kwv[2 * kDirectKeywords];
  int argc = 0;
  if (self) argv[argc++] = self;
  for (Py_ssize_t i = 0; i < args.size; ++i) argv[argc++] = args.items[i];
  int kwc = 0;
  if (kw) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kw, &pos, &key, &value)) {
      kwv[2 * kwc] = key;
      kwv[2 * kwc + 1] = value;
      ++kwc;
    }
  }
  PyObject** defaults = nullptr;
  int ndefaults = 0;
  PyFunctionObject* function = as_py_function(func);
  PyObject* argdefs = function->func_defaults;
  if (argdefs && PyTuple_Check(argdefs)) {
    defaults = &PyTuple_GET_ITEM(argdefs, 0);
    ndefaults = static_cast<int>(PyTuple_GET_SIZE(argdefs));
  }
  if (Py_EnterRecursiveCall(kRecursionWhere)) return {};
  PyObject* result = PyEval_EvalCodeEx(reinterpret_cast<PyCodeObject*>(function->func_code),
                                       function->func_globals, nullptr, argv, argc, kwv, kwc,
                                       defaults, ndefaults, function->func_closure);
  Py_LeaveRecursiveCall();
  return checked_result(result);
}

Ref call_general(PyObject* callee, const Args& args, PyObject* kw) noexcept {
  Ref tuple = Ref::borrow(args.tuple);
  if (!tuple) {
    tuple = Ref::steal(PyTuple_New(args.size));
    if (!tuple) return {};
    for (Py_ssize_t i = 0; i < args.size; ++i) {
      incref(args.items[i]);
      PyTuple_SET_ITEM(tuple.get(), i, args.items[i]);
    }
  }
  return Ref::steal(PyObject_Call(callee, tuple.get(), kw));
}

// Calls `callee` as the interpreter's PyObject_Call does: one level of the recursion
// limit, and a SystemError for a result missing without an exception. A bound method's
// function is called directly with its instance in front of the arguments.
Ref call_object(PyObject* callee, const Args& args, PyObject* kw = nullptr) noexcept {
  const bool direct_size = args.size <= kDirectArgs && (!kw || PyDict_Size(kw) <= kDirectKeywords);
  if (direct_size) {
    if (PyMethod_Check(callee) && as_py_method(callee)->im_self) {
      PyObject* func = as_py_method(callee)->im_func;
      PyObject* self = as_py_method(callee)->im_self;
      if (PyFunction_Check(func)) return call_interpreted(func, self, args, kw);
      if (args.size == 0 && (!kw || PyDict_Size(kw) == 0)) {
        if (Body body = native_body_of(func)) {
          if (Py_EnterRecursiveCall(kRecursionWhere)) return {};
          PyObject* result = body(self);
          Py_LeaveRecursiveCall();
          return checked_result(result);
        }
      }
    } else if (PyFunction_Check(callee)) {
      return call_interpreted(callee, nullptr, args, kw);
    }
  }
  return call_general(callee, args, kw);
}

}  // namespace
}  // namespace netfit
