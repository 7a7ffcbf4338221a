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
  PyObject* names[kNameCount] = {};
  PyObject* zero = nullptr;
  PyObject* one = nullptr;
  // The other objects made once and kept for the process live beside what owns them:
  // the code objects of traceback entries and their fallback file name
  // (entry_code_objects, fallback_entry_file_name) beside the statement line table
  // (runtime/traceback.hpp), the option tuples beside the option table
  // (launcher/options.hpp), the methods' code objects beside the method table
  // (launcher/method_table.hpp).
};

State state;

inline PyObject* name(N id) noexcept { return state.names[static_cast<std::size_t>(id)]; }

}  // namespace
}  // namespace netfit
