// A query's memory is bounded by the rows its answer keeps: the rows after
// them are counted as they stream past. Measured as the growth of the peak
// resident set while the query runs, for a result ten times larger.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "engine_test_support.hpp"

namespace {

using rurezor::engine::testing::EngineSuite;

// A field of /proc/self/status in kB, or -1.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts a new peak at the current resident set; false where the system
// does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string rows_sql(std::uint64_t n) {
  return "SELECT i, i * 2 AS twice, 'row number ' || i::VARCHAR AS label FROM range(" +
         std::to_string(n) + ") t(i)";
}

class QueryMemory : public EngineSuite {};

TEST_F(QueryMemory, KeepsTheFirstRowsAndCountsTheRest) {
  std::vector<std::string> pieces;
  auto head = engine().query_rows_escaped(rows_sql(150'000), 10, pieces);
  ASSERT_TRUE(head) << head.error().display();
  const std::string text = rurezor::engine::joined_pieces(pieces);
  EXPECT_EQ(head->total_rows, 150'000u);
  ASSERT_EQ(head->written, 10u);
  EXPECT_NE(text.find("\\\"i\\\": 9,\\n      \\\"twice\\\": 18,"), std::string::npos) << text;
  EXPECT_NE(text.find("\\\"label\\\": \\\"row number 9\\\""), std::string::npos);
  EXPECT_EQ(text.find("row number 10"), std::string::npos);
  std::vector<std::string> all_text;
  auto all = engine().query_rows_escaped(rows_sql(5), 10, all_text);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_rows, 5u);
  EXPECT_EQ(all->written, 5u);
  std::vector<std::string> failed_text;
  auto failed = engine().query_rows_escaped("SELECT * FROM no_such_table_here", 10, failed_text);
  EXPECT_FALSE(failed);
}

TEST_F(QueryMemory, PeakStaysFlatAsTheResultGrows) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed blocks resident in its quarantine (256 MB by
  // default), so the peak grows with what the query read and freed, not with
  // what it held.
  GTEST_SKIP() << "freed memory stays resident under AddressSanitizer";
#endif
  auto growth_kb = [&](std::uint64_t n) {
    // One run first, so that both measured runs start from warm buffers.
    std::vector<std::string> warm;
    EXPECT_TRUE(engine().query_rows_escaped(rows_sql(n), 10'000, warm));
    if (!reset_peak()) return -1L;
    const long before = status_kb("VmRSS");
    std::vector<std::string> text;
    auto head = engine().query_rows_escaped(rows_sql(n), 10'000, text);
    EXPECT_TRUE(head);
    if (head) {
      EXPECT_EQ(head->total_rows, n);
    }
    return status_kb("VmHWM") - before;
  };
  const long small = growth_kb(300'000);
  if (small < 0) GTEST_SKIP() << "the peak resident set cannot be reset here";
  const long large = growth_kb(3'000'000);
  // Holding every row of the larger result would take hundreds of megabytes.
  EXPECT_LT(large, small + 32 * 1024) << "small=" << small << " kB large=" << large << " kB";
}

}  // namespace
