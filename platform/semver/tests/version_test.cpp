/*
 * Checks parsing and ordering of versions through the public functions. Three tests run over
 * tables: texts with whether they parse, a chain in rising rank, and client and daemon texts with
 * the expected answer. Two smaller ones look at the parsed parts and at leading zeros in build
 * metadata.
 */
#include "platform/semver/version.hpp"

#include <gtest/gtest.h>

namespace {

using platform::semver::compare;
using platform::semver::is_newer;
using platform::semver::Version;

TEST(ParseVersion, AcceptsTheStrictSyntaxOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Some rejected texts differ from an accepted one in a single point: "0.5.5-rc.01" fails for its
  // leading zero, while "0.5.5+build.01" passes because that rule does not reach build metadata.
  const Case cases[] = {
      {"0.5.5", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0-alpha+001", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"99999999999999999999999.999999999999999999.99999999999999999", true},
      {"", false},
      {"dev", false},
      {"v0.5.4", false},
      {" 0.5.5", false},
      {"0.5.5 ", false},
      {"0.5", false},
      {"0.5.5.1", false},
      {"01.5.5", false},
      {"0.05.5", false},
      {"0.5.05", false},
      {"0.5.5-", false},
      {"0.5.5+", false},
      {"0.5.5-rc..1", false},
      {"0.5.5-01", false},
      {"0.5.5-rc.01", false},
      {"0.5.5+build.01", true},
      {"0.5.5-rc_1", false},
      {"0.5.5+b+c", false},
      {"-1.5.5", false},
      {"0.5.x", false},
  };
  for (const auto& c : cases) {
    // Names the text in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Version::parse(c.text).has_value(), c.ok);
  }
}

TEST(ParseVersion, KeepsTheParts) {
  auto v = Version::parse("1.22.333-rc.1+linux.x64");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->minor, "22");
  EXPECT_EQ(v->patch, "333");
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"linux", "x64"}));
}

// Each row ranks strictly below the next one.
TEST(CompareVersions, PrecedenceChain) {
  // The last entry starts with 2^64, one more than an unsigned 64-bit integer holds, so a
  // comparison that converted to one would fail. "0.9.9" before "0.10.0" catches comparison as
  // plain text.
  const char* chain[] = {
      "0.9.9",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+build",
      "1.0.0+build.1",
      "1.0.0+build.2",
      "1.0.0+build.a",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "18446744073709551616.0.0",
  };
  const std::size_t n = sizeof chain / sizeof chain[0];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      auto a = Version::parse(chain[i]);
      auto b = Version::parse(chain[j]);
      ASSERT_TRUE(a && b);
      // Both indexes run over the whole chain, so each pair is checked in both orders and each
      // entry must equal itself.
      EXPECT_EQ(compare(*a, *b), i <=> j);
    }
  }
}

TEST(CompareVersions, IsNewerTable) {
  struct Case {
    const char* client;
    const char* daemon;
    bool newer;
  };
  // "dev", "" and "v0.5.4" do not parse, so the answer is false however the other side reads.
  const Case cases[] = {
      {"0.5.5", "0.5.4", true},   {"0.5.5", "0.5.5-rc.1", true},    {"0.5.5", "0.5.5", false},
      {"0.5.5", "0.6.0", false},  {"0.5.5", "0.5.5+build7", false}, {"0.5.5", "1.0.0", false},
      {"0.5.5", "0.4.99", true},  {"0.5.5", "dev", false},          {"0.5.5", "", false},
      {"0.5.5", "v0.5.4", false}, {"0.5.5+b", "0.5.5", true},       {"dev", "0.5.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " over " + c.daemon);
    EXPECT_EQ(is_newer(c.client, c.daemon), c.newer);
  }
}

TEST(CompareVersions, LeadingZerosInBuildMetadataCompareByValueThenText) {
  auto a = Version::parse("1.0.0+01");
  auto b = Version::parse("1.0.0+1");
  auto c = Version::parse("1.0.0+2");
  ASSERT_TRUE(a && b && c);
  // Both have the value 1, so only the fallback to the text tells them apart.
  EXPECT_NE(compare(*a, *b), std::strong_ordering::equal);
  EXPECT_EQ(compare(*a, *c), std::strong_ordering::less);
  EXPECT_EQ(compare(*b, *c), std::strong_ordering::less);
}

}  // namespace
