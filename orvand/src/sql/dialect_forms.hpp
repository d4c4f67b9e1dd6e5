#pragma once
// The passes of rewrite_dialect, one per form. Each reads one tokenized
// statement and records its replacements; rewrite_dialect re-reads the text
// between passes, so the edits of one pass never overlap another's.

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "sql/edits.hpp"
#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

using DialectPass = std::expected<void, SqlError> (*)(std::string_view text,
                                                      const std::vector<Token>& tokens,
                                                      Edits& edits);

/// ON CONFLICT, ON DUPLICATE KEY, INSERT OR REPLACE / IGNORE.
std::expected<void, SqlError> refuse_upserts(std::string_view text,
                                             const std::vector<Token>& tokens, Edits& edits);
/// modified_rank(), nth_value … FROM FIRST | LAST, IGNORE / RESPECT NULLS and
/// the argument lists of the window-specific functions.
std::expected<void, SqlError> rewrite_window_calls(std::string_view text,
                                                   const std::vector<Token>& tokens, Edits& edits);
/// COUNT(DISTINCT *).
std::expected<void, SqlError> rewrite_count_distinct_star(std::string_view text,
                                                          const std::vector<Token>& tokens,
                                                          Edits& edits);
/// GROUP BY DISTINCT.
std::expected<void, SqlError> rewrite_group_by_distinct(std::string_view text,
                                                        const std::vector<Token>& tokens,
                                                        Edits& edits);
/// SELECT [DISTINCT] TOP n.
std::expected<void, SqlError> rewrite_top(std::string_view text, const std::vector<Token>& tokens,
                                          Edits& edits);

/// The source text of tokens[first, after).
std::string_view token_text(std::string_view text, const std::vector<Token>& tokens,
                            std::size_t first, std::size_t after);

/// A bare word not read as the member of a dotted name.
bool is_bare_word(const std::vector<Token>& tokens, std::size_t i, std::string_view upper_word);

}  // namespace orvand::sql
