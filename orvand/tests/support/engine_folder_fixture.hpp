#pragma once
// For the suites that try statements on files: one running engine for the
// suite, a fresh folder for each test, and a statement's answer reduced to
// its SQLSTATE, message and first cell.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace orvand::testing {

struct Answer {
  std::string state;  // "" for success
  std::string message;
  std::string cell;  // the first cell of the first row, "" for none
};

inline Answer ask(RawClient& c, const std::string& sql) {
  c.query(sql);
  Answer a;
  for (const auto& m : c.read_until_ready()) {
    if (m.tag == 'E' && a.state.empty()) {
      a.state = error_field(m.body, 'C');
      a.message = error_field(m.body, 'M');
    }
    if (m.tag == 'D' && a.cell.empty()) {
      auto cells = data_row_cells(m.body);
      if (!cells.empty() && cells[0]) a.cell = *cells[0];
    }
  }
  return a;
}

class EngineFolderTest : public ::testing::Test {
 protected:
  /// `prefix` names each test's folder.
  explicit EngineFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    temp_.emplace(prefix_);
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  static int port() { return engine_->port(); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  inline static std::unique_ptr<OrvandProcess> engine_;
  std::string prefix_;
  std::optional<test_support::TempDir> temp_;
  std::filesystem::path dir_;
};

}  // namespace orvand::testing
