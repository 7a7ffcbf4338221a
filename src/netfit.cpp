// The module `netfit`: one translation unit, its parts listed here in order. Each part
// depends only on the parts above it. Every definition has internal linkage; the only
// symbol the shared library exports is the entry point, initnetfit.

// The interpreter's interface and the reference handle.
#include "runtime/python.hpp"
#include "runtime/ref.hpp"
// The name table and the module state.
#include "module/state.hpp"
// Entry names, the statement line table, traceback entries, attribute access, module-level
// name lookup.
#include "runtime/report.hpp"
// The native function type, calls, and the keyword matcher.
#include "runtime/call.hpp"
#include "runtime/function.hpp"
#include "runtime/keywords.hpp"
// The launcher: option table, argument unpacker, method bodies, method table.
#include "launcher/arguments.hpp"
#include "launcher/launcher.hpp"
#include "launcher/methods.hpp"
#include "launcher/options.hpp"
// Module set-up: the class, the version test, the entry point's work.
#include "module/class.hpp"
#include "module/entry.hpp"
#include "module/version.hpp"

extern "C" [[gnu::visibility("default")]] void initnetfit() noexcept { netfit::load_module(); }
