// The bodies of the launcher's four methods, statement by statement.
//
// Each statement that can fail is a lambda run by `run_statement`: its temporaries are
// released when the lambda returns, and on failure `run_statement` then adds the
// statement's traceback entry. The method's locals live in the body and are released on
// every way out.
//
// A statement returns a status: 0 (or, for a test, its truth value 1 or 0) on success,
// -1 with the exception set on failure. So do its helpers, except those that fetch or
// make an object (keywords, module_attribute, nested_attribute, argument,
// join_solver_path, solver_parameter), which return it as a Ref, empty with the
// exception set on failure, and equals_one_inline, which gives the answer of `== 1` or
// none.
#pragma once

#include "base/names.hpp"
#include "base/ref.hpp"
#include "base/state.hpp"
#include "launcher/names.hpp"
#include "launcher/options.hpp"
#include "launcher/statements.hpp"
#include "runtime/call.hpp"
#include "runtime/lookup.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

namespace netfit {
namespace {

// Runs statement `s`; a negative status adds its traceback entry. 0, or -1 with the
// exception set.
template <class Statement>
[[nodiscard]] inline int run_statement(Stmt s, Statement&& statement) noexcept {
  if (statement() < 0) [[unlikely]] {
    fail(s);
    return -1;
  }
  return 0;
}

// A new keyword dictionary, filled in the order given.
Ref keywords(std::initializer_list<std::pair<N, PyObject*>> items) noexcept {
  Ref kw = Ref::steal(PyDict_New());
  if (!kw) return {};
  for (const auto& [key, value] : items) {
    if (PyDict_SetItem(kw.get(), name(key), value) < 0) return {};
  }
  return kw;
}

// <module-level name>.<attribute>; the module reference goes as soon as the attribute is
// fetched.
Ref module_attribute(M module, N attribute) noexcept {
  Ref owner = lookup_module_global(module);
  if (!owner) return {};
  return getattr(owner.get(), attribute);
}

// <owner>.<holder>.<field>, with the holder read afresh and released once the field is
// fetched.
Ref nested_attribute(PyObject* owner, N holder, N field) noexcept {
  Ref held = getattr(owner, holder);
  if (!held) return {};
  return getattr(held.get(), field);
}

// The same for a field that a holder may lack: an AttributeError from the field's own
// fetch (not from the holder's) means none and is cleared. 1 with *value set, 0 for
// none, or -1 with the exception set; the holder goes before any of that is decided.
[[nodiscard]] int optional_nested_attribute(PyObject* owner, N holder, N field,
                                            Ref* value) noexcept {
  {
    Ref held = getattr(owner, holder);
    if (!held) return -1;
    *value = getattr(held.get(), field);
  }
  if (*value) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// self._args.<attribute>, `_args` read afresh from the instance.
Ref argument(PyObject* self, N attribute) noexcept {
  return nested_attribute(self, N::args_attr, attribute);
}

// ---------------------------------------------------------------------------------------
// __init__
// ---------------------------------------------------------------------------------------

PyObject* body_dunder_init(PyObject* self) noexcept {
  if (run_statement(Stmt::dunder_init_store,
                    [&]() noexcept { return setattr(self, N::args_attr, Py_None); }) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// parse_args
// ---------------------------------------------------------------------------------------

// parser.add_argument(<option tuple>, **keywords): the bound method, the keyword
// dictionary and the call's result are released in that order.
[[nodiscard]] int register_option(PyObject* parser, std::size_t index) noexcept {
  const OptionRow& row = kOptions[index];
  Ref add_argument = getattr(parser, N::add_argument);
  if (!add_argument) return -1;
  PyObject* const help = name(row.help);
  PyObject* const default_value = default_object(row.default_value);
  PyObject* const type = type_object(row.type);
  Ref kw = row.dest == kNoDest
               ? keywords({{N::help, help}, {N::default_, default_value}, {N::type, type}})
               : keywords({{N::dest, name(row.dest)},
                           {N::help, help},
                           {N::default_, default_value},
                           {N::type, type}});
  if (!kw) return -1;
  Ref result = call_object(add_argument.get(), tuple_args(option_tuples[index]), kw.get());
  return status_then_release(result, add_argument, kw, result);
}

PyObject* body_parse_args(PyObject*) noexcept {
  Ref parser;
  if (run_statement(Stmt::parse_args_parser, [&]() noexcept {
        Ref make_parser = module_attribute(M::argparse, N::ArgumentParser);
        if (!make_parser) return -1;
        Ref kw = keywords({{N::description, name(N::parser_description)}});
        if (!kw) return -1;
        parser = call_object(make_parser.get(), no_args(), kw.get());
        return status_then_release(parser, make_parser, kw);
      }) < 0)
    return nullptr;

  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (run_statement(kOptions[i].statement,
                      [&]() noexcept { return register_option(parser.get(), i); }) < 0)
      return nullptr;
  }

  Ref args;
  if (run_statement(Stmt::parse_args_parse, [&]() noexcept {
        Ref parse = getattr(parser.get(), N::parse_args);
        if (!parse) return -1;
        args = call_object(parse.get(), no_args());
        return status_then_release(args, parse);
      }) < 0)
    return nullptr;
  return args.release();
}

// ---------------------------------------------------------------------------------------
// _init_caffe
// ---------------------------------------------------------------------------------------

// The truth of an object: True, False and None answered without a call.
[[nodiscard]] inline int truth(PyObject* value) noexcept {
  if (value == Py_True) return 1;
  if (value == Py_False || value == Py_None) return 0;
  return PyObject_IsTrue(value);
}

// `value == 1` answered inline for the constant itself and the exact int, long and float
// types (their result would be True or False, whose release nobody can observe); nothing
// for every other object (subclasses such as bool too), which takes the interpreter's
// rich comparison.
inline std::optional<bool> equals_one_inline(PyObject* value) noexcept {
  if (value == state.one) return true;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyInt_Type) return PyInt_AS_LONG(value) == 1;
  if (type == &PyLong_Type) {
    const Py_ssize_t size = Py_SIZE(value);
    if (size <= 0) return false;
    return size == 1 && reinterpret_cast<PyLongObject*>(value)->ob_digit[0] == 1;
  }
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(value) == 1.0;
  return {};
}

// The truth of `force_cpu == 1`. The general comparison releases force_cpu before its
// result is tested, and the result after. 1, 0, or -1 with the exception set.
[[nodiscard]] int equals_one(Ref& force_cpu) noexcept {
  if (std::optional<bool> equal = equals_one_inline(force_cpu.get())) return *equal ? 1 : 0;
  Ref result = Ref::steal(PyObject_RichCompare(force_cpu.get(), state.one, Py_EQ));
  force_cpu.reset();
  if (!result) return -1;
  return truth(result.get());
}

// caffe.<function>(): the callable, then its result, released.
[[nodiscard]] int call_caffe(N function) noexcept {
  Ref callee = module_attribute(M::caffe, function);
  if (!callee) return -1;
  Ref result = call_object(callee.get(), no_args());
  return status_then_release(result, callee, result);
}

PyObject* body_init_caffe(PyObject* self) noexcept {
  int cpu = -1;
  // force_cpu goes before its comparison's result is tested, the result after.
  if (run_statement(Stmt::init_caffe_test, [&]() noexcept {
        Ref force_cpu = argument(self, N::force_cpu);
        if (!force_cpu) return -1;
        cpu = equals_one(force_cpu);
        return cpu;
      }) < 0)
    return nullptr;

  if (cpu) {
    if (run_statement(Stmt::init_caffe_cpu,
                      [&]() noexcept { return call_caffe(N::set_mode_cpu); }) < 0)
      return nullptr;
  } else {
    if (run_statement(Stmt::init_caffe_gpu,
                      [&]() noexcept { return call_caffe(N::set_mode_gpu); }) < 0)
      return nullptr;
    if (run_statement(Stmt::init_caffe_device, [&]() noexcept {
          Ref set_device = module_attribute(M::caffe, N::set_device);
          if (!set_device) return -1;
          Ref gpu_id = argument(self, N::gpu_id);
          if (!gpu_id) return -1;
          PyObject* const call_args[] = {gpu_id.get()};
          Ref result = call_object(set_device.get(), array_args(call_args));
          return status_then_release(result, set_device, gpu_id, result);
        }) < 0)
      return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// run
// ---------------------------------------------------------------------------------------

[[gnu::cold]] [[gnu::noinline]] int lost_stdout() noexcept {
  PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
  return -1;
}

// `print obj` on the interpreter's current sys.stdout: soft space, the plain string
// form, a newline; no flush.
[[nodiscard]] int print_line(PyObject* obj) noexcept {
  Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!stream) return lost_stdout();
  if (PyFile_SoftSpace(stream.get(), 0) && PyFile_WriteString(" ", stream.get()) < 0) return -1;
  if (PyFile_WriteObject(obj, stream.get(), Py_PRINT_RAW) < 0) return -1;
  return PyFile_WriteString("\n", stream.get());
}

// self.<method>(), fetched from the instance so that overrides take effect; the bound
// method goes once it returns.
[[nodiscard]] int call_method(PyObject* self, N method, Ref* result) noexcept {
  Ref callee = getattr(self, method);
  if (!callee) return -1;
  *result = call_object(callee.get(), no_args());
  return status_then_release(*result, callee);
}

// os.path.join(self._args.root_dir, "prototxt", self._args.net_name, "solver.prototxt").
// Everything it fetched is held until join returns, then released in the statement's
// order: os, path, the two _args reads, root_dir, net_name, join.
Ref join_solver_path(PyObject* self) noexcept {
  Ref os, path, join, root_args, root_dir, net_args, net_name, solver_path;
  auto fetch = [&]() noexcept {
    if (!(os = lookup_module_global(M::os))) return -1;
    if (!(path = getattr(os.get(), N::path))) return -1;
    if (!(join = getattr(path.get(), N::join))) return -1;
    if (!(root_args = getattr(self, N::args_attr))) return -1;
    if (!(root_dir = getattr(root_args.get(), N::root_dir))) return -1;
    if (!(net_args = getattr(self, N::args_attr))) return -1;
    net_name = getattr(net_args.get(), N::net_name);
    return status_of(net_name);
  };
  if (fetch() == 0) {
    PyObject* const parts[] = {root_dir.get(), name(N::prototxt), net_name.get(),
                               name(N::solver_file)};
    solver_path = call_object(join.get(), array_args(parts));
  }
  release_in_order(os, path, root_args, net_args, root_dir, net_name, join);
  return solver_path;
}

// solver.step(solver.param.max_iter): `param` goes before the call; max_iter, the
// result and step after it, in that order.
[[nodiscard]] int step_solver(PyObject* solver) noexcept {
  Ref step = getattr(solver, N::step);
  if (!step) return -1;
  Ref param = getattr(solver, N::param);
  if (!param) return -1;
  Ref max_iter = getattr(param.get(), N::max_iter);
  param.reset();
  if (!max_iter) return -1;
  PyObject* const call_args[] = {max_iter.get()};
  Ref result = call_object(step.get(), array_args(call_args));
  return status_then_release(result, max_iter, result, step);
}

// The pretrained weights, as `caffe train --weights` loads them, with the reads of run's
// statement in the interpreted launcher, in its order:
//   if getattr(self._args, "pretrained_model", None) is not None:
//       solver.net.copy_from(self._args.pretrained_model)
// `_args` is read afresh for each read of the field and released once the field is
// fetched. The first read decides: an AttributeError from the field's own fetch (not
// from `_args` itself) means no weights, so that arguments which offer only the fields
// the launcher reads train without; so does None, and the value goes once it is tested.
// Then `net` goes once copy_from is fetched, and the field is read a second time for the
// call; the weights' value, the result and copy_from go after the call, in that order.
[[nodiscard]] int load_weights(PyObject* self, PyObject* solver) noexcept {
  {
    Ref tested;
    const int given = optional_nested_attribute(self, N::args_attr, N::pretrained_model, &tested);
    if (given < 0) return -1;
    if (!given || tested.get() == Py_None) return 0;
  }
  Ref copy_from = nested_attribute(solver, N::net, N::copy_from);
  if (!copy_from) return -1;
  Ref weights = argument(self, N::pretrained_model);
  if (!weights) return -1;
  PyObject* const call_args[] = {weights.get()};
  Ref result = call_object(copy_from.get(), array_args(call_args));
  return status_then_release(result, weights, result, copy_from);
}

// solver.param.<field>, `param` read afresh.
Ref solver_parameter(PyObject* solver, N field) noexcept {
  return nested_attribute(solver, N::param, field);
}

// The truth of `value`, released afterwards: 1, 0, or -1 with the exception set.
[[nodiscard]] int consume_truth(Ref value) noexcept { return truth(value.get()); }

// Whether the end of training asks for a snapshot, as Caffe's own full solve decides,
// with the reads of run's statement in the interpreted launcher, in its order:
//   getattr(solver.param, "snapshot_after_train", False) and
//       (not solver.param.snapshot or solver.iter % solver.param.snapshot)
// `param` is read afresh for each field and released once the field is fetched. The
// truth of snapshot_after_train is taken and the value released; then snapshot is read,
// its truth taken and the value released; only when it is true are `iter` and then
// snapshot again read, and the remainder of the two is taken (iter released first, then
// that snapshot) and its truth. A solver parameter without snapshot_after_train (an
// AttributeError from that one fetch, not from `param` itself) asks for none: a solver
// that offers only `step` and `param.max_iter` trains and writes no snapshot. Returns 1,
// 0, or -1 with the exception set.
[[nodiscard]] int wants_end_snapshot(PyObject* solver) noexcept {
  Ref after_train;
  const int offered =
      optional_nested_attribute(solver, N::param, N::snapshot_after_train, &after_train);
  if (offered <= 0) return offered;
  const int asked = consume_truth(std::move(after_train));
  if (asked <= 0) return asked;
  Ref every = solver_parameter(solver, N::snapshot);
  if (!every) return -1;
  const int periodic = consume_truth(std::move(every));
  if (periodic <= 0) return periodic < 0 ? -1 : 1;
  Ref iter = getattr(solver, N::iter);
  if (!iter) return -1;
  Ref divisor = solver_parameter(solver, N::snapshot);
  if (!divisor) return -1;
  Ref remainder = Ref::steal(PyNumber_Remainder(iter.get(), divisor.get()));
  release_in_order(iter, divisor);
  if (!remainder) return -1;
  return consume_truth(std::move(remainder));
}

// The snapshot that Caffe's full solve writes at the end of training: solver.snapshot()
// when wants_end_snapshot says so; the callable, then its result, released.
[[nodiscard]] int end_snapshot(PyObject* solver) noexcept {
  const int wanted = wants_end_snapshot(solver);
  if (wanted <= 0) return wanted;
  Ref snapshot = getattr(solver, N::snapshot);
  if (!snapshot) return -1;
  Ref result = call_object(snapshot.get(), no_args());
  return status_then_release(result, snapshot, result);
}

// run's locals, released on every way out in the order solver_path, solver.
struct RunLocals {
  Ref solver_path;
  Ref solver;
  RunLocals() noexcept = default;
  RunLocals(const RunLocals&) = delete;
  RunLocals& operator=(const RunLocals&) = delete;
  ~RunLocals() { release_in_order(solver_path, solver); }
};

PyObject* body_run(PyObject* self) noexcept {
  RunLocals locals;

  if (run_statement(Stmt::run_parse, [&]() noexcept {
        Ref parsed;
        if (call_method(self, N::parse_args, &parsed) < 0) return -1;
        return setattr(self, N::args_attr, parsed.get());
      }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_heading, [&]() noexcept { return print_line(name(N::heading)); }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_print_args, [&]() noexcept {
        Ref args = getattr(self, N::args_attr);
        if (!args) return -1;
        return print_line(args.get());
      }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_init_caffe, [&]() noexcept {
        Ref dropped;
        return call_method(self, N::init_caffe, &dropped);
      }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_path, [&]() noexcept {
        locals.solver_path = join_solver_path(self);
        return status_of(locals.solver_path);
      }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_solver, [&]() noexcept {
        Ref make_solver = module_attribute(M::caffe, N::SGDSolver);
        if (!make_solver) return -1;
        PyObject* const call_args[] = {locals.solver_path.get()};
        locals.solver = call_object(make_solver.get(), array_args(call_args));
        return status_then_release(locals.solver, make_solver);
      }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_weights,
                    [&]() noexcept { return load_weights(self, locals.solver.get()); }) < 0)
    return nullptr;

  if (run_statement(Stmt::run_step, [&]() noexcept { return step_solver(locals.solver.get()); }) <
      0)
    return nullptr;

  if (run_statement(Stmt::run_end_snapshot,
                    [&]() noexcept { return end_snapshot(locals.solver.get()); }) < 0)
    return nullptr;

  Py_RETURN_NONE;
}

}  // namespace
}  // namespace netfit
