// The export module's own rules: option rendering and the checks a query must
// pass before it is put inside COPY (…) TO.

#include <gtest/gtest.h>

#include "export/export.hpp"
#include "paths/paths.hpp"

namespace rurezor::exports {
namespace {

// Keeps the order of the keys as written, which the rendering checks below depend on: delimiter,
// null, header is not alphabetical.
Json obj(const char* text) {
  return Json::parse(text);
}

TEST(ExportOptions, RenderedInCallerOrder) {
  // No options and an empty object both leave the base text as it is, without a trailing comma.
  EXPECT_EQ(*render_format_options("format => 'csv', header => true", std::nullopt),
            "format => 'csv', header => true");
  EXPECT_EQ(*render_format_options("format => 'csv', header => true", obj("{}")),
            "format => 'csv', header => true");
  // Caller options are appended, not merged: header stands twice, first true from the base text,
  // then false from the caller.
  EXPECT_EQ(*render_format_options("format => 'csv', header => true",
                                   obj(R"({"delimiter":"|","null":"","header":false})")),
            "format => 'csv', header => true, delimiter => '|', null => '', header => false");
  // Booleans and numbers go in bare; a string is put in single quotes with inner ones doubled, so
  // it's becomes 'it''s'.
  EXPECT_EQ(*render_format_options("b", obj(R"({"a":true,"n":1.5,"s":"it's"})")),
            "b, a => true, n => 1.5, s => 'it''s'");
}

TEST(ExportOptions, RefusalsInOrder) {
  struct Case {
    const char* options;
    const char* message;
  };
  // In the third case both entries are bad, and the message names a-b, the one that comes first.
  const Case cases[] = {
      {R"({"1a":1})",
       "format_options key '1a' must match [A-Za-z_][A-Za-z0-9_]* (orvand COPY option names use "
       "that shape)"},
      {R"({"":1})",
       "format_options key '' must match [A-Za-z_][A-Za-z0-9_]* (orvand COPY option names use "
       "that shape)"},
      {R"({"a-b":1,"c":null})",
       "format_options key 'a-b' must match [A-Za-z_][A-Za-z0-9_]* (orvand COPY option names use "
       "that shape)"},
      {R"({"c":null})", "format_options['c'] must be a string, boolean, or number (got Null)"},
      {R"({"c":[1,"x",true]})",
       "format_options['c'] must be a string, boolean, or number (got Array [Number(1), "
       "String(\"x\"), Bool(true)])"},
      {R"({"c":{"k":2}})",
       "format_options['c'] must be a string, boolean, or number (got Object {\"k\": Number(2)})"},
  };
  for (const auto& c : cases) {
    auto got = render_format_options("b", obj(c.options));
    ASSERT_FALSE(got) << c.options;
    EXPECT_EQ(got.error().code, errors::ErrorCode::SchemaMismatch);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ExportQuery, OneParenthesisedQueryOnly) {
  EXPECT_EQ(*checked_export_query("SELECT 1"), "SELECT 1");
  // Parentheses inside a string literal or a quoted identifier don't count towards the balance,
  // and the trailing semicolon and blanks are cut off.
  EXPECT_EQ(*checked_export_query("SELECT ')' AS p, \"a(\" FROM t;  "),
            "SELECT ')' AS p, \"a(\" FROM t");
  // The added line feed ends the comment; without it the closing parenthesis of COPY (…) would be
  // commented out.
  EXPECT_EQ(*checked_export_query("SELECT (1) -- note"), "SELECT (1) -- note\n");
  EXPECT_EQ(*checked_export_query("SELECT $x$ ) $x$"), "SELECT $x$ ) $x$");
  EXPECT_EQ(*checked_export_query("SELECT E'\\'' AS q"), "SELECT E'\\'' AS q");
  // In an E string the doubled backslash is one escaped backslash, so the next quote closes it; in
  // the plain string a backslash is an ordinary character.
  EXPECT_EQ(*checked_export_query("SELECT e'a\\\\' AS q, 'b\\' AS r"),
            "SELECT e'a\\\\' AS q, 'b\\' AS r");
  // The third query turns on the escape: read without it, the quotes pair up differently and the
  // closing parenthesis seems to lie inside a string.
  for (const char* bad :
       {"SELECT 1) TO '/tmp/x' WITH (format => 'csv') --", "SELECT 1; DROP TABLE t",
        "SELECT E'\\'' ) TO '/tmp/x' WITH (format => 'csv') --'", "SELECT (1", "DELETE FROM t",
        "SELECT 'open", "SELECT /* open", "INSERT INTO t VALUES (1)"}) {
    auto got = checked_export_query(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().code, errors::ErrorCode::SqlError);
  }
}

}  // namespace
}  // namespace rurezor::exports

namespace rurezor::paths {
namespace {

TEST(ParentComponent, EitherSeparatorCountsAndDotsInNamesDoNot) {
  for (const char* p : {"/a/../b.csv", "..", "/a/..", "C:\\x\\..\\y.csv", "/a\\..\\b"})
    EXPECT_TRUE(has_parent_component(p)) << p;
  // A component counts only when it is exactly two dots, so three dots or a name starting with two
  // pass, as does an empty path.
  for (const char* p : {"/a/a..b.csv", "/a/...", "/a/.b", "/..a/b", ""})
    EXPECT_FALSE(has_parent_component(p)) << p;
}

}  // namespace
}  // namespace rurezor::paths
