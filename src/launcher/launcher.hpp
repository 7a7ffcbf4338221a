// The class `netfit`: its four methods' metadata, their entry points and native
// functions, and the creation of the class itself.
#pragma once

#include "launcher/methods.hpp"
#include "runtime/function.hpp"

namespace netfit {
namespace {

// Per-method metadata, in the order the class namespace receives the methods.
struct MethodRow {
  N bare;
  N qualname;
  N locals[3];
  int local_count;
  MethodInfo info;
};

constexpr MethodRow kMethods[] = {
    {N::init_, N::q_init, {N::self}, 1, {"__init__", Stmt::init_args, body_init}},
    {N::parse_args, N::q_parse_args, {N::self, N::parser, N::args}, 3,
     {"parse_args", Stmt::parse_args_args, body_parse_args}},
    {N::init_caffe, N::q_init_caffe, {N::self}, 1,
     {"_init_caffe", Stmt::caffe_args, body_init_caffe}},
    {N::run, N::q_run, {N::self, N::solver_path, N::solver}, 3,
     {"run", Stmt::run_args, body_run}},
};
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == kMethodCount);

constexpr const MethodRow& method(Method m) { return kMethods[static_cast<std::size_t>(m)]; }
constexpr int def_line(Method m) { return line_of(method(m).info.check); }

// The entry point of each method's PyMethodDef: the one unpacker, given the method.
template <Method M>
PyObject* entry_point(PyObject*, PyObject* args, PyObject* kw) noexcept {
  return unpack_arguments(method(M).info, args, kw);
}

template <Method M>
FunctionDef function_def() noexcept {
  return {{method(M).info.bare_name,
           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_point<M>)),
           METH_VARARGS | METH_KEYWORDS, nullptr},
          method(M).info.body};
}

const FunctionDef kFunctionDefs[] = {
    function_def<Method::init>(),
    function_def<Method::parse_args>(),
    function_def<Method::init_caffe>(),
    function_def<Method::run>(),
};

// The variable-name tuple and the code object of each method (made at load).
int make_code_objects(int* line) noexcept {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const MethodRow& row = kMethods[i];
    *line = line_of(row.info.check);
    if (!g.varnames[i]) {
      Ref varnames = Ref::steal(PyTuple_New(row.local_count));
      if (!varnames) return -1;
      for (int j = 0; j < row.local_count; ++j) {
        PyTuple_SET_ITEM(varnames.get(), j, Ref::borrow(name(row.locals[j])).release());
      }
      g.varnames[i] = varnames.release();
    }
    if (!g.code[i]) {
      g.code[i] = reinterpret_cast<PyObject*>(PyCode_New(
          1, row.local_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, g.empty_bytes, g.empty_tuple,
          g.empty_tuple, g.varnames[i], g.empty_tuple, g.empty_tuple, name(N::source_file),
          name(row.bare), line_of(row.info.check), g.empty_bytes));
      if (!g.code[i]) return -1;
    }
  }
  return 0;
}

// Stores into the class namespace: a plain dictionary store for a dictionary, item
// assignment otherwise.
int store_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
  if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value);
  return PyObject_SetItem(mapping, key, value);
}

// The metaclass named in the class namespace, or the classic-class type.
Ref choose_metaclass(PyObject* class_namespace) noexcept {
  Ref found = Ref::steal(PyObject_GetItem(class_namespace, name(N::metaclass_)));
  if (found) return found;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return {};
  PyErr_Clear();
  return Ref::borrow(reinterpret_cast<PyObject*>(&PyClass_Type));
}

// Creates the class `netfit` and binds it in the module namespace. Returns -1 with the
// line of the failing step in *line.
int make_class(int* line) noexcept {
  *line = line_of(Stmt::setup_class);
  Ref class_namespace = Ref::steal(PyDict_New());
  if (!class_namespace) return -1;
  if (PyObject_SetItem(class_namespace.get(), name(N::module_), name(N::netfit)) < 0 ||
      PyObject_SetItem(class_namespace.get(), name(N::qualname_), name(N::netfit)) < 0)
    return -1;

  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const MethodRow& row = kMethods[i];
    *line = line_of(row.info.check);
    Ref function = new_native_function(kFunctionDefs[i], name(row.qualname), name(N::netfit),
                                       g.namespace_, g.code[i]);
    if (!function || store_item(class_namespace.get(), name(row.bare), function.get()) < 0)
      return -1;
  }

  *line = line_of(Stmt::setup_class);
  Ref metaclass = choose_metaclass(class_namespace.get());
  if (!metaclass) return -1;
  Ref class_args =
      Ref::steal(PyTuple_Pack(3, name(N::netfit), g.empty_tuple, class_namespace.get()));
  if (!class_args) return -1;
  Ref cls = Ref::steal(PyObject_Call(metaclass.get(), class_args.get(), nullptr));
  if (!cls) return -1;
  return PyDict_SetItem(g.namespace_, name(N::netfit), cls.get());
}

}  // namespace
}  // namespace netfit
