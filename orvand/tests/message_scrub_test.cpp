// What the scrubbing of a message removes before a client sees it.

#include <gtest/gtest.h>

#include <string>

#include "sql/message_scrub.hpp"

namespace {

using orvand::sql::contains_connection_loss_phrase;
using orvand::sql::scrub_message;

TEST(ScrubMessage, RemovesWhatMustNotReachAClient) {
  struct S {
    std::string in;
    const char* out;
  };
  const S kScrub[] = {
      {"bad thing\nLINE 1: SELECT x\n       ^", "bad thing"},
      {"Table t missing! Did you mean \"other_session_table\"?", "Table t missing!"},
      {"Could not set lock. See also https://duckdb.org/docs/x", "Could not set lock."},
      {"visit https://duckdb.org/x for more", "visit  for more"},
      {std::string("nul\0inside", 10), "nulinside"},
      {"the DuckDB file", "the the engine file"},
      {"reached end of file early", "reached end of data early"},
      {"unexpected EOF in stream", "unexpected end of data in stream"},
      {"object not found", "object missing"},
      // The user's own names, paths and values are quoted and stay as they are.
      {"Table with name \"broken pipe\" does not exist!",
       "Table with name \"broken pipe\" does not exist!"},
      {"No files found that match the pattern \"/d/connection closed.csv\"",
       "No files found that match the pattern \"/d/connection closed.csv\""},
      {"Could not convert string 'end of file' to INT32",
       "Could not convert string 'end of file' to INT32"},
      {"Can't read \"a\"\"connection reset\": broken pipe",
       "Can't read \"a\"\"connection reset\": broken stream"},
  };
  for (const auto& s : kScrub) {
    SCOPED_TRACE(s.in);
    EXPECT_EQ(scrub_message(s.in, "XX000"), s.out);
  }
  EXPECT_EQ(scrub_message("file not found", "58P01"), "file not found");
}

TEST(ContainsConnectionLossPhrase, KnowsTheNinePhrases) {
  for (const char* p : {"Broken pipe", "connection RESET", "Connection refused",
                        "connection closed", "Unexpected EOF", "End Of File", "unexpectedly closed",
                        "Socket is not connected", "desynchronized"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(contains_connection_loss_phrase(std::string("x ") + p + " y"));
  }
  EXPECT_FALSE(contains_connection_loss_phrase("end of data"));
}

}  // namespace
