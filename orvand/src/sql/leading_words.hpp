#pragma once
// The first keywords of a statement, upper-cased, skipping white space and
// comments. Enough to recognise a statement's kind before any rewriting.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvand::sql {

/// Up to `max_words` leading words: runs of ASCII letters, digits and
/// underscores that begin with a letter or underscore. Any other token ends
/// them (a word is cut where its token holds another byte, and the one-letter
/// prefix of a literal such as E'…' counts as a word); so does a lexical error.
std::vector<std::string> leading_words(std::string_view sql, std::size_t max_words);

}  // namespace orvand::sql
