// The module's own names: the rows of a name table, and the names of module set-up that
// the runtime and the launcher share. The launcher's names (its methods, locals,
// attributes, options and texts) are its own table (launcher/names.hpp); the load makes
// the strings of both (module/load.hpp).
#pragma once

#include "base/python.hpp"

namespace netfit {
namespace {

// The module's source file name: the file of the code objects and of traceback entries.
constexpr const char kSourceFileName[] = "netfit.py";

// One text of a name table: interned (an identifier, or a qualified method name) or a
// plain string (everything else).
struct NameRow {
  const char* chars;
  Py_ssize_t size;
  bool interned;
};

// The rows of a name table from its X-macro: I(id, text) interned, P(id, text) plain.
#define NETFIT_NAME_ID(id, chars) id,
#define NETFIT_NAME_INTERNED(id, chars) {chars, sizeof(chars) - 1, true},
#define NETFIT_NAME_PLAIN(id, chars) {chars, sizeof(chars) - 1, false},

constexpr std::size_t count_interned(const NameRow* rows, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) n += rows[i].interned ? 1 : 0;
  return n;
}

// The names of module set-up: the imports and their bindings, the class namespace's
// keys, the module's name and its source file. `caffe`, `argparse` and `os` are also
// the module-level names that the launcher looks up. A double-underscore name's id is
// `dunder_` and the bare word.
#define NETFIT_MODULE_NAMES(I, P)      \
  I(dunder_import, "__import__")       \
  I(caffe, "caffe")                    \
  I(argparse, "argparse")              \
  I(numpy, "numpy")                    \
  I(np, "np")                          \
  I(sys, "sys")                        \
  I(os, "os")                          \
  I(dunder_module, "__module__")       \
  I(dunder_qualname, "__qualname__")   \
  I(dunder_metaclass, "__metaclass__") \
  I(dunder_test, "__test__")           \
  I(netfit, "netfit")                  \
  P(source_file, kSourceFileName)

// M: the module's names, as N is the launcher's (launcher/names.hpp).
enum class M : std::uint8_t { NETFIT_MODULE_NAMES(NETFIT_NAME_ID, NETFIT_NAME_ID) count_ };

constexpr NameRow kModuleNameRows[] = {
    NETFIT_MODULE_NAMES(NETFIT_NAME_INTERNED, NETFIT_NAME_PLAIN)};
constexpr std::size_t kModuleNameCount = static_cast<std::size_t>(M::count_);
static_assert(std::size(kModuleNameRows) == kModuleNameCount);
// The table's size, checked: a row added or taken out changes these two counts.
static_assert(kModuleNameCount == 13 && count_interned(kModuleNameRows, kModuleNameCount) == 12);

// The module's name, as the interpreter's module table and the version warning give it.
constexpr const char* kModuleName = kModuleNameRows[static_cast<std::size_t>(M::netfit)].chars;

}  // namespace
}  // namespace netfit
