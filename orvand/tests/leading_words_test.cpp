#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/leading_words.hpp"
#include "sql/transaction_control.hpp"

namespace orvand::sql {
namespace {

struct WordsCase {
  std::string text;
  std::vector<std::string> words;
};

const WordsCase kWords[] = {
    {"  begin -- note\n transaction;", {"BEGIN", "TRANSACTION"}},
    {"/* a /* nested */ one */ commit", {"COMMIT"}},
    {"/* never closed commit", {}},
    {"select$1 from t", {"SELECT"}},
    {"E'text' x", {"E"}},
    {"U&\"name\"", {"U"}},
    {"x1_y 2", {"X1_Y"}},
    {"1abc", {}},
    {"insert into t values (1)", {"INSERT", "INTO", "T", "VALUES"}},
    {std::string("a\0b", 3), {"A"}},
};

TEST(LeadingWords, ReadTheFirstKeywords) {
  for (const auto& c : kWords) EXPECT_EQ(leading_words(c.text, 4), c.words) << c.text;
}

TEST(LeadingWords, StopAtTheLimit) {
  EXPECT_EQ(leading_words("a b c", 2), (std::vector<std::string>{"A", "B"}));
}

struct ControlCase {
  const char* text;
  Control control;
};

const ControlCase kControls[] = {
    {"BEGIN", Control::Begin},       {"start transaction read only", Control::Begin},
    {"START", Control::None},        {"end", Control::Commit},
    {"COMMIT", Control::Commit},     {"abort", Control::Rollback},
    {"ROLLBACK", Control::Rollback}, {"ROLLBACK TO s", Control::None},
    {"SELECT 1", Control::None},     {"", Control::None},
};

TEST(TransactionControl, ReadFromTheFirstKeywords) {
  for (const auto& c : kControls) EXPECT_EQ(transaction_control(c.text), c.control) << c.text;
}

}  // namespace
}  // namespace orvand::sql
