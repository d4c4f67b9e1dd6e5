// The option list of COPY in the form the clients write, `[WITH] ( name
// [value], … )`, shared by its FROM and TO roads.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shim/handlers.hpp"

namespace orvand::shim {

struct CopyOption {
  std::string name;   // lower-cased
  std::string value;  // as text; empty with `bare` or a list
  bool bare = false;
  std::optional<std::vector<std::string>> list;  // a parenthesised list of values
};

/// "syntax error at or near …" for token `i` ("… at end of input" past the last).
engine::Refuse syntax_near(const Statement& st, std::size_t i);

/// Reads `[WITH] ( name [value], … )` from tokens[i] to the statement's end.
std::variant<std::vector<CopyOption>, engine::Refuse> read_options(const Statement& st,
                                                                   std::size_t i);

/// The option as a truth value (a bare name is true); none for another text.
std::optional<bool> option_boolean(const CopyOption& o);

}  // namespace orvand::shim
