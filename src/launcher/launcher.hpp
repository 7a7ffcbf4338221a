// The class `netfit`'s four methods: their metadata, entry points and PyMethodDef
// entries, and their variable-name tuples and code objects.
#pragma once

#include "launcher/methods.hpp"
#include "runtime/function.hpp"

namespace netfit {
namespace {

// Methods, in the order the class namespace receives them.
enum class Method : std::uint8_t { dunder_init, parse_args, init_caffe, run };

// Per-method metadata, in that order.
struct MethodRow {
  N bare;
  N qualname;
  N locals[3];
  int local_count;
  MethodInfo info;
};

constexpr MethodRow kMethods[] = {
    {N::dunder_init,
     N::q_dunder_init,
     {N::self},
     1,
     {"__init__", Stmt::dunder_init_args, body_dunder_init}},
    {N::parse_args,
     N::q_parse_args,
     {N::self, N::parser, N::args},
     3,
     {"parse_args", Stmt::parse_args_args, body_parse_args}},
    {N::init_caffe,
     N::q_init_caffe,
     {N::self},
     1,
     {"_init_caffe", Stmt::caffe_args, body_init_caffe}},
    {N::run, N::q_run, {N::self, N::solver_path, N::solver}, 3, {"run", Stmt::run_args, body_run}},
};
static_assert(std::size(kMethods) == static_cast<std::size_t>(Method::run) + 1);

// Made at load, one per method (a table row's index is its method's).
PyObject* method_varnames[std::size(kMethods)] = {};
PyObject* method_code[std::size(kMethods)] = {};

constexpr const MethodRow& method(Method m) { return kMethods[static_cast<std::size_t>(m)]; }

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
    function_def<Method::dunder_init>(),
    function_def<Method::parse_args>(),
    function_def<Method::init_caffe>(),
    function_def<Method::run>(),
};

// The variable-name tuple and the code object of the method in row `index`, each made
// unless an earlier attempt to load made it already. 0, or -1 with the exception set.
[[nodiscard]] int make_code_object(std::size_t index) noexcept {
  const MethodRow& row = kMethods[index];
  if (!method_varnames[index]) {
    Ref varnames = Ref::steal(PyTuple_New(row.local_count));
    if (!varnames) return -1;
    for (int j = 0; j < row.local_count; ++j) {
      PyTuple_SET_ITEM(varnames.get(), j, new_ref(name(row.locals[j])));
    }
    method_varnames[index] = varnames.release();
  }
  if (!method_code[index]) {
    method_code[index] = reinterpret_cast<PyObject*>(PyCode_New(
        1, row.local_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, state.empty_bytes, state.empty_tuple,
        state.empty_tuple, method_varnames[index], state.empty_tuple, state.empty_tuple,
        name(N::source_file), name(row.bare), line_of(row.info.check), state.empty_bytes));
    if (!method_code[index]) return -1;
  }
  return 0;
}

}  // namespace
}  // namespace netfit
