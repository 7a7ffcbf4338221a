// The load's failure reporting: its entry name and the lines of the module body's own
// statements.
#pragma once

#include "base/python.hpp"

#include <optional>

namespace netfit {
namespace {

// The name of every entry that the load adds.
constexpr const char kLoadEntryName[] = "init netfit";

// The lines of the set-up steps that are statements of the module body. The steps made
// for a method report a line of the launcher's statement table (launcher/statements.hpp):
// an option tuple its option's registration in parse_args (12 to 27); a method's
// variable-name tuple and code object, its native function and that function's store in
// the class namespace, the method's argument check (7, 10, 32, 41).
namespace setup_line {
constexpr int prelude = 1;  // the builtins module, __builtins__, the names, 0 and 1
constexpr int import_caffe = 1;
constexpr int import_argparse = 2;
constexpr int import_numpy = 3;
constexpr int import_sys_os = 4;
constexpr int class_ = 6;  // the class namespace, the metaclass, the class, its binding
constexpr int test = 1;    // __test__
}  // namespace setup_line

// The outcome of a set-up step: nothing when it succeeded, else the line of the statement
// whose failure it reports (the exception set). Set-up steps say which line failed
// instead of returning -1, since one step may cover several statements (the option
// tuples, the code objects, the native functions each carry their option's or method's
// line), and the load adds its one entry only at its end: "init netfit", at that line.
using SetupFailure = std::optional<int>;

}  // namespace
}  // namespace netfit
