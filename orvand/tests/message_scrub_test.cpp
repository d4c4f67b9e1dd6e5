// What the scrubbing of a message removes before a client sees it, and what it keeps.

#include <gtest/gtest.h>

#include <string>

#include "sql/message_scrub.hpp"

namespace {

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
      {"not a valid DuckDB database", "not a valid database"},
      // The user's own names, paths and values are quoted and stay as they are.
      {"Table with name \"DuckDB\" does not exist!", "Table with name \"DuckDB\" does not exist!"},
  };
  for (const auto& s : kScrub) {
    SCOPED_TRACE(s.in);
    EXPECT_EQ(scrub_message(s.in), s.out);
  }
}

// Clients decide by the SQLSTATE, so the engine's words are shown as it
// wrote them, the ones that sound like a lost connection or a missing file
// included.
TEST(ScrubMessage, KeepsTheEnginesOtherWords) {
  for (const char* text :
       {"reached end of file early", "unexpected EOF in stream", "object not found",
        "IO Error: Broken pipe while writing", "IO Error: Connection reset by peer",
        "connection refused while reading", "connection closed unexpectedly closed",
        "socket is not connected", "stream desynchronized",
        "Table with name \"broken pipe\" does not exist!",
        "No files found that match the pattern \"/d/connection closed.csv\"",
        "Can't read \"a\"\"connection reset\": broken pipe"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scrub_message(text), text);
  }
}

}  // namespace
