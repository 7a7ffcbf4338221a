// The argument unpacker of the launcher's methods: one piece of code, parameterised by
// each method's metadata, that takes `self` and runs the body.
#pragma once

#include "base/ref.hpp"
#include "launcher/names.hpp"
#include "launcher/statements.hpp"
#include "runtime/function.hpp"
#include "runtime/keywords.hpp"

namespace netfit {
namespace {

// What the unpacker needs to know of a method.
struct MethodInfo {
  const char* bare_name;  // used in every message, whatever __name__ says later
  Stmt check;             // the argument check: the def line, under the method's entry
  Body body;
};

// ---------------------------------------------------------------------------------------
// Errors (rare paths, kept out of the way)
// ---------------------------------------------------------------------------------------

// The failure exit of the argument check: its entry at the method's def line. Returns
// null, the method's result.
[[gnu::cold]] [[gnu::noinline]] PyObject* argument_failure(const MethodInfo& m) noexcept {
  return fail(m.check);
}

// A call with other than one positional argument. Returns null, the method's result.
[[gnu::cold]] [[gnu::noinline]] PyObject* count_error(const MethodInfo& m,
                                                      Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               m.bare_name, "exactly", static_cast<Py_ssize_t>(1), "", given);
  return argument_failure(m);
}

// ---------------------------------------------------------------------------------------
// The unpacker
// ---------------------------------------------------------------------------------------

constexpr N kSelfOnly[] = {N::self};

// The unpacker's way for a call that came with a keyword dictionary (even an empty one).
[[gnu::noinline]] PyObject* unpack_with_keywords(const MethodInfo& m, PyObject* args,
                                                 PyObject* kw) noexcept {
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given > 1) return count_error(m, given);
  Py_ssize_t keywords = PyDict_Size(kw);
  PyObject* self;
  if (given == 1) {
    self = PyTuple_GET_ITEM(args, 0);
  } else {
    self = PyDict_GetItem(kw, name(N::self));
    if (!self) return count_error(m, given);
    --keywords;
  }
  if (keywords > 0) {
    PyObject* slots[] = {self};
    if (match_keywords(kw, parameters_of(kSelfOnly), given, slots, m.bare_name) < 0)
      return argument_failure(m);
    self = slots[0];
  }
  // A `self` taken from the keyword dictionary stays alive even if the caller empties
  // that dictionary while the body runs.
  Ref keep = Ref::borrow(self);
  return m.body(self);
}

// Takes exactly one argument, `self`, positionally or as the keyword self, and runs the
// body with it. A positional call without keywords never touches the keyword machinery.
inline PyObject* unpack_arguments(const MethodInfo& m, PyObject* args, PyObject* kw) noexcept {
  if (kw) [[unlikely]]
    return unpack_with_keywords(m, args, kw);
  if (PyTuple_GET_SIZE(args) != 1) [[unlikely]]
    return count_error(m, PyTuple_GET_SIZE(args));
  // The positional tuple, which the caller holds, keeps `self` alive.
  return m.body(PyTuple_GET_ITEM(args, 0));
}

}  // namespace
}  // namespace netfit
