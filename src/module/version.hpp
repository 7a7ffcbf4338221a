// The load-time version test: the first and third characters of "major.minor" as the
// module was built and as the running interpreter reports it ("2.7.18 (default, ...").
#pragma once

namespace netfit {
namespace {

// Both texts are the first three characters of a version string plus a terminator.
// The second character (the dot) and everything after the third are never compared.
constexpr bool versions_match(const char (&built)[4], const char (&running)[4]) noexcept {
  return built[0] == running[0] && built[2] == running[2];
}

}  // namespace
}  // namespace netfit

namespace netfit {
namespace {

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

}  // namespace
}  // namespace netfit
