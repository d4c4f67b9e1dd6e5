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
  auto head = engine().query_json_head(rows_sql(150'000), 10);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->total_rows, 150'000u);
  ASSERT_EQ(head->rows.size(), 10u);
  EXPECT_EQ(head->rows[9]["i"], 9);
  EXPECT_EQ(head->rows[9]["label"], "row number 9");
  auto all = engine().query_json_head(rows_sql(5), 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_rows, 5u);
  EXPECT_EQ(all->rows.size(), 5u);
  auto failed = engine().query_json_head("SELECT * FROM no_such_table_here", 10);
  EXPECT_FALSE(failed);
}

TEST_F(QueryMemory, PeakStaysFlatAsTheResultGrows) {
  auto growth_kb = [&](std::uint64_t n) {
    // One run first, so that both measured runs start from warm buffers.
    EXPECT_TRUE(engine().query_json_head(rows_sql(n), 10'000));
    if (!reset_peak()) return -1L;
    const long before = status_kb("VmRSS");
    auto head = engine().query_json_head(rows_sql(n), 10'000);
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
