// Failure reporting: traceback entries, the statement line table, module-level name
// lookup and object calls.
#pragma once

#include "module/state.hpp"
#include "runtime/ref.hpp"

namespace netfit {
namespace {

// ---------------------------------------------------------------------------------------
// Entry names and the statement line table
// ---------------------------------------------------------------------------------------

// The functions that add traceback entries, and the name each entry carries.
enum class Entry : std::uint8_t { module, init, parse_args, init_caffe, run, count_ };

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
// Module set-up steps that belong to a method (its option tuples, its code object, its
// native function) report that method's statement line under the entry "init netfit".
#define NETFIT_STATEMENTS(S)                                                   \
  S(setup_prelude, module, 1)      /* builtins, __builtins__, names, ints */  \
  S(setup_import_caffe, module, 1)                                            \
  S(setup_import_argparse, module, 2)                                         \
  S(setup_import_numpy, module, 3)                                            \
  S(setup_import_sys_os, module, 4)                                           \
  S(setup_class, module, 6)        /* namespace, metaclass, class, binding */ \
  S(setup_test, module, 1)                                                    \
  S(init_args, init, 7)                                                       \
  S(init_store, init, 8)                                                      \
  S(parse_args_args, parse_args, 10)                                          \
  S(parse_parser, parse_args, 11)                                             \
  S(parse_cpu, parse_args, 12)                                                \
  S(parse_gpu, parse_args, 15)                                                \
  S(parse_root, parse_args, 18)                                               \
  S(parse_net, parse_args, 21)                                                \
  S(parse_weights, parse_args, 24)                                            \
  S(parse_demo, parse_args, 27)                                               \
  S(parse_parse, parse_args, 29)                                              \
  S(caffe_args, init_caffe, 32)                                               \
  S(caffe_test, init_caffe, 34)                                               \
  S(caffe_cpu, init_caffe, 35)                                                \
  S(caffe_gpu, init_caffe, 37)                                                \
  S(caffe_device, init_caffe, 38)                                             \
  S(run_args, run, 41)                                                        \
  S(run_parse, run, 42)                                                       \
  S(run_heading, run, 44)                                                     \
  S(run_print_args, run, 45)                                                  \
  S(run_init_caffe, run, 47)                                                  \
  S(run_path, run, 49)                                                        \
  S(run_solver, run, 50)                                                      \
  S(run_step, run, 52)                                                        \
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

// Holds the pending exception aside while an entry is built, and puts it back.
class PendingError {
 public:
  PendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { PyErr_Restore(type_, value_, traceback_); }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// The code objects of traceback entries are kept for reuse, one per entry name and line;
// frames are made anew for every entry.
PyObject* g_entry_code[static_cast<std::size_t>(Entry::count_)][max_line() + 1] = {};

// The file name of every entry: the name table's string once it exists, else one made
// here, so that a load failing before the table is complete still gets its entry.
PyObject* g_entry_file_name = nullptr;

PyObject* entry_file_name() noexcept {
  if (PyObject* made = name(N::source_file)) return made;
  if (!g_entry_file_name) g_entry_file_name = PyString_FromString(kSourceFileName);
  return g_entry_file_name;
}

PyObject* entry_code(Entry entry, int line) noexcept {
  PyObject*& slot = g_entry_code[static_cast<std::size_t>(entry)][line];
  if (!slot) {
    PyObject* file_name = entry_file_name();
    if (!file_name) return nullptr;
    Ref funcname = Ref::steal(PyString_FromString(kEntryNames[static_cast<std::size_t>(entry)]));
    if (!funcname) return nullptr;
    slot = reinterpret_cast<PyObject*>(PyCode_New(
        0, 0, 0, 0, g.empty_bytes, g.empty_tuple, g.empty_tuple, g.empty_tuple, g.empty_tuple,
        g.empty_tuple, file_name, funcname.get(), line, g.empty_bytes));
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
          PyFrame_New(tstate, reinterpret_cast<PyCodeObject*>(code), g.namespace_, nullptr));
    }
    if (!frame) PyErr_Clear();  // the failure to build the entry is not reported
  }
  if (!frame) return;
  reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// The failure exit of a statement: adds the statement's entry. Returns null so that a
// body can write `return fail(Stmt::x);`.
[[gnu::cold]] [[gnu::noinline]] PyObject* fail(Stmt s) noexcept {
  add_traceback_entry(statement(s).entry, statement(s).line);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Attribute access, exactly as the same access written in source code
// ---------------------------------------------------------------------------------------

inline Ref getattr(PyObject* obj, N attr) noexcept {
  PyObject* n = name(attr);
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_getattro) return Ref::steal(tp->tp_getattro(obj, n));
  if (tp->tp_getattr) return Ref::steal(tp->tp_getattr(obj, PyString_AS_STRING(n)));
  return Ref::steal(PyObject_GetAttr(obj, n));
}

inline int setattr(PyObject* obj, N attr, PyObject* value) noexcept {
  PyObject* n = name(attr);
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_setattro) return tp->tp_setattro(obj, n, value);
  if (tp->tp_setattr) return tp->tp_setattr(obj, PyString_AS_STRING(n), value);
  return PyObject_SetAttr(obj, n, value);
}

// ---------------------------------------------------------------------------------------
// Module-level names
// ---------------------------------------------------------------------------------------

[[gnu::cold]] [[gnu::noinline]] Ref name_error(PyObject* n) noexcept {
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(n));
  return {};
}

// The module namespace first, then the __builtin__ module obtained at set-up; looked up
// every time, never cached.
inline Ref lookup_module_global(N id) noexcept {
  PyObject* n = name(id);
  if (PyObject* value = PyDict_GetItem(g.namespace_, n)) return Ref::borrow(value);
  Ref value = getattr(g.builtins, id);
  if (!value) return name_error(n);
  return value;
}

// ---------------------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------------------

// Positional arguments of a call: a tuple the caller already holds (passed on as it is
// where a tuple is needed), or a few objects the caller holds, which reach interpreted
// functions without any tuple being made.
struct Args {
  PyObject* tuple;  // borrowed; null when the caller has no tuple
  PyObject* const* items;
  Py_ssize_t size;
};

inline Args no_args() noexcept { return {g.empty_tuple, nullptr, 0}; }
inline Args tuple_args(PyObject* tuple) noexcept {
  return {tuple, &PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_SIZE(tuple)};
}
template <std::size_t K>
inline Args array_args(PyObject* const (&items)[K]) noexcept {
  return {nullptr, items, static_cast<Py_ssize_t>(K)};
}

// How a native function of the module is called directly with its instance (see
// runtime/function.hpp); set there.
using Body = PyObject* (*)(PyObject* self) noexcept;
Body native_body_of(PyObject* func) noexcept;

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
  PyObject* result = PyEval_EvalCodeEx(
      reinterpret_cast<PyCodeObject*>(function->func_code), function->func_globals, nullptr,
      argv, argc, kwv, kwc, defaults, ndefaults, function->func_closure);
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
  const bool direct_size =
      args.size <= kDirectArgs && (!kw || PyDict_Size(kw) <= kDirectKeywords);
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
