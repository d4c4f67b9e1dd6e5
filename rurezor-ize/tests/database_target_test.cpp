/*
 * Pins down how an optional database name becomes a target: parse trims and lower-cases the text
 * and picks a kind, and alias then turns that kind into the name to use.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/routing.hpp"

namespace {

using rurezor::engine::DatabaseTarget;
using Kind = DatabaseTarget::Kind;

TEST(DatabaseTarget, ParsesEachSpellingOnce) {
  struct Case {
    std::optional<std::string> text;
    Kind kind;
    std::string name;
  };
  // Trimming covers Unicode blanks such as U+00A0 and U+3000, but lower-casing touches ASCII
  // letters only: the bytes C3 9C stay as they are while "Mi" becomes "mi". Keywords match as
  // whole words, so "locals" is a named database.
  const Case cases[] = {
      {std::nullopt, Kind::Primary, ""},
      {"", Kind::Primary, ""},
      {" \t\n", Kind::Primary, ""},
      {"\xE3\x80\x80", Kind::Primary, ""},
      {"local", Kind::Primary, ""},
      {"LOCAL", Kind::Primary, ""},
      {" Local\xC2\xA0", Kind::Primary, ""},
      {"persistent", Kind::Persistent, ""},
      {"  Persistent ", Kind::Persistent, ""},
      {"PERSISTENT", Kind::Persistent, ""},
      {"SALES", Kind::Named, "sales"},
      {" Sales_2 ", Kind::Named, "sales_2"},
      {"locals", Kind::Named, "locals"},
      {"persistent2", Kind::Named, "persistent2"},
      {"\xC3\x9C", Kind::Named, "\xC3\x9C"},
      {"\xC2\xA0Mi\xC3\x9C\xE3\x80\x80", Kind::Named, "mi\xC3\x9C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    const auto target = DatabaseTarget::parse(c.text);
    EXPECT_EQ(target.kind(), c.kind);
    EXPECT_EQ(target.name(), c.name);
  }
}

TEST(DatabaseTarget, AliasOfEachKind) {
  // Only the primary target takes the caller's name; the other two ignore "scratch".
  EXPECT_EQ(DatabaseTarget::primary().alias("scratch"), "scratch");
  EXPECT_EQ(DatabaseTarget::persistent().alias("scratch"), "persistent");
  EXPECT_EQ(DatabaseTarget::parse("Sales").alias("scratch"), "sales");
}

}  // namespace
