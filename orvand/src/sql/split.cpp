#include "sql/split.hpp"

#include "sql/tokenizer.hpp"

namespace orvand::sql {

std::expected<std::vector<std::string>, SqlError> split_statements(std::string_view text) {
  std::vector<Token> lone;
  return split_statements(text, lone);
}

std::expected<std::vector<std::string>, SqlError> split_statements(std::string_view text,
                                                                   std::vector<Token>& lone) {
  lone.clear();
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
  if (out.size() != 1) return out;
  // A token starts afresh wherever the one before it ended: read alone, the
  // statement's text gives the same tokens, moved by where it starts.
  for (auto& t : *tokens) {
    if (t.is_punct(';')) continue;
    t.begin -= first;
    t.end -= first;
    lone.push_back(std::move(t));
  }
  return out;
}

}  // namespace orvand::sql
