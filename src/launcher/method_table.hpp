// The method table of the class `netfit`: its four methods' metadata, the C function and
// PyMethodDef of each, and their variable-name tuples and code objects.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"
#include "launcher/arguments.hpp"
#include "launcher/bodies.hpp"
#include "launcher/names.hpp"
#include "launcher/statements.hpp"
#include "runtime/function.hpp"

#include <array>
#include <utility>

namespace netfit {
namespace {

// Methods, in the order the class namespace receives them.
enum class Method : std::uint8_t { dunder_init, parse_args, init_caffe, run, count_ };

// A method's local variable names, `self` first, and how many there are.
constexpr std::size_t kMaxLocals = 3;
struct Locals {
  N names[kMaxLocals];
  int count;
};

template <class... Names>
constexpr Locals locals(Names... names) noexcept {
  static_assert(sizeof...(Names) >= 1 && sizeof...(Names) <= kMaxLocals);
  return {{names...}, static_cast<int>(sizeof...(Names))};
}

// Per-method metadata, in that order.
struct MethodRow {
  N bare;
  N qualname;
  Locals locals;
  MethodInfo info;
};

// A row; the name its unpacker uses in messages is its bare name's characters.
constexpr MethodRow method_row(N bare, N qualname, Locals method_locals, Stmt check,
                               Body body) noexcept {
  return {bare, qualname, method_locals, {name_chars(bare), check, body}};
}

constexpr MethodRow kMethods[] = {
    method_row(N::dunder_init, N::q_dunder_init, locals(N::self), Stmt::dunder_init_args,
               body_dunder_init),
    method_row(N::parse_args, N::q_parse_args, locals(N::self, N::parser, N::args),
               Stmt::parse_args_args, body_parse_args),
    method_row(N::init_caffe, N::q_init_caffe, locals(N::self), Stmt::init_caffe_args,
               body_init_caffe),
    method_row(N::run, N::q_run, locals(N::self, N::solver_path, N::solver), Stmt::run_args,
               body_run),
};
constexpr std::size_t kMethodCount = static_cast<std::size_t>(Method::count_);
static_assert(std::size(kMethods) == kMethodCount);

// Made at load, one per method (a table row's index is its method's).
PyObject* method_varnames[kMethodCount] = {};
PyObject* method_code[kMethodCount] = {};

constexpr const MethodRow& method(Method m) { return kMethods[static_cast<std::size_t>(m)]; }

// The C function of each method's PyMethodDef (its ml_meth): the one unpacker, given the
// method.
template <Method M>
PyObject* c_function(PyObject*, PyObject* args, PyObject* kw) noexcept {
  return unpack_arguments(method(M).info, args, kw);
}

template <Method M>
FunctionDef function_def() noexcept {
  return {{method(M).info.bare_name,
           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c_function<M>)),
           METH_VARARGS | METH_KEYWORDS, nullptr},
          method(M).info.body};
}

template <std::size_t... I>
std::array<FunctionDef, sizeof...(I)> function_defs(std::index_sequence<I...>) noexcept {
  return {function_def<static_cast<Method>(I)>()...};
}

// One PyMethodDef per row of the method table, in its order.
const std::array<FunctionDef, kMethodCount> kFunctionDefs =
    function_defs(std::make_index_sequence<kMethodCount>());

// The variable-name tuple and the code object of the method in row `index`, each made
// unless an earlier attempt to load made it already. 0, or -1 with the exception set.
[[nodiscard]] int make_code_object(std::size_t index) noexcept {
  const MethodRow& row = kMethods[index];
  if (make_once(method_varnames[index], [&]() noexcept -> PyObject* {
        Ref varnames = Ref::steal(PyTuple_New(row.locals.count));
        if (!varnames) return nullptr;
        for (int j = 0; j < row.locals.count; ++j) {
          PyTuple_SET_ITEM(varnames.get(), j, new_ref(name(row.locals.names[j])));
        }
        return varnames.release();
      }) < 0)
    return -1;
  return make_once(method_code[index], [&]() noexcept {
    return reinterpret_cast<PyObject*>(PyCode_New(
        1, row.locals.count, 0, CO_OPTIMIZED | CO_NEWLOCALS, state.empty_bytes, state.empty_tuple,
        state.empty_tuple, method_varnames[index], state.empty_tuple, state.empty_tuple,
        name(M::source_file), name(row.bare), line_of(row.info.check), state.empty_bytes));
  });
}

}  // namespace
}  // namespace netfit
