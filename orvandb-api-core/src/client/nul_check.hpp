#pragma once
// Texts sent as protocol strings, checked before anything is written.

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "orvandb/core/client_error.hpp"

namespace orvandb::core::detail {

// The protocol ends every text at a NUL byte: a text holding one would
// arrive cut short or as a malformed message, so it is refused here and
// the connection stays as it was.
inline std::optional<ClientError> refuse_nul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return ClientError::make(ClientErrorKind::Conversion,
                           fmt::format("{} contains a NUL byte", what));
}

}  // namespace orvandb::core::detail
