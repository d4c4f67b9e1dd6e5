#pragma once
// Telling the program that started the engine where it listens: the
// descriptor goes over the callback connection, which then stays open as the
// engine's lifeline.

#include <expected>
#include <optional>
#include <string>

#include "wire/unique_fd.hpp"

namespace orvand::run {

/// Connects to `callback` (when given) and sends `descriptor`; returns the
/// lifeline, or an empty descriptor when no callback was asked for.
std::expected<wire::UniqueFd, std::string> handshake(const std::optional<std::string>& callback,
                                                     const std::string& descriptor);

}  // namespace orvand::run
