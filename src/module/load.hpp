// The load, which initnetfit runs: the name table's strings and the constants made into
// the module state, the imports, the module body and the load's failure exit.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"
#include "launcher/method_table.hpp"
#include "launcher/options.hpp"
#include "module/class.hpp"
#include "module/version.hpp"
#include "runtime/function.hpp"
#include "runtime/lookup.hpp"
#include "runtime/traceback.hpp"

namespace netfit {
namespace {

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};  // none of its own

// The name table's strings, each hashed once, then the integers 0 and 1.
[[nodiscard]] int init_name_table() noexcept {
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (state.names[i]) continue;
    const NameRow& row = kNameRows[i];
    PyObject* s = row.interned ? PyString_InternFromString(row.chars)
                               : PyString_FromStringAndSize(row.chars, row.size);
    if (!s) return -1;
    state.names[i] = s;
    if (PyObject_Hash(s) == -1) return -1;
  }
  if (make_once(state.zero, [] { return PyInt_FromLong(0); }) < 0) return -1;
  return make_once(state.one, [] { return PyInt_FromLong(1); });
}

// The option tuples, then each method's variable names and code object.
[[nodiscard]] SetupFailure init_constants() noexcept {
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (make_once(option_tuples[i], [&] { return PyTuple_Pack(1, name(kOptions[i].option)); }) < 0)
      return kOptions[i].statement;
  }
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (make_code_object(i) < 0) return kMethods[i].info.check;
  }
  return {};
}

// __import__(name, <module namespace>, {}, [], level), with the __import__ that
// __builtin__ holds at this moment. The level, __import__, the list and the dictionary
// are released in that order.
Ref import_module(N module, int level) noexcept {
  Ref import = getattr(state.builtins, N::dunder_import);
  if (!import) return {};
  Ref from_list = Ref::steal(PyList_New(0));
  if (!from_list) return {};
  PyObject* globals = PyModule_GetDict(state.module);
  if (!globals) return {};
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return {};
  Ref level_object = Ref::steal(PyInt_FromLong(level));
  if (!level_object) return {};
  Ref imported =
      Ref::steal(PyObject_CallFunctionObjArgs(import.get(), name(module), globals, locals.get(),
                                              from_list.get(), level_object.get(), nullptr));
  release_in_order(level_object, import, from_list, locals);
  return imported;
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

[[nodiscard]] SetupFailure import_all() noexcept {
  for (const ImportRow& row : kImports) {
    Ref imported = import_module(row.module, -1);
    if (!imported || PyDict_SetItem(state.namespace_, name(row.bound_as), imported.get()) < 0)
      return row.statement;
  }
  return {};
}

// The module body once the module object and its namespace exist.
[[nodiscard]] SetupFailure build_module() noexcept {
  if (!state.builtins) {
    state.builtins = new_ref(PyImport_AddModule("__builtin__"));
    if (!state.builtins) return Stmt::setup_prelude;
  }
  if (PyObject_SetAttrString(state.module, "__builtins__", state.builtins) < 0 ||
      init_name_table() < 0)
    return Stmt::setup_prelude;
  if (SetupFailure failed = init_constants()) return failed;
  if (SetupFailure failed = import_all()) return failed;
  if (SetupFailure failed = make_class()) return failed;
  Ref test = Ref::steal(PyDict_New());
  if (!test || PyDict_SetItem(state.namespace_, name(N::dunder_test), test.get()) < 0)
    return Stmt::setup_test;
  return {};
}

// Everything before the module namespace exists: failures here add no traceback entry.
[[nodiscard]] int prepare() noexcept {
  if (check_interpreter_version() < 0) return -1;
  if (make_once(state.empty_tuple, [] { return PyTuple_New(0); }) < 0) return -1;
  if (make_once(state.empty_bytes, [] { return PyString_FromStringAndSize("", 0); }) < 0) return -1;
  if (PyType_Ready(&NativeFunctionType) < 0) return -1;
  state.module =
      new_ref(Py_InitModule4(kModuleName, module_methods, nullptr, nullptr, PYTHON_API_VERSION));
  if (!state.module) return -1;
  PyObject* dict = PyModule_GetDict(state.module);
  if (!dict) return -1;
  // A new attempt after a failed load gets a new module: the methods must see its
  // namespace, not the one of the attempt before.
  if (dict != state.namespace_) store(state.namespace_, Ref::borrow(dict));
  return 0;
}

// The load's failure exit. A failed set-up step comes only after prepare() succeeded,
// when the module object and its namespace exist: the load adds its one entry, "init
// netfit", at the line of the statement that the step recorded, also where that is a
// method's statement (an option's registration, a method's argument check), whose own
// entry name belongs to the method when it runs. A failure of prepare() adds none.
[[gnu::cold]] void load_failed(SetupFailure failed) noexcept {
  if (state.module) {
    if (failed) add_traceback_entry(Entry::module, line_of(*failed));
    store(state.module, Ref());
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init netfit");
  }
}

// What initnetfit does: the whole load, with its failure exit.
void load_module() noexcept {
  if (prepare() < 0) return load_failed({});
  if (SetupFailure failed = build_module()) load_failed(failed);
}

}  // namespace
}  // namespace netfit
