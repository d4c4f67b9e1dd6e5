// Whole sessions piped into the program: the answers must match the stored
// transcripts line for line (answers are sorted by id, since requests run
// concurrently and may finish in any order).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_process.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The program with `args` and `input` on its standard input, in an environment
// of only a state folder of its own, so that nothing of the user's is read or
// written.
test_support::ProcessResult run_session(const std::vector<std::string>& args,
                                        const std::string& input, const std::string& state_dir) {
  EXPECT_FALSE(test_support::program_path().empty()) << "RUREZOR_BIN is not set";
  test_support::ProcessOptions o;
  o.args = args;
  o.stdin_text = input;
  o.clean_env = true;
  o.env = {{"HOME", state_dir},
           {"ORVANDB_STATE_DIR", state_dir},
           {"XDG_DATA_HOME", state_dir},
           {"TMPDIR", state_dir},
           {"PATH", "/usr/bin:/bin"}};
  o.timeout = std::chrono::seconds(120);
  return test_support::run_program(o);
}

std::string source_dir() {
  const char* dir = std::getenv("RZ_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Answers in a stable order: by id (as compact JSON), lines without an id last
// in the order written.
std::vector<std::string> sorted_answers(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> keyed;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Json j = Json::parse(line, nullptr, false);
    std::string key = "~";
    if (!j.is_discarded() && j.is_object() && j.contains("id") && !j["id"].is_null()) {
      key = j["id"].dump();
    }
    keyed.emplace_back(key, line);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  for (auto& [k, l] : keyed) sorted.push_back(l);
  return sorted;
}

// The session's state folder, removed with everything in it at the end.
class TempDir {
 public:
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  test_support::TempDir dir_{"rz-golden"};
  std::string path_ = dir_.path().string();
};

struct Golden {
  const char* name;
  std::vector<std::string> args;
};

const Golden kGoldens[] = {
    {"session_core", {"--no-daemon", "--ephemeral-only"}},
    {"session_read_only", {"--no-daemon", "--ephemeral-only", "--read-only"}},
    {"session_sql_tools", {"--no-daemon", "--ephemeral-only"}},
};

TEST(GoldenSession, AnswersMatchTheTranscripts) {
  const bool update = std::getenv("RZ_UPDATE_GOLDEN") != nullptr;
  for (const auto& g : kGoldens) {
    SCOPED_TRACE(g.name);
    TempDir state;
    const std::string base = source_dir() + "/tests/golden/" + g.name;
    auto run = run_session(g.args, slurp(base + ".in.ndjson"), state.path());
    EXPECT_EQ(run.status, 0) << run.err;
    auto got = sorted_answers(run.out);
    if (update) {
      std::ofstream f(base + ".out.ndjson", std::ios::binary);
      for (const auto& l : got) f << l << "\n";
      continue;
    }
    auto want = sorted_answers(slurp(base + ".out.ndjson"));
    ASSERT_EQ(got.size(), want.size()) << run.out;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
  }
}

// An input that ends before any message (Ctrl-D at a terminal, a host that
// only probes the program) is a quiet end; one that ends in the middle of the
// handshake is still a failure.
TEST(GoldenSession, InputClosedBeforeInitialize) {
  struct Case {
    std::string input;
    int status;
    bool error_line;
  };
  const Case cases[] = {
      {"", 0, false},
      {"\n  \n", 0, false},
      {"{not json\n", 1, true},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
       "\n",
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir state;
    auto run = run_session({"--no-daemon", "--ephemeral-only"}, c.input, state.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.find("Error: ") != std::string::npos, c.error_line) << run.err;
    if (c.input.empty()) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(GoldenSession, InputClosedAfterHandshakeEndsWithStatusZero) {
  TempDir state;
  auto run = run_session(
      {"--no-daemon", "--ephemeral-only"},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n",
      state.path());
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(GoldenSession, InitializeResultIsExact) {
  TempDir state;
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
      "\n";
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "normal");
    std::vector<std::string> args{"--no-daemon", "--ephemeral-only"};
    if (read_only) args.push_back("--read-only");
    auto run = run_session(args, init, state.path());
    Json answer = Json::parse(run.out.substr(0, run.out.find('\n')));
    const Json& r = answer["result"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo",
                                              "instructions"}));
    EXPECT_EQ(r["capabilities"].dump(),
              R"({"prompts":{},"resources":{"subscribe":true,"listChanged":true},"tools":{}})");
    std::vector<std::string> info_keys;
    for (const auto& [k, v] : r["serverInfo"].items()) info_keys.push_back(k);
    EXPECT_EQ(info_keys, (std::vector<std::string>{"name", "title", "version", "description"}));
    EXPECT_EQ(r["serverInfo"]["title"], "OrvanDB \xE2\x80\x94 Orvan SQL Analytics");
    const std::string text = r["instructions"];
    const std::string intro = read_only
                                  ? "OrvanDB MCP (read-only): SQL analytics for LLM workflows."
                                  : "OrvanDB MCP: instant SQL analytics for LLM workflows.";
    EXPECT_EQ(text.rfind(intro, 0), 0u);
    const std::size_t intro_len = read_only ? 222 : 311;
    EXPECT_EQ(text.substr(intro_len, 3), "\n\nS");
    EXPECT_EQ(text.find('\n'), intro_len);
    EXPECT_NE(text.back(), '\n');
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // The first (empty) line of the 59-line dialect block ends the introduction's line.
    EXPECT_EQ(lines, 59u);
    auto last_break = text.rfind('\n');
    EXPECT_EQ(text.substr(last_break + 1).rfind("Full SQL reference: ", 0), 0u);
    EXPECT_EQ(text[last_break - 1], '\n');
  }
}

}  // namespace
