// The load-time version test: the first and third characters of "major.minor" as the
// module was built and as the running interpreter reports it ("2.7.18 (default, ...").
#pragma once

#include "base/names.hpp"
#include "base/python.hpp"

// The interpreter version the module is built for: set by the build, 2.7 by default.
#ifndef NETFIT_BUILT_FOR_MAJOR
#define NETFIT_BUILT_FOR_MAJOR 2
#endif
#ifndef NETFIT_BUILT_FOR_MINOR
#define NETFIT_BUILT_FOR_MINOR 7
#endif

namespace netfit {
namespace {

// Both texts are the first three characters of a version string plus a terminator.
// The second character (the dot) and everything after the third are never compared.
constexpr bool versions_match(const char (&built)[4], const char (&running)[4]) noexcept {
  return built[0] == running[0] && built[2] == running[2];
}

// The comparison as a table: only the first and third characters count.
struct VersionCase {
  char built[4];
  char running[4];
  bool match;
};
constexpr VersionCase kVersionCases[] = {
    {"2.7", "2.7", true},  // 2.7.18, "2.7+" and any other 2.7.x, cut to three characters
    {"2.7", "2+7", true},  // the second character is never compared
    {"2.7", "2.6", false}, {"2.7", "3.7", false}, {"2.7", "1.7", false}, {"2.6", "2.7", false},
};
constexpr bool version_table_holds() {
  for (const VersionCase& c : kVersionCases) {
    if (versions_match(c.built, c.running) != c.match) return false;
  }
  return true;
}
static_assert(version_table_holds());

// A warning, not a failure, when the running interpreter's version does not match the
// one the module was built for. 0, or -1 with the exception set (a warning made an error).
[[nodiscard]] int check_interpreter_version() noexcept {
  char built[4];
  char running[4];
  PyOS_snprintf(built, sizeof built, "%d.%d", NETFIT_BUILT_FOR_MAJOR, NETFIT_BUILT_FOR_MINOR);
  PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
  if (versions_match(built, running)) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace
}  // namespace netfit
