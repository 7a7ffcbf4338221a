// The keyword matcher of the native functions: which parameter each keyword of a call
// names, with the interpreter's wording for each error.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"

#include <cstring>

namespace netfit {
namespace {

// ---------------------------------------------------------------------------------------
// Errors (rare paths, kept out of the way)
// ---------------------------------------------------------------------------------------

// The text of a keyword in messages: a byte string as it is, a unicode string encoded
// with the interpreter's default encoding (which may itself fail).
Ref keyword_text(PyObject* key) noexcept {
  if (PyString_Check(key)) return Ref::borrow(key);
  return Ref::steal(PyUnicode_AsEncodedString(key, nullptr, nullptr));
}

// The wording of the two texts below is that of the interpreter's own call of an
// interpreted function (PyEval_EvalCodeEx), which cuts the function name at 200
// characters and the keyword at 400. Their precisions are not its: the multiple-values
// text cuts neither ('%s'), the unexpected-keyword text cuts both at 200 ('%.200s'). The
// bare names are short and a repeated keyword is always `self`, so only an unexpected
// keyword longer than 200 characters shows the difference.
[[gnu::cold]] [[gnu::noinline]] int multiple_values_error(const char* fname,
                                                          PyObject* key) noexcept {
  Ref key_bytes = keyword_text(key);
  if (!key_bytes) return -1;
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", fname,
               PyString_AS_STRING(key_bytes.get()));
  return -1;
}

[[gnu::cold]] [[gnu::noinline]] int unexpected_error(const char* fname, PyObject* key) noexcept {
  Ref key_bytes = keyword_text(key);
  if (!key_bytes) return -1;
  PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'", fname,
               PyString_AS_STRING(key_bytes.get()));
  return -1;
}

// The interpreter's text to the letter.
[[gnu::cold]] [[gnu::noinline]] int not_string_error(const char* fname) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
  return -1;
}

// ---------------------------------------------------------------------------------------
// Keyword matcher
// ---------------------------------------------------------------------------------------

// The parameter names of a function, in order, as names of a name table: `name(id)` is
// the table's string (the launcher's, launcher/names.hpp).
template <class Name>
struct Parameters {
  const Name* names;
  Py_ssize_t size;
};

// All the parameters named in `names`.
template <class Name, std::size_t K>
constexpr Parameters<Name> parameters_of(const Name (&names)[K]) noexcept {
  return {names, static_cast<Py_ssize_t>(std::size(names))};
}

enum class Match { none, found, error };

// Searches params[from, to) for `key`: first by identity (the interpreter interns the
// keywords of calls written in source, and the parameter names are interned), then by
// content, byte strings by length before bytes, unicode strings through the
// interpreter's unicode comparison.
template <class Name>
Match find_parameter(PyObject* key, const Parameters<Name>& params, Py_ssize_t from, Py_ssize_t to,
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
// before it came positionally) and puts its value into `slots`. The module's functions
// take no extra keywords, so a keyword that matches no parameter fails. Returns 0, or -1
// with the exception set. The first offending key in the dictionary's order decides the
// error.
template <class Name>
[[nodiscard]] int match_keywords(PyObject* kw, const Parameters<Name>& params, Py_ssize_t given,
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
      case Match::found: return multiple_values_error(fname, key);
      case Match::error: return -1;
      case Match::none: break;
    }
    return unexpected_error(fname, key);
  }
  return 0;
}

}  // namespace
}  // namespace netfit
