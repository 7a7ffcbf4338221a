// The command-line option table: one row per `add_argument` call, in registration order.
#pragma once

#include "base/state.hpp"
#include "launcher/names.hpp"
#include "launcher/statements.hpp"

namespace netfit {
namespace {

enum class Default : std::uint8_t { zero, none, false_text };
enum class ValueType : std::uint8_t { integer, text };

struct OptionRow {
  N option;  // the one option string; its one-element tuple is made at load
  N dest;    // N::count_: no destination given (the parser derives it)
  N help;
  Default default_value;
  ValueType type;
  Stmt statement;  // the registration's statement, and the line of its tuple at load
};

constexpr N kNoDest = N::count_;

constexpr OptionRow kOptions[] = {
    {N::opt_cpu, N::force_cpu, N::help_cpu, Default::zero, ValueType::integer,
     Stmt::parse_args_cpu},
    {N::opt_gpu, N::gpu_id, N::help_gpu, Default::zero, ValueType::integer, Stmt::parse_args_gpu},
    {N::opt_root, N::root_dir, N::help_root, Default::none, ValueType::text, Stmt::parse_args_root},
    {N::opt_net, N::net_name, N::help_net, Default::none, ValueType::text, Stmt::parse_args_net},
    {N::opt_weights, N::pretrained_model, N::help_weights, Default::none, ValueType::text,
     Stmt::parse_args_weights},
    {N::opt_demo, kNoDest, N::help_demo, Default::false_text, ValueType::text,
     Stmt::parse_args_demo},
};
// The one-element tuple of each row's option string, made at load: the whole positional
// argument list of its add_argument call.
PyObject* option_tuples[std::size(kOptions)] = {};

inline PyObject* default_object(Default d) noexcept {
  switch (d) {
    case Default::zero: return state.zero;
    case Default::none: return Py_None;
    case Default::false_text: return name(N::False);
  }
  return Py_None;
}

inline PyObject* type_object(ValueType t) noexcept {
  return reinterpret_cast<PyObject*>(t == ValueType::integer ? &PyInt_Type : &PyString_Type);
}

}  // namespace
}  // namespace netfit
