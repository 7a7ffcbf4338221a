// The launcher's name table: every name and text of the class's methods that the module
// hands to the interpreter, as C++ rows; the load makes their strings (module/load.hpp)
// beside the module's own names (base/names.hpp).
#pragma once

#include "base/names.hpp"
#include "base/python.hpp"

namespace netfit {
namespace {

// I(id, text) is interned: every text that is an identifier, and the qualified method
// names; P(id, text) is a plain string: everything else.
//
// How an id is spelt from its text:
// - an identifier is its own id (`parser`, `set_mode_cpu`), with a trailing underscore
//   where that is taken in C++ (`default_`);
// - a double-underscore name is `dunder_` and the bare word (`__init__`: dunder_init);
// - a leading underscore is dropped (`_init_caffe`: init_caffe), but for `_args`,
//   args_attr, since `args` is the local variable name;
// - a qualified method name is `q_` and its method's id (`netfit.run`: q_run);
// - option strings are `opt_`, help texts `help_` and the option's word (`--cpu`:
//   opt_cpu, its help text help_cpu); the other texts are named for their use.
#define NETFIT_LAUNCHER_NAMES(I, P)                           \
  /* method names and qualified names */                      \
  I(dunder_init, "__init__")                                  \
  I(parse_args, "parse_args")                                 \
  I(init_caffe, "_init_caffe")                                \
  I(run, "run")                                               \
  I(q_dunder_init, "netfit.__init__")                         \
  I(q_parse_args, "netfit.parse_args")                        \
  I(q_init_caffe, "netfit._init_caffe")                       \
  I(q_run, "netfit.run")                                      \
  /* local variable names */                                  \
  I(self, "self")                                             \
  I(parser, "parser")                                         \
  I(args, "args")                                             \
  I(solver_path, "solver_path")                               \
  I(solver, "solver")                                         \
  /* attribute and keyword names */                           \
  I(args_attr, "_args")                                       \
  I(ArgumentParser, "ArgumentParser")                         \
  I(add_argument, "add_argument")                             \
  I(description, "description")                               \
  I(dest, "dest")                                             \
  I(help, "help")                                             \
  I(default_, "default")                                      \
  I(type, "type")                                             \
  I(force_cpu, "force_cpu")                                   \
  I(gpu_id, "gpu_id")                                         \
  I(root_dir, "root_dir")                                     \
  I(net_name, "net_name")                                     \
  I(pretrained_model, "pretrained_model")                     \
  I(set_mode_cpu, "set_mode_cpu")                             \
  I(set_mode_gpu, "set_mode_gpu")                             \
  I(set_device, "set_device")                                 \
  I(path, "path")                                             \
  I(join, "join")                                             \
  I(SGDSolver, "SGDSolver")                                   \
  I(net, "net")                                               \
  I(copy_from, "copy_from")                                   \
  I(param, "param")                                           \
  I(max_iter, "max_iter")                                     \
  I(step, "step")                                             \
  I(snapshot_after_train, "snapshot_after_train")             \
  I(snapshot, "snapshot")                                     \
  I(iter, "iter")                                             \
  /* data texts that happen to be identifiers */              \
  I(False, "False")                                           \
  I(prototxt, "prototxt")                                     \
  /* option strings */                                        \
  P(opt_cpu, "--cpu")                                         \
  P(opt_gpu, "--gpu")                                         \
  P(opt_root, "--root")                                       \
  P(opt_net, "--net")                                         \
  P(opt_weights, "--weights")                                 \
  P(opt_demo, "--demo")                                       \
  /* the parser's texts */                                    \
  P(parser_description, "Train a network")                    \
  P(help_cpu, "force to use CPU instead of GPU")              \
  P(help_gpu, "GPU device id to use [0]")                     \
  P(help_root, "root path")                                   \
  P(help_net, "network name (e.g., \"AlexNet\")")             \
  P(help_weights, "initialize with pretrained model weights") \
  P(help_demo, "just for testing few iters")                  \
  /* the run's texts */                                       \
  P(heading, "Called with args:")                             \
  P(solver_file, "solver.prototxt")

enum class N : std::uint8_t { NETFIT_LAUNCHER_NAMES(NETFIT_NAME_ID, NETFIT_NAME_ID) count_ };

constexpr NameRow kNameRows[] = {NETFIT_LAUNCHER_NAMES(NETFIT_NAME_INTERNED, NETFIT_NAME_PLAIN)};
constexpr std::size_t kNameCount = static_cast<std::size_t>(N::count_);
static_assert(std::size(kNameRows) == kNameCount);
// The table's size, checked: a row added or taken out changes these two counts.
static_assert(kNameCount == 57 && count_interned(kNameRows, kNameCount) == 42);

// The strings of the table, made by the load and kept for the process.
PyObject* launcher_names[kNameCount] = {};

inline PyObject* name(N id) noexcept { return launcher_names[static_cast<std::size_t>(id)]; }

// The characters of a name, for the texts the launcher also needs as C strings.
constexpr const char* name_chars(N id) noexcept {
  return kNameRows[static_cast<std::size_t>(id)].chars;
}

}  // namespace
}  // namespace netfit
