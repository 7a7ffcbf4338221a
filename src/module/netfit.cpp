// The module `netfit`: its entry point, the module state and the module body.
//
// The whole module is this one translation unit. Every definition has internal linkage;
// the only symbol the shared library exports is the entry point, initnetfit.

#include "launcher/launcher.hpp"
#include "module/version.hpp"

#ifndef NETFIT_BUILT_FOR_MAJOR
#define NETFIT_BUILT_FOR_MAJOR 2
#endif
#ifndef NETFIT_BUILT_FOR_MINOR
#define NETFIT_BUILT_FOR_MINOR 7
#endif

namespace netfit {
namespace {

constexpr const char kModuleName[] = "netfit";

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};  // none of its own

int check_interpreter_version() noexcept {
  char built[4];
  char running[4];
  PyOS_snprintf(built, sizeof built, "%d.%d", NETFIT_BUILT_FOR_MAJOR, NETFIT_BUILT_FOR_MINOR);
  PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
  if (versions_match(built, running)) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1);
}

// Fills `slot` with a new reference from `make` unless an earlier attempt to load the
// module made it already. Returns false on failure.
template <class Make>
bool fill(PyObject*& slot, Make&& make) noexcept {
  if (!slot) slot = make();
  return slot != nullptr;
}

int init_name_table() noexcept {
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (g.names[i]) continue;
    const NameRow& row = kNameRows[i];
    PyObject* s = row.interned ? PyString_InternFromString(row.text)
                               : PyString_FromStringAndSize(row.text, row.size);
    if (!s) return -1;
    g.names[i] = s;
    if (PyObject_Hash(s) == -1) return -1;
  }
  if (!fill(g.zero, [] { return PyInt_FromLong(0); })) return -1;
  if (!fill(g.one, [] { return PyInt_FromLong(1); })) return -1;
  return 0;
}

// The option tuples, then each method's variable names and code object. Records the
// line of the constant that failed.
int init_constants(int* line) noexcept {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    *line = line_of(kOptions[i].statement);
    if (!fill(g.option_tuples[i], [&] { return PyTuple_Pack(1, name(kOptions[i].option)); }))
      return -1;
  }
  return make_code_objects(line);
}

// __import__(name, <module namespace>, {}, [], level), with the __import__ that
// __builtin__ holds at this moment.
Ref import_module(N module, int level) noexcept {
  Ref import = getattr(g.builtins, N::import);
  if (!import) return {};
  Ref from_list = Ref::steal(PyList_New(0));
  if (!from_list) return {};
  PyObject* globals = PyModule_GetDict(g.module);
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return {};
  Ref level_object = Ref::steal(PyInt_FromLong(level));
  if (!level_object) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(import.get(), name(module), globals,
                                                 locals.get(), from_list.get(),
                                                 level_object.get(), nullptr));
}

struct ImportRow {
  N module;
  N bound_as;
  Stmt statement;
};

constexpr ImportRow kImports[] = {
    {N::caffe, N::caffe, Stmt::setup_import_caffe},
    {N::argparse, N::argparse, Stmt::setup_import_argparse},
    {N::numpy, N::np, Stmt::setup_import_numpy},
    {N::sys, N::sys, Stmt::setup_import_sys_os},
    {N::os, N::os, Stmt::setup_import_sys_os},
};

int import_all(int* line) noexcept {
  for (const ImportRow& row : kImports) {
    *line = line_of(row.statement);
    Ref imported = import_module(row.module, -1);
    if (!imported || PyDict_SetItem(g.namespace_, name(row.bound_as), imported.get()) < 0)
      return -1;
  }
  return 0;
}

// The module body once the module object and its namespace exist. Returns -1 with the
// line to report in *line.
int build_module(int* line) noexcept {
  *line = line_of(Stmt::setup_prelude);
  if (!g.builtins) {
    g.builtins = Ref::borrow(PyImport_AddModule("__builtin__")).release();
    if (!g.builtins) return -1;
  }
  if (PyObject_SetAttrString(g.module, "__builtins__", g.builtins) < 0) return -1;
  if (init_name_table() < 0) return -1;
  if (init_constants(line) < 0) return -1;
  if (import_all(line) < 0) return -1;
  if (make_class(line) < 0) return -1;
  *line = line_of(Stmt::setup_test);
  Ref test = Ref::steal(PyDict_New());
  if (!test) return -1;
  return PyDict_SetItem(g.namespace_, name(N::test_), test.get());
}

// Everything before the module namespace exists: failures here add no traceback entry.
int prepare() noexcept {
  if (check_interpreter_version() < 0) return -1;
  if (!fill(g.empty_tuple, [] { return PyTuple_New(0); })) return -1;
  if (!fill(g.empty_bytes, [] { return PyString_FromStringAndSize("", 0); })) return -1;
  if (PyType_Ready(&NativeFunctionType) < 0) return -1;
  g.module = Ref::borrow(Py_InitModule4(kModuleName, module_methods, nullptr, nullptr,
                                        PYTHON_API_VERSION))
                 .release();
  if (!g.module) return -1;
  PyObject* dict = PyModule_GetDict(g.module);
  if (!dict) return -1;
  // A new attempt after a failed load gets a new module: the methods must see its
  // namespace, not the one of the attempt before.
  if (dict != g.namespace_) store(g.namespace_, Ref::borrow(dict));
  return 0;
}

[[gnu::cold]] void load_failed(int line) noexcept {
  if (g.module) {
    if (g.namespace_ && PyModule_GetDict(g.module) == g.namespace_)
      add_traceback_entry(Entry::module, line);
    store(g.module, Ref());
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init netfit");
  }
}

void init() noexcept {
  int line = 0;
  if (prepare() < 0 || build_module(&line) < 0) load_failed(line);
}

}  // namespace
}  // namespace netfit

extern "C" [[gnu::visibility("default")]] void initnetfit() noexcept { netfit::init(); }
