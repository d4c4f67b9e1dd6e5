// Failures as the client logs them: the words of the failure and its state
// kept, the values it quotes masked.

#include "errors/logged_error.hpp"

#include <gtest/gtest.h>

namespace rurezor::errors {
namespace {

TEST(LoggedError, KeepsTheWordsAndStateMasksTheValues) {
  struct Case {
    const char* text;
    const char* logged;
  };
  // The five-character state closes the logged text even when it stood only in front, as 58P01
  // does. A quoted value becomes one ? together with the colon before it and the words after it.
  // Four digits, as in (2350), do not count as a state, and there all that follows "server error"
  // is masked. Plain text with no quotes stays whole.
  const Case cases[] = {
      {"server error (23505): ERROR: duplicate key value violates unique constraint: key "
       "\"id: SECRET\" already exists (23505)",
       "duplicate key value violates unique constraint ? (23505)"},
      {"server error (22P02): ERROR: invalid input syntax for type integer: \"SECRET\" (22P02)",
       "invalid input syntax for type integer ? (22P02)"},
      {"server error (58P01): ERROR: could not open file \"/x/SECRET.csv\": No such file",
       "could not open file ? (58P01)"},
      {"Cannot resolve data file path '/tmp/SECRET.csv': No such file or directory",
       "Cannot resolve data file path ?"},
      {"server error (2350): odd", "server error ?"},
      {"Table with name t does not exist!", "Table with name t does not exist!"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged_text(c.text), c.logged) << c.text;
  // The code's name goes in brackets ahead of the message, which is masked in the same way.
  EXPECT_EQ(logged(McpError::make(ErrorCode::SqlError, "bad value 'SECRET'")),
            "[SqlError] bad value ?");
}

}  // namespace
}  // namespace rurezor::errors
