// Failure reporting: entry names, the statement line table and traceback entries.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"

#include <optional>

namespace netfit {
namespace {

// ---------------------------------------------------------------------------------------
// Entry names and the statement line table
// ---------------------------------------------------------------------------------------

// The functions that add traceback entries, and the name each entry carries.
enum class Entry : std::uint8_t { module, dunder_init, parse_args, init_caffe, run, count_ };

constexpr const char* kEntryNames[] = {
    "init netfit",
    "netfit.netfit.__init__",
    "netfit.netfit.parse_args",
    "netfit.netfit._init_caffe",
    "netfit.netfit.run",
};
static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) ==
              static_cast<std::size_t>(Entry::count_));

// Each statement that can fail reports one fixed line; no other line is ever reported.
// A row names the entry that reports it and its line. When a method runs, its statements
// report under its own entry. Module set-up reports every failure under the entry
// "init netfit" (the load's failure exit, load_failed in module/load.hpp), at the line
// of the statement that the failing step records: one of the set-up rows below, or, for
// a step made for a method, a row of that method, of which the load takes the line
// alone. An option tuple records its option's registration in parse_args (12 to 27); a
// method's variable-name tuple and code object, and its native function and that
// function's store in the class namespace, record the method's argument check (7, 10,
// 32, 41).
#define NETFIT_STATEMENTS(S)                                            \
  S(setup_prelude, module, 1) /* builtins, __builtins__, names, ints */ \
  S(setup_import_caffe, module, 1)                                      \
  S(setup_import_argparse, module, 2)                                   \
  S(setup_import_numpy, module, 3)                                      \
  S(setup_import_sys_os, module, 4)                                     \
  S(setup_class, module, 6) /* namespace, metaclass, class, binding */  \
  S(setup_test, module, 1)                                              \
  S(dunder_init_args, dunder_init, 7)                                   \
  S(dunder_init_store, dunder_init, 8)                                  \
  S(parse_args_args, parse_args, 10)                                    \
  S(parse_args_parser, parse_args, 11)                                  \
  S(parse_args_cpu, parse_args, 12)                                     \
  S(parse_args_gpu, parse_args, 15)                                     \
  S(parse_args_root, parse_args, 18)                                    \
  S(parse_args_net, parse_args, 21)                                     \
  S(parse_args_weights, parse_args, 24)                                 \
  S(parse_args_demo, parse_args, 27)                                    \
  S(parse_args_parse, parse_args, 29)                                   \
  S(init_caffe_args, init_caffe, 32)                                    \
  S(init_caffe_test, init_caffe, 34)                                    \
  S(init_caffe_cpu, init_caffe, 35)                                     \
  S(init_caffe_gpu, init_caffe, 37)                                     \
  S(init_caffe_device, init_caffe, 38)                                  \
  S(run_args, run, 41)                                                  \
  S(run_parse, run, 42)                                                 \
  S(run_heading, run, 44)                                               \
  S(run_print_args, run, 45)                                            \
  S(run_init_caffe, run, 47)                                            \
  S(run_path, run, 49)                                                  \
  S(run_solver, run, 50)                                                \
  S(run_weights, run, 51)                                               \
  S(run_step, run, 52)                                                  \
  S(run_end_snapshot, run, 53)

enum class Stmt : std::uint8_t {
#define NETFIT_STMT_ID(id, entry, line) id,
  NETFIT_STATEMENTS(NETFIT_STMT_ID)
#undef NETFIT_STMT_ID
};

struct StatementRow {
  Entry entry;
  int line;
};

constexpr StatementRow kStatements[] = {
#define NETFIT_STMT_ROW(id, entry, line) {Entry::entry, line},
    NETFIT_STATEMENTS(NETFIT_STMT_ROW)
#undef NETFIT_STMT_ROW
};

// The outcome of a module set-up step: nothing when it succeeded, else the statement
// whose line its failure reports (the exception set). Set-up steps say which statement
// failed instead of returning -1, since one step may cover several statements (the
// option tuples, the code objects, the native functions each carry their option's or
// method's line), and the load adds its one entry only at its end: "init netfit", at
// that statement's line.
using SetupFailure = std::optional<Stmt>;

constexpr const StatementRow& statement(Stmt s) { return kStatements[static_cast<std::size_t>(s)]; }
constexpr int line_of(Stmt s) { return statement(s).line; }

constexpr int max_line() {
  int m = 0;
  for (const StatementRow& row : kStatements) m = row.line > m ? row.line : m;
  return m;
}

// ---------------------------------------------------------------------------------------
// Traceback entries
// ---------------------------------------------------------------------------------------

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
// frames are made anew for every entry.
PyObject* entry_code_objects[static_cast<std::size_t>(Entry::count_)][max_line() + 1] = {};

// The file name of every entry: the name table's string once it exists, else one made
// here, so that a load failing before the table is complete still gets its entry.
PyObject* fallback_entry_file_name = nullptr;

PyObject* entry_file_name() noexcept {
  if (PyObject* made = name(N::source_file)) return made;
  if (!fallback_entry_file_name) fallback_entry_file_name = PyString_FromString(kSourceFileName);
  return fallback_entry_file_name;
}

PyObject* entry_code(Entry entry, int line) noexcept {
  PyObject*& slot = entry_code_objects[static_cast<std::size_t>(entry)][line];
  if (!slot) {
    PyObject* file_name = entry_file_name();
    if (!file_name) return nullptr;
    Ref funcname = Ref::steal(PyString_FromString(kEntryNames[static_cast<std::size_t>(entry)]));
    if (!funcname) return nullptr;
    slot = reinterpret_cast<PyObject*>(PyCode_New(
        0, 0, 0, 0, state.empty_bytes, state.empty_tuple, state.empty_tuple, state.empty_tuple,
        state.empty_tuple, state.empty_tuple, file_name, funcname.get(), line, state.empty_bytes));
  }
  return slot;
}

// Adds one entry (entry name, "netfit.py", line) in front of the pending exception's
// traceback. Called only while an exception is pending; if the entry cannot be built,
// none is added and the original exception stays as it was.
[[gnu::cold]] [[gnu::noinline]] void add_traceback_entry(Entry entry, int line) noexcept {
  PyThreadState* tstate = PyThreadState_GET();
  Ref frame;
  {
    PendingError pending;
    if (PyObject* code = entry_code(entry, line)) {
      frame = Ref::steal(
          PyFrame_New(tstate, reinterpret_cast<PyCodeObject*>(code), state.namespace_, nullptr));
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

// The failure exit of a statement: adds the statement's entry. Returns null so that a
// body can write `return fail(Stmt::x);`.
[[gnu::cold]] [[gnu::noinline]] PyObject* fail(Stmt s) noexcept {
  add_traceback_entry(statement(s).entry, statement(s).line);
  return nullptr;
}

}  // namespace
}  // namespace netfit
