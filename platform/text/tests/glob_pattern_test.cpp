/*
 * Checks that a path turned into a glob pattern matches itself literally, by comparing the
 * pattern's text and by asking the system's `fnmatch`.
 */
#include <fnmatch.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/text/glob_pattern.hpp"

namespace {

TEST(LiteralGlobPattern, BracketsEachWildcard) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  // Only *, ? and [ are bracketed. A ] or ! has no special meaning without an open bracket, so it
  // stays bare.
  const Case cases[] = {
      {"/data/plain.parquet", "/data/plain.parquet"},
      {"", ""},
      {"/data/a[1].csv", "/data/a[[]1].csv"},
      {"/d/*.parquet", "/d/[*].parquet"},
      {"/d/what?.csv", "/d/what[?].csv"},
      {"/d/[[x]]", "/d/[[][[]x]]"},
      {"/d/{a,b}!^].csv", "/d/{a,b}!^].csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string pattern = platform::literal_glob_pattern(c.path);
    EXPECT_EQ(pattern, c.pattern);
    // The pattern matches the path it came from and nothing that its
    // wildcards, read as such, would also match.
    EXPECT_EQ(::fnmatch(pattern.c_str(), c.path, FNM_NOESCAPE), 0);
  }
  // Left as it is, a[1].csv would be a class holding just 1 and would match a1.csv.
  EXPECT_NE(::fnmatch(platform::literal_glob_pattern("/d/a[1].csv").c_str(), "/d/a1.csv", 0), 0);
  EXPECT_NE(::fnmatch(platform::literal_glob_pattern("/d/*.csv").c_str(), "/d/x.csv", 0), 0);
  EXPECT_NE(::fnmatch(platform::literal_glob_pattern("/d/?.csv").c_str(), "/d/x.csv", 0), 0);
}

}  // namespace
