#include "sql/split.hpp"

#include "sql/tokenizer.hpp"

namespace orvand::sql {

std::expected<std::vector<std::string>, SqlError> split_statements(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  std::vector<std::string> out;
  std::size_t first = 0;
  bool open = false;
  std::size_t last_end = 0;
  for (const auto& t : *tokens) {
    if (t.is_punct(';')) {
      if (open) out.emplace_back(text.substr(first, last_end - first));
      open = false;
      continue;
    }
    if (!open) first = t.begin, open = true;
    last_end = t.end;
  }
  if (open) out.emplace_back(text.substr(first, last_end - first));
  return out;
}

}  // namespace orvand::sql
