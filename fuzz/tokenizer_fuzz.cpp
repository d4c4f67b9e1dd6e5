// Random SQL text through the tokenizer, the statement splitter and the
// rewriter: no crash, tokens inside the text and in order, and every split
// statement tokenizes again on its own. The log's masked forms stay bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/log_mask.hpp"
#include "sql/rewrite.hpp"
#include "sql/split.hpp"
#include "sql/tokenizer.hpp"

namespace {

class Names : public orvand::sql::NameContext {
 public:
  std::optional<std::string> internal_name(std::string_view alias) const override {
    if (orvand::sql::iequals(alias, "scratch")) return "__orvan_db_1";
    if (alias == "a.b") return "__orvan_db_2";
    return std::nullopt;
  }
  std::string current_internal() const override { return "__orvan_db_1"; }
  std::string current_alias() const override { return "scratch"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (orvand::sql::masked_sql(text, 64).size() > 67) std::abort();
  if (orvand::sql::masked_error_text(text, 64).size() > 67) std::abort();
  auto tokens = orvand::sql::tokenize(text);
  if (!tokens) return 0;
  std::size_t last = 0;
  for (const auto& t : *tokens) {
    if (t.begin < last || t.end <= t.begin || t.end > text.size()) std::abort();
    last = t.end;
  }
  auto parts = orvand::sql::split_statements(text);
  if (!parts) std::abort();  // the same text tokenized above
  Names names;
  for (const auto& p : *parts) {
    auto again = orvand::sql::tokenize(p);
    if (!again || again->empty()) std::abort();
    (void)orvand::sql::rewrite(p, *again, names);
  }
  return 0;
}
