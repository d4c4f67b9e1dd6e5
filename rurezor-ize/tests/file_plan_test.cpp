// The format table: which name tells a file's format, and that the plan
// reads the file whose first bytes were judged, not whatever the name holds
// by the time the plan is made.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/file_plan.hpp"
#include "paths/paths.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace rurezor::ingest;
namespace fs = std::filesystem;
namespace paths = rurezor::paths;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("rz-file-plan") {}
};

LoadRequest replace_of(std::string table) {
  LoadRequest request;
  request.table = std::move(table);
  return request;
}

std::vector<std::string> names_of(const Columns& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

TEST(PlanFile, TheGivenNameOrTheFirstBytesTellTheFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* label;  // the plan's file_format
  };
  const Case cases[] = {
      {"a.csv", "x,y\n1,2\n", "csv"},
      {"b.csv", " [{\"x\": 1}]", "json"},
      {"c.txt", "{\"x\": 1}\n", "jsonl"},
      {"d.json", "[{\"x\": 1}]", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = paths::validate_input_path(dir.write(c.name, c.bytes).string(), "data file");
    ASSERT_TRUE(checked) << checked.error().display();
    auto plan_load = plan_file(*checked, {});
    ASSERT_TRUE(plan_load) << plan_load.error().display();
    auto plan = (*plan_load)(replace_of("t"));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->result.stats.file_format, c.label);
    EXPECT_EQ(plan->result.stats.operation, "load_file");
    EXPECT_EQ(plan->result.stats.bytes_read, c.bytes.size());
  }
  // A link's own name tells the format, not its target's.
  const fs::path link = dir.path() / "e.json";
  fs::create_symlink(dir.path() / "a.csv", link);
  auto checked = paths::validate_input_path(link.string(), "data file");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->given(), link.string());
  EXPECT_EQ(checked->canonical(), dir.path() / "a.csv");
  auto plan_load = plan_file(*checked, {});
  // JSON by its name: "x,y" is no JSON text.
  ASSERT_FALSE(plan_load);
}

TEST(PlanFile, ACsvHeadIsReadFromTheFileThatWasSniffed) {
  TempDir dir;
  const fs::path file = dir.write("data.txt", "first,second\n1,2\n");
  auto checked = paths::validate_input_path(file.string(), "data file");
  ASSERT_TRUE(checked);
  auto plan_load = plan_file(*checked, {});
  ASSERT_TRUE(plan_load) << plan_load.error().display();
  // Another file put in its place after the sniff is not the one inferred.
  const fs::path other = dir.write("other.txt", "[{\"not\": \"csv\"}]");
  fs::rename(other, file);
  auto plan = (*plan_load)(replace_of("t"));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(names_of(plan->result.columns), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(plan->result.stats.bytes_read, 17u);
}

TEST(PlanFile, AWatchedFileIsNamedAsItsFolderHasItAndReadThroughItsDescriptor) {
  TempDir dir;
  const fs::path data = dir.write("rows.csv", "a\n1\n");
  const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
  const auto checked = paths::opened_file(descriptor, data.string());
  EXPECT_EQ(checked.given(), data.string());
  EXPECT_EQ(checked.canonical(), fs::path(descriptor));
  EXPECT_EQ(checked.for_engine(), fs::canonical(data));
  auto plan_load = plan_file(checked, {FileRoad::Pooled, std::nullopt});
  ASSERT_TRUE(plan_load) << plan_load.error().display();
  auto plan = (*plan_load)(replace_of("t"));
  ASSERT_TRUE(plan) << plan.error().display();
  const auto* copy = std::get_if<StatementStep>(&plan->data);
  ASSERT_NE(copy, nullptr);
  // The engine server is another process: it is told the file's own name.
  EXPECT_NE(copy->sql.find(fs::canonical(data).string()), std::string::npos) << copy->sql;
  ::close(fd);
}

}  // namespace
