// The bodies of the launcher's four methods, statement by statement.
//
// Each statement that can fail is a lambda run by `at`: its temporaries are released
// when the lambda returns, and on failure `at` then adds the statement's traceback
// entry. The method's locals live in the body and are released on every way out.
#pragma once

#include "launcher/arguments.hpp"
#include "launcher/options.hpp"

#include <initializer_list>
#include <utility>

namespace netfit {
namespace {

// Carries out a Caffe training run through Python attribute lookups and calls. run stores the
// parsed options in `_args`, prints them, has the Caffe mode chosen, then builds a solver and
// steps it. It reaches the other steps by attribute lookup on self, and they share data only
// through `_args`, which must therefore be set before the mode, the path or the solver is dealt
// with. Helpers report failure as an empty Ref, false or -1; each statement's lambda turns that
// into false, and the body then returns nullptr without running later statements.
template <class Statement>
inline bool at(Stmt s, Statement&& statement) noexcept {
  if (statement()) [[likely]]
    return true;
  fail(s);
  return false;
}

// A new keyword dictionary, filled in the order given.
Ref keywords(std::initializer_list<std::pair<N, PyObject*>> items) noexcept {
  Ref kw = Ref::steal(PyDict_New());
  if (!kw) return {};
  for (const auto& [key, value] : items) {
    // PyDict_SetItem takes its own reference to the value, so callers keep whatever they owned. On
    // failure the partly filled dictionary is released with `kw`.
    if (PyDict_SetItem(kw.get(), name(key), value) < 0) return {};
  }
  return kw;
}

// Only an empty Ref counts as failure: a call that returned None or 0 still holds an object and is
// a success. A temporary passed in lives until the caller's full expression ends, so its result is
// dropped there.
inline bool done(const Ref& result) noexcept { return static_cast<bool>(result); }

// <module-level name>.<attribute>; the module reference goes as soon as the attribute is
// fetched.
Ref module_attribute(N module, N attribute) noexcept {
  Ref owner = lookup_module_global(module);
  if (!owner) return {};
  return getattr(owner.get(), attribute);
}

// self._args.<attribute>, with `_args` read afresh from the instance.
Ref argument(PyObject* self, N attribute) noexcept {
  Ref args = getattr(self, N::args_attr);
  if (!args) return {};
  // The returned attribute is fetched before `args` is released, so the holder is alive throughout
  // the lookup.
  return getattr(args.get(), attribute);
}

// ---------------------------------------------------------------------------------------
// __init__
// ---------------------------------------------------------------------------------------

PyObject* body_init(PyObject* self) noexcept {
  // Creates `_args` as None, so the attribute exists before run replaces it with the parsed
  // options.
  if (!at(Stmt::init_store, [&]() noexcept { return setattr(self, N::args_attr, Py_None) == 0; }))
    return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// parse_args
// ---------------------------------------------------------------------------------------

bool register_option(PyObject* parser, const OptionRow& row) noexcept {
  Ref add_argument = getattr(parser, N::add_argument);
  if (!add_argument) return false;
  PyObject* const help = name(row.help);
  PyObject* const default_value = default_object(row.default_value);
  PyObject* const type = type_object(row.type);
  // `dest` is passed only when the row has one. Without it argparse derives the name from the
  // option string, as `--max-iter` becomes `max_iter`.
  Ref kw = row.dest == kNoDest
               ? keywords({{N::help, help}, {N::default_, default_value}, {N::type, type}})
               : keywords({{N::dest, name(row.dest)},
                           {N::help, help},
                           {N::default_, default_value},
                           {N::type, type}});
  if (!kw) return false;
  // The row's position is found by pointer subtraction, so `row` must refer to an element of
  // kOptions itself, not to a copy. The third row gives 2 and so picks option_tuples[2].
  const std::size_t index = static_cast<std::size_t>(&row - kOptions);
  return done(call_object(add_argument.get(), tuple_args(g.option_tuples[index]), kw.get()));
}

PyObject* body_parse_args(PyObject*) noexcept {
  Ref parser;
  if (!at(Stmt::parse_parser, [&]() noexcept {
        Ref make_parser = module_attribute(N::argparse, N::ArgumentParser);
        if (!make_parser) return false;
        Ref kw = keywords({{N::description, name(N::parser_description)}});
        if (!kw) return false;
        parser = call_object(make_parser.get(), no_args(), kw.get());
        return done(parser);
      }))
    return nullptr;

  // Iterates by reference because register_option works out the index from the row's address. Each
  // row carries its own statement, so a failure is recorded against that option.
  for (const OptionRow& row : kOptions) {
    if (!at(row.statement, [&]() noexcept { return register_option(parser.get(), row); }))
      return nullptr;
  }

  Ref args;
  if (!at(Stmt::parse_parse, [&]() noexcept {
        Ref parse = getattr(parser.get(), N::parse_args);
        if (!parse) return false;
        // Called without arguments, argparse reads sys.argv. Its SystemExit, for a bad option or
        // for help, arrives here as an ordinary failed call.
        args = call_object(parse.get(), no_args());
        return done(args);
      }))
    return nullptr;
  // Hands the reference to the caller; the parser is released on return.
  return args.release();
}

// ---------------------------------------------------------------------------------------
// _init_caffe
// ---------------------------------------------------------------------------------------

// The truth of an object: True, False and None answered without a call.
inline int truth(PyObject* value) noexcept {
  if (value == Py_True) return 1;
  if (value == Py_False || value == Py_None) return 0;
  return PyObject_IsTrue(value);
}

// The truth of `value == 1`, with the constant itself and the exact int, long and float
// types answered inline; everything else (subclasses such as bool too) through the
// interpreter's rich comparison. Returns 1, 0, or -1 with the exception set.
inline int equals_one(PyObject* value) noexcept {
  if (value == g.one) return 1;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyInt_Type) return PyInt_AS_LONG(value) == 1;
  if (type == &PyLong_Type) {
    const Py_ssize_t size = Py_SIZE(value);
    // The sign of a long is kept in its size, so zero and negatives are answered here, before any
    // digit is read.
    if (size <= 0) return 0;
    // Both tests are needed: with 30-bit digits, 2**30 + 1 has a lowest digit of 1 but a size of
    // 2.
    return size == 1 && reinterpret_cast<PyLongObject*>(value)->ob_digit[0] == 1;
  }
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(value) == 1.0;
  Ref result = Ref::steal(PyObject_RichCompare(value, g.one, Py_EQ));
  if (!result) return -1;
  return truth(result.get());
}

// caffe.<function>(), its result dropped.
bool call_caffe(N function) noexcept {
  Ref callee = module_attribute(N::caffe, function);
  // The `&&` keeps an empty callee from reaching call_object.
  return callee && done(call_object(callee.get(), no_args()));
}

PyObject* body_init_caffe(PyObject* self) noexcept {
  int cpu = -1;
  if (!at(Stmt::caffe_test, [&]() noexcept {
        Ref force_cpu = argument(self, N::force_cpu);
        if (!force_cpu) return false;
        cpu = equals_one(force_cpu.get());
        // 0 is a valid answer meaning GPU, so only a negative value is a failure.
        return cpu >= 0;
      }))
    return nullptr;

  // `cpu` is 0 or 1 here; a -1 would count as true, but it has already returned above.
  if (cpu) {
    if (!at(Stmt::caffe_cpu, [&]() noexcept { return call_caffe(N::set_mode_cpu); }))
      return nullptr;
  } else {
    if (!at(Stmt::caffe_gpu, [&]() noexcept { return call_caffe(N::set_mode_gpu); }))
      return nullptr;
    if (!at(Stmt::caffe_device, [&]() noexcept {
          Ref set_device = module_attribute(N::caffe, N::set_device);
          if (!set_device) return false;
          // Read after set_device has been found, so when both lookups would fail, the error
          // raised is the one for set_device.
          Ref gpu_id = argument(self, N::gpu_id);
          if (!gpu_id) return false;
          PyObject* const call_args[] = {gpu_id.get()};
          return done(call_object(set_device.get(), array_args(call_args)));
        }))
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
int print_line(PyObject* obj) noexcept {
  Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  // PySys_GetObject gives null without setting an exception, so one has to be set here.
  if (!stream) return lost_stdout();
  // PyFile_SoftSpace clears the flag and returns its old value, so the space is written only when
  // an earlier `print x,` left one pending.
  if (PyFile_SoftSpace(stream.get(), 0) && PyFile_WriteString(" ", stream.get()) < 0) return -1;
  if (PyFile_WriteObject(obj, stream.get(), Py_PRINT_RAW) < 0) return -1;
  return PyFile_WriteString("\n", stream.get());
}

// self.<method>(), fetched from the instance so that overrides take effect.
bool call_method(PyObject* self, N method, Ref* result) noexcept {
  Ref callee = getattr(self, method);
  if (!callee) return false;
  *result = call_object(callee.get(), no_args());
  return done(*result);
}

PyObject* body_run(PyObject* self) noexcept {
  // Declared outside the lambdas so that both outlive the statements that fill them. On return
  // they are destroyed in reverse order, the solver first.
  Ref solver_path;
  Ref solver;

  if (!at(Stmt::run_parse, [&]() noexcept {
        Ref parsed;
        // The store happens only if parsing succeeded; a failed parse leaves `_args` as it was.
        return call_method(self, N::parse_args, &parsed) &&
               setattr(self, N::args_attr, parsed.get()) == 0;
      }))
    return nullptr;

  if (!at(Stmt::run_heading, [&]() noexcept { return print_line(name(N::heading)) == 0; }))
    return nullptr;

  if (!at(Stmt::run_print_args, [&]() noexcept {
        Ref args = getattr(self, N::args_attr);
        return args && print_line(args.get()) == 0;
      }))
    return nullptr;

  // Must follow the store of `_args`, since _init_caffe reads force_cpu and perhaps gpu_id from
  // it.
  if (!at(Stmt::run_init_caffe, [&]() noexcept {
        Ref dropped;
        return call_method(self, N::init_caffe, &dropped);
      }))
    return nullptr;

  if (!at(Stmt::run_path, [&]() noexcept {
        Ref path = module_attribute(N::os, N::path);
        if (!path) return false;
        Ref join = getattr(path.get(), N::join);
        if (!join) return false;
        Ref root_dir = argument(self, N::root_dir);
        if (!root_dir) return false;
        Ref net_name = argument(self, N::net_name);
        if (!net_name) return false;
        // The array only borrows its pointers, so root_dir and net_name must stay held until join
        // returns. On POSIX, "/r" and "vgg" give "/r/prototxt/vgg/solver.prototxt".
        PyObject* const parts[] = {root_dir.get(), name(N::prototxt), net_name.get(),
                                   name(N::solver_file)};
        solver_path = call_object(join.get(), array_args(parts));
        return done(solver_path);
      }))
    return nullptr;

  if (!at(Stmt::run_solver, [&]() noexcept {
        Ref make_solver = module_attribute(N::caffe, N::SGDSolver);
        if (!make_solver) return false;
        PyObject* const call_args[] = {solver_path.get()};
        solver = call_object(make_solver.get(), array_args(call_args));
        return done(solver);
      }))
    return nullptr;

  if (!at(Stmt::run_step, [&]() noexcept {
        Ref step = getattr(solver.get(), N::step);
        if (!step) return false;
        Ref param = getattr(solver.get(), N::param);
        if (!param) return false;
        Ref max_iter = getattr(param.get(), N::max_iter);
        // max_iter holds its own reference, so the parameter object can go before the long call to
        // step.
        param.reset();
        if (!max_iter) return false;
        PyObject* const call_args[] = {max_iter.get()};
        // One call covers the whole training: a max_iter of 1000 becomes step(1000).
        return done(call_object(step.get(), array_args(call_args)));
      }))
    return nullptr;

  Py_RETURN_NONE;
}

}  // namespace
}  // namespace netfit
