// Traceback entries: one entry (entry name, "netfit.py", line) in front of the pending
// exception's traceback. The entry names and the statement line tables belong to the
// functions that report: the launcher's methods (launcher/statements.hpp) and the load
// (module/setup.hpp).
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"

#include <cstring>

namespace netfit {
namespace {

// The three parts of an exception, each held by a reference of our own.
struct ErrorParts {
  Ref type;
  Ref value;
  Ref traceback;

  // Takes the pending exception aside: none is pending afterwards.
  static ErrorParts fetch() noexcept {
    PyObject *pending_type, *pending_value, *pending_traceback;
    PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    return {Ref::steal(pending_type), Ref::steal(pending_value), Ref::steal(pending_traceback)};
  }
  // References of our own to the pending exception, which stays pending.
  static ErrorParts share(const PyThreadState* tstate) noexcept {
    return {Ref::borrow(tstate->curexc_type), Ref::borrow(tstate->curexc_value),
            Ref::borrow(tstate->curexc_traceback)};
  }
  // Makes these parts the pending exception, in place of whatever is pending now.
  void restore() noexcept { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

// Holds the pending exception aside while an entry is built, and puts it back.
class PendingError {
 public:
  PendingError() noexcept : held_(ErrorParts::fetch()) {}
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { held_.restore(); }

 private:
  ErrorParts held_;
};

// The code objects of traceback entries are kept for reuse, one per entry name and line;
// frames are made anew for every entry. The slots are more than the module's functions
// have statements (a few dozen); should they run out, an entry's code object is made for
// that entry alone.
struct EntryCode {
  const char* entry_name;
  int line;
  PyObject* code;
};
constexpr std::size_t kEntryCodeSlots = 64;
EntryCode entry_codes[kEntryCodeSlots] = {};
std::size_t entry_codes_used = 0;

// The file name of every entry: the name table's string once it exists, else one made
// here, so that a load failing before the table is complete still gets its entry.
PyObject* fallback_entry_file_name = nullptr;

PyObject* entry_file_name() noexcept {
  if (PyObject* made = name(M::source_file)) return made;
  if (!fallback_entry_file_name) fallback_entry_file_name = PyString_FromString(kSourceFileName);
  return fallback_entry_file_name;
}

Ref make_entry_code(const char* entry_name, int line) noexcept {
  PyObject* file_name = entry_file_name();
  if (!file_name) return {};
  Ref funcname = Ref::steal(PyString_FromString(entry_name));
  if (!funcname) return {};
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_New(
      0, 0, 0, 0, state.empty_bytes, state.empty_tuple, state.empty_tuple, state.empty_tuple,
      state.empty_tuple, state.empty_tuple, file_name, funcname.get(), line, state.empty_bytes)));
}

Ref entry_code(const char* entry_name, int line) noexcept {
  for (std::size_t i = 0; i < entry_codes_used; ++i) {
    const EntryCode& kept = entry_codes[i];
    if (kept.line == line && std::strcmp(kept.entry_name, entry_name) == 0)
      return Ref::borrow(kept.code);
  }
  Ref code = make_entry_code(entry_name, line);
  if (code && entry_codes_used < kEntryCodeSlots)
    entry_codes[entry_codes_used++] = {entry_name, line, new_ref(code.get())};
  return code;
}

// Adds one entry (entry name, "netfit.py", line) in front of the pending exception's
// traceback. Called only while an exception is pending; if the entry cannot be built,
// none is added and the original exception stays as it was.
[[gnu::cold]] [[gnu::noinline]] void add_traceback_entry(const char* entry_name,
                                                         int line) noexcept {
  PyThreadState* tstate = PyThreadState_GET();
  Ref frame;
  {
    PendingError pending;
    if (Ref code = entry_code(entry_name, line)) {
      frame = Ref::steal(PyFrame_New(tstate, reinterpret_cast<PyCodeObject*>(code.get()),
                                     state.namespace_, nullptr));
    }
    if (!frame) PyErr_Clear();  // the failure to build the entry is not reported
  }
  if (!frame) return;
  reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
  // When PyTraceBack_Here cannot make its traceback object, its MemoryError takes the
  // place of the pending exception and its traceback: put them back from references of
  // our own, and the MemoryError goes.
  ErrorParts pending = ErrorParts::share(tstate);
  if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) pending.restore();
}

}  // namespace
}  // namespace netfit
