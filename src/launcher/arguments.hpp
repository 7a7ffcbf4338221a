// The argument unpacker of the launcher's methods and its keyword matcher: one piece of
// code, parameterised by each method's metadata.
#pragma once

#include "runtime/report.hpp"

#include <cstring>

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

[[gnu::cold]] [[gnu::noinline]] int count_error(const char* fname, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               fname, "exactly", static_cast<Py_ssize_t>(1), "", given);
  return -1;
}

// The text of a keyword in messages: a byte string as it is, a unicode string encoded
// with the interpreter's default encoding (which may itself fail).
Ref keyword_text(PyObject* key) noexcept {
  if (PyString_Check(key)) return Ref::borrow(key);
  return Ref::steal(PyUnicode_AsEncodedString(key, nullptr, nullptr));
}

[[gnu::cold]] [[gnu::noinline]] int multiple_values_error(const char* fname, PyObject* key) noexcept {
  Ref text = keyword_text(key);
  if (!text) return -1;
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", fname,
               PyString_AS_STRING(text.get()));
  return -1;
}

[[gnu::cold]] [[gnu::noinline]] int unexpected_error(const char* fname, PyObject* key) noexcept {
  Ref text = keyword_text(key);
  if (!text) return -1;
  PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'", fname,
               PyString_AS_STRING(text.get()));
  return -1;
}

[[gnu::cold]] [[gnu::noinline]] int not_string_error(const char* fname) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
  return -1;
}

// ---------------------------------------------------------------------------------------
// Keyword matcher
// ---------------------------------------------------------------------------------------

struct Parameters {
  const N* names;
  Py_ssize_t size;
};

enum class Match { none, found, error };

// Searches params[from, to) for `key`: first by identity (the interpreter interns the
// keywords of calls written in source, and the parameter names are interned), then by
// content, byte strings by length before bytes, unicode strings through the
// interpreter's unicode comparison.
Match find_parameter(PyObject* key, const Parameters& params, Py_ssize_t from, Py_ssize_t to,
                     Py_ssize_t* index) noexcept {
  for (Py_ssize_t i = from; i < to; ++i) {
    if (name(params.names[i]) == key) {
      *index = i;
      return Match::found;
    }
  }
  const bool bytes = PyString_Check(key);
  for (Py_ssize_t i = from; i < to; ++i) {
    PyObject* candidate = name(params.names[i]);
    bool equal;
    if (bytes) {
      const Py_ssize_t size = PyString_GET_SIZE(key);
      equal = PyString_GET_SIZE(candidate) == size &&
              std::memcmp(PyString_AS_STRING(candidate), PyString_AS_STRING(key),
                          static_cast<std::size_t>(size)) == 0;
    } else {
      const int cmp = PyUnicode_Compare(candidate, key);
      if (cmp == -1 && PyErr_Occurred()) return Match::error;
      equal = cmp == 0;
    }
    if (equal) {
      *index = i;
      return Match::found;
    }
  }
  return Match::none;
}

// Matches every keyword of `kw` to a parameter at or after position `given` (the ones
// before it came positionally) and puts its value into `slots`; a keyword that matches
// no parameter goes into `extra`, or fails without one. Returns 0, or -1 with the
// exception set. The first offending key in the dictionary's order decides the error.
int match_keywords(PyObject* kw, const Parameters& params, Py_ssize_t given, PyObject* extra,
                   PyObject** slots, const char* fname) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kw, &pos, &key, &value)) {
    // Parameter names are strings, so a key of any other kind matches none of them.
    if (!PyString_Check(key) && !PyUnicode_Check(key)) return not_string_error(fname);
    Py_ssize_t index;
    switch (find_parameter(key, params, given, params.size, &index)) {
      case Match::found: slots[index] = value; continue;
      case Match::error: return -1;
      case Match::none: break;
    }
    switch (find_parameter(key, params, 0, given, &index)) {
      case Match::found:
        return multiple_values_error(fname, key);
      case Match::error: return -1;
      case Match::none: break;
    }
    if (extra) {
      if (PyDict_SetItem(extra, key, value) < 0) return -1;
      continue;
    }
    return unexpected_error(fname, key);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// The unpacker
// ---------------------------------------------------------------------------------------

constexpr N kSelfOnly[] = {N::self};

[[gnu::cold]] [[gnu::noinline]] PyObject* argument_failure(const MethodInfo& m) noexcept {
  return fail(m.check);
}

// The unpacker's way for a call that came with a keyword dictionary (even an empty one).
[[gnu::noinline]] PyObject* unpack_with_keywords(const MethodInfo& m, PyObject* args,
                                                 PyObject* kw) noexcept {
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given > 1) {
    count_error(m.bare_name, given);
    return argument_failure(m);
  }
  Py_ssize_t keywords = PyDict_Size(kw);
  PyObject* self;
  if (given == 1) {
    self = PyTuple_GET_ITEM(args, 0);
  } else {
    self = PyDict_GetItem(kw, name(N::self));
    if (!self) {
      count_error(m.bare_name, given);
      return argument_failure(m);
    }
    --keywords;
  }
  if (keywords > 0) {
    PyObject* slots[] = {self};
    if (match_keywords(kw, Parameters{kSelfOnly, 1}, given, nullptr, slots, m.bare_name) < 0)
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
  if (PyTuple_GET_SIZE(args) != 1) [[unlikely]] {
    count_error(m.bare_name, PyTuple_GET_SIZE(args));
    return argument_failure(m);
  }
  // The positional tuple, which the caller holds, keeps `self` alive.
  return m.body(PyTuple_GET_ITEM(args, 0));
}

}  // namespace
}  // namespace netfit
