// The load, which initnetfit runs: the name table's strings and the constants made into
// the module state, the imports, the module body and the load's failure exit.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"
#include "launcher/method_table.hpp"
#include "launcher/names.hpp"
#include "launcher/options.hpp"
#include "launcher/statements.hpp"
#include "module/class.hpp"
#include "module/setup.hpp"
#include "module/version.hpp"
#include "runtime/function.hpp"
#include "runtime/lookup.hpp"
#include "runtime/traceback.hpp"

namespace netfit {
namespace {

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};  // none of its own

// The name table's strings, the module's and the launcher's, each hashed once, then the
// integers 0 and 1.
[[nodiscard]] int init_name_table() noexcept {
  if (make_names(kModuleNameRows, kModuleNameCount, state.names) < 0 ||
      make_names(kNameRows, kNameCount, launcher_names) < 0)
    return -1;
  if (make_once(state.zero, [] { return PyInt_FromLong(0); }) < 0) return -1;
  return make_once(state.one, [] { return PyInt_FromLong(1); });
}

// The option tuples, then each method's variable names and code object.
[[nodiscard]] SetupFailure init_constants() noexcept {
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (make_once(option_tuples[i], [&] { return PyTuple_Pack(1, name(kOptions[i].option)); }) < 0)
      return line_of(kOptions[i].statement);
  }
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (make_code_object(i) < 0) return line_of(kMethods[i].info.check);
  }
  return {};
}

// __import__(name, <module namespace>, {}, [], level), with the __import__ that
// __builtin__ holds at this moment. The level, __import__, the list and the dictionary
// are released in that order.
Ref import_module(M module, int level) noexcept {
  Ref import = getattr(state.builtins, M::dunder_import);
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
  M module;
  M bound_as;
  int line;
};

constexpr ImportRow kImports[] = {
    {M::caffe, M::caffe, setup_line::import_caffe},
    {M::argparse, M::argparse, setup_line::import_argparse},
    {M::numpy, M::np, setup_line::import_numpy},
    {M::sys, M::sys, setup_line::import_sys_os},
    {M::os, M::os, setup_line::import_sys_os},
};

[[nodiscard]] SetupFailure import_all() noexcept {
  for (const ImportRow& row : kImports) {
    Ref imported = import_module(row.module, -1);
    if (!imported || PyDict_SetItem(state.namespace_, name(row.bound_as), imported.get()) < 0)
      return row.line;
  }
  return {};
}

// The module body once the module object and its namespace exist.
[[nodiscard]] SetupFailure build_module() noexcept {
  if (!state.builtins) {
    state.builtins = new_ref(PyImport_AddModule("__builtin__"));
    if (!state.builtins) return setup_line::prelude;
  }
  if (PyObject_SetAttrString(state.module, "__builtins__", state.builtins) < 0 ||
      init_name_table() < 0)
    return setup_line::prelude;
  if (SetupFailure failed = init_constants()) return failed;
  if (SetupFailure failed = import_all()) return failed;
  if (SetupFailure failed = make_class()) return failed;
  Ref test = Ref::steal(PyDict_New());
  if (!test || PyDict_SetItem(state.namespace_, name(M::dunder_test), test.get()) < 0)
    return setup_line::test;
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
    if (failed) add_traceback_entry(kLoadEntryName, *failed);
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
