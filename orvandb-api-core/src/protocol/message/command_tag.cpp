/*
 * Extracts row counts from the text that reports a finished command, such as "INSERT 0 5". One
 * function picks the word by the command's name, the other takes the last word whatever the
 * command was, and both hand it to parse_u64.
 */
#include "orvandb/core/protocol/message/command_tag.hpp"

#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core::protocol::backend {

namespace {

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::uint64_t> tag_row_count(std::string_view tag) noexcept {
  std::string_view words[3];
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < tag.size() && count < 3) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    std::size_t start = i;
    while (i < tag.size() && !is_space(tag[i])) ++i;
    if (i > start) words[count++] = tag.substr(start, i - start);
  }
  if (count == 0) return std::nullopt;
  // The count is the third word here: "INSERT 0 5" yields 5, while "INSERT 5" yields nullopt.
  if (words[0] == "INSERT") {
    if (count < 3) return std::nullopt;
    return parse_u64(words[2]);
  }
  if (words[0] == "COPY" || words[0] == "UPDATE" || words[0] == "DELETE" || words[0] == "SELECT" ||
      words[0] == "MERGE") {
    if (count < 2) return std::nullopt;
    return parse_u64(words[1]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> tag_last_number(std::string_view tag) noexcept {
  while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
  // With trailing space gone, walking back finds the last word: "SELECT 12 " leaves "12".
  auto start = tag.size();
  while (start > 0 && !is_space(tag[start - 1])) --start;
  return parse_u64(tag.substr(start));
}

}  // namespace orvandb::core::protocol::backend
