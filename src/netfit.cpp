// The module `netfit`: one translation unit, its parts listed here in order. Each part
// depends only on the parts above it. Every definition has internal linkage; the only
// symbol the shared library exports is the entry point, initnetfit.

// The order of this list is the order of the unit, not the alphabet's: no sorting here.
// clang-format off
// The interpreter's interface and the reference handle.
#include "runtime/python.hpp"
#include "runtime/ref.hpp"
// The name table and the module state.
#include "module/state.hpp"
// Entry names, the statement line table, traceback entries, attribute access, module-level
// name lookup.
#include "runtime/report.hpp"
// The native function type; calls, which use its methods directly; the keyword matcher.
#include "runtime/function.hpp"
#include "runtime/call.hpp"
#include "runtime/keywords.hpp"
// The launcher: option table, argument unpacker, method bodies, method table.
#include "launcher/options.hpp"
#include "launcher/arguments.hpp"
#include "launcher/methods.hpp"
#include "launcher/launcher.hpp"
// Module set-up: the class, the version test, the entry point's work.
#include "module/class.hpp"
#include "module/version.hpp"
#include "module/entry.hpp"
// clang-format on

extern "C" [[gnu::visibility("default")]] void initnetfit() noexcept { netfit::load_module(); }
