// The module `netfit`: one translation unit, its parts listed here in order. Each part
// depends only on the parts above it. Every definition has internal linkage; the only
// symbol the shared library exports is initnetfit, which runs the load.

// The order of this list is the order of the unit, not the alphabet's: no sorting here.
// One block per folder, bottom up: each folder includes only itself and the folders above
// it in this list.
// clang-format off
// base/: the interpreter's interface, the reference handle, the name table and the module
// state, which every part above reads.
#include "base/python.hpp"
#include "base/ref.hpp"
#include "base/names.hpp"
#include "base/state.hpp"
// runtime/: traceback entries; attribute access and module-level name lookup; the native
// function type; calls, which use its methods directly; the keyword matcher.
#include "runtime/traceback.hpp"
#include "runtime/lookup.hpp"
#include "runtime/function.hpp"
#include "runtime/call.hpp"
#include "runtime/keywords.hpp"
// launcher/: the launcher's names, its entry names and statement line table, the option
// table, the argument unpacker, the method bodies, the method table.
#include "launcher/names.hpp"
#include "launcher/statements.hpp"
#include "launcher/options.hpp"
#include "launcher/arguments.hpp"
#include "launcher/bodies.hpp"
#include "launcher/method_table.hpp"
// module/: the load's entry name and set-up lines, the class, the version test, the load.
#include "module/setup.hpp"
#include "module/class.hpp"
#include "module/version.hpp"
#include "module/load.hpp"
// clang-format on

extern "C" [[gnu::visibility("default")]] void initnetfit() noexcept { netfit::load_module(); }
