// The launcher's failure reporting: the entry name of each method and the statement line
// table of their bodies.
#pragma once

#include "base/python.hpp"
#include "runtime/traceback.hpp"

namespace netfit {
namespace {

// The methods that add traceback entries, and the name each entry carries.
enum class Entry : std::uint8_t { dunder_init, parse_args, init_caffe, run, count_ };

constexpr const char* kEntryNames[] = {
    "netfit.netfit.__init__",
    "netfit.netfit.parse_args",
    "netfit.netfit._init_caffe",
    "netfit.netfit.run",
};
static_assert(std::size(kEntryNames) == static_cast<std::size_t>(Entry::count_));

// Each statement that can fail reports one fixed line, under its method's entry; no
// other line is ever reported. A method's first row is its argument check, at its def
// line. The load reports some of these lines too, under its own entry (module/setup.hpp):
// an option's registration for that option's tuple, a method's argument check for its
// code object and its native function.
#define NETFIT_STATEMENTS(S)            \
  S(dunder_init_args, dunder_init, 7)   \
  S(dunder_init_store, dunder_init, 8)  \
  S(parse_args_args, parse_args, 10)    \
  S(parse_args_parser, parse_args, 11)  \
  S(parse_args_cpu, parse_args, 12)     \
  S(parse_args_gpu, parse_args, 15)     \
  S(parse_args_root, parse_args, 18)    \
  S(parse_args_net, parse_args, 21)     \
  S(parse_args_weights, parse_args, 24) \
  S(parse_args_demo, parse_args, 27)    \
  S(parse_args_parse, parse_args, 29)   \
  S(init_caffe_args, init_caffe, 32)    \
  S(init_caffe_test, init_caffe, 34)    \
  S(init_caffe_cpu, init_caffe, 35)     \
  S(init_caffe_gpu, init_caffe, 37)     \
  S(init_caffe_device, init_caffe, 38)  \
  S(run_args, run, 41)                  \
  S(run_parse, run, 42)                 \
  S(run_heading, run, 44)               \
  S(run_print_args, run, 45)            \
  S(run_init_caffe, run, 47)            \
  S(run_path, run, 49)                  \
  S(run_solver, run, 50)                \
  S(run_weights, run, 51)               \
  S(run_step, run, 52)                  \
  S(run_end_snapshot, run, 53)

enum class Stmt : std::uint8_t {
#define NETFIT_STMT_ID(id, entry, line) id,
  NETFIT_STATEMENTS(NETFIT_STMT_ID)
#undef NETFIT_STMT_ID
};

struct StatementRow {
  Entry entry;
  int line;
};

constexpr StatementRow kStatements[] = {
#define NETFIT_STMT_ROW(id, entry, line) {Entry::entry, line},
    NETFIT_STATEMENTS(NETFIT_STMT_ROW)
#undef NETFIT_STMT_ROW
};

constexpr const StatementRow& statement(Stmt s) { return kStatements[static_cast<std::size_t>(s)]; }
constexpr int line_of(Stmt s) { return statement(s).line; }
constexpr const char* entry_name_of(Stmt s) {
  return kEntryNames[static_cast<std::size_t>(statement(s).entry)];
}

// The failure exit of a statement: adds the statement's entry. Returns null so that a
// body can write `return fail(Stmt::x);`.
[[gnu::cold]] [[gnu::noinline]] PyObject* fail(Stmt s) noexcept {
  add_traceback_entry(entry_name_of(s), line_of(s));
  return nullptr;
}

}  // namespace
}  // namespace netfit
