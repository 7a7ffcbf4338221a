// The module state: made once by the load, read by every call afterwards.
#pragma once

#include "base/names.hpp"
#include "base/python.hpp"

namespace netfit {
namespace {

// Filled by the load; afterwards only read. The state lives as long as the
// process: a failed load may be followed by another attempt, which keeps what exists and
// fills what is missing. Only two slots change after that: the module object, released
// when a load fails, and the namespace, which a new attempt replaces with its new
// module's (the methods it makes must carry the new namespace).
struct State {
  PyObject* module = nullptr;      // owned; cleared again on a failed load
  PyObject* namespace_ = nullptr;  // the module's dictionary
  PyObject* builtins = nullptr;    // the __builtin__ module
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* names[kModuleNameCount] = {};
  PyObject* zero = nullptr;
  PyObject* one = nullptr;
  // The other objects made once and kept for the process live beside what owns them:
  // the code objects of traceback entries and their fallback file name beside the
  // entries (runtime/traceback.hpp), the launcher's names beside their table
  // (launcher/names.hpp), the option tuples beside the option table
  // (launcher/options.hpp), the methods' code objects beside the method table
  // (launcher/method_table.hpp).
};

State state;

inline PyObject* name(M id) noexcept { return state.names[static_cast<std::size_t>(id)]; }

// The strings of a name table, each made unless an earlier attempt to load made it, and
// hashed once. 0, or -1 with the exception set.
[[nodiscard]] int make_names(const NameRow* rows, std::size_t count, PyObject** slots) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i]) continue;
    const NameRow& row = rows[i];
    PyObject* s = row.interned ? PyString_InternFromString(row.chars)
                               : PyString_FromStringAndSize(row.chars, row.size);
    if (!s) return -1;
    slots[i] = s;
    if (PyObject_Hash(s) == -1) return -1;
  }
  return 0;
}

}  // namespace
}  // namespace netfit
